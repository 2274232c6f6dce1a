// The two ways the core knows an environment: `Env`, one environment that
// plays a single lane, and `VectorEnv`, a vector of lanes stepped in
// lockstep; and the values a vector environment exchanges.
//
// Both interfaces are synchronous: an operation runs to completion on the
// calling thread and may block there (a Python call, a simulator step). The
// callers are always threads of our own: the lane thread that owns an `Env`,
// or a blocking-pool thread holding the vector adapter's lock for a
// `VectorEnv`. Neither is ever called from a gRPC thread, and neither is used
// by two threads at once, so implementations need no locking of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/proto/phases.hpp"
#include "tovrel/spaces/contract.hpp"
#include "tovrel/spaces/errors.hpp"
#include "tovrel/spaces/meta.hpp"
#include "tovrel/spaces/spec.hpp"
#include "tovrel/spaces/value.hpp"

namespace tovrel::service {

using spaces::EnvRuntimeError;

/// A render request: which lane (absent: the implementation's default) and a
/// deadline in milliseconds (0 = none).
struct RenderRequest {
  std::optional<std::uint64_t> env_index;
  std::int64_t timeout_ms = 0;

  friend bool operator==(const RenderRequest&, const RenderRequest&) = default;
};

/// One finished or interrupted episode.
struct EpisodeMetadata {
  std::string episode_id;
  std::optional<std::int64_t> seed;
  std::int32_t env_index = 0;
  std::uint64_t step_count = 0;
  double cumulative_reward = 0.0;
  bool terminated = false;
  bool truncated = false;
  std::int64_t start_timestamp_ns = 0;  // since the Unix epoch
  std::int64_t end_timestamp_ns = 0;    // since the Unix epoch
  std::optional<spaces::MetaMap> final_info;

  /// (end - start) in whole milliseconds; 0 when end is not after start.
  std::uint64_t duration_ms() const noexcept {
    if (end_timestamp_ns <= start_timestamp_ns) return 0;
    return (static_cast<std::uint64_t>(end_timestamp_ns) -
            static_cast<std::uint64_t>(start_timestamp_ns)) /
           1'000'000u;
  }

  friend bool operator==(const EpisodeMetadata&, const EpisodeMetadata&) = default;
};

/// One lockstep step of a vector.
struct StepRequest {
  std::vector<spaces::SpaceValue> actions;  // one per lane, in lane order
  std::int64_t timeout_ms = 0;              // 0 = none
};

/// The outcome of one step of the vector (or of the lanes that were named).
struct StepResult {
  std::vector<spaces::SpaceValue> observations;
  std::vector<double> rewards;
  std::vector<bool> terminated;
  std::vector<bool> truncated;
  std::optional<spaces::MetaMap> infos;  // for the whole vector
  std::vector<EpisodeMetadata> completed_episodes;
  /// The current episode of each lane; filled by the remote vector
  /// environment only.
  std::vector<std::string> episode_ids;
};

/// The options of one reset (null: none), decoded once and shared by every
/// lane the reset reaches; a lane reads them and never changes them.
using ResetOptions = std::shared_ptr<const spaces::MetaMap>;

struct ResetRequest {
  std::vector<std::int64_t> seeds;  // one per reset lane, or none
  std::optional<spaces::MetaMap> options;
  std::vector<std::int32_t> env_indices;  // empty: the whole vector
  std::int64_t timeout_ms = 0;            // 0 = none
};

struct ResetResult {
  std::vector<spaces::SpaceValue> observations;  // one per reset lane
  std::optional<spaces::MetaMap> infos;
  std::vector<std::string> episode_ids;  // as in StepResult
};

struct CloseResult {
  std::vector<EpisodeMetadata> final_episodes;
};

/// One environment playing one lane. Owned and used by one thread (its
/// lane's), one operation at a time.
class Env {
 public:
  virtual ~Env() = default;

  virtual tl::expected<spaces::StepResult, EnvRuntimeError> step(spaces::SpaceValue action,
                                                                 std::int64_t timeout_ms) = 0;
  /// Lanes pass false; the flag's meaning is the implementation's.
  virtual tl::expected<spaces::CloseResult, EnvRuntimeError> close(bool flag) = 0;
  virtual tl::expected<spaces::ResetResult, EnvRuntimeError> reset(std::optional<std::int64_t> seed,
                                                                   ResetOptions options,
                                                                   std::int64_t timeout_ms) = 0;
  virtual tl::expected<spaces::RenderResult, EnvRuntimeError> render(RenderRequest request) = 0;

  virtual const spaces::EnvContract& contract() const = 0;
  virtual const spaces::SpaceSpec& observation_space() const = 0;
  virtual const spaces::SpaceSpec& action_space() const = 0;

  /// The phases recorded during the last operation, handed over and reset
  /// to zero at once. Called right after each operation, on the same thread.
  virtual proto::EndpointPhases take_phases() { return {}; }
};

/// A vector of `num_envs()` lanes stepped in lockstep. Used one operation at
/// a time (under its adapter's lock).
class VectorEnv {
 public:
  virtual ~VectorEnv() = default;

  virtual tl::expected<StepResult, EnvRuntimeError> step(StepRequest request) = 0;
  virtual tl::expected<CloseResult, EnvRuntimeError> close() = 0;
  virtual tl::expected<ResetResult, EnvRuntimeError> reset(ResetRequest request) = 0;
  virtual tl::expected<spaces::RenderResult, EnvRuntimeError> render(RenderRequest request) = 0;

  /// A reset that may name lanes. The default forwards a whole-vector reset
  /// (no indices) to `reset` and refuses a partial one without calling
  /// anything; an implementation that can reset single lanes overrides it.
  virtual tl::expected<ResetResult, EnvRuntimeError> reset_subset(ResetRequest request);

  virtual const spaces::EnvContract& contract() const = 0;
  virtual const spaces::SpaceSpec& observation_space() const = 0;
  virtual const spaces::SpaceSpec& action_space() const = 0;
  virtual std::uint32_t num_envs() const = 0;
  /// Whether a whole reset given one seed seeds lane k with the seed plus k
  /// (a Gymnasium vector environment's rule) rather than lane 0 alone.
  virtual bool spreads_one_seed() const { return false; }

  /// As `Env::take_phases`. Of what it returns the vector adapter uses the
  /// decode and encode times and the lane skew.
  virtual proto::EndpointPhases take_phases() { return {}; }
};

/// The text of the default `reset_subset` refusal for the given indices.
std::string partial_reset_refusal(const std::vector<std::int32_t>& env_indices);

}  // namespace tovrel::service
