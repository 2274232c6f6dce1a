#pragma once
// A scripted model endpoint for client tests: a plain gRPC C++ server whose
// Handshake and Join answers the test chooses. By default Join answers every
// request with its own kind (predict: `chunk` copies of action 1 for a
// Discrete(2) action space) and records what it received.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/model/v1/model.grpc.pb.h"
#include "tovrel/proto/handshake.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/proto/services.hpp"
#include "tovrel/spaces/builders.hpp"

namespace tovrel::testing::model_peer {

using namespace std::chrono_literals;
using Stream = ::grpc::ServerReaderWriter<pb::model::JoinResponse, pb::model::JoinRequest>;

inline spaces::SpaceSpec discrete(std::int64_t n) { return *spaces::DiscreteBuilder{n}.build(); }

// The answer of the request's own kind.
inline pb::model::JoinResponse auto_answer(const pb::model::JoinRequest& request, int chunk,
                                           bool history) {
  pb::model::JoinResponse r;
  r.set_request_id(request.request_id());
  switch (request.kind_case()) {
    case pb::model::JoinRequest::kResolveAdapter:
      if (history)
        r.mutable_resolve_adapter()->mutable_history()->add_keys("obs");
      else
        r.mutable_resolve_adapter();
      break;
    case pb::model::JoinRequest::kPredict: {
      auto* p = r.mutable_predict();
      *p->mutable_context() = request.predict().context();
      std::vector<spaces::SpaceValue> one{spaces::SpaceValue::discrete(1)};
      for (int i = 0; i < chunk; ++i)
        *p->add_actions() = *rpc::wire::encode_batched_partial_values(one, discrete(2));
      break;
    }
    case pb::model::JoinRequest::kResetAdapter:
      r.mutable_reset_adapter();
      break;
    case pb::model::JoinRequest::kReleaseAdapter:
      r.mutable_release_adapter();
      break;
    default:
      r.mutable_error()->set_message("unexpected");
  }
  return r;
}

class Peer final : public pb::model::ModelService::Service {
 public:
  // Replaces the whole Join handler (the default answers every request).
  using JoinScript = std::function<::grpc::Status(::grpc::ServerContext*, Stream*, Peer&)>;

  Peer() {
    ::grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.SetMaxReceiveMessageSize(proto::kMaxMessageBytes);  // as our servers take
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~Peer() override { stop(); }

  void stop() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 2s);
    // The handlers have returned; taking the lock makes that visible to
    // ThreadSanitizer, which does not see into gRPC.
    std::lock_guard g(m_);
    received_.clear();
    authorization_.reset();
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Settings (before the client connects).
  std::vector<std::string> editions = proto::supported_workflow_editions();
  bool compatible = true;
  bool omit_base = false;
  std::string refusal;
  int chunk = 1;
  bool history = false;
  JoinScript script;

  // What the peer saw.
  std::vector<pb::model::JoinRequest> received() {
    std::lock_guard g(m_);
    return received_;
  }
  std::optional<std::string> authorization() {
    std::lock_guard g(m_);
    return authorization_;
  }
  int joins() {
    std::lock_guard g(m_);
    return joins_;
  }
  bool wait_ended_joins(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return ended_joins_ >= n; });
  }
  // Reads one request on `stream`, recording it.
  std::optional<pb::model::JoinRequest> read(Stream* stream) {
    pb::model::JoinRequest r;
    if (!stream->Read(&r)) return std::nullopt;
    record(r);
    return r;
  }

  ::grpc::Status Handshake(::grpc::ServerContext* context, const pb::model::HandshakeRequest*,
                           pb::model::HandshakeResponse* response) override {
    note_auth(context);
    if (omit_base) return ::grpc::Status::OK;
    auto* base = response->mutable_base();
    base->set_compatible(compatible);
    base->set_error_message(refusal);
    for (const auto& e : editions) base->add_supported_workflow_editions(e);
    return ::grpc::Status::OK;
  }

  ::grpc::Status Join(::grpc::ServerContext* context, Stream* stream) override {
    note_auth(context);
    {
      std::lock_guard g(m_);
      ++joins_;
    }
    stream->SendInitialMetadata();  // as our servers do: the client waits for the headers
    ::grpc::Status status = ::grpc::Status::OK;
    if (script) {
      status = script(context, stream, *this);
    } else {
      while (auto r = read(stream)) stream->Write(auto_answer(*r, chunk, history));
    }
    std::lock_guard g(m_);
    ++ended_joins_;
    cv_.notify_all();
    return status;
  }

 private:
  void record(const pb::model::JoinRequest& r) {
    std::lock_guard g(m_);
    received_.push_back(r);
    cv_.notify_all();
  }
  void note_auth(::grpc::ServerContext* context) {
    std::lock_guard g(m_);
    auto it = context->client_metadata().find("authorization");
    if (it == context->client_metadata().end()) {
      authorization_.reset();
    } else {
      authorization_ = std::string(it->second.data(), it->second.size());
    }
  }

  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<pb::model::JoinRequest> received_;
  std::optional<std::string> authorization_;
  int joins_ = 0;
  int ended_joins_ = 0;
};

}  // namespace tovrel::testing::model_peer
