// An environment server's Join requests as a peer's bytes reach it: configures, resets (seeds,
// options, lanes, episode ids, time-outs), steps (actions, lanes, episode ids), renders and
// closes, handled in turn against one served environment of three lanes. The first byte picks
// the environment (a vector stepped in lockstep or lanes a request may name) and its autoreset
// mode; the rest is a run of
//   [length: 2 bytes, little-endian][JoinRequest]
// Each request gets exactly one answer, under its own request id; a reset's or a step's answer
// holds observations of the observation space for the lanes it served, a step's a reward and
// an end flag for each.
//
// The environment's actions are Discrete(4): 2 truncates the lane's episode, 3 terminates it.
//
// TOVREL_FUZZ_WRITE_SEEDS=<dir> writes seed inputs there and exits.
#include <cstring>
#include <memory>
#include <utility>

#include "tovrel/core/env/lanes.hpp"
#include "tovrel/core/env/wire.hpp"
#include "tovrel/exec/runtime.hpp"
#include "tovrel/grpc/env/handler.hpp"
#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/spaces/builders.hpp"
#include "tovrel/spaces/tensor.hpp"

#include "fuzz_proto.hpp"

namespace ts = tovrel::spaces;
namespace tw = tovrel::rpc::wire;
namespace svc = tovrel::service;
namespace renv = tovrel::rpc::env;
namespace pbe = tovrel::pb::env;
using tovrel_fuzz::check;

namespace {

// Both kinds of environment have this many lanes, so a request that names none is answered for
// three.
constexpr std::uint32_t kLanes = 3;

// `observation` must stay inside these bounds and keep this shape and type, since the answers are
// decoded against this same space.
ts::SpaceSpec obs_space() {
  return *ts::BoxSpaceBuilder{{2}, ts::UniformBounds{0.0, 100.0}, ts::DType::Float32}.build();
}

// `lanes` is 1 for an environment that LaneEnv groups with others and kLanes for the vector one,
// which holds its lanes itself.
ts::EnvContract make_contract(ts::AutoresetMode mode, std::uint32_t lanes) {
  ts::EnvContract c;
  c.num_envs = lanes;
  c.id = "Fuzz-v0";
  c.observation_space = obs_space();
  c.action_space = *ts::DiscreteBuilder{4}.build();
  c.render_mode = "rgb_array";
  c.autoreset_mode = mode;
  return c;
}

// The tensor takes raw bytes, so the two floats are copied out as 8 bytes to match Float32 with
// shape {2}. `t` has to lie in 0 to 100.
ts::SpaceValue observation(float t) {
  const float v[2] = {t, 1.0f};
  ts::Bytes bytes(sizeof v);
  std::memcpy(bytes.data(), v, sizeof v);
  return ts::SpaceValue::tensor(*ts::Tensor::from_vec(std::move(bytes), ts::DType::Float32, {2}));
}

// One lane's play: the observation counts the episode's steps (up to 100). Under NEXT_STEP
// autoreset the step after an episode's end answers the next episode's first observation.
struct Lane {
  ts::AutoresetMode mode = ts::AutoresetMode::NextStep;
  float t = 0;
  // Set when an episode ends under NEXT_STEP, and cleared by the next step or by an explicit
  // reset, whichever comes first.
  bool autoreset_due = false;

  ts::StepResult step(const ts::SpaceValue& action) {
    // An action that does not hold an integer is played as 0, which neither ends the episode nor
    // earns a reward.
    const auto* chosen = std::get_if<std::int64_t>(&action.value);
    const std::int64_t a = chosen ? *chosen : 0;
    ts::StepResult r;
    // The flag is read and cleared at once, so a single step is spent on the autoreset. Its action
    // is ignored, and `t` is already 0 from the step that ended the episode.
    if (std::exchange(autoreset_due, false)) {
      r.observation = observation(0);
      return r;
    }
    // Stopping at 100 keeps a long episode inside the upper bound of the observation space.
    t = t < 100 ? t + 1 : 100;
    r.observation = observation(t);
    r.reward = static_cast<double>(a);
    r.truncated = a == 2;
    r.terminated = a == 3;
    r.info = ts::MetaMap{{"t", ts::MetaValue::number(t)}};
    // The observation was taken before `t` goes back to 0, so the last step still shows the ended
    // episode. With t = 4, action 3 answers 5 and terminated; the next step answers 0 under
    // NEXT_STEP and 1 in the other modes.
    if (r.truncated || r.terminated) {
      t = 0;
      autoreset_due = mode == ts::AutoresetMode::NextStep;
    }
    return r;
  }
  ts::ResetResult reset(std::optional<std::int64_t> seed) {
    t = 0;
    autoreset_due = false;
    ts::ResetResult r;
    // Masking with 63 keeps the value in 0 to 63, negative seeds included (-1 gives 63), so it
    // fits the space. The seed shows only here: after seed 9 the reset answers 9 and the next step
    // 1.
    r.observation = observation(seed ? static_cast<float>(*seed & 63) : 0.0f);
    return r;
  }
};

ts::RenderResult frame() { return ts::RenderResult{ts::Bytes{'f', 'r', 'a', 'm', 'e'}}; }

// A single lane behind the one-environment interface. `served` hands three of these to LaneEnv,
// which makes them lanes that a request may name.
class FuzzEnv final : public svc::Env {
 public:
  // The contract announces the autoreset mode and the lane plays it, so both must be given the
  // same one.
  explicit FuzzEnv(ts::AutoresetMode mode) : contract_(make_contract(mode, 1)) {
    lane_.mode = mode;
  }
  tl::expected<ts::StepResult, svc::EnvRuntimeError> step(ts::SpaceValue action,
                                                          std::int64_t) override {
    return lane_.step(action);
  }
  tl::expected<ts::CloseResult, svc::EnvRuntimeError> close(bool) override {
    return ts::CloseResult{};
  }
  tl::expected<ts::ResetResult, svc::EnvRuntimeError> reset(std::optional<std::int64_t> seed,
                                                            svc::ResetOptions,
                                                            std::int64_t) override {
    return lane_.reset(seed);
  }
  tl::expected<ts::RenderResult, svc::EnvRuntimeError> render(svc::RenderRequest) override {
    return frame();
  }
  // The references returned here and below point into `contract_` and are valid as long as this
  // object lives.
  const ts::EnvContract& contract() const override { return contract_; }
  const ts::SpaceSpec& observation_space() const override { return *contract_.observation_space; }
  const ts::SpaceSpec& action_space() const override { return *contract_.action_space; }

 private:
  ts::EnvContract contract_;
  Lane lane_;
};

// Three lanes behind the vector interface: a step moves every lane, while a reset may touch some
// of them.
class FuzzVectorEnv final : public svc::VectorEnv {
 public:
  explicit FuzzVectorEnv(ts::AutoresetMode mode) : contract_(make_contract(mode, kLanes)) {
    for (auto& lane : lanes_) lane.mode = mode;
  }
  tl::expected<svc::StepResult, svc::EnvRuntimeError> step(svc::StepRequest request) override {
    svc::StepResult out;
    for (std::size_t i = 0; i < kLanes; ++i) {
      // Lane i takes action i, so the batch must hold one action for each of the kLanes lanes.
      auto r = lanes_[i].step(request.actions.at(i));
      out.observations.push_back(std::move(*r.observation));
      out.rewards.push_back(r.reward);
      out.terminated.push_back(r.terminated);
      out.truncated.push_back(r.truncated);
    }
    return out;
  }
  tl::expected<svc::CloseResult, svc::EnvRuntimeError> close() override { return {}; }
  tl::expected<svc::ResetResult, svc::EnvRuntimeError> reset(svc::ResetRequest request) override {
    // Clearing the indices makes `reset_subset` fall back to all lanes, so a full reset shares its
    // code.
    request.env_indices.clear();
    return reset_subset(std::move(request));
  }
  tl::expected<svc::ResetResult, svc::EnvRuntimeError> reset_subset(
      svc::ResetRequest request) override {
    std::vector<std::int32_t> named = request.env_indices;
    if (named.empty())
      for (std::uint32_t i = 0; i < kLanes; ++i) named.push_back(static_cast<std::int32_t>(i));
    svc::ResetResult out;
    for (std::size_t k = 0; k < named.size(); ++k) {
      std::optional<std::int64_t> seed;
      // Seeds go by position in the list of named lanes, not by lane number: lanes {2} with seeds
      // {9} resets lane 2 with 9. Lanes past the end of the seeds start unseeded, at observation
      // 0.
      if (k < request.seeds.size()) seed = request.seeds[k];
      // Observations come out in the order the lanes were named. An index outside the lanes makes
      // `at` throw.
      out.observations.push_back(
          std::move(*lanes_.at(static_cast<std::size_t>(named[k])).reset(seed).observation));
    }
    return out;
  }
  tl::expected<ts::RenderResult, svc::EnvRuntimeError> render(svc::RenderRequest) override {
    return frame();
  }
  const ts::EnvContract& contract() const override { return contract_; }
  const ts::SpaceSpec& observation_space() const override { return *contract_.observation_space; }
  const ts::SpaceSpec& action_space() const override { return *contract_.action_space; }
  std::uint32_t num_envs() const override { return kLanes; }

 private:
  ts::EnvContract contract_;
  std::vector<Lane> lanes_ = std::vector<Lane>(kLanes);
};

std::shared_ptr<renv::Environment> served(std::uint8_t choice) {
  // The remainder picks the mode, 1 to 3, and the quotient the kind of environment. Choice 4 gives
  // mode 2 and, as 4 / 3 is odd, the nameable lanes; choice 1 gives mode 2 with the vector.
  const auto mode = static_cast<ts::AutoresetMode>(1 + choice % 3);
  if ((choice / 3) % 2 == 0)
    return std::make_shared<svc::WireEnvAdapter>(std::make_unique<FuzzVectorEnv>(mode),
                                                 ts::ValidationPolicy::Strict);
  std::vector<std::unique_ptr<svc::Env>> envs;
  for (std::uint32_t i = 0; i < kLanes; ++i) envs.push_back(std::make_unique<FuzzEnv>(mode));
  auto lanes = svc::LaneEnv::create(std::move(envs));
  if (!lanes) tovrel_fuzz::fail("the lanes did not start");
  return std::make_shared<svc::WireLaneAdapter>(std::move(*lanes), ts::ValidationPolicy::Strict);
}

// The lanes a reset or step request serves: those it names, or all.
std::size_t served_lanes(const google::protobuf::RepeatedField<std::uint32_t>& named) {
  return named.empty() ? kLanes : static_cast<std::size_t>(named.size());
}

void check_observations(const tovrel::pb::spaces::SpaceValue& value, std::size_t lanes) {
  // Built once and kept, as this runs for many answers.
  static const ts::SpaceSpec space = obs_space();
  check(tw::decode_batched_partial_values(&value, space, lanes).has_value(),
        "an answer's observations do not decode for its lanes");
}

// Encodes one Discrete(4) action per entry, in the order given, for the seeds' step requests.
tovrel::pb::spaces::SpaceValue actions(std::vector<std::int64_t> chosen) {
  static const ts::SpaceSpec space = *ts::DiscreteBuilder{4}.build();
  std::vector<ts::SpaceValue> values;
  for (const auto a : chosen) values.push_back(ts::SpaceValue::discrete(a));
  return *tw::encode_batched_partial_values(values, space);
}

void write_seeds(const std::string& dir) {
  using tovrel_fuzz::framed;
  pbe::JoinRequest configure;
  configure.set_request_id("c");
  configure.mutable_configure();
  pbe::JoinRequest reset;
  reset.set_request_id("r");
  for (const std::int64_t seed : {1, 2, 3}) reset.mutable_reset()->add_seeds(seed);
  (*reset.mutable_reset()->mutable_options()->mutable_entries())["level"].set_integer(2);
  reset.mutable_reset()->set_timeout_ms(1000);
  // Restarts lane 2 alone, with its own seed and a new episode id, after the first step has
  // truncated its episode.
  pbe::JoinRequest partial;
  partial.set_request_id("p");
  partial.mutable_reset()->add_env_indices(2);
  partial.mutable_reset()->add_seeds(9);
  partial.mutable_reset()->add_episode_ids("ep-2b");
  pbe::JoinRequest step;
  step.set_request_id("s");
  *step.mutable_step()->mutable_action() = actions({0, 3, 2});
  // One id per lane, beside actions 0, 3 and 2: lane 0 plays on, lane 1 terminates and lane 2 is
  // truncated.
  for (const char* id : {"ep-0", "ep-1", "ep-2"}) step.mutable_step()->add_episode_ids(id);
  pbe::JoinRequest named;
  named.set_request_id("n");
  *named.mutable_step()->mutable_action() = actions({1});
  named.mutable_step()->add_env_indices(1);
  pbe::JoinRequest render;
  render.set_request_id("v");
  render.mutable_render()->add_env_indices(0);
  pbe::JoinRequest close;
  close.set_request_id("z");
  close.mutable_close()->set_reason("done");
  // Configure comes first and close last; in between, the full step is sent twice, so the second
  // meets lanes whose episodes have ended or been reset.
  const std::string run = framed(configure) + framed(reset) + framed(step) + framed(partial) +
                          framed(named) + framed(step) + framed(render) + framed(close);
  // Six first bytes cover the three autoreset modes with both kinds of environment, each over the
  // same run of requests.
  for (std::uint8_t choice = 0; choice < 6; ++choice)
    tovrel_fuzz::write_seed(dir, "seed" + std::to_string(choice),
                            std::string(1, static_cast<char>(choice)) + run);
}

}  // namespace

// libFuzzer calls this once before the first input, so the log is silenced in time and a
// seed-writing run exits without fuzzing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovrel_fuzz::start_proto_harness(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // TOVREL_FUZZ_VERBOSE=1 prints every answer (to see what an input reaches).
  static const bool verbose = std::getenv("TOVREL_FUZZ_VERBOSE") != nullptr;
  // The runtime is shared by all inputs, whereas the environment and its tracker below are made
  // anew, so no episode state carries over from one input to the next.
  static const auto runtime = std::move(*tovrel::exec::Runtime::create({}));
  if (size == 0) return 0;
  const auto env = served(data[0]);
  const renv::RequestContext context{env, std::make_shared<renv::TrackerCell>(), env->steps_lanes(),
                                     runtime->handle()};
  tovrel_fuzz::for_each_framed<pbe::JoinRequest>(data + 1, size - 1, [&](pbe::JoinRequest request) {
    // The request is moved into the handler, so a copy is kept to compare the answer with.
    const pbe::JoinRequest sent = request;
    const auto answer = renv::handle_env_request_blocking(context, std::move(request));
    if (verbose) std::fprintf(stderr, "%s\n", answer.ShortDebugString().c_str());
    check(answer.request_id() == sent.request_id(), "an answer under another request id");
    // An answer of another kind than its request, such as a refusal, is held to the request id
    // alone.
    if (sent.has_reset() && answer.has_reset())
      check_observations(answer.reset().observation(), served_lanes(sent.reset().env_indices()));
    if (sent.has_step() && answer.has_step()) {
      const auto& step = answer.step();
      const std::size_t lanes = served_lanes(sent.step().env_indices());
      check_observations(step.observation(), lanes);
      // The masks hold one byte per lane, so their sizes are compared with the lane count just
      // like the number of rewards.
      check(static_cast<std::size_t>(step.rewards_size()) == lanes &&
                step.terminated_mask().size() == lanes && step.truncated_mask().size() == lanes,
            "a step answered with other counts than its lanes", step.ShortDebugString());
    }
  });
  (void)env->close().recv();
  return 0;
}
