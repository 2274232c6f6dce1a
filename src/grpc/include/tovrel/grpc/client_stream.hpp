#pragma once
// The client half of one bidirectional stream on gRPC's asynchronous API,
// driven by its callers: there is no thread of its own. The environment
// client's and the model client's Join streams are both built on it; what
// they add is the service's own part (request and answer types, decoding,
// matching answers to requests).
//
// The call has a completion queue of its own. Requests go out as bytes
// (serialized by the sender, before the stream's lock) and answers come in
// as bytes, decoded by the service's `on_answer` on the thread that read
// them, so an answer that does not decode is told apart from the end of the
// stream. Every operation started on the queue carries a CqOp of the stream
// as its tag, and whoever takes an event off the queue completes it, under
// the stream's lock.
//
// Writes: a sender queues its request and, when no write is in progress,
// starts writing it itself; the next queued request is started by whoever
// sees the write complete. At most `kClientStreamCapacity` requests wait
// between the callers and the transport; further senders wait for room.
//
// Reads: a caller waiting for anything (its answer, room, its request to go
// out) takes the poller role when nobody holds it and runs the queue
// itself, waking at least every 100 ms for its deadline and cancellation;
// the answers it reads go to their waiters through the service, and when it
// is done it hands the role to the next waiting thread. When no answer is
// due, the next read is posted with the next request, after its write, so
// the flow-control credit for the last answer travels in the request's
// packet instead of a write of its own.
//
// The call's state is one value (State); its transitions:
//   Opening  -> Open        the server's headers came and it took the call
//   Opening  -> Ended       refused at open time (finish_now)
//   Open     -> HalfClosed  the last sender went: WritesDone after the queue
//   Open, HalfClosed -> Finishing   a read came back empty: the server's
//                                   half is over, the status is on its way
//   Open, HalfClosed -> Broken      a write failed (reads go on to the end),
//                                   or the service broke the stream (an
//                                   answer did not decode: the call is
//                                   cancelled)
//   Finishing, Broken -> Ended      the status is in; every waiter settled
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/alarm.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "tovrel/exec/cancel.hpp"
#include "tovrel/exec/spin.hpp"
#include "tovrel/exec/time.hpp"
#include "tovrel/grpc/cq_op.hpp"

namespace grpc {
class Channel;
}  // namespace grpc

namespace tovrel::rpc {

inline constexpr std::size_t kClientStreamCapacity = 32;

// The limit both services' streams give a server to end a call nobody
// sends on any more: nobody waits for an answer then, and the job reading
// the call to its end would hold its thread meanwhile.
inline constexpr auto kSendersGoneLimit = std::chrono::seconds(5);

class ClientStream {
 public:
  enum class State : std::uint8_t { Opening, Open, HalfClosed, Finishing, Broken, Ended };
  // "opening", "open", "half-closed", "finishing", "broken", "ended".
  static std::string_view state_name(State state) noexcept;

  // The poller spins briefly before it blocks (exec::SpinPolicy).
  ClientStream(std::shared_ptr<::grpc::Channel> channel, std::string_view method_path);
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;
  // Cancels a call that has not ended and drains its queue; events still on
  // the queue then are dropped.
  virtual ~ClientStream();

  State state() const;
  // Requests queued and not yet handed to gRPC; senders waiting for room.
  std::size_t queued() const;
  std::size_t waiting_senders() const;

  // A thread that waits on the stream over and over (settling answers in
  // between) says so: while it holds the queue this way, senders leave their
  // writes to it (it starts them before it next waits), unless it is
  // blocked. Release when it stops; writes left then are started at once.
  void hold_queue(bool held);

 protected:
  // A cheap reference to a `bool()` callable that outlives the call.
  class DoneRef {
   public:
    template <class F>
    DoneRef(const F& f) noexcept  // NOLINT(google-explicit-constructor)
        : obj_(&f), call_([](const void* o) { return (*static_cast<const F*>(o))(); }) {}
    bool operator()() const { return call_(obj_); }

   private:
    const void* obj_;
    bool (*call_)(const void*);
  };

  // ---- Opening: one thread at a time, before the stream is shared.

  // Starts the call (with `authorization` as metadata when not empty).
  void begin(std::string_view authorization);
  // Waits for the call to start and its headers (or its refusal) to come, at
  // most until `deadline` and while `cancel` has not fired (false then: wait
  // again later).
  bool await_headers(exec::Deadline deadline, const exec::CancellationToken* cancel);
  // After the headers: whether the server took the call. A refusal (no
  // headers, trailers only) or a call that never reached a server (the
  // channel has no connection; it is cancelled) is not taken: finish_now
  // gives its status.
  bool accepted();
  // Ends a call that was refused or abandoned at open time: its status.
  ::grpc::Status finish_now();
  // The stream is open: the first read starts now.
  void opened();

  ::grpc::ClientContext& context() noexcept { return context_; }

  // ---- Under the stream's lock.

  std::unique_lock<std::mutex> lock() const;

  enum class Push {
    Sent,       // handed to gRPC, or queued behind a write that a polling
                // thread finishes, or left queued past the deadline, or not
                // written since the stream is finishing (its status answers)
    Closed,     // the stream takes no more requests
    Cancelled,  // `cancel` fired before the request went out (it is dropped)
    TimedOut,   // `deadline` passed while waiting for room (not queued)
  };
  // Queues `bytes` (waiting for room, at most until `deadline`), starts
  // writing it when no write is in progress and waits, as long, for it to
  // be handed to gRPC unless another thread polls. `queued_as`, when
  // given, receives the number the stream gave the request once queued
  // (numbers are never reused on a stream), for unqueue_locked. `cv` wakes
  // this thread.
  Push push_locked(std::unique_lock<std::mutex>& lk, ::grpc::ByteBuffer&& bytes,
                   std::uint64_t* queued_as, std::condition_variable& cv, exec::Deadline deadline,
                   const exec::CancellationToken* cancel);
  // Drops the request queued as `queued_as`; false when it is not queued
  // (any more).
  bool unqueue_locked(std::uint64_t queued_as);
  // Handles what already arrived, without waiting, unless the queue was
  // looked at within the last millisecond (a step loop that sends right
  // after its answer saves that system call) or another thread polls. It
  // posts a read first, so it also sees the stream's end.
  void look_locked(std::unique_lock<std::mutex>& lk);
  // Waits for `done`: polls the queue when nobody else does, otherwise
  // sleeps on `cv` until woken (an answer, the role handed on) or the slice
  // ends. False when the deadline passed or `cancel` fired first.
  bool drive_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                   exec::Deadline deadline, const exec::CancellationToken* cancel, DoneRef done);
  // Wakes a thread sleeping on `cv` and kicks the poller (for a cancellation).
  void wake_waiter(std::condition_variable& cv);
  // Wakes every thread that may take the poller role.
  void notify_all_waiters();
  // The service can no longer trust the stream: nothing more is written or
  // read, the call is cancelled and its status awaited (State::Broken).
  void break_locked();
  State state_locked() const noexcept { return state_; }
  bool senders_gone_locked() const noexcept { return senders_gone_; }

  // The last sender is gone: the client's half closes once the queue is
  // written, and a job of the client runtime reads the call to its end.
  // With a `limit`, a call the server has not ended by then is cancelled
  // (and read to its end within the limit once more).
  void close_sending(std::shared_ptr<void> keep_alive, std::optional<exec::Duration> limit);

  // ---- The service's part, called under the stream's lock.

  // An answer came (`bytes`): decode it and hand it to its waiter, or break
  // the stream (break_locked) when it does not decode.
  virtual void on_answer(::grpc::ByteBuffer& bytes) = 0;
  // Answers still due: a read stays posted while there are any.
  virtual std::size_t answers_due() const = 0;
  // The call ended with `status` after it was open: settle every waiter.
  virtual void on_end(const ::grpc::Status& status) = 0;

  mutable std::mutex mutex_;

 private:
  // An operation of this stream: its completion runs the handler.
  class Op final : public CqOp {
   public:
    using Handler = void (ClientStream::*)(bool);
    Op(ClientStream& stream, Handler handler) : stream_(stream), handler_(handler) {}
    void complete(bool ok) override { (stream_.*handler_)(ok); }

   private:
    ClientStream& stream_;
    Handler handler_;
  };

  void complete_locked(void* tag, bool ok);
  void on_start(bool ok);
  void on_headers(bool ok);
  void on_read(bool ok);
  void on_write(bool ok);
  void on_writes_done(bool ok);
  void on_finish(bool ok);
  void on_kick(bool ok);

  bool poller_looks() const;
  void take_queued_locked();
  void start_read_locked();
  void start_write_locked();
  void writes_done_locked();
  void post_finish_locked();
  void kick_locked();
  void take_arrived(std::unique_lock<std::mutex>& lk);
  void read_to_end(std::optional<exec::Duration> limit);

  std::shared_ptr<::grpc::Channel> channel_;  // outlives the call
  const std::string_view method_path_;
  ::grpc::ClientContext context_;
  ::grpc::CompletionQueue cq_;
  std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> call_;
  Op start_op_{*this, &ClientStream::on_start};
  Op headers_op_{*this, &ClientStream::on_headers};
  Op read_op_{*this, &ClientStream::on_read};
  Op write_op_{*this, &ClientStream::on_write};
  Op writes_done_op_{*this, &ClientStream::on_writes_done};
  Op finish_op_{*this, &ClientStream::on_finish};
  Op kick_op_{*this, &ClientStream::on_kick};
  ::grpc::Alarm kick_;

  // Under mutex_ from here on.
  State state_ = State::Opening;
  int opening_events_ = 2;  // the start and the headers, until they are in
  bool headers_ok_ = false;
  // Operations outstanding (at most one of each kind).
  bool reading_ = false;
  bool writing_ = false;
  bool finish_posted_ = false;
  bool kick_set_ = false;
  bool senders_gone_ = false;
  bool polling_ = false;  // a thread holds the poller role

  struct Queued {
    std::uint64_t seq;
    ::grpc::ByteBuffer bytes;
  };
  std::deque<Queued> queue_;
  std::uint64_t pushed_ = 0;    // requests queued so far
  std::uint64_t written_ = 0;   // the last one handed to gRPC
  ::grpc::ByteBuffer current_;  // the request being written
  ::grpc::ByteBuffer incoming_;
  ::grpc::Status status_;
  std::list<std::condition_variable*> waiters_;  // threads that may take the poller role
  std::size_t room_waiters_ = 0;
  // Senders waiting for their request (by sequence number) to reach gRPC.
  std::vector<std::pair<std::uint64_t, std::condition_variable*>> hand_waiters_;
  exec::Clock::time_point last_look_{};  // when the queue was last looked at

  // The poller spins (it looks at `to_write_` itself) / a request was queued
  // since the poller last looked.
  std::atomic<bool> poller_spinning_{false};
  std::atomic<bool> to_write_{false};
  std::atomic<bool> held_{false};  // see hold_queue()
  std::atomic<int> sleepers_{0};   // threads of the stream blocked or asleep in a wait
  exec::SpinPolicy spin_;          // the poller's wait for answers
};

}  // namespace tovrel::rpc
