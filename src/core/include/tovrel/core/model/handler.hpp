#pragma once
/// The interfaces through which a served model is reached: ModelHandler (the
/// model) and ModelRouteSetup (resolution and release of routes).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/core/error.hpp"
#include "tovrel/core/model/types.hpp"
#include "tovrel/spaces/contract.hpp"
#include "tovrel/spaces/value.hpp"

namespace tovrel::service::model {

/// The success of a chunked predict: the current step's actions (one per
/// lane) and the further steps of an action chunk (one value per lane each).
struct PredictFrames {
  std::vector<spaces::SpaceValue> actions;
  std::vector<std::vector<spaces::SpaceValue>> replay;
};

/// The observation history a route needs.
struct HistoryNeeds {
  std::vector<std::string> keys;
  bool prunable = false;
  bool operator==(const HistoryNeeds&) const = default;
};

/// What resolving a route yields.
struct RouteNeeds {
  std::optional<HistoryNeeds> history;
  std::optional<std::uint32_t> native_chunk;
  bool operator==(const RouteNeeds&) const = default;
};

/// Resolution and release of routes. Shared across threads; its calls may
/// block (they run on a blocking-pool thread) and may run concurrently with
/// each other and with the handler's calls.
class ModelRouteSetup {
 public:
  virtual ~ModelRouteSetup() = default;
  /// Resolves the route `env_id` for an environment; `contract` has lane count
  /// 0 and no render mode when it comes from a resolve request.
  virtual tl::expected<RouteNeeds, Error> resolve_adapter(
      const std::string& env_id, std::shared_ptr<const spaces::EnvContract> contract,
      std::uint32_t execution_horizon, bool delivers_history) = 0;
  /// Drops the route `env_id`.
  virtual tl::expected<void, Error> release_adapter(const std::string& env_id) = 0;
};

/// Held episodes and the bytes their state holds, summed over all routes.
using HeldState = std::pair<std::uint64_t, std::uint64_t>;

/// The served model. Callers serialise every call except take_adapter_ns and
/// route_setup through one lock around the handler, so an implementation
/// sees one such call at a time; the calls may block and run on whichever
/// thread the caller chose (the model server runs them on its completion-queue
/// thread when nothing else waits, else on a blocking-pool thread).
class ModelHandler {
 public:
  virtual ~ModelHandler() = default;
  /// The lanes' actions (one per lane). Not used by the server.
  virtual tl::expected<std::vector<spaces::SpaceValue>, Error> predict(
      ModelObservation observation) = 0;
  /// The server's single predict.
  virtual tl::expected<PredictFrames, Error> predict_chunked(ModelObservation observation) = 0;
  /// One result per observation, in order. Missing results fail their groups.
  virtual std::vector<tl::expected<PredictFrames, Error>> predict_grouped(
      std::vector<ModelObservation> observations) = 0;
  /// Episodes with per-episode state and the bytes held; none when the
  /// handler keeps no such state.
  virtual std::optional<HeldState> held_state() const = 0;
  /// Nanoseconds spent in adapter work since the previous call (one atomic
  /// exchange with 0; callable while other calls run).
  virtual std::uint64_t take_adapter_ns() = 0;
  /// The route set-up, asked once before serving.
  virtual std::shared_ptr<ModelRouteSetup> route_setup() = 0;
  /// Forgets the per-episode state of the named episodes of a route.
  virtual tl::expected<void, Error> reset_adapter(const std::string& env_id,
                                                  std::vector<std::string> episode_ids) = 0;
  /// Releases everything when serving or a local run ends.
  virtual tl::expected<void, Error> on_close() = 0;
};

}  // namespace tovrel::service::model
