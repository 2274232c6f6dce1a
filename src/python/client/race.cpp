#include "client/race.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "spaces/common.hpp"

namespace tovrel::python::client {

std::optional<exec::Duration> Timeout::duration() const noexcept {
  using std::chrono::nanoseconds;
  constexpr auto max_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(exec::Duration::max()).count());
  if (secs >= max_secs) return std::nullopt;
  return std::chrono::duration_cast<exec::Duration>(std::chrono::seconds(static_cast<std::int64_t>(secs)) +
                                                    nanoseconds(nanos));
}

std::optional<Timeout> optional_timeout(std::optional<double> value, const char* name) {
  if (!value) return std::nullopt;
  const double v = *value;
  if (v == 0.0) return std::nullopt;  // 0.0 and -0.0
  constexpr double two_pow_64 = 18446744073709551616.0;
  if (!std::isfinite(v) || v < 0.0 || v >= two_pow_64) {
    raise(PyExc_ValueError, fmt::format("{} must be a non-negative finite float or None", name));
  }
  const double whole = std::floor(v);
  auto secs = static_cast<std::uint64_t>(whole);
  auto nanos = static_cast<std::uint64_t>(std::llround((v - whole) * 1e9));
  if (nanos >= 1'000'000'000ULL) {
    secs += 1;
    nanos -= 1'000'000'000ULL;
  }
  return Timeout{secs, static_cast<std::uint32_t>(nanos)};
}

std::uint64_t timeout_ms(const std::optional<Timeout>& deadline) noexcept {
  constexpr std::uint64_t cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!deadline) return 0;
  std::uint64_t ms = 0;
  if (__builtin_mul_overflow(deadline->secs, std::uint64_t{1000}, &ms)) return cap;
  if (__builtin_add_overflow(ms, std::uint64_t{deadline->nanos / 1'000'000U}, &ms)) return cap;
  return ms >= cap ? cap : ms;
}

exec::Deadline deadline_from(exec::Deadline start, const Timeout& limit) noexcept {
  const auto span = limit.duration();
  if (!span || *span >= exec::kNoDeadline - start) return exec::kNoDeadline;
  return start + *span;
}

std::optional<py::error_already_set> check_signals_released() {
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) return py::error_already_set();
  return std::nullopt;
}

std::string call_timeout_message(const Timeout& limit) {
  return fmt::format("remote environment call timed out after {:.3f}s", limit.seconds());
}

}  // namespace tovrel::python::client
