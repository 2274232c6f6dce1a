/*
 * Runs the whole resolve step, from tags, spaces and a model document to a plan or a refusal, and
 * then checks the plan's queries. Table rows go through resolve_outcome and compare its complete
 * text, so section order, advisories and the choice of the first error are fixed by the expected
 * strings. The tests after the table look at plans directly, for values the text does not show,
 * such as frame sizes, history windows and the observation keys a plan reads. The robot constants
 * feed both the first row and robot_plan, so a change to one of them affects both.
 */
#include <gtest/gtest.h>

#include "resolve_util.hpp"

namespace tovrel::adapters {
namespace {

using namespace testing;

// A robot env: one camera, a split state vector, an instruction and an
// eight-wide action.
const std::string kRobotTags = tags_doc(
    R"({"image":{"type":"image","role":"image/primary"},)"
    R"("state":{"type":"split","fields":[{"role":"proprio/eef_pos","dim":3,"frame":"world"},)"
    R"({"role":"proprio/eef_rot","dim":4,"encoding":"quat_xyzw","frame":"world"},{"role":"proprio/gripper","dim":1}]},)"
    R"("lang":{"type":"text","role":"text/instruction"}})",
    R"({"role":"action/delta_eef_pos","dim":3},{"role":"action/delta_eef_rot","dim":3,"encoding":"axis_angle"},)"
    R"({"role":"action/gripper","dim":1,"range":[0,1],"clip":true},{"dim":1,"fill":0})");
// The state width of 8 has to equal the split in the tags, 3 + 4 + 1. The key extra has no tag,
// which lets the tests show that untagged keys stay out of the plan.
SpaceView robot_obs() {
  return dict({{"image", image_box(480, 480, 3)},
               {"state", box({8})},
               {"lang", kind(SpaceViewKind::Text)},
               {"extra", box({2})}});
}
// Matches the four tagged action components, 3 + 3 + 1 + 1. The last is opaque, and the plan fills
// it with 0 without reading the model.
const SpaceView kRobotAct = box({8});
// The model gives 3 + 6 + 1 = 10 values for 8 env dims: rot6d takes 6 where the env's axis_angle
// takes 3, and the opaque env dim has no output here. That puts the gripper at model[9:10]. Its
// range of -1 to 1 differs from the env's 0 to 1, so the plan remaps it.
const std::string kRobotOutput =
    R"({"role":"action/delta_eef_pos","dim":3},{"role":"action/delta_eef_rot","dim":6,"encoding":"rot6d"},)"
    R"({"role":"action/gripper","dim":1,"range":[-1,1]})";
// The rotation asks for rot6d where the env has quat_xyzw, so 8 state values become 3 + 6 + 1 =
// 10. The frames named here equal those in the tags, so no frame caution arises. The gripper uses
// the short form of a component, a bare role string.
const std::string kRobotInput =
    R"({"cam":{"type":"image","role":"image/primary","height":224,"width":224,"normalize":true},)"
    R"("proprio":{"type":"state","components":[{"role":"proprio/eef_pos","frame":"world"},)"
    R"({"role":"proprio/eef_rot","encoding":"rot6d","frame":"world"},"proprio/gripper"]},)"
    R"("task":{"type":"text","role":"text/instruction"}})";

// Tail of the ad-hoc role message, opening with a space because the quoted role goes in front.
// adhoc_roles expects the text twice per role, once under dropped and once under advisories.
const std::string kAdHoc =
    " that this env does not: an ad-hoc role matches only on the exact string, so it resolves to a "
    "fill here -- use a "
    "registered role, or the \"x/\" namespace to mark it intentionally non-standard";

// Rows fill this by position, so trust has to stay last for its default to let a row leave it out.
struct ResolveCase {
  std::string name;
  std::string tags;
  SpaceView obs;
  SpaceView act;
  // Held as JSON text, like the tags, and read only when the test body runs, so a row can hold a
  // document that is meant to be refused.
  std::string model;
  std::string expected;
  // Only custom_untrusted turns this off. A custom input names an entrypoint and is refused
  // without it, as the pair custom_untrusted and custom_trusted shows.
  bool trust = true;
};
std::ostream& operator<<(std::ostream& os, const ResolveCase& c) { return os << c.name; }

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(Resolve, DescriptionOrRefusal) {
  const auto& c = GetParam();
  // The outcome is the plan's description, followed by an advisories section when there are any,
  // or ERR and the message. describe() alone has no such section, as AdvisoriesListDroppedFirst
  // shows.
  EXPECT_EQ(resolve_outcome(c.tags, c.obs, c.act, c.model, c.trust), c.expected);
}

// Zero wide, so it fits tags without action components and a model that outputs nothing.
const SpaceView kNoAct = box({0});
// Sets no fill, so a row that uses it needs an env text with this role or has to expect a refusal.
const std::string kInstr = R"({"type":"text","role":"text/instruction"})";

// Rows with two faults fix which one is reported: an unrecognized field in the tags comes ahead of
// one in the model and of a join error, and an input that cannot be met comes ahead of a later
// input and of the action. Roles must be unique per kind only: two images may not share one, an
// image and a state may. In the last row 65536 * 65536 * 3 is 12884901888 bytes, more than u32 can
// hold, so the size has to be computed in a wider type to be compared with the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Resolve,
    ::testing::Values(
        ResolveCase{
            "robot", kRobotTags, robot_obs(), kRobotAct, model_doc(kRobotInput, kRobotOutput),
            "observation:\n"
            "  \"cam\" <- image \"image\" (resize 224x224 (bilinear), normalize /255, uint8)\n"
            "  \"proprio\" <- concat(state[0:3]@world, state[3:7] (quat_xyzw->rot6d)@world, "
            "state[7:8])\n"
            "  \"task\" <- text \"lang\"\n"
            "action:\n"
            "  \"action/delta_eef_pos\" <- model[0:3]\n"
            "  \"action/delta_eef_rot\" <- model[3:9] (rot6d->axis_angle)\n"
            "  \"action/gripper\" <- model[9:10] (range (-1.0, 1.0)->(0.0, 1.0))\n"
            "  (opaque 1d) <- fill 0"},
        ResolveCase{"empty", tags_doc("{}"), dict({}), kNoAct, model_doc("{}"),
                    "observation:\naction:"},
        ResolveCase{
            "unrecognized_field_in_tags_first",
            tags_doc(R"({"cam":{"type":"image","role":"image/primary","colour":1,"x-note":2}})"),
            dict({{"cam", box({1})}}), kNoAct,
            model_doc(R"({"a":{"type":"image","role":"image/primary","size":3}})"),
            R"(ERR feature "cam" declares unrecognized field "colour"; upgrade the runtime or drop the field (or prefix it `x-` to mark it ignorable))"},
        ResolveCase{
            "unrecognized_field_in_model", tags_doc("{}", R"({"role":"x/a","dim":1,"ext.k":0})"),
            dict({}), box({1}),
            model_doc(R"({"a":{"type":"image","role":"image/primary","size":3}})"),
            R"(ERR feature "a" declares unrecognized field "size"; upgrade the runtime or drop the field (or prefix it `x-` to mark it ignorable))"},
        ResolveCase{
            "unrecognized_field_in_model_action", tags_doc("{}"), dict({}), kNoAct,
            model_doc("{}", R"({"role":"x/a","dim":1,"gain":2})"),
            R"(ERR action component[0] (role "x/a") declares unrecognized field "gain"; upgrade the runtime or drop the field (or prefix it `x-` to mark it ignorable))"},
        ResolveCase{
            "join_error_passes", tags_doc(R"({"cam":{"type":"image","role":"image/primary"}})"),
            dict({{"rgb", image_box(2, 2, 3)}}), kNoAct, model_doc("{}"),
            R"(ERR observation key "cam" does not resolve to a leaf of the observation space)"},
        ResolveCase{
            "duplicate_env_image_role",
            tags_doc(
                R"({"a":{"type":"image","role":"image/primary"},"b":{"type":"image","role":"image/primary"}})"),
            dict({{"a", image_box(2, 2, 3)}, {"b", image_box(2, 2, 3)}}), kNoAct, model_doc("{}"),
            R"(ERR duplicate env image role "image/primary")"},
        ResolveCase{
            "duplicate_env_state_role",
            tags_doc(
                R"({"a":{"type":"state","role":"x/s"},"b":{"type":"split","fields":[{"role":"x/s","dim":1}]}})"),
            dict({{"a", box({1})}, {"b", box({1})}}), kNoAct, model_doc("{}"),
            R"(ERR duplicate env state role "x/s")"},
        ResolveCase{
            "image_and_state_share_role",
            tags_doc(R"({"a":{"type":"image","role":"x/s"},"b":{"type":"state","role":"x/s"}})"),
            dict({{"a", image_box(2, 2, 3)}, {"b", box({1})}}), kNoAct,
            model_doc(
                R"({"i":{"type":"image","role":"x/s"},"s":{"type":"state","components":["x/s"]}})"),
            "observation:\n  \"i\" <- image \"a\" (uint8)\n  \"s\" <- concat(b)\naction:"},
        ResolveCase{
            "text_fill_without_env_text", tags_doc("{}"), dict({}), kNoAct,
            model_doc(
                R"({"type":"text","role":"text/instruction","fill":"pick","container":"list"})"),
            "observation:\n  \"<root>\" <- text fill \"pick\"\naction:"},
        ResolveCase{
            "text_without_fill", tags_doc("{}"), dict({}), kNoAct, model_doc(kInstr),
            R"(ERR model input "<root>" needs text role "text/instruction" but the env offers [] and no fill is set)"},
        ResolveCase{
            "text_env_offers_other", tags_doc(R"({"t":{"type":"text","role":"x/goal"}})"),
            dict({{"t", kind(SpaceViewKind::Text)}}), kNoAct, model_doc(R"({"q":)" + kInstr + "}"),
            R"(ERR model input "q" needs text role "text/instruction" but the env offers ["x/goal"] and no fill is set)"},
        ResolveCase{
            "text_role_on_unknown_kind",
            tags_doc(R"({"t":{"type":"speech","role":"text/instruction"}})"),
            dict({{"t", box({1})}}), kNoAct,
            model_doc(R"({"type":"text","role":"text/instruction","fill":"x"})"),
            R"(ERR model input "<root>" needs role "text/instruction" but the env declares it as unrecognized observation kind "speech"; upgrade the runtime)"},
        ResolveCase{
            "unknown_env_leaves_dropped",
            tags_doc(
                R"({"d":{"type":"depth","role":"x/depth"},"l":{"type":"lidar"},"t":{"type":"text","role":"text/instruction"}})"),
            dict({{"d", box({1})}, {"l", box({1})}, {"t", kind(SpaceViewKind::Text)}}), kNoAct,
            model_doc(R"({"model_in":{"type":"text","role":"x/goal","fill":""},"z":)" + kInstr +
                      "}"),
            "observation:\n  \"model_in\" <- text fill \"\"\n  \"z\" <- text \"t\"\naction:\n"
            "dropped:\n"
            "  env feature \"d\" (role \"x/depth\"): unrecognized kind \"depth\"; ignored (no "
            "model input requires it)\n"
            "  env feature \"l\" (role \"<none>\"): unrecognized kind \"lidar\"; ignored (no model "
            "input requires it)\n"
            "advisories:\n"
            "  info: env feature \"d\" (role \"x/depth\"): unrecognized kind \"depth\"; ignored "
            "(no model input requires it)\n"
            "  info: env feature \"l\" (role \"<none>\"): unrecognized kind \"lidar\"; ignored (no "
            "model input requires it)"},
        ResolveCase{
            "custom_untrusted", tags_doc("{}"), dict({}), kNoAct,
            model_doc(R"({"c":{"type":"custom","transform":"pkg.mod:fn"}})"),
            R"(ERR custom input "c" references entrypoint "pkg.mod:fn"; pass resolve(..., trust_entrypoints=True) to allow importing it)",
            false},
        ResolveCase{"custom_trusted", tags_doc("{}"), dict({}), kNoAct,
                    model_doc(R"({"c":[{"type":"custom","transform":"pkg.mod:fn"}]})"),
                    "observation:\n  \"c[0]\" <- custom transform\naction:"},
        ResolveCase{
            "unknown_model_leaf_after_others", tags_doc("{}"), dict({}), kNoAct,
            model_doc(
                R"({"a":{"type":"text","role":"x/t","fill":"f"},"b":{"type":"point_cloud"}})"),
            R"(ERR model input "b" is of unrecognized kind "point_cloud"; upgrade the runtime)"},
        ResolveCase{
            "earlier_leaf_fails_first", tags_doc("{}"), dict({}), kNoAct,
            model_doc(R"({"a":{"type":"text","role":"x/t"},"b":{"type":"point_cloud"}})"),
            R"(ERR model input "a" needs text role "x/t" but the env offers [] and no fill is set)"},
        ResolveCase{
            "inputs_before_action", tags_doc("{}", R"({"role":"x/a","dim":1})"), dict({}), box({1}),
            model_doc(R"({"a":{"type":"text","role":"x/t"}})"),
            R"(ERR model input "a" needs text role "x/t" but the env offers [] and no fill is set)"},
        ResolveCase{"action_error_passes", tags_doc("{}", R"({"role":"x/a","dim":1})"), dict({}),
                    box({1}), model_doc("{}", R"({"role":"x/b","dim":1})"),
                    R"(ERR env action needs role "x/a" but the model only outputs ["x/b"])"},
        ResolveCase{
            "adhoc_roles", tags_doc(R"({"cam":{"type":"image","role":"image/primary"}})"),
            dict({{"cam", image_box(4, 4, 3)}}), kNoAct,
            model_doc(
                R"({"a":{"type":"image","role":"wrist","optional":true,"height":2,"width":2,"channels":3},)"
                R"("b":{"type":"state","components":[{"role":"x/gone","optional":true,"dim":1},)"
                R"({"role":"grip","optional":true,"dim":1},{"role":"proprio/gripper","optional":true,"dim":1}]},)"
                R"("c":{"type":"text","role":"text/instruction","fill":"go"}})"),
            "observation:\n  \"a\" <- zeros(2x2x3)\n  \"b\" <- concat(zeros(1), zeros(1), "
            "zeros(1))\n"
            "  \"c\" <- text fill \"go\"\naction:\n"
            "dropped:\n  model declares ad-hoc role \"grip\"" +
                kAdHoc + "\n  model declares ad-hoc role \"wrist\"" + kAdHoc +
                "\nadvisories:\n  info: model declares ad-hoc role \"grip\"" + kAdHoc +
                "\n  info: model declares ad-hoc role \"wrist\"" + kAdHoc +
                "\n  caution: image \"a\": the env provides no source camera; using a blank (zero) "
                "frame"
                "\n  caution: state \"b\": 3 component(s) zero-filled for an absent env role"},
        ResolveCase{
            "only_camera_substitution",
            tags_doc(R"({"front":{"type":"image","role":"x/front","upside_down":true}})"),
            dict({{"front", image_box(480, 640, 3)}}), kNoAct,
            model_doc(
                R"({"type":"image","role":"image/primary","height":240,"width":240,"fit":"crop"})"),
            "observation:\n  \"<root>\" <- image \"front\" (flip 180, resize 240x240 (bilinear), "
            "uint8)\naction:\n"
            "dropped:\n  model input \"<root>\": no env camera has role \"image/primary\"; bound "
            "to the env's"
            " only camera (\"x/front\") instead -- declare the matching role on one"
            " side to silence this\n"
            "advisories:\n  caution: model input \"<root>\": no env camera has role "
            "\"image/primary\"; bound to "
            "the env's only camera (\"x/front\") instead -- declare the matching role on one"
            " side to silence this\n"
            "  info: image \"<root>\": aspect crop drops edge pixels"},
        ResolveCase{
            "range_advisories",
            tags_doc(
                R"({"s":{"type":"state","role":"x/s"},"t":{"type":"state","role":"x/t","range":[0,1]}})",
                R"({"role":"x/a","dim":1})"),
            dict({{"s", box({2})}, {"t", box({1})}}), box({1}),
            model_doc(
                R"({"p":{"type":"state","components":[{"role":"x/s","range":[-1,1]},{"role":"x/t","range":[-1,1],"scale":2}]}})",
                R"({"role":"x/a","dim":1,"range":[-1,1]})"),
            "observation:\n  \"p\" <- concat(s, t (range (0.0, 1.0)->(-1.0, 1.0)) "
            "(*2.0))\naction:\n"
            "  \"x/a\" <- model[0:1]\n"
            "dropped:\n"
            "  model action (role \"x/a\"): a range is set but the env actuator is unbounded, so "
            "the range is a "
            "no-op (it remaps into an env range, it does not clamp)\n"
            "  model input \"p\": a state part sets both range and scale/offset; the range map "
            "runs first and "
            "the affine applies to its result\n"
            "  model input \"p\": a state range is set but the env feature is unbounded, so the "
            "range is a "
            "no-op (it remaps an env range, it does not clamp)\n"
            "advisories:\n"
            "  info: model action (role \"x/a\"): a range is set but the env actuator is "
            "unbounded, so the "
            "range is a no-op (it remaps into an env range, it does not clamp)\n"
            "  info: model input \"p\": a state part sets both range and scale/offset; the range "
            "map runs first "
            "and the affine applies to its result\n"
            "  info: model input \"p\": a state range is set but the env feature is unbounded, so "
            "the range is "
            "a no-op (it remaps an env range, it does not clamp)"},
        ResolveCase{
            "notes_join_then_geometry_sorted",
            tags_doc(
                R"({"p":{"type":"state","role":"proprio/eef_pos"},"w":{"type":"state","role":"wrist"}})",
                R"({"role":"action/eef_pos","dim":3},{"role":"zz","dim":1,"optional":true,"fill":0.5})"),
            dict({{"p", box({3})}, {"w", box({1})}}), box({4}),
            model_doc(
                R"({"s":{"type":"state","components":[{"role":"proprio/eef_pos","frame":"world"}]}})",
                R"({"role":"action/eef_pos","dim":3,"frame":"robot_base"})"),
            "observation:\n  \"s\" <- concat(p@world)\naction:\n  \"action/eef_pos\" <- "
            "model[0:3]@robot_base\n"
            "  \"zz\" <- fill 0.5 (1d; model did not output this optional role)\n"
            "advisories:\n"
            "  caution: role \"action/eef_pos\": the model declares frame \"robot_base\" but the "
            "env declares "
            "none, so the frame it was trained against cannot be verified -- declare it on the env "
            "to silence "
            "this\n"
            "  caution: role \"proprio/eef_pos\": the model declares frame \"world\" but the env "
            "declares none, "
            "so the frame it was trained against cannot be verified -- declare it on the env to "
            "silence this\n"
            "  info: role \"wrist\" is not in the role registry; it resolves only when the env and "
            "model agree "
            "on its exact string. Prefer a blessed role, mark it intentionally non-standard with "
            "an `x/` "
            "prefix, or -- for dims no model reads -- use a role-less (opaque) actuator\n"
            "  info: role \"zz\" is not in the role registry; it resolves only when the env and "
            "model agree on "
            "its exact string. Prefer a blessed role, mark it intentionally non-standard with an "
            "`x/` prefix, "
            "or -- for dims no model reads -- use a role-less (opaque) actuator\n"
            "  caution: action \"zz\": the model does not output this optional role; fabricating 1 "
            "dim(s) of 0.5"},
        ResolveCase{
            "zeros_over_limit_refused", tags_doc("{}"), dict({}), kNoAct,
            model_doc(
                R"({"type":"image","role":"x/cam","optional":true,"height":65536,"width":65536,"channels":3})"),
            R"(ERR model input "<root>": the zero-filled frame of 65536x65536x3 uint8 would take 12884901888 bytes, over the 268435456-byte limit of one message; declare a smaller height, width, or channels)"}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------- queries

ResolvedAdapter robot_plan() {
  auto p = resolve(tags(kRobotTags), robot_obs(), kRobotAct,
                   model(model_doc(kRobotInput, kRobotOutput)), true);
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one. The message is built only when the check fails, so error() is not
  // called on a success.
  EXPECT_TRUE(p) << p.error();
  // After a failed resolve the caller gets an empty plan instead of one read from an error; the
  // caller's own size check then ends its test.
  return p ? *p : ResolvedAdapter{};
}

TEST(PlanQueries, RobotPlan) {
  const ResolvedAdapter plan = robot_plan();
  // 3 + 6 + 1, the width of the model's output and not the env's 8.
  EXPECT_EQ(plan.action.model_width, 10u);
  // Fatal, since the lines below index into inputs and a shorter list would be read out of bounds.
  ASSERT_EQ(plan.inputs.size(), 3u);
  const auto& cam = std::get<ImagePlan>(plan.inputs[0]);
  // The tags give no range for this image, so 0 to 255 comes from the bounds of its space.
  EXPECT_EQ(cam.source_range, (Range{0, 255}));
  // Counts the frame after the resize, one byte per value: 224 * 224 * 3 = 150528, whatever the
  // 480x480 source.
  EXPECT_EQ(cam.frame_bytes, 224u * 224 * 3);
  const auto& proprio = std::get<StatePlan>(plan.inputs[1]);
  // The width after the rotation is converted, while the source space holds 8 values.
  EXPECT_EQ(proprio.width, 10u);
  EXPECT_EQ(proprio.dtype, "float32");
  const auto& task = std::get<TextPlan>(plan.inputs[2]);
  EXPECT_EQ(task.source->to_string(), "lang");
  // The untagged key extra is absent. The split state is read through three components and still
  // gives one key.
  EXPECT_EQ(plan.referenced_obs_keys(), (std::set<std::string>{"image", "lang", "state"}));
  // No input sets a stack, so this and the next two history queries have nothing to report.
  EXPECT_TRUE(plan.history_keys().empty());
  EXPECT_TRUE(plan.history_windows().empty());
  EXPECT_TRUE(plan.stacks().empty());
  EXPECT_TRUE(plan.advisories().empty());

  // A copy is deep and equal; it outlives the original.
  auto copy = std::make_unique<ResolvedAdapter>(plan);
  ResolvedAdapter clone = *copy;
  // The heap copy is destroyed before the checks, so a clone that still pointed into it would read
  // freed memory.
  copy.reset();
  EXPECT_EQ(clone, plan);
  EXPECT_EQ(clone.describe(), plan.describe());
}

TEST(PlanQueries, StackedWindowsAndKeys) {
  // A tuple with a nested dict gives the paths [0] and [1].a, neither of which starts with a key.
  const std::string tags_text = tags_doc(
      R"([{"type":"image","role":"image/primary"},{"a":{"type":"image","role":"image/wrist"}}])");
  // The wrist camera has zero height and width, so its frames count as 0 bytes in the windows
  // below; the main camera's are 96 * 96 * 3 = 27648.
  SpaceView obs = tuple({image_box(96, 96, 3), dict({{"a", box({0, 0, 3})}})});
  // The model lists z first, but the plan and its queries give b, c, d, z, so the checks below
  // also cover the order.
  auto plan = resolve(
      tags(tags_text), obs, box({0}),
      model(model_doc(
          R"({"z":{"type":"image","role":"image/primary","stack":4},)"
          R"("b":{"type":"image","role":"image/wrist","stack":4,"offsets":[-6,-4,-2,0],"stack_pad":"black"},)"
          R"("c":{"type":"image","role":"image/primary"},)"
          R"("d":{"type":"image","role":"x/none","optional":true,"stack":2,"height":2,"width":2,"channels":1}})")),
      true);
  ASSERT_TRUE(plan) << plan.error();
  // c sets no stack and is left out; d counts although its frames are zeros.
  EXPECT_EQ(plan->history_keys(), (std::vector<std::string>{"b", "d", "z"}));
  // Each entry holds the path, the number of frames to keep and the bytes of one frame. For b the
  // oldest offset is -6, so steps -6 to 0 need 7 frames although 4 are stacked. d needs 2 frames
  // of 2 * 2 * 1 = 4 bytes, and z, without offsets, needs as many as it stacks.
  EXPECT_EQ(plan->history_windows(),
            (std::vector<HistoryWindow>{{"b", 7, 0}, {"d", 2, 4}, {"z", 4, 96 * 96 * 3}}));
  // Gives the frames stacked for the model, not those kept: b is 4 here and 7 in the windows.
  EXPECT_EQ(plan->stacks(), (std::map<std::string, std::uint32_t>{{"b", 4}, {"d", 2}, {"z", 4}}));
  ASSERT_EQ(plan->stacked.size(), 3u);
  // plan_index points into inputs, which also holds the unstacked c at 1. The positions in the two
  // lists therefore part after b: d is 2 and z is 3.
  EXPECT_EQ(plan->stacked[0].plan_index, 0u);
  EXPECT_EQ(plan->stacked[0].stack_pad, StackPad::Black);
  EXPECT_EQ(plan->stacked[0].offsets, (std::vector<std::int32_t>{-6, -4, -2, 0}));
  EXPECT_EQ(plan->stacked[1].plan_index, 2u);
  EXPECT_EQ(plan->stacked[2].plan_index, 3u);
  EXPECT_EQ(plan->stacked[2].path.to_string(), "z");
  // A tuple observation is read whole; the zero frame reads nothing.
  EXPECT_EQ(plan->referenced_obs_keys(), (std::set<std::string>{"<obs>"}));
  // Only b, which sets offsets and a pad, shows its stack in the text. d and z have one as well,
  // so use the history queries, not this text, to tell which inputs need past frames.
  EXPECT_EQ(plan->describe(),
            "observation:\n"
            "  \"b\" <- image \"[1].a\" (uint8, stack 4 @[-6,-4,-2,0], pad black)\n"
            "  \"c\" <- image \"[0]\" (uint8)\n"
            "  \"d\" <- zeros(2x2x1)\n"
            "  \"z\" <- image \"[0]\" (uint8)\n"
            "action:");
}

TEST(PlanQueries, ReferencedKeysSkipConstants) {
  // Of the four inputs only r reads the env: p is zeros for an absent role, q uses its fill, and s
  // is a custom transform, which adds no key of its own. The env's y is tagged, but no input asks
  // for its role.
  auto plan = resolve(
      tags(tags_doc(
          R"({"x":{"type":"state","role":"x/a"},"y":{"type":"text","role":"text/instruction"}})")),
      dict({{"x", box({2})}, {"y", kind(SpaceViewKind::Text)}}), box({0}),
      model(model_doc(
          R"({"p":{"type":"state","components":[{"role":"x/gone","optional":true,"dim":2}]},)"
          R"("q":{"type":"text","role":"x/none","fill":"f"},"r":{"type":"state","components":["x/a"]},)"
          R"("s":{"type":"custom","transform":"m:f"}})")),
      true);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->referenced_obs_keys(), (std::set<std::string>{"x"}));
  // With no leading key to name, the answer stands for the whole observation. The same holds below
  // for a path that starts with an index, even if a key follows; after a leading key, later steps
  // are ignored.
  EXPECT_EQ(top_level_key(NodePath{}), "<obs>");
  EXPECT_EQ(top_level_key(NodePath{}.push_index(0).push_key("a")), "<obs>");
  EXPECT_EQ(top_level_key(NodePath{}.push_key("a").push_index(0)), "a");
}

TEST(PlanQueries, AdvisoriesListDroppedFirst) {
  ResolvedAdapter plan;
  // The texts are chosen to reveal sorting: "aa note" would come ahead of both of these if the
  // result were ordered by text.
  plan.dropped = {{AdvisoryTier::Info, "zz dropped"}, {AdvisoryTier::Caution, "zz second"}};
  plan.notes = {{AdvisoryTier::Info, "aa note"}};
  // A zero frame as source makes the plan raise a caution that is in neither list.
  ZerosSource z{1, 1, 1};
  ImagePlan img;
  img.placement = NodePath{}.push_key("i");
  img.source = z;
  img.dtype = "uint8";
  plan.inputs.emplace_back(img);
  auto all = plan.advisories();
  // Two dropped, one note and one for the zero frame. Fatal, because the elements are indexed
  // next.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].text, "zz dropped");
  EXPECT_EQ(all[1].text, "zz second");
  EXPECT_EQ(all[2].text, "aa note");
  // This entry is derived from inputs when the query runs, since neither dropped nor notes holds
  // it.
  EXPECT_EQ(all[3].tier, AdvisoryTier::Caution);
  // describe() prints the dropped texts without their tier and leaves out the notes and the
  // derived caution.
  EXPECT_EQ(plan.describe(),
            "observation:\n  \"i\" <- zeros(1x1x1)\naction:\ndropped:\n  zz dropped\n  zz second");
}

TEST(PlanQueries, UnknownCameraSizeReportsZeroBytes) {
  // The camera's height of -1 and width of 0 both read as 0, and the model asks for no size of its
  // own that could replace them.
  auto plan = resolve(
      tags(tags_doc(R"({"type":"image","role":"image/primary"})")), box({-1, 0, 3}), box({0}),
      model(model_doc(R"({"type":"image","role":"image/primary","stack":2})")), true);
  ASSERT_TRUE(plan) << plan.error();
  // The window is still listed with its 2 frames; only the byte count falls to 0, from 0 * 0 * 3.
  EXPECT_EQ(plan->history_windows(), (std::vector<HistoryWindow>{{"<root>", 2, 0}}));
}

}  // namespace
}  // namespace tovrel::adapters
