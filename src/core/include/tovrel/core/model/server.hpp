#pragma once
/// Serving a model: the gRPC service tovrel.model.v1.ModelService (Handshake,
/// Join, Shutdown) beside the standard health service grpc.health.v1.Health,
/// on gRPC's asynchronous API driven by a thread of ours: a bound server
/// serves until the shutdown trigger fires, drains and closes the handler.
/// ModelWorker (worker.hpp) serves a handler this way or runs it locally.
///
///   auto bound = BoundModelServer::bind(handler,
///   ServeModelOptions::for_bind(rpc::TcpBind{"127.0.0.1", 0}));
///   // (*bound)->local_addr() is known here; serve() blocks until the trigger fires.
///   auto result = (*bound)->serve();
///
/// Each Join stream reads its requests in order on the driver thread and
/// admits each behind its route's gate and a permit of the stream's in-flight
/// limit. A request whose gate is open and whose handler lock is free runs on
/// the driver thread at once (one thread wake-up per direction); a request
/// that must wait continues by callback and runs on the blocking pool of the
/// shared model runtime, as do resolves and releases, which run beside the
/// model's work.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "tovrel/core/bound.hpp"
#include "tovrel/core/error.hpp"
#include "tovrel/core/model/handler.hpp"
#include "tovrel/core/model/requests.hpp"
#include "tovrel/core/serve_options.hpp"
#include "tovrel/exec/runtime.hpp"
#include "tovrel/grpc/address.hpp"
#include "tovrel/grpc/lifecycle.hpp"

namespace tovrel::service::model {

/// The per-stream limit of requests in flight when the options set none.
inline constexpr std::size_t kDefaultMaxInFlight = 32;
/// Answers buffered per stream before a finished request waits to hand its
/// answer over (and keeps its in-flight permit).
inline constexpr std::size_t kJoinResponseBuffer = 64;
/// Join streams one model server keeps open at once; a stream opened beyond
/// them is refused with RESOURCE_EXHAUSTED. Each open stream holds about
/// 15 KiB, so a client opening streams without end would otherwise take the
/// server's memory; a real deployment opens one per environment client.
inline constexpr std::size_t kMaxJoinStreams = 4096;
/// Health Watch streams one model server keeps open at once, the same way:
/// each holds about 14 KiB (a client opening 20,000 took 280 MB); a watch
/// opened beyond them is refused with RESOURCE_EXHAUSTED.
inline constexpr std::size_t kMaxWatchStreams = 4096;

/// Handshake, Shutdown and health Check calls of one model server that may
/// wait for their request at once, per method; a call beyond them is refused
/// with RESOURCE_EXHAUSTED. Each holds about 12 KiB, and many clients starting
/// at once (a burst of calls whose requests are already on their way) must
/// not be refused, so the bound is well above any such burst. Health Watch
/// calls count among kMaxWatchStreams from their headers on.
inline constexpr std::size_t kMaxWaitingUnaryCalls = 1024;

/// The capabilities a model server announces in its handshake.
inline constexpr std::string_view kConcurrentPredictCapability =
    "tovrel.model.concurrent_predict.v1";
inline constexpr std::string_view kObservationHistoryCapability =
    "tovrel.model.observation_history.v1";

/// The options of one serve call.
struct ServeModelOptions {
  /// In-flight limit, idle, drain and close time-outs, remote-shutdown permission.
  ServeOptions serve_options;
  /// The token callers must present as "authorization" (empty accepts everyone).
  std::string token;
  rpc::BindTarget bind;

  /// Default serve options (nothing limited, remote shutdown refused), no token.
  static ServeModelOptions for_bind(rpc::BindTarget bind);
  /// Replaces the core serve options.
  ServeModelOptions with_serve_options(ServeOptions options) &&;
};

/// The per-stream in-flight limit: 32 when unset, else at least 1.
std::size_t in_flight_limit(const ServeOptions& options);

/// Closes the handler under its lock and returns on_close's result.
tl::expected<void, Error> close_model(const ModelShared& shared);

/// A model bound to its listener, ready to serve once.
class BoundModelServer {
 public:
  /// Takes the handler's route set-up, arms idle shutdown and binds the
  /// listener (removing a dead Unix socket file first). A failure here serves
  /// nothing and does not close the handler.
  static tl::expected<std::unique_ptr<BoundModelServer>, Error> bind(
      std::shared_ptr<ModelHandler> handler, ServeModelOptions options);
  BoundModelServer(const BoundModelServer&) = delete;
  BoundModelServer& operator=(const BoundModelServer&) = delete;
  /// A server still serving on another thread must have ended first.
  ~BoundModelServer();

  /// The bound address (TCP: the port the system chose).
  const rpc::BindTarget& local_addr() const noexcept { return local_addr_; }
  /// Fires on an accepted remote Shutdown, on idle shutdown, or when the owner fires it.
  const rpc::ShutdownTrigger& trigger() const noexcept { return trigger_; }
  /// The routes every Join stream shares (for inspection).
  const std::shared_ptr<RouteMap>& routes() const noexcept { return shared_.routes; }

  /// Serves until the trigger fires, drains (bounded by the drain time-out
  /// when set), removes a Unix socket file, then closes the handler (bounded
  /// by the close time-out when set). Failures of serving and closing are
  /// joined under "model server failed". Serves once.
  tl::expected<void, Error> serve();

  /// Cancels every Join stream still open, as a drain time-out that runs out
  /// does: a drain then waits for no client to read its answers. For an owner
  /// that must stop now (a second interrupt). Any thread; nothing to do
  /// unless serving.
  void cancel_open_calls();

  /// True while serve() has calls it could cancel: from the start of
  /// serving until the drain is over (the handler's close comes after).
  bool serving_calls() const;

 private:
  BoundModelServer() = default;

  ModelShared shared_;
  ServeModelOptions options_;
  rpc::ShutdownTrigger trigger_;
  exec::CancellationToken idle_stop_;
  std::optional<rpc::IdleSender> idle_;
  std::optional<BoundListener> listener_;
  rpc::BindTarget local_addr_;
  exec::RuntimeHandle runtime_;
  bool served_ = false;
  mutable std::mutex serving_mutex_;
  std::weak_ptr<void> serving_;  // the calls' shared state while serving
};

}  // namespace tovrel::service::model
