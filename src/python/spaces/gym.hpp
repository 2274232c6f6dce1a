#pragma once
// Gymnasium space objects to specifications and back.
#include "tovrel/spaces/spec.hpp"

#include "spaces/common.hpp"

namespace tovrel::python {

/// "gymnasium", or "gym" when that cannot be imported.
py::object import_gym();
/// A Gymnasium space (or an object carrying a specification) to a SpaceSpec.
spaces::SpaceSpec parse_space(py::handle space);
/// A new Gymnasium space for the specification.
py::object make_space(const spaces::SpaceSpec& spec);

}  // namespace tovrel::python
