/*
 * Decodes PNG and JPEG bytes into packed 8-bit images with libpng and TurboJPEG, and encodes RGB
 * images as JPEG. decode_image picks the decoder from the leading bytes, and each decoder reads
 * the header and checks the declared size before it takes pixel memory. jpeg_roundtrip chains the
 * encoder and the RGB decoder to give an image the losses of JPEG compression. Codec errors and
 * failed allocations in the decoders come back as error results.
 */
#include "tovrel/adapters/apply/image_codec.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include <fmt/format.h>

#include "tovrel/adapters/apply/png_source.hpp"

namespace tovrel::adapters {

namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Refuses a picture whose decoded pixels would exceed kMaxDecodedImageBytes.
// The size comes from the picture's header, before any pixel memory is taken:
// a few bytes can declare a picture of many gigabytes.
std::string check_decoded_size(std::size_t height, std::size_t width, std::size_t channels) {
  // The limit is compared only when both products fit, since the checks run left to right. A
  // 3000x4000 picture with 3 channels counts as 36000000 bytes. An empty string means the size is
  // accepted.
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(height, width, &bytes) ||
      __builtin_mul_overflow(bytes, channels, &bytes) || bytes > kMaxDecodedImageBytes) {
    return fmt::format(
        "a {}x{} picture with {} channel(s) exceeds the decoded size limit of {} bytes", height,
        width, channels, kMaxDecodedImageBytes);
  }
  return {};
}

// ---------------------------------------------------------------------------
// PNG

// What one decode builds. It lives in the caller of the function that calls
// setjmp, so nothing that a longjmp skips owns memory.
struct PngState {
  PngSource source;
  ImageU8 image;
  // One pointer per row into image.data, so that buffer must not be resized once these are set.
  std::vector<png_bytep> rows;
};

// Reads the picture into st.image; false with st.source.error set on failure.
// Only trivially destructible locals live in this frame.
bool png_read_into(PngState& st) {
  std::string& error = st.source.error;
  png_structp png = nullptr;
  png_infop info = nullptr;
  if (!png_open_reader(st.source, png, info)) return false;
  // libpng reports errors by jumping back to this point. The two handles are set before setjmp and
  // not changed between it and a jump, so their values are still defined here.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    // A message already recorded in the source is kept; the general one only fills a gap.
    if (error.empty()) error = "PNG error";
    return false;
  }
  png_read_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  const int color_type = png_get_color_type(png, info);

  // These requests bring the different PNG kinds to 8 bits per channel: palettes become RGB, small
  // grey depths are expanded, transparency becomes an alpha channel and 16 bits are scaled down.
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
  if (bit_depth == 16) png_set_scale_16(png);
  png_set_interlace_handling(png);
  // Must follow the requests above, because the channel count and row size read next describe the
  // converted rows. A palette picture 100 pixels wide with transparency then reports 4 channels
  // and 400 bytes per row.
  png_read_update_info(png, info);

  const std::size_t channels = png_get_channels(png, info);
  const std::size_t rowbytes = png_get_rowbytes(png, info);
  // The image is stored without row padding, one byte per channel, so another row size would not
  // fit the layout.
  if (png_get_bit_depth(png, info) != 8 || rowbytes != std::size_t{width} * channels) {
    error = "unsupported PNG sample layout";
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Comes before the buffers are sized. The early returns from here on destroy the reader by hand,
  // as no destructor in this frame does it.
  error = check_decoded_size(height, width, channels);
  if (!error.empty()) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  st.image.height = height;
  st.image.width = width;
  st.image.channels = channels;
  // Caught here and not left to decode_png, because only this frame holds the libpng handles that
  // need freeing.
  try {
    st.image.data.resize(std::size_t{height} * rowbytes);
    st.rows.resize(height);
  } catch (const std::bad_alloc&) {
    error = "not enough memory for the PNG image";
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Row pointers are taken after the resize, which may move the data. libpng gets all rows at
  // once, as an interlaced picture visits them in several passes.
  for (std::size_t y = 0; y < height; ++y) st.rows[y] = st.image.data.data() + y * rowbytes;
  png_read_image(png, st.rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// ---------------------------------------------------------------------------
// JPEG

struct TjDeleter {
  void operator()(void* h) const noexcept {
    if (h != nullptr) tjDestroy(h);
  }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

// TurboJPEG allocates the compressed buffer itself, so it has to be released with tjFree and not
// with delete.
struct TjBufferDeleter {
  void operator()(unsigned char* p) const noexcept { tjFree(p); }
};

std::string tj_error(tjhandle h) {
  const char* s = tjGetErrorStr2(h);
  return (s != nullptr && *s != '\0') ? std::string(s) : std::string("JPEG codec error");
}

// Decodes into the given pixel format (TJPF_RGB or TJPF_GRAY) or, when
// `keep_channels`, into grey or RGB by the picture's colour space.
Result<ImageU8> jpeg_decode(std::span<const std::uint8_t> bytes, bool keep_channels) {
  TjHandle handle(tjInitDecompress());
  if (!handle) return tl::unexpected(std::string(tjGetErrorStr2(nullptr)));
  int width = 0;
  int height = 0;
  int subsamp = 0;
  int colorspace = 0;
  // Reads the header only, which gives the size and colour space before any pixel buffer exists.
  if (tjDecompressHeader3(handle.get(), bytes.data(), static_cast<unsigned long>(bytes.size()),
                          &width, &height, &subsamp, &colorspace) != 0) {
    return tl::unexpected(tj_error(handle.get()));
  }
  // Also makes the casts to std::size_t below valid, since the sizes arrive as signed integers.
  if (width <= 0 || height <= 0) return tl::unexpected(std::string("JPEG image has no pixels"));
  int format = TJPF_RGB;
  std::size_t channels = 3;
  // With the flag a grey picture stays at 1 channel; without it the output is requested as RGB
  // whatever the colour space.
  if (keep_channels) {
    if (colorspace == TJCS_GRAY) {
      format = TJPF_GRAY;
      channels = 1;
    } else if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
      return tl::unexpected(std::string("CMYK JPEG images are not supported"));
    }
  }
  if (auto too_big = check_decoded_size(static_cast<std::size_t>(height),
                                        static_cast<std::size_t>(width), channels);
      !too_big.empty()) {
    return tl::unexpected(std::move(too_big));
  }
  // The pitch of 0 passed below means tightly packed rows, so the buffer has to hold height x
  // width x channels bytes.
  ImageU8 image(static_cast<std::size_t>(height), static_cast<std::size_t>(width), channels);
  // Warnings (such as truncated data, whose missing rows would come out grey)
  // fail the decode as well: a damaged frame is refused, not passed on. A
  // progressive picture of more than 500 scans is refused too: each scan is a
  // pass over the whole picture, and a small file can hold thousands.
  if (tjDecompress2(handle.get(), bytes.data(), static_cast<unsigned long>(bytes.size()),
                    image.data.data(), width, 0, height, format,
                    TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
    return tl::unexpected(tj_error(handle.get()));
  }
  return image;
}

}  // namespace

// Looks at the leading bytes only, and checks the length before each comparison, so short or empty
// input is Unknown. A match does not mean that the rest will decode.
ImageFormat sniff_image_format(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= sizeof kPngSignature &&
      std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) == 0) {
    return ImageFormat::Png;
  }
  if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) {
    return ImageFormat::Jpeg;
  }
  return ImageFormat::Unknown;
}

// The state lives in this frame so that its buffers are released normally even after libpng has
// jumped out of the reading function. The input is borrowed for the length of the call.
Result<ImageU8> decode_png(std::span<const std::uint8_t> bytes) {
  PngState st;
  st.source.input = bytes;
  try {
    if (!png_read_into(st)) return tl::unexpected(std::move(st.source.error));
  } catch (const std::bad_alloc&) {
    return tl::unexpected(std::string("not enough memory for the PNG image"));
  }
  // A member is not moved automatically on return, so without std::move the pixels would be
  // copied.
  return std::move(st.image);
}

Result<ImageU8> decode_jpeg(std::span<const std::uint8_t> bytes) {
  try {
    return jpeg_decode(bytes, true);
  } catch (const std::bad_alloc&) {
    return tl::unexpected(std::string("not enough memory for the JPEG image"));
  }
}

// Yields 3 channels even for a grey JPEG, which lets jpeg_roundtrip return the channel count it
// was given.
Result<ImageU8> decode_jpeg_rgb(std::span<const std::uint8_t> bytes) {
  try {
    return jpeg_decode(bytes, false);
  } catch (const std::bad_alloc&) {
    return tl::unexpected(std::string("not enough memory for the JPEG image"));
  }
}

Result<ImageU8> decode_image(std::span<const std::uint8_t> bytes) {
  Result<ImageU8> decoded;
  switch (sniff_image_format(bytes)) {
    case ImageFormat::Png:
      decoded = decode_png(bytes);
      break;
    case ImageFormat::Jpeg:
      decoded = decode_jpeg(bytes);
      break;
    case ImageFormat::Unknown:
      decoded =
          fail(std::string("the image format could not be recognised (expected PNG or JPEG)"));
      break;
  }
  // The prefix is added in one place, so all three outcomes of the switch report failure alike.
  if (!decoded) return tl::unexpected("could not decode image bytes: " + decoded.error().message);
  return decoded;
}

Result<std::vector<std::uint8_t>> encode_jpeg_rgb(ImageView image, int quality) {
  if (image.channels != 3) {
    return tl::unexpected(fmt::format("JPEG encoding needs 3 channels, got {}", image.channels));
  }
  if (quality < 1 || quality > 100) {
    return tl::unexpected(fmt::format("JPEG quality must be between 1 and 100, got {}", quality));
  }
  // JPEG stores each side in 16 bits. The check also keeps the casts to int below in range.
  if (image.width == 0 || image.height == 0 || image.width > 65535 || image.height > 65535) {
    return tl::unexpected(fmt::format("JPEG cannot hold a {}x{} image", image.height, image.width));
  }
  TjHandle handle(tjInitCompress());
  if (!handle) return tl::unexpected(std::string(tjGetErrorStr2(nullptr)));
  // A null pointer tells TurboJPEG to allocate the output buffer itself.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // TJSAMP_420 halves the colour resolution in both directions, so some colour detail is lost even
  // at quality 100.
  const int rc =
      tjCompress2(handle.get(), image.data, static_cast<int>(image.width), 0,
                  static_cast<int>(image.height), TJPF_RGB, &out, &size, TJSAMP_420, quality, 0);
  // Takes ownership before the result code is examined, so the buffer is freed on failure as well.
  std::unique_ptr<unsigned char, TjBufferDeleter> owned(out);
  if (rc != 0) return tl::unexpected(tj_error(handle.get()));
  return std::vector<std::uint8_t>(out, out + size);
}

// Returns an image of the same size with the changes JPEG compression makes. The checks overlap
// with those of the encoder, but here the messages name the jpeg_quality setting.
Result<ImageU8> jpeg_roundtrip(ImageView image, int quality) {
  if (image.channels != 3) {
    return tl::unexpected(
        fmt::format("jpeg_quality needs a 3-channel image, got {} channel(s)", image.channels));
  }
  if (image.width > 65535 || image.height > 65535) {
    return tl::unexpected(
        fmt::format("jpeg_quality cannot encode a {}x{} frame; JPEG dimensions are 16-bit",
                    image.height, image.width));
  }
  Result<std::vector<std::uint8_t>> encoded;
  // Only the encoder needs this guard; decode_jpeg_rgb turns a failed allocation into an error by
  // itself.
  try {
    encoded = encode_jpeg_rgb(image, quality);
  } catch (const std::bad_alloc&) {
    encoded = fail(std::string("not enough memory"));
  }
  if (!encoded)
    return tl::unexpected("could not jpeg-encode the image: " + encoded.error().message);
  auto decoded = decode_jpeg_rgb(*encoded);
  if (!decoded)
    return tl::unexpected("could not decode the jpeg image: " + decoded.error().message);
  return decoded;
}

}  // namespace tovrel::adapters
