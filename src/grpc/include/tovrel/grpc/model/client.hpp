#pragma once
/// The client of a model endpoint (tovrel.model.v1.ModelService).
///
///   auto client = ModelClient::connect("http://127.0.0.1:50051", "");
///   client->handshake();               // records the model's editions, opens Join
///   auto answer = client->predict(request);
///
/// Every route operation travels as one request on the Join stream and is
/// matched to its answer by request id. The calling thread writes its request
/// and reads its own answer (see JoinStream): there is no thread of the
/// client's own. A caller that bounds an operation starts it (start_predict
/// and friends) and waits on the PendingCall with its own deadline; dropping
/// the PendingCall abandons the request, and its late answer is dropped.
/// Any number of threads may have requests in flight at once, each under its
/// own id.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovrel/exec/cancel.hpp"
#include "tovrel/exec/time.hpp"
#include "tovrel/grpc/error.hpp"
#include "tovrel/grpc/model/stream.hpp"
#include "tovrel/proto/handshake.hpp"
#include "tovrel/proto/pb.hpp"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace tovrel::rpc::model {

/// Connected after connect, ready after the handshake opened the Join stream.
enum class ClientState : std::uint8_t { Connected, Ready };

/// The route checks made before a resolve, reset, release or close request:
/// env_id, then request_id non-empty (Protocol DecodeError).
tl::expected<void, Error> validate_route(const pb::model::AdapterContext& context);
/// The checks made before every predict request: context present, env_id and
/// request_id non-empty, at least one episode, episode ids non-empty and
/// distinct (Protocol DecodeError; the first failing check wins).
tl::expected<void, Error> validate_predict_route(const pb::model::PredictRequest& request);
/// A wire ModelError as the gRPC layer's Model error (codes 2-5, 10, 12, 13
/// keep their meaning, any other is Unspecified; empty debug text is none).
Error model_error_to_grpc_error(pb::model::ModelError error);

/// An operation sent on the Join stream, waiting for its answer.
template <class T>
class PendingCall {
 public:
  PendingCall() = default;
  PendingCall(PendingCall&&) noexcept = default;
  PendingCall& operator=(PendingCall&&) noexcept = default;

  /// The answer, or none when the deadline passed or `cancel` fired first;
  /// waiting again is allowed.
  std::optional<tl::expected<T, Error>> wait_until(exec::Deadline deadline,
                                                   const exec::CancellationToken* cancel = nullptr);
  /// The answer, however long it takes.
  tl::expected<T, Error> wait() { return *wait_until(exec::kNoDeadline); }
  const std::string& request_id() const noexcept { return answer_.request_id(); }

 private:
  friend class ModelClient;
  PendingCall(PendingAnswer answer, std::string_view kind)
      : answer_(std::move(answer)), kind_(kind) {}

  PendingAnswer answer_;
  std::string_view kind_;
};

class ModelClient {
 public:
  /// Builds the channel to `uri` ("http://host:port") with the client
  /// settings and connects it at once: Transport InvalidAddress for a target
  /// gRPC refuses, Transport ConnectFailed when no connection is made within
  /// 10 s. The token goes out as "authorization" with every call.
  static tl::expected<ModelClient, Error> connect(std::string_view uri, std::string_view token);

  ModelClient(ModelClient&&) noexcept = default;
  ModelClient& operator=(ModelClient&&) noexcept = default;
  ~ModelClient();

  ClientState state() const noexcept { return state_; }
  const std::string& token() const noexcept { return token_; }

  /// Handshakes as "tovrel-model", records the model's session offer and
  /// opens the Join stream; the client is ready afterwards. Client
  /// NotConnected unless Connected.
  tl::expected<void, Error> handshake(const exec::CancellationToken* cancel = nullptr);

  /// Prepares a call: the token as "authorization" metadata (nothing for an empty token);
  /// a token gRPC cannot carry fails with Transport InvalidAddress "invalid token".
  tl::expected<void, Error> authorized_request(::grpc::ClientContext& context) const;
  /// "model-grpc-req-1", "model-grpc-req-2", ... per client.
  std::string next_request_id();
  /// The context's request_id when present and not empty, else the next id.
  std::string route_request_id(const pb::model::AdapterContext* context);
  /// The editions the model offered in its handshake.
  proto::SessionOffer model_session_offer() const { return session_offer_; }

  /// Opens the Join stream (replacing, and so closing, an earlier one).
  tl::expected<void, Error> setup_join_stream(const exec::CancellationToken* cancel = nullptr);
  /// The open Join stream, if any (for inspection).
  std::shared_ptr<JoinStream> join_stream() const;

  /// Sends one request (its request_id set) and waits for its answer.
  tl::expected<pb::model::JoinResponse, Error> send_on_stream(pb::model::JoinRequest request);
  /// Sends one request; the caller waits. `cancel` abandons a wait for room
  /// in the full request queue.
  tl::expected<PendingCall<pb::model::JoinResponse>, Error> start_on_stream(
      pb::model::JoinRequest request, const exec::CancellationToken* cancel = nullptr);

  // The route operations: checked, sent under the context's request id, and
  // read back as the operation's own answer (an in-band ModelError becomes
  // the Model error; any other answer Protocol UnexpectedMessage).
  // A start waits for its request to be handed to gRPC at most until
  // `send_until`; past it the request stays queued, and goes out as the call
  // is waited for.
  tl::expected<PendingCall<pb::model::ResolveAdapterResponse>, Error> start_resolve_adapter(
      pb::model::ResolveAdapterRequest request, const exec::CancellationToken* cancel = nullptr,
      exec::Deadline send_until = exec::kNoDeadline);
  tl::expected<PendingCall<pb::model::PredictResponse>, Error> start_predict(
      pb::model::PredictRequest request, const exec::CancellationToken* cancel = nullptr,
      exec::Deadline send_until = exec::kNoDeadline);
  /// The same for a Join request already holding the predict, kept by the
  /// caller to be filled again for the next one: it is read, not taken, and
  /// its request_id is set from the predict's route.
  tl::expected<PendingCall<pb::model::PredictResponse>, Error> start_predict_in(
      pb::model::JoinRequest& join, const exec::CancellationToken* cancel = nullptr,
      exec::Deadline send_until = exec::kNoDeadline);
  tl::expected<PendingCall<pb::model::ResetAdapterResponse>, Error> start_reset_adapter(
      pb::model::ResetAdapterRequest request, const exec::CancellationToken* cancel = nullptr,
      exec::Deadline send_until = exec::kNoDeadline);
  tl::expected<PendingCall<pb::model::ReleaseAdapterResponse>, Error> start_release_adapter(
      pb::model::ReleaseAdapterRequest request, const exec::CancellationToken* cancel = nullptr,
      exec::Deadline send_until = exec::kNoDeadline);

  tl::expected<pb::model::ResolveAdapterResponse, Error> resolve_adapter(
      pb::model::ResolveAdapterRequest request);
  tl::expected<pb::model::PredictResponse, Error> predict(pb::model::PredictRequest request);
  tl::expected<pb::model::ResetAdapterResponse, Error> reset_adapter(
      pb::model::ResetAdapterRequest request);
  tl::expected<pb::model::ReleaseAdapterResponse, Error> release_adapter(
      pb::model::ReleaseAdapterRequest request);

 private:
  ModelClient(std::shared_ptr<::grpc::Channel> channel, std::string token);
  tl::expected<void, Error> ensure_ready() const;
  template <class T>
  tl::expected<PendingCall<T>, Error> start(const pb::model::JoinRequest& request,
                                            const exec::CancellationToken* cancel,
                                            exec::Deadline send_until = exec::kNoDeadline);

  std::shared_ptr<::grpc::Channel> channel_;
  std::string token_;
  proto::SessionOffer session_offer_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  std::shared_ptr<JoinSender> sender_;  // the request sender; absent until the Join stream opens
  ClientState state_ = ClientState::Connected;
};

}  // namespace tovrel::rpc::model
