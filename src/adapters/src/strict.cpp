/*
 * Gates that refuse environment tags or a model spec holding unrecognized fields and kinds,
 * unsanctioned roles, or roles without the frame or reference they need. Each gate has an env and
 * a model form; both walk the tree of observations or inputs first and the action components after
 * it, and stop at the first failure. The walks share `walk_tree` and differ in the test they run
 * at a leaf. Nothing is changed or remembered, so the gates can run in any order, but only the
 * unknowns gate reports leaves of unknown kind, as the role and frame walks pass over them.
 */
#include "tovrel/adapters/strict.hpp"

#include <fmt/format.h>

#include "tovrel/adapters/roles.hpp"
#include "tovrel/base/try.hpp"

namespace tovrel::adapters {

namespace {

std::string quoted_path(const NodePath& p) { return debug_quote(p.to_string()); }
std::string feature_loc(const NodePath& p) { return "feature " + quoted_path(p); }

// Depth-first over a tree: dict children in key order, tuple children in
// order; the first finding of `at_leaf` ends the walk.
template <class Leaf, class AtLeaf>
Result<void> walk_tree(const Node<Leaf>& node, const NodePath& path, const AtLeaf& at_leaf) {
  if (const auto* l = node.leaf()) return at_leaf(*l, path);
  if (const auto* d = node.dict()) {
    // The path is const and each child gets an extended one, so siblings start from the same
    // parent path and a failure names the exact leaf. An empty dict or tuple passes.
    for (const auto& [k, child] : *d) TOVREL_TRY(walk_tree(child, path.push_key(k), at_leaf));
    return {};
  }
  // A node that is neither leaf nor dict must be a tuple, as the pointer is dereferenced without a
  // test.
  const auto& t = *node.tuple();
  for (std::size_t i = 0; i < t.size(); ++i)
    TOVREL_TRY(walk_tree(t[i], path.push_index(i), at_leaf));
  return {};
}

// Just Forbid gets its own wording, because the `x/` escape is no way out there. Passthrough never
// needs a hint, since `role_test` passes it before a message is built.
const char* policy_hint(RolePolicy p) {
  return p == RolePolicy::Forbid ? "use a blessed role (this gate forbids every unregistered role, "
                                   "including the `x/` escape)"
                                 : "use a blessed role, or the `x/` escape namespace for an "
                                   "intentionally non-standard one";
}

Result<void> role_test(const std::string& role, RolePolicy policy, const std::string& location) {
  // Starts as a refusal, so a policy value that no case handles fails instead of slipping through.
  bool pass = false;
  switch (policy) {
    case RolePolicy::Passthrough:
      pass = true;
      break;
    case RolePolicy::Strict:
      // The prefix is tested before the table: "x/foo" passes here though it is not registered,
      // while under Forbid the same role fails. The bare "x/" counts as escaped too.
      pass = (role.size() >= 2 && role.compare(0, 2, "x/") == 0) || role_def(role);
      break;
    case RolePolicy::Forbid:
      pass = role_def(role) != nullptr;
      break;
  }
  if (pass) return {};
  return fail(fmt::format("{} declares unregistered role {}; {}", location, debug_quote(role),
                          policy_hint(policy)));
}

// Always a failure, typed as a result so that the tests can return it directly. `list` is only
// text for the message.
Result<void> missing_msg(const std::string& location, const std::string& role, const char* what,
                         const char* list) {
  return fail(fmt::format("{} declares role {} without a {}; this gate requires one of {}",
                          location, debug_quote(role), what, list));
}

Result<void> frame_test(const std::string& role, const std::optional<std::string>& frame,
                        const std::string& location) {
  // Roles outside the table, such as those under `x/`, have no definition and so pass without a
  // frame. For registered roles only the presence of a frame is tested: "proprio/eef_pos" with no
  // frame fails.
  const RoleDef* def = role_def(role);
  if (def && def->needs_frame && !frame)
    return missing_msg(location, role, "frame", "[\"world\", \"robot_base\"]");
  return {};
}

Result<void> reference_test(const std::string& role, const std::optional<std::string>& reference,
                            const std::string& location) {
  // Same pattern as `frame_test`, but for the roles that are relative to something:
  // "action/delta_eef_pos" needs a reference, while "action/eef_pos" needs a frame instead.
  const RoleDef* def = role_def(role);
  if (def && def->needs_reference && !reference)
    return missing_msg(location, role, "reference", "[\"current\", \"target\"]");
  return {};
}

}  // namespace

// Matches the lower-case names exactly; anything else, "Strict" included, gives nullopt and leaves
// the choice of a fallback or an error to the caller.
std::optional<RolePolicy> role_policy_from_name(std::string_view name) {
  if (name == "passthrough") return RolePolicy::Passthrough;
  if (name == "strict") return RolePolicy::Strict;
  if (name == "forbid") return RolePolicy::Forbid;
  return std::nullopt;
}

// These prefixes are for field names. They are separate from the `x/` prefix of roles, which
// `role_test` handles, so a field named "x/foo" is not ignorable.
bool is_ignorable_key(std::string_view key) {
  return key.starts_with("x-") || key.starts_with("ext.");
}

// Reports the first field that is not ignorable, in the order of the container; later ones show up
// only once that one is gone. No fields, or only ignorable ones, pass.
Result<void> bare_field_at(const UnrecognizedFields& fields, std::string_view location) {
  for (const auto& [k, v] : fields)
    if (!is_ignorable_key(k))
      return fail(
          fmt::format("{} declares unrecognized field {}; upgrade the runtime or drop the field "
                      "(or prefix it `x-` to mark it "
                      "ignorable)",
                      location, debug_quote(k)));
  return {};
}

Result<void> bare_field(const UnrecognizedFields& fields, const NodePath& path) {
  return bare_field_at(fields, feature_loc(path));
}

// Builds the text only; the callers wrap it in a failure. `tree` says which side the path belongs
// to, as the path alone does not.
std::string unknown_kind_msg(std::string_view tree, std::string_view kind, const NodePath& path) {
  return fmt::format(
      "{} {} declares unrecognized kind {}; this core cannot build it (upgrade the runtime, or "
      "this spec cannot be "
      "published here)",
      tree, quoted_path(path), debug_quote(kind));
}

// ------------------------------------------------------------- unknowns

Result<void> walk_obs(const ObsNode& node, const NodePath& root, bool report_unknown_kinds) {
  return walk_tree(node, root, [&](const ObsLeaf& leaf, const NodePath& path) -> Result<void> {
    if (const auto* u = std::get_if<UnknownTag>(&leaf)) {
      // With the flag off, an unknown kind passes here and its own contents are not looked at.
      if (report_unknown_kinds) return fail(unknown_kind_msg("observation", u->kind, path));
      return {};
    }
    return std::visit(
        [&](const auto& rec) -> Result<void> {
          using T = std::decay_t<decltype(rec)>;
          // A split layout is checked entry by entry, with the zero-based index in the location,
          // so the second entry reads as field[1] after the feature path.
          if constexpr (std::is_same_v<T, SplitLayout>) {
            for (std::size_t i = 0; i < rec.fields.size(); ++i)
              TOVREL_TRY(bare_field_at(rec.fields[i].unrecognized_fields,
                                       fmt::format("{} field[{}]", feature_loc(path), i)));
            return {};
          } else {
            return bare_field(rec.unrecognized_fields, path);
          }
        },
        std::get<ObsLeafKnown>(leaf));
  });
}

Result<void> walk_input(const InputNode& node, const NodePath& root, bool report_unknown_kinds) {
  return walk_tree(node, root, [&](const ModelLeaf& leaf, const NodePath& path) -> Result<void> {
    if (const auto* u = std::get_if<UnknownLeaf>(&leaf)) {
      if (report_unknown_kinds) return fail(unknown_kind_msg("model input", u->kind, path));
      return {};
    }
    return std::visit(
        [&](const auto& rec) -> Result<void> {
          using T = std::decay_t<decltype(rec)>;
          // The leaf's own fields come before those of its components, so if both hold an
          // unrecognized field the leaf's is the one reported.
          TOVREL_TRY(bare_field(rec.unrecognized_fields, path));
          if constexpr (std::is_same_v<T, State>) {
            for (std::size_t i = 0; i < rec.components.size(); ++i)
              TOVREL_TRY(bare_field_at(rec.components[i].unrecognized_fields,
                                       fmt::format("{} part[{}]", feature_loc(path), i)));
          }
          return {};
        },
        std::get<ModelLeafKnown>(leaf));
  });
}

Result<void> reject_action(const std::vector<Actuator>& components) {
  for (std::size_t i = 0; i < components.size(); ++i) {
    const auto& a = components[i];
    // "opaque" stands in for a missing role in the message only; the component itself stays
    // without one.
    const std::string loc = fmt::format("action component[{}] (role {})", i,
                                        debug_quote(a.role ? *a.role : std::string("opaque")));
    TOVREL_TRY(bare_field_at(a.unrecognized_fields, loc));
  }
  return {};
}

Result<void> reject_unknowns_env(const EnvTags& tags) {
  // Unknown kinds are reported here, so the call fails on an unknown observation leaf before any
  // action component is looked at.
  TOVREL_TRY(walk_obs(tags.observation, NodePath{}, true));
  return reject_action(tags.action.components);
}

Result<void> reject_unknowns_model(const ModelSpec& spec) {
  TOVREL_TRY(walk_input(spec.input, NodePath{}, true));
  return reject_action(spec.output.components);
}

// ------------------------------------------------------------- roles

Result<void> walk_obs_roles(const ObsNode& node, const NodePath& root, RolePolicy policy) {
  return walk_tree(node, root, [&](const ObsLeaf& leaf, const NodePath& path) -> Result<void> {
    const auto* known = std::get_if<ObsLeafKnown>(&leaf);
    // An unknown leaf has no role that could be tested, so it passes here.
    if (!known) return {};
    const std::string loc = "observation " + quoted_path(path);
    return std::visit(
        [&](const auto& rec) -> Result<void> {
          using T = std::decay_t<decltype(rec)>;
          if constexpr (std::is_same_v<T, SplitLayout>) {
            // Fields without a role are skipped. All fields share the location of the leaf, so it
            // is the role quoted in the message that tells which field failed.
            for (const auto& f : rec.fields)
              if (f.role) TOVREL_TRY(role_test(*f.role, policy, loc));
            return {};
          } else {
            return role_test(rec.role, policy, loc);
          }
        },
        *known);
  });
}

Result<void> walk_input_roles(const InputNode& node, const NodePath& root, RolePolicy policy) {
  return walk_tree(node, root, [&](const ModelLeaf& leaf, const NodePath& path) -> Result<void> {
    const auto* known = std::get_if<ModelLeafKnown>(&leaf);
    if (!known) return {};
    const std::string loc = "model input " + quoted_path(path);
    if (const auto* img = std::get_if<Image>(known)) return role_test(img->role, policy, loc);
    if (const auto* txt = std::get_if<Text>(known)) return role_test(txt->role, policy, loc);
    // A state has no single role: each component may carry its own, and those without one pass.
    // Known leaves other than images, texts and states pass untested.
    if (const auto* st = std::get_if<State>(known)) {
      for (const auto& p : st->components)
        if (p.role) TOVREL_TRY(role_test(*p.role, policy, loc));
    }
    return {};
  });
}

// Components without a role are allowed under every policy, Forbid included; only a role that is
// present can be refused.
Result<void> reject_action_roles(const std::vector<Actuator>& components, RolePolicy policy) {
  for (std::size_t i = 0; i < components.size(); ++i)
    if (components[i].role)
      TOVREL_TRY(role_test(*components[i].role, policy, fmt::format("action component[{}]", i)));
  return {};
}

Result<void> reject_unsanctioned_roles_env(const EnvTags& tags, RolePolicy policy) {
  // Under Passthrough the walk still runs, but each role test succeeds.
  TOVREL_TRY(walk_obs_roles(tags.observation, NodePath{}, policy));
  return reject_action_roles(tags.action.components, policy);
}

Result<void> reject_unsanctioned_roles_model(const ModelSpec& spec, RolePolicy policy) {
  TOVREL_TRY(walk_input_roles(spec.input, NodePath{}, policy));
  return reject_action_roles(spec.output.components, policy);
}

// ------------------------------------------------------------- frames

Result<void> walk_obs_frames(const ObsNode& node, const NodePath& root) {
  return walk_tree(node, root, [&](const ObsLeaf& leaf, const NodePath& path) -> Result<void> {
    const auto* known = std::get_if<ObsLeafKnown>(&leaf);
    if (!known) return {};
    const std::string loc = "observation " + quoted_path(path);
    // Only state tags and the fields of split layouts are tested for frames; other known leaves
    // pass, whatever their role.
    if (const auto* st = std::get_if<StateTag>(known)) return frame_test(st->role, st->frame, loc);
    if (const auto* sp = std::get_if<SplitLayout>(known)) {
      for (const auto& f : sp->fields)
        if (f.role) TOVREL_TRY(frame_test(*f.role, f.frame, loc));
    }
    return {};
  });
}

Result<void> walk_input_frames(const InputNode& node, const NodePath& root) {
  return walk_tree(node, root, [&](const ModelLeaf& leaf, const NodePath& path) -> Result<void> {
    const auto* known = std::get_if<ModelLeafKnown>(&leaf);
    if (!known) return {};
    // States are the only inputs whose parts are tested for a frame.
    if (const auto* st = std::get_if<State>(known)) {
      const std::string loc = "model input " + quoted_path(path);
      for (const auto& p : st->components)
        if (p.role) TOVREL_TRY(frame_test(*p.role, p.frame, loc));
    }
    return {};
  });
}

Result<void> reject_unframed_action(const std::vector<Actuator>& components) {
  for (std::size_t i = 0; i < components.size(); ++i) {
    const auto& a = components[i];
    // Without a role there is no table row to demand a frame or a reference.
    if (!a.role) continue;
    const std::string loc = fmt::format("action component[{}]", i);
    TOVREL_TRY(frame_test(*a.role, a.frame, loc));
    // Only action components are tested for a reference; the two tree walks test frames alone. The
    // frame test runs first, so a role needing both would report the frame.
    TOVREL_TRY(reference_test(*a.role, a.reference, loc));
  }
  return {};
}

Result<void> reject_unframed_roles_env(const EnvTags& tags, bool require_frames) {
  // Turns off the whole gate, the reference test on actions included, not just the frame tests.
  if (!require_frames) return {};
  TOVREL_TRY(walk_obs_frames(tags.observation, NodePath{}));
  return reject_unframed_action(tags.action.components);
}

Result<void> reject_unframed_roles_model(const ModelSpec& spec, bool require_frames) {
  // As in the env form, false also skips the reference test on the output components.
  if (!require_frames) return {};
  TOVREL_TRY(walk_input_frames(spec.input, NodePath{}));
  return reject_unframed_action(spec.output.components);
}

}  // namespace tovrel::adapters
