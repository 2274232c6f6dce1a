// Scalars and the little-endian element codec of every data type.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/spaces/dtype.hpp"

namespace tovrel::spaces {

/// Owned bytes, used for element data, typed bounds and leaves.
using Bytes = std::vector<std::uint8_t>;
/// Borrowed bytes.
using ByteSpan = std::span<const std::uint8_t>;

/// One number: a boolean, 64 integer bits or a double. A scalar does not
/// carry its data type: the integer bits read as unsigned where the dtype in
/// play is `Uint64` and as signed everywhere else.
class Scalar {
 public:
  enum class Kind : std::uint8_t { Bool, Int, Float };

  constexpr Scalar() noexcept : kind_(Kind::Int), int_(0) {}
  static constexpr Scalar from_bool(bool v) noexcept {
    Scalar s;
    s.kind_ = Kind::Bool;
    s.bool_ = v;
    return s;
  }
  static constexpr Scalar from_int(std::int64_t v) noexcept {
    Scalar s;
    s.kind_ = Kind::Int;
    s.int_ = static_cast<std::uint64_t>(v);
    return s;
  }
  /// An `Int` scalar carrying the 64 bits of an unsigned value.
  static constexpr Scalar from_uint(std::uint64_t v) noexcept {
    Scalar s;
    s.kind_ = Kind::Int;
    s.int_ = v;
    return s;
  }
  static constexpr Scalar from_float(double v) noexcept {
    Scalar s;
    s.kind_ = Kind::Float;
    s.float_ = v;
    return s;
  }

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  constexpr bool is_int() const noexcept { return kind_ == Kind::Int; }
  constexpr bool is_float() const noexcept { return kind_ == Kind::Float; }

  /// Payload accessors; each is only meaningful for its own kind.
  constexpr bool as_bool() const noexcept { return bool_; }
  constexpr std::int64_t as_int() const noexcept { return static_cast<std::int64_t>(int_); }
  constexpr std::uint64_t as_uint() const noexcept { return int_; }
  constexpr double as_float() const noexcept { return float_; }

  /// The value as a double: a `Bool` as 0 or 1, an `Int` as unsigned under
  /// `Uint64` and signed otherwise (rounded to nearest), a `Float` as it is.
  double to_f64(DType dtype) const noexcept;

  /// Exact ordering of `a` relative to `b` under `dtype` (unsigned integer
  /// mode for `Uint64`); nothing when unordered (a NaN is involved). No
  /// integer is rounded to a double on the way.
  static std::optional<std::strong_ordering> cmp_typed(const Scalar& a, const Scalar& b,
                                                       DType dtype) noexcept;

  /// Same kind and identical payload bits (a test helper; not numeric equality).
  friend bool identical(const Scalar& a, const Scalar& b) noexcept;

  /// "Bool(true)", "Int(-1)", "Float(0.5)".
  std::string debug_string() const;

 private:
  friend struct ScalarBulk;  // bulk same-width codec (scalar.cpp)

  Kind kind_;
  union {
    bool bool_;
    std::uint64_t int_;
    double float_;
  };
};

/// The failure of scalar encoding, decoding or a range check.
struct ScalarError {
  enum class Kind : std::uint8_t { UnspecifiedDtype, ByteLengthMismatch, OutOfRange };
  Kind kind = Kind::UnspecifiedDtype;
  std::uint64_t len = 0;   // ByteLengthMismatch
  std::uint64_t elem = 0;  // ByteLengthMismatch
  std::string value;       // OutOfRange: decimal text
  DType dtype = DType::Unspecified;

  static ScalarError unspecified_dtype() { return {}; }
  static ScalarError byte_length_mismatch(std::uint64_t len, std::uint64_t elem, DType dtype);
  static ScalarError out_of_range(std::string value, DType dtype);

  /// Display: "cannot encode or decode scalars with unspecified dtype",
  /// "byte length 3 is not a multiple of element size 2 for Float16",
  /// "value 300 is out of range for Uint8".
  std::string to_string() const;
  /// Debug: "UnspecifiedDtype", "ByteLengthMismatch { len: 3, elem: 2, dtype: Float16 }",
  /// "OutOfRange { value: \"300\", dtype: Uint8 }".
  std::string debug_string() const;

  friend bool operator==(const ScalarError&, const ScalarError&) = default;
};

/// Appends the encoding of `s` as one element of `dtype` (which must not be
/// `Unspecified`).
void encode_one(Bytes& out, const Scalar& s, DType dtype);

/// Writes the encoding of `s` as one element of `dtype` to `out`, which has
/// room for `element_size(dtype)` bytes. `dtype` must not be `Unspecified`.
void encode_one_to(std::uint8_t* out, const Scalar& s, DType dtype) noexcept;

/// Encodes scalars as elements of `dtype`, in order.
tl::expected<Bytes, ScalarError> encode_scalars(std::span<const Scalar> scalars, DType dtype);

/// Encodes signed integers as `Int` scalars. No range check: callers that
/// need one call `check_int_in_dtype_range` first.
tl::expected<Bytes, ScalarError> encode_i64_scalars(std::span<const std::int64_t> values,
                                                    DType dtype);

/// Decodes little-endian elements of `dtype`. Empty input gives no scalars.
tl::expected<std::vector<Scalar>, ScalarError> decode_scalars(ByteSpan bytes, DType dtype);

/// Decodes one element of `dtype` at `p` (which holds `element_size(dtype)`
/// bytes). `dtype` must not be `Unspecified`.
Scalar decode_one(const std::uint8_t* p, DType dtype) noexcept;

/// Range checks of an integer against the values `dtype` can hold; floats
/// accept everything.
tl::expected<void, ScalarError> check_int_in_dtype_range(std::int64_t value, DType dtype);
tl::expected<void, ScalarError> check_uint_in_dtype_range(std::uint64_t value, DType dtype);

/// Double to signed 64-bit: truncation toward zero, NaN to 0, saturating.
std::int64_t f64_to_i64_saturating(double value) noexcept;

}  // namespace tovrel::spaces
