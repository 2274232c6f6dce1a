#pragma once
// The SpaceSpec object's C++ side: the value it holds, and specifications to
// and from SpaceSpec objects. The class itself is defined by spaces/spec_view;
// the Gymnasium conversions (spaces/gym) use this without it.
#include <optional>

#include <tl/expected.hpp>

#include "tovrel/spaces/spec.hpp"

#include "spaces/common.hpp"

namespace tovrel::python {

struct PySpaceSpec {
  spaces::SpaceSpec spec;
};

/// The specification carried by `obj` (a SpaceSpec, or anything whose "spec"
/// attribute is one), or nothing; never leaves a Python error set.
std::optional<spaces::SpaceSpec> extract_space_spec(py::handle obj);
/// A new SpaceSpec object holding a copy.
py::object space_spec_to_py(const spaces::SpaceSpec& spec);
/// A builder's result as a SpaceSpec object, or ValueError with the error text.
py::object space_spec_result_to_py(tl::expected<spaces::SpaceSpec, spaces::SpaceError> r);
/// RuntimeError "remote environment contract missing {name}" when absent.
py::object required_space_spec_to_py(const std::optional<spaces::SpaceSpec>& spec,
                                     const char* name);

}  // namespace tovrel::python
