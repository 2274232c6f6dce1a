// The adapted model engine's own cost per predict, beside baselines measured
// in the same run:
//   - an image plan (an 84x84x3 camera resized to 224x224x3 bilinear and
//     normalised to float32) through the whole engine (decoding the encoded
//     request, the plan, a no-op model, the action mapped back), against the
//     adapters' image pipeline alone on the same frame with the same plan;
//   - a spec-less route (lookup and hand-over to the model), same baseline;
//   - a grouped predict of 16 one-lane routes, fused into one batched call
//     against one call per route, with a model that costs 20 us per call.
//
//   build/cpp/bench/model_engine_bench [--benchmark_filter=...]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tovrel/adapters/apply/image.hpp"
#include "tovrel/adapters/env_tags.hpp"
#include "tovrel/adapters/model_spec.hpp"
#include "tovrel/adapters/resolver.hpp"
#include "tovrel/core/model/engine.hpp"
#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/spaces/builders.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::service;
using namespace tovrel::service::model;
using adapters::Value;
using spaces::DType;
using spaces::SpaceSpec;
using spaces::SpaceValue;
using spaces::Tensor;

// Environment keys and model input names need not agree, because the role ties them together:
// `image` here and `cam` in kImageModel share image/primary, and `pos` feeds the `x/pos` component
// of kStateModel. The keys must still be those of obs_space() and request().
const std::string kTags =
    R"({"observation":{"image":{"type":"image","role":"image/primary"},"pos":{"type":"state","role":"x/pos"}},)"
    R"("action":{"components":[{"role":"x/act","dim":1}]}})";
// The camera frame is 84 pixels a side, so reaching 224 is an enlargement, and the spec permits
// that with allow_upscale.
const std::string kImageModel =
    R"({"input":{"cam":{"type":"image","role":"image/primary","height":224,"width":224,"normalize":true,)"
    R"("dtype":"float32","allow_upscale":true}},"output":{"components":[{"role":"x/act","dim":1}]}})";
// Takes only the two-number state, so the grouped benchmark's plan has no image input and the cost
// of a model call is not buried under image resizing.
const std::string kStateModel =
    R"({"input":{"s":{"type":"state","components":["x/pos"]}},"output":{"components":[{"role":"x/act","dim":1}]}})";

// Shapes and dtypes must agree with the tensors in request(): 84x84x3 bytes for the image, and two
// float32 values, hence 8 bytes, for `pos`.
SpaceSpec obs_space() {
  return *spaces::DictSpaceBuilder{}
              .extend({{"image",
                        *spaces::BoxSpaceBuilder{
                            {84, 84, 3}, spaces::UniformBounds{0, 255}, DType::Uint8}
                             .build()},
                       {"pos",
                        *spaces::BoxSpaceBuilder{{2}, spaces::UniformBounds{-1, 1}, DType::Float32}
                             .build()}})
              .build();
}
SpaceSpec act_space() {
  return *spaces::BoxSpaceBuilder{{1}, spaces::UniformBounds{-1, 1}, DType::Float32}.build();
}

// Builds the same frame on each call, so the pipeline baseline and the engine benchmarks process
// identical pixels.
Tensor camera() {
  std::vector<std::uint8_t> b(84 * 84 * 3);
  // A row is 84 * 3 = 252 bytes, so i / 252 is the row number and each row is shifted by a further
  // 13. For i = 253 the sum is 1771 + 13 = 1784, which the mask cuts to 248.
  for (std::size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>((i * 7 + (i / 252) * 13) & 0xff);
  return *Tensor::from_vec(std::move(b), DType::Uint8, {84, 84, 3});
}
// Four zero bytes make the single float32 0.0, which fits the one-element action space and its
// range of -1 to 1.
Value action() {
  return Value::tensor(*Tensor::from_vec(spaces::Bytes(4, 0), DType::Float32, {1}));
}

// Answers without looking at its inputs, so the time measured around it belongs to the engine.
// Only predict and predict_batch pay call_cost, once per call however many inputs they get.
struct NoopModel final : PredictFn {
  std::chrono::microseconds call_cost{0};
  // Waits by polling the clock because a sleep of some 20 us could overrun by a scheduler delay. A
  // zero cost returns before the clock is read, leaving the image benchmark without that overhead.
  void spin() const {
    if (call_cost.count() == 0) return;
    const auto end = std::chrono::steady_clock::now() + call_cost;
    while (std::chrono::steady_clock::now() < end) {
    }
  }
  tl::expected<Value, Error> predict(Value, const EpisodeInfo*) override {
    spin();
    return action();
  }
  tl::expected<std::optional<Value>, Error> predict_chunk(Value, std::uint32_t,
                                                          const EpisodeInfo*) override {
    return std::optional<Value>();
  }
  bool has_chunk() const override { return false; }
  // Spins once for the whole batch, which is the gain fusion can show: 16 inputs cost 20 us here,
  // against 16 * 20 = 320 us through separate calls. The result has one action per input.
  tl::expected<std::vector<Value>, Error> predict_batch(std::vector<Value> inputs,
                                                        std::span<const EpisodeInfo>) override {
    spin();
    return std::vector<Value>(inputs.size(), action());
  }
  bool has_batch() const override { return true; }
  tl::expected<std::vector<Value>, Error> predict_chunk_batch(
      std::vector<Value>, std::uint32_t, std::span<const EpisodeInfo>) override {
    return std::vector<Value>();
  }
  bool has_chunk_batch() const override { return false; }
  tl::expected<std::vector<SpaceValue>, Error> predict_spec_less(ModelObservation) override {
    return {};
  }
  // Returns one discrete 0 per lane and does not spin, so call_cost has no effect on this path.
  tl::expected<PredictFrames, Error> predict_spec_less_chunked(ModelObservation o,
                                                               std::uint32_t) override {
    PredictFrames out;
    out.actions.assign(o.lanes, SpaceValue::discrete(0));
    return out;
  }
  // bm_grouped sets this flag before the handler is built, which makes fusion the one setting that
  // differs between its two variants.
  bool allow_fusion() const override { return fusion; }
  std::optional<std::uint32_t> native_chunk() const override { return std::nullopt; }
  tl::expected<void, Error> on_episode_end(const std::string&) override { return {}; }
  tl::expected<void, Error> on_close() override { return {}; }
  bool fusion = true;
};

// Resolves every route to the same `model` document and ignores the route id. `model` must be set
// before the first resolve, since the text is parsed on each call.
struct DocResolver final : RouteResolver {
  std::string model;
  tl::expected<std::optional<RouteConfig>, Error> resolve(const std::string&,
                                                          const spaces::EnvContract& env) override {
    // Combines the environment's tags and spaces with the model's spec into one plan. A mismatch
    // comes back as an internal error carrying the resolver's message.
    auto plan = adapters::resolve(
        *adapters::read_env_tags(kTags), adapters::SpaceView::from(*env.observation_space),
        adapters::SpaceView::from(*env.action_space), *adapters::read_model_spec(model), true);
    if (!plan) return tl::unexpected(Error::internal(plan.error().message));
    RouteConfig config;
    config.plan = std::move(*plan);
    config.observation_space = *env.observation_space;
    config.action_space = *env.action_space;
    return std::optional<RouteConfig>(std::move(config));
  }
};

std::shared_ptr<const spaces::EnvContract> contract() {
  spaces::EnvContract c;
  c.observation_space = obs_space();
  c.action_space = act_space();
  return std::make_shared<const spaces::EnvContract>(std::move(c));
}

// `env_id` has to equal a name given to handler_with for the request to meet an adapter resolved
// there. The observation is encoded once, on the first call, and each later request gets a copy of
// it and shares one contract.
ModelObservation request(const std::string& env_id, const std::string& episode) {
  static const pb::spaces::SpaceValue encoded = [] {
    spaces::ValueDict d;
    d.emplace("image", SpaceValue::tensor(camera()));
    d.emplace("pos",
              SpaceValue::tensor(*Tensor::from_vec(spaces::Bytes(8, 0), DType::Float32, {2})));
    // A single lane is encoded, which must agree with `lanes = 1` and the single EpisodeInfo
    // below.
    std::vector<SpaceValue> lanes{SpaceValue::dict(std::move(d))};
    return *rpc::wire::encode_batched_partial_values(lanes, obs_space());
  }();
  static const auto env = contract();
  ModelObservation o;
  o.route = ModelRouteContext{"s", env_id, "r", {EpisodeInfo{episode, std::nullopt}}};
  o.observation = encoded;
  o.lanes = 1;
  o.contract = env;
  return o;
}

// Requests made ahead in batches, so that copying them is not timed.
class Requests {
 public:
  explicit Requests(std::function<ModelObservation()> make) : make_(std::move(make)) {}
  ModelObservation next(benchmark::State& state) {
    // Pausing and resuming the timer has a cost of its own, so one pause is spread over 256
    // iterations. The list starts empty, so the first iteration fills it.
    if (ready_.empty()) {
      state.PauseTiming();
      for (int i = 0; i < 256; ++i) ready_.push_back(make_());
      state.ResumeTiming();
    }
    ModelObservation o = std::move(ready_.back());
    ready_.pop_back();
    return o;
  }

 private:
  std::function<ModelObservation()> make_;
  std::vector<ModelObservation> ready_;
};

// Resolves the adapters of all `routes` up front, before a benchmark's timed loop starts. An empty
// list resolves none, which is how the spec-less case is set up.
std::shared_ptr<AdaptedModelHandler> handler_with(const std::string& model,
                                                  std::shared_ptr<NoopModel> predict,
                                                  const std::vector<std::string>& routes) {
  auto resolver = std::make_shared<DocResolver>();
  resolver->model = model;
  auto handler = std::make_shared<AdaptedModelHandler>(std::move(predict), resolver);
  auto setup = handler->route_setup();
  for (const auto& r : routes) (void)setup->resolve_adapter(r, contract(), 1, false);
  return handler;
}

// Gets its plan through DocResolver from kImageModel, as the engine benchmark does, so the ratio
// compares equal image work.
void bm_pipeline_alone(benchmark::State& state) {
  DocResolver resolver;
  resolver.model = kImageModel;
  auto config = resolver.resolve("r", *contract());
  // A reference into `config`, which must therefore stay alive for the whole loop. The model has
  // one input, so index 0 is the image plan.
  const auto& image_plan = std::get<adapters::ImagePlan>((*config)->plan.inputs.at(0));
  adapters::ObsMap obs;
  obs.emplace("image", Value::tensor(camera()));
  for (auto _ : state) {
    auto out = adapters::apply_image(image_plan, obs);
    benchmark::DoNotOptimize(out->as_tensor()->data());
  }
}

void bm_engine_image(benchmark::State& state) {
  auto handler = handler_with(kImageModel, std::make_shared<NoopModel>(), {"cam"});
  Requests requests([] { return request("cam", "e"); });
  for (auto _ : state) {
    auto frames = handler->predict_chunked(requests.next(state));
    if (!frames) {
      state.SkipWithError(frames.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(frames->actions.data());
  }
}

// The request names `free`, which was never passed to handler_with, so the image spec given here
// plays no part in the setup.
void bm_engine_spec_less(benchmark::State& state) {
  auto handler = handler_with(kImageModel, std::make_shared<NoopModel>(), {});
  Requests requests([] { return request("free", "e"); });
  for (auto _ : state) {
    auto frames = handler->predict_chunked(requests.next(state));
    benchmark::DoNotOptimize(frames->actions.data());
  }
}

void bm_grouped(benchmark::State& state, bool fused) {
  auto predict = std::make_shared<NoopModel>();
  predict->fusion = fused;
  predict->call_cost = std::chrono::microseconds(20);
  std::vector<std::string> routes;
  for (int k = 0; k < 16; ++k) routes.push_back("route" + std::to_string(k));
  auto handler = handler_with(kStateModel, predict, routes);
  // Makes one single-lane request per route, each with its own episode id, such as `route3-e` for
  // `route3`.
  auto make = [&routes] {
    std::vector<ModelObservation> groups;
    for (const auto& r : routes) groups.push_back(request(r, r + "-e"));
    return groups;
  };
  std::vector<std::vector<ModelObservation>> ready;
  for (auto _ : state) {
    if (ready.empty()) {
      state.PauseTiming();
      // Sixteen groups of 16 requests are 256 requests per pause, the same number that Requests
      // prepares.
      for (int i = 0; i < 16; ++i) ready.push_back(make());
      state.ResumeTiming();
    }
    auto groups = std::move(ready.back());
    ready.pop_back();
    auto results = handler->predict_grouped(std::move(groups));
    if (!results[0]) {
      state.SkipWithError(results[0].error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(results.data());
  }
}

// Prints as the console reporter does and also keeps each benchmark's time for the closing table.
// Aggregate and failed runs are left out, and with repetitions the last one wins.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration)
        times[r.run_name.function_name] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  // The table in main prints these times as microseconds without converting them, so each
  // registration must keep this unit, and its name must match the lookup there.
  benchmark::RegisterBenchmark("pipeline_alone", bm_pipeline_alone)
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(0.3);
  benchmark::RegisterBenchmark("engine_image_plan", bm_engine_image)
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(0.3);
  benchmark::RegisterBenchmark("engine_spec_less", bm_engine_spec_less)
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(0.3);
  benchmark::RegisterBenchmark("grouped_16_fused", bm_grouped, true)
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(0.3);
  benchmark::RegisterBenchmark("grouped_16_per_route", bm_grouped, false)
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(0.3);
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Gives 0 for a benchmark that a filter left out or that failed. The checks below rely on this
  // to skip rows and avoid dividing by zero.
  auto t = [&](const char* name) {
    const auto it = reporter.times.find(name);
    return it == reporter.times.end() ? 0.0 : it->second;
  };
  const double base = t("pipeline_alone");
  std::printf("\n%-22s %10s %22s\n", "case", "us/predict", "/ image pipeline alone");
  // A ratio of 1.200x means 60 us through the engine against 50 us for the pipeline alone.
  for (const char* name : {"engine_image_plan", "engine_spec_less"}) {
    if (t(name) > 0 && base > 0)
      std::printf("%-22s %10.2f %21.3fx\n", name, t(name), t(name) / base);
  }
  std::printf("%-22s %10.2f %22s\n", "pipeline_alone", base, "1.000x");
  if (t("grouped_16_fused") > 0 && t("grouped_16_per_route") > 0) {
    std::printf(
        "\n16 lanes, model call 20 us: fused %.1f us, per route %.1f us, fused / per route %.3fx\n",
        t("grouped_16_fused"), t("grouped_16_per_route"),
        t("grouped_16_fused") / t("grouped_16_per_route"));
  }
  benchmark::Shutdown();
  return 0;
}
