/*
 * Counts permits and hands them to waiters in arrival order, serving blocked threads and
 * continuations from one queue. Shared state sits behind one mutex, and each permit holds a
 * reference to it, so a permit can be given back after the semaphore handle is gone. A release
 * passes its permit straight to the first waiter and raises the count only when the queue is
 * empty. Closing empties the queue with an error and refuses later acquires, while permits already
 * out can still be returned.
 */
#include "tovrel/exec/semaphore.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "tovrel/exec/detail/inline_runner.hpp"
#include "tovrel/exec/detail/waiter_list.hpp"

namespace tovrel::exec {
namespace detail {

struct SemWaiter : Waiter {
  enum class St : unsigned char { Waiting, Granted, Closed };
  // Also tells the two kinds apart: non-null means the node lies on the blocked thread's stack and
  // must not be deleted here.
  std::condition_variable* cv = nullptr;         // a parked thread, or
  UniqueFunction<void(AcquireResult)> callback;  // a continuation (heap-allocated waiter)
  St st = St::Waiting;
};

struct SemState {
  explicit SemState(std::size_t n) : permits(n) {}
  SemState(const SemState&) = delete;
  SemState& operator=(const SemState&) = delete;
  ~SemState() {
    // Continuations still queued when the last handle goes never run.
    while (auto* w = static_cast<SemWaiter*>(waiters.pop_front())) delete w;
  }
  mutable std::mutex m;
  // Free permits and queued waiters never coexist. With one permit: A takes it (0), B queues, A's
  // release goes to B (still 0), and B's release with nobody queued makes it 1.
  std::size_t permits;
  bool closed = false;
  WaiterList waiters;
};

struct SemAccess {
  static SemaphorePermit permit(std::shared_ptr<SemState> s) noexcept {
    return SemaphorePermit(std::move(s));
  }

  // Hands one permit to the first waiter, or back to the pool.
  static void release_one(std::shared_ptr<SemState> s) {
    std::unique_lock lk(s->m);
    auto* w = static_cast<SemWaiter*>(s->waiters.pop_front());
    if (!w) {
      ++s->permits;
      return;
    }
    if (w->cv) {
      w->st = SemWaiter::St::Granted;
      w->cv->notify_one();  // under the lock: the waiter lives on its own stack
      return;
    }
    auto cb = std::move(w->callback);
    delete w;
    // The continuation may use this semaphore again, and the mutex is not recursive, so it runs
    // unlocked.
    lk.unlock();
    run_inline([cb = std::move(cb), s = std::move(s)]() mutable {
      cb(AcquireResult(permit(std::move(s))));
    });
  }
};

}  // namespace detail

void SemaphorePermit::release() noexcept {
  // An empty permit gives nothing back, so a second release has no effect.
  if (!s_) return;
  detail::SemAccess::release_one(std::move(s_));
  s_.reset();
}

Semaphore::Semaphore(std::size_t permits) : s_(std::make_shared<detail::SemState>(permits)) {}

std::size_t Semaphore::available_permits() const {
  std::lock_guard g(s_->m);
  return s_->permits;
}

std::size_t Semaphore::queued_waiters() const {
  std::lock_guard g(s_->m);
  return s_->waiters.size();
}

AcquireResult Semaphore::acquire_impl(Deadline d, const CancellationToken* token,
                                      bool try_only) const {
  detail::SemState& s = *s_;
  std::condition_variable cv;
  detail::SemWaiter node;
  node.cv = &cv;
  // Declared after cv and before lk: on return the mutex is unlocked first, then the registration
  // goes, and cv, which its callback uses, goes last.
  CancelRegistration reg;
  std::unique_lock lk(s.m);
  if (s.closed) return tl::unexpected(AcquireError::Closed);
  if (s.permits > 0 && s.waiters.empty()) {
    --s.permits;
    return detail::SemAccess::permit(s_);
  }
  if (try_only) return tl::unexpected(AcquireError::NoPermits);
  if (token) {
    if (token->is_cancelled()) return tl::unexpected(AcquireError::Cancelled);
    // The callback locks the same mutex, so registering under it would deadlock if the callback
    // ran at once.
    lk.unlock();
    reg = token->on_cancel([&s, &cv] {
      std::lock_guard g(s.m);
      cv.notify_one();
    });
    lk.lock();
    // The semaphore may have been closed or a permit returned while the mutex was free, so both
    // checks are repeated before queueing.
    if (s.closed) return tl::unexpected(AcquireError::Closed);
    if (s.permits > 0 && s.waiters.empty()) {
      --s.permits;
      return detail::SemAccess::permit(s_);
    }
  }
  s.waiters.push_back(&node);
  detail::wait_until(cv, lk, d, [&] {
    return node.st != detail::SemWaiter::St::Waiting || (token && token->is_cancelled());
  });
  // A grant wins over a simultaneous timeout or cancellation; the permit has already left the pool
  // and would otherwise be lost.
  switch (node.st) {
    case detail::SemWaiter::St::Granted:
      return detail::SemAccess::permit(s_);
    case detail::SemWaiter::St::Closed:
      return tl::unexpected(AcquireError::Closed);
    case detail::SemWaiter::St::Waiting:
      break;
  }
  // Still linked, so it must be unlinked under the lock before this stack frame ends.
  s.waiters.remove(&node);
  return tl::unexpected(token && token->is_cancelled() ? AcquireError::Cancelled
                                                       : AcquireError::Timeout);
}

void Semaphore::acquire_then(UniqueFunction<void(AcquireResult)> fn) const {
  std::unique_lock lk(s_->m);
  if (s_->closed) {
    lk.unlock();
    detail::run_inline(
        [fn = std::move(fn)]() mutable { fn(AcquireResult(tl::unexpect, AcquireError::Closed)); });
    return;
  }
  if (s_->permits > 0 && s_->waiters.empty()) {
    --s_->permits;
    lk.unlock();
    detail::run_inline([fn = std::move(fn), p = detail::SemAccess::permit(s_)]() mutable {
      fn(AcquireResult(std::move(p)));
    });
    return;
  }
  auto* w = new detail::SemWaiter;
  w->callback = std::move(fn);
  s_->waiters.push_back(w);
}

void Semaphore::close() const {
  // Collected under the lock and run after it, since a continuation may call back into the
  // semaphore.
  std::vector<UniqueFunction<void(AcquireResult)>> callbacks;
  {
    std::lock_guard g(s_->m);
    if (s_->closed) return;
    s_->closed = true;
    while (auto* w = static_cast<detail::SemWaiter*>(s_->waiters.pop_front())) {
      if (w->cv) {
        w->st = detail::SemWaiter::St::Closed;
        w->cv->notify_one();
      } else {
        callbacks.push_back(std::move(w->callback));
        delete w;
      }
    }
  }
  for (auto& cb : callbacks) {
    detail::run_inline(
        [cb = std::move(cb)]() mutable { cb(AcquireResult(tl::unexpect, AcquireError::Closed)); });
  }
}

bool Semaphore::is_closed() const {
  std::lock_guard g(s_->m);
  return s_->closed;
}

}  // namespace tovrel::exec
