// Environment values to adapter values, action chunks, environment actions,
// and one step of a resolved plan from end to end.
#include <cmath>
#include <limits>

#include "tovrel/adapters/stateful.hpp"

#include "resolve_util.hpp"
#include "transform_util.hpp"

namespace tovrel::adapters::transform_chunks_test {
namespace {

using namespace testing;
using spaces::SpaceSpec;
using spaces::SpaceValue;

// The bounds are a filler here. The conversions under test do not enforce them: an action of 4
// goes into such a box unchanged.
SpaceSpec box_spec(Shape shape, DType dtype = DType::Float32) {
  SpaceSpec s;
  s.shape = std::move(shape);
  s.dtype = dtype;
  s.kind = spaces::BoxSpec{spaces::UniformBounds{-1, 1}};
  return s;
}
// Makes a spec of another kind. The empty shape suits scalars such as Discrete; array kinds pass
// their own shape and dtype.
template <class K>
SpaceSpec spec_of(K kind, Shape shape = {}, DType dtype = DType::Int64) {
  SpaceSpec s;
  s.shape = std::move(shape);
  s.dtype = dtype;
  s.kind = std::move(kind);
  return s;
}
// The spec holds keys and spaces in two parallel vectors, so each pair must be pushed together to
// keep the indices matched.
SpaceSpec dict_spec(std::vector<std::pair<std::string, SpaceSpec>> entries) {
  spaces::DictSpec d;
  for (auto& [k, v] : entries) {
    d.keys.push_back(k);
    d.spaces.push_back(std::move(v));
  }
  return spec_of(std::move(d));
}
SpaceValue tv(Tensor t) { return SpaceValue::tensor(std::move(t)); }
// If a key is repeated, the last entry wins.
SpaceValue dict_value(std::vector<std::pair<std::string, SpaceValue>> entries) {
  spaces::ValueDict d;
  for (auto& [k, v] : entries) d.insert_or_assign(k, std::move(v));
  return SpaceValue::dict(std::move(d));
}

// Wraps the map in a Value so that show prints it in the same form as other results.
std::string obs_map(const Result<ObsMap>& m) {
  if (!m) return "ERR " + m.error().message;
  return show(Value::map(*m));
}

TEST(EnvValues, ObservationMaps) {
  // The two sides differ on purpose: "gone" is declared but has no value, and "undeclared" has a
  // value but no declaration.
  const SpaceSpec space =
      dict_spec({{"joint", box_spec({2})}, {"cam", box_spec({1})}, {"gone", box_spec({1})}});
  const SpaceValue value = dict_value(
      {{"cam", tv(f32({0.5}))}, {"joint", tv(f32({1, 2}))}, {"undeclared", tv(f32({9}))}});
  EXPECT_EQ(obs_map(space_value_to_obs_map(value, space, {"cam"})), "{cam: float32[1]{0.5}}");
  // A key comes through if it is requested, declared in the space and present in the value. Keys
  // that miss one of these are dropped without an error.
  EXPECT_EQ(obs_map(space_value_to_obs_map(value, space, {"cam", "joint", "gone", "undeclared"})),
            "{cam: float32[1]{0.5}, joint: float32[2]{1, 2}}");
  EXPECT_EQ(obs_map(space_value_to_obs_map(value, space, {})), "{}");
  // Box observations share the storage of the env tensor.
  const Tensor t = f32({1, 2});
  // An observation that is not a dict goes under the key "<obs>" as a whole, and the requested
  // keys play no part.
  auto whole = space_value_to_obs_map(tv(t), box_spec({2}), {"ignored"});
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->at("<obs>").as_tensor()->storage().same_as(t.storage()));
  EXPECT_EQ(obs_map(space_value_to_obs_map(SpaceValue::discrete(3),
                                           spec_of(spaces::DiscreteSpec{5, 0}), {})),
            "{<obs>: Number(3.0)}");
  // The reserved key.
  const SpaceSpec reserved = dict_spec({{"<obs>", box_spec({1})}});
  const SpaceValue holds = dict_value({{"<obs>", tv(f32({1}))}});
  // A dict entry with the reserved name could not be told from a whole observation, so requesting
  // it is an error. Left unrequested, as in the next check, it does no harm.
  EXPECT_EQ(obs_map(space_value_to_obs_map(holds, reserved, {"<obs>"})),
            "ERR env observation has a top-level key '<obs>', which collides with the reserved "
            "whole-observation "
            "envelope key; rename the env key");
  EXPECT_EQ(obs_map(space_value_to_obs_map(holds, reserved, {})), "{}");
  // The value's form must match its spec: a dict value needs a dict space to look its keys up in.
  EXPECT_EQ(obs_map(space_value_to_obs_map(holds, box_spec({1}), {"<obs>"})),
            "ERR dict observation value without a dict space");
}

TEST(EnvValues, LeafConversions) {
  auto conv = [](const SpaceValue& v, const SpaceSpec& s) {
    return outcome(space_value_to_value(v, s));
  };
  spaces::TupleSpec pair;
  // A tuple of one Discrete and one Text, used below with more and with fewer elements than it
  // declares.
  pair.spaces = {spec_of(spaces::DiscreteSpec{2, 0}), spec_of(spaces::TextSpec{})};
  const SpaceSpec tuple_spec = spec_of(pair);
  // The bits come as a flat list; shape and dtype are taken from the spec.
  EXPECT_EQ(conv(SpaceValue::multi_binary({1, 0, 1, 1}),
                 spec_of(spaces::MultiBinarySpec{}, {2, 2}, DType::Int8)),
            "int8[2, 2]{1, 0, 1, 1}");
  // The check is on bytes: shape {2, 2} in int8 needs 4, and three bits give 3.
  EXPECT_EQ(
      conv(SpaceValue::multi_binary({1, 0, 1}),
           spec_of(spaces::MultiBinarySpec{}, {2, 2}, DType::Int8)),
      "ERR multibinary observation leaf: data is 3 bytes but shape and dtype require exactly 4");
  // The values are not checked against the spec's counts: -1 is carried over as it is.
  EXPECT_EQ(conv(SpaceValue::multi_discrete({3, -1}),
                 spec_of(spaces::MultiDiscreteSpec{{4, 4}}, {2}, DType::Int16)),
            "int16[2]{3, -1}");
  // One int16 takes 2 bytes where shape {2} needs 4.
  EXPECT_EQ(
      conv(SpaceValue::multi_discrete({3}),
           spec_of(spaces::MultiDiscreteSpec{{4, 4}}, {2}, DType::Int16)),
      "ERR multidiscrete observation leaf: data is 2 bytes but shape and dtype require exactly 4");
  EXPECT_EQ(
      conv(SpaceValue::multi_discrete({3}),
           spec_of(spaces::MultiDiscreteSpec{{4}}, {1}, DType::Unspecified)),
      "ERR multidiscrete observation leaf: cannot encode or decode scalars with unspecified dtype");
  EXPECT_EQ(conv(SpaceValue::text("hi"), spec_of(spaces::TextSpec{})), R"(Text("hi"))");
  // Elements pair up with the tuple's spaces by position, and the third one, which has no space,
  // is dropped.
  EXPECT_EQ(conv(SpaceValue::tuple(
                     {SpaceValue::discrete(1), SpaceValue::text("a"), SpaceValue::discrete(9)}),
                 tuple_spec),
            R"([Number(1.0), Text("a")])");
  EXPECT_EQ(conv(SpaceValue::tuple({}), box_spec({1})),
            "ERR tuple observation value without a tuple space");
  EXPECT_EQ(conv(dict_value({{"a", SpaceValue::discrete(1)}}), tuple_spec),
            "ERR dict observation value without a dict space");
  // Nested values convert recursively and stop at the first failure.
  const SpaceSpec nested =
      dict_spec({{"t", tuple_spec}, {"m", spec_of(spaces::MultiBinarySpec{}, {3}, DType::Uint8)}});
  // The tuple under "t" is one element short, which is accepted; the failure comes from "m", with
  // 1 byte against 3.
  EXPECT_EQ(
      conv(dict_value({{"t", SpaceValue::tuple({SpaceValue::discrete(2)})},
                       {"m", SpaceValue::multi_binary({1})}}),
           nested),
      "ERR multibinary observation leaf: data is 1 bytes but shape and dtype require exactly 3");
  // Without "m" the same dict converts: the missing key is left out, and the short tuple gives a
  // list of one.
  EXPECT_EQ(conv(dict_value({{"t", SpaceValue::tuple({SpaceValue::discrete(2)})}}), nested),
            "{t: [Number(2.0)]}");
}

// The count is printed as well, so that an empty result still reads as a success with 0 steps.
std::string steps(const Result<std::vector<Value>>& r) {
  if (!r) return "ERR " + r.error().message;
  std::vector<std::string> out;
  for (const auto& v : *r) out.push_back(show(v));
  return fmt::format("{} step(s): {}", r->size(), fmt::join(out, " | "));
}

TEST(ActionChunks, Split) {
  std::vector<double> values(56);
  // Each element equals its flat index, so step i starts at 7 * i; step 7 holds 49 to 55.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
  const Tensor chunk = f32({8, 7}, values);
  auto split = split_chunk(Value::tensor(chunk));
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 8u);
  EXPECT_EQ(show((*split)[7]), "float32[7]{49, 50, 51, 52, 53, 54, 55}");
  EXPECT_TRUE((*split)[3].as_tensor()->storage().same_as(chunk.storage()));  // views, not copies

  // A field of shape {8} gives each step a tensor with no dimensions, printed as float32[].
  const Value grip8 = Value::tensor(f32({8}, {0, 1, 2, 3, 4, 5, 6, 7}));
  auto maps = split_chunk(map({{"arm", Value::tensor(chunk)}, {"grip", grip8}}));
  ASSERT_TRUE(maps);
  ASSERT_EQ(maps->size(), 8u);
  EXPECT_EQ(show((*maps)[1]), "{arm: float32[7]{7, 8, 9, 10, 11, 12, 13}, grip: float32[]{1}}");

  // The fields of a map must agree on their leading dimension; the shorter one is neither repeated
  // nor padded.
  EXPECT_EQ(steps(split_chunk(
                map({{"arm", Value::tensor(chunk)}, {"grip", Value::tensor(f32({1, 2, 3, 4}))}}))),
            "ERR action chunk fields disagree on horizon: 8 vs 4");
  // A plain number counts as one step and is not spread over the other field's two.
  EXPECT_EQ(steps(split_chunk(map({{"a", num(1)}, {"b", Value::tensor(f32({1, 2}))}}))),
            "ERR action chunk fields disagree on horizon: 1 vs 2");
  // A list gives one step for each item, whatever its kind. The inner list stays whole.
  EXPECT_EQ(steps(split_chunk(list({num(1), txt("x"), list({num(2), num(3)})}))),
            R"(3 step(s): Number(1.0) | Text("x") | [Number(2.0), Number(3.0)])");
  // A tensor without dimensions has nothing to split along, so it is a single step.
  EXPECT_EQ(steps(split_chunk(Value::tensor(f32(Shape{}, {4})))), "1 step(s): float32[]{4}");
  // A leading dimension of zero gives no steps, which is a success and not an error.
  EXPECT_EQ(steps(split_chunk(Value::tensor(f32({0, 3}, {})))), "0 step(s): ");
  // With no field to set a horizon, an empty map has zero steps, while text and bytes count as one
  // step each.
  EXPECT_EQ(steps(split_chunk(map({}))), "0 step(s): ");
  EXPECT_EQ(steps(split_chunk(txt("go"))), R"(1 step(s): Text("go"))");
  EXPECT_EQ(steps(split_chunk(Value::bytes({1}))), "1 step(s): Bytes([1])");
  // Nested maps are split all the way down, and each step keeps the shape of the whole map.
  EXPECT_EQ(
      steps(split_chunk(
          map({{"a", map({{"x", Value::tensor(f32({1, 2}))}})}, {"b", list({num(1), num(2)})}}))),
      "2 step(s): {a: {x: float32[]{1}}, b: Number(1.0)} | {a: {x: float32[]{2}}, b: Number(2.0)}");
}

std::string horizon(const Result<std::size_t>& r) {
  return r ? std::to_string(*r) : "ERR " + r.error().message;
}

// A chunk cut to its leading steps gives split_chunk's first steps, with the
// whole chunk's count and horizon check.
TEST(ActionChunks, LeadingSteps) {
  std::vector<double> values(56);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
  const Tensor chunk = f32({8, 7}, values);
  const Value arm_grip = map(
      {{"arm", Value::tensor(chunk)}, {"grip", Value::tensor(f32({8}, {0, 1, 2, 3, 4, 5, 6, 7}))}});
  // The horizon is the count for the whole chunk and does not depend on the limit; steps is the
  // text after cutting to the limit.
  struct Case {
    Value chunk;
    std::size_t limit;
    std::string horizon;
    std::string steps;
  };
  // A limit above the horizon gives all the steps, and a limit of 0 gives none while the horizon
  // still reads 8. Text, being one step, is also cut away by 0.
  const std::vector<Case> cases = {
      {Value::tensor(chunk), 2, "8",
       "2 step(s): float32[7]{0, 1, 2, 3, 4, 5, 6} | float32[7]{7, 8, 9, 10, 11, 12, 13}"},
      {Value::tensor(chunk), 8, "8", steps(split_chunk(Value::tensor(chunk)))},
      {Value::tensor(chunk), 100, "8", steps(split_chunk(Value::tensor(chunk)))},
      {Value::tensor(chunk), 0, "8", "0 step(s): "},
      {arm_grip, 1, "8", "1 step(s): {arm: float32[7]{0, 1, 2, 3, 4, 5, 6}, grip: float32[]{0}}"},
      {list({num(1), txt("x"), num(3)}), 2, "3", R"(2 step(s): Number(1.0) | Text("x"))"},
      {Value::tensor(f32(Shape{}, {4})), 3, "1", "1 step(s): float32[]{4}"},
      {txt("go"), 0, "1", "0 step(s): "},
      {map({}), 4, "0", "0 step(s): "},
      // Fields are checked over the whole chunk, not only the steps kept.
      {map({{"arm", Value::tensor(chunk)}, {"grip", Value::tensor(f32({1, 2, 3, 4}))}}), 2,
       "ERR action chunk fields disagree on horizon: 8 vs 4",
       "ERR action chunk fields disagree on horizon: 8 vs 4"},
      {map({{"a", map({{"x", Value::tensor(f32({1, 2}))}, {"y", num(1)}})}, {"b", num(1)}}), 1,
       "ERR action chunk fields disagree on horizon: 2 vs 1",
       "ERR action chunk fields disagree on horizon: 2 vs 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(horizon(chunk_horizon(c.chunk)), c.horizon) << show(c.chunk);
    EXPECT_EQ(steps(split_chunk(c.chunk, c.limit)), c.steps) << show(c.chunk);
  }
  // The kept steps are views of the chunk's storage.
  auto kept = split_chunk(Value::tensor(chunk), 3);
  ASSERT_TRUE(kept);
  EXPECT_TRUE((*kept)[2].as_tensor()->storage().same_as(chunk.storage()));
}

// A chunk of 2^40 empty steps holds no bytes; building all of its steps
// would take terabytes, its leading steps nothing.
TEST(ActionChunks, LeadingStepsOfAHugeEmptyChunk) {
  // The shift is done on a 64-bit operand because 2^40 does not fit a 32-bit int. The second
  // dimension of 0 is what keeps the tensor empty.
  const Value huge = Value::tensor(f32({std::int64_t{1} << 40, 0}, {}));
  EXPECT_EQ(horizon(chunk_horizon(huge)), "1099511627776");
  EXPECT_EQ(steps(split_chunk(huge, 2)), "2 step(s): float32[0]{} | float32[0]{}");
}

// One segment copies the whole action without conversions, so the results below show what the
// action space does to the values.
ActionPlan identity_plan(std::uint32_t width) {
  ActionPlan p;
  p.model_width = width;
  ActionSegment s;
  s.start = 0;
  s.end = width;
  p.segments.push_back(s);
  return p;
}

// Errors share the string form so that a single comparison covers both. The kinds not listed come
// out as "other"; the dict and text spaces tried below are refused before they could yield a
// value.
std::string space_value_text(const Result<SpaceValue>& v) {
  if (!v) return "ERR " + v.error().message;
  switch (v->kind()) {
    case SpaceValue::Kind::Tensor:
      return show(*v->as_tensor());
    case SpaceValue::Kind::Discrete:
      return fmt::format("Discrete({})", *v->as_discrete());
    case SpaceValue::Kind::MultiBinary:
      return fmt::format("MultiBinary([{}])", fmt::join(v->as_multi_binary()->bits, ", "));
    case SpaceValue::Kind::MultiDiscrete:
      return fmt::format("MultiDiscrete([{}])", fmt::join(v->as_multi_discrete()->values, ", "));
    default:
      return "other";
  }
}

// An encoding hook with a visible effect: doubled numbers in the result prove that it ran. It
// leaves observations alone.
class Doubling final : public EncodingTransform {
 public:
  Result<void> repack_obs(Value&) override { return {}; }
  Result<void> repack_action(Value& v) override {
    // Fails here with its own message, so that the caller's handling of a hook error can be seen.
    if (v.kind() == Value::Kind::Text) return tl::unexpected(std::string("cannot repack text"));
    ValueList items;
    const auto flat = numeric_vector(v);
    for (const float f : *flat) items.push_back(num(2.0 * f));
    // Replaces the action in place with a flat list, so the plan has to accept a list as well as a
    // tensor.
    v = Value::list(std::move(items));
    return {};
  }
};

TEST(ActionChunks, EnvironmentActions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  NoEncodings none;
  auto act = [&](std::vector<double> v, const SpaceSpec& space) {
    // The count is read before v is moved into the tensor, and a plan of that width keeps the
    // width check out of the way.
    const auto n = static_cast<std::uint32_t>(v.size());
    return space_value_text(
        apply_actions(identity_plan(n), Value::tensor(f32(std::move(v))), space, none));
  };
  const SpaceSpec discrete = spec_of(spaces::DiscreteSpec{5, 0});
  EXPECT_EQ(act({2.0}, discrete), "Discrete(2)");
  // A Discrete action is taken from the first element; the second is not used.
  EXPECT_EQ(act({2.0, 7.0}, discrete), "Discrete(2)");
  EXPECT_EQ(act({2.5}, discrete), "ERR Discrete action must be an integer, got 2.5");
  // The elements after the first are still checked, so a NaN there fails the action although the
  // first element is a valid 1.
  EXPECT_EQ(act({1.0, nan}, discrete), "ERR Discrete action must be an integer, got NaN");
  EXPECT_EQ(act({}, discrete), "ERR Discrete action produced an empty vector");
  // Whatever is not zero becomes 1, including the negative value and NaN.
  EXPECT_EQ(act({0.0, -0.3, 2.0, nan}, spec_of(spaces::MultiBinarySpec{}, {4}, DType::Int8)),
            "MultiBinary([0, 1, 1, 1])");
  // Values must be whole but are not checked against the counts: -2 passes for a dimension of 3.
  EXPECT_EQ(act({1, -2}, spec_of(spaces::MultiDiscreteSpec{{3, 3}}, {2})),
            "MultiDiscrete([1, -2])");
  EXPECT_EQ(act({1, 0.5}, spec_of(spaces::MultiDiscreteSpec{{3, 3}}, {2})),
            "ERR MultiDiscrete action must be an integer, got 0.5");
  // The flat result takes the shape and dtype of the box, so the element count must fit: four
  // values fill {2, 2}, three do not.
  EXPECT_EQ(act({1, 2, 3, 4}, box_spec({2, 2}, DType::Int32)), "int32[2, 2]{1, 2, 3, 4}");
  EXPECT_EQ(act({1, 2, 3}, box_spec({2, 2}, DType::Int32)),
            "ERR action reshape: cannot reshape 3 elements into 4");
  // The cast refuses a fraction rather than rounding or truncating it.
  EXPECT_EQ(act({1.5}, box_spec({1}, DType::Int32)),
            "ERR cannot cast non-integral value 1.5 to int32");
  // The kind of the space alone decides: even a dict without entries is refused.
  EXPECT_EQ(act({1}, dict_spec({})),
            "ERR a resolved adapter cannot produce a text/dict/tuple action");
  EXPECT_EQ(act({1}, spec_of(spaces::TextSpec{})),
            "ERR a resolved adapter cannot produce a text/dict/tuple action");
  // A default-constructed spec has no kind set, which is reported as missing rather than as
  // unsupported.
  EXPECT_EQ(act({1}, SpaceSpec{}), "ERR action space spec is missing");
  EXPECT_EQ(act({1, 2}, box_spec({3})), "ERR action reshape: cannot reshape 2 elements into 3");
  // The encoding hook runs first; its failure is the result.
  Doubling twice;
  // The hook gives 2 and 3 from 1 and 1.5, and the plan then works on these.
  EXPECT_EQ(space_value_text(
                apply_actions(identity_plan(2), list({num(1), num(1.5)}), box_spec({2}), twice)),
            "float32[2]{2, 3}");
  EXPECT_EQ(space_value_text(apply_actions(identity_plan(1), txt("x"), box_spec({1}), twice)),
            "ERR cannot repack text");
  // Width check of the action transform.
  EXPECT_EQ(space_value_text(apply_actions(identity_plan(3), list({num(1)}), box_spec({3}), none)),
            "ERR expected 3-dim model action, got shape (1,)");
}

// A resolved plan driven for one episode: observation in, chunk out.
TEST(EndToEnd, ResolvedRobotStep) {
  // The state splits into 3 + 4 + 1 = 8 values. The env action is 3 + 3 + 1 from the model plus
  // one constant, also 8.
  const std::string tags_text = tags_doc(
      R"({"image":{"type":"image","role":"image/primary"},)"
      R"("state":{"type":"split","fields":[{"role":"proprio/eef_pos","dim":3},)"
      R"({"role":"proprio/eef_rot","dim":4,"encoding":"quat_xyzw"},{"role":"proprio/gripper","dim":1}]},)"
      R"("lang":{"type":"text","role":"text/instruction"}})",
      R"({"role":"action/delta_eef_pos","dim":3},{"role":"action/delta_eef_rot","dim":3,"encoding":"axis_angle"},)"
      R"({"role":"action/gripper","dim":1,"range":[0,1],"clip":true},{"dim":1,"fill":0})");
  // Rot6d takes six values, so the model's state and its action are both 3 + 6 + 1 = 10 wide.
  const std::string model_text = model_doc(
      R"({"cam":{"type":"image","role":"image/primary","height":224,"width":224,"normalize":true,"dtype":"float32",)"
      R"("layout":"chw","stack":2,"fit":"pad"},)"
      R"("proprio":{"type":"state","components":["proprio/eef_pos",)"
      R"({"role":"proprio/eef_rot","encoding":"rot6d"},"proprio/gripper"]},)"
      R"("task":{"type":"text","role":"text/instruction"}})",
      R"({"role":"action/delta_eef_pos","dim":3},{"role":"action/delta_eef_rot","dim":6,"encoding":"rot6d"},)"
      R"({"role":"action/gripper","dim":1,"range":[-1,1]})");
  // "extra" is part of the space but has no tag, which lets the loop check that it is left out.
  const SpaceSpec obs_space = dict_spec({{"image", box_spec({480, 640, 3}, DType::Uint8)},
                                         {"state", box_spec({8})},
                                         {"lang", spec_of(spaces::TextSpec{})},
                                         {"extra", box_spec({2})}});
  SpaceSpec act_space = box_spec({8});
  // Replaces the bounds of -1 to 1 set by box_spec with none.
  act_space.kind = spaces::BoxSpec{spaces::UnboundedBounds{}};
  auto plan = resolve(tags(tags_text), SpaceView::from(obs_space), SpaceView::from(act_space),
                      model(model_text), true);
  ASSERT_TRUE(plan) << plan.error();

  // Lives outside the loop because the stack of two frames needs the frame of an earlier step.
  FrameBuffers store;
  NoEncodings enc;
  for (std::int64_t step = 0; step < 3; ++step) {
    const SpaceValue observation =
        dict_value({{"image", tv(pattern(480, 640, 3, 1, static_cast<unsigned>(step)))},
                    {"state", tv(f32({0.1, 0.2, 0.3, 0, 0, 0, 1, 1}))},
                    {"lang", SpaceValue::text("pick")},
                    {"extra", tv(f32({0, 0}))}});
    auto o = space_value_to_obs_map(observation, obs_space, plan->referenced_obs_keys());
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->count("extra"), 0u);
    // The store is moved to the new step before the observation is assembled, under the same
    // episode name that assemble_obs receives.
    ASSERT_TRUE(store.advance_step("ep", step));
    auto tree = assemble_obs(*plan, *o, "ep", store, SkipCustoms{}, enc);
    ASSERT_TRUE(tree) << tree.error();
    const auto& m = *tree->as_map();
    // Two stacked frames, then channels first. The shape is the same at step 0, when just one
    // frame has been seen.
    EXPECT_EQ(m.at("cam").as_tensor()->shape(), (Shape{2, 3, 224, 224}));
    EXPECT_EQ(m.at("cam").as_tensor()->dtype(), DType::Float32);
    // The position is 0.1, 0.2, 0.3 printed from 32-bit floats. The identity quaternion (0, 0, 0,
    // 1) becomes 1, 0, 0, 0, 1, 0, and the gripper's 1 comes last.
    EXPECT_EQ(show(m.at("proprio")),
              "float32[10]{0.10000000149011612, 0.20000000298023224, 0.30000001192092896, 1, 0, 0, "
              "0, 1, 0, 1}");
    EXPECT_EQ(show(m.at("task")), R"(Text("pick"))");
  }
  // After three steps the store holds two frames, not three: 2 * 3 * 224 * 224 values of 4 bytes,
  // or 1204224 bytes. The size shows that frames are kept after resizing and conversion to
  // float32.
  EXPECT_EQ(store.state_bytes(), 2u * 3 * 224 * 224 * 4);

  // A chunk of two steps of the 10-dim model action.
  const Tensor chunk = f32({2, 10}, {0.1, 0.2, 0.3, 1, 0, 0, 0, 1, 0, 1,  //
                                     0,   0,   0,   1, 0, 0, 0, 1, 0, -1});
  auto parts = split_chunk(Value::tensor(chunk));
  ASSERT_TRUE(parts);
  std::vector<std::string> env_actions;
  // Each step is moved out of parts, which is not used again afterwards.
  for (auto& a : *parts)
    env_actions.push_back(
        space_value_text(apply_actions(plan->action, std::move(a), act_space, enc)));
  // Ten values become eight: the identity rot6d turns into the axis-angle 0, 0, 0, and the last 0
  // is the fill. The gripper goes from [-1, 1] to [0, 1], so 1 stays 1 and -1 becomes 0.
  EXPECT_EQ(env_actions,
            (std::vector<std::string>{"float32[8]{0.10000000149011612, 0.20000000298023224, "
                                      "0.30000001192092896, 0, 0, 0, 1, 0}",
                                      "float32[8]{0, 0, 0, 0, 0, 0, 0, 0}"}));
}

}  // namespace
}  // namespace tovrel::adapters::transform_chunks_test
