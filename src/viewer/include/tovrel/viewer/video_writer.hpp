#pragma once
// The synchronous video writer: HWC frames to 8-bit I420, through the AV1
// encoder, into an MP4 file whose index is written when the recording ends.
//
// The file is written under a temporary name beside the target and renamed
// onto the target only when `finish` succeeds, so a failed or abandoned
// recording never leaves a half-written file under the target's name; a
// recording over an existing file keeps that file's permission bits. A
// target that is a symbolic link stays one: the file it names (followed as
// opening the path would) gets the recording. A target that is neither a
// file nor a folder (a device, a pipe) is written in place.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovrel/viewer/av1_encoder.hpp"
#include "tovrel/viewer/error.hpp"
#include "tovrel/viewer/mp4.hpp"

namespace tovrel::viewer::record {

/// The result of a finished recording: the number of frames and the encoded
/// (even) size.
struct Stats {
  std::uint32_t frames = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Stats&) const = default;
};

/// Fills the I420 planes from an RGB image (3 bytes per pixel, rows of
/// `width` pixels) with the BT.601 limited-range integer formulas: Y is
/// ((66R + 129G + 25B + 128) >> 8) + 16 over the even-sized area; U and V come
/// from the average of each 2×2 block. An odd last row or column is not used.
/// `y` holds (width & ~1) × (height & ~1) bytes, `u` and `v` (width / 2) ×
/// (height / 2) bytes each.
void rgb_to_i420(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                 std::span<std::uint8_t> y, std::span<std::uint8_t> u, std::span<std::uint8_t> v);

/// Makes the encoder for a recording; replaceable in tests.
using EncoderFactory =
    std::function<tl::expected<std::unique_ptr<Av1Encoder>, Error>(const EncoderConfig&)>;

/// Records the frames of one camera as AV1 in MP4. Single-threaded; see
/// ThreadedVideoWriter for the encoder-thread form.
class VideoWriter {
 public:
  /// Checks the size (at least 2 and below 65536 per side), makes the encoder
  /// and creates the file (under its temporary name) with the `ftyp` box and
  /// the `mdat` header. A size or encoder failure creates no file.
  static tl::expected<VideoWriter, Error> create(std::string_view path, std::uint32_t width,
                                                 std::uint32_t height, std::uint32_t fps,
                                                 std::uint8_t quality);
  /// As `create`, with the encoder made by `make_encoder`.
  static tl::expected<VideoWriter, Error> create_with(std::string_view path, std::uint32_t width,
                                                      std::uint32_t height, std::uint32_t fps,
                                                      std::uint8_t quality,
                                                      const EncoderFactory& make_encoder);

  VideoWriter(VideoWriter&&) noexcept;
  VideoWriter& operator=(VideoWriter&&) noexcept;
  /// A writer released unfinished removes its temporary file.
  ~VideoWriter();

  /// Encodes one HWC frame (1, 3 or 4 channels, rows from the top, at the
  /// size given at creation; bytes beyond the image are ignored) and writes
  /// the packets that are ready.
  tl::expected<void, Error> push(std::span<const std::uint8_t> data, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t channels);

  /// Writes the packets the encoder has ready; with `flush`, waits (boundedly)
  /// for the encoder to report the end of the stream.
  tl::expected<void, Error> drain(bool flush);

  /// Ends the stream, writes the index, patches the media size and moves the
  /// file onto the target path. The writer is consumed whatever the outcome.
  tl::expected<Stats, Error> finish() &&;

  /// The path given at creation.
  const std::string& path() const;
  /// Where the file is written until `finish` moves it to `path()`.
  const std::string& temp_path() const;

 private:
  struct Impl;
  explicit VideoWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovrel::viewer::record
