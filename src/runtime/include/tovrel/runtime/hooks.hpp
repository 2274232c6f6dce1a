#pragma once
// The observer of a session: event records and the hooks interface.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/proto/pb.hpp"
#include "tovrel/runtime/error.hpp"
#include "tovrel/runtime/telemetry.hpp"

namespace tovrel::runtime {

/// Who takes part in a route; a lane group's context may name its lane.
struct RuntimeEnvContext {
  std::string env_id;
  std::string env_component_id;
  std::string model_component_id;
  std::optional<std::int32_t> lane_index;
};

/// Environment connected; also the session-start record (text: the env id) and the
/// session-failure record (text: the failure).
struct EnvConnectedEvent {
  std::string session_id;
  RuntimeEnvContext context;
  std::string text;
};

struct ModelConnectedEvent {
  std::string session_id;
  RuntimeEnvContext context;
};

struct EpisodeStartedEvent {
  std::optional<std::uint64_t> seed;
  std::optional<std::uint64_t> trial;
  std::string session_id;
  RuntimeEnvContext context;
  std::string episode_id;
  std::string record_key;
  std::int64_t record_index = 0;
  std::uint32_t position = 0;
  bool later = false;
};

struct EpisodeCompletedEvent {
  std::optional<std::uint64_t> seed;
  std::optional<std::uint64_t> trial;
  std::string session_id;
  RuntimeEnvContext context;
  std::string episode_id;
  std::optional<std::string> record_key;
  std::int64_t record_index = 0;
  std::int64_t steps = 0;
  double reward = 0.0;
  std::int64_t duration_ms = 0;
  std::optional<pb::spaces::MetaMap> final_info;
  std::int32_t lane_index = 0;
  bool terminated = false;
  bool truncated = false;
};

struct ActionReceivedEvent {
  std::string session_id;
  RuntimeEnvContext context;
  std::string episode_id;
  std::string record_key;
  std::vector<std::string> episode_ids;
  std::vector<std::string> record_keys;
  /// The action as the model sent it.
  std::optional<pb::spaces::SpaceValue> received_action;
  /// The action to send (a transform may replace it).
  std::optional<pb::spaces::SpaceValue> action;
  std::shared_ptr<const pb::spaces::SpaceSpec> action_space;
  /// The number of the step about to be taken in the first lane's episode.
  std::uint64_t step = 0;
  std::int32_t lane_index = 0;
};

struct ObservationEmittedEvent {
  std::string session_id;
  RuntimeEnvContext context;
  std::string episode_id;
  std::string record_key;
  std::vector<std::string> episode_ids;
  std::vector<std::string> record_keys;
  std::optional<pb::spaces::SpaceValue> received_observation;
  /// The observation to pass on (a transform may replace it).
  std::optional<pb::spaces::SpaceValue> observation;
  std::shared_ptr<const pb::spaces::SpaceSpec> observation_space;
  std::int64_t steps = 0;
  pb::spaces::MetaMap infos;
  std::int32_t lane_index = 0;
  bool is_reset = false;
  std::size_t lane_count = 0;
};

struct StepCompletedEvent {
  std::string session_id;
  RuntimeEnvContext context;
  std::string episode_id;
  std::string record_key;
  std::vector<double> rewards;
  std::int64_t steps = 0;
  std::int32_t lane_index = 0;
  std::optional<pb::spaces::MetaMap> infos;
};

struct SessionEndedEvent {
  std::string session_id;
  RuntimeEnvContext context;
  std::string reason;
  std::int64_t steps = 0;
  std::int64_t completed_episodes = 0;
};

struct TelemetrySnapshotEvent {
  std::string session_id;
  RuntimeEnvContext context;
  std::vector<TelemetrySummary> rows;
  bool whole_session = false;
};

struct LogEvent {
  std::string session_id;
  RuntimeEnvContext context;
  std::string message;
  std::optional<std::string> source;
  std::uint8_t level = 0;
};

using HookResult = tl::expected<void, HookError>;
using TransformResult = tl::expected<std::optional<pb::spaces::SpaceValue>, HookError>;

/// Observer of a session. Every operation defaults to discarding its record and succeeding;
/// the transforms default to returning the value they were given. The driver never calls
/// env_connected or model_connected. One object serves the route's thread and the telemetry
/// ticker's thread at once, so implementations must be thread-safe.
class RuntimeHooks {
 public:
  virtual ~RuntimeHooks() = default;
  virtual HookResult env_connected(EnvConnectedEvent) { return {}; }
  virtual HookResult model_connected(ModelConnectedEvent) { return {}; }
  virtual HookResult session_started(EnvConnectedEvent) { return {}; }
  virtual HookResult episode_started(EpisodeStartedEvent) { return {}; }
  virtual HookResult episode_completed(EpisodeCompletedEvent) { return {}; }
  virtual HookResult action_received(ActionReceivedEvent) { return {}; }
  virtual TransformResult transform_action(ActionReceivedEvent event) {
    return std::move(event.action);
  }
  virtual HookResult step_completed(StepCompletedEvent) { return {}; }
  virtual HookResult observation_emitted(ObservationEmittedEvent) { return {}; }
  virtual TransformResult transform_observation(ObservationEmittedEvent event) {
    return std::move(event.observation);
  }
  virtual HookResult session_ended(SessionEndedEvent) { return {}; }
  virtual HookResult on_telemetry(TelemetrySnapshotEvent) { return {}; }
  virtual HookResult session_failed(EnvConnectedEvent) { return {}; }
  virtual HookResult log(LogEvent) { return {}; }
};

/// Hooks that keep every default.
class NoopRuntimeHooks final : public RuntimeHooks {};

}  // namespace tovrel::runtime
