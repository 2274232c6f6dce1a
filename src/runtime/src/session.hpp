#pragma once
// The route loop's private pieces: the helpers its parts share, the lane groups, the
// completions handed to the route's thread, the driver's state and the session that runs one
// route. The session's parts live in driver.cpp (start, loop and selection),
// session_steps.cpp (groups, resets and step dispatch), session_episodes.cpp (environment
// outcomes, observations and episodes), session_predict.cpp (predictions) and
// session_end.cpp (route end and the report).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tovrel/exec/spin.hpp"
#include "tovrel/exec/time.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/runtime/driver.hpp"
#include "tovrel/runtime/state.hpp"
#include "tovrel/runtime/telemetry.hpp"
#include "tovrel/spaces/rng.hpp"

namespace tovrel::runtime {

namespace detail {

using Clock = exec::Clock;
using exec::Deadline;
using exec::kNoDeadline;
using Duration = std::chrono::nanoseconds;

inline constexpr std::string_view kTarget = kDriverTarget;
inline constexpr std::string_view kResetOptionsKey = "tovrel.env.v1.reset_options";
inline constexpr std::string_view kTrialIndex = "trial_index";
inline constexpr std::string_view kLostResult = "the operation ended without a result";

inline void warn_hook(std::string_view hook, const HookError& e) {
  TOVREL_WARN(kTarget, fmt::format("runtime hook {} failed: {}", hook, e.message));
}

// Whole milliseconds of a duration, saturating at the largest signed 64-bit value.
inline std::uint64_t whole_ms(Duration d) {
  if (d.count() <= 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<std::uint64_t>(
      std::min<std::int64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

inline Deadline deadline_from(Clock::time_point start, Duration limit) {
  if (limit <= Duration::zero()) return start;
  if (limit >= kNoDeadline - start) return kNoDeadline;
  return start + limit;
}

inline std::int32_t clamp_i32(std::uint32_t v) {
  return static_cast<std::int32_t>(
      std::min<std::uint32_t>(v, std::numeric_limits<std::int32_t>::max()));
}

inline bool is_autoresetting(int mode) {
  return mode == pb::core::AUTORESET_MODE_NEXT_STEP || mode == pb::core::AUTORESET_MODE_SAME_STEP;
}

inline std::uint64_t response_bytes(const pb::spaces::SpaceValue& obs,
                                    const pb::spaces::MetaMap& infos) {
  std::uint64_t n = 0;
  for (const auto& leaf : obs.leaves()) n += leaf.size();
  return n + infos.ByteSizeLong();
}

inline OperationTimings timings_from(std::optional<std::uint64_t> total,
                                     const proto::EndpointPhases& p,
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
  std::optional<PredictInput> request;       // Waiting
  bool discard = false;                      // InFlight
  std::deque<pb::spaces::SpaceValue> chunk;  // Buffered

  void idle() {
    kind = Kind::Idle;
    request.reset();
    discard = false;
    chunk.clear();
  }
  void wait(PredictInput r) {
    idle();
    kind = Kind::Waiting;
    request = std::move(r);
  }
};

struct Group {
  std::vector<std::uint32_t> lanes;
  std::shared_ptr<RuntimeEnv> env;
  std::optional<PredictInput> latest;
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
  // Whether the group is on the session's lists of groups whose step or predict may be due,
  // and whether the scheduler's plan has named it already (see Session::touch).
  bool step_listed = false;
  bool predict_listed = false;
  bool planned = false;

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

// First in, first out over a vector that keeps its room, so that handing in and taking out
// an answer allocates nothing. It holds at most one answer per call in flight (and those of
// abandoned calls until the route drops them).
class EnvDoneQueue {
 public:
  bool empty() const noexcept { return head_ == items_.size(); }
  EnvDone& front() noexcept { return items_[head_]; }
  void push_back(EnvDone&& d) { items_.push_back(std::move(d)); }
  void pop_front() {
    if (++head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ * 2 >= items_.size()) {
      // Taken answers in front are dropped once they are half of the queue.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    } else {
      items_[head_ - 1] = EnvDone{};  // what it held goes now, not when the queue empties
    }
  }

 private:
  std::vector<EnvDone> items_;
  std::size_t head_ = 0;
};

struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  EnvDoneQueue env_done;
  std::optional<std::pair<std::uint64_t, exec::RecvResult<RuntimeModel::PredictResults>>> predict;
  Clock::time_point predict_at;
  bool waiting = false;
  // Counts what was handed in (under `m`), so that a spinning session sees it without the lock.
  std::atomic<std::uint64_t> posted{0};

  void push_env(EnvDone&& d) {
    std::unique_lock lk(m);  // the session holds it only for a look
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
  std::uint64_t runtime_step = 0;  // named by the time-out error, made only when it fires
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
  // The request's route identity: the route's session and environment ids (the only ones a
  // request carries) and, here, its own request id, which a served model's answer must echo. A
  // model in this process answers without one: only the id's length is kept, for the answer's
  // wire size.
  std::optional<std::string> request_id;
  std::size_t request_id_bytes = 0;
  std::uint64_t request_bytes = 0;
};

struct Batch {
  std::uint64_t id = 0;
  std::vector<BatchEntry> entries;
  std::uint64_t max_step = 0;  // named by the time-out error, made only when it fires
  Clock::time_point start;
  Deadline deadline = kNoDeadline;
  std::shared_ptr<RuntimeModel> model;
  bool in_process = false;  // the model's answers carry no route identity
};

struct PredictOutcome {
  std::vector<BatchEntry> entries;
  RuntimeResult<RuntimeModel::PredictResults> result;
  Duration elapsed{0};
  std::shared_ptr<RuntimeModel> model;
  bool in_process = false;
};

// What one selection picked.
enum class Branch : std::uint8_t { Cancelled, Env, Predict };

}  // namespace detail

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
  bool warned_repeat = false;
  bool warned_trial = false;
  std::uint64_t rng_state = 0;
};

namespace detail {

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
  Deadline earliest_env_deadline() const {
    return deadlines_.empty() ? kNoDeadline : deadlines_.begin()->first;
  }
  EnvOutcome take_env_outcome(std::uint64_t op, std::optional<EnvDone>&& done, bool& lost,
                              std::string& lost_text);
  PredictOutcome take_predict_outcome();
  RuntimeError cancelled_error() const;

  // Resets and steps
  void make_groups();
  void begin_reset(std::size_t gi, bool initial);
  RuntimeResult<void> dispatch_steps();
  void start_env_task(std::size_t gi, bool is_reset, pb::env::ResetRequest* reset,
                      pb::env::StepRequest* step, std::uint64_t runtime_step, Duration limit,
                      std::uint64_t request_bytes, bool initial);

  // Outcomes
  RuntimeResult<void> on_env_outcome(EnvOutcome outcome);
  RuntimeResult<void> on_step(Group& g, std::size_t gi, EnvOutcome& outcome);
  // The runtime's own truncations of the group's episodes; `done` holds the step's completions
  // of episodes still running (an episode the runtime truncated before, reported late, is none).
  std::vector<pb::env::EpisodeMetadata> capped_completions(
      const Group& g, const std::vector<pb::env::EpisodeMetadata>& done);
  void queue_evictions_lanes(const std::vector<std::int32_t>& lanes);
  void flush_evictions();
  RuntimeResult<void> observe(Group& g, std::optional<pb::spaces::SpaceValue> obs,
                              pb::spaces::MetaMap infos, bool is_reset);
  RuntimeResult<void> finish_observe(Group& g, PredictInput req);
  // Records a runner duration under (op, "runner", "rpc.total"); the series is found once.
  void record_runner(Series*& series, std::string_view op, Clock::duration d) {
    std::lock_guard lk(store_->mutex);
    if (!series)
      series = &store_->aggregator.series(op, "runner", "rpc.total", MetricUnit::Milliseconds);
    series->offer(std::chrono::duration<double, std::milli>(d).count());
  }
  // Fills what the action and observation records share: the session, the group's context,
  // its lanes' episodes and record keys (taken from `snap`) and its first lane.
  template <class Record>
  void fill_lane_record(Record& ev, const Group& g, RouteSnapshot& snap) const {
    ev.session_id = route_.session_id;
    ev.context = route_.group_context(g.lanes, g.per_lane);
    ev.episode_id = std::move(snap.episode_id);
    ev.record_key = std::move(snap.record_key);
    ev.episode_ids = std::move(snap.episode_ids);
    ev.record_keys = std::move(snap.record_keys);
    ev.lane_index = snap.lane;
  }
  void invoke_started_episodes(const Group& g, const std::vector<StartedEpisode>& started);
  void emit_completed_episodes(const Group& g, const std::vector<pb::env::EpisodeMetadata>& done);

  // Predictions
  void dispatch_predict(bool force);
  RuntimeResult<void> on_predict_outcome(PredictOutcome outcome);

  // Route end
  RuntimeResult<RuntimeReport> route_end(RuntimeResult<std::string> loop_result);
  void shutdown_terminal_route(const std::string& reason);

  // A group's state changes here only, so that the counts of busy and finished groups hold.
  void set_state(Group& g, GroupState s) {
    const auto busy = [](GroupState x) {
      return x == GroupState::Stepping || x == GroupState::Resetting;
    };
    if (busy(g.state)) --busy_;
    if (busy(s)) ++busy_;
    if (g.state == GroupState::Finished) --finished_;
    if (s == GroupState::Finished) ++finished_;
    g.state = s;
  }
  // Puts a group whose state, actions or predict an answer may have changed on the lists that
  // dispatch_steps and dispatch_predict look at. Every other group is as they left it: one
  // answer costs the same however many groups the route has.
  void touch(std::size_t gi) {
    Group& g = groups_[gi];
    if (!g.step_listed) {
      g.step_listed = true;
      step_due_.push_back(gi);
    }
    touch_predict(gi);
  }
  void touch_predict(std::size_t gi) {
    Group& g = groups_[gi];
    if (!g.predict_listed) {
      g.predict_listed = true;
      predict_due_.push_back(gi);
    }
  }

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
  // The groups an answer touched since they were last looked at (see touch), and the counts of
  // the groups with a call in flight and of the finished ones.
  std::vector<std::size_t> step_due_;
  std::vector<std::size_t> predict_due_;
  std::size_t busy_ = 0;
  std::size_t finished_ = 0;
  std::map<std::uint64_t, EnvTask> tasks_;
  // The node of the last finished task, taken again by the next one (a step allocates none).
  std::map<std::uint64_t, EnvTask>::node_type spare_task_;
  // The deadlines of the tasks in flight that have one, earliest first (ties by operation), so
  // that finding the next one does not walk every task at each answer (a route of many
  // one-lane groups keeps a task per lane in flight). Its nodes are reused the same way.
  using TaskDeadlines = std::set<std::pair<Deadline, std::uint64_t>>;
  TaskDeadlines deadlines_;
  TaskDeadlines::node_type spare_deadline_;
  std::uint64_t next_op_ = 0;
  std::optional<Batch> batch_;
  std::uint64_t next_batch_ = 0;
  // dispatch_predict's lists of groups, kept with their room from one predict to the next.
  std::vector<std::size_t> predict_waiting_;
  std::vector<std::size_t> predict_planned_;
  // False with the no-op hooks: no event records are built for them.
  bool events_ = true;
  Series* round_series_ = nullptr;
  Series* transform_action_series_ = nullptr;
  Series* transform_observation_series_ = nullptr;
  OpSeriesCache env_reset_series_, env_step_series_, predict_series_;
};

}  // namespace detail

}  // namespace tovrel::runtime
