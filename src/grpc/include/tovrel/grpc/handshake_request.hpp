#pragma once
// The servers' reading of a Handshake request from its bytes, and the clients' of
// its answer.
//
// Both services receive Handshake raw and decode it here, after the token
// check: protobuf keeps every field of a message as an object of its own (a
// two-byte empty edition becomes a heap string and a pointer, some 30 times
// its size), so a request of a few hundred megabytes of tiny fields would
// make the server allocate gigabytes before it could refuse the caller. A
// handshake holds a few dozen fields; one that holds more than
// kMaxHandshakeFields is refused before protobuf reads it.
#include <cstddef>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/client_context.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>
#include <tl/expected.hpp>

#include "tovrel/grpc/error.hpp"

namespace tovrel::rpc {

// The most fields, at every level together (editions, capability and peer
// entries, unknown fields of a newer peer included), that a server reads in
// one Handshake request.
inline constexpr std::size_t kMaxHandshakeFields = 65'536;

// The number of fields in the bytes of an environment or model
// HandshakeRequest, counted at every level of the messages it is known to
// nest (the core request, its peer information, map entries) and inside
// groups; counting stops once it passes `limit`, and at the first malformed
// field (the decoder refuses those).
std::size_t count_handshake_fields(const ::grpc::ByteBuffer& bytes, std::size_t limit);

// Decodes `bytes` into `out` (the service's HandshakeRequest). Refusals:
// RESOURCE_EXHAUSTED "handshake request holds more than {} fields; a
// handshake needs a few dozen" when it holds too many, INTERNAL "handshake
// request does not decode as {message name}" when the bytes are no such
// message.
::grpc::Status decode_handshake_request(const ::grpc::ByteBuffer& bytes,
                                        google::protobuf::Message& out);

// The answer to the raw Handshake `bytes` of an authorized caller, into `out`:
// decoded as `Request` (above), answered by `answer(const Request&,
// Response&)` (a status), and serialized.
template <class Request, class Response, class Answer>
::grpc::Status answer_raw_handshake(const ::grpc::ByteBuffer& bytes, ::grpc::ByteBuffer& out,
                                    Answer&& answer) {
  Request request;
  ::grpc::Status status = decode_handshake_request(bytes, request);
  Response response;
  if (status.ok()) status = answer(request, response);
  if (!status.ok()) return status;
  bool own_buffer = false;
  return ::grpc::SerializationTraits<Response>::Serialize(response, &out, &own_buffer);
}

// The clients' side. A Handshake answer (its contract's spaces and metadata,
// its peer information) is the server's to shape, so a client calls
// Handshake raw and decodes the answer only when it holds at most
// peer_message_field_limit fields of its size (request_fields.hpp).

// Calls the Handshake at `path` (a constant of proto/services.hpp) and gives
// the answer's bytes in `answer`.
template <class Request>
::grpc::Status call_raw_handshake(::grpc::ChannelInterface& channel, std::string_view path,
                                  ::grpc::ClientContext& context, const Request& request,
                                  ::grpc::ByteBuffer& answer) {
  return ::grpc::internal::BlockingUnaryCall<Request, ::grpc::ByteBuffer>(
      &channel, ::grpc::internal::RpcMethod(path.data(), ::grpc::internal::RpcMethod::NORMAL_RPC),
      &context, request, &answer);
}

// Decodes the Handshake answer `bytes` into `out`. Refusals: HandshakeFailed
// "the server's handshake answer of {} bytes holds more than {} fields; a
// handshake needs a few per edition, capability, space and metadata entry"
// when it holds too many; the status gRPC gives an answer that does not
// decode (INTERNAL "No message returned for unary request") when the bytes
// are no such message.
tl::expected<void, Error> decode_handshake_answer(::grpc::ByteBuffer& bytes,
                                                  google::protobuf::Message& out);

}  // namespace tovrel::rpc
