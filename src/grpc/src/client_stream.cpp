#include "tovrel/grpc/client_stream.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <grpc/support/time.h>
#include <grpcpp/channel.h>

#include "tovrel/exec/runtime.hpp"
#include "tovrel/grpc/auth.hpp"
#include "tovrel/grpc/channel.hpp"
#include "tovrel/grpc/cq_spin.hpp"

namespace tovrel::rpc {

namespace {

// How long a poller waits on the completion queue before it looks at its
// deadline and cancellation again.
constexpr auto kPollSlice = std::chrono::milliseconds(100);
// A sender looks at the queue first unless it was looked at this recently.
constexpr auto kFreshLook = std::chrono::milliseconds(1);

std::chrono::system_clock::time_point wall_deadline(exec::Deadline until) {
  const auto now = exec::Clock::now();
  const auto slice = std::min(until, now + kPollSlice);
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(slice - now);
}

}  // namespace

std::string_view ClientStream::state_name(State state) noexcept {
  switch (state) {
    case State::Opening:
      return "opening";
    case State::Open:
      return "open";
    case State::HalfClosed:
      return "half-closed";
    case State::Finishing:
      return "finishing";
    case State::Broken:
      return "broken";
    case State::Ended:
      return "ended";
  }
  return "ended";
}

ClientStream::ClientStream(std::shared_ptr<::grpc::Channel> channel, std::string_view method_path)
    : channel_(std::move(channel)), method_path_(method_path) {}

ClientStream::~ClientStream() {
  bool live = false;
  {
    std::lock_guard g(mutex_);
    if (kick_set_) kick_.Cancel();
    live = call_ && state_ != State::Ended;
  }
  if (live) context_.TryCancel();
  cq_.Shutdown();
  // Nobody waits for anything any more: what is left on the queue is dropped.
  void* got = nullptr;
  bool ok = false;
  while (cq_.Next(&got, &ok)) detail::cq_op_completed(got);
}

ClientStream::State ClientStream::state() const {
  std::lock_guard g(mutex_);
  return state_;
}

std::size_t ClientStream::queued() const {
  std::lock_guard g(mutex_);
  return queue_.size();
}

std::size_t ClientStream::waiting_senders() const {
  std::lock_guard g(mutex_);
  return room_waiters_;
}

std::unique_lock<std::mutex> ClientStream::lock() const { return std::unique_lock(mutex_); }

// ---------------------------------------------------------------------------
// Opening

void ClientStream::begin(std::string_view authorization) {
  if (!authorization.empty())
    context_.AddMetadata(std::string(kAuthorizationKey), std::string(authorization));
  ::grpc::GenericStub stub(channel_);
  std::lock_guard g(mutex_);
  call_ = stub.PrepareCall(&context_, std::string(method_path_), &cq_);
  call_->StartCall(start_op_.tag());
  call_->ReadInitialMetadata(headers_op_.tag());
}

bool ClientStream::await_headers(exec::Deadline deadline, const exec::CancellationToken* cancel) {
  for (;;) {
    {
      std::lock_guard g(mutex_);
      if (opening_events_ == 0) return true;
    }
    if (cancel && cancel->is_cancelled()) return false;
    void* got = nullptr;
    bool ok = false;
    const auto st = cq_.AsyncNext(&got, &ok, wall_deadline(deadline));
    if (st == ::grpc::CompletionQueue::SHUTDOWN) {
      std::lock_guard g(mutex_);
      opening_events_ = 0;
    } else if (st == ::grpc::CompletionQueue::GOT_EVENT) {
      std::lock_guard g(mutex_);
      complete_locked(got, ok);
    } else if (exec::Clock::now() >= deadline) {
      return false;
    }
  }
}

bool ClientStream::accepted() {
  bool over = false;
  {
    std::lock_guard g(mutex_);
    over = !headers_ok_;
  }
  over = over || refused_without_headers(context_);
  // A call that never reached a server (no connection to be had) also ends
  // without headers, but not as trailers-only: it is told apart by the
  // channel having no connection now. Cancelling is a no-op for such a call
  // and ends one that rides a connection that is going away.
  if (!over && channel_->GetState(false) != GRPC_CHANNEL_READY) {
    context_.TryCancel();
    over = true;
  }
  return !over;
}

::grpc::Status ClientStream::finish_now() {
  {
    std::lock_guard g(mutex_);
    post_finish_locked();
  }
  for (;;) {
    void* got = nullptr;
    bool ok = false;
    if (!cq_.Next(&got, &ok)) break;
    std::lock_guard g(mutex_);
    complete_locked(got, ok);
    if (state_ == State::Ended) break;
  }
  std::lock_guard g(mutex_);
  state_ = State::Ended;
  return status_;
}

void ClientStream::opened() {
  std::lock_guard g(mutex_);
  state_ = State::Open;
  start_read_locked();
}

// ---------------------------------------------------------------------------
// Events

void ClientStream::complete_locked(void* tag, bool ok) {
  detail::cq_op_completed(tag);
  static_cast<CqOp*>(tag)->complete(ok);
}

void ClientStream::on_start(bool) {
  // A failed start shows in the headers and the reads.
  --opening_events_;
}

void ClientStream::on_headers(bool ok) {
  headers_ok_ = ok;
  --opening_events_;
}

void ClientStream::on_read(bool ok) {
  reading_ = false;
  if (!ok) {
    // The server's half is over: its status settles everything waiting.
    if (state_ == State::Open || state_ == State::HalfClosed) state_ = State::Finishing;
    post_finish_locked();
    return;
  }
  on_answer(incoming_);
  incoming_.Clear();
  // With answers still due the next read starts now (and, once the senders
  // are gone, until the end). Otherwise it waits for the next request: a
  // read posted while the answer just read is not yet credited back makes
  // gRPC send that credit (a WINDOW_UPDATE) in a write of its own, where
  // after the request's write it travels with the request. That holds for an
  // answer gRPC parses in one piece: one that spans its read slices (64 KiB)
  // or socket reads has its credit sent while it is still arriving, since a
  // read waits for it and the whole frame is already charged to the window;
  // no order of posting the read avoids that.
  if (answers_due() != 0 || senders_gone_) start_read_locked();
}

void ClientStream::on_write(bool ok) {
  writing_ = false;
  if (!ok) {
    // Nothing more goes out; the reads go on to the stream's end.
    if (state_ == State::Open || state_ == State::HalfClosed) state_ = State::Broken;
    queue_.clear();
    notify_all_waiters();
    return;
  }
  if (!queue_.empty()) {
    start_write_locked();
  } else if (senders_gone_) {
    writes_done_locked();
  }
}

void ClientStream::on_writes_done(bool) {}

void ClientStream::on_finish(bool) {
  finish_posted_ = false;
  const State was = std::exchange(state_, State::Ended);
  queue_.clear();
  if (was != State::Opening) on_end(status_);
  notify_all_waiters();
}

void ClientStream::on_kick(bool) { kick_set_ = false; }

// ---------------------------------------------------------------------------
// Operations

void ClientStream::start_read_locked() {
  if (reading_ || finish_posted_ || state_ == State::Opening || state_ == State::Ended) return;
  reading_ = true;
  call_->Read(&incoming_, read_op_.tag());
}

void ClientStream::start_write_locked() {
  if (state_ != State::Open) {
    queue_.clear();
    return;
  }
  writing_ = true;
  current_.Clear();
  current_.Swap(&queue_.front().bytes);  // a ByteBuffer has no move
  written_ = queue_.front().seq;
  queue_.pop_front();
  call_->Write(current_, write_op_.tag());
  if (room_waiters_ != 0) notify_all_waiters();
  // The sender whose request just went to gRPC goes on.
  for (const auto& [handed, cv] : hand_waiters_)
    if (handed <= written_) cv->notify_one();
}

void ClientStream::writes_done_locked() {
  if (state_ != State::Open) return;
  state_ = State::HalfClosed;
  call_->WritesDone(writes_done_op_.tag());
}

void ClientStream::post_finish_locked() {
  if (finish_posted_ || state_ == State::Ended || !call_) return;
  finish_posted_ = true;
  call_->Finish(&status_, finish_op_.tag());
}

void ClientStream::break_locked() {
  if (state_ == State::Ended) return;
  if (state_ != State::Opening) state_ = State::Broken;
  queue_.clear();
  notify_all_waiters();
  for (const auto& w : hand_waiters_) w.second->notify_one();
  context_.TryCancel();
  post_finish_locked();
}

void ClientStream::notify_all_waiters() {
  for (auto* w : waiters_) w->notify_one();
}

void ClientStream::wake_waiter(std::condition_variable& cv) {
  std::lock_guard g(mutex_);
  cv.notify_all();
  kick_locked();
}

// Makes the poller's wait return.
void ClientStream::kick_locked() {
  if (kick_set_ || !polling_ || !call_) return;
  kick_set_ = true;
  kick_.Set(&cq_, gpr_inf_past(GPR_CLOCK_MONOTONIC), kick_op_.tag());
}

// ---------------------------------------------------------------------------
// Sending

ClientStream::Push ClientStream::push_locked(std::unique_lock<std::mutex>& lk,
                                             ::grpc::ByteBuffer&& bytes, std::uint64_t* queued_as,
                                             std::condition_variable& cv, exec::Deadline deadline,
                                             const exec::CancellationToken* cancel) {
  // A stream whose server half is over is answered by its status.
  if (state_ == State::Finishing) return Push::Sent;
  if (state_ != State::Open) return Push::Closed;
  ++room_waiters_;
  const bool room = drive_until(lk, cv, deadline, cancel, [&] {
    return queue_.size() < kClientStreamCapacity || state_ != State::Open;
  });
  --room_waiters_;
  if (!room) return (cancel && cancel->is_cancelled()) ? Push::Cancelled : Push::TimedOut;
  if (state_ == State::Finishing) return Push::Sent;
  if (state_ != State::Open) return Push::Closed;
  const std::uint64_t seq = ++pushed_;
  queue_.push_back(Queued{seq, {}});
  if (queued_as) *queued_as = seq;
  queue_.back().bytes.Swap(&bytes);  // a ByteBuffer has no move
  // A thread spinning on the queue starts the write as soon as it looks
  // (it takes the system calls of the write off this thread); one that may
  // be blocked would not, so then this thread starts it.
  to_write_.store(true, std::memory_order_seq_cst);
  const bool left = poller_looks();
  if (!writing_ && !left) start_write_locked();
  start_read_locked();
  // A request is handed to gRPC before its sender goes on: with no thread
  // of the stream's own, a request left queued would wait for the next
  // caller that reads. A thread polling now starts it when the write
  // ahead of it is out, so then the sender need not wait for that.
  if (written_ >= seq || polling_ || left) return Push::Sent;
  hand_waiters_.emplace_back(seq, &cv);
  const bool handed = drive_until(lk, cv, deadline, cancel,
                                  [&] { return written_ >= seq || state_ != State::Open; });
  std::erase_if(hand_waiters_, [&](const auto& w) { return w.second == &cv; });
  // Past the deadline the request stays queued: it goes out once the write
  // ahead of it is done, started by whoever waits on the stream.
  if (!handed && cancel && cancel->is_cancelled()) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->seq != seq) continue;
      queue_.erase(it);
      return Push::Cancelled;
    }
  }
  return Push::Sent;
}

bool ClientStream::unqueue_locked(std::uint64_t queued_as) {
  auto it = std::find_if(queue_.begin(), queue_.end(),
                         [&](const Queued& q) { return q.seq == queued_as; });
  if (it == queue_.end()) return false;
  queue_.erase(it);
  if (room_waiters_ != 0) notify_all_waiters();
  return true;
}

void ClientStream::hold_queue(bool held) {
  held_.store(held, std::memory_order_seq_cst);
  if (held) return;
  auto lk = lock();
  take_queued_locked();
}

// Whether a thread will look at `to_write_` before it next blocks: the
// poller while it spins, or a thread holding the queue that is not blocked.
bool ClientStream::poller_looks() const {
  return poller_spinning_.load(std::memory_order_seq_cst) ||
         (held_.load(std::memory_order_seq_cst) && sleepers_.load(std::memory_order_seq_cst) == 0);
}

// Starts the write of a request a sender left to the spinning poller.
void ClientStream::take_queued_locked() {
  if (!to_write_.exchange(false, std::memory_order_acq_rel)) return;
  if (!writing_ && !queue_.empty()) start_write_locked();
}

// ---------------------------------------------------------------------------
// Waiting

void ClientStream::look_locked(std::unique_lock<std::mutex>& lk) {
  // What already arrived counts first: a stream that has ended refuses a
  // request rather than failing it after the fact. What arrives within a
  // millisecond of the last look is a race either way.
  if (exec::Clock::now() - last_look_ > kFreshLook) take_arrived(lk);
}

void ClientStream::take_arrived(std::unique_lock<std::mutex>& lk) {
  if (polling_ || state_ == State::Ended || state_ == State::Opening) return;
  start_read_locked();  // so that a look also sees the stream's end
  polling_ = true;
  for (;;) {
    lk.unlock();
    void* got = nullptr;
    bool ok = false;
    const auto st = cq_.AsyncNext(&got, &ok, gpr_inf_past(GPR_CLOCK_MONOTONIC));
    lk.lock();
    last_look_ = exec::Clock::now();
    if (st != ::grpc::CompletionQueue::GOT_EVENT) break;
    complete_locked(got, ok);
  }
  polling_ = false;
}

bool ClientStream::drive_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                               exec::Deadline deadline, const exec::CancellationToken* cancel,
                               DoneRef done) {
  bool polled = false;
  bool settled = true;
  take_queued_locked();
  while (!done()) {
    if ((cancel && cancel->is_cancelled()) || exec::Clock::now() >= deadline) {
      settled = false;
      break;
    }
    if (!polling_) {
      polling_ = true;
      polled = true;
      void* got = nullptr;
      bool ok = false;
      poller_spinning_.store(true, std::memory_order_seq_cst);
      lk.unlock();
      bool slept = false;
      const auto st = next_spinning(
          cq_, &got, &ok, wall_deadline(deadline), spin_,
          [this] { return to_write_.load(std::memory_order_acquire); },
          [this, &slept] {
            // From here on senders start their writes themselves.
            slept = true;
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            poller_spinning_.store(false, std::memory_order_seq_cst);
            return to_write_.load(std::memory_order_seq_cst);
          });
      poller_spinning_.store(false, std::memory_order_seq_cst);
      if (slept) sleepers_.fetch_sub(1, std::memory_order_seq_cst);
      lk.lock();
      polling_ = false;
      last_look_ = exec::Clock::now();
      if (st == ::grpc::CompletionQueue::GOT_EVENT) complete_locked(got, ok);
      take_queued_locked();
      continue;
    }
    // Writes left to this thread go out before it sleeps; while it sleeps,
    // senders start their own (the counter is read under the lock they send
    // under).
    take_queued_locked();
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    waiters_.push_back(&cv);
    cv.wait_until(lk, std::min(deadline, exec::Clock::now() + kPollSlice));
    waiters_.remove(&cv);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }
  // A poller leaving hands the role to a thread still waiting.
  if (polled && !polling_ && !waiters_.empty()) waiters_.front()->notify_one();
  return settled;
}

// ---------------------------------------------------------------------------
// Closing

void ClientStream::close_sending(std::shared_ptr<void> keep_alive,
                                 std::optional<exec::Duration> limit) {
  {
    std::lock_guard g(mutex_);
    if (senders_gone_) return;
    senders_gone_ = true;
    if (state_ == State::Ended) return;
    if (!writing_ && queue_.empty()) writes_done_locked();
  }
  auto job = [this, keep_alive = std::move(keep_alive), limit] { read_to_end(limit); };
  // This runs in destructors: a process out of threads (no client runtime can be built, no
  // thread started) reads the call to its end here rather than ending on the throw.
  try {
    if (exec::client_runtime().spawn_blocking(job)) return;
    std::thread(job).detach();
    return;
  } catch (const std::exception&) {
  }
  job();
}

void ClientStream::read_to_end(std::optional<exec::Duration> limit) {
  std::condition_variable cv;
  auto lk = lock();
  start_read_locked();
  auto ended = [&] { return state_ == State::Ended; };
  const exec::Deadline until = limit ? exec::deadline_after(*limit) : exec::kNoDeadline;
  if (drive_until(lk, cv, until, nullptr, ended) || !limit) return;
  // The server has not ended the call in time: cancel it.
  lk.unlock();
  context_.TryCancel();
  lk.lock();
  (void)drive_until(lk, cv, exec::deadline_after(*limit), nullptr, ended);
}

}  // namespace tovrel::rpc
