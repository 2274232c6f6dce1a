// Image codecs of the image pipeline: PNG (libpng) and JPEG (TurboJPEG)
// decoding, recognised by their leading bytes, and the JPEG round trip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tovrel/adapters/apply/image_buffer.hpp"

namespace tovrel::adapters {

// The most bytes a decoded picture may hold (height x width x channels):
// 1 GiB, a 16384 x 16384 picture with alpha. Larger pictures are refused from
// their header, before their pixels are decoded.
inline constexpr std::size_t kMaxDecodedImageBytes = std::size_t{1} << 30;

enum class ImageFormat : std::uint8_t { Png, Jpeg, Unknown };

// The format named by the leading bytes (the PNG signature, or FF D8 FF).
ImageFormat sniff_image_format(std::span<const std::uint8_t> bytes);

// Decodes PNG or JPEG bytes into an 8-bit image that keeps the picture's
// channels: grey 1, grey with alpha 2, colour 3, colour with alpha 4. PNG
// palettes become colour (with alpha when the palette has transparency),
// transparency chunks of grey and colour pictures become an alpha channel,
// grey below 8 bits is scaled to 8 bits and 16-bit samples are scaled to 8
// bits with rounding. Fails with "could not decode image bytes: <reason>"; a
// picture larger than kMaxDecodedImageBytes fails with the reason "a HxW
// picture with C channel(s) exceeds the decoded size limit of N bytes", and a
// progressive JPEG of more than 500 scans with the codec's reason.
Result<ImageU8> decode_image(std::span<const std::uint8_t> bytes);

// The two decoders alone; their failures are the bare reason.
Result<ImageU8> decode_png(std::span<const std::uint8_t> bytes);
Result<ImageU8> decode_jpeg(std::span<const std::uint8_t> bytes);

// Encodes a 3-channel image as a baseline JPEG at quality 1 to 100 with 4:2:0
// chroma subsampling. Failures are the bare reason.
Result<std::vector<std::uint8_t>> encode_jpeg_rgb(ImageView image, int quality);

// Decodes a JPEG into 8-bit RGB. Failures are the bare reason.
Result<ImageU8> decode_jpeg_rgb(std::span<const std::uint8_t> bytes);

// The image after a JPEG encode at the given quality and a decode back to RGB.
// Fails with "jpeg_quality needs a 3-channel image, got N channel(s)",
// "jpeg_quality cannot encode a HxW frame; JPEG dimensions are 16-bit",
// "could not jpeg-encode the image: <reason>" or
// "could not decode the jpeg image: <reason>".
Result<ImageU8> jpeg_roundtrip(ImageView image, int quality);

}  // namespace tovrel::adapters
