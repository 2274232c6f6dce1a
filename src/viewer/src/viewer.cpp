/*
 * Thins incoming frames to a set rate and passes the accepted ones to a terminal and an HTTP
 * server, either of which may be absent. A frame goes through a time gate, is converted to RGB,
 * drawn on the terminal and, if a server runs, encoded into the state shared with it. That shared
 * state also takes the HUD and the source list, and the quit and skip flags are read back from it.
 * Where last_mu_ and fps_mu_ are held together, last_mu_ is taken first.
 */
#include "tovrel/viewer/viewer.hpp"

#include <fmt/format.h>

#include "tovrel/viewer/encode.hpp"
#include "tovrel/viewer/rgb.hpp"

namespace tovrel::viewer {

Viewer::Viewer(const std::vector<ViewerBackend>& backends, std::uint32_t fps, bool png,
               std::uint8_t quality, ViewerClock clock)
    : min_interval_(std::chrono::nanoseconds(1'000'000'000) / std::max<std::uint32_t>(fps, 1)),
      shared_(std::make_shared<HttpShared>(png)),
      clock_(clock ? std::move(clock)
                   : ViewerClock([] { return std::chrono::steady_clock::now(); })),
      png_(png),
      quality_(quality) {
  // A backend that cannot start leaves a warning and the loop goes on, so construction succeeds
  // even with no backend running.
  for (const ViewerBackend& b : backends) {
    if (b.kind == ViewerBackend::Kind::Http) {
      auto handle = http::spawn(b.port, shared_);
      if (handle) {
        server_ = std::move(*handle);
      } else {
        warnings_.push_back(
            fmt::format("HTTP backend failed to bind port {}: {}", b.port, handle.error().message));
      }
    } else {
      auto term = terminal::Terminal::create(shared_);
      if (term) {
        terminal_ = std::move(term);
      } else {
        terminal_.reset();
        warnings_.push_back("terminal backend unavailable (stdout not a TTY?)");
      }
    }
  }
}

Viewer::~Viewer() {
  if (server_) server_->unblock();
  server_.reset();
  terminal_.reset();
}

void Viewer::feed_frame(std::span<const std::uint8_t> data, std::uint32_t width,
                        std::uint32_t height, std::uint32_t channels) {
  {
    std::lock_guard lock(last_mu_);
    const auto now = clock_();
    if (last_frame_) {
      // A clock that has gone backwards counts as zero elapsed time, not as a negative one.
      const auto elapsed =
          now > *last_frame_ ? now - *last_frame_ : std::chrono::steady_clock::duration::zero();
      if (elapsed < min_interval_) return;  // dropped
      const double dt = std::chrono::duration<double>(elapsed).count();
      if (dt > 0) {
        std::lock_guard fps_lock(fps_mu_);
        // The first measured rate is taken whole, later ones weigh 15%: at 20 fps, a gap of 0.1 s
        // gives 0.85 * 20 + 0.15 * 10 = 18.5.
        draw_fps_ = draw_fps_ <= 0 ? 1.0 / dt : 0.85 * draw_fps_ + 0.15 * (1.0 / dt);
      }
    }
    // The gate moves before the conversion, so a frame that then fails to convert still counts as
    // accepted and uses up its interval.
    last_frame_ = now;
    ++accepted_;
  }
  auto img = frame::rgb_from_hwc(data, width, height, channels);
  if (!img) return;
  if (terminal_) terminal_->draw(*img, *shared_);
  if (server_) {
    if (auto bytes = frame::encode(*img, png_, quality_)) {
      std::lock_guard lock(shared_->frame_mu);
      shared_->frame = std::move(*bytes);
    }
  }
}

// Applies the time test of feed_frame without moving the gate, so asking does not use up the
// interval.
bool Viewer::wants_frame() const {
  std::lock_guard lock(last_mu_);
  if (!last_frame_) return true;
  const auto now = clock_();
  const auto elapsed =
      now > *last_frame_ ? now - *last_frame_ : std::chrono::steady_clock::duration::zero();
  return elapsed >= min_interval_;
}

void Viewer::feed_hud(Hud hud) {
  {
    std::lock_guard lock(fps_mu_);
    hud.fps = draw_fps_;
  }
  std::lock_guard lock(shared_->hud_mu);
  shared_->hud = std::move(hud);
}

void Viewer::set_sources(std::vector<std::string> sources, std::size_t default_index) {
  std::size_t n = 0;
  {
    std::lock_guard lock(shared_->sources_mu);
    shared_->sources = std::move(sources);
    n = shared_->sources.size();
  }
  // Clamped to the list: with 3 sources, a default of 7 selects index 2.
  shared_->selected.store(n == 0 ? 0 : std::min(default_index, n - 1));
}

std::optional<std::string> Viewer::selected_source() const {
  std::lock_guard lock(shared_->sources_mu);
  const std::size_t i = shared_->selected.load();
  if (i < shared_->sources.size()) return shared_->sources[i];
  return std::nullopt;
}

bool Viewer::should_quit() const { return shared_->quit.load(); }

bool Viewer::take_skip() { return shared_->skip.exchange(false); }

std::optional<std::uint16_t> Viewer::http_port() const {
  if (!server_) return std::nullopt;
  return server_->port();
}

double Viewer::draw_fps() const {
  std::lock_guard lock(fps_mu_);
  return draw_fps_;
}

std::uint64_t Viewer::accepted_frames() const {
  std::lock_guard lock(last_mu_);
  return accepted_;
}

}  // namespace tovrel::viewer
