/*
 * Runs a model held in this process against an environment reached over RPC. run_local connects,
 * shakes hands, checks the contract, then gives a RuntimeDriver two bridges: one turns environment
 * calls into futures, the other turns predictions into handler calls under the handler's lock.
 * Environment answers are awaited either on the calling thread or by a shared pump thread.
 * Failures are wrapped as runtime errors on the way in, with their source attached, and run_error
 * unwraps them at the end.
 */
#include "tovrel/core/model/local.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "tovrel/base/overloaded.hpp"
#include "tovrel/base/try.hpp"
#include "tovrel/core/id.hpp"
#include "tovrel/core/model/requests.hpp"
#include "tovrel/core/model/types.hpp"
#include "tovrel/grpc/wire/spaces.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/proto/handshake.hpp"
#include "tovrel/runtime/driver.hpp"
#include "tovrel/runtime/hooks.hpp"

namespace tovrel::service::model {

namespace {

constexpr std::string_view kTarget = "tovrel::model::local";

using base::Overloaded;
using runtime::RuntimeError;
using runtime::RuntimeResult;
using Clock = std::chrono::steady_clock;

// The gRPC layer's error is kept whole as the runtime error's source, so that
// run_error hands the same failure on.
RuntimeError env_failure(std::string_view name, rpc::Error error) {
  // Read before the error is moved, because the two arguments below may be evaluated in either
  // order.
  const bool recoverable = error.is_recoverable();
  return RuntimeError::env_rpc_with_recoverability(name, 0, recoverable, std::move(error));
}

rpc::Error missing_observation(std::string_view kind) {
  return rpc::Error::protocol(rpc::ProtocolError::DecodeError{
      fmt::format("the env answered a {} without an observation", kind)});
}

// What the runtime relies on in an answer: an observation (every contract has
// an observation space), and completed episodes on lanes the endpoint has.
tl::expected<void, rpc::Error> check_answer(const pb::env::StepResponse& answer,
                                            std::uint32_t num_envs) {
  if (!answer.has_observation()) return tl::unexpected(missing_observation("step"));
  return rpc::env::check_completed_episodes(answer, num_envs);
}

// The unused count gives both overloads the same signature, so the call template can check either
// kind of answer.
tl::expected<void, rpc::Error> check_answer(const pb::env::ResetResponse& answer, std::uint32_t) {
  if (!answer.has_observation()) return tl::unexpected(missing_observation("reset"));
  return {};
}

// Out is filled by position: the response first, then the endpoint's total time, then the phases.
// A type used here must keep its members in that order.
template <class Out, class Response>
Out with_timing(Response&& response, rpc::env::LastTiming timing) {
  return Out{std::forward<Response>(response), timing.endpoint_total_ns, timing.phases};
}

}  // namespace

// ---------------------------------------------------------------------------
// Options

RunLocalOptions RunLocalOptions::for_env(ConnectAddress address) {
  RunLocalOptions out;
  out.env_address = std::move(address);
  return out;
}

// A horizon of 0 becomes 1. run_local applies the same floor again, since the field can also be
// set without this method.
RunLocalOptions RunLocalOptions::with_execution_horizon(std::uint32_t horizon) && {
  execution_horizon = std::max<std::uint32_t>(horizon, 1);
  return std::move(*this);
}

RunLocalOptions RunLocalOptions::with_episode_seeds(std::vector<std::int64_t> seeds) && {
  episode_seeds = std::move(seeds);
  return std::move(*this);
}

// ---------------------------------------------------------------------------
// Errors

RuntimeError model_rpc(Error error) {
  // Connection failures and timeouts count as recoverable, environment and model errors carry
  // their own flag, and the generic last case makes other kinds final. The value is worked out
  // before the error is moved into the result.
  const bool recoverable =
      std::visit(Overloaded{
                     [](const Error::Connection&) { return true; },
                     [](const Error::Timeout&) { return true; },
                     [](const EnvironmentError& e) { return e.is_recoverable; },
                     [](const ModelError& e) { return e.is_recoverable; },
                     [](const auto&) { return false; },
                 },
                 error.kind);
  return RuntimeError::model_rpc_with_recoverability(kLocalModelEndpoint, recoverable,
                                                     std::move(error));
}

// Reverses env_failure and model_rpc: where the runtime error still holds its source, the source
// decides the kind of the result. Without a usable source, the runtime's text and recoverable flag
// are used instead.
Error run_error(const RuntimeError& error) {
  const std::string text = error.to_string();
  if (auto* t = error.as<RuntimeError::OperationTimeout>()) return Error{Error::Timeout{t->limit}};
  if (auto* e = error.as<RuntimeError::EnvRpc>()) {
    // The source is optional and may be of another type, so both lookups can give null.
    const rpc::Error* source = e->source ? e->source->get<rpc::Error>() : nullptr;
    if (source) {
      // The environment's own failure goes on as it came (code, flag, debug
      // text), with the runtime's sentence as its message.
      if (const auto* env = std::get_if<rpc::EnvError>(&source->kind)) {
        EnvironmentError failure = *env;
        failure.message = text;
        return Error{std::move(failure)};
      }
      if (const auto* t = std::get_if<rpc::Error::Timeout>(&source->kind))
        return Error{Error::Timeout{t->duration}};
      // The conversion serves only to classify the error; the message stays the runtime's
      // sentence.
      if (std::holds_alternative<Error::Connection>(from_grpc_error(*source).kind))
        return Error::connection(text);
    }
    return Error{EnvironmentError{ErrorCode::Internal, text, e->recoverable, std::nullopt}};
  }
  if (auto* m = error.as<RuntimeError::ModelRpc>()) {
    // The model's own error is returned unchanged, so one wrapped by model_rpc comes out as it
    // went in.
    if (const Error* source = m->source ? m->source->get<Error>() : nullptr) return *source;
    return Error{ModelError{text, m->recoverable}};
  }
  return Error::internal(text);
}

// ---------------------------------------------------------------------------
// The environment bridge

// Calls whose answers are still due when several run at once (the lanes of
// a lane endpoint). One pool thread waits for all of them on the stream and
// settles each call's future as its answer comes, so an answer costs one
// wake-up (the session's) instead of a waiting thread's and then the
// session's. The thread runs while calls are due.
struct EnvClientRuntimeEnv::Pump {
  // Settles its call's future: with the answer when it is in (true), with
  // `stopped` when the bridge is gone (true), otherwise not yet (false).
  using Settle = exec::UniqueFunction<bool(bool stopped)>;
  // The sender is kept beside the settle function because the pump needs it to wait on the stream
  // and to hold its queue.
  struct Due {
    std::shared_ptr<rpc::env::RequestSender> sender;
    Settle settle;
  };

  // Held only while the shared list and flag are touched. Futures are settled outside it, so a
  // slow settle does not block add.
  std::mutex mutex;
  std::vector<Due> due;  // under mutex
  bool running = false;  // under mutex
  // One watcher serves all due calls, so a single wait wakes up for whichever answer comes first.
  std::shared_ptr<rpc::env::AnswerWatcher> watcher = std::make_shared<rpc::env::AnswerWatcher>();

  // Adds a call; true when the caller must start the pump's thread.
  bool add(Due d) {
    std::lock_guard g(mutex);
    due.push_back(std::move(d));
    if (running) return false;
    // Set here under the lock rather than in run, so two callers adding at the same time cannot
    // both be told to start a thread.
    running = true;
    return true;
  }

  void run(const exec::CancellationToken& stop) {
    // Calls this thread has taken over. They need no lock, as no other thread sees this list.
    std::vector<Due> mine;
    // While it runs, this thread starts the writes of the calls sent
    // meanwhile (before it next waits), so that the session's thread does
    // not make the write's system calls itself.
    std::shared_ptr<rpc::env::RequestSender> held;
    for (;;) {
      {
        std::lock_guard g(mutex);
        for (auto& d : due) mine.push_back(std::move(d));
        due.clear();
        // The decision to stop is made under the same lock as add. A call is therefore either
        // picked up by this pass or finds running false and starts a new thread; none is left
        // without a pump.
        if (mine.empty()) {
          running = false;
          // Released while the mutex is still held, so it cannot undo the hold of a successor,
          // which can only be started after the unlock.
          if (held) held->hold_queue(false);
          return;
        }
      }
      if (!held) {
        held = mine.front().sender;
        held->hold_queue(true);
      }
      // Read once per pass, so that all calls in the pass are settled by the same rule.
      const bool stopped = stop.is_cancelled();
      // A settle function that returns true has fulfilled its promise and must not run again,
      // which is why it is erased at once.
      std::erase_if(mine, [&](Due& d) { return d.settle(stopped); });
      // Go back for newly added calls before waiting. After a stop the list is empty by now, and
      // the next pass either settles late arrivals as stopped or ends the thread.
      if (mine.empty() || stopped) continue;
      // New calls also fire the watcher when their answers come.
      (void)mine.front().sender->wait_watched(*watcher, exec::Clock::now() + kPumpSlice, &stop);
    }
  }

  // Upper bound on one wait: even if nothing fires the watcher, the list of new calls and the stop
  // token are looked at again after this time.
  static constexpr auto kPumpSlice = std::chrono::milliseconds(100);
};

EnvClientRuntimeEnv::EnvClientRuntimeEnv(rpc::env::EnvClient client, exec::RuntimeHandle pool,
                                         Options options)
    : client_(std::move(client)),
      pool_(std::move(pool)),
      options_(std::move(options)),
      pump_(std::make_shared<Pump>()) {}

// The pump's thread holds its own copies of the token and of the pump, so it may outlive the
// bridge. The cancel makes it settle what is still due as Cancelled.
EnvClientRuntimeEnv::~EnvClientRuntimeEnv() { stop_.cancel(); }

// Limits only the sending. The inline wait in call takes a fresh deadline of the same length, so
// time spent sending is not deducted from it.
exec::Deadline EnvClientRuntimeEnv::send_deadline() const {
  return exec::deadline_after(std::chrono::duration_cast<exec::Duration>(options_.inline_limit));
}

// Turns a started call into a future. Failures to start or send give a ready error, an inline wait
// gives a ready answer, and otherwise the pump settles the future later. The characters behind
// name must outlive the call, since only a view is kept.
template <class Response, class Out>
runtime::Future<RuntimeResult<Out>> EnvClientRuntimeEnv::call(
    tl::expected<rpc::env::PendingCall<Response>, rpc::Error> started, std::string_view name) {
  if (!started)
    return runtime::ready(
        RuntimeResult<Out>(tl::unexpect, env_failure(name, std::move(started.error()))));
  if (!started->sent()) {
    // The stream did not open, or had no room, within the limit.
    return runtime::ready(RuntimeResult<Out>(
        tl::unexpect, env_failure(name, rpc::Error{rpc::Error::Timeout{options_.inline_limit}})));
  }
  // Captures the client's shared state and a copy of the lane count instead of this, because the
  // pump may run it while the bridge is being destroyed.
  auto finish = [shared = client_.shared(), name, num_envs = options_.num_envs](
                    tl::expected<Response, rpc::Error>&& answer) -> RuntimeResult<Out> {
    if (!answer) return tl::unexpected(env_failure(name, std::move(answer.error())));
    // An answer that arrived but breaks the runtime's expectations is reported like a failed call.
    if (auto ok = check_answer(*answer, num_envs); !ok)
      return tl::unexpected(env_failure(name, std::move(ok.error())));
    return with_timing<Out>(std::move(*answer), shared->take_last_timing());
  };
  rpc::env::PendingCall<Response> pending = std::move(*started);
  if (options_.inline_wait) {
    auto got = pending.wait_until(
        exec::deadline_after(std::chrono::duration_cast<exec::Duration>(options_.inline_limit)),
        &options_.cancel);
    // An empty result means the wait ended without an answer. The call is not failed then but goes
    // on to the pump.
    if (got) return runtime::ready(finish(std::move(*got)));
  }
  // Settled by the pump; ends early (the answer then goes nowhere) once this bridge is gone.
  std::shared_ptr<rpc::env::RequestSender> sender = pending.sender();
  if (!sender)  // settled without a round trip
    return runtime::ready(finish(std::move(*pending.wait_until(exec::kNoDeadline, nullptr))));
  // Attached before the call is queued, so an answer that lands between the pump's check and its
  // wait still wakes it.
  pending.watch(pump_->watcher);
  auto [promise, future] = runtime::make_promise<RuntimeResult<Out>>();
  // Owns everything the call still needs: the pending answer, its conversion and the promise. Each
  // path that returns true sends the promise once.
  Pump::Settle settle = [pending = std::move(pending), finish = std::move(finish),
                         promise = std::move(promise), name](bool stopped) mutable {
    if (stopped) {
      (void)promise.send(tl::unexpected(
          env_failure(name, rpc::Error{rpc::Error::Cancelled{"environment bridge closed"}})));
      return true;
    }
    // Once this check has passed, the wait below finds the answer in place and returns without
    // blocking, so its result can be dereferenced.
    if (!pending.answered()) return false;
    (void)promise.send(finish(std::move(*pending.wait_until(exec::Clock::now(), nullptr))));
    return true;
  };
  if (pump_->add(Pump::Due{std::move(sender), std::move(settle)})) {
    if (!pool_.spawn_blocking([pump = pump_, stop = stop_] { pump->run(stop); })) {
      // No pool left (the process is ending): settle everything as stopped.
      exec::CancellationToken gone;
      // With a cancelled token, run settles the due calls on the calling thread and returns. It
      // also clears running, which add had set, so a later call tries the pool again.
      gone.cancel();
      pump_->run(gone);
    }
  }
  return std::move(future);
}

runtime::Future<RuntimeResult<runtime::RuntimeEnvStep>> EnvClientRuntimeEnv::step(
    pb::env::StepRequest request) {
  return call<pb::env::StepResponse, runtime::RuntimeEnvStep>(
      client_.start_step(std::move(request), &options_.cancel, send_deadline()),
      runtime::kOpEnvStep);
}

runtime::Future<RuntimeResult<runtime::RuntimeEnvReset>> EnvClientRuntimeEnv::reset(
    pb::env::ResetRequest request) {
  return call<pb::env::ResetResponse, runtime::RuntimeEnvReset>(
      client_.start_reset(std::move(request), &options_.cancel, send_deadline()),
      runtime::kOpEnvReset);
}

// Blocks the caller and returns a ready future. It listens to the bridge's own stop token and not
// to the run's cancel token, so a cancelled run can still close its environment.
runtime::Future<runtime::CloseResult> EnvClientRuntimeEnv::close(std::chrono::nanoseconds timeout) {
  using runtime::CloseResult;
  // One deadline covers both sending the request and waiting for the answer.
  const exec::Deadline deadline =
      exec::deadline_after(std::chrono::duration_cast<exec::Duration>(timeout));
  auto failed = [](RuntimeError error) {
    return runtime::ready(CloseResult(tl::unexpect, std::move(error)));
  };
  auto started = client_.start_close(&stop_, deadline);
  if (!started) return failed(env_failure(runtime::kOpEnvClose, std::move(started.error())));
  auto got = started->wait_until(deadline, &stop_);
  // The outer value is empty when no answer came in time; the inner one holds the error of a call
  // that did finish.
  if (!got)
    return failed(RuntimeError::env_rpc(runtime::kOpEnvClose, 0, "deadline has elapsed", false));
  // The records of episodes the close ended are not needed here.
  if (!*got) return failed(env_failure(runtime::kOpEnvClose, std::move(got->error())));
  return runtime::ready(CloseResult{});
}

// ---------------------------------------------------------------------------
// The model bridge

ModelHandlerRuntimeModel::ModelHandlerRuntimeModel(
    std::shared_ptr<LockedHandler> handler, std::shared_ptr<const spaces::EnvContract> contract)
    : handler_(std::move(handler)), contract_(std::move(contract)) {}

// Decodes each request on its own, so one bad request does not fail the others in the group.
runtime::Future<runtime::RuntimeModel::PredictResults> ModelHandlerRuntimeModel::predict_group(
    std::vector<pb::model::PredictRequest> requests) {
  const Clock::time_point start = Clock::now();
  Group group;
  group.prepared.reserve(requests.size());
  group.observations.reserve(requests.size());
  for (auto& request : requests) {
    auto observation = model_observation_from_endpoint_request(std::move(request));
    if (!observation) {
      // The failure keeps its place in prepared but adds no observation, so results can later be
      // matched up in order.
      group.prepared.push_back(Prepared{model_rpc(std::move(observation.error())), {}, 0});
      continue;
    }
    // The answer echoes the route's ids; the episodes stay with the observation.
    const ModelRouteContext& route = observation->route;
    group.add(std::move(*observation),
              ModelRouteContext{route.session_id, route.env_id, route.request_id, {}});
  }
  return runtime::ready(predict_prepared(start, std::move(group)));
}

// Same path as predict_group, but the observations are built from already split inputs that share
// one route, without request messages in between.
runtime::Future<runtime::RuntimeModel::PredictResults> ModelHandlerRuntimeModel::predict_inputs(
    std::vector<runtime::PredictInput> inputs, runtime::PredictRoute route) {
  const Clock::time_point start = Clock::now();
  Group group;
  group.prepared.reserve(inputs.size());
  group.observations.reserve(inputs.size());
  for (auto& input : inputs) {
    ModelObservation observation;
    observation.route.session_id = route.session_id;
    observation.route.env_id = route.env_id;
    observation.route.request_id = std::move(input.request_id);
    observation.route.episodes.reserve(input.episodes.size());
    for (auto& episode : input.episodes)
      observation.route.episodes.push_back(
          EpisodeInfo{std::move(episode.episode_id), episode.seed});
    // Checked before the history is converted, so an input with a bad route costs no frame
    // decoding.
    if (auto checked = check_predict_route(observation.route); !checked) {
      group.prepared.push_back(Prepared{model_rpc(std::move(checked.error())), {}, 0});
      continue;
    }
    observation.history.reserve(input.history.size());
    for (auto& frame : input.history)
      observation.history.push_back(history_frame_from_proto(std::move(frame)));
    observation.observation = std::move(input.observation);
    observation.step = input.step;
    // Nothing carries the answer's route identity here: it answers its input by construction.
    group.add(std::move(observation), std::nullopt);
  }
  return runtime::ready(predict_prepared(start, std::move(group)));
}

// Adds to both lists together, which keeps the observations in the same order as the prepared
// entries without an error; predict_prepared relies on that.
void ModelHandlerRuntimeModel::Group::add(ModelObservation observation,
                                          std::optional<ModelRouteContext> echo) {
  // Read from the observation before it is moved below. No episodes counts as one lane.
  observation.lanes = std::max<std::size_t>(observation.route.episodes.size(), 1);
  prepared.push_back(Prepared{std::nullopt, std::move(echo), observation.lanes});
  observations.push_back(std::move(observation));
}

// Returns exactly one result per prepared entry, in the same order, whether it is a prediction or
// an error.
runtime::RuntimeModel::PredictResults ModelHandlerRuntimeModel::predict_prepared(
    Clock::time_point start, Group group) {
  PredictResults out;
  out.reserve(group.prepared.size());
  // Without an action space nothing can be encoded, so every entry gets this error and the handler
  // is not called.
  if (!contract_ || !contract_->action_space) {
    for (std::size_t i = 0; i < group.prepared.size(); ++i)
      out.emplace_back(tl::unexpect,
                       model_rpc(model_failure("model route contract missing action space")));
    return out;
  }
  // The bridge holds the contract for its whole life.
  const spaces::SpaceSpec& action_space = *contract_->action_space;
  for (auto& observation : group.observations) observation.contract = contract_;
  const std::uint64_t decode_ns = proto::elapsed_ns(start);

  std::vector<tl::expected<PredictFrames, Error>> results;
  std::uint64_t user_ns = 0;
  std::uint64_t adapter_ns = 0;
  std::optional<HeldState> held;
  {
    // The adapter time and held state are read under the same lock as the prediction, so another
    // user of the lock cannot run in between and mix its figures into this group's.
    std::lock_guard lock(handler_->lock);
    const Clock::time_point model_start = Clock::now();
    // If every request failed to decode, the model is not called and results stays empty.
    if (!group.observations.empty())
      results = handler_->handler->predict_grouped(std::move(group.observations));
    user_ns = proto::elapsed_ns(model_start);
    adapter_ns = handler_->handler->take_adapter_ns();
    held = handler_->handler->held_state();
  }

  const Clock::time_point encode_start = Clock::now();
  // Index into results, moved on only for entries that reached the model. With three requests of
  // which the second failed to decode, there are two results: entry 0 takes the first, entry 1
  // keeps its error and entry 2 takes the second.
  std::size_t next = 0;
  for (auto& p : group.prepared) {
    if (p.error) {
      out.emplace_back(tl::unexpect, std::move(*p.error));
      continue;
    }
    // Guards against a handler that returns too few results: the entries left over get an error.
    // Surplus results are ignored.
    if (next >= results.size()) {
      out.emplace_back(
          tl::unexpect,
          model_rpc(model_failure("predict_grouped returned fewer results than prepared groups")));
      continue;
    }
    auto& result = results[next++];
    if (!result) {
      out.emplace_back(tl::unexpect, model_rpc(std::move(result.error())));
      continue;
    }
    runtime::RuntimeModelPrediction prediction;
    // With an echo, a full response carrying the route's ids is built; without one, only the
    // action frames are encoded.
    if (p.echo) {
      auto response = finish_predict(std::move(*result), p.lanes, action_space, std::move(*p.echo));
      if (!response) {
        out.emplace_back(tl::unexpect, model_rpc(std::move(response.error())));
        continue;
      }
      prediction.response = std::move(*response);
    } else {
      auto frames = encode_predict_frames(*result, p.lanes, action_space);
      if (!frames) {
        out.emplace_back(tl::unexpect, model_rpc(std::move(frames.error())));
        continue;
      }
      auto& actions = *prediction.response.mutable_actions();
      actions.Reserve(static_cast<int>(frames->size()));
      for (auto& frame : *frames) *actions.Add() = std::move(frame);
    }
    // Times describe the group, not one entry. Decode, user and adapter times repeat in each
    // prediction, while the total and encode times run from a common start, so later entries
    // include the encoding of earlier ones. Adding them up would count work twice.
    prediction.endpoint_total_ns = proto::elapsed_ns(start);
    prediction.phases.decode_ns = decode_ns;
    prediction.phases.user_ns = user_ns;
    prediction.phases.encode_ns = proto::elapsed_ns(encode_start);
    prediction.phases.adapter_ns = adapter_ns;
    if (held) {
      // Capped at the 32-bit maximum, so a larger count does not wrap to a small one.
      prediction.phases.held_episodes = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(held->first, std::numeric_limits<std::uint32_t>::max()));
      prediction.phases.held_state_bytes = held->second;
    }
    out.emplace_back(std::move(prediction));
  }
  return out;
}

runtime::Future<RuntimeResult<void>> ModelHandlerRuntimeModel::reset_adapter(
    pb::model::ResetAdapterRequest request) {
  // A request without a context resets under the empty key.
  const std::string key = request.has_context() ? request.context().env_id() : std::string();
  std::vector<std::string> ids(request.episode_ids().begin(), request.episode_ids().end());
  tl::expected<void, Error> done;
  {
    // The same lock as in predict_prepared, so a reset cannot run in the middle of a prediction
    // made through this bridge.
    std::lock_guard lock(handler_->lock);
    done = handler_->handler->reset_adapter(key, std::move(ids));
  }
  if (!done)
    return runtime::ready(RuntimeResult<void>(tl::unexpect, model_rpc(std::move(done.error()))));
  return runtime::ready(RuntimeResult<void>());
}

// ---------------------------------------------------------------------------
// The run

tl::expected<runtime::RuntimeReport, Error> run_local(const std::shared_ptr<LockedHandler>& handler,
                                                      RunLocalOptions options,
                                                      exec::CancellationToken cancel) {
  const std::string address = options.env_address.to_string();
  auto span = TOVREL_SPAN(log::Level::Info, kTarget, "tovrel.model.local_run",
                          log::kv("env_address", address));
  auto entered = span.enter();

  // Everything up to the driver can fail early: connection, handshake, contract and adapter
  // problems are returned before any episode starts.
  auto client = rpc::env::EnvClient::connect_with_token(address, "", &cancel);
  if (!client) return tl::unexpected(from_grpc_error(std::move(client.error())));
  auto handshake = client->handshake(&cancel);
  if (!handshake) return tl::unexpected(from_grpc_error(std::move(handshake.error())));
  const bool subset_step =
      proto::has_capability(handshake->capabilities, proto::kSubsetStepCapability);

  auto converted =
      rpc::wire::env_contract_from_proto(pb::core::EnvContract(handshake->env_contract));
  if (!converted)
    return tl::unexpected(Error::internal(
        fmt::format("invalid spaces spec from env: {}", converted.error().to_string())));
  // Refused here once; otherwise each prediction would fail in predict_prepared for the same
  // reason.
  if (!converted->action_space)
    return tl::unexpected(Error::internal(
        "env contract has no action_space; a model cannot encode actions without it"));
  // Shared and constant from here on: the adapter setup, the model bridge and its observations all
  // refer to this one object.
  auto contract = std::make_shared<const spaces::EnvContract>(std::move(*converted));

  const std::string env_id = mint_id();
  const std::uint32_t num_envs = handshake->num_envs;
  // Built from the process id, so process 4242 gives "local-4242". Runs in one process share it,
  // while the environment id is minted for each run.
  const std::string session_id = fmt::format("local-{}", ::getpid());
  const std::uint32_t horizon = std::max<std::uint32_t>(options.execution_horizon, 1);

  // Four lockstep environments with a horizon of 8 are refused. The same horizon is accepted with
  // one environment, or with four whose lanes can be stepped separately.
  if (num_envs >= 2 && !subset_step && horizon >= 2) {
    return tl::unexpected(
        Error::internal(fmt::format("execution_horizon={} cannot be combined with a lockstep "
                                    "vector env (num_envs={}): chunk replay is "
                                    "whole-batch, so one lane's episode end discards every lane's "
                                    "buffered frames. Use num_envs=1, a lane "
                                    "endpoint, or execution_horizon=1.",
                                    horizon, num_envs)));
  }

  bool history_negotiated = false;
  // Setup is optional: a handler without it goes straight to predicting, with history left as not
  // negotiated.
  if (auto setup = handler->handler->route_setup()) {
    auto needs = setup->resolve_adapter(env_id, contract, horizon, true);
    if (!needs) return tl::unexpected(std::move(needs.error()));
    history_negotiated = needs->history.has_value();
  }

  runtime::RuntimeSessionSpec spec;
  spec.session_id = session_id;
  spec.env_id = env_id;
  spec.env_component_id = std::string(kLocalEnvComponent);
  spec.model_component_id = std::string(kLocalModelEndpoint);
  spec.workflow_edition = handshake->selected_workflow_edition;
  // Encoded from the converted contract rather than copied from the handshake, so the runtime and
  // the model bridge work from the same reading of it.
  spec.env_contract = rpc::wire::env_contract_to_proto(*contract);
  spec.num_envs = num_envs;
  spec.subset_step = subset_step;
  spec.max_episodes = options.max_episodes;
  spec.max_episode_steps = options.max_episode_steps;
  spec.max_episode_seconds = options.max_episode_seconds;
  spec.trial_index_base = options.trial_index_base;
  spec.reset_seed_base = options.seed;
  spec.episode_seeds = std::move(options.episode_seeds);
  spec.reset_timeout = std::chrono::seconds(300);
  spec.predict_timeout = std::chrono::seconds(300);
  spec.step_timeout = std::chrono::seconds(300);
  spec.route_end_grace = std::chrono::seconds(5);
  spec.telemetry_period = std::chrono::seconds(1);
  spec.close_env = options.close_env;

  TOVREL_INFO(kTarget, "local run starting", log::kv("env_id", env_id),
              log::kv("num_envs", num_envs), log::kv("subset_step", subset_step),
              log::kv("execution_horizon", horizon));

  auto model = std::make_shared<ModelHandlerRuntimeModel>(handler, contract);
  model->set_history_negotiated(history_negotiated);
  EnvClientRuntimeEnv::Options env_options;
  // One group at a time (one lane, or a vector stepped in lockstep): answers
  // are awaited on the session's own thread.
  env_options.inline_wait = num_envs <= 1 || !subset_step;
  // Copied here because the token itself is moved into the driver's run below.
  env_options.cancel = cancel;
  // The longer of the two timeouts, as one limit serves both steps and resets. It must be read
  // before the spec is moved into the driver.
  env_options.inline_limit = std::max(spec.step_timeout, spec.reset_timeout);
  env_options.num_envs = num_envs;
  auto env = std::make_shared<EnvClientRuntimeEnv>(
      std::move(*client), exec::model_runtime().handle(), std::move(env_options));

  RuntimeResult<runtime::RuntimeReport> result;
  {
    // Both bridges are moved in and this function keeps no reference to them. The enclosing scope
    // destroys the driver before the result is examined.
    runtime::RuntimeDriver driver(std::move(spec), std::move(env), std::move(model),
                                  std::make_shared<runtime::NoopRuntimeHooks>());
    // Must be set before the run, which consumes the driver.
    driver.set_on_episode(std::move(options.on_episode));
    result = std::move(driver).run_with_cancellation_reason(std::move(cancel),
                                                            std::string(kInterruptedReason));
  }
  if (!result) return tl::unexpected(run_error(result.error()));
  return std::move(*result);
}

}  // namespace tovrel::service::model
