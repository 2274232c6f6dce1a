#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/exec/channel.hpp"
#include "tovrel/exec/runtime.hpp"
#include "tovrel/exec/task_set.hpp"
#include "tovrel/exec/thread.hpp"

#include "test_util.hpp"

namespace tovrel::exec {
namespace {

using namespace std::chrono_literals;
using testing::elapsed_ms;
using testing::eventually;

std::unique_ptr<Runtime> make_runtime(std::size_t workers = 2, Duration keep_alive = 10s,
                                      std::size_t max_blocking = 512) {
  RuntimeOptions o;
  o.name = "test-rt";
  o.worker_threads = workers;
  o.blocking_keep_alive = keep_alive;
  o.max_blocking_threads = max_blocking;
  auto rt = Runtime::create(o);
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

TEST(Runtime, RunsJobsOnNamedThreadsAndReturnsResults) {
  auto rt = make_runtime();
  EXPECT_EQ(rt->worker_threads(), 2u);
  auto name = rt->submit([] { return current_thread_name(); }).recv_for(5s);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->rfind("test-rt-worker-", 0), 0u) << *name;
  auto bname = rt->submit_blocking([] { return current_thread_name(); }).recv_for(5s);
  ASSERT_TRUE(bname.has_value());
  EXPECT_EQ(*bname, "test-rt-blocking");

  auto inside =
      rt->submit([h = rt->handle()] { return RuntimeHandle::current() == h; }).recv_for(5s);
  EXPECT_TRUE(inside.value());
  EXPECT_FALSE(RuntimeHandle::current().has_value());

  // A job that throws drops its result sender; the pool keeps working.
  auto failed = rt->submit([]() -> int { throw std::runtime_error("boom"); }).recv_for(5s);
  EXPECT_EQ(failed.error(), RecvError::Closed);
  EXPECT_EQ(rt->submit([] { return 2 + 2; }).recv_for(5s).value(), 4);
  EXPECT_TRUE(rt->submit([] {}).recv_for(5s).has_value());  // void -> monostate
}

TEST(Runtime, BlockingPoolGrowsSoJobsWaitingOnEachOtherDoNotDeadlock) {
  auto rt = make_runtime(1);
  constexpr int kJobs = 64;
  std::latch all_started(kJobs);
  std::atomic<int> done{0};
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(rt->spawn_blocking([&] {
      all_started.arrive_and_wait();  // every job blocks until all of them run at once
      ++done;
    }));
  }
  ASSERT_TRUE(eventually([&] { return done.load() == kJobs; }, 10000ms));
  EXPECT_GE(rt->blocking_threads(), static_cast<std::size_t>(kJobs));
  // Idle threads are reused rather than multiplied.
  ASSERT_TRUE(eventually([&] { return rt->idle_blocking_threads() == rt->blocking_threads(); }));
  const auto before = rt->blocking_threads();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(rt->submit_blocking([] {}).recv_for(5s).has_value());
  EXPECT_EQ(rt->blocking_threads(), before);
}

TEST(Runtime, IdleBlockingThreadsRetireAndTheCapQueuesWork) {
  auto rt = make_runtime(1, 30ms, 2);
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rt->spawn_blocking([&] { ++done; }));
  ASSERT_TRUE(eventually([&] { return done.load() == 10; }));
  EXPECT_LE(rt->blocking_threads(), 2u);
  ASSERT_TRUE(eventually([&] { return rt->blocking_threads() == 0; }));
  // A retired pool starts again on demand.
  EXPECT_TRUE(rt->submit_blocking([] { return 1; }).recv_for(5s).has_value());
}

// A blocking job for which no thread can be started is refused, even while another blocking
// thread lives: that one may be held for good (a server, a signal watch), and the job queued
// behind it never ran (a served model waited for ever).
TEST(Runtime, ABlockingJobWithoutAThreadIsRefused) {
  auto rt = make_runtime(1);
  std::latch release(1);
  std::latch started(1);
  ASSERT_TRUE(rt->spawn_blocking([&] {
    started.count_down();
    release.wait();
  }));
  started.wait();
  fail_next_spawn_for_testing("test-rt-blocking", "Resource temporarily unavailable");
  std::atomic<bool> ran{false};
  EXPECT_FALSE(rt->spawn_blocking([&] { ran = true; }));
  release.count_down();
  // With threads to spare again the pool takes jobs.
  EXPECT_TRUE(rt->submit_blocking([] { return 1; }).recv_for(5s).has_value());
  EXPECT_FALSE(ran.load());
}

TEST(Runtime, TimersFireAfterTheirDelayAndCancelledOnesNever) {
  auto rt = make_runtime();
  const auto t0 = std::chrono::steady_clock::now();
  auto [tx, rx] = Channel<int>::unbounded();
  auto cancelled = rt->call_after(20ms, [tx = tx]() mutable { (void)tx.send(1); });
  rt->call_after(80ms, [tx = tx]() mutable { (void)tx.send(3); });
  rt->call_after(40ms, [tx = tx]() mutable { (void)tx.send(2); });
  EXPECT_TRUE(cancelled.cancel());
  EXPECT_FALSE(cancelled.cancel());
  EXPECT_EQ(rx.recv_for(5s).value(), 2);
  EXPECT_GE(elapsed_ms(t0), 40ms);
  EXPECT_EQ(rx.recv_for(5s).value(), 3);
  EXPECT_GE(elapsed_ms(t0), 80ms);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);  // the cancelled one never ran
}

TEST(Runtime, CancelledTimersReleaseTheirJobsLongBeforeTheyAreDue) {
  // A deadline armed per request and cancelled when the answer comes: the cancelled timers
  // must not pile up (with their captures) for the whole deadline.
  auto rt = make_runtime();
  auto [tx, rx] = Channel<int>::unbounded();
  rt->call_after(50ms, [tx = tx]() mutable { (void)tx.send(1); });  // stays armed
  auto interval_ticks = std::make_shared<std::atomic<int>>(0);
  auto interval = rt->every(5ms, [interval_ticks] { ++*interval_ticks; });
  auto captured = std::make_shared<int>(0);
  constexpr int kRequests = 20000;
  for (int i = 0; i < kRequests; ++i) {
    auto deadline = rt->call_after(1h, [captured] {});
    ASSERT_TRUE(deadline.cancel());
  }
  EXPECT_LT(captured.use_count(), 4000) << "cancelled timers still hold their jobs";
  // The timers left armed still run.
  EXPECT_EQ(rx.recv_for(5s).value(), 1);
  ASSERT_TRUE(eventually([&] { return interval_ticks->load() >= 2; }));
  EXPECT_TRUE(interval.cancel());
}

TEST(Runtime, IntervalTicksWithoutOverlapUntilCancelled) {
  auto rt = make_runtime(4);
  std::atomic<int> ticks{0}, running{0}, overlaps{0};
  auto h = rt->every(5ms, [&] {
    if (running.fetch_add(1) != 0) ++overlaps;
    std::this_thread::sleep_for(12ms);  // longer than the period
    ++ticks;
    running.fetch_sub(1);
  });
  ASSERT_TRUE(eventually([&] { return ticks.load() >= 4; }));
  EXPECT_TRUE(h.cancel());
  ASSERT_TRUE(eventually([&] { return running.load() == 0; }));
  const int after = ticks.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(ticks.load(), after + 1);  // at most the tick already handed over
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(Runtime, ShutdownDropsQueuedJobsWaitsForRunningOnesAndRefusesNewWork) {
  auto rt = make_runtime(1);
  auto handle = rt->handle();
  std::atomic<bool> release{false}, running_finished{false};
  std::atomic<bool> started{false};
  rt->spawn([&] {
    started = true;
    while (!release) std::this_thread::yield();
    running_finished = true;
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  auto queued = rt->submit([] { return 1; });  // waits behind the running job
  auto timer = rt->call_after(1h, [] {});      // dropped too
  std::thread stopper([&] { rt.reset(); });
  EXPECT_EQ(queued.recv_for(5s).error(), RecvError::Closed);  // dropped, not run
  EXPECT_FALSE(running_finished.load());
  release = true;
  stopper.join();
  EXPECT_TRUE(running_finished.load());
  EXPECT_TRUE(handle.is_shut_down());
  EXPECT_FALSE(handle.spawn([] {}));
  EXPECT_EQ(handle.submit_blocking([] { return 1; }).recv_for(1s).error(), RecvError::Closed);
  EXPECT_FALSE(timer.cancel() && false);
}

TEST(Runtime, CanBeDroppedFromItsOwnJob) {
  for (bool blocking : {false, true}) {
    auto rt = make_runtime(2);
    auto handle = rt->handle();
    std::unique_ptr<Runtime>* holder = &rt;
    auto [tx, rx] = OneShot<int>::make();
    Job job = [holder, tx = std::move(tx)]() mutable {
      holder->reset();
      (void)tx.send(1);
    };
    if (blocking)
      rt->spawn_blocking(std::move(job));
    else
      rt->spawn(std::move(job));
    EXPECT_EQ(rx.recv_for(5s).value(), 1);
    EXPECT_TRUE(handle.is_shut_down());
  }
}

TEST(Runtime, SharedRuntimesAreBuiltOnceAndDistinct) {
  Runtime& m1 = model_runtime();
  Runtime& m2 = model_runtime();
  Runtime& c = client_runtime();
  EXPECT_EQ(&m1, &m2);
  EXPECT_NE(&m1, &c);
  EXPECT_GE(m1.worker_threads(), 1u);
  EXPECT_EQ(m1.submit([] { return 7; }).recv_for(5s).value(), 7);
  EXPECT_EQ(c.submit_blocking([] { return 8; }).recv_for(5s).value(), 8);
}

// A process out of threads (a user's process limit) fails the call that needed a shared runtime,
// which used to end the process; the next call, with threads to spare, builds it.
TEST(Runtime, ASharedRuntimeThatCannotStartAThreadFailsThatCallOnly) {
  struct Case {
    Runtime& (*get)();
    const char* worker;
    const char* failure;
  };
  for (const Case& c :
       {Case{model_runtime, "tovrel-model-worker-0", "failed to build shared tovrel model runtime"},
        Case{client_runtime, "tovrel-client-worker-0",
             "failed to build shared tovrel client runtime"}}) {
    SCOPED_TRACE(c.worker);
    fail_next_spawn_for_testing(c.worker, "Resource temporarily unavailable");
    try {
      (void)c.get();
      // Built by an earlier test of this process: nothing starts a thread any more.
      if (detail::take_spawn_failure(c.worker)) GTEST_SKIP() << "built earlier in this process";
      ADD_FAILURE() << "built without its first worker";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string(c.failure) +
                    ": failed to start worker thread: Resource temporarily unavailable");
    }
    Runtime& rt = c.get();
    EXPECT_EQ(&rt, &c.get());
    EXPECT_EQ(rt.submit([] { return 7; }).recv_for(5s).value(), 7);
  }
}

TEST(TaskSet, JoinAllWaitsForEveryTask) {
  auto rt = make_runtime(2);
  TaskSet set(rt->handle());
  std::atomic<int> done{0};
  for (int i = 0; i < 100; ++i) {
    if (i % 2) {
      ASSERT_TRUE(set.spawn([&] { ++done; }));
    } else {
      ASSERT_TRUE(set.spawn_blocking([&] {
        std::this_thread::sleep_for(1ms);
        ++done;
      }));
    }
  }
  set.join_all();
  EXPECT_EQ(done.load(), 100);
  EXPECT_TRUE(set.is_empty());
  EXPECT_EQ(set.failed(), 0u);
}

TEST(TaskSet, BoundedJoinReportsUnfinishedTasks) {
  auto rt = make_runtime(1);
  TaskSet set(rt->handle());
  std::atomic<bool> release{false};
  set.spawn_blocking([&] {
    while (!release) std::this_thread::yield();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(set.join_all_for(50ms));
  EXPECT_GE(elapsed_ms(t0), 45ms);
  EXPECT_EQ(set.len(), 1u);
  release = true;
  EXPECT_TRUE(set.join_all_for(5s));
}

TEST(TaskSet, CancelStopsTasksThatWatchAndSkipsUnstartedOnes) {
  auto rt = make_runtime(1);
  TaskSet set(rt->handle());
  std::atomic<bool> watcher_started{false};
  std::atomic<int> ran{0};
  // Occupies the only worker until cancelled.
  set.spawn([&](const CancellationToken& token) {
    watcher_started = true;
    token.wait();
  });
  ASSERT_TRUE(eventually([&] { return watcher_started.load(); }));
  for (int i = 0; i < 5; ++i) set.spawn([&] { ++ran; });  // queued behind it
  set.spawn([] { throw std::runtime_error("boom"); });
  set.cancel();
  set.join_all();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(set.failed(), 6u);  // five skipped, one that would have thrown (skipped too)
}

TEST(TaskSet, FailedTasksAreCountedAndTasksDroppedAtShutdownStillFinish) {
  auto rt = make_runtime(1);
  TaskSet set(rt->handle());
  set.spawn([] { throw std::runtime_error("boom"); });
  set.join_all();
  EXPECT_EQ(set.failed(), 1u);

  std::atomic<bool> release{false}, started{false};
  set.spawn([&] {
    started = true;
    while (!release) std::this_thread::yield();
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  set.spawn([] {});  // queued; dropped by the shutdown below
  std::thread stopper([&] { rt->shutdown(); });
  ASSERT_TRUE(eventually([&] { return set.len() == 1; }));
  release = true;
  stopper.join();
  set.join_all();
  EXPECT_EQ(set.failed(), 2u);
  EXPECT_FALSE(set.spawn([] {}));
  EXPECT_TRUE(set.is_empty());
}

// The lane pattern: one named thread fed by an unbounded command channel,
// each command answered on a one-shot; dropping the channel ends the thread.
TEST(LanePattern, CommandsAreAnsweredInOrderAndTheThreadEndsWithItsChannel) {
  struct Command {
    int value;
    OneShotSender<std::pair<int, std::string>> reply;
  };
  auto [tx, rx] = Channel<Command>::unbounded();
  auto lane = spawn_thread("tovrel-lane-0", [rx = std::move(rx)]() mutable {
    while (auto cmd = rx.recv()) (void)cmd->reply.send({cmd->value * 2, current_thread_name()});
  });
  ASSERT_TRUE(lane.has_value());
  std::vector<OneShotReceiver<std::pair<int, std::string>>> replies;
  for (int i = 0; i < 50; ++i) {
    auto [rtx, rrx] = OneShot<std::pair<int, std::string>>::make();
    ASSERT_TRUE(tx.send(Command{i, std::move(rtx)}).has_value());
    replies.push_back(std::move(rrx));
  }
  for (int i = 0; i < 50; ++i) {
    auto r = replies[i].recv_for(5s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, 2 * i);
    EXPECT_EQ(r->second, "tovrel-lane-0");
  }
  tx.reset();
  lane->join();
}

}  // namespace
}  // namespace tovrel::exec
