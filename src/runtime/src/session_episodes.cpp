/*
 * Turns each environment answer into the group's next model request. Session::on_env_outcome
 * handles resets itself and passes steps to on_step, which settles rewards, new episode ids and
 * completions, then finishes the group, begins a reset, or goes on to observe and finish_observe,
 * where the predict input is staged. Evictions collect in d_.pending_evictions and leave in one
 * request through flush_evictions; they must be queued while a slot still names its old episode. A
 * hook error is only logged, except from transform_observation, whose error is returned to the
 * caller.
 */
#include "session.hpp"

namespace tovrel::runtime::detail {

// ---------------------------------------------------------------------------------------------
// Environment outcomes

RuntimeResult<void> Session::on_env_outcome(EnvOutcome outcome) {
  touch(outcome.group);
  Group& g = groups_[outcome.group];
  // The environment goes back to the group before the result is examined, so a failed call still
  // leaves it with its group.
  g.env = std::move(outcome.env);
  if (!outcome.is_reset) return on_step(g, outcome.group, outcome);

  if (!*outcome.reset) return tl::unexpected(std::move(outcome.reset->error()));
  RuntimeEnvReset& r = **outcome.reset;
  record_op(*store_, env_reset_series_, "env.reset", "env", outcome.elapsed,
            timings_from(r.endpoint_total_ns, r.phases, std::nullopt), outcome.request_bytes,
            response_bytes(r.response.observation(), r.response.infos()));
  std::vector<std::string> staged = g.staged ? std::move(*g.staged) : std::vector<std::string>{};
  // Moving out of the optional's value does not empty the optional, so it is reset here to keep a
  // later reset from seeing stale staged ids.
  g.staged.reset();
  if (outcome.initial) {
    RuntimeEnvContext ctx = route_.group_context(g.lanes, g.per_lane);
    const double ms = std::chrono::duration<double, std::milli>(outcome.elapsed).count();
    LogEvent ev{
        route_.session_id, ctx,
        fmt::format("env reset complete in {:.0f} ms ({} episode(s) ready)", ms, staged.size()),
        std::string("runtime"), 1};
    if (auto h = d_.hooks->log(std::move(ev)); !h) warn_hook("log", h.error());
  }
  auto started = route_.start_episodes_at(g.lanes, staged, !outcome.initial, g.claimed);
  invoke_started_episodes(g, started);
  // The first step after a reset measures its round from here.
  g.round_started = Clock::now();
  std::optional<pb::spaces::SpaceValue> obs;
  if (r.response.has_observation()) obs = std::move(*r.response.mutable_observation());
  return observe(g, std::move(obs), std::move(*r.response.mutable_infos()), true);
}

// The order inside is deliberate: the step is recorded and its event built while slots still name
// the old episodes, then pending ids are adopted, and only then are completions examined. The
// reset path returns before observe, so the last observation of a finished episode asks for no
// predict.
RuntimeResult<void> Session::on_step(Group& g, std::size_t gi, EnvOutcome& outcome) {
  if (!*outcome.step) return tl::unexpected(std::move(outcome.step->error()));
  RuntimeEnvStep& s = **outcome.step;
  pb::env::StepResponse& resp = s.response;
  record_op(*store_, env_step_series_, "env.step", "env", outcome.elapsed,
            timings_from(s.endpoint_total_ns, s.phases, std::nullopt), outcome.request_bytes,
            response_bytes(resp.observation(), resp.infos()));
  const auto now = Clock::now();
  // A round runs from the handling of one answer to the next, so it includes the time between
  // environment calls. Answers handled at 100 ms and 140 ms give a round of 40 ms.
  record_runner(round_series_, "runner.round", now - g.round_started);
  g.round_started = now;
  set_state(g, GroupState::Ready);
  ++g.steps_completed;
  std::vector<double> rewards(resp.rewards().begin(), resp.rewards().end());
  route_.record_step_at(g.lanes, rewards);
  // Non-empty when an autoresetting lane ended an episode on an earlier step. The flag is kept
  // because g.rolled is cleared below and may be refilled by this answer's completions.
  const bool rolled = !g.rolled.empty();
  if (events_) {
    RouteSnapshot snap = route_.snapshot_at(g.lanes);
    StepCompletedEvent ev{route_.session_id, route_.group_context(g.lanes, g.per_lane),
                          snap.episode_id,   snap.record_key,
                          rewards,           snap.steps,
                          snap.lane,         std::nullopt};
    if (!rolled && !resp.infos().entries().empty()) ev.infos = resp.infos();
    if (auto h = d_.hooks->step_completed(std::move(ev)); !h)
      warn_hook("step_completed", h.error());
  }
  // New ids take effect one answer late. If lane 2 ends on step 10, its next id is minted then and
  // adopted here with the answer to step 11. The evictions come first because
  // queue_evictions_lanes reads the id still in the slot, which observe_episode_ids_at is about to
  // update.
  if (rolled) {
    std::map<std::uint32_t, std::string> roll = std::move(g.rolled);
    g.rolled.clear();
    std::vector<std::int32_t> lanes;
    for (const auto& [lane, id] : roll) lanes.push_back(clamp_i32(lane));
    queue_evictions_lanes(lanes);
    std::vector<std::string> ids =
        episode_ids_with_roll(route_.episode_ids_at(g.lanes), g.lanes, roll);
    std::vector<std::optional<std::uint64_t>> numbers;
    // A rolled lane claims a fresh episode number; a lane that carries on gets nullopt.
    for (std::uint32_t lane : g.lanes) {
      if (lane >= route_.slots.size()) continue;
      if (roll.count(lane)) {
        numbers.emplace_back(route_.claim_slots(1, false).front());
      } else {
        numbers.emplace_back(std::nullopt);
      }
    }
    auto started = route_.observe_episode_ids_at(g.lanes, ids, numbers);
    invoke_started_episodes(g, started);
  }

  std::vector<pb::env::EpisodeMetadata> completions;
  for (const pb::env::EpisodeMetadata& c : resp.completed_episodes()) {
    // The limit already ended and counted this episode, so the environment's own later report is
    // swallowed once. Erasing the id means a further report reaches note_completion instead.
    if (d_.limit_ended.erase(c.episode_id()) > 0) continue;
    // An episode reported as ended a second time (in this answer or an earlier one) ended once:
    // it is neither counted again nor taken as the end of the lane's current episode.
    if (!route_.note_completion(c.episode_id())) {
      if (!d_.warned_repeat) {
        d_.warned_repeat = true;
        TOVREL_WARN(kTarget,
                    "the environment reported an episode as completed again; repeated reports "
                    "of an episode are not counted",
                    log::kv("episode_id", c.episode_id()), log::kv("env_index", c.env_index()));
      }
      continue;
    }
    completions.push_back(c);
  }
  // A late report of an episode the runtime ended is not the end of the lane's current episode:
  // that one is still held to the limits on this step.
  std::vector<pb::env::EpisodeMetadata> capped = capped_completions(g, completions);
  for (auto& c : capped) {
    route_.note_completion(c.episode_id());
    completions.push_back(std::move(c));
  }
  emit_completed_episodes(g, completions);
  const bool runtime_resets = !is_autoresetting(mode());
  // When the runtime resets, the slots still hold the ended episodes here, so they are queued now.
  // Autoresetting lanes are queued later, when their new id is adopted or the group finishes.
  if (runtime_resets) {
    std::vector<std::int32_t> lanes;
    for (const auto& c : completions) lanes.push_back(clamp_i32(c.env_index()));
    queue_evictions_lanes(lanes);
  }
  if (!completions.empty()) {
    if (!g.buffered.empty() && g.lanes.size() >= 2 && !d_.warned_lockstep) {
      d_.warned_lockstep = true;
      TOVREL_WARN(kTarget,
                  "a lane's episode ended mid-chunk on a lockstep vector group: chunk replay is "
                  "whole-batch, so every lane's buffered frames were discarded and the group "
                  "re-plans. Serve lanes, or use an execution horizon of 1.",
                  log::kv("num_envs", g.lanes.size()),
                  log::kv("discarded_frames", g.buffered.size()));
    }
    // Remaining actions were planned for an episode that is over. A predict in flight cannot be
    // withdrawn here, so its answer is marked for discarding; in other states the predict goes
    // straight back to idle, which lets finish_observe stage a new one.
    g.buffered.clear();
    if (g.predict.kind == PredictState::Kind::InFlight) {
      g.predict.discard = true;
    } else {
      g.predict.idle();
    }
    if (!runtime_resets) {
      for (const auto& c : completions) {
        // One new id per lane, even when the answer lists two completions for the same lane.
        if (!g.rolled.count(c.env_index())) g.rolled.emplace(c.env_index(), mint_episode_id());
      }
    }
  }
  // The episode limit: whole-vector groups, and lane groups whose environment restarts its own
  // lanes (no reset can stop them), finish once the route has completed enough episodes.
  if ((g.whole_vector() || !runtime_resets) && route_.max_episodes &&
      route_.completed_counter >= 0 &&
      static_cast<std::uint64_t>(route_.completed_counter) >= *route_.max_episodes) {
    // The minted ids will never be adopted, but their lanes' slots still name ended episodes,
    // which need evicting.
    std::map<std::uint32_t, std::string> roll = std::move(g.rolled);
    g.rolled.clear();
    std::vector<std::int32_t> lanes;
    for (const auto& [lane, id] : roll) lanes.push_back(clamp_i32(lane));
    queue_evictions_lanes(lanes);
    set_state(g, GroupState::Finished);
    g.predict.idle();
    return {};
  }
  if (runtime_resets && !completions.empty()) {
    begin_reset(gi, false);
    return {};
  }
  std::optional<pb::spaces::SpaceValue> obs;
  if (resp.has_observation()) obs = std::move(*resp.mutable_observation());
  return observe(g, std::move(obs), std::move(*resp.mutable_infos()), false);
}

// Builds completion records for lanes whose episode has reached a limit, marked truncated and not
// terminated. Limits are inclusive: with max_episode_steps at 200, a slot showing 200 steps ends
// and one showing 199 does not.
std::vector<pb::env::EpisodeMetadata> Session::capped_completions(
    const Group& g, const std::vector<pb::env::EpisodeMetadata>& done) {
  std::optional<std::int64_t> step_limit = d_.spec.max_episode_steps;
  // Without a configured step limit, episodes that depend on the runtime for their reset still end
  // at 100,000 steps. Autoresetting environments get no such default, so with no time limit either
  // the result is empty.
  if (!step_limit && !is_autoresetting(mode())) step_limit = 100'000;
  const std::optional<double> time_limit = d_.spec.max_episode_seconds;
  std::vector<pb::env::EpisodeMetadata> out;
  if (!step_limit && !time_limit) return out;
  const std::int64_t now = now_unix_ns();
  for (std::uint32_t lane : g.lanes) {
    if (lane >= route_.slots.size()) continue;
    const SlotState& s = route_.slots[lane];
    if (!s.episode || s.lane < 0) continue;
    // Compared by lane and not by episode id, so a lane the environment has just ended is not
    // ended twice in one answer.
    const bool excluded =
        std::any_of(done.begin(), done.end(), [&](const pb::env::EpisodeMetadata& m) {
          return static_cast<std::int64_t>(m.env_index()) == s.lane;
        });
    if (excluded) continue;
    bool truncate = step_limit && s.steps >= *step_limit;
    if (!truncate && time_limit) {
      // Clamped at zero in case the start lies later than the current time. A start 30 s ago gives
      // 30.0, which meets a limit of 30.
      const std::int64_t ns = std::max<std::int64_t>(0, now - s.started);
      truncate = static_cast<double>(ns) / 1e9 >= *time_limit;
    }
    if (!truncate) continue;
    pb::env::EpisodeMetadata m;
    m.set_episode_id(s.episode->id);
    m.set_env_index(static_cast<std::uint32_t>(s.lane));
    m.set_step_count(s.steps);
    m.set_cumulative_reward(s.reward);
    m.set_terminated(false);
    m.set_truncated(true);
    m.set_start_timestamp_ns(s.started);
    m.set_end_timestamp_ns(now);
    // Lets on_step recognise the environment's late report of this episode and drop it.
    d_.limit_ended.insert(s.episode->id);
    out.push_back(std::move(m));
  }
  return out;
}

// Queues the id each slot holds at the time of the call, so call it before the slot is given a new
// episode. Lanes without a slot, and slots with no episode or an empty id, are passed over.
void Session::queue_evictions_lanes(const std::vector<std::int32_t>& lanes) {
  for (std::int32_t lane : lanes) {
    auto pos = route_.slot_position(lane);
    if (!pos) continue;
    const SlotState& s = route_.slots[*pos];
    if (s.episode && !s.episode->id.empty()) d_.pending_evictions.push_back(s.episode->id);
  }
}

// Waits for the model's answer to a single request covering the queued ids. With no model at hand
// the ids stay queued for a later call; once taken from the queue they are not put back, so a
// failed request is logged and not retried.
void Session::flush_evictions() {
  if (d_.pending_evictions.empty() || !d_.model) return;
  std::vector<std::string> ids = std::move(d_.pending_evictions);
  d_.pending_evictions.clear();
  auto req = route_.reset_adapter_request(std::move(ids));
  std::string failure;
  try {
    auto r = d_.model->reset_adapter(std::move(req)).recv();
    if (!r) {
      failure = std::string(kLostResult);
    } else if (!*r) {
      failure = r->error().to_string();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty())
    TOVREL_WARN(kTarget, fmt::format("model reset_adapter (evict) failed: {}", failure));
}

// ---------------------------------------------------------------------------------------------
// Observations and episodes

RuntimeResult<void> Session::observe(Group& g, std::optional<pb::spaces::SpaceValue> obs,
                                     pb::spaces::MetaMap infos, bool is_reset) {
  PredictInput req = route_.predict_input_at(g.lanes, std::nullopt, !is_reset);
  // Without events no transform hook runs and the infos go unused, but the timing series is still
  // recorded.
  if (!events_) {
    const auto t0 = Clock::now();
    req.observation = std::move(obs);
    record_runner(transform_observation_series_, "runner.transform_observation", Clock::now() - t0);
    return finish_observe(g, std::move(req));
  }
  RouteSnapshot snap = route_.snapshot_at(g.lanes);
  ObservationEmittedEvent ev;
  fill_lane_record(ev, g, snap);
  // Keeps the observation as received; this copy has to come before the move on the next line.
  ev.received_observation = obs;
  ev.observation = std::move(obs);
  ev.observation_space = d_.observation_space;
  ev.steps = snap.steps;
  ev.infos = std::move(infos);
  ev.is_reset = is_reset;
  ev.lane_count = g.lanes.size();

  const auto t0 = Clock::now();
  auto transformed = d_.hooks->transform_observation(ev);
  record_runner(transform_observation_series_, "runner.transform_observation", Clock::now() - t0);
  if (!transformed) {
    warn_hook("transform_observation", transformed.error());
    return tl::unexpected(RuntimeError::hook(std::move(transformed.error())));
  }
  ev.observation = std::move(*transformed);
  // Copied because the event still carries the transformed value to observation_emitted, while the
  // model request needs its own.
  req.observation = ev.observation;
  if (auto h = d_.hooks->observation_emitted(std::move(ev)); !h)
    warn_hook("observation_emitted", h.error());
  return finish_observe(g, std::move(req));
}

// While buffered actions remain, an observation needs no predict and is saved as a history frame;
// the first one to arrive with the buffer empty takes the saved frames along. Three answers
// handled with actions buffered and a fourth without give a request with three history rows, and 3
// is recorded under history.rows.
RuntimeResult<void> Session::finish_observe(Group& g, PredictInput req) {
  if (d_.history) {
    req.step = static_cast<std::int64_t>(g.steps_completed);
    if (!g.buffered.empty()) {
      // Tested before the push, so the list can reach kMaxHistoryFrames + 1 rows, and the next
      // buffered observation returns the error.
      if (g.history.size() > kMaxHistoryFrames) {
        return tl::unexpected(RuntimeError::protocol(fmt::format(
            "route {} buffered {} observation-history rows without a predict: the model endpoint "
            "returned a chunk longer than any execution horizon the runtime supports",
            route_.env_id, g.history.size())));
      }
      pb::model::ObservationHistoryFrame frame;
      if (req.observation) *frame.mutable_observation() = *req.observation;
      for (const PredictEpisode& episode : req.episodes)
        set_episode_info(*frame.add_episode_info(), episode);
      frame.set_step(static_cast<std::int64_t>(g.steps_completed));
      g.history.push_back(std::move(frame));
    } else if (!g.history.empty()) {
      const std::size_t rows = g.history.size();
      req.history = std::move(g.history);
      // A moved-from vector has an unspecified value, so it is cleared before new frames are
      // collected.
      g.history.clear();
      std::lock_guard lk(store_->mutex);
      store_->aggregator.record("model.predict", "model", "history.rows", MetricUnit::Count,
                                static_cast<double>(rows));
    }
  }
  set_state(g, GroupState::Ready);
  // A request is staged only when nothing is buffered and no predict is pending. Otherwise it is
  // parked in g.latest, where a newer observation replaces it.
  if (g.buffered.empty() && g.predict.kind == PredictState::Kind::Idle) {
    // The latest request is read again only by a prefetch (armed early, or again after an episode
    // ended under one in flight): without a prefetch lead a predict is never in flight while its
    // group steps, so the copy would never be read.
    if (d_.prefetch_lead != 0) g.latest = req;
    g.predict.wait(std::move(req));
  } else {
    g.latest = std::move(req);
  }
  return {};
}

void Session::invoke_started_episodes(const Group& g, const std::vector<StartedEpisode>& started) {
  if (started.empty() || !events_) return;
  RuntimeEnvContext ctx = route_.group_context(g.lanes, g.per_lane);
  // A failing hook does not keep the remaining episodes from being announced.
  for (const StartedEpisode& e : started) {
    EpisodeStartedEvent ev{route_.seed_for_episode(e.episode_id),
                           route_.trial_for_episode(e.episode_id),
                           route_.session_id,
                           ctx,
                           e.episode_id,
                           e.record_key,
                           e.record_index,
                           e.position,
                           e.later};
    if (auto h = d_.hooks->episode_started(std::move(ev)); !h)
      warn_hook("episode_started", h.error());
  }
}

namespace {

// Whole milliseconds from `start` to `end` (0 when the end is not later). The timestamps are the
// environment's own numbers: any two of them differ by less than 2^64 ns, which is exact in
// unsigned arithmetic, and by less than 2^63 ms.
std::int64_t span_ms(std::int64_t start, std::int64_t end) {
  if (end <= start) return 0;
  const std::uint64_t ns = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start);
  // The early return above keeps the unsigned difference from wrapping, and the division drops
  // fractions: 2,999,999 ns gives 2 ms.
  return static_cast<std::int64_t>(ns / 1'000'000);
}

}  // namespace

// Closes each episode in the route's records, then feeds two independent outputs: a summary when
// the route has an episode limit, and a hook event when events are on. With neither, the route's
// records are still updated.
void Session::emit_completed_episodes(const Group& g,
                                      const std::vector<pb::env::EpisodeMetadata>& done) {
  if (done.empty()) return;
  RuntimeEnvContext ctx = route_.group_context(g.lanes, g.per_lane);
  for (const pb::env::EpisodeMetadata& c : done) {
    // May come back empty; the record index is then reported as 0 and the event's key is left
    // unset, so an index of 0 alone does not prove that a record was found.
    auto rec = route_.complete_episode(c.episode_id());
    auto seed = route_.seed_for_episode(c.episode_id());
    auto trial = route_.trial_for_episode(c.episode_id());
    const std::int64_t duration_ms = span_ms(c.start_timestamp_ns(), c.end_timestamp_ns());
    const std::int32_t lane = clamp_i32(c.env_index());
    // Points into the entry being visited, so it is null without final info and must not be kept
    // beyond this iteration.
    const pb::spaces::MetaMap* final_info = c.has_final_info() ? &c.final_info() : nullptr;
    if (route_.max_episodes) {
      EpisodeSummary summary{seed,
                             trial,
                             rec ? rec->index : 0,
                             c.step_count(),
                             c.cumulative_reward(),
                             duration_ms,
                             lane,
                             c.terminated(),
                             c.truncated(),
                             success_from_final_info(final_info)};
      if (d_.on_episode) d_.on_episode(summary);
      route_.record_episode_summary(summary);
    }
    if (!events_) continue;
    EpisodeCompletedEvent ev;
    ev.seed = seed;
    ev.trial = trial;
    ev.session_id = route_.session_id;
    ev.context = ctx;
    ev.episode_id = c.episode_id();
    if (rec) ev.record_key = rec->key;
    ev.record_index = rec ? rec->index : 0;
    ev.steps = c.step_count();
    ev.reward = c.cumulative_reward();
    ev.duration_ms = duration_ms;
    if (final_info) ev.final_info = *final_info;
    ev.lane_index = lane;
    ev.terminated = c.terminated();
    ev.truncated = c.truncated();
    if (auto h = d_.hooks->episode_completed(std::move(ev)); !h)
      warn_hook("episode_completed", h.error());
  }
}

}  // namespace tovrel::runtime::detail
