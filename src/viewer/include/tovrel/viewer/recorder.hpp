#pragma once
// The threaded recorder: the video writer on an encoder thread of its own
// ("tovrel-av1-encode") behind a queue of 3 frames, so that the producer only
// copies a frame and queues it. The first encoding error is kept on the
// encoder thread and reported by `finish`.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/exec/channel.hpp"
#include "tovrel/viewer/error.hpp"
#include "tovrel/viewer/video_writer.hpp"

namespace tovrel::viewer::record {

/// One queued frame: an owned copy of its HWC bytes and its geometry.
struct FrameMsg {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;
};

/// Byte buffers of encoded frames, handed back by the encoder thread so that
/// the producer's next copies reuse memory that is already mapped (a fresh
/// allocation of a large frame costs more in page faults than the copy).
class FramePool {
 public:
  /// A buffer of `size` bytes with unspecified contents: a recycled one when
  /// there is one.
  std::vector<std::uint8_t> take(std::size_t size);
  /// Keeps `buffer` for a later `take` (up to a few buffers).
  void give(std::vector<std::uint8_t> buffer);

 private:
  std::mutex m_;
  std::vector<std::vector<std::uint8_t>> free_;
};

/// Frames waiting for the encoder thread at most.
inline constexpr std::size_t kRecorderQueueFrames = 3;

/// Name of the encoder thread.
inline constexpr std::string_view kEncoderThreadName = "tovrel-av1-encode";

class ThreadedVideoWriter {
 public:
  /// Creates the video writer (its errors are returned unchanged) and starts
  /// the encoder thread with it.
  static tl::expected<ThreadedVideoWriter, Error> create(std::string_view path, std::uint32_t width,
                                                         std::uint32_t height, std::uint32_t fps,
                                                         std::uint8_t quality);
  /// Starts the encoder thread with a writer made elsewhere.
  static tl::expected<ThreadedVideoWriter, Error> start(VideoWriter writer);

  ThreadedVideoWriter(ThreadedVideoWriter&&) noexcept;
  ThreadedVideoWriter& operator=(ThreadedVideoWriter&&) noexcept;
  /// Without `finish`, gives the recording up without waiting: its temporary
  /// file is removed at once (by the process that started the recording, not
  /// by a child forked from it), and the encoder thread drops what is queued
  /// and ends without writing the target.
  ~ThreadedVideoWriter();

  /// Whether the calling process started the recording. A child forked from
  /// it has no encoder thread: `push`, `finish` and `join` refuse there,
  /// naming the process the recording belongs to.
  bool owned_by_this_process() const noexcept;

  /// Queues a frame, waiting while 3 frames wait. Errors of the frame itself
  /// (size, channels, encoding) are reported by `finish`, not here.
  tl::expected<void, Error> push(std::vector<std::uint8_t> data, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t channels);

  /// Ends the recording and waits for the encoder thread: the statistics, or
  /// the first error of the recording.
  tl::expected<Stats, Error> finish();

  /// Waits for the encoder thread and returns its result.
  tl::expected<Stats, Error> join();

  /// Where buffers for `push` are best taken from; shared with the encoder
  /// thread, usable from any thread.
  const std::shared_ptr<FramePool>& pool() const { return pool_; }

 private:
  struct Outcome;
  ThreadedVideoWriter() = default;
  void release();
  Error foreign_process_error() const;

  std::optional<exec::Sender<FrameMsg>> tx_;
  std::optional<std::thread> thread_;
  std::shared_ptr<Outcome> outcome_;
  std::shared_ptr<FramePool> pool_;
  std::string temp_;  // the writer's temporary file
  pid_t owner_ = 0;   // the process that started it: a forked child leaves the file alone
};

}  // namespace tovrel::viewer::record
