/*
 * Turns RGB images into PNG or JPEG bytes held in a string, and resizes them with a separable
 * triangle filter. The encode function picks the codec; both encoders reject empty images and
 * short pixel buffers, and answer failure with an empty optional. Resizing first computes the
 * filter taps of the output columns and rows, then runs a horizontal pass into floats and a
 * vertical pass back to bytes. The JPEG compressor is kept per thread, while the PNG state is made
 * and destroyed within each call.
 */
#include "tovrel/viewer/encode.hpp"

#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <memory>
#include <vector>

namespace tovrel::viewer::frame {
namespace {

// The io pointer is the std::string that write_png registers, so the file grows in memory as
// libpng hands over its pieces.
void png_append(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), len);
}

// A string needs no flushing, but a null flush function would make libpng fall back to its stdio
// one, which expects a FILE.
void png_flush_noop(png_structp) {}

// libpng reports errors by longjmp; warnings are dropped.
void png_warn_silent(png_structp, png_const_charp) {}

// Owns one TurboJPEG compressor. Copying is deleted because two owners would destroy the same
// handle twice; h stays null when the set-up fails, so users must test it.
struct TjHandle {
  tjhandle h = nullptr;
  TjHandle() : h(tjInitCompress()) {}
  ~TjHandle() {
    if (h != nullptr) tjDestroy(h);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

// The filter taps of one output coordinate.
struct Taps {
  // The source index that weights[0] applies to; weights[k] belongs to source pixel start + k.
  std::uint32_t start = 0;
  std::vector<float> weights;
};

// Gives, for each output coordinate, the source pixels to blend and their weights, which sum to 1.
// Both sizes must be above zero, which resize_triangle checks first. Example for src 4 and dst 2:
// ratio and scale are 2, the centre of output 0 is 1.0, and pixels 0, 1 and 2 get 0.75, 0.75 and
// 0.25, which become 3/7, 3/7 and 1/7 after division by their sum.
std::vector<Taps> triangle_taps(std::uint32_t src, std::uint32_t dst) {
  std::vector<Taps> out(dst);
  const double ratio = static_cast<double>(src) / static_cast<double>(dst);
  const double scale = std::max(ratio, 1.0);  // widen the kernel when shrinking
  const double support = scale;               // the triangle's radius is 1 source pixel at scale 1
  for (std::uint32_t i = 0; i < dst; ++i) {
    // Pixel centres lie at half coordinates; without the 0.5 the result would shift against the
    // source.
    const double center = (static_cast<double>(i) + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::floor(center - support));
    const auto hi = static_cast<std::int64_t>(std::ceil(center + support));
    const std::int64_t first = std::max<std::int64_t>(lo, 0);
    const std::int64_t last =
        std::min<std::int64_t>(hi, static_cast<std::int64_t>(src));  // exclusive
    Taps& t = out[i];
    t.start = static_cast<std::uint32_t>(first);
    double sum = 0.0;
    std::vector<double> w;
    for (std::int64_t j = first; j < last; ++j) {
      const double d = std::abs((static_cast<double>(j) + 0.5 - center) / scale);
      const double v = d < 1.0 ? 1.0 - d : 0.0;
      w.push_back(v);
      sum += v;
    }
    if (sum <= 0.0) {  // degenerate: take the nearest pixel
      const auto nearest = std::min<std::int64_t>(static_cast<std::int64_t>(center), src - 1);
      t.start = static_cast<std::uint32_t>(std::max<std::int64_t>(nearest, 0));
      t.weights = {1.0f};
      continue;
    }
    t.weights.reserve(w.size());
    // Dividing by the sum keeps the brightness at the borders, where part of the triangle falls
    // outside the image and is cut off.
    for (double v : w) t.weights.push_back(static_cast<float>(v / sum));
  }
  return out;
}

// Only plain values live in this frame across setjmp.
bool write_png(png_structp png, png_infop info, const RgbImage* img, png_bytep* rows,
               std::string* out, int level) {
  // An error in a libpng call below jumps back here with a non-zero value, so this has to run
  // before them. The vector and strings are owned by the callers, since a jump that skips C++
  // destructors is undefined behaviour.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, png_append, png_flush_noop);
  // libpng refuses frames over a million pixels a side by default; a PNG
  // header holds up to 2^31 - 1.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_IHDR(png, info, img->width, img->height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, level);
  // Run-length matching and adaptive filtering among the four cheap row
  // filters (Paeth costs more than it saves on rendered frames).
  png_set_compression_strategy(png, Z_RLE);
  png_set_filter(png, PNG_FILTER_TYPE_BASE,
                 PNG_FILTER_NONE | PNG_FILTER_SUB | PNG_FILTER_UP | PNG_FILTER_AVG);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::optional<std::string> encode_png(const RgbImage& img, int level) {
  if (img.width == 0 || img.height == 0) return std::nullopt;
  // The product is taken in size_t, because 65536 x 65536 would wrap to 0 in 32 bits and let a
  // short buffer pass. A longer buffer is accepted and its tail ignored.
  if (img.data.size() < std::size_t{img.width} * img.height * 3) return std::nullopt;
  std::vector<png_bytep> rows(img.height);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    // The cast only satisfies libpng's non-const row type; writing does not modify the rows.
    rows[y] = const_cast<png_bytep>(img.data.data() + std::size_t{y} * img.width * 3);
  }
  std::string out;
  // The null error function keeps libpng's default, which ends in the jump to write_png's setjmp.
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, png_warn_silent);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  const bool ok = write_png(png, info, &img, rows.data(), &out, level);
  // Runs before the result is tested so that the failure path frees both structs too; a partly
  // written string is then dropped.
  png_destroy_write_struct(&png, &info);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> encode_jpeg(const RgbImage& img, int quality) {
  if (img.width == 0 || img.height == 0) return std::nullopt;
  // TurboJPEG takes the sides as int, so larger values would turn negative in the casts below.
  if (img.width > static_cast<std::uint32_t>(INT32_MAX) ||
      img.height > static_cast<std::uint32_t>(INT32_MAX))
    return std::nullopt;
  if (img.data.size() < std::size_t{img.width} * img.height * 3) return std::nullopt;
  // Created on a thread's first call and reused until that thread ends, so concurrent encoders do
  // not share a compressor.
  thread_local TjHandle handle;
  if (handle.h == nullptr) return std::nullopt;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // The pitch of 0 means tightly packed rows. Starting with a null buffer lets TurboJPEG allocate
  // the output, which is why both paths below must release it with tjFree.
  const int rc = tjCompress2(handle.h, img.data.data(), static_cast<int>(img.width), 0,
                             static_cast<int>(img.height), TJPF_RGB, &buf, &size, TJSAMP_420,
                             std::clamp(quality, 1, 100), 0);
  if (rc != 0) {
    if (buf != nullptr) tjFree(buf);
    return std::nullopt;
  }
  std::string out(reinterpret_cast<const char*>(buf), size);
  tjFree(buf);
  return out;
}

// The quality matters for JPEG only, where 0 counts as 1 and 200 as 100.
std::optional<std::string> encode(const RgbImage& img, bool png, std::uint8_t quality) {
  if (png) return encode_png(img, 1);  // zlib's fastest level
  return encode_jpeg(img, std::clamp<int>(quality, 1, 100));
}

RgbImage resize_triangle(const RgbImage& img, std::uint32_t width, std::uint32_t height) {
  if (width == img.width && height == img.height) return img;
  RgbImage out;
  out.width = width;
  out.height = height;
  out.data.assign(std::size_t{width} * height * 3, 0);
  // With an empty source there is nothing to sample, so the result stays black at the requested
  // size.
  if (width == 0 || height == 0 || img.width == 0 || img.height == 0) return out;

  // Horizontal pass into floats (img.height rows × width), then vertical.
  const auto hx = triangle_taps(img.width, width);
  const auto vy = triangle_taps(img.height, height);
  // Floats between the passes mean that rounding happens once, at the end, instead of twice.
  std::vector<float> mid(std::size_t{img.height} * width * 3);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    const std::uint8_t* src = img.data.data() + std::size_t{y} * img.width * 3;
    float* dst = mid.data() + std::size_t{y} * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      const Taps& t = hx[x];
      float r = 0, g = 0, b = 0;
      // No bounds test is needed here, as the taps were cut to the source width; img.data itself
      // must hold width * height * 3 bytes.
      const std::uint8_t* p = src + std::size_t{t.start} * 3;
      for (float w : t.weights) {
        r += w * p[0];
        g += w * p[1];
        b += w * p[2];
        p += 3;
      }
      dst[3 * x] = r;
      dst[3 * x + 1] = g;
      dst[3 * x + 2] = b;
    }
  }
  const std::size_t row = std::size_t{width} * 3;
  std::vector<float> acc(row);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Taps& t = vy[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float w = t.weights[k];
      // Adds whole weighted rows instead of walking down each column, which keeps the memory
      // access sequential.
      const float* src = mid.data() + (std::size_t{t.start} + k) * row;
      for (std::size_t i = 0; i < row; ++i) acc[i] += w * src[i];
    }
    std::uint8_t* dst = out.data.data() + std::size_t{y} * row;
    for (std::size_t i = 0; i < row; ++i) {
      // Clamping comes before the narrowing, so a sum outside the byte range cannot wrap to a
      // wrong colour.
      dst[i] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[i]), 0L, 255L));
    }
  }
  return out;
}

}  // namespace tovrel::viewer::frame
