// The adapted model handler's routes: resolution and release, adapter resets,
// close and the counters the model server reports.
#include "tovrel/core/model/engine.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "tovrel/base/try.hpp"
#include "tovrel/core/model/engine_steps.hpp"
#include "tovrel/log/log.hpp"

namespace tovrel::service::model {

namespace engine {

// Copies the frame totals into atomics that the route slot shares, so held_state can read them
// without waiting for this entry's mutex. Call it after changing frames, with the entry's mutex
// held, or the reported numbers go stale.
void RouteEntry::refresh_held() {
  held->episodes.store(frames.episode_count(), std::memory_order_relaxed);
  held->bytes.store(frames.state_bytes(), std::memory_order_relaxed);
}

// Evicts whenever the frames exceed the limit but warns only the first time, so a route that stays
// at its budget doesn't flood the log. Resolving the route again makes a new entry, which can warn
// once more.
void RouteEntry::bound_history() {
  const std::uint64_t before = frames.state_bytes();
  if (before <= history_limit) return;
  const std::size_t dropped = frames.evict_least_recent(history_limit);
  if (history_evicted) return;
  history_evicted = true;
  TOVREL_WARN(kLogTarget,
              fmt::format("frame history of this route grew past the {}-byte budget ({} "
                          "bytes): dropping the frames of the least recently used episodes. End "
                          "episodes with ResetAdapter, or raise {}",
                          history_limit, before, kFrameHistoryLimitVar),
              log::kv("env_id", env_id), log::kv("evicted_episodes", dropped),
              log::kv("held_episodes", frames.episode_count()));
}

// Returns a shared pointer so the caller can go on using the entry after the lock is dropped, even
// if the route is released meanwhile. Null means that no adapter is registered under this id.
std::shared_ptr<LockedRouteEntry> EngineState::entry(const std::string& env_id) {
  std::lock_guard lock(routes_mutex);
  const auto it = routes.find(env_id);
  return it == routes.end() ? nullptr : it->second.entry;
}

// A missing id means horizon 1, which is why resolve_adapter stores only larger horizons.
std::uint32_t EngineState::spec_less_horizon(const std::string& env_id) {
  std::lock_guard lock(horizons_mutex);
  const auto it = spec_less_horizons.find(env_id);
  return it == spec_less_horizons.end() ? 1 : it->second;
}

}  // namespace engine

namespace {

// The false marks the error as not recoverable.
Error engine_error(std::string message) { return Error{ModelError{std::move(message), false}}; }

void warn_horizon_without_chunk(const std::string& env_id, std::uint32_t horizon) {
  TOVREL_WARN(engine::kLogTarget,
              "runtime pinned execution_horizon > 1 but the model defines no chunk corner "
              "(predict_chunk); chunking "
              "is inactive \u2014 the model re-plans every step",
              log::kv("env_id", env_id), log::kv("execution_horizon", horizon));
}

}  // namespace

// ------------------------------------------------------------- route set-up

tl::expected<RouteNeeds, Error> AdaptedRouteSetup::resolve_adapter(
    const std::string& env_id, std::shared_ptr<const spaces::EnvContract> contract,
    std::uint32_t execution_horizon, bool delivers_history) {
  PredictFn& predict = *state_->predict;
  const std::uint32_t h = execution_horizon;
  const std::optional<std::uint32_t> native_chunk = predict.native_chunk();
  // The checks on the horizon come before the resolver runs, so a refused horizon leaves the
  // registered routes as they were.
  if (h > engine::kMaxExecutionHorizon) {
    return tl::unexpected(
        engine_error(fmt::format("runtime pinned execution_horizon={}, over the {} bound", h,
                                 engine::kMaxExecutionHorizon)));
  }
  if (native_chunk) {
    const std::uint32_t n = *native_chunk;
    if (predict.has_chunk() || predict.has_chunk_batch()) {
      // With native_chunk=8 a horizon of 8 passes and 16 is refused, since half of the steps would
      // have no action.
      if (n < h) {
        return tl::unexpected(
            engine_error(fmt::format("runtime pinned execution_horizon={} but the model declares "
                                     "native_chunk={}: it cannot produce that "
                                     "many actions per predict. Lower the horizon to at most {}",
                                     h, n, n)));
      }
    } else {
      return tl::unexpected(
          engine_error(fmt::format("model declares native_chunk={} but defines no chunk corner "
                                   "(predict_chunk / predict_chunk_batch); drop "
                                   "the declaration or add the corner",
                                   n)));
    }
  }

  // The resolver takes the contract by reference, so a null one is replaced by an empty contract
  // with no environments.
  if (!contract) {
    spaces::EnvContract empty;
    empty.num_envs = 0;
    contract = std::make_shared<const spaces::EnvContract>(std::move(empty));
  }
  std::optional<RouteConfig> resolved;
  if (!state_->resolver) return tl::unexpected(Error::internal("model has no route resolver"));
  try {
    // An error the resolver returns leaves through the macro unchanged; an exception it throws is
    // turned into an internal error below.
    resolved = TOVREL_TRY(state_->resolver->resolve(env_id, *contract));
  } catch (...) {
    return tl::unexpected(Error::internal(fmt::format(
        "route resolver task panicked: {}", engine::failure_text(std::current_exception()))));
  }

  // Without a config the route has no adapter, and its predictions go to the model's spec-less
  // path. Just the horizon is kept for it.
  if (!resolved) {
    if (h > 1 && !predict.has_chunk()) warn_horizon_without_chunk(env_id, h);
    {
      std::lock_guard lock(state_->horizons_mutex);
      if (h <= 1) {
        // Drops a horizon that an earlier resolve may have stored for the same id.
        state_->spec_less_horizons.erase(env_id);
      } else {
        state_->spec_less_horizons.insert_or_assign(env_id, h);
      }
    }
    return RouteNeeds{std::nullopt, native_chunk};
  }

  RouteConfig config = std::move(*resolved);
  for (const auto& advisory : config.plan.advisories()) {
    TOVREL_WARN(engine::kLogTarget, fmt::format("adapter advisory: {}", advisory.text),
                log::kv("env_id", env_id), log::kv("severity", adapters::tier_name(advisory.tier)));
  }
  if (h > 1 && !predict.has_chunk()) warn_horizon_without_chunk(env_id, h);
  // A horizon of 0 is treated as 1, so later code can rely on at least one step.
  config.execution_horizon = std::max<std::uint32_t>(h, 1);

  std::optional<HistoryNeeds> history;
  // A plan without history keys keeps this maximum, which bound_history can never exceed.
  std::uint64_t history_limit = std::numeric_limits<std::uint64_t>::max();
  auto keys = config.plan.history_keys();
  if (!keys.empty()) {
    const auto budget = engine::history_budget(config.plan.history_windows(), contract->num_envs);
    history_limit = engine::frame_history_limit();
    // The budget is checked before the route is registered, so a plan whose windows don't fit is
    // refused here and not in the middle of an episode.
    TOVREL_TRY(engine::check_history_budget(budget, history_limit));
    if (delivers_history) {
      history = HistoryNeeds{std::move(keys), false};
      // From here on the route's predict requests must carry a step number, and may carry history
      // rows.
      config.history_negotiated = true;
    } else if (h > 1) {
      // At horizon 4 the model sees one observation in four, so a stack of 3 would span eight
      // steps instead of two. The first stacked input is named in the message as an example.
      const auto stacks = config.plan.stacks();
      const auto first = stacks.begin();
      return tl::unexpected(engine_error(
          fmt::format("frame-stacking (input '{}' stack={}) needs every env step, but the runtime "
                      "did not offer observation "
                      "history (delivers_history) at execution_horizon={}: the window would hold "
                      "only decision-point frames. "
                      "Use a runtime that delivers history, stack=1, or execution_horizon=1.",
                      first == stacks.end() ? std::string() : first->first,
                      first == stacks.end() ? 0u : first->second, h)));
    }
  }

  // The entry writes these counters and the slot reads them, so both hold the same object.
  auto held = std::make_shared<engine::HeldCounters>();
  auto entry = std::make_shared<engine::LockedRouteEntry>();
  entry->entry.env_id = env_id;
  entry->entry.config = std::make_shared<const RouteConfig>(std::move(config));
  entry->entry.held = held;
  entry->entry.history_limit = history_limit;
  engine::RouteSlot slot{std::move(entry), std::move(held)};
  {
    std::lock_guard lock(state_->routes_mutex);
    // Resolving an id again replaces its entry, and the new one starts without frames. A
    // prediction already running keeps the old entry alive through its own pointer.
    state_->routes.insert_or_assign(env_id, std::move(slot));
  }
  return RouteNeeds{std::move(history), native_chunk};
}

tl::expected<void, Error> AdaptedRouteSetup::release_adapter(const std::string& env_id) {
  engine::RouteSlot dropped;  // destroyed after the lock is released
  {
    std::lock_guard lock(state_->routes_mutex);
    const auto it = state_->routes.find(env_id);
    // An unknown id is not an error, so releasing twice is harmless.
    if (it != state_->routes.end()) {
      dropped = std::move(it->second);
      state_->routes.erase(it);
    }
  }
  {
    std::lock_guard lock(state_->horizons_mutex);
    state_->spec_less_horizons.erase(env_id);
  }
  return {};
}

// ------------------------------------------------------------- handler

AdaptedModelHandler::AdaptedModelHandler(std::shared_ptr<PredictFn> predict,
                                         std::shared_ptr<RouteResolver> resolver)
    : state_(std::make_shared<engine::EngineState>()) {
  state_->predict = std::move(predict);
  state_->resolver = std::move(resolver);
}

// Reads just the atomics, so a long input assembly on one route doesn't hold up the report. The
// two sums may therefore lag behind a prediction in progress.
std::optional<HeldState> AdaptedModelHandler::held_state() const {
  std::uint64_t episodes = 0;
  std::uint64_t bytes = 0;
  std::lock_guard lock(state_->routes_mutex);
  for (const auto& [key, slot] : state_->routes) {
    episodes += slot.held->episodes.load(std::memory_order_relaxed);
    bytes += slot.held->bytes.load(std::memory_order_relaxed);
  }
  return HeldState{episodes, bytes};
}

// Reads and zeroes in one atomic step, so time added concurrently falls into this report or the
// next and is not lost.
std::uint64_t AdaptedModelHandler::take_adapter_ns() { return state_->adapter_ns.exchange(0); }

std::shared_ptr<ModelRouteSetup> AdaptedModelHandler::route_setup() {
  if (!state_->resolver) return nullptr;
  return std::make_shared<AdaptedRouteSetup>(state_);
}

// An empty list clears the frames of the whole route but calls no episode hook, as there are no
// ids to pass. With ids, their frames go first and the hooks follow, after the entry's mutex is
// released, so a slow hook doesn't block the route. The hooks also run when the route has no
// adapter.
tl::expected<void, Error> AdaptedModelHandler::reset_adapter(const std::string& env_id,
                                                             std::vector<std::string> episode_ids) {
  if (auto locked = state_->entry(env_id)) {
    std::lock_guard lock(locked->mutex);
    auto& entry = locked->entry;
    if (episode_ids.empty()) {
      entry.frames.clear();
    } else {
      for (const auto& id : episode_ids) entry.frames.evict(id);
    }
    entry.refresh_held();
  }
  if (episode_ids.empty()) return {};
  try {
    // The first hook that fails ends the loop and its error is returned; the ids after it get no
    // call, though their frames are already gone.
    for (const auto& id : episode_ids) TOVREL_TRY(state_->predict->on_episode_end(id));
  } catch (...) {
    return tl::unexpected(Error::internal(fmt::format(
        "on_episode_end task panicked: {}", engine::failure_text(std::current_exception()))));
  }
  return {};
}

tl::expected<void, Error> AdaptedModelHandler::on_close() {
  {
    // The lock order is routes_mutex, then an entry's mutex. Code holding an entry's mutex must
    // not take routes_mutex, or the two can deadlock. Both are released before the model's own
    // close hook runs.
    std::lock_guard routes(state_->routes_mutex);
    for (auto& [key, slot] : state_->routes) {
      std::lock_guard lock(slot.entry->mutex);
      // The routes stay registered; just their frames are dropped.
      slot.entry->entry.frames.clear();
      slot.entry->entry.refresh_held();
    }
  }
  try {
    return state_->predict->on_close();
  } catch (...) {
    return tl::unexpected(Error::internal(
        fmt::format("on_close task panicked: {}", engine::failure_text(std::current_exception()))));
  }
}

}  // namespace tovrel::service::model
