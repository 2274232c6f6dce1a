// The adapted model engine served by the model server over TCP: a chunked
// route, fused grouped predictions, history negotiation, adapter resets and
// close, seen by a client on the wire.
#include <thread>

#include <grpcpp/grpcpp.h>

#include "tovrel/core/model/server.hpp"
#include "tovrel/grpc/wire/spaces.hpp"

#include "engine_fixture.hpp"

namespace tovrel::service::model::engine_served_test {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Roles, not key names, tie an observation to a model input: role x/pos links "pos" here to the
// state model's "s", and image/primary links "image" to the stacked model's "cam". A role changed
// on one side only breaks that route.
const std::string kTags =
    R"({"observation":{"pos":{"type":"state","role":"x/pos"},"image":{"type":"image","role":"image/primary"}},)"
    R"("action":{"components":[{"role":"x/act","dim":1}]}})";
const std::string kStateModel =
    R"({"input":{"s":{"type":"state","components":["x/pos"]}},"output":{"components":[{"role":"x/act","dim":1}]}})";
// The stack of 2 is what makes this route need history. One 2x2 uint8 frame with one channel is 4
// bytes, so an episode's window is 8 bytes, the figure behind the held-state checks below.
const std::string kStackedModel =
    R"({"input":{"cam":{"type":"image","role":"image/primary","height":2,"width":2,"stack":2}},)"
    R"("output":{"components":[{"role":"x/act","dim":1}]}})";

SpaceSpec obs_space() {
  return dict({{"pos", box({2}, -100, 100)}, {"image", box({2, 2, 1}, 0, 255, DType::Uint8)}});
}
SpaceSpec act_space() { return box({1}, -100, 100); }
// One environment's observation. The value v sits in the first entry of "pos", which the fake
// model reads back, so an answer can be traced to its lane. The image is constant and carries no
// lane identity.
SpaceValue lane(float v) {
  spaces::ValueDict d;
  d.emplace("pos", SpaceValue::tensor(f32_tensor({v, 0})));
  d.emplace("image", SpaceValue::tensor(*Tensor::from_vec(std::vector<std::uint8_t>(4, 1),
                                                          DType::Uint8, {2, 2, 1})));
  return SpaceValue::dict(std::move(d));
}

// A model whose chunked batch answers v, v + 1, ... for a lane whose state starts with v.
std::shared_ptr<FakePredict> chunking_model() {
  auto predict = std::make_shared<FakePredict>();
  // Lets lanes of different routes share one model call; the grouped request below expects exactly
  // one.
  predict->fusion = true;
  predict->chunk_batch = [](std::vector<Value> inputs, std::uint32_t h,
                            std::span<const EpisodeInfo>) {
    std::vector<Value> out;
    for (const auto& i : inputs) {
      const auto& m = *i.as_map();
      // Stacked lanes have no "s" input, so their chunks start at 0 whatever value the lane was
      // built with.
      const float v = m.count("s") ? floats(*m.at("s").as_tensor())[0] : 0.0f;
      std::vector<float> steps;
      for (std::uint32_t s = 0; s < h; ++s) steps.push_back(v + static_cast<float>(s));
      // One tensor per lane, in input order, shaped horizon by action size. For v = 10 and h = 4
      // it holds 10, 11, 12, 13.
      out.push_back(Value::tensor(f32_tensor(std::move(steps), {static_cast<std::int64_t>(h), 1})));
    }
    return tl::expected<std::vector<Value>, Error>(std::move(out));
  };
  return predict;
}

// Resolves "stacked*" routes with the stacked image model, the others with the state model.
struct RoutingResolver final : RouteResolver {
  DocResolver state;
  DocResolver stacked;
  RoutingResolver() {
    // Both routes see the same observation and action tags; they differ in the model document
    // only.
    state.tags = stacked.tags = kTags;
    state.model = kStateModel;
    stacked.model = kStackedModel;
  }
  tl::expected<std::optional<RouteConfig>, Error> resolve(const std::string& env_id,
                                                          const spaces::EnvContract& env) override {
    // rfind with position 0 is a prefix test, so "stacked" and "stacked-2" both get the image
    // model, while "a" gets the state model.
    return env_id.rfind("stacked", 0) == 0 ? stacked.resolve(env_id, env)
                                           : state.resolve(env_id, env);
  }
};

// Runs a real server on a background thread for as long as the object lives. The thread captures
// this, so the object has to stay at one address.
class ServedEngine {
 public:
  explicit ServedEngine(std::shared_ptr<ModelHandler> handler) {
    // Port 0 asks the system for a free port, so parallel runs do not collide. The port really
    // taken is read back from local_addr before the channel is made.
    auto bound = BoundModelServer::bind(std::move(handler),
                                        ServeModelOptions::for_bind(rpc::TcpBind{"127.0.0.1", 0}));
    if (!bound) throw std::runtime_error(bound.error().to_string());
    bound_ = std::move(*bound);
    const auto& tcp = std::get<rpc::TcpBind>(bound_->local_addr());
    channel_ = ::grpc::CreateChannel(tcp.host + ":" + std::to_string(tcp.port),
                                     ::grpc::InsecureChannelCredentials());
    // Started last, once bound_ is set, because serve() runs on it. The thread writes result_,
    // which may be read only after the join.
    thread_ = std::thread([this] { result_ = bound_->serve(); });
  }
  // A std::thread destroyed while still joinable terminates the process, so a test that leaves
  // early on a failed ASSERT still has to pass through stop().
  ~ServedEngine() { stop(); }
  tl::expected<void, Error> stop() {
    (void)bound_->trigger().trigger("test over");
    // The joinable check lets stop() run twice: the test calls it for the result, then the
    // destructor calls it again and skips the join.
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  std::unique_ptr<pb::model::ModelService::Stub> stub() const {
    return pb::model::ModelService::NewStub(channel_);
  }

 private:
  std::unique_ptr<BoundModelServer> bound_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::thread thread_;
  tl::expected<void, Error> result_;
};

// One Join stream used in lockstep: each call writes one request and waits for its one response,
// so answers never interleave.
class Join {
 public:
  explicit Join(pb::model::ModelService::Stub& stub) {
    // The deadline covers the whole stream, not a single call. A server that hangs makes a read
    // fail after 20 seconds instead of blocking the test forever.
    context_.set_deadline(std::chrono::system_clock::now() + 20s);
    stream_ = stub.Join(&context_);
  }
  pb::model::JoinResponse call(pb::model::JoinRequest request) {
    // These checks do not abort, so a broken stream still returns a response, possibly an empty
    // one. Callers therefore assert on the expected has_ field before using it.
    EXPECT_TRUE(stream_->Write(request));
    pb::model::JoinResponse response;
    EXPECT_TRUE(stream_->Read(&response));
    EXPECT_EQ(response.request_id(), request.request_id());
    return response;
  }
  void finish() {
    // Half-closes the client side so the server sees the end of requests, then waits for the
    // call's final status.
    stream_->WritesDone();
    (void)stream_->Finish();
  }

 private:
  ::grpc::ClientContext context_;
  // Declared after context_ so that it is destroyed first: the context must outlive the call made
  // with it.
  std::unique_ptr<::grpc::ClientReaderWriter<pb::model::JoinRequest, pb::model::JoinResponse>>
      stream_;
};

pb::model::AdapterContext context(const std::string& env_id, const std::string& id) {
  pb::model::AdapterContext c;
  c.set_session_id("s");
  c.set_env_id(env_id);
  c.set_request_id(id);
  return c;
}

// The request id goes into both the envelope and the context. The environment contract is the same
// for every route, so env_id alone selects the model.
pb::model::JoinRequest resolve_request(const std::string& id, const std::string& env_id,
                                       std::uint32_t horizon, bool delivers_history) {
  pb::model::JoinRequest r;
  r.set_request_id(id);
  auto* res = r.mutable_resolve_adapter();
  *res->mutable_context() = context(env_id, id);
  spaces::EnvContract env;
  env.id = "Served-v0";
  env.observation_space = obs_space();
  env.action_space = act_space();
  *res->mutable_env_spec() = rpc::wire::env_spec_to_proto(env);
  res->set_execution_horizon(horizon);
  res->set_delivers_history(delivers_history);
  return r;
}

// Builds one lane per value. Episode ids come from env_id and lane index, so "a" with {10, 20}
// gives a-ep0 and a-ep1, the names expected in the model's call log.
pb::model::PredictRequest predict_body(const std::string& env_id, const std::string& id,
                                       std::vector<float> values, std::int64_t step) {
  pb::model::PredictRequest p;
  *p.mutable_context() = context(env_id, id);
  std::vector<SpaceValue> lanes;
  for (std::size_t k = 0; k < values.size(); ++k) {
    lanes.push_back(lane(values[k]));
    p.add_episode_info()->set_episode_id(fmt::format("{}-ep{}", env_id, k));
  }
  *p.mutable_observation() = encode(lanes, obs_space());
  p.set_step(step);
  return p;
}

// Every frame of an answer: the first entry of each lane's action.
std::vector<std::vector<float>> frames_of(const pb::model::PredictResponse& p, std::size_t lanes) {
  // The outer index is the frame, the inner one the lane: two lanes starting at 10 and 20 give
  // {10, 20}, {11, 21} and so on.
  std::vector<std::vector<float>> out;
  for (const auto& frame : p.actions()) {
    auto decoded = rpc::wire::decode_batched_partial_values(&frame, act_space(), lanes);
    EXPECT_TRUE(decoded);
    std::vector<float> step;
    for (const auto& v : *decoded) step.push_back(floats(*v.as_tensor())[0]);
    out.push_back(step);
  }
  return out;
}

// The steps share one server, model and stream, so their order matters: later checks rely on the
// routes resolved and the history gathered earlier. Each take_calls check lists only the calls
// made since the previous one.
TEST(EngineServed, ChunkedFusedHistoryResetAndClose) {
  auto predict = chunking_model();
  auto handler =
      std::make_shared<AdaptedModelHandler>(predict, std::make_shared<RoutingResolver>());
  ServedEngine served(handler);
  auto stub = served.stub();
  Join join(*stub);

  // A chunked route at horizon 4: one answer carries the step and three replay frames.
  auto resolved = join.call(resolve_request("r1", "a", 4, true));
  ASSERT_TRUE(resolved.has_resolve_adapter()) << resolved.DebugString();
  EXPECT_FALSE(resolved.resolve_adapter().has_history());  // no stacked input: nothing to negotiate
  pb::model::JoinRequest p1;
  p1.set_request_id("p1");
  *p1.mutable_predict() = predict_body("a", "p1", {10, 20}, 0);
  auto answer = join.call(p1);
  ASSERT_TRUE(answer.has_predict()) << answer.DebugString();
  EXPECT_EQ(frames_of(answer.predict(), 2),
            (std::vector<std::vector<float>>{{10, 20}, {11, 21}, {12, 22}, {13, 23}}));
  // Both lanes and all four frames come from a single model call.
  EXPECT_EQ(predict->take_calls(),
            (std::vector<std::string>{"predict_chunk_batch(a-ep0,a-ep1, h=4)"}));
  EXPECT_TRUE(answer.has_adapter_ns());
  // The state route has no stacked input, so predicting on it keeps no history.
  EXPECT_EQ(answer.held_episodes(), 0u);

  // A stacked route negotiates history with a client that delivers it.
  auto stacked = join.call(resolve_request("r2", "stacked", 4, true));
  ASSERT_TRUE(stacked.has_resolve_adapter()) << stacked.DebugString();
  ASSERT_TRUE(stacked.resolve_adapter().has_history());
  EXPECT_EQ(stacked.resolve_adapter().history().keys_size(), 1);
  // The key is the model's input name, not the observation key "image".
  EXPECT_EQ(stacked.resolve_adapter().history().keys(0), "cam");
  EXPECT_FALSE(stacked.resolve_adapter().history().prunable());
  // Refused without delivered history: an in-band error.
  auto refused = join.call(resolve_request("r3", "stacked-2", 4, false));
  // The refusal arrives as an ordinary response, so the stream stays usable for the grouped
  // request that follows.
  ASSERT_TRUE(refused.has_error()) << refused.DebugString();
  EXPECT_NE(
      refused.error().message().find("frame-stacking (input 'cam' stack=2) needs every env step"),
      std::string::npos);

  // Grouped: both routes at horizon 4 in one batched call.
  pb::model::JoinRequest g;
  // Three lanes in two groups: one for "a" at step 1 and two for "stacked" at step 0.
  g.set_request_id("g1");
  *g.mutable_grouped_predict()->add_groups() = predict_body("a", "g1", {1}, 1);
  *g.mutable_grouped_predict()->add_groups() = predict_body("stacked", "g1", {5, 6}, 0);
  auto grouped = join.call(g);
  ASSERT_TRUE(grouped.has_grouped_predict()) << grouped.DebugString();
  ASSERT_EQ(grouped.grouped_predict().results_size(), 2);
  // Results follow the order of the groups, so index 0 belongs to "a".
  ASSERT_TRUE(grouped.grouped_predict().results(0).has_response()) << grouped.DebugString();
  EXPECT_EQ(frames_of(grouped.grouped_predict().results(0).response(), 1),
            (std::vector<std::vector<float>>{{1}, {2}, {3}, {4}}));
  ASSERT_TRUE(grouped.grouped_predict().results(1).has_response()) << grouped.DebugString();
  EXPECT_EQ(predict->take_calls(),
            (std::vector<std::string>{"predict_chunk_batch(a-ep0,stacked-ep0,stacked-ep1, h=4)"}));
  EXPECT_EQ(grouped.held_episodes(), 2u);  // the stacked route's two episodes
  // Two episodes, two frames each, 4 bytes a frame: 16 bytes.
  EXPECT_EQ(grouped.held_state_bytes(), 2u * 2 * 4);

  // A reset evicts the named episode and ends it once.
  pb::model::JoinRequest reset;
  reset.set_request_id("x1");
  *reset.mutable_reset_adapter()->mutable_context() = context("stacked", "x1");
  // Only one of the route's two episodes is named; the other must keep its window, which leaves
  // one episode and 8 bytes.
  reset.mutable_reset_adapter()->add_episode_ids("stacked-ep0");
  auto reset_answer = join.call(reset);
  ASSERT_TRUE(reset_answer.has_reset_adapter()) << reset_answer.DebugString();
  EXPECT_EQ(predict->take_calls(), (std::vector<std::string>{"on_episode_end(stacked-ep0)"}));
  EXPECT_EQ(handler->held_state(), (HeldState{1, 8}));

  // The client ends its stream before the stop, so the server shuts down with no Join call open.
  join.finish();
  // stop() joins the serving thread, so the checks below see the state after serve() has returned.
  ASSERT_TRUE(served.stop());
  // Serving closes the handler: the model's close runs once, the history is gone.
  EXPECT_EQ(predict->take_calls(), (std::vector<std::string>{"on_close"}));
  EXPECT_EQ(handler->held_state(), (HeldState{0, 0}));
}

}  // namespace
}  // namespace tovrel::service::model::engine_served_test
