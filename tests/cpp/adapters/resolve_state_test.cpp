/*
 * Checks how a model's state input is planned against the state features an environment offers.
 * JSON components become a State through state_leaf, Env rows become StateFeatures through
 * features, and plan_state joins the two into a StatePlan or a refusal. The table cases flatten
 * that result into one string with summary, so wording, piece order, widths and notes are all
 * compared at once. A separate test reads the plan's fields directly, because several of them do
 * not show in the text.
 */
#include <gtest/gtest.h>

#include "resolve_util.hpp"

namespace tovrel::adapters {
namespace {

using namespace testing;

// Wraps comma-separated JSON components in a document and reads it as a State. The text in more
// goes after the closing bracket, so it must start with a comma, as in ,"pad_to":9. The checks are
// EXPECT, not ASSERT, since a function that returns a value cannot use ASSERT; a failed step
// therefore falls back to an empty object or a default State, and the test goes on after recording
// the failure.
State state_leaf(const std::string& parts, const std::string& more = "") {
  auto j = parse_json(R"({"components":[)" + parts + "]" + more + "}");
  EXPECT_TRUE(j.has_value()) << parts;
  auto leaf = read_state(gathered(j ? *j : Json::object({})));
  EXPECT_TRUE(leaf.has_value()) << parts << ": " << (leaf ? "" : leaf.error().message);
  return leaf ? *leaf : State{};
}

// One environment feature in short form. The tables fill it by position, so reordering the members
// would silently change or break the rows; new members belong at the end with a default.
struct Env {
  std::string role;
  std::string path;
  std::optional<std::uint32_t> dim;
  std::optional<Range> range = std::nullopt;
  std::vector<std::string> encoding = {};
  std::optional<std::string> frame = std::nullopt;
  std::optional<std::uint32_t> offset = std::nullopt;
};

StateFeatures features(const std::vector<Env>& list) {
  StateFeatures out;
  for (const auto& e : list) {
    EnvState s;
    s.role = e.role;
    NodePath p;
    std::string rest = e.path;
    // Splits the dotted path into keys, so "obs.rot" becomes the key obs and then rot. An empty
    // path adds no key, and a path without a dot ends the loop after one pass.
    while (!rest.empty()) {
      auto dot = rest.find('.');
      p = p.push_key(rest.substr(0, dot));
      rest = dot == std::string::npos ? "" : rest.substr(dot + 1);
    }
    s.path = p;
    s.dim = e.dim;
    s.range = e.range;
    // An empty list leaves the encoding unset, which is a different case from a set that holds
    // only unrecognized names: the first is reported as None, the second asks for a runtime
    // upgrade.
    if (!e.encoding.empty()) {
      AcceptSet<RotationEncoding> set;
      for (const auto& n : e.encoding) {
        auto r = WireVocab<RotationEncoding>::from_wire(n);
        // A name the vocabulary lacks, such as "mrp", is kept as plain text so that the refusal
        // can quote it.
        set.entries.push_back(r ? AcceptEntry<RotationEncoding>{*r}
                                : AcceptEntry<RotationEncoding>{n});
      }
      s.encoding = set;
    }
    s.frame = e.frame;
    s.offset = e.offset;
    out.emplace(s.role, s);
  }
  return out;
}

// The description line of the planned input, its widths and the notes.
std::string summary(const Result<StatePlan>& p, const std::vector<Advisory>& notes) {
  // A refusal returns here, before p is dereferenced, and any notes collected so far are left out
  // of the text.
  if (!p) return "ERR " + p.error().message;
  ResolvedAdapter plan;
  // describe_adapter takes a whole adapter, so the state plan is placed in one as its only input.
  plan.inputs.emplace_back(*p);
  std::string desc = describe_adapter(plan);
  // Drops the "observation:" heading: the 3 skips the newline and the two spaces of indent before
  // the input's line. The next statement cuts at the following newline, which removes the action
  // section. A change to the indent in describe_adapter would shift every expected string.
  std::string s = desc.substr(desc.find('\n') + 3);
  s = s.substr(0, s.find('\n'));
  std::vector<std::string> widths;
  for (const auto& piece : p->pieces)
    widths.push_back(piece.width ? std::to_string(*piece.width) : "?");
  // An unknown width prints as "?" both per piece and in the total, so widths 8, 1 and unknown
  // read "widths 8,1,? total ?".
  s += fmt::format(" | widths {} total {}", fmt::join(widths, ","),
                   p->width ? std::to_string(*p->width) : "?");
  return s + advisories_text(notes);
}

// One table row. parts is the inside of the components array, and expected is the full output of
// summary, either a description with widths or "ERR " and the message. name becomes part of the
// test name, so it must be unique and use only letters, digits and underscores.
struct StateCase {
  std::string name;
  std::string parts;
  std::vector<Env> env;
  std::string expected;
};
// GoogleTest prints a parameter through this operator, so a failing case shows its name instead of
// raw bytes.
std::ostream& operator<<(std::ostream& os, const StateCase& c) { return os << c.name; }

// The leading colons are needed: inside this namespace a bare testing would find the helpers' own
// namespace before GoogleTest's.
class PlanState : public ::testing::TestWithParam<StateCase> {};

TEST_P(PlanState, PlanOrRefusal) {
  const auto& c = GetParam();
  std::vector<Advisory> notes;
  // Every case shares this entry, but only unknown_kind_role asks for x/depth. There the refusal
  // wins even though the part is optional, so an unrecognized kind is not quietly replaced by
  // zeros.
  UnknownRoles unknown{{"x/depth", "depth"}};
  auto p = plan_state(state_leaf(c.parts), NodePath{}.push_key("proprio"), features(c.env), unknown,
                      notes);
  EXPECT_EQ(summary(p, notes), c.expected);
}

// Declares no dim, so the width has to come from the encoding: quat_wxyz gives 4, and a conversion
// to rot6d makes the piece 6 wide.
const Env kRot{"proprio/eef_rot", "obs.rot", std::nullopt, std::nullopt, {"quat_wxyz"}, "world"};
const Env kQpos{"proprio/joint_pos", "arm.qpos", 7};

// Widths follow the planned output, not the source. In optional_zeros_widths no role is offered,
// so dim 3 gives 3, an index gives 1, the first recognized encoding axis_angle gives 3 and rot6d
// gives 6, total 13. In optional_fill_scaled the zero fill passes through scale and offset: 0 * 2
// + 1 = 1.0. Indices count from 0, so 6 is the last one for width 7. With an unknown source width,
// dim and index are accepted unchecked.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanState,
    ::testing::Values(
        StateCase{"converts_rotation",
                  R"({"role":"proprio/eef_rot","encoding":"rot6d","frame":"world"})",
                  {kRot},
                  R"("proprio" <- concat(obs.rot (quat_wxyz->rot6d)@world) | widths 6 total 6)"},
        StateCase{
            "env_declared_width_disagrees",
            R"({"role":"proprio/eef_rot","encoding":"rot6d"})",
            {Env{"proprio/eef_rot", "rot", 3, std::nullopt, {"quat_wxyz"}}},
            R"(ERR state role "proprio/eef_rot": env feature "rot" declares 3 dims but encoding "quat_wxyz" has 4)"},
        StateCase{"model_lists_env_encoding",
                  R"({"role":"x/r","encoding":["quat_wxyz","quat_xyzw"]})",
                  {Env{"x/r", "r", 4, std::nullopt, {"quat_xyzw"}}},
                  R"("proprio" <- concat(r) | widths 4 total 4)"},
        StateCase{"model_skips_unrecognized",
                  R"({"role":"x/r","encoding":["bogus","quat_xyzw"]})",
                  {Env{"x/r", "r", 4, std::nullopt, {"quat_xyzw"}}},
                  R"("proprio" <- concat(r) | widths 4 total 4)"},
        StateCase{
            "env_encoding_model_none",
            R"("x/r")",
            {Env{"x/r", "r", 4, std::nullopt, {"quat_xyzw"}}},
            R"(ERR state role "x/r": cannot convert encoding "quat_xyzw" to None; both sides must declare a rotation encoding)"},
        StateCase{
            "model_encoding_env_none",
            R"({"role":"x/r","encoding":["rot6d","euler_xyz"]})",
            {Env{"x/r", "r", 4}},
            R"(ERR state role "x/r": cannot convert encoding None to ["rot6d", "euler_xyz"]; both sides must declare a rotation encoding)"},
        StateCase{
            "env_only_unrecognized",
            R"({"role":"x/r","encoding":"rot6d"})",
            {Env{"x/r", "r", 4, std::nullopt, {"mrp", "cayley"}}},
            R"(ERR state role "x/r": env declares only unrecognized rotation encoding(s) ["mrp", "cayley"]; upgrade the runtime to one that recognizes them)"},
        StateCase{
            "model_only_unrecognized",
            R"({"role":"x/r","encoding":["mrp"]})",
            {Env{"x/r", "r", 4, std::nullopt, {"quat_xyzw"}}},
            R"(ERR state role "x/r": model declares only unrecognized rotation encoding(s) ["mrp"]; upgrade the runtime to one that recognizes them)"},
        StateCase{
            "post_rotate_same_encoding",
            R"({"role":"x/r","encoding":"quat_xyzw","post_rotate":{"encoding":"quat_xyzw","value":[0,0,0,1]}})",
            {Env{"x/r", "r", std::nullopt, std::nullopt, {"quat_xyzw"}}},
            R"("proprio" <- concat(r (post_rotate)) | widths 4 total 4)"},
        StateCase{"custom_needs_from_base",
                  R"({"role":"x/r","encoding":{"base":"rot6d","to_base":"m:f"}})",
                  {Env{"x/r", "r", 6, std::nullopt, {"rot6d"}}},
                  R"(ERR state role "x/r": an observation custom encoding needs from_base)"},
        StateCase{
            "custom_keeps_base_width",
            R"({"role":"x/r","dim":4,"encoding":{"base":"rot6d","from_base":"m:f"}})",
            {Env{"x/r", "r", 6, std::nullopt, {"rot6d"}}},
            R"(ERR state role "x/r": a custom encoding keeps its base width; drop index and set dim to 6 or omit it)"},
        StateCase{"custom_over_base",
                  R"({"role":"x/r","encoding":{"base":"rot6d","from_base":"m:f"}})",
                  {Env{"x/r", "r", 4, std::nullopt, {"quat_xyzw"}}},
                  R"("proprio" <- concat(r (quat_xyzw->rot6d)) | widths 6 total 6)"},
        StateCase{
            "custom_cannot_be_optional",
            R"({"role":"x/r","optional":true,"encoding":{"base":"rot6d","from_base":"m:f"}})",
            {},
            R"(ERR state role "x/r": a custom encoding cannot be optional (its host-side repack has no zero form))"},
        StateCase{
            "index_out_of_range",
            R"({"role":"proprio/joint_pos","index":7})",
            {kQpos},
            R"(ERR state role "proprio/joint_pos": index 7 is out of range for the width-7 source feature "arm.qpos")"},
        StateCase{"index_last",
                  R"({"role":"proprio/joint_pos","index":6})",
                  {kQpos},
                  R"("proprio" <- concat(arm.qpos[6]) | widths 1 total 1)"},
        StateCase{
            "dim_too_wide",
            R"({"role":"proprio/joint_pos","dim":8})",
            {kQpos},
            R"(ERR state role "proprio/joint_pos": requested 8 dims but the source feature "arm.qpos" has width 7)"},
        StateCase{"unknown_width_unchecked",
                  R"({"role":"x/a","dim":8},{"role":"x/b","index":9},"x/c")",
                  {Env{"x/a", "a", std::nullopt}, Env{"x/b", "b", std::nullopt},
                   Env{"x/c", "c", std::nullopt}},
                  R"("proprio" <- concat(a[:8], b[9], c) | widths 8,1,? total ?)"},
        StateCase{
            "missing_required",
            R"("proprio/gripper")",
            {kQpos},
            R"(ERR model input "proprio" needs state role "proprio/gripper" but the env offers ["proprio/joint_pos"])"},
        StateCase{
            "unknown_kind_role",
            R"({"role":"x/depth","optional":true,"dim":2})",
            {},
            R"(ERR model input "proprio" needs role "x/depth" but the env declares it as unrecognized observation kind "depth"; upgrade the runtime)"},
        StateCase{"optional_fill_scaled",
                  R"({"role":"x/grip","optional":true,"dim":2,"scale":2,"offset":1})",
                  {},
                  R"("proprio" <- concat(fill(2)=1.0) | widths 2 total 2)"},
        StateCase{
            "optional_zeros_widths",
            R"({"role":"x/a","optional":true,"dim":3},{"role":"x/b","optional":true,"index":4},)"
            R"({"role":"x/c","optional":true,"encoding":["bogus","axis_angle"]},)"
            R"({"role":"x/d","optional":true,"encoding":"rot6d","fill":0.5})",
            {},
            R"("proprio" <- concat(zeros(3), zeros(1), zeros(3), fill(6)=0.5) | widths 3,1,3,6 total 13)"},
        StateCase{
            "optional_unsized",
            R"({"role":"x/a","optional":true,"encoding":"bogus"})",
            {},
            R"(ERR model input "proprio": optional state role "x/a" needs dim, index, or encoding to size its zero fill)"},
        StateCase{"constant_part",
                  R"({"dim":3,"fill":0.5},"proprio/joint_pos")",
                  {kQpos},
                  R"("proprio" <- concat(const(3)=0.5, arm.qpos) | widths 3,7 total 10)"},
        StateCase{
            "split_field_and_annotations",
            R"({"role":"x/a","range":[-1,1],"scale":2,"offset":-0.5,"frame":"world"},{"role":"x/b","dim":2},{"role":"x/c","dim":3})",
            {Env{"x/a", "s", 3, Range{0, 1}, {}, "world", 2},
             Env{"x/b", "s", 3, std::nullopt, {}, std::nullopt, 5},
             Env{"x/c", "s", 3, std::nullopt, {}, std::nullopt, 8}},
            R"("proprio" <- concat(s[2:5] (range (0.0, 1.0)->(-1.0, 1.0)) (*2.0 -0.5)@world, s[5:8][:2], s[8:11]) | widths 3,2,3 total 8)"},
        StateCase{"offset_only_sign",
                  R"({"role":"x/a","offset":0.25},{"role":"x/b","scale":1e-5})",
                  {Env{"x/a", "a", 1}, Env{"x/b", "b", 1}},
                  R"("proprio" <- concat(a (+0.25), b (*1e-5)) | widths 1,1 total 2)"},
        StateCase{"geometry_note",
                  R"({"role":"proprio/eef_pos","frame":"robot_base"})",
                  {Env{"proprio/eef_pos", "pos", 3}},
                  "\"proprio\" <- concat(pos@robot_base) | widths 3 total 3\n"
                  "  caution: role \"proprio/eef_pos\": the model declares frame \"robot_base\" "
                  "but the env declares "
                  "none, so the frame it was trained against cannot be verified -- declare it on "
                  "the env to silence "
                  "this"},
        StateCase{
            "geometry_conflict",
            R"({"role":"proprio/eef_rot","encoding":"quat_wxyz","frame":"robot_base"})",
            {kRot},
            R"(ERR role "proprio/eef_rot": the model expects frame "robot_base" but the env declares "world")"},
        StateCase{
            "first_failure_discards",
            R"("proprio/joint_pos","x/none")",
            {kQpos},
            R"(ERR model input "proprio" needs state role "x/none" but the env offers ["proprio/joint_pos"])"}),
    [](const auto& info) { return info.param.name; });

// Covers values that summary cannot show, such as dtype, reshape and container, and an input
// addressed by position instead of by key.
TEST(PlanStateFields, PiecesCarryThePlan) {
  std::vector<Advisory> notes;
  auto p =
      plan_state(state_leaf(R"({"role":"x/a","range":[0,2]})",
                            R"(,"pad_to":9,"dtype":"int32","reshape":[-1,3],"container":"list")"),
                 NodePath{}.push_index(1),
                 features({Env{"x/a", "a", 3, Range{-1, 1}, {}, std::nullopt, 4}}), {}, notes);
  // Stops the test on a refusal, since the lines below dereference p.
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->dtype, "int32");
  EXPECT_EQ(p->pad_to, 9u);
  EXPECT_EQ(p->reshape, (std::vector<std::int64_t>{-1, 3}));
  EXPECT_EQ(p->container, StateContainer::List);
  ASSERT_EQ(p->pieces.size(), 1u);
  const auto& piece = p->pieces[0];
  // The env row places x/a at offset 4 with 3 dims, so the piece reads elements 4 to 6 of the
  // shared feature.
  EXPECT_EQ(piece.split_offset, 4u);
  EXPECT_EQ(piece.source_dim, 3u);
  // Both ranges are kept, the environment's as the source and the model's as the target, because
  // the rescaling needs the two of them.
  EXPECT_EQ(piece.env_range, (Range{-1, 1}));
  EXPECT_EQ(piece.range, (Range{0, 2}));
  EXPECT_FALSE(piece.zero_filled);
  EXPECT_EQ(std::get<FeatureSource>(piece.source).path.to_string(), "a");
  ResolvedAdapter plan;
  plan.inputs.emplace_back(*p);
  // The slice end is offset plus dim, 4 + 3 = 7, and the position 1 prints as "[1]". The padding
  // is the only one of the extra leaf settings that appears in this text.
  EXPECT_EQ(describe_adapter(plan),
            "observation:\n  \"[1]\" <- concat(a[4:7] (range (-1.0, 1.0)->(0.0, 2.0))), pad to "
            "9\naction:");
}

}  // namespace
}  // namespace tovrel::adapters
