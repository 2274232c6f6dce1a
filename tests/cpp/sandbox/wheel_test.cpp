/*
 * Checks how a package value and a base image name become either a pip spec or one wheel file. The
 * tests build throwaway folders with fake wheels, since selection goes by file names and never
 * needs a real archive, then compare the chosen name or the exact error text. Later tests cover
 * the walk up from the working directory to the checkout root, the version parsers, and the path
 * from wheel content to build hash. The working directory is shared by the whole process, so the
 * tests that change it do so through a scoped guard that ends before the temporary folder goes
 * away.
 */
#include <unistd.h>

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "tovrel/sandbox/spec.hpp"
#include "tovrel/sandbox/wheel.hpp"

#include "test_util.hpp"

namespace tovrel::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Runs the scope in `dir` and goes back afterwards.
class ScopedCwd {
 public:
  // The member initializer runs before the body, so old_ holds the folder from before the change;
  // saving it in the body after the switch would lose it.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Folds success and failure into one string, so a single comparison covers both and a failure
// prints the error. A successful result must hold a wheel, because wheel() is dereferenced without
// a check.
std::string chosen_name(const tl::expected<ResolvedTovrelPackage, exec::ErrorChain>& result) {
  if (!result) return "error: " + result.error().message();
  return result->wheel()->source_path.filename().string();
}

TEST(WheelSelection, FormOfThePackageValue) {
  TempDir dir;
  write_file(dir.path() / "dist" / "x.whl", "wheel bytes");
  fs::create_directories(dir.path() / "d.whl");
  fs::create_symlink(dir.path() / "dist" / "x.whl", dir.path() / "link.whl");

  // True when the value resolves to a pip requirement with its text unchanged; a failed resolve
  // counts as false.
  auto pip = [](std::string_view v) {
    auto r = resolve_tovrel_package(v, "python:3.11-slim");
    return r && r->pip() && r->pip()->spec == v;
  };
  EXPECT_TRUE(pip("tovrel==0.1.0rc10"));
  // A URL stays a pip spec even though it ends in .whl.
  EXPECT_TRUE(pip("https://example.org/tovrel-1-py3-none-any.whl"));
  // The suffix test is case-sensitive: x.WHL is left to pip, while x.whl below is treated as a
  // local file.
  EXPECT_TRUE(pip((dir.path() / "dist" / "x.WHL").string()));

  auto wheel = resolve_tovrel_package((dir.path() / "dist" / "x.whl").string(), "python:3.11-slim");
  ASSERT_TRUE(wheel) << wheel.error().full_text();
  EXPECT_EQ(wheel->wheel()->install_path, "/opt/tovrel/packages/x.whl");
  // The digest covers the file's bytes, not its name or path, and is written as 64 hex digits for
  // 32 bytes.
  EXPECT_EQ(wheel->wheel()->sha256, sha256_hex("wheel bytes"));
  EXPECT_EQ(wheel->wheel()->sha256.size(), 64u);

  // A link is stored as its target.
  auto linked = resolved_wheel_package(dir.path() / "link.whl");
  ASSERT_TRUE(linked);
  // The expected path goes through canonical because the temporary folder may itself sit behind a
  // link.
  EXPECT_EQ(linked->wheel()->source_path, fs::canonical(dir.path() / "dist" / "x.whl"));
  EXPECT_EQ(linked->wheel()->install_path, "/opt/tovrel/packages/x.whl");

  // The .whl ending makes this a wheel path, so a missing file is an error and does not fall back
  // to pip. The message keeps the path as the caller spelled it.
  auto missing = resolve_tovrel_package("./nope/x.whl", "python:3.11-slim");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to resolve Tovrel wheel path ./nope/x.whl");
  // The folder exists, so its path resolves, and it is refused for not being a file; that is why
  // this message shows the canonical path.
  auto directory = resolved_wheel_package(dir.path() / "d.whl");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "Tovrel wheel path must point to a file: " +
                                             fs::canonical(dir.path() / "d.whl").string());
}

TEST(WheelSelection, LocalCandidatesAndOrder) {
  struct Case {
    const char* what;
    std::string image;
    std::vector<std::string> files;
    std::string chosen;
  };
  const std::string abi3 = "tovrel-0.1.0-cp39-abi3-manylinux_2_17_x86_64.whl";
  const std::string exact = "tovrel-0.1.0-cp311-cp311-manylinux_2_17_x86_64.whl";
  const std::string plain = "tovrel-0.1.0-cp311-cp311-linux_x86_64.whl";
  const std::string musl = "tovrel-0.1.0-cp311-cp311-musllinux_1_2_x86_64.whl";
  const std::string arm = "tovrel-0.1.0-cp311-cp311-manylinux_2_17_aarch64.whl";
  // Only the start of the message, because it goes on with the searched folder, which differs for
  // every case.
  const std::string none_found =
      "error: tovrel_package='local' could not find a compatible Linux Tovrel wheel in ";
  // An abi3 wheel fits its own Python version and newer ones: cp39 serves 3.11, cp312 does not.
  // Files are listed with the expected loser first where several compete. In the registry case the
  // colon before port 5000 must not be taken for the start of the tag, and 3.11.4 counts as 3.11.
  const Case cases[] = {
      {"stable ABI first", "python:3.11-slim", {plain, exact, abi3}, abi3},
      {"then the exact manylinux", "python:3.11-slim", {plain, exact}, exact},
      {"plain linux last",
       "python:3.11-slim",
       {plain, "notes.txt", "other-0.1-cp311-cp311-linux_x86_64.whl"},
       plain},
      {"newer abi3 refused",
       "python:3.11-slim",
       {"tovrel-0.1.0-cp312-abi3-manylinux_2_17_x86_64.whl"},
       none_found},
      {"other exact version refused", "python:3.12-slim", {exact}, none_found},
      {"alpine wants musllinux", "python:3.11-alpine", {exact, musl}, musl},
      {"glibc refuses musllinux", "python:3.11-slim", {musl}, none_found},
      {"aarch64 never", "python:3.11-slim", {arm}, none_found},
      {"word scan", "team/py3.11-runner:latest", {exact}, exact},
      {"pypy tag", "pypy:3.11", {abi3}, abi3},
      {"registry and digest-like tag",
       "reg.io:5000/library/python:3.11.4-bookworm",
       {exact},
       exact},
  };
  // A fresh folder per case keeps one case's wheels from being candidates in the next.
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) write_file(dir.path() / f, f);
    auto result = select_wheel_in(dir.path(), c.image);
    std::string got = chosen_name(result);
    // substr stops at the end of a shorter string, so an unexpected short name fails the
    // comparison and does not throw.
    if (c.chosen == none_found) {
      EXPECT_EQ(got.substr(0, none_found.size()), none_found) << c.what;
    } else {
      EXPECT_EQ(got, c.chosen) << c.what;
    }
  }
}

TEST(WheelSelection, SameChoiceWhateverTheListingOrder) {
  // Both abi3 wheels fit Python 3.11, so this also pins the winner between two equally usable
  // tags: cp38 with manylinux_2_28 over cp39 with manylinux_2_17.
  std::vector<std::string> names = {"tovrel-0.1.0-cp39-abi3-manylinux_2_17_x86_64.whl",
                                    "tovrel-0.1.0-cp38-abi3-manylinux_2_28_x86_64.whl",
                                    "tovrel-0.1.0-cp311-cp311-manylinux_2_17_x86_64.whl",
                                    "tovrel-0.1.0-cp311-cp311-linux_x86_64.whl"};
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    // Directory iteration order is unspecified; creating the files in a different order each round
    // is a way to vary it.
    std::shuffle(names.begin(), names.end(), rng);
    TempDir dir;
    for (const auto& n : names) write_file(dir.path() / n, n);
    EXPECT_EQ(chosen_name(select_wheel_in(dir.path(), "python:3.11")),
              "tovrel-0.1.0-cp38-abi3-manylinux_2_28_x86_64.whl");
  }
}

TEST(WheelSelection, LocalFromACheckout) {
  TempDir dir;
  const fs::path root = dir.path() / "checkout";
  write_file(root / "CMakeLists.txt", "");
  write_file(root / "pyproject.toml", "");
  fs::create_directories(root / "src" / "deep");
  {
    // Two levels below the root, so the marker files are found only by walking up.
    ScopedCwd cwd(root / "src" / "deep");
    // dist/ does not exist yet, so the root is found and the failure comes from reading the
    // folder.
    auto no_dist = resolve_tovrel_package("local", "python:3.11-slim");
    ASSERT_FALSE(no_dist);
    EXPECT_EQ(no_dist.error().message(),
              "failed to read Tovrel wheel directory " + (root / "dist").string());
    write_file(root / "dist" / "tovrel-0.1.0-cp311-cp311-manylinux_2_17_x86_64.whl", "w");
    auto chosen = resolve_tovrel_package("local", "python:3.11-slim");
    ASSERT_TRUE(chosen) << chosen.error().full_text();
    EXPECT_EQ(chosen->wheel()->install_path,
              "/opt/tovrel/packages/tovrel-0.1.0-cp311-cp311-manylinux_2_17_x86_64.whl");

    // A fitting wheel is in dist/ by now, so the error comes from the image alone: 22.04 must not
    // be read as a Python version.
    auto unknown = resolve_tovrel_package("local", "ubuntu:22.04");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(),
              "could not determine the Python version of base image 'ubuntu:22.04' for "
              "tovrel_package='local'; use "
              "an official python:X.Y image or pass an explicit wheel path");
  }
  {
    // The checkout is below this folder, and the search goes upwards only.
    ScopedCwd cwd(dir.path());
    auto outside = resolve_tovrel_package("local", "python:3.11-slim");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message(),
              "tovrel_package='local' must be run from inside a Tovrel checkout or use an explicit "
              "wheel path");
  }
}

// A folder that another user owns, or that anyone may write to (as /tmp), is never taken
// for the checkout: anyone could have put the two marker files and a dist/ folder there,
// and their wheel would be built into the image. The walk goes on above it.
TEST(WheelSelection, CheckoutRootSkipsFoldersOthersControl) {
  TempDir dir;
  const fs::path outer = dir.path() / "outer";
  const fs::path inner = outer / "inner";
  // Both folders carry the markers, so the returned path tells which one was skipped.
  for (const fs::path& root : {outer, inner}) {
    write_file(root / "CMakeLists.txt", "");
    write_file(root / "pyproject.toml", "");
  }
  fs::create_directories(inner / "work");
  fs::permissions(dir.path(), fs::perms::owner_all);
  // Others may read this folder but not write to it, which is still acceptable.
  fs::permissions(outer, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(find_checkout_root(inner / "work"), inner);

  fs::permissions(inner, fs::perms::all);
  EXPECT_EQ(find_checkout_root(inner / "work"), outer);
  // The sticky bit, as on /tmp, does not make a world-writable folder acceptable.
  fs::permissions(inner, fs::perms::all | fs::perms::sticky_bit);
  EXPECT_EQ(find_checkout_root(inner / "work"), outer);
  fs::permissions(outer, fs::perms::all);
  EXPECT_EQ(find_checkout_root(inner / "work"), std::nullopt);

  // Restores private modes, so that the results below depend on ownership alone.
  fs::permissions(inner, fs::perms::owner_all);
  fs::permissions(outer, fs::perms::owner_all);
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  ASSERT_EQ(::chown(inner.c_str(), 4242, 4242), 0);
  EXPECT_EQ(find_checkout_root(inner / "work"), outer);
  // A group of -1 leaves the group as it is; now both folders belong to another user.
  ASSERT_EQ(::chown(outer.c_str(), 4242, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(find_checkout_root(inner / "work"), std::nullopt);
  ASSERT_EQ(::chown(outer.c_str(), 0, 4242), 0);  // root's folder of another group
  EXPECT_EQ(find_checkout_root(inner / "work"), outer);
}

TEST(WheelSelection, VersionParsers) {
  // The first digit is the major version and the rest the minor: 311 gives 3 and 11. A lone digit
  // has no minor and is refused.
  EXPECT_EQ(parse_cp_version("311"), (PythonVersion{3, 11}));
  EXPECT_EQ(parse_cp_version("39"), (PythonVersion{3, 9}));
  EXPECT_FALSE(parse_cp_version("3"));
  EXPECT_FALSE(parse_cp_version("3a"));
  EXPECT_EQ(parse_version_prefix("3.11-slim"), (PythonVersion{3, 11}));
  EXPECT_EQ(parse_version_prefix("3.12.4-bookworm"), (PythonVersion{3, 12}));
  EXPECT_FALSE(parse_version_prefix("3"));
  EXPECT_FALSE(parse_version_prefix("3."));
  EXPECT_FALSE(parse_version_prefix(".11"));
  // The major number does not fit in 32 bits and is refused, not wrapped to some other version.
  EXPECT_FALSE(parse_version_prefix("99999999999.1"));
  EXPECT_TRUE(base_image_is_musl("python:3.11-alpine"));
  EXPECT_TRUE(base_image_is_musl("x/musl_py:3.11"));
  EXPECT_FALSE(base_image_is_musl("python:3.11-Alpine"));
}

TEST(WheelSelection, WheelHashReachesTheBuildHash) {
  TempDir dir;
  const fs::path wheel = dir.path() / "tovrel-0.1.0-cp311-cp311-manylinux_2_17_x86_64.whl";
  testing::ScopedEnv var(std::string(kPackageVar), std::nullopt);
  // Both calls write to the same path, so a difference in the result has to come from the wheel's
  // content.
  auto hash = [&](const std::string& content) {
    write_file(wheel, content);
    SandboxOptions o;
    o.tovrel_package = wheel.string();
    auto spec = EffectiveSandboxSpec::resolve(*EnvironmentSourceRef::parse("x"), o);
    return spec ? spec->build_hash : spec.error().to_string();
  };
  EXPECT_NE(hash("one"), hash("two"));
}

}  // namespace
}  // namespace tovrel::sandbox
