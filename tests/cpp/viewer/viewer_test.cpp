/*
 * Drives the Viewer through its public calls and reads the results back from its accessors, from
 * the state behind shared(), and in one test over HTTP. Tests that depend on the frame rate pass
 * in a FakeClock and move it by hand, so they need no sleeping and can hit an interval exactly. A
 * frame first has to pass the throttle and is only then checked and encoded for the page, which is
 * why accepted_frames can grow while the shown frame stays the same.
 */
#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "tovrel/viewer/viewer.hpp"

#include "test_support.hpp"

namespace tovrel::viewer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock the test moves by hand.
struct FakeClock {
  Clock::time_point now = Clock::time_point(1000s);
  // The returned function keeps a pointer to this object. The tests declare the clock before the
  // viewer, so it is destroyed after it.
  ViewerClock fn() {
    return [this] { return now; };
  }
};

const std::vector<std::uint8_t> kPixel{10, 20, 30};

TEST(Viewer, NoBackendsNoWarnings) {
  Viewer v({}, 30, false, 75);
  EXPECT_TRUE(v.warnings().empty());
  EXPECT_FALSE(v.http_port());
  v.feed_frame(kPixel, 1, 1, 3);
  EXPECT_EQ(v.accepted_frames(), 1u);
  EXPECT_TRUE(v.shared()->frame.empty());  // nothing encoded without a page
}

TEST(Viewer, ThrottleAndDrawRate) {
  FakeClock clock;
  Viewer v({}, 10, false, 75, clock.fn());  // 100 ms
  EXPECT_TRUE(v.wants_frame());
  v.feed_frame(kPixel, 1, 1, 3);
  EXPECT_EQ(v.accepted_frames(), 1u);
  EXPECT_EQ(v.draw_fps(), 0.0);  // the first frame sets no rate
  clock.now += 99ms;
  EXPECT_FALSE(v.wants_frame());
  v.feed_frame(kPixel, 1, 1, 3);
  EXPECT_EQ(v.accepted_frames(), 1u);  // dropped, interval unchanged
  clock.now += 1ms;                    // exactly 100 ms after the first
  EXPECT_TRUE(v.wants_frame());
  v.feed_frame(kPixel, 1, 1, 3);
  EXPECT_EQ(v.accepted_frames(), 2u);
  // The first interval sets the rate directly: 100 ms gives 10 per second.
  EXPECT_DOUBLE_EQ(v.draw_fps(), 10.0);
  clock.now += 200ms;
  v.feed_frame(kPixel, 1, 1, 3);
  // Later intervals are blended in. 200 ms is 5 per second, so the rate becomes 8.5 + 0.75 = 9.25.
  EXPECT_DOUBLE_EQ(v.draw_fps(), 0.85 * 10.0 + 0.15 * 5.0);
  clock.now -= 1s;  // the clock going backwards counts as no time
  EXPECT_FALSE(v.wants_frame());
}

TEST(Viewer, FpsZeroMeansOnePerSecond) {
  FakeClock clock;
  Viewer v({}, 0, false, 75, clock.fn());
  v.feed_frame(kPixel, 1, 1, 3);
  clock.now += 999ms;
  v.feed_frame(kPixel, 1, 1, 3);
  EXPECT_EQ(v.accepted_frames(), 1u);
  clock.now += 1ms;
  v.feed_frame(kPixel, 1, 1, 3);
  EXPECT_EQ(v.accepted_frames(), 2u);
}

TEST(Viewer, PageFramesAreEncodedAndBadFramesKeepThePrevious) {
  FakeClock clock;
  // Port 0 lets the system pick a free port, which http_port then reports; a fixed port could
  // clash with another program.
  Viewer v({ViewerBackend::http(0)}, 30, true, 75, clock.fn());
  ASSERT_TRUE(v.warnings().empty()) << v.warnings()[0];
  ASSERT_TRUE(v.http_port());
  // Two pixels of four channels; the 9s are the fourth channel and must be missing from the
  // decoded image.
  v.feed_frame(std::vector<std::uint8_t>{1, 2, 3, 9, 4, 5, 6, 9}, 2, 1, 4);
  auto png = testing::decode_png(v.shared()->frame);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->data, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  const std::string before = v.shared()->frame;
  clock.now += 1s;
  v.feed_frame(std::vector<std::uint8_t>{1, 2, 3, 4}, 2, 1,
               2);  // accepted by the throttle, not shown
  EXPECT_EQ(v.accepted_frames(), 2u);
  // The unusable frame has used up its interval, so a source sending bad frames is throttled like
  // a good one.
  EXPECT_FALSE(v.wants_frame());
  clock.now += 1s;
  v.feed_frame(std::vector<std::uint8_t>{1, 2}, 2, 1, 3);  // short buffer
  EXPECT_EQ(v.shared()->frame, before);

  // The page must get the stored PNG byte for byte.
  auto reply = testing::http_get(*v.http_port(), "/frame");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("Content-Type"), "image/png");
  EXPECT_EQ(reply->body, before);
}

TEST(Viewer, BindFailureBecomesAWarning) {
  Viewer first({ViewerBackend::http(0)}, 30, false, 75);
  const std::uint16_t port = *first.http_port();
  // `first` is still alive and holds the port. The second viewer is constructed all the same, just
  // without a page.
  Viewer second({ViewerBackend::http(port)}, 30, false, 75);
  ASSERT_EQ(second.warnings().size(), 1u);
  EXPECT_EQ(second.warnings()[0], "HTTP backend failed to bind port " + std::to_string(port) +
                                      ": Address already in use");
  EXPECT_FALSE(second.http_port());
}

TEST(Viewer, TerminalWithoutTtyIsAWarning) {
  if (isatty(STDOUT_FILENO)) GTEST_SKIP() << "stdout is a terminal";
  Viewer v({ViewerBackend::terminal()}, 30, false, 75);
  EXPECT_EQ(v.warnings(),
            std::vector<std::string>{"terminal backend unavailable (stdout not a TTY?)"});
}

TEST(Viewer, HudGetsTheViewersOwnRate) {
  FakeClock clock;
  Viewer v({}, 30, false, 75, clock.fn());
  v.feed_frame(kPixel, 1, 1, 3);
  clock.now += 500ms;
  v.feed_frame(kPixel, 1, 1, 3);
  Hud h;
  h.step = 5;
  // An odd value on purpose: feed_hud must replace it by the viewer's rate, 2.0 after one 500 ms
  // interval, and keep the step.
  h.fps = 999;
  v.feed_hud(h);
  EXPECT_EQ(v.shared()->hud.step, 5);
  EXPECT_DOUBLE_EQ(v.shared()->hud.fps, 2.0);
}

TEST(Viewer, Sources) {
  Viewer v({}, 30, false, 75);
  EXPECT_EQ(v.selected_source(), std::nullopt);
  v.set_sources({}, 4);
  EXPECT_EQ(v.shared()->selected.load(), 0u);
  EXPECT_EQ(v.selected_source(), std::nullopt);
  // An index past the end falls back to the last source, so 7 of 2 names selects index 1. With an
  // empty list the index is 0 but nothing is selected.
  v.set_sources({"front", "wrist"}, 7);
  EXPECT_EQ(v.shared()->selected.load(), 1u);
  EXPECT_EQ(v.selected_source(), "wrist");
  v.set_sources({"a", "b", "c"}, 0);
  EXPECT_EQ(v.selected_source(), "a");
}

TEST(Viewer, SkipIsTakenOnce) {
  Viewer v({}, 30, false, 75);
  EXPECT_FALSE(v.take_skip());
  // Set directly in the shared state; the first take_skip must clear it, or one request would skip
  // repeatedly.
  v.shared()->skip = true;
  EXPECT_TRUE(v.take_skip());
  EXPECT_FALSE(v.take_skip());
  EXPECT_FALSE(v.should_quit());
  v.shared()->quit = true;
  EXPECT_TRUE(v.should_quit());
}

}  // namespace
}  // namespace tovrel::viewer
