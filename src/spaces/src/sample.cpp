/*
 * Draws a random value from a space description. sample_with switches on the kind of space and
 * calls itself for the members of Dict and Tuple; Box goes through sample_box, which turns the
 * bounds into one low and high per element, draws each element and encodes it into the byte buffer
 * of a tensor. Integer elements are bounded in 128-bit arithmetic, other dtypes are drawn as
 * doubles. The generator is advanced in place, so the order of draws decides what a seed yields.
 * The first failure ends the whole draw.
 */
#include "tovrel/spaces/sample.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tovrel/base/utf8.hpp"
#include "tovrel/spaces/half.hpp"
#include "tovrel/spaces/text_format.hpp"

namespace tovrel::spaces {

namespace {

constexpr double kMinNormal = 2.2250738585072014e-308;
constexpr double kTwoPow53 = 9007199254740992.0;

tl::unexpected<SpaceError> fail(std::string m) {
  return tl::unexpected(SpaceError::invalid("$", std::move(m)));
}

bool finite(double v) { return std::isfinite(v); }

// u in [0, 1) from the top 52 bits as the fraction of a double in [1, 2).
double unit_fraction52(std::uint64_t x) {
  return std::bit_cast<double>((x >> 12) | 0x3FF0000000000000ull) - 1.0;
}
// u in [0, 1) from the top 53 bits.
double unit53(std::uint64_t x) { return static_cast<double>(x >> 11) * 0x1p-53; }

// Exact integer ranges (128-bit so that uint64 and int64 fit together).
using I128 = __int128;

struct IntRange {
  I128 min, max;                  // the dtype's range
  I128 default_min, default_max;  // for an infinite bound
};

IntRange int_range(DType d) {
  // 64-bit dtypes replace an infinite bound by 2^53 in size, up to which a double holds every
  // integer; narrower dtypes use their full range.
  const I128 two53 = I128{1} << 53;
  switch (d) {
    case DType::Uint8:
      return {0, 255, 0, 255};
    case DType::Uint16:
      return {0, 65535, 0, 65535};
    case DType::Uint32:
      return {0, 4294967295LL, 0, 4294967295LL};
    case DType::Uint64:
      return {0, static_cast<I128>(~std::uint64_t{0}), 0, two53};
    case DType::Int8:
      return {-128, 127, -128, 127};
    case DType::Int16:
      return {-32768, 32767, -32768, 32767};
    case DType::Int32:
      return {-2147483648LL, 2147483647LL, -2147483648LL, 2147483647LL};
    default:
      return {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
              -two53, two53};
  }
}

// Double to a 128-bit integer, saturating far outside every dtype's range.
I128 to_i128(double v) {
  // Casting a double beyond the 128-bit range is undefined, so large values stop at 2^100, which
  // sample_int_element then clamps to the dtype. Callers pass only finite values.
  if (v >= 0x1p100) return I128{1} << 100;
  if (v <= -0x1p100) return -(I128{1} << 100);
  return static_cast<I128>(v);
}

// One bound of an integer Box element: exact when it came in typed form.
struct IntBound {
  double shown;               // the unrounded bound, for messages
  std::optional<I128> exact;  // typed integer bound, exact
};

tl::expected<Scalar, SpaceError> sample_int_element(ChaChaRng& rng, DType dtype, IntBound low,
                                                    IntBound high) {
  const IntRange r = int_range(dtype);
  I128 lo, hi;
  if (low.exact)
    lo = *low.exact;
  else
    lo = finite(low.shown) ? to_i128(std::ceil(low.shown)) : r.default_min;
  if (high.exact)
    hi = *high.exact;
  else
    hi = finite(high.shown) ? to_i128(std::floor(high.shown)) : r.default_max;
  // Clamp to the dtype's range so that every draw is a value of the dtype.
  lo = std::max(lo, r.min);
  hi = std::min(hi, r.max);
  // Also reached when ordered bounds hold no value of the dtype: 0.2 and 0.8 round to 1 and 0, and
  // a low of 300 for Uint8 meets a high cut to 255.
  if (lo > hi)
    return fail(fmt::format("cannot sample integer Box element with low {} greater than high {}",
                            fmt_number(low.shown), fmt_number(high.shown)));
  // The sum may wrap past 2^64, and the unsigned draw undoes it: for -3 to 5, ulo is 2^64 - 3,
  // span is 8 and ulo + span is 5, so an offset of 4 gives 1. Negative results leave in two's
  // complement.
  const auto ulo = static_cast<std::uint64_t>(lo);
  const auto span = static_cast<std::uint64_t>(hi - lo);
  return Scalar::from_uint(rng.range_inclusive_u64(ulo, ulo + span));
}

// The value `x` narrowed to `dtype` exactly as the encoder will store it.
double narrowed(DType dtype, double x) {
  if (dtype == DType::Float32) return static_cast<double>(static_cast<float>(x));
  if (dtype == DType::Float16) return f16_bits_to_f64(f64_to_f16_bits(x));
  return x;
}

// Steps a narrowed value one representable value toward the interval when
// rounding to the dtype's precision carried it past a finite bound.
double pull_inside(DType dtype, double x, double low, double high) {
  // With high 0.1 as a double, the nearest single is about 0.1000000015, which is above it; one
  // step down gives about 0.0999999940.
  const double v = narrowed(dtype, x);
  const bool above = finite(high) && v > high;
  const bool below = finite(low) && v < low;
  if (!above && !below) return v;
  double stepped = v;
  if (dtype == DType::Float32) {
    // The float arguments select the overload that steps by one single; a step of one double would
    // be lost when stored.
    stepped = std::nextafter(static_cast<float>(v), above ? -INFINITY : INFINITY);
  } else if (dtype == DType::Float16) {
    const std::uint16_t h = f64_to_f16_bits(v);
    const bool neg = (h & 0x8000u) != 0;
    const bool toward_larger_magnitude =
        above == neg;  // moving down on a negative, up on a positive
    // Without the sign, the bits of a half are ordered by magnitude, so adding or subtracting 1
    // reaches the neighbour. From infinity, 0x7C00 - 1 is 0x7BFF, or 65504.
    std::uint16_t m = h & 0x7FFFu;
    // Zero has no smaller magnitude and m - 1 would wrap, so the step crosses to the smallest
    // subnormal of the other sign.
    if (m == 0 && !toward_larger_magnitude) {
      stepped = above ? -0x1p-24 : 0x1p-24;
    } else {
      m = toward_larger_magnitude ? static_cast<std::uint16_t>(m + 1)
                                  : static_cast<std::uint16_t>(m - 1);
      stepped = f16_bits_to_f64(static_cast<std::uint16_t>((h & 0x8000u) | m));
    }
  }
  // Keep the rounded value when no value of the dtype lies in the bounds.
  if ((finite(low) && stepped < low) || (finite(high) && stepped > high)) return v;
  return stepped;
}

tl::expected<SpaceValue, SpaceError> sample_box(const SpaceSpec& spec, ChaChaRng& rng) {
  const BoxSpec& box = std::get<BoxSpec>(*spec.kind);
  const auto count = numel(spec.shape);
  if (!count)
    return fail("cannot sample Box space: the shape has a negative or too large dimension");
  const std::uint64_t n = *count;
  const DType out_dtype = spec.dtype == DType::Unspecified ? DType::Float32 : spec.dtype;
  const std::size_t w = element_size(out_dtype);
  // n * w must fit size_t, as it sizes the buffer written below.
  if (n > std::numeric_limits<std::size_t>::max() / w)
    return fail("cannot sample Box space: the shape has a negative or too large dimension");

  auto [lows, highs] = box_bounds(box.bounds, n, spec.dtype);

  // Integer dtypes use typed bounds exactly (doubles lose 64-bit integers).
  std::vector<std::optional<I128>> exact_lo, exact_hi;
  if (is_integer(spec.dtype) && box.bounds) {
    // Leaves out empty when the byte length does not match the expected count; exact_at then
    // yields nothing and the element falls back to the double bounds.
    auto exact = [&](ByteSpan bytes, std::uint64_t expect, std::vector<std::optional<I128>>& out) {
      const std::size_t ew = element_size(spec.dtype);
      if (bytes.empty() || bytes.size() % ew != 0 || bytes.size() / ew != expect) return;
      out.reserve(expect);
      for (std::size_t i = 0; i < expect; ++i) {
        const Scalar s = decode_one(bytes.data() + i * ew, spec.dtype);
        // Uint64 is read unsigned, since values from 2^63 up would turn negative as int64.
        out.emplace_back(spec.dtype == DType::Uint64 ? static_cast<I128>(s.as_uint())
                                                     : static_cast<I128>(s.as_int()));
      }
    };
    if (const auto* tu = std::get_if<TypedUniformBounds>(&*box.bounds)) {
      exact(tu->low, 1, exact_lo);
      exact(tu->high, 1, exact_hi);
    } else if (const auto* te = std::get_if<TypedElementwiseBounds>(&*box.bounds)) {
      exact(te->low, n, exact_lo);
      exact(te->high, n, exact_hi);
    }
  }
  auto exact_at = [](const std::vector<std::optional<I128>>& v,
                     std::size_t i) -> std::optional<I128> {
    if (v.empty()) return std::nullopt;
    // A single entry is a uniform bound shared by all elements.
    return v.size() == 1 ? v[0] : v[i];
  };

  Bytes out(static_cast<std::size_t>(n) * w);
  for (std::size_t i = 0; i < n; ++i) {
    tl::expected<Scalar, SpaceError> s;
    if (is_integer(spec.dtype)) {
      s = sample_int_element(rng, spec.dtype, IntBound{lows[i], exact_at(exact_lo, i)},
                             IntBound{highs[i], exact_at(exact_hi, i)});
    } else {
      s = sample_box_scalar(rng, spec.dtype, lows[i], highs[i]);
    }
    if (!s) return tl::unexpected(std::move(s.error()));
    encode_one_to(out.data() + i * w, *s, out_dtype);
  }
  auto t = Tensor::from_vec(std::move(out), out_dtype, spec.shape);
  if (!t) return fail(t.error().to_string());
  return SpaceValue::tensor(std::move(*t));
}

}  // namespace

// A shape without dimensions holds one element; [3, 4] gives 12 and [3, 0] gives 0. A negative
// dimension or a product past 64 bits gives nullopt.
std::optional<std::uint64_t> numel(const Shape& shape) {
  std::uint64_t n = 1;
  for (std::int64_t d : shape)
    if (d < 0 || __builtin_mul_overflow(n, static_cast<std::uint64_t>(d), &n)) return std::nullopt;
  return n;
}

std::optional<double> decode_typed_one(ByteSpan bytes, DType dtype) {
  // Unspecified must be ruled out first: its element size is 0, and the remainder would divide by
  // it. Bytes holding several elements are accepted, and the first is used.
  if (dtype == DType::Unspecified || bytes.empty() || bytes.size() % element_size(dtype) != 0)
    return std::nullopt;
  return decode_one(bytes.data(), dtype).to_f64(dtype);
}

std::vector<double> decode_typed_many(ByteSpan bytes, DType dtype, std::uint64_t count,
                                      double fallback) {
  // A length that is not exactly count elements makes every entry the fallback; nothing is decoded
  // in part.
  if (dtype == DType::Unspecified || bytes.size() % element_size(dtype) != 0 ||
      bytes.size() / element_size(dtype) != count)
    return std::vector<double>(count, fallback);
  std::vector<double> out(count);
  const std::size_t w = element_size(dtype);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = decode_one(bytes.data() + i * w, dtype).to_f64(dtype);
  return out;
}

std::pair<std::vector<double>, std::vector<double>> box_bounds(
    const std::optional<BoxBounds>& bounds, std::uint64_t count, DType dtype) {
  const auto n = static_cast<std::size_t>(count);
  // Both sides start unbounded, and a side with the wrong length or undecodable bytes ends up
  // infinite. The sides are handled apart, so a bad low leaves high in force.
  std::vector<double> lo(n, -INFINITY), hi(n, INFINITY);
  if (!bounds) return {std::move(lo), std::move(hi)};
  if (const auto* u = std::get_if<UniformBounds>(&*bounds)) {
    lo.assign(n, u->low);
    hi.assign(n, u->high);
  } else if (const auto* e = std::get_if<ElementwiseBounds>(&*bounds)) {
    if (e->low.size() == n) lo = e->low;
    if (e->high.size() == n) hi = e->high;
  } else if (const auto* tu = std::get_if<TypedUniformBounds>(&*bounds)) {
    lo.assign(n, decode_typed_one(tu->low, dtype).value_or(-INFINITY));
    hi.assign(n, decode_typed_one(tu->high, dtype).value_or(INFINITY));
  } else if (const auto* te = std::get_if<TypedElementwiseBounds>(&*bounds)) {
    lo = decode_typed_many(te->low, dtype, count, -INFINITY);
    hi = decode_typed_many(te->high, dtype, count, INFINITY);
  }
  return {std::move(lo), std::move(hi)};
}

// For non-integer dtypes, two finite bounds give a uniform draw, one gives an exponential tail
// starting at it, and none gives a standard normal. The normal takes two 64-bit draws, the others
// one. A NaN bound counts as absent.
tl::expected<Scalar, SpaceError> sample_box_scalar(ChaChaRng& rng, DType dtype, double low,
                                                   double high) {
  if (is_integer(dtype))
    return sample_int_element(rng, dtype, IntBound{low, std::nullopt},
                              IntBound{high, std::nullopt});
  const bool lf = finite(low), hf = finite(high);
  double x;
  if (lf && hf) {
    if (high < low)
      return fail(fmt::format("cannot sample Box element with low {} greater than high {}",
                              fmt_number(low), fmt_number(high)));
    const double u = unit_fraction52(rng.next_u64());
    const double width = high - low;
    // A width beyond the double range (e.g. -1.7e308..1.7e308) is interpolated
    // without forming it.
    x = std::isfinite(width) ? low + width * u : low * (1.0 - u) + high * u;
    // Rounding in the interpolation may land just outside the bounds.
    x = std::min(std::max(x, low), high);
  } else if (lf) {
    const double u = unit53(rng.next_u64());
    // Inverts the exponential distribution with mean 1: u = 0.5 gives low + 0.693. Taking 1 - u
    // keeps the argument above 0, since u can be 0 but not 1.
    x = low - std::log(std::max(1.0 - u, kMinNormal));
  } else if (hf) {
    const double u = unit53(rng.next_u64());
    x = high + std::log(std::max(1.0 - u, kMinNormal));
  } else {
    // Box-Muller transform. u1 can be 0, and the floor keeps its logarithm finite, which limits
    // the result to about 37.6 in size.
    const double u1 = std::min(std::max(unit53(rng.next_u64()), kMinNormal), 1.0);
    const double u2 = unit53(rng.next_u64());
    x = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
  }
  if (dtype == DType::Bool) {
    bool b = std::round(x) != 0.0;
    // Keep the result inside bounds that admit only one of the two values.
    const double v = b ? 1.0 : 0.0;
    if ((lf && v < low) || (hf && v > high)) {
      const double other = b ? 0.0 : 1.0;
      // Flips only if the other value fits: with bounds 0.2 and 1, a draw of 0.3 rounds to false,
      // which is below low, so true is returned. With 0.3 and 0.4 neither fits and the rounded
      // value stays.
      if (!((lf && other < low) || (hf && other > high))) b = !b;
    }
    return Scalar::from_bool(b);
  }
  return Scalar::from_float(pull_inside(dtype, x, low, high));
}

// Members are drawn in the order of the spec, so reordering them changes what a seed yields for
// each.
tl::expected<SpaceValue, SpaceError> sample_with(const SpaceSpec& spec, ChaChaRng& rng) {
  if (!spec.kind) return fail("space spec is missing");
  switch (spec.type()) {
    case SpaceType::Box:
      return sample_box(spec, rng);
    case SpaceType::Discrete: {
      const DiscreteSpec& d = std::get<DiscreteSpec>(*spec.kind);
      if (d.n < 1) return fail(fmt::format("cannot sample Discrete space with n={}", d.n));
      std::int64_t last;
      // n - 1 cannot underflow after the check above. Only the last value has to fit, so start
      // INT64_MAX with n = 1 is accepted.
      if (__builtin_add_overflow(d.start, d.n - 1, &last))
        return fail("cannot sample Discrete space: start + (n-1) overflows");
      return SpaceValue::discrete(rng.range_inclusive(d.start, last));
    }
    case SpaceType::MultiBinary: {
      const auto m = numel(spec.shape);
      // Each element takes one byte, so this limits the buffer to 2^40 bytes.
      if (!m || *m > (std::uint64_t{1} << 40))
        return fail(
            "cannot sample MultiBinary space: the shape has a negative or too large dimension");
      Bytes bits(static_cast<std::size_t>(*m));
      for (auto& b : bits) b = (rng.next_u32() >> 31) ? 1 : 0;
      return SpaceValue::multi_binary(std::move(bits));
    }
    case SpaceType::MultiDiscrete: {
      const MultiDiscreteSpec& md = std::get<MultiDiscreteSpec>(*spec.kind);
      std::vector<std::int64_t> out;
      out.reserve(md.nvec.size());
      for (std::int64_t e : md.nvec) {
        if (e <= 0) return fail("cannot sample MultiDiscrete space with a non-positive dimension");
        // The upper end is excluded: e = 3 gives 0, 1 or 2.
        out.push_back(rng.range(0, e));
      }
      return SpaceValue::multi_discrete(std::move(out));
    }
    case SpaceType::Text: {
      const TextSpec& t = std::get<TextSpec>(*spec.kind);
      std::vector<std::string_view> chars;
      const std::string_view source =
          t.charset.empty() ? kDefaultTextAlphabet : std::string_view(t.charset);
      // Splits the alphabet into code points, so a character of several bytes is drawn whole. The
      // pieces are views into source, not copies.
      for (std::size_t i = 0; i < source.size();) {
        const std::size_t len = base::decode_utf8(source, i).len;
        chars.push_back(source.substr(i, len));
        i += len;
      }
      // When max_length is not above min_length, the length is min_length and no random number is
      // used.
      const std::int64_t len = t.max_length <= t.min_length
                                   ? t.min_length
                                   : rng.range_inclusive(t.min_length, t.max_length);
      std::string s;
      // The length counts characters, not bytes; 0 or less yields the empty string.
      if (len > 0) {
        s.reserve(static_cast<std::size_t>(len));
        for (std::int64_t i = 0; i < len; ++i)
          s.append(chars[static_cast<std::size_t>(rng.index(chars.size()))]);
      }
      return SpaceValue::text(std::move(s));
    }
    case SpaceType::Dict: {
      const DictSpec& d = std::get<DictSpec>(*spec.kind);
      ValueDict map;
      // If the counts differ, the surplus keys or spaces are ignored.
      const std::size_t n = std::min(d.keys.size(), d.spaces.size());
      for (std::size_t i = 0; i < n; ++i) {
        auto v = sample_with(d.spaces[i], rng);
        if (!v) return v;
        // A repeated key keeps the last value drawn for it, though the earlier draw has still
        // advanced the generator.
        map.insert_or_assign(d.keys[i], std::move(*v));
      }
      return SpaceValue::dict(std::move(map));
    }
    case SpaceType::Tuple: {
      const TupleSpec& t = std::get<TupleSpec>(*spec.kind);
      ValueTuple items;
      items.reserve(t.spaces.size());
      for (const SpaceSpec& s : t.spaces) {
        // A failing member's error is passed up unchanged, and the items gathered so far are
        // dropped.
        auto v = sample_with(s, rng);
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return SpaceValue::tuple(std::move(items));
    }
    case SpaceType::Unspecified:
      break;
  }
  return fail("space spec is missing");
}

}  // namespace tovrel::spaces
