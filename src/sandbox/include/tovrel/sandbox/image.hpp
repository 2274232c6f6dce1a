#pragma once
// The sandbox image: reused by its tag when docker has it, otherwise built
// from a generated Dockerfile in a temporary build context (plain docker
// build, or buildx on a builder with bounded memory).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovrel/exec/error_chain.hpp"
#include "tovrel/sandbox/spec.hpp"

namespace tovrel::sandbox {

/// The text in apostrophes, each apostrophe inside written '"'"'.
std::string shell_quote(std::string_view text);

/// The install commands joined with " && ".
std::string install_chain(const EffectiveSandboxSpec& spec);
/// The generated Dockerfile.
std::string dockerfile_text(const EffectiveSandboxSpec& spec);

/// The host's total memory in bytes: /proc/meminfo, then "sysctl -n hw.memsize", then 12 GiB.
std::uint64_t host_total_memory();

/// The memory limit of the build: none for a plain build, or the text handed to the builder.
tl::expected<std::optional<std::string>, exec::ErrorChain> build_memory_limit(
    const std::optional<std::string>& build_memory,
    const std::function<std::uint64_t()>& total_memory);

/// "tovrel-build-{limit, lower case, other than letters and digits as '-'}".
std::string builder_name(std::string_view limit);
tl::expected<bool, exec::ErrorChain> builder_exists(const std::string& name);
tl::expected<std::string, exec::ErrorChain> ensure_bounded_builder(const std::string& limit);

/// The image id of the specification's tag, built when docker does not have it.
tl::expected<std::string, exec::ErrorChain> ensure_image(const EffectiveSandboxSpec& spec);

}  // namespace tovrel::sandbox
