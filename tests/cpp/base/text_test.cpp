#include <string>

#include <gtest/gtest.h>

#include "tovrel/base/text.hpp"

namespace tovrel::base {
namespace {

using namespace std::chrono_literals;

TEST(DebugQuote, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  for (const Case& c : {
           Case{"", R"("")"}, Case{"plain", R"("plain")"},
           Case{R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
           Case{"a\nb\rc\td", R"("a\nb\rc\td")"}, Case{std::string("nul\0end", 7), R"("nul\0end")"},
           Case{"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
           Case{"caf\xC3\xA9 \xFF", "\"caf\xC3\xA9 \xFF\""},  // other bytes pass through
           // C1 controls are characters (U+009B is a terminal's CSI), not their bytes.
           Case{"\xC2\x85\xC2\x9B\xC2\xA0", "\"\\u{85}\\u{9b}\xC2\xA0\""},
           Case{"\xE2\x80\xAE", "\"\xE2\x80\xAE\""},  // a bidi override is no control
       }) {
    EXPECT_EQ(debug_quote(c.text), c.quoted);
  }
}

// The components' own display rules: more characters escaped, and bytes that are not UTF-8
// written as \x{hex}.
bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

TEST(DebugQuote, OptionsEscapeMoreCharactersAndInvalidBytes) {
  const QuoteOptions wide{.also_escape = &is_bidi_control, .escape_invalid = true};
  struct Case {
    std::string text;
    std::string quoted;
  };
  for (const Case& c : {
           Case{"a\xE2\x80\xAE"
                "b",
                R"("a\u{202e}b")"},
           Case{"\xE2\x81\xA9\n", R"("\u{2069}\n")"}, Case{"\xFF", R"("\x{ff}")"},
           Case{"\xE2\x82", R"("\x{e2}\x{82}")"},            // a broken sequence, byte by byte
           Case{"\xED\xA0\x80", R"("\x{ed}\x{a0}\x{80}")"},  // a surrogate is no character
           Case{"\xC0\xA2", R"("\x{c0}\x{a2}")"},            // nor an overlong quote mark
           Case{"\xC3\xA9\xEF\xBF\xBD", "\"\xC3\xA9\xEF\xBF\xBD\""},  // U+FFFD written as it is
       }) {
    EXPECT_EQ(debug_quote(c.text, wide), c.quoted) << c.quoted;
  }
  // Without the option, broken bytes stay as they are.
  EXPECT_EQ(debug_quote("\xC0\xA2"), "\"\xC0\xA2\"");
}

// A peer's text in an error: quoted whole up to the limit, else its start (a
// character that would not fit whole is left out) and the whole length.
TEST(DebugQuote, StartOfALongText) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  for (const Case& c : {
           Case{"abcd", R"("abcd")"},
           Case{"abcde", R"("abcd"... (5 bytes))"},
           Case{"\x01\x02\x03\x04\x05\x06", R"("\u{1}\u{2}\u{3}\u{4}"... (6 bytes))"},
           Case{"abc\xC3\xA9", R"("abc"... (5 bytes))"},
           Case{"ab\xE2\x80\xAE", R"("ab"... (5 bytes))"},
           Case{"\xC3\xA9\xC3\xA9z", "\"\xC3\xA9\xC3\xA9\"... (5 bytes)"},
       }) {
    EXPECT_EQ(debug_quote_start(c.text, 4), c.quoted) << c.quoted;
  }
  EXPECT_EQ(debug_quote_start("\xFF\xFF\xFF\xFF\xFF", 4, {.escape_invalid = true}),
            R"("\x{ff}\x{ff}\x{ff}\x{ff}"... (5 bytes))");
}

TEST(AsciiLower, FoldsAsciiCapitalsOnlyWhateverTheLocale) {
  // Bytes of UTF-8 characters and every other byte stay: a single-byte locale's std::tolower
  // rewrote them, and a Turkish one left "I" as it was.
  EXPECT_EQ(ascii_lower("REGISTRY.Example.IO:5000"), "registry.example.io:5000");
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\xA9 \xC4\xB0I\xFF@[`{"),
            "\xC3\x89t\xC3\xA9 \xC4\xB0i\xFF@[`{");
  EXPECT_EQ(ascii_lower(""), "");
  struct Case {
    std::string_view text, prefix;
    bool starts;
  };
  for (const Case& c :
       {Case{"HTTPS://x", "https://", true}, Case{"hTtP://x", "http://", true},
        Case{"http:/", "http://", false}, Case{"Authorization: x", "authorization:", true},
        Case{"AUTHOR\xC4\xB0ZATION:", "authorization:", false}, Case{"", "", true}}) {
    EXPECT_EQ(starts_with_ascii_nocase(c.text, c.prefix), c.starts) << c.text;
  }
}

TEST(FormatDuration, LargestUnitWithExactFraction) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  };
  for (const Case& c : {
           Case{0ns, "0ns"},
           Case{-5s, "0ns"},
           Case{999ns, "999ns"},
           Case{1500ns, "1.5\xC2\xB5s"},
           Case{1'000'001ns, "1.000001ms"},
           Case{250ms, "250ms"},
           Case{1500ms, "1.5s"},
           Case{300s, "300s"},
       }) {
    EXPECT_EQ(format_duration(c.d), c.text);
  }
}

}  // namespace
}  // namespace tovrel::base
