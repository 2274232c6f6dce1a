/*
 * Turns a space specification into a plain `SpaceView` tree, with bounds as doubles whatever form
 * they were stored in, and writes tiers and rotation encodings as text. `SpaceView::from` calls
 * itself for the members of dict and tuple spaces, and uses `decode_typed` for bounds kept as raw
 * bytes.
 */
#include "tovrel/adapters/space_view.hpp"

#include "tovrel/spaces/scalar.hpp"

namespace tovrel::adapters {

std::optional<std::vector<double>> decode_typed(std::span<const std::uint8_t> bytes,
                                                spaces::DType dtype) {
  auto scalars = spaces::decode_scalars(bytes, dtype);
  // Bytes that do not decode as this dtype give no value at all, not a partial list.
  if (!scalars) return std::nullopt;
  std::vector<double> out;
  out.reserve(scalars->size());
  for (const auto& s : *scalars) out.push_back(s.to_f64(dtype));
  return out;
}

SpaceView SpaceView::from(const spaces::SpaceSpec& spec) {
  SpaceView v;
  v.shape = spec.shape;
  v.dtype = std::string(spaces::dtype_name(spec.dtype));
  // Without a kind the view still carries shape and dtype, and its other members keep their
  // defaults.
  if (!spec.kind) return v;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, spaces::BoxSpec>) {
          v.kind = SpaceViewKind::Box;
          // Leaves only the visitor: the view is still returned, as a Box with `low` and `high`
          // unset.
          if (!k.bounds) return;
          std::visit(
              [&](const auto& b) {
                using B = std::decay_t<decltype(b)>;
                if constexpr (std::is_same_v<B, spaces::UniformBounds>) {
                  // A uniform bound stays a one-element vector and is not spread over the shape:
                  // shape {7} with low -1 gives low = {-1.0}.
                  v.low = std::vector<double>{b.low};
                  v.high = std::vector<double>{b.high};
                } else if constexpr (std::is_same_v<B, spaces::ElementwiseBounds>) {
                  v.low = b.low;
                  v.high = b.high;
                } else if constexpr (std::is_same_v<B, spaces::TypedUniformBounds> ||
                                     std::is_same_v<B, spaces::TypedElementwiseBounds>) {
                  // These bounds are bytes in the space's own dtype, hence `spec.dtype`. Each side
                  // is decoded by itself, so a failure leaves just that side unset.
                  v.low = decode_typed(b.low, spec.dtype);
                  v.high = decode_typed(b.high, spec.dtype);
                }
              },
              *k.bounds);
        } else if constexpr (std::is_same_v<K, spaces::DiscreteSpec>) {
          v.kind = SpaceViewKind::Discrete;
        } else if constexpr (std::is_same_v<K, spaces::MultiBinarySpec>) {
          v.kind = SpaceViewKind::MultiBinary;
        } else if constexpr (std::is_same_v<K, spaces::MultiDiscreteSpec>) {
          v.kind = SpaceViewKind::MultiDiscrete;
        } else if constexpr (std::is_same_v<K, spaces::TextSpec>) {
          v.kind = SpaceViewKind::Text;
        } else if constexpr (std::is_same_v<K, spaces::DictSpec>) {
          v.kind = SpaceViewKind::Dict;
          // Keys and children are parallel lists: child i belongs to key i as long as the spec
          // keeps both in the same order.
          v.keys = k.keys;
          for (const auto& c : k.spaces) v.children.push_back(SpaceView::from(c));
        } else {
          // Takes every alternative not named above, so a new kind that has a `spaces` member
          // would be shown as a Tuple until it gets its own branch.
          v.kind = SpaceViewKind::Tuple;
          for (const auto& c : k.spaces) v.children.push_back(SpaceView::from(c));
        }
      },
      *spec.kind);
  return v;
}

std::string_view tier_name(AdvisoryTier t) { return t == AdvisoryTier::Info ? "info" : "caution"; }

// An absent encoding is the bare word None, so it cannot be mistaken for a quoted name.
std::string quoted_encoding(const std::optional<RotationEncoding>& e) {
  return e ? debug_quote(wire_name(*e)) : "None";
}

// A set of one entry is written like a single encoding, without brackets; two entries come out as
// a bracketed list joined by ", ", and an empty set as [].
std::string quoted_accept_set(const std::optional<AcceptSet<RotationEncoding>>& s) {
  if (!s) return "None";
  if (s->entries.size() == 1) return debug_quote(s->entries[0].wire_text());
  std::string out = "[";
  for (std::size_t i = 0; i < s->entries.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(s->entries[i].wire_text());
  }
  return out + "]";
}

}  // namespace tovrel::adapters
