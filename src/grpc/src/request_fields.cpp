#include "tovrel/grpc/request_fields.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/support/proto_buffer_reader.h>

namespace tovrel::rpc {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// Messages and groups nest no deeper than protobuf itself reads.
constexpr int kMaxDepth = 100;

class Counter {
 public:
  Counter(CodedInputStream& in, std::size_t limit) : in_(in), limit_(limit) {}

  std::size_t count() const { return count_; }

  // Counts the fields of a message of `type` (none: a group not declared)
  // up to the end of the current limit or, inside a group, up to its end
  // tag. False once counting stops.
  bool message(const Descriptor* type, int depth, std::uint32_t group = 0) {
    if (depth > kMaxDepth) return false;
    for (;;) {
      const std::uint32_t tag = in_.ReadTag();
      // 0 also stands for a tag that does not read (an unended varint, a tag 0): only an
      // end of the message's bytes ends it, so the fields after one are not counted.
      if (tag == 0) return group == 0 && in_.ConsumedEntireMessage();
      const auto wire = WireFormatLite::GetTagWireType(tag);
      const int number = WireFormatLite::GetTagFieldNumber(tag);
      if (wire == WireFormatLite::WIRETYPE_END_GROUP) return static_cast<int>(group) == number;
      if (!add(1)) return false;
      const FieldDescriptor* field = type ? type->FindFieldByNumber(number) : nullptr;
      if (!value(field, wire, number, depth)) return false;
    }
  }

 private:
  // Past the limit the count is limit + 1, however many were added at once.
  bool add(std::size_t n) {
    count_ += n;
    if (count_ <= limit_) return true;
    count_ = limit_ + 1;
    return false;
  }

  bool value(const FieldDescriptor* field, WireFormatLite::WireType wire, int number, int depth) {
    switch (wire) {
      case WireFormatLite::WIRETYPE_VARINT: {
        std::uint64_t v = 0;
        return in_.ReadVarint64(&v);
      }
      case WireFormatLite::WIRETYPE_FIXED64:
        return in_.Skip(8);
      case WireFormatLite::WIRETYPE_FIXED32:
        return in_.Skip(4);
      case WireFormatLite::WIRETYPE_START_GROUP:
        return message(field != nullptr && field->type() == FieldDescriptor::TYPE_GROUP
                           ? field->message_type()
                           : nullptr,
                       depth + 1, static_cast<std::uint32_t>(number));
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
        std::uint32_t length = 0;
        if (!in_.ReadVarint32(&length) || length > static_cast<std::uint32_t>(INT_MAX))
          return false;
        if (field != nullptr && field->type() == FieldDescriptor::TYPE_MESSAGE) {
          const auto saved = in_.PushLimit(static_cast<int>(length));
          const bool ok = message(field->message_type(), depth + 1) && in_.BytesUntilLimit() == 0;
          in_.PopLimit(saved);
          return ok;
        }
        if (field != nullptr && field->is_packable()) return packed(*field, length);
        return in_.Skip(static_cast<int>(length));
      }
      default:
        return false;
    }
  }

  // The elements of a packed field (the field itself is counted already).
  bool packed(const FieldDescriptor& field, std::uint32_t length) {
    const auto element =
        WireFormatLite::WireTypeForFieldType(static_cast<WireFormatLite::FieldType>(field.type()));
    // Fixed-size elements count once their bytes are there.
    if (element == WireFormatLite::WIRETYPE_FIXED32) {
      return length % 4 == 0 && in_.Skip(static_cast<int>(length)) && add(length / 4);
    }
    if (element == WireFormatLite::WIRETYPE_FIXED64) {
      return length % 8 == 0 && in_.Skip(static_cast<int>(length)) && add(length / 8);
    }
    // Varints: one element ends at each byte without the continuation bit.
    std::array<std::uint8_t, 4096> chunk;  // filled by ReadRaw: not zeroed on the step path
    while (length > 0) {
      const auto n = std::min<std::uint32_t>(length, chunk.size());
      if (!in_.ReadRaw(chunk.data(), static_cast<int>(n))) return false;
      const auto ends = std::count_if(chunk.begin(), chunk.begin() + n,
                                      [](std::uint8_t b) { return (b & 0x80) == 0; });
      if (!add(static_cast<std::size_t>(ends))) return false;
      length -= n;
    }
    return true;
  }

  CodedInputStream& in_;
  std::size_t limit_;
  std::size_t count_ = 0;
};

}  // namespace

std::size_t count_request_fields(::grpc::ByteBuffer& bytes, const Descriptor& type,
                                 std::size_t limit) {
  ::grpc::ProtoBufferReader reader(&bytes);
  CodedInputStream in(&reader);
  Counter counter(in, limit);
  (void)counter.message(&type, 0);
  return counter.count();
}

}  // namespace tovrel::rpc
