/*
 * Turns an observation into the nested payload a model receives. transform_obs runs the input
 * plans in order, and every value produced is handed to a NodeBuilder, which grows one root value
 * through insert_at, creating missing lists and maps along the path. Order matters: a later value
 * for the same non-root path replaces the earlier one, and a root placement is accepted only while
 * nothing has been placed. finish moves the root out and so ends the builder's use.
 */
#include "tovrel/adapters/apply/obs.hpp"

#include <fmt/format.h>

#include "tovrel/adapters/apply/image.hpp"
#include "tovrel/adapters/apply/state.hpp"

namespace tovrel::adapters {

namespace {

// An empty list when the next segment is an index, else an empty map.
Value empty_for(std::span<const PathSeg> next) {
  if (!next.empty() && std::holds_alternative<std::uint64_t>(next.front())) return Value::list();
  return Value::map();
}

}  // namespace

// Walks down one segment at a time and assigns at the end; with no segments the container itself
// is replaced. Containers created before a conflict is found stay in place when the error is
// returned.
Result<void> insert_at(Value& container, std::span<const PathSeg> segments, Value value) {
  Value* cur = &container;
  while (!segments.empty()) {
    const PathSeg& seg = segments.front();
    const auto rest = segments.subspan(1);
    if (const auto* index = std::get_if<std::uint64_t>(&seg)) {
      auto* list = cur->as_list();
      if (list == nullptr) {
        return tl::unexpected(
            fmt::format("payload placement conflict: expected a List to place index [{}]", *index));
      }
      // Indices may arrive out of order, so gaps are filled with empty maps. Placing index 2 in an
      // empty list adds two empty maps and then the new slot.
      if (*index >= list->size()) {
        while (list->size() < *index) list->push_back(Value::map());
        list->push_back(empty_for(rest));
      }
      // The pointer is taken after the list has grown, because push_back may move the elements.
      cur = &(*list)[*index];
    } else {
      const auto& key = std::get<std::string>(seg);
      auto* map = cur->as_map();
      if (map == nullptr) {
        return tl::unexpected(
            fmt::format("payload placement conflict: expected a Map to place key '{}'", key));
      }
      // An existing entry is reused, so values placed at a, x and a, y end up as siblings in one
      // map.
      auto it = map->find(key);
      if (it == map->end()) it = map->emplace(key, empty_for(rest)).first;
      cur = &it->second;
    }
    segments = rest;
  }
  *cur = std::move(value);
  return {};
}

Result<void> NodeBuilder::place(const NodePath& path, Value value) {
  const auto& segs = path.segments();
  if (segs.empty()) {
    if (root_)
      return tl::unexpected(std::string("two model inputs both target the root payload placement"));
    root_ = std::move(value);
    return {};
  }
  // The first placement fixes the kind of the root: a list if its path starts with an index,
  // otherwise a map. A later path of the other kind is reported as a conflict by insert_at.
  if (!root_) root_ = empty_for(segs);
  return insert_at(*root_, segs, std::move(value));
}

Value NodeBuilder::finish() && {
  // With nothing placed, the payload is an empty map.
  if (!root_) return Value::map();
  return std::move(*root_);
}

Result<std::optional<Value>> apply_text(const TextPlan& plan, const ObsMap& obs) {
  std::optional<std::string> text;
  if (plan.source) {
    // A failed lookup is not an error here; its message is dropped and the fill text is tried. A
    // value that is found but is not text does fail, even if a fill exists.
    if (auto found = resolve_in_obs(obs, *plan.source)) {
      const Value& v = **found;
      if (const auto* s = v.as_text()) {
        text = *s;
      } else {
        return tl::unexpected(
            fmt::format("text input '{}' resolved to '{}', but {} is not a string",
                        plan.placement.to_string(), plan.source->to_string(), debug_string(v)));
      }
    }
  }
  if (!text) text = plan.fill;
  // Neither a source text nor a fill: the input contributes nothing to the payload.
  if (!text) return std::optional<Value>{};
  Value out = Value::text(std::move(*text));
  if (plan.container == TextContainer::List) {
    ValueList items;
    items.push_back(std::move(out));
    return std::optional<Value>(Value::list(std::move(items)));
  }
  return std::optional<Value>(std::move(out));
}

Result<Value> transform_obs(std::span<const ObsPlan> inputs, const ObsMap& obs,
                            const CustomTransform& customs) {
  NodeBuilder builder;
  for (const auto& input : inputs) {
    std::optional<Value> produced;
    if (const auto* image = std::get_if<ImagePlan>(&input)) {
      auto v = TOVREL_TRY(apply_image(*image, obs));
      produced = std::move(v);
    } else if (const auto* state = std::get_if<StatePlan>(&input)) {
      auto v = TOVREL_TRY(apply_state(*state, obs));
      produced = std::move(v);
    } else if (const auto* text = std::get_if<TextPlan>(&input)) {
      auto v = TOVREL_TRY(apply_text(*text, obs));
      produced = std::move(v);
    } else {
      const auto& custom = std::get<CustomPlan>(input);
      auto v = TOVREL_TRY(customs.apply(custom.key, custom.transform, obs));
      produced = std::move(v);
    }
    // A plan without a value is skipped before place, so no empty containers are created along its
    // path.
    if (!produced) continue;
    if (auto ok = builder.place(plan_placement(input), std::move(*produced)); !ok) {
      return tl::unexpected(std::move(ok.error()));
    }
  }
  return std::move(builder).finish();
}

}  // namespace tovrel::adapters
