#pragma once
// PyEnvServer and PyVectorEnvServer: a Python environment served as a gRPC
// environment endpoint, in the foreground (serve) or on a background thread
// (start), with wait and shutdown. The serving run is in host/serving.hpp, the
// server's states in host/server_state.hpp, the interpreter's exit in
// host/exit_guard.hpp.

namespace tovrel::python {
class Registry;
}

namespace tovrel::python::host {

// Adds the PyEnvServer and PyVectorEnvServer classes to the module.
bool register_env_servers(Registry& reg);

}  // namespace tovrel::python::host
