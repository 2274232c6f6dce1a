/*
 * Checks how an env's declared tags are joined with its observation and action spaces. Each table
 * row gives tags as JSON text and the two spaces; the test body passes them through join, flattens
 * the result with summary and compares the whole text, so order and extra or lacking lines matter
 * as much as values. The tests after the table build tags from structs to reach duplicate and
 * overflow refusals, and read the error kind, which the text leaves out. The last test calls the
 * width, naming and role helpers on their own.
 */
#include <gtest/gtest.h>

#include "resolve_util.hpp"

namespace tovrel::adapters {
namespace {

using namespace testing;

// The text starts with its own space, so a caller can append it without testing for a range: 0 to
// 255 gives " (0.0, 255.0)" and an absent range adds nothing.
std::string pair_text(const std::optional<Range>& r) {
  return r ? fmt::format(" ({}, {})", float_debug(r->min), float_debug(r->max)) : std::string{};
}

// One line per feature, unknown leaf, action component and advisory.
std::string summary(const Result<EnvFeatures>& j) {
  // A refusal becomes one line, and the ERR prefix sets it apart from a joined result. The error
  // kind is not printed, so a test that cares about it has to read it from the result.
  if (!j) return "ERR " + j.error().message;
  // Lines are joined without a final newline, so a join that yields nothing comes out as the empty
  // string, which empty_dict_matches_any_dict expects.
  std::vector<std::string> lines;
  // Features keep the order join stored them in, which is not that of the space:
  // dict_omits_space_keys lists txt before cam in the space, yet cam comes first. The untagged key
  // extra gives no line.
  for (const auto& f : j->features) {
    if (const auto* i = std::get_if<EnvImage>(&f)) {
      // Sizes print as height, width, channels whatever the layout, so a chw space of 3, 20, 30
      // reads 20x30x3. The flip mark and the range bring their own leading space.
      lines.push_back(fmt::format("image {} {} {}x{}x{} {}{}{}", i->path.to_string(), i->role,
                                  i->height, i->width, i->channels, wire_name(i->layout),
                                  i->upside_down ? " flip" : "", pair_text(i->bounds)));
    } else if (const auto* s = std::get_if<EnvState>(&f)) {
      std::string line = fmt::format("state {} {}", s->path.to_string(), s->role);
      // This tests for presence, not for a non-zero value, so the first field of a split still
      // prints @0. Role-less fields give no line but do move the offset: in split_fields, 3 dims
      // plus 2 unnamed ones put the next role at @5.
      if (s->offset) line += fmt::format(" @{}", *s->offset);
      // A zero width is still printed: shape {0} gives dim=0, while the scalar shape {} gives
      // dim=1.
      if (s->dim) line += fmt::format(" dim={}", *s->dim);
      line += pair_text(s->range);
      // An unrecognized encoding name is kept and shown, as enc="bogus", although no width was
      // checked against it.
      if (s->encoding) line += " enc=" + quoted_accept_set(s->encoding);
      if (s->frame) line += " frame=" + *s->frame;
      lines.push_back(line);
    } else {
      const auto& t = std::get<EnvText>(f);
      lines.push_back(fmt::format("text {} {}", t.path.to_string(), t.role));
    }
  }
  for (const auto& u : j->unknown)
    lines.push_back(
        fmt::format("unknown {} {} {}", u.path.to_string(), u.kind, u.role ? *u.role : "-"));
  // A component without a role prints as opaque. Its width still counts: in
  // action_ranges_and_opaque, 3 + 1 + 1 fills a space of 5.
  for (const auto& c : j->action.components)
    lines.push_back(
        fmt::format("act {} {}{}", c.role ? *c.role : "opaque", c.dim, pair_text(c.range)));
  if (j->action.clip) lines.push_back("clip" + pair_text(j->action.clip));
  // Advisories come last, in stored order. registry_advisories_in_order fixes it: the shape hint
  // for the image leads although that image is the last feature, then the role notes for
  // observations, then the one for the action.
  for (const auto& a : j->advisories)
    lines.push_back(std::string(tier_name(a.tier)) + ": " + a.text);
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The table fills this by position, so a field added or moved in the middle shifts the values of
// the rows.
struct JoinCase {
  std::string name;
  std::string tags;
  SpaceView obs;
  SpaceView act;
  std::string expected;
};
// GoogleTest prints a parameter with this operator when it exists and falls back to raw bytes
// otherwise, so a failing row is reported by its name.
std::ostream& operator<<(std::ostream& os, const JoinCase& c) { return os << c.name; }

class Join : public ::testing::TestWithParam<JoinCase> {};

TEST_P(Join, FeaturesOrRefusal) {
  const auto& c = GetParam();
  EXPECT_EQ(summary(join(tags(c.tags), c.obs, c.act)), c.expected);
}

// Width zero matches tags that declare no action components, since component dims have to sum to
// the action width. Observation rows use it so that the action side adds neither a line nor an
// error.
const SpaceView kNoAction = box({0});
// Rows splice this fragment into larger trees or use it as the whole tree. It names no layout, and
// the images made from it are expected as hwc.
const std::string kImg = R"({"type":"image","role":"image/primary"})";
// Tail of the role advice, starting with a space because rows put the quoted role in front of it.
const std::string kRegistry =
    " is not in the role registry; it resolves only when the env and model agree on its exact "
    "string. Prefer a "
    "blessed role, mark it intentionally non-standard with an `x/` prefix, or -- for dims no model "
    "reads -- use a "
    "role-less (opaque) actuator";

// Several rows turn on which bounds count. A tag range of 0 to 1 is refused against bounds of 0 to
// 2 on both dims, but kept when the lows are {0, -5} and the highs {1, 5}, because these differ
// per dim and offer no single range to compare. An upper bound of 1.0000001 passes as 1. Split
// fields look only at their own slice of the bounds. Precedence is fixed too: a bad observation
// leaf is reported ahead of a bad action space.
INSTANTIATE_TEST_SUITE_P(
    Cases, Join,
    ::testing::Values(
        JoinCase{
            "dict_omits_space_keys",
            tags_doc(R"({"cam":)" + kImg + R"(,"txt":{"type":"text","role":"text/instruction"}})"),
            dict({{"extra", box({2})},
                  {"txt", kind(SpaceViewKind::Text)},
                  {"cam", image_box(48, 64, 3)}}),
            kNoAction,
            "image cam image/primary 48x64x3 hwc (0.0, 255.0)\ntext txt text/instruction"},
        JoinCase{
            "unresolved_key", tags_doc(R"({"cam":)" + kImg + "}"),
            dict({{"rgb", image_box(4, 4, 3)}}), kNoAction,
            R"(ERR observation key "cam" does not resolve to a leaf of the observation space)"},
        JoinCase{
            "unresolved_nested_key", tags_doc(R"({"a":{"b c":)" + kImg + "}}"),
            dict({{"a", dict({})}}), kNoAction,
            R"(ERR observation key "a.b c" does not resolve to a leaf of the observation space)"},
        JoinCase{
            "dict_over_box", tags_doc(R"({"cam":)" + kImg + "}"), image_box(4, 4, 3), kNoAction,
            R"(ERR observation "<root>" is tagged as a Dict space but the space is a 3-D Box)"},
        JoinCase{"empty_dict_matches_any_dict", tags_doc("{}"), dict({{"x", box({1})}}), kNoAction,
                 ""},
        JoinCase{
            "tuple_over_dict", tags_doc("[" + kImg + "]"), dict({}), kNoAction,
            R"(ERR observation "<root>" is tagged as a Tuple space but the space is a Dict space)"},
        JoinCase{"tuple_arity", tags_doc(R"({"t":[)" + kImg + "]}"),
                 dict({{"t", tuple({image_box(2, 2, 3), box({1})})}}), kNoAction,
                 R"(ERR observation tuple at "t" declares 1 item(s) but the space has 2)"},
        JoinCase{"tuple_items_in_order",
                 tags_doc(R"([{"type":"state","role":"proprio/gripper"},)" + kImg + "]"),
                 tuple({kind(SpaceViewKind::Discrete), image_box(2, 2, 3)}), kNoAction,
                 "state [0] proprio/gripper dim=1\nimage [1] image/primary 2x2x3 hwc (0.0, 255.0)"},
        JoinCase{
            "image_over_2d_box", tags_doc(kImg), box({64, 64}), kNoAction,
            R"(ERR observation "<root>" is tagged as an image (3-D Box) but the space is a 2-D Box)"},
        JoinCase{
            "image_over_discrete", tags_doc(kImg), kind(SpaceViewKind::Discrete), kNoAction,
            R"(ERR observation "<root>" is tagged as an image (3-D Box) but the space is a Discrete space)"},
        JoinCase{"image_chw_flip_unbounded",
                 tags_doc(R"({"type":"image","role":"x/cam","layout":"chw","upside_down":true})"),
                 box({3, 20, 30}), kNoAction, "image <root> x/cam 20x30x3 chw flip"},
        JoinCase{"image_elementwise_equal_bounds_are_uniform", tags_doc(kImg),
                 box_el({1, 1, 2}, {0, 0}, {1, 1}), kNoAction,
                 "image <root> image/primary 1x1x2 hwc (0.0, 1.0)"},
        JoinCase{"image_negative_dim_reads_zero", tags_doc(kImg), box({-1, 4, 3}), kNoAction,
                 "image <root> image/primary 0x4x3 hwc"},
        JoinCase{"hwc_looks_like_chw", tags_doc(kImg), image_box(3, 224, 224), kNoAction,
                 "image <root> image/primary 3x224x224 hwc (0.0, 255.0)\n"
                 "info: image \"image/primary\": shape implies 224 channels under layout=hwc; this "
                 "looks like chw "
                 "\u2014 declare layout=\"chw\" if so"},
        JoinCase{"chw_looks_like_hwc",
                 tags_doc(R"({"type":"image","role":"image/primary","layout":"chw"})"),
                 image_box(224, 224, 3), kNoAction,
                 "image <root> image/primary 224x3x224 chw (0.0, 255.0)\n"
                 "info: image \"image/primary\": shape implies 224 channels under layout=chw; this "
                 "looks like hwc "
                 "\u2014 declare layout=\"hwc\" if so"},
        JoinCase{
            "state_widths",
            tags_doc(R"({"a":{"type":"state","role":"x/a"},"b":{"type":"state","role":"x/b"}})"),
            dict({{"a", box({0})}, {"b", box({})}}), kNoAction,
            "state a x/a dim=0\nstate b x/b dim=1"},
        JoinCase{"state_range_within_tolerance",
                 tags_doc(R"({"type":"state","role":"x/s","range":[0,1]})"), box({2}, 0, 1.0000001),
                 kNoAction, "state <root> x/s dim=2 (0.0, 1.0)"},
        JoinCase{
            "state_range_disagrees", tags_doc(R"({"type":"state","role":"x/s","range":[0,1]})"),
            box({2}, 0, 2), kNoAction,
            R"(ERR "<root>" tag range (0.0, 1.0) disagrees with the space's finite bounds (0.0, 2.0))"},
        JoinCase{"state_range_kept_over_differing_bounds",
                 tags_doc(R"({"type":"state","role":"x/s","range":[0,1]})"),
                 box_el({2}, {0, -5}, {1, 5}), kNoAction, "state <root> x/s dim=2 (0.0, 1.0)"},
        JoinCase{"state_range_taken_from_bounds", tags_doc(R"({"type":"state","role":"x/s"})"),
                 box({2}, -1, 1), kNoAction, "state <root> x/s dim=2 (-1.0, 1.0)"},
        JoinCase{"state_infinite_bounds_give_none", tags_doc(R"({"type":"state","role":"x/s"})"),
                 box({2}, -INFINITY, INFINITY), kNoAction, "state <root> x/s dim=2"},
        JoinCase{
            "state_over_text", tags_doc(R"({"type":"state","role":"x/s"})"),
            kind(SpaceViewKind::Text), kNoAction,
            R"(ERR observation "<root>" is tagged as a numeric state but the space is a Text space)"},
        JoinCase{"state_over_multi_kinds",
                 tags_doc(R"([{"type":"state","role":"x/a"},{"type":"state","role":"x/b"}])"),
                 tuple({kind(SpaceViewKind::MultiBinary, {3}),
                        kind(SpaceViewKind::MultiDiscrete, {2, 2})}),
                 kNoAction, "state [0] x/a dim=3\nstate [1] x/b dim=4"},
        JoinCase{
            "state_encoding_width",
            tags_doc(
                R"({"q":{"type":"state","role":"proprio/eef_rot","encoding":["bogus","quat_wxyz"]}})"),
            dict({{"q", box({3})}}), kNoAction,
            R"(ERR state "q" declares encoding quat_wxyz (4 dims) but the space width is 3)"},
        JoinCase{"state_only_unrecognized_encoding_is_unchecked",
                 tags_doc(R"({"type":"state","role":"x/r","encoding":"bogus"})"), box({5}),
                 kNoAction, "state <root> x/r dim=5 enc=\"bogus\""},
        JoinCase{
            "state_role_dim_law", tags_doc(R"({"pos":{"type":"state","role":"proprio/eef_pos"}})"),
            dict({{"pos", box({4})}}), kNoAction,
            R"(ERR "pos" declares role "proprio/eef_pos", which is 3-D by convention, but its width is 4)"},
        JoinCase{
            "split_fields",
            tags_doc(
                R"({"type":"split","fields":[{"role":"proprio/eef_pos","dim":3,"frame":"world"},{"dim":2},)"
                R"({"role":"proprio/eef_rot","dim":4,"encoding":"quat_xyzw","range":[-1,1]}]})"),
            box_el({9}, {0, 0, 0, 9, 9, -1, -1, -1, -1}, {1, 1, 1, 9, 9, 1, 1, 1, 1}), kNoAction,
            "state <root> proprio/eef_pos @0 dim=3 (0.0, 1.0) frame=world\n"
            "state <root> proprio/eef_rot @5 dim=4 (-1.0, 1.0) enc=\"quat_xyzw\""},
        JoinCase{"split_sum_short",
                 tags_doc(R"({"type":"split","fields":[{"role":"x/a","dim":3}]})"), box({4}),
                 kNoAction,
                 R"(ERR state layout for "<root>" sums to 3 dims but the space width is 4)"},
        JoinCase{
            "split_field_encoding",
            tags_doc(
                R"({"s":{"type":"split","fields":[{"role":"x/r","dim":3,"encoding":"rot6d"}]}})"),
            dict({{"s", box({3})}}), kNoAction,
            R"(ERR state "s" declares encoding rot6d (6 dims) but the space width is 3)"},
        JoinCase{
            "split_field_range",
            tags_doc(
                R"({"type":"split","fields":[{"dim":1},{"role":"x/a","dim":1,"range":[0,2]}]})"),
            box_el({2}, {0, 0}, {1, 1}), kNoAction,
            R"(ERR "<root>" tag range (0.0, 2.0) disagrees with the space's finite bounds (0.0, 1.0))"},
        JoinCase{
            "split_over_dict", tags_doc(R"({"type":"split","fields":[{"role":"x/a","dim":1}]})"),
            dict({}), kNoAction,
            R"(ERR observation "<root>" is tagged as a numeric state but the space is a Dict space)"},
        JoinCase{
            "text_over_box", tags_doc(R"({"type":"text","role":"text/instruction"})"), box({1}),
            kNoAction,
            R"(ERR observation "<root>" is tagged as a text space but the space is a 1-D Box)"},
        JoinCase{"unknown_kinds_kept",
                 tags_doc(R"({"a":{"type":"lidar","role":"x/lidar"},"b":{"type":"depth"}})"),
                 dict({{"b", kind(SpaceViewKind::Text)}, {"a", box({1})}}), kNoAction,
                 "unknown a lidar x/lidar\nunknown b depth -"},
        JoinCase{"action_not_box", tags_doc("{}"), dict({}), kind(SpaceViewKind::Discrete),
                 "ERR the action space must be a flat Box but it is a Discrete space"},
        JoinCase{"action_unspecified", tags_doc("{}"), dict({}), kind(SpaceViewKind::Unspecified),
                 "ERR the action space must be a flat Box but it is an unspecified space"},
        JoinCase{"action_2d_box", tags_doc("{}", R"({"role":"action/joint_pos","dim":6})"),
                 dict({}), box({2, 3}), "act action/joint_pos 6"},
        JoinCase{"action_width", tags_doc("{}", R"({"role":"action/joint_pos","dim":5})"), dict({}),
                 box({6}), "ERR action component dims sum to 5 but the action space width is 6"},
        JoinCase{"action_ranges_and_opaque",
                 tags_doc("{}", R"({"role":"action/delta_eef_pos","dim":3},{"dim":1,"fill":0.5},)"
                                R"({"role":"action/gripper","dim":1,"range":[-1,1]})"),
                 dict({}), box_el({5}, {-2, -2, -2, 0, -1}, {2, 2, 2, 0, 1}),
                 "act action/delta_eef_pos 3 (-2.0, 2.0)\nact opaque 1\nact action/gripper 1 "
                 "(-1.0, 1.0)"},
        JoinCase{
            "actuator_range_disagrees",
            tags_doc("{}", R"({"role":"action/gripper","dim":1,"range":[0,1]})"), dict({}),
            box({1}, -1, 1),
            R"(ERR "action/gripper" tag range (0.0, 1.0) disagrees with the space's finite bounds (-1.0, 1.0))"},
        JoinCase{
            "actuator_encoding_dim",
            tags_doc("{}", R"({"role":"action/delta_eef_rot","dim":3,"encoding":"quat_wxyz"})"),
            dict({}), box({3}),
            R"(ERR action component "action/delta_eef_rot" declares encoding quat_wxyz (4 dims) but its dim is 3)"},
        JoinCase{
            "actuator_custom_encoding_uses_base",
            tags_doc("{}",
                     R"({"role":"x/rot","dim":4,"encoding":{"base":"rot6d","to_base":"m:f"}})"),
            dict({}), box({4}),
            R"(ERR action component "x/rot" declares encoding rot6d (6 dims) but its dim is 4)"},
        JoinCase{
            "actuator_role_dim_law", tags_doc("{}", R"({"role":"action/eef_pos","dim":2})"),
            dict({}), box({2}),
            R"(ERR "action/eef_pos" declares role "action/eef_pos", which is 3-D by convention, but its width is 2)"},
        JoinCase{
            "leaf_error_before_action", tags_doc(kImg), box({2}), kind(SpaceViewKind::Text),
            R"(ERR observation "<root>" is tagged as an image (3-D Box) but the space is a 1-D Box)"},
        JoinCase{
            "registry_advisories_in_order",
            tags_doc(
                R"({"a":{"type":"state","role":"wrist"},"b":{"type":"state","role":"x/fine"},)"
                R"("c":{"type":"text","role":""},"d":{"type":"image","role":"cam","layout":"hwc"}})",
                R"({"role":"grip","dim":1})"),
            dict({{"a", box({1})},
                  {"b", box({1})},
                  {"c", kind(SpaceViewKind::Text)},
                  {"d", box({2, 2, 9})}}),
            box({1}),
            "state a wrist dim=1\nstate b x/fine dim=1\ntext c \nimage d cam 2x2x9 hwc\nact grip "
            "1\n"
            "info: image \"cam\": shape implies 9 channels under layout=hwc; this looks like chw "
            "\u2014 declare "
            "layout=\"chw\" if so\n"
            "info: role \"wrist\"" +
                kRegistry + "\ninfo: role \"\"" + kRegistry + "\ninfo: role \"cam\"" + kRegistry +
                "\ninfo: role \"grip\"" + kRegistry}),
    [](const auto& info) { return info.param.name; });

// A layout field or an action component with only a role and a width.
template <class T>
T part(std::optional<std::string> role, Count dim) {
  // Field and Actuator both have members named role and dim, which is all this template needs of
  // T.
  T t;
  t.role = std::move(role);
  t.dim = dim;
  return t;
}

// Checks the readers already refuse, reached with documents built in code.
TEST(JoinBuilt, DuplicateSplitRoleAndOverflows) {
  SplitLayout split;
  // The dims add up to 3 and the space below is 3 wide, so a width mismatch cannot take the place
  // of the refusal for the repeated p.
  split.fields = {part<Field>("p", 1), part<Field>(std::nullopt, 1), part<Field>("p", 1)};
  EnvTags t;
  t.observation = ObsNode{ObsLeaf{ObsLeafKnown{split}}};
  EXPECT_EQ(summary(join(t, box({3}), box({0}))),
            R"(ERR state layout for "<root>" declares role "p" more than once)");

  SplitLayout wide;
  // With no roles set, a repeated name cannot be the reason for refusal; the total of the 257
  // widths is what has to exceed u32.
  for (int i = 0; i < 257; ++i) wide.fields.push_back(part<Field>(std::nullopt, kCountMax));
  EnvTags w;
  w.observation = ObsNode{ObsLeaf{ObsLeafKnown{wide}}};
  // A space of width 1 would not match the total either, so this also shows the overflow being
  // reported in place of a sum mismatch.
  auto r = join(w, box({1}), box({0}));
  // Ends the test on a success, because the next lines read error().
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::LayoutOverflow);
  EXPECT_EQ(r.error().message, R"(state layout for "<root>" declares dims that overflow u32)");

  EnvTags a;
  // An empty dict joins with the empty dict space below, so the action check is reached. A bad
  // leaf here would be reported first and hide the overflow.
  a.observation = ObsNode{ObsNode::Dict{}};
  for (int i = 0; i < 257; ++i)
    a.action.components.push_back(part<Actuator>(std::nullopt, kCountMax));
  r = join(a, dict({}), box({1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::ActionOverflow);
  EXPECT_EQ(r.error().message, "action component dims overflow u32");

  // An opaque component is copied without any check of its encoding.
  EnvTags o;
  o.observation = ObsNode{ObsNode::Dict{}};
  Actuator opaque = part<Actuator>(std::nullopt, 2);
  // quat_wxyz is 4 wide and the component is 2 wide. With a role such a mismatch is refused, as
  // actuator_encoding_dim shows for a width of 3.
  opaque.encoding = SingleEncoding{RotationEncoding::QuatWxyz};
  o.action.components.push_back(opaque);
  EXPECT_EQ(summary(join(o, dict({}), box({2}))), "act opaque 2");
}

TEST(JoinHelpers, WidthsAndDescriptions) {
  // The product over no dims is 1, so a scalar space counts as one value wide.
  EXPECT_EQ(space_width(box({})), 1u);
  EXPECT_EQ(space_width(box({0, 5})), 0u);
  // A negative dim counts as 0, so the product neither goes negative nor wraps.
  EXPECT_EQ(space_width(box({-3, 5})), 0u);
  // 65536 * 65536 is 4294967296, one more than u32 can hold, so the width stops at the maximum
  // instead of wrapping to 0.
  EXPECT_EQ(space_width(box({65536, 65536})), 4294967295u);
  // The first two dims alone give 2^80, past even 64 bits, yet the answer must be 0. Returning the
  // limit at the first overflow would miss the zero that comes last.
  EXPECT_EQ(space_width(box({1LL << 40, 1LL << 40, 0})), 0u);
  EXPECT_EQ(space_width(box({1LL << 40, 1LL << 40, 1LL << 40})), 4294967295u);
  // The second argument is the rank and shows only in the Box text; the other kinds below pass 1
  // and it leaves no trace.
  EXPECT_EQ(describe_space(SpaceViewKind::Box, 0), "a 0-D Box");
  EXPECT_EQ(describe_space(SpaceViewKind::MultiBinary, 1), "a MultiBinary space");
  EXPECT_EQ(describe_space(SpaceViewKind::MultiDiscrete, 1), "a MultiDiscrete space");
  EXPECT_EQ(describe_space(SpaceViewKind::Tuple, 1), "a Tuple space");
  // Unlike the position role, this one has no fixed width, so 17 passes. Rotation widths are
  // compared with a declared encoding, as in state_encoding_width.
  EXPECT_TRUE(check_role_dim_law("proprio/eef_rot", 17, "p"));  // rotation law
  // A role without a width convention is accepted, not refused.
  EXPECT_TRUE(check_role_dim_law("nobody", 17, "p"));
  // The label is escaped when quoted, so a"b comes out as "a\"b"; its 2 dims break the 3-D
  // convention of the role.
  EXPECT_EQ(
      check_role_dim_law("proprio/eef_pos", 2, "a\"b").error(),
      R"("a\"b" declares role "proprio/eef_pos", which is 3-D by convention, but its width is 2)");
  UnknownRoles unknown{{"x/depth", "depth"}};
  EXPECT_EQ(
      reject_referenced_unknown("x/depth", NodePath{}.push_key("d"), unknown).error(),
      R"(model input "d" needs role "x/depth" but the env declares it as unrecognized observation kind "depth"; upgrade the runtime)");
  // A role that is not in the map passes, so an unrecognized env leaf is a refusal only for a
  // model input that needs its role.
  EXPECT_TRUE(reject_referenced_unknown("x/other", NodePath{}, unknown));
}

}  // namespace
}  // namespace tovrel::adapters
