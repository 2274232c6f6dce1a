#include <cmath>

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
  switch (value.kind()) {
    case SpaceValue::Kind::Tensor:
      return Value::tensor(*value.as_tensor());
    case SpaceValue::Kind::Discrete:
      return Value::number(static_cast<double>(*value.as_discrete()));
    case SpaceValue::Kind::MultiBinary: {
      auto t =
          Tensor::from_vec(spaces::Bytes(value.as_multi_binary()->bits), spec.dtype, spec.shape);
      if (!t)
        return tl::unexpected(
            fmt::format("multibinary observation leaf: {}", t.error().to_string()));
      return Value::tensor(std::move(*t));
    }
    case SpaceValue::Kind::MultiDiscrete: {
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
      const std::size_t n = std::min(d->keys.size(), d->spaces.size());
      for (std::size_t i = 0; i < n; ++i) {
        const auto it = entries.find(d->keys[i]);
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
      if (referenced.find(key) == referenced.end()) continue;
      const auto it = entries->find(key);
      if (it == entries->end()) continue;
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

Result<std::vector<Value>> split_chunk(Value chunk) {
  std::vector<Value> steps;
  switch (chunk.kind()) {
    case Value::Kind::Tensor: {
      const Tensor& t = *chunk.as_tensor();
      if (t.ndim() == 0) {
        steps.push_back(std::move(chunk));
        return steps;
      }
      auto parts = t.unstack();
      if (!parts)
        return tl::unexpected(
            fmt::format("action chunk split failed: {}", parts.error().to_string()));
      steps.reserve(parts->size());
      for (auto& p : *parts) steps.push_back(Value::tensor(std::move(p)));
      return steps;
    }
    case Value::Kind::List:
      return std::move(*chunk.as_list());
    case Value::Kind::Map: {
      auto& fields = *chunk.as_map();
      std::vector<std::pair<const std::string*, std::vector<Value>>> split;
      split.reserve(fields.size());
      for (auto& [key, value] : fields) {
        auto parts = split_chunk(std::move(value));
        if (!parts) return parts;
        if (!split.empty() && parts->size() != split.front().second.size()) {
          return tl::unexpected(fmt::format("action chunk fields disagree on horizon: {} vs {}",
                                            split.front().second.size(), parts->size()));
        }
        split.emplace_back(&key, std::move(*parts));
      }
      const std::size_t horizon = split.empty() ? 0 : split.front().second.size();
      steps.reserve(horizon);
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
      steps.push_back(std::move(chunk));
      return steps;
  }
  return steps;
}

// ------------------------------------------------------------- actions

namespace {

Result<std::vector<std::int64_t>> integer_action(const Tensor& t, std::string_view kind) {
  std::vector<std::int64_t> out;
  for (const double v : to_f64_vec(t)) {
    if (!std::isfinite(v) || v != std::trunc(v)) {
      return tl::unexpected(
          fmt::format("{} action must be an integer, got {}", kind, float_plain(v)));
    }
    out.push_back(spaces::f64_to_i64_saturating(v));
  }
  return out;
}

Result<SpaceValue> tensor_to_space_value(const Tensor& t, const SpaceSpec& space) {
  if (!space.kind) return tl::unexpected(std::string("action space spec is missing"));
  switch (space.type()) {
    case spaces::SpaceType::Box: {
      auto casted = TOVREL_TRY(cast(t, space.dtype));
      auto shaped = casted.reshape(space.shape);
      if (!shaped)
        return tl::unexpected(fmt::format("action reshape: {}", shaped.error().to_string()));
      return SpaceValue::tensor(std::move(*shaped));
    }
    case spaces::SpaceType::Discrete: {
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

Result<SpaceValue> apply_actions(const ActionPlan& plan, Value action,
                                 const SpaceSpec& action_space, EncodingTransform& encodings) {
  TOVREL_TRY(encodings.repack_action(action));
  auto env = TOVREL_TRY(transform_action(plan, action));
  return tensor_to_space_value(env, action_space);
}

}  // namespace tovrel::adapters
