#pragma once
// Channel<T>: a multi-producer multi-consumer FIFO queue, bounded (senders wait
// while it is full, served in arrival order) or unbounded (sends never wait).
//
// Senders and receivers are counted handles (copies add one). When the last
// sender is gone the channel is closed for receiving: receivers drain what is
// queued, then get Closed. When the last receiver is gone (or a receiver calls
// close()), every send fails with Closed and hands its value back; items still
// queued when the last receiver goes are dropped.

#include <condition_variable>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include <tl/expected.hpp>

#include "tovrel/exec/cancel.hpp"
#include "tovrel/exec/detail/ring_queue.hpp"
#include "tovrel/exec/detail/waiter_list.hpp"
#include "tovrel/exec/errors.hpp"
#include "tovrel/exec/oneshot.hpp"
#include "tovrel/exec/time.hpp"

namespace tovrel::exec {

template <class T>
using SendResult = tl::expected<void, SendError<T>>;

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

struct SendWaiter : Waiter {
  std::condition_variable cv;
};

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t c) : cap(c) {}
  std::mutex m;
  std::condition_variable rx_cv;
  RingQueue<T> q;
  const std::size_t cap;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  std::size_t rx_waiting = 0;
  bool rx_closed = false;  // no more sends accepted
  WaiterList tx_waiters;   // senders parked on a full channel, in arrival order

  bool has_room() const noexcept { return q.size() < cap; }
  bool recv_closed() const noexcept { return senders == 0 || rx_closed; }

  // With the lock held: wake the first parked sender when there is room.
  void wake_first_sender() noexcept {
    if (!tx_waiters.empty() && has_room())
      static_cast<SendWaiter*>(tx_waiters.front())->cv.notify_one();
  }
  void wake_all_senders() noexcept {
    for (Waiter* w = tx_waiters.front(); w; w = w->next)
      static_cast<SendWaiter*>(w)->cv.notify_one();
  }
};

}  // namespace detail

template <class T>
struct Channel {
  // A channel holding at most `capacity` queued items (at least 1).
  static std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(s), Receiver<T>(std::move(s))};
  }
  // A channel whose sends never wait.
  static std::pair<Sender<T>, Receiver<T>> unbounded() {
    auto s = std::make_shared<detail::ChannelState<T>>(detail::kUnbounded);
    return {Sender<T>(s), Receiver<T>(std::move(s))};
  }
};

template <class T>
class Sender {
 public:
  Sender() noexcept = default;
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard g(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) *this = Sender(o);
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Queues the value, waiting while a bounded channel is full.
  SendResult<T> send(T value) { return push(std::move(value), kNoDeadline, nullptr, false); }
  SendResult<T> send_until(T value, Deadline d) {
    return push(std::move(value), d, nullptr, false);
  }
  SendResult<T> send_for(T value, Duration d) {
    return push(std::move(value), deadline_after(d), nullptr, false);
  }
  SendResult<T> send_until(T value, Deadline d, const CancellationToken& token) {
    return push(std::move(value), d, &token, false);
  }
  // Queues the value only if there is room now (Full otherwise).
  SendResult<T> try_send(T value) { return push(std::move(value), kNoDeadline, nullptr, true); }

  // True when sends fail: every receiver is gone or one closed the channel.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard g(s_->m);
    return s_->rx_closed;
  }

  bool valid() const noexcept { return s_ != nullptr; }
  std::size_t capacity() const noexcept { return s_ ? s_->cap : 0; }

  // Senders parked on the full channel right now.
  std::size_t waiting_senders() const {
    if (!s_) return 0;
    std::lock_guard g(s_->m);
    return s_->tx_waiters.size();
  }

  // Releases this handle now (as its destructor would).
  void reset() { drop(); }

 private:
  using State = detail::ChannelState<T>;
  friend struct Channel<T>;
  explicit Sender(std::shared_ptr<State> s) noexcept : s_(std::move(s)) {}

  SendResult<T> push(T&& value, Deadline d, const CancellationToken* token, bool try_only) {
    if (!s_) return tl::unexpected(SendError<T>{SendFailure::Closed, std::move(value)});
    State& s = *s_;
    std::unique_lock lk(s.m);
    if (s.rx_closed) return tl::unexpected(SendError<T>{SendFailure::Closed, std::move(value)});
    if (!(s.has_room() && s.tx_waiters.empty())) {
      if (try_only) return tl::unexpected(SendError<T>{SendFailure::Full, std::move(value)});
      if (!wait_for_room(lk, d, token)) {
        const SendFailure why = s.rx_closed                        ? SendFailure::Closed
                                : (token && token->is_cancelled()) ? SendFailure::Cancelled
                                                                   : SendFailure::Timeout;
        lk.unlock();
        return tl::unexpected(SendError<T>{why, std::move(value)});
      }
    }
    s.q.emplace_back(std::move(value));
    s.wake_first_sender();
    const bool wake = s.rx_waiting > 0;
    lk.unlock();
    if (wake) s.rx_cv.notify_one();
    return {};
  }

  // Parks in arrival order until this sender may push; false on close,
  // deadline or cancellation. Called and returns with the lock held.
  bool wait_for_room(std::unique_lock<std::mutex>& lk, Deadline d, const CancellationToken* token) {
    State& s = *s_;
    detail::SendWaiter node;
    CancelRegistration reg;
    if (token) {
      if (token->is_cancelled()) return false;
      lk.unlock();
      reg = token->on_cancel([&s, &node] {
        std::lock_guard g(s.m);
        node.cv.notify_one();
      });
      lk.lock();
    }
    s.tx_waiters.push_back(&node);
    detail::wait_until(node.cv, lk, d, [&] {
      return s.rx_closed || (s.tx_waiters.front() == &node && s.has_room()) ||
             (token && token->is_cancelled());
    });
    if (token) {
      // Unregister without the lock (a running callback takes it); the node
      // stays queued meanwhile, so nobody overtakes it.
      lk.unlock();
      reg.reset();
      lk.lock();
    }
    // Our turn also when the deadline passed just as room appeared.
    const bool my_turn = !s.rx_closed && s.tx_waiters.front() == &node && s.has_room();
    s.tx_waiters.remove(&node);
    if (!my_turn) s.wake_first_sender();  // pass on a turn we may have been given
    return my_turn;
  }

  void drop() {
    if (!s_) return;
    auto s = std::move(s_);
    std::unique_lock lk(s->m);
    if (--s->senders == 0 && s->rx_waiting > 0) {
      lk.unlock();
      s->rx_cv.notify_all();
    }
  }

  std::shared_ptr<State> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() noexcept = default;
  Receiver(const Receiver& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard g(s_->m);
      ++s_->receivers;
    }
  }
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(const Receiver& o) {
    if (this != &o) *this = Receiver(o);
    return *this;
  }
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // Takes the next item, waiting while the channel is empty and open.
  // Closed: the channel is empty and no item can arrive any more.
  RecvResult<T> recv() { return pop(kNoDeadline, nullptr, false); }
  RecvResult<T> recv_until(Deadline d) { return pop(d, nullptr, false); }
  RecvResult<T> recv_for(Duration d) { return pop(deadline_after(d), nullptr, false); }
  RecvResult<T> recv_until(Deadline d, const CancellationToken& token) {
    return pop(d, &token, false);
  }
  // Takes the next item if one is queued (Empty or Closed otherwise).
  RecvResult<T> try_recv() { return pop(kNoDeadline, nullptr, true); }

  // Stops further sends (they fail with Closed); queued items stay receivable.
  void close() {
    if (!s_) return;
    std::unique_lock lk(s_->m);
    s_->rx_closed = true;
    s_->wake_all_senders();
    lk.unlock();
    s_->rx_cv.notify_all();
  }

  std::size_t len() const {
    if (!s_) return 0;
    std::lock_guard g(s_->m);
    return s_->q.size();
  }
  bool is_empty() const { return len() == 0; }
  // True when the queue is empty and nothing can arrive any more.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard g(s_->m);
    return s_->q.empty() && s_->recv_closed();
  }
  bool valid() const noexcept { return s_ != nullptr; }
  std::size_t capacity() const noexcept { return s_ ? s_->cap : 0; }

  void reset() { drop(); }

 private:
  using State = detail::ChannelState<T>;
  friend struct Channel<T>;
  explicit Receiver(std::shared_ptr<State> s) noexcept : s_(std::move(s)) {}

  RecvResult<T> pop(Deadline d, const CancellationToken* token, bool try_only) {
    if (!s_) return tl::unexpected(RecvError::Closed);
    State& s = *s_;
    CancelRegistration reg;
    std::unique_lock lk(s.m);
    if (s.q.empty()) {
      if (s.recv_closed()) return tl::unexpected(RecvError::Closed);
      if (try_only) return tl::unexpected(RecvError::Empty);
      if (token) {
        if (token->is_cancelled()) return tl::unexpected(RecvError::Cancelled);
        lk.unlock();
        reg = token->on_cancel([&s] {
          std::lock_guard g(s.m);
          s.rx_cv.notify_all();
        });
        lk.lock();
      }
      ++s.rx_waiting;
      detail::wait_until(s.rx_cv, lk, d, [&] {
        return !s.q.empty() || s.recv_closed() || (token && token->is_cancelled());
      });
      --s.rx_waiting;
      if (s.q.empty()) {
        RecvError why = s.recv_closed()                    ? RecvError::Closed
                        : (token && token->is_cancelled()) ? RecvError::Cancelled
                                                           : RecvError::Timeout;
        lk.unlock();
        return tl::unexpected(why);
      }
    }
    RecvResult<T> r(s.q.pop_front());
    s.wake_first_sender();
    return r;
  }

  void drop() {
    if (!s_) return;
    auto s = std::move(s_);
    detail::RingQueue<T> leftover;
    {
      std::lock_guard g(s->m);
      if (--s->receivers == 0) {
        s->rx_closed = true;
        s->q.swap(leftover);
        s->wake_all_senders();
      }
    }
    // Undelivered items are destroyed here, outside the lock.
  }

  std::shared_ptr<State> s_;
};

}  // namespace tovrel::exec
