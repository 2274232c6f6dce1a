/*
 * Turns `Scalar` values into the little-endian bytes of a dtype's elements and back, orders and
 * compares them, and checks integers against a dtype's range. Both list encoders can end in
 * `encode_n`, which sends runs of one kind through a strided copy and leaves the rest to the loops
 * of `encode_block`. `decode_scalars` picks one decoder per dtype and builds its vector through
 * `DecodingIter`. An `Int` does not record whether it is signed, so functions that care take the
 * dtype and read the same 64 bits as unsigned only for `Uint64`. Failures come back as
 * `ScalarError` values.
 */
#include "tovrel/spaces/scalar.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "tovrel/spaces/half.hpp"

#include "endian.hpp"

namespace tovrel::spaces {

using detail::load_le;
using detail::store_le;

// The tests come before the cast because casting NaN or an out-of-range double to an integer is
// undefined. NaN gives 0, 1e300 gives the largest int64 and -2.7 gives -2.
std::int64_t f64_to_i64_saturating(double v) noexcept {
  if (std::isnan(v)) return 0;
  // The bound is 2^63 and not the int64 maximum, since 2^63 - 1 has no exact double. The test is
  // `>=` because 2^63 itself no longer fits.
  if (v >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  // Strict, unlike the upper test: -2^63 is a valid int64 and a double holds it exactly.
  if (v < -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);  // truncates toward zero
}

// Bulk encoding of runs of one kind. A `Scalar` is 16 bytes: the kind in
// the first byte and the 64 payload bits (an `Int`'s bits, a `Float`'s IEEE
// pattern) in the last eight. On a little-endian host the encoding of an
// `Int` scalar as an integer element of width W is the low W bytes of its
// payload, and that of a `Float` scalar as float64 is its payload, so runs of
// such scalars are encoded by a strided copy. The loop works on bytes,
// without branches, so that the compiler vectorises it.
struct ScalarBulk {
  // `copy_payloads` reads scalars as raw bytes, so the asserts below stop the build if a change to
  // `Scalar` moves the kind or the payload.
  static constexpr std::size_t kPayloadAt = 8;
  static_assert(std::is_trivially_copyable_v<Scalar> && std::is_standard_layout_v<Scalar>);
  static_assert(sizeof(Scalar) == 16 && sizeof(Scalar::Kind) == 1);
  static_assert(offsetof(Scalar, kind_) == 0);
  static_assert(offsetof(Scalar, int_) == kPayloadAt && offsetof(Scalar, float_) == kPayloadAt);

  // Writes the low `W` bytes of the payloads of `k` scalars to `out` and
  // tells whether every scalar had the kind `want`; when one did not, the
  // caller encodes the run again element by element.
  template <std::size_t W>
  static bool copy_payloads(std::uint8_t* __restrict out, const Scalar* in, std::size_t k,
                            Scalar::Kind want) noexcept {
    using Word = std::conditional_t<
        W == 1, std::uint8_t,
        std::conditional_t<W == 2, std::uint16_t,
                           std::conditional_t<W == 4, std::uint32_t, std::uint64_t>>>;
    static_assert(sizeof(Word) == W);
    // The kind is read as the low byte of the scalar's first 8-byte word
    // (little-endian host); the padding bytes above it are masked off.
    const auto* src = reinterpret_cast<const unsigned char*>(in);
    // The kind widened to a word, so that it can be compared with the masked first word of a
    // scalar by one XOR.
    const auto want_word = static_cast<std::uint64_t>(static_cast<std::uint8_t>(want));
    // Collects the differing bits of every kind seen. The loop has no early exit, so the answer is
    // known only after the whole run is written.
    std::uint64_t mismatch = 0;
    for (std::size_t i = 0; i < k; ++i) {
      std::uint64_t head, bits;
      // memcpy reads the words without any assumption on aliasing, and compiles to a plain load.
      std::memcpy(&head, src + 16 * i, 8);
      std::memcpy(&bits, src + 16 * i + kPayloadAt, 8);
      // Keeps the payload modulo 2^(8W): `Int` 300 is 0x12C, so with W = 1 the byte written is
      // 0x2C, or 44.
      const auto low = static_cast<Word>(bits);
      std::memcpy(out + W * i, &low, W);
      mismatch |= (head & 0xFF) ^ want_word;
    }
    return mismatch == 0;
  }
};

namespace {

// The 64-bit pattern that the integer encoders then cut to their width. Integers therefore wrap,
// and floats saturate at the int64 limits before the cut: `Float` 300.0 as an 8-bit element
// becomes 300 and then 44.
inline std::uint64_t int_bits(const Scalar& s) noexcept {
  switch (s.kind()) {
    case Scalar::Kind::Bool:
      return s.as_bool() ? 1 : 0;
    case Scalar::Kind::Int:
      return s.as_uint();
    case Scalar::Kind::Float:
      return static_cast<std::uint64_t>(f64_to_i64_saturating(s.as_float()));
  }
  // Reached only if the kind is none of the three cases above.
  return 0;
}

// Reads an `Int` as signed whatever the target dtype, so a payload with all bits set gives -1.0.
// Integers beyond 2^53 in magnitude may round. `Scalar::to_f64` differs in taking the dtype into
// account.
inline double float_value(const Scalar& s) noexcept {
  switch (s.kind()) {
    case Scalar::Kind::Bool:
      return s.as_bool() ? 1.0 : 0.0;
    case Scalar::Kind::Int:
      return static_cast<double>(s.as_int());
    case Scalar::Kind::Float:
      return s.as_float();
  }
  return 0.0;
}

// The scalar an element of an encoding source stands for.
inline const Scalar& as_scalar(const Scalar& s) noexcept { return s; }
// With this overload `encode_block` and `encode_n` run plain int64 values through the same
// conversions as `Int` scalars.
inline Scalar as_scalar(std::int64_t v) noexcept { return Scalar::from_int(v); }

// Encodes `k` elements of `in` into `p` (room for `k * element_size(dtype)`
// bytes). The dtype switch sits outside the loops so each loop stays tight.
template <class Src>
void encode_block(std::uint8_t* __restrict p, const Src* __restrict in, std::size_t k,
                  DType dtype) noexcept {
  switch (dtype) {
    case DType::Bool:
      for (std::size_t i = 0; i < k; ++i) {
        const Scalar s = as_scalar(in[i]);
        // An `Int` is tested on all 64 bits, so 256 is true although its low byte is 0; this is
        // why `Bool` cannot use the bulk copy. NaN compares unequal to 0.0 and encodes as 1, while
        // -0.0 encodes as 0.
        bool b = s.is_bool() ? s.as_bool() : s.is_int() ? s.as_uint() != 0 : s.as_float() != 0.0;
        p[i] = b ? 1 : 0;
      }
      break;
    case DType::Uint8:
      for (std::size_t i = 0; i < k; ++i) {
        const Scalar s = as_scalar(in[i]);
        if (s.is_float()) {
          const double f = s.as_float();
          // Floats are clamped for this dtype: -3.5 gives 0, 254.9 gives 254 and 300.0 gives 255.
          // NaN has to be tested first, since it fails both comparisons and would reach the cast,
          // which is undefined for it.
          p[i] = std::isnan(f) ? 0 : f <= 0.0 ? 0 : f >= 255.0 ? 255 : static_cast<std::uint8_t>(f);
        } else {
          // `Bool` and `Int` are not clamped but wrap: -1 gives 255 and 256 gives 0.
          p[i] = static_cast<std::uint8_t>(int_bits(s));
        }
      }
      break;
    case DType::Int8:
      // No clamping here, not even for floats; they go through int64 and lose their high bits like
      // integers.
      for (std::size_t i = 0; i < k; ++i)
        p[i] = static_cast<std::uint8_t>(int_bits(as_scalar(in[i])));
      break;
    // Signed and unsigned elements of one width share a loop, because the low bits of a two's
    // complement number are the same for both: -2 and 65534 are both 0xFFFE.
    case DType::Uint16:
    case DType::Int16:
      for (std::size_t i = 0; i < k; ++i)
        store_le(p + 2 * i, static_cast<std::uint16_t>(int_bits(as_scalar(in[i]))));
      break;
    case DType::Uint32:
    case DType::Int32:
      for (std::size_t i = 0; i < k; ++i)
        store_le(p + 4 * i, static_cast<std::uint32_t>(int_bits(as_scalar(in[i]))));
      break;
    case DType::Uint64:
    case DType::Int64:
      for (std::size_t i = 0; i < k; ++i) store_le(p + 8 * i, int_bits(as_scalar(in[i])));
      break;
    case DType::Float16:
      // Converted from double in one step; going through float first could round twice.
      for (std::size_t i = 0; i < k; ++i)
        store_le(p + 2 * i, f64_to_f16_bits(float_value(as_scalar(in[i]))));
      break;
    case DType::Float32:
      // An `Int` is rounded up to two times here, once to double when it is beyond 2^53 and once
      // more to float.
      for (std::size_t i = 0; i < k; ++i)
        store_le(p + 4 * i, static_cast<float>(float_value(as_scalar(in[i]))));
      break;
    case DType::Float64:
      for (std::size_t i = 0; i < k; ++i) store_le(p + 8 * i, float_value(as_scalar(in[i])));
      break;
    // Leaves the output untouched. `encode_n` turns this dtype away before it gets here.
    case DType::Unspecified:
      break;
  }
}

// Encodes scalars as elements of width `W` a block at a time, each block by
// the bulk copy when all its scalars have the kind `want`.
template <std::size_t W>
void encode_uniform_runs(std::uint8_t* out, std::span<const Scalar> in, Scalar::Kind want,
                         DType dtype) noexcept {
  // Bounds the cost of a scalar of another kind: only its own block is encoded a second time, not
  // the whole run. A run of 1000 scalars is handled as blocks of 512 and 488.
  constexpr std::size_t kBlock = 512;
  for (std::size_t start = 0; start < in.size(); start += kBlock) {
    const std::size_t k = std::min(kBlock, in.size() - start);
    std::uint8_t* dst = out + start * W;
    // A failed copy has already filled `dst` with bytes that are wrong for the odd scalars.
    // `encode_block` writes every element of the same block again, so nothing of the first pass
    // remains.
    if (!ScalarBulk::copy_payloads<W>(dst, in.data() + start, k, want))
      encode_block(dst, in.data() + start, k, dtype);
  }
}

// Encodes `in` as elements of `dtype`, in place in the output. (Encoding
// blocks into a stack buffer appended to reserved storage, so that the output
// is written only once, measured slower for large outputs than clearing the
// output first and writing it in place.)
template <class Src>
tl::expected<Bytes, ScalarError> encode_n(std::span<const Src> in, DType dtype) {
  if (dtype == DType::Unspecified) return tl::unexpected(ScalarError::unspecified_dtype());
  // The product cannot overflow: an element takes at most 8 bytes and a source value at least 8,
  // so the output is no larger than the source already in memory.
  Bytes out(in.size() * element_size(dtype));
  // Only `Scalar` sources have a kind and payload to copy, and only on a little-endian host are
  // the payload's first W bytes its low ones.
  if constexpr (std::is_same_v<Src, Scalar> && std::endian::native == std::endian::little) {
    // `Int` scalars as any integer dtype but `Bool`, and `Float` scalars as
    // float64, go through the bulk copy.
    switch (dtype) {
      case DType::Uint8:
      case DType::Int8:
        encode_uniform_runs<1>(out.data(), in, Scalar::Kind::Int, dtype);
        return out;
      case DType::Uint16:
      case DType::Int16:
        encode_uniform_runs<2>(out.data(), in, Scalar::Kind::Int, dtype);
        return out;
      case DType::Uint32:
      case DType::Int32:
        encode_uniform_runs<4>(out.data(), in, Scalar::Kind::Int, dtype);
        return out;
      case DType::Uint64:
      case DType::Int64:
        encode_uniform_runs<8>(out.data(), in, Scalar::Kind::Int, dtype);
        return out;
      // Here the wanted kind is `Float`, whose payload already is the float64. An `Int` needs a
      // numeric conversion, so a block holding one falls back to `encode_block`.
      case DType::Float64:
        encode_uniform_runs<8>(out.data(), in, Scalar::Kind::Float, dtype);
        return out;
      // `Bool`, `Float16` and `Float32` need a real conversion for each element and use the
      // general loops below.
      default:
        break;
    }
  }
  encode_block(out.data(), in.data(), in.size(), dtype);
  return out;
}

}  // namespace

// The dtype decides how an `Int` payload is read. With all 64 bits set it gives 2^64 (after
// rounding) for `Uint64` and -1.0 for any other dtype.
double Scalar::to_f64(DType dtype) const noexcept {
  switch (kind_) {
    case Kind::Bool:
      return bool_ ? 1.0 : 0.0;
    case Kind::Int:
      return dtype == DType::Uint64 ? static_cast<double>(int_) : static_cast<double>(as_int());
    case Kind::Float:
      return float_;
  }
  return 0.0;
}

// Equality of kind and bits, not of numeric value. `Int` 1 differs from `Bool` true and from
// `Float` 1.0, 0.0 differs from -0.0, and a NaN is identical to a NaN with the same bits. Use
// `cmp_typed` to compare by value.
bool identical(const Scalar& a, const Scalar& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Scalar::Kind::Bool:
      return a.bool_ == b.bool_;
    case Scalar::Kind::Int:
      return a.int_ == b.int_;
    case Scalar::Kind::Float:
      return std::bit_cast<std::uint64_t>(a.float_) == std::bit_cast<std::uint64_t>(b.float_);
  }
  return false;
}

std::string Scalar::debug_string() const {
  switch (kind_) {
    case Kind::Bool:
      return bool_ ? "Bool(true)" : "Bool(false)";
    case Kind::Int:
      // Printed as signed, so a `Uint64` element of 2^64 - 1 shows as `Int(-1)`.
      return fmt::format("Int({})", as_int());
    case Kind::Float:
      return fmt::format("Float({})", float_);
  }
  return {};
}

namespace {
// Compares integer i with float f (not NaN); result is ordering of i vs f.
std::strong_ordering cmp_int_float(std::uint64_t ibits, double f, bool unsigned_mode) noexcept {
  // Comparing with the floor as an integer keeps the result exact. Converting the integer to
  // double would not: 2^53 + 1 rounds to 2^53 and would seem equal to it.
  const double g = std::floor(f);
  if (unsigned_mode) {
    // Any unsigned value is above a negative float; -0.5 has the floor -1 and ends here. With the
    // next test this also deals with infinities and keeps the cast within range.
    if (g < 0.0) return std::strong_ordering::greater;
    if (g >= 0x1p64) return std::strong_ordering::less;
    const auto gi = static_cast<std::uint64_t>(g);
    if (ibits != gi) return ibits <=> gi;
  } else {
    // The same guards for signed values. -2^63 passes, as it fits, while 2^63 does not.
    if (g < -0x1p63) return std::strong_ordering::greater;
    if (g >= 0x1p63) return std::strong_ordering::less;
    const auto gi = static_cast<std::int64_t>(g);
    const auto i = static_cast<std::int64_t>(ibits);
    if (i != gi) return i <=> gi;
  }
  // The integer equals the floor here, so a fraction makes the float the larger one: 3 against 3.5
  // is less, and so is -4 against -3.5.
  return f != g ? std::strong_ordering::less : std::strong_ordering::equal;
}

std::strong_ordering reverse(std::strong_ordering o) noexcept {
  if (o == std::strong_ordering::less) return std::strong_ordering::greater;
  if (o == std::strong_ordering::greater) return std::strong_ordering::less;
  return o;
}
}  // namespace

// Orders by numeric value across kinds, a `Bool` counting as 0 or 1. It gives no result exactly
// when a float operand is NaN. Only `Uint64` changes the outcome: an `Int` with all bits set is
// above `Int` 0 for that dtype and below it for the others.
std::optional<std::strong_ordering> Scalar::cmp_typed(const Scalar& a, const Scalar& b,
                                                      DType dtype) noexcept {
  const bool unsigned_mode = dtype == DType::Uint64;
  const auto ibits = [](const Scalar& s) -> std::uint64_t {
    return s.is_bool() ? (s.bool_ ? 1 : 0) : s.int_;
  };
  if (!a.is_float() && !b.is_float()) {
    if (a.is_bool() && b.is_bool()) return a.bool_ <=> b.bool_;
    if (unsigned_mode) return ibits(a) <=> ibits(b);
    return static_cast<std::int64_t>(ibits(a)) <=> static_cast<std::int64_t>(ibits(b));
  }
  if (a.is_float() && b.is_float()) {
    if (std::isnan(a.float_) || std::isnan(b.float_)) return std::nullopt;
    if (a.float_ < b.float_) return std::strong_ordering::less;
    if (a.float_ > b.float_) return std::strong_ordering::greater;
    // 0.0 and -0.0 end up here as equal, although `identical` tells them apart.
    return std::strong_ordering::equal;
  }
  if (a.is_float()) {
    if (std::isnan(a.float_)) return std::nullopt;
    // `cmp_int_float` takes the integer first, so with the float on the left its answer has to be
    // turned round.
    return reverse(cmp_int_float(ibits(b), a.float_, unsigned_mode));
  }
  if (std::isnan(b.float_)) return std::nullopt;
  return cmp_int_float(ibits(a), b.float_, unsigned_mode);
}

ScalarError ScalarError::byte_length_mismatch(std::uint64_t len, std::uint64_t elem, DType dtype) {
  ScalarError e;
  e.kind = Kind::ByteLengthMismatch;
  e.len = len;
  e.elem = elem;
  e.dtype = dtype;
  return e;
}

// The value arrives as text, which lets the signed and the unsigned range check share one error
// field.
ScalarError ScalarError::out_of_range(std::string value, DType dtype) {
  ScalarError e;
  e.kind = Kind::OutOfRange;
  e.value = std::move(value);
  e.dtype = dtype;
  return e;
}

std::string ScalarError::to_string() const {
  switch (kind) {
    case Kind::UnspecifiedDtype:
      return "cannot encode or decode scalars with unspecified dtype";
    case Kind::ByteLengthMismatch:
      return fmt::format("byte length {} is not a multiple of element size {} for {}", len, elem,
                         dtype_debug_name(dtype));
    case Kind::OutOfRange:
      return fmt::format("value {} is out of range for {}", value, dtype_debug_name(dtype));
  }
  return {};
}

std::string ScalarError::debug_string() const {
  switch (kind) {
    case Kind::UnspecifiedDtype:
      return "UnspecifiedDtype";
    case Kind::ByteLengthMismatch:
      return fmt::format("ByteLengthMismatch {{ len: {}, elem: {}, dtype: {} }}", len, elem,
                         dtype_debug_name(dtype));
    case Kind::OutOfRange:
      return fmt::format("OutOfRange {{ value: \"{}\", dtype: {} }}", value,
                         dtype_debug_name(dtype));
  }
  return {};
}

// Encodes one element at `p`, which needs room for `element_size(dtype)` bytes. It repeats the
// conversions of `encode_block` case by case, so a change to one belongs in the other too;
// otherwise a scalar would encode differently alone and in a list.
void encode_one_to(std::uint8_t* p, const Scalar& s, DType dtype) noexcept {
  switch (dtype) {
    case DType::Bool:
      *p = (s.is_bool()  ? s.as_bool()
            : s.is_int() ? s.as_uint() != 0
                         : s.as_float() != 0.0)
               ? 1
               : 0;
      break;
    case DType::Uint8:
      if (s.is_float()) {
        const double f = s.as_float();
        *p = std::isnan(f) ? 0 : f <= 0.0 ? 0 : f >= 255.0 ? 255 : static_cast<std::uint8_t>(f);
      } else {
        *p = static_cast<std::uint8_t>(int_bits(s));
      }
      break;
    case DType::Int8:
      *p = static_cast<std::uint8_t>(int_bits(s));
      break;
    case DType::Uint16:
    case DType::Int16:
      store_le(p, static_cast<std::uint16_t>(int_bits(s)));
      break;
    case DType::Uint32:
    case DType::Int32:
      store_le(p, static_cast<std::uint32_t>(int_bits(s)));
      break;
    case DType::Uint64:
    case DType::Int64:
      store_le(p, int_bits(s));
      break;
    case DType::Float16:
      store_le(p, f64_to_f16_bits(float_value(s)));
      break;
    case DType::Float32:
      store_le(p, static_cast<float>(float_value(s)));
      break;
    case DType::Float64:
      store_le(p, float_value(s));
      break;
    case DType::Unspecified:
      break;
  }
}

void encode_one(Bytes& out, const Scalar& s, DType dtype) {
  const std::size_t w = element_size(dtype);
  const std::size_t at = out.size();
  // The write position is kept as an index and turned into a pointer after the resize, because
  // growing may move the buffer.
  out.resize(at + w);
  encode_one_to(out.data() + at, s, dtype);
}

tl::expected<Bytes, ScalarError> encode_scalars(std::span<const Scalar> scalars, DType dtype) {
  return encode_n(scalars, dtype);
}

tl::expected<Bytes, ScalarError> encode_i64_scalars(std::span<const std::int64_t> values,
                                                    DType dtype) {
  // `Uint64` takes the same path as `Int64`, with the bits kept as they are: -1 becomes eight 0xFF
  // bytes.
  if (dtype == DType::Int64 || dtype == DType::Uint64) {
    // Same width: the bytes are the values themselves.
    if constexpr (std::endian::native == std::endian::little) {
      const auto* first = reinterpret_cast<const std::uint8_t*>(values.data());
      return Bytes(first, first + values.size() * 8);
    } else {
      Bytes out(values.size() * 8);
      for (std::size_t i = 0; i < values.size(); ++i) store_le(out.data() + 8 * i, values[i]);
      return out;
    }
  }
  return encode_n(values, dtype);
}

// Reads `element_size(dtype)` bytes at `p` without a length check, so the caller has to make sure
// that they exist. An unspecified dtype yields a default `Scalar`.
Scalar decode_one(const std::uint8_t* p, DType dtype) noexcept {
  switch (dtype) {
    case DType::Bool:
      // Any non-zero byte is true, so a byte of 2 decodes to true and would be encoded again as 1.
      return Scalar::from_bool(*p != 0);
    case DType::Uint8:
      return Scalar::from_int(*p);
    case DType::Uint16:
      return Scalar::from_int(load_le<std::uint16_t>(p));
    case DType::Uint32:
      return Scalar::from_int(load_le<std::uint32_t>(p));
    case DType::Uint64:
      // Values from 2^63 up do not fit the signed parameter type used for the other integers,
      // hence `from_uint`.
      return Scalar::from_uint(load_le<std::uint64_t>(p));
    case DType::Int8:
      // The cast makes the byte signed before it is widened: 0xFF becomes -1, where without it the
      // result would be 255.
      return Scalar::from_int(static_cast<std::int8_t>(*p));
    case DType::Int16:
      return Scalar::from_int(load_le<std::int16_t>(p));
    case DType::Int32:
      return Scalar::from_int(load_le<std::int32_t>(p));
    case DType::Int64:
      return Scalar::from_int(load_le<std::int64_t>(p));
    case DType::Float16:
      return Scalar::from_float(f16_bits_to_f64(load_le<std::uint16_t>(p)));
    case DType::Float32:
      // Widening to double is exact, so encoding the scalar as `Float32` again gives back the same
      // number.
      return Scalar::from_float(static_cast<double>(load_le<float>(p)));
    case DType::Float64:
      return Scalar::from_float(load_le<double>(p));
    case DType::Unspecified:
      break;
  }
  return Scalar{};
}

namespace {
// Random-access iterator over the elements of width `W` in a byte run,
// yielding each element decoded by `Fn` (a captureless lambda). A vector
// built from a pair of these is allocated once and written in one pass:
// no fill before, no capacity check per element.
template <std::size_t W, class Fn>
class DecodingIter {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Scalar;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Scalar;

  DecodingIter() = default;
  explicit DecodingIter(const std::uint8_t* p) noexcept : p_(p) {}

  // `Fn` is created on the spot, which a captureless lambda allows since C++20, so the iterator
  // holds nothing but its pointer. The result is returned by value, as the buffer contains no
  // `Scalar` to refer to.
  Scalar operator*() const noexcept { return Fn{}(p_); }
  Scalar operator[](difference_type i) const noexcept {
    return Fn{}(p_ + i * static_cast<difference_type>(W));
  }
  DecodingIter& operator++() noexcept {
    p_ += W;
    return *this;
  }
  DecodingIter operator++(int) noexcept {
    DecodingIter t = *this;
    p_ += W;
    return t;
  }
  DecodingIter& operator--() noexcept {
    p_ -= W;
    return *this;
  }
  DecodingIter operator--(int) noexcept {
    DecodingIter t = *this;
    p_ -= W;
    return t;
  }
  DecodingIter& operator+=(difference_type n) noexcept {
    // `W` is cast to the signed type first, so that a negative `n` stays negative: n = -2 with W =
    // 4 moves back 8 bytes.
    p_ += n * static_cast<difference_type>(W);
    return *this;
  }
  DecodingIter& operator-=(difference_type n) noexcept {
    p_ -= n * static_cast<difference_type>(W);
    return *this;
  }
  friend DecodingIter operator+(DecodingIter it, difference_type n) noexcept { return it += n; }
  friend DecodingIter operator+(difference_type n, DecodingIter it) noexcept { return it += n; }
  friend DecodingIter operator-(DecodingIter it, difference_type n) noexcept { return it -= n; }
  friend difference_type operator-(const DecodingIter& a, const DecodingIter& b) noexcept {
    // Counts elements, not bytes. The vector takes its size from this, so both iterators must lie
    // a whole number of elements apart.
    return (a.p_ - b.p_) / static_cast<difference_type>(W);
  }
  friend bool operator==(const DecodingIter& a, const DecodingIter& b) noexcept {
    return a.p_ == b.p_;
  }
  friend auto operator<=>(const DecodingIter& a, const DecodingIter& b) noexcept {
    return a.p_ <=> b.p_;
  }

 private:
  const std::uint8_t* p_ = nullptr;
};

// Decodes `n` elements of `T` (the element's storage type) at `p`.
template <class T, class Fn>
std::vector<Scalar> decode_all(const std::uint8_t* p, std::size_t n, Fn) {
  using It = DecodingIter<sizeof(T), Fn>;
  // The lambda argument is there only so that its type can be deduced; the iterators create their
  // own instance.
  return std::vector<Scalar>(It(p), It(p + n * sizeof(T)));
}
}  // namespace

tl::expected<std::vector<Scalar>, ScalarError> decode_scalars(ByteSpan bytes, DType dtype) {
  // Tested before the element width is looked up and used as a divisor.
  if (dtype == DType::Unspecified) return tl::unexpected(ScalarError::unspecified_dtype());
  const std::size_t w = element_size(dtype);
  // No partial element is accepted: 10 bytes of `Int32` leave a remainder of 2 and are refused.
  // Empty input passes and gives an empty vector.
  if (bytes.size() % w != 0)
    return tl::unexpected(ScalarError::byte_length_mismatch(bytes.size(), w, dtype));
  const std::size_t n = bytes.size() / w;
  const std::uint8_t* p = bytes.data();
  // The dtype switch sits outside the loops, one loop per element type.
  switch (dtype) {
    // The conversions from here on match those of `decode_one`, and have to stay the same for both
    // to agree on a byte pattern.
    case DType::Bool:
      return decode_all<std::uint8_t>(
          p, n, [](const std::uint8_t* q) { return Scalar::from_bool(*q != 0); });
    case DType::Uint8:
      return decode_all<std::uint8_t>(p, n,
                                      [](const std::uint8_t* q) { return Scalar::from_int(*q); });
    case DType::Uint16:
      return decode_all<std::uint16_t>(
          p, n, [](const std::uint8_t* q) { return Scalar::from_int(load_le<std::uint16_t>(q)); });
    case DType::Uint32:
      return decode_all<std::uint32_t>(
          p, n, [](const std::uint8_t* q) { return Scalar::from_int(load_le<std::uint32_t>(q)); });
    case DType::Uint64:
      return decode_all<std::uint64_t>(
          p, n, [](const std::uint8_t* q) { return Scalar::from_uint(load_le<std::uint64_t>(q)); });
    case DType::Int8:
      return decode_all<std::int8_t>(p, n, [](const std::uint8_t* q) {
        return Scalar::from_int(static_cast<std::int8_t>(*q));
      });
    case DType::Int16:
      return decode_all<std::int16_t>(
          p, n, [](const std::uint8_t* q) { return Scalar::from_int(load_le<std::int16_t>(q)); });
    case DType::Int32:
      return decode_all<std::int32_t>(
          p, n, [](const std::uint8_t* q) { return Scalar::from_int(load_le<std::int32_t>(q)); });
    case DType::Int64:
      return decode_all<std::int64_t>(
          p, n, [](const std::uint8_t* q) { return Scalar::from_int(load_le<std::int64_t>(q)); });
    case DType::Float16:
      return decode_all<std::uint16_t>(p, n, [](const std::uint8_t* q) {
        return Scalar::from_float(f16_bits_to_f64(load_le<std::uint16_t>(q)));
      });
    case DType::Float32:
      return decode_all<float>(
          p, n, [](const std::uint8_t* q) { return Scalar::from_float(load_le<float>(q)); });
    case DType::Float64:
      return decode_all<double>(
          p, n, [](const std::uint8_t* q) { return Scalar::from_float(load_le<double>(q)); });
    case DType::Unspecified:
      break;
  }
  return std::vector<Scalar>{};
}

namespace {
// The two bounds have different types because no 64-bit integer type holds both -2^63 and 2^64 -
// 1. When `is_float` is set the bounds mean nothing and are not read.
struct ScalarRange {
  bool is_float;
  std::int64_t smin;   // signed minimum
  std::uint64_t umax;  // maximum as unsigned (non-negative for all types)
};
ScalarRange range_of(DType d) {
  switch (d) {
    case DType::Bool:
      return {false, 0, 1};
    case DType::Uint8:
      return {false, 0, 0xFF};
    case DType::Uint16:
      return {false, 0, 0xFFFF};
    case DType::Uint32:
      return {false, 0, 0xFFFFFFFFull};
    case DType::Uint64:
      return {false, 0, ~std::uint64_t{0}};
    case DType::Int8:
      return {false, -128, 127};
    case DType::Int16:
      return {false, -32768, 32767};
    case DType::Int32:
      return {false, -2147483648LL, 2147483647};
    case DType::Int64:
      return {false, std::numeric_limits<std::int64_t>::min(), 0x7FFFFFFFFFFFFFFFull};
    // Covers the float dtypes, and also the unspecified one, which both callers refuse beforehand.
    default:
      return {true, 0, 0};
  }
}
}  // namespace

tl::expected<void, ScalarError> check_int_in_dtype_range(std::int64_t value, DType dtype) {
  if (dtype == DType::Unspecified) return tl::unexpected(ScalarError::unspecified_dtype());
  const ScalarRange r = range_of(dtype);
  // Float dtypes accept every integer, even one that they can only hold rounded.
  if (r.is_float) return {};
  // Each sign is checked against its own bound. -1 for `Uint8` fails as it is below 0, 200 for
  // `Int8` fails as it is above 127, and -128 for `Int8` passes. The cast is done only for
  // non-negative values, as a negative one would turn into a huge number.
  const bool ok = value < 0 ? value >= r.smin : static_cast<std::uint64_t>(value) <= r.umax;
  if (!ok) return tl::unexpected(ScalarError::out_of_range(fmt::format("{}", value), dtype));
  return {};
}

tl::expected<void, ScalarError> check_uint_in_dtype_range(std::uint64_t value, DType dtype) {
  if (dtype == DType::Unspecified) return tl::unexpected(ScalarError::unspecified_dtype());
  const ScalarRange r = range_of(dtype);
  if (r.is_float) return {};
  // One bound is enough, as an unsigned value is never below a minimum: 2^63 fails for `Int64` and
  // passes for `Uint64`.
  if (value > r.umax)
    return tl::unexpected(ScalarError::out_of_range(fmt::format("{}", value), dtype));
  return {};
}

}  // namespace tovrel::spaces
