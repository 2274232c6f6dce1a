#pragma once
/// How the adapted model engine knows the model it serves: the model's predict
/// callables (PredictFn) and the callback that configures a newly attached
/// route (RouteResolver), with the per-route configuration it returns.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/adapters/apply/obs.hpp"
#include "tovrel/adapters/apply/value.hpp"
#include "tovrel/adapters/plans.hpp"
#include "tovrel/adapters/stateful.hpp"
#include "tovrel/core/error.hpp"
#include "tovrel/core/model/handler.hpp"
#include "tovrel/core/model/types.hpp"
#include "tovrel/spaces/contract.hpp"
#include "tovrel/spaces/spec.hpp"
#include "tovrel/spaces/value.hpp"

namespace tovrel::service::model {

/// The model's predict callables ("corners"), the declarations that choose
/// between them and two life-cycle hooks. Held shared by the engine and called
/// from any thread, possibly from several at once when the engine's caller
/// lets calls overlap; an implementation that cannot run calls concurrently
/// serialises them itself. The engine holds no lock of its own while a corner
/// runs.
///
/// The declarations (has_chunk, has_batch, has_chunk_batch, allow_fusion,
/// native_chunk) must be cheap, free of side effects and constant over the
/// model's life: the engine asks them again at every resolution and
/// prediction. A corner whose declaration is false is never called; `predict`
/// is the fallback and must always work. A chunk is one value whose leading
/// axis is the step; with a declared native chunk every chunk has exactly that
/// many steps (the engine cuts it to the execution horizon itself).
class PredictFn {
 public:
  virtual ~PredictFn() = default;
  /// One lane, one step. `episode` is the lane's episode, or null.
  virtual tl::expected<adapters::Value, Error> predict(adapters::Value input,
                                                       const EpisodeInfo* episode) = 0;
  /// One lane, a chunk of future actions; nothing when the corner is undefined.
  virtual tl::expected<std::optional<adapters::Value>, Error> predict_chunk(
      adapters::Value input, std::uint32_t horizon, const EpisodeInfo* episode) = 0;
  virtual bool has_chunk() const = 0;
  /// All lanes of one or several routes in one call: exactly one action per
  /// input, in input order.
  virtual tl::expected<std::vector<adapters::Value>, Error> predict_batch(
      std::vector<adapters::Value> inputs, std::span<const EpisodeInfo> episodes) = 0;
  virtual bool has_batch() const = 0;
  /// Chunked and batched: exactly one chunk per input, in input order.
  virtual tl::expected<std::vector<adapters::Value>, Error> predict_chunk_batch(
      std::vector<adapters::Value> inputs, std::uint32_t horizon,
      std::span<const EpisodeInfo> episodes) = 0;
  virtual bool has_chunk_batch() const = 0;
  /// Single-step prediction of a route without an adapter plan (one action
  /// per lane). The engine itself does not call it.
  virtual tl::expected<std::vector<spaces::SpaceValue>, Error> predict_spec_less(
      ModelObservation observation) = 0;
  /// Every prediction of a route without an adapter plan.
  virtual tl::expected<PredictFrames, Error> predict_spec_less_chunked(ModelObservation observation,
                                                                       std::uint32_t horizon) = 0;
  /// Whether lanes of different routes may share one batched call.
  virtual bool allow_fusion() const = 0;
  /// The exact number of actions every chunk corner returns, when declared.
  virtual std::optional<std::uint32_t> native_chunk() const = 0;
  /// Called once per episode whose adapter state a reset evicts.
  virtual tl::expected<void, Error> on_episode_end(const std::string& episode_id) = 0;
  /// Called once when the handler closes.
  virtual tl::expected<void, Error> on_close() = 0;
};

/// The configuration of one adapted route. A resolver fills the plan, the
/// spaces and the hooks; the engine sets the last two fields and then freezes
/// the whole (shared and immutable; the hooks are called through it from
/// several threads, so they must be thread-safe).
struct RouteConfig {
  adapters::ResolvedAdapter plan;
  /// The environment's observation specification: each lane's observation
  /// becomes the plan's key map through it.
  spaces::SpaceSpec observation_space;
  /// The environment's action specification: model actions become
  /// environment actions through it.
  spaces::SpaceSpec action_space;
  /// Fills the plan's custom inputs from the raw observation.
  std::unique_ptr<const adapters::CustomTransform> customs =
      std::make_unique<adapters::SkipCustoms>();
  /// Custom re-packing of observations and actions.
  std::unique_ptr<adapters::EncodingTransform> encodings =
      std::make_unique<adapters::NoEncodings>();
  /// Resolvers set 1; the engine sets the horizon the runtime pinned (at least 1).
  std::uint32_t execution_horizon = 1;
  /// Resolvers set false; the engine sets true when the route negotiated
  /// observation history with the client.
  bool history_negotiated = false;
};

/// Configures a newly attached route from the environment's contract: a
/// RouteConfig, or nothing for a route served without an adapter plan. It may
/// block (it runs the user's configuration callback); the engine calls it
/// with no lock of its own held.
class RouteResolver {
 public:
  virtual ~RouteResolver() = default;
  /// `env_id` is the route key; the engine gives it no meaning.
  virtual tl::expected<std::optional<RouteConfig>, Error> resolve(
      const std::string& env_id, const spaces::EnvContract& contract) = 0;
};

}  // namespace tovrel::service::model
