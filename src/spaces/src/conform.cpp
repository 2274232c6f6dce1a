/*
 * Checks a value against its specification by walking both trees together: leaves go to a check
 * for their kind, Dicts and Tuples recurse into their children. The outcome is Conforms, Invalid
 * (wrong structure, shape or dtype, a NaN, an integer outside a Discrete or MultiDiscrete range)
 * or Mismatch (Box elements out of bounds, text length or charset). An Invalid ends the walk at
 * once, while the first Mismatch is held back until the remaining siblings have been seen. Leaves
 * are checked with an empty path, and the real one is spelled from the parent links only for a
 * failure that may be reported. `grade` then combines the outcome with a policy into a verdict.
 */
#include "tovrel/spaces/conform.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <span>

#include <fmt/format.h>

#include "tovrel/base/text.hpp"
#include "tovrel/base/utf8.hpp"
#include "tovrel/spaces/half.hpp"
#include "tovrel/spaces/text_format.hpp"
#include "tovrel/spaces/validate.hpp"

#include "endian.hpp"
#include "path_link.hpp"

namespace tovrel::spaces {

namespace {

// An Invalid outcome is rejected by `grade` whatever the policy.
ConformOutcome hard(std::string_view path, std::string m) {
  return ConformOutcome::invalid(SpaceError::invalid(path, std::move(m)));
}
// A Mismatch leaves the decision to the policy: warn, reject or ignore.
ConformOutcome soft(std::string_view path, std::string m) {
  return ConformOutcome::mismatch(SpaceError::invalid(path, std::move(m)));
}

constexpr double kNoBound = std::numeric_limits<double>::quiet_NaN();

// One side of one element's bounds. For every dtype but the 64-bit integers
// a double holds bounds and elements exactly, so plain comparisons are exact;
// NaN stands for "no bound" (it never compares).
double uniform_side(double v) { return std::isfinite(v) ? v : kNoBound; }

// Element values as exact doubles (not for Int64/Uint64).
template <class Read>
std::optional<ConformOutcome> scan_double(const std::uint8_t* p, std::size_t n, std::size_t w,
                                          bool is_float_dtype, Read read, const double* lo,
                                          const double* hi, bool per_element,
                                          std::string_view path) {
  // Fast pass: a branch-free check per block; the exact scan below runs only
  // when a block holds a NaN or an element outside its bounds.
  constexpr std::size_t kBlock = 1024;
  // `n` means that no block was flagged. With 3000 elements and a bad one at 1500, block 0 to 1023
  // passes, block 1024 to 2047 is flagged, and the exact scan starts at 1024, since everything
  // before it is known to be good.
  std::size_t first_bad = n;
  for (std::size_t start = 0; start < n && first_bad == n; start += kBlock) {
    const std::size_t end = std::min(n, start + kBlock);
    bool bad = false;
    if (per_element) {
      for (std::size_t i = start; i < end; ++i) {
        const double e = read(p + i * w);
        // The bitwise `|` evaluates all three tests without branching. `e != e` holds only for
        // NaN, which the two bound tests would let through.
        bad |= (lo[i] > e) | (e > hi[i]) | (e != e);
      }
    } else {
      const double l = lo[0], h = hi[0];
      for (std::size_t i = start; i < end; ++i) {
        const double e = read(p + i * w);
        bad |= (l > e) | (e > h) | (e != e);
      }
    }
    if (bad) first_bad = start;
  }
  if (first_bad == n) return std::nullopt;

  std::optional<std::size_t> viol;
  bool below = false;
  for (std::size_t i = first_bad; i < n; ++i) {
    const double e = read(p + i * w);
    // NaN outranks a violation, so a float scan goes on after the first violation. With bounds 0
    // and 1 and elements 2, NaN, the result is the Invalid for element 1 and not the Mismatch for
    // element 0.
    if (is_float_dtype && std::isnan(e))
      return hard(path, fmt::format("Box value at element {} is NaN", i));
    if (!viol) {
      // Uniform bounds have a single entry, so index 0 serves every element.
      const double l = per_element ? lo[i] : lo[0];
      const double h = per_element ? hi[i] : hi[0];
      if (l > e) {
        viol = i;
        below = true;
      } else if (e > h) {
        viol = i;
        below = false;
      } else {
        continue;
      }
      if (!is_float_dtype) break;  // no NaN can follow: the first violation is final
    }
  }
  if (viol)
    return soft(path, fmt::format("Box value at element {} out of bounds: {}", *viol,
                                  below ? "below low bound" : "above high bound"));
  return std::nullopt;
}

}  // namespace

tl::expected<std::vector<Scalar>, SpaceError> decode_typed_bounds(ByteSpan bytes,
                                                                  std::uint64_t expected,
                                                                  DType dtype,
                                                                  std::string_view path) {
  auto s = decode_scalars(bytes, dtype);
  if (!s)
    return tl::unexpected(
        SpaceError::invalid(path, "cannot decode typed Box bounds: " + s.error().to_string()));
  // Callers index the result up to `expected` without another check, so the count has to match
  // exactly: three Uint8 elements with four bound bytes are refused here.
  if (s->size() != expected)
    return tl::unexpected(SpaceError::invalid(
        path, fmt::format("Box typed bounds length mismatch: expected {} elements, got {}",
                          expected, s->size())));
  return std::move(*s);
}

namespace {

// The checks of a Box value that come before its elements: the hard outcome,
// or the tensor and the Box to check element by element.
struct BoxInput {
  // Both pointers are borrowed, `tensor` from the value and `box` from the specification, and are
  // usable only while those live.
  const Tensor* tensor = nullptr;
  const BoxSpec* box = nullptr;
};
tl::expected<BoxInput, ConformOutcome> box_input(const SpaceSpec& spec, const SpaceValue& value,
                                                 std::string_view path) {
  const Tensor* t = value.as_tensor();
  if (!t) return tl::unexpected(hard(path, "expected Box value"));
  // The order of these checks decides which message a value with several faults gets: shape first,
  // then dtype. Equal shapes also let the element count be taken from the tensor later on.
  if (t->shape() != spec.shape)
    return tl::unexpected(hard(path, fmt::format("shape mismatch: expected {}, got {}",
                                                 fmt_list(spec.shape), fmt_list(t->shape()))));
  if (t->dtype() != spec.dtype)
    return tl::unexpected(
        hard(path, fmt::format("dtype mismatch: expected {}, got {}", dtype_debug_name(spec.dtype),
                               dtype_debug_name(t->dtype()))));
  // The dtypes are equal at this point, so this catches the case where both are unspecified.
  if (spec.dtype == DType::Unspecified)
    return tl::unexpected(hard(path, "Box value dtype is unspecified"));
  const BoxSpec* box = spec.as<BoxSpec>();
  if (!box) return tl::unexpected(hard(path, "space is not Box"));
  return BoxInput{t, box};
}

// The element-by-element check: expands the bounds and reports the first
// NaN, else the first violation.
ConformOutcome box_elements_exact(const SpaceSpec& spec, const Tensor* t, const BoxSpec* box,
                                  std::string_view path) {
  const DType dt = spec.dtype;
  const std::size_t n = static_cast<std::size_t>(t->numel());
  // A double cannot hold every 64-bit integer: 9007199254740993 (2^53 + 1) would round to
  // 9007199254740992 and pass an upper bound of that value. These two dtypes are therefore
  // compared as scalars.
  const bool wide_int = dt == DType::Int64 || dt == DType::Uint64;

  // Expand the bounds once: doubles (exact for all but the 64-bit integer
  // dtypes) or scalars (64-bit integers).
  bool bounded = false, per_element = false;
  // Only one pair of vectors is filled, the scalars for `wide_int` and the doubles otherwise. Each
  // holds one entry for uniform bounds or `n` entries for elementwise ones, which is what
  // `per_element` tells the scans.
  std::vector<double> lo_d, hi_d;
  std::vector<std::optional<Scalar>> lo_s, hi_s;
  auto push_scalar = [&](const Scalar& l, const Scalar& h) {
    if (wide_int) {
      lo_s.emplace_back(l);
      hi_s.emplace_back(h);
    } else {
      // Typed infinities bound nothing; typed NaN never compares.
      lo_d.push_back(l.to_f64(dt));
      hi_d.push_back(h.to_f64(dt));
    }
  };
  if (box->bounds) {
    const BoxBounds& b = *box->bounds;
    if (const auto* u = std::get_if<UniformBounds>(&b)) {
      bounded = true;
      if (wide_int) {
        // An infinite or NaN side becomes an empty optional, which the 64-bit loop skips.
        lo_s.push_back(std::isfinite(u->low) ? std::optional(Scalar::from_float(u->low))
                                             : std::nullopt);
        hi_s.push_back(std::isfinite(u->high) ? std::optional(Scalar::from_float(u->high))
                                              : std::nullopt);
      } else {
        lo_d.push_back(uniform_side(u->low));
        hi_d.push_back(uniform_side(u->high));
      }
    } else if (const auto* e = std::get_if<ElementwiseBounds>(&b)) {
      // The loops below index both sides up to `n`, so a length that differs on either side ends
      // the check first.
      if (e->low.size() != n || e->high.size() != n)
        return hard(
            path,
            fmt::format(
                "Box elementwise bounds length mismatch: expected {} elements, got low={}, high={}",
                n, e->low.size(), e->high.size()));
      bounded = per_element = true;
      for (std::size_t i = 0; i < n; ++i) {
        if (wide_int) {
          lo_s.push_back(std::isfinite(e->low[i]) ? std::optional(Scalar::from_float(e->low[i]))
                                                  : std::nullopt);
          hi_s.push_back(std::isfinite(e->high[i]) ? std::optional(Scalar::from_float(e->high[i]))
                                                   : std::nullopt);
        } else {
          lo_d.push_back(uniform_side(e->low[i]));
          hi_d.push_back(uniform_side(e->high[i]));
        }
      }
    } else if (const auto* tu = std::get_if<TypedUniformBounds>(&b)) {
      // Uniform typed bounds hold one scalar, whatever the size of the tensor.
      auto l = decode_typed_bounds(tu->low, 1, dt, path);
      if (!l) return ConformOutcome::invalid(std::move(l.error()));
      auto h = decode_typed_bounds(tu->high, 1, dt, path);
      if (!h) return ConformOutcome::invalid(std::move(h.error()));
      bounded = true;
      push_scalar((*l)[0], (*h)[0]);
    } else if (const auto* te = std::get_if<TypedElementwiseBounds>(&b)) {
      auto l = decode_typed_bounds(te->low, n, dt, path);
      if (!l) return ConformOutcome::invalid(std::move(l.error()));
      auto h = decode_typed_bounds(te->high, n, dt, path);
      if (!h) return ConformOutcome::invalid(std::move(h.error()));
      bounded = per_element = true;
      for (std::size_t i = 0; i < n; ++i) push_scalar((*l)[i], (*h)[i]);
    }
  }

  const bool float_dtype = is_float(dt);
  if (!bounded && !float_dtype) return ConformOutcome::conforms();  // nothing can fail
  // Only float dtypes get this far without bounds, and they still need the NaN check. The scan
  // reads entry 0 of each side even then, so one "no bound" pair is supplied.
  if (!bounded) {
    lo_d.assign(1, kNoBound);
    hi_d.assign(1, kNoBound);
  }

  // `p` points into `bytes`, which must stay alive until the scans are done.
  auto bytes = t->to_contiguous_bytes();  // borrowed when contiguous
  const std::uint8_t* p = bytes.data();
  const std::size_t w = element_size(dt);
  using detail::load_le;

  if (wide_int) {
    // Integers have no NaN that could outrank a violation, so the first one found is final. An
    // element is tested against low before high, and a comparison that yields no ordering counts
    // as no violation.
    for (std::size_t i = 0; i < n; ++i) {
      const Scalar e = decode_one(p + i * w, dt);
      const auto& l = per_element ? lo_s[i] : lo_s[0];
      const auto& h = per_element ? hi_s[i] : hi_s[0];
      if (l) {
        auto c = Scalar::cmp_typed(*l, e, dt);
        if (c && *c == std::strong_ordering::greater)
          return soft(path,
                      fmt::format("Box value at element {} out of bounds: below low bound", i));
      }
      if (h) {
        auto c = Scalar::cmp_typed(e, *h, dt);
        if (c && *c == std::strong_ordering::greater)
          return soft(path,
                      fmt::format("Box value at element {} out of bounds: above high bound", i));
      }
    }
    return ConformOutcome::conforms();
  }

  std::optional<ConformOutcome> r;
  const double* lo = lo_d.data();
  const double* hi = hi_d.data();
  // Each case supplies the reader that turns one stored element into a double, and the flag before
  // it says whether the dtype can hold NaN. The 64-bit integers have already returned above.
  switch (dt) {
    case DType::Bool:
      // Any nonzero byte reads as 1, so a byte of 2 satisfies bounds of 0 and 1.
      r = scan_double(
          p, n, w, false, [](const std::uint8_t* q) { return *q != 0 ? 1.0 : 0.0; }, lo, hi,
          per_element, path);
      break;
    case DType::Uint8:
      r = scan_double(
          p, n, w, false, [](const std::uint8_t* q) { return double(*q); }, lo, hi, per_element,
          path);
      break;
    case DType::Int8:
      // The cast to a signed byte comes first, so that byte 255 is compared as -1.
      r = scan_double(
          p, n, w, false, [](const std::uint8_t* q) { return double(std::int8_t(*q)); }, lo, hi,
          per_element, path);
      break;
    case DType::Uint16:
      r = scan_double(
          p, n, w, false, [](const std::uint8_t* q) { return double(load_le<std::uint16_t>(q)); },
          lo, hi, per_element, path);
      break;
    case DType::Int16:
      r = scan_double(
          p, n, w, false, [](const std::uint8_t* q) { return double(load_le<std::int16_t>(q)); },
          lo, hi, per_element, path);
      break;
    case DType::Uint32:
      r = scan_double(
          p, n, w, false, [](const std::uint8_t* q) { return double(load_le<std::uint32_t>(q)); },
          lo, hi, per_element, path);
      break;
    case DType::Int32:
      r = scan_double(
          p, n, w, false, [](const std::uint8_t* q) { return double(load_le<std::int32_t>(q)); },
          lo, hi, per_element, path);
      break;
    case DType::Float16:
      // A half is loaded as its raw 16 bits and widened by `f16_bits_to_f64`.
      r = scan_double(
          p, n, w, true,
          [](const std::uint8_t* q) { return f16_bits_to_f64(load_le<std::uint16_t>(q)); }, lo, hi,
          per_element, path);
      break;
    case DType::Float32:
      r = scan_double(
          p, n, w, true, [](const std::uint8_t* q) { return double(load_le<float>(q)); }, lo, hi,
          per_element, path);
      break;
    case DType::Float64:
      r = scan_double(
          p, n, w, true, [](const std::uint8_t* q) { return load_le<double>(q); }, lo, hi,
          per_element, path);
      break;
    default:
      break;
  }
  return r ? std::move(*r) : ConformOutcome::conforms();
}

}  // namespace

// Runs the same input checks as `conform_box` and then goes straight to the exact scan, without
// the vectorised pass.
ConformOutcome detail::conform_box_exact(const SpaceSpec& spec, const SpaceValue& value,
                                         std::string_view path) {
  auto in = box_input(spec, value, path);
  if (!in) return std::move(in.error());
  return box_elements_exact(spec, in->tensor, in->box, path);
}

// A yes from the fast pass is final, so it may be given only where the exact scan would find
// nothing either. A no decides nothing and merely costs the second scan.
ConformOutcome conform_box(const SpaceSpec& spec, const SpaceValue& value, std::string_view path) {
  auto in = box_input(spec, value, path);
  if (!in) return std::move(in.error());
  // Most values conform: a vectorised pass decides that without building
  // per-element bounds; anything it flags is checked again element by
  // element, which words the outcome.
  if (detail::box_conforms_fast(*in->box, *in->tensor)) return ConformOutcome::conforms();
  return box_elements_exact(spec, in->tensor, in->box, path);
}

tl::expected<void, SpaceError> contains_discrete(const SpaceSpec& spec, const SpaceValue& value,
                                                 std::string_view path) {
  const std::int64_t* v = value.as_discrete();
  if (!v) return tl::unexpected(SpaceError::invalid(path, "expected Discrete value"));
  const DiscreteSpec* d = spec.as<DiscreteSpec>();
  if (!d) return tl::unexpected(SpaceError::invalid(path, "space is not Discrete"));
  // The difference is taken unsigned because `*v - d->start` can overflow a signed 64-bit integer
  // when the start is very low. With start -1 and n 3, value 1 gives 2 < 3 and passes, while value
  // 2 gives 3 and fails.
  if (*v >= d->start && static_cast<std::uint64_t>(*v) - static_cast<std::uint64_t>(d->start) <
                            static_cast<std::uint64_t>(d->n))
    return {};
  // The end is needed only for the message. It is exclusive, so a range that reaches the largest
  // int64 has an end that cannot be stored: start 2^63 - 2 with n 2 overflows and is shown as
  // text.
  std::int64_t end;
  const std::string end_text = __builtin_add_overflow(d->start, d->n, &end)
                                   ? std::string("i64::MAX+1")
                                   : std::to_string(end);
  return tl::unexpected(SpaceError::invalid(
      path, fmt::format("value {} not in range [{}, {})", *v, d->start, end_text)));
}

tl::expected<void, SpaceError> contains_multidiscrete(const SpaceSpec& spec,
                                                      const SpaceValue& value,
                                                      std::string_view path) {
  const MultiDiscreteValue* v = value.as_multi_discrete();
  if (!v) return tl::unexpected(SpaceError::invalid(path, "expected MultiDiscrete value"));
  const MultiDiscreteSpec* md = spec.as<MultiDiscreteSpec>();
  if (!md) return tl::unexpected(SpaceError::invalid(path, "space is not MultiDiscrete"));
  // Equal sizes make `nvec[i]` valid for every index in the loop below.
  if (v->values.size() != md->nvec.size())
    return tl::unexpected(
        SpaceError::invalid(path, fmt::format("MultiDiscrete size mismatch: expected {}, got {}",
                                              md->nvec.size(), v->values.size())));
  for (std::size_t i = 0; i < v->values.size(); ++i) {
    const std::int64_t x = v->values[i];
    // Each entry has its own exclusive limit: with nvec {2, 5}, the value {1, 5} fails at index 1.
    // The first bad entry is reported.
    if (x < 0 || x >= md->nvec[i])
      return tl::unexpected(SpaceError::invalid(
          path, fmt::format("value[{}] = {} not in range [0, {})", i, x, md->nvec[i])));
  }
  return {};
}

ConformOutcome conform_text(const SpaceSpec& spec, const SpaceValue& value, std::string_view path) {
  const std::string* s = value.as_text();
  if (!s) return hard(path, "expected Text value");
  const TextSpec* t = spec.as<TextSpec>();
  if (!t) return hard(path, "space is not Text");
  // The length limits are tested before the charset, so a text that fails both reports its length.
  const std::size_t count = base::utf8_length(*s);
  const auto count_i = static_cast<std::int64_t>(count);
  if (count_i < t->min_length)
    return soft(path, fmt::format("text length {} below minimum {}", count, t->min_length));
  if (count_i > t->max_length)
    return soft(path, fmt::format("text length {} exceeds maximum {}", count, t->max_length));
  // An empty charset allows every character. An empty text must skip this block as well, because
  // `front` and `back` below need at least one character.
  if (!t->charset.empty() && !s->empty()) {
    // The value's distinct characters are looked up as the charset is read,
    // which stops once all of them are found: no set of the whole charset is
    // built for every value (a charset of thousands of characters made each
    // check allocate thousands of nodes).
    std::vector<char32_t> wanted;
    wanted.reserve(count);
    for (std::size_t i = 0; i < s->size();) {
      const base::Utf8Char c = base::decode_utf8(*s, i);
      wanted.push_back(c.cp);
      i += c.len;
    }
    // Sorting allows the binary searches below, and dropping repeats makes `missing` count
    // distinct characters: "hello" leaves e, h, l, o and a count of 4.
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<bool> found(wanted.size());
    std::size_t missing = wanted.size();
    const char32_t lowest = wanted.front(), highest = wanted.back();
    for (std::size_t i = 0; i < t->charset.size() && missing != 0;) {
      const base::Utf8Char c = base::decode_utf8(t->charset, i);
      i += c.len;
      // Besides saving a search, this keeps the next line valid: a character no higher than
      // `highest` has a lower bound inside `wanted`, so `at` is never the end iterator.
      if (c.cp < lowest || c.cp > highest) continue;
      const auto at = std::lower_bound(wanted.begin(), wanted.end(), c.cp);
      if (*at != c.cp) continue;
      const auto k = static_cast<std::size_t>(at - wanted.begin());
      // Each character is counted once even if the charset repeats it. Otherwise charset "aa"
      // would bring the count for "ab" to zero without b having been found.
      if (!found[k]) found[k] = true, --missing;
    }
    if (missing != 0) {
      // The text is read again in its own order, so the message names its first offending
      // character and not the lowest one: "ba" with charset "c" reports b. Every character of the
      // text is in `wanted`, so the search hits it exactly.
      for (std::size_t i = 0; i < s->size();) {
        const base::Utf8Char c = base::decode_utf8(*s, i);
        const auto at = std::lower_bound(wanted.begin(), wanted.end(), c.cp);
        if (!found[static_cast<std::size_t>(at - wanted.begin())])
          return soft(path, fmt::format("character '{}' not in charset", s->substr(i, c.len)));
        i += c.len;
      }
    }
  }
  return ConformOutcome::conforms();
}

namespace {

// Where a node sits: see path_link.hpp.
using At = detail::PathLink;

// The answer is the first Invalid outcome in walk order, else the first
// Mismatch: once a Mismatch was found, a later one is dropped by the level
// that holds both, so its path is never spelled.
struct Walk {
  // Set by the first leaf Mismatch and never cleared, so each top-level call starts with a `Walk`
  // of its own.
  bool mismatch_found = false;
};

ConformOutcome conform_node(const SpaceSpec& spec, const SpaceValue& value, const At& at,
                            Walk& walk);

// A leaf's outcome, made with an empty path: a failure that may be the answer
// gets `at`'s.
ConformOutcome placed(ConformOutcome r, const At& at, Walk& walk) {
  // An Invalid always gets its path, even after a Mismatch, because it replaces that one as the
  // answer.
  if (r.kind == ConformOutcome::Kind::Invalid) {
    r.error.path = at.path();
  } else if (r.kind == ConformOutcome::Kind::Mismatch && !walk.mismatch_found) {
    r.error.path = at.path();
    walk.mismatch_found = true;
  }
  return r;
}

// For the checks that know only success or failure: each failure becomes Invalid, so a Discrete
// value out of range is rejected under every policy. No `Walk` is needed, since no Mismatch can
// arise.
ConformOutcome placed(tl::expected<void, SpaceError> r, const At& at) {
  if (r) return ConformOutcome::conforms();
  r.error().path = at.path();
  return ConformOutcome::invalid(std::move(r.error()));
}

ConformOutcome conform_tuple_node(const SpaceSpec& spec, const SpaceValue& value, const At& at,
                                  Walk& walk) {
  const ValueTuple* items = value.as_tuple();
  if (!items) return hard(at.path(), "expected Tuple value");
  const TupleSpec* t = spec.as<TupleSpec>();
  if (!t) return hard(at.path(), "space is not Tuple");
  // Equal lengths are needed before the loop, which uses one index for both lists.
  if (items->size() != t->spaces.size())
    return hard(at.path(), fmt::format("tuple length mismatch: expected {}, got {}",
                                       t->spaces.size(), items->size()));
  std::optional<ConformOutcome> kept;
  for (std::size_t i = 0; i < items->size(); ++i) {
    // The child's link points at this level's `at` and lives just for the call, so descending
    // builds no path text.
    ConformOutcome r = conform_node(t->spaces[i], (*items)[i], At{&at, {}, i, true}, walk);
    // A Mismatch held in `kept` gives way here: if element 0 is out of bounds and element 1 has
    // the wrong kind, the caller gets the Invalid of element 1.
    if (r.kind == ConformOutcome::Kind::Invalid) return r;
    if (r.kind == ConformOutcome::Kind::Mismatch && !kept) kept = std::move(r);
  }
  return kept ? std::move(*kept) : ConformOutcome::conforms();
}

// The first key of `map` (in its order) that `keys` does not name, given
// that every one of `keys` is in `map`. Keys in ascending order (as a valid
// specification lists them) are distinct, so a map of no more entries holds
// those alone; otherwise the map is looked through.
std::optional<const std::string*> unnamed_key(const ValueDict& map,
                                              std::span<const std::string> keys) {
  bool ascending = true;
  // The comparison is strict, so a repeated key also turns the shortcut off. Keys {a, a} and a map
  // of a and b have equal sizes, yet b is not named.
  for (std::size_t i = 1; i < keys.size() && ascending; ++i) ascending = keys[i - 1] < keys[i];
  // With keys {a, b}, a map of two entries ends here, while one of a, b and c goes on to the
  // lookup and yields c.
  if (ascending && map.size() <= keys.size()) return std::nullopt;
  // The set holds views into `keys` and the result points into `map`, so neither copies a key.
  const std::set<std::string_view> named(keys.begin(), keys.end());
  for (const auto& entry : map)
    if (named.count(entry.first) == 0) return &entry.first;
  return std::nullopt;
}

ConformOutcome conform_dict_node(const SpaceSpec& spec, const SpaceValue& value, const At& at,
                                 Walk& walk) {
  const ValueDict* map = value.as_dict();
  if (!map) return hard(at.path(), "expected Dict value");
  const DictSpec* d = spec.as<DictSpec>();
  if (!d) return hard(at.path(), "space is not Dict");
  std::optional<ConformOutcome> kept;
  // Keys and specs are paired by index, so only the common length is walked. A key beyond it
  // counts as unnamed in the check after the loop.
  const std::size_t n = std::min(d->keys.size(), d->spaces.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto it = map->find(d->keys[i]);
    // Children are visited in the specification's order, so an Invalid in an earlier child is
    // reported before a missing key. The path is that of the Dict, as the child does not exist.
    if (it == map->end()) return hard(at.path(), fmt::format("missing key '{}'", d->keys[i]));
    ConformOutcome r = conform_node(d->spaces[i], it->second, At{&at, d->keys[i]}, walk);
    if (r.kind == ConformOutcome::Kind::Invalid) return r;
    if (r.kind == ConformOutcome::Kind::Mismatch && !kept) kept = std::move(r);
  }
  // Must follow the loop, which has established that all of these keys are in the map, as
  // `unnamed_key` requires. An unexpected key is Invalid and so outranks a kept Mismatch.
  if (const auto extra = unnamed_key(*map, std::span(d->keys).first(n)))
    return hard(at.path(), fmt::format("unexpected key '{}'", **extra));
  return kept ? std::move(*kept) : ConformOutcome::conforms();
}

ConformOutcome conform_node(const SpaceSpec& spec, const SpaceValue& value, const At& at,
                            Walk& walk) {
  // Failures found at this level take their path from `at` directly; those of the leaf functions,
  // called with an empty path, receive it through `placed`.
  switch (spec.type()) {
    case SpaceType::Unspecified:
      return hard(at.path(), "space type not specified");
    case SpaceType::Box:
      return placed(conform_box(spec, value, {}), at, walk);
    case SpaceType::Discrete:
      return placed(contains_discrete(spec, value, {}), at);
    case SpaceType::MultiBinary: {
      const MultiBinaryValue* v = value.as_multi_binary();
      if (!v) return hard(at.path(), "expected MultiBinary value");
      // The expected size is the product of the dimensions: shape (2, 3) needs 6 bytes, an empty
      // shape 1, and any zero dimension 0 unless a later one is negative. The sign is tested
      // before the cast, which would turn a negative dimension into a huge count.
      std::uint64_t n = 1;
      for (std::int64_t dim : spec.shape)
        if (dim < 0 || __builtin_mul_overflow(n, static_cast<std::uint64_t>(dim), &n))
          return hard(at.path(), "MultiBinary shape has an invalid or too-large dimension");
      if (v->bits.size() != n)
        return hard(at.path(), fmt::format("MultiBinary size mismatch: expected {}, got {}", n,
                                           v->bits.size()));
      return ConformOutcome::conforms();
    }
    case SpaceType::MultiDiscrete:
      return placed(contains_multidiscrete(spec, value, {}), at);
    case SpaceType::Text:
      return placed(conform_text(spec, value, {}), at, walk);
    case SpaceType::Dict:
      return conform_dict_node(spec, value, at, walk);
    case SpaceType::Tuple:
      return conform_tuple_node(spec, value, at, walk);
  }
  return hard(at.path(), "space type not specified");
}

}  // namespace

// Starts directly at the Tuple level, with a root link that has no parent and carries the caller's
// path.
ConformOutcome conform_tuple(const SpaceSpec& spec, const SpaceValue& value,
                             std::string_view path) {
  Walk walk;
  return conform_tuple_node(spec, value, At{nullptr, path}, walk);
}

// `path` is the position of `spec` in a larger tree; paths reported for its children extend it.
ConformOutcome conform_at(const SpaceSpec& spec, const SpaceValue& value, std::string_view path) {
  Walk walk;
  return conform_node(spec, value, At{nullptr, path}, walk);
}

ConformOutcome conform(const SpaceSpec& spec, const SpaceValue& value) {
  return conform_at(spec, value, "$");
}

// An empty result means that the value is contained. Invalid and Mismatch both come back as an
// error here, with no policy involved.
std::optional<SpaceError> contains(const SpaceSpec& spec, const SpaceValue& value) {
  ConformOutcome r = conform(spec, value);
  if (r.ok()) return std::nullopt;
  return std::move(r.error);
}

// The policy matters only for a Mismatch. Off lets that pass without a trace but still rejects an
// Invalid outcome, such as a wrong shape or a missing key.
PolicyVerdict grade(ValidationPolicy policy, ConformOutcome outcome) {
  using K = ConformOutcome::Kind;
  switch (outcome.kind) {
    case K::Conforms:
      return {};
    case K::Invalid:
      return {PolicyVerdict::Kind::Reject, std::move(outcome.error)};
    case K::Mismatch:
      switch (policy) {
        case ValidationPolicy::Warn:
          return {PolicyVerdict::Kind::Warning, std::move(outcome.error)};
        case ValidationPolicy::Strict:
          return {PolicyVerdict::Kind::Reject, std::move(outcome.error)};
        case ValidationPolicy::Off:
          return {};
      }
  }
  return {};
}

PolicyVerdict check(ValidationPolicy policy, const SpaceSpec& spec, const SpaceValue& value) {
  return grade(policy, conform(spec, value));
}

// Never fails: text that is not valid UTF-8 and unknown words both mean Warn. Case and surrounding
// whitespace are ignored, so " STRICT " selects Strict.
ValidationPolicy parse_validation_policy(std::string_view text) {
  if (!base::is_valid_utf8(text)) return ValidationPolicy::Warn;
  const std::string t = base::ascii_lower(base::trim_whitespace(text));
  if (t == "strict") return ValidationPolicy::Strict;
  if (t == "off") return ValidationPolicy::Off;
  return ValidationPolicy::Warn;
}

// The environment is read on each call and nothing is cached; an unset variable means Warn, like
// an unknown word.
ValidationPolicy validation_policy_from_env() {
  const char* v = std::getenv("TOVREL_VALIDATION_POLICY");
  return v ? parse_validation_policy(v) : ValidationPolicy::Warn;
}

}  // namespace tovrel::spaces
