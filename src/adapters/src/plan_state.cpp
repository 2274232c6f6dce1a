// One model state input turned into its state plan: a piece per declared
// part, each a slice of an env state feature or a constant.

#include <limits>

#include <fmt/format.h>

#include "tovrel/adapters/resolver.hpp"

namespace tovrel::adapters {

namespace {

// Prints every declared name, including unrecognized ones, so the refusals in bound_piece can show
// exactly which names were not understood.
std::string quoted_wire_names(const AcceptSet<RotationEncoding>& set) {
  std::string out = "[";
  bool first = true;
  for (const auto& n : set.wire_names()) {
    if (!first) out += ", ";
    first = false;
    out += debug_quote(n);
  }
  return out + "]";
}

// Looks at the whole list regardless of order. The recognized() test guards std::get, which would
// throw on an entry that holds no RotationEncoding.
bool lists(const AcceptSet<RotationEncoding>& set, RotationEncoding e) {
  for (const auto& entry : set.entries)
    if (entry.recognized() && std::get<RotationEncoding>(entry.value) == e) return true;
  return false;
}

// The width of a zero fill for an optional part the env lacks.
std::optional<std::uint32_t> zero_fill_width(const ConcatPart& part) {
  // The order matches the width rule in bound_piece: an index picks one value, so it wins over
  // dim, and dim wins over the encoding's own width. nullopt makes plan_state refuse the part.
  if (part.index) return 1;
  if (part.dim) return *part.dim;
  if (!part.encoding) return std::nullopt;
  if (const auto* list = std::get_if<AcceptSet<RotationEncoding>>(&*part.encoding)) {
    if (auto e = first_recognized(*list)) return static_cast<std::uint32_t>(width(*e));
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(width(std::get<CustomEncoding>(*part.encoding).base));
}

// Sets dim and width to the same number, and leaves range, scale and offset unset. The caller must
// therefore pass a value that is already final.
StatePiece constant_piece(double value, std::uint32_t width, bool zero_filled) {
  StatePiece p;
  p.source = ConstantSource{value};
  p.dim = width;
  p.width = width;
  p.zero_filled = zero_filled;
  return p;
}

// Plans a part whose role the env has. It settles the encoding pair first, then the frame, then
// the source width S, because the index and dim checks and the final width all depend on S.
Result<StatePiece> bound_piece(const ConcatPart& part, const std::string& role, const EnvState& env,
                               std::vector<Advisory>& notes) {
  const std::string qrole = debug_quote(role);
  // The model side's preference list.
  std::optional<AcceptSet<RotationEncoding>> model_list;
  if (part.encoding) {
    if (const auto* list = std::get_if<AcceptSet<RotationEncoding>>(&*part.encoding)) {
      model_list = *list;
    } else {
      const auto& custom = std::get<CustomEncoding>(*part.encoding);
      if (!custom.from_base)
        return fail(
            fmt::format("state role {}: an observation custom encoding needs from_base", qrole));
      const auto base_width = width(custom.base);
      if (part.index || (part.dim && *part.dim != base_width))
        return fail(fmt::format(
            "state role {}: a custom encoding keeps its base width; drop index and set dim to {} "
            "or omit it",
            qrole, base_width));
      // A custom encoding is treated as a preference list of one, its base, so the matching below
      // needs no separate case.
      model_list = AcceptSet<RotationEncoding>{{AcceptEntry<RotationEncoding>{custom.base}}};
    }
  }

  std::optional<RotationEncoding> E, M;
  // A rotation cannot be converted when only one side says how it is encoded. When neither side
  // declares one, E and M stay empty and the values pass as plain numbers.
  if (env.encoding.has_value() != model_list.has_value()) {
    return fail(fmt::format(
        "state role {}: cannot convert encoding {} to {}; both sides must declare a rotation "
        "encoding",
        qrole, quoted_accept_set(env.encoding), quoted_accept_set(model_list)));
  }
  if (env.encoding) {
    E = first_recognized(*env.encoding);
    if (!E)
      return fail(fmt::format(
          "state role {}: env declares only unrecognized rotation encoding(s) {}; upgrade the "
          "runtime to one that recognizes them",
          qrole, quoted_wire_names(*env.encoding)));
    auto first_model = first_recognized(*model_list);
    if (!first_model)
      return fail(fmt::format(
          "state role {}: model declares only unrecognized rotation encoding(s) {}; upgrade the "
          "runtime to one that recognizes them",
          qrole, quoted_wire_names(*model_list)));
    // Prefers no conversion: if the model lists the env's encoding anywhere, that one is used.
    // With env A, a model list of [B, A] gives A, while [B, C] gives B and a conversion from A.
    M = lists(*model_list, *E) ? *E : *first_model;
  }

  auto frame = TOVREL_TRY(check_geometry(GeometryKind::Frame, role, env.frame, part.frame, notes));

  const std::string qenv = debug_quote(env.path.to_string());
  // S is the width after any encoding change, which is what index and dim refer to. It stays empty
  // when the env declares no dim and no encoding fixes it.
  std::optional<std::uint32_t> S;
  if (E && *E != *M) {
    // A conversion reads a whole rotation, so a declared env width that differs from the
    // encoding's width is refused before S moves to the model side.
    if (env.dim && *env.dim != width(*E))
      return fail(
          fmt::format("state role {}: env feature {} declares {} dims but encoding {} has {}",
                      qrole, qenv, *env.dim, debug_quote(wire_name(*E)), width(*E)));
    S = static_cast<std::uint32_t>(width(*M));
  } else if (E && part.post_rotate) {
    S = static_cast<std::uint32_t>(width(*M));
  } else {
    S = env.dim;
  }
  // With S unknown neither bound can be checked here. For S = 3 the last valid index is 2, while
  // dim may be 3 itself, hence >= in one test and > in the other.
  if (S) {
    if (part.index && *part.index >= *S)
      return fail(
          fmt::format("state role {}: index {} is out of range for the width-{} source feature {}",
                      qrole, *part.index, *S, qenv));
    if (part.dim && *part.dim > *S)
      return fail(
          fmt::format("state role {}: requested {} dims but the source feature {} has width {}",
                      qrole, *part.dim, qenv, *S));
  }

  StatePiece p;
  p.source = FeatureSource{env.path};
  p.env_range = env.range;
  p.range = part.range;
  p.scale = part.scale;
  p.offset = part.offset;
  p.post_rotate = part.post_rotate;
  p.frame = std::move(frame);
  p.dim = part.dim;
  p.index = part.index;
  // source_dim is recorded only together with the split offset, so the two are either both taken
  // from the env or both left unset.
  if (env.offset) {
    p.split_offset = env.offset;
    p.source_dim = env.dim;
  }
  // An index gives one value, else the declared dim counts, else the source width. This can still
  // be empty, which leaves the total width of the plan unknown.
  p.width = part.index ? std::optional<std::uint32_t>{1} : part.dim ? part.dim : S;
  p.env_encoding = E;
  p.encoding = M;
  return p;
}

}  // namespace

// Pieces are added in the order of the declared components, which fixes the order of the values.
// Each part becomes a constant, a zero fill or a bound slice, and the first refusal ends the plan.
Result<StatePlan> plan_state(const State& leaf, NodePath placement, const StateFeatures& states,
                             const UnknownRoles& unknown, std::vector<Advisory>& notes) {
  const std::string q = debug_quote(placement.to_string());
  StatePlan plan;
  for (const auto& part : leaf.components) {
    if (!part.role) {
      // A part without a role is a literal: fill is used as written, without scale or offset. With
      // no dim its width is 0 and it adds nothing to the total.
      plan.pieces.push_back(constant_piece(part.fill, part.dim.value_or(0), false));
      continue;
    }
    const std::string& role = *part.role;
    // Tested before the lookup, so the part is refused whether or not this env happens to have the
    // role.
    if (part.optional && part.encoding && std::holds_alternative<CustomEncoding>(*part.encoding))
      return fail(
          fmt::format("state role {}: a custom encoding cannot be optional (its host-side repack "
                      "has no zero form)",
                      debug_quote(role)));
    auto it = states.find(role);
    if (it == states.end()) {
      TOVREL_TRY(reject_referenced_unknown(role, placement, unknown));
      if (!part.optional)
        return fail(fmt::format("model input {} needs state role {} but the env offers {}", q,
                                debug_quote(role), quoted_keys(states)));
      auto w = zero_fill_width(part);
      if (!w)
        return fail(fmt::format(
            "model input {}: optional state role {} needs dim, index, or encoding to size its "
            "zero fill",
            q, debug_quote(role)));
      // The affine is worked out now because a constant piece carries none. Fill 0 with scale 2
      // and offset -1 gives -1, the value a reading of 0 would have after the same map.
      const double value = part.fill * part.scale.value_or(1.0) + part.offset.value_or(0.0);
      plan.pieces.push_back(constant_piece(value, *w, true));
      continue;
    }
    auto piece = TOVREL_TRY(bound_piece(part, role, it->second, notes));
    plan.pieces.push_back(std::move(piece));
  }
  // Summed in 64 bits so that large widths cannot wrap. One piece of unknown width, or a sum
  // beyond 32 bits, leaves plan.width unset. The sum covers the pieces alone; reshape and pad_to
  // do not enter it.
  std::uint64_t sum = 0;
  bool known = true;
  for (const auto& p : plan.pieces) {
    if (!p.width) {
      known = false;
      break;
    }
    sum += *p.width;
  }
  if (known && sum <= std::numeric_limits<std::uint32_t>::max())
    plan.width = static_cast<std::uint32_t>(sum);
  // Moved only after the loop, which still passes placement to reject_referenced_unknown.
  plan.placement = std::move(placement);
  plan.dtype = leaf.dtype;
  plan.reshape = leaf.reshape;
  plan.pad_to = leaf.pad_to;
  plan.container = leaf.container;
  return plan;
}

}  // namespace tovrel::adapters
