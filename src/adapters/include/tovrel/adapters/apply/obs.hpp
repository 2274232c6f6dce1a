// The observation transform: every input plan of an adapter plan run against
// one step's observation map, each result placed at its input's path in the
// model input tree.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "tovrel/adapters/apply/value.hpp"
#include "tovrel/adapters/plans.hpp"

namespace tovrel::adapters {

// The host's transform of custom inputs. One object serves every thread of
// its owner, so `apply` must be safe to call concurrently. Its result is the
// value to place, nothing (the input is left out of the tree) or a message.
class CustomTransform {
 public:
  virtual ~CustomTransform() = default;
  virtual Result<std::optional<Value>> apply(std::string_view key, std::string_view transform,
                                             const ObsMap& obs) const = 0;
};

// Leaves every custom input out.
class SkipCustoms final : public CustomTransform {
 public:
  Result<std::optional<Value>> apply(std::string_view, std::string_view,
                                     const ObsMap&) const override {
    return std::optional<Value>{};
  }
};

// The model input tree under construction.
class NodeBuilder {
 public:
  // Places the value at the path, creating the maps and lists on the way.
  Result<void> place(const NodePath& path, Value value);
  // The tree; an empty map when nothing was placed.
  Value finish() &&;

 private:
  std::optional<Value> root_;
};

// Places `value` at the remaining segments below `container`.
Result<void> insert_at(Value& container, std::span<const PathSeg> segments, Value value);

// A text input: the source's text, else the fill, else nothing.
Result<std::optional<Value>> apply_text(const TextPlan& plan, const ObsMap& obs);

// The model input tree of one step; the first failure ends it.
Result<Value> transform_obs(std::span<const ObsPlan> inputs, const ObsMap& obs,
                            const CustomTransform& customs);

}  // namespace tovrel::adapters
