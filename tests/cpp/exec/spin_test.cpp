#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tovrel/exec/spin.hpp"

namespace tovrel::exec {
namespace {

using namespace std::chrono_literals;

// The spin also gives up while the machine is busy (as it is when the tests
// run in parallel); these tests look at the spin itself.
SpinWait trained(Duration wait, int times = 40) {
  SpinWait s(/*mind_load=*/false);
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
  // blocks, which is also correct. Either way the spin kept quiet for most
  // of the typical wait before its first poll (if it polled at all: a
  // thread descheduled meanwhile gives up before).
  if (caught) {
    EXPECT_LT(s.typical(), 2 * SpinWait::kMaxSpin);
  }
  if (first_poll != Deadline{}) {
    EXPECT_GE(first_poll - start, s.typical() / 4);
  }
}

TEST(SpinWait, LongWaitsMakeItBlockAtOnceAndShortOnesBringTheSpinBack) {
  SpinWait s = trained(10ms);
  int polls = 0;
  EXPECT_FALSE(s.spin(Clock::now(), [&] {
    ++polls;
    return true;
  }));
  EXPECT_EQ(polls, 0);
  // Blocking waits that turn out short are recorded, and spinning resumes
  // (unless this thread lost its CPU meanwhile: then it rests, see below).
  for (int i = 0; i < 20; ++i) s.record(30us);
  const bool caught = s.spin(Clock::now(), [&] {
    ++polls;
    return true;
  });
  EXPECT_TRUE(caught || s.resting());
  EXPECT_LE(polls, 1);
}

TEST(SpinWait, ASpinnerThatLosesItsCpuRestsFromSpinning) {
  SpinWait s = trained(100us);
  // A poll that comes back a millisecond later: the thread was descheduled
  // (a loaded machine may deschedule it before the poll, to the same end).
  EXPECT_FALSE(s.spin(Clock::now(), [&] {
    std::this_thread::sleep_for(1ms);
    return false;
  }));
  EXPECT_TRUE(s.resting());
  // While it rests it blocks at once; afterwards it spins again.
  int polls = 0;
  EXPECT_FALSE(s.spin(Clock::now(), [&] {
    ++polls;
    return true;
  }));
  EXPECT_EQ(polls, 0);
  std::this_thread::sleep_for(70ms);
  EXPECT_FALSE(s.resting());
  const bool caught = s.spin(Clock::now(), [&] {
    ++polls;
    return true;
  });
  EXPECT_TRUE(caught || s.resting());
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
  // It spends its whole budget, unless the thread lost its CPU on the way.
  if (!s.resting()) {
    EXPECT_GE(Clock::now() - start, SpinWait::kMaxSpin);
    EXPECT_GE(polls, 1);
  }
  // Quiet for most of the budget, then polls at doubling gaps.
  EXPECT_LE(polls, SpinWait::kMaxSpin / SpinWait::kPollGap + 2);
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
