// The hidden viewtest command: the viewer fed with a synthetic moving picture
// and heads-up display at a fixed pace.
#include "viewtest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tovrel/base/try.hpp"
#include "tovrel/cli/http.hpp"
#include "tovrel/viewer/viewer.hpp"

#include "files.hpp"

namespace tovrel::cli::viewtest {

namespace {

constexpr std::uint32_t kWidth = 240;
constexpr std::uint32_t kHeight = 180;

std::uint8_t level(float v) {
  const float scaled = (v * 0.5f + 0.5f) * 255.0f;
  return static_cast<std::uint8_t>(std::clamp(scaled, 0.0f, 255.0f));
}

// Rust-style saturating float-to-unsigned conversion.
std::uint32_t saturate(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967295.0f) return UINT32_MAX;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

void make_frame(std::uint32_t t, const MovingBox& box, std::vector<std::uint8_t>& buf) {
  buf.clear();
  buf.reserve(static_cast<std::size_t>(kWidth) * kHeight * 3);
  const float b = static_cast<float>(t) * 0.05f;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    const float fy = static_cast<float>(y) / 179.0f;
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const float fx = static_cast<float>(x) / 239.0f;
      buf.push_back(level(std::sin(fx * 6.0f + b)));
      buf.push_back(level(std::sin(fy * 6.0f + 1.3f * b + 2.0f)));
      buf.push_back(level(std::sin((fx + fy) * 6.0f + 0.7f * b + 4.0f)));
    }
  }
  const std::uint32_t x0 = saturate(box.x), y0 = saturate(box.y);
  const std::uint64_t x_end = std::min<std::uint64_t>(std::uint64_t{x0} + box.w, kWidth);
  const std::uint64_t y_end = std::min<std::uint64_t>(std::uint64_t{y0} + box.h, kHeight);
  for (std::uint64_t y = y0; y < y_end; ++y) {
    const bool edge_row = y < std::uint64_t{y0} + 2 || y + 2 >= std::uint64_t{y0} + box.h;
    for (std::uint64_t x = x0; x < x_end; ++x) {
      const bool white =
          !edge_row && x >= std::uint64_t{x0} + 2 && x + 2 < std::uint64_t{x0} + box.w;
      const std::uint8_t v = white ? 255 : 10;
      const std::size_t at = (y * kWidth + x) * 3;
      buf[at] = buf[at + 1] = buf[at + 2] = v;
    }
  }
}

void move_box(MovingBox& box) {
  box.x += box.vx;
  box.y += box.vy;
  const float w = static_cast<float>(box.w), h = static_cast<float>(box.h);
  if (box.x <= 0.0f || box.x + w >= static_cast<float>(kWidth)) {
    box.vx = -box.vx;
    box.x = std::clamp(box.x, 0.0f, static_cast<float>(kWidth) - w);
  }
  if (box.y <= 0.0f || box.y + h >= static_cast<float>(kHeight)) {
    box.vy = -box.vy;
    box.y = std::clamp(box.y, 0.0f, static_cast<float>(kHeight) - h);
  }
}

Result<> run(const ViewtestArgs& args, OutStream& err, const Interrupt& interrupt) {
  std::vector<viewer::ViewerBackend> backends;
  if (args.both) backends.push_back(viewer::ViewerBackend::terminal());
  if (args.http)
    backends.push_back(viewer::ViewerBackend::http(*args.http));
  else if (!args.both)
    backends.push_back(viewer::ViewerBackend::terminal());
  // Released on every path before run returns.
  viewer::Viewer view(backends, args.fps, /*png=*/false, /*quality=*/80);

  const std::vector<std::string> warnings = view.warnings();
  if (!warnings.empty()) {
    std::string text;
    for (const auto& w : warnings) text += w + "\n";
    // Failures ignored. Never through a link (one planted in a shared working folder would
    // have the file it names overwritten) nor waiting for the reader of a FIFO.
    const int fd = ::open("viewtest.warnings",
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd >= 0) {
      (void)write_all(fd, text);
      ::close(fd);
    }
    for (const auto& w : warnings)
      TOVREL_TRY(err.write(fmt::format("[viewtest] WARNING: {}\n", w)));
  }
  view.set_sources({"demo"}, 0);
  if (args.http) {
    // The port the page is served on: for port 0 the one the system chose (a URL with port 0
    // leads nowhere); the given one when the bind failed (the warning above says so).
    const unsigned p = view.http_port().value_or(*args.http);
    TOVREL_TRY(err.write(fmt::format(
        "[viewtest] http viewer on http://localhost:{}  (over SSH: ssh -L {}:localhost:{} …)\n", p,
        p, p)));
  }

  const double f = args.fps == 0 ? 1.0 : static_cast<double>(args.fps);
  const auto interval = std::chrono::duration<double>(1.0 / f);
  MovingBox box;
  std::vector<std::uint8_t> picture;
  double reward = 0.0;
  for (std::uint32_t i = 0; i < args.frames; ++i) {
    move_box(box);
    if (!args.no_frames && view.wants_frame()) {
      make_frame(i, box, picture);
      view.feed_frame(picture, kWidth, kHeight, 3);
    }
    const double di = static_cast<double>(i);
    const double s = std::sin(0.1 * di);
    reward += 0.1 * s;
    viewer::Hud hud;
    hud.step = i;
    hud.reward = reward;
    hud.outcome = "running";
    hud.fps = 0.0;
    hud.model_ms = std::abs(s) * 25.0 + 60.0;
    hud.env_ms = std::abs(std::cos(0.07 * di)) * 6.0 + 12.0;
    hud.sps = f;
    hud.elapsed_s = di / f;
    hud.episode = 1;
    hud.episodes = 1;
    hud.seed = 0;
    hud.width = kWidth;
    hud.height = kHeight;
    hud.chunk_pos = static_cast<std::int64_t>(i % 8) + 1;
    hud.chunk_len = 8;
    view.feed_hud(std::move(hud));
    if (view.should_quit()) break;
    // Without a terminal view nothing else stops the run (with --fps 0 a frame a second, up to
    // 2^32 of them): Ctrl-C does, as in the other commands that wait.
    TOVREL_TRY(pause_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval),
                         interrupt));
  }
  return err.write("[viewtest] done.\n");
}

}  // namespace tovrel::cli::viewtest
