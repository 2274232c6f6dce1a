// Pixel stages of the image pipeline over plain buffers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/adapters/apply/image_ops.hpp"
#include "tovrel/adapters/apply/resize.hpp"

namespace tovrel::adapters::image_ops_test {
namespace {

// Bytes step by 7 and wrap at 256. As 7 and 256 share no factor, a value returns only after 256
// bytes, so a pixel taken from the wrong place nearby shows up.
ImageU8 counting_image(std::size_t h, std::size_t w, std::size_t c) {
  ImageU8 img(h, w, c);
  for (std::size_t i = 0; i < img.data.size(); ++i)
    img.data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return img;
}

TEST(ImageDims, ThreeAxesOrTheMessage) {
  const std::vector<std::int64_t> hwc{4, 5, 3};
  EXPECT_EQ(*image_dims(hwc), (ImageDims{4, 5, 3}));
  // With three axes a negative size counts as 0. With the wrong number of axes, as in {480, -640}
  // below, the message shows the sizes as they were given.
  const std::vector<std::int64_t> negative{-1, 5, 3};
  EXPECT_EQ(*image_dims(negative), (ImageDims{0, 5, 3}));
  const std::pair<std::vector<std::int64_t>, const char*> bad[] = {
      {{4, 4}, "expected an HWC image with 3 axes, got shape [4, 4]"},
      {{}, "expected an HWC image with 3 axes, got shape []"},
      {{1, 2, 3, 4}, "expected an HWC image with 3 axes, got shape [1, 2, 3, 4]"},
      {{480, -640}, "expected an HWC image with 3 axes, got shape [480, -640]"},
  };
  for (const auto& [shape, message] : bad) {
    auto r = image_dims(shape);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), message);
  }
}

TEST(ImageLayout, HwcAndChwAreInverseTransposes) {
  // Elements move as opaque groups of bytes, so a width of 3, which matches no ordinary number
  // type, must work as well.
  for (std::size_t elem : {1u, 2u, 4u, 8u, 3u}) {
    const std::size_t h = 3, w = 4, c = 5;
    std::vector<std::uint8_t> src(h * w * c * elem);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 13 + 1);
    auto chw = hwc_to_chw(src, h, w, c, elem);
    ASSERT_TRUE(chw.has_value());
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        for (std::size_t k = 0; k < c; ++k) {
          // Row 1, column 2, channel 3 is element (1*4+2)*5+3 = 33 in HWC order and (3*3+1)*4+2 =
          // 42 in CHW order.
          EXPECT_EQ(0, std::memcmp(chw->data() + ((k * h + y) * w + x) * elem,
                                   src.data() + ((y * w + x) * c + k) * elem, elem));
        }
      }
    }
    // The sizes are passed in the order of the source layout, so channels come first here.
    auto back = chw_to_hwc(*chw, c, h, w, elem);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, src);
  }
  const std::vector<std::uint8_t> short_data(10);
  // The buffer length must match the shape: 2*2*3 elements of 1 byte need 12 bytes, and only 10
  // are given.
  auto bad = hwc_to_chw(short_data, 2, 2, 3, 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "image data is 10 bytes but a 2x2x3 array of 1-byte elements needs 12");
}

TEST(ImageFlip, TurnsByHalfATurn) {
  const ImageU8 img({1, 2, 3, 4, 5, 6}, 2, 3, 1);
  EXPECT_EQ(flip_180(img.view()).data, (std::vector<std::uint8_t>{6, 5, 4, 3, 2, 1}));

  const ImageU8 rgb = counting_image(5, 7, 3);
  const ImageU8 flipped = flip_180(rgb.view());
  for (std::size_t y = 0; y < 5; ++y) {
    for (std::size_t x = 0; x < 7; ++x) {
      for (std::size_t k = 0; k < 3; ++k) {
        // The pixel at (0,0) comes from (4,6). Reversing the whole buffer byte by byte would also
        // reverse the channels, which the one-channel image above could not reveal.
        ASSERT_EQ(flipped.at(y, x, k), rgb.at(4 - y, 6 - x, k));  // channels keep their order
      }
    }
  }
  EXPECT_EQ(flip_180(flipped.view()), rgb);
  EXPECT_TRUE(flip_180(ImageU8(0, 4, 3).view()).data.empty());
}

TEST(ImageCrop, CentredWindowsAndRefusals) {
  const ImageU8 img = counting_image(5, 8, 2);
  // Slice fraction 0.5 of 5 x 8: 2.5 rounds to 3 rows, 4 columns, top 1, left 2.
  EXPECT_EQ(slice_crop_side(5, 0.5), 3u);
  EXPECT_EQ(slice_crop_side(8, 0.5), 4u);
  // Both leftover margins are even here, 5-3 = 2 rows and 8-4 = 4 columns, so the window sits
  // exactly in the middle.
  auto cut = slice_crop(img.view(), 0.5);
  ASSERT_TRUE(cut.has_value());
  ASSERT_EQ(cut->height, 3u);
  ASSERT_EQ(cut->width, 4u);
  for (std::size_t y = 0; y < 3; ++y) {
    for (std::size_t x = 0; x < 4; ++x) {
      for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(cut->at(y, x, k), img.at(y + 1, x + 2, k));
    }
  }
  // Window sides: rounding half away from zero, at least 1, at most the side.
  const std::tuple<std::size_t, double, std::size_t> sides[] = {
      {10, 0.25, 3}, {10, 0.0, 1}, {10, -1.0, 1}, {10, std::nan(""), 1},
      {10, 2.0, 10}, {0, 0.5, 1},  {7, 1.0, 7},   {3, 1e300, 3},
  };
  // The minimum of 1 wins over the cap at the side, so a side of 0 still gives 1. A NaN fraction
  // gives 1 as well, and 1e300 is capped at the side.
  for (const auto& [n, side, want] : sides)
    EXPECT_EQ(slice_crop_side(n, side), want) << n << " " << side;

  // A window larger than the image, or outside it, is refused.
  auto big = crop_center(img.view(), 6, 8);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), "crop window of 6x8 does not fit inside a 5x8 image");
  // The arguments are top, left, height and width. Columns 6 and 7 just fit in 8, but rows 3 to 5
  // need a sixth row, so one failing axis is enough.
  auto outside = crop_window(img.view(), 3, 6, 3, 2);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(),
            "crop window of 3x2 at row 3, column 6 does not fit inside a 5x8 image");
  // The largest offset plus 2 wraps round to 1, which would look as if it fitted inside 5 rows.
  // The bounds check must not be fooled by that sum.
  auto huge_offset = crop_window(img.view(), std::numeric_limits<std::size_t>::max(), 0, 2, 2);
  EXPECT_FALSE(huge_offset.has_value());
  // An image without rows cannot be slice-cropped.
  auto empty = slice_crop(ImageU8(0, 8, 3).view(), 0.5);
  ASSERT_FALSE(empty.has_value());
  // The target of 1x4 comes from slice_crop_side: 0 rows are raised to 1, and 8 columns at 0.5
  // give 4.
  EXPECT_EQ(empty.error(), "cannot resize an image with a zero dimension (source 0x8, target 1x4)");
}

TEST(ImageChannels, SwapRedAndBlue) {
  const ImageU8 img({1, 2, 3, 4, 5, 6}, 1, 2, 3);
  EXPECT_EQ(swap_red_blue(img.view())->data, (std::vector<std::uint8_t>{3, 2, 1, 6, 5, 4}));
  // Other channel counts are refused, including 4, so an alpha channel is not silently carried
  // along.
  for (std::size_t c : {1u, 2u, 4u}) {
    auto r = swap_red_blue(ImageU8(2, 2, c).view());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "channel_order \"bgr\" needs a 3-channel image, got " + std::to_string(c) +
                             " channel(s)");
  }
}

TEST(ImageNormalize, ThirtyTwoBitArithmetic) {
  const auto table = normalize_table(-1.0, 1.0);
  EXPECT_EQ(table[0], -1.0);
  EXPECT_EQ(table[255], 1.0);
  // 128/255 is about 0.50196; doubled and lowered by 1 it gives about 0.00392. The table must
  // equal this 32-bit result exactly, although its entries are compared as doubles.
  const float want128 = 128.0f / 255.0f * 2.0f + -1.0f;
  EXPECT_EQ(table[128], static_cast<double>(want128));
  EXPECT_NEAR(table[128], 0.0039216, 1e-7);
  // The bounds are rounded to 32 bits first.
  const auto tenth = normalize_table(0.1, 0.7);
  const float lo = 0.1f, hi = 0.7f;
  for (int v : {0, 1, 77, 254, 255}) {
    // The order of divide, scale and shift matters, since rounding after each step can change the
    // last bit and the comparison allows no tolerance.
    const float x = static_cast<float>(v) / 255.0f * (hi - lo) + lo;
    EXPECT_EQ(tenth[static_cast<std::size_t>(v)], static_cast<double>(x)) << v;
  }
}

// The outer result carries an error, while an empty inner value means that no resize was needed.
// In that case the source itself is the resized image.
ImageU8 resized(const ImageU8& img, std::uint32_t th, std::uint32_t tw) {
  auto r = resize_roi(img.view(), th, tw, false, "area", 1.0);
  EXPECT_TRUE(r.has_value());
  return r && r->has_value() ? **r : img;
}

TEST(ImageFit, PadPlacesTheResizedImageOnZeros) {
  struct Case {
    std::size_t h, w;
    std::size_t rh, rw;  // resized size
    std::size_t top, left;
  };
  const Case cases[] = {
      {100, 200, 50, 100, 25, 0},  // rows 25..74
      {101, 200, 51, 100, 24, 0},  // 50.5 rounds up to 51; rows 24..74
      {200, 50, 100, 25, 0, 37},   // odd border pixel goes to the right
  };
  // The smaller of the two scales makes the image fit. For 200x50 it is 100/200 = 0.5, giving
  // 100x25; the 75 spare columns split into 37 on the left and 38 on the right.
  for (const auto& c : cases) {
    ImageU8 img = counting_image(c.h, c.w, 3);
    // Setting the lowest bit keeps every source byte at 1 or more, so a zero in the output can
    // only be padding.
    for (auto& b : img.data) b = static_cast<std::uint8_t>(b | 1);  // no zero pixels
    auto r = fit_resize(img.view(), 100, 100, "area", 1.0, ResizeFit::Pad, false);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    const ImageU8& out = **r;
    ASSERT_EQ(out.height, 100u);
    ASSERT_EQ(out.width, 100u);
    // The expected content comes from the same area resize, so a mismatch points to the placement
    // or the chosen size and not to the filter.
    const ImageU8 inner =
        resized(img, static_cast<std::uint32_t>(c.rh), static_cast<std::uint32_t>(c.rw));
    for (std::size_t y = 0; y < 100; ++y) {
      for (std::size_t x = 0; x < 100; ++x) {
        const bool in = y >= c.top && y < c.top + c.rh && x >= c.left && x < c.left + c.rw;
        for (std::size_t k = 0; k < 3; ++k) {
          ASSERT_EQ(out.at(y, x, k), in ? inner.at(y - c.top, x - c.left, k) : 0)
              << c.h << "x" << c.w << " at " << y << "," << x;
        }
      }
    }
  }
}

TEST(ImageFit, CropCoversAndCutsTheCentre) {
  const ImageU8 img = counting_image(100, 200, 3);
  auto r = fit_resize(img.view(), 50, 50, "bilinear", 1.0, ResizeFit::Crop, false);
  ASSERT_TRUE(r.has_value() && r->has_value());
  // The larger scale, max(50/100, 50/200) = 0.5, covers the target with 50x100. The 50 extra
  // columns leave 25 on either side.
  auto big = resize_roi(img.view(), 50, 100, false, "bilinear", 1.0);
  const ImageU8 want = *crop_window((*big)->view(), 0, 25, 50, 50);  // columns 25..74
  EXPECT_EQ(**r, want);
  // A target with no rows gives an image with no rows.
  auto none = fit_resize(img.view(), 0, 50, "bilinear", 1.0, ResizeFit::Crop, false);
  ASSERT_TRUE(none.has_value() && none->has_value());
  EXPECT_EQ((*none)->height, 0u);
  EXPECT_EQ((*none)->width, 50u);
}

// The crop fit computes only the target's window of its cover-sized resize;
// the pixels are those of the whole resize cut at the centre.
TEST(ImageFit, CropEqualsTheCentreOfTheWholeResize) {
  struct Case {
    std::size_t h, w;
    std::uint32_t th, tw;
    double f;  // zoom fraction; 1 without zoom
  };
  const Case cases[] = {
      {100, 200, 50, 50, 1.0}, {200, 100, 50, 50, 1.0}, {3, 97, 8, 8, 1.0},
      {97, 3, 9, 5, 1.0},      {31, 17, 40, 40, 1.0},   {60, 80, 16, 36, 0.5},
      {1, 40, 5, 7, 1.0},      {40, 1, 6, 4, 0.75},     {45, 45, 20, 30, 1.0},
  };
  for (const char* resample : {"bilinear", "bilinear_aa", "bicubic_aa", "lanczos3_aa", "area"}) {
    for (const auto& c : cases) {
      const ImageU8 img = counting_image(c.h, c.w, 3);
      const bool zoom = c.f != 1.0;
      // Zoom shrinks the source window before the scale is chosen. For 60x80 at 0.5 the window is
      // 30x40; covering 16x36 takes the larger of 16/30 and 36/40, so 0.9, and the whole resize is
      // 27x36.
      const double eh = static_cast<double>(c.h) * c.f, ew = static_cast<double>(c.w) * c.f;
      const double s = std::max(c.th / eh, c.tw / ew);
      // A cover size below the target would make the centre crop further down fail, so rounding
      // may not take either side under it.
      const auto rh = std::max<std::uint32_t>(static_cast<std::uint32_t>(std::round(eh * s)), c.th);
      const auto rw = std::max<std::uint32_t>(static_cast<std::uint32_t>(std::round(s * ew)), c.tw);
      auto whole = resize_roi(img.view(), rh, rw, zoom, resample, c.f);
      ASSERT_TRUE(whole.has_value() && whole->has_value()) << resample;
      const ImageU8 want = *crop_center((*whole)->view(), c.th, c.tw);
      auto got = fit_resize(img.view(), c.th, c.tw, resample, c.f, ResizeFit::Crop, zoom);
      ASSERT_TRUE(got.has_value() && got->has_value()) << resample;
      // Equality is exact: computing only the window must keep the sample positions and weights of
      // the whole resize.
      EXPECT_EQ(**got, want) << resample << " " << c.h << "x" << c.w << " to " << c.th << "x"
                             << c.tw;
    }
  }
}

// Any centred window of a resize matches the same window of the whole resize,
// odd and even margins alike.
TEST(ImageFit, ResizeWindowsMatchTheWholeResize) {
  // Going from 23x37 to 41x19 enlarges the rows and shrinks the columns, so one resize exercises
  // both directions.
  const ImageU8 img = counting_image(23, 37, 2);
  for (const char* resample : {"bilinear", "bicubic_aa", "area"}) {
    auto whole = resize_roi(img.view(), 41, 19, false, resample, 1.0);
    ASSERT_TRUE(whole.has_value() && whole->has_value());
    for (const auto& [ch, cw] : std::vector<std::pair<std::size_t, std::size_t>>{
             {41, 19}, {40, 18}, {1, 1}, {20, 7}, {3, 19}}) {
      auto part = resize_roi_centre(img.view(), 41, 19, ch, cw, false, resample, 1.0);
      ASSERT_TRUE(part.has_value() && part->has_value()) << resample;
      EXPECT_EQ(**part, *crop_center((*whole)->view(), ch, cw))
          << resample << " " << ch << "x" << cw;
    }
  }
  // One row too many is refused: the window is measured against the 41x19 resize, not against the
  // 23x37 source.
  auto too_big = resize_roi_centre(img.view(), 41, 19, 42, 19, false, "area", 1.0);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), "a 42x19 window does not fit inside a 41x19 resize");
}

// A thin source covers the target only through an enormous resize (here
// 65536 x 4587520000 pixels): the fit costs the target's pixels alone.
TEST(ImageFit, CropOfAThinSourceCostsOnlyTheTarget) {
  // Covering 65536 rows from a single one takes a scale of 65536, and 70000 columns then become
  // 4587520000, more than 32 bits can hold. With no whole resize to compare against, the image is
  // a constant 77, which averaging and interpolation leave unchanged.
  const ImageU8 img(1, 70000, 1, 77);
  for (const char* resample : {"bilinear", "bilinear_aa", "area"}) {
    auto r = fit_resize(img.view(), 65536, 2, resample, 1.0, ResizeFit::Crop, false);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->height, 65536u);
    EXPECT_EQ((*r)->width, 2u);
    EXPECT_EQ((*r)->data, std::vector<std::uint8_t>(65536 * 2, 77)) << resample;
  }
}

TEST(ImageFit, StretchZoomAndZeroSides) {
  const ImageU8 img = counting_image(40, 60, 3);
  // Same size and full window: nothing to do.
  auto same = fit_resize(img.view(), 40, 60, "lanczos3_aa", 1.0, ResizeFit::Stretch, false);
  ASSERT_TRUE(same.has_value());
  // An empty inner value tells the caller to keep using the source, as no new image is made.
  EXPECT_FALSE(same->has_value());
  // Zoom 0.5 to the image's own size shows the magnified centre.
  auto zoomed = fit_resize(img.view(), 40, 60, "bilinear", 0.5, ResizeFit::Stretch, true);
  ASSERT_TRUE(zoomed.has_value() && zoomed->has_value());
  auto direct = resize_bilinear(img.view(), make_axis_window(40, 40, true, 0.5),
                                make_axis_window(60, 60, true, 0.5));
  EXPECT_EQ(**zoomed, *direct);
  // Half of 40 is a window of 20, and centring it leaves 10 on each side, so it runs from 10 to
  // 30.
  EXPECT_EQ(make_axis_window(40, 40, true, 0.5).lo, 10.0);
  EXPECT_EQ(make_axis_window(40, 40, true, 0.5).hi, 30.0);
  // A target side of 0 fails with the zero-dimension message for stretch
  // and pad.
  for (auto fit : {ResizeFit::Stretch, ResizeFit::Pad}) {
    auto r = fit_resize(img.view(), 0, 30, "area", 1.0, fit, false);
    ASSERT_FALSE(r.has_value());
    // Only the start of the message is compared, up to the target height of 0; the width that
    // follows is left open for the two fits.
    EXPECT_EQ(r.error().message.rfind(
                  "cannot resize an image with a zero dimension (source 40x60, target 0x", 0),
              0u)
        << r.error();
  }
  // Resample names must match exactly: "cubic" is refused even though "bicubic_aa" is accepted,
  // and the message quotes the name as given.
  auto unknown = fit_resize(img.view(), 20, 30, "cubic", 1.0, ResizeFit::Pad, false);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "unsupported resample \"cubic\"");
}

}  // namespace
}  // namespace tovrel::adapters::image_ops_test
