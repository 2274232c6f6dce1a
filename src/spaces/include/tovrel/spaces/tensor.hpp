// Tensors: immutable n-dimensional views over shared, immutable storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/spaces/dtype.hpp"
#include "tovrel/spaces/scalar.hpp"

namespace tovrel::spaces {

/// A shape or a stride list (strides count elements, not bytes).
using Shape = std::vector<std::int64_t>;

/// Where an adopted byte string goes once no storage holds it any more: a
/// pool that hands it out again, rather than the allocator.
class ByteRecycler {
 public:
  virtual ~ByteRecycler() = default;
  /// Called from whichever thread let go of the last handle.
  virtual void recycle(std::string&& bytes) = 0;
};

/// A cheaply copyable, reference-counted handle to immutable bytes. Copies
/// share the bytes; the bytes live as long as any handle. Thread-safe to
/// share (atomic reference count, no locks).
class Storage {
 public:
  enum class Repr : std::uint8_t {
    /// A fresh allocation whose data starts on a 64-byte boundary.
    Aligned,
    /// A byte vector taken over from the caller without copying.
    Adopted,
  };

  /// Alignment of `Aligned` storage.
  static constexpr std::size_t kAlignment = 64;

  /// An empty aligned storage.
  Storage();

  /// Aligned copy of `bytes`.
  static Storage from_slice(ByteSpan bytes);
  /// Aligned storage of `len` bytes written once by `fill(std::uint8_t* out)`,
  /// which must write exactly `len` bytes starting at `out`.
  template <class Fill>
  static Storage aligned_with(std::size_t len, Fill&& fill) {
    Storage s = allocate_aligned(len);
    fill(const_cast<std::uint8_t*>(s.data_));
    return s;
  }
  /// Takes over `bytes` without copying; keeps the vector's own alignment.
  static Storage adopt(Bytes&& bytes);
  /// Takes over a byte string (a received message's bytes) without copying.
  static Storage adopt(std::string&& bytes);
  /// As above; once the last handle goes, the string goes to `recycler`.
  static Storage adopt(std::string&& bytes, std::shared_ptr<ByteRecycler> recycler);

  /// The adopted byte string of `storage`, taken out without a copy, when
  /// `storage` is the last handle to it and exposes the whole string;
  /// nothing otherwise (`storage` is then left as it was). A recycler never
  /// sees a string taken out.
  static std::optional<std::string> release_string(Storage&& storage);
  /// True when the bytes are a whole adopted byte string (one that
  /// `release_string` can take out once this is the last handle).
  bool is_whole_string() const noexcept {
    return string_ != nullptr && data_ == reinterpret_cast<const std::uint8_t*>(string_->data()) &&
           len_ == string_->size();
  }

  /// The exposed bytes.
  ByteSpan as_slice() const noexcept { return {data_, len_}; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return len_; }
  Repr repr() const noexcept { return repr_; }
  /// True when both handles share the same bytes.
  bool same_as(const Storage& other) const noexcept {
    return owner_ == other.owner_ && data_ == other.data_;
  }
  /// The shared owner; hand it out to keep the bytes alive (e.g. zero-copy
  /// exports).
  const std::shared_ptr<const void>& owner() const noexcept { return owner_; }

  /// "Storage(Aligned(AlignedBytes { buf: [..], offset: 0, len: 3 }))" or
  /// "Storage(Adopted([..]))".
  std::string debug_string() const;

 private:
  struct Raw {};
  explicit Storage(Raw) noexcept {}
  static Storage allocate_aligned(std::size_t len);

  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
  // The adopted string that `owner_` keeps, when it keeps one.
  std::string* string_ = nullptr;
  Repr repr_ = Repr::Aligned;
};

/// The failure of tensor construction or a shape change.
struct TensorError {
  enum class Kind : std::uint8_t {
    UnspecifiedDtype,
    NegativeDim,
    NegativeStride,
    StrideRankMismatch,
    ByteLengthMismatch,
    OutOfBounds,
    NumelMismatch,
    AmbiguousReshape,
    EmptyStack,
    StackMismatch,
    UnstackScalar,
    Overflow,
  };
  Kind kind = Kind::Overflow;
  /// NegativeDim / NegativeStride: the offending value.
  std::int64_t value = 0;
  /// StrideRankMismatch: strides, shape. ByteLengthMismatch: expected, actual.
  /// OutOfBounds: required, byte_offset, available. NumelMismatch: from, to.
  /// StackMismatch: index in a.
  std::uint64_t a = 0, b = 0, c = 0;

  static TensorError simple(Kind k) { return {.kind = k}; }
  static TensorError negative_dim(std::int64_t d) {
    return {.kind = Kind::NegativeDim, .value = d};
  }
  static TensorError negative_stride(std::int64_t s) {
    return {.kind = Kind::NegativeStride, .value = s};
  }
  static TensorError stride_rank_mismatch(std::uint64_t strides, std::uint64_t shape) {
    return {.kind = Kind::StrideRankMismatch, .a = strides, .b = shape};
  }
  static TensorError byte_length_mismatch(std::uint64_t expected, std::uint64_t actual) {
    return {.kind = Kind::ByteLengthMismatch, .a = expected, .b = actual};
  }
  static TensorError out_of_bounds(std::uint64_t required, std::uint64_t byte_offset,
                                   std::uint64_t available) {
    return {.kind = Kind::OutOfBounds, .a = required, .b = byte_offset, .c = available};
  }
  static TensorError numel_mismatch(std::uint64_t from, std::uint64_t to) {
    return {.kind = Kind::NumelMismatch, .a = from, .b = to};
  }
  static TensorError stack_mismatch(std::uint64_t index) {
    return {.kind = Kind::StackMismatch, .a = index};
  }

  /// Display text, e.g. "data is 8 bytes but shape and dtype require exactly 12".
  std::string to_string() const;
  /// Debug form, e.g. "NegativeDim(-3)", "OutOfBounds { required: 16, byte_offset: 8, available: 20
  /// }".
  std::string debug_string() const;

  friend bool operator==(const TensorError&, const TensorError&) = default;
};

/// Row-major contiguous bytes of a tensor: borrowed from the storage when the
/// tensor is contiguous, otherwise an owned gathered copy. Move-only.
class ContiguousBytes {
 public:
  explicit ContiguousBytes(ByteSpan borrowed) noexcept : view_(borrowed), owns_(false) {}
  explicit ContiguousBytes(Bytes&& owned) noexcept : owned_(std::move(owned)), owns_(true) {
    view_ = owned_;
  }
  ContiguousBytes(ContiguousBytes&& o) noexcept
      : owned_(std::move(o.owned_)), view_(o.owns_ ? ByteSpan(owned_) : o.view_), owns_(o.owns_) {}
  ContiguousBytes& operator=(ContiguousBytes&&) = delete;
  ContiguousBytes(const ContiguousBytes&) = delete;
  ContiguousBytes& operator=(const ContiguousBytes&) = delete;

  ByteSpan span() const noexcept { return view_; }
  const std::uint8_t* data() const noexcept { return view_.data(); }
  std::size_t size() const noexcept { return view_.size(); }
  bool is_borrowed() const noexcept { return !owns_; }

 private:
  Bytes owned_;
  ByteSpan view_;
  bool owns_;
};

/// An immutable n-dimensional array view: dtype, shape, optional strides (in
/// elements; absent means row-major contiguous) and a byte offset over shared
/// storage. Every tensor is made by `from_storage` (directly or through the
/// other constructors), which establishes its invariants: the dtype is
/// specified, extents and strides are non-negative, and every reachable
/// element lies inside the storage.
class Tensor {
 public:
  static tl::expected<Tensor, TensorError> from_storage(Storage storage, DType dtype, Shape shape,
                                                        std::optional<Shape> strides,
                                                        std::size_t byte_offset);
  /// Copies `bytes` into new aligned storage; contiguous at offset 0.
  static tl::expected<Tensor, TensorError> from_slice(ByteSpan bytes, DType dtype, Shape shape);
  /// Takes `bytes` over without copying; contiguous at offset 0.
  static tl::expected<Tensor, TensorError> from_vec(Bytes&& bytes, DType dtype, Shape shape);
  /// Stacks tensors of one dtype and shape along a new first axis into new
  /// aligned storage.
  static tl::expected<Tensor, TensorError> stack(std::span<const Tensor> tensors);

  const Storage& storage() const noexcept { return storage_; }
  DType dtype() const noexcept { return dtype_; }
  const Shape& shape() const noexcept { return shape_; }
  const std::optional<Shape>& strides() const noexcept { return strides_; }
  std::size_t byte_offset() const noexcept { return byte_offset_; }
  std::size_t ndim() const noexcept { return shape_.size(); }

  /// Product of the extents (1 for a 0-dimensional tensor).
  std::uint64_t numel() const noexcept;
  /// numel times the element size.
  std::uint64_t nbytes() const noexcept;
  bool is_contiguous() const noexcept;
  /// The explicit strides, or the row-major ones.
  Shape effective_strides() const;
  /// Pointer to element 0 in the storage.
  const std::uint8_t* data() const noexcept { return storage_.data() + byte_offset_; }

  /// The elements in row-major order; borrowed when contiguous.
  ContiguousBytes to_contiguous_bytes() const;
  /// Appends the elements in row-major order to `out`.
  void gather_into(Bytes& out) const;

  /// A tensor of the same elements in `new_shape` (at most one -1). Shares the
  /// storage unless the tensor is a non-contiguous view, which is gathered.
  tl::expected<Tensor, TensorError> reshape(const Shape& new_shape) const;
  /// The sub-tensors along the first axis; they share the storage.
  tl::expected<std::vector<Tensor>, TensorError> unstack() const;

 private:
  Tensor(Storage storage, DType dtype, Shape shape, std::optional<Shape> strides,
         std::size_t byte_offset) noexcept
      : storage_(std::move(storage)),
        dtype_(dtype),
        shape_(std::move(shape)),
        strides_(std::move(strides)),
        byte_offset_(byte_offset) {}
  Storage storage_;
  DType dtype_ = DType::Float32;
  Shape shape_;
  std::optional<Shape> strides_;
  std::size_t byte_offset_ = 0;
};

/// Row-major strides (in elements) of `shape`.
Shape contiguous_strides(const Shape& shape);

/// "[2, 3]" (used in messages).
std::string fmt_list(std::span<const std::int64_t> values);

}  // namespace tovrel::spaces
