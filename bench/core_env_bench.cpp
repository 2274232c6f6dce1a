// Steps per second of RemoteVectorEnv against served no-op environments: 1, 8
// and 32 no-op lanes (lane adapter, one thread per lane) and a no-op vector
// environment of 32 lanes (vector adapter), each printed as a ratio of its
// step time to a raw gRPC C++ bidirectional-stream round trip (a sync Join
// handler that answers every request at once with a one-lane step answer)
// measured in the same run over TCP loopback.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "tovrel/core/bound.hpp"
#include "tovrel/core/env/remote.hpp"
#include "tovrel/core/env/wire.hpp"
#include "tovrel/grpc/env/server.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/proto/services.hpp"
#include "tovrel/spaces/builders.hpp"
#include "tovrel/spaces/tensor.hpp"

#include "rounds.hpp"

namespace {

using namespace tovrel;
namespace tg = ::tovrel::rpc;
using service::EnvRuntimeError;

// Measures how much time a remote environment step adds on top of a bare stream round trip. The
// environments return a prebuilt observation, so the time left is that of the adapters, the
// server, the client and the transport. Servers and connected clients are started on first use by
// raw() and endpoint() and then reused across rounds, which keeps set-up out of the timed loops.
// main runs all benchmarks in rounds, forms each ratio within a round, and takes the median. It
// tears the environment endpoints down before printing.
spaces::SpaceSpec box1() {
  return *spaces::BoxSpaceBuilder{{1}, spaces::UniformBounds{-1.0, 1.0}, spaces::DType::Float32}
              .build();
}

spaces::SpaceValue zero() {
  // Four zero bytes are one float32 of 0.0, which fits the shape {1} and the bounds of box1(). The
  // same value serves as action and as observation.
  spaces::Bytes bytes(4, 0);
  return spaces::SpaceValue::tensor(
      *spaces::Tensor::from_vec(std::move(bytes), spaces::DType::Float32, {1}));
}

// The spaces describe a single lane whatever n is; only num_envs carries the lane count.
spaces::EnvContract contract(std::uint32_t n) {
  spaces::EnvContract c;
  c.num_envs = n;
  c.id = "Noop-v0";
  c.observation_space = box1();
  c.action_space = box1();
  c.autoreset_mode = spaces::AutoresetMode::SameStep;
  return c;
}

// One lane that does no work: step and reset hand back a stored observation and leave the other
// result fields at their defaults.
class NoopEnv final : public service::Env {
 public:
  tl::expected<spaces::StepResult, EnvRuntimeError> step(spaces::SpaceValue,
                                                         std::int64_t) override {
    spaces::StepResult r;
    r.observation = obs_;
    return r;
  }
  tl::expected<spaces::CloseResult, EnvRuntimeError> close(bool) override {
    return spaces::CloseResult{};
  }
  tl::expected<spaces::ResetResult, EnvRuntimeError> reset(std::optional<std::int64_t>,
                                                           service::ResetOptions,
                                                           std::int64_t) override {
    spaces::ResetResult r;
    r.observation = obs_;
    return r;
  }
  tl::expected<spaces::RenderResult, EnvRuntimeError> render(service::RenderRequest) override {
    return spaces::RenderResult{};
  }
  const spaces::EnvContract& contract() const override { return contract_; }
  const spaces::SpaceSpec& observation_space() const override {
    return *contract_.observation_space;
  }
  const spaces::SpaceSpec& action_space() const override { return *contract_.action_space; }

 private:
  // The leading :: is needed because the member function contract() hides the free function of the
  // same name inside the class.
  spaces::EnvContract contract_ = ::contract(1);
  spaces::SpaceValue obs_ = zero();
};

// All lanes in one object. Each list in a result must have n_ entries, one per lane, so with n_ =
// 32 a step returns 32 observations, rewards and flags of each kind.
class NoopVectorEnv final : public service::VectorEnv {
 public:
  explicit NoopVectorEnv(std::uint32_t n) : contract_(::contract(n)), n_(n) {}
  tl::expected<service::StepResult, EnvRuntimeError> step(service::StepRequest) override {
    service::StepResult r;
    r.observations.assign(n_, obs_);
    r.rewards.assign(n_, 0.0);
    r.terminated.assign(n_, false);
    r.truncated.assign(n_, false);
    return r;
  }
  tl::expected<service::CloseResult, EnvRuntimeError> close() override {
    return service::CloseResult{};
  }
  tl::expected<service::ResetResult, EnvRuntimeError> reset(service::ResetRequest) override {
    service::ResetResult r;
    r.observations.assign(n_, obs_);
    return r;
  }
  tl::expected<spaces::RenderResult, EnvRuntimeError> render(service::RenderRequest) override {
    return spaces::RenderResult{};
  }
  const spaces::EnvContract& contract() const override { return contract_; }
  const spaces::SpaceSpec& observation_space() const override {
    return *contract_.observation_space;
  }
  const spaces::SpaceSpec& action_space() const override { return *contract_.action_space; }
  std::uint32_t num_envs() const override { return n_; }

 private:
  spaces::EnvContract contract_;
  std::uint32_t n_;
  spaces::SpaceValue obs_ = zero();
};

// The baseline: a Join handler answering each request at once on the handler
// thread with a one-lane step answer.
class RawService final : public tovrel::pb::env::EnvService::Service {
 public:
  // The answer is built once so that the handler only copies it. It has the size of a one-lane
  // step: four observation bytes for one float32, one reward, and one byte in each mask.
  RawService() {
    answer_.mutable_observation()->add_leaves(std::string(4, '\0'));
    answer_.add_rewards(0.0);
    answer_.set_terminated_mask(std::string(1, '\0'));
    answer_.set_truncated_mask(std::string(1, '\0'));
  }
  ::grpc::Status Join(::grpc::ServerContext*,
                      ::grpc::ServerReaderWriter<tovrel::pb::env::JoinResponse,
                                                 tovrel::pb::env::JoinRequest>* stream) override {
    // Sent at once because the client waits for the metadata before it writes anything. Without
    // this line the handler would sit in Read while the client waited for it.
    stream->SendInitialMetadata();
    tovrel::pb::env::JoinRequest request;
    // Read returns false once the client has finished writing or the stream has broken, which ends
    // the handler.
    while (stream->Read(&request)) {
      tovrel::pb::env::JoinResponse response;
      response.set_request_id(request.request_id());
      *response.mutable_step() = answer_;
      if (!stream->Write(response)) break;
    }
    return ::grpc::Status::OK;
  }

 private:
  // Written only in the constructor and copied from afterwards, so handler threads can share it
  // without a lock.
  tovrel::pb::env::StepResponse answer_;
};

// Holds both ends of the baseline stream. Members are destroyed in reverse order of declaration,
// so the stream goes before the context and stub it came from, and the server goes before the
// service it calls. Keep that order when adding members.
struct RawEndpoint {
  std::unique_ptr<RawService> service;
  std::unique_ptr<::grpc::Server> server;
  tg::ShutdownTrigger trigger;
  std::thread thread;
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<tovrel::pb::env::EnvService::Stub> stub;
  std::unique_ptr<::grpc::ClientContext> ctx;
  std::unique_ptr<
      ::grpc::ClientReaderWriter<tovrel::pb::env::JoinRequest, tovrel::pb::env::JoinResponse>>
      stream;

  static std::unique_ptr<RawEndpoint> start() {
    auto ep = std::make_unique<RawEndpoint>();
    // Port 0 lets the system choose a free port, which is read back below, before the listener is
    // moved into the acceptor.
    auto listener = service::BoundListener::bind_tcp("127.0.0.1", 0);
    if (!listener) return nullptr;
    const auto port = std::get<tg::TcpBind>(*listener->local_addr()).port;
    ep->service = std::make_unique<RawService>();
    ::grpc::ServerBuilder builder;
    proto::apply_service_settings(builder);
    tg::apply_server_keepalive(builder);
    builder.RegisterService(ep->service.get());
    // The builder is given no listening port; the serving thread passes connections in through the
    // acceptor.
    ep->server = builder.BuildAndStart();
    // The thread holds a plain pointer to the server, so it must be joined before the server is
    // destroyed. The trigger is captured by value while the destructor fires the member, so copies
    // have to share their state. The lambda is mutable because it moves the acceptor out.
    ep->thread = std::thread([server = ep->server.get(), trigger = ep->trigger,
                              acceptor = tg::make_acceptor(std::move(*listener))]() mutable {
      (void)tg::serve_until_shutdown(*server, std::move(acceptor), trigger,
                                     std::chrono::seconds(1));
    });
    ::grpc::ChannelArguments args;
    proto::apply_channel_settings(args);
    ep->channel = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                              ::grpc::InsecureChannelCredentials(), args);
    ep->stub = tovrel::pb::env::EnvService::NewStub(ep->channel);
    ep->ctx = std::make_unique<::grpc::ClientContext>();
    ep->stream = ep->stub->Join(ep->ctx.get());
    // Returns when the handler has sent its metadata, so connection and stream set-up are over
    // before the first timed round trip.
    ep->stream->WaitForInitialMetadata();
    return ep;
  }

  // Ends the stream first: WritesDone lets the handler's Read fail, the loop drains what is left,
  // and Finish collects the status. Only then is the server told to stop and its thread joined.
  // The checks on stream and thread cover an endpoint that start() gave up on half way.
  ~RawEndpoint() {
    if (stream) {
      stream->WritesDone();
      tovrel::pb::env::JoinResponse r;
      while (stream->Read(&r)) {
      }
      (void)stream->Finish();
    }
    trigger.trigger("bench end");
    if (thread.joinable()) thread.join();
  }
};

// A served environment and a connected, reset RemoteVectorEnv.
struct EnvEndpoint {
  std::unique_ptr<tg::env::EnvServer> server;
  std::optional<service::RemoteVectorEnv> env;
  // The number of actions that remote_steps must put in each request.
  std::uint32_t lanes = 0;

  static std::unique_ptr<EnvEndpoint> start(std::shared_ptr<tg::env::Environment> adapter) {
    auto ep = std::make_unique<EnvEndpoint>();
    // Read before the adapter is moved into the server.
    ep->lanes = static_cast<std::uint32_t>(adapter->lane_count());
    auto listener = service::BoundListener::bind_tcp("127.0.0.1", 0);
    if (!listener) return nullptr;
    auto server =
        tg::env::EnvServer::create(std::move(adapter), tg::make_acceptor(std::move(*listener)));
    if (!server) return nullptr;
    ep->server = std::move(*server);
    const auto port = std::get<tg::TcpBind>(*ep->server->local_addr()).port;
    // The server must be running before the client below tries to connect.
    if (!ep->server->start()) return nullptr;
    auto env = service::RemoteVectorEnv::connect_to(
        *service::ConnectAddress::parse("127.0.0.1:" + std::to_string(port)));
    if (!env) return nullptr;
    ep->env.emplace(std::move(*env));
    // The environment is reset once here, so the benchmarks can start stepping at once. When any
    // step fails, the partly built endpoint is cleaned up by its destructor.
    if (!ep->env->reset({})) return nullptr;
    return ep;
  }

  ~EnvEndpoint() {
    if (env) (void)env->close();
    // This is the reset of std::optional: it destroys the client, and does not reset the
    // environment. The client goes before the server it is connected to.
    env.reset();
    if (server) {
      server->shutdown("bench end");
      (void)server->wait();
    }
  }
};

// Builds n separate one-lane environments and joins them behind one adapter.
std::shared_ptr<tg::env::Environment> lane_adapter(int n) {
  std::vector<std::unique_ptr<service::Env>> envs;
  for (int i = 0; i < n; ++i) envs.push_back(std::make_unique<NoopEnv>());
  return std::make_shared<service::WireLaneAdapter>(
      std::move(*service::LaneEnv::create(std::move(envs))), spaces::ValidationPolicy::Warn);
}

RawEndpoint* raw() {
  // Started on the first call only. If that start fails, the null pointer is kept and every later
  // call reports the same failure.
  static std::unique_ptr<RawEndpoint> ep = RawEndpoint::start();
  return ep.get();
}

// The map sits behind a function so that servers start lazily and main can clear them at a chosen
// moment.
std::map<std::string, std::unique_ptr<EnvEndpoint>>& endpoints() {
  static std::map<std::string, std::unique_ptr<EnvEndpoint>> m;
  return m;
}

EnvEndpoint* endpoint(const std::string& kind, int n) {
  // The key joins kind and count, as in "lanes8" or "vector32". A failed start leaves the slot
  // empty, so the next call tries again.
  auto& slot = endpoints()[kind + std::to_string(n)];
  if (!slot) {
    slot = EnvEndpoint::start(
        kind == "lanes" ? lane_adapter(n)
                        : std::make_shared<service::WireEnvAdapter>(
                              std::make_unique<NoopVectorEnv>(static_cast<std::uint32_t>(n)),
                              spaces::ValidationPolicy::Warn));
  }
  return slot.get();
}

void bm_raw_round_trip(benchmark::State& state) {
  RawEndpoint* ep = raw();
  if (ep == nullptr) {
    state.SkipWithError("raw server did not start");
    return;
  }
  tovrel::pb::env::JoinRequest request;
  // Four bytes, the same action size that one lane sends through zero().
  request.mutable_step()->mutable_action()->add_leaves(std::string(4, '\0'));
  tovrel::pb::env::JoinResponse response;
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Only the id changes between round trips; the rest of the request is reused.
    request.set_request_id(std::to_string(++n));
    if (!ep->stream->Write(request) || !ep->stream->Read(&response) || !response.has_step()) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
}

void remote_steps(benchmark::State& state, EnvEndpoint* ep) {
  if (ep == nullptr) {
    state.SkipWithError("server did not start");
    return;
  }
  service::StepRequest request;
  // One action per lane, built before timing starts and reused for each step.
  for (std::uint32_t i = 0; i < ep->lanes; ++i) request.actions.push_back(zero());
  for (auto _ : state) {
    auto r = ep->env->step(request);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
  }
}

void bm_remote_lanes(benchmark::State& s) {
  remote_steps(s, endpoint("lanes", static_cast<int>(s.range(0))));
}
void bm_remote_vector(benchmark::State& s) {
  remote_steps(s, endpoint("vector", static_cast<int>(s.range(0))));
}

// An odd number of rounds gives a middle value, so one disturbed round cannot shift the median
// far.
constexpr int kRounds = 5;
constexpr benchmark::IterationCount kIterations = 2000;

// Wall time is used because much of a round trip happens on other threads and in the kernel, which
// the CPU time of the calling thread would miss. The baseline is registered first.
BENCHMARK(bm_raw_round_trip)->UseRealTime()->Iterations(kIterations);
BENCHMARK(bm_remote_lanes)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Iterations(kIterations);
BENCHMARK(bm_remote_vector)->Arg(32)->UseRealTime()->Iterations(kIterations);

}  // namespace

using tovrel::bench::median;

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tovrel::bench::RoundReporter reporter;
  // The library adds the fixed iteration count and the real-time mark to the run name. This string
  // has to follow the options in the BENCHMARK lines exactly, or the baseline is not found.
  const std::string baseline =
      "bm_raw_round_trip/iterations:" + std::to_string(kIterations) + "/real_time";
  auto rounds = tovrel::bench::run_rounds(kRounds, reporter, [&](const std::string& name) {
    // rfind with position 0 tests for a prefix. A raw run gets no baseline, and every other run is
    // compared with the raw one.
    return name.rfind("bm_raw", 0) == 0 ? std::nullopt : std::optional<std::string>(baseline);
  });
  auto& times = rounds.times;
  const auto& ratios = rounds.ratios;
  // Closes the clients and stops their servers now, while main is still running, instead of during
  // static destruction.
  endpoints().clear();
  benchmark::Shutdown();

  std::printf(
      "\nRemoteVectorEnv steps, %d rounds. Baseline: a raw gRPC C++ bidirectional-stream round "
      "trip\n"
      "(one-lane step answer, TCP loopback). Ratio = median over rounds of (step time / baseline "
      "time of\n"
      "the same round):\n",
      kRounds);
  // A filter may have removed the baseline. operator[] then inserts an empty list, and this test
  // keeps median away from it.
  if (!times[baseline].empty())
    std::printf("  %-44s %8.2f us  %9.0f steps/s  (baseline)\n", baseline.c_str(),
                median(times[baseline]) / 1000.0, 1e9 / median(times[baseline]));
  for (const auto& [name, rs] : ratios) {
    // Times are in nanoseconds: 50000 prints as 50.00 us and 20000 steps/s. One step of a 32-lane
    // environment counts as one step here, not as 32.
    const double t = median(times[name]);
    std::printf("  %-44s %8.2f us  %9.0f steps/s  ratio %.2fx\n", name.c_str(), t / 1000.0, 1e9 / t,
                median(rs));
  }
  return 0;
}
