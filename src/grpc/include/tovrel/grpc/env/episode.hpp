#pragma once
// The environment server's book of episodes: the open episode of each lane,
// the lanes whose next step opens an episode (NEXT_STEP autoreset) and the
// episodes that a reset interrupted, waiting to be reported.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel/proto/pb.hpp"

namespace tovrel::rpc::env {

inline constexpr std::string_view kEpisodeLogTarget = "tovrel_grpc::env::episode";

// Interrupted episodes kept between two deliveries.
inline constexpr std::size_t kInterruptedEpisodeCap = 100;

// Wall-clock nanoseconds since the UNIX epoch: 0 before the epoch, capped at
// the largest signed 64-bit value.
std::int64_t episode_clock_ns();

// One open episode of a lane.
struct Episode {
  std::string episode_id;
  std::optional<std::int64_t> seed;
  std::int64_t step_count = 0;
  double cumulative_reward = 0.0;
  std::int64_t start_timestamp_ns = 0;
  std::int32_t env_index = 0;

  // The episode's record, ending now.
  pb::env::EpisodeMetadata complete(bool terminated, bool truncated,
                                    std::optional<pb::spaces::MetaMap> final_info) &&;
};

// Not synchronised: its owner keeps it behind a lock.
class EpisodeTracker {
 public:
  using Record = pb::env::EpisodeMetadata;

  // Opens an episode on the lane; an episode still open there is completed
  // as truncated and kept as interrupted. The lane stops awaiting autoreset.
  void start_episode(std::uint32_t lane, std::optional<std::int64_t> seed, std::string episode_id);
  // Counts one step and its reward; a lane without an open episode is
  // logged and left alone.
  void record_step(std::uint32_t lane, double reward);
  // The interrupted episodes, oldest first; the list is left empty.
  std::vector<Record> take_interrupted();
  // The interrupted episodes, then every open episode completed as
  // truncated, in lane order. No lane is left open or awaiting autoreset.
  std::vector<Record> complete_all(std::string_view reason);

  // The open episode of a lane, if any.
  const Episode* active(std::uint32_t lane) const;
  // Removes and returns the open episode of a lane.
  std::optional<Episode> take_active(std::uint32_t lane);
  std::size_t active_count() const { return active_.size(); }

  bool pending_autoreset(std::uint32_t lane) const { return pending_autoreset_.count(lane) != 0; }
  void mark_pending_autoreset(std::uint32_t lane) { pending_autoreset_.insert(lane); }

  std::size_t interrupted_count() const { return interrupted_.size(); }
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::map<std::uint32_t, Episode> active_;
  std::set<std::uint32_t> pending_autoreset_;
  std::deque<Record> interrupted_;
  std::uint64_t dropped_ = 0;
};

}  // namespace tovrel::rpc::env
