#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/exec/spin.hpp"

namespace tovrel::exec {
namespace {

using namespace std::chrono_literals;

// A clock that stands still except where the spin pauses (one microsecond a
// turn), and a core count the test chooses.
// The run delay is the test's to set too (calm unless it moves it).
struct FakeWorld {
  Duration t{};
  int cores = 8;
  RunDelay delay{nullptr, Duration::zero()};
};
struct FakeEnv {
  FakeWorld* w = nullptr;
  Deadline now() const noexcept { return Deadline(w->t); }
  void relax() const noexcept { w->t += 1us; }
  int cores() const noexcept { return w->cores; }
  RunDelay run_delay() const noexcept { return w->delay; }
};
using FakeSpin = BasicSpinPolicy<FakeEnv>;

// Spinning is on by default in the program; these tests look at the spin
// whatever another test left it at.
class SpinPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { set_spinning(true); }
  void TearDown() override { set_spinning(true); }
};

// One spin through the fake world: the fake times (us, from the spin's
// start) of its polls and of its cheap looks; `poll_at` / `flag_at` are the
// fake times from which the poll / the cheap look finds the event.
struct Spun {
  bool caught = false;
  std::vector<long> polls;
  int looks = 0;
  long spent = 0;
};
Spun run(FakeSpin& s, FakeWorld& w, Duration poll_at = Duration::max(),
         Duration flag_at = Duration::max()) {
  Spun r;
  const Duration start = w.t;
  const auto us = [&] {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(w.t - start).count());
  };
  r.caught = s.spin(
      [&] {
        r.polls.push_back(us());
        return w.t - start >= poll_at;
      },
      [&] {
        ++r.looks;
        return w.t - start >= flag_at;
      });
  r.spent = us();
  return r;
}

std::vector<long> every_gap_until(long last) {
  std::vector<long> v;
  for (long t = 0; t <= last; t += 5) v.push_back(t);
  return v;
}

TEST_F(SpinPolicyTest, PollsFromTheStartEveryGapUntilTheBudgetIsSpent) {
  static_assert(FakeSpin::kBudget == 500us && FakeSpin::kPollGap == 5us);
  FakeWorld w;
  FakeSpin s(FakeEnv{&w});
  const Spun r = run(s, w);
  EXPECT_FALSE(r.caught);
  EXPECT_EQ(r.polls, every_gap_until(495));
  EXPECT_EQ(r.spent, 500);
  EXPECT_EQ(r.looks, 501);  // one cheap look at every turn, the last one included
}

TEST_F(SpinPolicyTest, EndsAtTheFirstLookThatFindsTheEvent) {
  struct Case {
    const char* what;
    Duration poll_at, flag_at;
    bool caught;
    std::vector<long> polls;
    long spent;
  };
  const std::vector<Case> cases = {
      // An answer already there is taken by the very first poll.
      {"answer already there", 0us, Duration::max(), true, {0}, 0},
      {"poll finds it at 12us", 12us, Duration::max(), true, {0, 5, 10, 15}, 15},
      // The flag is seen at the turn it is set, without waiting for a poll.
      {"flag set at 7us", Duration::max(), 7us, true, {0, 5}, 7},
      {"flag set at once", Duration::max(), 0us, true, {}, 0},
      {"flag set at the last turn", Duration::max(), 500us, true, every_gap_until(495), 500},
      {"poll would find it after the budget", 500us, Duration::max(), false, every_gap_until(495),
       500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWorld w;
    FakeSpin s(FakeEnv{&w});
    const Spun r = run(s, w, c.poll_at, c.flag_at);
    EXPECT_EQ(r.caught, c.caught);
    EXPECT_EQ(r.polls, c.polls);
    EXPECT_EQ(r.spent, c.spent);
  }
}

TEST_F(SpinPolicyTest, GivesUpAfterMissesInARowAndTriesAgainAfterSkippedWaits) {
  FakeWorld w;
  FakeSpin s(FakeEnv{&w});
  for (int i = 0; i < FakeSpin::kMaxMisses; ++i) {
    EXPECT_FALSE(s.given_up());
    EXPECT_EQ(run(s, w).polls.size(), 100u);
  }
  EXPECT_TRUE(s.given_up());
  const auto skip_all = [&] {
    for (int i = 0; i < FakeSpin::kSkipWaits; ++i) {
      const Spun r = run(s, w, 0us, 0us);  // the event is even there: no look at all
      ASSERT_FALSE(r.caught) << "wait " << i;
      ASSERT_TRUE(r.polls.empty());
      ASSERT_EQ(r.looks, 0);
      ASSERT_EQ(r.spent, 0);
    }
  };
  skip_all();
  // The wait after the skipped ones tries again; its miss gives up at once.
  EXPECT_EQ(run(s, w).polls.size(), 100u);
  EXPECT_TRUE(s.given_up());
  skip_all();
  // This time the try catches: the give-up ends, and spins go on as before.
  EXPECT_TRUE(run(s, w, 30us).caught);
  EXPECT_FALSE(s.given_up());
  for (int i = 0; i < FakeSpin::kMaxMisses - 1; ++i) EXPECT_FALSE(run(s, w).caught);
  EXPECT_FALSE(s.given_up());
  EXPECT_EQ(run(s, w, 0us).polls, std::vector<long>{0});
}

// A look that comes back more than kLostCpu after the one before: the thread
// was off its CPU. The spin ends there, a miss; whether another thread of
// this machine had the core (the thread's run delay grew) decides whether the
// waiter rests too. A vCPU stopped by the hypervisor, or an interrupt, adds no
// run delay.
TEST_F(SpinPolicyTest, ASpinnerThatLosesItsCpuMissesAndRestsWhenAnotherThreadHadTheCore) {
  static_assert(FakeSpin::kLostCpu == 50us);
  struct Case {
    const char* what;
    Duration pause;  // off the CPU within the second poll
    Duration delay;  // of which waiting for a CPU (run delay)
    bool lost, rests;
  };
  const std::vector<Case> cases = {
      {"a pause of 49us is not lost", 49us, 0us, false, false},
      {"the hypervisor stopped the vCPU", 50us, 0us, true, false},
      {"an interrupt took 2ms", 2ms, 0us, true, false},
      // Over 1/20 of the 56us since the window opened (at this wait).
      {"another thread had the core", 50us, 50us, true, true},
      {"a little of the pause waiting for a CPU", 50us, 2us, true, false},
      {"just over 1/20 of the window waiting for a CPU", 50us, 3us, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWorld w;
    FakeSpin s(FakeEnv{&w});
    std::vector<long> polls;
    const Duration start = w.t;
    const bool caught = s.spin([&] {
      polls.push_back(static_cast<long>((w.t - start) / 1us));
      if (polls.size() == 2) {
        w.t += c.pause;
        w.delay.delay += c.delay;
      }
      return false;
    });
    EXPECT_FALSE(caught);
    EXPECT_FALSE(s.given_up());  // one miss
    EXPECT_EQ(s.resting(), c.rests);
    if (!c.lost) {
      // The spin goes on to the end of its budget: polls at 0, 5, then 55
      // to 495.
      EXPECT_EQ(polls.size(), 2u + 89u);
      continue;
    }
    EXPECT_EQ(polls, (std::vector<long>{0, 5}));
    EXPECT_EQ(w.t - start, 5us + c.pause + 1us);  // the look after the pause ends it
    // The next wait spins unless the waiter rests (then it blocks at once,
    // until the rest ends).
    EXPECT_EQ(run(s, w, 0us).caught, !c.rests);
    if (c.rests) {
      w.t = start + 5us + c.pause + 1us + FakeSpin::kFirstRest;
      EXPECT_TRUE(run(s, w, 0us).caught);
      EXPECT_FALSE(s.resting());
    }
  }
}

// Lost CPUs count as misses: three in a row give up as three misses do.
TEST_F(SpinPolicyTest, LostCpusInARowGiveUp) {
  FakeWorld w;
  FakeSpin s(FakeEnv{&w});
  for (int i = 0; i < FakeSpin::kMaxMisses; ++i) {
    EXPECT_FALSE(s.given_up());
    int polls = 0;
    EXPECT_FALSE(s.spin([&] {
      if (++polls == 1) w.t += 100us;
      return false;
    }));
    EXPECT_EQ(polls, 1);
  }
  EXPECT_TRUE(s.given_up());
  EXPECT_FALSE(s.resting());
  for (int i = 0; i < FakeSpin::kSkipWaits; ++i) EXPECT_FALSE(s.spin([] { return true; }));
  EXPECT_TRUE(s.spin([] { return true; }));
}

TEST_F(SpinPolicyTest, OnlyMissesInARowGiveUp) {
  FakeWorld w;
  FakeSpin s(FakeEnv{&w});
  // Miss, miss, catch (by the flag), repeated: never three misses in a row.
  for (int round = 0; round < 10; ++round) {
    EXPECT_FALSE(run(s, w).caught);
    EXPECT_FALSE(run(s, w).caught);
    EXPECT_TRUE(run(s, w, Duration::max(), 150us).caught);
    EXPECT_FALSE(s.given_up());
  }
}

TEST_F(SpinPolicyTest, NeverSpinsWhenTheProcessMayUseOneCore) {
  for (const int cores : {1, 2, 8}) {
    SCOPED_TRACE(cores);
    FakeWorld w;
    w.cores = cores;
    FakeSpin s(FakeEnv{&w});
    for (int i = 0; i < 2 * FakeSpin::kMaxMisses; ++i) {
      const Spun r = run(s, w, 20us);
      EXPECT_EQ(r.caught, cores > 1);
      EXPECT_EQ(r.polls.size(), cores > 1 ? 5u : 0u);
      if (cores == 1) {
        EXPECT_EQ(r.looks, 0);
      }
    }
    // Not spinning for want of cores is no miss: the spin resumes at once
    // when the process gets a second core.
    w.cores = 2;
    EXPECT_TRUE(run(s, w, 20us).caught);
  }
}

TEST(SpinSwitch, SpinningIsOnUntilTurnedOff) {
  FakeWorld w;
  FakeSpin s(FakeEnv{&w});
  EXPECT_TRUE(spinning());
  EXPECT_EQ(run(s, w, 0us).polls, std::vector<long>{0});
  set_spinning(false);
  EXPECT_TRUE(run(s, w, 0us).polls.empty());
  set_spinning(true);
}

TEST_F(SpinPolicyTest, TheProcessWideSwitchTurnsEverySpinOff) {
  FakeWorld w;
  FakeSpin s(FakeEnv{&w});
  set_spinning(false);
  const Spun off = run(s, w, 0us, 0us);
  set_spinning(true);
  EXPECT_FALSE(off.caught);
  EXPECT_TRUE(off.polls.empty());
  EXPECT_EQ(off.looks, 0);
  EXPECT_EQ(run(s, w, 0us).polls, std::vector<long>{0});
}

// One wait (a spin whose first poll would catch), then `gap` on the fake
// clock in which the thread waits `delay` for a CPU. True when it spun.
bool step(FakeSpin& s, FakeWorld& w, Duration gap = 1ms, Duration delay = 0us) {
  const bool spun = !run(s, w, 0us).polls.empty();
  w.t += gap;
  w.delay.delay += delay;
  return spun;
}
int steps(FakeSpin& s, FakeWorld& w, int n, Duration gap, Duration delay) {
  int spun = 0;
  for (int i = 0; i < n; ++i) spun += step(s, w, gap, delay) ? 1 : 0;
  return spun;
}

// Windows of 64 waits 1ms apart: 64ms of wall time; 100us of run delay a
// wait is 10% of it (busy).
TEST_F(SpinPolicyTest, RestsWhileTheThreadWaitsForACpuAndDoublesTheRest) {
  static_assert(FakeSpin::kWindowWaits == 64 && FakeSpin::kDelayShare == 20);
  static_assert(FakeSpin::kFirstRest == 100ms);
  FakeWorld w;
  FakeSpin s(FakeEnv{&w});
  EXPECT_EQ(steps(s, w, 64, 1ms, 100us), 64);
  EXPECT_FALSE(s.resting());
  // The next wait judges the window: busy, so it blocks at once and rests.
  const Duration judged = w.t;
  EXPECT_FALSE(step(s, w, 0us));
  EXPECT_TRUE(s.resting());
  w.t = judged + 100ms - 1us;
  EXPECT_FALSE(step(s, w, 0us));
  // The wait at the end of the rest spins and opens the next window; busy
  // again, it rests twice as long.
  w.t = judged + 100ms;
  EXPECT_EQ(steps(s, w, 64, 1ms, 100us), 64);
  const Duration judged2 = w.t;
  EXPECT_FALSE(step(s, w, 0us));
  w.t = judged2 + 200ms - 1us;
  EXPECT_FALSE(step(s, w, 0us));
  w.t = judged2 + 200ms;
  // A calm window ends the doubling: the next busy one rests 100ms again.
  EXPECT_EQ(steps(s, w, 64, 1ms, 0us), 64);
  EXPECT_TRUE(step(s, w, 1ms, 100us));  // judged calm; the first wait of the next window
  EXPECT_FALSE(s.resting());
  EXPECT_EQ(steps(s, w, 63, 1ms, 100us), 63);
  const Duration judged3 = w.t;
  EXPECT_FALSE(step(s, w, 0us));
  w.t = judged3 + 100ms;
  EXPECT_TRUE(step(s, w, 0us));
}

TEST_F(SpinPolicyTest, TheRestGrowsUpToItsLongest) {
  static_assert(FakeSpin::kLongestRest == 10s);
  FakeWorld w;
  FakeSpin s(FakeEnv{&w});
  Duration rest = 100ms;
  for (int busy = 0; busy < 10; ++busy) {
    SCOPED_TRACE(busy);
    ASSERT_EQ(steps(s, w, 64, 1ms, 100us), 64);
    const Duration judged = w.t;
    ASSERT_FALSE(step(s, w, 0us));
    w.t = judged + rest - 1us;
    ASSERT_FALSE(step(s, w, 0us));
    w.t = judged + rest;
    rest = std::min<Duration>(rest * 2, 10s);
    if (busy >= 7) {
      ASSERT_EQ(rest, 10s);  // 100ms * 2^7 > 10s
    }
  }
}

TEST_F(SpinPolicyTest, WhatTheRunDelayRuleJudges) {
  struct Case {
    const char* what;
    Duration delay;     // run delay over the 64ms window
    bool other_thread;  // the role moved to another thread within the window
    bool unreadable;    // the statistics cannot be read
    bool rests;
  };
  const std::vector<Case> cases = {
      {"5% exactly is calm", 3200us, false, false, false},
      {"just over 5% is busy", 3201us, false, false, true},
      {"another thread's figure is no judgement", 60ms, true, false, false},
      {"unreadable statistics", 60ms, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWorld w;
    int a = 0, b = 0;
    w.delay.thread = &a;
    if (c.unreadable) w.delay.delay = Duration(-1);
    FakeSpin s(FakeEnv{&w});
    ASSERT_EQ(steps(s, w, 64, 1ms, 0us), 64);
    if (!c.unreadable) w.delay.delay += c.delay;
    if (c.other_thread) w.delay.thread = &b;
    EXPECT_EQ(step(s, w, 0us), !c.rests);
    EXPECT_EQ(s.resting(), c.rests);
  }
}

TEST(ThreadRunDelay, ReadsThisThreadsFigure) {
  const RunDelay first = thread_run_delay();
  if (first.delay < Duration::zero()) GTEST_SKIP() << "no scheduler statistics here";
  EXPECT_EQ(thread_run_delay().thread, first.thread);
  EXPECT_GE(thread_run_delay().delay, first.delay);
  RunDelay other;
  std::thread([&] { other = thread_run_delay(); }).join();
  EXPECT_NE(other.thread, first.thread);
  EXPECT_GE(other.delay, Duration::zero());
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Every waiting thread looks at its run delay. A descriptor kept open per
// thread for that made a server of thousands of lane threads run out of
// descriptors for its sockets.
TEST(ThreadRunDelay, KeepsNoDescriptorPerThread) {
  const std::size_t before = open_descriptors();
  constexpr int kThreads = 32;
  std::atomic<int> looked{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      (void)thread_run_delay();
      looked.fetch_add(1);
      while (!done.load()) std::this_thread::sleep_for(1ms);
    });
  }
  while (looked.load() < kThreads) std::this_thread::sleep_for(1ms);
  (void)thread_run_delay();
  const std::size_t during = open_descriptors();
  done.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(during, before);
}

int affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(::getpid(), sizeof set, &set) != 0) return -1;
  return CPU_COUNT(&set);
}

// The cores come from the process's CPU affinity, not from the machine: a
// process pinned to one core (in a child of its own, whose first look at
// the cores comes after the pinning) does not spin, with the real clock.
TEST_F(SpinPolicyTest, CountsTheCoresOfTheProcessAffinity) {
  // The child runs this test again up to the statement: nothing before it
  // may look at the cores.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cpu_set_t set;
        CPU_ZERO(&set);
        ::sched_getaffinity(::getpid(), sizeof set, &set);
        int first = 0;
        while (!CPU_ISSET(first, &set)) ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        if (::sched_setaffinity(::getpid(), sizeof set, &set) != 0) std::_Exit(2);
        if (usable_cores() != 1) std::_Exit(3);
        SpinPolicy s;
        int polls = 0;
        const bool caught = s.spin([&] {
          ++polls;
          return true;
        });
        std::_Exit(caught || polls != 0 ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(usable_cores(), affinity_count());
}

TEST_F(SpinPolicyTest, ARealSpinCatchesAFlagSetByAnotherThread) {
  if (usable_cores() < 2) GTEST_SKIP() << "no spin on one core";
  SpinPolicy s;
  std::atomic<bool> flag{false};
  std::atomic<bool> started{false};
  std::thread peer([&] {
    while (!started.load()) cpu_relax();
    flag.store(true);
  });
  // The flag is set within the budget unless a loaded machine keeps the
  // peer from running; a miss then blocks, as it should, and a later spin
  // (the flag stays set) catches at its first look — the next one, or after
  // a rest when the spinner lost its CPU to other threads.
  started.store(true);
  bool caught = s.spin([] { return false; }, [&] { return flag.load(); });
  peer.join();
  const Deadline until = Clock::now() + 30s;
  while (!caught && Clock::now() < until) {
    if (s.resting()) std::this_thread::sleep_for(10ms);
    caught = s.spin([] { return false; }, [&] { return flag.load(); });
  }
  EXPECT_TRUE(caught);
}

}  // namespace
}  // namespace tovrel::exec
