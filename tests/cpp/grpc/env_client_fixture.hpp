/*
 * Runs an EnvService inside the test process whose RPCs are first recorded and then handed to
 * function objects that a test can replace. PeerServer owns the service and serves it on a free
 * port; ready_client connects to such a target and completes the handshake. The default scripts
 * accept the handshake, echo steps and accept a shutdown, so a test replaces only the part it is
 * about. Handlers run on gRPC's threads: the records sit behind a mutex or in atomics, but the
 * scripts are not locked and must be replaced while no RPC is using them.
 */
#pragma once
// Helpers of the environment client tests: a scripted EnvService peer (for
// answers the real server never gives), log capture, and small builders.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "tovrel/grpc/env/client.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/proto/handshake.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/proto/services.hpp"

#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace tovrel::rpc::env::testing {

// gRPC shuts its core down when its last object goes, and then waits up to
// 10 s for sockets still closing; tests that start and stop many servers and
// clients keep it up for the whole binary, as a long-lived process does.
inline const bool kGrpcKeptUp = [] {
  // No grpc_shutdown pairs with this call, so gRPC's count of users cannot fall to zero. As an
  // inline variable it is initialised once per binary, however many files include it.
  grpc_init();
  return true;
}();

using JoinRW = ::grpc::ServerReaderWriter<pb::env::JoinResponse, pb::env::JoinRequest>;

using ::tovrel::test_support::eventually;
using ::tovrel::test_support::LogCapture;

// Holds what the client's handshake checks ask for: a spec with both an observation and an action
// space. Tests start from it and take one part away.
inline pb::core::EnvContract valid_contract(std::uint32_t num_envs = 1) {
  pb::core::EnvContract c;
  c.mutable_spec()->set_id("Scripted-v0");
  // One dimension of size 2. A handshake case overwrites index 0 of the shape, so at least one
  // entry must exist.
  c.mutable_spec()->mutable_observation_space()->add_shape(2);
  c.mutable_spec()->mutable_observation_space()->mutable_box();
  c.mutable_spec()->mutable_action_space()->mutable_discrete();
  c.set_num_envs(num_envs);
  return c;
}

// A compatible answer offering this build's edition.
inline pb::env::HandshakeResponse good_handshake(std::uint32_t num_envs = 1) {
  pb::env::HandshakeResponse r;
  r.mutable_base()->set_compatible(true);
  r.mutable_base()->add_supported_workflow_editions(std::string(proto::kWorkflowEdition));
  (*r.mutable_base()->mutable_capabilities())["subset_step"] = "true";
  *r.mutable_env_contract() = valid_contract(num_envs);
  return r;
}

// The answer of the request's own kind, under its id.
inline pb::env::JoinResponse answer_for(const pb::env::JoinRequest& request) {
  pb::env::JoinResponse r;
  r.set_request_id(request.request_id());
  switch (request.kind_case()) {
    case pb::env::JoinRequest::kStep:
      // The step's first leaf comes back as the observation, which lets a caller prove that it got
      // its own answer and not another's. A step without leaves yields one empty leaf.
      r.mutable_step()->mutable_observation()->add_leaves(request.step().action().leaves_size() > 0
                                                              ? request.step().action().leaves(0)
                                                              : std::string());
      r.mutable_step()->add_rewards(1.0);
      break;
    case pb::env::JoinRequest::kReset:
      r.mutable_reset();
      break;
    case pb::env::JoinRequest::kRender:
      r.mutable_render();
      break;
    case pb::env::JoinRequest::kClose:
      r.mutable_close();
      break;
    case pb::env::JoinRequest::kConfigure:
      r.mutable_configure();
      break;
    // A request without a kind gets an answer that carries only the id.
    case pb::env::JoinRequest::KIND_NOT_SET:
      break;
  }
  return r;
}

inline pb::env::StepRequest step_with(std::string payload) {
  pb::env::StepRequest s;
  s.mutable_action()->add_leaves(std::move(payload));
  return s;
}

// An EnvService whose answers each test scripts.
class ScriptedPeer final : public pb::env::EnvService::Service {
 public:
  // The script's status becomes the status of the RPC, so a test can fail the call as well as
  // change the answer.
  std::function<::grpc::Status(const pb::env::HandshakeRequest&, pb::env::HandshakeResponse*)>
      on_handshake = [](const pb::env::HandshakeRequest&, pb::env::HandshakeResponse* out) {
        *out = good_handshake();
        return ::grpc::Status::OK;
      };
  // The answer the default Join script gives each request (none: no answer).
  std::function<std::optional<pb::env::JoinResponse>(const pb::env::JoinRequest&)> respond =
      [](const pb::env::JoinRequest& r) {
        return std::optional<pb::env::JoinResponse>(answer_for(r));
      };
  // Default: records and answers every request until the client's half ends.
  std::function<::grpc::Status(::grpc::ServerContext*, JoinRW*)> on_join =
      [this](::grpc::ServerContext*, JoinRW* s) {
        // The headers go out before the first read, because the client waits for them while
        // opening the stream and takes a status without headers as a refusal.
        s->SendInitialMetadata();
        pb::env::JoinRequest r;
        while (s->Read(&r)) {
          // Recorded before it is answered, so a test that holds the answer is sure to find the
          // request in requests().
          record_request(r);
          // With no answer the caller is left waiting, while the stream goes on to the next
          // request.
          if (auto answer = respond(r)) s->Write(*answer);
        }
        client_half_closed = true;
        return ::grpc::Status::OK;
      };
  std::function<::grpc::Status(const pb::env::ShutdownRequest&, pb::env::ShutdownResponse*)>
      on_shutdown = [](const pb::env::ShutdownRequest&, pb::env::ShutdownResponse* out) {
        out->mutable_base()->set_accepted(true);
        return ::grpc::Status::OK;
      };

  // Raised on entry, before the script runs. A test can therefore wait for the counter to know
  // that a handler is inside while a gate still holds it.
  std::atomic<int> handshakes{0}, joins{0}, shutdowns{0};
  std::atomic<bool> client_half_closed{false};

  // Public because a test that replaces on_join has to record the requests itself if it wants them
  // in requests().
  void record_request(const pb::env::JoinRequest& r) {
    std::lock_guard g(mutex_);
    requests_.push_back(r);
  }
  // Returns a copy made under the lock, so the test can walk through it while handlers go on
  // adding.
  std::vector<pb::env::JoinRequest> requests() {
    std::lock_guard g(mutex_);
    return requests_;
  }
  pb::env::HandshakeRequest last_handshake() {
    std::lock_guard g(mutex_);
    return last_handshake_;
  }

  // The "authorization" entry of every call, in arrival order (none: absent).
  std::vector<std::optional<std::string>> authorizations() {
    std::lock_guard g(mutex_);
    return authorizations_;
  }
  std::vector<std::string> shutdown_reasons() {
    std::lock_guard g(mutex_);
    return reasons_;
  }

  ::grpc::Status Handshake(::grpc::ServerContext* ctx, const pb::env::HandshakeRequest* request,
                           pb::env::HandshakeResponse* response) override {
    record(*ctx);
    ++handshakes;
    {
      // The lock ends before the script is called. A script may block on a gate, and under the
      // lock it would stall the accessors that a waiting test uses.
      std::lock_guard g(mutex_);
      last_handshake_ = *request;
    }
    return on_handshake(*request, response);
  }
  ::grpc::Status Join(::grpc::ServerContext* ctx, JoinRW* stream) override {
    record(*ctx);
    ++joins;
    return on_join(ctx, stream);
  }
  ::grpc::Status Shutdown(::grpc::ServerContext* ctx, const pb::env::ShutdownRequest* request,
                          pb::env::ShutdownResponse* response) override {
    record(*ctx);
    ++shutdowns;
    {
      std::lock_guard g(mutex_);
      reasons_.push_back(request->base().reason());
    }
    return on_shutdown(*request, response);
  }

 private:
  void record(const ::grpc::ServerContext& ctx) {
    std::optional<std::string> value;
    // The metadata belongs to the call, so the value is copied into a string before it is stored.
    // An absent entry is kept as nullopt, distinct from an empty one.
    auto it = ctx.client_metadata().find("authorization");
    if (it != ctx.client_metadata().end())
      value = std::string(it->second.data(), it->second.size());
    std::lock_guard g(mutex_);
    authorizations_.push_back(std::move(value));
  }

  std::mutex mutex_;
  std::vector<std::optional<std::string>> authorizations_;
  std::vector<std::string> reasons_;
  std::vector<pb::env::JoinRequest> requests_;
  pb::env::HandshakeRequest last_handshake_;
};

// The scripted peer served on 127.0.0.1, port 0.
struct PeerServer {
  // Declared before `server` and so destroyed after it, as the server holds a pointer to the
  // service.
  ScriptedPeer peer;
  std::unique_ptr<::grpc::Server> server;
  int port = 0;

  // Returns nothing because a gtest ASSERT leaves the function with a plain return, which only a
  // void function allows.
  void start() {
    ::grpc::ServerBuilder builder;
    proto::apply_service_settings(builder);
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&peer);
    server = builder.BuildAndStart();
    ASSERT_TRUE(server) << "scripted peer did not start";
  }
  std::string target() const { return "tcp://127.0.0.1:" + std::to_string(port); }
  ~PeerServer() {
    // Running calls get two seconds to end and are then cancelled, which makes a Join script that
    // sits in Read see false and return. The check covers a server that was not started.
    if (server) server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }
};

// A client connected to `target` and handshaken.
inline EnvClient ready_client(const std::string& target, std::string_view token = {}) {
  // With the default empty token the calls carry no "authorization" entry at all.
  auto client = EnvClient::connect_with_token(target, token);
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().to_string());
  auto hs = client->handshake();
  EXPECT_TRUE(hs.has_value()) << (hs ? "" : hs.error().to_string());
  return std::move(*client);
}

}  // namespace tovrel::rpc::env::testing
