/*
 * Splits the lanes into groups and starts their env resets and steps. begin_reset claims episode
 * ordinals, picks seeds and stages new episode ids, while dispatch_steps takes the next queued
 * action through the hooks. Both end in start_env_task, which moves the env handle out of the
 * group, files the task under a fresh op number and calls the env. The result comes back through
 * the inbox under that number, and the group is not Ready in the meantime.
 */
#include <exception>

#include "session.hpp"

namespace tovrel::runtime::detail {

// ---------------------------------------------------------------------------------------------
// Groups, resets and step dispatch

void Session::make_groups() {
  const std::uint64_t n = d_.spec.num_envs;
  const std::uint64_t count = std::max<std::uint64_t>(1, n);
  const auto now = Clock::now();
  // Four envs with subset_step make four groups of one lane each, which reset and step on their
  // own. Without it one group holds lanes 0 to 3 and they move together.
  if (n > 1 && d_.spec.subset_step) {
    groups_.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      groups_[i].lanes = {static_cast<std::uint32_t>(i)};
      groups_[i].per_lane = true;
    }
  } else {
    groups_.resize(1);
    for (std::uint64_t i = 0; i < count; ++i)
      groups_[0].lanes.push_back(static_cast<std::uint32_t>(i));
  }
  for (Group& g : groups_) {
    g.env = d_.env;
    g.round_started = now;
  }
  // One place per group is enough, as the listed and planned flags keep a group from being entered
  // twice.
  step_due_.reserve(groups_.size());
  predict_due_.reserve(groups_.size());
  predict_planned_.reserve(groups_.size());
  for (std::size_t gi = 0; gi < groups_.size(); ++gi) touch(gi);
}

void Session::begin_reset(std::size_t gi, bool initial) {
  Group& g = groups_[gi];
  const std::size_t n = g.lanes.size();
  // Only per-lane groups are held to max_episodes. With a limit of 5 and ordinals 0 to 4 already
  // claimed, the next claim would end at 6, so it comes back empty and the group finishes.
  std::vector<std::uint64_t> ordinals = route_.claim_slots(n, g.per_lane);
  if (ordinals.empty()) {
    set_state(g, GroupState::Finished);
    g.predict.idle();
    return;
  }
  // Raised before the seeds are derived, because a group that resets as a whole mixes this count
  // into them.
  if (!initial) ++g.reset_count;

  // Seeds.
  std::vector<std::uint64_t> seeds;
  const auto& spec = d_.spec;
  // An explicit seed list wins over the seed base; the base is not consulted even when the list
  // falls short.
  if (!spec.episode_seeds.empty()) {
    // All or nothing: with five seeds, ordinals 4 and 5 get none, although 4 alone is covered.
    const bool covered = std::all_of(ordinals.begin(), ordinals.end(), [&](std::uint64_t o) {
      return o < spec.episode_seeds.size();
    });
    // A batch beyond the list is reset unseeded, silently.
    if (covered) {
      for (std::uint64_t o : ordinals)
        seeds.push_back(static_cast<std::uint64_t>(spec.episode_seeds[o]));
    }
  } else if (spec.reset_seed_base) {
    // A per-lane seed hangs on the episode ordinal, so it is the same whichever lane plays that
    // episode. A whole group uses its reset count and the lane number instead.
    if (g.per_lane) {
      for (std::uint64_t o : ordinals) {
        seeds.push_back(deterministic_reset_seed(*spec.reset_seed_base, spec.session_id, o, 0));
      }
    } else {
      for (std::uint32_t lane : g.lanes) {
        seeds.push_back(
            deterministic_reset_seed(*spec.reset_seed_base, spec.session_id, g.reset_count, lane));
      }
    }
  }

  std::vector<std::string> ids = mint_episode_ids(n);
  // Seeds pair with ids by position; an empty seed list notes nothing.
  route_.note_episode_seeds(ids, seeds);

  // Trial ordinals (only when the runtime owns the resets).
  std::vector<std::uint64_t> trials;
  if (!is_autoresetting(mode())) {
    trials = route_.claim_trial_indices(spec.trial_index_base.value_or(0), n);
    route_.note_episode_trials(ids, trials);
  }

  // Ids and ordinals wait on the group because the route's slots still show the previous episodes
  // at this point.
  g.staged = ids;
  g.claimed = ordinals;
  // Actions chosen for the old episode must not reach the new one, and rolled ids would otherwise
  // override the new ids in step requests.
  g.buffered.clear();
  g.history.clear();
  g.rolled.clear();

  pb::env::ResetRequest req;
  if (!trials.empty()) {
    // The ordinal is sent only when the contract's metadata names the option, either as a single
    // text or as one item of a list.
    bool declared = false;
    const auto& c = spec.env_contract;
    if (c.has_spec() && c.spec().has_metadata()) {
      const auto& entries = c.spec().metadata().entries();
      if (auto it = entries.find(std::string(kResetOptionsKey)); it != entries.end()) {
        const auto& v = it->second;
        if (v.has_text()) {
          declared = v.text() == kTrialIndex;
        } else if (v.has_list()) {
          for (const auto& item : v.list().items()) {
            if (item.has_text() && item.text() == kTrialIndex) declared = true;
          }
        }
      }
    }
    if (declared) {
      pb::spaces::MetaValue value;
      // One lane gets a plain integer, several get a list in lane order.
      if (trials.size() == 1) {
        value.set_integer(static_cast<std::int64_t>(trials[0]));
      } else {
        for (std::uint64_t t : trials) {
          value.mutable_list()->add_items()->set_integer(static_cast<std::int64_t>(t));
        }
      }
      (*req.mutable_options()->mutable_entries())[std::string(kTrialIndex)] = std::move(value);
    } else if (spec.trial_index_base.value_or(0) != 0 && !d_.warned_trial) {
      // Set once so that later resets do not repeat the warning.
      d_.warned_trial = true;
      TOVREL_WARN(kTarget,
                  "trial_index_base is set but the env contract declares no such reset option; "
                  "the ordinal is recorded on the episode events and summaries but not delivered "
                  "to the env",
                  log::kv("env_id", spec.env_id), log::kv("key", kResetOptionsKey),
                  log::kv("option", kTrialIndex));
    }
  }
  for (std::uint64_t s : seeds) req.add_seeds(static_cast<std::int64_t>(s));
  req.set_timeout_ms(whole_ms(spec.reset_timeout));
  if (g.per_lane) {
    for (std::uint32_t lane : g.lanes) req.add_env_indices(lane);
  }
  for (const std::string& id : ids) req.add_episode_ids(id);
  // Measured here because start_env_task moves the request into the env call.
  const std::uint64_t size = req.ByteSizeLong();
  start_env_task(gi, true, &req, nullptr, 0, spec.reset_timeout, size, initial);
}

// Reads reset or step according to is_reset and leaves that request moved from; the other pointer
// may be null. Nothing is returned: success, failure and exceptions alike arrive as an EnvDone in
// the inbox.
void Session::start_env_task(std::size_t gi, bool is_reset, pb::env::ResetRequest* reset,
                             pb::env::StepRequest* step, std::uint64_t runtime_step, Duration limit,
                             std::uint64_t request_bytes, bool initial) {
  Group& g = groups_[gi];
  // A group that is not Ready holds no handle: a programming error.
  std::shared_ptr<RuntimeEnv> env = std::move(g.env);
  set_state(g, is_reset ? GroupState::Resetting : GroupState::Stepping);
  // This number ties together the task, its deadline entry and the EnvDone that answers it.
  const std::uint64_t op = ++next_op_;
  const auto start = Clock::now();
  EnvTask task{is_reset,      gi,     env, runtime_step, start, deadline_from(start, limit),
               request_bytes, initial};
  // A task without a limit gets no deadline entry.
  if (task.deadline != kNoDeadline) {
    if (spare_deadline_.empty()) {
      deadlines_.emplace(task.deadline, op);
    } else {
      // Reuses a node taken out of the set earlier, which saves an allocation per call. Its value
      // may be changed only while it is outside the set.
      spare_deadline_.value() = {task.deadline, op};
      deadlines_.insert(std::move(spare_deadline_));
    }
  }
  if (spare_task_.empty()) {
    tasks_.emplace(op, std::move(task));
  } else {
    spare_task_.key() = op;
    spare_task_.mapped() = std::move(task);
    tasks_.insert(std::move(spare_task_));
  }
  // The task is already filed by now, so an answer posted during the call itself finds its entry.
  auto inbox = inbox_;
  try {
    if (is_reset) {
      env->reset(std::move(*reset))
          .on_ready([inbox, op](exec::RecvResult<RuntimeResult<RuntimeEnvReset>> r) {
            EnvDone d;
            d.op = op;
            d.at = Clock::now();
            d.reset = std::move(r);
            inbox->push_env(std::move(d));
          });
    } else {
      env->step(std::move(*step))
          .on_ready([inbox, op](exec::RecvResult<RuntimeResult<RuntimeEnvStep>> r) {
            EnvDone d;
            d.op = op;
            d.at = Clock::now();
            d.step = std::move(r);
            inbox->push_env(std::move(d));
          });
    }
  } catch (const std::exception& e) {
    // A throw becomes an EnvDone with no result and an error text, so the op still gets an answer.
    inbox->push_env(EnvDone{op, Clock::now(), std::nullopt, std::nullopt,
                            fmt::format("task panicked: {}", e.what())});
  } catch (...) {
    inbox->push_env(EnvDone{op, Clock::now(), std::nullopt, std::nullopt, "task panicked"});
  }
}

RuntimeResult<void> Session::dispatch_steps() {
  // Only the groups an answer touched can have a step due; they go in group order, as a walk
  // over every group would send them. A group left here waits for the next answer that
  // touches it.
  std::sort(step_due_.begin(), step_due_.end());
  std::size_t next = 0;
  struct Unlist {
    std::vector<Group>& groups;
    std::vector<std::size_t>& due;
    std::size_t& next;
    // Runs on the error return as well. The group whose hook failed counts as looked at, because
    // next moves on before the work starts.
    ~Unlist() {
      // What was not looked at (a hook failed) stays listed.
      for (std::size_t i = 0; i < next; ++i) groups[due[i]].step_listed = false;
      due.erase(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(next));
    }
  } unlist{groups_, step_due_, next};
  while (next < step_due_.size()) {
    const std::size_t gi = step_due_[next++];
    Group& g = groups_[gi];
    if (g.state != GroupState::Ready) continue;
    if (g.buffered.empty()) {
      // The queue is empty, so a prefetched chunk takes its place. on_predict_outcome refuses
      // answers without actions, which is why front() below has something to read.
      if (g.predict.kind != PredictState::Kind::Buffered) continue;
      g.buffered = std::move(g.predict.chunk);
      g.predict.idle();
    }
    pb::spaces::SpaceValue action = std::move(g.buffered.front());
    g.buffered.pop_front();
    // Asks for the next chunk early. With a lead of 2 and five actions, the queue drops to 4, then
    // 3, and the request is made when the third action leaves 2. A lead of 0 turns prefetching
    // off.
    if (d_.prefetch_lead != 0 && g.buffered.size() <= d_.prefetch_lead &&
        g.predict.kind == PredictState::Kind::Idle && g.latest) {
      g.predict.wait(*g.latest);
    }
    const std::uint64_t runtime_step = group_runtime_step(g) + 1;
    std::optional<pb::spaces::SpaceValue> to_send;
    if (!events_) {
      // The no-op hooks hand the action back unchanged and discard every record.
      const auto t0 = Clock::now();
      to_send = std::move(action);
      record_runner(transform_action_series_, "runner.transform_action", Clock::now() - t0);
    } else {
      RouteSnapshot snap = route_.snapshot_at(g.lanes);
      ActionReceivedEvent ev;
      fill_lane_record(ev, g, snap);
      // A copy, so the event keeps the model's action beside the one the hook may change.
      ev.received_action = action;
      ev.action = std::move(action);
      ev.action_space = d_.action_space;
      ev.step = runtime_step;

      const auto t0 = Clock::now();
      auto transformed = d_.hooks->transform_action(ev);
      record_runner(transform_action_series_, "runner.transform_action", Clock::now() - t0);
      // A failed transform ends the dispatch with an error, whereas a failed action_received is
      // logged and the step still goes out.
      if (!transformed) {
        warn_hook("transform_action", transformed.error());
        return tl::unexpected(RuntimeError::hook(std::move(transformed.error())));
      }
      ev.action = std::move(*transformed);
      to_send = ev.action;
      if (auto r = d_.hooks->action_received(std::move(ev)); !r)
        warn_hook("action_received", r.error());
    }

    pb::env::StepRequest req;
    if (to_send) *req.mutable_action() = std::move(*to_send);
    req.set_timeout_ms(whole_ms(d_.spec.step_timeout));
    if (g.per_lane) {
      for (std::uint32_t lane : g.lanes) req.add_env_indices(lane);
    }
    // Lanes listed in g.rolled send their rolled id instead of the one in their slot.
    route_.add_episode_ids_at(g.lanes, g.rolled, *req.mutable_episode_ids());
    const std::uint64_t size = req.ByteSizeLong();
    start_env_task(gi, false, nullptr, &req, runtime_step, d_.spec.step_timeout, size, false);
    touch_predict(gi);  // a prefetch may wait now
  }
  return {};
}

}  // namespace tovrel::runtime::detail
