// Batched lane values: slab layouts, round trips, the sequential and the
// parallel paths, and the errors of both.
#include <algorithm>
#include <cstring>
#include <optional>
#include <variant>

#include <gtest/gtest.h>

#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/grpc/wire/leaves.hpp"
#include "tovrel/grpc/wire/slab_pool.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/spaces/builders.hpp"
#include "tovrel/spaces/sample.hpp"
#include "tovrel/spaces/walk.hpp"

#include "wire_helpers.hpp"

namespace {
using namespace wire_helpers;
namespace tw = tovrel::rpc::wire;
using ts::DType;
using SV = ts::SpaceValue;
using tw::Parallelism;

// Listed as Auto, Sequential, Parallel. Tests that loop over this array expect one result from all
// three; the helpers below default to Auto, so a call without a mode covers just the path that
// Auto picks.
constexpr Parallelism kModes[] = {Parallelism::Auto, Parallelism::Sequential,
                                  Parallelism::Parallel};

// The result of from_vec is dereferenced without a check, so callers must pass exactly the bytes
// that dtype and shape need: Float32 with shape {2} takes 8 bytes.
ts::Tensor tensor_of(DType d, ts::Shape shape, ts::Bytes data) {
  return *ts::Tensor::from_vec(std::move(data), d, std::move(shape));
}

// One generator, seeded once, runs through all lanes, so a seed gives the same batch on each run
// while the lanes still differ from each other. Zero lanes give an empty vector.
std::vector<SV> sample_lanes(const ts::SpaceSpec& spec, std::size_t n, std::uint64_t seed) {
  ts::ChaChaRng rng(seed);
  std::vector<SV> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto v = ts::sample_with(spec, rng);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value. The other checks here that stream error() rely on the same
    // rule.
    EXPECT_TRUE(v) << v.error().to_string();
    out.push_back(std::move(*v));
  }
  return out;
}

std::vector<std::string> slabs_of(const tovrel::pb::spaces::SpaceValue& m) {
  return {m.leaves().begin(), m.leaves().end()};
}

// The slabs are taken by value so that each string can be moved into the message. A caller that
// needs them again passes a copy.
tovrel::pb::spaces::SpaceValue message(std::vector<std::string> slabs) {
  tovrel::pb::spaces::SpaceValue m;
  for (auto& s : slabs) m.add_leaves(std::move(s));
  return m;
}

// Copies the eight bytes as they lie in memory, which is little-endian order on a little-endian
// host. There le64(2) is the byte 02 followed by seven zero bytes.
std::string le64(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// Success comes back as {"ok", ""}, so one table can hold both accepted and refused input, and a
// case that unexpectedly succeeds shows up as a plain mismatch instead of a read of a missing
// error.
std::pair<std::string, std::string> encode_failure(std::span<const SV> lanes,
                                                   const ts::SpaceSpec& spec,
                                                   Parallelism mode = Parallelism::Auto) {
  auto r = tw::encode_batched_partial_values(lanes, spec, mode);
  if (r) return {"ok", ""};
  return parts(r.error());
}

// Builds a fresh message for each call, so a table row can be decoded once per mode without one
// run affecting the next. The lane count is passed apart from the slabs because the decoder must
// check one against the other.
std::pair<std::string, std::string> decode_failure(std::vector<std::string> slabs,
                                                   const ts::SpaceSpec& spec, std::size_t lanes,
                                                   Parallelism mode = Parallelism::Auto) {
  auto m = message(std::move(slabs));
  auto r = tw::decode_batched_partial_values(&m, spec, lanes, mode);
  if (r) return {"ok", ""};
  return parts(r.error());
}

ts::SpaceSpec built(tl::expected<ts::SpaceSpec, ts::SpaceError> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return *r;
}

// A space with every kind, every dtype and nesting on both sides.
ts::SpaceSpec everything() {
  // The two vectors run in parallel: each key pushed needs its space pushed as well, in the same
  // order, or later keys would name the wrong spaces.
  std::vector<std::string> keys;
  std::vector<ts::SpaceSpec> spaces;
  for (DType d : ts::kAllDTypes) {
    keys.push_back(std::string("box_") + std::string(ts::dtype_name(d)));
    // Float dtypes get a 2x2 box within -2 to 2. The others get three elements bounded by 0 and 1,
    // a range that fits signed, unsigned and bool dtypes alike, so one builder call serves them
    // all.
    if (ts::is_float(d))
      spaces.push_back(uniform({2, 2}, d, -2.0, 2.0));
    else
      spaces.push_back(built(ts::BoxSpaceBuilder{{3}, ts::IntUniformBounds{0, 1}, d}.build()));
  }
  // Reaches leaves through a Tuple, a Dict and another Tuple. The empty tuple inside adds a node
  // without a leaf, so flattening and rebuilding must agree that it takes up no slab.
  keys.push_back("nested");
  spaces.push_back(
      tuple({discrete(4, 1, DType::Uint8), text(1, 6),
             dict({"inner", "bits"},
                  {tuple({discrete(3, -1, DType::Int32), tuple({})}), multibinary({2, 2})})}));
  keys.push_back("md");
  spaces.push_back(multidiscrete({2}, {3, 7}, DType::Int16));
  // The character set includes é, two bytes in UTF-8, and ✓, three bytes, so a text's byte length
  // can exceed its character count. A slab that stored character counts would fail the round trip.
  keys.push_back("words");
  spaces.push_back(text(1, 12, "abcé✓ "));
  return dict(std::move(keys), std::move(spaces));
}

// The message is serialized and parsed before decoding, so the decoder works on what a receiver
// would hold rather than on the encoder's own object. The counts include zero, where an empty
// vector must come back, and one; the seed changes with the count.
TEST(WireBatch, EverythingRoundTripsForAnyLaneCount) {
  const auto spec = everything();
  for (std::size_t n : {0u, 1u, 3u, 17u}) {
    const auto lanes = sample_lanes(spec, n, 100 + n);
    auto msg = tw::encode_batched_partial_values(lanes, spec);
    ASSERT_TRUE(msg) << msg.error().to_string();
    std::string buf;
    ASSERT_TRUE(msg->SerializeToString(&buf));
    tovrel::pb::spaces::SpaceValue parsed;
    ASSERT_TRUE(parsed.ParseFromString(buf));
    auto back = tw::decode_batched_partial_values(&parsed, spec, n);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, lanes) << n << " lanes";
  }
}

TEST(WireBatch, SlabLayouts) {
  // Three lanes of float32[2]: lane after lane.
  const auto fspec = uniform({2}, DType::Float32, -10, 10);
  std::vector<SV> lanes;
  std::string want;
  for (int lane = 0; lane < 3; ++lane) {
    // The lanes are {0, 0.5}, {1, 1.5} and {2, 2.5}. All six numbers differ, so a slab that put
    // element before lane, or swapped two lanes, would not match the 24 bytes collected in want.
    float v[2] = {lane * 1.0f, lane + 0.5f};
    ts::Bytes b(8);
    std::memcpy(b.data(), v, 8);
    want.append(reinterpret_cast<const char*>(b.data()), 8);
    lanes.push_back(SV::tensor(tensor_of(DType::Float32, {2}, b)));
  }
  auto m = tw::encode_batched_partial_values(lanes, fspec);
  ASSERT_TRUE(m);
  EXPECT_EQ(slabs_of(*m), std::vector<std::string>{want});

  // A Dict of an int64 Discrete and a Text, in key order.
  const auto dspec = dict({"a", "b"}, {discrete(10), text(1, 4)});
  // The second lane lists its keys the other way round, yet the slabs must follow the key order of
  // the spec. Its -1 lies outside a Discrete of ten but is expected to encode: only what the dtype
  // cannot hold is refused, not what the space does not contain.
  const std::vector<SV> dl = {SV::dict({{"a", SV::discrete(7)}, {"b", SV::text("hi")}}),
                              SV::dict({{"b", SV::text("")}, {"a", SV::discrete(-1)}})};
  auto dm = tw::encode_batched_partial_values(dl, dspec);
  ASSERT_TRUE(dm);
  // The int64 slab is 7 followed by -1, which is eight 0xFF bytes. The Text slab starts with the
  // lane count 2, then one length per lane (2 and 0), then the texts end to end; the empty text
  // adds a length but no bytes. That makes 8 + 16 + 2 = 26 bytes.
  EXPECT_EQ(slabs_of(*dm),
            (std::vector<std::string>{le64(7) + le64(~0ull), le64(2) + le64(2) + le64(0) + "hi"}));
  EXPECT_EQ(dm->leaves(1).size(), 8u + 16u + 2u);

  // No lanes: empty fixed slabs, 8-byte Text slabs holding 0.
  auto none = tw::encode_batched_partial_values({}, dspec);
  ASSERT_TRUE(none);
  EXPECT_EQ(slabs_of(*none), (std::vector<std::string>{"", le64(0)}));
  EXPECT_EQ(tw::decode_batched_partial_values(&*none, dspec, 0)->size(), 0u);

  // A Box with a zero extent has stride 0: an empty slab, empty tensors back.
  const auto zspec = box({0}, DType::Float32);
  const std::vector<SV> zl = {SV::tensor(tensor_of(DType::Float32, {0}, {})),
                              SV::tensor(tensor_of(DType::Float32, {0}, {}))};
  auto zm = tw::encode_batched_partial_values(zl, zspec);
  ASSERT_TRUE(zm);
  EXPECT_EQ(slabs_of(*zm), std::vector<std::string>{""});
  auto zb = tw::decode_batched_partial_values(&*zm, zspec, 2);
  ASSERT_TRUE(zb);
  EXPECT_EQ(*zb, zl);

  // A space without leaves: no slabs, one empty value per lane.
  auto em =
      tw::encode_batched_partial_values(std::vector<SV>{SV::tuple({}), SV::tuple({})}, tuple({}));
  ASSERT_TRUE(em);
  EXPECT_EQ(em->leaves_size(), 0);
  // Encoded from two lanes but decoded as three: with no slabs, nothing in the message tells the
  // number of lanes, so the argument alone decides how many empty values come back.
  auto eb = tw::decode_batched_partial_values(&*em, tuple({}), 3);
  ASSERT_TRUE(eb);
  EXPECT_EQ(*eb, std::vector<SV>(3, SV::tuple({})));

  // An absent message is no values, whatever the lane count.
  auto absent = tw::decode_batched_partial_values(nullptr, dspec, 4);
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->empty());
}

TEST(WireBatch, EncodeFailures) {
  // Three leaves with different rules: "bits" needs exactly three bytes per lane, "n" must fit a
  // Uint8, and "t" must be a text. The lambda below builds a full lane so that each case can spoil
  // one of them.
  const auto spec =
      dict({"bits", "n", "t"}, {multibinary({3}), discrete(5, 0, DType::Uint8), text(1, 5)});
  auto lane = [](ts::Bytes bits, std::int64_t n, SV t) {
    return SV::dict(
        {{"bits", SV::multi_binary(std::move(bits))}, {"n", SV::discrete(n)}, {"t", std::move(t)}});
  };
  struct Case {
    const char* name;
    std::vector<SV> lanes;
    ts::SpaceSpec spec;
    std::pair<std::string, std::string> want;
  };
  const auto f32 = SV::tensor(tensor_of(DType::Float32, {2}, ts::Bytes(8)));
  // "short bits" spoils lane 1, so the message must name that lane and not lane 0. 256 is the
  // first value above a Uint8. The last case has no lanes at all and still fails: an extent of -1
  // gives no fixed stride, and that is found from the spec alone, before a lane is looked at.
  const Case cases[] = {
      {"short bits",
       {lane({1, 0, 1}, 1, SV::text("a")), lane({1, 0}, 1, SV::text("a"))},
       spec,
       {"LengthMismatch", "batch lane 1 leaf: got 2 bytes, expected stride 3"}},
      {"range",
       {lane({1, 0, 1}, 1, SV::text("a")), lane({1, 0, 1}, 256, SV::text("a"))},
       spec,
       {"OutOfRange", "value 256 is out of range for Uint8"}},
      {"not text",
       {lane({1, 0, 1}, 1, SV::discrete(3))},
       spec,
       {"EncodeError", "expected Text leaf in batch"}},
      {"missing key",
       {SV::dict({{"bits", SV::multi_binary({1, 1, 1})}})},
       spec,
       {"EncodeError", "$: dict missing key \"n\""}},
      {"wrong shape",
       {f32},
       box({3}, DType::Float32),
       {"EncodeError", "box leaf Float32[2] does not match spec Float32[3]"}},
      {"tuple arity",
       {SV::tuple({SV::discrete(1)})},
       tuple({discrete(2), discrete(2)}),
       {"EncodeError", "$: tuple arity 1 != spec 2"}},
      {"no stride", {}, multibinary({-1}), {"DecodeError", "no fixed numel for MultiBinary"}},
  };
  // Each case must give the same error kind and the same text in all three modes, so the path
  // taken cannot be told from a failure.
  for (const auto& c : cases)
    for (auto mode : kModes) EXPECT_EQ(encode_failure(c.lanes, c.spec, mode), c.want) << c.name;
}

TEST(WireBatch, DecodeFailures) {
  const auto spec = dict({"n", "t"}, {discrete(5), text(1, 5)});
  // A valid Text slab for two lanes: count 2, lengths 1 and 0, then "a". The trailing-bytes case
  // adds one byte to it, so that nothing else about the slab is wrong.
  const std::string t2 = le64(2) + le64(1) + le64(0) + "a";
  struct Case {
    const char* name;
    std::vector<std::string> slabs;
    ts::SpaceSpec spec;
    // The count the caller claims, which need not match the slabs. The fixed-length case claims 3
    // lanes of 8 bytes, 24 in all, and gives 23.
    std::size_t lanes;
    std::pair<std::string, std::string> want;
  };
  // In "text lengths" the count promises two lengths and one is there; in "text body" the lengths
  // add up to 6 and 3 bytes follow. "slab size" multiplies 2^40 by 2^30: in 64 bits the product
  // 2^70 wraps to 0, which would match the empty slab, so the overflow must be caught before the
  // lengths are compared. "leaf value" decodes 5 and -1 for a Discrete of five, as the decoder
  // does not check membership.
  const Case cases[] = {
      {"slab count",
       {le64(1) + le64(2)},
       spec,
       2,
       {"LengthMismatch", "got 1 leaf slabs, spec expects 2"}},
      {"fixed length",
       {std::string(23, '\0')},
       box({1}, DType::Float64),
       3,
       {"LengthMismatch", "slab: got 23 bytes, expected 3 lanes * 8"}},
      {"text count",
       {le64(1) + le64(2), le64(3) + le64(0) + le64(0) + le64(0)},
       spec,
       2,
       {"LengthMismatch", "text slab count 3 != N 2"}},
      {"text trailing",
       {le64(1) + le64(2), t2 + "x"},
       spec,
       2,
       {"LengthMismatch", "trailing bytes in text slab"}},
      {"text header",
       {le64(1) + le64(2), "1234567"},
       spec,
       2,
       {"LengthMismatch", "text slab header truncated"}},
      {"text lengths",
       {le64(1) + le64(2), le64(2) + le64(0)},
       spec,
       2,
       {"LengthMismatch", "text slab header truncated"}},
      {"text body",
       {le64(1) + le64(2), le64(2) + le64(1) + le64(5) + "abc"},
       spec,
       2,
       {"LengthMismatch", "text slab body truncated"}},
      {"text overflow",
       {le64(1), le64(1) + le64(~0ull)},
       spec,
       1,
       {"DecodeError", "text length overflow"}},
      {"text utf8",
       {le64(1), le64(1) + le64(1) + "\xC0"},
       spec,
       1,
       {"DecodeError",
        "text payload is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"}},
      {"slab size",
       {""},
       box({1LL << 40}, DType::Uint8),
       std::size_t{1} << 30,
       {"DecodeError", "slab size overflow"}},
      {"no stride", {""}, multibinary({-1}), 1, {"DecodeError", "no fixed numel for MultiBinary"}},
      {"leaf range",
       {le64(1) + le64(1ull << 63)},
       discrete(5, 0, DType::Uint64),
       2,
       {"OutOfRange", "value -9223372036854775808 is out of range for Uint64"}},
      {"leaf value", {std::string("\x05\xFF", 2)}, discrete(5, 0, DType::Int8), 2, {"ok", ""}},
      {"assemble", {le64(1)}, dict({"a"}, {discrete(2)}), 1, {"ok", ""}},
  };
  for (const auto& c : cases)
    for (auto mode : kModes)
      EXPECT_EQ(decode_failure(c.slabs, c.spec, c.lanes, mode), c.want) << c.name;
}

// Batches on both sides of the threshold: every path gives the same slabs
// and the same values.
TEST(WireBatch, SequentialAndParallelAgree) {
  // One image lane is 84 * 84 * 3 = 21,168 bytes, so a few lanes already make a large batch next
  // to the small leaves beside it.
  const auto image =
      built(ts::BoxSpaceBuilder{{84, 84, 3}, ts::IntUniformBounds{0, 255}, DType::Uint8}.build());
  const auto obs = dict({"image", "speed", "step"},
                        {image, uniform({4}, DType::Float32, -1, 1), discrete(1000)});
  // A lane is 1024 * 4 + 4 = 4,100 bytes, so 16 lanes hold 65,600 bytes and 15 lanes 61,500. The
  // two cases differ by a single lane.
  const auto vec =
      dict({"v", "w"}, {uniform({1024}, DType::Float32, -1, 1), discrete(3, 0, DType::Int32)});
  const auto single = uniform({1024}, DType::Float32, -1, 1);
  // A MultiBinary element takes a byte, so eight lanes hold 65,536 bytes in "b" before any text is
  // counted, and seven hold 57,344. The Text slab varies in size with the sampled lengths.
  const auto words = dict({"a", "b"}, {text(1, 64, "xyzw"), multibinary({8192})});
  struct Case {
    const char* name;
    ts::SpaceSpec spec;
    std::size_t lanes;
  } cases[] = {
      {"image x64 (above)", obs, 64},
      {"image x2 (above)", obs, 2},
      {"image x1 (below: per leaf)", obs, 1},
      {"vec x16 (above)", vec, 16},
      {"vec x15 (below)", vec, 15},
      {"single x16 (one leaf)", single, 16},
      {"single x3", single, 3},
      {"words x8 (above)", words, 8},
      {"words x7 (below)", words, 7},
      {"everything x40", everything(), 40},
      {"empty box beside image x4",
       dict({"e", "image"}, {uniform({0}, DType::Float32, -1, 1), image}), 4},
  };
  // Each of the three encodings is decoded in each of the three modes, nine pairs per case, since
  // sender and receiver may take different paths for the same batch.
  for (const auto& c : cases) {
    const auto lanes = sample_lanes(c.spec, c.lanes, 7);
    std::vector<std::vector<std::string>> encoded;
    for (auto mode : kModes) {
      auto m = tw::encode_batched_partial_values(lanes, c.spec, mode);
      ASSERT_TRUE(m) << c.name << ": " << m.error().to_string();
      encoded.push_back(slabs_of(*m));
      for (auto dmode : kModes) {
        auto back = tw::decode_batched_partial_values(&*m, c.spec, c.lanes, dmode);
        ASSERT_TRUE(back) << c.name << ": " << back.error().to_string();
        EXPECT_EQ(*back, lanes) << c.name;
      }
    }
    // The entries follow the order of kModes, so this compares Auto with Sequential and the next
    // line Sequential with Parallel. Together they show that all three are equal.
    EXPECT_EQ(encoded[0], encoded[1]) << c.name;
    EXPECT_EQ(encoded[1], encoded[2]) << c.name;
  }
}

// Lanes that the direct copy does not cover (a strided view, Discrete
// leaves of bool and float dtypes) give the same slabs as plain ones, on
// both sides of the threshold.
TEST(WireBatch, StridedAndConvertedLeavesMatchPlainOnes) {
  for (std::size_t lanes : {3u, 64u}) {
    const auto spec = tuple({uniform({32, 24}, DType::Float32, -1, 1), discrete(2, 0, DType::Bool),
                             discrete(7, 0, DType::Float32)});
    auto plain = sample_lanes(spec, lanes, 5);
    auto mixed = plain;
    // Lane 2 (and the last lane) carry the transpose of a [24, 32] tensor.
    for (std::size_t lane : {std::size_t{2}, lanes - 1}) {
      // Read from plain and not from mixed: with three lanes both loop values are lane 2, and on
      // the second pass mixed already holds the strided view, whose bytes are not in row order.
      const auto& t = *(*plain[lane].as_tuple())[0].as_tensor();
      ts::Bytes transposed(t.nbytes());
      // Element (r, c) lies at r * 24 + c in the row-major source and is written to c * 32 + r.
      // Element (1, 2), for example, moves from index 26 to index 65, or from byte 104 to byte
      // 260.
      for (std::size_t r = 0; r < 32; ++r)
        for (std::size_t c = 0; c < 24; ++c)
          std::memcpy(&transposed[(c * 32 + r) * 4], t.data() + (r * 24 + c) * 4, 4);
      auto base = tensor_of(DType::Float32, {24, 32}, std::move(transposed));
      // Strides of 1 and 32 elements make the view read (r, c) at r + c * 32, just where the loop
      // above put it. The view therefore equals the plain tensor element by element, though its
      // bytes lie in another order.
      auto view =
          *ts::Tensor::from_storage(base.storage(), DType::Float32, {32, 24}, ts::Shape{1, 32}, 0);
      // Guards the test itself: a contiguous tensor could be copied in one block, and the element
      // by element path would go untested.
      ASSERT_FALSE(view.is_contiguous());
      // A copy of the lane's items is changed and put back, so that plain keeps its contiguous
      // tensors for the comparison.
      auto items = *mixed[lane].as_tuple();
      items[0] = SV::tensor(view);
      mixed[lane] = SV::tuple(std::move(items));
    }
    std::vector<std::string> want;
    for (auto mode : kModes) {
      auto a = tw::encode_batched_partial_values(plain, spec, mode);
      auto b = tw::encode_batched_partial_values(mixed, spec, mode);
      ASSERT_TRUE(a && b);
      // The first mode's slabs become the reference for all later rounds. That ties plain lanes to
      // strided ones and, at the same time, each mode to the others.
      if (want.empty()) want = slabs_of(*a);
      EXPECT_EQ(slabs_of(*a), want) << lanes;
      EXPECT_EQ(slabs_of(*b), want) << lanes;
      auto back = tw::decode_batched_partial_values(&*b, spec, lanes, mode);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, plain);
    }
    // Bool and float Discrete leaves hold the scalar of their dtype.
    const auto& v = *plain[0].as_tuple();
    // Slab 1 holds one byte per lane for the Bool leaf, so byte 0 is lane 0. The Float32 leaf in
    // slab 2 takes four bytes per lane, and its first four are read with memcpy because a string's
    // bytes are not float objects.
    EXPECT_EQ(want[1][0], *v[1].as_discrete() ? 1 : 0);
    float f;
    std::memcpy(&f, want[2].data(), 4);
    EXPECT_EQ(f, static_cast<float>(*v[2].as_discrete()));
  }
}

// One lane (every step of a one-lane endpoint) is written straight into its
// slabs where it can be: each slab is the lane's leaf as the leaf encoder
// gives it (a Text leaf as a batch of one), whichever way the lane is held.
TEST(WireBatch, OneLaneSlabsAreItsLeavesEncoded) {
  const auto strided_spec = uniform({3, 2}, DType::Float32, -1, 1);
  // Six floats, 24 bytes, for the shape {2, 3}. The {3, 2} view with strides 1 and 3 reaches index
  // 2 * 1 + 1 * 3 = 5 at most, the last element, so it stays within the storage.
  auto base = tensor_of(DType::Float32, {2, 3}, ts::Bytes(24, 7));
  const auto strided = SV::tensor(
      *ts::Tensor::from_storage(base.storage(), DType::Float32, {3, 2}, ts::Shape{1, 3}, 0));
  ASSERT_FALSE(strided.as_tensor()->is_contiguous());
  struct Case {
    const char* name;
    ts::SpaceSpec spec;
    std::vector<SV> values;
  };
  const auto bools = tuple(
      {discrete(2, 0, DType::Bool), discrete(7, 0, DType::Float32), discrete(9, -4, DType::Int8)});
  std::vector<Case> cases = {
      {"everything", everything(), sample_lanes(everything(), 4, 11)},
      {"discretes of bool, float and int8 dtypes", bools, sample_lanes(bools, 4, 12)},
      {"a strided view", strided_spec, {strided}},
      {"an empty box", uniform({0}, DType::Float32, -1, 1),
       sample_lanes(uniform({0}, DType::Float32, -1, 1), 1, 13)},
  };
  // The expected slab is rebuilt leaf by leaf instead of being taken from another batch call, so a
  // mistake shared by the batch paths would still show. leaf_specs, flatten_leaves and the message
  // must agree on leaf order, as one index serves all three.
  for (const auto& c : cases) {
    const auto leaves = ts::leaf_specs(c.spec);
    for (const auto& value : c.values) {
      auto m = tw::encode_batched_partial_values(std::span(&value, 1), c.spec);
      ASSERT_TRUE(m) << c.name << ": " << m.error().to_string();
      auto flat = ts::flatten_leaves(c.spec, value);
      ASSERT_TRUE(flat) << c.name;
      ASSERT_EQ(m->leaves_size(), static_cast<int>(leaves.size())) << c.name;
      for (std::size_t i = 0; i < leaves.size(); ++i) {
        std::string want;
        // A Text leaf carries the batch header even when alone: count 1, its length, then its
        // bytes. "hi" would give 8 + 8 + 2 = 18 bytes, and an empty text 16.
        if (const auto* t = (*flat)[i]->as_text()) {
          want = le64(1) + le64(t->size()) + *t;
        } else {
          auto bytes = tw::encode_leaf(*(*flat)[i], *leaves[i]);
          ASSERT_TRUE(bytes) << c.name;
          want.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        }
        EXPECT_EQ(m->leaves(static_cast<int>(i)), want) << c.name << ", leaf " << i;
      }
      auto back = tw::decode_batched_partial_values(&*m, c.spec, 1);
      ASSERT_TRUE(back) << c.name;
      EXPECT_EQ(back->at(0), value) << c.name;
    }
  }
}

// With several failures the error is the first in leaf order, and within a
// column the first in lane order, on every path and every time.
TEST(WireBatch, ParallelErrorsAreTheFirstInOrder) {
  // Encoding: leaf "a" fails in lane 40, leaf "c" in lane 2; "b" is large.
  const auto spec = dict({"a", "b", "c"}, {multibinary({4}), uniform({4096}, DType::Float32, -1, 1),
                                           discrete(5, 0, DType::Uint8)});
  // Starts from 48 valid lanes and then spoils three leaves. The large "b" column between them
  // gives the parallel path real work, so that tasks may finish out of order.
  auto lanes = sample_lanes(spec, 48, 3);
  auto set = [&](std::size_t lane, const char* key, SV v) {
    auto d = *lanes[lane].as_dict();
    d.insert_or_assign(key, std::move(v));
    lanes[lane] = SV::dict(std::move(d));
  };
  set(40, "a", SV::multi_binary({1, 0, 1}));
  set(2, "c", SV::discrete(300));
  set(45, "a", SV::multi_binary({1}));
  // Repeated because the order in which tasks finish can change from run to run. Lane 40 of "a"
  // must win over lane 45, a later lane of the same leaf, and over lane 2 of "c", an earlier lane
  // of a later leaf where 300 does not fit a Uint8.
  for (int round = 0; round < 20; ++round)
    for (auto mode : kModes)
      EXPECT_EQ(encode_failure(lanes, spec, mode),
                std::make_pair(std::string("LengthMismatch"),
                               std::string("batch lane 40 leaf: got 3 bytes, expected stride 4")));

  // Decoding: a float MultiDiscrete column of 32 lanes x 4 KiB goes to the
  // pool lane by lane; lanes 9 and 5 (and 30) carry fractions.
  const auto md = multidiscrete({1024}, std::vector<std::int64_t>(1024, 100), DType::Float32);
  const auto two = tuple({discrete(2, 0, DType::Uint8), md, md});
  std::string column(32 * 4096, '\0');
  // Writes one float at its byte offset in the column: lane 5, element 1000 starts at 5 * 4096 +
  // 4000 = 24,480.
  auto put = [&](std::string& col, std::size_t lane, std::size_t elem, float v) {
    std::memcpy(&col[lane * 4096 + elem * 4], &v, 4);
  };
  std::string clean = column;
  // Each fraction is the lane number plus a half, so the value in the error text tells which lane
  // was reported. Lane 9 is spoiled before lane 5 and at a lower element, yet 5.5 must be named,
  // as lane order decides.
  put(column, 9, 3, 9.5f);
  put(column, 5, 1000, 5.5f);
  put(column, 30, 0, 30.5f);
  // This column, used as the last leaf, is bad in lane 1. When the leaf before it fails in lane 5,
  // that failure must still be the one reported: leaf order comes before lane order.
  std::string later = clean;
  put(later, 1, 0, 1.5f);
  for (int round = 0; round < 20; ++round)
    for (auto mode : kModes) {
      EXPECT_EQ(decode_failure({std::string(32, '\0'), column, later}, two, 32, mode),
                std::make_pair(std::string("DecodeError"),
                               std::string("fractional value 5.5 is not a valid integer")));
      EXPECT_EQ(decode_failure({std::string(32, '\0'), clean, later}, two, 32, mode),
                std::make_pair(std::string("DecodeError"),
                               std::string("fractional value 1.5 is not a valid integer")));
      // A later slab of the wrong length comes after the lanes of earlier
      // leaves, and before nothing else.
      EXPECT_EQ(decode_failure({std::string(32, '\0'), column, clean.substr(1)}, two, 32, mode),
                std::make_pair(std::string("DecodeError"),
                               std::string("fractional value 5.5 is not a valid integer")));
      // With the middle column clean, the short last slab is the first failure. Dropping one byte
      // leaves 131,071 of 32 * 4096 = 131,072.
      EXPECT_EQ(decode_failure({std::string(32, '\0'), clean, clean.substr(1)}, two, 32, mode),
                std::make_pair(std::string("LengthMismatch"),
                               std::string("slab: got 131071 bytes, expected 32 lanes * 4096")));
    }
}

TEST(WireBatch, BoxColumnsDecodeIntoOneAlignedCopy) {
  // The first leaf takes 1,200 bytes per lane and the second 12, one for each of the two layouts
  // checked at the end.
  const auto spec =
      tuple({uniform({300}, DType::Float32, -1, 1), uniform({3}, DType::Float32, -1, 1)});
  const auto lanes = sample_lanes(spec, 5, 9);
  std::vector<SV> back;
  {
    auto m = tw::encode_batched_partial_values(lanes, spec);
    ASSERT_TRUE(m);
    auto r = tw::decode_batched_partial_values(&*m, spec, 5);
    ASSERT_TRUE(r);
    back = std::move(*r);
  }  // the message is gone; the values own their bytes
  EXPECT_EQ(back, lanes);
  // Lane 0's storage is the reference: the large tensors of all five lanes must be windows of this
  // one allocation.
  const auto& first = (*back[0].as_tuple())[0].as_tensor()->storage();
  for (const auto& v : back) {
    const auto* big = (*v.as_tuple())[0].as_tensor();
    const auto* small = (*v.as_tuple())[1].as_tensor();
    EXPECT_TRUE(big->storage().same_as(first));
    // 1,200 is not a multiple of 64 (18 * 64 + 48), so lanes laid end to end would miss this
    // boundary from lane 1 on. It holds only if the decoded copy leaves padding between them. The
    // small lanes need just the four bytes of a float.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big->data()) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small->data()) % 4, 0u);
    EXPECT_TRUE(big->is_contiguous());
  }
  // Small lanes are packed: 5 lanes of 12 bytes in 60.
  EXPECT_EQ((*back[0].as_tuple())[1].as_tensor()->storage().size(), 60u);
}

// A received message decoded by taking its slabs over: the same values as
// the copying decode on every path, with each large Box lane a window of the
// received bytes (nothing copied) that outlives the message; small slabs,
// other kinds and an unaligned lane start are decoded as before.
TEST(WireBatch, TakenSlabsBecomeTheLanesStorage) {
  const auto image =
      built(ts::BoxSpaceBuilder{{84, 84, 3}, ts::IntUniformBounds{0, 255}, DType::Uint8}.build());
  // Only the first leaf, 1,200 bytes per lane, is to be viewed. The two doubles are a Box as well
  // but just 16 bytes per lane, and the other two kinds do not decode to tensors over the slab.
  const auto mixed = tuple({uniform({300}, DType::Float32, -1, 1), discrete(5),
                            uniform({2}, DType::Float64, -1, 1), text(1, 8)});
  struct Case {
    const char* name;
    ts::SpaceSpec spec;
    std::size_t lanes;
    std::vector<bool> viewed;  // by leaf: lanes are windows of the slab
  };
  const Case cases[] = {
      {"16 image lanes", image, 16, {true}},
      {"one image lane", image, 1, {true}},
      {"mixed leaves", mixed, 5, {true, false, false, false}},
  };
  for (const auto& c : cases) {
    for (Parallelism mode : kModes) {
      SCOPED_TRACE(c.name);
      const auto lanes = sample_lanes(c.spec, c.lanes, 4);
      auto m = tw::encode_batched_partial_values(lanes, c.spec);
      ASSERT_TRUE(m);
      // The copying decode runs first and leaves the message whole, so it gives a reference for
      // the same bytes and mode.
      auto copied = tw::decode_batched_partial_values(&*m, c.spec, c.lanes, mode);
      ASSERT_TRUE(copied);
      std::vector<const std::uint8_t*> received;
      for (const auto& slab : m->leaves())
        received.push_back(reinterpret_cast<const std::uint8_t*>(slab.data()));
      std::vector<SV> taken;
      {
        // Taking empties the message, so it works on a copy. The copy is destroyed at the end of
        // this block, before the values are read, so they must own whatever bytes they point to.
        auto msg = std::make_unique<tovrel::pb::spaces::SpaceValue>(*m);
        received.clear();
        // The addresses have to come from the copy, since it has strings of its own, and must be
        // noted before the call below removes them.
        for (const auto& slab : msg->leaves())
          received.push_back(reinterpret_cast<const std::uint8_t*>(slab.data()));
        auto r = tw::take_batched_partial_values(msg.get(), c.spec, c.lanes, mode);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(msg->leaves_size(), 0);
        taken = std::move(*r);
      }  // the message is gone
      EXPECT_EQ(taken, *copied);
      EXPECT_EQ(taken, lanes);
      for (std::size_t lane = 0; lane < c.lanes; ++lane) {
        auto flat = ts::flatten_leaves(c.spec, taken[lane]);
        ASSERT_TRUE(flat);
        for (std::size_t leaf = 0; leaf < c.viewed.size(); ++leaf) {
          const ts::Tensor* t = (*flat)[leaf]->as_tensor();
          if (!c.viewed[leaf]) {
            // Discrete and Text leaves give no tensor and are covered by the value comparison
            // above. A small Box must not point at its place in the received slab.
            if (t) {
              EXPECT_NE(t->data(), received[leaf] + lane * t->nbytes());
            }
            continue;
          }
          ASSERT_NE(t, nullptr);
          // Lane 2 of the 300-float leaf, for example, must start 2,400 bytes into the received
          // slab. A copy would have equal values but another address.
          EXPECT_EQ(t->data(), received[leaf] + lane * t->nbytes()) << "lane " << lane;
        }
      }
    }
  }
}

// A pool gives the smallest kept buffer that fits and is at most twice the
// length asked for (what it is taken for may be kept long), else a new one.
TEST(SlabPool, GivesTheSmallestKeptBufferThatFitsWithinTwiceTheLength) {
  constexpr std::size_t kKiB = 1024;
  struct Case {
    const char* what;
    std::size_t len;
    std::size_t capacity;  // of the buffer given, 0: a new one
  };
  // The pool is filled with buffers of 64, 256 and 1024 KiB. For 40 KiB the 64 one fits and is
  // under 80. For 128 KiB the 256 one is exactly twice and still allowed, while for 127 KiB the
  // limit is 254, so a new buffer is made. For 8 KiB even the smallest is far over 16.
  const Case cases[] = {
      {"exact fit", 64 * kKiB, 64 * kKiB},
      {"the smallest that fits", 40 * kKiB, 64 * kKiB},
      {"twice the length", 128 * kKiB, 256 * kKiB},
      {"just over twice the length", 127 * kKiB, 0},
      {"larger than every kept one", 2048 * kKiB, 0},
      {"small lengths never come from the pool", 8 * kKiB, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new pool for each case, because take() removes a buffer and would change what the next
    // case finds.
    tw::SlabPool pool;
    std::vector<const char*> kept;
    for (std::size_t cap : {64 * kKiB, 256 * kKiB, 1024 * kKiB}) {
      std::string b;
      b.reserve(cap);
      // Moving a string of this size hands over its heap buffer, so the address noted before the
      // move still identifies the buffer inside the pool.
      kept.push_back(b.data());
      pool.give(std::move(b));
    }
    ASSERT_EQ(pool.kept(), 3u);
    const std::string got = pool.take(c.len);
    EXPECT_GE(got.capacity(), c.len);
    if (c.capacity == 0) {
      EXPECT_EQ(pool.kept(), 3u);
      for (const char* p : kept) EXPECT_NE(got.data(), p);
    } else {
      EXPECT_EQ(pool.kept(), 2u);
      // reserve() may allocate more than asked, so the capacity is checked as a range. The kept
      // sizes are four times apart, so a range from one size up to twice that size still tells
      // them apart.
      EXPECT_GE(got.capacity(), c.capacity);
      EXPECT_LT(got.capacity(), 2 * c.capacity);
    }
  }
}

// Encoding lanes that are given up: a Box batch that is, lane after lane,
// the whole of one adopted string held by nothing else is sent as that
// string (no copy, and a pool's buffer is not given back while the message
// has it); any other batch is copied. The message is the same either way,
// failures included.
TEST(WireBatch, GivenUpLanesOfOneWholeStringBecomeTheSlab) {
  const auto image =
      built(ts::BoxSpaceBuilder{{84, 84, 3}, ts::IntUniformBounds{0, 255}, DType::Uint8}.build());
  const auto floats = uniform({300}, DType::Float32, -1, 1);
  auto pool = std::make_shared<tw::SlabPool>();
  enum class Source { String, PoolString, Vector, Aligned };
  // Each field after the source spoils one condition for sending the string itself, and its
  // default leaves that condition met. taken is the expected outcome and is false unless a case
  // sets it.
  struct Case {
    const char* name;
    const ts::SpaceSpec* spec;
    std::size_t lanes;
    Source source;
    std::size_t lead = 0, tail = 0;    // bytes before the first lane, after the last
    bool reversed = false;             // lanes in the other order
    bool shared = false;               // another handle kept elsewhere
    DType dtype = DType::Unspecified;  // the lanes' dtype, when not the space's
    bool taken = false;
  };
  const Case cases[] = {
      {"16 image lanes", &image, 16, Source::String, 0, 0, false, false, DType::Unspecified, true},
      {"pool's buffer", &image, 16, Source::PoolString, 0, 0, false, false, DType::Unspecified,
       true},
      {"one lane", &floats, 1, Source::String, 0, 0, false, false, DType::Unspecified, true},
      {"float lanes", &floats, 20, Source::String, 0, 0, false, false, DType::Unspecified, true},
      {"held elsewhere too", &image, 16, Source::String, 0, 0, false, true},
      {"lanes reversed", &image, 16, Source::String, 0, 0, true},
      {"bytes before", &floats, 20, Source::String, 4, 0},
      {"bytes after", &floats, 20, Source::String, 0, 4},
      {"adopted vector", &image, 16, Source::Vector},
      {"aligned copy", &image, 16, Source::Aligned},
      {"lanes of another dtype", &floats, 20, Source::String, 0, 0, false, false, DType::Int32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ts::SpaceSpec& spec = *c.spec;
    const DType dtype = c.dtype == DType::Unspecified ? spec.dtype : c.dtype;
    const auto stride = static_cast<std::size_t>(*tw::leaf_stride(spec));
    // Extra bytes at either end make the lanes less than the whole string. The "bytes before" case
    // has 4 + 20 * 1200 = 24,004 bytes, with lane 0 starting at byte 4.
    const std::size_t len = c.lead + c.lanes * stride + c.tail;
    std::string bytes = c.source == Source::PoolString ? pool->take(len) : std::string();
    // Appending counts on take() handing out an empty string with room for len bytes. The shifted
    // term keeps the pattern from repeating each 256 bytes, so lanes read from a wrong offset are
    // likely to differ.
    for (std::size_t i = 0; i < len; ++i) bytes.push_back(static_cast<char>(i * 7 + (i >> 8)));
    // Read after the last push_back, since a growing string may move its buffer. Adopting the
    // string below keeps this address.
    const auto* where = reinterpret_cast<const std::uint8_t*>(bytes.data());
    ts::Storage storage;
    switch (c.source) {
      case Source::String:
        storage = ts::Storage::adopt(std::move(bytes));
        break;
      case Source::PoolString:
        storage = ts::Storage::adopt(std::move(bytes), pool);
        break;
      case Source::Vector:
        storage = ts::Storage::adopt(ts::Bytes(bytes.begin(), bytes.end()));
        break;
      case Source::Aligned:
        storage = ts::Storage::from_slice(
            ts::ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        break;
    }
    // The vector and the aligned copy hold the bytes in a buffer of their own, so the address to
    // compare with has to be read again from the storage.
    if (c.source != Source::String && c.source != Source::PoolString) where = storage.data();
    std::vector<SV> lanes;
    for (std::size_t j = 0; j < c.lanes; ++j) {
      // Reversed, lane 0 of 16 is window 15 and lane 15 is window 0. The windows still cover the
      // whole string, but not in lane order, so the string cannot stand as the slab.
      const std::size_t k = c.reversed ? c.lanes - 1 - j : j;
      auto t =
          ts::Tensor::from_storage(storage, dtype, spec.shape, std::nullopt, c.lead + k * stride);
      ASSERT_TRUE(t) << t.error().to_string();
      lanes.push_back(SV::tensor(std::move(*t)));
    }
    std::optional<ts::Storage> elsewhere;
    if (c.shared) elsewhere = storage;
    // Drops the test's own handle so that the lanes are the only holders. Without this line each
    // case would count as held elsewhere and no string could be taken over.
    storage = ts::Storage();
    // What copying the lanes gives (the lanes are not given up there).
    std::string expected;
    {
      auto m = tw::encode_batched_partial_values(lanes, spec);
      // Success and failure are both turned into a string, so one comparison covers them. This has
      // to run before the lanes are moved into the taking encoder.
      expected = m ? m->SerializeAsString() : "error: " + m.error().to_string();
    }
    const std::size_t kept = pool->kept();
    auto m = tw::encode_taken_batched_partial_values(std::move(lanes), spec);
    ASSERT_EQ(m ? m->SerializeAsString() : "error: " + m.error().to_string(), expected);
    if (!m) continue;
    ASSERT_EQ(m->leaves_size(), 1);
    // Compares addresses, as the bytes are already known to be equal: the slab starts where the
    // string did only if the string itself went into the message.
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(m->leaves(0).data()) == where, c.taken);
    // The message is still alive here, so a pool buffer that it took over must not have returned
    // to the pool.
    EXPECT_EQ(pool->kept(), kept);
    if (elsewhere) {
      EXPECT_EQ(elsewhere->data(), where);  // still there, as it was
      EXPECT_EQ(elsewhere->size(), len);
    }
  }
}

// The same for the Box leaves of Dict and Tuple batches: each leaf whose
// column is the whole of one adopted string held by nothing else is sent as
// that string, the other leaves are encoded as the copying encoder would; the
// message is the same either way, failures included.
TEST(WireBatch, GivenUpLeavesOfDictsAndTuplesBecomeTheirSlabs) {
  const auto image =
      built(ts::BoxSpaceBuilder{{84, 84, 3}, ts::IntUniformBounds{0, 255}, DType::Uint8}.build());
  const auto floats = uniform({300}, DType::Float32, -1, 1);
  const auto obs = dict({"image", "step"}, {image, discrete(9)});
  const auto pair = tuple({floats, image});
  const auto nested = dict({"agent", "words"}, {tuple({discrete(3), image}), text(1, 6)});
  // Eight lanes make 9,600 bytes, and although they are the whole of one adopted string, the table
  // expects a copy.
  const auto small = dict({"v"}, {floats});  // 8 lanes of 1,200 bytes: under a large slab
  using Leaf = SV& (*)(SV&);
  // Each accessor returns a reference into the lane, so assigning through it replaces that leaf in
  // place. Lambdas without captures convert to plain function pointers, which lets a null pointer
  // in the table mean that no leaf is broken.
  const Leaf dict_image = [](SV& v) -> SV& { return std::get<ts::ValueDict>(v.value).at("image"); };
  const Leaf dict_step = [](SV& v) -> SV& { return std::get<ts::ValueDict>(v.value).at("step"); };
  const Leaf dict_v = [](SV& v) -> SV& { return std::get<ts::ValueDict>(v.value).at("v"); };
  const Leaf first = [](SV& v) -> SV& { return std::get<ts::ValueTuple>(v.value)[0]; };
  const Leaf second = [](SV& v) -> SV& { return std::get<ts::ValueTuple>(v.value)[1]; };
  const Leaf agent_image = [](SV& v) -> SV& {
    return std::get<ts::ValueTuple>(std::get<ts::ValueDict>(v.value).at("agent").value)[1];
  };
  struct Case {
    const char* name;
    const ts::SpaceSpec* spec;
    std::vector<Leaf> whole;  // leaves made windows of one adopted string each
    std::vector<bool> taken;  // per leaf in structural order: sent as that string
    bool shared = false;      // the first string also held elsewhere
    Leaf broken = nullptr;    // a leaf given a value of the wrong kind
  };
  // The taken flags follow the order of the slabs. The nested space flattens to the discrete, the
  // image and the words, so only the middle flag is set there. A broken leaf leaves no message to
  // look at, so its flags are not read.
  const Case cases[] = {
      {"dict: image and a discrete", &obs, {dict_image}, {true, false}},
      {"tuple: two whole strings", &pair, {first, second}, {true, true}},
      {"nested in a tuple inside a dict", &nested, {agent_image}, {false, true, false}},
      {"image held elsewhere too", &obs, {dict_image}, {false, false}, true},
      {"another leaf that cannot be encoded", &obs, {dict_image}, {false, false}, false, dict_step},
      {"no whole string", &obs, {}, {false, false}},
      {"only small leaves", &small, {dict_v}, {false}},
  };
  constexpr std::size_t kLanes = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All leaves start out sampled and valid; only those listed in whole are then replaced by
    // windows of an adopted string.
    auto lanes = sample_lanes(*c.spec, kLanes, 21);
    std::vector<const std::uint8_t*> where;
    std::optional<ts::Storage> elsewhere;
    for (Leaf leaf : c.whole) {
      const ts::SpaceSpec* leaf_spec = nullptr;
      {
        SV probe = lanes[0];
        const ts::Tensor* t = leaf(probe).as_tensor();
        ASSERT_NE(t, nullptr);
        // The accessor does not say which space it leads to, so the dtype of the sampled leaf
        // decides: the image is Uint8 and the other Box is Float32. A Box of another kind in the
        // table would need a further branch here.
        leaf_spec = t->dtype() == DType::Uint8 ? &image : &floats;
      }
      const auto stride = static_cast<std::size_t>(*tw::leaf_stride(*leaf_spec));
      std::string bytes;
      for (std::size_t i = 0; i < kLanes * stride; ++i)
        bytes.push_back(static_cast<char>(i * 5 + (i >> 9)));
      where.push_back(reinterpret_cast<const std::uint8_t*>(bytes.data()));
      // This handle lives for one pass of the loop, so afterwards just the lanes hold the string,
      // unless the shared case below keeps a second handle.
      auto storage = ts::Storage::adopt(std::move(bytes));
      for (std::size_t j = 0; j < kLanes; ++j) {
        auto t = ts::Tensor::from_storage(storage, leaf_spec->dtype, leaf_spec->shape, std::nullopt,
                                          j * stride);
        ASSERT_TRUE(t) << t.error().to_string();
        leaf(lanes[j]) = SV::tensor(std::move(*t));
      }
      if (c.shared && !elsewhere) elsewhere = storage;
    }
    // Breaks lane 4 of 8, in the middle of the batch, by putting a text where a number belongs.
    // The taking encoder must then give the same error as the copying one, even though another
    // leaf could have been taken over.
    if (c.broken != nullptr) c.broken(lanes[kLanes / 2]) = SV::text("not a number");
    std::string expected;
    {
      auto m = tw::encode_batched_partial_values(lanes, *c.spec);
      expected = m ? m->SerializeAsString() : "error: " + m.error().to_string();
    }
    auto m = tw::encode_taken_batched_partial_values(std::move(lanes), *c.spec);
    ASSERT_EQ(m ? m->SerializeAsString() : "error: " + m.error().to_string(), expected);
    EXPECT_EQ(m.has_value(), c.broken == nullptr);
    if (!m) continue;
    ASSERT_EQ(static_cast<std::size_t>(m->leaves_size()), c.taken.size());
    for (std::size_t i = 0; i < c.taken.size(); ++i) {
      const auto* data =
          reinterpret_cast<const std::uint8_t*>(m->leaves(static_cast<int>(i)).data());
      // The slab may match any of the adopted strings here. That each one landed on the right leaf
      // follows from the message being equal to the copied one.
      EXPECT_EQ(std::find(where.begin(), where.end(), data) != where.end(), c.taken[i])
          << "leaf " << i;
    }
    if (elsewhere) {
      EXPECT_EQ(elsewhere->data(), where.front());  // still there, as it was
    }
  }
}

// A slab whose start does not fall on its elements' width (bytes handed in
// from elsewhere) is copied, not viewed: the values read the same.
TEST(WireBatch, MisalignedSlabsAreCopiedNotViewed) {
  const auto spec = uniform({400}, DType::Float32, -1, 1);
  const auto lanes = sample_lanes(spec, 3, 6);
  auto m = tw::encode_batched_partial_values(lanes, spec);
  ASSERT_TRUE(m);
  // One extra byte in front puts the floats at an odd offset. The buffer itself starts on an
  // aligned address, so the slab that begins at its second byte cannot fall on a four-byte
  // boundary.
  std::string shifted = " " + m->leaves(0);
  auto owner = ts::Storage::adopt(std::move(shifted));
  const ts::ByteSpan slab = owner.as_slice().subspan(1);
  // One entry per slab. Naming an owner offers the decoder the chance to keep windows of it, so a
  // copy here comes from the alignment and not from the lack of an owner.
  const std::optional<ts::Storage> owners[] = {owner};
  auto r = tw::decode_leaf_slab(std::span(&slab, 1), spec, 3, Parallelism::Auto, owners);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, lanes);
  for (const auto& v : *r) EXPECT_FALSE(v.as_tensor()->storage().same_as(owner));
}

// One slab decoded on its own gives each lane's value of that leaf, on
// every path; a slab of the wrong length is refused as a whole.
TEST(WireBatch, OneColumnDecodesToTheLanesLeaves) {
  const auto image =
      built(ts::BoxSpaceBuilder{{84, 84, 3}, ts::IntUniformBounds{0, 255}, DType::Uint8}.build());
  // The first pair covers the kinds and dtypes with 17 lanes, the second a large image column of 8
  // * 21,168 = 169,344 bytes beside a small one.
  for (const auto& [spec, n] :
       {std::pair{everything(), std::size_t{17}},
        std::pair{dict({"image", "step"}, {image, discrete(9)}), std::size_t{8}}}) {
    const auto lanes = sample_lanes(spec, n, 11);
    auto m = tw::encode_batched_partial_values(lanes, spec);
    ASSERT_TRUE(m);
    const auto leaves = ts::leaf_specs(spec);
    // Indexed by lane, then by leaf, while the slabs go by leaf, then by lane. The pointers lead
    // into lanes, which must stay alive and unchanged as long as they are used.
    std::vector<std::vector<const SV*>> flat(n);
    for (std::size_t j = 0; j < n; ++j) ASSERT_TRUE(ts::flatten_into(spec, lanes[j], flat[j]));
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      const std::string& slab = m->leaves(static_cast<int>(i));
      for (auto mode : kModes) {
        auto column = tw::decode_leaf_column(
            ts::ByteSpan(reinterpret_cast<const std::uint8_t*>(slab.data()), slab.size()),
            *leaves[i], n, mode);
        ASSERT_TRUE(column) << i << ": " << column.error().to_string();
        ASSERT_EQ(column->size(), n);
        for (std::size_t j = 0; j < n; ++j)
          EXPECT_EQ((*column)[j], *flat[j][i]) << "leaf " << i << " lane " << j;
      }
    }
  }
  // One byte less than three int64 values. The length is checked for the whole slab, so the two
  // complete values in it are not returned.
  const std::string short_slab(23, '\0');
  auto r = tw::decode_leaf_column(
      ts::ByteSpan(reinterpret_cast<const std::uint8_t*>(short_slab.data()), short_slab.size()),
      discrete(9), 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(parts(r.error()),
            std::make_pair(std::string("LengthMismatch"),
                           std::string("slab: got 23 bytes, expected 3 lanes * 8")));
}

TEST(WireBatch, EveryTruncationOfAValidBatchIsRefused) {
  const auto spec = everything();
  const auto lanes = sample_lanes(spec, 3, 11);
  auto m = tw::encode_batched_partial_values(lanes, spec);
  ASSERT_TRUE(m);
  const auto slabs = slabs_of(*m);
  for (std::size_t i = 0; i < slabs.size(); ++i) {
    // Cuts from one byte up to the whole slab, so an empty slab is tried as well. The other slabs
    // stay intact, which leaves the shortened one as the only cause of an error.
    for (std::size_t cut = 1; cut <= slabs[i].size(); ++cut) {
      auto shorter = slabs;
      shorter[i].resize(slabs[i].size() - cut);
      auto [variant, text] = decode_failure(shorter, spec, 3);
      // Either kind is accepted because a cut can be noticed at different points: as a wrong total
      // length in a fixed slab, or within the header or the body of a Text slab.
      EXPECT_TRUE(variant == "LengthMismatch" || variant == "DecodeError")
          << "slab " << i << " cut " << cut << ": " << text;
    }
    auto longer = slabs;
    // One zero byte too many must be refused too. Otherwise the surplus would be dropped without
    // notice.
    longer[i].push_back('\0');
    EXPECT_NE(decode_failure(longer, spec, 3).first, "ok") << "slab " << i;
  }
  // Slabs for three lanes offered as two. The bytes are valid in themselves, so only the
  // comparison with the caller's count can refuse them.
  EXPECT_NE(decode_failure(slabs, spec, 2).first, "ok") << "lane count";
}

}  // namespace
