/*
 * Checks how the action a model outputs is matched to the action an environment expects, including
 * the exact wording of refusals and cautions. In the table-driven test, two JSON component lists
 * are wrapped into documents, parsed and given to plan_action, and summary flattens the plan or
 * error into one string for comparison. The other tests build actions directly in code, to reach
 * checks the reader would make first, or look at segment fields one by one.
 */
#include <gtest/gtest.h>

#include "resolve_util.hpp"

namespace tovrel::adapters {
namespace {

using namespace testing;

// The action lines of the description, the model width and the notes.
std::string summary(const Result<ActionPlan>& p, const std::vector<Advisory>& notes) {
  // A refusal yields only its message; notes gathered before it are not shown.
  if (!p) return "ERR " + p.error().message;
  // describe_adapter takes a whole adapter, so the plan is placed in one that is otherwise
  // default. Its observation section is therefore empty, and the text begins with the fixed head
  // below.
  ResolvedAdapter plan;
  plan.action = *p;
  std::string desc = describe_adapter(plan);
  const std::string head = "observation:\naction:";
  // Confirms the head before its length is cut off, so a change in the description's layout shows
  // up here and not only as a puzzling mismatch in every case.
  EXPECT_EQ(desc.substr(0, head.size()), head);
  // The model width is added by hand in front of the action lines, and the notes follow them.
  return fmt::format("width {}{}", p->model_width, desc.substr(head.size())) +
         advisories_text(notes);
}

struct ActionCase {
  // Becomes the test name through the lambda that ends the instantiation, so it must be unique and
  // hold only letters, digits and underscores.
  std::string name;
  std::string model;  // components of the model's output
  std::string env;    // components of the env's action
  // The complete output of summary, compared as a whole, so spacing and line breaks count.
  std::string expected;
  // JSON for a clip on the whole action declaration, as opposed to the clip flag of a single
  // component. Empty leaves the member out.
  std::string model_clip = "";
  std::string env_clip = "";
};
// Lets GoogleTest print a failing parameter by its name.
std::ostream& operator<<(std::ostream& os, const ActionCase& c) { return os << c.name; }

class PlanAction : public ::testing::TestWithParam<ActionCase> {};

TEST_P(PlanAction, PlanOrRefusal) {
  const auto& c = GetParam();
  std::string mdoc = model_doc("{}", c.model);
  std::string edoc = tags_doc("{}", c.env);
  // Inserts the member just before the last two characters, which places it inside the action
  // object next to its components. This depends on how the helper ends its document: even a
  // trailing newline would put the clip in the wrong place.
  if (!c.model_clip.empty()) mdoc.insert(mdoc.size() - 2, R"(,"clip":)" + c.model_clip);
  if (!c.env_clip.empty()) edoc.insert(edoc.size() - 2, R"(,"clip":)" + c.env_clip);
  std::vector<Advisory> notes;
  // Notes are collected through the last argument, apart from the result, so a successful plan can
  // still carry cautions.
  auto p = plan_action(model(mdoc).output, tags(edoc).action, notes);
  EXPECT_EQ(summary(p, notes), c.expected);
}

// The same one-wide gripper on both sides, so that in its case only the extra optional role lacks
// a source.
const std::string kGrip = R"({"role":"action/gripper","dim":1})";

// Offsets come from adding up the model's dims in order: an unnamed 3-wide component followed by a
// 2-wide "x/b" gives model[3:5] and width 5. Components pair by role, not position. An env role
// the model lacks is filled when optional and refused otherwise. A range conversion appears only
// when both sides declare ranges that differ. A frame declared by the model alone gives a caution,
// one declared by the env alone is accepted silently, and two different frames are an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanAction,
    ::testing::Values(
        ActionCase{"slice_after_opaque", R"({"dim":3},{"role":"x/b","dim":2})",
                   R"({"role":"x/b","dim":2})", "width 5\n  \"x/b\" <- model[3:5]"},
        ActionCase{"opaque_env_fills", R"({"role":"x/b","dim":2})",
                   R"({"dim":2,"fill":0.5},{"role":"x/b","dim":2})",
                   "width 2\n  (opaque 2d) <- fill 0.5\n  \"x/b\" <- model[0:2]"},
        ActionCase{"optional_env_role_fabricated", kGrip,
                   R"({"role":"grip","dim":2,"optional":true},)" + kGrip,
                   "width 1\n  \"grip\" <- fill 0 (2d; model did not output this optional role)\n"
                   "  \"action/gripper\" <- model[0:1]"},
        ActionCase{"missing_env_role", R"({"role":"x/b","dim":1},{"role":"x/a","dim":1})",
                   R"({"role":"x/c","dim":1})",
                   R"(ERR env action needs role "x/c" but the model only outputs ["x/a", "x/b"])"},
        ActionCase{"missing_env_role_no_model_roles", R"({"dim":1})", R"({"role":"x/c","dim":1})",
                   R"(ERR env action needs role "x/c" but the model only outputs [])"},
        ActionCase{"equal_ranges_dropped", R"({"role":"x/a","dim":1,"range":[-1,1]})",
                   R"({"role":"x/a","dim":1,"range":[-1,1]})", "width 1\n  \"x/a\" <- model[0:1]"},
        ActionCase{"range_remap", R"({"role":"x/a","dim":1,"range":[-1,1]})",
                   R"({"role":"x/a","dim":1,"range":[0,10],"clip":true})",
                   "width 1\n  \"x/a\" <- model[0:1] (range (-1.0, 1.0)->(0.0, 10.0))"},
        ActionCase{"model_range_only", R"({"role":"x/a","dim":1,"range":[-1,1]})",
                   R"({"role":"x/a","dim":1})", "width 1\n  \"x/a\" <- model[0:1]"},
        ActionCase{
            "rotation_conversion",
            R"({"role":"action/delta_eef_rot","dim":6,"encoding":"rot6d","reference":"target"})",
            R"({"role":"action/delta_eef_rot","dim":4,"encoding":"quat_wxyz","reference":"target"})",
            "width 6\n  \"action/delta_eef_rot\" <- model[0:6] (rot6d->quat_wxyz)~target"},
        ActionCase{
            "rotation_one_side", R"({"role":"x/r","dim":4,"encoding":"quat_wxyz"})",
            R"({"role":"x/r","dim":4})",
            R"(ERR action role "x/r": cannot convert encoding "quat_wxyz" to None; both sides must declare a rotation encoding)"},
        ActionCase{
            "rotation_dims", R"({"role":"x/r","dim":4,"encoding":"rot6d"})",
            R"({"role":"x/r","dim":4,"encoding":"quat_xyzw"})",
            R"(ERR action role "x/r": dims 4->4 do not match encodings "rot6d"->"quat_xyzw")"},
        ActionCase{"dims_differ", R"({"role":"x/a","dim":3})", R"({"role":"x/a","dim":2})",
                   R"(ERR action role "x/a": model outputs 3 dims but the env expects 2)"},
        ActionCase{
            "fixed_width_role", R"({"role":"action/delta_eef_pos","dim":2})",
            R"({"role":"action/delta_eef_pos","dim":3})",
            R"(ERR action role "action/delta_eef_pos": model declares 2 dims but the role is 3-D by convention)"},
        ActionCase{"custom_needs_to_base",
                   R"({"role":"x/r","dim":6,"encoding":{"base":"rot6d","from_base":"m:f"}})",
                   R"({"role":"x/r","dim":6,"encoding":"rot6d"})",
                   R"(ERR action role "x/r": an action custom encoding needs to_base)"},
        ActionCase{
            "custom_base_width",
            R"({"role":"x/r","dim":4,"encoding":{"base":"rot6d","to_base":"m:f"}})",
            R"({"role":"x/r","dim":6,"encoding":"rot6d"})",
            R"(ERR action role "x/r": a custom encoding preserves its base width 6 but the actuator declares dim 4)"},
        ActionCase{"custom_counts_as_base",
                   R"({"role":"x/r","dim":6,"encoding":{"base":"rot6d","to_base":"m:f"}})",
                   R"({"role":"x/r","dim":3,"encoding":"axis_angle"})",
                   "width 6\n  \"x/r\" <- model[0:6] (rot6d->axis_angle)"},
        ActionCase{
            "model_clip_component", R"({"role":"x/a","dim":1,"clip":true,"range":[0,1]})",
            R"({"role":"x/a","dim":1})",
            R"(ERR action role "x/a": clip is an env-side clamp; declare it on the env actuator)"},
        ActionCase{"model_clip_declaration", R"({"role":"x/a","dim":1})",
                   R"({"role":"x/a","dim":1})",
                   "ERR clip is an env-side actuator clamp; the model action declaration must "
                   "leave it unset",
                   "[0,1]"},
        ActionCase{
            "model_threshold_needs_binary", R"({"role":"x/g","dim":1,"threshold":0.5})",
            R"({"role":"x/g","dim":1})",
            R"(ERR action role "x/g": threshold requires a binary component (set binary=true))"},
        ActionCase{
            "env_threshold_needs_binary", R"({"role":"x/g","dim":1})",
            R"({"role":"x/g","dim":1,"threshold":0.5})",
            R"(ERR action role "x/g": threshold requires a binary component (set binary=true))"},
        ActionCase{
            "env_binary_allows_thresholds", R"({"role":"x/g","dim":1,"threshold":0.5,"scale":3})",
            R"({"role":"x/g","dim":1,"binary":true,"threshold":0.25,"scale":2,"invert":true})",
            "width 1\n  \"x/g\" <- model[0:1] (*2) (invert) (-0.25) (sign)"},
        ActionCase{"model_binary_allows_threshold",
                   R"({"role":"x/g","dim":1,"binary":true,"threshold":0.5})",
                   R"({"role":"x/g","dim":1})", "width 1\n  \"x/g\" <- model[0:1] (sign)"},
        ActionCase{"clip_without_range", R"({"role":"x/a","dim":1})",
                   R"({"role":"x/a","dim":1,"clip":true})",
                   R"(ERR action role "x/a": clip=true clamps to range, but no range is declared)"},
        ActionCase{"plan_clip", R"({"role":"x/a","dim":1})", R"({"role":"x/a","dim":1})",
                   "width 1\n  \"x/a\" <- model[0:1]\n  clip to (-1.0, 1.0)", "", "[-1,1]"},
        ActionCase{"frame_from_model_only", R"({"role":"action/eef_pos","dim":3,"frame":"world"})",
                   R"({"role":"action/eef_pos","dim":3})",
                   "width 3\n  \"action/eef_pos\" <- model[0:3]@world\n"
                   "  caution: role \"action/eef_pos\": the model declares frame \"world\" but the "
                   "env declares none, "
                   "so the frame it was trained against cannot be verified -- declare it on the "
                   "env to silence this"},
        ActionCase{
            "frame_conflict", R"({"role":"action/eef_pos","dim":3,"frame":"world"})",
            R"({"role":"action/eef_pos","dim":3,"frame":"robot_base"})",
            R"(ERR role "action/eef_pos": the model expects frame "world" but the env declares "robot_base")"},
        ActionCase{
            "frame_unrecognized_model", R"({"role":"action/eef_pos","dim":3,"frame":"camera"})",
            R"({"role":"action/eef_pos","dim":3})",
            R"(ERR role "action/eef_pos": the model declares unrecognized frame "camera"; this core knows ["world", "robot_base"])"},
        ActionCase{
            "reference_unrecognized_env", R"({"role":"action/delta_eef_pos","dim":3})",
            R"({"role":"action/delta_eef_pos","dim":3,"reference":"previous"})",
            R"(ERR role "action/delta_eef_pos": the env declares unrecognized reference "previous"; this core knows ["current", "target"])"},
        ActionCase{"env_frame_model_none", R"({"role":"action/eef_pos","dim":3})",
                   R"({"role":"action/eef_pos","dim":3,"frame":"robot_base"})",
                   "width 3\n  \"action/eef_pos\" <- model[0:3]@robot_base"}),
    [](const auto& info) { return info.param.name; });

// An action component with only a role and a width.
Actuator actuator(std::optional<std::string> role, Count dim) {
  // Everything but the role and width keeps its default. Passing nullopt as the role makes an
  // unnamed component.
  Actuator a;
  a.role = std::move(role);
  a.dim = dim;
  return a;
}

// Checks the declaration reader already makes, reached with actions built in code.
TEST(PlanActionBuilt, DuplicatesAndOverflow) {
  std::vector<Advisory> notes;
  // The repeated role is tried on each side in turn against a valid single component, so the
  // message has to name the side at fault.
  Action dup;
  dup.components = {actuator("x/a", 1), actuator("x/a", 1)};
  Action one;
  one.components = {actuator("x/a", 1)};
  EXPECT_EQ(plan_action(dup, one, notes).error(), R"(duplicate model action role "x/a")");
  EXPECT_EQ(plan_action(one, dup, notes).error(), R"(duplicate env action role "x/a")");
  Action wide;
  // Each width is the largest count allowed on its own; only the sum passes the u32 maximum of
  // 4294967295, so the total itself has to be checked. The components have no role, so their
  // repetition is not reported as a duplicate.
  for (int i = 0; i < 257; ++i) wide.components.push_back(actuator(std::nullopt, kCountMax));
  EXPECT_EQ(plan_action(wide, Action{}, notes).error(), "model action component dims overflow u32");
  // One vector served all three calls, so this shows that none of the refusals left a note behind.
  EXPECT_TRUE(notes.empty());
}

// Inspects the plan's fields because the description leaves some out: in the
// env_binary_allows_thresholds case the model's scale of 3 does not appear in the text.
TEST(PlanActionFields, SegmentCarriesBothSides) {
  std::vector<Advisory> notes;
  auto p = plan_action(
      model(model_doc("{}", R"({"role":"x/g","dim":1,"scale":3,"invert":true,"range":[0,1]})"))
          .output,
      tags(
          tags_doc(
              "{}",
              R"({"role":"x/g","dim":1,"range":[-1,1],"clip":true,"threshold":0.5,"binary":true})"))
          .action,
      notes);
  // Has to stop the test on failure, since the lines below dereference the plan; the size check
  // does the same for segments[0].
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->segments.size(), 1u);
  const auto& s = p->segments[0];
  EXPECT_EQ(s.model_scale, 3.0);
  EXPECT_TRUE(s.model_invert);
  // The model declares no threshold, so its field stays empty while the env's 0.5 is kept
  // separately.
  EXPECT_FALSE(s.model_threshold);
  EXPECT_EQ(s.env_threshold, 0.5);
  // Set although only the env side declares the component binary.
  EXPECT_TRUE(s.binary);
  // The flag clip=true has become actual bounds, taken from the env's own range and not from the
  // model's [0, 1].
  EXPECT_EQ(s.clip, (Range{-1, 1}));
  // Both ranges are kept because they differ and values need converting from one to the other.
  EXPECT_EQ(s.model_range, (Range{0, 1}));
  EXPECT_EQ(s.env_range, (Range{-1, 1}));
  // Empty because the values come from the model's output; a fill belongs to env components
  // without a source.
  EXPECT_FALSE(s.fill);
}

}  // namespace
}  // namespace tovrel::adapters
