#include "tovrel/grpc/env/answer_bytes.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <grpcpp/support/slice.h>

#include "tovrel/env/v1/env.pb.h"
#include "tovrel/grpc/message_bytes.hpp"
#include "tovrel/grpc/wire/slab_pool.hpp"
#include "tovrel/grpc/wire/spaces.hpp"

namespace tovrel::rpc::env {

namespace {

// Length-delimited fields (wire type 2) of the messages on the way to the
// slabs: JoinResponse.reset = 1, JoinResponse.step = 2, and inside either
// the observation = 1, inside which every slab is SpaceValue.leaves = 1.
constexpr std::uint8_t len_tag(int field) { return static_cast<std::uint8_t>((field << 3) | 2); }
constexpr std::uint8_t kObservationTag = len_tag(1);
constexpr std::uint8_t kLeafTag = len_tag(1);

using google::protobuf::io::CodedOutputStream;

std::size_t varint_size(std::uint64_t v) { return CodedOutputStream::VarintSize64(v); }

void put_varint(std::string& out, std::uint64_t v) {
  std::uint8_t bytes[10];
  const std::uint8_t* end = CodedOutputStream::WriteVarint64ToArray(v, bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(end - bytes));
}

// Reads the varint at `at`, moving `at` past it.
bool read_varint(std::string_view s, std::size_t& at, std::uint64_t& v) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(s.data() + at),
                                            static_cast<int>(s.size() - at));
  if (!in.ReadVarint64(&v)) return false;
  at += static_cast<std::size_t>(in.CurrentPosition());
  return true;
}

bool serialize_whole(const pb::env::JoinResponse& response, std::optional<std::size_t> size,
                     ::grpc::ByteBuffer* out) {
  return size ? message_bytes(response, *size, out) : message_bytes(response, out);
}

// A slab lent to gRPC: freed, or kept by its pool, when gRPC lets go.
struct LentSlab {
  std::string bytes;
  std::shared_ptr<wire::SlabPool> home;
};

void return_slab(void* p) {
  std::unique_ptr<LentSlab> slab(static_cast<LentSlab*>(p));
  slab->home->give(std::move(slab->bytes));
}

// Episodes one level below the answer: each is a message, its final info one more.
bool episodes_fit(const google::protobuf::RepeatedPtrField<pb::env::EpisodeMetadata>& episodes) {
  for (const auto& episode : episodes)
    if (episode.has_final_info() &&
        !wire::meta_map_fits(episode.final_info(), wire::kMaxNesting - 2))
      return false;
  return true;
}

}  // namespace

bool answer_nesting_fits(const pb::env::JoinResponse& response) {
  // The answer's own field (reset, step, error, ...) is the first level.
  constexpr int kBelowKind = wire::kMaxNesting - 1;
  switch (response.kind_case()) {
    case pb::env::JoinResponse::kReset:
      return !response.reset().has_infos() ||
             wire::meta_map_fits(response.reset().infos(), kBelowKind);
    case pb::env::JoinResponse::kStep:
      return (!response.step().has_infos() ||
              wire::meta_map_fits(response.step().infos(), kBelowKind)) &&
             episodes_fit(response.step().completed_episodes());
    case pb::env::JoinResponse::kClose:
      return episodes_fit(response.close().final_episodes());
    case pb::env::JoinResponse::kError:
      return episodes_fit(response.error().interrupted_episodes());
    default:
      return true;
  }
}

bool answer_bytes(pb::env::JoinResponse& response, ::grpc::ByteBuffer* out,
                  std::optional<std::size_t> size) {
  pb::spaces::SpaceValue* observation = nullptr;
  int field = 0;
  if (response.has_step() && response.step().has_observation()) {
    observation = response.mutable_step()->mutable_observation();
    field = 2;
  } else if (response.has_reset() && response.reset().has_observation()) {
    observation = response.mutable_reset()->mutable_observation();
    field = 1;
  }
  bool large = false;
  if (observation != nullptr)
    for (const auto& leaf : observation->leaves()) large |= leaf.size() >= wire::kLargeSlabBytes;
  if (!large) return serialize_whole(response, size, out);

  // The answer without its slabs is small: written by protobuf, it starts
  // with the reset or step field, whose first field is the (now empty)
  // observation; everything after that is copied as it is. Only the lengths
  // of those two fields change when the slabs go back in between.
  google::protobuf::RepeatedPtrField<std::string> leaves;
  leaves.Swap(observation->mutable_leaves());
  // The thread's scratch: an answer a step allocates no room of its own here.
  thread_local std::string rest, head;
  thread_local std::vector<::grpc::Slice> slices;
  rest.clear();
  const bool written = response.AppendToString(&rest);
  std::size_t at = 0;
  std::uint64_t outer = 0;
  const bool expected = written && rest.size() >= 4 &&
                        static_cast<std::uint8_t>(rest[0]) == len_tag(field) &&
                        (at = 1, read_varint(rest, at, outer)) && at + 2 <= rest.size() &&
                        static_cast<std::uint8_t>(rest[at]) == kObservationTag && rest[at + 1] == 0;
  if (!expected) {
    leaves.Swap(observation->mutable_leaves());
    return serialize_whole(response, std::nullopt, out);  // sized above without the slabs
  }
  at += 2;

  std::uint64_t inner = 0;
  for (const auto& leaf : leaves) inner += 1 + varint_size(leaf.size()) + leaf.size();
  outer = outer - 1 + varint_size(inner) + inner;

  const std::shared_ptr<wire::SlabPool>& home = wire::SlabPool::local();
  slices.clear();
  head.clear();
  head.push_back(static_cast<char>(len_tag(field)));
  put_varint(head, outer);
  head.push_back(static_cast<char>(kObservationTag));
  put_varint(head, inner);
  for (auto& leaf : leaves) {
    head.push_back(static_cast<char>(kLeafTag));
    put_varint(head, leaf.size());
    if (leaf.size() < wire::kLargeSlabBytes) {
      head.append(leaf);
      continue;
    }
    slices.emplace_back(head.data(), head.size());
    head.clear();
    auto* lent = new LentSlab{std::move(leaf), home};
    slices.emplace_back(lent->bytes.data(), lent->bytes.size(), &return_slab, lent);
  }
  head.append(rest, at, std::string::npos);
  if (!head.empty()) slices.emplace_back(head.data(), head.size());
  ::grpc::ByteBuffer bytes(slices.data(), slices.size());
  slices.clear();  // the buffer holds the slices now
  out->Swap(&bytes);
  return true;
}

}  // namespace tovrel::rpc::env
