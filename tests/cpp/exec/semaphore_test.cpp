/*
 * Exercises a counting semaphore and a mutex that both serve waiters first come, first served,
 * through blocking calls, timed calls and callbacks. Permits and locks are owned objects that give
 * back what they hold when released or destroyed, and that return passes it to the next in the
 * queue. Tests that depend on who is waiting poll queued_waiters() before they release, cancel or
 * close, so the outcome doesn't hang on thread timing.
 */
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/exec/semaphore.hpp"

#include "test_util.hpp"

namespace tovrel::exec {
namespace {

using namespace std::chrono_literals;
using testing::elapsed_ms;
using testing::eventually;

TEST(Semaphore, PermitAccounting) {
  Semaphore sem(3);
  EXPECT_EQ(sem.available_permits(), 3u);
  auto a = sem.acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(sem.available_permits(), 1u);
  {
    auto c = sem.acquire();
    EXPECT_EQ(sem.available_permits(), 0u);
    EXPECT_EQ(sem.try_acquire().error(), AcquireError::NoPermits);
  }
  EXPECT_EQ(sem.available_permits(), 1u);
  a->release();
  EXPECT_FALSE(a->valid());
  a->release();  // a second release gives nothing back
  EXPECT_EQ(sem.available_permits(), 2u);
  // Forgetting gives the permit up without returning it: 2 were free before and 2 stay free, so
  // the semaphore has shrunk from 3 permits to 2.
  b->forget();
  EXPECT_EQ(sem.available_permits(), 2u);
  // A copy shares the permits.
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
  Semaphore shared = sem;
  auto d = shared.acquire();
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(Semaphore, DeadlineCancelAndClose) {
  Semaphore sem(1);
  auto held = sem.acquire();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sem.acquire_for(100ms).error(), AcquireError::Timeout);
  EXPECT_GE(elapsed_ms(t0), 95ms);
  EXPECT_LT(elapsed_ms(t0), 5s);
  EXPECT_EQ(sem.queued_waiters(), 0u);  // the timed-out waiter left the queue

  CancellationToken token;
  std::thread t(
      [&] { EXPECT_EQ(sem.acquire_until(kNoDeadline, token).error(), AcquireError::Cancelled); });
  // Cancelling before the thread has queued would test a token that was already cancelled, not the
  // waking of a waiter.
  ASSERT_TRUE(eventually([&] { return sem.queued_waiters() == 1; }));
  token.cancel();
  t.join();

  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] { EXPECT_EQ(sem.acquire().error(), AcquireError::Closed); });
  // Starts at a value other than Closed, so a callback that never ran fails the check below.
  AcquireError by_callback = AcquireError::NoPermits;
  sem.acquire_then([&](AcquireResult r) { by_callback = r.error(); });
  // Three threads and one callback must all be queued, or a late one would meet a semaphore
  // already closed instead of being woken by close().
  ASSERT_TRUE(eventually([&] { return sem.queued_waiters() == 4; }));
  sem.close();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(by_callback, AcquireError::Closed);
  EXPECT_TRUE(sem.is_closed());
  held->release();  // a permit granted before the close stays valid and returns
  EXPECT_EQ(sem.try_acquire().error(), AcquireError::Closed);
}

TEST(Semaphore, HandsPermitsToWaitersInArrivalOrder) {
  Semaphore sem(1);
  auto held = sem.acquire();
  constexpr int kWaiters = 8;
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    if (i % 2 == 0) {
      threads.emplace_back([&, i] {
        // Declared before the guard, so it is destroyed after it: m is unlocked before the permit
        // moves on, and a callback run by that release can lock m.
        auto p = sem.acquire();
        std::lock_guard g(m);
        order.push_back(i);
      });
    } else {
      sem.acquire_then([&, i](AcquireResult p) {
        std::lock_guard g(m);
        order.push_back(i);
      });
    }
    // Waiter i must be queued before i + 1 starts; otherwise thread start-up, not the loop, would
    // decide the arrival order.
    ASSERT_TRUE(
        eventually([&] { return sem.queued_waiters() == static_cast<std::size_t>(i + 1); }));
  }
  // A newcomer does not jump the queue.
  EXPECT_EQ(sem.try_acquire().error(), AcquireError::NoPermits);
  held->release();
  for (auto& t : threads) t.join();
  // The joins cover the even waiters only. The odd ones are callbacks, and number 7 comes last, so
  // the size is polled.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(m);
    return order.size() == kWaiters;
  }));
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(FairMutex, ExcludesAndServesInArrivalOrder) {
  FairMutex mu;
  long counter = 0;  // guarded by mu only: TSan checks the exclusion
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto lock = mu.lock();
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);

  auto first = mu.lock();
  EXPECT_TRUE(mu.is_locked());
  EXPECT_EQ(mu.try_lock().error(), AcquireError::NoPermits);
  EXPECT_EQ(mu.lock_for(50ms).error(), AcquireError::Timeout);
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    // Each callback owns its lock by value and frees it on return, which hands it to the next. All
    // five thus run inside first.unlock(), and order needs no guard of its own.
    mu.lock_then([&order, i](FairLock lock) {
      EXPECT_TRUE(lock.owns_lock());
      order.push_back(i);  // runs under the lock, on the unlocking thread
    });
  }
  EXPECT_EQ(mu.queued_waiters(), 5u);
  first.unlock();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(mu.is_locked());
  bool ran_now = false;
  mu.lock_then([&](FairLock) { ran_now = true; });  // free: runs at once
  EXPECT_TRUE(ran_now);
}

TEST(FairMutex, ContinuationCanHoldTheLockAcrossThreads) {
  FairMutex mu;
  std::atomic<int> stage{0};
  std::thread holder;
  mu.lock_then([&](FairLock lock) {
    // The mutex is free, so this runs within lock_then and holder is set before the join below.
    // Moving the lock into the thread keeps it held after the callback returns, until stage
    // changes.
    holder = std::thread([&, lock = std::move(lock)]() mutable {
      while (stage.load() == 0) std::this_thread::yield();
      lock.unlock();
    });
  });
  EXPECT_TRUE(mu.is_locked());
  stage = 1;
  auto l = mu.lock_for(5s);
  EXPECT_TRUE(l.has_value());
  holder.join();
}

}  // namespace
}  // namespace tovrel::exec
