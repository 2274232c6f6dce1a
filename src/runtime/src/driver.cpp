// The runtime driver's public surface, and the session's start, route loop and selection.
#include "tovrel/runtime/driver.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "tovrel/exec/spin.hpp"
#include "tovrel/exec/time.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/spaces/rng.hpp"

#include "session.hpp"

namespace tovrel::runtime {

namespace detail {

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

  // The span stays open past the loop, but it is entered only inside the lambda below. The
  // lambda's scope also ends the cancel registration, so both are gone before route_end runs. The
  // ticker is a member and lives on into route_end.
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
    // The callback holds the inbox by shared_ptr and not the session, so what it touches stays
    // alive whatever thread cancels.
    auto reg = token_.on_cancel([inbox = inbox_] { inbox->wake(); });
    return run_loop();
  }();
  return route_end(std::move(loop_result));
}

// Each pass starts whatever steps and predicts are due, then waits in select() for one event and
// applies it. The returned string is the reason of a normal end; every error leaves through the
// unexpected side. A failing session_started hook is only logged.
RuntimeResult<std::string> Session::run_loop() {
  if (auto r = d_.hooks->session_started(
          EnvConnectedEvent{route_.session_id, route_.env_context(), d_.spec.env_id});
      !r) {
    warn_hook("session_started", r.error());
  }
  make_groups();
  for (std::size_t gi = 0; gi < groups_.size(); ++gi) begin_reset(gi, true);

  for (;;) {
    // Tested before completion, so a route cancelled just as its last group finishes reports the
    // cancellation.
    if (token_.is_cancelled()) return tl::unexpected(cancelled_error());
    const bool all_finished = finished_ == groups_.size();
    // Finished groups are not enough: calls and a batch still in flight are waited for first.
    if (all_finished && tasks_.empty() && !batch_) return std::string(kCompletedReason);
    flush_evictions();
    if (auto r = dispatch_steps(); !r) return tl::unexpected(std::move(r.error()));
    // The flag is computed after dispatch_steps, so it counts the steps just started. It is true
    // when nothing is in flight and only a predict can move the route on. If none starts either,
    // the check below ends the route, since select() would have nothing to wait for.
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
            EnvDone& front = inbox_->env_done.front();
            // An operation no longer in tasks_ was abandoned at its deadline; its answer is popped
            // and ignored.
            if (tasks_.count(front.op)) {
              op = front.op;
              done.emplace(std::move(front));
            }
            inbox_->env_done.pop_front();
            if (done) break;
          }
        }
        // With no usable answer queued, the branch was picked for a passed deadline. `done` stays
        // empty, which take_env_outcome turns into a time-out.
        if (!done) {
          auto due = next_env_completion(Clock::now());
          if (!due) continue;  // cannot happen: select saw one
          op = *due;
        }
        bool lost = false;
        std::string lost_text;
        EnvOutcome outcome = take_env_outcome(op, std::move(done), lost, lost_text);
        // A lost call (it threw, or gave no result) ends the route here. An error that the
        // environment returned, or a time-out, travels inside the outcome and is left to
        // on_env_outcome.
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

// Whether an answer at `at` came after the deadline of a call started at `start`. A call
// without time (deadline at its start) is looked at once before its deadline counts, so an
// answer it had at once is on time.
namespace {
// With start 100 and deadline 150, an answer at 150 is on time and one at 151 is late. With
// deadline 100, equal to the start, no answer is late.
bool late(Clock::time_point at, Clock::time_point start, Deadline deadline) {
  return deadline != kNoDeadline && deadline > start && at > deadline;
}
}  // namespace

// The earliest in-flight environment task whose deadline has passed.
std::optional<std::uint64_t> Session::next_env_completion(Clock::time_point now) {
  // The set is ordered by deadline and then by operation, so its first element decides alone. A
  // deadline equal to `now` counts as passed.
  if (deadlines_.empty() || deadlines_.begin()->first > now) return std::nullopt;
  return deadlines_.begin()->second;
}

// Waits until a branch is ready and returns it without consuming anything; the caller takes the
// answer. The random start keeps one busy branch from starving another: with Env and Predict both
// ready, starts 0 and 1 pick Env and start 2 picks Predict. The indices of `ready` must match the
// order of Branch's enumerators.
Branch Session::select() {
  const int start = static_cast<int>(next_random() % 3);
  std::unique_lock lk(inbox_->m);
  for (;;) {
    // Drop late answers of abandoned calls.
    while (!inbox_->env_done.empty() && !tasks_.count(inbox_->env_done.front().op)) {
      inbox_->env_done.pop_front();
    }
    // The nearest deadline of any kind bounds the sleep below. The clock is read only when there
    // is one; otherwise `now` is a dummy that the kNoDeadline tests keep from being compared.
    Deadline earliest = earliest_env_deadline();
    if (batch_) earliest = std::min(earliest, batch_->deadline);
    const Clock::time_point now = earliest == kNoDeadline ? Clock::time_point{} : Clock::now();
    bool ready[3];
    ready[0] = token_.is_cancelled();
    // Only the environment deadlines matter here; a passed batch deadline is the other branch.
    ready[1] = !tasks_.empty() &&
               (!inbox_->env_done.empty() ||
                (earliest != kNoDeadline && earliest <= now && next_env_completion(now)));
    // The id must match, because the slot may hold the answer of an earlier batch that already
    // timed out.
    ready[2] = batch_ && ((inbox_->predict && inbox_->predict->first == batch_->id) ||
                          (batch_->deadline != kNoDeadline && batch_->deadline <= now));
    for (int i = 0; i < 3; ++i) {
      const int b = (start + i) % 3;
      if (ready[b]) return static_cast<Branch>(b);
    }
    // Read under the lock, together with the state just examined. Any answer handed in later
    // changes the count, so both the unlocked spin and the check after relocking can notice it.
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
    // Set under the lock, because push_env notifies only when it finds this flag true. A wake-up
    // proves nothing by itself: the loop examines everything again, and after a timed wait it
    // finds the deadline passed.
    inbox_->waiting = true;
    if (earliest == kNoDeadline) {
      inbox_->cv.wait(lk);
    } else {
      inbox_->cv.wait_until(lk, earliest);
    }
    inbox_->waiting = false;
  }
}

// Removes task `op` from the books and turns its answer, or the lack of one, into an outcome. `op`
// must be in tasks_, as the extracted node is read unchecked. When `lost` is set, `lost_text` says
// why and the outcome holds neither a reset nor a step.
EnvOutcome Session::take_env_outcome(std::uint64_t op, std::optional<EnvDone>&& done, bool& lost,
                                     std::string& lost_text) {
  auto node = tasks_.extract(op);
  EnvTask& task = node.mapped();
  if (task.deadline != kNoDeadline) {
    // The entry is found by the same pair it was stored under, so a task's deadline must not
    // change while it is in flight. Leaving it behind would let next_env_completion name a task
    // that is gone.
    auto tracked = deadlines_.extract({task.deadline, op});
    if (spare_deadline_.empty()) spare_deadline_ = std::move(tracked);
  }
  // The node is kept for the next task when this one is done with.
  using Node = decltype(node);
  // The destructor hands the node back on every return path. It cannot happen earlier, since
  // `task` refers into the node until the end.
  struct KeepNode {
    Node& taken;
    Node& spare;
    ~KeepNode() {
      if (spare.empty()) spare = std::move(taken);
    }
  } keep{node, spare_task_};
  EnvOutcome out;
  out.is_reset = task.is_reset;
  out.env = std::move(task.env);
  out.group = task.group;
  out.request_bytes = task.request_bytes;
  out.initial = task.initial;
  // An answer that came after the deadline is no answer, however late the route looks at it.
  if (done && late(done->at, task.start, task.deadline)) done.reset();
  if (!done) {
    // The deadline passed first: the call is abandoned and its late answer discarded.
    out.elapsed = Clock::now() - task.start;
    RuntimeError timeout = RuntimeError::operation_timeout(
        route_.env_id, route_.env_component_id, task.is_reset ? kOpEnvReset : kOpEnvStep,
        task.runtime_step, task.is_reset ? d_.spec.reset_timeout : d_.spec.step_timeout);
    if (task.is_reset) {
      out.reset = tl::unexpected(std::move(timeout));
    } else {
      out.step = tl::unexpected(std::move(timeout));
    }
    return out;
  }
  out.elapsed = done->at - task.start;
  if (!done->failure.empty()) {
    lost = true;
    lost_text = std::move(done->failure);
    return out;
  }
  // The answer must be of the task's own kind. Its outer layer tells whether a result arrived at
  // all; the inner one is the environment's own result, whose error is passed on and is not a
  // loss.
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

// Needs a batch in flight. batch_ is cleared at once, so the next predict can be dispatched
// whatever this one brought. `at` becomes the arrival time for a timely answer, so the elapsed
// time leaves out how long the route took to look.
PredictOutcome Session::take_predict_outcome() {
  Batch b = std::move(*batch_);
  batch_.reset();
  std::optional<exec::RecvResult<RuntimeModel::PredictResults>> got;
  Clock::time_point at = Clock::now();
  {
    std::lock_guard g(inbox_->m);
    if (inbox_->predict && inbox_->predict->first == b.id) {
      // An answer after the deadline is dropped like one that never came.
      if (!late(inbox_->predict_at, b.start, b.deadline)) {
        got = std::move(inbox_->predict->second);
        at = inbox_->predict_at;
      }
      // A late answer is removed too, while one with another id stays in the slot.
      inbox_->predict.reset();
    }
  }
  // The empty result is a placeholder that each branch below replaces.
  PredictOutcome out{std::move(b.entries), RuntimeModel::PredictResults{}, at - b.start,
                     std::move(b.model), b.in_process};
  if (!got) {
    out.result = tl::unexpected(
        RuntimeError::operation_timeout(route_.env_id, route_.model_component_id, kOpModelPredict,
                                        b.max_step, d_.spec.predict_timeout));
  } else if (*got) {
    out.result = std::move(**got);
  } else {
    out.result = tl::unexpected(
        RuntimeError::protocol(fmt::format("model predict batch failed: {}", kLostResult)));
  }
  return out;
}

// Names the step of the furthest group: groups at steps 12, 40 and 7 give 40, and no groups give
// 0.
RuntimeError Session::cancelled_error() const {
  std::int64_t step = 0;
  for (const Group& g : groups_)
    step = std::max(step, static_cast<std::int64_t>(group_runtime_step(g)));
  return RuntimeError::route_cancelled(route_.env_id, static_cast<std::uint64_t>(step),
                                       d_.cancel_reason);
}

}  // namespace detail

namespace {

// Numbers count as true unless zero, so 0.5 is true. Other kinds have no truth value, which
// differs from false.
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
  // Null hooks become the no-op ones, so callers need no null check. The session also recognises
  // that type and then builds no event records.
  s_->hooks = hooks ? std::move(hooks) : std::make_shared<NoopRuntimeHooks>();
  // A given seed makes the starting branches drawn in select() repeatable; otherwise they differ
  // from run to run.
  if (options.selection_seed) {
    s_->rng_state = *options.selection_seed;
  } else {
    s_->rng_state = spaces::ChaChaRng::from_entropy().next_u64();
  }
}

// Defaulted here because destroying or replacing the owned State needs its full definition, which
// session.hpp provides.
RuntimeDriver::~RuntimeDriver() = default;
RuntimeDriver::RuntimeDriver(RuntimeDriver&&) noexcept = default;
RuntimeDriver& RuntimeDriver::operator=(RuntimeDriver&&) noexcept = default;

// This and the other setters need a driver that has not run or been moved from, as both leave s_
// null. A lead set here is dropped to 0 if the model negotiates history.
void RuntimeDriver::set_prefetch_lead(std::uint32_t lead) { s_->prefetch_lead = lead; }

// A null scheduler is ignored and the current one kept, so there is always one to plan with.
void RuntimeDriver::set_scheduler(std::unique_ptr<PredictScheduler> scheduler) {
  if (scheduler) s_->scheduler = std::move(scheduler);
}

void RuntimeDriver::set_on_episode(std::function<void(const EpisodeSummary&)> on_episode) {
  s_->on_episode = std::move(on_episode);
}

// Taking the state out first uses the driver up even when a check below fails; a second call then
// gets the "already run" error. A missing environment is refused, but a missing model is not.
// `state` is declared before the session, which keeps a reference to it.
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
  detail::Session session(*state, std::move(token));
  return session.run();
}

Future<RuntimeResult<RuntimeReport>> spawn_session(const exec::RuntimeHandle& rt,
                                                   RuntimeDriver driver,
                                                   exec::CancellationToken token,
                                                   std::string reason) {
  // The route loop blocks its thread, hence submit_blocking. The caller's current span is carried
  // along and entered there, so the session's logs nest under it.
  return rt.submit_blocking([driver = std::move(driver), token = std::move(token),
                             reason = std::move(reason), span = log::Span::current()]() mutable {
    auto entered = span.enter();
    return std::move(driver).run_with_cancellation_reason(std::move(token), std::move(reason));
  });
}

// "is_success" wins if its value has a truth; otherwise "success" is tried. A text under
// "is_success" beside "success" = 1 therefore gives true. No value means unknown, not failure.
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
