// The shutdown trigger, the remote-shutdown opt-in and idle shutdown.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/exec/runtime.hpp"
#include "tovrel/grpc/lifecycle.hpp"

namespace tovrel::rpc {
namespace {

using namespace std::chrono_literals;

// Checks what makes a server stop: explicit triggers, permission for remote shutdown, and
// idleness. Copies of a ShutdownTrigger share one state, which keeps the first reason given and
// releases waiters. The idle watcher runs on a runtime, hears of session starts and ends through
// an IdleSender, and fires that same trigger when its window runs out or the sender is gone.
TEST(ShutdownTrigger, FirstReasonWinsAndWaitersWakeOnce) {
  ShutdownTrigger t;
  ShutdownTrigger clone = t;
  std::atomic<int> woken{0};
  // The thread may reach wait() before or after the trigger fires; both orders must return, since
  // a fired trigger stays fired.
  std::thread waiter([&] {
    clone.wait();
    ++woken;
  });
  EXPECT_FALSE(t.is_fired());
  EXPECT_EQ(t.reason(), std::nullopt);
  EXPECT_TRUE(t.trigger("a"));
  EXPECT_FALSE(clone.trigger(std::string("b")));
  waiter.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_TRUE(clone.is_fired());
  EXPECT_EQ(clone.reason(), "a");
  EXPECT_TRUE(t.wait_until(exec::Clock::now()));  // already fired: at once
}

TEST(ShutdownTrigger, ConcurrentFiringHasOneWinnerWhoseReasonIsKept) {
  for (int round = 0; round < 20; ++round) {
    ShutdownTrigger t;
    std::atomic<int> winners{0};
    std::atomic<int> winner_id{-1};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        if (t.trigger(std::to_string(i))) {
          ++winners;
          winner_id = i;
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(winners.load(), 1);
    // Winning and storing winner_id are separate steps, so the two are compared only after every
    // thread has joined.
    EXPECT_EQ(t.reason(), std::to_string(winner_id.load()));
  }
}

TEST(RemoteShutdownOptIn, VariableCanOnlyAddPermission) {
  struct Case {
    std::optional<std::string_view> raw;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"1", true},        {"true", true}, {"TRUE", true},
      {" TRUE ", true},      {"\ttRuE\n", true}, {"yes", false}, {"on", false},
      {"0", false},          {"2", false},       {"", false},    {"\xff", false},
      {"true\xff", false},   {"truex", false},
  };
  for (const auto& c : cases) {
    ServeOptions o;
    EXPECT_EQ(apply_remote_shutdown_opt_in(o, c.raw).allow_remote_shutdown, c.allowed)
        << (c.raw ? std::string(*c.raw) : "<unset>");
    // With permission already given in the options, even "0" or an unset variable must leave it in
    // place.
    o.allow_remote_shutdown = true;
    EXPECT_TRUE(apply_remote_shutdown_opt_in(o, c.raw).allow_remote_shutdown);
  }
}

class IdleShutdown : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = std::move(*exec::Runtime::create({})); }
  void TearDown() override {
    // Cancel first: destroying the runtime waits for a running watcher, which could otherwise sit
    // out its one-hour window. A test may have reset rt_ already; a second reset does nothing.
    stop_.cancel();
    rt_.reset();
  }
  std::optional<IdleSender> start(std::chrono::nanoseconds timeout) {
    return start_idle_shutdown(timeout, trigger_, rt_->handle(), stop_);
  }

  ShutdownTrigger trigger_;
  exec::CancellationToken stop_;
  std::unique_ptr<exec::Runtime> rt_;
};

TEST_F(IdleShutdown, WithoutTimeoutThereIsNoWatcherAndGuardsDoNothing) {
  EXPECT_EQ(start_idle_shutdown(std::nullopt, trigger_, rt_->handle()), std::nullopt);
  { ActivityFinishedGuard guard; }
  EXPECT_FALSE(trigger_.wait_until(exec::deadline_after(100ms)));
}

TEST_F(IdleShutdown, FiresAfterTheTimeoutWithoutSessions) {
  // Read before the watcher starts, so the measured time cannot come out shorter than its window.
  const auto started = exec::Clock::now();
  auto idle = start(200ms);
  ASSERT_TRUE(idle.has_value());
  ASSERT_TRUE(trigger_.wait_until(exec::deadline_after(10s)));
  EXPECT_GE(exec::Clock::now() - started, 200ms);
  EXPECT_EQ(trigger_.reason(), "idle timeout");
}

TEST_F(IdleShutdown, CountsActiveSessionsAndRestartsTheWindowWhenTheLastEnds) {
  auto idle = start(200ms);
  ASSERT_TRUE(idle.has_value());
  send_idle_activity(idle, IdleActivity::Started);
  send_idle_activity(idle, IdleActivity::Started);
  { ActivityFinishedGuard first(idle); }  // one of two sessions ended: still active
  // Two starts less one end leaves one session. The 700ms wait spans three 200ms windows, so a
  // watcher that took the first end for the last would fire here.
  EXPECT_FALSE(trigger_.wait_until(exec::deadline_after(700ms)));
  const auto ended = exec::Clock::now();
  { ActivityFinishedGuard second(idle); }
  ASSERT_TRUE(trigger_.wait_until(exec::deadline_after(10s)));
  EXPECT_GE(exec::Clock::now() - ended, 200ms);
  EXPECT_EQ(trigger_.reason(), "idle timeout");
}

TEST_F(IdleShutdown, DroppingEverySenderFiresAtOnceEvenWithAnActiveSession) {
  // With an hour's window, firing within 10s can only come from the dropped sender.
  auto idle = start(std::chrono::hours(1));
  send_idle_activity(idle, IdleActivity::Started);
  idle.reset();
  ASSERT_TRUE(trigger_.wait_until(exec::deadline_after(10s)));
  EXPECT_EQ(trigger_.reason(), "idle timeout");
}

TEST_F(IdleShutdown, WatcherEndsQuietlyWhenTheTriggerFiresForAnotherReason) {
  auto idle = start(std::chrono::hours(1));
  EXPECT_TRUE(trigger_.trigger("local shutdown"));
  // Dropping the sender would by itself give "idle timeout"; the earlier reason must survive it.
  idle.reset();
  rt_.reset();  // would hang if the watcher still waited
  EXPECT_EQ(trigger_.reason(), "local shutdown");
}

}  // namespace
}  // namespace tovrel::rpc
