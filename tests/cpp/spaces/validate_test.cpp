/*
 * Checks what validate_space says about hand-built specs, and how specs compare and copy. The
 * validation tests hand tables to run, which validates each row's spec and compares the error's
 * path and message word for word, so rewording a message in the library breaks rows here. Most
 * specs come from the builders in the support headers; rows that need an unusual mix of kind,
 * dtype and shape spell out a SpaceSpec instead. Several rows break two rules at once, and these
 * pin the order in which the rules are applied. The tests share no state.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tovrel/spaces/validate.hpp"

#include "support/float_limits.hpp"
#include "support/spec_builders.hpp"

namespace ts = tovrel::spaces;
using namespace tovrel::test_support;
using ts::DType;

namespace {

// One row of a validation table. A row that sets path must set message too, because run compares
// both once it expects a failure.
struct Case {
  const char* name;
  ts::SpaceSpec spec;
  const char* path;  // nullptr: valid
  const char* message;
};

// Takes one verdict per row and uses the row's name to label a failed expectation. A null path
// alone marks a row as valid; message is not consulted for that choice.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto r = ts::validate_space(c.spec);
    if (!c.path) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().to_string());
    } else {
      // ASSERT is needed here because the next lines read r.error(), which exists only on failure.
      // It returns from run, so the rows after an unexpected success are not tried.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().path, c.path) << c.name;
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
  }
}
}  // namespace

TEST(SpecTest, EqualityAndTypes) {
  // Bounds compare as floating-point numbers, so a NaN bound makes a spec unequal even to itself.
  // Code that looks specs up by equality can't rely on finding such a spec.
  auto nan_box = uniform({2}, DType::Float32, kNaN, 1);
  EXPECT_NE(nan_box, nan_box);
  // Zero and negative zero have different bit patterns but compare equal, which a bytewise
  // comparison of the bounds would get wrong.
  EXPECT_EQ(box({1}, DType::Float32, ts::ElementwiseBounds{{0.0}, {1.0}}),
            box({1}, DType::Float32, ts::ElementwiseBounds{{-0.0}, {1.0}}));
  // The flag inside UnboundedBounds takes part in equality, although validation accepts a Box with
  // the flag false.
  EXPECT_NE(box({1}, DType::Float32, ts::UnboundedBounds{true}),
            box({1}, DType::Float32, ts::UnboundedBounds{false}));
  // Bounds that were never set are distinct from bounds explicitly declared unbounded; validation
  // rejects the first and accepts the second.
  EXPECT_NE(box({1}, DType::Float32, std::nullopt),
            box({1}, DType::Float32, ts::UnboundedBounds{}));
  // Both dicts pair a with 2 and b with 3, yet they differ, because entry order is part of a Dict
  // spec.
  EXPECT_NE(dict({"a", "b"}, {discrete(2), discrete(3)}),
            dict({"b", "a"}, {discrete(3), discrete(2)}));
  // The two trees are built separately, so equality has to descend through Dict and Tuple into the
  // Text leaf.
  EXPECT_EQ(dict({"a"}, {tuple({text(1, 2)})}), dict({"a"}, {tuple({text(1, 2)})}));
  // The charset is compared as written: the same characters in another order make a different
  // spec.
  EXPECT_NE(text(1, 2, "ab"), text(1, 2, "ba"));
  EXPECT_EQ(ts::SpaceSpec{}.type(), ts::SpaceType::Unspecified);
  EXPECT_EQ(box({1}, DType::Float32, std::nullopt).type(), ts::SpaceType::Box);
  EXPECT_EQ(ts::space_type_name(tuple({}).type()), "Tuple");
  // Pins the numeric value of the enumerator, so inserting or reordering space types before Dict
  // fails here.
  EXPECT_EQ(static_cast<int>(dict({}, {}).type()), 10);
  EXPECT_EQ(ts::SpaceError::invalid("$.pos[0]", "m").to_string(), "$.pos[0]: m");
  // Copies are deep.
  auto d = dict({"a"}, {text(1, 2)});
  auto copy = d;
  std::get<ts::DictSpec>(*copy.kind).spaces[0] = discrete(3);
  // Only d's child was replaced. Had the two shared it, both would now hold discrete(3) and
  // compare equal.
  EXPECT_NE(d, copy);
}

// Rule order shows in rows with two faults. An empty shape with an unset dtype reports the shape.
// Two lows and three highs for three elements report the low/high mismatch, not the expected
// length. Lows {0, 0.5} and highs {1, 0.2} on uint8 report low>high at element 1, not the
// fractional bound. The overflow row multiplies 2^40 by 2^40, giving 2^80, which no 64-bit count
// can hold.
TEST(ValidateTest, Box) {
  // Integer bounds may stick out of the dtype's range as long as they overlap it: -5..300 on uint8
  // still means 0..255. A range wholly outside is refused, since saturating 256..300 would give
  // 255..255 and admit 255. The limits are exact: 128 is one above int8's maximum, and 2^63 one
  // above int64's. Bool is exempt from the whole-number rule. Typed bounds are compared in the
  // dtype's own type, so byte 0xFF is -1 for int8 and lies below 0x00, while eight 0xFF bytes are
  // the largest uint64.
  run({
      {"scalar shape", uniform({}, DType::Float32, 0, 1), "$",
       "[Box] shape must be set (rank >= 1)"},
      {"shape first", uniform({}, DType::Unspecified, 0, 1), "$",
       "[Box] shape must be set (rank >= 1)"},
      {"shape one", uniform({1}, DType::Float32, 0, 1), nullptr, nullptr},
      {"dtype", uniform({1}, DType::Unspecified, 0, 1), "$", "[Box] dtype must be set"},
      {"zero dim", uniform({2, 0}, DType::Float32, 0, 1), "$", "[Box] shape[1] must be > 0"},
      {"overflow", uniform({1LL << 40, 1LL << 40}, DType::Float32, 0, 1), "$",
       "Box.shape product overflowed"},
      {"no bounds", box({1}, DType::Float32, std::nullopt), "$", "[Box] bounds must be set"},
      {"unbounded without flag", box({1}, DType::Float32, ts::UnboundedBounds{false}), nullptr,
       nullptr},
      {"elementwise length", box({3}, DType::Float32, ts::ElementwiseBounds{{0, 0}, {1, 1}}), "$",
       "[Box] tensor bounds invalid: expected length 3"},
      {"elementwise mismatch", box({3}, DType::Float32, ts::ElementwiseBounds{{0, 0}, {1, 1, 1}}),
       "$", "[Box] tensor bounds invalid: low/high length mismatch"},
      {"elementwise nan", box({2}, DType::Float32, ts::ElementwiseBounds{{0, kNaN}, {1, 1}}), "$",
       "[Box] tensor bounds invalid: NaN bound at element 1"},
      {"elementwise order", box({2}, DType::Float32, ts::ElementwiseBounds{{0, 2}, {1, 1}}), "$",
       "[Box] tensor bounds invalid: low>high at element 1"},
      {"elementwise integral per element",
       box({2}, DType::Uint8, ts::ElementwiseBounds{{0, 0.5}, {1, 0.2}}), "$",
       "[Box] tensor bounds invalid: low>high at element 1"},
      {"elementwise fractional", box({2}, DType::Int8, ts::ElementwiseBounds{{0, 0}, {1, 1.5}}),
       "$", "[Box] integer-dtype bound high=1.5 must be a finite whole number"},
      {"overlapping uint8", uniform({2}, DType::Uint8, -5, 300), nullptr, nullptr},
      {"low above range", uniform({2}, DType::Uint8, 256, 300), "$",
       "[Box] integer-dtype bound low=256 is not representable in uint8 and would saturate to a "
       "different admitted set"},
      {"high below range", uniform({2}, DType::Uint8, -5, -1), "$",
       "[Box] integer-dtype bound high=-1 is not representable in uint8 and would saturate to a "
       "different admitted set"},
      {"int8 low 128", uniform({1}, DType::Int8, 128, 200), "$",
       "[Box] integer-dtype bound low=128 is not representable in int8 and would saturate to a "
       "different admitted set"},
      {"int8 high -129", uniform({1}, DType::Int8, -300, -129), "$",
       "[Box] integer-dtype bound high=-129 is not representable in int8 and would saturate to a "
       "different admitted set"},
      {"int64 low 2^63", uniform({1}, DType::Int64, 0x1p63, 0x1p64), "$",
       "[Box] integer-dtype bound low=9223372036854775808 is not representable in int64 and would "
       "saturate to a different admitted set"},
      {"fraction", uniform({2}, DType::Uint8, 0.5, 3), "$",
       "[Box] integer-dtype bound low=0.5 must be a finite whole number"},
      {"infinite int", uniform({2}, DType::Uint8, -kInf, 10), "$",
       "[Box] integer-dtype bound low=-inf must be a finite whole number"},
      {"float infinite", uniform({2}, DType::Float32, -kInf, kInf), nullptr, nullptr},
      {"float order", uniform({2}, DType::Float32, 1, 0), "$",
       "[Box] scalar bounds invalid: low > high"},
      {"nan", uniform({2}, DType::Float32, kNaN, 0), "$", "[Box] scalar bounds invalid: NaN bound"},
      {"bool fractional allowed", uniform({2}, DType::Bool, 0.5, 0.7), nullptr, nullptr},
      {"typed length",
       box({1}, DType::Uint16, ts::TypedUniformBounds{bytes({0, 0, 0}), bytes({1, 0, 0})}), "$",
       "[Box] typed bounds invalid: expected 2 bytes each (1 x 2-byte uint16), got low=3, high=3"},
      {"typed elementwise length",
       box({2}, DType::Int32, ts::TypedElementwiseBounds{ts::Bytes(8), ts::Bytes(4)}), "$",
       "[Box] typed bounds invalid: expected 8 bytes each (2 x 4-byte int32), got low=8, high=4"},
      {"typed order unsigned",
       box({1}, DType::Uint64, ts::TypedUniformBounds{ts::Bytes(8, 0xFF), ts::Bytes(8, 0)}), "$",
       "[Box] typed bounds invalid: low>high at element 0"},
      {"typed full uint64",
       box({1}, DType::Uint64, ts::TypedUniformBounds{ts::Bytes(8, 0), ts::Bytes(8, 0xFF)}),
       nullptr, nullptr},
      {"typed signed order",
       box({1}, DType::Int8, ts::TypedUniformBounds{bytes({0xFF}), bytes({0x00})}), nullptr,
       nullptr},
      {"typed nan",
       box({1}, DType::Float16, ts::TypedUniformBounds{bytes({0x00, 0x7E}), bytes({0x00, 0x3C})}),
       "$", "[Box] typed bounds invalid: NaN bound at element 0"},
      {"typed bool order",
       box({2}, DType::Bool, ts::TypedElementwiseBounds{bytes({0, 1}), bytes({1, 0})}), "$",
       "[Box] typed bounds invalid: low>high at element 1"},
      {"typed inf ok",
       box({1}, DType::Float16, ts::TypedUniformBounds{bytes({0x00, 0xFC}), bytes({0x00, 0x7C})}),
       nullptr, nullptr},
  });
}

// Discrete checks both ends of its range against the dtype. With n 300 from 0 the last value is
// 299, too large for uint8; with start -1 the first value already fails. The last value is start +
// (n-1), so n = 1 at the int64 maximum is valid, while n = 2 there overflows.
TEST(ValidateTest, DiscreteMultiBinaryMultiDiscreteText) {
  // A MultiDiscrete entry counts choices, and the largest stored value is one less: 256 choices
  // fit uint8 because they end at 255, and 257 do not. Some rows also break the rule that nvec's
  // length equals the element count, yet expect the more specific message: shape {1, 0} reports
  // the zero dimension, and an empty nvec reports that it is empty.
  run({
      {"discrete ok", discrete(3, -1), nullptr, nullptr},
      {"discrete shape", ts::SpaceSpec{{1}, DType::Int64, ts::SpaceKind{ts::DiscreteSpec{2, 0}}},
       "$", "[Discrete] shape must be empty"},
      {"discrete dtype unset", discrete(2, 0, DType::Unspecified), "$",
       "[Discrete] dtype must be set"},
      {"discrete int16", discrete(2, 0, DType::Int16), "$",
       "[Discrete] Discrete.dtype must be an integer type; got Int16"},
      {"discrete uint16", discrete(2, 0, DType::Uint16), "$",
       "[Discrete] Discrete.dtype must be an integer type; got Uint16"},
      {"discrete n", discrete(0), "$", "[Discrete] n must be > 0"},
      {"discrete fit", discrete(300, 0, DType::Uint8), "$",
       "[Discrete] value 299 does not fit dtype uint8"},
      {"discrete start fit", discrete(2, -1, DType::Uint8), "$",
       "[Discrete] value -1 does not fit dtype uint8"},
      {"discrete overflow", discrete(2, std::numeric_limits<std::int64_t>::max()), "$",
       "[Discrete] start + (n-1) overflowed i64"},
      {"discrete max ok", discrete(1, std::numeric_limits<std::int64_t>::max()), nullptr, nullptr},
      {"mb bool", multibinary({2}, DType::Bool), nullptr, nullptr},
      {"mb int8", multibinary({2}, DType::Int8), nullptr, nullptr},
      {"mb shape", multibinary({}), "$", "[MultiBinary] shape must be set (rank >= 1)"},
      {"mb dtype", multibinary({2}, DType::Float32), "$",
       "[MultiBinary] dtype must be a single-byte type (bool/uint8/int8), got float32"},
      {"mb unset", multibinary({2}, DType::Unspecified), "$", "[MultiBinary] dtype must be set"},
      {"mb dim", multibinary({2, -1}), "$", "[MultiBinary] shape[1] must be > 0"},
      {"mb overflow", multibinary({1LL << 40, 1LL << 40}), "$",
       "MultiBinary.shape product overflowed"},
      {"md mismatch", multidiscrete({2, 2}, {2, 2, 2}), "$",
       "[MultiDiscrete] shape mismatch: expected len(nvec) == numel(shape)"},
      {"md uint8 257", multidiscrete({1}, {257}, DType::Uint8), "$",
       "[MultiDiscrete] nvec[0] - 1 = 256 does not fit dtype uint8"},
      {"md uint8 256", multidiscrete({1}, {256}, DType::Uint8), nullptr, nullptr},
      {"md bool", multidiscrete({1}, {2}, DType::Bool), "$",
       "[MultiDiscrete] dtype must be an integer type, got bool"},
      {"md shape", multidiscrete({}, {2}), "$", "[MultiDiscrete] shape must be set (rank >= 1)"},
      {"md unset", multidiscrete({1}, {2}, DType::Unspecified), "$",
       "[MultiDiscrete] dtype must be set"},
      {"md dim", multidiscrete({1, 0}, {2}), "$",
       "[MultiDiscrete] MultiDiscrete.shape[1] must be > 0"},
      {"md overflow", multidiscrete({1LL << 40, 1LL << 40}, {2}), "$",
       "MultiDiscrete.shape product overflowed"},
      {"md empty", multidiscrete({1}, {}), "$", "[MultiDiscrete] nvec must be non-empty"},
      {"md entry", multidiscrete({2}, {2, 0}), "$", "[MultiDiscrete] nvec[1] must be > 0"},
      {"text ok", text(3, 3), nullptr, nullptr},
      {"text min", text(0, 3), "$", "[Text] min_length must be > 0"},
      {"text max", text(1, 0), "$", "[Text] max_length must be > 0"},
      {"text order", text(4, 3), "$", "[Text] min_length must be <= max_length"},
      {"text dtype", ts::SpaceSpec{{}, DType::Int8, ts::SpaceKind{ts::TextSpec{1, 2, ""}}}, "$",
       "[Text] dtype must be uint8"},
      {"text shape", ts::SpaceSpec{{1}, DType::Uint8, ts::SpaceKind{ts::TextSpec{1, 2, ""}}}, "$",
       "[Text] shape must be empty"},
      {"no kind", ts::SpaceSpec{}, "$", "spec must be set"},
  });
}

// Faults of a composite itself are reported at the composite's own path, faults of a child at the
// child's. A Dict step appends ".key" and a Tuple step "[index]", so a kindless spec under obs,
// element 0, pos gives "$.obs[0].pos".
TEST(ValidateTest, CompositePaths) {
  // In the "child before dup" row the first a is broken and the second repeats its key. The
  // child's error is expected, so children must be validated as the keys are walked, not after a
  // separate pass for duplicates. Empty composites are valid, but a composite may not carry a
  // dtype or shape of its own.
  run({
      {"dup key", dict({"a", "a"}, {discrete(2), discrete(2)}), "$",
       "[Dict] keys must be unique; duplicate: a"},
      {"child before dup", dict({"a", "a"}, {discrete(0), discrete(2)}), "$.a",
       "[Discrete] n must be > 0"},
      {"empty key", dict({""}, {discrete(2)}), "$", "[Dict] keys must be non-empty"},
      {"length", dict({"a"}, {}), "$", "[Dict] keys/spaces length mismatch"},
      {"dict dtype", ts::SpaceSpec{{}, DType::Uint8, ts::SpaceKind{ts::DictSpec{}}}, "$",
       "[Dict] dtype must be 'UNSPECIFIED'"},
      {"dict shape", ts::SpaceSpec{{1}, DType::Unspecified, ts::SpaceKind{ts::DictSpec{}}}, "$",
       "[Dict] shape must be empty"},
      {"empty dict", dict({}, {}), nullptr, nullptr},
      {"empty tuple", tuple({}), nullptr, nullptr},
      {"tuple dtype", ts::SpaceSpec{{}, DType::Uint8, ts::SpaceKind{ts::TupleSpec{}}}, "$",
       "[Tuple] dtype must be 'UNSPECIFIED'"},
      {"tuple shape", ts::SpaceSpec{{2}, DType::Unspecified, ts::SpaceKind{ts::TupleSpec{}}}, "$",
       "[Tuple] shape must be empty"},
      {"nested", dict({"obs"}, {tuple({discrete(2), text(0, 1)})}), "$.obs[1]",
       "[Text] min_length must be > 0"},
      {"deep", dict({"obs"}, {tuple({dict({"pos"}, {ts::SpaceSpec{}})})}), "$.obs[0].pos",
       "spec must be set"},
  });
}
