// Resize kernels. Every value is computed in 64-bit floats with exactly the
// operations, operand order and summation order of the scalar formulas; the
// vector code below only runs several independent outputs side by side, so
// its results are bit-identical to the scalar ones. This file is compiled
// with -ffp-contract=off so that no multiply-add is fused.
#include "tovrel/adapters/apply/resize.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "image_quote.hpp"

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(TOVREL_NO_CLONES)
#define TOVREL_VECTOR_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define TOVREL_VECTOR_CLONES
#endif
#define TOVREL_INLINE [[gnu::always_inline]] inline

// The vector helpers are always inlined, so no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tovrel::adapters {

namespace {

using v4d = double __attribute__((vector_size(32)));
using v4i = std::int32_t __attribute__((vector_size(16)));
using v4l = std::int64_t __attribute__((vector_size(32)));

constexpr double kPi = 3.141592653589793;
// Adding and subtracting 1.5 * 2^52 rounds a value of magnitude below 2^51 to
// an integer, ties to even (the default rounding mode).
constexpr double kRoundMagic = 6755399441055744.0;

// Float to signed 64-bit integer, saturating, NaN giving 0.
std::int64_t saturating_i64(double v) noexcept {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Clamp that lets NaN through, like the scalar formulas' clamp.
TOVREL_INLINE double clamp_keep_nan(double v, double lo, double hi) noexcept {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

TOVREL_INLINE v4d splat(double v) noexcept { return v4d{v, v, v, v}; }

TOVREL_INLINE v4d load4(const double* p) noexcept {
  v4d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

TOVREL_INLINE void store4(double* p, v4d v) noexcept { std::memcpy(p, &v, sizeof v); }

// The intermediate clamp to [0, 255], NaN kept.
TOVREL_INLINE v4d clamp_255_keep_nan(v4d v) noexcept {
  const v4d zero = splat(0.0);
  const v4d top = splat(255.0);
  v = (v < zero) ? zero : v;
  v = (v > top) ? top : v;
  return v;
}

// finish_pixel on four lanes: clamp to [0, 255] with NaN giving 0, then round
// to nearest even. Clamping before rounding gives the same byte as rounding
// before clamping.
TOVREL_INLINE v4i finish4(v4d v) noexcept {
  const v4d zero = splat(0.0);
  const v4d top = splat(255.0);
  v = (v >= zero) ? v : zero;
  v = (v <= top) ? v : top;
  const v4d magic = splat(kRoundMagic);
  const v4d r = (v + magic) - magic;
  return __builtin_convertvector(r, v4i);
}

TOVREL_INLINE std::uint8_t finish_scalar(double v) noexcept {
  v = (v >= 0.0) ? v : 0.0;
  v = (v <= 255.0) ? v : 255.0;
  return static_cast<std::uint8_t>(static_cast<int>((v + kRoundMagic) - kRoundMagic));
}

// Finishes n values into bytes.
TOVREL_VECTOR_CLONES void finish_row(const double* in, std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const v4i b = finish4(load4(in + i));
    out[i] = static_cast<std::uint8_t>(b[0]);
    out[i + 1] = static_cast<std::uint8_t>(b[1]);
    out[i + 2] = static_cast<std::uint8_t>(b[2]);
    out[i + 3] = static_cast<std::uint8_t>(b[3]);
  }
  for (; i < n; ++i) out[i] = finish_scalar(in[i]);
}

// Byte-to-double table: loads of single bytes into vector lanes.
struct ByteTable {
  double v[256];
  constexpr ByteTable() : v{} {
    for (int i = 0; i < 256; ++i) v[i] = static_cast<double>(i);
  }
};
constexpr ByteTable kByte{};

// Pixel of C (3 or 4) channels as four lanes (lane 3 is 0 for C == 3).
template <int C>
TOVREL_INLINE v4d load_pixel(const std::uint8_t* p) noexcept {
  if constexpr (C == 4) {
    return v4d{kByte.v[p[0]], kByte.v[p[1]], kByte.v[p[2]], kByte.v[p[3]]};
  } else {
    return v4d{kByte.v[p[0]], kByte.v[p[1]], kByte.v[p[2]], 0.0};
  }
}

// A per-thread scratch area that keeps its memory between calls, so a stream
// of frames does not map and fault in fresh pages every frame. Buffers above
// a few megabytes are given back after use.
class Scratch {
 public:
  double* get(std::size_t n) {
    if (n > cap_) {
      buf_.reset(new double[n]);
      cap_ = n;
    }
    return buf_.get();
  }
  void trim() {
    if (cap_ > kKeepDoubles) {
      buf_.reset();
      cap_ = 0;
    }
  }

 private:
  static constexpr std::size_t kKeepDoubles = std::size_t{4} << 20;  // 32 MiB
  std::unique_ptr<double[]> buf_;
  std::size_t cap_ = 0;
};

struct ScratchSet {
  Scratch a, b, c;
  void trim() {
    a.trim();
    b.trim();
    c.trim();
  }
};

ScratchSet& scratch() {
  thread_local ScratchSet s;
  return s;
}

// ---------------------------------------------------------------------------
// Bilinear

// Precomputed horizontal taps: byte offsets of the two source pixels and the
// two weights (1 - t, t).
struct HTaps {
  std::vector<std::size_t> off0, off1;
  std::vector<double> w0, w1;
};

HTaps horizontal_taps(const AxisWindow& win, std::size_t channels) {
  const auto taps = bilinear_taps(win);
  HTaps h;
  h.off0.resize(taps.size());
  h.off1.resize(taps.size());
  h.w0.resize(taps.size());
  h.w1.resize(taps.size());
  for (std::size_t j = 0; j < taps.size(); ++j) {
    h.off0[j] = taps[j].i0 * channels;
    h.off1[j] = taps[j].i1 * channels;
    h.w0[j] = 1.0 - taps[j].t;
    h.w1[j] = taps[j].t;
  }
  return h;
}

// One source row interpolated horizontally: out[j*C + k] =
// P(x0, k) * (1 - tx) + P(x1, k) * tx. `out` has room for one extra value.
template <int C>
TOVREL_INLINE void bilinear_hrow_vec(const std::uint8_t* row, const HTaps& h, std::size_t tw,
                                     double* out) {
  for (std::size_t j = 0; j < tw; ++j) {
    const v4d a = load_pixel<C>(row + h.off0[j]);
    const v4d b = load_pixel<C>(row + h.off1[j]);
    store4(out + j * C, a * splat(h.w0[j]) + b * splat(h.w1[j]));
  }
}

TOVREL_VECTOR_CLONES void bilinear_hrow_c3(const std::uint8_t* row, const HTaps& h,
                                           std::size_t tw, double* out) {
  bilinear_hrow_vec<3>(row, h, tw, out);
}

TOVREL_VECTOR_CLONES void bilinear_hrow_c4(const std::uint8_t* row, const HTaps& h,
                                           std::size_t tw, double* out) {
  bilinear_hrow_vec<4>(row, h, tw, out);
}

void bilinear_hrow_generic(const std::uint8_t* row, const HTaps& h, std::size_t tw,
                           std::size_t c, double* out) {
  for (std::size_t j = 0; j < tw; ++j) {
    const std::uint8_t* p0 = row + h.off0[j];
    const std::uint8_t* p1 = row + h.off1[j];
    const double a = h.w0[j];
    const double b = h.w1[j];
    for (std::size_t k = 0; k < c; ++k) {
      out[j * c + k] = kByte.v[p0[k]] * a + kByte.v[p1[k]] * b;
    }
  }
}

void bilinear_hrow(const std::uint8_t* row, const HTaps& h, std::size_t tw, std::size_t c,
                   double* out) {
  if (c == 3) {
    bilinear_hrow_c3(row, h, tw, out);
  } else if (c == 4) {
    bilinear_hrow_c4(row, h, tw, out);
  } else {
    bilinear_hrow_generic(row, h, tw, c, out);
  }
}

// out = finish(r0 * (1 - ty) + r1 * ty), n values.
TOVREL_VECTOR_CLONES void bilinear_vrow(const double* r0, const double* r1, double a, double b,
                                        std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  const v4d va = splat(a);
  const v4d vb = splat(b);
  for (; i + 4 <= n; i += 4) {
    const v4i r = finish4(load4(r0 + i) * va + load4(r1 + i) * vb);
    out[i] = static_cast<std::uint8_t>(r[0]);
    out[i + 1] = static_cast<std::uint8_t>(r[1]);
    out[i + 2] = static_cast<std::uint8_t>(r[2]);
    out[i + 3] = static_cast<std::uint8_t>(r[3]);
  }
  for (; i < n; ++i) out[i] = finish_scalar(r0[i] * a + r1[i] * b);
}

// ---------------------------------------------------------------------------
// Separable filter

// Two output pixels per step, for shorter dependency chains. The pixels keep
// their own sums; only their loads are interleaved.
template <int C>
TOVREL_INLINE void filter_hrow_vec2(const double* row, const WeightTable& tab, double* out) {
  const std::size_t tw = tab.entries.size();
  std::size_t j = 0;
  for (; j + 2 <= tw; j += 2) {
    const auto& e0 = tab.entries[j];
    const auto& e1 = tab.entries[j + 1];
    const double* w0 = tab.weights_of(e0);
    const double* w1 = tab.weights_of(e1);
    const double* p0 = row + e0.start * C;
    const double* p1 = row + e1.start * C;
    v4d a0 = splat(0.0);
    v4d a1 = splat(0.0);
    const std::size_t both = std::min(e0.count, e1.count);
    std::size_t t = 0;
    for (; t < both; ++t) {
      a0 = a0 + load4(p0 + t * C) * splat(w0[t]);
      a1 = a1 + load4(p1 + t * C) * splat(w1[t]);
    }
    for (std::size_t u = t; u < e0.count; ++u) a0 = a0 + load4(p0 + u * C) * splat(w0[u]);
    for (std::size_t u = t; u < e1.count; ++u) a1 = a1 + load4(p1 + u * C) * splat(w1[u]);
    store4(out + j * C, clamp_255_keep_nan(a0));
    store4(out + (j + 1) * C, clamp_255_keep_nan(a1));
  }
  for (; j < tw; ++j) {
    const auto& e = tab.entries[j];
    const double* wt = tab.weights_of(e);
    const double* p = row + e.start * C;
    v4d acc = splat(0.0);
    for (std::size_t t = 0; t < e.count; ++t) acc = acc + load4(p + t * C) * splat(wt[t]);
    store4(out + j * C, clamp_255_keep_nan(acc));
  }
}

// Horizontal pass over all rows for 3 or 4 channels.
template <int C>
TOVREL_INLINE void filter_hpass_vec(const std::uint8_t* src, std::size_t h, std::size_t w,
                                    const WeightTable& tab, double* rowbuf, double* inter) {
  const std::size_t tw = tab.entries.size();
  const std::size_t row_in = w * C;
  const std::size_t row_out = tw * C;
  for (std::size_t k = 0; k < 4; ++k) rowbuf[row_in + k] = 0.0;
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* s = src + y * row_in;
    for (std::size_t i = 0; i < row_in; ++i) rowbuf[i] = static_cast<double>(s[i]);
    filter_hrow_vec2<C>(rowbuf, tab, inter + y * row_out);
  }
}

TOVREL_VECTOR_CLONES void filter_hpass_c3(const std::uint8_t* src, std::size_t h, std::size_t w,
                                          const WeightTable& tab, double* rowbuf, double* inter) {
  filter_hpass_vec<3>(src, h, w, tab, rowbuf, inter);
}

TOVREL_VECTOR_CLONES void filter_hpass_c4(const std::uint8_t* src, std::size_t h, std::size_t w,
                                          const WeightTable& tab, double* rowbuf, double* inter) {
  filter_hpass_vec<4>(src, h, w, tab, rowbuf, inter);
}

// Any channel count: per output pixel a small array of sums, in tap order.
TOVREL_VECTOR_CLONES void filter_hpass_generic(const std::uint8_t* src, std::size_t h,
                                               std::size_t w, std::size_t c,
                                               const WeightTable& tab, double* rowbuf,
                                               double* inter) {
  const std::size_t tw = tab.entries.size();
  const std::size_t row_in = w * c;
  const std::size_t row_out = tw * c;
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* s = src + y * row_in;
    for (std::size_t i = 0; i < row_in; ++i) rowbuf[i] = static_cast<double>(s[i]);
    double* out = inter + y * row_out;
    if (c == 1) {
      for (std::size_t j = 0; j < tw; ++j) {
        const auto& e = tab.entries[j];
        const double* wt = tab.weights_of(e);
        const double* p = rowbuf + e.start;
        double acc = 0.0;
        for (std::size_t t = 0; t < e.count; ++t) acc = acc + p[t] * wt[t];
        out[j] = clamp_keep_nan(acc, 0.0, 255.0);
      }
      continue;
    }
    for (std::size_t j = 0; j < tw; ++j) {
      const auto& e = tab.entries[j];
      const double* wt = tab.weights_of(e);
      for (std::size_t k = 0; k < c; ++k) {
        const double* p = rowbuf + e.start * c + k;
        double acc = 0.0;
        for (std::size_t t = 0; t < e.count; ++t) acc = acc + p[t * c] * wt[t];
        out[j * c + k] = clamp_keep_nan(acc, 0.0, 255.0);
      }
    }
  }
}

// Vertical pass: for each output row the weighted sum of intermediate rows,
// in tap order, finished into bytes.
TOVREL_VECTOR_CLONES void filter_vpass(const double* inter, std::size_t row_len,
                                       const WeightTable& tab, double* acc, std::uint8_t* out) {
  const std::size_t th = tab.entries.size();
  for (std::size_t i = 0; i < th; ++i) {
    const auto& e = tab.entries[i];
    const double* wt = tab.weights_of(e);
    std::size_t x = 0;
    for (; x + 4 <= row_len; x += 4) store4(acc + x, splat(0.0));
    for (; x < row_len; ++x) acc[x] = 0.0;
    for (std::size_t t = 0; t < e.count; ++t) {
      const double* r = inter + (e.start + t) * row_len;
      const v4d wv = splat(wt[t]);
      const double ws = wt[t];
      x = 0;
      for (; x + 4 <= row_len; x += 4) store4(acc + x, load4(acc + x) + load4(r + x) * wv);
      for (; x < row_len; ++x) acc[x] = acc[x] + r[x] * ws;
    }
    finish_row(acc, out + i * row_len, row_len);
  }
}

// ---------------------------------------------------------------------------
// Weight cache

struct CacheSlot {
  FilterKernel kernel;
  std::size_t n;
  std::size_t m;
  std::uint64_t lo_bits;
  std::uint64_t hi_bits;
  std::uint64_t last_use;
  std::shared_ptr<const WeightTable> table;
};

struct WeightCache {
  std::vector<CacheSlot> slots;
  std::uint64_t tick = 0;
  std::uint64_t builds = 0;
  std::uint64_t hits = 0;
};

WeightCache& weight_cache() {
  thread_local WeightCache cache;
  return cache;
}

double kernel_radius(FilterKernel k) {
  switch (k) {
    case FilterKernel::Triangle:
      return 1.0;
    case FilterKernel::Cubic:
      return 2.0;
    case FilterKernel::Lanczos3:
      return 3.0;
    case FilterKernel::Area:
      return 0.5;
  }
  return 1.0;
}

double kernel_weight(FilterKernel k, double x, double i, double centre, double fs) {
  const double a = std::fabs(x);
  switch (k) {
    case FilterKernel::Triangle:
      return std::max(1.0 - a, 0.0);
    case FilterKernel::Cubic:
      if (a < 1.0) return ((a * 1.5 - 2.5) * a) * a + 1.0;
      if (a < 2.0) return (((a - 5.0) * a + 8.0) * a - 4.0) * (-0.5);
      return 0.0;
    case FilterKernel::Lanczos3: {
      if (!(a < 3.0)) return 0.0;
      double l1 = 1.0;
      if (x != 0.0) {
        const double t = a * kPi;
        l1 = std::sin(t) / t;
      }
      const double b = a / 3.0;
      double l2 = 1.0;
      if (b != 0.0) {
        const double t = b * kPi;
        l2 = std::sin(t) / t;
      }
      return l1 * l2;
    }
    case FilterKernel::Area: {
      const double overlap = std::min(centre + fs * 0.5, i + 1.0) - std::max(centre - fs * 0.5, i);
      return overlap < 0.0 ? 0.0 : overlap;
    }
  }
  return 0.0;
}

std::string zero_dimension_message(std::size_t h, std::size_t w, std::size_t th, std::size_t tw) {
  return fmt::format("cannot resize an image with a zero dimension (source {}x{}, target {}x{})",
                     h, w, th, tw);
}

ImageExpected<void> check_windows(ImageView image, const AxisWindow& v, const AxisWindow& h) {
  if (v.n != image.height || h.n != image.width) {
    return tl::unexpected(fmt::format(
        "resize windows cover a {}x{} source but the image is {}x{}", v.n, h.n, image.height,
        image.width));
  }
  if (image.height == 0 || image.width == 0 || v.m == 0 || h.m == 0) {
    return tl::unexpected(zero_dimension_message(image.height, image.width, v.m, h.m));
  }
  if (image.data == nullptr) {
    return tl::unexpected(std::string("resize was given an image without pixel data"));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<Resample> parse_resample(std::string_view name) {
  if (name == "area") return Resample::Area;
  if (name == "bilinear") return Resample::Bilinear;
  if (name == "bicubic_aa") return Resample::BicubicAa;
  if (name == "bilinear_aa") return Resample::BilinearAa;
  if (name == "lanczos3_aa") return Resample::Lanczos3Aa;
  return std::nullopt;
}

std::string_view resample_name(Resample r) {
  switch (r) {
    case Resample::Bilinear:
      return "bilinear";
    case Resample::BilinearAa:
      return "bilinear_aa";
    case Resample::BicubicAa:
      return "bicubic_aa";
    case Resample::Lanczos3Aa:
      return "lanczos3_aa";
    case Resample::Area:
      return "area";
  }
  return "bilinear";
}

std::optional<FilterKernel> filter_kernel_of(Resample r) {
  switch (r) {
    case Resample::Bilinear:
      return std::nullopt;
    case Resample::BilinearAa:
      return FilterKernel::Triangle;
    case Resample::BicubicAa:
      return FilterKernel::Cubic;
    case Resample::Lanczos3Aa:
      return FilterKernel::Lanczos3;
    case Resample::Area:
      return FilterKernel::Area;
  }
  return std::nullopt;
}

AxisWindow make_axis_window(std::size_t n, std::size_t m, bool zoom, double f) {
  AxisWindow w;
  w.n = n;
  w.m = m;
  const double nf = static_cast<double>(n);
  if (zoom) {
    const double size = nf * f;
    w.lo = (nf - size) * 0.5;
    w.hi = size + w.lo;
  } else {
    w.lo = 0.0;
    w.hi = nf;
  }
  return w;
}

std::vector<BilinearTap> bilinear_taps(const AxisWindow& w) {
  std::vector<BilinearTap> taps(w.m);
  if (w.n == 0) return taps;
  const double s = (w.hi - w.lo) / static_cast<double>(w.m);
  const auto last = static_cast<std::int64_t>(w.n - 1);
  for (std::size_t i = 0; i < w.m; ++i) {
    const double p = (static_cast<double>(i) + 0.5) * s + w.lo - 0.5;
    const std::int64_t i0 = std::clamp<std::int64_t>(saturating_i64(std::floor(p)), 0, last);
    const std::int64_t i1 = std::min<std::int64_t>(i0 + 1, last);
    taps[i].i0 = static_cast<std::size_t>(i0);
    taps[i].i1 = static_cast<std::size_t>(i1);
    taps[i].t = clamp_keep_nan(p - static_cast<double>(i0), 0.0, 1.0);
  }
  return taps;
}

WeightTable compute_weight_table(FilterKernel kernel, const AxisWindow& w) {
  WeightTable tab;
  tab.entries.resize(w.m);
  const double s = (w.hi - w.lo) / static_cast<double>(w.m);
  const double fs = kernel == FilterKernel::Area ? s : (s > 1.0 ? s : 1.0);
  const double support = fs * kernel_radius(kernel);
  const auto n = static_cast<std::int64_t>(w.n);
  for (std::size_t j = 0; j < w.m; ++j) {
    const double centre = (static_cast<double>(j) + 0.5) * s + w.lo;
    std::int64_t start = 0;
    std::int64_t end = 0;
    if (kernel == FilterKernel::Area) {
      start = saturating_i64(std::floor(centre - support));
      end = saturating_i64(std::ceil(centre + support));
    } else {
      start = saturating_i64(std::trunc(centre - support + 0.5));
      end = saturating_i64(std::trunc(centre + support + 0.5));
    }
    start = std::clamp<std::int64_t>(start, 0, n);
    end = std::clamp<std::int64_t>(end, start, n);
    auto& e = tab.entries[j];
    e.start = static_cast<std::size_t>(start);
    e.count = static_cast<std::size_t>(end - start);
    e.offset = tab.weights.size();
    double sum = 0.0;
    for (std::int64_t i = start; i < end; ++i) {
      const double fi = static_cast<double>(i);
      const double x = (fi + 0.5 - centre) / fs;
      const double wt = kernel_weight(kernel, x, fi, centre, fs);
      tab.weights.push_back(wt);
      sum += wt;
    }
    if (sum > 0.0) {
      for (std::size_t t = 0; t < e.count; ++t) tab.weights[e.offset + t] /= sum;
    }
    tab.max_count = std::max(tab.max_count, e.count);
  }
  return tab;
}

std::shared_ptr<const WeightTable> cached_weight_table(FilterKernel kernel, const AxisWindow& w) {
  WeightCache& cache = weight_cache();
  const std::uint64_t lo_bits = std::bit_cast<std::uint64_t>(w.lo);
  const std::uint64_t hi_bits = std::bit_cast<std::uint64_t>(w.hi);
  ++cache.tick;
  for (auto& slot : cache.slots) {
    if (slot.kernel == kernel && slot.n == w.n && slot.m == w.m && slot.lo_bits == lo_bits &&
        slot.hi_bits == hi_bits) {
      slot.last_use = cache.tick;
      ++cache.hits;
      return slot.table;
    }
  }
  auto table = std::make_shared<const WeightTable>(compute_weight_table(kernel, w));
  ++cache.builds;
  CacheSlot fresh{kernel, w.n, w.m, lo_bits, hi_bits, cache.tick, table};
  if (cache.slots.size() < kWeightCacheCapacity) {
    cache.slots.push_back(std::move(fresh));
  } else {
    auto oldest = std::min_element(cache.slots.begin(), cache.slots.end(),
                                   [](const CacheSlot& a, const CacheSlot& b) {
                                     return a.last_use < b.last_use;
                                   });
    *oldest = std::move(fresh);
  }
  return table;
}

WeightCacheStats weight_cache_stats() {
  const WeightCache& cache = weight_cache();
  return WeightCacheStats{cache.slots.size(), cache.builds, cache.hits};
}

void clear_weight_cache() {
  WeightCache& cache = weight_cache();
  cache.slots.clear();
  cache.builds = 0;
  cache.hits = 0;
}

std::uint8_t finish_pixel(double v) noexcept {
  const double r = std::nearbyint(v);
  if (!(r >= 0.0)) return 0;
  if (r > 255.0) return 255;
  return static_cast<std::uint8_t>(r);
}

std::vector<std::uint8_t> finish_pixels(const std::vector<double>& values) {
  std::vector<std::uint8_t> out(values.size());
  finish_row(values.data(), out.data(), values.size());
  return out;
}

ImageExpected<ImageU8> resize_bilinear(ImageView image, const AxisWindow& vertical,
                                       const AxisWindow& horizontal) {
  if (auto ok = check_windows(image, vertical, horizontal); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  const std::size_t c = image.channels;
  const std::size_t th = vertical.m;
  const std::size_t tw = horizontal.m;
  ImageU8 out(th, tw, c);
  if (c == 0) return out;

  const auto vtaps = bilinear_taps(vertical);
  const HTaps htaps = horizontal_taps(horizontal, c);
  const std::size_t row_len = tw * c;
  const std::size_t src_row = image.width * c;

  // Two interpolated source rows, reused while consecutive output rows read
  // the same source rows.
  ScratchSet& sc = scratch();
  double* bufs[2] = {sc.a.get(row_len + 4), sc.b.get(row_len + 4)};
  std::size_t held[2] = {SIZE_MAX, SIZE_MAX};
  auto row_for = [&](std::size_t y, std::size_t keep) -> const double* {
    for (int b = 0; b < 2; ++b) {
      if (held[b] == y) return bufs[b];
    }
    // Replace the buffer that the other row of this output row does not use.
    const int b = (held[0] == keep) ? 1 : 0;
    bilinear_hrow(image.data + y * src_row, htaps, tw, c, bufs[b]);
    held[b] = y;
    return bufs[b];
  };
  for (std::size_t i = 0; i < th; ++i) {
    const BilinearTap& tap = vtaps[i];
    const double* r0 = row_for(tap.i0, SIZE_MAX);
    const double* r1 = row_for(tap.i1, tap.i0);
    bilinear_vrow(r0, r1, 1.0 - tap.t, tap.t, out.data.data() + i * row_len, row_len);
  }
  sc.trim();
  return out;
}

ImageExpected<ImageU8> resize_filter(ImageView image, const AxisWindow& vertical,
                                     const AxisWindow& horizontal, FilterKernel kernel) {
  if (auto ok = check_windows(image, vertical, horizontal); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  const std::size_t h = image.height;
  const std::size_t w = image.width;
  const std::size_t c = image.channels;
  const std::size_t th = vertical.m;
  const std::size_t tw = horizontal.m;
  ImageU8 out(th, tw, c);
  if (c == 0) return out;

  const auto htab = cached_weight_table(kernel, horizontal);
  const auto vtab = cached_weight_table(kernel, vertical);

  const std::size_t row_len = tw * c;
  ScratchSet& sc = scratch();
  double* inter = sc.a.get(h * row_len + 4);
  double* rowbuf = sc.b.get(w * c + 4);
  if (c == 3) {
    filter_hpass_c3(image.data, h, w, *htab, rowbuf, inter);
  } else if (c == 4) {
    filter_hpass_c4(image.data, h, w, *htab, rowbuf, inter);
  } else {
    filter_hpass_generic(image.data, h, w, c, *htab, rowbuf, inter);
  }
  double* acc = sc.c.get(row_len + 4);
  filter_vpass(inter, row_len, *vtab, acc, out.data.data());
  sc.trim();
  return out;
}

ImageExpected<std::optional<ImageU8>> resize_roi(ImageView image, std::uint32_t th,
                                                 std::uint32_t tw, bool zoom,
                                                 std::string_view resample, double f) {
  const std::size_t h = image.height;
  const std::size_t w = image.width;
  if (th == 0 || tw == 0 || h == 0 || w == 0) {
    return tl::unexpected(zero_dimension_message(h, w, th, tw));
  }
  const AxisWindow vertical = make_axis_window(h, th, zoom, f);
  const AxisWindow horizontal = make_axis_window(w, tw, zoom, f);
  auto full = [](const AxisWindow& a) {
    return a.hi == static_cast<double>(a.n) && a.lo == 0.0 && a.m == a.n;
  };
  if (full(vertical) && full(horizontal)) return std::optional<ImageU8>{};
  const auto r = parse_resample(resample);
  if (!r) return tl::unexpected("unsupported resample " + image_detail::quote_text(resample));
  ImageExpected<ImageU8> result;
  if (auto k = filter_kernel_of(*r)) {
    result = resize_filter(image, vertical, horizontal, *k);
  } else {
    result = resize_bilinear(image, vertical, horizontal);
  }
  if (!result) return tl::unexpected(std::move(result.error()));
  return std::optional<ImageU8>(std::move(*result));
}

}  // namespace tovrel::adapters
