#pragma once
/// The adapted model engine: the ModelHandler that stands between the wire and
/// a model's PredictFn. Per route it keeps the adapter plan the model's
/// RouteResolver returned and the per-episode frame history the plan needs;
/// every prediction becomes model inputs through the plan, one call of the
/// predict corner the horizon and the model's declarations select, and
/// environment actions through the plan's action transform.
///
/// Lock order. The caller's lock around the handler comes first; then the
/// routes map mutex, then one route entry mutex (only `on_close` nests these
/// two; every other path takes them one at a time), then the interpreter lock
/// of a Python model (the route's custom-input and encoding hooks run under the
/// route entry lock and take the interpreter lock inside). Never the reverse:
/// code holding the interpreter lock must release it before it calls into the
/// engine. The spec-less horizons mutex is a leaf. `held_state` and
/// `take_adapter_ns` read atomics (held_state under the routes map mutex
/// only) and never wait for a route entry.
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/adapters/apply/value.hpp"
#include "tovrel/adapters/stateful.hpp"
#include "tovrel/core/error.hpp"
#include "tovrel/core/model/handler.hpp"
#include "tovrel/core/model/predict_fn.hpp"
#include "tovrel/core/model/types.hpp"

namespace tovrel::service::model {

namespace engine {

/// The episodes and bytes a route's frame buffers hold: written under the
/// route entry lock, read without it.
struct HeldCounters {
  std::atomic<std::uint64_t> episodes{0};
  std::atomic<std::uint64_t> bytes{0};
};

/// A route's adapter state, guarded by `LockedRouteEntry::mutex`.
struct RouteEntry {
  std::string env_id;  ///< the route key, for the route's warnings
  std::shared_ptr<const RouteConfig> config;
  adapters::FrameBuffers frames;
  std::shared_ptr<HeldCounters> held;
  /// The most the frame buffers may hold over the route's life: the
  /// frame-history limit read when the route was resolved.
  std::uint64_t history_limit = std::numeric_limits<std::uint64_t>::max();
  bool history_evicted = false;  ///< the eviction warning was logged

  /// Stores the frame buffers' episode count and bytes into the counters.
  void refresh_held();
  /// Drops the frames of the least recently used episodes while the route
  /// holds more than its limit (episodes that never end would otherwise
  /// pile up); warns once per route.
  void bound_history();
};

/// A route entry with its lock (the "route entry" lock). A prediction keeps
/// its reference after a release or replacement and finishes with the old plan.
struct LockedRouteEntry {
  std::mutex mutex;  // after the routes map mutex, before the interpreter lock
  RouteEntry entry;
};

struct RouteSlot {
  std::shared_ptr<LockedRouteEntry> entry;
  std::shared_ptr<HeldCounters> held;
};

/// Everything the handler, its route set-up and running predictions share.
struct EngineState {
  std::shared_ptr<PredictFn> predict;
  std::shared_ptr<RouteResolver> resolver;  ///< absent: no route set-up

  std::mutex routes_mutex;  // before a route entry mutex and the interpreter lock
  std::unordered_map<std::string, RouteSlot> routes;
  std::mutex horizons_mutex;                                          // a leaf
  std::unordered_map<std::string, std::uint32_t> spec_less_horizons;  ///< only values of 2 or more

  std::atomic<std::uint64_t> adapter_ns{0};
  std::atomic<bool> short_chunk_warned{false};

  /// The route's entry, if the route is adapted.
  std::shared_ptr<LockedRouteEntry> entry(const std::string& env_id);
  /// The recorded horizon of a spec-less route, or 1.
  std::uint32_t spec_less_horizon(const std::string& env_id);
};

/// Per-lane frames: for each lane, one value per step as the model returned them.
using LaneFrames = std::vector<std::vector<adapters::Value>>;

/// The model inputs of one request, one per lane, from the route's plan and
/// frame history (the caller holds the route entry lock). Frame windows
/// advanced before a failure stay advanced. Always adds the elapsed time to
/// `adapter_ns` and refreshes the route's held counters.
tl::expected<std::vector<adapters::Value>, Error> assemble_route_inputs(
    RouteEntry& entry, const ModelObservation& observation, std::atomic<std::uint64_t>& adapter_ns);

/// Calls the corner that the horizon and the model's declarations select and
/// cuts every lane's chunk to the horizon.
tl::expected<LaneFrames, Error> dispatch_corners(PredictFn& predict,
                                                 std::vector<adapters::Value> inputs,
                                                 std::span<const EpisodeInfo> episodes,
                                                 std::uint32_t horizon, std::size_t lanes,
                                                 std::atomic<bool>& short_chunk_warned);

/// The lanes' frames as environment actions: the first frames are the
/// actions, the rest (up to the shortest lane's length) the replay.
tl::expected<PredictFrames, Error> finish_route_frames(const RouteConfig& config, LaneFrames frames,
                                                       std::size_t lanes,
                                                       std::atomic<std::uint64_t>& adapter_ns);

/// One adapted route's prediction: inputs assembled under the route entry
/// lock, the model called without it.
tl::expected<PredictFrames, Error> predict_route(LockedRouteEntry& entry, PredictFn& predict,
                                                 ModelObservation observation,
                                                 std::atomic<std::uint64_t>& adapter_ns,
                                                 std::atomic<bool>& short_chunk_warned);

/// One group of a grouped prediction: the adapted route's entry, or the
/// spec-less route's horizon.
using GroupLane = std::variant<std::shared_ptr<LockedRouteEntry>, std::uint32_t>;

using GroupResult = tl::expected<PredictFrames, Error>;

/// Grouped prediction with the lanes of every group that shares a horizon in
/// one batched call where the chosen corner is a batched one.
std::vector<GroupResult> predict_grouped_fused(std::vector<GroupLane> groups,
                                               std::vector<ModelObservation> observations,
                                               PredictFn& predict,
                                               std::atomic<std::uint64_t>& adapter_ns,
                                               std::atomic<bool>& short_chunk_warned);

}  // namespace engine

/// The ModelRouteSetup of an AdaptedModelHandler: resolves and releases routes
/// in the handler's maps. No state of its own.
class AdaptedRouteSetup final : public ModelRouteSetup {
 public:
  explicit AdaptedRouteSetup(std::shared_ptr<engine::EngineState> state)
      : state_(std::move(state)) {}

  tl::expected<RouteNeeds, Error> resolve_adapter(
      const std::string& env_id, std::shared_ptr<const spaces::EnvContract> contract,
      std::uint32_t execution_horizon, bool delivers_history) override;
  tl::expected<void, Error> release_adapter(const std::string& env_id) override;

 private:
  std::shared_ptr<engine::EngineState> state_;
};

/// The served model around a PredictFn and an optional RouteResolver.
class AdaptedModelHandler final : public ModelHandler {
 public:
  AdaptedModelHandler(std::shared_ptr<PredictFn> predict, std::shared_ptr<RouteResolver> resolver);

  tl::expected<std::vector<spaces::SpaceValue>, Error> predict(
      ModelObservation observation) override;
  tl::expected<PredictFrames, Error> predict_chunked(ModelObservation observation) override;
  std::vector<tl::expected<PredictFrames, Error>> predict_grouped(
      std::vector<ModelObservation> observations) override;
  /// Always present: the sums of every route's held counters.
  std::optional<HeldState> held_state() const override;
  std::uint64_t take_adapter_ns() override;
  /// Nothing without a resolver.
  std::shared_ptr<ModelRouteSetup> route_setup() override;
  tl::expected<void, Error> reset_adapter(const std::string& env_id,
                                          std::vector<std::string> episode_ids) override;
  tl::expected<void, Error> on_close() override;

 private:
  std::shared_ptr<engine::EngineState> state_;
};

}  // namespace tovrel::service::model
