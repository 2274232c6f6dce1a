/*
 * Tests a channel that carries at most one value from a OneShotSender to a OneShotReceiver. The
 * receiver learns the outcome by waiting, with a deadline or a token if wanted, or by giving
 * itself up to on_ready, whose callback runs once the outcome is known. A sender dropped without
 * sending is an outcome too and reads as Closed. The later tests hold callbacks to a cost: one
 * move per value, and no nesting when a callback's own send sets off another callback.
 */
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/exec/oneshot.hpp"

#include "test_util.hpp"

namespace tovrel::exec {
namespace {

using namespace std::chrono_literals;
using testing::elapsed_ms;

TEST(OneShot, DeliversAcrossThreadsExactlyOnce) {
  auto [tx, rx] = OneShot<std::string>::make();
  std::thread t([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send("answer").has_value()); });
  auto v = rx.recv();
  t.join();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "answer");
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);  // taken
}

TEST(OneShot, DroppedSenderWakesWaitingReceiver) {
  auto [tx, rx] = OneShot<int>::make();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(tx);  // dropped here without sending
  });
  // The limit is far above the 20 ms delay, so getting Closed and not Timeout shows that the drop
  // itself ended the wait.
  EXPECT_EQ(rx.recv_for(5s).error(), RecvError::Closed);
  t.join();
}

TEST(OneShot, SendToDroppedReceiverHandsValueBack) {
  auto [tx, rx] = OneShot<std::unique_ptr<int>>::make();
  EXPECT_FALSE(tx.is_closed());
  // Assigning an empty receiver drops the old one, which the sender must notice before it tries to
  // send.
  rx = {};
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send(std::make_unique<int>(9));
  ASSERT_FALSE(r.has_value());
  // The error is the value itself, with no kind beside it as in Channel: a send here fails only
  // because the receiver is gone.
  EXPECT_EQ(*r.error(), 9);
}

TEST(OneShot, TimedOutWaitCanBeRetried) {
  auto [tx, rx] = OneShot<int>::make();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(100ms).error(), RecvError::Timeout);
  EXPECT_GE(elapsed_ms(t0), 95ms);
  EXPECT_LT(elapsed_ms(t0), 5s);
  // The timeout used nothing up. The sender is still alive, so the answer is Empty and not Closed.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_FALSE(rx.is_ready());
  ASSERT_TRUE(tx.send(3).has_value());
  EXPECT_TRUE(rx.is_ready());
  EXPECT_EQ(*rx.recv_for(100ms), 3);
}

TEST(OneShot, CancellationWakesTheWait) {
  auto [tx, rx] = OneShot<int>::make();
  CancellationToken token;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  EXPECT_EQ(rx.recv_until(kNoDeadline, token).error(), RecvError::Cancelled);
  t.join();
  ASSERT_TRUE(tx.send(1).has_value());  // the receiver is still usable
  EXPECT_EQ(*rx.recv(), 1);
}

TEST(OneShot, OnReadyRunsOnceWithValueOrClosed) {
  struct Case {
    const char* name;
    bool register_first;  // callback before the outcome is known
    bool send;            // send a value, or drop the sender
  };
  for (const Case c : {Case{"before-send", true, true}, Case{"after-send", false, true},
                       Case{"before-drop", true, false}, Case{"after-drop", false, false}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = OneShot<int>::make();
    int calls = 0;
    // Starts as Empty, which neither outcome produces, so a callback that stored nothing cannot
    // pass the checks at the end.
    RecvResult<int> got(tl::unexpect, RecvError::Empty);
    auto cb = [&](RecvResult<int> r) {
      ++calls;
      got = r;
    };
    // Makes the outcome known, either by sending 5 or by moving the sender into a local that dies
    // at the end of its block. It goes through a pointer to tx because both paths need the
    // original sender.
    auto settle = [&, tx = &tx] {
      if (c.send) {
        ASSERT_TRUE(tx->send(5).has_value());
      } else {
        OneShotSender<int> dropped = std::move(*tx);
      }
    };
    if (c.register_first) {
      // on_ready takes the receiver as an rvalue: it is spent here, and the result can reach the
      // test only through cb.
      std::move(rx).on_ready(cb);
      EXPECT_EQ(calls, 0);
      settle();
    } else {
      settle();
      std::move(rx).on_ready(cb);
    }
    EXPECT_EQ(calls, 1);
    if (c.send) {
      EXPECT_EQ(got, RecvResult<int>(5));
    } else {
      EXPECT_EQ(got, RecvResult<int>(tl::unexpect, RecvError::Closed));
    }
  }
}

// A value on its way to a callback is moved into the channel once and handed
// on from there, never copied: the step path's answers are large messages
// for which every extra move costs a construction and a destruction.
TEST(OneShot, CallbackGetsTheValueMovedOnceAndNeverCopied) {
  struct Counts {
    int copies = 0;
    int moves = 0;
  };
  // Tallies copies and moves in a Counts that outlives the object. With assignment deleted, a
  // channel that overwrote a stored value instead of constructing it in place would not compile.
  struct Counted {
    Counts* counts;
    explicit Counted(Counts* c) : counts(c) {}
    Counted(const Counted& o) : counts(o.counts) { ++counts->copies; }
    Counted(Counted&& o) noexcept : counts(o.counts) { ++counts->moves; }
    Counted& operator=(const Counted&) = delete;
    Counted& operator=(Counted&&) = delete;
  };
  enum class Order { CallbackFirst, ValueFirst, SentFromAnotherCallback };
  struct Case {
    const char* name;
    Order order;
  };
  for (const Case c :
       {Case{"callback-first", Order::CallbackFirst}, Case{"value-first", Order::ValueFirst},
        Case{"sent-from-another-callback", Order::SentFromAnotherCallback}}) {
    SCOPED_TRACE(c.name);
    Counts counts;
    auto [tx, rx] = OneShot<Counted>::make();
    int calls = 0;
    Counts seen;
    auto cb = [&](RecvResult<Counted>&& r) {
      ++calls;
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->counts, &counts);
      // The tally is saved inside the callback, so whatever happens to the value afterwards does
      // not count.
      seen = counts;
    };
    Counted value(&counts);
    switch (c.order) {
      case Order::CallbackFirst:
        std::move(rx).on_ready(cb);
        ASSERT_TRUE(tx.send(std::move(value)).has_value());
        break;
      case Order::ValueFirst:
        ASSERT_TRUE(tx.send(std::move(value)).has_value());
        std::move(rx).on_ready(cb);
        break;
      case Order::SentFromAnotherCallback: {
        // The send runs inside a callback, so its own callback is queued
        // behind it.
        std::move(rx).on_ready(cb);
        auto [outer_tx, outer_rx] = OneShot<int>::make();
        std::move(outer_rx).on_ready([&, tx = &tx](RecvResult<int>&&) {
          ASSERT_TRUE(tx->send(std::move(value)).has_value());
          // cb must not have run yet, although the send has returned. It runs after this outer
          // callback ends and before outer_tx.send() returns, since calls has to be 1 right after
          // the switch.
          EXPECT_EQ(calls, 0);
        });
        ASSERT_TRUE(outer_tx.send(1).has_value());
        break;
      }
    }
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(seen.copies, 0);
    // The one move takes value into the channel. The callback receives its result by rvalue
    // reference, which adds none.
    EXPECT_EQ(seen.moves, 1);
  }
}

TEST(OneShot, SendingALvalueSendsACopy) {
  auto [tx, rx] = OneShot<std::string>::make();
  const std::string kept = "kept";
  ASSERT_TRUE(tx.send(kept).has_value());
  EXPECT_EQ(kept, "kept");
  EXPECT_EQ(*rx.recv(), "kept");
}

// A long chain of gates where each callback opens the next must not nest
// callbacks on the stack (route gates chain like this).
TEST(OneShot, CallbackChainsRunFlat) {
  constexpr int kChain = 100000;
  std::vector<OneShotSender<int>> senders;
  std::vector<OneShotReceiver<int>> receivers;
  // All pairs exist before the first callback is attached, so callback i can reach senders[i + 1]
  // in a vector that no longer grows.
  for (int i = 0; i < kChain; ++i) {
    auto [tx, rx] = OneShot<int>::make();
    senders.push_back(std::move(tx));
    receivers.push_back(std::move(rx));
  }
  int depth = 0, max_depth = 0, done = 0;
  for (int i = 0; i < kChain; ++i) {
    std::move(receivers[i]).on_ready([&, i](RecvResult<int> r) {
      ASSERT_TRUE(r.has_value());
      // depth goes up on entry and down on exit. If send() ran the next callback from inside this
      // one, the second link would already see 2 and the last 100000, deep enough to threaten the
      // stack.
      max_depth = std::max(max_depth, ++depth);
      ++done;
      if (i + 1 < kChain) (void)senders[i + 1].send(*r + 1);
      --depth;
    });
  }
  // This single send sets off the whole chain and returns only after the last callback, as done is
  // read straight after it.
  ASSERT_TRUE(senders[0].send(0).has_value());
  EXPECT_EQ(done, kChain);
  EXPECT_EQ(max_depth, 1);
}

}  // namespace
}  // namespace tovrel::exec
