#include <atomic>
#include <mutex>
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

// A free look (an in-process flag) is taken at every turn, the quiet phase
// included, and never costs a poll.
TEST(SpinWait, AFreeLookEndsTheSpinWithoutAPoll) {
  SpinWait s = trained(200us);
  std::atomic<bool> ready{false};
  std::atomic<bool> go{false};
  std::atomic<bool> flag{false};
  std::atomic<Clock::rep> flagged_at{0};
  int polls = 0;
  std::thread peer([&] {
    ready.store(true);
    while (!go.load()) cpu_relax();
    const Deadline at = Clock::now() + 20us;
    while (Clock::now() < at) cpu_relax();
    flagged_at.store(Clock::now().time_since_epoch().count());
    flag.store(true);
  });
  while (!ready.load()) cpu_relax();  // the peer runs and waits for the go
  go.store(true);
  const bool caught = s.spin(
      Clock::now(),
      [&] {
        ++polls;
        return false;
      },
      [&] { return flag.load(); });
  const Deadline ended = Clock::now();
  peer.join();
  if (caught) {
    EXPECT_EQ(polls, 0);  // seen within the quiet phase
  } else {
    // A busy machine kept the peer (or this thread) from running in time.
    EXPECT_TRUE(s.resting() || Deadline(Duration(flagged_at.load())) >= ended - 5us);
  }
}

// An eager spin polls from the start at short gaps, even for a waiter whose
// waits were long, and gives up within kMaxSpin.
TEST(SpinWait, AnEagerSpinPollsAtOnceAndOftenWithinItsBudget) {
  SpinWait s = trained(10ms);
  int polls = 0;
  const Deadline start = Clock::now();
  Deadline first_poll{};
  const bool caught = s.spin(
      start,
      [&] {
        if (first_poll == Deadline{}) first_poll = Clock::now();
        ++polls;
        return false;
      },
      [] { return false; }, /*eager=*/true);
  const Duration spent = Clock::now() - start;
  EXPECT_FALSE(caught);
  if (s.resting()) return;  // this thread lost its CPU: the spin ended early
  ASSERT_NE(first_poll, Deadline{});
  EXPECT_LT(first_poll - start, 50us);
  EXPECT_GE(polls, 20);  // about every kEagerGap
  EXPECT_LT(spent, SpinWait::kMaxSpin + 5ms);
}

TEST(SpinWait, LockSpinningTakesAFreeOrBrieflyHeldLock) {
  std::mutex m;
  {
    std::unique_lock lk(m, std::defer_lock);
    lock_spinning(lk);
    EXPECT_TRUE(lk.owns_lock());
  }
  std::unique_lock held(m);
  std::thread other([&] {
    std::unique_lock lk(m, std::defer_lock);
    lock_spinning(lk);  // spins, then sleeps until the holder lets go
    EXPECT_TRUE(lk.owns_lock());
  });
  std::this_thread::sleep_for(2ms);
  held.unlock();
  other.join();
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
