#pragma once
// The join: environment tags held against the spaces the environment really
// declares. Its result is the environment side that resolution matches a
// model specification against.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/adapters/action.hpp"
#include "tovrel/adapters/encodings.hpp"
#include "tovrel/adapters/env_tags.hpp"
#include "tovrel/adapters/node_path.hpp"
#include "tovrel/adapters/num.hpp"
#include "tovrel/adapters/space_view.hpp"

namespace tovrel::adapters {

// An image leaf over a 3-D Box. Sizes are 0 when the shape does not give them.
struct EnvImage {
  NodePath path;
  std::string role;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::uint32_t channels = 0;
  ImageLayout layout = ImageLayout::Hwc;
  bool upside_down = false;
  std::optional<Range> bounds;  // finite uniform bounds over the whole image
  friend bool operator==(const EnvImage&, const EnvImage&) = default;
};

// A state leaf, or one roled field of a split leaf (then `offset` is set and
// `path` is the split leaf's own path).
struct EnvState {
  NodePath path;
  std::string role;
  std::optional<Range> range;
  std::optional<AcceptSet<RotationEncoding>> encoding;
  std::optional<std::string> frame;
  std::optional<std::uint32_t> offset;
  std::optional<std::uint32_t> dim;
  friend bool operator==(const EnvState&, const EnvState&) = default;
};

struct EnvText {
  NodePath path;
  std::string role;
  friend bool operator==(const EnvText&, const EnvText&) = default;
};

using EnvFeature = std::variant<EnvImage, EnvState, EnvText>;
const std::string& feature_role(const EnvFeature& f);

// A leaf of a kind this library does not know, kept for resolution.
struct UnknownFeature {
  NodePath path;
  std::string kind;
  std::optional<std::string> role;
  friend bool operator==(const UnknownFeature&, const UnknownFeature&) = default;
};

struct EnvFeatures {
  std::vector<EnvFeature> features;  // tree order
  std::vector<UnknownFeature> unknown;
  Action action;                     // components with their joined ranges
  std::vector<Advisory> advisories;  // all Info
};

// Tags against the observation and action views; the first problem ends it.
Result<EnvFeatures> join(const EnvTags& tags, const SpaceView& observation,
                         const SpaceView& action);

// "a 3-D Box", "a Discrete space", ..., "an unspecified space".
std::string describe_space(SpaceViewKind kind, std::size_t ndims);

// Product of the shape (a dimension below 1 counts as 0, an empty shape is
// 1), capped at 4294967295.
std::uint32_t space_width(const SpaceView& view);

// A registered role of fixed width whose fixed width differs from `width`.
// `path_text` is the unquoted name the message gives the place.
Result<void> check_role_dim_law(std::string_view role, std::uint32_t width,
                                std::string_view path_text);

// Role to kind of the env leaves of unrecognized kind.
using UnknownRoles = std::map<std::string, std::string>;
// The refusal of a model input whose role the env carries only on a leaf of
// unrecognized kind.
Result<void> reject_referenced_unknown(const std::string& role, const NodePath& path,
                                       const UnknownRoles& unknown);

// The first entry of a preference list that names a rotation encoding.
std::optional<RotationEncoding> first_recognized(const AcceptSet<RotationEncoding>& set);

}  // namespace tovrel::adapters
