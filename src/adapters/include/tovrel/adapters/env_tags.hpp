#pragma once
// The environment tags document: what the environment's observation leaves
// and its action mean, in its own words.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/adapters/action.hpp"
#include "tovrel/adapters/encodings.hpp"
#include "tovrel/adapters/json.hpp"
#include "tovrel/adapters/node.hpp"
#include "tovrel/adapters/num.hpp"

namespace tovrel::adapters {

struct ImageTag {
  std::string role;
  ImageLayout layout = ImageLayout::Hwc;
  bool upside_down = false;
  UnrecognizedFields unrecognized_fields;
  friend bool operator==(const ImageTag&, const ImageTag&) = default;
};

struct StateTag {
  std::string role;
  std::optional<AcceptSet<RotationEncoding>> encoding;
  std::optional<Range> range;
  std::optional<std::string> frame;
  UnrecognizedFields unrecognized_fields;
  friend bool operator==(const StateTag&, const StateTag&) = default;
};

// One slice of a split state vector; without a role it is a skip.
struct Field {
  std::optional<std::string> role;
  Count dim = 0;
  std::optional<AcceptSet<RotationEncoding>> encoding;
  std::optional<Range> range;
  std::optional<std::string> frame;
  UnrecognizedFields unrecognized_fields;
  friend bool operator==(const Field&, const Field&) = default;
};
using FieldWire = Field;

struct SplitLayout {
  std::vector<Field> fields;
  friend bool operator==(const SplitLayout&, const SplitLayout&) = default;
};
using SplitLayoutWire = SplitLayout;

struct TextTag {
  std::string role;
  UnrecognizedFields unrecognized_fields;
  friend bool operator==(const TextTag&, const TextTag&) = default;
};

struct UnknownTag {
  std::string kind;
  std::optional<std::string> role;  // "role" when it is a JSON string
  Json raw;
  friend bool operator==(const UnknownTag&, const UnknownTag&) = default;
};

using ObsLeafKnown = std::variant<ImageTag, StateTag, SplitLayout, TextTag>;
using ObsLeaf = std::variant<ObsLeafKnown, UnknownTag>;
using ObsNode = Node<ObsLeaf>;

struct EnvTags {
  ObsNode observation;
  Action action;
  friend bool operator==(const EnvTags&, const EnvTags&) = default;
};

// The two checks: dim >= 1 and skips carrying nothing; at least one field
// and no role twice.
Result<Field> field_from_wire(FieldWire wire);
Result<SplitLayout> split_layout_from_wire(SplitLayoutWire wire);

Result<EnvTags> read_env_tags(std::string_view text);
std::string write_env_tags(const EnvTags& tags);

}  // namespace tovrel::adapters
