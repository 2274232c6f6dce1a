/*
 * Supplies what an engine test needs around a real AdaptedModelHandler. A test builds a
 * HandlerHarness from two JSON documents, assigns lambdas to its FakePredict, resolves routes
 * through the setup object and sends requests made by observation(). The handler then calls back
 * into FakePredict, which logs the call before running the lambda, so a test can compare both the
 * results and the exact sequence of model calls. LogCapture stands apart and collects the engine's
 * warnings for the whole process.
 */
#pragma once
// Fakes and builders for the engine tests: a predict function whose corners
// and declarations each test sets and whose calls it records, a resolver that
// resolves real adapter documents, and observations encoded as the wire
// carries them.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tovrel/adapters/env_tags.hpp"
#include "tovrel/adapters/model_spec.hpp"
#include "tovrel/adapters/resolver.hpp"
#include "tovrel/adapters/space_view.hpp"
#include "tovrel/core/model/engine.hpp"
#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/spaces/builders.hpp"

namespace tovrel::service::model::testing {

using adapters::Value;
using spaces::DType;
using spaces::SpaceSpec;
using spaces::SpaceValue;
using spaces::Tensor;

// Copies the floats as raw bytes in host order, four per value, so {0.5f} with shape {1} becomes a
// 4-byte tensor.
inline Tensor f32_tensor(std::vector<float> values, spaces::Shape shape) {
  spaces::Bytes bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  auto t = Tensor::from_vec(std::move(bytes), DType::Float32, std::move(shape));
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}
inline Tensor f32_tensor(std::vector<float> values) {
  // The count is read before the vector is moved from.
  const auto n = static_cast<std::int64_t>(values.size());
  return f32_tensor(std::move(values), {n});
}
// Assumes Float32 data, since the dtype is not checked. Asking for contiguous bytes first makes
// the result follow the element order of the tensor, whatever its memory layout.
inline std::vector<float> floats(const Tensor& t) {
  const auto bytes = t.to_contiguous_bytes();
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}
inline std::vector<std::uint8_t> bytes_of(const Tensor& t) {
  const auto b = t.to_contiguous_bytes();
  // Copied into a vector because b ends with this function.
  return {b.span().begin(), b.span().end()};
}
// An h x w x c image whose byte i is (i * mul + add) mod 256.
inline Tensor image(std::int64_t h, std::int64_t w, std::int64_t c, unsigned mul = 7,
                    unsigned add = 3) {
  std::vector<std::uint8_t> b(static_cast<std::size_t>(h * w * c));
  for (std::size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>((i * mul + add) & 0xff);
  return *Tensor::from_vec(std::move(b), DType::Uint8, {h, w, c});
}

// The same low and high apply to every element of the shape.
inline SpaceSpec box(spaces::Shape shape, double low, double high, DType dtype = DType::Float32) {
  auto s =
      spaces::BoxSpaceBuilder{std::move(shape), spaces::UniformBounds{low, high}, dtype}.build();
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}
inline SpaceSpec dict(std::vector<std::pair<std::string, SpaceSpec>> entries) {
  auto s = spaces::DictSpaceBuilder{}.extend(std::move(entries)).build();
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

// Returns a shared, immutable contract, because each request keeps a pointer to it and requests
// may outlive the caller's variable. The id is the same for all contracts; tests tell routes apart
// by env_id.
inline std::shared_ptr<const spaces::EnvContract> contract(SpaceSpec observation, SpaceSpec action,
                                                           std::uint32_t num_envs = 0) {
  spaces::EnvContract c;
  c.id = "TestEnv-v0";
  c.num_envs = num_envs;
  c.observation_space = std::move(observation);
  c.action_space = std::move(action);
  return std::make_shared<const spaces::EnvContract>(std::move(c));
}

inline std::vector<EpisodeInfo> episodes(std::vector<std::string> ids) {
  std::vector<EpisodeInfo> out;
  for (auto& id : ids) out.push_back(EpisodeInfo{std::move(id), std::nullopt});
  return out;
}

inline pb::spaces::SpaceValue encode(const std::vector<SpaceValue>& lanes, const SpaceSpec& spec) {
  auto msg = rpc::wire::encode_batched_partial_values(lanes, spec);
  // A failed encoding is recorded without stopping the test, and an empty message is returned, so
  // later checks may fail as a consequence.
  EXPECT_TRUE(msg.has_value()) << (msg ? "" : msg.error().to_string());
  return msg ? std::move(*msg) : pb::spaces::SpaceValue{};
}

// A predict request of a route: one observation per lane, one episode per id.
inline ModelObservation observation(const std::string& env_id, const std::vector<SpaceValue>& lanes,
                                    std::vector<std::string> ids,
                                    const std::shared_ptr<const spaces::EnvContract>& env,
                                    std::optional<std::int64_t> step = std::nullopt) {
  // The lane count comes from lanes and the episodes come from ids, without a check that they
  // agree, so a test can build a mismatched request. env must be non-null and have an observation
  // space, because the lanes are encoded against it.
  ModelObservation o;
  o.step = step;
  o.route = ModelRouteContext{"session", env_id, "req", episodes(std::move(ids))};
  o.observation = encode(lanes, *env->observation_space);
  o.lanes = lanes.size();
  o.contract = env;
  return o;
}

// A predict function whose corners are the test's lambdas (a corner left
// empty is undeclared) and that records every call.
struct FakePredict final : PredictFn {
  // Declared from the start, unlike the other prediction corners, and returns the input unchanged
  // until a test replaces it.
  std::function<tl::expected<Value, Error>(Value, const EpisodeInfo*)> single =
      [](Value v, const EpisodeInfo*) { return tl::expected<Value, Error>(std::move(v)); };
  std::function<tl::expected<std::optional<Value>, Error>(Value, std::uint32_t, const EpisodeInfo*)>
      chunk;
  std::function<tl::expected<std::vector<Value>, Error>(std::vector<Value>,
                                                        std::span<const EpisodeInfo>)>
      batch;
  std::function<tl::expected<std::vector<Value>, Error>(std::vector<Value>, std::uint32_t,
                                                        std::span<const EpisodeInfo>)>
      chunk_batch;
  // There is no has_ method for this one, so the engine cannot see that it is empty. A test whose
  // route is served spec-less has to set it, or the call throws std::bad_function_call.
  std::function<tl::expected<PredictFrames, Error>(ModelObservation, std::uint32_t)> spec_less;
  std::function<tl::expected<void, Error>(const std::string&)> episode_end =
      [](const std::string&) { return tl::expected<void, Error>(); };
  std::function<tl::expected<void, Error>()> close = [] { return tl::expected<void, Error>(); };
  // Returned by allow_fusion, so grouped requests are not merged unless a test opts in.
  bool fusion = false;
  std::optional<std::uint32_t> native;

  // Guards the call log only. The lambdas and flags are read without it, so a test sets them
  // before it starts threads.
  mutable std::mutex mutex;
  std::vector<std::string> calls;
  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Empties the log while reading it, so each check covers just the calls made since the previous
  // one.
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }

  // Joins episode ids in lane order, as in a0,a1,b0, which lets a test see how lanes were grouped.
  static std::string ids(std::span<const EpisodeInfo> e) {
    std::vector<std::string> out;
    for (const auto& i : e) out.push_back(i.episode_id);
    return fmt::format("{}", fmt::join(out, ","));
  }

  tl::expected<Value, Error> predict(Value input, const EpisodeInfo* episode) override {
    // Logged before the lambda runs, so a call that fails or throws still appears. A null episode
    // is written as a dash.
    record(fmt::format("predict({})", episode ? episode->episode_id : "-"));
    return single(std::move(input), episode);
  }
  tl::expected<std::optional<Value>, Error> predict_chunk(Value input, std::uint32_t horizon,
                                                          const EpisodeInfo* episode) override {
    record(fmt::format("predict_chunk({}, h={})", episode ? episode->episode_id : "-", horizon));
    return chunk(std::move(input), horizon, episode);
  }
  // An assigned std::function converts to true, so setting the lambda is what declares the corner.
  bool has_chunk() const override { return static_cast<bool>(chunk); }
  tl::expected<std::vector<Value>, Error> predict_batch(std::vector<Value> inputs,
                                                        std::span<const EpisodeInfo> e) override {
    record(fmt::format("predict_batch({})", ids(e)));
    return batch(std::move(inputs), e);
  }
  bool has_batch() const override { return static_cast<bool>(batch); }
  tl::expected<std::vector<Value>, Error> predict_chunk_batch(
      std::vector<Value> inputs, std::uint32_t horizon, std::span<const EpisodeInfo> e) override {
    record(fmt::format("predict_chunk_batch({}, h={})", ids(e), horizon));
    return chunk_batch(std::move(inputs), horizon, e);
  }
  bool has_chunk_batch() const override { return static_cast<bool>(chunk_batch); }
  tl::expected<std::vector<SpaceValue>, Error> predict_spec_less(ModelObservation) override {
    // Not logged; should the engine ever take this path, the test sees this error text.
    return tl::unexpected(Error::internal("not used by the engine"));
  }
  tl::expected<PredictFrames, Error> predict_spec_less_chunked(ModelObservation o,
                                                               std::uint32_t horizon) override {
    // The route is read here because the next line moves the observation away.
    record(fmt::format("spec_less({}, h={})", o.route.env_id, horizon));
    return spec_less(std::move(o), horizon);
  }
  bool allow_fusion() const override { return fusion; }
  std::optional<std::uint32_t> native_chunk() const override { return native; }
  tl::expected<void, Error> on_episode_end(const std::string& id) override {
    record("on_episode_end(" + id + ")");
    return episode_end(id);
  }
  tl::expected<void, Error> on_close() override {
    record("on_close");
    return close();
  }
};

// Resolves every route from one pair of adapter documents (or serves it
// spec-less when `spec_less` is set).
struct DocResolver final : RouteResolver {
  std::string tags;
  std::string model;
  bool spec_less = false;
  // Counts every attempt, including spec-less and failed ones. It is a plain int without a lock,
  // so read it when no resolution is running.
  int calls = 0;

  // Parses the tags, then the model, then matches both against the spaces of the environment. The
  // first step that fails ends the resolution, and its message is passed on as an internal error.
  tl::expected<std::optional<RouteConfig>, Error> resolve(const std::string&,
                                                          const spaces::EnvContract& env) override {
    ++calls;
    // Success holding no config means that the route has no adapter, which differs from an error.
    if (spec_less) return std::optional<RouteConfig>();
    auto t = adapters::read_env_tags(tags);
    if (!t) return tl::unexpected(Error::internal(t.error().message));
    auto m = adapters::read_model_spec(model);
    if (!m) return tl::unexpected(Error::internal(m.error().message));
    auto plan = adapters::resolve(*t, adapters::SpaceView::from(*env.observation_space),
                                  adapters::SpaceView::from(*env.action_space), *m, true);
    if (!plan) return tl::unexpected(Error::internal(plan.error().message));
    RouteConfig config;
    config.plan = std::move(*plan);
    // The config gets its own copies of the spaces, since env is only borrowed for this call.
    config.observation_space = *env.observation_space;
    config.action_space = *env.action_space;
    return std::optional<RouteConfig>(std::move(config));
  }
};

// A handler over a fake predict function whose routes resolve from one pair
// of adapter documents.
struct HandlerHarness {
  // Shared with the handler, so lambdas and documents that a test changes later take effect there
  // too.
  std::shared_ptr<FakePredict> predict = std::make_shared<FakePredict>();
  std::shared_ptr<DocResolver> resolver = std::make_shared<DocResolver>();
  std::shared_ptr<AdaptedModelHandler> handler;
  std::shared_ptr<ModelRouteSetup> setup;

  HandlerHarness(std::string tags, std::string model) {
    // The documents are stored as text and parsed at each resolve, so a malformed one shows up
    // there and not in this constructor.
    resolver->tags = std::move(tags);
    resolver->model = std::move(model);
    handler = std::make_shared<AdaptedModelHandler>(predict, resolver);
    setup = handler->route_setup();
  }
};

// A 4x4 RGB camera and a one-wide gripper action: the environment's tags and
// spaces, and a model that stacks `stack` camera frames.
inline const std::string kCamTags =
    R"({"observation":{"image":{"type":"image","role":"image/primary"}},)"
    R"("action":{"components":[{"role":"action/gripper","dim":1}]}})";
// With stack 2 the text ends its input entry in "stack":2, so the model input needs two frames of
// the camera.
inline std::string stacked_cam_model(int stack) {
  return R"({"input":{"cam":{"type":"image","role":"image/primary","height":4,"width":4,"stack":)" +
         std::to_string(stack) +
         R"(}},"output":{"components":[{"role":"action/gripper","dim":1}]}})";
}
// 4 x 4 x 3 gives 48 bytes, the size that cam_lane fills.
inline SpaceSpec cam_obs() { return dict({{"image", box({4, 4, 3}, 0, 255, DType::Uint8)}}); }
inline SpaceSpec grip_act() { return box({1}, -1, 1); }
// One lane's observation: every pixel holds v.
inline SpaceValue cam_lane(std::uint8_t v) {
  spaces::ValueDict d;
  d.emplace("image", SpaceValue::tensor(*Tensor::from_vec(std::vector<std::uint8_t>(48, v),
                                                          DType::Uint8, {4, 4, 3})));
  return SpaceValue::dict(std::move(d));
}

// Every line the process logger writes, filtered as `TOVREL_LOG` would be to
// the engine's own target at WARN, for the tests that check the engine's
// warnings.
class LogCapture {
 public:
  // Installs the logger sink on first use and returns the same object afterwards. Lines logged
  // before the first call are not captured, so a test calls this before the action it checks.
  static LogCapture& get() {
    // Never deleted, because the sink keeps a raw pointer to it and may be called until the
    // process ends.
    static LogCapture* capture = [] {
      auto* c = new LogCapture();
      log::Config config;
      config.filter = log::Filter::parse("off,tovrel::model::engine=warn").value();
      config.ansi = false;
      // May run on whichever thread logs, hence the lock.
      config.sink = [c](std::string_view line) {
        std::lock_guard g(c->mutex_);
        c->lines_.emplace_back(line);
      };
      log::install(std::move(config));
      return c;
    }();
    return *capture;
  }
  // Lines are never cleared, so the count includes earlier tests in the same process. Compare
  // counts before and after, or search for text unique to the test.
  std::size_t count(std::string_view needle) const {
    std::lock_guard g(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> matching(std::string_view needle) const {
    std::lock_guard g(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The message of a Model error (its display adds a prefix), or the display
// of another variant marked as such.
inline std::string message(const Error& e) {
  // Takes the bare message, so expected texts need no variant prefix; the other kinds are marked
  // to keep a test from mistaking them for model errors.
  if (const auto* m = std::get_if<ModelError>(&e.kind)) return m->message;
  if (const auto* i = std::get_if<Error::Internal>(&e.kind)) return "internal: " + i->message;
  return "other: " + e.to_string();
}

}  // namespace tovrel::service::model::testing
