// Builders: the way to create specifications. Every `build` validates what
// it made (root path "$"), so a built specification is always valid.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/spaces/spec.hpp"

namespace tovrel::spaces {

/// Integer bounds given as signed integers; encoded to typed uniform bounds.
struct IntUniformBounds {
  std::int64_t low = 0;
  std::int64_t high = 0;
};
/// Per-element signed integer bounds; encoded to typed element-wise bounds.
struct IntElementwiseBounds {
  std::vector<std::int64_t> low;
  std::vector<std::int64_t> high;
};
/// Unsigned integer bounds (all of uint64); encoded to typed uniform bounds.
struct UintUniformBounds {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};

/// What `BoxSpaceBuilder` accepts as bounds: the five `BoxBounds` forms taken
/// over unchanged, or integer forms that are range-checked and encoded.
using BoxBoundsInput =
    std::variant<UnboundedBounds, UniformBounds, ElementwiseBounds, TypedUniformBounds,
                 TypedElementwiseBounds, IntUniformBounds, IntElementwiseBounds, UintUniformBounds>;

struct BoxSpaceBuilder {
  Shape shape;
  BoxBoundsInput bounds = UnboundedBounds{};
  DType dtype = DType::Float32;

  /// Conversion failures: path "Box", "cannot encode integer Box bounds: {}".
  tl::expected<SpaceSpec, SpaceError> build() &&;
};

struct DiscreteBuilder {
  std::int64_t n = 0;
  std::int64_t start = 0;
  DType dtype = DType::Int64;

  tl::expected<SpaceSpec, SpaceError> build() &&;
};

struct MultiBinaryBuilder {
  Shape shape;
  DType dtype = DType::Uint8;

  /// Shape [n], dtype uint8.
  static MultiBinaryBuilder scalar(std::int64_t n) { return MultiBinaryBuilder{{n}, DType::Uint8}; }
  tl::expected<SpaceSpec, SpaceError> build() &&;
};

struct MultiDiscreteBuilder {
  Shape shape;
  std::vector<std::int64_t> nvec;
  DType dtype = DType::Int64;
  std::optional<SpaceError> pending;

  /// A flat `nvec`: shape [nvec.size()], dtype int64.
  static MultiDiscreteBuilder flat(std::vector<std::int64_t> nvec);
  /// A two-dimensional MultiDiscrete from matrix rows; a ragged matrix is
  /// reported by `build` (path "MultiDiscrete").
  static MultiDiscreteBuilder matrix(const std::vector<std::vector<std::int64_t>>& rows);
  tl::expected<SpaceSpec, SpaceError> build() &&;
};

struct TextBuilder {
  std::int64_t min_length = 1;
  std::int64_t max_length = 1;
  std::string charset;

  /// Empty shape, dtype uint8.
  tl::expected<SpaceSpec, SpaceError> build() &&;
};

struct DictSpaceBuilder {
  /// Ordered by key (byte order); a key added again replaces its space.
  std::map<std::string, SpaceSpec> entries;

  DictSpaceBuilder&& extend(std::vector<std::pair<std::string, SpaceSpec>> pairs) &&;
  DictSpaceBuilder& extend(std::vector<std::pair<std::string, SpaceSpec>> pairs) &;
  /// Keys in ascending byte order.
  tl::expected<SpaceSpec, SpaceError> build() &&;
  /// `build` for a tree built bottom up: its Dict and Tuple children were built (and checked)
  /// already and are not walked again; its own level and its other children are checked as
  /// `build` checks them. Building a tree one level at a time so costs time linear in its size.
  tl::expected<SpaceSpec, SpaceError> build_bottom_up() &&;
};

struct TupleSpaceBuilder {
  std::vector<SpaceSpec> spaces;

  TupleSpaceBuilder&& with(SpaceSpec spec) &&;
  TupleSpaceBuilder& with(SpaceSpec spec) &;
  tl::expected<SpaceSpec, SpaceError> build() &&;
  /// `build` for a tree built bottom up (see DictSpaceBuilder).
  tl::expected<SpaceSpec, SpaceError> build_bottom_up() &&;
};

}  // namespace tovrel::spaces
