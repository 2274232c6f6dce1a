/*
 * Checks how space specifications are turned into text and how builders turn arguments into
 * specifications. The text tests go from numbers, shapes and quoted strings up to nested spaces.
 * The builder tests meet two stages: a builder first converts its arguments, with errors under the
 * builder's name, and the finished specification is then checked, with errors under a path from
 * "$". Expected specifications come from shared helper functions, and bottom-up builds are
 * compared with full ones.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tovrel/base/utf8.hpp"
#include "tovrel/spaces/builders.hpp"
#include "tovrel/spaces/display.hpp"
#include "tovrel/spaces/text_format.hpp"
#include "tovrel/spaces/validate.hpp"

#include "support/float_limits.hpp"
#include "support/spec_builders.hpp"

namespace ts = tovrel::spaces;
using namespace tovrel::test_support;
using ts::DType;

TEST(FormatTest, Numbers) {
  struct Row {
    double v;
    const char* number;
    const char* f64;
  };
  // The two formats differ by the ".0" that fmt_f64 adds to a finite whole number: 1e16 gives
  // "10000000000000000" and "10000000000000000.0". Neither switches to an exponent, even for 1e20
  // or 1e-7, and negative zero keeps its sign.
  const Row rows[] = {
      {256.0, "256", "256.0"},
      {0.5, "0.5", "0.5"},
      {1e20, "100000000000000000000", "100000000000000000000.0"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
      {-0.0, "-0", "-0.0"},
      {1e16, "10000000000000000", "10000000000000000.0"},
      {0.1, "0.1", "0.1"},
      {-3, "-3", "-3.0"},
      {1e-7, "0.0000001", "0.0000001"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ts::fmt_number(r.v), r.number);
    EXPECT_EQ(ts::fmt_f64(r.v), r.f64);
  }
  EXPECT_EQ(ts::fmt_shape(ts::Shape{}), "()");
  EXPECT_EQ(ts::fmt_shape(ts::Shape{3}), "(3,)");
  EXPECT_EQ(ts::fmt_shape(ts::Shape{2, 3}), "(2, 3)");
  EXPECT_EQ(ts::fmt_shape(ts::Shape{-1}), "(-1,)");
  EXPECT_EQ(ts::quote_text("a\"b\\c\td\re\nf"), "\"a\\\"b\\\\c\\td\\re\\nf\"");
  // The length of 3 is needed: built from the literal alone, the string would end at the zero byte
  // and hold just "x".
  EXPECT_EQ(ts::quote_text(std::string("x\0y", 3)), "\"x\\0y\"");
  EXPECT_EQ(ts::quote_text("\x1b'é"), "\"\\u{1b}'é\"");
  // Printed raw, the combining accent would merge with the e, so it is escaped, whereas the single
  // character é above is kept.
  EXPECT_EQ(ts::quote_text("e\u0301"), "\"e\\u{301}\"");
  EXPECT_EQ(ts::quote_text("\xff"), "\"\\x{ff}\"");
  // Counts code points, not bytes: é takes two bytes and the other two take three each, so 8 bytes
  // give 3.
  EXPECT_EQ(tovrel::base::utf8_length("é日本"), 3u);
}

TEST(DisplayTest, Table) {
  struct Row {
    ts::SpaceSpec spec;
    const char* text;
  };
  // Typed bounds are decoded with the dtype, each side by itself: for uint16 the single byte 1 is
  // half an element and prints "?", while 01 00 prints 1.0. Eight 0xFF bytes are 2^64 - 1, which
  // as a double rounds up to 18446744073709551616. A bool byte of 7 counts as true, hence 1.0.
  // Invalid specifications must print too, such as the Dict with two keys and one space, which
  // shows the one complete pair.
  const std::vector<Row> rows = {
      {uniform({3}, DType::Float32, -1, 1), "Box(-1.0, 1.0, (3,), float32)"},
      {box({3}, DType::Float32, ts::UnboundedBounds{}), "Box(-inf, inf, (3,), float32)"},
      {box({3}, DType::Float32, std::nullopt), "Box(-inf, inf, (3,), float32)"},
      {box({3}, DType::Float32, ts::ElementwiseBounds{{0, 0, 0}, {1, 1, 1}}),
       "Box([\u2026], [\u2026], (3,), float32)"},
      {box({3}, DType::Uint8, ts::TypedUniformBounds{bytes({0}), bytes({255})}),
       "Box(0.0, 255.0, (3,), uint8)"},
      {box({3}, DType::Uint8, ts::TypedUniformBounds{bytes({}), bytes({})}),
       "Box(?, ?, (3,), uint8)"},
      {box({1}, DType::Uint16, ts::TypedUniformBounds{bytes({1}), bytes({1, 0})}),
       "Box(?, 1.0, (1,), uint16)"},
      {box({1}, DType::Uint64, ts::TypedUniformBounds{ts::Bytes(8, 0), ts::Bytes(8, 0xFF)}),
       "Box(0.0, 18446744073709551616.0, (1,), uint64)"},
      {box({1}, DType::Bool, ts::TypedUniformBounds{bytes({0}), bytes({7})}),
       "Box(0.0, 1.0, (1,), bool)"},
      {uniform({2, 2}, DType::Float64, 1e16, 1e20),
       "Box(10000000000000000.0, 100000000000000000000.0, (2, 2), float64)"},
      {uniform({1}, DType::Float64, 0.1, 0.5), "Box(0.1, 0.5, (1,), float64)"},
      {discrete(5), "Discrete(5)"},
      {discrete(5, 1), "Discrete(5, start=1)"},
      {discrete(5, -2), "Discrete(5, start=-2)"},
      {multibinary({4}), "MultiBinary((4,))"},
      {multidiscrete({2}, {2, 3}), "MultiDiscrete([2, 3])"},
      {multidiscrete({1}, {}), "MultiDiscrete([])"},
      {text(1, 10), "Text(1, 10)"},
      {text(1, 10, "ab"), "Text(1, 10, charset=\"ab\")"},
      {dict({"pos", "vel"}, {discrete(2), tuple({discrete(3)})}),
       "Dict(\"pos\": Discrete(2), \"vel\": Tuple(Discrete(3)))"},
      {dict({"a", "b"}, {discrete(2)}), "Dict(\"a\": Discrete(2))"},
      {dict({}, {}), "Dict()"},
      {tuple({}), "Tuple()"},
      {tuple({discrete(2), text(1, 2)}), "Tuple(Discrete(2), Text(1, 2))"},
      {ts::SpaceSpec{}, "Unspecified(())"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ts::to_string(r.spec), r.text);
    EXPECT_EQ(fmt::format("{}", r.spec), r.text);
  }
}

TEST(BuildersTest, Box) {
  auto u8 = ts::BoxSpaceBuilder{{2}, ts::IntUniformBounds{0, 300}, DType::Uint8}.build();
  // 300 exceeds the 255 that Uint8 can hold. It has to be refused before encoding, because cutting
  // it to one byte would silently give 44.
  ASSERT_FALSE(u8);
  EXPECT_EQ(u8.error().path, "Box");
  EXPECT_EQ(u8.error().message,
            "cannot encode integer Box bounds: value 300 is out of range for Uint8");
  auto u16 = ts::BoxSpaceBuilder{{2}, ts::IntUniformBounds{0, 300}, DType::Uint16}.build();
  ASSERT_TRUE(u16) << u16.error().to_string();
  // 300 is 0x012C, stored low byte first as 2C 01.
  EXPECT_EQ(std::get<ts::BoxSpec>(*u16->kind).bounds,
            ts::BoxBounds(ts::TypedUniformBounds{bytes({0, 0}), bytes({0x2C, 0x01})}));
  auto u64 = ts::BoxSpaceBuilder{{1}, ts::UintUniformBounds{0, ~0ull}, DType::Uint64}.build();
  ASSERT_TRUE(u64);
  EXPECT_EQ(std::get<ts::BoxSpec>(*u64->kind).bounds,
            ts::BoxBounds(ts::TypedUniformBounds{ts::Bytes(8, 0), ts::Bytes(8, 0xFF)}));
  auto uf = ts::BoxSpaceBuilder{{1}, ts::UintUniformBounds{0, 1000}, DType::Float32}.build();
  ASSERT_TRUE(uf);
  EXPECT_EQ(ts::to_string(*uf), "Box(0.0, 1000.0, (1,), float32)");
  auto uneg = ts::BoxSpaceBuilder{{1}, ts::UintUniformBounds{0, 1ull << 63}, DType::Int64}.build();
  ASSERT_FALSE(uneg);
  EXPECT_EQ(
      uneg.error().message,
      "cannot encode integer Box bounds: value 9223372036854775808 is out of range for Int64");
  // The low sequence is checked whole before any high element.
  auto ew = ts::BoxSpaceBuilder{{2}, ts::IntElementwiseBounds{{0, -1}, {1000, 1000}}, DType::Uint8}
                .build();
  // Both lists hold a value Uint8 cannot take, and the one reported is -1, the last of the low
  // list, not 1000, the first of the high list.
  ASSERT_FALSE(ew);
  EXPECT_EQ(ew.error().message,
            "cannot encode integer Box bounds: value -1 is out of range for Uint8");
  auto ew_ok =
      ts::BoxSpaceBuilder{{2}, ts::IntElementwiseBounds{{-1, 0}, {5, 6}}, DType::Int16}.build();
  ASSERT_TRUE(ew_ok);
  EXPECT_EQ(
      std::get<ts::BoxSpec>(*ew_ok->kind).bounds,
      ts::BoxBounds(ts::TypedElementwiseBounds{bytes({0xFF, 0xFF, 0, 0}), bytes({5, 0, 6, 0})}));
  // Two values of two bytes give 4 bytes a side, but three elements need 6. Encoding succeeds, so
  // the error comes from the later check and carries the path "$" instead of "Box".
  auto ew_len =
      ts::BoxSpaceBuilder{{3}, ts::IntElementwiseBounds{{0, 0}, {5, 6}}, DType::Int16}.build();
  ASSERT_FALSE(ew_len);
  EXPECT_EQ(
      ew_len.error().to_string(),
      "$: [Box] typed bounds invalid: expected 6 bytes each (3 x 2-byte int16), got low=4, high=4");
  auto unspec = ts::BoxSpaceBuilder{{1}, ts::IntUniformBounds{0, 1}, DType::Unspecified}.build();
  ASSERT_FALSE(unspec);
  EXPECT_EQ(
      unspec.error().message,
      "cannot encode integer Box bounds: cannot encode or decode scalars with unspecified dtype");
  auto validated = ts::BoxSpaceBuilder{{}, ts::UniformBounds{0, 1}, DType::Float32}.build();
  ASSERT_FALSE(validated);
  EXPECT_EQ(validated.error().to_string(), "$: [Box] shape must be set (rank >= 1)");
}

TEST(BuildersTest, Others) {
  // The first row fixes the width at 2; rows are counted from 0, so the short one is row 1.
  auto md = ts::MultiDiscreteBuilder::matrix({{2, 3}, {4}}).build();
  ASSERT_FALSE(md);
  EXPECT_EQ(md.error().path, "MultiDiscrete");
  EXPECT_EQ(md.error().message, "matrix rows must be rectangular: row 1 has 1 columns, expected 2");
  auto mdm = ts::MultiDiscreteBuilder::matrix({{2, 3}, {4, 5}}).build();
  ASSERT_TRUE(mdm);
  EXPECT_EQ(*mdm, multidiscrete({2, 2}, {2, 3, 4, 5}));
  // A matrix without rows has no ragged row to report; the path "$" marks the error as one from
  // the specification check.
  auto empty = ts::MultiDiscreteBuilder::matrix({}).build();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().path, "$");
  auto flat = ts::MultiDiscreteBuilder::flat({3, 4}).build();
  ASSERT_TRUE(flat);
  EXPECT_EQ(*flat, multidiscrete({2}, {3, 4}));

  auto dict_spec = ts::DictSpaceBuilder{}
                       .extend({{"b", discrete(2)}, {"a", discrete(3)}, {"b", discrete(4)}})
                       .build();
  ASSERT_TRUE(dict_spec);
  // The later entry for "b" replaces the earlier one, so Discrete(4) stays, and the keys come out
  // sorted although "b" was added first.
  EXPECT_EQ(*dict_spec, dict({"a", "b"}, {discrete(3), discrete(4)}));
  auto bad_key = ts::DictSpaceBuilder{}.extend({{"", discrete(2)}}).build();
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().message, "[Dict] keys must be non-empty");
  auto bad_child = ts::DictSpaceBuilder{}.extend({{"x", discrete(0)}}).build();
  EXPECT_EQ(bad_child.error().to_string(), "$.x: [Discrete] n must be > 0");

  auto tup = ts::TupleSpaceBuilder{}.with(discrete(2)).with(text(1, 2)).build();
  ASSERT_TRUE(tup);
  EXPECT_EQ(*tup, tuple({discrete(2), text(1, 2)}));

  // Bottom up: the same specification and the same checks of the level and its leaves, but a
  // Dict or Tuple child (built, and checked, before) is not walked again.
  auto up = ts::DictSpaceBuilder{}
                .extend({{"b", discrete(2)}, {"a", *tup}, {"b", discrete(4)}})
                .build_bottom_up();
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, *ts::DictSpaceBuilder{}
                      .extend({{"b", discrete(2)}, {"a", *tup}, {"b", discrete(4)}})
                      .build());
  auto up_bad_key = ts::DictSpaceBuilder{}.extend({{"", discrete(2)}}).build_bottom_up();
  ASSERT_FALSE(up_bad_key);
  EXPECT_EQ(up_bad_key.error().to_string(), bad_key.error().to_string());
  auto up_bad_child = ts::DictSpaceBuilder{}.extend({{"x", discrete(0)}}).build_bottom_up();
  ASSERT_FALSE(up_bad_child);
  EXPECT_EQ(up_bad_child.error().to_string(), bad_child.error().to_string());
  auto up_tup = ts::TupleSpaceBuilder{}.with(discrete(2)).with(text(1, 2)).build_bottom_up();
  ASSERT_TRUE(up_tup);
  EXPECT_EQ(*up_tup, *tup);
  // A leaf child is still checked bottom up, and its zero-based position goes into the path.
  auto up_bad_item = ts::TupleSpaceBuilder{}.with(discrete(2)).with(discrete(0)).build_bottom_up();
  ASSERT_FALSE(up_bad_item);
  EXPECT_EQ(up_bad_item.error().to_string(), "$[1]: [Discrete] n must be > 0");
  // The invalid leaf sits one level below. build() walks down and finds it, while
  // build_bottom_up() accepts the Tuple child without looking inside. Whoever uses
  // build_bottom_up() must therefore pass containers that have been checked already.
  const ts::SpaceSpec unchecked = tuple({discrete(0)});  // made without a builder
  EXPECT_FALSE(ts::TupleSpaceBuilder{}.with(unchecked).build());
  EXPECT_TRUE(ts::TupleSpaceBuilder{}.with(unchecked).build_bottom_up());
  EXPECT_TRUE(ts::DictSpaceBuilder{}.extend({{"t", unchecked}}).build_bottom_up());

  auto mb = ts::MultiBinaryBuilder::scalar(8).build();
  ASSERT_TRUE(mb);
  EXPECT_EQ(*mb, multibinary({8}, DType::Uint8));
  EXPECT_FALSE(ts::MultiBinaryBuilder::scalar(0).build());

  auto t = ts::TextBuilder{2, 5, "xyz"}.build();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->dtype, DType::Uint8);
  EXPECT_TRUE(t->shape.empty());
  // The extra parentheses keep the commas inside the braces from being read as separators between
  // macro arguments.
  EXPECT_EQ((ts::TextBuilder{0, 5, ""}.build().error().message), "[Text] min_length must be > 0");

  auto d = ts::DiscreteBuilder{300, 0, DType::Uint8}.build();
  // The largest value is start + n - 1 = 0 + 300 - 1 = 299, above the uint8 limit of 255.
  EXPECT_EQ(d.error().to_string(), "$: [Discrete] value 299 does not fit dtype uint8");
  EXPECT_TRUE((ts::DiscreteBuilder{4, -2, DType::Int32}.build()));
}
