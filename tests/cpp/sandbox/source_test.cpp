/*
 * Pins down the grammar of sandbox source strings and the forms printed from them. A text parses
 * into a gym id or into a hub repository with optional revision, suite and task, or is refused as
 * InvalidSource with an exact message. A resolved source, which holds a settled revision in the
 * hub case, is printed as text, as JSON and as a slug for image names. Since some refused texts
 * break more than one rule, the expected messages also fix which check comes first.
 */
#include <gtest/gtest.h>

#include "tovrel/sandbox/source.hpp"

namespace tovrel::sandbox {
namespace {

TEST(SourceParse, AcceptedSourcesAndDisplay) {
  struct Case {
    std::string text;
    EnvironmentSourceRef::Value value;
    std::string display;
  };
  // A text without a scheme is a gym id, and blanks inside it are kept. A colon with nothing after
  // it does not start a selector, so "@main:" gives the revision "main:" and no suite.
  const Case cases[] = {
      {"  gym://CartPole-v1  ", GymSource{"CartPole-v1"}, "gym://CartPole-v1"},
      {"CartPole-v1", GymSource{"CartPole-v1"}, "gym://CartPole-v1"},
      {"gym://  ALE/Pong-v5 ", GymSource{"ALE/Pong-v5"}, "gym://ALE/Pong-v5"},
      {"my env id", GymSource{"my env id"}, "gym://my env id"},
      {"hf://org/repo", HuggingFaceSource{"org/repo", {}, {}, {}}, "hf://org/repo"},
      {"hf://org/repo@abc:suite/task", HuggingFaceSource{"org/repo", "abc", "suite", "task"},
       "hf://org/repo@abc:suite/task"},
      {"hf://org/repo:suite", HuggingFaceSource{"org/repo", {}, "suite", {}},
       "hf://org/repo:suite"},
      {"hf://org/repo@main:", HuggingFaceSource{"org/repo", "main:", {}, {}},
       "hf://org/repo@main:"},
      {"hf://My.Org/Env_Repo@v1.0", HuggingFaceSource{"My.Org/Env_Repo", "v1.0", {}, {}},
       "hf://My.Org/Env_Repo@v1.0"},
  };
  for (const auto& c : cases) {
    auto parsed = EnvironmentSourceRef::parse(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().to_string();
    // Compares the parts as well as the display, because a wrong split can print the same text:
    // "main:" as a revision looks just like "main" followed by an empty selector.
    EXPECT_EQ(parsed->value(), c.value) << c.text;
    EXPECT_EQ(parsed->to_string(), c.display) << c.text;
  }
}

TEST(SourceParse, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "sandbox source must not be empty"},
      {"   ", "sandbox source must not be empty"},
      {"gym://", "gym source must include an environment id"},
      {"gym://   ", "gym source must include an environment id"},
      {"GYM://x", "unsupported sandbox source 'GYM://x'"},
      {" s3://bucket/env ", "unsupported sandbox source 's3://bucket/env'"},
      {"hf://", "hugging face source must include org/repo"},
      {"hf://  ", "hugging face source must include org/repo"},
      {"hf://org/repo:a/b/c", "hugging face selector must look like :suite or :suite/task"},
      {"hf://org/repo:/t", "hugging face selector must look like :suite or :suite/task"},
      {"hf://org/repo:s/", "hugging face selector must look like :suite or :suite/task"},
      {"hf://org/repo:-s", "suite must not start with '-'"},
      {"hf://org/repo:s/-t", "task must not start with '-'"},
      {"hf://org/repo@", "hugging face revision must look like @revision"},
      {"hf://@x", "hugging face revision must look like @revision"},
      {"hf://org/repo@-x", "revision must not start with '-'"},
      {"hf://org/repo@a b", "revision must not contain whitespace"},
      {"hf://org/repo@a\xC2\xA0"
       "b",
       "revision must not contain whitespace"},
      {"hf://org", "hugging face sources must look like hf://org/repo[@revision][:suite[/task]]"},
      {"hf://org/", "hugging face sources must look like hf://org/repo[@revision][:suite[/task]]"},
      {"hf://a/b/c", "hugging face sources must look like hf://org/repo[@revision][:suite[/task]]"},
      {"hf://-org/repo", "owner must not start with '-'"},
      {"hf://.org/repo", "hugging face owner must not start or end with '-' or '.'"},
      {"hf://org/repo.", "hugging face repo must not start or end with '-' or '.'"},
      {"hf://my--org/repo", "hugging face owner must not contain '--' or '..'"},
      {"hf://org/re..po", "hugging face repo must not contain '--' or '..'"},
      {"hf://org/re po", "repo must not contain whitespace"},
      {"hf://org/repo:",
       "hugging face repo may only contain ASCII letters, digits, '-', '_', and '.'"},
      {"hf://org/r\xC3\xA9po",
       "hugging face repo may only contain ASCII letters, digits, '-', '_', and '.'"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = EnvironmentSourceRef::parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind(), Error::Kind::InvalidSource) << text;
    EXPECT_EQ(parsed.error().detail(), message) << text;
    EXPECT_EQ(parsed.error().to_string(), "invalid sandbox source: " + message) << text;
  }
}

TEST(SourceParse, TrimsRevisionSuiteAndTask) {
  // Blanks next to the separators are dropped after the split, unlike the blank inside "a b",
  // which is refused above.
  auto parsed = EnvironmentSourceRef::parse("hf://org/repo@ v2 : s / t ");
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  // The outer parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(parsed->value(),
            (EnvironmentSourceRef::Value{HuggingFaceSource{"org/repo", "v2", "s", "t"}}));
}

TEST(ResolvedSource, DisplayJsonAndSlug) {
  ResolvedEnvironmentSourceRef gym(GymSource{"ALE/Pong-v5"});
  EXPECT_EQ(gym.to_string(), "gym://ALE/Pong-v5");
  // The text is compared as a whole, so key order counts: this same object goes into the document
  // that is hashed for a build.
  EXPECT_EQ(gym.to_json().dump(), R"({"kind":"gym","env_id":"ALE/Pong-v5"})");
  EXPECT_EQ(gym.slug(), "ale-pong-v5");

  ResolvedEnvironmentSourceRef hf(
      ResolvedHuggingFaceSource{"My.Org/Env_Repo", "c0ffee", "Suite", "Task-1"});
  EXPECT_EQ(hf.to_string(), "hf://My.Org/Env_Repo@c0ffee:Suite/Task-1");
  // Built from repo, suite and task without the revision. Slashes, dots and underscores turn into
  // dashes, and letters become lower case.
  EXPECT_EQ(hf.slug(), "my-org-env-repo-suite-task-1");
  EXPECT_EQ(
      hf.to_json().dump(),
      R"({"kind":"hf","repo":"My.Org/Env_Repo","resolved_revision":"c0ffee","suite":"Suite","task":"Task-1"})");

  ResolvedEnvironmentSourceRef bare(ResolvedHuggingFaceSource{"org/repo", "abc", {}, {}});
  // A missing suite or task is written as null instead of being left out, so the set of keys stays
  // the same.
  EXPECT_EQ(
      bare.to_json().dump(),
      R"({"kind":"hf","repo":"org/repo","resolved_revision":"abc","suite":null,"task":null})");
  EXPECT_EQ(bare.to_string(), "hf://org/repo@abc");
}

TEST(ResolvedSource, SlugRule) {
  // A run of separators gives one dash, and dashes at the ends are cut: "a  b__c" becomes "a-b-c".
  // When nothing remains, as with "--__!!", the slug is "env" and so is never empty. The euro
  // sign's literal is split because the digit 1 after it would extend the hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"CartPole-v1", "cartpole-v1"},
      {"ALE/Pong-v5", "ale-pong-v5"},
      {"--__!!", "env"},
      {"", "env"},
      {"a  b__c", "a-b-c"},
      {"caf\xC3\xA9-x", "caf-x"},
      {"-Lead-", "lead"},
      {"\xE2\x82\xAC"
       "1",
       "1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_slug(in), out) << in;
}

}  // namespace
}  // namespace tovrel::sandbox
