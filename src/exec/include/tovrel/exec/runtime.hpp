#pragma once
// Runtime: a fixed worker pool for short non-blocking jobs, an elastic
// blocking pool for anything that may block (environment calls, Python
// callables, channel waits) and one timer thread.
//
// A Runtime owns its threads; dropping it stops them: jobs not yet started
// are dropped (their captures destroyed, so one-shot receivers see their
// sender gone), running jobs are waited for. RuntimeHandle is a cheap copy
// that tasks keep to spawn more work; spawning through a handle of a runtime
// that was dropped does nothing and returns false.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "tovrel/exec/errors.hpp"
#include "tovrel/exec/function.hpp"
#include "tovrel/exec/oneshot.hpp"
#include "tovrel/exec/time.hpp"

namespace tovrel::exec {

namespace detail {
struct RuntimeCore;
struct TimerEntryState;
}  // namespace detail

struct RuntimeOptions {
  // Threads are named "{name}-worker-{i}", "{name}-blocking" and "{name}-timer".
  std::string name = "tovrel-rt";
  // Worker threads; 0 means one per CPU.
  std::size_t worker_threads = 0;
  // Upper bound of the blocking pool; jobs beyond it queue.
  std::size_t max_blocking_threads = 512;
  // How long an idle blocking thread waits for work before it retires.
  Duration blocking_keep_alive = std::chrono::seconds(10);
};

// A timer armed on a runtime. Dropping the handle does not cancel the timer.
class TimerHandle {
 public:
  TimerHandle() noexcept = default;
  // Stops the timer; true when it had not fired yet (for an interval: it was
  // still running). A tick already handed to the pool still runs.
  bool cancel() const noexcept;
  bool valid() const noexcept { return s_ != nullptr; }

 private:
  friend struct detail::RuntimeCore;
  explicit TimerHandle(std::shared_ptr<detail::TimerEntryState> s) noexcept : s_(std::move(s)) {}
  std::shared_ptr<detail::TimerEntryState> s_;
};

// The value type a job's result travels in: void results become monostate.
template <class F>
using JobResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                     std::invoke_result_t<F&>>;

class RuntimeHandle {
 public:
  RuntimeHandle() noexcept = default;

  // Runs a short, non-blocking job on the worker pool.
  bool spawn(Job job) const;
  // Runs a job that may block on the blocking pool (grows as needed). Refused
  // (false) when no thread is idle and none can be started below the cap.
  bool spawn_blocking(Job job) const;

  // Like spawn / spawn_blocking, with the result delivered on a one-shot.
  // A job that throws (or is dropped at shutdown) drops its sender, so the
  // receiver gets RecvError::Closed.
  template <class F>
  OneShotReceiver<JobResult<F>> submit(F&& f) const {
    return submit_impl(std::forward<F>(f), false);
  }
  template <class F>
  OneShotReceiver<JobResult<F>> submit_blocking(F&& f) const {
    return submit_impl(std::forward<F>(f), true);
  }

  // Runs job on the worker pool at (or after) the deadline.
  TimerHandle call_at(Deadline when, Job job) const;
  TimerHandle call_after(Duration delay, Job job) const {
    return call_at(deadline_after(delay), std::move(job));
  }
  // Runs fn on the worker pool every period, first one period from now; a
  // tick never overlaps the previous one, and ticks missed while it ran are
  // skipped.
  TimerHandle every(Duration period, UniqueFunction<void()> fn) const;

  // True once the owning Runtime has begun to stop (or for an empty handle).
  bool is_shut_down() const noexcept;
  bool valid() const noexcept { return core_ != nullptr; }

  // Live threads of each pool (for diagnostics and tests).
  std::size_t worker_threads() const noexcept;
  std::size_t blocking_threads() const noexcept;
  std::size_t idle_blocking_threads() const noexcept;

  // The runtime whose pool thread is calling, if any.
  static std::optional<RuntimeHandle> current();

  friend bool operator==(const RuntimeHandle& a, const RuntimeHandle& b) noexcept {
    return a.core_ == b.core_;
  }

 protected:
  friend class Runtime;
  explicit RuntimeHandle(std::shared_ptr<detail::RuntimeCore> c) noexcept : core_(std::move(c)) {}
  std::shared_ptr<detail::RuntimeCore> core_;

 private:
  template <class F>
  OneShotReceiver<JobResult<F>> submit_impl(F&& f, bool blocking) const {
    using R = JobResult<F>;
    auto [tx, rx] = OneShot<R>::make();
    Job job([fn = std::decay_t<F>(std::forward<F>(f)), tx = std::move(tx)]() mutable {
      if constexpr (std::is_void_v<std::invoke_result_t<std::decay_t<F>&>>) {
        fn();
        (void)tx.send(std::monostate{});
      } else {
        (void)tx.send(fn());
      }
    });
    if (blocking)
      spawn_blocking(std::move(job));
    else
      spawn(std::move(job));
    return std::move(rx);
  }
};

class Runtime : public RuntimeHandle {
 public:
  // Starts the threads; fails with the OS error text when one cannot start.
  static tl::expected<std::unique_ptr<Runtime>, Error> create(RuntimeOptions options = {});

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the runtime (see shutdown).
  ~Runtime();

  RuntimeHandle handle() const noexcept { return RuntimeHandle(core_); }

  // Stops accepting work, drops queued jobs and timers, waits for running
  // jobs and joins the threads. Idempotent. Called from one of the runtime's
  // own threads, it does not wait for that thread.
  void shutdown();

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeCore> c) noexcept : RuntimeHandle(std::move(c)) {}
};

// The process-wide runtimes, built on first use and never destroyed. A failure
// to build one (the system gives no thread) throws std::runtime_error
// ("failed to build shared tovrel model runtime: ..." / "failed to build shared
// tovrel client runtime: ...") and the next call tries again: the Python entry
// points touch the runtimes they need first, with the interpreter lock held, so
// that the failure is that call's Python exception.
Runtime& model_runtime();
Runtime& client_runtime();

}  // namespace tovrel::exec
