#pragma once
// What a sandbox start asked for (SandboxOptions) turned into one immutable
// EffectiveSandboxSpec: options, then TOVREL_SANDBOX_* variables, then
// defaults; the hub policy; the revision pinned; the package chosen; and the
// build hash over exactly what shapes the image.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "tovrel/exec/error_chain.hpp"
#include "tovrel/sandbox/error.hpp"
#include "tovrel/sandbox/source.hpp"
#include "tovrel/sandbox/wheel.hpp"

namespace tovrel::sandbox {

/// The product version the default requirement is derived from.
inline constexpr std::string_view kProductVersion = "0.1.0-rc.10";
inline constexpr std::string_view kDefaultBaseImage = "python:3.11-slim";
inline constexpr std::string_view kBaseImageVar = "TOVREL_SANDBOX_BASE_IMAGE";
inline constexpr std::string_view kBuildMemoryVar = "TOVREL_SANDBOX_BUILD_MEMORY";
inline constexpr std::string_view kPackageVar = "TOVREL_SANDBOX_TOVREL_PACKAGE";

enum class VectorizationMode : std::uint8_t { Sync, Async };

struct VectorizationModeName {
  VectorizationMode mode;
  std::string_view name;
};
inline constexpr std::array<VectorizationModeName, 2> kVectorizationModes{{
    {VectorizationMode::Sync, "sync"},
    {VectorizationMode::Async, "async"},
}};

/// "sync" or "async".
std::string_view to_string(VectorizationMode mode);
/// Absent means Sync; the text is trimmed and must be exactly "sync" or "async".
tl::expected<VectorizationMode, Error> parse_vectorization_mode(
    std::optional<std::string_view> text);

struct SandboxOptions {
  std::optional<std::string> base_image;
  std::optional<std::string> tovrel_package;
  std::vector<std::string> packages;
  std::vector<std::string> imports;
  nlohmann::json kwargs = nlohmann::json::object();  ///< keys in byte order
  std::uint64_t num_envs = 1;
  VectorizationMode vectorization_mode = VectorizationMode::Sync;
  bool trust_remote_code = false;
  bool allow_unpinned_hf = false;
  std::optional<std::string> build_memory;

  /// The option when not blank, else (without the option) the variable when set and
  /// not blank, else the default; not yet trimmed.
  std::string resolved_base_image() const;
  /// The trimmed option (blank means unset), or without it the trimmed variable.
  std::optional<std::string> resolved_build_memory() const;
};

struct EffectiveSandboxSpec {
  EnvironmentSourceRef source;
  ResolvedEnvironmentSourceRef resolved_source;
  std::string base_image;
  std::optional<std::string> build_memory;
  ResolvedTovrelPackage tovrel_package;
  std::vector<std::string> packages;
  std::vector<std::string> imports;
  nlohmann::json kwargs;
  std::uint64_t num_envs = 1;
  VectorizationMode vectorization_mode = VectorizationMode::Sync;
  std::string build_hash;

  /// Resolution in its fixed order; may run git and hash a wheel file.
  static tl::expected<EffectiveSandboxSpec, Error> resolve(EnvironmentSourceRef source,
                                                           SandboxOptions options);
  /// "tovrel-sandbox-{slug}:{first 12 digits of the build hash}".
  std::string image_tag() const;
};

/// The trimmed value; "{name} must not be empty" or "{name} must not contain newlines".
tl::expected<std::string, exec::ErrorChain> validate_nonempty(std::string_view name,
                                                              std::string_view value);

/// Refuses a value that goes on a tool's command line as a word of its own and begins with
/// "-" (it would be read there as an option): "{name} must not begin with \"-\": {quoted}".
tl::expected<void, exec::ErrorChain> refuse_option_like(std::string_view name,
                                                        std::string_view value);

/// The compact build-hash document.
tl::expected<std::string, exec::ErrorChain> build_hash_document(
    const ResolvedEnvironmentSourceRef& source, std::string_view base_image,
    const ResolvedTovrelPackage& package, const std::vector<std::string>& packages,
    const std::vector<std::string>& imports);
/// SHA-256 of the document as 64 lower-case hex digits.
std::string build_hash(std::string_view document);

/// "tovrel=={version in the package index's pre-release form}".
std::string default_tovrel_package();

}  // namespace tovrel::sandbox
