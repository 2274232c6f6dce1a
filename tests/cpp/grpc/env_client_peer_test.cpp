// The environment client against a scripted EnvService peer: answers the
// real server never gives (malformed handshakes, wrong kinds, unknown ids,
// streams that end or fail with requests pending) and what the client puts
// on the wire.
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/grpc/channel.hpp"
#include "tovrel/proto/pb.hpp"

#include "env_client_fixture.hpp"
#include "env_server_fixture.hpp"
#include "socket_probe.hpp"

namespace tovrel::rpc::env::testing {
namespace {

using namespace std::chrono_literals;

// Each test gets a peer of its own. connect() stops before the handshake and ready() goes through
// it, so a test that changes on_handshake must do so before calling ready().
class EnvClientPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log capture is shared by the whole binary, so lines of earlier tests would otherwise
    // spoil the counts checked here.
    LogCapture::get().clear();
    peer_.start();
  }
  ScriptedPeer& peer() { return peer_.peer; }
  EnvClient connect(std::string_view token = {}) {
    auto client = EnvClient::connect_with_token(peer_.target(), token);
    EXPECT_TRUE(client.has_value()) << client.error().to_string();
    return std::move(*client);
  }
  EnvClient ready(std::string_view token = {}) { return ready_client(peer_.target(), token); }

  PeerServer peer_;
};

// ---------------------------------------------------------------------------
// Handshake

struct HandshakeCase {
  // Becomes the suffix of the test's name, for which gtest accepts only letters, digits and
  // underscores.
  std::string name;
  // Applied to an otherwise good answer, so the client can object only to what the case changed.
  std::function<void(pb::env::HandshakeResponse&)> edit;
  std::string error;
};

class EnvClientHandshakeChecks : public EnvClientPeer,
                                 public ::testing::WithParamInterface<HandshakeCase> {};

// Beyond the error text, this pins what a refused answer leaves behind: a client that is still
// Connected, refuses steps by itself and can complete a later handshake.
TEST_P(EnvClientHandshakeChecks, RefusesTheAnswerAndStaysConnected) {
  const HandshakeCase& c = GetParam();
  // The case is captured by reference, which holds because gtest keeps the parameter alive for the
  // whole test.
  peer().on_handshake = [&c](const pb::env::HandshakeRequest&, pb::env::HandshakeResponse* out) {
    *out = good_handshake();
    c.edit(*out);
    return ::grpc::Status::OK;
  };
  EnvClient client = connect();
  auto hs = client.handshake();
  ASSERT_FALSE(hs.has_value());
  EXPECT_EQ(hs.error().to_string(), c.error);
  // The RPC itself ended OK and only its content was refused, hence a protocol error and not a
  // transport error.
  EXPECT_TRUE(std::holds_alternative<ProtocolError>(hs.error().kind));
  EXPECT_EQ(client.state(), ClientState::Connected);
  EXPECT_EQ(client.step(step_with("x")).error().to_string(),
            "client error: handshake not completed");

  // The same client may try again.
  peer().on_handshake = [](const pb::env::HandshakeRequest&, pb::env::HandshakeResponse* out) {
    *out = good_handshake();
    return ::grpc::Status::OK;
  };
  EXPECT_TRUE(client.handshake().has_value());
  EXPECT_EQ(client.state(), ClientState::Ready);
}

// Shared by the cases below; the reason follows it. When the endpoint refuses without a message
// nothing follows, so that text ends with the colon and the space.
const std::string kFailed = "protocol error: handshake failed: ";

INSTANTIATE_TEST_SUITE_P(
    Answers, EnvClientHandshakeChecks,
    ::testing::Values(
        HandshakeCase{"MissingBase", [](pb::env::HandshakeResponse& r) { r.clear_base(); },
                      kFailed + "handshake response missing base"},
        HandshakeCase{"Incompatible",
                      [](pb::env::HandshakeResponse& r) {
                        // The endpoint's own message is passed on word for word as the reason.
                        r.mutable_base()->set_compatible(false);
                        r.mutable_base()->set_error_message("protocol generation x not compatible");
                      },
                      kFailed + "protocol generation x not compatible"},
        HandshakeCase{
            "IncompatibleWithoutMessage",
            [](pb::env::HandshakeResponse& r) { r.mutable_base()->set_compatible(false); },
            kFailed},
        HandshakeCase{"IncompatibleContractNotExamined",
                      [](pb::env::HandshakeResponse& r) {
                        // Two defects at once: the answer says incompatible and its contract lacks
                        // a spec. The expected text names only the first, so compatibility is
                        // decided before the contract is looked at.
                        r.mutable_base()->set_compatible(false);
                        r.mutable_base()->set_error_message("no");
                        r.mutable_env_contract()->clear_spec();
                      },
                      kFailed + "no"},
        HandshakeCase{"NoContract", [](pb::env::HandshakeResponse& r) { r.clear_env_contract(); },
                      kFailed + "no env_contract in response"},
        HandshakeCase{"NoSpec",
                      [](pb::env::HandshakeResponse& r) { r.mutable_env_contract()->clear_spec(); },
                      kFailed + "env_contract missing spec"},
        HandshakeCase{"NoSpaces",
                      [](pb::env::HandshakeResponse& r) {
                        // Both spaces are missing, yet only the observation space is reported: it
                        // is checked first, and the first finding ends the check.
                        r.mutable_env_contract()->mutable_spec()->clear_observation_space();
                        r.mutable_env_contract()->mutable_spec()->clear_action_space();
                      },
                      kFailed + "env_contract missing observation_space"},
        HandshakeCase{"NoActionSpace",
                      [](pb::env::HandshakeResponse& r) {
                        r.mutable_env_contract()->mutable_spec()->clear_action_space();
                      },
                      kFailed + "env_contract missing action_space"},
        HandshakeCase{
            "OtherEditions",
            [](pb::env::HandshakeResponse& r) {
              // The expected text lists the offers in the order received. It also spells out the
              // edition this build supports, so the literal has to change together with that
              // edition.
              r.mutable_base()->clear_supported_workflow_editions();
              r.mutable_base()->add_supported_workflow_editions("2025.01");
              r.mutable_base()->add_supported_workflow_editions("2025.02");
            },
            kFailed +
                "no mutual workflow edition with the env: env offered [2025.01, 2025.02], this "
                "runtime supports [2026.06-0.1.0-rc.10]"},
        HandshakeCase{
            "MoreLanesThanAClientTakes",
            [](pb::env::HandshakeResponse& r) { r.mutable_env_contract()->set_num_envs(65'537); },
            kFailed + "env announced num_envs=65537, above the 65536 lanes a client "
                      "takes"},
        HandshakeCase{"LanesNoAnswerCouldCarry",
                      [](pb::env::HandshakeResponse& r) {
                        // 4 MB observations (float32): 100 lanes need 400 MB in one answer.
                        auto* obs =
                            r.mutable_env_contract()->mutable_spec()->mutable_observation_space();
                        // One lane needs 1,000,000 x 4 = 4,000,000 bytes, which would fit. A
                        // hundred need 400,000,000, and the expected minimum of 400001000 adds
                        // 1,000 to that, well above the limit of 268435456.
                        obs->set_shape(0, 1'000'000);
                        obs->set_dtype(pb::spaces::DTYPE_FLOAT32);
                        r.mutable_env_contract()->set_num_envs(100);
                      },
                      kFailed + "env announced num_envs=100: one answer for that many lanes takes "
                                "at least 400001000 bytes, above the 268435456-byte message "
                                "limit"},
        HandshakeCase{// A hostile endpoint's million editions, one of them huge: the
                      // error lists the first few, each cut, and counts the rest.
                      "MillionsOfEditions",
                      [](pb::env::HandshakeResponse& r) {
                        r.mutable_base()->clear_supported_workflow_editions();
                        // With the million below, 1,000,001 editions are offered. The text shows
                        // 16 of them, this one cut from 2000 to 1024 characters and then fifteen
                        // short ones, which leaves 1,000,001 - 16 = 999,985 as "more".
                        r.mutable_base()->add_supported_workflow_editions(std::string(2000, 'e'));
                        for (int i = 0; i < 1'000'000; ++i)
                          r.mutable_base()->add_supported_workflow_editions("2025.01");
                      },
                      kFailed + "no mutual workflow edition with the env: env offered [" +
                          std::string(1024, 'e') + "... (2000 bytes)" +
                          [] {
                            // The fifteen short editions that are listed after the long one.
                            std::string rest;
                            for (int i = 0; i < 15; ++i) rest += ", 2025.01";
                            return rest;
                          }() +
                          ", ... (999985 more)], this runtime supports [2026.06-0.1.0-rc.10]"},
        HandshakeCase{
            "NoEditions",
            [](pb::env::HandshakeResponse& r) {
              // An empty offer fails in the same way as a foreign one, with empty brackets in the
              // text.
              r.mutable_base()->clear_supported_workflow_editions();
            },
            kFailed +
                "no mutual workflow edition with the env: env offered [], this runtime supports "
                "[2026.06-0.1.0-rc.10]"}),
    [](const auto& info) { return info.param.name; });

// Checks both directions of the handshake: what the client keeps from the answer, and what the
// peer recorded of the request.
TEST_F(EnvClientPeer, HandshakeSendsWhoWeAreAndKeepsWhatTheEndpointSaid) {
  peer().on_handshake = [](const pb::env::HandshakeRequest&, pb::env::HandshakeResponse* out) {
    *out = good_handshake(0);
    out->mutable_base()->clear_supported_workflow_editions();
    // An edition unknown to this build comes first, so the client has to look past it to the one
    // it shares.
    out->mutable_base()->add_supported_workflow_editions("2020.01");
    out->mutable_base()->add_supported_workflow_editions(" 2026.06-0.1.0-rc.10 ");
    return ::grpc::Status::OK;
  };
  EnvClient client = connect();
  auto hs = client.handshake();
  ASSERT_TRUE(hs.has_value()) << hs.error().to_string();
  // Matching ignores the blanks around the offered edition, and the selected one is stored without
  // them. The offer itself is kept exactly as received, blanks included, as the next check shows.
  EXPECT_EQ(hs->selected_workflow_edition, "2026.06-0.1.0-rc.10");
  EXPECT_EQ(hs->session_offer().editions,
            (std::vector<std::string>{"2020.01", " 2026.06-0.1.0-rc.10 "}));
  EXPECT_EQ(hs->capabilities, (proto::CapabilityMap{{"subset_step", "true"}}));
  // The contract is kept as sent, with 0 lanes, while the handshake's own num_envs turns that 0
  // into 1. Code that needs the number of lanes should read the latter.
  EXPECT_EQ(hs->env_contract.num_envs(), 0u);
  EXPECT_EQ(hs->num_envs, 1u);
  EXPECT_EQ(hs->env_contract.spec().id(), "Scripted-v0");

  const pb::env::HandshakeRequest sent = peer().last_handshake();
  ASSERT_TRUE(sent.has_base());
  EXPECT_EQ(sent.base().protocol_generation(), proto::kProtocolGeneration);
  EXPECT_EQ(sent.base().peer_info().component(), proto::kEnvComponent);
  // The client announces no capabilities of its own.
  EXPECT_TRUE(sent.base().capabilities().empty());
  EXPECT_EQ(proto::to_vector(sent.base().supported_workflow_editions()),
            proto::supported_workflow_editions());
  EXPECT_EQ(peer().joins.load(), 0) << "the handshake opens no Join stream";

  peer().on_handshake = [](const pb::env::HandshakeRequest&, pb::env::HandshakeResponse* out) {
    *out = good_handshake(4);
    return ::grpc::Status::OK;
  };
  // A nonzero count is taken over unchanged, so the adjustment above concerns only 0.
  EnvClient four = connect();
  EXPECT_EQ(four.handshake()->num_envs, 4u);
}

TEST_F(EnvClientPeer, TcpConnectionsKeepAliveAfterAMinute) {
  // A gRPC channel connects only when it is needed. The handshake made by ready() is what
  // guarantees a socket to inspect.
  EnvClient client = ready();
  const auto sockets = socket_probe::sockets_connected_to(peer_.port);
  // Without this check an empty list would let the loop below pass having checked nothing.
  ASSERT_FALSE(sockets.empty());
  for (const auto& s : sockets) EXPECT_EQ(s, (socket_probe::KeepAlive{true, 60}));
}

TEST_F(EnvClientPeer, AStatusOnTheHandshakeIsMappedByCode) {
  // One case for each way a status is reported: a general code by its name, UNAVAILABLE as its own
  // kind of transport error, and CANCELLED as a cancellation rather than a transport error.
  const std::vector<std::pair<::grpc::Status, std::string>> cases = {
      {{::grpc::StatusCode::UNAUTHENTICATED, "invalid env token"},
       "transport error: grpc status Unauthenticated: invalid env token"},
      {{::grpc::StatusCode::UNAVAILABLE, "down"}, "transport error: server unavailable: down"},
      {{::grpc::StatusCode::CANCELLED, "stop"}, "cancelled: stop"},
  };
  for (const auto& [status, text] : cases) {
    // The status is copied into the script, since the peer keeps the script beyond this iteration.
    // The spelled-out capture is needed because C++17 lambdas cannot capture a structured binding
    // directly.
    peer().on_handshake = [status = status](const pb::env::HandshakeRequest&,
                                            pb::env::HandshakeResponse*) { return status; };
    EnvClient client = connect();
    EXPECT_EQ(client.handshake().error().to_string(), text);
    EXPECT_EQ(client.state(), ClientState::Connected);
  }
}

TEST_F(EnvClientPeer, ACancelledHandshakeEndsWithoutTheAnswer) {
  // The handler may still be inside its wait when the test ends: it keeps
  // the gate alive.
  auto gate = std::make_shared<Gate>();
  peer().on_handshake = [gate](const pb::env::HandshakeRequest&, pb::env::HandshakeResponse* out) {
    // Bounded, so that a test that fails before opening the gate cannot block the server's
    // shutdown for good.
    gate->wait(30s);
    *out = good_handshake();
    return ::grpc::Status::OK;
  };
  EnvClient client = connect();
  exec::CancellationToken cancel;
  std::thread canceller([&] {
    // Cancels only once the handler has been entered, so the token hits a handshake that is
    // already on the wire and not one that has yet to start.
    ASSERT_TRUE(eventually([&] { return peer().handshakes.load() == 1; }));
    cancel.cancel();
  });
  auto hs = client.handshake(&cancel);
  canceller.join();
  // Opened only after the handshake has returned, which proves that the client did not wait for
  // the answer.
  gate->open();
  ASSERT_FALSE(hs.has_value());
  EXPECT_TRUE(std::holds_alternative<Error::Cancelled>(hs.error().kind)) << hs.error().to_string();
  // A cancelled handshake leaves the client where it was, free to try again.
  EXPECT_EQ(client.state(), ClientState::Connected);
}

// ---------------------------------------------------------------------------
// Tokens

TEST_F(EnvClientPeer, TheTokenTravelsAsAuthorizationMetadata) {
  {
    // The step is there to open the Join stream; it makes no RPC of its own, so it adds no entry
    // beyond that of the Join.
    EnvClient client = ready();
    ASSERT_TRUE(client.step(step_with("a")).has_value());
    ASSERT_TRUE(client.shutdown("x").has_value());
  }
  {
    EnvClient client = ready("abc");
    ASSERT_TRUE(client.step(step_with("a")).has_value());
    ASSERT_TRUE(client.shutdown("y").has_value());
  }
  const auto seen = peer().authorizations();
  ASSERT_EQ(seen.size(), 6u);  // handshake, Join, shutdown, twice
  // Without a token the entry is absent, not present and empty.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[i], std::nullopt) << i;
  for (int i = 3; i < 6; ++i) EXPECT_EQ(seen[i], std::optional<std::string>("abc")) << i;
}

TEST_F(EnvClientPeer, ATokenGrpcCannotCarryIsRefusedBeforeAnythingIsSent) {
  // Four kinds of bytes outside printable ASCII: a newline, a tab, a two-byte UTF-8 letter and
  // DEL. The first two and the last are control characters, the third is above 0x7F.
  for (const std::string& token : {std::string("bad\ntoken"), std::string("tab\ttoken"),
                                   std::string("caf\xc3\xa9"), std::string("del\x7f")}) {
    auto client = EnvClient::connect_with_token(peer_.target(), token);
    ASSERT_TRUE(client.has_value()) << "connecting sends no token";
    EXPECT_EQ(client->handshake().error().to_string(),
              "transport error: invalid address: invalid token");
    EXPECT_EQ(client->shutdown("x").error().to_string(),
              "transport error: invalid address: invalid token");
    // With such a token a real handshake cannot pass, and a step would already stop at "handshake
    // not completed". Setting the state by hand lets the step get as far as opening the Join
    // stream, where the token is refused again.
    client->shared()->set_state(ClientState::Ready);  // as if a handshake had passed
    EXPECT_EQ(client->step(step_with("a")).error().to_string(),
              "transport error: invalid address: invalid token");
  }
  // The peer counts a call on entry, so three zeros show that the refusals came from the client
  // itself.
  EXPECT_EQ(peer().handshakes.load(), 0);
  EXPECT_EQ(peer().joins.load(), 0);
  EXPECT_EQ(peer().shutdowns.load(), 0);
}

// ---------------------------------------------------------------------------
// Request ids, the stream and the pump

TEST_F(EnvClientPeer, RequestIdsCountFromOneAcrossOperations) {
  EnvClient client = connect();
  // Refused before an id is taken: the first request that is sent below still carries
  // "grpc-req-1".
  EXPECT_EQ(client.step(step_with("a")).error().to_string(),
            "client error: handshake not completed");
  ASSERT_TRUE(client.handshake().has_value());
  ASSERT_TRUE(client.step(step_with("a")).has_value());
  ASSERT_TRUE(client.reset(pb::env::ResetRequest()).has_value());
  ASSERT_TRUE(client.render(pb::env::RenderRequest()).has_value());
  ASSERT_TRUE(client.close().has_value());
  const auto sent = peer().requests();
  ASSERT_EQ(sent.size(), 4u);
  const char* kinds[] = {"step", "reset", "render", "close"};
  for (int i = 0; i < 4; ++i) {
    // One counter serves all kinds of requests, so the step has 1, the reset 2, the render 3 and
    // the close 4.
    EXPECT_EQ(sent[i].request_id(), "grpc-req-" + std::to_string(i + 1));
    EXPECT_EQ(request_kind(sent[i]), kinds[i]);
  }
  EXPECT_EQ(sent[3].close().reason(), "client close");
  EnvClient other = ready();
  EXPECT_EQ(other.next_request_id(), "grpc-req-1") << "each client counts on its own";
}

TEST_F(EnvClientPeer, ConcurrentFirstCallersOpenOneStream) {
  EnvClient client = ready();
  constexpr int kThreads = 8;
  // `go` is the starting line: each thread raises it and then spins until all eight have arrived.
  // Otherwise the first thread might open the stream before the others had started, and nothing
  // would be contested.
  std::atomic<int> go{0}, ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ++go;
      while (go.load() < kThreads) std::this_thread::yield();
      if (client.ensure_join_stream().has_value()) ++ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads);
  // All eight calls succeeded, yet the endpoint saw one Join: the callers that lost the race
  // shared the winner's stream.
  EXPECT_EQ(peer().joins.load(), 1);
}

TEST_F(EnvClientPeer, SendingBeforeTheStreamIsOpenSendsNothing) {
  EnvClient client = ready();
  pb::env::JoinRequest request;
  // send_on_stream works below step() and its siblings: it neither assigns an id nor opens a
  // stream, so the request is completed by hand.
  request.set_request_id(client.next_request_id());
  request.mutable_step();
  // The client is Ready here; what is missing is the stream. The error has the same text as before
  // a handshake.
  EXPECT_EQ(client.send_on_stream(request).error().to_string(),
            "client error: handshake not completed");
  EXPECT_EQ(peer().joins.load(), 0);
}

TEST_F(EnvClientPeer, AJoinThatCannotReachTheEndpointStoresNothing) {
  EnvClient client = ready();
  // Stops the peer after the handshake and waits for it to be gone, so the Join meets a closed
  // port while the client still believes itself Ready.
  peer_.server->Shutdown(std::chrono::system_clock::now() + 1s);
  peer_.server->Wait();
  auto opened = client.ensure_join_stream();
  ASSERT_FALSE(opened.has_value());
  const auto* transport = std::get_if<TransportError>(&opened.error().kind);
  ASSERT_NE(transport, nullptr) << opened.error().to_string();
  EXPECT_TRUE(std::holds_alternative<TransportError::Unavailable>(transport->kind))
      << opened.error().to_string();
  // A stream that could not be opened is not remembered, unlike one that was open and then ended,
  // which blocks later requests.
  EXPECT_FALSE(client.shared()->stream().has_value()) << "a later call tries again";
  // The step tries to open the stream again and meets an equal error.
  EXPECT_EQ(client.step(step_with("a")).error(), opened.error());
}

// Reads `n` requests, then runs `then` with them (and the stream).
void hold_requests(
    ScriptedPeer& peer, int n,
    std::function<::grpc::Status(JoinRW*, std::vector<pb::env::JoinRequest>&)> then) {
  // Replaces the Join script by one that leaves its requests unanswered until `n` have come, which
  // gives the test that many calls pending at the same time. The peer may be captured by reference
  // because it owns the script.
  peer.on_join = [&peer, n, then = std::move(then)](::grpc::ServerContext*, JoinRW* s) {
    s->SendInitialMetadata();
    std::vector<pb::env::JoinRequest> held;
    pb::env::JoinRequest r;
    // The count is tested first, so a request beyond the n-th is left for `then` to read. If the
    // client's half ends early, `then` gets fewer than n.
    while (static_cast<int>(held.size()) < n && s->Read(&r)) {
      peer.record_request(r);
      held.push_back(r);
    }
    // The returned status ends the Join, so a `then` that wants the stream to stay open has to
    // keep reading.
    return then(s, held);
  };
}

// Sends the steps one after another without waiting for answers. With all of them sent, the call
// at index i belongs to "payload-i", which is how tests match them.
std::vector<PendingCall<pb::env::StepResponse>> start_steps(EnvClient& client, int n) {
  std::vector<PendingCall<pb::env::StepResponse>> calls;
  for (int i = 0; i < n; ++i) {
    auto call = client.start_step(step_with("payload-" + std::to_string(i)));
    EXPECT_TRUE(call.has_value()) << call.error().to_string();
    if (call) calls.push_back(std::move(*call));
  }
  return calls;
}

TEST_F(EnvClientPeer, AnswersInReverseOrderReachTheirOwnCallers) {
  constexpr int kCalls = 8;
  hold_requests(peer(), kCalls, [](JoinRW* s, std::vector<pb::env::JoinRequest>& held) {
    // The answer to the first call comes last. Its waiter therefore reads the other seven on the
    // way and has to hand each one to the call it belongs to, not take the first that arrives.
    for (auto it = held.rbegin(); it != held.rend(); ++it) s->Write(answer_for(*it));
    pb::env::JoinRequest r;
    // Keeps the stream open until the client ends its half; returning at once would end the Join
    // right behind the answers.
    while (s->Read(&r)) {
    }
    return ::grpc::Status::OK;
  });
  EnvClient client = ready();
  auto calls = start_steps(client, kCalls);
  for (int i = 0; i < kCalls; ++i) {
    auto answer = calls[i].wait();
    ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
    EXPECT_EQ(answer->observation().leaves(0), "payload-" + std::to_string(i));
  }
}

TEST_F(EnvClientPeer, UnknownAndDuplicateAnswersAreDroppedWithAWarning) {
  hold_requests(peer(), 1, [](JoinRW* s, std::vector<pb::env::JoinRequest>& held) {
    pb::env::JoinResponse stray = answer_for(held[0]);
    // An id this client has not used, so no request can be waiting for the answer.
    stray.set_request_id("grpc-req-999");
    s->Write(stray);
    s->Write(answer_for(held[0]));
    s->Write(answer_for(held[0]));  // a second answer for the same id
    pb::env::JoinRequest r;
    while (s->Read(&r)) s->Write(answer_for(r));
    return ::grpc::Status::OK;
  });
  EnvClient client = ready();
  auto first = client.step(step_with("one"));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->observation().leaves(0), "one");
  // No thread reads between calls: the next caller reads the duplicate on
  // the way to its own answer.
  auto second = client.step(step_with("two"));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(second->observation().leaves(0), "two");
  // The stray answer is met while the first step waits, and the duplicate while the second one
  // does: two warnings in all, and neither step fails.
  EXPECT_EQ(LogCapture::get().count(
                "discarding env response with no waiting request (abandoned or duplicate)"),
            2u);
  // The log names only the kind of the dropped answer and not its content.
  EXPECT_EQ(LogCapture::get().count("response_kind=\"Some(Step(StepResponse { .. }))\""), 2u);
}

TEST_F(EnvClientPeer, AStreamThatEndsFailsEveryWaiterAndIsNeverReopened) {
  constexpr int kCalls = 4;
  // Returning OK without an answer ends the stream cleanly while four calls are pending. Even then
  // the waiters get an error, since their answers can no longer come.
  hold_requests(peer(), kCalls,
                [](JoinRW*, std::vector<pb::env::JoinRequest>&) { return ::grpc::Status::OK; });
  EnvClient client = ready();
  auto calls = start_steps(client, kCalls);
  for (auto& call : calls)
    EXPECT_EQ(call.wait().error().to_string(), "transport error: connection closed");
  // The end is logged once for the stream, not once per waiter. (A stream
  // of the test before may still be read to its end in the background and
  // log its own end meanwhile, hence no exact count.)
  EXPECT_GE(LogCapture::get().count("env join stream ended"), 1u);
  // If each of the four waiters logged the end there would be at least four lines, so fewer than
  // four is enough to tell the two behaviours apart.
  EXPECT_LT(LogCapture::get().count("env join stream ended"), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(LogCapture::get().count("env join stream closed while waiting for response"),
            static_cast<std::size_t>(kCalls));

  // Later requests fail without being sent. The step and the reset account for the two log lines
  // counted below; the close comes after the count.
  EXPECT_EQ(client.step(step_with("later")).error().to_string(),
            "transport error: connection closed");
  EXPECT_EQ(client.reset(pb::env::ResetRequest()).error().to_string(),
            "transport error: connection closed");
  EXPECT_EQ(LogCapture::get().count("env join stream already ended; cannot send request"), 2u);
  EXPECT_EQ(peer().joins.load(), 1) << "an ended stream is not reopened";
  // The end of the stream does not change the client's state, so Ready alone does not promise that
  // a request can be sent.
  EXPECT_EQ(client.state(), ClientState::Ready);

  // Closing sends nothing on the ended stream and leaves the client ready.
  EXPECT_EQ(client.close().error().to_string(), "transport error: connection closed");
  EXPECT_EQ(client.state(), ClientState::Ready);
}

TEST_F(EnvClientPeer, AStreamThatFailsGivesEveryWaiterItsStatus) {
  constexpr int kCalls = 5;
  hold_requests(peer(), kCalls, [](JoinRW*, std::vector<pb::env::JoinRequest>&) {
    return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "going away");
  });
  EnvClient client = ready();
  auto calls = start_steps(client, kCalls);
  for (auto& call : calls) {
    auto got = call.wait();
    ASSERT_FALSE(got.has_value());
    // Those already waiting receive the endpoint's status and message. A step begun afterwards,
    // below, learns only that the connection is closed.
    EXPECT_EQ(got.error(), Error::transport(TransportError::Unavailable{"going away"}));
  }
  // The status arrives once and is logged once, whereas each of the five waiters adds its own line
  // about receiving it.
  EXPECT_EQ(LogCapture::get().count("join stream error from env server"), 1u);
  EXPECT_EQ(LogCapture::get().count("env join stream returned an error status"),
            static_cast<std::size_t>(kCalls));
  EXPECT_EQ(client.step(step_with("later")).error().to_string(),
            "transport error: connection closed");
}

TEST_F(EnvClientPeer, AnAnswerOfTheWrongKindIsAProtocolError) {
  // Atomic because the test's thread sets it while the script reads it on a gRPC thread.
  std::atomic<int> mode{0};
  peer().respond = [&mode](const pb::env::JoinRequest& r) {
    pb::env::JoinResponse out;
    out.set_request_id(r.request_id());
    switch (mode.load()) {
      case 0:
        out.mutable_reset();
        break;
      case 1:
        // Only the id is set; the client reports this as "got None".
        break;  // no alternative
      case 2:
        out.mutable_configure();
        break;
      case 3:
        out.mutable_step();
        break;
      default:
        out.mutable_render();
        break;
    }
    return std::optional<pb::env::JoinResponse>(out);
  };
  EnvClient client = ready();
  const std::string prefix = "protocol error: unexpected message: expected ";
  // The modes run one after another on a single client. A wrong kind therefore fails only the call
  // it answers and leaves the stream usable for the next.
  mode = 0;
  EXPECT_EQ(client.step(step_with("a")).error().to_string(),
            prefix + "StepResponse, got Some(Reset(ResetResponse { .. }))");
  mode = 1;
  EXPECT_EQ(client.render(pb::env::RenderRequest()).error().to_string(),
            prefix + "RenderResponse, got None");
  mode = 2;
  EXPECT_EQ(client.step(step_with("a")).error().to_string(),
            prefix + "StepResponse, got Some(Configure(ConfigureEnvResponse { .. }))");
  mode = 3;
  EXPECT_EQ(client.reset(pb::env::ResetRequest()).error().to_string(),
            prefix + "ResetResponse, got Some(Step(StepResponse { .. }))");
  mode = 4;
  EXPECT_EQ(client.close().error().to_string(),
            prefix + "CloseEnvsResponse, got Some(Render(RenderResponse { .. }))");
  EXPECT_EQ(client.state(), ClientState::Closed) << "close closes on any answer";
}

TEST_F(EnvClientPeer, AnErrorRecordIsAnEnvironmentErrorAndTheClientStaysReady) {
  peer().respond = [](const pb::env::JoinRequest& r) {
    pb::env::JoinResponse out;
    out.set_request_id(r.request_id());
    // Only a step with the payload "bad" fails, so the same client can show a success afterwards.
    if (r.kind_case() == pb::env::JoinRequest::kStep && r.step().action().leaves(0) == "bad") {
      auto* e = out.mutable_error();
      e->set_code(pb::env::ENV_ERROR_CODE_INVALID_ACTION);
      e->set_message("bad action");
      e->set_is_recoverable(false);  // as received, whatever the code says
      e->set_debug_info("dbg");
      out.set_decode_ns(5);
      return std::optional<pb::env::JoinResponse>(out);
    }
    return std::optional<pb::env::JoinResponse>(answer_for(r));
  };
  EnvClient client = ready();
  auto failed = client.step(step_with("bad"));
  ASSERT_FALSE(failed.has_value());
  // Compares the whole record, including the debug text, which to_string() below leaves out.
  EXPECT_EQ(failed.error(),
            (Error{EnvError{EnvErrorCode::InvalidAction, "bad action", false, "dbg"}}));
  EXPECT_EQ(failed.error().to_string(), "environment error: [InvalidAction] bad action");
  // An error answer updates the timing as well: its decode time of 5 is kept, and the total, which
  // it did not carry, stays empty.
  const LastTiming timing = client.last_timing();
  EXPECT_EQ(timing.endpoint_total_ns, std::nullopt);
  proto::EndpointPhases decoded_only;
  decoded_only.decode_ns = 5;
  EXPECT_EQ(timing.phases, decoded_only);
  EXPECT_EQ(client.state(), ClientState::Ready);
  EXPECT_TRUE(client.step(step_with("good")).has_value());
}

TEST_F(EnvClientPeer, EveryAnswerLeavesItsTimingInTheClient) {
  peer().respond = [](const pb::env::JoinRequest& r) {
    pb::env::JoinResponse out = answer_for(r);
    // The values differ from one another, so that two fields mixed up on the way would be noticed.
    out.set_endpoint_total_ns(100);
    out.set_decode_ns(1);
    out.set_user_ns(2);
    out.set_encode_ns(3);
    out.set_queue_ns(4);
    out.set_lane_skew_ns(0);
    return std::optional<pb::env::JoinResponse>(out);
  };
  EnvClient client = ready();
  EXPECT_EQ(client.last_timing(), LastTiming{}) << "empty until an answer arrives";
  ASSERT_TRUE(client.step(step_with("a")).has_value());
  LastTiming expected;
  expected.endpoint_total_ns = 100;
  expected.phases = proto::EndpointPhases{};
  expected.phases.decode_ns = 1;
  expected.phases.user_ns = 2;
  expected.phases.encode_ns = 3;
  expected.phases.queue_ns = 4;
  expected.phases.lane_skew_ns = 0;
  // Taking returns the timing and clears it, so the next look finds the empty one. last_timing()
  // only looks and leaves it in place.
  EXPECT_EQ(client.take_last_timing(), expected);
  EXPECT_EQ(client.last_timing(), LastTiming{});
}

TEST_F(EnvClientPeer, AnAbandonedRequestStillRunsAndItsLateAnswerIsDroppedQuietly) {
  auto gate = std::make_shared<Gate>();
  peer().respond = [gate](const pb::env::JoinRequest& r) {
    pb::env::JoinResponse out = answer_for(r);
    // Only the first step is held back; the second is answered as soon as the stream's handler
    // gets to it.
    if (r.step().action().leaves(0) == "slow") {
      gate->wait(30s);
      out.set_decode_ns(777);
    }
    return std::optional<pb::env::JoinResponse>(out);
  };
  EnvClient client = ready();
  {
    auto call = client.start_step(step_with("slow"));
    ASSERT_TRUE(call.has_value());
    // A bounded wait that runs out leaves the call pending; waiting again works.
    EXPECT_FALSE(call->wait_until(exec::deadline_after(20ms)).has_value());
    exec::CancellationToken cancel;
    // Cancelled before the wait begins, so the wait returns without an answer although it has no
    // deadline.
    cancel.cancel();
    EXPECT_FALSE(call->wait_until(exec::kNoDeadline, &cancel).has_value());
  }  // abandoned
  // Holds on to the stream's table of requests, so the number of open entries can be compared
  // before and after the late answer.
  const auto requests = client.shared()->stream()->requests;
  // The abandoned call keeps its entry. That is how its late answer is later told from an unknown
  // one and dropped without a warning.
  EXPECT_EQ(requests->awaiting(), 1u);
  gate->open();
  // No thread reads for an abandoned call: the next caller reads the late
  // answer on its way to its own and drops it.
  auto next = client.step(step_with("next"));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(requests->awaiting(), 0u);
  // Giving up a call does not withdraw the request: it had already been sent.
  EXPECT_EQ(peer().requests().size(), 2u) << "the endpoint ran it";
  EXPECT_EQ(LogCapture::get().count("discarding env response"), 0u);
  EXPECT_EQ(next->observation().leaves(0), "next");
}

TEST_F(EnvClientPeer, ADetachedClientsWaitingCallStillGetsItsAnswerAndThenTheStreamEnds) {
  auto gate = std::make_shared<Gate>();
  peer().respond = [gate](const pb::env::JoinRequest& r) {
    gate->wait(30s);
    return std::optional<pb::env::JoinResponse>(answer_for(r));
  };
  EnvClient client = ready();
  auto call = client.start_step(step_with("a"));
  ASSERT_TRUE(call.has_value());
  // The client lets go of the stream and refuses new calls, but the pending call still holds what
  // it needs to read its answer.
  client.detach();
  EXPECT_EQ(client.state(), ClientState::Closed);
  EXPECT_FALSE(client.shared()->stream().has_value());
  EXPECT_EQ(client.step(step_with("b")).error().to_string(), "client error: not connected");
  gate->open();
  auto answer = call->wait();
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_EQ(answer->observation().leaves(0), "a");
  // With the last holder gone, the client's half of the call ends.
  ASSERT_TRUE(eventually([&] { return peer().client_half_closed.load(); }));
}

// A client closed (or detached) while its first call is still opening the
// Join stream keeps no stream: the call fails as on any closed client, and
// the session the endpoint accepted meanwhile ends at once rather than when
// the client object goes.
TEST_F(EnvClientPeer, AClientClosedWhileItsStreamOpensKeepsNoSession) {
  for (const bool detach : {false, true}) {
    SCOPED_TRACE(detach ? "detach" : "close");
    auto gate = std::make_shared<Gate>();
    // This round's session: let go of by the client (not cancelled).
    auto let_go = std::make_shared<std::atomic<bool>>(false);
    // The peer's counter runs on over both rounds, so each round waits for one more than it found.
    const int joins_before = peer().joins.load();
    peer().on_join = [this, gate, let_go](::grpc::ServerContext* context, JoinRW* s) {
      // Held before the headers are sent, which keeps the client in the middle of opening its
      // stream while the test closes it.
      gate->wait(30s);
      s->SendInitialMetadata();
      pb::env::JoinRequest r;
      while (s->Read(&r)) {
        peer().record_request(r);
        s->Write(answer_for(r));
      }
      *let_go = !context->IsCancelled();
      return ::grpc::Status::OK;
    };
    EnvClient client = ready();
    // The outer optional stays empty until the thread has a result. It is read only after join(),
    // so it needs no lock.
    std::optional<tl::expected<pb::env::StepResponse, Error>> stepped;
    std::thread stepper([&] { stepped.emplace(client.step(step_with("a"))); });
    ASSERT_TRUE(eventually([&] { return peer().joins.load() == joins_before + 1; }));
    if (detach) {
      client.detach();
    } else {
      // No stream is stored yet, so close() has no session to end at the endpoint and succeeds at
      // once instead of waiting for the opening.
      ASSERT_TRUE(client.close().has_value());
    }
    EXPECT_EQ(client.state(), ClientState::Closed);
    gate->open();
    stepper.join();
    ASSERT_TRUE(stepped.has_value());
    // Prints a marker on success, since asking for the error of a successful result would be
    // invalid.
    EXPECT_EQ(stepped->has_value() ? "(success)" : stepped->error().to_string(),
              "client error: not connected");
    EXPECT_FALSE(client.shared()->stream().has_value());
    EXPECT_TRUE(eventually([&] { return let_go->load(); }))
        << "the endpoint still holds the closed client's session";
    EXPECT_TRUE(peer().requests().empty()) << "a request went out on a closed client";
  }
}

// A client closed (or detached) while its handshake is on the wire stays
// closed: the answer that comes afterwards fails the handshake as on any
// closed client, and no later call opens a session on it.
TEST_F(EnvClientPeer, AClientClosedWhileItHandshakesStaysClosed) {
  for (const bool detach : {false, true}) {
    SCOPED_TRACE(detach ? "detach" : "close_local");
    auto gate = std::make_shared<Gate>();
    const int handshakes_before = peer().handshakes.load();
    peer().on_handshake = [gate](const pb::env::HandshakeRequest&,
                                 pb::env::HandshakeResponse* out) {
      gate->wait(30s);
      *out = good_handshake();
      return ::grpc::Status::OK;
    };
    // A new client for each round, because a closed one refuses to handshake again.
    EnvClient client = connect();
    std::optional<tl::expected<EnvHandshake, Error>> shook;
    std::thread handshaker([&] { shook.emplace(client.handshake()); });
    // Waits until the request is inside the peer's handler, so that the close falls between the
    // request and its answer.
    ASSERT_TRUE(eventually([&] { return peer().handshakes.load() == handshakes_before + 1; }));
    if (detach) {
      client.detach();
    } else {
      client.close_local();
    }
    gate->open();
    handshaker.join();
    ASSERT_TRUE(shook.has_value());
    // The peer's answer was good. The handshake fails all the same, because the client was closed
    // meanwhile and must not be set to Ready by a late success.
    EXPECT_EQ(shook->has_value() ? "(success)" : shook->error().to_string(),
              "client error: not connected");
    EXPECT_EQ(client.state(), ClientState::Closed);
    auto stepped = client.step(step_with("a"));
    EXPECT_EQ(stepped ? "(success)" : stepped.error().to_string(), "client error: not connected");
  }
  EXPECT_EQ(peer().joins.load(), 0) << "a closed client opened a session";
}

// ---------------------------------------------------------------------------
// Close and shutdown

TEST_F(EnvClientPeer, CloseWithoutAStreamSendsNothing) {
  EnvClient client = ready();
  // With no session to end, the client answers itself with an empty response, and the peer sees no
  // Join.
  auto closed = client.close();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->final_episodes_size(), 0);
  EXPECT_EQ(client.state(), ClientState::Closed);
  EXPECT_EQ(peer().joins.load(), 0);
  // A second close is an error, not a repeated success, so callers that may close twice have to
  // expect it.
  EXPECT_EQ(client.close().error().to_string(), "client error: not connected");
  EXPECT_EQ(client.handshake().error().to_string(), "client error: not connected");
}

TEST_F(EnvClientPeer, CloseAnsweredWithAnErrorClosesTheClientAllTheSame) {
  peer().respond = [](const pb::env::JoinRequest& r) {
    pb::env::JoinResponse out = answer_for(r);
    if (r.kind_case() == pb::env::JoinRequest::kClose) {
      out.mutable_error()->set_code(pb::env::ENV_ERROR_CODE_INTERNAL);
      out.mutable_error()->set_message("close failed");
    }
    return std::optional<pb::env::JoinResponse>(out);
  };
  EnvClient client = ready();
  // Opens the Join stream; without one the close would be settled locally and the error would not
  // be met.
  ASSERT_TRUE(client.step(step_with("a")).has_value());
  EXPECT_EQ(client.close().error().to_string(), "environment error: [Internal] close failed");
  // The endpoint did answer, and that closes the client even though the answer is an error. When
  // the stream has already ended and no answer can come, the client stays Ready instead.
  EXPECT_EQ(client.state(), ClientState::Closed);
  EXPECT_EQ(peer().requests().back().close().reason(), "client close");
  EXPECT_TRUE(eventually([&] { return peer().client_half_closed.load(); }));
}

TEST_F(EnvClientPeer, ShutdownAnswersDecideTheClientsState) {
  EnvClient connected = connect();
  // A refusal is a successful call with the value false, not an error, and it leaves the client's
  // state alone.
  peer().on_shutdown = [](const pb::env::ShutdownRequest&, pb::env::ShutdownResponse* out) {
    out->mutable_base()->set_accepted(false);
    out->mutable_base()->set_message("remote shutdown is disabled for this environment endpoint");
    return ::grpc::Status::OK;
  };
  auto refused = connected.shutdown("r1");
  ASSERT_TRUE(refused.has_value()) << "allowed before a handshake";
  EXPECT_FALSE(*refused);
  EXPECT_EQ(connected.state(), ClientState::Connected);

  // An answer without a base is neither a yes nor a no, so it becomes a protocol error and the
  // client stays Ready.
  peer().on_shutdown = [](const pb::env::ShutdownRequest&, pb::env::ShutdownResponse*) {
    return ::grpc::Status::OK;
  };
  EnvClient client = ready();
  EXPECT_EQ(client.shutdown("r2").error().to_string(),
            "protocol error: handshake failed: shutdown response missing base");
  EXPECT_EQ(client.state(), ClientState::Ready);

  peer().on_shutdown = [](const pb::env::ShutdownRequest&, pb::env::ShutdownResponse*) {
    return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "no");
  };
  EXPECT_EQ(client.shutdown("r3").error().to_string(),
            "transport error: grpc status Unimplemented: no");

  peer().on_shutdown = [](const pb::env::ShutdownRequest&, pb::env::ShutdownResponse* out) {
    out->mutable_base()->set_accepted(true);
    return ::grpc::Status::OK;
  };
  // Opens a stream first, so that the accepted shutdown has one to let go of.
  ASSERT_TRUE(client.step(step_with("a")).has_value());
  auto accepted = client.shutdown("r4");
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(*accepted);
  EXPECT_EQ(client.state(), ClientState::Closed);
  EXPECT_FALSE(client.shared()->stream().has_value());
  EXPECT_EQ(client.shutdown("r5").error().to_string(), "client error: not connected");
  // "r5" is missing because the closed client refused it without sending; the three attempts that
  // were not accepted did reach the peer.
  EXPECT_EQ(peer().shutdown_reasons(), (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
}

// The client tells a refused Join (a status without headers) from an accepted one through
// gRPC's internal trailers-only flag, since gRPC C++ offers no public way. If a gRPC upgrade
// changes that member, these cases fail and name it.
TEST(ClientInternals, TrailersOnlyFlagTellsARefusedJoinFromAnAcceptedOne) {
  struct Case {
    const char* name;
    // Decides whether the script sends headers ahead of its status; the flag must follow this and
    // not the status code.
    bool send_headers;
    ::grpc::StatusCode status;
    bool refused;
  };
  const Case cases[] = {
      {"refused before headers", false, ::grpc::StatusCode::FAILED_PRECONDITION, true},
      {"accepted, then ended", true, ::grpc::StatusCode::OK, false},
      {"accepted, then failed", true, ::grpc::StatusCode::INTERNAL, false},
  };
  for (const auto& c : cases) {
    // A server for each case, with its script set before start(), so no call can meet the default
    // one.
    PeerServer peer;
    peer.peer.on_join = [&c](::grpc::ServerContext*, JoinRW* s) {
      if (c.send_headers) {
        s->SendInitialMetadata();
        pb::env::JoinRequest r;
        // Waits for the client's half to end, which keeps the status back until the client has
        // looked at the headers.
        while (s->Read(&r)) {
        }
      }
      return ::grpc::Status(c.status, "scripted");
    };
    peer.start();
    auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(peer.port),
                                         ::grpc::InsecureChannelCredentials());
    auto stub = pb::env::EnvService::NewStub(channel);
    ::grpc::ClientContext context;
    auto stream = stub->Join(&context);
    // The context knows how the call began only after this returns, so the flag must not be read
    // earlier.
    stream->WaitForInitialMetadata();
    EXPECT_EQ(rpc::refused_without_headers(context), c.refused)
        << c.name << ": gRPC's InternalTrailersOnly no longer tells a refused call apart; "
        << "the clients' refused-Join detection (channel.cpp) must be redone for this gRPC version";
    // Lets an accepting script leave its read loop; without it Finish would wait for a status that
    // the script does not send.
    stream->WritesDone();
    // The status arrives unchanged in refused and accepted calls alike, so the code alone could
    // not tell the two apart.
    EXPECT_EQ(stream->Finish().error_code(), c.status) << c.name;
  }
}

}  // namespace
}  // namespace tovrel::rpc::env::testing
