#pragma once
// Image encoding (PNG, JPEG) and triangle-filter scaling of RGB images.
#include <cstdint>
#include <optional>
#include <string>

#include "tovrel/viewer/rgb.hpp"

namespace tovrel::viewer::frame {

/// Encodes `img` as PNG (zlib's fastest level with run-length matching,
/// adaptive row filters) when `png`
/// is set, else as JPEG at `quality` (0 counts as 1, above 100 as 100).
/// Encoder failures give none.
std::optional<std::string> encode(const RgbImage& img, bool png, std::uint8_t quality);

/// PNG of the image with the given zlib compression level.
std::optional<std::string> encode_png(const RgbImage& img, int level);
/// JPEG of the image with 4:2:0 chroma subsampling; `quality` 1 to 100.
std::optional<std::string> encode_jpeg(const RgbImage& img, int quality);

/// Scales the image to `width` × `height` with a triangle (bilinear) filter
/// whose support widens with the scale factor when shrinking. A same-size
/// resize returns the image unchanged.
RgbImage resize_triangle(const RgbImage& img, std::uint32_t width, std::uint32_t height);

}  // namespace tovrel::viewer::frame
