// Specifications to and from their wire messages.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tovrel/grpc/wire/spaces.hpp"
#include "tovrel/spaces/builders.hpp"
#include "tovrel/spaces/display.hpp"

#include "wire_helpers.hpp"

namespace {
using namespace wire_helpers;
namespace tw = tovrel::rpc::wire;
using ts::DType;

// Through bytes, as a peer would see it.
tw::WireResult<ts::SpaceSpec> over_the_wire(const ts::SpaceSpec& spec) {
  // The detour through a string means that the decoder sees only what protobuf really serialises,
  // not leftovers of the message built in memory.
  std::string buf;
  EXPECT_TRUE(tw::space_spec_to_proto(spec).SerializeToString(&buf));
  tovrel::pb::spaces::SpaceSpec msg;
  EXPECT_TRUE(msg.ParseFromString(buf));
  return tw::space_spec_from_proto(std::move(msg));
}

// Returns the text of the expected DecodeError. An unexpected success gives "<ok>", which then
// shows up as a mismatch in the caller's comparison.
std::string decode_text(tovrel::pb::spaces::SpaceSpec msg) {
  auto r = tw::space_spec_from_proto(std::move(msg));
  if (r) return "<ok>";
  auto [variant, text] = parts(r.error());
  EXPECT_EQ(variant, "DecodeError") << text;
  return text;
}

// Unwraps a builder's result. Callers pass only combinations that the builder accepts, because the
// value is read after the check in either case.
ts::SpaceSpec built_spec(tl::expected<ts::SpaceSpec, ts::SpaceError> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return *r;
}

TEST(WireSpaces, EveryKindAndDtypeRoundTrips) {
  std::vector<ts::SpaceSpec> specs;
  // Float dtypes keep double bounds that are exact in every width.
  for (DType d : {DType::Float16, DType::Float32, DType::Float64}) {
    specs.push_back(uniform({2, 3}, d, -1.5, 2.0));
    specs.push_back(box({2}, d, ts::ElementwiseBounds{{-1.0, 0.0}, {1.0, 0.5}}));
    specs.push_back(box({4}, d));
  }
  // Integer and bool dtypes travel as typed bytes.
  for (DType d : ts::kAllDTypes) {
    if (ts::is_float(d)) continue;
    // 0 and 1 exist in every integer dtype and in Bool, so one pair of bounds serves the loop.
    specs.push_back(built_spec(ts::BoxSpaceBuilder{{3}, ts::IntUniformBounds{0, 1}, d}.build()));
    specs.push_back(
        built_spec(ts::BoxSpaceBuilder{{2}, ts::IntElementwiseBounds{{0, 0}, {1, 1}}, d}.build()));
  }
  // The largest uint64 fits neither a signed 64-bit integer nor a double, which would round it to
  // 2^64, so it shows that the bound never passes through either.
  specs.push_back(built_spec(ts::BoxSpaceBuilder{
      {1}, ts::UintUniformBounds{0, std::numeric_limits<std::uint64_t>::max()}, DType::Uint64}
                                 .build()));
  specs.push_back(box({1}, DType::Float32, ts::UnboundedBounds{false}));
  // The comparison counts as 0 or 1, so the start is -2 for Int64 and 0 for the others; Uint8
  // could not hold -2.
  for (DType d : {DType::Uint8, DType::Int32, DType::Int64})
    specs.push_back(discrete(5, -2 * (d == DType::Int64), d));
  specs.push_back(multibinary({2, 4}, DType::Bool));
  specs.push_back(multidiscrete({2, 2}, {2, 3, 4, 5}, DType::Int32));
  specs.push_back(text(1, 8, "aé\"\n"));
  specs.push_back(text(2, 4));
  specs.push_back(dict({}, {}));
  specs.push_back(tuple({}));
  // Unsorted keys and a dict inside a tuple inside a dict, so order and recursion are tested
  // together.
  specs.push_back(
      dict({"z", "a", "m"}, {discrete(3), tuple({text(1, 2), dict({"k"}, {multibinary({3})})}),
                             uniform({2}, DType::Float32, 0.0, 1.0)}));
  for (const auto& spec : specs) {
    auto back = over_the_wire(spec);
    ASSERT_TRUE(back) << ts::to_string(spec) << ": " << back.error().to_string();
    EXPECT_EQ(*back, spec) << ts::to_string(spec);
  }
}

TEST(WireSpaces, DictKeepsWireEntryOrder) {
  auto spec = dict({"b", "a"}, {discrete(2), discrete(3)});
  auto back = over_the_wire(spec);
  ASSERT_TRUE(back);
  // Compared as a vector, so a decoder that sorted the keys into a, b would fail.
  EXPECT_EQ(back->as<ts::DictSpec>()->keys, (std::vector<std::string>{"b", "a"}));
}

// Double bounds on an integer dtype do not come back as doubles but as the raw bytes of that
// dtype. Such a specification differs from its own round trip, which is why the integer cases of
// the test above come from the builder.
TEST(WireSpaces, IntegerUniformBoundsBecomeTypedBytes) {
  auto msg = tw::space_spec_to_proto(uniform({2}, DType::Int32, -1.0, 3.0));
  // A uniform bound is one scalar whatever the shape: 4 bytes for Int32, not 8 for the two
  // elements.
  EXPECT_EQ(msg.box().uniform().low(), str({0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(msg.box().uniform().high(), str({0x03, 0x00, 0x00, 0x00}));
  auto back = tw::space_spec_from_proto(std::move(msg));
  ASSERT_TRUE(back) << back.error().to_string();
  auto* b = back->as<ts::BoxSpec>();
  ASSERT_TRUE(b && b->bounds);
  EXPECT_EQ(*b->bounds, ts::BoxBounds(ts::TypedUniformBounds{bytes({0xFF, 0xFF, 0xFF, 0xFF}),
                                                             bytes({3, 0, 0, 0})}));
}

TEST(WireSpaces, FloatBoundsComeBackWidenedFromTheirDtype) {
  auto back = over_the_wire(uniform({1}, DType::Float32, 0.1, 0.7));
  ASSERT_TRUE(back);
  auto* u = std::get_if<ts::UniformBounds>(&*back->as<ts::BoxSpec>()->bounds);
  ASSERT_TRUE(u);
  // Exact equality is right here: 0.1 is rounded once to the nearest float, and widening that to a
  // double loses nothing.
  EXPECT_EQ(u->low, static_cast<double>(0.1f));
  EXPECT_EQ(u->high, static_cast<double>(0.7f));
  auto half = over_the_wire(
      box({2}, DType::Float16, ts::ElementwiseBounds{{-70000.0, 0.1}, {70000.0, 1.0}}));
  ASSERT_TRUE(half);
  auto* e = std::get_if<ts::ElementwiseBounds>(&*half->as<ts::BoxSpec>()->bounds);
  ASSERT_TRUE(e);
  // 70000 exceeds 65504, the largest finite half, so the bounds turn into infinities; 0.1 becomes
  // the nearest half, 1638 / 16384.
  EXPECT_EQ(e->low[0], -INFINITY);
  EXPECT_EQ(e->low[1], 0.0999755859375);
  EXPECT_EQ(e->high[0], INFINITY);
}

TEST(WireSpaces, EncodeFloatBoundTable) {
  const double nan = std::nan("");
  // For integer dtypes the fraction is cut off towards zero (-1.5 gives -1, 65535.9 gives 65535),
  // values beyond the range stop at its end (3e9 gives 2147483647) and NaN gives 0. For Bool,
  // whatever does not equal zero is 1, NaN included. An unspecified dtype is written like Float64.
  struct Case {
    double v;
    DType d;
    ts::Bytes want;
  } cases[] = {
      {-1.5, DType::Int32, bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {3e9, DType::Int32, bytes({0xFF, 0xFF, 0xFF, 0x7F})},
      {-4.0, DType::Uint8, bytes({0})},
      {1000.0, DType::Uint8, bytes({0xFF})},
      {nan, DType::Int8, bytes({0})},
      {-1e300, DType::Int8, bytes({0x80})},
      {0.0, DType::Bool, bytes({0})},
      {-0.5, DType::Bool, bytes({1})},
      {nan, DType::Bool, bytes({1})},
      {1e30, DType::Uint64, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {9223372036854775808.0, DType::Int64,
       bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
      {-9223372036854775808.0, DType::Int64, bytes({0, 0, 0, 0, 0, 0, 0, 0x80})},
      {65535.9, DType::Uint16, bytes({0xFF, 0xFF})},
      {-40000.0, DType::Int16, bytes({0x00, 0x80})},
      {1.0, DType::Float16, bytes({0x00, 0x3C})},
      {1e6, DType::Float16, bytes({0x00, 0x7C})},
      {1.0, DType::Float32, bytes({0x00, 0x00, 0x80, 0x3F})},
      {1.0, DType::Float64, bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {1.0, DType::Unspecified, bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tw::encode_float_bound(c.v, c.d), c.want) << c.v << " as " << ts::dtype_name(c.d);
  // NaN does not equal itself and has many bit patterns, so the check asks only that it is still a
  // NaN after the trip.
  EXPECT_TRUE(std::isnan(
      tw::decode_float_bound(tw::encode_float_bound(nan, DType::Float16), DType::Float16)));
}

// Fills in the message by hand, with the dtype as a plain number, so that a test can send values
// such as 13 or -1 that are no known dtype.
tovrel::pb::spaces::SpaceSpec raw_box(ts::Shape shape, int dtype) {
  tovrel::pb::spaces::SpaceSpec m;
  m.mutable_shape()->Add(shape.begin(), shape.end());
  m.set_dtype(static_cast<tovrel::pb::spaces::DType>(dtype));
  // Selects the box kind but leaves its bounds unset; the "no bounds" case uses the message just
  // like this.
  m.mutable_box();
  return m;
}

TEST(WireSpaces, DecodeFailuresName) {
  struct Case {
    const char* name;
    tovrel::pb::spaces::SpaceSpec msg;
    std::string want;
  };
  std::vector<Case> cases;
  {
    auto m = raw_box({2}, 13);
    m.mutable_box()->mutable_uniform()->set_low("garbage");  // not looked at
    cases.push_back({"dtype 13", m, "unknown proto dtype value: 13"});
  }
  cases.push_back({"negative dtype", raw_box({2}, -1), "unknown proto dtype value: -1"});
  // An elementwise bound needs at least one dimension, even though an empty shape counts as one
  // element elsewhere.
  for (int d : {3, 12}) {
    auto m = raw_box({}, d);
    m.mutable_box()->mutable_elementwise();
    cases.push_back(
        {"scalar elementwise", m, "typed elementwise Box bounds require a non-empty shape"});
  }
  {
    // The index in the message counts from zero, so shape[1] is the second dimension.
    auto m = raw_box({2, 0}, 11);
    m.mutable_box()->mutable_elementwise();
    cases.push_back({"zero dim", m, "typed elementwise Box bounds shape[1] must be > 0"});
  }
  {
    // 2^32 * 2^32 is 2^64, so the element count overflows at the second factor.
    auto m = raw_box({1LL << 32, 1LL << 32, 2}, 11);
    m.mutable_box()->mutable_elementwise();
    cases.push_back({"numel overflow", m, "typed elementwise Box bounds shape product overflowed"});
  }
  {
    // Here the count, 2^63, still fits an unsigned 64-bit integer; only the multiplication by 8
    // bytes per Float64 overflows.
    auto m = raw_box({1LL << 62, 2}, 12);
    m.mutable_box()->mutable_elementwise();
    cases.push_back({"byte length overflow", m, "Box bounds byte length overflowed"});
  }
  {
    auto m = raw_box({1}, 0);
    m.mutable_box()->mutable_uniform();
    cases.push_back({"unspecified dtype", m, "Box bounds require a concrete dtype"});
  }
  {
    auto m = raw_box({1}, 12);
    m.mutable_box()->mutable_uniform()->set_low(std::string(4, '\0'));
    m.mutable_box()->mutable_uniform()->set_high(std::string(8, '\0'));
    cases.push_back(
        {"low short", m, "Box bounds `low` carries 4 bytes; expected 8 (1 Float64 scalar(s))"});
    // The list holds a copy of the first message, so `m` can be changed for the next case: `low`
    // is now right and only `high` is a byte too long.
    m.mutable_box()->mutable_uniform()->set_low(std::string(8, '\0'));
    m.mutable_box()->mutable_uniform()->set_high(std::string(9, '\0'));
    cases.push_back(
        {"high long", m, "Box bounds `high` carries 9 bytes; expected 8 (1 Float64 scalar(s))"});
  }
  {
    auto m = raw_box({3}, 2);
    // Elementwise bounds need a scalar per element, 3 * 1 byte for Uint8. `low` is right, so the
    // error has to name `high`.
    m.mutable_box()->mutable_elementwise()->set_low(std::string(3, '\0'));
    m.mutable_box()->mutable_elementwise()->set_high(std::string(2, '\0'));
    cases.push_back({"elementwise high", m,
                     "Box bounds `high` carries 2 bytes; expected 3 (3 Uint8 scalar(s))"});
  }
  {
    auto m = raw_box({2}, 11);
    cases.push_back({"no bounds", m, "$: [Box] bounds must be set"});
  }
  {
    // Encoding lets the invalid discrete(0) through and decoding refuses it. The path in the error
    // is the root, not the key "b".
    auto m = tw::space_spec_to_proto(dict({"a", "b"}, {discrete(2), discrete(0)}));
    cases.push_back({"dict child", m, "$: [Discrete] n must be > 0"});
  }
  {
    auto m = tw::space_spec_to_proto(dict({"a", "b"}, {discrete(2), discrete(3)}));
    // Leaves one key for two spaces, which a plain pairing of the lists could miss.
    m.mutable_dict()->mutable_keys()->RemoveLast();
    cases.push_back({"dict lists", m, "$: [Dict] keys/spaces length mismatch"});
  }
  cases.push_back({"no kind", tovrel::pb::spaces::SpaceSpec{}, "$: spec must be set"});
  for (auto& c : cases) EXPECT_EQ(decode_text(std::move(c.msg)), c.want) << c.name;
}

TEST(WireSpaces, DeepNestingIsRefusedByTheParserNotTheStack) {
  // Wraps a discrete space in the given number of one-element tuples.
  auto nest = [](int depth) {
    ts::SpaceSpec s = discrete(2);
    for (int i = 0; i < depth; ++i) s = tuple({std::move(s)});
    return s;
  };
  // Protobuf's default recursion limit is 100 nested messages: 40 tuples stay within it, 300
  // cannot.
  auto ok = over_the_wire(nest(40));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, nest(40));

  std::string deep;
  // Serialising has no such limit, so the oversized input can be made with the ordinary encoder.
  ASSERT_TRUE(tw::space_spec_to_proto(nest(300)).SerializeToString(&deep));
  tovrel::pb::spaces::SpaceSpec msg;
  // Parsing fails first, so the recursive conversion to a specification never gets to see such a
  // message.
  EXPECT_FALSE(msg.ParseFromString(deep));
}

}  // namespace
