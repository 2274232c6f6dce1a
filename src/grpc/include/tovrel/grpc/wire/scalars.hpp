#pragma once
// Integer scalars and texts inside value leaves.
#include <cstdint>
#include <string>
#include <vector>

#include "tovrel/grpc/wire/errors.hpp"
#include "tovrel/spaces/scalar.hpp"

namespace tovrel::rpc::wire {

// OutOfRange with the scalar error's text when `value` does not fit `dtype`.
WireResult<void> range_check(std::int64_t value, spaces::DType dtype);

// The integers as little-endian scalars of `dtype` (no range check).
WireResult<spaces::Bytes> encode_int_sequence(std::span<const std::int64_t> values,
                                              spaces::DType dtype);

// Scalars of `dtype` read back as signed 64-bit integers: bool as 0 or 1,
// integers by their 64 bits, floats only when finite, whole and in range.
WireResult<std::vector<std::int64_t>> decode_int_sequence(spaces::ByteSpan bytes,
                                                          spaces::DType dtype);

// One decoded scalar as a signed 64-bit integer, by the same rules.
WireResult<std::int64_t> scalar_to_i64(const spaces::Scalar& s);

// A copy of `bytes` as text when they are valid UTF-8.
WireResult<std::string> decode_utf8(spaces::ByteSpan bytes);

// The decoder's description of the first invalid sequence ("invalid utf-8
// sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence from
// index 5"), or nothing when `bytes` is valid UTF-8.
std::optional<std::string> utf8_error(spaces::ByteSpan bytes);

}  // namespace tovrel::rpc::wire
