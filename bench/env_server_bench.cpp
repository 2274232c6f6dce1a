// Per-step overhead of the environment server: one step round trip on a Join
// stream against a no-op environment, over TCP loopback and over a Unix
// socket, each printed as a ratio to a raw gRPC C++ bidirectional-stream
// round trip of the same payload (a sync Join handler that answers every
// request at once) measured in the same run, over the same kind of socket.
//
// Two no-op environments: "inline" answers from the calling thread (the
// server's own cost), "pool" answers from a thread of its own blocking pool
// (the hand-off a real environment adds).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "tovrel/core/bound.hpp"
#include "tovrel/grpc/env/server.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/proto/services.hpp"
#include "tovrel/spaces/builders.hpp"

#include "rounds.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::rpc::env;

// Builds the one-lane answer that NoopEnvironment and RawService both send, so the two sides of a
// ratio carry the same bytes: a single leaf of payload bytes, one reward and one byte in each
// mask.
tovrel::pb::env::StepResponse step_answer(std::size_t payload) {
  tovrel::pb::env::StepResponse out;
  out.mutable_observation()->add_leaves(std::string(payload, '\x01'));
  out.add_rewards(0.0);
  // The count-and-character constructor is needed because a plain "\0" literal would give an empty
  // string; a zero byte in both masks keeps the episode from ending between steps.
  out.set_terminated_mask(std::string(1, '\0'));
  out.set_truncated_mask(std::string(1, '\0'));
  return out;
}

// Ignores the content of its requests and hands back prepared answers, so a measured step holds
// server and hand-off cost but no simulation work.
class NoopEnvironment : public Environment {
 public:
  NoopEnvironment(std::size_t payload, bool use_pool)
      : answer_(step_answer(payload)), use_pool_(use_pool) {
    // The contract is the same for both payload sizes; the payload argument changes answer_ alone.
    contract_.observation_space = *spaces::DiscreteBuilder{2}.build();
    contract_.action_space = *spaces::DiscreteBuilder{2}.build();
    contract_.autoreset_mode = spaces::AutoresetMode::SameStep;
    exec::RuntimeOptions o;
    o.name = "noop-env";
    // The runtime is created in inline mode too, where step never uses it.
    o.worker_threads = 1;
    rt_ = std::move(*exec::Runtime::create(o));
  }
  EnvFuture<tovrel::pb::env::StepResponse> step(tovrel::pb::env::StepRequest) override {
    // Copies the stored answer for each step, as RawService does, so the copy of a 65536-byte leaf
    // weighs on both sides of the ratio.
    if (!use_pool_) return ready_output(tovrel::pb::env::StepResponse(answer_));
    auto [tx, rx] = exec::OneShot<EnvResult<tovrel::pb::env::StepResponse>>::make();
    // The sender moves into the task while the receiver goes back to the caller, so the future
    // completes from the pool thread. The task reads answer_ through this, so the environment has
    // to outlive it.
    rt_->spawn_blocking([this, tx = std::move(tx)]() mutable {
      (void)tx.send(EnvResult<tovrel::pb::env::StepResponse>(
          EnvOutput<tovrel::pb::env::StepResponse>{answer_, {}}));
    });
    // rx is a structured binding, which a return statement does not move implicitly, hence the
    // explicit move.
    return std::move(rx);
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
  // Has to agree with step_answer, which fills one reward and one byte per mask.
  std::uint64_t lane_count() const override { return 1; }
  bool steps_lanes() const override { return false; }

 private:
  tovrel::pb::env::StepResponse answer_;
  bool use_pool_;
  spaces::EnvContract contract_;
  // Declared last and so destroyed first, while answer_, which pool tasks read, still exists.
  std::unique_ptr<exec::Runtime> rt_;
};

// The baseline: a Join handler that answers each request at once on the
// handler thread, with a step answer of the same payload.
class RawService final : public tovrel::pb::env::EnvService::Service {
 public:
  explicit RawService(std::size_t payload) : answer_(step_answer(payload)) {}
  ::grpc::Status Join(::grpc::ServerContext*,
                      ::grpc::ServerReaderWriter<tovrel::pb::env::JoinResponse,
                                                 tovrel::pb::env::JoinRequest>* stream) override {
    // Endpoint::connect waits for the initial metadata before it sends a request. Without this
    // call the metadata would leave with the first Write, which itself waits for a request, and
    // both ends would block.
    stream->SendInitialMetadata();
    tovrel::pb::env::JoinRequest request;
    while (stream->Read(&request)) {
      tovrel::pb::env::JoinResponse response;
      // Echoes the id so that the answer has the same shape as one matched to its request.
      response.set_request_id(request.request_id());
      *response.mutable_step() = answer_;
      // A failed Write means the stream is broken, so the handler leaves the loop; a false Read,
      // after the client's WritesDone, ends it normally.
      if (!stream->Write(response)) break;
    }
    return ::grpc::Status::OK;
  }

 private:
  tovrel::pb::env::StepResponse answer_;
};

// The process id keeps parallel runs apart and the tag keeps the servers of one run apart, as in
// /tmp/tovrel-bench-4242-pool-16.sock for process 4242. On TCP, port 0 lets the system pick a free
// port.
tovrel::rpc::BindTarget bind_target(bool unix_socket, const std::string& tag) {
  if (unix_socket)
    return tovrel::rpc::UnixBind{"/tmp/tovrel-bench-" + std::to_string(::getpid()) + "-" + tag +
                                 ".sock"};
  return tovrel::rpc::TcpBind{"127.0.0.1", 0};
}

// Turns a bound address into a gRPC target. It needs the address reported after binding, since the
// one from bind_target still has port 0.
std::string target_of(const tovrel::rpc::BindTarget& addr) {
  if (const auto* t = std::get_if<tovrel::rpc::TcpBind>(&addr))
    return "127.0.0.1:" + std::to_string(t->port);
  return "unix:" + std::get<tovrel::rpc::UnixBind>(addr).path;
}

// A running server and one open Join stream to it.
struct Endpoint {
  std::unique_ptr<EnvServer> env_server;
  // Declared before raw_server so that it is destroyed after it: gRPC keeps a plain pointer to a
  // registered service.
  std::unique_ptr<RawService> raw_service;
  std::unique_ptr<::grpc::Server> raw_server;
  tovrel::rpc::ShutdownTrigger raw_trigger;
  std::thread raw_thread;

  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<tovrel::pb::env::EnvService::Stub> stub;
  // The context must outlive the call made with it; stream is declared later and is therefore
  // destroyed first.
  std::unique_ptr<::grpc::ClientContext> ctx;
  std::unique_ptr<
      ::grpc::ClientReaderWriter<tovrel::pb::env::JoinRequest, tovrel::pb::env::JoinResponse>>
      stream;

  // Opens the single stream that later round trips reuse. Waiting for the metadata returns once
  // the server has answered the call, which keeps connection set-up out of the timings.
  void connect(const std::string& target) {
    ::grpc::ChannelArguments args;
    proto::apply_channel_settings(args);
    channel = ::grpc::CreateCustomChannel(target, ::grpc::InsecureChannelCredentials(), args);
    stub = tovrel::pb::env::EnvService::NewStub(channel);
    ctx = std::make_unique<::grpc::ClientContext>();
    stream = stub->Join(ctx.get());
    stream->WaitForInitialMetadata();
  }

  // Closes the client side first, then the server, and copes with a half-built endpoint because
  // each part is tested before use.
  ~Endpoint() {
    if (stream) {
      // Half-closing makes the server's Read return false so its handler can finish; the remaining
      // answers are then drained, because Finish expects no unread messages.
      stream->WritesDone();
      tovrel::pb::env::JoinResponse r;
      while (stream->Read(&r)) {
      }
      (void)stream->Finish();
    }
    if (env_server) {
      env_server->shutdown("bench end");
      (void)env_server->wait();
    }
    if (raw_server) {
      raw_trigger.trigger("bench end");
      // The trigger must come first, as it ends serve_until_shutdown. A thread still joinable at
      // destruction would terminate the process.
      raw_thread.join();
    }
  }
};

// Returns null when binding, creating or starting the server fails, which round_trips reports as a
// skipped benchmark.
std::unique_ptr<Endpoint> start_env(bool unix_socket, bool use_pool, std::size_t payload) {
  auto ep = std::make_unique<Endpoint>();
  auto listener = service::BoundListener::bind(
      bind_target(unix_socket, (use_pool ? "pool-" : "inline-") + std::to_string(payload)));
  if (!listener) return nullptr;
  auto server = EnvServer::create(std::make_shared<NoopEnvironment>(payload, use_pool),
                                  tovrel::rpc::make_acceptor(std::move(*listener)));
  if (!server) return nullptr;
  ep->env_server = std::move(*server);
  // Read from the server, not from bind_target, because the real TCP port is known only after the
  // bind.
  const std::string target = target_of(*ep->env_server->local_addr());
  if (!ep->env_server->start()) return nullptr;
  ep->connect(target);
  // The episode does not matter for the measurement; reset once anyway.
  tovrel::pb::env::JoinRequest reset;
  reset.set_request_id("reset");
  // Touching the mutable field is enough to select the reset case; it needs no content.
  reset.mutable_reset();
  ep->stream->Write(reset);
  tovrel::pb::env::JoinResponse r;
  // Takes the reset answer off the stream. Left there, it would be read by the first timed
  // iteration, whose has_step check would fail.
  ep->stream->Read(&r);
  return ep;
}

std::unique_ptr<Endpoint> start_raw(bool unix_socket, std::size_t payload) {
  auto ep = std::make_unique<Endpoint>();
  auto listener =
      service::BoundListener::bind(bind_target(unix_socket, "raw-" + std::to_string(payload)));
  if (!listener) return nullptr;
  // Must be read before the listener is moved into the serving thread's acceptor below.
  const std::string target = target_of(*listener->local_addr());
  ep->raw_service = std::make_unique<RawService>(payload);
  ::grpc::ServerBuilder builder;
  proto::apply_service_settings(builder);
  tovrel::rpc::apply_server_keepalive(builder);
  builder.RegisterService(ep->raw_service.get());
  ep->raw_server = builder.BuildAndStart();
  // The thread holds a bare pointer to the server, which stays valid because ~Endpoint joins the
  // thread before raw_server is released. The trigger is captured by copy and fired through the
  // endpoint's own member.
  ep->raw_thread =
      std::thread([server = ep->raw_server.get(), trigger = ep->raw_trigger,
                   acceptor = tovrel::rpc::make_acceptor(std::move(*listener))]() mutable {
        (void)tovrel::rpc::serve_until_shutdown(*server, std::move(acceptor), trigger,
                                                std::chrono::seconds(1));
      });
  ep->connect(target);
  return ep;
}

// Times strict ping-pong: one request is in flight at a time, so the figure is latency, not
// pipelined throughput.
void round_trips(benchmark::State& state, Endpoint* ep, std::size_t payload) {
  if (ep == nullptr) {
    state.SkipWithError("server did not start");
    return;
  }
  tovrel::pb::env::JoinRequest request;
  // The action is built once outside the loop and has the same size as the observation that comes
  // back, so both directions carry the payload.
  request.mutable_step()->mutable_action()->add_leaves(std::string(payload, '\x02'));
  tovrel::pb::env::JoinResponse response;
  std::uint64_t n = 0;
  for (auto _ : state) {
    request.set_request_id(std::to_string(++n));
    // The has_step test keeps an answer of another kind from being timed as a step. After
    // SkipWithError the loop has to be left at once.
    if (!ep->stream->Write(request) || !ep->stream->Read(&response) || !response.has_step()) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
}

constexpr std::size_t kPayloads[] = {16, 65536};

// Servers live for the whole run (one per kind, transport and payload).
std::map<std::string, std::unique_ptr<Endpoint>>& endpoints() {
  static std::map<std::string, std::unique_ptr<Endpoint>> m;
  return m;
}

// Starts a server on first use and reuses it in later rounds, under keys such as
// "pool/unix/65536". The start happens before the timed loop. A failed start leaves the slot null,
// so the next call tries again.
Endpoint* endpoint(const std::string& kind, bool unix_socket, std::size_t payload) {
  const std::string key = kind + (unix_socket ? "/unix/" : "/tcp/") + std::to_string(payload);
  auto& slot = endpoints()[key];
  if (!slot) {
    if (kind == "raw")
      slot = start_raw(unix_socket, payload);
    else
      slot = start_env(unix_socket, kind == "pool", payload);
  }
  return slot.get();
}

void bm_raw_tcp(benchmark::State& s) {
  const auto p = static_cast<std::size_t>(s.range(0));
  round_trips(s, endpoint("raw", false, p), p);
}
void bm_env_server_tcp(benchmark::State& s) {
  const auto p = static_cast<std::size_t>(s.range(0));
  round_trips(s, endpoint("inline", false, p), p);
}
// The pool variant differs from the inline one by the thread hand-off inside step, so comparing
// the two rows shows what that hand-off costs.
void bm_env_server_tcp_pool_env(benchmark::State& s) {
  const auto p = static_cast<std::size_t>(s.range(0));
  round_trips(s, endpoint("pool", false, p), p);
}
void bm_raw_unix(benchmark::State& s) {
  const auto p = static_cast<std::size_t>(s.range(0));
  round_trips(s, endpoint("raw", true, p), p);
}
void bm_env_server_unix(benchmark::State& s) {
  const auto p = static_cast<std::size_t>(s.range(0));
  round_trips(s, endpoint("inline", true, p), p);
}
void bm_env_server_unix_pool_env(benchmark::State& s) {
  const auto p = static_cast<std::size_t>(s.range(0));
  round_trips(s, endpoint("pool", true, p), p);
}

constexpr int kRounds = 7;
constexpr benchmark::IterationCount kIterations = 3000;

// Real time is used because much of a round trip is spent in other threads, which the calling
// thread's CPU time would miss. The fixed count gives each case equal work and becomes part of the
// reported name.
#define TOVREL_BENCH_CASE(fn) \
  BENCHMARK(fn)->Arg(16)->Arg(65536)->UseRealTime()->Iterations(kIterations)
TOVREL_BENCH_CASE(bm_raw_tcp);
TOVREL_BENCH_CASE(bm_env_server_tcp);
TOVREL_BENCH_CASE(bm_env_server_tcp_pool_env);
TOVREL_BENCH_CASE(bm_raw_unix);
TOVREL_BENCH_CASE(bm_env_server_unix);
TOVREL_BENCH_CASE(bm_env_server_unix_pool_env);

// "bm_env_server_tcp_pool_env/16/iterations:3000/real_time" -> "bm_raw_tcp/16/..."
std::string baseline_of(const std::string& name) {
  // Picks the baseline of the same socket kind and keeps everything from the first slash, so
  // payload and iteration count match too. The name must contain a slash, which the Arg calls
  // ensure; without one substr would throw.
  const bool unix_socket = name.find("unix") != std::string::npos;
  return (unix_socket ? "bm_raw_unix" : "bm_raw_tcp") + name.substr(name.find('/'));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tovrel::bench::RoundReporter reporter;
  const auto rounds = tovrel::bench::run_rounds(kRounds, reporter, [](const std::string& name) {
    // rfind with position 0 is a prefix test; baseline rows get no baseline of their own.
    return name.rfind("bm_raw", 0) == 0 ? std::nullopt
                                        : std::optional<std::string>(baseline_of(name));
  });
  // Closes the streams and stops the servers here, while the libraries are still up, instead of
  // during static destruction.
  endpoints().clear();
  benchmark::Shutdown();

  constexpr double kTarget = 1.5;
  std::printf(
      "\nStep round trips on one Join stream, %d rounds. Baseline: a raw gRPC C++\n"
      "bidirectional-stream round trip of the same payload over the same socket kind.\n"
      "Ratio = median over rounds of (time / baseline time of the same round):\n",
      kRounds);
  for (const auto& [name, ts] : rounds.times) {
    // Times are in nanoseconds, so dividing by 1000 prints microseconds: 85000 becomes 85.00.
    if (name.rfind("bm_raw", 0) == 0)
      std::printf("  %-48s median %8.2f us  (baseline)\n", name.c_str(),
                  tovrel::bench::median(ts) / 1000.0);
  }
  for (const auto& [name, rs] : rounds.ratios) {
    // The median is taken over ratios formed within a round, so load that slows one whole round
    // largely cancels out.
    const double ratio = tovrel::bench::median(rs);
    tovrel::bench::print_ratio(48, name, tovrel::bench::median(rounds.times.at(name)), ratio,
                               tovrel::bench::target_note(ratio, kTarget));
  }
  return 0;
}
