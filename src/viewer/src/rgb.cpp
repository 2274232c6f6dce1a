/*
 * Turns interleaved 8-bit pixels into packed three-byte ones: the overload returning an image
 * lends its buffer to the other, which validates the input and then copies by channel count.
 */
#include "tovrel/viewer/rgb.hpp"

#include <cstring>

namespace tovrel::viewer::frame {

std::optional<RgbImage> rgb_from_hwc(std::span<const std::uint8_t> data, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t channels) {
  RgbImage img;
  if (!rgb_from_hwc(data, width, height, channels, img.data)) return std::nullopt;
  img.width = width;
  img.height = height;
  return img;
}

// On false, `rgb` is untouched, since each check precedes the resize.
bool rgb_from_hwc(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                  std::uint32_t channels, std::vector<std::uint8_t>& rgb) {
  // With two channels, the last loop would take a third byte from the next pixel, and past the end
  // for the last one.
  if (channels == 0 || channels == 2) return false;
  // width × height fits 64 bits; the channel product may not.
  const std::uint64_t n = std::uint64_t{width} * std::uint64_t{height};
  std::uint64_t need = 0;
  if (__builtin_mul_overflow(n, std::uint64_t{channels}, &need)) return false;
  // Extra trailing bytes are accepted and ignored.
  if (data.size() < need) return false;

  rgb.resize(static_cast<std::size_t>(n) * 3);
  std::uint8_t* out = rgb.data();
  const std::uint8_t* in = data.data();
  const std::size_t pixels = static_cast<std::size_t>(n);
  if (channels == 3) {
    // An empty image may have null pointers, which memcpy forbids even for zero bytes.
    if (pixels > 0) std::memcpy(out, in, pixels * 3);
  } else if (channels == 1) {
    for (std::size_t i = 0; i < pixels; ++i) {
      out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = in[i];
    }
  } else if (channels == 4) {
    for (std::size_t i = 0; i < pixels; ++i) {
      out[3 * i] = in[4 * i];
      out[3 * i + 1] = in[4 * i + 1];
      out[3 * i + 2] = in[4 * i + 2];
    }
  } else {
    // Five or more channels: with c = 6, pixel 2 reads bytes 12 to 14.
    const std::size_t c = channels;
    for (std::size_t i = 0; i < pixels; ++i) {
      out[3 * i] = in[c * i];
      out[3 * i + 1] = in[c * i + 1];
      out[3 * i + 2] = in[c * i + 2];
    }
  }
  return true;
}

}  // namespace tovrel::viewer::frame
