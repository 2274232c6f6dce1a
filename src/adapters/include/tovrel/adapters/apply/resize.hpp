// Resize kernels of the image pipeline: a two-tap bilinear kernel and four
// separable antialiasing filters (triangle, cubic, Lanczos 3, area), all
// computed in 64-bit floats, with a bounded per-thread cache of filter weight
// tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tovrel/adapters/apply/image_buffer.hpp"

namespace tovrel::adapters {

// The resample names a plan may carry.
enum class Resample : std::uint8_t { Bilinear, BilinearAa, BicubicAa, Lanczos3Aa, Area };

// "bilinear", "bilinear_aa", "bicubic_aa", "lanczos3_aa" or "area" (exact
// text); nothing for any other name.
std::optional<Resample> parse_resample(std::string_view name);
std::string_view resample_name(Resample r);

// The antialiasing filters; the numbers are part of the weight cache key.
enum class FilterKernel : std::uint8_t { Triangle = 0, Cubic = 1, Lanczos3 = 2, Area = 3 };

// The filter a resample name uses; nothing for "bilinear".
std::optional<FilterKernel> filter_kernel_of(Resample r);

// One axis of a resize: source size n, the source window [lo, hi) in source
// pixel units and the target size m. The kernels compute the target indices
// first .. first + outputs() - 1 of the m (all of them unless `count` is set):
// a part of a large resize costs only that part.
struct AxisWindow {
  std::size_t n = 0;
  double lo = 0.0;
  double hi = 0.0;
  std::size_t m = 0;
  std::size_t first = 0;
  std::optional<std::size_t> count = std::nullopt;

  [[nodiscard]] std::size_t outputs() const noexcept { return count ? *count : m - first; }
};

// The window of one axis: the whole axis, or with `zoom` the centred
// fraction f of it.
AxisWindow make_axis_window(std::size_t n, std::size_t m, bool zoom, double f);

// Taps of the bilinear kernel for one output index.
struct BilinearTap {
  std::size_t i0 = 0;
  std::size_t i1 = 0;
  double t = 0.0;
};

// The taps of an axis (one per output index). Requires w.n > 0.
std::vector<BilinearTap> bilinear_taps(const AxisWindow& w);

// A filter weight table of one axis: per output index, the first source index
// and the weights of the source indices start, start + 1, ... (possibly none).
struct WeightTable {
  struct Entry {
    std::size_t start = 0;
    std::size_t count = 0;
    std::size_t offset = 0;  // index of the entry's first weight in `weights`
  };
  std::vector<Entry> entries;
  std::vector<double> weights;
  std::size_t max_count = 0;
  // The same weights laid out for the row loops: per entry `max_count`
  // values, zero past the entry's own count, and the starts and counts.
  std::vector<double> padded;
  std::vector<std::size_t> starts;
  std::vector<std::size_t> counts;

  [[nodiscard]] const double* weights_of(const Entry& e) const noexcept {
    return weights.data() + e.offset;
  }
};

// The most weights a filter's table of one axis may hold, and the most values
// the rows its vertical pass keeps may hold: 2^25, an axis of about five
// million source pixels under the widest filter. Both grow with the source
// axis, so a frame a few pixels across and millions long would otherwise take
// gigabytes.
inline constexpr std::uint64_t kMaxFilterWeights = std::uint64_t{1} << 25;

// Upper bounds of the source indices one output of an axis reads (the taps
// its support may cover, at most the axis) and of the weights in the axis's
// table (outputs times taps, saturating).
std::uint64_t filter_taps_bound(FilterKernel kernel, const AxisWindow& w);
std::uint64_t filter_weight_bound(FilterKernel kernel, const AxisWindow& w);

// Builds the weight table of an axis (no cache).
WeightTable compute_weight_table(FilterKernel kernel, const AxisWindow& w);

// The calling thread's cached table for (kernel, n, m, lo, hi), built on a
// miss. The cache keeps the most recently used tables, at most
// `kWeightCacheCapacity` of them.
inline constexpr std::size_t kWeightCacheCapacity = 32;
std::shared_ptr<const WeightTable> cached_weight_table(FilterKernel kernel, const AxisWindow& w);

// Counters of the calling thread's weight cache.
struct WeightCacheStats {
  std::size_t size = 0;      // tables held now
  std::uint64_t builds = 0;  // tables built since the thread started (or the last clear)
  std::uint64_t hits = 0;
};
WeightCacheStats weight_cache_stats();
void clear_weight_cache();

// Resizes the image to th x tw; with `zoom` only the centred fraction f of
// each axis is read. The result is nothing when the resize changes nothing
// (full window, target equal to the source): the caller keeps its input.
// Fails with "cannot resize an image with a zero dimension (source HxW, target
// HxW)" or "unsupported resample \"name\"".
Result<std::optional<ImageU8>> resize_roi(ImageView image, std::uint32_t th, std::uint32_t tw,
                                          bool zoom, std::string_view resample, double f);

// The centred ch x cw window (top row floor((th - ch) / 2), left column
// floor((tw - cw) / 2)) of resize_roi's th x tw result, computed without the
// rest of it; nothing when the resize changes nothing (the caller cuts the
// window from its input). Requires ch <= th and cw <= tw. Fails as
// resize_roi does, naming th x tw as the target.
Result<std::optional<ImageU8>> resize_roi_centre(ImageView image, std::uint64_t th,
                                                 std::uint64_t tw, std::size_t ch, std::size_t cw,
                                                 bool zoom, std::string_view resample, double f);

// The two kernels over explicit axis windows (vertical, horizontal). The
// windows' source sizes must be the image's height and width; the result has
// vertical.outputs() x horizontal.outputs() pixels.
Result<ImageU8> resize_bilinear(ImageView image, const AxisWindow& vertical,
                                const AxisWindow& horizontal);
// resize_filter fails with "cannot filter N source pixels into M: the weight
// table would hold up to K weights, over the limit of L" when an axis's table
// may exceed kMaxFilterWeights, and with "cannot filter N source rows into M:
// the vertical pass would keep up to R rows of V values, over the limit of L"
// when its kept rows may.
Result<ImageU8> resize_filter(ImageView image, const AxisWindow& vertical,
                              const AxisWindow& horizontal, FilterKernel kernel);

// A kernel result as a byte: rounded to nearest, ties to even, then clamped to
// [0, 255]; NaN gives 0.
std::uint8_t finish_pixel(double v) noexcept;
std::vector<std::uint8_t> finish_pixels(const std::vector<double>& values);

// For tests and benchmarks: whether the AVX2 row loops run (on processors
// that have AVX2), and switching them off to run the portable loops. Both
// give identical bytes.
bool resize_avx2_active();
void set_resize_avx2_enabled(bool enabled);

}  // namespace tovrel::adapters
