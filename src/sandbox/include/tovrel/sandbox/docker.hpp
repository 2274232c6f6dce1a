#pragma once
// The docker command-line tool, one child process per operation: container
// state, stop and removal, the published port, the start-up failure report,
// the launch arguments with the bootstrap payload, and orphan reaping.
// Every operation blocks the calling thread until its children have exited.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/exec/error_chain.hpp"
#include "tovrel/exec/process.hpp"
#include "tovrel/sandbox/spec.hpp"

namespace tovrel::sandbox::docker {

/// The port the environment server listens on inside the container.
inline constexpr std::uint16_t kEnvPort = 50051;

inline constexpr std::string_view kSandboxLabel = "tovrel.sandbox";
inline constexpr std::string_view kOwnerPidLabel = "tovrel.sandbox.owner-pid";
inline constexpr std::string_view kOwnerPidNsLabel = "tovrel.sandbox.owner-pid-ns";
/// This host's identity (the kernel's boot id): a daemon shared by several hosts must
/// not let one host reap another host's running sandbox.
inline constexpr std::string_view kOwnerHostLabel = "tovrel.sandbox.owner-host";

/// The captured output of a finished command for messages: "stdout:\n…", "stderr:\n…",
/// or "exit status: …" when both are blank.
std::string command_output(const exec::ProcessOutput& output);

/// Runs `docker` with `args` (this process's PATH, environment with `env` laid over it
/// and, unless given, working directory).
tl::expected<exec::ProcessOutput, std::error_code> run_docker(
    std::vector<std::string> args, std::optional<std::string> cwd = std::nullopt,
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {});

struct ContainerState {
  std::string status;
  std::optional<std::int32_t> exit_code;
  std::string error;

  /// "container state: status=…, exit_code=…[, error=…]".
  std::string summary() const;
  bool operator==(const ContainerState&) const = default;
};

/// Reads the output of the state inspection.
tl::expected<ContainerState, exec::ErrorChain> parse_container_state(std::string_view output);
/// Absent when docker knows no such container.
tl::expected<std::optional<ContainerState>, exec::ErrorChain> inspect_container_state(
    const std::string& id);
/// The state summary when the container exited or is dead; nothing otherwise or on error.
std::optional<std::string> container_terminated(const std::string& id);
/// The image id, absent when docker could not inspect the image.
tl::expected<std::optional<std::string>, exec::ErrorChain> inspect_image_id(const std::string& tag);
/// Stops a running container and removes it; a container docker does not know is a success.
tl::expected<void, exec::ErrorChain> stop_container(const std::string& id);
tl::expected<void, exec::ErrorChain> remove_container(const std::string& id);
/// The first host port in the output of "docker port".
tl::expected<std::uint16_t, exec::ErrorChain> parse_published_port(std::string_view output);
tl::expected<std::uint16_t, exec::ErrorChain> resolve_published_port(const std::string& id);
/// The multi-line report of a container that did not become ready (a one-message chain).
exec::ErrorChain startup_failure_report(const std::string& id, const std::string& name,
                                        const exec::ErrorChain& reason,
                                        const std::optional<std::string>& hint);
/// The body of the logs section from the captured logs text.
std::string logs_section(std::string_view text);

/// The target of /proc/self/ns/pid, absent where it cannot be read.
std::optional<std::string> current_pid_namespace_id();
/// The kernel's boot id, absent where it cannot be read.
std::optional<std::string> current_host_id();

/// The variable that carries the bootstrap payload into the container.
inline constexpr std::string_view kBootstrapVar = "TOVREL_BOOTSTRAP_JSON";

/// {"spec":{…}} in compact JSON, object keys of kwargs in byte order.
tl::expected<std::string, exec::ErrorChain> render_bootstrap_json(const EffectiveSandboxSpec& spec);
/// The arguments after "docker" for the launch. The payload is not among them: they name
/// `kBootstrapVar` only, and docker takes its value from its own environment, so that
/// the payload never shows in the process table.
std::vector<std::string> docker_run_args(const std::string& name, const std::string& image,
                                         std::uint32_t owner_pid);
/// The container id in the output of "docker run -d": the trimmed text when it is 1 to 64
/// hexadecimal digits (docker prints 64), an error quoting the output otherwise.
tl::expected<std::string, exec::ErrorChain> parse_container_id(std::string_view output);

/// One row of the sandbox container listing.
struct OwnedContainer {
  std::string id;
  std::optional<std::uint32_t> owner_pid;
  std::optional<std::string> owner_pid_ns;
  std::string state;
  std::optional<std::string> owner_host;
  bool operator==(const OwnedContainer&) const = default;
};

/// The rows of the listing; unreadable rows are skipped.
std::vector<OwnedContainer> parse_owned_containers(std::string_view output);

/// What this process knows of itself when it decides.
struct ReapContext {
  std::uint32_t pid = 0;
  std::optional<std::string> pid_ns;
  std::optional<std::string> host;
  std::function<bool(std::uint32_t)> alive;  ///< the liveness test of another process
};

/// True when the row is an orphan to reap.
bool should_reap(const OwnedContainer& row, const ReapContext& context);

/// True when a process of that id exists (signal 0 is delivered, or refused for lack
/// of permission: the process then belongs to another user).
bool process_alive(std::uint32_t pid);

/// Stops and removes every orphaned sandbox container; the ids removed, in listing order.
tl::expected<std::vector<std::string>, exec::ErrorChain> reap_orphaned_containers();

struct StartedContainer {
  std::string container_id;
  std::string endpoint;
};

/// Runs the container of `spec` from `image`, finds its port and waits until it answers.
tl::expected<StartedContainer, exec::ErrorChain> run_container(const EffectiveSandboxSpec& spec,
                                                               const std::string& image);

}  // namespace tovrel::sandbox::docker
