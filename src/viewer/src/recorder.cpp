#include "tovrel/viewer/recorder.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "tovrel/base/try.hpp"
#include "tovrel/exec/oneshot.hpp"
#include "tovrel/exec/thread.hpp"

namespace tovrel::viewer::record {

// What the encoder thread leaves behind; written by it before it sends `done`
// and read after that arrives.
struct ThreadedVideoWriter::Outcome {
  // Set by a writer released without finish(): the thread stops encoding and
  // leaves the recording unfinished (its temporary file was removed).
  std::atomic<bool> abandoned{false};
  bool panicked = false;
  tl::expected<Stats, Error> result = tl::unexpected(Error::other("encoder thread panicked"));

  // Sent by the thread once it is done with the recording: true when the thread cannot end
  // (see start), so that it is let go rather than joined.
  exec::OneShotSender<bool> done;
  exec::OneShotReceiver<bool> finished;

  Outcome() { std::tie(done, finished) = exec::OneShot<bool>::make(); }
};

// ---- temporary files still open at the process's exit

namespace {

// The temporary files of the recordings neither finished nor released. A
// writer that the interpreter's exit never releases (one held by a thread
// that the exit stops) would leave its file behind: the process's exit
// removes them.
struct OpenTemps {
  std::mutex m;
  std::map<std::string, pid_t> paths;  // path -> the process whose recording it is
};

OpenTemps& open_temps() {
  static auto* temps = new OpenTemps();  // kept for the exit handler
  return *temps;
}

void remove_open_temps() {
  OpenTemps& t = open_temps();
  std::lock_guard g(t.m);
  // A child forked from the recording process leaves its recordings alone.
  const pid_t self = ::getpid();
  for (const auto& [path, owner] : t.paths)
    if (owner == self) ::unlink(path.c_str());
  t.paths.clear();
}

void track_temp(const std::string& path) {
  if (path.empty()) return;
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(remove_open_temps); });
  OpenTemps& t = open_temps();
  std::lock_guard g(t.m);
  t.paths.insert_or_assign(path, ::getpid());
}

void untrack_temp(const std::string& path) {
  if (path.empty()) return;
  OpenTemps& t = open_temps();
  std::lock_guard g(t.m);
  t.paths.erase(path);
}

}  // namespace

// ---- FramePool

namespace {
constexpr std::size_t kPooledBuffers = kRecorderQueueFrames + 2;
}  // namespace

std::vector<std::uint8_t> FramePool::take(std::size_t size) {
  std::vector<std::uint8_t> buffer;
  {
    std::lock_guard g(m_);
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    }
  }
  buffer.resize(size);  // frames keep their size: nothing is filled in
  return buffer;
}

void FramePool::give(std::vector<std::uint8_t> buffer) {
  std::lock_guard g(m_);
  if (free_.size() < kPooledBuffers) free_.push_back(std::move(buffer));
}

namespace {

// The encoder thread: encodes every queued frame until the queue ends,
// keeping the first error and dropping the frames after it. An abandoned
// recording is neither encoded further nor finished.
tl::expected<Stats, Error> encode_all(VideoWriter writer, exec::Receiver<FrameMsg>& rx,
                                      FramePool& pool, const std::atomic<bool>& abandoned) {
  std::optional<Error> first_error;
  while (auto msg = rx.recv()) {
    if (!first_error && abandoned.load()) first_error = Error::other("recording abandoned");
    if (!first_error) {
      auto pushed = writer.push(msg->data, msg->width, msg->height, msg->channels);
      if (!pushed) first_error = std::move(pushed.error());
    }
    // Frames after the first error are received and released unencoded.
    pool.give(std::move(msg->data));
  }
  if (!first_error && abandoned.load()) first_error = Error::other("recording abandoned");
  if (first_error) return tl::unexpected(std::move(*first_error));  // the writer goes unfinished
  return std::move(writer).finish();
}

}  // namespace

ThreadedVideoWriter::ThreadedVideoWriter(ThreadedVideoWriter&& o) noexcept
    : tx_(std::exchange(o.tx_, std::nullopt)),
      thread_(std::exchange(o.thread_, std::nullopt)),
      outcome_(std::move(o.outcome_)),
      pool_(std::move(o.pool_)),
      temp_(std::move(o.temp_)),
      owner_(o.owner_) {}

ThreadedVideoWriter& ThreadedVideoWriter::operator=(ThreadedVideoWriter&& o) noexcept {
  if (this != &o) {
    release();
    tx_ = std::exchange(o.tx_, std::nullopt);
    thread_ = std::exchange(o.thread_, std::nullopt);
    outcome_ = std::move(o.outcome_);
    pool_ = std::move(o.pool_);
    temp_ = std::move(o.temp_);
    owner_ = o.owner_;
  }
  return *this;
}

ThreadedVideoWriter::~ThreadedVideoWriter() { release(); }

void ThreadedVideoWriter::release() {
  if (tx_) {
    // Released unfinished: the recording is given up, and its temporary file
    // goes now rather than when the thread gets to it, which a process that
    // is ending may never see.
    outcome_->abandoned.store(true);
    // A child forked from the recording process leaves the file alone.
    if (!temp_.empty() && owner_ == ::getpid()) ::unlink(temp_.c_str());
    untrack_temp(temp_);
  }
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
  auto pool = std::make_shared<FramePool>();
  std::string temp = writer.temp_path();
  auto thread = exec::spawn_thread(
      std::string(kEncoderThreadName),
      [writer = std::move(writer), rx = std::move(rx), outcome, pool]() mutable {
        try {
          outcome->result = encode_all(std::move(writer), rx, *pool, outcome->abandoned);
        } catch (const std::exception&) {
          outcome->panicked = true;
        } catch (...) {
          // Not one of ours: a panic of the AV1 library (it panics when the system gives its
          // worker pool no thread) unwound into this frame. The library's runtime ends the
          // process when a handler of another language destroys one of its panics, which
          // leaving this handler would do: the thread reports the failure and stays here until
          // the process ends. The writer and its temporary file went on the way here; the
          // queue goes now, so that a producer waiting on it is refused.
          { [[maybe_unused]] auto closed = std::move(rx); }
          outcome->panicked = true;
          (void)outcome->done.send(true);
          for (;;) ::pause();
        }
        (void)outcome->done.send(false);
      });
  if (!thread) return tl::unexpected(Error::other(thread.error().to_string()));
  ThreadedVideoWriter w;
  w.tx_.emplace(std::move(tx));
  w.thread_.emplace(std::move(*thread));
  w.outcome_ = std::move(outcome);
  w.pool_ = std::move(pool);
  w.temp_ = std::move(temp);
  w.owner_ = ::getpid();
  track_temp(w.temp_);
  return w;
}

bool ThreadedVideoWriter::owned_by_this_process() const noexcept {
  return owner_ == 0 || owner_ == ::getpid();
}

Error ThreadedVideoWriter::foreign_process_error() const {
  return Error::other(fmt::format(
      "video writer belongs to process {} (this is process {}, forked from it): its encoder "
      "thread runs there",
      owner_, ::getpid()));
}

tl::expected<void, Error> ThreadedVideoWriter::push(std::vector<std::uint8_t> data,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t channels) {
  if (!tx_) return tl::unexpected(Error::other("video writer already finished"));
  // Nothing in a forked child reads the queue: a push would wait for ever
  // once it is full.
  if (!owned_by_this_process()) return tl::unexpected(foreign_process_error());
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
  if (thread_ && !owned_by_this_process()) return tl::unexpected(foreign_process_error());
  tx_.reset();
  return join();
}

tl::expected<Stats, Error> ThreadedVideoWriter::join() {
  if (!thread_) return tl::unexpected(Error::other("video writer already finished"));
  // The thread handle names a thread of the parent process.
  if (!owned_by_this_process()) return tl::unexpected(foreign_process_error());
  if (outcome_->finished.recv().value_or(false))
    thread_->detach();
  else
    thread_->join();
  thread_.reset();
  untrack_temp(temp_);  // renamed onto the target, or removed by the failed writer
  std::shared_ptr<Outcome> outcome = std::move(outcome_);
  if (outcome->panicked) return tl::unexpected(Error::other("encoder thread panicked"));
  return std::move(outcome->result);
}

}  // namespace tovrel::viewer::record
