/*
 * Keeps the books on episodes, lane by lane: how many steps an episode ran, what reward it
 * gathered and how it ended. start_episode opens one, record_step adds to it, and take_active
 * hands it out for the caller to finish with complete, which turns it into a metadata record. An
 * episode still open when its lane starts another is finished as truncated and waits in a bounded
 * queue until take_interrupted or complete_all drains it. Nothing here locks, so threads sharing a
 * tracker must hold one lock around these calls.
 */
#include "tovrel/grpc/env/episode.hpp"

#include <chrono>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "tovrel/log/log.hpp"
#include "tovrel/proto/pb.hpp"

namespace tovrel::rpc::env {

std::int64_t episode_clock_ns() {
  // system_clock holds signed 64-bit nanoseconds here, so the upper cap is the
  // type's own limit; only a clock before the epoch needs a rule.
  static_assert(std::is_same_v<std::chrono::system_clock::duration, std::chrono::nanoseconds>);
  const std::int64_t ns = std::chrono::system_clock::now().time_since_epoch().count();
  return ns < 0 ? 0 : ns;
}

// Callable on an rvalue only, since it moves the id out and leaves the episode spent. The end time
// is read here, so the call belongs at the moment the episode ends, not when its record is sent.
pb::env::EpisodeMetadata Episode::complete(bool terminated, bool truncated,
                                           std::optional<pb::spaces::MetaMap> final_info) && {
  pb::env::EpisodeMetadata m;
  m.set_episode_id(std::move(episode_id));
  if (seed) m.set_seed(*seed);
  m.set_env_index(env_index < 0 ? 0u : static_cast<std::uint32_t>(env_index));
  m.set_step_count(step_count);
  m.set_cumulative_reward(cumulative_reward);
  m.set_terminated(terminated);
  m.set_truncated(truncated);
  m.set_start_timestamp_ns(start_timestamp_ns);
  m.set_end_timestamp_ns(episode_clock_ns());
  if (final_info) *m.mutable_final_info() = std::move(*final_info);
  return m;
}

void EpisodeTracker::start_episode(std::uint32_t lane, std::optional<std::int64_t> seed,
                                   std::string episode_id) {
  Episode fresh;
  fresh.start_timestamp_ns = episode_clock_ns();
  fresh.episode_id = std::move(episode_id);
  fresh.seed = seed;
  fresh.env_index = static_cast<std::int32_t>(lane);
  // A new episode settles the autoreset its lane was waiting for. A mark left behind would let a
  // later step on a lane without an episode pass as an autoreset.
  pending_autoreset_.erase(lane);

  auto [it, inserted] = active_.try_emplace(lane);
  if (!inserted) {
    Episode replaced = std::move(it->second);
    TOVREL_DEBUG(
        kEpisodeLogTarget,
        fmt::format("Episode {} for env {} interrupted by a new episode; completing as truncated",
                    replaced.episode_id, lane));
    // At the cap the oldest record makes room before the new one goes in. The drop counter stops
    // at its maximum, because wrapping round to 0 would hide the loss from take_interrupted.
    if (interrupted_.size() >= kInterruptedEpisodeCap) {
      interrupted_.pop_front();
      if (dropped_ != std::numeric_limits<std::uint64_t>::max()) ++dropped_;
    }
    interrupted_.push_back(std::move(replaced).complete(false, true, std::nullopt));
  }
  it->second = std::move(fresh);
}

void EpisodeTracker::record_step(std::uint32_t lane, double reward) {
  auto it = active_.find(lane);
  if (it == active_.end()) {
    TOVREL_WARN(kEpisodeLogTarget,
                fmt::format("Attempted to record step for env {} with no active episode", lane));
    return;
  }
  it->second.step_count += 1;
  it->second.cumulative_reward += reward;
}

std::vector<EpisodeTracker::Record> EpisodeTracker::take_interrupted() {
  if (dropped_ > 0) {
    TOVREL_WARN(kEpisodeLogTarget,
                "interrupted-episode buffer overflowed; oldest interrupted episodes were dropped "
                "before they could be "
                "delivered (a client looping Reset without Step grows this buffer); their "
                "accounting is lost",
                log::kv("dropped", dropped_), log::kv("cap", kInterruptedEpisodeCap));
    dropped_ = 0;
  }
  std::vector<Record> out(std::make_move_iterator(interrupted_.begin()),
                          std::make_move_iterator(interrupted_.end()));
  interrupted_.clear();
  return out;
}

std::vector<EpisodeTracker::Record> EpisodeTracker::complete_all(std::string_view reason) {
  TOVREL_INFO(kEpisodeLogTarget,
              fmt::format("Completing all {} active episodes: {}", active_.size(), reason));
  // Draining first puts the episodes interrupted earlier ahead of those cut off now.
  std::vector<Record> out = take_interrupted();
  for (auto& [lane, episode] : active_)
    out.push_back(std::move(episode).complete(false, true, std::nullopt));
  active_.clear();
  pending_autoreset_.clear();
  return out;
}

const Episode* EpisodeTracker::active(std::uint32_t lane) const {
  auto it = active_.find(lane);
  return it == active_.end() ? nullptr : &it->second;
}

std::optional<Episode> EpisodeTracker::take_active(std::uint32_t lane) {
  auto it = active_.find(lane);
  if (it == active_.end()) return std::nullopt;
  Episode e = std::move(it->second);
  active_.erase(it);
  return e;
}

}  // namespace tovrel::rpc::env
