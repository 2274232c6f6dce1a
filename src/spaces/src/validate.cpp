/*
 * Checks that a space specification is well formed and reports the first problem found, together
 * with the path of the node at fault. A dispatcher picks the check by the node's type, and the
 * Dict and Tuple checks call it again for their children, so one call can cover a whole tree.
 * During the descent the position is kept as a chain of links on the stack, and the path text is
 * put together when a failure needs it. Leaf checks therefore run with an empty path that is
 * filled in afterwards. The public entry points differ in the root path and in whether nested
 * composites are walked again.
 */
#include "tovrel/spaces/validate.hpp"

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tovrel/spaces/text_format.hpp"

#include "path_link.hpp"

namespace tovrel::spaces {

namespace {

using Result = tl::expected<void, SpaceError>;

tl::unexpected<SpaceError> fail(std::string_view path, std::string message) {
  return tl::unexpected(SpaceError::invalid(path, std::move(message)));
}

unsigned bit_count(DType d) { return static_cast<unsigned>(element_size(d) * 8); }

// Each bound is tested against one end of the dtype's range. A low beneath the range or a high
// above it passes, since clamping it leaves the same integers admitted. A low past the top or a
// high under the bottom is refused, since clamping would admit a value that the bounds exclude.
// For uint8, low=-5 and high=300 pass, while low=256 and high=-1 fail.
Result reject_non_integral_int_bound(DType dtype, bool is_low, double value,
                                     std::string_view path) {
  if (!is_integer(dtype)) return {};
  const char* name = is_low ? "low" : "high";
  // Infinity, NaN and fractions such as 2.5 stop here, so the range tests below see whole numbers.
  // Non-integer dtypes have already returned, which leaves infinite bounds open to them.
  if (!std::isfinite(value) || std::trunc(value) != value)
    return fail(path, fmt::format("[Box] integer-dtype bound {}={} must be a finite whole number",
                                  name, fmt_number(value)));
  const unsigned bits = bit_count(dtype);
  bool bad;
  if (is_unsigned_integer(dtype)) {
    // The limit is the first value past the maximum, 2^bits, compared with >=. A power of two is
    // exact in a double, whereas 2^64 - 1 is not and would round up.
    bad = is_low ? value >= std::ldexp(1.0, static_cast<int>(bits)) : value < 0.0;
  } else {
    // For int8 lim is 128: low=127 passes and low=128 fails, high=-128 passes and high=-129 fails.
    const double lim = std::ldexp(1.0, static_cast<int>(bits - 1));
    bad = is_low ? value >= lim : value < -lim;
  }
  if (bad)
    return fail(path, fmt::format("[Box] integer-dtype bound {}={} is not representable in {} and "
                                  "would saturate to a different admitted set",
                                  name, fmt_number(value), dtype_name(dtype)));
  return {};
}

// Here low and high are raw element bytes, count elements each. The lengths are settled first,
// then both sides are decoded and compared element by element.
Result validate_typed_bounds(const Bytes& low, const Bytes& high, std::uint64_t count, DType dtype,
                             std::string_view path) {
  const std::uint64_t w = element_size(dtype);
  std::uint64_t total;
  // A wrapped product could equal the length of a short buffer, so overflow is an error in its own
  // right. Six elements of a 4-byte dtype need 24 bytes on each side.
  if (__builtin_mul_overflow(count, w, &total))
    return fail(path, "Box typed bounds length overflowed");
  if (low.size() != total || high.size() != total)
    return fail(path, fmt::format("[Box] typed bounds invalid: expected {} bytes each ({} x "
                                  "{}-byte {}), got low={}, high={}",
                                  total, count, w, dtype_name(dtype), low.size(), high.size()));
  auto lo = decode_typed(low, dtype);
  if (!lo) return fail(path, "cannot decode typed Box bounds: " + lo.error().to_string());
  auto hi = decode_typed(high, dtype);
  if (!hi) return fail(path, "cannot decode typed Box bounds: " + hi.error().to_string());
  for (std::size_t i = 0; i < lo->size(); ++i) {
    const Scalar& l = (*lo)[i];
    const Scalar& h = (*hi)[i];
    // NaN is refused explicitly because the comparison below reports an error just for a definite
    // "greater". The is_float test comes first so that as_float is called on float scalars alone.
    if ((l.is_float() && std::isnan(l.as_float())) || (h.is_float() && std::isnan(h.as_float())))
      return fail(path, fmt::format("[Box] typed bounds invalid: NaN bound at element {}", i));
    // The result may be empty, and that is not treated as an error. Equal bounds pass too, which
    // allows a range of a single value.
    auto c = Scalar::cmp_typed(l, h, dtype);
    if (c && *c == std::strong_ordering::greater)
      return fail(path, fmt::format("[Box] typed bounds invalid: low>high at element {}", i));
  }
  return {};
}

}  // namespace

// Parent "$" and key "obs" give "$.obs".
std::string child_path(std::string_view parent, std::string_view key) {
  std::string p;
  p.reserve(parent.size() + key.size() + 1);
  p.append(parent);
  p += '.';
  p.append(key);
  return p;
}

// Parent "$.obs" and index 2 give "$.obs[2]".
std::string index_path(std::string_view parent, std::size_t index) {
  return fmt::format("{}[{}]", parent, index);
}

tl::expected<std::vector<Scalar>, ScalarError> decode_typed(ByteSpan bytes, DType dtype) {
  return decode_scalars(bytes, dtype);
}

// Shape and dtype are checked before the bounds, because the bounds checks depend on the element
// count and on the element type.
Result validate_box_at(const SpaceSpec& spec, std::string_view path) {
  if (spec.shape.empty()) return fail(path, "[Box] shape must be set (rank >= 1)");
  if (spec.dtype == DType::Unspecified) return fail(path, "[Box] dtype must be set");
  // Dimensions must be positive before the product is taken: the cast to unsigned would turn -1
  // into 2^64 - 1.
  for (std::size_t i = 0; i < spec.shape.size(); ++i)
    if (spec.shape[i] <= 0) return fail(path, fmt::format("[Box] shape[{}] must be > 0", i));
  // The element count is also the length expected of per-element bounds, so shape {2, 3} asks for
  // 6 entries in low and in high.
  std::uint64_t n = 1;
  for (std::int64_t d : spec.shape)
    if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(d), &n))
      return fail(path, "Box.shape product overflowed");
  // A null BoxSpec and a Box without bounds give the same error.
  const BoxSpec* box = spec.as<BoxSpec>();
  if (!box || !box->bounds) return fail(path, "[Box] bounds must be set");
  const DType dt = spec.dtype;
  // The forms differ in how many pairs they carry: none, one pair shared by the whole box, or one
  // pair per element. The typed forms share a helper and pass it 1 or n as the count.
  return std::visit(
      [&](const auto& b) -> Result {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, UnboundedBounds>) {
          return {};
        } else if constexpr (std::is_same_v<B, UniformBounds>) {
          // NaN has to be caught before the order test, because NaN > x is false and would let it
          // through.
          if (std::isnan(b.low) || std::isnan(b.high))
            return fail(path, "[Box] scalar bounds invalid: NaN bound");
          if (b.low > b.high) return fail(path, "[Box] scalar bounds invalid: low > high");
          if (auto r = reject_non_integral_int_bound(dt, true, b.low, path); !r) return r;
          return reject_non_integral_int_bound(dt, false, b.high, path);
        } else if constexpr (std::is_same_v<B, ElementwiseBounds>) {
          // Equal lengths are established first, since the loop runs to low.size() and indexes
          // high with the same i.
          if (b.low.size() != b.high.size())
            return fail(path, "[Box] tensor bounds invalid: low/high length mismatch");
          if (b.low.size() != n)
            return fail(path, fmt::format("[Box] tensor bounds invalid: expected length {}", n));
          for (std::size_t i = 0; i < b.low.size(); ++i) {
            if (std::isnan(b.low[i]) || std::isnan(b.high[i]))
              return fail(path,
                          fmt::format("[Box] tensor bounds invalid: NaN bound at element {}", i));
            if (b.low[i] > b.high[i])
              return fail(path,
                          fmt::format("[Box] tensor bounds invalid: low>high at element {}", i));
            if (auto r = reject_non_integral_int_bound(dt, true, b.low[i], path); !r) return r;
            if (auto r = reject_non_integral_int_bound(dt, false, b.high[i], path); !r) return r;
          }
          return {};
        } else if constexpr (std::is_same_v<B, TypedUniformBounds>) {
          return validate_typed_bounds(b.low, b.high, 1, dt, path);
        } else {
          return validate_typed_bounds(b.low, b.high, n, dt, path);
        }
      },
      *box->bounds);
}

Result validate_discrete_at(const SpaceSpec& spec, std::string_view path) {
  if (!spec.shape.empty()) return fail(path, "[Discrete] shape must be empty");
  if (spec.dtype == DType::Unspecified) return fail(path, "[Discrete] dtype must be set");
  // This list is narrower than is_integer, which MultiDiscrete uses: int8 or uint32, for instance,
  // is refused here.
  if (spec.dtype != DType::Int64 && spec.dtype != DType::Int32 && spec.dtype != DType::Uint8)
    return fail(path, fmt::format("[Discrete] Discrete.dtype must be an integer type; got {}",
                                  dtype_debug_name(spec.dtype)));
  const DiscreteSpec* d = spec.as<DiscreteSpec>();
  if (!d) return fail(path, "space is not Discrete");
  // With n at least 1, the n - 1 below cannot overflow, and the range holds at least one value.
  if (d->n < 1) return fail(path, "[Discrete] n must be > 0");
  std::int64_t last;
  // The last value is inclusive: start=5 and n=3 give 7.
  if (__builtin_add_overflow(d->start, d->n - 1, &last))
    return fail(path, "[Discrete] start + (n-1) overflowed i64");
  // The values are contiguous, so if both ends fit the dtype, everything between them does too.
  // For uint8, start=250 with n=10 ends at 259 and is refused.
  for (std::int64_t v : {d->start, last})
    if (!check_int_in_dtype_range(v, spec.dtype))
      return fail(path, fmt::format("[Discrete] value {} does not fit dtype {}", v,
                                    dtype_name(spec.dtype)));
  return {};
}

// Shape and dtype are all that is examined, with no look at the spec's kind. The caller must
// already know that it is a MultiBinary, as validate_node does from its switch.
Result validate_multibinary_at(const SpaceSpec& spec, std::string_view path) {
  if (spec.shape.empty()) return fail(path, "[MultiBinary] shape must be set (rank >= 1)");
  switch (spec.dtype) {
    case DType::Uint16:
    case DType::Uint32:
    case DType::Uint64:
    case DType::Int16:
    case DType::Int32:
    case DType::Int64:
    case DType::Float16:
    case DType::Float32:
    case DType::Float64:
      return fail(
          path,
          fmt::format("[MultiBinary] dtype must be a single-byte type (bool/uint8/int8), got {}",
                      dtype_name(spec.dtype)));
    // Single-byte types leave the switch here, and so does Unspecified, which gets its own message
    // just below.
    default:
      break;
  }
  if (spec.dtype == DType::Unspecified) return fail(path, "[MultiBinary] dtype must be set");
  for (std::size_t i = 0; i < spec.shape.size(); ++i)
    if (spec.shape[i] <= 0)
      return fail(path, fmt::format("[MultiBinary] shape[{}] must be > 0", i));
  // The element count is bounded like a Box's, so that a peer cannot make a
  // receiver allocate an impossible number of elements.
  std::uint64_t n = 1;
  // The product is computed for its overflow test alone. The dimensions are known to be positive
  // by now, so the cast keeps their values.
  for (std::int64_t d : spec.shape)
    if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(d), &n))
      return fail(path, "MultiBinary.shape product overflowed");
  return {};
}

Result validate_multidiscrete_at(const SpaceSpec& spec, std::string_view path) {
  if (spec.shape.empty()) return fail(path, "[MultiDiscrete] shape must be set (rank >= 1)");
  if (spec.dtype == DType::Unspecified) return fail(path, "[MultiDiscrete] dtype must be set");
  if (!is_integer(spec.dtype))
    return fail(path, fmt::format("[MultiDiscrete] dtype must be an integer type, got {}",
                                  dtype_name(spec.dtype)));
  // This product is signed, unlike the one for Box, and is later compared with the length of nvec.
  // Each dimension is checked as positive before it is multiplied in.
  std::int64_t prod = 1;
  for (std::size_t i = 0; i < spec.shape.size(); ++i) {
    if (spec.shape[i] <= 0)
      return fail(path, fmt::format("[MultiDiscrete] MultiDiscrete.shape[{}] must be > 0", i));
    if (__builtin_mul_overflow(prod, spec.shape[i], &prod))
      return fail(path, "MultiDiscrete.shape product overflowed");
  }
  const MultiDiscreteSpec* md = spec.as<MultiDiscreteSpec>();
  if (!md) return fail(path, "space is not MultiDiscrete");
  if (md->nvec.empty()) return fail(path, "[MultiDiscrete] nvec must be non-empty");
  for (std::size_t j = 0; j < md->nvec.size(); ++j) {
    const std::int64_t e = md->nvec[j];
    if (e <= 0) return fail(path, fmt::format("[MultiDiscrete] nvec[{}] must be > 0", j));
    // The largest value of an entry is e - 1, so that is what must fit, not e itself: with uint8,
    // 256 passes and 257 fails. Since e is at least 1, the subtraction cannot overflow.
    if (!check_int_in_dtype_range(e - 1, spec.dtype))
      return fail(path, fmt::format("[MultiDiscrete] nvec[{}] - 1 = {} does not fit dtype {}", j,
                                    e - 1, dtype_name(spec.dtype)));
  }
  // There is one nvec entry per element of the shape, so shape {2, 2} needs four.
  if (static_cast<std::int64_t>(md->nvec.size()) != prod)
    return fail(path, "[MultiDiscrete] shape mismatch: expected len(nvec) == numel(shape)");
  return {};
}

Result validate_text_at(const SpaceSpec& spec, std::string_view path) {
  if (!spec.shape.empty()) return fail(path, "[Text] shape must be empty");
  if (spec.dtype != DType::Uint8) return fail(path, "[Text] dtype must be uint8");
  const TextSpec* t = spec.as<TextSpec>();
  if (!t) return fail(path, "space is not Text");
  if (t->min_length <= 0) return fail(path, "[Text] min_length must be > 0");
  if (t->max_length <= 0) return fail(path, "[Text] max_length must be > 0");
  // Equal limits are allowed and fix the text to one length.
  if (t->max_length < t->min_length) return fail(path, "[Text] min_length must be <= max_length");
  return {};
}

namespace {

// Where a node sits: see path_link.hpp.
using At = detail::PathLink;

Result validate_node(const SpaceSpec& spec, const At& at);

// A leaf's validation, run with an empty path: a failure gets `at`'s.
Result placed(Result r, const At& at) {
  if (!r) r.error().path = at.path();
  return r;
}

// Whether a Dict's or Tuple's children are walked: all of them, or only those that are neither
// a Dict nor a Tuple (those were validated as they were built).
enum class Children : std::uint8_t { All, Leaves };

// A child of Unspecified type is not skipped in either mode, so it still reaches validate_node and
// fails there.
bool skipped(const SpaceSpec& child, Children children) {
  return children == Children::Leaves &&
         (child.type() == SpaceType::Dict || child.type() == SpaceType::Tuple);
}

Result validate_dict_node(const SpaceSpec& spec, const At& at, Children children = Children::All) {
  if (!spec.shape.empty()) return fail(at.path(), "[Dict] shape must be empty");
  if (spec.dtype != DType::Unspecified)
    return fail(at.path(), "[Dict] dtype must be 'UNSPECIFIED'");
  const DictSpec* d = spec.as<DictSpec>();
  if (!d) return fail(at.path(), "space is not Dict");
  // The loop below takes both the key and its space by the same index, so the lengths must agree
  // first.
  if (d->keys.size() != d->spaces.size())
    return fail(at.path(), "[Dict] keys/spaces length mismatch");
  // The set holds views into d->keys, which outlives it, so no key is copied.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < d->keys.size(); ++i) {
    const std::string& key = d->keys[i];
    if (key.empty()) return fail(at.path(), "[Dict] keys must be non-empty");
    if (!seen.insert(key).second)
      return fail(at.path(), "[Dict] keys must be unique; duplicate: " + key);
    // The skip comes after the key checks, so empty and duplicate keys are caught even for
    // children that are not walked.
    if (skipped(d->spaces[i], children)) continue;
    // The child's link points back to this node's link on the stack. That is valid because the
    // recursive call ends before either goes away.
    if (auto r = validate_node(d->spaces[i], At{&at, key}); !r) return r;
  }
  return {};
}

Result validate_tuple_node(const SpaceSpec& spec, const At& at, Children children = Children::All) {
  if (!spec.shape.empty()) return fail(at.path(), "[Tuple] shape must be empty");
  if (spec.dtype != DType::Unspecified)
    return fail(at.path(), "[Tuple] dtype must be 'UNSPECIFIED'");
  const TupleSpec* t = spec.as<TupleSpec>();
  if (!t) return fail(at.path(), "space is not Tuple");
  // A Tuple without children passes, as does a Dict without keys.
  for (std::size_t i = 0; i < t->spaces.size(); ++i) {
    if (skipped(t->spaces[i], children)) continue;
    // The link carries a position instead of a key, and its last argument marks it as an index.
    if (auto r = validate_node(t->spaces[i], At{&at, {}, i, true}); !r) return r;
  }
  return {};
}

Result validate_node(const SpaceSpec& spec, const At& at) {
  switch (spec.type()) {
    case SpaceType::Unspecified:
      return fail(at.path(), "spec must be set");
    case SpaceType::Box:
      return placed(validate_box_at(spec, {}), at);
    case SpaceType::Discrete:
      return placed(validate_discrete_at(spec, {}), at);
    case SpaceType::MultiBinary:
      return placed(validate_multibinary_at(spec, {}), at);
    case SpaceType::MultiDiscrete:
      return placed(validate_multidiscrete_at(spec, {}), at);
    case SpaceType::Text:
      return placed(validate_text_at(spec, {}), at);
    case SpaceType::Dict:
      return validate_dict_node(spec, at);
    case SpaceType::Tuple:
      return validate_tuple_node(spec, at);
  }
  // Reached when type() yields a value that matches none of the cases.
  return fail(at.path(), "spec must be set");
}

}  // namespace

Result validate_dict_at(const SpaceSpec& spec, std::string_view path) {
  return validate_dict_node(spec, At{nullptr, path});
}

Result validate_tuple_at(const SpaceSpec& spec, std::string_view path) {
  return validate_tuple_node(spec, At{nullptr, path});
}

Result validate_space_at(const SpaceSpec& spec, std::string_view path) {
  return validate_node(spec, At{nullptr, path});
}

// Meant for a spec built from the inside out, where nested Dicts and Tuples were validated when
// they were made. It checks this node and its leaf children, so adding an outer layer does not
// repeat the work for the whole tree. A nested composite that was not validated before passes
// unnoticed, so use validate_space_at when that is uncertain.
Result validate_bottom_up_at(const SpaceSpec& spec, std::string_view path) {
  switch (spec.type()) {
    case SpaceType::Dict:
      return validate_dict_node(spec, At{nullptr, path}, Children::Leaves);
    case SpaceType::Tuple:
      return validate_tuple_node(spec, At{nullptr, path}, Children::Leaves);
    default:
      return validate_space_at(spec, path);
  }
}

Result validate_space(const SpaceSpec& spec) { return validate_space_at(spec, "$"); }

}  // namespace tovrel::spaces
