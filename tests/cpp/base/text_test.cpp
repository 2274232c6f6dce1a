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
       }) {
    EXPECT_EQ(debug_quote(c.text), c.quoted);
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
