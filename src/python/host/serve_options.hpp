#pragma once
// ServeOptions (the life-cycle options of a served endpoint) and
// _set_python_peer_info (the handshake peer information of this process).
#include <optional>

#include "tovrel/core/serve_options.hpp"

#include "spaces/common.hpp"

namespace tovrel::python {
class Registry;
}

namespace tovrel::python::host {

struct PyServeOptions {
  service::ServeOptions options;
};

// The core options held by an `options` argument: None gives none, a
// ServeOptions instance a copy, anything else TypeError naming `name`.
std::optional<service::ServeOptions> serve_options_arg(py::handle obj, const char* name);

// Seconds as a duration for the time-out keyword `name`: "{name} must be
// positive" (ValueError) for zero and below; non-finite values and values of
// 2**64 seconds or more are refused too; rounded to the nearest nanosecond,
// saturating at the largest duration the core holds.
std::chrono::nanoseconds timeout_from_seconds(double seconds, const char* name);

// Adds the ServeOptions class to the module.
bool register_serve_options(Registry& reg);
// Adds the _set_python_peer_info function to the module.
bool register_peer_info(Registry& reg);

}  // namespace tovrel::python::host
