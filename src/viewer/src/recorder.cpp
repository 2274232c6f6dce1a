#include "tovrel/viewer/recorder.hpp"

#include <exception>
#include <string>
#include <utility>

#include "tovrel/base/try.hpp"
#include "tovrel/exec/thread.hpp"

namespace tovrel::viewer::record {

// What the encoder thread leaves behind; written by it before it ends and
// read after the join.
struct ThreadedVideoWriter::Outcome {
  bool panicked = false;
  tl::expected<Stats, Error> result = tl::unexpected(Error::other("encoder thread panicked"));
};

namespace {

// The encoder thread: encodes every queued frame until the queue ends,
// keeping the first error and dropping the frames after it.
tl::expected<Stats, Error> encode_all(VideoWriter writer, exec::Receiver<FrameMsg>& rx) {
  std::optional<Error> first_error;
  while (auto msg = rx.recv()) {
    if (first_error) continue;  // received and released without encoding
    auto pushed = writer.push(msg->data, msg->width, msg->height, msg->channels);
    if (!pushed) first_error = std::move(pushed.error());
  }
  if (first_error) return tl::unexpected(std::move(*first_error));  // the writer goes unfinished
  return std::move(writer).finish();
}

}  // namespace

ThreadedVideoWriter::ThreadedVideoWriter(ThreadedVideoWriter&& o) noexcept
    : tx_(std::exchange(o.tx_, std::nullopt)),
      thread_(std::exchange(o.thread_, std::nullopt)),
      outcome_(std::move(o.outcome_)) {}

ThreadedVideoWriter& ThreadedVideoWriter::operator=(ThreadedVideoWriter&& o) noexcept {
  if (this != &o) {
    release();
    tx_ = std::exchange(o.tx_, std::nullopt);
    thread_ = std::exchange(o.thread_, std::nullopt);
    outcome_ = std::move(o.outcome_);
  }
  return *this;
}

ThreadedVideoWriter::~ThreadedVideoWriter() { release(); }

void ThreadedVideoWriter::release() {
  tx_.reset();
  if (thread_) {
    if (thread_->joinable()) thread_->detach();
    thread_.reset();
  }
}

tl::expected<ThreadedVideoWriter, Error> ThreadedVideoWriter::create(std::string_view path,
                                                                     std::uint32_t width,
                                                                     std::uint32_t height,
                                                                     std::uint32_t fps,
                                                                     std::uint8_t quality) {
  return start(TOVREL_TRY(VideoWriter::create(path, width, height, fps, quality)));
}

tl::expected<ThreadedVideoWriter, Error> ThreadedVideoWriter::start(VideoWriter writer) {
  auto [tx, rx] = exec::Channel<FrameMsg>::bounded(kRecorderQueueFrames);
  auto outcome = std::make_shared<Outcome>();
  auto thread = exec::spawn_thread(
      std::string(kEncoderThreadName),
      [writer = std::move(writer), rx = std::move(rx), outcome]() mutable {
        try {
          outcome->result = encode_all(std::move(writer), rx);
        } catch (...) {
          outcome->panicked = true;
        }
      });
  if (!thread) return tl::unexpected(Error::other(thread.error()));
  ThreadedVideoWriter w;
  w.tx_.emplace(std::move(tx));
  w.thread_.emplace(std::move(*thread));
  w.outcome_ = std::move(outcome);
  return w;
}

tl::expected<void, Error> ThreadedVideoWriter::push(std::vector<std::uint8_t> data,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t channels) {
  if (!tx_) return tl::unexpected(Error::other("video writer already finished"));
  {
    auto sent = tx_->send(FrameMsg{std::move(data), width, height, channels});
    if (sent) return {};
  }
  // The encoder thread is gone (the refused frame was released above):
  // release the queue and say why.
  tx_.reset();
  TOVREL_TRY(join());
  return tl::unexpected(Error::other("encoder thread exited unexpectedly"));
}

tl::expected<Stats, Error> ThreadedVideoWriter::finish() {
  tx_.reset();
  return join();
}

tl::expected<Stats, Error> ThreadedVideoWriter::join() {
  if (!thread_) return tl::unexpected(Error::other("video writer already finished"));
  thread_->join();
  thread_.reset();
  std::shared_ptr<Outcome> outcome = std::move(outcome_);
  if (outcome->panicked) return tl::unexpected(Error::other("encoder thread panicked"));
  return std::move(outcome->result);
}

}  // namespace tovrel::viewer::record
