#pragma once
// Starting an environment in a sandbox container, and the public stop and
// reap operations. All block the calling thread while docker runs.

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/sandbox/error.hpp"
#include "tovrel/sandbox/source.hpp"
#include "tovrel/sandbox/spec.hpp"

namespace tovrel::sandbox {

struct RunResult {
  std::string requested_source;  ///< display of the source as parsed
  std::string resolved_source;   ///< display with a hub revision pinned
  std::string address;           ///< "tcp://127.0.0.1:{port}"
  std::string container_id;
};

/// Resolves, reaps orphans, ensures the image, runs the container and waits until it
/// answers a handshake. A container that fails to become ready is reported and removed.
tl::expected<RunResult, Error> start_env(EnvironmentSourceRef source, SandboxOptions options);

/// Stops the container if it runs and removes it.
tl::expected<void, Error> stop_container(const std::string& container_id);

/// Stops and removes orphaned sandbox containers; their ids.
tl::expected<std::vector<std::string>, Error> reap_orphaned_containers();

}  // namespace tovrel::sandbox
