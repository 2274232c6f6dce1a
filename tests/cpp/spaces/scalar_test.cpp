/*
 * Tests the scalar layer: dtype names and sizes, encoding and decoding of scalars as little-endian
 * bytes, integer range checks, typed comparison and the half-precision conversion. Tables of
 * worked bytes fix the rules, and the block-wise encoder and decoder are then compared with the
 * versions that handle one element at a time. Encoding converts a value even if it does not fit an
 * integer dtype, by wrapping or clamping; refusing such an integer is the separate job of the
 * range checks. The half conversion is checked against a reference written here, and its hardware
 * path against its software path.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "tovrel/spaces/half.hpp"
#include "tovrel/spaces/scalar.hpp"

namespace ts = tovrel::spaces;
using ts::DType;
using ts::Scalar;

TEST(DTypeTest, NamesAndSizes) {
  struct Row {
    DType d;
    const char* name;
    const char* debug;
    std::size_t size;
  };
  const Row rows[] = {
      {DType::Unspecified, "unspecified", "Unspecified", 0},
      {DType::Bool, "bool", "Bool", 1},
      {DType::Uint8, "uint8", "Uint8", 1},
      {DType::Uint16, "uint16", "Uint16", 2},
      {DType::Uint32, "uint32", "Uint32", 4},
      {DType::Uint64, "uint64", "Uint64", 8},
      {DType::Int8, "int8", "Int8", 1},
      {DType::Int16, "int16", "Int16", 2},
      {DType::Int32, "int32", "Int32", 4},
      {DType::Int64, "int64", "Int64", 8},
      {DType::Float16, "float16", "Float16", 2},
      {DType::Float32, "float32", "Float32", 4},
      {DType::Float64, "float64", "Float64", 8},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ts::dtype_name(r.d), r.name);
    EXPECT_EQ(ts::dtype_debug_name(r.d), r.debug);
    EXPECT_EQ(ts::element_size(r.d), r.size);
    // Unspecified has a name for printing, but that name is not accepted back, so the round trip
    // holds for the other dtypes alone.
    if (r.d == DType::Unspecified) {
      EXPECT_FALSE(ts::dtype_from_name(r.name));
    } else {
      EXPECT_EQ(ts::dtype_from_name(r.name), r.d);
    }
  }
  EXPECT_EQ(static_cast<int>(DType::Float64), 12);
  for (const char* bad : {"Float32", " float32", "float32 ", "", "f32", "unspecified"})
    EXPECT_FALSE(ts::dtype_from_name(bad)) << bad;
}

TEST(ScalarCodecTest, EncodeTable) {
  struct Row {
    std::vector<Scalar> in;
    DType d;
    ts::Bytes out;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Integers keep their low bytes, so -1 becomes 0xFF for uint8. A float aimed at an integer dtype
  // loses its fraction, and uint8 then clamps: 300.7 gives 255 and -3.0 gives 0. For int8, 300.7
  // becomes 300 = 0x12C, whose low byte is 44. For uint16, -1.5 becomes -1 and wraps to 0xFFFF.
  // For uint64, 1.5e19 stops at 2^63 - 1, the limit of a signed 64-bit integer. NaN gives 0 for
  // uint8 and int32 but true for bool.
  const std::vector<Row> rows = {
      {{Scalar::from_int(1), Scalar::from_int(-1)}, DType::Int16, {0x01, 0x00, 0xFF, 0xFF}},
      {{Scalar::from_int(1), Scalar::from_int(-1)}, DType::Uint8, {0x01, 0xFF}},
      {{Scalar::from_int(1), Scalar::from_int(-1)}, DType::Bool, {0x01, 0x01}},
      {{Scalar::from_float(1.0)}, DType::Float32, {0x00, 0x00, 0x80, 0x3F}},
      {{Scalar::from_float(1.0)}, DType::Float16, {0x00, 0x3C}},
      {{Scalar::from_float(nan), Scalar::from_float(0.0), Scalar::from_float(-0.0)},
       DType::Bool,
       {1, 0, 0}},
      {{Scalar::from_bool(true), Scalar::from_bool(false)}, DType::Int32, {1, 0, 0, 0, 0, 0, 0, 0}},
      {{Scalar::from_float(300.7)}, DType::Int8, {44}},
      {{Scalar::from_float(300.7), Scalar::from_float(-3.0), Scalar::from_float(nan),
        Scalar::from_float(254.9)},
       DType::Uint8,
       {255, 0, 0, 254}},
      {{Scalar::from_float(-1.5)}, DType::Uint16, {0xFF, 0xFF}},
      {{Scalar::from_float(1.5e19)},
       DType::Uint64,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {{Scalar::from_float(-1e30)}, DType::Int64, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {{Scalar::from_float(nan)}, DType::Int32, {0, 0, 0, 0}},
      {{Scalar::from_uint(~0ull)}, DType::Uint64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {{Scalar::from_int(-1)}, DType::Float64, {0, 0, 0, 0, 0, 0, 0xF0, 0xBF}},
      {{Scalar::from_bool(true)}, DType::Float16, {0x00, 0x3C}},
      // 2^24 + 1 read as a double, then to single with ties to even.
      {{Scalar::from_int(16777217)}, DType::Float32, {0x00, 0x00, 0x80, 0x4B}},
  };
  for (const Row& r : rows) {
    auto got = ts::encode_scalars(r.in, r.d);
    ASSERT_TRUE(got) << ts::dtype_name(r.d);
    EXPECT_EQ(*got, r.out) << ts::dtype_name(r.d) << " " << r.in[0].debug_string();
    // encode_one agrees with the bulk encoder.
    ts::Bytes one;
    // encode_one appends to the buffer, so it starts empty and collects the whole row.
    for (const Scalar& s : r.in) ts::encode_one(one, s, r.d);
    EXPECT_EQ(one, r.out);
  }
}

TEST(ScalarCodecTest, UnspecifiedAndLengthErrors) {
  // An unspecified dtype fails even with no input. Its element size is 0, so it has to be refused
  // before the length is tested as a multiple of the size.
  auto e = ts::encode_scalars({}, DType::Unspecified);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "cannot encode or decode scalars with unspecified dtype");
  EXPECT_FALSE(ts::encode_i64_scalars({}, DType::Unspecified));
  EXPECT_FALSE(ts::decode_scalars({}, DType::Unspecified));
  const ts::Bytes three{1, 2, 3};
  auto d = ts::decode_scalars(three, DType::Float16);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "byte length 3 is not a multiple of element size 2 for Float16");
  EXPECT_EQ(d.error().debug_string(), "ByteLengthMismatch { len: 3, elem: 2, dtype: Float16 }");
  auto empty = ts::decode_scalars({}, DType::Int64);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ScalarCodecTest, DecodeTable) {
  struct Row {
    ts::Bytes in;
    DType d;
    Scalar out;
  };
  // A nonzero bool byte such as 0x02 counts as true. The same bytes depend on the dtype: FF FF is
  // 65535 as uint16 and -1 as int16. The half 0x0001 is the smallest subnormal, 2^-24, and 0x7BFF
  // is the largest finite half, 65504.
  const std::vector<Row> rows = {
      {{0x02}, DType::Bool, Scalar::from_bool(true)},
      {{0x00}, DType::Bool, Scalar::from_bool(false)},
      {{0xFF}, DType::Int8, Scalar::from_int(-1)},
      {{0xFF}, DType::Uint8, Scalar::from_int(255)},
      {{0xFF, 0xFF}, DType::Uint16, Scalar::from_int(65535)},
      {{0xFF, 0xFF}, DType::Int16, Scalar::from_int(-1)},
      {{0xFF, 0xFF, 0xFF, 0xFF}, DType::Uint32, Scalar::from_int(4294967295LL)},
      {{0xFF, 0xFF, 0xFF, 0xFF}, DType::Int32, Scalar::from_int(-1)},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, DType::Uint64, Scalar::from_uint(~0ull)},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},
       DType::Int64,
       Scalar::from_int(std::numeric_limits<std::int64_t>::min())},
      {{0x01, 0x00}, DType::Float16, Scalar::from_float(0x1p-24)},
      {{0x00, 0x7C}, DType::Float16, Scalar::from_float(INFINITY)},
      {{0xFF, 0x7B}, DType::Float16, Scalar::from_float(65504.0)},
      {{0x00, 0x00, 0x80, 0x3F}, DType::Float32, Scalar::from_float(1.0)},
      {{0, 0, 0, 0, 0, 0, 0xF0, 0xBF}, DType::Float64, Scalar::from_float(-1.0)},
  };
  for (const Row& r : rows) {
    auto got = ts::decode_scalars(r.in, r.d);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_TRUE(identical((*got)[0], r.out))
        << ts::dtype_name(r.d) << " got " << (*got)[0].debug_string();
  }
  // A half NaN keeps its sign and fraction at the top and is quiet.
  auto n = ts::decode_scalars(ts::Bytes{0x01, 0xFD}, DType::Float16);
  ASSERT_TRUE(n);
  // The bytes 01 FD are the half 0xFD01: sign set, exponent bits all ones, fraction 0x101 with its
  // quiet bit clear. The 10-bit fraction moves up by 52 - 10 = 42 places to the top of the
  // double's fraction, and bit 51 is added to make the NaN quiet.
  const auto bits = std::bit_cast<std::uint64_t>((*n)[0].as_float());
  EXPECT_EQ(bits, 0xFFF0000000000000ull | (1ull << 51) | (0x101ull << 42));
}

TEST(ScalarCodecTest, RoundTripEveryDtype) {
  std::mt19937_64 rng(7);
  for (DType d : ts::kAllDTypes) {
    ts::Bytes raw(ts::element_size(d) * 257);
    for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
    // A bool byte of 2 would decode as true and come back as 1, so the bytes are first cut down to
    // 0 or 1.
    if (d == DType::Bool)
      for (auto& b : raw) b &= 1;
    auto decoded = ts::decode_scalars(raw, d);
    ASSERT_TRUE(decoded);
    auto again = ts::encode_scalars(*decoded, d);
    ASSERT_TRUE(again);
    if (d == DType::Float16 || d == DType::Float32 || d == DType::Float64) {
      // NaN payloads are quieted; compare everything else exactly.
      auto redecoded = ts::decode_scalars(*again, d);
      for (std::size_t i = 0; i < decoded->size(); ++i) {
        // Bits are compared below because == would accept 0.0 in place of -0.0.
        const double a = (*decoded)[i].as_float(), b = (*redecoded)[i].as_float();
        if (std::isnan(a))
          EXPECT_TRUE(std::isnan(b));
        else
          EXPECT_EQ(std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(b));
      }
    } else {
      EXPECT_EQ(*again, raw) << ts::dtype_name(d);
    }
  }
}

// The bulk codec (block-wise, with a payload-copy fast path for int64, uint64
// and float64) must give exactly what encoding or decoding one element at a
// time gives: for every dtype, runs that end inside, on and past block
// boundaries, and inputs of one kind, mixed kinds and a single odd kind.
TEST(ScalarCodecTest, BulkMatchesElementwise) {
  std::mt19937_64 rng(11);
  const auto random_scalar = [&](Scalar::Kind kind) {
    switch (kind) {
      case Scalar::Kind::Bool:
        return Scalar::from_bool(rng() & 1);
      case Scalar::Kind::Int:
        // The shift of 0 to 63 spreads the values over all bit lengths; without it nearly all of
        // them would be huge. A shift of 64 would be undefined.
        return Scalar::from_uint(rng() >> (rng() % 64));
      case Scalar::Kind::Float: {
        // Raw bit patterns cover NaNs, infinities and subnormals; scaled
        // values cover the integer ranges.
        if (rng() & 1) return Scalar::from_float(std::bit_cast<double>(rng()));
        // Scaling a signed 64-bit number by 2^0 down to 2^-79 gives sizes from about 2^63 to below
        // 1, so some values fit the integer dtypes and others overflow them.
        return Scalar::from_float(std::ldexp(static_cast<double>(static_cast<std::int64_t>(rng())),
                                             -static_cast<int>(rng() % 80)));
      }
    }
    return Scalar{};
  };
  // OneOdd is a run of integers with a single float somewhere in it, which would expose a fast
  // path chosen from the first elements without looking at the rest.
  enum class Mix { AllInt, AllFloat, AllBool, Mixed, OneOdd };
  // The sizes sit just below, on and above 256 and 512, and the last one, 12295, leaves a short
  // tail after many whole blocks.
  const std::size_t sizes[] = {0, 1, 255, 256, 257, 511, 512, 513, 4096, 3 * 4096 + 7};
  for (DType d : ts::kAllDTypes) {
    if (d == DType::Unspecified) continue;
    const std::size_t w = ts::element_size(d);
    for (std::size_t n : sizes) {
      for (Mix mix : {Mix::AllInt, Mix::AllFloat, Mix::AllBool, Mix::Mixed, Mix::OneOdd}) {
        std::vector<Scalar> in(n);
        for (auto& s : in) {
          switch (mix) {
            case Mix::AllInt:
            case Mix::OneOdd:
              s = random_scalar(Scalar::Kind::Int);
              break;
            case Mix::AllFloat:
              s = random_scalar(Scalar::Kind::Float);
              break;
            case Mix::AllBool:
              s = random_scalar(Scalar::Kind::Bool);
              break;
            case Mix::Mixed:
              s = random_scalar(static_cast<Scalar::Kind>(rng() % 3));
              break;
          }
        }
        if (mix == Mix::OneOdd && n > 0) in[rng() % n] = random_scalar(Scalar::Kind::Float);
        ts::Bytes want(n * w);
        for (std::size_t i = 0; i < n; ++i) ts::encode_one_to(want.data() + i * w, in[i], d);
        auto got = ts::encode_scalars(in, d);
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, want) << ts::dtype_name(d) << " n=" << n
                              << " mix=" << static_cast<int>(mix);
      }

      std::vector<std::int64_t> ints(n);
      for (auto& v : ints)
        v = static_cast<std::int64_t>(rng() >> (rng() % 64)) * ((rng() & 1) ? 1 : -1);
      ts::Bytes want_ints(n * w);
      for (std::size_t i = 0; i < n; ++i)
        ts::encode_one_to(want_ints.data() + i * w, Scalar::from_int(ints[i]), d);
      // Encoding plain int64 values must give the same bytes as wrapping each in a Scalar first.
      auto got_ints = ts::encode_i64_scalars(ints, d);
      ASSERT_TRUE(got_ints);
      ASSERT_EQ(*got_ints, want_ints) << ts::dtype_name(d) << " n=" << n;

      ts::Bytes raw(n * w);
      for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
      auto decoded = ts::decode_scalars(raw, d);
      ASSERT_TRUE(decoded);
      ASSERT_EQ(decoded->size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        const Scalar one = ts::decode_one(raw.data() + i * w, d);
        // NaN is not equal to itself under ==, and random float bytes do form NaNs, so the
        // comparison needs identical().
        ASSERT_TRUE(identical((*decoded)[i], one))
            << ts::dtype_name(d) << " n=" << n << " at " << i << ": "
            << (*decoded)[i].debug_string() << " vs " << one.debug_string();
      }
    }
  }
}

TEST(ScalarRangeTest, Checks) {
  struct Row {
    bool is_signed;
    std::int64_t s;
    std::uint64_t u;
    DType d;
    const char* error;
  };
  // A null error means the value is accepted. Many rows sit on the edges of a range: -128 passes
  // for int8 and -129 fails, and 2^63 - 1 passes for int64 while 2^63 fails. Float16 accepts
  // 1000000 although its largest finite value is 65504, so passing the check does not mean that a
  // float dtype can hold the number.
  const std::vector<Row> rows = {
      {true, 300, 0, DType::Uint8, "value 300 is out of range for Uint8"},
      {true, 255, 0, DType::Uint8, nullptr},
      {true, -1, 0, DType::Uint64, "value -1 is out of range for Uint64"},
      {true, std::numeric_limits<std::int64_t>::max(), 0, DType::Uint64, nullptr},
      {false, 0, 1ull << 63, DType::Int64, "value 9223372036854775808 is out of range for Int64"},
      {false, 0, (1ull << 63) - 1, DType::Int64, nullptr},
      {true, 1000000, 0, DType::Float16, nullptr},
      {true, 2, 0, DType::Bool, "value 2 is out of range for Bool"},
      {true, -129, 0, DType::Int8, "value -129 is out of range for Int8"},
      {true, -128, 0, DType::Int8, nullptr},
      {true, 32768, 0, DType::Int16, "value 32768 is out of range for Int16"},
      {true, -2147483649LL, 0, DType::Int32, "value -2147483649 is out of range for Int32"},
      {true, 4294967296LL, 0, DType::Uint32, "value 4294967296 is out of range for Uint32"},
      {true, std::numeric_limits<std::int64_t>::min(), 0, DType::Uint8,
       "value -9223372036854775808 is out of range for Uint8"},
      {false, 0, ~0ull, DType::Uint32, "value 18446744073709551615 is out of range for Uint32"},
      {false, 0, ~0ull, DType::Uint64, nullptr},
      {true, 5, 0, DType::Unspecified, "cannot encode or decode scalars with unspecified dtype"},
  };
  for (const Row& r : rows) {
    auto res = r.is_signed ? ts::check_int_in_dtype_range(r.s, r.d)
                           : ts::check_uint_in_dtype_range(r.u, r.d);
    if (r.error) {
      ASSERT_FALSE(res) << r.error;
      EXPECT_EQ(res.error().to_string(), r.error);
    } else {
      EXPECT_TRUE(res) << ts::dtype_name(r.d) << " " << r.s << " " << r.u;
    }
  }
}

TEST(ScalarCompareTest, CmpTyped) {
  using O = std::strong_ordering;
  const auto L = std::optional<O>(O::less), E = std::optional<O>(O::equal),
             G = std::optional<O>(O::greater);
  // The empty optional stands for unordered, the result when a NaN takes part.
  const std::optional<O> N;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    Scalar a, b;
    DType d;
    std::optional<O> want;
  };
  // The dtype decides how integer bits are read: all ones is the largest uint64 but -1 as int64,
  // so it is greater than 0 in the first row and less in the second. An integer and a float are
  // compared exactly: 2^63 - 1 turned into a double would round to 2^63 and wrongly look equal to
  // it. A bool beside an integer counts as 0 or 1.
  const std::vector<Row> rows = {
      {Scalar::from_uint(~0ull), Scalar::from_int(0), DType::Uint64, G},
      {Scalar::from_uint(~0ull), Scalar::from_int(0), DType::Int64, L},
      {Scalar::from_float(0x1p63), Scalar::from_int(std::numeric_limits<std::int64_t>::max()),
       DType::Int64, G},
      {Scalar::from_float(-0.5), Scalar::from_int(0), DType::Int64, L},
      {Scalar::from_float(nan), Scalar::from_int(0), DType::Int32, N},
      {Scalar::from_bool(true), Scalar::from_float(1.0), DType::Bool, E},
      {Scalar::from_bool(false), Scalar::from_bool(true), DType::Bool, L},
      {Scalar::from_float(3.5), Scalar::from_int(3), DType::Int32, G},
      {Scalar::from_int(3), Scalar::from_float(3.5), DType::Int32, L},
      {Scalar::from_int(3), Scalar::from_float(3.0), DType::Int32, E},
      {Scalar::from_float(0.0), Scalar::from_float(-0.0), DType::Float32, E},
      {Scalar::from_float(nan), Scalar::from_float(nan), DType::Float32, N},
      {Scalar::from_float(1.0), Scalar::from_float(2.0), DType::Float64, L},
      // Exact beyond 2^53: the integer is not rounded to a double.
      {Scalar::from_int((1LL << 53) + 1), Scalar::from_float(0x1p53), DType::Int64, G},
      {Scalar::from_uint(~0ull), Scalar::from_float(0x1p64), DType::Uint64, L},
      {Scalar::from_uint(~0ull), Scalar::from_float(-1.0), DType::Uint64, G},
      {Scalar::from_float(-0x1p64), Scalar::from_int(std::numeric_limits<std::int64_t>::min()),
       DType::Int64, L},
      {Scalar::from_float(-INFINITY), Scalar::from_int(-5), DType::Int8, L},
      {Scalar::from_float(INFINITY), Scalar::from_uint(~0ull), DType::Uint64, G},
      {Scalar::from_bool(true), Scalar::from_int(2), DType::Int64, L},
      {Scalar::from_int(-1), Scalar::from_bool(false), DType::Int64, L},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(Scalar::cmp_typed(r.a, r.b, r.d), r.want) << "row " << i;
  }
}

// ---- half precision ----

TEST(HalfTest, Vectors) {
  struct Row {
    double in;
    std::uint16_t out;
  };
  // 65520 is halfway between 65504 and 65536, and the tie goes to even, which here is infinity;
  // 65519.99 still rounds down. 2^-25 is halfway between 0 and the smallest half and goes to 0. 1
  // + 2^-11 is a tie between 0x3C00 and 0x3C01 and takes the even one. With 2^-40 more it must
  // give 0x3C01, but rounding to the nearest single first would drop the 2^-40 and bring the tie
  // back.
  const Row rows[] = {
      {65504.0, 0x7BFF},
      {65519.99, 0x7BFF},
      {65520.0, 0x7C00},
      {1e300, 0x7C00},
      {-1e300, 0xFC00},
      {0x1p-24, 0x0001},
      {0x1p-25, 0x0000},
      {-0.0, 0x8000},
      {0.0, 0x0000},
      {1.0, 0x3C00},
      {1.0 + 0x1p-11, 0x3C00},
      {1.0 + 0x1p-11 + 0x1p-40, 0x3C01},
      {1.0 + 0x1p-11 - 0x1p-40, 0x3C00},  // just below a tie: a double-rounding trap
      {1.0 + 3 * 0x1p-11, 0x3C02},        // tie to even upward
      {0x1p-25 + 0x1p-60, 0x0001},        // just above the smallest tie
      {0x1p-14, 0x0400},
      {0x1p-14 - 0x1p-25, 0x0400},
      {-2.0, 0xC000},
      {INFINITY, 0x7C00},
      {-INFINITY, 0xFC00},
      {std::numeric_limits<double>::quiet_NaN(), 0x7E00},
      {5e-324, 0x0000},
      {-5e-324, 0x8000},
      {0.1, 0x2E66},
      {3.0e-5, 0x01F7},
  };
  for (const Row& r : rows) EXPECT_EQ(ts::f64_to_f16_bits(r.in), r.out) << std::hexfloat << r.in;
}

TEST(HalfTest, DecodeEncodeIdentityOverAllHalves) {
  // The counter is wider than 16 bits because a 16-bit one could not reach 0x10000 and the loop
  // would not end.
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    const double d = ts::f16_bits_to_f64(static_cast<std::uint16_t>(h));
    const std::uint16_t back = ts::f64_to_f16_bits(d);
    if (std::isnan(d))
      EXPECT_EQ(back, h | 0x0200u) << h;
    else
      EXPECT_EQ(back, h) << h;
  }
}

// The conversion must be the correctly rounded half of the double: compare
// with a reference that rounds exactly through long double arithmetic.
namespace {
// Divides the size of x by the spacing of halves around it, rounds that count to a whole number
// with ties to even, and scales back. The sign is handled apart, so that -0.0 and tiny negative
// values keep it.
std::uint16_t reference_f16(double x) {
  if (std::isnan(x)) return ts::f64_to_f16_bits(x);
  const std::uint16_t sign = std::signbit(x) ? 0x8000 : 0;
  const long double a = std::fabs(static_cast<long double>(x));
  // 65520 is the tie between 65504 and 65536 that goes to infinity. Infinite input leaves here
  // too, before frexp, which gives no defined exponent for it.
  if (a >= 65520.0L) return sign | 0x7C00;
  // Candidates: scale to units of the half's ulp.
  int e;
  std::frexp(static_cast<double>(a), &e);  // a = m * 2^e, m in [0.5, 1)
  // A half has 11 significant bits and the top one is worth 2^(e-1), so the last is worth
  // 2^(e-11): for 1.0, e is 1 and the spacing 2^-10. Below 2^-14 the spacing stops shrinking at
  // 2^-24.
  int ulp_exp = std::max(e - 11, -24);
  const long double scaled = std::ldexp(a, -ulp_exp);
  long double fl = std::floor(scaled);
  const long double rest = scaled - fl;
  // On a tie the even count wins: 2.5 becomes 2, and 3.5 becomes 4. Rounding up may reach 2048,
  // which is the next power of two and still representable.
  if (rest > 0.5L || (rest == 0.5L && std::fmod(fl, 2.0L) != 0)) fl += 1;
  const double v = std::ldexp(static_cast<double>(fl), ulp_exp);
  // Encode v exactly (it is representable).
  return sign | static_cast<std::uint16_t>(ts::f64_to_f16_bits(v) & 0x7FFF);
}
}  // namespace

TEST(HalfTest, MatchesCorrectRoundingOnRandomDoubles) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> expo(-30.0, 17.0);
  for (int i = 0; i < 200000; ++i) {
    // The fraction uses 53 random bits. Exponents run from about -30 to 16, so the results cover
    // zero, subnormal and normal halves and infinity.
    double x = std::ldexp(1.0 + (rng() >> 11) * 0x1p-53, static_cast<int>(expo(rng)));
    if (rng() & 1) x = -x;
    ASSERT_EQ(ts::f64_to_f16_bits(x), reference_f16(x)) << std::hexfloat << x;
  }
  // Values adjacent to every half tie point.
  for (std::uint32_t h = 0; h < 0x7BFF; h += 7) {
    const double lo = ts::f16_bits_to_f64(static_cast<std::uint16_t>(h));
    const double hi = ts::f16_bits_to_f64(static_cast<std::uint16_t>(h + 1));
    // Exact, since the sum of two neighbouring halves needs few enough bits to fit a double. The
    // doubles just below and above it must then round to different halves.
    const double mid = (lo + hi) / 2;
    for (double x : {mid, std::nextafter(mid, 0.0), std::nextafter(mid, 1e9)})
      ASSERT_EQ(ts::f64_to_f16_bits(x), reference_f16(x)) << std::hexfloat << x;
  }
}

namespace {
void compare_hw_soft(std::uint64_t step) {
  // The skip returns from this helper alone, so a test that goes on to use the hardware path has
  // to check has_f16c() again.
  if (!ts::detail::has_f16c()) GTEST_SKIP() << "no F16C on this processor";
  std::uint64_t mismatches = 0;
  // The counter has 64 bits because with a step of 1 a 32-bit one would wrap round past 0xFFFFFFFF
  // and the loop would not end.
  for (std::uint64_t b = 0; b <= 0xFFFFFFFFull; b += step) {
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(b));
    if (!std::isfinite(f)) continue;
    const auto hw = ts::detail::f32_to_f16_bits_hw(f);
    const auto sw = ts::detail::f32_to_f16_bits_soft(f);
    // Every mismatch is counted, but the first nine alone are printed.
    if (hw != sw && ++mismatches < 10)
      ADD_FAILURE() << std::hex << "bits " << b << " hw " << hw << " sw " << sw;
  }
  EXPECT_EQ(mismatches, 0u);
}
}  // namespace

TEST(HalfTest, HardwareAndSoftwareAgreeSampled) {
  // A prime stride covers every exponent and many fraction patterns quickly.
  compare_hw_soft(4099);
  // And every single near the half range's edges, exhaustively.
  if (!ts::detail::has_f16c()) return;
  for (std::uint32_t e : {0x33u, 0x38u, 0x46u, 0x47u}) {  // around 2^-25, 2^-14, 2^15, 2^16
    for (std::uint32_t f = 0; f < (1u << 23); ++f) {
      for (std::uint32_t s : {0u, 0x80000000u}) {
        const float x = std::bit_cast<float>(s | (e << 23) | f);
        ASSERT_EQ(ts::detail::f32_to_f16_bits_hw(x), ts::detail::f32_to_f16_bits_soft(x))
            << std::hex << (s | (e << 23) | f);
      }
    }
  }
  // The double path gives identical bits whichever step-3 path runs.
  for (double x : {1.0 + 0x1p-11 - 0x1p-40, 65519.99, 0x1p-25 + 0x1p-60, 0.1}) {
    // Round to odd stops the step through single from making a false tie. 1 + 2^-11 - 2^-40 would
    // round to 1 + 2^-11, a tie for the half; rounding to odd picks the single just below it,
    // whose last bit is 1 and which is no tie.
    const float r = ts::detail::f64_to_f32_round_to_odd(x);
    EXPECT_EQ(ts::detail::f32_to_f16_bits_hw(r), ts::detail::f32_to_f16_bits_soft(r));
  }
}

// Every finite single: about a minute; run with TOVREL_EXHAUSTIVE_F16=1.
TEST(HalfTest, HardwareAndSoftwareAgreeExhaustive) {
  const char* flag = std::getenv("TOVREL_EXHAUSTIVE_F16");
  // Tested for null first, since getenv returns null when the variable is not set and a string
  // cannot be built from that.
  if (!flag || std::string(flag) != "1") GTEST_SKIP() << "set TOVREL_EXHAUSTIVE_F16=1";
  compare_hw_soft(1);
}
