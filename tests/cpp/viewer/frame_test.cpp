/*
 * Checks how raw pixel buffers become RGB images and how those images are encoded and resized.
 * Conversion runs as a table of small buffers, while encoding and resizing mostly start from a
 * synthetic gradient whose pixels reveal swapped axes or rows. PNG output must decode to the same
 * image, whereas JPEG output is only held to a tolerance. The tests share no mutable state, so
 * they can run in any order.
 */
#include <turbojpeg.h>

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/viewer/encode.hpp"
#include "tovrel/viewer/rgb.hpp"

#include "test_support.hpp"

namespace tovrel::viewer {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct ConvertCase {
  const char* name;
  Bytes data;
  std::uint32_t width, height, channels;
  std::optional<Bytes> expected;  // RGB bytes, none when no image
};

class RgbFromHwc : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(RgbFromHwc, Converts) {
  const auto& c = GetParam();
  auto img = frame::rgb_from_hwc(c.data, c.width, c.height, c.channels);
  ASSERT_EQ(img.has_value(), c.expected.has_value());
  // Both sides are empty here, so going on would dereference two empty optionals.
  if (!img) return;
  EXPECT_EQ(img->width, c.width);
  EXPECT_EQ(img->height, c.height);
  EXPECT_EQ(img->data, *c.expected);
}

// Cubed, this is close to 2^96, so a byte count of width * height * channels wraps in 64 bits. The
// conversion must refuse it and not compare a wrapped count with the 3 bytes given.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// A buffer needs width * height * channels bytes: 2x1x3 needs 6, so 5 give no image, while a
// seventh byte is ignored. One channel is repeated three times, and from four channels up the
// first three are kept. Zero width is a valid image without bytes, not a failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, RgbFromHwc,
    ::testing::Values(
        ConvertCase{"rgb", {1, 2, 3, 4, 5, 6}, 2, 1, 3, Bytes{1, 2, 3, 4, 5, 6}},
        ConvertCase{
            "rgb_extra_bytes_ignored", {1, 2, 3, 4, 5, 6, 7}, 1, 2, 3, Bytes{1, 2, 3, 4, 5, 6}},
        ConvertCase{"grey", {7, 200}, 2, 1, 1, Bytes{7, 7, 7, 200, 200, 200}},
        ConvertCase{"rgba_drops_alpha", {1, 2, 3, 9, 4, 5, 6, 9}, 1, 2, 4, Bytes{1, 2, 3, 4, 5, 6}},
        ConvertCase{
            "five_channels", {1, 2, 3, 8, 9, 4, 5, 6, 8, 9}, 2, 1, 5, Bytes{1, 2, 3, 4, 5, 6}},
        ConvertCase{"two_channels", {1, 2, 3, 4}, 2, 1, 2, std::nullopt},
        ConvertCase{"zero_channels", {1, 2, 3}, 1, 1, 0, std::nullopt},
        ConvertCase{"short_buffer", {1, 2, 3, 4, 5}, 2, 1, 3, std::nullopt},
        ConvertCase{"byte_count_overflows", {1, 2, 3}, kMax, kMax, kMax, std::nullopt},
        ConvertCase{"empty_image", {}, 0, 5, 3, Bytes{}}),
    [](const auto& info) { return std::string(info.param.name); });

// Red grows with x and green with y, each from 0 to 255. At width 37, x = 1 gives 255 / 36 = 7 and
// x = 36 gives 255. The max() keeps a side of one pixel from dividing by zero.
RgbImage gradient(std::uint32_t w, std::uint32_t h) {
  RgbImage img{w, h, {}};
  img.data.resize(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.data.data() + (std::size_t{y} * w + x) * 3;
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(w - 1, 1u));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(h - 1, 1u));
      p[2] = 128;
    }
  }
  return img;
}

TEST(Encode, PngRoundTripsExactly) {
  const RgbImage img = gradient(37, 23);
  auto bytes = frame::encode(img, true, 0);
  ASSERT_TRUE(bytes);
  auto back = testing::decode_png(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, img);
}

// The header is read first because the pixel buffer must be sized before decompression. Pitch 0
// means rows without padding, matching the layout of RgbImage.
RgbImage decode_jpeg(const std::string& bytes) {
  tjhandle h = tjInitDecompress();
  int w = 0, hh = 0, sub = 0, cs = 0;
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  EXPECT_EQ(tjDecompressHeader3(h, p, bytes.size(), &w, &hh, &sub, &cs), 0);
  RgbImage img{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(hh), {}};
  img.data.resize(std::size_t(w) * hh * 3);
  EXPECT_EQ(tjDecompress2(h, p, bytes.size(), img.data.data(), w, 0, hh, TJPF_RGB, 0), 0);
  tjDestroy(h);
  return img;
}

TEST(Encode, JpegDecodesCloseToTheImageAndClampsQuality) {
  const RgbImage img = gradient(64, 48);
  auto q75 = frame::encode(img, false, 75);
  ASSERT_TRUE(q75);
  ASSERT_GE(q75->size(), 2u);
  // FF D8 is the marker that starts a JPEG stream.
  EXPECT_EQ(static_cast<unsigned char>((*q75)[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>((*q75)[1]), 0xD8);
  const RgbImage back = decode_jpeg(*q75);
  ASSERT_EQ(back.width, img.width);
  ASSERT_EQ(back.height, img.height);
  int worst = 0;
  for (std::size_t i = 0; i < img.data.size(); ++i)
    worst = std::max(worst, std::abs(int(img.data[i]) - back.data[i]));
  EXPECT_LE(worst, 24);
  // 0 counts as 1, anything above 100 as 100.
  EXPECT_EQ(frame::encode(img, false, 0), frame::encode(img, false, 1));
  EXPECT_EQ(frame::encode(img, false, 255), frame::encode(img, false, 100));
  // Without this check, an encoder that ignored quality altogether would pass the two equalities
  // above.
  EXPECT_NE(frame::encode(img, false, 1), frame::encode(img, false, 100));
}

TEST(Encode, PngFramesOverAMillionPixelsASide) {
  // The size a PNG header gives: bytes 16-23, big-endian width then height.
  const auto header_size = [](const std::string& png) {
    const auto byte = [&](std::size_t i) { return std::uint32_t(std::uint8_t(png.at(i))); };
    // 1,000,001 is stored as 00 0F 42 41: 983040 + 16896 + 65. Going through uint8_t first keeps
    // bytes above 127 from being sign-extended.
    const auto be32 = [&](std::size_t at) {
      return byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    };
    return std::pair{be32(16), be32(20)};
  };
  for (const auto& [w, h] : {std::pair{1'000'001u, 1u}, std::pair{1u, 1'000'001u}}) {
    const RgbImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, 7)};
    auto bytes = frame::encode(img, true, 0);
    ASSERT_TRUE(bytes) << w << "x" << h;
    EXPECT_EQ(header_size(*bytes), (std::pair{w, h}));
  }
}

TEST(Encode, EmptyImageGivesNothing) {
  EXPECT_FALSE(frame::encode(RgbImage{0, 4, {}}, true, 75));
  EXPECT_FALSE(frame::encode(RgbImage{4, 0, {}}, false, 75));
}

TEST(ResizeTriangle, SameSizeIsIdentityAndShrinkingAverages) {
  const RgbImage img = gradient(9, 7);
  EXPECT_EQ(frame::resize_triangle(img, 9, 7), img);
  // Two pixels into one: their mean.
  RgbImage pair{2, 1, {0, 100, 200, 100, 200, 0}};
  // Channel by channel: (0 + 100) / 2 = 50, (100 + 200) / 2 = 150, (200 + 0) / 2 = 100.
  EXPECT_EQ(frame::resize_triangle(pair, 1, 1).data, (std::vector<std::uint8_t>{50, 150, 100}));
  // A flat image stays flat at any size.
  RgbImage flat{13, 11, std::vector<std::uint8_t>(13 * 11 * 3, 77)};
  // The sizes shrink both sides, widen one while shrinking the other, and collapse to one pixel.
  // Filter weights that don't sum to one would move the value away from 77.
  for (auto [w, h] : {std::pair{5u, 4u}, std::pair{26u, 3u}, std::pair{1u, 1u}}) {
    const RgbImage out = frame::resize_triangle(flat, w, h);
    ASSERT_EQ(out.data.size(), std::size_t{w} * h * 3);
    for (auto v : out.data) ASSERT_EQ(v, 77);
  }
}

}  // namespace
}  // namespace tovrel::viewer
