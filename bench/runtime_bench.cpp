// The episode runtime's own costs, from one run:
//  1. cost per lane-step of whole sessions against instant environment and model mocks, at 1
//     lane, 32 lanes in one lockstep group, 32, 1024 and 4096 one-lane groups (a lane-step
//     should cost about the same at 4096 as at 32: an answer looks only at its own group), with
//     the no-op hooks (no event records are built) and with hooks that get every record; the
//     baseline is the same mocks called directly in a loop (what the session costs without the
//     runtime), measured in the same run; "own" is the difference;
//  2. 8 one-lane groups whose environment answers each step after 10 ms: time per round (all
//     groups concurrent: near 10 ms; serialised it would be 80 ms) and the process's CPU use
//     while the session mostly waits;
//  3. memory of one telemetry series while 10^6 values are recorded (bounded reservoirs).

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tovrel/exec/runtime.hpp"
#include "tovrel/runtime/driver.hpp"
#include "tovrel/runtime/telemetry.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::runtime;
using Clock = std::chrono::steady_clock;

// An environment that answers at once (or after `delay` through a timer), ending every lane's
// episode after `length` steps. Under NEXT_STEP the lane restarts on its next step.
class InstantEnv final : public RuntimeEnv {
 public:
  // Lanes start with an empty id and zero steps, so `reset` must run before the ids mean anything.
  // `rt` is used only when `delay` is positive, to schedule the late answers.
  InstantEnv(std::size_t lanes, std::int64_t length, bool next_step, std::chrono::nanoseconds delay,
             exec::RuntimeHandle rt)
      : lanes_(lanes), length_(length), next_step_(next_step), delay_(delay), rt_(std::move(rt)) {
    // Built once and then copied into every reset and step response, so this copy is part of the
    // cost in both the session and the direct loop.
    obs_.add_leaves(std::string(64, 'o'));
  }

  // Answers at once even when `delay_` is set; only `step` is slowed down. A lane for which the
  // request carries no episode id gets an empty one.
  Future<RuntimeResult<RuntimeEnvReset>> reset(pb::env::ResetRequest req) override {
    RuntimeEnvReset r;
    std::lock_guard g(m_);
    for_each_lane(req.env_indices(), [&](std::uint32_t lane, int i) {
      lanes_[lane] =
          Lane{req.episode_ids_size() > i ? req.episode_ids(i) : std::string(), 0, false};
    });
    *r.response.mutable_observation() = obs_;
    return ready<RuntimeResult<RuntimeEnvReset>>(std::move(r));
  }

  // Lane state advances at the call itself; a positive delay postpones only the delivery of the
  // answer.
  Future<RuntimeResult<RuntimeEnvStep>> step(pb::env::StepRequest req) override {
    RuntimeEnvStep r = make_step(req);
    if (delay_ <= std::chrono::nanoseconds(0))
      return ready<RuntimeResult<RuntimeEnvStep>>(std::move(r));
    // The callback owns both the sender and the finished response, so it touches neither the lanes
    // nor this object when the timer fires.
    auto [tx, rx] = make_promise<RuntimeResult<RuntimeEnvStep>>();
    rt_.call_after(
        delay_, [tx = std::move(tx), r = std::move(r)]() mutable { (void)tx.send(std::move(r)); });
    return std::move(rx);
  }

  Future<CloseResult> close(std::chrono::nanoseconds) override {
    return ready<CloseResult>(CloseResult{});
  }

  // Adds one reward per addressed lane, in request order, while completed episodes are listed only
  // for lanes that end here. With a length of 1000, the 1000th step reports a step count of 1000
  // and a cumulative reward of 1000.
  RuntimeEnvStep make_step(const pb::env::StepRequest& req) {
    RuntimeEnvStep r;
    auto& resp = r.response;
    std::lock_guard g(m_);
    for_each_lane(req.env_indices(), [&](std::uint32_t lane, int i) {
      Lane& l = lanes_[lane];
      // The step after an episode's end is spent on the restart: it earns 0 and is not counted, so
      // a 1000-step episode occupies its lane for 1001 steps.
      if (l.done) {
        l = Lane{req.episode_ids_size() > i ? req.episode_ids(i) : std::string(), 0, false};
        resp.add_rewards(0.0);
        return;
      }
      resp.add_rewards(1.0);
      // Without NEXT_STEP the lane is not marked done, so it must go through `reset` before it is
      // stepped again; otherwise each further step would report a completion.
      if (++l.steps >= length_) {
        l.done = next_step_;
        auto* m = resp.add_completed_episodes();
        m->set_episode_id(l.id);
        m->set_env_index(lane);
        m->set_step_count(l.steps);
        m->set_cumulative_reward(static_cast<double>(l.steps));
        m->set_terminated(true);
      }
    });
    *resp.mutable_observation() = obs_;
    return r;
  }

 private:
  // `done` becomes true only under NEXT_STEP, between an episode's last step and the step that
  // restarts the lane.
  struct Lane {
    std::string id;
    std::int64_t steps = 0;
    bool done = false;
  };
  // Calls `f(lane, position)`, where the position finds the matching episode id in the request:
  // indices {5, 9} give f(5, 0) and f(9, 1). An empty list means the whole vector. Indices are not
  // range-checked, so they must be below the lane count, and the caller must hold `m_`.
  template <class F>
  void for_each_lane(const google::protobuf::RepeatedField<std::uint32_t>& idx, F f) {
    if (idx.empty()) {
      for (std::size_t i = 0; i < lanes_.size(); ++i)
        f(static_cast<std::uint32_t>(i), static_cast<int>(i));
    } else {
      for (int i = 0; i < idx.size(); ++i) f(idx[i], i);
    }
  }

  // Guards `lanes_`; `reset` and `make_step` hold it for their whole pass over the lanes.
  std::mutex m_;
  std::vector<Lane> lanes_;
  std::int64_t length_;
  bool next_step_;
  std::chrono::nanoseconds delay_;
  exec::RuntimeHandle rt_;
  pb::spaces::SpaceValue obs_;
};

// Keeps no state, so its answer depends on the requests alone.
class InstantModel final : public RuntimeModel {
 public:
  Future<PredictResults> predict_group(std::vector<pb::model::PredictRequest> reqs) override {
    return ready<PredictResults>(answer(reqs));
  }
  Future<RuntimeResult<void>> reset_adapter(pb::model::ResetAdapterRequest) override {
    return ready<RuntimeResult<void>>(RuntimeResult<void>{});
  }
  // Returns one prediction per request in the same order, each echoing the context of its request.
  static PredictResults answer(const std::vector<pb::model::PredictRequest>& reqs) {
    PredictResults out;
    out.reserve(reqs.size());
    for (const auto& r : reqs) {
      RuntimeModelPrediction p;
      *p.response.mutable_context() = r.context();
      auto* a = p.response.add_actions();
      // One action leaf per episode in the request; a request without episode info still gets one.
      for (int i = 0; i < std::max(1, r.episode_info_size()); ++i) a->add_leaves("\x01");
      out.emplace_back(std::move(p));
    }
    return out;
  }
};

RuntimeSessionSpec make_spec(std::uint64_t lanes, bool next_step, bool subset,
                             std::uint64_t episodes) {
  RuntimeSessionSpec s;
  s.session_id = "bench";
  s.env_id = "env";
  s.env_component_id = "env-c";
  s.model_component_id = "model-c";
  s.num_envs = lanes;
  s.subset_step = subset;
  auto* spec = s.env_contract.mutable_spec();
  spec->mutable_observation_space()->mutable_box()->set_unbounded(true);
  spec->mutable_action_space()->mutable_discrete()->set_n(2);
  s.env_contract.set_num_envs(static_cast<std::uint32_t>(lanes));
  // Must agree with the `next_step` flag of `InstantEnv`, which decides whether a finished lane
  // restarts by itself; `run_session` passes the same value to both.
  s.env_contract.set_autoreset_mode(next_step ? pb::core::AUTORESET_MODE_NEXT_STEP
                                              : pb::core::AUTORESET_MODE_DISABLED);
  s.workflow_edition = "2026.06-0.1.0-rc.10";
  s.max_episodes = episodes;
  s.telemetry_period = std::chrono::seconds(1);
  return s;
}

// User plus system time of the whole process, worker threads included. Only the difference of two
// readings says anything about a session.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// `steps` stays 0 when the session fails, though both times are still filled in.
struct Run {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds
  std::int64_t steps = 0;
};

// Hooks that keep every default but are not the no-op hooks, so the driver builds every event.
class DefaultHooks final : public RuntimeHooks {};

Run run_session(std::uint64_t lanes, bool next_step, bool subset, std::int64_t length,
                std::uint64_t episodes, std::chrono::nanoseconds delay, exec::RuntimeHandle rt,
                bool build_events = false) {
  auto env = std::make_shared<InstantEnv>(lanes, length, next_step, delay, rt);
  RuntimeDriver d(make_spec(lanes, next_step, subset, episodes), env,
                  std::make_shared<InstantModel>(),
                  build_events ? std::shared_ptr<RuntimeHooks>(std::make_shared<DefaultHooks>())
                               : std::make_shared<NoopRuntimeHooks>(),
                  DriverOptions{1});
  // Both readings start after the driver, environment and model are built, so construction is not
  // counted.
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  auto r = std::move(d).run_with_cancellation_reason(exec::CancellationToken(), "bench");
  Run out;
  out.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  out.cpu = cpu_seconds() - c0;
  if (!r) {
    std::fprintf(stderr, "session failed: %s\n", r.error().to_string().c_str());
    return out;
  }
  out.steps = r->steps;
  return out;
}

// The mocks alone: one step and one predict per group step, requests built as the runtime would.
double direct_per_lane_step(std::uint64_t lanes, bool whole_vector, std::int64_t iterations,
                            exec::RuntimeHandle rt) {
  // The episode length is far above the iterations used here, so no episode ends and no completion
  // record is ever built in the baseline.
  InstantEnv env(lanes, 1 << 30, false, std::chrono::nanoseconds(0), rt);
  InstantModel model;
  // 32 lanes make either one group of 32 or 32 groups of one; the lane-steps per iteration are the
  // same.
  const std::uint64_t groups = whole_vector ? 1 : lanes;
  const std::uint64_t per_group = whole_vector ? lanes : 1;
  std::vector<pb::env::StepRequest> steps(groups);
  std::vector<pb::model::PredictRequest> preds(groups);
  for (std::uint64_t g = 0; g < groups; ++g) {
    steps[g].mutable_action()->add_leaves("\x01");
    for (std::uint64_t l = 0; l < per_group; ++l) {
      steps[g].add_episode_ids(std::string(36, 'e'));
      preds[g].add_episode_info()->set_episode_id(std::string(36, 'e'));
      // A whole-vector request leaves the indices empty, which the environment reads as all lanes.
      if (!whole_vector) steps[g].add_env_indices(static_cast<std::uint32_t>(g));
    }
    preds[g].mutable_context()->set_request_id("env:step_observation:000001");
  }
  (void)env.reset({});
  const auto t0 = Clock::now();
  for (std::int64_t i = 0; i < iterations; ++i) {
    for (std::uint64_t g = 0; g < groups; ++g) {
      // With zero delay the futures are already fulfilled when returned, so `try_recv` needs no
      // waiting. Copying the prebuilt requests falls inside the timed loop, building them does
      // not.
      auto r = env.step(steps[g]).try_recv();
      auto p = model.predict_group({preds[g]}).try_recv();
      if (!r || !p) return -1;
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Seconds per lane-step, scaled to microseconds.
  return s / static_cast<double>(iterations * groups * per_group) * 1e6;
}

// Upper median; `v` must not be empty. With five rounds it picks index 2 of the sorted values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  auto rt = *exec::Runtime::create({.name = "bench-rt", .worker_threads = 2});
  constexpr int kRounds = 5;

  std::printf("1. Runtime cost per lane-step, instant mocks (median of %d rounds)\n", kRounds);
  std::printf("%-34s %12s %12s %12s %8s\n", "session", "session us", "mocks us", "own us", "ratio");
  struct Shape {
    const char* name;
    std::uint64_t lanes;
    bool next_step;
    bool subset;
    std::int64_t length;
    std::uint64_t episodes;
    bool build_events = false;
  };
  // Lengths shrink as lanes grow to keep the work bounded: 1024 episodes of 100 steps and 4096 of
  // 25 both come to 102,400 lane-steps.
  const Shape shapes[] = {
      {"1 lane", 1, false, false, 1000, 20},
      {"32 lanes, one lockstep group", 32, true, false, 1000, 32 * 2},
      {"32 lanes, 32 one-lane groups", 32, false, true, 1000, 32},
      {"1024 lanes, 1024 one-lane groups", 1024, false, true, 100, 1024},
      {"4096 lanes, 4096 one-lane groups", 4096, false, true, 25, 4096},
      {"1 lane, hooks with event records", 1, false, false, 1000, 20, true},
      {"32 one-lane groups, event records", 32, false, true, 1000, 32, true},
  };
  for (const Shape& s : shapes) {
    // Session and mocks are timed in turn within each round, so a busy spell on the machine tends
    // to affect both figures.
    std::vector<double> session, direct;
    for (int round = 0; round < kRounds; ++round) {
      Run r = run_session(s.lanes, s.next_step, s.subset, s.length, s.episodes,
                          std::chrono::nanoseconds(0), rt->handle(), s.build_events);
      // `next_step` doubles as the mark of the lockstep shape, whose steps are taken as group
      // steps: 2,000 of them over 32 lanes count as 64,000 lane-steps. For the other shapes the
      // count is used as it is.
      const double lane_steps = s.next_step
                                    ? static_cast<double>(r.steps) * static_cast<double>(s.lanes)
                                    : static_cast<double>(r.steps);
      session.push_back(r.wall / lane_steps * 1e6);
      // Integer division keeps the baseline near 20,000 lane-steps: 32 lanes run 625 iterations,
      // 4096 lanes run 4, which is 16,384 lane-steps.
      direct.push_back(direct_per_lane_step(
          s.lanes, !s.subset, 20000 / static_cast<std::int64_t>(s.lanes), rt->handle()));
    }
    // The "own" column is the difference of the two medians, not the median of per-round
    // differences.
    const double a = median(session), b = median(direct);
    std::printf("%-34s %12.2f %12.2f %12.2f %8.1f\n", s.name, a, b, a - b, a / b);
  }

  std::printf("\n2. 8 one-lane groups, environment answers each step after 10 ms\n");
  {
    const std::int64_t length = 50;
    Run r = run_session(8, false, true, length, 8, std::chrono::milliseconds(10), rt->handle());
    // Eight lanes of 50 steps should total 400 steps, hence 50 rounds; dividing by the lane count
    // is right only while each lane is its own group.
    const double rounds = static_cast<double>(r.steps) / 8.0;
    std::printf(
        "rounds %.0f, time per round %.2f ms (target <= 12 ms; serialised would be 80 ms)\n",
        rounds, r.wall / rounds * 1e3);
    std::printf("CPU while waiting: %.1f%% of one core (%.1f ms CPU over %.0f ms)\n",
                r.cpu / r.wall * 100.0, r.cpu * 1e3, r.wall * 1e3);
  }

  std::printf("\n3. One telemetry series while 10^6 values are recorded\n");
  {
    Aggregator agg;
    // Read after the aggregator is constructed, so the later differences show growth from
    // recording.
    const std::size_t before = mallinfo2().uordblks;
    std::uint64_t recorded = 0;
    // The marks are cumulative because `recorded` carries over: the second pass adds 9,000 values,
    // not 10,000.
    for (std::uint64_t mark : {1000ULL, 10000ULL, 100000ULL, 1000000ULL}) {
      for (; recorded < mark; ++recorded) {
        agg.record("env.step", "env", "rpc.total", MetricUnit::Milliseconds,
                   static_cast<double>(recorded));
      }
      // Looked up again after each batch, with the same key that was just recorded.
      const Series* s = agg.find("env.step", "env", "rpc.total");
      // Uses capacity rather than size, so reserved but unused slots count towards the storage
      // too.
      const std::size_t kept =
          (s->window.samples().capacity() + s->whole.samples().capacity()) * sizeof(double);
      std::printf(
          "after %8llu values: samples kept %5zu + %5zu, reservoir storage %7zu bytes, heap in use "
          "+%zu bytes\n",
          static_cast<unsigned long long>(recorded), s->window.samples().size(),
          s->whole.samples().size(), kept, mallinfo2().uordblks - before);
    }
  }
  return 0;
}
