/*
 * Converts rotations between encodings, mostly by way of a 3x3 matrix indexed by row and then
 * column. convert_rotation takes two shortcuts, a plain copy for equal encodings and a direct path
 * from quaternion to axis-angle, while convert_rotation_with multiplies a fixed rotation in
 * between. Steps switch between 32 and 64 bits at the casts shown, so moving a cast or a bracket
 * can change the last digits of a result. Lengths close to zero are caught before they can spoil a
 * division.
 */
#include "tovrel/adapters/geometry.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

// Built with -ffp-contract=off: every float step below rounds where written.

namespace tovrel::adapters {

namespace {

constexpr Mat3 kIdentity = {{{1.f, 0.f, 0.f}, {0.f, 1.f, 0.f}, {0.f, 0.f, 1.f}}};

float norm4(float x, float y, float z, float w) {
  return std::sqrt(((x * x + y * y) + z * z) + w * w);
}

std::string width_message(std::size_t n, RotationEncoding from) {
  return fmt::format("expected {}-element {} rotation, got shape ({},)", width(from),
                     wire_name(from), n);
}

// Takes x, y, z, w in that order and normalises first, so any scale will do. For (0,0,1,1) the
// length is 1.41421, z and w become 0.70711, and the rows come out as (0,-1,0), (1,0,0), (0,0,1),
// a quarter turn about z.
Mat3 quat_matrix(std::array<float, 4> q) {
  float x = q[0], y = q[1], z = q[2], w = q[3];
  const float n = norm4(x, y, z, w);
  // A quaternion this short has no usable direction, and dividing by a zero length would give NaN.
  if (static_cast<double>(n) <= kRotationEps) return kIdentity;
  x /= n;
  y /= n;
  z /= n;
  w /= n;
  const double X = x, Y = y, Z = z, W = w;
  auto f = [](double d) { return static_cast<float>(d); };
  return {{{f(1 - 2 * (Y * Y + Z * Z)), f(2 * (X * Y - Z * W)), f(2 * (X * Z + Y * W))},
           {f(2 * (X * Y + Z * W)), f(1 - 2 * (X * X + Z * Z)), f(2 * (Y * Z - X * W))},
           {f(2 * (X * Z - Y * W)), f(2 * (Y * Z + X * W)), f(1 - 2 * (X * X + Y * Y))}}};
}

// Rodrigues' formula: identity + sin(theta) K + (1 - cos(theta)) K², where theta is the length of
// the vector in radians and K the cross-product matrix of its unit axis. For (0,0,pi/2) both
// factors are 1, which gives the same quarter turn about z.
Mat3 axis_angle_matrix(std::span<const float> v) {
  float sum = 0.f;
  for (float a : v) sum = sum + a * a;
  const float theta = std::sqrt(sum);
  // The size test comes first so that v[2] is not read from a shorter input.
  if (v.size() < 3 || static_cast<double>(theta) <= kRotationEps) return kIdentity;
  const float ux = v[0] / theta, uy = v[1] / theta, uz = v[2] / theta;
  const float s = static_cast<float>(std::sin(static_cast<double>(theta)));
  const float c = static_cast<float>(1.0 - std::cos(static_cast<double>(theta)));
  const Mat3 k = {{{0.f, -uz, uy}, {uz, 0.f, -ux}, {-uy, ux, 0.f}}};
  const Mat3 k2 = mat_mul(k, k);
  Mat3 m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = (kIdentity[i][j] + s * k[i][j]) + c * k2[i][j];
  return m;
}

// x / (|x| + 1e-8), the addition in 64 bits and the divisor rounded to 32 bits.
void normalise3(std::array<float, 3>& a) {
  const float len = std::sqrt((a[0] * a[0] + a[1] * a[1]) + a[2] * a[2]);
  // The small addend keeps a zero column from dividing by zero; such a column stays zero.
  const float d = static_cast<float>(static_cast<double>(len) + kRotationEps);
  for (auto& e : a) e = e / d;
}

// Gram-Schmidt on two columns, with the third as their cross product; needs six values. For the
// column form [2,0,0,1,1,0], a becomes (1,0,0), k is 1, b becomes (0,1,0) and c is (0,0,1).
Mat3 rot6d_matrix(std::span<const float> v, bool row_major) {
  std::array<float, 3> a, b;
  if (!row_major) {
    a = {v[0], v[1], v[2]};
    b = {v[3], v[4], v[5]};
  } else {
    a = {v[0], v[2], v[4]};
    b = {v[1], v[3], v[5]};
  }
  // a must have unit length before k is computed, as only then does k * a equal the part of b
  // along a.
  normalise3(a);
  const float k = (b[0] * a[0] + b[1] * a[1]) + b[2] * a[2];
  for (int i = 0; i < 3; ++i) b[i] = b[i] - k * a[i];
  normalise3(b);
  const std::array<float, 3> c = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                                  a[0] * b[1] - a[1] * b[0]};
  Mat3 m{};
  for (int r = 0; r < 3; ++r) {
    m[r][0] = a[r];
    m[r][1] = b[r];
    m[r][2] = c[r];
  }
  return m;
}

// The angles are in radians, and the matrix is the product Rz * Ry * Rx, so a column vector is
// turned about x first and about z last.
Mat3 euler_matrix(std::span<const float> v) {
  const double x = v[0], y = v[1], z = v[2];
  const double sx = std::sin(x), cx = std::cos(x), sy = std::sin(y), cy = std::cos(y),
               sz = std::sin(z), cz = std::cos(z);
  auto f = [](double d) { return static_cast<float>(d); };
  return {{{f(cy * cz), f(sx * sy * cz - cx * sz), f(sx * sz + cx * sy * cz)},
           {f(cy * sz), f(cx * cz + sx * sy * sz), f(cx * sy * sz - sx * cz)},
           {f(-sy), f(cy * sx), f(cy * cx)}}};
}

std::array<float, 3> matrix_to_axis_angle(const Mat3& m) {
  const double t = static_cast<double>((m[0][0] + m[1][1]) + m[2][2]);
  // The trace of a rotation is 1 + 2 cos(theta). Rounding can push the cosine slightly past 1,
  // where acos would give NaN, hence the clamp.
  const double a = std::clamp((t - 1) * 0.5, -1.0, 1.0);
  const double theta = std::acos(a);
  if (std::fabs(theta) < kRotationEps) return {0.f, 0.f, 0.f};
  // Near a half turn the differences across the diagonal vanish along with the sine and no longer
  // show the axis. The quaternion route can still take it from the diagonal.
  if (std::fabs(std::sin(theta)) < kRotationEps)
    return quat_xyzw_to_axis_angle(matrix_to_quat_xyzw(m));
  // Each difference below equals 2 sin(theta) times an axis component. For a quarter turn about z,
  // f is about 0.7854 and the difference is 2, giving 1.5708.
  const float f = static_cast<float>(theta / (2 * std::sin(theta) + kRotationEps));
  return {(m[2][1] - m[1][2]) * f, (m[0][2] - m[2][0]) * f, (m[1][0] - m[0][1]) * f};
}

std::array<float, 3> matrix_to_euler(const Mat3& m) {
  const double a = std::clamp(-static_cast<double>(m[2][0]), -1.0, 1.0);
  const double y = std::asin(a);
  // Size of the cosine of y, taken from its sine; the max guards the root against a tiny negative
  // number.
  const double g = std::sqrt(std::max(1 - a * a, 0.0));
  double x, z;
  if (g > kRotationEps) {
    x = std::atan2(static_cast<double>(m[2][1]), static_cast<double>(m[2][2]));
    z = std::atan2(static_cast<double>(m[1][0]), static_cast<double>(m[0][0]));
  } else {
    // At y = ±90 degrees x and z turn about the same line, so only their combination can be
    // recovered. z is set to 0 and x takes the whole turn: x - z of the original angles for +90, x
    // + z for -90.
    x = std::atan2(a * static_cast<double>(m[0][1]), static_cast<double>(m[1][1]));
    z = 0;
  }
  return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
}

}  // namespace

Mat3 mat_mul(const Mat3& a, const Mat3& b) {
  Mat3 out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      out[i][j] = (a[i][0] * b[0][j] + a[i][1] * b[1][j]) + a[i][2] * b[2][j];
  return out;
}

// Meant for the two quaternion orders only and reads four values unchecked; each encoding other
// than QuatWxyz is passed through in its given order.
std::array<float, 4> as_quat_xyzw(std::span<const float> v, RotationEncoding e) {
  if (e == RotationEncoding::QuatWxyz) return {v[1], v[2], v[3], v[0]};
  return {v[0], v[1], v[2], v[3]};
}

// Apart from the axis-angle branch nothing here checks the length, so callers must first make sure
// that values holds width(e) numbers, as convert_rotation does.
Mat3 to_matrix(std::span<const float> values, RotationEncoding e) {
  switch (e) {
    case RotationEncoding::QuatXyzw:
    case RotationEncoding::QuatWxyz:
      return quat_matrix(as_quat_xyzw(values, e));
    case RotationEncoding::AxisAngle:
      return axis_angle_matrix(values.subspan(0, std::min<std::size_t>(3, values.size())));
    case RotationEncoding::Rot6d:
      return rot6d_matrix(values, false);
    case RotationEncoding::Rot6dRowmajor:
      return rot6d_matrix(values, true);
    case RotationEncoding::EulerXyz:
      return euler_matrix(values);
  }
  return kIdentity;
}

std::array<float, 4> matrix_to_quat_xyzw(const Mat3& m32) {
  double m[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m[r][c] = m32[r][c];
  const double t = (m[0][0] + m[1][1]) + m[2][2];
  double x, y, z, w;
  // Each branch computes one component as s / 4 and divides by s for the others, so the choice
  // aims for an s well away from zero. With a positive trace that component is w, otherwise the
  // one for the largest diagonal entry. A half turn about x has diagonal (1,-1,-1) and trace -1,
  // so s is 4, x is 1 and the rest are 0. The sign is not unified, so w can be negative.
  if (t > 0) {
    const double s = 2 * std::sqrt(t + 1);
    w = s / 4;
    x = (m[2][1] - m[1][2]) / s;
    y = (m[0][2] - m[2][0]) / s;
    z = (m[1][0] - m[0][1]) / s;
  } else if (m32[0][0] > m32[1][1] && m32[0][0] > m32[2][2]) {
    const double s = 2 * std::sqrt(((1 + m[0][0]) - m[1][1]) - m[2][2]);
    x = s / 4;
    y = (m[0][1] + m[1][0]) / s;
    z = (m[0][2] + m[2][0]) / s;
    w = (m[2][1] - m[1][2]) / s;
  } else if (m32[1][1] > m32[2][2]) {
    const double s = 2 * std::sqrt(((1 + m[1][1]) - m[0][0]) - m[2][2]);
    x = (m[0][1] + m[1][0]) / s;
    y = s / 4;
    z = (m[1][2] + m[2][1]) / s;
    w = (m[0][2] - m[2][0]) / s;
  } else {
    const double s = 2 * std::sqrt(((1 + m[2][2]) - m[0][0]) - m[1][1]);
    x = (m[0][2] + m[2][0]) / s;
    y = (m[1][2] + m[2][1]) / s;
    z = s / 4;
    w = (m[1][0] - m[0][1]) / s;
  }
  return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
          static_cast<float>(w)};
}

std::array<float, 3> quat_xyzw_to_axis_angle(const std::array<float, 4>& q) {
  float x = q[0], y = q[1], z = q[2], w = q[3];
  const float n = norm4(x, y, z, w);
  if (static_cast<double>(n) <= kRotationEps) return {0.f, 0.f, 0.f};
  x /= n;
  y /= n;
  z /= n;
  w /= n;
  const float s = std::sqrt((x * x + y * y) + z * z);
  if (static_cast<double>(s) <= kRotationEps) return {0.f, 0.f, 0.f};
  // Half the angle, between 0 and pi. A negative w thus yields a turn of more than pi: z = 0.7071
  // with w = -0.7071 gives about 4.712, where w = 0.7071 gives 1.5708.
  const double theta = std::atan2(static_cast<double>(s), static_cast<double>(w));
  const float f = static_cast<float>(2 * theta / static_cast<double>(s));
  return {x * f, y * f, z * f};
}

std::vector<float> matrix_to(const Mat3& m, RotationEncoding e) {
  switch (e) {
    case RotationEncoding::QuatXyzw: {
      auto q = matrix_to_quat_xyzw(m);
      return {q.begin(), q.end()};
    }
    case RotationEncoding::QuatWxyz: {
      auto q = matrix_to_quat_xyzw(m);
      return {q[3], q[0], q[1], q[2]};
    }
    case RotationEncoding::AxisAngle: {
      auto a = matrix_to_axis_angle(m);
      return {a.begin(), a.end()};
    }
    case RotationEncoding::Rot6d:
      // Only the first two columns are written, here one after the other and below row by row;
      // rot6d_matrix rebuilds the third from them.
      return {m[0][0], m[1][0], m[2][0], m[0][1], m[1][1], m[2][1]};
    case RotationEncoding::Rot6dRowmajor:
      return {m[0][0], m[0][1], m[1][0], m[1][1], m[2][0], m[2][1]};
    case RotationEncoding::EulerXyz: {
      auto a = matrix_to_euler(m);
      return {a.begin(), a.end()};
    }
  }
  return {};
}

Result<std::vector<float>> convert_rotation(std::span<const float> values, RotationEncoding from,
                                            RotationEncoding to) {
  if (values.size() != width(from)) return tl::unexpected(width_message(values.size(), from));
  // Returned exactly as given: a quaternion that is not of unit length stays that way.
  if (from == to) return std::vector<float>(values.begin(), values.end());
  // Going direct keeps angles above pi, which the matrix route would fold back into the range from
  // 0 to pi.
  if ((from == RotationEncoding::QuatXyzw || from == RotationEncoding::QuatWxyz) &&
      to == RotationEncoding::AxisAngle) {
    auto a = quat_xyzw_to_axis_angle(as_quat_xyzw(values, from));
    return std::vector<float>(a.begin(), a.end());
  }
  return matrix_to(to_matrix(values, from), to);
}

Result<std::vector<float>> convert_rotation_with(std::span<const float> values,
                                                 RotationEncoding from, RotationEncoding to,
                                                 const RotationLiteral* post) {
  // Without a post rotation the shortcuts of convert_rotation apply. With one, the values go
  // through the matrix even if both encodings are equal, so they come back normalised.
  if (!post) return convert_rotation(values, from, to);
  if (values.size() != width(from)) return tl::unexpected(width_message(values.size(), from));
  const Mat3 m = to_matrix(values, from);
  const auto r9 = post->matrix();
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = r9[i * 3 + j];
  // The literal stands on the right, so it acts first on a column vector, in the rotation's own
  // frame. Swapping the factors would turn about the outer axes instead.
  return matrix_to(mat_mul(m, r), to);
}

}  // namespace tovrel::adapters
