// Free-form metadata: environment metadata, reset and step infos, options.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "tovrel/spaces/scalar.hpp"

namespace tovrel::spaces {

struct MetaValue;
/// Metadata map, ordered by key (ascending byte order).
using MetaMap = std::map<std::string, MetaValue, std::less<>>;
using MetaList = std::vector<MetaValue>;

/// One metadata value. Alternatives in tag order 0..7: None, Bool, Integer,
/// Number, Text, Bytes, List, Map. Equality: different alternatives are
/// unequal; numbers compare as doubles (NaN unequal to itself).
struct MetaValue {
  enum class Kind : std::uint8_t { None, Bool, Integer, Number, Text, Bytes, List, Map };
  using Variant = std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes,
                               MetaList, MetaMap>;

  Variant value;

  static MetaValue none() { return MetaValue{}; }
  static MetaValue boolean(bool b) { return MetaValue{Variant(std::in_place_index<1>, b)}; }
  static MetaValue integer(std::int64_t i) { return MetaValue{Variant(std::in_place_index<2>, i)}; }
  static MetaValue number(double d) { return MetaValue{Variant(std::in_place_index<3>, d)}; }
  static MetaValue text(std::string s) {
    return MetaValue{Variant(std::in_place_index<4>, std::move(s))};
  }
  static MetaValue bytes(Bytes b) {
    return MetaValue{Variant(std::in_place_index<5>, std::move(b))};
  }
  static MetaValue list(MetaList l) {
    return MetaValue{Variant(std::in_place_index<6>, std::move(l))};
  }
  static MetaValue map(MetaMap m) {
    return MetaValue{Variant(std::in_place_index<7>, std::move(m))};
  }

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
};

bool operator==(const MetaValue& a, const MetaValue& b);

}  // namespace tovrel::spaces
