/*
 * Keeps a short window of recent image frames for each episode and builds the frame-stacked model
 * inputs from it. observe_obs only feeds the windows, while assemble_obs builds the whole input
 * tree, feeds the same windows and puts the stacked tensor in place of each single frame. Both
 * work through FrameBuffers, whose episode map, recency list and byte total describe the same
 * episodes and must change together. Neither entry point checks step order or the memory budget:
 * advance_step and evict_least_recent are separate calls for the owner of the store.
 */
#include <cstring>

#include <fmt/format.h>

#include "tovrel/adapters/apply/image.hpp"
#include "tovrel/adapters/stateful.hpp"

namespace tovrel::adapters {

using spaces::Tensor;

// ------------------------------------------------------------- Window

Result<void> Window::push(Tensor frame, std::uint32_t span, StackPad pad,
                          const std::optional<Range>& normalize) {
  // With a span of 0 the trimming loop below would never reach its end condition, as a size is
  // always at least 0.
  if (span == 0) return tl::unexpected(std::string("a frame window must span at least one frame"));
  // Only an empty window is padded. With span 4 the first push stores three pad frames and then
  // the frame itself, so the window is full from the first step on.
  if (frames_.empty()) {
    std::optional<Tensor> pad_frame;
    if (pad == StackPad::Black) {
      // A black pixel normalises to the low end of the range, so that is the fill. The trip
      // through float rounds it as the float32 arithmetic in finalize_image does.
      const double fill = normalize ? static_cast<double>(static_cast<float>(normalize->min)) : 0.0;
      // Every element encodes alike: one is encoded (and refused as the
      // frame would be) and its bytes repeated, rather than the frame built
      // from a list of doubles eight times its size.
      auto one = encode_f64_to({fill}, spaces::Shape{1}, frame.dtype());
      if (!one) return tl::unexpected(std::move(one.error()));
      const auto element = one->to_contiguous_bytes();
      const std::size_t e = element.size();
      const auto n = static_cast<std::size_t>(frame.numel());
      spaces::Storage storage = spaces::Storage::aligned_with(n * e, [&](std::uint8_t* out) {
        for (std::size_t i = 0; i < n; ++i) std::memcpy(out + i * e, element.data(), e);
      });
      auto black =
          Tensor::from_storage(std::move(storage), frame.dtype(), frame.shape(), std::nullopt, 0);
      if (!black) return tl::unexpected(black.error().to_string());
      pad_frame.emplace(std::move(*black));
    } else {
      // This has to be a copy, because the frame itself is still moved into the window below.
      pad_frame = frame;
    }
    for (std::uint32_t i = 1; i < span; ++i) frames_.push_back(*pad_frame);
  }
  while (frames_.size() >= span) frames_.pop_front();
  // Room was made first, so the window never ends up longer than span: with span 3, a window of a,
  // b, c becomes b, c, d.
  frames_.push_back(std::move(frame));
  return {};
}

// ------------------------------------------------------------- FrameBuffers

void FrameBuffers::clear() noexcept {
  episodes_.clear();
  uses_.clear();
  bytes_ = 0;
}

// Drops one episode with its list entry and its share of the byte total; an unknown id changes
// nothing. References and window pointers obtained for that episode are invalid afterwards.
void FrameBuffers::evict(std::string_view id) {
  if (auto it = episodes_.find(std::string(id)); it != episodes_.end()) {
    bytes_ -= it->second.frames.bytes;
    uses_.erase(it->second.use);
    episodes_.erase(it);
  }
}

// Finds or creates the episode and marks it as the most recently used. The list runs from least
// recent at the front to most recent at the back, which is the order evict_least_recent relies on.
EpisodeFrames& FrameBuffers::episode(std::string_view id) {
  auto [it, inserted] = episodes_.try_emplace(std::string(id));
  if (inserted) {
    it->second.use = uses_.insert(uses_.end(), it->first);
  } else {
    // Splicing relinks the existing node, so the iterator stored in the entry stays valid and no
    // search through the list is needed.
    uses_.splice(uses_.end(), uses_, it->second.use);
  }
  return it->second.frames;
}

// Unlike episode(), a lookup here neither creates an entry nor changes the eviction order.
const EpisodeFrames* FrameBuffers::find(std::string_view id) const {
  const auto it = episodes_.find(std::string(id));
  return it == episodes_.end() ? nullptr : &it->second.frames;
}

// Accepts any number as the first step of an episode and after that only the direct successor.
// After step 7, step 8 passes, while 7 and 9 are refused and leave 7 recorded. The call goes
// through episode(), so even a refused step counts as a use.
Result<void> FrameBuffers::advance_step(std::string_view id, std::int64_t step) {
  EpisodeFrames& ep = episode(id);
  if (ep.last_step) {
    // Widened, so that the step after the largest one is never reached.
    const __int128 expected = static_cast<__int128>(*ep.last_step) + 1;
    if (static_cast<__int128>(step) != expected) {
      // Adding 1 to INT64_MAX would overflow, so the text for that one case is written out.
      const std::string expected_text = *ep.last_step == INT64_MAX
                                            ? std::string("9223372036854775808")
                                            : std::to_string(*ep.last_step + 1);
      return tl::unexpected(
          fmt::format("observation history for episode {} is not consecutive: step {} arrived "
                      "after step {} (expected {}); every "
                      "env step of the episode must reach the model exactly once, in order",
                      id, step, *ep.last_step, expected_text));
    }
  }
  ep.last_step = step;
  return {};
}

namespace {

// Counts positions, not distinct tensors: a pad frame that fills three places counts three times.
std::uint64_t window_bytes(const Window& window) {
  std::uint64_t total = 0;
  for (const auto& frame : window.frames()) total += frame.nbytes();
  return total;
}

}  // namespace

// Measures the window before and after the push and applies the difference to both byte totals. A
// failed push returns before any frame is stored, so the totals still hold. The returned pointer
// refers into the episode and ends with it.
Result<const Window*> FrameBuffers::push_frame(EpisodeFrames& episode, std::string_view key,
                                               Tensor frame, std::uint32_t span, StackPad pad,
                                               const std::optional<Range>& normalize) {
  Window& window = episode.windows.try_emplace(std::string(key)).first->second;
  const std::uint64_t before = window_bytes(window);
  TOVREL_TRY(window.push(std::move(frame), span, pad, normalize));
  const std::uint64_t after = window_bytes(window);
  // The old size is already part of the total, so subtracting it first cannot take the unsigned
  // value below zero.
  episode.bytes = episode.bytes - before + after;
  bytes_ = bytes_ - before + after;
  return &window;
}

// Drops whole episodes, oldest use first, until the total fits. With 50, 30 and 40 bytes and a
// budget of 75, dropping the first leaves 70 and the result is 1. The newest episode goes too if
// it exceeds the budget alone.
std::size_t FrameBuffers::evict_least_recent(std::uint64_t budget) {
  std::size_t dropped = 0;
  while (bytes_ > budget && !uses_.empty()) {
    // The result needs no check, since ids enter and leave the map and the list together.
    const auto it = episodes_.find(uses_.front());
    bytes_ -= it->second.frames.bytes;
    episodes_.erase(it);
    uses_.pop_front();
    ++dropped;
  }
  return dropped;
}

// ------------------------------------------------------------- per step

namespace {

// Null covers both an index past the inputs and an input that is not an image.
const ImagePlan* stacked_image(const ResolvedAdapter& plan, const StackedPlacement& s) {
  if (s.plan_index >= plan.inputs.size()) return nullptr;
  return std::get_if<ImagePlan>(&plan.inputs[s.plan_index]);
}

std::string not_an_image(const StackedPlacement& s) {
  return fmt::format("frame-stacked input '{}' is not an image", s.key);
}

// The value at the placement's path in the model input tree.
Result<Value*> walk_payload(Value& root, const NodePath& path) {
  // The result points into root, so assigning through it changes the tree. A path without segments
  // yields root itself.
  Value* cur = &root;
  const std::string whole = path.to_string();
  for (const auto& seg : path.segments()) {
    if (const auto* key = std::get_if<std::string>(&seg)) {
      auto* m = cur->as_map();
      if (m == nullptr) {
        return tl::unexpected(fmt::format("payload path '{}' expected {} at {}, got {}", whole,
                                          "a Dict", "'" + *key + "'", kind_word(*cur)));
      }
      auto it = m->find(*key);
      if (it == m->end())
        return tl::unexpected(fmt::format("payload path '{}' is missing key '{}'", whole, *key));
      cur = &it->second;
    } else {
      const std::uint64_t i = std::get<std::uint64_t>(seg);
      auto* l = cur->as_list();
      if (l == nullptr) {
        return tl::unexpected(fmt::format("payload path '{}' expected {} at {}, got {}", whole,
                                          "a Tuple", fmt::format("[{}]", i), kind_word(*cur)));
      }
      if (i >= l->size()) {
        return tl::unexpected(fmt::format("payload path '{}' index [{}] is out of range (len {})",
                                          whole, i, l->size()));
      }
      cur = &(*l)[i];
    }
  }
  return cur;
}

// Without offsets the whole window is stacked, oldest frame first. With offsets, each counts back
// from the newest frame and the output follows the order of the list.
Result<Tensor> stack_window(const StackedPlacement& s, const Window& window) {
  const auto& frames = window.frames();
  std::vector<Tensor> picked;
  if (!s.offsets) {
    picked.assign(frames.begin(), frames.end());
  } else {
    const std::int64_t n = static_cast<std::int64_t>(frames.size());
    picked.reserve(s.offsets->size());
    for (const std::int32_t offset : *s.offsets) {
      // The sign is ignored, so -2 and 2 pick the same frame. Widening before the negation keeps
      // the smallest 32-bit value from overflowing.
      const std::int64_t a = offset < 0 ? -static_cast<std::int64_t>(offset) : offset;
      if (a > n - 1) {
        return tl::unexpected(
            fmt::format("frame window for '{}' holds {} frame(s), too few to reach offset {}",
                        s.key, n, offset));
      }
      // With 4 frames, offset 0 gives index 3, the newest, and offset -3 gives index 0, the
      // oldest.
      picked.push_back(frames[static_cast<std::size_t>(n - 1 - a)]);
    }
  }
  auto stacked = Tensor::stack(picked);
  if (!stacked)
    return tl::unexpected(fmt::format("frame-stack failed: {}", stacked.error().to_string()));
  return std::move(*stacked);
}

}  // namespace

// Works in two passes: all images are computed first and only then pushed, so an image that fails
// to transform leaves every window as it was.
Result<void> observe_obs(const ResolvedAdapter& plan, const ObsMap& obs, std::string_view episode,
                         FrameBuffers& store) {
  if (plan.stacked.empty()) return {};
  std::vector<Tensor> frames;
  frames.reserve(plan.stacked.size());
  for (const auto& s : plan.stacked) {
    const ImagePlan* image = stacked_image(plan, s);
    if (image == nullptr) return tl::unexpected(not_an_image(s));
    auto v = TOVREL_TRY(apply_image(*image, obs));
    auto* t = v.as_tensor();
    if (t == nullptr)
      return tl::unexpected(fmt::format("frame-stacked input '{}' must be a tensor", s.key));
    frames.push_back(std::move(*t));
  }
  EpisodeFrames& ep = store.episode(episode);
  for (std::size_t i = 0; i < plan.stacked.size(); ++i) {
    const auto& s = plan.stacked[i];
    // The plan pointer is used unchecked because the first loop has already refused any placement
    // without an image plan.
    if (auto ok = store.push_frame(ep, s.key, std::move(frames[i]), s.span, s.stack_pad,
                                   stacked_image(plan, s)->normalize);
        !ok) {
      return tl::unexpected(std::move(ok.error()));
    }
  }
  return {};
}

// Transforms and repacks the full tree first, then swaps each stacked placement's single frame for
// its stack. Call either this or observe_obs for a given step, as each pushes a frame.
Result<Value> assemble_obs(const ResolvedAdapter& plan, const ObsMap& obs, std::string_view episode,
                           FrameBuffers& store, const CustomTransform& customs,
                           EncodingTransform& encodings) {
  auto tree = transform_obs(plan.inputs, obs, customs);
  if (!tree) return tree;
  TOVREL_TRY(encodings.repack_obs(*tree));
  if (plan.stacked.empty()) return tree;

  EpisodeFrames& ep = store.episode(episode);
  for (const auto& s : plan.stacked) {
    const ImagePlan* image = stacked_image(plan, s);
    if (image == nullptr) return tl::unexpected(not_an_image(s));
    auto at = walk_payload(*tree, s.path);
    if (!at) return tl::unexpected(std::move(at.error()));
    Value& slot = **at;
    Tensor* frame = slot.as_tensor();
    if (frame == nullptr)
      return tl::unexpected(fmt::format("frame-stacked input '{}' must be a tensor", s.key));
    // The frame is moved out of the tree here, and the slot gets its new value from the stack
    // below.
    const Window* window = TOVREL_TRY(
        store.push_frame(ep, s.key, std::move(*frame), s.span, s.stack_pad, image->normalize));
    auto stacked = TOVREL_TRY(stack_window(s, *window));
    slot = Value::tensor(std::move(stacked));
  }
  return tree;
}

}  // namespace tovrel::adapters
