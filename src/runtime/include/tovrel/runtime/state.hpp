#pragma once
// A route's bookkeeping: one slot per lane with its current episode and counters, seeds and
// trial ordinals per episode, request ids, episode records and summaries; plus episode ids,
// deterministic reset seeds and wall-clock time.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tovrel/proto/pb.hpp"
#include "tovrel/runtime/hooks.hpp"
#include "tovrel/runtime/interfaces.hpp"
#include "tovrel/runtime/spec.hpp"

namespace tovrel::runtime {

/// The record of one episode: its stable key ("ep-000001") and ordinal index (from 1).
struct EpisodeRecord {
  std::string key;
  std::int64_t index = 0;
  std::uint32_t position = 0;
  bool later = false;
};

/// One episode whose record was just created.
struct StartedEpisode {
  std::string episode_id;
  std::string record_key;
  std::int64_t record_index = 0;
  std::uint32_t position = 0;
  bool later = false;
};

/// "ep-" and the index, zero-padded to at least six digits.
std::string episode_record_key(std::int64_t index);

class EpisodeRecordRegistry {
 public:
  struct Ensured {
    std::vector<std::string> keys;
    std::vector<StartedEpisode> created;
  };
  /// Records for the ids of a batch (one per position; empty ids get no record). `offered`
  /// gives the index of a new record per position where present.
  Ensured ensure_for_slots(const std::vector<std::string>& ids, bool later,
                           const std::vector<std::optional<std::int64_t>>& offered);
  const EpisodeRecord* find(const std::string& id) const;
  /// Drops the record of an episode that left its lane (nothing reads it afterwards), so that a
  /// route without an episode limit holds the records of its running episodes only.
  void forget(const std::string& id) { records_.erase(id); }
  std::int64_t created() const { return counter_; }

 private:
  std::int64_t counter_ = 0;
  std::map<std::string, EpisodeRecord, std::less<>> records_;
};

struct EpisodeState {
  std::string id;
  std::string record_key;
  std::int64_t record_index = 0;
  bool later = false;
};

struct SlotState {
  std::optional<EpisodeState> episode;
  std::int64_t steps = 0;
  double reward = 0.0;
  std::int64_t started = 0;
  std::int32_t lane = 0;
  bool fresh = true;
};

struct RouteSnapshot {
  std::string episode_id;
  std::string record_key;
  std::vector<std::string> episode_ids;
  std::vector<std::string> record_keys;
  std::int64_t steps = 0;
  std::int32_t lane = 0;
  bool fresh = false;
};

class RouteState {
 public:
  explicit RouteState(const RuntimeSessionSpec& spec);

  std::optional<std::uint64_t> max_episodes;
  std::string session_id, env_id, env_component_id, model_component_id;
  std::vector<SlotState> slots;
  std::vector<EpisodeSummary> summaries;
  std::unordered_map<std::string, std::uint64_t> seeds;
  std::unordered_map<std::string, std::uint64_t> trials;
  std::uint64_t request_counter = 0;
  std::int64_t step_counter = 0;
  std::int64_t completed_counter = 0;
  EpisodeRecordRegistry registry;
  std::uint64_t next_episode_ordinal = 0;
  std::uint64_t trial_counter = 0;

  /// "{env_id}:{kind}:{n:06}" with the next request number (shared by every kind).
  std::string next_request_id(std::string_view kind);
  /// The predict of the lanes' observation: one episode per lane (in range) with its seed, and
  /// the next request id.
  PredictInput predict_input_at(std::span<const std::uint32_t> lanes,
                                std::optional<pb::spaces::SpaceValue> observation, bool is_step);
  pb::model::ResetAdapterRequest reset_adapter_request(std::vector<std::string> episode_ids);
  pb::model::ReleaseAdapterRequest release_adapter_request(std::string reason);

  RuntimeEnvContext env_context() const;
  RuntimeEnvContext group_context(std::span<const std::uint32_t> lanes, bool per_lane) const;
  RouteSnapshot snapshot_at(std::span<const std::uint32_t> lanes) const;
  std::vector<const SlotState*> slots_at(std::span<const std::uint32_t> lanes) const;
  std::vector<std::string> episode_ids_at(std::span<const std::uint32_t> lanes) const;
  /// Appends to `out` what episode_ids_with_roll(episode_ids_at(lanes), lanes, roll) gives,
  /// without the list in between (a step's request takes them so).
  void add_episode_ids_at(std::span<const std::uint32_t> lanes,
                          const std::map<std::uint32_t, std::string>& roll,
                          google::protobuf::RepeatedPtrField<std::string>& out) const;
  std::optional<std::size_t> slot_position(std::int32_t lane) const;
  void record_step_at(std::span<const std::uint32_t> lanes, std::span<const double> rewards);
  /// `count` consecutive episode ordinals; gated: nothing when they would pass max_episodes.
  std::vector<std::uint64_t> claim_slots(std::uint64_t count, bool gated);
  std::vector<std::uint64_t> claim_trial_indices(std::uint64_t base, std::uint64_t count);
  void note_episode_seeds(const std::vector<std::string>& ids,
                          const std::vector<std::uint64_t>& seeds);
  void note_episode_trials(const std::vector<std::string>& ids,
                           const std::vector<std::uint64_t>& ordinals);
  std::optional<std::uint64_t> seed_for_episode(const std::string& id) const;
  std::optional<std::uint64_t> trial_for_episode(const std::string& id) const;
  std::vector<StartedEpisode> start_episodes_at(std::span<const std::uint32_t> lanes,
                                                const std::vector<std::string>& ids, bool later,
                                                const std::vector<std::uint64_t>& claimed);
  std::vector<StartedEpisode> observe_episode_ids_at(
      std::span<const std::uint32_t> lanes, const std::vector<std::string>& ids,
      const std::vector<std::optional<std::uint64_t>>& numbers);
  /// Counts a completed episode; its record, when the registry has one.
  std::optional<EpisodeRecord> complete_episode(const std::string& id);
  /// Notes that the episode `id` ended: false when the route already noted it (an endpoint that
  /// reports one episode twice). An empty id is never a repeat. Without an episode limit only the
  /// most recent endings are remembered, so that a long route keeps bounded state.
  bool note_completion(const std::string& id);
  void record_episode_summary(EpisodeSummary summary) { summaries.push_back(summary); }

 private:
  void sync_slots(std::span<const std::uint32_t> lanes, const std::vector<std::string>& ids,
                  const std::vector<std::string>& keys, bool restart, bool later);

  std::unordered_set<std::string> completed_ids_;
  std::deque<std::string> completed_order_;  // oldest first; trimmed without an episode limit
};

/// A new episode id: a version 7 UUID, lower-case hyphenated.
std::string mint_episode_id();
std::vector<std::string> mint_episode_ids(std::size_t n);
/// The ids of a group's lanes with the rolled ids of its lanes put in their places.
std::vector<std::string> episode_ids_with_roll(std::vector<std::string> ids,
                                               std::span<const std::uint32_t> lanes,
                                               const std::map<std::uint32_t, std::string>& roll);
/// 64-bit FNV-1a over base, 0xFF, text, 0xFD, a, 0xFC, b (integers little-endian), top bit
/// cleared.
std::uint64_t deterministic_reset_seed(std::uint64_t base, std::string_view text, std::uint64_t a,
                                       std::uint64_t b);
/// Wall-clock nanoseconds since the Unix epoch (0 before it, saturating).
std::int64_t now_unix_ns();

}  // namespace tovrel::runtime
