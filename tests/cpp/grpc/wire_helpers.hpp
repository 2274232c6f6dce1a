// Helpers of the codec tests: the specification builders and the parts of a codec error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovrel/grpc/error.hpp"
#include "tovrel/spaces/spec.hpp"

#include "support/spec_builders.hpp"

namespace wire_helpers {
namespace ts = tovrel::spaces;
using namespace tovrel::test_support;  // the specification builders

// The variant's name and the payload text of a codec error.
inline std::pair<std::string, std::string> parts(const tovrel::rpc::ProtocolError& e) {
  using P = tovrel::rpc::ProtocolError;
  if (auto* x = std::get_if<P::EncodeError>(&e.kind)) return {"EncodeError", x->message};
  if (auto* x = std::get_if<P::DecodeError>(&e.kind)) return {"DecodeError", x->message};
  if (auto* x = std::get_if<P::OutOfRange>(&e.kind)) return {"OutOfRange", x->message};
  if (auto* x = std::get_if<P::LengthMismatch>(&e.kind)) return {"LengthMismatch", x->message};
  return {"other", e.to_string()};
}

}  // namespace wire_helpers
