// The model gRPC client against a scripted endpoint: request ids and route
// checks, the wire error map, tokens, answers matched by id whatever their
// order, abandoned calls, and the end or failure of the Join stream.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tovrel/grpc/model/client.hpp"

#include "env_client_fixture.hpp"
#include "model_peer_fixture.hpp"
#include "socket_probe.hpp"

namespace tovrel::rpc::model {
namespace {

using namespace std::chrono_literals;
using env::testing::eventually;
using env::testing::LogCapture;
using testing::model_peer::Peer;
using testing::model_peer::Stream;

// Drives a ModelClient against an in-process Peer whose script plays the server side of the Join
// stream. Most tests start from this helper, which connects and completes the handshake; without
// that, sends are refused. A started request yields a PendingCall registered under its request id,
// the script reads the request and writes answers, and the client hands each answer to the call
// waiting on that id. The peer is declared before the client so that it outlives it. Captured logs
// are shared between tests, so those that count lines clear them first.
ModelClient ready_client(Peer& peer, std::string_view token = "") {
  auto client = ModelClient::connect("http://" + peer.address(), token);
  EXPECT_TRUE(client) << client.error().to_string();
  auto hs = client->handshake();
  EXPECT_TRUE(hs) << hs.error().to_string();
  return std::move(*client);
}

// The outer id and the id in the context are the same, so a test can name a request by one string.
// The payload kind matters little to the raw stream calls: several scripts answer these releases
// with a resolve_adapter message.
pb::model::JoinRequest release_request(const std::string& id) {
  pb::model::JoinRequest r;
  r.set_request_id(id);
  auto* c = r.mutable_release_adapter()->mutable_context();
  c->set_env_id("env");
  c->set_request_id(id);
  return r;
}

// The defaults make a request that passes the route checks, so a case can spoil one part at a
// time. Episode ids are kept in the given order, empty and repeated ones included.
pb::model::PredictRequest predict_request(std::vector<std::string> episodes,
                                          std::string request_id = "p") {
  pb::model::PredictRequest p;
  p.mutable_context()->set_env_id("env");
  p.mutable_context()->set_request_id(std::move(request_id));
  for (auto& e : episodes) p.add_episode_info()->set_episode_id(std::move(e));
  return p;
}

// The marker travels in native_chunk, which lets a test tell two answers with the same id apart.
pb::model::JoinResponse answer_for(const std::string& id, std::uint32_t marker) {
  pb::model::JoinResponse r;
  r.set_request_id(id);
  r.mutable_resolve_adapter()->set_native_chunk(marker);
  return r;
}

std::string text_of(const tl::expected<pb::model::JoinResponse, Error>& r) {
  return r ? "ok" : r.error().to_string();
}

// ---------------------------------------------------------------------------

TEST(ModelClientIds, NumberedPerClientAndTakenFromTheContext) {
  // Two clients on one peer show that the counter belongs to the client: b starts at 1 after a has
  // reached 2.
  Peer peer;
  auto a = ready_client(peer);
  auto b = ready_client(peer);
  EXPECT_EQ(a.next_request_id(), "model-grpc-req-1");
  EXPECT_EQ(a.next_request_id(), "model-grpc-req-2");
  EXPECT_EQ(b.next_request_id(), "model-grpc-req-1");

  // An empty context id is treated like a missing context and takes the next number. An id the
  // caller has set is returned unchanged and uses up no number, so after 3 and "mine" the null
  // context gets 4.
  pb::model::AdapterContext context;
  EXPECT_EQ(a.route_request_id(&context), "model-grpc-req-3");
  context.set_request_id("mine");
  EXPECT_EQ(a.route_request_id(&context), "mine");
  EXPECT_EQ(a.route_request_id(nullptr), "model-grpc-req-4");
}

// Several requests break more than one rule, and the expected text shows which check wins: context
// first, then env id, request id, the presence of an episode, and the episode ids themselves.
TEST(ModelClientChecks, PredictRouteChecksInOrder) {
  struct Case {
    pb::model::PredictRequest request;
    std::string error;  // empty: passes
  };
  // Its one episode has an empty id as well, so the error about the context proves that check runs
  // before the episodes are looked at.
  pb::model::PredictRequest no_context;
  no_context.add_episode_info();
  auto no_env = predict_request({"a"});
  no_env.mutable_context()->clear_env_id();
  auto no_id = predict_request({"a"});
  no_id.mutable_context()->clear_request_id();
  const Case cases[] = {
      {no_context, "protocol error: decode error: predict missing adapter context"},
      {no_env, "protocol error: decode error: model env_id is empty"},
      {no_id, "protocol error: decode error: model request_id is empty"},
      {predict_request({}),
       "protocol error: decode error: model predict must include at least one episode_id"},
      {predict_request({"", "a", "a"}),
       "protocol error: decode error: model predict episode_info[0].episode_id is empty"},
      {predict_request({"a", "b", "c", "b"}),
       "protocol error: decode error: model predict has duplicate episode_id \"b\""},
      {predict_request({"a", "b"}), ""},
      {predict_request({"a"}), ""},
      {predict_request({""}),
       "protocol error: decode error: model predict episode_info[0].episode_id is empty"},
  };
  for (const auto& c : cases) {
    // Success is turned into an empty string so that passing and failing rows share one
    // comparison.
    auto r = validate_predict_route(c.request);
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.error);
  }
  // The same context is changed step by step: first only the env id is missing, then only the
  // request id, then neither.
  pb::model::AdapterContext context;
  context.set_request_id("x");
  EXPECT_EQ(validate_route(context).error().to_string(),
            "protocol error: decode error: model env_id is empty");
  context.set_env_id("e");
  context.clear_request_id();
  EXPECT_EQ(validate_route(context).error().to_string(),
            "protocol error: decode error: model request_id is empty");
  context.set_request_id("x");
  EXPECT_TRUE(validate_route(context));  // the session id is not checked
}

// The rows include numbers the client has no specific meaning for, such as 6, 11, 14 and -3. They
// must land on Unspecified and not fail, since the number comes from the other side of the wire.
TEST(ModelClientChecks, WireErrorCodesMapToModelErrors) {
  const std::pair<int, ModelErrorCode> cases[] = {
      {0, ModelErrorCode::Unspecified},    {1, ModelErrorCode::Unspecified},
      {2, ModelErrorCode::InvalidRequest}, {3, ModelErrorCode::NotConfigured},
      {4, ModelErrorCode::Busy},           {5, ModelErrorCode::Unsupported},
      {6, ModelErrorCode::Unspecified},    {10, ModelErrorCode::Internal},
      {11, ModelErrorCode::Unspecified},   {12, ModelErrorCode::Cancelled},
      {13, ModelErrorCode::Closed},        {14, ModelErrorCode::Unspecified},
      {-3, ModelErrorCode::Unspecified},
  };
  for (const auto& [number, code] : cases) {
    pb::model::ModelError wire;
    wire.set_code(static_cast<pb::model::ModelErrorCode>(number));
    wire.set_message("m");
    // Set for the Busy row alone, so both values of the flag are seen to come through.
    wire.set_is_recoverable(number == 4);
    Error e = model_error_to_grpc_error(wire);
    const auto& model = std::get<ModelError>(e.kind);
    EXPECT_EQ(model.code, code) << number;
    EXPECT_EQ(model.is_recoverable, number == 4);
    EXPECT_FALSE(model.debug_info);
  }
  // Debug text is absent in the loop above and must then stay an empty optional. Here it is set:
  // it is kept in the error but left out of the printed message.
  pb::model::ModelError wire;
  wire.set_code(pb::model::MODEL_ERROR_CODE_BUSY);
  wire.set_message("later");
  wire.set_debug_info("trace");
  Error e = model_error_to_grpc_error(wire);
  EXPECT_EQ(std::get<ModelError>(e.kind).debug_info, "trace");
  EXPECT_EQ(e.to_string(), "model error: [Busy] later");
}

TEST(ModelClientConnect, TokensAndHandshakeAnswers) {
  {
    Peer peer;
    auto plain = ready_client(peer);
    // Read before the second client connects, because the peer then reports that client's token
    // instead.
    EXPECT_EQ(peer.authorization(), std::nullopt);  // the Join call carried no entry
    auto with = ready_client(peer, "secret token");
    EXPECT_EQ(peer.authorization(), "secret token");  // exactly as given
    // Connecting succeeds even with a control byte in the token; the token is first refused in the
    // handshake.
    auto bad = ModelClient::connect("http://" + peer.address(), "bad\x01token");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->handshake().error().to_string(),
              "transport error: invalid address: invalid token");
    // The failed handshake leaves the state where connect had put it.
    EXPECT_EQ(bad->state(), ClientState::Connected);
  }
  {
    Peer peer;
    peer.omit_base = true;
    auto client = ModelClient::connect("http://" + peer.address(), "");
    ASSERT_TRUE(client);
    EXPECT_EQ(client->handshake().error().to_string(),
              "protocol error: handshake failed: handshake response missing base");
  }
  {
    Peer peer;
    // The peer answers the handshake properly but declines it, and its own reason must reach the
    // caller's error.
    peer.compatible = false;
    peer.refusal = "generation mismatch";
    auto client = ModelClient::connect("http://" + peer.address(), "");
    ASSERT_TRUE(client);
    EXPECT_EQ(client->handshake().error().to_string(),
              "protocol error: handshake failed: generation mismatch");
    // The Join call is opened only after an accepted handshake, so a refusal must leave the peer
    // with none.
    EXPECT_EQ(peer.joins(), 0);
  }
  {
    Peer peer;
    auto client = ModelClient::connect("http://" + peer.address(), "");
    ASSERT_TRUE(client);
    EXPECT_EQ(text_of(client->send_on_stream(release_request("r"))),
              "client error: handshake not completed");
    // Both ids are filled in so that the route checks have nothing to object to and the missing
    // handshake is what stops the call.
    pb::model::ReleaseAdapterRequest release;
    release.mutable_context()->set_env_id("e");
    release.mutable_context()->set_request_id("r");
    EXPECT_EQ(client->release_adapter(release).error().to_string(),
              "client error: handshake not completed");
  }
}

TEST(ModelClientConnect, TcpConnectionsKeepAliveAfterAMinute) {
  Peer peer;
  auto client = ready_client(peer);
  const auto sockets = socket_probe::sockets_connected_to(peer.port());
  // Without this the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(sockets.empty());
  for (const auto& s : sockets) EXPECT_EQ(s, (socket_probe::KeepAlive{true, 60}));
}

TEST(ModelClientStream, AnswersReachTheirCallersInAnyOrder) {
  auto& logs = LogCapture::get();
  logs.clear();
  Peer peer;
  // Both requests are read before either is answered, so the two are in flight together and the
  // swapped order really tests matching by id.
  peer.script = [](::grpc::ServerContext*, Stream* stream, Peer& self) {
    auto a = self.read(stream);
    auto b = self.read(stream);
    if (!a || !b) return ::grpc::Status::OK;
    stream->Write(answer_for(b->request_id(), 2));  // reversed
    stream->Write(answer_for(a->request_id(), 1));
    auto c = self.read(stream);
    if (!c) return ::grpc::Status::OK;
    stream->Write(answer_for(c->request_id(), 3));
    // The first answer has already taken c out of the pending set, so this second one finds no
    // caller and is discarded.
    stream->Write(answer_for(c->request_id(), 4));  // a duplicate
    stream->Write(answer_for("never-sent", 5));     // an unknown id
    while (auto r = self.read(stream)) stream->Write(answer_for(r->request_id(), 6));
    return ::grpc::Status::OK;
  };
  auto client = ready_client(peer);
  auto a = client.start_on_stream(release_request("a"));
  auto b = client.start_on_stream(release_request("b"));
  ASSERT_TRUE(a && b);
  // Waits for a first although b's answer arrives first: that answer has to be held until b's
  // caller asks for it.
  auto got_a = a->wait();
  auto got_b = b->wait();
  ASSERT_TRUE(got_a && got_b);
  EXPECT_EQ(got_a->resolve_adapter().native_chunk(), 1u);
  EXPECT_EQ(got_b->resolve_adapter().native_chunk(), 2u);

  auto c = client.send_on_stream(release_request("c"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->resolve_adapter().native_chunk(), 3u);
  // This answer comes after both stray ones on the same stream, so once d returns they have been
  // read and the log counts below are settled.
  auto d = client.send_on_stream(release_request("d"));  // the stream goes on
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->resolve_adapter().native_chunk(), 6u);
  EXPECT_EQ(logs.count("discarding model response with no pending request id"), 2u);
  EXPECT_EQ(logs.count("stale_request_id=c"), 1u);
  EXPECT_EQ(logs.count("stale_request_id=never-sent"), 1u);
}

// 320 calls from eight threads go over one Join stream. The thread and call numbers make the ids
// unique, which matters because an id already in flight is refused.
TEST(ModelClientStream, ManyThreadsShareOneStream) {
  Peer peer;
  auto client = ready_client(peer);
  constexpr int kThreads = 8, kCalls = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = fmt::format("t{}-{}", t, i);
        auto answer = client.send_on_stream(release_request(id));
        // Checks the echoed id as well as success, so an answer delivered to the wrong thread is
        // counted.
        if (!answer || answer->request_id() != id || !answer->has_release_adapter()) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Looked at after the threads have joined, when no caller is left that could still own an entry.
  EXPECT_EQ(client.join_stream()->pending(), 0u);
}

// As the remote model starts its requests: without waiting for them to go
// out (their wait does that), while other threads' answers arrive and some
// callers give up (a cancel from another thread at once, or a wait that
// runs out). Every request still waited for gets its own answer, and none
// is left pending.
TEST(ModelClientStream, RequestsStartedWithoutWaitingToBeSentGetTheirOwnAnswers) {
  Peer peer;
  auto client = ready_client(peer);
  constexpr int kThreads = 6, kCalls = 40;
  std::atomic<int> wrong{0}, answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = fmt::format("t{}-{}", t, i);
        pb::model::ReleaseAdapterRequest request;
        request.mutable_context()->set_env_id("env");
        request.mutable_context()->set_request_id(id);
        // Made anew for each call, since a cancelled token must not affect the next one. It is
        // declared before the call and the canceller thread that use it.
        exec::CancellationToken cancel;
        // The last argument limits how long the start may wait for the request to be written.
        // Passing the present moment means it returns without that wait.
        auto call = client.start_release_adapter(std::move(request), &cancel, exec::Clock::now());
        if (!call) {
          ++wrong;
          continue;
        }
        // Calls take turns by index: remainder 1 is cancelled, remainder 2 is given up, and 0 and
        // 3 wait to the end.
        switch (i % 4) {
          case 1: {  // cancelled from another thread while the answer comes
            std::thread canceller([&cancel] { cancel.cancel(); });
            auto got = call->wait_until(exec::kNoDeadline, &cancel);
            canceller.join();
            // Either side may win the race. No result means the cancel came first, and an answer
            // is fine too; only an answer that carries an error is wrong.
            if (got && !*got) ++wrong;
            break;
          }
          case 2:  // given up on at once: abandoned when dropped
            (void)call->wait_until(exec::Clock::now());
            break;
          default: {
            auto got = call->wait();
            if (got) {
              ++answered;
            } else {
              ++wrong;
            }
            break;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Two of every four calls wait in full, 20 of 40 per thread, so six threads give 120 answers.
  EXPECT_EQ(answered.load(), kThreads * kCalls / 2);
  EXPECT_TRUE(eventually([&] { return client.join_stream()->pending() == 0; }));
  // One more round trip shows that the cancelled and dropped calls have not damaged the stream for
  // later users.
  auto last = client.send_on_stream(release_request("last"));
  ASSERT_TRUE(last) << last.error().to_string();
  EXPECT_EQ(last->request_id(), "last");
}

TEST(ModelClientStream, AnIdInFlightIsRefusedAndTheFirstCallStillAnswered) {
  Peer peer;
  std::atomic<bool> go{false};
  // The first answer is held back until go is set, which keeps the id "same" pending while the
  // second start is tried.
  peer.script = [&](::grpc::ServerContext*, Stream* stream, Peer& self) {
    auto a = self.read(stream);
    while (!go) std::this_thread::sleep_for(1ms);
    if (a) stream->Write(answer_for(a->request_id(), 1));
    while (auto r = self.read(stream)) stream->Write(answer_for(r->request_id(), 2));
    return ::grpc::Status::OK;
  };
  auto client = ready_client(peer);
  auto first = client.start_on_stream(release_request("same"));
  ASSERT_TRUE(first);
  auto second = client.start_on_stream(release_request("same"));
  // The duplicate is refused locally at the start. Had it replaced the first entry, the answer
  // below would have gone to the wrong caller.
  ASSERT_FALSE(second);
  EXPECT_EQ(
      second.error().to_string(),
      "protocol error: decode error: request_id \"same\" is already in flight on this stream");
  go = true;
  auto answer = first->wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->resolve_adapter().native_chunk(), 1u);
}

TEST(ModelClientStream, AnAbandonedCallFreesItsIdAndItsLateAnswerIsDropped) {
  auto& logs = LogCapture::get();
  Peer peer;
  std::atomic<bool> go{false};
  // Reading both requests before answering puts the old answer, marked 1, ahead of the new one,
  // marked 2, under the same id. The client therefore cannot tell them apart by id alone.
  peer.script = [&](::grpc::ServerContext*, Stream* stream, Peer& self) {
    auto first = self.read(stream);
    auto second = self.read(stream);  // the same id, sent after the first was given up
    while (!go) std::this_thread::sleep_for(1ms);
    if (first) stream->Write(answer_for(first->request_id(), 1));
    if (second) stream->Write(answer_for(second->request_id(), 2));
    while (auto r = self.read(stream)) stream->Write(answer_for(r->request_id(), 3));
    return ::grpc::Status::OK;
  };
  auto client = ready_client(peer);
  {
    auto call = client.start_on_stream(release_request("env:resolve_adapter"));
    ASSERT_TRUE(call);
    const auto started = exec::Clock::now();
    // An expired wait returns no result rather than an error. The call stays registered until it
    // is dropped at the end of this scope.
    EXPECT_FALSE(call->wait_until(exec::deadline_after(50ms)));
    EXPECT_LT(exec::Clock::now() - started, 5s);
  }  // dropped: abandoned
  // Dropping the call removes its entry at once, which is what lets the same id be used again
  // below.
  EXPECT_EQ(client.join_stream()->pending(), 0u);
  logs.clear();
  auto again = client.start_on_stream(release_request("env:resolve_adapter"));
  ASSERT_TRUE(again) << again.error().to_string();
  go = true;
  auto answer = again->wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->resolve_adapter().native_chunk(), 2u);  // not the late answer of the first
  // A further round trip on the stream, so the late answer has been handled before the log is
  // counted.
  ASSERT_TRUE(client.send_on_stream(release_request("next")));
  // The late answer of an abandoned call is expected, unlike a stray one, and so must not produce
  // the discard line.
  EXPECT_EQ(logs.count("discarding model response"), 0u);
}

// A request left queued behind a write the server does not take, whose
// caller got its answer all the same (the server answered its id ahead of
// reading it) and went: a later caller that gives up its own queued request
// takes that one out of the queue, not the other caller's. The one given up
// never reaches the server; the one answered still does.
TEST(ModelClientStream, AGivenUpRequestLeavesTheQueueAndNoOtherOne) {
  auto& logs = LogCapture::get();
  Peer peer;
  std::atomic<bool> answer_b{false}, go{false};
  // Carries an empty release_adapter, the answer that the typed release calls in this test expect.
  auto released = [](const std::string& id) {
    pb::model::JoinResponse r;
    r.set_request_id(id);
    r.mutable_release_adapter();
    return r;
  };
  peer.script = [&](::grpc::ServerContext*, Stream* stream, Peer& self) {
    while (!answer_b) std::this_thread::sleep_for(1ms);
    stream->Write(released("b"));  // ahead of reading it
    while (!go) std::this_thread::sleep_for(1ms);
    while (auto r = self.read(stream)) {
      // The answer to b was already written. A second one would find no pending id and log a
      // discard, which the last check counts.
      if (r->request_id() != "b") stream->Write(released(r->request_id()));
    }
    return ::grpc::Status::OK;
  };
  auto client = ready_client(peer);
  auto release = [](const std::string& id, std::size_t padding) {
    pb::model::ReleaseAdapterRequest r;
    r.mutable_context()->set_env_id("env");
    r.mutable_context()->set_request_id(id);
    r.set_reason(std::string(padding, 'x'));
    return r;
  };
  // Far more than the flow-control windows take while the server reads nothing.
  auto a = client.start_release_adapter(release("a", 64u << 20));
  ASSERT_TRUE(a) << a.error().to_string();
  // Bounds the wait for a write that cannot finish while the first request blocks the stream; the
  // start then returns with its request still queued.
  const auto briefly = [] { return exec::deadline_after(50ms); };
  {
    auto b = client.start_release_adapter(release("b", 0), nullptr, briefly());
    ASSERT_TRUE(b) << b.error().to_string();
    // Running out of time on the write must neither fail the start nor close the stream.
    ASSERT_EQ(client.join_stream()->state(), ClientStream::State::Open);
    // Set only once b is registered, since an answer arriving earlier would have no call to go to.
    answer_b = true;
    auto got = b->wait_until(exec::deadline_after(10s));
    ASSERT_TRUE(got && *got);
  }  // b's caller is gone; its request still waits in the queue
  // Eight queued requests are given up in turn, with b's request still ahead of them in the queue.
  // Removing the wrong entry would show up as a missing b or a surviving c in the list the peer
  // received.
  for (int i = 0; i < 8; ++i) {
    auto c = client.start_release_adapter(release(fmt::format("c{}", i), 0), nullptr, briefly());
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_FALSE(c->wait_until(exec::Clock::now()));
  }  // each given up while queued
  logs.clear();
  // The peer starts reading, which lets the large request finish and the queue behind it move.
  go = true;
  auto got_a = a->wait_until(exec::deadline_after(30s));
  ASSERT_TRUE(got_a && *got_a);
  auto last = client.start_release_adapter(release("last", 0));
  ASSERT_TRUE(last) << last.error().to_string();
  auto got_last = last->wait_until(exec::deadline_after(10s));
  ASSERT_TRUE(got_last && *got_last);
  std::vector<std::string> ids;
  for (const auto& r : peer.received()) ids.push_back(r.request_id());
  // Order counts as well: b keeps its place behind a, and none of c0 to c7 appears.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "last"}));
  EXPECT_EQ(logs.count("discarding model response"), 0u);
}

TEST(ModelClientStream, CancellationEndsAWaitWithinATick) {
  Peer peer;
  // Keeps reading and never answers, so the wait below can end only through the token.
  peer.script = [](::grpc::ServerContext* context, Stream* stream, Peer& self) {
    self.read(stream);
    while (!context->IsCancelled() && self.read(stream)) {
    }
    return ::grpc::Status::OK;
  };
  auto client = ready_client(peer);
  auto call = client.start_on_stream(release_request("slow"));
  ASSERT_TRUE(call);
  exec::CancellationToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel.cancel();
  });
  const auto started = exec::Clock::now();
  EXPECT_FALSE(call->wait_until(exec::kNoDeadline, &cancel));
  // The cancel comes after about 20 ms; the two seconds leave room for a slow machine while still
  // catching a wait that ignores the token.
  EXPECT_LT(exec::Clock::now() - started, 2s);
  canceller.join();
}

TEST(ModelClientStream, AStreamEndingFailsEveryWaiterOnce) {
  auto& logs = LogCapture::get();
  logs.clear();
  Peer peer;
  peer.script = [](::grpc::ServerContext*, Stream* stream, Peer& self) {
    // Ending only after three reads guarantees that the requests were in flight and not refused at
    // the start.
    for (int i = 0; i < 3; ++i) self.read(stream);
    return ::grpc::Status::OK;  // ends with three requests unanswered
  };
  auto client = ready_client(peer);
  std::vector<PendingCall<pb::model::JoinResponse>> calls;
  for (const char* id : {"x", "y", "z"})
    calls.push_back(*client.start_on_stream(release_request(id)));
  for (auto& call : calls) {
    auto got = call.wait();
    ASSERT_FALSE(got);
    // The server ended with OK, yet a waiter without an answer has to get an error, so the clean
    // end is reported as unavailable.
    EXPECT_EQ(got.error(),
              Error::transport(TransportError::Unavailable{"model join stream ended"}));
    EXPECT_EQ(got.error().to_string(),
              "transport error: server unavailable: model join stream ended");
  }
  // The status records contain this text too, so the count is 1 + 3 = 4; the next check counts
  // those three by their own wording.
  EXPECT_EQ(logs.count("model join stream ended"), 4u);  // one WARN, three status records
  EXPECT_EQ(logs.count("model join stream returned an error status"), 3u);
  // Nothing more can be sent, and a send fails at once.
  EXPECT_EQ(text_of(client.send_on_stream(release_request("late"))),
            "transport error: connection closed");
}

TEST(ModelClientStream, AStreamErrorReachesTheWaiterAsItsStatus) {
  struct Case {
    ::grpc::StatusCode code;
    Error expected;
  };
  // One row for each kind of result: a code kept as a plain status, cancellation with its own
  // error kind, and a code reported as unavailable.
  const Case cases[] = {
      {::grpc::StatusCode::INVALID_ARGUMENT,
       Error::transport(TransportError::Status{::grpc::StatusCode::INVALID_ARGUMENT, "x"})},
      {::grpc::StatusCode::CANCELLED, Error{Error::Cancelled{"x"}}},
      {::grpc::StatusCode::ABORTED, Error::transport(TransportError::Unavailable{"x"})},
  };
  for (const auto& c : cases) {
    // A new peer and client for each row, because the error status ends the Join stream.
    Peer peer;
    peer.script = [code = c.code](::grpc::ServerContext*, Stream* stream, Peer& self) {
      self.read(stream);
      return ::grpc::Status(code, "x");
    };
    auto client = ready_client(peer);
    auto got = client.send_on_stream(release_request("one"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.expected) << got.error().to_string();
  }
}

// Calls in flight when their client is dropped still get their answers, in
// whatever order they come, and a call given up meanwhile gets none; the call
// ends once the server has answered and ended it.
TEST(ModelClientStream, CallsInFlightOutliveTheirClient) {
  Peer peer;
  std::atomic<bool> go{false};
  peer.script = [&](::grpc::ServerContext*, Stream* stream, Peer& self) {
    std::vector<pb::model::JoinRequest> got;
    while (auto r = self.read(stream)) got.push_back(*r);  // until the client's half closes
    while (!go) std::this_thread::sleep_for(1ms);
    // Answers from the last request to the first, including the one given up, so six answers
    // arrive for five waiting calls.
    for (auto it = got.rbegin(); it != got.rend(); ++it)
      stream->Write(answer_for(it->request_id(), static_cast<std::uint32_t>(it - got.rbegin())));
    return ::grpc::Status::OK;
  };
  constexpr int kCalls = 6;
  std::vector<PendingCall<pb::model::JoinResponse>> calls;
  {
    auto client = ready_client(peer);
    for (int i = 0; i < kCalls; ++i) {
      auto call = client.start_on_stream(release_request(fmt::format("c{}", i)));
      ASSERT_TRUE(call) << call.error().to_string();
      calls.push_back(std::move(*call));
    }
  }                                // the client goes: its half of the call closes
  // Removes c2 before the threads start, as they hold references into the vector and erasing later
  // would shift the elements under them.
  calls.erase(calls.begin() + 2);  // given up
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (auto& call : calls)
    threads.emplace_back([&call, &right] {
      const std::string id = call.request_id();
      auto got = call.wait_until(exec::deadline_after(10s));
      // Three conditions: the wait did not run out, the answer is no error, and its id is the
      // call's own.
      if (got && *got && (*got)->request_id() == id) ++right;
    });
  go = true;
  for (auto& th : threads) th.join();
  // Six calls less the one given up leaves five.
  EXPECT_EQ(right.load(), kCalls - 1);
  EXPECT_TRUE(peer.wait_ended_joins(1));
}

TEST(ModelClientStream, DroppingTheClientEndsTheJoinCall) {
  Peer peer;
  {
    // The inner scope destroys the client while the peer lives on, so the peer can see the call
    // end. The completed request shows the stream was in use before that.
    auto client = ready_client(peer);
    ASSERT_TRUE(client.send_on_stream(release_request("one")));
  }
  EXPECT_TRUE(peer.wait_ended_joins(1));
}

}  // namespace
}  // namespace tovrel::rpc::model
