#pragma once
// Hooks that let tests and benchmarks reach the value and metadata codecs, the
// step-result normalisers and the adapter pipeline directly. They are compiled
// into the extension only when it is built with TOVREL_PYTHON_TEST_HOOKS=ON
// (scripts/setup.sh does so for the development environment; a release wheel
// has none), and live in the submodule `tovrel._tovrel._testing`.
#include "registry.hpp"

namespace tovrel::python::testing {

/// Adds the submodule `_testing` to the module (not to `__all__`). The
/// submodule is made once per process; a re-executed module gets the same one.
bool register_test_hooks(Registry& reg);

}  // namespace tovrel::python::testing
