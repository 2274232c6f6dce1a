#pragma once
/// The model side's request and result types: what the model server, the
/// adapted model engine and the in-process runtime bridge exchange through a
/// ModelHandler, and their conversions from and to the tovrel.model.v1 messages.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/core/error.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/spaces/contract.hpp"
#include "tovrel/spaces/spec.hpp"
#include "tovrel/spaces/value.hpp"

namespace tovrel::service::model {

/// One lane's episode: its id (never empty once accepted) and optional seed.
struct EpisodeInfo {
  std::string episode_id;
  std::optional<std::int64_t> seed;
  bool operator==(const EpisodeInfo&) const = default;
};

/// The identity of one model request.
struct ModelRouteContext {
  std::string session_id;
  std::string env_id;                 ///< the route key
  std::string request_id;             ///< the client's id of this model call
  std::vector<EpisodeInfo> episodes;  ///< one per lane, in lane order; may be empty
  bool operator==(const ModelRouteContext&) const = default;
};

/// One buffered earlier observation sent with a predict (kept encoded).
struct HistoryFrame {
  std::optional<pb::spaces::SpaceValue> observation;
  std::vector<EpisodeInfo> episode_info;
  std::int64_t step = 0;
};

/// One predict request on the model side. The observation stays encoded
/// until somebody asks for rows, which needs the contract's observation
/// specification.
struct ModelObservation {
  std::optional<std::int64_t> step;
  ModelRouteContext route;
  std::vector<HistoryFrame> history;
  std::optional<pb::spaces::SpaceValue> observation;
  std::size_t lanes = 0;
  std::shared_ptr<const spaces::EnvContract> contract;  ///< filled by the server from the route

  /// One value per lane decoded from `leaves` with the contract's observation
  /// specification.
  static tl::expected<std::vector<spaces::SpaceValue>, Error> decode_rows(
      const std::shared_ptr<const spaces::EnvContract>& contract,
      const pb::spaces::SpaceValue& leaves, std::size_t lanes);
  /// One decoded observation per lane.
  tl::expected<std::vector<spaces::SpaceValue>, Error> decoded_lanes() const;
  /// Whether decoded_lanes could decode at all (observation and specification present).
  tl::expected<void, Error> ensure_decodable() const;
};

/// A seed for one predict of an episode: the low 32 bits of the 64-bit FNV-1a
/// hash over the episode seed (8 bytes little-endian), the byte 0xfe and the
/// predict index (8 bytes little-endian). Only the bits of the inputs matter.
std::uint32_t predict_seed(std::uint64_t episode_seed, std::uint64_t predict_index);

/// An answer ready for the wire: the current step's batched actions first,
/// then one entry per replay frame.
struct ModelAction {
  std::vector<pb::spaces::SpaceValue> frames;
  ModelRouteContext route;
};

/// The wire context of a route: its three ids (the episode list is not carried).
pb::model::AdapterContext to_adapter_context(ModelRouteContext route);

/// Checks a predict's route: its environment and request ids and its episode
/// list (at least one episode, every id set, none repeated). Failures are
/// Internal errors.
tl::expected<void, Error> check_predict_route(const ModelRouteContext& route);

/// Moves an observation history frame out of its message.
HistoryFrame history_frame_from_proto(pb::model::ObservationHistoryFrame frame);

/// Checks a predict request (context, ids, episode list) and moves it into a
/// ModelObservation without a contract. Failures are Internal errors.
tl::expected<ModelObservation, Error> model_observation_from_endpoint_request(
    pb::model::PredictRequest request);

pb::model::PredictResponse model_action_to_endpoint_response(ModelAction action);

/// Every action passes unless its conformance outcome is a specification-level
/// error ("model action for lane {} does not match the action space: {}").
tl::expected<void, Error> check_actions_conform(const spaces::SpaceSpec& action_space,
                                                const std::vector<spaces::SpaceValue>& actions);

/// Checks and encodes the replay frames of an action chunk, in order.
tl::expected<std::vector<pb::spaces::SpaceValue>, Error> encode_replay_frames(
    const std::vector<std::vector<spaces::SpaceValue>>& replay, std::size_t lanes,
    const spaces::SpaceSpec& action_space);

/// The in-band refusal of a malformed request: code 2 (INVALID_REQUEST), not recoverable.
pb::model::ModelError model_error(std::string message);
/// The in-band failure of a core error: code 10 (INTERNAL), the error's display
/// text, recoverable only for a recoverable Model error.
pb::model::ModelError model_error_from_error(const Error& error);

/// Shorthands of the core error variants the model side builds.
inline Error model_failure(std::string message, bool recoverable = false) {
  return Error{ModelError{std::move(message), recoverable}};
}

}  // namespace tovrel::service::model
