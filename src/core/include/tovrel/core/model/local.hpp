#pragma once
/// Local runs: a model handler evaluated in this process against a remote
/// environment endpoint through the episode runtime, with no model endpoint.
///
///   auto options = RunLocalOptions::for_env(*ConnectAddress::parse("tcp://127.0.0.1:50051"));
///   options.max_episodes = 10;
///   auto report = ModelWorker(handler).run_local(std::move(options), token);
///
/// The two bridges between the runtime and this side: EnvClientRuntimeEnv
/// answers the runtime's environment calls with the gRPC environment client,
/// ModelHandlerRuntimeModel answers its model calls by calling the handler
/// in-process. model_rpc and run_error translate errors between the core and
/// the runtime.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/core/address.hpp"
#include "tovrel/core/error.hpp"
#include "tovrel/core/model/handler.hpp"
#include "tovrel/core/model/types.hpp"
#include "tovrel/exec/cancel.hpp"
#include "tovrel/exec/runtime.hpp"
#include "tovrel/grpc/env/client.hpp"
#include "tovrel/runtime/error.hpp"
#include "tovrel/runtime/interfaces.hpp"
#include "tovrel/runtime/spec.hpp"
#include "tovrel/spaces/contract.hpp"

namespace tovrel::service::model {

/// The model's endpoint name in runtime errors and the session's model component id.
inline constexpr std::string_view kLocalModelEndpoint = "local-model";
/// The session's environment component id.
inline constexpr std::string_view kLocalEnvComponent = "local-env";
/// Why a local run ended when its cancellation token fired.
inline constexpr std::string_view kInterruptedReason = "interrupted by the host (signal)";
/// The label that joins a failed run with a failed handler close.
inline constexpr std::string_view kLocalRunFailedLabel = "local model run failed";

/// The options of one local run.
struct RunLocalOptions {
  ConnectAddress env_address;
  /// Completed episodes after which the session ends; none: until cancelled.
  std::optional<std::uint64_t> max_episodes;
  /// Base of the runtime's deterministic reset seeds (used without episode_seeds).
  std::optional<std::uint64_t> seed;
  /// First trial ordinal delivered in reset options.
  std::optional<std::uint64_t> trial_index_base;
  std::optional<std::int64_t> max_episode_steps;
  std::optional<double> max_episode_seconds;
  /// The reset seed of each episode ordinal.
  std::vector<std::int64_t> episode_seeds;
  /// Actions per predict (the action chunk length); never 0.
  std::uint32_t execution_horizon = 1;
  /// Close the environment at the route's end (else it is left running).
  bool close_env = false;
  /// Called on the run's thread with each finished episode's summary as it is recorded (runs
  /// with an episode limit), before the run's outcome is known.
  std::function<void(const runtime::EpisodeSummary&)> on_episode;

  /// Options for an environment with every default.
  static RunLocalOptions for_env(ConnectAddress address);
  /// Stores the larger of `horizon` and 1.
  RunLocalOptions with_execution_horizon(std::uint32_t horizon) &&;
  /// Replaces the whole list of seeds.
  RunLocalOptions with_episode_seeds(std::vector<std::int64_t> seeds) &&;
};

/// The runtime error of a failed model call: endpoint "local-model", the core
/// error as source; recoverable for Connection and Timeout, the error's own
/// flag for Environment and Model, else not.
runtime::RuntimeError model_rpc(Error error);

/// The core error a runtime failure ends a local run with.
Error run_error(const runtime::RuntimeError& error);

/// The runtime's environment, answered by a connected and handshaken client.
///
/// With `inline_wait` (one group at a time, as for one lane or a lockstep
/// vector), a call waits for its answer on the calling thread (the session's
/// own), so an answer wakes one thread; the wait stops early when `cancel`
/// fires or `inline_limit` passes, and a blocking-pool thread then waits for
/// the rest. Otherwise every call waits on a blocking-pool thread, so that
/// calls for several lanes run at once. Sending (the stream's opening
/// included) waits at most `inline_limit` and while `cancel` has not fired.
///
/// Answers are checked before the runtime sees them: a reset or step answer
/// without an observation, or a step answer with an episode record for a
/// lane beyond `num_envs` or with a negative step count, fails the call
/// with a protocol error.
class EnvClientRuntimeEnv final : public runtime::RuntimeEnv {
 public:
  struct Options {
    bool inline_wait = false;
    exec::CancellationToken cancel;
    std::chrono::nanoseconds inline_limit{std::chrono::seconds(300)};
    std::uint32_t num_envs = 1;  // the endpoint's lanes
  };

  EnvClientRuntimeEnv(rpc::env::EnvClient client, exec::RuntimeHandle pool, Options options);
  /// Calls still waiting on the pool stop waiting.
  ~EnvClientRuntimeEnv() override;

  runtime::Future<runtime::RuntimeResult<runtime::RuntimeEnvStep>> step(
      pb::env::StepRequest request) override;
  runtime::Future<runtime::RuntimeResult<runtime::RuntimeEnvReset>> reset(
      pb::env::ResetRequest request) override;
  /// Sends a close and waits for its answer at most `timeout` ("deadline has elapsed").
  runtime::Future<runtime::CloseResult> close(std::chrono::nanoseconds timeout) override;

  rpc::env::EnvClient& client() noexcept { return client_; }

 private:
  template <class Response, class Out>
  runtime::Future<runtime::RuntimeResult<Out>> call(
      tl::expected<rpc::env::PendingCall<Response>, rpc::Error> started, std::string_view name);

  struct Pump;
  exec::Deadline send_deadline() const;

  rpc::env::EnvClient client_;
  exec::RuntimeHandle pool_;
  Options options_;
  exec::CancellationToken stop_;
  std::shared_ptr<Pump> pump_;
};

/// A model handler with the lock that serialises its calls.
struct LockedHandler {
  std::shared_ptr<ModelHandler> handler;
  std::mutex lock;
};

/// The runtime's model, answered by calling a handler in-process on the
/// calling thread (the session's own) under the handler's lock.
class ModelHandlerRuntimeModel final : public runtime::RuntimeModel {
 public:
  ModelHandlerRuntimeModel(std::shared_ptr<LockedHandler> handler,
                           std::shared_ptr<const spaces::EnvContract> contract);

  /// Requests in their wire form: each answer echoes its request's route identity.
  runtime::Future<PredictResults> predict_group(
      std::vector<pb::model::PredictRequest> requests) override;
  /// The session's inputs as they are: the answers carry only their actions.
  runtime::Future<PredictResults> predict_inputs(std::vector<runtime::PredictInput> inputs,
                                                 runtime::PredictRoute route) override;
  bool in_process() const override { return true; }
  runtime::Future<runtime::RuntimeResult<void>> reset_adapter(
      pb::model::ResetAdapterRequest request) override;
  bool history_negotiated() const override { return history_negotiated_; }
  void set_history_negotiated(bool value) noexcept { history_negotiated_ = value; }

 private:
  // A request either failed to convert (its error) or is answered by the next result; a wire
  // request's answer echoes its route identity.
  struct Prepared {
    std::optional<runtime::RuntimeError> error;
    std::optional<ModelRouteContext> echo;
    std::size_t lanes = 0;
  };
  struct Group {
    std::vector<Prepared> prepared;
    std::vector<ModelObservation> observations;
    void add(ModelObservation observation, std::optional<ModelRouteContext> echo);
  };
  PredictResults predict_prepared(std::chrono::steady_clock::time_point start, Group group);

  std::shared_ptr<LockedHandler> handler_;
  std::shared_ptr<const spaces::EnvContract> contract_;
  bool history_negotiated_ = false;
};

/// The run itself: connects, checks the contract, resolves the route on the
/// handler and runs one session until its episodes are complete, `cancel`
/// fires (ending with the reason "interrupted by the host (signal)") or an
/// error ends it. Runs on the calling thread; the handler is not closed.
tl::expected<runtime::RuntimeReport, Error> run_local(const std::shared_ptr<LockedHandler>& handler,
                                                      RunLocalOptions options,
                                                      exec::CancellationToken cancel);

}  // namespace tovrel::service::model
