// Resolution: the strict walks, the join, one input plan per model leaf, the
// action plan and the advisories, in that order.

#include "tovrel/adapters/resolver.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "tovrel/adapters/roles.hpp"
#include "tovrel/adapters/strict.hpp"
#include "tovrel/base/try.hpp"

namespace tovrel::adapters {

namespace {

std::string role_path(const NodePath& p) { return debug_quote(p.to_string()); }

// emplace leaves an existing entry alone and reports false, so a second feature with the same role
// is refused rather than replacing the first.
template <class F>
Result<void> add_role(std::map<std::string, F>& m, const char* label, const F& feature) {
  if (!m.emplace(feature.role, feature).second)
    return fail(fmt::format("duplicate {} role {}", label, debug_quote(feature.role)));
  return {};
}

// Orders the advisories by their text, so the result does not depend on which step found them
// first. The stable sort keeps entries with equal text in their order of arrival.
void sort_by_text(std::vector<Advisory>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const Advisory& a, const Advisory& b) { return a.text < b.text; });
}

// The env's features by role, per kind.
struct EnvRoles {
  // Each kind has its own map, so an image and a state may share a role name; only a repeat within
  // one kind is a duplicate.
  ImageFeatures images;
  StateFeatures states;
  std::map<std::string, EnvText> texts;
};

// Undeclared keys on either side; unknown kinds are left to the steps that need them.
Result<void> check_declarations(const EnvTags& tags, const ModelSpec& spec) {
  // The env side is walked before the model side, so when both hold undeclared keys the env's
  // refusal is the one reported.
  TOVREL_TRY(walk_obs(tags.observation, NodePath{}, false));
  TOVREL_TRY(reject_action(tags.action.components));
  TOVREL_TRY(walk_input(spec.input, NodePath{}, false));
  TOVREL_TRY(reject_action(spec.output.components));
  return {};
}

// Images first, then states, then texts: the first duplicate in that order is the refusal.
Result<EnvRoles> index_env_roles(const EnvFeatures& env) {
  EnvRoles roles;
  for (const auto& f : env.features)
    if (const auto* x = std::get_if<EnvImage>(&f))
      TOVREL_TRY(add_role(roles.images, "env image", *x));
  for (const auto& f : env.features)
    if (const auto* x = std::get_if<EnvState>(&f))
      TOVREL_TRY(add_role(roles.states, "env state", *x));
  for (const auto& f : env.features)
    if (const auto* x = std::get_if<EnvText>(&f)) TOVREL_TRY(add_role(roles.texts, "env text", *x));
  return roles;
}

// Roles carried only by env leaves of unknown kind; the last one wins.
UnknownRoles unknown_roles(const EnvFeatures& env) {
  UnknownRoles unknown;
  // Leaves without a role are skipped here, as no model input could ask for them by role;
  // note_unrequired_unknowns still lists them.
  for (const auto& u : env.unknown)
    if (u.role) unknown[*u.role] = u.kind;
  return unknown;
}

Result<TextPlan> plan_text(const Text& text, const NodePath& path, const EnvRoles& roles,
                           const UnknownRoles& unknown) {
  // The fill is kept in the plan even when the env has the role; only source tells whether the
  // text is bound.
  TextPlan t{path, std::nullopt, text.fill, text.container};
  if (auto it = roles.texts.find(text.role); it != roles.texts.end()) {
    t.source = it->second.path;
    return t;
  }
  // Checked before the fill, so that a declared fill does not hide a role the env carries under an
  // unrecognized kind.
  TOVREL_TRY(reject_referenced_unknown(text.role, path, unknown));
  if (!text.fill)
    return fail(
        fmt::format("model input {} needs text role {} but the env offers {} and no fill is set",
                    role_path(path), debug_quote(text.role), quoted_keys(roles.texts)));
  return t;
}

// One input plan per model leaf, in leaf order.
Result<void> plan_inputs(const std::vector<PlacedLeaf>& leaves, const EnvRoles& roles,
                         const UnknownRoles& unknown, bool trust_entrypoints,
                         ResolvedAdapter& plan) {
  // Each leaf adds exactly one plan or ends the whole resolution, so on success plan.inputs lines
  // up with leaves index by index. A failure leaves plan half filled, and resolve then returns
  // only the error.
  for (const auto& placed : leaves) {
    const NodePath& path = placed.path;
    const auto* known = std::get_if<ModelLeafKnown>(placed.leaf);
    if (!known)
      return fail(fmt::format("model input {} is of unrecognized kind {}; upgrade the runtime",
                              role_path(path),
                              debug_quote(std::get<UnknownLeaf>(*placed.leaf).kind)));
    if (const auto* image = std::get_if<Image>(known)) {
      plan.inputs.emplace_back(TOVREL_TRY(plan_image(*image, path, roles.images, unknown)));
    } else if (const auto* state = std::get_if<State>(known)) {
      plan.inputs.emplace_back(
          TOVREL_TRY(plan_state(*state, path, roles.states, unknown, plan.notes)));
    } else if (const auto* text = std::get_if<Text>(known)) {
      plan.inputs.emplace_back(TOVREL_TRY(plan_text(*text, path, roles, unknown)));
    } else {
      // Reached for whatever is left after the three kinds above. std::get throws if a new kind is
      // added to ModelLeafKnown without its own branch.
      const auto& custom = std::get<Custom>(*known);
      // A custom input names code to import, so it needs the caller's explicit consent. The
      // refusal comes at planning, where the entrypoint is only carried as text.
      if (!trust_entrypoints)
        return fail(
            fmt::format("custom input {} references entrypoint {}; pass resolve(..., "
                        "trust_entrypoints=True) to allow importing it",
                        role_path(path), debug_quote(custom.transform)));
      plan.inputs.emplace_back(CustomPlan{path, path.to_string(), custom.transform});
    }
  }
  return {};
}

// Env leaves of unknown kind that no model input needs.
void note_unrequired_unknowns(const EnvFeatures& env, ResolvedAdapter& plan) {
  // Relies on plan_inputs having succeeded first: the planners pass each role they cannot find to
  // reject_referenced_unknown before falling back to anything else.
  for (const auto& u : env.unknown)
    plan.dropped.push_back(
        {AdvisoryTier::Info,
         fmt::format(
             "env feature {} (role {}): unrecognized kind {}; ignored (no model input requires it)",
             role_path(u.path), debug_quote(u.role ? *u.role : std::string("<none>")),
             debug_quote(u.kind))});
}

// Model roles this env lacks that are neither registered nor in the x/ namespace.
void note_adhoc_roles(const std::vector<PlacedLeaf>& leaves, const EnvRoles& roles,
                      ResolvedAdapter& plan) {
  // A set, so a role missing from several inputs gives one note. Each role is looked up in the map
  // of its own kind: a model image role is still missing if the env has that name only as a state.
  std::set<std::string> missing;
  for (const auto& placed : leaves) {
    const auto* known = std::get_if<ModelLeafKnown>(placed.leaf);
    if (!known) continue;
    if (const auto* image = std::get_if<Image>(known)) {
      if (!roles.images.count(image->role)) missing.insert(image->role);
    } else if (const auto* state = std::get_if<State>(known)) {
      for (const auto& part : state->components)
        if (part.role && !roles.states.count(*part.role)) missing.insert(*part.role);
    } else if (const auto* text = std::get_if<Text>(known)) {
      if (!roles.texts.count(text->role)) missing.insert(text->role);
    }
  }
  // At this point such a role can only have become a fill, as the message says: plan_image lends
  // the only camera just to registered or x/ roles, and a missing role without a fallback has
  // already ended the resolution.
  for (const auto& role : missing)
    if (!role.starts_with("x/") && !role_def(role))
      plan.dropped.push_back(
          {AdvisoryTier::Info, fmt::format("model declares ad-hoc role {} that this env does not: "
                                           "an ad-hoc role matches only on the "
                                           "exact string, so it resolves to a fill here -- use a "
                                           "registered role, or the {} namespace to "
                                           "mark it intentionally non-standard",
                                           debug_quote(role), debug_quote("x/"))});
}

// What the finished input plans imply: a substituted camera, state ranges that do nothing or
// combine with an affine map.
void note_input_effects(ResolvedAdapter& plan) {
  // Reads the finished plans and not the model leaves, so it must run after plan_inputs. any_of
  // limits each state input to one note of each sort, however many of its pieces match.
  for (const auto& input : plan.inputs) {
    if (const auto* image = std::get_if<ImagePlan>(&input)) {
      if (image->role_substitution)
        plan.dropped.push_back(
            {AdvisoryTier::Caution,
             fmt::format(
                 "model input {}: no env camera has role {}; bound to the env's only camera "
                 "({}) instead -- declare the matching role on one side to silence this",
                 role_path(image->placement), debug_quote(image->role_substitution->first),
                 debug_quote(image->role_substitution->second))});
    } else if (const auto* state = std::get_if<StatePlan>(&input)) {
      const bool no_op_range =
          std::any_of(state->pieces.begin(), state->pieces.end(), [](const StatePiece& p) {
            // Constant pieces are left out because they have no env range to remap. For a bound
            // piece, range is the model side and env_range the source side, and the map needs
            // both.
            return std::holds_alternative<FeatureSource>(p.source) && p.range && !p.env_range;
          });
      if (no_op_range)
        plan.dropped.push_back(
            {AdvisoryTier::Info,
             fmt::format(
                 "model input {}: a state range is set but the env feature is unbounded, so "
                 "the range is a no-op (it remaps an env range, it does not clamp)",
                 role_path(state->placement))});
      const bool range_and_affine =
          std::any_of(state->pieces.begin(), state->pieces.end(),
                      [](const StatePiece& p) { return p.range && (p.scale || p.offset); });
      if (range_and_affine)
        plan.dropped.push_back(
            {AdvisoryTier::Info,
             fmt::format("model input {}: a state part sets both range and scale/offset; the range "
                         "map runs first and the affine applies to its result",
                         role_path(state->placement))});
    }
  }
}

// Action ranges with nothing to remap into.
void note_unbounded_action_ranges(ResolvedAdapter& plan) {
  for (const auto& s : plan.action.segments)
    if (s.model_range && !s.env_range)
      plan.dropped.push_back(
          {AdvisoryTier::Info, fmt::format("model action (role {}): a range is set but the env "
                                           "actuator is unbounded, so the range is a "
                                           "no-op (it remaps into an env range, it does not clamp)",
                                           debug_quote(s.role ? *s.role : std::string("?")))});
}

// The frame windows of the image inputs that stack two frames or more.
void place_frame_windows(ResolvedAdapter& plan) {
  // Goes by index because the stored plan_index must find the same input again. Inputs must not be
  // reordered, inserted or removed after this step.
  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    const auto* image = std::get_if<ImagePlan>(&plan.inputs[i]);
    if (!image || image->stack < 2) continue;
    StackedPlacement s;
    s.path = image->placement;
    s.key = image->placement.to_string();
    s.offsets = image->offsets;
    s.plan_index = i;
    s.frame_bytes = image->frame_bytes;
    s.stack = image->stack;
    // The number of consecutive frames to keep. Offsets [-6, -3, 0] give 1 - (-6) = 7 for a stack
    // of 3; a stack of 4 without offsets gives 4. stack_window has already made sure that offsets
    // are non-empty and start at 0 or below, so front() is valid and the cast cannot go negative.
    s.span =
        image->offsets
            ? static_cast<std::uint32_t>(1 - static_cast<std::int64_t>(image->offsets->front()))
            : image->stack;
    s.stack_pad = image->stack_pad;
    plan.stacked.push_back(std::move(s));
  }
}

}  // namespace

// Walks the input tree depth first, so leaves come out in dict and tuple order, and an empty
// container adds none. A bare leaf at the root gets the path passed in.
void collect_leaves(const InputNode& node, const NodePath& path, std::vector<PlacedLeaf>& out) {
  if (const auto* leaf = node.leaf()) {
    // Stores a pointer to the leaf, not a copy: the spec must outlive the list and stay unchanged
    // while it is in use.
    out.push_back(PlacedLeaf{leaf, path});
  } else if (const auto* dict = node.dict()) {
    for (const auto& [key, child] : *dict) collect_leaves(child, path.push_key(key), out);
  } else {
    // A node that is neither leaf nor dict is taken to be a tuple and dereferenced without a test,
    // so a new node kind needs a branch above.
    const auto& tuple = *node.tuple();
    for (std::size_t i = 0; i < tuple.size(); ++i)
      collect_leaves(tuple[i], path.push_index(i), out);
  }
}

// Runs the steps in a fixed order, each relying on the one before, and returns the first refusal.
// Everything after plan_action only adds advisories or windows and cannot fail.
Result<ResolvedAdapter> resolve(const EnvTags& tags, const SpaceView& observation,
                                const SpaceView& action, const ModelSpec& spec,
                                bool trust_entrypoints) {
  TOVREL_TRY(check_declarations(tags, spec));
  const EnvFeatures env = TOVREL_TRY(join(tags, observation, action));
  const EnvRoles roles = TOVREL_TRY(index_env_roles(env));
  const UnknownRoles unknown = unknown_roles(env);

  std::vector<PlacedLeaf> leaves;
  collect_leaves(spec.input, NodePath{}, leaves);
  ResolvedAdapter plan;
  // The env's own advisories go in first by assignment; plan_inputs and plan_action add to the
  // same list, so assigning later would lose theirs.
  plan.notes = env.advisories;
  TOVREL_TRY(plan_inputs(leaves, roles, unknown, trust_entrypoints, plan));
  note_unrequired_unknowns(env, plan);
  plan.action = TOVREL_TRY(plan_action(spec.output, env.action, plan.notes));
  note_adhoc_roles(leaves, roles, plan);
  note_input_effects(plan);
  note_unbounded_action_ranges(plan);
  // Both lists are sorted only once every step that writes to them has run.
  sort_by_text(plan.dropped);
  sort_by_text(plan.notes);
  place_frame_windows(plan);
  return plan;
}

}  // namespace tovrel::adapters
