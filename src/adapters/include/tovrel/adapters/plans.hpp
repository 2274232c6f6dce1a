#pragma once
// The adapter plan: what resolution decided, once per model route, about how
// every observation becomes the model's input tree and every model action
// becomes the environment's action. Immutable once built; copies are deep and
// may be shared between threads.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/adapters/encodings.hpp"
#include "tovrel/adapters/model_spec.hpp"
#include "tovrel/adapters/node_path.hpp"
#include "tovrel/adapters/num.hpp"
#include "tovrel/adapters/space_view.hpp"
#include "tovrel/spaces/tensor.hpp"

namespace tovrel::adapters {

struct Value;  // apply/value.hpp

// The top-level observation key under which an observation that is not a
// Dict is held whole.
inline constexpr const char* kWholeObsKey = "<obs>";

// ------------------------------------------------------------- sources

// An env feature, found by its path in the observation.
struct FeatureSource {
  NodePath path;
  friend bool operator==(const FeatureSource&, const FeatureSource&) = default;
};
// A constant frame of this size, every byte the image plan's `fill`.
struct ZerosSource {
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::uint32_t channels = 0;
  friend bool operator==(const ZerosSource&, const ZerosSource&) = default;
};
// A constant value, written `width` times.
struct ConstantSource {
  double value = 0;
  friend bool operator==(const ConstantSource&, const ConstantSource&) = default;
};

using ImageSource = std::variant<FeatureSource, ZerosSource>;
using PieceSource = std::variant<FeatureSource, ConstantSource>;

// ------------------------------------------------------------- action

struct SegmentFill {
  std::uint32_t count = 0;
  double value = 0;
  friend bool operator==(const SegmentFill&, const SegmentFill&) = default;
};

// One env action component: a fill, or a slice [start, end) of the model
// action with its conversions.
struct ActionSegment {
  std::optional<SegmentFill> fill;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::optional<std::string> role;
  std::optional<Range> model_range;  // both kept only when the sides differ
  std::optional<Range> env_range;
  std::optional<double> model_scale;
  std::optional<double> model_threshold;
  bool model_invert = false;
  std::optional<double> env_scale;
  std::optional<double> env_threshold;
  bool env_invert = false;
  bool binary = false;
  std::optional<Range> clip;  // the env range, when the env component clips
  std::optional<RotationEncoding> model_encoding;
  std::optional<RotationEncoding> env_encoding;
  std::optional<std::string> frame;
  std::optional<std::string> reference;
  friend bool operator==(const ActionSegment&, const ActionSegment&) = default;
};

struct ActionPlan {
  std::optional<Range> clip;            // the env's action-level clamp
  std::vector<ActionSegment> segments;  // env declaration order
  std::uint32_t model_width = 0;        // width the model action must have
  friend bool operator==(const ActionPlan&, const ActionPlan&) = default;
};

// ------------------------------------------------------------- image

enum class CropKind : std::uint8_t { Side, Area, None };

struct CropPlan {
  CropKind kind = CropKind::None;
  double area = 0;                  // the declared crop_area (Area only)
  double side = 0;                  // fraction kept on each axis
  std::optional<Pair> crop_window;  // slice mode with a known env size
  bool slice = false;
  friend bool operator==(const CropPlan&, const CropPlan&) = default;
};

struct ImagePlan {
  NodePath placement;
  ImageSource source;
  std::optional<Range> source_range;  // (low, high) of non-byte pixels
  std::optional<std::pair<std::string, std::string>> role_substitution;  // (model role, env role)
  std::optional<Range> normalize;                                        // output (min, max)
  CropPlan crop;
  std::optional<Pair> target;
  std::optional<Pair> render;
  FitMode fit = FitMode::Stretch;
  std::string resample;
  std::string dtype;
  std::uint32_t lead_dims = 0;
  std::optional<std::uint8_t> jpeg_quality;
  ImageLayout source_layout = ImageLayout::Hwc;
  ImageLayout layout = ImageLayout::Hwc;
  bool flip = false;
  bool bgr = false;
  std::uint32_t stack = 1;
  std::optional<std::vector<std::int32_t>> offsets;
  StackPad stack_pad = StackPad::First;
  std::uint8_t fill = 0;
  std::uint64_t frame_bytes = 0;  // one finished frame; 0 when not derivable
  friend bool operator==(const ImagePlan&, const ImagePlan&) = default;
};

// ------------------------------------------------------------- state

struct StatePiece {
  std::optional<Range> env_range;
  std::optional<Range> range;
  std::optional<double> scale;
  std::optional<double> offset;
  PieceSource source;
  std::optional<RotationLiteral> post_rotate;
  std::optional<std::string> frame;
  std::optional<std::uint32_t> split_offset;
  std::optional<std::uint32_t> source_dim;
  std::optional<std::uint32_t> dim;
  std::optional<std::uint32_t> index;
  std::optional<std::uint32_t> width;  // unknown until the first observation when absent
  bool zero_filled = false;
  std::optional<RotationEncoding> env_encoding;
  std::optional<RotationEncoding> encoding;
  friend bool operator==(const StatePiece&, const StatePiece&) = default;
};

struct StatePlan {
  NodePath placement;
  std::vector<StatePiece> pieces;
  std::string dtype;
  std::optional<std::vector<std::int64_t>> reshape;
  std::optional<std::uint32_t> pad_to;
  std::optional<std::uint32_t> width;  // sum of the piece widths, when all are known
  StateContainer container = StateContainer::Array;
  friend bool operator==(const StatePlan&, const StatePlan&) = default;
};

// ------------------------------------------------------------- text, custom

struct TextPlan {
  NodePath placement;
  std::optional<NodePath> source;
  std::optional<std::string> fill;
  TextContainer container = TextContainer::Str;
  friend bool operator==(const TextPlan&, const TextPlan&) = default;
};

struct CustomPlan {
  NodePath placement;
  std::string key;        // the placement's display text
  std::string transform;  // the host entry point
  friend bool operator==(const CustomPlan&, const CustomPlan&) = default;
};

using ObsPlan = std::variant<ImagePlan, StatePlan, TextPlan, CustomPlan>;
const NodePath& plan_placement(const ObsPlan& plan);

// ------------------------------------------------------------- history

struct StackedPlacement {
  NodePath path;
  std::string key;
  std::optional<std::vector<std::int32_t>> offsets;
  std::uint64_t plan_index = 0;
  std::uint64_t frame_bytes = 0;
  std::uint32_t stack = 0;
  std::uint32_t span = 0;  // frames the window holds
  StackPad stack_pad = StackPad::First;
  friend bool operator==(const StackedPlacement&, const StackedPlacement&) = default;
};

struct HistoryWindow {
  std::string key;
  std::uint32_t span = 0;
  std::uint64_t frame_bytes = 0;
  friend bool operator==(const HistoryWindow&, const HistoryWindow&) = default;
};

// ------------------------------------------------------------- the plan

struct ResolvedAdapter {
  ActionPlan action;
  std::vector<ObsPlan> inputs;  // plan order
  std::vector<StackedPlacement> stacked;
  std::vector<Advisory> dropped;  // sorted by text
  std::vector<Advisory> notes;    // sorted by text

  // `dropped`, then `notes`, then the advisories derived from the plan.
  std::vector<Advisory> advisories() const;
  std::vector<std::string> history_keys() const;
  std::vector<HistoryWindow> history_windows() const;
  // Top-level observation keys the plan reads.
  std::set<std::string> referenced_obs_keys() const;
  std::map<std::string, std::uint32_t> stacks() const;
  // The plan description, then the dropped advisories.
  std::string describe() const;
  // One model action mapped to the env action through `action`
  // (apply/action.hpp).
  Result<spaces::Tensor> transform_action(const Value& action) const;

  friend bool operator==(const ResolvedAdapter&, const ResolvedAdapter&) = default;
};

// The top-level observation key a source path reads.
std::string top_level_key(const NodePath& path);

}  // namespace tovrel::adapters
