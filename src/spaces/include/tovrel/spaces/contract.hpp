// Environment contracts and the results of environment operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovrel/spaces/errors.hpp"
#include "tovrel/spaces/meta.hpp"
#include "tovrel/spaces/spec.hpp"
#include "tovrel/spaces/value.hpp"

namespace tovrel::spaces {

/// What a vector environment does when a lane's episode ends; the codes are
/// the wire codes.
enum class AutoresetMode : std::uint8_t { NextStep = 1, SameStep = 2, Disabled = 3 };

/// "NEXT_STEP", "SAME_STEP", "DISABLED".
std::string_view autoreset_mode_name(AutoresetMode m);
/// Wire code to mode: 0 (unspecified) reads as `Disabled`; codes outside 0..3
/// fail.
tl::expected<AutoresetMode, UnknownAutoresetMode> autoreset_mode_from_wire(std::int32_t code);

/// What an environment declares.
struct EnvContract {
  std::uint32_t num_envs = 1;
  std::string id;
  std::optional<SpaceSpec> observation_space;
  std::optional<SpaceSpec> action_space;
  std::optional<MetaMap> metadata;
  std::string render_mode;
  AutoresetMode autoreset_mode = AutoresetMode::NextStep;

  friend bool operator==(const EnvContract&, const EnvContract&) = default;
};

/// The result of one lane's step.
struct StepResult {
  std::optional<SpaceValue> observation;
  std::optional<MetaMap> info;
  double reward = 0.0;
  bool terminated = false;
  bool truncated = false;
};

/// The result of one lane's reset.
struct ResetResult {
  std::optional<SpaceValue> observation;
  std::optional<MetaMap> info;
  /// An optional note from the environment implementation; not carried on
  /// the wire.
  std::optional<std::string> note;
};

/// The result of closing one environment.
struct CloseResult {};

/// The result of rendering: the frame bytes, if any.
struct RenderResult {
  std::optional<Bytes> frame;
};

}  // namespace tovrel::spaces
