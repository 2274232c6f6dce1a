// The state transform: one model state input computed from the observation
// map by its state plan.
#pragma once

#include "tovrel/adapters/apply/value.hpp"
#include "tovrel/adapters/plans.hpp"

namespace tovrel::adapters {

// The pieces read, converted and concatenated as 32-bit floats, padded,
// cast to the plan's dtype and reshaped: a tensor, or for the list container
// a flat list of numbers.
Result<Value> apply_state(const StatePlan& plan, const ObsMap& obs);

}  // namespace tovrel::adapters
