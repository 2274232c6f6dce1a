// What the adapted model engine keeps and calls per step around a plan: the
// custom-encoding hooks, per-episode frame windows for stacked image inputs,
// the conversions between environment space values and adapter values, and
// the splitting of action chunks.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tovrel/adapters/apply/obs.hpp"
#include "tovrel/adapters/apply/value.hpp"
#include "tovrel/adapters/plans.hpp"
#include "tovrel/spaces/spec.hpp"
#include "tovrel/spaces/value.hpp"

namespace tovrel::adapters {

// ------------------------------------------------------------- encodings

// The host's rewriting of whole model input trees and model actions for
// custom encodings.
class EncodingTransform {
 public:
  virtual ~EncodingTransform() = default;
  virtual Result<void> repack_obs(Value& value) = 0;
  virtual Result<void> repack_action(Value& value) = 0;
};

// For plans without custom encodings: changes nothing.
class NoEncodings final : public EncodingTransform {
 public:
  Result<void> repack_obs(Value&) override { return {}; }
  Result<void> repack_action(Value&) override { return {}; }
};

// ------------------------------------------------------------- frame history

// The frames of one stacked input, oldest first; full (span frames) from its
// first push on.
class Window {
 public:
  // Pads an empty window (span - 1 copies of the pad frame), drops the
  // oldest frame of a full one and appends `frame`. A black pad frame holds
  // the normalize range's min (or 0) in the frame's dtype; a failure to
  // encode it leaves the window empty. A span of 0 is refused.
  Result<void> push(spaces::Tensor frame, std::uint32_t span, StackPad pad,
                    const std::optional<Range>& normalize);

  const std::deque<spaces::Tensor>& frames() const noexcept { return frames_; }
  std::size_t size() const noexcept { return frames_.size(); }

 private:
  std::deque<spaces::Tensor> frames_;
};

struct EpisodeFrames {
  std::optional<std::int64_t> last_step;
  std::map<std::string, Window, std::less<>> windows;
  std::uint64_t bytes = 0;  // of every frame in `windows`, kept by FrameBuffers::push_frame
};

// Frame windows per episode, owned by the caller and used under its lock.
// The episodes are also kept in the order they were last used (`episode`
// and `advance_step` use one), so that a store can be held within a byte
// budget by dropping the episodes nobody has asked about for longest.
class FrameBuffers {
 public:
  FrameBuffers() = default;
  FrameBuffers(const FrameBuffers&) = delete;
  FrameBuffers& operator=(const FrameBuffers&) = delete;
  FrameBuffers(FrameBuffers&&) noexcept = default;
  FrameBuffers& operator=(FrameBuffers&&) noexcept = default;

  void clear() noexcept;
  void evict(std::string_view id);
  // The episode's frames, created empty when absent; the episode becomes the
  // most recently used one.
  EpisodeFrames& episode(std::string_view id);
  // Nothing when the episode has no entry. Not a use.
  const EpisodeFrames* find(std::string_view id) const;
  std::size_t episode_count() const noexcept { return episodes_.size(); }

  // Records the episode's step; a step other than the one after the last
  // recorded one is refused and changes nothing.
  Result<void> advance_step(std::string_view id, std::int64_t step);

  // Pushes `frame` into the window `key` of `episode` (one of this store's;
  // see Window::push), created empty when absent, and counts its bytes.
  // Windows take their frames only through here.
  Result<const Window*> push_frame(EpisodeFrames& episode, std::string_view key,
                                   spaces::Tensor frame, std::uint32_t span, StackPad pad,
                                   const std::optional<Range>& normalize);

  // Bytes of every buffered frame, each counted in full. Kept as frames come
  // and go: the engine asks at every predict, and a route may hold the
  // windows of a great many episodes.
  std::uint64_t state_bytes() const noexcept { return bytes_; }

  // Drops whole episodes, least recently used first, until the buffered
  // frames take at most `budget` bytes. Returns how many were dropped.
  std::size_t evict_least_recent(std::uint64_t budget);

 private:
  struct Entry {
    EpisodeFrames frames;
    std::list<std::string>::iterator use;  // its place in `uses_`
  };
  std::unordered_map<std::string, Entry> episodes_;
  std::list<std::string> uses_;  // episode ids, least recently used first
  std::uint64_t bytes_ = 0;      // the sum of the episodes' bytes
};

// Advances the windows of every stacked input with this step's frame
// without building the model input (a step that is only observed).
Result<void> observe_obs(const ResolvedAdapter& plan, const ObsMap& obs, std::string_view episode,
                         FrameBuffers& store);

// The model input tree of a predicted step, stacked inputs replaced by their
// frame windows.
Result<Value> assemble_obs(const ResolvedAdapter& plan, const ObsMap& obs, std::string_view episode,
                           FrameBuffers& store, const CustomTransform& customs,
                           EncodingTransform& encodings);

// ------------------------------------------------------------- env values

// The observation as the transforms see it: a Dict's referenced top-level
// entries, or the whole observation under `kWholeObsKey`.
Result<ObsMap> space_value_to_obs_map(const spaces::SpaceValue& observation,
                                      const spaces::SpaceSpec& space,
                                      const std::set<std::string>& referenced);

// One observation value as an adapter value (tensors share storage).
Result<Value> space_value_to_value(const spaces::SpaceValue& value, const spaces::SpaceSpec& spec);

// One action value per step of an action chunk.
Result<std::vector<Value>> split_chunk(Value chunk);

// The number of steps `split_chunk` gives for the chunk, and its failure,
// without splitting anything.
Result<std::size_t> chunk_horizon(const Value& chunk);

// The first `limit` steps of `split_chunk` (all of them when there are
// fewer), checked as the whole chunk is: only the steps kept are built, so a
// chunk of millions of steps costs what the caller uses of it.
Result<std::vector<Value>> split_chunk(Value chunk, std::size_t limit);

// One model action through the encoding hook and the action transform, cast
// to a value of the environment's action space.
Result<spaces::SpaceValue> apply_actions(const ActionPlan& plan, Value action,
                                         const spaces::SpaceSpec& action_space,
                                         EncodingTransform& encodings);

}  // namespace tovrel::adapters
