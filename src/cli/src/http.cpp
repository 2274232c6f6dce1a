/*
 * Sends the command tool's HTTP requests through libcurl and turns the answers into JSON values or
 * errors. One easy handle serves a whole request, hop by hop: libcurl's own redirect following is
 * off, and each target must pass the scheme, loopback and origin rules before the next hop is
 * prepared. When an interrupt check is present the transfer runs on a multi handle so that the
 * check is consulted while waiting; without one it blocks in the easy interface. Bodies are
 * gathered in memory up to a limit, and HTTP failure statuses come back as ordinary responses,
 * which become errors only in the JSON step. The typed readers at the end then pick fields from a
 * parsed node by position.
 */
#include "tovrel/cli/http.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "tovrel/base/text.hpp"
#include "tovrel/base/try.hpp"
#include "tovrel/cli/config.hpp"
#include "tovrel/cli/style.hpp"

namespace tovrel::cli {

namespace {

// Applies to each hop anew, while kTotalTimeout is one budget shared by all hops of a request.
constexpr long kConnectTimeoutMs = 10'000;
constexpr auto kTotalTimeout = std::chrono::seconds(30);
// Ten redirects are followed, so one call sends at most eleven requests; an eleventh redirect is
// an error.
constexpr int kMaxRedirects = 10;

// The ranges are spelled out because isalnum depends on the locale. Bytes from 0x80 up are not in
// the set, so UTF-8 text is escaped byte by byte.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Two encodings share this loop. With form set, a space becomes '+', '*' stays and '~' is escaped,
// so "a b~*" gives "a+b%7E*"; without it the same text gives "a%20b~%2A".
std::string percent_encode(std::string_view text, bool form) {
  std::string out;
  for (char ch : text) {
    // A plain char may be negative, which would break both the range tests and the two-digit hex
    // form.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) && !(form && c == '~'))
      out += ch;
    else if (form && c == ' ')
      out += '+';
    else if (form && c == '*')
      out += '*';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Equality is plain string comparison, so it is only meaningful for values normalized by
// origin_of.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Normalizes what may be written in several ways: scheme HTTPS, host Example.COM and no port give
// https, example.com and 443, equal to the same host with 443 written out. Text that libcurl
// cannot parse as an absolute URL gives nullopt.
std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none; without it such a URL
    // would fail here.
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = Origin{base::ascii_lower(scheme), base::ascii_lower(host), port};
    }
    // A failed step above leaves the later pointers null, which curl_free accepts. The Origin
    // already holds its own copies.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// "scheme://host:port" of a URL, the URL itself when it does not parse.
std::string origin_text(const std::string& url) {
  const auto o = origin_of(url);
  return o ? fmt::format("{}://{}:{}", o->scheme, o->host, o->port) : url;
}

// The body as it arrives, refused once it passes the limit (returning less
// than was given makes libcurl end the transfer).
struct BodySink {
  std::string data;
  // Lets send tell a body over the limit from other write errors, since libcurl reports both with
  // the same code.
  bool too_large = false;
};

// libcurl calls this once per piece of the body, with the pointer set as CURLOPT_WRITEDATA in
// user.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t bytes = size * n;
  // The stored size never exceeds the limit, so the subtraction cannot wrap, as adding the two
  // sizes might. With a limit of 100 and 90 bytes held, a piece of 10 is taken and one of 11 ends
  // the transfer.
  if (bytes > kMaxAnswerBytes - sink->data.size()) {
    sink->too_large = true;
    return 0;
  }
  sink->data.append(data, bytes);
  return bytes;
}

// Gives an empty string when the URL does not parse or has no host. Unlike origin_of, it leaves
// the case of the host as libcurl returns it.
std::string host_of(const std::string& url) {
  std::string host;
  if (CURLU* u = curl_url()) {
    char* h = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK)
      host = h;
    curl_free(h);
    curl_url_cleanup(u);
  }
  return host;
}

// Header names are case-insensitive. The colon is part of the prefix, so a longer name that merely
// begins with the word does not match.
bool is_authorization(const std::string& header) {
  return base::starts_with_ascii_nocase(header, "authorization:");
}

}  // namespace

// Pairs keep their order and repeated keys stay separate: limit=5 followed by q="a b" gives
// "limit=5&q=a+b".
std::string form_encode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // After the first pair the text holds at least its '=', so this test works even for an empty
    // key and value.
    if (!out.empty()) out += '&';
    out += percent_encode(k, true);
    out += '=';
    out += percent_encode(v, true);
  }
  return out;
}

// Two URLs that do not parse are not the same origin, even when their text is identical.
bool same_origin(const std::string& a, const std::string& b) {
  const auto x = origin_of(a), y = origin_of(b);
  return x && y && *x == *y;
}

// Gives the reason to refuse the hop, or nullopt when it may be followed. The parameter origin is
// the URL the request started with, and from is the hop that answered.
std::optional<std::string> redirect_refusal(const std::string& origin, const std::string& from,
                                            const std::string& to, Redirects redirects) {
  const auto x = origin_of(from), y = origin_of(to);
  // The target comes from the server and ends up in messages on the terminal, so it is sanitized
  // once for all of them.
  const std::string target = sanitize(to);
  if (!x || !y) return fmt::format("refusing a redirect to an invalid address {}", target);
  if (y->scheme != "https" && y->scheme != "http")
    return fmt::format("refusing a redirect to {}: only http and https are followed", target);
  // A step down from https is refused even to a loopback host, because this test comes before the
  // loopback exception.
  if (x->scheme == "https" && y->scheme != "https")
    return fmt::format("refusing a redirect from https to {}", target);
  if (y->scheme == "http" && !is_loopback_host(host_of(to)))
    return fmt::format("refusing a redirect to {}: plain http is followed only to a loopback host",
                       target);
  // Compared with the first URL rather than the previous hop, so a chain of redirects cannot drift
  // away step by step. A change of port alone is enough to refuse.
  if (redirects == Redirects::SameOrigin && !same_origin(origin, to))
    return fmt::format(
        "refusing a redirect to {}: it leaves {} with a request that carries credentials or "
        "decides where they go",
        target, sanitize(origin_text(origin)));
  return std::nullopt;
}

// Sleeps in slices of at most kInterruptCheckPeriod so that an interrupt ends the pause early. The
// steady clock keeps the length right when the wall clock is changed.
Result<> pause_for(std::chrono::steady_clock::duration duration, const Interrupt& interrupt) {
  const auto until = std::chrono::steady_clock::now() + duration;
  for (;;) {
    // Tested before the deadline, so even a pause of zero length notices an interrupt.
    if (interrupt && interrupt()) return tl::unexpected(interrupted_error());
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return {};
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, kInterruptCheckPeriod));
  }
}

// A refusal or an interruption was decided on this side, so the "unreachable" text would be untrue
// for it; it gets the plain label instead. Other causes take the unreachable text as their
// context.
Error request_error(Error cause, std::string_view label, std::string unreachable) {
  if (is_refusal(cause) || is_interrupted(cause))
    return std::move(cause).context(std::string(label));
  return std::move(cause).context(std::move(unreachable));
}

// A '/' becomes "%2F", so the text stays one segment. Dots are not escaped: "." and ".." come out
// unchanged, and a caller must deal with them first, as evaluation_path does.
std::string encode_path_segment(std::string_view text) { return percent_encode(text, false); }

// Gives 404 as "404 Not Found" and a code outside the table, such as 299, as "299 <unknown status
// code>".
std::string status_text(long status) {
  static const std::pair<long, const char*> kReasons[] = {{100, "Continue"},
                                                          {101, "Switching Protocols"},
                                                          {102, "Processing"},
                                                          {200, "OK"},
                                                          {201, "Created"},
                                                          {202, "Accepted"},
                                                          {203, "Non Authoritative Information"},
                                                          {204, "No Content"},
                                                          {205, "Reset Content"},
                                                          {206, "Partial Content"},
                                                          {207, "Multi-Status"},
                                                          {208, "Already Reported"},
                                                          {226, "IM Used"},
                                                          {300, "Multiple Choices"},
                                                          {301, "Moved Permanently"},
                                                          {302, "Found"},
                                                          {303, "See Other"},
                                                          {304, "Not Modified"},
                                                          {305, "Use Proxy"},
                                                          {307, "Temporary Redirect"},
                                                          {308, "Permanent Redirect"},
                                                          {400, "Bad Request"},
                                                          {401, "Unauthorized"},
                                                          {402, "Payment Required"},
                                                          {403, "Forbidden"},
                                                          {404, "Not Found"},
                                                          {405, "Method Not Allowed"},
                                                          {406, "Not Acceptable"},
                                                          {407, "Proxy Authentication Required"},
                                                          {408, "Request Timeout"},
                                                          {409, "Conflict"},
                                                          {410, "Gone"},
                                                          {411, "Length Required"},
                                                          {412, "Precondition Failed"},
                                                          {413, "Payload Too Large"},
                                                          {414, "URI Too Long"},
                                                          {415, "Unsupported Media Type"},
                                                          {416, "Range Not Satisfiable"},
                                                          {417, "Expectation Failed"},
                                                          {418, "I'm a teapot"},
                                                          {421, "Misdirected Request"},
                                                          {422, "Unprocessable Entity"},
                                                          {423, "Locked"},
                                                          {424, "Failed Dependency"},
                                                          {426, "Upgrade Required"},
                                                          {428, "Precondition Required"},
                                                          {429, "Too Many Requests"},
                                                          {431, "Request Header Fields Too Large"},
                                                          {451, "Unavailable For Legal Reasons"},
                                                          {500, "Internal Server Error"},
                                                          {501, "Not Implemented"},
                                                          {502, "Bad Gateway"},
                                                          {503, "Service Unavailable"},
                                                          {504, "Gateway Timeout"},
                                                          {505, "HTTP Version Not Supported"},
                                                          {506, "Variant Also Negotiates"},
                                                          {507, "Insufficient Storage"},
                                                          {508, "Loop Detected"},
                                                          {510, "Not Extended"},
                                                          {511, "Network Authentication Required"}};
  for (auto [code, reason] : kReasons)
    if (code == status) return fmt::format("{} {}", status, reason);
  return fmt::format("{} <unknown status code>", status);
}

// Owns the libcurl handles. The multi handle exists exactly when an interrupt check was given, and
// perform relies on that.
struct HttpClient::Impl {
  CURL* curl = nullptr;
  CURLM* multi = nullptr;
  Interrupt interrupt;
  // The easy handle must not be attached to the multi handle by now; perform detaches it on each
  // of its paths after a successful add.
  ~Impl() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  // Runs the prepared transfer on the multi handle, looking at the interrupt
  // check between waits of at most kInterruptCheckPeriod.
  Result<CURLcode> perform() {
    if (!interrupt) return curl_easy_perform(curl);
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) return fail("could not start the transfer");
    CURLcode rc = CURLE_OK;
    bool stopped = false;
    // Starting at the present moment makes the first turn of the loop run the check instead of
    // waiting out a period.
    auto next_check = std::chrono::steady_clock::now();
    for (;;) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi, curl);
        return fail(curl_multi_strerror(mc));
      }
      // Comes before the interrupt check, so a transfer that has just finished is reported as
      // finished, not as interrupted.
      if (running == 0) break;
      // A busy transfer wakes the loop often; the check runs once per period.
      if (const auto now = std::chrono::steady_clock::now(); now >= next_check) {
        if (interrupt()) {
          stopped = true;
          break;
        }
        next_check = now + kInterruptCheckPeriod;
      }
      // Returns early when a socket has activity; the period is only the upper bound of the wait,
      // in milliseconds.
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(kInterruptCheckPeriod.count()), nullptr);
    }
    // curl_multi_perform reports only on the multi handle itself; the result of the transfer
    // arrives as a message. It must be read before the easy handle is removed, which discards its
    // pending messages.
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) rc = msg->data.result;
    curl_multi_remove_handle(multi, curl);
    // A stopped transfer has no completion message and leaves rc at CURLE_OK, so this test must
    // precede the return of rc.
    if (stopped) return tl::unexpected(interrupted_error());
    return rc;
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defaulted here, where Impl is a complete type, because unique_ptr needs
// that to delete it. A client that was moved from has no Impl and may only be assigned to or
// destroyed.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

const Interrupt& HttpClient::interrupt() const { return impl_->interrupt; }

// Builds the process-wide libcurl state on the first call. Its result is kept in a static, so
// after a failed start each later call reports the same error instead of trying again.
Result<HttpClient> HttpClient::create(Interrupt interrupt) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return fail(curl_easy_strerror(init));
  // Owned from the start, so the early returns below release whichever handles were already made.
  auto impl = std::make_unique<Impl>();
  impl->curl = curl_easy_init();
  if (impl->curl == nullptr) return fail("could not create a transfer handle");
  if (interrupt) {
    impl->multi = curl_multi_init();
    if (impl->multi == nullptr) return fail("could not create a transfer handle");
    impl->interrupt = std::move(interrupt);
  }
  return HttpClient(std::move(impl));
}

// Any status other than a redirect to follow is a success here, 404 and 500 included, so callers
// must look at it. Errors stand for refusals, interrupts and failed transfers.
Result<HttpResponse> HttpClient::send(std::string_view method, const std::string& url,
                                      const std::vector<std::string>& headers,
                                      const std::optional<std::string>& body, Redirects redirects) {
  // libcurl sends a header line as given: a line break in a value (an access token as the token
  // endpoint issued it, or as credentials.json holds it) would add header lines of its own.
  for (const auto& h : headers) {
    const auto colon = h.find(':');
    const std::string_view value =
        std::string_view(h).substr(colon == std::string::npos ? 0 : colon + 1);
    // The cast keeps UTF-8 bytes, which may be negative as char, from counting as control
    // characters. A tab is refused too. The message names the header and leaves out its value.
    if (std::any_of(value.begin(), value.end(),
                    [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; }))
      return tl::unexpected(refusal_error(
          fmt::format("refusing to send the {} header: its value holds a control character",
                      std::string_view(h).substr(0, colon))));
  }
  CURL* c = impl_->curl;
  // Taken once, before the first hop, so that a chain of redirects cannot stretch the total time.
  const auto deadline = std::chrono::steady_clock::now() + kTotalTimeout;
  // A request that carries the Authorization header stays at its origin.
  for (const auto& h : headers)
    if (is_authorization(h)) redirects = Redirects::SameOrigin;
  // Address, verb and payload may change from hop to hop; url keeps the starting address for the
  // origin rule.
  std::string current = url;
  std::string verb(method);
  std::optional<std::string> payload = body;
  for (int hop = 0;; ++hop) {
    // Clears the options of the previous hop but keeps open connections, so all options must be
    // set again below.
    curl_easy_reset(c);
    char errbuf[CURL_ERROR_SIZE] = {0};
    // Fresh for each hop, which drops the body of a redirect answer and gives each hop the full
    // size limit.
    BodySink received;
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // No "Expect: 100-continue" round trip for bodies.
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // What remains of the total budget: if the first hop took 12 of the 30 seconds, the next gets
    // about 18000 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Zero would mean no time limit to libcurl, so a spent budget is passed as 1 ms.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long>(1, left.count())));
    // Redirects are followed by this loop, because libcurl would not apply the rules of
    // redirect_refusal.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
    if (verb == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      // libcurl sends a request again, unasked, when the kept-alive connection it went out on
      // closes without an answer. A POST (a refresh token, a submission, a cancellation) must go
      // out once: it takes a connection of its own, which libcurl never retries, and closes it
      // after the answer.
      curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
      if (payload) {
        // libcurl keeps this pointer without copying, so payload must stay unchanged until perform
        // returns. The size is given separately so that the body need not end at a zero byte.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
      }
    }
    const Result<CURLcode> performed = impl_->perform();
    // The list must live through the transfer, and is freed here, ahead of the returns that
    // follow.
    curl_slist_free_all(list);
    if (!performed) return tl::unexpected(performed.error());
    const CURLcode rc = *performed;
    // Tested before rc, since the stopped transfer also shows up there, as a less helpful write
    // error.
    if (received.too_large)
      return tl::unexpected(refusal_error(
          fmt::format("refusing an answer larger than {} MiB", kMaxAnswerBytes >> 20)));
    // libcurl does not fill the buffer for each failure; the general text of the code stands in
    // when it is empty.
    if (rc != CURLE_OK)
      return fail(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    // libcurl resolves a relative Location against the current URL. The string belongs to the
    // handle, so it is copied into next before the coming reset.
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    // Other 3xx answers, such as 304, and a redirect without a Location go back to the caller as
    // they are.
    const bool redirect =
        (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
        location != nullptr;
    if (!redirect) return HttpResponse{status, std::move(received.data)};
    if (hop + 1 > kMaxRedirects) return fail("too many redirects");
    std::string next = location;
    if (auto refusal = redirect_refusal(url, current, next, redirects))
      return tl::unexpected(refusal_error(std::move(*refusal)));
    // A 303 turns any method into GET, while 301 and 302 do so only for POST. A 307 or 308 repeats
    // the same verb and body at the new address.
    if (status == 303 || ((status == 301 || status == 302) && verb == "POST")) {
      verb = "GET";
      payload.reset();
    }
    current = std::move(next);
  }
}

// With a bearer token, send narrows redirects to the same origin by itself.
Result<HttpResponse> HttpClient::get(const std::string& url,
                                     const std::optional<std::string>& bearer) {
  std::vector<std::string> headers;
  if (bearer) headers.push_back("Authorization: Bearer " + *bearer);
  return send("GET", url, headers, std::nullopt);
}

// The content type must match form_encode, which writes spaces as '+'. No Authorization header is
// set here, so the caller's redirect choice stands.
Result<HttpResponse> HttpClient::post_form(const std::string& url, const FormPairs& form,
                                           Redirects redirects) {
  return send("POST", url, {"Content-Type: application/x-www-form-urlencoded"}, form_encode(form),
              redirects);
}

Result<HttpClient> http_client(Interrupt interrupt) {
  return context(HttpClient::create(std::move(interrupt)), "building HTTP client");
}

// Prefers the text at error.message and falls back to the body itself, so plain text or a body of
// another shape is still shown. {"error":{"message":"no such run"}} gives "no such run", while
// {"error":"x"} is shown whole.
std::string error_message(std::string_view body) {
  std::string candidate(body);
  if (auto node = json::parse(body)) {
    // The lambda catches the early returns of TOVREL_TRY: a missing field then only means that the
    // fallback is kept.
    auto msg = [&]() -> Result<std::string> {
      auto outer = TOVREL_TRY(json::Record::open(*node, "Body", {"error"}));
      const json::Node* err = TOVREL_TRY(outer.required(0));
      auto inner = TOVREL_TRY(json::Record::open(*err, "Error", {"message"}));
      return inner.string(0);
    }();
    if (msg && !msg->empty()) candidate = *msg;
  }
  return first_chars(candidate, 300);
}

Error http_failure(std::string_view label, const HttpResponse& response) {
  // Bytes that are not UTF-8 are replaced by sanitize, not reported.
  return Error(fmt::format("{} failed with HTTP {}: {}", label, status_text(response.status),
                           sanitize(error_message(response.body))));
}

// Only 200 to 299 reach the parser. A 3xx that send handed back is reported as a failure, like a
// 4xx or 5xx.
Result<nlohmann::json> expect_json(const HttpResponse& response, std::string_view label) {
  if (response.status < 200 || response.status > 299)
    return tl::unexpected(http_failure(label, response));
  auto node = json::parse(response.body);
  if (!node)
    return tl::unexpected(
        std::move(node).error().context(fmt::format("parsing {} response", label)));
  return json::to_json(*node);
}

// The numbers passed to the record are positions in the field list given to open, so the list and
// the numbers must change together. The subject and its id are required.
Result<MeResponse> read_me(const json::Node& node) {
  auto r = TOVREL_TRY(json::Record::open(node, "MeResponse", {"subject", "organization"}));
  MeResponse me;
  const json::Node* subject = TOVREL_TRY(r.required(0));
  auto s = TOVREL_TRY(json::Record::open(*subject, "MeSubject", {"id"}));
  me.subject_id = TOVREL_TRY(s.string(0));
  // An organization that is absent or null leaves me.organization empty and is not an error.
  if (const json::Node* org = r.get(1); org != nullptr && !org->is_null()) {
    auto o = TOVREL_TRY(json::Record::open(*org, "MeOrganization", {"id", "name", "providerId"}));
    MeOrganization mo;
    mo.id = TOVREL_TRY(o.opt_string(0));
    mo.name = TOVREL_TRY(o.string_or_empty(1));
    mo.provider_id = TOVREL_TRY(o.string_or_empty(2));
    me.organization = std::move(mo);
  }
  return me;
}

// One malformed entry fails the whole list. Each entry needs providerId and active; a missing name
// or registryNamespace becomes an empty string, but an explicit null there is an error.
Result<MeOrganizationsResponse> read_me_organizations(const json::Node& node) {
  auto r = TOVREL_TRY(json::Record::open(node, "MeOrganizationsResponse", {"organizations"}));
  const json::Node* list = TOVREL_TRY(r.required(0));
  if (!list->is_array()) return tl::unexpected(json::invalid_type(*list, "a sequence"));
  MeOrganizationsResponse out;
  for (const json::Node& item : list->as_array()) {
    auto m = TOVREL_TRY(json::Record::open(item, "MeMembership",
                                           {"name", "providerId", "registryNamespace", "active"}));
    MeMembership mm;
    mm.name = TOVREL_TRY(m.string_or_empty(0));
    mm.provider_id = TOVREL_TRY(m.string(1));
    mm.registry_namespace = TOVREL_TRY(m.string_or_empty(2));
    mm.active = TOVREL_TRY(m.boolean(3));
    out.organizations.push_back(std::move(mm));
  }
  return out;
}

}  // namespace tovrel::cli
