// The environment server over real gRPC: handshake, tokens, remote shutdown,
// the single Join session, lane concurrency, drain, idle shutdown, message
// limits, TCP port 0 and Unix sockets.
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/proto_buffer_writer.h>
#include <gtest/gtest.h>

#include "tovrel/core/address.hpp"
#include "tovrel/exec/thread.hpp"
#include "tovrel/grpc/wire/spaces.hpp"
#include "tovrel/proto/pb.hpp"

#include "env_server_fixture.hpp"
#include "support/silent_peer.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::rpc::env {
namespace {

using namespace std::chrono_literals;
using namespace testing;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST(EnvService, HandshakeAnnouncesTheContractWithTheLaneCount) {
  auto served = Served::start(std::make_shared<FakeEnvironment>(4, true));
  pb::env::HandshakeResponse r;
  auto ctx = client_context();
  ASSERT_TRUE(served.stub->Handshake(ctx.get(), handshake_request(), &r).ok());
  EXPECT_TRUE(r.base().compatible());
  EXPECT_FALSE(r.base().has_error_message());
  EXPECT_EQ(r.base().peer_info().component(), "tovrel-env");
  // A lane endpoint announces that it steps single lanes.
  ASSERT_EQ(r.base().capabilities_size(), 1);
  EXPECT_EQ(r.base().capabilities().at("subset_step"), "true");
  ASSERT_EQ(r.base().supported_workflow_editions_size(), 1);
  EXPECT_EQ(r.base().supported_workflow_editions(0), "2026.06-0.1.0-rc.10");
  ASSERT_TRUE(r.has_env_contract());
  EXPECT_EQ(r.env_contract().num_envs(), 4u);
  auto wire_contract = r.env_contract();
  auto contract = wire::env_contract_from_proto(std::move(wire_contract));
  ASSERT_TRUE(contract.has_value());
  EXPECT_EQ(contract->id, "FakeEnv-v0");

  // Another generation: an ordinary answer without contract; asking again works.
  pb::env::HandshakeResponse other;
  auto ctx2 = client_context();
  ASSERT_TRUE(served.stub->Handshake(ctx2.get(), handshake_request("tovrel-wire-v2"), &other).ok());
  EXPECT_FALSE(other.base().compatible());
  EXPECT_EQ(other.base().error_message(), proto::generation_mismatch_message("tovrel-wire-v2"));
  EXPECT_FALSE(other.has_env_contract());

  pb::env::HandshakeResponse missing;
  auto ctx3 = client_context();
  auto status = served.stub->Handshake(ctx3.get(), pb::env::HandshakeRequest(), &missing);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "handshake request missing base");
}

TEST(EnvService, VectorEndpointAnnouncesNoCapability) {
  auto served = Served::start(std::make_shared<FakeEnvironment>(4, false));
  pb::env::HandshakeResponse r;
  auto ctx = client_context();
  ASSERT_TRUE(served.stub->Handshake(ctx.get(), handshake_request(), &r).ok());
  EXPECT_TRUE(r.base().compatible());
  EXPECT_EQ(r.base().capabilities_size(), 0);
  EXPECT_EQ(r.env_contract().num_envs(), 4u);
}

TEST(EnvService, TokenIsCheckedBeforeAnythingElseOnEveryCall) {
  ServeOptions options;
  options.token = "s3cret";
  auto served = Served::start(std::make_shared<FakeEnvironment>(1, false), options);
  struct Case {
    std::string token;
    bool admitted;
  };
  for (const Case& c : {Case{"", false}, Case{"Bearer s3cret", false}, Case{"s3cre", false},
                        Case{"s3cret", true}}) {
    pb::env::HandshakeResponse r;
    auto ctx = client_context(c.token);
    // Without base: a refused caller still learns only that it is refused.
    auto status = served.stub->Handshake(ctx.get(), pb::env::HandshakeRequest(), &r);
    if (c.admitted) {
      EXPECT_EQ(status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
    } else {
      EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNAUTHENTICATED) << c.token;
      EXPECT_EQ(status.error_message(), "invalid env token");
    }
    pb::env::ShutdownResponse sr;
    auto sctx = client_context(c.token);
    auto sstatus = served.stub->Shutdown(sctx.get(), pb::env::ShutdownRequest(), &sr);
    EXPECT_EQ(sstatus.error_code(), c.admitted ? ::grpc::StatusCode::INVALID_ARGUMENT
                                               : ::grpc::StatusCode::UNAUTHENTICATED);
    if (c.admitted) {
      EXPECT_EQ(sstatus.error_message(), "shutdown request missing base");
    }
  }
  auto ctx = client_context("wrong", 10s);
  auto stream = served.stub->Join(ctx.get());
  pb::env::JoinResponse ignored;
  EXPECT_FALSE(stream->Read(&ignored));
  auto status = stream->Finish();
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(status.error_message(), "invalid env token");
  EXPECT_FALSE(served.server->trigger().is_fired());
}

pb::env::ShutdownRequest shutdown_request(std::string reason) {
  pb::env::ShutdownRequest r;
  r.mutable_base()->set_reason(std::move(reason));
  return r;
}

TEST(EnvService, RemoteShutdownIsRefusedUnlessAllowed) {
  ::unsetenv(kAllowRemoteShutdownVar);
  auto served = Served::start(std::make_shared<FakeEnvironment>(1, false));
  pb::env::ShutdownResponse r;
  auto ctx = client_context();
  ASSERT_TRUE(served.stub->Shutdown(ctx.get(), shutdown_request("please"), &r).ok());
  EXPECT_FALSE(r.base().accepted());
  EXPECT_EQ(r.base().message(), "remote shutdown is disabled for this environment endpoint");
  EXPECT_FALSE(served.server->trigger().is_fired());
}

TEST(EnvService, RemoteShutdownAcceptedKeepsTheFirstReason) {
  ServeOptions options;
  options.allow_remote_shutdown = true;
  auto served = Served::start(std::make_shared<FakeEnvironment>(1, false), options);
  pb::env::ShutdownResponse r;
  auto ctx = client_context();
  ASSERT_TRUE(served.stub->Shutdown(ctx.get(), shutdown_request("maintenance"), &r).ok());
  EXPECT_TRUE(r.base().accepted());
  EXPECT_EQ(r.base().message(), "shutdown accepted: maintenance");
  EXPECT_TRUE(served.server->wait().has_value());
  EXPECT_EQ(served.server->trigger().reason(), "maintenance");
}

TEST(EnvService, RemoteShutdownOptInThroughTheEnvironmentVariable) {
  ::setenv(kAllowRemoteShutdownVar, "  TRUE ", 1);
  auto served = Served::start(std::make_shared<FakeEnvironment>(1, false));
  pb::env::ShutdownResponse r;
  auto ctx = client_context();
  // The variable is read when serving starts (on the server's thread).
  ASSERT_TRUE(served.stub->Shutdown(ctx.get(), shutdown_request(""), &r).ok());
  ::unsetenv(kAllowRemoteShutdownVar);
  EXPECT_TRUE(r.base().accepted());
  EXPECT_EQ(r.base().message(), "shutdown accepted");
  EXPECT_TRUE(served.server->wait().has_value());
  EXPECT_EQ(served.server->trigger().reason(), "remote shutdown");
}

// Whether a fresh Join session is admitted and answers a reset.
template <typename Stub>
bool a_new_session_resets(Stub& stub) {
  auto next = JoinClient::open(stub);
  pb::env::JoinResponse got;
  if (!next.stream->Write(reset_request()) || !next.stream->Read(&got)) return false;
  (void)next.stream->WritesDone();
  (void)next.stream->Finish();
  return got.has_reset();
}

TEST(EnvService, ASessionReadsAheadALittleAndDropsWhatItHadNotStartedWhenTheClientLeaves) {
  auto env = std::make_shared<FakeEnvironment>(1, false);
  auto inner = env->step_fn;
  env->step_fn = [inner](const pb::env::StepRequest& r) {
    std::this_thread::sleep_for(30ms);
    return inner(r);
  };
  auto served = Served::start(env);
  constexpr int kSent = 40;
  {
    auto join = JoinClient::open(*served.stub);
    for (int i = 0; i < kSent; ++i) join.send(step_request());
    ASSERT_TRUE(eventually([&] { return env->steps.load() >= 1; }));
    join.ctx->TryCancel();
    (void)join.stream->Finish();
  }
  // The endpoint is free again once the step in hand is done.
  ASSERT_TRUE(eventually([&] { return a_new_session_resets(*served.stub); }));
  // At most the request in hand and those read ahead ran.
  EXPECT_LE(env->steps.load(), 1 + static_cast<int>(kJoinReadAhead) + 1);
}

TEST(EnvService, AnAnswerAboveTheMessageLimitIsRefusedInBandAndTheSessionGoesOn) {
  constexpr std::size_t kLimit = 268435456;
  auto env = std::make_shared<FakeEnvironment>(1, false);
  auto inner = env->step_fn;
  env->step_fn = [inner](const pb::env::StepRequest& r) {
    auto out = inner(r);
    if (out) out->response.mutable_observation()->add_leaves(std::string(kLimit, 'x'));
    return out;
  };
  auto served = Served::start(env);
  auto join = JoinClient::open(*served.stub);
  ASSERT_TRUE(join.call(reset_request()).has_reset());
  auto big = join.call(step_request());
  ASSERT_TRUE(big.has_error()) << big.kind_case();
  EXPECT_EQ(static_cast<int>(big.error().code()), 10);  // INTERNAL
  EXPECT_TRUE(big.error().message().starts_with("the answer is 26843")) << big.error().message();
  EXPECT_TRUE(
      big.error().message().ends_with("bytes, above the message size limit of 268435456 bytes"))
      << big.error().message();
  EXPECT_TRUE(join.call(reset_request()).has_reset()) << "the session goes on";
  EXPECT_TRUE(join.finish().ok());
}

TEST(EnvService, AStepAnsweredWithItsTimeOutStillCountsInTheEpisode) {
  auto env = std::make_shared<FakeEnvironment>(1, false);
  auto inner = env->step_fn;
  env->step_fn = [inner](const pb::env::StepRequest& r) {
    if (r.timeout_ms() != 0) std::this_thread::sleep_for(300ms);
    return inner(r);
  };
  auto served = Served::start(env);
  auto join = JoinClient::open(*served.stub);
  ASSERT_TRUE(join.call(reset_request()).has_reset());
  ASSERT_TRUE(join.call(step_request()).has_step());
  auto late = join.call(step_request({}, 50));
  ASSERT_TRUE(late.has_error());
  EXPECT_EQ(late.error().message(), "env.step timed out after 50ms");
  pb::env::JoinRequest close;
  close.mutable_close();
  auto closed = join.call(close);
  ASSERT_TRUE(closed.has_close());
  ASSERT_EQ(closed.close().final_episodes_size(), 1);
  EXPECT_EQ(closed.close().final_episodes(0).step_count(), 2) << "the environment took both steps";
}

TEST(EnvService, ALaneStepSentAfterACloseIsNeitherRunNorAnswered) {
  // The close waits for a lane step, and meanwhile the session's next read is
  // out. The client's next lane step comes in through that read after the
  // close has run, while the close's answer still waits behind a large answer
  // that the client has not read: the session is still open, and the step
  // must be dropped all the same.
  auto env = std::make_shared<FakeEnvironment>(2, true, spaces::AutoresetMode::Disabled);
  Gate gate;
  std::atomic<int> lane1_steps{0};
  env->step_fn = [&](const pb::env::StepRequest& r) {
    pb::env::StepResponse out;
    if (r.env_indices(0) == 1) {
      ++lane1_steps;
    } else {
      (void)gate.wait();
      out.mutable_observation()->add_leaves(std::string(std::size_t{32} << 20, 'x'));
    }
    out.add_rewards(1.0);
    return EnvResult<pb::env::StepResponse>(EnvOutput<pb::env::StepResponse>{out, {}});
  };
  auto served = Served::start(env);
  auto join = JoinClient::open(*served.stub);
  const std::string slow = join.send(step_request({0}));
  pb::env::JoinRequest close;
  close.mutable_close();
  const std::string close_id = join.send(close);
  std::this_thread::sleep_for(100ms);  // the close waits; the next read is out
  gate.open();
  std::this_thread::sleep_for(200ms);  // the close has run; its answer is not written yet
  (void)join.send(step_request({1}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(join.recv().request_id(), slow);
  auto closed = join.recv();
  EXPECT_EQ(closed.request_id(), close_id);
  EXPECT_TRUE(closed.has_close());
  pb::env::JoinResponse extra;
  EXPECT_FALSE(join.stream->Read(&extra)) << extra.DebugString();
  EXPECT_TRUE(join.stream->Finish().ok());
  EXPECT_EQ(lane1_steps.load(), 0) << "the step sent after the close ran";
}

TEST(EnvService, BytesThatAreNoJoinRequestEndTheStreamWithInvalidArgument) {
  const std::vector<std::string> garbage = {
      std::string("\xff\xff\xff", 3),  // a truncated varint tag
      std::string("\x12\x7f\x01", 3),  // a length beyond the bytes
      std::string(2000, '\x1a'),       // nested lengths that never end
  };
  for (const auto& bytes : garbage) {
    auto served = Served::start(std::make_shared<FakeEnvironment>(1, false));
    auto ctx = client_context({}, 10s);
    ::grpc::internal::RpcMethod method("/tovrel.env.v1.EnvService/Join",
                                       ::grpc::internal::RpcMethod::BIDI_STREAMING);
    std::unique_ptr<::grpc::ClientReaderWriter<::grpc::ByteBuffer, ::grpc::ByteBuffer>> raw(
        ::grpc::internal::ClientReaderWriterFactory<::grpc::ByteBuffer, ::grpc::ByteBuffer>::Create(
            served.channel.get(), method, ctx.get()));
    // A valid request first is still answered.
    pb::env::JoinRequest reset = reset_request();
    reset.set_request_id("ok-1");
    ::grpc::ByteBuffer good;
    bool own = false;
    ASSERT_TRUE((::grpc::GenericSerialize<::grpc::ProtoBufferWriter, pb::env::JoinRequest>(
                     reset, &good, &own)
                     .ok()));
    ASSERT_TRUE(raw->Write(good));
    ::grpc::ByteBuffer answer;
    ASSERT_TRUE(raw->Read(&answer));
    ::grpc::Slice slice(bytes.data(), bytes.size());
    ::grpc::ByteBuffer bad(&slice, 1);
    (void)raw->Write(bad);
    EXPECT_FALSE(raw->Read(&answer));
    auto status = raw->Finish();
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT) << status.error_message();
    EXPECT_TRUE(status.error_message().starts_with("malformed Join request: "))
        << status.error_message();
    // The session is over; the next one is admitted.
    ASSERT_TRUE(eventually([&] {
      auto next = JoinClient::open(*served.stub);
      pb::env::JoinResponse got;
      if (!next.stream->Write(reset_request()) || !next.stream->Read(&got)) return false;
      (void)next.stream->WritesDone();
      (void)next.stream->Finish();
      return got.has_reset();
    }));
  }
}

// Decoded, a message of tiny fields takes up to 32 times its size (a 256 MiB
// request of empty episode ids, 8 GiB): a request of more fields than the
// endpoint's bound ends the stream before it is decoded, as a message above
// the size limit does; one within the bound is served as any other.
TEST(EnvService, ARequestOfTooManyFieldsEndsTheStreamBeforeItIsDecoded) {
  constexpr std::uint32_t kLanes = 4;
  const std::size_t limit = join_request_field_limit(kLanes);
  ASSERT_EQ(limit, (std::size_t{1} << 20) + 4 * kLanes);
  auto served = Served::start(std::make_shared<FakeEnvironment>(kLanes, false));
  // A whole reset with `ids` empty episode ids: the reset, the ids and the
  // request id are its fields.
  auto reset_of = [](std::size_t ids) {
    pb::env::JoinRequest r = reset_request();
    for (std::size_t i = 0; i < ids; ++i) r.mutable_reset()->add_episode_ids();
    return r;
  };
  auto join = JoinClient::open(*served.stub);
  ASSERT_TRUE(join.call(reset_of(limit - 2)).has_reset()) << "at the bound";
  // Sent back to back: what came before the refused request is answered.
  const std::string before = join.send(reset_request());
  join.send(reset_of(limit - 1));
  EXPECT_EQ(join.recv().request_id(), before);
  pb::env::JoinResponse none;
  EXPECT_FALSE(join.stream->Read(&none));
  const auto status = join.stream->Finish();
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(),
            "Join request holds more than 1048592 fields; a request needs a few per lane, per leaf "
            "of its action and per reset option");
  EXPECT_EQ(served.env->resets.load(), 2);
  // The session is over; the next one is admitted.
  ASSERT_TRUE(eventually([&] { return a_new_session_resets(*served.stub); }));
}

TEST(EnvService, OneJoinSessionAtATime) {
  auto served = Served::start(std::make_shared<FakeEnvironment>(2, false));
  auto first = JoinClient::open(*served.stub);
  ASSERT_TRUE(first.call(reset_request()).has_reset());

  auto ctx = client_context({}, 10s);
  auto second = served.stub->Join(ctx.get());
  second->WaitForInitialMetadata();  // the refusal is seen at open time
  auto refused = second->Finish();
  EXPECT_EQ(refused.error_code(), ::grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(
      refused.error_message(),
      "environment already has an active Join session; only one client may be connected at a time");

  // The first session goes on; once it ends, its episodes are completed and
  // the endpoint takes a new session.
  ASSERT_TRUE(first.call(step_request()).has_step());
  EXPECT_TRUE(first.finish().ok());
  auto next = JoinClient::open(*served.stub);
  pb::env::JoinRequest close;
  close.mutable_close();
  auto closed = next.call(close);
  ASSERT_TRUE(closed.has_close());
  EXPECT_EQ(closed.close().final_episodes_size(), 0);
  // After a close answer the stream ends.
  pb::env::JoinResponse more;
  EXPECT_FALSE(next.stream->Read(&more));
  EXPECT_TRUE(next.stream->Finish().ok());
}

// A session that gets no thread of its own (the process is out of them):
// that client is refused with the system's reason and the endpoint serves
// the next one.
TEST(EnvService, ASessionWithoutAThreadIsRefusedAndTheNextClientServed) {
  auto served = Served::start(std::make_shared<FakeEnvironment>(2, true));
  exec::fail_next_spawn_for_testing("tovrel-env-session", "Resource temporarily unavailable");
  auto ctx = client_context({}, 10s);
  auto refused_stream = served.stub->Join(ctx.get());
  refused_stream->WaitForInitialMetadata();
  auto refused = refused_stream->Finish();
  EXPECT_EQ(refused.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(),
            "no thread for a Join session: Resource temporarily unavailable");

  auto next = JoinClient::open(*served.stub);
  ASSERT_TRUE(next.call(reset_request()).has_reset());
  ASSERT_TRUE(next.call(step_request()).has_step());
  EXPECT_TRUE(next.finish().ok());
}

TEST(EnvService, LaneRequestsRunConcurrentlyAndOtherRequestsWaitForThem) {
  constexpr int kLanes = 8;
  auto env = std::make_shared<FakeEnvironment>(kLanes, true);
  std::mutex m;
  std::condition_variable cv;
  int running = 0, peak = 0;
  std::atomic<bool> steps_done{false};
  env->step_fn = [&](const pb::env::StepRequest& r) {
    {
      std::unique_lock lk(m);
      peak = std::max(peak, ++running);
      cv.notify_all();
      // Every lane step waits until all of them run at once (bounded).
      cv.wait_for(lk, 10s, [&] { return peak == kLanes; });
    }
    std::this_thread::sleep_for(50ms);
    {
      std::lock_guard g(m);
      --running;
    }
    pb::env::StepResponse out;
    out.add_rewards(1.0);
    return EnvResult<pb::env::StepResponse>(EnvOutput<pb::env::StepResponse>{out, {}});
  };
  std::atomic<bool> render_saw_running{false};
  env->render_fn = [&](const pb::env::RenderRequest&) {
    std::lock_guard g(m);
    if (running != 0) render_saw_running = true;
    return EnvResult<pb::env::RenderResponse>(EnvOutput<pb::env::RenderResponse>{});
  };
  auto served = Served::start(env);
  auto join = JoinClient::open(*served.stub);
  ASSERT_TRUE(join.call(reset_request()).has_reset());

  const auto started = std::chrono::steady_clock::now();
  std::set<std::string> step_ids;
  for (std::uint32_t lane = 0; lane < kLanes; ++lane)
    step_ids.insert(join.send(step_request({lane})));
  pb::env::JoinRequest render;
  render.mutable_render();
  const std::string render_id = join.send(render);

  for (int i = 0; i < kLanes; ++i) {
    auto r = join.recv();
    ASSERT_TRUE(r.has_step()) << r.DebugString();
    EXPECT_EQ(step_ids.erase(r.request_id()), 1u);
  }
  auto r = join.recv();
  EXPECT_EQ(r.request_id(), render_id);
  EXPECT_TRUE(r.has_render());
  EXPECT_FALSE(render_saw_running.load());
  {
    std::lock_guard g(m);
    EXPECT_EQ(peak, kLanes);
  }
  // Eight 50 ms steps together, not one after another (a loose bound).
  EXPECT_LT(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_TRUE(join.finish().ok());
}

// A lane request that shares a lane with an earlier request of several lanes
// waits for its answer, and the session's driver asks again on each of its
// passes. One naming more lanes than the endpoint has (a message may hold
// millions of indices) is refused without reaching a lane: it waits for
// nothing, and so is not scanned pass after pass while the other runs.
TEST(EnvService, ALaneRequestNamingMoreLanesThanTheEndpointHasDoesNotWaitBehindOthers) {
  auto env = std::make_shared<FakeEnvironment>(4, true);
  Gate gate;
  auto inner = env->step_fn;
  env->step_fn = [&gate, inner](const pb::env::StepRequest& r) {
    if (r.env_indices_size() == 2 && r.env_indices(1) == 1) gate.wait();
    return inner(r);
  };
  auto served = Served::start(env);
  auto join = JoinClient::open(*served.stub);
  ASSERT_TRUE(join.call(reset_request()).has_reset());

  const std::string held = join.send(step_request({0, 1}));
  // Lane 2 a million times, then lane 0 (which the held request gathers).
  std::vector<std::uint32_t> many(1'000'000, 2);
  many.push_back(0);
  const std::string refused_id = join.send(step_request(many));
  const std::string behind = join.send(step_request({0, 2}));

  auto refused = join.recv();
  EXPECT_FALSE(gate.is_open());
  EXPECT_EQ(refused.request_id(), refused_id);
  ASSERT_TRUE(refused.has_error()) << refused.kind_case();
  EXPECT_EQ(refused.error().message(), "subset step: duplicate env_index 2");
  gate.open();
  // A request within the lane count still waits for the one it meets.
  EXPECT_EQ(join.recv().request_id(), held);
  EXPECT_EQ(join.recv().request_id(), behind);
  EXPECT_EQ(env->steps.load(), 2);
  EXPECT_TRUE(join.finish().ok());
}

TEST(EnvService, AbruptlyEndedSessionLeavesNoEpisodesBehind) {
  auto served = Served::start(std::make_shared<FakeEnvironment>(3, true));
  {
    auto join = JoinClient::open(*served.stub);
    ASSERT_TRUE(join.call(reset_request()).has_reset());
    join.ctx->TryCancel();
    (void)join.stream->Finish();
  }
  // The ending session frees the slot after completing its episodes; the
  // cancellation may reach the server a moment after the client returns.
  pb::env::JoinRequest close;
  close.mutable_close();
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto next = JoinClient::open(*served.stub);
    pb::env::JoinResponse r;
    // A refused stream may already be closed for writing.
    if (next.stream->Write(close) && next.stream->Read(&r)) {
      ASSERT_TRUE(r.has_close()) << r.DebugString();
      EXPECT_EQ(r.close().final_episodes_size(), 0);
      EXPECT_TRUE(next.stream->Finish().ok());
      return;
    }
    EXPECT_EQ(next.stream->Finish().error_code(), ::grpc::StatusCode::FAILED_PRECONDITION);
    std::this_thread::sleep_for(20ms);
  }
  FAIL() << "the first session never released the endpoint";
}

TEST(EnvService, BoundedDrainEndsOnTimeWhileAnOperationRuns) {
  auto env = std::make_shared<FakeEnvironment>(1, false);
  auto gate = std::make_shared<Gate>();
  std::promise<void> entered;
  env->step_fn = [gate, &entered](const pb::env::StepRequest&) {
    entered.set_value();
    gate->wait(30s);
    return EnvResult<pb::env::StepResponse>(EnvOutput<pb::env::StepResponse>{});
  };
  ServeOptions options;
  options.drain_timeout = 300ms;
  auto served = Served::start(env, options);
  auto join = JoinClient::open(*served.stub);
  join.send(step_request());
  entered.get_future().wait();

  const auto fired = std::chrono::steady_clock::now();
  served.server->shutdown();
  EXPECT_TRUE(served.server->wait().has_value());
  const auto took = std::chrono::steady_clock::now() - fired;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(gate->is_open());
  pb::env::JoinResponse r;
  EXPECT_FALSE(join.stream->Read(&r));
  EXPECT_FALSE(join.stream->Finish().ok());
  gate->open();
}

TEST(EnvService, UnboundedDrainWaitsForTheClientToEndItsStream) {
  auto served = Served::start(std::make_shared<FakeEnvironment>(1, false));
  auto join = JoinClient::open(*served.stub);
  ASSERT_TRUE(join.call(reset_request()).has_reset());
  auto waiting = std::async(std::launch::async, [&] { return served.server->wait(); });
  served.server->shutdown();
  EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout);
  ASSERT_TRUE(join.call(step_request()).has_step());  // the session still works
  EXPECT_TRUE(join.finish().ok());
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().has_value());
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Handshake and Shutdown calls that send their headers and never their
// request: at most 64 of each wait (each would hold one of gRPC's synchronous
// threads), the others are refused at once, the other call still answers, and
// those waiting end when shutdown begins.
TEST(EnvService, CallsWithoutTheirRequestHoldNeitherThreadsNorAnUnboundedDrain) {
  struct Case {
    const char* path;
    const char* refusal;
  };
  const Case cases[] = {
      {"/tovrel.env.v1.EnvService/Handshake", "too many handshakes waiting for their request"},
      {"/tovrel.env.v1.EnvService/Shutdown", "too many shutdowns waiting for their request"},
  };
  ::unsetenv(kAllowRemoteShutdownVar);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = Served::start(std::make_shared<FakeEnvironment>(1, false));
    auto handshake_answers = [&] {
      pb::env::HandshakeResponse r;
      auto ctx = client_context();
      return served.stub->Handshake(ctx.get(), handshake_request(), &r).ok() &&
             r.base().compatible();
    };
    auto shutdown_answers = [&] {
      pb::env::ShutdownResponse r;
      auto ctx = client_context();
      // Refused (remote shutdown is off), so the server goes on.
      return served.stub->Shutdown(ctx.get(), shutdown_request(""), &r).ok() &&
             r.base().message() == "remote shutdown is disabled for this environment endpoint";
    };
    // The server is up and its threads started before they are counted.
    ASSERT_TRUE(handshake_answers());
    const int before = thread_count();
    test_support::SilentCalls silent(served.channel, c.path);
    ASSERT_TRUE(silent.open(200));
    const auto refused = silent.ended(200 - 64);
    ASSERT_EQ(refused.size(), 200u - 64u);
    for (const auto& status : refused) {
      EXPECT_EQ(status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_EQ(status.error_message(), c.refusal);
    }
    // gRPC's synchronous server starts a thread for each call it is handed
    // while its threads are busy; those that refused a call go once they are
    // idle. What stays is one thread per waiting call and gRPC's few own.
    const auto settle_by = std::chrono::steady_clock::now() + 10s;
    while (thread_count() - before >= 100 && std::chrono::steady_clock::now() < settle_by)
      std::this_thread::sleep_for(10ms);
    EXPECT_LT(thread_count() - before, 100);
    EXPECT_TRUE(handshake_answers() || std::string(c.path).ends_with("Handshake"));
    EXPECT_TRUE(shutdown_answers() || std::string(c.path).ends_with("Shutdown"));

    // Without a drain time-out, calls whose request never came do not keep
    // the server draining: they end when shutdown begins.
    auto waiting = std::async(std::launch::async, [&] { return served.server->wait(); });
    served.server->shutdown();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waiting.get().has_value());
    const auto ended = silent.ended(64);
    ASSERT_EQ(ended.size(), 64u);
    for (const auto& status : ended) EXPECT_NE(status.error_code(), ::grpc::StatusCode::OK);
  }
}

// Shutdown, taken at its headers, answers what is no request as a unary call
// does, after the token check.
TEST(EnvService, ShutdownRefusesWhatIsNoRequest) {
  ServeOptions options;
  options.token = "s3cret";
  auto served = Served::start(std::make_shared<FakeEnvironment>(1, false), options);
  const std::string path = "/tovrel.env.v1.EnvService/Shutdown";
  const std::vector<std::pair<std::string, std::string>> token = {{"authorization", "s3cret"}};
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
    bool token;
    ::grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"garbage", std::string("\xff\xff\xff", 3), true, ::grpc::StatusCode::INTERNAL, ""},
      {"no request", std::nullopt, true, ::grpc::StatusCode::INTERNAL,
       "Couldn't initialize byte buffer reader"},
      {"no token", std::string("\xff\xff\xff", 3), false, ::grpc::StatusCode::UNAUTHENTICATED,
       "invalid env token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto status = test_support::raw_call_status(
        served.channel, path, c.bytes,
        c.token ? token : std::vector<std::pair<std::string, std::string>>{});
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
}

// What never became work does not hold a drain, with a time-out or without:
// a Shutdown call whose request never comes, a connection that never made a
// call.
TEST(EnvService, PeersThatNeverMadeACallHoldNoDrain) {
  using test_support::SilentPeer;
  const test_support::SilentPeerCase cases[] = {
      {"shutdown without its request", "/tovrel.env.v1.EnvService/Shutdown", {}},
      {"connection that sends nothing", "", {}},
      {"connection that sends part of the preface", "", "PRI * HTTP/2.0\r\n"},
  };
  for (const auto& c : cases) {
    for (const bool unix_socket : {false, true}) {
      for (const auto drain : {std::optional<std::chrono::nanoseconds>{},
                               std::optional<std::chrono::nanoseconds>{2s}}) {
        SCOPED_TRACE(fmt::format("{} over {}, drain {}", c.name, unix_socket ? "unix" : "tcp",
                                 drain ? "of 2 s" : "without time-out"));
        test_support::TempDir dir;
        ServeOptions options;
        options.drain_timeout = drain;
        auto served = Served::start(
            std::make_shared<FakeEnvironment>(1, false), options,
            unix_socket ? std::optional<std::string>((dir.path() / "env.sock").string())
                        : std::nullopt);
        {
          // The server is up before the peer comes.
          pb::env::HandshakeResponse r;
          auto ctx = client_context();
          ASSERT_TRUE(served.stub->Handshake(ctx.get(), handshake_request(), &r).ok());
        }
        auto peer = c.method.empty() ? std::make_unique<SilentPeer>(served.target, c.bytes)
                                     : std::make_unique<SilentPeer>(served.channel, c.method);
        ASSERT_TRUE(peer->opened());
        std::this_thread::sleep_for(100ms);  // the server has taken the connection
        auto waiting = std::async(std::launch::async, [&] { return served.server->wait(); });
        served.server->shutdown();
        // Far below the 20 s after which gRPC gives up on such a peer itself.
        EXPECT_EQ(waiting.wait_for(8s), std::future_status::ready);
        peer.reset();
        EXPECT_TRUE(waiting.get().has_value());
      }
    }
  }
}

TEST(EnvService, IdleShutdownCountsActiveSessions) {
  ServeOptions options;
  options.idle_timeout = 300ms;
  auto served = Served::start(std::make_shared<FakeEnvironment>(1, false), options);
  auto join = JoinClient::open(*served.stub);
  // Many requests, one session: no idle shutdown while it lives.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(join.call(reset_request()).has_reset());
  EXPECT_FALSE(served.server->trigger().wait_until(exec::deadline_after(900ms)));
  EXPECT_TRUE(join.finish().ok());
  EXPECT_TRUE(served.server->trigger().wait_until(exec::deadline_after(10s)));
  EXPECT_EQ(served.server->trigger().reason(), "idle timeout");
  EXPECT_TRUE(served.server->wait().has_value());
}

TEST(EnvService, MessagesUpToTheLimitPassAndLargerOnesAreRefused) {
  auto served = Served::start(std::make_shared<FakeEnvironment>(1, false));
  constexpr std::size_t kLimit = 268'435'456;
  auto request_of_size = [](std::size_t total) {
    auto r = handshake_request();
    r.mutable_base()->mutable_peer_info()->set_os_version("");
    const std::size_t base = r.ByteSizeLong();
    // Grow one text field until the whole message has the wanted size.
    std::string pad(total - base - 8, 'x');
    r.mutable_base()->mutable_peer_info()->set_os_version(pad);
    while (r.ByteSizeLong() < total) {
      pad.push_back('x');
      r.mutable_base()->mutable_peer_info()->set_os_version(pad);
    }
    while (r.ByteSizeLong() > total) {
      pad.pop_back();
      r.mutable_base()->mutable_peer_info()->set_os_version(pad);
    }
    return r;
  };
  {
    auto at_limit = request_of_size(kLimit);
    ASSERT_EQ(at_limit.ByteSizeLong(), kLimit);
    pb::env::HandshakeResponse r;
    auto ctx = client_context({}, 120s);
    auto status = served.stub->Handshake(ctx.get(), at_limit, &r);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(r.base().compatible());
  }
  {
    auto above = request_of_size(kLimit + 1);
    ASSERT_EQ(above.ByteSizeLong(), kLimit + 1);
    pb::env::HandshakeResponse r;
    auto ctx = client_context({}, 120s);
    auto status = served.stub->Handshake(ctx.get(), above, &r);
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED)
        << status.error_message();
  }
}

TEST(EnvService, TcpPortZeroReportsTheChosenPort) {
  auto served = Served::start(std::make_shared<FakeEnvironment>(1, false));
  const auto* tcp = std::get_if<TcpBind>(&*served.server->local_addr());
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->host, "127.0.0.1");
  EXPECT_NE(tcp->port, 0);
  pb::env::HandshakeResponse r;
  auto ctx = client_context();
  EXPECT_TRUE(served.stub->Handshake(ctx.get(), handshake_request(), &r).ok());
}

TEST(EnvService, UnixSocketOfALiveServerIsLeftAloneAndRemovedWhenItStops) {
  TempDir dir;
  const std::string path = dir.file("env.sock");
  auto served = Served::start(std::make_shared<FakeEnvironment>(1, false), {}, path);
  pb::env::HandshakeResponse r;
  auto ctx = client_context();
  ASSERT_TRUE(served.stub->Handshake(ctx.get(), handshake_request(), &r).ok());

  // A second server on the same path is refused and the first keeps serving.
  auto stale = service::remove_stale_socket(path);
  ASSERT_FALSE(stale.has_value());
  EXPECT_NE(
      stale.error().to_string().find("address already in use: a server is already listening on"),
      std::string::npos);
  EXPECT_FALSE(service::BoundListener::bind_unix(path).has_value());
  auto again = JoinClient::open(*served.stub);
  ASSERT_TRUE(again.call(reset_request()).has_reset());
  EXPECT_TRUE(again.finish().ok());

  served.server->shutdown();
  EXPECT_TRUE(served.server->wait().has_value());
  EXPECT_FALSE(std::filesystem::exists(path));

  // A server that never served removes its socket file too.
  auto listener = service::BoundListener::bind_unix(path);
  ASSERT_TRUE(listener.has_value());
  auto idle = EnvServer::create(std::make_shared<FakeEnvironment>(1, false),
                                make_acceptor(std::move(*listener)));
  ASSERT_TRUE(idle.has_value());
  EXPECT_TRUE(std::filesystem::exists(path));
  idle->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tovrel::rpc::env
