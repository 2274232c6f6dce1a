#pragma once
// RGB images and the conversion of HWC frames into them, shared by the live
// viewer and the video writer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovrel::viewer {

/// An 8-bit RGB image: `width` × `height` pixels, rows from top to bottom,
/// pixels from left to right, three bytes (red, green, blue) per pixel.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> data;  ///< width × height × 3 bytes

  bool operator==(const RgbImage&) const = default;
};

namespace frame {

/// Converts an HWC frame of unsigned bytes to RGB. One channel gives grey,
/// three are taken as they are, four or more keep their first three; two
/// channels, zero channels, a size whose byte count overflows 64 bits and a
/// buffer shorter than width × height × channels give none. Bytes beyond
/// that count are ignored.
std::optional<RgbImage> rgb_from_hwc(std::span<const std::uint8_t> data, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t channels);

/// As above, into `out` (resized to width × height × 3 bytes, so a buffer
/// kept across frames is reused); false, with `out` untouched, where the
/// frame gives no image.
bool rgb_from_hwc(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                  std::uint32_t channels, std::vector<std::uint8_t>& out);

}  // namespace frame
}  // namespace tovrel::viewer
