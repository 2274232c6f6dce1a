// Plain 8-bit image buffers used by the image pipeline's pixel stages, the
// resize kernels and the codecs. Images are row-major, height x width x
// channels, one byte per channel value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/adapters/error.hpp"

namespace tovrel::adapters {

// A borrowed, contiguous HWC image. `data` holds at least
// height * width * channels bytes.
struct ImageView {
  const std::uint8_t* data = nullptr;
  std::size_t height = 0;
  std::size_t width = 0;
  std::size_t channels = 0;

  [[nodiscard]] std::size_t size() const noexcept { return height * width * channels; }
  [[nodiscard]] std::uint8_t at(std::size_t y, std::size_t x, std::size_t k) const noexcept {
    return data[(y * width + x) * channels + k];
  }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data, size()}; }
};

// An owned, contiguous HWC image.
struct ImageU8 {
  std::vector<std::uint8_t> data;
  std::size_t height = 0;
  std::size_t width = 0;
  std::size_t channels = 0;

  ImageU8() = default;
  // An image of the given size with every byte set to `fill`.
  ImageU8(std::size_t h, std::size_t w, std::size_t c, std::uint8_t fill = 0)
      : data(h * w * c, fill), height(h), width(w), channels(c) {}
  ImageU8(std::vector<std::uint8_t> bytes, std::size_t h, std::size_t w, std::size_t c)
      : data(std::move(bytes)), height(h), width(w), channels(c) {}

  [[nodiscard]] ImageView view() const noexcept { return {data.data(), height, width, channels}; }
  [[nodiscard]] std::size_t size() const noexcept { return data.size(); }
  [[nodiscard]] std::uint8_t at(std::size_t y, std::size_t x, std::size_t k) const noexcept {
    return data[(y * width + x) * channels + k];
  }
  friend bool operator==(const ImageU8&, const ImageU8&) = default;
};

// Height, width and channels of an HWC image.
struct ImageDims {
  std::size_t height = 0;
  std::size_t width = 0;
  std::size_t channels = 0;
  friend bool operator==(const ImageDims&, const ImageDims&) = default;
};

// Reads (height, width, channels) from a tensor shape of exactly three axes, a
// negative dimension counting as 0. Other ranks fail with
// "expected an HWC image with 3 axes, got shape [a, b]".
Result<ImageDims> image_dims(std::span<const std::int64_t> shape);

// A shape as "[a, b, c]".
std::string format_shape(std::span<const std::int64_t> shape);

}  // namespace tovrel::adapters
