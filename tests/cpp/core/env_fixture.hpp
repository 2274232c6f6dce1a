/*
 * Provides scripted environments whose numbers can be worked out by hand, so a test can tell which
 * lane received which action, seed or failure. The test keeps a shared Script and sets its
 * switches; the fakes read them as they run, often on other threads, and log their calls back into
 * it. The single and the vector fake both pass steps and resets through LaneLogic, so the same
 * inputs give the same observations and rewards in either form. Served puts an adapter behind a
 * real loopback server for tests that go through a client.
 */
#pragma once
// Fakes and helpers of the core environment tests: single environments and a
// vector environment with scripted behaviour, a served endpoint, log capture.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/core/address.hpp"
#include "tovrel/core/bound.hpp"
#include "tovrel/core/env/env.hpp"
#include "tovrel/core/env/lanes.hpp"
#include "tovrel/core/env/remote.hpp"
#include "tovrel/core/env/wire.hpp"
#include "tovrel/exec/thread.hpp"
#include "tovrel/grpc/env/server.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/spaces/builders.hpp"
#include "tovrel/spaces/tensor.hpp"

#include "support/eventually.hpp"

namespace tovrel::service::testing {

using spaces::AutoresetMode;
using spaces::MetaMap;
using spaces::MetaValue;
using spaces::SpaceValue;

// Observations: Box float32 [1] in [0, 100]. Actions: Box float32 [1] in [-1, 1].
inline spaces::SpaceSpec obs_space() {
  return *spaces::BoxSpaceBuilder{{1}, spaces::UniformBounds{0.0, 100.0}, spaces::DType::Float32}
              .build();
}
inline spaces::SpaceSpec act_space() {
  return *spaces::BoxSpaceBuilder{{1}, spaces::UniformBounds{-1.0, 1.0}, spaces::DType::Float32}
              .build();
}

// One float fills the tensor exactly: its bytes are copied in as they lie in memory, with shape
// {1}. value_of reads them back the same way.
inline SpaceValue value(float v) {
  spaces::Bytes bytes(sizeof v);
  std::memcpy(bytes.data(), &v, sizeof v);
  return SpaceValue::tensor(
      *spaces::Tensor::from_vec(std::move(bytes), spaces::DType::Float32, {1}));
}
inline float value_of(const SpaceValue& v) {
  // Throws std::bad_variant_access when the value is not a tensor, so callers must pass values of
  // the two box spaces above.
  const auto& t = std::get<spaces::Tensor>(v.value);
  float out = 0;
  std::memcpy(&out, t.data(), sizeof out);
  return out;
}
inline std::vector<SpaceValue> values(std::initializer_list<float> vs) {
  std::vector<SpaceValue> out;
  for (float v : vs) out.push_back(value(v));
  return out;
}

inline spaces::EnvContract make_contract(std::uint32_t num_envs, AutoresetMode mode,
                                         std::string id = "Fake-v0") {
  spaces::EnvContract c;
  c.num_envs = num_envs;
  c.id = std::move(id);
  c.observation_space = obs_space();
  c.action_space = act_space();
  c.render_mode = "rgb_array";
  c.autoreset_mode = mode;
  return c;
}

// What the fakes do, shared with the test and safe to change between calls.
struct Script {
  // The switches are atomic because a test sets them while environment threads may be reading
  // them. A lane number of -1 matches no lane and so turns a switch off.
  std::atomic<int> sleep_ms{0};
  std::atomic<int> slow_lane{-1};        // >= 0: only this lane's steps sleep sleep_ms
  std::atomic<int> throw_lane{-1};       // step throws on this lane
  std::atomic<int> fail_lane{-1};        // step fails with a Runtime error
  std::atomic<int> bad_action_lane{-1};  // step fails with an invalid-value error
  std::atomic<int> malformed_lane{-1};   // step returns no observation
  std::atomic<bool> fail_reset{false};   // every lane's reset fails with a Runtime error
  std::atomic<int> episode_len{1000};    // steps per episode
  // Zero already counts as an override; a negative value turns it off.
  std::atomic<float> obs_override{-1};   // >= 0: every observation is this value
  std::atomic<int> destroyed{0};
  std::atomic<int> closes{0};

  // Guards the three vectors below, which environment threads append to.
  std::mutex mutex;
  std::vector<std::string> calls;  // "reset 2 seed=7", "step 0", "render 1", "close 3"
  // threads[i] names the thread that made calls[i]; both are appended and cleared under one lock,
  // so the positions match.
  std::vector<std::string> threads;
  // The address of the options map every reset was handed (compared only).
  std::vector<const MetaMap*> options_seen;

  void record(std::string call) {
    std::lock_guard g(mutex);
    calls.push_back(std::move(call));
    threads.push_back(exec::current_thread_name());
  }
  // Hands over the calls and starts a new list, so each check sees what happened since the last
  // one. The thread names are lost here, while options_seen keeps growing.
  std::vector<std::string> take_calls() {
    std::lock_guard g(mutex);
    threads.clear();
    return std::exchange(calls, {});
  }
};

// The behaviour of one lane, shared by the single and the vector fakes: the
// observation counts the steps of the episode, the reward is the action plus
// the lane index, and the episode ends (terminated) after episode_len steps.
struct LaneLogic {
  int lane = 0;
  AutoresetMode mode = AutoresetMode::NextStep;
  int t = 0;
  // Set when an episode ends under NextStep. The following step then ignores its action and opens
  // the next episode instead.
  bool autoreset_due = false;

  float observe(Script& s, float v) const {
    const float o = s.obs_override.load();
    return o >= 0 ? o : v;
  }

  // The call is recorded and the sleep done before any failure, so failing steps are logged and
  // can be slow too. A throw takes precedence over fail_lane, and that over bad_action_lane. All
  // three leave before the lane's state changes, so the episode goes on from the same step
  // afterwards.
  tl::expected<spaces::StepResult, EnvRuntimeError> step(Script& s, const SpaceValue& action) {
    s.record("step " + std::to_string(lane));
    if (s.sleep_ms > 0 && (s.slow_lane < 0 || s.slow_lane == lane))
      std::this_thread::sleep_for(std::chrono::milliseconds(s.sleep_ms.load()));
    if (s.throw_lane == lane) throw std::runtime_error("simulator exploded");
    if (s.fail_lane == lane)
      return tl::unexpected(EnvRuntimeError::runtime("lane " + std::to_string(lane) + " broke"));
    if (s.bad_action_lane == lane)
      return tl::unexpected(EnvRuntimeError::invalid_value("action rejected"));
    spaces::StepResult r;
    // The autoreset step keeps the default reward and flags and shows observation 0. It returns
    // early, so malformed_lane has no effect on it and its info has no "t".
    if (autoreset_due) {
      autoreset_due = false;
      t = 0;
      r.observation = value(observe(s, 0));
      r.info = MetaMap{{"lane", MetaValue::integer(lane)}, {"autoreset", MetaValue::boolean(true)}};
      return r;
    }
    ++t;
    // The lane number in the sum exposes mixed-up lanes: action 0.5 gives 0.5 on lane 0 and 2.5 on
    // lane 2.
    r.reward = value_of(action) + lane;
    // Compared with >= so that lowering episode_len in mid-episode ends the episode on the next
    // step. With a length of 1, every counted step ends one.
    r.terminated = t >= s.episode_len;
    r.info = MetaMap{{"lane", MetaValue::integer(lane)}, {"t", MetaValue::integer(t)}};
    // Under Disabled neither line applies: t keeps growing and each further step is terminated
    // again until a reset.
    if (r.terminated) {
      if (mode == AutoresetMode::NextStep) autoreset_due = true;
      // Runs after the info is built and before the observation. With episode_len 3, the third
      // step therefore reports t = 3 in its info but shows observation 0, the start of the next
      // episode.
      if (mode == AutoresetMode::SameStep) t = 0;
    }
    if (s.malformed_lane != lane) r.observation = value(observe(s, static_cast<float>(t)));
    return r;
  }

  spaces::ResetResult reset(Script& s, std::optional<std::int64_t> seed, const MetaMap* options) {
    s.record("reset " + std::to_string(lane) +
             (seed ? " seed=" + std::to_string(*seed) : std::string()) +
             (options ? " options" : ""));
    if (options) {
      // Taken after record has released the same mutex; holding it across that call would
      // deadlock, as std::mutex is not recursive.
      std::lock_guard g(s.mutex);
      s.options_seen.push_back(options);
    }
    t = 0;
    autoreset_due = false;
    spaces::ResetResult r;
    // The observation reveals the seed: 7 gives 7 and 1234 gives 34. The remainder keeps
    // non-negative seeds within the observation box; no seed gives 0.
    r.observation = value(observe(s, seed ? static_cast<float>(*seed % 100) : 0.0f));
    r.info = MetaMap{{"lane", MetaValue::integer(lane)}};
    if (seed) (*r.info)["seed"] = MetaValue::integer(*seed);
    return r;
  }
};

class FakeEnv final : public Env {
 public:
  FakeEnv(int lane, std::shared_ptr<Script> script, AutoresetMode mode = AutoresetMode::NextStep,
          spaces::EnvContract contract = make_contract(1, AutoresetMode::NextStep))
      : script_(std::move(script)), contract_(std::move(contract)) {
    // The mode argument wins over whatever mode the given contract carries, so the contract and
    // the lane logic agree.
    contract_.autoreset_mode = mode;
    logic_.lane = lane;
    logic_.mode = mode;
  }
  ~FakeEnv() override { ++script_->destroyed; }

  tl::expected<spaces::StepResult, EnvRuntimeError> step(SpaceValue action,
                                                         std::int64_t timeout_ms) override {
    last_timeout_ms = timeout_ms;
    return logic_.step(*script_, action);
  }
  tl::expected<spaces::CloseResult, EnvRuntimeError> close(bool) override {
    // Closing sets no flag, so the environment still answers later calls.
    script_->record("close " + std::to_string(logic_.lane));
    ++script_->closes;
    return spaces::CloseResult{};
  }
  tl::expected<spaces::ResetResult, EnvRuntimeError> reset(std::optional<std::int64_t> seed,
                                                           ResetOptions options,
                                                           std::int64_t) override {
    // Checked before the lane logic runs, so a failed reset is not recorded and leaves the episode
    // as it was. The vector fake does not read this switch.
    if (script_->fail_reset) return tl::unexpected(EnvRuntimeError::runtime("reset broke"));
    return logic_.reset(*script_, seed, options.get());
  }
  tl::expected<spaces::RenderResult, EnvRuntimeError> render(RenderRequest request) override {
    script_->record("render " + std::to_string(logic_.lane) +
                    " index=" + (request.env_index ? std::to_string(*request.env_index) : "none"));
    const std::string frame = "frame-" + std::to_string(logic_.lane);
    return spaces::RenderResult{spaces::Bytes(frame.begin(), frame.end())};
  }
  const spaces::EnvContract& contract() const override { return contract_; }
  const spaces::SpaceSpec& observation_space() const override {
    // A contract passed to the constructor must have both spaces set, since these accessors
    // dereference them unchecked.
    return *contract_.observation_space;
  }
  const spaces::SpaceSpec& action_space() const override { return *contract_.action_space; }

  std::int64_t last_timeout_ms = 0;

 private:
  std::shared_ptr<Script> script_;
  spaces::EnvContract contract_;
  LaneLogic logic_;
};

inline std::vector<std::unique_ptr<Env>> fake_envs(int n, const std::shared_ptr<Script>& script,
                                                   AutoresetMode mode = AutoresetMode::NextStep) {
  std::vector<std::unique_ptr<Env>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_unique<FakeEnv>(i, script, mode));
  return out;
}

inline LaneEnv fake_lanes(int n, const std::shared_ptr<Script>& script,
                          AutoresetMode mode = AutoresetMode::NextStep) {
  auto lanes = LaneEnv::create(fake_envs(n, script, mode));
  EXPECT_TRUE(lanes.has_value());
  return std::move(*lanes);
}

// A vector of lanes stepped in lockstep. With `subsets`, it overrides
// reset_subset and resets the named lanes.
class FakeVectorEnv final : public VectorEnv {
 public:
  FakeVectorEnv(int n, std::shared_ptr<Script> script, AutoresetMode mode = AutoresetMode::NextStep,
                bool subsets = false)
      : script_(std::move(script)),
        contract_(make_contract(static_cast<std::uint32_t>(n), mode)),
        subsets_(subsets) {
    // Aggregate initialisation: lane and mode must stay the first two fields of LaneLogic, in that
    // order.
    for (int i = 0; i < n; ++i) lanes_.push_back(LaneLogic{i, mode});
  }
  ~FakeVectorEnv() override { ++script_->destroyed; }

  tl::expected<StepResult, EnvRuntimeError> step(StepRequest request) override {
    last_timeout_ms = request.timeout_ms;
    StepResult out;
    std::vector<std::optional<MetaMap>> infos;
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
      // Lanes run in order on the calling thread, and the first error ends the step. Lanes before
      // the failing one have already advanced and are not rolled back. Too few actions make at()
      // throw.
      auto r = lanes_[i].step(*script_, request.actions.at(i));
      if (!r) return tl::unexpected(r.error());
      // A malformed lane adds nothing here but still adds its reward and flags, so two lanes can
      // return one observation with two rewards.
      if (r->observation) out.observations.push_back(std::move(*r->observation));
      out.rewards.push_back(r->reward);
      out.terminated.push_back(r->terminated);
      out.truncated.push_back(r->truncated);
    }
    // One map for the whole vector replaces the lanes' own infos, so a test can see that it is
    // passed on as it is.
    out.infos = MetaMap{{"vector", MetaValue::boolean(true)}};
    phases_.decode_ns = 1;
    phases_.encode_ns = 1;
    return out;
  }
  tl::expected<CloseResult, EnvRuntimeError> close() override {
    script_->record("close vector");
    ++script_->closes;
    CloseResult r;
    EpisodeMetadata e;
    e.episode_id = "closed-episode";
    // The index is negative so that tests can see how it is converted for the unsigned wire field.
    e.env_index = -1;
    e.step_count = 3;
    r.final_episodes.push_back(e);
    return r;
  }
  tl::expected<ResetResult, EnvRuntimeError> reset(ResetRequest request) override {
    ResetResult out;
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
      std::optional<std::int64_t> seed;
      // Seeds go by lane number here; lanes past the end of the list are reset unseeded. The
      // options pointer passed below refers into the request, so it dangles once this call returns
      // and may be compared but not followed.
      if (i < request.seeds.size()) seed = request.seeds[i];
      out.observations.push_back(
          std::move(*lanes_[i]
                         .reset(*script_, seed, request.options ? &*request.options : nullptr)
                         .observation));
    }
    return out;
  }
  tl::expected<ResetResult, EnvRuntimeError> reset_subset(ResetRequest request) override {
    // Without subsets the base class answers, which lets tests see its refusal.
    if (!subsets_) return VectorEnv::reset_subset(std::move(request));
    if (request.env_indices.empty()) return reset(std::move(request));
    ResetResult out;
    for (std::size_t k = 0; k < request.env_indices.size(); ++k) {
      std::optional<std::int64_t> seed;
      // Seeds pair with the position in env_indices: lanes {2, 0} with seeds {7} give lane 2 the 7
      // and lane 0 none. The observations come back in the same order.
      if (k < request.seeds.size()) seed = request.seeds[k];
      // A negative index becomes a huge unsigned one, so at() throws for it just as for an index
      // past the last lane.
      auto& lane = lanes_.at(static_cast<std::size_t>(request.env_indices[k]));
      out.observations.push_back(std::move(
          *lane.reset(*script_, seed, request.options ? &*request.options : nullptr).observation));
    }
    return out;
  }
  tl::expected<spaces::RenderResult, EnvRuntimeError> render(RenderRequest request) override {
    script_->record("render vector index=" +
                    (request.env_index ? std::to_string(*request.env_index) : "none"));
    const std::string frame = "vector-frame";
    return spaces::RenderResult{spaces::Bytes(frame.begin(), frame.end())};
  }
  const spaces::EnvContract& contract() const override { return contract_; }
  const spaces::SpaceSpec& observation_space() const override {
    return *contract_.observation_space;
  }
  const spaces::SpaceSpec& action_space() const override { return *contract_.action_space; }
  std::uint32_t num_envs() const override { return static_cast<std::uint32_t>(lanes_.size()); }
  // Hands the timings over once; a second call without a step in between returns zeros.
  proto::EndpointPhases take_phases() override { return std::exchange(phases_, {}); }

  std::int64_t last_timeout_ms = 0;

 private:
  std::shared_ptr<Script> script_;
  spaces::EnvContract contract_;
  std::vector<LaneLogic> lanes_;
  bool subsets_;
  proto::EndpointPhases phases_;
};

// An environment server on 127.0.0.1 port 0 serving an adapter.
struct Served {
  std::shared_ptr<rpc::env::Environment> adapter;
  std::unique_ptr<rpc::env::EnvServer> server;
  ConnectAddress address;

  // Returned by pointer because the declared destructor rules out an implicit move and the server
  // member rules out a copy.
  static std::unique_ptr<Served> start(std::shared_ptr<rpc::env::Environment> adapter,
                                       rpc::ServeOptions options = {}) {
    auto s = std::make_unique<Served>();
    s->adapter = std::move(adapter);
    // Port 0 lets the system pick a free port, so servers running side by side do not collide. The
    // real port is read back from the server below to form the client's address.
    auto listener = BoundListener::bind_tcp("127.0.0.1", 0);
    EXPECT_TRUE(listener.has_value());
    auto server =
        rpc::env::EnvServer::create(s->adapter, rpc::make_acceptor(std::move(*listener)), options);
    EXPECT_TRUE(server.has_value());
    s->server = std::move(*server);
    const auto& addr = std::get<rpc::TcpBind>(*s->server->local_addr());
    s->address = *ConnectAddress::parse("127.0.0.1:" + std::to_string(addr.port));
    EXPECT_TRUE(s->server->start().has_value());
    return s;
  }

  // Waits for the server to finish before the members are destroyed. The check covers a Served
  // that never got its server.
  ~Served() {
    if (server) {
      server->shutdown("test end");
      (void)server->wait();
    }
  }
};

using ::tovrel::test_support::eventually;

}  // namespace tovrel::service::testing
