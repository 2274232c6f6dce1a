// Box conformance: the vectorised pre-pass against the element-by-element
// check and against a literal per-element reference, over random values.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tovrel/spaces/conform.hpp"
#include "tovrel/spaces/half.hpp"

#include "support/float_limits.hpp"
#include "support/spec_builders.hpp"

namespace ts = tovrel::spaces;
using namespace tovrel::test_support;
using ts::DType;
using ts::Scalar;
using ts::SpaceValue;
using CK = ts::ConformOutcome::Kind;

namespace {

// --- A literal reading of the Box element check: expand the bounds to one
// pair of optional scalars per element, decode the elements, and compare
// with Scalar::cmp_typed. Shape and dtype already match.
using Side = std::optional<Scalar>;
using Pairs = std::vector<std::pair<Side, Side>>;

// Hard outcomes are for NaN, malformed bounds and undecodable values; soft ones are for an element
// past its bound. The path "$" is the one the tests pass to conform_box, so the texts can be
// compared whole.
ts::ConformOutcome hard(std::string m) {
  return ts::ConformOutcome::invalid(ts::SpaceError::invalid("$", std::move(m)));
}
ts::ConformOutcome soft(std::string m) {
  return ts::ConformOutcome::mismatch(ts::SpaceError::invalid("$", std::move(m)));
}

// Gives exactly n pairs, or the outcome to report when the bounds are malformed. An empty side
// means no limit there, which is also what absent and unbounded bounds leave in both sides.
tl::expected<Pairs, ts::ConformOutcome> expand_bounds(const std::optional<ts::BoxBounds>& bounds,
                                                      DType dt, std::size_t n) {
  Pairs pairs(n);
  // Any non-finite double means no limit, whatever its sign: a high of -inf lets everything
  // through. A finite bound is kept as a double and not rounded to the dtype, so a bound between
  // two element values stays between them.
  auto from_double = [](double d) {
    return std::isfinite(d) ? Side(Scalar::from_float(d)) : Side();
  };
  if (!bounds) return pairs;
  if (const auto* u = std::get_if<ts::UniformBounds>(&*bounds)) {
    for (auto& p : pairs) p = {from_double(u->low), from_double(u->high)};
  } else if (const auto* e = std::get_if<ts::ElementwiseBounds>(&*bounds)) {
    // Both lengths are checked before indexing. With n = 2 and three lows, the message reports
    // expected 2, low=3.
    if (e->low.size() != n || e->high.size() != n)
      return tl::unexpected(hard(fmt::format(
          "Box elementwise bounds length mismatch: expected {} elements, got low={}, high={}", n,
          e->low.size(), e->high.size())));
    for (std::size_t i = 0; i < n; ++i)
      pairs[i] = {from_double(e->low[i]), from_double(e->high[i])};
  } else if (const auto* tu = std::get_if<ts::TypedUniformBounds>(&*bounds)) {
    // Decoded once even when n is 0, so malformed bytes are an error for an empty value too. The
    // low side is decoded first, so its error wins when both are bad.
    auto l = ts::decode_typed_bounds(tu->low, 1, dt, "$");
    if (!l) return tl::unexpected(ts::ConformOutcome::invalid(l.error()));
    auto h = ts::decode_typed_bounds(tu->high, 1, dt, "$");
    if (!h) return tl::unexpected(ts::ConformOutcome::invalid(h.error()));
    // Typed values skip the finiteness filter used for doubles: a typed infinity takes part in
    // comparisons as a real value.
    for (auto& p : pairs) p = {(*l)[0], (*h)[0]};
  } else if (const auto* te = std::get_if<ts::TypedElementwiseBounds>(&*bounds)) {
    auto l = ts::decode_typed_bounds(te->low, n, dt, "$");
    if (!l) return tl::unexpected(ts::ConformOutcome::invalid(l.error()));
    auto h = ts::decode_typed_bounds(te->high, n, dt, "$");
    if (!h) return tl::unexpected(ts::ConformOutcome::invalid(h.error()));
    for (std::size_t i = 0; i < n; ++i) pairs[i] = {(*l)[i], (*h)[i]};
  }
  return pairs;
}

// The is_float test comes first so that as_float is asked only of a float scalar.
bool is_nan(const Scalar& e) { return e.is_float() && std::isnan(e.as_float()); }
// Bounds are inclusive: only a low strictly greater than the element counts. A missing side gives
// false, and so does a comparison with a typed NaN.
bool below(const std::pair<Side, Side>& p, const Scalar& e, DType dt) {
  return p.first && Scalar::cmp_typed(*p.first, e, dt) == std::strong_ordering::greater;
}
// The operands are swapped compared with the low test, so here too "greater" means a violation.
bool above(const std::pair<Side, Side>& p, const Scalar& e, DType dt) {
  return p.second && Scalar::cmp_typed(e, *p.second, dt) == std::strong_ordering::greater;
}

// Malformed bounds are reported before the elements are looked at, and NaN outranks a bound
// violation wherever it stands. For [9, NaN] under a high of 5 the result is Invalid at element 1,
// not Mismatch at element 0.
ts::ConformOutcome reference_box(const ts::SpaceSpec& spec, const ts::Tensor& t) {
  const DType dt = spec.dtype;
  const std::size_t n = t.numel();
  auto pairs = expand_bounds(spec.as<ts::BoxSpec>()->bounds, dt, n);
  if (!pairs) return pairs.error();
  // Copies a strided view into plain element order, so index i below means the same element as in
  // the bounds.
  const auto bytes = t.to_contiguous_bytes();
  auto elems = ts::decode_scalars(bytes.span(), dt);
  if (!elems) return hard("cannot decode Box value: " + elems.error().to_string());
  std::optional<ts::ConformOutcome> viol;
  for (std::size_t i = 0; i < n; ++i) {
    const Scalar& e = (*elems)[i];
    if (is_nan(e)) return hard(fmt::format("Box value at element {} is NaN", i));
    // The first violation is kept, but the loop goes on, because a later NaN must still turn the
    // result into Invalid.
    if (viol) continue;
    // Low is tested before high, which matters for reversed pairs: with low 5 and high 1, element
    // 3 breaks both and is reported as below the low bound.
    if (below((*pairs)[i], e, dt))
      viol = soft(fmt::format("Box value at element {} out of bounds: below low bound", i));
    else if (above((*pairs)[i], e, dt))
      viol = soft(fmt::format("Box value at element {} out of bounds: above high bound", i));
  }
  return viol ? *viol : ts::ConformOutcome::conforms();
}

// --- Random elements and bounds.

std::size_t width(DType d) { return ts::element_size(d); }

ts::Bytes encode(const Scalar& s, DType d) {
  ts::Bytes b;
  ts::encode_one(b, s, d);
  return b;
}

// Raw little-endian bits of one element (up to 8 bytes).
std::uint64_t bits_of(const std::uint8_t* p, std::size_t w) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < w; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}
// Bytes above the width are dropped, so callers can pass all ones or a sign-extended negative
// number for any dtype: ~0 with width 2 gives FF FF.
ts::Bytes bytes_of(std::uint64_t v, std::size_t w) {
  ts::Bytes b(w);
  for (std::size_t i = 0; i < w; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

// The element `delta` steps away from `e`: the neighbouring integer, or the
// neighbouring float in value order (through the sign-magnitude bits).
ts::Bytes step(const ts::Bytes& e, DType d, int delta) {
  const std::size_t w = width(d);
  std::uint64_t v = bits_of(e.data(), w);
  // Integers wrap at the width: uint8 255 plus 1 becomes 256, whose low byte is 0. A step past one
  // extreme thus lands on the other end and is still a valid element.
  if (!ts::is_float(d))
    return bytes_of(v + static_cast<std::uint64_t>(static_cast<std::int64_t>(delta)), w);
  const std::uint64_t sign = std::uint64_t{1} << (8 * w - 1);
  const std::uint64_t mag_mask = sign - 1;
  // Maps the bits to a signed key that grows with the value, so neighbouring floats differ by 1.
  // Both zeros share key 0, the smallest positive subnormal is 1 and its negative is -1; hence a
  // step of 0 from -0.0 returns +0.0.
  std::int64_t key = static_cast<std::int64_t>(v & mag_mask);
  if (v & sign) key = -key;
  // The minimum int64 is excluded because negating it below would overflow.
  if (__builtin_add_overflow(key, delta, &key) || key == std::numeric_limits<std::int64_t>::min())
    return e;  // beyond the float64 NaNs
  // Steps may leave the finite range. For float16, infinity is 0x7C00 and one step up is 0x7C01, a
  // NaN, so NaNs turn up among the neighbours as well.
  const std::uint64_t out =
      key < 0 ? (sign | static_cast<std::uint64_t>(-key)) : static_cast<std::uint64_t>(key);
  // Cuts the result to the element's width. Width 8 needs its own mask, because shifting a 64-bit
  // value by 64 is undefined.
  return bytes_of(out & (w == 8 ? ~std::uint64_t{0} : ((std::uint64_t{1} << (8 * w)) - 1)), w);
}

// All random choices of a run come from this one engine, so adding or removing a draw changes
// every trial after it. The standard distributions and the order in which call arguments are
// evaluated may differ between toolchains, so a seed repeats a run only on the same build.
struct Gen {
  std::mt19937_64 rng;
  explicit Gen(std::uint64_t seed) : rng(seed) {}

  std::uint64_t u64() { return rng(); }
  // The draw lies in [0, 1), so a probability of 1.0 holds each time; make_bounds relies on that
  // to keep its pairs ordered.
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    // The list must not be empty, or the modulo divides by zero.
    return v[rng() % v.size()];
  }

  // A NaN of the dtype with a random payload and sign.
  ts::Bytes nan(DType d) {
    const std::size_t w = width(d);
    // Meant for float dtypes only: anything other than Float16 and Float32 gets the 52 fraction
    // bits of float64.
    const int frac_bits = d == DType::Float16 ? 10 : d == DType::Float32 ? 23 : 52;
    // Sets every exponent bit. For float16 there are 16 - 1 - 10 = 5 of them, so 31 shifted left
    // by 10 gives 0x7C00.
    const std::uint64_t exp = ((std::uint64_t{1} << (8 * w - 1 - frac_bits)) - 1) << frac_bits;
    std::uint64_t frac = u64() & ((std::uint64_t{1} << frac_bits) - 1);
    // A zero fraction with this exponent would be an infinity, not a NaN.
    if (frac == 0) frac = 1;
    const std::uint64_t sign = chance(0.5) ? std::uint64_t{1} << (8 * w - 1) : 0;
    return bytes_of(sign | exp | frac, w);
  }

  // A double bound for dtype d, drawn from a menu of interesting values.
  double bound(DType d) {
    // Many entries sit at or just past a dtype's edge. For int8 that is 127, 127.5 and 128; for
    // float16 it is 65504, the largest finite value, then 65519, which still rounds down to it,
    // and 65520, which rounds to infinity.
    static const std::vector<double> common = {0.0,
                                               -0.0,
                                               1.0,
                                               -1.0,
                                               0.5,
                                               -2.5,
                                               3.0,
                                               7.75,
                                               100.0,
                                               127.0,
                                               127.5,
                                               128.0,
                                               -128.0,
                                               -128.5,
                                               255.0,
                                               255.5,
                                               256.0,
                                               1e-8,
                                               0.1,
                                               65504.0,
                                               65519.0,
                                               65520.0,
                                               2147483647.5,
                                               4294967295.0,
                                               0x1p53 + 2,
                                               0x1p63,
                                               0.7,
                                               -0.7,
                                               1.0 / 3,
                                               -1.0 / 3,
                                               1 + 0x1p-30,
                                               -1 - 0x1p-30,
                                               -0x1p63,
                                               0x1p64,
                                               1e30,
                                               -1e30,
                                               1e300,
                                               3.4028234663852886e38,
                                               3.4028235677973366e38,
                                               1.401298464324817e-45,
                                               5.960464477539063e-08,
                                               kInf,
                                               -kInf,
                                               kNaN};
    // About 70% of bounds come from the menu, 15% from the uniform range and 15% from a random
    // element's bits. The last kind can be NaN or infinite for a float dtype.
    if (chance(0.7)) return pick(common);
    if (chance(0.5)) return std::uniform_real_distribution<double>(-300, 300)(rng);
    // The value of a random element of the dtype.
    return random_element(d, true).second;
  }

  // A random element: its bytes and its value as a double (NaN for NaN).
  std::pair<ts::Bytes, double> random_element(DType d, bool raw_bits) {
    // Raw bits reach the whole encoding, including NaNs, infinities and subnormals, while the
    // other branch gives ordinary values of moderate size.
    const std::size_t w = width(d);
    ts::Bytes b =
        raw_bits
            ? bytes_of(u64(), w)
            : encode(Scalar::from_float(std::uniform_real_distribution<double>(-300, 300)(rng)), d);
    const auto s = ts::decode_one(b.data(), d);
    // The double is approximate for 64-bit integers beyond 2^53, so only the bytes identify the
    // element exactly.
    return {b, s.to_f64(d)};
  }

  // Typed bounds bytes: one element of d.
  ts::Bytes typed(DType d) {
    const std::size_t w = width(d);
    // The last two patterns are the top bit alone and everything but the top bit. For int8 they
    // are -128 and 127; for floats they are -0.0 and a NaN.
    std::vector<ts::Bytes> menu = {bytes_of(0, w),
                                   encode(Scalar::from_int(1), d),
                                   encode(Scalar::from_float(-3.0), d),
                                   encode(Scalar::from_float(100.0), d),
                                   bytes_of(~std::uint64_t{0}, w),
                                   bytes_of(std::uint64_t{1} << (8 * w - 1), w),
                                   bytes_of((std::uint64_t{1} << (8 * w - 1)) - 1, w)};
    if (ts::is_float(d)) {
      menu.push_back(encode(Scalar::from_float(kInf), d));
      menu.push_back(encode(Scalar::from_float(-kInf), d));
      menu.push_back(nan(d));
      menu.push_back(encode(Scalar::from_float(0.1), d));
    }
    // A bool byte other than 0 and 1, since any nonzero byte counts as true.
    if (d == DType::Bool) menu.push_back(bytes_of(0x80, 1));
    if (ts::is_float(d) && chance(0.15)) return nan(d);  // a typed NaN never compares
    // The extremes and special values in the menu are far likelier to expose a wrong comparison
    // than random bytes, so they are drawn more often.
    if (chance(0.7)) return pick(menu);
    return random_element(d, chance(0.5)).first;
  }
};

std::vector<std::uint8_t> concat(const std::vector<ts::Bytes>& parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The typed bounds of d that cover its whole range.
std::pair<ts::Bytes, ts::Bytes> full_typed(DType d) {
  const std::size_t w = width(d);
  if (d == DType::Bool) return {bytes_of(0, 1), bytes_of(1, 1)};
  // Infinite limits admit every float except NaN, which is rejected whatever the bounds are.
  if (ts::is_float(d))
    return {encode(Scalar::from_float(-kInf), d), encode(Scalar::from_float(kInf), d)};
  if (ts::is_unsigned_integer(d)) return {bytes_of(0, w), bytes_of(~std::uint64_t{0}, w)};
  // Two's complement minimum and maximum: for int16, 0x8000 and 0x7FFF.
  return {bytes_of(std::uint64_t{1} << (8 * w - 1), w),
          bytes_of((std::uint64_t{1} << (8 * w - 1)) - 1, w)};
}
std::pair<double, double> full_range(DType d) {
  switch (d) {
    case DType::Bool:
      return {0, 1};
    case DType::Uint8:
      return {0, 255};
    case DType::Uint16:
      return {0, 65535};
    case DType::Uint32:
      return {0, 4294967295.0};
    case DType::Uint64:
      // The largest uint64, 2^64 - 1, has no exact double. The nearest one, 2^64, lies above it,
      // so the range still covers every element.
      return {0, 0x1p64};
    case DType::Int8:
      return {-128, 127};
    case DType::Int16:
      return {-32768, 32767};
    case DType::Int32:
      return {-2147483648.0, 2147483647.0};
    case DType::Int64:
      // The low end is exact, while the high end is rounded up from 2^63 - 1 to 2^63.
      return {-0x1p63, 0x1p63};
    default:
      return {-kInf, kInf};
  }
}

// A failed trial prints the variant as its number in this list, counted from 0, so variant 3 is
// Narrow.
enum class Variant {
  NotSet,
  Unbounded,
  FullRange,
  Narrow,
  WithInfinities,
  Uniform,
  Elementwise,
  TypedFull,
  TypedUniform,
  TypedElementwise,
  Malformed
};
// The random test loops over this array, not over the enum; a variant left out here is never
// tried.
const Variant kVariants[] = {
    Variant::NotSet,         Variant::Unbounded,        Variant::FullRange,   Variant::Narrow,
    Variant::WithInfinities, Variant::Uniform,          Variant::Elementwise, Variant::TypedFull,
    Variant::TypedUniform,   Variant::TypedElementwise, Variant::Malformed};

// Draws bounds of the requested kind for n elements. Only Malformed yields bounds whose sizes do
// not fit n and the dtype, so expand_bounds returns an error for that kind alone.
std::optional<ts::BoxBounds> make_bounds(Gen& g, Variant v, DType d, std::size_t n) {
  const std::size_t w = width(d);
  // Most trials keep every low at or below its high, so that conforming
  // values exist; the rest leave some pairs reversed.
  const double keep_order = g.chance(0.8) ? 1.0 : 0.9;
  // With a NaN on either side a > b is false, so such a pair stays as drawn.
  auto sorted = [&](double a, double b) {
    return g.chance(keep_order) && a > b ? std::pair(b, a) : std::pair(a, b);
  };
  // Ordered through cmp_typed on decoded values, because comparing little-endian bytes directly
  // would not follow the order of the values.
  auto sorted_typed = [&](ts::Bytes a, ts::Bytes b) {
    if (g.chance(keep_order) &&
        Scalar::cmp_typed(ts::decode_one(a.data(), d), ts::decode_one(b.data(), d), d) ==
            std::strong_ordering::greater)
      std::swap(a, b);
    return std::pair(std::move(a), std::move(b));
  };
  switch (v) {
    case Variant::NotSet:
      return std::nullopt;
    case Variant::Unbounded:
      return ts::UnboundedBounds{};
    case Variant::FullRange: {
      auto [lo, hi] = full_range(d);
      if (g.chance(0.3)) lo -= 0.5;  // still covering
      return ts::UniformBounds{lo, hi};
    }
    case Variant::Narrow: {
      // One draw is rounded down to a quarter, for example -0.7 to -2.8, then -3, then -0.75,
      // before the two are put in order.
      auto [lo, hi] = sorted(std::floor(g.bound(DType::Float64) * 4) / 4, g.bound(DType::Float64));
      // This variant needs a real limit on both sides, so non-finite draws are replaced. That can
      // reverse the pair: low 1e30 with an infinite high becomes 1e30 and 7.25, hence the swap
      // that follows.
      if (!std::isfinite(lo)) lo = -3.5;
      if (!std::isfinite(hi)) hi = 7.25;
      if (lo > hi) std::swap(lo, hi);
      return ts::UniformBounds{lo, hi};
    }
    case Variant::WithInfinities: {
      // Each side is drawn on its own and left unsorted, so a low of +inf or a high of -inf
      // occurs; either must open its side, not shut out every value.
      const double options[] = {-kInf, kInf, kNaN, g.bound(d)};
      return ts::UniformBounds{options[g.u64() % 4], options[g.u64() % 4]};
    }
    case Variant::Uniform: {
      auto [lo, hi] = sorted(g.bound(d), g.bound(d));
      return ts::UniformBounds{lo, hi};
    }
    case Variant::Elementwise: {
      ts::ElementwiseBounds e;
      // Most positions share these base values and some get their own, so a check that treated the
      // bounds as uniform would be caught.
      const double base_lo = g.bound(d), base_hi = g.bound(d);
      for (std::size_t i = 0; i < n; ++i) {
        auto [lo, hi] =
            sorted(g.chance(0.7) ? base_lo : g.bound(d), g.chance(0.7) ? base_hi : g.bound(d));
        e.low.push_back(lo);
        e.high.push_back(hi);
      }
      return e;
    }
    case Variant::TypedFull: {
      auto [lo, hi] = full_typed(d);
      return ts::TypedUniformBounds{lo, hi};
    }
    case Variant::TypedUniform:
      // Taken as drawn, without sorted_typed, so low may be greater than high; then no element can
      // conform.
      return ts::TypedUniformBounds{g.typed(d), g.typed(d)};
    case Variant::TypedElementwise: {
      std::vector<ts::Bytes> lo, hi;
      // The same mix as for the double bounds: shared bytes at most positions, separate ones at
      // the rest.
      const ts::Bytes base_lo = g.typed(d), base_hi = g.typed(d);
      for (std::size_t i = 0; i < n; ++i) {
        auto [l, h] = sorted_typed(g.chance(0.7) ? base_lo : g.typed(d),
                                   g.chance(0.7) ? base_hi : g.typed(d));
        lo.push_back(std::move(l));
        hi.push_back(std::move(h));
      }
      return ts::TypedElementwiseBounds{concat(lo), concat(hi)};
    }
    case Variant::Malformed:
      switch (g.u64() % 4) {
        // One low too many, while the highs have the right length.
        case 0:
          return ts::ElementwiseBounds{std::vector<double>(n + 1, 0.0),
                                       std::vector<double>(n, 1.0)};
        // The low has one stray byte after its element.
        case 1:
          return ts::TypedUniformBounds{ts::Bytes(w + 1, 0), ts::Bytes(w, 0)};
        // The high holds two whole elements where a uniform bound takes one.
        case 2:
          return ts::TypedUniformBounds{ts::Bytes(w, 0), ts::Bytes(2 * w, 0)};
        default:
          // The high is one byte too long. That is a whole extra element for one-byte dtypes and a
          // partial one for wider dtypes, and it stays malformed when n is 0.
          return ts::TypedElementwiseBounds{ts::Bytes(n * w, 0),
                                            ts::Bytes(n * w + (w > 1 ? 1 : w), 0)};
      }
  }
  return std::nullopt;
}

// Candidate elements for position i: the bounds themselves and their
// neighbours, the dtype's extremes, zeros, infinities, NaN, random values.
struct Candidates {
  std::vector<ts::Bytes> near;   // the bounds of element i and their neighbours
  std::vector<ts::Bytes> other;  // everything else
};
Candidates candidates(Gen& g, const std::optional<ts::BoxBounds>& b, DType d, std::size_t i,
                      std::size_t n) {
  const std::size_t w = width(d);
  std::vector<ts::Bytes> c;
  auto add_near = [&](ts::Bytes e) {
    // Two steps to either side. Encoding rounds a double bound to the dtype, so inside its range
    // this offers elements on both sides of the true limit, whichever way the rounding went.
    for (int k = -2; k <= 2; ++k) c.push_back(step(e, d, k));
  };
  auto add_double = [&](double v) {
    // A NaN double sets no limit, so it has no neighbours worth trying.
    if (!std::isnan(v)) add_near(encode(Scalar::from_float(v), d));
  };
  if (b) {
    // The branches that index or slice check the sizes first, so malformed bounds cannot be read
    // past their end; where a check fails, the near list just stays empty.
    if (const auto* u = std::get_if<ts::UniformBounds>(&*b)) {
      add_double(u->low);
      add_double(u->high);
    } else if (const auto* e = std::get_if<ts::ElementwiseBounds>(&*b);
               e && i < e->low.size() && i < e->high.size()) {
      add_double(e->low[i]);
      add_double(e->high[i]);
    } else if (const auto* tu = std::get_if<ts::TypedUniformBounds>(&*b);
               tu && tu->low.size() == w && tu->high.size() == w) {
      add_near(tu->low);
      add_near(tu->high);
    } else if (const auto* te = std::get_if<ts::TypedElementwiseBounds>(&*b);
               te && te->low.size() == n * w && te->high.size() == n * w) {
      // Cuts out element i: with width 4 and i = 2 that is bytes 8 to 11.
      add_near(ts::Bytes(te->low.begin() + i * w, te->low.begin() + (i + 1) * w));
      add_near(ts::Bytes(te->high.begin() + i * w, te->high.begin() + (i + 1) * w));
    }
  }
  std::vector<ts::Bytes> near = std::move(c);
  // A moved-from vector has an unspecified content, so it is cleared before reuse. add_near holds
  // a reference to c, so from here on it fills the second list.
  c.clear();
  auto [flo, fhi] = full_typed(d);
  // Steps beyond the extremes wrap for integers and can become NaN for floats, so these calls also
  // add values from the far end.
  add_near(flo);
  add_near(fhi);
  c.push_back(bytes_of(0, w));
  c.push_back(encode(Scalar::from_float(-0.0), d));
  c.push_back(encode(Scalar::from_float(0.5), d));
  // Even rounds use raw bits and odd ones ordinary values, two of each.
  for (int k = 0; k < 4; ++k) c.push_back(g.random_element(d, k % 2 == 0).first);
  if (d == DType::Bool) c.push_back(bytes_of(0x80, 1));
  std::shuffle(near.begin(), near.end(), g.rng);
  std::shuffle(c.begin(), c.end(), g.rng);
  return {std::move(near), std::move(c)};
}

struct Trial {
  ts::SpaceSpec spec;
  SpaceValue value = SpaceValue::discrete(0);
  std::string what;
};

// One random trial: bounds of the variant, elements mostly inside them, and
// with some chance a few bad elements (outside, NaN) at random positions.
Trial make_trial(Gen& g, DType d, Variant v) {
  // Includes the empty value and lengths directly on either side of 64 and 4096, where code
  // working in blocks tends to go wrong; other trials use 0 to 299 elements.
  static const std::size_t sizes[] = {0, 1, 2, 3, 7, 31, 63, 64, 65, 129, 1000, 4095, 4097, 9001};
  const std::size_t n = g.chance(0.15) ? sizes[g.u64() % std::size(sizes)] : g.u64() % 300;
  const std::size_t w = width(d);
  ts::Shape shape = {static_cast<std::int64_t>(n)};
  // Same element count in two dimensions, which is possible only when n divides by 3. Messages
  // must still use the flat element index.
  if (n % 3 == 0 && n > 0 && g.chance(0.3)) shape = {3, static_cast<std::int64_t>(n / 3)};
  // Bounds come before elements because each element is then chosen by checking it against them.
  auto bounds = make_bounds(g, v, d, n);
  ts::SpaceSpec spec = box(shape, d, bounds);

  // A per-element check to steer generation (the reference on one element);
  // with malformed bounds nothing conforms and any element will do.
  const auto pairs = expand_bounds(bounds, d, n);
  auto elem_ok = [&](std::size_t i, const ts::Bytes& e) {
    if (!pairs) return true;
    const Scalar s = ts::decode_one(e.data(), d);
    return !is_nan(s) && !below((*pairs)[i], s, d) && !above((*pairs)[i], s, d);
  };

  // Candidates depend on the position only under element-wise bounds;
  // otherwise one set serves every element.
  const bool per_element = bounds && (std::holds_alternative<ts::ElementwiseBounds>(*bounds) ||
                                      std::holds_alternative<ts::TypedElementwiseBounds>(*bounds));
  std::optional<Candidates> shared;
  Candidates scratch;
  // Under element-wise bounds the returned reference points to scratch, which the next call
  // overwrites, so anything picked from it must be copied first.
  auto candidates_at = [&](std::size_t i) -> const Candidates& {
    if (per_element) return scratch = candidates(g, bounds, d, i, n);
    if (!shared) shared = candidates(g, bounds, d, 0, n);
    return *shared;
  };
  // The first element of `c`, from a random start, that `want` accepts.
  auto first_of = [&](const std::vector<ts::Bytes>& c, auto want) -> const ts::Bytes* {
    // A random start with wrap-around spreads the choice: with 5 entries and start 3 the order is
    // 3, 4, 0, 1, 2. The empty case avoids a modulo by zero; the loop then does nothing and the
    // result is null.
    const std::size_t start = c.empty() ? 0 : g.u64() % c.size();
    for (std::size_t k = 0; k < c.size(); ++k)
      if (want(c[(start + k) % c.size()])) return &c[(start + k) % c.size()];
    return nullptr;
  };

  std::vector<ts::Bytes> elems(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Elements of a large value mostly repeat earlier in-range ones, to keep
    // the trial fast.
    if (i >= 64 && g.chance(0.9)) {
      // The first 64 elements are already filled at this point. The copy is checked again because
      // under element-wise bounds a value that fits its own position may not fit this one; if so,
      // a candidate is picked as usual.
      elems[i] = elems[g.u64() % 64];
      if (elem_ok(i, elems[i])) continue;
    }
    const Candidates& c = candidates_at(i);
    auto ok = [&](const ts::Bytes& e) { return elem_ok(i, e); };
    // Half of the elements try the boundary values first; the others reach them only when nothing
    // in the general list fits.
    const ts::Bytes* e = g.chance(0.5) ? first_of(c.near, ok) : nullptr;
    if (!e) e = first_of(c.other, ok);
    if (!e) e = first_of(c.near, ok);
    // No candidate fits, as with reversed bounds, so the trial becomes a failing one. The general
    // list is never empty, so taking its first entry is valid.
    elems[i] = e ? *e : c.other[0];
  }
  std::string what;
  if (n > 0 && g.chance(0.5)) {
    // One to three positions, which may coincide; a later pick then acts on the same element
    // again.
    const int bad = 1 + static_cast<int>(g.u64() % 3);
    for (int k = 0; k < bad; ++k) {
      const std::size_t i = g.u64() % n;
      if (ts::is_float(d) && g.chance(0.4)) {
        elems[i] = g.nan(d);
      } else {
        // Mostly the failing element closest to a bound.
        const Candidates& c = candidates_at(i);
        auto bad_here = [&](const ts::Bytes& e) { return !elem_ok(i, e); };
        const ts::Bytes* e = g.chance(0.8) ? first_of(c.near, bad_here) : nullptr;
        if (!e) e = first_of(c.other, bad_here);
        // When no candidate fails here, as with malformed bounds where elem_ok accepts everything,
        // the element stays as it was. The "bad@" note is added regardless, so it marks an
        // attempt, not a certain violation.
        if (e) elems[i] = *e;
      }
      what += fmt::format(" bad@{}", i);
    }
  }
  ts::Bytes data = concat(elems);
  ts::Tensor t = *ts::Tensor::from_slice(data, d, shape);
  if (n > 0 && g.chance(0.15)) {
    // The same elements as a strided view: every other element of a buffer
    // twice as long, starting at the second.
    ts::Bytes wide(2 * n * w, 0xA5);
    // Element i goes to slot 2i + 1: for n = 3 the slots are 1, 3 and 5. The even slots keep the
    // filler, so code that ignores strides or offset reads wrong values.
    for (std::size_t i = 0; i < n; ++i) std::memcpy(&wide[(2 * i + 1) * w], &data[i * w], w);
    ts::Shape strides = ts::contiguous_strides(shape);
    // Doubling every stride also works for the two-dimensional shape, since each step then skips
    // one filler slot per element passed.
    for (auto& s : strides) s *= 2;
    // The offset of w bytes skips the first filler slot. The storage takes over the buffer, so it
    // outlives this block.
    t = *ts::Tensor::from_storage(ts::Storage::adopt(std::move(wide)), d, shape, strides, w);
    what += " strided";
  }
  return {std::move(spec), SpaceValue::tensor(std::move(t)), fmt::format("n={}{}", n, what)};
}

// Holds both the kind and the error text, so comparing two descriptions also catches a wrong
// element index or wording. The error is read only when the outcome is not a success.
std::string describe(const ts::ConformOutcome& r) {
  const char* k = r.kind == CK::Conforms  ? "Conforms"
                  : r.kind == CK::Invalid ? "Invalid"
                                          : "Mismatch";
  return fmt::format("{} {}", k, r.ok() ? std::string() : r.error.to_string());
}

}  // namespace

// For every dtype and bounds variant, random values (boundary values, NaN,
// out-of-range elements at random positions) give the same outcome and
// message through conform_box (pre-pass plus fallback), the exact check and
// the reference; and the pre-pass alone says "conforms" exactly when the
// value conforms.
TEST(ConformFastTest, RandomEquivalence) {
  // A fixed seed lets a failing trial be repeated, and the context string names its dtype, variant
  // and trial number.
  Gen g(0x5EED'C0F0'2024ull);
  int conforming = 0, failing = 0;
  for (DType d : ts::kAllDTypes) {
    for (Variant v : kVariants) {
      for (int trial = 0; trial < 40; ++trial) {
        Trial tr = make_trial(g, d, v);
        const ts::Tensor& t = *tr.value.as_tensor();
        const auto ref = reference_box(tr.spec, t);
        const auto got = ts::conform_box(tr.spec, tr.value, "$");
        const auto exact = ts::detail::conform_box_exact(tr.spec, tr.value, "$");
        const auto ctx = fmt::format("dtype {} variant {} trial {} {}", ts::dtype_name(d),
                                     static_cast<int>(v), trial, tr.what);
        // ASSERT ends the test at the first disagreement, since the trials after it would mostly
        // repeat the same fault.
        ASSERT_EQ(describe(got), describe(ref)) << ctx;
        ASSERT_EQ(describe(exact), describe(ref)) << ctx;
        // The fast check returns a bare bool, so false stands for both Mismatch and Invalid, and
        // the exact check is what tells them apart.
        ASSERT_EQ(ts::detail::box_conforms_fast(*tr.spec.as<ts::BoxSpec>(), t), ref.ok())
            << ctx << " reference: " << describe(ref);
        (ref.ok() ? conforming : failing)++;
      }
    }
  }
  // Both directions were exercised in earnest.
  EXPECT_GT(conforming, 1500);
  EXPECT_GT(failing, 1500);
}

// Bounds that sit between two values of the element type: the conversion of
// the bound to the element type must neither accept nor reject too much.
TEST(ConformFastTest, BoundsBetweenElementValues) {
  // The expected kind is written by hand, so these cases also test the reference itself and not
  // just its agreement with the library.
  struct Case {
    const char* name;
    ts::SpaceSpec spec;
    ts::Bytes element;
    CK kind;
  };
  auto f32b = [](float f) { return bytes_of(std::bit_cast<std::uint32_t>(f), 4); };
  auto f16b = [](std::uint16_t h) { return bytes_of(h, 2); };
  // Used for raw uint64 elements too: -1 becomes 2^64 - 1 and -2 becomes 2^64 - 2.
  auto i64b = [](std::int64_t v) { return bytes_of(static_cast<std::uint64_t>(v), 8); };
  // The next float is 1 + 2^-23, about 1.00000012, so a high of 1 + 1e-12 falls between it and 1.
  const float one_up = std::nextafter(1.0f, 2.0f);
  // Some values worked out: half 0x3C01 is 1 + 2^-10, above a high of 1 + 2^-12, while 0x3C00 is
  // exactly 1. The half nearest to 0.7 is about 0.7002 and the one nearest to 1/3 about 0.33325,
  // so each falls just outside its bound. Near -2^63 doubles are 1024 apart, so -2^63 + 1024 is
  // the closest low that must reject the minimum int64.
  const std::vector<Case> cases = {
      {"f32 1 under a high just above 1", uniform({1}, DType::Float32, 0, 1.0 + 1e-12), f32b(1.0f),
       CK::Conforms},
      {"f32 next float above a high between floats", uniform({1}, DType::Float32, 0, 1.0 + 1e-12),
       f32b(one_up), CK::Mismatch},
      {"f32 low 1 + 2^-30 rejects 1", uniform({1}, DType::Float32, 1 + 0x1p-30, 2), f32b(1.0f),
       CK::Mismatch},
      {"f32 high 0.7 accepts 0.7f (below it)", uniform({1}, DType::Float32, 0, 0.7), f32b(0.7f),
       CK::Conforms},
      {"f32 0.1f above the double 0.1", uniform({1}, DType::Float32, 0.1, 1), f32b(0.1f),
       CK::Conforms},
      {"f32 float below 0.1", uniform({1}, DType::Float32, 0.1, 1),
       f32b(std::nextafter(0.1f, 0.0f)), CK::Mismatch},
      {"f32 high beyond float range, +inf element", uniform({1}, DType::Float32, 0, 1e300),
       f32b(INFINITY), CK::Mismatch},
      {"f32 low beyond float range, +inf element", uniform({1}, DType::Float32, 1e300, kInf),
       f32b(INFINITY), CK::Conforms},
      {"f32 low beyond float range, max element", uniform({1}, DType::Float32, 1e300, kInf),
       f32b(FLT_MAX), CK::Mismatch},
      {"f32 -inf element, low below float range", uniform({1}, DType::Float32, -1e300, 0),
       f32b(-INFINITY), CK::Mismatch},
      {"f16 high 1 + 2^-12 between halves", uniform({1}, DType::Float16, 0, 1.0 + 0x1p-12),
       f16b(0x3C01), CK::Mismatch},
      {"f16 1.0 under that high", uniform({1}, DType::Float16, 0, 1.0 + 0x1p-12), f16b(0x3C00),
       CK::Conforms},
      {"f16 high 0.7 rejects the nearest half (above it)", uniform({1}, DType::Float16, 0, 0.7),
       f16b(0x399A), CK::Mismatch},
      {"f16 low 1/3 rejects the nearest half (below it)", uniform({1}, DType::Float16, 1.0 / 3, 1),
       f16b(0x3555), CK::Mismatch},
      {"f16 low 1/3 accepts the next half up", uniform({1}, DType::Float16, 1.0 / 3, 1),
       f16b(0x3556), CK::Conforms},
      {"f16 low -0.0 accepts -0", uniform({1}, DType::Float16, -0.0, 1), f16b(0x8000),
       CK::Conforms},
      {"f16 max half above 65504.5", uniform({1}, DType::Float16, 0, 65504.5), f16b(0x7BFF),
       CK::Conforms},
      {"f16 +inf above 65519", uniform({1}, DType::Float16, 0, 65519), f16b(0x7C00), CK::Mismatch},
      {"f16 smallest subnormal vs 2^-25", uniform({1}, DType::Float16, 0x1p-25, 1), f16b(0x0001),
       CK::Conforms},
      {"f16 typed NaN high bounds nothing",
       box({1}, DType::Float16, ts::TypedUniformBounds{f16b(0xFC00), f16b(0xFE01)}), f16b(0x7C00),
       CK::Conforms},
      {"f32 uniform high -inf bounds nothing", uniform({1}, DType::Float32, kInf, -kInf),
       f32b(5.0f), CK::Conforms},
      {"f32 element-wise high -inf bounds nothing",
       box({1}, DType::Float32, ts::ElementwiseBounds{{kInf}, {-kInf}}), f32b(5.0f), CK::Conforms},
      {"u8 element-wise high -inf bounds nothing",
       box({1}, DType::Uint8, ts::ElementwiseBounds{{kNaN}, {-kInf}}), bytes_of(5, 1),
       CK::Conforms},
      {"u8 low 2.5 rejects 2", uniform({1}, DType::Uint8, 2.5, 255), bytes_of(2, 1), CK::Mismatch},
      {"u8 low 2.5 accepts 3", uniform({1}, DType::Uint8, 2.5, 255), bytes_of(3, 1), CK::Conforms},
      {"u8 low -0.5 with high 255.5 covers", uniform({1}, DType::Uint8, -0.5, 255.5),
       bytes_of(255, 1), CK::Conforms},
      {"u8 low above range", uniform({1}, DType::Uint8, 255.5, kInf), bytes_of(255, 1),
       CK::Mismatch},
      {"i8 high -128.5 rejects -128", uniform({1}, DType::Int8, -kInf, -128.5), bytes_of(0x80, 1),
       CK::Mismatch},
      {"bool low 0.5 rejects false", uniform({1}, DType::Bool, 0.5, 1), bytes_of(0, 1),
       CK::Mismatch},
      {"bool byte 0x80 is true", uniform({1}, DType::Bool, 0.5, 1), bytes_of(0x80, 1),
       CK::Conforms},
      {"bool typed true..true accepts 0x02",
       box({1}, DType::Bool, ts::TypedUniformBounds{bytes_of(7, 1), bytes_of(1, 1)}),
       bytes_of(2, 1), CK::Conforms},
      {"i64 high 2^63 covers max", uniform({1}, DType::Int64, -kInf, 0x1p63), i64b(INT64_MAX),
       CK::Conforms},
      {"i64 low 2^53 + 2 rejects 2^53 + 1", uniform({1}, DType::Int64, 0x1p53 + 2, kInf),
       i64b((1LL << 53) + 1), CK::Mismatch},
      {"i64 low -2^63 accepts min", uniform({1}, DType::Int64, -0x1p63, 0), i64b(INT64_MIN),
       CK::Conforms},
      {"i64 low -2^63 + 1024 rejects min", uniform({1}, DType::Int64, -0x1p63 + 1024, 0),
       i64b(INT64_MIN), CK::Mismatch},
      {"u64 all bits under high 2^64", uniform({1}, DType::Uint64, 0, 0x1p64), i64b(-1),
       CK::Conforms},
      {"u64 all bits above high 2^63", uniform({1}, DType::Uint64, 0, 0x1p63), i64b(-1),
       CK::Mismatch},
      {"u64 typed full range",
       box({1}, DType::Uint64, ts::TypedUniformBounds{bytes_of(0, 8), bytes_of(~0ull, 8)}),
       i64b(-1), CK::Conforms},
      {"u64 typed elementwise unsigned",
       box({1}, DType::Uint64,
           ts::TypedElementwiseBounds{bytes_of(1ull << 63, 8), bytes_of(~0ull, 8)}),
       i64b(-2), CK::Conforms},
      {"i64 typed elementwise signed",
       box({1}, DType::Int64, ts::TypedElementwiseBounds{bytes_of(1ull << 63, 8), bytes_of(0, 8)}),
       i64b(-2), CK::Conforms},
  };
  // EXPECT is used here so that one wrong case does not hide the others; the case name identifies
  // each failure.
  for (const Case& c : cases) {
    const auto v = SpaceValue::tensor(*ts::Tensor::from_slice(c.element, c.spec.dtype, {1}));
    // Goes through the general conform entry point, where the random test calls conform_box
    // directly.
    const auto r = ts::conform(c.spec, v);
    EXPECT_EQ(r.kind, c.kind) << c.name << ": " << describe(r);
    // The hand-written kind says nothing about the message, so the full text is compared with the
    // reference.
    EXPECT_EQ(describe(r), describe(reference_box(c.spec, *v.as_tensor()))) << c.name;
    EXPECT_EQ(ts::detail::box_conforms_fast(*c.spec.as<ts::BoxSpec>(), *v.as_tensor()),
              c.kind == CK::Conforms)
        << c.name;
  }
}
