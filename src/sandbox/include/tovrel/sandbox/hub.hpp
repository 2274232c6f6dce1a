#pragma once
// Hub repositories through the git command-line tool: pinning a revision to a
// commit (git ls-remote) and fetching a commit's files (git clone, checkout).
// Every git child runs with GIT_TERMINAL_PROMPT=0, so a private or missing
// repository fails at once instead of asking for a password, and without the
// variables that would point it at the caller's own repository (GIT_DIR, ...).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovrel/exec/error_chain.hpp"
#include "tovrel/sandbox/source.hpp"

namespace tovrel::sandbox {

/// The hub's base address (a build setting), without a trailing "/".
std::string_view hub_base_url();
/// "{base}/{repo}".
std::string hub_repo_url(std::string_view repo);

/// True for exactly 40 hexadecimal digits (either case).
bool is_pinned_revision(std::string_view revision);

/// The commit of the source's revision (HEAD without one; a pinned revision as it is;
/// otherwise the tag, then the branch of that name).
tl::expected<std::string, exec::ErrorChain> resolve_revision(const HuggingFaceSource& source);

/// Fills `destination` with the repository's files at `commit`, without git metadata.
tl::expected<void, exec::ErrorChain> materialize_source(std::string_view repo,
                                                        std::string_view commit,
                                                        const std::filesystem::path& destination);

/// The one commit that `git ls-remote` printed for `name`: none, one, or an error for a
/// malformed or ambiguous answer.
tl::expected<std::optional<std::string>, exec::ErrorChain> parse_ls_remote_unique(
    std::string_view output, std::string_view name);

}  // namespace tovrel::sandbox
