#pragma once
// The one error type of the sandbox's public operations. Internal operations
// (docker and git commands, the image build, the launch, readiness) return an
// exec::ErrorChain, folded into an Error at the public boundary.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tovrel/exec/error_chain.hpp"

namespace tovrel::sandbox {

class Error {
 public:
  enum class Kind : std::uint8_t {
    InvalidSource,
    InvalidOption,
    HuggingFacePolicy,
    SourceResolution,
    Wheel,
    ImageBuild,
    ContainerStart,
    DockerCommand,
  };

  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  /// Each keeps the chain's outermost message alone.
  static Error invalid_source(exec::ErrorChain chain);
  static Error invalid_option(exec::ErrorChain chain);
  static Error huggingface_policy(exec::ErrorChain chain);
  static Error source_resolution(exec::ErrorChain chain);
  static Error wheel(exec::ErrorChain chain);

  /// Folds the result of a docker-level operation: DockerCommand "docker CLI not
  /// found: {full text}" when the first I/O layer of the chain is of the not-found
  /// kind, else `wrap` with the chain's full text.
  static Error from_docker_op(exec::ErrorChain chain, Kind wrap);

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  /// The fixed prefix of the kind followed by the detail.
  std::string to_string() const;

  bool operator==(const Error&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

using SandboxError = Error;

struct KindPrefix {
  Error::Kind kind;
  std::string_view prefix;
};

/// The display prefix of every kind, in declaration order.
inline constexpr std::array<KindPrefix, 8> kErrorPrefixes{{
    {Error::Kind::InvalidSource, "invalid sandbox source: "},
    {Error::Kind::InvalidOption, "invalid sandbox option: "},
    {Error::Kind::HuggingFacePolicy, "hugging face source policy violation: "},
    {Error::Kind::SourceResolution, "failed to resolve hugging face source: "},
    {Error::Kind::Wheel, "tovrel wheel resolution failed: "},
    {Error::Kind::ImageBuild, "sandbox image build failed: "},
    {Error::Kind::ContainerStart, "sandbox container failed to start: "},
    {Error::Kind::DockerCommand, "docker command failed: "},
}};

}  // namespace tovrel::sandbox
