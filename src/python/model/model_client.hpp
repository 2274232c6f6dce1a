#pragma once
// PyModelClient: a remote model endpoint called from Python for one
// environment contract (one route).
namespace tovrel::python {
class Registry;
}

namespace tovrel::python::model {

/// Adds the PyModelClient class to the module.
bool register_model_client(Registry& reg);

}  // namespace tovrel::python::model
