#pragma once
// OneShot<T>: a single value from one sender to one receiver. The receiver
// learns when the sender is dropped without sending; the sender learns when
// the receiver is gone (and gets its value back).

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <tl/expected.hpp>

#include "tovrel/exec/cancel.hpp"
#include "tovrel/exec/detail/inline_runner.hpp"
#include "tovrel/exec/errors.hpp"
#include "tovrel/exec/function.hpp"
#include "tovrel/exec/time.hpp"

namespace tovrel::exec {

template <class T>
using RecvResult = tl::expected<T, RecvError>;

namespace detail {

template <class T>
struct OneShotState {
  enum class St : unsigned char { Empty, Full, SenderGone, Taken };
  std::mutex m;
  std::condition_variable cv;
  St st = St::Empty;
  bool rx_alive = true;
  bool rx_waiting = false;
  // Kept in the form it is received in, so that it is handed on in place.
  std::optional<RecvResult<T>> value;
  UniqueFunction<void(RecvResult<T>&&)> callback;
};

}  // namespace detail

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

template <class T>
struct OneShot {
  using Sender = OneShotSender<T>;
  using Receiver = OneShotReceiver<T>;
  // A connected sender and receiver.
  static std::pair<OneShotSender<T>, OneShotReceiver<T>> make() {
    auto s = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(s), OneShotReceiver<T>(std::move(s))};
  }
};

template <class T>
class OneShotSender {
 public:
  OneShotSender() noexcept = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { drop(); }

  // Delivers the value. Fails, handing the value back, when the receiver is
  // gone or this sender was already used. With a callback registered through
  // on_ready, the callback runs on this thread before send returns (after
  // the callback this thread is already running, if any).
  tl::expected<void, T> send(const T& value) { return send(T(value)); }
  tl::expected<void, T> send(T&& value) {
    if (!s_) return tl::unexpected(std::move(value));
    auto s = std::move(s_);
    std::unique_lock lk(s->m);
    if (!s->rx_alive) return tl::unexpected(std::move(value));
    s->value.emplace(std::move(value));
    if (s->callback) {
      s->st = State::St::Taken;
      lk.unlock();
      // The receiver is gone into the callback: the state is this job's
      // alone, and the value goes to the callback from where it lies.
      detail::run_inline([s = std::move(s)]() mutable {
        auto cb = std::move(s->callback);
        cb(std::move(*s->value));
      });
      return {};
    }
    s->st = State::St::Full;
    const bool wake = s->rx_waiting;
    lk.unlock();
    if (wake) s->cv.notify_one();
    return {};
  }

  // True when the receiver is gone (a send would fail).
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard g(s_->m);
    return !s_->rx_alive;
  }

  bool valid() const noexcept { return s_ != nullptr; }

 private:
  using State = detail::OneShotState<T>;
  friend struct OneShot<T>;
  explicit OneShotSender(std::shared_ptr<State> s) noexcept : s_(std::move(s)) {}

  void drop() {
    if (!s_) return;
    auto s = std::move(s_);
    std::unique_lock lk(s->m);
    if (s->callback) {
      auto cb = std::move(s->callback);
      s->st = State::St::Taken;
      lk.unlock();
      detail::run_inline(
          [cb = std::move(cb)]() mutable { cb(RecvResult<T>(tl::unexpect, RecvError::Closed)); });
      return;
    }
    s->st = State::St::SenderGone;
    const bool wake = s->rx_waiting;
    lk.unlock();
    if (wake) s->cv.notify_one();
  }

  std::shared_ptr<State> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() noexcept = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { drop(); }

  // Waits for the value. Closed: the sender was dropped without sending (or
  // the value was already taken). A Timeout or Cancelled wait can be retried.
  RecvResult<T> recv() { return wait(kNoDeadline, nullptr); }
  RecvResult<T> recv_until(Deadline d) { return wait(d, nullptr); }
  RecvResult<T> recv_for(Duration d) { return wait(deadline_after(d), nullptr); }
  RecvResult<T> recv_until(Deadline d, const CancellationToken& token) { return wait(d, &token); }

  // The value if it is there; Empty while the sender may still send.
  RecvResult<T> try_recv() {
    if (!s_) return tl::unexpected(RecvError::Closed);
    std::lock_guard g(s_->m);
    return take_state(*s_, RecvError::Empty);
  }

  // True once a value or the sender's drop is there to be received.
  bool is_ready() const {
    if (!s_) return true;
    std::lock_guard g(s_->m);
    return s_->st != State::St::Empty;
  }

  // Continues by callback instead of parking a thread: fn gets the value or
  // Closed (as an rvalue: fn may take it by reference), on this thread when
  // the outcome is already known, else on the sender's thread inside send()
  // or its drop. Consumes the receiver. fn must be short (spawn longer work)
  // and must not throw.
  template <class F>
  void on_ready(F&& fn) && {
    if (!s_) {
      detail::run_inline([f = std::forward<F>(fn)]() mutable {
        f(RecvResult<T>(tl::unexpect, RecvError::Closed));
      });
      return;
    }
    auto s = std::move(s_);
    std::unique_lock lk(s->m);
    if (s->st == State::St::Empty) {
      s->callback = UniqueFunction<void(RecvResult<T> &&)>(std::forward<F>(fn));
      return;
    }
    // The sender is done with the state: the value goes to fn from where it
    // lies.
    const bool full = s->st == State::St::Full;
    s->st = State::St::Taken;
    s->rx_alive = false;
    lk.unlock();
    detail::run_inline([f = std::forward<F>(fn), s = std::move(s), full]() mutable {
      if (full) {
        f(std::move(*s->value));
      } else {
        f(RecvResult<T>(tl::unexpect, RecvError::Closed));
      }
    });
  }

  bool valid() const noexcept { return s_ != nullptr; }

 private:
  using State = detail::OneShotState<T>;
  friend struct OneShot<T>;
  explicit OneShotReceiver(std::shared_ptr<State> s) noexcept : s_(std::move(s)) {}

  RecvResult<T> wait(Deadline d, const CancellationToken* token) {
    if (!s_) return tl::unexpected(RecvError::Closed);
    State& s = *s_;
    CancelRegistration reg;
    if (token) {
      if (token->is_cancelled()) return tl::unexpected(RecvError::Cancelled);
      reg = token->on_cancel([&s] {
        std::lock_guard g(s.m);
        s.cv.notify_all();
      });
    }
    std::unique_lock lk(s.m);
    if (s.st == State::St::Empty) {
      s.rx_waiting = true;
      detail::wait_until(s.cv, lk, d, [&] {
        return s.st != State::St::Empty || (token && token->is_cancelled());
      });
      s.rx_waiting = false;
      if (s.st == State::St::Empty) {
        return tl::unexpected(token && token->is_cancelled() ? RecvError::Cancelled
                                                             : RecvError::Timeout);
      }
    }
    return take_state(s, RecvError::Closed);
  }

  static RecvResult<T> take_state(State& s, RecvError if_empty) {
    switch (s.st) {
      case State::St::Full: {
        s.st = State::St::Taken;
        RecvResult<T> r(std::move(*s.value));
        s.value.reset();
        return r;
      }
      case State::St::Empty:
        return tl::unexpected(if_empty);
      default:
        return tl::unexpected(RecvError::Closed);
    }
  }

  void drop() {
    if (!s_) return;
    auto s = std::move(s_);
    std::optional<RecvResult<T>> leftover;
    {
      std::lock_guard g(s->m);
      s->rx_alive = false;
      if (s->value) leftover.emplace(std::move(*s->value));
      s->value.reset();
    }
    // leftover (a value nobody will read) is destroyed outside the lock.
  }

  std::shared_ptr<State> s_;
};

}  // namespace tovrel::exec
