// Step round trips of the environment client, each printed as a ratio to a
// raw gRPC C++ Join stream round trip (a synchronous client stream writing a
// step request and reading its answer from an echo server) of the same
// payload, measured in the same run.
//
//   bm_raw_stream            baseline: raw stream, raw echo server
//   bm_client_raw_server      EnvClient::step against the raw echo server
//   bm_client_env_server      EnvClient::step against the environment server
//                           over a no-op Environment (the figure that counts)
//   bm_raw_stream_env_server   raw stream against that same server (what the
//                           server alone adds)
//                           (with context switches per step of client and
//                           server together: both run in this process)
//   bm_client_callers/N      N threads stepping one client concurrently, each
//                           its own lane of a no-op lane environment; time per
//                           step over all callers (throughput)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "tovrel/core/bound.hpp"
#include "tovrel/grpc/env/client.hpp"
#include "tovrel/grpc/env/server.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/proto/services.hpp"
#include "tovrel/spaces/builders.hpp"

#include "rounds.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::rpc::env;

// Compares stream round trips made through EnvClient with round trips on a hand-driven stream,
// against servers in the same process. start_servers() brings up an echo service and two no-op
// environments, and g_servers gives the benchmark bodies their addresses, so it must succeed
// before any round runs. echo_step() builds the answer for both kinds of server, which keeps
// payloads equal and leaves the difference to client and server code. The rounds collect times and
// ratios by run name, and main prints their medians.
constexpr std::size_t kPayload = 64;  // bytes of the action and of the observation
// Must be at least the largest caller count given to bm_client_callers, because caller c steps
// lane c.
constexpr int kLanes = 32;

// The fill letter follows the lane and repeats after 26, so lane 27 sends 'b' again. Without
// name_lane the index list stays empty, which NoopEnvironment takes as a step of all its lanes.
tovrel::pb::env::StepRequest step_request(std::uint32_t lane, bool name_lane) {
  tovrel::pb::env::StepRequest s;
  s.mutable_action()->add_leaves(std::string(kPayload, static_cast<char>('a' + lane % 26)));
  if (name_lane) s.add_env_indices(lane);
  return s;
}

// Copies the first action leaf into the observation, so the request must carry at least one leaf.
// Rewards and both masks get one entry per lane: with lanes = 1 that is one reward and one byte in
// each mask.
tovrel::pb::env::StepResponse echo_step(const tovrel::pb::env::StepRequest& r, int lanes) {
  tovrel::pb::env::StepResponse out;
  out.mutable_observation()->add_leaves(r.action().leaves(0));
  for (int i = 0; i < lanes; ++i) out.add_rewards(0.0);
  out.set_terminated_mask(std::string(static_cast<std::size_t>(lanes), '\0'));
  out.set_truncated_mask(std::string(static_cast<std::size_t>(lanes), '\0'));
  return out;
}

// ---- the raw echo server ----
class RawEcho final : public tovrel::pb::env::EnvService::Service {
 public:
  ::grpc::Status Join(::grpc::ServerContext*,
                      ::grpc::ServerReaderWriter<tovrel::pb::env::JoinResponse,
                                                 tovrel::pb::env::JoinRequest>* stream) override {
    // The raw client waits for this before its first write, so it cannot be left until the first
    // answer.
    stream->SendInitialMetadata();
    tovrel::pb::env::JoinRequest request;
    while (stream->Read(&request)) {
      tovrel::pb::env::JoinResponse response;
      response.set_request_id(request.request_id());
      if (request.has_step()) {
        *response.mutable_step() = echo_step(request.step(), 1);
      } else {
        // Any request other than a step gets a close answer, so a caller waiting for a reply still
        // receives one. Calling the mutable accessor marks the field as present, and the message
        // itself stays empty.
        response.mutable_close();
      }
      stream->Write(response);
    }
    return ::grpc::Status::OK;
  }
  ::grpc::Status Handshake(::grpc::ServerContext*, const tovrel::pb::env::HandshakeRequest*,
                           tovrel::pb::env::HandshakeResponse* out) override {
    // open_client() makes the handshake before it opens a stream, so even this bare service has to
    // answer it and report itself compatible.
    out->mutable_base()->set_compatible(true);
    for (auto& e : proto::supported_workflow_editions())
      out->mutable_base()->add_supported_workflow_editions(e);
    auto* spec = out->mutable_env_contract()->mutable_spec();
    // These calls only select the kind of each space; no bounds or sizes are filled in.
    spec->mutable_observation_space()->mutable_box();
    spec->mutable_action_space()->mutable_discrete();
    return ::grpc::Status::OK;
  }
};

// ---- the no-op environment: answers at once with the action as observation ----
class NoopEnvironment final : public Environment {
 public:
  NoopEnvironment(std::uint32_t lanes, bool steps_lanes)
      : lanes_(lanes), steps_lanes_(steps_lanes) {
    contract_.id = "Noop-v0";
    // The observation space matches the echoed payload: kPayload values of one byte each, over the
    // full uint8 range.
    contract_.observation_space = *spaces::BoxSpaceBuilder{{static_cast<std::int64_t>(kPayload)},
                                                           spaces::UniformBounds{0.0, 255.0},
                                                           spaces::DType::Uint8}
                                       .build();
    contract_.action_space = *spaces::DiscreteBuilder{2}.build();
    contract_.autoreset_mode = spaces::AutoresetMode::SameStep;
  }
  EnvFuture<tovrel::pb::env::StepResponse> step(tovrel::pb::env::StepRequest request) override {
    // When lanes are named, the answer covers just those. With 32 lanes, a request that names lane
    // 5 gets one reward, and a request that names none gets 32.
    const int n =
        request.env_indices_size() > 0 ? request.env_indices_size() : static_cast<int>(lanes_);
    // The future is already complete when it is returned, so the environment adds no waiting of
    // its own.
    return ready_output(echo_step(request, n));
  }
  EnvFuture<tovrel::pb::env::ResetResponse> reset(tovrel::pb::env::ResetRequest) override {
    return ready_output(tovrel::pb::env::ResetResponse());
  }
  EnvFuture<tovrel::pb::env::RenderResponse> render(tovrel::pb::env::RenderRequest) override {
    return ready_output(tovrel::pb::env::RenderResponse());
  }
  CloseFuture close() override {
    return ready_future(CloseResult(std::vector<tovrel::pb::env::EpisodeMetadata>{}));
  }
  const spaces::EnvContract& contract() const override { return contract_; }
  std::uint64_t lane_count() const override { return lanes_; }
  // Chosen at construction: false for the environment served as a single whole, true for the one
  // whose callers step separate lanes.
  bool steps_lanes() const override { return steps_lanes_; }

 private:
  std::uint32_t lanes_;
  bool steps_lanes_;
  spaces::EnvContract contract_;
};

// The services and the addresses they listen on, written as host:port. The raw server keeps a
// pointer to raw_service, so that member is declared first and outlives it.
struct Servers {
  RawEcho raw_service;
  std::unique_ptr<::grpc::Server> raw;
  std::string raw_target;
  std::unique_ptr<EnvServer> vector_env;
  std::string vector_target;
  std::unique_ptr<EnvServer> lane_env;
  std::string lane_target;
};
// Set by start_servers() before the rounds begin and only read by the benchmarks after that.
Servers* g_servers = nullptr;

// Writes the address to target only on success; a null return means the listener, the server or
// its start failed.
std::unique_ptr<EnvServer> serve_env(std::shared_ptr<Environment> env, std::string* target) {
  auto listener = service::BoundListener::bind_tcp("127.0.0.1", 0);
  if (!listener) return nullptr;
  auto server = EnvServer::create(std::move(env), tovrel::rpc::make_acceptor(std::move(*listener)));
  if (!server || !(*server)->start()) return nullptr;
  *target =
      "127.0.0.1:" + std::to_string(std::get<tovrel::rpc::TcpBind>(*(*server)->local_addr()).port);
  return std::move(*server);
}

bool start_servers() {
  auto* s = new Servers();
  ::grpc::ServerBuilder builder;
  tovrel::proto::apply_service_settings(builder);
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&s->raw_service);
  // The chosen port is written to the variable during this call, so the address can be put
  // together only afterwards.
  s->raw = builder.BuildAndStart();
  if (!s->raw) return false;
  s->raw_target = "127.0.0.1:" + std::to_string(port);
  // One lane that is stepped as a whole, for the single-caller benchmarks; the next line serves
  // kLanes lanes that can be stepped one by one.
  s->vector_env = serve_env(std::make_shared<NoopEnvironment>(1, false), &s->vector_target);
  s->lane_env = serve_env(std::make_shared<NoopEnvironment>(kLanes, true), &s->lane_target);
  g_servers = s;
  return s->vector_env && s->lane_env;
}

// Context switches of every thread of this process so far (ended ones too).
long context_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // The sum of voluntary switches, where a thread blocked, and involuntary ones, where the
  // scheduler took the processor away. The figure only grows, so callers use the difference of two
  // readings.
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// A raw Join stream, as a hand-written client would drive it.
void raw_stream_loop(benchmark::State& state, const std::string& target) {
  ::grpc::ChannelArguments args;
  tovrel::proto::apply_channel_settings(args);
  auto channel = ::grpc::CreateCustomChannel(target, ::grpc::InsecureChannelCredentials(), args);
  auto stub = tovrel::pb::env::EnvService::NewStub(channel);
  ::grpc::ClientContext context;
  auto stream = stub->Join(&context);
  // Waits until the handler has accepted the stream, so that connecting is not part of the first
  // timed step.
  stream->WaitForInitialMetadata();
  tovrel::pb::env::JoinRequest request;
  *request.mutable_step() = step_request(0, false);
  tovrel::pb::env::JoinResponse response;
  std::uint64_t n = 0;
  for (auto _ : state) {
    // A new id is made for every step inside the timed part, so its small cost belongs to the
    // baseline.
    request.set_request_id("raw-" + std::to_string(++n));
    if (!stream->Write(request) || !stream->Read(&response)) {
      state.SkipWithError("raw stream failed");
      break;
    }
    benchmark::DoNotOptimize(response);
  }
  // Tells the server that no more requests follow. The loop below then reads until the server
  // closes its side, and Finish can return the final status.
  stream->WritesDone();
  while (stream->Read(&response)) {
  }
  (void)stream->Finish();
}

// A ready client with its Join stream open (retrying while the endpoint's
// previous session is still winding down).
std::optional<EnvClient> open_client(const std::string& target) {
  auto client = EnvClient::connect_with_token("tcp://" + target, "");
  // The handshake has to succeed before the Join stream is opened.
  if (!client || !client->handshake()) return std::nullopt;
  // Up to 500 tries with pauses of 2 ms, so it gives up after about one second of waiting.
  for (int i = 0; i < 500; ++i) {
    if (client->ensure_join_stream()) return std::move(*client);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

void client_loop(benchmark::State& state, const std::string& target) {
  auto client = open_client(target);
  if (!client) {
    state.SkipWithError("client could not connect");
    // After SkipWithError this loop runs no iterations; it is here so the benchmark still passes
    // through its timing loop before returning.
    for (auto _ : state) {
    }
    return;
  }
  const tovrel::pb::env::StepRequest request = step_request(0, false);
  // Read after the connection is open, so the switches spent on set-up are not counted.
  const long switches_before = context_switches();
  for (auto _ : state) {
    auto answer = client->step(request);
    if (!answer) {
      state.SkipWithError(answer.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(*answer);
  }
  // An average per step: 20000 switches over 5000 iterations show as 4.
  state.counters["ctx_switches/step"] = static_cast<double>(context_switches() - switches_before) /
                                        static_cast<double>(state.iterations());
  (void)client->close();
}

// This and the next three pair one of two drivers with one of two servers. Comparing the pairs
// separates what the client costs from what the server costs.
void bm_raw_stream(benchmark::State& state) { raw_stream_loop(state, g_servers->raw_target); }
void bm_client_raw_server(benchmark::State& state) { client_loop(state, g_servers->raw_target); }
void bm_client_env_server(benchmark::State& state) { client_loop(state, g_servers->vector_target); }
void bm_raw_stream_env_server(benchmark::State& state) {
  raw_stream_loop(state, g_servers->vector_target);
}

// The total over all callers, so it should be divisible by each caller count. 32 callers make 200
// steps each, and one caller makes all 6400.
constexpr int kCallerSteps = 6400;

void bm_client_callers(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  auto client = open_client(g_servers->lane_target);
  if (!client) {
    state.SkipWithError("client could not connect");
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) {
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < callers; ++c) {
      // c is captured by value because it changes while threads are still starting. The other
      // names are captured by reference, which holds because the threads are joined before the
      // iteration ends.
      threads.emplace_back([&, c] {
        const tovrel::pb::env::StepRequest request =
            step_request(static_cast<std::uint32_t>(c), true);
        for (int i = 0; i < kCallerSteps / callers; ++i)
          if (!client->step(request)) ++failures;
      });
    }
    // The clock is read after the last caller finishes, so the slowest thread sets the elapsed
    // time. Starting and joining the threads is included.
    for (auto& t : threads) t.join();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (failures.load() > 0) state.SkipWithError("steps failed");
    // Reports the time per step and not per batch: 0.64 s for 6400 steps becomes 100 us. That
    // makes it comparable with the single-step benchmarks.
    state.SetIterationTime(elapsed.count() / kCallerSteps);
  }
  (void)client->close();
}

// Each round runs every benchmark once, baseline first, so that the ratio of
// a round compares figures taken close together in time; the ratios printed
// are the medians over the rounds.
constexpr int kRounds = 7;
// This number becomes part of the run names, and main spells one of them out with 5000, so the two
// must change together.
constexpr benchmark::IterationCount kIterations = 5000;

// Wall time, because the answering work runs on threads other than the one being timed.
BENCHMARK(bm_raw_stream)->UseRealTime()->Iterations(kIterations);
BENCHMARK(bm_client_raw_server)->UseRealTime()->Iterations(kIterations);
BENCHMARK(bm_client_env_server)->UseRealTime()->Iterations(kIterations);
BENCHMARK(bm_raw_stream_env_server)->UseRealTime()->Iterations(kIterations);
// One iteration is a full batch of kCallerSteps steps, and its time comes from SetIterationTime.
BENCHMARK(bm_client_callers)->Arg(1)->Arg(32)->UseManualTime()->Iterations(1);

const char* const kBaseline = "bm_raw_stream";

// Cuts a run name at the first slash, so bm_client_callers/32/iterations:1/manual_time gives
// bm_client_callers. A name without a slash is returned whole.
std::string base_name(const std::string& name) { return name.substr(0, name.find('/')); }

}  // namespace

using tovrel::bench::median;

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Comes after the argument check, so an unknown flag ends the program before any server is
  // started.
  if (!start_servers()) {
    std::fprintf(stderr, "could not start the servers\n");
    return 1;
  }
  tovrel::bench::RoundReporter reporter;
  // Must equal the name the library builds from the options of bm_raw_stream, because ratios are
  // looked up by the full run name.
  const std::string baseline_run =
      std::string(kBaseline) + "/iterations:" + std::to_string(kIterations) + "/real_time";
  const auto rounds = tovrel::bench::run_rounds(kRounds, reporter, [&](const std::string& name) {
    return base_name(name) == kBaseline ? std::nullopt : std::optional<std::string>(baseline_run);
  });
  const auto& times = rounds.times;
  benchmark::Shutdown();

  double baseline_us = 0;
  // Stays 0 when a filter has removed the baseline. Times are in nanoseconds, hence the division
  // by 1000.
  for (const auto& [name, ts] : times)
    if (base_name(name) == kBaseline) baseline_us = median(ts) / 1000.0;
  std::printf(
      "\nStep round trips of %zu-byte payloads over TCP loopback, %d rounds; baseline: a raw\n"
      "gRPC C++ Join stream round trip against a raw echo server, median %.2f us.\n"
      "Ratio = median over rounds of (time per step / baseline time of the same round):\n",
      kPayload, kRounds, baseline_us);
  for (const auto& [name, rs] : rounds.ratios) {
    tovrel::bench::print_ratio(
        38, name, median(times.at(name)), median(rs),
        name == "bm_client_env_server/iterations:5000/real_time" ? "  (target: at most 1.3x)" : "");
  }
  // Full run names with their argument, iteration count and time kind. If the registration of
  // bm_client_callers changes, these must follow, or the closing line is silently left out.
  const auto one = times.find("bm_client_callers/1/iterations:1/manual_time");
  const auto many = times.find("bm_client_callers/32/iterations:1/manual_time");
  if (one != times.end() && many != times.end()) {
    // Time per step of one caller over that of 32, so 100 us against 25 us prints 4.00x; above 1
    // means concurrency raises throughput.
    std::printf("32 concurrent callers: %.2fx the steps per second of one caller\n",
                median(one->second) / median(many->second));
  }
  // The servers live until the process ends.
  return 0;
}
