// The environment client against the real environment server (a fake
// Environment behind it), over TCP and a Unix-domain socket.
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/core/bound.hpp"
#include "tovrel/proto/pb.hpp"

#include "env_client_fixture.hpp"
#include "env_server_fixture.hpp"

namespace tovrel::rpc::env::testing {
namespace {

using namespace std::chrono_literals;

std::string client_target(const Served& s) {
  const auto& addr = *s.server->local_addr();
  if (const auto* t = std::get_if<TcpBind>(&addr))
    return "tcp://127.0.0.1:" + std::to_string(t->port);
  return "unix://" + std::get<UnixBind>(addr).path;
}

// The fake answers each step with the action's first leaf as its
// observation, so every caller can tell its own answer.
// A step abandoned by a stopped server may still be leaving `gate` when its
// test ends, so the step holds the gate too.
std::shared_ptr<FakeEnvironment> echo_env(std::uint32_t lanes, bool steps_lanes,
                                          std::shared_ptr<Gate> gate = nullptr) {
  auto env = std::make_shared<FakeEnvironment>(lanes, steps_lanes, spaces::AutoresetMode::SameStep);
  env->step_fn = [gate, lanes](const pb::env::StepRequest& r) {
    // Counting the rewards and echoing the leaf come after the wait, so a closed gate holds back
    // the whole answer. The wait has a limit, so a gate that stays shut delays a step by a minute
    // at most.
    if (gate) gate->wait(60s);
    pb::env::StepResponse out;
    // A request without lane indices stands for all lanes. With four lanes, no indices give four
    // rewards, while the single index 2 gives one.
    const int n = r.env_indices_size() > 0 ? r.env_indices_size() : static_cast<int>(lanes);
    for (int i = 0; i < n; ++i) out.add_rewards(1.0);
    // An action without leaves still produces one empty leaf, so reading leaves(0) of an answer
    // stays within range.
    out.mutable_observation()->add_leaves(r.action().leaves_size() > 0 ? r.action().leaves(0)
                                                                       : std::string());
    return EnvResult<pb::env::StepResponse>(
        EnvOutput<pb::env::StepResponse>{std::move(out), proto::EndpointPhases{}});
  };
  return env;
}

enum class Transport { Tcp, Unix };

// Runs each test body once per transport. The socket directory is a fixture member, so it outlives
// the servers and clients, which are locals of the test body.
class EnvClientOverTransport : public ::testing::TestWithParam<Transport> {
 protected:
  // The Unix variant uses one fixed file name per fixture, so a test that needs two servers must
  // end the first before it starts the second.
  Served serve(std::shared_ptr<FakeEnvironment> env, ServeOptions options = {}) {
    if (GetParam() == Transport::Unix)
      return Served::start(std::move(env), std::move(options), dir_.file("env.sock"));
    return Served::start(std::move(env), std::move(options));
  }
  TempDir dir_;
};

// Walks one client through its states in order, Connected, Ready, Closed, and checks at each what
// is refused. The fake's counters at the end show that the refused calls did not reach the
// environment.
TEST_P(EnvClientOverTransport, ConnectsHandshakesAndRunsEveryOperation) {
  Served s = serve(echo_env(2, false));
  auto client = EnvClient::connect_with_token(client_target(s), "");
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  EXPECT_EQ(client->address(), client_target(s));
  EXPECT_EQ(client->state(), ClientState::Connected);
  EXPECT_EQ(client->ensure_ready().error().to_string(), "client error: handshake not completed");
  // Refused by the client itself before the handshake. It also takes no request id, which is why
  // the first accepted step below is still number 1.
  EXPECT_EQ(client->step(step_with("x")).error().to_string(),
            "client error: handshake not completed");

  auto hs = client->handshake();
  ASSERT_TRUE(hs.has_value()) << hs.error().to_string();
  EXPECT_EQ(client->state(), ClientState::Ready);
  EXPECT_EQ(hs->env_contract.spec().id(), "FakeEnv-v0");
  EXPECT_EQ(hs->env_contract.num_envs(), 2u);
  EXPECT_EQ(hs->num_envs, 2u);
  EXPECT_EQ(hs->selected_workflow_edition, proto::kWorkflowEdition);
  EXPECT_EQ(hs->session_offer().editions, proto::supported_workflow_editions());
  EXPECT_TRUE(hs->capabilities.empty()) << "a vector endpoint announces no capability";
  EXPECT_EQ(s.env->steps.load(), 0) << "the handshake opens no stream and runs nothing";

  // A second handshake is refused and leaves the client ready.
  EXPECT_EQ(client->handshake().error().to_string(), "client error: not connected");
  EXPECT_EQ(client->state(), ClientState::Ready);

  auto stepped = client->start_step(step_with("hello"));
  ASSERT_TRUE(stepped.has_value()) << stepped.error().to_string();
  EXPECT_EQ(stepped->request_id(), "grpc-req-1");
  auto step = stepped->wait();
  ASSERT_TRUE(step.has_value()) << step.error().to_string();
  // The request lists no lanes, so the fake answers with one reward for each of its two.
  EXPECT_EQ(step->rewards_size(), 2);
  EXPECT_EQ(step->observation().leaves(0), "hello");
  EXPECT_TRUE(client->last_timing().endpoint_total_ns.has_value())
      << "the server measures its total";

  EXPECT_TRUE(client->reset(pb::env::ResetRequest()).has_value());
  EXPECT_TRUE(client->render(pb::env::RenderRequest()).has_value());
  // The step, the reset and the render took ids 1 to 3. The two refused handshake-time calls and
  // the second handshake took none.
  EXPECT_EQ(client->next_request_id(), "grpc-req-4");
  auto closed = client->close();
  ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
  EXPECT_EQ(client->state(), ClientState::Closed);
  EXPECT_EQ(client->close().error().to_string(), "client error: not connected");
  EXPECT_EQ(client->step(step_with("x")).error().to_string(), "client error: not connected");
  // Still one, although step was called three times: the call before the handshake and the one
  // after the close stopped in the client.
  EXPECT_EQ(s.env->steps.load(), 1);
  EXPECT_EQ(s.env->resets.load(), 1);
  EXPECT_EQ(s.env->renders.load(), 1);
}

// The counterpart of the vector endpoint above: here the fake steps single lanes, so the handshake
// announces that ability.
TEST_P(EnvClientOverTransport, LaneEndpointHandshakeCarriesSubsetStep) {
  Served s = serve(echo_env(3, true));
  auto client = EnvClient::connect_with_token(client_target(s), "");
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  auto hs = client->handshake();
  ASSERT_TRUE(hs.has_value()) << hs.error().to_string();
  // Compares the whole map, so an extra capability fails the test as much as a missing one.
  EXPECT_EQ(hs->capabilities, (proto::CapabilityMap{{"subset_step", "true"}}));
  EXPECT_TRUE(proto::has_capability(hs->capabilities, proto::kSubsetStepCapability));
  EXPECT_EQ(hs->num_envs, 3u);
}

// Sixteen threads share one client and one stream, 640 calls in all. Each payload names its thread
// and round, as in "caller-3-17", so an answer handed to the wrong caller shows up as a mismatch.
TEST_P(EnvClientOverTransport, ConcurrentCallersEachGetTheirOwnAnswer) {
  Served s = serve(echo_env(1, false));
  EnvClient client = ready_client(client_target(s));
  constexpr int kThreads = 16, kSteps = 40;
  std::mutex m;
  std::set<std::string> ids;
  std::atomic<int> mismatches{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while earlier threads are
    // still running. Everything else is shared by reference and must live until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) {
        const std::string payload = "caller-" + std::to_string(t) + "-" + std::to_string(i);
        auto call = client.start_step(step_with(payload));
        if (!call) {
          ++failures;
          continue;
        }
        {
          // Guards only the set of ids. The lock is released before the wait for the answer, as
          // holding it would make the callers take turns and hide the races this test is after.
          std::lock_guard g(m);
          ids.insert(call->request_id());
        }
        auto answer = call->wait();
        if (!answer) {
          ++failures;
        } else if (answer->observation().leaves(0) != payload) {
          ++mismatches;
        }
      }
    });
  }
  // After the joins the set can be read without its mutex.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  // A set drops duplicates, so a size of 640 means no id was given out twice. The loop below adds
  // that they run from 1 to 640 without a gap.
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kSteps));
  for (int n = 1; n <= kThreads * kSteps; ++n)
    EXPECT_TRUE(ids.count("grpc-req-" + std::to_string(n))) << n;
}

TEST_P(EnvClientOverTransport, CallersWaitingInShortSlicesHandTheReadingOnAndGetTheirOwnAnswers) {
  // Each waiter gives up its wait often (as a caller checking for signals
  // does): whoever reads at the moment hands the answers it reads to their
  // owners and the reading passes on when it leaves.
  Served s = serve(echo_env(4, true));
  EnvClient client = ready_client(client_target(s));
  constexpr int kThreads = 4, kSteps = 50;
  std::atomic<int> mismatches{0}, failures{0}, slices{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) {
        const std::string payload = "lane-" + std::to_string(t) + "-" + std::to_string(i);
        auto request = step_with(payload);
        // Each thread steps a lane of its own, 0 to 3, so the four calls in flight at a time name
        // different lanes.
        request.add_env_indices(static_cast<std::uint32_t>(t));
        auto call = client.start_step(std::move(request));
        if (!call) {
          ++failures;
          continue;
        }
        // Two layers: the outer optional stays empty while the call is still pending, and the
        // inner expected tells an answer from an error.
        std::optional<tl::expected<pb::env::StepResponse, Error>> answer;
        const auto limit = exec::deadline_after(30s);
        // A slice that runs out leaves the call intact, so the same call is waited on again. The
        // overall limit turns a lost answer into a counted failure instead of an endless loop.
        while (!answer && exec::Clock::now() < limit) {
          answer = call->wait_until(exec::deadline_after(std::chrono::microseconds(200)));
          ++slices;
        }
        // An empty optional means the 30 seconds passed, an empty expected means the call failed.
        // Both count as failures, and only a real answer is compared with the payload.
        if (!answer || !*answer) {
          ++failures;
        } else if ((*answer)->observation().leaves(0) != payload) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  // Each started call is waited on at least once, so 200 is the lower bound. It does not prove
  // that any wait was actually cut short.
  EXPECT_GE(slices.load(), kThreads * kSteps);
}

TEST_P(EnvClientOverTransport, ASecondSessionIsRefusedWhenItOpens) {
  Served s = serve(echo_env(1, false));
  EnvClient first = ready_client(client_target(s));
  // The step matters: a handshake opens no stream, so only this makes the first client's session
  // the active one.
  ASSERT_TRUE(first.step(step_with("a")).has_value());

  // Connecting and shaking hands succeed even while another session is active. The refusal comes
  // only with the stream.
  EnvClient second = ready_client(client_target(s));
  auto opened = second.ensure_join_stream();
  ASSERT_FALSE(opened.has_value());
  const Error refused = opened.error();
  ASSERT_TRUE(std::holds_alternative<TransportError>(refused.kind));
  const auto& status =
      std::get<TransportError::Status>(std::get<TransportError>(refused.kind).kind);
  EXPECT_EQ(status.code, ::grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(
      status.message,
      "environment already has an active Join session; only one client may be connected at a time");
  EXPECT_FALSE(second.shared()->stream().has_value()) << "nothing is stored on failure";
  // The failed open was not stored, so this step tries to open the stream again and meets the same
  // refusal.
  EXPECT_EQ(second.step(step_with("b")).error(), refused);
  EXPECT_EQ(second.next_request_id(), "grpc-req-1") << "a refused open takes no request id";

  // Once the first session is over, the same client may open its stream.
  ASSERT_TRUE(first.close().has_value());
  // Polled rather than tried once, as the server may release the first session a little after the
  // client's close returns.
  ASSERT_TRUE(eventually([&] { return second.ensure_join_stream().has_value(); }));
  auto step = second.step(step_with("b"));
  ASSERT_TRUE(step.has_value()) << step.error().to_string();
  EXPECT_EQ(step->observation().leaves(0), "b");
}

TEST_P(EnvClientOverTransport, EveryWaiterFailsAtOnceWhenTheServerGoesAway) {
  auto gate = std::make_shared<Gate>();
  constexpr int kLanes = 6;
  ServeOptions options;
  // The steps are stuck at the gate and cannot finish within the drain, so a long limit would only
  // slow the test down.
  options.drain_timeout = 50ms;
  Served s = serve(echo_env(kLanes, true, gate), options);
  EnvClient client = ready_client(client_target(s));

  std::vector<PendingCall<pb::env::StepResponse>> calls;
  for (std::uint32_t lane = 0; lane < kLanes; ++lane) {
    auto request = step_with("lane");
    request.add_env_indices(lane);
    auto call = client.start_step(std::move(request));
    ASSERT_TRUE(call.has_value()) << call.error().to_string();
    calls.push_back(std::move(*call));
  }
  // All six steps must be inside the environment before the shutdown, so that each waiter has a
  // request the server has accepted but not answered.
  ASSERT_TRUE(eventually([&] { return s.env->steps.load() == kLanes; }));
  // The log is shared by the whole process. Clearing it here makes the counts below cover only
  // what the shutdown causes.
  LogCapture::get().clear();
  s.server->shutdown("test");

  std::vector<Error> errors;
  for (auto& call : calls) {
    // An empty result means the waiter was still pending after 30 seconds. A filled one must hold
    // an error, since no step can have answered yet.
    auto got = call.wait_until(exec::deadline_after(30s));
    ASSERT_TRUE(got.has_value()) << "a waiter was left hanging";
    ASSERT_FALSE(got->has_value());
    errors.push_back(got->error());
  }
  // Opened only after every waiter has its error, which shows that the failures came from the
  // stream's end and not from steps completing.
  gate->open();
  for (const auto& e : errors) EXPECT_EQ(e, errors.front()) << e.to_string();
  // The waiters get the cause that ended the stream, not the plain "connection closed" that a
  // later call gets.
  EXPECT_NE(errors.front(), Error::transport(TransportError::ConnectionClosed{}))
      << errors.front().to_string();
  // The stream's end is logged once, while each of the six pending calls logs its own error
  // status.
  EXPECT_EQ(LogCapture::get().count("join stream error from env server"), 1u);
  EXPECT_EQ(LogCapture::get().count("env join stream returned an error status"),
            static_cast<std::size_t>(kLanes));

  // The stream is over for good: no new Join, a clear error at once.
  auto later = client.step(step_with("late"));
  EXPECT_EQ(later.error().to_string(), "transport error: connection closed");
  EXPECT_EQ(LogCapture::get().count("env join stream already ended; cannot send request"), 1u);
  (void)s.server->wait();
}

TEST_P(EnvClientOverTransport, TheRequestChannelHoldsThirtyTwoRequestsAndThenSendersWait) {
  // The vector endpoint reads the next request only after answering the
  // last, so with its step blocked the transport fills up, then the channel.
  auto gate = std::make_shared<Gate>();
  Served s = serve(echo_env(1, false, gate));
  EnvClient client = ready_client(client_target(s));
  // Opens the stream before any step is sent, so that its request channel can be watched from the
  // test thread.
  ASSERT_TRUE(client.ensure_join_stream().has_value());
  auto stream = *client.shared()->stream();

  constexpr int kCallers = 96;
  // One mebibyte per request, so that a few requests fill the transport's buffers and 96 callers
  // are enough to fill the channel behind them too.
  const std::string big(1 << 20, 'x');
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&, t] {
      std::string payload = big;
      // Writes the caller's number over the first eight characters, so the length stays the same
      // while each payload is unique: caller 7 sends "00000007" followed by x's.
      payload.replace(0, 8, fmt::format("{:08}", t));
      auto answer = client.step(step_with(payload));
      if (answer && answer->observation().leaves(0) == payload) ++ok;
    });
  }
  const bool filled = eventually(
      [&] {
        // A full channel alone could be a passing state. A sender waiting at the same time shows
        // that the limit really holds callers back.
        return stream.requests->queued() == kRequestChannelCapacity &&
               stream.requests->waiting_senders() > 0;
      },
      60s);
  // Must not be an ASSERT: returning here would destroy threads that are still joinable, which
  // ends the process, and would leave the gate shut.
  EXPECT_TRUE(filled) << "queued " << stream.requests->queued() << ", waiting "
                      << stream.requests->waiting_senders();
  EXPECT_LE(stream.requests->queued(), kRequestChannelCapacity);
  gate->open();
  for (auto& th : threads) th.join();
  // Senders that had to wait are delayed, not dropped: each of the 96 gets the answer to its own
  // payload.
  EXPECT_EQ(ok.load(), kCallers);
  EXPECT_EQ(stream.requests->queued(), 0u);
}

TEST_P(EnvClientOverTransport, TheEndpointTokenIsCheckedByTheServer) {
  ServeOptions options;
  options.token = "s3cret";
  Served s = serve(echo_env(1, false), options);
  auto stranger = EnvClient::connect_with_token(client_target(s), "");
  // Connecting succeeds without the right token, because the token is first checked at the
  // handshake.
  ASSERT_TRUE(stranger.has_value());
  EXPECT_EQ(stranger->handshake().error().to_string(),
            "transport error: grpc status Unauthenticated: invalid env token");
  // The refused handshake leaves the client connected but not ready.
  EXPECT_EQ(stranger->state(), ClientState::Connected);

  EnvClient client = ready_client(client_target(s), "s3cret");
  EXPECT_TRUE(client.step(step_with("a")).has_value());
}

TEST_P(EnvClientOverTransport, RemoteShutdownIsAskedOutsideTheStream) {
  {
    // The inner block ends this server before the next one starts, since over Unix both use the
    // same socket file.
    Served s = serve(echo_env(1, false));
    EnvClient client = ready_client(client_target(s));
    auto refused = client.shutdown("please");
    ASSERT_TRUE(refused.has_value()) << refused.error().to_string();
    // A server that does not allow remote shutdown answers false. That is a normal answer, not an
    // error, and the client stays usable.
    EXPECT_FALSE(*refused);
    EXPECT_EQ(client.state(), ClientState::Ready);
    EXPECT_TRUE(client.step(step_with("still here")).has_value());
  }
  ServeOptions options;
  options.allow_remote_shutdown = true;
  Served s = serve(echo_env(1, false), options);
  EnvClient client = ready_client(client_target(s));
  // Opens the stream first, so the shutdown is asked while a Join session is active.
  ASSERT_TRUE(client.step(step_with("a")).has_value());
  auto accepted = client.shutdown("maintenance");
  ASSERT_TRUE(accepted.has_value()) << accepted.error().to_string();
  EXPECT_TRUE(*accepted);
  // An accepted shutdown closes the client as well, so both calls below are refused without a
  // close() in between.
  EXPECT_EQ(client.state(), ClientState::Closed);
  EXPECT_EQ(s.server->trigger().reason(), std::optional<std::string>("maintenance"));
  EXPECT_EQ(client.step(step_with("b")).error().to_string(), "client error: not connected");
  EXPECT_EQ(client.shutdown("again").error().to_string(), "client error: not connected");
}

INSTANTIATE_TEST_SUITE_P(Transports, EnvClientOverTransport,
                         ::testing::Values(Transport::Tcp, Transport::Unix), [](const auto& info) {
                           // The name becomes the suffix of each test's name. GoogleTest requires
                           // these to be unique and free of spaces and dashes.
                           return info.param == Transport::Tcp ? "Tcp" : "Unix";
                         });

TEST(EnvClientConnect, ARefusedPortFailsFast) {
  std::uint16_t port = 0;
  {
    // Port 0 lets the system pick a free port. Closing the listener at the end of the block then
    // leaves a port that was just free, rather than a fixed one that might be in use.
    auto listener = service::BoundListener::bind_tcp("127.0.0.1", 0);
    ASSERT_TRUE(listener.has_value());
    port = std::get<TcpBind>(*listener->local_addr()).port;
  }  // closed: nothing listens there now
  const auto start = std::chrono::steady_clock::now();
  auto client = EnvClient::connect_with_token("tcp://127.0.0.1:" + std::to_string(port), "");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(client.has_value());
  const auto* transport = std::get_if<TransportError>(&client.error().kind);
  ASSERT_NE(transport, nullptr) << client.error().to_string();
  ASSERT_TRUE(std::holds_alternative<TransportError::ConnectFailed>(transport->kind))
      << client.error().to_string();
  // Nothing of the cause (a refused connection) is kept.
  EXPECT_EQ(client.error().to_string(), "transport error: failed to connect: transport error");
  EXPECT_LT(elapsed, 5s) << "a refused connection must not wait for the connect limit";
}

TEST(EnvClientConnect, AMissingUnixSocketFailsUntilTheServerIsThere) {
  TempDir dir;
  const std::string path = dir.file("late.sock");
  auto early = EnvClient::connect_with_token("unix://" + path, "");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), Error::transport(TransportError::ConnectFailed{"transport error"}))
      << early.error().to_string();

  // The failed attempt left no client to reuse, so once the server has created the socket file a
  // new connect is made to the same path.
  Served s = Served::start(echo_env(1, false), {}, path);
  auto client = EnvClient::connect_with_token("unix://" + path, "");
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  EXPECT_EQ(client->address(), "unix://" + path);
  ASSERT_TRUE(client->handshake().has_value());
  EXPECT_TRUE(client->step(step_with("a")).has_value());
}

TEST(EnvClientConnect, AUnixPathLongerThanASocketAddressFailsTheConnect) {
  TempDir dir;
  const std::string base = dir.file("s");
  // Keeps the subtraction below from wrapping: the sizes are unsigned, and a base longer than 107
  // would ask for an enormous string.
  ASSERT_LT(base.size(), 100U);
  // sun_path holds 108 bytes with the terminating NUL: 107 fit, 108 do not.
  const std::string fits = base + std::string(107 - base.size(), 'a');
  const std::string too_long = fits + "a";
  // Both connects fail with the same kind of error for different reasons: nothing listens at the
  // path that fits, and the longer one cannot be put in a socket address at all.
  for (const auto& path : {fits, too_long}) {
    auto client = EnvClient::connect_with_token("unix://" + path, "");
    ASSERT_FALSE(client.has_value()) << path.size();
    const auto* transport = std::get_if<TransportError>(&client.error().kind);
    ASSERT_NE(transport, nullptr) << client.error().to_string();
    EXPECT_TRUE(std::holds_alternative<TransportError::ConnectFailed>(transport->kind))
        << client.error().to_string();
  }
  EXPECT_EQ(EnvClient::connect_with_token("unix://" + too_long, "").error().to_string(),
            "transport error: failed to connect: transport error");
}

TEST(EnvClientConnect, TheEndpointDialledIsTheOneWritten) {
  // Characters a URI gives a meaning to are part of the socket's file name.
  TempDir dir;
  // Read as a URI, this name would be cut at the question mark or the hash, and "%41" would turn
  // into "A". The client would then look for a file the server did not create.
  const std::string path = dir.file("a?b#c%41 d.sock");
  Served unix_served = Served::start(echo_env(1, false), {}, path);
  auto client = EnvClient::connect_with_token("unix://" + path, "");
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  ASSERT_TRUE(client->handshake().has_value());
  EXPECT_TRUE(client->step(step_with("a")).has_value());

  // Nor do they cut or change a host and port: these name no endpoint that
  // listens, whatever the served port.
  Served tcp_served = Served::start(echo_env(1, false));
  const std::string port = std::to_string(std::get<TcpBind>(*tcp_served.server->local_addr()).port);
  // Cutting the first target at the question mark, or decoding "%2E" to a dot in the second, would
  // leave the address of the running server, and the connect would succeed. Its failure shows that
  // neither happens.
  for (const auto& target : {"127.0.0.1:" + port + "?x:1", "127.0.0%2E1:" + port}) {
    auto other = EnvClient::connect_with_token(target, "");
    ASSERT_FALSE(other.has_value()) << target;
    const auto* transport = std::get_if<TransportError>(&other.error().kind);
    ASSERT_NE(transport, nullptr) << other.error().to_string();
    EXPECT_TRUE(std::holds_alternative<TransportError::ConnectFailed>(transport->kind))
        << target << ": " << other.error().to_string();
  }
}

TEST(EnvClientConnect, MalformedTargetsFailWithTheParsersError) {
  EXPECT_EQ(EnvClient::connect_with_token("", "").error(), Error::invalid_address("empty address"));
  // An address of blanks alone counts as empty and gets the same error.
  EXPECT_EQ(EnvClient::connect_with_token("  ", "").error(),
            Error::invalid_address("empty address"));
  auto https = EnvClient::connect_with_token("https://example.com:443", "");
  ASSERT_FALSE(https.has_value());
  // An https target fails with a transport error, unlike the empty addresses above, which are
  // invalid addresses.
  EXPECT_TRUE(std::holds_alternative<TransportError>(https.error().kind));
}

}  // namespace
}  // namespace tovrel::rpc::env::testing
