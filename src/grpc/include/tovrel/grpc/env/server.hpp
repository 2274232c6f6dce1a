#pragma once
// The environment server: the gRPC service tovrel.env.v1.EnvService over one
// served Environment (Handshake, the single Join session, Shutdown), and
// EnvServer, which runs that service on a listener until its shutdown
// trigger fires.
//
//   auto listener = service::BoundListener::bind_tcp("127.0.0.1", 0);
//   auto server = EnvServer::create(env, make_acceptor(std::move(*listener)), options);
//   (*server)->start();                 // or serve() on the calling thread
//   ...
//   (*server)->shutdown();              // "local shutdown"
//   (*server)->wait();
//   env->close();                       // the host closes the environment
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/sync_stream.h>
#include <tl/expected.hpp>

#include "tovrel/exec/runtime.hpp"
#include "tovrel/grpc/cq_stream.hpp"
#include "tovrel/grpc/env/environment.hpp"
#include "tovrel/grpc/env/handler.hpp"
#include "tovrel/grpc/error.hpp"
#include "tovrel/grpc/lifecycle.hpp"
#include "tovrel/grpc/request_waits.hpp"
#include "tovrel/grpc/serve_options.hpp"
#include "tovrel/grpc/serving.hpp"
#include "tovrel/proto/pb.hpp"

namespace tovrel::rpc::env {

// Holds the server's single-session flag while a Join session lives; dropping
// it frees the endpoint for the next Join.
class JoinSlotGuard {
 public:
  JoinSlotGuard() = default;
  explicit JoinSlotGuard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  JoinSlotGuard(JoinSlotGuard&&) noexcept = default;
  JoinSlotGuard& operator=(JoinSlotGuard&& o) noexcept {
    if (this != &o) {
      release();
      flag_ = std::move(o.flag_);
    }
    return *this;
  }
  JoinSlotGuard(const JoinSlotGuard&) = delete;
  JoinSlotGuard& operator=(const JoinSlotGuard&) = delete;
  ~JoinSlotGuard() { release(); }

  void release() {
    if (flag_) flag_->exchange(false, std::memory_order_seq_cst);
    flag_.reset();
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Requests of a Join session read off the stream and not yet started; beyond
// them gRPC's flow control holds the client back.
inline constexpr std::size_t kJoinReadAhead = 4;

// Answers a Join session may owe at once: answers of requests still running
// and answers waiting to be written. No request starts while this many are
// owed, so a client that does not read its answers holds the session (and,
// through the read-ahead, itself) back instead of filling the server.
inline constexpr std::size_t kJoinAnswerBound = 64;

// The most fields a session decodes in one Join request, counted as
// count_request_fields counts them (request_fields.hpp) on an endpoint of
// `lanes` lanes: a request holds a few per lane (index, seed, episode id),
// one per leaf of its action and those of its reset options. Decoded, a
// message of tiny fields takes up to 32 times its size (a 256 MiB request of
// empty episode ids, 8 GiB); one that holds more ends the stream with
// RESOURCE_EXHAUSTED before protobuf reads it, as a message above the size
// limit does.
inline constexpr std::size_t kJoinRequestFields = std::size_t{1} << 20;
inline constexpr std::size_t kJoinRequestFieldsPerLane = 4;
inline std::size_t join_request_field_limit(std::uint64_t lanes) {
  return kJoinRequestFields + kJoinRequestFieldsPerLane * static_cast<std::size_t>(lanes);
}

// Join is served raw: the session parses each request itself (a malformed
// one ends the stream with INVALID_ARGUMENT, one of too many fields with
// RESOURCE_EXHAUSTED) and encodes each answer once.
using JoinServerCall = CqServerStream<::grpc::ByteBuffer, ::grpc::ByteBuffer>;
class JoinSession;

// The gRPC service of one served environment. Handshake and Shutdown run on
// gRPC's synchronous threads, taken at their headers as streamed unary calls
// of raw bytes (request_waits.hpp): the token is checked before the request
// is read, at most 64 calls of each wait for their request, and the
// Handshake request is decoded within a bound on its fields
// (handshake_request.hpp); a unary handler would have it decoded first. Join runs on the
// asynchronous API: each session is driven by one thread of ours that reads, writes and runs the
// environment work its requests allow inline (the environment's own thread, lent to the session,
// when the environment has one; otherwise a thread of the session). No method uses the callback
// API: its queue would be polled by threads of gRPC's own, which would then take a session's socket
// events and hand them to its driver (a wake-up each).
class GrpcEnvServer final
    : public pb::env::EnvService::WithRawMethod_Join<pb::env::EnvService::Service> {
 public:
  // `options` should already have passed apply_remote_shutdown_opt_in
  // (env_service_from_shared does it).
  GrpcEnvServer(std::shared_ptr<Environment> env, ShutdownTrigger shutdown, ServeOptions options,
                std::optional<IdleSender> idle, exec::RuntimeHandle runtime);

  // The Handshake call: the request, raw, is read only for an authorized caller.
  using RawUnaryCall = ::grpc::ServerUnaryStreamer<::grpc::ByteBuffer, ::grpc::ByteBuffer>;
  ::grpc::Status handshake(::grpc::ServerContext* context, RawUnaryCall* call);
  // The answer to a decoded Handshake request from an authorized caller.
  ::grpc::Status answer_handshake(const pb::env::HandshakeRequest& request,
                                  pb::env::HandshakeResponse& response) const;
  // The Shutdown call: the request, raw, is read only for an authorized caller.
  ::grpc::Status shutdown_call(::grpc::ServerContext* context, RawUnaryCall* call);
  // The token first (nothing of the request is read for a refused caller),
  // then the request, read while the call holds a place among `waits`.
  ::grpc::Status read_authorized(const std::shared_ptr<RequestWaits>& waits,
                                 ::grpc::ServerContext* context, RawUnaryCall* call,
                                 ::grpc::ByteBuffer& request, bool& received);
  // The answer to a decoded Shutdown request from an authorized caller.
  ::grpc::Status answer_shutdown(const pb::env::ShutdownRequest& request,
                                 pb::env::ShutdownResponse& response);

  const ServeOptions& options() const noexcept { return options_; }
  const SharedTracker& tracker() const noexcept { return context_.tracker; }
  bool session_active() const noexcept { return session_active_->load(); }
  // Whether a call the service was handed is not over yet: a Join session, or
  // a Handshake or Shutdown being answered (what a drain waits for).
  bool calls_open();
  const ShutdownTrigger& trigger() const noexcept { return shutdown_; }

  // Registers the service and the queue its Join calls arrive on; call
  // before BuildAndStart.
  void register_on(::grpc::ServerBuilder& builder);
  // Starts taking Join calls ("tovrel-env-join" thread); call after
  // BuildAndStart.
  tl::expected<void, Error> start_sessions();
  // Stops taking Join calls and lets go of the calls of sessions still
  // running (a session whose driver is inside the environment has its call
  // cancelled; the environment call finishes on its own); call after the
  // server's Shutdown and before the server is destroyed.
  void stop_sessions();

 private:
  bool authorized(const ::grpc::ServerContext& context) const;
  void accept_join(std::unique_ptr<JoinServerCall> call);

  ServeOptions options_;
  std::string token_;
  RequestContext context_;
  std::shared_ptr<std::atomic<bool>> session_active_;
  ShutdownTrigger shutdown_;
  std::optional<IdleSender> idle_;
  std::unique_ptr<::grpc::ServerCompletionQueue> join_cq_;
  std::unique_ptr<CqCallAcceptor<JoinServerCall>> join_acceptor_;
  exec::CancelRegistration join_nudge_;  // wakes the acceptor when shutdown begins
  std::mutex sessions_mutex_;
  std::vector<std::weak_ptr<JoinSession>> sessions_;
  std::atomic<std::size_t> unary_open_{0};  // Handshake and Shutdown calls in their handler
  // Handshake and Shutdown calls still waiting for their request, and what
  // cancels them once shutdown has begun (after the waits, so it goes first).
  std::shared_ptr<RequestWaits> handshake_waits_;
  std::shared_ptr<RequestWaits> shutdown_waits_;
  exec::CancelRegistration waits_stop_;
};

// Builds the service of one served environment: the options pass through the
// remote-shutdown opt-in with the current TOVREL_ALLOW_REMOTE_SHUTDOWN, and
// a fresh episode tracker is shared by all its sessions. `runtime` arms
// request deadlines. Never fails.
std::unique_ptr<GrpcEnvServer> env_service_from_shared(std::shared_ptr<Environment> env,
                                                       ShutdownTrigger shutdown,
                                                       ServeOptions options,
                                                       std::optional<IdleSender> idle,
                                                       exec::RuntimeHandle runtime);

// Serves one environment on one listener: its own runtime (request deadlines,
// the idle watcher), a port-less gRPC server fed by an accept thread, and the
// lifecycle of the options (idle shutdown, remote shutdown, drain time-out).
// It never closes the environment: the host does that after serving.
class EnvServer {
 public:
  static tl::expected<std::unique_ptr<EnvServer>, Error> create(std::shared_ptr<Environment> env,
                                                                std::unique_ptr<Acceptor> listener,
                                                                ServeOptions options = {});
  EnvServer(const EnvServer&) = delete;
  EnvServer& operator=(const EnvServer&) = delete;
  // A server still running is stopped with the reason "drop" and waited for.
  ~EnvServer();

  // The listener's address (TCP: the port the system chose).
  const std::optional<BindTarget>& local_addr() const noexcept { return local_addr_; }
  const ShutdownTrigger& trigger() const noexcept { return trigger_; }
  const std::shared_ptr<Environment>& environment() const noexcept { return env_; }

  // Serves on the calling thread until the trigger fires and the drain has
  // ended (or serving fails). A server serves once.
  tl::expected<void, Error> serve();
  // Serves on a background thread "tovrel-env-server".
  tl::expected<void, Error> start();
  // Fires the trigger; true when this call fired it.
  bool shutdown(std::string_view reason = "local shutdown");
  // Waits for the background thread of start() and returns its result.
  tl::expected<void, Error> wait();

 private:
  EnvServer(std::shared_ptr<Environment> env, std::unique_ptr<Acceptor> listener,
            ServeOptions options, std::unique_ptr<exec::Runtime> runtime);

  std::shared_ptr<Environment> env_;
  std::unique_ptr<Acceptor> listener_;
  ServeOptions options_;
  std::unique_ptr<exec::Runtime> runtime_;
  ShutdownTrigger trigger_;
  std::optional<BindTarget> local_addr_;
  std::atomic<bool> served_{false};
  std::thread thread_;
  std::optional<tl::expected<void, Error>> thread_result_;
};

}  // namespace tovrel::rpc::env
