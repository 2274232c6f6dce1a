#pragma once
// Time limits given from Python in seconds, one parser for the servers and the clients.

#include <cstdint>
#include <optional>

#include "tovrel/exec/time.hpp"

namespace tovrel::python {

/// A time limit: whole seconds and the nanoseconds below one second. Up to
/// 2^64 - 1 seconds, more than the clock can hold.
struct Timeout {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  /// secs + nanos / 1e9.
  double seconds() const noexcept {
    return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
  }
  /// The same span on the clock, or none when it does not fit.
  std::optional<exec::Duration> duration() const noexcept;
  bool operator==(const Timeout&) const = default;
};

/// A time limit in seconds: negative, NaN, infinite or at least 2^64 seconds raise
/// ValueError "{name} must be a non-negative finite float or None"; anything else is that
/// many seconds rounded to the nearest nanosecond (0.0 is a zero limit).
Timeout parse_timeout(double seconds, const char* name);

/// start + the limit, or kNoDeadline when that lies beyond the clock.
exec::Deadline deadline_from(exec::Deadline start, const Timeout& limit) noexcept;

}  // namespace tovrel::python
