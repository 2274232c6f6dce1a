#pragma once
// Resolution: a model specification, the environment tags and the
// environment's spaces turned once into an immutable adapter plan, or the
// first mismatch as one message.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/adapters/env_tags.hpp"
#include "tovrel/adapters/join.hpp"
#include "tovrel/adapters/model_spec.hpp"
#include "tovrel/adapters/plans.hpp"
#include "tovrel/adapters/space_view.hpp"

namespace tovrel::adapters {

// The largest constant frame planning accepts: one wire message.
inline constexpr std::uint64_t kMaxZerosFrameBytes = 268435456;
// The most frames one history window may span.
inline constexpr std::uint32_t kMaxStackSpan = 128;
// The most axes a model image may have (lead dims, a stacked frame axis and
// its own three): the most a buffer or NumPy array holds.
inline constexpr std::uint64_t kMaxImageAxes = 64;

Result<ResolvedAdapter> resolve(const EnvTags& tags, const SpaceView& observation,
                                const SpaceView& action, const ModelSpec& spec,
                                bool trust_entrypoints);

// One model input leaf with its place in the input tree.
struct PlacedLeaf {
  const ModelLeaf* leaf;
  NodePath path;
};
// Depth first; dict entries in key order, tuple items in order.
void collect_leaves(const InputNode& node, const NodePath& path, std::vector<PlacedLeaf>& out);

// Env features by role, per kind.
using ImageFeatures = std::map<std::string, EnvImage>;
using StateFeatures = std::map<std::string, EnvState>;

// ------------------------------------------------------------- image

Result<ImagePlan> plan_image(const Image& leaf, NodePath placement, const ImageFeatures& images,
                             const UnknownRoles& unknown);
// How the (cropped) source of `src_h` x `src_w` (0 when unknown) reaches the
// target. `crop` is given only when a crop is declared.
Result<FitMode> resolve_fit(const Image& leaf, const std::string& quoted_placement,
                            std::uint32_t src_h, std::uint32_t src_w,
                            const std::optional<Pair>& target, const CropPlan* crop);
Result<std::optional<std::vector<std::int32_t>>> stack_window(const Image& leaf,
                                                              const std::string& quoted_placement);
// Bytes of one finished frame; 0 when the dtype, the size or the channel
// count is unknown, or when the product does not fit 64 bits.
std::uint64_t frame_bytes(std::string_view dtype, const std::optional<Pair>& size,
                          std::uint32_t channels);

// ------------------------------------------------------------- state

Result<StatePlan> plan_state(const State& leaf, NodePath placement, const StateFeatures& states,
                             const UnknownRoles& unknown, std::vector<Advisory>& notes);

// ------------------------------------------------------------- action

Result<ActionPlan> plan_action(const Action& model, const Action& env,
                               std::vector<Advisory>& notes);

enum class GeometryKind : std::uint8_t { Frame, Reference };
// The frame or reference both sides agree on for a role; may append one
// Caution advisory when only the model declares it.
Result<std::optional<std::string>> check_geometry(GeometryKind kind, const std::string& role,
                                                  const std::optional<std::string>& env,
                                                  const std::optional<std::string>& model,
                                                  std::vector<Advisory>& notes);

}  // namespace tovrel::adapters
