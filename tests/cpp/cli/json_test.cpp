/*
 * Pins down the command tool's JSON reading and writing, including the wording of its errors. The
 * record tests go through read_device, which parses a text, opens the tree as a record of six
 * named fields and takes the values out by index. The other tests call parse directly and print
 * the tree through to_json with compact or pretty. Expected failures are compared by their full
 * text, apart from one case that just has to fail, so a change of wording or position breaks these
 * tests.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include "tovrel/base/try.hpp"
#include "tovrel/cli/json.hpp"

namespace tovrel::cli::json {
namespace {

// The two optionals may be absent from the input. expires_in is required, so its 0 is just the
// value held before reading.
struct Device {
  std::string device_code, user_code, uri;
  std::optional<std::string> complete;
  std::uint64_t expires_in = 0;
  std::optional<std::uint64_t> interval;
};

// The index given to each getter is a position in the name list passed to Record::open, so the two
// must be changed together. TOVREL_TRY returns the first error at once, which makes the order of
// reads decide what is reported: {"device_code":null} also lacks user_code, yet the null is what
// the caller hears about.
Result<Device> read_device(std::string_view text) {
  Node n = TOVREL_TRY(parse(text));
  auto r = TOVREL_TRY(Record::open(n, "DeviceAuthorization",
                                   {"device_code", "user_code", "verification_uri",
                                    "verification_uri_complete", "expires_in", "interval"}));
  Device d;
  d.device_code = TOVREL_TRY(r.string(0));
  d.user_code = TOVREL_TRY(r.string(1));
  d.uri = TOVREL_TRY(r.string(2));
  d.complete = TOVREL_TRY(r.opt_string(3));
  d.expires_in = TOVREL_TRY(r.u64(4));
  d.interval = TOVREL_TRY(r.opt_u64(5));
  return d;
}

TEST(StrictRecords, ReadsObjectsAndArrays) {
  // The unknown key "x" is ignored, and the two optional fields are left out without error.
  auto d = read_device(
      R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":900,"x":null})");
  ASSERT_TRUE(d) << d.error().full_text();
  EXPECT_FALSE(d->complete);
  EXPECT_FALSE(d->interval);
  EXPECT_EQ(d->expires_in, 900u);
  // In array form the element at position i fills field i, so null stands for the missing fourth
  // field. The final 0 must arrive as a present value, not as an empty optional.
  auto a = read_device(R"(["d","u","v",null,5,0])");
  ASSERT_TRUE(a) << a.error().full_text();
  EXPECT_EQ(a->interval, 0u);
}

// The first case also lacks user_code, so a duplicate key is reported ahead of missing fields.
// 900.0 is refused although it is a whole number, because its type is already floating point.
// Arrays that are too short and too long have different messages.
TEST(StrictRecords, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"device_code":"d","device_code":"e"})", "duplicate field `device_code`"},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v"})",
       "missing field `expires_in`"},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":900.0})",
       "invalid type: floating point `900.0`, expected u64"},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"device_code":null})", "invalid type: null, expected a string"},
      {R"(["d","u"])", "invalid length 2, expected struct DeviceAuthorization with 6 elements"},
      {R"(["d","u","v",null,5,0,1])", "invalid length 7, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct DeviceAuthorization"},
      {R"({} x)", ""},
  };
  for (auto [text, message] : cases) {
    auto r = read_device(text);
    ASSERT_FALSE(r) << text;
    // An empty message marks a case whose wording is not checked, here text following a complete
    // object.
    if (*message) {
      EXPECT_EQ(r.error().full_text(), message) << text;
    }
  }
}

// All the cases put the odd value at index 4, which is read as u64. The message shows the parsed
// value, not the spelling: 9e2 becomes 900.0. 18446744073709551616 is one more than the largest
// u64 and so turns into floating point, while -9223372036854775808 still fits a signed 64-bit
// integer and is reported as one.
TEST(StrictRecords, NumbersAreDescribedByTheirValue) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(["d","u","v",null,9e2])", "invalid type: floating point `900.0`, expected u64"},
      {R"(["d","u","v",null,-0])", "invalid type: floating point `-0.0`, expected u64"},
      {R"(["d","u","v",null,18446744073709551616])",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"(["d","u","v",null,-9223372036854775808])",
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {R"(["d","u","v",null,true])", "invalid type: boolean `true`, expected u64"},
      {R"(["d","u","v",null,"\u009b"])", "invalid type: string \"\\u{9b}\", expected u64"},
  };
  for (auto [text, message] : cases) {
    auto r = read_device(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().full_text(), message) << text;
  }
  // The largest u64 is still read exactly. The array has five elements, so a trailing optional
  // field may be left off.
  auto max = read_device(R"(["d","u","v",null,18446744073709551615])");
  ASSERT_TRUE(max) << max.error().full_text();
  EXPECT_EQ(max->expires_in, UINT64_MAX);
}

// Columns count from 1, and 0 means nothing was read on the line. In {"a": tru} the error is at
// column 10, the closing brace where the fourth letter should be. A lone byte-order mark still
// gives column 0, so the mark is not counted.
TEST(JsonSyntax, FailuresAreTheSharedReadersWithTheirPosition) {
  // The command tool reads with the same reader as the adapter documents.
  const std::pair<const char*, const char*> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\": tru}", "expected ident at line 1 column 10"},
      {"{\"a\": 1,\n}", "trailing comma at line 2 column 1"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
      {"\xEF\xBB\xBF", "EOF while parsing a value at line 1 column 0"},
  };
  for (auto [text, message] : cases) {
    auto r = parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().full_text(), message) << text;
  }
  // A byte-order mark before the document is skipped.
  auto marked = parse("\xEF\xBB\xBF{\"a\": 1}");
  ASSERT_TRUE(marked) << marked.error().full_text();
  EXPECT_EQ(compact(to_json(*marked)), R"({"a":1})");
  // Repeated keys are kept in document order; the general form keeps the last.
  auto n = parse(R"({"k":1,"j":2,"k":3})");
  ASSERT_TRUE(n);
  ASSERT_EQ(n->as_object().size(), 3u);
  EXPECT_EQ(compact(to_json(*n)), R"({"j":2,"k":3})");
}

// Pretty output indents by two spaces, puts array elements on their own lines and ends with a
// newline. The escape character is decoded on reading and must be escaped again on writing.
TEST(JsonOutput, PrettySortsKeys) {
  auto n = parse(R"({"b":1,"a":{"d":[1,2],"c":"\u001b"}})");
  ASSERT_TRUE(n);
  EXPECT_EQ(pretty(to_json(*n)),
            "{\n  \"a\": {\n    \"c\": \"\\u001b\",\n    \"d\": [\n      1,\n      2\n    ]\n  "
            "},\n  \"b\": 1\n}\n");
}

TEST(JsonNesting, DeepDocumentsAreRefusedWithoutCrashing) {
  auto nested = [](char open, char close, std::size_t depth) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // 127 levels read; one more, or a hostile 100,000, is refused with the same text.
  for (const char* pair : {"[]", "{}"}) {
    // Builds a document exactly depth levels deep. For objects the innermost level has no key, so
    // depth 2 gives {"k":{}}.
    auto doc = [&](std::size_t depth) {
      if (pair[0] == '[') return nested('[', ']', depth);
      std::string text;
      for (std::size_t i = 0; i < depth; ++i) text += i + 1 < depth ? "{\"k\":" : "{";
      return text + std::string(depth, '}');
    };
    auto ok = parse(doc(127));
    ASSERT_TRUE(ok) << pair << ": " << ok.error().full_text();
    // Brackets give 127 * 2 = 254 characters. An object level takes six, five for {"k": and one
    // for the closing brace, but the innermost takes two, hence the minus 4.
    EXPECT_EQ(compact(to_json(*ok)).size(), pair[0] == '[' ? 254u : 127u * 6 - 4);
    for (std::size_t depth : {128u, 100'000u}) {
      auto refused = parse(doc(depth));
      ASSERT_FALSE(refused) << pair << depth;
      EXPECT_EQ(refused.error().full_text(),
                "recursion limit exceeded: more than 127 nested arrays and objects");
    }
  }
  // Unclosed nesting fails the same way, long before the input ends.
  auto open_only = parse(std::string(200'000, '['));
  ASSERT_FALSE(open_only);
  EXPECT_EQ(open_only.error().full_text(),
            "recursion limit exceeded: more than 127 nested arrays and objects");
}

TEST(JsonOutput, TerminalControlsAreEscapedAndTheValueKept) {
  // The platform's text: raw C1 controls (U+009B is a terminal's CSI), DEL,
  // the bidirectional overrides and isolates, printable neighbours (no-break
  // space, the right-to-left mark, é) and an escaped ESC.
  const std::string input = "{\"k\":\"a\u009b31m\x7f\u202a\u202e\u2066\u2069\u00a0\u200f\u00e9" +
                            std::string(R"(\u001b[2J"})");
  auto n = parse(input);
  ASSERT_TRUE(n) << n.error().full_text();
  const std::string escaped = std::string(R"(a\u009b31m\u007f\u202a\u202e\u2066\u2069)") +
                              "\u00a0\u200f\u00e9" + R"(\u001b[2J)";
  const std::string text = compact(to_json(*n));
  EXPECT_EQ(text, "{\"k\":\"" + escaped + "\"}");
  EXPECT_EQ(pretty(to_json(*n)), "{\n  \"k\": \"" + escaped + "\"\n}\n");
  // The same value reads back.
  auto again = parse(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(to_json(*again), to_json(*n));
  // Escaping also applies to the ordered JSON type, whose keys keep insertion order: "z" stays
  // before "a".
  nlohmann::ordered_json ordered;
  ordered["z"] = "\u009b";
  ordered["a"] = "ok";
  EXPECT_EQ(compact(ordered), R"({"z":"\u009b","a":"ok"})");
}

}  // namespace
}  // namespace tovrel::cli::json
