/*
 * Tests the seeded random generator and the sampler that draws values from space specifications. A
 * sample advances the generator it is given, so the values depend on the seed, on the order of the
 * draws and on how many words each takes. The tests therefore fix the raw words first, then whole
 * samples per seed, then the words that some kinds use up. Others check that samples conform to
 * their specification, and that a specification which cannot be sampled gives an error.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tovrel/spaces/conform.hpp"
#include "tovrel/spaces/display.hpp"
#include "tovrel/spaces/sample.hpp"
#include "tovrel/spaces/validate.hpp"

#include "support/float_limits.hpp"
#include "support/spec_builders.hpp"

namespace ts = tovrel::spaces;
using namespace tovrel::test_support;
using ts::DType;
using ts::SpaceValue;

namespace {

// Decodes a tensor value into doubles. The value must hold a tensor, since the result of
// as_tensor() is used directly. A 64-bit integer above 2^53 may be rounded on the way, so exact
// checks on such values have to read the bytes.
std::vector<double> elements(const SpaceValue& v) {
  const ts::Tensor& t = *v.as_tensor();
  auto bytes = t.to_contiguous_bytes();
  auto scalars = ts::decode_scalars(bytes.span(), t.dtype());
  std::vector<double> out;
  for (const auto& s : *scalars) out.push_back(s.to_f64(t.dtype()));
  return out;
}

// A compact, exact text of a value, for fixed expectations.
std::string fingerprint(const SpaceValue& v) {
  // Each kind starts differently, so values of different kinds cannot give the same text. Tensor
  // bytes are written in hex to avoid rounding; dtype and shape are left out, so eight digits may
  // be one float32 or two int16.
  switch (v.kind()) {
    case SpaceValue::Kind::Tensor: {
      auto b = v.as_tensor()->to_contiguous_bytes();
      std::string s = "T:";
      for (auto x : b.span()) s += fmt::format("{:02x}", x);
      return s;
    }
    case SpaceValue::Kind::Discrete:
      return fmt::format("D:{}", *v.as_discrete());
    case SpaceValue::Kind::MultiBinary:
      return fmt::format("B:{}", fmt::join(v.as_multi_binary()->bits, ""));
    case SpaceValue::Kind::MultiDiscrete:
      return fmt::format("M:{}", fmt::join(v.as_multi_discrete()->values, ","));
    case SpaceValue::Kind::Text:
      return "S:" + *v.as_text();
    case SpaceValue::Kind::Dict: {
      std::string s = "{";
      for (const auto& [k, c] : *v.as_dict()) s += k + "=" + fingerprint(c) + ";";
      return s + "}";
    }
    case SpaceValue::Kind::Tuple: {
      std::string s = "(";
      for (const auto& c : *v.as_tuple()) s += fingerprint(c) + ";";
      return s + ")";
    }
  }
  return {};
}
}  // namespace

TEST(ChaChaTest, Rfc8439BlockVectors) {
  // Section 2.3.2: key 00..1f, counter 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00.
  const std::array<std::uint32_t, 8> key = {0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                                            0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c};
  // The second argument is the counter followed by the three nonce words, read low byte first: the
  // nonce bytes 00 00 00 09 become 0x09000000.
  const auto out = ts::chacha20_block(key, {1, 0x09000000, 0x4a000000, 0});
  const std::array<std::uint32_t, 16> want = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                              0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                              0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                              0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(out, want);
  // Appendix A.1, test vector 1: all-zero key, nonce and counter.
  const auto zero = ts::chacha20_block({}, {0, 0, 0, 0});
  EXPECT_EQ(zero[0], 0xade0b876u);
  EXPECT_EQ(zero[1], 0x903df1a0u);
  EXPECT_EQ(zero[2], 0xe56a5d40u);
  EXPECT_EQ(zero[3], 0x28bd8653u);
}

TEST(ChaChaTest, SeedDeterminismFixed) {
  // Fixed outputs: a change here changes every seeded sample everywhere.
  struct Row {
    std::uint64_t seed;
    std::array<std::uint32_t, 4> first;
  };
  const Row rows[] = {
      {0, {0xc1fe3186, 0xd1e7f859, 0x7bcc56d5, 0x547fd235}},
      {1, {0x6aa54520, 0x288947b9, 0x1f9e2a66, 0xd790bbe5}},
      {42, {0xec2d9054, 0x099f66d7, 0xf0082d5d, 0xe41b1cf0}},
  };
  for (const Row& r : rows) {
    ts::ChaChaRng rng(r.seed);
    std::array<std::uint32_t, 4> got{};
    for (auto& w : got) w = rng.next_u32();
    EXPECT_EQ(got, r.first) << "seed " << r.seed << ": "
                            << fmt::format("{:#x}", fmt::join(got, ", "));
  }
  ts::ChaChaRng a(7), b(7), c(8);
  for (int i = 0; i < 100; ++i) {
    const auto x = a.next_u64();
    EXPECT_EQ(x, b.next_u64());
    EXPECT_NE(x, c.next_u64());
  }
  // Ranges stay inside and reach both ends.
  ts::ChaChaRng r(3);
  std::set<std::int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const auto v = r.range_inclusive(-2, 2);
    ASSERT_GE(v, -2);
    ASSERT_LE(v, 2);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 5u);
  // Edge ranges: one value at the very top, where computing max + 1 would overflow, and then the
  // full range, whose 2^64 values are one more than a 64-bit count can hold.
  EXPECT_EQ(r.range_inclusive(std::numeric_limits<std::int64_t>::max(),
                              std::numeric_limits<std::int64_t>::max()),
            std::numeric_limits<std::int64_t>::max());
  (void)r.range_inclusive(std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max());
  auto e1 = ts::ChaChaRng::from_entropy().next_u64();
  auto e2 = ts::ChaChaRng::from_entropy().next_u64();
  EXPECT_NE(e1, e2);
}

TEST(SampleTest, FixedValuesPerSeed) {
  // "b" is listed first and so is drawn first, although the text shows "a" first. A change in how
  // many words one kind uses shifts the values of those drawn after it.
  auto spec =
      dict({"b", "a"}, {uniform({2}, DType::Float32, -1, 1),
                        tuple({discrete(5, -2), multibinary({3}), multidiscrete({2}, {3, 4}),
                               text(2, 4, "xyz"), box({2}, DType::Int16, ts::UnboundedBounds{}),
                               box({1}, DType::Float64, ts::UnboundedBounds{})})});
  struct Row {
    std::uint64_t seed;
    const char* want;
  };
  // With start -2 and n 5, D lies in -2 to 2. The float32 values are stored low byte first:
  // f1cf233f in the first row is 0x3f23cff1, about 0.64, inside the bounds of -1 and 1.
  const Row rows[] = {
      {0, "{a=(D:-1;B:000;M:1,1;S:yxy;T:1529c3da;T:7d5b3e8c39c5ccbf;);b=T:f1cf233fb700aebe;}"},
      {1, "{a=(D:-1;B:101;M:0,0;S:zxz;T:3d490f2a;T:2910c85ce4ade43f;);b=T:71ed2ebf78212f3f;}"},
      {12345, "{a=(D:-2;B:000;M:2,2;S:xyz;T:4b1ca1fa;T:38706bfab754e7bf;);b=T:a4607abf2fb05dbf;}"},
  };
  for (const Row& r : rows) {
    ts::ChaChaRng rng(r.seed);
    auto v = ts::sample_with(spec, rng);
    ASSERT_TRUE(v);
    EXPECT_EQ(fingerprint(*v), r.want) << "seed " << r.seed;
    // The first generator has moved on, so repeating the sample needs a new one with the same
    // seed.
    ts::ChaChaRng again(r.seed);
    EXPECT_EQ(*ts::sample_with(spec, again), *v);
  }
}

TEST(SampleTest, EveryKindConforms) {
  // Several rows sit on numeric edges. The one value of the Discrete with n 1 is the int64
  // maximum, so start + n would overflow. For the bounds of -1.7e308 and 1.7e308, high - low is
  // beyond the range of a double. Half-precision values near 0.1 are about 0.00006 apart, so only
  // 0.1000366 and 0.1000977 lie between 0.1 and 0.1001, and rounding a draw to the nearest half
  // could leave the interval.
  std::vector<ts::SpaceSpec> specs = {
      discrete(3, -1),
      discrete(1, std::numeric_limits<std::int64_t>::max()),
      discrete(256, 0, DType::Uint8),
      discrete(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()),
      multibinary({2, 3}),
      multibinary({4}, DType::Bool),
      multidiscrete({2, 2}, {1, 2, 3, 4}),
      multidiscrete({1}, {256}, DType::Uint8),
      text(5, 5),
      text(1, 8, "ab"),
      text(1, 3, "é日"),
      dict({"b", "a"}, {discrete(2), tuple({text(1, 2)})}),
      tuple({}),
      dict({}, {}),
      uniform({3}, DType::Uint8, -5, 300),  // bounds wider than the dtype
      uniform({2}, DType::Bool, 0, 1),
      uniform({2}, DType::Float32, 0, 0.1),
      uniform({2}, DType::Float16, 0.1, 0.1001),
      uniform({2}, DType::Float16, -1e6, 1e6),
      uniform({2}, DType::Float32, -1.7e308, 1.7e308),
      uniform({3}, DType::Float64, 2, 2),
      uniform({2}, DType::Float32, 0, kInf),
      uniform({2}, DType::Float32, -kInf, -3),
      uniform({2}, DType::Float16, 65000, kInf),
      box({2}, DType::Uint64,
          ts::TypedUniformBounds{bytes({5, 0, 0, 0, 0, 0, 0, 0x80}), ts::Bytes(8, 0xFF)}),
      box({2}, DType::Int64,
          ts::TypedUniformBounds{bytes({1, 0, 0, 0, 0, 0, 0x20, 0}),
                                 bytes({1, 0, 0, 0, 0, 0, 0x20, 0})}),
      box({2}, DType::Int64,
          ts::TypedElementwiseBounds{ts::Bytes(16, 0x00),
                                     ts::Bytes(16, 0xFF)}),  // [0, -1] typed: 2nd element crosses
  };
  // Has to run before the loop below appends, as it removes whatever is last.
  specs.pop_back();  // the last is invalid by design; keep the list readable
  for (DType d : ts::kAllDTypes) {
    specs.push_back(box({4}, d, ts::UnboundedBounds{}));
    if (ts::is_integer(d)) specs.push_back(uniform({4}, d, 0, 1));
  }
  for (const auto& spec : specs) {
    ASSERT_TRUE(ts::validate_space(spec))
        << ts::to_string(spec) << ": " << ts::validate_space(spec).error().to_string();
    ts::ChaChaRng rng(99);
    for (int i = 0; i < 300; ++i) {
      auto v = ts::sample_with(spec, rng);
      ASSERT_TRUE(v) << ts::to_string(spec) << ": " << v.error().to_string();
      auto c = ts::conform(spec, *v);
      ASSERT_TRUE(c.ok()) << ts::to_string(spec) << ": " << c.error.to_string();
    }
  }
}

TEST(SampleTest, KindRules) {
  ts::ChaChaRng rng(5);
  // uint8 with bounds [-5, 300]: every value of the dtype, never outside it.
  std::set<double> seen;
  for (int i = 0; i < 3000; ++i)
    for (double x : elements(*ts::sample_with(uniform({1}, DType::Uint8, -5, 300), rng)))
      seen.insert(x);
  // The set is sorted, so its ends are the smallest and largest values seen. If the 256 values are
  // equally likely, 3000 draws miss a given one with a chance of about 1 in 100,000.
  EXPECT_EQ(*seen.begin(), 0);
  EXPECT_EQ(*seen.rbegin(), 255);
  // Unbounded uint64 stays within 0..2^53; unbounded int32 within its range.
  for (int i = 0; i < 200; ++i) {
    auto v = ts::sample_with(box({4}, DType::Uint64, ts::UnboundedBounds{}), rng);
    auto t = v->as_tensor();
    for (int k = 0; k < 4; ++k) {
      std::uint64_t x;
      // Reads the raw bytes, since going through a double could round 2^53 + 1 down to the limit
      // and hide it.
      std::memcpy(&x, t->data() + 8 * k, 8);
      ASSERT_LE(x, 1ull << 53);
    }
  }
  for (double x : elements(*ts::sample_with(uniform({3}, DType::Float32, 2, 2), rng)))
    EXPECT_EQ(x, 2.0);
  for (int i = 0; i < 100; ++i)
    for (double x : elements(*ts::sample_with(uniform({3}, DType::Float64, 0, kInf), rng)))
      ASSERT_GE(x, 0.0);
  for (double x : elements(*ts::sample_with(
           box({3}, DType::Int32, ts::TypedUniformBounds{bytes({5, 0, 0, 0}), bytes({5, 0, 0, 0})}),
           rng)))
    EXPECT_EQ(x, 5);
  // A Box without a dtype yields float32.
  auto unspec = ts::sample_with(box({2}, DType::Unspecified, ts::UniformBounds{0, 1}), rng);
  EXPECT_EQ(unspec->as_tensor()->dtype(), DType::Float32);
  // A normal draw: mean near 0, spread near 1.
  double sum = 0, sq = 0;
  const int n = 4000;
  for (int i = 0; i < n; ++i) {
    const double x =
        elements(*ts::sample_with(box({1}, DType::Float64, ts::UnboundedBounds{}), rng))[0];
    sum += x;
    sq += x * x;
  }
  // For 4000 standard normal draws the standard error is about 0.016 for the mean and 0.022 for
  // the mean square, so 0.1 is more than four standard errors.
  EXPECT_NEAR(sum / n, 0.0, 0.1);
  EXPECT_NEAR(sq / n, 1.0, 0.1);

  // MultiBinary consumes exactly one word per element.
  ts::ChaChaRng a(11), b(11);
  (void)ts::sample_with(multibinary({2, 3}), a);
  for (int i = 0; i < 6; ++i) (void)b.next_u32();
  // Equal next words show that both generators have used the same number: 2 x 3 elements against
  // six words drawn by hand.
  EXPECT_EQ(a.next_u32(), b.next_u32());
  // Fixed lengths draw no length.
  ts::ChaChaRng c(12), d(12);
  auto s = ts::sample_with(text(5, 5), c);
  EXPECT_EQ(s->as_text()->size(), 5u);
  for (char ch : *s->as_text())
    EXPECT_NE(ts::kDefaultTextAlphabet.find(ch), std::string_view::npos);
  // Five picks, one per character; a further draw for the length would put the two generators out
  // of step.
  for (int i = 0; i < 5; ++i) (void)d.index(67);
  EXPECT_EQ(c.next_u32(), d.next_u32());
  EXPECT_EQ(*ts::sample_with(multidiscrete({2}, {1, 1}), rng)->as_multi_discrete(),
            (ts::MultiDiscreteValue{{0, 0}}));
  // Dict entries b then a: b is drawn first, keys come out sorted.
  ts::ChaChaRng e(13), f(13);
  auto dv = ts::sample_with(dict({"b", "a"}, {discrete(1000), discrete(1000)}), e);
  // With the same seed, a lone Discrete takes the words that the Dict gives to its first entry, so
  // it must equal "b".
  const auto first = *ts::sample_with(discrete(1000), f)->as_discrete();
  EXPECT_EQ(*dv->as_dict()->at("b").as_discrete(), first);
  EXPECT_EQ(dv->as_dict()->begin()->first, "a");
}

TEST(SampleTest, Errors) {
  ts::ChaChaRng rng(1);
  struct Row {
    ts::SpaceSpec spec;
    const char* message;
  };
  // The specifications go to the sampler without validation, so it has to find the faults itself.
  // For int32 between 0.5 and 0.7 no integer fits, even though low is below high. In the last row
  // the fault is two containers deep.
  const std::vector<Row> rows = {
      {ts::SpaceSpec{}, "space spec is missing"},
      {discrete(0), "cannot sample Discrete space with n=0"},
      {multidiscrete({2}, {2, 0}),
       "cannot sample MultiDiscrete space with a non-positive dimension"},
      {uniform({1}, DType::Float32, 1, 0),
       "cannot sample Box element with low 1 greater than high 0"},
      {uniform({1}, DType::Int32, 0.5, 0.7),
       "cannot sample integer Box element with low 0.5 greater than high 0.7"},
      {dict({"x"}, {tuple({discrete(-1)})}), "cannot sample Discrete space with n=-1"},
  };
  for (const Row& r : rows) {
    auto v = ts::sample_with(r.spec, rng);
    ASSERT_FALSE(v) << r.message;
    // The path stays "$" even for the nested Discrete, so the sampler's error does not name the
    // child.
    EXPECT_EQ(v.error().path, "$");
    EXPECT_EQ(v.error().message, r.message);
  }
}
