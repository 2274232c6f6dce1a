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
// once, at no cost. On a busy machine a spin would only keep the cores from
// the threads that need them (the peer among them), and the vCPUs do not
// halt anyway: nobody spins while more threads want to run than there are
// cores, and a spinner that finds it lost its CPU stops spinning for a
// while.
//
// One SpinWait belongs to one waiting role and is used by one thread at a
// time (hand it over under the lock that hands the role over).

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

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

// Takes the lock of `lk`, trying for a short while without sleeping first.
// For a lock that another running thread holds for a moment (a stream's
// lock between its poller and its senders), sleeping and the wake-up that
// ends the sleep cost far more than the wait.
inline void lock_spinning(std::unique_lock<std::mutex>& lk) {
  constexpr int kTries = 200;
  for (int i = 0; i < kTries; ++i) {
    if (lk.try_lock()) return;
    cpu_relax();
  }
  lk.lock();
}

// Turns every spin of the process on or off (on by default). Off, a waiter
// blocks at once: benchmarks use it to measure the work of a step apart
// from the spin.
void set_spinning(bool on) noexcept;
bool spinning() noexcept;

namespace detail {
// Whether the machine has a core to spare for a spinner: no more threads
// run or wait to run than there are cores (from /proc/loadavg, looked at
// every 10 ms at most by whichever spinner finds the answer stale). True
// where the load cannot be read.
bool cores_to_spare(Deadline now);
}  // namespace detail

class SpinWait {
 public:
  // `mind_load`: whether to give up spinning while the machine is busy (only
  // tests, which want the same spin whatever else runs, turn it off).
  explicit SpinWait(bool mind_load = true) noexcept : mind_load_(mind_load) {}

  // The longest spin, and the longest typical wait for which one is tried.
  static constexpr Duration kMaxSpin = std::chrono::microseconds(400);
  // Gap between the first two polls; each later gap is twice the one before.
  static constexpr Duration kPollGap = std::chrono::microseconds(10);
  // Gap between polls of an eager spin.
  static constexpr Duration kEagerGap = std::chrono::microseconds(3);

  // Spins for a wait that began at `start`: stays quiet (no polling, so no
  // system calls) through five eighths of the time this waiter's recent
  // waits took, then calls `poll` at growing gaps (from kPollGap) until it
  // returns true or the spin's budget (about twice the typical wait, at most
  // kMaxSpin) is spent. True when `poll` found the event (the wait is
  // recorded); false when the caller should block, and afterwards `record`
  // the whole wait. It does not spin at all while it rests after losing its
  // CPU during a spin.
  //
  // `cheap` (optional) is a look that costs no system call (an atomic flag
  // another thread of this process sets): it is called at every turn of the
  // spin, the quiet phase included, and its true ends the spin as `poll`'s
  // does.
  template <class Poll>
  bool spin(Deadline start, Poll&& poll) {
    return spin(start, std::forward<Poll>(poll), [] { return false; });
  }
  //
  // `eager`: the caller knows an event is due at once (the completion of a
  // write with more queued behind it): the spin then polls from the start,
  // every kEagerGap, for up to kMaxSpin, whatever waits took before.
  template <class Poll, class Cheap>
  bool spin(Deadline start, Poll&& poll, Cheap&& cheap, bool eager = false) {
    if (!spinning() || (!eager && typical_ > kMaxSpin) || start < resting_until_ ||
        (mind_load_ && !detail::cores_to_spare(start))) {
      return false;
    }
    const Deadline end = start + (eager ? kMaxSpin : std::min(kMaxSpin, typical_ * 2 + kSlack));
    const Deadline quiet_until = eager ? start : start + typical_ * 5 / 8;
    Deadline last = Clock::now();
    // False when the thread lost its CPU since `last`: then other threads
    // want the cores, a spin only keeps them (and the peer) waiting, and
    // this waiter rests from spinning for a while.
    const auto kept_cpu = [&](Deadline now) {
      if (now - last > kLostCpu) {
        resting_until_ = now + kRest;
        return false;
      }
      last = now;
      return true;
    };
    const auto caught = [&] {
      record(Clock::now() - start);
      return true;
    };
    while (last < quiet_until) {
      if (cheap()) return caught();
      cpu_relax();
      if (!kept_cpu(Clock::now())) return false;
    }
    Duration gap = eager ? kEagerGap : kPollGap;
    for (;;) {
      if (cheap() || poll()) return caught();
      Deadline now = Clock::now();
      if (!kept_cpu(now) || now >= end) return false;
      const Deadline next = std::min(end, now + gap);
      while (now < next) {
        if (cheap()) return caught();
        cpu_relax();
        now = Clock::now();
        if (!kept_cpu(now)) return false;
      }
      if (!eager) gap *= 2;  // an event later than usual is less likely to be near
    }
  }

  // A wait lasted `waited` from its start to its event (or to a time-out).
  void record(Duration waited) noexcept {
    const Duration w = std::clamp(waited, Duration::zero(), kMaxSpin * 2);
    typical_ += (w - typical_) / 4;
  }

  // What the waits of this waiter typically take (a moving average).
  Duration typical() const noexcept { return typical_; }

  // Whether this waiter rests from spinning (it lost its CPU in a spin).
  bool resting(Deadline now = Clock::now()) const noexcept { return now < resting_until_; }

 private:
  static constexpr Duration kSlack = std::chrono::microseconds(10);
  // A pause this long between two looks at the clock means the thread was
  // descheduled; it then rests from spinning for kRest.
  static constexpr Duration kLostCpu = std::chrono::microseconds(300);
  static constexpr Duration kRest = std::chrono::milliseconds(50);
  Duration typical_ = Duration::zero();
  Deadline resting_until_{};
  bool mind_load_ = true;
};

}  // namespace tovrel::exec
