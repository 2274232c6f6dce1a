/*
 * Turns JSON values into counts, dimensions, ranges and lists, with an error text for each way a
 * value can be out of bounds. The scalar readers check the JSON kind first and the limits before
 * any narrowing cast, and the list and pair readers are built on them. The optional variants map
 * null to a successful empty optional and hand everything else to the plain reader.
 */
#include "tovrel/adapters/num.hpp"

#include <fmt/format.h>

#include "msg.hpp"

namespace tovrel::adapters {

using detail::invalid_type;

// Refuses every float, even a whole one such as 2.0, so a count has to be written as an integer.
Result<Count> read_count(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::UInt:
      // Compared at full 64-bit width, before the cast to Count can lose digits.
      if (v.as_uint() > kCountMax)
        return tl::unexpected(fmt::format(
            "must be a non-negative integer no larger than {}, got {}", kCountMax, v.as_uint()));
      return static_cast<Count>(v.as_uint());
    case Json::Kind::Int:
      return tl::unexpected(fmt::format("must be a non-negative integer, got {}", v.as_int()));
    case Json::Kind::Float:
      return tl::unexpected(
          fmt::format("must be a non-negative integer, got {}", float_plain(v.as_float())));
    default:
      return tl::unexpected(invalid_type(v, kExpectCount));
  }
}

// Lets negative numbers through, unlike read_count. Callers that need a narrower range apply it
// themselves, as read_offsets and read_opt_dims do.
Result<Dim> read_dim(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::UInt:
      // An unsigned value above the signed 64-bit maximum has no matching Dim, so it is refused
      // before the cast.
      if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return tl::unexpected(fmt::format("a whole number no larger than {}, got {}",
                                          std::numeric_limits<std::int64_t>::max(), v.as_uint()));
      return static_cast<Dim>(v.as_uint());
    case Json::Kind::Int:
      return v.as_int();
    case Json::Kind::Float:
      return tl::unexpected(fmt::format("a whole number, got {}", float_plain(v.as_float())));
    default:
      return tl::unexpected(invalid_type(v, kExpectDim));
  }
}

// Integers are accepted as well and converted to double.
Result<double> read_number(const Json& v) {
  if (!v.is_number()) return tl::unexpected(invalid_type(v, kExpectNumber));
  return v.to_double();
}

Result<Range> read_range(const Json& v) {
  if (!v.is_array()) return tl::unexpected(invalid_type(v, kExpectRange));
  const auto& a = v.as_array();
  // The length checks are interleaved with the element reads so that a[0] and a[1] exist before
  // they are used. It also fixes which error wins: ["x"] reports the bad element, while [1]
  // reports a length of 1.
  if (a.empty())
    return tl::unexpected(std::string("range must be a pair of numbers [min, max], got 0"));
  auto lo = TOVREL_TRY(read_number(a[0]));
  if (a.size() < 2)
    return tl::unexpected(std::string("range must be a pair of numbers [min, max], got 1"));
  auto hi = TOVREL_TRY(read_number(a[1]));
  if (a.size() > 2)
    return tl::unexpected(
        fmt::format("range must be a pair of numbers [min, max], got {}", a.size()));
  // Equal ends are allowed, so [0, 0] is a valid range.
  if (lo > hi)
    return tl::unexpected(fmt::format("range [min, max] must have min <= max, got [{}, {}]",
                                      float_plain(lo), float_plain(hi)));
  return Range{lo, hi};
}

Result<std::optional<Count>> read_opt_count(const Json& v) {
  if (v.is_null()) return std::optional<Count>{};
  // map wraps a successful value and leaves an error as it is.
  return read_count(v).map([](Count c) { return std::optional<Count>{c}; });
}

Result<std::optional<double>> read_opt_number(const Json& v) {
  if (v.is_null()) return std::optional<double>{};
  return read_number(v).map([](double d) { return std::optional<double>{d}; });
}

Result<std::optional<Range>> read_opt_range(const Json& v) {
  if (v.is_null()) return std::optional<Range>{};
  return read_range(v).map([](Range r) { return std::optional<Range>{r}; });
}

Result<std::optional<Pair>> read_opt_count_pair(const Json& v) {
  Pair p;
  if (v.is_null()) return std::optional<Pair>{};
  // One integer gives both sides, so 224 means 224 by 224.
  if (v.is_integer()) {
    auto c = TOVREL_TRY(read_count(v));
    p = Pair{c, c};
  } else if (v.is_array()) {
    std::vector<Count> sides;
    // Elements are read before they are counted, so a bad element is reported ahead of a wrong
    // length.
    for (const auto& e : v.as_array()) {
      auto c = TOVREL_TRY(read_count(e));
      sides.push_back(c);
    }
    if (sides.size() != 2)
      return tl::unexpected(fmt::format(
          "a size is an integer or a pair [height, width], got {} element(s)", sides.size()));
    p = Pair{sides[0], sides[1]};
  } else if (v.kind() == Json::Kind::Float) {
    // read_count fails for every float, which makes it fit to take the error from without testing
    // the result.
    return tl::unexpected(read_count(v).error());
  } else {
    return tl::unexpected(invalid_type(v, kExpectCountPair));
  }
  // Applies to both spellings. A count may be 0, but a side may not.
  if (p.height < 1 || p.height > 4096)
    return tl::unexpected(
        fmt::format("{} must be between 1 and {}, got {}", "height", 4096, p.height));
  if (p.width < 1 || p.width > 4096)
    return tl::unexpected(
        fmt::format("{} must be between 1 and {}, got {}", "width", 4096, p.width));
  return std::optional<Pair>{p};
}

namespace {
Result<std::vector<Dim>> read_dims(const Json& v) {
  if (!v.is_array()) return tl::unexpected(invalid_type(v, kExpectSequence));
  std::vector<Dim> out;
  out.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    auto d = TOVREL_TRY(read_dim(e));
    out.push_back(d);
  }
  return out;
}
}  // namespace

Result<std::optional<std::vector<std::int32_t>>> read_offsets(const Json& v) {
  if (v.is_null()) return std::optional<std::vector<std::int32_t>>{};
  auto dims = TOVREL_TRY(read_dims(v));
  std::vector<std::int32_t> out;
  out.reserve(dims.size());
  for (Dim d : dims) {
    // Offsets may be negative. The test runs on the 64-bit value, so 3000000000 is refused here
    // and not wrapped by the cast below.
    if (d < std::numeric_limits<std::int32_t>::min() ||
        d > std::numeric_limits<std::int32_t>::max())
      return tl::unexpected(fmt::format("a frame offset must fit in 32 bits, got {}", d));
    out.push_back(static_cast<std::int32_t>(d));
  }
  return std::optional<std::vector<std::int32_t>>{std::move(out)};
}

Result<std::optional<std::vector<std::int64_t>>> read_opt_dims(const Json& v) {
  if (v.is_null()) return std::optional<std::vector<std::int64_t>>{};
  auto dims = TOVREL_TRY(read_dims(v));
  bool infer_seen = false;
  for (Dim d : dims) {
    // -1 marks the one dimension to be inferred. [-1, 7] passes, [-1, -1] fails on the second
    // entry, and 0 is accepted as a size.
    if (d < -1)
      return tl::unexpected(
          fmt::format("a reshape dimension is -1 (infer) or a non-negative size, got {}", d));
    if (d == -1) {
      if (infer_seen)
        return tl::unexpected(std::string("reshape allows at most one -1 (infer) dimension"));
      infer_seen = true;
    }
  }
  return std::optional<std::vector<std::int64_t>>{std::move(dims)};
}

// Writes the same two-element array that read_range accepts.
void write_range(std::string& out, const Range& r) {
  out += '[';
  out += json_float_text(r.min);
  out += ',';
  out += json_float_text(r.max);
  out += ']';
}

}  // namespace tovrel::adapters
