/*
 * Keeps the books of one route: a slot per lane, the episode records, and the counters behind
 * request ids, ordinals and trial numbers. Ordinals are claimed and seeds noted under new ids
 * first; then start_episodes_at or observe_episode_ids_at registers the ids and sync_slots writes
 * them into the slots, where record_step_at adds up steps and rewards. The free functions mint
 * episode ids, derive reset seeds and read the clock. RouteState takes no lock, so its callers
 * must not change it from two threads at once.
 */
#include "tovrel/runtime/state.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "tovrel/base/text.hpp"
#include "tovrel/spaces/rng.hpp"

namespace tovrel::runtime {

// Index 7 gives ep-000007. Six digits is a minimum width, so 1234567 is written in full.
std::string episode_record_key(std::int64_t index) { return fmt::format("ep-{:06}", index); }

// Returns one key per id, in the same order, and lists in created only the ids that had no record
// yet. Calling it again with the same ids therefore creates nothing.
EpisodeRecordRegistry::Ensured EpisodeRecordRegistry::ensure_for_slots(
    const std::vector<std::string>& ids, bool later,
    const std::vector<std::optional<std::int64_t>>& offered) {
  Ensured out;
  out.keys.reserve(ids.size());
  for (std::size_t pos = 0; pos < ids.size(); ++pos) {
    const std::string& id = ids[pos];
    // An empty id still takes a place with an empty key, or the later keys would shift to the
    // wrong lanes.
    if (id.empty()) {
      out.keys.emplace_back();
      continue;
    }
    if (auto it = records_.find(id); it != records_.end()) {
      out.keys.push_back(it->second.key);
      continue;
    }
    // The counter rises for every new record, even when an offered number is used. If it goes from
    // 3 to 4 while 9 is offered, the record gets 9 and the next one without an offer gets 5.
    ++counter_;
    const std::int64_t index = pos < offered.size() && offered[pos] ? *offered[pos] : counter_;
    EpisodeRecord rec{episode_record_key(index), index, static_cast<std::uint32_t>(pos), later};
    out.keys.push_back(rec.key);
    out.created.push_back(StartedEpisode{id, rec.key, rec.index, rec.position, later});
    records_.emplace(id, std::move(rec));
  }
  return out;
}

// Gives a pointer into the registry, not a copy, and null for an unknown id.
const EpisodeRecord* EpisodeRecordRegistry::find(const std::string& id) const {
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : &it->second;
}

RouteState::RouteState(const RuntimeSessionSpec& spec)
    : max_episodes(spec.max_episodes),
      session_id(spec.session_id),
      env_id(spec.env_id),
      env_component_id(spec.env_component_id),
      model_component_id(spec.model_component_id) {
  // A spec with zero envs still gets one slot, so slot 0 exists.
  const std::uint64_t n = std::max<std::uint64_t>(1, spec.num_envs);
  slots.resize(n);
  const std::int64_t now = now_unix_ns();
  for (std::uint64_t i = 0; i < n; ++i) {
    slots[i].lane = static_cast<std::int32_t>(
        std::min<std::uint64_t>(i, std::numeric_limits<std::int32_t>::max()));
    slots[i].started = now;
  }
}

// All kinds share one counter, so two requests of this route do not get the same number, whatever
// their kind.
std::string RouteState::next_request_id(std::string_view kind) {
  ++request_counter;
  // Without a format string: one per predict, where its parse costs more than the rest.
  std::string id;
  // 22 covers the two colons and the 20 digits of the largest 64-bit number.
  id.reserve(env_id.size() + kind.size() + 22);
  id.append(env_id).append(1, ':').append(kind).append(1, ':');
  base::append_decimal(id, request_counter, 6);
  return id;
}

PredictInput RouteState::predict_input_at(std::span<const std::uint32_t> lanes,
                                          std::optional<pb::spaces::SpaceValue> observation,
                                          bool is_step) {
  PredictInput input;
  input.episodes.reserve(lanes.size());
  for (std::uint32_t lane : lanes) {
    if (lane >= slots.size()) continue;
    // A lane without an episode still adds an empty entry, which keeps the entries in lane order.
    PredictEpisode& episode = input.episodes.emplace_back();
    const auto& ep = slots[lane].episode;
    if (ep) {
      episode.episode_id = ep->id;
      // The seed is looked up by episode id, so it must have been noted before the predict is
      // built.
      if (auto it = seeds.find(ep->id); it != seeds.end())
        episode.seed = static_cast<std::int64_t>(it->second);
    }
  }
  input.observation = std::move(observation);
  input.request_id = next_request_id(is_step ? "step_observation" : "reset_observation");
  return input;
}

pb::model::ResetAdapterRequest RouteState::reset_adapter_request(std::vector<std::string> ids) {
  pb::model::ResetAdapterRequest req;
  auto* ctx = req.mutable_context();
  ctx->set_session_id(session_id);
  ctx->set_env_id(env_id);
  ctx->set_request_id(next_request_id("reset_adapter"));
  for (auto& id : ids) req.add_episode_ids(std::move(id));
  return req;
}

pb::model::ReleaseAdapterRequest RouteState::release_adapter_request(std::string reason) {
  pb::model::ReleaseAdapterRequest req;
  auto* ctx = req.mutable_context();
  ctx->set_session_id(session_id);
  ctx->set_env_id(env_id);
  ctx->set_request_id(next_request_id("release_adapter"));
  req.set_reason(std::move(reason));
  return req;
}

RuntimeEnvContext RouteState::env_context() const {
  return RuntimeEnvContext{env_id, env_component_id, model_component_id, std::nullopt};
}

// Only a per-lane group names a lane, and its first lane stands for it.
RuntimeEnvContext RouteState::group_context(std::span<const std::uint32_t> lanes,
                                            bool per_lane) const {
  RuntimeEnvContext ctx = env_context();
  if (per_lane && !lanes.empty() && lanes[0] < slots.size() && slots[lanes[0]].lane >= 0) {
    ctx.lane_index = slots[lanes[0]].lane;
  }
  return ctx;
}

// The single fields come from the first lane that has a slot, while the two lists cover all such
// lanes. Lanes past the slots are skipped.
RouteSnapshot RouteState::snapshot_at(std::span<const std::uint32_t> lanes) const {
  RouteSnapshot snap;
  bool first = true;
  for (std::uint32_t lane : lanes) {
    if (lane >= slots.size()) continue;
    const SlotState& s = slots[lane];
    std::string id = s.episode ? s.episode->id : std::string();
    std::string key = s.episode ? s.episode->record_key : std::string();
    if (first) {
      first = false;
      // Copied here, because id and key are moved into the lists below.
      snap.episode_id = id;
      snap.record_key = key;
      snap.steps = s.steps;
      snap.lane = s.lane;
      snap.fresh = s.fresh;
    }
    snap.episode_ids.push_back(std::move(id));
    snap.record_keys.push_back(std::move(key));
  }
  return snap;
}

// The pointers lead into the slots vector and hold only while it is not resized.
std::vector<const SlotState*> RouteState::slots_at(std::span<const std::uint32_t> lanes) const {
  std::vector<const SlotState*> out;
  for (std::uint32_t lane : lanes) {
    if (lane < slots.size()) out.push_back(&slots[lane]);
  }
  return out;
}

std::vector<std::string> RouteState::episode_ids_at(std::span<const std::uint32_t> lanes) const {
  std::vector<std::string> out;
  out.reserve(lanes.size());
  for (std::uint32_t lane : lanes) {
    if (lane >= slots.size()) continue;
    out.push_back(slots[lane].episode ? slots[lane].episode->id : std::string());
  }
  return out;
}

// Appends to out and leaves what was there alone. For lanes 4, 5, 6 that all have slots, a roll of
// lane 5 replaces the second of the three appended ids.
void RouteState::add_episode_ids_at(std::span<const std::uint32_t> lanes,
                                    const std::map<std::uint32_t, std::string>& roll,
                                    google::protobuf::RepeatedPtrField<std::string>& out) const {
  const int first = out.size();
  for (std::uint32_t lane : lanes) {
    if (lane >= slots.size()) continue;
    const auto& episode = slots[lane].episode;
    if (episode) {
      out.Add()->assign(episode->id);
    } else {
      // An empty string holds the place of a lane without an episode.
      out.Add();
    }
  }
  // A rolled lane takes its new id in the place of its first position among the lanes.
  const auto added = static_cast<std::size_t>(out.size() - first);
  for (const auto& [lane, id] : roll) {
    auto it = std::find(lanes.begin(), lanes.end(), lane);
    if (it == lanes.end()) continue;
    const auto pos = static_cast<std::size_t>(it - lanes.begin());
    if (pos < added) *out.Mutable(first + static_cast<int>(pos)) = id;
  }
}

std::optional<std::size_t> RouteState::slot_position(std::int32_t lane) const {
  if (lane < 0) return std::nullopt;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].lane == lane) return i;
  }
  return std::nullopt;
}

// The step counter rises once per call, however many lanes took part. A missing reward counts as
// 0: lanes 0 and 1 with the single reward 0.5 add 0.5 to lane 0 and nothing to lane 1.
void RouteState::record_step_at(std::span<const std::uint32_t> lanes,
                                std::span<const double> rewards) {
  ++step_counter;
  std::size_t pos = 0;
  for (std::uint32_t lane : lanes) {
    if (lane >= slots.size()) continue;
    SlotState& s = slots[lane];
    ++s.steps;
    s.fresh = false;
    s.reward += pos < rewards.size() ? rewards[pos] : 0.0;
    ++pos;
  }
}

// Claims all or nothing. Gated, with a limit of 5 and the next ordinal at 4, a claim of two would
// end at 6, so it returns empty and uses up no ordinal. Ungated claims ignore the limit.
std::vector<std::uint64_t> RouteState::claim_slots(std::uint64_t count, bool gated) {
  const std::uint64_t end = next_episode_ordinal + count;
  if (gated && max_episodes && *max_episodes < end) return {};
  std::vector<std::uint64_t> out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(next_episode_ordinal + i);
  next_episode_ordinal = end;
  return out;
}

std::vector<std::uint64_t> RouteState::claim_trial_indices(std::uint64_t base,
                                                           std::uint64_t count) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  // Saturating: past the largest ordinal every claim gets the largest, never a wrapped 0.
  const std::uint64_t start = trial_counter > kTop - base ? kTop : base + trial_counter;
  std::vector<std::uint64_t> out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(i > kTop - start ? kTop : start + i);
  trial_counter += count;
  return out;
}

// Pairs by position up to the shorter list; a second note for the same id replaces the first.
// sync_slots drops the entry when the lane moves on to another id.
void RouteState::note_episode_seeds(const std::vector<std::string>& ids,
                                    const std::vector<std::uint64_t>& values) {
  const std::size_t n = std::min(ids.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) seeds[ids[i]] = values[i];
}

void RouteState::note_episode_trials(const std::vector<std::string>& ids,
                                     const std::vector<std::uint64_t>& values) {
  const std::size_t n = std::min(ids.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) trials[ids[i]] = values[i];
}

std::optional<std::uint64_t> RouteState::seed_for_episode(const std::string& id) const {
  auto it = seeds.find(id);
  if (it == seeds.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> RouteState::trial_for_episode(const std::string& id) const {
  auto it = trials.find(id);
  if (it == trials.end()) return std::nullopt;
  return it->second;
}

std::vector<StartedEpisode> RouteState::start_episodes_at(
    std::span<const std::uint32_t> lanes, const std::vector<std::string>& ids, bool later,
    const std::vector<std::uint64_t>& claimed) {
  std::vector<std::optional<std::int64_t>> offered;
  offered.reserve(claimed.size());
  // Ordinals count from 0 and record numbers from 1, so ordinal 0 becomes ep-000001.
  for (std::uint64_t o : claimed) offered.emplace_back(static_cast<std::int64_t>(o + 1));
  auto ensured = registry.ensure_for_slots(ids, later, offered);
  // Comes after the registry call, as sync_slots looks the new records up. Passing restart zeroes
  // the counters even if a lane keeps its id.
  sync_slots(lanes, ids, ensured.keys, true, later);
  return std::move(ensured.created);
}

// Takes ids as they are seen, without forcing a restart: a lane that shows the same id again keeps
// its steps and reward. A missing number leaves the record to the registry's own counter.
std::vector<StartedEpisode> RouteState::observe_episode_ids_at(
    std::span<const std::uint32_t> lanes, const std::vector<std::string>& ids,
    const std::vector<std::optional<std::uint64_t>>& numbers) {
  std::vector<std::optional<std::int64_t>> offered;
  offered.reserve(numbers.size());
  for (const auto& n : numbers) {
    offered.push_back(n ? std::optional<std::int64_t>(static_cast<std::int64_t>(*n + 1))
                        : std::nullopt);
  }
  auto ensured = registry.ensure_for_slots(ids, true, offered);
  sync_slots(lanes, ids, ensured.keys, false, true);
  return std::move(ensured.created);
}

void RouteState::sync_slots(std::span<const std::uint32_t> lanes,
                            const std::vector<std::string>& ids,
                            const std::vector<std::string>& keys, bool restart, bool later) {
  std::size_t pos = 0;
  for (std::uint32_t lane : lanes) {
    // The position advances for skipped lanes too, so ids and keys stay lined up with lanes.
    const std::size_t p = pos++;
    if (lane >= slots.size()) continue;
    SlotState& s = slots[lane];
    const std::string id = p < ids.size() ? ids[p] : std::string();
    const std::string key = p < keys.size() ? keys[p] : std::string();
    auto restart_counters = [&] {
      s.steps = 0;
      s.reward = 0.0;
      s.fresh = true;
      s.started = now_unix_ns();
    };
    if (id.empty()) {
      s.episode.reset();
      if (restart) restart_counters();
      continue;
    }
    bool changed = !s.episode;
    if (s.episode && s.episode->id != id) {
      changed = true;
      // The old episode's seed, trial and record go away here, which keeps the maps from growing
      // with each episode. Whoever needs them for a summary must read them before the lane takes
      // its new id.
      seeds.erase(s.episode->id);
      trials.erase(s.episode->id);
      registry.forget(s.episode->id);
    }
    const EpisodeRecord* rec = registry.find(id);
    // Index 0 stands for an id without a record.
    s.episode = EpisodeState{id, key, rec ? rec->index : 0, later};
    if (changed || restart) restart_counters();
  }
}

// Counts the completion even when the id has no record. The record is returned as a copy, so it
// survives the lane moving on.
std::optional<EpisodeRecord> RouteState::complete_episode(const std::string& id) {
  ++completed_counter;
  const EpisodeRecord* rec = registry.find(id);
  if (!rec) return std::nullopt;
  return *rec;
}

// Returns true the first time an id completes and false on a repeat. Empty ids cannot be told
// apart, so each one counts as new.
bool RouteState::note_completion(const std::string& id) {
  if (id.empty()) return true;
  if (!completed_ids_.insert(id).second) return false;
  if (max_episodes) return true;  // the summaries grow as much
  completed_order_.push_back(id);
  // Without an episode limit the memory is bounded: 8 slots keep 4096 ids, 2000 slots keep 8000.
  // The oldest id is dropped first and would count as new if it completed again.
  const std::size_t keep = std::max<std::size_t>(4096, 4 * slots.size());
  while (completed_order_.size() > keep) {
    completed_ids_.erase(completed_order_.front());
    completed_order_.pop_front();
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

std::string mint_episode_id() {
  // One generator per thread, so minting needs no lock.
  thread_local spaces::ChaChaRng rng = spaces::ChaChaRng::from_entropy();
  const std::uint64_t ms =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_unix_ns())) / 1'000'000ULL;
  std::array<std::uint8_t, 16> b{};
  // The milliseconds go in with the highest byte first, so ids sort as text by the millisecond
  // they were made in. Ids from the same millisecond fall in random order.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  const std::uint64_t r1 = rng.next_u64();
  const std::uint64_t r2 = rng.next_u64();
  // Bytes 6 and 7 come from the first draw and 8 to 15 from the second; once the version and
  // variant bits are set, 74 random bits remain.
  for (int i = 0; i < 2; ++i) b[6 + i] = static_cast<std::uint8_t>(r1 >> (8 * i));
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(r2 >> (8 * i));
  b[6] = static_cast<std::uint8_t>(0x70 | (b[6] & 0x0F));  // version 7
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));  // RFC 9562 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // The dashes give the usual 8-4-4-4-12 grouping: 32 digits and 4 dashes, hence the 36
    // reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::vector<std::string> mint_episode_ids(std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(mint_episode_id());
  return out;
}

// Works on its own copy of ids. With lanes 2 and 3, ids a and b, and a roll of lane 3 to c, the
// result is a and c; rolled lanes outside the list are ignored.
std::vector<std::string> episode_ids_with_roll(std::vector<std::string> ids,
                                               std::span<const std::uint32_t> lanes,
                                               const std::map<std::uint32_t, std::string>& roll) {
  for (const auto& [lane, id] : roll) {
    auto it = std::find(lanes.begin(), lanes.end(), lane);
    if (it == lanes.end()) continue;
    const auto pos = static_cast<std::size_t>(it - lanes.begin());
    if (pos < ids.size()) ids[pos] = id;
  }
  return ids;
}

// A 64-bit FNV-1a hash over base, text, a and b, so equal inputs give equal seeds in every run.
// Changing a constant, a separator or the order would change every derived seed.
std::uint64_t deterministic_reset_seed(std::uint64_t base, std::string_view text, std::uint64_t a,
                                       std::uint64_t b) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  auto byte = [&](std::uint8_t c) {
    h ^= c;
    h *= 0x100000001B3ULL;
  };
  auto u64 = [&](std::uint64_t v) {
    // Shifting out the lowest byte first makes the result independent of the machine's byte order.
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  u64(base);
  // The marker bytes set the fields apart; none of the three values can occur in valid UTF-8 text.
  byte(0xFF);
  for (char c : text) byte(static_cast<std::uint8_t>(c));
  byte(0xFD);
  u64(a);
  byte(0xFC);
  u64(b);
  // Clearing the top bit keeps the seed from turning negative when begin_reset casts it to a
  // signed 64-bit value.
  return h & 0x7FFFFFFFFFFFFFFFULL;
}

std::int64_t now_unix_ns() {
  // The system clock counts signed 64-bit nanoseconds here, so only times before the epoch
  // need a bound.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns < 0 ? 0 : static_cast<std::int64_t>(ns);
}

}  // namespace tovrel::runtime
