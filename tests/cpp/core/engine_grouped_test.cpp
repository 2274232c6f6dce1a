// Grouped predictions: per group through the single-route path, or fused into
// one batched call per horizon for the lanes of every group.
#include "engine_fixture.hpp"

namespace tovrel::service::model::engine_grouped_test {
namespace {

using namespace testing;

// A two-wide state read as is; the model's one-wide action goes to the env unchanged.
const std::string kTags =
    R"({"observation":{"pos":{"type":"state","role":"x/pos"}},"action":{"components":[{"role":"x/act","dim":1}]}})";
const std::string kModel =
    R"({"input":{"s":{"type":"state","components":["x/pos"]}},"output":{"components":[{"role":"x/act","dim":1}]}})";

SpaceSpec pos_obs() { return dict({{"pos", box({2}, -100, 100)}}); }
SpaceSpec act() { return box({1}, -100, 100); }
// Only the first entry carries the value, which is also the one that echo returns.
SpaceValue pos_lane(float v) {
  spaces::ValueDict d;
  d.emplace("pos", SpaceValue::tensor(f32_tensor({v, 0})));
  return SpaceValue::dict(std::move(d));
}
// The model's action: the first state entry, plus the step for chunks.
Value echo(const Value& input, std::size_t steps) {
  // The input is already assembled, so the state is found under the model's key s, not under the
  // environment's key pos.
  const float v = floats(*input.as_map()->at("s").as_tensor())[0];
  std::vector<float> out;
  // With v = 1 and four steps this gives 1, 1.25, 1.5 and 1.75, in shape {4, 1}.
  for (std::size_t s = 0; s < steps; ++s) out.push_back(v + static_cast<float>(s) * 0.25f);
  // Zero steps stands for a plain prediction, whose action has shape {1} and no step axis.
  if (steps == 0) return Value::tensor(f32_tensor({v}));
  return Value::tensor(f32_tensor(std::move(out), {static_cast<std::int64_t>(steps), 1}));
}

// Starts with the single and spec-less corners only; a test adds batch() or chunk_batch() to open
// the batched paths. The spec-less corner answers -1 for every lane, so a result shows which path
// produced it.
struct Harness : HandlerHarness {
  Harness() : HandlerHarness(kTags, kModel) {
    predict->single = [](Value input, const EpisodeInfo*) {
      return tl::expected<Value, Error>(echo(input, 0));
    };
    predict->spec_less = [](ModelObservation o, std::uint32_t) {
      PredictFrames out;
      for (std::size_t k = 0; k < o.lanes; ++k)
        out.actions.push_back(SpaceValue::tensor(f32_tensor({-1})));
      return tl::expected<PredictFrames, Error>(std::move(out));
    };
  }
  // Also puts the working lambda back after a test has installed a failing one.
  void batch() {
    predict->batch = [](std::vector<Value> inputs, std::span<const EpisodeInfo>) {
      std::vector<Value> out;
      for (const auto& i : inputs) out.push_back(echo(i, 0));
      return tl::expected<std::vector<Value>, Error>(std::move(out));
    };
  }
  void chunk_batch() {
    predict->chunk_batch = [](std::vector<Value> inputs, std::uint32_t h,
                              std::span<const EpisodeInfo>) {
      std::vector<Value> out;
      for (const auto& i : inputs) out.push_back(echo(i, h));
      return tl::expected<std::vector<Value>, Error>(std::move(out));
    };
  }
  // A failed assertion leaves only this helper, so the test itself goes on and is marked as
  // failed.
  void resolve(const std::string& env_id, std::uint32_t horizon) {
    auto needs = setup->resolve_adapter(env_id, contract(pos_obs(), act()), horizon, false);
    ASSERT_TRUE(needs) << message(needs.error());
  }
  // A group of one lane per value, its episodes named "{env_id}{k}".
  ModelObservation group(const std::string& env_id, std::vector<float> values) {
    std::vector<SpaceValue> lanes;
    std::vector<std::string> ids;
    for (std::size_t k = 0; k < values.size(); ++k) {
      lanes.push_back(pos_lane(values[k]));
      ids.push_back(fmt::format("{}{}", env_id, k));
    }
    return observation(env_id, lanes, std::move(ids), contract(pos_obs(), act()));
  }
};

// The first action entry of every lane of a result, or its error text.
std::string show(const tl::expected<PredictFrames, Error>& r) {
  if (!r) return "ERR " + message(r.error());
  std::vector<std::string> lanes;
  for (const auto& a : r->actions) lanes.push_back(fmt::format("{}", floats(*a.as_tensor())[0]));
  std::string out = fmt::format("[{}]", fmt::join(lanes, " "));
  if (!r->replay.empty()) out += fmt::format(" +{} replay", r->replay.size());
  return out;
}
std::vector<std::string> show(const std::vector<tl::expected<PredictFrames, Error>>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(show(r));
  return out;
}

// The groups differ in size and no value repeats, so an action handed to the wrong lane or group
// changes the shown text.
std::vector<ModelObservation> two_groups(Harness& h) {
  std::vector<ModelObservation> groups;
  groups.push_back(h.group("a", {1, 2}));
  groups.push_back(h.group("b", {3, 4, 5}));
  return groups;
}

// Fusion takes a model that allows it, a batched corner for the horizon and more than one group.
// Each block removes one of these, and the results stay the same while the logged calls differ.
TEST(EngineGrouped, FusionDecision) {
  {  // Fused: one batched call for 5 lanes, handed back by position.
    Harness h;
    h.predict->fusion = true;
    h.batch();
    h.resolve("a", 1);
    h.resolve("b", 1);
    // The five answers are cut by group size: the first two go to a, the next three to b.
    EXPECT_EQ(show(h.handler->predict_grouped(two_groups(h))),
              (std::vector<std::string>{"[1 2]", "[3 4 5]"}));
    EXPECT_EQ(h.predict->take_calls(), (std::vector<std::string>{"predict_batch(a0,a1,b0,b1,b2)"}));
    // One group: the single-route path.
    std::vector<ModelObservation> one;
    one.push_back(h.group("a", {7}));
    EXPECT_EQ(show(h.handler->predict_grouped(std::move(one))), (std::vector<std::string>{"[7]"}));
    EXPECT_EQ(h.predict->take_calls(), (std::vector<std::string>{"predict_batch(a0)"}));
  }
  {  // Fusion not allowed: each group on its own, in order.
    Harness h;
    h.batch();
    h.resolve("a", 1);
    h.resolve("b", 1);
    EXPECT_EQ(show(h.handler->predict_grouped(two_groups(h))),
              (std::vector<std::string>{"[1 2]", "[3 4 5]"}));
    EXPECT_EQ(h.predict->take_calls(),
              (std::vector<std::string>{"predict_batch(a0,a1)", "predict_batch(b0,b1,b2)"}));
  }
  {  // Only the single corner: no fusion possible.
    Harness h;
    h.predict->fusion = true;
    h.resolve("a", 1);
    h.resolve("b", 1);
    EXPECT_EQ(show(h.handler->predict_grouped(two_groups(h))),
              (std::vector<std::string>{"[1 2]", "[3 4 5]"}));
    // One call per lane, 2 + 3.
    EXPECT_EQ(h.predict->take_calls().size(), 5u);
  }
}

// Calls are ordered by horizon, results by the position of the group in the request.
TEST(EngineGrouped, OneCallPerHorizonInAscendingOrder) {
  Harness h;
  h.predict->fusion = true;
  h.batch();
  h.chunk_batch();
  h.resolve("a", 4);
  h.resolve("b", 1);
  h.resolve("c", 4);
  std::vector<ModelObservation> groups;
  // Groups a and c share horizon 4 although b stands between them, so their 2 + 3 lanes join in
  // one call and the answers must be split around b.
  groups.push_back(h.group("a", {1, 2}));
  groups.push_back(h.group("b", {3}));
  groups.push_back(h.group("c", {4, 5, 6}));
  groups.push_back(h.group("spec", {9}));  // never resolved: spec-less, predicted first
  // A horizon of 4 gives one action now and three replay frames; horizon 1 leaves none.
  EXPECT_EQ(show(h.handler->predict_grouped(std::move(groups))),
            (std::vector<std::string>{"[1 2] +3 replay", "[3]", "[4 5 6] +3 replay", "[-1]"}));
  EXPECT_EQ(h.predict->take_calls(),
            (std::vector<std::string>{"spec_less(spec, h=1)", "predict_batch(b0)",
                                      "predict_chunk_batch(a0,a1,c0,c1,c2, h=4)"}));

  // Horizon 4 with a per-lane chunk corner and no chunked batch: not fused.
  Harness p;
  p.predict->fusion = true;
  // This batched corner serves horizon 1 only, so it does not help the two routes resolved at
  // horizon 4, and each lane gets its own chunk call.
  p.batch();
  p.predict->chunk = [](Value input, std::uint32_t horizon, const EpisodeInfo*) {
    return tl::expected<std::optional<Value>, Error>(echo(input, horizon));
  };
  p.resolve("a", 4);
  p.resolve("b", 4);
  EXPECT_EQ(show(p.handler->predict_grouped(two_groups(p))),
            (std::vector<std::string>{"[1 2] +3 replay", "[3 4 5] +3 replay"}));
  EXPECT_EQ(p.predict->take_calls(),
            (std::vector<std::string>{"predict_chunk(a0, h=4)", "predict_chunk(a1, h=4)",
                                      "predict_chunk(b0, h=4)", "predict_chunk(b1, h=4)",
                                      "predict_chunk(b2, h=4)"}));
}

TEST(EngineGrouped, FailuresStayWithTheirGroups) {
  Harness h;
  h.predict->fusion = true;
  h.resolve("a", 1);
  h.resolve("b", 1);
  // A fused call answering 4 actions for 5 lanes fails both groups, each with its own summary.
  h.predict->batch = [](std::vector<Value> inputs, std::span<const EpisodeInfo>) {
    // Dropping one input leaves 4 values for 5 lanes. The inputs serve as the answer because the
    // wrong count alone is enough to fail the call.
    inputs.pop_back();
    return tl::expected<std::vector<Value>, Error>(std::move(inputs));
  };
  // The counts 4 and 5 describe the fused call, while the lanes at the end of each text are those
  // of the group, 2 and 3.
  EXPECT_EQ(show(h.handler->predict_grouped(two_groups(h))),
            (std::vector<std::string>{"ERR predict_batch returned 4 actions for 5 "
                                      "lanes\nadapter-assembled model input (per lane): {s: "
                                      "float32[2]}; lanes: 2",
                                      "ERR predict_batch returned 4 actions for 5 "
                                      "lanes\nadapter-assembled model input (per lane): {s: "
                                      "float32[2]}; lanes: 3"}));
  // A group that fails to assemble: the others are still predicted.
  h.batch();
  // Discards the call logged above, so the later check sees only this request.
  h.predict->take_calls();
  auto groups = two_groups(h);
  // Lane 1 of group a loses its id, which fails that group before the model is called; only the
  // lanes of b remain in the log.
  groups[0].route.episodes[1].episode_id.clear();
  EXPECT_EQ(show(h.handler->predict_grouped(std::move(groups))),
            (std::vector<std::string>{
                "ERR predict request lane 1 has no episode_id (num_envs=2, episodes=2); every "
                "lane must carry a non-empty episode_id",
                "[3 4 5]"}));
  EXPECT_EQ(h.predict->take_calls(), (std::vector<std::string>{"predict_batch(b0,b1,b2)"}));
  // A failure escaping the model fails every group.
  h.predict->batch = [](std::vector<Value>,
                        std::span<const EpisodeInfo>) -> tl::expected<std::vector<Value>, Error> {
    // The lambda names its return type because a body that only throws would be deduced as void.
    throw std::runtime_error("kaboom");
  };
  // The exception must not reach the caller: it becomes an internal error, repeated for both
  // groups because they shared the failed call.
  EXPECT_EQ(show(h.handler->predict_grouped(two_groups(h))),
            (std::vector<std::string>{"ERR internal: grouped predict task panicked: kaboom",
                                      "ERR internal: grouped predict task panicked: kaboom"}));
}

}  // namespace
}  // namespace tovrel::service::model::engine_grouped_test
