/*
 * Checks byte by byte what surrounds the AV1 samples in a recorded MP4: the fixed head of the
 * file, and the moov index that says where the samples lie. The first test compares small boxes
 * with literal bytes. The second builds one index per parameter set, splits it with the helpers of
 * box_reader.hpp and reads fields at fixed offsets from a box's body, the first byte after its
 * header. The two must agree on one number: the head ends at offset 48, and the index has to name
 * 48 as the start of the sample data.
 */
#include <gtest/gtest.h>

#include "tovrel/viewer/mp4.hpp"

#include "box_reader.hpp"

namespace tovrel::viewer::record {
namespace {

using testing::be16;
using testing::be32;
using testing::be64;
using testing::find;
using testing::read_boxes;
using testing::types;
using Bytes = std::vector<std::uint8_t>;

// Taking unsigned lets character literals and numbers share one list without a narrowing error.
// Each value is then cut to its low byte, so entries must stay below 256.
Bytes bytes_of(std::initializer_list<unsigned> v) { return Bytes(v.begin(), v.end()); }

TEST(Mp4, FixedHeadOfTheFile) {
  const auto ftyp = ftyp_box();
  EXPECT_EQ(
      Bytes(ftyp.begin(), ftyp.end()),
      bytes_of({0,   0,   0,   32,  'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0,   0,   2,   0,
                'i', 's', 'o', 'm', 'i', 's', 'o', '2', 'a', 'v', '0', '1', 'm', 'p', '4', '1'}));
  const auto mdat = mdat_header(0x0102030405060708ull);
  EXPECT_EQ(Bytes(mdat.begin(), mdat.end()),
            bytes_of({0, 0, 0, 1, 'm', 'd', 'a', 't', 1, 2, 3, 4, 5, 6, 7, 8}));
  // A 32-bit size of 1 says that the real size follows the type as 64 bits. That field starts 8
  // bytes into mdat, at 32 + 8 = 40, and the payload at 32 + 16 = 48.
  EXPECT_EQ(kMdatLargeSizeOffset, 40u);
  EXPECT_EQ(kPayloadOffset, 48u);

  Bytes m;
  matrix(m);
  // The identity matrix in nine words: 1.0 is 0x00010000 in the first two diagonal places, but
  // 0x40000000 in the last, which has 30 fraction bits instead of 16.
  EXPECT_EQ(m, bytes_of({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0, 0, 1,
                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0}));
}

struct MoovCase {
  std::vector<Sample> samples;
  std::uint32_t fps;
  // Lists by hand the samples flagged true, so both must change together: true, false, true, false
  // gives {1, 3}.
  std::vector<std::uint32_t> keys;  // 1-based
};

class MoovTest : public ::testing::TestWithParam<MoovCase> {};

TEST_P(MoovTest, IndexDescribesTheSamples) {
  const MoovCase& c = GetParam();
  const Bytes av1c = bytes_of({0x81, 0x1F, 0x0C, 0x00});
  const Bytes moov = moov_box(TrackDescription{c.samples, 640, 480, c.fps, av1c});
  const std::uint32_t n = static_cast<std::uint32_t>(c.samples.size());
  const std::uint32_t k = static_cast<std::uint32_t>(c.keys.size());
  // The size grows only by a 4-byte stsz entry per sample and a 4-byte stss entry per key: 4
  // samples with 2 keys give 642.
  ASSERT_EQ(moov.size(), 618u + 4 * n + 4 * k);

  auto top = read_boxes(moov, 0, moov.size());
  ASSERT_TRUE(top);
  ASSERT_EQ(types(*top), std::vector<std::string>{"moov"});
  const Bytes& b = moov;
  // A missing box is recorded as a failure and replaced by a default Box, because the ASSERT
  // macros cannot be used in a lambda that returns a value.
  auto at = [&](std::vector<std::string> path) {
    auto box = find(b, *top, path);
    EXPECT_TRUE(box) << path.back();
    return box.value_or(testing::Box{});
  };
  EXPECT_EQ(types(testing::children(b, at({"moov"}))), (std::vector<std::string>{"mvhd", "trak"}));
  EXPECT_EQ(types(testing::children(b, at({"moov", "trak"}))),
            (std::vector<std::string>{"tkhd", "mdia"}));
  EXPECT_EQ(types(testing::children(b, at({"moov", "trak", "mdia"}))),
            (std::vector<std::string>{"mdhd", "hdlr", "minf"}));
  EXPECT_EQ(types(testing::children(b, at({"moov", "trak", "mdia", "minf"}))),
            (std::vector<std::string>{"vmhd", "dinf", "stbl"}));
  const std::vector<std::string> stbl{"moov", "trak", "mdia", "minf", "stbl"};
  EXPECT_EQ(types(testing::children(b, at(stbl))),
            (std::vector<std::string>{"stsd", "stts", "stsc", "stsz", "co64", "stss"}));

  const auto mvhd = at({"moov", "mvhd"});
  EXPECT_EQ(mvhd.size, 108u);
  EXPECT_EQ(be32(b, mvhd.body + 12), c.fps);  // time scale
  EXPECT_EQ(be32(b, mvhd.body + 16), n);      // duration
  EXPECT_EQ(be32(b, mvhd.body + 20), 0x00010000u);
  EXPECT_EQ(be16(b, mvhd.body + 24), 0x0100u);
  EXPECT_EQ(be32(b, mvhd.body + 96), 2u);  // next track id

  const auto tkhd = at({"moov", "trak", "tkhd"});
  EXPECT_EQ(tkhd.size, 92u);
  EXPECT_EQ(be32(b, tkhd.body), 7u);  // version 0, flags 7
  EXPECT_EQ(be32(b, tkhd.body + 12), 1u);
  EXPECT_EQ(be32(b, tkhd.body + 20), n);
  EXPECT_EQ(be32(b, tkhd.body + 76), 640u << 16);
  EXPECT_EQ(be32(b, tkhd.body + 80), 480u << 16);

  const auto mdhd = at({"moov", "trak", "mdia", "mdhd"});
  EXPECT_EQ(be32(b, mdhd.body + 12), c.fps);
  EXPECT_EQ(be32(b, mdhd.body + 16), n);
  EXPECT_EQ(be16(b, mdhd.body + 20), 0x55C4u);

  const auto hdlr = at({"moov", "trak", "mdia", "hdlr"});
  EXPECT_EQ(std::string(b.begin() + hdlr.body + 8, b.begin() + hdlr.body + 12), "vide");
  // The explicit length 13 keeps the closing NUL, which a string built from the plain literal
  // would lose.
  EXPECT_EQ(std::string(b.begin() + hdlr.body + 24, b.begin() + hdlr.end()),
            std::string("VideoHandler\0", 13));

  EXPECT_EQ(be32(b, at({"moov", "trak", "mdia", "minf", "vmhd"}).body), 1u);
  const auto url = at({"moov", "trak", "mdia", "minf", "dinf", "dref", "url "});
  EXPECT_EQ(url.size, 12u);
  EXPECT_EQ(be32(b, url.body), 1u);

  auto in_stbl = [&](std::vector<std::string> rest) {
    std::vector<std::string> path = stbl;
    path.insert(path.end(), rest.begin(), rest.end());
    return at(path);
  };
  const auto av01 = in_stbl({"stsd", "av01"});
  EXPECT_EQ(be16(b, av01.body + 6), 1u);
  EXPECT_EQ(be16(b, av01.body + 24), 640u);
  EXPECT_EQ(be16(b, av01.body + 26), 480u);
  EXPECT_EQ(be32(b, av01.body + 28), 0x00480000u);
  EXPECT_EQ(be16(b, av01.body + 40), 1u);
  EXPECT_EQ(be16(b, av01.body + 74), 0x0018u);
  EXPECT_EQ(be16(b, av01.body + 76), 0xFFFFu);
  // The child boxes of av01 start after 78 bytes of fixed fields, which have to be skipped.
  EXPECT_EQ(types(testing::children(b, av01, 78)), (std::vector<std::string>{"av1C", "colr"}));
  const auto av1c_box = in_stbl({"stsd", "av01", "av1C"});
  EXPECT_EQ(Bytes(b.begin() + av1c_box.body, b.begin() + av1c_box.end()), av1c);
  const auto colr = in_stbl({"stsd", "av01", "colr"});
  EXPECT_EQ(Bytes(b.begin() + colr.body, b.begin() + colr.end()),
            bytes_of({'n', 'c', 'l', 'x', 0, 6, 0, 6, 0, 6, 0}));

  const auto stts = in_stbl({"stts"});
  EXPECT_EQ(Bytes(b.begin() + stts.body, b.begin() + stts.end()),
            bytes_of({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, static_cast<unsigned>(n), 0, 0, 0, 1}));
  const auto stsc = in_stbl({"stsc"});
  EXPECT_EQ(be32(b, stsc.body + 4), 1u);
  EXPECT_EQ(be32(b, stsc.body + 8), 1u);
  // All samples form one chunk, so a single co64 offset is enough and a reader adds up sizes: in
  // the second case sample 3 starts at 48 + 500 + 20 = 568.
  EXPECT_EQ(be32(b, stsc.body + 12), n);
  EXPECT_EQ(be32(b, stsc.body + 16), 1u);
  const auto stsz = in_stbl({"stsz"});
  EXPECT_EQ(be32(b, stsz.body + 4), 0u);
  EXPECT_EQ(be32(b, stsz.body + 8), n);
  for (std::uint32_t i = 0; i < n; ++i)
    EXPECT_EQ(be32(b, stsz.body + 12 + 4 * i), c.samples[i].size);
  const auto co64 = in_stbl({"co64"});
  EXPECT_EQ(be32(b, co64.body + 4), 1u);
  EXPECT_EQ(be64(b, co64.body + 8), 48u);
  const auto stss = in_stbl({"stss"});
  EXPECT_EQ(be32(b, stss.body + 4), k);
  for (std::uint32_t i = 0; i < k; ++i) EXPECT_EQ(be32(b, stss.body + 8 + 4 * i), c.keys[i]);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, MoovTest,
    ::testing::Values(MoovCase{{{1234, true}}, 30, {1}},
                      MoovCase{{{500, true}, {20, false}, {700, true}, {9, false}}, 1, {1, 3}},
                      MoovCase{{{7, true}, {8, false}, {9, false}}, 60, {1}}));

}  // namespace
}  // namespace tovrel::viewer::record
