#pragma once
// The session driver: runs one session between an environment with N lanes and a model
// endpoint, from the check of the specification to the report or the error.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tovrel/exec/cancel.hpp"
#include "tovrel/exec/runtime.hpp"
#include "tovrel/runtime/error.hpp"
#include "tovrel/runtime/hooks.hpp"
#include "tovrel/runtime/interfaces.hpp"
#include "tovrel/runtime/spec.hpp"

namespace tovrel::runtime {

/// The log target of the driver's events.
inline constexpr std::string_view kDriverTarget = "tovrel_runtime::driver";
/// The end reason of a session that ran its requested episodes.
inline constexpr std::string_view kCompletedReason = "completed requested episodes";
/// Most observation-history frames a group buffers before a predict carries them.
inline constexpr std::size_t kMaxHistoryFrames = 1022;

struct DriverOptions {
  /// Seed of the generator that picks the first branch tried when several completions are
  /// ready; none: seeded from the operating system.
  std::optional<std::uint64_t> selection_seed;
};

class RuntimeDriver {
 public:
  /// Builds the driver; nothing is checked until the session runs. The environment handle is
  /// shared by every lane group (see RuntimeEnv).
  RuntimeDriver(RuntimeSessionSpec spec, std::shared_ptr<RuntimeEnv> env,
                std::shared_ptr<RuntimeModel> model, std::shared_ptr<RuntimeHooks> hooks,
                DriverOptions options = {});
  ~RuntimeDriver();
  RuntimeDriver(RuntimeDriver&&) noexcept;
  RuntimeDriver& operator=(RuntimeDriver&&) noexcept;

  /// Number of buffered actions at or below which a group's next predict is sent early
  /// (0: never). Cleared at session start when the model keeps observation history.
  void set_prefetch_lead(std::uint32_t lead);
  /// Replaces the eager scheduler.
  void set_scheduler(std::unique_ptr<PredictScheduler> scheduler);
  /// Called on the session's thread with each finished episode's summary as it is recorded
  /// (sessions with an episode limit), so that a caller keeps the episodes of a session that
  /// fails or is cancelled later.
  void set_on_episode(std::function<void(const EpisodeSummary&)> on_episode);

  /// Runs the session on the calling thread until the requested episodes are complete, the
  /// token fires (RouteCancelled with `reason`) or an error ends it; then ends the route
  /// (bounded by the route-end grace) and returns the report or the error. Runs once.
  RuntimeResult<RuntimeReport> run_with_cancellation_reason(exec::CancellationToken token,
                                                            std::string reason) &&;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

/// Runs the session on a blocking-pool thread of `rt`; the future delivers the result.
Future<RuntimeResult<RuntimeReport>> spawn_session(const exec::RuntimeHandle& rt,
                                                   RuntimeDriver driver,
                                                   exec::CancellationToken token,
                                                   std::string reason);

/// Whether a final info reports success ("is_success", else "success": a boolean, or a
/// non-zero number).
std::optional<bool> success_from_final_info(const pb::spaces::MetaMap* final_info);

}  // namespace tovrel::runtime
