#include "tovrel/grpc/env/client.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "tovrel/base/try.hpp"
#include "tovrel/env/v1/env.grpc.pb.h"
#include "tovrel/grpc/address.hpp"
#include "tovrel/grpc/auth.hpp"
#include "tovrel/grpc/channel.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/proto/services.hpp"

namespace tovrel::rpc::env {

namespace {

constexpr std::string_view kTarget = "tovrel_grpc::env::client";

Error connection_closed() { return Error::transport(TransportError::ConnectionClosed{}); }

// Adds the token as "authorization" metadata; an empty token adds nothing.
// A token gRPC could not carry fails before anything is sent.
tl::expected<void, Error> authorize(::grpc::ClientContext& context, const std::string& token) {
  if (token.empty()) return {};
  if (auto ok = check_client_token(token); !ok) return ok;
  context.AddMetadata(std::string(kAuthorizationKey), token);
  return {};
}

// Cancels the gRPC call of `context` when the caller's token fires.
exec::CancelRegistration cancel_call_on(const exec::CancellationToken* cancel,
                                        ::grpc::ClientContext& context) {
  if (!cancel) return {};
  return cancel->on_cancel([&context] { context.TryCancel(); });
}

// The channel target gRPC understands for a parsed connect target.
std::string channel_uri(const EnvConnectTarget& target) {
  if (target.socket_path) return "unix:" + *target.socket_path;
  return channel_target(target.endpoint_uri);
}

void close_shared(Shared& shared) {
  shared.set_stream(std::nullopt);
  shared.set_state(ClientState::Closed);
}

template <class T>
struct OpTraits;
template <>
struct OpTraits<pb::env::StepResponse> {
  static constexpr std::string_view expected = "StepResponse";
  static constexpr auto accepted = pb::env::JoinResponse::kStep;
  static pb::env::StepResponse take(pb::env::JoinResponse& r) {
    return std::move(*r.mutable_step());
  }
};
template <>
struct OpTraits<pb::env::ResetResponse> {
  static constexpr std::string_view expected = "ResetResponse";
  static constexpr auto accepted = pb::env::JoinResponse::kReset;
  static pb::env::ResetResponse take(pb::env::JoinResponse& r) {
    return std::move(*r.mutable_reset());
  }
};
template <>
struct OpTraits<pb::env::RenderResponse> {
  static constexpr std::string_view expected = "RenderResponse";
  static constexpr auto accepted = pb::env::JoinResponse::kRender;
  static pb::env::RenderResponse take(pb::env::JoinResponse& r) {
    return std::move(*r.mutable_render());
  }
};
template <>
struct OpTraits<pb::env::CloseEnvsResponse> {
  static constexpr std::string_view expected = "CloseEnvsResponse";
  static constexpr auto accepted = pb::env::JoinResponse::kClose;
  static pb::env::CloseEnvsResponse take(pb::env::JoinResponse& r) {
    return std::move(*r.mutable_close());
  }
};

}  // namespace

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

tl::expected<void, Error> validate_env_contract(const pb::core::EnvContract& contract) {
  if (!contract.has_spec())
    return tl::unexpected(Error::handshake_failed("env_contract missing spec"));
  if (!contract.spec().has_observation_space())
    return tl::unexpected(Error::handshake_failed("env_contract missing observation_space"));
  if (!contract.spec().has_action_space())
    return tl::unexpected(Error::handshake_failed("env_contract missing action_space"));
  return {};
}

void apply_env_channel_settings(::grpc::ChannelArguments& args) {
  apply_client_channel_settings(args);
}

// ---------------------------------------------------------------------------
// Shared

Shared::Shared(ClientState state, std::optional<JoinStream> stream)
    : stream_(std::move(stream)), state_(static_cast<std::uint8_t>(state)) {}

std::optional<JoinStream> Shared::stream() const {
  std::lock_guard g(stream_mutex_);
  return stream_;
}

void Shared::set_stream(std::optional<JoinStream> stream) {
  std::optional<JoinStream> old;
  {
    std::lock_guard g(stream_mutex_);
    old = std::exchange(stream_, std::move(stream));
  }
  // The replaced handle is released outside the lock: the last one closes
  // the client's half of the call.
}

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

void Shared::set_state(ClientState state) noexcept {
  state_.store(static_cast<std::uint8_t>(state), std::memory_order_relaxed);
}

LastTiming Shared::last_timing() const {
  std::lock_guard g(timing_mutex_);
  return last_timing_;
}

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

std::optional<tl::expected<pb::env::JoinResponse, Error>> RoundTrip::wait_until(
    exec::Deadline deadline, const exec::CancellationToken* cancel) {
  auto op_entered = op_span_.enter();
  auto entered = span_.enter();
  if (!answer_) return std::nullopt;
  // The slot is read under the stream's lock (wait checks it there first).
  if (stream_.requests ? !stream_.requests->wait(*answer_, deadline, cancel) : !answer_->settled())
    return std::nullopt;
  stream_ = JoinStream{};  // the answer is in: let go of the stream
  if (!answer_->answer) {
    TOVREL_ERROR(kTarget, "env join stream closed while waiting for response",
                 log::kv("request_id", request_id_), log::kv("request_kind", kind_));
    return tl::expected<pb::env::JoinResponse, Error>(tl::unexpect, connection_closed());
  }
  Answer* got = &*answer_->answer;
  if (auto* status = std::get_if<::grpc::Status>(&*got)) {
    TOVREL_ERROR(kTarget, "env join stream returned an error status",
                 log::kv("request_id", request_id_), log::kv("request_kind", kind_),
                 log::kv("code", status_code_name(status->error_code())),
                 log::kv("message", status->error_message()));
    return tl::expected<pb::env::JoinResponse, Error>(tl::unexpect, status_to_grpc_error(*status));
  }
  return tl::expected<pb::env::JoinResponse, Error>(
      std::move(std::get<pb::env::JoinResponse>(*got)));
}

void RoundTrip::watch(std::shared_ptr<AnswerWatcher> watcher) {
  if (stream_.requests && answer_) {
    stream_.requests->watch(*answer_, std::move(watcher));
  } else {
    watcher->fire();
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// PendingCall

template <class T>
void PendingCall<T>::watch(std::shared_ptr<AnswerWatcher> watcher) {
  if (ready_) {
    watcher->fire();
    return;
  }
  trip_.watch(std::move(watcher));
}

template <class T>
tl::expected<T, Error> PendingCall<T>::wait() {
  return *wait_until(exec::kNoDeadline, nullptr);
}

template <class T>
std::optional<tl::expected<T, Error>> PendingCall<T>::wait_until(
    exec::Deadline deadline, const exec::CancellationToken* cancel) {
  if (ready_) {
    auto out = std::move(*ready_);
    ready_.reset();
    return out;
  }
  auto answer = trip_.wait_until(deadline, cancel);
  if (!answer) return std::nullopt;
  auto entered = trip_.op_span().enter();
  return finish(std::move(*answer));
}

template <class T>
tl::expected<T, Error> PendingCall<T>::finish(tl::expected<pb::env::JoinResponse, Error> answer) {
  if (!answer) return tl::unexpected(std::move(answer.error()));
  pb::env::JoinResponse& response = *answer;
  shared_->set_last_timing(timing_of(response));
  if constexpr (std::is_same_v<T, pb::env::CloseEnvsResponse>) close_shared(*shared_);
  using Traits = OpTraits<T>;
  if (response.kind_case() == Traits::accepted) return Traits::take(response);
  if (response.kind_case() == pb::env::JoinResponse::kError)
    return tl::unexpected(Error{proto_error_to_env_error(response.error())});
  return tl::unexpected(Error::protocol(ProtocolError::UnexpectedMessage{
      std::string(Traits::expected), response_kind_debug(response)}));
}

template class PendingCall<pb::env::StepResponse>;
template class PendingCall<pb::env::ResetResponse>;
template class PendingCall<pb::env::RenderResponse>;
template class PendingCall<pb::env::CloseEnvsResponse>;

// ---------------------------------------------------------------------------
// EnvClient

EnvClient::EnvClient(std::shared_ptr<::grpc::Channel> channel, std::string address,
                     std::string token)
    : channel_(std::move(channel)),
      address_(std::move(address)),
      token_(std::move(token)),
      shared_(std::make_shared<Shared>(ClientState::Connected, std::nullopt)) {}

EnvClient::~EnvClient() = default;

tl::expected<EnvClient, Error> EnvClient::connect_with_token(std::string_view target,
                                                             std::string_view token) {
  auto parsed = TOVREL_TRY(parse_env_connect_target(target));
  auto channel = make_client_channel(channel_uri(parsed));
  TOVREL_TRY(connect_eagerly(channel));
  return EnvClient(std::move(channel), std::move(parsed.display), std::string(token));
}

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

std::string EnvClient::next_request_id() {
  return fmt::format("grpc-req-{}", shared_->next_counter());
}

void EnvClient::close_local() { close_shared(*shared_); }
void EnvClient::detach() { close_shared(*shared_); }

tl::expected<EnvHandshake, Error> EnvClient::handshake(const exec::CancellationToken* cancel) {
  auto span = TOVREL_SPAN(log::Level::Info, kTarget, "tovrel.grpc.client.handshake",
                          log::kv("address", address_));
  auto entered = span.enter();
  if (state() != ClientState::Connected) return tl::unexpected(Error{ClientError::NotConnected});

  pb::env::HandshakeRequest request;
  *request.mutable_base() =
      proto::core_handshake_request(proto::kEnvComponent, proto::CapabilityMap{});
  ::grpc::ClientContext context;
  TOVREL_TRY(authorize(context, token_));
  auto registration = cancel_call_on(cancel, context);
  pb::env::HandshakeResponse response;
  ::grpc::Status status =
      pb::env::EnvService::NewStub(channel_)->Handshake(&context, request, &response);
  registration.reset();
  if (!status.ok()) return tl::unexpected(status_to_grpc_error(status));

  if (!response.has_base())
    return tl::unexpected(Error::handshake_failed("handshake response missing base"));
  const pb::core::HandshakeResponse& base = response.base();
  if (!base.compatible()) return tl::unexpected(Error::handshake_failed(base.error_message()));
  if (!response.has_env_contract())
    return tl::unexpected(Error::handshake_failed("no env_contract in response"));
  TOVREL_TRY(validate_env_contract(response.env_contract()));
  auto edition = proto::negotiate_workflow_edition(base.supported_workflow_editions());
  if (!edition) {
    return tl::unexpected(Error::handshake_failed(fmt::format(
        "no mutual workflow edition with the env: env offered [{}], this runtime supports [{}]",
        fmt::join(base.supported_workflow_editions(), ", "),
        fmt::join(proto::supported_workflow_editions(), ", "))));
  }

  EnvHandshake out;
  out.env_contract = std::move(*response.mutable_env_contract());
  out.selected_workflow_edition = std::move(*edition);
  out.offered.editions = proto::to_vector(base.supported_workflow_editions());
  out.capabilities = proto::CapabilityMap(base.capabilities().begin(), base.capabilities().end());
  out.num_envs = out.env_contract.num_envs() == 0 ? 1 : out.env_contract.num_envs();
  shared_->set_state(ClientState::Ready);
  return out;
}

tl::expected<void, Error> EnvClient::ensure_join_stream(const exec::CancellationToken* cancel) {
  if (shared_->stream()) return {};
  exec::FairLock lock;
  if (cancel) {
    auto got = shared_->join_lock().lock_until(exec::kNoDeadline, *cancel);
    if (!got)
      return tl::unexpected(Error{Error::Cancelled{"cancelled while opening the join stream"}});
    lock = std::move(*got);
  } else {
    lock = shared_->join_lock().lock();
  }
  if (shared_->stream()) return {};
  if (auto ok = check_client_token(token_); !ok) return ok;
  auto opened = open_join_stream(channel_, token_, cancel);
  if (!opened) return tl::unexpected(status_to_grpc_error(opened.error()));
  shared_->set_stream(std::move(*opened));
  return {};
}

tl::expected<detail::RoundTrip, Error> EnvClient::submit(pb::env::JoinRequest request,
                                                         log::Span op_span,
                                                         const exec::CancellationToken* cancel) {
  const std::string_view kind = request_kind(request);
  std::string id = request.request_id();
  auto span = TOVREL_SPAN(log::Level::Info, kTarget, "tovrel.grpc.client.join_roundtrip",
                          log::kv("address", address_), log::kv("request_id", id),
                          log::kv("request_kind", kind));
  auto entered = span.enter();

  auto stream = shared_->stream();
  if (!stream) return tl::unexpected(Error{ClientError::NotHandshaked});
  auto sent = stream->requests->send(std::move(request), cancel);
  if (!sent) {
    switch (sent.error()) {
      case RequestSender::SendFailure::Ended:
        TOVREL_ERROR(kTarget, "env join stream already ended; cannot send request",
                     log::kv("request_id", id), log::kv("request_kind", kind));
        break;
      case RequestSender::SendFailure::Cancelled:
        return tl::unexpected(
            Error{Error::Cancelled{"cancelled while waiting to send the request"}});
      case RequestSender::SendFailure::Closed:
        TOVREL_ERROR(kTarget, "failed to send request because the env join stream is closed",
                     log::kv("request_id", id), log::kv("request_kind", kind));
        break;
    }
    return tl::unexpected(connection_closed());
  }
  return detail::RoundTrip(std::move(*stream), std::move(*sent), std::move(id), kind,
                           std::move(op_span), std::move(span));
}

tl::expected<pb::env::JoinResponse, Error> EnvClient::send_on_stream(pb::env::JoinRequest request) {
  auto trip = submit(std::move(request), log::Span(), nullptr);
  if (!trip) return tl::unexpected(std::move(trip.error()));
  return *trip->wait_until(exec::kNoDeadline, nullptr);
}

template <class T>
tl::expected<PendingCall<T>, Error> EnvClient::start(pb::env::JoinRequest request,
                                                     std::string_view span_name,
                                                     const exec::CancellationToken* cancel) {
  auto op_span = TOVREL_SPAN(log::Level::Info, kTarget, span_name, log::kv("address", address_));
  auto entered = op_span.enter();
  TOVREL_TRY(ensure_ready());
  TOVREL_TRY(ensure_join_stream(cancel));
  std::string id = next_request_id();
  request.set_request_id(id);
  auto trip = TOVREL_TRY(submit(std::move(request), op_span, cancel));
  return PendingCall<T>(shared_, std::move(trip), std::move(id));
}

tl::expected<PendingCall<pb::env::StepResponse>, Error> EnvClient::start_step(
    pb::env::StepRequest request, const exec::CancellationToken* cancel) {
  pb::env::JoinRequest join;
  *join.mutable_step() = std::move(request);
  return start<pb::env::StepResponse>(std::move(join), "tovrel.grpc.client.step", cancel);
}

tl::expected<PendingCall<pb::env::ResetResponse>, Error> EnvClient::start_reset(
    pb::env::ResetRequest request, const exec::CancellationToken* cancel) {
  pb::env::JoinRequest join;
  *join.mutable_reset() = std::move(request);
  return start<pb::env::ResetResponse>(std::move(join), "tovrel.grpc.client.reset", cancel);
}

tl::expected<PendingCall<pb::env::RenderResponse>, Error> EnvClient::start_render(
    pb::env::RenderRequest request, const exec::CancellationToken* cancel) {
  pb::env::JoinRequest join;
  *join.mutable_render() = std::move(request);
  return start<pb::env::RenderResponse>(std::move(join), "tovrel.grpc.client.render", cancel);
}

tl::expected<PendingCall<pb::env::CloseEnvsResponse>, Error> EnvClient::start_close(
    const exec::CancellationToken* cancel) {
  TOVREL_TRY(ensure_ready());
  if (!shared_->stream()) {
    // Nothing was ever sent on a stream: nothing to close remotely.
    close_local();
    PendingCall<pb::env::CloseEnvsResponse> done;
    done.ready_.emplace(pb::env::CloseEnvsResponse());
    return done;
  }
  pb::env::JoinRequest join;
  join.set_request_id(next_request_id());
  join.mutable_close()->set_reason("client close");
  std::string id = join.request_id();
  auto trip = TOVREL_TRY(submit(std::move(join), log::Span(), cancel));
  return PendingCall<pb::env::CloseEnvsResponse>(shared_, std::move(trip), std::move(id));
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

tl::expected<bool, Error> EnvClient::shutdown(std::string_view reason,
                                              const exec::CancellationToken* cancel) {
  if (state() == ClientState::Closed) return tl::unexpected(Error{ClientError::NotConnected});
  pb::env::ShutdownRequest request;
  request.mutable_base()->set_reason(std::string(reason));
  ::grpc::ClientContext context;
  TOVREL_TRY(authorize(context, token_));
  auto registration = cancel_call_on(cancel, context);
  pb::env::ShutdownResponse response;
  ::grpc::Status status =
      pb::env::EnvService::NewStub(channel_)->Shutdown(&context, request, &response);
  registration.reset();
  if (!status.ok()) return tl::unexpected(status_to_grpc_error(status));
  if (!response.has_base())
    return tl::unexpected(Error::handshake_failed("shutdown response missing base"));
  const bool accepted = response.base().accepted();
  if (accepted) close_local();
  return accepted;
}

}  // namespace tovrel::rpc::env
