// The state transform: pieces, conversions, padding, dtype and reshape.
#include <functional>

#include "tovrel/adapters/apply/state.hpp"

#include "transform_util.hpp"

namespace tovrel::adapters::transform_state_test {
namespace {

using namespace testing;

// Sets nothing but the source, so slicing, range, scale and rotation stay at their defaults until
// a case changes them.
StatePiece feature(const std::string& p) {
  StatePiece s;
  s.source = FeatureSource{path(p)};
  return s;
}
// `dim` says how often the value is repeated: 0.5 with dim 3 gives three elements. With no dim the
// piece adds no elements at all, as the "constant without dim" row expects.
StatePiece constant(double v, std::optional<std::uint32_t> dim) {
  StatePiece s;
  s.source = ConstantSource{v};
  s.dim = dim;
  return s;
}
// The placement "proprio" shows up in expected messages such as the pad_to error, so renaming it
// breaks those rows. The dtype is only a starting value that cases may replace.
StatePlan plan_of(std::vector<StatePiece> pieces) {
  StatePlan p;
  p.placement = path("proprio");
  p.pieces = std::move(pieces);
  p.dtype = "float32";
  return p;
}
// The values follow the order of the encoding: for QuatXyzw the scalar part comes last, so {0, 0,
// 0, 1} is the identity rotation.
RotationLiteral literal(RotationEncoding e, std::vector<double> v) {
  auto r = RotationLiteral::try_from(RotationLiteralWire{e, std::move(v)});
  EXPECT_TRUE(r.has_value());
  return *r;
}

// `plan` is a function, so each plan is built when its row runs. The lambdas refer to helpers
// local to the test, which is fine because the table is also run inside that test.
struct Case {
  std::string name;
  std::function<StatePlan()> plan;
  std::string expected;
};

TEST(TransformState, CaseTable) {
  // The data is chosen for the rows below: "x" has a negative value and one above 1, "q" is a
  // quaternion of length 2 so that normalising shows, and "six" has a count that divides by 2 but
  // not by 4. There must be no entry "t" and no "qvel" under "arm".
  const ObsMap o = obs({{"x", Value::tensor(f32({-1, 0, 1, 3}))},
                        {"arm", map({{"qpos", Value::tensor(f32({1, 2, 3}))}})},
                        {"state", Value::tensor(f32({0, 1, 2, 3, 4, 5, 6, 7}))},
                        {"q", Value::tensor(f32({0, 0, 0, 2}))},
                        {"s", num(1.5)},
                        {"six", list({num(1), num(2), num(3), num(4), num(5), num(6)})}});
  // Takes the piece by value and hands back the edited copy, which lets a case adjust a piece
  // inside an expression.
  auto with = [](StatePiece p, const std::function<void(StatePiece&)>& f) {
    f(p);
    return p;
  };
  // The edit runs after `plan_of`, so it can override the default dtype as well as set padding,
  // reshape or container.
  auto plan_with = [](std::vector<StatePiece> pieces, const std::function<void(StatePlan&)>& f) {
    StatePlan p = plan_of(std::move(pieces));
    f(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"constant", [&] { return plan_of({constant(0.5, 3)}); }, "float32[3]{0.5, 0.5, 0.5}"},
      {"constant without dim",
       [&] {
         return plan_of({constant(0.5, std::nullopt), feature("s")});
       },
       "float32[1]{1.5}"},
      {"range map, no clamp",
       [&] {
         return plan_of({with(feature("x"), [](StatePiece& p) {
           // `env_range` is the source and `range` the target. The last element maps as (3 - -1) /
           // 2 * 1 + 0 = 2, which lies above the target's end and is kept.
           p.env_range = Range{-1, 1};
           p.range = Range{0, 1};
         })});
       },
       "float32[4]{0, 0.5, 1, 2}"},
      {"zero width range",
       [&] {
         return plan_of({with(feature("x"), [](StatePiece& p) {
           // The source width is 2 - 2 = 0, and mapping would divide by it, so an error is
           // expected instead of infinities.
           p.env_range = Range{2, 2};
           p.range = Range{0, 1};
         })});
       },
       "ERR source range for an affine map has zero width"},
      {"equal zero width ranges pass",
       [&] {
         return plan_of({with(feature("x"), [](StatePiece& p) {
           // Identical ranges need no mapping, so the zero width is never divided by and the
           // values come through unchanged.
           p.env_range = Range{2, 2};
           p.range = Range{2, 2};
         })});
       },
       "float32[4]{-1, 0, 1, 3}"},
      {"zero width on an empty selection",
       [&] {
         return plan_of({with(feature("x"), [](StatePiece& p) {
           // Index 9 selects nothing from four elements, yet the range is still checked. A bad
           // range is therefore reported whatever the observation holds.
           p.index = 9;
           p.env_range = Range{2, 2};
           p.range = Range{0, 1};
         })});
       },
       "ERR source range for an affine map has zero width"},
      {"scale", [&] { return plan_of({with(feature("s"), [](StatePiece& p) { p.scale = 2; })}); },
       "float32[1]{3}"},
      {"offset", [&] { return plan_of({with(feature("s"), [](StatePiece& p) { p.offset = 1; })}); },
       "float32[1]{2.5}"},
      {"scale and offset",
       [&] {
         return plan_of({with(feature("s"), [](StatePiece& p) {
           // Scale comes before offset: 1.5 * -2 + 0.5 = -2.5. The other order would give (1.5 +
           // 0.5) * -2 = -4.
           p.scale = -2;
           p.offset = 0.5;
         })});
       },
       "float32[1]{-2.5}"},
      {"index beyond the end",
       [&] {
         return plan_of({with(feature("arm.qpos"), [](StatePiece& p) {
           // The width promises one element, but index 5 lies past the three available. The
           // mismatch of 1 against 0 is an error, so the state can't silently become shorter.
           p.index = 5;
           p.width = 1;
         })});
       },
       "ERR state piece 'arm.qpos' resolved to 1 dims but the runtime observation yields 0"},
      {"index",
       [&] {
         return plan_of({with(feature("arm.qpos"), [](StatePiece& p) {
           p.index = 1;
           p.width = 1;
         })});
       },
       "float32[1]{2}"},
      {"dim keeps a prefix",
       [&] { return plan_of({with(feature("arm.qpos"), [](StatePiece& p) { p.dim = 2; })}); },
       "float32[2]{1, 2}"},
      {"dim above the length",
       [&] { return plan_of({with(feature("arm.qpos"), [](StatePiece& p) { p.dim = 5; })}); },
       "float32[3]{1, 2, 3}"},
      {"split field",
       [&] {
         return plan_of({with(feature("state"), [](StatePiece& p) {
           // The field covers the half-open span [3, 3 + 4), which is elements 3 to 6 of the
           // eight.
           p.split_offset = 3;
           p.source_dim = 4;
         })});
       },
       "float32[4]{3, 4, 5, 6}"},
      {"split field past the end",
       [&] {
         return plan_of({with(feature("arm.qpos"), [](StatePiece& p) {
           // The end is 1 + 4 = 5, beyond the 3 elements. Unlike `dim`, which accepts a shorter
           // source, a split field must fit completely.
           p.split_offset = 1;
           p.source_dim = 4;
         })});
       },
       "ERR state layout field 'arm.qpos' needs indices [1, 5) but the runtime observation has "
       "only 3 elements"},
      {"split field to the end",
       [&] { return plan_of({with(feature("state"), [](StatePiece& p) { p.split_offset = 6; })}); },
       "float32[2]{6, 7}"},
      {"split offset beyond the end",
       [&] {
         // With no `source_dim` the field runs to the end of the source. Offset 4 is already past
         // the 3 elements, so it is refused and reported as the empty span [4, 4).
         return plan_of({with(feature("arm.qpos"), [](StatePiece& p) { p.split_offset = 4; })});
       },
       "ERR state layout field 'arm.qpos' needs indices [4, 4) but the runtime observation has "
       "only 3 elements"},
      {"pad", [&] { return plan_with({feature("x")}, [](StatePlan& p) { p.pad_to = 6; }); },
       "float32[6]{-1, 0, 1, 3, 0, 0}"},
      {"pad too small",
       [&] { return plan_with({feature("x")}, [](StatePlan& p) { p.pad_to = 3; }); },
       "ERR state for 'proprio' has 4 dims, more than pad_to=3"},
      {"int32 refuses fractions",
       [&] {
         // The dtype applies to the joined state: the constant 1 would fit int32, but the 1.5 from
         // "s" fails the whole plan.
         return plan_with({constant(1, 1), feature("s")}, [](StatePlan& p) { p.dtype = "int32"; });
       },
       "ERR cannot cast non-integral value 1.5 to int32"},
      {"int8", [&] { return plan_with({feature("x")}, [](StatePlan& p) { p.dtype = "int8"; }); },
       "int8[4]{-1, 0, 1, 3}"},
      {"uint8 range",
       [&] { return plan_with({feature("x")}, [](StatePlan& p) { p.dtype = "uint8"; }); },
       "ERR value -1 is out of range for Uint8"},
      {"unknown dtype",
       [&] { return plan_with({feature("x")}, [](StatePlan& p) { p.dtype = "float8"; }); },
       "ERR unsupported state dtype \"float8\""},
      {"reshape -1",
       [&] { return plan_with({feature("six")}, [](StatePlan& p) {
               // The -1 is worked out from the rest: 6 / 2 = 3.
               p.reshape = {{-1, 2}};
             }); },
       "float32[3, 2]{1, 2, 3, 4, 5, 6}"},
      {"reshape two -1",
       [&] { return plan_with({feature("six")}, [](StatePlan& p) {
               p.reshape = {{-1, -1}};
             }); },
       "ERR reshape allows at most one -1 dimension"},
      {"reshape mismatch",
       [&] { return plan_with({feature("six")}, [](StatePlan& p) { p.reshape = {{4}}; }); },
       "ERR cannot reshape 6 elements into [4]"},
      {"reshape -1 does not divide",
       [&] { return plan_with({feature("six")}, [](StatePlan& p) {
               // 6 / 4 leaves a remainder, so no size for the -1 fits. The message shows the shape
               // as requested, with the -1 in it.
               p.reshape = {{-1, 4}};
             }); },
       "ERR cannot reshape 6 elements into [-1, 4]"},
      {"reshape -1 beside 0",
       [&] { return plan_with({feature("six")}, [](StatePlan& p) {
               // The known dimensions multiply to 0, so the -1 can't be found by division. This
               // has to be caught before dividing.
               p.reshape = {{0, -1}};
             }); },
       "ERR cannot reshape 6 elements into [0, -1]"},
      {"reshape negative",
       [&] { return plan_with({feature("six")}, [](StatePlan& p) {
               // Only -1 stands for an inferred size; other negative numbers are rejected by
               // themselves, before any comparison of element counts.
               p.reshape = {{-2, 3}};
             }); },
       "ERR invalid reshape dimension -2"},
      {"reshape overflow",
       [&] {
         return plan_with({feature("six")}, [](StatePlan& p) {
           // 2^40 * 2^40 = 2^80 doesn't fit in 64 bits. A wrapped product could look like a valid
           // count, so the overflow gets its own error.
           p.reshape = {{1LL << 40, 1LL << 40}};
         });
       },
       "ERR reshape dimensions [1099511627776, 1099511627776] overflow"},
      {"list container is flat",
       [&] {
         return plan_with({constant(1, 2), constant(2, 2)}, [](StatePlan& p) {
           // The 2 x 2 shape has no effect on a list container: the result is one list of four
           // numbers, not two lists of two.
           p.reshape = {{2, 2}};
           p.container = StateContainer::List;
         });
       },
       "[Number(1.0), Number(1.0), Number(2.0), Number(2.0)]"},
      {"list container of float64",
       [&] {
         return plan_with({feature("s")}, [](StatePlan& p) {
           p.dtype = "float64";
           p.container = StateContainer::List;
         });
       },
       "[Number(1.5)]"},
      {"equal encodings pass",
       [&] {
         return plan_of({with(feature("q"), [](StatePiece& p) {
           // With equal encodings and no post rotation the values skip the rotation code, so the
           // quaternion keeps its length of 2.
           p.env_encoding = RotationEncoding::QuatXyzw;
           p.encoding = RotationEncoding::QuatXyzw;
         })});
       },
       "float32[4]{0, 0, 0, 2}"},
      {"post rotation normalises",
       [&] {
         return plan_of({with(feature("q"), [&](StatePiece& p) {
           p.env_encoding = RotationEncoding::QuatXyzw;
           p.encoding = RotationEncoding::QuatXyzw;
           // Even an identity post rotation sends the values through the rotation code, which
           // normalises them: 2 becomes 1. Compare the row above, where nothing is rotated.
           p.post_rotate = literal(RotationEncoding::QuatXyzw, {0, 0, 0, 1});
         })});
       },
       "float32[4]{0, 0, 0, 1}"},
      {"rotation conversion",
       [&] {
         return plan_of({with(feature("q"), [](StatePiece& p) {
           // Four values go in and six come out. {0, 0, 0, 2} is a scaled identity rotation, so
           // the result is the first two axes of the identity matrix, (1, 0, 0) and (0, 1, 0).
           p.env_encoding = RotationEncoding::QuatXyzw;
           p.encoding = RotationEncoding::Rot6d;
         })});
       },
       "float32[6]{1, 0, 0, 0, 1, 0}"},
      {"rotation width",
       [&] {
         return plan_of({with(feature("arm.qpos"), [](StatePiece& p) {
           // The source has three elements where a quaternion needs four, so the conversion stops
           // before doing any arithmetic on them.
           p.env_encoding = RotationEncoding::QuatXyzw;
           p.encoding = RotationEncoding::Rot6d;
         })});
       },
       "ERR expected 4-element quat_xyzw rotation, got shape (3,)"},
      {"missing source",
       [&] {
         // The constant ahead of the bad piece doesn't rescue the plan. The message shows only the
         // path below the top entry "arm", hence 'qvel' and not 'arm.qvel'.
         return plan_of({constant(1, 1), feature("arm.qvel")});
       },
       "ERR observation path 'qvel' is missing key 'qvel'; available: ['qpos']"},
      {"text source", [&] { return plan_of({feature("t")}); },
       "ERR observation is missing entry 't' for source 't'; available: ['arm', 'q', 's', 'six', "
       "'state', 'x']"},
      {"concatenation order",
       [&] {
         // The pieces are joined in plan order, not by kind or name: 1.5 from "s", the constant 9,
         // then the three values of "arm.qpos".
         return plan_of({feature("s"), constant(9, 1), feature("arm.qpos")});
       },
       "float32[5]{1.5, 9, 1, 2, 3}"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(apply_state(c.plan(), o)), c.expected) << c.name;
}

TEST(TransformState, ArithmeticIsThirtyTwoBit) {
  // 0.1 is rounded to 32 bits before use, and every step rounds to 32 bits.
  StatePiece p = feature("v");
  p.env_range = Range{0.1, 0.7};
  p.range = Range{-0.3, 1.9};
  p.scale = 1.1;
  p.offset = 0.3;
  const ObsMap o = obs({{"v", Value::tensor(f32({0.25, 0.6}))}});
  auto v = apply_state(plan_of({p}), o);
  // Stops here on an error, because the loop below reads the tensor inside the result.
  ASSERT_TRUE(v) << v.error();
  for (std::size_t i = 0; i < 2; ++i) {
    const float x = i == 0 ? 0.25f : 0.6f;
    // The bounds are rounded to float first and the widths are taken from the rounded values.
    // Computing 0.7 - 0.1 in double and rounding afterwards could differ in the last bit.
    const float a = 0.1f, w = 0.7f - a, c = -0.3f, dc = 1.9f - c;
    // Each step is stored back into a float, in the order subtract, divide, multiply, add, then
    // scale and offset. Merging or reordering steps here may change the rounding and break the
    // exact comparison.
    float y = (x - a) / w;
    y = y * dc;
    y = y + c;
    y = y * 1.1f;
    y = y + 0.3f;
    // Compared exactly on purpose: a tolerance would also accept a result computed in 64 bits.
    EXPECT_EQ(f32_at(*v->as_tensor(), i), y) << i;
  }
}

}  // namespace
}  // namespace tovrel::adapters::transform_state_test
