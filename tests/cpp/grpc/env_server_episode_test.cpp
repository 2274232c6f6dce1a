// The episode tracker.
#include <gtest/gtest.h>

#include "tovrel/grpc/env/episode.hpp"

namespace tovrel::rpc::env {
namespace {

TEST(EpisodeTracker, SecondResetInterruptsTheOpenEpisodeAsTruncated) {
  EpisodeTracker t;
  // Read before the first start, on the clock the tracker stamps with, so the record's start time
  // has a lower bound.
  const auto before = episode_clock_ns();
  t.start_episode(2, 7, "ep-a");
  t.record_step(2, 1.5);
  t.record_step(2, 2.0);
  // Lane 2 still has ep-a open, so this start closes it into the interrupted buffer with its
  // totals so far: 2 steps and 1.5 + 2.0 = 3.5.
  t.start_episode(2, std::nullopt, "ep-b");

  auto interrupted = t.take_interrupted();
  ASSERT_EQ(interrupted.size(), 1u);
  const auto& m = interrupted[0];
  EXPECT_EQ(m.episode_id(), "ep-a");
  EXPECT_TRUE(m.has_seed());
  EXPECT_EQ(m.seed(), 7);
  EXPECT_EQ(m.env_index(), 2u);
  EXPECT_EQ(m.step_count(), 2);
  EXPECT_DOUBLE_EQ(m.cumulative_reward(), 3.5);
  EXPECT_FALSE(m.terminated());
  EXPECT_TRUE(m.truncated());
  EXPECT_FALSE(m.has_final_info());
  EXPECT_GE(m.start_timestamp_ns(), before);
  EXPECT_GE(m.end_timestamp_ns(), m.start_timestamp_ns());
  // Taking the records also empties the buffer, so a record is handed out once.
  EXPECT_TRUE(t.take_interrupted().empty());

  // The new episode has no seed and counts from zero.
  ASSERT_NE(t.active(2), nullptr);
  EXPECT_EQ(t.active(2)->episode_id, "ep-b");
  EXPECT_FALSE(t.active(2)->seed.has_value());
  EXPECT_EQ(t.active(2)->step_count, 0);
}

TEST(EpisodeTracker, InterruptedBufferKeepsTheNewestHundredAndCountsTheDropped) {
  EpisodeTracker t;
  t.start_episode(0, std::nullopt, "ep-0");
  // The 101 restarts interrupt ep-0 to ep-100, which is 101 records for 100 places, so one is
  // dropped. ep-101 is still open and not in the buffer.
  for (int i = 1; i <= 101; ++i) t.start_episode(0, std::nullopt, "ep-" + std::to_string(i));
  EXPECT_EQ(t.interrupted_count(), kInterruptedEpisodeCap);
  EXPECT_EQ(t.dropped(), 1u);
  auto records = t.take_interrupted();
  ASSERT_EQ(records.size(), 100u);
  EXPECT_EQ(records.front().episode_id(), "ep-1");  // ep-0 was pushed out
  EXPECT_EQ(records.back().episode_id(), "ep-100");
  // Taking the records sets the drop count back to zero as well.
  EXPECT_EQ(t.dropped(), 0u);
  EXPECT_TRUE(t.take_interrupted().empty());
}

TEST(EpisodeTracker, CompleteAllReturnsInterruptedThenOpenEpisodesInLaneOrder) {
  EpisodeTracker t;
  EXPECT_TRUE(t.complete_all("empty").empty());

  // Started out of order, so that the sorted result below can't come from insertion order.
  for (std::uint32_t lane : {9u, 3u, 0u, 5u})
    t.start_episode(lane, std::nullopt, "lane-" + std::to_string(lane));
  t.start_episode(3, std::nullopt, "lane-3b");  // interrupts lane-3
  // Lane 7 has no episode, just the flag. It adds no record, but complete_all must still clear it.
  t.mark_pending_autoreset(7);

  auto all = t.complete_all("client close");
  std::vector<std::string> ids;
  for (const auto& m : all) {
    ids.push_back(m.episode_id());
    EXPECT_TRUE(m.truncated());
    EXPECT_FALSE(m.terminated());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"lane-3", "lane-0", "lane-3b", "lane-5", "lane-9"}));
  EXPECT_EQ(t.active_count(), 0u);
  EXPECT_FALSE(t.pending_autoreset(7));
  EXPECT_TRUE(t.complete_all("again").empty());
}

TEST(EpisodeTracker, StepWithoutOpenEpisodeChangesNothingAndStartClearsPendingAutoreset) {
  EpisodeTracker t;
  // Lane 4 has no open episode, and a step must not create one.
  t.record_step(4, 1.0);
  EXPECT_EQ(t.active(4), nullptr);
  t.mark_pending_autoreset(4);
  // An empty id is still a real episode, and complete_all returns it.
  t.start_episode(4, std::nullopt, "");
  EXPECT_FALSE(t.pending_autoreset(4));
  auto all = t.complete_all("x");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].episode_id(), "");
  EXPECT_FALSE(all[0].has_seed());
}

}  // namespace
}  // namespace tovrel::rpc::env
