// Single-route predictions: inputs assembled through a plan resolved from real
// adapter documents, corner dispatch, chunks cut to the horizon, actions mapped
// back into the environment's space, spec-less routes and error texts.
#include <cmath>

#include "tovrel/adapters/apply/resize.hpp"
#include "tovrel/spaces/conform.hpp"

#include "engine_fixture.hpp"

namespace tovrel::service::model::engine_predict_test {
namespace {

using namespace testing;

// A robot environment: an 84x84 camera and a state split over two entries of
// a Dict observation; a four-wide action whose gripper is in [0, 1].
const std::string kTags =
    R"({"observation":{"image":{"type":"image","role":"image/primary"},)"
    R"("pos":{"type":"state","role":"proprio/eef_pos"},"grip":{"type":"state","role":"proprio/gripper"}},)"
    R"("action":{"components":[{"role":"action/delta_eef_pos","dim":3},)"
    R"({"role":"action/gripper","dim":1,"range":[0,1]}]}})";
// A model that wants a 224x224 float image in [0, 1], one concatenated state
// vector and answers with a gripper in [-1, 1].
const std::string kModel =
    R"({"input":{"cam":{"type":"image","role":"image/primary","height":224,"width":224,"normalize":true,)"
    R"("dtype":"float32","allow_upscale":true},)"
    R"("proprio":{"type":"state","components":["proprio/eef_pos","proprio/gripper"]}},)"
    R"("output":{"components":[{"role":"action/delta_eef_pos","dim":3},{"role":"action/gripper","dim":1,"range":[-1,1]}]}})";

SpaceSpec robot_obs() {
  return dict({{"image", box({84, 84, 3}, 0, 255, DType::Uint8)},
               {"pos", box({3}, -10, 10)},
               {"grip", box({1}, 0, 1)}});
}
SpaceSpec robot_act() { return box({4}, 0, 1); }

SpaceValue robot_lane(unsigned seed, float grip) {
  spaces::ValueDict d;
  d.emplace("image", SpaceValue::tensor(image(84, 84, 3, 7 + seed, seed)));
  d.emplace("pos", SpaceValue::tensor(f32_tensor({0.1f * seed, 0.2f, 0.3f})));
  d.emplace("grip", SpaceValue::tensor(f32_tensor({grip})));
  return SpaceValue::dict(std::move(d));
}

// The model input the plan must produce for robot_lane(seed, grip), computed
// here from the resize kernel and the normalisation formula, not by the plan.
std::vector<float> expected_image(unsigned seed) {
  const Tensor src = image(84, 84, 3, 7 + seed, seed);
  const auto resized = adapters::resize_roi(adapters::ImageView{src.data(), 84, 84, 3}, 224, 224,
                                            false, "bilinear", 1.0);
  EXPECT_TRUE(resized && resized->has_value());
  std::vector<float> out;
  for (const std::uint8_t b : (*resized)->data)
    out.push_back(static_cast<float>(static_cast<double>(b) / 255.0));
  return out;
}

struct Harness : HandlerHarness {
  Harness() : HandlerHarness(kTags, kModel) {}
  tl::expected<RouteNeeds, Error> resolve(const std::string& env_id, std::uint32_t horizon,
                                          bool delivers_history = false, std::uint32_t lanes = 0) {
    return setup->resolve_adapter(env_id, contract(robot_obs(), robot_act(), lanes), horizon,
                                  delivers_history);
  }
  std::shared_ptr<const spaces::EnvContract> env() const {
    return contract(robot_obs(), robot_act());
  }
};

TEST(EnginePredict, DocumentsRoutePredictsTransformedInputsAndMapsActions) {
  Harness h;
  ASSERT_TRUE(h.resolve("robot", 1));
  std::vector<std::vector<float>> seen_images;
  std::vector<std::vector<float>> seen_states;
  h.predict->single = [&](Value input, const EpisodeInfo*) -> tl::expected<Value, Error> {
    const auto& m = *input.as_map();
    const Tensor& cam = *m.at("cam").as_tensor();
    EXPECT_EQ(cam.dtype(), DType::Float32);
    EXPECT_EQ(cam.shape(), (spaces::Shape{224, 224, 3}));
    seen_images.push_back(floats(cam));
    seen_states.push_back(floats(*m.at("proprio").as_tensor()));
    // Position deltas from the state, the gripper at the middle of [-1, 1].
    const auto s = seen_states.back();
    return Value::tensor(f32_tensor({s[0], s[1], s[2], 0.0f}));
  };
  const std::vector<SpaceValue> lanes = {robot_lane(1, 0.25f), robot_lane(2, 0.75f)};
  auto frames = h.handler->predict_chunked(observation("robot", lanes, {"e1", "e2"}, h.env()));
  ASSERT_TRUE(frames) << message(frames.error());
  EXPECT_EQ(h.predict->take_calls(), (std::vector<std::string>{"predict(e1)", "predict(e2)"}));

  // Byte for byte what the plan must deliver.
  ASSERT_EQ(seen_images.size(), 2u);
  for (unsigned k = 0; k < 2; ++k) {
    const auto expected = expected_image(k + 1);
    ASSERT_EQ(seen_images[k].size(), expected.size());
    EXPECT_EQ(std::memcmp(seen_images[k].data(), expected.data(), expected.size() * 4), 0)
        << "lane " << k;
  }
  EXPECT_EQ(seen_states[0], (std::vector<float>{0.1f, 0.2f, 0.3f, 0.25f}));
  EXPECT_EQ(seen_states[1], (std::vector<float>{0.2f, 0.2f, 0.3f, 0.75f}));

  // Actions are environment actions: the gripper mapped from [-1, 1] to [0, 1].
  ASSERT_EQ(frames->actions.size(), 2u);
  EXPECT_TRUE(frames->replay.empty());
  EXPECT_EQ(floats(*frames->actions[0].as_tensor()), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.5f}));
  EXPECT_EQ(floats(*frames->actions[1].as_tensor()), (std::vector<float>{0.2f, 0.2f, 0.3f, 0.5f}));
  for (const auto& a : frames->actions) EXPECT_TRUE(spaces::conform(robot_act(), a).ok());

  // The adapter time was counted; the swap resets it. No stacked input: no held state.
  EXPECT_GT(h.handler->take_adapter_ns(), 0u);
  EXPECT_EQ(h.handler->take_adapter_ns(), 0u);
  EXPECT_EQ(h.handler->held_state(), (HeldState{0, 0}));
}

Value chunk_of(std::size_t steps, float first) {
  std::vector<float> v;
  for (std::size_t s = 0; s < steps; ++s) {
    for (int k = 0; k < 3; ++k) v.push_back(first + static_cast<float>(s));
    v.push_back(0.0f);
  }
  return Value::tensor(f32_tensor(std::move(v), {static_cast<std::int64_t>(steps), 4}));
}

TEST(EnginePredict, ChunkedModelAnswersTheWholeHorizonFromOneCall) {
  Harness h;
  h.predict->native = 10;
  h.predict->chunk_batch = [](std::vector<Value> inputs, std::uint32_t horizon,
                              std::span<const EpisodeInfo>) {
    EXPECT_EQ(horizon, 8u);
    std::vector<Value> out;
    for (std::size_t k = 0; k < inputs.size(); ++k)
      out.push_back(chunk_of(10, static_cast<float>(k) * 0.5f));
    return tl::expected<std::vector<Value>, Error>(std::move(out));
  };
  auto needs = h.resolve("robot", 8);
  ASSERT_TRUE(needs) << message(needs.error());
  EXPECT_EQ(needs->native_chunk, 10u);
  EXPECT_FALSE(needs->history);
  auto frames = h.handler->predict_chunked(
      observation("robot", {robot_lane(1, 0), robot_lane(2, 0)}, {"e1", "e2"}, h.env()));
  ASSERT_TRUE(frames) << message(frames.error());
  EXPECT_EQ(h.predict->take_calls(), (std::vector<std::string>{"predict_chunk_batch(e1,e2, h=8)"}));
  ASSERT_EQ(frames->replay.size(), 7u);  // 8 steps: the current one and 7 replayed
  EXPECT_EQ(floats(*frames->actions[1].as_tensor()), (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
  for (std::size_t s = 0; s < 7; ++s) {
    ASSERT_EQ(frames->replay[s].size(), 2u);
    EXPECT_EQ(floats(*frames->replay[s][0].as_tensor())[0], static_cast<float>(s + 1));
    EXPECT_EQ(floats(*frames->replay[s][1].as_tensor())[0], 0.5f + static_cast<float>(s + 1));
  }
}

// A chunk of 2^40 steps, every one the same action: one row read with a
// first stride of 0 (16 bytes of storage).
Value endless_chunk(float value) {
  const Tensor row = f32_tensor({value, value, value, 0.0f}, {4});
  auto t = Tensor::from_storage(row.storage(), spaces::DType::Float32, {std::int64_t{1} << 40, 4},
                                spaces::Shape{0, 1}, 0);
  EXPECT_TRUE(t);
  return Value::tensor(std::move(*t));
}

TEST(EnginePredict, OnlyTheStepsOfTheHorizonAreSplitFromALongChunk) {
  // Splitting every step of the chunk took memory per step: 2.7 GB for ten
  // million steps of nothing, and terabytes here.
  Harness h;
  h.predict->chunk = [](Value, std::uint32_t, const EpisodeInfo*) {
    return tl::expected<std::optional<Value>, Error>(endless_chunk(0.5f));
  };
  ASSERT_TRUE(h.resolve("robot", 4));
  auto frames =
      h.handler->predict_chunked(observation("robot", {robot_lane(1, 0)}, {"e1"}, h.env()));
  ASSERT_TRUE(frames) << message(frames.error());
  ASSERT_EQ(frames->replay.size(), 3u);
  EXPECT_EQ(floats(*frames->actions[0].as_tensor()), (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(floats(*frames->replay[2][0].as_tensor()),
            (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));

  // A declared native chunk is still held against the whole chunk's length.
  Harness native;
  native.predict->native = 8;
  native.predict->chunk = h.predict->chunk;
  ASSERT_TRUE(native.resolve("robot", 4));
  auto wrong = native.handler->predict_chunked(
      observation("robot", {robot_lane(1, 0)}, {"e1"}, native.env()));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(message(wrong.error())
                  .starts_with("model declares native_chunk=8 but its chunk corner returned "
                               "1099511627776 frames at execution_horizon=4"))
      << message(wrong.error());
}

TEST(EnginePredict, CornerChoiceAndChunkCutting) {
  // Per-lane chunks of 4 and 3 steps after cutting to horizon 4: two replay steps.
  Harness h;
  h.predict->chunk = [](Value, std::uint32_t, const EpisodeInfo* e) {
    return tl::expected<std::optional<Value>, Error>(chunk_of(e->episode_id == "e1" ? 6 : 3, 0));
  };
  h.predict->batch = [](std::vector<Value> inputs, std::span<const EpisodeInfo>) {
    return tl::expected<std::vector<Value>, Error>(
        std::vector<Value>(inputs.size(), chunk_of(1, 0)));
  };
  ASSERT_TRUE(h.resolve("robot", 4));
  auto frames = h.handler->predict_chunked(
      observation("robot", {robot_lane(1, 0), robot_lane(2, 0)}, {"e1", "e2"}, h.env()));
  ASSERT_TRUE(frames) << message(frames.error());
  EXPECT_EQ(h.predict->take_calls(),
            (std::vector<std::string>{"predict_chunk(e1, h=4)", "predict_chunk(e2, h=4)"}));
  EXPECT_EQ(frames->replay.size(), 2u);

  // Horizon 1 prefers the batch corner; the chunk corners are never used there.
  ASSERT_TRUE(h.resolve("robot", 1));
  frames = h.handler->predict_chunked(
      observation("robot", {robot_lane(1, 0), robot_lane(2, 0)}, {"e1", "e2"}, h.env()));
  ASSERT_TRUE(frames) << message(frames.error());
  EXPECT_EQ(h.predict->take_calls(), (std::vector<std::string>{"predict_batch(e1,e2)"}));

  // An empty chunk from a declared chunk corner, and an empty action chunk.
  ASSERT_TRUE(h.resolve("robot", 4));
  h.predict->chunk = [](Value, std::uint32_t, const EpisodeInfo*) {
    return tl::expected<std::optional<Value>, Error>(std::nullopt);
  };
  auto none = h.handler->predict_chunked(observation("robot", {robot_lane(1, 0)}, {"e1"}, h.env()));
  ASSERT_FALSE(none);
  EXPECT_EQ(message(none.error()),
            "model reports a chunk corner (has_chunk) but predict_chunk returned None\n"
            "adapter-assembled model input (per lane): {cam: float32[224, 224, 3], proprio: "
            "float32[4]}; lanes: 1");
  h.predict->chunk = [](Value, std::uint32_t, const EpisodeInfo*) {
    return tl::expected<std::optional<Value>, Error>(Value::list());
  };
  auto empty =
      h.handler->predict_chunked(observation("robot", {robot_lane(1, 0)}, {"e1"}, h.env()));
  ASSERT_FALSE(empty);
  EXPECT_EQ(message(empty.error()), "a chunked model returned an empty action chunk");

  // A batch corner that answers for the wrong number of lanes.
  ASSERT_TRUE(h.resolve("robot", 1));
  h.predict->batch = [](std::vector<Value>, std::span<const EpisodeInfo>) {
    return tl::expected<std::vector<Value>, Error>(std::vector<Value>{chunk_of(1, 0)});
  };
  auto count = h.handler->predict_chunked(
      observation("robot", {robot_lane(1, 0), robot_lane(2, 0)}, {"e1", "e2"}, h.env()));
  ASSERT_FALSE(count);
  EXPECT_EQ(message(count.error()).substr(0, 41), "predict_batch returned 1 actions for 2 la");
}

TEST(EnginePredict, ErrorsNameTheLaneAndDescribeTheInput) {
  Harness h;
  ASSERT_TRUE(h.resolve("robot", 1));
  const std::vector<SpaceValue> three = {robot_lane(1, 0), robot_lane(2, 0), robot_lane(3, 0)};
  // Three lanes, two episodes: assembly names lane 2.
  auto missing = h.handler->predict_chunked(observation("robot", three, {"a", "b"}, h.env()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(message(missing.error()),
            "predict request lane 2 has no episode_id (num_envs=3, episodes=2); every lane must "
            "carry a non-empty "
            "episode_id");
  // Four episodes for three lanes: refused before any model call.
  auto extra =
      h.handler->predict_chunked(observation("robot", three, {"a", "b", "c", "d"}, h.env()));
  ASSERT_FALSE(extra);
  EXPECT_EQ(message(extra.error()),
            "predict carries 4 episode rows for 3 lanes; episode identity is row-aligned with the "
            "observation\n"
            "adapter-assembled model input (per lane): {cam: float32[224, 224, 3], proprio: "
            "float32[4]}; lanes: 3");
  EXPECT_TRUE(h.predict->take_calls().empty());
  // A corner's Model error keeps its flag and gains the summary; an Internal one too.
  h.predict->single = [](Value, const EpisodeInfo*) {
    return tl::expected<Value, Error>(
        tl::unexpected(Error{ModelError{"cuda out of memory", true}}));
  };
  auto failed =
      h.handler->predict_chunked(observation("robot", {three[0], three[1]}, {"a", "b"}, h.env()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error(),
      (Error{ModelError{
          "cuda out of memory\nadapter-assembled model input (per lane): {cam: float32[224, 224, "
          "3], proprio: float32[4]}; lanes: 2",
          true}}));
  EXPECT_EQ(h.predict->take_calls(),
            (std::vector<std::string>{"predict(a)"}));  // the first error ends the lanes
  // An exception escaping the model is a failed task.
  h.predict->single = [](Value, const EpisodeInfo*) -> tl::expected<Value, Error> {
    throw std::runtime_error("segfault in user code");
  };
  auto thrown = h.handler->predict_chunked(observation("robot", {three[0]}, {"a"}, h.env()));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), Error::internal("predict task panicked: segfault in user code"));
  // An action the plan cannot map back.
  h.predict->single = [](Value, const EpisodeInfo*) {
    return tl::expected<Value, Error>(Value::text("left"));
  };
  auto bad_action = h.handler->predict_chunked(observation("robot", {three[0]}, {"a"}, h.env()));
  ASSERT_FALSE(bad_action);
  EXPECT_TRUE(std::holds_alternative<ModelError>(bad_action.error().kind))
      << bad_action.error().to_string();
  // Undecodable requests.
  auto no_obs = observation("robot", {three[0]}, {"a"}, h.env());
  no_obs.observation.reset();
  EXPECT_EQ(message(h.handler->predict_chunked(std::move(no_obs)).error()),
            "observation absent; a predict request must carry an observation");
  // History rows on a route that did not negotiate history.
  auto rows = observation("robot", {three[0]}, {"a"}, h.env(), 5);
  rows.history.push_back(HistoryFrame{std::nullopt, episodes({"a"}), 4});
  EXPECT_EQ(
      message(h.handler->predict_chunked(std::move(rows)).error()),
      "predict request carries observation history rows but this route did not negotiate history "
      "(ResolveAdapterResponse.history was unset): send rows only to a route that asked for them");
}

TEST(EnginePredict, SpecLessRoutesPassValuesThrough) {
  Harness h;
  h.resolver->spec_less = true;
  const auto env = h.env();
  std::optional<ModelObservation> seen;
  h.predict->spec_less = [&](ModelObservation o, std::uint32_t) {
    PredictFrames out;
    auto lanes = o.decoded_lanes();
    EXPECT_TRUE(lanes);
    out.actions.push_back(SpaceValue::tensor(f32_tensor({1, 2, 3, 4})));
    seen = std::move(o);
    return tl::expected<PredictFrames, Error>(std::move(out));
  };
  const auto request = observation("free", {robot_lane(1, 0)}, {"e1"}, env, 7);
  const std::string wire = request.observation->SerializeAsString();
  // Unknown routes are spec-less with horizon 1.
  auto frames = h.handler->predict_chunked(request);
  ASSERT_TRUE(frames);
  EXPECT_EQ(floats(*frames->actions[0].as_tensor()), (std::vector<float>{1, 2, 3, 4}));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->observation->SerializeAsString(), wire);  // untouched, still encoded
  EXPECT_EQ(seen->step, 7);
  EXPECT_EQ(seen->route.episodes, episodes({"e1"}));
  // A resolved spec-less route keeps its horizon; re-resolving at 1 drops the record.
  auto needs = h.resolve("free", 3);
  ASSERT_TRUE(needs);
  EXPECT_EQ(*needs, (RouteNeeds{std::nullopt, std::nullopt}));
  ASSERT_TRUE(h.handler->predict_chunked(request));
  ASSERT_TRUE(h.resolve("free", 1));
  ASSERT_TRUE(h.handler->predict_chunked(request));
  ASSERT_TRUE(h.resolve("free", 5));
  ASSERT_TRUE(h.setup->release_adapter("free"));
  ASSERT_TRUE(h.handler->predict_chunked(request));
  EXPECT_EQ(h.predict->take_calls(),
            (std::vector<std::string>{"spec_less(free, h=1)", "spec_less(free, h=3)",
                                      "spec_less(free, h=1)", "spec_less(free, h=1)"}));
  // `predict` is the chunked predict without its replay.
  auto actions = h.handler->predict(request);
  ASSERT_TRUE(actions);
  EXPECT_EQ(actions->size(), 1u);
  // A handler without a resolver has no route set-up.
  EXPECT_EQ(AdaptedModelHandler(h.predict, nullptr).route_setup(), nullptr);
}

}  // namespace
}  // namespace tovrel::service::model::engine_predict_test
