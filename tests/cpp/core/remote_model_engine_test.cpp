// The remote model against the adapted model engine behind the model
// server: chunks cut to the execution horizon and replayed by the client,
// and frame history delivered for the steps the client answered itself.
#include <set>

#include <gtest/gtest.h>

#include "tovrel/core/model/engine.hpp"
#include "tovrel/core/model/remote.hpp"
#include "tovrel/core/model/server.hpp"

#include "engine_fixture.hpp"

namespace tovrel::service::model {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The tags give the environment's keys their roles, and the model documents below ask for the same
// roles. A role renamed here must be renamed there too.
const std::string kTags =
    R"({"observation":{"pos":{"type":"state","role":"x/pos"},"image":{"type":"image","role":"image/primary"}},)"
    R"("action":{"components":[{"role":"x/act","dim":1}]}})";
const std::string kStateModel =
    R"({"input":{"s":{"type":"state","components":["x/pos"]}},"output":{"components":[{"role":"x/act","dim":1}]}})";
// A stack of 2 makes each model input hold two consecutive 2x2 images, matching the image size in
// env_contract.
const std::string kStackedModel =
    R"({"input":{"cam":{"type":"image","role":"image/primary","height":2,"width":2,"stack":2}},)"
    R"("output":{"components":[{"role":"x/act","dim":1}]}})";

// The bounds leave room for the tests' values: positions reach 900 and the chunk computed from
// that reaches 915.
spaces::EnvContract env_contract() {
  spaces::EnvContract c;
  c.id = "Arm-v0";
  c.observation_space =
      dict({{"pos", box({2}, -1000, 1000)}, {"image", box({2, 2, 1}, 0, 255, DType::Uint8)}});
  c.action_space = box({1}, -1000, 1000);
  return c;
}

// Position v and an image whose every pixel is `pixel`.
SpaceValue observation(float v, std::uint8_t pixel) {
  // The keys and shapes must match env_contract; four equal bytes fill the 2x2x1 image.
  spaces::ValueDict d;
  d.emplace("pos", SpaceValue::tensor(f32_tensor({v, 0})));
  d.emplace("image", SpaceValue::tensor(*Tensor::from_vec(std::vector<std::uint8_t>(4, pixel),
                                                          DType::Uint8, {2, 2, 1})));
  return SpaceValue::dict(std::move(d));
}

float action_of(const SpaceValue& a) { return floats(std::get<Tensor>(a.value))[0]; }

// Runs the engine behind a real server on a loopback port in this process. The constructor binds
// before it starts the serving thread, so address is valid as soon as the object exists.
class ServedEngine {
 public:
  ServedEngine(std::shared_ptr<PredictFn> predict, std::shared_ptr<RouteResolver> resolver) {
    auto handler = std::make_shared<AdaptedModelHandler>(std::move(predict), std::move(resolver));
    // Port 0 lets the system pick a free port, which is read back from local_addr() below.
    auto bound =
        BoundModelServer::bind(handler, ServeModelOptions::for_bind(rpc::TcpBind{"127.0.0.1", 0}));
    if (!bound) throw std::runtime_error(bound.error().to_string());
    bound_ = std::move(*bound);
    address = "127.0.0.1:" + std::to_string(std::get<rpc::TcpBind>(bound_->local_addr()).port);
    thread_ = std::thread([this] { (void)bound_->serve(); });
  }
  // The trigger makes serve() return, so it must fire before the join. Joining here also ends the
  // thread before bound_, which it uses, is destroyed.
  ~ServedEngine() {
    (void)bound_->trigger().trigger("test over");
    if (thread_.joinable()) thread_.join();
  }
  std::string address;

 private:
  std::unique_ptr<BoundModelServer> bound_;
  std::thread thread_;
};

// Nine predicts send positions 100, 200, ..., 900. The first reaches the model and the next seven
// replay its chunk, giving 101 to 107 rather than 200 to 800. The ninth finds the eight steps used
// up and asks again, giving 900.
TEST(RemoteModelEngine, AChunkOfSixteenCutToEightAnswersEightPredicts) {
  auto predict = std::make_shared<FakePredict>();
  predict->native = 16;
  // The whole native chunk, v, v + 1, ..., v + 15, whatever the horizon.
  predict->chunk_batch = [](std::vector<Value> inputs, std::uint32_t,
                            std::span<const EpisodeInfo>) {
    std::vector<Value> out;
    for (const auto& i : inputs) {
      const float v = floats(*i.as_map()->at("s").as_tensor())[0];
      std::vector<float> steps;
      for (std::uint32_t s = 0; s < 16; ++s) steps.push_back(v + static_cast<float>(s));
      // Sixteen steps of one action component each; the horizon argument is ignored, so the cut to
      // eight has to happen outside the model.
      out.push_back(Value::tensor(f32_tensor(std::move(steps), {16, 1})));
    }
    return tl::expected<std::vector<Value>, Error>(std::move(out));
  };
  auto resolver = std::make_shared<DocResolver>();
  resolver->tags = kTags;
  resolver->model = kStateModel;
  ServedEngine served(predict, resolver);

  auto m = RemoteModel::connect(served.address, env_contract());
  ASSERT_TRUE(m) << m.error().to_string();
  m->execution_horizon = 8;
  m->reset(5);
  std::vector<float> actions;
  for (int i = 0; i < 9; ++i) {
    auto a = m->predict(observation(static_cast<float>(100 * (i + 1)), 0));
    ASSERT_TRUE(a) << a.error().to_string();
    actions.push_back(action_of(*a));
  }
  EXPECT_EQ(actions, (std::vector<float>{100, 101, 102, 103, 104, 105, 106, 107, 900}));
  const auto calls = predict->take_calls();
  ASSERT_EQ(calls.size(), 2u) << fmt::format("{}", fmt::join(calls, "; "));
  EXPECT_NE(calls[0].find("h=8"), std::string::npos) << calls[0];
  // The second chunk was also cut to eight, and the ninth predict used one step. An uncut chunk
  // would leave 15.
  EXPECT_EQ(m->replay_len(), 7u);
  ASSERT_TRUE(m->close());
}

// With a horizon of 4, only steps 0 and 4 reach the model; steps 1 to 3 are answered from the
// first chunk.
TEST(RemoteModelEngine, AStackedRouteGetsTheFramesTheClientAnsweredItself) {
  auto predict = std::make_shared<FakePredict>();
  // The model function fills seen through references from the server's side, hence the lock. Both
  // are declared before served, so they outlive its thread.
  std::mutex seen_mutex;
  std::vector<std::vector<std::uint8_t>> seen;  // the stacked image of each model call
  predict->chunk_batch = [&](std::vector<Value> inputs, std::uint32_t h,
                             std::span<const EpisodeInfo>) {
    std::vector<Value> out;
    for (const auto& i : inputs) {
      {
        std::lock_guard g(seen_mutex);
        seen.push_back(bytes_of(*i.as_map()->at("cam").as_tensor()));
      }
      // The action values do not matter here; only the shape, h steps of one component, has to
      // fit.
      out.push_back(Value::tensor(
          f32_tensor(std::vector<float>(h, 1.0f), {static_cast<std::int64_t>(h), 1})));
    }
    return tl::expected<std::vector<Value>, Error>(std::move(out));
  };
  auto resolver = std::make_shared<DocResolver>();
  resolver->tags = kTags;
  resolver->model = kStackedModel;
  ServedEngine served(predict, resolver);

  auto m = RemoteModel::connect(served.address, env_contract());
  ASSERT_TRUE(m) << m.error().to_string();
  m->execution_horizon = 4;
  m->reset();
  // Each step has its own pixel value, 10, 20, 30, 40, 50, so a stacked image shows which steps it
  // came from.
  for (int step = 0; step < 5; ++step) {
    auto a = m->predict(observation(0, static_cast<std::uint8_t>(10 * (step + 1))));
    ASSERT_TRUE(a) << step << ": " << a.error().to_string();
  }
  EXPECT_TRUE(m->model_wants_history());
  std::lock_guard g(seen_mutex);
  ASSERT_EQ(seen.size(), 2u);
  // The second call (step 4) stacks step 3's image, which only reached the
  // model as a history frame, with its own.
  std::set<std::uint8_t> pixels(seen[1].begin(), seen[1].end());
  EXPECT_EQ(pixels, (std::set<std::uint8_t>{40, 50})) << fmt::format("{}", fmt::join(seen[1], ","));
}

}  // namespace
}  // namespace tovrel::service::model
