// Lanes: one thread per environment, jobs in posting order, parallel lanes,
// the merge of infos and timings, and what a lane that dies leaves behind.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "env_fixture.hpp"

namespace tovrel::service::testing {
namespace {

// Drives a LaneEnv over fake environments that share one Script and checks the replies against
// what the fakes recorded there. The Script works both ways: a test sets sleep_ms or throw_lane
// before posting jobs, then reads back calls, threads, closes and destroyed. step and reset hand
// back the answer itself, while post_step hands back a receiver for await_reply, so a test can
// queue several jobs before it waits. The last two tests call batch_infos and fold_phases
// directly, without a lane.
TEST(Lanes, OneNamedThreadPerLane) {
  auto script = std::make_shared<Script>();
  {
    auto lanes = fake_lanes(3, script);
    EXPECT_EQ(lanes.num_lanes(), 3u);
    EXPECT_EQ(lanes.contract(), make_contract(1, AutoresetMode::NextStep));
    for (std::size_t i = 0; i < 3; ++i)
      ASSERT_TRUE(lanes.reset(i, std::nullopt, nullptr, 0).has_value());
    // The lane threads are still running and share the script, hence the lock. Declared after
    // lanes, it is released before lanes is destroyed.
    std::lock_guard g(script->mutex);
    // Each reset was answered before the next was posted, so the recorded order is fixed.
    EXPECT_EQ(script->threads,
              (std::vector<std::string>{"tovrel-lane-0", "tovrel-lane-1", "tovrel-lane-2"}));
  }
  // Dropping the LaneEnv ends the threads, which drop their environments.
  EXPECT_TRUE(eventually([&] { return script->destroyed == 3; }));
}

TEST(Lanes, ContractsMustAgree) {
  auto script = std::make_shared<Script>();
  std::vector<std::unique_ptr<Env>> envs;
  envs.push_back(std::make_unique<FakeEnv>(0, script));
  envs.push_back(std::make_unique<FakeEnv>(1, script));
  // This contract differs from the one lanes 0 and 1 share, so the error names lane 2 against lane
  // 0.
  envs.push_back(std::make_unique<FakeEnv>(2, script, AutoresetMode::NextStep,
                                           make_contract(1, AutoresetMode::NextStep, "Other-v0")));
  auto lanes = LaneEnv::create(std::move(envs));
  ASSERT_FALSE(lanes.has_value());
  EXPECT_EQ(lanes.error().message,
            "lane 2 disagrees with lane 0 on the env contract (spaces, metadata, tags): every lane "
            "of one endpoint "
            "must be the same make()");
  // Nothing started: every environment was dropped here, none was called.
  EXPECT_EQ(script->destroyed, 3);
  EXPECT_TRUE(script->take_calls().empty());

  // Refusing an empty vector means a created LaneEnv has a lane 0 to compare the others with.
  auto empty = LaneEnv::create({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "LaneEnv needs at least one lane");
}

TEST(Lanes, OutOfRangeAndOrder) {
  auto script = std::make_shared<Script>();
  auto lanes = fake_lanes(4, script);
  auto out = lanes.step(5, value(0), 0);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "lane 5 out of range for 4 lanes");
  EXPECT_EQ(out.error().kind, EnvRuntimeError::Kind::Runtime);

  // Jobs of one lane are answered in posting order.
  ASSERT_TRUE(lanes.reset(1, 3, nullptr, 0).has_value());
  // Both steps are posted before either is awaited.
  auto first = lanes.post_step(1, value(0), 0);
  auto second = lanes.post_step(1, value(0), 0);
  auto a = await_reply(1, std::move(first));
  auto b = await_reply(1, std::move(second));
  ASSERT_TRUE(a && b);
  // The observation counts steps since the reset and does not go on from seed 3; swapped answers
  // would read 2, then 1.
  EXPECT_EQ(value_of(*a->result.observation), 1.0f);
  EXPECT_EQ(value_of(*b->result.observation), 2.0f);
  EXPECT_EQ(a->result.reward, 1.0);  // action 0 + lane 1
}

TEST(Lanes, LanesRunInParallel) {
  auto script = std::make_shared<Script>();
  auto lanes = fake_lanes(2, script);
  script->sleep_ms = 200;
  const auto start = std::chrono::steady_clock::now();
  auto a = lanes.post_step(0, value(0), 0);
  auto b = lanes.post_step(1, value(0), 0);
  auto second_on_0 = lanes.post_step(0, value(0), 0);  // waits behind the first
  ASSERT_TRUE(await_reply(0, std::move(a)).has_value());
  ASSERT_TRUE(await_reply(1, std::move(b)).has_value());
  // Taken before waiting for the queued job, which ends at about 400 ms. Run one after the other,
  // a and b would need 400 ms too, so the 390 ms bound tells overlap from a serial run.
  const auto both = std::chrono::steady_clock::now() - start;
  auto queued = await_reply(0, std::move(second_on_0));
  ASSERT_TRUE(queued.has_value());
  // Two 200 ms steps on two lanes overlap; the queued job reports its wait.
  EXPECT_LT(both, std::chrono::milliseconds(390));
  // The job waits for nearly the whole 200 ms step ahead of it, less the moment between the two
  // posts; 150 ms leaves room for that.
  EXPECT_GE(queued->phases.queue_ns, 150'000'000u);
  EXPECT_GE(queued->phases.user_ns, 150'000'000u);  // measured by the lane
}

TEST(Lanes, ThrowingEnvironmentEndsItsLaneOnly) {
  auto script = std::make_shared<Script>();
  auto lanes = fake_lanes(2, script);
  script->throw_lane = 1;
  // The second job has to be queued before the first one throws. Posted to a lane that has already
  // ended, it would get the "no longer running" error that the later step gets.
  script->sleep_ms = 50;
  auto doomed = lanes.post_step(1, value(0), 0);
  auto queued = lanes.post_step(1, value(0), 0);
  auto a = await_reply(1, std::move(doomed));
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message, "lane 1 stopped before answering (its thread panicked?)");
  // The queued job is never run, yet its receiver yields an error instead of blocking forever.
  auto b = await_reply(1, std::move(queued));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message, "lane 1 stopped before answering (its thread panicked?)");
  auto later = lanes.step(1, value(0), 0);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message, "lane 1 is no longer running");
  script->sleep_ms = 0;
  EXPECT_TRUE(lanes.step(0, value(0), 0).has_value());
  // The close stops at the dead lane.
  auto closed = lanes.close(false);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, "lane 1 is no longer running");
  // The one close is lane 0's.
  EXPECT_EQ(script->closes, 1);
}

// Jobs posted to several lanes in turn: each lane answers its own in
// posting order, every one of them on the lane's own thread.
TEST(Lanes, InterleavedJobsKeepEachLanesOrderAndThread) {
  auto script = std::make_shared<Script>();
  {
    auto lanes = fake_lanes(3, script);
    for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(lanes.reset(i, 3, nullptr, 0).has_value());
    std::vector<LaneReplyReceiver<spaces::StepResult>> pending;
    for (int round = 0; round < 3; ++round)
      for (std::size_t i = 0; i < 3; ++i) pending.push_back(lanes.post_step(i, value(0), 0));
    // Receivers were stored round by round, so k gives back lane k % 3 and round k / 3: k = 7 is
    // lane 1 in round 2, which expects observation 3.
    for (std::size_t k = 0; k < pending.size(); ++k) {
      auto got = await_reply(k % 3, std::move(pending[k]));
      ASSERT_TRUE(got.has_value()) << got.error().message;
      // Each lane's steps in posting order: observations 1, 2, 3 after the reset.
      const int round = static_cast<int>(k / 3);
      EXPECT_EQ(value_of(*got->result.observation), static_cast<float>(round + 1)) << k;
    }
    std::lock_guard g(script->mutex);
    // calls and threads are parallel lists, one entry per call; unequal sizes would make the
    // indexing below run out of range.
    ASSERT_EQ(script->calls.size(), script->threads.size());
    // 3 resets and 9 steps.
    EXPECT_EQ(script->threads.size(), 12u);
    for (std::size_t k = 0; k < script->calls.size(); ++k) {
      const std::string& call = script->calls[k];  // "step 2", "reset 0 seed=3"
      // Lanes interleave freely, so the lane is read from the call text, not from k: "reset 0
      // seed=3" gives "0". Only one character is taken, which limits this to lanes 0 to 9.
      EXPECT_EQ(script->threads[k], "tovrel-lane-" + call.substr(call.find(' ') + 1, 1)) << call;
    }
  }
  EXPECT_TRUE(eventually([&] { return script->destroyed == 3; }));
}

TEST(Lanes, BatchInfos) {
  const MetaMap m{{"k", MetaValue::integer(1)}};
  const auto list_of = [](const MetaMap& map, const char* key) {
    return std::get<spaces::MetaList>(map.at(key).value);
  };
  std::vector<bool> mask{false, true};
  // Two lanes merge into two lists with one entry per lane: final_info, with an empty map for the
  // lane without infos, and _final_info, a copy of the mask.
  auto merged = batch_infos({std::nullopt, m}, &mask);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->size(), 2u);
  EXPECT_EQ(list_of(*merged, "final_info"),
            (spaces::MetaList{MetaValue::map(MetaMap{}), MetaValue::map(m)}));
  EXPECT_EQ(list_of(*merged, "_final_info"),
            (spaces::MetaList{MetaValue::boolean(false), MetaValue::boolean(true)}));
  // Without a mask every lane is marked true, even lane 0, which had no infos.
  auto unmasked = batch_infos({std::nullopt, m}, nullptr);
  EXPECT_EQ(list_of(*unmasked, "_final_info"),
            (spaces::MetaList{MetaValue::boolean(true), MetaValue::boolean(true)}));
  // No infos in any lane gives no map at all, although the mask marks lane 1.
  EXPECT_FALSE(batch_infos({std::nullopt, std::nullopt}, &mask).has_value());
  // A single lane's map passes through unchanged, without the final_info wrapping.
  EXPECT_EQ(batch_infos({m}, nullptr), std::optional<MetaMap>(m));
  EXPECT_FALSE(batch_infos({std::nullopt}, nullptr).has_value());
}

TEST(Lanes, FoldPhases) {
  EXPECT_EQ(fold_phases({}), proto::EndpointPhases{});
  proto::EndpointPhases a, b;
  a.user_ns = 5;
  a.decode_ns = 1;
  a.queue_ns = 4;
  a.in_flight = 9;
  b.user_ns = 2;
  b.encode_ns = 3;
  b.queue_ns = 8;
  const proto::EndpointPhases one[] = {a};
  // One lane's phases come back as they are, in_flight 9 included and no skew added.
  EXPECT_EQ(fold_phases(one), a);
  const proto::EndpointPhases two[] = {a, b};
  auto f = fold_phases(two);
  // User time is summed over the lanes: 5 + 2.
  EXPECT_EQ(f.user_ns, 7u);
  EXPECT_EQ(f.decode_ns, 1u);
  EXPECT_EQ(f.encode_ns, 3u);
  // Queue time is the larger of 4 and 8, not their sum.
  EXPECT_EQ(f.queue_ns, 8u);
  // The skew is the gap between the lanes' user times: 5 - 2.
  EXPECT_EQ(f.lane_skew_ns, std::optional<std::uint64_t>(3));
  // With more than one lane, in_flight is not carried over.
  EXPECT_EQ(f.in_flight, 0u);
  const proto::EndpointPhases zeros[] = {proto::EndpointPhases{}, proto::EndpointPhases{}};
  // Lanes that measured nothing give no skew rather than a skew of 0.
  EXPECT_FALSE(fold_phases(zeros).lane_skew_ns.has_value());
  proto::EndpointPhases huge;
  huge.user_ns = std::numeric_limits<std::uint64_t>::max();
  const proto::EndpointPhases big[] = {huge, huge};
  // The sum saturates; plain unsigned addition would wrap to the maximum minus 1.
  EXPECT_EQ(fold_phases(big).user_ns, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace tovrel::service::testing
