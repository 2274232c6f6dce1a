#pragma once
// Numbers, counts and ranges of the adapter documents: readers over one JSON
// value, each giving its result or the message of its refusal.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/adapters/json.hpp"

namespace tovrel::adapters {

// Sizes, widths, counts and indices: 0 to kCountMax inclusive.
using Count = std::uint32_t;
inline constexpr Count kCountMax = 16777216;  // 2^24
// Entries of shapes and frame offsets.
using Dim = std::int64_t;

struct Range {
  double min = 0;
  double max = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// A render size, height then width.
struct Pair {
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  friend bool operator==(const Pair&, const Pair&) = default;
};

// Expectation texts of the type mismatches.
inline constexpr const char* kExpectCount = "a non-negative integer";
inline constexpr const char* kExpectDim = "a whole number";
inline constexpr const char* kExpectNumber = "a number";
inline constexpr const char* kExpectRange = "a range, a pair of numbers [min, max]";
inline constexpr const char* kExpectCountPair = "a size, an integer or a pair [height, width]";
inline constexpr const char* kExpectSequence = "a sequence";

Result<Count> read_count(const Json& v);
Result<Dim> read_dim(const Json& v);
Result<double> read_number(const Json& v);
Result<Range> read_range(const Json& v);
// Null gives none; otherwise the inner reader.
Result<std::optional<Count>> read_opt_count(const Json& v);
Result<std::optional<double>> read_opt_number(const Json& v);
Result<std::optional<Range>> read_opt_range(const Json& v);
Result<std::optional<Pair>> read_opt_count_pair(const Json& v);
Result<std::optional<std::vector<std::int32_t>>> read_offsets(const Json& v);
Result<std::optional<std::vector<std::int64_t>>> read_opt_dims(const Json& v);

// [min,max] as the document writers write it.
void write_range(std::string& out, const Range& r);

// The one float-to-integer conversion of the adapters: saturates at the
// target's bounds, NaN gives 0.
template <class I>
I saturating_cast(double d) {
  static_assert(std::is_integral_v<I>);
  if (std::isnan(d)) return 0;
  constexpr auto lo = std::numeric_limits<I>::min();
  constexpr auto hi = std::numeric_limits<I>::max();
  if (d <= static_cast<double>(lo)) return lo;
  // static_cast<double>(hi) may round up to 2^N; anything at or above it saturates.
  if (d >= static_cast<double>(hi)) return hi;
  return static_cast<I>(d);
}

}  // namespace tovrel::adapters
