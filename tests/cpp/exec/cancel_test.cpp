/*
 * Exercises CancellationToken with real threads: waits, callbacks, parent and child tokens, and
 * the races between them. Copies of a token share one state, so the tests hand copies or
 * references to other threads, cancel in one place and check what the others saw. The first
 * cancel() returns true and runs the callbacks still registered; resetting a CancelRegistration
 * takes its callback out, waiting first if it is running on another thread. Counters touched by
 * several threads are atomic, while the plain vectors that record callback order are filled on the
 * test's own thread.
 */
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/exec/cancel.hpp"

#include "test_util.hpp"

namespace tovrel::exec {
namespace {

using namespace std::chrono_literals;
using testing::elapsed_ms;
using testing::eventually;

TEST(CancellationToken, CancelWakesEveryWaiterOnce) {
  CancellationToken token;
  constexpr int kWaiters = 8;
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // Some waiters may get going only after cancel() has run. The wait must return true for them
    // too, so the final count does not depend on timing.
    waiters.emplace_back([token, &woke] {  // copies share the state
      if (token.wait_until(kNoDeadline)) ++woke;
    });
  }
  EXPECT_TRUE(token.cancel());
  EXPECT_FALSE(token.cancel());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), kWaiters);
  EXPECT_TRUE(token.is_cancelled());
  // On a cancelled token even a zero timeout returns true: the cancellation counts ahead of the
  // expired deadline.
  EXPECT_TRUE(token.wait_for(0ms));
}

TEST(CancellationToken, TimedWaitReturnsFalseAfterDeadline) {
  CancellationToken token;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(token.wait_for(100ms));
  // The 5 ms of slack tolerates coarse timing; the wide upper bound catches only a wait that runs
  // on far past its deadline.
  EXPECT_GE(elapsed_ms(t0), 95ms);
  EXPECT_LT(elapsed_ms(t0), 5s);
}

TEST(CancellationToken, CallbacksRunOnceInOrderAndUnregisteredOnesNever) {
  CancellationToken token;
  std::vector<int> order;
  auto a = token.on_cancel([&] { order.push_back(1); });
  auto b = token.on_cancel([&] { order.push_back(2); });
  auto c = token.on_cancel([&] { order.push_back(3); });
  b.reset();
  token.cancel();
  // Must change nothing: if a repeated cancel ran the callbacks again, order would hold 1, 3, 1,
  // 3.
  token.cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  // Registered after the cancellation: runs at once.
  auto d = token.on_cancel([&] { order.push_back(4); });
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
}

TEST(CancellationToken, UnregisteringAnyCallbackKeepsTheOthersInOrder) {
  // Which of four callbacks are unregistered before the cancellation.
  const std::vector<std::vector<int>> dropped = {{0}, {3}, {0, 3}, {1, 2}, {0, 1, 2, 3}, {2, 0}};
  // The cases remove the first, the last, both ends, two neighbours in the middle, all four, and
  // two in reverse order of registration.
  for (const auto& drop : dropped) {
    CancellationToken token;
    std::vector<int> order;
    std::vector<CancelRegistration> regs;
    for (int i = 0; i < 4; ++i)
      regs.push_back(token.on_cancel([&order, i] { order.push_back(i); }));
    for (int i : drop) regs[static_cast<std::size_t>(i)].reset();
    // Registered after the drops: goes last.
    regs.push_back(token.on_cancel([&order] { order.push_back(4); }));
    token.cancel();
    // The numbers 0 to 4 without the dropped ones: {0, 3} leaves 1, 2, 4. No case lists 4, so the
    // late callback is expected every time.
    std::vector<int> expected;
    for (int i = 0; i < 5; ++i) {
      if (std::find(drop.begin(), drop.end(), i) == drop.end()) expected.push_back(i);
    }
    EXPECT_EQ(order, expected);
  }
}

TEST(CancellationToken, ACallbackMayDropItsOwnOrALaterRegistration) {
  CancellationToken token;
  std::vector<int> order;
  // Declared ahead of the callbacks because the first one captures them by reference. It runs
  // inside cancel(), when all three have been assigned.
  CancelRegistration first, second, third;
  first = token.on_cancel([&] {
    order.push_back(1);
    // Elsewhere a reset waits for a running callback to end. Here that would make cancel() wait
    // for itself, so a reset from within the callback must return at once.
    first.reset();   // its own: runs on
    second.reset();  // a later one: never runs
  });
  second = token.on_cancel([&] { order.push_back(2); });
  third = token.on_cancel([&] { order.push_back(3); });
  token.cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(CancellationToken, ChildrenFollowTheirParentOnly) {
  CancellationToken parent;
  CancellationToken child = parent.child();
  CancellationToken grandchild = child.child();
  CancellationToken sibling = parent.child();
  // Cancellation travels downwards only: it must reach neither the parent nor, by way of the
  // parent, the other child.
  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  // The waiter sits two levels below the token that gets cancelled, so the join returns only if
  // the cancellation passes through child to the grandchild.
  std::thread waiter([grandchild] { EXPECT_TRUE(grandchild.wait_until(kNoDeadline)); });
  parent.cancel();
  waiter.join();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  // A child made after the cancellation starts out cancelled.
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancellationToken, DroppedChildrenDoNotAccumulateOnTheParent) {
  CancellationToken parent;
  int fired = 0;
  auto reg = parent.on_cancel([&] { ++fired; });
  // Each child is gone before the next is made, so cancel() meets a parent whose 10000 children
  // have all ended and must still fire its own callback once.
  for (int i = 0; i < 10000; ++i) (void)parent.child();
  parent.cancel();
  EXPECT_EQ(fired, 1);
}

TEST(CancellationToken, UnregisteringWaitsForARunningCallback) {
  CancellationToken token;
  std::atomic<bool> entered{false}, release{false}, finished{false};
  // The callback reports that it has started and then spins, which holds cancel() in the middle of
  // it until the test sets release.
  auto reg = token.on_cancel([&] {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread canceller([&] { token.cancel(); });
  // The remover must not start earlier: a reset before the callback runs would simply unregister
  // it, and finished would stay false.
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  std::atomic<bool> unregistered{false};
  std::thread remover([&] {
    reg.reset();
    unregistered = true;
    // The callback sets finished as its last step, so a reset that came back early would find it
    // false.
    EXPECT_TRUE(finished.load());
  });
  // Gives the remover time to get into reset(), which has to stay blocked while release is false.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(unregistered.load());
  release = true;
  remover.join();
  canceller.join();
}

TEST(CancellationToken, ConcurrentCancelHasOneWinner) {
  for (int round = 0; round < 50; ++round) {
    CancellationToken token;
    std::atomic<int> winners{0}, callbacks{0};
    auto reg = token.on_cancel([&] { ++callbacks; });
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] { winners += token.cancel() ? 1 : 0; });
    for (auto& t : ts) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(callbacks.load(), 1);
  }
}

TEST(CancellationToken, RegisteringAndDroppingOnManyThreadsDuringCancelLosesNoCallback) {
  // Threads register and drop callbacks while another cancels; some callbacks
  // register one more. A kept registration runs exactly once (in the cancel,
  // or at once when it came after); a dropped one never runs after its drop
  // returned.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  for (int round = 0; round < 20; ++round) {
    CancellationToken token;
    // The callback may run on the registering thread or on the canceller, hence the atomic.
    // runs_at_drop stays -1 for a kept registration, which is how the checks below tell the two
    // groups apart.
    struct Slot {
      std::atomic<int> runs{0};
      CancelRegistration reg;
      int runs_at_drop = -1;
    };
    // A Slot holds an atomic and can be neither copied nor moved, so each inner vector is built at
    // full size and moved in whole. It never grows, which keeps the references taken by the
    // callbacks valid.
    std::vector<std::vector<Slot>> slots(kThreads);
    for (auto& s : slots) s = std::vector<Slot>(kPerThread);
    std::atomic<int> nested_runs{0};
    // One element per slot, so callbacks on different threads never write to the same one. Thread
    // 2 with i = 15 uses k = 2 * 200 + 15 = 415.
    std::vector<CancelRegistration> nested(kThreads * kPerThread);
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kPerThread; ++i) {
          Slot& slot = slots[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)];
          const std::size_t k = static_cast<std::size_t>(t) * static_cast<std::size_t>(kPerThread) +
                                static_cast<std::size_t>(i);
          slot.reg = token.on_cancel([&slot, &token, &nested, &nested_runs, i, k] {
            ++slot.runs;
            if (i % 5 == 0) nested[k] = token.on_cancel([&nested_runs] { ++nested_runs; });
          });
          // Once reset() returns the callback can no longer run, so the count read next is final.
          // Index 15 is both dropped and nesting, index 5 nests but is kept.
          if (i % 3 == 0) {
            slot.reg.reset();
            slot.runs_at_drop = slot.runs.load();
          }
        }
      });
    }
    std::thread canceller([&] {
      while (!go) std::this_thread::yield();
      // The delay cycles through 0, 50, 100, 150 and 200 microseconds, so the cancellation lands
      // at different stages of the registering.
      std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 5)));
      EXPECT_TRUE(token.cancel());
    });
    go = true;
    for (auto& t : ts) t.join();
    canceller.join();
    int nested_expected = 0;
    for (auto& per_thread : slots) {
      for (std::size_t i = 0; i < per_thread.size(); ++i) {
        const Slot& slot = per_thread[i];
        if (slot.runs_at_drop >= 0) {
          EXPECT_EQ(slot.runs.load(), slot.runs_at_drop) << "slot " << i;
          EXPECT_LE(slot.runs.load(), 1);
        } else {
          EXPECT_EQ(slot.runs.load(), 1) << "slot " << i;
        }
        // The nested callback is registered only if the outer one ran, so a slot dropped before
        // the cancellation adds nothing. Once registered it must run, as the token is already
        // cancelled by then.
        if (slot.runs.load() == 1 && i % 5 == 0) ++nested_expected;
      }
    }
    EXPECT_EQ(nested_runs.load(), nested_expected);
    nested.clear();
  }
}

}  // namespace
}  // namespace tovrel::exec
