/*
 * Moves the fields gathered by each builder into a `SpaceSpec` and validates it from the root path
 * "$", so that a caller gets either a checked specification or the first error. Integer Box bounds
 * are range-checked against the dtype and encoded to bytes first, which leaves Box specifications
 * with float or typed bounds alone. The builds take the builder as an rvalue and empty it, so a
 * builder serves one build. Dict and Tuple also have a bottom-up build, which relies on their
 * composite children having been validated already.
 */
#include "tovrel/spaces/builders.hpp"

#include <fmt/format.h>

#include "tovrel/base/try.hpp"
#include "tovrel/spaces/validate.hpp"

namespace tovrel::spaces {

namespace {

using SpecResult = tl::expected<SpaceSpec, SpaceError>;

// Encoding fails before a specification exists, so the error is labelled "Box" and not with a path
// from "$".
SpaceError bound_encode_error(const ScalarError& e) {
  return SpaceError{"Box", "cannot encode integer Box bounds: " + e.to_string()};
}

SpecResult finish(SpaceSpec spec) {
  TOVREL_TRY(validate_space_at(spec, "$"));
  return spec;
}

// Requires that each Dict or Tuple child was validated when it was built; otherwise an error below
// this level goes unnoticed. In return, a deep tree is not walked again at each level.
SpecResult finish_level(SpaceSpec spec) {
  TOVREL_TRY(validate_bottom_up_at(spec, "$"));
  return spec;
}

tl::expected<Bytes, SpaceError> encode_int_bounds(std::span<const std::int64_t> values,
                                                  DType dtype) {
  // The range check runs over the whole list before anything is encoded, so the first value
  // outside the dtype decides the error: {0, 300, -1} for Uint8 reports 300.
  for (std::int64_t v : values)
    if (auto r = check_int_in_dtype_range(v, dtype); !r)
      return tl::unexpected(bound_encode_error(r.error()));
  auto bytes = encode_i64_scalars(values, dtype);
  if (!bytes) return tl::unexpected(bound_encode_error(bytes.error()));
  return std::move(*bytes);
}

tl::expected<Bytes, SpaceError> encode_uint_bound(std::uint64_t value, DType dtype) {
  if (auto r = check_uint_in_dtype_range(value, dtype); !r)
    return tl::unexpected(bound_encode_error(r.error()));
  // The scalar is unsigned for signed integer dtypes too; only float dtypes get a double.
  const Scalar s =
      is_float(dtype) ? Scalar::from_float(static_cast<double>(value)) : Scalar::from_uint(value);
  auto bytes = encode_scalars(std::span<const Scalar>(&s, 1), dtype);
  if (!bytes) return tl::unexpected(bound_encode_error(bytes.error()));
  return std::move(*bytes);
}

}  // namespace

SpecResult BoxSpaceBuilder::build() && {
  BoxBounds bounds_out;
  bool ok = true;
  SpaceError err;
  // A return inside the visitor leaves just the lambda, so failures are carried out through `ok`
  // and `err`. Low is encoded before high: if both fail, low is the one reported.
  std::visit(
      [&](auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, IntUniformBounds>) {
          auto lo = encode_int_bounds(std::span<const std::int64_t>(&b.low, 1), dtype);
          if (!lo) {
            ok = false;
            err = std::move(lo.error());
            return;
          }
          auto hi = encode_int_bounds(std::span<const std::int64_t>(&b.high, 1), dtype);
          if (!hi) {
            ok = false;
            err = std::move(hi.error());
            return;
          }
          bounds_out = TypedUniformBounds{std::move(*lo), std::move(*hi)};
        } else if constexpr (std::is_same_v<B, IntElementwiseBounds>) {
          auto lo = encode_int_bounds(b.low, dtype);
          if (!lo) {
            ok = false;
            err = std::move(lo.error());
            return;
          }
          auto hi = encode_int_bounds(b.high, dtype);
          if (!hi) {
            ok = false;
            err = std::move(hi.error());
            return;
          }
          bounds_out = TypedElementwiseBounds{std::move(*lo), std::move(*hi)};
        } else if constexpr (std::is_same_v<B, UintUniformBounds>) {
          auto lo = encode_uint_bound(b.low, dtype);
          if (!lo) {
            ok = false;
            err = std::move(lo.error());
            return;
          }
          auto hi = encode_uint_bound(b.high, dtype);
          if (!hi) {
            ok = false;
            err = std::move(hi.error());
            return;
          }
          bounds_out = TypedUniformBounds{std::move(*lo), std::move(*hi)};
        } else {
          // Float and already typed bounds need no encoding and are moved out of the builder as
          // they are.
          bounds_out = std::move(b);
        }
      },
      bounds);
  if (!ok) return tl::unexpected(std::move(err));
  return finish(SpaceSpec{std::move(shape), dtype, SpaceKind{BoxSpec{std::move(bounds_out)}}});
}

SpecResult DiscreteBuilder::build() && {
  return finish(SpaceSpec{{}, dtype, SpaceKind{DiscreteSpec{n, start}}});
}

SpecResult MultiBinaryBuilder::build() && {
  return finish(SpaceSpec{std::move(shape), dtype, SpaceKind{MultiBinarySpec{}}});
}

MultiDiscreteBuilder MultiDiscreteBuilder::flat(std::vector<std::int64_t> nvec) {
  MultiDiscreteBuilder b;
  // The size is read before `nvec` is moved from; three entries give shape (3,).
  b.shape = {static_cast<std::int64_t>(nvec.size())};
  b.nvec = std::move(nvec);
  b.dtype = DType::Int64;
  return b;
}

MultiDiscreteBuilder MultiDiscreteBuilder::matrix(
    const std::vector<std::vector<std::int64_t>>& rows) {
  MultiDiscreteBuilder b;
  // The first row sets the width, and no rows at all give shape (0, 0). Rows {2, 3}, {4, 5}, {6,
  // 7} give shape (3, 2) and `nvec` 2, 3, 4, 5, 6, 7.
  const std::size_t width = rows.empty() ? 0 : rows[0].size();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != width) {
      // A factory returning a builder has no way to return an error, so the first uneven row is
      // parked here until `build`.
      b.pending = SpaceError{
          "MultiDiscrete",
          fmt::format("matrix rows must be rectangular: row {} has {} columns, expected {}", r,
                      rows[r].size(), width)};
      break;
    }
  }
  b.shape = {static_cast<std::int64_t>(rows.size()), static_cast<std::int64_t>(width)};
  if (!b.pending) {
    b.nvec.reserve(rows.size() * width);
    for (const auto& row : rows) b.nvec.insert(b.nvec.end(), row.begin(), row.end());
  }
  b.dtype = DType::Int64;
  return b;
}

SpecResult MultiDiscreteBuilder::build() && {
  // Must come before validation: after a row error `nvec` is empty and does not fit the shape.
  if (pending) return tl::unexpected(std::move(*pending));
  return finish(SpaceSpec{std::move(shape), dtype, SpaceKind{MultiDiscreteSpec{std::move(nvec)}}});
}

SpecResult TextBuilder::build() && {
  return finish(
      SpaceSpec{{}, DType::Uint8, SpaceKind{TextSpec{min_length, max_length, std::move(charset)}}});
}

DictSpaceBuilder& DictSpaceBuilder::extend(std::vector<std::pair<std::string, SpaceSpec>> pairs) & {
  // A repeated key replaces the earlier entry, so the last pair wins.
  for (auto& [k, v] : pairs) entries.insert_or_assign(std::move(k), std::move(v));
  return *this;
}

DictSpaceBuilder&& DictSpaceBuilder::extend(
    std::vector<std::pair<std::string, SpaceSpec>> pairs) && {
  // `*this` is an lvalue here, so this calls the `&` overload and does not recurse.
  extend(std::move(pairs));
  return std::move(*this);
}

namespace {

SpaceSpec dict_of(std::map<std::string, SpaceSpec>& entries) {
  DictSpec d;
  d.keys.reserve(entries.size());
  d.spaces.reserve(entries.size());
  // Map order makes the keys ascending and distinct, with `keys[i]` naming `spaces[i]`;
  // `unnamed_key` in conform.cpp has a shortcut for that order. Keys are const inside the map and
  // are copied, while the specs are moved.
  for (auto& [k, v] : entries) {
    d.keys.push_back(k);
    d.spaces.push_back(std::move(v));
  }
  entries.clear();
  return SpaceSpec{{}, DType::Unspecified, SpaceKind{std::move(d)}};
}

}  // namespace

SpecResult DictSpaceBuilder::build() && { return finish(dict_of(entries)); }

SpecResult DictSpaceBuilder::build_bottom_up() && { return finish_level(dict_of(entries)); }

TupleSpaceBuilder& TupleSpaceBuilder::with(SpaceSpec spec) & {
  spaces.push_back(std::move(spec));
  return *this;
}

TupleSpaceBuilder&& TupleSpaceBuilder::with(SpaceSpec spec) && {
  spaces.push_back(std::move(spec));
  return std::move(*this);
}

SpecResult TupleSpaceBuilder::build() && {
  return finish(SpaceSpec{{}, DType::Unspecified, SpaceKind{TupleSpec{std::move(spaces)}}});
}

SpecResult TupleSpaceBuilder::build_bottom_up() && {
  return finish_level(SpaceSpec{{}, DType::Unspecified, SpaceKind{TupleSpec{std::move(spaces)}}});
}

}  // namespace tovrel::spaces
