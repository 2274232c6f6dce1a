// Local runs: the runtime bridges (errors, the model bridge's grouped
// predict) and whole runs of a fake handler against real environment servers
// (a lane endpoint and a vector endpoint) over loopback TCP.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/base/try.hpp"
#include "tovrel/core/model/local.hpp"
#include "tovrel/core/model/worker.hpp"
#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/grpc/wire/spaces.hpp"
#include "tovrel/runtime/error.hpp"

#include "env_fixture.hpp"

namespace tovrel::service::model {
namespace {

using namespace std::chrono_literals;
using runtime::RuntimeError;
using spaces::AutoresetMode;
using spaces::SpaceValue;
using testing::Script;
using testing::Served;

// Answers every lane with the action 0.5; counts calls; can fail on request.
class LocalHandler : public ModelHandler {
 public:
  // Goes through predict_chunked, so counting, recording and lane dropping apply to this call as
  // well.
  tl::expected<std::vector<SpaceValue>, Error> predict(ModelObservation observation) override {
    auto frames = TOVREL_TRY(predict_chunked(std::move(observation)));
    return std::move(frames.actions);
  }
  tl::expected<PredictFrames, Error> predict_chunked(ModelObservation observation) override {
    ++predicts;
    if (block_predicts) {
      while (block_predicts.load()) std::this_thread::sleep_for(1ms);
    }
    // Decoding comes before recording: an observation that cannot be decoded is counted in
    // predicts but leaves no seed or route behind.
    auto lanes = observation.decoded_lanes();
    if (!lanes) return tl::unexpected(lanes.error());
    {
      // Predictions can run on another thread than the test, so the recorded lists are filled
      // under the lock, which is released before the actions are built.
      std::lock_guard g(m);
      // An episode without a seed is recorded as -1, to keep one entry for each episode.
      for (auto& info : observation.route.episodes) seen_seeds.push_back(info.seed.value_or(-1));
      seen_routes.push_back(observation.route);
    }
    PredictFrames out;
    // Leaves out drop_lane actions, but only if at least one remains: 4 lanes with drop_lane 1
    // give 3 actions, while a single lane still gets its one.
    const std::size_t n = lanes->size() > drop_lane ? lanes->size() - drop_lane : lanes->size();
    for (std::size_t i = 0; i < n; ++i) out.actions.push_back(testing::value(0.5f));
    return out;
  }
  std::vector<tl::expected<PredictFrames, Error>> predict_grouped(
      std::vector<ModelObservation> observations) override {
    // Counts the group once here, while predict_chunked counts each observation in it. Tests use
    // the difference to see whether requests shared one model call.
    ++grouped_calls;
    last_group_size = observations.size();
    std::vector<tl::expected<PredictFrames, Error>> out;
    for (auto& o : observations) out.push_back(predict_chunked(std::move(o)));
    // Drops the last result, so the caller receives fewer results than it sent observations.
    if (short_results && !out.empty()) out.pop_back();
    return out;
  }
  std::optional<HeldState> held_state() const override {
    // 2^40 episodes do not fit in 32 bits, which lets a test see the bridge cap the number; 99
    // bytes should pass as they are.
    return HeldState{std::uint64_t{1} << 40, 99};
  }
  // A fixed time that can be recognised in the phases of an answer.
  std::uint64_t take_adapter_ns() override { return 11; }
  // Null unless a test or LocalRunner has set one.
  std::shared_ptr<ModelRouteSetup> route_setup() override { return setup; }
  tl::expected<void, Error> reset_adapter(const std::string& env_id,
                                          std::vector<std::string> ids) override {
    std::lock_guard g(m);
    resets.emplace_back(env_id, std::move(ids));
    return {};
  }
  tl::expected<void, Error> on_close() override {
    // Counted before the possible refusal, so a close that fails still shows as having been
    // called.
    ++closes;
    if (fail_close) return tl::unexpected(Error::internal("close refused"));
    return {};
  }

  std::shared_ptr<ModelRouteSetup> setup;
  // Guards the recorded seeds, routes and resets.
  std::mutex m;
  std::vector<std::int64_t> seen_seeds;
  std::vector<ModelRouteContext> seen_routes;
  std::vector<std::pair<std::string, std::vector<std::string>>> resets;
  // Atomic because tests read these counters, and poll predicts, while a run may still be working
  // on another thread.
  std::atomic<int> predicts{0}, grouped_calls{0}, closes{0};
  std::atomic<bool> block_predicts{false};
  std::size_t last_group_size = 0;
  std::size_t drop_lane = 0;
  bool short_results = false;
  bool fail_close = false;
};

// Records what each route resolution was asked for, so tests can check the horizon, the lanes and
// the number of resolutions. It can refuse on request.
class RecordingSetup : public ModelRouteSetup {
 public:
  tl::expected<RouteNeeds, Error> resolve_adapter(
      const std::string& env_id, std::shared_ptr<const spaces::EnvContract> contract,
      std::uint32_t horizon, bool delivers_history) override {
    std::lock_guard g(m);
    // Recording comes before the refusal, so an empty list means that the resolver was never
    // reached.
    resolved.push_back(env_id);
    horizons.push_back(horizon);
    delivered_history = delivers_history;
    // A missing contract is recorded as 0 lanes.
    lanes = contract ? contract->num_envs : 0;
    if (fail) return tl::unexpected(Error{ModelError{"resolver refused", false}});
    RouteNeeds needs;
    if (history) needs.history = HistoryNeeds{{"x"}, true};
    return needs;
  }
  tl::expected<void, Error> release_adapter(const std::string&) override { return {}; }

  std::mutex m;
  std::vector<std::string> resolved;
  std::vector<std::uint32_t> horizons;
  bool delivered_history = false;
  std::uint32_t lanes = 0;
  bool fail = false;
  bool history = false;
};

// ---------------------------------------------------------------------------
// Errors

TEST(LocalRunErrors, ModelRpcRecoverabilityFollowsTheCoreError) {
  struct Case {
    Error error;
    bool recoverable;
  };
  // Connection errors and time-outs are recoverable by their kind, and address, server and
  // internal errors are not. Environment and model errors bring their own flag, so both values are
  // tried for each.
  const std::vector<Case> cases = {
      {Error::connection("gone"), true},
      {Error{Error::Timeout{2s}}, true},
      {Error{EnvironmentError{ErrorCode::Busy, "busy", true, {}}}, true},
      {Error{EnvironmentError{ErrorCode::Crashed, "crash", false, {}}}, false},
      {Error{ModelError{"later", true}}, true},
      {Error{ModelError{"never", false}}, false},
      {Error::address("bad"), false},
      {Error::server("down"), false},
      {Error::internal("bug"), false},
  };
  for (const auto& c : cases) {
    RuntimeError r = model_rpc(c.error);
    // The cast gives null for another kind of runtime error, so it is checked before use.
    auto* m = r.as<RuntimeError::ModelRpc>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->endpoint, "local-model");
    EXPECT_EQ(m->recoverable, c.recoverable) << c.error.to_string();
    EXPECT_EQ(m->message, c.error.to_string());
    // Back through run_error, the core error comes out unchanged.
    EXPECT_EQ(run_error(r), c.error);
  }
}

TEST(LocalRunErrors, EnvironmentErrorsAreRecoverableAsTheTableSays) {
  using TE = rpc::TransportError;
  struct Case {
    rpc::Error error;
    bool recoverable;
  };
  // An environment error made without a flag gets it from its code: Busy is recoverable, Crashed
  // is not. Note that a closed connection is not recoverable at this layer, while a core
  // connection error is, as the table above shows.
  const std::vector<Case> cases = {
      {rpc::Error{rpc::EnvError::make(rpc::EnvErrorCode::Busy, "busy")}, true},
      {rpc::Error{rpc::EnvError::make(rpc::EnvErrorCode::Crashed, "boom")}, false},
      {rpc::Error{rpc::Error::Timeout{1s}}, true},
      {rpc::Error::transport(TE::Unavailable{"down"}), true},
      {rpc::Error::transport(TE::Status{::grpc::StatusCode::DEADLINE_EXCEEDED, "late"}), true},
      {rpc::Error::transport(TE::Status{::grpc::StatusCode::INTERNAL, "bad"}), false},
      {rpc::Error::transport(TE::ConnectionClosed{}), false},
      {rpc::Error{rpc::Error::Cancelled{"x"}}, false},
      {rpc::Error{rpc::ClientError::NotConnected}, false},
      {rpc::Error::handshake_failed("no"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error.is_recoverable(), c.recoverable) << c.error.to_string();
}

TEST(LocalRunErrors, RunErrorMapsEveryRuntimeErrorKind) {
  // A time-out keeps its duration.
  EXPECT_EQ(run_error(RuntimeError::operation_timeout("r", "c", "env.step", 3, 300s)),
            (Error{Error::Timeout{300s}}));

  // An environment failure from an error record keeps code and flag, and takes the runtime's
  // sentence.
  auto env = RuntimeError::env_rpc_with_recoverability(
      "env.step", 0, true, rpc::Error{rpc::EnvError::make(rpc::EnvErrorCode::Busy, "try later")});
  Error mapped = run_error(env);
  auto* e = std::get_if<EnvironmentError>(&mapped.kind);
  ASSERT_NE(e, nullptr);
  // The code comes from the wrapped gRPC error, not from the runtime error around it.
  EXPECT_EQ(e->code, ErrorCode::Busy);
  EXPECT_TRUE(e->is_recoverable);
  EXPECT_EQ(e->message, env.to_string());

  // The code the core's texts have no name for, and the debug text, go on too.
  auto unsupported = RuntimeError::env_rpc_with_recoverability(
      "env.step", 0, true,
      rpc::Error{rpc::EnvError{rpc::EnvErrorCode::Unsupported, "no subsets", true, "dbg"}});
  EXPECT_EQ(
      run_error(unsupported),
      (Error{EnvironmentError{ErrorCode::Unsupported, unsupported.to_string(), true, "dbg"}}));
  EXPECT_EQ((Error{EnvironmentError{ErrorCode::Unsupported, "m", true, {}}}.to_string()),
            "environment error: [INTERNAL] m");

  // A lost connection becomes a connection error with the runtime's sentence.
  auto lost = RuntimeError::env_rpc_with_recoverability(
      "env.reset", 0, false, rpc::Error::transport(rpc::TransportError::ConnectionClosed{}));
  // The sentence is the runtime's, so the name of the failed operation stays in the text.
  EXPECT_EQ(run_error(lost), Error::connection(lost.to_string()));

  // A gRPC-layer time-out stays a time-out.
  auto late = RuntimeError::env_rpc_with_recoverability("env.step", 0, true,
                                                        rpc::Error{rpc::Error::Timeout{4s}});
  // Only the duration is expected here; the runtime's sentence is not kept for a time-out.
  EXPECT_EQ(run_error(late), (Error{Error::Timeout{4s}}));

  // A protocol error becomes an INTERNAL environment error with the runtime's flag.
  auto odd = RuntimeError::env_rpc_with_recoverability("env.step", 0, false,
                                                       rpc::Error::handshake_failed("x"));
  EXPECT_EQ(run_error(odd),
            (Error{EnvironmentError{ErrorCode::Internal, odd.to_string(), false, {}}}));

  // A source of another type, and none.
  struct Other {
    // A source that offers nothing but a text. There is no code to take from it, so an environment
    // failure falls back to Internal and a model failure to a plain model error, both with the
    // runtime's sentence and flag.
    std::string to_string() const { return "other"; }
  };
  auto other = RuntimeError::env_rpc_with_recoverability("env.step", 0, true, Other{});
  EXPECT_EQ(run_error(other),
            (Error{EnvironmentError{ErrorCode::Internal, other.to_string(), true, {}}}));
  auto model_other = RuntimeError::model_rpc_with_recoverability("local-model", true, Other{});
  EXPECT_EQ(run_error(model_other), (Error{ModelError{model_other.to_string(), true}}));

  // Everything else is internal.
  auto cancelled = RuntimeError::route_cancelled("route-1", 4, kInterruptedReason);
  // A cancelled run has no kind of its own in the core error. Callers can tell it from other
  // internal errors only by the text.
  EXPECT_EQ(run_error(cancelled), Error::internal(cancelled.to_string()));
  EXPECT_EQ(run_error(RuntimeError::invalid_spec("bad spec")),
            Error::internal(RuntimeError::invalid_spec("bad spec").to_string()));
}

TEST(LocalRunOptions, HorizonZeroIsOneAndSeedsAreReplaced) {
  // Only options are built here and nothing connects to the address. The second seed list replaces
  // the first, giving {7} and not {1, 2, 7}, and a horizon of 0 is raised to 1.
  auto options = RunLocalOptions::for_env(*ConnectAddress::parse("127.0.0.1:1"))
                     .with_execution_horizon(0)
                     .with_episode_seeds({1, 2})
                     .with_episode_seeds({7});
  EXPECT_EQ(options.execution_horizon, 1u);
  EXPECT_EQ(options.episode_seeds, (std::vector<std::int64_t>{7}));
  EXPECT_FALSE(options.max_episodes);
  EXPECT_FALSE(options.close_env);
  EXPECT_EQ(std::move(options).with_execution_horizon(8).execution_horizon, 8u);
}

// ---------------------------------------------------------------------------
// The model bridge

std::shared_ptr<const spaces::EnvContract> box_contract(std::uint32_t lanes = 1) {
  return std::make_shared<const spaces::EnvContract>(
      testing::make_contract(lanes, AutoresetMode::Disabled));
}

// Builds a request in which lane i carries the observation i, the seed i and its own episode id,
// so "a" with 2 lanes has a-ep0 and a-ep1. The ids must differ within a request, because the
// bridge refuses repeats.
pb::model::PredictRequest box_request(const std::string& env_id, std::size_t lanes) {
  pb::model::PredictRequest p;
  p.mutable_context()->set_session_id("s");
  p.mutable_context()->set_env_id(env_id);
  p.mutable_context()->set_request_id("req-" + env_id);
  std::vector<SpaceValue> values;
  for (std::size_t i = 0; i < lanes; ++i) {
    values.push_back(testing::value(static_cast<float>(i)));
    auto* info = p.add_episode_info();
    info->set_episode_id(env_id + "-ep" + std::to_string(i));
    info->set_seed(static_cast<std::int64_t>(i));
  }
  *p.mutable_observation() =
      *rpc::wire::encode_batched_partial_values(values, testing::obs_space());
  return p;
}

// Wraps the handler in the form the bridge takes. The pointer is shared, so the test can still
// read the handler's counters afterwards.
std::shared_ptr<LockedHandler> locked(std::shared_ptr<LocalHandler> h) {
  auto out = std::make_shared<LockedHandler>();
  out->handler = std::move(h);
  return out;
}

TEST(ModelBridge, AFailedConversionKeepsItsPlaceAndTheOthersShareOneModelCall) {
  auto handler = std::make_shared<LocalHandler>();
  ModelHandlerRuntimeModel bridge(locked(handler), box_contract());
  // The middle request is the one that cannot be converted. Placing it between two good ones shows
  // that the results are not shifted when it is left out of the model call.
  std::vector<pb::model::PredictRequest> group = {box_request("a", 2), box_request("", 1),
                                                  box_request("c", 1)};
  auto results = bridge.predict_group(std::move(group)).recv();
  ASSERT_TRUE(results.has_value());
  // There is one result for each request, in the order of the requests, including the one that
  // failed.
  ASSERT_EQ(results->size(), 3u);
  ASSERT_TRUE((*results)[0].has_value()) << (*results)[0].error().to_string();
  EXPECT_FALSE((*results)[1].has_value());
  EXPECT_NE((*results)[1].error().as<RuntimeError::ModelRpc>(), nullptr);
  ASSERT_TRUE((*results)[2].has_value());
  EXPECT_EQ(handler->grouped_calls.load(), 1);
  // Two of the three requests were converted, and both went to the handler in the same call.
  EXPECT_EQ(handler->last_group_size, 2u);

  const auto& first = *(*results)[0];
  EXPECT_EQ(first.response.context().env_id(), "a");
  // Two lanes, yet one entry: the entry is a batch for a single step and is decoded below into one
  // action for each lane.
  ASSERT_EQ(first.response.actions_size(), 1);
  auto actions =
      rpc::wire::decode_batched_partial_values(&first.response.actions(0), testing::act_space(), 2);
  ASSERT_TRUE(actions.has_value());
  EXPECT_EQ(testing::value_of((*actions)[1]), 0.5f);
  ASSERT_TRUE(first.endpoint_total_ns.has_value());
  // The 11 ns and the 99 bytes are the fixed numbers of LocalHandler, carried through the bridge.
  EXPECT_EQ(first.phases.adapter_ns, 11u);
  EXPECT_EQ(first.phases.held_episodes, 4294967295u) << "held episodes are capped at 32 bits";
  EXPECT_EQ(first.phases.held_state_bytes, 99u);
  EXPECT_EQ(first.phases.queue_ns, 0u);
  EXPECT_FALSE(first.phases.lane_skew_ns.has_value());
}

// The session's form of a wire request (its route's ids apart).
runtime::PredictInput input_of(const pb::model::PredictRequest& request) {
  // The step and the history are not copied; a test that uses them sets them on the result.
  runtime::PredictInput input;
  input.request_id = request.context().request_id();
  // A seed that is absent on the wire stays absent and does not turn into 0.
  for (const auto& info : request.episode_info()) {
    input.episodes.push_back(runtime::PredictEpisode{
        info.episode_id(),
        info.has_seed() ? std::optional<std::int64_t>(info.seed()) : std::nullopt});
  }
  if (request.has_observation()) input.observation = request.observation();
  return input;
}

TEST(ModelBridge, InputsInProcessGetTheAnswersOfTheirWireRequestsWithoutAContext) {
  // Both requests name the same environment, because in process one route covers all inputs. The
  // second gets its own request id, a step and a history entry, so the optional fields are
  // compared too.
  std::vector<pb::model::PredictRequest> requests = {box_request("a", 2), box_request("a", 1)};
  requests[1].mutable_context()->set_request_id("req-second");
  requests[1].set_step(4);
  requests[1].add_history()->set_step(3);
  auto served_handler = std::make_shared<LocalHandler>();
  ModelHandlerRuntimeModel served(locked(served_handler), box_contract());
  auto local_handler = std::make_shared<LocalHandler>();
  ModelHandlerRuntimeModel local(locked(local_handler), box_contract());
  EXPECT_TRUE(local.in_process());

  std::vector<runtime::PredictInput> inputs;
  for (const auto& r : requests) {
    // Adds by hand the two fields that input_of leaves out.
    inputs.push_back(input_of(r));
    inputs.back().step = r.has_step() ? std::optional<std::int64_t>(r.step()) : std::nullopt;
    inputs.back().history.assign(r.history().begin(), r.history().end());
  }
  auto wire = served.predict_group(requests).recv();
  // The session and environment ids are passed once for the whole group, as the inputs do not
  // carry them.
  auto in_process = local.predict_inputs(std::move(inputs), {"s", "a"}).recv();
  ASSERT_TRUE(wire.has_value());
  ASSERT_TRUE(in_process.has_value());
  ASSERT_EQ(in_process->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE((*wire)[i].has_value()) << (*wire)[i].error().to_string();
    ASSERT_TRUE((*in_process)[i].has_value()) << (*in_process)[i].error().to_string();
    const auto& w = *(*wire)[i];
    const auto& l = *(*in_process)[i];
    EXPECT_EQ(w.response.context().request_id(), requests[i].context().request_id());
    // In process there is no one to route the answer back to by context, so the response has none.
    EXPECT_FALSE(l.response.has_context());
    // Gives a copy the wire answer's context. With that one difference removed, the rest can be
    // compared as serialized bytes.
    pb::model::PredictResponse echoed = l.response;
    *echoed.mutable_context() = w.response.context();
    EXPECT_EQ(echoed.SerializeAsString(), w.response.SerializeAsString());
    EXPECT_EQ(l.phases.adapter_ns, w.phases.adapter_ns);
    EXPECT_EQ(l.phases.held_episodes, w.phases.held_episodes);
    EXPECT_EQ(l.phases.held_state_bytes, w.phases.held_state_bytes);
    // The total is measured separately on each path, so only its presence is checked, not its
    // value.
    EXPECT_TRUE(l.endpoint_total_ns.has_value());
  }
  // The handler sees the same routes (ids, episodes and seeds), in one call each way.
  EXPECT_EQ(local_handler->seen_routes, served_handler->seen_routes);
  // Both observations went to the model together on either path.
  EXPECT_EQ(local_handler->grouped_calls.load(), 1);
  EXPECT_EQ(served_handler->grouped_calls.load(), 1);
}

TEST(ModelBridge, InputsInProcessAreRefusedAsTheirWireRequestsAre) {
  struct Case {
    const char* name;
    // Damages the wire request; input_of then derives the in-process input from it, so both paths
    // start from the same defect.
    std::function<void(pb::model::PredictRequest&)> edit;
    bool whole_route;  // in process the environment id is the route's, every input's
  };
  const Case cases[] = {
      {"no environment id", [](auto& r) { r.mutable_context()->clear_env_id(); }, true},
      {"no request id", [](auto& r) { r.mutable_context()->clear_request_id(); }, false},
      {"no episodes", [](auto& r) { r.clear_episode_info(); }, false},
      {"an empty episode id", [](auto& r) { r.mutable_episode_info(1)->clear_episode_id(); },
       false},
      {"a repeated episode id",
       [](auto& r) { r.mutable_episode_info(2)->set_episode_id(r.episode_info(0).episode_id()); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three lanes are needed because the edits touch the episodes at positions 1 and 2.
    auto bad = box_request("a", 3);
    c.edit(bad);
    auto neighbour = box_request("a", 1);
    // A defect in the environment id affects the whole route in process, so the neighbour gets it
    // on the wire too. Otherwise the two paths would not be comparable.
    if (c.whole_route) c.edit(neighbour);
    // A new handler and bridge for each row, so no row sees state left by another.
    auto handler = std::make_shared<LocalHandler>();
    ModelHandlerRuntimeModel bridge(locked(handler), box_contract());
    auto wire = bridge.predict_group({bad, neighbour}).recv();
    std::vector<runtime::PredictInput> inputs;
    inputs.push_back(input_of(bad));
    inputs.push_back(input_of(neighbour));
    auto in_process =
        bridge.predict_inputs(std::move(inputs), {"s", bad.context().env_id()}).recv();
    ASSERT_TRUE(wire.has_value());
    ASSERT_TRUE(in_process.has_value());
    ASSERT_EQ(in_process->size(), 2u);
    ASSERT_FALSE((*wire)[0].has_value());
    ASSERT_FALSE((*in_process)[0].has_value());
    // Being refused on both paths is not enough; the reason must read the same.
    EXPECT_EQ((*in_process)[0].error().to_string(), (*wire)[0].error().to_string());
    // The neighbour keeps its place, answered or refused as on the wire.
    ASSERT_EQ((*in_process)[1].has_value(), (*wire)[1].has_value());
    // The neighbour is answered unless the defect lies in the part that all inputs share.
    EXPECT_EQ((*in_process)[1].has_value(), !c.whole_route);
  }
}

TEST(ModelBridge, FewerResultsAndWrongActionCountsFailTheirEntries) {
  auto handler = std::make_shared<LocalHandler>();
  handler->short_results = true;
  ModelHandlerRuntimeModel bridge(locked(handler), box_contract());
  // Two requests are prepared and one result comes back: the first keeps its answer and the second
  // is failed with an error of its own.
  auto results = bridge.predict_group({box_request("a", 1), box_request("b", 1)}).recv();
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 2u);
  EXPECT_TRUE((*results)[0].has_value());
  ASSERT_FALSE((*results)[1].has_value());
  // Turning the error back into its core form lets the test compare the kind, the message and the
  // flag at once.
  EXPECT_EQ(
      run_error((*results)[1].error()),
      (Error{ModelError{"predict_grouped returned fewer results than prepared groups", false}}));

  handler->short_results = false;
  handler->drop_lane = 1;
  // Four lanes less the dropped one give 3 actions. The entry fails as a whole, since three
  // actions cannot be matched to four lanes.
  auto wrong = bridge.predict_group({box_request("a", 4)}).recv();
  ASSERT_TRUE(wrong.has_value());
  ASSERT_FALSE((*wrong)[0].has_value());
  EXPECT_EQ(run_error((*wrong)[0].error()),
            (Error{ModelError{"predict returned 3 actions for 4 lanes", false}}));
}

TEST(ModelBridge, MissingActionSpaceFailsEveryRequest) {
  auto handler = std::make_shared<LocalHandler>();
  auto contract = testing::make_contract(1, AutoresetMode::Disabled);
  // Without the action space the answers could not be encoded.
  contract.action_space.reset();
  ModelHandlerRuntimeModel bridge(locked(handler),
                                  std::make_shared<const spaces::EnvContract>(contract));
  auto results = bridge.predict_group({box_request("a", 1), box_request("b", 1)}).recv();
  ASSERT_TRUE(results.has_value());
  for (const auto& r : *results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(run_error(r.error()),
              (Error{ModelError{"model route contract missing action space", false}}));
  }
  // The contract is checked before the handler is asked, so no model call is wasted on answers
  // that cannot be returned.
  EXPECT_EQ(handler->grouped_calls.load(), 0);
}

TEST(ModelBridge, ResetWithoutContextUsesTheEmptyKey) {
  auto handler = std::make_shared<LocalHandler>();
  ModelHandlerRuntimeModel bridge(locked(handler), box_contract());
  pb::model::ResetAdapterRequest request;
  request.add_episode_ids("ep-1");
  // This request has no context at all, and it must still reach the handler.
  ASSERT_TRUE(bridge.reset_adapter(request).recv()->has_value());
  // The same request is sent again with a context, so only the key may differ between the two
  // recorded resets.
  request.mutable_context()->set_env_id("route");
  ASSERT_TRUE(bridge.reset_adapter(request).recv()->has_value());
  ASSERT_EQ(handler->resets.size(), 2u);
  EXPECT_EQ(handler->resets[0].first, "");
  EXPECT_EQ(handler->resets[1].first, "route");
  EXPECT_EQ(handler->resets[1].second, (std::vector<std::string>{"ep-1"}));
  EXPECT_FALSE(bridge.history_negotiated());
}

// ---------------------------------------------------------------------------
// Whole runs

std::unique_ptr<Served> serve_lanes(int n, const std::shared_ptr<Script>& script,
                                    AutoresetMode mode = AutoresetMode::Disabled) {
  // A lane endpoint: the n fakes are separate environments sharing one script, and by default they
  // do not reset themselves.
  return Served::start(std::make_shared<WireLaneAdapter>(testing::fake_lanes(n, script, mode)));
}

std::unique_ptr<Served> serve_vector(int n, const std::shared_ptr<Script>& script,
                                     AutoresetMode mode = AutoresetMode::NextStep) {
  // A vector endpoint: one environment holds all n lanes and is stepped as a whole, by default
  // with next-step autoreset.
  return Served::start(
      std::make_shared<WireEnvAdapter>(std::make_unique<testing::FakeVectorEnv>(n, script, mode)));
}

// Keeps the handler and the set-up outside the run, so a test can read their records after the run
// has ended.
struct LocalRunner {
  std::shared_ptr<LocalHandler> handler = std::make_shared<LocalHandler>();
  std::shared_ptr<RecordingSetup> setup = std::make_shared<RecordingSetup>();
  // Links the two. Without this the worker would find no set-up on the handler and nothing would
  // be recorded as resolved.
  LocalRunner() { handler->setup = setup; }

  tl::expected<runtime::RuntimeReport, Error> operator()(RunLocalOptions options,
                                                         exec::CancellationToken token = {}) {
    // Each call makes a new worker around the same handler, so the counters add up over several
    // calls.
    return ModelWorker(handler).run_local(std::move(options), std::move(token));
  }
};

// Returns the first matching row, or null if there is none. The pointer refers into the report,
// which must outlive it.
const runtime::TelemetrySummary* find_row(const runtime::RuntimeReport& report, std::string_view op,
                                          std::string_view metric) {
  for (const auto& row : report.telemetry.rows)
    if (row.op == op && row.metric == metric) return &row;
  return nullptr;
}

TEST(LocalRun, SeededEpisodesOnOneLaneEndWithAReportAndTheHandlerClosed) {
  auto script = std::make_shared<Script>();
  script->episode_len = 3;
  auto served = serve_lanes(1, script);
  LocalRunner run;
  auto options = RunLocalOptions::for_env(served->address).with_episode_seeds({11, 12});
  options.max_episodes = 2;
  std::vector<std::uint64_t> finished;  // the seeds, as each episode finished
  // The callback writes to a local by reference. That works because the run blocks until it is
  // over, so the vector outlives each use.
  options.on_episode = [&](const runtime::EpisodeSummary& e) {
    finished.push_back(e.seed.value_or(0));
  };
  auto report = run(std::move(options));
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  ASSERT_EQ(report->episodes.size(), 2u);
  // Compares the order too: the callback must fire as the episodes finish, in the order of the
  // given seeds.
  EXPECT_EQ(finished, (std::vector<std::uint64_t>{11, 12}));
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& e = report->episodes[i];
    EXPECT_EQ(e.seed, std::optional<std::uint64_t>(11 + i));
    EXPECT_EQ(e.steps, 3);
    EXPECT_TRUE(e.terminated);
    EXPECT_FALSE(e.truncated);
    EXPECT_DOUBLE_EQ(e.reward, 1.5);  // 3 steps of action 0.5 on lane 0
  }
  // Only the prefix can be checked, as the rest of the id is not fixed.
  EXPECT_TRUE(report->session_id.rfind("local-", 0) == 0) << report->session_id;
  // The route is resolved once for the whole run, not once for each episode.
  ASSERT_EQ(run.setup->resolved.size(), 1u);
  EXPECT_EQ(run.setup->resolved[0], report->env_id);
  EXPECT_TRUE(run.setup->delivered_history);
  // No horizon was given, so the resolver sees the default of 1.
  EXPECT_EQ(run.setup->horizons[0], 1u);
  EXPECT_NE(find_row(*report, "model.predict", "rpc.total"), nullptr);
  EXPECT_NE(find_row(*report, "env.step", "rpc.total"), nullptr);
  EXPECT_EQ(run.handler->closes.load(), 1);
  {
    std::lock_guard g(run.handler->m);
    // The first prediction belongs to seed 11 and the last to seed 12, so the seeds reached the
    // handler in order and not just the report.
    EXPECT_EQ(run.handler->seen_seeds.front(), 11);
    EXPECT_EQ(run.handler->seen_seeds.back(), 12);
  }
  // close_env false: the endpoint was not asked to close.
  EXPECT_EQ(script->closes.load(), 0);
}

// A connected client over a served lane endpoint, reset once.
rpc::env::EnvClient ready_client(const Served& served) {
  auto client = rpc::env::EnvClient::connect_with_token(served.address.to_string(), "");
  EXPECT_TRUE(client.has_value());
  // The client is handed over after the handshake; the bridge tests then send their own reset.
  EXPECT_TRUE(client->handshake().has_value());
  return std::move(*client);
}

pb::env::StepRequest box_step(std::int32_t lane) {
  // Holds one action for one named lane, so the encoded batch has a single row whichever lane is
  // meant.
  pb::env::StepRequest step;
  *step.mutable_action() = *rpc::wire::encode_batched_partial_values(
      std::vector<SpaceValue>{testing::value(0.5f)}, testing::act_space());
  step.add_env_indices(lane);
  return step;
}

TEST(EnvBridge, StepsCarryTheEndpointTimingAndCloseIsBounded) {
  auto script = std::make_shared<Script>();
  auto served = serve_lanes(2, script);
  // Both ways of waiting must give the same results. The second pass also shows that the endpoint
  // accepts a new client after the first one was closed.
  for (bool inline_wait : {true, false}) {
    SCOPED_TRACE(inline_wait);
    EnvClientRuntimeEnv::Options options;
    options.inline_wait = inline_wait;
    EnvClientRuntimeEnv env(ready_client(*served), exec::model_runtime().handle(), options);
    pb::env::ResetRequest reset;
    reset.add_seeds(3);
    reset.add_seeds(4);
    auto reset_done = env.reset(reset).recv();
    // There are two layers: the outer one says that the call was settled, the inner one whether it
    // succeeded.
    ASSERT_TRUE(reset_done.has_value());
    ASSERT_TRUE(reset_done->has_value()) << reset_done->error().to_string();
    EXPECT_TRUE((*reset_done)->endpoint_total_ns.has_value());
    auto stepped = env.step(box_step(1)).recv();
    ASSERT_TRUE(stepped->has_value()) << stepped->error().to_string();
    ASSERT_EQ((*stepped)->response.rewards_size(), 1);
    EXPECT_EQ((*stepped)->response.rewards(0), 1.5);  // action 0.5 plus lane 1
    EXPECT_TRUE((*stepped)->endpoint_total_ns.has_value());
    // The bridge moves the timing from the client into the step result, so the client must have
    // none left here.
    EXPECT_FALSE(env.client().last_timing().endpoint_total_ns) << "the bridge took the timing";
    // The limit of 5 s is far above what a close over loopback needs, so it should end by answer
    // and not by time-out.
    auto closed = env.close(5s).recv();
    ASSERT_TRUE(closed.has_value());
    EXPECT_TRUE(closed->has_value()) << closed->error().to_string();
  }
}

TEST(EnvBridge, ConcurrentLaneStepsSettleAsTheirAnswersComeAndADroppedBridgeEndsTheRest) {
  // Lane steps in flight at once are settled by one waiting thread in the order their
  // answers come: lane 3 is slow, so the other lanes are answered before it. (Lane 0's
  // thread also drives the server's session, so it must stay quick.)
  auto script = std::make_shared<Script>();
  auto served = serve_lanes(4, script);
  auto env = std::make_unique<EnvClientRuntimeEnv>(
      ready_client(*served), exec::model_runtime().handle(), EnvClientRuntimeEnv::Options{});
  pb::env::ResetRequest reset;
  for (int i = 0; i < 4; ++i) reset.add_seeds(i);
  ASSERT_TRUE(env->reset(reset).recv()->has_value());
  // Set only after the reset, so that the reset itself is not slowed down.
  script->slow_lane = 3;
#if defined(__SANITIZE_THREAD__)
  script->sleep_ms = 3000;  // each quick round trip takes many times longer under TSan
#else
  script->sleep_ms = 300;
#endif
  // The slow step is sent first. If answers were settled in the order of sending, all the quick
  // ones would have to wait for it.
  auto slow = env->step(box_step(3));
  std::vector<runtime::Future<runtime::RuntimeResult<runtime::RuntimeEnvStep>>> quick;
  for (int round = 0; round < 3; ++round)
    for (std::uint32_t lane = 0; lane < 3; ++lane) quick.push_back(env->step(box_step(lane)));
  for (std::size_t i = 0; i < quick.size(); ++i) {
    auto got = quick[i].recv_for(5s);
    ASSERT_TRUE(got.has_value()) << i;
    ASSERT_TRUE(got->has_value()) << got->error().to_string();
    // The futures lie in the order of lanes 0, 1, 2, 0 and so on, so i = 4 is lane 1 and its
    // reward is 0.5 + 1 = 1.5.
    EXPECT_EQ((*got)->response.rewards(0), 0.5 + static_cast<double>(i % 3));
    // This holds only while the nine quick steps together take less time than the sleep of lane 3,
    // so sleep_ms must stay well above their total.
    EXPECT_FALSE(slow.is_ready()) << "lane 3 answered before the quick lanes at " << i;
  }
  // The slow step was not lost, only late: it still gets its own answer.
  auto slow_done = slow.recv_for(5s);
  ASSERT_TRUE(slow_done.has_value());
  EXPECT_TRUE(slow_done->has_value()) << slow_done->error().to_string();

  // A call still due when the bridge goes ends as cancelled, at once.
  script->sleep_ms = 1000;
  auto due = env->step(box_step(3));
  // Lets the step reach the server and begin its sleep of 1000 ms, so the call is in flight when
  // the bridge goes.
  std::this_thread::sleep_for(50ms);
  // This resets the unique_ptr and so destroys the bridge; it is not a reset of the environment.
  env.reset();
  // About 950 ms of the sleep remain, so a result within 500 ms can come only from the bridge
  // ending the call, not from the server.
  auto ended = due.recv_for(500ms);
  ASSERT_TRUE(ended.has_value()) << "the call was left unsettled";
  ASSERT_FALSE(ended->has_value());
  EXPECT_NE(ended->error().to_string().find("environment bridge closed"), std::string::npos)
      << ended->error().to_string();
  script->sleep_ms = 0;
}

TEST(EnvBridge, LaneStepsSentWhileTheWaitingThreadSettlesOrSleepsAllGoOut) {
  // The waiting thread holds the stream: requests sent while it settles
  // answers are written by it, requests sent while it sleeps by their
  // senders. None may be left unwritten (their answers would never come).
  auto script = std::make_shared<Script>();
  auto served = serve_lanes(4, script);
  EnvClientRuntimeEnv env(ready_client(*served), exec::model_runtime().handle(),
                          EnvClientRuntimeEnv::Options{});
  pb::env::ResetRequest reset;
  for (int i = 0; i < 4; ++i) reset.add_seeds(i);
  ASSERT_TRUE(env.reset(reset).recv()->has_value());
  // The interesting moments are short, so many rounds are needed to meet them: 400 rounds of 4
  // lanes send 1600 steps.
  for (int round = 0; round < 400; ++round) {
    std::vector<runtime::Future<runtime::RuntimeResult<runtime::RuntimeEnvStep>>> steps;
    // The pause falls after a different lane in each of the rounds 0 to 3, then again from round
    // 40 on, so every position in a round is tried ten times.
    for (std::uint32_t lane = 0; lane < 4; ++lane) {
      steps.push_back(env.step(box_step(lane)));
      // Now and then the waiting thread has gone to sleep before the next send.
      if (round % 40 == static_cast<int>(lane)) std::this_thread::sleep_for(2ms);
    }
    for (std::uint32_t lane = 0; lane < 4; ++lane) {
      // The limit turns a request that was never written into a failure of the test instead of an
      // endless wait.
      auto got = steps[lane].recv_for(10s);
      ASSERT_TRUE(got.has_value()) << "round " << round << " lane " << lane << " never answered";
      ASSERT_TRUE(got->has_value()) << got->error().to_string();
    }
  }
}

TEST(EnvBridge, CloseGivesUpAfterItsLimit) {
  // A vector endpoint handles its requests in order: a slow step holds the close back.
  auto script = std::make_shared<Script>();
  auto served = serve_vector(1, script);
  EnvClientRuntimeEnv env(ready_client(*served), exec::model_runtime().handle(), {false, {}, 300s});
  ASSERT_TRUE(env.reset(pb::env::ResetRequest()).recv()->has_value());
  // Slowed down only after the reset has been answered.
  script->sleep_ms = 400;
  pb::env::StepRequest step = box_step(0);
  // A vector endpoint steps all its lanes together, so the lane index is taken out of the request.
  step.clear_env_indices();
  auto slow = env.step(step);
  // The limit of 50 ms runs out while the step still sleeps for 400 ms, so the close cannot have
  // been answered by then.
  auto closed = env.close(50ms).recv();
  ASSERT_TRUE(closed.has_value());
  ASSERT_FALSE(closed->has_value());
  const auto* failure = closed->error().as<RuntimeError::EnvRpc>();
  ASSERT_NE(failure, nullptr);
  // The failure is reported under the name of the close, not of the step that held it back.
  EXPECT_EQ(failure->operation, "env.close");
  EXPECT_EQ(failure->message, "deadline has elapsed");
  // Giving up on the close must not leave the earlier step unsettled. Only a result in time is
  // asked for, not that it is a success.
  EXPECT_TRUE(slow.recv_for(20s).has_value());
}

TEST(EnvBridge, AnErrorRecordKeepsItsRecoverabilityAndAClosedClientIsNotRecoverable) {
  auto script = std::make_shared<Script>();
  auto served = serve_lanes(1, script);
  EnvClientRuntimeEnv env(ready_client(*served), exec::model_runtime().handle(), {true, {}, 300s});
  pb::env::ResetRequest reset;
  ASSERT_TRUE(env.reset(reset).recv()->has_value());
  script->bad_action_lane = 0;  // INVALID_ACTION: recoverable
  auto refused = env.step(box_step(0)).recv();
  ASSERT_FALSE(refused->has_value());
  auto* e = refused->error().as<RuntimeError::EnvRpc>();
  ASSERT_NE(e, nullptr);
  // The error names the operation that failed, which later becomes part of the text a user sees.
  EXPECT_EQ(e->operation, "env.step");
  EXPECT_TRUE(e->recoverable) << refused->error().to_string();

  // A client that is no longer connected: not recoverable.
  env.client().close_local();
  // A step on a closed client must still give a settled future with an error, and must not leave
  // its caller waiting.
  auto lost = env.step(box_step(0)).recv();
  ASSERT_FALSE(lost->has_value());
  ASSERT_NE(lost->error().as<RuntimeError::EnvRpc>(), nullptr);
  EXPECT_FALSE(lost->error().as<RuntimeError::EnvRpc>()->recoverable) << lost->error().to_string();
}

TEST(LocalRun, StepLimitTruncatesAndCloseEnvIsAccepted) {
  auto script = std::make_shared<Script>();
  // Far above the limit of 4 steps, so an episode can end only by truncation.
  script->episode_len = 100;
  auto served = serve_lanes(1, script);
  LocalRunner run;
  auto options = RunLocalOptions::for_env(served->address).with_episode_seeds({1, 2, 3});
  options.max_episodes = 3;
  options.max_episode_steps = 4;
  options.close_env = true;
  auto report = run(std::move(options));
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  // Each truncated episode is counted once, although the endpoint reports it ended as well.
  ASSERT_EQ(report->episodes.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& e = report->episodes[i];
    // Episodes are numbered from 1, so with the seeds 1, 2, 3 the index and the seed are both i +
    // 1.
    EXPECT_EQ(e.index, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(e.seed, std::optional<std::uint64_t>(i + 1));
    EXPECT_EQ(e.steps, 4);
    EXPECT_TRUE(e.truncated);
    // Reaching the step limit is reported as truncated and must not count as a regular end.
    EXPECT_FALSE(e.terminated);
  }
  // The endpoint's session was closed: its episodes are over and a new client is served.
  auto client = ready_client(*served);
  EXPECT_EQ(client.state(), rpc::env::ClientState::Ready);
}

TEST(LocalRun, LaneEndpointRunsSeededEpisodesOnEveryLane) {
  auto script = std::make_shared<Script>();
  script->episode_len = 3;
  auto served = serve_lanes(2, script);
  LocalRunner run;
  auto options = RunLocalOptions::for_env(served->address)
                     .with_episode_seeds({5, 6, 7, 8})
                     .with_execution_horizon(2);
  options.max_episodes = 4;
  auto report = run(std::move(options));
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  ASSERT_EQ(report->episodes.size(), 4u);
  // Sets are used because the two lanes run side by side, and the order in which their episodes
  // finish is not fixed.
  std::set<std::uint64_t> seeds;
  std::set<std::int32_t> lanes;
  for (const auto& e : report->episodes) {
    seeds.insert(e.seed.value_or(0));
    lanes.insert(e.env_index);
    EXPECT_EQ(e.steps, 3);
  }
  // Four episodes with four different seeds mean that each seed was used exactly once, not once
  // for each lane.
  EXPECT_EQ(seeds, (std::set<std::uint64_t>{5, 6, 7, 8}));
  EXPECT_EQ(lanes, (std::set<std::int32_t>{0, 1}));
  // A horizon above 1 is accepted with several lanes here, because a lane endpoint steps each lane
  // separately; the lockstep vector test below shows the refusal.
  EXPECT_EQ(run.setup->horizons[0], 2u);
  // The lane count reaches the resolver through the contract.
  EXPECT_EQ(run.setup->lanes, 2u);
}

TEST(LocalRun, VectorEndpointWithNextStepRunsAtHorizonOne) {
  auto script = std::make_shared<Script>();
  script->episode_len = 2;
  auto served = serve_vector(3, script);
  LocalRunner run;
  // The horizon is left at its default of 1, the one value a lockstep vector with several lanes
  // can run with.
  auto options = RunLocalOptions::for_env(served->address);
  options.max_episodes = 3;
  auto report = run(std::move(options));
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  ASSERT_EQ(report->episodes.size(), 3u);
  // Each episode counts just its own 2 steps; the extra step in which the environment resets a
  // finished lane must not be added.
  for (const auto& e : report->episodes) EXPECT_EQ(e.steps, 2);
  EXPECT_EQ(run.handler->closes.load(), 1);
}

TEST(LocalRun, LockstepVectorWithAHorizonAboveOneIsRefusedBeforeAnything) {
  auto script = std::make_shared<Script>();
  auto served = serve_vector(4, script);
  LocalRunner run;
  auto options = RunLocalOptions::for_env(served->address).with_execution_horizon(2);
  options.max_episodes = 1;
  auto report = run(std::move(options));
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(
      report.error(),
      Error::internal(
          "execution_horizon=2 cannot be combined with a lockstep vector env (num_envs=4): chunk "
          "replay is whole-batch, so one lane's episode end discards every lane's buffered "
          "frames. Use num_envs=1, a lane endpoint, or execution_horizon=1."));
  // The combination is refused before the resolver is asked, so there is no route to release
  // afterwards.
  EXPECT_TRUE(run.setup->resolved.empty());
  EXPECT_TRUE(script->take_calls().empty()) << "no reset was sent";
  // The handler was given to the run and is closed even though nothing was started.
  EXPECT_EQ(run.handler->closes.load(), 1);
}

TEST(LocalRun, FailuresBeforeTheSessionStillCloseTheHandlerOnce) {
  // Nothing listens on the port: the converted connection error.
  {
    LocalRunner run;
    std::uint16_t port = 0;
    {
      // Binding port 0 lets the system choose a free port. Closing the listener again leaves a
      // port on which a connection is refused.
      auto listener = BoundListener::bind_tcp("127.0.0.1", 0);
      ASSERT_TRUE(listener.has_value());
      port = std::get<rpc::TcpBind>(*listener->local_addr()).port;
    }  // closed: nothing accepts any more
    auto report =
        run(RunLocalOptions::for_env(*ConnectAddress::parse("127.0.0.1:" + std::to_string(port))));
    ASSERT_FALSE(report.has_value());
    // The kind is checked and not the text, since the wording depends on the system.
    EXPECT_TRUE(std::holds_alternative<Error::Connection>(report.error().kind))
        << report.error().to_string();
    EXPECT_EQ(run.handler->closes.load(), 1);
  }
  // The resolver refuses: its error unchanged; a failing close joins it.
  {
    auto script = std::make_shared<Script>();
    auto served = serve_lanes(1, script);
    LocalRunner run;
    // Both the resolver and the close hook fail, which is the case where the two errors have to be
    // joined.
    run.setup->fail = true;
    run.handler->fail_close = true;
    auto report = run(RunLocalOptions::for_env(served->address));
    ASSERT_FALSE(report.has_value());
    // The joined error is internal, so the resolver's model error survives only as text inside the
    // message.
    EXPECT_EQ(report.error(),
              Error::internal("local model run failed: model error: resolver refused; close hook "
                              "failed: internal error: close refused"));
    // A close that failed is not tried again.
    EXPECT_EQ(run.handler->closes.load(), 1);
  }
}

TEST(LocalRun, AFailingStepEndsTheRunWithAnEnvironmentError) {
  auto script = std::make_shared<Script>();
  script->fail_lane = 0;
  auto served = serve_lanes(1, script);
  LocalRunner run;
  auto options = RunLocalOptions::for_env(served->address);
  options.max_episodes = 1;
  auto report = run(std::move(options));
  ASSERT_FALSE(report.has_value());
  auto* e = std::get_if<EnvironmentError>(&report.error().kind);
  ASSERT_NE(e, nullptr) << report.error().to_string();
  // The message must hold both the operation that failed and the environment's own reason, which
  // comes from the script.
  EXPECT_NE(e->message.find("env.step"), std::string::npos) << e->message;
  EXPECT_NE(e->message.find("lane 0 broke"), std::string::npos) << e->message;
  EXPECT_EQ(run.handler->closes.load(), 1);
}

TEST(LocalRun, WithoutAnEpisodeLimitItRunsUntilCancelled) {
  auto script = std::make_shared<Script>();
  // Short episodes, so the run soon gets past the end of one and has to go on by itself.
  script->episode_len = 2;
  auto served = serve_lanes(1, script);
  LocalRunner run;
  exec::CancellationToken token;
  auto rt = exec::model_runtime().handle();
  // The run blocks, so it is moved to another thread. The lambda takes a copy of the token, and
  // copies share one state, so cancelling here reaches the run.
  auto done = rt.submit_blocking([&run, options = RunLocalOptions::for_env(served->address),
                                  token]() mutable { return run(options, token); });
  // With 2 steps to an episode and one prediction for each step, five predictions reach into a
  // third episode.
  ASSERT_TRUE(testing::eventually([&] { return run.handler->predicts.load() >= 5; }));
  // Shows that the run has not ended by itself; otherwise the cancel below would prove nothing.
  EXPECT_FALSE(done.is_ready());
  token.cancel();
  // The limit bounds how long a cancelled run may take to stop.
  auto report = done.recv_for(20s);
  ASSERT_TRUE(report.has_value());
  ASSERT_FALSE(report->has_value());
  // Cancellation arrives as an internal error, so the reason has to be found in its message.
  auto* internal = std::get_if<Error::Internal>(&report->error().kind);
  ASSERT_NE(internal, nullptr) << report->error().to_string();
  EXPECT_NE(internal->message.find("interrupted by the host (signal)"), std::string::npos)
      << internal->message;
  // A cancelled run closes its handler once, like one that ends or fails by itself.
  EXPECT_EQ(run.handler->closes.load(), 1);
}

}  // namespace
}  // namespace tovrel::service::model
