#pragma once
// A bidirectional server stream on gRPC's asynchronous API: the one form of
// a streaming server call in tovrel, for the environment server and the
// model server alike. The stream lives on a CqDriver (see cq_driver.hpp):
//
// - the environment server gives each call a queue of its own (the stream's
//   default), driven by the thread that calls next(): that thread reads,
//   writes and finishes the call, and runs the work the requests ask for in
//   between, so a request and its answer cross no thread of their own. Each
//   completion becomes the CqEvent that next() returns.
// - the model server puts all its calls on one shared driver: completions
//   run on its driver (or relief) thread and go to the stream's owner
//   (CqStreamEvents) under the owner's mutex, the same mutex under which the
//   owner's other threads use the stream.
//
// Every operation is tagged with one of the stream's CqOps; whoever takes
// its event off the queue completes it. At most one read and one write are
// outstanding; write() queues further answers in order and the next starts
// when the previous one is out (with gRPC's buffer hint while more wait).
// Writes wait for the initial metadata; finish() waits for the queued
// writes. Besides wake(), the stream is not thread-safe: it is used by the
// driving thread only (per-call queue), or under the owner's mutex.
//
// The call's life is one CqCallState, only ever moving forward:
//
//   Requested --accepted--> Open --reads end / stop_reading--> ReadsEnded
//   Open / ReadsEnded --a write fails--> Broken (nothing more reaches the client)
//   any of those --finish()--> Finishing --status out--> Finished
//   Requested --not accepted (server shutting down)--> Finished
//   anything --close()--> Closed
//
// The Done notification (the call is over on gRPC's side, finished or
// cancelled) may come in any state after Open: done().
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>
#include <tl/expected.hpp>

#include "tovrel/exec/spin.hpp"
#include "tovrel/exec/thread.hpp"
#include "tovrel/grpc/cq_driver.hpp"
#include "tovrel/grpc/cq_op.hpp"

namespace tovrel::rpc {

/// Where a server call is in its life (see cq_stream.hpp).
enum class CqCallState : std::uint8_t {
  Requested,   ///< a call was asked for; none came yet
  Open,        ///< the call is ours: requests are read, answers written
  ReadsEnded,  ///< no more requests are read; answers still go out
  Broken,      ///< a write failed: nothing more reaches the client
  Finishing,   ///< the status goes out after the queued answers
  Finished,    ///< the status is out (or could not be sent), or no call came
  Closed,      ///< let go of: cancelled unless finished, the queue drained
};

/// What one completion of a stream's operation gave.
enum class CqEvent : std::uint8_t {
  Read,         ///< a request arrived: take it with take_read()
  ReadsEnded,   ///< no more requests (the client half-closed, or the call broke)
  Written,      ///< the write in progress is out (the next queued one started)
  WriteFailed,  ///< the call can no longer be written to (queued writes dropped)
  Woken,        ///< wake() was called (or the initial metadata is out)
  Finished,     ///< the status was sent (or the call broke while sending it)
  Done,         ///< the call is over on gRPC's side: finished or cancelled
  Timeout,      ///< the deadline passed first
  Shutdown,     ///< the queue was shut down and is empty
};

/// The owner of a stream on a shared driver: each completion's event, with
/// the owner's mutex (given to the stream) held in `lock`. The owner may
/// unlock it (and must, before the last reference to itself goes).
class CqStreamEvents {
 public:
  virtual void on_stream_event(CqEvent event, std::unique_lock<std::mutex>& lock) = 0;

 protected:
  ~CqStreamEvents() = default;
};

template <class W, class R>
class CqServerStream {
 public:
  using GrpcStream = ::grpc::ServerAsyncReaderWriter<W, R>;
  /// A stream with a queue of its own, driven by whoever calls next().
  CqServerStream() : CqServerStream(std::make_shared<CqDriver>()) {}
  /// A stream on `driver`; `events` (with `mutex`, its owner's) takes the
  /// completions when the driver is shared, else next() returns them.
  explicit CqServerStream(std::shared_ptr<CqDriver> driver, CqStreamEvents* events = nullptr,
                          std::mutex* mutex = nullptr)
      : driver_(std::move(driver)), events_(events), mutex_(mutex), stream_(&context_) {}
  CqServerStream(const CqServerStream&) = delete;
  CqServerStream& operator=(const CqServerStream&) = delete;
  /// Closes a stream with a queue of its own (see close()) when the owner has not.
  ~CqServerStream() {
    if (events_ == nullptr) close();
  }

  ::grpc::ServerContext& context() noexcept { return context_; }
  ::grpc::ServerAsyncReaderWriter<W, R>& stream() noexcept { return stream_; }
  CqDriver& driver() noexcept { return *driver_; }

  /// Asks gRPC for the next call of a method: `request(context, stream,
  /// call_queue, notify_queue, tag)` is the service's Request method. The
  /// call arrives on `notify` (a server queue), whose driver then runs
  /// `accepted(ok)`; ok false: no call will come (the server is shutting
  /// down). Asks for the Done notification first. False when `notify` is
  /// closing (`accepted` is not run then).
  template <class RequestFn>
  bool request(CqDriver& notify, RequestFn&& request, exec::UniqueFunction<void(bool)> accepted) {
    context_.AsyncNotifyWhenDone(done_op_.tag());
    accept_op_.set([this, accepted = std::move(accepted)](bool ok) mutable {
      {
        auto lk = lock();
        if (ok) {
          advance(CqCallState::Open);
        } else {
          advance(CqCallState::Finished);
        }
      }
      accepted(ok);
    });
    return notify.try_start([&] {
      std::forward<RequestFn>(request)(&context_, &stream_, driver_->queue(), notify.cq(),
                                       accept_op_.tag());
    });
  }

  CqCallState state() const noexcept { return state_; }

  /// Sends the initial metadata; the writes wait for it.
  void send_initial_metadata() {
    if (state_ >= CqCallState::Broken || state_ < CqCallState::Open || metadata_pending_) return;
    metadata_pending_ = true;
    if (!start([&] { stream_.SendInitialMetadata(metadata_op_.tag()); })) {
      metadata_pending_ = false;
      broke();
    }
  }

  /// Starts reading the next request unless a read is outstanding or the
  /// reads have ended; false when no read is outstanding afterwards.
  bool start_read() {
    if (read_pending_) return true;
    if (state_ != CqCallState::Open) return false;
    read_pending_ = true;
    if (!start([&] { stream_.Read(&incoming_, read_op_.tag()); })) {
      read_pending_ = false;
      advance(CqCallState::ReadsEnded);
      return false;
    }
    return true;
  }
  /// Reads no more (a read outstanding still completes). Only a call that
  /// came can stop reading.
  void stop_reading() {
    if (state_ >= CqCallState::Open) advance(CqCallState::ReadsEnded);
  }
  bool reading() const noexcept { return read_pending_; }
  bool reads_ended() const noexcept { return state_ >= CqCallState::ReadsEnded; }
  /// The request of the last Read event.
  R take_read() {
    R out;
    take_from(out, incoming_);
    return out;
  }

  /// Queues an answer (taken from `message`, which is left empty): written
  /// at once when nothing is being written, else after the ones before it.
  /// False (dropped) once the call is broken or finishing, or when the
  /// queue is closing.
  bool write(W&& message) {
    if (state_ >= CqCallState::Broken || state_ < CqCallState::Open) return false;
    take_from(writes_.emplace_back(), message);
    if (!writing()) start_write();
    return state_ < CqCallState::Broken;  // false when it could not start
  }
  /// A write (or the initial metadata) is in progress.
  bool writing() const noexcept { return write_pending_ || metadata_pending_; }
  /// Answers queued, the one being written included.
  std::size_t queued_writes() const noexcept { return writes_.size(); }
  /// Drops the queued answers not yet being written; how many.
  std::size_t drop_writes() {
    const std::size_t keep = write_pending_ ? 1 : 0;
    const std::size_t dropped = writes_.size() - std::min(writes_.size(), keep);
    writes_.resize(writes_.size() - dropped);
    return dropped;
  }

  /// Sends the status once the queued answers are out (at once when the
  /// call is broken). Later writes are dropped.
  void finish(::grpc::Status status) {
    if (state_ >= CqCallState::Finishing || state_ < CqCallState::Open) return;
    state_ = CqCallState::Finishing;
    status_ = std::move(status);
    if (!writing()) start_finish();
  }
  bool finishing() const noexcept { return state_ >= CqCallState::Finishing; }
  bool finished() const noexcept { return state_ >= CqCallState::Finished; }
  /// The Done notification came; the call was cancelled when cancelled() says so.
  bool done() const noexcept { return done_; }
  bool cancelled() const { return done_ && context_.IsCancelled(); }
  /// Operations outstanding (the Done notification and wake-ups aside).
  std::size_t outstanding() const noexcept {
    return (read_pending_ ? 1 : 0) + (write_pending_ ? 1 : 0) + (metadata_pending_ ? 1 : 0) +
           (finish_pending_ ? 1 : 0);
  }

  /// Makes the driver's next() return Woken (several wake-ups before it
  /// runs count as one). Safe from any thread, also after close().
  void wake() {
    std::lock_guard g(wake_mutex_);
    if (wake_pending_) return;
    wake_pending_ = driver_->try_start(
        [&] { alarm_.Set(driver_->queue(), gpr_inf_past(GPR_CLOCK_MONOTONIC), wake_op_.tag()); });
  }

  /// Driven by the caller: waits for the next event until `deadline`.
  CqEvent next(std::chrono::system_clock::time_point deadline) {
    last_ = CqEvent::Woken;
    return event_of(driver_->next(deadline));
  }
  CqEvent next_for(std::chrono::nanoseconds wait) { return next(wall_after(wait)); }
  /// next_for() after a short spin (see next_spinning in cq_spin.hpp) that
  /// also looks at work posted within the process: Timeout when `posted` or
  /// `blocking` ended the wait.
  template <class Posted, class Blocking>
  CqEvent next_for(std::chrono::nanoseconds wait, exec::SpinPolicy& spin, Posted&& posted,
                   Blocking&& blocking) {
    last_ = CqEvent::Woken;
    return event_of(driver_->next(wall_after(wait), spin, std::forward<Posted>(posted),
                                  std::forward<Blocking>(blocking)));
  }

  /// Ends a stream with a queue of its own for good: cancels a call that
  /// was not finished, stops wake-ups and drains every outstanding
  /// operation off the queue. Idempotent. (A stream on a shared driver ends
  /// with its driver.)
  void close() {
    if (events_ != nullptr || state_ == CqCallState::Closed) return;
    if (state_ >= CqCallState::Open && state_ < CqCallState::Finished) context_.TryCancel();
    (void)driver_->shutdown_and_join();
    state_ = CqCallState::Closed;
  }

 private:
  // One of the stream's operations: its completion updates the stream.
  enum class OpKind : std::uint8_t { Metadata, Read, Write, Finish, Done, Wake };
  class Op final : public CqOp {
   public:
    Op(CqServerStream* stream, OpKind kind) : stream_(stream), kind_(kind) {}
    void complete(bool ok) override { stream_->completed(kind_, ok); }

   private:
    CqServerStream* stream_;
    OpKind kind_;
  };

  // Moves `from` into `to`, leaving `from` empty. A ByteBuffer has no move:
  // its copy makes a new buffer (an allocation) and refs every slice again,
  // so it trades places instead.
  template <class T>
  static void take_from(T& to, T& from) {
    if constexpr (std::is_same_v<T, ::grpc::ByteBuffer>) {
      to.Clear();
      to.Swap(&from);
    } else {
      to = std::move(from);
      from = T();
    }
  }

  std::unique_lock<std::mutex> lock() {
    return mutex_ != nullptr ? std::unique_lock(*mutex_) : std::unique_lock<std::mutex>();
  }

  template <class F>
  bool start(F&& f) {
    return driver_->try_start(std::forward<F>(f));
  }

  void advance(CqCallState to) noexcept {
    if (state_ < to) state_ = to;
  }

  // The client can no longer be written to: the queued answers go, and a
  // finish waiting for them starts.
  void broke() {
    writes_.clear();
    advance(CqCallState::Broken);
    if (state_ == CqCallState::Finishing && !writing()) start_finish();
  }

  void start_write() {
    write_pending_ = true;
    // Answers queued behind this one follow at once: gRPC holds this one back
    // and sends them together (the last of a burst goes unhinted and flushes).
    ::grpc::WriteOptions options;
    if (writes_.size() > 1) options.set_buffer_hint();
    if (!start([&] { stream_.Write(writes_.front(), options, write_op_.tag()); })) {
      write_pending_ = false;
      broke();
    }
  }

  void start_finish() {
    finish_pending_ = true;
    if (!start([&] { stream_.Finish(status_, finish_op_.tag()); })) {
      finish_pending_ = false;
      advance(CqCallState::Finished);
    }
  }

  // After the metadata or a write: the next queued write (none are left
  // once the call broke), or the finish.
  void written() {
    if (!writes_.empty()) {
      start_write();
    } else if (state_ == CqCallState::Finishing) {
      start_finish();
    }
  }

  void completed(OpKind kind, bool ok) {
    auto lk = lock();
    const CqEvent event = apply(kind, ok);
    if (events_ == nullptr) {
      last_ = event;
      return;
    }
    // Nothing of the stream is touched after this: the owner may go.
    events_->on_stream_event(event, lk);
  }

  CqEvent apply(OpKind kind, bool ok) {
    switch (kind) {
      case OpKind::Metadata:
        metadata_pending_ = false;
        if (!ok) {
          broke();
          return CqEvent::WriteFailed;
        }
        written();
        return CqEvent::Woken;  // nothing to report
      case OpKind::Read:
        read_pending_ = false;
        if (ok) return CqEvent::Read;
        advance(CqCallState::ReadsEnded);
        return CqEvent::ReadsEnded;
      case OpKind::Write:
        write_pending_ = false;
        if (!writes_.empty()) writes_.pop_front();
        if (!ok) {
          broke();
          return CqEvent::WriteFailed;
        }
        written();
        return CqEvent::Written;
      case OpKind::Finish:
        finish_pending_ = false;
        advance(CqCallState::Finished);
        return CqEvent::Finished;
      case OpKind::Done:
        done_ = true;
        return CqEvent::Done;
      case OpKind::Wake: {
        std::lock_guard g(wake_mutex_);
        wake_pending_ = false;
        return CqEvent::Woken;
      }
    }
    return CqEvent::Woken;
  }

  CqEvent event_of(::grpc::CompletionQueue::NextStatus status) const {
    switch (status) {
      case ::grpc::CompletionQueue::TIMEOUT:
        return CqEvent::Timeout;
      case ::grpc::CompletionQueue::SHUTDOWN:
        return CqEvent::Shutdown;
      case ::grpc::CompletionQueue::GOT_EVENT:
        break;
    }
    return last_;
  }

  static std::chrono::system_clock::time_point wall_after(std::chrono::nanoseconds wait) {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(wait);
  }

  std::shared_ptr<CqDriver> driver_;
  CqStreamEvents* events_;
  std::mutex* mutex_;
  ::grpc::ServerContext context_;
  ::grpc::ServerAsyncReaderWriter<W, R> stream_;
  CqOp accept_op_;
  Op metadata_op_{this, OpKind::Metadata};
  Op read_op_{this, OpKind::Read};
  Op write_op_{this, OpKind::Write};
  Op finish_op_{this, OpKind::Finish};
  Op done_op_{this, OpKind::Done};
  Op wake_op_{this, OpKind::Wake};
  R incoming_;
  std::deque<W> writes_;
  ::grpc::Status status_;
  CqEvent last_ = CqEvent::Woken;  // the event of the last completion (no owner)

  CqCallState state_ = CqCallState::Requested;
  // The operations outstanding (at most one of each).
  bool metadata_pending_ = false;
  bool read_pending_ = false;
  bool write_pending_ = false;
  bool finish_pending_ = false;
  bool done_ = false;

  std::mutex wake_mutex_;
  ::grpc::Alarm alarm_;
  bool wake_pending_ = false;
};

/// Takes the calls of one streaming method off a server completion queue,
/// one request outstanding at a time, on a thread of its own that drives
/// that queue (a CqDriver driven by its caller). Each call arrives in a
/// fresh stream (with its own queue, Done armed) and is handed to `accept`
/// on that thread, which must return promptly (it passes the stream to its
/// driver, or refuses the call and drives the refusal out).
///
///   builder: auto cq = builder.AddCompletionQueue();   (before BuildAndStart)
///   auto acceptor = CqCallAcceptor<S>::start(std::move(cq), "tovrel-x-calls",
///       [&](auto* ctx, auto* stream, auto* call_q, auto* notify_q, void* tag) {
///         service.RequestJoin(ctx, stream, call_q, notify_q, tag); },
///       [&](std::unique_ptr<S> s) { ... });
///   ... server->Shutdown(...);  acceptor->stop();
template <class Stream>
class CqCallAcceptor {
 public:
  using RequestFn =
      std::function<void(::grpc::ServerContext*, typename Stream::GrpcStream*,
                         ::grpc::CompletionQueue*, ::grpc::ServerCompletionQueue*, void*)>;
  using AcceptFn = std::function<void(std::unique_ptr<Stream>)>;

  /// While `quiet` says so (a session drives the server), the acceptor stays
  /// off the queue except for a glance every kQuietGlance: any thread waiting
  /// on a completion queue may be picked by gRPC to read the sockets for all
  /// of them, and the session's driver should read its own requests.
  using QuietFn = std::function<bool()>;
  static constexpr auto kQuietGlance = std::chrono::milliseconds(20);

  static tl::expected<std::unique_ptr<CqCallAcceptor>, Error> start(
      std::unique_ptr<::grpc::ServerCompletionQueue> cq, std::string thread_name, RequestFn request,
      AcceptFn accept, QuietFn quiet = {}) {
    std::unique_ptr<CqCallAcceptor> self(
        new CqCallAcceptor(std::move(cq), std::move(request), std::move(accept)));
    self->quiet_ = std::move(quiet);
    // The first request goes out now, while the server surely runs.
    self->request_next();
    auto thread = exec::spawn_thread(std::move(thread_name), [raw = self.get()] { raw->run(); });
    if (!thread) {
      (void)self->driver_->shutdown_and_join();
      self->next_.reset();
      return tl::unexpected(from_exec_error(std::move(thread.error())));
    }
    self->thread_ = std::move(*thread);
    return self;
  }
  CqCallAcceptor(const CqCallAcceptor&) = delete;
  CqCallAcceptor& operator=(const CqCallAcceptor&) = delete;
  ~CqCallAcceptor() { stop(); }

  /// Makes a quiet acceptor look at `quiet` again now (not at its next glance).
  void nudge() {
    std::lock_guard g(quiet_mutex_);
    quiet_cv_.notify_all();
  }

  /// Call after the server's Shutdown (which fails the outstanding request):
  /// shuts the queue down and joins the thread, which takes what is left on
  /// the queue. Idempotent.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard g(quiet_mutex_);
      stopping_ = true;
      quiet_cv_.notify_all();
    }
    driver_->close();
    thread_.join();
  }

 private:
  CqCallAcceptor(std::unique_ptr<::grpc::ServerCompletionQueue> cq, RequestFn request,
                 AcceptFn accept)
      : driver_(std::make_unique<CqDriver>(std::move(cq))),
        request_(std::move(request)),
        accept_(std::move(accept)) {}

  // On the acceptor's thread (or in start(), before it runs).
  void request_next() {
    next_ = std::make_unique<Stream>();
    const bool asked = next_->request(
        *driver_,
        [this](::grpc::ServerContext* context, typename Stream::GrpcStream* stream,
               ::grpc::CompletionQueue* call_cq, ::grpc::ServerCompletionQueue* notify_cq,
               void* tag) { request_(context, stream, call_cq, notify_cq, tag); },
        [this](bool ok) { arrived(ok); });
    if (!asked) next_.reset();
  }

  // The outstanding request completed, on the acceptor's thread.
  void arrived(bool ok) {
    std::unique_ptr<Stream> call = std::move(next_);
    if (!ok) return;  // the server is shutting down: no more calls
    request_next();
    accept_(std::move(call));
  }

  void run() {
    for (;;) {
      bool quiet = false;
      {
        std::lock_guard g(quiet_mutex_);
        quiet = !stopping_ && quiet_ && quiet_();
      }
      // A quiet glance only looks (a deadline of now would be rounded up to
      // the next millisecond, and the acceptor would poll the sockets meanwhile).
      const auto st =
          quiet ? driver_->next(gpr_inf_past(GPR_CLOCK_MONOTONIC))
                : driver_->next(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
      if (st == ::grpc::CompletionQueue::SHUTDOWN) break;
      if (st == ::grpc::CompletionQueue::TIMEOUT && quiet) {
        std::unique_lock lk(quiet_mutex_);
        quiet_cv_.wait_for(lk, kQuietGlance, [&] { return stopping_; });
      }
    }
    next_.reset();
  }

  std::unique_ptr<CqDriver> driver_;
  RequestFn request_;
  AcceptFn accept_;
  QuietFn quiet_;
  std::mutex quiet_mutex_;
  std::condition_variable quiet_cv_;
  bool stopping_ = false;
  std::unique_ptr<Stream> next_;
  std::thread thread_;
};

}  // namespace tovrel::rpc
