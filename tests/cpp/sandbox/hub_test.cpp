/*
 * Runs revision lookup and source checkout with real git against repositories on the local disk.
 * The fixture builds a work tree with two commits, clones it bare into a hub folder and then sets
 * git configuration variables that rewrite the hub's address to that folder, so the tested code
 * uses its normal URLs without a network. Some tests add further repositories beside org/repo in
 * the same folder. The parser for ls-remote output is tested apart from this, on plain text.
 */
#include <iterator>

#include <gtest/gtest.h>

#include "tovrel/base/utf8.hpp"
#include "tovrel/exec/process.hpp"
#include "tovrel/sandbox/hub.hpp"
#include "tovrel/sandbox/spec.hpp"

#include "test_util.hpp"

namespace tovrel::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Passes the identity with -c because a commit fails where git has no user configured; these
// options must stand before the subcommand. A failed command is recorded as a test failure but
// does not stop the test: the caller gets whatever was printed, or an empty string if git could
// not be run.
std::string run_git(const fs::path& cwd, std::vector<std::string> args) {
  std::vector<std::string> full = {
      "-c", "user.name=t", "-c", "user.email=t@example.org", "-c", "init.defaultBranch=main"};
  full.insert(full.end(), args.begin(), args.end());
  auto out = exec::run_process(exec::Command{"git", full, cwd, {}, {}});
  EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_bytes : out.error().message());
  return out ? std::string(base::decode_utf8_lossy(out->stdout_bytes)) : "";
}

// Strips the newline that rev-parse prints, since the result is compared with resolved revisions
// and passed on as an argument.
std::string commit_of(const fs::path& repo, const std::string& rev) {
  std::string out = run_git(repo, {"rev-parse", rev});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A hub with the repository org/repo: main (HEAD, with env.py), a tag and a branch both named
// "same" on different commits, a branch "dev", and two refs that both end in refs/tags/amb.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = dir_.path() / "work";
    fs::create_directories(work_);
    run_git(work_, {"init", "-q"});
    write_file(work_ / "env.py", "ENV = 1\n");
    run_git(work_, {"add", "env.py"});
    run_git(work_, {"commit", "-q", "-m", "one"});
    first_ = commit_of(work_, "HEAD");
    // Both tags are made before the second commit and so stay on first_. The branch "same" is made
    // after it and lands on second_, which lets a test tell which of the two refs won.
    run_git(work_, {"tag", "same"});
    run_git(work_, {"tag", "amb"});
    write_file(work_ / "requirements.txt", "numpy\n");
    run_git(work_, {"add", "requirements.txt"});
    run_git(work_, {"commit", "-q", "-m", "two"});
    second_ = commit_of(work_, "HEAD");
    run_git(work_, {"branch", "same"});
    run_git(work_, {"branch", "dev"});
    // ls-remote matches a pattern against the tail of a ref name, from a slash on. Asking for
    // refs/tags/amb therefore finds both the tag and this branch.
    run_git(work_, {"update-ref", "refs/heads/x/refs/tags/amb", "HEAD"});
    fs::create_directories(dir_.path() / "hub" / "org");
    run_git(dir_.path(), {"clone", "-q", "--bare", work_.string(),
                          (dir_.path() / "hub" / "org" / "repo").string()});
    run_git(dir_.path() / "hub" / "org" / "repo",
            {"update-ref", "refs/heads/x/refs/tags/amb", second_});
    // Redirect the hub's address to the local folder through git's own configuration.
    count_.emplace("GIT_CONFIG_COUNT", "1");
    // Git replaces the prefix given as the value with the part of the key between "url." and
    // ".insteadOf". Both carry the trailing slash, so what follows the base address, such as
    // org/repo, is appended to the hub folder unchanged.
    key_.emplace("GIT_CONFIG_KEY_0",
                 "url.file://" + (dir_.path() / "hub").string() + "/.insteadOf");
    value_.emplace("GIT_CONFIG_VALUE_0", std::string(hub_base_url()) + "/");
  }

  std::string url() const { return hub_repo_url("org/repo"); }

  // Declared first and so destroyed last, after the environment guards below that refer to the
  // folder.
  TempDir dir_;
  fs::path work_;
  std::string first_, second_;
  // Optional because the values depend on dir_ and are set at the end of SetUp.
  // LargeFilesStayPointersAtThePinnedCommit also replaces count_ to add more entries.
  std::optional<ScopedEnv> count_, key_, value_;
};

TEST_F(HubTest, ResolveRevision) {
  struct Case {
    std::optional<std::string> revision;
    std::string expected;  // a commit, or an error message
  };
  // Forty hex digits in mixed case that match no ref in the hub. Getting them back unchanged shows
  // that a full commit id is neither looked up nor lowercased.
  const std::string pinned = "ABCDEF0123456789abcdef0123456789ABCDEF01";
  const Case cases[] = {
      {std::nullopt, second_},
      {"same", first_},  // the tag wins over the branch
      {"dev", second_},
      {pinned, pinned},
      {"amb", "revision 'refs/tags/amb' is ambiguous: it matched multiple refs"},
      {"nope", "unable to resolve revision 'nope' to a tag or branch for " + url()},
      {"-x", "revision must not start with '-': '-x'"},
      {"v1^", "revision contains characters that are not allowed in a tag or branch name: 'v1^'"},
      {"a:b", "revision contains characters that are not allowed in a tag or branch name: 'a:b'"},
  };
  for (const auto& c : cases) {
    auto got = resolve_revision(HuggingFaceSource{"org/repo", c.revision, {}, {}});
    EXPECT_EQ(got ? *got : got.error().message(), c.expected) << c.revision.value_or("HEAD");
  }

  auto missing = resolve_revision(HuggingFaceSource{"org/missing", std::nullopt, {}, {}});
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix. What follows it is git's own error text, which is
  // not fixed here.
  EXPECT_EQ(missing.error().message().rfind(
                "git ls-remote failed for " + hub_repo_url("org/missing") + ": ", 0),
            0u)
      << missing.error().message();
}

TEST_F(HubTest, ResolutionThroughTheSpecification) {
  // Unset so that the default package is used, whatever the machine running the test has in its
  // environment.
  ScopedEnv package(std::string(kPackageVar), std::nullopt);
  SandboxOptions options;
  options.trust_remote_code = true;
  options.allow_unpinned_hf = true;
  auto spec =
      EffectiveSandboxSpec::resolve(*EnvironmentSourceRef::parse("hf://org/repo@dev:s/t"), options);
  ASSERT_TRUE(spec) << spec.error().to_string();
  // The resolved source carries the commit, while source below keeps the branch name as it was
  // typed.
  EXPECT_EQ(spec->resolved_source.to_string(), "hf://org/repo@" + second_ + ":s/t");
  EXPECT_EQ(spec->source.to_string(), "hf://org/repo@dev:s/t");

  auto failed =
      EffectiveSandboxSpec::resolve(*EnvironmentSourceRef::parse("hf://org/repo@nope"), options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "failed to resolve hugging face source: unable to resolve revision 'nope' to a tag or "
            "branch for " +
                url());
}

TEST_F(HubTest, MaterializeSource) {
  const fs::path dest = dir_.path() / "ctx" / "source";
  // A leftover from an earlier run. It must be gone afterwards, so the destination is replaced and
  // not merged into.
  write_file(dest / "stale.txt", "old");
  auto ok = materialize_source("org/repo", first_, dest);
  ASSERT_TRUE(ok) << ok.error().full_text();
  EXPECT_TRUE(fs::exists(dest / "env.py"));
  EXPECT_FALSE(fs::exists(dest / "requirements.txt"));  // checked out at the first commit
  EXPECT_FALSE(fs::exists(dest / "stale.txt"));
  EXPECT_FALSE(fs::exists(dest / ".git"));

  // A repository without env.py at its root.
  const fs::path bare_work = dir_.path() / "noenv";
  fs::create_directories(bare_work);
  run_git(bare_work, {"init", "-q"});
  write_file(bare_work / "other.py", "");
  run_git(bare_work, {"add", "other.py"});
  run_git(bare_work, {"commit", "-q", "-m", "x"});
  run_git(dir_.path(), {"clone", "-q", "--bare", bare_work.string(),
                        (dir_.path() / "hub" / "org" / "noenv").string()});
  // The clone and checkout work here, so the error comes from the check for env.py itself.
  auto no_env = materialize_source("org/noenv", commit_of(bare_work, "HEAD"), dir_.path() / "ctx2");
  ASSERT_FALSE(no_env);
  EXPECT_EQ(no_env.error().message(), "hf://org/noenv must contain env.py at the repository root");

  // Git would read this value as an option, not as a commit. The refusal must leave no destination
  // folder behind.
  auto bad_commit = materialize_source("org/repo", "--orphan=x", dir_.path() / "ctx3");
  ASSERT_FALSE(bad_commit);
  EXPECT_FALSE(fs::exists(dir_.path() / "ctx3"));

  // Well formed but unknown: the id has the right shape and the repository exists, so the failure
  // shows up at the checkout step.
  auto unknown = materialize_source("org/repo", std::string(40, 'a'), dir_.path() / "ctx4");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(
      unknown.error().message().rfind("git checkout failed for " + std::string(40, 'a') + ": ", 0),
      0u);
}

// Large files stay pointers at the pinned commit too. Checking out a commit other than the
// clone's HEAD rewrites the files that differ between the two: with the large-file filter
// smudging there, those (and only those) became downloaded content, from wherever the
// repository's own .lfsconfig points, so the same commit gave a different tree depending on
// where the hub's HEAD stood at build time.
TEST_F(HubTest, LargeFilesStayPointersAtThePinnedCommit) {
  const fs::path work = dir_.path() / "lfs";
  fs::create_directories(work);
  run_git(work, {"init", "-q"});
  write_file(work / "env.py", "");
  write_file(work / ".gitattributes", "*.bin filter=lfs\n");
  write_file(work / "big.bin", "pointer one\n");
  // Stays the same in both commits, so moving from HEAD to the pinned commit does not rewrite it,
  // whereas big.bin is rewritten. Between them the two files cover the clone's first checkout and
  // the later switch.
  write_file(work / "same.bin", "pointer same\n");
  run_git(work, {"add", "."});
  run_git(work, {"commit", "-q", "-m", "one"});
  const std::string pinned = commit_of(work, "HEAD");
  write_file(work / "big.bin", "pointer two\n");
  run_git(work, {"commit", "-q", "-a", "-m", "two"});
  run_git(dir_.path(),
          {"clone", "-q", "--bare", work.string(), (dir_.path() / "hub" / "org" / "lfs").string()});

  // A stand-in for the large-file filter: it downloads unless told to skip.
  const fs::path filter = dir_.path() / "smudge.sh";
  // Passes its input through when the skip variable is 1, and otherwise drains it and prints
  // "downloaded". The file content thus tells which way the filter was run.
  write_file(filter,
             "#!/bin/sh\n"
             "if [ \"$GIT_LFS_SKIP_SMUDGE\" = 1 ]; then cat; else cat >/dev/null; "
             "echo downloaded; fi\n");
  fs::permissions(filter, fs::perms::owner_all);
  count_.reset();
  // Git reads as many key and value pairs as this count says. Entry 0 is still the address
  // redirect from SetUp, so two filter entries make 3.
  count_.emplace("GIT_CONFIG_COUNT", "3");
  ScopedEnv smudge_key("GIT_CONFIG_KEY_1", "filter.lfs.smudge");
  ScopedEnv smudge_value("GIT_CONFIG_VALUE_1", filter.string());
  ScopedEnv clean_key("GIT_CONFIG_KEY_2", "filter.lfs.clean");
  ScopedEnv clean_value("GIT_CONFIG_VALUE_2", "cat");
  // Cleared in the test's own environment, so the skip setting has to come from
  // materialize_source.
  ScopedEnv skip("GIT_LFS_SKIP_SMUDGE", std::nullopt);

  const fs::path dest = dir_.path() / "ctx" / "source";
  auto ok = materialize_source("org/lfs", pinned, dest);
  ASSERT_TRUE(ok) << ok.error().full_text();
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(dest / "big.bin"), "pointer one\n");
  EXPECT_EQ(read(dest / "same.bin"), "pointer same\n");
}

TEST_F(HubTest, MissingGit) {
  // Set after SetUp, which itself needs git to build the repositories.
  ScopedEnv path("PATH", "/nonexistent");
  auto resolved = resolve_revision(HuggingFaceSource{"org/repo", std::nullopt, {}, {}});
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message(), "failed to query " + url() + "; is git installed?");
  // The not-found cause must survive beneath the message, because from_docker_op depends on it to
  // choose DockerCommand in the last check below.
  EXPECT_TRUE(resolved.error().first_io_is_not_found());
  auto cloned = materialize_source("org/repo", first_, dir_.path() / "ctx");
  ASSERT_FALSE(cloned);
  EXPECT_EQ(cloned.error().message(), "failed to clone " + url() + "; is git installed?");
  EXPECT_EQ(Error::from_docker_op(cloned.error(), Error::Kind::ImageBuild).kind(),
            Error::Kind::DockerCommand);
}

TEST(ParseLsRemote, Cases) {
  const std::string a(40, 'a'), b(40, 'b');
  struct Case {
    std::string output;
    std::string expected;  // "" for none, a commit, or an error
  };
  // Blank output means no match and is not an error. The same line given twice, once with a
  // carriage return, counts as one match, while two refs on different commits are ambiguous.
  const Case cases[] = {
      {"", ""},
      {"\n  \n", ""},
      {a + "\trefs/heads/main\n", a},
      {a + "\trefs/heads/main\r\n" + a + "\trefs/heads/main\n", a},
      {a + "\tx\n" + b + "\ty\n", "revision 'refs/tags/v' is ambiguous: it matched multiple refs"},
      {"garbage line\n", "unexpected git ls-remote output: \"garbage line\""},
  };
  for (const auto& c : cases) {
    auto got = parse_ls_remote_unique(c.output, "refs/tags/v");
    std::string text = got ? got->value_or("") : got.error().message();
    EXPECT_EQ(text, c.expected) << c.output;
  }
}

}  // namespace
}  // namespace tovrel::sandbox
