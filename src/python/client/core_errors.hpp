#pragma once
// Core errors raised as Python exceptions from the client bindings.
#include <tovrel/core/error.hpp>

namespace tovrel::python::client {

/// Raises the Python exception of a core error (the module's one mapping).
[[noreturn]] void raise_core_error(const core::Error& error);

}  // namespace tovrel::python::client
