#include "tovrel/grpc/wire/batch.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "tovrel/grpc/wire/slab_pool.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/spaces/walk.hpp"

namespace tovrel::rpc::wire {

namespace {

// Slabs from this size on are taken over by `take_batched_partial_values`.
constexpr std::size_t kTakenSlabBytes = 1024;

// The storage of one Box leaf's column (that leaf of every lane, `at(j)`
// for lane j of `n`) when the column is exactly the bytes of one adopted
// string held by nothing but the column: each lane a contiguous tensor of
// the leaf's dtype and shape, the next one's bytes following on. The fast
// encoding would write those same bytes. Nothing otherwise.
template <class At>
const spaces::Storage* whole_string_column(std::size_t n, const At& at,
                                           const spaces::SpaceSpec& spec) {
  if (n == 0 || !spec.kind || spec.type() != spaces::SpaceType::Box) return nullptr;
  const auto stride = leaf_stride(spec);
  if (!stride) return nullptr;
  const spaces::Tensor* first = at(0).as_tensor();
  if (first == nullptr || first->byte_offset() != 0) return nullptr;
  std::uint64_t next = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const spaces::Tensor* t = at(j).as_tensor();
    if (t == nullptr || t->dtype() != spec.dtype || t->shape() != spec.shape ||
        !t->is_contiguous() || t->nbytes() != *stride || t->byte_offset() != next ||
        !t->storage().same_as(first->storage()))
      return nullptr;
    next += *stride;
  }
  // Each lane holds one handle: with no other, the string is theirs alone.
  if (next != first->storage().size() || !first->storage().is_whole_string() ||
      first->storage().owner().use_count() != static_cast<long>(n))
    return nullptr;
  return &first->storage();
}

// Takes the string of a column `whole_string_column` accepted: the lanes'
// values of that leaf are let go of (each left a placeholder that holds no
// storage), which leaves the string to the slab.
template <class At>
std::string take_column(std::size_t n, const At& at, const spaces::Storage& storage) {
  spaces::Storage whole = storage;
  for (std::size_t j = 0; j < n; ++j) at(j) = spaces::SpaceValue::discrete(0);
  const spaces::ByteSpan bytes = whole.as_slice();
  if (auto taken = spaces::Storage::release_string(std::move(whole))) return std::move(*taken);
  // Held elsewhere after all (a failed release leaves the storage as it
  // was): copied, never lost.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

WireResult<pb::spaces::SpaceValue> encode_taken_batched_partial_values(
    std::vector<spaces::SpaceValue>&& lanes, const spaces::SpaceSpec& spec, Parallelism mode) {
  const std::size_t n = lanes.size();
  if (n == 0 || !spec.kind) return encode_batched_partial_values(lanes, spec, mode);
  if (!spec.as<spaces::DictSpec>() && !spec.as<spaces::TupleSpec>()) {
    // One leaf: the lanes are its column.
    const auto lane = [&lanes](std::size_t j) -> spaces::SpaceValue& { return lanes[j]; };
    const spaces::Storage* storage = whole_string_column(n, lane, spec);
    if (storage == nullptr) return encode_batched_partial_values(lanes, spec, mode);
    pb::spaces::SpaceValue msg;
    msg.add_leaves(take_column(n, lane, *storage));
    lanes.clear();
    return msg;
  }
  const auto leaves = spaces::leaf_specs(spec);
  // Only large columns are worth taking (and only they come in slabs of
  // their own): without one, the lanes are not walked twice.
  const bool large = std::any_of(leaves.begin(), leaves.end(), [n](const spaces::SpaceSpec* leaf) {
    if (!leaf->kind || leaf->type() != spaces::SpaceType::Box) return false;
    const auto stride = leaf_stride(*leaf);
    return stride && *stride >= (kLargeSlabBytes + n - 1) / n;
  });
  if (!large) return encode_batched_partial_values(lanes, spec, mode);
  // Each leaf's column: the lanes' leaves in structural order. A lane that
  // does not fit the space is the copying encoder's to refuse.
  std::vector<std::vector<const spaces::SpaceValue*>> columns(
      leaves.size(), std::vector<const spaces::SpaceValue*>(n));
  std::vector<const spaces::SpaceValue*> lane_leaves;
  lane_leaves.reserve(leaves.size());
  for (std::size_t j = 0; j < n; ++j) {
    lane_leaves.clear();
    if (!spaces::flatten_into(spec, lanes[j], lane_leaves) || lane_leaves.size() != leaves.size())
      return encode_batched_partial_values(lanes, spec, mode);
    for (std::size_t i = 0; i < leaves.size(); ++i) columns[i][j] = lane_leaves[i];
  }
  // The values are the caller's lanes, given up to the encoder: not const.
  const auto in = [&columns](std::size_t i) {
    return [&column = columns[i]](std::size_t j) -> spaces::SpaceValue& {
      return *const_cast<spaces::SpaceValue*>(column[j]);
    };
  };
  std::vector<const spaces::Storage*> whole(leaves.size(), nullptr);
  bool any = false;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    whole[i] = whole_string_column(n, in(i), *leaves[i]);
    any |= whole[i] != nullptr;
  }
  if (!any) return encode_batched_partial_values(lanes, spec, mode);

  // The other leaves are encoded a column at a time before anything is
  // taken: should one fail, the lanes are still whole for the copying
  // encoder, whose error is the one to give.
  std::vector<std::string> slabs(leaves.size());
  {
    std::vector<spaces::SpaceValue> values;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      if (whole[i] != nullptr) continue;
      values.clear();
      values.reserve(n);
      for (const spaces::SpaceValue* v : columns[i]) values.push_back(*v);
      auto slab = encode_leaf_slab(values, *leaves[i], mode);
      if (!slab || slab->size() != 1) return encode_batched_partial_values(lanes, spec, mode);
      slabs[i] = std::move(slab->front());
    }
  }
  for (std::size_t i = 0; i < leaves.size(); ++i)
    if (whole[i] != nullptr) slabs[i] = take_column(n, in(i), *whole[i]);
  lanes.clear();
  pb::spaces::SpaceValue msg;
  msg.mutable_leaves()->Reserve(static_cast<int>(slabs.size()));
  for (auto& slab : slabs) msg.add_leaves(std::move(slab));
  return msg;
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
