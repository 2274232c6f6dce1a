// How many allocations the pieces of one step make: the per-request span and
// a one-lane step through the lane adapter. This binary replaces the global
// allocator to count; sanitizer builds bring their own, so there the counts
// are not taken and the tests only check the answers.
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/proto/pb.hpp"

#include "env_fixture.hpp"
#include "support/allocation_hook.hpp"

#ifdef TOVREL_TEST_ALLOCATIONS_HOOKED
#define STEP_ALLOCATIONS_COUNTED 1
namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};
}  // namespace
void note_allocation(std::size_t) {
  if (g_counting.load(std::memory_order_relaxed))
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}
#endif

namespace tovrel::service::testing {
namespace {

// The allocations of one one-lane step through the lane adapter, all threads
// (with the gathering of lanes, a second reply channel and the second
// encoding pass it took 39).
constexpr std::size_t kOneLaneStepBudget = 23;
// The allocations of encoding one lane's value (the second pass made it 12).
constexpr std::size_t kOneLaneEncodeBudget = 8;

// The allocations made by every thread of the process while `f` runs.
template <class F>
std::size_t allocations_of(F&& f) {
#ifdef STEP_ALLOCATIONS_COUNTED
  g_allocations = 0;
  g_counting = true;
  f();
  g_counting = false;
  return g_allocations.load();
#else
  f();
  return 0;
#endif
}

void expect_at_most(std::size_t got, std::size_t budget, const char* what) {
#ifdef STEP_ALLOCATIONS_COUNTED
  EXPECT_GT(got, 0u) << what << ": nothing counted, the allocator is not hooked";
  EXPECT_LE(got, budget) << what;
#else
  (void)got;
  (void)budget;
  (void)what;
#endif
}

// The server opens one span per request with the request's id and kind: one
// allocation, and its fields rendered only when a line is written inside it.
TEST(StepAllocations, ARequestSpanIsOneAllocation) {
  log::Config config;
  config.filter = *log::Filter::parse("info");
  config.ansi = false;
  config.sink = [](std::string_view) {};
  log::install(std::move(config));
  ASSERT_TRUE(log::enabled("tovrel_grpc::env::server", log::Level::Info));
  const std::string id = "grpc-req-123456";
  const std::size_t n = allocations_of([&] {
    auto span = TOVREL_SPAN(log::Level::Info, "tovrel_grpc::env::server",
                            "tovrel.grpc.server.handle_request", log::kv("request_id", id),
                            log::kv("request_kind", "step"), log::kv("lane", 3));
    auto entered = span.enter();
  });
  expect_at_most(n, 1, "a request span");
}

// One lane's value is encoded once: the batch's slabs and the reference
// path's checks, without the fast path's second pass over the same lane.
TEST(StepAllocations, OneLaneIsEncodedOnce) {
  const std::vector<SpaceValue> lanes{value(3)};
  const spaces::SpaceSpec spec = obs_space();
  std::optional<rpc::wire::WireResult<pb::spaces::SpaceValue>> encoded;
  const std::size_t n =
      allocations_of([&] { encoded = rpc::wire::encode_batched_partial_values(lanes, spec); });
  ASSERT_TRUE(encoded && *encoded);
  auto decoded = rpc::wire::decode_batched_partial_values(&**encoded, spec, 1);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(value_of(decoded->at(0)), 3.0f);
  expect_at_most(n, kOneLaneEncodeBudget, "one lane's encoding");
}

struct FixedEnv final : public Env {
  tl::expected<spaces::StepResult, EnvRuntimeError> step(SpaceValue, std::int64_t) override {
    spaces::StepResult r;
    r.observation = observation;
    r.reward = 1.5;
    return r;
  }
  tl::expected<spaces::ResetResult, EnvRuntimeError> reset(std::optional<std::int64_t>,
                                                           ResetOptions, std::int64_t) override {
    spaces::ResetResult r;
    r.observation = observation;
    return r;
  }
  tl::expected<spaces::CloseResult, EnvRuntimeError> close(bool) override {
    return spaces::CloseResult{};
  }
  tl::expected<spaces::RenderResult, EnvRuntimeError> render(RenderRequest) override {
    return spaces::RenderResult{};
  }
  const spaces::EnvContract& contract() const override { return contract_; }
  const spaces::SpaceSpec& observation_space() const override {
    return *contract_.observation_space;
  }
  const spaces::SpaceSpec& action_space() const override { return *contract_.action_space; }

  SpaceValue observation = value(7);
  spaces::EnvContract contract_ = make_contract(1, AutoresetMode::NextStep);
};

pb::env::StepRequest one_step(float action) {
  pb::env::StepRequest r;
  const std::vector<SpaceValue> actions{value(action)};
  *r.mutable_action() = *rpc::wire::encode_batched_partial_values(actions, act_space());
  return r;
}

// A step of a one-lane endpoint goes to the lane and back without gathering
// lanes: the request's decoding, the job, the answer and its encoding.
TEST(StepAllocations, AOneLaneStepGoesStraightToItsLane) {
  std::vector<std::unique_ptr<Env>> envs;
  envs.push_back(std::make_unique<FixedEnv>());
  WireLaneAdapter adapter(std::move(*LaneEnv::create(std::move(envs))),
                          spaces::ValidationPolicy::Warn);
  for (int i = 0; i < 3; ++i) {  // warm: the lane's thread and its channel
    auto warm = adapter.step(one_step(0.5f)).recv();
    ASSERT_TRUE(warm && *warm);
  }
  pb::env::StepRequest request = one_step(0.5f);
  std::optional<rpc::env::EnvResult<pb::env::StepResponse>> answer;
  const std::size_t n = allocations_of([&] {
    auto got = adapter.step(std::move(request)).recv();
    ASSERT_TRUE(got.has_value());
    answer = std::move(*got);
  });
  ASSERT_TRUE(answer && *answer) << (*answer).error().to_string();
  const auto& r = (*answer)->response;
  EXPECT_EQ(std::vector<double>(r.rewards().begin(), r.rewards().end()), std::vector<double>{1.5});
  EXPECT_EQ(r.terminated_mask(), std::string("\0", 1));
  EXPECT_EQ(r.truncated_mask(), std::string("\0", 1));
  EXPECT_EQ(r.env_indices_size(), 0);
  auto decoded = rpc::wire::decode_batched_partial_values(&r.observation(), obs_space(), 1);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(value_of(decoded->at(0)), 7.0f);
  expect_at_most(n, kOneLaneStepBudget, "a one-lane step");
}

}  // namespace
}  // namespace tovrel::service::testing
