#pragma once
// The module function run_cli: the command tool inside the Python process.

#include "registry.hpp"

namespace tovrel::python {

bool register_run_cli(Registry& reg);

}  // namespace tovrel::python
