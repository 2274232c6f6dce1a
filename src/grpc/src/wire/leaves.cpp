#include "tovrel/grpc/wire/leaves.hpp"

#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "tovrel/base/try.hpp"
#include "tovrel/grpc/wire/scalars.hpp"
#include "tovrel/grpc/wire/slab_pool.hpp"
#include "tovrel/spaces/walk.hpp"

#include "wire_uninit.hpp"

namespace tovrel::rpc::wire {

using spaces::Bytes;
using spaces::ByteSpan;
using spaces::SpaceSpec;
using spaces::SpaceType;
using spaces::SpaceValue;

namespace {

std::string_view type_name(const SpaceSpec& spec) { return spaces::space_type_name(spec.type()); }

ProtocolError kind_mismatch(const SpaceSpec& spec) {
  return encode_error(fmt::format("value kind did not match leaf space {}", type_name(spec)));
}

// Element count of a shape; nothing for a negative extent or an overflow.
std::optional<std::uint64_t> fixed_numel(const spaces::Shape& shape) {
  std::uint64_t n = 1;
  for (std::int64_t d : shape) {
    if (d < 0) return std::nullopt;
    if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(d), &n)) return std::nullopt;
  }
  return n;
}

ProtocolError no_fixed_numel(const SpaceSpec& spec) {
  return decode_error(fmt::format("no fixed numel for {}", type_name(spec)));
}

ProtocolError leaf_length(std::string_view name, std::size_t got, std::uint64_t expected) {
  return length_mismatch(fmt::format("{} leaf: got {} bytes, expected {}", name, got, expected));
}

bool use_pool(Parallelism mode, bool auto_choice) {
  return mode == Parallelism::Parallel || (mode == Parallelism::Auto && auto_choice);
}

// Runs `body(i)` for every i in [0, n) on the data-parallel pool, in chunks
// of at least `grain`, and returns when all have run.
template <class Body>
void pool_for(std::size_t n, std::size_t grain, Body&& body) {
#if defined(__SANITIZE_THREAD__)
  // oneTBB is not built with ThreadSanitizer, which then takes its task
  // hand-overs and the reuse of its task memory for races. Under
  // ThreadSanitizer the same chunks run on plain threads that it can follow.
  const std::size_t chunks = (n + grain - 1) / grain;
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t c; (c = next.fetch_add(1)) < chunks;)
      for (std::size_t i = c * grain; i < std::min(n, (c + 1) * grain); ++i) body(i);
  };
  std::vector<std::thread> helpers;
  for (std::size_t k = 1; k < std::min<std::size_t>(chunks, 4); ++k) helpers.emplace_back(run);
  run();
  for (auto& t : helpers) t.join();
#else
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
                    });
#endif
}

// Lowers `first` to `i` when `i` is smaller: the first failing index so far.
void note_failure(std::atomic<std::size_t>& first, std::size_t i) {
  std::size_t seen = first.load(std::memory_order_relaxed);
  while (i < seen && !first.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
  }
}

// An empty slab with room for `len` bytes; a large one from this thread's
// pool.
std::string new_slab(std::size_t len) {
  if (len >= kLargeSlabBytes) return SlabPool::local()->take(len);
  std::string slab;
  slab.reserve(len);
  return slab;
}

void put_u64(std::string& out, std::uint64_t v) {
  out.append(reinterpret_cast<const char*>(&v), 8);
}

std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

// --- LeafBytes ------------------------------------------------------------------

LeafBytes LeafBytes::owned(Bytes bytes) {
  LeafBytes out;
  auto owned = std::make_shared<const Bytes>(std::move(bytes));
  out.data_ = owned->data();
  out.len_ = owned->size();
  out.owned_ = std::move(owned);
  return out;
}

LeafBytes LeafBytes::shared(SharedStorage storage, std::size_t offset, std::size_t len) {
  LeafBytes out;
  out.data_ = storage.bytes().data() + offset;
  out.len_ = len;
  out.shared_ = std::move(storage);
  return out;
}

std::shared_ptr<const void> LeafBytes::owner() const {
  if (shared_) return shared_->storage().owner();
  return owned_;
}

// --- one leaf -------------------------------------------------------------------

LeafBytes tensor_wire_bytes(const spaces::Tensor& tensor) {
  if (!tensor.is_contiguous()) {
    Bytes gathered;
    gathered.reserve(tensor.nbytes());
    tensor.gather_into(gathered);
    return LeafBytes::owned(std::move(gathered));
  }
  return LeafBytes::shared(SharedStorage(tensor.storage()), tensor.byte_offset(),
                           static_cast<std::size_t>(tensor.nbytes()));
}

WireResult<LeafBytes> encode_leaf(const SpaceValue& value, const SpaceSpec& spec) {
  if (!spec.kind) return tl::unexpected(kind_mismatch(spec));
  switch (spec.type()) {
    case SpaceType::Box: {
      const auto* t = value.as_tensor();
      if (!t) return tl::unexpected(kind_mismatch(spec));
      if (t->dtype() != spec.dtype || t->shape() != spec.shape)
        return tl::unexpected(encode_error(
            fmt::format("box leaf {}{} does not match spec {}{}",
                        spaces::dtype_debug_name(t->dtype()), spaces::fmt_list(t->shape()),
                        spaces::dtype_debug_name(spec.dtype), spaces::fmt_list(spec.shape))));
      return tensor_wire_bytes(*t);
    }
    case SpaceType::Discrete: {
      const auto* v = value.as_discrete();
      if (!v) return tl::unexpected(kind_mismatch(spec));
      TOVREL_TRY(range_check(*v, spec.dtype));
      auto bytes = TOVREL_TRY(encode_int_sequence(std::span(v, 1), spec.dtype));
      return LeafBytes::owned(std::move(bytes));
    }
    case SpaceType::MultiBinary: {
      const auto* v = value.as_multi_binary();
      if (!v) return tl::unexpected(kind_mismatch(spec));
      return LeafBytes::owned(v->bits);
    }
    case SpaceType::MultiDiscrete: {
      const auto* v = value.as_multi_discrete();
      if (!v) return tl::unexpected(kind_mismatch(spec));
      for (std::int64_t x : v->values) TOVREL_TRY(range_check(x, spec.dtype));
      auto bytes = TOVREL_TRY(encode_int_sequence(v->values, spec.dtype));
      return LeafBytes::owned(std::move(bytes));
    }
    case SpaceType::Text: {
      const auto* v = value.as_text();
      if (!v) return tl::unexpected(kind_mismatch(spec));
      return LeafBytes::owned(Bytes(v->begin(), v->end()));
    }
    default:
      return tl::unexpected(kind_mismatch(spec));
  }
}

namespace {

// Any non-zero byte of a bool element reads as true; kept as 1, so that what
// holds the value (a NumPy bool array over the bytes, which compares bytes)
// sees true and not some other byte.
void canonical_bools(std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) bytes[i] = bytes[i] != 0 ? 1 : 0;
}

bool has_non_canonical_bool(ByteSpan bytes) {
  for (const std::uint8_t b : bytes)
    if (b > 1) return true;
  return false;
}

}  // namespace

WireResult<SpaceValue> decode_leaf(ByteSpan bytes, const SpaceSpec& spec) {
  switch (spec.kind ? spec.type() : SpaceType::Unspecified) {
    case SpaceType::Box: {
      Bytes canonical;
      if (spec.dtype == spaces::DType::Bool && has_non_canonical_bool(bytes)) {
        canonical.assign(bytes.begin(), bytes.end());
        canonical_bools(canonical.data(), canonical.size());
        bytes = ByteSpan(canonical.data(), canonical.size());
      }
      auto t = spaces::Tensor::from_slice(bytes, spec.dtype, spec.shape);
      if (!t)
        return tl::unexpected(
            decode_error(fmt::format("invalid box payload: {}", t.error().to_string())));
      return SpaceValue::tensor(std::move(*t));
    }
    case SpaceType::Discrete: {
      const std::size_t width = spaces::element_size(spec.dtype);
      if (bytes.size() != width)
        return tl::unexpected(leaf_length("discrete", bytes.size(), width));
      if (spec.dtype == spaces::DType::Unspecified)
        return tl::unexpected(decode_error("cannot decode scalar bytes with unspecified dtype"));
      // One scalar of the dtype, read in place (decode_int_sequence's rules).
      auto v = TOVREL_TRY(scalar_to_i64(spaces::decode_one(bytes.data(), spec.dtype)));
      TOVREL_TRY(range_check(v, spec.dtype));
      return SpaceValue::discrete(v);
    }
    case SpaceType::MultiBinary: {
      auto n = fixed_numel(spec.shape);
      if (!n) return tl::unexpected(no_fixed_numel(spec));
      if (bytes.size() != *n) return tl::unexpected(leaf_length("multibinary", bytes.size(), *n));
      Bytes bits(bytes.begin(), bytes.end());
      if (spec.dtype == spaces::DType::Bool) canonical_bools(bits.data(), bits.size());
      return SpaceValue::multi_binary(std::move(bits));
    }
    case SpaceType::MultiDiscrete: {
      const auto& nvec = spec.as<spaces::MultiDiscreteSpec>()->nvec;
      const std::uint64_t expected =
          spaces::element_size(spec.dtype) * static_cast<std::uint64_t>(nvec.size());
      if (bytes.size() != expected)
        return tl::unexpected(leaf_length("multidiscrete", bytes.size(), expected));
      auto ints = TOVREL_TRY(decode_int_sequence(bytes, spec.dtype));
      return SpaceValue::multi_discrete(std::move(ints));
    }
    case SpaceType::Text: {
      auto text = decode_utf8(bytes);
      if (!text) return tl::unexpected(std::move(text.error()));
      return SpaceValue::text(std::move(*text));
    }
    default:
      return tl::unexpected(
          decode_error(fmt::format("not a fundamental leaf: {}", type_name(spec))));
  }
}

WireResult<std::uint64_t> leaf_stride(const SpaceSpec& spec) {
  std::uint64_t width = spaces::element_size(spec.dtype), count = 0;
  switch (spec.kind ? spec.type() : SpaceType::Unspecified) {
    case SpaceType::Box: {
      auto n = fixed_numel(spec.shape);
      if (!n) return tl::unexpected(no_fixed_numel(spec));
      count = *n;
      break;
    }
    case SpaceType::Discrete:
      return width;
    case SpaceType::MultiBinary: {
      auto n = fixed_numel(spec.shape);
      if (!n) return tl::unexpected(no_fixed_numel(spec));
      return *n;
    }
    case SpaceType::MultiDiscrete:
      count = spec.as<spaces::MultiDiscreteSpec>()->nvec.size();
      break;
    default:
      return tl::unexpected(no_fixed_numel(spec));
  }
  std::uint64_t stride;
  if (__builtin_mul_overflow(width, count, &stride))
    return tl::unexpected(decode_error("leaf stride overflow"));
  return stride;
}

ProtocolError structural_encode(spaces::SpaceError&& error) {
  return encode_error(error.to_string());
}
ProtocolError structural_decode(spaces::SpaceError&& error) {
  return decode_error(error.to_string());
}

// --- encoding slabs -------------------------------------------------------------

WireResult<std::string> encode_text_slab(const LaneLeaves& lane_leaves, std::size_t leaf_index,
                                         std::size_t lanes) {
  std::uint64_t total = 8 + 8 * static_cast<std::uint64_t>(lanes);
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    const auto* text = lane_leaves[lane][leaf_index]->as_text();
    if (!text) return tl::unexpected(encode_error("expected Text leaf in batch"));
    total += text->size();
  }
  std::string slab;
  slab.reserve(total);
  put_u64(slab, lanes);
  for (std::size_t lane = 0; lane < lanes; ++lane)
    put_u64(slab, lane_leaves[lane][leaf_index]->as_text()->size());
  for (std::size_t lane = 0; lane < lanes; ++lane)
    slab.append(*lane_leaves[lane][leaf_index]->as_text());
  return slab;
}

namespace {

// One leaf of every lane, checked and ready to be copied into its slab: the
// bytes of a fixed-stride leaf for each lane (windows of tensor storage where
// possible), or nothing for a Text leaf, whose slab is written from the
// lanes' texts directly.
struct LeafColumn {
  bool text = false;
  std::uint64_t stride = 0;
  std::vector<LeafBytes> lanes;
};

// Checks one leaf of every lane in lane order and keeps its bytes; the
// first failure is the one the lane-by-lane encoding would report.
WireResult<LeafColumn> prepare_column(const LaneLeaves& lane_leaves, std::size_t leaf_index,
                                      const SpaceSpec& leaf) {
  LeafColumn col;
  const std::size_t lanes = lane_leaves.size();
  if (leaf.as<spaces::TextSpec>()) {
    col.text = true;
    for (std::size_t lane = 0; lane < lanes; ++lane)
      if (!lane_leaves[lane][leaf_index]->as_text())
        return tl::unexpected(encode_error("expected Text leaf in batch"));
    return col;
  }
  auto stride = TOVREL_TRY(leaf_stride(leaf));
  col.stride = stride;
  col.lanes.reserve(lanes);
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    auto bytes = TOVREL_TRY(encode_leaf(*lane_leaves[lane][leaf_index], leaf));
    if (bytes.size() != col.stride)
      return tl::unexpected(length_mismatch(fmt::format(
          "batch lane {} leaf: got {} bytes, expected stride {}", lane, bytes.size(), col.stride)));
    col.lanes.push_back(std::move(bytes));
  }
  return col;
}

// Bytes one task of the parallel coding handles at least: enough to pay for
// handing it to a worker. Measured on 8 cores: a 64 KiB batch split in two
// took twice as long as on the calling thread, so a batch at the threshold
// stays one piece, and a 1.3 MiB image batch is spread over about 20.
constexpr std::uint64_t kPieceBytes = 65536;

// Lanes one task handles at least, by the bytes of one lane.
std::size_t lane_grain(std::uint64_t lane_bytes) {
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(1, kPieceBytes / std::max<std::uint64_t>(1, lane_bytes)));
}

// Every check of the encoding, in its order, and the slabs built one after
// the other: the reference path, taken when the fast path below meets
// anything it does not handle (so every failure is reported from here).
WireResult<std::vector<std::string>> encode_slabs_checked(
    std::span<const SpaceValue> lanes, const SpaceSpec& spec,
    const std::vector<const SpaceSpec*>& leaves) {
  LaneLeaves lane_leaves;
  lane_leaves.reserve(lanes.size());
  for (const auto& lane : lanes) {
    auto flat = spaces::flatten_leaves(spec, lane);
    if (!flat) return tl::unexpected(structural_encode(std::move(flat.error())));
    lane_leaves.push_back(std::move(*flat));
  }
  // Every leaf of every lane is checked before a slab is allocated, so that
  // a batch that does not fit its space allocates nothing large.
  std::vector<LeafColumn> columns;
  columns.reserve(leaves.size());
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    auto col = TOVREL_TRY(prepare_column(lane_leaves, i, *leaves[i]));
    columns.push_back(std::move(col));
  }
  std::vector<std::string> slabs(leaves.size());
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    if (columns[i].text) {
      slabs[i] = *encode_text_slab(lane_leaves, i, lanes.size());
      continue;
    }
    slabs[i] = new_slab(columns[i].stride * lanes.size());
    for (const auto& leaf : columns[i].lanes)
      slabs[i].append(reinterpret_cast<const char*>(leaf.data()), leaf.size());
  }
  return slabs;
}

// Writes one fixed-stride leaf of one lane at `out`, when it is one of the
// common cases that need no intermediate bytes (a contiguous tensor of the
// specification's dtype and shape, an integer Discrete in range); false for
// anything else, which the reference path then handles.
bool write_leaf_fast(const SpaceValue& value, const SpaceSpec& leaf, std::uint64_t stride,
                     char* out) {
  if (const auto* t = value.as_tensor()) {
    if (!leaf.as<spaces::BoxSpec>() || t->dtype() != leaf.dtype || t->shape() != leaf.shape ||
        !t->is_contiguous())
      return false;
    if (stride != 0)
      std::memcpy(out, t->data(), stride);  // same dtype and shape: exactly one stride
    return true;
  }
  if (const auto* v = value.as_discrete()) {
    const spaces::DType d = leaf.dtype;
    if (!leaf.as<spaces::DiscreteSpec>() || d == spaces::DType::Unspecified ||
        d == spaces::DType::Bool || spaces::is_float(d) || !spaces::check_int_in_dtype_range(*v, d))
      return false;
    // In range, so the low bytes of the little-endian integer are its scalar.
    const std::uint64_t bits = static_cast<std::uint64_t>(*v);
    for (std::uint64_t k = 0; k < stride; ++k) out[k] = static_cast<char>(bits >> (8 * k));
    return true;
  }
  return false;
}

// One lane whose every leaf write_leaf_fast takes (the usual step: a few
// fixed-stride leaves): its slabs, written in place. Anything else (a Text
// leaf, a value the fast writer does not take, a structural mismatch) gives
// nothing, and the reference path encodes the lane, with its checks and
// errors. `flat` is scratch.
std::optional<std::vector<std::string>> encode_one_lane_fast(
    const SpaceValue& lane, const SpaceSpec& spec, const std::vector<const SpaceSpec*>& leaves,
    std::vector<const SpaceValue*>& flat) {
  flat.clear();
  if (!spaces::flatten_into(spec, lane, flat) || flat.size() != leaves.size()) return std::nullopt;
  std::vector<std::string> slabs(leaves.size());
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const SpaceSpec& leaf = *leaves[i];
    bool ok = !leaf.as<spaces::TextSpec>();
    if (ok) {
      const auto stride = leaf_stride(leaf);
      ok = stride && *stride <= std::numeric_limits<std::size_t>::max() / 2;
      if (ok) {
        const auto len = static_cast<std::size_t>(*stride);
        slabs[i] = new_slab(len);
        detail::resize_unwritten(slabs[i], len);  // every byte is written next
        ok = write_leaf_fast(*flat[i], leaf, *stride, slabs[i].data());
      }
    }
    if (!ok) {
      // The large slabs taken so far go back for the reference path's.
      for (auto& slab : slabs)
        if (slab.capacity() >= kLargeSlabBytes) SlabPool::local()->give(std::move(slab));
      return std::nullopt;
    }
  }
  return slabs;
}

}  // namespace

WireResult<std::vector<std::string>> encode_leaf_slab(std::span<const SpaceValue> lanes,
                                                      const SpaceSpec& spec, Parallelism mode) {
  const std::size_t n = lanes.size();
  if (n == 1) {
    // One lane (a step of a one-lane endpoint, each way): the leaves and the
    // flattened lane go to this thread's scratch, and the usual lane is
    // written straight into its slabs; the reference path's check of lane 0
    // is the whole encoding otherwise.
    thread_local std::vector<const SpaceSpec*> leaves;
    thread_local std::vector<const SpaceValue*> flat;
    leaves.clear();
    spaces::collect_specs(spec, leaves);
    if (auto slabs = encode_one_lane_fast(lanes[0], spec, leaves, flat)) return std::move(*slabs);
    return encode_slabs_checked(lanes, spec, leaves);
  }
  const auto leaves = spaces::leaf_specs(spec);

  // The fast path needs every stride, and lane 0 checked the reference way:
  // a lane that fits shows that the strides are real, so slabs of their
  // final size (lanes x stride) can be allocated before the other lanes are
  // seen. Anything else goes to the reference path.
  std::vector<std::uint64_t> strides(leaves.size(), 0);
  std::vector<std::size_t> text_leaves;
  std::uint64_t stride_sum = 0, payload = 0;
  bool fast = n != 0;
  for (std::size_t i = 0; i < leaves.size() && fast; ++i) {
    if (leaves[i]->as<spaces::TextSpec>()) {
      text_leaves.push_back(i);
      continue;
    }
    auto st = leaf_stride(*leaves[i]);
    fast = st && !__builtin_add_overflow(stride_sum, *st, &stride_sum);
    if (fast) strides[i] = *st;
  }
  fast = fast && !__builtin_mul_overflow(stride_sum, static_cast<std::uint64_t>(n), &payload) &&
         payload <= std::numeric_limits<std::size_t>::max() / 2;
  if (fast) {
    auto checked = encode_slabs_checked(lanes.first(1), spec, leaves);
    fast = checked.has_value();
    // Only the check was wanted: its large slabs go back for the batch's.
    if (checked)
      for (auto& slab : *checked)
        if (slab.capacity() >= kLargeSlabBytes) SlabPool::local()->give(std::move(slab));
  }
  if (!fast) return encode_slabs_checked(lanes, spec, leaves);

  std::vector<std::string> slabs(leaves.size());
  std::vector<char*> out(leaves.size(), nullptr);
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    if (leaves[i]->as<spaces::TextSpec>()) continue;
    slabs[i] = new_slab(static_cast<std::size_t>(strides[i] * n));
    detail::resize_unwritten(
        slabs[i], static_cast<std::size_t>(strides[i] * n));  // each byte is written below
    out[i] = slabs[i].data();
  }

  // Lane by lane: flatten the lane, write each fixed-stride leaf to its place
  // in its slab and note where each text is. Lanes are independent, so on
  // the pool they are spread over the workers, a large leaf as well as many
  // small ones. The first lane that needs more than this path gives sends
  // the whole batch to the reference path.
  const std::size_t texts = text_leaves.size();
  std::vector<const std::string*> text_of(texts * n, nullptr);
  std::atomic<bool> fallback{false};
  auto run_lanes = [&](std::size_t begin, std::size_t end) {
    std::vector<const SpaceValue*> flat;
    flat.reserve(leaves.size());
    for (std::size_t lane = begin; lane < end; ++lane) {
      if (fallback.load(std::memory_order_relaxed)) return;
      flat.clear();
      bool ok = spaces::flatten_into(spec, lanes[lane], flat) && flat.size() == leaves.size();
      for (std::size_t i = 0, t = 0; ok && i < leaves.size(); ++i) {
        if (out[i] == nullptr) {
          const auto* text = flat[i]->as_text();
          ok = text != nullptr;
          text_of[lane * texts + t++] = text;
        } else {
          ok = write_leaf_fast(*flat[i], *leaves[i], strides[i], out[i] + lane * strides[i]);
        }
      }
      if (!ok) {
        fallback.store(true, std::memory_order_relaxed);
        return;
      }
    }
  };
  const bool parallel = use_pool(mode, leaves.size() >= 2 && payload >= kParallelMinBytes);
  if (parallel && n >= 2) {
    const std::size_t grain = lane_grain(stride_sum);
    pool_for((n + grain - 1) / grain, 1,
             [&](std::size_t k) { run_lanes(k * grain, std::min(n, (k + 1) * grain)); });
  } else {
    run_lanes(0, n);
  }
  if (fallback.load()) return encode_slabs_checked(lanes, spec, leaves);

  // Text slabs: the count, every lane's length, then the bytes.
  for (std::size_t t = 0; t < texts; ++t) {
    std::uint64_t total = 8 + 8 * static_cast<std::uint64_t>(n);
    for (std::size_t lane = 0; lane < n; ++lane) total += text_of[lane * texts + t]->size();
    std::string& slab = slabs[text_leaves[t]];
    slab.reserve(total);
    put_u64(slab, n);
    for (std::size_t lane = 0; lane < n; ++lane) put_u64(slab, text_of[lane * texts + t]->size());
    for (std::size_t lane = 0; lane < n; ++lane) slab.append(*text_of[lane * texts + t]);
  }
  return slabs;
}

// --- decoding slabs -------------------------------------------------------------

WireResult<std::vector<SpaceValue>> decode_text_slab(ByteSpan slab, std::size_t lanes) {
  if (slab.size() < 8) return tl::unexpected(length_mismatch("text slab header truncated"));
  const std::uint64_t n = get_u64(slab.data());
  if (n != lanes)
    return tl::unexpected(length_mismatch(fmt::format("text slab count {} != N {}", n, lanes)));
  // The lengths follow the count; check that they are all there before
  // allocating anything for the lanes.
  if ((slab.size() - 8) / 8 < n)
    return tl::unexpected(length_mismatch("text slab header truncated"));
  std::vector<SpaceValue> out;
  out.reserve(lanes);
  std::uint64_t at = 8 + 8 * n;
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    const std::uint64_t len = get_u64(slab.data() + 8 + 8 * lane);
    std::uint64_t end;
    if (__builtin_add_overflow(at, len, &end))
      return tl::unexpected(decode_error("text length overflow"));
    if (end > slab.size()) return tl::unexpected(length_mismatch("text slab body truncated"));
    auto text = decode_utf8(slab.subspan(at, len));
    if (!text) return tl::unexpected(std::move(text.error()));
    out.push_back(SpaceValue::text(std::move(*text)));
    at = end;
  }
  if (at != slab.size()) return tl::unexpected(length_mismatch("trailing bytes in text slab"));
  return out;
}

namespace {

// The lane pitch inside a Box column's storage: lanes of 1 KiB or more start
// on a 64-byte boundary each (as a storage of their own would; the padding
// costs at most 6%); smaller lanes are packed, each still aligned to its
// element width.
std::uint64_t box_pitch(std::uint64_t stride) {
  constexpr std::uint64_t align = spaces::Storage::kAlignment;
  return stride < 1024 ? stride : (stride + align - 1) / align * align;
}

// One slab, checked as a whole and ready for the lane-by-lane pass.
struct LaneSource {
  enum class Kind : std::uint8_t {
    Box,     // copied lane by lane into one shared aligned storage
    View,    // each lane a window of the storage the slab lies in
    Leaf,    // each lane decoded with decode_leaf
    Values,  // decoded already (Text slabs, read in order)
  };
  Kind kind = Kind::Leaf;
  ByteSpan slab;
  const SpaceSpec* leaf = nullptr;
  std::uint64_t stride = 0, pitch = 0;
  std::uint64_t offset = 0;  // View: the slab's offset in `storage`
  // Box and View only (an empty Storage would allocate a block of its own).
  std::optional<spaces::Storage> storage;
  std::uint8_t* dst = nullptr;
  std::vector<SpaceValue> values;
};

// True when a Box column's lanes can be windows of `owner`, the storage the
// slab lies in: every lane starts on its element width (the stride is a
// multiple of it).
bool viewable(ByteSpan slab, const SpaceSpec& leaf, const spaces::Storage* owner) {
  if (owner == nullptr || slab.empty()) return false;
  const auto* begin = owner->data();
  if (slab.data() < begin || slab.data() + slab.size() > begin + owner->size()) return false;
  const std::size_t width = std::max<std::size_t>(1, spaces::element_size(leaf.dtype));
  return reinterpret_cast<std::uintptr_t>(slab.data()) % width == 0;
}

// The checks of `decode_leaf_column` that concern a whole slab, in its
// order; Text slabs are decoded here, in order. With `owner`, the storage
// the slab lies in, Box lanes are windows of it instead of copies.
WireResult<LaneSource> prepare_source(ByteSpan slab, const SpaceSpec& leaf, std::size_t lanes,
                                      const spaces::Storage* owner = nullptr) {
  LaneSource src;
  src.slab = slab;
  src.leaf = &leaf;
  if (leaf.as<spaces::TextSpec>()) {
    auto values = TOVREL_TRY(decode_text_slab(slab, lanes));
    src.kind = LaneSource::Kind::Values;
    src.values = std::move(values);
    return src;
  }
  auto stride = TOVREL_TRY(leaf_stride(leaf));
  src.stride = stride;
  std::uint64_t total;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(lanes), src.stride, &total))
    return tl::unexpected(decode_error("slab size overflow"));
  if (slab.size() != total)
    return tl::unexpected(length_mismatch(
        fmt::format("slab: got {} bytes, expected {} lanes * {}", slab.size(), lanes, src.stride)));
  // Bool lanes are copied (and made 0 or 1 on the way) unless every byte is already.
  const bool bools_as_sent = leaf.dtype != spaces::DType::Bool || !has_non_canonical_bool(slab);
  if (src.stride != 0 && lanes != 0 && leaf.as<spaces::BoxSpec>() && bools_as_sent &&
      viewable(slab, leaf, owner)) {
    // The received bytes are the lanes' storage: nothing is copied.
    src.kind = LaneSource::Kind::View;
    src.storage = *owner;
    src.offset = static_cast<std::uint64_t>(slab.data() - owner->data());
  } else if (src.stride != 0 && lanes != 0 && leaf.as<spaces::BoxSpec>()) {
    // Lanes of a Box column share one allocation: the bytes are copied once
    // (by the lane pass), and one allocation replaces one per lane. The
    // allocation is at most 1.07 x the slab, which is already in memory.
    src.kind = LaneSource::Kind::Box;
    src.pitch = box_pitch(src.stride);
    src.storage = spaces::Storage::aligned_with(static_cast<std::size_t>(src.pitch * lanes),
                                                [&](std::uint8_t* out) { src.dst = out; });
  }
  return src;
}

// Lane `lane`'s value of one prepared slab.
WireResult<SpaceValue> lane_value(LaneSource& src, std::size_t lane) {
  switch (src.kind) {
    case LaneSource::Kind::Values:
      return std::move(src.values[lane]);
    case LaneSource::Kind::Box: {
      std::memcpy(src.dst + lane * src.pitch, src.slab.data() + lane * src.stride, src.stride);
      if (src.leaf->dtype == spaces::DType::Bool)
        canonical_bools(src.dst + lane * src.pitch, src.stride);
      std::memset(src.dst + lane * src.pitch + src.stride, 0, src.pitch - src.stride);
      auto t = spaces::Tensor::from_storage(*src.storage, src.leaf->dtype, src.leaf->shape,
                                            std::nullopt, lane * src.pitch);
      if (t) return SpaceValue::tensor(std::move(*t));
      break;  // decode_leaf names the failure
    }
    case LaneSource::Kind::View: {
      auto t = spaces::Tensor::from_storage(*src.storage, src.leaf->dtype, src.leaf->shape,
                                            std::nullopt, src.offset + lane * src.stride);
      if (t) return SpaceValue::tensor(std::move(*t));
      break;
    }
    case LaneSource::Kind::Leaf:
      break;
  }
  return decode_leaf(src.slab.subspan(lane * src.stride, src.stride), *src.leaf);
}

}  // namespace

WireResult<std::vector<SpaceValue>> decode_leaf_column(ByteSpan slab, const SpaceSpec& leaf,
                                                       std::size_t lanes, Parallelism mode) {
  auto src = TOVREL_TRY(prepare_source(slab, leaf, lanes));
  // Lane by lane, on the pool for a large slab; the error reported is the
  // first failing lane, whichever path ran.
  std::vector<std::optional<SpaceValue>> values(lanes);
  std::vector<std::optional<ProtocolError>> errors(lanes);
  std::atomic<std::size_t> first_failure{lanes};
  auto run_lane = [&](std::size_t lane) {
    if (lane > first_failure.load(std::memory_order_relaxed)) return;
    auto v = lane_value(src, lane);
    if (v) {
      values[lane].emplace(std::move(*v));
      return;
    }
    errors[lane] = std::move(v.error());
    note_failure(first_failure, lane);
  };
  if (src.stride != 0 && lanes >= 2 && use_pool(mode, slab.size() >= kParallelMinBytes))
    pool_for(lanes, lane_grain(src.stride), run_lane);
  else
    for (std::size_t lane = 0; lane < lanes; ++lane) run_lane(lane);

  for (auto& e : errors)
    if (e) return tl::unexpected(std::move(*e));
  std::vector<SpaceValue> out;
  out.reserve(lanes);
  for (auto& v : values) out.push_back(std::move(*v));
  return out;
}

WireResult<std::vector<SpaceValue>> decode_leaf_slab(
    std::span<const ByteSpan> slabs, const SpaceSpec& spec, std::size_t lanes, Parallelism mode,
    std::span<const std::optional<spaces::Storage>> owners) {
  auto owner_of = [&](std::size_t i) -> const spaces::Storage* {
    return i < owners.size() && owners[i] ? &*owners[i] : nullptr;
  };
  // A space that is one leaf (a Box, a Discrete...) and a batch the pool
  // would not take: its lanes' values straight from the one slab, without
  // the per-lane leaf lists and value trees of the general pass below (the
  // one-lane step path comes here twice a step). Same values, same errors.
  // A Box slab whose lanes become windows of their received bytes has
  // nothing to spread over the pool either.
  if (!spec.as<spaces::DictSpec>() && !spec.as<spaces::TupleSpec>() && slabs.size() == 1 &&
      (lanes < 2 || !use_pool(mode, slabs[0].size() >= kParallelMinBytes) ||
       (spec.as<spaces::BoxSpec>() && viewable(slabs[0], spec, owner_of(0))))) {
    auto src = TOVREL_TRY(prepare_source(slabs[0], spec, lanes, owner_of(0)));
    std::vector<SpaceValue> out;
    out.reserve(lanes);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      auto v = lane_value(src, lane);
      if (!v) return tl::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    return out;
  }
  const auto leaves = spaces::leaf_specs(spec);
  if (slabs.size() != leaves.size())
    return tl::unexpected(length_mismatch(
        fmt::format("got {} leaf slabs, spec expects {}", slabs.size(), leaves.size())));

  // Whole-slab checks in leaf order. A slab that fails them ends the batch,
  // but lane failures of earlier leaves come first, as they would when the
  // columns are decoded one after the other: `usable` leaves take part in
  // the lane pass below.
  std::vector<LaneSource> sources;
  sources.reserve(leaves.size());
  std::optional<ProtocolError> slab_error;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    auto src = prepare_source(slabs[i], *leaves[i], lanes, owner_of(i));
    if (!src) {
      slab_error = std::move(src.error());
      break;
    }
    sources.push_back(std::move(*src));
  }
  const std::size_t usable = sources.size();
  // Nothing to read lane by lane (and the lane count is not yet known to be
  // backed by any bytes).
  if (slab_error && usable == 0) return tl::unexpected(std::move(*slab_error));

  // The pool pays for large batches: two or more slabs with 65,536 bytes in
  // total, or one fixed-stride slab of that size with two or more lanes.
  std::uint64_t payload = 0, lane_bytes = 0;
  bool big_column = false;
  for (std::size_t i = 0; i < slabs.size(); ++i) payload += slabs[i].size();
  for (const auto& src : sources) {
    lane_bytes += src.stride;
    big_column |= (src.kind == LaneSource::Kind::Box || src.kind == LaneSource::Kind::Leaf) &&
                  src.slab.size() >= kParallelMinBytes;
  }
  const bool parallel = use_pool(
      mode, (slabs.size() >= 2 && payload >= kParallelMinBytes) || (lanes >= 2 && big_column));

  // The lane pass: each lane's leaves (its bytes copied into the columns'
  // storage, or decoded), then its value tree. Lanes are independent, so on
  // the pool they are spread over the workers, copies and trees alike. A
  // lane stops at its first failing leaf; the failure reported is the first
  // in leaf order, then lane order, whichever path ran.
  struct LaneFailure {
    std::size_t leaf;
    ProtocolError error;
  };
  std::vector<std::optional<SpaceValue>> values(lanes);
  std::vector<std::optional<LaneFailure>> failures(lanes);
  std::vector<std::optional<spaces::SpaceError>> tree_errors(lanes);
  const bool assemble = !slab_error;
  // Leaves after the first failing one seen so far cannot hold the failure
  // to report; lanes skip them (and build nothing) once one is known.
  std::atomic<std::size_t> failing_leaf{usable};
  auto run_lane = [&](std::size_t lane) {
    std::vector<SpaceValue> lane_leaves;
    lane_leaves.reserve(usable);
    for (std::size_t i = 0; i < usable; ++i) {
      if (i > failing_leaf.load(std::memory_order_relaxed)) return;
      auto v = lane_value(sources[i], lane);
      if (!v) {
        failures[lane].emplace(LaneFailure{i, std::move(v.error())});
        note_failure(failing_leaf, i);
        return;
      }
      lane_leaves.push_back(std::move(*v));
    }
    if (!assemble || failing_leaf.load(std::memory_order_relaxed) < usable) return;
    auto value = spaces::assemble_value(spec, std::move(lane_leaves));
    if (value)
      values[lane].emplace(std::move(*value));
    else
      tree_errors[lane] = std::move(value.error());
  };
  if (parallel && lanes >= 2)
    pool_for(lanes, lane_grain(lane_bytes), run_lane);
  else
    for (std::size_t lane = 0; lane < lanes; ++lane) run_lane(lane);

  std::optional<LaneFailure>* first = nullptr;
  for (auto& f : failures)
    if (f && (!first || f->leaf < (*first)->leaf)) first = &f;
  if (first) return tl::unexpected(std::move((*first)->error));
  if (slab_error) return tl::unexpected(std::move(*slab_error));
  for (auto& e : tree_errors)
    if (e) return tl::unexpected(structural_decode(std::move(*e)));
  std::vector<SpaceValue> out;
  out.reserve(lanes);
  for (auto& v : values) out.push_back(std::move(*v));
  return out;
}

}  // namespace tovrel::rpc::wire
