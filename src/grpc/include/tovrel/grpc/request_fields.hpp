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

}  // namespace tovrel::rpc
