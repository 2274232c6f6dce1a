// What one Join request costs the environment server in memory: its lane
// indices, seeds and episode ids are checked where they lie in the request,
// and only what passes is kept, so that a request naming millions of them
// costs its own size once rather than twice. A binary of its own: it
// replaces the global allocator to watch allocation sizes.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tovrel/grpc/env/handler.hpp"

#include "env_server_fixture.hpp"
#include "support/largest_allocation.hpp"

namespace tovrel::rpc::env {
namespace {

using testing::FakeEnvironment;

// Far above what four lanes need, far below what the requests below carry.
constexpr std::size_t kAllocationLimit = 1u << 20;
// A one-lane step through the handler: the step's shared record, and the
// answer's own message, id and envelope fields.
constexpr std::size_t kOneLaneStepAllocations = 5;

pb::env::JoinRequest reset_with(std::size_t indices, std::uint32_t index, std::size_t seeds,
                                std::size_t ids) {
  pb::env::JoinRequest r;
  auto* s = r.mutable_reset();
  s->mutable_env_indices()->Resize(static_cast<int>(indices), index);
  s->mutable_seeds()->Resize(static_cast<int>(seeds), 7);
  for (std::size_t i = 0; i < ids; ++i) s->add_episode_ids("e");
  return r;
}

pb::env::JoinRequest step_with(std::size_t indices) {
  pb::env::JoinRequest r;
  r.mutable_step()->mutable_env_indices()->Resize(static_cast<int>(indices), 0);
  return r;
}

TEST(HandlerAllocations, RequestFieldsCostTheirSizeOnce) {
  struct Case {
    const char* name;
    pb::env::JoinRequest request;
    std::string refusal;  // empty: the request reaches the environment
  };
  Case cases[] = {
      {"16 M duplicate reset indices", reset_with(16u << 20, 0, 0, 0),
       "partial reset: duplicate env_index 0"},
      {"16 M reset indices past the lanes", reset_with(16u << 20, 9, 0, 0),
       "partial reset: env_index 9 out of range for num_envs 4"},
      {"4 M seeds for two lanes", reset_with(2, 0, 4u << 20, 0),
       "partial reset: seeds length 4194304 does not match env_indices length 2 (provide one seed "
       "per reset lane, or none)"},
      {"1 M episode ids for one lane", reset_with(1, 0, 0, 1u << 20),
       "partial reset: episode_ids length 1048576 does not match env_indices length 1 (provide "
       "one episode id per reset lane, or none)"},
      // Not checked here: the environment answers for a whole reset's seeds.
      {"a whole reset with 4 M seeds and 1 M ids", reset_with(0, 0, 4u << 20, 1u << 20), ""},
      {"16 M duplicate step indices", step_with(16u << 20), "subset step: duplicate env_index 0"},
  };
  auto rt = std::move(*exec::Runtime::create({}));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = std::make_shared<FakeEnvironment>(4, true);
    RequestContext ctx{env, std::make_shared<TrackerCell>(), env->steps_lanes(), rt->handle()};
    c.request.set_request_id("r-1");
#ifdef TOVREL_TEST_ALLOCATIONS_HOOKED
    g_largest = 0;
    g_watch = true;
#endif
    const pb::env::JoinResponse answer = handle_env_request_blocking(ctx, std::move(c.request));
#ifdef TOVREL_TEST_ALLOCATIONS_HOOKED
    g_watch = false;
    EXPECT_LT(g_largest.load(), kAllocationLimit);
#endif
    if (c.refusal.empty()) {
      EXPECT_TRUE(answer.has_reset()) << answer.ShortDebugString();
      EXPECT_EQ(env->resets.load(), 1);
    } else {
      ASSERT_TRUE(answer.has_error());
      EXPECT_EQ(answer.error().message(), c.refusal);
      EXPECT_EQ(env->resets.load() + env->steps.load(), 0);
    }
  }
}

// The environment's step is answered later, from where the test sends it
// (as a lane thread answers the server's driver).
class HeldStepEnvironment : public FakeEnvironment {
 public:
  HeldStepEnvironment() : FakeEnvironment(1, true) {}
  EnvFuture<pb::env::StepResponse> step(pb::env::StepRequest) override {
    ++steps;
    auto [tx, rx] = exec::OneShot<EnvResult<pb::env::StepResponse>>::make();
    held.emplace(std::move(tx));
    return std::move(rx);
  }
  std::optional<exec::OneShotSender<EnvResult<pb::env::StepResponse>>> held;
};

// A one-lane step is the server's hot path: its bookkeeping (the lanes it
// covers, the answer's route back, the wait for the environment) allocates
// once; the rest is the messages' own.
TEST(HandlerAllocations, OneLaneStepBookkeepingAllocatesOnce) {
  auto rt = std::move(*exec::Runtime::create({}));
  auto env = std::make_shared<HeldStepEnvironment>();
  RequestContext ctx{env, std::make_shared<TrackerCell>(), env->steps_lanes(), rt->handle()};
  pb::env::JoinRequest reset;
  reset.mutable_reset();
  ASSERT_TRUE(handle_env_request_blocking(ctx, std::move(reset)).has_reset());
  // A bare step answered with one reward: what is counted is the handler's
  // own work and the answer's envelope, the same every round.
  std::size_t counted = 0;
  for (int round = 0; round < 3; ++round) {
    pb::env::JoinRequest request;
    request.mutable_step();
    pb::env::StepResponse stepped;
    stepped.add_rewards(0.5);
    EnvResult<pb::env::StepResponse> result(
        EnvOutput<pb::env::StepResponse>{std::move(stepped), {}});
    pb::env::JoinResponse answer;
#ifdef TOVREL_TEST_ALLOCATIONS_HOOKED
    g_count = 0;
    g_watch = true;
#endif
    handle_env_request(ctx, std::move(request),
                       [&answer](pb::env::JoinResponse&& r) { answer = std::move(r); });
    ASSERT_TRUE(env->held.has_value());
    (void)env->held->send(std::move(result));
#ifdef TOVREL_TEST_ALLOCATIONS_HOOKED
    g_watch = false;
    counted = g_count.load();
#endif
    env->held.reset();
    ASSERT_TRUE(answer.has_step()) << answer.ShortDebugString();
    ASSERT_EQ(answer.step().rewards_size(), 1);
  }
#ifdef TOVREL_TEST_ALLOCATIONS_HOOKED
  EXPECT_LE(counted, kOneLaneStepAllocations);
#else
  (void)counted;
#endif
}

}  // namespace
}  // namespace tovrel::rpc::env
