// The resize kernels against a direct, unoptimised transcription of their
// formulas, plus the worked cases, the identity shortcut, the errors and the
// per-thread weight cache.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/adapters/apply/resize.hpp"

namespace tovrel::adapters::resize_kernels_test {
namespace {

// ---------------------------------------------------------------------------
// Reference implementation: one output value at a time, straight from the
// formulas, no tables shared with the library.

std::int64_t ref_i64(double v) {
  // The checks come before the cast because converting a NaN or out-of-range double to an integer
  // is undefined in C++. NaN becomes 0 and the ends saturate. The upper test is >= because 2^63
  // does not fit in an int64, while the lower is strict because -2^63 does.
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// A NaN fails both comparisons and comes out unchanged, so it travels on until ref_finish turns it
// into 0.
double ref_clamp(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// nearbyint follows the current rounding mode, by default ties to even. Rounding happens before
// clamping: -0.4 becomes -0.0, which is not below 0 and casts to 0, and 255.49 becomes 255. The
// cast is reached only with a value in 0..255.
std::uint8_t ref_finish(double v) {
  const double r = std::nearbyint(v);
  if (std::isnan(r) || r < 0.0) return 0;
  if (r > 255.0) return 255;
  return static_cast<std::uint8_t>(r);
}

AxisWindow ref_window(std::size_t n, std::size_t m, bool zoom, double f) {
  AxisWindow w{n, 0.0, static_cast<double>(n), m};
  if (zoom) {
    const double size = static_cast<double>(n) * f;
    w.lo = (static_cast<double>(n) - size) * 0.5;
    w.hi = size + w.lo;
  }
  return w;
}

// Two neighbouring source indices and the weight of i1; i0 takes 1 - t. At the last sample both
// indices are the same.
struct RefTap {
  std::int64_t i0, i1;
  double t;
};

// Maps output i to a source position using pixel centres. The axis must have at least one sample,
// since last would otherwise be -1.
RefTap ref_tap(const AxisWindow& w, std::size_t i) {
  const double s = (w.hi - w.lo) / static_cast<double>(w.m);
  const double p = (static_cast<double>(i) + 0.5) * s + w.lo - 0.5;
  const std::int64_t last = static_cast<std::int64_t>(w.n) - 1;
  std::int64_t i0 = ref_i64(std::floor(p));
  i0 = std::max<std::int64_t>(0, std::min(i0, last));
  const std::int64_t i1 = std::min(i0 + 1, last);
  // The fraction is measured from the clamped i0, so positions outside the source repeat the edge
  // sample. With n = 2 and m = 4, output 0 has p = -0.25, i0 = 0 and t = 0, while output 3 has p =
  // 1.25 and i0 = i1 = 1, where t no longer matters.
  return {i0, i1, ref_clamp(p - static_cast<double>(i0), 0.0, 1.0)};
}

// The vertical window comes first and the horizontal second, and the output takes its height and
// width from their m.
ImageU8 ref_bilinear(const ImageU8& img, const AxisWindow& v, const AxisWindow& h) {
  ImageU8 out(v.m, h.m, img.channels);
  for (std::size_t oy = 0; oy < v.m; ++oy) {
    const RefTap ty = ref_tap(v, oy);
    for (std::size_t ox = 0; ox < h.m; ++ox) {
      const RefTap tx = ref_tap(h, ox);
      const double ux = 1.0 - tx.t;
      const double uy = 1.0 - ty.t;
      for (std::size_t k = 0; k < img.channels; ++k) {
        auto P = [&](std::int64_t y, std::int64_t x) {
          return static_cast<double>(
              img.at(static_cast<std::size_t>(y), static_cast<std::size_t>(x), k));
        };
        // Mixes along each row first, then between the two rows. The grouping matters:
        // floating-point sums are not associative, and a last-bit difference can move a value
        // across a rounding tie and change the byte.
        const double value = (P(ty.i0, tx.i0) * ux + P(ty.i0, tx.i1) * tx.t) * uy +
                             (P(ty.i1, tx.i0) * ux + P(ty.i1, tx.i1) * tx.t) * ty.t;
        out.data[(oy * h.m + ox) * img.channels + k] = ref_finish(value);
      }
    }
  }
  return out;
}

// The weights of one output value. w[t] belongs to source index start + t, and w is empty when the
// window misses the source.
struct RefEntry {
  std::int64_t start;
  std::vector<double> w;
};

// x is the distance from the centre in units of the filter scale fs. Area does not use it and
// works from i, centre and fs instead.
double ref_kernel(FilterKernel k, double x, double i, double centre, double fs) {
  const double a = std::fabs(x);
  const double pi = 3.141592653589793;
  switch (k) {
    case FilterKernel::Triangle:
      return std::max(1.0 - a, 0.0);
    case FilterKernel::Cubic:
      // The two cubic pieces meet at a = 1, where both give 0. Between 1 and 2 the result is
      // negative, for example -0.0625 at a = 1.5, so a weighted sum can leave the range of its
      // inputs.
      if (a < 1.0) return ((a * 1.5 - 2.5) * a) * a + 1.0;
      if (a < 2.0) return (((a - 5.0) * a + 8.0) * a - 4.0) * (-0.5);
      return 0.0;
    case FilterKernel::Lanczos3: {
      // Written as a negated comparison so that a NaN distance also gives 0.
      if (!(a < 3.0)) return 0.0;
      // The limit at zero is given outright, as the quotient would be 0 / 0.
      const double l1 = x == 0.0 ? 1.0 : std::sin(a * pi) / (a * pi);
      const double b = a / 3.0;
      const double l2 = b == 0.0 ? 1.0 : std::sin(b * pi) / (b * pi);
      return l1 * l2;
    }
    case FilterKernel::Area: {
      // Length shared by the output cell and source pixel [i, i + 1]. With centre 1 and fs 2 the
      // cell is [0, 2], so pixel 0 contributes 1 and pixel 2 contributes 0.
      const double ov = std::min(centre + fs * 0.5, i + 1.0) - std::max(centre - fs * 0.5, i);
      return ov < 0.0 ? 0.0 : ov;
    }
  }
  return 0.0;
}

// Builds one normalised entry per output value, with the source range clipped to the axis.
std::vector<RefEntry> ref_table(FilterKernel k, const AxisWindow& w) {
  // Indexed by the integer value of the kernel, so the order must follow the enumerators:
  // Triangle, Cubic, Lanczos3, Area.
  const double radius[] = {1.0, 2.0, 3.0, 0.5};
  const double s = (w.hi - w.lo) / static_cast<double>(w.m);
  // Triangle, Cubic and Lanczos3 widen only when shrinking and keep scale 1 when enlarging. Area
  // takes s in both directions, because its cell is exactly one output step wide.
  double fs = 1.0;
  if (k == FilterKernel::Area) {
    fs = s;
  } else if (s > 1.0) {
    fs = s;
  }
  const double support = fs * radius[static_cast<int>(k)];
  std::vector<RefEntry> table;
  for (std::size_t j = 0; j < w.m; ++j) {
    const double centre = (static_cast<double>(j) + 0.5) * s + w.lo;
    std::int64_t start, end;
    // Area takes every pixel its cell touches, hence floor and ceil. The others take the pixels
    // whose centres lie about within the support, hence the added half.
    if (k == FilterKernel::Area) {
      start = ref_i64(std::floor(centre - support));
      end = ref_i64(std::ceil(centre + support));
    } else {
      start = ref_i64(std::trunc(centre - support + 0.5));
      end = ref_i64(std::trunc(centre + support + 0.5));
    }
    const auto n = static_cast<std::int64_t>(w.n);
    // Both ends are clamped to the axis and end never falls below start, so a window lying outside
    // the source gives an empty entry, not a negative count.
    start = std::max<std::int64_t>(0, std::min(start, n));
    end = std::max(start, std::min(end, n));
    RefEntry e{start, {}};
    double sum = 0.0;
    for (std::int64_t i = start; i < end; ++i) {
      const double x = (static_cast<double>(i) + 0.5 - centre) / fs;
      e.w.push_back(ref_kernel(k, x, static_cast<double>(i), centre, fs));
      sum += e.w.back();
    }
    // A sum that is zero, negative or NaN leaves the weights as they are, which avoids a division
    // by zero. An empty entry later sums to 0 and produces a 0 byte.
    if (sum > 0.0) {
      for (double& v : e.w) v = v / sum;
    }
    table.push_back(std::move(e));
  }
  return table;
}

// Filters along rows first and then down columns, with one weight table per axis.
ImageU8 ref_filter(const ImageU8& img, const AxisWindow& v, const AxisWindow& h, FilterKernel k) {
  const auto ht = ref_table(k, h);
  const auto vt = ref_table(k, v);
  const std::size_t c = img.channels;
  // Holds every source row at the output width, in doubles, so nothing is rounded between the
  // passes.
  std::vector<double> inter(img.height * h.m * c);
  for (std::size_t y = 0; y < img.height; ++y) {
    for (std::size_t x = 0; x < h.m; ++x) {
      for (std::size_t ch = 0; ch < c; ++ch) {
        double sum = 0.0;
        for (std::size_t t = 0; t < ht[x].w.size(); ++t) {
          sum += static_cast<double>(img.at(y, static_cast<std::size_t>(ht[x].start) + t, ch)) *
                 ht[x].w[t];
        }
        // Cubic and Lanczos3 have negative weights, so a sum can overshoot. It is clamped here,
        // before the vertical pass, but not rounded; leaving the clamp out would change output
        // near sharp edges.
        inter[(y * h.m + x) * c + ch] = ref_clamp(sum, 0.0, 255.0);
      }
    }
  }
  ImageU8 out(v.m, h.m, c);
  for (std::size_t y = 0; y < v.m; ++y) {
    for (std::size_t x = 0; x < h.m; ++x) {
      for (std::size_t ch = 0; ch < c; ++ch) {
        double sum = 0.0;
        for (std::size_t t = 0; t < vt[y].w.size(); ++t) {
          sum +=
              inter[((static_cast<std::size_t>(vt[y].start) + t) * h.m + x) * c + ch] * vt[y].w[t];
        }
        out.data[(y * h.m + x) * c + ch] = ref_finish(sum);
      }
    }
  }
  return out;
}

// The same seed and size give the same bytes on every run, so a failure can be reproduced.
ImageU8 random_image(std::size_t h, std::size_t w, std::size_t c, std::uint32_t seed) {
  std::mt19937 rng(seed);
  ImageU8 img(h, w, c);
  for (auto& b : img.data) b = static_cast<std::uint8_t>(rng() & 0xff);
  // Some flat runs and extremes, where clamping and ties show.
  for (std::size_t i = 0; i < img.data.size(); i += 7) img.data[i] = (i / 7) % 2 ? 255 : 0;
  return img;
}

// Unwraps two layers: the outer one holds an error or a result, the inner one is empty when no
// resampling is needed. The input comes back in that empty case, and also after an error, which is
// recorded as a test failure first.
ImageU8 run_roi(const ImageU8& img, std::uint32_t th, std::uint32_t tw, bool zoom,
                const char* resample, double f) {
  auto r = resize_roi(img.view(), th, tw, zoom, resample, f);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  if (!r || !r->has_value()) return img;
  return std::move(**r);
}

// ---------------------------------------------------------------------------

struct Geometry {
  std::size_t h, w, c;
  std::uint32_t th, tw;
  bool zoom;
  // Used only when zoom is set; ref_window ignores it otherwise.
  double f;
};

// Covers enlarging, shrinking, one axis left unchanged, one to five channels and a single-pixel
// source. The 40x40 and 20x30 zoom rows keep their size yet still resample, because their window
// is smaller than the image. The 1.3 row has a window reaching past the edges.
const Geometry kGeometries[] = {
    {48, 64, 3, 22, 22, false, 1.0},  {64, 48, 3, 23, 41, false, 1.0},
    {17, 29, 1, 40, 61, false, 1.0},  {31, 23, 4, 31, 11, false, 1.0},
    {12, 19, 2, 25, 7, false, 1.0},   {9, 11, 5, 4, 30, false, 1.0},
    {40, 40, 3, 40, 40, true, 0.5},   {37, 53, 3, 20, 21, true, 0.73},
    {26, 30, 4, 13, 45, true, 1.3},   {1, 1, 3, 5, 7, false, 1.0},
    {1, 9, 3, 1, 4, false, 1.0},      {120, 160, 3, 7, 9, false, 1.0},
    {20, 30, 3, 20, 30, true, 0.999}, {15, 15, 1, 8, 8, true, 0.25},
};

class ResizeAgainstReference : public ::testing::TestWithParam<Geometry> {};

// Runs a check with the vector row loops and again with the portable ones.
template <typename F>
void for_each_path(F&& check) {
  // Saved so that later tests run with the setting they started with. An ASSERT that fails inside
  // the check returns only from the lambda, so the restore at the end still runs.
  const bool had = resize_avx2_active();
  for (bool avx2 : {true, false}) {
    set_resize_avx2_enabled(avx2);
    // The label comes from the active state and not from the requested flag, so a failure names
    // the loops in effect.
    SCOPED_TRACE(resize_avx2_active() ? "avx2 loops" : "portable loops");
    check();
  }
  set_resize_avx2_enabled(had);
}

TEST_P(ResizeAgainstReference, EveryKernelIsBitExact) {
  for_each_path([&] {
    const Geometry g = GetParam();
    // The seed follows from the size, 48064 for the 48x64 case, so both passes of for_each_path
    // see the same image.
    const ImageU8 img = random_image(g.h, g.w, g.c, static_cast<std::uint32_t>(g.h * 1000 + g.w));
    const AxisWindow v = ref_window(g.h, g.th, g.zoom, g.f);
    const AxisWindow h = ref_window(g.w, g.tw, g.zoom, g.f);

    EXPECT_EQ(run_roi(img, g.th, g.tw, g.zoom, "bilinear", g.f).data, ref_bilinear(img, v, h).data);
    const std::pair<const char*, FilterKernel> filters[] = {
        {"bilinear_aa", FilterKernel::Triangle},
        {"bicubic_aa", FilterKernel::Cubic},
        {"lanczos3_aa", FilterKernel::Lanczos3},
        {"area", FilterKernel::Area},
    };
    for (const auto& [name, kernel] : filters) {
      const ImageU8 got = run_roi(img, g.th, g.tw, g.zoom, name, g.f);
      const ImageU8 want = ref_filter(img, v, h, kernel);
      // The shape is checked separately because the byte vectors alone would also match for an
      // image with its height and width swapped.
      ASSERT_EQ(got.height, g.th);
      ASSERT_EQ(got.width, g.tw);
      ASSERT_EQ(got.channels, g.c);
      EXPECT_EQ(got.data, want.data) << name;
    }
  });
}

// No name generator is given, so the tests are numbered by position in kGeometries; inserting a
// row in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Geometries, ResizeAgainstReference, ::testing::ValuesIn(kGeometries));

TEST(ResizeKernels, LargeFramesMatchTheReference) {
  for_each_path([] {
    // The benchmark's frame sizes, smaller in width to keep the reference quick.
    const ImageU8 img = random_image(270, 480, 3, 7);
    // Both axes shrink, by about 1.21 and 2.14, so the filters widen. Horizontally Lanczos3
    // reaches 3 * 2.14, or about 6.4 pixels, to each side.
    const AxisWindow v = ref_window(270, 224, false, 1.0);
    const AxisWindow h = ref_window(480, 224, false, 1.0);
    EXPECT_EQ(run_roi(img, 224, 224, false, "bilinear", 1.0).data, ref_bilinear(img, v, h).data);
    EXPECT_EQ(run_roi(img, 224, 224, false, "lanczos3_aa", 1.0).data,
              ref_filter(img, v, h, FilterKernel::Lanczos3).data);
    EXPECT_EQ(run_roi(img, 224, 224, false, "area", 1.0).data,
              ref_filter(img, v, h, FilterKernel::Area).data);
  });
}

TEST(ResizeKernels, WeightTablesMatchTheReference) {
  // In order: shrinking, enlarging, a half-width zoom window at equal size, a window past both
  // ends of the source, and an exact halving.
  const AxisWindow windows[] = {
      {640, 0.0, 640.0, 224}, {100, 0.0, 100.0, 300}, {50, 12.5, 37.5, 50},
      {7, -2.0, 9.0, 3},      {4, 0.0, 4.0, 2},
  };
  for (int k = 0; k < 4; ++k) {
    for (const auto& w : windows) {
      const auto kernel = static_cast<FilterKernel>(k);
      const WeightTable got = compute_weight_table(kernel, w);
      const auto want = ref_table(kernel, w);
      ASSERT_EQ(got.entries.size(), want.size());
      for (std::size_t j = 0; j < want.size(); ++j) {
        const auto& e = got.entries[j];
        ASSERT_EQ(static_cast<std::int64_t>(e.start), want[j].start);
        // Must hold before the weights are compared, since the loop below indexes both tables up
        // to this count.
        ASSERT_EQ(e.count, want[j].w.size());
        for (std::size_t t = 0; t < e.count; ++t) {
          // Compares doubles for exact equality, so the library has to perform the same operations
          // in an equivalent order; a merely close weight fails.
          ASSERT_EQ(got.weights_of(e)[t], want[j].w[t]) << "kernel " << k << " entry " << j;
        }
      }
    }
  }
}

TEST(ResizeKernels, WorkedCases) {
  // Bilinear 1x2 -> 1x4: positions -0.25, 0.25, 0.75, 1.25.
  ImageU8 row({0, 255}, 1, 2, 1);
  // At 0.25 the mix is 63.75, which rounds to 64, and at 0.75 it is 191.25, which rounds to 191.
  // The outer two positions clamp to the edge samples.
  EXPECT_EQ(run_roi(row, 1, 4, false, "bilinear", 1.0).data,
            (std::vector<std::uint8_t>{0, 64, 191, 255}));
  // Area 1x4 -> 1x2: 50 and 227.5, which rounds to the even 228.
  ImageU8 area({0, 100, 200, 255}, 1, 4, 1);
  EXPECT_EQ(run_roi(area, 1, 2, false, "area", 1.0).data, (std::vector<std::uint8_t>{50, 228}));
  // Triangle halving: output 0 reads sources 0..2 with 0.75, 0.75, 0.25 over 1.75.
  const WeightTable t = compute_weight_table(FilterKernel::Triangle, {8, 0.0, 8.0, 4});
  // The scale is 2, so the centre is 1 and the support 2. The range runs from trunc(-0.5) = 0 to
  // trunc(3.5) = 3, and the scaled distances are 0.25, 0.25 and 0.75.
  ASSERT_EQ(t.entries[0].start, 0u);
  ASSERT_EQ(t.entries[0].count, 3u);
  EXPECT_EQ(t.weights_of(t.entries[0])[0], 0.75 / 1.75);
  EXPECT_EQ(t.weights_of(t.entries[0])[1], 0.75 / 1.75);
  EXPECT_EQ(t.weights_of(t.entries[0])[2], 0.25 / 1.75);
  // The 1 -> 1 axis has the single weight 1.
  const WeightTable one = compute_weight_table(FilterKernel::Area, {1, 0.0, 1.0, 1});
  ASSERT_EQ(one.entries[0].count, 1u);
  EXPECT_EQ(one.weights[0], 1.0);
}

// The outer value says there was no error; an empty inner value says the caller can keep its
// image. An unknown kernel name passes unnoticed when the size does not change.
TEST(ResizeKernels, IdentityReturnsNothingBeforeLookingAtTheName) {
  const ImageU8 img = random_image(6, 8, 3, 1);
  auto same = resize_roi(img.view(), 6, 8, false, "no-such-kernel", 1.0);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->has_value());
  // A zoom fraction of 1 is the full window too.
  auto zoom_one = resize_roi(img.view(), 6, 8, true, "bilinear", 1.0);
  ASSERT_TRUE(zoom_one.has_value());
  EXPECT_FALSE(zoom_one->has_value());
  // Below 1 it resamples, keeping the size.
  auto zoomed = resize_roi(img.view(), 6, 8, true, "bilinear", 0.5);
  ASSERT_TRUE(zoomed.has_value());
  ASSERT_TRUE(zoomed->has_value());
  EXPECT_EQ((*zoomed)->height, 6u);
  EXPECT_EQ((*zoomed)->width, 8u);
}

TEST(ResizeKernels, Errors) {
  const ImageU8 img = random_image(6, 8, 3, 1);
  struct Case {
    std::size_t h, w;
    std::uint32_t th, tw;
    const char* resample;
    const char* message;
  };
  // The expected texts also fix the order of the checks: a zero dimension is reported ahead of an
  // unknown name, and a 6x0 source with a 6x0 target is refused, not treated as identity. Names
  // are case-sensitive, and quotes, backslashes and newlines in them are escaped in the message.
  const Case cases[] = {
      {6, 8, 3, 4, "nearest", "unsupported resample \"nearest\""},
      {6, 8, 3, 4, "Bilinear", "unsupported resample \"Bilinear\""},
      {6, 8, 3, 4, "a\"b\\c\n", "unsupported resample \"a\\\"b\\\\c\\n\""},
      {6, 8, 0, 4, "bilinear",
       "cannot resize an image with a zero dimension (source 6x8, target 0x4)"},
      {6, 8, 3, 0, "nearest",
       "cannot resize an image with a zero dimension (source 6x8, target 3x0)"},
      {0, 8, 3, 4, "bilinear",
       "cannot resize an image with a zero dimension (source 0x8, target 3x4)"},
      {6, 0, 6, 0, "bilinear",
       "cannot resize an image with a zero dimension (source 6x0, target 6x0)"},
  };
  for (const auto& c : cases) {
    // Changing the dimensions on a view gives a zero-sized source without building an empty image.
    ImageView v = img.view();
    v.height = c.h;
    v.width = c.w;
    auto r = resize_roi(v, c.th, c.tw, false, c.resample, 1.0);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // Kernels called directly refuse windows that do not belong to the image.
  auto bad = resize_bilinear(img.view(), {7, 0.0, 7.0, 3}, {8, 0.0, 8.0, 4});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "resize windows cover a 7x8 source but the image is 6x8");
  // These windows do match the 6x8 image, so it is the zero output height that is refused.
  auto bad2 = resize_filter(img.view(), {6, 0.0, 6.0, 0}, {8, 0.0, 8.0, 4}, FilterKernel::Area);
  ASSERT_FALSE(bad2.has_value());
  EXPECT_EQ(bad2.error(), "cannot resize an image with a zero dimension (source 6x8, target 0x4)");
}

// A copy of an image whose last byte is the last byte of a readable page,
// followed by a page that cannot be read: a read past the image faults.
class AtPageEnd {
 public:
  // Rounds the image size up to whole pages and adds one page as the barrier. With 4096-byte
  // pages, a 6-byte image maps 8192 bytes and starts at offset 4090.
  explicit AtPageEnd(const ImageU8& img)
      : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))),
        size_((img.size() + page_ - 1) / page_ * page_ + page_) {
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    base_ = static_cast<std::uint8_t*>(p);
    EXPECT_EQ(::mprotect(base_ + size_ - page_, page_, PROT_NONE), 0);
    // Takes the dimensions from the original; the data pointer is redirected to the mapped copy
    // below.
    view_ = img.view();
    std::uint8_t* data = base_ + size_ - page_ - img.size();
    std::copy(img.data.begin(), img.data.end(), data);
    view_.data = data;
  }
  // Releases the whole mapping, barrier page included, so a view obtained from this object must
  // not outlive it.
  ~AtPageEnd() { ::munmap(base_, size_); }
  // Copying is disabled because two owners would unmap the same pages twice.
  AtPageEnd(const AtPageEnd&) = delete;
  AtPageEnd& operator=(const AtPageEnd&) = delete;
  ImageView view() const { return view_; }

 private:
  std::size_t page_;
  std::size_t size_;
  std::uint8_t* base_ = nullptr;
  ImageView view_;
};

// The row loops read a few bytes past a pixel; rows too narrow for that to
// stay inside the image (one 3-channel pixel is three bytes) are read from a
// copy. An image that ends where readable memory ends resizes without a fault
// and to the same bytes.
TEST(ResizeKernels, NarrowImagesAreNotReadPastTheirEnd) {
  struct Case {
    std::size_t h, w, c;
    std::uint32_t th, tw;
  };
  // Rows are one to six bytes long, and no target equals its source size, so the identity shortcut
  // is not taken.
  const Case cases[] = {
      {2, 1, 3, 5, 3}, {3, 1, 3, 7, 2}, {5, 1, 3, 2, 4}, {9, 1, 3, 4, 1}, {4, 1, 4, 9, 3},
      {3, 2, 3, 5, 5}, {3, 1, 1, 6, 6}, {3, 1, 2, 6, 6}, {2, 3, 1, 5, 7}, {6, 2, 1, 3, 9},
  };
  for_each_path([&] {
    for (const auto& c : cases) {
      const ImageU8 img = random_image(c.h, c.w, c.c, static_cast<std::uint32_t>(c.h * 10 + c.w));
      const AtPageEnd guarded(img);
      for (const char* resample : {"bilinear", "bilinear_aa", "lanczos3_aa", "area"}) {
        auto got = resize_roi(guarded.view(), c.th, c.tw, false, resample, 1.0);
        ASSERT_TRUE(got.has_value() && got->has_value()) << resample;
        // The same pixels in ordinary memory give the expected image.
        EXPECT_EQ(**got, run_roi(img, c.th, c.tw, false, resample, 1.0))
            << resample << " " << c.h << "x" << c.w << "x" << c.c;
      }
    }
  });
}

// A filter's tables and the rows its vertical pass keeps grow with the source
// axis: an axis whose table, or a pass whose rows, could pass
// kMaxFilterWeights is refused, while every ordinary frame, and a long axis
// under a narrow filter or into enough rows, resize.
TEST(ResizeKernels, FilterTablesOfAxesMillionsLongAreRefused) {
  // The messages below spell out 33554432, which is 2^25, so a change to the limit needs new texts
  // and new case sizes.
  ASSERT_EQ(kMaxFilterWeights, std::uint64_t{1} << 25);
  struct Case {
    std::size_t h, w;
    std::uint32_t th, tw;
    const char* resample;
    const char* message;  // nullptr: resizes
  };
  // Shrinking 6000000 to 8 is a step of 750000; Lanczos3 reaches three steps each way, so an
  // output needs about 4500000 weights and eight need about 36 million. Area needs only one step
  // per output, so 3000000 into 8 stays near 3 million. The 2000000-row case fails on the kept
  // rows instead: 2000000 * 72 is 144 million values.
  const Case cases[] = {
      {1, 6000000, 1, 8, "lanczos3_aa",
       "cannot filter 6000000 source pixels into 8: the weight table would hold up to 36000016 "
       "weights, over the limit of 33554432"},
      {9000000, 1, 8, 1, "bicubic_aa",
       "cannot filter 9000000 source pixels into 8: the weight table would hold up to 36000016 "
       "weights, over the limit of 33554432"},
      {2000000, 1, 1, 64, "area",
       "cannot filter 2000000 source rows into 1: the vertical pass would keep up to 2000000 "
       "rows of 72 values, over the limit of 33554432"},
      {2000000, 1, 64, 64, "area", nullptr},
      {1, 3000000, 1, 8, "area", nullptr},
      {1, 3000000, 1, 8, "bilinear", nullptr},
      {3000000, 1, 8, 1, "bilinear_aa", nullptr},
      {2160, 3840, 224, 224, "lanczos3_aa", nullptr},
  };
  for (const auto& c : cases) {
    // With a constant image, weights that sum to 1 give back 77 everywhere, so the result is known
    // without running the slow reference.
    const ImageU8 img(c.h, c.w, 1, 77);
    auto r = resize_roi(img.view(), c.th, c.tw, false, c.resample, 1.0);
    if (c.message != nullptr) {
      ASSERT_FALSE(r.has_value()) << c.resample;
      EXPECT_EQ(r.error(), c.message);
      continue;
    }
    ASSERT_TRUE(r.has_value() && r->has_value()) << c.resample << ": " << r.error();
    EXPECT_EQ((*r)->data, std::vector<std::uint8_t>(std::size_t{c.th} * c.tw, 77)) << c.resample;
  }
}

TEST(ResizeKernels, DegenerateWindowsStayInsideTheImage) {
  // NaN, huge, negative and zero fractions: no crash, output of the right
  // size, and the same bytes as the reference.
  const ImageU8 img = random_image(9, 7, 3, 3);
  for_each_path([&] {
    // In the reference a NaN fraction gives all zeros. A fraction of 0 puts every output on the
    // centre, so bilinear reads row 4 and column 3 of the 9x7 image. The negative fraction yields
    // a window whose hi is below its lo.
    const double fractions[] = {std::nan(""), 1e300, -0.5, 0.0, 1e-12, 40.0};
    for (double f : fractions) {
      const AxisWindow v = ref_window(9, 5, true, f);
      const AxisWindow h = ref_window(7, 6, true, f);
      EXPECT_EQ(run_roi(img, 5, 6, true, "bilinear", f).data, ref_bilinear(img, v, h).data) << f;
      for (auto [name, k] : {std::pair{"bilinear_aa", FilterKernel::Triangle},
                             std::pair{"lanczos3_aa", FilterKernel::Lanczos3},
                             std::pair{"area", FilterKernel::Area}}) {
        EXPECT_EQ(run_roi(img, 5, 6, true, name, f).data, ref_filter(img, v, h, k).data)
            << name << " " << f;
      }
    }
  });
}

TEST(ResizeKernels, FinishPixelsRoundsHalfToEvenAndClamps) {
  // Besides ties and both clamps, the last row sits just below a tie: narrowed to single precision
  // it would become 127.5 and round to 128.
  const std::pair<double, int> cases[] = {
      {2.5, 2},
      {3.5, 4},
      {227.5, 228},
      {0.5, 0},
      {-0.4, 0},
      {-3.0, 0},
      {254.5, 254},
      {255.49, 255},
      {255.5, 255},
      {300.0, 255},
      {1e300, 255},
      {-1e300, 0},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), 255},
      {-std::numeric_limits<double>::infinity(), 0},
      {127.49999999999999, 127},
  };
  std::vector<double> values;
  std::vector<std::uint8_t> want;
  for (const auto& [v, b] : cases) {
    EXPECT_EQ(finish_pixel(v), b) << v;
    values.push_back(v);
    want.push_back(static_cast<std::uint8_t>(b));
  }
  // Runs the same values as a batch, so the loops must agree with the table as finish_pixel does.
  for_each_path([&] { EXPECT_EQ(finish_pixels(values), want); });
  // The vector path agrees with the scalar one on many values and ties.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> dist(-20.0, 280.0);
  values.clear();
  want.clear();
  // The count is odd, so a loop taking an even number of values per step has a remainder to
  // handle. Every third value is an exact tie, and the range extends past both 0 and 255.
  for (int i = 0; i < 4003; ++i) {
    const double v = (i % 3 == 0) ? std::floor(dist(rng)) + 0.5 : dist(rng);
    values.push_back(v);
    want.push_back(finish_pixel(v));
  }
  for_each_path([&] { EXPECT_EQ(finish_pixels(values), want); });
}

TEST(ResizeWeightCache, BuildsEachGeometryOnceAndStaysBounded) {
  // Earlier tests on this thread may have filled the cache, and the counts below assume it starts
  // empty with its counters at zero.
  clear_weight_cache();
  const ImageU8 img = random_image(40, 30, 3, 9);
  run_roi(img, 20, 15, false, "bicubic_aa", 1.0);
  EXPECT_EQ(weight_cache_stats().builds, 2u);  // horizontal and vertical
  run_roi(img, 20, 15, false, "bicubic_aa", 1.0);
  EXPECT_EQ(weight_cache_stats().builds, 2u);
  // One hit for each axis of the repeated call.
  EXPECT_EQ(weight_cache_stats().hits, 2u);
  // The same geometry with another kernel is another table.
  run_roi(img, 20, 15, false, "area", 1.0);
  EXPECT_EQ(weight_cache_stats().builds, 4u);

  // A stream of differently sized frames keeps at most the capacity.
  for (std::uint32_t t = 1; t <= 3 * kWeightCacheCapacity; ++t) {
    // Each step needs two new tables, 40 rows into t and 30 columns into t + 1, so the stream
    // passes the capacity well before it ends.
    run_roi(img, t, t + 1, false, "bilinear_aa", 1.0);
    EXPECT_LE(weight_cache_stats().size, kWeightCacheCapacity);
  }
  EXPECT_EQ(weight_cache_stats().size, kWeightCacheCapacity);
  // The most recent geometry is still cached; the oldest was evicted.
  const auto before = weight_cache_stats().builds;
  const std::uint32_t last = 3 * kWeightCacheCapacity;
  run_roi(img, last, last + 1, false, "bilinear_aa", 1.0);
  EXPECT_EQ(weight_cache_stats().builds, before);
  run_roi(img, 20, 15, false, "bicubic_aa", 1.0);
  // Both bicubic tables from the start of the test have to be built again, one per axis.
  EXPECT_EQ(weight_cache_stats().builds, before + 2);
}

TEST(ResizeWeightCache, EachThreadHasItsOwn) {
  clear_weight_cache();
  const ImageU8 img = random_image(40, 30, 3, 9);
  const ImageU8 here = run_roi(img, 21, 13, false, "lanczos3_aa", 1.0);
  EXPECT_EQ(weight_cache_stats().builds, 2u);
  std::uint64_t other_builds = 0;
  ImageU8 there;
  std::thread t([&] {
    there = run_roi(img, 21, 13, false, "lanczos3_aa", 1.0);
    // Read inside the thread, because the statistics belong to the calling thread's cache. The
    // main thread reads the two captured variables only after join, so they need no lock.
    other_builds = weight_cache_stats().builds;
  });
  t.join();
  EXPECT_EQ(other_builds, 2u);
  EXPECT_EQ(here, there);
  EXPECT_EQ(weight_cache_stats().builds, 2u);
}

TEST(ResizeKernels, ResampleNames) {
  for (auto r : {Resample::Bilinear, Resample::BilinearAa, Resample::BicubicAa,
                 Resample::Lanczos3Aa, Resample::Area}) {
    EXPECT_EQ(parse_resample(resample_name(r)), r);
  }
  // The name must carry its _aa suffix to be recognised.
  EXPECT_FALSE(parse_resample("lanczos3").has_value());
  EXPECT_FALSE(filter_kernel_of(Resample::Bilinear).has_value());
  EXPECT_EQ(filter_kernel_of(Resample::Area), FilterKernel::Area);
}

}  // namespace
}  // namespace tovrel::adapters::resize_kernels_test
