// Value leaves: bytes per kind and dtype, checks on arrival, strides, the
// zero-copy path for tensors and the render conversions.
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tovrel/grpc/wire/interaction.hpp"
#include "tovrel/grpc/wire/leaves.hpp"
#include "tovrel/grpc/wire/scalars.hpp"
#include "tovrel/proto/pb.hpp"

#include "wire_helpers.hpp"

namespace {
using namespace wire_helpers;
namespace tw = tovrel::rpc::wire;
using ts::DType;
using SV = ts::SpaceValue;

// Checks the codec that turns one space value into raw bytes and back, steered by a specification
// that gives its kind, shape and dtype. Values go through `leaf` when only the bytes matter, and
// straight to the encoder when a test looks at the storage behind them or at the error. Many
// expected bytes are written out as literals, so that matching mistakes in encoder and decoder
// cannot cancel out. Failing calls are gathered in a table and compared as variant and text
// through `parts`. The last test covers render requests and results as protobuf messages. The
// tests share no state and can run in any order.
ts::Tensor tensor(DType d, ts::Shape shape, ts::Bytes data) {
  // The result is unwrapped without a check, so the length of the data has to fit: {2, 3} of
  // Float32 goes with 24 bytes.
  return *ts::Tensor::from_vec(std::move(data), d, std::move(shape));
}

// Encodes a value that is expected to succeed and copies the bytes out, so they outlive the
// encoded result and compare as a plain vector.
ts::Bytes leaf(const SV& v, const ts::SpaceSpec& s) {
  auto r = tw::encode_leaf(v, s);
  // EXPECT, because a fatal ASSERT cannot be used in a function that returns a value. The streamed
  // error is evaluated only on failure, when there is one.
  EXPECT_TRUE(r) << r.error().to_string();
  // The failure is already recorded; returning empty bytes avoids reading a result that holds
  // none.
  if (!r) return {};
  return ts::Bytes(r->span().begin(), r->span().end());
}

TEST(WireLeaves, ContiguousTensorSharesStorageAndViewsAreGathered) {
  ts::Bytes data(24);
  // Each byte holds its own index, so the output shows which storage position it was read from.
  for (std::size_t i = 0; i < 24; ++i) data[i] = static_cast<std::uint8_t>(i);
  auto t = tensor(DType::Float32, {2, 3}, data);
  auto r = tw::encode_leaf(SV::tensor(t), uniform({2, 3}, DType::Float32, 0, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 24u);
  EXPECT_TRUE(r->is_shared());
  // The same address shows that nothing was copied, and the same owner that the encoded bytes
  // refer to the tensor's own storage.
  EXPECT_EQ(r->data(), t.data());
  EXPECT_EQ(r->owner(), t.storage().owner());

  // The transpose of t, as a strided view of the same storage.
  auto view = *ts::Tensor::from_storage(t.storage(), DType::Float32, {3, 2}, ts::Shape{1, 3}, 0);
  // Strides {1, 3} count elements: (row, col) sits at row + 3 * col. Neighbours in the view are
  // not neighbours in storage, so the bytes have to be collected into a new buffer.
  auto g = tw::encode_leaf(SV::tensor(view), uniform({3, 2}, DType::Float32, 0, 1));
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->is_shared());
  ts::Bytes want;
  // Row-major order of the view. Row 0 takes elements 0 and 3, so the output starts with bytes
  // 0-3, then 12-15, then 4-7.
  for (int row : {0, 1, 2})
    for (int col : {0, 1})
      for (int b = 0; b < 4; ++b)
        want.push_back(static_cast<std::uint8_t>((col * 3 + row) * 4 + b));
  EXPECT_EQ(ts::Bytes(g->span().begin(), g->span().end()), want);
  // A window past the start of the storage keeps its offset.
  auto tail = *ts::Tensor::from_storage(t.storage(), DType::Float32, {3}, std::nullopt, 12);
  // The offset 12 is in bytes: it skips three floats and leaves elements 3 to 5, bytes 12 to 23.
  auto w = tw::encode_leaf(SV::tensor(tail), uniform({3}, DType::Float32, 0, 1));
  ASSERT_TRUE(w);
  EXPECT_EQ(ts::Bytes(w->span().begin(), w->span().end()),
            ts::Bytes(data.begin() + 12, data.end()));
}

TEST(WireLeaves, EveryDtypeRoundTripsAsBoxAndDiscrete) {
  for (DType d : ts::kAllDTypes) {
    const std::size_t w = ts::element_size(d);
    ts::Bytes data(w * 6);
    // The factor is odd, so the values modulo 256 do not repeat within these short buffers (1, 38,
    // 75, ...), and a swapped or shifted byte shows.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 1);
    // Bool elements are kept to 0 and 1; the pattern becomes 1, 0, 1, 0 and so on.
    if (d == DType::Bool)
      for (auto& b : data) b &= 1;
    auto spec = box({2, 3}, d);
    const SV v = SV::tensor(tensor(d, {2, 3}, data));
    auto bytes = leaf(v, spec);
    EXPECT_EQ(bytes, data) << ts::dtype_name(d);
    auto back = tw::decode_leaf(bytes, spec);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, v);
    // The decoded tensor has to start on a 64-byte boundary, which the buffer of an ordinary
    // vector does not promise.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(back->as_tensor()->data()) % 64, 0u);

    // The integer 1 exists in every dtype, Bool included, so one value serves the whole loop. The
    // leaf takes exactly one element.
    auto dspec = discrete(3, 0, d);
    auto dbytes = leaf(SV::discrete(1), dspec);
    EXPECT_EQ(dbytes.size(), w);
    auto dback = tw::decode_leaf(dbytes, dspec);
    ASSERT_TRUE(dback) << ts::dtype_name(d) << ": " << dback.error().to_string();
    EXPECT_EQ(*dback, SV::discrete(1));
  }
}

TEST(WireLeaves, OtherKindsRoundTrip) {
  // The codec asks whether an integer fits the dtype, not whether it belongs to the space: -3 is
  // no choice out of 5 but fits Int16, so it makes the trip.
  const std::pair<SV, ts::SpaceSpec> cases[] = {
      {SV::multi_binary(bytes({1, 0, 1, 1, 0, 0})), multibinary({2, 3})},
      {SV::multi_discrete({0, 4, -3}), multidiscrete({3}, {5, 5, 5}, DType::Int16)},
      {SV::multi_discrete({7, 1}), multidiscrete({2}, {9, 2}, DType::Uint8)},
      {SV::text("päß ✓"), text(1, 10)},
      {SV::text(""), text(1, 10)},
  };
  for (const auto& [v, spec] : cases) {
    auto back = tw::decode_leaf(leaf(v, spec), spec);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, v);
  }
  // Pins the bytes themselves, which a round trip cannot: two bytes per Int16, low byte first,
  // with -1 in two's complement as FF FF.
  EXPECT_EQ(leaf(SV::multi_discrete({1, -1}), multidiscrete({2}, {2, 2}, DType::Int16)),
            bytes({1, 0, 0xFF, 0xFF}));
  EXPECT_EQ(leaf(SV::discrete(255), discrete(256, 0, DType::Uint8)), bytes({0xFF}));
}

// One row of the failure table. The call has already run when the row is built, so the loop only
// compares; `variant` and `text` are the two halves that `parts` returns.
struct Failure {
  const char* name;
  tw::WireResult<int> result;
  std::string variant, text;
};

// Reduces a result to success or error, so that encode, decode and stride calls with different
// value types fit one column. A success becomes 0, which the loop then reports as a missing
// failure.
template <class T>
tw::WireResult<int> drop(const tw::WireResult<T>& r) {
  if (r) return 0;
  return tl::unexpected(r.error());
}

// Covers encoding, decoding and strides. In the UTF-8 rows the index is where the bad sequence
// starts: E2 9C after 'a' opens a three-byte character that never ends, hence index 1, while ED A0
// 80 after 'a' and 'b' would be a surrogate, hence index 2.
TEST(WireLeaves, FailuresNameTheLeaf) {
  const auto f32 = tensor(DType::Float32, {2, 3}, ts::Bytes(24));
  // Little-endian 2^63, one more than a signed 64-bit integer can hold. Read as signed it is
  // -2^63, the number that the error text shows.
  const std::uint8_t two63[] = {0, 0, 0, 0, 0, 0, 0, 0x80};
  float f25 = 2.5f;
  ts::Bytes f25b(4);
  std::memcpy(f25b.data(), &f25, 4);
  // 1e19 is finite and whole, so it passes the checks that stop infinity and 2.5, and fails only
  // because it exceeds 2^63, about 9.22e18.
  double inf = INFINITY, big = 1e19;
  ts::Bytes infb(8), bigb(8);
  std::memcpy(infb.data(), &inf, 8);
  std::memcpy(bigb.data(), &big, 8);

  // Some rows separate checks that are easily confused. Shapes {2, 3} and {3, 2} need the same 24
  // bytes, so the shape itself must be compared. For strides, 2^62 * 4 already overflows the
  // element count, while 2^61 * 2 is a valid count that overflows only when multiplied by the 8
  // bytes of a Float64.
  const Failure cases[] = {
      {"box dtype", drop(tw::encode_leaf(SV::tensor(f32), box({2, 3}, DType::Float64))),
       "EncodeError", "box leaf Float32[2, 3] does not match spec Float64[2, 3]"},
      {"box shape", drop(tw::encode_leaf(SV::tensor(f32), box({3, 2}, DType::Float32))),
       "EncodeError", "box leaf Float32[2, 3] does not match spec Float32[3, 2]"},
      {"dict leaf", drop(tw::encode_leaf(SV::dict({}), dict({}, {}))), "EncodeError",
       "value kind did not match leaf space Dict"},
      {"variant", drop(tw::encode_leaf(SV::discrete(1), text(1, 2))), "EncodeError",
       "value kind did not match leaf space Text"},
      {"no kind", drop(tw::encode_leaf(SV::discrete(1), ts::SpaceSpec{})), "EncodeError",
       "value kind did not match leaf space Unspecified"},
      {"discrete range", drop(tw::encode_leaf(SV::discrete(300), discrete(2, 0, DType::Uint8))),
       "OutOfRange", "value 300 is out of range for Uint8"},
      {"multidiscrete range",
       drop(tw::encode_leaf(SV::multi_discrete({1, -1}), multidiscrete({2}, {2, 2}, DType::Uint8))),
       "OutOfRange", "value -1 is out of range for Uint8"},
      {"unspecified ints",
       drop(tw::encode_int_sequence(std::vector<std::int64_t>{1}, DType::Unspecified)),
       "EncodeError", "unsupported scalar encoding for dtype Unspecified"},
      {"discrete length", drop(tw::decode_leaf(bytes({1, 2, 3, 4}), discrete(2))), "LengthMismatch",
       "discrete leaf: got 4 bytes, expected 8"},
      {"discrete 2^63", drop(tw::decode_leaf(two63, discrete(2, 0, DType::Uint64))), "OutOfRange",
       "value -9223372036854775808 is out of range for Uint64"},
      {"fractional", drop(tw::decode_leaf(f25b, discrete(5, 0, DType::Float32))), "DecodeError",
       "fractional value 2.5 is not a valid integer"},
      {"non-finite", drop(tw::decode_leaf(infb, discrete(5, 0, DType::Float64))), "DecodeError",
       "non-finite value inf is not a valid integer"},
      {"beyond i64", drop(tw::decode_leaf(bigb, discrete(5, 0, DType::Float64))), "DecodeError",
       "value 10000000000000000000 is out of range for a 64-bit integer"},
      {"unspecified discrete", drop(tw::decode_leaf({}, discrete(5, 0, DType::Unspecified))),
       "DecodeError", "cannot decode scalar bytes with unspecified dtype"},
      {"multibinary length", drop(tw::decode_leaf(bytes({1, 0}), multibinary({3}))),
       "LengthMismatch", "multibinary leaf: got 2 bytes, expected 3"},
      {"multibinary numel", drop(tw::decode_leaf(bytes({1}), multibinary({-1}))), "DecodeError",
       "no fixed numel for MultiBinary"},
      {"multidiscrete length",
       drop(tw::decode_leaf(bytes({1, 2, 3}), multidiscrete({2}, {4, 4}, DType::Int16))),
       "LengthMismatch", "multidiscrete leaf: got 3 bytes, expected 4"},
      {"utf8", drop(tw::decode_leaf(bytes({0xFF, 0xFE}), text(1, 4))), "DecodeError",
       "text payload is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"utf8 truncated", drop(tw::decode_leaf(bytes({'a', 0xE2, 0x9C}), text(1, 4))), "DecodeError",
       "text payload is not valid UTF-8: incomplete utf-8 byte sequence from index 1"},
      {"utf8 surrogate", drop(tw::decode_leaf(bytes({'a', 'b', 0xED, 0xA0, 0x80}), text(1, 4))),
       "DecodeError",
       "text payload is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"box payload", drop(tw::decode_leaf(ts::Bytes(8), box({3}, DType::Float32))), "DecodeError",
       "invalid box payload: data is 8 bytes but shape and dtype require exactly 12"},
      {"composite", drop(tw::decode_leaf({}, tuple({}))), "DecodeError",
       "not a fundamental leaf: Tuple"},
      {"stride text", drop(tw::leaf_stride(text(1, 2))), "DecodeError", "no fixed numel for Text"},
      {"stride dict", drop(tw::leaf_stride(dict({}, {}))), "DecodeError",
       "no fixed numel for Dict"},
      {"stride numel", drop(tw::leaf_stride(box({1LL << 62, 4}, DType::Uint8))), "DecodeError",
       "no fixed numel for Box"},
      {"stride overflow", drop(tw::leaf_stride(box({1LL << 61, 2}, DType::Float64))), "DecodeError",
       "leaf stride overflow"},
  };
  for (const auto& c : cases) {
    // Fatal, because the next line reads the error, which a success does not have.
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(parts(c.result.error()), std::make_pair(c.variant, c.text)) << c.name;
  }
}

TEST(WireLeaves, DiscreteLeavesOfEveryDtypeMatchAReferenceEncoder) {
  // Golden bytes of an independent encoder (little-endian, the integer converted to the float
  // dtypes through a double, half precision with round-to-odd then ties to even), and what
  // decoding those bytes gives back: the integer, or the error of a float that is none.
  struct Row {
    DType dtype;
    std::int64_t value;
    // Two lowercase digits per byte in wire order, so the half 0x6800 is written "0068".
    const char* hex;
    std::optional<std::int64_t> back;  // nothing: `error` instead
    const char* error;
  };
  // The limits behave differently as floats: kMin is exactly -2^63 and survives, while kMax rounds
  // up to 2^63 and no longer fits when it is read back.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The rounding rows sit on ties. 2049 lies halfway between the halves 2048 and 2050 and goes to
  // the even 2048; 65520 lies halfway between 65504, the largest finite half, and 65536, and
  // becomes infinity. 2^24 + 1 and 2^53 + 1 fall back to the power of two in Float32 and Float64.
  const Row rows[] = {
      {DType::Bool, 1, "01", 1, ""},
      {DType::Uint8, 255, "ff", 255, ""},
      {DType::Int8, -128, "80", -128, ""},
      {DType::Uint16, 65535, "ffff", 65535, ""},
      {DType::Int16, -32768, "0080", -32768, ""},
      {DType::Uint32, 4294967295, "ffffffff", 4294967295, ""},
      {DType::Int32, -2147483648, "00000080", -2147483648, ""},
      {DType::Int64, kMin, "0000000000000080", kMin, ""},
      {DType::Int64, kMax, "ffffffffffffff7f", kMax, ""},
      {DType::Uint64, kMax, "ffffffffffffff7f", kMax, ""},
      {DType::Float16, 2049, "0068", 2048, ""},
      {DType::Float16, -65504, "fffb", -65504, ""},
      {DType::Float16, -3, "00c2", -3, ""},
      {DType::Float16, 65520, "007c", std::nullopt, "non-finite value inf is not a valid integer"},
      {DType::Float32, 16777217, "0000804b", 16777216, ""},
      // Through a double the +1 is lost and 2^60 + 2^36 is a tie, rounded to even (a direct
      // conversion would round up).
      {DType::Float32, (1LL << 60) + (1LL << 36) + 1, "0000805d", 1LL << 60, ""},
      {DType::Float32, -((1LL << 60) + (1LL << 36) + 1), "000080dd", -(1LL << 60), ""},
      {DType::Float32, -kMax - 1, "000000df", kMin, ""},
      {DType::Float32, kMax, "0000005f", std::nullopt,
       "value 9223372036854775808 is out of range for a 64-bit integer"},
      {DType::Float64, 9007199254740993, "0000000000004043", 9007199254740992, ""},
      {DType::Float64, kMin, "000000000000e0c3", kMin, ""},
      {DType::Float64, kMax, "000000000000e043", std::nullopt,
       "value 9223372036854775808 is out of range for a 64-bit integer"},
  };
  auto hex = [](const ts::Bytes& b) {
    std::string out;
    // The padding keeps leading zeros, so byte 1 prints as "01" and lines up with the table.
    for (std::uint8_t c : b) out += fmt::format("{:02x}", c);
    return out;
  };
  for (const Row& r : rows) {
    // Names the row in each failure below, including one raised inside `leaf`.
    SCOPED_TRACE(fmt::format("{} {}", ts::dtype_name(r.dtype), r.value));
    // A single choice that starts at the row's value, so the value belongs to the space in each
    // row.
    const auto spec = discrete(1, r.value, r.dtype);
    const ts::Bytes got = leaf(SV::discrete(r.value), spec);
    EXPECT_EQ(hex(got), r.hex);
    auto back = tw::decode_leaf(got, spec);
    if (r.back) {
      ASSERT_TRUE(back) << back.error().to_string();
      EXPECT_EQ(*back, SV::discrete(*r.back));
    } else {
      ASSERT_FALSE(back);
      EXPECT_EQ(parts(back.error()),
                std::make_pair(std::string("DecodeError"), std::string(r.error)));
    }
  }
  // -0.0 and NaN as float leaves: zero, and an error naming the NaN.
  EXPECT_EQ(*tw::decode_leaf(bytes({0x00, 0x80}), discrete(2, 0, DType::Float16)), SV::discrete(0));
  // Little-endian 0x7FA00001: all exponent bits set and a nonzero fraction, which makes it a NaN
  // and not an infinity.
  auto nan = tw::decode_leaf(bytes({0x01, 0x00, 0xA0, 0x7F}), discrete(2, 0, DType::Float32));
  ASSERT_FALSE(nan);
  EXPECT_EQ(parts(nan.error()).second, "non-finite value NaN is not a valid integer");
}

TEST(WireLeaves, LenientCases) {
  // MultiBinary goes out as given; the receiver checks the length.
  EXPECT_EQ(leaf(SV::multi_binary(bytes({1, 1})), multibinary({3})), bytes({1, 1}));
  // A uint64 MultiDiscrete reads 2^63 as a negative integer without complaint.
  const std::uint8_t two63[] = {0, 0, 0, 0, 0, 0, 0, 0x80};
  // The same bytes are an OutOfRange error for a Uint64 Discrete; the two kinds differ here.
  auto md = tw::decode_leaf(two63, multidiscrete({1}, {2}, DType::Uint64));
  ASSERT_TRUE(md);
  EXPECT_EQ(*md, SV::multi_discrete({std::numeric_limits<std::int64_t>::min()}));
  // A whole float is an integer.
  float three = 3.0f;
  ts::Bytes b(4);
  std::memcpy(b.data(), &three, 4);
  EXPECT_EQ(*tw::decode_leaf(b, discrete(5, 0, DType::Float32)), SV::discrete(3));
  // No bytes are a valid empty text, even though the specification is text(1, 2).
  EXPECT_EQ(*tw::decode_leaf({}, text(1, 2)), SV::text(""));
  // Strides.
  EXPECT_EQ(*tw::leaf_stride(box({2, 3}, DType::Float64)), 48u);
  // An unspecified dtype has no width, so the stride is 0 and not an error.
  EXPECT_EQ(*tw::leaf_stride(box({2}, DType::Unspecified)), 0u);
  EXPECT_EQ(*tw::leaf_stride(multibinary({4, 2}, DType::Int8)), 8u);
  // An empty shape is a scalar: the product over no dimensions is 1.
  EXPECT_EQ(*tw::leaf_stride(multibinary({})), 1u);
  EXPECT_EQ(*tw::leaf_stride(multidiscrete({3}, {2, 2, 2}, DType::Int32)), 12u);
  EXPECT_EQ(*tw::leaf_stride(discrete(2, 0, DType::Uint16)), 2u);
}

TEST(WireRender, Conversions) {
  // A given index becomes a list of one, and a negative timeout is raised to 0, since the field is
  // unsigned.
  auto req = tw::render_request_to_proto(2, -5);
  EXPECT_EQ(std::vector<std::uint32_t>(req.env_indices().begin(), req.env_indices().end()),
            std::vector<std::uint32_t>{2});
  EXPECT_EQ(req.timeout_ms(), 0u);
  // Without an index the list stays empty.
  auto all = tw::render_request_to_proto(std::nullopt, 250);
  EXPECT_EQ(all.env_indices_size(), 0);
  EXPECT_EQ(all.timeout_ms(), 250u);
  // 2^32 is one too large for the 32-bit field and saturates. Cutting off the high bits would give
  // 0, the index of another environment.
  EXPECT_EQ(tw::render_request_to_proto(std::uint64_t{1} << 32, 0).env_indices(0), 0xFFFFFFFFu);

  auto none = tw::render_result_to_proto(ts::RenderResult{});
  EXPECT_FALSE(none.has_frame());
  EXPECT_EQ(none.format(), 0);
  // The format follows from the frame: 1 when there is one, 0 when there is none.
  auto png = tw::render_result_to_proto(ts::RenderResult{bytes({0x89, 'P'})});
  EXPECT_EQ(png.frame(), str({0x89, 'P'}));
  EXPECT_EQ(png.format(), 1);
  // Moving gives the message away, so its fields are checked before this line.
  EXPECT_EQ(tw::render_result_from_proto(std::move(png)).frame, bytes({0x89, 'P'}));
  // The frame is set in each round, so the format alone decides: 0 is accepted like the 1 above,
  // while 2 and -1 drop the frame.
  for (int format : {0, 2, -1}) {
    tovrel::pb::env::RenderResponse r;
    r.set_frame("xy");
    r.set_format(static_cast<tovrel::pb::env::RenderFormat>(format));
    EXPECT_EQ(tw::render_result_from_proto(std::move(r)).frame.has_value(), format == 0) << format;
  }
  // With format 0 but no frame set, the result is empty and not a frame of zero bytes.
  EXPECT_FALSE(tw::render_result_from_proto(tovrel::pb::env::RenderResponse{}).frame);
}

}  // namespace
