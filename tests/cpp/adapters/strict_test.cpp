/*
 * Runs documents for an environment or a model through three gates and compares the exact text of
 * the outcome. One gate refuses unrecognized fields and kinds, one refuses unregistered roles
 * according to a policy, and one asks for a frame or a reference where a role needs it. The tests
 * build a document from JSON fragments with env or model, hand it to a gate, and turn the result
 * into a string with show. The role registry and the printing of node paths have tests of their
 * own, since the gates' messages and verdicts can be read against them.
 */
#include <gtest/gtest.h>

#include "tovrel/adapters/roles.hpp"
#include "tovrel/adapters/strict.hpp"

namespace tovrel::adapters::strict_test {
namespace {

// The fragments are spliced in without escaping, so the observation must be a whole JSON value and
// the components a comma-separated run of objects. env("{}") reads
// {"observation":{},"action":{"components":[]}}.
EnvTags env(const std::string& observation, const std::string& components = "") {
  auto t = read_env_tags(R"({"observation":)" + observation + R"(,"action":{"components":[)" +
                         components + "]}}");
  // EXPECT records a failed parse but does not stop the test. The default document returned below
  // then goes on to the gate, so the parse failure is the one to look at first.
  EXPECT_TRUE(t) << t.error().message;
  return t ? *t : EnvTags{};
}

// Works as env does, but the fragments land under "input" and "output".
ModelSpec model(const std::string& input, const std::string& components = "") {
  auto s =
      read_model_spec(R"({"input":)" + input + R"(,"output":{"components":[)" + components + "]}}");
  EXPECT_TRUE(s) << s.error().message;
  return s ? *s : ModelSpec{};
}

// A successful Result<void> carries no value to print, so "pass" stands for it, and one string
// comparison covers both the verdict and the wording.
std::string show(const Result<void>& f) { return f ? "pass" : f.error().message; }

// Shared ending of the messages about unrecognized fields. Messages about unrecognized kinds end
// differently and are written out in full.
const char* kFieldTail =
    "; upgrade the runtime or drop the field (or prefix it `x-` to mark it ignorable)";

TEST(Roles, RegistryLookups) {
  // Pins the size of the registry: adding or removing a role must change this number too.
  EXPECT_EQ(role_registry().size(), 26u);
  const RoleDef* eef = role_def("proprio/eef_pos");
  ASSERT_TRUE(eef);
  // The law is a variant, so equality checks which alternative is held as well as the width in it.
  EXPECT_EQ(eef->width_law, WidthLaw{WidthFixed{3}});
  EXPECT_TRUE(eef->needs_frame);
  EXPECT_FALSE(eef->needs_reference);
  EXPECT_EQ(eef->description, "end-effector Cartesian position");
  const RoleDef* rot = role_def("action/delta_eef_rot");
  ASSERT_TRUE(rot);
  EXPECT_EQ(rot->width_law, WidthLaw{WidthRotation{}});
  EXPECT_FALSE(rot->needs_frame);
  EXPECT_TRUE(rot->needs_reference);
  const RoleDef* img = role_def("image/primary");
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width_law, WidthLaw{WidthFree{}});
  EXPECT_FALSE(img->needs_frame || img->needs_reference);
  // Lookup is by exact name: other case, a trailing space, a bare prefix and the empty string all
  // miss. An `x/` role misses as well; letting it through is the policy's decision, not the
  // registry's.
  for (const char* none : {"Image/Primary", "image/primary ", "image", "x/custom_role", ""})
    EXPECT_FALSE(role_def(none)) << none;
  // Comparing addresses shows that the lookup returns the registry's own entry. It also rules out
  // duplicate names, because two entries with one name could not both be the result of the same
  // lookup.
  for (const auto& r : role_registry()) {
    EXPECT_EQ(role_def(r.name), &r);
    // A role may need a frame or a reference, but not both.
    EXPECT_FALSE(r.needs_frame && r.needs_reference) << r.name;
    if (const auto* f = std::get_if<WidthFixed>(&r.width_law)) {
      EXPECT_EQ(f->dim, 3u);
    }
  }
}

TEST(UnknownsGate, Environment) {
  // Keys that start with `x-` or `ext.` are ignorable, so of the three extra keys it is "gain"
  // that gets reported.
  EXPECT_EQ(show(reject_unknowns_env(env(
                R"({"wrist":{"type":"image","role":"r","x-note":1,"ext.vendor":2,"gain":3}})"))),
            std::string("feature \"wrist\" declares unrecognized field \"gain\"") + kFieldTail);
  EXPECT_EQ(show(reject_unknowns_env(
                env(R"({"wrist":{"type":"image","role":"r","x-note":1,"ext.vendor":2}})"))),
            "pass");
  // The bare prefixes are enough, with nothing after them. The document here is a single leaf
  // rather than a map of leaves, so its path is empty and prints as <root> below.
  EXPECT_EQ(show(reject_unknowns_env(env(R"({"type":"image","role":"r","x-":1,"ext.":2})"))),
            "pass");
  // Without the dash, "x" is an ordinary unknown field; "ext" without its dot is treated the same
  // way next.
  EXPECT_EQ(show(reject_unknowns_env(env(R"({"type":"image","role":"r","x":1})"))),
            std::string("feature \"<root>\" declares unrecognized field \"x\"") + kFieldTail);
  EXPECT_EQ(show(reject_unknowns_env(env(R"({"type":"image","role":"r","ext":1})"))),
            std::string("feature \"<root>\" declares unrecognized field \"ext\"") + kFieldTail);
  // "beta" is written first but "alpha" is reported: the order is by name, not by position in the
  // text, which keeps the message stable.
  EXPECT_EQ(show(reject_unknowns_env(env(R"({"type":"text","role":"r","beta":1,"alpha":2})"))),
            std::string("feature \"<root>\" declares unrecognized field \"alpha\"") + kFieldTail);
  // Sibling nodes are also visited by name, so "a" is reported before "b".
  EXPECT_EQ(show(reject_unknowns_env(env(
                R"({"b":{"type":"text","role":"r","k":1},"a":{"type":"text","role":"r","k":1}})"))),
            std::string("feature \"a\" declares unrecognized field \"k\"") + kFieldTail);
  // An unknown kind still parses and is left for the gate to refuse. The kind is reported rather
  // than the node's extra field "gain", and the path joins a list index and a key.
  EXPECT_EQ(show(reject_unknowns_env(env(R"([{},{"cam":{"type":"depth","role":"x","gain":1}}])"))),
            "observation \"[1].cam\" declares unrecognized kind \"depth\"; this core cannot build "
            "it (upgrade the "
            "runtime, or this spec cannot be published here)");
  // Resolution runs the same walk without reporting unknown kinds.
  EXPECT_EQ(show(walk_obs(env(R"({"type":"depth","gain":1})").observation, NodePath{}, false)),
            "pass");
  // The index counts the field without a role as well, so the faulty one is field[1].
  EXPECT_EQ(
      show(reject_unknowns_env(env(
          R"({"s":{"type":"split","fields":[{"dim":1},{"role":"a","dim":1,"x-a":1,"w":2}]}})"))),
      std::string("feature \"s\" field[1] declares unrecognized field \"w\"") + kFieldTail);
  // A component without a role is shown as "opaque", and the index counts all components before
  // it.
  EXPECT_EQ(
      show(reject_unknowns_env(
          env("{}", R"({"dim":1},{"role":"a","dim":1},{"dim":1,"x-a":0},{"dim":2,"gain":1})"))),
      std::string("action component[3] (role \"opaque\") declares unrecognized field \"gain\"") +
          kFieldTail);
  // The JSON escape yields the role a"b, and the message quotes it again with the escape.
  EXPECT_EQ(
      show(reject_unknowns_env(env("{}", R"({"role":"a\"b","dim":1,"gain":1})"))),
      std::string("action component[0] (role \"a\\\"b\") declares unrecognized field \"gain\"") +
          kFieldTail);
  // The tree comes before the action.
  EXPECT_EQ(show(reject_unknowns_env(
                env(R"({"type":"text","role":"r","k":1})", R"({"dim":2,"gain":1})"))),
            std::string("feature \"<root>\" declares unrecognized field \"k\"") + kFieldTail);
  EXPECT_EQ(show(reject_unknowns_env(env("{}"))), "pass");
}

TEST(UnknownsGate, Model) {
  // Both the node and its third part carry an unknown field; the node's own field is reported
  // first.
  EXPECT_EQ(show(reject_unknowns_model(model(
                R"({"arm":{"type":"state","q":1,"components":["a","b",{"role":"c","w":1}]}})"))),
            std::string("feature \"arm\" declares unrecognized field \"q\"") + kFieldTail);
  // With "q" gone the part is reported. Parts given as plain strings count towards its index.
  EXPECT_EQ(show(reject_unknowns_model(
                model(R"({"arm":{"type":"state","components":["a","b",{"role":"c","w":1}]}})"))),
            std::string("feature \"arm\" part[2] declares unrecognized field \"w\"") + kFieldTail);
  EXPECT_EQ(
      show(reject_unknowns_model(model(R"({"t":{"type":"text","role":"r","lang":"en","x-l":1}})"))),
      std::string("feature \"t\" declares unrecognized field \"lang\"") + kFieldTail);
  EXPECT_EQ(
      show(reject_unknowns_model(model(R"({"c":{"type":"custom","transform":"m:f","ext.v":1}})"))),
      "pass");
  EXPECT_EQ(show(reject_unknowns_model(model(R"({"d":{"type":"depth"}})"))),
            "model input \"d\" declares unrecognized kind \"depth\"; this core cannot build it "
            "(upgrade the runtime, "
            "or this spec cannot be published here)");
  EXPECT_EQ(show(walk_input(model(R"({"d":{"type":"depth"}})").input, NodePath{}, false)), "pass");
  // An empty list is a valid input tree, which leaves the action as the place where this document
  // can fail.
  EXPECT_EQ(show(reject_unknowns_model(model("[]", R"({"role":"r","dim":1,"zz":1})"))),
            std::string("action component[0] (role \"r\") declares unrecognized field \"zz\"") +
                kFieldTail);
}

TEST(RolesGate, Policies) {
  auto tags = [](const std::string& role) {
    return env(R"({"s":{"type":"state","role":")" + role + R"("}})");
  };
  // The two hints differ because Forbid also refuses the `x/` escape and so must not suggest it.
  const std::string strict_hint =
      "use a blessed role, or the `x/` escape namespace for an intentionally non-standard one";
  const std::string forbid_hint =
      "use a blessed role (this gate forbids every unregistered role, including the `x/` escape)";
  // The escape is a plain prefix test: "x/" passes with nothing after the slash.
  for (const char* ok : {"x/lidar", "x/", "proprio/eef_pos"})
    EXPECT_EQ(show(reject_unsanctioned_roles_env(tags(ok), RolePolicy::Strict)), "pass") << ok;
  // "x" lacks the slash and "X/lidar" has the wrong case, so neither counts as the escape.
  for (const char* bad : {"x", "X/lidar", "depth"})
    EXPECT_EQ(
        show(reject_unsanctioned_roles_env(tags(bad), RolePolicy::Strict)),
        "observation \"s\" declares unregistered role \"" + std::string(bad) + "\"; " + strict_hint)
        << bad;
  EXPECT_EQ(show(reject_unsanctioned_roles_env(tags("x/lidar"), RolePolicy::Forbid)),
            "observation \"s\" declares unregistered role \"x/lidar\"; " + forbid_hint);
  EXPECT_EQ(show(reject_unsanctioned_roles_env(tags("proprio/eef_pos"), RolePolicy::Forbid)),
            "pass");
  EXPECT_EQ(show(reject_unsanctioned_roles_env(tags("anything"), RolePolicy::Passthrough)), "pass");

  // The registered role passes and the field without a role is skipped. The message names the node
  // but not the field's index, unlike the one for unknown fields.
  EXPECT_EQ(
      show(reject_unsanctioned_roles_env(
          env(R"({"s":{"type":"split","fields":[{"role":"proprio/gripper","dim":1},{"dim":1},{"role":"bad","dim":1}]}})"),
          RolePolicy::Strict)),
      "observation \"s\" declares unregistered role \"bad\"; " + strict_hint);
  // Unknown kinds and custom inputs are not role-checked; constant parts are skipped.
  EXPECT_EQ(show(reject_unsanctioned_roles_env(env(R"({"type":"lidar","role":"bad"})"),
                                               RolePolicy::Forbid)),
            "pass");
  EXPECT_EQ(
      show(reject_unsanctioned_roles_model(
          model(
              R"({"c":{"type":"custom","transform":"f"},"s":{"type":"state","components":[{"dim":1},"proprio/gripper"]}})"),
          RolePolicy::Forbid)),
      "pass");
  // A component given as a bare string is checked like the role of an object.
  EXPECT_EQ(show(reject_unsanctioned_roles_model(
                model(R"({"state":{"type":"state","components":["depth"]}})"), RolePolicy::Strict)),
            "model input \"state\" declares unregistered role \"depth\"; " + strict_hint);
  EXPECT_EQ(show(reject_unsanctioned_roles_model(model(R"({"i":{"type":"image","role":"cam"}})"),
                                                 RolePolicy::Strict)),
            "model input \"i\" declares unregistered role \"cam\"; " + strict_hint);
  // For actions the message does give the index, and the component without a role is counted in
  // it.
  EXPECT_EQ(
      show(reject_unsanctioned_roles_model(
          model("{}", R"({"dim":1},{"role":"action/gripper","dim":1},{"role":"grip","dim":1})"),
          RolePolicy::Strict)),
      "action component[2] declares unregistered role \"grip\"; " + strict_hint);
  // Policy names are case-sensitive; "Strict" gives an empty result rather than a default.
  EXPECT_EQ(role_policy_from_name("strict"), RolePolicy::Strict);
  EXPECT_EQ(role_policy_from_name("forbid"), RolePolicy::Forbid);
  EXPECT_EQ(role_policy_from_name("passthrough"), RolePolicy::Passthrough);
  EXPECT_FALSE(role_policy_from_name("Strict"));
}

TEST(FramesGate, FramesAndReferences) {
  const EnvTags no_frame = env(R"({"ee":{"type":"state","role":"proprio/eef_pos"}})");
  // The flag turns the gate on: the same document passes with false and is refused with true.
  EXPECT_EQ(show(reject_unframed_roles_env(no_frame, false)), "pass");
  EXPECT_EQ(show(reject_unframed_roles_env(no_frame, true)),
            "observation \"ee\" declares role \"proprio/eef_pos\" without a frame; this gate "
            "requires one of "
            "[\"world\", \"robot_base\"]");
  // The gate looks at whether a frame is given, not at which one: "camera" passes although the
  // message lists two other names.
  EXPECT_EQ(show(reject_unframed_roles_env(
                env(R"({"ee":{"type":"state","role":"proprio/eef_pos","frame":"camera"}})"), true)),
            "pass");
  // A role outside the registry has no frame rule, so it passes here; refusing it is the job of
  // the roles gate.
  EXPECT_EQ(show(reject_unframed_roles_env(env(R"({"ee":{"type":"state","role":"depth"}})"), true)),
            "pass");
  EXPECT_EQ(
      show(reject_unframed_roles_env(
          env(R"({"ee":{"type":"split","fields":[{"role":"proprio/eef_pos","dim":3,"frame":"world"},{"role":"proprio/eef_rot","dim":4}]}})"),
          true)),
      "observation \"ee\" declares role \"proprio/eef_rot\" without a frame; this gate requires "
      "one of "
      "[\"world\", \"robot_base\"]");
  EXPECT_EQ(
      show(reject_unframed_roles_env(env("{}", R"({"role":"action/eef_pos","dim":3})"), true)),
      "action component[0] declares role \"action/eef_pos\" without a frame; this gate requires "
      "one of "
      "[\"world\", \"robot_base\"]");
  // Delta roles need a reference instead of a frame, as the registry's flags say, and the message
  // lists other choices.
  EXPECT_EQ(show(reject_unframed_roles_model(
                model("{}", R"({"dim":1},{"role":"action/delta_eef_pos","dim":3})"), true)),
            "action component[1] declares role \"action/delta_eef_pos\" without a reference; this "
            "gate requires one "
            "of [\"current\", \"target\"]");
  EXPECT_EQ(
      show(reject_unframed_roles_model(
          model("{}", R"({"role":"action/delta_eef_pos","dim":3,"reference":"target"})"), true)),
      "pass");
  // An encoding does not stand in for the frame.
  EXPECT_EQ(
      show(reject_unframed_roles_model(
          model(
              R"({"s":{"type":"state","components":[{"role":"proprio/eef_rot","encoding":"rot6d"}]}})"),
          true)),
      "model input \"s\" declares role \"proprio/eef_rot\" without a frame; this gate requires one "
      "of "
      "[\"world\", \"robot_base\"]");
  // Images carry no frame and are not checked.
  EXPECT_EQ(show(reject_unframed_roles_model(model(R"({"type":"image","role":"proprio/eef_pos"})"),
                                             true)),
            "pass");
}

TEST(NodePaths, Printing) {
  EXPECT_EQ(NodePath{}.to_string(), "<root>");
  EXPECT_EQ(NodePath{}.push_key("cams").push_key("front").push_index(0).to_string(),
            "cams.front[0]");
  EXPECT_EQ(NodePath{}.push_index(0).push_key("a").to_string(), "[0].a");
  // Keys print as they are, so this text equals that of key "a" followed by key "b". A printed
  // path is for reading and cannot be split back into its keys.
  EXPECT_EQ(NodePath{}.push_key("a.b").to_string(), "a.b");
  // push_key returns a longer path and leaves the one it is called on unchanged, so a parent path
  // can be reused for several children.
  const NodePath p = NodePath{}.push_key("a");
  (void)p.push_key("b");
  EXPECT_EQ(p.to_string(), "a");
  // Inside a message both the path and the kind are escaped, so a newline in a key cannot break
  // the message across lines.
  EXPECT_EQ(unknown_kind_msg("observation", "q\"k", NodePath{}.push_key("a\nb")),
            "observation \"a\\nb\" declares unrecognized kind \"q\\\"k\"; this core cannot build "
            "it (upgrade the "
            "runtime, or this spec cannot be published here)");
}

}  // namespace
}  // namespace tovrel::adapters::strict_test
