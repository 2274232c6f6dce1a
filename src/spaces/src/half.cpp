/*
 * Converts double to IEEE half precision and back, working on bit patterns. Narrowing goes through
 * single precision: the first step rounds to odd, the second to nearest with ties to even, in
 * hardware where the CPU has F16C and in integer code otherwise. The second step relies on the
 * first, whose odd last bit tells it that something was dropped. Widening is exact for finite
 * halves.
 */
#include "tovrel/spaces/half.hpp"

#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TOVREL_HAVE_X86 1
#endif

namespace tovrel::spaces {
namespace detail {

// Cuts toward zero and sets the last bit if anything was lost. 1 + 2^-11 + 2^-40 becomes 1 + 2^-11
// + 2^-23, which still rounds up to half 0x3C01; rounding to nearest here would give 1 + 2^-11, a
// tie that then falls to 1.
float f64_to_f32_round_to_odd(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const std::uint32_t sign = static_cast<std::uint32_t>(bits >> 32) & 0x80000000u;
  const auto exp = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t frac = bits & ((std::uint64_t{1} << 52) - 1);

  if (exp == 0x7FF) {
    if (frac == 0) return std::bit_cast<float>(sign | 0x7F800000u);
    // NaN: top 23 fraction bits, forced quiet.
    const auto f = static_cast<std::uint32_t>(frac >> 29) | 0x00400000u;
    return std::bit_cast<float>(sign | 0x7F800000u | f);
  }
  if (exp == 0 && frac == 0) return std::bit_cast<float>(sign);

  std::uint32_t out;
  bool inexact;
  const int e = exp - 1023;  // double subnormals have e = -1023, far below single range
  if (e > 127) {
    out = 0x7F7FFFFFu;  // largest finite single (toward zero)
    inexact = true;
  } else if (e >= -126) {
    out = (static_cast<std::uint32_t>(e + 127) << 23) | static_cast<std::uint32_t>(frac >> 29);
    inexact = (frac & ((std::uint64_t{1} << 29) - 1)) != 0;
  } else {
    const std::uint64_t m = exp == 0 ? frac : (frac | (std::uint64_t{1} << 52));
    // Counts the result in units of 2^-149: 29 bits go as for normals, plus one for each step of e
    // below -126, so e = -127 shifts by 30.
    const int shift = 29 + (-126 - e);
    // Shifting a 64-bit value by 64 or more is undefined, so these tiny inputs are settled without
    // a shift.
    if (shift >= 64) {
      out = 0;
      inexact = m != 0;
    } else {
      out = static_cast<std::uint32_t>(m >> shift);
      inexact = (m & ((std::uint64_t{1} << shift) - 1)) != 0;
    }
  }
  if (inexact) out |= 1u;
  return std::bit_cast<float>(sign | out);
}

std::uint16_t f32_to_f16_bits_soft(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t exp = (bits >> 23) & 0xFF;
  const std::uint32_t frac = bits & 0x7FFFFFu;

  if (exp == 0xFF) {
    if (frac == 0) return sign | 0x7C00u;
    // The quiet bit also keeps the fraction nonzero; without it a NaN with only low bits set would
    // turn into infinity.
    return static_cast<std::uint16_t>(sign | 0x7C00u | 0x0200u | (frac >> 13));
  }
  const int e = static_cast<int>(exp) - 127;
  if (e >= 16) return sign | 0x7C00u;  // 65536 and up
  if (e >= -14) {
    // Normal half: keep 10 fraction bits, round the 13 dropped ones.
    std::uint32_t h = (static_cast<std::uint32_t>(e + 15) << 10) | (frac >> 13);
    const std::uint32_t rest = frac & 0x1FFFu;
    // 65520 lies midway above 65504 (0x7BFF), which is odd, so the carry gives 0x7C00, infinity.
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;  // carry may reach infinity
    return static_cast<std::uint16_t>(sign | h);
  }
  if (e >= -25) {
    // Subnormal half: value = m * 2^(e-23) with m the 24-bit significand,
    // expressed in units of 2^-24.
    const std::uint32_t m = frac | 0x800000u;
    // m * 2^(e-23) / 2^-24 = m * 2^(e+1) = m >> (-e-1), with -e-1 in 14..24.
    const int shift = -e - 1;
    std::uint32_t h = m >> shift;
    const std::uint32_t rest = m & ((1u << shift) - 1);
    const std::uint32_t half = 1u << (shift - 1);
    // At e = -25, h is 0 and half is 2^23, so 2^-25 itself ties to 0 and larger inputs with that
    // exponent give 2^-24.
    if (rest > half || (rest == half && (h & 1u))) ++h;
    return static_cast<std::uint16_t>(sign | h);
  }
  return sign;
}

#ifdef TOVREL_HAVE_X86
bool has_f16c() {
#if defined(__clang__) && __clang_major__ < 16
  // Older clang knows no "f16c" here: the CPUID bit, with the AVX state the OS saves.
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __builtin_cpu_supports("avx") && __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
  }();
#else
  static const bool has = __builtin_cpu_supports("f16c");
#endif
  return has;
}

// Call only after has_f16c returned true; a CPU without F16C cannot execute the conversion.
__attribute__((target("f16c"))) std::uint16_t f32_to_f16_bits_hw(float value) {
  const __m128 v = _mm_set_ss(value);
  const __m128i h = _mm_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  return static_cast<std::uint16_t>(_mm_extract_epi16(h, 0));
}
#else
bool has_f16c() { return false; }
std::uint16_t f32_to_f16_bits_hw(float value) { return f32_to_f16_bits_soft(value); }
#endif

std::uint16_t f32_to_f16_bits(float value) {
  return has_f16c() ? f32_to_f16_bits_hw(value) : f32_to_f16_bits_soft(value);
}

}  // namespace detail

std::uint16_t f64_to_f16_bits(double value) {
  return detail::f32_to_f16_bits(detail::f64_to_f32_round_to_odd(value));
}

double f16_bits_to_f64(std::uint16_t bits) {
  const std::uint64_t sign = static_cast<std::uint64_t>(bits & 0x8000u) << 48;
  const std::uint32_t exp = (bits >> 10) & 0x1F;
  const std::uint64_t frac = bits & 0x3FFu;
  if (exp == 0x1F) {
    if (frac == 0) return std::bit_cast<double>(sign | 0x7FF0000000000000ull);
    return std::bit_cast<double>(sign | 0x7FF0000000000000ull | (std::uint64_t{1} << 51) |
                                 (frac << 42));
  }
  if (exp == 0) {
    // Subnormal or zero: frac * 2^-24, exact in double.
    const double mag = static_cast<double>(frac) * 0x1p-24;
    return sign ? -mag : mag;
  }
  // Rebiases the exponent from 15 to 1023: 0x3C00 has exponent field 15, which becomes 1023 and
  // gives 1.0.
  return std::bit_cast<double>(sign | (static_cast<std::uint64_t>(exp - 15 + 1023) << 52) |
                               (frac << 42));
}

}  // namespace tovrel::spaces
