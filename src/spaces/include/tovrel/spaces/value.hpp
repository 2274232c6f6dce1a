// Space values: one value of a space (an observation, an action, one lane of
// a batch), a tree that mirrors its specification.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "tovrel/spaces/tensor.hpp"

namespace tovrel::spaces {

struct SpaceValue;

/// Dict values, ordered by key (ascending byte order).
using ValueDict = std::map<std::string, SpaceValue, std::less<>>;
/// Tuple values.
using ValueTuple = std::vector<SpaceValue>;

/// The bits of a MultiBinary value, one byte per bit, row-major.
struct MultiBinaryValue {
  Bytes bits;
  friend bool operator==(const MultiBinaryValue&, const MultiBinaryValue&) = default;
};
/// The elements of a MultiDiscrete value, row-major.
struct MultiDiscreteValue {
  std::vector<std::int64_t> values;
  friend bool operator==(const MultiDiscreteValue&, const MultiDiscreteValue&) = default;
};

/// One value. Alternatives, in order: a tensor (Box), a signed integer
/// (Discrete), bits (MultiBinary), integers (MultiDiscrete), a text (Text),
/// a key-ordered map (Dict) and a sequence (Tuple). Copies are deep, except
/// that tensors share their storage. A value says nothing about dtypes or
/// bounds by itself: `conform` checks it against a specification.
struct SpaceValue {
  enum class Kind : std::uint8_t {
    Tensor,
    Discrete,
    MultiBinary,
    MultiDiscrete,
    Text,
    Dict,
    Tuple
  };
  using Variant = std::variant<Tensor, std::int64_t, MultiBinaryValue, MultiDiscreteValue,
                               std::string, ValueDict, ValueTuple>;

  Variant value;

  static SpaceValue tensor(Tensor t) {
    return SpaceValue{Variant(std::in_place_index<0>, std::move(t))};
  }
  static SpaceValue discrete(std::int64_t v) {
    return SpaceValue{Variant(std::in_place_index<1>, v)};
  }
  static SpaceValue multi_binary(Bytes bits) {
    return SpaceValue{Variant(std::in_place_index<2>, MultiBinaryValue{std::move(bits)})};
  }
  static SpaceValue multi_discrete(std::vector<std::int64_t> v) {
    return SpaceValue{Variant(std::in_place_index<3>, MultiDiscreteValue{std::move(v)})};
  }
  static SpaceValue text(std::string s) {
    return SpaceValue{Variant(std::in_place_index<4>, std::move(s))};
  }
  static SpaceValue dict(ValueDict d) {
    return SpaceValue{Variant(std::in_place_index<5>, std::move(d))};
  }
  static SpaceValue tuple(ValueTuple t) {
    return SpaceValue{Variant(std::in_place_index<6>, std::move(t))};
  }

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  const Tensor* as_tensor() const noexcept { return std::get_if<0>(&value); }
  const std::int64_t* as_discrete() const noexcept { return std::get_if<1>(&value); }
  const MultiBinaryValue* as_multi_binary() const noexcept { return std::get_if<2>(&value); }
  const MultiDiscreteValue* as_multi_discrete() const noexcept { return std::get_if<3>(&value); }
  const std::string* as_text() const noexcept { return std::get_if<4>(&value); }
  const ValueDict* as_dict() const noexcept { return std::get_if<5>(&value); }
  const ValueTuple* as_tuple() const noexcept { return std::get_if<6>(&value); }
};

/// Value equality; tensors compare by dtype, shape and row-major element
/// bytes (not by storage identity or layout).
bool operator==(const SpaceValue& a, const SpaceValue& b);
bool tensor_values_equal(const Tensor& a, const Tensor& b);

/// Byte measure of a value for profiling: a tensor's byte count, 8 per
/// integer, one per MultiBinary bit, the UTF-8 length of a text, the sum over
/// Dict values (keys not counted) and Tuple elements.
std::uint64_t space_value_size(const SpaceValue& value);

}  // namespace tovrel::spaces
