#pragma once
// The Python classes SpaceSpec, Space and EnvContract, the module functions
// that build specifications, and the dictionary forms of a specification.
// The SpaceSpec object's C++ side (PySpaceSpec, extract_space_spec, ...) is
// in spaces/spec_object.hpp, below the Gymnasium conversions.
#include <mutex>
#include <optional>

#include "tovrel/spaces/contract.hpp"
#include "tovrel/spaces/rng.hpp"
#include "tovrel/spaces/spec.hpp"

#include "spaces/common.hpp"
#include "spaces/spec_object.hpp"

namespace tovrel::python {

class Registry;

struct PySpace {
  explicit PySpace(spaces::SpaceSpec s, std::uint64_t seed) : spec(std::move(s)), rng(seed) {}
  spaces::SpaceSpec spec;
  std::mutex lock;  // guards rng; taken with the interpreter lock released when contended
  spaces::ChaChaRng rng;
};

struct PyEnvContract {
  spaces::EnvContract contract;
};

/// A new EnvContract object holding a copy.
py::object env_contract_to_py(const spaces::EnvContract& contract);

/// The dictionary form ("kind", "shape", "dtype", "details").
py::dict space_spec_to_pydict(const spaces::SpaceSpec& spec);
/// The details dictionary; children as SpaceSpec objects or as dict forms.
py::dict space_spec_details(const spaces::SpaceSpec& spec, bool children_as_objects);
/// Kind name: "box", "discrete", ..., "unknown".
const char* kind_name(const spaces::SpaceSpec& spec);

/// Adds SpaceSpec, EnvContract, Space, Tensor and the specification
/// functions to the module, in registration order. False with a Python
/// error set on failure.
bool register_spaces(Registry& reg);

}  // namespace tovrel::python
