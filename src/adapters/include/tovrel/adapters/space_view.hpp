#pragma once
// The adapters' own view of a space specification, advisories, and the
// quoting helpers that render keys and rotation encodings inside messages.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel/adapters/encodings.hpp"
#include "tovrel/spaces/dtype.hpp"
#include "tovrel/spaces/spec.hpp"

namespace tovrel::adapters {

enum class SpaceViewKind : std::uint8_t {
  Box,
  Discrete,
  MultiBinary,
  MultiDiscrete,
  Text,
  Dict,
  Tuple,
  Unspecified
};

struct SpaceView {
  SpaceViewKind kind = SpaceViewKind::Unspecified;
  std::vector<std::int64_t> shape;
  std::string dtype = "unspecified";       // lower-case element type name
  std::optional<std::vector<double>> low;  // Box only; one element or one per element
  std::optional<std::vector<double>> high;
  std::vector<std::string> keys;    // Dict, in the specification's order
  std::vector<SpaceView> children;  // Dict (parallel to keys) or Tuple

  static SpaceView from(const spaces::SpaceSpec& spec);
  friend bool operator==(const SpaceView&, const SpaceView&) = default;
};

// Box bounds given as dtype-encoded bytes, as 64-bit floats; none when the
// bytes do not decode (unspecified dtype, length not a multiple).
std::optional<std::vector<double>> decode_typed(std::span<const std::uint8_t> bytes,
                                                spaces::DType dtype);

enum class AdvisoryTier : std::uint8_t { Info, Caution };
std::string_view tier_name(AdvisoryTier t);  // "info", "caution"

// A non-fatal note; its display is its text.
struct Advisory {
  AdvisoryTier tier = AdvisoryTier::Info;
  std::string text;
  friend bool operator==(const Advisory&, const Advisory&) = default;
};

// ["a", "b"]: the keys in key order, double-quoted with escapes.
template <class V>
std::string quoted_keys(const std::map<std::string, V>& m) {
  std::string out = "[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += debug_quote(k);
  }
  return out + "]";
}

// 'a', 'b' as separate texts: the keys in key order between single quotes.
template <class V>
std::vector<std::string> single_quoted_keys(const std::map<std::string, V>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back("'" + k + "'");
  return out;
}

// "rot6d" with its quotes, or None.
std::string quoted_encoding(const std::optional<RotationEncoding>& e);
// None; "name" for one entry; ["a", "b"] otherwise (entries as written).
std::string quoted_accept_set(const std::optional<AcceptSet<RotationEncoding>>& s);

}  // namespace tovrel::adapters
