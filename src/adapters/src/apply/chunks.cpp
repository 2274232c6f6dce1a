/*
 * Carries data between environment spaces and the adapter's own Value type, in both directions.
 * Observations are converted recursively with the space spec as guide, then keyed by top-level
 * name or stored whole under one reserved key. Action chunks are checked for a common horizon and
 * split into single steps. apply_actions takes one action through repacking and transform_action,
 * then shapes the result to fit the environment's action space.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "tovrel/adapters/apply/action.hpp"
#include "tovrel/adapters/stateful.hpp"

namespace tovrel::adapters {

using spaces::DictSpec;
using spaces::SpaceSpec;
using spaces::SpaceValue;
using spaces::Tensor;
using spaces::TupleSpec;

// ------------------------------------------------------------- observations

Result<Value> space_value_to_value(const SpaceValue& value, const SpaceSpec& spec) {
  // Value and spec are walked together, since the value alone lacks the dtype, shape and key order
  // that some kinds need. The first failing child ends the whole conversion.
  switch (value.kind()) {
    case SpaceValue::Kind::Tensor:
      return Value::tensor(*value.as_tensor());
    case SpaceValue::Kind::Discrete:
      return Value::number(static_cast<double>(*value.as_discrete()));
    case SpaceValue::Kind::MultiBinary: {
      // The bits are used as the tensor's bytes without re-encoding; dtype and shape come from the
      // spec, and from_vec may refuse the combination.
      auto t =
          Tensor::from_vec(spaces::Bytes(value.as_multi_binary()->bits), spec.dtype, spec.shape);
      if (!t)
        return tl::unexpected(
            fmt::format("multibinary observation leaf: {}", t.error().to_string()));
      return Value::tensor(std::move(*t));
    }
    case SpaceValue::Kind::MultiDiscrete: {
      // The integers are first encoded in the spec's dtype, so that the bytes match the dtype that
      // from_vec is told.
      auto bytes = spaces::encode_i64_scalars(value.as_multi_discrete()->values, spec.dtype);
      if (!bytes)
        return tl::unexpected(
            fmt::format("multidiscrete observation leaf: {}", bytes.error().to_string()));
      auto t = Tensor::from_vec(std::move(*bytes), spec.dtype, spec.shape);
      if (!t)
        return tl::unexpected(
            fmt::format("multidiscrete observation leaf: {}", t.error().to_string()));
      return Value::tensor(std::move(*t));
    }
    case SpaceValue::Kind::Text:
      return Value::text(*value.as_text());
    case SpaceValue::Kind::Dict: {
      const auto* d = spec.as<DictSpec>();
      if (d == nullptr)
        return tl::unexpected(std::string("dict observation value without a dict space"));
      const auto& entries = *value.as_dict();
      ValueMap out;
      // The shorter of the two lists bounds the loop, so neither index can run past its end.
      const std::size_t n = std::min(d->keys.size(), d->spaces.size());
      for (std::size_t i = 0; i < n; ++i) {
        const auto it = entries.find(d->keys[i]);
        // A key the spec names but the observation lacks is left out without an error. Entries the
        // spec does not name are never visited, so they are dropped too.
        if (it == entries.end()) continue;
        auto v = space_value_to_value(it->second, d->spaces[i]);
        if (!v) return v;
        out.insert_or_assign(d->keys[i], std::move(*v));
      }
      return Value::map(std::move(out));
    }
    case SpaceValue::Kind::Tuple: {
      const auto* t = spec.as<TupleSpec>();
      if (t == nullptr)
        return tl::unexpected(std::string("tuple observation value without a tuple space"));
      const auto& items = *value.as_tuple();
      ValueList out;
      // Extra items on either side are ignored: three items against two spaces give a list of two.
      const std::size_t n = std::min(items.size(), t->spaces.size());
      out.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        auto v = space_value_to_value(items[i], t->spaces[i]);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return Value::list(std::move(out));
    }
  }
  return tl::unexpected(std::string("unknown observation value"));
}

// A dict observation yields one entry for each referenced top-level key that both spec and value
// hold. Anything else becomes a single entry under kWholeObsKey, whatever `referenced` contains.
Result<ObsMap> space_value_to_obs_map(const SpaceValue& observation, const SpaceSpec& space,
                                      const std::set<std::string>& referenced) {
  ObsMap out;
  if (const auto* entries = observation.as_dict()) {
    const auto* d = space.as<DictSpec>();
    if (d == nullptr)
      return tl::unexpected(std::string("dict observation value without a dict space"));
    const std::size_t n = std::min(d->keys.size(), d->spaces.size());
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& key = d->keys[i];
      // Skipping first saves converting leaves that nobody asked for, and means a fault in an
      // unreferenced leaf does not fail the call.
      if (referenced.find(key) == referenced.end()) continue;
      const auto it = entries->find(key);
      if (it == entries->end()) continue;
      // Refused because a reader of the map could not tell this entry from a whole observation
      // stored under the same key.
      if (key == kWholeObsKey) {
        return tl::unexpected(
            fmt::format("env observation has a top-level key '{}', which collides with the "
                        "reserved whole-observation envelope "
                        "key; rename the env key",
                        kWholeObsKey));
      }
      auto v = TOVREL_TRY(space_value_to_value(it->second, d->spaces[i]));
      out.insert_or_assign(key, std::move(v));
    }
    return out;
  }
  auto v = TOVREL_TRY(space_value_to_value(observation, space));
  out.emplace(kWholeObsKey, std::move(v));
  return out;
}

// ------------------------------------------------------------- chunks

namespace {

// The steps of a chunk whose horizon has been checked, cut to `limit`.
Result<std::vector<Value>> split_prefix(Value chunk, std::size_t limit) {
  std::vector<Value> steps;
  switch (chunk.kind()) {
    case Value::Kind::Tensor: {
      const Tensor& t = *chunk.as_tensor();
      // A tensor without dimensions has no rows to split and counts as one step, matching the 1
      // that chunk_horizon gives it.
      if (t.ndim() == 0) {
        if (limit > 0) steps.push_back(std::move(chunk));
        return steps;
      }
      const auto rows = static_cast<std::uint64_t>(t.shape()[0]);
      Tensor head = t;
      // Cutting before unstack avoids making steps that would be thrown away. A chunk of shape
      // [50, 7] with limit 8 becomes a head of shape [8, 7] and then eight steps. Keeping strides
      // and offset is right because only the first dimension shrinks.
      if (rows > limit) {
        // The leading rows as a view of the same storage (same strides).
        spaces::Shape shape = t.shape();
        shape[0] = static_cast<std::int64_t>(limit);
        auto cut = Tensor::from_storage(t.storage(), t.dtype(), std::move(shape), t.strides(),
                                        t.byte_offset());
        if (!cut)
          return tl::unexpected(
              fmt::format("action chunk split failed: {}", cut.error().to_string()));
        head = std::move(*cut);
      }
      auto parts = head.unstack();
      if (!parts)
        return tl::unexpected(
            fmt::format("action chunk split failed: {}", parts.error().to_string()));
      steps.reserve(parts->size());
      for (auto& p : *parts) steps.push_back(Value::tensor(std::move(p)));
      return steps;
    }
    case Value::Kind::List: {
      // Each list item is already one step, so the items are cut to the limit and moved out
      // without being looked into.
      auto& items = *chunk.as_list();
      if (items.size() > limit)
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(limit), items.end());
      return std::move(items);
    }
    case Value::Kind::Map: {
      auto& fields = *chunk.as_map();
      // Holds pointers to the keys, which stay valid because `chunk` lives until the return and
      // only the values are moved out of it.
      std::vector<std::pair<const std::string*, std::vector<Value>>> split;
      split.reserve(fields.size());
      for (auto& [key, value] : fields) {
        auto parts = split_prefix(std::move(value), limit);
        if (!parts) return parts;
        split.emplace_back(&key, std::move(*parts));
      }
      // Every field has the same horizon, so each gave as many steps.
      const std::size_t horizon = split.empty() ? 0 : split.front().second.size();
      steps.reserve(horizon);
      // Turns a map of sequences into a sequence of maps: "arm" with shape [3, 6] and "grip" with
      // shape [3, 1] give three maps, each holding one arm row and one grip row. The shared
      // horizon keeps parts[i] in range for each field.
      for (std::size_t i = 0; i < horizon; ++i) {
        ValueMap step;
        for (auto& [key, parts] : split) step.emplace(*key, std::move(parts[i]));
        steps.push_back(Value::map(std::move(step)));
      }
      return steps;
    }
    case Value::Kind::Text:
    case Value::Kind::Bytes:
    case Value::Kind::Number:
      if (limit > 0) steps.push_back(std::move(chunk));
      return steps;
  }
  return steps;
}

}  // namespace

// Counts the steps split_prefix would give without a limit, and fails when map fields differ.
// Nested maps are checked by recursion, but items inside a list are not.
Result<std::size_t> chunk_horizon(const Value& chunk) {
  switch (chunk.kind()) {
    case Value::Kind::Tensor: {
      const Tensor& t = *chunk.as_tensor();
      if (t.ndim() == 0) return 1;
      return static_cast<std::size_t>(std::max<std::int64_t>(t.shape()[0], 0));
    }
    case Value::Kind::List:
      return chunk.as_list()->size();
    case Value::Kind::Map: {
      std::optional<std::size_t> first;
      for (const auto& [key, value] : *chunk.as_map()) {
        const std::size_t h = TOVREL_TRY(chunk_horizon(value));
        // A plain number counts as 1, so it cannot sit beside a field with three rows; it is not
        // repeated for each step.
        if (first && h != *first) {
          return tl::unexpected(
              fmt::format("action chunk fields disagree on horizon: {} vs {}", *first, h));
        }
        first = h;
      }
      // An empty map has no field to take a horizon from and counts as zero steps.
      return first.value_or(0);
    }
    case Value::Kind::Text:
    case Value::Kind::Bytes:
    case Value::Kind::Number:
      return 1;
  }
  return 0;
}

Result<std::vector<Value>> split_chunk(Value chunk, std::size_t limit) {
  // Called for its check alone; the count is dropped. It must come before split_prefix, which
  // indexes the fields together and relies on equal lengths. Fields that disagree are refused even
  // if the limit would have cut them to the same length.
  TOVREL_TRY(chunk_horizon(chunk));
  return split_prefix(std::move(chunk), limit);
}

Result<std::vector<Value>> split_chunk(Value chunk) {
  // The largest size_t acts as no limit, since no row or item count exceeds it.
  return split_chunk(std::move(chunk), std::numeric_limits<std::size_t>::max());
}

// ------------------------------------------------------------- actions

namespace {

Result<std::vector<std::int64_t>> integer_action(const Tensor& t, std::string_view kind) {
  std::vector<std::int64_t> out;
  for (const double v : to_f64_vec(t)) {
    // 2.0 passes and 2.5 is refused instead of rounded. The isfinite test is needed for infinity,
    // which equals its own trunc.
    if (!std::isfinite(v) || v != std::trunc(v)) {
      return tl::unexpected(
          fmt::format("{} action must be an integer, got {}", kind, float_plain(v)));
    }
    out.push_back(spaces::f64_to_i64_saturating(v));
  }
  return out;
}

Result<SpaceValue> tensor_to_space_value(const Tensor& t, const SpaceSpec& space) {
  // Tested first because the switch below relies on the spec having a kind.
  if (!space.kind) return tl::unexpected(std::string("action space spec is missing"));
  switch (space.type()) {
    case spaces::SpaceType::Box: {
      // The cast comes first, then the flat vector takes the shape of the space: six values fit
      // [2, 3], while a differing element count makes reshape fail.
      auto casted = TOVREL_TRY(cast(t, space.dtype));
      auto shaped = casted.reshape(space.shape);
      if (!shaped)
        return tl::unexpected(fmt::format("action reshape: {}", shaped.error().to_string()));
      return SpaceValue::tensor(std::move(*shaped));
    }
    case spaces::SpaceType::Discrete: {
      // The whole vector is checked though just the first value is used, so [3, 0.5] is refused.
      auto ints = TOVREL_TRY(integer_action(t, "Discrete"));
      if (ints.empty())
        return tl::unexpected(std::string("Discrete action produced an empty vector"));
      return SpaceValue::discrete(ints.front());
    }
    case spaces::SpaceType::MultiBinary: {
      spaces::Bytes bits;
      for (const double v : to_f64_vec(t)) bits.push_back(v != 0.0 ? 1 : 0);
      return SpaceValue::multi_binary(std::move(bits));
    }
    case spaces::SpaceType::MultiDiscrete: {
      auto ints = TOVREL_TRY(integer_action(t, "MultiDiscrete"));
      return SpaceValue::multi_discrete(std::move(ints));
    }
    default:
      return tl::unexpected(
          std::string("a resolved adapter cannot produce a text/dict/tuple action"));
  }
}

}  // namespace

// Takes the action by value because repacking comes first and transform_action then reads the same
// object. The plan's width check therefore applies to the repacked action. Any failing step ends
// the call before a space value is built.
Result<SpaceValue> apply_actions(const ActionPlan& plan, Value action,
                                 const SpaceSpec& action_space, EncodingTransform& encodings) {
  TOVREL_TRY(encodings.repack_action(action));
  auto env = TOVREL_TRY(transform_action(plan, action));
  return tensor_to_space_value(env, action_space);
}

}  // namespace tovrel::adapters
