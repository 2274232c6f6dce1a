#include <string>
#include <vector>

#include <grpcpp/support/slice.h>
#include <gtest/gtest.h>

#include "tovrel/grpc/request_fields.hpp"
#include "tovrel/proto/pb.hpp"

namespace tovrel::rpc {
namespace {

std::size_t count_bytes(const std::string& bytes, const google::protobuf::Descriptor& type,
                        std::size_t limit) {
  ::grpc::Slice slice(bytes.data(), bytes.size());
  ::grpc::ByteBuffer buffer(&slice, 1);
  return count_request_fields(buffer, type, limit);
}

std::size_t count(const google::protobuf::Message& m, std::size_t limit = 1'000'000) {
  return count_bytes(m.SerializeAsString(), *m.GetDescriptor(), limit);
}

TEST(RequestFields, CountsEveryFieldAndPackedElementAtEveryLevel) {
  struct Case {
    const char* name;
    pb::env::JoinRequest request;
    std::size_t fields;
  };
  std::vector<Case> cases;
  {
    pb::env::JoinRequest r;
    r.set_request_id("a");
    cases.push_back({"an id alone", r, 1});
  }
  {
    pb::env::JoinRequest r;
    // Packed: the field, then each element (a varint of one to five bytes).
    for (std::uint32_t i : {0u, 300u, 4'000'000'000u}) r.mutable_step()->add_env_indices(i);
    cases.push_back({"step of three indices", r, 1 + 1 + 3});
  }
  {
    pb::env::JoinRequest r;
    for (int i = 0; i < 5; ++i) r.mutable_reset()->add_seeds(-1);  // ten-byte varints
    for (int i = 0; i < 2; ++i) r.mutable_reset()->add_episode_ids("");
    r.mutable_reset()->set_timeout_ms(7);
    cases.push_back({"reset of seeds, ids and a time-out", r, 1 + (1 + 5) + 2 + 1});
  }
  {
    pb::env::JoinRequest r;
    auto& entries = *r.mutable_reset()->mutable_options()->mutable_entries();
    auto* list = entries["k"].mutable_list();
    list->add_items()->set_number(1.5);
    list->add_items();  // an empty item is a field of its own
    cases.push_back({"reset options: an entry holding a list of two", r,
                     // reset, options, entry, key, value, list, two items, the number
                     1 + 1 + 1 + 1 + 1 + 1 + 2 + 1});
  }
  {
    pb::env::JoinRequest r;
    r.mutable_step()->mutable_action()->add_leaves(std::string(1 << 16, 'x'));
    r.mutable_step()->mutable_action()->add_leaves("");
    cases.push_back({"an action slab is one field, whatever its size", r, 1 + 1 + 2});
  }
  for (const auto& c : cases) EXPECT_EQ(count(c.request), c.fields) << c.name;

  // Fields the message does not declare count once; a group's fields count too.
  const std::string unknown = std::string("\xa2\x06\x03\x08\x01\x08", 6) +  // field 100, 3 bytes
                              std::string("\xab\x06\x08\x00\x08\x01\xac\x06", 8);  // group 101
  EXPECT_EQ(count_bytes(unknown, *pb::env::JoinRequest::descriptor(), 100), 1u + 1u + 2u);

  // Counting stops just past the limit, packed elements included.
  pb::env::JoinRequest many;
  many.mutable_step()->mutable_env_indices()->Resize(10'000, 1);
  EXPECT_EQ(count(many, 100), 101u);
  // A truncated packed field ends the count.
  EXPECT_EQ(
      count_bytes(std::string("\x12\x04\x1a\x09\x01", 5), *pb::env::JoinRequest::descriptor(), 100),
      2u);
}

// Counting stops at the first malformed field, having counted only fields that are
// there, however gRPC cut the message into slices.
TEST(RequestFields, MalformedFieldEndsTheCountWhereverTheSlicesEnd) {
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t fields;
  };
  const std::string ff(10, '\xff');
  const std::vector<Case> cases = {
      // step { rewards: packed doubles said to take 48 bytes, none there }
      {"a packed fixed field cut short", std::string("\x12\x02\x12\x30", 4), 2},
      // step { observation { ten bytes of no tag } }, endpoint_total_ns
      {"a tag that does not end", "\x12\x0c\x0a\x0a" + ff + "\x30\x01", 2},
      // step { observation { tag 0 } }, endpoint_total_ns
      {"a tag 0", std::string("\x12\x03\x0a\x01\x00\x30\x01", 7), 2},
  };
  const auto& type = *pb::env::JoinResponse::descriptor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(count_bytes(c.bytes, type, 100), c.fields);
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      ::grpc::Slice parts[] = {::grpc::Slice(c.bytes.data(), cut),
                               ::grpc::Slice(c.bytes.data() + cut, c.bytes.size() - cut)};
      ::grpc::ByteBuffer buffer(parts, 2);
      EXPECT_EQ(count_request_fields(buffer, type, 100), c.fields) << "cut at " << cut;
    }
  }
}

// A message is not walked when it has no more bytes than the limit: every
// counted field takes a byte at least, also in the densest messages there are.
TEST(RequestFields, NoMessageHoldsMoreFieldsThanBytes) {
  struct Dense {
    const char* what;
    std::string bytes;
    const google::protobuf::Descriptor* type = pb::env::JoinRequest::descriptor();
  };
  std::vector<Dense> cases;
  {
    pb::env::JoinRequest r;
    r.mutable_step()->mutable_env_indices()->Resize(1000, 0);  // one byte each
    cases.push_back({"packed one-byte varints", r.SerializeAsString()});
  }
  {
    pb::env::JoinRequest r;
    for (int i = 0; i < 1000; ++i) r.mutable_reset()->add_episode_ids();
    cases.push_back({"empty texts", r.SerializeAsString()});
  }
  {
    pb::model::JoinRequest r;
    for (int i = 0; i < 1000; ++i) r.mutable_grouped_predict()->add_groups();
    cases.push_back(
        {"empty messages", r.SerializeAsString(), pb::model::JoinRequest::descriptor()});
  }
  {
    // Groups of one one-byte field, in a field the message does not declare.
    std::string groups;
    for (int i = 0; i < 1000; ++i) groups += std::string("\xab\x06\x08\x00\xac\x06", 6);
    cases.push_back({"groups", groups});
  }
  for (const Dense& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t fields = count_bytes(c.bytes, *c.type, c.bytes.size());
    EXPECT_GE(fields, 1000u);
    EXPECT_LE(fields, c.bytes.size());
    for (const std::size_t limit : {fields - 1, fields, c.bytes.size() - 1, c.bytes.size()}) {
      ::grpc::Slice slice(c.bytes.data(), c.bytes.size());
      ::grpc::ByteBuffer buffer(&slice, 1);
      EXPECT_EQ(holds_more_fields(buffer, *c.type, limit), fields > limit) << limit;
    }
  }
}

}  // namespace
}  // namespace tovrel::rpc
