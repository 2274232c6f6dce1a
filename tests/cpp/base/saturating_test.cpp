/*
 * Checks that saturating_add and saturating_mul give the exact result when it fits the type and
 * otherwise the bound on the side it overflowed, for signed and unsigned types.
 */
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "tovrel/base/saturating.hpp"

namespace tovrel::base {
namespace {

template <class T>
constexpr T kMax = std::numeric_limits<T>::max();
template <class T>
constexpr T kMin = std::numeric_limits<T>::min();

TEST(Saturating, AddStopsAtTheBounds) {
  using U = std::uint64_t;
  EXPECT_EQ(saturating_add<U>(2, 3), 5u);
  EXPECT_EQ(saturating_add<U>(kMax<U> - 1, 1), kMax<U>);
  EXPECT_EQ(saturating_add<U>(kMax<U> - 1, 2), kMax<U>);
  EXPECT_EQ(saturating_add<U>(kMax<U>, kMax<U>), kMax<U>);
  using I = std::int64_t;
  EXPECT_EQ(saturating_add<I>(-2, 3), 1);
  EXPECT_EQ(saturating_add<I>(kMax<I>, 1), kMax<I>);
  EXPECT_EQ(saturating_add<I>(kMin<I>, -1), kMin<I>);
  // Operands of opposite sign cannot overflow, so even the two extremes add exactly: -2^63 + (2^63
  // - 1) = -1.
  EXPECT_EQ(saturating_add<I>(kMin<I>, kMax<I>), -1);
  EXPECT_EQ(saturating_add<std::uint8_t>(200, 100), 255);
  static_assert(saturating_add<std::uint32_t>(kMax<std::uint32_t>, 1) == kMax<std::uint32_t>);
}

TEST(Saturating, MulStopsAtTheBounds) {
  using U = std::uint64_t;
  EXPECT_EQ(saturating_mul<U>(6, 7), 42u);
  EXPECT_EQ(saturating_mul<U>(0, kMax<U>), 0u);
  EXPECT_EQ(saturating_mul<U>(kMax<U>, 1), kMax<U>);
  EXPECT_EQ(saturating_mul<U>(U{1} << 32, U{1} << 32), kMax<U>);
  using I = std::int64_t;
  EXPECT_EQ(saturating_mul<I>(-6, 7), -42);
  EXPECT_EQ(saturating_mul<I>(kMax<I>, 2), kMax<I>);
  // The true product is 2^63, one more than the maximum, so two negative operands stop at the
  // upper bound.
  EXPECT_EQ(saturating_mul<I>(kMin<I>, -1), kMax<I>);
  EXPECT_EQ(saturating_mul<I>(kMin<I>, 2), kMin<I>);
  EXPECT_EQ(saturating_mul<I>(-2, kMax<I>), kMin<I>);
}

}  // namespace
}  // namespace tovrel::base
