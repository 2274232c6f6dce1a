#include "tovrel/grpc/env/server.hpp"
#include "tovrel/proto/pb.hpp"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "tovrel/exec/thread.hpp"
#include "tovrel/grpc/auth.hpp"
#include "tovrel/grpc/wire/spaces.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/proto/handshake.hpp"
#include "tovrel/proto/peer_info.hpp"
#include "tovrel/proto/services.hpp"

namespace tovrel::rpc::env {

namespace {

// How often a waiting Join handler looks at its call's cancellation.
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

using JoinStream = ::grpc::ServerReaderWriter<pb::env::JoinResponse, pb::env::JoinRequest>;

// One Join session: the requests of one stream, the operations it has in
// flight, and what it releases when it ends.
class JoinSession : public std::enable_shared_from_this<JoinSession> {
 public:
  JoinSession(RequestContext context, JoinStream* stream, JoinSlotGuard slot, ActivityFinishedGuard idle)
      : context_(std::move(context)), stream_(stream), slot_(std::move(slot)), idle_(std::move(idle)) {}

  const RequestContext& context() const { return context_; }

  bool receiver_gone() const { return receiver_gone_.load(); }
  void mark_receiver_gone() { receiver_gone_.store(true); }

  // Writes one answer; false when the stream is gone or refuses it.
  bool write(const pb::env::JoinResponse& response) {
    std::lock_guard g(write_mutex_);
    if (stream_ == nullptr) return false;
    return stream_->Write(response);
  }

  // After this, writers find the stream gone (the handler is about to return).
  void detach_stream() {
    std::lock_guard g(write_mutex_);
    stream_ = nullptr;
  }

  void operation_started() {
    std::lock_guard g(mutex_);
    ++in_flight_;
  }

  void operation_finished() {
    bool end_now = false;
    {
      std::lock_guard g(mutex_);
      --in_flight_;
      end_now = in_flight_ == 0 && closing_ && !ended_;
      if (end_now) ended_ = true;
      if (in_flight_ == 0) idle_cv_.notify_all();
    }
    if (end_now) end_session();
  }

  // Waits until no operation is in flight; false when the call was cancelled
  // first.
  bool wait_idle(const ::grpc::ServerContext& call) {
    std::unique_lock lk(mutex_);
    while (in_flight_ != 0) {
      idle_cv_.wait_for(lk, kCancelPoll);
      if (in_flight_ != 0 && call.IsCancelled()) return false;
    }
    return true;
  }

  // The session's loop has ended: finish now when nothing is in flight, else
  // when the last operation completes (on that operation's thread).
  void close() {
    bool end_now = false;
    {
      std::lock_guard g(mutex_);
      closing_ = true;
      end_now = in_flight_ == 0 && !ended_;
      if (end_now) ended_ = true;
    }
    if (end_now) end_session();
  }

 private:
  void end_session() {
    std::vector<pb::env::EpisodeMetadata> left;
    {
      std::lock_guard g(context_.tracker->mutex);
      left = context_.tracker->tracker.complete_all("session ended");
    }
    if (!left.empty())
      TOVREL_INFO(kServerLogTarget, "completed episodes left active by an abruptly-ended session",
                  log::kv("episodes", left.size()));
    slot_.release();
    idle_.finish();
  }

  RequestContext context_;
  std::mutex write_mutex_;
  JoinStream* stream_;
  std::mutex mutex_;
  std::condition_variable idle_cv_;
  std::size_t in_flight_ = 0;
  bool closing_ = false;
  bool ended_ = false;
  std::atomic<bool> receiver_gone_{false};
  JoinSlotGuard slot_;
  ActivityFinishedGuard idle_;
};

bool is_lane_request(const pb::env::JoinRequest& request) {
  if (request.kind_case() == pb::env::JoinRequest::kReset) return request.reset().env_indices_size() > 0;
  if (request.kind_case() == pb::env::JoinRequest::kStep) return request.step().env_indices_size() > 0;
  return false;
}

std::string join_texts(const google::protobuf::RepeatedPtrField<std::string>& texts) {
  std::string out;
  for (int i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += texts.Get(i);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// GrpcEnvServer

GrpcEnvServer::GrpcEnvServer(std::shared_ptr<Environment> env, ShutdownTrigger shutdown, ServeOptions options,
                             std::optional<IdleSender> idle, exec::RuntimeHandle runtime)
    : options_(std::move(options)),
      token_(options_.token.value_or(std::string())),
      session_active_(std::make_shared<std::atomic<bool>>(false)),
      shutdown_(std::move(shutdown)),
      idle_(std::move(idle)) {
  context_.steps_lanes = env->steps_lanes();
  context_.env = std::move(env);
  context_.tracker = std::make_shared<TrackerCell>();
  context_.timers = std::move(runtime);
}

bool GrpcEnvServer::authorized(const ::grpc::ServerContext& context) const {
  if (token_.empty()) return true;
  const auto& metadata = context.client_metadata();
  std::optional<std::string_view> value;
  if (auto it = metadata.find(std::string(kAuthorizationKey)); it != metadata.end())
    value = std::string_view(it->second.data(), it->second.size());
  return bearer_token_matches(token_, presented_token(value));
}

::grpc::Status GrpcEnvServer::Handshake(::grpc::ServerContext* context, const pb::env::HandshakeRequest* request,
                                        pb::env::HandshakeResponse* response) {
  const bool has_peer = request->has_base() && request->base().has_peer_info();
  const pb::core::PeerInfo& peer =
      has_peer ? request->base().peer_info() : pb::core::PeerInfo::default_instance();
  log::Span span = TOVREL_SPAN(log::Level::Info, kServerLogTarget, "tovrel.grpc.server.handshake",
                               log::kv("peer_component", peer.component()),
                               log::kv("peer_version", peer.package_version()));
  auto entered = span.enter();
  if (!authorized(*context)) return ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "invalid env token");
  if (!request->has_base())
    return ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "handshake request missing base");
  const auto& base = request->base();
  TOVREL_INFO(kServerLogTarget,
              fmt::format("Handshake from {} v{} (protocol {}, offered editions [{}])", peer.component(),
                          peer.package_version(), base.protocol_generation(),
                          join_texts(base.supported_workflow_editions())));
  const bool compatible = proto::evaluate_handshake(base.protocol_generation());
  auto* out = response->mutable_base();
  out->set_compatible(compatible);
  *out->mutable_peer_info() = proto::peer_info(proto::kEnvComponent);
  for (auto& edition : proto::supported_workflow_editions()) out->add_supported_workflow_editions(std::move(edition));
  if (!compatible) {
    out->set_error_message(proto::generation_mismatch_message(base.protocol_generation()));
  } else {
    auto* contract = response->mutable_env_contract();
    *contract = wire::env_contract_to_proto(context_.env->contract());
    contract->set_num_envs(static_cast<std::uint32_t>(context_.env->lane_count()));
    // A lane endpoint steps single lanes: the runtime can then drive each lane on its own.
    if (context_.env->steps_lanes()) (*out->mutable_capabilities())[std::string(proto::kSubsetStepCapability)] = "true";
  }
  return ::grpc::Status::OK;
}

::grpc::Status GrpcEnvServer::Shutdown(::grpc::ServerContext* context, const pb::env::ShutdownRequest* request,
                                       pb::env::ShutdownResponse* response) {
  if (!authorized(*context)) return ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "invalid env token");
  if (!request->has_base())
    return ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "shutdown request missing base");
  auto* out = response->mutable_base();
  if (!options_.allow_remote_shutdown) {
    out->set_accepted(false);
    out->set_message("remote shutdown is disabled for this environment endpoint");
    return ::grpc::Status::OK;
  }
  const std::string& reason = request->base().reason();
  (void)shutdown_.trigger(reason.empty() ? std::string("remote shutdown") : std::string(reason));
  out->set_accepted(true);
  out->set_message(reason.empty() ? std::string("shutdown accepted") : fmt::format("shutdown accepted: {}", reason));
  return ::grpc::Status::OK;
}

::grpc::Status GrpcEnvServer::Join(::grpc::ServerContext* context, JoinStream* stream) {
  if (!authorized(*context)) return ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "invalid env token");
  bool expected = false;
  if (!session_active_->compare_exchange_strong(expected, true, std::memory_order_seq_cst)) {
    TOVREL_WARN(kServerLogTarget, "rejecting Join stream: environment already has an active session");
    return ::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION,
                          "environment already has an active Join session; only one client may be connected at a "
                          "time");
  }
  JoinSlotGuard slot(session_active_);
  send_idle_activity(idle_, IdleActivity::Started);
  ActivityFinishedGuard idle_guard(idle_);
  // The client learns at open time that it was admitted.
  stream->SendInitialMetadata();

  auto session = std::make_shared<JoinSession>(context_, stream, std::move(slot), std::move(idle_guard));
  const RequestContext& rc = session->context();
  bool cancelled = false;

  // Answers are written by whoever completes the operation (the environment's
  // thread, or this one when it answers at once), so the step path has one
  // thread hand-off each way at most. Lane requests run side by side; any
  // other request first waits for everything in flight, so it runs alone and
  // its answer leaves before the next request is handled.
  for (;;) {
    pb::env::JoinRequest request;
    if (!stream->Read(&request)) {
      if (context->IsCancelled()) TOVREL_DEBUG(kServerLogTarget, "join stream closed: call cancelled");
      break;
    }
    const bool lane = rc.steps_lanes && is_lane_request(request);
    if (!lane && !session->wait_idle(*context)) {
      cancelled = true;
      break;
    }
    if (session->receiver_gone()) break;
    const bool is_close = request.kind_case() == pb::env::JoinRequest::kClose;
    session->operation_started();
    handle_env_request(rc, std::move(request), [session, lane](pb::env::JoinResponse response) {
      // The operation counts as finished whatever happens while answering.
      struct Finished {
        JoinSession& s;
        ~Finished() { s.operation_finished(); }
      } finished{*session};
      if (!session->write(response)) {
        if (lane) {
          TOVREL_WARN(kServerLogTarget, "env join response receiver closed before a lane response could be delivered");
        } else {
          TOVREL_WARN(kServerLogTarget, "env join response receiver closed before response could be delivered");
          session->mark_receiver_gone();
        }
      }
    });
    if (is_close) break;  // its answer is delivered below; the session ends
  }

  // Answers still on their way are delivered while the stream lives, unless
  // the call is gone.
  if (!cancelled && !session->wait_idle(*context)) cancelled = true;
  session->detach_stream();
  session->close();
  return cancelled ? ::grpc::Status::CANCELLED : ::grpc::Status::OK;
}

std::unique_ptr<GrpcEnvServer> env_service_from_shared(std::shared_ptr<Environment> env, ShutdownTrigger shutdown,
                                                       ServeOptions options, std::optional<IdleSender> idle,
                                                       exec::RuntimeHandle runtime) {
  const auto raw = remote_shutdown_env_value();
  ServeOptions adjusted =
      apply_remote_shutdown_opt_in(std::move(options), raw ? std::optional<std::string_view>(*raw) : std::nullopt);
  if (adjusted.token && adjusted.token->empty()) adjusted.token.reset();
  return std::make_unique<GrpcEnvServer>(std::move(env), std::move(shutdown), std::move(adjusted), std::move(idle),
                                         std::move(runtime));
}

// ---------------------------------------------------------------------------
// EnvServer

EnvServer::EnvServer(std::shared_ptr<Environment> env, std::unique_ptr<Acceptor> listener, ServeOptions options,
                     std::unique_ptr<exec::Runtime> runtime)
    : env_(std::move(env)), listener_(std::move(listener)), options_(std::move(options)), runtime_(std::move(runtime)) {
  local_addr_ = listener_->local_addr();
}

tl::expected<std::unique_ptr<EnvServer>, Error> EnvServer::create(std::shared_ptr<Environment> env,
                                                                  std::unique_ptr<Acceptor> listener,
                                                                  ServeOptions options) {
  exec::RuntimeOptions rt;
  rt.name = "tovrel-env-rt";
  rt.worker_threads = 2;
  auto runtime = exec::Runtime::create(rt);
  if (!runtime) return tl::unexpected(Error::transport(TransportError::Io{IoError::other(runtime.error())}));
  return std::unique_ptr<EnvServer>(
      new EnvServer(std::move(env), std::move(listener), std::move(options), std::move(*runtime)));
}

EnvServer::~EnvServer() {
  if (thread_.joinable()) {
    (void)trigger_.trigger("drop");
    thread_.join();
  }
  release_listener(std::move(listener_));  // a server that never served
  runtime_.reset();
}

tl::expected<void, Error> EnvServer::serve() {
  if (served_.exchange(true) || !listener_)
    return tl::unexpected(Error::transport(TransportError::Unavailable{"environment server was already served"}));
  exec::CancellationToken stop;
  auto idle = start_idle_shutdown(options_.idle_timeout, trigger_, runtime_->handle(), stop);
  auto service = env_service_from_shared(env_, trigger_, options_, std::move(idle), runtime_->handle());

  ::grpc::ServerBuilder builder;
  proto::apply_service_settings(builder);
  apply_server_keepalive(builder);
  builder.RegisterService(service.get());
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    stop.cancel();
    return tl::unexpected(Error::transport(TransportError::BindFailed{"the gRPC server could not be started"}));
  }
  auto result = serve_until_shutdown(*server, std::move(listener_), trigger_, options_.drain_timeout,
                                     "tovrel-env-accept");
  server.reset();
  service.reset();
  stop.cancel();
  return result;
}

tl::expected<void, Error> EnvServer::start() {
  if (thread_.joinable() || served_.load())
    return tl::unexpected(Error::transport(TransportError::Unavailable{"environment server was already served"}));
  auto thread = exec::spawn_thread("tovrel-env-server", [this] { thread_result_ = serve(); });
  if (!thread) return tl::unexpected(Error::transport(TransportError::Io{IoError::other(thread.error())}));
  thread_ = std::move(*thread);
  return {};
}

bool EnvServer::shutdown(std::string_view reason) { return trigger_.trigger(std::string(reason)); }

tl::expected<void, Error> EnvServer::wait() {
  if (thread_.joinable()) thread_.join();
  if (!thread_result_) return {};
  return *thread_result_;
}

}  // namespace tovrel::rpc::env
