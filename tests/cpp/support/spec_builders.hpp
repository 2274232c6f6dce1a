/*
 * Wraps a kind-specific struct in a `SpaceKind` and pairs it with a shape and dtype to form a
 * `SpaceSpec`. Arguments go through unchecked, so a test can also build an inconsistent spec.
 * `dict` and `tuple` take finished specs as members, which lets calls nest; the byte helpers at
 * the end make payloads instead.
 */
#pragma once
// Small constructors of space specifications for tests.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovrel/spaces/spec.hpp"

namespace tovrel::test_support {

// Omitting `b` stores explicit unbounded bounds, while passing `std::nullopt` stores no bounds at
// all.
inline spaces::SpaceSpec box(spaces::Shape shape, spaces::DType d,
                             std::optional<spaces::BoxBounds> b = spaces::BoxBounds{
                                 spaces::UnboundedBounds{}}) {
  return spaces::SpaceSpec{std::move(shape), d, spaces::SpaceKind{spaces::BoxSpec{std::move(b)}}};
}
inline spaces::SpaceSpec uniform(spaces::Shape shape, spaces::DType d, double lo, double hi) {
  return box(std::move(shape), d, spaces::UniformBounds{lo, hi});
}
// The count comes before the start: `discrete(3, 5)` stores n = 3 and start = 5.
inline spaces::SpaceSpec discrete(std::int64_t n, std::int64_t start = 0,
                                  spaces::DType d = spaces::DType::Int64) {
  return spaces::SpaceSpec{{}, d, spaces::SpaceKind{spaces::DiscreteSpec{n, start}}};
}
inline spaces::SpaceSpec multibinary(spaces::Shape shape, spaces::DType d = spaces::DType::Uint8) {
  return spaces::SpaceSpec{std::move(shape), d, spaces::SpaceKind{spaces::MultiBinarySpec{}}};
}
// `nvec` is not compared with `shape`; the caller keeps them in step.
inline spaces::SpaceSpec multidiscrete(spaces::Shape shape, std::vector<std::int64_t> nvec,
                                       spaces::DType d = spaces::DType::Int64) {
  return spaces::SpaceSpec{std::move(shape), d,
                           spaces::SpaceKind{spaces::MultiDiscreteSpec{std::move(nvec)}}};
}
inline spaces::SpaceSpec text(std::int64_t lo, std::int64_t hi, std::string charset = "") {
  return spaces::SpaceSpec{
      {}, spaces::DType::Uint8, spaces::SpaceKind{spaces::TextSpec{lo, hi, std::move(charset)}}};
}
inline spaces::SpaceSpec dict(std::vector<std::string> keys,
                              std::vector<spaces::SpaceSpec> members) {
  // The container has an empty shape and no dtype of its own; each member spec carries its own.
  return spaces::SpaceSpec{
      {},
      spaces::DType::Unspecified,
      spaces::SpaceKind{spaces::DictSpec{std::move(keys), std::move(members)}}};
}
inline spaces::SpaceSpec tuple(std::vector<spaces::SpaceSpec> members) {
  return spaces::SpaceSpec{
      {}, spaces::DType::Unspecified, spaces::SpaceKind{spaces::TupleSpec{std::move(members)}}};
}
/// Bytes as written, for little-endian payloads.
inline spaces::Bytes bytes(std::initializer_list<std::uint8_t> b) { return spaces::Bytes(b); }
inline std::string str(std::initializer_list<std::uint8_t> b) {
  // The iterator range sets the length, so zero bytes survive: {0x61, 0x00, 0x62} gives three
  // characters.
  return std::string(b.begin(), b.end());
}

}  // namespace tovrel::test_support
