#pragma once
// Counting the fields of a request in its bytes, before protobuf reads it.
//
// Protobuf keeps every field of a message as an object of its own: a
// two-byte empty string becomes a heap string and a pointer in its repeated
// field, some 32 times its size, and a one-byte packed element an integer of
// four or eight bytes in a field that grows by doubling. A request of a few
// hundred megabytes of tiny fields would make a server allocate gigabytes
// before it could refuse the caller, so the servers count the fields first and
// decode only a request that holds few enough.
#include <cstddef>
#include <cstdint>

#include <google/protobuf/descriptor.h>
#include <grpcpp/support/byte_buffer.h>

namespace tovrel::rpc {

// The number of fields in `bytes` read as a message of `type`: every field at
// every level of the messages that `type` declares (map entries, their keys
// and values included), every element of a packed repeated field, and every
// field inside a group; a field that `type` does not declare counts once,
// without looking into it (a group excepted). Counting stops once it passes
// `limit` (the count is then limit + 1), and at the first malformed field (the
// decoder refuses those). The bytes are only read (gRPC's reader takes a
// buffer it may change; a copy would cost the step path an allocation).
std::size_t count_request_fields(::grpc::ByteBuffer& bytes,
                                 const google::protobuf::Descriptor& type, std::size_t limit);

// Whether `bytes`, read as a message of `type`, holds more than `limit`
// fields. Every field counted takes a byte at least (its tag, or its own
// bytes in a packed run), so a message of at most `limit` bytes is not
// walked: the bound costs the step path nothing.
inline bool holds_more_fields(::grpc::ByteBuffer& bytes, const google::protobuf::Descriptor& type,
                              std::size_t limit) {
  return bytes.Length() > limit && count_request_fields(bytes, type, limit) > limit;
}

// The bound on the fields of a message that the peer shapes freely (a model
// Join request: any number of groups, lanes and history rows; an answer on
// either Join stream), for a message of `bytes` bytes: 2^20 fields, plus one
// for every 8 bytes, plus `extra`. Decoded, a field takes 64 to 112 bytes
// however short it is on the wire (an empty group 2), while every field an
// honest message holds beyond a few carries at least 8 bytes: a lane's episode
// id and seed, a leaf's data for its lanes, a row's step. A message within
// the bound thus decodes to at most some 120 MB (2^20 empty groups) plus 20
// times its size (honest ones take 4 to 8 times), where one of empty fields
// took 32 to 56 times its size.
inline constexpr std::size_t kPeerMessageFields = std::size_t{1} << 20;
inline constexpr std::size_t kPeerMessageBytesPerField = 8;
inline std::size_t peer_message_field_limit(std::size_t bytes, std::size_t extra = 0) {
  return kPeerMessageFields + bytes / kPeerMessageBytesPerField + extra;
}

}  // namespace tovrel::rpc
