// The model server over real gRPC, on TCP and on a Unix socket, against a
// fake handler: handshake, tokens, shutdown, the Join dispatcher's ordering
// and limits, health, idle shutdown, drain and close.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tovrel/core/bound.hpp"
#include "tovrel/grpc/request_fields.hpp"

#include "model_fixture.hpp"
#include "support/silent_peer.hpp"

namespace tovrel::service::model::testing {
namespace {

class ModelServerTest : public ::testing::TestWithParam<Transport> {};

TEST_P(ModelServerTest, HandshakeAnnouncesCapabilitiesAndEditions) {
  auto handler = std::make_shared<FakeHandler>();
  Served served(handler, GetParam());
  auto stub = served.stub();
  for (const std::string generation : {"tovrel-wire-v1", "tovrel-wire-v0"}) {
    ::grpc::ClientContext ctx;
    pb::model::HandshakeResponse resp;
    ASSERT_TRUE(stub->Handshake(&ctx, handshake_request(generation), &resp).ok());
    const bool ok = generation == "tovrel-wire-v1";
    EXPECT_EQ(resp.base().compatible(), ok);
    EXPECT_EQ(resp.base().peer_info().component(), "tovrel-model");
    EXPECT_EQ(resp.base().capabilities().at("tovrel.model.concurrent_predict.v1"), "true");
    EXPECT_EQ(resp.base().capabilities().at("tovrel.model.observation_history.v1"), "true");
    EXPECT_EQ(resp.base().supported_workflow_editions(0), "2026.06-0.1.0-rc.10");
    EXPECT_EQ(
        resp.base().error_message(),
        ok ? "" : "protocol generation tovrel-wire-v0 not compatible with server tovrel-wire-v1");
  }
  ::grpc::ClientContext ctx;
  pb::model::HandshakeResponse resp;
  auto no_base = stub->Handshake(&ctx, pb::model::HandshakeRequest(), &resp);
  EXPECT_EQ(no_base.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(no_base.error_message(), "handshake request missing base");
}

TEST_P(ModelServerTest, WrongTokenIsRefusedFirstOnEveryCall) {
  auto handler = std::make_shared<FakeHandler>();
  ServeOptions options;
  options.allow_remote_shutdown = true;
  Served served(handler, GetParam(), options, "secret");
  auto stub = served.stub();
  for (const std::string token : {"", "Bearer secret", "secreT"}) {
    {
      ::grpc::ClientContext ctx;
      if (!token.empty()) ctx.AddMetadata("authorization", token);
      pb::model::HandshakeResponse resp;
      auto s = stub->Handshake(&ctx, pb::model::HandshakeRequest(),
                               &resp);  // no base: the token comes first
      EXPECT_EQ(s.error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
      EXPECT_EQ(s.error_message(), "invalid route token");
    }
    {
      ::grpc::ClientContext ctx;
      if (!token.empty()) ctx.AddMetadata("authorization", token);
      pb::model::ShutdownResponse resp;
      auto s = stub->Shutdown(&ctx, pb::model::ShutdownRequest(), &resp);
      EXPECT_EQ(s.error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
      EXPECT_EQ(s.error_message(), "invalid route token");
    }
    JoinClient join(*stub, token);
    join.send(resolve("r", "A"));
    EXPECT_FALSE(join.read());
    auto s = join.finish();
    EXPECT_EQ(s.error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(s.error_message(), "invalid route token");
  }
  EXPECT_FALSE(served.bound().trigger().is_fired());
  EXPECT_EQ(handler->setup->entered.value(), 0);
  JoinClient ok(*stub, "secret");
  ok.send(resolve("r", "A"));
  auto answer = ok.read();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->has_resolve_adapter());
}

TEST_P(ModelServerTest, ShutdownRefusedThenAccepted) {
  {
    Served refusing(std::make_shared<FakeHandler>(), GetParam());
    ::grpc::ClientContext ctx;
    pb::model::ShutdownRequest req;
    req.mutable_base()->set_reason("please");
    pb::model::ShutdownResponse resp;
    ASSERT_TRUE(refusing.stub()->Shutdown(&ctx, req, &resp).ok());
    EXPECT_FALSE(resp.base().accepted());
    EXPECT_EQ(resp.base().message(), "remote shutdown is disabled for this model endpoint");
    EXPECT_FALSE(refusing.bound().trigger().is_fired());
  }
  auto handler = std::make_shared<FakeHandler>();
  ServeOptions options;
  options.allow_remote_shutdown = true;
  Served served(handler, GetParam(), options);
  auto stub = served.stub();
  for (const std::string reason : {"", "maintenance"}) {
    ::grpc::ClientContext ctx;
    pb::model::ShutdownRequest req;
    req.mutable_base()->set_reason(reason);
    pb::model::ShutdownResponse resp;
    ASSERT_TRUE(stub->Shutdown(&ctx, req, &resp).ok());
    EXPECT_TRUE(resp.base().accepted());
    EXPECT_EQ(resp.base().message(),
              reason.empty() ? "shutdown accepted" : "shutdown accepted: maintenance");
  }
  auto result = served.wait_result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().to_string();
  EXPECT_EQ(served.bound().trigger().reason(), "remote shutdown");  // the first reason wins
  EXPECT_EQ(handler->closes.value(), 1);
  if (GetParam() == Transport::Unix) {
    EXPECT_FALSE(std::filesystem::exists(served.socket_path()));
  }
}

TEST_P(ModelServerTest, PipelinedPredictsKeepEachRoutesOrder) {
  auto handler = std::make_shared<FakeHandler>();
  Served served(handler, GetParam());
  auto stub = served.stub();
  JoinClient join(*stub);
  const std::vector<std::string> routes = {"A", "B", "C"};
  for (const auto& r : routes) join.send(resolve("resolve-" + r, r));
  constexpr int kPerRoute = 40;
  for (int i = 0; i < kPerRoute; ++i)
    for (const auto& r : routes) join.send(predict(r + "-" + std::to_string(i), r, {i}));
  auto answers = join.read_n(routes.size() + routes.size() * kPerRoute);
  ASSERT_EQ(answers.size(), routes.size() * (kPerRoute + 1));
  std::map<std::string, int> next;
  for (const auto& a : answers) {
    if (a.has_resolve_adapter()) continue;
    ASSERT_TRUE(a.has_predict()) << a.DebugString();
    const std::string route = a.predict().context().env_id();
    const int i = next[route]++;
    EXPECT_EQ(a.request_id(), route + "-" + std::to_string(i));
    EXPECT_EQ(actions_of(a.predict(), 1), std::vector<std::int64_t>{i + 1});
    EXPECT_TRUE(a.has_endpoint_total_ns() && a.has_user_ns() && a.has_in_flight());
    EXPECT_GE(a.in_flight(), 1u);
    EXPECT_LE(a.in_flight(), 32u);
  }
  join.done_writing();
  EXPECT_FALSE(join.read());
  EXPECT_TRUE(join.finish().ok());
}

TEST_P(ModelServerTest, AnotherRouteOvertakesAWaitingOne) {
  auto handler = std::make_shared<FakeHandler>();
  Latch b_answered;
  handler->setup->on_resolve = [&](const std::string& env_id) {
    if (env_id == "slow") b_answered.wait();
  };
  Served served(handler, GetParam());
  auto stub = served.stub();
  JoinClient join(*stub);
  join.send(resolve("fast", "B"));
  ASSERT_EQ(join.read()->request_id(), "fast");
  join.send(resolve("slow-resolve", "slow"));
  join.send(predict("slow-predict", "slow"));
  join.send(predict("b-predict", "B"));
  auto first = join.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->request_id(), "b-predict");
  b_answered.open();
  auto rest = join.read_n(2);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].request_id(), "slow-resolve");
  EXPECT_EQ(rest[1].request_id(), "slow-predict");
  EXPECT_TRUE(rest[1].has_predict()) << rest[1].DebugString();
}

// A grouped predict waits for the request of each of its routes before it and holds up
// the later ones of any of them; a route it does not name overtakes it, and a close
// waits for it.
TEST_P(ModelServerTest, AGroupedPredictTakesItsPlaceInEachOfItsRoutes) {
  auto handler = std::make_shared<FakeHandler>();
  Latch a_resolve;
  handler->setup->on_resolve = [&](const std::string& env_id) {
    if (env_id == "A") a_resolve.wait();
  };
  Served served(handler, GetParam());
  auto stub = served.stub();
  JoinClient join(*stub);
  join.send(resolve("resolve-B", "B"));
  join.send(resolve("resolve-C", "C"));
  ASSERT_EQ(join.read_n(2).size(), 2u);

  join.send(resolve("resolve-A", "A"));  // held in the route set-up until a_resolve opens
  pb::model::JoinRequest grouped;
  grouped.set_request_id("grouped");
  *grouped.mutable_grouped_predict()->add_groups() = predict_body("A", "grouped", {10});
  *grouped.mutable_grouped_predict()->add_groups() = predict_body("B", "grouped", {20, 21});
  join.send(grouped);
  join.send(predict("predict-B", "B", {30}));
  join.send(predict("predict-C", "C", {40}));
  join.send(close_request("close"));
  auto first = join.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->request_id(), "predict-C");
  std::this_thread::sleep_for(300ms);  // time for a request that does not wait to run
  {
    std::lock_guard g(handler->m);
    EXPECT_EQ(handler->predicted_routes, (std::vector<std::string>{"C"}));
  }

  a_resolve.open();
  auto rest = join.read_n(4);
  ASSERT_EQ(rest.size(), 4u);
  std::vector<std::string> order;
  for (const auto& a : rest) order.push_back(a.request_id());
  EXPECT_EQ(order, (std::vector<std::string>{"resolve-A", "grouped", "predict-B", "close"}));
  ASSERT_TRUE(rest[1].has_grouped_predict()) << rest[1].DebugString();
  const auto& results = rest[1].grouped_predict().results();
  ASSERT_EQ(results.size(), 2);
  EXPECT_EQ(actions_of(results[0].response(), 1), std::vector<std::int64_t>{11});
  EXPECT_EQ(actions_of(results[1].response(), 2), (std::vector<std::int64_t>{21, 22}));
  EXPECT_EQ(actions_of(rest[2].predict(), 1), std::vector<std::int64_t>{31});
  std::lock_guard g(handler->m);
  EXPECT_EQ(handler->predicted_routes, (std::vector<std::string>{"C", "A", "B", "B"}));
}

TEST_P(ModelServerTest, InFlightLimitZeroMakesWorkSerial) {
  auto handler = std::make_shared<FakeHandler>();
  Latch second_entered;
  handler->setup->on_resolve = [&](const std::string& env_id) {
    // With one request in flight the second never starts while the first runs.
    if (env_id == "first") {
      EXPECT_FALSE(second_entered.wait(300ms));
    }
    if (env_id == "second") second_entered.open();
  };
  ServeOptions options;
  options.in_flight_limit = 0;
  Served served(handler, GetParam(), options);
  auto stub = served.stub();
  JoinClient join(*stub);
  join.send(resolve("1", "first"));
  join.send(resolve("2", "second"));
  join.send(resolve("3", "third"));
  auto answers = join.read_n(3);
  ASSERT_EQ(answers.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(answers[i].request_id(), std::to_string(i + 1));
    EXPECT_EQ(answers[i].in_flight(), 1u);
  }
  EXPECT_EQ(handler->setup->active.max(), 1);
}

TEST_P(ModelServerTest, TheThirtyThirdRequestWaitsForAPermit) {
  auto handler = std::make_shared<FakeHandler>();
  auto release = std::make_shared<Latch>();
  handler->setup->on_resolve = [release](const std::string&) { release->wait(); };
  Served served(handler, GetParam());
  auto stub = served.stub();
  JoinClient join(*stub);
  for (int i = 0; i < 32; ++i) join.send(resolve(std::to_string(i), "route-" + std::to_string(i)));
  ASSERT_TRUE(handler->setup->entered.wait_for(32));
  join.send(resolve("32", "route-32"));
  EXPECT_FALSE(handler->setup->entered.wait_for(33, 300ms));
  EXPECT_EQ(handler->setup->active.value(), 32);
  release->open();
  auto answers = join.read_n(33);
  ASSERT_EQ(answers.size(), 33u);
  std::set<std::string> ids;
  std::uint32_t max_in_flight = 0;
  for (const auto& a : answers) {
    EXPECT_TRUE(a.has_resolve_adapter()) << a.DebugString();
    ids.insert(a.request_id());
    max_in_flight = std::max(max_in_flight, a.in_flight());
  }
  EXPECT_EQ(ids.size(), 33u);
  EXPECT_EQ(max_in_flight, 32u);
  EXPECT_EQ(handler->setup->active.max(), 32);
}

TEST_P(ModelServerTest, BurstOnOneRouteNeverExhaustsThePool) {
  // 300 predicts of one route wait behind a slow resolve of that route: each
  // continues when its predecessor opens its gate, none holds a thread.
  auto handler = std::make_shared<FakeHandler>();
  auto release = std::make_shared<Latch>();
  handler->setup->on_resolve = [release](const std::string&) { release->wait(); };
  ServeOptions options;
  options.in_flight_limit = 400;
  Served served(handler, GetParam(), options);
  auto stub = served.stub();
  JoinClient join(*stub);
  join.send(resolve("resolve", "A"));
  constexpr int kBurst = 300;
  for (int i = 0; i < kBurst; ++i) join.send(predict(std::to_string(i), "A", {i}));
  pb::model::JoinRequest probe;
  probe.set_request_id("probe");
  join.send(probe);
  // The probe waits for nothing: once it is answered, every predict before
  // it has been read and admitted and waits for its gate.
  auto first = join.read();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->request_id(), "probe");
  EXPECT_EQ(first->in_flight(), kBurst + 2u);
  EXPECT_LT(exec::model_runtime().blocking_threads(), 150u);
  release->open();
  auto answers = join.read_n(kBurst + 1);
  ASSERT_EQ(answers.size(), kBurst + 1u);
  EXPECT_EQ(answers[0].request_id(), "resolve");
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(answers[i + 1].request_id(), std::to_string(i));
}

TEST_P(ModelServerTest, UnknownKindIsAnsweredInBandAndTheStreamGoesOn) {
  Served served(std::make_shared<FakeHandler>(), GetParam());
  auto stub = served.stub();
  JoinClient join(*stub);
  pb::model::JoinRequest empty;
  empty.set_request_id("empty");
  join.send(empty);
  join.send(resolve("after", "A"));
  auto answers = join.read_n(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].error().code(), pb::model::MODEL_ERROR_CODE_UNSUPPORTED);
  EXPECT_TRUE(answers[0].error().is_recoverable());
  EXPECT_TRUE(answers[1].has_resolve_adapter());
}

TEST_P(ModelServerTest, CloseReleasesOnlyTheStreamsOwnRoutes) {
  auto handler = std::make_shared<FakeHandler>();
  Served served(handler, GetParam());
  auto stub = served.stub();
  JoinClient other(*stub);
  other.send(resolve("r", "theirs"));
  ASSERT_TRUE(other.read());
  {
    JoinClient mine(*stub);
    mine.send(resolve("r", "mine"));
    mine.send(close_request("bye"));
    mine.send(resolve("never-read", "late"));
    auto answers = mine.read_n(2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[1].has_close());
    EXPECT_FALSE(mine.read());
    EXPECT_TRUE(mine.finish().ok());
  }
  EXPECT_EQ(handler->setup->released_now(), std::vector<std::string>{"mine"});
  EXPECT_TRUE(served.bound().routes()->get("theirs"));
  other.send(predict("p", "theirs"));
  auto p = other.read();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->has_predict()) << p->DebugString();
}

TEST_P(ModelServerTest, AVanishedClientsRoutesAreReleased) {
  auto handler = std::make_shared<FakeHandler>();
  Served served(handler, GetParam());
  auto stub = served.stub();
  {
    JoinClient gone(*stub);
    gone.send(resolve("r", "orphan"));
    ASSERT_TRUE(gone.read());
    gone.cancel();
  }
  ASSERT_TRUE(handler->setup->release_count.wait_for(1));
  EXPECT_EQ(handler->setup->released_now(), std::vector<std::string>{"orphan"});
  // Released by the route set-up first, then removed from the map.
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (served.bound().routes()->get("orphan") && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_FALSE(served.bound().routes()->get("orphan"));
}

// A request that was read but still waits for an in-flight permit when the
// client vanishes runs after the requests before it; a route it resolves is
// released with the stream's others (the release once ran when the last
// admitted request was done, and the route resolved after it stayed for the
// server's life).
TEST_P(ModelServerTest, ARouteResolvedAfterTheClientVanishedIsReleasedToo) {
  auto handler = std::make_shared<FakeHandler>();
  auto release = std::make_shared<Latch>();
  handler->setup->on_resolve = [release](const std::string& env_id) {
    if (env_id == "first") release->wait();
  };
  ServeOptions options;
  options.in_flight_limit = 0;  // one request at a time
  Served served(handler, GetParam(), options);
  auto stub = served.stub();
  {
    JoinClient gone(*stub);
    gone.send(resolve("1", "first"));
    ASSERT_TRUE(handler->setup->entered.wait_for(1));
    gone.send(resolve("2", "waiting"));
    // Read and waiting for the permit that "first" holds.
    EXPECT_FALSE(handler->setup->entered.wait_for(2, 300ms));
    gone.cancel();
  }
  release->open();
  ASSERT_TRUE(handler->setup->entered.wait_for(2));
  ASSERT_TRUE(handler->setup->release_count.wait_for(2));
  auto released = handler->setup->released_now();
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<std::string>{"first", "waiting"}));
  const auto until = std::chrono::steady_clock::now() + kWait;
  while ((served.bound().routes()->get("first") || served.bound().routes()->get("waiting")) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_EQ(served.bound().routes()->size(), 0u);
}

TEST_P(ModelServerTest, HealthAnswersForTheServerAsAWhole) {
  Served served(std::make_shared<FakeHandler>(), GetParam());
  auto health = pb::health::Health::NewStub(served.channel());
  {
    ::grpc::ClientContext ctx;
    pb::health::HealthCheckRequest req;
    pb::health::HealthCheckResponse resp;
    ASSERT_TRUE(health->Check(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.status(), pb::health::HealthCheckResponse::SERVING);
  }
  {
    ::grpc::ClientContext ctx;
    pb::health::HealthCheckRequest req;
    req.set_service("tovrel.model.v1.ModelService");
    pb::health::HealthCheckResponse resp;
    EXPECT_EQ(health->Check(&ctx, req, &resp).error_code(), ::grpc::StatusCode::NOT_FOUND);
  }
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kWait);
  pb::health::HealthCheckRequest req;
  auto watch = health->Watch(&ctx, req);
  pb::health::HealthCheckResponse resp;
  ASSERT_TRUE(watch->Read(&resp));
  EXPECT_EQ(resp.status(), pb::health::HealthCheckResponse::SERVING);
  // The watch ends when the server stops.
  (void)served.bound().trigger().trigger("stop");
  EXPECT_FALSE(watch->Read(&resp));
  EXPECT_TRUE(watch->Finish().ok());
  ASSERT_TRUE(served.wait_result());
}

TEST_P(ModelServerTest, IdleShutdownClosesTheHandlerOnce) {
  auto handler = std::make_shared<FakeHandler>();
  ServeOptions options;
  options.idle_timeout = 200ms;
  Served served(handler, GetParam(), options);
  auto result = served.wait_result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(served.bound().trigger().reason(), "idle timeout");
  EXPECT_EQ(handler->closes.value(), 1);
}

TEST_P(ModelServerTest, BoundedDrainEndsWithWorkStillRunning) {
  auto handler = std::make_shared<FakeHandler>();
  auto release = std::make_shared<Latch>();
  handler->setup->on_resolve = [release](const std::string&) { release->wait(); };
  ServeOptions options;
  options.drain_timeout = 200ms;
  Served served(handler, GetParam(), options);
  auto stub = served.stub();
  JoinClient join(*stub);
  join.send(resolve("stuck", "A"));
  ASSERT_TRUE(handler->setup->entered.wait_for(1));
  (void)served.bound().trigger().trigger("stop");
  auto result = served.wait_result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(handler->closes.value(), 1);
  release->open();
}

TEST_P(ModelServerTest, DrainWithoutBoundWaitsForAdmittedWork) {
  auto handler = std::make_shared<FakeHandler>();
  auto release = std::make_shared<Latch>();
  handler->setup->on_resolve = [release](const std::string&) { release->wait(); };
  Served served(handler, GetParam());
  auto stub = served.stub();
  JoinClient join(*stub);
  join.send(resolve("admitted", "A"));
  ASSERT_TRUE(handler->setup->entered.wait_for(1));
  (void)served.bound().trigger().trigger("stop");
  EXPECT_FALSE(served.wait_result(200ms));
  release->open();
  auto answer = join.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->request_id(), "admitted");
  EXPECT_FALSE(join.read());
  // The stream ends; its trailers may be lost when the connection closes
  // with the server right after.
  auto status = join.finish();
  EXPECT_TRUE(status.ok() || status.error_code() == ::grpc::StatusCode::UNAVAILABLE)
      << status.error_message();
  auto result = served.wait_result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

// What an interrupted owner does when a drain without bound must not wait:
// the streams still open are cancelled, and serving ends as after a bounded
// drain that ran out.
TEST_P(ModelServerTest, CancellingTheOpenCallsEndsADrainWithoutBound) {
  auto handler = std::make_shared<FakeHandler>();
  auto release = std::make_shared<Latch>();
  handler->setup->on_resolve = [release](const std::string&) { release->wait(); };
  Served served(handler, GetParam());
  served.bound().cancel_open_calls();  // nothing to cancel yet: serving goes on
  auto stub = served.stub();
  JoinClient join(*stub);
  join.send(resolve("admitted", "A"));
  ASSERT_TRUE(handler->setup->entered.wait_for(1));
  (void)served.bound().trigger().trigger("stop");
  served.bound().cancel_open_calls();
  auto result = served.wait_result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().to_string();
  EXPECT_EQ(handler->closes.value(), 1);
  EXPECT_FALSE(join.read());
  EXPECT_FALSE(join.finish().ok());
  release->open();
}

// A predict that blocks on the server's completion-queue thread must hold up
// neither health, handshakes and shutdowns nor the other streams.
TEST_P(ModelServerTest, ABlockedPredictHoldsUpNoOtherCall) {
  auto handler = std::make_shared<FakeHandler>();
  auto release = std::make_shared<Latch>();
  Gauge returned;
  handler->on_predict = [release, &returned] {
    release->wait();
    returned.add(1);
  };
  ServeOptions options;
  options.allow_remote_shutdown = true;
  Served served(handler, GetParam(), options);
  auto stub = served.stub();
  JoinClient blocked(*stub);
  blocked.send(resolve("r", "A"));
  ASSERT_TRUE(blocked.read());
  blocked.send(predict("p", "A", {1}));
  ASSERT_TRUE(handler->predicts.wait_for(1));

  // Each answered within a second, well below the 20 s the predict waits.
  const auto within = [] {
    auto ctx = std::make_unique<::grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + 1s);
    return ctx;
  };
  for (int round = 0; round < 2; ++round) {
    {
      auto ctx = within();
      pb::health::HealthCheckResponse resp;
      auto health = pb::health::Health::NewStub(served.channel());
      ASSERT_TRUE(health->Check(ctx.get(), pb::health::HealthCheckRequest(), &resp).ok());
      EXPECT_EQ(resp.status(), pb::health::HealthCheckResponse::SERVING);
    }
    {
      auto ctx = within();
      pb::model::HandshakeResponse resp;
      ASSERT_TRUE(stub->Handshake(ctx.get(), handshake_request(), &resp).ok());
      EXPECT_TRUE(resp.base().compatible());
    }
    auto ctx = within();
    auto other = stub->Join(ctx.get());
    ASSERT_TRUE(other->Write(resolve("other", "B")));
    pb::model::JoinResponse answer;
    ASSERT_TRUE(other->Read(&answer));
    EXPECT_TRUE(answer.has_resolve_adapter());
    other->WritesDone();
    EXPECT_FALSE(other->Read(&answer));
    EXPECT_TRUE(other->Finish().ok());
  }
  {
    auto ctx = within();
    pb::model::ShutdownRequest req;
    req.mutable_base()->set_reason("done");
    pb::model::ShutdownResponse resp;
    ASSERT_TRUE(stub->Shutdown(ctx.get(), req, &resp).ok());
    EXPECT_TRUE(resp.base().accepted());
  }
  EXPECT_EQ(returned.value(), 0);
  // The blocked predict is still answered, then serving ends.
  release->open();
  auto answer = blocked.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(actions_of(answer->predict(), 1), std::vector<std::int64_t>{2});
  auto result = served.wait_result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

// A predict that does not return: the bounded drain and close end serving
// all the same, and the call is left to finish on its own.
TEST_P(ModelServerTest, APredictThatDoesNotReturnIsAbandonedAtTheBounds) {
  auto handler = std::make_shared<FakeHandler>();
  auto release = std::make_shared<Latch>();
  auto returned = std::make_shared<Gauge>();
  handler->on_predict = [release, returned] {
    release->wait();
    returned->add(1);
  };
  ServeOptions options;
  options.drain_timeout = 200ms;
  options.close_timeout = 200ms;
  {
    Served served(handler, GetParam(), options);
    auto stub = served.stub();
    JoinClient blocked(*stub);
    blocked.send(resolve("r", "A"));
    ASSERT_TRUE(blocked.read());
    blocked.send(predict("p", "A", {1}));
    ASSERT_TRUE(handler->predicts.wait_for(1));
    const auto start = std::chrono::steady_clock::now();
    (void)served.bound().trigger().trigger("stop");
    auto result = served.wait_result(5s);
    ASSERT_TRUE(result) << "serving did not end within its drain and close time-outs";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // The close waited for the model the predict still holds.
    ASSERT_FALSE(*result);
    EXPECT_EQ((*result).error().to_string(), "timeout after 200ms");
    EXPECT_EQ(returned->value(), 0);
    blocked.cancel();
  }
  release->open();
  ASSERT_TRUE(returned->wait_for(1));
}

// A request nested deeper than protobuf parses (a legal space of 60 Dicts)
// ends the stream with INVALID_ARGUMENT; what came before is answered.
TEST_P(ModelServerTest, ARequestNestedTooDeepEndsTheStream) {
  Served served(std::make_shared<FakeHandler>(), GetParam());
  auto stub = served.stub();
  auto deep = resolve("deep", "Deep");
  pb::spaces::SpaceSpec* space =
      deep.mutable_resolve_adapter()->mutable_env_spec()->mutable_observation_space();
  for (int i = 0; i < 60; ++i) {
    auto* dict = space->mutable_dict();
    dict->add_keys("k");
    space = dict->add_spaces();
  }
  *space = rpc::wire::space_spec_to_proto(discrete_space());
  JoinClient join(*stub);
  join.send(resolve("first", "A"));
  join.send(deep);
  join.send(resolve("after", "B"));
  auto answers = join.read_n(3);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].request_id(), "first");
  auto status = join.finish();
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(),
            fmt::format("malformed Join request: {} bytes whose messages nest deeper than 100 "
                        "levels (a space of too many nested Dict or Tuple levels?)",
                        deep.ByteSizeLong()));
}

// Decoded, a field takes 64 to 112 bytes however short it is on the wire (an
// empty group, row or episode 2): a request of more fields than its size
// honestly needs ends the stream before it is decoded, as a message above the
// size limit does; one at the bound is read and answered as any other.
TEST_P(ModelServerTest, ARequestOfTooManyFieldsEndsTheStreamBeforeItIsDecoded) {
  using Fill = void (*)(pb::model::JoinRequest&, std::size_t);
  struct Case {
    const char* what;
    Fill fill;  // n empty elements of two bytes each, under the request's kind
  };
  const Case cases[] = {
      {"episodes",
       [](pb::model::JoinRequest& r, std::size_t n) {
         for (; n > 0; --n) r.mutable_predict()->add_episode_info();
       }},
      {"history rows",
       [](pb::model::JoinRequest& r, std::size_t n) {
         for (; n > 0; --n) r.mutable_predict()->add_history();
       }},
      {"groups",
       [](pb::model::JoinRequest& r, std::size_t n) {
         for (; n > 0; --n) r.mutable_grouped_predict()->add_groups();
       }},
  };
  // A request of n such elements: the id, the kind and the elements are its
  // fields; its bytes are the id's, the kind's key and length, and two per element.
  const std::string id = "many";
  auto bytes_of = [&](std::size_t n) {
    const std::size_t body = 2 * n;
    std::size_t length_bytes = 1;
    for (std::size_t v = body; v >= 0x80; v >>= 7) ++length_bytes;
    return 2 + id.size() + 1 + length_bytes + body;
  };
  auto fits = [&](std::size_t n) { return n + 2 <= rpc::peer_message_field_limit(bytes_of(n)); };
  std::size_t most = rpc::kPeerMessageFields;
  while (fits(most + 1)) ++most;
  ASSERT_GT(most, rpc::kPeerMessageFields + rpc::kPeerMessageFields / 4);
  Served served(std::make_shared<FakeHandler>(), GetParam());
  auto stub = served.stub();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::size_t n : {most, most + 1}) {
      pb::model::JoinRequest request;
      request.set_request_id(id);
      c.fill(request, n);
      ASSERT_EQ(request.ByteSizeLong(), bytes_of(n));
      JoinClient join(*stub);
      join.send(resolve("first", "A"));
      join.send(request);
      join.done_writing();
      auto answers = join.read_n(3);
      auto status = join.finish();
      ASSERT_FALSE(answers.empty());
      EXPECT_EQ(answers[0].request_id(), "first");
      if (n == most) {
        ASSERT_EQ(answers.size(), 2u) << "at the bound";
        EXPECT_EQ(answers[1].request_id(), id);
        EXPECT_TRUE(status.ok()) << status.error_message();
        continue;
      }
      EXPECT_EQ(answers.size(), 1u);
      EXPECT_EQ(status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_EQ(status.error_message(),
                fmt::format("Join request of {} bytes holds more than {} fields; a request needs "
                            "a few per group, lane, leaf and history row, each carrying some bytes",
                            bytes_of(n), rpc::peer_message_field_limit(bytes_of(n))));
    }
  }
}

TEST_P(ModelServerTest, CloseTimeOutAndJoinedFailures) {
  auto handler = std::make_shared<FakeHandler>();
  handler->close_latch = std::make_shared<Latch>();
  ServeOptions options;
  options.close_timeout = 200ms;
  {
    Served served(handler, GetParam(), options);
    (void)served.bound().trigger().trigger("stop");
    auto result = served.wait_result();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().to_string(), "timeout after 200ms");
  }
  handler->close_latch->open();
  auto failing = std::make_shared<FakeHandler>();
  failing->fail_close = true;
  Served served(failing, GetParam());
  (void)served.bound().trigger().trigger("stop");
  auto result = served.wait_result();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().to_string(), "internal error: close refused");
}

TEST_P(ModelServerTest, ClientPingingWithoutCallsIsNotSentAway) {
  Served served(std::make_shared<FakeHandler>(), GetParam());
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 500);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, 500);
  auto channel =
      ::grpc::CreateCustomChannel(served.target(), ::grpc::InsecureChannelCredentials(), args);
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + kWait));
  // The client pings once a second at most. gRPC's default server policy
  // drops the connection ("too many pings") at the fourth ping without data.
  EXPECT_FALSE(
      channel->WaitForStateChange(GRPC_CHANNEL_READY, std::chrono::system_clock::now() + 5s));
  EXPECT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
}

// What never became work does not hold a drain: neither one without a time-out
// (a call still waiting for its request is cancelled when shutdown begins, and
// a bare connection is no call at all) nor one with a time-out beyond it.
TEST_P(ModelServerTest, PeersThatNeverMadeACallHoldNoDrain) {
  using test_support::SilentPeer;
  const test_support::SilentPeerCase cases[] = {
      {"handshake without its request", "/tovrel.model.v1.ModelService/Handshake", {}},
      {"shutdown without its request", "/tovrel.model.v1.ModelService/Shutdown", {}},
      {"health check without its request", "/grpc.health.v1.Health/Check", {}},
      {"health watch without its request", "/grpc.health.v1.Health/Watch", {}},
      {"connection that sends nothing", "", {}},
      {"connection that sends part of the preface", "", "PRI * HTTP/2.0\r\n"},
  };
  for (const auto& c : cases) {
    for (const auto drain :
         {std::optional<std::chrono::nanoseconds>{}, std::optional<std::chrono::nanoseconds>{2s}}) {
      SCOPED_TRACE(fmt::format("{}, drain {}", c.name, drain ? "of 2 s" : "without time-out"));
      ServeOptions options;
      options.drain_timeout = drain;
      Served served(std::make_shared<FakeHandler>(), GetParam(), options);
      {
        // The server is up before the peer comes.
        pb::health::HealthCheckResponse r;
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + kWait);
        ASSERT_TRUE(pb::health::Health::NewStub(served.channel())
                        ->Check(&ctx, pb::health::HealthCheckRequest(), &r)
                        .ok());
      }
      auto peer = c.method.empty() ? std::make_unique<SilentPeer>(served.target(), c.bytes)
                                   : std::make_unique<SilentPeer>(served.channel(), c.method);
      ASSERT_TRUE(peer->opened());
      std::this_thread::sleep_for(100ms);  // the server has taken the connection
      (void)served.bound().trigger().trigger("stop");
      // Far below the 20 s after which gRPC gives up on such a peer itself.
      auto result = served.wait_result(8s);
      EXPECT_TRUE(result.has_value());
      if (result) {
        EXPECT_TRUE(*result) << result->error().to_string();
      }
    }
  }
}

// The four calls a client makes with one request, each answered as a
// client sees it: the status, and what the answer says.
struct OneRequestCall {
  const char* name;
  std::string path;
  std::size_t places;   // calls that may wait for their request
  std::string refusal;  // of a call beyond them
  std::function<::grpc::Status(Served&)> call;
};

std::vector<OneRequestCall> one_request_calls() {
  auto deadline = [](::grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + kWait);
  };
  return {
      {"handshake", "/tovrel.model.v1.ModelService/Handshake", kMaxWaitingUnaryCalls,
       "too many handshakes waiting for their request",
       [deadline](Served& served) {
         ::grpc::ClientContext ctx;
         deadline(ctx);
         pb::model::HandshakeResponse resp;
         auto status = served.stub()->Handshake(&ctx, handshake_request(), &resp);
         if (status.ok() && !resp.base().compatible())
           return ::grpc::Status(::grpc::StatusCode::UNKNOWN, "handshake not compatible");
         return status;
       }},
      {"shutdown", "/tovrel.model.v1.ModelService/Shutdown", kMaxWaitingUnaryCalls,
       "too many shutdowns waiting for their request",
       [deadline](Served& served) {
         ::grpc::ClientContext ctx;
         deadline(ctx);
         pb::model::ShutdownRequest req;
         req.mutable_base();
         pb::model::ShutdownResponse resp;
         auto status = served.stub()->Shutdown(&ctx, req, &resp);
         if (status.ok() &&
             resp.base().message() != "remote shutdown is disabled for this model endpoint")
           return ::grpc::Status(::grpc::StatusCode::UNKNOWN, resp.base().message());
         return status;
       }},
      {"health check", "/grpc.health.v1.Health/Check", kMaxWaitingUnaryCalls,
       "too many health checks waiting for their request",
       [deadline](Served& served) {
         ::grpc::ClientContext ctx;
         deadline(ctx);
         pb::health::HealthCheckResponse resp;
         auto status = pb::health::Health::NewStub(served.channel())
                           ->Check(&ctx, pb::health::HealthCheckRequest(), &resp);
         if (status.ok() && resp.status() != pb::health::HealthCheckResponse::SERVING)
           return ::grpc::Status(::grpc::StatusCode::UNKNOWN, "not serving");
         return status;
       }},
      {"health watch", "/grpc.health.v1.Health/Watch", kMaxWatchStreams,
       fmt::format("this model server has {} health Watch streams open, its limit; close one "
                   "first",
                   kMaxWatchStreams),
       [deadline](Served& served) {
         ::grpc::ClientContext ctx;
         deadline(ctx);
         auto watch = pb::health::Health::NewStub(served.channel())
                          ->Watch(&ctx, pb::health::HealthCheckRequest());
         pb::health::HealthCheckResponse resp;
         const bool read = watch->Read(&resp);
         ctx.TryCancel();
         const auto status = watch->Finish();
         if (read && resp.status() == pb::health::HealthCheckResponse::SERVING)
           return ::grpc::Status::OK;
         return status.ok() ? ::grpc::Status(::grpc::StatusCode::UNKNOWN, "no status") : status;
       }},
  };
}

// A peer that opens calls and never sends their request: each method keeps
// a bounded number of such calls, the next are refused at once, and the other
// methods (and this one, once the idle calls are gone) answer as before.
TEST_P(ModelServerTest, CallsThatNeverSendTheirRequestAreBounded) {
  Served served(std::make_shared<FakeHandler>(), GetParam());
  const auto calls = one_request_calls();
  for (const auto& idle : calls) {
    SCOPED_TRACE(idle.name);
    const std::size_t places = idle.places;
    const std::size_t beyond = 20;
    test_support::SilentCalls silent(served.channel(), idle.path);
    ASSERT_TRUE(silent.open(static_cast<int>(places + beyond)));
    const auto refused = silent.ended(beyond);
    ASSERT_EQ(refused.size(), beyond);
    for (const auto& status : refused) {
      EXPECT_EQ(status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_EQ(status.error_message(), idle.refusal);
    }
    // One more is refused: the places are still taken.
    ASSERT_TRUE(silent.open(1));
    const auto one_more = silent.ended(1);
    ASSERT_EQ(one_more.size(), 1u);
    EXPECT_EQ(one_more[0].error_message(), idle.refusal);
    for (const auto& other : calls) {
      if (other.path == idle.path) continue;
      const auto status = other.call(served);
      EXPECT_TRUE(status.ok()) << other.name << ": " << status.error_message();
    }
    // The client leaves: the places are free again.
    silent.cancel_all();
    EXPECT_EQ(silent.ended(places).size(), places);
    ::grpc::Status again;
    for (int attempt = 0; attempt < 200; ++attempt) {
      again = idle.call(served);
      if (again.error_code() != ::grpc::StatusCode::RESOURCE_EXHAUSTED) break;
      std::this_thread::sleep_for(10ms);  // the server is still seeing the cancellations
    }
    EXPECT_TRUE(again.ok()) << again.error_message();
  }
  // The server stops as it did before.
  (void)served.bound().trigger().trigger("stop");
  auto result = served.wait_result();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
}

// Many clients starting at once: calls whose requests follow their headers
// at once are all answered, however many arrive before the first is read.
TEST_P(ModelServerTest, ABurstOfCallsIsAnsweredWhole) {
  constexpr int kBurst = 600;
  Served served(std::make_shared<FakeHandler>(), GetParam());
  auto stub = pb::health::Health::NewStub(served.channel());
  ::grpc::CompletionQueue cq;
  struct Call {
    ::grpc::ClientContext ctx;
    pb::health::HealthCheckResponse response;
    ::grpc::Status status;
    std::unique_ptr<::grpc::ClientAsyncResponseReader<pb::health::HealthCheckResponse>> reader;
  };
  std::vector<std::unique_ptr<Call>> burst;
  for (int i = 0; i < kBurst; ++i) {
    auto c = std::make_unique<Call>();
    c->ctx.set_deadline(std::chrono::system_clock::now() + kWait);
    c->reader = stub->AsyncCheck(&c->ctx, pb::health::HealthCheckRequest(), &cq);
    c->reader->Finish(&c->response, &c->status, c.get());
    burst.push_back(std::move(c));
  }
  std::map<std::string, int> outcomes;
  for (int i = 0; i < kBurst; ++i) {
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(cq.Next(&tag, &ok));
    const auto* c = static_cast<Call*>(tag);
    ++outcomes[c->status.ok() ? std::string("SERVING")
                              : fmt::format("{} {}", static_cast<int>(c->status.error_code()),
                                            c->status.error_message())];
  }
  EXPECT_EQ(outcomes, (std::map<std::string, int>{{"SERVING", kBurst}}));
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
}

// A client's request may follow its headers by a moment: a call whose
// headers came before shutdown began is still answered when its request
// comes just after, and the drain then ends.
TEST_P(ModelServerTest, ARequestBehindItsHeadersIsAnsweredAfterShutdownBegins) {
  ServeOptions options;
  options.allow_remote_shutdown = true;
  Served served(std::make_shared<FakeHandler>(), GetParam(), options);
  ::grpc::GenericStub stub(served.channel());
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kWait);
  ::grpc::CompletionQueue cq;
  auto call = stub.PrepareCall(&ctx, "/tovrel.model.v1.ModelService/Shutdown", &cq);
  int tag = 0;
  void* got = nullptr;
  bool ok = false;
  call->StartCall(&tag);
  ASSERT_TRUE(cq.Next(&got, &ok) && ok);
  std::this_thread::sleep_for(100ms);  // the server has taken the call
  (void)served.bound().trigger().trigger("stop");
  std::this_thread::sleep_for(100ms);  // shutdown has begun on the server
  pb::model::ShutdownRequest request;
  request.mutable_base()->set_reason("late");
  ::grpc::ByteBuffer bytes;
  bool own = false;
  ASSERT_TRUE(
      ::grpc::SerializationTraits<pb::model::ShutdownRequest>::Serialize(request, &bytes, &own)
          .ok());
  call->Write(bytes, &tag);
  ASSERT_TRUE(cq.Next(&got, &ok));
  call->WritesDone(&tag);
  ASSERT_TRUE(cq.Next(&got, &ok));
  ::grpc::ByteBuffer answer;
  call->Read(&answer, &tag);
  ASSERT_TRUE(cq.Next(&got, &ok));
  const bool answered = ok;
  ::grpc::Status status;
  call->Finish(&status, &tag);
  ASSERT_TRUE(cq.Next(&got, &ok));
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  ASSERT_TRUE(answered);
  pb::model::ShutdownResponse response;
  ASSERT_TRUE(
      ::grpc::SerializationTraits<pb::model::ShutdownResponse>::Deserialize(&answer, &response)
          .ok());
  EXPECT_TRUE(response.base().accepted());
  EXPECT_EQ(response.base().message(), "shutdown accepted: late");
  EXPECT_EQ(served.bound().trigger().reason(), "stop");  // the first reason wins
  auto result = served.wait_result();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
  cq.Shutdown();
  while (cq.Next(&got, &ok)) {
  }
}

// A call taken at its headers still answers as a unary call does when its
// request is garbage or missing, and its token is checked before it is read.
TEST_P(ModelServerTest, OneRequestCallsRefuseWhatIsNoRequest) {
  Served served(std::make_shared<FakeHandler>(), GetParam(), ServeOptions{}, "secret");
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> bytes;  // none: the client half-closes without a request
    bool token;
    ::grpc::StatusCode code;
    std::string message;
  };
  const std::string garbage("\xff\xff\xff", 3);
  const Case cases[] = {
      {"handshake of garbage", "/tovrel.model.v1.ModelService/Handshake", garbage, true,
       ::grpc::StatusCode::INTERNAL,
       "handshake request does not decode as tovrel.model.v1.HandshakeRequest"},
      {"handshake without request", "/tovrel.model.v1.ModelService/Handshake", std::nullopt, true,
       ::grpc::StatusCode::INTERNAL, "Unable to parse request"},
      {"handshake without token", "/tovrel.model.v1.ModelService/Handshake", std::nullopt, false,
       ::grpc::StatusCode::UNAUTHENTICATED, "invalid route token"},
      {"shutdown of garbage", "/tovrel.model.v1.ModelService/Shutdown", garbage, true,
       ::grpc::StatusCode::INTERNAL, "Unable to parse request"},
      {"shutdown without request", "/tovrel.model.v1.ModelService/Shutdown", std::nullopt, true,
       ::grpc::StatusCode::INTERNAL, "Unable to parse request"},
      {"shutdown without token", "/tovrel.model.v1.ModelService/Shutdown", garbage, false,
       ::grpc::StatusCode::UNAUTHENTICATED, "invalid route token"},
      {"check of garbage", "/grpc.health.v1.Health/Check", garbage, false,
       ::grpc::StatusCode::INTERNAL, "Unable to parse request"},
      {"check without request", "/grpc.health.v1.Health/Check", std::nullopt, false,
       ::grpc::StatusCode::INTERNAL, "Unable to parse request"},
      {"watch of garbage", "/grpc.health.v1.Health/Watch", garbage, false,
       ::grpc::StatusCode::INTERNAL, "Unable to parse request"},
      {"watch without request", "/grpc.health.v1.Health/Watch", std::nullopt, false,
       ::grpc::StatusCode::INTERNAL, "Unable to parse request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> metadata;
    if (c.token) metadata.emplace_back("authorization", "secret");
    const auto status = test_support::raw_call_status(served.channel(), c.path, c.bytes, metadata);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ModelServerTest,
                         ::testing::Values(Transport::Tcp, Transport::Unix), transport_name);

TEST(ModelServerBind, LiveSocketIsRefusedAndDeadOneReplaced) {
  TempDir dir;
  const std::string path = dir.path() + "/m.sock";
  auto handler = std::make_shared<FakeHandler>();
  auto first = BoundModelServer::bind(handler, ServeModelOptions::for_bind(rpc::UnixBind{path}));
  ASSERT_TRUE(first);
  auto second = BoundModelServer::bind(handler, ServeModelOptions::for_bind(rpc::UnixBind{path}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(),
            "server error: address already in use: a server is already listening on " + path);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(handler->closes.value(), 0);
}

// The socket path is taken over by another listener while the first server
// still holds its own (now unnamed) socket: ending the first server, served
// or not, leaves the other one's file in place.
TEST(ModelServerBind, EndingAServerLeavesASocketFileThatTookItsPathOver) {
  for (const bool served : {false, true}) {
    SCOPED_TRACE(served ? "served" : "never served");
    TempDir dir;
    const std::string path = dir.path() + "/m.sock";
    auto first = BoundModelServer::bind(std::make_shared<FakeHandler>(),
                                        ServeModelOptions::for_bind(rpc::UnixBind{path}));
    ASSERT_TRUE(first);
    std::thread serving;
    if (served) serving = std::thread([&] { (void)(*first)->serve(); });
    ASSERT_TRUE(std::filesystem::remove(path));
    auto other = BoundListener::bind_unix(path);
    ASSERT_TRUE(other);
    if (served) {
      (void)(*first)->trigger().trigger("stop");
      serving.join();
    }
    first->reset();
    EXPECT_EQ(std::filesystem::status(path).type(), std::filesystem::file_type::socket);
  }
}

// Servers of several threads (or processes) claim one path where a stale socket lies: one
// removes it and binds; none removes the winner's fresh socket to bind its own on a path
// nobody reaches any more, and every other one is told that a server listens there.
TEST(ModelServerBind, ServersClaimingOneStalePathAtOnceLeaveOneWinner) {
  constexpr int kServers = 6;
  constexpr int kRounds = 30;
  TempDir dir;
  const std::string path = dir.path() + "/m.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto answers = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  };
  const std::string refused =
      "server error: address already in use: a server is already listening on " + path;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    {
      const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
      ::close(stale);
    }
    std::vector<std::optional<tl::expected<std::unique_ptr<BoundModelServer>, Error>>> bound(
        kServers);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kServers; ++i)
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kServers) std::this_thread::yield();
        bound[i] = BoundModelServer::bind(std::make_shared<FakeHandler>(),
                                          ServeModelOptions::for_bind(rpc::UnixBind{path}));
      });
    for (auto& t : threads) t.join();
    int winners = 0;
    for (const auto& b : bound) {
      ASSERT_TRUE(b.has_value());
      if (*b)
        ++winners;
      else
        EXPECT_EQ(b->error().to_string(), refused);
    }
    EXPECT_EQ(winners, 1);
    EXPECT_TRUE(answers());
    bound.clear();  // the winner's end removes its own file
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// A server ends while others wait to claim its path: one of them binds there once it is gone,
// and the ending server removes only its own file, never the newcomer's (which may even get the
// inode number that its own file had).
TEST(ModelServerBind, AServerEndingWhileOthersClaimItsPathLeavesTheNewcomersSocket) {
  constexpr int kClaimants = 4;
  constexpr int kRounds = 40;
  TempDir dir;
  const std::string path = dir.path() + "/m.sock";
  auto answers = [&] {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  };
  auto bind = [&] {
    return BoundModelServer::bind(std::make_shared<FakeHandler>(),
                                  ServeModelOptions::for_bind(rpc::UnixBind{path}));
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto first = bind();
    ASSERT_TRUE(first);
    std::atomic<bool> gone{false};
    std::atomic<int> ready{0};
    std::vector<std::unique_ptr<BoundModelServer>> won(kClaimants);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClaimants; ++i)
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        // Until this one has the path, or the first server is gone and another one has it.
        for (int attempt = 0; attempt < 100000; ++attempt) {
          if (auto b = bind()) {
            won[i] = std::move(*b);
            return;
          }
          if (gone.load() && answers()) return;
        }
      });
    while (ready.load() < kClaimants) std::this_thread::yield();
    first->reset();
    gone.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count_if(won.begin(), won.end(), [](const auto& s) { return s != nullptr; }), 1);
    EXPECT_TRUE(answers());
    won.clear();
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

}  // namespace
}  // namespace tovrel::service::model::testing
