/*
 * Lets tests script an environment's answers and drive them either directly or over a real gRPC
 * connection. A request that reaches the fake is counted, then its script runs on the fake's own
 * runtime and the answer comes back through a one-shot channel. The served fixture binds a
 * listener, creates and starts the server, and then connects a channel and stub to the address the
 * server reports; its destructor shuts the server down and waits for it. On top of the stub, the
 * stream client numbers its requests and reads responses in order, and small builders make the
 * request messages. Scripts and phases are plain members without a lock, so set them while no
 * operation is running.
 */
#pragma once
// A scriptable fake Environment and a served-environment fixture (listener,
// EnvServer on a background thread, a client stub) for the environment
// server tests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "tovrel/core/bound.hpp"
#include "tovrel/exec/runtime.hpp"
#include "tovrel/grpc/env/server.hpp"
#include "tovrel/proto/handshake.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/proto/services.hpp"
#include "tovrel/spaces/builders.hpp"

#include "support/temp_dir.hpp"

namespace tovrel::rpc::env::testing {

// A latch that tests open to let blocked environment calls go on.
class Gate {
 public:
  // Opening is permanent, as nothing shuts the gate again. All waiters are woken, since several
  // blocked calls may share one gate.
  void open() {
    std::lock_guard g(m_);
    open_ = true;
    cv_.notify_all();
  }
  // False when it stayed shut for `limit`.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(m_);
    // The predicate covers both spurious wakeups and a gate opened before the wait began. On a
    // timeout the result is the value of open_ at that moment.
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }
  bool is_open() {
    std::lock_guard g(m_);
    return open_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline spaces::EnvContract make_contract(std::uint32_t lanes, spaces::AutoresetMode mode) {
  spaces::EnvContract c;
  c.num_envs = 1;  // the lane count is announced by the server, not the contract
  c.id = "FakeEnv-v0";
  c.observation_space =
      *spaces::BoxSpaceBuilder{{2}, spaces::UniformBounds{-1.0, 1.0}, spaces::DType::Float32}
           .build();
  c.action_space = *spaces::DiscreteBuilder{3}.build();
  c.autoreset_mode = mode;
  (void)lanes;
  return c;
}

// Every operation runs on the fake's own blocking pool through a script the
// test may replace. The default step answers one reward of 1.0 per lane
// (lane index order) with nothing done; reset and render answer empty.
class FakeEnvironment : public Environment {
 public:
  using StepFn = std::function<EnvResult<pb::env::StepResponse>(const pb::env::StepRequest&)>;
  using ResetFn = std::function<EnvResult<pb::env::ResetResponse>(const pb::env::ResetRequest&)>;
  using RenderFn = std::function<EnvResult<pb::env::RenderResponse>(const pb::env::RenderRequest&)>;

  // The default scripts capture `this` and read lanes_ and phases when they run, so a test can
  // still change phases after construction.
  FakeEnvironment(std::uint32_t lanes, bool steps_lanes,
                  spaces::AutoresetMode mode = spaces::AutoresetMode::NextStep)
      : lanes_(lanes), steps_lanes_(steps_lanes), contract_(make_contract(lanes, mode)) {
    exec::RuntimeOptions o;
    o.name = "fake-env";
    o.worker_threads = 1;
    rt_ = std::move(*exec::Runtime::create(o));
    step_fn = [this](const pb::env::StepRequest& r) {
      pb::env::StepResponse out;
      // Listed lanes decide the size of the answer: {2, 0} gives two rewards, and an empty list
      // means all lanes.
      const int n = r.env_indices_size() > 0 ? r.env_indices_size() : static_cast<int>(lanes_);
      for (int i = 0; i < n; ++i) out.add_rewards(1.0);
      // Eight zero bytes per lane match the contract's observation, two Float32 values of four
      // bytes.
      out.mutable_observation()->add_leaves(std::string(8 * n, '\0'));
      return EnvResult<pb::env::StepResponse>(
          EnvOutput<pb::env::StepResponse>{std::move(out), phases});
    };
    reset_fn = [this](const pb::env::ResetRequest&) {
      return EnvResult<pb::env::ResetResponse>(
          EnvOutput<pb::env::ResetResponse>{pb::env::ResetResponse(), phases});
    };
    render_fn = [this](const pb::env::RenderRequest&) {
      return EnvResult<pb::env::RenderResponse>(
          EnvOutput<pb::env::RenderResponse>{pb::env::RenderResponse(), phases});
    };
  }
  // Drops the runtime while the members that the scripts reach through `this` still exist.
  ~FakeEnvironment() override { rt_.reset(); }

  EnvFuture<pb::env::StepResponse> step(pb::env::StepRequest request) override {
    // Counted on the calling thread before the script is queued, so a count of 0 proves that a
    // refused request never got here.
    ++steps;
    return run(step_fn, std::move(request));
  }
  EnvFuture<pb::env::ResetResponse> reset(pb::env::ResetRequest request) override {
    ++resets;
    return run(reset_fn, std::move(request));
  }
  EnvFuture<pb::env::RenderResponse> render(pb::env::RenderRequest request) override {
    ++renders;
    return run(render_fn, std::move(request));
  }
  // Answers at once without the pool and reports no episodes. The count lets tests check whether
  // anyone closed the environment.
  CloseFuture close() override {
    ++closes;
    return ready_future(CloseResult(std::vector<pb::env::EpisodeMetadata>{}));
  }
  const spaces::EnvContract& contract() const override { return contract_; }
  std::uint64_t lane_count() const override { return lanes_; }
  bool steps_lanes() const override { return steps_lanes_; }

  StepFn step_fn;
  ResetFn reset_fn;
  RenderFn render_fn;
  proto::EndpointPhases phases{};
  std::atomic<int> steps{0}, resets{0}, renders{0}, closes{0};

 private:
  // Copies the script into the task, so replacing the member later does not affect a call already
  // queued. The result type follows from the script's return type, which lets the three operations
  // share this code.
  template <class Fn, class Req, class Result = std::invoke_result_t<const Fn&, const Req&>>
  exec::OneShotReceiver<Result> run(const Fn& fn, Req request) {
    auto [tx, rx] = exec::OneShot<Result>::make();
    // The lambda is mutable because sending needs a non-const sender. A failed send is ignored, as
    // the caller may have given up its receiver.
    rt_->spawn_blocking([fn, request = std::move(request), tx = std::move(tx)]() mutable {
      (void)tx.send(fn(request));
    });
    // The move must be written out: rx is a structured binding, which a return statement does not
    // move by itself.
    return std::move(rx);
  }

  std::uint32_t lanes_;
  bool steps_lanes_;
  spaces::EnvContract contract_;
  std::unique_ptr<exec::Runtime> rt_;
};

using ::tovrel::test_support::TempDir;

// Builds a gRPC target from the bound address: host and port for TCP, or the `unix:` scheme with
// the socket path.
inline std::string target_uri(const BindTarget& addr) {
  if (const auto* t = std::get_if<TcpBind>(&addr)) return "127.0.0.1:" + std::to_string(t->port);
  return "unix:" + std::get<UnixBind>(addr).path;
}

inline std::shared_ptr<::grpc::Channel> make_channel(const std::string& target) {
  ::grpc::ChannelArguments args;
  // Uses the project's own channel settings, so test clients connect with the same options as the
  // library applies.
  proto::apply_channel_settings(args);
  return ::grpc::CreateCustomChannel(target, ::grpc::InsecureChannelCredentials(), args);
}

// A served fake environment on 127.0.0.1 port 0 (or a Unix socket).
struct Served {
  // The environment is declared before the server and so is destroyed after it.
  std::shared_ptr<FakeEnvironment> env;
  std::unique_ptr<EnvServer> server;
  std::string target;
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<pb::env::EnvService::Stub> stub;

  // The order matters: port 0 lets the system choose a port, so the target can be known only from
  // the server once it holds the bound listener. The channel is made after the server has started.
  static Served start(std::shared_ptr<FakeEnvironment> env, ServeOptions options = {},
                      std::optional<std::string> unix_path = std::nullopt) {
    Served s;
    s.env = std::move(env);
    auto listener = unix_path ? service::BoundListener::bind_unix(*unix_path)
                              : service::BoundListener::bind_tcp("127.0.0.1", 0);
    EXPECT_TRUE(listener.has_value());
    auto server = EnvServer::create(s.env, make_acceptor(std::move(*listener)), std::move(options));
    EXPECT_TRUE(server.has_value());
    s.server = std::move(*server);
    s.target = target_uri(*s.server->local_addr());
    EXPECT_TRUE(s.server->start().has_value());
    s.channel = make_channel(s.target);
    s.stub = pb::env::EnvService::NewStub(s.channel);
    return s;
  }

  ~Served() {
    // A moved-from fixture holds a null server, so the shutdown runs once, in the object that ends
    // up owning it.
    if (server) {
      server->shutdown("test end");
      (void)server->wait();
    }
  }
  Served() = default;
  // The destructor above suppresses the implicit moves, which start() and the tests that store the
  // result need.
  Served(Served&&) = default;
  Served& operator=(Served&&) = default;
};

inline pb::env::HandshakeRequest handshake_request(
    std::string_view generation = proto::kProtocolGeneration) {
  pb::env::HandshakeRequest r;
  *r.mutable_base() = proto::core_handshake_request("tovrel-test", std::vector<std::string>{});
  // Overwrites the generation set by the core request, so a test can offer one the server does not
  // speak.
  r.mutable_base()->set_protocol_generation(std::string(generation));
  return r;
}

// A client context with the wait-for-ready semantics the tests need and a
// generous bound.
inline std::unique_ptr<::grpc::ClientContext> client_context(
    std::string_view token = {}, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // Held by pointer because a ClientContext can be neither copied nor moved.
  auto ctx = std::make_unique<::grpc::ClientContext>();
  // Calls wait for the connection instead of failing at once while the server comes up. The
  // deadline below keeps that wait finite.
  ctx->set_wait_for_ready(true);
  ctx->set_deadline(std::chrono::system_clock::now() + limit);
  if (!token.empty()) ctx->AddMetadata("authorization", std::string(token));
  return ctx;
}

// A Join stream opened by a test.
struct JoinClient {
  // Declared before the stream, so it is destroyed after it: gRPC needs the context to outlive the
  // call.
  std::unique_ptr<::grpc::ClientContext> ctx;
  std::unique_ptr<::grpc::ClientReaderWriter<pb::env::JoinRequest, pb::env::JoinResponse>> stream;
  int next_id = 0;

  static JoinClient open(pb::env::EnvService::Stub& stub, std::string_view token = {}) {
    JoinClient c;
    c.ctx = client_context(token, std::chrono::seconds(60));
    c.stream = stub.Join(c.ctx.get());
    // Blocks until the server's initial metadata arrives or the call fails, so the stream is past
    // its opening when open() returns.
    c.stream->WaitForInitialMetadata();
    return c;
  }

  std::string send(pb::env::JoinRequest request) {
    // Replaces any id the caller set. The first request becomes req-1, the next req-2, and the id
    // is returned so that a test can match responses to requests.
    request.set_request_id("req-" + std::to_string(++next_id));
    std::string id = request.request_id();
    EXPECT_TRUE(stream->Write(request));
    return id;
  }

  pb::env::JoinResponse recv() {
    pb::env::JoinResponse r;
    EXPECT_TRUE(stream->Read(&r));
    return r;
  }

  // Takes the next response as the answer, so use it only when no earlier request is still waiting
  // for one.
  pb::env::JoinResponse call(pb::env::JoinRequest request) {
    send(std::move(request));
    return recv();
  }

  ::grpc::Status finish() {
    // Half-closes first so the server sees the end of requests, then reads what is left, because
    // Finish expects the incoming messages to have been drained.
    stream->WritesDone();
    pb::env::JoinResponse ignored;
    while (stream->Read(&ignored)) {
    }
    return stream->Finish();
  }
};

// No lanes means a step of the whole environment, and a timeout of 0 means no deadline.
inline pb::env::JoinRequest step_request(std::vector<std::uint32_t> lanes = {},
                                         std::uint64_t timeout_ms = 0) {
  pb::env::JoinRequest r;
  auto* s = r.mutable_step();
  for (auto l : lanes) s->add_env_indices(l);
  s->set_timeout_ms(timeout_ms);
  return r;
}

// The three lists are copied as given, without a check that their lengths agree, so tests can
// build mismatched requests too.
inline pb::env::JoinRequest reset_request(std::vector<std::uint32_t> lanes = {},
                                          std::vector<std::int64_t> seeds = {},
                                          std::vector<std::string> ids = {}) {
  pb::env::JoinRequest r;
  auto* s = r.mutable_reset();
  for (auto l : lanes) s->add_env_indices(l);
  for (auto v : seeds) s->add_seeds(v);
  for (auto& i : ids) s->add_episode_ids(i);
  return r;
}

}  // namespace tovrel::rpc::env::testing
