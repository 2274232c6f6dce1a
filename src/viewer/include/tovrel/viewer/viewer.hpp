#pragma once
// The live viewer's front: throttled frames to a terminal view and loopback
// HTTP pages, HUD updates, and the watcher's requests (quit, skip, source).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovrel/viewer/http.hpp"
#include "tovrel/viewer/shared.hpp"
#include "tovrel/viewer/terminal.hpp"

namespace tovrel::viewer {

/// One backend to start: the terminal view, or an HTTP page on a port.
struct ViewerBackend {
  enum class Kind : std::uint8_t { Terminal, Http };
  Kind kind = Kind::Terminal;
  std::uint16_t port = 0;  ///< Http only; 0 lets the OS choose

  static ViewerBackend terminal() { return {Kind::Terminal, 0}; }
  static ViewerBackend http(std::uint16_t port) { return {Kind::Http, port}; }
};

/// Monotonic clock of the throttle (replaceable in tests).
using ViewerClock = std::function<std::chrono::steady_clock::time_point()>;

class Viewer {
 public:
  /// Starts the backends in list order. Never fails: a backend that cannot
  /// start becomes a warning. An `fps` of 0 counts as 1.
  Viewer(const std::vector<ViewerBackend>& backends, std::uint32_t fps, bool png,
         std::uint8_t quality, ViewerClock clock = {});
  /// Unblocks the HTTP server, then restores the terminal.
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  /// Offers one HWC frame; dropped when it comes sooner than 1/fps after the
  /// last accepted one, else converted, drawn and encoded for the page.
  void feed_frame(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                  std::uint32_t channels);
  /// Whether a frame offered now would be accepted.
  bool wants_frame() const;
  /// Replaces the HUD, with the viewer's own draw rate in `fps`.
  void feed_hud(Hud hud);
  /// Declares the selectable source labels and the initial selection.
  void set_sources(std::vector<std::string> sources, std::size_t default_index);
  /// The label of the selected source, or none.
  std::optional<std::string> selected_source() const;
  bool should_quit() const;
  /// Takes (and clears) a pending request to end the episode.
  bool take_skip();
  /// The set-up warnings, one per backend that could not start.
  std::vector<std::string> warnings() const { return warnings_; }

  const std::shared_ptr<HttpShared>& shared() const { return shared_; }
  /// The port of the HTTP server held, if one runs.
  std::optional<std::uint16_t> http_port() const;
  /// The draw-rate estimate.
  double draw_fps() const;
  /// Frames accepted by the throttle so far.
  std::uint64_t accepted_frames() const;

 private:
  std::vector<std::string> warnings_;
  std::chrono::nanoseconds min_interval_;
  std::unique_ptr<terminal::Terminal> terminal_;
  std::shared_ptr<HttpShared> shared_;
  ViewerClock clock_;
  mutable std::mutex last_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_frame_;
  std::uint64_t accepted_ = 0;  // guarded by last_mu_
  mutable std::mutex fps_mu_;
  double draw_fps_ = 0.0;
  std::optional<http::ServerHandle> server_;
  bool png_ = false;
  std::uint8_t quality_ = 75;
};

}  // namespace tovrel::viewer
