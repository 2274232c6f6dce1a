/*
 * Answers questions about a finished adapter by walking its input plans, its stacked windows and
 * its advisory lists. The queries are const and build fresh containers on each call, so they
 * reflect the adapter as it stands. Observation keys are cut to their first path segment, since
 * that is how an observation is looked up at the top level.
 */
#include "tovrel/adapters/plans.hpp"

#include "tovrel/adapters/describe.hpp"

namespace tovrel::adapters {

// Returns a reference into the plan, so the plan must outlive it. Each alternative of ObsPlan
// needs a placement member for this to compile.
const NodePath& plan_placement(const ObsPlan& plan) {
  return std::visit([](const auto& p) -> const NodePath& { return p.placement; }, plan);
}

std::string top_level_key(const NodePath& path) {
  const auto& segs = path.segments();
  // An empty path, or one that starts with a tuple index, has no top-level name and maps to the
  // key for the whole observation.
  if (segs.empty() || !std::holds_alternative<std::string>(segs.front())) return kWholeObsKey;
  return std::get<std::string>(segs.front());
}

std::vector<Advisory> ResolvedAdapter::advisories() const {
  std::vector<Advisory> out = dropped;
  out.insert(out.end(), notes.begin(), notes.end());
  // These are computed from the adapter on each call and come last, after the stored dropped and
  // notes lists.
  auto derived = adapter_advisories(*this);
  out.insert(out.end(), std::make_move_iterator(derived.begin()),
             std::make_move_iterator(derived.end()));
  return out;
}

std::vector<std::string> ResolvedAdapter::history_keys() const {
  std::vector<std::string> out;
  for (const auto& s : stacked) out.push_back(s.key);
  return out;
}

std::vector<HistoryWindow> ResolvedAdapter::history_windows() const {
  std::vector<HistoryWindow> out;
  for (const auto& s : stacked) out.push_back(HistoryWindow{s.key, s.span, s.frame_bytes});
  return out;
}

std::set<std::string> ResolvedAdapter::referenced_obs_keys() const {
  std::set<std::string> out;
  for (const auto& input : inputs) {
    // Only inputs read from an env feature count: zero frames, constant pieces and texts left to
    // their fill have no source path. The set merges inputs that share a key.
    if (const auto* image = std::get_if<ImagePlan>(&input)) {
      if (const auto* f = std::get_if<FeatureSource>(&image->source))
        out.insert(top_level_key(f->path));
    } else if (const auto* state = std::get_if<StatePlan>(&input)) {
      for (const auto& p : state->pieces)
        if (const auto* f = std::get_if<FeatureSource>(&p.source))
          out.insert(top_level_key(f->path));
    } else if (const auto* text = std::get_if<TextPlan>(&input)) {
      if (text->source) out.insert(top_level_key(*text->source));
    }
  }
  return out;
}

std::map<std::string, std::uint32_t> ResolvedAdapter::stacks() const {
  std::map<std::string, std::uint32_t> out;
  for (const auto& s : stacked) out.emplace(s.key, s.stack);
  return out;
}

std::string ResolvedAdapter::describe() const {
  std::string out = describe_adapter(*this);
  if (!dropped.empty()) {
    out += "\ndropped:";
    for (const auto& a : dropped) out += "\n  " + a.text;
  }
  return out;
}

}  // namespace tovrel::adapters
