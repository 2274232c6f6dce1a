/*
 * Client for the model service: connect opens the channel, handshake checks compatibility and
 * opens one join stream, and the start methods then submit requests on that stream. Each start
 * method checks the state and the request locally, picks a request id and returns a PendingCall,
 * which later turns the answer into the expected response type or an Error. The methods without
 * the start prefix do the same and wait for the answer. Failures of the stream, errors reported by
 * the model and answers of the wrong kind stay distinct in the resulting Error.
 */
#include "tovrel/grpc/model/client.hpp"

#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "tovrel/base/try.hpp"
#include "tovrel/grpc/auth.hpp"
#include "tovrel/grpc/channel.hpp"
#include "tovrel/grpc/client_stream.hpp"
#include "tovrel/grpc/handshake_request.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/model/v1/model.grpc.pb.h"
#include "tovrel/proto/services.hpp"

namespace tovrel::rpc::model {

namespace {

constexpr std::string_view kTarget = "tovrel_grpc::model::client";

// Also used for requests refused on this side before sending, so a decode error from this client
// does not prove that the server sent bad data.
Error decode_error(std::string message) {
  return Error::protocol(ProtocolError::DecodeError{std::move(message)});
}

// Ties a response type to the name used in error messages, its case in the JoinResponse oneof and
// the way to move it out. The primary template has no body, so PendingCall cannot be built for a
// type without a specialization.
template <class T>
struct OpTraits;
template <>
struct OpTraits<pb::model::JoinResponse> {
  // Has neither accepted nor take, because wait_until hands a raw JoinResponse back whole.
  static constexpr std::string_view expected = "JoinResponse";
};
template <>
struct OpTraits<pb::model::ResolveAdapterResponse> {
  static constexpr std::string_view expected = "ResolveAdapterResponse";
  static constexpr auto accepted = pb::model::JoinResponse::kResolveAdapter;
  // Call it only after kind_case has matched accepted: mutable access to another member of a oneof
  // would clear what is set and return an empty message. The payload is moved out, so the response
  // must not be read for it again.
  static pb::model::ResolveAdapterResponse take(pb::model::JoinResponse& r) {
    return std::move(*r.mutable_resolve_adapter());
  }
};
template <>
struct OpTraits<pb::model::PredictResponse> {
  static constexpr std::string_view expected = "PredictResponse";
  static constexpr auto accepted = pb::model::JoinResponse::kPredict;
  static pb::model::PredictResponse take(pb::model::JoinResponse& r) {
    return std::move(*r.mutable_predict());
  }
};
template <>
struct OpTraits<pb::model::ResetAdapterResponse> {
  static constexpr std::string_view expected = "ResetAdapterResponse";
  static constexpr auto accepted = pb::model::JoinResponse::kResetAdapter;
  static pb::model::ResetAdapterResponse take(pb::model::JoinResponse& r) {
    return std::move(*r.mutable_reset_adapter());
  }
};
template <>
struct OpTraits<pb::model::ReleaseAdapterResponse> {
  static constexpr std::string_view expected = "ReleaseAdapterResponse";
  static constexpr auto accepted = pb::model::JoinResponse::kReleaseAdapter;
  static pb::model::ReleaseAdapterResponse take(pb::model::JoinResponse& r) {
    return std::move(*r.mutable_release_adapter());
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Checks and mappings

tl::expected<void, Error> validate_route(const pb::model::AdapterContext& context) {
  // Once this check has passed, route_request_id returns the id from the context and does not make
  // up one.
  if (context.env_id().empty()) return tl::unexpected(decode_error("model env_id is empty"));
  if (context.request_id().empty())
    return tl::unexpected(decode_error("model request_id is empty"));
  return {};
}

// Checks run from the outside in: context present, route ids filled, at least one episode, and
// each episode id non-empty and unique. The first failure is the one reported.
tl::expected<void, Error> validate_predict_route(const pb::model::PredictRequest& request) {
  if (!request.has_context())
    return tl::unexpected(decode_error("predict missing adapter context"));
  TOVREL_TRY(validate_route(request.context()));
  if (request.episode_info_size() == 0)
    return tl::unexpected(decode_error("model predict must include at least one episode_id"));
  // One lane, the common case, has nothing to repeat: no set to build.
  if (request.episode_info_size() == 1) {
    if (request.episode_info(0).episode_id().empty())
      return tl::unexpected(decode_error("model predict episode_info[0].episode_id is empty"));
    return {};
  }
  // The views point into the request's own strings, which is fine because the request is const
  // here and outlives the set.
  std::unordered_set<std::string_view> seen;
  for (int i = 0; i < request.episode_info_size(); ++i) {
    const std::string& id = request.episode_info(i).episode_id();
    if (id.empty())
      return tl::unexpected(
          decode_error(fmt::format("model predict episode_info[{}].episode_id is empty", i)));
    // insert reports false for an id already in the set: with the ids a, b, a the third entry
    // fails, and the message names a.
    if (!seen.insert(id).second)
      return tl::unexpected(
          decode_error(fmt::format("model predict has duplicate episode_id {}", debug_quote(id))));
  }
  return {};
}

// Takes the record by value so its strings can be moved out instead of copied. The recoverable
// flag is the one the model sent, and an unknown code becomes Unspecified.
Error model_error_to_grpc_error(pb::model::ModelError error) {
  ModelError out;
  out.code = model_error_code_from_proto(error.code());
  out.message = std::move(*error.mutable_message());
  out.is_recoverable = error.is_recoverable();
  if (!error.debug_info().empty()) out.debug_info = std::move(*error.mutable_debug_info());
  return Error{std::move(out)};
}

// ---------------------------------------------------------------------------
// PendingCall

template <class T>
std::optional<tl::expected<T, Error>> PendingCall<T>::wait_until(
    exec::Deadline deadline, const exec::CancellationToken* cancel) {
  // The result has two layers: nullopt says that there is no answer to report, while a present
  // value holds either the response or the Error that ended the call.
  auto got = answer_.wait_until(deadline, cancel);
  if (!got) return std::nullopt;
  // A status instead of a response means that the stream failed, not that the model refused this
  // one request. It is logged with the request id, since the Error returned does not carry it.
  if (auto* status = std::get_if<::grpc::Status>(&*got)) {
    TOVREL_ERROR(kTarget, "model join stream returned an error status",
                 log::kv("request_id", answer_.request_id()), log::kv("request_kind", kind_),
                 log::kv("code", status_code_name(status->error_code())),
                 log::kv("message", status->error_message()));
    return tl::expected<T, Error>(tl::unexpect, status_to_grpc_error(*status));
  }
  auto& response = std::get<pb::model::JoinResponse>(*got);
  using Traits = OpTraits<T>;
  // Has to be if constexpr: the other branch uses Traits::accepted and take, which the
  // JoinResponse traits lack. A raw caller therefore gets the model's error as a response of kind
  // kError, not as an Error.
  if constexpr (std::is_same_v<T, pb::model::JoinResponse>) {
    return tl::expected<T, Error>(std::move(response));
  } else {
    // Three outcomes in order: the expected payload, an error from the model, or any other kind. A
    // predict call answered with a reset response takes the last path and reports
    // "PredictResponse" as expected together with the kind that came.
    if (response.kind_case() == Traits::accepted)
      return tl::expected<T, Error>(Traits::take(response));
    if (response.kind_case() == pb::model::JoinResponse::kError)
      return tl::expected<T, Error>(
          tl::unexpect, model_error_to_grpc_error(std::move(*response.mutable_error())));
    return tl::expected<T, Error>(
        tl::unexpect, Error::protocol(ProtocolError::UnexpectedMessage{
                          std::string(Traits::expected), response_kind_debug(response)}));
  }
}

// The body of wait_until is in this source file, so each type used elsewhere has to be
// instantiated here; a new operation needs a line below as well as its OpTraits.
template class PendingCall<pb::model::JoinResponse>;
template class PendingCall<pb::model::ResolveAdapterResponse>;
template class PendingCall<pb::model::PredictResponse>;
template class PendingCall<pb::model::ResetAdapterResponse>;
template class PendingCall<pb::model::ReleaseAdapterResponse>;

// ---------------------------------------------------------------------------
// ModelClient

ModelClient::ModelClient(std::shared_ptr<::grpc::Channel> channel, std::string token)
    : channel_(std::move(channel)),
      token_(std::move(token)),
      counter_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

ModelClient::~ModelClient() = default;

// A URI that yields no channel is reported as an invalid address, and a failed connection as the
// error of connect_eagerly. The token is just stored here; its check comes when it is first used,
// in handshake.
tl::expected<ModelClient, Error> ModelClient::connect(std::string_view uri,
                                                      std::string_view token) {
  auto channel = make_client_channel(channel_target(uri));
  if (!channel)
    return tl::unexpected(Error::invalid_address(fmt::format("invalid endpoint uri {}", uri)));
  TOVREL_TRY(connect_eagerly(channel));
  return ModelClient(std::move(channel), std::string(token));
}

tl::expected<void, Error> ModelClient::authorized_request(::grpc::ClientContext& context) const {
  // An empty token means no authorization: the call goes out without that metadata entry. Any
  // other token has to pass the check before it is added.
  if (token_.empty()) return {};
  TOVREL_TRY(check_client_token(token_));
  context.AddMetadata(std::string(kAuthorizationKey), token_);
  return {};
}

// The counter starts at 0 and fetch_add returns the old value, so the first id is
// model-grpc-req-1. Relaxed order is enough, since the ids need to be distinct and order no other
// memory.
std::string ModelClient::next_request_id() {
  const std::uint64_t n = counter_->fetch_add(1, std::memory_order_relaxed) + 1;
  // n is 0 only when the counter held its maximum and the addition wrapped; going on would hand
  // out used ids again.
  if (n == 0) std::abort();  // the 64-bit id space is exhausted: a programming error
  return fmt::format("model-grpc-req-{}", n);
}

// The caller's id wins if there is one. A null context or an empty id falls back to a generated
// id.
std::string ModelClient::route_request_id(const pb::model::AdapterContext* context) {
  if (context && !context->request_id().empty()) return context->request_id();
  return next_request_id();
}

// Runs once per client: after success the state is no longer Connected, so a second call returns
// NotConnected. A failed call leaves state_ as it was, so it can be tried again.
tl::expected<void, Error> ModelClient::handshake(const exec::CancellationToken* cancel) {
  if (state_ != ClientState::Connected) return tl::unexpected(Error{ClientError::NotConnected});
  pb::model::HandshakeRequest request;
  *request.mutable_base() =
      proto::core_handshake_request(proto::kModelComponent, proto::CapabilityMap{});
  ::grpc::ClientContext context;
  TOVREL_TRY(authorized_request(context));
  // The callback refers to context on this stack frame, so it must be gone before context is.
  // Being declared later, the registration is also destroyed first if the function leaves early.
  exec::CancelRegistration registration;
  if (cancel) registration = cancel->on_cancel([&context] { context.TryCancel(); });
  ::grpc::ByteBuffer answer;
  ::grpc::Status status =
      call_raw_handshake(*channel_, proto::kModelHandshakePath, context, request, answer);
  // The call is over, so a cancel arriving from here on must not touch this context;
  // setup_join_stream receives the token itself.
  registration.reset();
  if (!status.ok()) return tl::unexpected(status_to_grpc_error(status));
  pb::model::HandshakeResponse response;
  TOVREL_TRY(decode_handshake_answer(answer, response));
  // An answer without a base cannot be judged compatible or not, so it counts as a failed
  // handshake and is tested before base is read.
  if (!response.has_base())
    return tl::unexpected(Error::handshake_failed("handshake response missing base"));
  if (!response.base().compatible())
    return tl::unexpected(Error::handshake_failed(response.base().error_message()));
  session_offer_.editions = proto::to_vector(response.base().supported_workflow_editions());
  // Ready is set after the stream has opened, so a client that passes ensure_ready has a sender_.
  TOVREL_TRY(setup_join_stream(cancel));
  state_ = ClientState::Ready;
  return {};
}

tl::expected<void, Error> ModelClient::setup_join_stream(const exec::CancellationToken* cancel) {
  // Checked again because the stream receives the token directly and does not go through
  // authorized_request.
  TOVREL_TRY(check_client_token(token_));
  auto opened = JoinStream::open(channel_, token_, cancel);
  if (!opened) return tl::unexpected(status_to_grpc_error(opened.error()));
  sender_ = std::make_shared<JoinSender>(std::move(*opened));
  return {};
}

// Null until a handshake has opened the stream.
std::shared_ptr<JoinStream> ModelClient::join_stream() const {
  return sender_ ? sender_->stream() : nullptr;
}

// Called first by the typed start methods, so a missing handshake is reported ahead of any fault
// in the request.
tl::expected<void, Error> ModelClient::ensure_ready() const {
  if (state_ == ClientState::Ready) return {};
  return tl::unexpected(Error{ClientError::NotHandshaked});
}

// Sends a request as the caller built it: no route check and no request id filled in. The state is
// not tested here either; start refuses when there is no sender_.
tl::expected<PendingCall<pb::model::JoinResponse>, Error> ModelClient::start_on_stream(
    pb::model::JoinRequest request, const exec::CancellationToken* cancel) {
  return start<pb::model::JoinResponse>(request, cancel);
}

tl::expected<pb::model::JoinResponse, Error> ModelClient::send_on_stream(
    pb::model::JoinRequest request) {
  auto call = TOVREL_TRY(start_on_stream(std::move(request)));
  return call.wait();
}

// The common end of the start methods. It refuses what can be refused locally, submits the request
// and maps the stream's submit errors to Error; a success means accepted by the stream, not
// answered.
template <class T>
tl::expected<PendingCall<T>, Error> ModelClient::start(const pb::model::JoinRequest& request,
                                                       const exec::CancellationToken* cancel,
                                                       exec::Deadline send_until) {
  const std::string_view kind = request_kind(request);
  if (!sender_) return tl::unexpected(Error{ClientError::NotHandshaked});
  // gRPC refuses to send a message above the channel's limit by ending the
  // whole call: such a request is refused here, and the stream goes on.
  const std::size_t size = request.ByteSizeLong();
  // A request of exactly kMaxMessageBytes still passes; one byte more is refused. The size is then
  // handed to submit along with the request.
  if (size > static_cast<std::size_t>(proto::kMaxMessageBytes))
    return tl::unexpected(Error::transport(TransportError::MessageTooLarge{
        size, static_cast<std::uint64_t>(proto::kMaxMessageBytes)}));
  auto sent = sender_->stream()->submit(request, size, cancel, send_until);
  if (!sent) {
    switch (sent.error()) {
      // Ids must be unique among the calls in flight on the stream, so a repeated id is refused
      // instead of leaving two calls under one id.
      case JoinStream::SubmitError::InFlight:
        return tl::unexpected(
            decode_error(fmt::format("request_id {} is already in flight on this stream",
                                     debug_quote(request.request_id()))));
      case JoinStream::SubmitError::Cancelled:
        return tl::unexpected(
            Error{Error::Cancelled{"cancelled while waiting to send the request"}});
      // Reported as Unavailable, which is_recoverable accepts: the stream itself is still up, just
      // full of unwritten requests.
      case JoinStream::SubmitError::NoRoom:
        return tl::unexpected(Error::transport(TransportError::Unavailable{fmt::format(
            "the model join stream holds {} requests not yet written", kClientStreamCapacity)}));
      // Leaves the switch for the shared return below, which reports a closed connection. That
      // kind is not recoverable.
      case JoinStream::SubmitError::Closed:
        break;
    }
    return tl::unexpected(Error::transport(TransportError::ConnectionClosed{}));
  }
  return PendingCall<T>(std::move(*sent), kind);
}

tl::expected<PendingCall<pb::model::ResolveAdapterResponse>, Error>
ModelClient::start_resolve_adapter(pb::model::ResolveAdapterRequest request,
                                   const exec::CancellationToken* cancel,
                                   exec::Deadline send_until) {
  TOVREL_TRY(ensure_ready());
  if (!request.has_context())
    return tl::unexpected(decode_error("resolve_adapter missing adapter context"));
  TOVREL_TRY(validate_route(request.context()));
  pb::model::JoinRequest join;
  // The id has to be read before the request is moved into join on the next line, or the context
  // would already be gone. The other start methods keep the same order.
  join.set_request_id(route_request_id(&request.context()));
  *join.mutable_resolve_adapter() = std::move(request);
  return start<pb::model::ResolveAdapterResponse>(join, cancel, send_until);
}

tl::expected<PendingCall<pb::model::PredictResponse>, Error> ModelClient::start_predict(
    pb::model::PredictRequest request, const exec::CancellationToken* cancel,
    exec::Deadline send_until) {
  TOVREL_TRY(ensure_ready());
  // Covers the presence of the context too, so no separate test is needed here, unlike in the
  // adapter calls.
  TOVREL_TRY(validate_predict_route(request));
  pb::model::JoinRequest join;
  join.set_request_id(route_request_id(&request.context()));
  *join.mutable_predict() = std::move(request);
  return start<pb::model::PredictResponse>(join, cancel, send_until);
}

// Works on a JoinRequest owned by the caller, so a large predict payload need not be moved or
// copied into a new envelope. The request id in it is overwritten from the context.
tl::expected<PendingCall<pb::model::PredictResponse>, Error> ModelClient::start_predict_in(
    pb::model::JoinRequest& join, const exec::CancellationToken* cancel,
    exec::Deadline send_until) {
  TOVREL_TRY(ensure_ready());
  // If predict was not set, join.predict() returns the default instance, which has no context, so
  // the call is refused here.
  TOVREL_TRY(validate_predict_route(join.predict()));
  join.set_request_id(route_request_id(&join.predict().context()));
  return start<pb::model::PredictResponse>(join, cancel, send_until);
}

// Same steps as start_resolve_adapter: state, context, route, id, then the move into the envelope.
tl::expected<PendingCall<pb::model::ResetAdapterResponse>, Error> ModelClient::start_reset_adapter(
    pb::model::ResetAdapterRequest request, const exec::CancellationToken* cancel,
    exec::Deadline send_until) {
  TOVREL_TRY(ensure_ready());
  if (!request.has_context())
    return tl::unexpected(decode_error("reset_adapter missing adapter context"));
  TOVREL_TRY(validate_route(request.context()));
  pb::model::JoinRequest join;
  join.set_request_id(route_request_id(&request.context()));
  *join.mutable_reset_adapter() = std::move(request);
  return start<pb::model::ResetAdapterResponse>(join, cancel, send_until);
}

// The checks match the other adapter calls. They concern the ids alone, so whether the adapter
// exists is for the model to answer.
tl::expected<PendingCall<pb::model::ReleaseAdapterResponse>, Error>
ModelClient::start_release_adapter(pb::model::ReleaseAdapterRequest request,
                                   const exec::CancellationToken* cancel,
                                   exec::Deadline send_until) {
  TOVREL_TRY(ensure_ready());
  if (!request.has_context())
    return tl::unexpected(decode_error("release_adapter missing adapter context"));
  TOVREL_TRY(validate_route(request.context()));
  pb::model::JoinRequest join;
  join.set_request_id(route_request_id(&request.context()));
  *join.mutable_release_adapter() = std::move(request);
  return start<pb::model::ReleaseAdapterResponse>(join, cancel, send_until);
}

// Blocking form of start_resolve_adapter. It passes neither a cancel token nor a send deadline, so
// the defaults apply; use the start method to control either. A request refused locally returns at
// once, before any wait.
tl::expected<pb::model::ResolveAdapterResponse, Error> ModelClient::resolve_adapter(
    pb::model::ResolveAdapterRequest request) {
  auto call = TOVREL_TRY(start_resolve_adapter(std::move(request)));
  return call.wait();
}

// Waits for its own answer before returning, so a single thread that wants several predictions in
// flight should use start_predict and keep the PendingCalls.
tl::expected<pb::model::PredictResponse, Error> ModelClient::predict(
    pb::model::PredictRequest request) {
  auto call = TOVREL_TRY(start_predict(std::move(request)));
  return call.wait();
}

tl::expected<pb::model::ResetAdapterResponse, Error> ModelClient::reset_adapter(
    pb::model::ResetAdapterRequest request) {
  auto call = TOVREL_TRY(start_reset_adapter(std::move(request)));
  return call.wait();
}

// An error the model sends back for the release comes out as a ModelError, whereas a reply of
// another kind is a protocol error.
tl::expected<pb::model::ReleaseAdapterResponse, Error> ModelClient::release_adapter(
    pb::model::ReleaseAdapterRequest request) {
  auto call = TOVREL_TRY(start_release_adapter(std::move(request)));
  return call.wait();
}

}  // namespace tovrel::rpc::model
