// Small constructors of specifications for tests.
#pragma once

#include "tovrel/spaces/spec.hpp"

namespace spec_helpers {
namespace ts = tovrel::spaces;

// The optional goes into BoxSpec as given, so passing nullopt makes a box whose bounds stay absent
// instead of being filled with a default.
inline ts::SpaceSpec box(ts::Shape shape, ts::DType d, std::optional<ts::BoxBounds> b) {
  return ts::SpaceSpec{std::move(shape), d, ts::SpaceKind{ts::BoxSpec{std::move(b)}}};
}
inline ts::SpaceSpec uniform(ts::Shape shape, ts::DType d, double lo, double hi) { return box(std::move(shape), d, ts::UniformBounds{lo, hi}); }
// The shape is left empty, and the count comes before the start, so discrete(3, 5) has n = 3 and
// start = 5.
inline ts::SpaceSpec discrete(std::int64_t n, std::int64_t start = 0, ts::DType d = ts::DType::Int64) {
  return ts::SpaceSpec{{}, d, ts::SpaceKind{ts::DiscreteSpec{n, start}}};
}
inline ts::SpaceSpec multibinary(ts::Shape shape, ts::DType d = ts::DType::Uint8) {
  return ts::SpaceSpec{std::move(shape), d, ts::SpaceKind{ts::MultiBinarySpec{}}};
}
// The length of nvec is not compared with the shape here, so a mismatch passes straight into the
// spec.
inline ts::SpaceSpec multidiscrete(ts::Shape shape, std::vector<std::int64_t> nvec, ts::DType d = ts::DType::Int64) {
  return ts::SpaceSpec{std::move(shape), d, ts::SpaceKind{ts::MultiDiscreteSpec{std::move(nvec)}}};
}
inline ts::SpaceSpec text(std::int64_t lo, std::int64_t hi, std::string charset = "") {
  return ts::SpaceSpec{{}, ts::DType::Uint8, ts::SpaceKind{ts::TextSpec{lo, hi, std::move(charset)}}};
}
// Keys and spaces are moved in without sorting or matching their counts, so a test controls both
// exactly.
inline ts::SpaceSpec dict(std::vector<std::string> keys, std::vector<ts::SpaceSpec> spaces) {
  return ts::SpaceSpec{{}, ts::DType::Unspecified, ts::SpaceKind{ts::DictSpec{std::move(keys), std::move(spaces)}}};
}
inline ts::SpaceSpec tuple(std::vector<ts::SpaceSpec> spaces) {
  return ts::SpaceSpec{{}, ts::DType::Unspecified, ts::SpaceKind{ts::TupleSpec{std::move(spaces)}}};
}
// Bytes are kept in the order listed; nothing is swapped, so the caller spells out multi-byte
// values itself.
inline ts::Bytes le(std::initializer_list<std::uint8_t> b) { return ts::Bytes(b); }

}  // namespace spec_helpers
