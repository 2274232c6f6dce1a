#pragma once
// SpinPolicy: a short spin before a thread blocks on a wait that usually
// ends within microseconds (the answer to a message just sent).
//
// On virtual machines whose idle vCPUs halt at once, a blocking wait that
// ends a few dozen microseconds later costs a wake-up of 30-50 us, and the
// woken thread then runs on cold caches. A waiter that keeps its vCPU busy
// for that short while avoids both.
//
// The rule, whole:
// - A spin lasts at most kBudget. It looks at the cheap flag (no system
//   call) at every turn and calls `poll` at once and then every kPollGap.
//   It ends as soon as either finds the event (a catch) or when the budget
//   is spent (a miss); after a miss the caller blocks.
// - After kMaxMisses misses in a row the waiter gives up: the next
//   kSkipWaits waits block at once. The wait after them tries one spin
//   again: a catch ends the give-up, a miss starts another kSkipWaits.
// - A spin in which the thread lost its CPU (more than kLostCpu between two
//   looks at the clock) ends at once, a miss, and the run-delay rule below
//   judges its window at once: when other threads of this machine took the
//   core, more threads want the cores than there are, and a spinner only
//   keeps one from the threads that need it, often the very peer it waits
//   for. A vCPU the hypervisor stopped for a while, or an interrupt, adds no
//   run delay and costs one miss only.
// - A process that may run on one core only (its CPU affinity) never
//   spins: the spinner would keep the core from the peer it waits for.
// - The machine's load is judged by what it costs the spinning thread: its
//   run delay, the time it spent runnable but waiting for a CPU (the
//   kernel's per-thread scheduler statistics). Over every window of
//   kWindowWaits waits, a run delay above 1/kDelayShare of the window's
//   wall time means more threads want the cores than there are: the waiter
//   rests, blocking at once, for kFirstRest, twice as long after each busy
//   window that follows a rest, at most kLongestRest; a calm window ends
//   the doubling. Where the statistics cannot be read the rule is off.
// - Nothing spins after set_spinning(false) (spinning is on by default).
//
// The clock, the pause between looks, the core count and the run delay come
// from `Env` (SystemSpinEnv in the program), so that tests drive a spin with
// a fake clock and see exactly which polls happen when.
//
// One SpinPolicy belongs to one waiting role and is used by one thread at a
// time (hand it over under the lock that hands the role over).

#include <algorithm>
#include <chrono>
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

// Turns every spin of the process on or off (on by default). Off, a waiter
// blocks at once. The step benchmarks turn it off (`--no-spin`) to measure
// what it brings on the machine at hand.
void set_spinning(bool on) noexcept;
bool spinning() noexcept;

// The number of cores this process may run on (its CPU affinity, so
// `taskset` and container CPU sets count), at least 1. Looked up again at
// most once a second.
int usable_cores() noexcept;

// The calling thread's run delay so far: the time it spent runnable but
// waiting for a CPU. `thread` tells threads apart (it is the same for every
// look of one thread); `delay` is negative when it cannot be read.
struct RunDelay {
  const void* thread = nullptr;
  Duration delay{-1};
};
RunDelay thread_run_delay() noexcept;

// What a spin reads of the world in the program.
struct SystemSpinEnv {
  Deadline now() const noexcept { return Clock::now(); }
  void relax() const noexcept { cpu_relax(); }
  int cores() const noexcept { return usable_cores(); }
  RunDelay run_delay() const noexcept { return thread_run_delay(); }
};

template <class Env = SystemSpinEnv>
class BasicSpinPolicy {
 public:
  static constexpr Duration kBudget = std::chrono::microseconds(500);
  static constexpr Duration kPollGap = std::chrono::microseconds(5);
  static constexpr int kMaxMisses = 3;
  static constexpr int kSkipWaits = 32;
  static constexpr Duration kLostCpu = std::chrono::microseconds(50);
  static constexpr int kWindowWaits = 64;
  static constexpr int kDelayShare = 20;  // a run delay over 5% of the wall time is busy
  static constexpr Duration kFirstRest = std::chrono::milliseconds(100);
  static constexpr Duration kLongestRest = std::chrono::seconds(10);

  BasicSpinPolicy() = default;
  explicit BasicSpinPolicy(Env env) : env_(std::move(env)) {}

  // Spins before a wait (see the rule above). True when `poll` or `cheap`
  // found the event; false when the caller should block.
  template <class Poll>
  bool spin(Poll&& poll) {
    return spin(std::forward<Poll>(poll), [] { return false; });
  }
  template <class Poll, class Cheap>
  bool spin(Poll&& poll, Cheap&& cheap) {
    if (!spinning() || env_.cores() <= 1) return false;
    const Deadline start = env_.now();
    if (!machine_calm(start) || !try_this_wait()) return false;
    const Deadline end = start + kBudget;
    Deadline next_poll = start;
    Deadline last = start;
    for (;;) {
      if (cheap()) return caught();
      const Deadline now = env_.now();
      if (now - last > kLostCpu) return lost_cpu(now);
      last = now;
      if (now >= end) return missed();
      if (now >= next_poll) {
        if (poll()) return caught();
        next_poll = now + kPollGap;
      }
      env_.relax();
    }
  }

  // Whether this waiter has given up spinning for now.
  bool given_up() const noexcept { return misses_ >= kMaxMisses; }
  // Whether this waiter rests for a busy machine (see the rule above).
  bool resting() const noexcept { return resting_; }

 private:
  // The run-delay rule: false while the waiter rests. The wait that judges a
  // window opens the next one, as does the wait that ends a rest.
  bool machine_calm(Deadline now) noexcept {
    if (resting_) {
      if (now < rest_end_) return false;
      resting_ = false;
      window_waits_ = 0;
    }
    if (window_waits_ == 0) {
      open_window(now, env_.run_delay());
      return true;
    }
    if (++window_waits_ <= kWindowWaits) return true;
    const RunDelay delay = env_.run_delay();
    if (busy(delay, now)) {
      start_rest(now);
      return false;
    }
    // Calm, or nothing to judge by (another thread took the role, or the
    // statistics cannot be read).
    if (delay.thread == window_delay_.thread && delay.delay >= Duration::zero()) {
      rest_ = kFirstRest;
    }
    open_window(now, delay);
    return true;
  }
  // Whether the thread waited for a CPU for more than 1/kDelayShare of the
  // window's wall time so far.
  bool busy(RunDelay delay, Deadline now) const noexcept {
    return delay.thread == window_delay_.thread && delay.delay >= Duration::zero() &&
           window_delay_.delay >= Duration::zero() &&
           (delay.delay - window_delay_.delay) * kDelayShare > now - window_start_;
  }
  void start_rest(Deadline now) noexcept {
    resting_ = true;
    rest_end_ = now + rest_;
    rest_ = std::min<Duration>(rest_ * 2, kLongestRest);
  }
  void open_window(Deadline now, RunDelay delay) noexcept {
    window_waits_ = 1;
    window_start_ = now;
    window_delay_ = delay;
  }
  bool try_this_wait() noexcept {
    if (misses_ < kMaxMisses) return true;
    if (skipped_ < kSkipWaits) {
      ++skipped_;
      return false;
    }
    skipped_ = 0;
    return true;
  }
  bool caught() noexcept {
    misses_ = 0;
    return true;
  }
  bool missed() noexcept {
    if (misses_ < kMaxMisses) ++misses_;
    return false;
  }
  // The window is judged early, on what it holds so far; a busy one rests
  // from here, a calm one goes on.
  bool lost_cpu(Deadline now) noexcept {
    missed();
    if (window_waits_ > 0 && busy(env_.run_delay(), now)) start_rest(now);
    return false;
  }

  Env env_{};
  int misses_ = 0;   // misses in a row (at most kMaxMisses)
  int skipped_ = 0;  // waits blocked at once since the last try, while given up
  // The run-delay rule's window and rest.
  int window_waits_ = 0;
  Deadline window_start_{};
  RunDelay window_delay_{};
  bool resting_ = false;
  Deadline rest_end_{};
  Duration rest_ = kFirstRest;
};

using SpinPolicy = BasicSpinPolicy<>;

}  // namespace tovrel::exec
