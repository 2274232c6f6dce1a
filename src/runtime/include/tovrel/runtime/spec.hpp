#pragma once
// What the runtime is told about one session, its check, and what a session reports.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovrel/proto/pb.hpp"
#include "tovrel/runtime/telemetry.hpp"

namespace tovrel::runtime {

struct RuntimeSessionSpec {
  std::string session_id;
  /// The route name in errors and the prefix of request ids.
  std::string env_id;
  std::string env_component_id;
  std::string model_component_id;
  /// Environment lanes; the route keeps one slot per lane.
  std::uint64_t num_envs = 1;
  /// The environment resets and steps single lanes (one group per lane when num_envs > 1).
  bool subset_step = false;
  pb::core::EnvContract env_contract;
  std::string workflow_edition;
  std::optional<std::uint64_t> max_episodes;
  std::optional<std::int64_t> max_episode_steps;
  std::optional<double> max_episode_seconds;
  /// Reset seed of each episode ordinal.
  std::vector<std::int64_t> episode_seeds;
  /// Base of the deterministic per-episode reset seeds, used when episode_seeds is empty.
  std::optional<std::uint64_t> reset_seed_base;
  /// First trial ordinal handed to the environment at resets.
  std::optional<std::uint64_t> trial_index_base;
  bool close_env = false;
  std::chrono::nanoseconds reset_timeout{std::chrono::seconds(300)};
  std::chrono::nanoseconds predict_timeout{std::chrono::seconds(300)};
  std::chrono::nanoseconds step_timeout{std::chrono::seconds(300)};
  std::chrono::nanoseconds route_end_grace{std::chrono::seconds(5)};
  /// Period of the telemetry window reports; zero: no ticker.
  std::chrono::nanoseconds telemetry_period{std::chrono::seconds(1)};
};

/// Nothing when the specification is acceptable, else the message of the first failed check.
std::optional<std::string> validate(const RuntimeSessionSpec& spec);

/// The contract's observation (action) space, or one process-wide empty specification.
const pb::spaces::SpaceSpec& observation_space_validated(const RuntimeSessionSpec& spec);
const pb::spaces::SpaceSpec& action_space_validated(const RuntimeSessionSpec& spec);

/// The summary of one finished episode.
struct EpisodeSummary {
  std::optional<std::uint64_t> seed;
  std::optional<std::uint64_t> trial;
  std::int64_t index = 0;
  std::int64_t steps = 0;
  double reward = 0.0;
  std::int64_t duration_ms = 0;
  std::int32_t env_index = 0;
  bool terminated = false;
  bool truncated = false;
  std::optional<bool> success;
};

/// The result of a completed session.
struct RuntimeReport {
  std::string session_id;
  std::string env_id;
  /// In completion order; only sessions with an episode limit keep them.
  std::vector<EpisodeSummary> episodes;
  TelemetryReport telemetry;
  std::int64_t steps = 0;
  std::int64_t completed_episodes = 0;
};

}  // namespace tovrel::runtime
