#pragma once
// Monotonic time points used by every wait of the concurrency layer.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tovrel::exec {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using Deadline = Clock::time_point;

// A deadline that never passes.
inline constexpr Deadline kNoDeadline = Deadline::max();

// now + d, saturating: a duration too large for the clock means no deadline.
inline Deadline deadline_after(Duration d) noexcept {
  const Deadline now = Clock::now();
  if (d <= Duration::zero()) return now;
  if (d >= kNoDeadline - now) return kNoDeadline;
  return now + d;
}

namespace detail {

// Waits on cv until pred() holds or the deadline passes; returns pred().
// kNoDeadline waits without a timer.
template <class Pred>
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Deadline d,
                Pred pred) {
  if (d == kNoDeadline) {
    cv.wait(lk, pred);
    return true;
  }
  return cv.wait_until(lk, d, pred);
}

}  // namespace detail
}  // namespace tovrel::exec
