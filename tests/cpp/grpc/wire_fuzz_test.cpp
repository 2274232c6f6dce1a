// Bounded randomized tests of the decoders: mutated and random input must
// give a value or an error, never a crash, and never an allocation sized by
// what the input merely declares. Seeds are fixed (protobuf's map order is
// the only thing that varies between runs).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "tovrel/grpc/env/handler.hpp"
#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/grpc/wire/spaces.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/spaces/builders.hpp"
#include "tovrel/spaces/sample.hpp"
#include "tovrel/spaces/walk.hpp"

#include "support/largest_allocation.hpp"
#include "wire_helpers.hpp"

// The largest single allocation is watched only around the codec's own calls
// (protobuf's parser reserves up to its own cap for a declared length, which is
// its business). Sanitizer builds bring their own allocator (which refuses
// absurd sizes by itself), so the count is kept in plain builds only.
#ifdef TOVREL_TEST_ALLOCATIONS_HOOKED
#define WIRE_FUZZ_COUNTS_ALLOCATIONS 1
#endif

namespace {
using namespace wire_helpers;
namespace tw = tovrel::rpc::wire;
using ts::DType;

constexpr std::size_t kAllocationLimit = 8u << 20;  // far above any input here

// Checks, at the end of a test, the largest allocation made inside `codec`.
struct Watch {
  Watch() {
#ifdef WIRE_FUZZ_COUNTS_ALLOCATIONS
    g_largest = 0;
#endif
  }
  ~Watch() {
#ifdef WIRE_FUZZ_COUNTS_ALLOCATIONS
    EXPECT_LT(g_largest.load(), kAllocationLimit);
#endif
  }
};

// Runs one codec call with the allocation watch on.
template <class F>
auto codec(F&& f) {
#ifdef WIRE_FUZZ_COUNTS_ALLOCATIONS
  g_watch = true;
  auto r = f();
  g_watch = false;
  return r;
#else
  return f();
#endif
}

// Protobuf reports every refused UTF-8 text on stderr; the fuzzing makes many.
void quiet_protobuf() {
  google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
}

struct Mutator {
  std::mt19937_64 rng;
  explicit Mutator(std::uint64_t seed) : rng(seed) {}
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); }

  std::string random_bytes(std::size_t max_len) {
    std::string s(below(max_len + 1), '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }

  // One to four edits: flip, overwrite, insert, erase, truncate, or plant a
  // large little-endian count.
  std::string mutate(std::string s) {
    const int edits = 1 + static_cast<int>(below(4));
    for (int e = 0; e < edits; ++e) {
      switch (below(7)) {
        case 0:
          if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
          break;
        case 1:
          if (!s.empty()) s[below(s.size())] = static_cast<char>(rng());
          break;
        case 2:
          s.insert(below(s.size() + 1), random_bytes(8));
          break;
        case 3:
          if (!s.empty()) s.erase(below(s.size()), 1 + below(8));
          break;
        case 4:
          s.resize(below(s.size() + 1));
          break;
        case 5:
          if (s.size() >= 8) {
            const std::uint64_t big[] = {~0ull, 1ull << 40, 1ull << 62, 0x7FFFFFFFull, 3};
            std::memcpy(&s[below(s.size() - 7)], &big[below(5)], 8);
          }
          break;
        default:
          // Varint-ish bytes that protobuf reads as huge lengths or numbers.
          if (!s.empty()) {
            const std::size_t at = below(s.size());
            for (std::size_t k = at; k < std::min(s.size(), at + 1 + below(9)); ++k)
              s[k] = static_cast<char>(0xFF);
          }
      }
    }
    return s;
  }
};

#ifdef WIRE_FUZZ_COUNTS_ALLOCATIONS
TEST(WireFuzz, AllocationWatchSeesLargeAllocations) {
  g_largest = 0;
  auto big = codec([] { return std::make_unique<std::vector<char>>(3u << 20); });
  EXPECT_GE(g_largest.load(), std::size_t{3} << 20);
}
#endif

ts::SpaceSpec built(tl::expected<ts::SpaceSpec, ts::SpaceError> r) { return *r; }

std::vector<ts::SpaceSpec> corpus_specs() {
  return {
      uniform({3, 2}, DType::Float32, -1, 1),
      box({4}, DType::Float16, ts::ElementwiseBounds{{-1, -2, -3, -4}, {1, 2, 3, 4}}),
      built(ts::BoxSpaceBuilder{
          {2, 2}, ts::IntElementwiseBounds{{0, 0, 0, 0}, {9, 9, 9, 9}}, DType::Int16}
                .build()),
      dict({"a", "b", "c"}, {discrete(5, 1, DType::Uint8), text(1, 9, "xyz"),
                             tuple({multibinary({3}), multidiscrete({2}, {4, 5}, DType::Int32)})}),
      tuple({text(2, 5), tuple({}), dict({}, {})}),
  };
}

TEST(WireFuzz, MutatedSpecificationsContractsAndMetadata) {
  quiet_protobuf();
  Mutator m(0x5eed0001);
  std::vector<std::string> specs, contracts, metas;
  for (const auto& s : corpus_specs())
    specs.push_back(tw::space_spec_to_proto(s).SerializeAsString());
  ts::EnvContract c;
  c.id = "Fuzz-v0";
  c.observation_space = corpus_specs()[3];
  c.action_space = corpus_specs()[0];
  c.metadata = ts::MetaMap{
      {"k", ts::MetaValue::list({ts::MetaValue::text("v"), ts::MetaValue::number(1.5)})},
      {"m", ts::MetaValue::map({{"x", ts::MetaValue::bytes({1, 2})}})}};
  contracts.push_back(tw::env_contract_to_proto(c).SerializeAsString());
  metas.push_back(tw::meta_map_to_proto(*c.metadata).SerializeAsString());

  Watch watch;
  std::size_t parsed = 0, accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const bool random = i % 4 == 0;
    {
      tovrel::pb::spaces::SpaceSpec msg;
      if (msg.ParseFromString(random ? m.random_bytes(64)
                                     : m.mutate(specs[m.below(specs.size())]))) {
        ++parsed;
        accepted += codec([&] { return tw::space_spec_from_proto(std::move(msg)); }).has_value();
      }
    }
    {
      tovrel::pb::core::EnvContract msg;
      if (msg.ParseFromString(random ? m.random_bytes(64) : m.mutate(contracts[0]))) {
        ++parsed;
        accepted += codec([&] { return tw::env_contract_from_proto(std::move(msg)); }).has_value();
      }
    }
    {
      tovrel::pb::spaces::MetaMap msg;
      if (msg.ParseFromString(random ? m.random_bytes(64) : m.mutate(metas[0]))) {
        ++parsed;
        (void)codec([&] { return tw::meta_map_from_proto(std::move(msg)); });
      }
    }
  }
  // The mutations must reach the codec, not only the parser.
  std::printf("parsed %zu, accepted %zu\n", parsed, accepted);
  EXPECT_GT(parsed, 2000u);
  EXPECT_GT(accepted, 100u);
}

TEST(WireFuzz, MutatedBatches) {
  Mutator m(0x5eed0002);
  const auto specs = corpus_specs();
  struct Sample {
    const ts::SpaceSpec* spec;
    std::size_t lanes;
    std::vector<std::string> slabs;
  };
  std::vector<Sample> samples;
  for (const auto& spec : specs) {
    for (std::size_t lanes : {0u, 1u, 3u}) {
      ts::ChaChaRng rng(lanes * 31 + 5);
      std::vector<ts::SpaceValue> values;
      for (std::size_t i = 0; i < lanes; ++i) values.push_back(*ts::sample_with(spec, rng));
      auto msg = tw::encode_batched_partial_values(values, spec);
      ASSERT_TRUE(msg) << msg.error().to_string();
      samples.push_back({&spec, lanes, {msg->leaves().begin(), msg->leaves().end()}});
    }
  }

  Watch watch;
  std::size_t decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    const auto& s = samples[m.below(samples.size())];
    tovrel::pb::spaces::SpaceValue msg;
    for (const auto& slab : s.slabs) msg.add_leaves(m.below(3) == 0 ? m.mutate(slab) : slab);
    if (m.below(10) == 0) msg.add_leaves(m.random_bytes(24));
    // Now and then the wrong lane count, or a wrong lane count on a good batch.
    const std::size_t lanes = m.below(8) == 0 ? m.below(6) : s.lanes;
    const auto mode = static_cast<tw::Parallelism>(m.below(3));
    decoded += codec([&] {
                 return tw::decode_batched_partial_values(&msg, *s.spec, lanes, mode);
               }).has_value();
    // The same bytes as a whole message, as a peer might send them.
    tovrel::pb::spaces::SpaceValue reparsed;
    if (reparsed.ParseFromString(m.mutate(msg.SerializeAsString())))
      (void)codec(
          [&] { return tw::decode_batched_partial_values(&reparsed, *s.spec, s.lanes, mode); });
  }
  std::printf("decoded %zu\n", decoded);
  EXPECT_GT(decoded, 500u);
}

// Specifications that arrive from the wire may declare anything that
// validates (a Box of 2^40 elements); batches against them must be refused
// by their sizes before anything is allocated for them.
TEST(WireFuzz, RandomBatchesAgainstDecodedSpecifications) {
  quiet_protobuf();
  Mutator m(0x5eed0003);
  std::vector<ts::SpaceSpec> specs = corpus_specs();
  specs.push_back(uniform({1LL << 40}, DType::Float64, 0, 1));
  specs.push_back(dict({"t", "huge"}, {text(1, 3), multibinary({1LL << 30, 1LL << 20})}));
  specs.push_back(multidiscrete({1}, {2}, DType::Uint64));
  std::vector<std::string> wire;
  for (const auto& s : specs) wire.push_back(tw::space_spec_to_proto(s).SerializeAsString());

  Watch watch;
  std::size_t specs_seen = 0;
  for (int i = 0; i < 20000; ++i) {
    tovrel::pb::spaces::SpaceSpec msg;
    const auto& base = wire[m.below(wire.size())];
    if (!msg.ParseFromString(m.below(3) == 0 ? m.mutate(base) : base)) continue;
    auto spec = codec([&] { return tw::space_spec_from_proto(std::move(msg)); });
    if (!spec) continue;
    ++specs_seen;
    tovrel::pb::spaces::SpaceValue value;
    const std::size_t leaves = ts::leaf_specs(*spec).size();
    for (std::size_t k = 0; k < leaves + (m.below(8) == 0); ++k)
      value.add_leaves(m.random_bytes(48));
    const std::size_t lanes = m.below(5);
    const auto mode = static_cast<tw::Parallelism>(m.below(3));
    (void)codec([&] { return tw::decode_batched_partial_values(&value, *spec, lanes, mode); });
  }
  std::printf("specs %zu\n", specs_seen);
  EXPECT_GT(specs_seen, 1000u);
}

// A request's lane indices are checked with memory for the endpoint's lanes,
// not for the indices named: a message of packed indices names up to 256 M of
// them, and a check that reserved a set for each (100 M indices: a 1.8 GB
// peak for a 100 MB request) let one request take gigabytes.
TEST(WireFuzz, LaneChecksTakeMemoryByLaneCountNotByRequest) {
  struct Case {
    std::vector<std::uint32_t> indices;
    std::string refusal;
  };
  std::vector<std::uint32_t> spread(16u << 20);
  for (std::size_t i = 0; i < spread.size(); ++i) spread[i] = static_cast<std::uint32_t>(i % 3);
  std::vector<std::uint32_t> past(16u << 20, 2);
  past[0] = 0;
  past[1] = 7;
  const Case cases[] = {
      {std::vector<std::uint32_t>(16u << 20, 0), "partial reset: duplicate env_index 0"},
      {spread, "partial reset: duplicate env_index 0"},
      {past, "partial reset: env_index 7 out of range for num_envs 4"},
  };
  for (const auto& c : cases) {
    Watch watch;
    auto refusal =
        codec([&] { return tovrel::rpc::env::validate_partial_reset(true, c.indices, {}, 0, 4); });
    EXPECT_EQ(refusal, c.refusal);
  }
}

}  // namespace
