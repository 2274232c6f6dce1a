/*
 * Turns a Hugging Face source into a commit id by asking the remote with git ls-remote, and writes
 * that commit's files into a directory. resolve_revision comes first; its result is what
 * materialize_source expects as the commit, and anything that is not a full hexadecimal id is
 * refused there. Both run git through the same command builder, so they share one environment
 * setup. Failures to start git and failures reported by git are told apart in the returned error
 * chains.
 */
#include "tovrel/sandbox/hub.hpp"

#include <array>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "tovrel/base/try.hpp"
#include "tovrel/base/utf8.hpp"
#include "tovrel/exec/process.hpp"
#include "tovrel/sandbox/text.hpp"

#ifndef TOVREL_HUB_BASE_URL
#define TOVREL_HUB_BASE_URL "https://huggingface.co"
#endif

namespace tovrel::sandbox {
namespace {

using exec::ErrorChain;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Empty text passes, so callers must check the length as well.
bool all_hex(std::string_view text) {
  for (char c : text) {
    if (!is_hex(c)) return false;
  }
  return true;
}

// A commit id as git prints it: SHA-1 (40) or SHA-256 (64) hexadecimal digits.
bool is_commit_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && all_hex(text);
}

// The variables that point git at a repository, an index or an object store of the caller's
// (a git hook exports GIT_DIR and GIT_INDEX_FILE): the hub's repository is not the caller's,
// so they are removed, as git removes them itself when it enters another repository. The
// configuration variables stay: how git reaches the hub is the caller's affair.
constexpr std::array<std::string_view, 13> kRepositoryVars{
    "GIT_DIR",         "GIT_WORK_TREE",          "GIT_INDEX_FILE",
    "GIT_COMMON_DIR",  "GIT_OBJECT_DIRECTORY",   "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_GRAFT_FILE",  "GIT_IMPLICIT_WORK_TREE", "GIT_NO_REPLACE_OBJECTS",
    "GIT_PREFIX",      "GIT_REPLACE_REF_BASE",   "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE"};

// With terminal prompts off, a repository that asks for credentials makes git fail instead of
// leaving the process waiting for input. A variable paired with nullopt is removed from the
// child's environment.
exec::Command git(std::vector<std::string> args) {
  exec::Command cmd{"git", std::move(args), std::nullopt, {{"GIT_TERMINAL_PROMPT", "0"}}, {}};
  for (std::string_view name : kRepositoryVars)
    cmd.env.emplace_back(std::string(name), std::nullopt);
  return cmd;
}

// The bytes are decoded lossily because git can print paths or messages that are not valid UTF-8,
// and an error report must not fail on them.
std::string stderr_text(const exec::ProcessOutput& out) {
  return shown_output(trim(base::decode_utf8_lossy(out.stderr_bytes)));
}

// Has three outcomes: an id, nullopt when no ref matches the name, or an error. The "--" ends
// git's options, so neither the URL nor the name can be read as one.
tl::expected<std::optional<std::string>, ErrorChain> ls_remote(const std::string& url,
                                                               const std::string& name) {
  auto out = exec::run_process(git({"ls-remote", "--", url, name}));
  if (!out)
    return tl::unexpected(ErrorChain::io(out.error())
                              .context(fmt::format("failed to query {}; is git installed?", url)));
  // Without --exit-code, ls-remote exits with 0 even when nothing matches. A failing status
  // therefore means the repository could not be queried, while "no such ref" shows up as empty
  // output.
  if (!out->status.success()) {
    return tl::unexpected(
        ErrorChain(fmt::format("git ls-remote failed for {}: {}", url, stderr_text(*out))));
  }
  auto commit =
      TOVREL_TRY(parse_ls_remote_unique(base::decode_utf8_lossy(out->stdout_bytes), name));
  // The text came from the remote, and callers use it as a pinned id from here on, so its form is
  // checked before it leaves this function.
  if (commit && !is_commit_id(*commit)) {
    return tl::unexpected(ErrorChain(fmt::format(
        "git ls-remote answered '{}' for {} of {}, which is not a commit id", *commit, name, url)));
  }
  return commit;
}

}  // namespace

// Trailing slashes are cut so that hub_repo_url can join with exactly one: a base ending in "//"
// still gives "base/org/repo".
std::string_view hub_base_url() {
  std::string_view base = TOVREL_HUB_BASE_URL;
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

std::string hub_repo_url(std::string_view repo) {
  return fmt::format("{}/{}", hub_base_url(), repo);
}

// Only a full 40-digit id counts as pinned. An abbreviated one such as "abc1234" is looked up as a
// tag or branch name instead.
bool is_pinned_revision(std::string_view revision) {
  return revision.size() == 40 && all_hex(revision);
}

// Without a revision the remote's HEAD is used. A pinned revision is returned without any network
// call, so whether it exists is first found out at checkout. Other text is tried as a tag and then
// as a branch, so a name used for both resolves to the tag.
tl::expected<std::string, ErrorChain> resolve_revision(const HuggingFaceSource& source) {
  const std::string url = hub_repo_url(source.repo);
  if (!source.revision) {
    auto commit = TOVREL_TRY(ls_remote(url, "HEAD"));
    if (!commit)
      return tl::unexpected(ErrorChain(fmt::format("unable to resolve HEAD for {}", url)));
    return std::move(*commit);
  }
  const std::string& revision = *source.revision;
  if (is_pinned_revision(revision)) return revision;
  if (revision.starts_with('-')) {
    return tl::unexpected(
        ErrorChain(fmt::format("revision must not start with '-': '{}'", revision)));
  }
  // ls-remote treats its name argument as a glob, so '*', '?' or '[' could match refs the user did
  // not name. Space, '\', '^', '~' and ':' cannot occur in a git ref name.
  if (revision.find_first_of("*?[\\]^~: ") != std::string::npos) {
    return tl::unexpected(ErrorChain(fmt::format(
        "revision contains characters that are not allowed in a tag or branch name: '{}'",
        revision)));
  }
  // The ref prefix matters because ls-remote matches trailing path components: a bare "v1" would
  // match the tag and the branch of that name in one query and could be reported as ambiguous.
  for (const char* prefix : {"refs/tags/", "refs/heads/"}) {
    auto commit = TOVREL_TRY(ls_remote(url, prefix + revision));
    if (commit) return std::move(*commit);
  }
  return tl::unexpected(ErrorChain(
      fmt::format("unable to resolve revision '{}' to a tag or branch for {}", revision, url)));
}

// Reads lines of the form id, tab, ref name and keeps only the ids. No lines give nullopt, one
// distinct id is returned, and more than one is an error. The name is used only in the message.
tl::expected<std::optional<std::string>, ErrorChain> parse_ls_remote_unique(std::string_view output,
                                                                            std::string_view name) {
  std::vector<std::string> commits;
  std::size_t pos = 0;
  // The "<=" is harmless after a final newline: for "x\n" the last pass sees an empty line and
  // skips it. Without a final newline, pos moves past the size and the loop ends.
  while (pos <= output.size()) {
    auto end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty()) continue;
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) {
      return tl::unexpected(
          ErrorChain(fmt::format("unexpected git ls-remote output: {}", debug_quote(line))));
    }
    std::string commit(line.substr(0, tab));
    // Comparing with the last id is enough. Ids A, A collapse to one entry, while A, B, A leaves
    // three, and two are already ambiguous.
    if (commits.empty() || commits.back() != commit) commits.push_back(std::move(commit));
  }
  if (commits.empty()) return std::optional<std::string>();
  if (commits.size() > 1) {
    return tl::unexpected(
        ErrorChain(fmt::format("revision '{}' is ambiguous: it matched multiple refs", name)));
  }
  return std::optional<std::string>(std::move(commits.front()));
}

// Replaces whatever is at destination with the files of the commit, without git metadata. After an
// error the directory may be left partly filled; ensure_image passes a folder inside its temporary
// build context, which is removed with the scope.
tl::expected<void, ErrorChain> materialize_source(std::string_view repo, std::string_view commit,
                                                  const std::filesystem::path& destination) {
  const std::string url = hub_repo_url(repo);
  if (!is_commit_id(commit))
    return tl::unexpected(ErrorChain(fmt::format("invalid commit id '{}' for {}", commit, url)));
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling symlink also counts as existing.
  // remove_all then deletes the link and not its target.
  if (std::filesystem::exists(std::filesystem::symlink_status(destination, ec))) {
    std::filesystem::remove_all(destination, ec);
    if (ec) {
      return tl::unexpected(ErrorChain::io(ec).context(
          fmt::format("failed to clear existing HF source directory {}", destination.string())));
    }
  }

  exec::Command clone = git({"clone", "--quiet", url, destination.string()});
  // Git LFS leaves large files as small pointer files instead of downloading their content.
  clone.env.emplace_back("GIT_LFS_SKIP_SMUDGE", "1");
  auto cloned = exec::run_process(clone);
  if (!cloned) {
    return tl::unexpected(ErrorChain::io(cloned.error())
                              .context(fmt::format("failed to clone {}; is git installed?", url)));
  }
  if (!cloned->status.success()) {
    return tl::unexpected(
        ErrorChain(fmt::format("git clone failed for {}: {}", url, stderr_text(*cloned))));
  }

  // The commit is hexadecimal (checked at resolution, and again here), so it cannot be read
  // as an option; --detach takes it as a commit, never as a branch or a path.
  exec::Command checkout = git({"checkout", "--quiet", "--detach", std::string(commit)});
  checkout.cwd = destination;
  // Files that differ between the clone's HEAD and the commit are written again here: large
  // files among them stay pointers as well, so that the tree is the commit's whatever HEAD
  // was, and nothing is fetched from where the repository's own .lfsconfig points.
  checkout.env.emplace_back("GIT_LFS_SKIP_SMUDGE", "1");
  auto checked = exec::run_process(checkout);
  if (!checked) {
    return tl::unexpected(
        ErrorChain::io(checked.error()).context(fmt::format("failed to checkout {}", commit)));
  }
  if (!checked->status.success()) {
    return tl::unexpected(
        ErrorChain(fmt::format("git checkout failed for {}: {}", commit, stderr_text(*checked))));
  }

  // Tested only after the checkout, because the clone's HEAD may have an env.py that the requested
  // commit lacks, or the reverse.
  if (!std::filesystem::exists(destination / "env.py", ec)) {
    return tl::unexpected(
        ErrorChain(fmt::format("hf://{} must contain env.py at the repository root", repo)));
  }
  // This must come after the checkout, which needs the metadata. Left in place, the history would
  // be copied into the image along with the source.
  const auto git_dir = destination / ".git";
  if (std::filesystem::exists(std::filesystem::symlink_status(git_dir, ec))) {
    std::filesystem::remove_all(git_dir, ec);
    if (ec) {
      return tl::unexpected(ErrorChain::io(ec).context(fmt::format(
          "failed to remove git metadata from HF source directory {}", git_dir.string())));
    }
  }
  return {};
}

}  // namespace tovrel::sandbox
