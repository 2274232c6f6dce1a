#pragma once
// The model specification document: an input tree of image, state, text and
// custom leaves, and the declaration of the action the model produces.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/adapters/action.hpp"
#include "tovrel/adapters/encodings.hpp"
#include "tovrel/adapters/json.hpp"
#include "tovrel/adapters/node.hpp"
#include "tovrel/adapters/num.hpp"

namespace tovrel::adapters {

// ------------------------------------------------------------- image

struct NormalizeOff {
  friend bool operator==(const NormalizeOff&, const NormalizeOff&) = default;
};
struct NormalizeUnit {
  friend bool operator==(const NormalizeUnit&, const NormalizeUnit&) = default;
};
// false, true (the range [0, 1]) or a range [min, max].
using Normalize = std::variant<NormalizeOff, NormalizeUnit, Range>;

enum class StackPad : std::uint8_t { First, Black };

// The accepted values of an image input's crop_mode and channel_order.
inline constexpr const char* kCropModes[] = {"zoom", "slice"};
inline constexpr const char* kChannelOrders[] = {"rgb", "bgr"};

struct Image {
  std::string role;
  std::optional<Count> height;
  std::optional<Count> width;
  ImageLayout layout = ImageLayout::Hwc;
  std::optional<Count> channels;
  std::string dtype = "uint8";
  Normalize normalize = NormalizeOff{};
  Count lead_dims = 0;
  bool upside_down = false;
  std::string resample = "bilinear";
  bool allow_upscale = false;
  std::optional<AcceptSet<FitMode>> fit;
  bool optional = false;
  std::optional<std::uint8_t> fill;
  Count stack = 1;
  std::optional<double> crop;
  std::optional<double> crop_area;
  std::string crop_mode = "zoom";
  std::optional<std::uint8_t> jpeg_quality;
  std::string channel_order = "rgb";
  std::optional<Pair> render;
  std::optional<std::vector<std::int32_t>> offsets;
  StackPad stack_pad = StackPad::First;
  UnrecognizedFields unrecognized_fields;
  friend bool operator==(const Image&, const Image&) = default;
};

// ------------------------------------------------------------- text, custom

enum class TextContainer : std::uint8_t { Str, List };

struct Text {
  std::string role;
  TextContainer container = TextContainer::Str;
  std::optional<std::string> fill;
  UnrecognizedFields unrecognized_fields;
  friend bool operator==(const Text&, const Text&) = default;
};

struct Custom {
  std::string transform;  // host entry point
  UnrecognizedFields unrecognized_fields;
  friend bool operator==(const Custom&, const Custom&) = default;
};

// ------------------------------------------------------------- state

enum class StateContainer : std::uint8_t { Array, List };

struct ConcatPart {
  std::optional<std::string> role;  // none: a constant part
  std::optional<ListEncoding> encoding;
  std::optional<Count> dim;
  std::optional<Count> index;
  std::optional<Range> range;
  bool optional = false;
  double fill = 0;
  std::optional<RotationLiteral> post_rotate;
  std::optional<double> scale;
  std::optional<double> offset;
  std::optional<std::string> frame;
  UnrecognizedFields unrecognized_fields;
  friend bool operator==(const ConcatPart&, const ConcatPart&) = default;
};

inline std::string default_float32() { return "float32"; }

struct State {
  std::vector<ConcatPart> components;
  std::optional<Count> pad_to;
  std::string dtype = default_float32();
  std::optional<std::vector<std::int64_t>> reshape;
  StateContainer container = StateContainer::Array;
  UnrecognizedFields unrecognized_fields;
  friend bool operator==(const State&, const State&) = default;
};

// The conversion checks of a part and of the record.
Result<ConcatPart> concat_part_from_wire(ConcatPart wire);
Result<State> state_from_wire(State wire);

// ------------------------------------------------------------- tree

// A leaf of a kind this reader does not know: its "type" as written and the
// whole object, keys sorted at every level.
struct UnknownLeaf {
  std::string kind;
  Json raw;
  friend bool operator==(const UnknownLeaf&, const UnknownLeaf&) = default;
};

using ModelLeafKnown = std::variant<Image, State, Text, Custom>;
using ModelLeaf = std::variant<ModelLeafKnown, UnknownLeaf>;
using InputNode = Node<ModelLeaf>;

struct ModelSpec {
  InputNode input;
  Action output;
  friend bool operator==(const ModelSpec&, const ModelSpec&) = default;
};

// Reads the document text; the first failure ends the reading.
Result<ModelSpec> read_model_spec(std::string_view text);
// Compact canonical JSON text.
std::string write_model_spec(const ModelSpec& spec);

// Record readers of the leaf kinds, over the leaf's object without "type"
// (keys unique and sorted). Used by the document reader; exposed for tests.
Result<Image> read_image(const Json& object);
Result<Text> read_text(const Json& object);
Result<Custom> read_custom(const Json& object);
Result<State> read_state(const Json& object);

}  // namespace tovrel::adapters
