/*
 * Checks how environment tag documents are read, by comparing the outcome of each document with
 * one exact string. That string is either the canonical JSON written back, with defaults filled in
 * and keys in a fixed order, or "ERR", a path and a message. Three parameterized suites share one
 * test body and differ in their tables: whole documents, single observation leaves, and split
 * leaves. Small helpers wrap a fragment into a full document, so that a row shows just the part
 * under test. The last tests look at the parsed objects themselves, for what the written text
 * alone would not prove.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"

namespace tovrel::adapters::env_tags_test {
namespace {

using testing::Case;
using testing::env_outcome;

// Wraps an observation as input text, with the smallest action that is accepted: obs("5") gives
// {"observation":5,"action":{"components":[]}}.
std::string obs(const std::string& o) {
  return R"({"observation":)" + o + R"(,"action":{"components":[]}})";
}
// The written counterpart of obs: the writer spells out the absent action clip as null, so
// expected texts need this form even where the observation itself is unchanged.
std::string obs_w(const std::string& o) {
  return R"({"observation":)" + o + R"(,"action":{"components":[],"clip":null}})";
}
// The path "." stands for the document root, as for a missing top-level field.
std::string err(const std::string& path, const std::string& msg) {
  return "ERR " + path + ": " + msg;
}
// Takes the comma-separated fields without their brackets, so a row can also pass something that
// is not an object, such as 5.
std::string split(const std::string& fields) {
  return obs(R"({"type":"split","fields":[)" + fields + "]}");
}
std::string split_w(const std::string& fields) {
  return obs_w(R"({"type":"split","fields":[)" + fields + "]}");
}

// Adds nothing to the fixture; it gives the three tables below a common suite to instantiate.
class EnvTagsDoc : public ::testing::TestWithParam<Case> {};

TEST_P(EnvTagsDoc, ReadsToCanonicalTextOrRefuses) {
  // Comparing whole strings pins the wording and path of a refusal as well as the key order and
  // number format of an accepted document.
  EXPECT_EQ(env_outcome(GetParam().doc), GetParam().expected);
}

// Top-level rules. Key order in the input does not matter, and an array of two is read by position
// as observation, then action. Unknown, duplicate and missing keys are refused. The path is exact
// inside the action, as in action.components[0].dim, but a fault below a dict key of the
// observation is reported at "observation" (see cams.front), while an array adds its index, as in
// observation[0]. A "type" that is not a string is taken for a child of that name, which is
// reserved.
INSTANTIATE_TEST_SUITE_P(
    Document, EnvTagsDoc,
    ::testing::Values(
        Case{obs("{}"), obs_w("{}")},
        Case{
            R"({"action":{"components":[{"role":"a","dim":2}]},"observation":[]})",
            R"({"observation":[],"action":{"components":[{"role":"a","dim":2,"encoding":null,"range":null,"binary":false}],"clip":null}})"},
        Case{R"([{}, {"components":[]}])", obs_w("{}")},
        Case{R"([{}])", err(".", "invalid length 1, expected struct EnvTags with 2 elements")},
        Case{"null", err(".", "invalid type: null, expected struct EnvTags")},
        Case{R"({"observations":{}})",
             err("observations",
                 "unknown field `observations`, expected `observation` or `action`")},
        Case{R"({"observation":{},"observation":{}})", err(".", "duplicate field `observation`")},
        Case{R"({"action":{"components":[]}})", err(".", "missing field `observation`")},
        Case{R"({"observation":{}})", err(".", "missing field `action`")},
        Case{R"({"observation":{},"action":{"components":[{"dim":-2}]}})",
             err("action.components[0].dim", "must be a non-negative integer, got -2")},
        Case{R"({"observation":{},"action":{"components":[],"clip":[2,1]}})",
             err("action.clip", "range [min, max] must have min <= max, got [2, 1]")},
        Case{obs("5"),
             err("observation",
                 "invalid type: integer `5`, expected a observation leaf, a dict of nodes, "
                 "or a tuple (array) of nodes")},
        Case{obs(R"({"type":7})"),
             err("observation",
                 "the reserved key \"type\" may not name a dict child (observation tree)")},
        Case{obs(R"({"a":{"type":{"x":1}}})"),
             err("observation",
                 "the reserved key \"type\" may not name a dict child (observation tree)")},
        Case{obs(R"({"cams":{"front":{"type":"image"}}})"),
             err("observation", "missing field `role`")},
        Case{obs(R"([{"type":"image"}])"), err("observation[0]", "missing field `role`")}),
    testing::case_name);

// Rules for single leaves. Absent image keys get defaults (hwc, false), but an explicit null for
// upside_down is refused, whereas a state leaf takes null for encoding, range and frame, and a
// null frame is not written. Unrecognized keys survive after the known ones in sorted order:
// x-note, colour comes back as colour, x-note. Repeated encodings collapse, so rot6d, q, rot6d
// becomes rot6d, q. Range numbers turn into floats while an unrecognized 2 stays 2. A type that is
// not known, including "Image" and the empty string, is kept with its keys sorted and its role
// unchecked.
INSTANTIATE_TEST_SUITE_P(
    Leaves, EnvTagsDoc,
    ::testing::Values(
        Case{
            obs(R"({"type":"image","role":"image/primary"})"),
            obs_w(R"({"type":"image","role":"image/primary","layout":"hwc","upside_down":false})")},
        Case{
            obs(R"({"type":"image","role":"r","layout":"chw","upside_down":true,"x-note":1,"colour":"c"})"),
            obs_w(
                R"({"type":"image","role":"r","layout":"chw","upside_down":true,"colour":"c","x-note":1})")},
        Case{obs(R"({"type":"image","role":"r","layout":"HWC"})"),
             err("observation", "unknown variant `HWC`, expected `hwc` or `chw`")},
        Case{obs(R"({"type":"image","role":"r","upside_down":null})"),
             err("observation", "invalid type: null, expected a boolean")},
        Case{obs(R"({"type":"image","role":null})"),
             err("observation", "invalid type: null, expected a string")},
        Case{obs(R"({"type":"state","role":"r"})"),
             obs_w(R"({"type":"state","role":"r","encoding":null,"range":null})")},
        Case{
            obs(R"({"type":"state","role":"r","frame":"world","range":[0,1],"encoding":["rot6d","q","rot6d"],"gain":2})"),
            obs_w(
                R"({"type":"state","role":"r","encoding":["rot6d","q"],"range":[0.0,1.0],"frame":"world","gain":2})")},
        Case{obs(R"({"type":"state","role":"r","encoding":{"base":"rot6d"}})"),
             err("observation",
                 "invalid type: map, expected an encoding name or a non-empty list of encoding "
                 "names")},
        Case{obs(R"({"type":"state","role":"r","frame":null,"encoding":null,"range":null})"),
             obs_w(R"({"type":"state","role":"r","encoding":null,"range":null})")},
        Case{obs(R"({"type":"state","role":"r","frame":3})"),
             err("observation", "invalid type: integer `3`, expected a string")},
        Case{obs(R"({"type":"text","role":"t","lang":"en"})"),
             obs_w(R"({"type":"text","role":"t","lang":"en"})")},
        Case{obs(R"({"type":"text"})"), err("observation", "missing field `role`")},
        Case{obs(R"({"type":"lidar","role":"x/lidar","rate":10})"),
             obs_w(R"({"rate":10,"role":"x/lidar","type":"lidar"})")},
        Case{obs(R"({"type":"lidar","role":7})"), obs_w(R"({"role":7,"type":"lidar"})")},
        Case{obs(R"({"type":"Image","role":"r"})"), obs_w(R"({"role":"r","type":"Image"})")},
        Case{obs(R"({"type":""})"), obs_w(R"({"type":""})")}),
    testing::case_name);

// Rules for split leaves. The leaf itself refuses unrecognized keys, yet its fields keep theirs,
// such as x-u. A field without a role, or with a null one, is a skip: it may repeat, but may not
// carry an encoding, range or frame, while a named role may appear once. The order of checks shows
// in the message: a skip with dim 0 and a range is refused for its dim, not for its range.
INSTANTIATE_TEST_SUITE_P(
    Split, EnvTagsDoc,
    ::testing::Values(
        Case{
            split(
                R"({"role":"a","dim":3},{"dim":2},{"role":"b","dim":1,"encoding":"quat_xyzw","range":[-1,1],"frame":"world","x-u":1})"),
            split_w(
                R"({"role":"a","dim":3,"encoding":null,"range":null},{"role":null,"dim":2,"encoding":null,"range":null},{"role":"b","dim":1,"encoding":"quat_xyzw","range":[-1.0,1.0],"frame":"world","x-u":1})")},
        Case{obs(R"({"type":"split","fields":[{"role":"a","dim":1}],"x-note":1})"),
             err("observation", "unknown field `x-note`, expected `fields`")},
        Case{obs(R"({"type":"split","fields":[]})"),
             err("observation", "a state layout needs at least one field")},
        Case{obs(R"({"type":"split"})"), err("observation", "missing field `fields`")},
        Case{obs(R"({"type":"split","fields":{}})"),
             err("observation", "invalid type: map, expected a sequence")},
        Case{split(R"({"dim":0,"range":[0,1]})"),
             err("observation", "state field dim must be >= 1, got 0")},
        Case{split(R"({"dim":3,"range":[0,1]})"),
             err("observation",
                 "a role-less field (a skip) cannot carry an encoding, range or frame")},
        Case{split(R"({"dim":3,"frame":"w"})"),
             err("observation",
                 "a role-less field (a skip) cannot carry an encoding, range or frame")},
        Case{split(R"({"role":null,"dim":3})"),
             split_w(R"({"role":null,"dim":3,"encoding":null,"range":null})")},
        Case{split(R"({"role":"a","dim":1},{"dim":2},{"dim":2},{"role":"a","dim":1})"),
             err("observation", "a state layout declares role \"a\" more than once")},
        Case{split(R"({"role":"a"})"), err("observation", "missing field `dim`")},
        Case{split(R"({"role":"a","dim":null})"),
             err("observation", "invalid type: null, expected a non-negative integer")},
        Case{split(R"(5)"),
             err("observation", "invalid type: integer `5`, expected struct FieldWire")},
        // The first failing field fails the leaf before the layout checks.
        Case{split(R"({"role":"a","dim":1},{"role":"a","dim":0})"),
             err("observation", "state field dim must be >= 1, got 0")}),
    testing::case_name);

// One realistic document with spaces and line breaks, compared byte for byte. Children of a dict
// come out sorted, so agent precedes pixels, while fields and components keep their order. A
// component without a role is written with no role key, unlike a split field, which gets a null
// role, and its fill of 0 is not written.
TEST(EnvTagsCanonical, FixedDocumentIsByteExact) {
  const std::string doc =
      R"({"observation": {"pixels": {"type": "image", "role": "image/primary", "upside_down": true},
    "agent": {"type": "split", "fields": [{"role": "proprio/eef_pos", "dim": 3, "frame": "world"},
                                          {"dim": 1},
                                          {"role": "proprio/eef_rot", "dim": 4, "encoding": "quat_wxyz", "frame": "world"}]}},
    "action": {"components": [{"role": "action/delta_eef_pos", "dim": 3, "reference": "current", "range": [-0.05, 0.05], "clip": true},
                              {"dim": 1, "fill": 0}], "clip": [-1, 1]}})";
  EXPECT_EQ(
      env_outcome(doc),
      R"({"observation":{"agent":{"type":"split","fields":[{"role":"proprio/eef_pos","dim":3,"encoding":null,"range":null,"frame":"world"},{"role":null,"dim":1,"encoding":null,"range":null},{"role":"proprio/eef_rot","dim":4,"encoding":"quat_wxyz","range":null,"frame":"world"}]},"pixels":{"type":"image","role":"image/primary","layout":"hwc","upside_down":true}},"action":{"components":[{"role":"action/delta_eef_pos","dim":3,"encoding":null,"range":[-0.05,0.05],"binary":false,"clip":true,"reference":"current"},{"dim":1,"encoding":null,"range":null,"binary":false}],"clip":[-1.0,1.0]}})");
}

// A tag of unknown type still exposes its type name, and its role when that is a string.
TEST(EnvTagsRead, UnknownTagKeepsKindRoleAndRaw) {
  auto tags = read_env_tags(
      obs(R"({"a":{"type":"lidar","role":"x/lidar"},"b":{"type":"sonar","role":[1]}})"));
  // Stops here on a failed read, since the lines below dereference the result.
  ASSERT_TRUE(tags);
  const auto& d = *tags->observation.dict();
  const auto& a = std::get<UnknownTag>(*d.at("a").leaf());
  EXPECT_EQ(a.kind, "lidar");
  EXPECT_EQ(a.role, std::optional<std::string>("x/lidar"));
  const auto& b = std::get<UnknownTag>(*d.at("b").leaf());
  // A role that is not a string does not fail the read: role stays empty and the raw object still
  // holds the list.
  EXPECT_FALSE(b.role);
  EXPECT_EQ(to_json_text(b.raw), R"({"role":[1],"type":"sonar"})");
}

// The actuator has a custom encoding and a nested unrecognized field, the parts where a shallow
// copy would share data with its source.
TEST(EnvTagsRead, ActuatorCopyIsDeep) {
  auto tags = read_env_tags(
      R"({"observation":{},"action":{"components":[{"role":"a","dim":4,"encoding":{"base":"quat_xyzw","to_base":"f"},"x-k":{"n":[1]}}]}})");
  ASSERT_TRUE(tags);
  Actuator copy = tags->action.components[0];
  // Equality is checked before the copy is changed; without it, a copy that had lost data could
  // still pass the checks below.
  EXPECT_EQ(copy, tags->action.components[0]);
  // Both edits touch the copy alone, so the parsed document must still show one unrecognized field
  // and the to_base it was read with, "f".
  copy.unrecognized_fields.clear();
  std::get<CustomEncoding>(*copy.encoding).to_base = "g";
  EXPECT_EQ(tags->action.components[0].unrecognized_fields.size(), 1u);
  EXPECT_EQ(std::get<CustomEncoding>(*tags->action.components[0].encoding).to_base, "f");
}

}  // namespace
}  // namespace tovrel::adapters::env_tags_test
