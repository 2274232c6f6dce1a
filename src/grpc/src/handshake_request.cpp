#include "tovrel/grpc/handshake_request.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/support/proto_buffer_reader.h>

namespace tovrel::rpc {
namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// The messages a Handshake request nests, by the field that holds them:
// the wrapper's field 1 is the core request; the core request's field 2 is
// the peer information and its field 3 the capability entries; the peer
// information's fields 8 and 15 are map entries.
enum class Shape { Wrapper, Core, Peer, Entry, Opaque };

Shape nested_shape(Shape outer, int field) {
  switch (outer) {
    case Shape::Wrapper:
      return field == 1 ? Shape::Core : Shape::Opaque;
    case Shape::Core:
      if (field == 2) return Shape::Peer;
      return field == 3 ? Shape::Entry : Shape::Opaque;
    case Shape::Peer:
      return field == 8 || field == 15 ? Shape::Entry : Shape::Opaque;
    default:
      return Shape::Opaque;
  }
}

// Groups nest no deeper than protobuf itself reads.
constexpr int kMaxDepth = 100;

class Counter {
 public:
  Counter(CodedInputStream& in, std::size_t limit) : in_(in), limit_(limit) {}

  std::size_t count() const { return count_; }

  // Counts the fields up to the end of the current limit (or, inside a
  // group, up to its end tag). False once counting stops.
  bool message(Shape shape, int depth, std::uint32_t group = 0) {
    if (depth > kMaxDepth) return false;
    for (;;) {
      const std::uint32_t tag = in_.ReadTag();
      if (tag == 0) return group == 0;
      const auto type = WireFormatLite::GetTagWireType(tag);
      const int field = WireFormatLite::GetTagFieldNumber(tag);
      if (type == WireFormatLite::WIRETYPE_END_GROUP) return static_cast<int>(group) == field;
      if (++count_ > limit_) return false;
      if (!value(shape, type, field, depth)) return false;
    }
  }

 private:
  bool value(Shape shape, WireFormatLite::WireType type, int field, int depth) {
    switch (type) {
      case WireFormatLite::WIRETYPE_VARINT: {
        std::uint64_t v = 0;
        return in_.ReadVarint64(&v);
      }
      case WireFormatLite::WIRETYPE_FIXED64:
        return in_.Skip(8);
      case WireFormatLite::WIRETYPE_FIXED32:
        return in_.Skip(4);
      case WireFormatLite::WIRETYPE_START_GROUP:
        return message(Shape::Opaque, depth + 1, static_cast<std::uint32_t>(field));
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
        std::uint32_t length = 0;
        if (!in_.ReadVarint32(&length) || length > static_cast<std::uint32_t>(INT32_MAX))
          return false;
        const Shape inner = nested_shape(shape, field);
        if (inner == Shape::Opaque) return in_.Skip(static_cast<int>(length));
        const auto saved = in_.PushLimit(static_cast<int>(length));
        const bool ok = message(inner, depth + 1) && in_.BytesUntilLimit() == 0;
        in_.PopLimit(saved);
        return ok;
      }
      default:
        return false;
    }
  }

  CodedInputStream& in_;
  std::size_t limit_;
  std::size_t count_ = 0;
};

}  // namespace

std::size_t count_handshake_fields(const ::grpc::ByteBuffer& bytes, std::size_t limit) {
  ::grpc::ByteBuffer copy(bytes);  // the reader takes a mutable buffer; this shares the slices
  ::grpc::ProtoBufferReader reader(&copy);
  CodedInputStream in(&reader);
  Counter counter(in, limit);
  (void)counter.message(Shape::Wrapper, 0);
  return counter.count();
}

::grpc::Status decode_handshake_request(const ::grpc::ByteBuffer& bytes,
                                        google::protobuf::Message& out) {
  if (count_handshake_fields(bytes, kMaxHandshakeFields) > kMaxHandshakeFields) {
    return ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED,
                          fmt::format("handshake request holds more than {} fields; a handshake "
                                      "needs a few dozen",
                                      kMaxHandshakeFields));
  }
  ::grpc::ByteBuffer copy(bytes);
  ::grpc::ProtoBufferReader reader(&copy);
  CodedInputStream in(&reader);
  if (!out.ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    return ::grpc::Status(
        ::grpc::StatusCode::INTERNAL,
        fmt::format("handshake request does not decode as {}", out.GetDescriptor()->full_name()));
  }
  return ::grpc::Status::OK;
}

}  // namespace tovrel::rpc
