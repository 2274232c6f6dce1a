// Resize kernels: axis windows, bilinear taps, filter weight tables and their
// per-thread cache, and the two kernels, which run the row loops of
// resize_rows over a ring of intermediate rows. Compiled with
// -ffp-contract=off: no multiply-add is fused.
#include "tovrel/adapters/apply/resize.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "tovrel/base/text.hpp"

#include "resize_rows.hpp"

namespace tovrel::adapters {

namespace {

constexpr double kPi = 3.141592653589793;

// Float to signed 64-bit integer, saturating, NaN giving 0.
std::int64_t saturating_i64(double v) noexcept {
  if (std::isnan(v)) return 0;
  // The largest int64 value has no exact double, so the test is against 2^63 with >=. The lower
  // limit, -2^63, is exact in both types and stays convertible, hence the strict comparison on the
  // next line.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Clamp that lets NaN through.
double clamp_keep_nan(double v, double lo, double hi) noexcept {
  // Both comparisons are false for NaN, which therefore reaches the last return; std::clamp is not
  // specified for NaN.
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// Per-thread scratch memory kept between calls, so a stream of frames does
// not map and fault in fresh pages every frame. Large buffers are given back
// after use.
template <typename T>
class Scratch {
 public:
  // Returns at least n elements. Growing discards the old contents and invalidates earlier
  // pointers, so a kernel must ask for a buffer once, at full size. Only a new allocation is
  // zeroed; a reused one still holds values from earlier calls.
  T* get(std::size_t n) {
    if (n > cap_) {
      buf_.reset(new T[n]());
      cap_ = n;
    }
    return buf_.get();
  }
  void trim() {
    // The limit is in bytes, 16 MiB: a buffer of 2,097,152 doubles is just kept, one more element
    // and it is freed.
    if (cap_ * sizeof(T) > kKeepBytes) {
      buf_.reset();
      cap_ = 0;
    }
  }

 private:
  static constexpr std::size_t kKeepBytes = std::size_t{16} << 20;
  std::unique_ptr<T[]> buf_;
  std::size_t cap_ = 0;
};

// Each buffer has its own member because a kernel uses several at once; two uses sharing one
// member would overwrite each other.
struct ScratchSet {
  Scratch<double> rows, rowbuf, acc, w0, w1;
  Scratch<std::uint8_t> bytes0, bytes1, bytes2, bytes3, last_row;
  Scratch<const double*> row_ptrs;
  Scratch<std::size_t> off0, off1;
  Scratch<std::int64_t> ring_rows;
  void trim() {
    rows.trim();
    rowbuf.trim();
    acc.trim();
    w0.trim();
    w1.trim();
    bytes0.trim();
    bytes1.trim();
    bytes2.trim();
    bytes3.trim();
    last_row.trim();
  }
};

ScratchSet& scratch() {
  // One set per thread means no locking, but also that two kernels must not be active at once on
  // the same thread.
  thread_local ScratchSet s;
  return s;
}

// ---------------------------------------------------------------------------
// Weight cache

struct CacheSlot {
  // The fields from here to hi_bits form the lookup key. They cover everything
  // compute_weight_table reads, so any new input to that function has to be added here as well.
  FilterKernel kernel;
  std::size_t n;
  std::size_t m;
  std::size_t first;
  std::size_t outputs;
  // Window ends are compared by bit pattern. A NaN then matches an identical NaN instead of
  // missing on every lookup, and 0.0 and -0.0 count as different keys.
  std::uint64_t lo_bits;
  std::uint64_t hi_bits;
  std::uint64_t last_use;
  // Shared ownership lets a kernel go on using a table after its slot has been overwritten.
  std::shared_ptr<const WeightTable> table;
};

struct WeightCache {
  std::vector<CacheSlot> slots;
  // Advances once per lookup and is copied into last_use, which makes the smallest last_use the
  // least recently used slot.
  std::uint64_t tick = 0;
  std::uint64_t builds = 0;
  std::uint64_t hits = 0;
};

WeightCache& weight_cache() {
  // The cache belongs to the calling thread, so its statistics and clear_weight_cache see and
  // affect that thread alone.
  thread_local WeightCache cache;
  return cache;
}

// Half-width of the filter before stretching; compute_weight_table multiplies it by fs to get the
// reach in source pixels.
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

// x is the distance from the centre divided by the stretch fs. Area ignores it and works from i,
// centre and fs; the other filters use x alone. The result is not normalized here.
double kernel_weight(FilterKernel k, double x, double i, double centre, double fs) {
  const double a = std::fabs(x);
  switch (k) {
    case FilterKernel::Triangle:
      return std::max(1.0 - a, 0.0);
    case FilterKernel::Cubic:
      // The two cubic pieces meet at zero at distance 1. Halfway between pixels the distances 0.5
      // and 1.5 give 0.5625 and -0.0625, so the four weights add up to 1. The negative lobes can
      // push results outside 0 to 255, which the final clamp handles.
      if (a < 1.0) return ((a * 1.5 - 2.5) * a) * a + 1.0;
      if (a < 2.0) return (((a - 5.0) * a + 8.0) * a - 4.0) * (-0.5);
      return 0.0;
    case FilterKernel::Lanczos3: {
      if (!(a < 3.0)) return 0.0;
      double l1 = 1.0;
      // sin(t) / t would be 0 / 0 at the centre, so the limit value 1 is used there.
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
      // The length shared by the output pixel's footprint and source pixel i, which spans i to i +
      // 1. With centre 1.25 and fs 2.5 the footprint is 0 to 2.5, so pixels 0 and 1 weigh 1 and
      // pixel 2 weighs 0.5.
      const double overlap = std::min(centre + fs * 0.5, i + 1.0) - std::max(centre - fs * 0.5, i);
      return overlap < 0.0 ? 0.0 : overlap;
    }
  }
  return 0.0;
}

std::string zero_dimension_message(std::size_t h, std::size_t w, std::uint64_t th,
                                   std::uint64_t tw) {
  return fmt::format("cannot resize an image with a zero dimension (source {}x{}, target {}x{})", h,
                     w, th, tw);
}

Result<void> check_windows(ImageView image, const AxisWindow& v, const AxisWindow& h) {
  // The windows supply the row and pixel indices the kernels read, so windows built for another
  // image size would lead outside the data.
  if (v.n != image.height || h.n != image.width) {
    return tl::unexpected(fmt::format("resize windows cover a {}x{} source but the image is {}x{}",
                                      v.n, h.n, image.height, image.width));
  }
  if (image.height == 0 || image.width == 0 || v.m == 0 || h.m == 0) {
    return tl::unexpected(zero_dimension_message(image.height, image.width, v.m, h.m));
  }
  for (const AxisWindow* a : {&v, &h}) {
    // first is compared with m before the subtraction so that m - first cannot wrap around.
    if (a->first > a->m || a->outputs() > a->m - a->first) {
      return tl::unexpected(fmt::format("resize outputs {} to {} lie outside a target of {}",
                                        a->first, a->first + a->outputs(), a->m));
    }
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

// No value means the plain two-tap path of resize_bilinear, which does not widen its reach when
// shrinking; resize_roi_centre chooses the kernel by this.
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

// lo and hi are the source interval that the m output pixels divide evenly. A zoom of 0.8 on 100
// pixels gives 10 to 90; a zoom above 1 gives a negative lo, which the later index clamps absorb.
// The output range first and count is not set here, so a caller that wants part of the target must
// fill it in.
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
  std::vector<BilinearTap> taps(w.outputs());
  // Must precede the computation of last, where n - 1 would wrap for an empty axis.
  if (w.n == 0) return taps;
  const double s = (w.hi - w.lo) / static_cast<double>(w.m);
  const auto last = static_cast<std::int64_t>(w.n - 1);
  for (std::size_t i = 0; i < taps.size(); ++i) {
    // Output centres map to source positions, and the final 0.5 turns a position into an index
    // between pixel centres. Shrinking 4 to 2 gives s = 2, so output 0 has p = 0.5 and averages
    // pixels 0 and 1 equally.
    const double p = (static_cast<double>(w.first + i) + 0.5) * s + w.lo - 0.5;
    const std::int64_t i0 = std::clamp<std::int64_t>(saturating_i64(std::floor(p)), 0, last);
    const std::int64_t i1 = std::min<std::int64_t>(i0 + 1, last);
    taps[i].i0 = static_cast<std::size_t>(i0);
    taps[i].i1 = static_cast<std::size_t>(i1);
    // Positions before the first pixel centre give a negative difference. Enlarging 2 to 4, output
    // 0 has p = -0.25, so i0 is 0 and t becomes 0: the edge pixel is repeated, not extrapolated.
    taps[i].t = clamp_keep_nan(p - static_cast<double>(i0), 0.0, 1.0);
  }
  return taps;
}

// Builds one run of source indices and weights per output. For Triangle shrinking 4 to 2, output 0
// has centre 1 and support 2, covers pixels 0 to 2 with raw weights 0.75, 0.75 and 0.25, and ends
// up with 3/7, 3/7 and 1/7.
WeightTable compute_weight_table(FilterKernel kernel, const AxisWindow& w) {
  WeightTable tab;
  tab.entries.resize(w.outputs());
  const double s = (w.hi - w.lo) / static_cast<double>(w.m);
  // When shrinking, the filter is stretched by the scale so that all source pixels contribute.
  // When enlarging it keeps its natural width, except for Area, whose footprint is always exactly
  // one output pixel wide.
  const double fs = kernel == FilterKernel::Area ? s : (s > 1.0 ? s : 1.0);
  const double support = fs * kernel_radius(kernel);
  const auto n = static_cast<std::int64_t>(w.n);
  for (std::size_t j = 0; j < tab.entries.size(); ++j) {
    const double centre = (static_cast<double>(w.first + j) + 0.5) * s + w.lo;
    std::int64_t start = 0;
    std::int64_t end = 0;
    // Area needs every pixel its footprint touches, even partly, so it rounds outwards. The other
    // filters round both ends to the nearest index, which selects pixels whose centres fall within
    // the support.
    if (kernel == FilterKernel::Area) {
      start = saturating_i64(std::floor(centre - support));
      end = saturating_i64(std::ceil(centre + support));
    } else {
      start = saturating_i64(std::trunc(centre - support + 0.5));
      end = saturating_i64(std::trunc(centre + support + 0.5));
    }
    // Clipping to the axis drops weights outside the image, and the later division makes up for
    // them. Using start as the lower bound for end keeps the count from going negative.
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
    // A window with no weight, or one whose sum is NaN, is left undivided, which avoids dividing
    // by zero.
    if (sum > 0.0) {
      for (std::size_t t = 0; t < e.count; ++t) tab.weights[e.offset + t] /= sum;
    }
    tab.max_count = std::max(tab.max_count, e.count);
  }
  // Same weights again with a fixed stride of max_count, short runs being filled up with zeros. A
  // reader that takes whole strides can run past the last source pixel, which is why resize_filter
  // puts a zeroed tail after its row buffer.
  tab.padded.assign(tab.entries.size() * tab.max_count, 0.0);
  for (std::size_t j = 0; j < tab.entries.size(); ++j) {
    const auto& e = tab.entries[j];
    std::copy_n(tab.weights.begin() + static_cast<std::ptrdiff_t>(e.offset), e.count,
                tab.padded.begin() + static_cast<std::ptrdiff_t>(j * tab.max_count));
  }
  // The starts and counts are repeated as flat arrays because FilterRowPlan takes plain pointers
  // to them.
  tab.starts.resize(tab.entries.size());
  tab.counts.resize(tab.entries.size());
  for (std::size_t j = 0; j < tab.entries.size(); ++j) {
    tab.starts[j] = tab.entries[j].start;
    tab.counts[j] = tab.entries[j].count;
  }
  return tab;
}

// An upper estimate of the pixels one output reads, available without building the table. Cubic
// shrinking 100 to 10 has s = 10 and radius 2, so the bound is 40 + 2 = 42. The scale formula must
// stay the same as in compute_weight_table or the bound no longer holds.
std::uint64_t filter_taps_bound(FilterKernel kernel, const AxisWindow& w) {
  const double s = (w.hi - w.lo) / static_cast<double>(w.m);
  const double fs = kernel == FilterKernel::Area ? s : (s > 1.0 ? s : 1.0);
  // Each output reads the source indices within its support on either side
  // (one more at each end for the rounding), and never more than the axis.
  const double span = std::ceil(2.0 * fs * kernel_radius(kernel)) + 2.0;
  if (span < static_cast<double>(w.n)) return static_cast<std::uint64_t>(span);
  return w.n;  // NaN too
}

std::uint64_t filter_weight_bound(FilterKernel kernel, const AxisWindow& w) {
  // The product of two 64-bit values fits in 128 bits, so it is exact before being capped.
  const auto bound = static_cast<unsigned __int128>(filter_taps_bound(kernel, w)) * w.outputs();
  return bound > std::numeric_limits<std::uint64_t>::max()
             ? std::numeric_limits<std::uint64_t>::max()
             : static_cast<std::uint64_t>(bound);
}

std::shared_ptr<const WeightTable> cached_weight_table(FilterKernel kernel, const AxisWindow& w) {
  WeightCache& cache = weight_cache();
  const std::uint64_t lo_bits = std::bit_cast<std::uint64_t>(w.lo);
  const std::uint64_t hi_bits = std::bit_cast<std::uint64_t>(w.hi);
  ++cache.tick;
  for (auto& slot : cache.slots) {
    if (slot.kernel == kernel && slot.n == w.n && slot.m == w.m && slot.first == w.first &&
        slot.outputs == w.outputs() && slot.lo_bits == lo_bits && slot.hi_bits == hi_bits) {
      slot.last_use = cache.tick;
      ++cache.hits;
      return slot.table;
    }
  }
  // Built before any slot is touched, so if building throws, the cache keeps its existing entries.
  auto table = std::make_shared<const WeightTable>(compute_weight_table(kernel, w));
  ++cache.builds;
  CacheSlot fresh{kernel, w.n, w.m, w.first, w.outputs(), lo_bits, hi_bits, cache.tick, table};
  if (cache.slots.size() < kWeightCacheCapacity) {
    cache.slots.push_back(std::move(fresh));
  } else {
    // A full cache overwrites the slot that has gone unused the longest. The scan is linear, like
    // the lookup above, so its cost grows with the capacity.
    auto oldest = std::min_element(
        cache.slots.begin(), cache.slots.end(),
        [](const CacheSlot& a, const CacheSlot& b) { return a.last_use < b.last_use; });
    *oldest = std::move(fresh);
  }
  return table;
}

WeightCacheStats weight_cache_stats() {
  const WeightCache& cache = weight_cache();
  return WeightCacheStats{cache.slots.size(), cache.builds, cache.hits};
}

// tick is not reset; with no slots left there is no older last_use for it to conflict with.
void clear_weight_cache() {
  WeightCache& cache = weight_cache();
  cache.slots.clear();
  cache.builds = 0;
  cache.hits = 0;
}

std::uint8_t finish_pixel(double v) noexcept {
  // Follows the current rounding mode, by default ties to even, so 2.5 gives 2 and 3.5 gives 4.
  // std::round would give 3 for the first.
  const double r = std::nearbyint(v);
  // The negated test sends NaN to 0 along with negative values, before the cast that could not
  // represent them.
  if (!(r >= 0.0)) return 0;
  if (r > 255.0) return 255;
  return static_cast<std::uint8_t>(r);
}

std::vector<std::uint8_t> finish_pixels(const std::vector<double>& values) {
  std::vector<std::uint8_t> out(values.size());
  resize_rows::finish_row(values.data(), out.data(), values.size());
  return out;
}

Result<ImageU8> resize_bilinear(ImageView image, const AxisWindow& vertical,
                                const AxisWindow& horizontal) {
  if (auto ok = check_windows(image, vertical, horizontal); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  const std::size_t h = image.height;
  const std::size_t w = image.width;
  const std::size_t c = image.channels;
  const std::size_t th = vertical.outputs();
  const std::size_t tw = horizontal.outputs();
  ImageU8 out(th, tw, c);
  // The windows are checked first, so a bad request fails even for an image without channels.
  if (c == 0) return out;

  const std::size_t n = tw * c;
  const std::size_t src_row = w * c;
  ScratchSet& sc = scratch();
  const auto vtaps = bilinear_taps(vertical);
  const auto htaps = bilinear_taps(horizontal);
  std::size_t* off0 = sc.off0.get(tw);
  std::size_t* off1 = sc.off1.get(tw);
  double* w0 = sc.w0.get(n + 8);
  double* w1 = sc.w1.get(n + 8);
  // Offsets are scaled to bytes, and each weight is repeated once per channel so that a row can be
  // processed value by value. With 3 channels, output pixel 2 owns weights 6 to 8.
  for (std::size_t j = 0; j < tw; ++j) {
    off0[j] = htaps[j].i0 * c;
    off1[j] = htaps[j].i1 * c;
    for (std::size_t k = 0; k < c; ++k) {
      w0[j * c + k] = 1.0 - htaps[j].t;
      w1[j * c + k] = htaps[j].t;
    }
  }
  const resize_rows::BilinearRowPlan plan{off0, off1, w0, w1, tw, c};
  std::uint8_t* bytes0 = sc.bytes0.get(n + 8);
  std::uint8_t* bytes1 = sc.bytes1.get(n + 8);
  // The row loops may read up to 8 bytes from a pixel's start, past the end
  // of its row: the rows with fewer than 8 bytes of the image after them (the
  // last one, and more when the rows are narrower than that) are read through
  // a copy with room after it.
  std::size_t tail = 1;
  while (tail < h && tail * src_row < 8) ++tail;
  // With rows of 3 bytes, tail grows to 3 because two rows hold just 6 bytes; the last three rows
  // are then copied. The loop's limit h covers images smaller than 8 bytes in all.
  const std::size_t first_tail = h - tail;
  std::uint8_t* copy = sc.last_row.get(tail * src_row + 8);
  std::memcpy(copy, image.data + first_tail * src_row, tail * src_row);
  // All source rows must be fetched through this, since a direct pointer into the last rows would
  // let the row loops read past the image.
  auto source_row = [&](std::size_t y) -> const std::uint8_t* {
    return y >= first_tail ? copy + (y - first_tail) * src_row : image.data + y * src_row;
  };

  // Two interpolated source rows, reused while consecutive output rows read
  // the same source rows.
  double* bufs[2] = {sc.rows.get(2 * (n + 8)), nullptr};
  bufs[1] = bufs[0] + n + 8;
  // SIZE_MAX marks a buffer as empty; no source row can have that index.
  std::size_t held[2] = {SIZE_MAX, SIZE_MAX};
  auto row_for = [&](std::size_t y, std::size_t keep) -> const double* {
    for (int b = 0; b < 2; ++b) {
      if (held[b] == y) return bufs[b];
    }
    // Replaces the buffer that does not hold row keep, so fetching the second row cannot overwrite
    // the first. With rows 4 and 5 held and 5 and 6 needed, row 5 is found and row 6 takes the
    // place of row 4.
    const int b = (held[0] == keep) ? 1 : 0;
    resize_rows::bilinear_hrow(source_row(y), plan, bytes0, bytes1, bufs[b]);
    held[b] = y;
    return bufs[b];
  };
  std::uint8_t* bytes[4] = {bytes0, bytes1, sc.bytes2.get(n + 8), sc.bytes3.get(n + 8)};
  for (std::size_t i = 0; i < th; ++i) {
    const BilinearTap& tap = vtaps[i];
    // Rows that no other output row shares (the usual case when shrinking)
    // go straight from bytes to bytes.
    const bool shared = held[0] == tap.i0 || held[1] == tap.i0 || held[0] == tap.i1 ||
                        held[1] == tap.i1 ||
                        (i + 1 < th && (vtaps[i + 1].i0 == tap.i1 || vtaps[i + 1].i0 == tap.i0));
    // A false result from bilinear_row means the row was not handled there, and the buffered
    // two-step path below produces it.
    if (!shared && resize_rows::bilinear_row(source_row(tap.i0), source_row(tap.i1), plan,
                                             1.0 - tap.t, tap.t, bytes, out.data.data() + i * n)) {
      continue;
    }
    const double* r0 = row_for(tap.i0, SIZE_MAX);
    // i0 is passed as the row to keep because r0 still points into its buffer. At the edge i0 and
    // i1 can be equal, and then both pointers name the same buffer.
    const double* r1 = row_for(tap.i1, tap.i0);
    resize_rows::bilinear_vrow(r0, r1, 1.0 - tap.t, tap.t, out.data.data() + i * n, n);
  }
  // May free the buffers, so no pointer obtained from the scratch set can be used after this.
  sc.trim();
  return out;
}

Result<ImageU8> resize_filter(ImageView image, const AxisWindow& vertical,
                              const AxisWindow& horizontal, FilterKernel kernel) {
  if (auto ok = check_windows(image, vertical, horizontal); !ok) {
    return tl::unexpected(std::move(ok.error()));
  }
  // Both limits are tested from estimates before the tables and row buffers are allocated, so an
  // extreme scale returns an error instead of attempting a huge allocation.
  for (const AxisWindow* axis : {&vertical, &horizontal}) {
    const std::uint64_t weights = filter_weight_bound(kernel, *axis);
    if (weights > kMaxFilterWeights) {
      return tl::unexpected(fmt::format(
          "cannot filter {} source pixels into {}: the weight table would hold up to {} weights, "
          "over the limit of {}",
          axis->n, axis->m, weights, kMaxFilterWeights));
    }
  }
  // The vertical pass keeps the horizontally filtered rows one output row
  // reads, each as wide as an output row.
  const std::uint64_t kept_rows = filter_taps_bound(kernel, vertical);
  // The extra 8 matches row_stride below, and the 128-bit arithmetic keeps the product from
  // wrapping under the limit.
  const auto kept = static_cast<unsigned __int128>(kept_rows) *
                    (static_cast<unsigned __int128>(horizontal.outputs()) * image.channels + 8);
  if (kept > kMaxFilterWeights) {
    return tl::unexpected(
        fmt::format("cannot filter {} source rows into {}: the vertical pass would keep up to {} "
                    "rows of {} values, over the limit of {}",
                    vertical.n, vertical.m, kept_rows, horizontal.outputs() * image.channels + 8,
                    kMaxFilterWeights));
  }
  const std::size_t h = image.height;
  const std::size_t w = image.width;
  const std::size_t c = image.channels;
  const std::size_t th = vertical.outputs();
  const std::size_t tw = horizontal.outputs();
  ImageU8 out(th, tw, c);
  if (c == 0) return out;

  // Both shared pointers must live until the loops end: hplan holds raw pointers into htab, and
  // looking up the vertical table may evict the horizontal one from the cache.
  const auto htab = cached_weight_table(kernel, horizontal);
  const auto vtab = cached_weight_table(kernel, vertical);
  const resize_rows::FilterRowPlan hplan{htab->starts.data(), htab->counts.data(),
                                         htab->padded.data(), htab->max_count, tw};

  // Intermediate (horizontally filtered) rows live in a ring: when the
  // vertical windows move forward monotonically, as they do for every
  // ordinary window, only the rows of the widest window are kept, each
  // computed once. Otherwise the ring holds every source row.
  bool monotonic = true;
  // If either end of a window moves backwards, a later output could need a row whose slot has
  // already been reused.
  for (std::size_t i = 1; i < th; ++i) {
    const auto& a = vtab->entries[i - 1];
    const auto& b = vtab->entries[i];
    if (b.start < a.start || b.start + b.count < a.start + a.count) monotonic = false;
  }
  // Consecutive rows, up to the ring size, fall into different slots by y % ring. With a ring of
  // 3, rows 4, 5 and 6 use slots 1, 2 and 0, and row 7 then replaces row 4.
  const std::size_t ring = monotonic ? std::max<std::size_t>(vtab->max_count, 1) : h;
  const std::size_t n = tw * c;
  const std::size_t row_stride = n + 8;
  ScratchSet& sc = scratch();
  double* rows = sc.rows.get(ring * row_stride);
  std::int64_t* ring_rows = sc.ring_rows.get(ring);
  // The scratch buffer still holds row numbers from an earlier image; without this reset their
  // stale rows would be taken for rows of this one.
  std::fill_n(ring_rows, ring, std::int64_t{-1});
  const std::size_t rowbuf_len = w * c + htab->max_count * c + 8;
  double* rowbuf = sc.rowbuf.get(rowbuf_len);
  // Clears the tail that zero-padded weights may reach. Leftover values there could be infinite or
  // NaN, and those do not vanish when multiplied by a zero weight.
  std::fill(rowbuf + w * c, rowbuf + rowbuf_len, 0.0);
  double* acc = sc.acc.get(n + 8);
  const double** ptrs = sc.row_ptrs.get(std::max<std::size_t>(vtab->max_count, 1));

  for (std::size_t i = 0; i < th; ++i) {
    const auto& e = vtab->entries[i];
    for (std::size_t t = 0; t < e.count; ++t) {
      const std::size_t y = e.start + t;
      const std::size_t slot = y % ring;
      double* dst = rows + slot * row_stride;
      // Overlapping windows of neighbouring outputs share rows; one that is still in its slot is
      // not filtered again.
      if (ring_rows[slot] != static_cast<std::int64_t>(y)) {
        resize_rows::filter_hrow(image.data + y * w * c, w, c, hplan, rowbuf, dst);
        ring_rows[slot] = static_cast<std::int64_t>(y);
      }
      // Pointers are stored in window order, not slot order, because weight t belongs to source
      // row e.start + t.
      ptrs[t] = dst;
    }
    resize_rows::filter_vrow(ptrs, vtab->weights_of(e), e.count, n, acc, out.data.data() + i * n);
  }
  sc.trim();
  return out;
}

Result<std::optional<ImageU8>> resize_roi(ImageView image, std::uint32_t th, std::uint32_t tw,
                                          bool zoom, std::string_view resample, double f) {
  // The window equals the whole target, so both first offsets come out as 0.
  return resize_roi_centre(image, th, tw, th, tw, zoom, resample, f);
}

Result<std::optional<ImageU8>> resize_roi_centre(ImageView image, std::uint64_t th,
                                                 std::uint64_t tw, std::size_t ch, std::size_t cw,
                                                 bool zoom, std::string_view resample, double f) {
  const std::size_t h = image.height;
  const std::size_t w = image.width;
  if (th == 0 || tw == 0 || h == 0 || w == 0) {
    return tl::unexpected(zero_dimension_message(h, w, th, tw));
  }
  // Guarantees that m - ch and m - cw below cannot wrap around.
  if (ch > th || cw > tw) {
    return tl::unexpected(
        fmt::format("a {}x{} window does not fit inside a {}x{} resize", ch, cw, th, tw));
  }
  // Targets beyond the address space saturate: only the window is computed.
  constexpr std::uint64_t kSizeMax = std::numeric_limits<std::size_t>::max();
  AxisWindow vertical =
      make_axis_window(h, static_cast<std::size_t>(std::min(th, kSizeMax)), zoom, f);
  AxisWindow horizontal =
      make_axis_window(w, static_cast<std::size_t>(std::min(tw, kSizeMax)), zoom, f);
  // Compares the window, not the zoom flag, so a zoom of exactly 1 also counts as the full axis.
  auto full = [](const AxisWindow& a) {
    return a.hi == static_cast<double>(a.n) && a.lo == 0.0 && a.m == a.n;
  };
  // An empty optional says the full resize would leave the image as it is, even if ch x cw is
  // smaller; cutting out the window is then up to the caller. This comes before the name is
  // parsed, so an unknown resample name is not reported here.
  if (full(vertical) && full(horizontal)) return std::optional<ImageU8>{};
  const auto r = parse_resample(resample);
  if (!r) return tl::unexpected("unsupported resample " + base::debug_quote(resample));
  if (ch == 0 || cw == 0) return std::optional<ImageU8>(ImageU8(ch, cw, image.channels));
  // Centres the window in the target: a width of 224 out of 299 starts at column (299 - 224) / 2 =
  // 37. The scale still comes from m, so the pixels equal those of the full resize at the same
  // place.
  vertical.first = (vertical.m - ch) / 2;
  vertical.count = ch;
  horizontal.first = (horizontal.m - cw) / 2;
  horizontal.count = cw;
  Result<ImageU8> result;
  if (auto k = filter_kernel_of(*r)) {
    result = resize_filter(image, vertical, horizontal, *k);
  } else {
    result = resize_bilinear(image, vertical, horizontal);
  }
  if (!result) return tl::unexpected(std::move(result.error()));
  return std::optional<ImageU8>(std::move(*result));
}

bool resize_avx2_active() { return resize_rows::avx2_active(); }

void set_resize_avx2_enabled(bool enabled) { resize_rows::set_avx2_enabled(enabled); }

}  // namespace tovrel::adapters
