/*
 * Turns a space spec into one line of readable text. to_string starts with an empty string and
 * format_spec appends to it, calling itself for the children of Dict and Tuple, so nested spaces
 * share one buffer. Box bounds are first reduced to a pair of short strings, which keeps the text
 * small however many elements the bounds cover.
 */
#include "tovrel/spaces/display.hpp"

#include "tovrel/spaces/text_format.hpp"

namespace tovrel::spaces {

std::string typed_one(ByteSpan bytes, DType dtype) {
  // The Unspecified test comes first so that element_size is not asked about a dtype without a
  // size. Any whole multiple passes: 8 bytes of a 4-byte type print only the first element.
  if (dtype == DType::Unspecified || bytes.empty() || bytes.size() % element_size(dtype) != 0)
    return "?";
  // The value passes through a double, so a 64-bit integer beyond 2^53 can print rounded.
  return fmt_f64(decode_one(bytes.data(), dtype).to_f64(dtype));
}

std::pair<std::string, std::string> box_bounds_summary(const std::optional<BoxBounds>& bounds,
                                                       DType dtype) {
  static const std::string kEllipsis = "[\u2026]";
  if (!bounds) return {"-inf", "inf"};
  return std::visit(
      [&](const auto& b) -> std::pair<std::string, std::string> {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, UnboundedBounds>)
          return {"-inf", "inf"};
        else if constexpr (std::is_same_v<B, UniformBounds>)
          return {fmt_f64(b.low), fmt_f64(b.high)};
        else if constexpr (std::is_same_v<B, TypedUniformBounds>)
          return {typed_one(b.low, dtype), typed_one(b.high, dtype)};
        else
          return {kEllipsis, kEllipsis};
      },
      *bounds);
}

void format_spec(std::string& out, const SpaceSpec& spec) {
  // Must return before the visit below, which dereferences kind.
  if (!spec.kind) {
    out += "Unspecified(";
    out += fmt_shape(spec.shape);
    out += ')';
    return;
  }
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, BoxSpec>) {
          auto [lo, hi] = box_bounds_summary(k.bounds, spec.dtype);
          fmt::format_to(std::back_inserter(out), "Box({}, {}, {}, {})", lo, hi,
                         fmt_shape(spec.shape), dtype_name(spec.dtype));
        } else if constexpr (std::is_same_v<K, DiscreteSpec>) {
          // A zero start is left out: n=5 gives "Discrete(5)", and with start=2 "Discrete(5,
          // start=2)".
          if (k.start == 0)
            fmt::format_to(std::back_inserter(out), "Discrete({})", k.n);
          else
            fmt::format_to(std::back_inserter(out), "Discrete({}, start={})", k.n, k.start);
        } else if constexpr (std::is_same_v<K, MultiBinarySpec>) {
          fmt::format_to(std::back_inserter(out), "MultiBinary({})", fmt_shape(spec.shape));
        } else if constexpr (std::is_same_v<K, MultiDiscreteSpec>) {
          fmt::format_to(std::back_inserter(out), "MultiDiscrete([{}])", fmt::join(k.nvec, ", "));
        } else if constexpr (std::is_same_v<K, TextSpec>) {
          if (k.charset.empty())
            fmt::format_to(std::back_inserter(out), "Text({}, {})", k.min_length, k.max_length);
          else
            fmt::format_to(std::back_inserter(out), "Text({}, {}, charset={})", k.min_length,
                           k.max_length, quote_text(k.charset));
        } else if constexpr (std::is_same_v<K, DictSpec>) {
          out += "Dict(";
          // Keys and spaces pair by index; with 3 keys and 2 spaces, the third key is not printed.
          const std::size_t n = std::min(k.keys.size(), k.spaces.size());
          for (std::size_t i = 0; i < n; ++i) {
            if (i) out += ", ";
            out += quote_text(k.keys[i]);
            out += ": ";
            format_spec(out, k.spaces[i]);
          }
          out += ')';
        } else {
          out += "Tuple(";
          for (std::size_t i = 0; i < k.spaces.size(); ++i) {
            if (i) out += ", ";
            format_spec(out, k.spaces[i]);
          }
          out += ')';
        }
      },
      *spec.kind);
}

std::string to_string(const SpaceSpec& spec) {
  std::string out;
  format_spec(out, spec);
  return out;
}

}  // namespace tovrel::spaces
