/*
 * Converts time limits given from Python into the forms the clients work with, and lets a wait
 * that runs without the interpreter lock run pending signal handlers.
 */
#include "client/race.hpp"

#include <cmath>
#include <limits>

#include "host/py_ref.hpp"
#include "spaces/common.hpp"

namespace tovrel::python::client {

std::optional<Timeout> optional_timeout(std::optional<double> value, const char* name) {
  if (!value) return std::nullopt;
  if (*value == 0.0) return std::nullopt;  // 0.0 and -0.0
  return parse_timeout(*value, name);
}

std::uint64_t timeout_ms(const std::optional<Timeout>& deadline) noexcept {
  constexpr std::uint64_t cap =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!deadline) return 0;
  std::uint64_t ms = 0;
  if (__builtin_mul_overflow(deadline->secs, std::uint64_t{1000}, &ms)) return cap;
  // Part milliseconds are cut off: 2 s and 1,999,999 ns give 2000 + 1 = 2001.
  if (__builtin_add_overflow(ms, std::uint64_t{deadline->nanos / 1'000'000U}, &ms)) return cap;
  return ms >= cap ? cap : ms;
}

std::optional<py::error_already_set> check_signals_released() {
  try {
    py::gil_scoped_acquire gil;
    // The exception object takes over the pending Python error, so it is built while the lock is
    // still held.
    if (PyErr_CheckSignals() != 0) return py::error_already_set();
    return std::nullopt;
  } catch (abi::__forced_unwind&) {
    // The exiting interpreter ended this thread as it took the lock.
    host::park_forever();
  }
}

}  // namespace tovrel::python::client
