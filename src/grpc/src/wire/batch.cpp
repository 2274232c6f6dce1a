#include "tovrel/grpc/wire/batch.hpp"

#include "tovrel/proto/pb.hpp"

namespace tovrel::rpc::wire {

WireResult<pb::spaces::SpaceValue> encode_batched_partial_values(
    std::span<const spaces::SpaceValue> lanes, const spaces::SpaceSpec& spec, Parallelism mode) {
  auto slabs = encode_leaf_slab(lanes, spec, mode);
  if (!slabs) return tl::unexpected(std::move(slabs.error()));
  pb::spaces::SpaceValue msg;
  msg.mutable_leaves()->Reserve(static_cast<int>(slabs->size()));
  // The slabs move into the message: their bytes are not copied again.
  for (auto& slab : *slabs) msg.add_leaves(std::move(slab));
  return msg;
}

WireResult<std::vector<spaces::SpaceValue>> decode_batched_partial_values(
    const pb::spaces::SpaceValue* msg, const spaces::SpaceSpec& spec, std::size_t lanes,
    Parallelism mode) {
  if (msg == nullptr) return std::vector<spaces::SpaceValue>{};
  std::vector<spaces::ByteSpan> slabs;
  slabs.reserve(static_cast<std::size_t>(msg->leaves_size()));
  for (const auto& leaf : msg->leaves())
    slabs.emplace_back(reinterpret_cast<const std::uint8_t*>(leaf.data()), leaf.size());
  return decode_leaf_slab(slabs, spec, lanes, mode);
}

}  // namespace tovrel::rpc::wire
