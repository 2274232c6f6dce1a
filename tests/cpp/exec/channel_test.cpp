/*
 * Checks the Sender and Receiver ends of a Channel over bounded and unbounded queues. ChannelKinds
 * runs the shared rules for both kinds: order, closing, deadlines, cancellation and delivery among
 * many threads; the BoundedChannel tests add what a full queue does to senders. Ends can be
 * copied, and one side counts as gone when its last copy is dropped, so the tests mind who still
 * holds one. A failed send hands its value back next to the kind of failure. Where a test needs a
 * sender to be blocked, it polls waiting_senders() before it goes on.
 */
#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/exec/channel.hpp"

#include "test_util.hpp"

namespace tovrel::exec {
namespace {

using namespace std::chrono_literals;
using testing::elapsed_ms;
using testing::eventually;

// One parameter of the shared suite: bounded picks the factory in make(), name ends up in the
// test's name.
struct Kind {
  const char* name;
  bool bounded;
};

class ChannelKinds : public ::testing::TestWithParam<Kind> {
 protected:
  // The bounded kind has room for 4 items only, so a test that sends more needs a receiver taking
  // items at the same time.
  template <class T>
  std::pair<Sender<T>, Receiver<T>> make() {
    return GetParam().bounded ? Channel<T>::bounded(4) : Channel<T>::unbounded();
  }
};

TEST_P(ChannelKinds, KeepsOrderAcrossThreadsAndClosesWhenLastSenderGoes) {
  auto [tx, rx] = make<int>();
  Sender<int> tx2 = tx;  // a second sender: the channel stays open until both are gone
  // The thread owns this sender and destroys it when it ends, which leaves tx2 as the last one
  // after the join.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i).has_value());
  });
  for (int i = 0; i < 1000; ++i) {
    // The time limit turns a lost wake-up into a failed check instead of an endless wait.
    auto v = rx.recv_for(5s);
    ASSERT_TRUE(v.has_value()) << to_string(v.error());
    EXPECT_EQ(*v, i);
  }
  producer.join();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);  // tx2 still alive
  ASSERT_TRUE(tx2.send(7).has_value());
  tx2.reset();
  EXPECT_EQ(*rx.recv(), 7);  // queued items are drained after the close
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
  EXPECT_TRUE(rx.is_closed());
}

TEST_P(ChannelKinds, SendToGoneReceiverHandsValueBackAndDropsQueuedItems) {
  auto [tx, rx] = make<std::unique_ptr<int>>();
  // A queued item whose drop is observable: it carries a one-shot sender.
  auto [reply_tx, reply_rx] = OneShot<int>::make();
  auto [tx_q, rx_q] = make<OneShotSender<int>>();
  ASSERT_TRUE(tx_q.send(std::move(reply_tx)).has_value());
  // Dropping the only receiver must destroy the queued item, and reply_tx with it. If the item
  // stayed in the queue, reply_rx would wait for an answer that nobody can take out and send.
  rx_q.reset();
  EXPECT_TRUE(tx_q.is_closed());
  EXPECT_EQ(reply_rx.recv_for(5s).error(), RecvError::Closed);

  Receiver<std::unique_ptr<int>> rx2 = rx;
  rx.reset();
  EXPECT_FALSE(tx.is_closed());  // one receiver left
  rx2.reset();
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send(std::make_unique<int>(42));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SendFailure::Closed);
  ASSERT_NE(r.error().value, nullptr);
  EXPECT_EQ(*r.error().value, 42);
  EXPECT_EQ(tx.try_send(std::make_unique<int>(1)).error().kind, SendFailure::Closed);
}

TEST_P(ChannelKinds, ReceiverCloseStopsSendsButKeepsQueuedItems) {
  auto [tx, rx] = make<int>();
  ASSERT_TRUE(tx.send(1).has_value());
  ASSERT_TRUE(tx.send(2).has_value());
  rx.close();
  EXPECT_EQ(tx.send(3).error().kind, SendFailure::Closed);
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(*rx.recv(), 2);
  // Closed is reported only after both queued items are out, and at once, not when the second has
  // run down.
  EXPECT_EQ(rx.recv_for(1s).error(), RecvError::Closed);
}

TEST_P(ChannelKinds, RecvDeadlineWakesOnTimeAndCancellationWakesAtOnce) {
  auto [tx, rx] = make<int>();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(100ms).error(), RecvError::Timeout);
  EXPECT_GE(elapsed_ms(t0), 95ms);
  EXPECT_LT(elapsed_ms(t0), 5s);

  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  t0 = std::chrono::steady_clock::now();
  // Nothing is queued, tx is alive and there is no deadline, so only the token can end this wait.
  EXPECT_EQ(rx.recv_until(kNoDeadline, token).error(), RecvError::Cancelled);
  EXPECT_LT(elapsed_ms(t0), 5s);
  canceller.join();
  // An item that is already queued wins over a cancelled token.
  ASSERT_TRUE(tx.send(5).has_value());
  EXPECT_EQ(*rx.recv_until(kNoDeadline, token), 5);
}

TEST_P(ChannelKinds, ManyProducersManyConsumersDeliverEachItemOnce) {
  constexpr int kProducers = 4, kPerProducer = 5000, kConsumers = 3;
  auto [tx, rx] = make<int>();
  // One counter per item. Producer p sends the values from p * 5000 up to p * 5000 + 4999, so no
  // two producers share one: item 7 of producer 2 is 10007.
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send(p * kPerProducer + i).has_value());
    });
  }
  // The producers have their own copies. If this one stayed, the channel would not close after the
  // last producer and the consumers would never leave recv().
  tx.reset();
  std::atomic<long> total{0};
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([rx = rx, &seen, &total]() mutable {
      int last_by_producer[kProducers];
      // -1 is below every item, so the very first value, 0 from producer 0, passes the check as
      // well.
      std::fill(std::begin(last_by_producer), std::end(last_by_producer), -1);
      for (;;) {
        auto v = rx.recv();
        if (!v) {
          EXPECT_EQ(v.error(), RecvError::Closed);
          return;
        }
        seen[*v].fetch_add(1);
        total.fetch_add(1);
        // Each producer's items arrive in its own order.
        const int p = *v / kPerProducer;
        // Greater, not greater by one: the other consumers may have taken the items in between.
        EXPECT_GT(*v, last_by_producer[p]);
        last_by_producer[p] = *v;
      }
    });
  }
  rx.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(total.load(), kProducers * kPerProducer);
  for (auto& s : seen) ASSERT_EQ(s.load(), 1);
}

// The last argument names each run after its Kind instead of numbering it.
INSTANTIATE_TEST_SUITE_P(All, ChannelKinds,
                         ::testing::Values(Kind{"bounded", true}, Kind{"unbounded", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BoundedChannel, FullChannelPushesBack) {
  auto [tx, rx] = Channel<std::unique_ptr<int>>::bounded(2);
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)).has_value());
  ASSERT_TRUE(tx.send(std::make_unique<int>(2)).has_value());

  // try_send reports Full where send would block, and the refused item comes back intact.
  auto full = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, SendFailure::Full);
  EXPECT_EQ(*full.error().value, 3);

  const auto t0 = std::chrono::steady_clock::now();
  // Nobody receives in the meantime, so the full 100 ms must pass before the value returns.
  auto late = tx.send_for(std::make_unique<int>(4), 100ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, SendFailure::Timeout);
  EXPECT_EQ(*late.error().value, 4);
  EXPECT_GE(elapsed_ms(t0), 95ms);

  CancellationToken token;
  token.cancel();
  // The queue is still full and there is no deadline: without the cancelled token this call would
  // block for good.
  EXPECT_EQ(tx.send_until(std::make_unique<int>(5), kNoDeadline, token).error().kind,
            SendFailure::Cancelled);

  // A blocked sender goes on once a slot frees up, and not before.
  std::atomic<bool> sent{false};
  std::thread blocked([&, tx = tx]() mutable {
    ASSERT_TRUE(tx.send(std::make_unique<int>(6)).has_value());
    sent = true;
  });
  // The capture names tx explicitly because, before C++20, a lambda cannot capture a structured
  // binding directly.
  ASSERT_TRUE(eventually([&tx = tx] { return tx.waiting_senders() == 1; }));
  EXPECT_FALSE(sent.load());
  // Taking 1 frees one slot, which the parked 6 fills. After the join the queue therefore holds
  // two items again, 2 and 6.
  EXPECT_EQ(*rx.recv().value(), 1);
  blocked.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(rx.len(), 2u);
  EXPECT_EQ(*rx.recv().value(), 2);
  EXPECT_EQ(*rx.recv().value(), 6);
}

TEST(BoundedChannel, BlockedSendersAreServedInArrivalOrder) {
  auto [tx, rx] = Channel<int>::bounded(1);
  ASSERT_TRUE(tx.send(-1).has_value());
  constexpr int kSenders = 6;
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([tx = tx, i]() mutable { ASSERT_TRUE(tx.send(i).has_value()); });
    // The next sender starts only when this one is parked, which fixes the arrival order as 0 to
    // 5.
    ASSERT_TRUE(eventually(
        [&tx = tx, i] { return tx.waiting_senders() == static_cast<std::size_t>(i + 1); }));
  }
  // Taking -1 empties the single slot and lets sender 0 in; each receive below does the same for
  // the next sender in line.
  EXPECT_EQ(*rx.recv(), -1);
  for (int i = 0; i < kSenders; ++i) EXPECT_EQ(*rx.recv_for(5s), i);
  for (auto& t : senders) t.join();
}

TEST(BoundedChannel, CancelledSenderLeavesTheQueueWithItsValue) {
  auto [tx, rx] = Channel<int>::bounded(1);
  ASSERT_TRUE(tx.send(0).has_value());
  CancellationToken token;
  std::thread cancelled([tx = tx, token]() mutable {
    auto r = tx.send_until(1, kNoDeadline, token);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SendFailure::Cancelled);
    EXPECT_EQ(r.error().value, 1);
  });
  ASSERT_TRUE(eventually([&tx = tx] { return tx.waiting_senders() == 1; }));
  std::thread next([tx = tx]() mutable { EXPECT_TRUE(tx.send(2).has_value()); });
  ASSERT_TRUE(eventually([&tx = tx] { return tx.waiting_senders() == 2; }));
  // The cancelled sender is first in line with 2 parked behind it. It must leave the line, taking
  // the count from 2 to 1, or the slot freed below would go to an entry that no longer wants it.
  token.cancel();
  cancelled.join();
  EXPECT_EQ(tx.waiting_senders(), 1u);
  EXPECT_EQ(*rx.recv(), 0);
  EXPECT_EQ(*rx.recv_for(5s), 2);
  next.join();
}

TEST(BoundedChannel, ClosingWakesBlockedSendersWithTheirValues) {
  auto [tx, rx] = Channel<int>::bounded(1);
  ASSERT_TRUE(tx.send(0).has_value());
  std::vector<std::thread> senders;
  std::atomic<int> closed{0};
  for (int i = 1; i <= 3; ++i) {
    senders.emplace_back([tx = tx, i, &closed]() mutable {
      auto r = tx.send(i);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, SendFailure::Closed);
      EXPECT_EQ(r.error().value, i);
      ++closed;
    });
  }
  ASSERT_TRUE(eventually([&tx = tx] { return tx.waiting_senders() == 3; }));
  // The 0 still fills the only slot, so none of the three can succeed. Losing the last receiver
  // has to wake them all, each with its own value.
  rx.reset();
  for (auto& t : senders) t.join();
  EXPECT_EQ(closed.load(), 3);
}

TEST(BoundedChannel, TimedOutSenderPassesItsTurnOn) {
  auto [tx, rx] = Channel<int>::bounded(1);
  ASSERT_TRUE(tx.send(0).has_value());
  // The first parked sender gives up; the second must still get the slot.
  std::thread quitter(
      [tx = tx]() mutable { EXPECT_EQ(tx.send_for(1, 50ms).error().kind, SendFailure::Timeout); });
  ASSERT_TRUE(eventually([&tx = tx] { return tx.waiting_senders() == 1; }));
  std::thread stayer([tx = tx]() mutable { EXPECT_TRUE(tx.send(2).has_value()); });
  ASSERT_TRUE(eventually([&tx = tx] { return tx.waiting_senders() == 2; }));
  // Joining first makes sure that the quitter has left the line before the receive below frees the
  // slot.
  quitter.join();
  EXPECT_EQ(*rx.recv(), 0);
  EXPECT_EQ(*rx.recv_for(5s), 2);
  stayer.join();
}

TEST(UnboundedChannel, SendsNeverWait) {
  auto [tx, rx] = Channel<int>::unbounded();
  // Nothing is received during this loop, so any limit on the queue would show up as a failed
  // try_send.
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
  EXPECT_EQ(rx.len(), 100000u);
  long sum = 0;
  while (auto v = rx.try_recv()) sum += *v;
  // The product is 9999900000, beyond a 32-bit int, so the L makes it a long before it is halved
  // to 4999950000.
  EXPECT_EQ(sum, 100000L * 99999 / 2);
}

}  // namespace
}  // namespace tovrel::exec
