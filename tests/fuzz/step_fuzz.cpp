// A step and a predict as the serving side decodes them: the same input as wire_fuzz
//   [spec length: 2 bytes, little-endian][SpaceSpec][lanes and policy: 1 byte][SpaceValue]
// decoded as a step's actions under a validation policy (the environment server) and as a
// predict's observation rows (the model server). Seeds: wire_fuzz's (TOVREL_FUZZ_WRITE_SEEDS).
#include <memory>

#include <google/protobuf/stubs/logging.h>

#include "tovrel/core/env/conformance.hpp"
#include "tovrel/core/env/wire.hpp"
#include "tovrel/core/model/types.hpp"
#include "tovrel/grpc/wire/spaces.hpp"
#include "tovrel/proto/pb.hpp"

#include "fuzz_util.hpp"

namespace ts = tovrel::spaces;
namespace tw = tovrel::rpc::wire;
namespace svc = tovrel::service;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t spec_len = data[0] | (std::size_t{data[1]} << 8);
  if (size < 2 + spec_len + 1) return 0;
  tovrel::pb::spaces::SpaceSpec spec_msg;
  if (!spec_msg.ParseFromArray(data + 2, static_cast<int>(spec_len))) return 0;
  auto spec = tw::space_spec_from_proto(std::move(spec_msg));
  if (!spec) return 0;
  const std::uint8_t control = data[2 + spec_len];
  const std::size_t lanes = control % 5;
  const auto policy = static_cast<ts::ValidationPolicy>((control / 5) % 3);
  tovrel::pb::spaces::SpaceValue value;
  if (!value.ParseFromArray(data + 3 + spec_len, static_cast<int>(size - 3 - spec_len))) return 0;

  svc::Conformance conformance(policy);
  std::vector<svc::ConformanceWarning> warnings;
  (void)svc::decode_actions(conformance, *spec, &value, lanes, warnings);

  auto contract = std::make_shared<ts::EnvContract>();
  contract->id = "Fuzz-v0";
  contract->observation_space = *spec;
  (void)svc::model::ModelObservation::decode_rows(contract, value, lanes);
  return 0;
}
