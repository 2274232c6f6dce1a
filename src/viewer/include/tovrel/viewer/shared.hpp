#pragma once
// The HUD record and the state that the viewer shares with its backend
// threads (the HTTP page and the terminal's key thread).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tovrel::viewer {

/// One HUD update, replaced whole on every feed. Every metric has a "not
/// applicable" value: 0, 0.0, the empty outcome and -1 for `seed`.
struct Hud {
  std::int64_t step = 0;      ///< step within the episode
  double reward = 0.0;        ///< cumulative reward of the episode
  std::string outcome;        ///< the caller's wording of the outcome; may be empty
  double fps = 0.0;           ///< the viewer's own draw-rate estimate (set by feed_hud)
  double model_ms = 0.0;      ///< last model step time
  double env_ms = 0.0;        ///< last environment step time
  double sps = 0.0;           ///< evaluation throughput, steps per second
  double elapsed_s = 0.0;     ///< seconds elapsed in the episode
  std::int64_t episode = 0;   ///< episode index
  std::int64_t episodes = 0;  ///< episodes planned, 0 when not known
  std::int64_t seed = -1;     ///< the episode's seed; negative means none
  std::uint32_t width = 0;    ///< frame size of the selected source, 0 when not known
  std::uint32_t height = 0;
  std::int64_t chunk_pos = 0;  ///< position within the action chunk being replayed
  std::int64_t chunk_len = 0;  ///< length of that chunk

  bool operator==(const Hud&) const = default;
};

/// State shared by the viewer, its HTTP threads and its key thread. Held by
/// shared_ptr: it lives as long as its last holder.
struct HttpShared {
  explicit HttpShared(bool png) : content_type(png ? "image/png" : "image/jpeg") {}

  /// "image/png" or "image/jpeg", fixed at creation.
  const std::string content_type;

  /// The latest encoded frame; empty until the first one is encoded.
  std::mutex frame_mu;
  std::string frame;

  std::mutex hud_mu;
  Hud hud;

  /// Labels of the selectable sources (cameras).
  std::mutex sources_mu;
  std::vector<std::string> sources;

  std::atomic<std::size_t> selected{0};
  std::atomic<bool> quit{false};
  /// Set by the key thread and the page's "/skip" route; the caller takes it.
  std::atomic<bool> skip{false};
};

}  // namespace tovrel::viewer
