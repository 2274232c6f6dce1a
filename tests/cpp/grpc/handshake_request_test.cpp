#include <string>

#include <grpcpp/support/slice.h>
#include <gtest/gtest.h>

#include "tovrel/grpc/handshake_request.hpp"
#include "tovrel/proto/handshake.hpp"
#include "tovrel/proto/pb.hpp"

namespace tovrel::rpc {
namespace {

::grpc::ByteBuffer buffer(const std::string& bytes) {
  ::grpc::Slice slice(bytes.data(), bytes.size());
  return ::grpc::ByteBuffer(&slice, 1);
}

std::string length_prefixed(char tag, const std::string& body) {
  std::string out(1, tag);
  std::size_t n = body.size();
  do {
    out.push_back(static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
    n >>= 7;
  } while (n);
  return out + body;
}

// A request of the base, its generation and `editions` empty editions, with
// `inner` appended to the base.
std::string request(std::size_t editions, const std::string& inner = "") {
  std::string core = length_prefixed('\x0a', "tovrel-wire-v1");
  for (std::size_t i = 0; i < editions; ++i) core += std::string("\x22\x00", 2);
  return length_prefixed('\x0a', core + inner);
}

TEST(HandshakeRequest, CountsFieldsAtEveryLevelOfTheRequest) {
  // What a client of ours sends: base, generation, peer information and its
  // fields and extra entries (each entry, its key and its value), one edition.
  pb::env::HandshakeRequest ours;
  *ours.mutable_base() =
      proto::core_handshake_request(proto::kEnvComponent, proto::CapabilityMap{});
  const auto& peer = ours.base().peer_info();
  const std::size_t peer_fields =
      5 +
      3 * static_cast<std::size_t>(peer.extra_size());  // component, version, language, os, arch
  EXPECT_EQ(count_handshake_fields(buffer(ours.SerializeAsString()), kMaxHandshakeFields),
            1 + 1 + 1 + peer_fields + 1);

  EXPECT_EQ(count_handshake_fields(buffer(request(10)), 1000), 12u);
  // Counting stops just past the limit.
  EXPECT_EQ(count_handshake_fields(buffer(request(10)), 5), 6u);
  // An unknown group of three varints: the group and its fields.
  const std::string group = std::string("\xa3\x01", 2) +
                            std::string("\x08\x00\x08\x01\x08\x02", 6) + std::string("\xa4\x01", 2);
  EXPECT_EQ(count_handshake_fields(buffer(request(0, group)), 1000), 2u + 4u);
  // Capability entries are messages: the entry, its key and its value.
  const std::string entry =
      length_prefixed('\x1a', length_prefixed('\x0a', "k") + length_prefixed('\x12', "true"));
  EXPECT_EQ(count_handshake_fields(buffer(request(0, entry)), 1000), 2u + 3u);
  // A truncated field ends the count (the decoder refuses the bytes).
  EXPECT_EQ(count_handshake_fields(buffer(std::string("\x0a\x05\x0a\x10", 4)), 1000), 2u);
}

TEST(HandshakeRequest, DecodesWithinTheBoundAndRefusesBeyondIt) {
  pb::env::HandshakeRequest at_limit;
  ASSERT_TRUE(decode_handshake_request(buffer(request(kMaxHandshakeFields - 2)), at_limit).ok());
  EXPECT_EQ(at_limit.base().supported_workflow_editions_size(),
            static_cast<int>(kMaxHandshakeFields - 2));
  EXPECT_EQ(at_limit.base().protocol_generation(), "tovrel-wire-v1");

  pb::model::HandshakeRequest above;
  const auto refused = decode_handshake_request(buffer(request(kMaxHandshakeFields - 1)), above);
  EXPECT_EQ(refused.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(),
            "handshake request holds more than 65536 fields; a handshake needs a few dozen");
  EXPECT_FALSE(above.has_base());

  pb::env::HandshakeRequest garbage;
  const auto bad = decode_handshake_request(buffer("\xff\xff\xff\xff"), garbage);
  EXPECT_EQ(bad.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(bad.error_message(),
            "handshake request does not decode as tovrel.env.v1.HandshakeRequest");
  // A generation that is not UTF-8 does not decode either.
  const auto utf8 =
      decode_handshake_request(buffer(std::string("\x0a\x03\x0a\x01\xff", 5)), garbage);
  EXPECT_EQ(utf8.error_code(), ::grpc::StatusCode::INTERNAL);
}

}  // namespace
}  // namespace tovrel::rpc
