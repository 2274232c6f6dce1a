// The step and predict wire codec as a peer's bytes reach it. The input is a specification
// message and a batched value message:
//   [spec length: 2 bytes, little-endian][SpaceSpec][lanes: 1 byte][SpaceValue]
// The specification is decoded, checked and printed; the value decoded against it for the
// given lanes (sequentially and in parallel, copied and taken: all four must agree),
// conformed, and what decodes must encode back (copied and taken) to bytes that decode to the
// same bytes.
// Input whose first two bytes are 0xFFFF is an environment contract message instead.
//
// TOVREL_FUZZ_WRITE_SEEDS=<dir> writes seed inputs there and exits.
#include <cstring>

#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/grpc/wire/spaces.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/spaces/conform.hpp"
#include "tovrel/spaces/display.hpp"
#include "tovrel/spaces/rng.hpp"
#include "tovrel/spaces/sample.hpp"
#include "tovrel/spaces/validate.hpp"

#include "fuzz_proto.hpp"
#include "support/spec_builders.hpp"

namespace ts = tovrel::spaces;
namespace tw = tovrel::rpc::wire;
namespace pbs = tovrel::pb::spaces;
using tovrel_fuzz::check;

namespace {

// The outcome of a decode as bytes, for comparison: the re-encoded values or the error.
std::string outcome(const tw::WireResult<std::vector<ts::SpaceValue>>& r,
                    const ts::SpaceSpec& spec) {
  if (!r) return "error: " + r.error().to_string();
  auto encoded = tw::encode_batched_partial_values(*r, spec, tw::Parallelism::Sequential);
  if (!encoded) tovrel_fuzz::fail("decoded values do not encode", encoded.error().to_string());
  return encoded->SerializeAsString();
}

std::string seed(const pbs::SpaceSpec& spec, std::uint8_t lanes, const pbs::SpaceValue& value) {
  const std::string s = spec.SerializeAsString();
  std::string out(2, '\0');
  out[0] = static_cast<char>(s.size() & 0xFF);
  out[1] = static_cast<char>(s.size() >> 8);
  out += s;
  out.push_back(static_cast<char>(lanes));
  out += value.SerializeAsString();
  return out;
}

void write_seeds(const std::string& dir) {
  using namespace tovrel::test_support;
  const std::vector<ts::SpaceSpec> specs = {
      uniform({3, 2}, ts::DType::Float32, -1, 1),
      box({4}, ts::DType::Float16, ts::ElementwiseBounds{{-1, -2, -3, -4}, {1, 2, 3, 4}}),
      box({2}, ts::DType::Int16),
      discrete(5, 1, ts::DType::Uint8),
      text(1, 9, "xyz"),
      multibinary({3}),
      multidiscrete({2}, {4, 5}, ts::DType::Int32),
      dict({"a", "b", "c"},
           {discrete(5, 1, ts::DType::Uint8), text(1, 9, "xyz"),
            tuple({multibinary({3}), multidiscrete({2}, {4, 5}, ts::DType::Int32)})}),
      tuple({text(2, 5), tuple({}), dict({}, {})}),
  };
  int n = 0;
  for (const auto& spec : specs) {
    for (std::uint8_t lanes : {1, 3}) {
      ts::ChaChaRng rng(lanes * 31 + 5);
      std::vector<ts::SpaceValue> values;
      for (std::uint8_t i = 0; i < lanes; ++i) values.push_back(*ts::sample_with(spec, rng));
      auto msg = tw::encode_batched_partial_values(values, spec);
      tovrel_fuzz::write_seed(dir, "seed" + std::to_string(n++),
                              seed(tw::space_spec_to_proto(spec), lanes, *msg));
    }
  }
  ts::EnvContract c;
  c.id = "Fuzz-v0";
  c.observation_space = specs[7];
  c.action_space = specs[0];
  c.metadata = ts::MetaMap{
      {"k", ts::MetaValue::list({ts::MetaValue::text("v"), ts::MetaValue::number(1.5)})},
      {"m", ts::MetaValue::map({{"x", ts::MetaValue::bytes({1, 2})}})}};
  tovrel_fuzz::write_seed(dir, "contract",
                          "\xFF\xFF" + tw::env_contract_to_proto(c).SerializeAsString());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovrel_fuzz::start_proto_harness(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t spec_len = data[0] | (std::size_t{data[1]} << 8);
  if (spec_len == 0xFFFF) {
    tovrel::pb::core::EnvContract msg;
    if (!msg.ParseFromArray(data + 2, static_cast<int>(size - 2))) return 0;
    if (auto c = tw::env_contract_from_proto(std::move(msg))) {
      if (c->observation_space) (void)ts::to_string(*c->observation_space);
      if (c->action_space) (void)ts::to_string(*c->action_space);
    }
    return 0;
  }
  if (size < 2 + spec_len + 1) return 0;
  pbs::SpaceSpec spec_msg;
  if (!spec_msg.ParseFromArray(data + 2, static_cast<int>(spec_len))) return 0;
  auto spec = tw::space_spec_from_proto(std::move(spec_msg));
  if (!spec) return 0;
  (void)ts::validate_space(*spec);
  (void)ts::to_string(*spec);
  const std::size_t lanes = data[2 + spec_len] % 5;
  pbs::SpaceValue value_msg;
  if (!value_msg.ParseFromArray(data + 3 + spec_len, static_cast<int>(size - 3 - spec_len)))
    return 0;

  auto sequential =
      tw::decode_batched_partial_values(&value_msg, *spec, lanes, tw::Parallelism::Sequential);
  const std::string expected = outcome(sequential, *spec);
  check(outcome(
            tw::decode_batched_partial_values(&value_msg, *spec, lanes, tw::Parallelism::Parallel),
            *spec) == expected,
        "parallel decode differs from sequential", expected);
  pbs::SpaceValue taken = value_msg;
  auto windows = tw::take_batched_partial_values(&taken, *spec, lanes, tw::Parallelism::Auto);
  check(outcome(windows, *spec) == expected, "taking decode differs from copying", expected);
  if (!sequential) return 0;
  // The taking encoder writes the same bytes, from copies and from windows of the message
  // (whose bytes it may adopt).
  for (auto* values : {&*sequential, &*windows}) {
    std::vector<ts::SpaceValue> lanes_taken = values == &*sequential ? *values : std::move(*values);
    auto encoded = tw::encode_taken_batched_partial_values(std::move(lanes_taken), *spec,
                                                           tw::Parallelism::Sequential);
    check(encoded && encoded->SerializeAsString() == expected, "taking encoder writes other bytes",
          expected);
  }
  for (const auto& v : *sequential) (void)ts::conform(*spec, v);
  // The bytes the decoded values encode to decode to the same values.
  pbs::SpaceValue again;
  check(again.ParseFromString(expected), "encoded values do not parse");
  check(outcome(tw::decode_batched_partial_values(&again, *spec, lanes), *spec) == expected,
        "encoded values decode different");
  return 0;
}
