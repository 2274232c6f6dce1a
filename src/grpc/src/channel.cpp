#include "tovrel/grpc/channel.hpp"

#include <chrono>
#include <optional>

#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_callback.h>

#include "tovrel/env/v1/env.grpc.pb.h"
#include "tovrel/proto/pb.hpp"
#include "tovrel/proto/services.hpp"

namespace tovrel::rpc {

namespace {

constexpr int kKeepAliveTimeMs = 30'000;
constexpr int kKeepAliveTimeoutMs = 10'000;
constexpr int kConnectTimeoutMs = 10'000;
constexpr auto kConnectLimit = std::chrono::milliseconds(kConnectTimeoutMs);

// gRPC's own description of why the channel has no connection: what a call
// that does not wait for the channel is told. The probe carries an empty
// environment handshake, which any server of ours refuses without effect
// (a model server does not know the method).
std::optional<std::string> connect_failure_text(const std::shared_ptr<::grpc::Channel>& channel,
                                                std::chrono::milliseconds limit) {
  auto stub = pb::env::EnvService::NewStub(channel);
  ::grpc::ClientContext context;
  context.set_wait_for_ready(false);
  context.set_deadline(std::chrono::system_clock::now() + limit);
  pb::env::HandshakeResponse response;
  ::grpc::Status status = stub->Handshake(&context, pb::env::HandshakeRequest(), &response);
  if (status.error_code() == ::grpc::StatusCode::UNAVAILABLE ||
      status.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED) {
    return status.error_message().empty() ? std::string("transport error") : status.error_message();
  }
  return std::nullopt;  // the endpoint answered: connected
}

// gRPC keeps whether a call's answer was trailers-only on the call itself;
// only the reactor base of the callback API reads it out.
struct TrailersOnlyProbe final : ::grpc::internal::ClientReactor {
  void OnDone(const ::grpc::Status&) override {}
};

}  // namespace

std::string channel_target(std::string_view endpoint_uri) {
  if (endpoint_uri.starts_with("unix:")) return std::string(endpoint_uri);
  constexpr std::string_view kHttp = "http://";
  if (endpoint_uri.starts_with(kHttp)) endpoint_uri.remove_prefix(kHttp.size());
  return "dns:///" + std::string(endpoint_uri);
}

void apply_client_channel_settings(::grpc::ChannelArguments& args) {
  proto::apply_channel_settings(args);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepAliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepAliveTimeoutMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // The shortest time one connection attempt is given.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kConnectTimeoutMs);
  // Endpoints are dialled directly, whatever the proxy variables say.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
}

std::shared_ptr<::grpc::Channel> make_client_channel(const std::string& target) {
  ::grpc::ChannelArguments args;
  apply_client_channel_settings(args);
  return ::grpc::CreateCustomChannel(target, ::grpc::InsecureChannelCredentials(), args);
}

tl::expected<void, Error> connect_eagerly(const std::shared_ptr<::grpc::Channel>& channel) {
  const auto deadline = std::chrono::system_clock::now() + kConnectLimit;
  grpc_connectivity_state state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    const bool failed = state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN;
    if (failed || !channel->WaitForStateChange(state, deadline)) {
      auto text = connect_failure_text(
          channel, failed ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(100));
      if (!text) return {};
      return tl::unexpected(Error::transport(TransportError::ConnectFailed{std::move(*text)}));
    }
    state = channel->GetState(true);
  }
  return {};
}

bool refused_without_headers(::grpc::ClientContext& context) {
  TrailersOnlyProbe probe;
  return probe.InternalTrailersOnly(context.c_call());
}

}  // namespace tovrel::rpc
