// Resolution: the strict walks, the join, one input plan per model leaf, the
// action plan and the advisories, in that order.

#include "tovrel/adapters/resolver.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "tovrel/adapters/roles.hpp"
#include "tovrel/adapters/strict.hpp"

namespace tovrel::adapters {

namespace {

using Fail = tl::unexpected<std::string>;

std::string qpath(const NodePath& p) { return quote_debug(p.to_string()); }

template <class F>
Planned<std::monostate> add_role(std::map<std::string, F>& m, const char* label, const F& feature) {
  if (!m.emplace(feature.role, feature).second)
    return Fail(fmt::format("duplicate {} role {}", label, quote_debug(feature.role)));
  return std::monostate{};
}

void sort_by_text(std::vector<Advisory>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Advisory& a, const Advisory& b) { return a.text < b.text; });
}

}  // namespace

void collect_leaves(const InputNode& node, const NodePath& path, std::vector<PlacedLeaf>& out) {
  if (const auto* leaf = node.leaf()) {
    out.push_back(PlacedLeaf{leaf, path});
  } else if (const auto* dict = node.dict()) {
    for (const auto& [key, child] : *dict) collect_leaves(child, path.push_key(key), out);
  } else {
    const auto& tuple = *node.tuple();
    for (std::size_t i = 0; i < tuple.size(); ++i) collect_leaves(tuple[i], path.push_index(i), out);
  }
}

Planned<ResolvedAdapter> resolve(const EnvTags& tags, const SpaceView& observation, const SpaceView& action,
                                 const ModelSpec& spec, bool trust_entrypoints) {
  // 1. Undeclared keys, unknown kinds left to the steps that need them.
  if (auto f = walk_obs(tags.observation, NodePath{}, false)) return Fail(std::move(*f));
  if (auto f = reject_action(tags.action.components)) return Fail(std::move(*f));
  if (auto f = walk_input(spec.input, NodePath{}, false)) return Fail(std::move(*f));
  if (auto f = reject_action(spec.output.components)) return Fail(std::move(*f));

  // 2. The join.
  auto joined = join(tags, observation, action);
  if (!joined) return Fail(std::move(joined.error().message));
  EnvFeatures& env = *joined;

  // 3. Env role maps.
  ImageFeatures images;
  StateFeatures states;
  std::map<std::string, EnvText> texts;
  for (const auto& f : env.features)
    if (const auto* x = std::get_if<EnvImage>(&f))
      if (auto r = add_role(images, "env image", *x); !r) return Fail(std::move(r.error()));
  for (const auto& f : env.features)
    if (const auto* x = std::get_if<EnvState>(&f))
      if (auto r = add_role(states, "env state", *x); !r) return Fail(std::move(r.error()));
  for (const auto& f : env.features)
    if (const auto* x = std::get_if<EnvText>(&f))
      if (auto r = add_role(texts, "env text", *x); !r) return Fail(std::move(r.error()));

  // 4. Roles carried only by leaves of unknown kind; the last one wins.
  UnknownRoles unknown;
  for (const auto& u : env.unknown)
    if (u.role) unknown[*u.role] = u.kind;

  // 5.-7. One input plan per model leaf.
  std::vector<PlacedLeaf> leaves;
  collect_leaves(spec.input, NodePath{}, leaves);
  ResolvedAdapter plan;
  plan.notes = env.advisories;
  for (const auto& placed : leaves) {
    const NodePath& path = placed.path;
    const auto* known = std::get_if<ModelLeafKnown>(placed.leaf);
    if (!known)
      return Fail(fmt::format("model input {} is of unrecognized kind {}; upgrade the runtime", qpath(path),
                              quote_debug(std::get<UnknownLeaf>(*placed.leaf).kind)));
    if (const auto* image = std::get_if<Image>(known)) {
      auto p = plan_image(*image, path, images, unknown);
      if (!p) return Fail(std::move(p.error()));
      plan.inputs.emplace_back(std::move(*p));
    } else if (const auto* state = std::get_if<State>(known)) {
      auto p = plan_state(*state, path, states, unknown, plan.notes);
      if (!p) return Fail(std::move(p.error()));
      plan.inputs.emplace_back(std::move(*p));
    } else if (const auto* text = std::get_if<Text>(known)) {
      TextPlan t{path, std::nullopt, text->fill, text->container};
      if (auto it = texts.find(text->role); it != texts.end()) {
        t.source = it->second.path;
      } else {
        if (auto m = reject_referenced_unknown(text->role, path, unknown)) return Fail(std::move(*m));
        if (!text->fill)
          return Fail(fmt::format("model input {} needs text role {} but the env offers {} and no fill is set",
                                  qpath(path), quote_debug(text->role), quoted_keys(texts)));
      }
      plan.inputs.emplace_back(std::move(t));
    } else {
      const auto& custom = std::get<Custom>(*known);
      if (!trust_entrypoints)
        return Fail(fmt::format("custom input {} references entrypoint {}; pass resolve(..., "
                                "trust_entrypoints=True) to allow importing it",
                                qpath(path), quote_debug(custom.transform)));
      plan.inputs.emplace_back(CustomPlan{path, path.to_string(), custom.transform});
    }
  }

  // 8. Env leaves of unknown kind that no model input needs.
  for (const auto& u : env.unknown)
    plan.dropped.push_back(
        {AdvisoryTier::Info,
         fmt::format("env feature {} (role {}): unrecognized kind {}; ignored (no model input requires it)",
                     qpath(u.path), quote_debug(u.role ? *u.role : std::string("<none>")), quote_debug(u.kind))});

  // 9. The action.
  auto act = plan_action(spec.output, env.action, plan.notes);
  if (!act) return Fail(std::move(act.error()));
  plan.action = std::move(*act);

  // 10.-11. Model roles this env lacks, declared neither registered nor x/.
  std::set<std::string> missing;
  for (const auto& placed : leaves) {
    const auto* known = std::get_if<ModelLeafKnown>(placed.leaf);
    if (!known) continue;
    if (const auto* image = std::get_if<Image>(known)) {
      if (!images.count(image->role)) missing.insert(image->role);
    } else if (const auto* state = std::get_if<State>(known)) {
      for (const auto& part : state->components)
        if (part.role && !states.count(*part.role)) missing.insert(*part.role);
    } else if (const auto* text = std::get_if<Text>(known)) {
      if (!texts.count(text->role)) missing.insert(text->role);
    }
  }
  for (const auto& role : missing)
    if (!role.starts_with("x/") && !role_def(role))
      plan.dropped.push_back(
          {AdvisoryTier::Info,
           fmt::format("model declares ad-hoc role {} that this env does not: an ad-hoc role matches only on the "
                       "exact string, so it resolves to a fill here -- use a registered role, or the {} namespace to "
                       "mark it intentionally non-standard",
                       quote_debug(role), quote_debug("x/"))});

  // 12. What the finished input plans imply.
  for (const auto& input : plan.inputs) {
    if (const auto* image = std::get_if<ImagePlan>(&input)) {
      if (image->role_substitution)
        plan.dropped.push_back(
            {AdvisoryTier::Caution,
             fmt::format("model input {}: no env camera has role {}; bound to the env's                  only camera "
                         "({}) instead -- declare the matching role on one                  side to silence this",
                         qpath(image->placement), quote_debug(image->role_substitution->first),
                         quote_debug(image->role_substitution->second))});
    } else if (const auto* state = std::get_if<StatePlan>(&input)) {
      const bool no_op_range = std::any_of(state->pieces.begin(), state->pieces.end(), [](const StatePiece& p) {
        return std::holds_alternative<FeatureSource>(p.source) && p.range && !p.env_range;
      });
      if (no_op_range)
        plan.dropped.push_back({AdvisoryTier::Info,
                                fmt::format("model input {}: a state range is set but the env feature is unbounded, so "
                                            "the range is a no-op (it remaps an env range, it does not clamp)",
                                            qpath(state->placement))});
      const bool range_and_affine = std::any_of(state->pieces.begin(), state->pieces.end(), [](const StatePiece& p) {
        return p.range && (p.scale || p.offset);
      });
      if (range_and_affine)
        plan.dropped.push_back({AdvisoryTier::Info,
                                fmt::format("model input {}: a state part sets both range and scale/offset; the range "
                                            "map runs first and the affine applies to its result",
                                            qpath(state->placement))});
    }
  }

  // 13. Action ranges with nothing to remap into.
  for (const auto& s : plan.action.segments)
    if (s.model_range && !s.env_range)
      plan.dropped.push_back(
          {AdvisoryTier::Info,
           fmt::format("model action (role {}): a range is set but the env actuator is unbounded, so the range is a "
                       "no-op (it remaps into an env range, it does not clamp)",
                       quote_debug(s.role ? *s.role : std::string("?")))});

  // 14.
  sort_by_text(plan.dropped);
  sort_by_text(plan.notes);

  // 15. Frame windows.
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
    s.span = image->offsets ? static_cast<std::uint32_t>(1 - static_cast<std::int64_t>(image->offsets->front()))
                            : image->stack;
    s.stack_pad = image->stack_pad;
    plan.stacked.push_back(std::move(s));
  }
  return plan;
}

}  // namespace tovrel::adapters
