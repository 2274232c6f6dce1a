/*
 * Renders a resolved plan as text for people to read, and lists what they should know about it.
 * describe_adapter writes one line per input and per action segment, using a helper for each kind
 * of plan, and ends with the clip range if there is one. adapter_advisories goes through the same
 * plan separately and reports blank images, aspect changes and made-up values. Both only read the
 * plan, and no observation is needed.
 */
#include "tovrel/adapters/describe.hpp"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tovrel::adapters {

namespace {

std::string qpath(const NodePath& p) { return debug_quote(p.to_string()); }

std::string pair(const Range& r) {
  return fmt::format("({}, {})", float_debug(r.min), float_debug(r.max));
}

// Collects one short phrase per configured step and joins them with commas; a step that is not
// configured leaves no trace, while the dtype is always named. A blank image returns early with
// just its size.
std::string image_line(const ImagePlan& p) {
  const std::string P = qpath(p.placement);
  if (const auto* z = std::get_if<ZerosSource>(&p.source))
    return fmt::format("{} <- zeros({}x{}x{})", P, z->height, z->width, z->channels);
  std::vector<std::string> steps;
  if (p.render) steps.push_back(fmt::format("render {}x{}", p.render->height, p.render->width));
  if (p.source_layout == ImageLayout::Chw) steps.push_back("chw->hwc");
  if (p.flip) steps.push_back("flip 180");
  if (p.jpeg_quality) steps.push_back(fmt::format("jpeg q{}", *p.jpeg_quality));
  if (p.crop.kind != CropKind::None) {
    // A slice is worded as a crop and anything else as a zoom, both with the side to three
    // decimals. For an area crop the fraction is added as a percentage, so 0.9 reads as 90.0%.
    std::string s = p.crop.slice ? fmt::format("crop {:.3f} (slice)", p.crop.side)
                                 : fmt::format("zoom {:.3f}", p.crop.side);
    if (p.crop.kind == CropKind::Area) s += fmt::format(" (crop {:.1f}% area)", p.crop.area * 100);
    if (p.crop.crop_window)
      s += fmt::format(" -> {}x{}", p.crop.crop_window->height, p.crop.crop_window->width);
    steps.push_back(std::move(s));
  }
  if (p.target)
    steps.push_back(
        fmt::format("resize {}x{} ({})", p.target->height, p.target->width, p.resample));
  if (p.bgr) steps.push_back("bgr");
  if (p.normalize) {
    // The range 0 to 1 gets the short form, as it amounts to dividing byte pixels by 255.
    if (p.normalize->min == 0 && p.normalize->max == 1)
      steps.push_back("normalize /255");
    else
      steps.push_back(fmt::format("normalize [{}, {}]", float_plain(p.normalize->min),
                                  float_plain(p.normalize->max)));
  }
  steps.push_back(p.dtype);
  if (p.layout == ImageLayout::Chw) steps.push_back("hwc->chw");
  if (p.lead_dims > 0) steps.push_back(fmt::format("+{} lead dims", p.lead_dims));
  // The stack size is shown only along with its offsets.
  if (p.offsets)
    steps.push_back(fmt::format("stack {} @[{}]", p.stack, fmt::join(*p.offsets, ",")));
  if (p.stack_pad == StackPad::Black) steps.push_back("pad black");
  // std::get throws if another source type is held; the zeros case has already returned above.
  const auto& src = std::get<FeatureSource>(p.source);
  return fmt::format("{} <- image {} ({})", P, qpath(src.path), fmt::join(steps, ", "));
}

std::string piece_text(const StatePiece& p) {
  if (const auto* c = std::get_if<ConstantSource>(&p.source)) {
    // The printed count is the width if set, else dim, else 0.
    const std::uint32_t w = p.width.value_or(p.dim.value_or(0));
    // A constant that is not marked zero_filled prints as const even when its value is 0. A marked
    // one prints as zeros or, with another value, as fill.
    if (!p.zero_filled) return fmt::format("const({})={}", w, float_debug(c->value));
    if (c->value == 0) return fmt::format("zeros({})", w);
    return fmt::format("fill({})={}", w, float_debug(c->value));
  }
  std::string s = std::get<FeatureSource>(p.source).path.to_string();
  // Offset 3 with a source_dim of 4 prints as [3:7]. The cast widens the offset so that the sum is
  // done in 64 bits.
  if (p.split_offset)
    s += fmt::format("[{}:{}]", *p.split_offset,
                     static_cast<std::uint64_t>(*p.split_offset) + p.source_dim.value_or(0));
  if (p.env_encoding && p.encoding && *p.env_encoding != *p.encoding)
    s += fmt::format(" ({}->{})", wire_name(*p.env_encoding), wire_name(*p.encoding));
  // As when the piece is applied, the index wins over dim. A dim equal to source_dim takes the
  // whole field and is left out: with a source_dim of 8, dim 7 prints [:7] and dim 8 prints
  // nothing.
  if (p.index)
    s += fmt::format("[{}]", *p.index);
  else if (p.dim && !(p.source_dim && *p.source_dim == *p.dim))
    s += fmt::format("[:{}]", *p.dim);
  if (p.env_range && p.range)
    s += fmt::format(" (range {}->{})", pair(*p.env_range), pair(*p.range));
  if (p.post_rotate) s += " (post_rotate)";
  if (p.scale || p.offset) {
    std::vector<std::string> terms;
    if (p.scale) terms.push_back("*" + float_debug(*p.scale));
    // A negative offset brings its own minus sign, so only others get a plus. signbit also counts
    // -0.0 as negative, which a comparison with 0 would not.
    if (p.offset) terms.push_back((std::signbit(*p.offset) ? "" : "+") + float_debug(*p.offset));
    s += fmt::format(" ({})", fmt::join(terms, " "));
  }
  if (p.frame) s += "@" + *p.frame;
  return s;
}

std::string state_line(const StatePlan& p) {
  std::vector<std::string> pieces;
  for (const auto& piece : p.pieces) pieces.push_back(piece_text(piece));
  return fmt::format("{} <- concat({}){}", qpath(p.placement), fmt::join(pieces, ", "),
                     p.pad_to ? fmt::format(", pad to {}", *p.pad_to) : std::string{});
}

// A source wins over a fill; with neither, the fill reads None.
std::string text_line(const TextPlan& p) {
  if (p.source) return fmt::format("{} <- text {}", qpath(p.placement), qpath(*p.source));
  return fmt::format("{} <- text fill {}", qpath(p.placement),
                     p.fill ? debug_quote(*p.fill) : std::string("None"));
}

// A filled segment returns early and never shows a model slice, because its values do not come
// from the model output. Without a role it is called opaque.
std::string segment_line(const ActionSegment& s) {
  if (s.fill) {
    if (!s.role)
      return fmt::format("(opaque {}d) <- fill {}", s.fill->count, float_plain(s.fill->value));
    return fmt::format("{} <- fill {} ({}d; model did not output this optional role)",
                       debug_quote(*s.role), float_plain(s.fill->value), s.fill->count);
  }
  std::string line = fmt::format("{} <- model[{}:{}]",
                                 debug_quote(s.role ? *s.role : std::string("?")), s.start, s.end);
  // Named only when the two encodings differ, so a missing note can mean either no conversion or
  // equal encodings.
  if (s.model_encoding && s.env_encoding && *s.model_encoding != *s.env_encoding)
    line += fmt::format(" ({}->{})", wire_name(*s.model_encoding), wire_name(*s.env_encoding));
  if (s.model_range && s.env_range)
    line += fmt::format(" (range {}->{})", pair(*s.model_range), pair(*s.env_range));
  if (s.env_scale) line += fmt::format(" (*{})", float_plain(*s.env_scale));
  if (s.env_invert) line += " (invert)";
  if (s.env_threshold) line += fmt::format(" (-{})", float_plain(*s.env_threshold));
  if (s.binary) line += " (sign)";
  if (s.frame) line += "@" + *s.frame;
  if (s.reference) line += "~" + *s.reference;
  return line;
}

}  // namespace

std::string describe_adapter(const ResolvedAdapter& plan) {
  std::vector<std::string> lines;
  lines.emplace_back("observation:");
  for (const auto& input : plan.inputs) {
    std::string line = std::visit(
        [](const auto& p) -> std::string {
          using T = std::decay_t<decltype(p)>;
          // The branch is picked at compile time. An input type without a branch of its own lands
          // in the last one and prints as a custom transform, provided it has a placement.
          if constexpr (std::is_same_v<T, ImagePlan>)
            return image_line(p);
          else if constexpr (std::is_same_v<T, StatePlan>)
            return state_line(p);
          else if constexpr (std::is_same_v<T, TextPlan>)
            return text_line(p);
          else
            return qpath(p.placement) + " <- custom transform";
        },
        input);
    lines.push_back("  " + line);
  }
  lines.emplace_back("action:");
  for (const auto& s : plan.action.segments) lines.push_back("  " + segment_line(s));
  if (plan.action.clip) lines.push_back("  clip to " + pair(*plan.action.clip));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::vector<Advisory> adapter_advisories(const ResolvedAdapter& plan) {
  std::vector<Advisory> out;
  for (const auto& input : plan.inputs) {
    if (const auto* image = std::get_if<ImagePlan>(&input)) {
      const std::string P = qpath(image->placement);
      // The chain gives an image at most one advisory. A blank frame comes first, and the crop and
      // pad notes need a target size, as without one nothing is fitted.
      if (std::holds_alternative<ZerosSource>(image->source)) {
        out.push_back(
            {AdvisoryTier::Caution,
             fmt::format("image {}: the env provides no source camera; using a blank (zero) frame",
                         P)});
      } else if (image->target && image->fit == FitMode::Crop) {
        out.push_back(
            {AdvisoryTier::Info, fmt::format("image {}: aspect crop drops edge pixels", P)});
      } else if (image->target && image->fit == FitMode::Pad) {
        out.push_back(
            {AdvisoryTier::Info, fmt::format("image {}: aspect pad adds letterbox borders", P)});
      }
    } else if (const auto* state = std::get_if<StatePlan>(&input)) {
      std::size_t n = 0;
      // Counts pieces, not dimensions: one zero-filled piece of width 3 adds 1. A state input gets
      // a single advisory, however many such pieces it has.
      for (const auto& p : state->pieces) n += p.zero_filled ? 1 : 0;
      if (n > 0)
        out.push_back({AdvisoryTier::Caution,
                       fmt::format("state {}: {} component(s) zero-filled for an absent env role",
                                   qpath(state->placement), n)});
    }
  }
  // Fills without a role raise no advisory here; they appear only in the description, as opaque.
  for (const auto& s : plan.action.segments)
    if (s.fill && s.role)
      out.push_back({AdvisoryTier::Caution,
                     fmt::format("action {}: the model does not output this optional role; "
                                 "fabricating {} dim(s) of {}",
                                 debug_quote(*s.role), s.fill->count, float_plain(s.fill->value))});
  return out;
}

}  // namespace tovrel::adapters
