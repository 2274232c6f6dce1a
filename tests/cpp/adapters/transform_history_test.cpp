// Frame history: consecutive steps, windows and their padding, stacking
// with offsets, episodes, evictions and the byte accounting.
#include "tovrel/adapters/stateful.hpp"

#include "transform_util.hpp"

namespace tovrel::adapters::transform_history_test {
namespace {

using namespace testing;

// One 1x1x1 frame holding the byte v.
Tensor frame(std::uint8_t v) { return u8({1, 1, 1}, {v}); }

std::string window_text(const Window& w) {
  std::vector<std::string> out;
  for (const auto& f : w.frames()) out.push_back(show(f));
  return fmt::format("[{}]", fmt::join(out, ", "));
}

// A plan with one image input "cam" (read from observation key "cam")
// stacked over `span` frames.
ResolvedAdapter stacked_plan(std::uint32_t span, StackPad pad,
                             std::optional<std::vector<std::int32_t>> offsets = {}) {
  ResolvedAdapter plan;
  ImagePlan image;
  image.placement = path("cam");
  image.source = FeatureSource{path("cam")};
  image.resample = "bilinear";
  image.dtype = "uint8";
  image.stack_pad = pad;
  plan.inputs.push_back(image);
  StackedPlacement s;
  s.path = path("cam");
  s.key = "cam";
  s.offsets = std::move(offsets);
  s.plan_index = 0;
  s.span = span;
  s.stack = s.offsets ? static_cast<std::uint32_t>(s.offsets->size()) : span;
  s.stack_pad = pad;
  plan.stacked.push_back(s);
  return plan;
}

ObsMap cam_obs(std::uint8_t v) { return obs({{"cam", Value::tensor(frame(v))}}); }

std::string assemble(const ResolvedAdapter& plan, const ObsMap& o, FrameBuffers& store,
                     const std::string& ep = "e1") {
  NoEncodings enc;
  return outcome(assemble_obs(plan, o, ep, store, SkipCustoms{}, enc));
}

TEST(FrameHistory, StepsMustBeConsecutive) {
  FrameBuffers store;
  EXPECT_TRUE(store.advance_step("ep", 5));
  EXPECT_TRUE(store.advance_step("ep", 6));
  auto bad = store.advance_step("ep", 8);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "observation history for episode ep is not consecutive: step 8 arrived after step 6 "
            "(expected 7); every env "
            "step of the episode must reach the model exactly once, in order");
  EXPECT_EQ(*store.find("ep")->last_step, 6);  // a refusal changes nothing
  EXPECT_TRUE(store.advance_step("ep", 7));
  EXPECT_FALSE(store.advance_step("ep", 7));
  // Episodes are independent; the first step of an episode may be any number.
  EXPECT_TRUE(store.advance_step("other", -3));
  EXPECT_TRUE(store.advance_step("other", -2));
  // The largest step has no successor.
  EXPECT_TRUE(store.advance_step("max", INT64_MAX));
  bad = store.advance_step("max", INT64_MIN);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find(
                "step -9223372036854775808 arrived after step 9223372036854775807 (expected "
                "9223372036854775808)"),
            std::string::npos)
      << bad.error();
  EXPECT_EQ(store.episode_count(), 3u);
}

TEST(FrameHistory, WindowPadding) {
  Window w;
  const Tensor f1 = frame(1);
  ASSERT_TRUE(w.push(f1, 4, StackPad::First, std::nullopt));
  EXPECT_EQ(window_text(w),
            "[uint8[1, 1, 1]{1}, uint8[1, 1, 1]{1}, uint8[1, 1, 1]{1}, uint8[1, 1, 1]{1}]");
  for (const auto& f : w.frames())
    EXPECT_TRUE(f.storage().same_as(f1.storage()));  // shared, not copied
  ASSERT_TRUE(w.push(frame(2), 4, StackPad::First, std::nullopt));
  EXPECT_EQ(window_text(w),
            "[uint8[1, 1, 1]{1}, uint8[1, 1, 1]{1}, uint8[1, 1, 1]{1}, uint8[1, 1, 1]{2}]");
  for (std::uint8_t v = 3; v <= 5; ++v)
    ASSERT_TRUE(w.push(frame(v), 4, StackPad::First, std::nullopt));
  EXPECT_EQ(window_text(w),
            "[uint8[1, 1, 1]{2}, uint8[1, 1, 1]{3}, uint8[1, 1, 1]{4}, uint8[1, 1, 1]{5}]");

  Window black;
  ASSERT_TRUE(black.push(frame(9), 3, StackPad::Black, std::nullopt));
  EXPECT_EQ(window_text(black), "[uint8[1, 1, 1]{0}, uint8[1, 1, 1]{0}, uint8[1, 1, 1]{9}]");
  EXPECT_TRUE(black.frames()[0].storage().same_as(black.frames()[1].storage()));

  Window normalized;
  ASSERT_TRUE(normalized.push(f32({1, 1, 2}, {0.5, 0.25}), 2, StackPad::Black, Range{-1, 1}));
  EXPECT_EQ(window_text(normalized), "[float32[1, 1, 2]{-1, -1}, float32[1, 1, 2]{0.5, 0.25}]");

  Window refused;
  auto bad = refused.push(frame(1), 4, StackPad::Black, Range{0.5, 1.0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "cannot cast non-integral value 0.5 to uint8");
  EXPECT_EQ(refused.size(), 0u);

  // A span of one keeps only the newest frame; a span of 0 is refused.
  Window one;
  ASSERT_TRUE(one.push(frame(1), 1, StackPad::Black, std::nullopt));
  ASSERT_TRUE(one.push(frame(2), 1, StackPad::Black, std::nullopt));
  EXPECT_EQ(window_text(one), "[uint8[1, 1, 1]{2}]");
  EXPECT_EQ(Window{}.push(frame(1), 0, StackPad::First, std::nullopt).error(),
            "a frame window must span at least one frame");
}

TEST(FrameHistory, OffsetsSelectFromTheWindow) {
  const ResolvedAdapter plan =
      stacked_plan(9, StackPad::Black, std::vector<std::int32_t>{-8, -4, 0});
  FrameBuffers store;
  EXPECT_EQ(assemble(plan, cam_obs(1), store), "{cam: uint8[3, 1, 1, 1]{0, 0, 1}}");
  std::string last;
  for (std::uint8_t v = 2; v <= 9; ++v) last = assemble(plan, cam_obs(v), store);
  EXPECT_EQ(last, "{cam: uint8[3, 1, 1, 1]{1, 5, 9}}");
  // Without offsets every frame is stacked, oldest first.
  const ResolvedAdapter all = stacked_plan(3, StackPad::First);
  FrameBuffers s2;
  EXPECT_EQ(assemble(all, cam_obs(4), s2), "{cam: uint8[3, 1, 1, 1]{4, 4, 4}}");
  EXPECT_EQ(assemble(all, cam_obs(5), s2), "{cam: uint8[3, 1, 1, 1]{4, 4, 5}}");
  // An offset beyond the window is refused.
  const ResolvedAdapter short_window =
      stacked_plan(2, StackPad::First, std::vector<std::int32_t>{-3, 0});
  FrameBuffers s3;
  EXPECT_EQ(assemble(short_window, cam_obs(1), s3),
            "ERR frame window for 'cam' holds 2 frame(s), too few to reach "
            "offset -3");
}

TEST(FrameHistory, ObserveAdvancesWithoutBuilding) {
  const ResolvedAdapter plan = stacked_plan(3, StackPad::Black);
  FrameBuffers store;
  ASSERT_TRUE(observe_obs(plan, cam_obs(1), "e1", store));
  ASSERT_TRUE(observe_obs(plan, cam_obs(2), "e1", store));
  EXPECT_EQ(window_text(store.find("e1")->windows.at("cam")),
            "[uint8[1, 1, 1]{0}, uint8[1, 1, 1]{1}, uint8[1, 1, 1]{2}]");
  EXPECT_EQ(assemble(plan, cam_obs(3), store), "{cam: uint8[3, 1, 1, 1]{1, 2, 3}}");
  // A failing frame changes no window.
  auto bad = observe_obs(plan, obs({}), "e1", store);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "observation is missing entry 'cam' for source 'cam'; available: []");
  EXPECT_EQ(window_text(store.find("e1")->windows.at("cam")),
            "[uint8[1, 1, 1]{1}, uint8[1, 1, 1]{2}, uint8[1, 1, 1]{3}]");
  // Without stacked inputs the store is not touched.
  ResolvedAdapter plain = plan;
  plain.stacked.clear();
  ASSERT_TRUE(observe_obs(plain, cam_obs(1), "new", store));
  EXPECT_EQ(assemble(plain, cam_obs(1), store, "new"), "{cam: uint8[1, 1, 1]{1}}");
  EXPECT_EQ(store.find("new"), nullptr);
  // A stacked input that is not an image.
  ResolvedAdapter wrong = plan;
  wrong.stacked[0].plan_index = 7;
  EXPECT_EQ(observe_obs(wrong, cam_obs(1), "e1", store).error(),
            "frame-stacked input 'cam' is not an image");
}

TEST(FrameHistory, EpisodesAreSeparateAndAccounted) {
  const ResolvedAdapter plan = stacked_plan(4, StackPad::First);
  FrameBuffers store;
  const ObsMap big = obs({{"cam", Value::tensor(pattern(480, 640, 3))}});
  NoEncodings enc;
  auto tree = assemble_obs(plan, big, "a", store, SkipCustoms{}, enc);
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(tree->as_map()->at("cam").as_tensor()->shape(), (Shape{4, 480, 640, 3}));
  ASSERT_TRUE(observe_obs(plan, big, "b", store));
  EXPECT_EQ(store.state_bytes(), 2u * 4 * 480 * 640 * 3);  // pad copies count in full
  EXPECT_EQ(assemble(plan, cam_obs(7), store, "c"), "{cam: uint8[4, 1, 1, 1]{7, 7, 7, 7}}");
  EXPECT_EQ(store.state_bytes(), 2u * 4 * 480 * 640 * 3 + 4);
  store.evict("zz");  // unknown: nothing happens
  EXPECT_EQ(store.episode_count(), 3u);
  store.evict("a");
  EXPECT_EQ(store.state_bytes(), 4u * 480 * 640 * 3 + 4);
  store.clear();
  EXPECT_EQ(store.state_bytes(), 0u);
  EXPECT_EQ(store.episode_count(), 0u);
  // A new episode under an evicted id starts over.
  EXPECT_EQ(assemble(plan, cam_obs(1), store, "c"), "{cam: uint8[4, 1, 1, 1]{1, 1, 1, 1}}");
}

TEST(FrameHistory, ManyEpisodesAreCountedAsTheyCome) {
  // The engine asks for the held bytes at every predict, and a route may hold the windows of a
  // great many episodes: asked after each of 100,000 new ones here, which took minutes while
  // every ask walked all the episodes held.
  const ResolvedAdapter plan = stacked_plan(2, StackPad::First);
  FrameBuffers store;
  constexpr std::uint64_t kEpisodes = 100000;
  std::uint64_t right = 0;
  for (std::uint64_t i = 0; i < kEpisodes; ++i) {
    ASSERT_TRUE(observe_obs(plan, cam_obs(1), std::to_string(i), store));
    right += store.state_bytes() == 2 * (i + 1) ? 1 : 0;
  }
  EXPECT_EQ(right, kEpisodes);
  // A push that fails counts nothing; later pushes into a full window replace a frame.
  EXPECT_FALSE(observe_obs(plan, obs({}), "0", store));
  ASSERT_TRUE(observe_obs(plan, cam_obs(2), "0", store));
  EXPECT_EQ(store.state_bytes(), 2 * kEpisodes);
  // "0" was used last: the least recently used ones go first, down to the budget.
  EXPECT_EQ(store.evict_least_recent(2 * kEpisodes - 3), 2u);
  EXPECT_EQ(store.state_bytes(), 2 * kEpisodes - 4);
  EXPECT_EQ(store.find("1"), nullptr);
  EXPECT_EQ(store.find("2"), nullptr);
  EXPECT_NE(store.find("0"), nullptr);
  store.evict("0");
  EXPECT_EQ(store.state_bytes(), 2 * kEpisodes - 6);
  EXPECT_EQ(store.evict_least_recent(0), kEpisodes - 3);
  EXPECT_EQ(store.state_bytes(), 0u);
  EXPECT_EQ(store.episode_count(), 0u);
}

TEST(FrameHistory, ResetAcrossEpisodes) {
  // The engine's sequence: advance, then assemble or observe; a reset ends
  // the episode (evict) and the next episode pads afresh.
  const ResolvedAdapter plan = stacked_plan(3, StackPad::Black);
  FrameBuffers store;
  for (int step = 0; step < 4; ++step) {
    ASSERT_TRUE(store.advance_step("ep1", step));
    if (step % 2 == 0) {
      ASSERT_TRUE(observe_obs(plan, cam_obs(static_cast<std::uint8_t>(10 + step)), "ep1", store));
    } else {
      ASSERT_NE(
          assemble(plan, cam_obs(static_cast<std::uint8_t>(10 + step)), store, "ep1").substr(0, 3),
          "ERR");
    }
  }
  EXPECT_EQ(window_text(store.find("ep1")->windows.at("cam")),
            "[uint8[1, 1, 1]{11}, uint8[1, 1, 1]{12}, uint8[1, 1, 1]{13}]");
  store.evict("ep1");
  ASSERT_TRUE(store.advance_step("ep1", 0));  // step numbering restarts after the eviction
  EXPECT_EQ(assemble(plan, cam_obs(20), store, "ep1"), "{cam: uint8[3, 1, 1, 1]{0, 0, 20}}");
  // Another episode in the same store keeps its own window.
  ASSERT_TRUE(store.advance_step("ep2", 100));
  EXPECT_EQ(assemble(plan, cam_obs(30), store, "ep2"), "{cam: uint8[3, 1, 1, 1]{0, 0, 30}}");
  EXPECT_EQ(assemble(plan, cam_obs(21), store, "ep1"), "{cam: uint8[3, 1, 1, 1]{0, 20, 21}}");
}

TEST(FrameHistory, StackingFailures) {
  const ResolvedAdapter plan = stacked_plan(3, StackPad::First);
  FrameBuffers store;
  ASSERT_NE(assemble(plan, cam_obs(1), store).substr(0, 3), "ERR");
  // A frame of another size: the window holds two shapes.
  EXPECT_EQ(assemble(plan, obs({{"cam", Value::tensor(pattern(2, 1, 1))}}), store),
            "ERR frame-stack failed: stack requires uniform dtype and shape; tensor 2 differs");

  // Placement paths that do not reach a tensor.
  ResolvedAdapter missing = stacked_plan(2, StackPad::First);
  missing.stacked[0].path = path("cam.x");
  EXPECT_EQ(assemble(missing, cam_obs(1), store),
            "ERR payload path 'cam.x' expected a Dict at 'x', got a tensor");
  missing.stacked[0].path = path("other");
  EXPECT_EQ(assemble(missing, cam_obs(1), store),
            "ERR payload path 'other' is missing key 'other'");
  missing.stacked[0].path = path("cam[0]");
  EXPECT_EQ(assemble(missing, cam_obs(1), store),
            "ERR payload path 'cam[0]' expected a Tuple at [0], got a tensor");

  // An index past the list, and a value that is not a tensor.
  ResolvedAdapter listed = stacked_plan(2, StackPad::First);
  std::get<ImagePlan>(listed.inputs[0]).placement = path("imgs[0]");
  listed.stacked[0].path = path("imgs[1]");
  EXPECT_EQ(assemble(listed, cam_obs(1), store),
            "ERR payload path 'imgs[1]' index [1] is out of range (len 1)");
  ResolvedAdapter text = stacked_plan(2, StackPad::First);
  TextPlan t;
  t.placement = path("t");
  t.fill = "x";
  text.inputs.push_back(t);
  text.stacked[0].path = path("t");
  EXPECT_EQ(assemble(text, cam_obs(1), store), "ERR frame-stacked input 'cam' must be a tensor");
}

class CountingEncodings final : public EncodingTransform {
 public:
  int obs_calls = 0;
  bool fail = false;
  Result<void> repack_obs(Value& v) override {
    ++obs_calls;
    if (fail) return tl::unexpected(std::string("repack refused"));
    v.as_map()->emplace("extra", num(1));
    return {};
  }
  Result<void> repack_action(Value&) override { return {}; }
};

TEST(FrameHistory, AssembleRepacksBeforeStacking) {
  const ResolvedAdapter plan = stacked_plan(2, StackPad::First);
  FrameBuffers store;
  CountingEncodings enc;
  EXPECT_EQ(outcome(assemble_obs(plan, cam_obs(3), "e", store, SkipCustoms{}, enc)),
            "{cam: uint8[2, 1, 1, 1]{3, 3}, extra: Number(1.0)}");
  EXPECT_EQ(enc.obs_calls, 1);
  enc.fail = true;
  EXPECT_EQ(outcome(assemble_obs(plan, cam_obs(4), "e", store, SkipCustoms{}, enc)),
            "ERR repack refused");
  // The refused step pushed nothing.
  EXPECT_EQ(window_text(store.find("e")->windows.at("cam")),
            "[uint8[1, 1, 1]{3}, uint8[1, 1, 1]{3}]");
}

}  // namespace
}  // namespace tovrel::adapters::transform_history_test
