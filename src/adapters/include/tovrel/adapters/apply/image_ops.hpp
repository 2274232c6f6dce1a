// Pixel stages of the image pipeline over plain buffers: layout changes,
// flips, crops, channel swap, fitting resizes and normalisation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tovrel/adapters/apply/image_buffer.hpp"

namespace tovrel::adapters {

// Element bytes of an h x w x c array (elements of elem_size bytes) reordered
// to c x h x w. Fails when the byte count does not match the dimensions.
Result<std::vector<std::uint8_t>> hwc_to_chw(std::span<const std::uint8_t> src, std::size_t h,
                                             std::size_t w, std::size_t c, std::size_t elem_size);

// Element bytes of a c x h x w array reordered to h x w x c.
Result<std::vector<std::uint8_t>> chw_to_hwc(std::span<const std::uint8_t> src, std::size_t c,
                                             std::size_t h, std::size_t w, std::size_t elem_size);

// The image turned by 180 degrees: row r is source row height - 1 - r, and
// column x of it source column width - 1 - x; channels keep their order.
ImageU8 flip_180(ImageView image);

// The ch x cw window whose top-left pixel is (top, left). Fails when the
// window does not lie inside the image.
Result<ImageU8> crop_window(ImageView image, std::size_t top, std::size_t left, std::size_t ch,
                            std::size_t cw);

// The centred ch x cw window: top row floor((h - ch) / 2), left column
// floor((w - cw) / 2). Fails when the window is larger than the image.
Result<ImageU8> crop_center(ImageView image, std::size_t ch, std::size_t cw);

// Side of a slice-crop window along an axis of n pixels: n * side rounded
// half away from zero (negative and NaN giving 0), then at least 1 and at
// most max(n, 1).
std::size_t slice_crop_side(std::size_t n, double side);

// The centred window of the given side fraction (slice-mode crop). An image
// with no rows or no columns fails with the zero-dimension message.
Result<ImageU8> slice_crop(ImageView image, double side);

// Channels 0, 1, 2 of every pixel become 2, 1, 0. Fails with
// "channel_order \"bgr\" needs a 3-channel image, got N channel(s)".
Result<ImageU8> swap_red_blue(ImageView image);

// How a resize reaches its target: stretch to it, cover it and cut the
// centre, or fit inside it on a zero border.
enum class ResizeFit : std::uint8_t { Stretch, Crop, Pad };

// Resizes the image to th x tw by the fit mode (the effective source being
// the centred fraction f of each axis when `zoom` is on). The result is
// nothing when it equals the input image (same size, same pixels).
Result<std::optional<ImageU8>> fit_resize(ImageView image, std::uint32_t th, std::uint32_t tw,
                                          std::string_view resample, double f, ResizeFit fit,
                                          bool zoom);

// The 256 values a byte maps to under normalisation into [min, max]: with
// min and max rounded to 32-bit floats, v / 255 * (max - min) + min in
// 32-bit floats, widened to 64 bits.
std::array<double, 256> normalize_table(double min, double max);

}  // namespace tovrel::adapters
