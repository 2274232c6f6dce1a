#pragma once
// Time limits of the environment clients and the race of every client call
// against 100 ms signal checks and its deadline.
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <pybind11/pybind11.h>

#include "tovrel/exec/time.hpp"

#include "timeout.hpp"

namespace tovrel::python::client {

namespace py = pybind11;

using ::tovrel::python::deadline_from;
using ::tovrel::python::Timeout;

/// Checks a time-limit argument already converted to a float: None, 0.0 and
/// -0.0 give no limit; negative, NaN, infinite or at least 2^64 seconds raise
/// ValueError "{name} must be a non-negative finite float or None"; anything
/// else is that many seconds rounded to the nearest nanosecond (a positive
/// value below half a nanosecond gives a zero limit, which is a limit).
std::optional<Timeout> optional_timeout(std::optional<double> value, const char* name);

/// The time limit the server is given, in milliseconds: 0 for none, else
/// secs * 1000 + nanos / 1e6, saturating at the largest signed 64-bit value.
std::uint64_t timeout_ms(const std::optional<Timeout>& deadline) noexcept;

/// Interval between two signal checks.
inline constexpr std::chrono::milliseconds kSignalCheckPeriod{100};

/// The outcome of a raced call.
template <class R>
struct RpcOutcome {
  struct Completed {
    R result;
  };
  struct Interrupted {
    py::error_already_set error;
  };
  struct TimedOut {};
  std::variant<Completed, Interrupted, TimedOut> kind;
};

/// Takes the interpreter lock, runs the pending signal handlers and releases
/// it again; returns the exception a handler raised, if any. Called without
/// the interpreter lock.
std::optional<py::error_already_set> check_signals_released();

/// Races an operation against the signal checks and the deadline. `wait` is
/// called without the interpreter lock as `wait(exec::Deadline)` and returns
/// `std::optional<R>`: the result once the operation completed, none when the
/// given instant passed first. The first check comes one period after the
/// start, then one every period; the deadline is only looked at by a check,
/// after the signal handlers ran. Called with the interpreter lock released;
/// abandoning the race is the caller's business (drop the operation).
template <class R, class Wait>
RpcOutcome<R> run_rpc(Wait&& wait, const std::optional<Timeout>& deadline) {
  using Outcome = RpcOutcome<R>;
  const exec::Deadline start = exec::Clock::now();
  const std::optional<exec::Deadline> until =
      deadline ? std::optional<exec::Deadline>(deadline_from(start, *deadline)) : std::nullopt;
  std::uint64_t ticks = 0;
  for (;;) {
    ++ticks;
    const exec::Deadline tick =
        start + ticks * std::chrono::duration_cast<exec::Duration>(kSignalCheckPeriod);
    std::optional<R> done = wait(tick);
    if (done) return Outcome{typename Outcome::Completed{std::move(*done)}};
    const exec::Deadline now = exec::Clock::now();
    // Ticks missed while the thread was held up are not made up for.
    while (start + (ticks + 1) * std::chrono::duration_cast<exec::Duration>(kSignalCheckPeriod) <=
           now)
      ++ticks;
    if (auto raised = check_signals_released())
      return Outcome{typename Outcome::Interrupted{std::move(*raised)}};
    if (until && exec::Clock::now() >= *until) return Outcome{typename Outcome::TimedOut{}};
  }
}

/// Waits for a connect with the signal checks of `run_rpc` (one every period
/// from the start), so that a connect to a server that never answers its
/// handshake can be interrupted. The connect's own limit `until` fires at its
/// instant, not at a check. `wait` as for `run_rpc`; called with the
/// interpreter lock released.
template <class R, class Wait>
RpcOutcome<R> run_connect(Wait&& wait, exec::Deadline until) {
  using Outcome = RpcOutcome<R>;
  const auto period = std::chrono::duration_cast<exec::Duration>(kSignalCheckPeriod);
  exec::Deadline tick = exec::Clock::now() + period;
  for (;;) {
    std::optional<R> done = wait(std::min(tick, until));
    if (done) return Outcome{typename Outcome::Completed{std::move(*done)}};
    const exec::Deadline now = exec::Clock::now();
    if (now >= until) return Outcome{typename Outcome::TimedOut{}};
    if (now < tick) continue;
    while (tick <= now) tick += period;
    if (auto raised = check_signals_released())
      return Outcome{typename Outcome::Interrupted{std::move(*raised)}};
  }
}

}  // namespace tovrel::python::client
