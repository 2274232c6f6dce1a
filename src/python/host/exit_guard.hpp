#pragma once
// The interpreter's exit with servers and Python calls still running: an
// atexit hook stops the environment servers still running, then waits for the
// Python calls of their environments and of models in progress (at most the
// longest close time-out); SIGINT or SIGTERM ends the wait at once, and calls
// still running then end the process with status 1.
#include <string_view>

#include "tovrel/core/serve_options.hpp"

namespace tovrel::python::host {

inline constexpr std::string_view kModelLogTarget = "_tovrel::model";

// Raises the exit's wait to this server's close time-out (5 s unless set)
// when it is longer than the longest seen so far.
void note_close_timeout(const service::ServeOptions& options);

// Registers the exit hook once. Interpreter lock held.
void ensure_exit_hook();

// Makes the interpreter's exit wait for model calls still running (at most
// the longest close time-out, 5 s unless a server set more) instead of
// finalising under them. Interpreter lock held.
void guard_exit_for_model_calls();

}  // namespace tovrel::python::host
