#pragma once
// A bidirectional server stream on gRPC's asynchronous API, driven by one
// thread of ours: the thread that calls next() reads, writes and finishes
// the call, and may run the work the requests ask for in between (so that a
// request and its answer cross no thread of their own on the way). Other
// threads only ever call wake(), which makes the driver's next() return.
//
// Each stream owns its completion queue, so a driver waits on exactly one
// call. The usual life:
//
//   auto s = std::make_unique<CqServerStream<Resp, Req>>();
//   s->arm_done();                                   // before the request
//   service.RequestJoin(&s->context(), &s->stream(), s->cq(), server_cq, tag);
//   // ... the server completion queue yields `tag` (ok): the call is ours
//   s->send_initial_metadata();
//   s->start_read();
//   for (;;) switch (s->next(deadline)) { ... }      // on the driver thread
//   s->finish(status);                               // after the queued writes
//   while (!s->finished()) s->next(deadline);        // bounded by the caller
//   s->close();                                      // drains the queue
//
// At most one read and one write are outstanding; write() queues further
// answers in order and the driver starts each when the previous one is done.
// Nothing here is thread-safe except wake().
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/status.h>
#include <tl/expected.hpp>

#include "tovrel/exec/spin.hpp"
#include "tovrel/exec/thread.hpp"
#include "tovrel/grpc/cq_spin.hpp"

namespace tovrel::rpc {

/// What one wait on a stream's completion queue gave.
enum class CqEvent : std::uint8_t {
  Read,         ///< a request arrived: take it with take_read()
  ReadsEnded,   ///< no more requests (the client half-closed, or the call broke)
  Written,      ///< the write in progress is out (the next queued one started)
  WriteFailed,  ///< the call can no longer be written to (queued writes dropped)
  Woken,        ///< wake() was called
  Finished,     ///< the status was sent (or the call broke while sending it)
  Done,         ///< the call is over on gRPC's side: finished or cancelled
  Timeout,      ///< the deadline passed first
  Shutdown,     ///< the queue was shut down and is empty
};

template <class W, class R>
class CqServerStream {
 public:
  CqServerStream() : stream_(&context_) {}
  CqServerStream(const CqServerStream&) = delete;
  CqServerStream& operator=(const CqServerStream&) = delete;
  /// Closes the stream (see close()) when the owner has not.
  ~CqServerStream() { close(); }

  ::grpc::ServerContext& context() noexcept { return context_; }
  ::grpc::ServerAsyncReaderWriter<W, R>& stream() noexcept { return stream_; }
  /// The queue to hand to the service's Request method as the call's queue.
  ::grpc::CompletionQueue* cq() noexcept { return &cq_; }

  /// Asks for the Done event; call once, before the call is requested.
  void arm_done() {
    context_.AsyncNotifyWhenDone(tag(Tag::Done));
    done_armed_ = true;
  }
  /// The call was handed to us (its request completed with ok): from now on
  /// the Done event will come.
  void accepted() noexcept { accepted_ = true; }

  void send_initial_metadata() {
    stream_.SendInitialMetadata(tag(Tag::Metadata));
    ++outstanding_;
  }

  /// Starts reading the next request unless a read is outstanding or the
  /// reads have ended.
  void start_read() {
    if (reading_ || reads_ended_) return;
    reading_ = true;
    ++outstanding_;
    stream_.Read(&incoming_, tag(Tag::Read));
  }
  bool reading() const noexcept { return reading_; }
  bool reads_ended() const noexcept { return reads_ended_; }
  /// The request of the last Read event.
  R take_read() { return std::move(incoming_); }

  /// Queues an answer: written at once when no write is in progress, else
  /// after the ones before it. Dropped once a write has failed.
  void write(W message) {
    if (write_failed_ || finishing_) return;
    writes_.push_back(std::move(message));
    if (!writing_) start_write();
  }
  bool writing() const noexcept { return writing_; }
  std::size_t queued_writes() const noexcept { return writes_.size(); }
  bool write_failed() const noexcept { return write_failed_; }

  /// Sends the status once the queued answers are out (at once when the
  /// writes failed). Later writes are dropped.
  void finish(::grpc::Status status) {
    if (finishing_) return;
    finishing_ = true;
    status_ = std::move(status);
    if (!writing_) start_finish();
  }
  bool finishing() const noexcept { return finishing_; }
  bool finished() const noexcept { return finished_; }
  /// The Done event came; the call was cancelled when cancelled() says so.
  bool done() const noexcept { return done_; }
  bool cancelled() const { return done_ && context_.IsCancelled(); }

  /// Makes the driver's next() return Woken (several wake-ups before it
  /// runs count as one). Safe from any thread, also after close().
  void wake() {
    std::lock_guard g(wake_mutex_);
    if (wake_pending_ || closed_) return;
    wake_pending_ = true;
    ++outstanding_wake_;
    alarm_.Set(&cq_, gpr_inf_past(GPR_CLOCK_MONOTONIC), tag(Tag::Wake));
  }

  /// Waits for the next event until `deadline`.
  CqEvent next(std::chrono::system_clock::time_point deadline) {
    void* got = nullptr;
    bool ok = false;
    const auto status = cq_.AsyncNext(&got, &ok, deadline);
    return event_of(status, got, ok);
  }
  CqEvent next_for(std::chrono::nanoseconds wait) { return next(wall_after(wait)); }
  /// next_for() after a short spin (see next_spinning) that also looks at
  /// work posted within the process: Timeout when `posted` or `blocking`
  /// ended the wait.
  template <class Posted, class Blocking>
  CqEvent next_for(std::chrono::nanoseconds wait, exec::SpinPolicy& spin, Posted&& posted,
                   Blocking&& blocking) {
    void* got = nullptr;
    bool ok = false;
    // The status first: it fills `got` and `ok`, which event_of reads.
    const auto status = next_spinning(cq_, &got, &ok, wall_after(wait), spin, posted, blocking);
    return event_of(status, got, ok);
  }

  /// Ends the stream for good: cancels a call that was not finished, stops
  /// wake-ups and drains every outstanding operation off the queue. Idempotent.
  void close() {
    {
      std::lock_guard g(wake_mutex_);
      if (closed_) return;
      closed_ = true;
      if (wake_pending_) alarm_.Cancel();
    }
    if (accepted_ && !finished_) context_.TryCancel();
    cq_.Shutdown();
    void* got = nullptr;
    bool ok = false;
    while (cq_.Next(&got, &ok)) {
    }
  }

 private:
  enum class Tag : std::uintptr_t { Metadata = 1, Read, Write, Finish, Done, Wake };
  static void* tag(Tag t) noexcept {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(t));
  }

  void start_write() {
    writing_ = true;
    ++outstanding_;
    // Answers queued behind this one follow at once: gRPC holds this one back
    // and sends them together (the last of a burst goes unhinted and flushes).
    ::grpc::WriteOptions options;
    if (writes_.size() > 1) options.set_buffer_hint();
    stream_.Write(writes_.front(), options, tag(Tag::Write));
  }
  void start_finish() {
    ++outstanding_;
    stream_.Finish(status_, tag(Tag::Finish));
  }

  static std::chrono::system_clock::time_point wall_after(std::chrono::nanoseconds wait) {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(wait);
  }

  CqEvent event_of(::grpc::CompletionQueue::NextStatus status, void* got, bool ok) {
    switch (status) {
      case ::grpc::CompletionQueue::TIMEOUT:
        return CqEvent::Timeout;
      case ::grpc::CompletionQueue::SHUTDOWN:
        return CqEvent::Shutdown;
      case ::grpc::CompletionQueue::GOT_EVENT:
        break;
    }
    return on_event(static_cast<Tag>(reinterpret_cast<std::uintptr_t>(got)), ok);
  }

  CqEvent on_event(Tag t, bool ok) {
    switch (t) {
      case Tag::Metadata:
        --outstanding_;
        return CqEvent::Woken;  // nothing to report: a spurious wake-up
      case Tag::Read:
        --outstanding_;
        reading_ = false;
        if (ok) return CqEvent::Read;
        reads_ended_ = true;
        return CqEvent::ReadsEnded;
      case Tag::Write:
        --outstanding_;
        writing_ = false;
        writes_.pop_front();
        if (!ok) {
          write_failed_ = true;
          writes_.clear();
          if (finishing_) start_finish();
          return CqEvent::WriteFailed;
        }
        if (!writes_.empty()) {
          start_write();
        } else if (finishing_) {
          start_finish();
        }
        return CqEvent::Written;
      case Tag::Finish:
        --outstanding_;
        finished_ = true;
        return CqEvent::Finished;
      case Tag::Done:
        done_ = true;
        return CqEvent::Done;
      case Tag::Wake: {
        std::lock_guard g(wake_mutex_);
        wake_pending_ = false;
        --outstanding_wake_;
        return CqEvent::Woken;
      }
    }
    return CqEvent::Woken;
  }

  ::grpc::ServerContext context_;
  ::grpc::CompletionQueue cq_;
  ::grpc::ServerAsyncReaderWriter<W, R> stream_;
  R incoming_;
  std::deque<W> writes_;
  ::grpc::Status status_;
  std::size_t outstanding_ = 0;
  bool done_armed_ = false;
  bool accepted_ = false;
  bool reading_ = false;
  bool reads_ended_ = false;
  bool writing_ = false;
  bool write_failed_ = false;
  bool finishing_ = false;
  bool finished_ = false;
  bool done_ = false;

  std::mutex wake_mutex_;
  ::grpc::Alarm alarm_;
  std::size_t outstanding_wake_ = 0;
  bool wake_pending_ = false;
  bool closed_ = false;
};

/// Takes the calls of one streaming method off a server completion queue,
/// one request outstanding at a time, on a thread of its own. Each call
/// arrives in a fresh stream (with its own queue, Done armed) and is handed
/// to `accept` on that thread, which must return promptly (it passes the
/// stream to its driver, or refuses the call and drives the refusal out).
///
///   builder: auto cq = builder.AddCompletionQueue();   (before BuildAndStart)
///   auto acceptor = CqCallAcceptor<S>::start(std::move(cq), "tovrel-x-calls",
///       [&](S& s, ::grpc::ServerCompletionQueue* q, void* t) {
///         service.RequestJoin(&s.context(), &s.stream(), s.cq(), q, t); },
///       [&](std::unique_ptr<S> s) { ... });
///   ... server->Shutdown(...);  acceptor->stop();
template <class Stream>
class CqCallAcceptor {
 public:
  using RequestFn = std::function<void(Stream&, ::grpc::ServerCompletionQueue*, void*)>;
  using AcceptFn = std::function<void(std::unique_ptr<Stream>)>;

  /// While `quiet` says so (a session drives the server), the acceptor stays
  /// off the queue except for a glance every kQuietGlance: any thread waiting
  /// on a completion queue may be picked by gRPC to read the sockets for all
  /// of them, and the session's driver should read its own requests.
  using QuietFn = std::function<bool()>;
  static constexpr auto kQuietGlance = std::chrono::milliseconds(20);

  static tl::expected<std::unique_ptr<CqCallAcceptor>, std::string> start(
      std::unique_ptr<::grpc::ServerCompletionQueue> cq, std::string thread_name, RequestFn request,
      AcceptFn accept, QuietFn quiet = {}) {
    std::unique_ptr<CqCallAcceptor> self(
        new CqCallAcceptor(std::move(cq), std::move(request), std::move(accept)));
    self->quiet_ = std::move(quiet);
    // The first request goes out now, while the server surely runs.
    self->request_next();
    auto thread = exec::spawn_thread(std::move(thread_name), [raw = self.get()] { raw->run(); });
    if (!thread) {
      {
        std::lock_guard g(self->request_mutex_);
        self->stopping_ = true;
        self->cq_->Shutdown();
      }
      self->drain_unstarted();
      self->next_.reset();
      return tl::unexpected(thread.error());
    }
    self->thread_ = std::move(*thread);
    return self;
  }
  CqCallAcceptor(const CqCallAcceptor&) = delete;
  CqCallAcceptor& operator=(const CqCallAcceptor&) = delete;
  ~CqCallAcceptor() { stop(); }

  /// Makes a quiet acceptor look at `quiet` again now (not at its next glance).
  void nudge() {
    std::lock_guard g(request_mutex_);
    quiet_cv_.notify_all();
  }

  /// Call after the server's Shutdown (which fails the outstanding request):
  /// shuts the queue down and joins the thread. Idempotent.
  void stop() {
    if (!thread_.joinable()) return;
    {
      // No request may be issued on a queue that is shut down.
      std::lock_guard g(request_mutex_);
      stopping_ = true;
      cq_->Shutdown();
      quiet_cv_.notify_all();
    }
    thread_.join();
  }

 private:
  CqCallAcceptor(std::unique_ptr<::grpc::ServerCompletionQueue> cq, RequestFn request,
                 AcceptFn accept)
      : cq_(std::move(cq)), request_(std::move(request)), accept_(std::move(accept)) {}

  void request_next() {
    std::lock_guard g(request_mutex_);
    if (stopping_) return;
    next_ = std::make_unique<Stream>();
    next_->arm_done();
    request_(*next_, cq_.get(), next_.get());
  }

  void run() {
    void* got = nullptr;
    bool ok = false;
    for (;;) {
      const bool quiet = quiet_ && quiet_();
      const auto until = quiet ? gpr_inf_past(GPR_CLOCK_MONOTONIC)
                               : gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                                              gpr_time_from_millis(100, GPR_TIMESPAN));
      const auto st = cq_->AsyncNext(&got, &ok, until);
      if (st == ::grpc::CompletionQueue::SHUTDOWN) break;
      if (st == ::grpc::CompletionQueue::TIMEOUT) {
        if (quiet) {
          std::unique_lock lk(request_mutex_);
          quiet_cv_.wait_for(lk, kQuietGlance, [&] { return stopping_; });
        }
        continue;
      }
      if (next_ == nullptr || got != next_.get()) continue;
      if (!ok) {
        // The server is shutting down: no more calls.
        next_.reset();
        continue;
      }
      std::unique_ptr<Stream> call = std::move(next_);
      call->accepted();
      request_next();
      accept_(std::move(call));
    }
    next_.reset();
  }

  void drain_unstarted() {
    void* got = nullptr;
    bool ok = false;
    while (cq_->Next(&got, &ok)) {
    }
  }

  std::unique_ptr<::grpc::ServerCompletionQueue> cq_;
  RequestFn request_;
  AcceptFn accept_;
  QuietFn quiet_;
  std::condition_variable quiet_cv_;
  std::unique_ptr<Stream> next_;
  std::thread thread_;
  std::mutex request_mutex_;
  bool stopping_ = false;
};

}  // namespace tovrel::rpc
