/*
 * Checks the text the command tool puts on a terminal: colour, padding, labelled rows, error
 * lines, the profile table and the cleaning of untrusted characters. A Style value carries the
 * colour choice into the writers, and a default one gives plain text that can be compared
 * directly. The table tests combine a Config built in memory with a ProfileStore loaded while a
 * TestHome exists. The colour test changes NO_COLOR and TERM, which belong to the whole process.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include "tovrel/cli/config.hpp"
#include "tovrel/cli/style.hpp"

#include "fake_keychain.hpp"
#include "test_home.hpp"

namespace tovrel::cli {
namespace {

using testing::FakeKeychain;
using testing::TestHome;

TEST(Style, ColourOnlyOnATerminalWithoutNoColorOrDumbTerm) {
  // A null pointer means the variable is unset, which is a different case from an empty string.
  struct Case {
    bool tty;
    const char* no_color;
    const char* term;
    bool color;
  };
  // An empty NO_COLOR does not turn colour off, but "1" does. TERM is compared with its case, so
  // "DUMB" keeps colour, and a terminal with no TERM at all keeps it too.
  for (const Case& c : {Case{false, nullptr, "xterm", false}, Case{true, nullptr, "xterm", true},
                        Case{true, "", "xterm", true}, Case{true, "1", "xterm", false},
                        Case{true, nullptr, "dumb", false}, Case{true, nullptr, "DUMB", true},
                        Case{true, nullptr, nullptr, true}}) {
    // Both variables are set or removed in each round, because a value from the previous case
    // would otherwise carry over.
    if (c.no_color)
      ::setenv("NO_COLOR", c.no_color, 1);
    else
      ::unsetenv("NO_COLOR");
    if (c.term)
      ::setenv("TERM", c.term, 1);
    else
      ::unsetenv("TERM");
    EXPECT_EQ(Style::for_terminal(c.tty).color, c.color)
        << c.tty << " " << (c.no_color ? c.no_color : "-") << " " << (c.term ? c.term : "-");
  }
  ::unsetenv("NO_COLOR");
  Style on{true, true};
  EXPECT_EQ(on.red_bold("Error:"), "\x1b[1;31mError:\x1b[0m");
  // The mark alone is coloured; the message follows the reset sequence.
  EXPECT_EQ(on.success("ok"), "\x1b[32m✓\x1b[0m ok");
  EXPECT_EQ(Style{}.status(CredentialStatus::Incomplete), "◐ incomplete");
}

// Padding counts characters on screen, not bytes. Green "ab" is two wide, so width 5 adds three
// spaces after the reset, and width 1 adds none and cuts nothing.
TEST(PadStyled, CountsVisibleCharactersOnly) {
  Style on{true, true};
  EXPECT_EQ(pad_styled(on.green("ab"), 5), on.green("ab") + "   ");
  EXPECT_EQ(pad_styled(on.green("ab"), 1), on.green("ab"));
  // An escape sequence that never ends still counts as zero wide, leaving two visible letters and
  // two spaces to add.
  EXPECT_EQ(pad_styled("ab\x1b[31", 4), "ab\x1b[31  ");
  // Five bytes but two characters, so one space is added.
  EXPECT_EQ(pad_styled("é●", 3), "é● ");
}

// Labels are padded to 12 characters and followed by two spaces: "Version" gets 5 + 2. A
// 14-character label overflows the column but keeps its two-space gap. An error prints its outer
// context before its cause.
TEST(Writers, RowsAndErrors) {
  StringStream s;
  Style off;
  ASSERT_TRUE(write_key_value(s, off, "Version", "1"));
  ASSERT_TRUE(write_key_value(s, off, "Distribution", "x"));
  ASSERT_TRUE(write_key_value(s, off, "Fourteen chars", "y"));
  ASSERT_TRUE(write_error(s, off, Error("cause").context("context")));
  EXPECT_EQ(s.text,
            "  Version       1\n  Distribution  x\n  Fourteen chars  y\nError: context: cause\n");
}

TEST(ProfileTable, Layout) {
  TestHome home;
  auto kc = std::make_shared<FakeKeychain>();
  auto store = ProfileStore::load(kc);
  ASSERT_TRUE(store);
  Config empty;
  EXPECT_EQ(render_profiles(empty, *store, Style{}).value(),
            "No profiles configured.\n\n  Run tovrel login to create one.\n");

  // With no default_profile set, the profile named "default" gets the mark. The trailing spaces
  // are expected: the status column is padded to 12 characters, the width of "○ signed out".
  Config c;
  c.profiles["default"] = {};
  c.profiles["staging"] = {};
  ASSERT_TRUE(store->replace_credentials("default", {"a", "r"}));
  EXPECT_EQ(render_profiles(c, *store, Style{}).value(),
            "Profiles\n"
            "   PROFILE  PLATFORM  STATUS      \n"
            "──────────────────────────────────\n"
            "◆  default  —         ● signed in \n"
            "   staging  —         ○ signed out\n"
            "\n"
            "◆ default profile\n");
  // Columns grow to their widest cell: the name has 18 characters, so the header "PROFILE" is
  // followed by 11 + 2 spaces.
  c.profiles["a-much-longer-name"] = {"https://p", std::nullopt, std::nullopt};
  c.default_profile = "staging";
  const std::string t = render_profiles(c, *store, Style{}).value();
  EXPECT_NE(t.find("   PROFILE             PLATFORM   STATUS      \n"), std::string::npos) << t;
  EXPECT_NE(t.find("   a-much-longer-name  https://p  ○ signed out\n"), std::string::npos) << t;
  EXPECT_NE(t.find("◆  staging             —          ○ signed out\n"), std::string::npos) << t;
  // A credential file that cannot be read fails the table.
  TestHome::write(home.credentials(), "{");
  auto kc2 = std::make_shared<FakeKeychain>();
  kc2->fail_open = true;
  auto broken = ProfileStore::load(kc2);
  EXPECT_FALSE(render_profiles(c, *broken, Style{}));
}

// config.toml may hold any text in a profile name or platform (a quoted TOML key, \u escapes):
// the table shows them with every terminal control replaced, and still finds the default
// profile by its real name.
TEST(ProfileTable, NamesAndPlatformsFromTheFileCannotDriveTheTerminal) {
  TestHome home;
  auto store = ProfileStore::load(std::make_shared<FakeKeychain>());
  ASSERT_TRUE(store);
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  Config c;
  // The name holds a sequence that sets a terminal's window title, and the platform holds a raw
  // CSI followed by the code that clears the screen.
  c.profiles["a\x1b]0;t\x07"] = {"https://p\u009b2J", std::nullopt, std::nullopt};
  c.profiles["b\u202e"] = {};
  c.default_profile = "a\x1b]0;t\x07";
  // Widths are measured after replacement, with U+FFFD counting as one character: the first name
  // becomes 7 wide, just the width of "PROFILE", and its platform 12.
  EXPECT_EQ(render_profiles(c, *store, Style{}).value(),
            "Profiles\n"
            "   PROFILE  PLATFORM      STATUS      \n"
            "──────────────────────────────────────\n"
            "◆  a" +
                r + "]0;t" + r + "  https://p" + r +
                "2J  ○ signed out\n"
                "   b" +
                r +
                "       —             ○ signed out\n"
                "\n"
                "◆ default profile\n");
}

// Quoting keeps the character readable as an escape, while sanitizing replaces it with U+FFFD.
// Only the control itself goes, so the "[2J" after an ESC remains as ordinary text.
TEST(Texts, QuotingAndSanitizing) {
  EXPECT_EQ(quote_name("a\"b\\c\n\x1b"), "\"a\\\"b\\\\c\\n\\u{1b}\"");
  EXPECT_EQ(sanitize("ok\x1b[2Jé\x07"), "ok\xEF\xBF\xBD[2Jé\xEF\xBF\xBD");
}

// The cases test the edges of the replaced ranges: U+202A to U+202E and U+2066 to U+2069 go, while
// U+2029, U+202F, U+2065 and U+206A just outside them stay.
TEST(Texts, OneSanitiserForEveryTerminalControl) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // Each character that could drive a terminal or reorder what it shows, and
  // its printable neighbours, which stay.
  const std::pair<std::string, bool> cases[] = {
      {"\x01", true},    {"\x1b", true},    {"\x7f", true},    {"\u0080", true},  {"\u009b", true},
      {"\u009f", true},  {"\u202a", true},  {"\u202d", true},  {"\u202e", true},  {"\u2066", true},
      {"\u2069", true},  {"\u00a0", false}, {"\u2029", false}, {"\u202f", false}, {"\u2065", false},
      {"\u206a", false}, {"\u200f", false}, {"é", false},      {"x", false},
  };
  for (const auto& [text, unsafe] : cases) {
    EXPECT_EQ(sanitize("<" + text + ">"), "<" + (unsafe ? r : text) + ">") << text;
    const std::string quoted = quote_name(text);
    // Quoting must hide the raw character exactly when it is one that sanitize replaces, which
    // keeps the two functions in agreement.
    EXPECT_EQ(quoted.find(text) == std::string::npos, unsafe) << quoted;
  }
  EXPECT_EQ(quote_name("\u202e\u009b"), "\"\\u{202e}\\u{9b}\"");
  EXPECT_EQ(sanitize("a\xffz"), "a" + r + "z");  // not UTF-8
}

TEST(Texts, BytesThatAreNotUtf8) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // Overlong forms and surrogates are no characters: an overlong ESC or quote mark must not
  // pass as one, nor reach the terminal raw.
  EXPECT_EQ(quote_name("a\xffz"), R"("a\x{ff}z")");
  EXPECT_EQ(quote_name("\xC0\x9B[2J"), R"("\x{c0}\x{9b}[2J")");
  EXPECT_EQ(quote_name("\xC0\xA2"), R"("\x{c0}\x{a2}")");
  EXPECT_EQ(quote_name("\xED\xA0\x80"), R"("\x{ed}\x{a0}\x{80}")");
  // 0xC0 cannot begin a valid sequence, so the two bytes are replaced separately.
  EXPECT_EQ(sanitize("\xC0\x9B[2J"), r + r + "[2J");
  // One replacement for a sequence cut short, as the lossy decoders make it.
  EXPECT_EQ(sanitize("<\xE2\x82>"), "<" + r + ">");
  // The cut sequence counts as one character, in step with its single replacement; stray
  // continuation bytes count one each.
  EXPECT_EQ(char_count("<\xE2\x82>"), 3u);
  EXPECT_EQ(char_count("\x80\x80"), 2u);
  EXPECT_EQ(first_chars("\xC3\xA9\xE2\x82\xAC!", 2), "\xC3\xA9\xE2\x82\xAC");
  // The cut sequence is one character here as well, and its bytes are returned unchanged rather
  // than replaced.
  EXPECT_EQ(first_chars("\xE2\x82!", 1), "\xE2\x82");
}

}  // namespace
}  // namespace tovrel::cli
