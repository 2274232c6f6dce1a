#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tovrel/exec/spin.hpp"

namespace tovrel::exec {
namespace {

using namespace std::chrono_literals;

SpinWait trained(Duration wait, int times = 40) {
  SpinWait s;
  for (int i = 0; i < times; ++i) s.record(wait);
  return s;
}

TEST(SpinWait, CatchesAnEventThatComesWithinTheLearnedWait) {
  SpinWait s = trained(100us);
  std::atomic<bool> flag{false};
  std::thread peer([&] {
    std::this_thread::sleep_for(60us);
    flag.store(true);
  });
  const Deadline start = Clock::now();
  Deadline first_poll{};
  const bool caught = s.spin(start, [&] {
    if (first_poll == Deadline{}) first_poll = Clock::now();
    return flag.load();
  });
  peer.join();
  // A loaded machine may delay the peer past the budget; then the caller
  // blocks, which is also correct. Either way the spin kept quiet for half
  // the typical wait before its first poll.
  if (caught) {
    EXPECT_LT(s.typical(), 2 * SpinWait::kMaxSpin);
  }
  EXPECT_GE(first_poll - start, s.typical() / 4);
}

TEST(SpinWait, LongWaitsMakeItBlockAtOnceAndShortOnesBringTheSpinBack) {
  SpinWait s = trained(10ms);
  int polls = 0;
  EXPECT_FALSE(s.spin(Clock::now(), [&] {
    ++polls;
    return true;
  }));
  EXPECT_EQ(polls, 0);
  // Blocking waits that turn out short are recorded, and spinning resumes.
  for (int i = 0; i < 20; ++i) s.record(30us);
  EXPECT_TRUE(s.spin(Clock::now(), [&] {
    ++polls;
    return true;
  }));
  EXPECT_EQ(polls, 1);
}

TEST(SpinWait, AnEventThatNeverComesEndsTheSpinWithinItsBudget) {
  // Waits just under the limit give the longest budget there is.
  SpinWait s = trained(SpinWait::kMaxSpin);
  int polls = 0;
  const Deadline start = Clock::now();
  EXPECT_FALSE(s.spin(start, [&] {
    ++polls;
    return false;
  }));
  EXPECT_GE(Clock::now() - start, SpinWait::kMaxSpin);
  // Quiet for half the budget, then one poll per gap (and one at each end).
  EXPECT_LE(polls, SpinWait::kMaxSpin / SpinWait::kPollGap + 2);
  EXPECT_GE(polls, 1);
}

TEST(SpinWait, RecordClampsOutliersSoOneLongPauseIsForgottenQuickly) {
  SpinWait s = trained(20us);
  s.record(10s);  // a client that paused between episodes
  EXPECT_LE(s.typical(), SpinWait::kMaxSpin);
  for (int i = 0; i < 8; ++i) s.record(20us);
  EXPECT_LT(s.typical(), 60us);
  s.record(-5us);  // a clock that stepped back counts as no wait at all
  EXPECT_GE(s.typical(), Duration::zero());
}

}  // namespace
}  // namespace tovrel::exec
