#pragma once
// The sandbox functions of the module: sandbox_start_env, sandbox_stop_env
// and sandbox_reap_orphans.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "tovrel/core/error.hpp"

namespace tovrel::python {
class Registry;
}

namespace tovrel::python::sandbox {

/// The keyword arguments of a sandbox start from their JSON text: an object (keys in
/// byte order, the last of a repeated key kept), or Internal with the text the start raises.
tl::expected<nlohmann::json, service::Error> parse_kwargs_json(
    const std::optional<std::string>& text);

bool register_sandbox_functions(Registry& reg);

}  // namespace tovrel::python::sandbox
