#include "tovrel/grpc/wire/batch.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "tovrel/grpc/wire/slab_pool.hpp"
#include "tovrel/proto/pb.hpp"

namespace tovrel::rpc::wire {

namespace {

// Slabs from this size on are taken over by `take_batched_partial_values`.
constexpr std::size_t kTakenSlabBytes = 1024;

// The slab of a Box batch whose lanes are, in order, exactly the bytes of
// one adopted string held by nothing but them: that string, taken over (the
// lanes are let go of). The fast encoding would write the same bytes: each
// lane is a contiguous tensor of the space's dtype and shape. Nothing, with
// the lanes untouched, otherwise.
std::optional<std::string> take_box_slab(std::vector<spaces::SpaceValue>& lanes,
                                         const spaces::SpaceSpec& spec) {
  if (lanes.empty() || !spec.kind || spec.type() != spaces::SpaceType::Box) return std::nullopt;
  const auto stride = leaf_stride(spec);
  if (!stride) return std::nullopt;
  const spaces::Tensor* first = lanes.front().as_tensor();
  if (first == nullptr || first->byte_offset() != 0) return std::nullopt;
  std::uint64_t next = 0;
  for (const auto& lane : lanes) {
    const spaces::Tensor* t = lane.as_tensor();
    if (t == nullptr || t->dtype() != spec.dtype || t->shape() != spec.shape ||
        !t->is_contiguous() || t->nbytes() != *stride || t->byte_offset() != next ||
        !t->storage().same_as(first->storage()))
      return std::nullopt;
    next += *stride;
  }
  // Each lane holds one handle: with no other, the string is theirs alone.
  if (next != first->storage().size() || !first->storage().is_whole_string() ||
      first->storage().owner().use_count() != static_cast<long>(lanes.size()))
    return std::nullopt;
  spaces::Storage whole = first->storage();
  lanes.clear();
  return spaces::Storage::release_string(std::move(whole));
}

}  // namespace

WireResult<pb::spaces::SpaceValue> encode_taken_batched_partial_values(
    std::vector<spaces::SpaceValue>&& lanes, const spaces::SpaceSpec& spec, Parallelism mode) {
  if (auto slab = take_box_slab(lanes, spec)) {
    pb::spaces::SpaceValue msg;
    msg.add_leaves(std::move(*slab));
    return msg;
  }
  return encode_batched_partial_values(lanes, spec, mode);
}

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

WireResult<std::vector<spaces::SpaceValue>> take_batched_partial_values(
    pb::spaces::SpaceValue* msg, const spaces::SpaceSpec& spec, std::size_t lanes,
    Parallelism mode) {
  if (msg == nullptr) return std::vector<spaces::SpaceValue>{};
  // Small slabs are cheaper copied than owned apart: they are read in place,
  // with the message kept until the values are made.
  const std::size_t n = static_cast<std::size_t>(msg->leaves_size());
  if (std::none_of(msg->leaves().begin(), msg->leaves().end(),
                   [](const std::string& leaf) { return leaf.size() >= kTakenSlabBytes; }))
    return decode_batched_partial_values(msg, spec, lanes, mode);
  std::vector<std::optional<spaces::Storage>> owners(n);
  std::vector<spaces::ByteSpan> slabs;
  slabs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string& leaf = *msg->mutable_leaves(static_cast<int>(i));
    if (leaf.size() >= kLargeSlabBytes) {
      // Given back to this thread's pool when the values let go of it, for
      // the next answer to be read into.
      owners[i] = spaces::Storage::adopt(std::move(leaf), SlabPool::local());
      slabs.push_back(owners[i]->as_slice());
    } else if (leaf.size() >= kTakenSlabBytes) {
      owners[i] = spaces::Storage::adopt(std::move(leaf));
      slabs.push_back(owners[i]->as_slice());
    } else {
      slabs.emplace_back(reinterpret_cast<const std::uint8_t*>(leaf.data()), leaf.size());
    }
  }
  auto values = decode_leaf_slab(slabs, spec, lanes, mode, owners);
  msg->clear_leaves();
  return values;
}

}  // namespace tovrel::rpc::wire
