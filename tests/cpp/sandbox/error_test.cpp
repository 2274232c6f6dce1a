/*
 * Checks how a sandbox Error is worded and how a chain of failure messages becomes one. An Error
 * joins a kind, which picks the prefix, to a detail text. The named constructors take that detail
 * from the outermost layer of an ErrorChain, while from_docker_op joins the layers and may replace
 * the caller's kind when the first I/O layer reports a missing program. Chains are built from the
 * inside out: the cause comes first and context() wraps it.
 */
#include <system_error>

#include <gtest/gtest.h>

#include "tovrel/sandbox/error.hpp"

namespace tovrel::sandbox {
namespace {

using exec::ErrorChain;
using Kind = Error::Kind;

ErrorChain start_failure(std::errc code) {
  return ErrorChain::io(std::make_error_code(code)).context("failed to start docker container");
}

TEST(SandboxError, DisplayPrefixes) {
  const std::pair<Kind, std::string> cases[] = {
      {Kind::InvalidSource, "invalid sandbox source: x"},
      {Kind::InvalidOption, "invalid sandbox option: x"},
      {Kind::HuggingFacePolicy, "hugging face source policy violation: x"},
      {Kind::SourceResolution, "failed to resolve hugging face source: x"},
      {Kind::Wheel, "tovrel wheel resolution failed: x"},
      {Kind::ImageBuild, "sandbox image build failed: x"},
      {Kind::ContainerStart, "sandbox container failed to start: x"},
      {Kind::DockerCommand, "docker command failed: x"},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(Error(kind, "x").to_string(), text);
  // An empty detail still leaves the prefix with its colon and trailing space.
  EXPECT_EQ(Error(Kind::ContainerStart, "").to_string(), "sandbox container failed to start: ");
}

TEST(SandboxError, NamedConstructorsKeepTheOutermostMessage) {
  ErrorChain two = ErrorChain("inner").context("outer");
  EXPECT_EQ(Error::invalid_option(two).to_string(), "invalid sandbox option: outer");
  EXPECT_EQ(Error::invalid_source(two).kind(), Kind::InvalidSource);
  EXPECT_EQ(Error::huggingface_policy(two).detail(), "outer");
  EXPECT_EQ(Error::source_resolution(two).kind(), Kind::SourceResolution);
  EXPECT_EQ(Error::wheel(two).detail(), "outer");
}

TEST(SandboxError, FromDockerOp) {
  // The system's message text differs between platforms, so the expected strings are built from
  // message() instead of being spelled out.
  const std::string not_found =
      std::make_error_code(std::errc::no_such_file_or_directory).message();
  const std::string denied = std::make_error_code(std::errc::permission_denied).message();

  Error missing = Error::from_docker_op(start_failure(std::errc::no_such_file_or_directory),
                                        Kind::ContainerStart);
  EXPECT_EQ(missing.kind(), Kind::DockerCommand);
  // The not-found cause overrides the ContainerStart kind passed in and puts the docker CLI hint
  // in front of the joined chain.
  EXPECT_EQ(missing.to_string(),
            "docker command failed: docker CLI not found: failed to start docker container: " +
                not_found);

  Error refused =
      Error::from_docker_op(start_failure(std::errc::permission_denied), Kind::ContainerStart);
  EXPECT_EQ(refused.to_string(),
            "sandbox container failed to start: failed to start docker container: " + denied);

  // With no I/O layer the caller's kind stays. The layers are joined outermost first, so "c"
  // wrapped by "b" and then "a" reads "a: b: c".
  Error plain = Error::from_docker_op(ErrorChain("c").context("b").context("a"), Kind::ImageBuild);
  EXPECT_EQ(plain.to_string(), "sandbox image build failed: a: b: c");

  // A missing git met during the image build reads as a missing program too.
  Error git = Error::from_docker_op(
      ErrorChain::io(std::make_error_code(std::errc::no_such_file_or_directory))
          .context("failed to clone x"),
      Kind::ImageBuild);
  EXPECT_EQ(git.kind(), Kind::DockerCommand);

  // Only the first I/O layer counts.
  ErrorChain nested = ErrorChain::io(std::make_error_code(std::errc::no_such_file_or_directory));
  // The not-found chain goes in as text through full_text(), so the first I/O code met from the
  // top is permission_denied and the kind stays ImageBuild.
  nested = ErrorChain::io(std::make_error_code(std::errc::permission_denied), nested.full_text())
               .context("top");
  EXPECT_EQ(Error::from_docker_op(nested, Kind::ImageBuild).kind(), Kind::ImageBuild);
}

}  // namespace
}  // namespace tovrel::sandbox
