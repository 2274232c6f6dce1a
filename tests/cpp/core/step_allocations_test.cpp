// How many allocations the pieces of one step make: the per-request span and
// a one-lane step through the lane adapter. This binary replaces the global
// allocator to count; sanitizer builds bring their own, so there the counts
// are not taken and the tests only check the answers.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include "tovrel/env/v1/env.pb.h"
#include "tovrel/grpc/env/answer_bytes.hpp"
#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/grpc/wire/slab_pool.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/spaces/builders.hpp"

#include "env_fixture.hpp"
#include "support/allocation_hook.hpp"

#ifdef TOVREL_TEST_ALLOCATIONS_HOOKED
#define STEP_ALLOCATIONS_COUNTED 1
namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};
std::atomic<std::size_t> g_bytes{0};
}  // namespace
void note_allocation(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(n, std::memory_order_relaxed);
  }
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

// The bytes allocated by every thread of the process while `f` runs.
template <class F>
std::size_t bytes_allocated_by(F&& f) {
#ifdef STEP_ALLOCATIONS_COUNTED
  g_bytes = 0;
  g_counting = true;
  f();
  g_counting = false;
  return g_bytes.load();
#else
  f();
  return 0;
#endif
}

void expect_at_least(std::size_t got, std::size_t floor, const char* what) {
#ifdef STEP_ALLOCATIONS_COUNTED
  EXPECT_GE(got, floor) << what;
#else
  (void)got;
  (void)floor;
  (void)what;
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

// 16 lanes of 84x84x3 bytes: an image batch's observation.
constexpr std::size_t kImageLanes = 16;
constexpr std::size_t kImageBytes = 84 * 84 * 3 * kImageLanes;  // 338,688
spaces::SpaceSpec image_space() {
  return *spaces::BoxSpaceBuilder{
      {84, 84, 3}, spaces::IntUniformBounds{0, 255}, spaces::DType::Uint8}
              .build();
}
std::vector<SpaceValue> image_lanes(const spaces::SpaceSpec& spec) {
  const std::size_t lane = 84 * 84 * 3;
  spaces::Bytes bytes(lane * kImageLanes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const spaces::Storage storage = spaces::Storage::adopt(std::move(bytes));
  std::vector<SpaceValue> out;
  for (std::size_t j = 0; j < kImageLanes; ++j)
    out.push_back(SpaceValue::tensor(
        *spaces::Tensor::from_storage(storage, spec.dtype, spec.shape, std::nullopt, j * lane)));
  return out;
}
// What a steady-state image step may allocate on either side: message
// parts, slices and small bookkeeping (measured: 1,373 bytes for the answer,
// 2,504 for the decoding), nothing of the observation's size. A slab made
// anew at each step is the observation's size; before slabs were reused and
// lent to gRPC, and received lanes kept the received bytes, each side
// allocated it at every step.
constexpr std::size_t kImageStepBytes = 4096;

// The server's side of a vector step: the observation batch encoded into its
// answer and the answer's bytes written for gRPC, which sends the slab as it
// is and gives it back when done. In a steady state the slab is the one of
// the step before: nothing of the observation's size is allocated.
TEST(StepAllocations, AnImageAnswerReusesItsSlab) {
  const spaces::SpaceSpec spec = image_space();
  const std::vector<SpaceValue> lanes = image_lanes(spec);
  auto answer_once = [&] {
    auto observation = rpc::wire::encode_batched_partial_values(lanes, spec);
    ASSERT_TRUE(observation.has_value());
    pb::env::JoinResponse answer;
    answer.set_request_id("req-1");
    *answer.mutable_step()->mutable_observation() = std::move(*observation);
    answer.mutable_step()->mutable_rewards()->Resize(kImageLanes, 0.0);
    const std::size_t whole = answer.ByteSizeLong();
    ::grpc::ByteBuffer bytes;
    ASSERT_TRUE(rpc::env::answer_bytes(answer, &bytes));
    ASSERT_EQ(bytes.Length(), whole);
  };  // gRPC has sent the answer: the slab is given back
  auto& pool = *rpc::wire::SlabPool::local();
  while (pool.kept() != 0) (void)pool.take_largest();  // whatever an earlier test left
  // With nothing kept, the first answer allocates its slab.
  expect_at_least(bytes_allocated_by(answer_once), kImageBytes, "bytes of a first image answer");
  for (int i = 0; i < 2; ++i) answer_once();
  const std::size_t n = bytes_allocated_by(answer_once);
  expect_at_most(n, kImageStepBytes, "bytes allocated by an image answer");
}

// A server's values of an image batch are one copy of the environment's
// batch at every step, in an aligned storage: made again once the last
// step's values are gone, it takes their block. A block still held is not
// handed out.
TEST(StepAllocations, AnImageBatchsStorageReusesItsBlock) {
  const spaces::Bytes batch(kImageBytes, 7);
  auto copy = [&] { return spaces::Storage::from_slice(batch); };
  const std::uint8_t* where = nullptr;
  {
    const spaces::Storage first = copy();
    where = first.data();
    const spaces::Storage held = copy();
    EXPECT_NE(held.data(), where);
  }
  for (int i = 0; i < 2; ++i) (void)copy();
  std::optional<spaces::Storage> again;
  const std::size_t n = bytes_allocated_by([&] { again = copy(); });
  expect_at_most(n, kImageStepBytes, "bytes allocated by an image batch's storage");
  EXPECT_EQ(again->size(), kImageBytes);
  EXPECT_EQ(std::memcmp(again->data(), batch.data(), kImageBytes), 0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(again->data()) % spaces::Storage::kAlignment, 0u);
}

// The client's side: a received image answer decoded into the lanes'
// values, which keep the received slab rather than a copy of it.
TEST(StepAllocations, AReceivedImageIsNotCopied) {
  const spaces::SpaceSpec spec = image_space();
  const std::vector<SpaceValue> lanes = image_lanes(spec);
  const std::string received =
      rpc::wire::encode_batched_partial_values(lanes, spec)->SerializeAsString();
  pb::spaces::SpaceValue message;
  ASSERT_TRUE(message.ParseFromString(received));
  // Decoded from a message that stays the caller's, the lanes are a copy.
  expect_at_least(
      bytes_allocated_by([&] {
        ASSERT_TRUE(rpc::wire::decode_batched_partial_values(&message, spec, kImageLanes));
      }),
      kImageBytes, "bytes of an image decoded by copy");
  std::optional<rpc::wire::WireResult<std::vector<SpaceValue>>> decoded;
  const std::size_t n = bytes_allocated_by(
      [&] { decoded = rpc::wire::take_batched_partial_values(&message, spec, kImageLanes); });
  ASSERT_TRUE(decoded && *decoded);
  EXPECT_EQ(**decoded, lanes);
  expect_at_most(n, kImageStepBytes, "bytes allocated by decoding a received image");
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
