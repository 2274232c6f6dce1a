// The fast pre-pass of Box conformance: decides "every element conforms"
// with native comparisons in the element type over the contiguous bytes.
//
// It answers true only when the element-by-element check would find neither
// a NaN nor a bound violation; false means "found a problem or cannot tell",
// and the caller then runs the exact check, which produces every message.
// Each bound is converted once to the element type (or to an integer key for
// float16) so that the native comparison accepts an element exactly when the
// exact comparison does: a failing value never passes, and a conforming one
// never takes the slow path.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "tovrel/spaces/conform.hpp"
#include "tovrel/spaces/half.hpp"

namespace tovrel::spaces::detail {
namespace {

// Elements per inner loop: a fixed trip count lets the compiler vectorise it
// fully even under its cheapest cost model (-O2).
constexpr std::size_t kChunk = 64;
// Elements between two checks for a failure (early exit).
constexpr std::size_t kBlock = 4096;

// A native load of one element. Only used on little-endian hosts, where the
// element encoding is the native one.
template <class T>
inline T load(const std::uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// An unsigned mask type as wide as T (vector lanes of one width).
template <class T>
using MaskOf = std::conditional_t<
    sizeof(T) == 1, std::uint8_t,
    std::conditional_t<sizeof(T) == 2, std::uint16_t,
                       std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

// Runs `bad(i)` (non-zero when element i fails) over [0, n); false as soon as
// a block holds a failure.
template <class Mask, class Bad>
inline bool scan(std::size_t n, Bad bad) {
  std::size_t i = 0;
  while (i < n) {
    const std::size_t end = std::min(n, i + kBlock);
    Mask acc = 0;
    for (; i + kChunk <= end; i += kChunk)
      for (std::size_t j = 0; j < kChunk; ++j) acc |= bad(i + j);
    for (; i < end; ++i) acc |= bad(i);
    if (acc) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Integer and bool element types.

// The value range of an integer element type; Bool reads as 0 or 1.
template <class T, bool IsBool>
struct IntRange {
  static constexpr T lo = IsBool ? T{0} : std::numeric_limits<T>::min();
  static constexpr T hi = IsBool ? T{1} : std::numeric_limits<T>::max();
  // The least double above every value (hi + 1, a power of two) and the
  // least value as a double; both exact.
  static constexpr double top =
      IsBool ? 2.0
             : 2.0 * static_cast<double>(std::uint64_t{1} << (std::numeric_limits<T>::digits - 1));
  static constexpr double bottom = std::is_signed_v<T> ? -top : 0.0;
};

template <class T, bool IsBool>
inline T load_int(const std::uint8_t* p) noexcept {
  if constexpr (IsBool)
    return static_cast<T>(*p != 0);
  else
    return load<T>(p);
}

// Element e is below a finite double low bound d exactly when e < ceil(d).
// Sets `out` to the least accepted element; false when no element is.
template <class T, bool IsBool>
bool int_low_bound(double d, T& out) {
  using R = IntRange<T, IsBool>;
  const double c = std::ceil(d);
  if (c >= R::top) return false;
  out = c <= R::bottom ? R::lo : static_cast<T>(c);
  return true;
}

// Element e is above a finite double high bound d exactly when e > floor(d).
template <class T, bool IsBool>
bool int_high_bound(double d, T& out) {
  using R = IntRange<T, IsBool>;
  const double f = std::floor(d);
  if (f < R::bottom) return false;
  out = f >= R::top ? R::hi : static_cast<T>(f);
  return true;
}

template <class T, bool IsBool>
bool int_scan_uniform(const std::uint8_t* p, std::size_t n, T lo, T hi) {
  using M = MaskOf<T>;
  return scan<M>(n, [=](std::size_t i) {
    const T e = load_int<T, IsBool>(p + i * sizeof(T));
    return static_cast<M>((e < lo) | (e > hi));
  });
}

template <class T, bool IsBool>
bool int_scan_typed(const std::uint8_t* p, const std::uint8_t* lo, const std::uint8_t* hi,
                    std::size_t n) {
  using M = MaskOf<T>;
  return scan<M>(n, [=](std::size_t i) {
    const T e = load_int<T, IsBool>(p + i * sizeof(T));
    const T l = load_int<T, IsBool>(lo + i * sizeof(T));
    const T h = load_int<T, IsBool>(hi + i * sizeof(T));
    return static_cast<M>((e < l) | (e > h));
  });
}

// Element-wise double bounds against elements that a double holds exactly.
// A non-finite bound bounds nothing (x - x is 0 only for finite x); a NaN
// element fails.
template <class Load>
bool double_scan_elementwise(const std::uint8_t* p, std::size_t w, const double* lo,
                             const double* hi, std::size_t n, Load load_elem) {
  return scan<std::uint64_t>(n, [=](std::size_t i) {
    const double e = load_elem(p + i * w);
    const double l = lo[i], h = hi[i];
    return static_cast<std::uint64_t>(((l - l == 0.0) & (l > e)) | ((h - h == 0.0) & (e > h)) |
                                      (e != e));
  });
}

template <class T, bool IsBool>
bool int_case(const BoxBounds* bp, const Tensor& t, std::size_t n) {
  using R = IntRange<T, IsBool>;
  constexpr std::size_t w = sizeof(T);
  constexpr bool wide = sizeof(T) == 8;

  auto uniform = [&](T lo, T hi) {
    if (lo == R::lo && hi == R::hi) return true;  // the bounds cover every value
    if (lo > hi) return n == 0;
    const auto bytes = t.to_contiguous_bytes();
    return int_scan_uniform<T, IsBool>(bytes.data(), n, lo, hi);
  };

  if (!bp || std::holds_alternative<UnboundedBounds>(*bp))
    return true;  // bounds not set or unbounded
  const BoxBounds& b = *bp;
  if (const auto* u = std::get_if<UniformBounds>(&b)) {
    T lo = R::lo, hi = R::hi;
    if (std::isfinite(u->low) && !int_low_bound<T, IsBool>(u->low, lo)) return n == 0;
    if (std::isfinite(u->high) && !int_high_bound<T, IsBool>(u->high, hi)) return n == 0;
    return uniform(lo, hi);
  }
  if (const auto* tu = std::get_if<TypedUniformBounds>(&b)) {
    if (tu->low.size() != w || tu->high.size() != w) return false;
    return uniform(load_int<T, IsBool>(tu->low.data()), load_int<T, IsBool>(tu->high.data()));
  }
  if (const auto* te = std::get_if<TypedElementwiseBounds>(&b)) {
    if (te->low.size() != n * w || te->high.size() != n * w) return false;
    const auto bytes = t.to_contiguous_bytes();
    return int_scan_typed<T, IsBool>(bytes.data(), te->low.data(), te->high.data(), n);
  }
  if (const auto* e = std::get_if<ElementwiseBounds>(&b)) {
    if (e->low.size() != n || e->high.size() != n) return false;
    const auto bytes = t.to_contiguous_bytes();
    const std::uint8_t* p = bytes.data();
    if constexpr (!wide) {
      return double_scan_elementwise(
          p, w, e->low.data(), e->high.data(), n,
          [](const std::uint8_t* q) { return static_cast<double>(load_int<T, IsBool>(q)); });
    } else {
      // A double does not hold every 64-bit integer: convert the bounds.
      for (std::size_t i = 0; i < n; ++i) {
        T lo = R::lo, hi = R::hi;
        if (std::isfinite(e->low[i]) && !int_low_bound<T, false>(e->low[i], lo)) return false;
        if (std::isfinite(e->high[i]) && !int_high_bound<T, false>(e->high[i], hi)) return false;
        const T x = load<T>(p + i * w);
        if (x < lo || x > hi) return false;
      }
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// float32 and float64 elements.

// The least F not below the finite double d, and the greatest F not above it.
template <class F>
F float_at_least(double d) {
  constexpr F inf = std::numeric_limits<F>::infinity();
  constexpr auto max = static_cast<double>(std::numeric_limits<F>::max());
  if (d > max) return inf;
  if (d < -max) return -std::numeric_limits<F>::max();
  F f = static_cast<F>(d);
  while (static_cast<double>(f) < d) f = std::nextafter(f, inf);
  for (F g = std::nextafter(f, -inf); static_cast<double>(g) >= d; g = std::nextafter(f, -inf))
    f = g;
  return f;
}
template <class F>
F float_at_most(double d) {
  return -float_at_least<F>(-d);
}

// Accepts e when lo <= e <= hi; a NaN element fails every comparison.
template <class F>
bool float_scan_uniform(const std::uint8_t* p, std::size_t n, F lo, F hi) {
  using M = MaskOf<F>;
  return scan<M>(n, [=](std::size_t i) {
    const F e = load<F>(p + i * sizeof(F));
    return static_cast<M>(!(e >= lo) | !(e <= hi));
  });
}

// Typed bounds of the element type: a NaN bound never compares.
template <class F>
bool float_scan_typed(const std::uint8_t* p, const std::uint8_t* lo, const std::uint8_t* hi,
                      std::size_t n) {
  using M = MaskOf<F>;
  return scan<M>(n, [=](std::size_t i) {
    const F e = load<F>(p + i * sizeof(F));
    const F l = load<F>(lo + i * sizeof(F));
    const F h = load<F>(hi + i * sizeof(F));
    return static_cast<M>((l > e) | (e > h) | (e != e));
  });
}

template <class F>
bool float_case(const BoxBounds* bp, const Tensor& t, std::size_t n) {
  constexpr std::size_t w = sizeof(F);
  constexpr F inf = std::numeric_limits<F>::infinity();
  auto uniform = [&](F lo, F hi) {
    const auto bytes = t.to_contiguous_bytes();
    return float_scan_uniform<F>(bytes.data(), n, lo, hi);
  };
  if (!bp || std::holds_alternative<UnboundedBounds>(*bp)) return uniform(-inf, inf);
  const BoxBounds& b = *bp;
  if (const auto* u = std::get_if<UniformBounds>(&b)) {
    // Uniform infinities and NaN bound nothing.
    const F lo = std::isfinite(u->low) ? float_at_least<F>(u->low) : -inf;
    const F hi = std::isfinite(u->high) ? float_at_most<F>(u->high) : inf;
    return uniform(lo, hi);
  }
  if (const auto* tu = std::get_if<TypedUniformBounds>(&b)) {
    if (tu->low.size() != w || tu->high.size() != w) return false;
    F lo = load<F>(tu->low.data()), hi = load<F>(tu->high.data());
    if (std::isnan(lo)) lo = -inf;
    if (std::isnan(hi)) hi = inf;
    return uniform(lo, hi);
  }
  if (const auto* te = std::get_if<TypedElementwiseBounds>(&b)) {
    if (te->low.size() != n * w || te->high.size() != n * w) return false;
    const auto bytes = t.to_contiguous_bytes();
    return float_scan_typed<F>(bytes.data(), te->low.data(), te->high.data(), n);
  }
  if (const auto* e = std::get_if<ElementwiseBounds>(&b)) {
    if (e->low.size() != n || e->high.size() != n) return false;
    const auto bytes = t.to_contiguous_bytes();
    return double_scan_elementwise(
        bytes.data(), w, e->low.data(), e->high.data(), n,
        [](const std::uint8_t* q) { return static_cast<double>(load<F>(q)); });
  }
  return false;
}

// ---------------------------------------------------------------------------
// float16 elements, compared as integer keys: the key of a half that is not
// NaN is its magnitude bits, negated for a negative sign. Keys order the
// halves as their values do (-0 and +0 share key 0), from -0x7C00 (minus
// infinity) to 0x7C00 (plus infinity), and consecutive keys are consecutive
// halves.

constexpr std::int32_t kF16Inf = 0x7C00;
constexpr std::int16_t kF16InfKey = 0x7C00;

inline std::int32_t f16_key(std::uint16_t bits) {
  const std::int32_t mag = bits & 0x7FFF;
  return (bits & 0x8000) ? -mag : mag;
}
inline double f16_key_value(std::int32_t key) {
  return f16_bits_to_f64(static_cast<std::uint16_t>(key < 0 ? (0x8000 | -key) : key));
}
// The least key whose half is not below the finite double d.
std::int32_t f16_key_at_least(double d) {
  std::int32_t k = f16_key(f64_to_f16_bits(d));
  while (f16_key_value(k) < d) ++k;  // ends at +infinity at the latest
  while (k > -kF16Inf && f16_key_value(k - 1) >= d) --k;
  return k;
}
// The greatest key whose half is not above the finite double d.
std::int32_t f16_key_at_most(double d) {
  std::int32_t k = f16_key(f64_to_f16_bits(d));
  while (f16_key_value(k) > d) --k;  // ends at -infinity at the latest
  while (k < kF16Inf && f16_key_value(k + 1) <= d) ++k;
  return k;
}

bool f16_scan_uniform(const std::uint8_t* p, std::size_t n, std::int16_t lo, std::int16_t hi) {
  return scan<std::uint16_t>(n, [=](std::size_t i) {
    const std::uint16_t b = load<std::uint16_t>(p + 2 * i);
    const auto mag = static_cast<std::int16_t>(b & 0x7FFF);
    const auto key = static_cast<std::int16_t>((b & 0x8000) ? -mag : mag);
    return static_cast<std::uint16_t>((mag > kF16InfKey) | (key < lo) | (key > hi));
  });
}

bool f16_scan_typed(const std::uint8_t* p, const std::uint8_t* lo, const std::uint8_t* hi,
                    std::size_t n) {
  return scan<std::uint16_t>(n, [=](std::size_t i) {
    const std::uint16_t b = load<std::uint16_t>(p + 2 * i);
    const std::uint16_t lb = load<std::uint16_t>(lo + 2 * i);
    const std::uint16_t hb = load<std::uint16_t>(hi + 2 * i);
    const auto mag = static_cast<std::int16_t>(b & 0x7FFF);
    const auto lmag = static_cast<std::int16_t>(lb & 0x7FFF);
    const auto hmag = static_cast<std::int16_t>(hb & 0x7FFF);
    const auto key = static_cast<std::int16_t>((b & 0x8000) ? -mag : mag);
    const auto lkey = static_cast<std::int16_t>((lb & 0x8000) ? -lmag : lmag);
    const auto hkey = static_cast<std::int16_t>((hb & 0x8000) ? -hmag : hmag);
    // A NaN bound never compares.
    return static_cast<std::uint16_t>((mag > kF16InfKey) | ((lmag <= kF16InfKey) & (lkey > key)) |
                                      ((hmag <= kF16InfKey) & (key > hkey)));
  });
}

bool f16_case(const BoxBounds* bp, const Tensor& t, std::size_t n) {
  auto uniform = [&](std::int32_t lo, std::int32_t hi) {
    const auto bytes = t.to_contiguous_bytes();
    return f16_scan_uniform(bytes.data(), n, static_cast<std::int16_t>(lo),
                            static_cast<std::int16_t>(hi));
  };
  if (!bp || std::holds_alternative<UnboundedBounds>(*bp)) return uniform(-kF16Inf, kF16Inf);
  const BoxBounds& b = *bp;
  if (const auto* u = std::get_if<UniformBounds>(&b)) {
    const std::int32_t lo = std::isfinite(u->low) ? f16_key_at_least(u->low) : -kF16Inf;
    const std::int32_t hi = std::isfinite(u->high) ? f16_key_at_most(u->high) : kF16Inf;
    return uniform(lo, hi);
  }
  if (const auto* tu = std::get_if<TypedUniformBounds>(&b)) {
    if (tu->low.size() != 2 || tu->high.size() != 2) return false;
    const std::uint16_t lb = load<std::uint16_t>(tu->low.data()),
                        hb = load<std::uint16_t>(tu->high.data());
    const std::int32_t lo = (lb & 0x7FFF) > kF16Inf ? -kF16Inf : f16_key(lb);
    const std::int32_t hi = (hb & 0x7FFF) > kF16Inf ? kF16Inf : f16_key(hb);
    return uniform(lo, hi);
  }
  if (const auto* te = std::get_if<TypedElementwiseBounds>(&b)) {
    if (te->low.size() != 2 * n || te->high.size() != 2 * n) return false;
    const auto bytes = t.to_contiguous_bytes();
    return f16_scan_typed(bytes.data(), te->low.data(), te->high.data(), n);
  }
  if (const auto* e = std::get_if<ElementwiseBounds>(&b)) {
    if (e->low.size() != n || e->high.size() != n) return false;
    const auto bytes = t.to_contiguous_bytes();
    return double_scan_elementwise(
        bytes.data(), 2, e->low.data(), e->high.data(), n,
        [](const std::uint8_t* q) { return f16_bits_to_f64(load<std::uint16_t>(q)); });
  }
  return false;
}

}  // namespace

bool box_conforms_fast(const BoxSpec& box, const Tensor& t) {
  if constexpr (std::endian::native != std::endian::little) {
    return false;
  } else {
    const BoxBounds* b = box.bounds ? &*box.bounds : nullptr;
    const auto n = static_cast<std::size_t>(t.numel());
    switch (t.dtype()) {
      case DType::Bool:
        return int_case<std::uint8_t, true>(b, t, n);
      case DType::Uint8:
        return int_case<std::uint8_t, false>(b, t, n);
      case DType::Uint16:
        return int_case<std::uint16_t, false>(b, t, n);
      case DType::Uint32:
        return int_case<std::uint32_t, false>(b, t, n);
      case DType::Uint64:
        return int_case<std::uint64_t, false>(b, t, n);
      case DType::Int8:
        return int_case<std::int8_t, false>(b, t, n);
      case DType::Int16:
        return int_case<std::int16_t, false>(b, t, n);
      case DType::Int32:
        return int_case<std::int32_t, false>(b, t, n);
      case DType::Int64:
        return int_case<std::int64_t, false>(b, t, n);
      case DType::Float16:
        return f16_case(b, t, n);
      case DType::Float32:
        return float_case<float>(b, t, n);
      case DType::Float64:
        return float_case<double>(b, t, n);
      case DType::Unspecified:
        return false;
    }
    return false;
  }
}

}  // namespace tovrel::spaces::detail
