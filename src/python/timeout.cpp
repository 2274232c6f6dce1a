/*
 * Turns a number of seconds from Python into whole seconds plus nanoseconds, then into a point on
 * the clock. A limit too long for the clock is no error: it becomes no deadline.
 */
#include "timeout.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "spaces/common.hpp"

namespace tovrel::python {

std::optional<exec::Duration> Timeout::duration() const noexcept {
  using std::chrono::nanoseconds;
  constexpr auto max_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(exec::Duration::max()).count());
  // The last whole second is refused too, so the nanoseconds added below cannot overflow.
  if (secs >= max_secs) return std::nullopt;
  return std::chrono::duration_cast<exec::Duration>(
      std::chrono::seconds(static_cast<std::int64_t>(secs)) + nanoseconds(nanos));
}

Timeout parse_timeout(double v, const char* name) {
  constexpr double two_pow_64 = 18446744073709551616.0;
  if (!std::isfinite(v) || v < 0.0 || v >= two_pow_64) {
    raise(PyExc_ValueError, fmt::format("{} must be a non-negative finite float or None", name));
  }
  const double whole = std::floor(v);
  auto secs = static_cast<std::uint64_t>(whole);
  auto nanos = static_cast<std::uint64_t>(std::llround((v - whole) * 1e9));
  // Rounding can fill the second: 1.9999999999 gives 1 and 1000000000, carried to 2 and 0.
  if (nanos >= 1'000'000'000ULL) {
    secs += 1;
    nanos -= 1'000'000'000ULL;
  }
  return Timeout{secs, static_cast<std::uint32_t>(nanos)};
}

exec::Deadline deadline_from(exec::Deadline start, const Timeout& limit) noexcept {
  const auto span = limit.duration();
  // Compares by subtraction because start + span could itself overflow.
  if (!span || *span >= exec::kNoDeadline - start) return exec::kNoDeadline;
  return start + *span;
}

}  // namespace tovrel::python
