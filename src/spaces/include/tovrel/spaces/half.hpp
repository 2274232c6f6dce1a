// IEEE 754 binary16 conversions.
#pragma once

#include <cstdint>

namespace tovrel::spaces {

/// Converts a double to the binary16 bit pattern. The double is first
/// rounded to single precision toward zero with a sticky lowest bit
/// (round-to-odd), then the single is rounded to half precision to nearest,
/// ties to even. The two-step result equals the correctly rounded half of
/// the double. NaN keeps its sign and the top fraction bits, forced quiet.
std::uint16_t f64_to_f16_bits(double value);

/// The exact double value of a binary16 pattern. Infinities stay infinite;
/// a NaN becomes a quiet NaN with the same sign and the half's fraction at
/// the top of the double's fraction.
double f16_bits_to_f64(std::uint16_t bits);

namespace detail {
/// The first rounding of `f64_to_f16_bits`: double to single, toward zero
/// with a sticky lowest bit.
float f64_to_f32_round_to_odd(double value);
/// The second rounding in software: single to half, to nearest, ties to even.
std::uint16_t f32_to_f16_bits_soft(float value);
/// True when the processor offers the F16C single-to-half instruction.
bool has_f16c();
/// The second rounding with F16C; only call when `has_f16c()` is true.
std::uint16_t f32_to_f16_bits_hw(float value);
/// The second rounding through the path chosen at run time.
std::uint16_t f32_to_f16_bits(float value);
}  // namespace detail

}  // namespace tovrel::spaces
