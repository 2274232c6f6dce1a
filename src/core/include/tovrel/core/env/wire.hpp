// Serving core environments through the gRPC layer's Environment interface:
// the vector adapter (a VectorEnv stepped in lockstep), the lane adapter (a
// LaneEnv whose requests may name lanes), and the conversions they share with
// the remote vector environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/core/env/conformance.hpp"
#include "tovrel/core/env/env.hpp"
#include "tovrel/core/env/lanes.hpp"
#include "tovrel/core/error.hpp"
#include "tovrel/grpc/env/environment.hpp"
#include "tovrel/grpc/error.hpp"
#include "tovrel/grpc/wire/leaves.hpp"
#include "tovrel/proto/pb.hpp"

namespace tovrel::service {

// ---------------------------------------------------------------------------
// Shared conversions

/// Batches on the step path (actions, observations) below this many bytes are
/// encoded and decoded on the calling thread: for a few hundred KB, waking
/// the data-parallel pool costs more than the copy it shares out, and its
/// spinning workers take CPU from the environment and the transport.
inline constexpr std::uint64_t kStepParallelMinBytes = std::uint64_t{4} << 20;

/// Sequential below kStepParallelMinBytes, else the codec's own choice.
rpc::wire::Parallelism step_parallelism(std::uint64_t payload_bytes) noexcept;
/// The same for a wire value (the sum of its leaves; absent: 0) and for
/// values about to be encoded.
rpc::wire::Parallelism step_parallelism(const pb::spaces::SpaceValue* value) noexcept;
rpc::wire::Parallelism step_parallelism(std::span<const spaces::SpaceValue> values);

/// Runtime -> Internal, not recoverable; invalid space or value ->
/// InvalidAction, recoverable. The message is the error's text without its
/// display prefix.
rpc::EnvError env_runtime_error_to_env_error(const EnvRuntimeError& error);

/// Internal, not recoverable, with the protocol error's display text.
rpc::EnvError protocol_error_to_env_error(const rpc::ProtocolError& error);
/// The core Internal error with the protocol error's display text.
Error protocol_error_to_error(const rpc::ProtocolError& error);

/// InvalidAction, recoverable: "expected {expected} actions, got {got}".
tl::expected<void, rpc::EnvError> validate_action_count(std::size_t expected, std::size_t got);

/// Decodes one action per lane from the batched wire value (absent: none),
/// checks the count and the actions' conformance (subject "action").
tl::expected<std::vector<spaces::SpaceValue>, rpc::EnvError> decode_actions(
    const Conformance& conformance, const spaces::SpaceSpec& action_space,
    const pb::spaces::SpaceValue* action, std::size_t count,
    std::vector<ConformanceWarning>& warnings);

/// Checks the result's counts (observations, terminated, truncated, rewards),
/// the observations' conformance, injects the warnings (those already in
/// `warnings` first) and encodes. `env_indices` goes into the answer as is.
tl::expected<pb::env::StepResponse, rpc::EnvError> encode_step_response(
    const Conformance& conformance, const spaces::SpaceSpec& observation_space, StepResult&& result,
    std::size_t expected, std::vector<ConformanceWarning>&& warnings,
    std::span<const std::uint32_t> env_indices);

tl::expected<pb::env::ResetResponse, rpc::EnvError> encode_reset_response(
    const Conformance& conformance, const spaces::SpaceSpec& observation_space,
    ResetResult&& result, std::size_t expected);

/// No index: none; one: that index; more: Unsupported "render requests
/// support at most one env_index".
tl::expected<std::optional<std::uint64_t>, rpc::EnvError> render_env_index(
    std::span<const std::uint32_t> env_indices);

/// Wire lane indices as signed indices, values above INT32_MAX clamped; order
/// and duplicates kept.
std::vector<std::int32_t> proto_env_indices_to_native(std::span<const std::uint32_t> env_indices);

/// A wire time-out as the environments take it: above INT64_MAX clamped.
std::int64_t clamp_timeout_ms(std::uint64_t timeout_ms) noexcept;

EpisodeMetadata proto_episode_metadata_to_public(pb::env::EpisodeMetadata&& msg);
pb::env::EpisodeMetadata public_episode_metadata_to_proto(const EpisodeMetadata& episode);

/// The adapters' timing rule: the inner decode and encode times an
/// environment recorded move out of the measured user time when they fit in
/// it. Queue and lane skew are taken as given.
proto::EndpointPhases apply_timing_rule(std::uint64_t own_decode, std::uint64_t user,
                                        std::uint64_t own_encode, std::uint64_t queue,
                                        const proto::EndpointPhases& inner);

// ---------------------------------------------------------------------------
// Adapters

/// Serves a VectorEnv, stepped in lockstep. The environment runs on one
/// thread of the adapter's own ("tovrel-vector-env"), one operation at a
/// time in arrival order; the time a request waits for it is its queue time.
/// Decoding runs on the caller's thread, encoding on the environment's thread
/// after the call.
class WireEnvAdapter final : public rpc::env::Environment {
 public:
  /// Uses the policy from TOVREL_VALIDATION_POLICY.
  explicit WireEnvAdapter(std::unique_ptr<VectorEnv> env);
  WireEnvAdapter(std::unique_ptr<VectorEnv> env, spaces::ValidationPolicy policy);
  /// The environment is dropped once the operations already started are done.
  ~WireEnvAdapter() override;

  rpc::env::EnvFuture<pb::env::StepResponse> step(pb::env::StepRequest request) override;
  rpc::env::EnvFuture<pb::env::ResetResponse> reset(pb::env::ResetRequest request) override;
  rpc::env::EnvFuture<pb::env::RenderResponse> render(pb::env::RenderRequest request) override;
  rpc::env::CloseFuture close() override;

  const spaces::EnvContract& contract() const override;
  std::uint64_t lane_count() const override;
  bool steps_lanes() const override { return false; }
  bool spreads_one_seed() const override;
  bool host_session(exec::UniqueFunction<void(rpc::env::OwnerThread&)>& session) override;

  const Conformance& conformance() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

/// Serves a LaneEnv: requests may name lanes; each fans out into one job per
/// named lane (all lanes at once) and the answers merge into one response in
/// the order of the request's lanes. A step of one lane goes to that lane and
/// its answer is encoded on the lane's thread, without the gathering.
class WireLaneAdapter final : public rpc::env::Environment {
 public:
  /// Uses the policy from TOVREL_VALIDATION_POLICY.
  explicit WireLaneAdapter(LaneEnv lanes);
  WireLaneAdapter(LaneEnv lanes, spaces::ValidationPolicy policy);
  ~WireLaneAdapter() override;

  rpc::env::EnvFuture<pb::env::StepResponse> step(pb::env::StepRequest request) override;
  rpc::env::EnvFuture<pb::env::ResetResponse> reset(pb::env::ResetRequest request) override;
  rpc::env::EnvFuture<pb::env::RenderResponse> render(pb::env::RenderRequest request) override;
  /// Closes the lanes one after the other (blocking the caller); no final
  /// episodes.
  rpc::env::CloseFuture close() override;

  const spaces::EnvContract& contract() const override;
  std::uint64_t lane_count() const override;
  bool steps_lanes() const override { return true; }
  /// A one-lane endpoint's thread hosts the session. With more lanes none
  /// does: the session's driver would then read no request while its own
  /// lane's environment runs, and the other lanes would wait for that lane.
  bool host_session(exec::UniqueFunction<void(rpc::env::OwnerThread&)>& session) override;

  const Conformance& conformance() const;
  const LaneEnv& lanes() const;

  struct Inner;

 private:
  rpc::env::EnvFuture<pb::env::StepResponse> step_one(
      const pb::env::StepRequest& request, std::chrono::steady_clock::time_point decode_start);

  std::shared_ptr<Inner> inner_;
};

}  // namespace tovrel::service
