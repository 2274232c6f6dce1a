// Whole sessions of the runtime against scripted environments, models and hooks.

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "mocks.hpp"

namespace tovrel::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::LogCapture;
using testing::make_spec;
using testing::MockEnvConfig;
using testing::MockModelConfig;

constexpr auto kDisabled = pb::core::AUTORESET_MODE_DISABLED;
constexpr auto kNextStep = pb::core::AUTORESET_MODE_NEXT_STEP;

std::vector<std::int64_t> seeds_of(const pb::env::ResetRequest& r) {
  return {r.seeds().begin(), r.seeds().end()};
}

// ---- completion, seeds and records -------------------------------------------------------

TEST(RuntimeSession, CompletesRequestedEpisodesWithDeterministicSeeds) {
  Harness h(MockEnvConfig{}, MockModelConfig{});
  auto spec = make_spec();
  spec.max_episodes = 3;
  spec.reset_seed_base = 42;
  auto report = h.run(spec);
  ASSERT_TRUE(report) << report.error().to_string();

  EXPECT_EQ(report->session_id, "s1");
  EXPECT_EQ(report->completed_episodes, 3);
  EXPECT_EQ(report->steps, 6);
  // One whole-vector group: FNV-1a over (42, "s1", reset_count, lane 0), computed by hand.
  ASSERT_EQ(h.env->resets.size(), 3u);
  EXPECT_EQ(seeds_of(h.env->resets[0]), std::vector<std::int64_t>{5902351270775204697});
  EXPECT_EQ(seeds_of(h.env->resets[1]), std::vector<std::int64_t>{6748486408463645094});
  EXPECT_EQ(seeds_of(h.env->resets[2]), std::vector<std::int64_t>{7594621546152085491});
  EXPECT_EQ(h.env->resets[0].timeout_ms(), 300000u);
  EXPECT_TRUE(h.env->resets[0].env_indices().empty());

  ASSERT_EQ(report->episodes.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& e = report->episodes[i];
    EXPECT_EQ(e.index, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(e.steps, 2);
    EXPECT_DOUBLE_EQ(e.reward, 2.0);
    EXPECT_TRUE(e.terminated);
    EXPECT_EQ(e.success, std::optional<bool>(true));
  }
  EXPECT_EQ(report->episodes[1].seed, std::optional<std::uint64_t>(6748486408463645094ULL));
  std::vector<std::string> keys;
  for (const auto& e : h.hooks->episodes_completed) keys.push_back(*e.record_key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ep-000001", "ep-000002", "ep-000003"}));
  EXPECT_FALSE(h.hooks->episodes_started[0].later);
  EXPECT_TRUE(h.hooks->episodes_started[1].later);

  // Hook order of the first reset and step.
  std::vector<std::string> head(h.hooks->order.begin(), h.hooks->order.begin() + 8);
  EXPECT_EQ(head,
            (std::vector<std::string>{"session_started", "log", "episode_started",
                                      "transform_observation", "observation_emitted",
                                      "transform_action", "action_received", "step_completed"}));
  EXPECT_EQ(h.hooks->logs.at(0).source, std::optional<std::string>("runtime"));
  EXPECT_NE(h.hooks->logs.at(0).message.find("(1 episode(s) ready)"), std::string::npos);
  ASSERT_EQ(h.hooks->ended.size(), 1u);
  EXPECT_EQ(h.hooks->ended[0].reason, "completed requested episodes");
  // Finished episodes were evicted from the model; the route was released once.
  EXPECT_EQ(h.model->evicted.size(), 3u);
  ASSERT_EQ(h.model->releases.size(), 1u);
  EXPECT_EQ(h.model->releases[0].reason(), "completed requested episodes");
  EXPECT_EQ(h.env->closes, 0);
}

TEST(RuntimeSession, HooksComeInTheirOrderAtEpisodeEndsResetsAndRolls) {
  using Order = std::vector<std::string>;
  auto from = [](const Order& order, std::size_t at, std::size_t n) {
    return Order(order.begin() + static_cast<std::ptrdiff_t>(at),
                 order.begin() + static_cast<std::ptrdiff_t>(std::min(order.size(), at + n)));
  };
  auto nth = [](const Order& order, const std::string& name, int n) {
    for (std::size_t i = 0; i < order.size(); ++i)
      if (order[i] == name && --n == 0) return i;
    return order.size();
  };
  // Runtime resets: the step that ends the episode completes it and the group is reset (no
  // observation of that step); the later reset announces its episode without a log.
  {
    Harness h(MockEnvConfig{}, MockModelConfig{});
    auto spec = make_spec();
    spec.max_episodes = 2;
    ASSERT_TRUE(h.run(spec));
    const Order& order = h.hooks->order;
    EXPECT_EQ(from(order, nth(order, "step_completed", 2), 5),
              (Order{"step_completed", "episode_completed", "episode_started",
                     "transform_observation", "observation_emitted"}));
    EXPECT_EQ(std::count(order.begin(), order.end(), "log"), 1);
    EXPECT_EQ(from(order, order.size() - 4, 4),
              (Order{"step_completed", "episode_completed", "on_telemetry", "session_ended"}));
  }
  // The environment's own restarts: the ending step is observed; the next step adopts the new
  // episode before its observation.
  {
    MockEnvConfig ec;
    ec.lanes = 2;
    ec.next_step = true;
    ec.length = [](std::uint32_t lane, std::uint64_t) -> std::int64_t { return lane == 0 ? 2 : 0; };
    Harness h(ec, MockModelConfig{});
    auto spec = make_spec(2, kNextStep);
    spec.max_episodes = 2;
    ASSERT_TRUE(h.run(spec));
    const Order& order = h.hooks->order;
    EXPECT_EQ(
        from(order, nth(order, "step_completed", 2), 7),
        (Order{"step_completed", "episode_completed", "transform_observation",
               "observation_emitted", "transform_action", "action_received", "step_completed"}));
    EXPECT_EQ(from(order, nth(order, "step_completed", 3), 4),
              (Order{"step_completed", "episode_started", "transform_observation",
                     "observation_emitted"}));
    // The step that ended lane 0 reports its infos; the step after, which rolled, does not.
    ASSERT_GE(h.hooks->steps.size(), 3u);
    EXPECT_TRUE(h.hooks->steps[1].infos.has_value());
    EXPECT_FALSE(h.hooks->steps[2].infos.has_value());
  }
}

// Six episodes of 2 to 4 steps on two lanes, with a model of horizon 2 that keeps a history;
// `noop` runs them with the no-op hooks, `in_process` with a model in this process.
struct HistorySession {
  Harness h;
  RuntimeResult<RuntimeReport> report;

  HistorySession(bool noop, bool in_process) : h(env_config(), model_config(in_process)) {
    auto spec = make_spec(2, kDisabled, true);
    spec.max_episodes = 6;
    spec.reset_seed_base = 3;
    spec.max_episode_steps = 3;
    std::shared_ptr<RuntimeHooks> hooks = h.hooks;
    if (noop) hooks = std::make_shared<NoopRuntimeHooks>();
    RuntimeDriver d(spec, h.env, h.model, hooks, DriverOptions{5});
    report = std::move(d).run_with_cancellation_reason(h.token, "x");
  }

  static MockEnvConfig env_config() {
    MockEnvConfig ec;
    ec.lanes = 2;
    ec.length = [](std::uint32_t lane, std::uint64_t e) -> std::int64_t {
      return 2 + lane + e % 3;
    };
    return ec;
  }
  static MockModelConfig model_config(bool in_process) {
    MockModelConfig mc;
    mc.horizon = 2;
    mc.history = true;
    mc.in_process = in_process;
    return mc;
  }
};

TEST(RuntimeSession, NoopHooksGiveTheSameSession) {
  // The no-op hooks skip building event records; the session must not notice.
  auto run = [](bool noop) {
    HistorySession session(noop, false);
    auto& h = session.h;
    auto& report = session.report;
    EXPECT_TRUE(report);
    std::vector<std::string> out;
    for (const auto& e : report->episodes) {
      out.push_back(fmt::format("{} {} {} {} {} {}", e.index, e.steps, e.reward, e.truncated,
                                e.seed.value_or(0), e.env_index));
    }
    for (const auto& r : report->telemetry.rows) out.push_back(r.op + "/" + r.metric);
    out.push_back(fmt::format("{} {} {} {}", report->steps, report->completed_episodes,
                              h.model->predicts.size(), h.model->evicted.size()));
    for (const auto& p : h.model->predicts) out.push_back(std::to_string(p.history_size()));
    return out;
  };
  const auto with_records = run(false);
  const auto noop = run(true);
  EXPECT_EQ(noop, with_records);
  EXPECT_NE(std::find(noop.begin(), noop.end(), "runner.transform_action/rpc.total"), noop.end());
}

TEST(RuntimeSession, AModelInThisProcessGetsTheSameSession) {
  // A model in this process takes the session's inputs as they are and answers with its actions
  // alone: nothing to check its answers' route identity against. The session, the model's
  // inputs and the telemetry (the wire sizes of requests and answers included) must be those of
  // a served model, whose answers echo it.
  auto run = [](bool in_process, bool noop) {
    HistorySession session(noop, in_process);
    auto& h = session.h;
    auto& report = session.report;
    EXPECT_TRUE(report) << report.error().to_string();
    std::vector<std::string> out;
    for (const auto& e : report->episodes) {
      out.push_back(fmt::format("{} {} {} {} {} {}", e.index, e.steps, e.reward, e.truncated,
                                e.seed.value_or(0), e.env_index));
    }
    for (const auto& r : report->telemetry.rows) {
      std::string row = r.op + "/" + r.metric + " " + std::to_string(r.count);
      if (r.metric.ends_with(".bytes"))
        row += fmt::format(" {} {} {} {}", r.avg, r.p50, r.p95, r.p99);
      out.push_back(std::move(row));
    }
    // Episode ids are fresh in every run: each is named by the order it first came in.
    std::map<std::string, std::string> names;
    auto rename = [&](pb::model::EpisodeInfo& info) {
      auto [it, fresh] = names.emplace(info.episode_id(), "");
      if (fresh) it->second = fmt::format("ep{}", names.size());
      info.set_episode_id(it->second);
    };
    for (auto p : h.model->predicts) {
      for (auto& info : *p.mutable_episode_info()) rename(info);
      for (auto& frame : *p.mutable_history())
        for (auto& info : *frame.mutable_episode_info()) rename(info);
      out.push_back(p.SerializeAsString());
    }
    for (const auto& st : h.env->steps) out.push_back(st.action().SerializeAsString());
    return out;
  };
  for (bool noop : {false, true}) {
    SCOPED_TRACE(noop);
    const auto served = run(false, noop);
    EXPECT_EQ(run(true, noop), served);
    EXPECT_TRUE(std::any_of(served.begin(), served.end(), [](const std::string& row) {
      return row.starts_with("model.predict/response.bytes");
    }));
  }
}

TEST(RuntimeSession, FinishedEpisodesReachTheCallerAsTheyFinish) {
  // Each summary is handed over when its episode is recorded, so a caller keeps the finished
  // episodes of a session that is cancelled (or fails) later; with or without event records.
  auto text = [](const EpisodeSummary& e) {
    return fmt::format("{} {} {} {} {} {} {}", e.index, e.env_index, e.seed.value_or(0), e.steps,
                       e.reward, e.terminated, e.success.value_or(false));
  };
  for (const bool noop : {false, true}) {
    SCOPED_TRACE(noop ? "no-op hooks" : "recording hooks");
    // A complete session: the same summaries as the report, in the same order.
    {
      MockEnvConfig ec;
      ec.lanes = 2;
      Harness h(ec, MockModelConfig{});
      auto spec = make_spec(2, kDisabled, true);
      spec.max_episodes = 4;
      spec.reset_seed_base = 7;
      std::vector<std::string> seen;
      std::shared_ptr<RuntimeHooks> hooks = h.hooks;
      if (noop) hooks = std::make_shared<NoopRuntimeHooks>();
      RuntimeDriver d(spec, h.env, h.model, hooks, DriverOptions{1});
      d.set_on_episode([&](const EpisodeSummary& e) { seen.push_back(text(e)); });
      auto report = std::move(d).run_with_cancellation_reason(h.token, "x");
      ASSERT_TRUE(report) << report.error().to_string();
      std::vector<std::string> reported;
      for (const auto& e : report->episodes) reported.push_back(text(e));
      EXPECT_EQ(seen, reported);
      EXPECT_EQ(seen.size(), 4u);
    }
    // Cancelled after two episodes: the report is an error, the two summaries were delivered.
    {
      Harness h(MockEnvConfig{}, MockModelConfig{});
      auto spec = make_spec();
      spec.max_episodes = 10;
      spec.reset_seed_base = 42;
      std::vector<EpisodeSummary> seen;
      std::shared_ptr<RuntimeHooks> hooks = h.hooks;
      if (noop) hooks = std::make_shared<NoopRuntimeHooks>();
      RuntimeDriver d(spec, h.env, h.model, hooks, DriverOptions{1});
      d.set_on_episode([&](const EpisodeSummary& e) {
        seen.push_back(e);
        if (seen.size() == 2) h.token.cancel();
      });
      auto report = std::move(d).run_with_cancellation_reason(h.token, "x");
      ASSERT_FALSE(report);
      EXPECT_TRUE(report.error().is<RuntimeError::RouteCancelled>());
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0].index, 1);
      EXPECT_EQ(seen[1].index, 2);
      EXPECT_EQ(seen[1].seed, std::optional<std::uint64_t>(6748486408463645094ULL));
      EXPECT_EQ(seen[0].steps, 2);
      EXPECT_DOUBLE_EQ(seen[0].reward, 2.0);
    }
  }
}

TEST(RuntimeSession, PerLaneGroupsSeedByOrdinalAndStopAtTheLimit) {
  MockEnvConfig ec;
  ec.lanes = 2;
  Harness h(ec, MockModelConfig{});
  auto spec = make_spec(2, kDisabled, true);
  spec.session_id = "sess";
  spec.max_episodes = 4;
  spec.reset_seed_base = 7;
  auto report = h.run(spec);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->completed_episodes, 4);
  // Each lane resets alone; ordinal o gets FNV-1a over (7, "sess", o, 0).
  std::set<std::int64_t> seeds;
  for (const auto& r : h.env->resets) {
    ASSERT_EQ(r.env_indices_size(), 1);
    for (auto s : r.seeds()) seeds.insert(s);
  }
  EXPECT_EQ(seeds, (std::set<std::int64_t>{7583458247054197256, 6737323109365756859,
                                           5891187971677316462, 5045052833988876065}));
  // Claims past the limit reset nothing: two initial resets and two later ones.
  EXPECT_EQ(h.env->resets.size(), 4u);
  std::set<std::string> keys;
  for (const auto& e : h.hooks->episodes_started) {
    keys.insert(e.record_key);
    ASSERT_TRUE(e.context.lane_index.has_value());
  }
  EXPECT_EQ(keys, (std::set<std::string>{"ep-000001", "ep-000002", "ep-000003", "ep-000004"}));
}

TEST(RuntimeSession, ExplicitSeedsCoverTheirOrdinalsAndLaterResetsGoUnseededWithoutAWarning) {
  Harness h(MockEnvConfig{}, MockModelConfig{});
  auto spec = make_spec();
  spec.max_episodes = 4;
  spec.episode_seeds = {11, 12};
  const auto mark = LogCapture::get().mark();
  auto report = h.run(spec);
  ASSERT_TRUE(report) << report.error().to_string();
  ASSERT_EQ(h.env->resets.size(), 4u);
  EXPECT_EQ(seeds_of(h.env->resets[0]), std::vector<std::int64_t>{11});
  EXPECT_EQ(seeds_of(h.env->resets[1]), std::vector<std::int64_t>{12});
  EXPECT_TRUE(h.env->resets[2].seeds().empty());
  EXPECT_TRUE(h.env->resets[3].seeds().empty());
  EXPECT_TRUE(LogCapture::get().find("WARN", mark).empty());
  EXPECT_EQ(report->episodes[0].seed, std::optional<std::uint64_t>(11));
  EXPECT_EQ(report->episodes[3].seed, std::nullopt);
}

TEST(RuntimeSession, TrialOrdinalsTravelAsResetOptionsWhenDeclared) {
  Harness h(MockEnvConfig{}, MockModelConfig{});
  auto spec = make_spec();
  spec.max_episodes = 2;
  auto& entries = *spec.env_contract.mutable_spec()->mutable_metadata()->mutable_entries();
  entries["tovrel.env.v1.reset_options"].mutable_list()->add_items()->set_text("trial_index");
  auto report = h.run(spec);
  ASSERT_TRUE(report) << report.error().to_string();
  ASSERT_EQ(h.env->resets.size(), 2u);
  for (std::int64_t i = 0; i < 2; ++i) {
    const auto& opts = h.env->resets[i].options().entries();
    ASSERT_TRUE(opts.count("trial_index"));
    EXPECT_EQ(opts.at("trial_index").integer(), i);
  }
  EXPECT_EQ(report->episodes[1].trial, std::optional<std::uint64_t>(1));
}

// ---- NEXT_STEP rolls and lockstep discards ------------------------------------------------

TEST(RuntimeSession, NextStepRollsMintIdsAtCompletionAndAdoptThemAfterTheNextStep) {
  MockEnvConfig ec;
  ec.lanes = 2;
  ec.next_step = true;
  // Lane 0 ends after 2 steps, lane 1 never.
  ec.length = [](std::uint32_t lane, std::uint64_t) -> std::int64_t { return lane == 0 ? 2 : 0; };
  Harness h(ec, MockModelConfig{});
  auto spec = make_spec(2, kNextStep);
  spec.max_episodes = 2;
  auto report = h.run(spec);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->completed_episodes, 2);

  const auto& steps = h.env->steps;
  ASSERT_GE(steps.size(), 4u);
  const std::string first0 = steps[0].episode_ids(0);
  const std::string lane1 = steps[0].episode_ids(1);
  EXPECT_EQ(steps[1].episode_ids(0), first0);
  // Step 2 ended lane 0's episode: step 3 already carries the freshly minted id.
  const std::string rolled = steps[2].episode_ids(0);
  EXPECT_NE(rolled, first0);
  EXPECT_EQ(rolled.size(), 36u);
  EXPECT_EQ(rolled[14], '7');
  EXPECT_EQ(steps[2].episode_ids(1), lane1);
  EXPECT_EQ(steps[3].episode_ids(0), rolled);
  // Adopted after step 3: a later episode at position 0 with record ep-000003, the finished one
  // evicted from the model only then.
  ASSERT_EQ(h.hooks->episodes_started.size(), 3u);
  const auto& adopted = h.hooks->episodes_started[2];
  EXPECT_EQ(adopted.episode_id, rolled);
  EXPECT_TRUE(adopted.later);
  EXPECT_EQ(adopted.position, 0u);
  EXPECT_EQ(adopted.record_key, "ep-000003");
  ASSERT_FALSE(h.model->evicted.empty());
  EXPECT_EQ(h.model->evicted[0], first0);
  // No reset after the initial one under NEXT_STEP.
  EXPECT_EQ(h.env->resets.size(), 1u);
  EXPECT_EQ(report->episodes.size(), 2u);
}

TEST(RuntimeSession, WholeVectorResetSeedsHashEachLaneIndex) {
  // One reset of a two-lane vector: lane l gets FNV-1a over (9, "s1", reset_count 0, l)
  // (golden values of an independent hash); an episode that the environment restarts on its
  // own under NEXT_STEP has no seed.
  MockEnvConfig ec;
  ec.lanes = 2;
  ec.next_step = true;
  ec.length = [](std::uint32_t lane, std::uint64_t) -> std::int64_t { return lane == 0 ? 2 : 0; };
  Harness h(ec, MockModelConfig{});
  auto spec = make_spec(2, kNextStep);
  spec.max_episodes = 2;
  spec.reset_seed_base = 9;
  auto report = h.run(spec);
  ASSERT_TRUE(report) << report.error().to_string();
  ASSERT_EQ(h.env->resets.size(), 1u);
  EXPECT_EQ(seeds_of(h.env->resets[0]),
            (std::vector<std::int64_t>{3485014128600414724, 5717329535568004133}));
  ASSERT_EQ(report->episodes.size(), 2u);
  EXPECT_EQ(report->episodes[0].seed, std::optional<std::uint64_t>(3485014128600414724ULL));
  EXPECT_EQ(report->episodes[1].seed, std::nullopt);
}

TEST(RuntimeSession, NextStepLaneGroupsFinishAtTheEpisodeLimit) {
  MockEnvConfig ec;
  ec.lanes = 2;
  ec.next_step = true;
  ec.length = [](std::uint32_t lane, std::uint64_t) -> std::int64_t { return 2 + lane; };
  Harness h(ec, MockModelConfig{});
  auto spec = make_spec(2, kNextStep, true);
  spec.max_episodes = 3;
  // Without a limit on lane groups under NEXT_STEP this session would never end.
  auto report = h.run(spec);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_GE(report->completed_episodes, 3);
  EXPECT_EQ(h.env->resets.size(), 2u);
}

TEST(RuntimeSession, SpawnedSessionDeliversItsReport) {
  Harness h(MockEnvConfig{}, MockModelConfig{});
  auto spec = make_spec();
  spec.max_episodes = 2;
  RuntimeDriver d(spec, h.env, h.model, h.hooks, DriverOptions{1});
  auto f = spawn_session(h.rt->handle(), std::move(d), h.token, "x");
  auto r = f.recv_for(10s);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->completed_episodes, 2);
}

TEST(RuntimeSession, LockstepGroupDiscardsBufferedActionsAndWarnsOnce) {
  MockEnvConfig ec;
  ec.lanes = 2;
  ec.next_step = true;
  ec.length = [](std::uint32_t lane, std::uint64_t) -> std::int64_t { return lane == 0 ? 2 : 0; };
  MockModelConfig mc;
  mc.horizon = 4;
  Harness h(ec, mc);
  auto spec = make_spec(2, kNextStep);
  spec.max_episodes = 3;
  const auto mark = LogCapture::get().mark();
  auto report = h.run(spec);
  ASSERT_TRUE(report) << report.error().to_string();
  // Every episode of lane 0 ends after 2 of the chunk's 4 actions: the 2 left are dropped and
  // the group predicts again at once. Three completions, two predicts each time.
  EXPECT_EQ(h.model->calls, 3);
  const auto warned = LogCapture::get().find("ended mid-chunk on a lockstep vector group", mark);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("discarded_frames=2"), std::string::npos);
  // Completions after steps 2, 5 and 8 (a rolled lane restarts on the step after its end).
  EXPECT_EQ(report->steps, 8);
  EXPECT_EQ(h.env->steps[2].action().leaves(0), "a0");
}

// ---- limits ------------------------------------------------------------------------------

TEST(RuntimeSession, TruncatesAtMaxEpisodeSteps) {
  MockEnvConfig ec;
  ec.length = [](std::uint32_t, std::uint64_t e) -> std::int64_t { return e == 1 ? 5 : 0; };
  Harness h(ec, MockModelConfig{});
  auto spec = make_spec();
  spec.max_episodes = 2;
  spec.max_episode_steps = 5;
  auto report = h.run(spec);
  ASSERT_TRUE(report) << report.error().to_string();
  ASSERT_EQ(report->episodes.size(), 2u);
  // The first never terminates: the runtime truncates it after its 5th step.
  EXPECT_EQ(report->episodes[0].steps, 5);
  EXPECT_TRUE(report->episodes[0].truncated);
  EXPECT_FALSE(report->episodes[0].terminated);
  EXPECT_EQ(report->episodes[0].success, std::nullopt);
  // The second terminates at step 5 itself: one completion, the environment's.
  EXPECT_TRUE(report->episodes[1].terminated);
  EXPECT_FALSE(report->episodes[1].truncated);
  EXPECT_EQ(report->completed_episodes, 2);
}

TEST(RuntimeSession, TruncatesAtMaxEpisodeSeconds) {
  MockEnvConfig ec;
  ec.length = [](std::uint32_t, std::uint64_t) -> std::int64_t { return 0; };
  ec.step_delay = 20ms;
  Harness h(ec, MockModelConfig{});
  auto spec = make_spec();
  spec.max_episodes = 1;
  spec.max_episode_seconds = 0.05;
  auto report = h.run(spec);
  ASSERT_TRUE(report) << report.error().to_string();
  ASSERT_EQ(report->episodes.size(), 1u);
  const auto& e = report->episodes[0];
  EXPECT_TRUE(e.truncated);
  EXPECT_FALSE(e.terminated);
  EXPECT_GE(e.steps, 1);
  EXPECT_LT(e.steps, 50);
  EXPECT_GE(e.duration_ms, 50);
}

TEST(RuntimeSession, TimeLimitsThatNeverComeAreAcceptedAndTruncateNothing) {
  // Only a limit at or below zero is refused: NaN and +infinity run, and every episode ends as
  // the environment ends it.
  for (const double seconds :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(seconds);
    MockEnvConfig ec;
    ec.step_delay = 1ms;
    Harness h(ec, MockModelConfig{});
    auto spec = make_spec();
    spec.max_episodes = 2;
    spec.max_episode_seconds = seconds;
    auto report = h.run(spec);
    ASSERT_TRUE(report) << report.error().to_string();
    ASSERT_EQ(report->episodes.size(), 2u);
    for (const auto& e : report->episodes) {
      EXPECT_EQ(e.steps, 2);
      EXPECT_TRUE(e.terminated);
      EXPECT_FALSE(e.truncated);
    }
  }
}

TEST(RuntimeSession, LimitsHoldEveryEpisodeWhenTheEnvironmentReportsTruncationsLate) {
  // The environment reports an episode the runtime truncated (and then replaced by a reset)
  // with the next step's answer. That late report must neither count the episode twice nor
  // spare the lane's new episode the limit on its first step.
  struct Case {
    const char* name;
    std::size_t lanes;
    std::optional<std::int64_t> steps;
    std::optional<double> seconds;
    std::chrono::nanoseconds step_delay;
  };
  const Case cases[] = {
      {"one step, one lane", 1, 1, std::nullopt, 0ns},
      {"two steps, one lane", 1, 2, std::nullopt, 0ns},
      {"one step, three lane groups", 3, 1, std::nullopt, 0ns},
      {"time spent within the first step", 1, std::nullopt, 0.005, 10ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockEnvConfig ec;
    ec.lanes = c.lanes;
    ec.length = [](std::uint32_t, std::uint64_t) -> std::int64_t { return 0; };
    ec.report_replaced = true;
    ec.step_delay = c.step_delay;
    Harness h(ec, MockModelConfig{});
    auto spec = make_spec(c.lanes, kDisabled, c.lanes > 1);
    spec.max_episodes = 5;
    spec.max_episode_steps = c.steps;
    spec.max_episode_seconds = c.seconds;
    auto report = h.run(spec);
    ASSERT_TRUE(report) << report.error().to_string();
    const std::int64_t limit = c.steps.value_or(1);
    ASSERT_EQ(report->episodes.size(), 5u);
    EXPECT_EQ(report->completed_episodes, 5);
    std::set<std::int64_t> indexes;
    for (const auto& e : report->episodes) {
      EXPECT_EQ(e.steps, limit) << "episode " << e.index;
      EXPECT_TRUE(e.truncated);
      EXPECT_FALSE(e.terminated);
      indexes.insert(e.index);
    }
    EXPECT_EQ(indexes, (std::set<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(report->steps, 5 * limit);
  }
}

TEST(RuntimeSession, AnEpisodeReportedAsEndedAgainCountsOnce) {
  // An endpoint that lists one ended episode many times, in one answer or again in a later one,
  // ended it once: it is counted and reported once, and the repeat neither ends the lane's
  // current episode nor uses up the episode limit. An episode the route never started still
  // counts (without a record), once.
  struct Case {
    const char* name;
    std::size_t lanes;
    pb::core::AutoresetMode mode;
    int repeat;
    bool later;
    bool stranger;
  };
  const Case cases[] = {
      {"999 copies in one answer", 1, kDisabled, 999, false, false},
      {"again in the next answer", 1, kDisabled, 0, true, false},
      {"both, next-step lanes", 2, kNextStep, 5, true, false},
      {"an unknown episode in every answer", 1, kDisabled, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& logs = LogCapture::get();
    const std::size_t mark = logs.mark();
    MockEnvConfig ec;
    ec.lanes = c.lanes;
    ec.next_step = c.mode == kNextStep;
    ec.repeat = c.repeat;
    ec.repeat_later = c.later;
    ec.stranger = c.stranger;
    Harness h(ec, MockModelConfig{});
    auto spec = make_spec(c.lanes, c.mode, c.lanes > 1);
    spec.max_episodes = 4;
    auto report = h.run(spec);
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->completed_episodes, 4);
    ASSERT_EQ(report->episodes.size(), 4u);
    // Records are distinct episodes; the unknown one (no record: index 0) comes once.
    std::set<std::int64_t> indexes;
    std::size_t unknown = 0;
    for (const auto& e : report->episodes) {
      if (e.index == 0) {
        ++unknown;
        EXPECT_EQ(e.steps, 7);
        continue;
      }
      EXPECT_TRUE(indexes.insert(e.index).second) << "episode " << e.index << " twice";
      EXPECT_EQ(e.steps, 2) << "episode " << e.index;
    }
    EXPECT_EQ(unknown, c.stranger ? 1u : 0u);
    EXPECT_EQ(h.hooks->episodes_completed.size(), 4u);
    EXPECT_EQ(logs.find("reported an episode as completed again", mark).size(), 1u);
  }
}

TEST(RuntimeSession, EpisodeDurationsComeFromWhateverTimestampsThePeerReports) {
  // The environment's timestamps are a peer's numbers: their difference is taken in full
  // (the widest span fits a duration in milliseconds), and an end before the start is 0.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::int64_t start, end;
    std::int64_t want_ms;
  };
  const Case cases[] = {
      {"ordinary", 1'000'000'000, 1'002'999'999, 2},
      {"end before start", 5'000'000, 1'000'000, 0},
      {"widest span", kMin, kMax, 18'446'744'073'709},
      {"end at the minimum", kMax, kMin, 0},
      {"negative start", -1'000'000, kMax, 9'223'372'036'855},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockEnvConfig ec;
    ec.edit_record = [&](pb::env::EpisodeMetadata& m) {
      m.set_start_timestamp_ns(c.start);
      m.set_end_timestamp_ns(c.end);
    };
    Harness h(ec, MockModelConfig{});
    auto spec = make_spec();
    spec.max_episodes = 1;
    auto report = h.run(spec);
    ASSERT_TRUE(report) << report.error().to_string();
    ASSERT_EQ(report->episodes.size(), 1u);
    EXPECT_EQ(report->episodes[0].duration_ms, c.want_ms);
    ASSERT_EQ(h.hooks->episodes_completed.size(), 1u);
    EXPECT_EQ(h.hooks->episodes_completed[0].duration_ms, c.want_ms);
  }
}

// ---- time-outs, cancellation and failures -------------------------------------------------

TEST(RuntimeSession, OperationTimeoutsEndTheSessionWithTheirError) {
  struct Case {
    const char* name;
    MockEnvConfig env;
    MockModelConfig model;
    std::string text;
  };
  MockEnvConfig hang_reset;
  hang_reset.hang_reset = true;
  MockEnvConfig hang_step;
  hang_step.length = [](std::uint32_t, std::uint64_t) -> std::int64_t { return 0; };
  hang_step.hang_step = 4;
  MockEnvConfig endless;
  endless.length = [](std::uint32_t, std::uint64_t) -> std::int64_t { return 0; };
  MockModelConfig hang_predict;
  hang_predict.hang_at = 4;
  const std::vector<Case> cases = {
      {"reset",
       hang_reset,
       {},
       "env.reset timed out on route env-1 component env-c at runtime step 0 after 50ms"},
      {"step",
       hang_step,
       {},
       "env.step timed out on route env-1 component env-c at runtime step 4 after 50ms"},
      {"predict", endless, hang_predict,
       "model.predict timed out on route env-1 component model-c at runtime step 3 after 50ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.env, c.model);
    auto spec = make_spec();
    spec.reset_timeout = spec.step_timeout = spec.predict_timeout = 50ms;
    spec.route_end_grace = 20ms;
    const auto t0 = std::chrono::steady_clock::now();
    auto report = h.run(spec);
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().is<RuntimeError::OperationTimeout>());
    EXPECT_EQ(report.error().to_string(), c.text);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    ASSERT_EQ(h.hooks->failed.size(), 1u);
    EXPECT_EQ(h.hooks->failed[0].text, c.text);
  }
}

TEST(RuntimeSession, AnAnswerThatCameAfterItsDeadlineIsATimeOutEvenWhenTheLoopWasBusy) {
  // One operation of lane 0 answers after 150 ms against a limit of 100 ms, while the route is
  // held up by a slow hook of lane 1 until well after both: the answer came too late, whenever
  // the route gets to look at it.
  struct Case {
    const char* name;
    int slow_step, slow_predict;  // the call (1-based) that answers late
    std::string text;
  };
  const Case cases[] = {
      {"step", 1, 0,
       "env.step timed out on route env-1 component env-c at runtime step 1 after 100ms"},
      {"predict", 0, 3,
       "model.predict timed out on route env-1 component model-c at runtime step 1 after 100ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockEnvConfig ec;
    ec.lanes = 2;
    ec.length = [](std::uint32_t, std::uint64_t) -> std::int64_t { return 0; };
    ec.step_delay_of = [&](int call) -> std::chrono::nanoseconds {
      return call == c.slow_step ? 150ms : 0ns;
    };
    MockModelConfig mc;
    mc.delay_of = [&](int call) -> std::chrono::nanoseconds {
      return call == c.slow_predict ? 150ms : 0ns;
    };
    Harness h(ec, mc);
    bool slept = false;
    h.hooks->on_step = [&](const StepCompletedEvent& e) {
      if (e.context.lane_index == 1 && !slept) {
        slept = true;
        std::this_thread::sleep_for(400ms);
      }
    };
    auto spec = make_spec(2, kDisabled, true);
    spec.max_episodes = 2;
    spec.max_episode_steps = 2;
    spec.step_timeout = spec.predict_timeout = 100ms;
    spec.route_end_grace = 20ms;
    auto report = h.run(spec);
    EXPECT_FALSE(report) << "the late answer was taken";
    if (!report) {
      EXPECT_EQ(report.error().to_string(), c.text);
    }
  }
}

TEST(RuntimeSession, CancellationEndsWithTheCallersReason) {
  MockEnvConfig ec;
  ec.length = [](std::uint32_t, std::uint64_t) -> std::int64_t { return 0; };
  Harness h(ec, MockModelConfig{});
  h.hooks->on_step = [&](const StepCompletedEvent& e) {
    if (e.steps == 3) h.token.cancel();
  };
  auto report = h.run(make_spec(), "interrupted by the host (signal)");
  ASSERT_FALSE(report);
  ASSERT_TRUE(report.error().is<RuntimeError::RouteCancelled>());
  const std::string text =
      "route env-1 cancelled at runtime step 3: interrupted by the host (signal)";
  EXPECT_EQ(report.error().to_string(), text);
  ASSERT_EQ(h.hooks->failed.size(), 1u);
  EXPECT_EQ(h.hooks->failed[0].text, text);
  ASSERT_EQ(h.model->releases.size(), 1u);
  EXPECT_EQ(h.model->releases[0].reason(), text);
  EXPECT_TRUE(h.hooks->ended.empty());
}

TEST(RuntimeSession, AlreadyCancelledTokenStopsAfterTheInitialResets) {
  Harness h(MockEnvConfig{}, MockModelConfig{});
  h.token.cancel();
  auto report = h.run(make_spec());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().to_string(),
            "route env-1 cancelled at runtime step 0: cancelled by caller");
  EXPECT_EQ(h.hooks->started.size(), 1u);
  EXPECT_EQ(h.env->resets.size(), 1u);
  EXPECT_TRUE(h.env->steps.empty());
}

TEST(RuntimeSession, InvalidSpecificationTouchesNothing) {
  Harness h(MockEnvConfig{}, MockModelConfig{});
  auto spec = make_spec();
  spec.session_id = "  ";
  auto report = h.run(spec);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().to_string(),
            "invalid runtime session spec: runtime session_id must not be empty");
  EXPECT_TRUE(h.hooks->order.empty());
  EXPECT_TRUE(h.env->resets.empty());
  EXPECT_TRUE(h.model->releases.empty());
}

TEST(RuntimeSession, StallsWhenNothingCanMove) {
  Harness h(MockEnvConfig{}, MockModelConfig{});
  // Without a model handle no predict can be sent after the reset.
  RuntimeDriver d(make_spec(), h.env, nullptr, h.hooks, DriverOptions{1});
  auto report = std::move(d).run_with_cancellation_reason(h.token, "x");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().to_string(),
            "protocol error: route env-1 stalled with no operation in flight");
}

TEST(RuntimeSession, EnvironmentCallsWithoutAnOutcomeEndTheSession) {
  MockEnvConfig dropped;
  dropped.drop_step = 2;
  MockEnvConfig thrown;
  thrown.throw_step = 1;
  const std::pair<MockEnvConfig, std::string> cases[] = {
      {dropped, "protocol error: env operation task failed: the operation ended without a result"},
      {thrown, "protocol error: env operation task failed: task panicked: env exploded"},
  };
  for (const auto& [cfg, text] : cases) {
    Harness h(cfg, MockModelConfig{});
    auto report = h.run(make_spec());
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().to_string(), text);
  }
}

TEST(RuntimeSession, SchedulerPlansOnlyWaitingGroups) {
  struct Odd : PredictScheduler {
    std::vector<std::size_t> plan(const std::vector<std::size_t>& waiting, std::size_t) override {
      return {99, 99};  // never a waiting group: only the forced dispatch sends anything
    }
  };
  MockEnvConfig ec;
  ec.lanes = 2;
  Harness h(ec, MockModelConfig{});
  auto spec = make_spec(2, kDisabled, true);
  spec.max_episodes = 2;
  RuntimeDriver d(spec, h.env, h.model, h.hooks, DriverOptions{1});
  d.set_scheduler(std::make_unique<Odd>());
  auto report = std::move(d).run_with_cancellation_reason(h.token, "x");
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->completed_episodes, 2);
}

TEST(RuntimeSession, AmongManyOneLaneGroupsEachAnswerReachesItsOwnGroup) {
  // One-lane groups whose steps answer out of order (each after a delay of its own), lanes with
  // episodes of different lengths, and a scheduler that takes one waiting group per predict (the
  // last), so that groups wait across several batches before their turn.
  static constexpr std::uint32_t kLanes = 48;
  constexpr std::int64_t kEpisodes = 3 * kLanes;
  // The driver owns its scheduler and drops it when the run ends: what the scheduler saw is kept
  // outside it.
  struct LastOnly : PredictScheduler {
    explicit LastOnly(std::size_t& max_waiting) : max_waiting(max_waiting) {}
    std::vector<std::size_t> plan(const std::vector<std::size_t>& waiting,
                                  std::size_t busy) override {
      // The waiting groups come once each, in group order, and none of them is stepping.
      EXPECT_TRUE(std::adjacent_find(waiting.begin(), waiting.end(), std::greater_equal<>()) ==
                  waiting.end());
      EXPECT_LE(waiting.size() + busy, kLanes);
      max_waiting = std::max(max_waiting, waiting.size());
      return {waiting.back()};
    }
    std::size_t& max_waiting;
  };
  MockEnvConfig ec;
  ec.lanes = kLanes;
  ec.length = [](std::uint32_t lane, std::uint64_t) -> std::int64_t { return 1 + lane % 4; };
  ec.step_delay_of = [](int call) -> std::chrono::nanoseconds {
    return std::chrono::microseconds((call * 7919) % 700);
  };
  Harness h(ec, MockModelConfig{});
  auto spec = make_spec(kLanes, kDisabled, true);
  spec.max_episodes = kEpisodes;
  RuntimeDriver d(spec, h.env, h.model, h.hooks, DriverOptions{1});
  std::size_t max_waiting = 0;
  d.set_scheduler(std::make_unique<LastOnly>(max_waiting));
  std::vector<EpisodeSummary> ended;
  d.set_on_episode([&](const EpisodeSummary& e) { ended.push_back(e); });
  auto report = std::move(d).run_with_cancellation_reason(h.token, "x");
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->completed_episodes, kEpisodes);
  EXPECT_GT(max_waiting, 1u);
  // Every episode has its own lane's length and reward: no answer went to another lane's group.
  ASSERT_EQ(ended.size(), static_cast<std::size_t>(kEpisodes));
  std::int64_t steps = 0;
  for (const EpisodeSummary& e : ended) {
    EXPECT_EQ(e.steps, 1 + e.env_index % 4) << "lane " << e.env_index;
    EXPECT_EQ(e.reward, static_cast<double>(e.steps)) << "lane " << e.env_index;
    steps += e.steps;
  }
  EXPECT_EQ(report->steps, steps);
  // Each step named one lane and the episode that lane was running.
  std::lock_guard g(h.env->mutex());
  std::size_t reset = 0, step = 0;
  std::map<std::uint32_t, std::vector<std::string>> sent, started;
  for (const auto& r : h.env->resets) {
    ASSERT_EQ(r.env_indices_size(), 1);
    started[r.env_indices(0)].push_back(r.episode_ids(0));
    ++reset;
  }
  for (const auto& s : h.env->steps) {
    ASSERT_EQ(s.env_indices_size(), 1);
    ASSERT_EQ(s.episode_ids_size(), 1);
    const std::uint32_t lane = s.env_indices(0);
    auto& ids = sent[lane];
    if (ids.empty() || ids.back() != s.episode_ids(0)) ids.push_back(s.episode_ids(0));
    ++step;
  }
  EXPECT_EQ(step, static_cast<std::size_t>(steps));
  EXPECT_GE(reset, static_cast<std::size_t>(kEpisodes));
  for (auto& [lane, ids] : sent) {
    // The lane stepped its episodes in the order they were started there, none of another lane.
    ASSERT_LE(ids.size(), started[lane].size()) << "lane " << lane;
    EXPECT_TRUE(std::equal(ids.begin(), ids.end(), started[lane].begin())) << "lane " << lane;
  }
}

TEST(RuntimeSession, PrefetchLeadArmsTheNextPredictEarly) {
  for (bool history : {false, true}) {
    SCOPED_TRACE(history);
    MockEnvConfig ec;
    ec.length = [](std::uint32_t, std::uint64_t) -> std::int64_t { return 0; };
    exec::CancellationToken token;
    std::shared_ptr<testing::MockEnv>* env_ref = nullptr;
    std::size_t steps_at_second = 0;
    MockModelConfig mc;
    mc.horizon = 3;
    mc.history = history;
    mc.on_call = [&](int call) {
      if (call == 2) steps_at_second = (*env_ref)->steps.size();
      if (call == 3) token.cancel();
    };
    Harness h(ec, mc);
    env_ref = &h.env;
    h.token = token;
    RuntimeDriver d(make_spec(), h.env, h.model, h.hooks, DriverOptions{1});
    d.set_prefetch_lead(1);
    const auto mark = LogCapture::get().mark();
    auto report = std::move(d).run_with_cancellation_reason(h.token, "x");
    ASSERT_FALSE(report);
    const auto warned = LogCapture::get().find("async prefetch is disabled for this route", mark);
    if (history) {
      // No early predict: the second one follows the chunk's last action.
      EXPECT_EQ(warned.size(), 1u);
      EXPECT_EQ(steps_at_second, 3u);
    } else {
      // Armed when the second action is dispatched (one left), in the same round.
      EXPECT_TRUE(warned.empty());
      EXPECT_EQ(steps_at_second, 2u);
    }
  }
}

TEST(RuntimeSession, AnEarlyPredictOvertakenByTheEpisodesEndIsMadeAgainFromTheResetObservation) {
  // Chunks of 3 actions and episodes of 2 steps: the early predict is still out when the episode
  // ends and the reset answers. Its answer is dropped and the predict is made again from the
  // reset's observation, the latest one. With a lead of 1 the early predict goes with one action
  // left (from the first step's observation); with a lead of 2 at once, from the observation the
  // chunk came from.
  const std::string reset1 = "env-1:reset_observation:000001";
  const std::string step1 = "env-1:step_observation:000002";
  const std::string reset2 = "env-1:reset_observation:000003";
  const struct {
    std::uint32_t lead;
    std::vector<std::string> predicted_from;
  } cases[] = {{1, {reset1, step1, reset2}}, {2, {reset1, reset1, reset2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lead);
    exec::CancellationToken token;
    MockModelConfig mc;
    mc.horizon = 3;
    mc.delay = std::chrono::milliseconds(30);
    mc.on_call = [&](int call) {
      if (call == 3) token.cancel();
    };
    Harness h(MockEnvConfig{}, mc);
    h.token = token;
    RuntimeDriver d(make_spec(), h.env, h.model, h.hooks, DriverOptions{1});
    d.set_prefetch_lead(c.lead);
    auto report = std::move(d).run_with_cancellation_reason(h.token, "x");
    ASSERT_FALSE(report);
    // The session is over: the mocks are no longer called.
    std::vector<std::string> ids;
    for (const auto& r : h.model->predicts) ids.push_back(r.context().request_id());
    EXPECT_EQ(ids, c.predicted_from);
    // The first chunk's third action went with its episode.
    std::vector<std::string> actions;
    for (const auto& s : h.env->steps) actions.push_back(s.action().leaves(0));
    EXPECT_EQ(actions, (std::vector<std::string>{"a0", "a1"}));
    EXPECT_EQ(h.env->resets.size(), 2u);
  }
}

TEST(RuntimeSession, ModelAnswersAreCheckedAgainstTheirRequests) {
  MockModelConfig bad;
  bad.bad_context = true;
  Harness h(MockEnvConfig{}, bad);
  auto report = h.run(make_spec());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().to_string(),
            "model endpoint model-c returned mismatched route identity for request "
            "env-1:reset_observation:000001");
}

TEST(RuntimeSession, AModelThatAnswersWronglyEndsTheRouteWithItsError) {
  // Whatever the model answers, the route ends with the error that names it, releases the model
  // route with that text and reports it to session_failed; the first answers were fine.
  using Results = RuntimeModel::PredictResults;
  struct Case {
    const char* name;
    std::function<void(Results&)> edit;
    std::string text;
  };
  const Case cases[] = {
      {"no answer", [](Results& r) { r.clear(); },
       "protocol error: model endpoint model-c answered 0 of 1 grouped predicts"},
      {"one answer too many", [](Results& r) { r.push_back(r.front()); },
       "protocol error: model endpoint model-c answered 2 of 1 grouped predicts"},
      {"no actions", [](Results& r) { r[0]->response.clear_actions(); },
       "protocol error: model endpoint model-c returned a predict response with no actions"},
      {"no context", [](Results& r) { r[0]->response.clear_context(); },
       "model endpoint model-c returned mismatched route identity for request "
       "env-1:step_observation:000003"},
      {"another session", [](Results& r) { r[0]->response.mutable_context()->set_session_id("x"); },
       "model endpoint model-c returned mismatched route identity for request "
       "env-1:step_observation:000003"},
      {"another route", [](Results& r) { r[0]->response.mutable_context()->set_env_id("env-2"); },
       "model endpoint model-c returned mismatched route identity for request "
       "env-1:step_observation:000003"},
      {"another request", [](Results& r) { r[0]->response.mutable_context()->set_request_id("q"); },
       "model endpoint model-c returned mismatched route identity for request "
       "env-1:step_observation:000003"},
      {"its own failure",
       [](Results& r) { r[0] = tl::unexpected(RuntimeError::protocol("model says no")); },
       "protocol error: model says no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockEnvConfig ec;
    ec.length = [](std::uint32_t, std::uint64_t) -> std::int64_t { return 0; };
    MockModelConfig mc;
    mc.edit_answer = [&](int call, Results& r) {
      if (call == 3) c.edit(r);
    };
    Harness h(ec, mc);
    auto report = h.run(make_spec());
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().to_string(), c.text);
    // Two steps were taken with the first two answers; none with the bad one.
    EXPECT_EQ(h.env->steps.size(), 2u);
    ASSERT_EQ(h.hooks->failed.size(), 1u);
    EXPECT_EQ(h.hooks->failed[0].text, c.text);
    ASSERT_EQ(h.model->releases.size(), 1u);
    EXPECT_EQ(h.model->releases[0].reason(), c.text);
    EXPECT_TRUE(h.hooks->ended.empty());
  }
}

TEST(RuntimeSession, HookFailuresAreWarnedByNameAndOnlyTheTransformsEndTheRoute) {
  // Every hook fails with "no <hook>"; a transform's failure ends the route with the Hook error,
  // any other's is a warning naming the hook and the route goes on to its end.
  struct FailingHooks : testing::RecordingHooks {
    std::string failing;
    HookResult no(const char* hook) {
      if (failing == hook) return tl::unexpected(HookError{std::string("no ") + hook});
      return {};
    }
    HookResult session_started(EnvConnectedEvent e) override {
      RecordingHooks::session_started(std::move(e));
      return no("session_started");
    }
    HookResult log(LogEvent e) override {
      RecordingHooks::log(std::move(e));
      return no("log");
    }
    HookResult episode_started(EpisodeStartedEvent e) override {
      RecordingHooks::episode_started(std::move(e));
      return no("episode_started");
    }
    HookResult episode_completed(EpisodeCompletedEvent e) override {
      RecordingHooks::episode_completed(std::move(e));
      return no("episode_completed");
    }
    HookResult action_received(ActionReceivedEvent e) override {
      RecordingHooks::action_received(std::move(e));
      return no("action_received");
    }
    HookResult observation_emitted(ObservationEmittedEvent e) override {
      RecordingHooks::observation_emitted(std::move(e));
      return no("observation_emitted");
    }
    TransformResult transform_observation(ObservationEmittedEvent e) override {
      if (failing == "transform_observation")
        return tl::unexpected(HookError{"no transform_observation"});
      return std::move(e.observation);
    }
    HookResult session_ended(SessionEndedEvent e) override {
      RecordingHooks::session_ended(std::move(e));
      return no("session_ended");
    }
    HookResult session_failed(EnvConnectedEvent e) override {
      RecordingHooks::session_failed(std::move(e));
      return no("session_failed");
    }
    HookResult on_telemetry(TelemetrySnapshotEvent e) override {
      RecordingHooks::on_telemetry(std::move(e));
      return no("on_telemetry");
    }
  };
  for (const char* hook :
       {"session_started", "log", "episode_started", "episode_completed", "action_received",
        "observation_emitted", "session_ended", "on_telemetry", "transform_observation"}) {
    SCOPED_TRACE(hook);
    Harness h(MockEnvConfig{}, MockModelConfig{});
    auto hooks = std::make_shared<FailingHooks>();
    hooks->failing = hook;
    auto spec = make_spec();
    spec.max_episodes = 2;
    const auto mark = LogCapture::get().mark();
    RuntimeDriver d(spec, h.env, h.model, hooks, DriverOptions{1});
    auto report = std::move(d).run_with_cancellation_reason(h.token, "x");
    const std::string warning = fmt::format("runtime hook {} failed: no {}", hook, hook);
    EXPECT_FALSE(LogCapture::get().find(warning, mark).empty());
    if (std::string_view(hook) == "transform_observation") {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().to_string(), "runtime hook failed: no transform_observation");
      EXPECT_TRUE(h.env->steps.empty());
      EXPECT_EQ(h.model->calls, 0);
      ASSERT_EQ(hooks->failed.size(), 1u);
      continue;
    }
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->completed_episodes, 2);
    EXPECT_EQ(report->episodes.size(), 2u);
  }
  // A failing session_failed hook still hands back the error that ended the route.
  Harness h(MockEnvConfig{}, MockModelConfig{});
  auto hooks = std::make_shared<FailingHooks>();
  hooks->failing = "session_failed";
  h.token.cancel();
  const auto mark = LogCapture::get().mark();
  RuntimeDriver d(make_spec(), h.env, h.model, hooks, DriverOptions{1});
  auto report = std::move(d).run_with_cancellation_reason(h.token, "x");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().to_string(), "route env-1 cancelled at runtime step 0: x");
  EXPECT_EQ(
      LogCapture::get().find("runtime hook session_failed failed: no session_failed", mark).size(),
      1u);
}

TEST(RuntimeSession, FailedTransformEndsTheSessionOtherHookFailuresDoNot) {
  struct FailingHooks : testing::RecordingHooks {
    bool fail_transform = false;
    HookResult step_completed(StepCompletedEvent) override {
      return tl::unexpected(HookError{"nope"});
    }
    TransformResult transform_action(ActionReceivedEvent e) override {
      if (fail_transform) return tl::unexpected(HookError{"bad action"});
      return std::move(e.action);
    }
  };
  for (bool fail : {false, true}) {
    Harness h(MockEnvConfig{}, MockModelConfig{});
    auto hooks = std::make_shared<FailingHooks>();
    hooks->fail_transform = fail;
    auto spec = make_spec();
    spec.max_episodes = 1;
    const auto mark = LogCapture::get().mark();
    RuntimeDriver d(spec, h.env, h.model, hooks, DriverOptions{1});
    auto report = std::move(d).run_with_cancellation_reason(h.token, "x");
    if (fail) {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().to_string(), "runtime hook failed: bad action");
      EXPECT_EQ(
          LogCapture::get().find("runtime hook transform_action failed: bad action", mark).size(),
          1u);
      EXPECT_TRUE(h.env->steps.empty());
    } else {
      ASSERT_TRUE(report) << report.error().to_string();
      EXPECT_EQ(LogCapture::get().find("runtime hook step_completed failed: nope", mark).size(),
                2u);
    }
  }
}

// ---- observation history ------------------------------------------------------------------

TEST(RuntimeSession, HistoryFramesTravelWithTheNextPredict) {
  MockEnvConfig ec;
  ec.length = [](std::uint32_t, std::uint64_t) -> std::int64_t { return 0; };
  MockModelConfig mc;
  mc.horizon = 4;
  mc.history = true;
  Harness h(ec, mc);
  h.hooks->on_step = [&](const StepCompletedEvent& e) {
    if (e.steps == 5) h.token.cancel();
  };
  auto report = h.run(make_spec());
  ASSERT_FALSE(report);
  ASSERT_EQ(h.model->predicts.size(), 2u);
  const auto& second = h.model->predicts[1];
  EXPECT_EQ(second.history_size(), 3);
  EXPECT_EQ(second.step(), 4);
  EXPECT_EQ(second.history(0).step(), 1);
  EXPECT_EQ(second.history(2).step(), 3);
}

TEST(RuntimeSession, HistoryCapOf1022FramesEndsTheRoute) {
  MockEnvConfig ec;
  ec.length = [](std::uint32_t, std::uint64_t) -> std::int64_t { return 0; };
  MockModelConfig mc;
  mc.horizon = 1100;
  mc.history = true;
  Harness h(ec, mc);
  auto report = h.run(make_spec());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().to_string(),
            "protocol error: route env-1 buffered 1023 observation-history rows without a "
            "predict: the model endpoint returned a chunk longer than any execution horizon the "
            "runtime supports");
  // 1,023 frames were kept; the 1,024th observation with actions still queued failed.
  EXPECT_EQ(h.env->steps.size(), 1024u);
}

// ---- route end ---------------------------------------------------------------------------

TEST(RuntimeSession, RouteEndWaitsTheGraceForAPredictInFlight) {
  MockEnvConfig ec;
  ec.length = [](std::uint32_t, std::uint64_t) -> std::int64_t { return 0; };
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers);
    exec::CancellationToken token;
    MockModelConfig mc;
    if (answers) {
      mc.delay = 100ms;  // every predict answers within the grace
    } else {
      mc.hang_at = 2;
    }
    // Cancel as soon as the second predict has been sent.
    mc.on_call = [token](int call) {
      if (call == 2) token.cancel();
    };
    Harness h(ec, mc);
    h.token = token;
    auto spec = make_spec();
    spec.route_end_grace = answers ? 2s : 50ms;
    const auto mark = LogCapture::get().mark();
    auto report = h.run(spec);
    ASSERT_FALSE(report);
    const auto warned =
        LogCapture::get().find("grouped predict still in flight at route end", mark);
    if (answers) {
      EXPECT_TRUE(warned.empty());
      EXPECT_EQ(h.model->releases.size(), 1u);
    } else {
      EXPECT_EQ(warned.size(), 1u);
      EXPECT_TRUE(h.model->releases.empty());
    }
  }
}

TEST(RuntimeSession, RouteEndClosesTheEnvironmentOnlyWhenAsked) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close);
    MockEnvConfig ec;
    ec.hang_close = true;
    Harness h(ec, MockModelConfig{});
    auto spec = make_spec();
    spec.max_episodes = 1;
    spec.close_env = close;
    spec.route_end_grace = 50ms;
    const auto mark = LogCapture::get().mark();
    const auto t0 = std::chrono::steady_clock::now();
    auto report = h.run(spec);
    ASSERT_TRUE(report) << report.error().to_string();
    auto& log = LogCapture::get();
    if (close) {
      EXPECT_EQ(h.env->closes, 1);
      const auto lines =
          log.find("environment close timed out during route shutdown; abandoning close", mark);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("timeout_ms=50"), std::string::npos);
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
    } else {
      EXPECT_EQ(h.env->closes, 0);
      const auto lines = log.find(
          "skipping environment close for adapter; endpoint remains owned by the run", mark);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("completed requested episodes"), std::string::npos);
    }
    EXPECT_EQ(h.model->releases.size(), 1u);
  }
}

TEST(RuntimeSession, SlowReleaseIsBoundedByTheGrace) {
  MockModelConfig mc;
  mc.hang_release = true;
  Harness h(MockEnvConfig{}, mc);
  auto spec = make_spec();
  spec.max_episodes = 1;
  spec.route_end_grace = 30ms;
  const auto mark = LogCapture::get().mark();
  auto report = h.run(spec);
  ASSERT_TRUE(report);
  EXPECT_EQ(
      LogCapture::get()
          .find("model route close timed out during route shutdown; relying on owner shutdown",
                mark)
          .size(),
      1u);
}

// ---- telemetry ---------------------------------------------------------------------------

TEST(RuntimeSession, TelemetryWindowsComeFromTheTickerThreadAndTheWholeSessionAtTheEnd) {
  MockEnvConfig ec;
  ec.length = [](std::uint32_t, std::uint64_t) -> std::int64_t { return 0; };
  ec.step_delay = 2ms;
  Harness h(ec, MockModelConfig{});
  // Cancelled at the first window that saw a whole round (a loaded machine may
  // show a window before the first step has answered), or after many windows.
  // The hook runs on the ticker's thread, which the session does not wait for when a hook is
  // under way as it ends: it holds its own token and hooks, never the harness.
  auto windows = std::make_shared<int>(0);
  h.hooks->on_window = [windows, token = h.token, hooks = h.hooks.get()] {
    bool stepped = false;
    {
      std::lock_guard g(hooks->m);
      for (const auto& r : hooks->telemetry.back().rows) {
        stepped = stepped || (r.op == "runner.round" && r.metric == "rpc.total");
      }
    }
    if (stepped || ++*windows >= 50) token.cancel();
  };
  auto spec = make_spec();
  spec.telemetry_period = 20ms;
  auto report = h.run(spec);
  ASSERT_FALSE(report);
  std::lock_guard g(h.hooks->m);
  const auto& events = h.hooks->telemetry;
  ASSERT_GE(events.size(), 2u);
  EXPECT_FALSE(events.front().whole_session);
  // Windows come from the ticker's thread, the one whole-session report from the route's.
  std::size_t whole = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].whole_session) {
      EXPECT_EQ(whole, events.size()) << "a second whole-session report";
      whole = i;
      EXPECT_NE(h.hooks->telemetry_threads[i], "tovrel-telemetry");
    } else {
      EXPECT_EQ(h.hooks->telemetry_threads[i], "tovrel-telemetry");
    }
  }
  ASSERT_LT(whole, events.size());
  // The final report holds the environment, model and runner series in key order.
  std::vector<std::string> keys;
  for (const auto& r : events[whole].rows) keys.push_back(r.op + "/" + r.metric);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_NE(std::find(keys.begin(), keys.end(), "env.step/rpc.total"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "model.predict/endpoint.user"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "runner.round/rpc.total"), keys.end());
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "env.step/endpoint.decode"), keys.end());
}

TEST(RuntimeSession, TheWholeSessionReportCountsEveryOperationAndABatchOnce) {
  // Three one-lane groups whose predicts only go out together (the scheduler plans nothing, so
  // only the forced dispatch sends, once nothing else is in flight): one batch of three, one
  // step each, then the episode limit. A batch records one set of samples, group size 3.
  struct Never : PredictScheduler {
    std::vector<std::size_t> plan(const std::vector<std::size_t>&, std::size_t) override {
      return {};
    }
  };
  MockEnvConfig ec;
  ec.lanes = 3;
  ec.length = [](std::uint32_t, std::uint64_t) -> std::int64_t { return 1; };
  Harness h(ec, MockModelConfig{});
  auto spec = make_spec(3, kDisabled, true);
  spec.max_episodes = 3;
  RuntimeDriver d(spec, h.env, h.model, h.hooks, DriverOptions{1});
  d.set_scheduler(std::make_unique<Never>());
  auto report = std::move(d).run_with_cancellation_reason(h.token, "x");
  ASSERT_TRUE(report) << report.error().to_string();
  ASSERT_EQ(h.model->calls, 1);
  EXPECT_TRUE(report->telemetry.whole_session);
  std::vector<std::string> rows;
  for (const auto& r : report->telemetry.rows) {
    rows.push_back(fmt::format("{} {} {} {} {}", r.op, r.component, r.metric,
                               static_cast<int>(r.unit), r.count));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "env.reset env request.bytes 1 3",
                      "env.reset env response.bytes 1 3",
                      "env.reset env rpc.total 0 3",
                      "env.step env request.bytes 1 3",
                      "env.step env response.bytes 1 3",
                      "env.step env rpc.total 0 3",
                      "model.predict model endpoint.total 0 1",
                      "model.predict model endpoint.user 0 1",
                      "model.predict model group.size 2 1",
                      "model.predict model request.bytes 1 1",
                      "model.predict model response.bytes 1 1",
                      "model.predict model rpc.total 0 1",
                      "runner.round runner rpc.total 0 3",
                      "runner.transform_action runner rpc.total 0 3",
                      "runner.transform_observation runner rpc.total 0 3",
                  }));
  for (const auto& r : report->telemetry.rows) {
    const std::map<std::string, double> want = {
        {"group.size", 3.0}, {"endpoint.total", 0.001}, {"endpoint.user", 0.0005}};
    if (auto it = want.find(r.metric); it != want.end()) {
      EXPECT_EQ(r.avg, it->second) << r.metric;
    }
  }
  // The hook's final report is the report's.
  ASSERT_FALSE(h.hooks->telemetry.empty());
  EXPECT_TRUE(h.hooks->telemetry.back().whole_session);
  EXPECT_EQ(h.hooks->telemetry.back().rows.size(), report->telemetry.rows.size());
}

TEST(RuntimeSession, WithoutTickerTheFinalReportStillComes) {
  Harness h(MockEnvConfig{}, MockModelConfig{});
  auto spec = make_spec();
  spec.max_episodes = 1;
  auto report = h.run(spec);
  ASSERT_TRUE(report);
  ASSERT_EQ(h.hooks->telemetry.size(), 1u);
  EXPECT_TRUE(h.hooks->telemetry[0].whole_session);
  EXPECT_TRUE(report->telemetry.whole_session);
  EXPECT_FALSE(report->telemetry.rows.empty());
}

// ---- concurrency -------------------------------------------------------------------------

TEST(RuntimeSession, PerLaneGroupsStepConcurrently) {
  MockEnvConfig ec;
  ec.lanes = 8;
  ec.length = [](std::uint32_t, std::uint64_t) -> std::int64_t { return 5; };
  ec.step_delay = 20ms;
  Harness h(ec, MockModelConfig{});
  auto spec = make_spec(8, kDisabled, true);
  spec.max_episodes = 8;
  auto report = h.run(spec);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->completed_episodes, 8);
  EXPECT_EQ(report->steps, 40);
  // Every lane's step was in flight at once.
  EXPECT_EQ(h.env->max_outstanding(), 8);
}

}  // namespace
}  // namespace tovrel::runtime
