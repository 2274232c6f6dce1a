// An idle Join stream outlives gRPC's default server ping policy (which
// closes a connection after the third ping within five minutes without data,
// about 90 s with pings every 30 s): the keep-alive settings of the client
// and the server agree, so the stream is still open after 95 s and steps.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "env_client_fixture.hpp"
#include "env_server_fixture.hpp"

namespace tovrel::rpc::env::testing {
namespace {

TEST(EnvClientIdle, AnIdleJoinStreamSurvivesKeepAlivePingsAndThenSteps) {
  auto env = std::make_shared<FakeEnvironment>(1, false, spaces::AutoresetMode::SameStep);
  Served s = Served::start(env);
  const auto port = std::get<TcpBind>(*s.server->local_addr()).port;
  EnvClient client = ready_client("tcp://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(client.step(step_with("before")).has_value());

  // Idle on purpose: this is the span of time the pings must survive.
  std::this_thread::sleep_for(std::chrono::seconds(95));

  auto after = client.step(step_with("after"));
  ASSERT_TRUE(after.has_value()) << after.error().to_string();
  EXPECT_EQ(env->steps.load(), 2);
}

}  // namespace
}  // namespace tovrel::rpc::env::testing
