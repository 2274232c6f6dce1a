/*
 * Answers the viewer's HTTP requests out of the state in HttpShared. A request enters through
 * answer, which checks where it comes from and then hands the target to route: reading is open to
 * loopback host names, while changing the selection or asking for a skip also requires the headers
 * to match this server. The route function copies mutex-guarded data under its lock and builds the
 * reply after releasing it. The embedded page drives all this by polling the frame, HUD and source
 * paths on timers.
 */
#include "tovrel/viewer/http.hpp"

#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "tovrel/base/json_text.hpp"
#include "tovrel/base/text.hpp"

namespace tovrel::viewer::http {
namespace {

using base::append_json_string;

// Shortest round-trip text of a finite double, laid out as integers with
// ".0", plain decimals for moderate exponents and "de{exp}" otherwise.
void append_json_f64(std::string& out, double v) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0.0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Without a precision argument to_chars writes the fewest digits that read back as the same
  // double, which fits easily in 64 bytes.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int e = 0;
  std::string_view exp = sci.substr(epos + 1);
  // from_chars does not accept a leading plus, which to_chars writes for exponents of zero and
  // above.
  if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), e);
  const int n = static_cast<int>(digits.size());
  // The value is digits * 10^k, with the decimal point after kk digits. For 1234.5 the digits are
  // 12345 and e is 3, so n = 5, k = -1 and kk = 4, which puts the point after 1234.
  const int k = e - (n - 1);  // exponent of the last digit
  const int kk = n + k;       // position of the decimal point
  // Whole numbers are filled up with zeros: 1500 has digits 15, k = 2 and kk = 4, giving 1500.0.
  // At 1e16 kk is 17, so the exponent form takes over.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // For 0.0025 the digits are 25 and kk is -2, so two zeros follow the point.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (n == 1) {
    // A single digit gets no decimal point, as in 1e20; longer ones do, as in 1.5e-7.
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out.append(digits, 1);
    out += fmt::format("e{}", kk - 1);
  }
}

// The value of the first "i=" segment of a query, as an unsigned decimal
// with an optional leading "+"; none when absent or malformed.
std::optional<std::uint64_t> select_index(std::string_view query) {
  // Walks the segments between ampersands: "a=1&i=2&i=3" gives 2. The first "i" decides, so
  // "i=x&i=2" gives none instead of trying the second.
  while (true) {
    const std::size_t amp = query.find('&');
    std::string_view seg = query.substr(0, amp);
    const std::size_t eq = seg.find('=');
    if (eq != std::string_view::npos && seg.substr(0, eq) == "i") {
      std::string_view value = seg.substr(eq + 1);
      if (!value.empty() && value.front() == '+') value.remove_prefix(1);
      if (value.empty()) return std::nullopt;
      std::uint64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        // A number beyond 64 bits is refused; wrapping could turn it into a small, valid index.
        if (__builtin_mul_overflow(n, std::uint64_t{10}, &n)) return std::nullopt;
        if (__builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) return std::nullopt;
      }
      return n;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// The whole client in one string, with no outside resources. It asks for the sources every 2 s,
// the HUD every 250 ms and a frame 15 times a second. The time in the frame address defeats the
// browser's cache and is ignored by route. Labels and HUD text are set through textContent, so
// markup in them is shown as text. After a click on a source the list is loaded again, whether or
// not the request worked, so the highlighted button reflects the server's state.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>tovrel viewer</title>
<style>
  html, body { margin: 0; padding: 0; }
  body { background: #111; color: #ccc; font: 14px system-ui, -apple-system, "Segoe UI", sans-serif;
         text-align: center; }
  #sources { padding: 6px 0 2px; min-height: 28px; }
  #sources button, #controls button { background: #222; color: #ccc; border: 1px solid #444;
         border-radius: 4px; margin: 2px 3px; padding: 3px 10px; font: inherit; cursor: pointer; }
  #sources button.selected { font-weight: bold; border-color: #aaa; color: #eee; }
  #controls { padding: 2px 0; }
  #hud { color: #9c9; font-variant-numeric: tabular-nums; padding: 4px 0 6px; white-space: pre; }
  #frame { display: block; margin: 0 auto; max-width: 100vw; max-height: 82vh;
           image-rendering: pixelated; image-rendering: crisp-edges; }
</style>
</head>
<body>
<div id="sources"></div>
<div id="controls"><button id="skip" title="end the current episode and advance (n)">end episode &#x25B8;</button></div>
<div id="hud"></div>
<img id="frame" alt="waiting for frames&#x2026;">
<script>
"use strict";
const sourcesBar = document.getElementById("sources");
const hudLine = document.getElementById("hud");
const frame = document.getElementById("frame");

function loadSources() {
  fetch("/sources.json").then(r => { if (!r.ok) throw new Error(r.status); return r.json(); }).then(s => {
    const buttons = s.sources.map((label, i) => {
      const b = document.createElement("button");
      b.textContent = label;
      if (i === s.selected) b.className = "selected";
      b.addEventListener("click", () => { fetch("/select?i=" + i).then(loadSources, loadSources); });
      return b;
    });
    sourcesBar.replaceChildren(...buttons);
  }).catch(() => {});
}

function two(n) { return (n < 10 ? "0" : "") + n; }
function ms(v) { v = v || 0; return (v < 10 ? v.toFixed(1) : String(Math.round(v))) + "ms"; }
function elapsed(secs) {
  const s = Math.max(0, Math.floor(secs || 0));
  const m = Math.floor(s / 60);
  if (m < 60) return m + ":" + two(s % 60);
  return Math.floor(m / 60) + ":" + two(m % 60) + ":" + two(s % 60);
}
function hudText(h) {
  const parts = [];
  if (h.episodes > 0) parts.push("ep " + h.episode + "/" + h.episodes);
  parts.push("step " + h.step);
  parts.push(elapsed(h.elapsed_s));
  if (h.seed >= 0) parts.push("seed " + h.seed);
  parts.push("model " + ms(h.model_ms) + "  env " + ms(h.env_ms));
  if (h.sps) parts.push(h.sps.toFixed(1) + " sps");
  if (h.fps) parts.push(Math.round(h.fps) + " fps");
  if (h.chunk_len > 1) parts.push("chunk " + h.chunk_pos + "/" + h.chunk_len);
  if (h.width > 0) parts.push(h.width + "\u00d7" + h.height);
  parts.push("R " + (h.reward || 0).toFixed(2));
  if (h.outcome) parts.push(h.outcome);
  return parts.join("   \u00b7   ");
}
function loadHud() {
  fetch("/hud.json").then(r => { if (!r.ok) throw new Error(r.status); return r.json(); })
    .then(h => { hudLine.textContent = hudText(h); }).catch(() => {});
}
function loadFrame() { frame.src = "/frame?t=" + Date.now(); }

document.getElementById("skip").addEventListener("click", () => { fetch("/skip").catch(() => {}); });
loadSources();
setInterval(loadSources, 2000);
loadHud();
setInterval(loadHud, 250);
setInterval(loadFrame, 1000 / 15);
</script>
</body>
</html>
)HTML";

Response json(std::string body) { return Response{200, "application/json", std::move(body)}; }

// Without a '?' find returns npos, and substr then yields the whole target.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (base::ascii_lower(a[i]) != base::ascii_lower(b[i])) return false;
  return true;
}

// The host and the port of an authority "host[:port]" (the port absent when
// not given); none when it is malformed.
struct Authority {
  // A view into the parsed text, which must outlive it; an IPv6 host keeps its brackets, as in
  // "[::1]".
  std::string_view host;
  std::optional<std::uint16_t> port;
};

// Splits "localhost:8080" into localhost and 8080, and "[::1]:80" into "[::1]" and 80. A colon
// with no digits after it is malformed, and so is an IPv6 address without brackets, because its
// first colon is taken as the start of the port.
std::optional<Authority> parse_authority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view rest;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    rest = authority.substr(colon);
  }
  if (rest.empty()) return Authority{host, std::nullopt};
  if (rest.front() != ':') return std::nullopt;
  rest.remove_prefix(1);
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range test.
  if (rest.empty() || rest.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return Authority{host, static_cast<std::uint16_t>(value)};
}

// Compares whole names, so "localhost.example" or another 127.x address does not match.
bool is_loopback_name(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || ascii_iequal(host, "localhost");
}

// "host:port" naming this server: a loopback name and our port (which only
// HTTP's default port 80 may leave out).
bool names_this_server(std::string_view authority, std::uint16_t port) {
  // With port 8080, "localhost:8080" matches but plain "localhost" does not, as it stands for port
  // 80.
  const auto a = parse_authority(authority);
  return a && is_loopback_name(a->host) && a->port.value_or(80) == port;
}

// Appends one field of a JSON object being written: `{"name":` for the first
// field, `,"name":` for the others, then the value (an integer as it is, a
// double as append_json_f64 writes it, a text as a JSON string).
template <class V>
void append_field(std::string& out, std::string_view name, const V& value) {
  // An empty string marks the first field, so the caller must start with one and add the closing
  // brace itself. Names are written without escaping and must not need any.
  out += out.empty() ? "{\"" : ",\"";
  out += name;
  out += "\":";
  if constexpr (std::is_floating_point_v<V>) {
    append_json_f64(out, value);
  } else if constexpr (std::is_integral_v<V>) {
    out += std::to_string(value);
  } else {
    append_json_string(out, value);
  }
}

}  // namespace

// The page reads these fields by name, so renaming one here means changing hudText as well.
std::string hud_json(const Hud& h) {
  std::string out;
  out.reserve(320);
  append_field(out, "chunk_len", h.chunk_len);
  append_field(out, "chunk_pos", h.chunk_pos);
  append_field(out, "elapsed_s", h.elapsed_s);
  append_field(out, "env_ms", h.env_ms);
  append_field(out, "episode", h.episode);
  append_field(out, "episodes", h.episodes);
  append_field(out, "fps", h.fps);
  append_field(out, "height", h.height);
  append_field(out, "model_ms", h.model_ms);
  append_field(out, "outcome", h.outcome);
  append_field(out, "reward", h.reward);
  append_field(out, "seed", h.seed);
  append_field(out, "sps", h.sps);
  append_field(out, "step", h.step);
  append_field(out, "width", h.width);
  out += "}";
  return out;
}

std::string_view page() { return kPage; }

// Matches the path exactly and makes no check of the sender; requests have to come through answer
// for that. Only /select looks at the query.
Response route(std::string_view target, HttpShared& shared) {
  const std::size_t q = target.find('?');
  const std::string_view path = path_of(target);
  if (path == "/") return Response{200, "text/html; charset=utf-8", std::string(kPage)};
  if (path == "/frame") {
    std::string body;
    {
      // Holding the lock just for the copy keeps a writer of new frames from waiting while the
      // response is built.
      std::lock_guard lock(shared.frame_mu);
      body = shared.frame;
    }
    return Response{200, shared.content_type, std::move(body)};
  }
  if (path == "/hud.json") {
    Hud hud;
    {
      std::lock_guard lock(shared.hud_mu);
      hud = shared.hud;
    }
    return json(hud_json(hud));
  }
  if (path == "/sources.json") {
    std::vector<std::string> sources;
    {
      std::lock_guard lock(shared.sources_mu);
      sources = shared.sources;
    }
    std::string out = "{\"selected\":";
    out += std::to_string(shared.selected.load());
    out += ",\"sources\":[";
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_json_string(out, sources[i]);
    }
    out += "]}";
    return json(std::move(out));
  }
  if (path == "/select") {
    if (q != std::string_view::npos) {
      if (auto i = select_index(target.substr(q + 1))) {
        // The lock covers both the range test and the store, so the list cannot be replaced
        // between them by code that takes the same mutex.
        std::lock_guard lock(shared.sources_mu);
        if (*i < shared.sources.size()) shared.selected.store(static_cast<std::size_t>(*i));
      }
    }
    // Also sent when the index was missing, malformed or out of range; the selection then stays as
    // it was.
    return json("{\"ok\":true}");
  }
  if (path == "/skip") {
    // Sets a flag, so several requests that arrive before it is taken count as one.
    shared.skip.store(true);
    return json("{\"ok\":true}");
  }
  return Response{404, "text/plain; charset=UTF-8", "not found"};
}

// Has to name each path on which route writes to the shared state: one left out would be answered
// with the reading check alone.
bool changes_state(std::string_view target) {
  const std::string_view path = path_of(target);
  return path == "/select" || path == "/skip";
}

// Demands exactly one Host naming this server and its port, and accepts Origin and fetch-site
// values only if they agree. This keeps a page of another site, open in the watcher's browser,
// from ending episodes or switching sources.
bool may_change_state(const RequestSource& source, std::uint16_t port) {
  if (source.host.size() != 1 || !names_this_server(source.host.front(), port)) return false;
  if (source.origin.size() > 1) return false;
  // A missing Origin is accepted, since browsers omit it on same-origin GET requests and
  // command-line clients usually send none.
  if (source.origin.size() == 1) {
    constexpr std::string_view kScheme = "http://";
    const std::string_view origin = source.origin.front();
    if (!origin.starts_with(kScheme) || !names_this_server(origin.substr(kScheme.size()), port))
      return false;
  }
  if (source.fetch_site.size() > 1) return false;
  if (source.fetch_site.size() == 1) {
    // Browsers send "same-origin" for the page's own fetches and "none" for an address the user
    // typed; "same-site" and "cross-site" are refused.
    const std::string_view site = source.fetch_site.front();
    if (site != "same-origin" && site != "none") return false;
  }
  return true;
}

// Accepts a request without a Host, as HTTP/1.0 clients may send, but not one with several. The
// port is not compared. A domain name that resolves to the loopback address is still refused,
// because the name itself is what counts.
bool may_read(const RequestSource& source) {
  if (source.host.empty()) return true;
  if (source.host.size() > 1) return false;
  const auto a = parse_authority(source.host.front());
  return a && is_loopback_name(a->host);
}

// Both checks run before routing, so a foreign host gets 403 even for an unknown path. A state
// change without a Host passes may_read but fails in may_change_state.
Response answer(std::string_view target, const RequestSource& source, std::uint16_t port,
                HttpShared& shared) {
  if (!may_read(source) || (changes_state(target) && !may_change_state(source, port)))
    return Response{403, "text/plain; charset=UTF-8", "forbidden"};
  return route(target, shared);
}

}  // namespace tovrel::viewer::http
