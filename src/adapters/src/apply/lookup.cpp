/*
 * Follows paths through an observation's nested maps and lists, and flattens numeric values into
 * float vectors. resolve_in_obs picks a top-level entry, then steps through the remaining segments
 * and returns a pointer into the observation, so the result is usable only while that observation
 * stays alive and unmodified. numeric_vector collects depth-first through the recursive
 * append_numeric. Lookup errors list the keys that were available at the point of failure.
 */
#include <fmt/format.h>

#include "tovrel/adapters/apply/value.hpp"
#include "tovrel/adapters/plans.hpp"

namespace tovrel::adapters {

namespace {

// 'a', 'b': the map's keys in key order, each between single quotes.
template <class M>
std::string single_quoted(const M& m) {
  std::string out;
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += '\'';
    out += k;
    out += '\'';
  }
  return out;
}

}  // namespace

std::string path_display(std::span<const PathSeg> segments) {
  return path_text(segments, "<root>");
}

Result<const Value*> resolve_in_obs(const ObsMap& obs, const NodePath& path) {
  const auto& segs = path.segments();
  // A leading string names the top-level entry. An empty path, or one that starts with an index,
  // is looked up under kWholeObsKey instead.
  const bool keyed = !segs.empty() && std::holds_alternative<std::string>(segs.front());
  const std::string_view top =
      keyed ? std::string_view(std::get<std::string>(segs.front())) : kWholeObsKey;
  const auto entry = obs.find(top);
  if (entry == obs.end()) {
    return tl::unexpected(
        fmt::format("observation is missing entry '{}' for source '{}'; available: [{}]", top,
                    path.to_string(), single_quoted(obs)));
  }
  // The leading key is consumed only if it chose the entry. A path of "a" then 2 reads element 2
  // of entry "a", while a path of just 2 reads element 2 of the whole-observation entry.
  const std::span<const PathSeg> rest =
      keyed ? std::span<const PathSeg>(segs).subspan(1) : std::span<const PathSeg>(segs);
  const Value* cur = &entry->second;
  for (const auto& seg : rest) {
    if (const auto* key = std::get_if<std::string>(&seg)) {
      const auto* m = cur->as_map();
      if (m == nullptr) {
        return tl::unexpected(fmt::format("observation path '{}' expected {} at {}, got {}",
                                          path_display(rest), "a Dict", "'" + *key + "'",
                                          kind_word(*cur)));
      }
      const auto it = m->find(*key);
      if (it == m->end()) {
        return tl::unexpected(
            fmt::format("observation path '{}' is missing key '{}'; available: [{}]",
                        path_display(rest), *key, single_quoted(*m)));
      }
      cur = &it->second;
    } else {
      const std::uint64_t i = std::get<std::uint64_t>(seg);
      const auto* l = cur->as_list();
      if (l == nullptr) {
        return tl::unexpected(fmt::format("observation path '{}' expected {} at {}, got {}",
                                          path_display(rest), "a Tuple", fmt::format("[{}]", i),
                                          kind_word(*cur)));
      }
      // The index comes from the path, not from the data, so it must be checked against this list
      // before it is used.
      if (i >= l->size()) {
        return tl::unexpected(
            fmt::format("observation path '{}' index [{}] is out of range (len {})",
                        path_display(rest), i, l->size()));
      }
      cur = &(*l)[i];
    }
  }
  return cur;
}

namespace {

Result<void> append_numeric(const Value& value, std::vector<float>& out) {
  // Unwraps maps through their "data" key until something else is reached, ignoring the other
  // keys, so {"data": {"data": [1, 2]}} yields 1 and 2.
  const Value* v = &value;
  while (const auto* m = v->as_map()) {
    const auto it = m->find("data");
    if (it == m->end()) {
      return tl::unexpected(fmt::format(
          "expected numeric payload mapping with a 'data' key, got keys [{}]", single_quoted(*m)));
    }
    v = &it->second;
  }
  switch (v->kind()) {
    case Value::Kind::Tensor: {
      const auto f = to_f32_vec(*v->as_tensor());
      out.insert(out.end(), f.begin(), f.end());
      return {};
    }
    case Value::Kind::Number:
      out.push_back(static_cast<float>(*v->as_number()));
      return {};
    // Nested lists are flattened in order: [[1, 2], 3] appends 1, 2, 3. Each item goes through the
    // full unwrapping again, so maps with "data" may appear inside lists.
    case Value::Kind::List:
      for (const auto& item : *v->as_list()) {
        if (auto ok = append_numeric(item, out); !ok) return ok;
      }
      return {};
    case Value::Kind::Text:
      return tl::unexpected(std::string("expected a numeric value, got text"));
    case Value::Kind::Bytes:
      return tl::unexpected(std::string("bytes values are only valid for image adapter inputs"));
    case Value::Kind::Map:
      break;
  }
  return tl::unexpected(std::string("expected a numeric value"));
}

}  // namespace

// An empty list gives an empty vector, not an error. On failure, values already appended are
// dropped with the local vector.
Result<std::vector<float>> numeric_vector(const Value& value) {
  std::vector<float> out;
  TOVREL_TRY(append_numeric(value, out));
  return out;
}

}  // namespace tovrel::adapters
