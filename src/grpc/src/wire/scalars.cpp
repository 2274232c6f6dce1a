/*
 * Moves integers and text between their in-memory form and the byte payloads of the wire, turning
 * each failure into a wire error rather than an exception. Integer payloads pass through the
 * scalars of their dtype, so a float payload is accepted as long as its values are whole. Text is
 * scanned in full before a string is built from it.
 */
#include "tovrel/grpc/wire/scalars.hpp"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "tovrel/base/try.hpp"
#include "tovrel/base/utf8.hpp"
#include "tovrel/spaces/text_format.hpp"

namespace tovrel::rpc::wire {

// Success is the empty result; the dtype's own bounds decide, and their message is carried over
// into the out-of-range error.
WireResult<void> range_check(std::int64_t value, spaces::DType dtype) {
  if (auto ok = spaces::check_int_in_dtype_range(value, dtype); !ok)
    return tl::unexpected(out_of_range(ok.error().to_string()));
  return {};
}

WireResult<spaces::Bytes> encode_int_sequence(std::span<const std::int64_t> values,
                                              spaces::DType dtype) {
  auto bytes = spaces::encode_i64_scalars(values, dtype);
  if (!bytes)
    return tl::unexpected(encode_error(
        fmt::format("unsupported scalar encoding for dtype {}", spaces::dtype_debug_name(dtype))));
  return std::move(*bytes);
}

// Bools become 0 or 1 and ints pass unchanged; a float must be finite, whole and within 64 bits.
// So 3.0 gives 3, while 3.5 is an error rather than being rounded.
WireResult<std::int64_t> scalar_to_i64(const spaces::Scalar& s) {
  switch (s.kind()) {
    case spaces::Scalar::Kind::Bool:
      return s.as_bool() ? 1 : 0;
    case spaces::Scalar::Kind::Int:
      return s.as_int();
    case spaces::Scalar::Kind::Float:
      break;
  }
  const double f = s.as_float();
  // Tested first because infinity equals its own truncation and NaN differs from it, so the next
  // test would let one through and call the other fractional.
  if (!std::isfinite(f))
    return tl::unexpected(decode_error(
        fmt::format("non-finite value {} is not a valid integer", spaces::fmt_number(f))));
  if (f != std::trunc(f))
    return tl::unexpected(decode_error(
        fmt::format("fractional value {} is not a valid integer", spaces::fmt_number(f))));
  // -2^63 is exact as a double; 2^63 is the first value beyond range.
  if (f < -9223372036854775808.0 || f >= 9223372036854775808.0)
    return tl::unexpected(decode_error(
        fmt::format("value {} is out of range for a 64-bit integer", spaces::fmt_number(f))));
  // The cast is defined only for values that fit, which the range test above ensures.
  return static_cast<std::int64_t>(f);
}

WireResult<std::vector<std::int64_t>> decode_int_sequence(spaces::ByteSpan bytes,
                                                          spaces::DType dtype) {
  if (dtype == spaces::DType::Unspecified)
    return tl::unexpected(decode_error("cannot decode scalar bytes with unspecified dtype"));
  auto scalars = spaces::decode_scalars(bytes, dtype);
  if (!scalars) return tl::unexpected(decode_error(scalars.error().to_string()));
  std::vector<std::int64_t> out;
  out.reserve(scalars->size());
  // One element that is not an integer fails the whole sequence; no partial result is returned.
  for (const auto& sc : *scalars) {
    auto v = TOVREL_TRY(scalar_to_i64(sc));
    out.push_back(v);
  }
  return out;
}

std::optional<std::string> utf8_error(spaces::ByteSpan b) {
  const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  // Each valid character advances the index by its own length, so the index in an error is the
  // byte where the bad sequence starts. Empty input is valid.
  for (std::size_t i = 0; i < text.size();) {
    const base::Utf8Char c = base::decode_utf8(text, i);
    switch (c.status) {
      case base::Utf8Char::Status::Valid:
        i += c.len;
        continue;
      case base::Utf8Char::Status::Invalid:
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", c.len, i);
      case base::Utf8Char::Status::Incomplete:
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    }
  }
  return std::nullopt;
}

WireResult<std::string> decode_utf8(spaces::ByteSpan bytes) {
  if (auto err = utf8_error(bytes))
    return tl::unexpected(decode_error(fmt::format("text payload is not valid UTF-8: {}", *err)));
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace tovrel::rpc::wire
