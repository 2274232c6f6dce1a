#pragma once
// Semaphore (counted permits, FIFO-fair, reports available permits) and
// FairMutex (one permit: waiters are served in arrival order). Both are cheap
// handles: copies share the same permits. Both have a callback form that
// continues when the permit is granted instead of parking a thread.

#include <cstddef>
#include <memory>

#include <tl/expected.hpp>

#include "tovrel/exec/cancel.hpp"
#include "tovrel/exec/errors.hpp"
#include "tovrel/exec/function.hpp"
#include "tovrel/exec/time.hpp"

namespace tovrel::exec {

namespace detail {
struct SemState;
struct SemAccess;
}  // namespace detail

// One permit of a Semaphore, returned when released or destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit() noexcept = default;
  SemaphorePermit(SemaphorePermit&&) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  // Gives the permit back (to the first waiter, if any).
  void release() noexcept;
  // Drops the permit without giving it back.
  void forget() noexcept { s_.reset(); }
  bool valid() const noexcept { return s_ != nullptr; }
  explicit operator bool() const noexcept { return valid(); }

 private:
  friend struct detail::SemAccess;
  explicit SemaphorePermit(std::shared_ptr<detail::SemState> s) noexcept : s_(std::move(s)) {}
  std::shared_ptr<detail::SemState> s_;
};

using AcquireResult = tl::expected<SemaphorePermit, AcquireError>;

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // Permits free right now (0 while any waiter is queued).
  std::size_t available_permits() const;
  // Waiters queued right now (threads and continuations).
  std::size_t queued_waiters() const;

  // Waits for a permit; waiters are served in arrival order. A closed
  // semaphore grants nothing (Closed), also to queued waiters.
  AcquireResult acquire() const { return acquire_impl(kNoDeadline, nullptr, false); }
  AcquireResult acquire_until(Deadline d) const { return acquire_impl(d, nullptr, false); }
  AcquireResult acquire_for(Duration d) const {
    return acquire_impl(deadline_after(d), nullptr, false);
  }
  AcquireResult acquire_until(Deadline d, const CancellationToken& token) const {
    return acquire_impl(d, &token, false);
  }
  // A permit only if one is free and nobody is queued (NoPermits otherwise).
  AcquireResult try_acquire() const { return acquire_impl(kNoDeadline, nullptr, true); }

  // Queues like acquire, but continues by callback: fn gets the permit (or
  // Closed) on this thread when one is free now, else on the thread that
  // releases a permit (or closes). fn must be short and must not throw.
  void acquire_then(UniqueFunction<void(AcquireResult)> fn) const;

  // Closes the semaphore: queued and later acquires fail with Closed; permits
  // already granted stay valid.
  void close() const;
  bool is_closed() const;

 private:
  AcquireResult acquire_impl(Deadline d, const CancellationToken* token, bool try_only) const;
  std::shared_ptr<detail::SemState> s_;
};

// The lock of a FairMutex; unlocks when destroyed.
class FairLock {
 public:
  FairLock() noexcept = default;
  void unlock() noexcept { permit_.release(); }
  bool owns_lock() const noexcept { return permit_.valid(); }
  explicit operator bool() const noexcept { return owns_lock(); }

 private:
  friend class FairMutex;
  explicit FairLock(SemaphorePermit p) noexcept : permit_(std::move(p)) {}
  SemaphorePermit permit_;
};

using LockResult = tl::expected<FairLock, AcquireError>;

// A mutex whose waiters get the lock strictly in arrival order.
class FairMutex {
 public:
  FairMutex() : sem_(1) {}

  FairLock lock() const { return FairLock(std::move(*sem_.acquire())); }
  LockResult lock_until(Deadline d) const { return wrap(sem_.acquire_until(d)); }
  LockResult lock_for(Duration d) const { return wrap(sem_.acquire_for(d)); }
  LockResult lock_until(Deadline d, const CancellationToken& token) const {
    return wrap(sem_.acquire_until(d, token));
  }
  // The lock only if it is free and nobody is queued (NoPermits otherwise).
  LockResult try_lock() const { return wrap(sem_.try_acquire()); }

  // Continues by callback when the lock is granted: on this thread when it is
  // free now, else on the thread that unlocks it, in arrival order with the
  // blocking waiters. fn must be short (spawn longer work, moving the lock
  // along) and must not throw.
  template <class F>
  void lock_then(F&& fn) const {
    sem_.acquire_then(
        [f = std::forward<F>(fn)](AcquireResult r) mutable { f(FairLock(std::move(*r))); });
  }

  bool is_locked() const { return sem_.available_permits() == 0; }
  std::size_t queued_waiters() const { return sem_.queued_waiters(); }

 private:
  static LockResult wrap(AcquireResult r) {
    if (!r) return tl::unexpected(r.error());
    return FairLock(std::move(*r));
  }
  Semaphore sem_;
};

}  // namespace tovrel::exec
