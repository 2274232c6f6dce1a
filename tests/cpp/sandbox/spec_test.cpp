/*
 * Checks how options, environment variables and defaults are merged into one sandbox
 * specification, and what its hash covers. resolve() chooses and checks the values, applies the
 * trust and pinning rules for hub sources, settles the source, and hashes a JSON document made
 * from the result. The image tag joins the source's slug to the start of that hash, so the
 * document is compared byte for byte. Tests that call resolve() clear the sandbox variables first,
 * as a value set on the machine would change the outcome.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "tovrel/sandbox/spec.hpp"

#include "test_util.hpp"

namespace tovrel::sandbox {
namespace {

using testing::ScopedEnv;

// Clears every sandbox variable for the test's scope.
struct CleanEnv {
  ScopedEnv base{std::string(kBaseImageVar), std::nullopt};
  ScopedEnv memory{std::string(kBuildMemoryVar), std::nullopt};
  ScopedEnv package{std::string(kPackageVar), std::nullopt};
};

// The text must be one that parses, since the result is dereferenced without a check.
EnvironmentSourceRef source(std::string_view text) { return *EnvironmentSourceRef::parse(text); }

// Calls OpenSSL directly, so that the expected hash does not come from the code being tested.
std::string independent_sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  // The padding matters: the byte 0x0a must give "0a", not "a", for the text to have its full 64
  // digits.
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

TEST(SandboxSpec, CartPoleDefaultsDocumentHashAndTag) {
  CleanEnv env;
  auto spec = EffectiveSandboxSpec::resolve(source("CartPole-v1"), SandboxOptions{});
  ASSERT_TRUE(spec) << spec.error().to_string();
  EXPECT_EQ(spec->base_image, "python:3.11-slim");
  EXPECT_EQ(spec->tovrel_package.pip()->spec, "tovrel==0.1.0rc10");
  EXPECT_FALSE(spec->build_memory);
  EXPECT_EQ(spec->source.to_string(), "gym://CartPole-v1");
  EXPECT_EQ(spec->resolved_source.to_string(), "gym://CartPole-v1");

  // Keys stand in a fixed order with no blanks between them. Changing a single byte here changes
  // the hash, and with it the tag of an image built from the same inputs.
  const std::string document =
      R"({"schema_version":1,"source":{"kind":"gym","env_id":"CartPole-v1"},"base_image":"python:3.11-slim",)"
      R"("tovrel_package":{"kind":"pip","spec":"tovrel==0.1.0rc10"},"packages":[],"imports":[]})";
  // The last two arguments are the packages and imports, empty here as in the default options.
  auto written =
      build_hash_document(spec->resolved_source, spec->base_image, spec->tovrel_package, {}, {});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, document);
  const std::string hash = independent_sha256(document);
  EXPECT_EQ(spec->build_hash, hash);
  // The tag takes the first 12 of the 64 hex digits.
  EXPECT_EQ(spec->image_tag(), "tovrel-sandbox-cartpole-v1:" + hash.substr(0, 12));
}

TEST(SandboxSpec, DocumentEscapingAndWheelForm) {
  // A wheel is described by its source path, install path and digest, so moving the file to
  // another folder changes the document even when its content stays the same.
  ResolvedTovrelPackage wheel{ResolvedTovrelPackage::Wheel{
      "/w/tovrel-1-cp311-cp311-manylinux_x86_64.whl",
      "/opt/tovrel/packages/tovrel-1-cp311-cp311-manylinux_x86_64.whl", std::string(64, 'a')}};
  ResolvedEnvironmentSourceRef hf(
      ResolvedHuggingFaceSource{"org/repo", "abc", std::nullopt, std::nullopt});
  auto doc = build_hash_document(hf, "img\t\"\\/\x01\xC3\xA9", wheel, {"a", "b"}, {"m"});
  ASSERT_TRUE(doc);
  EXPECT_EQ(
      *doc,
      R"({"schema_version":1,"source":{"kind":"hf","repo":"org/repo","resolved_revision":"abc","suite":null,"task":null},)"
      R"("base_image":"img\t\"\\/\u0001)"
      "\xC3\xA9"
      R"(",)"
      R"("tovrel_package":{"kind":"wheel","source_path":"/w/tovrel-1-cp311-cp311-manylinux_x86_64.whl",)"
      R"("install_path":"/opt/tovrel/packages/tovrel-1-cp311-cp311-manylinux_x86_64.whl","sha256":")" +
          std::string(64, 'a') + R"("},"packages":["a","b"],"imports":["m"]})");

  // The byte FF cannot occur in UTF-8, so this path has no JSON form. The call must return an
  // error instead of a document with altered text.
  ResolvedTovrelPackage bad{
      ResolvedTovrelPackage::Wheel{"/w/\xFF.whl", "/opt/tovrel/packages/x.whl", ""}};
  auto failed = build_hash_document(hf, "img", bad, {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "path contains invalid UTF-8 characters");
}

TEST(SandboxSpec, OptionThenVariableThenDefault) {
  struct Case {
    const char* what;
    // For both the option and the variable, nullopt means not given, which is not the same as a
    // blank string.
    std::optional<std::string> option;
    std::optional<std::string> var;
    std::string expected;
  };
  // A blank variable counts as unset, but a blank option counts as given: with the option "   "
  // and the variable python:3.12 the result is the default python:3.11-slim, not 3.12. The chosen
  // value is trimmed.
  const Case base_cases[] = {
      {"default", std::nullopt, std::nullopt, "python:3.11-slim"},
      {"variable", std::nullopt, " python:3.12 ", "python:3.12"},
      {"blank variable", std::nullopt, "   ", "python:3.11-slim"},
      {"option wins", "  python:3.10-slim  ", "python:3.12", "python:3.10-slim"},
      {"blank option skips the variable", "   ", "python:3.12", "python:3.11-slim"},
  };
  for (const auto& c : base_cases) {
    CleanEnv env;
    // Must come after CleanEnv, which would otherwise clear it again. Locals are destroyed in
    // reverse order, so this guard is undone first and CleanEnv then restores the machine's own
    // value.
    ScopedEnv var(std::string(kBaseImageVar), c.var);
    SandboxOptions options;
    options.base_image = c.option;
    auto spec = EffectiveSandboxSpec::resolve(source("x"), options);
    ASSERT_TRUE(spec) << c.what;
    EXPECT_EQ(spec->base_image, c.expected) << c.what;
  }

  // Memory has no default, so a blank option switches off a limit set by the variable. The
  // expected "" stands for an unset value, and the case of the unit is kept.
  const Case memory_cases[] = {
      {"unset", std::nullopt, std::nullopt, ""},
      {"variable", std::nullopt, " 20g ", "20g"},
      {"option", " 8G ", "20g", "8G"},
      {"blank option means unset", "  ", "20g", ""},
  };
  for (const auto& c : memory_cases) {
    CleanEnv env;
    ScopedEnv var(std::string(kBuildMemoryVar), c.var);
    SandboxOptions options;
    options.build_memory = c.option;
    auto spec = EffectiveSandboxSpec::resolve(source("x"), options);
    ASSERT_TRUE(spec) << c.what;
    EXPECT_EQ(spec->build_memory.value_or(""), c.expected) << c.what;
  }

  // A blank option has no row here because for the package it is an error and does not fall back
  // to the default; see RefusalsInResolutionOrder.
  const Case package_cases[] = {
      {"default", std::nullopt, std::nullopt, "tovrel==0.1.0rc10"},
      {"variable", std::nullopt, " tovrel==9 ", "tovrel==9"},
      {"blank variable falls back", std::nullopt, "  ", "tovrel==0.1.0rc10"},
      {"option wins", "tovrel @ https://x/y.whl", "tovrel==9", "tovrel @ https://x/y.whl"},
  };
  for (const auto& c : package_cases) {
    CleanEnv env;
    ScopedEnv var(std::string(kPackageVar), c.var);
    SandboxOptions options;
    options.tovrel_package = c.option;
    auto spec = EffectiveSandboxSpec::resolve(source("x"), options);
    ASSERT_TRUE(spec) << c.what;
    // Stops the test if the package is not in pip form, since the next line dereferences it.
    ASSERT_TRUE(spec->tovrel_package.pip()) << c.what;
    EXPECT_EQ(spec->tovrel_package.pip()->spec, c.expected) << c.what;
  }
}

TEST(SandboxSpec, RefusalsInResolutionOrder) {
  CleanEnv env;
  struct Case {
    const char* what;
    std::string source;
    SandboxOptions options;
    std::string error;
  };
  // Starts from default options and applies one setter, so a row shows just what differs from the
  // defaults.
  auto opts = [](auto&& set) {
    SandboxOptions o;
    set(o);
    return o;
  };
  const std::string trust =
      "hugging face source policy violation: hf:// sandbox sources execute remote code from env.py "
      "and "
      "requirements.txt; pass trust_remote_code=True only for sources you trust";
  // Used when the source names no revision. The similar message below is for a revision that is
  // given but is not a full commit id, such as "main" or 39 digits.
  const std::string pin =
      "hugging face source policy violation: hf:// sandbox sources must pin a full 40-character "
      "git SHA by default; "
      "pass allow_unpinned_hf=True to opt into branch/tag resolution";
  const std::string revision =
      "hugging face source policy violation: hf:// sandbox revision must be a full 40-character "
      "git SHA by "
      "default; pass allow_unpinned_hf=True to opt into branch/tag resolution";
  // List items are checked one by one, so a valid first entry does not hide a bad second one.
  // Values are trimmed before the dash check: the base image with a leading blank is still refused
  // and is quoted without it. The untrusted hub row also sets num_envs to 0, which shows that the
  // trust rule is reported before the num_envs rule.
  const Case cases[] = {
      {"base image line break", "x", opts([](auto& o) { o.base_image = "a\nb"; }),
       "invalid sandbox option: base_image must not contain newlines"},
      {"blank package option", "x", opts([](auto& o) { o.tovrel_package = "  "; }),
       "tovrel wheel resolution failed: tovrel_package must not be empty"},
      {"package line break", "x", opts([](auto& o) { o.tovrel_package = "a\rb"; }),
       "tovrel wheel resolution failed: tovrel_package must not contain newlines"},
      {"blank packages item", "x", opts([](auto& o) {
         o.packages = {"a", " "};
       }),
       "invalid sandbox option: packages must not be empty"},
      {"packages line feed", "x", opts([](auto& o) { o.packages = {"a\nb"}; }),
       "invalid sandbox option: packages must not contain newlines"},
      {"imports", "x", opts([](auto& o) { o.imports = {""}; }),
       "invalid sandbox option: imports must not be empty"},
      // Values that reach docker's FROM line or pip as words of their own.
      {"option-like base image", "x",
       opts([](auto& o) { o.base_image = " --platform=linux/arm64 python:3.11"; }),
       "invalid sandbox option: base_image must not begin with \"-\": "
       "\"--platform=linux/arm64 python:3.11\""},
      {"option-like package", "x", opts([](auto& o) {
         o.packages = {"numpy", "--index-url=http://evil.example/simple"};
       }),
       "invalid sandbox option: packages must not begin with \"-\": "
       "\"--index-url=http://evil.example/simple\""},
      {"option-like short package", "x", opts([](auto& o) { o.packages = {"-e."}; }),
       "invalid sandbox option: packages must not begin with \"-\": \"-e.\""},
      {"option-like tovrel package", "x",
       opts([](auto& o) { o.tovrel_package = "--extra-index-url=http://evil.example/"; }),
       "tovrel wheel resolution failed: tovrel_package must not begin with \"-\": "
       "\"--extra-index-url=http://evil.example/\""},
      {"untrusted hub even with num_envs 0", "hf://org/repo@" + std::string(40, 'a'),
       opts([](auto& o) { o.num_envs = 0; }), trust},
      {"unpinned hub", "hf://org/repo", opts([](auto& o) { o.trust_remote_code = true; }), pin},
      {"branch revision", "hf://org/repo@main", opts([](auto& o) { o.trust_remote_code = true; }),
       revision},
      {"39 digits", "hf://org/repo@" + std::string(39, 'a'),
       opts([](auto& o) { o.trust_remote_code = true; }), revision},
      {"num_envs 0", "x", opts([](auto& o) { o.num_envs = 0; }),
       "invalid sandbox option: num_envs must be at least 1"},
  };
  for (const auto& c : cases) {
    auto spec = EffectiveSandboxSpec::resolve(source(c.source), c.options);
    ASSERT_FALSE(spec) << c.what;
    // Compares the full text, so the prefix also checks the error kind: package problems are
    // reported as wheel errors, the other option rows as invalid options.
    EXPECT_EQ(spec.error().to_string(), c.error) << c.what;
  }
}

TEST(SandboxSpec, PinnedHubRevisionNeedsNoGit) {
  CleanEnv env;
  ScopedEnv path("PATH", "/nonexistent");  // any git call would fail
  // Capital digits count as a full commit id and are kept as written, not lowercased.
  const std::string upper(40, 'A');
  SandboxOptions options;
  options.trust_remote_code = true;
  auto spec = EffectiveSandboxSpec::resolve(source("hf://org/repo@" + upper + ":s"), options);
  ASSERT_TRUE(spec) << spec.error().to_string();
  EXPECT_EQ(spec->resolved_source.to_string(), "hf://org/repo@" + upper + ":s");
  // The slug has org, repo and suite but no revision, so two commits of one repository get tags
  // that differ in the hash part.
  EXPECT_EQ(spec->image_tag(), "tovrel-sandbox-org-repo-s:" + spec->build_hash.substr(0, 12));
}

TEST(SandboxSpec, WhatChangesTheHash) {
  CleanEnv env;
  auto hash = [](auto&& set) {
    SandboxOptions o;
    // Set before the caller's setter runs, so a setter can reorder or replace the list, and the
    // other rows share the same two packages as the base.
    o.packages = {"a", "b"};
    set(o);
    return EffectiveSandboxSpec::resolve(source("CartPole-v1"), o)->build_hash;
  };
  const std::string base = hash([](auto&) {});
  // This and the next three settings are not in the hashed document, so changing them keeps the
  // same image tag.
  EXPECT_EQ(hash([](auto& o) { o.kwargs = {{"k", 1}}; }), base);
  EXPECT_EQ(hash([](auto& o) { o.num_envs = 4; }), base);
  EXPECT_EQ(hash([](auto& o) { o.vectorization_mode = VectorizationMode::Async; }), base);
  EXPECT_EQ(hash([](auto& o) { o.build_memory = "20g"; }), base);
  // Items are trimmed before hashing, so stray blanks do not lead to another tag.
  EXPECT_EQ(hash([](auto& o) { o.packages = {" a ", "b"}; }), base);
  // The list is hashed in the order given and is not sorted, so swapping two packages counts as a
  // change.
  EXPECT_NE(hash([](auto& o) { o.packages = {"b", "a"}; }), base);
  EXPECT_NE(hash([](auto& o) { o.imports = {"m"}; }), base);
  EXPECT_NE(hash([](auto& o) { o.base_image = "python:3.12-slim"; }), base);
}

TEST(VectorizationMode, Parse) {
  // No value means Sync, while an empty string is refused below.
  EXPECT_EQ(*parse_vectorization_mode(std::nullopt), VectorizationMode::Sync);
  EXPECT_EQ(*parse_vectorization_mode(" async "), VectorizationMode::Async);
  EXPECT_EQ(*parse_vectorization_mode("sync"), VectorizationMode::Sync);
  // Blanks are trimmed but case must match. The message shows the trimmed text, so " Sync " is
  // reported as 'Sync'.
  for (const auto& [in, shown] :
       {std::pair{"ASYNC", "ASYNC"}, std::pair{" Sync ", "Sync"}, std::pair{"", ""}}) {
    auto parsed = parse_vectorization_mode(in);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().to_string(),
              fmt::format(
                  "invalid sandbox option: vectorization_mode must be 'sync' or 'async', got '{}'",
                  shown));
  }
  EXPECT_EQ(to_string(VectorizationMode::Async), "async");
}

TEST(SandboxSpec, ValidateNonempty) {
  // Returns the trimmed value, which is why resolved options carry no outer blanks.
  EXPECT_EQ(*validate_nonempty("n", "  v "), "v");
  EXPECT_EQ(validate_nonempty("n", " \t").error().message(), "n must not be empty");
  // A line break inside the value survives trimming and is refused, whether it is a line feed or a
  // carriage return.
  EXPECT_EQ(validate_nonempty("n", "a\r\nb").error().message(), "n must not contain newlines");
  EXPECT_EQ(default_tovrel_package(), "tovrel==0.1.0rc10");
}

}  // namespace
}  // namespace tovrel::sandbox
