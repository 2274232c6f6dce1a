#include "tovrel/runtime/driver.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tovrel/exec/spin.hpp"
#include "tovrel/exec/time.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/runtime/state.hpp"
#include "tovrel/runtime/telemetry.hpp"
#include "tovrel/spaces/rng.hpp"

namespace tovrel::runtime {

namespace {

using Clock = exec::Clock;
using exec::Deadline;
using exec::kNoDeadline;
using Duration = std::chrono::nanoseconds;

constexpr std::string_view kTarget = kDriverTarget;
constexpr std::string_view kResetOptionsKey = "tovrel.env.v1.reset_options";
constexpr std::string_view kTrialIndex = "trial_index";
constexpr std::string_view kLostResult = "the operation ended without a result";

void warn_hook(std::string_view hook, const HookError& e) {
  TOVREL_WARN(kTarget, fmt::format("runtime hook {} failed: {}", hook, e.message));
}

// Whole milliseconds of a duration, saturating at the largest signed 64-bit value.
std::uint64_t whole_ms(Duration d) {
  if (d.count() <= 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<std::uint64_t>(
      std::min<std::int64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

Deadline deadline_from(Clock::time_point start, Duration limit) {
  if (limit <= Duration::zero()) return start;
  if (limit >= kNoDeadline - start) return kNoDeadline;
  return start + limit;
}

std::int32_t clamp_i32(std::uint32_t v) {
  return static_cast<std::int32_t>(
      std::min<std::uint32_t>(v, std::numeric_limits<std::int32_t>::max()));
}

bool is_autoresetting(int mode) {
  return mode == pb::core::AUTORESET_MODE_NEXT_STEP || mode == pb::core::AUTORESET_MODE_SAME_STEP;
}

std::optional<bool> meta_truth(const pb::spaces::MetaValue& v) {
  switch (v.kind_case()) {
    case pb::spaces::MetaValue::kBool:
      return v.bool_();
    case pb::spaces::MetaValue::kNumber:
      return v.number() != 0.0;
    case pb::spaces::MetaValue::kInteger:
      return v.integer() != 0;
    default:
      return std::nullopt;
  }
}

std::uint64_t response_bytes(const pb::spaces::SpaceValue& obs, const pb::spaces::MetaMap& infos) {
  std::uint64_t n = 0;
  for (const auto& leaf : obs.leaves()) n += leaf.size();
  return n + infos.ByteSizeLong();
}

OperationTimings timings_from(std::optional<std::uint64_t> total, const proto::EndpointPhases& p,
                              std::optional<std::uint64_t> group_size) {
  OperationTimings t;
  t.endpoint_total_ns = total;
  t.decode_ns = p.decode_ns;
  t.user_ns = p.user_ns;
  t.encode_ns = p.encode_ns;
  t.queue_ns = p.queue_ns;
  t.adapter_ns = p.adapter_ns;
  t.lane_skew_ns = p.lane_skew_ns;
  t.in_flight = p.in_flight;
  t.held_episodes = p.held_episodes;
  t.held_bytes = p.held_state_bytes;
  t.group_size = group_size;
  return t;
}

// ---------------------------------------------------------------------------------------------
// Lane groups

enum class GroupState : std::uint8_t { Ready = 0, Stepping = 1, Resetting = 2, Finished = 3 };

struct PredictState {
  enum class Kind : std::uint8_t { Idle, Waiting, InFlight, Buffered };
  Kind kind = Kind::Idle;
  std::optional<pb::model::PredictRequest> request;  // Waiting
  bool discard = false;                              // InFlight
  std::deque<pb::spaces::SpaceValue> chunk;          // Buffered

  void idle() {
    kind = Kind::Idle;
    request.reset();
    discard = false;
    chunk.clear();
  }
  void wait(pb::model::PredictRequest r) {
    idle();
    kind = Kind::Waiting;
    request = std::move(r);
  }
};

struct Group {
  std::vector<std::uint32_t> lanes;
  std::shared_ptr<RuntimeEnv> env;
  std::optional<pb::model::PredictRequest> latest;
  PredictState predict;
  std::deque<pb::spaces::SpaceValue> buffered;
  bool per_lane = false;
  GroupState state = GroupState::Ready;
  std::vector<pb::model::ObservationHistoryFrame> history;
  std::optional<std::vector<std::string>> staged;
  std::vector<std::uint64_t> claimed;
  std::map<std::uint32_t, std::string> rolled;
  std::uint64_t steps_completed = 0;
  std::uint64_t reset_count = 0;
  Clock::time_point round_started = Clock::now();

  bool whole_vector() const { return !per_lane; }
};

// ---------------------------------------------------------------------------------------------
// Completions of environment calls and prediction batches, handed to the route's thread.

struct EnvDone {
  std::uint64_t op = 0;
  Clock::time_point at;
  std::optional<exec::RecvResult<RuntimeResult<RuntimeEnvReset>>> reset;
  std::optional<exec::RecvResult<RuntimeResult<RuntimeEnvStep>>> step;
  std::string failure;  // the call threw
};

struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::deque<EnvDone> env_done;
  std::optional<std::pair<std::uint64_t, exec::RecvResult<RuntimeModel::PredictResults>>> predict;
  Clock::time_point predict_at;
  bool waiting = false;
  // Counts what was handed in (under `m`), so that a spinning session sees it without the lock.
  std::atomic<std::uint64_t> posted{0};

  void push_env(EnvDone d) {
    std::unique_lock lk(m, std::defer_lock);
    lk.lock();
    env_done.push_back(std::move(d));
    posted.fetch_add(1, std::memory_order_release);
    const bool wake = waiting;
    lk.unlock();
    if (wake) cv.notify_one();
  }
  void wake() {
    { std::lock_guard g(m); }
    cv.notify_all();
  }
};

struct EnvTask {
  bool is_reset = false;
  std::size_t group = 0;
  std::shared_ptr<RuntimeEnv> env;
  RuntimeError timeout_error;
  Clock::time_point start;
  Deadline deadline = kNoDeadline;
  std::uint64_t request_bytes = 0;
  bool initial = false;
};

struct EnvOutcome {
  bool is_reset = false;
  std::shared_ptr<RuntimeEnv> env;
  std::optional<RuntimeResult<RuntimeEnvReset>> reset;
  std::optional<RuntimeResult<RuntimeEnvStep>> step;
  Duration elapsed{0};
  std::size_t group = 0;
  std::uint64_t request_bytes = 0;
  bool initial = false;
};

struct BatchEntry {
  std::size_t group = 0;
  std::optional<pb::model::AdapterContext> context;
  std::uint64_t request_bytes = 0;
};

struct Batch {
  std::uint64_t id = 0;
  std::vector<BatchEntry> entries;
  RuntimeError timeout_error;
  Clock::time_point start;
  Deadline deadline = kNoDeadline;
  std::shared_ptr<RuntimeModel> model;
};

struct PredictOutcome {
  std::vector<BatchEntry> entries;
  RuntimeResult<RuntimeModel::PredictResults> result;
  Duration elapsed{0};
  std::shared_ptr<RuntimeModel> model;
};

// What one selection picked.
enum class Branch : std::uint8_t { Cancelled, Env, Predict };

}  // namespace

// ---------------------------------------------------------------------------------------------
// The driver's state and the session

struct RuntimeDriver::State {
  RuntimeSessionSpec spec;
  std::shared_ptr<RuntimeEnv> env;
  std::shared_ptr<RuntimeModel> model;
  std::unique_ptr<PredictScheduler> scheduler = std::make_unique<EagerScheduler>();
  std::shared_ptr<RuntimeHooks> hooks;
  std::function<void(const EpisodeSummary&)> on_episode;
  std::string cancel_reason = "cancelled by caller";
  std::shared_ptr<const pb::spaces::SpaceSpec> action_space =
      std::make_shared<const pb::spaces::SpaceSpec>();
  std::shared_ptr<const pb::spaces::SpaceSpec> observation_space =
      std::make_shared<const pb::spaces::SpaceSpec>();
  std::vector<std::string> pending_evictions;
  // Episodes the runtime ended by a step or time limit: the environment still reports them as
  // ended later (at the lane's next step), and that report must not count them a second time.
  std::set<std::string> limit_ended;
  std::uint32_t prefetch_lead = 0;
  bool history = false;
  bool warned_lockstep = false;
  bool warned_trial = false;
  bool warned_seeds = false;
  std::uint64_t rng_state = 0;
};

namespace {

class Session {
 public:
  Session(RuntimeDriver::State& d, exec::CancellationToken token)
      : d_(d),
        token_(std::move(token)),
        route_(d.spec),
        store_(std::make_shared<TelemetryStore>()),
        inbox_(std::make_shared<Inbox>()),
        events_(dynamic_cast<const NoopRuntimeHooks*>(d.hooks.get()) == nullptr) {}

  RuntimeResult<RuntimeReport> run();

 private:
  // Route loop and selection
  RuntimeResult<std::string> run_loop();
  Branch select();
  std::optional<std::uint64_t> next_env_completion(Clock::time_point now);
  EnvOutcome take_env_outcome(std::uint64_t op, std::optional<EnvDone> done, bool& lost,
                              std::string& lost_text);
  PredictOutcome take_predict_outcome();
  RuntimeError cancelled_error() const;

  // Resets and steps
  void make_groups();
  void begin_reset(std::size_t gi, bool initial);
  RuntimeResult<void> dispatch_steps();
  void start_env_task(std::size_t gi, bool is_reset, pb::env::ResetRequest* reset,
                      pb::env::StepRequest* step, RuntimeError timeout_error, Duration limit,
                      std::uint64_t request_bytes, bool initial);

  // Outcomes
  RuntimeResult<void> on_env_outcome(EnvOutcome outcome);
  RuntimeResult<void> on_step(Group& g, std::size_t gi, EnvOutcome& outcome);
  std::vector<pb::env::EpisodeMetadata> capped_completions(
      const Group& g, const google::protobuf::RepeatedPtrField<pb::env::EpisodeMetadata>& done);
  void queue_evictions_lanes(const std::vector<std::int32_t>& lanes);
  void flush_evictions();
  RuntimeResult<void> observe(Group& g, std::optional<pb::spaces::SpaceValue> obs,
                              pb::spaces::MetaMap infos, bool is_reset);
  RuntimeResult<void> finish_observe(Group& g, pb::model::PredictRequest req);
  // Records a runner duration under (op, "runner", "rpc.total"); the series is found once.
  void record_runner(Series*& series, std::string_view op, Clock::duration d) {
    std::lock_guard lk(store_->mutex);
    if (!series)
      series = &store_->aggregator.series(op, "runner", "rpc.total", MetricUnit::Milliseconds);
    series->offer(std::chrono::duration<double, std::milli>(d).count());
  }
  void invoke_started_episodes(const Group& g, const std::vector<StartedEpisode>& started);
  void emit_completed_episodes(const Group& g, const std::vector<pb::env::EpisodeMetadata>& done);

  // Predictions
  void dispatch_predict(bool force);
  RuntimeResult<void> on_predict_outcome(PredictOutcome outcome);

  // Route end
  RuntimeResult<RuntimeReport> route_end(RuntimeResult<std::string> loop_result);
  void shutdown_terminal_route(const std::string& reason);

  std::uint64_t group_runtime_step(const Group& g) const {
    if (g.lanes.empty() || g.lanes[0] >= route_.slots.size()) return 0;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, route_.slots[g.lanes[0]].steps));
  }
  std::uint64_t next_random() { return spaces::splitmix64_next(d_.rng_state); }
  int mode() const { return static_cast<int>(d_.spec.env_contract.autoreset_mode()); }

  RuntimeDriver::State& d_;
  exec::CancellationToken token_;
  exec::SpinPolicy spin_;  // the loop's wait for the next answer
  RouteState route_;
  std::shared_ptr<TelemetryStore> store_;
  std::unique_ptr<TelemetryTicker> ticker_;
  std::shared_ptr<Inbox> inbox_;
  std::vector<Group> groups_;
  std::map<std::uint64_t, EnvTask> tasks_;
  std::uint64_t next_op_ = 0;
  std::optional<Batch> batch_;
  std::uint64_t next_batch_ = 0;
  // False with the no-op hooks: no event records are built for them.
  bool events_ = true;
  Series* round_series_ = nullptr;
  Series* transform_action_series_ = nullptr;
  Series* transform_observation_series_ = nullptr;
  OpSeriesCache env_reset_series_, env_step_series_, predict_series_;
};

// ---------------------------------------------------------------------------------------------
// Start, loop and selection

RuntimeResult<RuntimeReport> Session::run() {
  // Observation history and the early predict exclude each other.
  d_.history = d_.model ? d_.model->history_negotiated() : false;
  if (d_.history && d_.prefetch_lead != 0) {
    TOVREL_WARN(kTarget,
                "the model negotiated observation history; async prefetch is disabled for this "
                "route (prefetch_lead reset to 0)",
                log::kv("prefetch_lead", d_.prefetch_lead));
    d_.prefetch_lead = 0;
  }
  d_.action_space = std::make_shared<const pb::spaces::SpaceSpec>(action_space_validated(d_.spec));
  d_.observation_space =
      std::make_shared<const pb::spaces::SpaceSpec>(observation_space_validated(d_.spec));

  auto span =
      TOVREL_SPAN(log::Level::Info, kTarget, "tovrel.route",
                  log::kv("session_id", route_.session_id), log::kv("env_id", d_.spec.env_id),
                  log::kv("num_envs", d_.spec.num_envs), log::kv("lanes", d_.spec.subset_step));
  RuntimeResult<std::string> loop_result = [&] {
    auto entered = span.enter();
    if (d_.spec.telemetry_period > Duration::zero()) {
      ticker_ = TelemetryTicker::spawn(store_, d_.hooks, d_.spec.telemetry_period,
                                       route_.session_id, route_.env_context());
    }
    auto reg = token_.on_cancel([inbox = inbox_] { inbox->wake(); });
    return run_loop();
  }();
  return route_end(std::move(loop_result));
}

RuntimeResult<std::string> Session::run_loop() {
  if (auto r = d_.hooks->session_started(
          EnvConnectedEvent{route_.session_id, route_.env_context(), d_.spec.env_id});
      !r) {
    warn_hook("session_started", r.error());
  }
  make_groups();
  for (std::size_t gi = 0; gi < groups_.size(); ++gi) begin_reset(gi, true);

  for (;;) {
    if (token_.is_cancelled()) return tl::unexpected(cancelled_error());
    const bool all_finished = std::all_of(groups_.begin(), groups_.end(), [](const Group& g) {
      return g.state == GroupState::Finished;
    });
    if (all_finished && tasks_.empty() && !batch_) return std::string(kCompletedReason);
    flush_evictions();
    if (auto r = dispatch_steps(); !r) return tl::unexpected(std::move(r.error()));
    dispatch_predict(tasks_.empty() && !batch_);
    if (tasks_.empty() && !batch_) {
      return tl::unexpected(RuntimeError::protocol(
          fmt::format("route {} stalled with no operation in flight", route_.env_id)));
    }
    switch (select()) {
      case Branch::Cancelled:
        return tl::unexpected(cancelled_error());
      case Branch::Env: {
        std::optional<EnvDone> done;
        std::uint64_t op = 0;
        {
          std::lock_guard g(inbox_->m);
          // A finished call first; else the task whose deadline passed first.
          while (!inbox_->env_done.empty()) {
            EnvDone front = std::move(inbox_->env_done.front());
            inbox_->env_done.pop_front();
            if (tasks_.count(front.op)) {
              op = front.op;
              done = std::move(front);
              break;
            }
          }
        }
        if (!done) {
          auto due = next_env_completion(Clock::now());
          if (!due) continue;  // cannot happen: select saw one
          op = *due;
        }
        bool lost = false;
        std::string lost_text;
        EnvOutcome outcome = take_env_outcome(op, std::move(done), lost, lost_text);
        if (lost) {
          return tl::unexpected(
              RuntimeError::protocol(fmt::format("env operation task failed: {}", lost_text)));
        }
        if (auto r = on_env_outcome(std::move(outcome)); !r)
          return tl::unexpected(std::move(r.error()));
        break;
      }
      case Branch::Predict: {
        if (auto r = on_predict_outcome(take_predict_outcome()); !r) {
          return tl::unexpected(std::move(r.error()));
        }
        break;
      }
    }
  }
}

// The earliest in-flight environment task whose deadline has passed.
std::optional<std::uint64_t> Session::next_env_completion(Clock::time_point now) {
  std::optional<std::uint64_t> best;
  Deadline best_deadline = kNoDeadline;
  for (const auto& [op, task] : tasks_) {
    if (task.deadline != kNoDeadline && task.deadline <= now &&
        (!best || task.deadline < best_deadline)) {
      best = op;
      best_deadline = task.deadline;
    }
  }
  return best;
}

Branch Session::select() {
  const int start = static_cast<int>(next_random() % 3);
  std::unique_lock lk(inbox_->m);
  for (;;) {
    // Drop late answers of abandoned calls.
    while (!inbox_->env_done.empty() && !tasks_.count(inbox_->env_done.front().op)) {
      inbox_->env_done.pop_front();
    }
    Deadline earliest = kNoDeadline;
    for (const auto& [op, task] : tasks_) earliest = std::min(earliest, task.deadline);
    if (batch_) earliest = std::min(earliest, batch_->deadline);
    const Clock::time_point now = earliest == kNoDeadline ? Clock::time_point{} : Clock::now();
    bool ready[3];
    ready[0] = token_.is_cancelled();
    // Only the environment deadlines matter here; a passed batch deadline is the other branch.
    ready[1] = !tasks_.empty() &&
               (!inbox_->env_done.empty() ||
                (earliest != kNoDeadline && earliest <= now && next_env_completion(now)));
    ready[2] = batch_ && ((inbox_->predict && inbox_->predict->first == batch_->id) ||
                          (batch_->deadline != kNoDeadline && batch_->deadline <= now));
    for (int i = 0; i < 3; ++i) {
      const int b = (start + i) % 3;
      if (ready[b]) return static_cast<Branch>(b);
    }
    const std::uint64_t seen = inbox_->posted.load(std::memory_order_acquire);
    lk.unlock();
    // Answers usually come within microseconds while steps flow: wait for
    // them awake for a short while before sleeping (the look is free).
    const bool caught = spin_.spin(
        [] { return false; },
        [&] {
          return inbox_->posted.load(std::memory_order_acquire) != seen || token_.is_cancelled();
        });
    lk.lock();
    // What came between the spin's last look and the lock is seen here (nobody woke us for it).
    if (caught || inbox_->posted.load(std::memory_order_relaxed) != seen) continue;
    inbox_->waiting = true;
    if (earliest == kNoDeadline) {
      inbox_->cv.wait(lk);
    } else {
      inbox_->cv.wait_until(lk, earliest);
    }
    inbox_->waiting = false;
  }
}

EnvOutcome Session::take_env_outcome(std::uint64_t op, std::optional<EnvDone> done, bool& lost,
                                     std::string& lost_text) {
  auto node = tasks_.extract(op);
  EnvTask& task = node.mapped();
  EnvOutcome out;
  out.is_reset = task.is_reset;
  out.env = std::move(task.env);
  out.group = task.group;
  out.request_bytes = task.request_bytes;
  out.initial = task.initial;
  if (!done) {
    // The deadline passed first: the call is abandoned and its late answer discarded.
    out.elapsed = Clock::now() - task.start;
    if (task.is_reset) {
      out.reset = tl::unexpected(std::move(task.timeout_error));
    } else {
      out.step = tl::unexpected(std::move(task.timeout_error));
    }
    return out;
  }
  out.elapsed = done->at - task.start;
  if (!done->failure.empty()) {
    lost = true;
    lost_text = std::move(done->failure);
    return out;
  }
  if (task.is_reset && done->reset) {
    if (!*done->reset) {
      lost = true;
      lost_text = std::string(kLostResult);
      return out;
    }
    out.reset = std::move(**done->reset);
  } else if (!task.is_reset && done->step) {
    if (!*done->step) {
      lost = true;
      lost_text = std::string(kLostResult);
      return out;
    }
    out.step = std::move(**done->step);
  } else {
    lost = true;
    lost_text = std::string(kLostResult);
  }
  return out;
}

PredictOutcome Session::take_predict_outcome() {
  Batch b = std::move(*batch_);
  batch_.reset();
  std::optional<exec::RecvResult<RuntimeModel::PredictResults>> got;
  Clock::time_point at = Clock::now();
  {
    std::lock_guard g(inbox_->m);
    if (inbox_->predict && inbox_->predict->first == b.id) {
      got = std::move(inbox_->predict->second);
      at = inbox_->predict_at;
      inbox_->predict.reset();
    }
  }
  PredictOutcome out{std::move(b.entries), tl::unexpected(std::move(b.timeout_error)), at - b.start,
                     std::move(b.model)};
  if (got) {
    if (*got) {
      out.result = std::move(**got);
    } else {
      out.result = tl::unexpected(
          RuntimeError::protocol(fmt::format("model predict batch failed: {}", kLostResult)));
    }
  }
  return out;
}

RuntimeError Session::cancelled_error() const {
  std::int64_t step = 0;
  for (const Group& g : groups_)
    step = std::max(step, static_cast<std::int64_t>(group_runtime_step(g)));
  return RuntimeError::route_cancelled(route_.env_id, static_cast<std::uint64_t>(step),
                                       d_.cancel_reason);
}

// ---------------------------------------------------------------------------------------------
// Groups, resets and step dispatch

void Session::make_groups() {
  const std::uint64_t n = d_.spec.num_envs;
  const std::uint64_t count = std::max<std::uint64_t>(1, n);
  const auto now = Clock::now();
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
}

void Session::begin_reset(std::size_t gi, bool initial) {
  Group& g = groups_[gi];
  const std::size_t n = g.lanes.size();
  std::vector<std::uint64_t> ordinals = route_.claim_slots(n, g.per_lane);
  if (ordinals.empty()) {
    g.state = GroupState::Finished;
    g.predict.idle();
    return;
  }
  if (!initial) ++g.reset_count;

  // Seeds.
  std::vector<std::uint64_t> seeds;
  const auto& spec = d_.spec;
  if (!spec.episode_seeds.empty()) {
    const bool covered = std::all_of(ordinals.begin(), ordinals.end(), [&](std::uint64_t o) {
      return o < spec.episode_seeds.size();
    });
    if (covered) {
      for (std::uint64_t o : ordinals)
        seeds.push_back(static_cast<std::uint64_t>(spec.episode_seeds[o]));
    } else if (!d_.warned_seeds) {
      d_.warned_seeds = true;
      TOVREL_WARN(kTarget,
                  "more episodes started than episode_seeds has entries; the later resets are "
                  "unseeded",
                  log::kv("episode_seeds", spec.episode_seeds.size()),
                  log::kv("episode", ordinals.back() + 1));
    }
  } else if (spec.reset_seed_base) {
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
  route_.note_episode_seeds(ids, seeds);

  // Trial ordinals (only when the runtime owns the resets).
  std::vector<std::uint64_t> trials;
  if (!is_autoresetting(mode())) {
    trials = route_.claim_trial_indices(spec.trial_index_base.value_or(0), n);
    route_.note_episode_trials(ids, trials);
  }

  g.staged = ids;
  g.claimed = ordinals;
  g.buffered.clear();
  g.history.clear();
  g.rolled.clear();

  pb::env::ResetRequest req;
  if (!trials.empty()) {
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
      if (trials.size() == 1) {
        value.set_integer(static_cast<std::int64_t>(trials[0]));
      } else {
        for (std::uint64_t t : trials) {
          value.mutable_list()->add_items()->set_integer(static_cast<std::int64_t>(t));
        }
      }
      (*req.mutable_options()->mutable_entries())[std::string(kTrialIndex)] = std::move(value);
    } else if (spec.trial_index_base.value_or(0) != 0 && !d_.warned_trial) {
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
  const std::uint64_t size = req.ByteSizeLong();
  RuntimeError timeout = RuntimeError::operation_timeout(route_.env_id, route_.env_component_id,
                                                         kOpEnvReset, 0, spec.reset_timeout);
  start_env_task(gi, true, &req, nullptr, std::move(timeout), spec.reset_timeout, size, initial);
}

void Session::start_env_task(std::size_t gi, bool is_reset, pb::env::ResetRequest* reset,
                             pb::env::StepRequest* step, RuntimeError timeout_error, Duration limit,
                             std::uint64_t request_bytes, bool initial) {
  Group& g = groups_[gi];
  // A group that is not Ready holds no handle: a programming error.
  std::shared_ptr<RuntimeEnv> env = std::move(g.env);
  g.state = is_reset ? GroupState::Resetting : GroupState::Stepping;
  const std::uint64_t op = ++next_op_;
  const auto start = Clock::now();
  tasks_.emplace(op, EnvTask{is_reset, gi, env, std::move(timeout_error), start,
                             deadline_from(start, limit), request_bytes, initial});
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
    inbox->push_env(EnvDone{op, Clock::now(), std::nullopt, std::nullopt,
                            fmt::format("task panicked: {}", e.what())});
  } catch (...) {
    inbox->push_env(EnvDone{op, Clock::now(), std::nullopt, std::nullopt, "task panicked"});
  }
}

RuntimeResult<void> Session::dispatch_steps() {
  for (std::size_t gi = 0; gi < groups_.size(); ++gi) {
    Group& g = groups_[gi];
    if (g.state != GroupState::Ready) continue;
    if (g.buffered.empty()) {
      if (g.predict.kind != PredictState::Kind::Buffered) continue;
      g.buffered = std::move(g.predict.chunk);
      g.predict.idle();
    }
    pb::spaces::SpaceValue action = std::move(g.buffered.front());
    g.buffered.pop_front();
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
      ev.session_id = route_.session_id;
      ev.context = route_.group_context(g.lanes, g.per_lane);
      ev.episode_id = std::move(snap.episode_id);
      ev.record_key = std::move(snap.record_key);
      ev.episode_ids = std::move(snap.episode_ids);
      ev.record_keys = std::move(snap.record_keys);
      ev.received_action = action;
      ev.action = std::move(action);
      ev.action_space = d_.action_space;
      ev.step = runtime_step;
      ev.lane_index = snap.lane;

      const auto t0 = Clock::now();
      auto transformed = d_.hooks->transform_action(ev);
      record_runner(transform_action_series_, "runner.transform_action", Clock::now() - t0);
      if (!transformed) {
        warn_hook("transform_action", transformed.error());
        return tl::unexpected(RuntimeError::hook(std::move(transformed.error())));
      }
      ev.action = std::move(*transformed);
      to_send = ev.action;
      if (auto r = d_.hooks->action_received(std::move(ev)); !r)
        warn_hook("action_received", r.error());
    }

    std::vector<std::string> ids =
        episode_ids_with_roll(route_.episode_ids_at(g.lanes), g.lanes, g.rolled);
    pb::env::StepRequest req;
    if (to_send) *req.mutable_action() = std::move(*to_send);
    req.set_timeout_ms(whole_ms(d_.spec.step_timeout));
    if (g.per_lane) {
      for (std::uint32_t lane : g.lanes) req.add_env_indices(lane);
    }
    for (auto& id : ids) req.add_episode_ids(std::move(id));
    const std::uint64_t size = req.ByteSizeLong();
    RuntimeError timeout = RuntimeError::operation_timeout(
        route_.env_id, route_.env_component_id, kOpEnvStep, runtime_step, d_.spec.step_timeout);
    start_env_task(gi, false, nullptr, &req, std::move(timeout), d_.spec.step_timeout, size, false);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Environment outcomes

RuntimeResult<void> Session::on_env_outcome(EnvOutcome outcome) {
  Group& g = groups_[outcome.group];
  g.env = std::move(outcome.env);
  if (!outcome.is_reset) return on_step(g, outcome.group, outcome);

  if (!*outcome.reset) return tl::unexpected(std::move(outcome.reset->error()));
  RuntimeEnvReset& r = **outcome.reset;
  record_op(*store_, env_reset_series_, "env.reset", "env", outcome.elapsed,
            timings_from(r.endpoint_total_ns, r.phases, std::nullopt), outcome.request_bytes,
            response_bytes(r.response.observation(), r.response.infos()));
  std::vector<std::string> staged = g.staged ? std::move(*g.staged) : std::vector<std::string>{};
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
  g.round_started = Clock::now();
  std::optional<pb::spaces::SpaceValue> obs;
  if (r.response.has_observation()) obs = std::move(*r.response.mutable_observation());
  return observe(g, std::move(obs), std::move(*r.response.mutable_infos()), true);
}

RuntimeResult<void> Session::on_step(Group& g, std::size_t gi, EnvOutcome& outcome) {
  if (!*outcome.step) return tl::unexpected(std::move(outcome.step->error()));
  RuntimeEnvStep& s = **outcome.step;
  pb::env::StepResponse& resp = s.response;
  record_op(*store_, env_step_series_, "env.step", "env", outcome.elapsed,
            timings_from(s.endpoint_total_ns, s.phases, std::nullopt), outcome.request_bytes,
            response_bytes(resp.observation(), resp.infos()));
  const auto now = Clock::now();
  record_runner(round_series_, "runner.round", now - g.round_started);
  g.round_started = now;
  g.state = GroupState::Ready;
  ++g.steps_completed;
  std::vector<double> rewards(resp.rewards().begin(), resp.rewards().end());
  route_.record_step_at(g.lanes, rewards);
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
  if (rolled) {
    std::map<std::uint32_t, std::string> roll = std::move(g.rolled);
    g.rolled.clear();
    std::vector<std::int32_t> lanes;
    for (const auto& [lane, id] : roll) lanes.push_back(clamp_i32(lane));
    queue_evictions_lanes(lanes);
    std::vector<std::string> ids =
        episode_ids_with_roll(route_.episode_ids_at(g.lanes), g.lanes, roll);
    std::vector<std::optional<std::uint64_t>> numbers;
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
    if (d_.limit_ended.erase(c.episode_id()) > 0) continue;
    completions.push_back(c);
  }
  for (auto& c : capped_completions(g, resp.completed_episodes()))
    completions.push_back(std::move(c));
  emit_completed_episodes(g, completions);
  const bool runtime_resets = !is_autoresetting(mode());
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
    g.buffered.clear();
    if (g.predict.kind == PredictState::Kind::InFlight) {
      g.predict.discard = true;
    } else {
      g.predict.idle();
    }
    if (!runtime_resets) {
      for (const auto& c : completions) {
        if (!g.rolled.count(c.env_index())) g.rolled.emplace(c.env_index(), mint_episode_id());
      }
    }
  }
  // The episode limit: whole-vector groups, and lane groups whose environment restarts its own
  // lanes (no reset can stop them), finish once the route has completed enough episodes.
  if ((g.whole_vector() || !runtime_resets) && route_.max_episodes &&
      route_.completed_counter >= 0 &&
      static_cast<std::uint64_t>(route_.completed_counter) >= *route_.max_episodes) {
    std::map<std::uint32_t, std::string> roll = std::move(g.rolled);
    g.rolled.clear();
    std::vector<std::int32_t> lanes;
    for (const auto& [lane, id] : roll) lanes.push_back(clamp_i32(lane));
    queue_evictions_lanes(lanes);
    g.state = GroupState::Finished;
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

std::vector<pb::env::EpisodeMetadata> Session::capped_completions(
    const Group& g, const google::protobuf::RepeatedPtrField<pb::env::EpisodeMetadata>& done) {
  std::optional<std::int64_t> step_limit = d_.spec.max_episode_steps;
  if (!step_limit && !is_autoresetting(mode())) step_limit = 100'000;
  const std::optional<double> time_limit = d_.spec.max_episode_seconds;
  std::vector<pb::env::EpisodeMetadata> out;
  if (!step_limit && !time_limit) return out;
  const std::int64_t now = now_unix_ns();
  for (std::uint32_t lane : g.lanes) {
    if (lane >= route_.slots.size()) continue;
    const SlotState& s = route_.slots[lane];
    if (!s.episode || s.lane < 0) continue;
    const bool excluded =
        std::any_of(done.begin(), done.end(), [&](const pb::env::EpisodeMetadata& m) {
          return static_cast<std::int64_t>(m.env_index()) == s.lane;
        });
    if (excluded) continue;
    bool truncate = step_limit && s.steps >= *step_limit;
    if (!truncate && time_limit) {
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
    d_.limit_ended.insert(s.episode->id);
    out.push_back(std::move(m));
  }
  return out;
}

void Session::queue_evictions_lanes(const std::vector<std::int32_t>& lanes) {
  for (std::int32_t lane : lanes) {
    auto pos = route_.slot_position(lane);
    if (!pos) continue;
    const SlotState& s = route_.slots[*pos];
    if (s.episode && !s.episode->id.empty()) d_.pending_evictions.push_back(s.episode->id);
  }
}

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
  pb::model::PredictRequest req = route_.predict_request_at(g.lanes, std::nullopt, !is_reset);
  if (!events_) {
    const auto t0 = Clock::now();
    if (obs) *req.mutable_observation() = std::move(*obs);
    record_runner(transform_observation_series_, "runner.transform_observation", Clock::now() - t0);
    return finish_observe(g, std::move(req));
  }
  RouteSnapshot snap = route_.snapshot_at(g.lanes);
  ObservationEmittedEvent ev;
  ev.session_id = route_.session_id;
  ev.context = route_.group_context(g.lanes, g.per_lane);
  ev.episode_id = std::move(snap.episode_id);
  ev.record_key = std::move(snap.record_key);
  ev.episode_ids = std::move(snap.episode_ids);
  ev.record_keys = std::move(snap.record_keys);
  ev.received_observation = obs;
  ev.observation = std::move(obs);
  ev.observation_space = d_.observation_space;
  ev.steps = snap.steps;
  ev.infos = std::move(infos);
  ev.lane_index = snap.lane;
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
  if (ev.observation) {
    *req.mutable_observation() = *ev.observation;
  } else {
    req.clear_observation();
  }
  if (auto h = d_.hooks->observation_emitted(std::move(ev)); !h)
    warn_hook("observation_emitted", h.error());
  return finish_observe(g, std::move(req));
}

RuntimeResult<void> Session::finish_observe(Group& g, pb::model::PredictRequest req) {
  if (d_.history) {
    req.set_step(static_cast<std::int64_t>(g.steps_completed));
    if (!g.buffered.empty()) {
      if (g.history.size() > kMaxHistoryFrames) {
        return tl::unexpected(RuntimeError::protocol(fmt::format(
            "route {} buffered {} observation-history rows without a predict: the model endpoint "
            "returned a chunk longer than any execution horizon the runtime supports",
            route_.env_id, g.history.size())));
      }
      pb::model::ObservationHistoryFrame frame;
      if (req.has_observation()) *frame.mutable_observation() = req.observation();
      *frame.mutable_episode_info() = req.episode_info();
      frame.set_step(static_cast<std::int64_t>(g.steps_completed));
      g.history.push_back(std::move(frame));
    } else if (!g.history.empty()) {
      const std::size_t rows = g.history.size();
      for (auto& f : g.history) *req.add_history() = std::move(f);
      g.history.clear();
      std::lock_guard lk(store_->mutex);
      store_->aggregator.record("model.predict", "model", "history.rows", MetricUnit::Count,
                                static_cast<double>(rows));
    }
  }
  g.state = GroupState::Ready;
  if (g.buffered.empty() && g.predict.kind == PredictState::Kind::Idle) {
    g.latest = req;
    g.predict.wait(std::move(req));
  } else {
    g.latest = std::move(req);
  }
  return {};
}

void Session::invoke_started_episodes(const Group& g, const std::vector<StartedEpisode>& started) {
  if (started.empty() || !events_) return;
  RuntimeEnvContext ctx = route_.group_context(g.lanes, g.per_lane);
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

void Session::emit_completed_episodes(const Group& g,
                                      const std::vector<pb::env::EpisodeMetadata>& done) {
  if (done.empty()) return;
  RuntimeEnvContext ctx = route_.group_context(g.lanes, g.per_lane);
  for (const pb::env::EpisodeMetadata& c : done) {
    auto rec = route_.complete_episode(c.episode_id());
    auto seed = route_.seed_for_episode(c.episode_id());
    auto trial = route_.trial_for_episode(c.episode_id());
    const std::int64_t duration_ms =
        std::max<std::int64_t>(0, c.end_timestamp_ns() - c.start_timestamp_ns()) / 1'000'000;
    const std::int32_t lane = clamp_i32(c.env_index());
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

// ---------------------------------------------------------------------------------------------
// Predictions

void Session::dispatch_predict(bool force) {
  if (batch_ || !d_.model) return;
  if (std::none_of(groups_.begin(), groups_.end(),
                   [](const Group& g) { return g.predict.kind == PredictState::Kind::Waiting; })) {
    return;
  }
  std::vector<std::size_t> waiting;
  std::size_t busy = 0;
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    if (groups_[i].predict.kind == PredictState::Kind::Waiting) waiting.push_back(i);
    if (groups_[i].state == GroupState::Stepping || groups_[i].state == GroupState::Resetting)
      ++busy;
  }
  if (waiting.empty()) return;
  std::vector<std::size_t> planned;
  std::vector<bool> taken(groups_.size(), false);
  for (std::size_t i : d_.scheduler->plan(waiting, busy)) {
    if (i < groups_.size() && !taken[i] && groups_[i].predict.kind == PredictState::Kind::Waiting) {
      taken[i] = true;
      planned.push_back(i);
    }
  }
  if (planned.empty()) {
    if (!force) return;
    planned = waiting;
  }
  std::vector<pb::model::PredictRequest> requests;
  std::vector<BatchEntry> entries;
  std::uint64_t max_step = 0;
  for (std::size_t gi : planned) {
    Group& g = groups_[gi];
    pb::model::PredictRequest req = std::move(*g.predict.request);
    g.predict.idle();
    g.predict.kind = PredictState::Kind::InFlight;
    BatchEntry e;
    e.group = gi;
    if (req.has_context()) e.context = req.context();
    e.request_bytes = req.ByteSizeLong();
    max_step = std::max(max_step, group_runtime_step(g));
    entries.push_back(std::move(e));
    requests.push_back(std::move(req));
  }
  RuntimeError timeout = RuntimeError::operation_timeout(
      route_.env_id, route_.model_component_id, kOpModelPredict, max_step, d_.spec.predict_timeout);
  const std::uint64_t id = ++next_batch_;
  const auto start = Clock::now();
  Batch b{id,
          std::move(entries),
          std::move(timeout),
          start,
          deadline_from(start, d_.spec.predict_timeout),
          std::move(d_.model)};
  d_.model.reset();
  auto inbox = inbox_;
  auto deliver = [inbox, id](exec::RecvResult<RuntimeModel::PredictResults> r) {
    std::unique_lock lk(inbox->m);
    // A late answer of an abandoned batch never hides a later batch's.
    if (inbox->predict && inbox->predict->first > id) return;
    inbox->predict.emplace(id, std::move(r));
    inbox->predict_at = Clock::now();
    inbox->posted.fetch_add(1, std::memory_order_release);
    const bool wake = inbox->waiting;
    lk.unlock();
    if (wake) inbox->cv.notify_one();
  };
  std::shared_ptr<RuntimeModel> model = b.model;
  batch_ = std::move(b);
  try {
    model->predict_group(std::move(requests)).on_ready(std::move(deliver));
  } catch (...) {
    deliver(tl::unexpected(exec::RecvError::Closed));
  }
}

RuntimeResult<void> Session::on_predict_outcome(PredictOutcome outcome) {
  d_.model = std::move(outcome.model);
  if (!outcome.result) return tl::unexpected(std::move(outcome.result.error()));
  auto& results = *outcome.result;
  if (results.size() != outcome.entries.size()) {
    return tl::unexpected(RuntimeError::protocol(
        fmt::format("model endpoint {} answered {} of {} grouped predicts",
                    route_.model_component_id, results.size(), outcome.entries.size())));
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    const BatchEntry& e = outcome.entries[i];
    auto& res = results[i];
    if (!res) return tl::unexpected(std::move(res.error()));
    RuntimeModelPrediction& p = *res;
    const bool has_ctx = p.response.has_context();
    bool same = has_ctx == e.context.has_value();
    if (same && has_ctx) {
      const auto& a = p.response.context();
      const auto& b = *e.context;
      same = a.session_id() == b.session_id() && a.env_id() == b.env_id() &&
             a.request_id() == b.request_id();
    }
    if (!same) {
      return tl::unexpected(RuntimeError::mismatched_route_identity(
          route_.model_component_id, e.context ? e.context->request_id() : std::string()));
    }
    if (i == 0) {
      const std::uint64_t gs = results.size() == 1 ? p.group_size.value_or(1) : results.size();
      OperationTimings t = timings_from(p.endpoint_total_ns, p.phases, std::nullopt);
      t.group_size = results.size() == 1 ? p.group_size : std::optional<std::uint64_t>(gs);
      record_op(*store_, predict_series_, "model.predict", "model", outcome.elapsed, t,
                e.request_bytes, p.response.ByteSizeLong());
    }
    if (p.response.actions().empty()) {
      return tl::unexpected(RuntimeError::protocol(
          fmt::format("model endpoint {} returned a predict response with no actions",
                      route_.model_component_id)));
    }
    std::deque<pb::spaces::SpaceValue> chunk;
    for (auto& a : *p.response.mutable_actions()) chunk.push_back(std::move(a));
    Group& g = groups_[e.group];
    if (g.predict.kind != PredictState::Kind::InFlight) continue;
    if (!g.predict.discard) {
      if (!g.buffered.empty()) {
        g.predict.idle();
        g.predict.kind = PredictState::Kind::Buffered;
        g.predict.chunk = std::move(chunk);
      } else {
        g.buffered = std::move(chunk);
        g.predict.idle();
      }
    } else if (g.state == GroupState::Ready && g.latest && g.buffered.empty()) {
      g.predict.wait(*g.latest);
    } else {
      g.predict.idle();
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Route end

RuntimeResult<RuntimeReport> Session::route_end(RuntimeResult<std::string> loop_result) {
  // Environment calls still running are abandoned; their late answers are discarded.
  tasks_.clear();
  const Duration grace = d_.spec.route_end_grace;
  if (batch_) {
    const Deadline deadline = deadline_from(Clock::now(), grace);
    bool done = false;
    {
      std::unique_lock lk(inbox_->m);
      inbox_->waiting = true;
      const auto arrived = [&] { return inbox_->predict && inbox_->predict->first == batch_->id; };
      done = exec::detail::wait_until(inbox_->cv, lk, deadline, arrived);
      inbox_->waiting = false;
    }
    if (done) {
      d_.model = std::move(batch_->model);
      std::lock_guard g(inbox_->m);
      inbox_->predict.reset();
    } else {
      TOVREL_WARN(kTarget, "grouped predict still in flight at route end; model release skipped");
    }
    batch_.reset();
  }
  flush_evictions();
  if (ticker_) {
    ticker_->stop();
    ticker_.reset();
  }
  TelemetryReport telemetry;
  {
    std::lock_guard g(store_->mutex);
    telemetry = store_->aggregator.snapshot(true);
  }
  if (auto h = d_.hooks->on_telemetry(
          TelemetrySnapshotEvent{route_.session_id, route_.env_context(), telemetry.rows, true});
      !h) {
    warn_hook("on_telemetry", h.error());
  }
  if (loop_result) {
    const std::string reason = std::move(*loop_result);
    shutdown_terminal_route(reason);
    if (auto h = d_.hooks->session_ended(SessionEndedEvent{route_.session_id, route_.env_context(),
                                                           reason, route_.step_counter,
                                                           route_.completed_counter});
        !h) {
      warn_hook("session_ended", h.error());
    }
    return RuntimeReport{route_.session_id,    d_.spec.env_id,      std::move(route_.summaries),
                         std::move(telemetry), route_.step_counter, route_.completed_counter};
  }
  RuntimeError error = std::move(loop_result.error());
  const std::string reason = error.to_string();
  shutdown_terminal_route(reason);
  if (auto h = d_.hooks->session_failed(
          EnvConnectedEvent{route_.session_id, route_.env_context(), reason});
      !h) {
    warn_hook("session_failed", h.error());
  }
  return tl::unexpected(std::move(error));
}

void Session::shutdown_terminal_route(const std::string& reason) {
  const Duration grace = d_.spec.route_end_grace;
  enum class End : std::uint8_t { Ok, Failed, TimedOut };
  struct Pending {
    std::optional<Future<CloseResult>> future;
    Deadline deadline = kNoDeadline;
    End end = End::Ok;
    std::string error;
  };
  auto start = [&](auto&& call) {
    Pending p;
    p.deadline = deadline_from(Clock::now(), grace);
    try {
      p.future.emplace(call());
    } catch (const std::exception& e) {
      p.end = End::Failed;
      p.error = e.what();
    }
    return p;
  };
  auto finish = [](Pending& p) {
    if (!p.future) return;
    auto r = p.future->recv_until(p.deadline);
    if (!r) {
      if (r.error() == exec::RecvError::Timeout) {
        p.end = End::TimedOut;
      } else {
        p.end = End::Failed;
        p.error = std::string(kLostResult);
      }
    } else if (!*r) {
      p.end = End::Failed;
      p.error = r->error();
    }
  };

  // The release and the close run together, each bounded by the grace from its own start.
  Pending release;
  if (d_.model) {
    auto req = route_.release_adapter_request(reason);
    release = start([&] { return d_.model->release_adapter(std::move(req), grace); });
  }
  Pending close;
  if (!d_.spec.close_env) {
    TOVREL_DEBUG(kTarget,
                 "skipping environment close for adapter; endpoint remains owned by the run",
                 log::kv("env_id", route_.env_id), log::kv("reason", reason));
  } else if (d_.env) {
    close = start([&] { return d_.env->close(grace); });
  }
  finish(close);
  finish(release);
  if (d_.spec.close_env) {
    if (close.end == End::Failed) {
      TOVREL_WARN(kTarget, "environment close failed during route shutdown",
                  log::kv("error", close.error));
    } else if (close.end == End::TimedOut) {
      TOVREL_WARN(kTarget, "environment close timed out during route shutdown; abandoning close",
                  log::kv("timeout_ms", whole_ms(grace)));
    }
  }
  if (release.end == End::Failed) {
    TOVREL_WARN(kTarget,
                "model route close failed during route shutdown; relying on owner shutdown",
                log::kv("error", release.error), log::kv("reason", reason));
  } else if (release.end == End::TimedOut) {
    TOVREL_WARN(kTarget,
                "model route close timed out during route shutdown; relying on owner shutdown",
                log::kv("timeout_ms", whole_ms(grace)), log::kv("reason", reason));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public surface

RuntimeDriver::RuntimeDriver(RuntimeSessionSpec spec, std::shared_ptr<RuntimeEnv> env,
                             std::shared_ptr<RuntimeModel> model,
                             std::shared_ptr<RuntimeHooks> hooks, DriverOptions options)
    : s_(std::make_unique<State>()) {
  s_->spec = std::move(spec);
  s_->env = std::move(env);
  s_->model = std::move(model);
  s_->hooks = hooks ? std::move(hooks) : std::make_shared<NoopRuntimeHooks>();
  if (options.selection_seed) {
    s_->rng_state = *options.selection_seed;
  } else {
    s_->rng_state = spaces::ChaChaRng::from_entropy().next_u64();
  }
}

RuntimeDriver::~RuntimeDriver() = default;
RuntimeDriver::RuntimeDriver(RuntimeDriver&&) noexcept = default;
RuntimeDriver& RuntimeDriver::operator=(RuntimeDriver&&) noexcept = default;

void RuntimeDriver::set_prefetch_lead(std::uint32_t lead) { s_->prefetch_lead = lead; }

void RuntimeDriver::set_scheduler(std::unique_ptr<PredictScheduler> scheduler) {
  if (scheduler) s_->scheduler = std::move(scheduler);
}

void RuntimeDriver::set_on_episode(std::function<void(const EpisodeSummary&)> on_episode) {
  s_->on_episode = std::move(on_episode);
}

RuntimeResult<RuntimeReport> RuntimeDriver::run_with_cancellation_reason(
    exec::CancellationToken token, std::string reason) && {
  std::unique_ptr<State> state = std::move(s_);
  if (!state) return tl::unexpected(RuntimeError::protocol("runtime driver has already run"));
  if (!state->env)
    return tl::unexpected(RuntimeError::protocol("runtime driver has no environment"));
  state->cancel_reason = std::move(reason);
  if (auto message = validate(state->spec)) {
    return tl::unexpected(RuntimeError::invalid_spec(std::move(*message)));
  }
  Session session(*state, std::move(token));
  return session.run();
}

Future<RuntimeResult<RuntimeReport>> spawn_session(const exec::RuntimeHandle& rt,
                                                   RuntimeDriver driver,
                                                   exec::CancellationToken token,
                                                   std::string reason) {
  return rt.submit_blocking([driver = std::move(driver), token = std::move(token),
                             reason = std::move(reason), span = log::Span::current()]() mutable {
    auto entered = span.enter();
    return std::move(driver).run_with_cancellation_reason(std::move(token), std::move(reason));
  });
}

std::optional<bool> success_from_final_info(const pb::spaces::MetaMap* final_info) {
  if (!final_info || final_info->entries().empty()) return std::nullopt;
  const auto& entries = final_info->entries();
  if (auto it = entries.find("is_success"); it != entries.end()) {
    if (auto v = meta_truth(it->second)) return v;
  }
  if (auto it = entries.find("success"); it != entries.end()) return meta_truth(it->second);
  return std::nullopt;
}

}  // namespace tovrel::runtime
