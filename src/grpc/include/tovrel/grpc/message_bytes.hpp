#pragma once
// A message's wire bytes as one gRPC buffer.
#include <climits>
#include <cstddef>
#include <cstdint>

#include <google/protobuf/message_lite.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

namespace tovrel::rpc {

// The bytes protobuf writes for `message`, in one slice of their exact size
// (inline in the buffer when they are few). The size is worked out once and
// the bytes written straight into the slice; gRPC's own serializer works the
// size out twice and writes through a stream. False, with `out` untouched,
// for a message beyond the 2 GiB a message may hold.
// `size` is the message's ByteSizeLong(), worked out with nothing changed
// since (protobuf's cached sizes are current).
inline bool message_bytes(const google::protobuf::MessageLite& message, std::size_t size,
                          ::grpc::ByteBuffer* out) {
  if (size > static_cast<std::size_t>(INT_MAX)) return false;
  ::grpc::Slice slice(size);
  auto* begin = const_cast<std::uint8_t*>(slice.begin());
  if (message.SerializeWithCachedSizesToArray(begin) != slice.end()) return false;
  ::grpc::ByteBuffer bytes(&slice, 1);
  out->Swap(&bytes);
  return true;
}

inline bool message_bytes(const google::protobuf::MessageLite& message, ::grpc::ByteBuffer* out) {
  return message_bytes(message, message.ByteSizeLong(), out);
}

}  // namespace tovrel::rpc
