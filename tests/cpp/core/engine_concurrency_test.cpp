// Predictions of several routes on several threads while routes are resolved
// again and released and the counters are read after every call (run under
// the sanitizers).
#include <thread>

#include "engine_fixture.hpp"

namespace tovrel::service::model::engine_concurrency_test {
namespace {

using namespace testing;

// Three threads each make 200 predictions on their own route, while a fourth resolves, releases
// and resets routes under them. The values hardly matter; the test looks for failed calls, races
// and a wrong final count.
TEST(EngineConcurrency, PredictionsBesideResolutionsAndCounters) {
  HandlerHarness h(kCamTags, stacked_cam_model(2));
  auto& predict = h.predict;
  auto& handler = h.handler;
  auto& setup = h.setup;
  // Answers the resolved routes; spec_less below would answer a route that has no adapter.
  predict->single = [](Value, const EpisodeInfo*) {
    return tl::expected<Value, Error>(Value::tensor(f32_tensor({0.5f})));
  };
  predict->spec_less = [](ModelObservation o, std::uint32_t) {
    PredictFrames out;
    out.actions.assign(o.lanes, SpaceValue::tensor(f32_tensor({0.5f})));
    return tl::expected<PredictFrames, Error>(std::move(out));
  };
  const auto env = contract(cam_obs(), grip_act());
  for (int r = 0; r < 3; ++r)
    ASSERT_TRUE(setup->resolve_adapter(fmt::format("r{}", r), env, 1, false));

  // Workers only count failures, and the main thread asserts once they are joined.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < 200; ++i) {
        // Episode ids cycle through e0 to e4, so the state held for each route is reused and stays
        // bounded.
        auto frames = handler->predict_chunked(observation(fmt::format("r{}", r),
                                                           {cam_lane(static_cast<std::uint8_t>(i))},
                                                           {fmt::format("e{}", i % 5)}, env));
        if (!frames || frames->actions.size() != 1) failures.fetch_add(1);
        (void)handler->held_state();
        (void)handler->take_adapter_ns();
      }
    });
  }
  threads.emplace_back([&] {
    int i = 0;
    while (!stop.load()) {
      (void)setup->resolve_adapter("r0", env, 1,
                                   false);  // replaced while predictions hold the old entry
      (void)setup->release_adapter("r9");
      (void)handler->reset_adapter("r1", {fmt::format("e{}", i++ % 5)});
    }
  });
  // The predicting threads are joined before stop is set, so the route changes go on for as long
  // as predictions run.
  for (int r = 0; r < 3; ++r) threads[static_cast<std::size_t>(r)].join();
  stop.store(true);
  threads.back().join();
  EXPECT_EQ(failures.load(), 0);
  auto held = handler->held_state();
  ASSERT_TRUE(held);
  // Three routes with five episode ids each give at most 15.
  EXPECT_LE(held->first, 15u);
  ASSERT_TRUE(handler->on_close());
  EXPECT_EQ(handler->held_state(), (HeldState{0, 0}));
}

}  // namespace
}  // namespace tovrel::service::model::engine_concurrency_test
