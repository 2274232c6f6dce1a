#pragma once
// SpinWait: a short, learned spin before a thread blocks on a wait that
// usually ends within microseconds (the answer to a message just sent).
//
// On virtual machines whose idle vCPUs halt at once, a blocking wait that
// ends a few dozen microseconds later costs a wake-up of 30-50 us, and the
// woken thread then runs on cold caches, several times slower. A waiter that
// keeps its vCPU busy for that short while avoids both. SpinWait learns how
// long one waiter's waits last and spins only while they are short: waits
// longer than kMaxSpin (an idle peer, a slow environment) make it block at
// once, at no cost.
//
// One SpinWait belongs to one waiting role and is used by one thread at a
// time (hand it over under the lock that hands the role over).

#include <algorithm>
#include <chrono>

#include "tovrel/exec/time.hpp"

namespace tovrel::exec {

// Tells the processor the thread is spinning (lets a sibling hyperthread run).
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

class SpinWait {
 public:
  // The longest spin, and the longest typical wait for which one is tried.
  static constexpr Duration kMaxSpin = std::chrono::microseconds(400);
  // Gap between the first two polls; each later gap is twice the one before.
  static constexpr Duration kPollGap = std::chrono::microseconds(10);

  // Spins for a wait that began at `start`: stays quiet (no polling, so no
  // system calls) through five eighths of the time this waiter's recent
  // waits took, then calls `poll` at growing gaps (from kPollGap) until it
  // returns true or the spin's budget (about twice the typical wait, at most
  // kMaxSpin) is spent. True when `poll` found the event (the wait is
  // recorded); false when the caller should block, and afterwards `record`
  // the whole wait.
  template <class Poll>
  bool spin(Deadline start, Poll&& poll) {
    if (typical_ > kMaxSpin) return false;
    const Deadline end = start + std::min(kMaxSpin, typical_ * 2 + kSlack);
    const Deadline quiet_until = start + typical_ * 5 / 8;
    Deadline now = Clock::now();
    while (now < quiet_until) {
      cpu_relax();
      now = Clock::now();
    }
    Duration gap = kPollGap;
    for (;;) {
      if (poll()) {
        record(Clock::now() - start);
        return true;
      }
      now = Clock::now();
      if (now >= end) return false;
      const Deadline next = std::min(end, now + gap);
      while (Clock::now() < next) cpu_relax();
      gap *= 2;  // an event later than usual is less likely to be near
    }
  }

  // A wait lasted `waited` from its start to its event (or to a time-out).
  void record(Duration waited) noexcept {
    const Duration w = std::clamp(waited, Duration::zero(), kMaxSpin * 2);
    typical_ += (w - typical_) / 4;
  }

  // What the waits of this waiter typically take (a moving average).
  Duration typical() const noexcept { return typical_; }

 private:
  static constexpr Duration kSlack = std::chrono::microseconds(10);
  Duration typical_ = Duration::zero();
};

}  // namespace tovrel::exec
