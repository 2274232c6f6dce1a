#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "tovrel/viewer/http.hpp"

#include "test_support.hpp"

namespace tovrel::viewer::http {
namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kOk = "{\"ok\":true}";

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
  shared.frame = std::string("\x89PNG\0x", 6);
  EXPECT_EQ(route("/frame", shared).body, std::string("\x89PNG\0x", 6));
}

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
    const std::size_t at = json.find(key) + key.size();
    EXPECT_EQ(json.substr(at, json.find(',', at) - at), text) << v;
  }
}

TEST(Route, SourcesJson) {
  HttpShared shared(false);
  EXPECT_EQ(route("/sources.json", shared),
            (Response{200, kJson, "{\"selected\":0,\"sources\":[]}"}));
  shared.sources = {"front", "wrist \"cam\""};
  shared.selected = 1;
  EXPECT_EQ(route("/sources.json", shared).body,
            "{\"selected\":1,\"sources\":[\"front\",\"wrist \\\"cam\\\"\"]}");
}

struct SelectCase {
  const char* target;
  std::size_t sources;
  std::size_t expected;  // selection afterwards, starting from 0
};

class Select : public ::testing::TestWithParam<SelectCase> {};

TEST_P(Select, ParsesTheFirstISegment) {
  const auto& c = GetParam();
  HttpShared shared(false);
  shared.sources.assign(c.sources, "cam");
  EXPECT_EQ(route(c.target, shared), (Response{200, kJson, kOk}));
  EXPECT_EQ(shared.selected.load(), c.expected);
}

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
  EXPECT_TRUE(shared.skip.exchange(false));
  shared.skip = true;
  EXPECT_EQ(route("/skip?x", shared).body, kOk);
  EXPECT_TRUE(shared.skip.load());
}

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
  auto handle = spawn(0, shared);
  ASSERT_TRUE(handle) << handle.error();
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
  EXPECT_TRUE(shared->skip.load());

  handle->unblock();
  handle->unblock();  // idempotent
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (port_accepts(port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(port_accepts(port));
}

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

TEST(Spawn, PortInUseIsTheOsText) {
  auto first = spawn(0, std::make_shared<HttpShared>(false));
  ASSERT_TRUE(first);
  auto second = spawn(first->port(), std::make_shared<HttpShared>(false));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Address already in use");
  first->unblock();
}

}  // namespace
}  // namespace tovrel::viewer::http
