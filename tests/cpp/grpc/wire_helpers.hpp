// Small constructors of specifications and wire helpers for the codec tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovrel/grpc/error.hpp"
#include "tovrel/spaces/spec.hpp"

namespace wire_helpers {
namespace ts = tovrel::spaces;

inline ts::SpaceSpec box(ts::Shape shape, ts::DType d, std::optional<ts::BoxBounds> b = ts::BoxBounds{ts::UnboundedBounds{}}) {
  return ts::SpaceSpec{std::move(shape), d, ts::SpaceKind{ts::BoxSpec{std::move(b)}}};
}
inline ts::SpaceSpec uniform(ts::Shape shape, ts::DType d, double lo, double hi) {
  return box(std::move(shape), d, ts::UniformBounds{lo, hi});
}
inline ts::SpaceSpec discrete(std::int64_t n, std::int64_t start = 0, ts::DType d = ts::DType::Int64) {
  return ts::SpaceSpec{{}, d, ts::SpaceKind{ts::DiscreteSpec{n, start}}};
}
inline ts::SpaceSpec multibinary(ts::Shape shape, ts::DType d = ts::DType::Uint8) {
  return ts::SpaceSpec{std::move(shape), d, ts::SpaceKind{ts::MultiBinarySpec{}}};
}
inline ts::SpaceSpec multidiscrete(ts::Shape shape, std::vector<std::int64_t> nvec, ts::DType d = ts::DType::Int64) {
  return ts::SpaceSpec{std::move(shape), d, ts::SpaceKind{ts::MultiDiscreteSpec{std::move(nvec)}}};
}
inline ts::SpaceSpec text(std::int64_t lo, std::int64_t hi, std::string charset = "") {
  return ts::SpaceSpec{{}, ts::DType::Uint8, ts::SpaceKind{ts::TextSpec{lo, hi, std::move(charset)}}};
}
inline ts::SpaceSpec dict(std::vector<std::string> keys, std::vector<ts::SpaceSpec> spaces) {
  return ts::SpaceSpec{{}, ts::DType::Unspecified, ts::SpaceKind{ts::DictSpec{std::move(keys), std::move(spaces)}}};
}
inline ts::SpaceSpec tuple(std::vector<ts::SpaceSpec> spaces) {
  return ts::SpaceSpec{{}, ts::DType::Unspecified, ts::SpaceKind{ts::TupleSpec{std::move(spaces)}}};
}
inline ts::Bytes bytes(std::initializer_list<std::uint8_t> b) { return ts::Bytes(b); }
inline std::string str(std::initializer_list<std::uint8_t> b) { return std::string(b.begin(), b.end()); }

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
