/*
 * Checks how the adapters' JSON layer reads text, reports errors and writes values back. The
 * number and syntax cases go through the model-spec document reader, with the value wrapped in a
 * custom leaf or the broken text passed as the whole document, and compare the resulting text. The
 * depth cases build runs of brackets that land just under and over the nesting limit. The
 * remaining tests call the float, quoting and casting helpers directly.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "tovrel/adapters/json.hpp"
#include "tovrel/adapters/num.hpp"

#include "test_util.hpp"

namespace tovrel::adapters::json_test {
namespace {

using testing::model_outcome;

// Wraps a JSON value as an unrecognized field of a custom leaf, so that the
// document reader reads it and the writer writes it back.
std::string kept(std::string_view value) {
  return model_outcome(std::string(R"({"input":{"type":"custom","transform":"t","x-v":)") +
                       std::string(value) + R"(},"output":{"components":[]}})");
}
// Cuts the fixed wrapper off so that a case can state just its value. A refusal comes back whole,
// so a failing case shows the error text.
std::string kept_value(std::string_view value) {
  std::string out = kept(value);
  if (out.rfind("ERR", 0) == 0) return out;
  const std::string head = R"({"input":{"type":"custom","transform":"t","x-v":)";
  // This differs from the tail that was sent, because the writer adds the clip key as null.
  const std::string tail = R"(},"output":{"components":[],"clip":null}})";
  EXPECT_EQ(out.substr(0, head.size()), head);
  return out.substr(head.size(), out.size() - head.size() - tail.size());
}

// Integers are kept up to the 64-bit limits: 18446744073709551615 stays as it is, and one more
// turns into 1.8446744073709552e19. A minus zero becomes a float because an integer cannot hold
// its sign. The last rows pin sorted keys, the later of two equal keys winning, and which
// characters stay escaped.
TEST(JsonNumbers, KeptValuesFollowTheReadersNumberModel) {
  const std::pair<const char*, const char*> cases[] = {
      {"5", "5"},
      {"-5", "-5"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      // Beyond the integer ranges a number is a float.
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"1e2", "100.0"},
      {"2.5", "2.5"},
      {"3.0", "3.0"},
      {"-0", "-0.0"},
      {"-0.0", "-0.0"},
      {"0.0001", "0.0001"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},
      {"12345678901234567890.5", "1.2345678901234567e19"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0.1", "0.1"},
      {"[1,[true,null],{\"b\":1,\"a\":\"\\u00e9\\n\"}]",
       "[1,[true,null],{\"a\":\"\xc3\xa9\\n\",\"b\":1}]"},
      {"{\"k\":1,\"k\":2}", "{\"k\":2}"},
      {"\"\\u0001\\u001f\\u007f\\/\"", "\"\\u0001\\u001f\x7f/\""},
      {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(kept_value(in), want) << in;
}

// A path of a single dot stands for the document itself. In the nested case the reader has taken
// the 1 at index 0 of the array, so the brace after the comma is reported at a[1].
TEST(JsonSyntax, RefusalsCarryPathAndPosition) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "ERR .: EOF while parsing a value"},
      {"{", "ERR .: EOF while parsing an object"},
      {"{\"input\" 1}", "ERR .: expected `:`"},
      {"{\"input\":{}, }", "ERR .: trailing comma"},
      {"{\"input\":{\"a\":[1,2,]}}", "ERR input.a: trailing comma"},
      {"{\"input\":{\"a\":[1 2]}}", "ERR input.a: expected `,` or `]`"},
      {"{\"input\":{\"a\":01}}", "ERR input.a: invalid number"},
      {"{\"input\":{\"a\":1e999}}", "ERR input.a: number out of range"},
      {"{\"input\":{\"a\":nul}}", "ERR input.a: expected ident"},
      {"{\"input\":{\"a\":\"\\q\"}}", "ERR input.a: invalid escape"},
      {"{\"input\":{\"a\":\"\\ud800\"}}", "ERR input.a: unexpected end of hex escape"},
      {"{\"input\":{\"a\":\"\\udc00\"}}", "ERR input.a: lone leading surrogate in hex escape"},
      {"{\"input\":{\"a\":\"\x01\"}}",
       "ERR input.a: control character (\\u0000-\\u001F) found while parsing a string"},
      {"{\"input\":{\"a\":\"\xff\"}}", "ERR input.a: invalid unicode code point"},
      {"{\"input\":{\"a\":\"\xc0\xaf\"}}", "ERR input.a: invalid unicode code point"},
      {"{\"input\":[[{\"a\":[1,}]]]}", "ERR input[0][0].a[1]: expected value"},
      {"{1:2}", "ERR .: key must be a string"},
      {"{\"input\":{},\"output\":{\"components\":[]}} x", "ERR .: trailing characters"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(model_outcome(in), want) << in;
}

TEST(JsonSyntax, PositionSuffixNamesLineAndColumn) {
  // On the third line the closing quote of the unknown key is character 10, so column 11 is the
  // one right after the key.
  auto r = read_model_spec("{\n  \"input\": {},\n  \"inputs\": 1}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "unknown field `inputs`, expected `input` or `output` at line 3 column 11");
  EXPECT_EQ(r.error().message_without_position(),
            "unknown field `inputs`, expected `input` or `output`");
}

// Builds a document nested the given number of levels deep: for 127 it opens 125 arrays inside the
// leaf.
std::string nested(int depth) {
  std::string s = R"({"input":{"type":"custom","transform":"t","x-deep":)";
  // The document object and the leaf already hold two levels.
  for (int i = 0; i < depth - 2; ++i) s += '[';
  for (int i = 0; i < depth - 2; ++i) s += ']';
  return s + R"(},"output":{"components":[]}})";
}

TEST(JsonDepth, NestingBeyond127LevelsIsRefused) {
  EXPECT_EQ(model_outcome(nested(127)).rfind("{\"input\"", 0), 0u);
  const std::string deep = model_outcome(nested(128));
  // Drops everything up to the first colon and space, since the path before it holds a long run of
  // indices.
  EXPECT_EQ(deep.substr(deep.find(": ") + 2), "recursion limit exceeded");
  // Far deeper text fails the same way without exhausting the stack.
  std::string huge(200000, '[');
  // No bracket is closed here, yet the limit is reported before the end of the text. The message
  // is 24 characters long, hence the cut below.
  const std::string out = model_outcome(huge);
  EXPECT_EQ(out.substr(out.size() - 24), "recursion limit exceeded");
}

// The document object takes one level and 126 arrays fill the rest of the 127, so the next bracket
// fails.
TEST(JsonDepth, ModelInputArraysCountTowardTheLimit) {
  std::string s = "{\"input\":";
  for (int i = 0; i < 130; ++i) s += '[';
  auto r = read_model_spec(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message_without_position(), "recursion limit exceeded");
  EXPECT_EQ(r.error().path.size(), 127u);  // "input" then 126 indices
}

TEST(FloatTexts, PlainDebugAndWriterForms) {
  // The forms differ in where an exponent starts: 1e-5 becomes 0.00001 in plain and JSON text but
  // not in debug text, and 1e16 is written out in full just in the plain form.
  struct Row {
    double v;
    // Null where the plain text runs to hundreds of digits; those two values are checked after the
    // loop.
    const char* plain;
    const char* debug;
    const char* json;
  };
  const Row rows[] = {
      {3.0, "3", "3.0", "3.0"},
      {2.5, "2.5", "2.5", "2.5"},
      {100.0, "100", "100.0", "100.0"},
      {0.1, "0.1", "0.1", "0.1"},
      {-0.5, "-0.5", "-0.5", "-0.5"},
      {0.0, "0", "0.0", "0.0"},
      {-0.0, "-0", "-0.0", "-0.0"},
      {1e-5, "0.00001", "1e-5", "0.00001"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {1e16, "10000000000000000", "1e16", "1e16"},
      {1.5e16, "15000000000000000", "1.5e16", "1.5e16"},
      {9999999999999998.0, "9999999999999998", "9999999999999998.0", "9999999999999998.0"},
      {1e300, nullptr, "1e300", "1e300"},
      {5e-324, nullptr, "5e-324", "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf", "inf", "inf"},
      {std::nan(""), "NaN", "NaN", "NaN"},
  };
  for (const auto& r : rows) {
    if (r.plain) {
      EXPECT_EQ(float_plain(r.v), r.plain) << r.v;
    }
    EXPECT_EQ(float_debug(r.v), r.debug) << r.v;
    EXPECT_EQ(json_float_text(r.v), r.json) << r.v;
  }
  EXPECT_EQ(float_plain(1e300), "1" + std::string(300, '0'));
  EXPECT_EQ(float_plain(5e-324).substr(0, 6), "0.0000");
  EXPECT_EQ(float_plain(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(FloatTexts, WriterTextReadsBackExactly) {
  // The fixed start repeats the same values on each run. It must not be zero, which the shifts and
  // xors would leave at zero.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    double d;
    std::memcpy(&d, &x, sizeof d);
    // A NaN would not compare equal to itself after the round trip, and infinities are not JSON
    // numbers.
    if (!std::isfinite(d)) continue;
    const std::string t = json_float_text(d);
    EXPECT_EQ(std::strtod(t.c_str(), nullptr), d) << t;
    EXPECT_EQ(std::strtod(float_plain(d).c_str(), nullptr), d);
    EXPECT_EQ(std::strtod(float_debug(d).c_str(), nullptr), d);
  }
}

TEST(QuotedTexts, EscapesAsMessagesShowThem) {
  EXPECT_EQ(debug_quote("cam"), "\"cam\"");
  EXPECT_EQ(debug_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The explicit length keeps the embedded zero byte, which would otherwise end the string after
  // three characters.
  EXPECT_EQ(debug_quote(std::string("\n\t\r\0\x1b\x7f", 6)), "\"\\n\\t\\r\\0\\u{1b}\\u{7f}\"");
  EXPECT_EQ(debug_quote("\xc2\x85\xc3\xa9"), "\"\\u{85}\xc3\xa9\"");
  std::string role = "r";
  EXPECT_EQ(debug_opt(&role), "Some(\"r\")");
  EXPECT_EQ(debug_opt(nullptr), "None");
}

TEST(SaturatingCast, ClampsAndMapsNanToZero) {
  EXPECT_EQ(saturating_cast<std::uint8_t>(300.0), 255);
  EXPECT_EQ(saturating_cast<std::uint8_t>(-3.0), 0);
  EXPECT_EQ(saturating_cast<std::uint8_t>(std::nan("")), 0);
  EXPECT_EQ(saturating_cast<std::int32_t>(1e20), std::numeric_limits<std::int32_t>::max());
  // 9.3e18 lies just above the signed 64-bit maximum of about 9.22e18, so the result is clamped.
  EXPECT_EQ(saturating_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(-1e30), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturating_cast<std::uint64_t>(std::numeric_limits<double>::infinity()),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_cast<std::int32_t>(-7.9), -7);
}

}  // namespace
}  // namespace tovrel::adapters::json_test
