#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/alarm.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/byte_buffer.h>

#include "tovrel/env/v1/env.grpc.pb.h"
#include "tovrel/exec/runtime.hpp"
#include "tovrel/grpc/auth.hpp"
#include "tovrel/grpc/channel.hpp"
#include "tovrel/grpc/cq_spin.hpp"
#include "tovrel/grpc/env/stream.hpp"
#include "tovrel/grpc/error.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/proto/services.hpp"

namespace tovrel::rpc::env {

namespace {

constexpr std::string_view kTarget = "tovrel_grpc::env::stream";

// How long a poller waits on the completion queue before it looks at its
// deadline and cancellation again.
constexpr auto kPollSlice = std::chrono::milliseconds(100);
// A sender looks at the queue first unless it was looked at this recently.
constexpr auto kFreshLook = std::chrono::milliseconds(1);

enum class Tag : std::uintptr_t { Start = 1, Metadata, Read, Write, WritesDone, Finish, Kick };
void* tag(Tag t) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(t)); }

std::chrono::system_clock::time_point wall_deadline(exec::Deadline until) {
  const auto now = exec::Clock::now();
  const auto slice = std::min(until, now + kPollSlice);
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(slice - now);
}

}  // namespace

class JoinCall {
 public:
  explicit JoinCall(std::shared_ptr<::grpc::Channel> channel) : channel_(std::move(channel)) {}
  JoinCall(const JoinCall&) = delete;
  JoinCall& operator=(const JoinCall&) = delete;

  // Cancels a call that has not ended and drains its queue.
  ~JoinCall() {
    {
      std::lock_guard g(mutex_);
      closed_ = true;
      if (kick_set_) kick_.Cancel();
    }
    if (started_ && !over_) context_.TryCancel();
    cq_.Shutdown();
    void* got = nullptr;
    bool ok = false;
    while (cq_.Next(&got, &ok)) {
    }
  }

  ::grpc::ClientContext& context() { return context_; }

  // Starts the call; its headers (or the refusal) are awaited with
  // await_headers. Answers are read as bytes and decoded here, so that one
  // that does not decode is told apart from the end of the stream.
  void begin() {
    ::grpc::TemplatedGenericStub<pb::env::JoinRequest, ::grpc::ByteBuffer> stub(channel_);
    stream_ = stub.PrepareCall(&context_, std::string(proto::kEnvJoinPath), &cq_);
    stream_->StartCall(tag(Tag::Start));
    stream_->ReadInitialMetadata(tag(Tag::Metadata));
    started_ = true;
  }

  // Waits for the call to start and its headers to come, at most until
  // `deadline` and while `cancel` has not fired (false then: wait again
  // later). One thread at a time, before the stream is opened.
  bool await_headers(exec::Deadline deadline, const exec::CancellationToken* cancel) {
    for (;;) {
      if (open_events_ == 0) return true;
      if (cancel && cancel->is_cancelled()) return false;
      void* got = nullptr;
      bool ok = false;
      const auto st = cq_.AsyncNext(&got, &ok, wall_deadline(deadline));
      if (st == ::grpc::CompletionQueue::SHUTDOWN) {
        open_events_ = 0;
      } else if (st == ::grpc::CompletionQueue::GOT_EVENT) {
        --open_events_;
      } else if (exec::Clock::now() >= deadline) {
        return false;
      }
    }
  }

  // Ends a call that was refused or abandoned at open time: its status.
  ::grpc::Status finish_now() {
    ::grpc::Status status;
    stream_->Finish(&status, tag(Tag::Finish));
    for (;;) {
      void* got = nullptr;
      bool ok = false;
      if (!cq_.Next(&got, &ok)) break;
      if (got == tag(Tag::Finish)) break;
    }
    std::lock_guard g(mutex_);
    over_ = true;
    entries_open_ = false;
    return status;
  }

  // The stream is open: the first read starts now.
  void opened() {
    std::lock_guard g(mutex_);
    start_read_locked();
  }

  tl::expected<std::shared_ptr<AnswerSlot>, RequestSender::SendFailure> send(
      pb::env::JoinRequest&& request, const exec::CancellationToken* cancel,
      exec::Deadline deadline) {
    using Failure = RequestSender::SendFailure;
    std::condition_variable cv;
    exec::CancelRegistration on_cancel;
    if (cancel) on_cancel = cancel->on_cancel([this, &cv] { wake_waiter(cv); });
    std::unique_lock lk(mutex_, std::defer_lock);
    lk.lock();
    // What already arrived counts first: a stream that has ended refuses the
    // request rather than failing it after the fact. A look at the queue
    // costs a system call; a caller that sends right after its last answer
    // (the usual step loop) skips it, since what arrives within that breath
    // is a race either way.
    if (exec::Clock::now() - last_look_ > kFreshLook) take_arrived(lk);
    if (!entries_open_) {
      if (!failure_) return tl::unexpected(Failure::Ended);
      // A stream that an undecodable answer ended fails every later call
      // with that error, at once.
      auto failed = std::make_shared<AnswerSlot>();
      failed->answer.emplace(std::in_place_index<2>, *failure_);
      failed->in.store(true, std::memory_order_release);
      return failed;
    }
    auto slot = std::make_shared<AnswerSlot>();
    const std::string id = request.request_id();
    if (auto it = entries_.find(id); it != entries_.end()) {
      // A second request under the same id replaces the first.
      it->second.slot->ended = true;
      it->second.notify();
      it->second = Entry{slot, nullptr, nullptr};
    } else {
      entries_.emplace(id, Entry{slot, nullptr, nullptr});
    }
    ++room_waiters_;
    const bool room = drive_until(lk, cv, deadline, cancel, [&] {
      return queue_.size() < kRequestChannelCapacity || over_ || write_failed_ || failure_;
    });
    --room_waiters_;
    if (!room || over_ || write_failed_ || failure_) {
      if (auto it = entries_.find(id); it != entries_.end() && it->second.slot == slot)
        entries_.erase(it);
      if (room) return tl::unexpected(Failure::Closed);
      return tl::unexpected((cancel && cancel->is_cancelled()) ? Failure::Cancelled
                                                               : Failure::TimedOut);
    }
    const std::uint64_t seq = ++pushed_;
    queue_.push_back(Queued{seq, std::move(request)});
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
    if (written_ >= seq || polling_ || left) return slot;
    hand_waiters_.emplace_back(seq, &cv);
    const bool handed = drive_until(lk, cv, deadline, cancel, [&] {
      return written_ >= seq || over_ || write_failed_ || failure_;
    });
    std::erase_if(hand_waiters_, [&](const auto& w) { return w.second == &cv; });
    // Past the deadline the request stays queued: it goes out once the write
    // ahead of it is done, started by whoever waits on the stream.
    if (!handed && cancel && cancel->is_cancelled()) {
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->seq != seq) continue;
        request = std::move(it->request);  // the caller keeps it
        queue_.erase(it);
        if (auto e = entries_.find(id); e != entries_.end() && e->second.slot == slot)
          entries_.erase(e);
        return tl::unexpected(Failure::Cancelled);
      }
    }
    return slot;
  }

  bool wait(AnswerSlot& slot, exec::Deadline deadline, const exec::CancellationToken* cancel) {
    std::condition_variable cv;
    exec::CancelRegistration on_cancel;
    if (cancel) on_cancel = cancel->on_cancel([this, &cv] { wake_waiter(cv); });
    std::unique_lock lk(mutex_, std::defer_lock);
    lk.lock();
    if (slot.settled()) return true;
    // Answers for this slot wake this thread.
    Entry* entry = find_entry(slot);
    if (entry) entry->waiter = &cv;
    const bool done = drive_until(lk, cv, deadline, cancel, [&] { return slot.settled(); });
    if (!done) {
      if (Entry* e = find_entry(slot)) e->waiter = nullptr;
    }
    return done;
  }

  void watch(AnswerSlot& slot, std::shared_ptr<AnswerWatcher> watcher) {
    std::unique_lock lk(mutex_, std::defer_lock);
    lk.lock();
    if (Entry* entry = find_entry(slot)) {
      entry->watcher = std::move(watcher);
    } else {
      watcher->fire();  // settled already (or never sent on this stream)
    }
  }

  void hold_queue(bool held) {
    held_.store(held, std::memory_order_seq_cst);
    if (held) return;
    std::unique_lock lk(mutex_, std::defer_lock);
    lk.lock();
    take_queued_locked();
  }

  bool wait_watched(AnswerWatcher& watcher, exec::Deadline deadline,
                    const exec::CancellationToken* cancel) {
    exec::CancelRegistration on_cancel;
    if (cancel) on_cancel = cancel->on_cancel([this, &watcher] { wake_waiter(watcher.cv); });
    std::unique_lock lk(mutex_, std::defer_lock);
    lk.lock();
    const bool fired = drive_until(lk, watcher.cv, deadline, cancel,
                                   [&] { return watcher.fired.load(std::memory_order_acquire); });
    watcher.fired.store(false, std::memory_order_release);
    return fired;
  }

  // The last sender is gone: the client's half closes once the queue is
  // written, and a background job reads the call to its end.
  void senders_gone(std::shared_ptr<JoinCall> self) {
    {
      std::lock_guard g(mutex_);
      senders_gone_ = true;
      if (over_) return;
      if (!writing_ && queue_.empty()) writes_done_locked();
    }
    auto job = [self = std::move(self)] { self->read_to_end(); };
    if (!exec::client_runtime().spawn_blocking(job)) std::thread(job).detach();
  }

  std::size_t queued() const {
    std::lock_guard g(mutex_);
    return queue_.size();
  }
  std::size_t waiting_senders() const {
    std::lock_guard g(mutex_);
    return room_waiters_;
  }
  std::size_t awaiting() const {
    std::lock_guard g(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<AnswerSlot> slot;
    std::condition_variable* waiter;
    std::shared_ptr<AnswerWatcher> watcher;
    // Tells whoever waits for the slot that it is settled.
    void notify() const {
      slot->in.store(true, std::memory_order_release);
      if (waiter) waiter->notify_one();
      if (watcher) watcher->fire();
    }
  };

  Entry* find_entry(const AnswerSlot& slot) {
    for (auto& [id, entry] : entries_)
      if (entry.slot.get() == &slot) return &entry;
    return nullptr;
  }

  void wake_waiter(std::condition_variable& cv) {
    std::lock_guard g(mutex_);
    cv.notify_all();
    kick_locked();
  }

  // Makes the poller's wait return.
  void kick_locked() {
    if (kick_set_ || closed_ || !polling_) return;
    kick_set_ = true;
    kick_.Set(&cq_, gpr_inf_past(GPR_CLOCK_MONOTONIC), tag(Tag::Kick));
  }

  // Handles the events already on the queue, without waiting, unless another
  // thread polls.
  void take_arrived(std::unique_lock<std::mutex>& lk) {
    if (polling_ || over_) return;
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
      on_event_locked(got, ok);
    }
    polling_ = false;
  }

  // Waits for `done` under the lock: polls the queue when nobody else does,
  // otherwise sleeps until woken (an answer, the role handed on) or the
  // slice ends. False when the deadline passed or `cancel` fired first.
  template <class Done>
  bool drive_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                   exec::Deadline deadline, const exec::CancellationToken* cancel, Done done) {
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
        poller_spinning_.store(true, std::memory_order_seq_cst);
        lk.unlock();
        void* got = nullptr;
        bool ok = false;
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
        if (st == ::grpc::CompletionQueue::GOT_EVENT) on_event_locked(got, ok);
        take_queued_locked();
        continue;
      }
      // Writes left to this thread go out before it sleeps; while it
      // sleeps, senders start their own (the counter is read under the lock
      // they send under).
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

  // Whether a thread will look at `to_write_` before it next blocks: the
  // poller while it spins, or a thread holding the queue that is not blocked.
  bool poller_looks() const {
    return poller_spinning_.load(std::memory_order_seq_cst) ||
           (held_.load(std::memory_order_seq_cst) &&
            sleepers_.load(std::memory_order_seq_cst) == 0);
  }

  // Starts the write of a request a sender left to the spinning poller.
  void take_queued_locked() {
    if (!to_write_.exchange(false, std::memory_order_acq_rel)) return;
    if (!writing_ && !queue_.empty()) start_write_locked();
  }

  // Starts the next read unless one is pending or the stream has ended.
  void start_read_locked() {
    if (reading_ || finishing_ || over_) return;
    reading_ = true;
    stream_->Read(&incoming_, tag(Tag::Read));
  }

  void start_write_locked() {
    if (write_failed_ || over_ || failure_) {
      queue_.clear();
      return;
    }
    writing_ = true;
    current_ = std::move(queue_.front().request);
    written_ = queue_.front().seq;
    queue_.pop_front();
    stream_->Write(current_, tag(Tag::Write));
    if (room_waiters_ != 0) notify_all_waiters();
    // The sender whose request just went to gRPC goes on.
    for (const auto& [handed, cv] : hand_waiters_)
      if (handed <= written_) cv->notify_one();
  }

  void writes_done_locked() {
    if (half_closed_ || write_failed_ || over_) return;
    half_closed_ = true;
    stream_->WritesDone(tag(Tag::WritesDone));
  }

  void notify_all_waiters() {
    for (auto* w : waiters_) w->notify_one();
  }

  void on_event_locked(void* got, bool ok) {
    switch (static_cast<Tag>(reinterpret_cast<std::uintptr_t>(got))) {
      case Tag::Read: {
        reading_ = false;
        if (!ok) {
          // The stream has ended: its status settles everything waiting.
          finishing_ = true;
          stream_->Finish(&status_, tag(Tag::Finish));
          return;
        }
        pb::env::JoinResponse response;
        const std::size_t size = incoming_.Length();
        if (!::grpc::SerializationTraits<pb::env::JoinResponse>::Deserialize(&incoming_, &response)
                 .ok()) {
          fail_locked(ProtocolError{ProtocolError::DecodeError{fmt::format(
              "the env server sent an answer of {} bytes that is not a JoinResponse", size)}});
          return;
        }
        deliver_locked(std::move(response));
        // With answers still due the next read starts now. Otherwise it waits
        // for the next request: a read posted while the answer just read is
        // not yet credited back makes gRPC send that credit (a WINDOW_UPDATE)
        // in a write of its own, where after the request's write it travels
        // with the request.
        if (!entries_.empty()) start_read_locked();
        return;
      }
      case Tag::Write:
        writing_ = false;
        if (!ok) {
          write_failed_ = true;
          queue_.clear();
          notify_all_waiters();
          return;
        }
        if (!queue_.empty()) {
          start_write_locked();
        } else if (senders_gone_) {
          writes_done_locked();
        }
        return;
      case Tag::Finish:
        over_ = true;
        end_entries_locked();
        return;
      case Tag::Kick:
        kick_set_ = false;
        return;
      case Tag::Start:
      case Tag::Metadata:
      case Tag::WritesDone:
        return;
    }
  }

  void deliver_locked(pb::env::JoinResponse response) {
    auto it = entries_.find(response.request_id());
    if (it == entries_.end()) {
      TOVREL_WARN(kTarget,
                  "discarding env response with no waiting request (abandoned or duplicate)",
                  log::kv("request_id", response.request_id()),
                  log::kv("response_kind", response_kind_debug(response)));
      return;
    }
    Entry entry = std::move(it->second);
    entries_.erase(it);
    // A waiter that has gone away leaves the answer to be dropped with its slot.
    entry.slot->answer.emplace(std::in_place_index<0>, std::move(response));
    entry.notify();
  }

  // An answer did not decode: the stream can no longer be trusted to match
  // answers to requests. Every call waiting fails with the error now, every
  // later one at once, and the call is cancelled.
  void fail_locked(ProtocolError error) {
    TOVREL_ERROR(kTarget, "ending the env join stream: an answer did not decode",
                 log::kv("error", error.to_string()), log::kv("waiting", entries_.size()));
    failure_ = std::move(error);
    entries_open_ = false;
    auto entries = std::move(entries_);
    entries_.clear();
    for (auto& [id, entry] : entries) {
      entry.slot->answer.emplace(std::in_place_index<2>, *failure_);
      entry.notify();
    }
    queue_.clear();
    notify_all_waiters();
    for (const auto& w : hand_waiters_) w.second->notify_one();
    context_.TryCancel();
    if (!finishing_ && !over_) {
      finishing_ = true;
      stream_->Finish(&status_, tag(Tag::Finish));
    }
  }

  void end_entries_locked() {
    entries_open_ = false;
    auto entries = std::move(entries_);
    entries_.clear();
    if (failure_) {
      TOVREL_DEBUG(kTarget, "env join stream cancelled after an undecodable answer");
    } else if (!status_.ok() && !entries.empty()) {
      TOVREL_ERROR(kTarget, "join stream error from env server",
                   log::kv("code", status_code_name(status_.error_code())),
                   log::kv("message", status_.error_message()),
                   log::kv("source", context_.debug_error_string()));
    } else if (!status_.ok()) {
      // No call was waiting: a stream let go of, or one whose process or
      // server is going away, ends without news for anyone.
      TOVREL_DEBUG(kTarget, "idle env join stream ended with an error status",
                   log::kv("code", status_code_name(status_.error_code())),
                   log::kv("message", status_.error_message()));
    } else {
      TOVREL_DEBUG(kTarget, "env join stream ended");
    }
    for (auto& [id, entry] : entries) {
      if (status_.ok()) {
        entry.slot->ended = true;
      } else {
        entry.slot->answer.emplace(std::in_place_index<1>, status_);
      }
      entry.notify();
    }
    notify_all_waiters();
  }

  void read_to_end() {
    std::condition_variable cv;
    std::unique_lock lk(mutex_);
    start_read_locked();
    (void)drive_until(lk, cv, exec::kNoDeadline, nullptr,
                      [&] { return over_ || (!reading_ && !writing_ && write_failed_); });
  }

  std::shared_ptr<::grpc::Channel> channel_;  // outlives the call
  ::grpc::ClientContext context_;
  ::grpc::CompletionQueue cq_;
  std::unique_ptr<::grpc::ClientAsyncReaderWriter<pb::env::JoinRequest, ::grpc::ByteBuffer>>
      stream_;
  bool started_ = false;
  int open_events_ = 2;  // the start and the headers, until they are in

  mutable std::mutex mutex_;
  // Under mutex_ from here on.
  struct Queued {
    std::uint64_t seq;
    pb::env::JoinRequest request;
  };
  std::deque<Queued> queue_;
  std::uint64_t pushed_ = 0;      // requests queued so far
  std::uint64_t written_ = 0;     // the last one handed to gRPC
  pb::env::JoinRequest current_;  // the request being written
  ::grpc::ByteBuffer incoming_;   // an answer, decoded once read
  ::grpc::Status status_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::condition_variable*> waiters_;  // threads that may take the poller role
  std::size_t room_waiters_ = 0;
  // Senders waiting for their request (by sequence number) to reach gRPC.
  std::vector<std::pair<std::uint64_t, std::condition_variable*>> hand_waiters_;
  bool entries_open_ = true;
  std::optional<ProtocolError> failure_;  // set once an answer did not decode
  bool reading_ = false;
  bool writing_ = false;
  bool write_failed_ = false;
  bool half_closed_ = false;
  bool senders_gone_ = false;
  bool finishing_ = false;
  bool over_ = false;
  bool polling_ = false;
  // The poller spins (it looks at `to_write_` itself) / a request was queued
  // since the poller last looked.
  std::atomic<bool> poller_spinning_{false};
  std::atomic<bool> to_write_{false};
  std::atomic<bool> held_{false};        // see hold_queue()
  std::atomic<int> sleepers_{0};         // threads of the stream blocked or asleep in a wait
  exec::Clock::time_point last_look_{};  // when the queue was last looked at
  exec::SpinPolicy spin_;                // the poller's wait for answers
  ::grpc::Alarm kick_;
  bool kick_set_ = false;
  bool closed_ = false;
};

std::string_view request_kind(const pb::env::JoinRequest& request) {
  switch (request.kind_case()) {
    case pb::env::JoinRequest::kReset:
      return "reset";
    case pb::env::JoinRequest::kStep:
      return "step";
    case pb::env::JoinRequest::kRender:
      return "render";
    case pb::env::JoinRequest::kClose:
      return "close";
    case pb::env::JoinRequest::kConfigure:
      return "configure";
    case pb::env::JoinRequest::KIND_NOT_SET:
      break;
  }
  return "empty";
}

std::string response_kind_debug(const pb::env::JoinResponse& response) {
  switch (response.kind_case()) {
    case pb::env::JoinResponse::kReset:
      return "Some(Reset(ResetResponse { .. }))";
    case pb::env::JoinResponse::kStep:
      return "Some(Step(StepResponse { .. }))";
    case pb::env::JoinResponse::kRender:
      return "Some(Render(RenderResponse { .. }))";
    case pb::env::JoinResponse::kClose:
      return "Some(Close(CloseEnvsResponse { .. }))";
    case pb::env::JoinResponse::kConfigure:
      return "Some(Configure(ConfigureEnvResponse { .. }))";
    case pb::env::JoinResponse::kError:
      return "Some(Error(EnvError { .. }))";
    case pb::env::JoinResponse::KIND_NOT_SET:
      break;
  }
  return "None";
}

RequestSender::RequestSender(std::shared_ptr<JoinCall> call) : call_(std::move(call)) {}

RequestSender::~RequestSender() { call_->senders_gone(call_); }

tl::expected<std::shared_ptr<AnswerSlot>, RequestSender::SendFailure> RequestSender::send(
    pb::env::JoinRequest&& request, const exec::CancellationToken* cancel,
    exec::Deadline deadline) {
  return call_->send(std::move(request), cancel, deadline);
}

bool RequestSender::wait(AnswerSlot& slot, exec::Deadline deadline,
                         const exec::CancellationToken* cancel) {
  return call_->wait(slot, deadline, cancel);
}

void RequestSender::watch(AnswerSlot& slot, std::shared_ptr<AnswerWatcher> watcher) {
  call_->watch(slot, std::move(watcher));
}

void RequestSender::hold_queue(bool held) { call_->hold_queue(held); }

bool RequestSender::wait_watched(AnswerWatcher& watcher, exec::Deadline deadline,
                                 const exec::CancellationToken* cancel) {
  return call_->wait_watched(watcher, deadline, cancel);
}

std::size_t RequestSender::queued() const { return call_->queued(); }
std::size_t RequestSender::waiting_senders() const { return call_->waiting_senders(); }
std::size_t RequestSender::awaiting() const { return call_->awaiting(); }

JoinOpening::JoinOpening(std::shared_ptr<::grpc::Channel> channel, std::string_view authorization)
    : channel_(std::move(channel)), call_(std::make_shared<JoinCall>(channel_)) {
  if (!authorization.empty())
    call_->context().AddMetadata(std::string(kAuthorizationKey), std::string(authorization));
  call_->begin();
}

JoinOpening::~JoinOpening() = default;  // a call still opening is cancelled with it

std::optional<tl::expected<JoinStream, ::grpc::Status>> JoinOpening::wait_until(
    exec::Deadline deadline, const exec::CancellationToken* cancel) {
  // An accepting server sends its headers at once; a refusing one answers
  // with a status and no headers. A server that does neither keeps the
  // opening waiting, for as long as its callers allow.
  if (!call_->await_headers(deadline, cancel)) return std::nullopt;
  std::shared_ptr<JoinCall> call = std::move(call_);
  bool over = refused_without_headers(call->context());
  // A call that never reached a server (no connection to be had) also ends
  // without headers, but not as trailers-only: it is told apart by the
  // channel having no connection now. Cancelling is a no-op for such a call
  // and ends one that rides a connection that is going away.
  if (!over && channel_->GetState(false) != GRPC_CHANNEL_READY) {
    call->context().TryCancel();
    over = true;
  }
  if (over) {
    ::grpc::Status status = call->finish_now();
    if (!status.ok()) return tl::unexpected(std::move(status));
    // Accepted and ended in the same breath: the stream is there, and over.
    return JoinStream{std::make_shared<RequestSender>(std::move(call))};
  }
  call->opened();
  return JoinStream{std::make_shared<RequestSender>(std::move(call))};
}

}  // namespace tovrel::rpc::env
