// A model server's Join requests as a peer's bytes reach it: resolves (the route's contract and
// edition), predicts and grouped predicts (observation rows, episode infos, history frames),
// resets, releases and closes, handled in turn against one served model. The input is a run of
//   [length: 2 bytes, little-endian][JoinRequest]
// Each request gets exactly one answer, under its own request id, and a predict's answer holds
// actions of the route's action space for its lanes.
//
// The model answers with sampled actions of small action spaces, the observation rows where the
// two spaces are the same, and for a route whose env_id begins with "x" one action too many (the
// server refuses that); a route whose env_id begins with "c" takes chunks of two with one replay
// frame, one beginning with "h" asks for history.
//
// TOVREL_FUZZ_WRITE_SEEDS=<dir> writes seed inputs there and exits.
#include <memory>

#include "tovrel/core/model/requests.hpp"
#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/grpc/wire/spaces.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/spaces/builders.hpp"
#include "tovrel/spaces/rng.hpp"
#include "tovrel/spaces/sample.hpp"

#include "fuzz_proto.hpp"

namespace ts = tovrel::spaces;
namespace tw = tovrel::rpc::wire;
namespace md = tovrel::service::model;
namespace pbm = tovrel::pb::model;
using tovrel_fuzz::check;

namespace {

// Whether a sample of `spec` stays small: at most 4096 elements and characters in all.
bool small(const ts::SpaceSpec& spec, std::size_t& budget) {
  std::size_t n = 1;
  for (const auto d : spec.shape) {
    if (d < 0 || (d > 0 && n > budget / static_cast<std::size_t>(d))) return false;
    n *= static_cast<std::size_t>(d);
  }
  if (spec.kind) {
    if (const auto* text = std::get_if<ts::TextSpec>(&*spec.kind)) {
      if (text->max_length < 0 || static_cast<std::size_t>(text->max_length) > budget) return false;
      n = static_cast<std::size_t>(text->max_length);
    }
    const std::vector<ts::SpaceSpec>* children = nullptr;
    if (const auto* dict = std::get_if<ts::DictSpec>(&*spec.kind)) children = &dict->spaces;
    if (const auto* tuple = std::get_if<ts::TupleSpec>(&*spec.kind)) children = &tuple->spaces;
    if (children) {
      for (const auto& child : *children)
        if (!small(child, budget)) return false;
      return true;
    }
  }
  if (n > budget) return false;
  budget -= n;
  return true;
}

class Setup : public md::ModelRouteSetup {
 public:
  tl::expected<md::RouteNeeds, tovrel::service::Error> resolve_adapter(
      const std::string& env_id, std::shared_ptr<const ts::EnvContract>, std::uint32_t,
      bool) override {
    md::RouteNeeds needs;
    if (env_id.starts_with('c')) needs.native_chunk = 2;
    if (env_id.starts_with('h')) needs.history = md::HistoryNeeds{{"pixels"}, true};
    return needs;
  }
  tl::expected<void, tovrel::service::Error> release_adapter(const std::string&) override {
    return {};
  }
};

class Handler : public md::ModelHandler {
 public:
  tl::expected<std::vector<ts::SpaceValue>, tovrel::service::Error> predict(
      md::ModelObservation observation) override {
    auto frames = predict_chunked(std::move(observation));
    if (!frames) return tl::unexpected(frames.error());
    return std::move(frames->actions);
  }
  tl::expected<md::PredictFrames, tovrel::service::Error> predict_chunked(
      md::ModelObservation observation) override {
    auto rows = observation.decoded_lanes();
    if (!rows) return tl::unexpected(rows.error());
    const auto& contract = *observation.contract;
    if (!contract.action_space) return tl::unexpected(tovrel::service::Error::internal("none"));
    const ts::SpaceSpec& space = *contract.action_space;
    md::PredictFrames out;
    if (contract.observation_space == contract.action_space) {
      out.actions = std::move(*rows);
    } else {
      std::size_t budget = 4096;
      if (!small(space, budget)) return tl::unexpected(tovrel::service::Error::internal("large"));
      ts::ChaChaRng rng(observation.lanes);
      for (std::size_t i = 0; i < observation.lanes; ++i) {
        auto v = ts::sample_with(space, rng);
        if (!v) return tl::unexpected(tovrel::service::Error::internal("no sample"));
        out.actions.push_back(std::move(*v));
      }
    }
    const std::string& env_id = observation.route.env_id;
    if (env_id.starts_with('x') && !out.actions.empty()) out.actions.push_back(out.actions[0]);
    if (env_id.starts_with('c')) out.replay.push_back(out.actions);
    return out;
  }
  std::vector<tl::expected<md::PredictFrames, tovrel::service::Error>> predict_grouped(
      std::vector<md::ModelObservation> observations) override {
    std::vector<tl::expected<md::PredictFrames, tovrel::service::Error>> out;
    for (auto& o : observations) out.push_back(predict_chunked(std::move(o)));
    return out;
  }
  std::optional<md::HeldState> held_state() const override { return md::HeldState{1, 2}; }
  std::uint64_t take_adapter_ns() override { return 0; }
  std::shared_ptr<md::ModelRouteSetup> route_setup() override { return setup_; }
  tl::expected<void, tovrel::service::Error> reset_adapter(const std::string&,
                                                           std::vector<std::string>) override {
    return {};
  }
  tl::expected<void, tovrel::service::Error> on_close() override { return {}; }

 private:
  std::shared_ptr<Setup> setup_ = std::make_shared<Setup>();
};

// A predict's answer: a frame of the route's actions for its lanes first.
void check_predict(const pbm::PredictResponse& answer, const ts::SpaceSpec& space,
                   std::size_t lanes) {
  check(answer.actions_size() >= 1, "a predict answered without actions");
  for (const auto& frame : answer.actions())
    check(tw::decode_batched_partial_values(&frame, space, lanes).has_value(),
          "a predict answered with actions that do not decode");
}

pbm::AdapterContext context(const std::string& env_id, const std::string& request_id) {
  pbm::AdapterContext c;
  c.set_session_id("session");
  c.set_env_id(env_id);
  c.set_request_id(request_id);
  return c;
}

void write_seeds(const std::string& dir) {
  using tovrel_fuzz::framed;
  auto obs = *ts::DiscreteBuilder{10}.build();
  auto act = *ts::BoxSpaceBuilder{{2}, ts::UniformBounds{-1, 1}}.build();
  int n = 0;
  for (const std::string env_id : {"e", "c", "h", "x"}) {
    ts::EnvContract contract;
    contract.id = "Fuzz-v0";
    contract.observation_space = obs;
    contract.action_space = env_id == "e" ? obs : act;
    pbm::JoinRequest resolve;
    resolve.set_request_id("r");
    auto* r = resolve.mutable_resolve_adapter();
    *r->mutable_context() = context(env_id, "r");
    *r->mutable_env_spec() = tw::env_spec_to_proto(contract);
    r->set_execution_horizon(env_id == "c" ? 2 : 1);
    r->set_delivers_history(env_id == "h");

    pbm::PredictRequest body;
    *body.mutable_context() = context(env_id, "p");
    std::vector<ts::SpaceValue> lanes = {ts::SpaceValue::discrete(3), ts::SpaceValue::discrete(4)};
    *body.mutable_observation() = *tw::encode_batched_partial_values(lanes, obs);
    for (int i = 0; i < 2; ++i) {
      auto* info = body.add_episode_info();
      info->set_episode_id("ep" + std::to_string(i));
      info->set_seed(i);
    }
    body.set_step(1);
    if (env_id == "h") {
      auto* frame = body.add_history();
      *frame->mutable_observation() = body.observation();
      *frame->mutable_episode_info() = body.episode_info();
      frame->set_step(0);
    }
    pbm::JoinRequest predict;
    predict.set_request_id("p");
    *predict.mutable_predict() = body;
    pbm::JoinRequest grouped;
    grouped.set_request_id("g");
    *grouped.mutable_grouped_predict()->add_groups() = body;
    *grouped.mutable_grouped_predict()->add_groups() = body;
    pbm::JoinRequest reset;
    reset.set_request_id("s");
    *reset.mutable_reset_adapter()->mutable_context() = context(env_id, "s");
    reset.mutable_reset_adapter()->add_episode_ids("ep0");
    pbm::JoinRequest release;
    release.set_request_id("l");
    *release.mutable_release_adapter()->mutable_context() = context(env_id, "l");
    pbm::JoinRequest close;
    close.set_request_id("z");
    close.mutable_close()->set_reason("done");
    tovrel_fuzz::write_seed(dir, "seed" + std::to_string(n++),
                            framed(resolve) + framed(predict) + framed(grouped) + framed(reset) +
                                framed(predict) + framed(release) + framed(close));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovrel_fuzz::start_proto_harness(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // TOVREL_FUZZ_VERBOSE=1 prints every answer (to see what an input reaches).
  static const bool verbose = std::getenv("TOVREL_FUZZ_VERBOSE") != nullptr;
  md::ModelShared shared;
  shared.handler = std::make_shared<Handler>();
  shared.route_setup = shared.handler->route_setup();
  tovrel_fuzz::for_each_framed<pbm::JoinRequest>(data, size, [&](pbm::JoinRequest request) {
    const pbm::JoinRequest sent = request;
    const auto answer =
        md::handle_model_request(std::move(request), std::chrono::steady_clock::now(), 1, shared,
                                 /*stream=*/1);
    if (verbose) std::fprintf(stderr, "%s\n", answer.ShortDebugString().c_str());
    check(answer.request_id() == sent.request_id(), "an answer under another request id");
    if (sent.has_predict() && answer.has_predict()) {
      const auto route = shared.routes->get(sent.predict().context().env_id());
      check(route && route->env_spec && route->env_spec->action_space,
            "a predict answered on a route without an action space");
      if (route)
        check_predict(answer.predict(), *route->env_spec->action_space,
                      static_cast<std::size_t>(sent.predict().episode_info_size()));
    }
  });
  (void)md::release_stream_routes(shared, 1);
  return 0;
}
