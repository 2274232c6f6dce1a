/*
 * Builds the parts of an MP4 file that surround the encoded pictures of one AV1 track: the file
 * type box, the header of the media data box and the movie index. BoxBuffer appends big-endian
 * fields to a byte vector; a box is opened with a blank size, filled, and closed by patching that
 * size, so nested boxes must close innermost first. moov_box needs the complete sample list,
 * because the counts, durations and tables all come from it. The index describes one chunk of
 * samples lying back to back from kPayloadOffset, so the media bytes must be written in that same
 * order.
 */
#include "tovrel/viewer/mp4.hpp"

#include <cassert>

namespace tovrel::viewer::record {

namespace {

// Most significant byte first, as MP4 requires on every host: 0x00010000 becomes 00 01 00 00. The
// caller provides room for four bytes.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void put_u64(std::uint8_t* p, std::uint64_t v) {
  put_u32(p, static_cast<std::uint32_t>(v >> 32));
  put_u32(p + 4, static_cast<std::uint32_t>(v));
}

// Packed ISO-639-2 "und".
constexpr std::uint16_t kLanguageUnd = 0x55C4;

}  // namespace

// ---- BoxBuffer

std::size_t BoxBuffer::begin(std::string_view type) {
  // An offset rather than a pointer, since the vector may reallocate as the box grows.
  const std::size_t start = out_.size();
  u32(0);
  fourcc(type);
  return start;
}

std::size_t BoxBuffer::begin_full(std::string_view type, std::uint32_t flags) {
  const std::size_t start = begin(type);
  // The mask keeps flags out of the top byte, which holds the version.
  u32(flags & 0x00FFFFFFu);  // version 0, then the flags
  return start;
}

// The size runs from the box's first byte to the current end of the buffer, its own header
// included, so call this before appending anything that belongs after the box. An empty "url "
// full box gets 4 + 4 + 4 = 12.
void BoxBuffer::end(std::size_t start) {
  put_u32(out_.data() + start, static_cast<std::uint32_t>(out_.size() - start));
}

void BoxBuffer::u16(std::uint16_t v) {
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
  out_.push_back(static_cast<std::uint8_t>(v));
}

void BoxBuffer::u32(std::uint32_t v) {
  const std::size_t at = out_.size();
  out_.resize(at + 4);
  put_u32(out_.data() + at, v);
}

void BoxBuffer::u64(std::uint64_t v) {
  const std::size_t at = out_.size();
  out_.resize(at + 8);
  put_u64(out_.data() + at, v);
}

void BoxBuffer::fourcc(std::string_view type) {
  // Any other length would shift every field that follows.
  assert(type.size() == 4);
  out_.insert(out_.end(), type.begin(), type.end());
}

// ---- fixed parts

void matrix(std::vector<std::uint8_t>& out) {
  BoxBuffer b(out);
  // The identity transform: the first two diagonal entries are 16.16 fixed point, the last is
  // 2.30, so 0x40000000 is also 1.0.
  for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) b.u32(v);
}

std::array<std::uint8_t, kFtypSize> ftyp_box() {
  std::vector<std::uint8_t> out;
  BoxBuffer b(out);
  const std::size_t box = b.begin("ftyp");
  b.fourcc("isom");
  b.u32(512);
  for (std::string_view brand : {"isom", "iso2", "av01", "mp41"}) b.fourcc(brand);
  b.end(box);
  std::array<std::uint8_t, kFtypSize> bytes{};
  // The box takes 8 + 4 + 4 + 4 * 4 = 32 bytes; kFtypSize has to change together with the brand
  // list.
  assert(out.size() == bytes.size());
  std::copy(out.begin(), out.end(), bytes.begin());
  return bytes;
}

std::array<std::uint8_t, kMdatHeaderSize> mdat_header(std::uint64_t large_size) {
  std::array<std::uint8_t, kMdatHeaderSize> bytes{};
  // A 32-bit size of 1 tells readers that the real size follows the type as 64 bits. That size
  // counts these 16 header bytes too, so large_size must include them.
  put_u32(bytes.data(), 1);
  bytes[4] = 'm';
  bytes[5] = 'd';
  bytes[6] = 'a';
  bytes[7] = 't';
  put_u64(bytes.data() + 8, large_size);
  return bytes;
}

// ---- moov

namespace {

// `b` must write into `out`: matrix appends through a second BoxBuffer over the same vector, and
// the fields would otherwise land apart.
void mvhd(BoxBuffer& b, std::vector<std::uint8_t>& out, const TrackDescription& t,
          std::uint32_t n) {
  const std::size_t box = b.begin_full("mvhd", 0);
  b.u32(0);  // creation time
  b.u32(0);  // modification time
  // With fps ticks per second and one tick per sample, the duration equals the sample count: 90
  // samples at 30 fps last 3 seconds.
  b.u32(t.fps);
  b.u32(n);
  b.u32(0x00010000);  // rate 1.0
  b.u16(0x0100);      // volume 1.0
  b.zeros(10);
  matrix(out);
  b.zeros(24);  // pre-defined
  b.u32(2);     // next track id
  b.end(box);
}

void tkhd(BoxBuffer& b, std::vector<std::uint8_t>& out, const TrackDescription& t,
          std::uint32_t n) {
  const std::size_t box = b.begin_full("tkhd", 7);  // enabled, in movie, in preview
  b.u32(0);
  b.u32(0);
  b.u32(1);  // track id
  b.zeros(4);
  // Counted in the movie's time scale from mvhd, which is also fps.
  b.u32(n);
  b.zeros(8);
  b.u16(0);  // layer
  b.u16(0);  // alternate group
  b.u16(0);  // volume
  b.zeros(2);
  matrix(out);
  // 16.16 fixed point: 640 is stored as 0x02800000. Sizes must stay below 65536, here and in the
  // 16-bit fields of stsd.
  b.u32(t.width << 16);
  b.u32(t.height << 16);
  b.end(box);
}

void stsd(BoxBuffer& b, const TrackDescription& t) {
  const std::size_t box = b.begin_full("stsd", 0);
  b.u32(1);
  const std::size_t entry = b.begin("av01");
  b.zeros(6);
  b.u16(1);  // data reference index
  b.zeros(16);
  b.u16(static_cast<std::uint16_t>(t.width));
  b.u16(static_cast<std::uint16_t>(t.height));
  b.u32(0x00480000);  // 72 dpi
  b.u32(0x00480000);
  b.u32(0);
  b.u16(1);     // frame count
  b.zeros(32);  // compressor name
  b.u16(0x0018);
  b.u16(0xFFFF);
  const std::size_t av1c = b.begin("av1C");
  b.bytes(t.av1_config);
  b.end(av1c);
  const std::size_t colr = b.begin("colr");
  b.fourcc("nclx");
  // These values must describe the pictures given to the encoder; a mismatch shows as shifted
  // colours in players that follow this box.
  b.u16(6);  // colour primaries: BT.601 525
  b.u16(6);  // transfer characteristics: BT.601
  b.u16(6);  // matrix coefficients: BT.601
  b.u8(0);   // limited range
  b.end(colr);
  b.end(entry);
  b.end(box);
}

void stbl(BoxBuffer& b, const TrackDescription& t, std::uint32_t n) {
  const std::size_t box = b.begin("stbl");
  stsd(b, t);

  std::size_t sub = b.begin_full("stts", 0);
  // A single run: n samples of one tick each.
  b.u32(1);
  b.u32(n);
  b.u32(1);
  b.end(sub);

  sub = b.begin_full("stsc", 0);
  b.u32(1);
  b.u32(1);  // first chunk
  b.u32(n);  // samples per chunk
  b.u32(1);  // sample description index
  b.end(sub);

  sub = b.begin_full("stsz", 0);
  // Zero means that sizes differ and a table with one entry per sample follows.
  b.u32(0);
  b.u32(n);
  for (const Sample& s : t.samples) b.u32(s.size);
  b.end(sub);

  sub = b.begin_full("co64", 0);
  b.u32(1);
  b.u64(kPayloadOffset);
  b.end(sub);

  // Counted beforehand because the count precedes the list. Sample numbers start at 1, so key
  // frames at indexes 0 and 30 are listed as 1 and 31.
  std::uint32_t keys = 0;
  for (const Sample& s : t.samples) keys += s.key ? 1 : 0;
  sub = b.begin_full("stss", 0);
  b.u32(keys);
  std::uint32_t number = 1;
  for (const Sample& s : t.samples) {
    if (s.key) b.u32(number);
    ++number;
  }
  b.end(sub);

  b.end(box);
}

}  // namespace

std::vector<std::uint8_t> moov_box(const TrackDescription& t) {
  const auto n = static_cast<std::uint32_t>(t.samples.size());
  std::vector<std::uint8_t> out;
  // Per sample, four bytes for its size and up to four for its key frame number; the rest is room
  // for the fixed boxes.
  out.reserve(1024 + 8 * t.samples.size());
  BoxBuffer b(out);
  const std::size_t moov = b.begin("moov");
  mvhd(b, out, t, n);

  const std::size_t trak = b.begin("trak");
  tkhd(b, out, t, n);
  const std::size_t mdia = b.begin("mdia");

  std::size_t sub = b.begin_full("mdhd", 0);
  b.u32(0);
  b.u32(0);
  // The same scale as mvhd, so n is the duration here as well.
  b.u32(t.fps);
  b.u32(n);
  b.u16(kLanguageUnd);
  b.u16(0);
  b.end(sub);

  sub = b.begin_full("hdlr", 0);
  b.u32(0);
  b.fourcc("vide");
  b.zeros(12);
  constexpr std::string_view kName("VideoHandler", 13);  // with its terminating zero
  b.bytes({reinterpret_cast<const std::uint8_t*>(kName.data()), kName.size()});
  b.end(sub);

  const std::size_t minf = b.begin("minf");
  sub = b.begin_full("vmhd", 1);
  b.zeros(8);  // graphics mode and three colour components
  b.end(sub);

  const std::size_t dinf = b.begin("dinf");
  const std::size_t dref = b.begin_full("dref", 0);
  b.u32(1);
  sub = b.begin_full("url ", 1);  // the media is in this file
  b.end(sub);
  b.end(dref);
  b.end(dinf);

  stbl(b, t, n);
  b.end(minf);
  b.end(mdia);
  b.end(trak);
  b.end(moov);
  return out;
}

}  // namespace tovrel::viewer::record
