#pragma once
// One value leaf on the wire, and the lane slabs built from leaves.
//
// A space value travels as one byte string per fundamental leaf (Box,
// Discrete, MultiBinary, MultiDiscrete, Text) in structural walk order. A
// batch of lanes travels as one slab per leaf: the lanes' leaves back to back
// for fixed-stride kinds, and a counted, length-prefixed layout for Text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovrel/grpc/wire/errors.hpp"
#include "tovrel/spaces/errors.hpp"
#include "tovrel/spaces/spec.hpp"
#include "tovrel/spaces/tensor.hpp"
#include "tovrel/spaces/value.hpp"

namespace tovrel::rpc::wire {

// Payload size from which batches are encoded and decoded on the data-parallel
// pool (with at least two leaves, or two lanes of one column on decode).
inline constexpr std::uint64_t kParallelMinBytes = 65536;

// How a batch call may use the data-parallel pool: `Auto` applies the
// thresholds; the other two force one path (tests and benchmarks compare
// them; results are identical).
enum class Parallelism : std::uint8_t { Auto, Sequential, Parallel };

// A read-only owner of a tensor's storage, exposing the storage's whole
// buffer. Leaves made from it keep the storage alive.
class SharedStorage {
 public:
  explicit SharedStorage(spaces::Storage storage) noexcept : storage_(std::move(storage)) {}
  spaces::ByteSpan bytes() const noexcept { return storage_.as_slice(); }
  const spaces::Storage& storage() const noexcept { return storage_; }

 private:
  spaces::Storage storage_;
};

// The bytes of one leaf: a window of a tensor's shared storage (no copy) or
// bytes of its own. `owner()` keeps them alive, which is the hook for handing
// a leaf to a transport that can send borrowed memory.
class LeafBytes {
 public:
  static LeafBytes owned(spaces::Bytes bytes);
  static LeafBytes shared(SharedStorage storage, std::size_t offset, std::size_t len);

  spaces::ByteSpan span() const noexcept { return {data_, len_}; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return len_; }
  bool is_shared() const noexcept { return shared_.has_value(); }
  std::shared_ptr<const void> owner() const;

  // Moves keep the window valid: both owners are heap handles.
  LeafBytes(LeafBytes&&) noexcept = default;
  LeafBytes& operator=(LeafBytes&&) noexcept = default;
  LeafBytes(const LeafBytes&) = delete;
  LeafBytes& operator=(const LeafBytes&) = delete;

 private:
  LeafBytes() = default;
  std::optional<SharedStorage> shared_;
  std::shared_ptr<const spaces::Bytes> owned_;
  const std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
};

// --- one leaf ---------------------------------------------------------------

WireResult<LeafBytes> encode_leaf(const spaces::SpaceValue& value, const spaces::SpaceSpec& spec);
WireResult<spaces::SpaceValue> decode_leaf(spaces::ByteSpan bytes, const spaces::SpaceSpec& spec);
// The fixed byte length of one leaf of `spec`.
WireResult<std::uint64_t> leaf_stride(const spaces::SpaceSpec& spec);
// The tensor's row-major bytes: a window of its storage when contiguous,
// else a gathered copy.
LeafBytes tensor_wire_bytes(const spaces::Tensor& tensor);

// Errors of the structural walk as wire errors (the SpaceError's display).
ProtocolError structural_encode(spaces::SpaceError&& error);
ProtocolError structural_decode(spaces::SpaceError&& error);

// --- lane slabs ---------------------------------------------------------------

// The lanes' leaves, flattened in structural order: `lane_leaves[lane][leaf]`.
using LaneLeaves = std::vector<std::vector<const spaces::SpaceValue*>>;

// One slab per leaf of `spec` for `lanes` (in lane order).
WireResult<std::vector<std::string>> encode_leaf_slab(std::span<const spaces::SpaceValue> lanes,
                                                      const spaces::SpaceSpec& spec,
                                                      Parallelism mode = Parallelism::Auto);
// The Text slab of leaf `leaf_index`: lane count, the lanes' byte lengths,
// then their bytes (all counts unsigned 64-bit little-endian).
WireResult<std::string> encode_text_slab(const LaneLeaves& lane_leaves, std::size_t leaf_index,
                                         std::size_t lanes);

// One value per lane from one slab per leaf. `owners`, when given, holds for
// each slab the storage it lies in, if any: Box lanes are then windows of it
// (no copy) wherever each lane starts on its element width.
WireResult<std::vector<spaces::SpaceValue>> decode_leaf_slab(
    std::span<const spaces::ByteSpan> slabs, const spaces::SpaceSpec& spec, std::size_t lanes,
    Parallelism mode = Parallelism::Auto,
    std::span<const std::optional<spaces::Storage>> owners = {});
// One leaf value per lane from the slab of one leaf.
WireResult<std::vector<spaces::SpaceValue>> decode_leaf_column(
    spaces::ByteSpan slab, const spaces::SpaceSpec& leaf, std::size_t lanes,
    Parallelism mode = Parallelism::Auto);
WireResult<std::vector<spaces::SpaceValue>> decode_text_slab(spaces::ByteSpan slab,
                                                             std::size_t lanes);

}  // namespace tovrel::rpc::wire
