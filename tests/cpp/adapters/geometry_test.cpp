/*
 * Checks rotation conversions against known values, against a matrix built separately from axis
 * and angle, and at awkward inputs. Fixed cases compare encoded numbers directly, while the random
 * test compares matrices, because one rotation can have several encodings. The later tests add a
 * post rotation, held as a checked literal, and show that it sends a value through the matrix even
 * when source and target encodings are equal. The last test covers the reading of encoding and fit
 * names from JSON.
 */
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "tovrel/adapters/geometry.hpp"

namespace tovrel::adapters::geometry_test {
namespace {

using E = RotationEncoding;
constexpr double kPi = 3.14159265358979323846;
constexpr float kS = 0.70710678f;

// A size mismatch ends only this helper, so the calling test goes on to its next check. With a
// tolerance of 0 the values must be equal.
void expect_near(const std::vector<float>& got, const std::vector<float>& want, double tol,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], tol) << what << " [" << i << "]";
}

void expect_mat(const Mat3& got, const Mat3& want, double tol, const std::string& what) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[r][c], want[r][c], tol) << what << " m" << r << c;
}

// A failed conversion is recorded here and yields an empty vector, which a following expect_near
// then reports as a size mismatch.
std::vector<float> conv(std::vector<float> v, E from, E to) {
  auto r = convert_rotation(v, from, to);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : std::vector<float>{};
}

// One rotation written in every encoding.
struct Rotation {
  const char* name;
  // Indexed in step with kRotationEncodings, so the two orders must agree. Reordering either one
  // alone would pair values with the wrong encoding.
  std::vector<float> in[6];
};

// The two 6D forms hold the first two matrix columns, one column after the other or row by row.
// For 90 degrees about z the columns are (0,1,0) and (-1,0,0), giving {0,1,0,-1,0,0} and
// {0,-1,1,0,0,0}.
const Rotation kTable[] = {
    {"identity",
     {{0, 0, 0, 1}, {1, 0, 0, 0}, {0, 0, 0}, {1, 0, 0, 0, 1, 0}, {1, 0, 0, 1, 0, 0}, {0, 0, 0}}},
    {"90 deg about z",
     {{0, 0, kS, kS},
      {kS, 0, 0, kS},
      {0, 0, float(kPi / 2)},
      {0, 1, 0, -1, 0, 0},
      {0, -1, 1, 0, 0, 0},
      {0, 0, float(kPi / 2)}}},
    {"120 deg about (1,1,1)",
     {{0.5f, 0.5f, 0.5f, 0.5f},
      {0.5f, 0.5f, 0.5f, 0.5f},
      {1.2091996f, 1.2091996f, 1.2091996f},
      {0, 1, 0, 0, 0, 1},
      {0, 0, 1, 0, 0, 1},
      {float(kPi / 2), 0, float(kPi / 2)}}},
    {"-60 deg about x",
     {{-0.5f, 0, 0, 0.8660254f},
      {0.8660254f, -0.5f, 0, 0},
      {float(-kPi / 3), 0, 0},
      {1, 0, 0, 0, 0.5f, -0.8660254f},
      {1, 0, 0, 0.5f, 0, -0.8660254f},
      {float(-kPi / 3), 0, 0}}},
};

TEST(Geometry, TableOfRotationsConvertsBetweenEveryPair) {
  for (const auto& rot : kTable)
    for (std::size_t a = 0; a < 6; ++a)
      for (std::size_t b = 0; b < 6; ++b)
        expect_near(conv(rot.in[a], kRotationEncodings[a], kRotationEncodings[b]), rot.in[b], 1e-6,
                    std::string(rot.name) + " " + std::string(wire_name(kRotationEncodings[a])) +
                        " -> " + std::string(wire_name(kRotationEncodings[b])));
}

// A reference rotation matrix in 64 bits from axis and angle.
Mat3 reference_matrix(double ax, double ay, double az, double angle) {
  // The axis is scaled to length 1 before the axis-angle formula uses it. A zero axis would divide
  // by zero, so callers must leave it out.
  const double n = std::sqrt(ax * ax + ay * ay + az * az);
  ax /= n, ay /= n, az /= n;
  const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  return {{{float(t * ax * ax + c), float(t * ax * ay - s * az), float(t * ax * az + s * ay)},
           {float(t * ax * ay + s * az), float(t * ay * ay + c), float(t * ay * az - s * ax)},
           {float(t * ax * az - s * ay), float(t * ay * az + s * ax), float(t * az * az + c)}}};
}

TEST(Geometry, RandomRotationsRoundTripThroughEveryPairWithin1e6) {
  std::mt19937 rng(12345);
  // Angles from 0.5 to 2.5 stay clear of 0 and pi, where the axis is hard to recover from a 32-bit
  // matrix.
  std::uniform_real_distribution<double> axis(-1, 1), angle(0.5, 2.5);
  int checked = 0;
  for (int i = 0; i < 300; ++i) {
    const double ax = axis(rng), ay = axis(rng), az = axis(rng), th = angle(rng);
    // Skips axes shorter than about 0.22. The four numbers are already drawn, so a skip does not
    // change what later rounds draw.
    if (ax * ax + ay * ay + az * az < 0.05) continue;
    const Mat3 want = reference_matrix(ax, ay, az, th);
    // Keep away from the gimbal lock of the Euler angles.
    if (std::fabs(want[2][0]) > 0.95f) continue;
    for (E a : kRotationEncodings) {
      // The matrix is the common yardstick: a quaternion and its negative differ in their numbers
      // but give the same matrix.
      const std::vector<float> va = matrix_to(want, a);
      expect_mat(to_matrix(va, a), want, 1e-6, std::string("to/from ") + std::string(wire_name(a)));
      for (E b : kRotationEncodings) {
        const auto vb = conv(va, a, b);
        expect_mat(to_matrix(vb, b), want, 1e-6,
                   std::string(wire_name(a)) + " -> " + std::string(wire_name(b)));
      }
    }
    ++checked;
  }
  // Skipped draws do not count, so this stops the test from passing after checking almost nothing.
  EXPECT_GT(checked, 200);
}

TEST(Geometry, EdgeCases) {
  expect_mat(to_matrix(std::vector<float>{0, 0, 0.7071068f, 0.7071068f}, E::QuatXyzw),
             {{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}}, 1e-6, "quat z90");
  expect_near(conv({0, 0, 0.7071068f, 0.7071068f}, E::QuatXyzw, E::AxisAngle), {0, 0, 1.5707964f},
              1e-6, "z90 aa");
  // A zero quaternion has no direction to normalise and is read as the identity, exactly, in all
  // three target encodings below.
  expect_near(conv({0, 0, 0, 0}, E::QuatXyzw, E::EulerXyz), {0, 0, 0}, 0, "zero quat euler");
  expect_near(conv({0, 0, 0, 0}, E::QuatXyzw, E::QuatWxyz), {1, 0, 0, 0}, 0, "zero quat wxyz");
  expect_near(conv({0, 0, 0, 0}, E::QuatXyzw, E::AxisAngle), {0, 0, 0}, 0, "zero quat aa");
  expect_near(conv({0, 0, 0}, E::AxisAngle, E::QuatXyzw), {0, 0, 0, 1}, 0, "zero aa");
  // Equal encodings without a post rotation return the input as it is, so the length of 2
  // survives. The next check changes encoding and gets 2/2 = 1 for w.
  expect_near(conv({0, 0, 0, 2}, E::QuatXyzw, E::QuatXyzw), {0, 0, 0, 2}, 0,
              "same encoding untouched");
  expect_near(conv({0, 0, 0, 2}, E::QuatXyzw, E::QuatWxyz), {1, 0, 0, 0}, 1e-7,
              "through the matrix");
  // Half the angle has sine 0.7071 and cosine -0.7071, so it is 135 degrees and the full angle is
  // 270 degrees, or 4.712389, not -90 degrees.
  expect_near(conv({0, 0, 0.7071068f, -0.7071068f}, E::QuatXyzw, E::AxisAngle), {0, 0, 4.712389f},
              1e-5, "negative w not folded");
  // With the middle angle at 90 degrees only the first angle minus the third matters. Here 0 - 0.3
  // = -0.3, which is put wholly in the first angle while the third becomes 0.
  auto gimbal =
      matrix_to(to_matrix(std::vector<float>{0, 1.5707964f, 0.3f}, E::EulerXyz), E::EulerXyz);
  expect_near(gimbal, {-0.3f, 1.5707964f, 0}, 1e-3, "gimbal lock");
  // The second column (1,1,0) loses its part along the first, (1,0,0), and becomes (0,1,0). The
  // row-major input below spells the same two columns.
  expect_mat(to_matrix(std::vector<float>{1, 0, 0, 1, 1, 0}, E::Rot6d),
             {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 1e-7, "rot6d orthonormalised");
  expect_mat(to_matrix(std::vector<float>{1, 1, 0, 1, 0, 0}, E::Rot6dRowmajor),
             {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 1e-7, "rot6d_rowmajor orthonormalised");
  // No identity fallback for a zero 6D value: the columns stay zero.
  expect_mat(to_matrix(std::vector<float>{0, 0, 0, 0, 0, 0}, E::Rot6d), {}, 0, "zero rot6d");

  auto id = RotationLiteral::try_from({E::QuatXyzw, {0, 0, 0, 1}});
  ASSERT_TRUE(id);
  // The identity changes nothing but forces the trip through the matrix. Near pi the matrix is
  // almost symmetric, so the axis cannot be read from its antisymmetric part with any accuracy.
  auto pi =
      convert_rotation_with(std::vector<float>{float(kPi), 0, 0}, E::AxisAngle, E::AxisAngle, &*id);
  ASSERT_TRUE(pi);
  expect_near(*pi, {float(kPi), 0, 0}, 1e-5, "near pi through post rotation");

  auto bad = convert_rotation(std::vector<float>{1, 0, 0, 0, 1}, E::Rot6d, E::QuatXyzw);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "expected 6-element rot6d rotation, got shape (5,)");
  // The length is checked on this path too, even though source and target encodings are equal.
  auto bad2 = convert_rotation_with(std::vector<float>{0, 0, 1}, E::QuatXyzw, E::QuatXyzw, &*id);
  ASSERT_FALSE(bad2);
  EXPECT_EQ(bad2.error(), "expected 4-element quat_xyzw rotation, got shape (3,)");
}

TEST(Geometry, PostRotationMultipliesOnTheRight) {
  // M = 90 deg about z, R = 90 deg about x: M x R maps x to y, y to z.
  auto rx = RotationLiteral::try_from({E::AxisAngle, {kPi / 2, 0, 0}});
  ASSERT_TRUE(rx);
  // R leaves x alone and M turns it to y, so the first column is (0,1,0). The opposite order would
  // give (0,0,1) and fail.
  auto out = convert_rotation_with(std::vector<float>{0, 0, kS, kS}, E::QuatXyzw, E::Rot6d, &*rx);
  ASSERT_TRUE(out);
  expect_near(*out, {0, 1, 0, 0, 0, 1}, 1e-6, "M x R");
  // Even with equal encodings the value goes through the matrix.
  auto same = convert_rotation_with(std::vector<float>{0, 0, 0, 2}, E::QuatXyzw, E::QuatXyzw, &*rx);
  ASSERT_TRUE(same);
  expect_near(*same, {kS, 0, 0, kS}, 1e-6, "normalised through the matrix");
}

TEST(RotationLiterals, ChecksAndMatrix) {
  auto inf = RotationLiteral::try_from({E::EulerXyz, {0, INFINITY, 0}});
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error(), "post_rotate: value inf must be finite");
  auto nan = RotationLiteral::try_from({E::EulerXyz, {NAN, 0, 0}});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error(), "post_rotate: value NaN must be finite");
  // Values too large for 32 bits make a matrix of infinities, never a rotation.
  auto huge = RotationLiteral::try_from({E::Rot6d, {1e39, 0, 0, 0, 1, 0}});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(),
            "post_rotate: \"rot6d\" value [1e39, 0.0, 0.0, 0.0, 1.0, 0.0] is not a rotation (its "
            "columns are not "
            "orthonormal)");
  // The given columns are (0,1,0) and (-1,0,0). Their cross product (0,0,1) completes the matrix,
  // which is stored row by row.
  auto lit = RotationLiteral::try_from({E::Rot6dRowmajor, {0, -1, 1, 0, 0, 0}});
  ASSERT_TRUE(lit);
  EXPECT_EQ(lit->matrix(), (std::array<float, 9>{0, -1, 0, 1, 0, 0, 0, 0, 1}));
  // A quaternion literal need not have length 1: w = 2 is normalised to the exact identity.
  auto q = RotationLiteral::try_from({E::QuatWxyz, {2, 0, 0, 0}});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->matrix(), (std::array<float, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

TEST(AcceptSets, WireNamesKeepTheWrittenText) {
  auto v = parse_json(R"(["quat_wxyz","my_quat"," rot6d","quat_wxyz"])");
  ASSERT_TRUE(v);
  auto s = read_encoding_accept_set(*v);
  ASSERT_TRUE(s);
  // Four names become three because the repeated one is dropped, with first appearances kept in
  // order. Unknown names stay in the set, and the leading space is not trimmed.
  EXPECT_EQ(s->wire_names(), (std::vector<std::string>{"quat_wxyz", "my_quat", " rot6d"}));
  EXPECT_TRUE(s->entries[0].recognized());
  EXPECT_FALSE(s->entries[1].recognized());
  auto f = read_fit_accept_set(Json::string(""));
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->entries[0].recognized());
  EXPECT_EQ(WireVocab<FitMode>::from_wire("pad"), FitMode::Pad);
  // Names match by exact case, so the capital Q is not recognised.
  EXPECT_FALSE(WireVocab<RotationEncoding>::from_wire("Quat_xyzw"));
  EXPECT_EQ(read_encoding_accept_set(Json::object({})).error(),
            "invalid type: map, expected an encoding name or a non-empty list of encoding names");
}

}  // namespace
}  // namespace tovrel::adapters::geometry_test
