/*
 * Exercises an HTTP viewer server from the inside out: first routing as a plain function call,
 * then the rules on who may read or change state, then a live server on a loopback socket. An
 * HttpShared object carries the state throughout: the tests put a frame or sources in, and
 * requests read them or set the selection and the skip flag. Live tests call spawn, ask the handle
 * for its port, exchange bytes and finally call unblock. The later ones put load on the server
 * with oversized heads, endless lines, unread answers and many connections, and require that it
 * still answers within a time limit.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/viewer/http.hpp"

#include "test_support.hpp"

namespace tovrel::viewer::http {
namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kOk = "{\"ok\":true}";

// Paths match exactly and by case, and a query after "?" doesn't affect the match. With no frame
// stored yet, /frame still answers 200 with an empty body. Its content type follows the flag given
// to HttpShared, not the bytes.
TEST(Route, StaticAnswers) {
  HttpShared shared(false);
  EXPECT_EQ(route("/", shared), (Response{200, "text/html; charset=utf-8", std::string(page())}));
  EXPECT_EQ(route("/frame", shared), (Response{200, "image/jpeg", ""}));
  EXPECT_EQ(route("/frame?t=123", shared), (Response{200, "image/jpeg", ""}));
  HttpShared png(true);
  EXPECT_EQ(route("/frame", png).content_type, "image/png");
  for (const char* target : {"/HUD.json", "/select/", "/frame/", "", "/nope", "frame", "/skip/x"}) {
    EXPECT_EQ(route(target, shared), (Response{404, "text/plain; charset=UTF-8", "not found"}))
        << target;
  }
}

TEST(Route, FrameIsTheLatestEncodedBytes) {
  HttpShared shared(true);
  // The length is given because the data holds a zero byte: built from the literal alone, the
  // string would stop after 4 of its 6 bytes.
  shared.frame = std::string("\x89PNG\0x", 6);
  EXPECT_EQ(route("/frame", shared).body, std::string("\x89PNG\0x", 6));
}

// The whole text is compared, so key order, the ".0" on whole floating-point values and the
// initial seed of -1 are all part of the format. A new field must be placed in byte order, as
// "episode" comes before "episodes".
TEST(Route, HudJsonHasFifteenKeysInByteOrder) {
  HttpShared shared(false);
  const std::string initial =
      "{\"chunk_len\":0,\"chunk_pos\":0,\"elapsed_s\":0.0,\"env_ms\":0.0,\"episode\":0,"
      "\"episodes\":0,"
      "\"fps\":0.0,\"height\":0,\"model_ms\":0.0,\"outcome\":\"\",\"reward\":0.0,\"seed\":-1,"
      "\"sps\":0.0,"
      "\"step\":0,\"width\":0}";
  EXPECT_EQ(route("/hud.json", shared), (Response{200, kJson, initial}));
  EXPECT_EQ(route("/hud.json?x=1", shared).body, initial);

  Hud h;
  h.step = 42;
  // JSON has no NaN or infinity, so both are written as null, here and for sps below.
  h.reward = std::numeric_limits<double>::quiet_NaN();
  h.outcome = "tab\t\"q\" \\ \x01 é";
  h.fps = 29.5;
  h.model_ms = 1e16;
  h.env_ms = 1e-7;
  h.sps = std::numeric_limits<double>::infinity();
  h.elapsed_s = 100.0;
  h.episode = -3;
  h.episodes = 9;
  h.seed = 7;
  // The largest 32-bit unsigned value; going through a signed 32-bit integer would print -1.
  h.width = 4294967295u;
  h.height = 480;
  h.chunk_pos = 2;
  h.chunk_len = 8;
  EXPECT_EQ(hud_json(h),
            "{\"chunk_len\":8,\"chunk_pos\":2,\"elapsed_s\":100.0,\"env_ms\":1e-7,\"episode\":-3,"
            "\"episodes\":9,"
            "\"fps\":29.5,\"height\":480,\"model_ms\":1e16,\"outcome\":\"tab\\t\\\"q\\\" \\\\ "
            "\\u0001 é\","
            "\"reward\":null,\"seed\":7,\"sps\":null,\"step\":42,\"width\":4294967295}");
}

// Pins where the number format changes: 1e15 is still written in plain digits but 1.25e16 with an
// exponent, and 1.5e-5 is plain but 1.5e-6 is not. Negative zero keeps its sign, and whole values
// keep ".0".
TEST(Route, FloatTexts) {
  struct Case {
    double v;
    const char* text;
  };
  for (auto [v, text] :
       {Case{1.5, "1.5"}, Case{-2.0, "-2.0"}, Case{0.1, "0.1"}, Case{1e15, "1000000000000000.0"},
        Case{1.25e16, "1.25e16"}, Case{0.0001, "0.0001"}, Case{1.5e-5, "0.000015"},
        Case{1.5e-6, "1.5e-6"}, Case{-0.0, "-0.0"}, Case{123.456, "123.456"},
        Case{-std::numeric_limits<double>::infinity(), "null"}}) {
    Hud h;
    h.reward = v;
    const std::string json = hud_json(h);
    const std::string key = "\"reward\":";
    // Cuts out the value between the end of the key and the next comma. This relies on "reward"
    // not being the last key and on numbers holding no comma.
    const std::size_t at = json.find(key) + key.size();
    EXPECT_EQ(json.substr(at, json.find(',', at) - at), text) << v;
  }
}

// Names appear in list order and are escaped like other JSON strings; "selected" is an index into
// that list and is 0 even when the list is empty.
TEST(Route, SourcesJson) {
  HttpShared shared(false);
  EXPECT_EQ(route("/sources.json", shared),
            (Response{200, kJson, "{\"selected\":0,\"sources\":[]}"}));
  shared.sources = {"front", "wrist \"cam\""};
  shared.selected = 1;
  EXPECT_EQ(route("/sources.json", shared).body,
            "{\"selected\":1,\"sources\":[\"front\",\"wrist \\\"cam\\\"\"]}");
}

// One request target, the number of sources on offer and the selection it must leave behind.
struct SelectCase {
  const char* target;
  std::size_t sources;
  std::size_t expected;  // selection afterwards, starting from 0
};

class Select : public ::testing::TestWithParam<SelectCase> {};

TEST_P(Select, ParsesTheFirstISegment) {
  const auto& c = GetParam();
  HttpShared shared(false);
  // All sources get the same name, so the choice can only be made by index.
  shared.sources.assign(c.sources, "cam");
  // The reply is the same whether the index was taken or ignored, so a client can't learn from it
  // that a value was refused. Only the selection shows the difference.
  EXPECT_EQ(route(c.target, shared), (Response{200, kJson, kOk}));
  EXPECT_EQ(shared.selected.load(), c.expected);
}

// The first segment beginning with "i=" decides, even if its value is unusable: "i=&i=1" leaves 0,
// and "a=2&i=1&i=0" selects 1. A leading plus and leading zeros are accepted; a minus, trailing
// characters or a second "=" are not. 18446744073709551616 is 2^64 and overflows, while one less
// still fits in 64 bits but lies beyond the three sources. An index equal to the source count is
// also out of range, as with i=1 and a single source.
INSTANTIATE_TEST_SUITE_P(
    Cases, Select,
    ::testing::Values(SelectCase{"/select?i=1", 3, 1}, SelectCase{"/select?i=1", 1, 0},
                      SelectCase{"/select?a=2&i=1&i=0", 3, 1}, SelectCase{"/select?i=&i=1", 3, 0},
                      SelectCase{"/select?ii=1", 3, 0}, SelectCase{"/select?i=+2", 3, 2},
                      SelectCase{"/select?i=+", 3, 0}, SelectCase{"/select?i=-1", 3, 0},
                      SelectCase{"/select?i=1x", 3, 0}, SelectCase{"/select?i", 3, 0},
                      SelectCase{"/select?i=2=3", 3, 0}, SelectCase{"/select", 3, 0},
                      SelectCase{"/select?i=18446744073709551616", 3, 0},
                      SelectCase{"/select?i=18446744073709551615", 3, 0},
                      SelectCase{"/select?x&i=02", 3, 2}));

TEST(Route, SkipSetsTheFlagEveryTime) {
  HttpShared shared(false);
  EXPECT_EQ(route("/skip", shared), (Response{200, kJson, kOk}));
  // exchange reads the flag and clears it in one step, so the second half starts from a known
  // state.
  EXPECT_TRUE(shared.skip.exchange(false));
  // With the flag already set, another request must leave it set; a toggle would fail here.
  shared.skip = true;
  EXPECT_EQ(route("/skip?x", shared).body, kOk);
  EXPECT_TRUE(shared.skip.load());
}

// Header values of one request and whether they permit a change of state.
struct AccessCase {
  const char* what;
  RequestSource source;
  bool allowed;
};

class Access : public ::testing::TestWithParam<AccessCase> {};

// The page is served on port 8765 in every case.
TEST_P(Access, StateChangesNeedThisServersHostAndOrigin) {
  const auto& c = GetParam();
  // The rule is checked by itself first, then through answer, which must apply it before routing.
  EXPECT_EQ(may_change_state(c.source, 8765), c.allowed);
  for (const char* target : {"/skip", "/select?i=1"}) {
    // New state for each target, so that a flag set by /skip can't make the /select round pass.
    HttpShared shared(false);
    shared.sources = {"a", "b"};
    const Response r = answer(target, c.source, 8765, shared);
    if (c.allowed) {
      EXPECT_EQ(r, (Response{200, kJson, kOk})) << target;
    } else {
      EXPECT_EQ(r, (Response{403, "text/plain; charset=UTF-8", "forbidden"})) << target;
    }
    // Either effect counts as a change. The selection starts at 0, so 1 can only come from the
    // request. A refused request must leave both untouched, not merely answer 403.
    EXPECT_EQ(shared.skip.load() || shared.selected.load() == 1, c.allowed) << target;
  }
}

// Each header is a list because a request may repeat it. An empty list means the header was
// absent, while a list holding "" means it was sent without a value; the cases treat the two
// differently.
RequestSource from(std::vector<std::string> host, std::vector<std::string> origin = {},
                   std::vector<std::string> site = {}) {
  return RequestSource{std::move(host), std::move(origin), std::move(site)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Access,
    ::testing::Values(
        AccessCase{"ip", from({"127.0.0.1:8765"}), true},
        AccessCase{"localhost", from({"localhost:8765"}), true},
        AccessCase{"localhost in capitals", from({"LocalHost:8765"}), true},
        AccessCase{"ipv6 loopback", from({"[::1]:8765"}), true},
        AccessCase{"own origin", from({"localhost:8765"}, {"http://localhost:8765"}), true},
        AccessCase{"another loopback name of ours",
                   from({"127.0.0.1:8765"}, {"http://localhost:8765"}), true},
        AccessCase{"ipv6 origin", from({"[::1]:8765"}, {"http://[::1]:8765"}), true},
        AccessCase{"the page itself", from({"127.0.0.1:8765"}, {}, {"same-origin"}), true},
        AccessCase{"typed by the user", from({"127.0.0.1:8765"}, {}, {"none"}), true},
        AccessCase{"no host", from({}), false},
        AccessCase{"two hosts", from({"127.0.0.1:8765", "127.0.0.1:8765"}), false},
        AccessCase{"no port", from({"127.0.0.1"}), false},
        AccessCase{"another port", from({"127.0.0.1:8766"}), false},
        AccessCase{"port with sign", from({"localhost:+8765"}), false},
        AccessCase{"empty port", from({"localhost:"}), false},
        AccessCase{"two ports", from({"localhost:8765:8765"}), false},
        AccessCase{"rebound name", from({"evil.example:8765"}), false},
        AccessCase{"name with dot", from({"localhost.:8765"}), false},
        AccessCase{"subdomain", from({"a.localhost:8765"}), false},
        AccessCase{"other loopback address", from({"127.0.0.2:8765"}), false},
        AccessCase{"bare ipv6", from({"::1:8765"}), false},
        AccessCase{"ipv6 without port", from({"[::1]"}), false},
        AccessCase{"foreign origin", from({"127.0.0.1:8765"}, {"http://evil.example"}), false},
        AccessCase{"null origin", from({"127.0.0.1:8765"}, {"null"}), false},
        AccessCase{"https origin", from({"127.0.0.1:8765"}, {"https://127.0.0.1:8765"}), false},
        AccessCase{"origin of another port", from({"127.0.0.1:8765"}, {"http://127.0.0.1:8766"}),
                   false},
        AccessCase{"origin with path", from({"127.0.0.1:8765"}, {"http://127.0.0.1:8765/"}), false},
        AccessCase{"empty origin", from({"127.0.0.1:8765"}, {""}), false},
        AccessCase{"two origins",
                   from({"127.0.0.1:8765"}, {"http://127.0.0.1:8765", "http://evil.example"}),
                   false},
        AccessCase{"another site's page", from({"127.0.0.1:8765"}, {}, {"cross-site"}), false},
        AccessCase{"another port's page", from({"127.0.0.1:8765"}, {}, {"same-site"}), false},
        AccessCase{"two fetch sites", from({"127.0.0.1:8765"}, {}, {"none", "cross-site"}),
                   false}));

// Clients omit the port when it is the default for http, so a bare "localhost" counts as port 80.
// "localhost:8080" begins with the same digits and must still fail, so the port has to be compared
// as a whole.
TEST(Access, DefaultPortMayBeLeftOut) {
  EXPECT_TRUE(may_change_state(from({"localhost"}, {"http://localhost"}), 80));
  EXPECT_TRUE(may_change_state(from({"localhost:80"}), 80));
  EXPECT_FALSE(may_change_state(from({"localhost:8080"}), 80));
}

TEST(Access, ReadingRoutesAnswerLoopbackHostsOnly) {
  // A page of another site whose name was made to resolve to 127.0.0.1 (DNS rebinding)
  // sends its own name as Host: it read the frames, the HUD and the sources.
  struct Case {
    const char* name;
    RequestSource source;
    bool allowed;
  };
  // Looser than the rule for changes: the port may differ, as it does behind a forwarded port,
  // Host may be missing, and neither Origin nor fetch site matters. What remains is that a Host,
  // if sent, must be one well-formed loopback name. 65536 is one above the largest port and is
  // refused.
  const Case cases[] = {
      {"ip", from({"127.0.0.1:8765"}), true},
      {"localhost in capitals", from({"LOCALHOST:8765"}), true},
      {"ipv6 loopback", from({"[::1]:8765"}), true},
      {"forwarded to another port", from({"localhost:9000"}), true},
      {"no port", from({"127.0.0.1"}), true},
      {"no host (HTTP/1.0)", from({}), true},
      {"another site's page, loopback host",
       from({"localhost:8765"}, {"http://evil.example"}, {"cross-site"}), true},
      {"rebound name", from({"evil.example:8765"}), false},
      {"rebound name without port", from({"evil.example"}), false},
      {"rebound name and origin",
       from({"evil.example:8765"}, {"http://evil.example:8765"}, {"same-origin"}), false},
      {"subdomain", from({"a.localhost:8765"}), false},
      {"other loopback address", from({"127.0.0.2:8765"}), false},
      {"two hosts", from({"127.0.0.1:8765", "evil.example:8765"}), false},
      {"empty host", from({""}), false},
      {"port out of range", from({"localhost:65536"}), false},
      {"bad port", from({"localhost:80a"}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(may_read(c.source), c.allowed) << c.name;
    for (const char* target : {"/", "/frame", "/hud.json", "/sources.json", "/nope"}) {
      // Keeps the targets in the right group: a reading route classed as a change would fall under
      // the stricter rule.
      EXPECT_FALSE(changes_state(target)) << target;
      HttpShared shared(false);
      shared.frame = "JPEGDATA";
      const Response r = answer(target, c.source, 8765, shared);
      if (c.allowed) {
        // A permitted answer must be exactly what routing gives, including the 404 for "/nope".
        // For a refused host the same path gives 403, so the check comes before the lookup.
        EXPECT_EQ(r, route(target, shared)) << c.name << " " << target;
      } else {
        EXPECT_EQ(r, (Response{403, "text/plain; charset=UTF-8", "forbidden"}))
            << c.name << " " << target;
      }
    }
  }
  // The query must not hide a changing route, and /select counts as one even without an index.
  for (const char* target : {"/skip", "/skip?x=1", "/select", "/select?i=0"}) {
    EXPECT_TRUE(changes_state(target)) << target;
  }
}

// Probes with a new connection each time, since one that is already open says nothing about
// whether the port still listens. Address and port must be in network byte order.
bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(Spawn, ServesOnLoopbackAndStopsOnUnblock) {
  auto shared = std::make_shared<HttpShared>(false);
  shared->frame = "JPEGDATA";
  // Port 0 lets the system pick a free port, so tests don't collide with each other or with a
  // running server. The real number comes from the handle.
  auto handle = spawn(0, shared);
  ASSERT_TRUE(handle) << handle.error().to_string();
  const std::uint16_t port = handle->port();
  ASSERT_NE(port, 0);

  auto frame = testing::http_get(port, "/frame?t=1");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->status, 200);
  EXPECT_EQ(frame->header("Content-Type"), "image/jpeg");
  EXPECT_EQ(frame->body, "JPEGDATA");

  auto missing = testing::http_get(port, "/HUD.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(missing->body, "not found");

  auto skip = testing::http_get(port, "/skip");
  ASSERT_TRUE(skip);
  // The test and the server hold the same object, so a request's effect is visible here without
  // another request.
  EXPECT_TRUE(shared->skip.load());

  handle->unblock();
  handle->unblock();  // idempotent
  // The listener gets up to 10 s to close after unblock, and polling ends as soon as it has.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (port_accepts(port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The loop also ends when the deadline passes, so the port is probed once more to tell the two
  // apart.
  EXPECT_FALSE(port_accepts(port));
}

// Builds a request whose Host passes the check for changes as well as for reads. By default it
// asks the server to close, so a reply ends with the connection; pass an empty extra to keep the
// connection open.
std::string get_request(std::uint16_t port, const std::string& target,
                        const std::string& extra = "Connection: close\r\n") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
         "\r\n";
}

TEST(Spawn, StateChangesThroughTheServerCheckHostAndOrigin) {
  auto shared = std::make_shared<HttpShared>(false);
  auto handle = spawn(0, shared);
  ASSERT_TRUE(handle) << handle.error().to_string();
  const std::uint16_t port = handle->port();
  // Ends with its own line break so that headers can be joined: own + own is a request with two
  // Hosts, and an empty string one with none.
  const std::string own = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  auto send = [&](const std::string& headers) {
    return testing::http_exchange(port,
                                  "GET /skip HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n");
  };
  for (const std::string& headers :
       {std::string("Host: evil.example:") + std::to_string(port) + "\r\n",
        own + "Origin: http://evil.example\r\n", own + "Sec-Fetch-Site: cross-site\r\n", own + own,
        std::string()}) {
    auto reply = send(headers);
    ASSERT_TRUE(reply) << headers;
    EXPECT_EQ(reply->status, 403) << headers;
    EXPECT_EQ(reply->body, "forbidden");
    EXPECT_FALSE(shared->skip.load()) << headers;
  }
  // The accepted request comes last because the flag stays set from here on, which would break the
  // checks in the loop above.
  auto reply = send("Host: localhost:" + std::to_string(port) +
                    "\r\nOrigin: http://localhost:" + std::to_string(port) + "\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(shared->skip.load());
  handle->unblock();
}

// Both headers forbid embedding the answer in a frame: X-Frame-Options is understood by older
// browsers, frame-ancestors by current ones. They must be on errors and state changes too, hence
// /nope and /skip in the list.
TEST(Spawn, NoAnswerMayBeFramedByAnotherPage) {
  auto shared = std::make_shared<HttpShared>(false);
  auto handle = spawn(0, shared);
  ASSERT_TRUE(handle) << handle.error().to_string();
  const std::uint16_t port = handle->port();
  for (const char* target : {"/", "/frame", "/hud.json", "/skip", "/nope"}) {
    auto reply = testing::http_exchange(port, get_request(port, target));
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->header("X-Frame-Options"), "DENY") << target;
    EXPECT_EQ(reply->header("Content-Security-Policy"), "frame-ancestors 'none'") << target;
  }
  handle->unblock();
}

TEST(Spawn, ReadsThroughTheServerNeedALoopbackHost) {
  auto shared = std::make_shared<HttpShared>(false);
  shared->frame = "JPEGDATA";
  auto handle = spawn(0, shared);
  ASSERT_TRUE(handle) << handle.error().to_string();
  const std::uint16_t port = handle->port();
  // The caller supplies the Host line, so one request shape serves both foreign and loopback
  // names.
  auto get = [&](const std::string& head) {
    return testing::http_exchange(port,
                                  "GET /frame HTTP/1.1\r\n" + head + "Connection: close\r\n\r\n");
  };
  auto rebound = get("Host: evil.example:" + std::to_string(port) + "\r\n");
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  EXPECT_EQ(rebound->body, "forbidden");
  // Port 9000 isn't the server's own, but reads don't compare the port, so the frame is still
  // delivered.
  for (const std::string& head : {"Host: localhost:" + std::to_string(port) + "\r\n",
                                  std::string("Host: 127.0.0.1:9000\r\n")}) {
    auto own = get(head);
    ASSERT_TRUE(own) << head;
    EXPECT_EQ(own->status, 200) << head;
    EXPECT_EQ(own->body, "JPEGDATA") << head;
  }
  handle->unblock();
}

TEST(Spawn, TargetsReachTheRoutesAsTheyArrived) {
  // A "#" is a byte of the target like any other: "/skip#x" is not "/skip", and a value
  // "2#x" is no number.
  struct Case {
    std::string line;  // request line
    int status;
    std::size_t selected;
    bool skip;
  };
  // Percent codes aren't decoded either: %31 stands for "1" and %73 for "s", yet the first is no
  // number and the second names no route. The plain "i=2" shows that selection works when the
  // target is well formed.
  const std::vector<Case> cases = {
      {"GET /skip#x HTTP/1.1", 404, 0, false},       {"GET /hud.json# HTTP/1.1", 404, 0, false},
      {"GET /select?i=2#x HTTP/1.1", 200, 0, false}, {"GET /select?i=%31 HTTP/1.1", 200, 0, false},
      {"GET /%73kip HTTP/1.1", 404, 0, false},       {"GET /select?i=2 HTTP/1.1", 200, 2, false},
      {"GET   /skip   HTTP/1.1", 200, 0, true},  // blanks around the target part the words
  };
  for (const Case& c : cases) {
    // A new server and new state per case, so an earlier selection or skip can't satisfy a later
    // check.
    auto shared = std::make_shared<HttpShared>(false);
    shared->sources = {"a", "b", "c"};
    auto handle = spawn(0, shared);
    ASSERT_TRUE(handle);
    const std::uint16_t port = handle->port();
    auto reply =
        testing::http_exchange(port, c.line + "\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                         "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(reply) << c.line;
    EXPECT_EQ(reply->status, c.status) << c.line;
    EXPECT_EQ(shared->selected.load(), c.selected) << c.line;
    EXPECT_EQ(shared->skip.load(), c.skip) << c.line;
    handle->unblock();
  }
}

// HTTP/1.1 connections stay open unless a side asks otherwise, so a client may send its next
// request before reading the last answer. The 404 in the middle makes a swapped order visible.
TEST(Spawn, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  auto shared = std::make_shared<HttpShared>(false);
  shared->frame = "F";
  auto handle = spawn(0, shared);
  ASSERT_TRUE(handle);
  const std::uint16_t port = handle->port();
  const int fd = testing::connect_loopback(port);
  ASSERT_GE(fd, 0);
  // The empty extra leaves out "Connection: close", which would otherwise end the exchange after
  // the first answer.
  const std::string three = get_request(port, "/frame", "") + get_request(port, "/nope", "") +
                            get_request(port, "/frame", "");
  // One send for all three, so the server may find several requests in a single read and must keep
  // the rest for later. MSG_NOSIGNAL turns a closed peer into an error instead of a signal that
  // ends the process.
  ASSERT_EQ(::send(fd, three.data(), three.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(three.size()));
  ::shutdown(fd, SHUT_WR);  // done sending: every request is still answered
  auto got = testing::read_until_close(fd, std::chrono::seconds(10));
  ::close(fd);
  EXPECT_TRUE(got.closed);
  std::vector<int> statuses;
  // "HTTP/1.1 " is 9 characters long, so the three status digits start at at + 9. Neither body
  // contains that text, so the search finds status lines only.
  for (std::size_t at = got.bytes.find("HTTP/1.1 "); at != std::string::npos;
       at = got.bytes.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(std::atoi(got.bytes.substr(at + 9, 3).c_str()));
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 404, 200}));
  handle->unblock();
}

struct HeadCase {
  const char* what;
  std::string request;  // sent whole
  int status;
};

// The limits are 4096 bytes for the request line and 8192 for the whole head, line breaks
// included. Each is tested at its exact size and one byte above.
TEST(Spawn, RequestLineAndHeadAreBounded) {
  auto handle = spawn(0, std::make_shared<HttpShared>(false));
  ASSERT_TRUE(handle);
  const std::uint16_t port = handle->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  // "GET /" + path + " HTTP/1.1\r\n" is 16 bytes besides the path.
  auto line = [](std::size_t size) {
    return "GET /" + std::string(size - 16, 'a') + " HTTP/1.1\r\n";
  };
  // A head of `size` bytes: the request line, Host, Connection, one filler header, the
  // blank line.
  auto head = [&](std::size_t size) {
    // The 4 bytes subtracted below are the filler's own line break and the blank line, so the
    // result is exactly `size` bytes long.
    const std::string start = line(32) + host + "X-Fill: ";
    return start + std::string(size - start.size() - 4, 'b') + "\r\n\r\n";
  };
  // Here 404 is the sign of success: the head was accepted and reached the routes, which don't
  // know the path. The two cases without an end must be answered although the line is never
  // finished, so the limit has to apply while bytes arrive.
  const HeadCase cases[] = {
      {"longest request line", line(4096) + host + "\r\n", 404},
      {"request line a byte longer", line(4097) + host + "\r\n", 414},
      {"request line without end", "GET /" + std::string(20000, 'a'), 414},
      {"largest head", head(8192), 404},
      {"head a byte larger", head(8193), 431},
      {"header line without end", line(32) + host + "X-Fill: " + std::string(20000, 'b'), 431},
      {"many headers",
       line(32) + host +
           [] {
             // The 1000 lines add up to 80 + 810 + 9000 = 9890 bytes, so they pass the 8192 limit
             // by size although each line is short.
             std::string h;
             for (int i = 0; i < 1000; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
             return h;
           }() +
           "\r\n",
       431},
  };
  for (const auto& c : cases) {
    auto reply = testing::http_exchange(port, c.request, std::chrono::seconds(5));
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->status, c.status) << c.what;
    // After a refused head the start of a next request can't be told from what remains of this
    // one, so the connection must not be reused.
    if (c.status != 404) {
      EXPECT_EQ(reply->header("Connection"), "close") << c.what;
    }
  }
  handle->unblock();
}

// A client that sends one endless line in its own thread, until the server
// stops taking it or `limit` bytes went out.
class EndlessSender {
 public:
  // The thread starts at once and only borrows fd, so the caller must keep it open until join
  // returns.
  EndlessSender(int fd, std::string start, char filler, std::size_t limit)
      : thread_([this, fd, start = std::move(start), filler, limit] {
          // If the peer stops reading but doesn't close, a blocking send would hang. After 5 s it
          // fails instead, which counts as refused.
          timeval tv{5, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
          std::string chunk = start + std::string(65536, filler);
          while (sent_ < limit) {
            const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) {
              refused_ = true;
              return;
            }
            sent_ += static_cast<std::size_t>(n);
            // Only the first chunk carries the start. From then on all bytes are the same filler,
            // so a short send need not be resumed, just counted.
            chunk.assign(65536, filler);
          }
        }) {}
  // Destroying a thread that is still joinable ends the program, so the destructor waits as well;
  // join may be called before it without harm.
  ~EndlessSender() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::size_t sent() const { return sent_; }
  bool refused() const { return refused_; }

 private:
  // Written by the sending thread and readable from the test's thread at any time, hence atomic.
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> refused_{false};
  // Declared last because members are initialised in order: the thread uses the two counters as
  // soon as it starts.
  std::thread thread_;
};

TEST(Spawn, EndlessLinesAreRefusedNotBuffered) {
  auto handle = spawn(0, std::make_shared<HttpShared>(false));
  ASSERT_TRUE(handle);
  const std::uint16_t port = handle->port();
  // 64 MiB, far more than socket buffers are expected to take, so reaching it would mean that the
  // server kept reading.
  constexpr std::size_t kLimit = std::size_t{64} << 20;
  struct Case {
    std::string start;
    char filler;
    const char* status;
  };
  // The first case never ends its request line, the second never ends a header line, and each has
  // its own status.
  const Case cases[] = {
      {"GET /", 'a', "HTTP/1.1 414 "},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Long: ", 'b',
       "HTTP/1.1 431 "},
  };
  for (const auto& c : cases) {
    const int fd = testing::connect_loopback(port);
    ASSERT_GE(fd, 0);
    // The scope makes sure the sender's thread has finished before fd is closed; otherwise it
    // could write to a descriptor number already reused.
    auto got = [&] {
      EndlessSender sender(fd, c.start, c.filler, kLimit);
      // Reading runs beside the sending, so the early answer can be collected while the line is
      // still going out.
      auto received = testing::read_until_close(fd, std::chrono::seconds(10));
      sender.join();
      // The server answered, then stopped reading: the sender was cut off long
      // before the whole line went out.
      EXPECT_TRUE(sender.refused()) << c.status;
      EXPECT_LT(sender.sent(), kLimit) << c.status;
      return received;
    }();
    ::close(fd);
    EXPECT_TRUE(got.bytes.starts_with(c.status)) << got.bytes.substr(0, 64);
    EXPECT_TRUE(got.closed);
  }
  handle->unblock();
}

// Hostile clients, all from one thread of their own: idle connections that
// never send, slow senders that drip a head that never ends, and clients that
// ask for a large frame and never read it.
class Hostiles {
 public:
  Hostiles(std::uint16_t port, int idle, int slow, int stuck)
      : thread_([this, port, idle, slow, stuck] { run(port, idle, slow, stuck); }) {}
  // The flag is raised before the join, since the thread loops until it sees it. It looks after
  // each pause of 50 ms, so the wait is short.
  ~Hostiles() {
    stop_ = true;
    thread_.join();
  }
  // True only if every connection was opened and every frame request sent within the limit. A
  // time-out and a failed setup both give false, so a test can't go on with fewer clients than it
  // asked for.
  bool wait_ready(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ready_; }) && failures_ == 0;
  }

 private:
  void run(std::uint16_t port, int idle, int slow, int stuck) {
    // All descriptors go into fds, which closes them at the end; drippers lists only those that
    // get a byte now and then.
    std::vector<int> fds, drippers;
    int failures = 0;
    auto open = [&](int rcvbuf) {
      const int fd = testing::connect_loopback(port, rcvbuf);
      if (fd < 0) ++failures;
      if (fd >= 0) fds.push_back(fd);
      return fd;
    };
    for (int i = 0; i < idle; ++i) open(0);
    const std::string ask =
        "GET /frame HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    for (int i = 0; i < stuck; ++i) {
      // A small receive buffer leaves little room on the client's side, so most of a large frame
      // stays with the server.
      const int fd = open(4096);
      if (fd >= 0 && ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) < 0) ++failures;
    }
    for (int i = 0; i < slow; ++i) {
      if (const int fd = open(0); fd >= 0) drippers.push_back(fd);
    }
    {
      // The result is published under the mutex together with ready_, so the waiting thread sees
      // the final failure count.
      std::lock_guard lock(mu_);
      ready_ = true;
      failures_ = failures;
    }
    cv_.notify_all();
    // No blank line is ever sent: once the text is used up, "z" goes on as the header's value. At
    // one byte per 50 ms, 8192 bytes take almost 7 minutes, so the head limit alone doesn't end
    // such a client during the test.
    const std::string drip = "GET /hud.json HTTP/1.1\r\nX-Slow: ";
    for (std::size_t i = 0; !stop_; ++i) {
      const char byte = i < drip.size() ? drip[i] : 'z';
      // The result is ignored because the server may close these connections, and the rest must go
      // on dripping.
      for (int fd : drippers) ::send(fd, &byte, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int fd : fds) ::close(fd);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  int failures_ = 0;
  std::atomic<bool> stop_{false};
  // Last again, so that the mutex, flags and condition variable exist before run touches them.
  std::thread thread_;
};

TEST(Spawn, FreshRequestIsAnsweredBesideIdleSlowAndStuckClients) {
  auto shared = std::make_shared<HttpShared>(false);
  // 8 MiB, chosen to exceed what the sockets of a client that never reads will hold.
  shared->frame = std::string(std::size_t{8} << 20, 'f');
  auto handle = spawn(0, shared);
  ASSERT_TRUE(handle);
  const std::uint16_t port = handle->port();
  Hostiles hostiles(port, 200, 8, 8);
  // The requests must not start before all 216 connections stand, or they could be answered
  // without any competition.
  ASSERT_TRUE(hostiles.wait_ready(std::chrono::seconds(10)));
  // A server held by any of them would never answer; 5 s leaves room for sanitizer builds.
  for (int i = 0; i < 3; ++i) {
    auto reply =
        testing::http_exchange(port, get_request(port, "/hud.json"), std::chrono::seconds(5));
    ASSERT_TRUE(reply) << "no answer within 5 s, round " << i;
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->body.starts_with("{\"chunk_len\":0,")) << reply->body;
  }
  handle->unblock();
}

TEST(Spawn, UnreadAnswersAreBounded) {
  // 48 clients ask for an 8 MiB frame and read none of it: the server held one copy of
  // the frame for each (some 384 MiB less what the sockets took). A client that reads
  // still gets the whole frame.
  constexpr std::size_t kFrame = std::size_t{8} << 20;
  // The bound is 64 MiB. The check below adds one frame, 72 MiB in all, which leaves room for a
  // single answer on top of it, against 384 MiB for 48 separate copies.
  constexpr std::size_t kBound = std::size_t{64} << 20;
  auto shared = std::make_shared<HttpShared>(false);
  shared->frame.assign(kFrame, 'f');
  auto handle = spawn(0, shared);
  ASSERT_TRUE(handle) << handle.error().to_string();
  const std::uint16_t port = handle->port();
  const std::string ask =
      "GET /frame HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::vector<int> stuck;
  // Each client sends a complete request and is kept open unread, so the pending bytes can't drain
  // through it.
  for (int i = 0; i < 48; ++i) {
    const int fd = testing::connect_loopback(port, 4096);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    stuck.push_back(fd);
  }
  // Every request answered (or its connection closed) well within the 5 s write time-out.
  std::size_t most = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Samples for the full 2 s and keeps the peak, since a single reading could fall before or after
  // the highest point.
  while (std::chrono::steady_clock::now() < deadline) {
    most = std::max(most, handle->pending_bytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LE(most, kBound + kFrame);
  // The answers to the stuck clients are built first: under a sanitizer their copies of
  // the frame take seconds, so the reader gets a limit well beyond the default.
  auto reply = testing::http_exchange(port, get_request(port, "/frame"), std::chrono::seconds(60));
  ASSERT_TRUE(reply);
  // A bound kept by cutting answers short would be caught here: a client that reads must receive
  // all 8 MiB.
  EXPECT_EQ(reply->body.size(), kFrame);
  for (int fd : stuck) ::close(fd);
  handle->unblock();
}

TEST(Spawn, ConnectionsBeyondTheLimitCloseTheQuietest) {
  auto handle = spawn(0, std::make_shared<HttpShared>(false));
  ASSERT_TRUE(handle);
  const std::uint16_t port = handle->port();
  std::vector<int> fds;
  // None of these connections sends anything, so their order of quietness is the order in which
  // they were opened.
  for (int i = 0; i < 300; ++i) {
    const int fd = testing::connect_loopback(port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // The newcomer must be served although all 300 are still open on the client's side; it must not
  // be the one turned away.
  auto reply =
      testing::http_exchange(port, get_request(port, "/hud.json"), std::chrono::seconds(5));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The first connections, quiet longest, were closed to make room.
  auto first = testing::read_until_close(fds.front(), std::chrono::seconds(2));
  EXPECT_TRUE(first.closed);
  for (int fd : fds) ::close(fd);
  handle->unblock();
}

// Stops the server with no request in between, so unblock may come before the serving thread has
// settled. Twenty rounds give that timing several chances to occur, and a lost stop would show as
// a port that still accepts after 10 s.
TEST(Spawn, UnblockRightAfterSpawnStillStops) {
  for (int i = 0; i < 20; ++i) {
    auto handle = spawn(0, std::make_shared<HttpShared>(true));
    ASSERT_TRUE(handle);
    const std::uint16_t port = handle->port();
    handle->unblock();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (port_accepts(port) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(port_accepts(port)) << "iteration " << i;
  }
}

TEST(Spawn, PortInUseIsTheOsErrorWithItsCode) {
  auto first = spawn(0, std::make_shared<HttpShared>(false));
  ASSERT_TRUE(first);
  // The first server still holds the port, so binding it again fails in the system call. The
  // failure must come back from spawn as a value and keep the system's error code, so callers can
  // compare it and not just read the text.
  auto second = spawn(first->port(), std::make_shared<HttpShared>(false));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Address already in use");
  EXPECT_TRUE(second.error().is_os());
  EXPECT_EQ(second.error(), Error::from_errno(EADDRINUSE));
  first->unblock();
}

}  // namespace
}  // namespace tovrel::viewer::http
