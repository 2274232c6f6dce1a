// Matching the model's action declaration to the env's, component by
// component through their roles.

#include <limits>

#include <fmt/format.h>

#include "tovrel/adapters/resolver.hpp"
#include "tovrel/adapters/roles.hpp"

namespace tovrel::adapters {

namespace {

// Reduces an encoding to the rotation it amounts to. A custom encoding counts as its base, so it
// can be compared with a plain one on the other side.
std::optional<RotationEncoding> rotation_of(const std::optional<SingleEncoding>& e) {
  if (!e) return std::nullopt;
  if (const auto* r = std::get_if<RotationEncoding>(&*e)) return *r;
  return std::get<CustomEncoding>(*e).base;
}

// A range declared on one side only counts as a difference. Two absent ranges are equal.
bool ranges_differ(const std::optional<Range>& a, const std::optional<Range>& b) {
  if (a.has_value() != b.has_value()) return true;
  if (!a) return false;
  return !(a->min == b->min) || !(a->max == b->max);
}

// Where a role begins in the model output, with a borrowed pointer to its declaration. The model
// action must outlive the entry.
struct ModelEntry {
  std::uint32_t start;
  const Actuator* component;
};

// Checks one role declared by both sides, model component M against env component e, and then
// builds the segment that links them. Nothing is built until every check has passed.
Result<ActionSegment> slice_segment(const std::string& role, const ModelEntry& m, const Actuator& e,
                                    std::vector<Advisory>& notes) {
  const Actuator& M = *m.component;
  const std::string q = debug_quote(role);
  // Roles missing from the role table, or without a fixed width, skip this check.
  if (const RoleDef* def = role_def(role))
    if (const auto* fixed = std::get_if<WidthFixed>(&def->width_law); fixed && fixed->dim != M.dim)
      return fail(
          fmt::format("action role {}: model declares {} dims but the role is {}-D by convention",
                      q, M.dim, fixed->dim));
  if (M.encoding)
    if (const auto* custom = std::get_if<CustomEncoding>(&*M.encoding)) {
      // The model's custom values have to be brought to the base encoding, which is the form
      // compared with the env below.
      if (!custom->to_base)
        return fail(fmt::format("action role {}: an action custom encoding needs to_base", q));
      if (width(custom->base) != M.dim)
        return fail(fmt::format(
            "action role {}: a custom encoding preserves its base width {} but the actuator "
            "declares dim {}",
            q, width(custom->base), M.dim));
    }
  const auto me = rotation_of(M.encoding);
  const auto ee = rotation_of(e.encoding);
  // Three cases follow. With equal encodings, or none on either side, the dims must match. With
  // one side undeclared there is nothing to convert from or to, so it fails. With two different
  // encodings the dims may differ, but each must equal the width of its own encoding.
  if (me.has_value() == ee.has_value() && (!me || *me == *ee)) {
    if (M.dim != e.dim)
      return fail(fmt::format("action role {}: model outputs {} dims but the env expects {}", q,
                              M.dim, e.dim));
  } else if (!me || !ee) {
    return fail(fmt::format(
        "action role {}: cannot convert encoding {} to {}; both sides must declare a rotation "
        "encoding",
        q, quoted_encoding(me), quoted_encoding(ee)));
  } else if (M.dim != width(*me) || e.dim != width(*ee)) {
    return fail(fmt::format("action role {}: dims {}->{} do not match encodings {}->{}", q, M.dim,
                            e.dim, quoted_encoding(me), quoted_encoding(ee)));
  }
  if (M.clip)
    return fail(fmt::format(
        "action role {}: clip is an env-side clamp; declare it on the env actuator", q));
  // A threshold on either side needs binary on at least one side, the same either-side rule that
  // sets s.binary below.
  if (!e.binary && ((e.threshold && !M.binary) || (M.threshold && !M.binary)))
    return fail(
        fmt::format("action role {}: threshold requires a binary component (set binary=true)", q));
  if (e.clip && !e.range)
    return fail(
        fmt::format("action role {}: clip=true clamps to range, but no range is declared", q));

  // These may append advisories, so they come after the checks above. A role refused there adds
  // none.
  auto frame = TOVREL_TRY(check_geometry(GeometryKind::Frame, role, e.frame, M.frame, notes));
  auto reference =
      TOVREL_TRY(check_geometry(GeometryKind::Reference, role, e.reference, M.reference, notes));

  ActionSegment s;
  s.start = m.start;
  // The end is exclusive: a start of 6 with dim 1 covers column 6 and gives 6 to 7.
  s.end = m.start + M.dim;
  s.role = role;
  // Equal ranges are left out of the segment. If they differ, both sides are copied, and one of
  // them may be empty.
  if (ranges_differ(M.range, e.range)) {
    s.model_range = M.range;
    s.env_range = e.range;
  }
  s.model_scale = M.scale;
  s.model_threshold = M.threshold;
  s.model_invert = M.invert;
  s.env_scale = e.scale;
  s.env_threshold = e.threshold;
  s.env_invert = e.invert;
  s.binary = e.binary || M.binary;
  // The range is known to be present, because clip without a range was refused above.
  if (e.clip) s.clip = e.range;
  s.model_encoding = me;
  s.env_encoding = ee;
  s.frame = std::move(frame);
  s.reference = std::move(reference);
  return s;
}

// Makes a segment that takes nothing from the model output and supplies e.dim entries from the
// declared fill. The role can be empty here.
ActionSegment fill_segment(const Actuator& e) {
  ActionSegment s;
  s.fill = SegmentFill{e.dim, e.fill};
  s.role = e.role;
  return s;
}

}  // namespace

// Settles one frame or reference label between the two sides. The result is the agreed label, the
// single one declared, or empty when neither side has one.
Result<std::optional<std::string>> check_geometry(GeometryKind kind, const std::string& role,
                                                  const std::optional<std::string>& env,
                                                  const std::optional<std::string>& model,
                                                  std::vector<Advisory>& notes) {
  const bool frame = kind == GeometryKind::Frame;
  const char* word = frame ? "frame" : "reference";
  const char* vocab = frame ? "[\"world\", \"robot_base\"]" : "[\"current\", \"target\"]";
  auto known = [&](const std::string& v) {
    return frame ? (v == "world" || v == "robot_base") : (v == "current" || v == "target");
  };
  auto unrecognized = [&](const char* side, const std::string& v) {
    return fail(fmt::format("role {}: the {} declares unrecognized {} {}; this core knows {}",
                            debug_quote(role), side, word, debug_quote(v), vocab));
  };
  if (env) {
    // The env label is checked even if the model gives none, so an unknown env label always fails.
    if (!known(*env)) return unrecognized("env", *env);
    if (!model) return env;
    if (!known(*model)) return unrecognized("model", *model);
    if (*model != *env)
      return fail(fmt::format("role {}: the model expects {} {} but the env declares {}",
                              debug_quote(role), word, debug_quote(*model), debug_quote(*env)));
    return env;
  }
  if (!model) return std::optional<std::string>{};
  if (!known(*model)) return unrecognized("model", *model);
  // With a label on the model side alone the plan goes ahead using it, and a caution is recorded
  // because there is nothing to compare it with.
  notes.push_back(
      {AdvisoryTier::Caution,
       fmt::format("role {}: the model declares {} {} but the env declares none, so the {} it was "
                   "trained against cannot be verified -- declare it on the env to silence this",
                   debug_quote(role), word, debug_quote(*model), word)});
  return model;
}

// Indexes the model components by role, then walks the env components and emits one segment for
// each, in env order. A model role the env does not list gets no segment and raises no error.
Result<ActionPlan> plan_action(const Action& model, const Action& env,
                               std::vector<Advisory>& notes) {
  if (model.clip)
    return fail(
        "clip is an env-side actuator clamp; the model action declaration must leave it unset");
  std::map<std::string, ModelEntry> by_role;
  // Kept in 64 bits so that a sum past the 32-bit limit can be detected.
  std::uint64_t offset = 0;
  for (const auto& c : model.components) {
    if (c.role) {
      if (by_role.count(*c.role))
        return fail(fmt::format("duplicate model action role {}", debug_quote(*c.role)));
      by_role.emplace(*c.role, ModelEntry{static_cast<std::uint32_t>(offset), &c});
    }
    // Components without a role still take up columns. With dims 3, 2 and 1 and no role on the
    // second, the named ones start at 0 and 5. The limit is tested after each addition, so the
    // start cast in the next round is exact.
    offset += c.dim;
    if (offset > std::numeric_limits<std::uint32_t>::max())
      return fail("model action component dims overflow u32");
  }
  ActionPlan plan;
  plan.model_width = static_cast<std::uint32_t>(offset);
  plan.clip = env.clip;
  std::vector<const std::string*> env_roles;
  for (const auto& e : env.components) {
    // Without a role there is nothing to look up in the model, so the declared fill supplies the
    // values.
    if (!e.role) {
      plan.segments.push_back(fill_segment(e));
      continue;
    }
    const std::string& role = *e.role;
    // The duplicate check runs before the lookup, so a repeated role fails even when it is
    // optional and absent from the model.
    for (const auto* r : env_roles)
      if (*r == role) return fail(fmt::format("duplicate env action role {}", debug_quote(role)));
    env_roles.push_back(&role);
    auto it = by_role.find(role);
    // The model lacks this role. That is acceptable only for an optional env component, which then
    // takes its fill.
    if (it == by_role.end()) {
      if (!e.optional)
        return fail(fmt::format("env action needs role {} but the model only outputs {}",
                                debug_quote(role), quoted_keys(by_role)));
      plan.segments.push_back(fill_segment(e));
      continue;
    }
    auto seg = TOVREL_TRY(slice_segment(role, it->second, e, notes));
    plan.segments.push_back(std::move(seg));
  }
  return plan;
}

}  // namespace tovrel::adapters
