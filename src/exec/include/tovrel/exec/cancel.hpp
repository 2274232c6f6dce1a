#pragma once
// CancellationToken: a shared flag that, once cancelled, stays cancelled,
// wakes every thread waiting on it and runs the callbacks registered on it.

#include <memory>

#include "tovrel/exec/function.hpp"
#include "tovrel/exec/time.hpp"

namespace tovrel::exec {

namespace detail {
struct CancelState;
struct CancelNode;
}  // namespace detail

// Keeps a callback registered on a token; destroying it unregisters the
// callback and, when the callback is running on another thread at that
// moment, waits until it has returned (so captured references stay valid).
class CancelRegistration {
 public:
  CancelRegistration() noexcept = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { reset(); }

  // Unregisters now (same guarantee as the destructor).
  void reset() noexcept;

 private:
  friend class CancellationToken;
  CancelRegistration(std::shared_ptr<detail::CancelState> s,
                     std::shared_ptr<detail::CancelNode> n) noexcept
      : state_(std::move(s)), node_(std::move(n)) {}
  std::shared_ptr<detail::CancelState> state_;
  std::shared_ptr<detail::CancelNode> node_;
};

// Copies share one state: cancelling any copy cancels them all.
class CancellationToken {
 public:
  CancellationToken();

  // Cancels the token (and its children): wakes every waiter and runs the
  // registered callbacks on this thread, in registration order. Returns true
  // for the call that cancelled it, false when it already was.
  bool cancel() const;

  bool is_cancelled() const noexcept;

  // A token that is cancelled when this one is; cancelling the child leaves
  // the parent alone.
  CancellationToken child() const;

  // Blocks until cancelled or the deadline passes; true when cancelled.
  bool wait_until(Deadline d) const;
  bool wait_for(Duration d) const { return wait_until(deadline_after(d)); }
  void wait() const { wait_until(kNoDeadline); }

  // Runs fn once when the token is cancelled: at once on this thread when it
  // already is, else on the thread that cancels it. fn must be short and must
  // not throw; it may lock other primitives but must not destroy its own
  // registration.
  [[nodiscard]] CancelRegistration on_cancel(UniqueFunction<void()> fn) const;

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
    return a.state_ == b.state_;
  }

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancelState> s) noexcept
      : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace tovrel::exec
