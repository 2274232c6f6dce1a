#include "tovrel/grpc/model/stream.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <grpc/support/time.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/async_stream.h>

#include "tovrel/exec/runtime.hpp"
#include "tovrel/grpc/channel.hpp"
#include "tovrel/grpc/error.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/model/v1/model.grpc.pb.h"

namespace tovrel::rpc::model {

namespace {

constexpr std::string_view kTarget = "tovrel_grpc::model::stream";
constexpr auto kOpenLimit = std::chrono::seconds(10);
constexpr auto kCloseLimit = std::chrono::seconds(5);
constexpr std::string_view kStreamEnded = "model join stream ended";

gpr_timespec to_gpr(exec::Deadline deadline) {
  const auto left = deadline - exec::Clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                      gpr_time_from_micros(us < 0 ? 0 : us, GPR_TIMESPAN));
}

}  // namespace

namespace detail {
struct Waiter {
  std::string id;
  std::optional<Answer> answer;  // under the stream's mutex
};
}  // namespace detail

std::string_view request_kind(const pb::model::JoinRequest& request) {
  using R = pb::model::JoinRequest;
  switch (request.kind_case()) {
    case R::kResolveAdapter:
      return "resolve_adapter";
    case R::kPredict:
      return "predict";
    case R::kReleaseAdapter:
      return "release_adapter";
    case R::kClose:
      return "close";
    case R::kGroupedPredict:
      return "grouped_predict";
    case R::kResetAdapter:
      return "reset_adapter";
    case R::KIND_NOT_SET:
      break;
  }
  return "empty";
}

std::string response_kind_debug(const pb::model::JoinResponse& response) {
  using R = pb::model::JoinResponse;
  switch (response.kind_case()) {
    case R::kResolveAdapter:
      return "Some(ResolveAdapter(ResolveAdapterResponse { .. }))";
    case R::kPredict:
      return "Some(Predict(PredictResponse { .. }))";
    case R::kReleaseAdapter:
      return "Some(ReleaseAdapter(ReleaseAdapterResponse))";
    case R::kClose:
      return "Some(Close(CloseParticipantResponse))";
    case R::kGroupedPredict:
      return "Some(GroupedPredict(GroupedPredictResponse { .. }))";
    case R::kResetAdapter:
      return "Some(ResetAdapter(ResetAdapterResponse))";
    case R::kError:
      return "Some(Error(ModelError { .. }))";
    case R::KIND_NOT_SET:
      break;
  }
  return "None";
}

// ---------------------------------------------------------------------------
// The call and its state

struct JoinStream::Impl {
  explicit Impl(std::shared_ptr<::grpc::Channel> ch) : channel(std::move(ch)) {}

  std::shared_ptr<::grpc::Channel> channel;
  ::grpc::ClientContext context;
  ::grpc::CompletionQueue cq;
  std::unique_ptr<pb::model::ModelService::Stub> stub;
  std::unique_ptr<::grpc::ClientAsyncReaderWriter<pb::model::JoinRequest, pb::model::JoinResponse>>
      call;

  // Tags of the call's operations (their addresses).
  char tag_start = 0, tag_headers = 0, tag_read = 0, tag_write = 0, tag_writes_done = 0,
       tag_finish = 0;

  // Touched only by the holder of the reader role (or before the stream is shared).
  pb::model::JoinResponse read_buffer;
  ::grpc::Status final_status;

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool driving = false;      // a thread holds the reader role
  std::size_t sleepers = 0;  // threads waiting on `wake`
  std::unordered_map<std::string, std::shared_ptr<detail::Waiter>> pending;
  // Ids of requests sent and then abandoned: their answers are still to come
  // (a route answers in order) and are dropped without a record.
  std::unordered_map<std::string, std::size_t> abandoned;
  std::deque<pb::model::JoinRequest> unsent;
  bool write_busy = false;
  bool senders_gone = false;
  bool writes_done_started = false;
  bool finish_started = false;
  bool finished = false;
  bool ended = false;
  bool start_done = false;
  bool headers_done = false;
  bool headers_ok = false;

  // Polls the queue once (until `until` at the latest) and handles what came.
  // Called with the lock held by the holder of the reader role; the lock is
  // released while polling and handling.
  void drive_once(std::unique_lock<std::mutex>& lk, exec::Deadline until) {
    lk.unlock();
    void* tag = nullptr;
    bool ok = false;
    const auto status = cq.AsyncNext(&tag, &ok, to_gpr(until));
    if (status == ::grpc::CompletionQueue::GOT_EVENT) handle(tag, ok);
    lk.lock();
  }

  // Takes the reader role (or sleeps while another thread holds it) until
  // `done` holds; false when the deadline passed or `cancel` fired first.
  template <class Done>
  bool drive_until(std::unique_lock<std::mutex>& lk, Done done, exec::Deadline deadline,
                   const exec::CancellationToken* cancel) {
    for (;;) {
      if (done()) return true;
      if (cancel && cancel->is_cancelled()) return false;
      auto now = exec::Clock::now();
      if (now >= deadline) return false;
      if (!driving) {
        driving = true;
        for (;;) {
          const auto tick = deadline - now > kWakeInterval ? now + kWakeInterval : deadline;
          drive_once(lk, tick);
          if (done() || (cancel && cancel->is_cancelled())) break;
          now = exec::Clock::now();
          if (now >= deadline) break;
        }
        driving = false;
        // Somebody else may be waiting for an answer still to come.
        if (sleepers) wake.notify_all();
      } else {
        const auto tick = deadline - now > kWakeInterval ? now + kWakeInterval : deadline;
        ++sleepers;
        wake.wait_until(lk, tick);
        --sleepers;
      }
    }
  }

  void handle(void* tag, bool ok) {
    if (tag == &tag_start) {
      // A failed start shows in the headers and the reads. The start shares
      // its operation set with the writes: no write before it is done.
      std::lock_guard g(mutex);
      start_done = true;
      return;
    }
    if (tag == &tag_headers) {
      std::lock_guard g(mutex);
      headers_done = true;
      headers_ok = ok;
      return;
    }
    if (tag == &tag_read) {
      if (!ok) {
        start_finish();
        return;
      }
      pb::model::JoinResponse response = std::move(read_buffer);
      read_buffer.Clear();
      bool more = false;
      {
        std::lock_guard g(mutex);
        more = !finish_started;
      }
      if (more) call->Read(&read_buffer, &tag_read);
      deliver(std::move(response));
      return;
    }
    if (tag == &tag_write) {
      written(ok);
      return;
    }
    if (tag == &tag_finish) {
      call_finished();
      return;
    }
    // tag_writes_done: nothing to do
  }

  void deliver(pb::model::JoinResponse response) {
    std::unique_lock lk(mutex);
    const std::string& id = response.request_id();
    if (auto a = abandoned.find(id); a != abandoned.end()) {
      // The answer of a request its caller gave up on.
      if (--a->second == 0) abandoned.erase(a);
      return;
    }
    auto it = pending.find(id);
    if (it == pending.end()) {
      lk.unlock();
      TOVREL_WARN(kTarget, "discarding model response with no pending request id",
                  log::kv("stale_request_id", response.request_id()),
                  log::kv("response_kind", response_kind_debug(response)));
      return;
    }
    it->second->answer.emplace(std::in_place_index<0>, std::move(response));
    pending.erase(it);
    wake.notify_all();
  }

  void written(bool ok) {
    std::unique_lock lk(mutex);
    if (!ok) {
      // The call is broken: its reads fail too, and the end of the call
      // answers every waiter. Nothing more is written.
      ended = true;
      unsent.clear();
      wake.notify_all();
      return;
    }
    if (!unsent.empty()) {
      pb::model::JoinRequest next = std::move(unsent.front());
      unsent.pop_front();
      wake.notify_all();  // room in the queue
      lk.unlock();
      call->Write(next, &tag_write);
      return;
    }
    if (senders_gone && !writes_done_started && !finished) {
      writes_done_started = true;
      lk.unlock();
      call->WritesDone(&tag_writes_done);
      return;
    }
    write_busy = false;
    wake.notify_all();
  }

  void start_finish() {
    {
      std::lock_guard g(mutex);
      if (finish_started) return;
      finish_started = true;
    }
    call->Finish(&final_status, &tag_finish);
  }

  void call_finished() {
    bool waiters = false;
    bool teardown = false;
    {
      std::lock_guard g(mutex);
      finished = true;
      ended = true;
      unsent.clear();
      abandoned.clear();
      waiters = !pending.empty();
      teardown = senders_gone;
    }
    if (final_status.ok()) {
      if (teardown && !waiters) {
        TOVREL_DEBUG(kTarget, "model join stream closed on teardown", log::kv("code", "Ok"));
      } else {
        TOVREL_WARN(kTarget, "model join stream ended");
      }
      fail_all(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, std::string(kStreamEnded)));
      return;
    }
    const std::string source = context.debug_error_string();
    if (waiters) {
      TOVREL_ERROR(kTarget, "model join stream error from server",
                   log::kv("code", status_code_name(final_status.error_code())),
                   log::kv("message", final_status.error_message()), log::kv("source", source));
    } else {
      TOVREL_DEBUG(kTarget, "model join stream closed on teardown",
                   log::kv("code", status_code_name(final_status.error_code())),
                   log::kv("source", source));
    }
    fail_all(final_status);
  }

  void fail_all(const ::grpc::Status& status) {
    std::lock_guard g(mutex);
    auto taken = std::exchange(pending, {});
    for (auto& [id, waiter] : taken) waiter->answer.emplace(std::in_place_index<1>, status);
    wake.notify_all();
  }
};

// ---------------------------------------------------------------------------
// JoinStream

JoinStream::JoinStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

JoinStream::~JoinStream() {
  Impl& m = *impl_;
  bool finished = !m.call;
  if (!finished) {
    std::lock_guard g(m.mutex);
    finished = m.finished;
  }
  if (!finished) {
    // Nobody reads any more: end the call here.
    m.context.TryCancel();
    m.start_finish();
    void* tag = nullptr;
    bool ok = false;
    for (;;) {
      {
        std::lock_guard g(m.mutex);
        if (m.finished) break;
      }
      if (!m.cq.Next(&tag, &ok)) break;
      m.handle(tag, ok);
    }
  }
  m.cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (m.cq.Next(&tag, &ok)) {
  }
}

tl::expected<std::shared_ptr<JoinStream>, ::grpc::Status> JoinStream::open(
    std::shared_ptr<::grpc::Channel> channel, std::string_view authorization,
    const exec::CancellationToken* cancel) {
  auto impl = std::make_unique<Impl>(channel);
  Impl& m = *impl;
  if (!authorization.empty()) m.context.AddMetadata("authorization", std::string(authorization));
  m.stub = pb::model::ModelService::NewStub(channel);
  m.call = m.stub->PrepareAsyncJoin(&m.context, &m.cq);
  m.call->StartCall(&m.tag_start);
  m.call->ReadInitialMetadata(&m.tag_headers);
  std::shared_ptr<JoinStream> stream(new JoinStream(std::move(impl)));

  exec::CancelRegistration on_cancel;
  if (cancel) on_cancel = cancel->on_cancel([&m] { m.context.TryCancel(); });
  {
    std::unique_lock lk(m.mutex);
    // An accepting server sends its headers at once; a refusing one answers
    // with a status and no headers.
    if (!m.drive_until(
            lk, [&] { return m.headers_done && m.start_done; }, exec::deadline_after(kOpenLimit),
            nullptr)) {
      lk.unlock();
      m.context.TryCancel();
      lk.lock();
      m.drive_until(
          lk, [&] { return m.headers_done && m.start_done; }, exec::kNoDeadline, nullptr);
    }
  }
  on_cancel.reset();
  bool over = !m.headers_ok || refused_without_headers(m.context);
  // A call that never reached a server also ends without headers, but not
  // as trailers-only: the channel has no connection then.
  if (!over &&
      ((cancel && cancel->is_cancelled()) || channel->GetState(false) != GRPC_CHANNEL_READY)) {
    m.context.TryCancel();
    over = true;
  }
  if (!over) {
    m.call->Read(&m.read_buffer, &m.tag_read);
    return stream;
  }
  m.start_finish();
  {
    std::unique_lock lk(m.mutex);
    m.drive_until(
        lk, [&] { return m.finished; }, exec::kNoDeadline, nullptr);
  }
  if (!m.final_status.ok()) return tl::unexpected(m.final_status);
  return stream;  // accepted and ended in the same breath
}

tl::expected<PendingAnswer, JoinStream::SubmitError> JoinStream::submit(
    pb::model::JoinRequest request, const exec::CancellationToken* cancel) {
  Impl& m = *impl_;
  std::unique_lock lk(m.mutex);
  if (m.ended) return tl::unexpected(SubmitError::Closed);
  const std::string id = request.request_id();
  if (m.pending.contains(id)) return tl::unexpected(SubmitError::InFlight);
  auto waiter = std::make_shared<detail::Waiter>();
  waiter->id = id;
  m.pending.emplace(id, waiter);  // before the request leaves: the answer always finds it

  if (m.write_busy && m.unsent.size() >= kRequestChannelCapacity) {
    const bool room = m.drive_until(
        lk, [&] { return m.ended || !m.write_busy || m.unsent.size() < kRequestChannelCapacity; },
        exec::kNoDeadline, cancel);
    if (!room || m.ended) {
      if (auto it = m.pending.find(id); it != m.pending.end() && it->second == waiter)
        m.pending.erase(it);
      return tl::unexpected(room ? SubmitError::Closed : SubmitError::Cancelled);
    }
  }
  if (!m.write_busy) {
    m.write_busy = true;
    lk.unlock();
    m.call->Write(request, &m.tag_write);
  } else {
    m.unsent.push_back(std::move(request));
    lk.unlock();
  }
  return PendingAnswer(shared_from_this(), std::move(waiter));
}

std::optional<Answer> JoinStream::wait(detail::Waiter& waiter, exec::Deadline deadline,
                                       const exec::CancellationToken* cancel) {
  Impl& m = *impl_;
  std::unique_lock lk(m.mutex);
  if (!m.drive_until(
          lk, [&] { return waiter.answer.has_value(); }, deadline, cancel))
    return std::nullopt;
  Answer out = std::move(*waiter.answer);
  waiter.answer.reset();
  return out;
}

void JoinStream::abandon(const std::shared_ptr<detail::Waiter>& waiter) {
  Impl& m = *impl_;
  std::lock_guard g(m.mutex);
  auto it = m.pending.find(waiter->id);
  if (it == m.pending.end() || it->second != waiter) return;  // answered, or the stream ended
  m.pending.erase(it);
  auto queued =
      std::find_if(m.unsent.begin(), m.unsent.end(),
                   [&](const pb::model::JoinRequest& r) { return r.request_id() == waiter->id; });
  if (queued != m.unsent.end()) {
    m.unsent.erase(queued);  // never written: no answer will come
    m.wake.notify_all();
    return;
  }
  if (!m.ended) ++m.abandoned[waiter->id];
}

void JoinStream::fail_all_pending(const ::grpc::Status& status) { impl_->fail_all(status); }

void JoinStream::fail_all_pending() {
  impl_->fail_all(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, std::string(kStreamEnded)));
}

bool JoinStream::ended() const {
  std::lock_guard g(impl_->mutex);
  return impl_->ended;
}

std::size_t JoinStream::queued() const {
  std::lock_guard g(impl_->mutex);
  return impl_->unsent.size();
}

std::size_t JoinStream::pending() const {
  std::lock_guard g(impl_->mutex);
  return impl_->pending.size();
}

void JoinStream::close_requests() {
  Impl& m = *impl_;
  bool writes_done = false;
  {
    std::lock_guard g(m.mutex);
    if (m.senders_gone) return;
    m.senders_gone = true;
    if (m.finished) return;
    if (!m.write_busy && !m.ended) {
      m.write_busy = true;
      m.writes_done_started = true;
      writes_done = true;
    }
  }
  if (writes_done) m.call->WritesDone(&m.tag_writes_done);
  // Read the call to its end off the caller's thread; the server ends it once
  // it has answered what it was sent.
  auto self = shared_from_this();
  (void)exec::client_runtime().spawn_blocking([self] {
    Impl& m = *self->impl_;
    std::unique_lock lk(m.mutex);
    if (m.drive_until(
            lk, [&] { return m.finished; }, exec::deadline_after(kCloseLimit), nullptr))
      return;
    lk.unlock();
    m.context.TryCancel();
    lk.lock();
    m.drive_until(
        lk, [&] { return m.finished; }, exec::deadline_after(kCloseLimit), nullptr);
  });
  // When the pool refuses, the last owner cancels the call instead.
}

// ---------------------------------------------------------------------------
// PendingAnswer

PendingAnswer& PendingAnswer::operator=(PendingAnswer&& other) noexcept {
  if (this != &other) {
    abandon();
    stream_ = std::move(other.stream_);
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

PendingAnswer::~PendingAnswer() { abandon(); }

void PendingAnswer::abandon() {
  if (stream_ && waiter_) stream_->abandon(waiter_);
  waiter_.reset();
  stream_.reset();
}

std::optional<Answer> PendingAnswer::wait_until(exec::Deadline deadline,
                                                const exec::CancellationToken* cancel) {
  if (!stream_ || !waiter_)
    return Answer(std::in_place_index<1>,
                  ::grpc::Status(::grpc::StatusCode::CANCELLED, "abandoned"));
  return stream_->wait(*waiter_, deadline, cancel);
}

const std::string& PendingAnswer::request_id() const noexcept {
  static const std::string kNone;
  return waiter_ ? waiter_->id : kNone;
}

}  // namespace tovrel::rpc::model
