/*
 * Holds shared byte buffers and the tensors that view them. A `Storage` keeps its bytes alive
 * through a counted owner, and a `Tensor` adds a dtype, a shape, optional strides counted in
 * elements and a byte offset. Tensors made here pass through `from_storage`, whose checks let
 * later size and offset arithmetic go without its own. `unstack` and most reshapes share the
 * storage, while `stack` and the reshape of a tensor with gaps copy, using `gather_into` to bring
 * strided elements into row-major order. Large aligned buffers are recycled through a cache per
 * thread.
 */
#include "tovrel/spaces/tensor.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "tovrel/base/try.hpp"

namespace tovrel::spaces {

namespace {

// For failures in functions that have no error result to return; the process ends here.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "tovrel_spaces: %s\n", what);
  std::abort();
}

bool mul_overflow(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  return __builtin_mul_overflow(a, b, out);
}
bool add_overflow(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  return __builtin_add_overflow(a, b, out);
}

// Memory from the aligned form of `new[]` has to be released by the aligned form of `delete[]`
// with the same alignment.
struct AlignedDeleter {
  void operator()(std::uint8_t* p) const noexcept {
    ::operator delete[](p, std::align_val_t{Storage::kAlignment});
  }
};

// The large aligned blocks of one thread, kept for its next storage of about
// the same size: a value made from an image batch at every step then reuses
// the block of the step before instead of freeing and allocating hundreds of
// KB (which makes the C library give the pages back and fault them in
// again). A block is kept only once no storage holds it; it goes back to the
// thread that allocated it, whichever thread lets go of it last.
class BlockCache {
 public:
  static constexpr std::size_t kMinBytes = 64 * 1024;
  // With `kKeep`, this limits what one idle cache can hold to four blocks of 64 MiB, or 256 MiB.
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;
  static constexpr std::size_t kKeep = 4;

  struct Block {
    std::uint8_t* data;
    std::size_t size;
  };

  // Reserving all slots now means that `push_back` in `give` never allocates. `give` runs inside a
  // noexcept deleter, where an exception would end the process.
  BlockCache() { free_.reserve(kKeep); }

  static const std::shared_ptr<BlockCache>& local() {
    // Shared ownership, because blocks in use carry a reference to their cache. When the thread
    // ends, the cache lives on until the last of those blocks has come back.
    thread_local const std::shared_ptr<BlockCache> cache = std::make_shared<BlockCache>();
    return cache;
  }

  ~BlockCache() {
    for (const Block& b : free_) AlignedDeleter{}(b.data);
  }

  // A kept block of at least `len` bytes and at most twice that, or none. Storages are made
  // and freed under the interpreter lock too, so no thread waits for the cache's lock: when
  // another holds it, the caller allocates or frees as without a cache.
  std::optional<Block> take(std::size_t len) {
    std::unique_lock g(mutex_, std::try_to_lock);
    if (!g.owns_lock()) return std::nullopt;
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      // The smallest block that fits is taken, leaving larger ones for larger requests. With
      // blocks of 200 KB and 300 KB kept, a request for 150 KB gets the first; one for 90 KB gets
      // none, since half of 200 KB is already more than it needs.
      if (it->size >= len && it->size / 2 <= len && (best == free_.end() || it->size < best->size))
        best = it;
    }
    if (best == free_.end()) return std::nullopt;
    const Block b = *best;
    free_.erase(best);
    return b;
  }

  // Takes over the block, which ends up either in the list or freed.
  void give(Block b) {
    std::optional<Block> freed;
    {
      std::unique_lock g(mutex_, std::try_to_lock);
      if (!g.owns_lock()) {
        AlignedDeleter{}(b.data);
        return;
      }
      if (free_.size() < kKeep) {
        free_.push_back(b);
        return;
      }
      auto smallest =
          std::min_element(free_.begin(), free_.end(),
                           [](const Block& x, const Block& y) { return x.size < y.size; });
      // When the list is full the larger blocks stay. After the swap `b` is the smallest of the
      // five, be it the new block or a kept one.
      if (smallest->size < b.size) std::swap(*smallest, b);
      freed = b;
    }
    // Freed after the lock is released, so that a slow deallocation does not make another thread's
    // attempt on the lock fail.
    AlignedDeleter{}(freed->data);
  }

 private:
  std::mutex mutex_;
  std::vector<Block> free_;
};

// `size` is the real size of the block, which can exceed the length of the storage using it.
// Passing the shorter length would make the block shrink in the cache's eyes with every reuse.
struct CachedBlockDeleter {
  std::shared_ptr<BlockCache> home;
  std::size_t size;
  void operator()(std::uint8_t* p) const noexcept { home->give({p, size}); }
};

std::string bytes_debug(ByteSpan b) { return fmt::format("[{}]", fmt::join(b, ", ")); }

// Element count of a shape, with the checks constructors share.
tl::expected<std::uint64_t, TensorError> checked_numel(const Shape& shape) {
  // Starting at 1 gives a shape without dimensions its single element. An extent of 0 makes the
  // count 0.
  std::uint64_t n = 1;
  for (std::int64_t d : shape) {
    if (d < 0) return tl::unexpected(TensorError::negative_dim(d));
    if (mul_overflow(n, static_cast<std::uint64_t>(d), &n))
      return tl::unexpected(TensorError::simple(TensorError::Kind::Overflow));
  }
  return n;
}

// Whether every stride, explicit or row-major, is a byte count that fits
// int64 (the buffer protocol's and NumPy's stride type). A shape with a zero
// extent holds no element, yet its other extents still set its strides:
// [0, 2^62] of a 4-byte type steps 2^64 bytes along its first dimension.
bool byte_strides_fit(const Shape& shape, const std::optional<Shape>& strides, std::uint64_t w) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t bytes;
  if (strides) {
    // `from_storage` has refused negative strides by now, so the cast keeps their value.
    for (std::int64_t s : *strides)
      if (mul_overflow(static_cast<std::uint64_t>(s), w, &bytes) || bytes > kMax) return false;
    return true;
  }
  std::uint64_t stride = 1;
  // Goes from the last dimension to the first, testing each stride before it is multiplied by the
  // extent for the next. Shape [2, 3, 4] of a 4-byte type has strides of 4, 16 and 48 bytes. The
  // first extent is left out, as no stride depends on it.
  for (std::size_t i = shape.size(); i-- > 0;) {
    if (mul_overflow(stride, w, &bytes) || bytes > kMax) return false;
    if (i > 0 && mul_overflow(stride, static_cast<std::uint64_t>(shape[i]), &stride)) return false;
  }
  return true;
}

}  // namespace

Storage::Storage() : Storage(allocate_aligned(0)) {}

Storage Storage::allocate_aligned(std::size_t len) {
  // Lengths this close to the limit would wrap when rounded up to the alignment.
  if (len > std::numeric_limits<std::size_t>::max() - (kAlignment - 1))
    fatal("aligned storage length overflows");
  // Allocate at least one alignment unit so that every storage has a distinct,
  // aligned address, empty ones included.
  const std::size_t alloc = len == 0 ? kAlignment : len;
  // Built with the tag, not by default: the default constructor calls this function and would
  // recurse without end.
  Storage s{Raw{}};
  if (alloc >= BlockCache::kMinBytes && alloc <= BlockCache::kMaxBytes) {
    const std::shared_ptr<BlockCache>& cache = BlockCache::local();
    BlockCache::Block b{nullptr, alloc};
    // The contents are not cleared on either path, and a kept block still has the bytes of its
    // previous use, so whoever asked for the storage must write all of it.
    if (auto kept = cache->take(alloc)) {
      b = *kept;
    } else {
      b.data = static_cast<std::uint8_t*>(::operator new[](alloc, std::align_val_t{kAlignment}));
    }
    // The deleter gets the size of the block, while `len_` below stays at the length asked for.
    s.owner_ = std::shared_ptr<const std::uint8_t>(b.data, CachedBlockDeleter{cache, b.size});
    s.data_ = b.data;
    s.len_ = len;
    s.repr_ = Repr::Aligned;
    return s;
  }
  auto* p = static_cast<std::uint8_t*>(::operator new[](alloc, std::align_val_t{kAlignment}));
  s.owner_ = std::shared_ptr<const std::uint8_t>(p, AlignedDeleter{});
  s.data_ = p;
  s.len_ = len;
  s.repr_ = Repr::Aligned;
  return s;
}

Storage Storage::from_slice(ByteSpan bytes) {
  return aligned_with(bytes.size(), [&](std::uint8_t* out) {
    // An empty span may have a null pointer, which memcpy does not accept even for zero bytes.
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  });
}

Storage Storage::adopt(Bytes&& bytes) {
  auto v = std::make_shared<const Bytes>(std::move(bytes));
  Storage s{Raw{}};
  // The pointer and the length are read from the vector in its final place, and before `v` is
  // moved into the owner.
  s.data_ = v->data();
  s.len_ = v->size();
  s.owner_ = std::move(v);
  s.repr_ = Repr::Adopted;
  return s;
}

Storage Storage::adopt(std::string&& bytes) {
  auto v = std::make_shared<std::string>(std::move(bytes));
  Storage s{Raw{}};
  // Taken after the move into the shared string, because a short string keeps its characters
  // inside the object and a pointer into the old one would dangle.
  s.data_ = reinterpret_cast<const std::uint8_t*>(v->data());
  s.len_ = v->size();
  // Remembers the string object itself, so that `release_string` can later move the text out
  // without a copy.
  s.string_ = v.get();
  s.owner_ = std::move(v);
  s.repr_ = Repr::Adopted;
  return s;
}

namespace {

// An adopted string that goes to its recycler when the last handle goes; one
// allocation with its reference count.
struct RecycledString {
  RecycledString(std::string&& b, std::shared_ptr<ByteRecycler> r)
      : bytes(std::move(b)), recycler(std::move(r)) {}
  // A copy would hand its bytes to the recycler as well, so there must be only one.
  RecycledString(const RecycledString&) = delete;
  RecycledString& operator=(const RecycledString&) = delete;
  // Calls the recycler without a null check; `Storage::adopt` creates this object only when it has
  // one.
  ~RecycledString() { recycler->recycle(std::move(bytes)); }
  std::string bytes;
  std::shared_ptr<ByteRecycler> recycler;
};

}  // namespace

Storage Storage::adopt(std::string&& bytes, std::shared_ptr<ByteRecycler> recycler) {
  if (!recycler) return adopt(std::move(bytes));
  auto v = std::make_shared<RecycledString>(std::move(bytes), std::move(recycler));
  Storage s{Raw{}};
  s.data_ = reinterpret_cast<const std::uint8_t*>(v->bytes.data());
  s.len_ = v->bytes.size();
  // Points inside the object that `owner_` keeps alive, so it is valid for as long as the owner is
  // held.
  s.string_ = &v->bytes;
  s.owner_ = std::move(v);
  s.repr_ = Repr::Adopted;
  return s;
}

// Moves the text out only if this storage is the sole handle to a whole string. Otherwise it
// returns nothing and leaves the storage as it was.
std::optional<std::string> Storage::release_string(Storage&& storage) {
  // One handle: no other thread can hold, copy or read these bytes.
  if (!storage.is_whole_string() || storage.owner_.use_count() != 1) return std::nullopt;
  std::string out = std::move(*storage.string_);
  // A moved-from string has unspecified contents, so it is cleared to be truly empty. This has to
  // come before the owner is reset, which destroys the string that `string_` points to.
  storage.string_->clear();
  storage.owner_.reset();  // an emptied string goes to its recycler, if any
  storage.string_ = nullptr;
  storage.data_ = nullptr;
  storage.len_ = 0;
  return out;
}

std::string Storage::debug_string() const {
  switch (repr_) {
    case Repr::Aligned:
      return fmt::format("Storage(Aligned(AlignedBytes {{ buf: {}, offset: 0, len: {} }}))",
                         bytes_debug(as_slice()), len_);
    case Repr::Adopted:
      return fmt::format("Storage(Adopted({}))", bytes_debug(as_slice()));
  }
  return {};
}

std::string TensorError::to_string() const {
  // The meaning of `a`, `b` and `c` depends on the kind. For a byte length mismatch `a` is the
  // expected and `b` the actual length, which is why this message prints them in reverse.
  switch (kind) {
    case Kind::UnspecifiedDtype:
      return "tensor dtype must be specified";
    case Kind::NegativeDim:
      return fmt::format("negative dimension {} in shape", value);
    case Kind::NegativeStride:
      return fmt::format("negative stride {}", value);
    case Kind::StrideRankMismatch:
      return fmt::format("strides rank {} does not match shape rank {}", a, b);
    case Kind::ByteLengthMismatch:
      return fmt::format("data is {} bytes but shape and dtype require exactly {}", b, a);
    case Kind::OutOfBounds:
      return fmt::format("view requires {} bytes at byte offset {} but storage holds {}", a, b, c);
    case Kind::NumelMismatch:
      return fmt::format("cannot reshape {} elements into {}", a, b);
    case Kind::AmbiguousReshape:
      return "reshape shape may contain at most one -1";
    case Kind::EmptyStack:
      return "stack requires at least one tensor";
    case Kind::StackMismatch:
      return fmt::format("stack requires uniform dtype and shape; tensor {} differs", a);
    case Kind::UnstackScalar:
      return "cannot unstack a 0-dimensional tensor";
    case Kind::Overflow:
      return "tensor size overflows usize";
  }
  return {};
}

std::string TensorError::debug_string() const {
  switch (kind) {
    case Kind::UnspecifiedDtype:
      return "UnspecifiedDtype";
    case Kind::NegativeDim:
      return fmt::format("NegativeDim({})", value);
    case Kind::NegativeStride:
      return fmt::format("NegativeStride({})", value);
    case Kind::StrideRankMismatch:
      return fmt::format("StrideRankMismatch {{ strides: {}, shape: {} }}", a, b);
    case Kind::ByteLengthMismatch:
      return fmt::format("ByteLengthMismatch {{ expected: {}, actual: {} }}", a, b);
    case Kind::OutOfBounds:
      return fmt::format("OutOfBounds {{ required: {}, byte_offset: {}, available: {} }}", a, b, c);
    case Kind::NumelMismatch:
      return fmt::format("NumelMismatch {{ from: {}, to: {} }}", a, b);
    case Kind::AmbiguousReshape:
      return "AmbiguousReshape";
    case Kind::EmptyStack:
      return "EmptyStack";
    case Kind::StackMismatch:
      return fmt::format("StackMismatch {{ index: {} }}", a);
    case Kind::UnstackScalar:
      return "UnstackScalar";
    case Kind::Overflow:
      return "Overflow";
  }
  return {};
}

std::string fmt_list(std::span<const std::int64_t> values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}

// Strides are counted in elements, not bytes: shape [2, 3, 4] gives [12, 4, 1].
Shape contiguous_strides(const Shape& shape) {
  Shape strides(shape.size());
  std::int64_t acc = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = acc;
    // A tensor's strides fit (checked by from_storage); the product of all
    // extents is no stride.
    if (i > 0 && __builtin_mul_overflow(acc, shape[i], &acc)) fatal("row-major strides overflow");
  }
  return strides;
}

// Checks everything about the view before building it, reporting the first problem found. The
// storage may be larger than the view needs, and strides may be 0, in which case several indices
// share an element.
tl::expected<Tensor, TensorError> Tensor::from_storage(Storage storage, DType dtype, Shape shape,
                                                       std::optional<Shape> strides,
                                                       std::size_t byte_offset) {
  using K = TensorError::Kind;
  if (dtype == DType::Unspecified) return tl::unexpected(TensorError::simple(K::UnspecifiedDtype));
  if (strides) {
    if (strides->size() != shape.size())
      return tl::unexpected(TensorError::stride_rank_mismatch(strides->size(), shape.size()));
    // Has to come before the strides are cast to unsigned below, where a negative one would turn
    // into a huge step.
    for (std::int64_t s : *strides)
      if (s < 0) return tl::unexpected(TensorError::negative_stride(s));
  }
  auto n = TOVREL_TRY(checked_numel(shape));
  const std::uint64_t w = element_size(dtype);
  if (!byte_strides_fit(shape, strides, w)) return tl::unexpected(TensorError::simple(K::Overflow));
  std::uint64_t required = 0;
  // A tensor without elements needs no bytes, so only its offset is checked. Skipping the block
  // also keeps `shape[i] - 1` from becoming -1.
  if (n != 0) {
    if (!strides) {
      if (mul_overflow(n, w, &required)) return tl::unexpected(TensorError::simple(K::Overflow));
    } else {
      // One more than the index of the farthest element. Shape [2, 3] with strides [4, 1] gives 1
      // + 1*4 + 2*1 = 7 elements, or 28 bytes of a 4-byte type, although it has only 6 elements.
      std::uint64_t span = 1;
      for (std::size_t i = 0; i < shape.size(); ++i) {
        std::uint64_t t;
        if (mul_overflow(static_cast<std::uint64_t>(shape[i] - 1),
                         static_cast<std::uint64_t>((*strides)[i]), &t) ||
            add_overflow(span, t, &span))
          return tl::unexpected(TensorError::simple(K::Overflow));
      }
      if (mul_overflow(span, w, &required)) return tl::unexpected(TensorError::simple(K::Overflow));
    }
  }
  const std::uint64_t available = storage.size();
  // Written as a subtraction because offset plus required size could wrap. The first test makes
  // sure that the subtraction does not go below zero.
  if (byte_offset > available || available - byte_offset < required)
    return tl::unexpected(TensorError::out_of_bounds(required, byte_offset, available));
  return Tensor(std::move(storage), dtype, std::move(shape), std::move(strides), byte_offset);
}

namespace {
tl::expected<std::uint64_t, TensorError> check_plain(ByteSpan bytes, DType dtype,
                                                     const Shape& shape) {
  using K = TensorError::Kind;
  if (dtype == DType::Unspecified) return tl::unexpected(TensorError::simple(K::UnspecifiedDtype));
  auto n = TOVREL_TRY(checked_numel(shape));
  std::uint64_t expected;
  if (mul_overflow(n, element_size(dtype), &expected))
    return tl::unexpected(TensorError::simple(K::Overflow));
  // Plain data must match exactly, whereas `from_storage` alone would accept surplus bytes.
  if (expected != bytes.size())
    return tl::unexpected(TensorError::byte_length_mismatch(expected, bytes.size()));
  return expected;
}
}  // namespace

tl::expected<Tensor, TensorError> Tensor::from_slice(ByteSpan bytes, DType dtype, Shape shape) {
  // Checking first means that a wrong shape is reported without copying the data.
  TOVREL_TRY(check_plain(bytes, dtype, shape));
  return from_storage(Storage::from_slice(bytes), dtype, std::move(shape), std::nullopt, 0);
}

tl::expected<Tensor, TensorError> Tensor::from_vec(Bytes&& bytes, DType dtype, Shape shape) {
  // Runs before the move, so on an error from here the caller still has its bytes.
  TOVREL_TRY(check_plain(bytes, dtype, shape));
  return from_storage(Storage::adopt(std::move(bytes)), dtype, std::move(shape), std::nullopt, 0);
}

std::uint64_t Tensor::numel() const noexcept {
  std::uint64_t n = 1;
  for (std::int64_t d : shape_) n *= static_cast<std::uint64_t>(d);  // checked at construction
  return n;
}

std::uint64_t Tensor::nbytes() const noexcept { return numel() * element_size(dtype_); }

// Compares the strides with the row-major ones from the last dimension outwards.
bool Tensor::is_contiguous() const noexcept {
  if (!strides_) return true;
  std::int64_t expected = 1;
  for (std::size_t i = shape_.size(); i-- > 0;) {
    const std::int64_t d = shape_[i];
    // An extent of 1 is never stepped along, so its stride does not matter: shape [2, 1, 3] with
    // strides [3, 99, 1] is contiguous.
    if (d == 1) continue;
    if (d == 0) return true;
    if ((*strides_)[i] != expected) return false;
    expected *= d;
  }
  return true;
}

Shape Tensor::effective_strides() const {
  return strides_ ? *strides_ : contiguous_strides(shape_);
}

void Tensor::gather_into(Bytes& out) const {
  const std::uint64_t n = numel();
  // Past this point every extent is at least 1, which the index loop below relies on, as it copies
  // a row before testing any index.
  if (n == 0) return;
  const std::size_t w = element_size(dtype_);
  const std::size_t at = out.size();
  out.resize(at + n * w);
  std::uint8_t* dst = out.data() + at;
  if (is_contiguous()) {
    std::memcpy(dst, data(), n * w);
    return;
  }
  const Shape strides = effective_strides();
  // At least 1 here: a tensor without dimensions counts as contiguous and has returned above, so
  // `rank - 1` does not wrap.
  const std::size_t rank = shape_.size();
  const std::uint8_t* base = data();
  // Odometer over all indices but the last; the last dimension is copied in a
  // tight loop.
  std::vector<std::int64_t> idx(rank, 0);
  const std::int64_t inner = shape_[rank - 1];
  const std::size_t inner_step = static_cast<std::size_t>(strides[rank - 1]) * w;
  std::size_t pos = 0;  // byte position of the current row start
  for (;;) {
    const std::uint8_t* src = base + pos;
    // Elements of a row that lie next to each other are copied in one go, even when the rows
    // themselves are apart.
    if (inner_step == w) {
      std::memcpy(dst, src, static_cast<std::size_t>(inner) * w);
      dst += static_cast<std::size_t>(inner) * w;
    } else {
      for (std::int64_t j = 0; j < inner; ++j) {
        std::memcpy(dst, src, w);
        dst += w;
        src += inner_step;
      }
    }
    // Moves to the next row by raising the innermost outer index and carrying leftwards when it
    // runs over. For shape [2, 2, 3] with strides [12, 4, 1] and 4-byte elements the rows start at
    // bytes 0, 16, 48 and 64.
    std::size_t k = rank - 1;
    for (;;) {
      // No dimension is left to carry into, so all rows are done. With a single dimension this
      // happens after the first row.
      if (k == 0) return;
      --k;
      if (++idx[k] < shape_[k]) {
        pos += static_cast<std::size_t>(strides[k]) * w;
        break;
      }
      // The index has just reached its extent, but the position advanced one time less, hence the
      // `- 1`. In the example above this takes off 16 before the first dimension adds 48.
      pos -= static_cast<std::size_t>(idx[k] - 1) * static_cast<std::size_t>(strides[k]) * w;
      idx[k] = 0;
    }
  }
}

ContiguousBytes Tensor::to_contiguous_bytes() const {
  // Hands out a span of the tensor's own bytes, which stays valid only while the storage does.
  // Only tensors with gaps pay for a copy.
  if (is_contiguous()) return ContiguousBytes(ByteSpan(data(), nbytes()));
  Bytes out;
  out.reserve(nbytes());
  gather_into(out);
  return ContiguousBytes(std::move(out));
}

// One extent may be -1 and is then worked out from the others. The bytes are shared where possible
// and copied only if the strides leave no other way.
tl::expected<Tensor, TensorError> Tensor::reshape(const Shape& new_shape) const {
  using K = TensorError::Kind;
  const std::uint64_t count = numel();
  Shape resolved = new_shape;
  std::size_t minus_ones = 0, hole = 0;
  for (std::size_t i = 0; i < new_shape.size(); ++i)
    if (new_shape[i] == -1) {
      ++minus_ones;
      hole = i;
    }
  if (minus_ones >= 2) return tl::unexpected(TensorError::simple(K::AmbiguousReshape));
  if (minus_ones == 1) {
    std::uint64_t prod = 1;
    for (std::size_t i = 0; i < new_shape.size(); ++i) {
      if (i == hole) continue;
      // Catches the remaining negative extents before the cast. Without a -1 in the shape,
      // `checked_numel` below does this.
      if (new_shape[i] < -1) return tl::unexpected(TensorError::negative_dim(new_shape[i]));
      if (mul_overflow(prod, static_cast<std::uint64_t>(new_shape[i]), &prod))
        return tl::unexpected(TensorError::simple(K::Overflow));
    }
    // The zero test protects the remainder after it, and no extent could be derived from 0 anyway.
    // For 12 elements, [3, -1] gives 4, while [5, -1] is refused with a remainder of 2.
    if (prod == 0 || count % prod != 0)
      return tl::unexpected(TensorError::numel_mismatch(count, prod));
    const std::uint64_t q = count / prod;
    if (q > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return tl::unexpected(TensorError::simple(K::Overflow));
    resolved[hole] = static_cast<std::int64_t>(q);
  }
  auto n = TOVREL_TRY(checked_numel(resolved));
  if (n != count) return tl::unexpected(TensorError::numel_mismatch(count, n));
  // The result carries no strides, so its elements have to lie in row-major order; anything else
  // is gathered into new storage first.
  if (strides_ && !is_contiguous()) {
    const std::size_t nb = nbytes();
    Storage s = Storage::aligned_with(nb, [&](std::uint8_t* out) {
      // `gather_into` appends to a `Bytes`, while the new storage offers raw memory, so the
      // elements take a detour through a temporary.
      Bytes tmp;
      tmp.reserve(nb);
      gather_into(tmp);
      if (nb) std::memcpy(out, tmp.data(), nb);
    });
    return from_storage(std::move(s), dtype_, std::move(resolved), std::nullopt, 0);
  }
  // The result keeps the same storage and byte offset; only the shape differs.
  return from_storage(storage_, dtype_, std::move(resolved), std::nullopt, byte_offset_);
}

tl::expected<Tensor, TensorError> Tensor::stack(std::span<const Tensor> tensors) {
  using K = TensorError::Kind;
  if (tensors.empty()) return tl::unexpected(TensorError::simple(K::EmptyStack));
  const Tensor& first = tensors[0];
  // Strides are not compared, so tensors with different layouts can be stacked; the copy below
  // treats each by its own.
  for (std::size_t i = 1; i < tensors.size(); ++i)
    if (tensors[i].dtype_ != first.dtype_ || tensors[i].shape_ != first.shape_)
      return tl::unexpected(TensorError::stack_mismatch(i));
  const std::uint64_t each = first.nbytes();
  std::uint64_t total;
  if (mul_overflow(each, tensors.size(), &total))
    return tl::unexpected(TensorError::simple(K::Overflow));
  // The number of tensors becomes an int64 extent of the result.
  if (tensors.size() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return tl::unexpected(TensorError::simple(K::Overflow));
  Storage s = Storage::aligned_with(total, [&](std::uint8_t* out) {
    for (const Tensor& t : tensors) {
      if (t.is_contiguous()) {
        if (each) std::memcpy(out, t.data(), each);
      } else {
        Bytes tmp;
        tmp.reserve(each);
        t.gather_into(tmp);
        if (each) std::memcpy(out, tmp.data(), each);
      }
      out += each;
    }
  });
  Shape shape;
  shape.reserve(first.shape_.size() + 1);
  // The new dimension goes in front: three tensors of shape [2, 4] give [3, 2, 4].
  shape.push_back(static_cast<std::int64_t>(tensors.size()));
  shape.insert(shape.end(), first.shape_.begin(), first.shape_.end());
  return from_storage(std::move(s), first.dtype_, std::move(shape), std::nullopt, 0);
}

// Splits along the first dimension into tensors that share this one's storage, so no elements are
// copied. A first extent of 0 gives an empty list.
tl::expected<std::vector<Tensor>, TensorError> Tensor::unstack() const {
  if (shape_.empty()) return tl::unexpected(TensorError::simple(TensorError::Kind::UnstackScalar));
  const std::size_t w = element_size(dtype_);
  const std::int64_t first_stride = strides_ ? (*strides_)[0] : contiguous_strides(shape_)[0];
  const std::size_t step = static_cast<std::size_t>(first_stride) * w;
  Shape sub_shape(shape_.begin() + 1, shape_.end());
  std::optional<Shape> sub_strides;
  // The remaining dimensions keep their strides. A row-major tensor needs none, as each of its
  // parts is row-major too.
  if (strides_) sub_strides = Shape(strides_->begin() + 1, strides_->end());
  std::vector<Tensor> out;
  out.reserve(static_cast<std::size_t>(shape_[0]));
  for (std::int64_t i = 0; i < shape_[0]; ++i) {
    // Each part starts one step further on. For shape [3, 4] of a 4-byte type at offset 8 the step
    // is 16 bytes and the parts start at 8, 24 and 40.
    auto t = TOVREL_TRY(from_storage(storage_, dtype_, sub_shape, sub_strides,
                                     byte_offset_ + static_cast<std::size_t>(i) * step));
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace tovrel::spaces
