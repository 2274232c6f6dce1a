/*
 * Checks how byte storage is copied, adopted, shared and released, and how tensors are laid over
 * it as views with a dtype, shape, strides and byte offset. Most tests run a table of rows through
 * one factory or operation and compare the result, or the exact error and its message, with the
 * row. Buffers hold counting bytes or small floats, so the expected contents show which source
 * element landed where. Pointer and same_as comparisons tell sharing from copying, which equal
 * contents alone could not. Fallible results are asserted before their value or error is read.
 */
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/spaces/tensor.hpp"

namespace ts = tovrel::spaces;
using ts::DType;
using ts::Tensor;
using ts::TensorError;
using K = ts::TensorError::Kind;

namespace {

// Each byte equals its own index, so a gathered byte names the offset it was read from. The values
// wrap to 0 after 255, which keeps this unambiguous only up to 256 bytes.
ts::Bytes iota_bytes(std::size_t n) {
  ts::Bytes b(n);
  std::iota(b.begin(), b.end(), std::uint8_t{0});
  return b;
}

// Copies the floats in the machine's own byte order. Input and expected bytes both come through
// here, so the comparisons hold on either endianness.
ts::Bytes floats(std::initializer_list<float> v) {
  ts::Bytes b(v.size() * 4);
  std::memcpy(b.data(), std::data(v), b.size());
  return b;
}

bool aligned64(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; }

}  // namespace

TEST(StorageTest, AlignedAndAdopted) {
  const ts::Bytes src = iota_bytes(10);
  auto a = ts::Storage::from_slice(src);
  EXPECT_EQ(a.repr(), ts::Storage::Repr::Aligned);
  EXPECT_TRUE(aligned64(a.data()));
  EXPECT_EQ(ts::Bytes(a.as_slice().begin(), a.as_slice().end()), src);
  // Copying a Storage makes another handle to the same buffer, not a second buffer.
  auto copy = a;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the subject
  EXPECT_TRUE(copy.same_as(a));
  EXPECT_EQ(ts::Storage::from_slice(ts::Bytes{1, 2}).debug_string(),
            "Storage(Aligned(AlignedBytes { buf: [1, 2], offset: 0, len: 2 }))");

  ts::Bytes v = iota_bytes(5);
  // The address has to be read before the move, since v no longer owns the buffer afterwards.
  const auto* p = v.data();
  auto ad = ts::Storage::adopt(std::move(v));
  EXPECT_EQ(ad.repr(), ts::Storage::Repr::Adopted);
  EXPECT_EQ(ad.data(), p);  // no copy
  EXPECT_EQ(ad.debug_string(), "Storage(Adopted([0, 1, 2, 3, 4]))");
}

namespace {

// Records what comes back to it.
struct RecordingRecycler final : ts::ByteRecycler {
  void recycle(std::string&& bytes) override { got.push_back(std::move(bytes)); }
  std::vector<std::string> got;
};

}  // namespace

// An adopted string comes out whole, without a copy, only from its last
// handle; anything else is left as it was. Its recycler never gets it.
TEST(StorageTest, ReleaseStringOnlyFromTheLastHandleOfAWholeString) {
  // One recycler serves every row, so its record is cleared at the start of each pass.
  auto recycler = std::make_shared<RecordingRecycler>();
  struct Case {
    const char* name;
    // A factory and not a ready Storage: a handle kept in the table would count as another one,
    // and no row could then release its string.
    std::function<ts::Storage()> make;
    bool another_handle;
    bool released;
  };
  // 300 characters are too long for the small-string buffer of the usual standard libraries. The
  // text therefore lives on the heap, and moving the string keeps its address, which the pointer
  // check below relies on.
  const std::string text(300, 'q');
  const Case cases[] = {
      {"adopted string", [&] { return ts::Storage::adopt(std::string(text)); }, false, true},
      {"recycled string", [&] { return ts::Storage::adopt(std::string(text), recycler); }, false,
       true},
      {"string with another handle", [&] { return ts::Storage::adopt(std::string(text)); }, true,
       false},
      {"recycled with another handle",
       [&] { return ts::Storage::adopt(std::string(text), recycler); }, true, false},
      {"adopted vector", [&] { return ts::Storage::adopt(ts::Bytes(text.begin(), text.end())); },
       false, false},
      {"aligned copy",
       [&] {
         return ts::Storage::from_slice(
             ts::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recycler->got.clear();
    ts::Storage s = c.make();
    // Taken before the release so that both outcomes can be compared with the original address.
    const std::uint8_t* where = s.data();
    std::optional<ts::Storage> other;
    // The second handle lives until the end of the pass, so s is not the last one when the release
    // is tried.
    if (c.another_handle) other = s;
    auto out = ts::Storage::release_string(std::move(s));
    ASSERT_EQ(out.has_value(), c.released);
    if (c.released) {
      EXPECT_EQ(*out, text);
      EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(out->data()), where);  // not copied
      EXPECT_EQ(s.size(), 0u);  // NOLINT(bugprone-use-after-move): what is left is the subject
      // An emptied string may still come back to the recycler; what must not come back is the text
      // that was handed out.
      for (const auto& back : recycler->got) EXPECT_TRUE(back.empty());
    } else {
      // Not taken: left as it was.
      EXPECT_EQ(s.data(), where);  // NOLINT(bugprone-use-after-move)
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data()), s.size()),  // NOLINT
                text);
      // s still owns the buffer at this point, so nothing can have been recycled yet.
      EXPECT_TRUE(recycler->got.empty());
    }
  }
}

TEST(TensorTest, ConstructionErrors) {
  struct Row {
    // Storage length and offset are in bytes, while strides count elements. Absent strides mean
    // row-major order.
    std::size_t storage_len;
    DType d;
    ts::Shape shape;
    std::optional<ts::Shape> strides;
    std::size_t offset;
    TensorError err;
    const char* text;
  };
  // The bounds rows work out as 4 floats = 16 bytes, and 8 + 16 = 24 > 20. A view without elements
  // must still start within the storage, so offset 24 fails against 20. In the overflow rows, 2^62
  // * 8 elements is 2^65, and 2^61 doubles is 2^64 bytes. With shape {2, 2} and both strides 2^62,
  // the last element has index 2^63, which at 2 bytes each is again past 64 bits.
  const std::vector<Row> rows = {
      {16,
       DType::Unspecified,
       {4},
       std::nullopt,
       0,
       TensorError::simple(K::UnspecifiedDtype),
       "tensor dtype must be specified"},
      {16,
       DType::Float32,
       {2, 2},
       ts::Shape{1},
       0,
       TensorError::stride_rank_mismatch(1, 2),
       "strides rank 1 does not match shape rank 2"},
      {16,
       DType::Float32,
       {2, 2},
       ts::Shape{2, -1},
       0,
       TensorError::negative_stride(-1),
       "negative stride -1"},
      {16,
       DType::Float32,
       {2, -3},
       std::nullopt,
       0,
       TensorError::negative_dim(-3),
       "negative dimension -3 in shape"},
      {20,
       DType::Float32,
       {4},
       std::nullopt,
       8,
       TensorError::out_of_bounds(16, 8, 20),
       "view requires 16 bytes at byte offset 8 but storage holds 20"},
      {20,
       DType::Float32,
       {0},
       std::nullopt,
       24,
       TensorError::out_of_bounds(0, 24, 20),
       "view requires 0 bytes at byte offset 24 but storage holds 20"},
      {16,
       DType::Uint8,
       {1LL << 62, 8},
       std::nullopt,
       0,
       TensorError::simple(K::Overflow),
       "tensor size overflows usize"},
      {16,
       DType::Float64,
       {1LL << 61},
       std::nullopt,
       0,
       TensorError::simple(K::Overflow),
       "tensor size overflows usize"},
      {16,
       DType::Uint16,
       {2, 2},
       ts::Shape{1LL << 62, 1LL << 62},
       0,
       TensorError::simple(K::Overflow),
       "tensor size overflows usize"},
      // No element, yet a row-major stride of 2^64 bytes (it wrapped to 0).
      {16,
       DType::Float32,
       {0, 1LL << 62},
       std::nullopt,
       0,
       TensorError::simple(K::Overflow),
       "tensor size overflows usize"},
      // ... or of 2^64 elements (the first stride was given as the second's).
      {16,
       DType::Uint8,
       {0, 1LL << 62, 4},
       std::nullopt,
       0,
       TensorError::simple(K::Overflow),
       "tensor size overflows usize"},
      {16,
       DType::Float32,
       {0, 1LL << 61},
       std::nullopt,
       0,
       TensorError::simple(K::Overflow),
       "tensor size overflows usize"},
      // An explicit stride whose byte count does not fit, over one element or none.
      {16,
       DType::Float32,
       {1},
       ts::Shape{1LL << 62},
       0,
       TensorError::simple(K::Overflow),
       "tensor size overflows usize"},
      {16,
       DType::Float64,
       {0, 2},
       ts::Shape{1, 1LL << 61},
       0,
       TensorError::simple(K::Overflow),
       "tensor size overflows usize"},
  };
  for (const Row& r : rows) {
    auto t = Tensor::from_storage(ts::Storage::from_slice(iota_bytes(r.storage_len)), r.d, r.shape,
                                  r.strides, r.offset);
    // Stops the test on an unexpected success, because error() below needs a failed result.
    ASSERT_FALSE(t) << r.text;
    EXPECT_EQ(t.error(), r.err) << t.error().debug_string();
    EXPECT_EQ(t.error().to_string(), r.text);
  }
  EXPECT_EQ(TensorError::out_of_bounds(16, 8, 20).debug_string(),
            "OutOfBounds { required: 16, byte_offset: 8, available: 20 }");
  EXPECT_EQ(TensorError::negative_dim(-3).debug_string(), "NegativeDim(-3)");
}

TEST(TensorTest, StridesOfTensorsWithoutElements) {
  // Extents beside a zero one still set the row-major strides, up to the
  // largest byte stride that fits.
  struct Row {
    DType d;
    ts::Shape shape;
    ts::Shape strides;
  };
  // Each stride is the product of the extents to its right, so a zero extent clears only the
  // strides before it: {2^62, 0, 2^62} gives 1, then 2^62, then 0. The largest accepted byte
  // stride here is 2^62, from 2^60 floats of 4 bytes; 2^61 floats would need 2^63 and is refused
  // in ConstructionErrors.
  const std::vector<Row> rows = {
      {DType::Float32, {0, 1LL << 40}, {1LL << 40, 1}},
      {DType::Float32, {0, 1LL << 60}, {1LL << 60, 1}},
      {DType::Uint8, {0, 1LL << 31, 1LL << 31}, {1LL << 62, 1LL << 31, 1}},
      {DType::Float64, {1LL << 62, 0}, {0, 1}},
      {DType::Uint8, {1LL << 62, 0, 1LL << 62}, {0, 1LL << 62, 1}},
  };
  for (const Row& r : rows) {
    // A zero extent makes the required length 0, so an empty vector fits even beside huge extents.
    auto t = Tensor::from_vec({}, r.d, r.shape);
    ASSERT_TRUE(t) << t.error().to_string() << " " << ts::fmt_list(r.shape);
    EXPECT_EQ(t->effective_strides(), r.strides) << ts::fmt_list(r.shape);
    EXPECT_EQ(ts::contiguous_strides(r.shape), r.strides) << ts::fmt_list(r.shape);
    EXPECT_EQ(t->numel(), 0u);
  }
}

TEST(TensorTest, FromSliceAndVec) {
  // The length must match exactly: 3 floats need 12 bytes and 8 are given.
  auto bad = Tensor::from_slice(iota_bytes(8), DType::Float32, {3});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), TensorError::byte_length_mismatch(12, 8));
  EXPECT_EQ(bad.error().to_string(), "data is 8 bytes but shape and dtype require exactly 12");
  auto ok = Tensor::from_slice(iota_bytes(8), DType::Float32, {2});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(aligned64(ok->data()));
  EXPECT_TRUE(ok->is_contiguous());
  EXPECT_EQ(ok->nbytes(), 8u);
  ts::Bytes v = iota_bytes(6);
  // Equal addresses after the move show that from_vec takes over the vector, where from_slice
  // makes an aligned copy.
  const auto* p = v.data();
  auto adopted = Tensor::from_vec(std::move(v), DType::Uint16, {3});
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->data(), p);
  EXPECT_FALSE(Tensor::from_vec(iota_bytes(6), DType::Unspecified, {3}));
  // An empty shape is a scalar: the empty product is 1, so one Int32 of 4 bytes is expected.
  auto scalar = Tensor::from_slice(iota_bytes(4), DType::Int32, {});
  ASSERT_TRUE(scalar);
  EXPECT_EQ(scalar->numel(), 1u);
}

TEST(TensorTest, ContiguityAndGather) {
  auto storage = ts::Storage::from_slice(iota_bytes(64));
  struct Row {
    ts::Shape shape;
    ts::Shape strides;
    bool contiguous;
    ts::Bytes gathered;
  };
  // For shape {2, 3} with strides {1, 2}, element (i, j) sits at i + 2j, giving 0, 2, 4 and then
  // 1, 3, 5. A stride over an extent of 1 is never stepped, so 99 does not break contiguity.
  // Having no elements does not settle the answer: {4, 0} counts as contiguous while {0, 4} with
  // the same strides does not.
  const std::vector<Row> rows = {
      {{2, 3}, {1, 2}, false, {0, 2, 4, 1, 3, 5}},
      {{1, 4}, {99, 1}, true, {0, 1, 2, 3}},
      {{4, 0}, {5, 7}, true, {}},
      {{0, 4}, {5, 7}, false, {}},
      {{2, 2}, {4, 1}, false, {0, 1, 4, 5}},
      {{2, 2, 2}, {1, 2, 4}, false, {0, 4, 2, 6, 1, 5, 3, 7}},
      {{3}, {0}, false, {0, 0, 0}},  // a broadcast view
  };
  for (const Row& r : rows) {
    auto t = Tensor::from_storage(storage, DType::Uint8, r.shape, r.strides, 0);
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(t->is_contiguous(), r.contiguous) << ts::fmt_list(r.shape);
    auto bytes = t->to_contiguous_bytes();
    EXPECT_EQ(ts::Bytes(bytes.span().begin(), bytes.span().end()), r.gathered)
        << ts::fmt_list(r.shape);
    // Only a contiguous view lends its own bytes. Any other is gathered into an owned buffer, even
    // when there is nothing to gather.
    EXPECT_EQ(bytes.is_borrowed(), r.contiguous);
  }
  // Multi-byte elements gather whole elements; a contiguous view is borrowed.
  auto f = Tensor::from_storage(ts::Storage::from_slice(floats({0, 1, 2, 3, 4, 5})), DType::Float32,
                                {3, 2}, ts::Shape{1, 3}, 0);
  ASSERT_TRUE(f);
  auto g = f->to_contiguous_bytes();
  EXPECT_EQ(ts::Bytes(g.span().begin(), g.span().end()), floats({0, 3, 1, 4, 2, 5}));
  auto c = Tensor::from_slice(floats({1, 2}), DType::Float32, {2});
  EXPECT_EQ(c->to_contiguous_bytes().data(), c->data());
  EXPECT_EQ(ts::contiguous_strides({2, 3, 4}), (ts::Shape{12, 4, 1}));
}

TEST(TensorTest, Reshape) {
  // Six floats take 24 bytes, which from offset 16 exactly fill the 40. The nonzero offset lets
  // the test see whether reshape carries it over.
  auto base = Tensor::from_storage(ts::Storage::from_slice(iota_bytes(40)), DType::Float32, {6},
                                   std::nullopt, 16);
  ASSERT_TRUE(base);
  struct Row {
    ts::Shape to;
    std::optional<TensorError> err;
    ts::Shape want;
  };
  // One -1 is inferred by dividing the 6 elements by the product of the other extents: {-1, 3}
  // gives 2 and {6, -1} gives 1. If that product does not divide 6, or is 0, the error reports the
  // product itself, as 4 for {4, -1}. Any other negative extent is reported as such, even beside a
  // -1.
  const std::vector<Row> rows = {
      {{-1, -1}, TensorError::simple(K::AmbiguousReshape), {}},
      {{4, -1}, TensorError::numel_mismatch(6, 4), {}},
      {{-1, 3}, std::nullopt, {2, 3}},
      {{0, -1}, TensorError::numel_mismatch(6, 0), {}},
      {{-2, 3}, TensorError::negative_dim(-2), {}},
      {{-1, -2}, TensorError::negative_dim(-2), {}},
      {{-2}, TensorError::negative_dim(-2), {}},
      {{4}, TensorError::numel_mismatch(6, 4), {}},
      {{3, 2}, std::nullopt, {3, 2}},
      {{6, -1}, std::nullopt, {6, 1}},
  };
  for (const Row& r : rows) {
    auto t = base->reshape(r.to);
    if (r.err) {
      ASSERT_FALSE(t) << ts::fmt_list(r.to);
      EXPECT_EQ(t.error(), *r.err) << t.error().debug_string();
    } else {
      ASSERT_TRUE(t) << t.error().to_string();
      EXPECT_EQ(t->shape(), r.want);
      // Reshaping a contiguous tensor only relabels it: storage and byte offset stay the same.
      EXPECT_TRUE(t->storage().same_as(base->storage()));
      EXPECT_EQ(t->byte_offset(), 16u);
    }
  }
  EXPECT_EQ(base->reshape({-1, -1}).error().to_string(),
            "reshape shape may contain at most one -1");
  EXPECT_EQ(base->reshape({4, -1}).error().to_string(), "cannot reshape 6 elements into 4");
  // A transposed view is gathered into new aligned storage.
  auto tr = Tensor::from_storage(ts::Storage::from_slice(floats({0, 1, 2, 3, 4, 5})),
                                 DType::Float32, {3, 2}, ts::Shape{1, 3}, 0);
  auto flat = tr->reshape({6});
  ASSERT_TRUE(flat);
  EXPECT_FALSE(flat->storage().same_as(tr->storage()));
  EXPECT_TRUE(aligned64(flat->data()));
  // The gathered copy is plain row-major, so it carries no explicit strides.
  EXPECT_FALSE(flat->strides());
  auto fb = flat->to_contiguous_bytes();
  EXPECT_EQ(ts::Bytes(fb.span().begin(), fb.span().end()), floats({0, 3, 1, 4, 2, 5}));
}

TEST(TensorTest, StackAndUnstack) {
  EXPECT_EQ(Tensor::stack({}).error().to_string(), "stack requires at least one tensor");
  auto a = *Tensor::from_slice(floats({1, 2}), DType::Float32, {2});
  auto b = *Tensor::from_slice(floats({1, 2, 3}), DType::Float32, {3});
  // Same shape and byte size as a, so only the dtype can cause the mismatch below.
  auto c = *Tensor::from_slice(ts::Bytes(8), DType::Int32, {2});
  std::vector<Tensor> mixed{a, b};
  // The error carries the index of the tensor that differs, here 1, and 2 in the next list.
  EXPECT_EQ(Tensor::stack(mixed).error(), TensorError::stack_mismatch(1));
  EXPECT_EQ(Tensor::stack(mixed).error().to_string(),
            "stack requires uniform dtype and shape; tensor 1 differs");
  std::vector<Tensor> dt{a, a, c};
  EXPECT_EQ(Tensor::stack(dt).error(), TensorError::stack_mismatch(2));
  // A strided view stacks by its elements in row-major order.
  auto view = *Tensor::from_storage(ts::Storage::from_slice(floats({5, 9, 6})), DType::Float32, {2},
                                    ts::Shape{2}, 0);
  std::vector<Tensor> three{a, view, a};
  auto s = Tensor::stack(three);
  ASSERT_TRUE(s);
  // The number of tensors becomes a new leading extent.
  EXPECT_EQ(s->shape(), (ts::Shape{3, 2}));
  EXPECT_TRUE(aligned64(s->data()));
  auto sb = s->to_contiguous_bytes();
  EXPECT_EQ(ts::Bytes(sb.span().begin(), sb.span().end()), floats({1, 2, 5, 6, 1, 2}));

  // An empty shape holds one element and a has two, so this is a count mismatch.
  EXPECT_EQ(a.reshape({}).error().kind, K::NumelMismatch);
  auto zero_d = *Tensor::from_slice(floats({1}), DType::Float32, {});
  EXPECT_EQ(zero_d.unstack().error().to_string(), "cannot unstack a 0-dimensional tensor");
  auto t = *Tensor::from_storage(ts::Storage::from_slice(iota_bytes(64)), DType::Float32, {3, 2},
                                 std::nullopt, 16);
  auto parts = t.unstack();
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 3u);
  // Each part advances by one leading stride, 2 floats or 8 bytes, from the tensor's own offset of
  // 16. The parts share its storage.
  const std::size_t offsets[] = {16, 24, 32};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*parts)[i].shape(), (ts::Shape{2}));
    EXPECT_EQ((*parts)[i].byte_offset(), offsets[i]);
    EXPECT_TRUE((*parts)[i].storage().same_as(t.storage()));
  }
  // Unstacking a strided view keeps the remaining strides.
  auto tv = *Tensor::from_storage(ts::Storage::from_slice(floats({0, 1, 2, 3, 4, 5})),
                                  DType::Float32, {2, 3}, ts::Shape{1, 2}, 0);
  // Unstacking steps by the leading stride of 1 and keeps the stride of 2, so part 1 starts at
  // float 1 and reads 1, 3, 5.
  auto cols = *tv.unstack();
  auto c1 = cols[1].to_contiguous_bytes();
  EXPECT_EQ(ts::Bytes(c1.span().begin(), c1.span().end()), floats({1, 3, 5}));
  // A leading extent of 0 yields an empty list and not an error, unlike a tensor with no
  // dimensions.
  auto empty = *Tensor::from_slice({}, DType::Float32, {0, 3});
  EXPECT_TRUE(empty.unstack()->empty());
}
