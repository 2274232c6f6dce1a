/*
 * Gives the wire codec one result type, a value or a ProtocolError, and a builder for each error
 * kind declared here. The builders return the bare error, so a function returning WireResult wraps
 * it in tl::unexpected to fail.
 */
#pragma once
// Shorthands for the protocol errors the wire codec produces.
#include <string>

#include <tl/expected.hpp>

#include "tovrel/grpc/error.hpp"

namespace tovrel::rpc::wire {

template <class T>
using WireResult = tl::expected<T, ProtocolError>;

inline ProtocolError encode_error(std::string message) {
  return ProtocolError{ProtocolError::EncodeError{std::move(message)}};
}
inline ProtocolError decode_error(std::string message) {
  return ProtocolError{ProtocolError::DecodeError{std::move(message)}};
}
inline ProtocolError out_of_range(std::string message) {
  return ProtocolError{ProtocolError::OutOfRange{std::move(message)}};
}
inline ProtocolError length_mismatch(std::string message) {
  return ProtocolError{ProtocolError::LengthMismatch{std::move(message)}};
}

}  // namespace tovrel::rpc::wire
