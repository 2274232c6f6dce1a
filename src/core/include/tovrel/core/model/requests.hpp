#pragma once
/// Turning one model Join request into exactly one answer: resolve, predict,
/// grouped predict, reset, release, close and unknown kinds, with the timing
/// and held-state fields of every answer. Failures are answered in band.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/core/error.hpp"
#include "tovrel/core/model/handler.hpp"
#include "tovrel/core/model/types.hpp"
#include "tovrel/exec/semaphore.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/proto/phases.hpp"
#include "tovrel/spaces/contract.hpp"

namespace tovrel::service::model {

inline constexpr std::string_view kModelServerLogTarget = "tovrel::model::server";

/// The most groups one grouped predict may carry. A group costs a client two
/// bytes and the server about 700 (its route gate, its record, its answer):
/// 20 M empty groups in a 40 MB request took the server to 14 GB. A grouped
/// predict beyond it is refused with INVALID_REQUEST before any group is
/// looked at, and waits for no route.
inline constexpr std::size_t kMaxGroupedPredictGroups = 65536;

/// Whether a grouped predict's group count is within kMaxGroupedPredictGroups.
inline bool grouped_predict_within_limit(const pb::model::GroupedPredictRequest& request) {
  return static_cast<std::size_t>(request.groups_size()) <= kMaxGroupedPredictGroups;
}

using Instant = std::chrono::steady_clock::time_point;

/// One resolved route.
struct ModelRouteConfig {
  /// The workflow edition the runtime pinned when resolving, as sent.
  std::optional<std::string> selected_workflow_edition;
  /// The route's environment specification (lane count 0, no render mode).
  std::shared_ptr<const spaces::EnvContract> env_spec;
  /// The Join stream that resolved the route last (0: none). Closing or
  /// losing that stream releases the route.
  std::uint64_t owner = 0;
};

/// The routes of one served model, shared by all its Join streams. The lock
/// is held only for a lookup, insert, removal or key copy.
struct RouteMap {
  std::mutex mutex;
  std::map<std::string, ModelRouteConfig> routes;

  std::optional<ModelRouteConfig> get(const std::string& key);
  std::size_t size();
};

/// What every request of a served model is handled with.
struct ModelShared {
  std::shared_ptr<ModelHandler> handler;
  /// Serialises the handler's calls across every stream of the server.
  exec::FairMutex handler_lock;
  std::shared_ptr<ModelRouteSetup> route_setup;  ///< may be null
  std::shared_ptr<RouteMap> routes = std::make_shared<RouteMap>();
};

/// Whether handling `request` takes the handler's lock (predict, grouped
/// predict, reset).
bool request_needs_handler(const pb::model::JoinRequest& request);

/// Handles one request of Join stream `stream` (0 outside a stream). `lock`
/// is the handler's lock when the caller already holds it (predict, grouped
/// predict and reset need it; without it they wait for it here). `start`
/// is when the request's gate opened.
pb::model::JoinResponse handle_model_request(pb::model::JoinRequest request, Instant arrival,
                                             std::uint32_t in_flight, const ModelShared& shared,
                                             std::uint64_t stream = 0, exec::FairLock lock = {},
                                             std::optional<Instant> start = std::nullopt);

/// Releases the routes stream `stream` resolved and still owns (route set-up
/// first, then the map); the first release failure stops it, leaving that
/// route and the rest in place.
tl::expected<void, Error> release_stream_routes(const ModelShared& shared, std::uint64_t stream);

/// None when `edition` (trimmed) is one this build implements, else the refusal.
std::optional<std::string> enforce_route_floor(std::string_view edition);

struct PreparedPredict {
  ModelObservation observation;
  spaces::SpaceSpec action_space;
  ModelRouteContext route;
  std::size_t lanes = 0;
};

/// Checks a predict and attaches its route's contract.
tl::expected<PreparedPredict, Error> prepare_predict_locked(pb::model::PredictRequest request,
                                                            RouteMap& routes);

/// Checks and encodes the handler's frames: the current step's batched
/// actions first, then one entry per replay frame.
tl::expected<std::vector<pb::spaces::SpaceValue>, Error> encode_predict_frames(
    const PredictFrames& frames, std::size_t lanes, const spaces::SpaceSpec& action_space);

/// Checks and encodes the handler's frames into the answer of a predict; the
/// answer's context takes the route's ids.
tl::expected<pb::model::PredictResponse, Error> finish_predict(
    PredictFrames frames, std::size_t lanes, const spaces::SpaceSpec& action_space,
    ModelRouteContext route);

pb::model::GroupedPredictResult grouped_predict_result(
    tl::expected<pb::model::PredictResponse, Error> outcome);

/// Builds the answer: the kind, endpoint_total_ns from `start`, the timing
/// record (plain figures only when not 0) and the request id.
pb::model::JoinResponse model_join_response(pb::model::JoinResponse kind_holder, Instant start,
                                            const proto::EndpointPhases& phases,
                                            std::string request_id);

}  // namespace tovrel::service::model
