#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tovrel/base/utf8.hpp"

namespace tovrel::base {
namespace {

using Status = Utf8Char::Status;

TEST(DecodeUtf8, OneStepAtTheStartOfEachCase) {
  struct Case {
    std::string_view bytes;
    char32_t cp;
    std::size_t len;
    Status status;
  };
  const Case cases[] = {
      {"a", U'a', 1, Status::Valid},
      {std::string_view("\0", 1), 0, 1, Status::Valid},
      {"\x7F", 0x7F, 1, Status::Valid},
      {"\xC2\x80", 0x80, 2, Status::Valid},  // the smallest two-byte form
      {"\xDF\xBF", 0x7FF, 2, Status::Valid},
      {"\xE0\xA0\x80", 0x800, 3, Status::Valid},
      {"\xED\x9F\xBF", 0xD7FF, 3, Status::Valid},  // just below the surrogates
      {"\xEE\x80\x80", 0xE000, 3, Status::Valid},  // just above them
      {"\xEF\xBF\xBD", 0xFFFD, 3, Status::Valid},  // U+FFFD itself is a character
      {"\xF0\x90\x80\x80", 0x10000, 4, Status::Valid},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, Status::Valid},  // the largest
      // Overlong forms: the lead byte alone is refused or the second byte is out of range.
      {"\xC0\xAF", kReplacementChar, 1, Status::Invalid},
      {"\xC1\xBF", kReplacementChar, 1, Status::Invalid},
      {"\xE0\x9F\xBF", kReplacementChar, 1, Status::Invalid},
      {"\xF0\x8F\xBF\xBF", kReplacementChar, 1, Status::Invalid},
      // Surrogates and values past U+10FFFF.
      {"\xED\xA0\x80", kReplacementChar, 1, Status::Invalid},
      {"\xED\xBF\xBF", kReplacementChar, 1, Status::Invalid},
      {"\xF4\x90\x80\x80", kReplacementChar, 1, Status::Invalid},
      {"\xF5\x80\x80\x80", kReplacementChar, 1, Status::Invalid},
      {"\xFF", kReplacementChar, 1, Status::Invalid},
      // A continuation byte where a character must start.
      {"\x80", kReplacementChar, 1, Status::Invalid},
      {"\xBF", kReplacementChar, 1, Status::Invalid},
      // A broken sequence takes its maximal subpart, up to the byte that breaks it.
      {"\xE2\x82x", kReplacementChar, 2, Status::Invalid},
      {"\xF0\x9F\x98x", kReplacementChar, 3, Status::Invalid},
      {"\xE2\xC3\xA9", kReplacementChar, 1, Status::Invalid},
      // Cut short by the end of the text.
      {"\xC3", kReplacementChar, 1, Status::Incomplete},
      {"\xE2\x82", kReplacementChar, 2, Status::Incomplete},
      {"\xF0\x9F\x98", kReplacementChar, 3, Status::Incomplete},
  };
  for (const Case& c : cases) {
    const Utf8Char got = decode_utf8(c.bytes, 0);
    EXPECT_EQ(got.cp, c.cp) << testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(got.len, c.len) << testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(got.status, c.status) << testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(got.valid(), c.status == Status::Valid);
  }
  // Decoding starts where it is told to.
  EXPECT_EQ(decode_utf8("ab\xC3\xA9", 2).cp, 0xE9u);
  static_assert(decode_utf8("\xE2\x82\xAC", 0).cp == 0x20AC);
}

TEST(DecodeUtf8Lossy, ReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},                     // truncated sequence: one replacement
      {"\xED\xA0\x80", r + r + r},         // surrogate
      {"\xC0\xAF", r + r},                 // overlong
      {"\xF0\x9F\x98x\x80", r + "x" + r},  // a broken four-byte start, then a stray byte
      {"\xEF\xBF\xBD", r},                 // U+FFFD stays itself
  };
  for (const Case& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
}

TEST(IsValidUtf8, WholeTexts) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_TRUE(is_valid_utf8(std::string_view("nul\0", 4)));
  EXPECT_FALSE(is_valid_utf8("a\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\x80"));
  EXPECT_FALSE(is_valid_utf8("ok\xe2\x82\xac\xe2"));  // fine until its last byte
}

TEST(AppendUtf8, EncodesEveryScalarAndReplacesWhatUtf8CannotCarry) {
  for (const char32_t cp : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF},
                            char32_t{0x800}, char32_t{0xD7FF}, char32_t{0xE000}, char32_t{0xFFFF},
                            char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string out;
    append_utf8(out, cp);
    const Utf8Char back = decode_utf8(out, 0);
    EXPECT_TRUE(back.valid()) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(back.cp, cp);
    EXPECT_EQ(back.len, out.size());
  }
  for (const char32_t cp : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string out;
    append_utf8(out, cp);
    EXPECT_EQ(out, "\xEF\xBF\xBD") << std::hex << static_cast<std::uint32_t>(cp);
  }
}

TEST(Utf8Length, CountsCharactersAndEachReplacement) {
  EXPECT_EQ(utf8_length(""), 0u);
  EXPECT_EQ(utf8_length("\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(utf8_length("\xE2\x82"), 1u);      // one U+FFFD
  EXPECT_EQ(utf8_length("\x80\x80"), 2u);      // two stray bytes, two U+FFFD
  EXPECT_EQ(utf8_length("\xED\xA0\x80"), 3u);  // as decode_utf8_lossy shows it
}

TEST(Utf8Boundaries, CutsNeverSplitACharacter) {
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC";  // a é €
  // utf8_floor backs up to the start of the character a position falls in.
  const std::size_t floors[] = {0, 1, 1, 3, 3, 3, 6};
  // utf8_ceil moves on to the start of the next one.
  const std::size_t ceils[] = {0, 1, 3, 3, 6, 6, 6};
  for (std::size_t pos = 0; pos <= text.size(); ++pos) {
    EXPECT_EQ(utf8_floor(text, pos), floors[pos]) << pos;
    EXPECT_EQ(utf8_ceil(text, pos), ceils[pos]) << pos;
  }
  EXPECT_EQ(utf8_floor(text, 100), text.size());
  EXPECT_EQ(utf8_ceil(text, 100), text.size());
  // utf8_cut keeps at most the bytes asked for, whole characters only, but gives up backing
  // over a run of continuation bytes longer than any character has.
  for (std::size_t pos = 0; pos <= text.size(); ++pos) EXPECT_EQ(utf8_cut(text, pos), floors[pos]);
  EXPECT_EQ(utf8_cut(text, 100), text.size());
  EXPECT_EQ(utf8_cut("a\x80\x80\x80\x80\x80\x80", 6), 3u);
  EXPECT_EQ(utf8_cut("\x80\x80\x80", 2), 0u);
  EXPECT_TRUE(is_utf8_continuation('\x80'));
  EXPECT_FALSE(is_utf8_continuation('\xC3'));
  EXPECT_FALSE(is_utf8_continuation('a'));
}

TEST(Whitespace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"  a b \n", "a b"},
      {"\t\v\f\r x", "x"},
      {"\xC2\x85x\xC2\xA0", "x"},                      // NEL and no-break space
      {"\xE1\x9A\x80x\xE3\x80\x80", "x"},              // ogham space mark, ideographic space
      {"\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x81\x9F", "x"},  // hair space, line separator, U+205F
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // zero-width space is not white space
      {"   ", ""},
      {"\x85x", "\x85x"},  // a stray byte is never white space, even one that ends NEL
      {"\xC2", "\xC2"},
      {"x \xE2\x80", "x \xE2\x80"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(trim_whitespace(c.in), c.out) << testing::PrintToString(c.in);
  EXPECT_TRUE(is_whitespace(0x3000));
  EXPECT_FALSE(is_whitespace(0x200B));
  EXPECT_FALSE(is_whitespace(0xFEFF));
}

}  // namespace
}  // namespace tovrel::base
