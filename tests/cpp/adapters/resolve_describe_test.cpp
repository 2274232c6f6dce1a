/*
 * Builds adapter plans by hand and checks the exact text describe_adapter prints for them, plus
 * the notes adapter_advisories derives from the same kind of plan. The helpers one_line and
 * segment_line wrap a single input or action segment in an otherwise default plan and strip the
 * headings, leaving one line to compare. Number spelling is part of what is pinned: an image
 * normalize prints [-1, 1] while an action range prints (-1.0, 1.0).
 */
#include <gtest/gtest.h>

#include "resolve_util.hpp"

namespace tovrel::adapters {
namespace {

using namespace testing;

NodePath key(const std::string& k) { return NodePath{}.push_key(k); }

// Sets resample and dtype explicitly, so a test's expected text changes through the fields it
// touches. In the bound cases below the dtype is printed even when untouched, while the resample
// name appears just beside a resize.
ImagePlan bound_image(const std::string& at, const std::string& from) {
  ImagePlan p;
  p.placement = key(at);
  p.source = FeatureSource{key(from)};
  p.resample = "bilinear";
  p.dtype = "uint8";
  return p;
}

// Cuts a 15-character head and an 8-character tail, so a line of n characters comes from a
// description of n + 23. The plan has no segments and no clip, which is why the text ends at the
// action heading. Both checks are non-fatal, so the cut is still made after a mismatch.
std::string one_line(const ObsPlan& input) {
  ResolvedAdapter plan;
  plan.inputs.push_back(input);
  const std::string d = describe_adapter(plan);
  const std::string head = "observation:\n  ";
  const std::string tail = "\naction:";
  EXPECT_EQ(d.substr(0, head.size()), head);
  EXPECT_EQ(d.substr(d.size() - tail.size()), tail);
  return d.substr(head.size(), d.size() - head.size() - tail.size());
}

// Skips the 23-character prefix by length without comparing it, which relies on the plan having no
// inputs between the two headings.
std::string segment_line(const ActionSegment& s) {
  ResolvedAdapter plan;
  plan.action.segments.push_back(s);
  const std::string d = describe_adapter(plan);
  return d.substr(std::string("observation:\naction:\n  ").size());
}

TEST(Describe, ImageStepsInOrder) {
  ImagePlan p = bound_image("cam", "front");
  p.render = Pair{480, 640};
  p.source_layout = ImageLayout::Chw;
  p.flip = true;
  p.jpeg_quality = 75;
  // An area fraction of 0.25 is a side fraction of 0.5, its square root, and half of the 480x640
  // render is the 240x320 window. The side prints with three decimals, the area as a percentage.
  p.crop = CropPlan{CropKind::Area, 0.25, 0.5, Pair{240, 320}, true};
  p.target = Pair{224, 224};
  p.resample = "lanczos3_aa";
  p.bgr = true;
  p.normalize = Range{-1, 1};
  p.dtype = "float32";
  p.layout = ImageLayout::Chw;
  p.lead_dims = 2;
  p.stack = 3;
  p.offsets = std::vector<std::int32_t>{-2, -1, 0};
  p.stack_pad = StackPad::Black;
  EXPECT_EQ(one_line(p),
            "\"cam\" <- image \"front\" (render 480x640, chw->hwc, flip 180, jpeg q75, crop 0.500 "
            "(slice) (crop 25.0% "
            "area) -> 240x320, resize 224x224 (lanczos3_aa), bgr, normalize [-1, 1], float32, "
            "hwc->chw, +2 lead dims, "
            "stack 3 @[-2,-1,0], pad black)");

  // Without the slice flag the step reads zoom instead of crop, and with no window or target no
  // output size is shown.
  ImagePlan zoom = bound_image("cam", "image");
  zoom.crop = CropPlan{CropKind::Area, 0.25, 0.5, std::nullopt, false};
  zoom.normalize = Range{0, 255.5};
  EXPECT_EQ(
      one_line(zoom),
      "\"cam\" <- image \"image\" (zoom 0.500 (crop 25.0% area), normalize [0, 255.5], uint8)");
  ImagePlan side = bound_image("cam", "image");
  side.crop = CropPlan{CropKind::Side, 0, 0.8, std::nullopt, false};
  EXPECT_EQ(one_line(side), "\"cam\" <- image \"image\" (zoom 0.800, uint8)");

  // The zeros source replaces the bound one, so neither the feature name nor the dtype is printed.
  ImagePlan zeros = bound_image("a\"b", "unused");
  zeros.source = ZerosSource{2, 3, 4};
  EXPECT_EQ(one_line(zeros), "\"a\\\"b\" <- zeros(2x3x4)");
}

TEST(Describe, StatePieces) {
  StatePlan p;
  p.placement = key("s");
  StatePiece rot;
  rot.source = FeatureSource{key("obs").push_key("rot")};
  rot.env_encoding = RotationEncoding::QuatWxyz;
  rot.encoding = RotationEncoding::EulerXyz;
  rot.index = 2;
  StatePiece same;
  same.source = FeatureSource{key("q")};
  same.env_encoding = same.encoding = RotationEncoding::QuatXyzw;
  same.dim = 3;
  StatePiece field;  // a dim equal to the field's own width is not shown
  field.source = FeatureSource{key("v")};
  // The printed slice ends at 4 + 3, giving v[4:7].
  field.split_offset = 4;
  field.source_dim = 3;
  field.dim = 3;
  StatePiece neg;
  neg.source = FeatureSource{NodePath{}.push_index(0)};
  neg.offset = -1.0;
  // -0.0 compares equal to 0.0, yet the expected text keeps it, sign included.
  StatePiece negzero;
  negzero.source = FeatureSource{key("z")};
  negzero.scale = 2e16;
  negzero.offset = -0.0;
  StatePiece big;
  big.source = ConstantSource{1e-5};
  big.width = big.dim = 2;
  p.pieces = {rot, same, field, neg, negzero, big};
  p.pad_to = 32;
  EXPECT_EQ(one_line(p),
            "\"s\" <- concat(obs.rot (quat_wxyz->euler_xyz)[2], q[:3], v[4:7], [0] (-1.0), z "
            "(*2e16 -0.0), "
            "const(2)=1e-5), pad to 32");
}

// A bound key wins over the fill, so "en" does not show in the first line. With no key the fill is
// quoted and escaped, and with neither the line says None.
TEST(Describe, TextAndCustomLines) {
  EXPECT_EQ(one_line(TextPlan{key("t"), key("lang"), std::string("en"), TextContainer::Str}),
            "\"t\" <- text \"lang\"");
  EXPECT_EQ(
      one_line(TextPlan{key("t"), std::nullopt, std::string("say \"hi\""), TextContainer::List}),
      "\"t\" <- text fill \"say \\\"hi\\\"\"");
  EXPECT_EQ(one_line(TextPlan{key("t"), std::nullopt, std::nullopt, TextContainer::Str}),
            "\"t\" <- text fill None");
  EXPECT_EQ(one_line(CustomPlan{NodePath{}, "<root>", "m:f"}), "\"<root>\" <- custom transform");
}

TEST(Describe, ActionLines) {
  // The expected text lists the steps in a fixed order. The threshold 0.5 shows as (-0.5), a
  // subtraction placed before the sign step.
  ActionSegment full;
  full.start = 2;
  full.end = 8;
  full.role = "arm";
  full.model_encoding = RotationEncoding::Rot6d;
  full.env_encoding = RotationEncoding::QuatXyzw;
  full.model_range = Range{-1, 1};
  full.env_range = Range{0, 0.5};
  full.env_scale = 2.5;
  full.env_invert = true;
  full.env_threshold = 0.5;
  full.binary = true;
  full.frame = "world";
  full.reference = "target";
  full.model_scale = 9;  // model-side conversions are not printed
  full.model_invert = true;
  EXPECT_EQ(segment_line(full),
            "\"arm\" <- model[2:8] (rot6d->quat_xyzw) (range (-1.0, 1.0)->(0.0, 0.5)) (*2.5) "
            "(invert) (-0.5) (sign)"
            "@world~target");
  ActionSegment anonymous;
  anonymous.start = 0;
  anonymous.end = 1;
  anonymous.model_encoding = anonymous.env_encoding = RotationEncoding::AxisAngle;
  EXPECT_EQ(segment_line(anonymous), "\"?\" <- model[0:1]");
  ActionSegment opaque;
  opaque.fill = SegmentFill{3, -0.25};
  EXPECT_EQ(segment_line(opaque), "(opaque 3d) <- fill -0.25");
  ActionSegment optional;
  optional.fill = SegmentFill{2, 0};
  optional.role = "grip";
  EXPECT_EQ(segment_line(optional),
            "\"grip\" <- fill 0 (2d; model did not output this optional role)");

  ResolvedAdapter plan;
  plan.action.segments = {optional};
  plan.action.clip = Range{-1, 1e-5};
  EXPECT_EQ(
      describe_adapter(plan),
      "observation:\naction:\n  \"grip\" <- fill 0 (2d; model did not output this optional role)\n"
      "  clip to (-1.0, 1e-5)");
  auto adv = adapter_advisories(plan);
  ASSERT_EQ(adv.size(), 1u);
  EXPECT_EQ(adv[0].tier, AdvisoryTier::Caution);
  EXPECT_EQ(
      adv[0].text,
      "action \"grip\": the model does not output this optional role; fabricating 2 dim(s) of 0");
}

// Padding is reported just for the image that also has a target, since without one there is
// nothing to letterbox. The segment without a role adds no note, unlike the "grip" one above.
TEST(Describe, DerivedAdvisories) {
  ResolvedAdapter plan;
  ImagePlan pad = bound_image("p", "a");
  pad.target = Pair{4, 4};
  pad.fit = FitMode::Pad;
  ImagePlan pad_no_target = bound_image("q", "a");
  pad_no_target.fit = FitMode::Pad;
  ImagePlan stretch = bound_image("r", "a");
  stretch.target = Pair{4, 4};
  StatePlan state;
  state.placement = key("s");
  StatePiece zero;
  zero.source = ConstantSource{0};
  zero.width = zero.dim = 1;
  zero.zero_filled = true;
  // Same constant 0 but not flagged as filled in, so the count in the note is 2 and not 3.
  StatePiece fixed = zero;
  fixed.zero_filled = false;
  state.pieces = {zero, fixed, zero};
  ActionSegment opaque;
  opaque.fill = SegmentFill{1, 0};
  plan.inputs = {pad, pad_no_target, stretch, state};
  plan.action.segments = {opaque};
  auto adv = adapter_advisories(plan);
  ASSERT_EQ(adv.size(), 2u);
  EXPECT_EQ(adv[0].tier, AdvisoryTier::Info);
  EXPECT_EQ(adv[0].text, "image \"p\": aspect pad adds letterbox borders");
  EXPECT_EQ(adv[1].text, "state \"s\": 2 component(s) zero-filled for an absent env role");
}

}  // namespace
}  // namespace tovrel::adapters
