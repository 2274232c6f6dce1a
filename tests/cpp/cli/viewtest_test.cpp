#include <cstdio>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tovrel/cli/stream.hpp"

#include "viewtest.hpp"

namespace tovrel::cli::viewtest {
namespace {

std::array<std::uint8_t, 3> pixel(const std::vector<std::uint8_t>& buf, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * 240 + x) * 3;
  return {buf[at], buf[at + 1], buf[at + 2]};
}

TEST(Viewtest, FirstPicture) {
  MovingBox box;
  move_box(box);
  EXPECT_FLOAT_EQ(box.x, 22.3f);
  EXPECT_FLOAT_EQ(box.y, 21.7f);
  std::vector<std::uint8_t> buf;
  make_frame(0, box, buf);
  ASSERT_EQ(buf.size(), 129600u);
  EXPECT_EQ(pixel(buf, 22, 21), (std::array<std::uint8_t, 3>{10, 10, 10}));
  EXPECT_EQ(pixel(buf, 24, 23), (std::array<std::uint8_t, 3>{255, 255, 255}));
  EXPECT_NE(pixel(buf, 70, 21), (std::array<std::uint8_t, 3>{10, 10, 10}));
  // The background at the origin: sin(0), sin(2), sin(4) levelled.
  EXPECT_EQ(pixel(buf, 0, 0), (std::array<std::uint8_t, 3>{127, 243, 31}));
}

TEST(Viewtest, BoxBouncesOffTheRightEdge) {
  MovingBox box;
  box.x = 191.0f;
  move_box(box);
  EXPECT_FLOAT_EQ(box.x, 192.0f);
  EXPECT_LT(box.vx, 0.0f);
  move_box(box);
  EXPECT_LT(box.x, 192.0f);
}

TEST(Viewtest, NoFramesWritesOnlyTheClosingLine) {
  StringStream err;
  ViewtestArgs args;
  args.frames = 0;
  args.http = 0;  // an HTTP page on a port the system picks: no terminal needed
  ASSERT_TRUE(run(args, err));
  // The line names the port the page was served on, not the 0 that asked for any.
  unsigned port = 0;
  ASSERT_EQ(std::sscanf(err.text.c_str(), "[viewtest] http viewer on http://localhost:%u ", &port),
            1)
      << err.text;
  EXPECT_GT(port, 0u);
  EXPECT_EQ(err.text, fmt::format("[viewtest] http viewer on http://localhost:{0}  (over SSH: ssh "
                                  "-L {0}:localhost:{0} …)\n[viewtest] done.\n",
                                  port));
}

// Without a terminal view, nothing but the interrupt ends a run early (at --fps 0, one index a
// second): the pause between indices asks it, and the run ends as interrupted without the
// closing line.
TEST(Viewtest, TheInterruptEndsThePause) {
  StringStream err;
  ViewtestArgs args;
  args.frames = 5;
  args.fps = 0;
  args.no_frames = true;
  args.http = 0;
  int asked = 0;
  auto r = run(args, err, [&asked] { return ++asked >= 3; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_interrupted(r.error()));
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(err.text.find("[viewtest] done."), std::string::npos) << err.text;
}

}  // namespace
}  // namespace tovrel::cli::viewtest
