/*
 * Checks the JSON number readers against tables that pair a JSON text with the exact string
 * expected back. J parses the text, then outcome runs one reader on it and flattens the result to
 * a string: the accepted value as printed by a show function, or "ERR " and the error message.
 * Success and failure can therefore sit in the same table and go through the same comparison. The
 * tables fix the wording of the messages and, where an input breaks several rules, which error
 * wins.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tovrel/adapters/num.hpp"

namespace tovrel::adapters::num_test {
namespace {

// EXPECT_TRUE does not stop the test, so a text that fails to parse is reported and the reader
// then runs on a default Json. Such a row can log a second mismatch.
Json J(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json{};
}

template <class T, class F>
std::string outcome(F reader, std::string_view text, std::string (*show)(const T&)) {
  auto r = reader(J(text));
  // This tests the reader's result, not the value inside it. For readers of optionals, null counts
  // as success and reaches show as an empty optional.
  if (!r) return "ERR " + r.error().message;
  return show(*r);
}

std::string show_u32(const Count& c) { return std::to_string(c); }
std::string show_i64(const Dim& d) { return std::to_string(d); }
// float_debug keeps a decimal point on whole values, so 3 is expected as "3.0", while the error
// messages print 3.0 as "3".
std::string show_f64(const double& d) { return float_debug(d); }
std::string show_range(const Range& r) {
  return fmt::format("[{}, {}]", float_debug(r.min), float_debug(r.max));
}
std::string show_opt_pair(const std::optional<Pair>& p) {
  return p ? fmt::format("{}x{}", p->height, p->width) : "none";
}
template <class I>
std::string show_opt_list(const std::optional<std::vector<I>>& v) {
  // An absent list prints "none" and an empty one "[]", so the tables can tell null from [].
  return v ? fmt::format("[{}]", fmt::join(*v, ",")) : "none";
}

TEST(Count, Table) {
  // Acceptance depends on how the number is written, not only on its value: 3.0, 1e2 and -0 are
  // refused although they are whole. Only a plain integer above the limit gets the message that
  // names the limit.
  const std::pair<const char*, const char*> cases[] = {
      {"0", "0"},
      {"16777216", "16777216"},
      {"16777217", "ERR must be a non-negative integer no larger than 16777216, got 16777217"},
      {"18446744073709551615",
       "ERR must be a non-negative integer no larger than 16777216, got 18446744073709551615"},
      {"-1", "ERR must be a non-negative integer, got -1"},
      {"3.0", "ERR must be a non-negative integer, got 3"},
      {"2.5", "ERR must be a non-negative integer, got 2.5"},
      {"1e2", "ERR must be a non-negative integer, got 100"},
      {"-0", "ERR must be a non-negative integer, got -0"},
      {"\"3\"", "ERR invalid type: string \"3\", expected a non-negative integer"},
      {"null", "ERR invalid type: null, expected a non-negative integer"},
      {"true", "ERR invalid type: boolean `true`, expected a non-negative integer"},
      {"[1]", "ERR invalid type: sequence, expected a non-negative integer"},
      {"{}", "ERR invalid type: map, expected a non-negative integer"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(outcome<Count>(read_count, in, show_u32), want) << in;
}

TEST(Dim, Table) {
  // Both ends of the signed 64-bit range are accepted. One past the top is still reported exactly,
  // but one past the bottom is expected back as a rounded floating-point value, so ...5809 appears
  // as ...6000.
  const std::pair<const char*, const char*> cases[] = {
      {"-5", "-5"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808",
       "ERR a whole number no larger than 9223372036854775807, got 9223372036854775808"},
      {"1.0", "ERR a whole number, got 1"},
      {"-9223372036854775809", "ERR a whole number, got -9223372036854776000"},
      {"\"1\"", "ERR invalid type: string \"1\", expected a whole number"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(outcome<Dim>(read_dim, in, show_i64), want) << in;
}

TEST(Number, AcceptsAnyNumber) {
  EXPECT_EQ(outcome<double>(read_number, "3", show_f64), "3.0");
  EXPECT_EQ(outcome<double>(read_number, "-2.5e-7", show_f64), "-2.5e-7");
  // The largest unsigned 64-bit integer has no exact double, so the rounded value is expected
  // instead of an error.
  EXPECT_EQ(outcome<double>(read_number, "18446744073709551615", show_f64),
            "1.8446744073709552e19");
  EXPECT_EQ(outcome<double>(read_number, "\"x\"", show_f64),
            "ERR invalid type: string \"x\", expected a number");
  EXPECT_EQ(outcome<double>(read_number, "2.5e0", show_f64), "2.5");
}

TEST(Range, Table) {
  // The first two elements must be numbers before the length is judged: ["a"] gives a type error,
  // not a count error. Later elements are only counted, so the null in [1, 2, null] yields "got
  // 3". Equal bounds are allowed.
  const std::pair<const char*, const char*> cases[] = {
      {"[1, 1]", "[1.0, 1.0]"},
      {"[-0.5, 1e3]", "[-0.5, 1000.0]"},
      {"[]", "ERR range must be a pair of numbers [min, max], got 0"},
      {"[1]", "ERR range must be a pair of numbers [min, max], got 1"},
      {"[1, 2, 3]", "ERR range must be a pair of numbers [min, max], got 3"},
      {"[1, 2, null]", "ERR range must be a pair of numbers [min, max], got 3"},
      {"[\"a\", 2]", "ERR invalid type: string \"a\", expected a number"},
      {"[\"a\"]", "ERR invalid type: string \"a\", expected a number"},
      {"[1, \"b\", 3]", "ERR invalid type: string \"b\", expected a number"},
      {"[2, 1]", "ERR range [min, max] must have min <= max, got [2, 1]"},
      {"[0.5, -1e-7]", "ERR range [min, max] must have min <= max, got [0.5, -0.0000001]"},
      {"3", "ERR invalid type: integer `3`, expected a range, a pair of numbers [min, max]"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(outcome<Range>(read_range, in, show_range), want) << in;
  // The arrow reaches through the reader's result to the optional inside: null reads successfully
  // and yields no value.
  EXPECT_FALSE(read_opt_range(J("null"))->has_value());
  EXPECT_FALSE(read_opt_number(J("null"))->has_value());
  EXPECT_EQ(read_opt_number(J("2"))->value(), 2.0);
}

TEST(CountPair, Table) {
  // A single integer fills both sides. The count rule comes first and covers every element, so [1,
  // 2, -3] reports -3 rather than its length, and 20000000 meets the 16777216 limit before the
  // 4096 one. Length comes next, then height before width, which is why a lone 5000 is blamed on
  // height.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "none"},
      {"64", "64x64"},
      {"[480, 640]", "480x640"},
      {"[0, 640]", "ERR height must be between 1 and 4096, got 0"},
      {"[480, 5000]", "ERR width must be between 1 and 4096, got 5000"},
      {"5000", "ERR height must be between 1 and 4096, got 5000"},
      {"20000000", "ERR must be a non-negative integer no larger than 16777216, got 20000000"},
      {"[64]", "ERR a size is an integer or a pair [height, width], got 1 element(s)"},
      {"[]", "ERR a size is an integer or a pair [height, width], got 0 element(s)"},
      {"[1, 2, 3]", "ERR a size is an integer or a pair [height, width], got 3 element(s)"},
      {"[1, 2, -3]", "ERR must be a non-negative integer, got -3"},
      {"-3", "ERR must be a non-negative integer, got -3"},
      {"2.5", "ERR must be a non-negative integer, got 2.5"},
      {"\"64\"",
       "ERR invalid type: string \"64\", expected a size, an integer or a pair [height, width]"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(outcome<std::optional<Pair>>(read_opt_count_pair, in, show_opt_pair), want) << in;
}

TEST(Offsets, Table) {
  // Both ends of the signed 32-bit range pass and one step beyond either fails.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "none"},
      {"[-2147483648, 0]", "[-2147483648,0]"},
      {"[]", "[]"},
      {"[-2147483649]", "ERR a frame offset must fit in 32 bits, got -2147483649"},
      {"[2147483648]", "ERR a frame offset must fit in 32 bits, got 2147483648"},
      // Every element is read before any is range-checked.
      {"[2147483648, 1.5]", "ERR a whole number, got 1.5"},
      {"[-1.0]", "ERR a whole number, got -1"},
      {"5", "ERR invalid type: integer `5`, expected a sequence"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(outcome<std::optional<std::vector<std::int32_t>>>(read_offsets, in,
                                                                show_opt_list<std::int32_t>),
              want)
        << in;
}

TEST(ReshapeDims, Table) {
  // Entries are judged from left to right and the first offender decides the message: [-1, -1, -2]
  // fails on the second -1, [-2, -1, -1] on the -2. A single -1 is returned unchanged, and 0 is a
  // valid size.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "none"},
      {"[]", "[]"},
      {"[0, 3]", "[0,3]"},
      {"[-1, 4]", "[-1,4]"},
      {"[-1, 4, -1]", "ERR reshape allows at most one -1 (infer) dimension"},
      {"[-1, -1, -2]", "ERR reshape allows at most one -1 (infer) dimension"},
      {"[-2, -1, -1]", "ERR a reshape dimension is -1 (infer) or a non-negative size, got -2"},
      {"[1, 2.0]", "ERR a whole number, got 2"},
      {"{}", "ERR invalid type: map, expected a sequence"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(outcome<std::optional<std::vector<std::int64_t>>>(read_opt_dims, in,
                                                                show_opt_list<std::int64_t>),
              want)
        << in;
}

}  // namespace
}  // namespace tovrel::adapters::num_test
