#include "tovrel/viewer/http.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tovrel/base/json_text.hpp"
#include "tovrel/exec/thread.hpp"
#include "tovrel/log/log.hpp"

namespace tovrel::viewer::http {
namespace {

constexpr std::string_view kLogTarget = "tovrel_viewer::http";
constexpr const char* kThreadName = "tovrel-viewer-http";
constexpr std::size_t kWorkers = 4;

using base::append_json_string;

// Shortest round-trip text of a finite double, laid out as integers with
// ".0", plain decimals for moderate exponents and "de{exp}" otherwise.
void append_json_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0.0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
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
  if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), e);
  const int n = static_cast<int>(digits.size());
  const int k = e - (n - 1);  // exponent of the last digit
  const int kk = n + k;       // position of the decimal point
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (n == 1) {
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
        if (__builtin_mul_overflow(n, std::uint64_t{10}, &n)) return std::nullopt;
        if (__builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) return std::nullopt;
      }
      return n;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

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

// httplib's connection pool with named threads.
class NamedPool final : public httplib::TaskQueue {
 public:
  explicit NamedPool(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto t = exec::spawn_thread(kThreadName, [this] { work(); });
      if (!t) {
        std::fputs("spawn tovrel-viewer http thread\n", stderr);
        std::abort();
      }
      threads_.push_back(std::move(*t));
    }
  }
  ~NamedPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void work() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping and drained
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace

struct ServerHandle::State {
  httplib::Server server;
  std::uint16_t port = 0;
  // The server ignores stop() until its loop has started; `mu` orders an
  // early unblock against the loop's start.
  std::mutex mu;
  bool loop_started = false;
  bool stop_requested = false;
};

void ServerHandle::unblock() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->stop_requested) return;
  state_->stop_requested = true;
  if (state_->loop_started) state_->server.stop();
}

std::uint16_t ServerHandle::port() const { return state_ ? state_->port : 0; }

std::string hud_json(const Hud& h) {
  std::string out;
  out.reserve(320);
  out += "{\"chunk_len\":";
  out += std::to_string(h.chunk_len);
  out += ",\"chunk_pos\":";
  out += std::to_string(h.chunk_pos);
  out += ",\"elapsed_s\":";
  append_json_f64(out, h.elapsed_s);
  out += ",\"env_ms\":";
  append_json_f64(out, h.env_ms);
  out += ",\"episode\":";
  out += std::to_string(h.episode);
  out += ",\"episodes\":";
  out += std::to_string(h.episodes);
  out += ",\"fps\":";
  append_json_f64(out, h.fps);
  out += ",\"height\":";
  out += std::to_string(h.height);
  out += ",\"model_ms\":";
  append_json_f64(out, h.model_ms);
  out += ",\"outcome\":";
  append_json_string(out, h.outcome);
  out += ",\"reward\":";
  append_json_f64(out, h.reward);
  out += ",\"seed\":";
  out += std::to_string(h.seed);
  out += ",\"sps\":";
  append_json_f64(out, h.sps);
  out += ",\"step\":";
  out += std::to_string(h.step);
  out += ",\"width\":";
  out += std::to_string(h.width);
  out += "}";
  return out;
}

std::string_view page() { return kPage; }

Response route(std::string_view target, HttpShared& shared) {
  const std::size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  if (path == "/") return Response{200, "text/html; charset=utf-8", std::string(kPage)};
  if (path == "/frame") {
    std::string body;
    {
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
        std::lock_guard lock(shared.sources_mu);
        if (*i < shared.sources.size()) shared.selected.store(static_cast<std::size_t>(*i));
      }
    }
    return json("{\"ok\":true}");
  }
  if (path == "/skip") {
    shared.skip.store(true);
    return json("{\"ok\":true}");
  }
  return Response{404, "text/plain; charset=UTF-8", "not found"};
}

tl::expected<ServerHandle, std::string> spawn(std::uint16_t port,
                                              std::shared_ptr<HttpShared> shared) {
  auto state = std::make_shared<ServerHandle::State>();
  httplib::Server& server = state->server;
  server.set_address_family(AF_INET);
  // SO_REUSEADDR only: a port held by another listener must fail to bind.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_keep_alive_timeout(1);
  std::weak_ptr<ServerHandle::State> weak = state;
  server.new_task_queue = [weak]() -> httplib::TaskQueue* {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->loop_started = true;
      if (s->stop_requested) s->server.stop();
    }
    return new NamedPool(kWorkers);
  };
  server.set_pre_routing_handler([shared](const httplib::Request& req, httplib::Response& res) {
    Response r = route(req.target, *shared);
    res.status = r.status;
    res.set_content(r.body, r.content_type.c_str());
    return httplib::Server::HandlerResponse::Handled;
  });

  errno = 0;
  int bound = -1;
  if (port == 0) {
    bound = server.bind_to_any_port("127.0.0.1");
  } else {
    bound = server.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (bound < 0) {
    const int err = errno;
    if (err != 0) return tl::unexpected(std::error_code(err, std::system_category()).message());
    return tl::unexpected(fmt::format("could not listen on 127.0.0.1:{}", port));
  }
  state->port = static_cast<std::uint16_t>(bound);

  auto thread = exec::spawn_thread(kThreadName, [state, shared = std::move(shared)]() mutable {
    TOVREL_INFO(kLogTarget, fmt::format("viewer: serving on http://localhost:{}", state->port));
    state->server.listen_after_bind();
    shared.reset();
    state.reset();
  });
  if (!thread) {
    std::fputs("spawn tovrel-viewer http thread\n", stderr);
    std::abort();
  }
  thread->detach();
  return ServerHandle(std::move(state));
}

}  // namespace tovrel::viewer::http
