#pragma once
// The MP4 container of a recording, written box by box: a fixed `ftyp`, an
// `mdat` whose 64-bit size is patched once the payload is known, and the
// `moov` index of one AV1 video track written behind the samples.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tovrel::viewer::record {

/// One encoded sample (an AV1 temporal unit): its size and whether it is a key frame.
struct Sample {
  std::uint32_t size = 0;
  bool key = false;
  bool operator==(const Sample&) const = default;
};

/// Byte offsets of the fixed head of the file.
inline constexpr std::uint64_t kFtypSize = 32;
inline constexpr std::uint64_t kMdatHeaderSize = 16;
/// Where the 64-bit `mdat` size lives (after its size field 1 and "mdat").
inline constexpr std::uint64_t kMdatLargeSizeOffset = kFtypSize + 8;
/// Where the first sample starts; also the track's only chunk offset.
inline constexpr std::uint64_t kPayloadOffset = kFtypSize + kMdatHeaderSize;

/// Big-endian byte buffer with nested boxes: `begin` writes a placeholder
/// size and the type, `end` patches the size of the box begun at that offset.
class BoxBuffer {
 public:
  explicit BoxBuffer(std::vector<std::uint8_t>& out) : out_(out) {}

  std::size_t begin(std::string_view type);
  /// A full box: the header, version 0 and the three flag bytes.
  std::size_t begin_full(std::string_view type, std::uint32_t flags);
  void end(std::size_t start);

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void fourcc(std::string_view type);
  void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
  void bytes(std::span<const std::uint8_t> data) {
    out_.insert(out_.end(), data.begin(), data.end());
  }

 private:
  std::vector<std::uint8_t>& out_;
};

/// Appends the unit transformation matrix (nine 32-bit values).
void matrix(std::vector<std::uint8_t>& out);

/// The 32-byte `ftyp` box: brand "isom", minor version 512, compatible
/// brands isom, iso2, av01, mp41.
std::array<std::uint8_t, kFtypSize> ftyp_box();

/// The 16-byte `mdat` header: size field 1, "mdat", then the 64-bit size.
std::array<std::uint8_t, kMdatHeaderSize> mdat_header(std::uint64_t large_size);

/// What the index describes: the samples in decoding order, the encoded (even)
/// size, the frame rate (one tick of the time scale per sample) and the
/// encoder's codec configuration record.
struct TrackDescription {
  std::span<const Sample> samples;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 1;
  std::span<const std::uint8_t> av1_config;
};

/// The whole `moov` box of the recording.
std::vector<std::uint8_t> moov_box(const TrackDescription& track);

}  // namespace tovrel::viewer::record
