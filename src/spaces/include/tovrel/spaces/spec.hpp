// Space specifications: the kinds of observation and action spaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tovrel/spaces/dtype.hpp"
#include "tovrel/spaces/errors.hpp"
#include "tovrel/spaces/scalar.hpp"
#include "tovrel/spaces/tensor.hpp"

namespace tovrel::spaces {

/// Every element from minus to plus infinity. The flag (true when this system
/// set it) takes part in equality and is read nowhere else.
struct UnboundedBounds {
  bool flag = true;
  friend bool operator==(const UnboundedBounds&, const UnboundedBounds&) = default;
};
/// One pair of double bounds for all elements.
struct UniformBounds {
  double low = 0.0;
  double high = 0.0;
  friend bool operator==(const UniformBounds&, const UniformBounds&) = default;
};
/// One pair of double bounds per element, row-major.
struct ElementwiseBounds {
  std::vector<double> low;
  std::vector<double> high;
  friend bool operator==(const ElementwiseBounds&, const ElementwiseBounds&) = default;
};
/// One pair of bounds for all elements, each one element of the Box's dtype
/// in its little-endian encoding (exact for 64-bit integers).
struct TypedUniformBounds {
  Bytes low;
  Bytes high;
  friend bool operator==(const TypedUniformBounds&, const TypedUniformBounds&) = default;
};
/// One dtype-encoded bound per element, row-major.
struct TypedElementwiseBounds {
  Bytes low;
  Bytes high;
  friend bool operator==(const TypedElementwiseBounds&, const TypedElementwiseBounds&) = default;
};

/// The bounds of a Box. Doubles compare as numbers (NaN unequal to itself,
/// 0.0 equal to -0.0); byte strings compare exactly.
using BoxBounds = std::variant<UnboundedBounds, UniformBounds, ElementwiseBounds,
                               TypedUniformBounds, TypedElementwiseBounds>;

struct SpaceSpec;

/// Box: an array of `shape` and `dtype`. Bounds absent only when read from
/// the wire without them (validation rejects that).
struct BoxSpec {
  std::optional<BoxBounds> bounds;
  friend bool operator==(const BoxSpec&, const BoxSpec&) = default;
};
/// Discrete: one integer from `start` to `start + n - 1`.
struct DiscreteSpec {
  std::int64_t n = 0;
  std::int64_t start = 0;
  friend bool operator==(const DiscreteSpec&, const DiscreteSpec&) = default;
};
/// MultiBinary: an array of bits laid out by the specification's shape.
struct MultiBinarySpec {
  friend bool operator==(const MultiBinarySpec&, const MultiBinarySpec&) = default;
};
/// MultiDiscrete: element i from 0 to nvec[i] - 1, one entry per element.
struct MultiDiscreteSpec {
  std::vector<std::int64_t> nvec;
  friend bool operator==(const MultiDiscreteSpec&, const MultiDiscreteSpec&) = default;
};
/// Text: `min_length` to `max_length` characters from `charset` (an empty
/// charset means the default alphabet).
struct TextSpec {
  std::int64_t min_length = 0;
  std::int64_t max_length = 0;
  std::string charset;
  friend bool operator==(const TextSpec&, const TextSpec&) = default;
};
/// Dict: entry i is `keys[i]` with `spaces[i]`; the entry order is the leaf
/// order and the printing order.
struct DictSpec {
  std::vector<std::string> keys;
  std::vector<SpaceSpec> spaces;
  friend bool operator==(const DictSpec& a, const DictSpec& b);
};
/// Tuple: ordered unnamed children.
struct TupleSpec {
  std::vector<SpaceSpec> spaces;
  friend bool operator==(const TupleSpec& a, const TupleSpec& b);
};

/// The kind of a space with its parameters, in wire order.
using SpaceKind = std::variant<BoxSpec, DiscreteSpec, MultiBinarySpec, MultiDiscreteSpec, TextSpec,
                               DictSpec, TupleSpec>;

/// The plain kind tag, with its wire numbers.
enum class SpaceType : std::uint8_t {
  Unspecified = 0,
  Box = 1,
  Discrete = 2,
  MultiBinary = 3,
  MultiDiscrete = 4,
  Text = 5,
  Dict = 10,
  Tuple = 11,
};
/// Debug name: "Box", "Unspecified", ...
std::string_view space_type_name(SpaceType t);

/// One space. Owns its whole tree; copies are deep. Equality is structural
/// (shape, dtype, kind); Dict entry order matters.
struct SpaceSpec {
  Shape shape;
  DType dtype = DType::Unspecified;
  /// Absent means "not set", which validation rejects.
  std::optional<SpaceKind> kind;

  SpaceType type() const noexcept;

  template <class K>
  const K* as() const noexcept {
    return kind ? std::get_if<K>(&*kind) : nullptr;
  }
  bool is_tuple() const noexcept { return as<TupleSpec>() != nullptr; }

  friend bool operator==(const SpaceSpec&, const SpaceSpec&) = default;
};

inline bool operator==(const DictSpec& a, const DictSpec& b) {
  return a.keys == b.keys && a.spaces == b.spaces;
}
inline bool operator==(const TupleSpec& a, const TupleSpec& b) { return a.spaces == b.spaces; }

}  // namespace tovrel::spaces
