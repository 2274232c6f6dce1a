// End to end: fake environments served through the adapters and the real
// environment server, driven by RemoteVectorEnv.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tovrel/grpc/wire/slab_pool.hpp"
#include "tovrel/spaces/builders.hpp"

#include "env_fixture.hpp"

namespace tovrel::service::testing {
namespace {

using Policy = spaces::ValidationPolicy;

std::unique_ptr<Served> serve_lanes(int n, const std::shared_ptr<Script>& script,
                                    AutoresetMode mode = AutoresetMode::NextStep,
                                    Policy policy = Policy::Warn, rpc::ServeOptions options = {}) {
  return Served::start(std::make_shared<WireLaneAdapter>(fake_lanes(n, script, mode), policy),
                       options);
}

RemoteVectorEnv connect(const Served& s) {
  auto env = RemoteVectorEnv::connect_to(s.address);
  EXPECT_TRUE(env.has_value()) << env.error().to_string();
  return std::move(*env);
}

std::vector<float> floats(const std::vector<SpaceValue>& vs) {
  std::vector<float> out;
  for (const auto& v : vs) out.push_back(value_of(v));
  return out;
}

StepRequest step_all(int n, float action = 0) {
  StepRequest r;
  for (int i = 0; i < n; ++i) r.actions.push_back(value(action));
  return r;
}

std::string error_text(const auto& result) {
  return result.has_value() ? "(success)" : result.error().to_string();
}

TEST(RemoteVectorEnv, LanesResetStepRenderClose) {
  auto script = std::make_shared<Script>();
  auto served = serve_lanes(4, script);
  auto env = connect(*served);
  EXPECT_EQ(env.num_envs(), 4u);
  EXPECT_EQ(*env.observation_space(), obs_space());
  EXPECT_EQ(*env.action_space(), act_space());
  EXPECT_EQ(env.episode_ids(), std::vector<std::string>(4));
  EXPECT_EQ(env.client_id().size(), 36u);
  EXPECT_NE(connect(*served).client_id(), env.client_id());  // (refused at Join, not at connect)

  ResetRequest reset;
  reset.seeds = {11, 12, 13, 14};
  reset.options = MetaMap{{"difficulty", MetaValue::integer(2)}};
  auto r = env.reset(reset);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_EQ(floats(r->observations), (std::vector<float>{11, 12, 13, 14}));
  EXPECT_EQ(r->episode_ids, env.episode_ids());
  EXPECT_EQ(std::set<std::string>(r->episode_ids.begin(), r->episode_ids.end()).size(), 4u);
  auto calls = script->take_calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls,
            (std::vector<std::string>{"reset 0 seed=11 options", "reset 1 seed=12 options",
                                      "reset 2 seed=13 options", "reset 3 seed=14 options"}));
  const auto first_ids = env.episode_ids();

  auto s = env.step(step_all(4, 0.5f));
  ASSERT_TRUE(s.has_value()) << error_text(s);
  EXPECT_EQ(floats(s->observations), (std::vector<float>{1, 1, 1, 1}));
  EXPECT_EQ(s->rewards, (std::vector<double>{0.5, 1.5, 2.5, 3.5}));
  EXPECT_EQ(s->terminated, std::vector<bool>(4, false));
  EXPECT_EQ(s->episode_ids, first_ids);
  EXPECT_TRUE(s->completed_episodes.empty());
  ASSERT_TRUE(s->infos.has_value());
  EXPECT_TRUE(s->infos->contains("final_info"));
  EXPECT_TRUE(env.client().last_timing().endpoint_total_ns.has_value());

  // Named lanes: the observations of those lanes, in the order given.
  ResetRequest some;
  some.env_indices = {2, 0};
  some.seeds = {7, 8};
  auto partial = env.reset(some);
  ASSERT_TRUE(partial.has_value()) << error_text(partial);
  EXPECT_EQ(floats(partial->observations), (std::vector<float>{7, 8}));
  EXPECT_NE(env.episode_ids()[2], first_ids[2]);
  EXPECT_NE(env.episode_ids()[0], first_ids[0]);
  EXPECT_EQ(env.episode_ids()[1], first_ids[1]);
  EXPECT_EQ(partial->episode_ids, env.episode_ids());
  ASSERT_TRUE(partial->infos.has_value());
  EXPECT_FALSE(partial->infos->contains("_final_info"));  // a reset finishes no lane

  // A lane beyond the vector is refused by the endpoint; its id is kept.
  const auto before = env.episode_ids();
  ResetRequest beyond;
  beyond.env_indices = {9};
  auto refused = env.reset(beyond);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string().rfind(
                "environment error: [INVALID_ACTION] partial reset: env_index 9", 0),
            0u)
      << refused.error().to_string();
  EXPECT_EQ(env.episode_ids(), before);
  ResetRequest negative;
  negative.env_indices = {-1};
  EXPECT_EQ(error_text(env.reset(negative)),
            "environment error: [INVALID_ACTION] partial reset: env_index -1 must be a "
            "non-negative lane offset");
  EXPECT_EQ(error_text(env.step(step_all(3))),
            "environment error: [INVALID_ACTION] expected 4 actions, got 3");

  script->take_calls();
  auto frame = env.render(RenderRequest{3, 0});
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(std::string(frame->frame->begin(), frame->frame->end()), "frame-3");
  frame = env.render(RenderRequest{});
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(std::string(frame->frame->begin(), frame->frame->end()), "frame-0");

  auto closed = env.close();
  ASSERT_TRUE(closed.has_value()) << error_text(closed);
  EXPECT_EQ(error_text(env.close()), "connection error: not connected");
  EXPECT_EQ(error_text(env.step(step_all(4))), "connection error: not connected");
}

struct AutoresetCase {
  AutoresetMode mode;
  bool renews;
};

class RemoteAutoreset : public ::testing::TestWithParam<AutoresetCase> {};

TEST_P(RemoteAutoreset, EpisodeIdsAcrossCompletedEpisodes) {
  const auto [mode, renews] = GetParam();
  auto script = std::make_shared<Script>();
  script->episode_len = 2;
  auto served = serve_lanes(2, script, mode);
  auto env = connect(*served);
  ASSERT_TRUE(env.reset({}).has_value());
  const auto ids = env.episode_ids();
  ASSERT_TRUE(env.step(step_all(2)).has_value());
  auto done = env.step(step_all(2, 1.0f));
  ASSERT_TRUE(done.has_value()) << error_text(done);
  EXPECT_EQ(done->terminated, (std::vector<bool>{true, true}));
  EXPECT_EQ(done->episode_ids, ids);
  ASSERT_EQ(done->completed_episodes.size(), 2u);
  for (const auto& e : done->completed_episodes) {
    EXPECT_EQ(e.step_count, 2u);
    EXPECT_TRUE(e.terminated);
    EXPECT_EQ(e.episode_id, ids[static_cast<std::size_t>(e.env_index)]);
    EXPECT_GE(e.end_timestamp_ns, e.start_timestamp_ns);
  }
  EXPECT_DOUBLE_EQ(done->completed_episodes[1].cumulative_reward,
                   1.0 + 2.0);  // lane 1: (0 + 1) + (1 + 1)
  if (renews) {
    EXPECT_NE(env.episode_ids()[0], ids[0]);
    EXPECT_NE(env.episode_ids()[1], ids[1]);
    // The autoreset step runs under the fresh identifiers.
    auto next = env.step(step_all(2));
    ASSERT_TRUE(next.has_value()) << error_text(next);
    EXPECT_EQ(next->episode_ids, env.episode_ids());
    EXPECT_EQ(floats(next->observations), (std::vector<float>{0, 0}));
  } else {
    EXPECT_EQ(env.episode_ids(), ids);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RemoteAutoreset,
                         ::testing::Values(AutoresetCase{AutoresetMode::NextStep, true},
                                           AutoresetCase{AutoresetMode::SameStep, false},
                                           AutoresetCase{AutoresetMode::Disabled, false}));

// A reset in the middle of episodes interrupts them: the endpoint reports
// them with the next step, under their old ids, while the episodes the
// reset opened go on under the ids it minted, until they end.
TEST(RemoteVectorEnv, ResetMidEpisodeKeepsTheIdsItMinted) {
  auto script = std::make_shared<Script>();
  script->episode_len = 3;
  auto served = serve_lanes(2, script);
  auto env = connect(*served);
  ASSERT_TRUE(env.reset({}).has_value());
  const auto first = env.episode_ids();
  ASSERT_TRUE(env.step(step_all(2)).has_value());

  auto whole = env.reset({});
  ASSERT_TRUE(whole.has_value()) << error_text(whole);
  const auto ids = whole->episode_ids;
  auto s = env.step(step_all(2));
  ASSERT_TRUE(s.has_value()) << error_text(s);
  ASSERT_EQ(s->completed_episodes.size(), 2u);
  for (const auto& e : s->completed_episodes) {
    EXPECT_TRUE(e.truncated);
    EXPECT_EQ(e.episode_id, first[static_cast<std::size_t>(e.env_index)]);
  }
  EXPECT_EQ(s->episode_ids, ids);
  EXPECT_EQ(env.episode_ids(), ids);

  ResetRequest lane1;
  lane1.env_indices = {1};
  ASSERT_TRUE(env.reset(lane1).has_value());
  const auto renewed = env.episode_ids();
  EXPECT_EQ(renewed[0], ids[0]);
  EXPECT_NE(renewed[1], ids[1]);
  s = env.step(step_all(2));  // lane 0 at step 2, lane 1 at step 1
  ASSERT_TRUE(s.has_value()) << error_text(s);
  ASSERT_EQ(s->completed_episodes.size(), 1u);
  EXPECT_EQ(s->completed_episodes[0].episode_id, ids[1]);
  EXPECT_EQ(env.episode_ids(), renewed);

  // Each episode ends under the id the handle reported for it.
  for (int lane = 0; lane < 2; ++lane) {
    s = env.step(step_all(2));
    ASSERT_TRUE(s.has_value()) << error_text(s);
    ASSERT_EQ(s->completed_episodes.size(), 1u);
    EXPECT_EQ(s->completed_episodes[0].env_index, lane);
    EXPECT_EQ(s->completed_episodes[0].episode_id, renewed[static_cast<std::size_t>(lane)]);
    EXPECT_EQ(s->completed_episodes[0].step_count, 3u);
    EXPECT_NE(env.episode_ids()[static_cast<std::size_t>(lane)],
              renewed[static_cast<std::size_t>(lane)]);
  }
}

// A reset the endpoint refuses leaves its lanes in their episodes: they keep
// their ids, and renew them when those episodes end.
TEST(RemoteVectorEnv, RefusedResetLeavesTheLanesTheirIds) {
  auto script = std::make_shared<Script>();
  script->episode_len = 2;
  auto served = serve_lanes(2, script);
  auto env = connect(*served);
  ASSERT_TRUE(env.reset({}).has_value());
  const auto ids = env.episode_ids();
  ASSERT_TRUE(env.step(step_all(2)).has_value());

  ResetRequest bad;
  bad.env_indices = {0};
  bad.seeds = {1, 2};
  auto refused = env.reset(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string().rfind(
                "environment error: [INVALID_ACTION] partial reset: seeds length 2", 0),
            0u)
      << refused.error().to_string();
  EXPECT_EQ(env.episode_ids(), ids);

  auto ended = env.step(step_all(2));
  ASSERT_TRUE(ended.has_value()) << error_text(ended);
  EXPECT_EQ(ended->episode_ids, ids);
  ASSERT_EQ(ended->completed_episodes.size(), 2u);
  for (const auto& e : ended->completed_episodes)
    EXPECT_EQ(e.episode_id, ids[static_cast<std::size_t>(e.env_index)]);
  EXPECT_NE(env.episode_ids()[0], ids[0]);
  EXPECT_NE(env.episode_ids()[1], ids[1]);
}

TEST(RemoteVectorEnv, VectorEnvironmentEndToEnd) {
  auto script = std::make_shared<Script>();
  {
    auto served = Served::start(
        std::make_shared<WireEnvAdapter>(std::make_unique<FakeVectorEnv>(3, script), Policy::Warn));
    auto env = connect(*served);
    ResetRequest reset;
    reset.seeds = {5, 6, 7};
    auto r = env.reset(reset);
    ASSERT_TRUE(r.has_value()) << error_text(r);
    EXPECT_EQ(floats(r->observations), (std::vector<float>{5, 6, 7}));
    auto s = env.step(step_all(3, 0.25f));
    ASSERT_TRUE(s.has_value()) << error_text(s);
    EXPECT_EQ(s->rewards, (std::vector<double>{0.25, 1.25, 2.25}));
    // The default reset_subset refuses partial resets.
    ResetRequest some;
    some.env_indices = {1};
    auto refused = env.reset(some);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string().rfind(
                  "environment error: [INTERNAL] partial reset of sub-envs [1] is not "
                  "supported by this environment.",
                  0),
              0u)
        << refused.error().to_string();
    auto frame = env.render(RenderRequest{1, 0});
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(std::string(frame->frame->begin(), frame->frame->end()), "vector-frame");
    ASSERT_TRUE(env.close().has_value());
  }
  // One that resets single lanes answers with the named lanes' observations.
  auto served = Served::start(std::make_shared<WireEnvAdapter>(
      std::make_unique<FakeVectorEnv>(3, script, AutoresetMode::NextStep, true), Policy::Warn));
  auto env = connect(*served);
  ASSERT_TRUE(env.reset({}).has_value());
  ResetRequest some;
  some.env_indices = {2, 0};
  some.seeds = {42, 43};
  auto partial = env.reset(some);
  ASSERT_TRUE(partial.has_value()) << error_text(partial);
  EXPECT_EQ(floats(partial->observations), (std::vector<float>{42, 43}));
}

TEST(RemoteVectorEnv, LanesStepTogether) {
  auto script = std::make_shared<Script>();
  auto served = serve_lanes(4, script);
  auto env = connect(*served);
  ASSERT_TRUE(env.reset({}).has_value());
  script->sleep_ms = 50;
  const auto start = std::chrono::steady_clock::now();
  auto s = env.step(step_all(4));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(s.has_value()) << error_text(s);
  // Four 50 ms steps in parallel, not 200 ms in a row.
  EXPECT_LT(took, std::chrono::milliseconds(150));
  const auto timing = env.client().last_timing();
  ASSERT_TRUE(timing.phases.lane_skew_ns.has_value());
  EXPECT_GE(timing.phases.user_ns, 40'000'000u);
  std::printf(
      "4 lanes x 50 ms: step %.1f ms, endpoint user %.1f ms, lane skew %.3f ms, queue %.3f ms\n",
      std::chrono::duration<double, std::milli>(took).count(), timing.phases.user_ns / 1e6,
      *timing.phases.lane_skew_ns / 1e6, timing.phases.queue_ns / 1e6);
}

std::size_t warnings_in(const std::optional<MetaMap>& infos) {
  if (!infos || !infos->contains("tovrel.conformance.warning")) return 0;
  return std::get<spaces::MetaList>(infos->at("tovrel.conformance.warning").value).size();
}

TEST(RemoteVectorEnv, ConformanceWarningsOncePerSubjectAndPath) {
  auto script = std::make_shared<Script>();
  auto served = serve_lanes(2, script);
  auto env = connect(*served);
  ASSERT_TRUE(env.reset({}).has_value());
  script->obs_override = 500;            // above the observation space's high bound
  auto s = env.step(step_all(2, 2.0f));  // actions above their high bound
  ASSERT_TRUE(s.has_value()) << error_text(s);
  ASSERT_EQ(warnings_in(s->infos), 2u);
  const auto& list = std::get<spaces::MetaList>(s->infos->at("tovrel.conformance.warning").value);
  const auto& first = std::get<MetaMap>(list[0].value);
  const auto& second = std::get<MetaMap>(list[1].value);
  EXPECT_EQ(std::get<std::string>(first.at("kind").value), "action");  // action warnings first
  EXPECT_EQ(std::get<std::string>(second.at("kind").value), "observation");
  EXPECT_EQ(std::get<std::string>(second.at("path").value), "$");
  // The same mismatches again: reported already.
  s = env.step(step_all(2, 2.0f));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(warnings_in(s->infos), 0u);
  // Resets check observations too, against the same record.
  auto r = env.reset({});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(warnings_in(r->infos), 0u);
}

TEST(RemoteVectorEnv, StrictPolicyRejects) {
  auto script = std::make_shared<Script>();
  auto served = serve_lanes(2, script, AutoresetMode::NextStep, Policy::Strict);
  auto env = connect(*served);
  ASSERT_TRUE(env.reset({}).has_value());
  auto bad_action = env.step(step_all(2, 2.0f));
  ASSERT_FALSE(bad_action.has_value());
  const auto* e = std::get_if<EnvironmentError>(&bad_action.error().kind);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, ErrorCode::InvalidAction);
  EXPECT_TRUE(e->is_recoverable);
  EXPECT_EQ(e->message.rfind("$: ", 0), 0u) << e->message;
  script->obs_override = 500;
  auto bad_obs = env.step(step_all(2));
  ASSERT_FALSE(bad_obs.has_value());
  e = std::get_if<EnvironmentError>(&bad_obs.error().kind);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, ErrorCode::Internal);
  EXPECT_FALSE(e->is_recoverable);
}

TEST(RemoteVectorEnv, FailingLaneFailsItsRequestOnly) {
  auto script = std::make_shared<Script>();
  auto served = serve_lanes(4, script);
  auto env = connect(*served);
  ASSERT_TRUE(env.reset({}).has_value());
  script->malformed_lane = 1;
  EXPECT_EQ(error_text(env.step(step_all(4))),
            "environment error: [INTERNAL] env returned 3 observations for 4 envs");
  script->malformed_lane = -1;
  ASSERT_TRUE(env.reset({}).has_value());
  ASSERT_TRUE(env.step(step_all(4)).has_value());

  script->throw_lane = 2;
  EXPECT_EQ(error_text(env.step(step_all(4))),
            "environment error: [INTERNAL] lane 2 stopped before answering (its thread panicked?)");
  // The other lanes go on.
  ResetRequest others;
  others.env_indices = {0, 1, 3};
  others.seeds = {1, 2, 3};
  auto r = env.reset(others);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_EQ(floats(r->observations), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(error_text(env.step(step_all(4))),
            "environment error: [INTERNAL] lane 2 is no longer running");
}

TEST(RemoteVectorEnv, StartedCallsAreWaitedForAndAbandonedByTheCaller) {
  auto script = std::make_shared<Script>();
  auto served = serve_lanes(2, script);
  auto env = connect(*served);
  ASSERT_TRUE(env.reset({}).has_value());

  // Refused before anything is sent: ready at once.
  auto refused = env.start_step(step_all(3));
  auto early = refused.wait_until(exec::Clock::now());
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(error_text(*early), "environment error: [INVALID_ACTION] expected 2 actions, got 3");

  // A deadline that passes first leaves the call pending; waiting again gets
  // its answer.
  script->sleep_ms = 200;
  auto slow = env.start_step(step_all(2, 1));
  EXPECT_FALSE(slow.wait_until(exec::deadline_after(std::chrono::milliseconds(20))).has_value());
  auto answer = slow.wait_until(exec::deadline_after(std::chrono::seconds(10)));
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value()) << error_text(*answer);
  EXPECT_EQ((*answer)->rewards, (std::vector<double>{1, 2}));

  // An abandoned call's late answer never reaches the next call.
  {
    auto abandoned = env.start_step(step_all(2, 5));
    EXPECT_FALSE(
        abandoned.wait_until(exec::deadline_after(std::chrono::milliseconds(20))).has_value());
  }
  script->sleep_ms = 0;
  auto next = env.step(step_all(2, 9));
  ASSERT_TRUE(next.has_value()) << error_text(next);
  EXPECT_EQ(next->rewards, (std::vector<double>{9, 10}));
  EXPECT_TRUE(env.close().has_value());
}

std::size_t steps_in(const std::vector<std::string>& calls) {
  return static_cast<std::size_t>(std::count_if(
      calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("step ", 0) == 0; }));
}

// Under next-step autoreset, a step the caller gave up on may still end
// episodes on the endpoint, which opens the next ones under the ids the
// following step carries: those must be fresh ids, not the ended episodes'.
// Two-step episodes, lane 0 one step from its end, lane 1 two.
void end_lane0_next(RemoteVectorEnv& env, Script& script) {
  script.episode_len = 2;
  ASSERT_TRUE(env.reset({}).has_value());
  ASSERT_TRUE(env.step(step_all(2)).has_value());
  ResetRequest lane1;
  lane1.env_indices = {1};
  ASSERT_TRUE(env.reset(lane1).has_value());
  script.take_calls();
}

TEST(RemoteVectorEnv, AbandonedStepThatEndsEpisodesStillRenewsTheirIds) {
  auto script = std::make_shared<Script>();
  auto served = serve_lanes(2, script);
  auto env = connect(*served);
  end_lane0_next(env, *script);
  const auto ids = env.episode_ids();

  // This step ends lane 0's episode; its caller gives up before the answer.
  script->sleep_ms = 500;
  {
    auto abandoned = env.start_step(step_all(2));
    EXPECT_FALSE(
        abandoned.wait_until(exec::deadline_after(std::chrono::milliseconds(20))).has_value());
  }
  // A step given up on while the abandoned answer is still due is not sent.
  {
    auto behind = env.start_step(step_all(2));
    EXPECT_FALSE(
        behind.wait_until(exec::deadline_after(std::chrono::milliseconds(20))).has_value());
  }
  script->sleep_ms = 0;
  auto next = env.step(step_all(2));
  ASSERT_TRUE(next.has_value()) << error_text(next);
  EXPECT_EQ(steps_in(script->take_calls()), 4u);   // two steps of two lanes
  EXPECT_EQ(floats(next->observations)[0], 0.0f);  // lane 0's autoreset observation
  EXPECT_NE(next->episode_ids[0], ids[0]);
  EXPECT_EQ(next->episode_ids[1], ids[1]);
  // The result reports first what the abandoned step ended: the episode of
  // lane 1 that its reset interrupted, and lane 0's; then lane 1's episode,
  // which ends on that step under its own id. Lane 0's new episode ends two
  // steps later under the id the step above reported.
  ASSERT_EQ(next->completed_episodes.size(), 3u);
  EXPECT_EQ(next->completed_episodes[0].env_index, 1);
  EXPECT_NE(next->completed_episodes[0].episode_id, ids[1]);
  EXPECT_EQ(next->completed_episodes[1].episode_id, ids[0]);
  EXPECT_EQ(next->completed_episodes[2].episode_id, ids[1]);
  ASSERT_TRUE(env.step(step_all(2)).has_value());
  auto ended = env.step(step_all(2));
  ASSERT_TRUE(ended.has_value()) << error_text(ended);
  ASSERT_EQ(ended->completed_episodes.size(), 1u);
  EXPECT_EQ(ended->completed_episodes[0].env_index, 0);
  EXPECT_EQ(ended->completed_episodes[0].episode_id, next->episode_ids[0]);
  EXPECT_EQ(ended->completed_episodes[0].step_count, 2u);

  // A whole reset after an abandoned step renews every id without waiting
  // for the abandoned answer.
  script->sleep_ms = 300;
  {
    auto abandoned = env.start_step(step_all(2));
    EXPECT_FALSE(
        abandoned.wait_until(exec::deadline_after(std::chrono::milliseconds(20))).has_value());
  }
  script->sleep_ms = 0;
  auto reset = env.reset({});
  ASSERT_TRUE(reset.has_value()) << error_text(reset);
  EXPECT_EQ(reset->episode_ids, env.episode_ids());
  auto after = env.step(step_all(2));
  ASSERT_TRUE(after.has_value()) << error_text(after);
  EXPECT_EQ(after->episode_ids, reset->episode_ids);
  EXPECT_TRUE(env.close().has_value());
}

// What a step given up on ended reaches the caller once, with the next
// step result (or the close), whatever came in between; under next-step
// autoreset the lane goes on under a fresh id unless a whole reset that the
// endpoint took gave every lane one.
TEST(RemoteVectorEnv, EpisodesThatAnAbandonedStepEndedReachTheNextResult) {
  enum class Between { Nothing, WholeReset, RefusedWholeReset, LaneReset, Close };
  struct Case {
    const char* name;
    AutoresetMode mode;
    Between between;
  };
  const Case cases[] = {
      {"next step", AutoresetMode::NextStep, Between::Nothing},
      {"whole reset", AutoresetMode::NextStep, Between::WholeReset},
      {"refused whole reset", AutoresetMode::NextStep, Between::RefusedWholeReset},
      {"reset of the other lane", AutoresetMode::NextStep, Between::LaneReset},
      {"close", AutoresetMode::NextStep, Between::Close},
      {"disabled autoreset, whole reset", AutoresetMode::Disabled, Between::WholeReset},
      {"same-step autoreset", AutoresetMode::SameStep, Between::Nothing},
  };
  auto run = [](const Case& c) {
    auto script = std::make_shared<Script>();
    script->episode_len = 1;
    auto served = serve_lanes(2, script, c.mode);
    auto env = connect(*served);
    ASSERT_TRUE(env.reset({}).has_value());
    const auto ids = env.episode_ids();

    // This step ends both lanes' episodes; its caller gives up on it.
    script->sleep_ms = 300;
    script->slow_lane = 0;
    {
      auto abandoned = env.start_step(step_all(2));
      EXPECT_FALSE(
          abandoned.wait_until(exec::deadline_after(std::chrono::milliseconds(20))).has_value());
    }
    script->sleep_ms = 0;
    std::vector<std::string> expected_ids = ids;
    bool renewed = c.mode == AutoresetMode::NextStep;
    if (c.between == Between::WholeReset) {
      auto reset = env.reset({});
      ASSERT_TRUE(reset.has_value()) << error_text(reset);
      expected_ids = reset->episode_ids;
      renewed = false;
    } else if (c.between == Between::RefusedWholeReset) {
      script->fail_reset = true;
      EXPECT_FALSE(env.reset({}).has_value());
      script->fail_reset = false;
      EXPECT_EQ(env.episode_ids(), ids);  // (not yet renewed: the answer is read below)
    } else if (c.between == Between::LaneReset) {
      ResetRequest lane1;
      lane1.env_indices = {1};
      ASSERT_TRUE(env.reset(lane1).has_value());
      expected_ids[1] = env.episode_ids()[1];
    }
    std::vector<EpisodeMetadata> reported;
    std::vector<std::string> stepped_ids;
    if (c.between == Between::Close) {
      auto closed = env.close();
      ASSERT_TRUE(closed.has_value()) << error_text(closed);
      reported = closed->final_episodes;
    } else {
      auto next = env.step(step_all(2));
      ASSERT_TRUE(next.has_value()) << error_text(next);
      reported = next->completed_episodes;
      stepped_ids = next->episode_ids;
    }
    // The abandoned step's two records come first, each once.
    ASSERT_GE(reported.size(), 2u);
    for (std::size_t lane = 0; lane < 2; ++lane) {
      EXPECT_EQ(reported[lane].env_index, static_cast<std::int32_t>(lane));
      EXPECT_EQ(reported[lane].episode_id, ids[lane]);
      EXPECT_TRUE(reported[lane].terminated);
      EXPECT_EQ(reported[lane].step_count, 1u);
    }
    std::multiset<std::string> all;
    for (const auto& e : reported) all.insert(e.episode_id);
    EXPECT_EQ(all.count(ids[0]), 1u);
    EXPECT_EQ(all.count(ids[1]), 1u);
    if (c.between == Between::Close) return;
    // The step after them ran under fresh ids where the abandoned step ended
    // the lanes' episodes under next-step autoreset.
    ASSERT_EQ(stepped_ids.size(), 2u);
    if (renewed) {
      EXPECT_NE(stepped_ids[0], ids[0]);
      if (c.between != Between::LaneReset) {
        EXPECT_NE(stepped_ids[1], ids[1]);
      } else {
        EXPECT_EQ(stepped_ids[1], expected_ids[1]);
      }
    } else {
      EXPECT_EQ(stepped_ids, expected_ids);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// A step the endpoint answers with its time-out was taken all the same: the
// episodes it ended come back with the time-out, and their lanes' next
// episodes run under fresh ids.
TEST(RemoteVectorEnv, StepAnsweredWithItsTimeOutRenewsTheIdsOfTheEpisodesItEnded) {
  auto script = std::make_shared<Script>();
  auto served = serve_lanes(2, script);
  auto env = connect(*served);
  end_lane0_next(env, *script);
  const auto ids = env.episode_ids();

  script->sleep_ms = 300;
  StepRequest bounded = step_all(2);
  bounded.timeout_ms = 50;
  auto late = env.step(std::move(bounded));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().to_string(), "environment error: [TIMEOUT] env.step timed out after 50ms");
  script->sleep_ms = 0;
  const auto renewed = env.episode_ids();
  EXPECT_NE(renewed[0], ids[0]);
  EXPECT_EQ(renewed[1], ids[1]);

  auto next = env.step(step_all(2));
  ASSERT_TRUE(next.has_value()) << error_text(next);
  EXPECT_EQ(floats(next->observations)[0], 0.0f);  // lane 0's autoreset observation
  EXPECT_EQ(next->episode_ids[0], renewed[0]);
  ASSERT_TRUE(env.step(step_all(2)).has_value());
  auto ended = env.step(step_all(2));
  ASSERT_TRUE(ended.has_value()) << error_text(ended);
  ASSERT_EQ(ended->completed_episodes.size(), 1u);
  EXPECT_EQ(ended->completed_episodes[0].env_index, 0);
  EXPECT_EQ(ended->completed_episodes[0].episode_id, renewed[0]);
}

// Several threads on one handle: steps started while partial resets renew
// lane identifiers all complete, and every answer names identifiers the
// handle handed out.
TEST(RemoteVectorEnv, OverlappingStartedCallsShareTheHandle) {
  auto script = std::make_shared<Script>();
  auto served = serve_lanes(2, script, AutoresetMode::SameStep);
  auto env = connect(*served);
  ASSERT_TRUE(env.reset({}).has_value());
  std::mutex seen_mutex;
  std::set<std::string> handed_out, answered;
  auto note = [&](std::set<std::string>& into, const std::vector<std::string>& ids) {
    std::lock_guard lock(seen_mutex);
    into.insert(ids.begin(), ids.end());
  };
  note(handed_out, env.episode_ids());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        auto r = env.start_step(step_all(2)).wait();
        if (r)
          note(answered, r->episode_ids);
        else
          ++failures;
      }
    });
  threads.emplace_back([&] {
    for (int k = 0; k < 20; ++k) {
      ResetRequest one;
      one.env_indices = {k % 2};
      auto r = env.start_reset(std::move(one)).wait();
      if (r)
        note(handed_out, env.episode_ids());
      else
        ++failures;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& id : answered) EXPECT_TRUE(handed_out.contains(id)) << id;
}

TEST(RemoteVectorEnv, ShutdownAndDetach) {
  auto script = std::make_shared<Script>();
  {
    auto served = serve_lanes(1, script);  // remote shutdown not allowed
    auto env = connect(*served);
    ASSERT_TRUE(env.reset({}).has_value());
    auto refused = env.shutdown("test");
    ASSERT_TRUE(refused.has_value()) << error_text(refused);
    EXPECT_FALSE(*refused);
    EXPECT_TRUE(env.step(step_all(1)).has_value());

    // Detach: nothing sent, the handle is closed, the endpoint frees its
    // session for the next client.
    env.detach();
    EXPECT_EQ(error_text(env.close()), "connection error: not connected");
    EXPECT_EQ(error_text(env.shutdown("again")), "connection error: not connected");
    auto next = connect(*served);
    ASSERT_TRUE(eventually([&] { return next.reset({}).has_value(); }));
    EXPECT_TRUE(next.close().has_value());
  }
  rpc::ServeOptions allow;
  allow.allow_remote_shutdown = true;
  auto served = serve_lanes(1, script, AutoresetMode::NextStep, Policy::Warn, allow);
  auto env = connect(*served);
  ASSERT_TRUE(env.reset({}).has_value());
  auto accepted = env.shutdown("done");
  ASSERT_TRUE(accepted.has_value()) << error_text(accepted);
  EXPECT_TRUE(*accepted);
  EXPECT_EQ(error_text(env.step(step_all(1))), "connection error: not connected");
  EXPECT_TRUE(served->server->wait().has_value());  // the endpoint stopped
}

// What a binding does with a close it gives up on: the close runs on a job
// thread and is cancelled from the caller's thread at some moment of its
// course (before it sends, while its answer comes, after), and the caller
// then lets go of the handle while the job may still be finishing. Either
// the close completed, or it was cancelled (or found the handle already let
// go of); the endpoint takes the next client either way.
TEST(RemoteVectorEnv, ACloseCancelledAtAnyMomentThenDetachedLeavesTheEndpointFree) {
  auto script = std::make_shared<Script>();
  auto served = serve_lanes(2, script);
  int completed = 0;
  int cancelled = 0;
  for (int i = 0; i < 40; ++i) {
    auto env = connect(*served);
    ASSERT_TRUE(eventually([&] { return env.reset({}).has_value(); })) << "join " << i;
    // Every fourth round also has a step in flight, answered after the close
    // was sent.
    std::optional<RemoteCall<StepResult>> stepping;
    if (i % 4 == 3) {
      script->sleep_ms = 5;
      stepping.emplace(env.start_step(step_all(2)));
    }
    exec::CancellationToken cancel;
    std::optional<tl::expected<CloseResult, Error>> closed;
    std::thread job([&] { closed.emplace(env.close(&cancel)); });
    // Spread the cancel over the close's course without timing anything.
    for (int spin = 0; spin < (i % 10) * 200; ++spin) std::this_thread::yield();
    cancel.cancel();
    env.detach();
    job.join();
    script->sleep_ms = 0;
    ASSERT_TRUE(closed.has_value());
    if (closed->has_value()) {
      ++completed;
    } else {
      ++cancelled;
      // (A detach that came first leaves nothing to close: the handle is
      // closed, or its stream gone by the time the close sends.)
      const std::string text = closed->error().to_string();
      EXPECT_TRUE(text.starts_with("connection error: cancelled while") ||
                  text == "connection error: not connected" ||
                  text == "connection error: handshake not completed")
          << text;
    }
    EXPECT_EQ(env.client().state(), rpc::env::ClientState::Closed);
    EXPECT_EQ(error_text(env.close()), "connection error: not connected");
    stepping.reset();
  }
  EXPECT_EQ(completed + cancelled, 40);
  auto next = connect(*served);
  ASSERT_TRUE(eventually([&] { return next.reset({}).has_value(); }));
  EXPECT_TRUE(next.close().has_value());
}

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// An endpoint of several lanes drives its session on a thread of its own:
// clients that come and go leave no thread behind, and a shutdown while
// lanes step ends the session and the server.
TEST(RemoteVectorEnv, SessionThreadsOfSeveralLanesComeAndGo) {
  auto script = std::make_shared<Script>();
  auto served = serve_lanes(4, script);
  {
    auto env = connect(*served);
    ASSERT_TRUE(env.reset({}).has_value());
    EXPECT_TRUE(env.close().has_value());
  }
  const std::size_t before = threads_of_this_process();
  for (int i = 0; i < 100; ++i) {
    auto env = connect(*served);
    ASSERT_TRUE(eventually([&] { return env.reset({}).has_value(); })) << "join " << i;
    ASSERT_TRUE(env.step(step_all(4)).has_value());
    if (i % 2 == 0) {
      EXPECT_TRUE(env.close().has_value());
    } else {
      env.detach();
    }
  }
  EXPECT_TRUE(eventually([&] { return threads_of_this_process() <= before + 2; }))
      << threads_of_this_process() << " threads, " << before << " before";

  auto env = connect(*served);
  ASSERT_TRUE(eventually([&] { return env.reset({}).has_value(); }));
  script->sleep_ms = 300;
  auto stepping = env.start_step(step_all(4));
  // The shutdown lets the session finish: the lanes' step is answered, and
  // the server stops once the client has gone.
  served->server->shutdown("test");
  auto answer = stepping.wait_until(exec::deadline_after(std::chrono::seconds(20)));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->has_value()) << error_text(*answer);
  EXPECT_TRUE(env.close().has_value());
  EXPECT_TRUE(served->server->wait().has_value());
}

TEST(RemoteVectorEnv, ConnectFailures) {
  auto script = std::make_shared<Script>();
  auto contract = make_contract(1, AutoresetMode::NextStep);
  contract.autoreset_mode = static_cast<AutoresetMode>(7);
  std::vector<std::unique_ptr<Env>> envs;
  envs.push_back(std::make_unique<FakeEnv>(0, script, static_cast<AutoresetMode>(7), contract));
  auto served = Served::start(
      std::make_shared<WireLaneAdapter>(std::move(*LaneEnv::create(std::move(envs)))));
  auto env = RemoteVectorEnv::connect_to(served->address);
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error().to_string(),
            "internal error: invalid spaces spec from remote env: decode error: unknown autoreset "
            "mode 7");

  spaces::EnvContract missing;
  missing.observation_space = obs_space();
  EXPECT_EQ(error_text(validate_env_contract(missing)),
            "internal error: remote env contract missing action_space");
  missing.observation_space.reset();
  EXPECT_EQ(error_text(validate_env_contract(missing)),
            "internal error: remote env contract missing observation_space");
}

}  // namespace
}  // namespace tovrel::service::testing

namespace tovrel::service::testing {
namespace {

// 16 lanes of 84x84x3 bytes, every byte of a step's observation equal to
// the step's number.
class ImageVectorEnv final : public VectorEnv {
 public:
  static constexpr std::uint32_t kLanes = 16;
  ImageVectorEnv() : contract_(make_contract(kLanes, AutoresetMode::NextStep, "Image-v0")) {
    contract_.observation_space =
        *spaces::BoxSpaceBuilder{
            {84, 84, 3}, spaces::IntUniformBounds{0, 255}, spaces::DType::Uint8}
             .build();
  }
  tl::expected<StepResult, EnvRuntimeError> step(StepRequest) override {
    ++t_;
    StepResult out;
    out.observations = frames();
    out.rewards.assign(kLanes, 0.0);
    out.terminated.assign(kLanes, false);
    out.truncated.assign(kLanes, false);
    return out;
  }
  tl::expected<ResetResult, EnvRuntimeError> reset(ResetRequest) override {
    t_ = 0;
    ResetResult out;
    out.observations = frames();
    return out;
  }
  tl::expected<CloseResult, EnvRuntimeError> close() override { return CloseResult{}; }
  tl::expected<spaces::RenderResult, EnvRuntimeError> render(RenderRequest) override {
    return spaces::RenderResult{};
  }
  const spaces::EnvContract& contract() const override { return contract_; }
  const spaces::SpaceSpec& observation_space() const override {
    return *contract_.observation_space;
  }
  const spaces::SpaceSpec& action_space() const override { return *contract_.action_space; }
  std::uint32_t num_envs() const override { return kLanes; }

 private:
  std::vector<SpaceValue> frames() const {
    const spaces::Storage storage = spaces::Storage::adopt(
        spaces::Bytes(std::size_t{84 * 84 * 3} * kLanes, static_cast<std::uint8_t>(t_)));
    std::vector<SpaceValue> out;
    for (std::uint32_t j = 0; j < kLanes; ++j)
      out.push_back(SpaceValue::tensor(*spaces::Tensor::from_storage(
          storage, spaces::DType::Uint8, {84, 84, 3}, std::nullopt, j * 84 * 84 * 3)));
    return out;
  }
  spaces::EnvContract contract_;
  int t_ = 0;
};

bool all_bytes_are(const StepResult& r, std::uint8_t b) {
  for (const auto& v : r.observations) {
    const auto* t = v.as_tensor();
    if (t == nullptr ||
        std::any_of(t->data(), t->data() + t->nbytes(), [b](std::uint8_t x) { return x != b; }))
      return false;
  }
  return true;
}

// A received image batch is not copied on its way to the values: the lanes
// lie back to back in the buffer the answer was read into. Once a step's
// values are let go of, the next answer is read into their buffer; values
// still held keep theirs, unchanged by the steps after them.
TEST(RemoteVectorEnv, ImageAnswersAreReadIntoTheBuffersTheirValuesGaveBack) {
  auto served = Served::start(
      std::make_shared<WireEnvAdapter>(std::make_unique<ImageVectorEnv>(), Policy::Warn));
  // This thread reads the answers: its pool starts empty, whatever an
  // earlier test (or an earlier run of this one) left in it.
  rpc::wire::SlabPool& pool = *rpc::wire::SlabPool::local();
  while (pool.kept() != 0) (void)pool.take_largest();
  auto env = connect(*served);
  ASSERT_TRUE(env.reset(ResetRequest{}).has_value());
  auto first_byte = [](const StepResult& r) { return r.observations.front().as_tensor()->data(); };
  auto step = [&] {
    auto s = env.step(step_all(ImageVectorEnv::kLanes));
    EXPECT_TRUE(s.has_value()) << error_text(s);
    return std::move(*s);
  };
  const std::uint8_t* previous = nullptr;
  for (int k = 1; k <= 4; ++k) {
    const StepResult r = step();
    ASSERT_TRUE(all_bytes_are(r, static_cast<std::uint8_t>(k)));
    const auto& storage = r.observations.front().as_tensor()->storage();
    for (std::size_t j = 0; j < r.observations.size(); ++j) {
      const auto* t = r.observations[j].as_tensor();
      EXPECT_TRUE(t->storage().same_as(storage));
      EXPECT_EQ(t->data(), first_byte(r) + j * 84 * 84 * 3);
    }
    if (k > 2) {
      EXPECT_EQ(first_byte(r), previous) << "step " << k;
    }
    previous = first_byte(r);
  }
  // Held values keep their bytes; the next answer goes elsewhere.
  const StepResult held = step();
  const StepResult next = step();
  EXPECT_NE(first_byte(next), first_byte(held));
  EXPECT_TRUE(all_bytes_are(held, 5));
  EXPECT_TRUE(all_bytes_are(next, 6));
}

// A kept buffer far larger than an answer's slab (one that large actions of
// this thread gave back) is not the one the answer is read into: the values
// hold their buffer for as long as the caller keeps them, and a kept image
// batch would otherwise pin many times its own size. It stays in the pool;
// a buffer that fits (at most twice the slab) is still reused.
TEST(RemoteVectorEnv, AnswersAreNotReadIntoKeptBuffersFarLargerThanTheirSlab) {
  auto served = Served::start(
      std::make_shared<WireEnvAdapter>(std::make_unique<ImageVectorEnv>(), Policy::Warn));
  auto env = connect(*served);
  ASSERT_TRUE(env.reset(ResetRequest{}).has_value());
  // This thread reads the answers: its pool holds nothing but the large buffer.
  rpc::wire::SlabPool& pool = *rpc::wire::SlabPool::local();
  while (pool.kept() != 0) (void)pool.take_largest();
  constexpr std::size_t kSlab = std::size_t{84 * 84 * 3} * ImageVectorEnv::kLanes;
  constexpr std::size_t kLarge = 8 * kSlab;
  std::string large;
  large.reserve(kLarge);
  pool.give(std::move(large));
  ASSERT_EQ(pool.kept(), 1u);

  std::vector<StepResult> held;
  for (int k = 0; k < 3; ++k) {
    auto s = env.step(step_all(ImageVectorEnv::kLanes));
    ASSERT_TRUE(s.has_value()) << error_text(s);
    held.push_back(std::move(*s));
  }
  // Every held answer has a buffer of its own; the large one was not taken.
  ASSERT_EQ(pool.kept(), 1u);
  std::string kept = pool.take_largest();
  EXPECT_GE(kept.capacity(), kLarge);
  for (std::size_t k = 0; k < held.size(); ++k)
    EXPECT_TRUE(all_bytes_are(held[k], static_cast<std::uint8_t>(k + 1))) << "step " << k + 1;
}

}  // namespace
}  // namespace tovrel::service::testing
