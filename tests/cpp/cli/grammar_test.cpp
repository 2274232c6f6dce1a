/*
 * Turns lists of words into a ParseOutcome and checks the three ways it can end: a usage error,
 * text the user asked to see, or a command to run with its arguments filled in. The tests look at
 * the outcome's kind and then at either its text or the command record inside it. TOVREL_PROFILE
 * in the environment supplies a profile when no option does, so tests whose result could depend on
 * it clear it first.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include "tovrel/cli/args.hpp"

namespace tovrel::cli {
namespace {

// Puts the program name in front, as parse_command_line expects a whole command line. The words
// are taken by value, so the caller's list does not change.
ParseOutcome parse(std::vector<std::string> words) {
  words.insert(words.begin(), "tovrel");
  return parse_command_line(words);
}

using Kind = ParseOutcome::Kind;

TEST(Grammar, OutcomeKinds) {
  ::unsetenv("TOVREL_PROFILE");
  struct Case {
    std::vector<std::string> words;
    Kind kind;
    // An empty string is found in every text, so a case with "" checks the kind alone.
    const char* text_part;
  };
  // A command group without a subcommand prints its usage as an error, while --help and help show
  // theirs as requested output. The numbers sit just past a limit: 4294967296 is one more than 32
  // bits can hold, and 65536 is one above the highest port. Limits are decimal only, so 0x10 is
  // refused, and a flag may be neither repeated nor given a value.
  const Case cases[] = {
      {{}, Kind::Usage, "Usage: tovrel"},
      {{"eval"}, Kind::Usage, "Usage: tovrel eval"},
      {{"org"}, Kind::Usage, "Usage: tovrel org"},
      {{"profile"}, Kind::Usage, "Usage: tovrel profile"},
      {{"registry"}, Kind::Usage, "Usage: tovrel registry"},
      {{"eval", "--json"}, Kind::Usage, "not expected: --json"},
      {{"eval", "--version"}, Kind::Usage, "not expected: --version"},
      {{"evl"}, Kind::Usage, "not expected: evl"},
      {{"--help"}, Kind::Display, "Usage: tovrel"},
      {{"-V"}, Kind::Display, "tovrel 0.1.0-rc.10\n"},
      {{"--version"}, Kind::Display, "tovrel 0.1.0-rc.10\n"},
      {{"help"}, Kind::Display, "Usage: tovrel"},
      {{"help", "eval", "list"}, Kind::Display, "Usage: tovrel eval list"},
      {{"eval", "help", "get"}, Kind::Display, "Usage: tovrel eval get"},
      {{"help", "nope"}, Kind::Usage, "nope"},
      {{"viewtest", "--help"}, Kind::Display, "--no-frames"},
      {{"token", "--json", "--json"}, Kind::Usage, "--json"},
      {{"token", "--json=false"}, Kind::Usage, "json"},
      {{"eval", "list", "--limit", "4294967296"}, Kind::Usage, "--limit"},
      {{"eval", "list", "--limit", "ten"}, Kind::Usage, "--limit"},
      {{"eval", "list", "--limit", "0x10"}, Kind::Usage, "--limit"},
      {{"eval", "list", "--limit", "-1"}, Kind::Usage, ""},
      {{"viewtest", "--http", "65536"}, Kind::Usage, "--http"},
      {{"profile", "list", "--profile", "x"}, Kind::Usage, ""},
      {{"--profile", "x", "whoami"}, Kind::Usage, ""},
      {{"eval", "get"}, Kind::Usage, "ID"},
      {{"whoami", "\xff"}, Kind::Usage, "UTF-8"},
  };
  for (const Case& c : cases) {
    ParseOutcome o = parse(c.words);
    // Joins the words again so that a failure says which case it was.
    std::string line;
    for (auto& w : c.words) line += w + " ";
    EXPECT_EQ(o.kind, c.kind) << line << "\n" << o.text;
    EXPECT_NE(o.text.find(c.text_part), std::string::npos) << line << "\n" << o.text;
  }
}

TEST(Grammar, HiddenCommandsStayOutOfHelp) {
  // A hidden command is left out of the listing but still parses and runs, as the second half
  // shows.
  EXPECT_EQ(parse({"--help"}).text.find("viewtest"), std::string::npos);
  EXPECT_EQ(parse({"registry", "--help"}).text.find("credential-helper"), std::string::npos);
  auto o = parse({"registry", "credential-helper", "get"});
  ASSERT_EQ(o.kind, Kind::Run);
  EXPECT_EQ(std::get<cmd::CredentialHelper>(o.command).operation, "get");
}

TEST(Grammar, Records) {
  ::unsetenv("TOVREL_PROFILE");
  ::unsetenv("TOVREL_PLATFORM_URL");
  auto login = std::get<cmd::Login>(parse({"login"}).command).args;
  EXPECT_FALSE(login.profile.profile);
  EXPECT_FALSE(login.platform);

  auto list = std::get<cmd::EvalList>(parse({"eval", "list"}).command).args;
  EXPECT_EQ(list.limit, 25u);
  EXPECT_TRUE(list.tags.empty());
  EXPECT_FALSE(list.json);
  // --tag may be repeated, with a space or an equals sign before its value, and the values keep
  // their order. A limit of 0 is accepted as given and not replaced by the default of 25.
  list =
      std::get<cmd::EvalList>(
          parse({"eval", "list", "--tag", "a:b", "--tag=c:d", "--limit", "0", "--q", "x"}).command)
          .args;
  EXPECT_EQ(list.tags, (std::vector<std::string>{"a:b", "c:d"}));
  EXPECT_EQ(list.limit, 0u);
  EXPECT_EQ(list.q, "x");

  auto vt = std::get<cmd::Viewtest>(parse({"viewtest"}).command).args;
  EXPECT_FALSE(vt.http);
  EXPECT_EQ(vt.fps, 30u);
  EXPECT_EQ(vt.frames, 900u);
  vt = std::get<cmd::Viewtest>(
           parse({"viewtest", "--http", "65535", "--both", "--no-frames"}).command)
           .args;
  // The highest port that is accepted, next to the refusal of 65536 in the table above.
  EXPECT_EQ(vt.http, 65535);
  EXPECT_TRUE(vt.both && vt.no_frames);

  auto submit =
      std::get<cmd::EvalSubmit>(parse({"eval", "submit", "-", "--preview", "--wait"}).command).args;
  // A lone dash is taken as the request argument, not as the start of an option.
  EXPECT_EQ(submit.request, "-");
  EXPECT_TRUE(submit.preview && submit.wait);

  ::setenv("TOVREL_PROFILE", "work", 1);
  // The variable applies when --profile is absent; the next check shows that the option wins when
  // both are given.
  EXPECT_EQ(std::get<cmd::Whoami>(parse({"whoami"}).command).profile.profile, "work");
  EXPECT_EQ(std::get<cmd::Whoami>(parse({"whoami", "--profile", "home"}).command).profile.profile,
            "home");
  auto sw = std::get<cmd::OrgSwitch>(parse({"org", "switch", "org_b"}).command);
  EXPECT_EQ(sw.id, "org_b");
  EXPECT_EQ(sw.profile.profile, "work");
  ::unsetenv("TOVREL_PROFILE");
}

}  // namespace
}  // namespace tovrel::cli
