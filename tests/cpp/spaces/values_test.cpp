/*
 * Runs value trees against spec trees: flattening to leaves and back, conformance, grading under a
 * policy, and measuring size, plus equality and error text for the contract types. Conformance
 * separates soft failures (Mismatch) from hard ones (Invalid); the tables pin which is which and
 * which one is reported when a tree holds several. The policy tests then show that only soft
 * failures depend on the policy. The environment test changes a process-wide variable and clears
 * it again, while the other tests work on local data alone.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "tovrel/spaces/conform.hpp"
#include "tovrel/spaces/contract.hpp"
#include "tovrel/spaces/walk.hpp"

#include "support/float_limits.hpp"
#include "support/spec_builders.hpp"

namespace ts = tovrel::spaces;
using namespace tovrel::test_support;
using ts::DType;
using ts::SpaceValue;
using CK = ts::ConformOutcome::Kind;
using PK = ts::PolicyVerdict::Kind;

namespace {

// Copies the values' raw bytes into a tensor. T is the storage type and need not look like the
// dtype: Float16 rows pass bit patterns as uint16_t, and Bool rows pass uint8_t, which lets them
// store a byte such as 5.
template <class T>
SpaceValue tensor_of(std::initializer_list<T> values, DType d, ts::Shape shape) {
  ts::Bytes b(values.size() * sizeof(T));
  std::memcpy(b.data(), std::data(values), b.size());
  // The result is dereferenced at once, so callers must pass a value count and a T whose bytes
  // match the dtype and shape.
  return SpaceValue::tensor(*ts::Tensor::from_vec(std::move(b), d, std::move(shape)));
}
// Always one-dimensional, with the length taken from the list: f32({1, 4}) has shape [2]. Rows
// that need another rank call tensor_of directly.
SpaceValue f32(std::initializer_list<float> v) {
  return tensor_of<float>(v, DType::Float32, {static_cast<std::int64_t>(v.size())});
}

// One row of a conformance table. When kind is Conforms, path and message are not compared, and
// the rows leave them empty.
struct ConformCase {
  const char* name;
  ts::SpaceSpec spec;
  SpaceValue value;
  CK kind;
  const char* path;
  const char* message;
};

// Compares the outcome kind for each row, and the error's path and message unless the row expects
// Conforms. Only EXPECT is used, so one failing row does not hide those after it.
void run(const std::vector<ConformCase>& cases) {
  for (const ConformCase& c : cases) {
    auto r = ts::conform(c.spec, c.value);
    // The error is a plain member of the outcome, so it can be read here whatever the kind turned
    // out to be.
    EXPECT_EQ(r.kind, c.kind) << c.name << ": " << r.error.to_string();
    if (c.kind != CK::Conforms) {
      EXPECT_EQ(r.error.path, c.path) << c.name;
      EXPECT_EQ(r.error.message, c.message) << c.name;
    }
  }
}
}  // namespace

TEST(WalkTest, OrderAndErrors) {
  // A Dict read from the wire keeps its entry order: b before a.
  auto spec = dict({"b", "a"}, {uniform({1}, DType::Float32, 0, 1), discrete(3)});
  // Leaves come out in the spec's entry order, so the Box under b is first although a sorts before
  // it.
  auto leaves = ts::leaf_specs(spec);
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(leaves[0]->type(), ts::SpaceType::Box);
  ts::ValueDict m;
  // The entries go in as a, b and then a key the spec does not name. Flattening follows the spec
  // alone, so b's tensor still comes first and "extra" is dropped without an error, unlike in
  // conform, where an unexpected key is a hard failure.
  m.emplace("a", SpaceValue::discrete(2));
  m.emplace("b", f32({0.5f}));
  m.emplace("extra", SpaceValue::text("ignored"));
  const SpaceValue v = SpaceValue::dict(m);
  // The result holds pointers into v, so v must outlive flat.
  auto flat = ts::flatten_leaves(spec, v);
  ASSERT_TRUE(flat);
  ASSERT_EQ(flat->size(), 2u);
  EXPECT_EQ((*flat)[0]->kind(), SpaceValue::Kind::Tensor);
  EXPECT_EQ((*flat)[0], &v.as_dict()->at("b"));  // a reference, not a copy

  // Only leaves are counted: the Discrete and the Text under x make two, while the Tuple and Dict
  // around them add nothing. An empty Dict therefore has no leaves at all.
  auto nested = tuple({discrete(2), dict({"x"}, {text(1, 3)})});
  EXPECT_EQ(ts::leaf_specs(nested).size(), 2u);
  EXPECT_EQ(ts::leaf_specs(dict({}, {})).size(), 0u);

  // A spec and a value whose structure disagrees, with the message flatten_leaves should give.
  struct Err {
    ts::SpaceSpec spec;
    SpaceValue value;
    const char* message;
  };
  // Keys are quoted and escaped in these messages, so the key q"k appears with a backslash before
  // its quote. An empty Dict value does not pass for an empty Tuple: the kinds must match even
  // when there is nothing to visit.
  const std::vector<Err> errs = {
      {dict({"a", "q\"k"}, {discrete(2), discrete(2)}),
       SpaceValue::dict({{"a", SpaceValue::discrete(1)}}), "dict missing key \"q\\\"k\""},
      {tuple({discrete(2), discrete(2)}),
       SpaceValue::tuple(
           {SpaceValue::discrete(1), SpaceValue::discrete(1), SpaceValue::discrete(1)}),
       "tuple arity 3 != spec 2"},
      {dict({"a"}, {discrete(2)}), SpaceValue::discrete(1),
       "composite spec but value is not the matching composite"},
      {tuple({}), SpaceValue::dict({}), "composite spec but value is not the matching composite"},
      {dict({"o"}, {tuple({dict({"z"}, {discrete(2)})})}),
       SpaceValue::dict({{"o", SpaceValue::tuple({SpaceValue::dict({})})}}),
       "dict missing key \"z\""},
  };
  for (const Err& e : errs) {
    auto r = ts::flatten_leaves(e.spec, e.value);
    ASSERT_FALSE(r) << e.message;
    // The path stays "$" however deep the fault is. In the last row z is missing inside element 0
    // of o, and the error still names the root.
    EXPECT_EQ(r.error().path, "$");
    EXPECT_EQ(r.error().message, e.message);
  }
  // A leaf spec takes any value, even a Dict.
  auto any = ts::flatten_leaves(uniform({1}, DType::Float32, 0, 1), SpaceValue::dict({}));
  ASSERT_TRUE(any);
  EXPECT_EQ(any->size(), 1u);
}

TEST(WalkTest, AssembleRoundTrip) {
  // The Dict lists b before a, so leaves that were returned in sorted key order would be put back
  // under the wrong keys. The last element has no kind and is treated as a leaf, here holding a
  // tensor.
  auto spec =
      tuple({discrete(5), dict({"b", "a"}, {text(1, 3), multibinary({2})}), ts::SpaceSpec{}});
  SpaceValue v = SpaceValue::tuple(
      {SpaceValue::discrete(4),
       SpaceValue::dict({{"a", SpaceValue::multi_binary({1, 0})}, {"b", SpaceValue::text("xy")}}),
       f32({1.0f, 2.0f})});
  auto flat = ts::flatten_leaves(spec, v);
  ASSERT_TRUE(flat);
  std::vector<SpaceValue> leaves;
  // flat only points into v, while assemble_value takes over a vector of values. Copying the
  // leaves keeps v whole for the comparison below.
  for (const SpaceValue* l : *flat) leaves.push_back(*l);
  auto back = ts::assemble_value(spec, std::move(leaves));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);

  // The spec expects four leaves: the first Discrete, b, a and the kindless element. One is too
  // few.
  std::vector<SpaceValue> few{SpaceValue::discrete(1)};
  EXPECT_EQ(ts::assemble_value(spec, std::move(few)).error().message,
            "fewer leaves than spec expects");
  // Surplus leaves are an error as well, so a caller can't pass a longer list and have the rest
  // ignored.
  std::vector<SpaceValue> many{SpaceValue::discrete(1), SpaceValue::discrete(2)};
  auto more = ts::assemble_value(discrete(3), std::move(many));
  EXPECT_EQ(more.error().message, "more leaves than spec expects");
  EXPECT_EQ(more.error().path, "$");
  std::vector<SpaceValue> one{SpaceValue::text("x")};
  // A spec without a kind accepts whatever leaf it is given, matching how flattening treats it.
  EXPECT_TRUE(ts::assemble_value(ts::SpaceSpec{}, std::move(one)));
  // Empty composites take no leaves, so the spec alone decides whether an empty Dict or an empty
  // Tuple is built.
  auto ed = ts::assemble_value(dict({}, {}), {});
  ASSERT_TRUE(ed);
  EXPECT_TRUE(ed->as_dict()->empty());
  auto et = ts::assemble_value(tuple({}), {});
  ASSERT_TRUE(et);
  EXPECT_TRUE(et->as_tuple()->empty());
  // Tensors move into the new tree without copying their bytes.
  SpaceValue t = f32({1, 2, 3});
  // The address has to be taken before t is moved from; finding it again in the assembled tree
  // proves that the bytes stayed where they were.
  const auto* data = t.as_tensor()->data();
  // A braced list copies its elements into the vector, so the check below also relies on a copied
  // tensor sharing its storage.
  std::vector<SpaceValue> tl{std::move(t)};
  auto moved = ts::assemble_value(uniform({3}, DType::Float32, 0, 1), std::move(tl));
  EXPECT_EQ(moved->as_tensor()->data(), data);
}

TEST(ConformTest, Box) {
  auto b01 = uniform({3}, DType::Float32, 0, 1);
  // Covers 0 to 2^64 - 1. The top value has no exact double, so the bound is given as bytes.
  auto u64_full =
      box({1}, DType::Uint64, ts::TypedUniformBounds{ts::Bytes(8, 0), ts::Bytes(8, 0xFF)});
  // Little-endian bytes: 0x20 in the seventh place is 2^5 * 2^48 = 2^53, which is the low bound.
  // The high bound is one more, a value a double cannot hold exactly.
  auto i64_typed = box({1}, DType::Int64,
                       ts::TypedUniformBounds{bytes({0, 0, 0, 0, 0, 0, 0x20, 0}),
                                              bytes({1, 0, 0, 0, 0, 0, 0x20, 0})});
  // Out-of-range elements are soft; NaN, a wrong kind, shape or dtype, and unusable bounds are
  // hard. The lowest offending index is reported, so {0.5, 2, -1} against 0..1 names element 1. A
  // NaN outranks an earlier violation: {2, NaN, 0.5} is Invalid at element 1, so the scan may not
  // stop at the first soft failure. The spec is not validated first, which is why rows with short
  // bounds or a NaN bound reach conform at all; short bounds are refused, while a NaN bound
  // excludes no value.
  run({
      {"above", b01, f32({0.5f, 2.0f, -1.0f}), CK::Mismatch, "$",
       "Box value at element 1 out of bounds: above high bound"},
      {"below", b01, f32({-0.5f, 2.0f, 0.0f}), CK::Mismatch, "$",
       "Box value at element 0 out of bounds: below low bound"},
      {"nan after violation", b01, f32({2.0f, NAN, 0.5f}), CK::Invalid, "$",
       "Box value at element 1 is NaN"},
      {"edges", b01, f32({0.0f, 1.0f, -0.0f}), CK::Conforms, "", ""},
      {"infinite bounds", uniform({3}, DType::Float32, -kInf, kInf),
       f32({INFINITY, -INFINITY, 1e30f}), CK::Conforms, "", ""},
      {"u64 full", u64_full, tensor_of<std::uint64_t>({~0ull}, DType::Uint64, {1}), CK::Conforms,
       "", ""},
      // Exact beyond 2^53: 2^53 + 2 is above 2^53 + 1.
      {"i64 exact", i64_typed, tensor_of<std::int64_t>({(1LL << 53) + 2}, DType::Int64, {1}),
       CK::Mismatch, "$", "Box value at element 0 out of bounds: above high bound"},
      {"i64 exact ok", i64_typed, tensor_of<std::int64_t>({(1LL << 53) + 1}, DType::Int64, {1}),
       CK::Conforms, "", ""},
      {"i64 double bounds", uniform({1}, DType::Int64, -5, 5),
       tensor_of<std::int64_t>({std::numeric_limits<std::int64_t>::min()}, DType::Int64, {1}),
       CK::Mismatch, "$", "Box value at element 0 out of bounds: below low bound"},
      {"shape", uniform({2}, DType::Float32, 0, 1),
       tensor_of<float>({0, 0}, DType::Float32, {1, 2}), CK::Invalid, "$",
       "shape mismatch: expected [2], got [1, 2]"},
      {"dtype", uniform({2}, DType::Float32, 0, 1), tensor_of<double>({0, 0}, DType::Float64, {2}),
       CK::Invalid, "$", "dtype mismatch: expected Float32, got Float64"},
      {"kind", b01, SpaceValue::discrete(1), CK::Invalid, "$", "expected Box value"},
      {"elementwise length", box({3}, DType::Float32, ts::ElementwiseBounds{{0, 0}, {1, 1}}),
       f32({0, 0, 0}), CK::Invalid, "$",
       "Box elementwise bounds length mismatch: expected 3 elements, got low=2, high=2"},
      {"elementwise", box({2}, DType::Float32, ts::ElementwiseBounds{{0, 5}, {1, kInf}}),
       f32({1, 4}), CK::Mismatch, "$", "Box value at element 1 out of bounds: below low bound"},
      {"typed length", box({2}, DType::Uint8, ts::TypedElementwiseBounds{bytes({0}), bytes({1})}),
       tensor_of<std::uint8_t>({0, 0}, DType::Uint8, {2}), CK::Invalid, "$",
       "Box typed bounds length mismatch: expected 2 elements, got 1"},
      {"typed decode", box({1}, DType::Uint16, ts::TypedUniformBounds{bytes({0}), bytes({1, 0})}),
       tensor_of<std::uint16_t>({0}, DType::Uint16, {1}), CK::Invalid, "$",
       "cannot decode typed Box bounds: byte length 1 is not a multiple of element size 2 for "
       "Uint16"},
      {"typed nan bounds nothing",
       box({1}, DType::Float16, ts::TypedUniformBounds{bytes({0x00, 0x7E}), bytes({0x00, 0x3C})}),
       tensor_of<std::uint16_t>({0xC000}, DType::Float16, {1}), CK::Conforms, "", ""},
      {"uint8 bounds", uniform({2}, DType::Uint8, 3, 10),
       tensor_of<std::uint8_t>({3, 11}, DType::Uint8, {2}), CK::Mismatch, "$",
       "Box value at element 1 out of bounds: above high bound"},
      {"int8 typed", box({2}, DType::Int8, ts::TypedUniformBounds{bytes({0xFE}), bytes({2})}),
       tensor_of<std::int8_t>({-2, -3}, DType::Int8, {2}), CK::Mismatch, "$",
       "Box value at element 1 out of bounds: below low bound"},
      {"bool", uniform({2}, DType::Bool, 0, 0), tensor_of<std::uint8_t>({0, 5}, DType::Bool, {2}),
       CK::Mismatch, "$", "Box value at element 1 out of bounds: above high bound"},
      {"half", uniform({1}, DType::Float16, -1, 1),
       tensor_of<std::uint16_t>({0x3C01}, DType::Float16, {1}), CK::Mismatch, "$",
       "Box value at element 0 out of bounds: above high bound"},
      {"unbounded nan", box({1}, DType::Float64, ts::UnboundedBounds{}),
       tensor_of<double>({kNaN}, DType::Float64, {1}), CK::Invalid, "$",
       "Box value at element 0 is NaN"},
  });
  // A strided view is gathered in row-major order before checking.
  auto view = *ts::Tensor::from_storage(ts::Storage::from_slice(ts::Bytes{0, 9, 1, 9}),
                                        DType::Uint8, {2}, ts::Shape{2}, 0);
  // A step of 2 over the bytes 0, 9, 1, 9 selects 0 and 1, both within 0..1. Reading the storage
  // straight through would meet the 9 and report it as too high.
  EXPECT_TRUE(ts::conform(uniform({2}, DType::Uint8, 0, 1), SpaceValue::tensor(view)).ok());
}

TEST(ConformTest, OtherKinds) {
  // This is 2^63 - 8, so adding n = 100 passes the int64 maximum. The range must then end at that
  // maximum instead of wrapping round: the top value conforms, and the message prints the end as
  // i64::MAX+1.
  const std::int64_t big = 9223372036854775800LL;
  // Range and size errors in Discrete, MultiBinary and MultiDiscrete are hard, while a Text's
  // length and charset errors are soft. MultiBinary checks only the element count, so bytes 7 and
  // 255 pass. Text length counts characters, not bytes: "é" takes two bytes in UTF-8 but fits a
  // maximum of 1. Length is checked before the charset, so "abcd" against "ab" with maximum 3
  // reports the length. The charset error names the first bad character in the value's order:
  // "bzay" gives z, not y.
  run({
      {"discrete -1", discrete(3, -1), SpaceValue::discrete(-1), CK::Conforms, "", ""},
      {"discrete 1", discrete(3, -1), SpaceValue::discrete(1), CK::Conforms, "", ""},
      {"discrete 2", discrete(3, -1), SpaceValue::discrete(2), CK::Invalid, "$",
       "value 2 not in range [-1, 2)"},
      {"discrete end overflow", discrete(100, big), SpaceValue::discrete(0), CK::Invalid, "$",
       "value 0 not in range [9223372036854775800, i64::MAX+1)"},
      {"discrete top", discrete(100, big),
       SpaceValue::discrete(std::numeric_limits<std::int64_t>::max()), CK::Conforms, "", ""},
      {"discrete kind", discrete(3), SpaceValue::text("x"), CK::Invalid, "$",
       "expected Discrete value"},
      {"mb ok", multibinary({2, 2}), SpaceValue::multi_binary({0, 1, 7, 255}), CK::Conforms, "",
       ""},
      {"mb size", multibinary({2, 2}), SpaceValue::multi_binary({0, 1, 7}), CK::Invalid, "$",
       "MultiBinary size mismatch: expected 4, got 3"},
      {"mb kind", multibinary({2}), SpaceValue::discrete(1), CK::Invalid, "$",
       "expected MultiBinary value"},
      {"mb bad shape", multibinary({-1}), SpaceValue::multi_binary({}), CK::Invalid, "$",
       "MultiBinary shape has an invalid or too-large dimension"},
      {"md ok", multidiscrete({2}, {2, 3}), SpaceValue::multi_discrete({1, 2}), CK::Conforms, "",
       ""},
      {"md size", multidiscrete({2}, {2, 3}), SpaceValue::multi_discrete({1}), CK::Invalid, "$",
       "MultiDiscrete size mismatch: expected 2, got 1"},
      {"md range", multidiscrete({2}, {2, 3}), SpaceValue::multi_discrete({1, 3}), CK::Invalid, "$",
       "value[1] = 3 not in range [0, 3)"},
      {"md negative", multidiscrete({2}, {2, 3}), SpaceValue::multi_discrete({-1, 0}), CK::Invalid,
       "$", "value[0] = -1 not in range [0, 2)"},
      {"md kind", multidiscrete({1}, {2}), SpaceValue::discrete(1), CK::Invalid, "$",
       "expected MultiDiscrete value"},
      {"text ok", text(1, 3, "ab"), SpaceValue::text("ba"), CK::Conforms, "", ""},
      {"text short", text(1, 3, "ab"), SpaceValue::text(""), CK::Mismatch, "$",
       "text length 0 below minimum 1"},
      {"text long first", text(1, 3, "ab"), SpaceValue::text("abcd"), CK::Mismatch, "$",
       "text length 4 exceeds maximum 3"},
      {"text charset", text(1, 3, "ab"), SpaceValue::text("ac"), CK::Mismatch, "$",
       "character 'c' not in charset"},
      {"text unicode", text(1, 1, "é"), SpaceValue::text("é"), CK::Conforms, "", ""},
      {"text unicode charset", text(1, 2, "ab"), SpaceValue::text("aé"), CK::Mismatch, "$",
       "character 'é' not in charset"},
      {"text first outside in value order", text(1, 8, "ab"), SpaceValue::text("bzay"),
       CK::Mismatch, "$", "character 'z' not in charset"},
      {"text repeated characters", text(1, 8, "aab"), SpaceValue::text("abba"), CK::Conforms, "",
       ""},
      {"text last of the charset", text(1, 8, "aé中"), SpaceValue::text("中é中a"), CK::Conforms, "",
       ""},
      {"text kind", text(1, 3), SpaceValue::discrete(1), CK::Invalid, "$", "expected Text value"},
      {"no kind", ts::SpaceSpec{}, SpaceValue::discrete(1), CK::Invalid, "$",
       "space type not specified"},
  });
}

TEST(ConformTest, CompositesAndPaths) {
  // The Text under a can fail softly and the Discrete under b fails hard, so one spec can produce
  // either kind or both.
  auto ab = dict({"a", "b"}, {text(1, 2), discrete(2)});
  // Names the map's element type so that the rows can write nested braces, which the compiler
  // could not deduce on its own.
  auto val = [](std::initializer_list<std::pair<const std::string, SpaceValue>> kv) {
    return SpaceValue::dict(ts::ValueDict(kv));
  };
  // Missing and unexpected keys are hard failures of the Dict itself, so their path is the Dict's
  // and not that of the key. A hard failure replaces a soft one met earlier: "xyz" under a is too
  // long, but with 5 under b the answer is Invalid at $.b. Of several unexpected keys the smallest
  // is named, c rather than y, whatever order the value was written in.
  run({
      {"unexpected", ab,
       val({{"a", SpaceValue::text("x")},
            {"b", SpaceValue::discrete(0)},
            {"c", SpaceValue::discrete(0)}}),
       CK::Invalid, "$", "unexpected key 'c'"},
      {"first unexpected in key order",
       dict({"z", "b", "m"}, {discrete(2), discrete(2), discrete(2)}),
       val({{"b", SpaceValue::discrete(0)},
            {"y", SpaceValue::discrete(0)},
            {"m", SpaceValue::discrete(0)},
            {"c", SpaceValue::discrete(0)},
            {"z", SpaceValue::discrete(0)}}),
       CK::Invalid, "$", "unexpected key 'c'"},
      {"missing", ab, val({{"b", SpaceValue::discrete(0)}}), CK::Invalid, "$", "missing key 'a'"},
      {"soft then hard", ab, val({{"a", SpaceValue::text("xyz")}, {"b", SpaceValue::discrete(5)}}),
       CK::Invalid, "$.b", "value 5 not in range [0, 2)"},
      {"soft kept", ab, val({{"a", SpaceValue::text("xyz")}, {"b", SpaceValue::discrete(1)}}),
       CK::Mismatch, "$.a", "text length 3 exceeds maximum 2"},
      {"soft dropped by unexpected", ab,
       val({{"a", SpaceValue::text("xyz")},
            {"b", SpaceValue::discrete(1)},
            {"z", SpaceValue::discrete(1)}}),
       CK::Invalid, "$", "unexpected key 'z'"},
      {"dict kind", ab, SpaceValue::tuple({}), CK::Invalid, "$", "expected Dict value"},
      {"tuple first soft", tuple({uniform({1}, DType::Float32, 0, 1), text(1, 1)}),
       SpaceValue::tuple({f32({5}), SpaceValue::text("xx")}), CK::Mismatch, "$[0]",
       "Box value at element 0 out of bounds: above high bound"},
      {"tuple length", tuple({discrete(2)}), SpaceValue::tuple({}), CK::Invalid, "$",
       "tuple length mismatch: expected 1, got 0"},
      {"tuple kind", tuple({}), SpaceValue::dict({}), CK::Invalid, "$", "expected Tuple value"},
      {"deep path", dict({"pos"}, {tuple({uniform({3}, DType::Float32, 0, 1)})}),
       val({{"pos", SpaceValue::tuple({f32({0, 0, 7})})}}), CK::Mismatch, "$.pos[0]",
       "Box value at element 2 out of bounds: above high bound"},
  });
  // The answer is the first hard failure in walk order, else the first soft
  // one, wherever in the tree the others lie.
  const auto pair = tuple({text(1, 1), tuple({text(1, 1), discrete(2)})});
  // Two characters against a maximum of 1: a soft failure wherever these specs place a text(1, 1).
  const auto long_text = SpaceValue::text("xx");
  // Walk order is depth first, so a soft failure at $[0][1][0] comes before one at $[1], though it
  // lies deeper. In the "repeated key" row the spec names a twice and the value holds a and b:
  // both have two entries, so comparing counts would not reveal that b is unexpected. With
  // unordered keys, the lookup can't assume that spec and value advance in step.
  run({
      {"first soft of two levels", pair,
       SpaceValue::tuple({long_text, SpaceValue::tuple({long_text, SpaceValue::discrete(1)})}),
       CK::Mismatch, "$[0]", "text length 2 exceeds maximum 1"},
      {"soft below, later soft above", tuple({pair, text(1, 1)}),
       SpaceValue::tuple(
           {SpaceValue::tuple(
                {SpaceValue::text("x"), SpaceValue::tuple({long_text, SpaceValue::discrete(1)})}),
            long_text}),
       CK::Mismatch, "$[0][1][0]", "text length 2 exceeds maximum 1"},
      {"soft, then soft and hard below", pair,
       SpaceValue::tuple({long_text, SpaceValue::tuple({long_text, SpaceValue::discrete(7)})}),
       CK::Invalid, "$[1][1]", "value 7 not in range [0, 2)"},
      // Keys out of order or repeated (a specification never validated).
      {"unordered keys", dict({"b", "a"}, {discrete(2), discrete(2)}),
       val({{"a", SpaceValue::discrete(0)},
            {"b", SpaceValue::discrete(0)},
            {"c", SpaceValue::discrete(0)}}),
       CK::Invalid, "$", "unexpected key 'c'"},
      {"repeated key", dict({"a", "a"}, {discrete(2), discrete(2)}),
       val({{"a", SpaceValue::discrete(0)}, {"b", SpaceValue::discrete(0)}}), CK::Invalid, "$",
       "unexpected key 'b'"},
      {"unordered keys, all named", dict({"b", "a"}, {discrete(2), text(1, 1)}),
       val({{"a", long_text}, {"b", SpaceValue::discrete(0)}}), CK::Mismatch, "$.a",
       "text length 2 exceeds maximum 1"},
  });
  // Many levels down, with a soft failure on the way at each.
  ts::SpaceSpec nested = discrete(2);
  // The value 5 lies outside discrete(2), which puts the only hard failure at the very bottom of
  // the tree.
  SpaceValue nested_value = SpaceValue::discrete(5);
  std::string nested_path = "$";
  // Each pass wraps spec and value in a Tuple, with a too-long text at index 0 and the previous
  // tree at index 1. The walk therefore meets 500 soft failures before the hard one, whose path is
  // "$" followed by 500 times "[1]".
  for (int i = 0; i < 500; ++i) {
    nested = tuple({text(1, 1), std::move(nested)});
    nested_value = SpaceValue::tuple({long_text, std::move(nested_value)});
    nested_path += "[1]";
  }
  const auto bottom = ts::conform(nested, nested_value);
  // The hard failure has to win over all the soft ones above it and keep its full path on the way
  // up.
  EXPECT_EQ(bottom.kind, CK::Invalid);
  EXPECT_EQ(bottom.error.to_string(), nested_path + ": value 5 not in range [0, 2)");

  // Same tree as the "deep path" row, but checked through to_string, which joins path and message
  // with a colon and a space.
  auto deep = ts::conform(dict({"pos"}, {tuple({uniform({3}, DType::Float32, 0, 1)})}),
                          val({{"pos", SpaceValue::tuple({f32({0, 0, 7})})}}));
  EXPECT_EQ(deep.error.to_string(),
            "$.pos[0]: Box value at element 2 out of bounds: above high bound");
}

TEST(ConformTest, PolicyGrading) {
  auto t = text(1, 2);
  // Four characters against a maximum of 2, which is a soft failure.
  const SpaceValue soft = SpaceValue::text("long");
  // The wrong kind of value for a Text spec, which is a hard failure.
  const SpaceValue hard = SpaceValue::discrete(1);
  const SpaceValue good = SpaceValue::text("ok");
  // The row points at one of the values above, which must stay alive while the table is used.
  struct Row {
    ts::ValidationPolicy p;
    const SpaceValue* v;
    PK want;
  };
  // Only the soft value is graded by policy: a warning under Warn, a rejection under Strict, a
  // pass under Off. Off still rejects the hard value, so it does not switch checking off.
  const Row rows[] = {
      {ts::ValidationPolicy::Warn, &good, PK::Pass},
      {ts::ValidationPolicy::Strict, &good, PK::Pass},
      {ts::ValidationPolicy::Off, &good, PK::Pass},
      {ts::ValidationPolicy::Warn, &soft, PK::Warning},
      {ts::ValidationPolicy::Strict, &soft, PK::Reject},
      {ts::ValidationPolicy::Off, &soft, PK::Pass},
      {ts::ValidationPolicy::Warn, &hard, PK::Reject},
      {ts::ValidationPolicy::Strict, &hard, PK::Reject},
      {ts::ValidationPolicy::Off, &hard, PK::Reject},
  };
  for (const Row& r : rows) {
    auto v = ts::check(r.p, t, *r.v);
    EXPECT_EQ(v.kind, r.want) << static_cast<int>(r.p);
    // A warning has to carry its message just as a rejection does, since it is all the caller has
    // to report.
    if (r.want != PK::Pass) {
      EXPECT_FALSE(v.error.message.empty());
    }
  }
  // A value that mismatches because the space itself is broken is an error
  // under every policy.
  for (auto p :
       {ts::ValidationPolicy::Warn, ts::ValidationPolicy::Strict, ts::ValidationPolicy::Off}) {
    // One bound for two elements. The zeros would lie within it, so the rejection comes from the
    // spec and not from the value.
    auto v = ts::check(p, box({2}, DType::Float32, ts::ElementwiseBounds{{0}, {1}}), f32({0, 0}));
    EXPECT_EQ(v.kind, PK::Reject);
    // The range is [-1, 2), so 2 is just past its end; Discrete range errors are hard and no
    // policy softens them.
    EXPECT_EQ(ts::check(p, discrete(3, -1), SpaceValue::discrete(2)).kind, PK::Reject);
  }
  // contains takes no policy: it returns the error for soft and hard failures alike, and nothing
  // when the value conforms.
  EXPECT_EQ(ts::contains(t, soft)->message, "text length 4 exceeds maximum 2");
  EXPECT_EQ(ts::contains(t, hard)->message, "expected Text value");
  EXPECT_FALSE(ts::contains(t, good));
}

TEST(ConformTest, PolicyFromEnvironment) {
  struct Row {
    const char* text;
    ts::ValidationPolicy want;
  };
  // Surrounding whitespace and letter case are ignored, including the Unicode spaces U+00A0 and
  // U+3000. The rest must match a whole word, so "strictly" does not count as strict. Everything
  // else falls back to Warn: empty text, "0", "none", and "strict" followed by a stray byte that
  // is not valid UTF-8.
  const Row rows[] = {
      {" STRICT ", ts::ValidationPolicy::Strict},     {"Off", ts::ValidationPolicy::Off},
      {"warn", ts::ValidationPolicy::Warn},           {"", ts::ValidationPolicy::Warn},
      {"strictly", ts::ValidationPolicy::Warn},       {"0", ts::ValidationPolicy::Warn},
      {"none", ts::ValidationPolicy::Warn},           {"\tstrict\n", ts::ValidationPolicy::Strict},
      {"\u00a0off\u3000", ts::ValidationPolicy::Off}, {"strict\xff", ts::ValidationPolicy::Warn},
  };
  for (const Row& r : rows) EXPECT_EQ(ts::parse_validation_policy(r.text), r.want) << r.text;
  // Read again at each use.
  ::unsetenv("TOVREL_VALIDATION_POLICY");
  // The variable was cleared just before, so a setting inherited from the shell can't affect this
  // result. Unset means Warn.
  EXPECT_EQ(ts::validation_policy_from_env(), ts::ValidationPolicy::Warn);
  ::setenv("TOVREL_VALIDATION_POLICY", "strict", 1);
  EXPECT_EQ(ts::validation_policy_from_env(), ts::ValidationPolicy::Strict);
  ::setenv("TOVREL_VALIDATION_POLICY", "OFF", 1);
  // The variable is cleared after this check, so later tests in the same process start without it.
  // EXPECT does not return early, which means that a failure here still reaches the cleanup.
  EXPECT_EQ(ts::validation_policy_from_env(), ts::ValidationPolicy::Off);
  ::unsetenv("TOVREL_VALIDATION_POLICY");
}

TEST(MetaContractTest, EqualityAndErrors) {
  using ts::MetaValue;
  // As with space bounds, NaN is unequal to itself and the two zeros are equal.
  EXPECT_NE(MetaValue::number(kNaN), MetaValue::number(kNaN));
  EXPECT_EQ(MetaValue::number(0.0), MetaValue::number(-0.0));
  // Values of different kinds are never equal here, even where C++ would convert one to the other:
  // integer 1 differs from both 1.0 and true.
  EXPECT_NE(MetaValue::integer(1), MetaValue::number(1.0));
  EXPECT_NE(MetaValue::integer(1), MetaValue::boolean(true));
  EXPECT_EQ(MetaValue::none(), MetaValue::none());
  // Text and bytes stay distinct even when their contents are the same single byte.
  EXPECT_NE(MetaValue::text("a"), MetaValue::bytes({'a'}));
  EXPECT_EQ(MetaValue::list({MetaValue::integer(1), MetaValue::text("x")}),
            MetaValue::list({MetaValue::integer(1), MetaValue::text("x")}));
  EXPECT_NE(MetaValue::list({MetaValue::integer(1)}),
            MetaValue::list({MetaValue::integer(1), MetaValue::integer(1)}));
  // Pins the numeric value of the map kind, so reordering the kinds fails here.
  EXPECT_EQ(static_cast<int>(MetaValue::map({}).kind()), 7);

  ts::EnvContract a;
  a.num_envs = 4;
  a.id = "CartPole-v1";
  a.observation_space = uniform({4}, DType::Float32, -1, 1);
  a.action_space = discrete(2);
  ts::MetaMap m1;
  m1.emplace("z", MetaValue::integer(1));
  m1.emplace("a", MetaValue::text("x"));
  a.metadata = m1;
  a.autoreset_mode = ts::AutoresetMode::SameStep;
  // b starts as a full copy, so replacing its metadata leaves insertion order as the only
  // difference between the two.
  ts::EnvContract b = a;
  ts::MetaMap m2;
  m2.emplace("a", MetaValue::text("x"));
  m2.emplace("z", MetaValue::integer(1));
  b.metadata = m2;
  EXPECT_EQ(a, b);  // insertion order does not matter
  b.render_mode = "rgb_array";
  EXPECT_NE(a, b);
  ts::EnvContract c = a;
  c.metadata->emplace("n", MetaValue::number(kNaN));
  // The NaN sits inside the metadata map, yet it makes the whole contract unequal to itself, so
  // equality must reach the nested values.
  EXPECT_NE(c, c);
  ts::EnvContract d = a;
  // The two contracts differ only inside the action space, which shows that the specs are compared
  // by content.
  d.action_space = discrete(3);
  EXPECT_NE(a, d);

  EXPECT_EQ(ts::autoreset_mode_from_wire(0), ts::AutoresetMode::Disabled);
  EXPECT_EQ(ts::autoreset_mode_from_wire(1), ts::AutoresetMode::NextStep);
  EXPECT_EQ(ts::autoreset_mode_from_wire(2), ts::AutoresetMode::SameStep);
  // Both 0 and 3 read as Disabled, so the original number can't be recovered from the mode. Other
  // values, such as 7 and -1 below, are errors and do not fall back to a default.
  EXPECT_EQ(ts::autoreset_mode_from_wire(3), ts::AutoresetMode::Disabled);
  EXPECT_EQ(ts::autoreset_mode_from_wire(7).error().to_string(), "unknown autoreset mode 7");
  EXPECT_EQ(ts::autoreset_mode_from_wire(-1).error().to_string(), "unknown autoreset mode -1");
  EXPECT_EQ(ts::autoreset_mode_name(ts::AutoresetMode::NextStep), "NEXT_STEP");

  EXPECT_EQ(ts::EnvRuntimeError::runtime("boom").to_string(), "runtime error: boom");
  EXPECT_EQ(ts::EnvRuntimeError::invalid_space("s").to_string(), "invalid space: s");
  EXPECT_EQ(ts::EnvRuntimeError::invalid_value("v").to_string(), "invalid value: v");

  // Positional initialisation depends on the member order: the fourth value must land in
  // terminated. Swapping the two flags in the struct would make the check below fail.
  ts::StepResult step{f32({1}), ts::MetaMap{}, 1.5, true, false};
  EXPECT_TRUE(step.terminated);
  ts::RenderResult none;
  // A result that was never filled in has no frame, so callers must test for one before using it.
  EXPECT_FALSE(none.frame);
}

TEST(ValueSizeTest, Measures) {
  auto t = SpaceValue::tensor(*ts::Tensor::from_vec(ts::Bytes(48), DType::Float32, {3, 4}));
  auto v = SpaceValue::dict({{"img", t}, {"name", SpaceValue::text("h\u00e9llo")}});
  // The tensor takes 3 * 4 * 4 = 48 bytes and the text 6, because é is two bytes in UTF-8. The
  // total of 54 leaves nothing for the keys, which are not counted.
  EXPECT_EQ(ts::space_value_size(v), 54u);
  // A Discrete counts as 8 bytes whatever its value; the spec and its dtype are not passed in.
  EXPECT_EQ(ts::space_value_size(SpaceValue::discrete(3)), 8u);
  // MultiBinary counts one byte per entry, and MultiDiscrete below counts eight, so two entries
  // give 16.
  EXPECT_EQ(ts::space_value_size(SpaceValue::multi_binary({1, 0, 1})), 3u);
  EXPECT_EQ(ts::space_value_size(SpaceValue::multi_discrete({1, 2})), 16u);
  // A Tuple adds nothing of its own: 8 for the Discrete and 2 for the text.
  EXPECT_EQ(
      ts::space_value_size(SpaceValue::tuple({SpaceValue::discrete(1), SpaceValue::text("ab")})),
      10u);
}
