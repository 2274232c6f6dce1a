// The action transform: segments, conversions in their order, the sign map
// and the clamps.
#include <cmath>
#include <functional>
#include <limits>

#include "tovrel/adapters/apply/action.hpp"

#include "transform_util.hpp"

namespace tovrel::adapters::transform_action_test {
namespace {

using namespace testing;

// Builds a segment over the model dimensions [start, end), end excluded. The callback sets the
// conversions under test, and fields it leaves alone keep their defaults.
ActionSegment slice(std::uint32_t start, std::uint32_t end,
                    const std::function<void(ActionSegment&)>& f = {}) {
  ActionSegment s;
  s.start = start;
  s.end = end;
  // A default-constructed std::function tests false, which leaves a plain copying segment.
  if (f) f(s);
  return s;
}
// A segment with a fill writes the constant count times and takes nothing from the model action.
ActionSegment fill(std::uint32_t count, double value) {
  ActionSegment s;
  s.fill = SegmentFill{count, value};
  return s;
}
// The width is that of the model's action. The length of the result follows from the segments:
// fill(2, 0.25) gives two values from a 1-dim action.
ActionPlan plan_of(std::uint32_t width, std::vector<ActionSegment> segments,
                   std::optional<Range> clip = std::nullopt) {
  ActionPlan p;
  p.model_width = width;
  p.segments = std::move(segments);
  p.clip = clip;
  return p;
}
Value action(std::vector<double> v) { return Value::tensor(f32(std::move(v))); }

// The float bits of every value, so that -0 and NaN are seen.
std::string bits(const Result<Tensor>& t) {
  if (!t) return "ERR " + t.error().message;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < t->numel(); ++i) {
    const float f = f32_at(*t, i);
    // NaN is unequal to itself and -0 equals 0, so comparing floats would miss both; the text
    // tells them apart.
    out.push_back(std::isnan(f) ? "NaN" : (f == 0 && std::signbit(f)) ? "-0" : float_plain(f));
  }
  return fmt::format("[{}]", fmt::join(out, ", "));
}

struct Case {
  std::string name;
  ActionPlan plan;
  Value action;
  std::string expected;
};

TEST(TransformAction, CaseTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto binary = [](std::optional<double> env_threshold) {
    return slice(0, 3, [=](ActionSegment& s) {
      s.binary = true;
      // The sign turns at this value: 0.7 gives 1, 0.2 gives -1 and 0.5 itself gives 0. When an
      // env threshold of 0 is set as well, 0.5 gives 1 instead.
      s.model_threshold = 0.5;
      s.env_threshold = env_threshold;
    });
  };
  const std::vector<Case> cases = {
      {"width", plan_of(6, {slice(0, 6)}), action({1, 2, 3, 4, 5}),
       "ERR expected 6-dim model action, got shape (5,)"},
      {"fill ignores the model", plan_of(1, {fill(2, 0.25)}), action({9}), "[0.25, 0.25]"},
      {"slices in env order", plan_of(3, {slice(2, 3), fill(1, 7), slice(0, 2)}), action({1, 2, 3}),
       "[3, 7, 1, 2]"},
      {"range remap without clamp",
       plan_of(2, {slice(0, 2,
                         [](ActionSegment& s) {
                           // The map is linear and goes on outside the source range: 0.5 gives
                           // (0.5 + 1) / 2 * 10 = 7.5, and 2 gives 15.
                           s.model_range = Range{-1, 1};
                           s.env_range = Range{0, 10};
                         })}),
       action({0.5, 2}), "[7.5, 15]"},
      {"range remap with clip",
       plan_of(2, {slice(0, 2,
                         [](ActionSegment& s) {
                           s.model_range = Range{-1, 1};
                           s.env_range = Range{0, 10};
                           // The clip works on env values, after the remap: 15 is cut to 10 while
                           // 7.5 stays.
                           s.clip = Range{0, 10};
                         })}),
       action({0.5, 2}), "[7.5, 10]"},
      {"zero width range",
       plan_of(1, {slice(1, 1,
                         [](ActionSegment& s) {
                           // The slice [1, 1) is empty, so no value would be divided by the zero
                           // width. The range is refused all the same.
                           s.model_range = Range{1, 1};
                           s.env_range = Range{0, 1};
                         })}),
       action({0}), "ERR source range for an affine map has zero width"},
      {"binary, no env threshold", plan_of(3, {binary(std::nullopt)}), action({0.7, 0.2, 0.5}),
       "[1, -1, 0]"},
      {"binary, env threshold", plan_of(3, {binary(0.0)}), action({0.7, 0.2, 0.5}), "[1, -1, 1]"},
      {"binary NaN", plan_of(3, {binary(std::nullopt)}), action({nan, -0.0, 0.5}), "[-1, -1, 0]"},
      {"invert flips zero",
       plan_of(1, {slice(0, 1, [](ActionSegment& s) { s.model_invert = true; })}), action({0}),
       "[-0]"},
      {"binary keeps -0",
       plan_of(1, {slice(0, 1,
                         [](ActionSegment& s) {
                           // Inverting 0 gives -0, and the sign map passes a zero through with its
                           // sign.
                           s.model_invert = true;
                           s.binary = true;
                         })}),
       action({0}), "[-0]"},
      {"side order",
       plan_of(1, {slice(0, 1,
                         [](ActionSegment& s) {
                           // On each side scale and inversion come before the threshold, and the
                           // model side comes first. From 1: times 3 is 3, inverted -3, less 1 is
                           // -4; then times 2 is -8, inverted 8, less 1 is 7.
                           s.model_scale = 3;
                           s.model_invert = true;
                           s.model_threshold = 1;
                           s.env_scale = 2;
                           s.env_invert = true;
                           s.env_threshold = 1;
                         })}),
       action({1}), "[7]"},
      {"clip keeps NaN",
       plan_of(2, {slice(0, 2,
                         [](ActionSegment& s) {
                           // The clamp lets NaN through rather than turning it into a bound; -5 is
                           // raised to -1.
                           s.clip = Range{-1, 1};
                         })}),
       action({nan, -5}), "[NaN, -1]"},
      {"plan clip covers fills", plan_of(1, {fill(1, 3), slice(0, 1)}, Range{-1, 1}), action({-2}),
       "[1, -1]"},
      {"rot6d to quaternion",
       plan_of(6, {slice(0, 6,
                         [](ActionSegment& s) {
                           // Changing the encoding changes the width: six values go in and four
                           // come out. The axes (1, 0, 0) and (0, 1, 0) are the identity rotation,
                           // hence the quaternion [0, 0, 0, 1].
                           s.model_encoding = RotationEncoding::Rot6d;
                           s.env_encoding = RotationEncoding::QuatXyzw;
                         })}),
       action({1, 0, 0, 0, 1, 0}), "[0, 0, 0, 1]"},
      {"equal encodings pass",
       plan_of(4, {slice(0, 4,
                         [](ActionSegment& s) {
                           // With equal encodings the values are left alone: a quaternion of
                           // length 2 is not normalized.
                           s.model_encoding = RotationEncoding::QuatXyzw;
                           s.env_encoding = RotationEncoding::QuatXyzw;
                         })}),
       action({0, 0, 0, 2}), "[0, 0, 0, 2]"},
      {"list and map payloads", plan_of(3, {slice(0, 3)}),
       map({{"data", list({num(1), Value::tensor(f32({2, 3}))})}}), "[1, 2, 3]"},
      {"text action", plan_of(1, {slice(0, 1)}), txt("go"),
       "ERR expected a numeric value, got text"},
      {"segment outside the action", plan_of(2, {slice(1, 3)}), action({1, 2}),
       "ERR action segment [1, 3) lies outside the 2-dim model action"},
      {"empty plan", plan_of(0, {}), list({}), "[]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bits(transform_action(c.plan, c.action)), c.expected) << c.name;
}

TEST(TransformAction, ThroughTheAdapterPlan) {
  ResolvedAdapter adapter;
  // 0.3, 0.1 and 0.7 have no exact binary form, so arithmetic in another precision could show up
  // in the last bits.
  adapter.action = plan_of(2, {slice(0, 2, [](ActionSegment& s) {
                             s.model_range = Range{-1, 1};
                             s.env_range = Range{0, 0.3};
                           })});
  auto t = adapter.transform_action(action({0.1, -0.7}));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->dtype(), DType::Float32);
  EXPECT_EQ(t->shape(), (Shape{2}));
  // 32-bit steps with 32-bit constants.
  const float a = -1.0f, w = 1.0f - a, c = 0.0f, dc = 0.3f - c;
  for (std::size_t i = 0; i < 2; ++i) {
    const float x = i == 0 ? 0.1f : -0.7f;
    // Each step is stored as a float, and the division comes before the multiplication: 0.1 gives
    // 1.1 / 2 = 0.55, then 0.165. Another order may round differently, and the comparison below
    // has no tolerance.
    float y = (x - a) / w;
    y = y * dc;
    y = y + c;
    EXPECT_EQ(f32_at(*t, i), y);
  }
}

}  // namespace
}  // namespace tovrel::adapters::transform_action_test
