// Text form of space specifications: "Box(-1.0, 1.0, (3,), float32)",
// "Discrete(5, start=1)", "Dict(\"pos\": Discrete(2))". Never fails.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

#include "tovrel/spaces/spec.hpp"

namespace tovrel::spaces {

/// Appends the text form of `spec` to `out`.
void format_spec(std::string& out, const SpaceSpec& spec);
/// The text form of `spec`.
std::string to_string(const SpaceSpec& spec);

/// The first scalar of dtype-encoded bytes as `fmt_f64` text; "?" when the
/// dtype is unspecified, the bytes are empty or not whole elements.
std::string typed_one(ByteSpan bytes, DType dtype);
/// The low and high texts of a Box's bounds ("-inf"/"inf" when unbounded or
/// not set, "[…]" for per-element bounds).
std::pair<std::string, std::string> box_bounds_summary(const std::optional<BoxBounds>& bounds,
                                                       DType dtype);

}  // namespace tovrel::spaces

template <>
struct fmt::formatter<tovrel::spaces::SpaceSpec> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tovrel::spaces::SpaceSpec& spec, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tovrel::spaces::to_string(spec), ctx);
  }
};
