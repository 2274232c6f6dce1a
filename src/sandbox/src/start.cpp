/*
 * Starts a sandbox container and offers stopping and orphan cleanup, turning docker failures into
 * Error values with a kind for the step that failed. A start resolves the spec, clears orphans,
 * makes sure the image exists and then runs the container from it; each step except the cleanup
 * must succeed before the next.
 */
#include "tovrel/sandbox/start.hpp"

#include "tovrel/base/try.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/sandbox/docker.hpp"
#include "tovrel/sandbox/image.hpp"

namespace tovrel::sandbox {

tl::expected<RunResult, Error> start_env(EnvironmentSourceRef source, SandboxOptions options) {
  auto spec = TOVREL_TRY(EffectiveSandboxSpec::resolve(std::move(source), std::move(options)));

  // Cleanup is best effort: a failure is logged at debug level and the start goes on.
  if (auto reaped = docker::reap_orphaned_containers(); !reaped) {
    TOVREL_DEBUG("tovrel_sandbox",
                 "orphan reap before sandbox start failed: " + reaped.error().full_text());
  }

  auto image = ensure_image(spec);
  if (!image)
    return tl::unexpected(Error::from_docker_op(std::move(image.error()), Error::Kind::ImageBuild));

  auto started = docker::run_container(spec, *image);
  if (!started)
    return tl::unexpected(
        Error::from_docker_op(std::move(started.error()), Error::Kind::ContainerStart));

  // Both source forms are returned, so the caller can compare what was asked for with what it
  // resolved to.
  return RunResult{spec.source.to_string(), spec.resolved_source.to_string(),
                   std::move(started->endpoint), std::move(started->container_id)};
}

tl::expected<void, Error> stop_container(const std::string& container_id) {
  // No docker id or name begins with "-": docker would read such a text as its own option
  // ("--help" printed the usage with status 0, and nothing stopped counted as stopped).
  if (auto plain = refuse_option_like("container_id", container_id); !plain)
    return tl::unexpected(Error::invalid_option(std::move(plain.error())));
  auto stopped = docker::stop_container(container_id);
  if (!stopped)
    return tl::unexpected(
        Error::from_docker_op(std::move(stopped.error()), Error::Kind::DockerCommand));
  return {};
}

// Here cleanup is the request itself, so its failure is returned, unlike in start_env.
tl::expected<std::vector<std::string>, Error> reap_orphaned_containers() {
  auto reaped = docker::reap_orphaned_containers();
  if (!reaped)
    return tl::unexpected(
        Error::from_docker_op(std::move(reaped.error()), Error::Kind::DockerCommand));
  return std::move(*reaped);
}

}  // namespace tovrel::sandbox
