/*
 * Checks that TOVREL_TRY hands on a success value or returns early with the error converted, using
 * twice, which chains two steps that fail with NarrowError, returns WideError itself and counts in
 * reached the runs that got past both.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tovrel/base/try.hpp"

namespace {

struct NarrowError {
  std::string text;
};
struct WideError {
  // This conversion is what lets twice return the errors of check and make; the prefix shows that
  // it ran.
  WideError(NarrowError e) : text("wide: " + e.text) {}  // NOLINT(google-explicit-constructor)
  std::string text;
};

tl::expected<std::unique_ptr<int>, NarrowError> make(int v) {
  if (v < 0) return tl::unexpected(NarrowError{"negative"});
  return std::make_unique<int>(v);
}

tl::expected<void, NarrowError> check(int v) {
  if (v == 0) return tl::unexpected(NarrowError{"zero"});
  return {};
}

tl::expected<int, WideError> twice(int v, int* reached) {
  TOVREL_TRY(check(v));
  auto p = TOVREL_TRY(make(v));  // move-only values are moved out
  *reached += 1;
  return *p * 2;
}

TEST(Try, PassesValuesAndPropagatesConvertedErrors) {
  int reached = 0;
  auto ok = twice(4, &reached);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 8);
  EXPECT_EQ(reached, 1);

  auto zero = twice(0, &reached);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text, "wide: zero");

  auto neg = twice(-1, &reached);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().text, "wide: negative");
  EXPECT_EQ(reached, 1);
}

}  // namespace
