#pragma once
// Conversions of rotation values between the six rotation encodings, through
// 3x3 rotation matrices of 32-bit floats (m[row][column], acting on column
// vectors). Each step keeps the precision its comment names.

#include <array>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/adapters/encodings.hpp"

namespace tovrel::adapters {

using Mat3 = std::array<std::array<float, 3>, 3>;

inline constexpr double kRotationEps = 1e-8;

// Fails only when the value count differs from the source encoding's width:
// "expected {}-element {} rotation, got shape ({},)".
Result<std::vector<float>> convert_rotation(std::span<const float> values, RotationEncoding from,
                                            RotationEncoding to);
// With a post rotation, the values always go through the matrix M x R.
Result<std::vector<float>> convert_rotation_with(std::span<const float> values,
                                                 RotationEncoding from, RotationEncoding to,
                                                 const RotationLiteral* post);

// `values` holds at least the encoding's width.
Mat3 to_matrix(std::span<const float> values, RotationEncoding encoding);
std::vector<float> matrix_to(const Mat3& m, RotationEncoding encoding);
std::array<float, 4> matrix_to_quat_xyzw(const Mat3& m);
std::array<float, 3> quat_xyzw_to_axis_angle(const std::array<float, 4>& q);
// quat_wxyz is reordered to [x, y, z, w]; quat_xyzw is taken as it is.
std::array<float, 4> as_quat_xyzw(std::span<const float> values, RotationEncoding encoding);

Mat3 mat_mul(const Mat3& a, const Mat3& b);

}  // namespace tovrel::adapters
