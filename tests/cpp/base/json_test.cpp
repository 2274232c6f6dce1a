/*
 * Checks reading JSON, both whole through parse_json and step by step through JsonReader, and
 * writing strings through append_json_string. Most tests walk a table of cases: texts that should
 * parse go through read, which reports a failure and carries on with a default value, while
 * refused texts go straight to parse_json so that kind, message, position and path can be
 * compared. The last test closes the circle by feeding the writer's output back into the reader.
 */
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/base/json_reader.hpp"
#include "tovrel/base/json_text.hpp"

namespace tovrel::base {
namespace {

using Kind = Json::Kind;

// EXPECT_TRUE does not stop the test, so a failed parse still needs a value to return; use this
// only for texts that should parse. error() is asked for only when there is no value.
Json read(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().to_string());
  return v ? *v : Json{};
}

TEST(JsonReader, NumbersKeepTheirKind) {
  struct Case {
    std::string_view text;
    Kind kind;
  };
  for (const Case& c : {
           Case{"0", Kind::UInt}, Case{"18446744073709551615", Kind::UInt}, Case{"-1", Kind::Int},
           Case{"-9223372036854775808", Kind::Int},
           // Past the integer ranges, with a fraction or an exponent, and "-0": a float.
           Case{"18446744073709551616", Kind::Float}, Case{"-9223372036854775809", Kind::Float},
           Case{"1.0", Kind::Float}, Case{"1e2", Kind::Float}, Case{"-0", Kind::Float},
           Case{"1e-400", Kind::Float},  // underflow reads as zero
       }) {
    EXPECT_EQ(read(c.text).kind(), c.kind) << c.text;
  }
  EXPECT_EQ(read("18446744073709551615").as_uint(), UINT64_MAX);
  EXPECT_EQ(read("-9223372036854775808").as_int(), INT64_MIN);
  // -0.0 == 0.0 holds, so only signbit can tell that the sign survived; the underflow below needs
  // both checks.
  EXPECT_TRUE(std::signbit(read("-0").as_float()));
  EXPECT_EQ(read("-1e-400").as_float(), 0.0);
  EXPECT_TRUE(std::signbit(read("-1e-400").as_float()));
  EXPECT_EQ(read("2.5e1").to_double(), 25.0);
}

TEST(JsonReader, StringsAreUtf8WithTheirEscapesResolved) {
  EXPECT_EQ(read(R"("a\"\\\/\b\f\n\r\t")").as_string(), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(read(R"("\u00e9\u20AC")").as_string(), "\xC3\xA9\xE2\x82\xAC");
  // 0x10000 + (0x3D << 10) + 0x200 gives U+1F600, which takes four bytes in UTF-8.
  EXPECT_EQ(read(R"("\ud83d\ude00")").as_string(), "\xF0\x9F\x98\x80");  // a surrogate pair
  EXPECT_EQ(read(R"("\u0000")").as_string(), std::string(1, '\0'));
  EXPECT_EQ(read("\"\xE6\x97\xA5\"").as_string(), "\xE6\x97\xA5");  // raw UTF-8 as it is
}

TEST(JsonReader, ObjectsKeepDocumentOrderAndRepeatedKeys) {
  const Json v = read(R"({"b":1,"a":[true,null],"b":"x"})");
  ASSERT_TRUE(v.is_object());
  const JsonObject& o = v.as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].first, "b");
  EXPECT_EQ(o[1].first, "a");
  EXPECT_EQ(o[2].first, "b");
  EXPECT_EQ(o[1].second, Json::array({Json::boolean(true), Json::null()}));
  EXPECT_EQ(v.find("b")->as_uint(), 1u);  // the first
  EXPECT_EQ(v.find("c"), nullptr);
  EXPECT_EQ(read(" [ ] ").as_array().size(), 0u);
}

TEST(JsonReader, RefusalsNameMessagePositionAndPath) {
  struct Case {
    std::string_view text;
    std::string_view message;
    std::size_t line, column;
    std::vector<JsonPathSeg> path;
  };
  // Lines and columns count from 1, except that the empty text gives column 0. In the second case
  // column 9 is the bracket after the comma; in the third, 18 is the bracket standing where the e
  // of true should be, and the 1 in the path is the zero-based index of that element.
  for (const Case& c : {
           Case{"", "EOF while parsing a value", 1, 0, {}},
           Case{"{\"a\":\n  [1, 2,]}", "trailing comma", 2, 9, {JsonPathSeg{"a"}}},
           Case{"{\"a\":{\"b\":[0, tru]}}",
                "expected ident",
                1,
                18,
                {JsonPathSeg{"a"}, JsonPathSeg{"b"}, JsonPathSeg{std::uint64_t{1}}}},
           Case{"[\"\xC0\xAF\"]",
                "invalid unicode code point",
                1,
                3,
                {JsonPathSeg{std::uint64_t{0}}}},
           Case{"[\"\xED\xA0\x80\"]",
                "invalid unicode code point",
                1,
                3,
                {JsonPathSeg{std::uint64_t{0}}}},
           Case{"[\"\\udc00\"]",
                "lone leading surrogate in hex escape",
                1,
                8,
                {JsonPathSeg{std::uint64_t{0}}}},
           Case{"\"\x01\"",
                "control character (\\u0000-\\u001F) found while parsing a string",
                1,
                2,
                {}},
           Case{"1e999", "number out of range", 1, 5, {}},
           Case{"{} x", "trailing characters", 1, 4, {}},
       }) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, JsonReadError::Kind::Syntax) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().line, c.line) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
    EXPECT_EQ(r.error().path, c.path) << c.text;
  }
  EXPECT_EQ(parse_json("{} x").error().to_string(), "trailing characters at line 1 column 4");
}

TEST(JsonReader, NestingStopsAt127Levels) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse_json(nested(JsonReader::kMaxDepth)));
  for (const std::size_t depth : {std::size_t{128}, std::size_t{100'000}}) {
    // Both depths fail at the same spot: bracket 128 is refused at column 128, with one path
    // segment for each of the 127 arrays already open. The larger text would report another column
    // if the reader went deeper first.
    auto r = parse_json(nested(depth));
    ASSERT_FALSE(r) << depth;
    EXPECT_EQ(r.error().kind, JsonReadError::Kind::TooDeep);
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
    EXPECT_EQ(r.error().column, 128u);
    EXPECT_EQ(r.error().path.size(), 127u);
  }
  // Objects count the same, and an unclosed text fails long before it ends.
  std::string objects;
  // None of these objects is closed, yet the kind is TooDeep and not Syntax, so the limit is met
  // before the end of the text.
  for (int i = 0; i < 128; ++i) objects += "{\"k\":";
  EXPECT_EQ(parse_json(objects).error().kind, JsonReadError::Kind::TooDeep);
  EXPECT_EQ(parse_json(std::string(200'000, '[')).error().kind, JsonReadError::Kind::TooDeep);
}

TEST(JsonReader, WalksAnObjectKeyByKey) {
  JsonReader r(R"({"x": 1, "x": [2]} )");
  ASSERT_TRUE(r.begin_object());
  bool first = true;
  std::vector<std::string> keys;
  for (;;) {
    // The result has two layers: the outer one fails on bad input, the inner one is empty once the
    // object ends. The same first is passed each round.
    auto key = r.next_key(first);
    ASSERT_TRUE(key);
    if (!*key) break;
    keys.push_back(**key);
    // push_key and pop must pair up around the value; without the pop, the second round would
    // report the path x, x rather than x.
    r.push_key(**key);
    ASSERT_TRUE(r.read_value());
    // A reader's own failure is placed at the path and position it stands at.
    const JsonReadError e = r.error("seen");
    EXPECT_EQ(e.path, std::vector<JsonPathSeg>{JsonPathSeg{"x"}});
    EXPECT_EQ(e.kind, JsonReadError::Kind::Syntax);
    r.pop();
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "x"}));
  EXPECT_TRUE(r.finish());
}

TEST(JsonString, EscapesForJsonAndForToml) {
  struct Case {
    std::string in, json, toml;
  };
  for (const Case& c : {
           Case{"plain", R"("plain")", R"("plain")"},
           Case{"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
           Case{"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
           Case{std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
           // TOML's basic strings may not hold DEL; JSON's may.
           Case{"\x7f", "\"\x7f\"", R"("\u007f")"},
           Case{"\xC3\xA9\xC2\x9B", "\"\xC3\xA9\xC2\x9B\"", "\"\xC3\xA9\xC2\x9B\""},
       }) {
    std::string json, toml;
    append_json_string(json, c.in);
    append_json_string(toml, c.in, {.escape_del = true});
    EXPECT_EQ(json, c.json);
    EXPECT_EQ(toml, c.toml);
    // What the writer writes reads back as the same text.
    EXPECT_EQ(read(json).as_string(), c.in);
    EXPECT_EQ(read(toml).as_string(), c.in);
  }
}

}  // namespace
}  // namespace tovrel::base
