/*
 * Matches the answers arriving on one gRPC call to the callers that sent the requests, by request
 * id. JoinStream::open starts the call and returns a stream once the server accepts it. submit
 * registers a waiter in the pending map, pushes the serialized request and returns a
 * PendingAnswer. Waiting on that drives the call until on_answer fills the waiter, or until a
 * failure fills it with a status. A PendingAnswer dropped early gives its request up through
 * abandon. The maps and the waiters' answers are shared between threads and touched only under the
 * stream's lock.
 */
#include "tovrel/grpc/model/stream.hpp"

#include <condition_variable>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>

#include "tovrel/grpc/client_stream.hpp"
#include "tovrel/grpc/error.hpp"
#include "tovrel/grpc/message_bytes.hpp"
#include "tovrel/grpc/request_fields.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/model/v1/model.pb.h"
#include "tovrel/proto/services.hpp"

namespace tovrel::rpc::model {

namespace {

constexpr std::string_view kStreamTarget = "tovrel_grpc::model::stream";
// How long open waits for the server's headers. The timeout message prints count() followed by
// "s", so the constant has to stay in seconds: 10 gives "within 10s".
constexpr auto kOpenLimit = std::chrono::seconds(10);
constexpr std::string_view kStreamEnded = "model join stream ended";

}  // namespace

namespace detail {
// One request's slot, shared by the pending map and the caller's PendingAnswer. The map lets go
// when the answer is filled in, and the PendingAnswer keeps the slot alive until the answer is
// read.
struct Waiter {
  std::string id;
  std::uint64_t queued_as = 0;              // the stream's number for its request
  std::optional<Answer> answer;             // under the stream's mutex
  std::condition_variable* wake = nullptr;  // the thread waiting for it, if any
};
}  // namespace detail

// The views point at string literals, so they stay valid after the request is gone. A request with
// no kind set gives "empty".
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

// Used for the log line about unmatched answers. The "{ .. }" is literal text: nothing from the
// response's content gets into the log, whatever its size.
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
// The call: a ClientStream whose answers go to the waiters of their ids

struct JoinStream::Impl final : ClientStream {
  explicit Impl(std::shared_ptr<::grpc::Channel> channel)
      : ClientStream(std::move(channel), proto::kModelJoinPath) {}

  using ClientStream::accepted;
  using ClientStream::await_headers;
  using ClientStream::begin;
  using ClientStream::close_sending;
  using ClientStream::context;
  using ClientStream::drive_until;
  using ClientStream::finish_now;
  using ClientStream::lock;
  using ClientStream::look_locked;
  using ClientStream::opened;
  using ClientStream::Push;
  using ClientStream::push_locked;
  using ClientStream::state_locked;
  using ClientStream::unqueue_locked;
  using ClientStream::wake_waiter;

  // Under the stream's lock from here on.
  std::unordered_map<std::string, std::shared_ptr<detail::Waiter>> pending;
  // Ids of requests sent and then abandoned: their answers are still to come
  // (a route answers in order) and are dropped without a record.
  std::unordered_map<std::string, std::size_t> abandoned;
  // Equals the sum of the counts in abandoned, so answers_due need not walk the map. Whatever
  // changes one must change the other under the same lock.
  std::size_t abandoned_total = 0;
  // Tells on_end that this side broke the stream, so the end that follows is logged at debug
  // level, the cause having been logged as an error already.
  bool undecodable = false;  // an answer did not decode

  // Broken counts as closed as well as Ended: after an undecodable answer no request may be added,
  // even though the call's end has not been reported yet.
  bool closed_locked() const {
    const State s = state_locked();
    return s == State::Broken || s == State::Ended;
  }

  // Abandoned requests count too, since the server still answers them. With 2 pending and id "a"
  // abandoned twice, 4 answers are due.
  std::size_t answers_due() const override { return pending.size() + abandoned_total; }

  void on_answer(::grpc::ByteBuffer& bytes) override {
    pb::model::JoinResponse response;
    const std::size_t size = bytes.Length();
    // Counted before it is decoded (an answer holds a few fields per group,
    // action frame and leaf): see peer_message_field_limit.
    const std::size_t limit = peer_message_field_limit(size);
    const bool too_many = holds_more_fields(bytes, *pb::model::JoinResponse::descriptor(), limit);
    if (too_many ||
        !::grpc::SerializationTraits<pb::model::JoinResponse>::Deserialize(&bytes, &response)
             .ok()) {
      // Matching answers to requests cannot be trusted after this: every
      // waiter fails now, and later submits find the stream closed.
      bytes.Clear();
      const std::string message =
          too_many
              ? fmt::format(
                    "the model server sent an answer of {} bytes holding more than "
                    "{} fields; an answer needs a few per group, action frame and "
                    "leaf, each carrying some bytes",
                    size, limit)
              : fmt::format(
                    "the model server sent an answer of {} bytes that is not a JoinResponse", size);
      TOVREL_ERROR(kStreamTarget, "ending the model join stream: an answer did not decode",
                   log::kv("error", message), log::kv("waiting", pending.size()));
      // Set before the stream is broken, so that on_end sees it. The abandoned records are dropped
      // because no further answer will be matched.
      undecodable = true;
      abandoned.clear();
      abandoned_total = 0;
      fail_all_locked(::grpc::Status(::grpc::StatusCode::INTERNAL, message));
      break_locked();
      return;
    }
    const std::string& id = response.request_id();
    // Looked up before pending because an abandoned id may be submitted again. If "7" is sent,
    // abandoned and sent again, abandoned["7"] is 1 while a new waiter sits in pending; the first
    // answer to "7" belongs to the old request and is dropped here, and the second reaches the new
    // waiter.
    if (auto a = abandoned.find(id); a != abandoned.end()) {
      // The answer of a request its caller gave up on.
      --abandoned_total;
      if (--a->second == 0) abandoned.erase(a);
      return;
    }
    auto it = pending.find(id);
    if (it == pending.end()) {
      TOVREL_WARN(kStreamTarget, "discarding model response with no pending request id",
                  log::kv("stale_request_id", response.request_id()),
                  log::kv("response_kind", response_kind_debug(response)));
      return;
    }
    // Taken out of the map before the entry is erased, so the waiter outlives it. Removing the
    // entry also frees the id for another submit.
    std::shared_ptr<detail::Waiter> waiter = std::move(it->second);
    pending.erase(it);
    waiter->answer.emplace(std::in_place_index<0>, std::move(response));
    // wake is null while nobody is waiting. The answer then stays in the waiter, and a later wait
    // finds it there.
    if (waiter->wake) waiter->wake->notify_one();
  }

  void on_end(const ::grpc::Status& status) override {
    abandoned.clear();
    abandoned_total = 0;
    // Read before fail_all_locked empties the map, as it decides how loudly the end is logged: an
    // error status with requests outstanding is an error, without them it is ordinary teardown.
    const bool waiters = !pending.empty();
    if (undecodable) {
      TOVREL_DEBUG(kStreamTarget, "model join stream cancelled after an undecodable answer");
    } else if (status.ok()) {
      if (senders_gone_locked() && !waiters) {
        TOVREL_DEBUG(kStreamTarget, "model join stream closed on teardown", log::kv("code", "Ok"));
      } else {
        // An OK status still deserves a warning here: either requests were left unanswered or the
        // sending side had not gone yet.
        TOVREL_WARN(kStreamTarget, "model join stream ended");
      }
    } else if (waiters) {
      TOVREL_ERROR(kStreamTarget, "model join stream error from server",
                   log::kv("code", status_code_name(status.error_code())),
                   log::kv("message", status.error_message()),
                   log::kv("source", context().debug_error_string()));
    } else {
      TOVREL_DEBUG(kStreamTarget, "model join stream closed on teardown",
                   log::kv("code", status_code_name(status.error_code())),
                   log::kv("source", context().debug_error_string()));
    }
    // Waiters need a failure even when the call ended with OK, because their answers never came,
    // so OK becomes UNAVAILABLE. After an undecodable answer the waiters already hold the INTERNAL
    // status set by on_answer, and this does not replace it.
    fail_all_locked(status.ok()
                        ? ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, std::string(kStreamEnded))
                        : status);
  }

  // Empties pending first, so no waiter can be filled a second time by a later answer or by the
  // stream's end. Index 1 of Answer is the failure status, index 0 the response.
  void fail_all_locked(const ::grpc::Status& status) {
    auto taken = std::exchange(pending, {});
    for (auto& [id, waiter] : taken) {
      waiter->answer.emplace(std::in_place_index<1>, status);
      if (waiter->wake) waiter->wake->notify_one();
    }
  }
};

// ---------------------------------------------------------------------------
// JoinStream

JoinStream::JoinStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

JoinStream::~JoinStream() = default;  // a call not yet ended is cancelled with it

tl::expected<std::shared_ptr<JoinStream>, ::grpc::Status> JoinStream::open(
    std::shared_ptr<::grpc::Channel> channel, std::string_view authorization,
    const exec::CancellationToken* cancel) {
  auto impl = std::make_unique<Impl>(std::move(channel));
  // Remains valid after the unique_ptr is moved into the stream below, since the Impl itself does
  // not move.
  Impl& m = *impl;
  m.begin(authorization);
  // submit and close_requests call shared_from_this, so the stream must be owned by a shared_ptr
  // from the start.
  std::shared_ptr<JoinStream> stream(new JoinStream(std::move(impl)));

  exec::CancelRegistration on_cancel;
  // Covers the opening only. The registration is dropped before open returns, so cancelling this
  // token later does not end a stream that was handed out.
  if (cancel) on_cancel = cancel->on_cancel([&m] { m.context().TryCancel(); });
  // An accepting server sends its headers at once; a refusing one answers
  // with a status and no headers.
  bool no_headers = false;
  if (!m.await_headers(exec::deadline_after(kOpenLimit), nullptr)) {
    no_headers = true;
    // Cancelling makes the outstanding wait for headers finish, which is why the second wait can
    // go without a deadline.
    m.context().TryCancel();
    m.await_headers(exec::kNoDeadline, nullptr);
  }
  on_cancel.reset();
  bool taken = m.accepted();
  // A cancellation may land after the headers arrived, or after the callback was unregistered.
  // Checking the token once more keeps a cancelled caller from being given a running stream.
  if (taken && cancel && cancel->is_cancelled()) {
    m.context().TryCancel();
    taken = false;
  }
  if (taken) {
    m.opened();
    return stream;
  }
  ::grpc::Status status = m.finish_now();
  // Ended by our own cancellation at the limit: say why, not "CANCELLED".
  if (no_headers && status.error_code() == ::grpc::StatusCode::CANCELLED &&
      !(cancel && cancel->is_cancelled())) {
    return tl::unexpected(::grpc::Status(
        ::grpc::StatusCode::DEADLINE_EXCEEDED,
        fmt::format("the model server sent no headers for its Join stream within {}s",
                    kOpenLimit.count())));
  }
  // Other failures, such as a refusal by the server, reach the caller with their own status.
  if (!status.ok()) return tl::unexpected(std::move(status));
  return stream;  // accepted and ended in the same breath
}

tl::expected<PendingAnswer, JoinStream::SubmitError> JoinStream::submit(
    const pb::model::JoinRequest& request, const exec::CancellationToken* cancel,
    exec::Deadline send_until) {
  // For callers that have not computed the serialized size already; the other overload takes it as
  // an argument.
  return submit(request, request.ByteSizeLong(), cancel, send_until);
}

tl::expected<PendingAnswer, JoinStream::SubmitError> JoinStream::submit(
    const pb::model::JoinRequest& request, std::size_t size, const exec::CancellationToken* cancel,
    exec::Deadline send_until) {
  Impl& m = *impl_;
  ::grpc::ByteBuffer bytes;
  // Serialized before the lock is taken, so a large request does not hold up other threads using
  // the stream. A failure here is reported as Closed.
  if (!rpc::message_bytes(request, size, &bytes)) return tl::unexpected(SubmitError::Closed);
  std::condition_variable cv;
  exec::CancelRegistration on_cancel;
  // The callback refers to cv, so cv is declared first and destroyed last. The lock is declared
  // after both and so is released before the registration goes away.
  if (cancel) on_cancel = cancel->on_cancel([&m, &cv] { m.wake_waiter(cv); });
  auto lk = m.lock();
  m.look_locked(lk);
  if (m.closed_locked()) return tl::unexpected(SubmitError::Closed);
  const std::string& id = request.request_id();
  // Answers are matched by id alone, so two pending requests may not share one. An id that is only
  // in abandoned is accepted.
  if (m.pending.contains(id)) return tl::unexpected(SubmitError::InFlight);
  auto waiter = std::make_shared<detail::Waiter>();
  waiter->id = id;
  m.pending.emplace(id, waiter);  // before the request leaves: the answer always finds it
  const auto pushed =
      m.push_locked(lk, std::move(bytes), &waiter->queued_as, cv, send_until, cancel);
  if (pushed == Impl::Push::Sent) return PendingAnswer(shared_from_this(), std::move(waiter));
  // The push may wait for room, and pending can change meanwhile: the stream may have failed all
  // its waiters, and the id may have been taken by another submit. Comparing the waiter keeps this
  // from erasing someone else's entry.
  if (auto it = m.pending.find(id); it != m.pending.end() && it->second == waiter)
    m.pending.erase(it);
  switch (pushed) {
    case Impl::Push::Cancelled:
      return tl::unexpected(SubmitError::Cancelled);
    // send_until passed before the request could be pushed. The request is no longer registered,
    // so the caller may submit the same id again.
    case Impl::Push::TimedOut:
      return tl::unexpected(SubmitError::NoRoom);
    default:
      return tl::unexpected(SubmitError::Closed);
  }
}

std::optional<Answer> JoinStream::wait(detail::Waiter& waiter, exec::Deadline deadline,
                                       const exec::CancellationToken* cancel) {
  Impl& m = *impl_;
  std::condition_variable cv;
  exec::CancelRegistration on_cancel;
  if (cancel) on_cancel = cancel->on_cancel([&m, &cv] { m.wake_waiter(cv); });
  auto lk = m.lock();
  // Points at a condition variable on this thread's stack, and there is room for one, so only one
  // thread at a time may wait on a waiter.
  waiter.wake = &cv;
  const bool done =
      m.drive_until(lk, cv, deadline, cancel, [&] { return waiter.answer.has_value(); });
  // Cleared while the lock is still held; otherwise a later answer would notify a condition
  // variable that no longer exists.
  waiter.wake = nullptr;
  // The deadline or a cancellation ends only this wait. The request stays pending, so the caller
  // can wait again or give it up.
  if (!done) return std::nullopt;
  // An answer is handed out once: it is moved out, and the waiter has already left pending, so
  // nothing will fill it again.
  Answer out = std::move(*waiter.answer);
  waiter.answer.reset();
  return out;
}

// Three outcomes: an answered or failed request needs nothing, one still queued is withdrawn, and
// one already written is recorded so that on_answer drops its answer silently.
void JoinStream::abandon(const std::shared_ptr<detail::Waiter>& waiter) {
  Impl& m = *impl_;
  auto lk = m.lock();
  auto it = m.pending.find(waiter->id);
  if (it == m.pending.end() || it->second != waiter) return;  // answered, or the stream ended
  m.pending.erase(it);
  // Found by its number: a request left queued by a waiter that got its
  // answer and went may share this waiter's address, never its number.
  if (m.unqueue_locked(waiter->queued_as)) return;  // never written: no answer will come
  // on_answer or on_end has already cleared the abandoned records, and no answer will come to
  // remove a new one.
  if (m.closed_locked()) return;
  ++m.abandoned[waiter->id];
  ++m.abandoned_total;
}

// Leaves the call itself open and records nothing as abandoned, so a late answer whose id is no
// longer pending is logged and discarded by on_answer.
void JoinStream::fail_all_pending(const ::grpc::Status& status) {
  auto lk = impl_->lock();
  impl_->fail_all_locked(status);
}

void JoinStream::fail_all_pending() {
  fail_all_pending(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, std::string(kStreamEnded)));
}

bool JoinStream::ended() const {
  auto lk = impl_->lock();
  return impl_->closed_locked();
}

ClientStream::State JoinStream::state() const { return impl_->state(); }

// Leaves out abandoned requests, unlike answers_due.
std::size_t JoinStream::pending() const {
  auto lk = impl_->lock();
  return impl_->pending.size();
}

void JoinStream::close_requests() {
  // The server ends the call once it has answered what it was sent; the
  // call is read to its end off the caller's thread.
  impl_->close_sending(shared_from_this(), kSendersGoneLimit);
}

// ---------------------------------------------------------------------------
// PendingAnswer

PendingAnswer& PendingAnswer::operator=(PendingAnswer&& other) noexcept {
  // Without this check, assigning an object to itself would abandon its own request. Otherwise the
  // request held so far is given up before the other is taken over, and the source is left empty.
  if (this != &other) {
    abandon();
    stream_ = std::move(other.stream_);
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

PendingAnswer::~PendingAnswer() { abandon(); }

// Harmless after the answer was received, since the waiter is no longer in pending, and harmless
// when repeated, since both pointers are cleared. The stream is released last because this may be
// the final reference to it.
void PendingAnswer::abandon() {
  if (stream_ && waiter_) stream_->abandon(waiter_);
  waiter_.reset();
  stream_.reset();
}

std::optional<Answer> PendingAnswer::wait_until(exec::Deadline deadline,
                                                const exec::CancellationToken* cancel) {
  // An empty or moved-from object answers at once with a CANCELLED status instead of nullopt,
  // which would read as a wait that ran out.
  if (!stream_ || !waiter_)
    return Answer(std::in_place_index<1>,
                  ::grpc::Status(::grpc::StatusCode::CANCELLED, "abandoned"));
  return stream_->wait(*waiter_, deadline, cancel);
}

// The reference is into the waiter, so copy the id if it is needed after this object is destroyed,
// assigned to or abandoned.
const std::string& PendingAnswer::request_id() const noexcept {
  static const std::string kNone;
  return waiter_ ? waiter_->id : kNone;
}

}  // namespace tovrel::rpc::model
