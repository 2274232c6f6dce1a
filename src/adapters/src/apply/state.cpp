/*
 * Builds the state vector from a runtime observation. apply_state walks the plan's pieces in order
 * and joins their values into one float vector; feature_values computes those of an observation
 * piece, while constants are filled in directly. The result is then padded, encoded in the planned
 * dtype, reshaped to the shape that resolve_reshape works out, and returned as a tensor or a list.
 * A failure comes back as a message in Result.
 */
#include "tovrel/adapters/apply/state.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tovrel/adapters/geometry.hpp"

namespace tovrel::adapters {

using spaces::DType;
using spaces::Shape;
using spaces::Tensor;

namespace {

bool ranges_differ(const Range& a, const Range& b) { return a.min != b.min || a.max != b.max; }

// The values of one feature piece after split, rotation, selection, range
// map, scale and width check.
Result<std::vector<float>> feature_values(const StatePiece& piece, const NodePath& source,
                                          const ObsMap& obs) {
  auto found = resolve_in_obs(obs, source);
  if (!found) return tl::unexpected(std::move(found.error()));
  auto values = numeric_vector(**found);
  if (!values) return values;
  std::vector<float> v = std::move(*values);

  // A field at offset 3 with a width of 4 takes [3, 7) and needs at least 7 elements. Without a
  // width, offset 9 on 7 elements makes the end 9, so the check below fails before the iterators
  // could pass the data.
  if (piece.split_offset) {
    const std::uint64_t begin = *piece.split_offset;
    // Without a width the field runs to the end of the vector; an offset past
    // the end is refused like a field that does not fit.
    const std::uint64_t end =
        piece.source_dim ? begin + *piece.source_dim : std::max<std::uint64_t>(begin, v.size());
    if (end > v.size()) {
      return tl::unexpected(
          fmt::format("state layout field '{}' needs indices [{}, {}) but the runtime observation "
                      "has only {} elements",
                      source.to_string(), begin, end, v.size()));
    }
    v = std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(begin),
                           v.begin() + static_cast<std::ptrdiff_t>(end));
  }

  // Equal encodings still go through the conversion when a post rotation is set, since it is
  // applied there. With either encoding absent, the values stay as they are.
  if (piece.env_encoding && piece.encoding) {
    const RotationLiteral* post = piece.post_rotate ? &*piece.post_rotate : nullptr;
    if (*piece.env_encoding != *piece.encoding || post != nullptr) {
      auto converted = convert_rotation_with(v, *piece.env_encoding, *piece.encoding, post);
      if (!converted) return converted;
      v = std::move(*converted);
    }
  }

  // The index wins over dim. An index past the end leaves no values, and dim shortens but never
  // extends, so a piece that comes out too short is reported by the width check at the end.
  if (piece.index) {
    if (*piece.index < v.size()) {
      v = std::vector<float>{v[*piece.index]};
    } else {
      v.clear();
    }
  } else if (piece.dim) {
    if (*piece.dim < v.size()) v.resize(*piece.dim);
  }

  // Equal ranges are skipped, so the values keep their exact bits. Otherwise, from (-1, 1) to (0,
  // 1), 0.5 becomes (0.5 + 1) / 2 * 1 + 0 = 0.75.
  if (piece.env_range && piece.range && ranges_differ(*piece.env_range, *piece.range)) {
    const float a = static_cast<float>(piece.env_range->min);
    const float b = static_cast<float>(piece.env_range->max);
    const float w = b - a;
    if (w == 0.0f)
      return tl::unexpected(std::string("source range for an affine map has zero width"));
    const float c = static_cast<float>(piece.range->min);
    const float dc = static_cast<float>(piece.range->max) - c;
    for (float& x : v) {
      float t = (x - a) / w;
      t = t * dc;
      x = t + c;
    }
  }

  if (piece.scale || piece.offset) {
    const float s = piece.scale ? static_cast<float>(*piece.scale) : 1.0f;
    const float o = piece.offset ? static_cast<float>(*piece.offset) : 0.0f;
    for (float& x : v) {
      const float p = x * s;
      x = p + o;
    }
  }

  if (piece.width && v.size() != *piece.width) {
    return tl::unexpected(
        fmt::format("state piece '{}' resolved to {} dims but the runtime observation yields {}",
                    source.to_string(), *piece.width, v.size()));
  }
  return v;
}

// With 12 elements, [3, -1] has the known product 3 and becomes [3, 4], while [5, -1] fails
// because 12 % 5 is 2. Without a -1 the product must equal n; an empty list has product 1 and so
// fits only a single element.
Result<Shape> resolve_reshape(const std::vector<std::int64_t>& want, std::uint64_t n) {
  int inferred = -1;
  std::uint64_t p = 1;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::int64_t d = want[i];
    if (d == -1) {
      if (inferred >= 0)
        return tl::unexpected(std::string("reshape allows at most one -1 dimension"));
      inferred = static_cast<int>(i);
    } else if (d < 0) {
      return tl::unexpected(fmt::format("invalid reshape dimension {}", d));
    }
  }
  for (const auto d : want) {
    if (d < 0) continue;
    // A product that wrapped around could otherwise match n by chance.
    if (__builtin_mul_overflow(p, static_cast<std::uint64_t>(d), &p)) {
      return tl::unexpected(fmt::format("reshape dimensions {} overflow", spaces::fmt_list(want)));
    }
  }
  Shape out = want;
  if (inferred >= 0) {
    // The test for zero must come first, as it keeps n % p from dividing by zero.
    if (p == 0 || n % p != 0) {
      return tl::unexpected(
          fmt::format("cannot reshape {} elements into {}", n, spaces::fmt_list(want)));
    }
    out[static_cast<std::size_t>(inferred)] = static_cast<std::int64_t>(n / p);
  } else if (p != n) {
    return tl::unexpected(
        fmt::format("cannot reshape {} elements into {}", n, spaces::fmt_list(want)));
  }
  return out;
}

}  // namespace

Result<Value> apply_state(const StatePlan& plan, const ObsMap& obs) {
  std::vector<float> acc;
  for (const auto& piece : plan.pieces) {
    if (const auto* constant = std::get_if<ConstantSource>(&piece.source)) {
      if (piece.dim) acc.insert(acc.end(), *piece.dim, static_cast<float>(constant->value));
      continue;
    }
    auto values =
        TOVREL_TRY(feature_values(piece, std::get<FeatureSource>(piece.source).path, obs));
    acc.insert(acc.end(), values.begin(), values.end());
  }

  if (plan.pad_to) {
    // Padding only adds zeros at the end: 7 values with pad_to 10 gain three, while 11 values are
    // refused, not cut.
    if (acc.size() > *plan.pad_to) {
      return tl::unexpected(fmt::format("state for '{}' has {} dims, more than pad_to={}",
                                        plan.placement.to_string(), acc.size(), *plan.pad_to));
    }
    acc.resize(*plan.pad_to, 0.0f);
  }

  const auto dtype = spaces::dtype_from_name(plan.dtype);
  if (!dtype)
    return tl::unexpected(fmt::format("unsupported state dtype {}", debug_quote(plan.dtype)));

  // Taken after padding, so a reshape must match the padded length.
  const std::uint64_t n = acc.size();
  std::vector<double> wide(acc.begin(), acc.end());
  // Float32 values are kept as they are; other dtypes re-encode them.
  auto tensor = encode_f64_to(std::move(wide), Shape{static_cast<std::int64_t>(n)}, *dtype);
  if (!tensor) return tl::unexpected(std::move(tensor.error()));

  if (plan.reshape) {
    auto shape = TOVREL_TRY(resolve_reshape(*plan.reshape, n));
    auto reshaped = tensor->reshape(shape);
    if (!reshaped) return tl::unexpected(reshaped.error().to_string());
    tensor = std::move(*reshaped);
  }

  // The list is flat even after a reshape, and holds the values as the dtype stored them: 0.1
  // through Float16 comes out as 0.0999755859375.
  if (plan.container == StateContainer::List) {
    ValueList items;
    for (const double x : to_f64_vec(*tensor)) items.push_back(Value::number(x));
    return Value::list(std::move(items));
  }
  return Value::tensor(std::move(*tensor));
}

}  // namespace tovrel::adapters
