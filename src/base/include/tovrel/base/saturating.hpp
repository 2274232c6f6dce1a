#pragma once
// Integer arithmetic that stops at the type's bounds instead of wrapping, for sizes and times
// that are summed from untrusted or unbounded parts.

#include <concepts>
#include <limits>

namespace tovrel::base {

/// a + b, or the type's largest (smallest, when the sum goes below it) value.
template <std::integral T>
constexpr T saturating_add(T a, T b) noexcept {
  T out{};
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

/// a * b, or the type's largest (smallest, when the product goes below it) value.
template <std::integral T>
constexpr T saturating_mul(T a, T b) noexcept {
  T out{};
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) != (b < 0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

}  // namespace tovrel::base
