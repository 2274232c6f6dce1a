// PNG and JPEG decoding of pictures written by an independent encoder (see
// fixtures/make_image_fixtures.py), and the JPEG round trip.
#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/adapters/apply/image_codec.hpp"

namespace tovrel::adapters::image_codec_test {
namespace {

std::vector<std::uint8_t> read_fixture(const std::string& name) {
  std::ifstream f(std::string(TOVREL_IMAGE_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

double mean_abs_error(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  double sum = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return a.empty() ? 0.0 : sum / static_cast<double>(a.size());
}

struct Fixture {
  const char* name;
  std::size_t h, w, c;
  double max_mean_error;  // 0: exact
};

const Fixture kFixtures[] = {
    {"rgb8", 9, 13, 3, 0},
    {"rgba8", 9, 13, 4, 0},
    {"grey8", 9, 13, 1, 0},
    {"greyalpha8", 9, 13, 2, 0},
    {"palette", 9, 13, 3, 0},
    {"palette_trns", 9, 13, 4, 0},
    {"grey1", 9, 13, 1, 0},
    {"rgb_trns", 9, 13, 4, 0},
    {"grey16", 9, 13, 1, 0},
    {"rgb16", 9, 13, 3, 0},
    {"rgba16", 9, 13, 4, 0},
    {"rgb_q95.jpg", 24, 32, 3, 2.0},
    {"grey_q95.jpg", 24, 32, 1, 2.0},
    {"rgb_progressive.jpg", 24, 32, 3, 2.0},
};

class DecodeFixture : public ::testing::TestWithParam<Fixture> {};

TEST_P(DecodeFixture, DecodesToTheExpectedPixels) {
  const Fixture f = GetParam();
  std::string file = f.name;
  std::string stem = file;
  if (file.find('.') == std::string::npos) {
    file += ".png";
  } else {
    stem = file.substr(0, file.find('.'));
  }
  const auto bytes = read_fixture(file);
  const auto want = read_fixture(stem + ".raw");
  auto img = decode_image(bytes);
  ASSERT_TRUE(img.has_value()) << img.error();
  EXPECT_EQ(img->height, f.h);
  EXPECT_EQ(img->width, f.w);
  EXPECT_EQ(img->channels, f.c);
  if (f.max_mean_error == 0) {
    EXPECT_EQ(img->data, want);
  } else {
    EXPECT_LE(mean_abs_error(img->data, want), f.max_mean_error);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeFixture, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             if (ch == '.') ch = '_';
                           }
                           return n;
                         });

TEST(ImageDecode, FormatIsRecognisedByItsLeadingBytes) {
  EXPECT_EQ(sniff_image_format(read_fixture("rgb8.png")), ImageFormat::Png);
  EXPECT_EQ(sniff_image_format(read_fixture("rgb_q95.jpg")), ImageFormat::Jpeg);
  const std::vector<std::uint8_t> gif{'G', 'I', 'F', '8', '9', 'a'};
  EXPECT_EQ(sniff_image_format(gif), ImageFormat::Unknown);
  EXPECT_EQ(sniff_image_format({}), ImageFormat::Unknown);
}

TEST(ImageDecode, BrokenInputFailsWithTheDecodeMessage) {
  const std::string prefix = "could not decode image bytes: ";
  auto png = read_fixture("rgb8.png");
  auto jpg = read_fixture("rgb_q95.jpg");
  std::vector<std::vector<std::uint8_t>> broken;
  broken.push_back({});                                                        // empty
  broken.push_back({'G', 'I', 'F', '8', '9', 'a', 0, 0});                      // unknown format
  broken.push_back(std::vector<std::uint8_t>(png.begin(), png.begin() + 8));   // signature only
  broken.push_back(std::vector<std::uint8_t>(png.begin(), png.begin() + 40));  // cut in the data
  broken.push_back(std::vector<std::uint8_t>(jpg.begin(), jpg.begin() + 3));   // magic only
  broken.push_back(std::vector<std::uint8_t>(jpg.begin(), jpg.end() - 300));   // cut in the scan
  auto bad_crc = png;
  bad_crc[20] ^= 0xff;  // inside IHDR
  broken.push_back(bad_crc);
  for (std::size_t i = 0; i < broken.size(); ++i) {
    auto r = decode_image(broken[i]);
    ASSERT_FALSE(r.has_value()) << "case " << i;
    EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << r.error();
    EXPECT_GT(r.error().message.size(), prefix.size()) << "case " << i;
  }
  EXPECT_EQ(decode_image(broken[1]).error(),
            prefix + "the image format could not be recognised (expected PNG or JPEG)");
  // A PNG that stops short fails where its reader runs out of bytes.
  EXPECT_EQ(decode_image(broken[2]).error(), prefix + "unexpected end of PNG data");
  EXPECT_EQ(decode_image(broken[3]).error(), prefix + "unexpected end of PNG data");
}

// The bytes with a big-endian `value` of `width` bytes written at `at`.
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> bytes, std::size_t at,
                                  std::uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i, value >>= 8)
    bytes[at + static_cast<std::size_t>(i)] = value & 0xff;
  return bytes;
}

// A PNG whose header declares `h` x `w` pixels; the header's checksum is
// recomputed, so only the pixel data is short.
std::vector<std::uint8_t> png_claiming(std::uint32_t h, std::uint32_t w) {
  auto png = patched(patched(read_fixture("rgb8.png"), 16, w, 4), 20, h, 4);
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 12; i < 29; ++i) {  // chunk type and IHDR data
    crc ^= png[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return patched(std::move(png), 29, ~crc, 4);
}

// A JPEG whose frame header declares `h` x `w` pixels.
std::vector<std::uint8_t> jpeg_claiming(std::uint16_t h, std::uint16_t w) {
  auto jpg = read_fixture("rgb_q95.jpg");
  for (std::size_t i = 2; i + 8 < jpg.size(); ++i) {
    if (jpg[i] == 0xff && jpg[i + 1] == 0xc0)
      return patched(patched(jpg, i + 5, h, 2), i + 7, w, 2);
  }
  ADD_FAILURE() << "no baseline frame header in the fixture";
  return jpg;
}

// A few header bytes can declare a picture of many gigabytes: such pictures
// are refused before any pixel memory is taken, naming the limit.
TEST(ImageDecode, PicturesBeyondTheSizeLimitAreRefusedFromTheirHeader) {
  ASSERT_EQ(kMaxDecodedImageBytes, std::size_t{1} << 30);
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* reason;
  };
  const Case cases[] = {
      {png_claiming(1000000, 1000000),
       "a 1000000x1000000 picture with 3 channel(s) exceeds the decoded size limit of "
       "1073741824 bytes"},
      {png_claiming(60000, 60000),
       "a 60000x60000 picture with 3 channel(s) exceeds the decoded size limit of 1073741824 "
       "bytes"},
      {png_claiming(18919, 18919),  // just over the limit (18918 is within it)
       "a 18919x18919 picture with 3 channel(s) exceeds the decoded size limit of 1073741824 "
       "bytes"},
      {jpeg_claiming(65500, 65500),
       "a 65500x65500 picture with 3 channel(s) exceeds the decoded size limit of 1073741824 "
       "bytes"},
  };
  for (const auto& c : cases) {
    auto r = decode_image(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string("could not decode image bytes: ") + c.reason);
  }
  // The same patching at a size within the limit only finds the data short.
  auto small = decode_image(png_claiming(20, 20));
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().message.find("limit"), std::string::npos) << small.error();
  auto small_jpeg = decode_image(jpeg_claiming(40, 40));
  ASSERT_FALSE(small_jpeg.has_value());
  EXPECT_EQ(small_jpeg.error().message.find("limit"), std::string::npos) << small_jpeg.error();
}

// A progressive 8 x 8 grey JPEG of one block whose every coefficient is 0
// (the picture is 128 throughout), sent as the DC scans and, for each of the
// first `bands` AC coefficients, eleven scans: the first pass and ten
// refinements. Each scan's data is one bit, a 0 (the table's only code),
// padded with ones.
std::vector<std::uint8_t> progressive_jpeg(int bands) {
  std::vector<std::uint8_t> out{0xff, 0xd8};
  auto segment = [&](std::uint8_t marker, std::vector<std::uint8_t> body) {
    const std::size_t len = body.size() + 2;
    out.insert(out.end(), {0xff, marker, static_cast<std::uint8_t>(len >> 8),
                           static_cast<std::uint8_t>(len & 0xff)});
    out.insert(out.end(), body.begin(), body.end());
  };
  std::vector<std::uint8_t> quant(65, 1);
  quant[0] = 0;
  segment(0xdb, quant);
  segment(0xc2, {8, 0, 8, 0, 8, 1, 1, 0x11, 0});
  std::vector<std::uint8_t> tables;
  for (std::uint8_t table_class : {0x00, 0x10}) {
    tables.push_back(table_class);
    tables.push_back(1);  // one code of length 1 ...
    tables.insert(tables.end(), 15, 0);
    tables.push_back(0);  // ... for the symbol 0 (DC difference 0, AC end of block)
  }
  segment(0xc4, tables);
  auto scans = [&](std::uint8_t band) {
    for (int al = 10; al >= 0; --al) {
      const int ah = al == 10 ? 0 : al + 1;
      segment(0xda, {1, 1, 0x00, band, band, static_cast<std::uint8_t>((ah << 4) | al)});
      out.push_back(0x7f);
    }
  };
  for (int band = 0; band <= bands; ++band) scans(static_cast<std::uint8_t>(band));
  out.insert(out.end(), {0xff, 0xd9});
  return out;
}

// Every scan of a progressive JPEG is a pass over the whole picture: a small
// file of thousands of scans costs thousands of passes. Up to 500 are read.
TEST(ImageDecode, ProgressiveJpegsOfMoreThan500ScansAreRefused) {
  struct Case {
    int bands;
    int scans;
    bool accepted;
  };
  const Case cases[] = {{8, 99, true}, {44, 495, true}, {45, 506, false}, {63, 704, false}};
  for (const auto& c : cases) {
    const auto bytes = progressive_jpeg(c.bands);
    int scans = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
      scans += bytes[i] == 0xff && bytes[i + 1] == 0xda;
    ASSERT_EQ(scans, c.scans);
    auto r = decode_image(bytes);
    if (c.accepted) {
      ASSERT_TRUE(r.has_value()) << c.scans << " scans: " << r.error();
      EXPECT_EQ(r->data, std::vector<std::uint8_t>(64, 128));
      EXPECT_EQ(r->channels, 1u);
    } else {
      ASSERT_FALSE(r.has_value()) << c.scans << " scans";
      EXPECT_EQ(r.error(),
                "could not decode image bytes: Progressive JPEG image has more than 500 scans");
    }
  }
}

ImageU8 smooth_image(std::size_t h, std::size_t w, std::uint32_t seed) {
  std::mt19937 rng(seed);
  ImageU8 img(h, w, 3);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      for (std::size_t k = 0; k < 3; ++k) {
        const double v = 128 + 70 * std::sin(x / 9.0 + k) * std::cos(y / 13.0) + (rng() % 5);
        img.data[(y * w + x) * 3 + k] =
            static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
      }
    }
  }
  return img;
}

TEST(JpegRoundTrip, StaysCloseToTheImage) {
  const ImageU8 img = smooth_image(48, 64, 3);
  double previous = 1e9;
  for (int q : {10, 50, 90, 100}) {
    auto r = jpeg_roundtrip(img.view(), q);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->height, 48u);
    EXPECT_EQ(r->width, 64u);
    EXPECT_EQ(r->channels, 3u);
    const double err = mean_abs_error(r->data, img.data);
    EXPECT_LE(err, q >= 90 ? 2.5 : 12.0) << "quality " << q;
    EXPECT_LE(err, previous + 0.25) << "quality " << q;
    previous = err;
  }
  // Odd sizes too.
  const ImageU8 odd = smooth_image(7, 5, 4);
  auto r = jpeg_roundtrip(odd.view(), 95);
  ASSERT_TRUE(r.has_value());
  EXPECT_LE(mean_abs_error(r->data, odd.data), 4.0);
}

TEST(JpegRoundTrip, EncodesBaselineWithHalvedChroma) {
  const ImageU8 img = smooth_image(16, 16, 5);
  auto bytes = encode_jpeg_rgb(img.view(), 80);
  ASSERT_TRUE(bytes.has_value());
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, subsamp = -1, cs = -1;
  ASSERT_EQ(tjDecompressHeader3(h, bytes->data(), bytes->size(), &w, &ht, &subsamp, &cs), 0);
  tjDestroy(h);
  EXPECT_EQ(subsamp, TJSAMP_420);
  EXPECT_EQ(cs, TJCS_YCbCr);
  // A baseline frame header (SOF0) and no progressive one (SOF2).
  bool sof0 = false, sof2 = false;
  for (std::size_t i = 0; i + 1 < bytes->size(); ++i) {
    if ((*bytes)[i] == 0xff && (*bytes)[i + 1] == 0xc0) sof0 = true;
    if ((*bytes)[i] == 0xff && (*bytes)[i + 1] == 0xc2) sof2 = true;
  }
  EXPECT_TRUE(sof0);
  EXPECT_FALSE(sof2);
}

TEST(JpegRoundTrip, Refusals) {
  const std::uint8_t dummy = 0;
  struct Case {
    ImageView view;
    int quality;
    const char* message;
  };
  const Case cases[] = {
      {{&dummy, 4, 4, 2}, 90, "jpeg_quality needs a 3-channel image, got 2 channel(s)"},
      {{&dummy, 4, 4, 4}, 90, "jpeg_quality needs a 3-channel image, got 4 channel(s)"},
      {{&dummy, 70000, 10, 3},
       90,
       "jpeg_quality cannot encode a 70000x10 frame; JPEG dimensions are 16-bit"},
      {{&dummy, 10, 65536, 3},
       90,
       "jpeg_quality cannot encode a 10x65536 frame; JPEG dimensions are 16-bit"},
      {{&dummy, 0, 10, 3}, 90, "could not jpeg-encode the image: JPEG cannot hold a 0x10 image"},
      {{&dummy, 1, 1, 3},
       0,
       "could not jpeg-encode the image: JPEG quality must be between 1 and 100, got 0"},
  };
  for (const auto& c : cases) {
    auto r = jpeg_roundtrip(c.view, c.quality);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
}

}  // namespace
}  // namespace tovrel::adapters::image_codec_test
