// The adapted model handler's predictions: one route (inputs from the plan and
// the frame history, the corner the horizon selects, chunks cut to the
// horizon, actions back into the environment's space) and grouped requests,
// fused into one batched call per horizon where the model allows it.
#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <map>
#include <set>

#include <fmt/format.h>

#include "tovrel/base/try.hpp"
#include "tovrel/core/model/engine.hpp"
#include "tovrel/core/model/engine_steps.hpp"

namespace tovrel::service::model {

namespace engine {

namespace {

using adapters::Value;
using Clock = std::chrono::steady_clock;

Error engine_error(std::string message) { return Error{ModelError{std::move(message), false}}; }

// Converts an adapter result into this layer's result, so that TOVREL_TRY can pass the failure on
// as an unrecoverable model error. The void case has no value to move and needs its own branch.
template <class T>
tl::expected<T, Error> adapted(adapters::Result<T> result) {
  if (!result) return tl::unexpected(engine_error(std::move(result.error().message)));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Adds the time since `start` to the adapter time when it goes out of scope.
class AdapterTimer {
 public:
  // Keeps a reference to the total, which must outlive the timer.
  explicit AdapterTimer(std::atomic<std::uint64_t>& total) : total_(total), start_(Clock::now()) {}
  // Running in the destructor means that early returns through TOVREL_TRY are counted too.
  ~AdapterTimer() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count();
    // The clamp comes before the unsigned cast, since a negative count would otherwise add an
    // enormous number.
    total_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0)),
                     std::memory_order_relaxed);
  }
  AdapterTimer(const AdapterTimer&) = delete;
  AdapterTimer& operator=(const AdapterTimer&) = delete;

 private:
  std::atomic<std::uint64_t>& total_;
  Clock::time_point start_;
};

// A lane's step that may create its episode's frame entry: when the step
// fails (its observation refused before a frame was kept), an entry it
// created is dropped again. Such an entry holds no frame, so the history
// budget, which counts frame bytes, would never drop it: episodes whose first
// step fails would pile up.
class EpisodeStep {
 public:
  // `stacked`: whether the route keeps frames at all.
  EpisodeStep(adapters::FrameBuffers& frames, const std::string& episode, bool stacked)
      : frames_(frames), episode_(episode), created_(stacked && frames.find(episode) == nullptr) {}
  EpisodeStep(const EpisodeStep&) = delete;
  EpisodeStep& operator=(const EpisodeStep&) = delete;
  // An episode that already had an entry keeps its earlier frames when a step fails, because
  // created_ is false for it.
  ~EpisodeStep() {
    if (created_ && !done_) frames_.evict(episode_);
  }
  void done() noexcept { done_ = true; }

 private:
  adapters::FrameBuffers& frames_;
  // A reference, not a copy: the string must outlive the guard. Both users pass an id that lives
  // in the observation being processed.
  const std::string& episode_;
  // Settled in the constructor, so the guard has to be built before the first call that could
  // create the entry.
  bool created_;
  bool done_ = false;
};

// The refusal of an episode id over kMaxEpisodeIdBytes; `where` names its carrier.
Error long_episode_id(const std::string& where, std::size_t size) {
  // Reports the size and the place but leaves out the id itself, which would make the message as
  // long as the id.
  return engine_error(fmt::format("{} has an episode_id of {} bytes, over the {}-byte limit", where,
                                  size, kMaxEpisodeIdBytes));
}

// The top-level observation keys a route converts per lane.
std::set<std::string> observation_keys(const RouteConfig& config) {
  // Without custom inputs the plan can list the keys it reads, and just those are converted. With
  // one, the whole set of top-level keys is converted instead, and a space that isn't a dict,
  // having no keys to list, is represented by ".".
  const bool has_custom = std::any_of(
      config.plan.inputs.begin(), config.plan.inputs.end(),
      [](const auto& input) { return std::holds_alternative<adapters::CustomPlan>(input); });
  if (!has_custom) return config.plan.referenced_obs_keys();
  if (const auto* dict = config.observation_space.as<spaces::DictSpec>()) {
    return {dict->keys.begin(), dict->keys.end()};
  }
  return {"."};
}

// Feeds the history rows into the frame buffers in the order they arrive, lane by lane. A refused
// row ends the call, and frames kept from earlier rows stay in place.
tl::expected<void, Error> observe_history(RouteEntry& entry, const ModelObservation& observation,
                                          const std::set<std::string>& keys) {
  const RouteConfig& config = *entry.config;
  for (const auto& row : observation.history) {
    if (!row.observation)
      return tl::unexpected(engine_error("history frame carries no observation"));
    auto lanes = TOVREL_TRY(ModelObservation::decode_rows(observation.contract, *row.observation,
                                                          row.episode_info.size()));
    // The loop below indexes episode_info with the lane number, so both counts must agree: 3 lanes
    // with 2 episode rows would read past the end.
    if (lanes.size() != row.episode_info.size()) {
      return tl::unexpected(
          engine_error(fmt::format("history row at step {} decoded to {} lanes for {} episode rows",
                                   row.step, lanes.size(), row.episode_info.size())));
    }
    for (std::size_t k = 0; k < lanes.size(); ++k) {
      const std::string& episode = row.episode_info[k].episode_id;
      if (episode.empty()) {
        return tl::unexpected(engine_error(
            fmt::format("history row at step {} has a lane with no episode_id", row.step)));
      }
      if (episode.size() > kMaxEpisodeIdBytes) {
        return tl::unexpected(
            long_episode_id(fmt::format("history row at step {}", row.step), episode.size()));
      }
      // The flag is true because history is negotiated only for plans that have history keys.
      EpisodeStep step(entry.frames, episode, true);
      TOVREL_TRY(adapted(entry.frames.advance_step(episode, row.step)));
      auto obs = TOVREL_TRY(
          adapted(adapters::space_value_to_obs_map(lanes[k], config.observation_space, keys)));
      TOVREL_TRY(adapted(adapters::observe_obs(config.plan, obs, episode, entry.frames)));
      // Reached only after the observation was recorded, so a failure in any of the three calls
      // above undoes a newly created entry.
      step.done();
    }
  }
  return {};
}

// Builds one model input per lane. History rows go in first and the current observation last, so
// that stacked inputs see the earlier frames. The caller holds the entry's mutex, since frames
// change along the way.
tl::expected<std::vector<Value>, Error> assemble_inputs(RouteEntry& entry,
                                                        const ModelObservation& observation) {
  TOVREL_TRY(observation.ensure_decodable());
  const RouteConfig& config = *entry.config;
  const auto keys = observation_keys(config);
  if (config.history_negotiated) {
    TOVREL_TRY(observe_history(entry, observation, keys));
    // The step is dereferenced for each lane below, so a request without one must stop here.
    if (!observation.step) {
      return tl::unexpected(
          engine_error("predict request carries no step but this route negotiated observation "
                       "history; stamp every request and "
                       "history row with the producer's env-step counter"));
    }
  } else if (!observation.history.empty()) {
    // Rows on such a route would be silently ignored, so they are refused instead.
    return tl::unexpected(engine_error(
        "predict request carries observation history rows but this route did not negotiate history "
        "(ResolveAdapterResponse.history was unset): send rows only to a route that asked for "
        "them"));
  }
  if (!observation.observation) {
    return tl::unexpected(
        engine_error("observation absent; cannot decode lanes (check is_some() first)"));
  }
  auto lanes = TOVREL_TRY(ModelObservation::decode_rows(
      observation.contract, *observation.observation, observation.lanes));
  const auto& episodes = observation.route.episodes;
  std::vector<Value> inputs;
  inputs.reserve(lanes.size());
  for (std::size_t k = 0; k < lanes.size(); ++k) {
    // The id is the key into the frame buffers: lanes with empty ids would share one history. The
    // size test comes first so that a short episode list isn't indexed past its end.
    if (k >= episodes.size() || episodes[k].episode_id.empty()) {
      return tl::unexpected(
          engine_error(fmt::format("predict request lane {} has no episode_id (num_envs={}, "
                                   "episodes={}); every lane must carry a non-empty "
                                   "episode_id",
                                   k, observation.lanes, episodes.size())));
    }
    const std::string& episode = episodes[k].episode_id;
    if (episode.size() > kMaxEpisodeIdBytes) {
      return tl::unexpected(
          long_episode_id(fmt::format("predict request lane {}", k), episode.size()));
    }
    // A plan without stacked inputs switches the guard off, and its destructor then evicts
    // nothing.
    EpisodeStep step(entry.frames, episode, !config.plan.stacked.empty());
    if (config.history_negotiated)
      TOVREL_TRY(adapted(entry.frames.advance_step(episode, *observation.step)));
    auto obs = TOVREL_TRY(
        adapted(adapters::space_value_to_obs_map(lanes[k], config.observation_space, keys)));
    inputs.push_back(TOVREL_TRY(adapted(adapters::assemble_obs(
        config.plan, obs, episode, entry.frames, *config.customs, *config.encodings))));
    // Marks the lane as complete once its input exists. If a later lane fails, this lane's entry
    // stays.
    step.done();
  }
  return inputs;
}

// One lane's chunk split into steps and cut to the horizon.
tl::expected<std::vector<Value>, Error> chunk_frames(Value chunk, std::uint32_t horizon,
                                                     std::optional<std::uint32_t> native_chunk,
                                                     std::atomic<bool>& short_chunk_warned) {
  // Only the steps that can run are split out: a chunk of a million steps
  // costs what the horizon uses of it.
  const std::size_t len = TOVREL_TRY(adapted(adapters::chunk_horizon(chunk)));
  auto steps = TOVREL_TRY(adapted(adapters::split_chunk(std::move(chunk), horizon)));
  // The full length is passed beside the cut steps because they no longer show it: a chunk of 16
  // at horizon 4 arrives as 4 steps with len 16.
  return take_prefix(std::move(steps), len, horizon, native_chunk, short_chunk_warned);
}

// Wraps each action as a chunk of one step, so finish_route_frames handles both kinds of model
// output: 3 actions become 3 lanes of one frame.
LaneFrames single_frames(std::vector<Value> actions) {
  LaneFrames out;
  out.reserve(actions.size());
  for (auto& a : actions) {
    std::vector<Value> one;
    one.push_back(std::move(a));
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace

// Must be called with the entry's mutex held, since it changes the frames and the eviction state.
tl::expected<std::vector<Value>, Error> assemble_route_inputs(
    RouteEntry& entry, const ModelObservation& observation,
    std::atomic<std::uint64_t>& adapter_ns) {
  AdapterTimer timer(adapter_ns);
  // The result is deliberately not unwrapped here. A failed request may already have stored frames
  // for earlier rows or lanes, so the limit and the counters must be brought up to date in that
  // case too.
  auto inputs = assemble_inputs(entry, observation);
  // Evicting after assembly means that no lane of this request loses frames it still needs, and
  // doing so before refresh_held makes the counters show what is left.
  entry.bound_history();
  entry.refresh_held();
  return inputs;
}

// Picks the model function for a request. Above horizon 1 it prefers predict_chunk_batch, then
// predict_chunk per lane; otherwise, or if neither exists, predict_batch, then predict per lane.
// The result holds one list of steps per lane, in lane order.
tl::expected<LaneFrames, Error> dispatch_corners(PredictFn& predict, std::vector<Value> inputs,
                                                 std::span<const EpisodeInfo> episodes,
                                                 std::uint32_t horizon, std::size_t lanes,
                                                 std::atomic<bool>& short_chunk_warned) {
  const auto native_chunk = predict.native_chunk();
  // The per-lane calls below take the address of episodes[k], so there must be a row for each
  // lane.
  if (episodes.size() != lanes) {
    return tl::unexpected(
        engine_error(fmt::format("predict carries {} episode rows for {} lanes; episode identity "
                                 "is row-aligned with the observation",
                                 episodes.size(), lanes)));
  }
  // A horizon of 4 on a model without a chunk corner falls through to the single-step calls and
  // yields one action per lane.
  if (horizon > 1) {
    if (predict.has_chunk_batch()) {
      auto chunks = TOVREL_TRY(predict.predict_chunk_batch(std::move(inputs), horizon, episodes));
      // Chunks are matched to lanes by position alone, so a wrong count can't be assigned and is
      // refused.
      if (chunks.size() != lanes) {
        return tl::unexpected(engine_error(fmt::format(
            "predict_chunk_batch returned {} chunks for {} lanes", chunks.size(), lanes)));
      }
      LaneFrames out;
      out.reserve(lanes);
      for (auto& chunk : chunks) {
        out.push_back(
            TOVREL_TRY(chunk_frames(std::move(chunk), horizon, native_chunk, short_chunk_warned)));
      }
      return out;
    }
    if (predict.has_chunk()) {
      LaneFrames out;
      out.reserve(inputs.size());
      for (std::size_t k = 0; k < inputs.size(); ++k) {
        auto chunk = TOVREL_TRY(predict.predict_chunk(std::move(inputs[k]), horizon, &episodes[k]));
        // An empty result is legal for the return type but contradicts has_chunk, so it is
        // reported instead of being replaced by a single-step call.
        if (!chunk) {
          return tl::unexpected(engine_error(
              "model reports a chunk corner (has_chunk) but predict_chunk returned None"));
        }
        out.push_back(
            TOVREL_TRY(chunk_frames(std::move(*chunk), horizon, native_chunk, short_chunk_warned)));
      }
      return out;
    }
  }
  if (predict.has_batch()) {
    auto actions = TOVREL_TRY(predict.predict_batch(std::move(inputs), episodes));
    // As with chunks, the position in the result is the sole link between an action and its lane.
    if (actions.size() != lanes) {
      return tl::unexpected(engine_error(
          fmt::format("predict_batch returned {} actions for {} lanes", actions.size(), lanes)));
    }
    return single_frames(std::move(actions));
  }
  std::vector<Value> actions;
  actions.reserve(inputs.size());
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    actions.push_back(TOVREL_TRY(predict.predict(std::move(inputs[k]), &episodes[k])));
  }
  return single_frames(std::move(actions));
}

// Converts the model's actions into the environment's space, then turns the layout from steps per
// lane into lanes per step. The first step goes to actions and the rest to replay. One action that
// can't be converted fails the whole request.
tl::expected<PredictFrames, Error> finish_route_frames(const RouteConfig& config, LaneFrames frames,
                                                       std::size_t lanes,
                                                       std::atomic<std::uint64_t>& adapter_ns) {
  AdapterTimer timer(adapter_ns);
  std::vector<std::vector<spaces::SpaceValue>> converted;
  converted.reserve(frames.size());
  for (auto& lane : frames) {
    // An empty chunk has no first action, and lane.front() below would be undefined on it.
    if (lane.empty())
      return tl::unexpected(engine_error("a chunked model returned an empty action chunk"));
    std::vector<spaces::SpaceValue> actions;
    actions.reserve(lane.size());
    for (auto& frame : lane) {
      actions.push_back(TOVREL_TRY(adapted(adapters::apply_actions(
          config.plan.action, std::move(frame), config.action_space, *config.encodings))));
    }
    converted.push_back(std::move(actions));
  }
  PredictFrames out;
  out.actions.reserve(lanes);
  // Replay rows need an action from every lane, so the shortest lane sets their number.
  std::size_t shortest = converted.empty() ? 0 : converted.front().size();
  for (auto& lane : converted) {
    shortest = std::min(shortest, lane.size());
    // Moving the first element out leaves the lane's size unchanged, so the later steps keep their
    // indices.
    out.actions.push_back(std::move(lane.front()));
  }
  // Lanes of 4 and 3 steps give shortest 3 and replay 2: the rows hold steps 1 and 2 of both
  // lanes, and the fourth step of the longer lane is dropped. The test for 0 keeps a request
  // without lanes from wrapping around.
  const std::size_t replay = shortest == 0 ? 0 : shortest - 1;
  out.replay.reserve(replay);
  for (std::size_t s = 0; s < replay; ++s) {
    std::vector<spaces::SpaceValue> step;
    step.reserve(converted.size());
    for (auto& lane : converted) step.push_back(std::move(lane[s + 1]));
    out.replay.push_back(std::move(step));
  }
  return out;
}

// Runs one request in three stages: inputs, model, actions. The entry's mutex covers the first
// alone, so a slow model call doesn't block resets or other requests on the route.
tl::expected<PredictFrames, Error> predict_route(LockedRouteEntry& locked, PredictFn& predict,
                                                 ModelObservation observation,
                                                 std::atomic<std::uint64_t>& adapter_ns,
                                                 std::atomic<bool>& short_chunk_warned) {
  std::vector<Value> inputs;
  std::shared_ptr<const RouteConfig> config;
  {
    std::lock_guard lock(locked.mutex);
    inputs = TOVREL_TRY(assemble_route_inputs(locked.entry, observation, adapter_ns));
    // The copied pointer keeps this config valid for the last stage, even if the route is resolved
    // again during the model call.
    config = locked.entry.config;
  }
  // Taken now because the inputs are moved into the model call, and the summary is needed only if
  // that call fails.
  const std::string summary = input_summary(inputs);
  auto frames = dispatch_corners(predict, std::move(inputs), observation.route.episodes,
                                 config->execution_horizon, observation.lanes, short_chunk_warned);
  if (!frames) return tl::unexpected(annotate_predict_error(std::move(frames.error()), summary));
  return finish_route_frames(*config, std::move(*frames), observation.lanes, adapter_ns);
}

// Answers several requests with as few model calls as the corners allow. Inputs are prepared per
// group, groups of equal horizon are joined into one batch, and the output is cut back into
// groups. Results line up with observations by index.
std::vector<GroupResult> predict_grouped_fused(std::vector<GroupLane> groups,
                                               std::vector<ModelObservation> observations,
                                               PredictFn& predict,
                                               std::atomic<std::uint64_t>& adapter_ns,
                                               std::atomic<bool>& short_chunk_warned) {
  struct Prepared {
    std::vector<Value> inputs;
    std::vector<EpisodeInfo> episodes;
    std::shared_ptr<const RouteConfig> config;
    // The group's index in the request, needed because regrouping by horizon changes the order.
    std::size_t position = 0;
    std::size_t lanes = 0;
  };
  const std::size_t count = std::min(groups.size(), observations.size());
  // An optional per observation, so that a group left without a result can be told from a finished
  // one at the end.
  std::vector<std::optional<GroupResult>> slots(observations.size());
  std::vector<Prepared> prepared;
  prepared.reserve(count);

  // Every group's inputs before any model call, so the model sees the whole round.
  for (std::size_t i = 0; i < count; ++i) {
    ModelObservation& observation = observations[i];
    // A group holds either a route entry or a bare horizon. A null entry takes the other branch
    // and runs with horizon 1.
    if (auto* entry = std::get_if<std::shared_ptr<LockedRouteEntry>>(&groups[i]); entry && *entry) {
      LockedRouteEntry& locked = **entry;
      tl::expected<std::vector<Value>, Error> inputs;
      std::shared_ptr<const RouteConfig> config;
      {
        std::lock_guard lock(locked.mutex);
        inputs = assemble_route_inputs(locked.entry, observation, adapter_ns);
        config = locked.entry.config;
      }
      if (!inputs) {
        // A group whose inputs fail gets its own error and leaves the round; the others go on.
        slots[i] = tl::unexpected(std::move(inputs.error()));
        continue;
      }
      prepared.push_back(Prepared{std::move(*inputs), std::move(observation.route.episodes),
                                  std::move(config), i, observation.lanes});
    } else {
      const auto* horizon = std::get_if<std::uint32_t>(&groups[i]);
      // These groups have no route config to convert with, so they are not fused: each gets its
      // own model call at once.
      slots[i] = predict.predict_spec_less_chunked(std::move(observation), horizon ? *horizon : 1);
    }
  }

  // Horizons in ascending order; groups keep their order within one.
  std::map<std::uint32_t, std::vector<Prepared*>> by_horizon;
  // Stores pointers into prepared, which must not grow from here on, or they would dangle.
  for (auto& p : prepared)
    by_horizon[std::max<std::uint32_t>(p.config->execution_horizon, 1)].push_back(&p);

  for (auto& [h, members] : by_horizon) {
    // Mirrors the choice in dispatch_corners: fuse only when it would end in a batch function.
    // With h=4, predict_chunk and predict_batch but no predict_chunk_batch, it would call
    // predict_chunk per lane, so joining the groups gains nothing.
    const bool fused = (h >= 2 && predict.has_chunk_batch()) ||
                       (predict.has_batch() && !(h >= 2 && predict.has_chunk()));
    if (!fused) {
      for (Prepared* g : members) {
        const std::string summary = input_summary(g->inputs);
        auto frames = dispatch_corners(predict, std::move(g->inputs), g->episodes, h, g->lanes,
                                       short_chunk_warned);
        slots[g->position] =
            frames ? finish_route_frames(*g->config, std::move(*frames), g->lanes, adapter_ns)
                   : GroupResult(tl::unexpected(
                         annotate_predict_error(std::move(frames.error()), summary)));
      }
      continue;
    }
    std::vector<std::string> summaries;
    std::vector<Value> inputs;
    std::vector<EpisodeInfo> episodes;
    std::size_t total_lanes = 0;
    for (Prepared* g : members) {
      // Each group's summary is taken before its inputs are moved, so that an error of the shared
      // call can still describe that group.
      summaries.push_back(input_summary(g->inputs));
      total_lanes += g->lanes;
      std::move(g->inputs.begin(), g->inputs.end(), std::back_inserter(inputs));
      std::move(g->episodes.begin(), g->episodes.end(), std::back_inserter(episodes));
    }
    // Lanes and episodes are matched by position in the joined lists, so unequal lengths would
    // pair inputs with the wrong episodes. The members are refused without calling the model.
    if (episodes.size() != inputs.size()) {
      const Error mismatch =
          Error::internal(fmt::format("fused predict concatenated {} episode rows for {} lanes",
                                      episodes.size(), inputs.size()));
      for (std::size_t m = 0; m < members.size(); ++m) {
        slots[members[m]->position] =
            tl::unexpected(annotate_predict_error(mismatch, summaries[m]));
      }
      continue;
    }
    auto frames =
        dispatch_corners(predict, std::move(inputs), episodes, h, total_lanes, short_chunk_warned);
    if (!frames) {
      // The call was shared, so its error goes to each member, with that member's own input
      // summary.
      for (std::size_t m = 0; m < members.size(); ++m) {
        slots[members[m]->position] =
            tl::unexpected(annotate_predict_error(frames.error(), summaries[m]));
      }
      continue;
    }
    std::size_t offset = 0;
    for (Prepared* g : members) {
      // Groups of 2 and 3 lanes get the ranges 0 to 2 and 2 to 5, ends excluded. The min keeps the
      // iterators inside the result.
      const std::size_t end = std::min(offset + g->lanes, frames->size());
      LaneFrames own(std::make_move_iterator(frames->begin() + static_cast<std::ptrdiff_t>(offset)),
                     std::make_move_iterator(frames->begin() + static_cast<std::ptrdiff_t>(end)));
      offset = end;
      // Conversion runs per group with its own config, so a failure here affects that group alone.
      slots[g->position] = finish_route_frames(*g->config, std::move(own), g->lanes, adapter_ns);
    }
  }

  std::vector<GroupResult> out;
  out.reserve(slots.size());
  for (auto& slot : slots) {
    // A slot is still empty when there were fewer groups than observations. The result keeps one
    // element per observation.
    out.push_back(slot ? std::move(*slot)
                       : GroupResult(tl::unexpected(
                             Error::internal("grouped predict produced no result for the group"))));
  }
  return out;
}

}  // namespace engine

// ------------------------------------------------------------- handler

tl::expected<PredictFrames, Error> AdaptedModelHandler::predict_chunked(
    ModelObservation observation) {
  // Exceptions from the model or the adapters end here as an internal error, so callers have just
  // the returned result to check.
  try {
    // The local pointer keeps the entry alive for the whole prediction, even if the route is
    // released meanwhile.
    if (auto entry = state_->entry(observation.route.env_id)) {
      return engine::predict_route(*entry, *state_->predict, std::move(observation),
                                   state_->adapter_ns, state_->short_chunk_warned);
    }
    const std::uint32_t horizon = state_->spec_less_horizon(observation.route.env_id);
    return state_->predict->predict_spec_less_chunked(std::move(observation), horizon);
  } catch (...) {
    return tl::unexpected(Error::internal(
        fmt::format("predict task panicked: {}", engine::failure_text(std::current_exception()))));
  }
}

tl::expected<std::vector<spaces::SpaceValue>, Error> AdaptedModelHandler::predict(
    ModelObservation observation) {
  // Returns the first step alone; the replay steps of a longer horizon are discarded.
  auto frames = TOVREL_TRY(predict_chunked(std::move(observation)));
  return std::move(frames.actions);
}

std::vector<tl::expected<PredictFrames, Error>> AdaptedModelHandler::predict_grouped(
    std::vector<ModelObservation> observations) {
  PredictFn& predict = *state_->predict;
  bool fusion = false;
  try {
    // The model's answers are read inside the try because these calls may throw. A batch needs at
    // least two observations to be worth joining.
    fusion = predict.allow_fusion() && (predict.has_chunk_batch() || predict.has_batch()) &&
             observations.size() >= 2;
  } catch (...) {
    const Error failure = Error::internal(fmt::format(
        "grouped predict task panicked: {}", engine::failure_text(std::current_exception())));
    // The caller expects one result per observation, so the same failure is repeated for each.
    return std::vector<engine::GroupResult>(observations.size(), tl::unexpected(failure));
  }
  if (!fusion) {
    std::vector<engine::GroupResult> out;
    out.reserve(observations.size());
    // Without fusion the requests run one after another, and an error in one doesn't stop the
    // next.
    for (auto& observation : observations) out.push_back(predict_chunked(std::move(observation)));
    return out;
  }
  std::vector<engine::GroupLane> groups;
  groups.reserve(observations.size());
  // Groups are added in the order of the observations, since predict_grouped_fused pairs them by
  // index.
  for (const auto& observation : observations) {
    if (auto entry = state_->entry(observation.route.env_id)) {
      groups.emplace_back(std::move(entry));
    } else {
      groups.emplace_back(state_->spec_less_horizon(observation.route.env_id));
    }
  }
  // Read before the vector is moved into the call, because the catch block needs the number
  // afterwards.
  const std::size_t count = observations.size();
  try {
    return engine::predict_grouped_fused(std::move(groups), std::move(observations), predict,
                                         state_->adapter_ns, state_->short_chunk_warned);
  } catch (...) {
    const Error failure = Error::internal(fmt::format(
        "grouped predict task panicked: {}", engine::failure_text(std::current_exception())));
    return std::vector<engine::GroupResult>(count, tl::unexpected(failure));
  }
}

}  // namespace tovrel::service::model
