/*
 * Compares and measures value trees, and converts between a tree and a flat list of its leaves.
 * The conversions are steered by the spec: Dict children are visited in the order of the spec's
 * keys and Tuple children by position. Spec collection, flattening and assembly share that order,
 * so entry i of one list belongs to entry i of the other, and leaves flattened from a value can be
 * put back in place. The flat lists hold pointers into the caller's spec or value, which must
 * outlive them.
 */
#include "tovrel/spaces/value.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tovrel/base/try.hpp"
#include "tovrel/spaces/text_format.hpp"
#include "tovrel/spaces/walk.hpp"

namespace tovrel::spaces {

bool tensor_values_equal(const Tensor& a, const Tensor& b) {
  if (a.dtype() != b.dtype() || a.shape() != b.shape()) return false;
  auto x = a.to_contiguous_bytes();
  auto y = b.to_contiguous_bytes();
  // The size test keeps memcmp from being called with the pointers of empty buffers, which may be
  // null.
  return x.size() == y.size() && (x.size() == 0 || std::memcmp(x.data(), y.data(), x.size()) == 0);
}

bool operator==(const SpaceValue& a, const SpaceValue& b) {
  // Once the alternatives match, a non-null pointer from a means the same accessor on b can be
  // dereferenced without a test.
  if (a.value.index() != b.value.index()) return false;
  if (const Tensor* t = a.as_tensor()) return tensor_values_equal(*t, *b.as_tensor());
  if (const ValueDict* d = a.as_dict()) {
    const ValueDict& e = *b.as_dict();
    if (d->size() != e.size()) return false;
    // The sizes are equal, so j needs no end test of its own. Entries are paired by their place in
    // the iteration.
    for (auto i = d->begin(), j = e.begin(); i != d->end(); ++i, ++j)
      if (i->first != j->first || !(i->second == j->second)) return false;
    return true;
  }
  if (const ValueTuple* t = a.as_tuple()) {
    const ValueTuple& u = *b.as_tuple();
    if (t->size() != u.size()) return false;
    for (std::size_t i = 0; i < t->size(); ++i)
      if (!((*t)[i] == u[i])) return false;
    return true;
  }
  if (const std::int64_t* d = a.as_discrete()) return *d == *b.as_discrete();
  if (const MultiBinaryValue* m = a.as_multi_binary()) return *m == *b.as_multi_binary();
  if (const MultiDiscreteValue* m = a.as_multi_discrete()) return *m == *b.as_multi_discrete();
  return *a.as_text() == *b.as_text();
}

namespace {
// A wrapped total would pass for a small size, so overflow ends the process.
std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    std::fprintf(stderr, "tovrel_spaces: space_value_size overflowed\n");
    std::abort();
  }
  return r;
}
}  // namespace

// Counts payload alone: Dict keys and nesting add nothing. Integers count 8 bytes each, so a
// MultiDiscrete with three entries gives 24.
std::uint64_t space_value_size(const SpaceValue& v) {
  switch (v.kind()) {
    case SpaceValue::Kind::Tensor:
      return v.as_tensor()->nbytes();
    case SpaceValue::Kind::Discrete:
      return 8;
    case SpaceValue::Kind::MultiBinary:
      return v.as_multi_binary()->bits.size();
    case SpaceValue::Kind::MultiDiscrete:
      return 8 * static_cast<std::uint64_t>(v.as_multi_discrete()->values.size());
    case SpaceValue::Kind::Text:
      return v.as_text()->size();
    case SpaceValue::Kind::Dict: {
      std::uint64_t n = 0;
      for (const auto& [k, child] : *v.as_dict()) n = checked_add(n, space_value_size(child));
      return n;
    }
    case SpaceValue::Kind::Tuple: {
      std::uint64_t n = 0;
      for (const auto& child : *v.as_tuple()) n = checked_add(n, space_value_size(child));
      return n;
    }
  }
  return 0;
}

// ---- structural walk ----

void collect_specs(const SpaceSpec& spec, std::vector<const SpaceSpec*>& out) {
  if (const DictSpec* d = spec.as<DictSpec>()) {
    // Taking the shorter length keeps the indexing in range for a spec that was not validated.
    // Flattening and assembly use the same limit, which keeps the three walks in step.
    const std::size_t n = std::min(d->keys.size(), d->spaces.size());
    for (std::size_t i = 0; i < n; ++i) collect_specs(d->spaces[i], out);
  } else if (const TupleSpec* t = spec.as<TupleSpec>()) {
    for (const SpaceSpec& s : t->spaces) collect_specs(s, out);
  } else {
    out.push_back(&spec);
  }
}

std::vector<const SpaceSpec*> leaf_specs(const SpaceSpec& spec) {
  std::vector<const SpaceSpec*> out;
  collect_specs(spec, out);
  return out;
}

// On failure, out keeps the leaves gathered so far; flatten_leaves discards them.
tl::expected<void, SpaceError> flatten_into(const SpaceSpec& spec, const SpaceValue& value,
                                            std::vector<const SpaceValue*>& out) {
  if (const DictSpec* d = spec.as<DictSpec>()) {
    const ValueDict* map = value.as_dict();
    if (!map)
      return tl::unexpected(
          SpaceError::invalid("$", "composite spec but value is not the matching composite"));
    const std::size_t n = std::min(d->keys.size(), d->spaces.size());
    for (std::size_t i = 0; i < n; ++i) {
      // The lookup goes from spec to value, so a missing key is an error, but extra keys in the
      // value are ignored. Tuples are stricter and must match in length.
      auto it = map->find(d->keys[i]);
      if (it == map->end())
        return tl::unexpected(
            SpaceError::invalid("$", "dict missing key " + quote_text(d->keys[i])));
      if (auto r = flatten_into(d->spaces[i], it->second, out); !r) return r;
    }
    return {};
  }
  if (const TupleSpec* t = spec.as<TupleSpec>()) {
    const ValueTuple* items = value.as_tuple();
    if (!items)
      return tl::unexpected(
          SpaceError::invalid("$", "composite spec but value is not the matching composite"));
    if (items->size() != t->spaces.size())
      return tl::unexpected(
          SpaceError::invalid("$", "tuple arity " + std::to_string(items->size()) + " != spec " +
                                       std::to_string(t->spaces.size())));
    for (std::size_t i = 0; i < items->size(); ++i)
      if (auto r = flatten_into(t->spaces[i], (*items)[i], out); !r) return r;
    return {};
  }
  // The value is taken as it is; its kind is not compared with the spec here.
  out.push_back(&value);
  return {};
}

tl::expected<std::vector<const SpaceValue*>, SpaceError> flatten_leaves(const SpaceSpec& spec,
                                                                        const SpaceValue& value) {
  std::vector<const SpaceValue*> out;
  TOVREL_TRY(flatten_into(spec, value, out));
  return out;
}

namespace {
using LeafIt = std::vector<SpaceValue>::iterator;

// The iterator is passed by reference, so the whole recursion shares one position: what a child
// consumes moves the start for its next sibling.
tl::expected<SpaceValue, SpaceError> assemble_from(const SpaceSpec& spec, LeafIt& it, LeafIt end) {
  if (const DictSpec* d = spec.as<DictSpec>()) {
    ValueDict map;
    const std::size_t n = std::min(d->keys.size(), d->spaces.size());
    for (std::size_t i = 0; i < n; ++i) {
      auto child = assemble_from(d->spaces[i], it, end);
      if (!child) return child;
      // If a key occurs twice in the spec, the later child replaces the earlier one, though both
      // have used up their leaves.
      map.insert_or_assign(d->keys[i], std::move(*child));
    }
    return SpaceValue::dict(std::move(map));
  }
  if (const TupleSpec* t = spec.as<TupleSpec>()) {
    ValueTuple items;
    items.reserve(t->spaces.size());
    for (const SpaceSpec& s : t->spaces) {
      auto child = assemble_from(s, it, end);
      if (!child) return child;
      items.push_back(std::move(*child));
    }
    return SpaceValue::tuple(std::move(items));
  }
  if (it == end) return tl::unexpected(SpaceError::invalid("$", "fewer leaves than spec expects"));
  // The leaf is moved out, so its slot must not be read again; the post-increment steps past it.
  return std::move(*it++);
}
}  // namespace

tl::expected<SpaceValue, SpaceError> assemble_value(const SpaceSpec& spec,
                                                    std::vector<SpaceValue>&& leaves) {
  // Ownership is taken at once, so the caller's leaves are used up even when assembly fails.
  std::vector<SpaceValue> owned = std::move(leaves);
  LeafIt it = owned.begin();
  auto v = assemble_from(spec, it, owned.end());
  if (!v) return v;
  // For a Tuple of two leaves, a list of three ends up here, while a list of one already fails
  // inside assemble_from.
  if (it != owned.end())
    return tl::unexpected(SpaceError::invalid("$", "more leaves than spec expects"));
  return v;
}

}  // namespace tovrel::spaces
