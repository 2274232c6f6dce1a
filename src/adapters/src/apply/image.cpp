/*
 * Turns one image observation into the tensor a model input asks for. apply_image runs the stages
 * and converts memory exhaustion into an error; the stages load the source, bring it to uint8 in
 * height, width, channel order, then flip, recompress, crop and resize it. finalize_image ends the
 * path with the channel swap, normalisation or cast, the requested layout and the leading axes.
 * Until then the working image stays contiguous uint8, which view_of demands, and each stage
 * yields the tensor the next one reads.
 */
#include "tovrel/adapters/apply/image.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "tovrel/adapters/apply/image_codec.hpp"
#include "tovrel/adapters/apply/resize.hpp"
#include "tovrel/base/text.hpp"

namespace tovrel::adapters {

using spaces::Bytes;
using spaces::DType;
using spaces::Shape;
using spaces::Storage;
using spaces::Tensor;

namespace {

// The working image as a borrowed view: three axes, uint8, row-major.
Result<ImageView> view_of(const Tensor& t) {
  auto dims = TOVREL_TRY(image_dims(t.shape()));
  if (t.dtype() != DType::Uint8)
    return tl::unexpected(std::string("resize expects uint8 image data"));
  // The view carries a pointer and three sizes but no strides, so gaps between rows could not be
  // expressed.
  if (!t.is_contiguous()) return tl::unexpected(std::string("image tensor is not contiguous"));
  // The pointer is borrowed: the tensor has to outlive the view.
  return ImageView{t.data(), dims.height, dims.width, dims.channels};
}

// Moves the pixel buffer into the tensor and labels it height, width, channels, the order the
// later stages expect.
Result<Tensor> from_image(ImageU8&& img) {
  const std::size_t sizes[3] = {img.height, img.width, img.channels};
  return tensor_from_u8(shape_i64(sizes), std::move(img.data));
}

Result<Tensor> from_bytes(Bytes&& bytes, DType dtype, Shape shape) {
  auto t = Tensor::from_vec(std::move(bytes), dtype, std::move(shape));
  if (!t) return tl::unexpected(t.error().to_string());
  return std::move(*t);
}

// The image resized (or the same tensor when the resize left it as it was).
Result<Tensor> keep_or_wrap(const Tensor& input, Result<std::optional<ImageU8>>&& result) {
  if (!result) return tl::unexpected(std::move(result.error()));
  if (!result->has_value()) return input;
  return from_image(std::move(**result));
}

// A fresh aligned float tensor of `count` elements written by `fill`.
template <class F, class Fill>
Result<Tensor> float_tensor(DType dtype, Shape shape, std::size_t count, Fill&& fill) {
  // The cast to F* relies on the storage being aligned. `fill` has to write all `count` elements,
  // and `count` has to match the product of the shape.
  Storage s = Storage::aligned_with(count * sizeof(F),
                                    [&](std::uint8_t* out) { fill(reinterpret_cast<F*>(out)); });
  auto t = Tensor::from_storage(std::move(s), dtype, std::move(shape), std::nullopt, 0);
  if (!t) return tl::unexpected(t.error().to_string());
  return std::move(*t);
}

// Normalised uint8 pixels written straight into a float tensor, in the
// requested layout (one pass instead of normalise, encode and reorder).
template <class F>
Result<Tensor> normalize_u8_float(const Tensor& image, const Range& range, DType dtype,
                                  ImageLayout layout) {
  // A byte has only 256 values, so the mapping is worked out once for each and the pixel loops
  // become lookups. F and dtype must agree: finalize_image pairs float with Float32 and double
  // with Float64.
  const auto table64 = normalize_table(range.min, range.max);
  F table[256];
  for (int i = 0; i < 256; ++i) table[i] = static_cast<F>(table64[static_cast<std::size_t>(i)]);
  const auto bytes = image.to_contiguous_bytes();
  const std::uint8_t* src = bytes.data();
  const std::size_t n = bytes.size();
  // The source is already in this order, so element i stays element i.
  if (layout == ImageLayout::Hwc) {
    return float_tensor<F>(dtype, image.shape(), n, [&](F* out) {
      for (std::size_t i = 0; i < n; ++i) out[i] = table[src[i]];
    });
  }
  auto dims = TOVREL_TRY(image_dims(image.shape()));
  const std::size_t h = dims.height, w = dims.width, c = dims.channels;
  const std::size_t plane = h * w;
  Shape chw{static_cast<std::int64_t>(c), static_cast<std::int64_t>(h),
            static_cast<std::int64_t>(w)};
  return float_tensor<F>(dtype, std::move(chw), n, [&](F* out) {
    // Three channels are written to three planes side by side, without an inner loop. In a 2x2
    // image a plane has 4 elements, so the green value of pixel 1 goes from src[4] to out[5].
    if (c == 3) {
      F* r = out;
      F* g = out + plane;
      F* b = out + 2 * plane;
      for (std::size_t p = 0; p < plane; ++p) {
        r[p] = table[src[3 * p]];
        g[p] = table[src[3 * p + 1]];
        b[p] = table[src[3 * p + 2]];
      }
      return;
    }
    // The same mapping for other channel counts: channel k of pixel p lands at k * plane + p.
    for (std::size_t p = 0; p < plane; ++p)
      for (std::size_t k = 0; k < c; ++k) out[k * plane + p] = table[src[p * c + k]];
  });
}

// Refuses an output image of h x w x c elements of the plan's dtype that would
// exceed kMaxImageFrameBytes (an unknown dtype counts one byte; finalize_image
// refuses it).
Result<void> check_frame_bytes(std::size_t h, std::size_t w, std::size_t c,
                               const std::string& dtype) {
  const auto parsed = spaces::dtype_from_name(dtype);
  const std::size_t elem = parsed ? spaces::element_size(*parsed) : 1;
  // The product is taken in 128 bits so that large sides cannot wrap around to a small number and
  // pass the limit. A 1080x1920 float32 image with 3 channels comes to 24883200 bytes.
  const auto bytes = static_cast<unsigned __int128>(h) * w * c * elem;
  if (bytes <= kMaxImageFrameBytes) return {};
  return tl::unexpected(fmt::format(
      "a {}x{} {} image with {} channel(s) would take {} bytes, over the {}-byte limit of one "
      "image frame",
      h, w, dtype, c, bytes, kMaxImageFrameBytes));
}

// The uint8 image's values in `dtype`, each value v first mapped by `map`
// (a function of the byte), encoded a block at a time with encode_f64_to:
// the same bytes and the same first refusal as one encode of the whole list,
// without a list of doubles eight times the image's size.
template <class Map>
Result<Tensor> encode_u8_blocks(const Tensor& image, DType dtype, Map&& map) {
  const auto src = image.to_contiguous_bytes();
  const std::size_t n = src.size();
  const std::size_t e = spaces::element_size(dtype);
  Bytes out(n * e);
  constexpr std::size_t kBlock = 1024;
  std::vector<double> block;
  // An image of 2500 bytes is handled as blocks of 1024, 1024 and 452. An empty image skips the
  // loop and gives an empty tensor.
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t count = std::min(kBlock, n - start);
    block.resize(count);
    for (std::size_t i = 0; i < count; ++i) block[i] = map(src.data()[start + i]);
    auto part =
        encode_f64_to(std::move(block), spaces::Shape{static_cast<std::int64_t>(count)}, dtype);
    if (!part) return tl::unexpected(std::move(part.error()));
    const auto bytes = part->to_contiguous_bytes();
    // Offsets count output bytes: with 2-byte elements the second block starts at 2048.
    std::memcpy(out.data() + start * e, bytes.data(), bytes.size());
    // The vector was moved into the encoder, so the next block starts from a fresh one.
    block = std::vector<double>();
  }
  return from_bytes(std::move(out), dtype, image.shape());
}

}  // namespace

ResizeFit resize_fit_of(FitMode fit) {
  switch (fit) {
    case FitMode::Stretch:
      return ResizeFit::Stretch;
    case FitMode::Crop:
      return ResizeFit::Crop;
    case FitMode::Pad:
      return ResizeFit::Pad;
  }
  // Reached only by a value outside the three enumerators, which is then treated as Stretch.
  return ResizeFit::Stretch;
}

// Moves whole elements by their byte size, so it serves any dtype the tensor has. When the layouts
// are equal the tensor comes back at once, without a check that it has three axes.
Result<Tensor> to_layout(const Tensor& t, ImageLayout from, ImageLayout to) {
  if (from == to) return t;
  auto dims = TOVREL_TRY(image_dims(t.shape()));
  const auto bytes = t.to_contiguous_bytes();
  const std::size_t e = spaces::element_size(t.dtype());
  // The three axes as they stand: (h, w, c) for hwc, (c, h, w) for chw.
  const std::size_t a = dims.height, b = dims.width, c = dims.channels;
  if (from == ImageLayout::Hwc) {
    auto out = TOVREL_TRY(hwc_to_chw(bytes.span(), a, b, c, e));
    const std::size_t sizes[3] = {c, a, b};
    return from_bytes(std::move(out), t.dtype(), shape_i64(sizes));
  }
  auto out = TOVREL_TRY(chw_to_hwc(bytes.span(), a, b, c, e));
  // For a (3, 480, 640) input, a is 3, b is 480 and c is 640, so the result is (480, 640, 3).
  const std::size_t sizes[3] = {b, c, a};
  return from_bytes(std::move(out), t.dtype(), shape_i64(sizes));
}

Result<Tensor> flip_image(const Tensor& image) {
  auto view = TOVREL_TRY(view_of(image));
  return from_image(flip_180(view));
}

Result<Tensor> crop_center(const Tensor& image, std::size_t ch, std::size_t cw) {
  auto view = TOVREL_TRY(view_of(image));
  // This picks the overload that takes an ImageView, so the function does not call itself;
  // fit_resize and jpeg_roundtrip below do the same.
  auto out = TOVREL_TRY(crop_center(view, ch, cw));
  return from_image(std::move(out));
}

Result<Tensor> fit_resize(const Tensor& image, std::uint32_t th, std::uint32_t tw,
                          std::string_view resample, double f, FitMode fit, bool zoom) {
  auto view = TOVREL_TRY(view_of(image));
  // `f` and `zoom` go down unchanged: the stages pass 1.0 and false for a plain resize, and the
  // crop side and true for a zoom.
  return keep_or_wrap(image, fit_resize(view, th, tw, resample, f, resize_fit_of(fit), zoom));
}

Result<Tensor> jpeg_roundtrip(const Tensor& image, int quality) {
  auto dims = TOVREL_TRY(image_dims(image.shape()));
  // The shape is examined before view_of, so a wrong channel count or size is reported ahead of a
  // wrong dtype.
  if (dims.channels != 3) {
    return tl::unexpected(
        fmt::format("jpeg_quality needs a 3-channel image, got {} channel(s)", dims.channels));
  }
  if (dims.width > 65535 || dims.height > 65535) {
    return tl::unexpected(
        fmt::format("jpeg_quality cannot encode a {}x{} frame; JPEG dimensions are 16-bit",
                    dims.height, dims.width));
  }
  auto view = TOVREL_TRY(view_of(image));
  auto out = TOVREL_TRY(jpeg_roundtrip(view, quality));
  return from_image(std::move(out));
}

// Expects the image in height, width, channel order. The steps depend on each other: the swap
// needs uint8 pixels, and the leading axes come last because to_layout works on three axes.
Result<Tensor> finalize_image(const Tensor& image, const ImagePlan& plan) {
  Tensor cur = image;
  // This has to precede normalisation and casting, after which view_of would refuse the tensor.
  if (plan.bgr) {
    auto view = TOVREL_TRY(view_of(cur));
    auto swapped = TOVREL_TRY(swap_red_blue(view));
    auto t = from_image(std::move(swapped));
    if (!t) return t;
    cur = std::move(*t);
  }
  const auto dtype = spaces::dtype_from_name(plan.dtype);
  if (!dtype) {
    return tl::unexpected(
        fmt::format("unsupported dtype {} for an image output", base::debug_quote(plan.dtype)));
  }
  // Records the layout `cur` really has. The two direct float paths already write plan.layout and
  // update this, which turns the to_layout call below into a no-op instead of a second reordering.
  ImageLayout layout_now = ImageLayout::Hwc;
  if (plan.normalize) {
    const bool u8 = cur.dtype() == DType::Uint8;
    // A placeholder that each branch below replaces.
    Result<Tensor> normalized = fail(std::string());
    if (u8 && *dtype == DType::Float32) {
      normalized = normalize_u8_float<float>(cur, *plan.normalize, *dtype, plan.layout);
      layout_now = plan.layout;
    } else if (u8 && *dtype == DType::Float64) {
      normalized = normalize_u8_float<double>(cur, *plan.normalize, *dtype, plan.layout);
      layout_now = plan.layout;
    } else if (u8) {
      // For the remaining dtypes the table stays in double and encode_f64_to decides whether each
      // value can be stored.
      const auto table = normalize_table(plan.normalize->min, plan.normalize->max);
      normalized = encode_u8_blocks(cur, *dtype, [&](std::uint8_t v) { return table[v]; });
    } else {
      // Input that is not uint8 has no table, so each value is computed in float32. For the range
      // -1 to 1, span is 2: 255 becomes 1 and 127.5 becomes 0. Widening to double afterwards is
      // exact.
      const float lo = static_cast<float>(plan.normalize->min);
      const float span = static_cast<float>(plan.normalize->max) - lo;
      const auto values = to_f32_vec(cur);
      std::vector<double> wide(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        float x = values[i] / 255.0f;
        x = x * span;
        x = x + lo;
        wide[i] = static_cast<double>(x);
      }
      normalized = encode_f64_to(std::move(wide), cur.shape(), *dtype);
    }
    if (!normalized) return normalized;
    cur = std::move(*normalized);
  } else if (cur.dtype() == DType::Uint8 && *dtype != DType::Uint8) {
    // Without normalisation the numbers stay on the byte scale, so 200 becomes 200.0 in a float
    // dtype.
    auto casted =
        encode_u8_blocks(cur, *dtype, [](std::uint8_t v) { return static_cast<double>(v); });
    if (!casted) return casted;
    cur = std::move(*casted);
  } else {
    // Covers uint8 that stays uint8 and input that was not uint8 to begin with.
    auto casted = cast(cur, *dtype);
    if (!casted) return casted;
    cur = std::move(*casted);
  }
  auto laid = to_layout(cur, layout_now, plan.layout);
  if (!laid) return laid;
  cur = std::move(*laid);
  if (plan.lead_dims > 0) {
    // Puts lead_dims axes of length 1 in front: with 2 of them, (3, 224, 224) becomes (1, 1, 3,
    // 224, 224). The element count is unchanged, as the reshape requires.
    Shape shape(plan.lead_dims, 1);
    shape.insert(shape.end(), cur.shape().begin(), cur.shape().end());
    auto reshaped = cur.reshape(shape);
    if (!reshaped) return tl::unexpected(reshaped.error().to_string());
    cur = std::move(*reshaped);
  }
  return cur;
}

static Result<Value> apply_image_stages(const ImagePlan& plan, const ObsMap& obs) {
  // An empty placeholder, replaced by the tensor or bytes branch before any stage reads it.
  Tensor img = [] {
    auto t = Tensor::from_vec(Bytes{}, DType::Uint8, Shape{0});
    return std::move(*t);
  }();
  // A constant frame takes its size from the source and skips flip, JPEG, crop and resize; only
  // finalize_image runs on it.
  if (const auto* zeros = std::get_if<ZerosSource>(&plan.source)) {
    std::size_t n = 0;
    // The product sets the size of the allocation, so a wrapped value would give fewer bytes than
    // the shape declares.
    if (__builtin_mul_overflow(static_cast<std::size_t>(zeros->height),
                               static_cast<std::size_t>(zeros->width), &n) ||
        __builtin_mul_overflow(n, static_cast<std::size_t>(zeros->channels), &n)) {
      return tl::unexpected(fmt::format("a constant {}x{}x{} frame is too large", zeros->height,
                                        zeros->width, zeros->channels));
    }
    const std::size_t sizes[3] = {zeros->height, zeros->width, zeros->channels};
    auto t = TOVREL_TRY(tensor_from_u8(shape_i64(sizes), Bytes(n, plan.fill)));
    auto out = TOVREL_TRY(finalize_image(t, plan));
    return Value::tensor(std::move(out));
  }

  const auto& path = std::get<FeatureSource>(plan.source).path;
  auto found = resolve_in_obs(obs, path);
  if (!found) return tl::unexpected(std::move(found.error()));
  const Value& value = **found;
  if (const auto* t = value.as_tensor()) {
    // Only contiguous uint8 can be used directly. Other tensors, including uint8 with gaps, are
    // rewritten through to_u8_pixels, which is given the plan's source range.
    if (t->dtype() == DType::Uint8 && t->is_contiguous()) {
      img = *t;
    } else {
      auto u8 = TOVREL_TRY(tensor_from_u8(t->shape(), to_u8_pixels(*t, plan.source_range)));
      img = std::move(u8);
    }
  } else if (const auto* bytes = value.as_bytes()) {
    auto decoded = TOVREL_TRY(decode_image(*bytes));
    auto t2 = TOVREL_TRY(from_image(std::move(decoded)));
    img = std::move(t2);
  } else {
    return tl::unexpected(
        std::string("expected an image array observation value or encoded image bytes"));
  }

  // Each stage replaces the working image, or records its failure.
  std::string failure;
  // The argument is computed from the current `img` before run replaces it, so a stage can read
  // and then overwrite the same variable. On failure `img` keeps its old value.
  auto run = [&](Result<Tensor>&& next) {
    if (!next) {
      failure = std::move(next.error().message);
      return false;
    }
    img = std::move(*next);
    return true;
  };

  // Comes first because view_of takes the third axis as the channels, and the stages below read
  // the image through it.
  if (!run(to_layout(img, plan.source_layout, ImageLayout::Hwc)))
    return tl::unexpected(std::move(failure));
  // Flip and JPEG work at the source resolution, so compression artefacts pass through the later
  // crop and resize too.
  if (plan.flip && !run(flip_image(img))) return tl::unexpected(std::move(failure));
  if (plan.jpeg_quality && !run(jpeg_roundtrip(img, *plan.jpeg_quality)))
    return tl::unexpected(std::move(failure));

  {
    // Works out the final size and refuses it before crop or resize allocates anything. A target
    // decides the size if there is one, otherwise a slice crop does; a zoom without a target keeps
    // the source size. A 224x224 target with 3 float32 channels needs 602112 bytes.
    auto dims = TOVREL_TRY(image_dims(img.shape()));
    std::size_t out_h = dims.height, out_w = dims.width;
    if (plan.target) {
      out_h = plan.target->height;
      out_w = plan.target->width;
    } else if (plan.crop.kind != CropKind::None && plan.crop.slice) {
      out_h = slice_crop_side(dims.height, plan.crop.side);
      out_w = slice_crop_side(dims.width, plan.crop.side);
    }
    TOVREL_TRY(check_frame_bytes(out_h, out_w, dims.channels, plan.dtype));
  }

  if (plan.crop.kind == CropKind::None) {
    if (plan.target && !run(fit_resize(img, plan.target->height, plan.target->width, plan.resample,
                                       1.0, plan.fit, false))) {
      return tl::unexpected(std::move(failure));
    }
  } else if (plan.crop.slice) {
    // A slice crop cuts first and then resizes the cut if a target is set. The view borrows from
    // `img`, so `img` is replaced only after the cut has its own pixels.
    auto view = TOVREL_TRY(view_of(img));
    auto cut = TOVREL_TRY(slice_crop(view, plan.crop.side));
    if (!run(from_image(std::move(cut)))) return tl::unexpected(std::move(failure));
    if (plan.target && !run(fit_resize(img, plan.target->height, plan.target->width, plan.resample,
                                       1.0, plan.fit, false))) {
      return tl::unexpected(std::move(failure));
    }
  } else {
    // The remaining crops are done by one fit_resize call that crops and scales together. Without
    // a target the output keeps the source's height and width.
    auto dims = TOVREL_TRY(image_dims(img.shape()));
    std::uint32_t th = 0, tw = 0;
    if (plan.target) {
      th = plan.target->height;
      tw = plan.target->width;
    } else {
      constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
      // Narrowing to 32 bits would drop the high bits: a side of 2**32 + 1 would turn into 1.
      if (dims.height > kMax || dims.width > kMax) {
        return tl::unexpected(fmt::format("cannot zoom a {}x{} image: its sides exceed 32 bits",
                                          dims.height, dims.width));
      }
      th = static_cast<std::uint32_t>(dims.height);
      tw = static_cast<std::uint32_t>(dims.width);
    }
    if (!run(fit_resize(img, th, tw, plan.resample, plan.crop.side, plan.fit, true))) {
      return tl::unexpected(std::move(failure));
    }
  }

  auto out = TOVREL_TRY(finalize_image(img, plan));
  return Value::tensor(std::move(out));
}

// The catch covers all stages, from decoding to the final layout; exceptions other than bad_alloc
// pass through to the caller.
Result<Value> apply_image(const ImagePlan& plan, const ObsMap& obs) {
  // A target far larger than memory (each side may reach 2**24) fails with
  // the size that was asked for.
  try {
    return apply_image_stages(plan, obs);
  } catch (const std::bad_alloc&) {
    if (plan.target)
      return tl::unexpected(fmt::format("not enough memory for an image of the {}x{} target",
                                        plan.target->height, plan.target->width));
    return tl::unexpected(std::string("not enough memory for the image"));
  }
}

}  // namespace tovrel::adapters
