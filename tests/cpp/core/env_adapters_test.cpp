// The wire adapters driven directly through the Environment interface.
#include <algorithm>

#include <gtest/gtest.h>

#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/proto/pb.hpp"

#include "env_fixture.hpp"

namespace tovrel::service::testing {
namespace {

using rpc::EnvErrorCode;

// Takes the receiver by value, so each pending answer is waited for once. The 20-second limit
// turns a lost answer into a recorded failure instead of a hung test run.
template <class T>
T wait(exec::OneShotReceiver<T> rx) {
  auto got = rx.recv_for(std::chrono::seconds(20));
  EXPECT_TRUE(got.has_value());
  return std::move(*got);
}

// Action k belongs to lanes[k]: {0.5, 0.25} with {2, 0} gives lane 2 the 0.5 and lane 0 the 0.25.
// An empty lanes list leaves env_indices empty, which asks for a step of the whole vector.
pb::env::StepRequest step_request(std::initializer_list<float> actions,
                                  std::vector<std::uint32_t> lanes = {}) {
  pb::env::StepRequest r;
  std::vector<SpaceValue> vs;
  for (float a : actions) vs.push_back(value(a));
  *r.mutable_action() = *rpc::wire::encode_batched_partial_values(vs, act_space());
  for (auto l : lanes) r.add_env_indices(l);
  return r;
}

// n must be the number of lanes the response covers, because it is handed to the decoder as the
// batch size. The floats come back in response order, which for a named step is the order of the
// request and not lane order.
std::vector<float> observations_of(const pb::env::StepResponse& r, std::size_t n) {
  auto decoded = rpc::wire::decode_batched_partial_values(&r.observation(), obs_space(), n);
  EXPECT_TRUE(decoded.has_value());
  std::vector<float> out;
  for (const auto& v : *decoded) out.push_back(value_of(v));
  return out;
}

// The lanes share the one script, so a test changes their behaviour between calls through its own
// pointer after the lanes have moved into the adapter.
std::shared_ptr<WireLaneAdapter> lane_adapter(
    int n, const std::shared_ptr<Script>& script,
    spaces::ValidationPolicy policy = spaces::ValidationPolicy::Warn) {
  return std::make_shared<WireLaneAdapter>(fake_lanes(n, script), policy);
}

TEST(LaneAdapter, StepNamedLanesInListOrder) {
  auto script = std::make_shared<Script>();
  auto adapter = lane_adapter(3, script);
  EXPECT_TRUE(adapter->steps_lanes());
  EXPECT_EQ(adapter->lane_count(), 3u);
  script->episode_len = 1;  // every step ends the episode
  auto out = wait(adapter->step(step_request({0.5f, 0.25f}, {2, 0})));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  const auto& r = out->response;
  EXPECT_EQ(std::vector<std::uint32_t>(r.env_indices().begin(), r.env_indices().end()),
            (std::vector<std::uint32_t>{2, 0}));
  // Each fake adds its lane number to the action, so lane 2 answers 0.5 + 2 = 2.5 and lane 0
  // answers 0.25 + 0. Swapped lanes or actions would give other sums.
  EXPECT_EQ(std::vector<double>(r.rewards().begin(), r.rewards().end()),
            (std::vector<double>{2.5, 0.25}));
  EXPECT_EQ(r.terminated_mask(), std::string("\x01\x01", 2));
  // A mask holds one byte per lane. The explicit length is needed because a C string would end at
  // the first zero byte and compare as empty.
  EXPECT_EQ(r.truncated_mask(), std::string("\x00\x00", 2));
  // Two lanes: the infos hold one map per lane and the done flags.
  const auto& infos = r.infos().entries();
  ASSERT_EQ(infos.size(), 2u);
  const auto& fi = infos.at("final_info").list();
  ASSERT_EQ(fi.items_size(), 2);
  // The list follows the request, so item 0 is lane 2, not lane 0.
  EXPECT_EQ(fi.items(0).map().entries().at("lane").integer(), 2);
  EXPECT_EQ(infos.at("_final_info").list().items(1).bool_(), true);
  // Besides counting the two steps, this empties the script's call list.
  EXPECT_EQ(script->take_calls().size(), 2u);

  // All lanes, one lane's info unchanged.
  script->episode_len = 1000;
  auto all = wait(adapter->step(step_request({0, 0, 0})));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->response.env_indices_size(), 0);
  // Lanes 2 and 0 deliver their autoreset observations; lane 1 steps on.
  EXPECT_EQ(observations_of(all->response, 3), (std::vector<float>{0, 1, 0}));
  auto one = wait(adapter->step(step_request({0}, {1})));
  ASSERT_TRUE(one.has_value());
  // Lane 1 sat out the first step, took its step 1 in the whole-vector step and now takes step 2.
  // A single lane's info is sent as its own map, without the final_info wrapping.
  EXPECT_EQ(one->response.infos().entries().at("t").integer(), 2);
  EXPECT_FALSE(one->response.infos().entries().contains("final_info"));
}

TEST(LaneAdapter, FirstFailingLaneInListOrderWins) {
  auto script = std::make_shared<Script>();
  auto adapter = lane_adapter(2, script);
  // Both lanes fail here, each in its own way, so the error code tells which one the adapter
  // picked: lane 0's rejected action, not lane 1's breakdown.
  script->fail_lane = 1;
  script->bad_action_lane = 0;
  auto out = wait(adapter->step(step_request({0, 0})));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, EnvErrorCode::InvalidAction);
  EXPECT_TRUE(out.error().is_recoverable);
  EXPECT_EQ(out.error().message, "action rejected");
  // With lane 0 healthy again, lane 1's runtime error comes through. It is Internal and not
  // recoverable, unlike the rejected action.
  script->bad_action_lane = -1;
  out = wait(adapter->step(step_request({0, 0})));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, EnvErrorCode::Internal);
  EXPECT_FALSE(out.error().is_recoverable);
  EXPECT_EQ(out.error().message, "lane 1 broke");
  // A lane without an observation fails the count check.
  script->fail_lane = -1;
  // Lane 0 steps without error but brings no observation, so the two lanes yield one between them.
  script->malformed_lane = 0;
  out = wait(adapter->step(step_request({0, 0})));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "env returned 1 observations for 2 envs");
  // Lanes beyond the adapter: the lanes in range still run.
  script->malformed_lane = -1;
  auto four = lane_adapter(4, script);
  // Drops the calls left by the two-lane adapter, which shares this script, so that the last check
  // sees the new adapter's steps alone.
  script->take_calls();
  out = wait(four->step(step_request({0, 0}, {0, 9})));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "lane 9 out of range for 4 lanes");
  EXPECT_EQ(out.error().code, EnvErrorCode::Internal);
  EXPECT_EQ(script->take_calls(), (std::vector<std::string>{"step 0"}));
}

TEST(LaneAdapter, ResetSeedsOptionsAndInfos) {
  auto script = std::make_shared<Script>();
  auto adapter = lane_adapter(6, script);
  pb::env::ResetRequest r;
  r.add_env_indices(4);
  r.add_env_indices(5);
  // One seed for two named lanes: seeds pair with positions in env_indices, so lane 4 gets 7 and
  // lane 5 is reset without a seed.
  r.add_seeds(7);
  (*r.mutable_options()->mutable_entries())["mode"].set_text("x");
  auto out = wait(adapter->reset(r));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  auto calls = script->take_calls();
  std::sort(calls.begin(), calls.end());  // the lanes run in parallel
  EXPECT_EQ(calls, (std::vector<std::string>{"reset 4 seed=7 options", "reset 5 options"}));
  // The options are decoded once: both lanes read the same map.
  ASSERT_EQ(script->options_seen.size(), 2u);
  EXPECT_EQ(script->options_seen[0], script->options_seen[1]);
  // A reset finishes no episode: per-lane infos without a done mask.
  const auto& infos = out->response.infos().entries();
  EXPECT_TRUE(infos.contains("final_info"));
  EXPECT_FALSE(infos.contains("_final_info"));
  // Item 0 belongs to lane 4, the first lane named, whose info carries the seed it was given.
  EXPECT_EQ(infos.at("final_info").list().items(0).map().entries().at("seed").integer(), 7);
}

TEST(LaneAdapter, RenderAndClose) {
  auto script = std::make_shared<Script>();
  auto adapter = lane_adapter(4, script);
  pb::env::RenderRequest r;
  r.add_env_indices(3);
  auto out = wait(adapter->render(r));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->response.frame(), "frame-3");
  // The request's index 3 selects the lane. The lane's own environment is a single one, so it is
  // asked for index 0.
  EXPECT_EQ(script->take_calls(), (std::vector<std::string>{"render 3 index=0"}));
  r.add_env_indices(1);
  // The request now names lanes 3 and 1, and a render of more than one lane is refused.
  auto refused = wait(adapter->render(r));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, EnvErrorCode::Unsupported);

  auto closed = wait(adapter->close());
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->empty());
  // Not sorted, unlike the reset calls above: the closes must arrive in lane order.
  EXPECT_EQ(script->take_calls(),
            (std::vector<std::string>{"close 0", "close 1", "close 2", "close 3"}));
  // A closed adapter still reaches its lanes.
  EXPECT_TRUE(wait(adapter->render(pb::env::RenderRequest())).has_value());
}

TEST(LaneAdapter, CloseGoesOnPastADeadLane) {
  auto script = std::make_shared<Script>();
  auto adapter = lane_adapter(3, script);
  // The exception ends the thread of the lane it is thrown on. The step below names lane 1 alone,
  // so lanes 0 and 2 are untouched.
  script->throw_lane = 1;
  auto died = wait(adapter->step(step_request({0}, {1})));
  ASSERT_FALSE(died.has_value());
  EXPECT_EQ(died.error().message, "lane 1 stopped before answering (its thread panicked?)");
  script->take_calls();
  // The dead lane's failure is the answer; the lanes after it are closed all the same.
  auto closed = wait(adapter->close());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, "lane 1 is no longer running");
  EXPECT_EQ(closed.error().code, EnvErrorCode::Internal);
  // Lane 1 has no entry because its environment can no longer be reached.
  EXPECT_EQ(script->take_calls(), (std::vector<std::string>{"close 0", "close 2"}));
}

TEST(VectorAdapter, StepResetRenderClose) {
  auto script = std::make_shared<Script>();
  auto env = std::make_unique<FakeVectorEnv>(2, script);
  // Kept to read the fake's fields after ownership moves to the adapter; valid as long as the
  // adapter lives.
  auto* raw = env.get();
  WireEnvAdapter adapter(std::move(env), spaces::ValidationPolicy::Warn);
  EXPECT_FALSE(adapter.steps_lanes());
  EXPECT_EQ(adapter.lane_count(), 2u);

  auto step = step_request({0.5f, 0.5f});
  // The largest unsigned 64-bit value does not fit the environment's signed timeout. It must
  // arrive as the signed maximum and not wrap to -1.
  step.set_timeout_ms(18'446'744'073'709'551'615ull);
  auto out = wait(adapter.step(step));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(raw->last_timeout_ms, 9'223'372'036'854'775'807ll);
  // The same action on both lanes gives 0.5 + 0 and 0.5 + 1.
  EXPECT_EQ(std::vector<double>(out->response.rewards().begin(), out->response.rewards().end()),
            (std::vector<double>{0.5, 1.5}));
  EXPECT_TRUE(out->response.infos().entries().at("vector").bool_());
  std::vector<std::string> threads;
  {
    // The environment's thread writes this list, so it is copied under the lock. It must be read
    // before take_calls, which clears it too.
    std::lock_guard g(script->mutex);
    threads = script->threads;
  }
  EXPECT_EQ(threads, (std::vector<std::string>{"tovrel-vector-env", "tovrel-vector-env"}));

  // Lane-naming steps and wrong action counts are refused before the env.
  script->take_calls();
  auto named = wait(adapter.step(step_request({0}, {0})));
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().code, EnvErrorCode::Unsupported);
  EXPECT_EQ(named.error().message,
            "this environment steps its whole vector in lockstep; a step naming lanes "
            "(StepRequest.env_indices) "
            "needs a lane endpoint");
  // A request without any action counts as zero actions against the two lanes. The caller can
  // correct that, hence the recoverable error.
  auto none = wait(adapter.step(pb::env::StepRequest()));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "expected 2 actions, got 0");
  EXPECT_TRUE(none.error().is_recoverable);
  EXPECT_TRUE(script->take_calls().empty());

  // Partial resets go to reset_subset, whose default refuses.
  pb::env::ResetRequest partial;
  partial.add_env_indices(1);
  auto refused = wait(adapter.reset(partial));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, EnvErrorCode::Internal);
  EXPECT_FALSE(refused.error().is_recoverable);
  // Searching backwards from position 0 matches at the start of the message or not at all, so this
  // is a prefix check.
  EXPECT_EQ(refused.error().message.rfind("partial reset of sub-envs [1] is not supported", 0), 0u);
  pb::env::ResetRequest whole;
  whole.add_seeds(3);
  auto reset = wait(adapter.reset(whole));
  ASSERT_TRUE(reset.has_value());
  // Lane 0 takes the single seed and lane 1 has none. The refused partial reset left no call, so
  // it never reached the lanes.
  EXPECT_EQ(script->take_calls(), (std::vector<std::string>{"reset 0 seed=3", "reset 1"}));

  // A malformed result fails the count check; the vector goes on.
  script->malformed_lane = 1;
  auto malformed = wait(adapter.step(step_request({0, 0})));
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().message, "env returned 1 observations for 2 envs");
  script->malformed_lane = -1;
  // An exception becomes an Internal error of that request only.
  script->throw_lane = 0;
  auto thrown = wait(adapter.step(step_request({0, 0})));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().code, EnvErrorCode::Internal);
  EXPECT_EQ(thrown.error().message, "the environment threw an exception: simulator exploded");
  script->throw_lane = -1;
  // The same environment answers again after the throw, whereas a throwing lane of the lane
  // adapter is lost for good.
  EXPECT_TRUE(wait(adapter.step(step_request({0, 0}))).has_value());

  pb::env::RenderRequest render;
  // Index 7 lies beyond the two lanes on purpose: the adapter passes it on unchecked and leaves
  // its meaning to the environment.
  render.add_env_indices(7);
  auto frame = wait(adapter.render(render));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->response.frame(), "vector-frame");
  EXPECT_EQ(script->take_calls().back(), "render vector index=7");

  auto closed = wait(adapter.close());
  ASSERT_TRUE(closed.has_value());
  ASSERT_EQ(closed->size(), 1u);
  EXPECT_EQ((*closed)[0].episode_id(), "closed-episode");
  // The fake reports index -1, which the unsigned wire field cannot hold; it arrives as 0.
  EXPECT_EQ((*closed)[0].env_index(), 0u);
}

TEST(VectorAdapter, QueueTimeAndInnerPhases) {
  auto script = std::make_shared<Script>();
  auto adapter = std::make_shared<WireEnvAdapter>(std::make_unique<FakeVectorEnv>(1, script),
                                                  spaces::ValidationPolicy::Warn);
  script->sleep_ms = 100;
  // Both steps are submitted before either is waited for. They run one after the other, so the
  // second queues for about the 100 ms the first one sleeps. The limits of 50 and 90 ms below
  // leave room for scheduling.
  auto first = adapter->step(step_request({0}));
  auto second = adapter->step(step_request({0}));
  auto a = wait(std::move(first));
  auto b = wait(std::move(second));
  ASSERT_TRUE(a && b);
  EXPECT_GE(b->phases.queue_ns, 50'000'000u);  // waited behind the first step
  EXPECT_GE(a->phases.user_ns, 90'000'000u);
  EXPECT_GE(a->phases.decode_ns, 1u);  // the environment's own decode time moved out of user time
}

TEST(VectorAdapter, DroppingTheAdapterDropsTheEnvironment) {
  auto script = std::make_shared<Script>();
  {
    WireEnvAdapter adapter(std::make_unique<FakeVectorEnv>(1, script),
                           spaces::ValidationPolicy::Warn);
    ASSERT_TRUE(wait(adapter.step(step_request({0}))).has_value());
  }
  // Polled, because the environment's destructor need not have run by the moment the adapter's
  // scope ends.
  EXPECT_TRUE(eventually([&] { return script->destroyed == 1; }));
}

}  // namespace
}  // namespace tovrel::service::testing
