/*
 * Answers the requests that reach a model server on a join stream. handle_model_request picks a
 * handler by request kind, the handler fills in a result or an error, and model_join_response adds
 * the request id and timings. Resolving an adapter stores a route under its env id, and predicts
 * need that route for their contract. Predicts and adapter resets run the model handler under its
 * lock, while the route map has its own mutex. Each route records the stream that resolved it, so
 * closing a stream releases the routes it still owns.
 */
#include "tovrel/core/model/requests.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "tovrel/base/try.hpp"
#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/grpc/wire/spaces.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/proto/handshake.hpp"

namespace tovrel::service::model {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t since(Instant t) { return proto::elapsed_ns(t); }

// Gives "[]" for an empty list and puts ", " between entries, not after the last.
std::string debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += rpc::debug_quote(texts[i]);
  }
  return out + "]";
}

void set_error(pb::model::JoinResponse& r, pb::model::ModelError error) {
  *r.mutable_error() = std::move(error);
}

// The held-state figures the handler reports, clamped to their wire widths.
void note_held_state(const ModelHandler& handler, proto::EndpointPhases& phases) {
  // A handler that reports nothing leaves both figures as they were.
  if (auto held = handler.held_state()) {
    phases.held_episodes = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(held->first, std::numeric_limits<std::uint32_t>::max()));
    phases.held_state_bytes = held->second;
  }
}

// Callers may arrive with the handler lock already held or with an empty one. A held lock is
// passed straight back; otherwise this waits for it. Either way the result is held until it is
// unlocked or goes out of scope.
exec::FairLock ensure_locked(const ModelShared& shared, exec::FairLock lock) {
  if (lock.owns_lock()) return lock;
  return shared.handler_lock.lock();
}

// Checks the request, runs the route setup and then publishes the route, so a failure at any point
// leaves the map as it was. It works without taking the handler lock.
void handle_resolve(pb::model::ResolveAdapterRequest& req, const ModelShared& shared,
                    std::uint64_t stream, pb::model::JoinResponse& out) {
  if (!req.has_context())
    return set_error(out, model_error("resolve_adapter missing adapter context"));
  const std::string env_id = req.context().env_id();
  if (env_id.empty()) return set_error(out, model_error("resolve_adapter env_id is empty"));
  if (!req.has_env_spec()) return set_error(out, model_error("resolve_adapter missing env_spec"));
  std::optional<std::string> edition;
  // An empty edition leaves the route unpinned and skips the check; a named one must be supported
  // by this build.
  if (!req.selected_workflow_edition().empty()) {
    if (auto refusal = enforce_route_floor(req.selected_workflow_edition()))
      return set_error(out, model_error(std::move(*refusal)));
    TOVREL_DEBUG(kModelServerLogTarget, "model adapter pinned to runtime-selected edition",
                 log::kv("env_id", env_id),
                 log::kv("selected_workflow_edition", req.selected_workflow_edition()));
    edition = req.selected_workflow_edition();
  }
  auto spec = rpc::wire::env_spec_from_proto(std::move(*req.mutable_env_spec()));
  if (!spec) return set_error(out, model_error(spec.error().to_string()));
  // Refused here because prepare_predict_locked needs the action space for each predict on the
  // route.
  if (!spec->action_space)
    return set_error(
        out,
        model_error(
            "env EnvSpec has no action_space; a model worker cannot encode actions without it"));
  auto contract = std::make_shared<const spaces::EnvContract>(std::move(*spec));
  // Without a route setup the needs stay empty, and the answer carries neither a native chunk nor
  // a history request.
  RouteNeeds needs;
  if (shared.route_setup) {
    // Runs outside the route mutex, so a slow setup does not hold up lookups for other envs.
    auto resolved = shared.route_setup->resolve_adapter(env_id, contract, req.execution_horizon(),
                                                        req.delivers_history());
    if (!resolved) return set_error(out, model_error_from_error(resolved.error()));
    needs = std::move(*resolved);
  }
  {
    std::lock_guard g(shared.routes->mutex);
    // Resolving an env id again replaces its entry: the new contract and edition apply from then
    // on, and ownership passes to this stream.
    shared.routes->routes[env_id] =
        ModelRouteConfig{std::move(edition), std::move(contract), stream};
  }
  // Touching the field selects the answer's kind, so even empty needs yield a resolve answer and
  // not a blank response.
  auto* answer = out.mutable_resolve_adapter();
  if (needs.native_chunk) answer->set_native_chunk(*needs.native_chunk);
  // The presence of the history message is itself the signal: RemoteModel starts storing frames
  // when it is there, even with no keys listed.
  if (needs.history) {
    auto* history = answer->mutable_history();
    for (auto& key : needs.history->keys) history->add_keys(std::move(key));
    history->set_prunable(needs.history->prunable);
  }
}

// Runs decode, the model call and encode under the handler lock, timing each one. The lock is
// taken by value, so an early return releases it too.
void handle_predict(pb::model::PredictRequest& req, Instant arrival, const ModelShared& shared,
                    exec::FairLock lock, proto::EndpointPhases& phases,
                    pb::model::JoinResponse& out) {
  lock = ensure_locked(shared, std::move(lock));
  // Measured once the lock is held, so it covers the whole wait since the request arrived,
  // including the wait for the lock.
  phases.queue_ns = since(arrival);
  const Instant decode_start = Clock::now();
  auto prepared = prepare_predict_locked(std::move(req), *shared.routes);
  if (!prepared) return set_error(out, model_error_from_error(prepared.error()));
  phases.decode_ns = since(decode_start);
  const Instant user_start = Clock::now();
  auto frames = shared.handler->predict_chunked(std::move(prepared->observation));
  phases.user_ns = since(user_start);
  // Read while the lock is still held, so another request cannot run the handler between the
  // predict and this reading.
  phases.adapter_ns = shared.handler->take_adapter_ns();
  note_held_state(*shared.handler, phases);
  // Checked after the phases are filled in, so a failed model call still reports its user time.
  if (!frames) return set_error(out, model_error_from_error(frames.error()));
  const Instant encode_start = Clock::now();
  // The observation has been moved into the handler by now; lanes, action space and route were
  // kept apart in the prepared value for this step.
  auto answer = finish_predict(std::move(*frames), prepared->lanes, prepared->action_space,
                               std::move(prepared->route));
  if (!answer) return set_error(out, model_error_from_error(answer.error()));
  phases.encode_ns = since(encode_start);
  // The answer is complete, so the next request can have the handler while this one is stored in
  // the response.
  lock.unlock();
  *out.mutable_predict() = std::move(*answer);
}

// What a group needs after its observation has gone to the handler. There is one per group, in
// request order; a set error means the group never reached the handler and the other fields are
// unused.
struct Finisher {
  std::optional<Error> error;
  spaces::SpaceSpec action_space;
  ModelRouteContext route;
  std::size_t lanes = 0;
};

// Runs several predicts through one handler call. A group that fails to prepare, predict or encode
// gets its own error in the results, and the other groups still get theirs.
void handle_grouped(pb::model::GroupedPredictRequest& req, Instant arrival,
                    const ModelShared& shared, exec::FairLock lock, proto::EndpointPhases& phases,
                    pb::model::JoinResponse& out) {
  // Checked before locking, so an oversized request is turned away without waiting for the
  // handler.
  if (!grouped_predict_within_limit(req))
    return set_error(
        out, model_error(fmt::format("grouped predict has {} groups, above the limit of {} groups",
                                     req.groups_size(), kMaxGroupedPredictGroups)));
  lock = ensure_locked(shared, std::move(lock));
  phases.queue_ns = since(arrival);
  const Instant decode_start = Clock::now();
  std::vector<ModelObservation> observations;
  std::vector<Finisher> finishers;
  finishers.reserve(static_cast<std::size_t>(req.groups_size()));
  for (auto& group : *req.mutable_groups()) {
    auto prepared = prepare_predict_locked(std::move(group), *shared.routes);
    Finisher f;
    if (!prepared) {
      f.error = std::move(prepared.error());
    } else {
      f.action_space = std::move(prepared->action_space);
      f.route = std::move(prepared->route);
      f.lanes = prepared->lanes;
      // Only prepared groups add an observation, so this list can be shorter than finishers.
      observations.push_back(std::move(prepared->observation));
    }
    finishers.push_back(std::move(f));
  }
  phases.decode_ns = since(decode_start);
  const Instant user_start = Clock::now();
  auto results = shared.handler->predict_grouped(std::move(observations));
  phases.user_ns = since(user_start);
  phases.adapter_ns = shared.handler->take_adapter_ns();
  note_held_state(*shared.handler, phases);
  const Instant encode_start = Clock::now();
  auto* answer = out.mutable_grouped_predict();
  // Indexes the handler's results, which line up with the prepared groups and not with all groups.
  // For groups A, B and C where B fails to prepare, the handler sees A and C: result 0 goes to A,
  // B answers with its own error without moving the index, and result 1 goes to C.
  std::size_t next = 0;
  for (auto& f : finishers) {
    // A placeholder, since expected needs some state; each branch below replaces it.
    tl::expected<pb::model::PredictResponse, Error> outcome = tl::unexpected(Error::internal(""));
    if (f.error) {
      outcome = tl::unexpected(std::move(*f.error));
    } else if (next >= results.size()) {
      outcome = tl::unexpected(
          model_failure("predict_grouped returned fewer results than prepared groups"));
    } else {
      auto& result = results[next++];
      if (!result) {
        outcome = tl::unexpected(std::move(result.error()));
      } else {
        outcome = finish_predict(std::move(*result), f.lanes, f.action_space, std::move(f.route));
      }
    }
    *answer->add_results() = grouped_predict_result(std::move(outcome));
  }
  phases.encode_ns = since(encode_start);
}

// Passes the ended episode ids to the handler under its lock, so the reset cannot overlap a
// running predict. The env id is checked first, before any waiting.
void handle_reset(pb::model::ResetAdapterRequest& req, const ModelShared& shared,
                  exec::FairLock lock, pb::model::JoinResponse& out) {
  if (!req.has_context() || req.context().env_id().empty())
    return set_error(out, model_error("reset_adapter missing env_id"));
  lock = ensure_locked(shared, std::move(lock));
  std::vector<std::string> ids(std::make_move_iterator(req.mutable_episode_ids()->begin()),
                               std::make_move_iterator(req.mutable_episode_ids()->end()));
  auto reset = shared.handler->reset_adapter(req.context().env_id(), std::move(ids));
  lock.unlock();
  if (!reset) return set_error(out, model_error_from_error(reset.error()));
  // An empty message is the success answer; touching the field is what sets the response's kind.
  out.mutable_reset_adapter();
}

// Removes the route before calling the setup's release, so a predict that looks the env up from
// then on is told the adapter was not resolved. An env id with no route is not an error: the erase
// does nothing and the setup is still called.
void handle_release(pb::model::ReleaseAdapterRequest& req, const ModelShared& shared,
                    pb::model::JoinResponse& out) {
  if (!req.has_context() || req.context().env_id().empty())
    return set_error(out, model_error("release_adapter missing env_id"));
  const std::string& env_id = req.context().env_id();
  {
    std::lock_guard g(shared.routes->mutex);
    shared.routes->routes.erase(env_id);
  }
  if (shared.route_setup) {
    auto released = shared.route_setup->release_adapter(env_id);
    if (!released) return set_error(out, model_error(released.error().to_string()));
  }
  out.mutable_release_adapter();
}

void handle_close(const ModelShared& shared, std::uint64_t stream, pb::model::JoinResponse& out) {
  auto released = release_stream_routes(shared, stream);
  if (!released) return set_error(out, model_error_from_error(released.error()));
  out.mutable_close();
}

}  // namespace

// Returns a copy, so the caller can go on using the entry after the mutex is dropped. The copy
// shares ownership of the contract, which therefore outlives a release that happens during a
// predict.
std::optional<ModelRouteConfig> RouteMap::get(const std::string& key) {
  std::lock_guard g(mutex);
  auto it = routes.find(key);
  if (it == routes.end()) return std::nullopt;
  return it->second;
}

std::size_t RouteMap::size() {
  std::lock_guard g(mutex);
  return routes.size();
}

// True for the kinds whose handlers call ensure_locked. Keep the two in step: a new kind that runs
// the model handler belongs in this list.
bool request_needs_handler(const pb::model::JoinRequest& request) {
  switch (request.kind_case()) {
    case pb::model::JoinRequest::kPredict:
    case pb::model::JoinRequest::kGroupedPredict:
    case pb::model::JoinRequest::kResetAdapter:
      return true;
    default:
      return false;
  }
}

// An empty result means the edition is accepted; a string is the reason for refusing it.
std::optional<std::string> enforce_route_floor(std::string_view edition) {
  if (proto::is_supported_edition(edition)) return std::nullopt;
  return fmt::format(
      "runtime pinned this route to workflow edition {}, which this model build does not implement "
      "(implements {})",
      proto::quote_peer_edition(edition), debug_list(proto::supported_workflow_editions()));
}

// Decodes the request and joins it with the contract stored by the resolve. Both callers hold the
// handler lock; the route mutex is taken only briefly, inside routes.get.
tl::expected<PreparedPredict, Error> prepare_predict_locked(pb::model::PredictRequest request,
                                                            RouteMap& routes) {
  auto observation = TOVREL_TRY(model_observation_from_endpoint_request(std::move(request)));
  // Copied out of the observation, because the observation goes to the handler while the route is
  // needed later for the response.
  ModelRouteContext route{
      observation.route.session_id, observation.route.env_id, observation.route.request_id, {}};
  auto config = routes.get(route.env_id);
  // A predict must follow a resolve for the same env id; after a release it fails here as well.
  if (!config) return tl::unexpected(model_failure("model env adapter was not resolved"));
  observation.contract = config->env_spec;
  if (config->selected_workflow_edition)
    TOVREL_TRACE(kModelServerLogTarget, "predict on adapter pinned to session floor",
                 log::kv("selected_workflow_edition", *config->selected_workflow_edition));
  if (!config->env_spec || !config->env_spec->action_space)
    return tl::unexpected(model_failure("model route contract missing action space"));
  // Read before the next statement moves the observation away.
  const std::size_t lanes = observation.lanes;
  // The action space is copied, so encoding does not depend on the route staying in the map.
  return PreparedPredict{std::move(observation), *config->env_spec->action_space, std::move(route),
                         lanes};
}

// Puts the actions for the current step first and the replay frames after them, in order. With
// three encoded replay frames the result has four entries; RemoteModel returns the first at once
// and queues the other three.
tl::expected<std::vector<pb::spaces::SpaceValue>, Error> encode_predict_frames(
    const PredictFrames& frames, std::size_t lanes, const spaces::SpaceSpec& action_space) {
  // Each lane needs its own action: 3 actions for 4 lanes is an error, not a partly filled batch.
  if (frames.actions.size() != lanes)
    return tl::unexpected(model_failure(
        fmt::format("predict returned {} actions for {} lanes", frames.actions.size(), lanes)));
  // Actions are checked against the space before they are encoded, so a mismatch is reported as
  // such and nothing is encoded.
  TOVREL_TRY(check_actions_conform(action_space, frames.actions));
  auto encoded = rpc::wire::encode_batched_partial_values(frames.actions, action_space);
  if (!encoded) return tl::unexpected(model_failure(encoded.error().to_string()));
  auto replay = TOVREL_TRY(encode_replay_frames(frames.replay, lanes, action_space));
  std::vector<pb::spaces::SpaceValue> out;
  out.reserve(1 + replay.size());
  out.push_back(std::move(*encoded));
  for (auto& f : replay) out.push_back(std::move(f));
  return out;
}

// The shared last step of single and grouped predicts; the route is put back so the response can
// be tied to its request.
tl::expected<pb::model::PredictResponse, Error> finish_predict(
    PredictFrames frames, std::size_t lanes, const spaces::SpaceSpec& action_space,
    ModelRouteContext route) {
  ModelAction action;
  action.frames = TOVREL_TRY(encode_predict_frames(frames, lanes, action_space));
  action.route = std::move(route);
  return model_action_to_endpoint_response(std::move(action));
}

pb::model::GroupedPredictResult grouped_predict_result(
    tl::expected<pb::model::PredictResponse, Error> outcome) {
  pb::model::GroupedPredictResult out;
  if (outcome) {
    *out.mutable_response() = std::move(*outcome);
  } else {
    *out.mutable_error() = model_error_from_error(outcome.error());
  }
  return out;
}

// Stamps the id and timings on a response that already holds its result or error. The total is
// read here, after the handler has finished, so it covers the work since start.
pb::model::JoinResponse model_join_response(pb::model::JoinResponse kind_holder, Instant start,
                                            const proto::EndpointPhases& phases,
                                            std::string request_id) {
  kind_holder.set_request_id(std::move(request_id));
  kind_holder.set_endpoint_total_ns(since(start));
  proto::write_phases(phases, kind_holder);
  return kind_holder;
}

// Collects the stream's keys under the mutex, then releases them one by one without it, so the
// setup's release does not run while the map is locked. The first failure ends the loop, leaving
// that route and the ones after it in the map.
tl::expected<void, Error> release_stream_routes(const ModelShared& shared, std::uint64_t stream) {
  std::vector<std::string> keys;
  {
    std::lock_guard g(shared.routes->mutex);
    for (const auto& [key, config] : shared.routes->routes)
      if (config.owner == stream) keys.push_back(key);
  }
  for (const auto& key : keys) {
    if (shared.route_setup) TOVREL_TRY(shared.route_setup->release_adapter(key));
    // Locked anew for each key, since the map may have changed while the setup's release ran;
    // hence the fresh lookup and owner check.
    std::lock_guard g(shared.routes->mutex);
    auto it = shared.routes->routes.find(key);
    // A route resolved again by another stream meanwhile is that stream's now.
    if (it != shared.routes->routes.end() && it->second.owner == stream)
      shared.routes->routes.erase(it);
  }
  return {};
}

// The entry point for one request. Arrival is when the queue time starts, while start, or the
// current time if none is given, is when the total starts. A failure comes back as an error inside
// the response, so the caller gets a response to send either way.
pb::model::JoinResponse handle_model_request(pb::model::JoinRequest request, Instant arrival,
                                             std::uint32_t in_flight, const ModelShared& shared,
                                             std::uint64_t stream, exec::FairLock lock,
                                             std::optional<Instant> start) {
  const Instant began = start.value_or(Clock::now());
  // Taken before dispatch, so refused and unrecognized requests are also answered under their own
  // id.
  std::string request_id = std::move(*request.mutable_request_id());
  proto::EndpointPhases phases;
  pb::model::JoinResponse out;
  // The two predict arms fill in phases; for the other kinds just the in-flight figure is set,
  // below.
  switch (request.kind_case()) {
    case pb::model::JoinRequest::kResolveAdapter:
      handle_resolve(*request.mutable_resolve_adapter(), shared, stream, out);
      break;
    case pb::model::JoinRequest::kPredict:
      handle_predict(*request.mutable_predict(), arrival, shared, std::move(lock), phases, out);
      break;
    case pb::model::JoinRequest::kGroupedPredict:
      handle_grouped(*request.mutable_grouped_predict(), arrival, shared, std::move(lock), phases,
                     out);
      break;
    case pb::model::JoinRequest::kResetAdapter:
      handle_reset(*request.mutable_reset_adapter(), shared, std::move(lock), out);
      break;
    case pb::model::JoinRequest::kReleaseAdapter:
      handle_release(*request.mutable_release_adapter(), shared, out);
      break;
    case pb::model::JoinRequest::kClose:
      handle_close(shared, stream, out);
      break;
    // Reached when no kind is set, as happens when the sender used a field this build does not
    // know. It is marked recoverable, so the sender can tell it from a fatal error.
    default: {
      pb::model::ModelError e;
      e.set_code(pb::model::MODEL_ERROR_CODE_UNSUPPORTED);
      e.set_message(
          "empty or unrecognized Join request (a newer-edition arm this build does not "
          "implement?)");
      e.set_is_recoverable(true);
      set_error(out, std::move(e));
      break;
    }
  }
  phases.in_flight = in_flight;
  return model_join_response(std::move(out), began, phases, std::move(request_id));
}

}  // namespace tovrel::service::model
