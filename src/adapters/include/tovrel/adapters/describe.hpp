#pragma once
// The human-readable description of an adapter plan and the notes on data
// the plan drops or makes up.

#include <string>
#include <vector>

#include "tovrel/adapters/plans.hpp"

namespace tovrel::adapters {

// "observation:", one line per input, "action:", one line per segment and
// the action clip; lines joined by a line feed, none at the end.
std::string describe_adapter(const ResolvedAdapter& plan);

// Blank frames, aspect crops and pads, zero-filled state components and
// fabricated optional actions, in plan order then segment order.
std::vector<Advisory> adapter_advisories(const ResolvedAdapter& plan);

}  // namespace tovrel::adapters
