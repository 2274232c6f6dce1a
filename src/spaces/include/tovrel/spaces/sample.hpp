// Seeded sampling of every kind of space. The caller owns the generator and
// serialises calls on it; the same seed and specification give the same
// value. Every sample of a valid specification conforms to it.
#pragma once

#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/spaces/rng.hpp"
#include "tovrel/spaces/spec.hpp"
#include "tovrel/spaces/value.hpp"

namespace tovrel::spaces {

/// The default Text alphabet (67 characters).
inline constexpr std::string_view kDefaultTextAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,!?";

/// Draws one value of `spec`. Errors carry the path "$".
tl::expected<SpaceValue, SpaceError> sample_with(const SpaceSpec& spec, ChaChaRng& rng);

/// Draws one Box element of `dtype` between double bounds (infinite or NaN
/// meaning unbounded on that side).
tl::expected<Scalar, SpaceError> sample_box_scalar(ChaChaRng& rng, DType dtype, double low,
                                                   double high);

/// Per-element low and high bounds as doubles (missing or malformed sides
/// become -inf / +inf).
std::pair<std::vector<double>, std::vector<double>> box_bounds(
    const std::optional<BoxBounds>& bounds, std::uint64_t count, DType dtype);

/// The first dtype-encoded scalar as a double, or nothing.
std::optional<double> decode_typed_one(ByteSpan bytes, DType dtype);
/// `count` doubles, or `count` copies of `fallback` when the bytes do not
/// hold exactly `count` elements.
std::vector<double> decode_typed_many(ByteSpan bytes, DType dtype, std::uint64_t count,
                                      double fallback);

/// Product of the dimensions (1 for an empty shape); nothing on overflow or
/// a negative dimension.
std::optional<std::uint64_t> numel(const Shape& shape);

}  // namespace tovrel::spaces
