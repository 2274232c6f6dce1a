/*
 * Checks the basic operations on values and tensors that the transforms build on: conversion to
 * pixels, casting, gathering, float vectors, path lookup, flattening to numbers and debug text.
 * Most checks are table rows whose function runs one operation and returns its result or error as
 * text, which is then compared with the expected string. Error messages are thus pinned word for
 * word. What text can't show, such as shared storage, strides and pointers into the observation,
 * is checked directly after the tables.
 */
#include <cmath>
#include <functional>
#include <limits>

#include "transform_util.hpp"

namespace tovrel::adapters::transform_value_test {
namespace {

using namespace testing;

// `run` turns success and failure alike into a string, so one table can mix operations with
// different result types.
struct Row {
  std::string name;
  std::function<std::string()> run;
  std::string expected;
};

void run_table(const std::vector<Row>& rows) {
  for (const auto& r : rows) EXPECT_EQ(r.run(), r.expected) << r.name;
}

std::string bytes_text(const std::vector<std::uint8_t>& b) {
  return fmt::format("[{}]", fmt::join(b, ", "));
}

// A 2 x 3 uint8 tensor viewed transposed (3 x 2, strides [1, 3]).
Tensor transposed_u8() {
  // The view returned below is built on the storage of this local tensor and is used after the
  // function ends, so it has to keep that storage alive.
  const Tensor base = u8({2, 3}, {1, 2, 3, 4, 5, 6});
  // Element (i, j) is read at i * 1 + j * 3, so the rows are 1, 4 then 2, 5 then 3, 6. Code that
  // ignored the strides would give 1, 2, 3, 4, 5, 6, which is how the rows using this view notice
  // it.
  auto t = Tensor::from_storage(base.storage(), DType::Uint8, {3, 2}, Shape{1, 3}, 0);
  EXPECT_TRUE(t.has_value());
  return *t;
}

TEST(TransformValue, ToU8Pixels) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  run_table({
      {"float no range",
       [] {
         // Floats are scaled by 255, rounded and clamped: 0.5 gives 127.5 and so 128, -0.2 ends at
         // 0 and 2.0 at 255.
         return bytes_text(to_u8_pixels(f32({0.5, 1.0, -0.2, 2.0}), std::nullopt));
       },
       "[128, 255, 0, 255]"},
      {"float range 0..2",
       [] {
         // The range is mapped to 0..1 first: 0.5 / 2 * 255 = 63.75 gives 64, and 1.0 gives 127.5
         // and so 128.
         return bytes_text(to_u8_pixels(f32({0.5, 1.0, -0.2, 2.0}), Range{0, 2}));
       },
       "[64, 128, 0, 255]"},
      {"int16 ignores range",
       [] {
         // Integers are neither mapped nor scaled, only clamped to 0..255, so 7 stays 7 even with
         // a range given.
         return bytes_text(to_u8_pixels(tensor(DType::Int16, {3}, {-5, 300, 7}), Range{0, 2}));
       },
       "[0, 255, 7]"},
      {"empty range only scales",
       [] {
         // A range of zero width can't be mapped, and here it isn't an error, unlike in the state
         // transform. The values are scaled as if no range were given: 0.1 * 255 = 25.5 becomes
         // 26.
         return bytes_text(to_u8_pixels(f32({0.5, 0.1}), Range{1, 1}));
       },
       "[128, 26]"},
      {"float64 NaN",
       [nan] {
         // NaN has no place in 0..255 and must come out as 0.
         return bytes_text(to_u8_pixels(tensor(DType::Float64, {2}, {nan, 1.0}), std::nullopt));
       },
       "[0, 255]"},
      {"ties to even",
       [] {
         return bytes_text(
             to_u8_pixels(tensor(DType::Float64, {2}, {2.5 / 255, 3.5 / 255}), std::nullopt));
       },
       "[2, 4]"},
      {"bool",
       [] {
         // Bool is treated like an integer, so true becomes 1 and not 255.
         return bytes_text(to_u8_pixels(tensor(DType::Bool, {2}, {0, 1}), std::nullopt));
       },
       "[0, 1]"},
      {"uint8 strided view", [] { return bytes_text(to_u8_pixels(transposed_u8(), std::nullopt)); },
       "[1, 4, 2, 5, 3, 6]"},
      {"u8_pixels of float",
       [] {
         // `u8_pixels` doesn't convert: any float tensor is refused, where `to_u8_pixels` would
         // scale it.
         auto r = u8_pixels(f32({1}));
         return r ? bytes_text(*r) : r.error().message;
       },
       "resize expects uint8 image data"},
      {"u8_pixels of view",
       [] {
         auto r = u8_pixels(transposed_u8());
         return r ? bytes_text(*r) : r.error().message;
       },
       "[1, 4, 2, 5, 3, 6]"},
  });
}

TEST(TransformValue, EncodeAndCast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto enc = [](std::vector<double> v, Shape s, DType d) {
    return outcome(encode_f64_to(std::move(v), std::move(s), d));
  };
  run_table({
      {"non-integral",
       [&] {
         return enc({1.0, 2.5}, {2}, DType::Int32);
       },
       "ERR cannot cast non-integral value 2.5 to int32"},
      {"out of range", [&] { return enc({256.0}, {1}, DType::Uint8); },
       "ERR value 256 is out of range for Uint8"},
      {"bool", [&] { return enc({1.0}, {1}, DType::Bool); }, "bool[1]{1}"},
      {"bool 2", [&] { return enc({2.0}, {1}, DType::Bool); },
       "ERR value 2 is out of range for Bool"},
      {"negative zero", [&] { return enc({-0.0}, {1}, DType::Uint8); }, "uint8[1]{0}"},
      {"NaN", [&] { return enc({nan}, {1}, DType::Int8); },
       "ERR cannot cast non-integral value NaN to int8"},
      {"-inf", [&] { return enc({-inf}, {1}, DType::Int64); },
       "ERR cannot cast non-integral value -inf to int64"},
      {"first failure wins",
       [&] {
         // 300 is also out of range for uint8, but the elements are checked in order and 0.5 comes
         // first.
         return enc({0.5, 300}, {2}, DType::Uint8);
       },
       "ERR cannot cast non-integral value 0.5 to uint8"},
      {"saturating int64",
       [] {
         // Both values are whole numbers beyond int64. They are clamped to its limits, while 256
         // for uint8 in the row above is an error.
         auto t = encode_f64_to({1e20, -1e20}, {2}, DType::Int64);
         // The raw bytes are decoded as integers because `show` goes through double, which can't
         // hold 2^63 - 1 exactly. Each element takes 8 bytes, so the second starts at offset 8.
         const auto b = t->to_contiguous_bytes();
         return fmt::format("{} {}", spaces::decode_one(b.data(), DType::Int64).as_int(),
                            spaces::decode_one(b.data() + 8, DType::Int64).as_int());
       },
       "9223372036854775807 -9223372036854775808"},
      {"uint64 negative", [&] { return enc({-1}, {1}, DType::Uint64); },
       "ERR value -1 is out of range for Uint64"},
      {"int16 negative",
       [&] {
         return enc({-32768, 32767}, {2}, DType::Int16);
       },
       "int16[2]{-32768, 32767}"},
      {"float16 rounds", [&] { return enc({0.1}, {1}, DType::Float16); },
       "float16[1]{0.0999755859375}"},
      {"float32 rounds", [&] { return enc({0.1}, {1}, DType::Float32); },
       "float32[1]{0.10000000149011612}"},
      {"count mismatch",
       [&] {
         // Three float32 values take 12 bytes, while the shape {2} calls for 8. The message counts
         // bytes, not elements.
         return enc({1, 2, 3}, {2}, DType::Float32);
       },
       "ERR data is 12 bytes but shape and dtype require exactly 8"},
      {"unspecified", [&] { return enc({1}, {1}, DType::Unspecified); },
       "ERR cannot encode or decode scalars with unspecified dtype"},
      {"cast to int8",
       [] { return outcome(cast(tensor(DType::Float64, {1}, {3.0}), DType::Int8)); }, "int8[1]{3}"},
      {"cast refuses", [] { return outcome(cast(f32({1.5}), DType::Int8)); },
       "ERR cannot cast non-integral value 1.5 to int8"},
      {"cast of a view", [] { return outcome(cast(transposed_u8(), DType::Float32)); },
       "float32[3, 2]{1, 4, 2, 5, 3, 6}"},
  });

  // The same dtype is the same tensor: no copy, no check.
  const Tensor view = transposed_u8();
  auto same = cast(view, DType::Uint8);
  ASSERT_TRUE(same);
  // Comparing values wouldn't reveal a copy, so the storage itself is compared. The strides show
  // that the view wasn't packed into row order either.
  EXPECT_TRUE(same->storage().same_as(view.storage()));
  EXPECT_EQ(same->strides(), view.strides());
}

TEST(TransformValue, GatherAndFromBytesCheckTheirPreconditions) {
  const Tensor t = tensor(DType::Int16, {2, 2}, {10, 20, 30, 40});
  // The first four indices reverse the tensor. The fifth repeats index 0, for the row that gathers
  // one element twice.
  const std::uint64_t rev[] = {3, 2, 1, 0, 0};
  run_table({
      {"gather",
       [&] {
         return outcome(gather(t, std::span(rev, 4), {2, 2}));
       },
       "int16[2, 2]{40, 30, 20, 10}"},
      {"gather repeats", [&] { return outcome(gather(t, std::span(rev, 5), {5})); },
       "int16[5]{40, 30, 20, 10, 10}"},
      {"index out of range",
       [&] {
         // Indices count elements over the whole tensor, not rows, so 0 to 3 are valid for this 2
         // x 2 tensor and 4 is the first one outside.
         const std::uint64_t bad[] = {0, 4};
         return outcome(gather(t, bad, {2}));
       },
       "ERR gather index 4 is out of range for a tensor of 4 elements"},
      {"shape mismatch", [&] { return outcome(gather(t, std::span(rev, 4), {3})); },
       "ERR gather of 4 elements cannot fill shape [3] (3 elements)"},
      {"from u8",
       [] {
         return outcome(tensor_from_u8({1, 2}, {7, 8}));
       },
       "uint8[1, 2]{7, 8}"},
      {"from u8 mismatch",
       [] {
         return outcome(tensor_from_u8({2, 2}, {7, 8}));
       },
       "ERR data is 2 bytes but shape and dtype require exactly 4"},
  });
  const std::size_t sizes[] = {3, 4};
  EXPECT_EQ(shape_i64(sizes), (Shape{3, 4}));
}

TEST(TransformValue, ToFloatVectors) {
  // The literal rounds to 2^63 as a double. That is one more than int64 can hold but fits uint64,
  // so it must survive the round trip.
  const Tensor big = tensor(DType::Uint64, {1}, {9223372036854775807.0});
  EXPECT_EQ(to_f64_vec(big), std::vector<double>{9223372036854775807.0});
  // uint64 is read unsigned: all bits set is 2^64 - 1, not -1.
  std::vector<std::uint8_t> ones(8, 0xff);
  auto all = Tensor::from_vec(std::move(ones), DType::Uint64, {1});
  ASSERT_TRUE(all);
  EXPECT_EQ(to_f64_vec(*all), std::vector<double>{18446744073709551615.0});
  EXPECT_EQ(to_f64_vec(tensor(DType::Int8, {2}, {-3, 4})), (std::vector<double>{-3, 4}));
  // 64-bit values round to the nearest 32-bit float, ties to even.
  const auto f = to_f32_vec(tensor(DType::Float64, {2}, {16777217.0, 0.1}));
  // 2^24 + 1 lies halfway between the floats 16777216 and 16777218, and the tie goes to the even
  // one, 16777216.
  EXPECT_EQ(f[0], 16777216.0f);
  EXPECT_EQ(f[1], 0.1f);
}

// {cams: tensor, arm: {qpos: [1, 2]}, lang: text}
ObsMap dict_obs() {
  return obs({{"cams", Value::tensor(f32({1}))},
              {"arm", map({{"qpos", list({num(1), num(2)})}, {"zz", num(0)}})},
              {"lang", txt("go")}});
}
// An observation that isn't a map at the top is stored whole under the key "<obs>". Paths that are
// empty or begin with an index are looked up there.
ObsMap whole_obs() { return obs({{"<obs>", list({num(1), map({{"a", num(2)}})})}}); }

// A successful lookup holds a pointer into `m`, hence the double dereference. The text is made
// before returning, so no pointer leaves the function.
std::string lookup(const ObsMap& m, const std::string& p) {
  auto r = resolve_in_obs(m, path(p));
  if (!r) return "ERR " + r.error().message;
  return show(**r);
}

TEST(TransformValue, ResolveInObs) {
  const ObsMap d = dict_obs();
  const ObsMap w = whole_obs();
  run_table({
      {"top key", [&] { return lookup(d, "lang"); }, R"(Text("go"))"},
      {"nested", [&] { return lookup(d, "arm.qpos[1]"); }, "Number(2.0)"},
      {"key through tensor", [&] { return lookup(d, "cams.front"); },
       "ERR observation path 'front' expected a Dict at 'front', got a tensor"},
      {"index through map", [&] { return lookup(d, "arm[0].x"); },
       "ERR observation path '[0].x' expected a Tuple at [0], got a map"},
      {"missing inner key", [&] { return lookup(d, "arm.qvel.x"); },
       "ERR observation path 'qvel.x' is missing key 'qvel'; available: ['qpos', 'zz']"},
      {"whole remaining path is shown", [&] { return lookup(d, "arm.qpos[0].x"); },
       "ERR observation path 'qpos[0].x' expected a Dict at 'x', got a number"},
      {"index out of range", [&] { return lookup(d, "arm.qpos[2]"); },
       "ERR observation path 'qpos[2]' index [2] is out of range (len 2)"},
      {"missing top entry", [&] { return lookup(d, "cam"); },
       "ERR observation is missing entry 'cam' for source 'cam'; available: ['arm', 'cams', "
       "'lang']"},
      {"whole obs by index", [&] { return lookup(w, "[1].a"); }, "Number(2.0)"},
      {"whole obs index out of range", [&] { return lookup(w, "[2]"); },
       "ERR observation path '[2]' index [2] is out of range (len 2)"},
      {"root", [&] { return lookup(w, ""); }, "[Number(1.0), {a: Number(2.0)}]"},
      {"root missing", [&] { return lookup(d, ""); },
       "ERR observation is missing entry '<obs>' for source '<root>'; available: ['arm', 'cams', "
       "'lang']"},
      {"index path on dict obs", [&] { return lookup(d, "[0]"); },
       "ERR observation is missing entry '<obs>' for source '[0]'; available: ['arm', 'cams', "
       "'lang']"},
      {"empty map", [] { return lookup(ObsMap{}, "x"); },
       "ERR observation is missing entry 'x' for source 'x'; available: []"},
  });
  // The result points into the map: nothing is copied.
  auto r = resolve_in_obs(d, path("cams"));
  ASSERT_TRUE(r);
  // Compares addresses, not contents. The pointer is valid only as long as `d` lives and keeps
  // this entry.
  EXPECT_EQ(*r, &d.at("cams"));
}

TEST(TransformValue, NumericVector) {
  // Prints each float at full precision, so 0.1 shows as 0.10000000149011612 and the narrowing to
  // 32 bits becomes visible.
  auto nv = [](const Value& v) -> std::string {
    auto r = numeric_vector(v);
    if (!r) return "ERR " + r.error().message;
    std::vector<std::string> out;
    for (const float f : *r) out.push_back(float_plain(f));
    return fmt::format("[{}]", fmt::join(out, ", "));
  };
  run_table({
      {"nested data",
       [&] {
         // A map stands for whatever is under its "data" key, at any depth shown here, and lists
         // are flattened in order: the outer data gives 1, then the inner map gives 2.
         return nv(map({{"data", list({num(1), map({{"data", num(2.0)}})})}}));
       },
       "[1, 2]"},
      {"no data key",
       [&] {
         return nv(map({{"x", num(1)}, {"y", num(2)}}));
       },
       "ERR expected numeric payload mapping with a 'data' key, got keys ['x', 'y']"},
      {"text",
       [&] {
         // One element that isn't numeric fails the whole list; the 1 before it isn't returned as
         // a partial result.
         return nv(list({num(1), txt("a")}));
       },
       "ERR expected a numeric value, got text"},
      {"bytes", [&] { return nv(Value::bytes({1})); },
       "ERR bytes values are only valid for image adapter inputs"},
      {"tensor and number",
       [&] {
         // The 2 x 1 tensor adds its elements in order and the number follows them, all as 32-bit
         // floats whatever their original type.
         return nv(list({Value::tensor(tensor(DType::Int32, {2, 1}, {-1, 2})), num(0.1)}));
       },
       "[-1, 2, 0.10000000149011612]"},
      {"empty list", [&] { return nv(list({})); }, "[]"},
  });
}

TEST(TransformValue, DebugFormsKindWordsAndPaths) {
  EXPECT_EQ(debug_string(num(3)), "Number(3.0)");
  EXPECT_EQ(debug_string(txt("e\"n")), R"(Text("e\"n"))");
  EXPECT_EQ(debug_string(Value::bytes({1, 2})), "Bytes([1, 2])");
  EXPECT_EQ(debug_string(list({num(1)})), "List([Number(1.0)])");
  EXPECT_EQ(debug_string(map({{"k", num(1e-5)}})), R"(Map({"k": Number(1e-5)}))");
  EXPECT_EQ(debug_string(Value::tensor(f32({1, 2}))),
            "Tensor(Tensor { dtype: Float32, shape: [2] })");
  // Matched by index with `values` below, so both lists must keep the same order and length.
  const std::vector<std::string> words = {"a tensor", "text",   "bytes",
                                          "a number", "a list", "a map"};
  const std::vector<Value> values = {
      Value::tensor(f32({1})), txt(""), Value::bytes({}), num(0), list({}), map({})};
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(kind_word(values[i]), words[i]);
  const NodePath p = path("front[0].rgb");
  EXPECT_EQ(path_display(p.segments()), "front[0].rgb");
  // Dropping the first segment leaves a path that starts with an index, which is printed without a
  // leading dot. The lookup errors for inner paths have the same form.
  EXPECT_EQ(path_display(std::span(p.segments()).subspan(1)), "[0].rgb");
  EXPECT_EQ(path_display({}), "<root>");

  // A clone is deep except for tensor storage.
  const Value original = map({{"t", Value::tensor(f32({1}))}, {"l", list({num(1)})}});
  Value clone = original;
  // Tensor data is shared between copies, so a write to the storage through one would show in the
  // other.
  EXPECT_TRUE(clone.as_map()->at("t").as_tensor()->storage().same_as(
      original.as_map()->at("t").as_tensor()->storage()));
  // Changes only the clone's list. The original must still have its single element, which proves
  // that nested containers are copied.
  clone.as_map()->at("l").as_list()->push_back(num(2));
  EXPECT_EQ(original.as_map()->at("l").as_list()->size(), 1u);
}

}  // namespace
}  // namespace tovrel::adapters::transform_value_test
