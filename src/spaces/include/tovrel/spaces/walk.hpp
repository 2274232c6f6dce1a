// The structural walk: one fixed order of the leaves of a specification and
// of a value (depth-first; Dict children in the specification's entry order,
// Tuple children by index). The wire carries one byte string per leaf in this
// order.
#pragma once

#include <vector>

#include <tl/expected.hpp>

#include "tovrel/spaces/spec.hpp"
#include "tovrel/spaces/value.hpp"

namespace tovrel::spaces {

/// The leaf specifications (anything but Dict and Tuple, including a spec
/// without a kind), in structural order; pointers into `spec`.
std::vector<const SpaceSpec*> leaf_specs(const SpaceSpec& spec);
void collect_specs(const SpaceSpec& spec, std::vector<const SpaceSpec*>& out);

/// The leaves of `value` in structural order (pointers into `value`). Errors
/// carry the path "$": "dict missing key \"k\"", "tuple arity 3 != spec 2",
/// "composite spec but value is not the matching composite". Leaf values are
/// not checked against their specs (see `conform`).
tl::expected<std::vector<const SpaceValue*>, SpaceError> flatten_leaves(const SpaceSpec& spec,
                                                                        const SpaceValue& value);
tl::expected<void, SpaceError> flatten_into(const SpaceSpec& spec, const SpaceValue& value,
                                            std::vector<const SpaceValue*>& out);

/// Rebuilds a value from its leaves in structural order (moved, not copied).
/// Errors (path "$"): "fewer leaves than spec expects", "more leaves than spec
/// expects".
tl::expected<SpaceValue, SpaceError> assemble_value(const SpaceSpec& spec,
                                                    std::vector<SpaceValue>&& leaves);

}  // namespace tovrel::spaces
