/*
 * Runs the client side of an env session over gRPC: it connects a channel, agrees on a contract in
 * a unary handshake, then sends step, reset, render and close requests over one long-lived Join
 * stream. The client and its pending calls share one Shared object, which holds the lifecycle
 * state, the stream, an opening still in progress and the last timing. A request waits as an
 * Unsent record until the stream is open and accepts it; it then becomes a RoundTrip that waits on
 * an answer slot, and PendingCall turns the raw answer into the typed reply. Sending and waiting
 * can both stop at a deadline and be taken up again by the next wait. The start methods need a
 * successful handshake first, and a close wins over a handshake or an opening still under way.
 */
#include "tovrel/grpc/env/client.hpp"

#include <sys/un.h>

#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "tovrel/base/saturating.hpp"
#include "tovrel/base/text.hpp"
#include "tovrel/base/try.hpp"
#include "tovrel/env/v1/env.grpc.pb.h"
#include "tovrel/grpc/address.hpp"
#include "tovrel/grpc/auth.hpp"
#include "tovrel/grpc/channel.hpp"
#include "tovrel/grpc/handshake_request.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/proto/services.hpp"

namespace tovrel::rpc::env {

namespace {

constexpr std::string_view kTarget = "tovrel_grpc::env::client";
// "grpc-req-<n>", the ids the client makes from its counter (one for every request).
std::string request_id_text(std::uint64_t n) {
  constexpr std::string_view kPrefix = "grpc-req-";
  // No room asked for ahead: an id of up to six digits (15 bytes) fits the
  // string's inline room and allocates nothing.
  std::string id(kPrefix);
  base::append_decimal(id, n);
  return id;
}

Error connection_closed() { return Error::transport(TransportError::ConnectionClosed{}); }

// Adds the token as "authorization" metadata; an empty token adds nothing.
// A token gRPC could not carry fails before anything is sent.
tl::expected<void, Error> authorize(::grpc::ClientContext& context, const std::string& token) {
  if (token.empty()) return {};
  // Checked here because the token becomes a metadata value; on failure the context is left
  // without the header and the caller returns before making its call.
  if (auto ok = check_client_token(token); !ok) return ok;
  context.AddMetadata(std::string(kAuthorizationKey), token);
  return {};
}

// Cancels the gRPC call of `context` when the caller's token fires.
exec::CancelRegistration cancel_call_on(const exec::CancellationToken* cancel,
                                        ::grpc::ClientContext& context) {
  if (!cancel) return {};
  // The callback holds `context` by reference, so the registration must end before the context
  // does. Callers declare it after the context and reset it as soon as the call returns.
  return cancel->on_cancel([&context] { context.TryCancel(); });
}

// The channel target gRPC understands for a parsed connect target.
std::string channel_uri(const EnvConnectTarget& target) {
  return channel_target(target.socket_path ? "unix:" + *target.socket_path : target.endpoint_uri);
}

void close_shared(Shared& shared) { shared.close(); }

// Ties a reply type to the JoinResponse case that answers it, for PendingCall::finish. `take` may
// run only once the case has matched `accepted`: on another case the mutable accessor would
// discard what is there and switch the message to an empty reply. A new kind of request needs its
// own specialization.
template <class T>
struct OpTraits;
template <>
struct OpTraits<pb::env::StepResponse> {
  static constexpr std::string_view expected = "StepResponse";
  static constexpr auto accepted = pb::env::JoinResponse::kStep;
  static pb::env::StepResponse&& take(pb::env::JoinResponse& r) {
    return std::move(*r.mutable_step());
  }
};
template <>
struct OpTraits<pb::env::ResetResponse> {
  static constexpr std::string_view expected = "ResetResponse";
  static constexpr auto accepted = pb::env::JoinResponse::kReset;
  static pb::env::ResetResponse&& take(pb::env::JoinResponse& r) {
    return std::move(*r.mutable_reset());
  }
};
template <>
struct OpTraits<pb::env::RenderResponse> {
  static constexpr std::string_view expected = "RenderResponse";
  static constexpr auto accepted = pb::env::JoinResponse::kRender;
  static pb::env::RenderResponse&& take(pb::env::JoinResponse& r) {
    return std::move(*r.mutable_render());
  }
};
template <>
struct OpTraits<pb::env::CloseEnvsResponse> {
  static constexpr std::string_view expected = "CloseEnvsResponse";
  static constexpr auto accepted = pb::env::JoinResponse::kClose;
  static pb::env::CloseEnvsResponse&& take(pb::env::JoinResponse& r) {
    return std::move(*r.mutable_close());
  }
};

}  // namespace

// The endpoint total and the lane skew are copied only when the answer carries them, so a missing
// one keeps the default of LastTiming and is not turned into a measured zero.
LastTiming timing_of(const pb::env::JoinResponse& response) {
  LastTiming timing;
  if (response.has_endpoint_total_ns()) timing.endpoint_total_ns = response.endpoint_total_ns();
  timing.phases.decode_ns = response.decode_ns();
  timing.phases.user_ns = response.user_ns();
  timing.phases.encode_ns = response.encode_ns();
  timing.phases.queue_ns = response.queue_ns();
  if (response.has_lane_skew_ns()) timing.phases.lane_skew_ns = response.lane_skew_ns();
  return timing;
}

// Checks presence only, in order, so the error names the first missing part. It runs before
// validate_lane_count, which measures the observation space.
tl::expected<void, Error> validate_env_contract(const pb::core::EnvContract& contract) {
  if (!contract.has_spec())
    return tl::unexpected(Error::handshake_failed("env_contract missing spec"));
  if (!contract.spec().has_observation_space())
    return tl::unexpected(Error::handshake_failed("env_contract missing observation_space"));
  if (!contract.spec().has_action_space())
    return tl::unexpected(Error::handshake_failed("env_contract missing action_space"));
  return {};
}

namespace {

using base::saturating_add;
using base::saturating_mul;

std::uint64_t dtype_bytes(pb::spaces::DType dtype) {
  switch (dtype) {
    case pb::spaces::DTYPE_BOOL:
    case pb::spaces::DTYPE_UINT8:
    case pb::spaces::DTYPE_INT8:
      return 1;
    case pb::spaces::DTYPE_UINT16:
    case pb::spaces::DTYPE_INT16:
    case pb::spaces::DTYPE_FLOAT16:
      return 2;
    case pb::spaces::DTYPE_UINT64:
    case pb::spaces::DTYPE_INT64:
    case pb::spaces::DTYPE_FLOAT64:
      return 8;
    default:
      return 4;  // 32-bit types, and unspecified (read as float32)
  }
}

// The bytes one value of the space takes at least on the wire: the fixed
// leaves' elements (0 for what has no fixed size).
std::uint64_t min_value_bytes(const pb::spaces::SpaceSpec& space, int depth = 0) {
  // The spec comes from the peer, so the recursion is bounded. Anything nested deeper counts as 0,
  // which keeps the sum a lower bound.
  if (depth > 64) return 0;
  std::uint64_t sum = 0;
  switch (space.spec_case()) {
    case pb::spaces::SpaceSpec::kDict:
      // A container adds no bytes of its own; its size is the sum of its children. A dict of a
      // float32 [4] and a uint8 [2] counts 16 + 2 = 18.
      for (const auto& child : space.dict().spaces())
        sum = saturating_add(sum, min_value_bytes(child, depth + 1));
      return sum;
    case pb::spaces::SpaceSpec::kTuple:
      for (const auto& child : space.tuple().spaces())
        sum = saturating_add(sum, min_value_bytes(child, depth + 1));
      return sum;
    case pb::spaces::SpaceSpec::kText:
    case pb::spaces::SpaceSpec::SPEC_NOT_SET:
      return 0;
    // A discrete value counts 8 bytes whatever dtype the spec names.
    case pb::spaces::SpaceSpec::kDiscrete:
      return 8;
    default:
      break;
  }
  // Starting at 1 makes an empty shape a single element. A uint8 shape of [84, 84, 3] gives 84 *
  // 84 * 3 * 1 = 21168 bytes.
  std::uint64_t elements = 1;
  for (std::int64_t dim : space.shape()) {
    // Must come before the cast: a dimension of -1 would become a huge unsigned number and have
    // the contract refused as too large. A zero dimension holds no elements anyway.
    if (dim <= 0) return 0;
    elements = saturating_mul(elements, static_cast<std::uint64_t>(dim));
  }
  // Multi-binary elements count one byte each, whatever the dtype says.
  const std::uint64_t width =
      space.spec_case() == pb::spaces::SpaceSpec::kMultiBinary ? 1 : dtype_bytes(space.dtype());
  return saturating_mul(elements, width);
}

}  // namespace

// Refuses at handshake time an env whose answers could not fit in one message, instead of letting
// the first step fail. With a float32 observation of shape [4], a lane takes 10 + 16 = 26 bytes,
// so 1000 lanes need at least 26000.
tl::expected<void, Error> validate_lane_count(const pb::core::EnvContract& contract) {
  // An announced count of 0 means one lane; handshake() applies the same rule when it fills in its
  // result.
  const std::uint64_t lanes = contract.num_envs() == 0 ? 1 : contract.num_envs();
  if (lanes > kMaxLanes) {
    return tl::unexpected(Error::handshake_failed(fmt::format(
        "env announced num_envs={}, above the {} lanes a client takes", lanes, kMaxLanes)));
  }
  // A step answer carries a reward (8 bytes) and two flags per lane, and
  // each lane's observation.
  std::uint64_t per_lane = 10;
  if (contract.has_spec())
    per_lane = saturating_add(per_lane, min_value_bytes(contract.spec().observation_space()));
  // Saturating, because a wrapped product could come out small and pass the limit below. An
  // overflow stays at the largest value and is refused.
  const std::uint64_t total = saturating_mul(per_lane, lanes);
  if (total > static_cast<std::uint64_t>(proto::kMaxMessageBytes)) {
    return tl::unexpected(Error::handshake_failed(
        fmt::format("env announced num_envs={}: one answer for that many lanes takes at least {} "
                    "bytes, above the {}-byte message limit",
                    lanes, total, proto::kMaxMessageBytes)));
  }
  return {};
}

// Checks the episode records of a step answer before their lane numbers are used as indexes, and
// stops at the first bad one.
tl::expected<void, Error> check_completed_episodes(const pb::env::StepResponse& answer,
                                                   std::uint32_t num_envs) {
  for (const pb::env::EpisodeMetadata& episode : answer.completed_episodes()) {
    // Lanes count from 0, so with 4 lanes the index 3 is accepted and 4 is refused.
    if (episode.env_index() >= num_envs) {
      return tl::unexpected(Error::protocol(ProtocolError::OutOfRange{
          fmt::format("the env reported an episode completed on lane {}, but it serves {} lane(s)",
                      episode.env_index(), num_envs)}));
    }
    // The count is signed on the wire. Zero steps is accepted; only a negative count is refused.
    if (episode.step_count() < 0) {
      return tl::unexpected(Error::protocol(ProtocolError::OutOfRange{
          fmt::format("the env reported an episode completed on lane {} after {} steps",
                      episode.env_index(), episode.step_count())}));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Shared

Shared::Shared(ClientState state, std::optional<JoinStream> stream)
    : stream_(std::move(stream)), state_(static_cast<std::uint8_t>(state)) {}

// Returns a copy of the handle, so the caller's copy stays usable after the lock is released, even
// if another thread closes the client or replaces the stream.
std::optional<JoinStream> Shared::stream() const {
  std::lock_guard g(stream_mutex_);
  return stream_;
}

// Returns false only when a stream was offered to a closed client. Passing nullopt is accepted in
// every state, and that is how close() drops the current stream.
bool Shared::set_stream(std::optional<JoinStream> stream) {
  std::optional<JoinStream> old;
  bool kept = true;
  {
    std::lock_guard g(stream_mutex_);
    // A stream that finished opening after the client was closed (by
    // another thread) is not kept: held here, its session would stay open
    // on the endpoint until the client is destroyed. close() marks the
    // client closed before it takes this lock.
    if (stream && state() == ClientState::Closed) {
      // The refused stream moves into `old` as well, so it too is released after the lock.
      old = std::move(stream);
      kept = false;
    } else {
      old = std::exchange(stream_, std::move(stream));
    }
  }
  // The replaced handle is released outside the lock: the last one closes
  // the client's half of the call.
  return kept;
}

void Shared::close() {
  // The state must change before the stream is dropped. If an opener stores its stream first, the
  // next line removes it; if it takes the lock later, set_stream sees Closed and refuses. In the
  // reverse order a stream could slip in between the two steps and stay open.
  set_state(ClientState::Closed);
  set_stream(std::nullopt);
  // A Join call still opening that its caller stopped waiting for goes too.
  // When an opener holds the lock, it sees the client closed when its wait
  // ends and lets go of the call itself.
  if (auto locked = join_lock_.try_lock()) opening_.reset();
}

// The stored byte is a cast of ClientState, so the literals 0 and 1 must stay in step with the
// enumerators Connected and Ready. Any other value reads as closed.
ClientState Shared::state() const noexcept {
  switch (state_.load(std::memory_order_relaxed)) {
    case 0:
      return ClientState::Connected;
    case 1:
      return ClientState::Ready;
    default:
      return ClientState::Closed;
  }
}

// An unconditional store, which would overwrite Closed as well. A change that must not undo a
// close goes through mark_ready. Relaxed order is enough for the state alone, since the stream has
// its own mutex.
void Shared::set_state(ClientState state) noexcept {
  state_.store(static_cast<std::uint8_t>(state), std::memory_order_relaxed);
}

// Moves Connected to Ready without ever overwriting Closed, which a plain load followed by a store
// could do. A failed exchange puts the current value in `was`: if that is Ready, the next round
// exchanges Ready for Ready and succeeds; if it is Closed, the loop gives up with false. The weak
// form may also fail for no reason, which leaves `was` at Connected and simply tries again.
bool Shared::mark_ready() noexcept {
  auto was = static_cast<std::uint8_t>(ClientState::Connected);
  while (!state_.compare_exchange_weak(was, static_cast<std::uint8_t>(ClientState::Ready),
                                       std::memory_order_relaxed)) {
    if (was != static_cast<std::uint8_t>(ClientState::Connected) &&
        was != static_cast<std::uint8_t>(ClientState::Ready))
      return false;
  }
  return true;
}

LastTiming Shared::last_timing() const {
  std::lock_guard g(timing_mutex_);
  return last_timing_;
}

// Reads and clears under one lock, so a timing is handed out once and a later call gets the empty
// default until another answer arrives.
LastTiming Shared::take_last_timing() {
  std::lock_guard g(timing_mutex_);
  return std::exchange(last_timing_, LastTiming{});
}

void Shared::set_last_timing(LastTiming timing) {
  std::lock_guard g(timing_mutex_);
  last_timing_ = timing;
}

// ---------------------------------------------------------------------------
// One round trip

namespace detail {

RoundTrip::RoundTrip(JoinStream stream, std::shared_ptr<AnswerSlot> answer, std::string request_id,
                     std::string_view kind, log::Span op_span, log::Span span)
    : stream_(std::move(stream)),
      answer_(std::move(answer)),
      request_id_(std::move(request_id)),
      kind_(kind),
      op_span_(std::move(op_span)),
      span_(std::move(span)) {}

// An empty result means no answer within the limits, and the same trip can be waited on again. A
// filled one is final: the response is moved out of the slot, so it should be taken once.
std::optional<tl::expected<pb::env::JoinResponse, Error>> RoundTrip::wait_until(
    exec::Deadline deadline, const exec::CancellationToken* cancel) {
  // The operation's span is entered first, so the round trip's span and the errors logged below
  // nest inside it.
  auto op_entered = op_span_.enter();
  auto entered = span_.enter();
  // A trip that was never sent has no slot to wait on.
  if (!answer_) return std::nullopt;
  // The slot is read under the stream's lock (wait checks it there first).
  if (stream_.requests ? !stream_.requests->wait(*answer_, deadline, cancel) : !answer_->settled())
    return std::nullopt;
  stream_ = JoinStream{};  // the answer is in: let go of the stream
  // Settled without an answer means the stream ended before the reply came.
  if (!answer_->answer) {
    TOVREL_ERROR(kTarget, "env join stream closed while waiting for response",
                 log::kv("request_id", request_id_), log::kv("request_kind", kind_));
    return tl::expected<pb::env::JoinResponse, Error>(tl::unexpect, connection_closed());
  }
  // Points into the slot, which `answer_` keeps alive; letting go of the stream above does not
  // affect it.
  Answer* got = &*answer_->answer;
  if (auto* failure = std::get_if<ProtocolError>(&*got)) {
    TOVREL_ERROR(kTarget, "env join stream failed with a protocol error",
                 log::kv("request_id", request_id_), log::kv("request_kind", kind_),
                 log::kv("error", failure->to_string()));
    return tl::expected<pb::env::JoinResponse, Error>(tl::unexpect, Error{*failure});
  }
  if (auto* status = std::get_if<::grpc::Status>(&*got)) {
    TOVREL_ERROR(kTarget, "env join stream returned an error status",
                 log::kv("request_id", request_id_), log::kv("request_kind", kind_),
                 log::kv("code", status_code_name(status->error_code())),
                 log::kv("message", status->error_message()));
    return tl::expected<pb::env::JoinResponse, Error>(tl::unexpect, status_to_grpc_error(*status));
  }
  return std::optional<tl::expected<pb::env::JoinResponse, Error>>(
      std::in_place, std::move(std::get<pb::env::JoinResponse>(*got)));
}

// Once the stream has been let go, or when nothing was sent, no later event would wake the
// watcher. It is fired at once so that its owner comes back and calls wait_until.
void RoundTrip::watch(std::shared_ptr<AnswerWatcher> watcher) {
  if (stream_.requests && answer_) {
    stream_.requests->watch(*answer_, std::move(watcher));
  } else {
    watcher->fire();
  }
}

// Makes sure the shared Join stream is open. True means it is, false means the deadline or the
// cancellation came first, and an error means the opening failed or the client was closed.
tl::expected<bool, Error> open_until(const Endpoint& endpoint, Shared& shared,
                                     exec::Deadline deadline,
                                     const exec::CancellationToken* cancel) {
  // The common case after the first request, answered without taking the join lock.
  if (shared.stream()) return true;
  auto locked = cancel ? shared.join_lock().lock_until(deadline, *cancel)
                       : shared.join_lock().lock_until(deadline);
  if (!locked) return false;
  exec::FairLock lock = std::move(*locked);
  // Another caller may have opened the stream while this one waited for the lock; without this
  // second look a second call would be opened and would replace the first.
  if (shared.stream()) return true;
  // A bad token is reported here, before an opening is created with it.
  if (auto ok = check_client_token(endpoint.token); !ok) return tl::unexpected(ok.error());
  // An opening that an earlier caller stopped waiting for goes on: a server
  // slow to send its headers is waited for by each caller within its limit.
  std::shared_ptr<JoinOpening>& opening = shared.opening();
  if (!opening)
    opening = std::make_shared<JoinOpening>(endpoint.channel, endpoint.token, shared.lanes());
  // A reference into Shared, used only under the join lock. On a timeout the opening stays there
  // and the next caller goes on waiting for the same one.
  auto opened = opening->wait_until(deadline, cancel);
  if (!opened) {
    // A client closed meanwhile keeps no call opening.
    if (shared.state() == ClientState::Closed) opening.reset();
    return false;
  }
  // Finished, whether it succeeded or failed. Clearing it lets the next attempt after a failure
  // start a new call instead of reading the old result again.
  opening.reset();
  if (!*opened) return tl::unexpected(status_to_grpc_error(opened->error()));
  // Refused when the client was closed during the opening; the stream is then released by
  // set_stream.
  if (!shared.set_stream(std::move(**opened)))
    return tl::unexpected(Error{ClientError::NotConnected});
  return true;
}

// Opens the stream if needed and hands it the request. An empty result means neither an error nor
// a sent request: `unsent` still holds everything, and calling again with it continues the
// attempt.
tl::expected<std::optional<RoundTrip>, Error> send_until(const std::shared_ptr<Shared>& shared,
                                                         Unsent& unsent, exec::Deadline deadline,
                                                         const exec::CancellationToken* cancel) {
  // A call left unsent by a client closed since does not open a new stream.
  if (shared->state() == ClientState::Closed)
    return tl::unexpected(Error{ClientError::NotConnected});
  if (!TOVREL_TRY(open_until(*unsent.endpoint, *shared, deadline, cancel)))
    return std::optional<RoundTrip>();
  pb::env::JoinRequest& request = unsent.request;
  // The id is given on the first try and kept on later ones, so a request delayed by a deadline
  // does not use up a second number.
  if (request.request_id().empty()) request.set_request_id(request_id_text(shared->next_counter()));
  const std::string_view kind = request_kind(request);
  // Copied now, because the request is moved into the send below while the id is still needed for
  // the log lines and the round trip.
  std::string id = request.request_id();
  auto span = TOVREL_SPAN(log::Level::Info, kTarget, "tovrel.grpc.client.join_roundtrip",
                          log::kv("address", unsent.endpoint->address), log::kv("request_id", id),
                          log::kv("request_kind", kind));
  auto entered = span.enter();

  // Fetched again, since another thread may have closed the client after the stream was opened.
  // From here on this copy keeps the stream alive for the send.
  auto stream = shared->stream();
  if (!stream) return tl::unexpected(Error{ClientError::NotHandshaked});
  auto sent = stream->requests->send(std::move(request), cancel, deadline);
  if (!sent) {
    switch (sent.error()) {
      case RequestSender::SendFailure::Ended:
        TOVREL_ERROR(kTarget, "env join stream already ended; cannot send request",
                     log::kv("request_id", id), log::kv("request_kind", kind));
        break;
      case RequestSender::SendFailure::Cancelled:
      case RequestSender::SendFailure::TimedOut:
        // Trying again relies on `send` leaving the request untouched when it was cancelled or
        // timed out, although it is passed with std::move.
        return std::optional<RoundTrip>();  // the request is kept for the next try
      case RequestSender::SendFailure::Closed:
        TOVREL_ERROR(kTarget, "failed to send request because the env join stream is closed",
                     log::kv("request_id", id), log::kv("request_kind", kind));
        break;
    }
    return tl::unexpected(connection_closed());
  }
  // The operation's span leaves `unsent` only on success, so a request still waiting keeps it for
  // its next try.
  return std::optional<RoundTrip>(RoundTrip(std::move(*stream), std::move(*sent), std::move(id),
                                            kind, std::move(unsent.op_span), std::move(span)));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// PendingCall

template <class T>
void PendingCall<T>::watch(std::shared_ptr<AnswerWatcher> watcher) {
  // Only a close with no stream to talk to is ready from the start. A call not yet sent has an
  // empty trip, which also fires the watcher at once; the wait that follows is what sends the
  // request.
  if (ready_) {
    watcher->fire();
    return;
  }
  trip_.watch(std::move(watcher));
}

template <class T>
tl::expected<T, Error> PendingCall<T>::wait() {
  // With no deadline and no token nothing cuts the wait short, so the result is dereferenced
  // unchecked. This counts on the call's result not having been taken yet.
  return *wait_until(exec::kNoDeadline, nullptr);
}

// Tries to turn the unsent request into a round trip, and needs `unsent_` to be set. Success and
// failure both clear it; only a false result leaves it for another try.
template <class T>
tl::expected<bool, Error> PendingCall<T>::advance(exec::Deadline deadline,
                                                  const exec::CancellationToken* cancel) {
  auto sent = detail::send_until(shared_, *unsent_, deadline, cancel);
  if (!sent) {
    unsent_.reset();
    return tl::unexpected(std::move(sent.error()));
  }
  if (!*sent) return false;
  // The trip must be in place before `unsent_` is cleared, because an empty `unsent_` tells
  // wait_until to go straight to waiting for the answer.
  trip_ = std::move(**sent);
  unsent_.reset();
  return true;
}

// Resumes wherever the call stands: a ready result, a request still to send, or an answer to wait
// for. The same deadline covers sending and waiting, and an empty result leaves the call able to
// continue.
template <class T>
std::optional<tl::expected<T, Error>> PendingCall<T>::wait_until(
    exec::Deadline deadline, const exec::CancellationToken* cancel) {
  if (ready_) {
    auto out = std::move(*ready_);
    ready_.reset();
    return out;
  }
  if (unsent_) {
    auto sent = advance(deadline, cancel);
    if (!sent) return tl::expected<T, Error>(tl::unexpect, std::move(sent.error()));
    if (!*sent) return std::nullopt;
  }
  auto answer = trip_.wait_until(deadline, cancel);
  if (!answer) return std::nullopt;
  // The trip entered this span only while it waited, so it is entered again for the decoding step.
  auto entered = trip_.op_span().enter();
  return finish(std::move(*answer));
}

template <class T>
std::optional<tl::expected<T, Error>> PendingCall<T>::finish(
    tl::expected<pb::env::JoinResponse, Error>&& answer) {
  using Out = std::optional<tl::expected<T, Error>>;
  if (!answer) return Out(std::in_place, tl::unexpect, std::move(answer.error()));
  pb::env::JoinResponse& response = *answer;
  // Recorded before the kind is examined, so an answer that carries an error updates the timing
  // too.
  shared_->set_last_timing(timing_of(response));
  // Any answer to a close ends the client locally, even an error or an unexpected kind. A
  // transport failure has returned above and does not reach this line.
  if constexpr (std::is_same_v<T, pb::env::CloseEnvsResponse>) close_shared(*shared_);
  using Traits = OpTraits<T>;
  if (response.kind_case() == Traits::accepted)
    return Out(std::in_place, tl::in_place, Traits::take(response));
  if (response.kind_case() == pb::env::JoinResponse::kError) {
    // Swapped out before the error is built, so the interrupted episodes stay with the call, and
    // its holder can still read them after receiving the error.
    interrupted_.Swap(response.mutable_error()->mutable_interrupted_episodes());
    return Out(std::in_place, tl::unexpect, Error{proto_error_to_env_error(response.error())});
  }
  return Out(std::in_place, tl::unexpect,
             Error::protocol(ProtocolError::UnexpectedMessage{std::string(Traits::expected),
                                                              response_kind_debug(response)}));
}

// The member templates are defined in this source file, so other translation units link against
// these instantiations. A further reply type needs a line here as well as its OpTraits.
template class PendingCall<pb::env::StepResponse>;
template class PendingCall<pb::env::ResetResponse>;
template class PendingCall<pb::env::RenderResponse>;
template class PendingCall<pb::env::CloseEnvsResponse>;

// ---------------------------------------------------------------------------
// EnvClient

EnvClient::EnvClient(std::shared_ptr<::grpc::Channel> channel, std::string address,
                     std::string token)
    : endpoint_(std::make_shared<const detail::Endpoint>(
          detail::Endpoint{std::move(channel), std::move(address), std::move(token)})),
      shared_(std::make_shared<Shared>(ClientState::Connected, std::nullopt)) {}

EnvClient::~EnvClient() = default;

// Connects without a handshake: the client comes back in state Connected, and the start methods
// refuse it until handshake() has succeeded.
tl::expected<EnvClient, Error> EnvClient::connect_with_token(
    std::string_view target, std::string_view token, const exec::CancellationToken* cancel) {
  // The size test below uses >= because sun_path also holds the terminating zero. With the
  // 108-byte array of Linux, a path of 107 characters passes and one of 108 is refused.
  auto parsed = TOVREL_TRY(parse_env_connect_target(target));
  // gRPC turns a path that no socket address holds into a channel that
  // never connects yet passes the connect check, and whose calls fail with
  // an unrelated text; refuse it here as the failed connect it is.
  if (parsed.socket_path && parsed.socket_path->size() >= sizeof(sockaddr_un::sun_path))
    return tl::unexpected(connect_failed());
  auto channel = make_client_channel(channel_uri(parsed));
  TOVREL_TRY(connect_eagerly(channel, cancel));
  return EnvClient(std::move(channel), std::move(parsed.display), std::string(token));
}

// Tells the two refusals apart: a client that has not shaken hands yet gets NotHandshaked, a
// closed one NotConnected.
tl::expected<void, Error> EnvClient::ensure_ready() const {
  switch (state()) {
    case ClientState::Ready:
      return {};
    case ClientState::Connected:
      return tl::unexpected(Error{ClientError::NotHandshaked});
    case ClientState::Closed:
      break;
  }
  return tl::unexpected(Error{ClientError::NotConnected});
}

std::string EnvClient::next_request_id() { return request_id_text(shared_->next_counter()); }

void EnvClient::close_local() { close_shared(*shared_); }
void EnvClient::detach() { close_shared(*shared_); }

tl::expected<EnvHandshake, Error> EnvClient::handshake(const exec::CancellationToken* cancel) {
  auto span = TOVREL_SPAN(log::Level::Info, kTarget, "tovrel.grpc.client.handshake",
                          log::kv("address", endpoint_->address));
  auto entered = span.enter();
  // Runs once per client. One that is already Ready is refused as well as a closed one.
  if (state() != ClientState::Connected) return tl::unexpected(Error{ClientError::NotConnected});

  pb::env::HandshakeRequest request;
  *request.mutable_base() =
      proto::core_handshake_request(proto::kEnvComponent, proto::CapabilityMap{});
  ::grpc::ClientContext context;
  TOVREL_TRY(authorize(context, endpoint_->token));
  auto registration = cancel_call_on(cancel, context);
  ::grpc::ByteBuffer answer;
  ::grpc::Status status =
      call_raw_handshake(*endpoint_->channel, proto::kEnvHandshakePath, context, request, answer);
  // The call is over, so a token that fires from now on must not reach the context.
  registration.reset();
  if (!status.ok()) return tl::unexpected(status_to_grpc_error(status));
  pb::env::HandshakeResponse response;
  TOVREL_TRY(decode_handshake_answer(answer, response));

  if (!response.has_base())
    return tl::unexpected(Error::handshake_failed("handshake response missing base"));
  const pb::core::HandshakeResponse& base = response.base();
  // Tested before the contract, so an incompatible env is reported with its own message and not as
  // a missing contract.
  if (!base.compatible()) return tl::unexpected(Error::handshake_failed(base.error_message()));
  if (!response.has_env_contract())
    return tl::unexpected(Error::handshake_failed("no env_contract in response"));
  TOVREL_TRY(validate_env_contract(response.env_contract()));
  TOVREL_TRY(validate_lane_count(response.env_contract()));
  auto edition = proto::negotiate_workflow_edition(base.supported_workflow_editions());
  if (!edition) {
    return tl::unexpected(Error::handshake_failed(fmt::format(
        "no mutual workflow edition with the env: env offered [{}], this runtime supports [{}]",
        proto::list_peer_editions(base.supported_workflow_editions(),
                                  proto::EditionSpelling::Plain),
        fmt::join(proto::supported_workflow_editions(), ", "))));
  }

  EnvHandshake out;
  // The contract is moved out of the response here, so the lane count below is read from `out`.
  // `base` is a separate part of the response and stays valid.
  out.env_contract = std::move(*response.mutable_env_contract());
  out.selected_workflow_edition = std::move(*edition);
  out.offered.editions = proto::to_vector(base.supported_workflow_editions());
  out.capabilities = proto::CapabilityMap(base.capabilities().begin(), base.capabilities().end());
  out.num_envs = out.env_contract.num_envs() == 0 ? 1 : out.env_contract.num_envs();
  // Stored before the client becomes Ready, because a Join opening reads the lane count and
  // requests are accepted from that moment on.
  shared_->set_lanes(out.num_envs);
  // A client closed while the answer was on its way stays closed.
  if (!shared_->mark_ready()) return tl::unexpected(Error{ClientError::NotConnected});
  return out;
}

tl::expected<bool, Error> EnvClient::open_until(exec::Deadline deadline,
                                                const exec::CancellationToken* cancel) {
  return detail::open_until(*endpoint_, *shared_, deadline, cancel);
}

tl::expected<void, Error> EnvClient::ensure_join_stream(const exec::CancellationToken* cancel) {
  // With no deadline, false can only come from the cancellation, so it is reported as Cancelled.
  if (!TOVREL_TRY(open_until(exec::kNoDeadline, cancel)))
    return tl::unexpected(Error{Error::Cancelled{"cancelled while opening the join stream"}});
  return {};
}

// The raw path: it needs a stream that is already open and returns the response as it came. An
// error reply is therefore a value here, and no timing is recorded, unlike in PendingCall::finish.
tl::expected<pb::env::JoinResponse, Error> EnvClient::send_on_stream(pb::env::JoinRequest request) {
  if (!shared_->stream()) return tl::unexpected(Error{ClientError::NotHandshaked});
  detail::Unsent unsent{endpoint_, std::move(request), log::Span()};
  auto trip = TOVREL_TRY(detail::send_until(shared_, unsent, exec::kNoDeadline, nullptr));
  // Neither sending nor waiting has a limit here, so both optionals are dereferenced unchecked.
  return *trip->wait_until(exec::kNoDeadline, nullptr);
}

// Common path of step, reset and render. The request is tried once within `send_until`; if only
// that deadline passed, the call is still returned and its next wait goes on sending. A
// cancellation becomes an error, and the unsent call is dropped.
template <class T>
tl::expected<PendingCall<T>, Error> EnvClient::start(pb::env::JoinRequest&& request,
                                                     std::string_view span_name,
                                                     const exec::CancellationToken* cancel,
                                                     exec::Deadline send_until) {
  auto op_span =
      TOVREL_SPAN(log::Level::Info, kTarget, span_name, log::kv("address", endpoint_->address));
  auto entered = op_span.enter();
  TOVREL_TRY(ensure_ready());
  PendingCall<T> call(shared_, endpoint_, std::move(request), std::move(op_span));
  if (!TOVREL_TRY(call.advance(send_until, cancel))) {
    if (cancel && cancel->is_cancelled()) {
      // Whether a stream exists now tells which phase was interrupted: opening it, or waiting for
      // room to send on it.
      return tl::unexpected(
          Error{Error::Cancelled{shared_->stream() ? "cancelled while waiting to send the request"
                                                   : "cancelled while opening the join stream"}});
    }
    // Not sent by `send_until`: waiting on the call goes on with it.
  }
  return call;
}

tl::expected<PendingCall<pb::env::StepResponse>, Error> EnvClient::start_step(
    pb::env::StepRequest&& request, const exec::CancellationToken* cancel,
    exec::Deadline send_until) {
  // No request id is set here; send_until fills it in when the request is first tried. Reset and
  // render leave it to send_until in the same way.
  pb::env::JoinRequest join;
  *join.mutable_step() = std::move(request);
  return start<pb::env::StepResponse>(std::move(join), "tovrel.grpc.client.step", cancel,
                                      send_until);
}

tl::expected<PendingCall<pb::env::ResetResponse>, Error> EnvClient::start_reset(
    pb::env::ResetRequest request, const exec::CancellationToken* cancel,
    exec::Deadline send_until) {
  pb::env::JoinRequest join;
  *join.mutable_reset() = std::move(request);
  return start<pb::env::ResetResponse>(std::move(join), "tovrel.grpc.client.reset", cancel,
                                       send_until);
}

tl::expected<PendingCall<pb::env::RenderResponse>, Error> EnvClient::start_render(
    pb::env::RenderRequest request, const exec::CancellationToken* cancel,
    exec::Deadline send_until) {
  pb::env::JoinRequest join;
  *join.mutable_render() = std::move(request);
  return start<pb::env::RenderResponse>(std::move(join), "tovrel.grpc.client.render", cancel,
                                        send_until);
}

tl::expected<PendingCall<pb::env::CloseEnvsResponse>, Error> EnvClient::start_close(
    const exec::CancellationToken* cancel, exec::Deadline send_until) {
  TOVREL_TRY(ensure_ready());
  if (!shared_->stream()) {
    // Nothing was ever sent on a stream: nothing to close remotely.
    close_local();
    PendingCall<pb::env::CloseEnvsResponse> done;
    // The prepared result makes wait() return an empty reply without touching the network.
    done.ready_.emplace(pb::env::CloseEnvsResponse());
    return done;
  }
  pb::env::JoinRequest join;
  join.set_request_id(next_request_id());
  join.mutable_close()->set_reason("client close");
  // Close gets an empty operation span; only the round trip itself is traced.
  PendingCall<pb::env::CloseEnvsResponse> call(shared_, endpoint_, std::move(join), log::Span());
  // An error from `advance` returns at once. A passed deadline alone is no error: the close stays
  // pending, and the client becomes Closed only when an answer arrives.
  if (!TOVREL_TRY(call.advance(send_until, cancel)) && cancel && cancel->is_cancelled())
    return tl::unexpected(Error{Error::Cancelled{"cancelled while waiting to send the request"}});
  return call;
}

tl::expected<pb::env::StepResponse, Error> EnvClient::step(pb::env::StepRequest request) {
  auto call = TOVREL_TRY(start_step(std::move(request)));
  return call.wait();
}

tl::expected<pb::env::ResetResponse, Error> EnvClient::reset(pb::env::ResetRequest request) {
  auto call = TOVREL_TRY(start_reset(std::move(request)));
  return call.wait();
}

tl::expected<pb::env::RenderResponse, Error> EnvClient::render(pb::env::RenderRequest request) {
  auto call = TOVREL_TRY(start_render(std::move(request)));
  return call.wait();
}

tl::expected<pb::env::CloseEnvsResponse, Error> EnvClient::close() {
  auto call = TOVREL_TRY(start_close());
  return call.wait();
}

// Asks the endpoint itself to stop, through a unary call of its own and not the Join stream, so it
// works before the handshake as well as after it.
tl::expected<bool, Error> EnvClient::shutdown(std::string_view reason,
                                              const exec::CancellationToken* cancel) {
  if (state() == ClientState::Closed) return tl::unexpected(Error{ClientError::NotConnected});
  pb::env::ShutdownRequest request;
  request.mutable_base()->set_reason(std::string(reason));
  ::grpc::ClientContext context;
  TOVREL_TRY(authorize(context, endpoint_->token));
  auto registration = cancel_call_on(cancel, context);
  pb::env::ShutdownResponse response;
  ::grpc::Status status =
      pb::env::EnvService::NewStub(endpoint_->channel)->Shutdown(&context, request, &response);
  registration.reset();
  if (!status.ok()) return tl::unexpected(status_to_grpc_error(status));
  if (!response.has_base())
    return tl::unexpected(Error::handshake_failed("shutdown response missing base"));
  const bool accepted = response.base().accepted();
  // A refusal is a normal result: the function returns false, and the client keeps its state and
  // stream.
  if (accepted) close_local();
  return accepted;
}

}  // namespace tovrel::rpc::env
