/*
 * Decodes both sides of the handshake from raw gRPC bytes, with a check on the number of fields
 * ahead of the protobuf parse. The server side applies a fixed limit and answers with a gRPC
 * status. The client side scales its limit with the size of the answer and returns an Error.
 */
#include "tovrel/grpc/handshake_request.hpp"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "tovrel/grpc/request_fields.hpp"
#include "tovrel/proto/pb.hpp"

namespace tovrel::rpc {

std::size_t count_handshake_fields(const ::grpc::ByteBuffer& bytes, std::size_t limit) {
  // The environment's and the model's requests are the same wrapper of the
  // core request.
  ::grpc::ByteBuffer copy(bytes);  // shares the slices
  return count_request_fields(copy, *pb::env::HandshakeRequest::descriptor(), limit);
}

::grpc::Status decode_handshake_request(const ::grpc::ByteBuffer& bytes,
                                        google::protobuf::Message& out) {
  // Counting works on the raw bytes, so a small message packed with fields is refused before the
  // parser allocates objects for them.
  if (count_handshake_fields(bytes, kMaxHandshakeFields) > kMaxHandshakeFields) {
    return ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED,
                          fmt::format("handshake request holds more than {} fields; a handshake "
                                      "needs a few dozen",
                                      kMaxHandshakeFields));
  }
  ::grpc::ByteBuffer copy(bytes);
  ::grpc::ProtoBufferReader reader(&copy);
  google::protobuf::io::CodedInputStream in(&reader);
  // ParseFromCodedStream can succeed at a stray end-group tag with bytes left over, so the second
  // test is needed to prove the whole message was read.
  if (!out.ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    return ::grpc::Status(
        ::grpc::StatusCode::INTERNAL,
        fmt::format("handshake request does not decode as {}", out.GetDescriptor()->full_name()));
  }
  return ::grpc::Status::OK;
}

tl::expected<void, Error> decode_handshake_answer(::grpc::ByteBuffer& bytes,
                                                  google::protobuf::Message& out) {
  // The limit grows with the byte length, because an honest answer has more fields the more
  // editions and metadata it lists.
  if (const std::size_t limit = peer_message_field_limit(bytes.Length());
      holds_more_fields(bytes, *out.GetDescriptor(), limit)) {
    return tl::unexpected(Error::handshake_failed(
        fmt::format("the server's handshake answer of {} bytes holds more than {} fields; a "
                    "handshake needs a few per edition, capability, space and metadata entry",
                    bytes.Length(), limit)));
  }
  ::grpc::ProtoBufferReader reader(&bytes);
  google::protobuf::io::CodedInputStream in(&reader);
  if (!out.ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    // Passing through status_to_grpc_error makes this look like a failed call with code INTERNAL,
    // which is not recoverable.
    return tl::unexpected(status_to_grpc_error(
        ::grpc::Status(::grpc::StatusCode::INTERNAL, "No message returned for unary request")));
  }
  return {};
}

}  // namespace tovrel::rpc
