/*
 * Checks build_describe_envelope, which turns a kind, a JSON blob of pieces and an optional
 * timestamp into one canonical JSON text or a refusal. A table of cases compares whole outputs or
 * whole error messages, so key order, number spelling and message wording are all pinned. Separate
 * tests cover the size limit on the blob and the shape check for timestamps. Together the cases
 * fix the order of the checks: blob size, then kind and timestamp, then parsing.
 */
#include <gtest/gtest.h>

#include "tovrel/adapters/envelope.hpp"

namespace tovrel::adapters {
namespace {

// One table row: the three arguments of the call and the text it must give. An expected text
// ending in ": " is matched as a prefix, so do not end a full message that way.
struct EnvelopeCase {
  std::string name;
  std::string kind;
  std::string pieces;
  std::optional<std::string> generated_at;
  std::string expected;  // the envelope, or "ERR " and the message
};
// Lets GoogleTest print the case name on failure. It is found through the argument's namespace, so
// it has to stay beside the struct.
std::ostream& operator<<(std::ostream& os, const EnvelopeCase& c) { return os << c.name; }

class Envelope : public ::testing::TestWithParam<EnvelopeCase> {};

// Folds both outcomes into one string, so a row needs a single expected column. An envelope starts
// with a brace and cannot be mistaken for a text starting with "ERR ".
TEST_P(Envelope, CanonicalTextOrRefusal) {
  const auto& c = GetParam();
  auto r = build_describe_envelope(c.kind, c.pieces, c.generated_at);
  const std::string got = r ? *r : "ERR " + r.error().message;
  if (c.expected.ends_with(": ")) {
    // The reader's own syntax texts: only the prefix and a position are fixed.
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
    EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << got;
    EXPECT_EQ(r.error().kind, ErrorKind::Parse);
  } else {
    EXPECT_EQ(got, c.expected);
  }
}

// The pieces stand in a different order from the expected envelope, where target comes first and
// runtime last, and the keys of params are reversed too. This shows that output order does not
// follow input order.
const std::string kTen =
    R"({"runtime":"r","variants":[],"params":{"z":1,"a":-2},"native_chunk":4,"corners":[1.0],"model_spec":{"input":{}},)"
    R"("target":"gym://x"})";

// Pieces follow a fixed order, while keys inside them are sorted. A missing env_spec or env_tags
// is written as null for env, as is model_spec for model; other absent or null pieces are dropped.
// Numbers are respelled but keep their kind: 1.50 becomes 1.5 and 2.0 stays 2.0. The array form is
// read by position, so the fifth of ten elements is model_spec and the seventh native_chunk. The
// rows with "{" as the blob show that a bad kind or timestamp is reported before the broken JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, Envelope,
    ::testing::Values(
        EnvelopeCase{
            "env_sorted_and_nulls", "env",
            R"({"env_spec": {"b": 1, "a": [1.5, 2]}, "params": null})", std::nullopt,
            R"({"schema_version":1,"kind":"env","env_spec":{"a":[1.5,2],"b":1},"env_tags":null})"},
        EnvelopeCase{"model_empty", "model", "{}", std::nullopt,
                     R"({"schema_version":1,"kind":"model","model_spec":null})"},
        EnvelopeCase{
            "model_key_order", "model", kTen, std::string("2024-05-01T12:00:00Z"),
            R"({"schema_version":1,"kind":"model","generated_at":"2024-05-01T12:00:00Z","target":"gym://x",)"
            R"("model_spec":{"input":{}},"corners":[1.0],"native_chunk":4,"params":{"a":-2,"z":1},)"
            R"("variants":[],"runtime":"r"})"},
        EnvelopeCase{
            "env_key_order", "env",
            R"({"runtime":{"b":{"y":1,"x":2},"a":0},"env_contracts":[],"env_tags":"t","target":1,"variants":2.50,"params":1e300})",
            std::nullopt,
            R"({"schema_version":1,"kind":"env","target":1,"env_spec":null,"env_tags":"t","env_contracts":[],)"
            R"("params":1e300,"variants":2.5,"runtime":{"a":0,"b":{"x":2,"y":1}}})"},
        EnvelopeCase{
            "numbers_keep_their_form", "env",
            R"({"params":[2.0,1.50,-0.0,1e-7,100000000000000000000,-3,0.0001]})", std::nullopt,
            R"({"schema_version":1,"kind":"env","env_spec":null,"env_tags":null,"params":[2.0,1.5,-0.0,1e-7,1e20,-3,0.0001]})"},
        EnvelopeCase{
            "strings_escaped", "env", R"({"target":"a\"b\\c\u0001\u00e9"})", std::nullopt,
            "{\"schema_version\":1,\"kind\":\"env\",\"target\":\"a\\\"b\\\\c\\u0001\xc3\xa9\","
            "\"env_spec\":null,\"env_tags\":null}"},
        EnvelopeCase{"not_allowed_on_model", "model", R"({"env_tags": {}})", std::nullopt,
                     "ERR env_tags is not allowed on a Model envelope"},
        EnvelopeCase{"not_allowed_order_on_env", "env", R"({"corners": 1, "model_spec": 2})",
                     std::nullopt, "ERR model_spec is not allowed on a Env envelope"},
        EnvelopeCase{"null_refused_piece_is_absent", "env", R"({"model_spec": null})", std::nullopt,
                     R"({"schema_version":1,"kind":"env","env_spec":null,"env_tags":null})"},
        EnvelopeCase{"unknown_kind", "Env", "{}", std::nullopt,
                     R"(ERR unknown kind "Env"; expected "env" or "model")"},
        EnvelopeCase{"unknown_kind_before_parse", "", "{", std::nullopt,
                     R"(ERR unknown kind ""; expected "env" or "model")"},
        EnvelopeCase{
            "bad_timestamp_before_parse", "env", "{", std::string("2024-05-01 12:00:00Z"),
            R"(ERR generated_at must be an RFC-3339 timestamp, got "2024-05-01 12:00:00Z")"},
        EnvelopeCase{"unknown_piece", "env", R"({"extra": 1})", std::nullopt,
                     "ERR could not parse pieces: unknown field `extra`, expected one of `target`, "
                     "`env_spec`, "
                     "`env_tags`, `env_contracts`, `model_spec`, `corners`, `native_chunk`, "
                     "`params`, `variants`, "
                     "`runtime` at line 1 column 9"},
        EnvelopeCase{"duplicate_piece", "env", R"({"target": 1, "target": null})", std::nullopt,
                     "ERR could not parse pieces: duplicate field `target` at line 1 column 23"},
        EnvelopeCase{"not_an_object", "model", "[1]", std::nullopt,
                     "ERR could not parse pieces: invalid length 1, expected struct Pieces with 10 "
                     "elements at line 1 "
                     "column 3"},
        EnvelopeCase{
            "array_form", "model", R"([null,null,null,null,{"b":0,"a":1},null,3,null,null,null])",
            std::nullopt,
            R"({"schema_version":1,"kind":"model","model_spec":{"a":1,"b":0},"native_chunk":3})"},
        EnvelopeCase{"scalar_pieces", "env", "5", std::nullopt,
                     "ERR could not parse pieces: invalid type: integer `5`, expected struct "
                     "Pieces at line 1 column 1"},
        EnvelopeCase{"malformed", "env", R"({"target": })", std::nullopt,
                     "ERR could not parse pieces: "},
        EnvelopeCase{"trailing_text", "env", "{} x", std::nullopt, "ERR could not parse pieces: "}),
    [](const auto& info) { return info.param.name; });

// Kind, timestamp and blob are all unacceptable here, and the size error must win. The limit is 4
// * 1024 * 1024 = 4194304 bytes, and the blob is one byte longer.
TEST(EnvelopeLimits, BlobSizeIsCheckedFirst) {
  std::string big(4194305, ' ');
  auto r = build_describe_envelope("nope", big, std::string("bad"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::BlobTooLarge);
  EXPECT_EQ(r.error().message, "pieces blob is 4194305 bytes, over the 4194304-byte limit");
  // Exactly the limit is read.
  std::string at_limit = "{}" + std::string(4194302, ' ');
  // Two braces plus 4194302 spaces make 4194304 bytes. The trailing spaces are ignored, so the
  // result equals that of a bare "{}".
  auto ok = build_describe_envelope("model", at_limit, std::nullopt);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, R"({"schema_version":1,"kind":"model","model_spec":null})");
}

// Digits are checked for position, not for calendar sense, so month 13 and 99:99:99 pass. A
// lowercase z, a space in place of T, a fraction without digits and an offset without its colon
// are refused.
TEST(EnvelopeTimestamps, ShapeOnly) {
  for (const char* ok : {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00.123+02:00",
                         "2024-13-45T99:99:99Z", "2024-05-01T12:00:00.1-11:30"})
    EXPECT_TRUE(is_rfc3339_shape(ok)) << ok;
  for (const char* bad :
       {"2024-05-01 12:00:00Z", "2024-05-01T12:00:00z", "2024-05-01T12:00:00.",
        "2024-05-01T12:00:00", "2024-05-01T12:00:00+0200", "2024-05-01T12:00:00ZZ",
        "2024-05-01T12:00:00+02:00x", "2024-5-01T12:00:00Z", ""})
    EXPECT_FALSE(is_rfc3339_shape(bad)) << bad;
  // The date, time and dot take 20 characters and the Z one, so 44 fraction digits give 65 and 43
  // give 64, the longest accepted here.
  EXPECT_FALSE(
      is_rfc3339_shape("2024-05-01T12:00:00." + std::string(44, '1') + "Z"));  // 65 characters
  EXPECT_TRUE(
      is_rfc3339_shape("2024-05-01T12:00:00." + std::string(43, '1') + "Z"));  // 64 characters
}

}  // namespace
}  // namespace tovrel::adapters
