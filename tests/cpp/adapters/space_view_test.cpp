/*
 * Checks the conversion of a SpaceSpec into the flatter SpaceView, and the small quoting helpers
 * used in messages. The conversion tests cover each form of box bounds, including raw bytes that
 * must be decoded by dtype, and the order of nested spaces.
 */
#include <gtest/gtest.h>

#include "tovrel/adapters/space_view.hpp"

namespace tovrel::adapters::space_view_test {
namespace {

using namespace tovrel::spaces;

// Builds a SpaceSpec, the input of the conversion; the bounds can be given in whichever
// alternative BoxBounds holds.
SpaceSpec box(Shape shape, DType dt, BoxBounds b) {
  return SpaceSpec{std::move(shape), dt, SpaceKind{BoxSpec{std::move(b)}}};
}

TEST(SpaceViewFrom, BoxBounds) {
  auto uni = SpaceView::from(box({3}, DType::Float32, UniformBounds{-1, 1}));
  EXPECT_EQ(uni.kind, SpaceViewKind::Box);
  EXPECT_EQ(uni.dtype, "float32");
  EXPECT_EQ(uni.shape, (std::vector<std::int64_t>{3}));
  // One value stands for all three elements; the bound is not repeated to fill the shape.
  EXPECT_EQ(uni.low, (std::vector<double>{-1}));
  EXPECT_EQ(uni.high, (std::vector<double>{1}));

  auto elem = SpaceView::from(box({2}, DType::Float64, ElementwiseBounds{{0, 1}, {2, 3}}));
  EXPECT_EQ(elem.high, (std::vector<double>{2, 3}));

  auto unb = SpaceView::from(box({2}, DType::Float32, UnboundedBounds{}));
  EXPECT_FALSE(unb.low || unb.high);
  // A box whose bounds were never set converts like an explicitly unbounded one.
  auto unset = SpaceView::from(SpaceSpec{{2}, DType::Float32, SpaceKind{BoxSpec{}}});
  EXPECT_FALSE(unset.low || unset.high);

  // Typed bounds: each side separately; an unspecified dtype gives none.
  auto bad = SpaceView::from(box({1}, DType::Unspecified, TypedUniformBounds{{0}, {1}}));
  EXPECT_FALSE(bad.low || bad.high);
  EXPECT_EQ(bad.dtype, "unspecified");
  // Eight 0xff bytes are 2^64 - 1, which a double cannot hold exactly, so the expected value is
  // the nearest double, 2^64.
  Bytes max64(8, 0xff);
  auto u64 = SpaceView::from(box({1}, DType::Uint64, TypedUniformBounds{Bytes(8, 0), max64}));
  ASSERT_TRUE(u64.high);
  EXPECT_EQ((*u64.high)[0], 18446744073709551616.0);
  // Two int16 values need 4 bytes. The low bytes decode in little-endian order: ff ff is -1 and 01
  // 00 is 1. The high side has only 3 bytes, so it gives no bound while the low side is kept.
  auto half = SpaceView::from(
      box({2}, DType::Int16, TypedElementwiseBounds{{0xff, 0xff, 1, 0}, {1, 2, 3}}));
  EXPECT_EQ(half.low, (std::vector<double>{-1, 1}));
  EXPECT_FALSE(half.high);
}

TEST(SpaceViewFrom, ContainersKeepOrder) {
  DictSpec d;
  // The keys are deliberately out of alphabetical order, so a conversion that sorted them would
  // fail here.
  d.keys = {"b", "a"};
  d.spaces = {SpaceSpec{{}, DType::Int64, SpaceKind{DiscreteSpec{3, 0}}},
              SpaceSpec{{4}, DType::Uint8, SpaceKind{TextSpec{}}}};
  auto v = SpaceView::from(SpaceSpec{{}, DType::Unspecified, SpaceKind{d}});
  EXPECT_EQ(v.kind, SpaceViewKind::Dict);
  EXPECT_EQ(v.keys, (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(v.children.size(), 2u);
  EXPECT_EQ(v.children[0].kind, SpaceViewKind::Discrete);
  EXPECT_EQ(v.children[1].kind, SpaceViewKind::Text);
  TupleSpec t;
  t.spaces = {box({1}, DType::Float32, UniformBounds{0, 1}),
              box({2}, DType::Float32, UniformBounds{0, 1})};
  auto tv = SpaceView::from(SpaceSpec{{}, DType::Unspecified, SpaceKind{t}});
  EXPECT_EQ(tv.kind, SpaceViewKind::Tuple);
  EXPECT_TRUE(tv.keys.empty());
  EXPECT_EQ(tv.children.size(), 2u);
  // A default SpaceSpec holds no kind and must still convert.
  EXPECT_EQ(SpaceView::from(SpaceSpec{}).kind, SpaceViewKind::Unspecified);
}

TEST(Quoting, Helpers) {
  std::map<std::string, int> m{{"b", 1}, {"a", 2}};
  // The order comes from std::map, which sorts its keys, so "a" precedes "b" although it was
  // inserted second.
  EXPECT_EQ(quoted_keys(m), "[\"a\", \"b\"]");
  EXPECT_EQ(quoted_keys(std::map<std::string, int>{}), "[]");
  EXPECT_EQ(quoted_keys(std::map<std::string, int>{{"q\"", 1}}), "[\"q\\\"\"]");
  EXPECT_EQ(single_quoted_keys(m), (std::vector<std::string>{"'a'", "'b'"}));
  EXPECT_EQ(quoted_encoding(RotationEncoding::Rot6d), "\"rot6d\"");
  EXPECT_EQ(quoted_encoding(std::nullopt), "None");
  // A set with one entry prints as a bare name and a longer one as a list. An empty set prints
  // "[]", while a missing set prints None, so messages can tell the two apart.
  AcceptSet<RotationEncoding> one{{{RotationEncoding::Rot6d}}};
  AcceptSet<RotationEncoding> two{{{RotationEncoding::Rot6d}, {std::string("my_quat")}}};
  EXPECT_EQ(quoted_accept_set(one), "\"rot6d\"");
  EXPECT_EQ(quoted_accept_set(two), "[\"rot6d\", \"my_quat\"]");
  EXPECT_EQ(quoted_accept_set(AcceptSet<RotationEncoding>{}), "[]");
  EXPECT_EQ(quoted_accept_set(std::nullopt), "None");
  EXPECT_EQ(tier_name(AdvisoryTier::Caution), "caution");
}

}  // namespace
}  // namespace tovrel::adapters::space_view_test
