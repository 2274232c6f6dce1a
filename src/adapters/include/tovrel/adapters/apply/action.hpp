// The action transform: one model action mapped through an action plan to
// one flat environment action of 32-bit floats.
#pragma once

#include "tovrel/adapters/apply/value.hpp"
#include "tovrel/adapters/plans.hpp"

namespace tovrel::adapters {

// A float32 tensor of shape [n]: per segment in env order, its fill values or
// the converted model slice, then the plan's clamp.
Result<spaces::Tensor> transform_action(const ActionPlan& plan, const Value& action);

}  // namespace tovrel::adapters
