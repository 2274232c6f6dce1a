#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tovrel/base/escape.hpp"

namespace tovrel::base {
namespace {

// What a text from outside becomes under each choice of options, and that both kinds of
// output (a string, a format buffer) get the same.
TEST(Escape, EachOptionChangesOnlyWhatItNames) {
  constexpr EscapeOptions kPlain{};
  constexpr EscapeOptions kQuoted{.quoted = true};
  constexpr EscapeOptions kMessage{.keep_line_breaks = true, .replace_invalid = true};
  struct Case {
    std::string text;
    EscapeOptions options;
    std::string shown;
  };
  const Case cases[] = {
      {"plain caf\xC3\xA9 \xE2\x9C\x93", kPlain, "plain caf\xC3\xA9 \xE2\x9C\x93"},
      {"a\x1b]0;title\x07"
       "b\x1b[2J",
       kPlain, "a\\x1b]0;title\\x07b\\x1b[2J"},
      {std::string("cr\rnul\0del\x7f", 11), kPlain, "cr\\rnul\\x00del\\x7f"},
      {"lf\ntab\t", kPlain, "lf\\ntab\\t"},
      {"lf\ntab\tcr\r", kMessage, "lf\ntab\tcr\\r"},
      {"c1\xC2\x9B"
       "bidi\xE2\x80\xAE"
       "iso\xE2\x81\xA6",
       kPlain, "c1\\u{9b}bidi\\u{202e}iso\\u{2066}"},
      {"c1\xC2\x9B"
       "bidi\xE2\x80\xAE",
       kMessage, "c1\\u{9b}bidi\\u{202e}"},
      // Bytes that are no UTF-8: a lone byte, a cut sequence, an overlong form, a surrogate.
      {"\xFF|\xE2\x82|\xC0\xAF|\xED\xA0\x80", kPlain,
       "\\xff|\\xe2\\x82|\\xc0\\xaf|\\xed\\xa0\\x80"},
      {"\xFF|\xE2\x82|\xC0\xAF|\xED\xA0\x80", kMessage,
       "\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"(say "hi" \ bye)", kPlain, R"(say "hi" \ bye)"},
      {R"(say "hi" \ bye)", kQuoted, R"(say \"hi\" \\ bye)"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_escaped(out, c.text, c.options);
    EXPECT_EQ(out, c.shown) << c.text;
    fmt::memory_buffer buffer;
    append_escaped(buffer, c.text, c.options);
    EXPECT_EQ(fmt::to_string(buffer), c.shown) << c.text;
    EXPECT_EQ(needs_escapes(c.text, c.options), c.shown != c.text && !c.options.quoted) << c.text;
  }
}

}  // namespace
}  // namespace tovrel::base
