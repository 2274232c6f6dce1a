/*
 * Reworks image pixels held as interleaved 8-bit rows, and transposes raw HWC and CHW buffers of
 * any element size. The transposes first prove that the byte count matches the stated dimensions;
 * the other operations take their extents from the ImageView and write into a fresh ImageU8.
 * Centred and fractional crops both end in crop_window, which does the bounds check and the row
 * copies. fit_resize works out a scale, leaves the resampling to resize_roi or resize_roi_centre,
 * and then crops or pads; an empty optional from it means the source can be used as it is.
 * Failures come back as messages in the Result.
 */
#include "tovrel/adapters/apply/image_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tovrel/adapters/apply/resize.hpp"

namespace tovrel::adapters {

namespace {

// Rounds half away from zero and converts to an unsigned integer, saturating;
// negative values and NaN give 0.
std::uint64_t round_to_u64(double v) noexcept {
  const double r = std::round(v);
  // Written as a negation so that NaN, which compares false with everything, takes this return
  // too.
  if (!(r > 0.0)) return 0;
  // The literal is 2^64, the first double that does not fit; converting it or anything larger
  // would be undefined behaviour, so it is caught before the cast.
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

// The larger (smaller) of two values, the other one when one is NaN.
double max_ignoring_nan(double a, double b) noexcept {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}
double min_ignoring_nan(double a, double b) noexcept {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}

// Accepts only an exact match. Each multiplication is checked, so a product that wraps around
// cannot pass for the size of a small buffer. A 2x3x3 array of 4-byte elements needs 2 * 3 * 3 * 4
// = 72 bytes.
Result<void> check_layout_bytes(std::size_t have, std::size_t a, std::size_t b, std::size_t c,
                                std::size_t elem_size) {
  std::size_t need = 0;
  if (__builtin_mul_overflow(a, b, &need) || __builtin_mul_overflow(need, c, &need) ||
      __builtin_mul_overflow(need, elem_size, &need) || need != have) {
    return tl::unexpected(
        fmt::format("image data is {} bytes but a {}x{}x{} array of {}-byte elements needs {}",
                    have, a, b, c, elem_size, need));
  }
  return {};
}

// Copies `elem` bytes; small fixed sizes become single moves.
inline void copy_elem(std::uint8_t* dst, const std::uint8_t* src, std::size_t elem) {
  switch (elem) {
    case 1:
      *dst = *src;
      return;
    case 2:
      // memcpy with a constant length, unlike a store through a wider pointer type, puts no
      // alignment demand on either address.
      std::memcpy(dst, src, 2);
      return;
    case 4:
      std::memcpy(dst, src, 4);
      return;
    case 8:
      std::memcpy(dst, src, 8);
      return;
    default:
      std::memcpy(dst, src, elem);
  }
}

std::uint32_t to_u32_target(std::uint64_t v) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

Result<ImageDims> image_dims(std::span<const std::int64_t> shape) {
  if (shape.size() != 3) {
    return tl::unexpected(
        fmt::format("expected an HWC image with 3 axes, got shape {}", format_shape(shape)));
  }
  // A negative extent becomes 0; a plain cast would turn it into an enormous unsigned size.
  auto dim = [](std::int64_t d) { return d < 0 ? std::size_t{0} : static_cast<std::size_t>(d); };
  return ImageDims{dim(shape[0]), dim(shape[1]), dim(shape[2])};
}

std::string format_shape(std::span<const std::int64_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// Element k of pixel p moves from index p * c + k to k * plane + p. In a 1x2 image with 3
// channels, channel 1 of pixel 1 goes from index 4 to index 1 * 2 + 1 = 3.
Result<std::vector<std::uint8_t>> hwc_to_chw(std::span<const std::uint8_t> src, std::size_t h,
                                             std::size_t w, std::size_t c, std::size_t elem_size) {
  if (auto ok = check_layout_bytes(src.size(), h, w, c, elem_size); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  std::vector<std::uint8_t> out(src.size());
  const std::size_t plane = h * w;
  for (std::size_t p = 0; p < plane; ++p) {
    const std::uint8_t* s = src.data() + p * c * elem_size;
    for (std::size_t k = 0; k < c; ++k) {
      copy_elem(out.data() + (k * plane + p) * elem_size, s + k * elem_size, elem_size);
    }
  }
  return out;
}

// The inverse of hwc_to_chw, with source and destination indices exchanged. The dimensions are
// passed in the order c, h, w here, so the arguments of the two functions are not interchangeable.
Result<std::vector<std::uint8_t>> chw_to_hwc(std::span<const std::uint8_t> src, std::size_t c,
                                             std::size_t h, std::size_t w, std::size_t elem_size) {
  if (auto ok = check_layout_bytes(src.size(), c, h, w, elem_size); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  std::vector<std::uint8_t> out(src.size());
  const std::size_t plane = h * w;
  for (std::size_t p = 0; p < plane; ++p) {
    std::uint8_t* d = out.data() + p * c * elem_size;
    for (std::size_t k = 0; k < c; ++k) {
      copy_elem(d + k * elem_size, src.data() + (k * plane + p) * elem_size, elem_size);
    }
  }
  return out;
}

ImageU8 flip_180(ImageView image) {
  ImageU8 out(image.height, image.width, image.channels);
  const std::size_t c = image.channels;
  const std::size_t pixels = image.height * image.width;
  // Leaving here keeps memcpy from being handed the pointers of an empty image, which may be null.
  if (c == 0 || pixels == 0) return out;
  // Row-major order reversed pixel by pixel is exactly the 180-degree turn.
  for (std::size_t p = 0; p < pixels; ++p) {
    std::memcpy(out.data.data() + p * c, image.data + (pixels - 1 - p) * c, c);
  }
  return out;
}

Result<ImageU8> crop_window(ImageView image, std::size_t top, std::size_t left, std::size_t ch,
                            std::size_t cw) {
  // Testing top and left first keeps the subtractions from wrapping, and subtracting instead of
  // adding avoids an overflow in top + ch. With height 10, top 8 and ch 3, the test is 3 > 2 and
  // the window is refused.
  if (top > image.height || ch > image.height - top || left > image.width ||
      cw > image.width - left) {
    return tl::unexpected(
        fmt::format("crop window of {}x{} at row {}, column {} does not fit inside a {}x{} image",
                    ch, cw, top, left, image.height, image.width));
  }
  ImageU8 out(ch, cw, image.channels);
  const std::size_t row = cw * image.channels;
  // Zero columns or zero channels leave nothing to copy; the result still has the requested
  // dimensions.
  if (row == 0) return out;
  for (std::size_t y = 0; y < ch; ++y) {
    std::memcpy(out.data.data() + y * row,
                image.data + ((top + y) * image.width + left) * image.channels, row);
  }
  return out;
}

Result<ImageU8> crop_center(ImageView image, std::size_t ch, std::size_t cw) {
  // Has to come before the margins are computed, since height - ch would wrap around for a window
  // larger than the image.
  if (ch > image.height || cw > image.width) {
    return tl::unexpected(fmt::format("crop window of {}x{} does not fit inside a {}x{} image", ch,
                                      cw, image.height, image.width));
  }
  // An odd margin puts the spare row or column at the bottom or right: cropping 5 rows to 2 starts
  // at row 1, leaving one row above and two below.
  return crop_window(image, (image.height - ch) / 2, (image.width - cw) / 2, ch, cw);
}

// Gives the rounded fraction of n, held between 1 and n, so 224 with side 0.9 gives 201.6 and then
// 202. A negative or NaN side ends up as 1. For n = 0 the result is 1, which is larger than the
// axis, so callers must deal with empty images themselves.
std::size_t slice_crop_side(std::size_t n, double side) {
  std::uint64_t s = round_to_u64(static_cast<double>(n) * side);
  if (s == 0) s = 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(s, std::max<std::size_t>(n, 1)));
}

Result<ImageU8> slice_crop(ImageView image, double side) {
  const std::size_t ch = slice_crop_side(image.height, side);
  const std::size_t cw = slice_crop_side(image.width, side);
  // The sides are computed before this test because the message reports them as the target size.
  if (image.height == 0 || image.width == 0) {
    return tl::unexpected(
        fmt::format("cannot resize an image with a zero dimension (source {}x{}, target {}x{})",
                    image.height, image.width, ch, cw));
  }
  return crop_center(image, ch, cw);
}

Result<ImageU8> swap_red_blue(ImageView image) {
  if (image.channels != 3) {
    return tl::unexpected(fmt::format(
        "channel_order \"bgr\" needs a 3-channel image, got {} channel(s)", image.channels));
  }
  ImageU8 out(image.height, image.width, 3);
  const std::size_t pixels = image.height * image.width;
  const std::uint8_t* s = image.data;
  std::uint8_t* d = out.data.data();
  for (std::size_t p = 0; p < pixels; ++p) {
    d[3 * p] = s[3 * p + 2];
    d[3 * p + 1] = s[3 * p + 1];
    d[3 * p + 2] = s[3 * p];
  }
  return out;
}

// With zoom set, f selects the centred part of the source that is scaled; without it the whole
// source is used. The resample name is checked inside the resize functions, so a bad name goes
// unreported when no resampling turns out to be needed.
Result<std::optional<ImageU8>> fit_resize(ImageView image, std::uint32_t th, std::uint32_t tw,
                                          std::string_view resample, double f, ResizeFit fit,
                                          bool zoom) {
  const std::size_t h = image.height;
  const std::size_t w = image.width;
  // Scales are taken against the zoomed region, not the full image, because that region is what
  // fills the target.
  const double v = zoom ? f : 1.0;
  const double eh = static_cast<double>(h) * v;
  const double ew = static_cast<double>(w) * v;
  const double fth = static_cast<double>(th);
  const double ftw = static_cast<double>(tw);

  switch (fit) {
    case ResizeFit::Stretch:
      return resize_roi(image, th, tw, zoom, resample, f);

    case ResizeFit::Crop: {
      // The larger scale makes the resize cover the target on both axes. For 480x640 into 224x224
      // without zoom the scales are 0.467 and 0.35, so the resize is 224x299 and 224 of the 299
      // columns are kept. The lower bounds th and tw stop rounding from leaving a side one pixel
      // short.
      const double s = max_ignoring_nan(fth / eh, ftw / ew);
      const std::uint64_t rh = std::max<std::uint64_t>(round_to_u64(eh * s), th);
      const std::uint64_t rw = std::max<std::uint64_t>(round_to_u64(s * ew), tw);
      // Only the centred th x tw window of the rh x rw resize is computed: a
      // thin source can make the whole resize far larger than the target.
      auto window = TOVREL_TRY(resize_roi_centre(image, rh, rw, th, tw, zoom, resample, f));
      // No value means the resize would change nothing, so the source itself already has the size
      // rh x rw. It is then returned as is or cropped directly.
      if (window.has_value()) return window;
      if (h == th && w == tw) return std::optional<ImageU8>{};
      auto cropped = TOVREL_TRY(crop_center(image, th, tw));
      return std::optional<ImageU8>(std::move(cropped));
    }

    case ResizeFit::Pad: {
      // The smaller scale makes the whole region fit inside the target. For 480x640 into 224x224
      // it is 0.35, giving 168x224 and a top margin of (224 - 168) / 2 = 28.
      const double s = min_ignoring_nan(fth / eh, ftw / ew);
      std::uint64_t rh = round_to_u64(s * eh);
      std::uint64_t rw = round_to_u64(s * ew);
      // Raising to 1 keeps a very thin source visible. The cap is applied last, so the resized
      // image never exceeds the canvas and the margin subtractions below cannot wrap; a zero
      // target stays zero and is refused by resize_roi.
      rh = std::min<std::uint64_t>(std::max<std::uint64_t>(rh, 1), th);
      rw = std::min<std::uint64_t>(std::max<std::uint64_t>(rw, 1), tw);
      auto resized = resize_roi(image, to_u32_target(rh), to_u32_target(rw), zoom, resample, f);
      if (!resized) return tl::unexpected(std::move(resized.error()));
      // An empty result from resize_roi means the source already has the size rh x rw, so it is
      // copied onto the canvas without resampling.
      const ImageView src = resized->has_value() ? (*resized)->view() : image;
      if (!resized->has_value() && src.height == th && src.width == tw) {
        return std::optional<ImageU8>{};
      }
      const std::size_t c = src.channels;
      // The loop below writes only the picture area, so the border keeps what the ImageU8
      // constructor put there.
      ImageU8 canvas(th, tw, c);
      const std::size_t top = (th - src.height) / 2;
      const std::size_t left = (tw - src.width) / 2;
      const std::size_t row = src.width * c;
      if (row != 0) {
        for (std::size_t y = 0; y < src.height; ++y) {
          std::memcpy(canvas.data.data() + ((top + y) * tw + left) * c, src.data + y * row, row);
        }
      }
      return std::optional<ImageU8>(std::move(canvas));
    }
  }
  // Reached only when fit holds a value that matches none of the cases above.
  return tl::unexpected(std::string("unknown fit mode"));
}

// Maps byte v to v / 255 * (max - min) + min. The arithmetic is done in float and just the result
// is widened, so the entries carry single-precision rounding; computing in double would change
// their low bits. For the range -1 to 1, entry 0 is -1 and entry 255 is 1.
std::array<double, 256> normalize_table(double min, double max) {
  const float lo = static_cast<float>(min);
  const float hi = static_cast<float>(max);
  const float range = hi - lo;
  std::array<double, 256> table{};
  for (int v = 0; v < 256; ++v) {
    float x = static_cast<float>(v) / 255.0f;
    x = x * range;
    x = x + lo;
    table[static_cast<std::size_t>(v)] = static_cast<double>(x);
  }
  return table;
}

}  // namespace tovrel::adapters
