// Row kernels of the resize stage. Compiled with -ffp-contract=off: every
// multiply and add is rounded on its own, as in the scalar formulas. The
// vector forms only place independent output values side by side in lanes;
// each lane performs the scalar operation sequence of its value.
#include "resize_rows.hpp"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Both the AVX2 kernels and the dispatch branches at the end depend on this macro, so other
// targets compile only the portable forms.
#define TOVREL_HAVE_AVX2_PATH 1
#endif

namespace tovrel::adapters::resize_rows {

namespace {

// Adding and subtracting 1.5 * 2^52 rounds a value of magnitude below 2^51 to
// an integer, ties to even (the default rounding mode).
constexpr double kRoundMagic = 6755399441055744.0;

// finish of one value: clamp to [0, 255] with NaN giving 0, then round to
// nearest, ties to even. Clamping first gives the same byte as rounding first.
inline std::uint8_t finish_scalar(double v) noexcept {
  // A comparison with NaN is false, so NaN takes the 0.0 arm here. The test against 255 must come
  // second: its own false arm would turn NaN into 255.
  v = (v >= 0.0) ? v : 0.0;
  v = (v <= 255.0) ? v : 255.0;
  // Near the magic constant adjacent doubles are 1 apart, so the addition drops the fraction and
  // the subtraction restores the magnitude: 2.5 gives 2, 3.5 gives 4. The cast then only converts
  // an already integral value. Compiler settings that let the two operations cancel would leave
  // plain truncation.
  return static_cast<std::uint8_t>(static_cast<int>((v + kRoundMagic) - kRoundMagic));
}

// Limits a value between the two filter passes without rounding it. NaN fails both tests and is
// returned as it is, so it reaches the vertical sum and becomes 0 only in the finishing step.
inline double clamp_keep_nan(double v) noexcept {
  if (v < 0.0) return 0.0;
  if (v > 255.0) return 255.0;
  return v;
}

std::atomic<bool>& avx2_flag() {
#ifdef TOVREL_HAVE_AVX2_PATH
  // The CPU is probed once, on the first call, because a function-local static is initialised on
  // first use, and that initialisation is thread-safe.
  static std::atomic<bool> flag{__builtin_cpu_supports("avx2") != 0};
#else
  static std::atomic<bool> flag{false};
#endif
  return flag;
}

// ---------------------------------------------------------------------------
// Portable forms

void finish_row_portable(const double* in, std::uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = finish_scalar(in[i]);
}

// Blends two source pixels per output pixel and leaves the result as an unrounded double. The
// offsets count bytes from the row start and are used without scaling by the channel count, while
// the weights are stored per output value: with 3 channels, pixel 2, channel 1 uses w0[7] and
// w1[7].
void bilinear_hrow_portable(const std::uint8_t* row, const BilinearRowPlan& p, double* out) {
  const std::size_t c = p.channels;
  for (std::size_t j = 0; j < p.tw; ++j) {
    const std::uint8_t* s0 = row + p.off0[j];
    const std::uint8_t* s1 = row + p.off1[j];
    for (std::size_t k = 0; k < c; ++k) {
      const std::size_t q = j * c + k;
      out[q] = static_cast<double>(s0[k]) * p.w0[q] + static_cast<double>(s1[k]) * p.w1[q];
    }
  }
}

// Expects two rows already blended horizontally. Rounding to bytes happens once, after the
// vertical blend, so no error from an intermediate rounding to bytes enters.
void bilinear_vrow_portable(const double* r0, const double* r1, double a, double b,
                            std::uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = finish_scalar(r0[i] * a + r1[i] * b);
}

// The weights form a table of m rows, each stride entries long, of which only the first count[j]
// are read here. The start is a pixel index, hence the multiplication by c: start 5 with 3
// channels begins at rowbuf[15].
void filter_hrow_portable(const double* rowbuf, std::size_t c, const FilterRowPlan& p,
                          double* out) {
  for (std::size_t j = 0; j < p.m; ++j) {
    const double* wt = p.weights + j * p.stride;
    const double* src = rowbuf + p.start[j] * c;
    const std::size_t count = p.count[j];
    for (std::size_t k = 0; k < c; ++k) {
      double acc = 0.0;
      // Taps are added from first to last, starting at 0.0. Floating-point addition is not
      // associative, so another order could change the last bits and break agreement with the
      // vector forms.
      for (std::size_t t = 0; t < count; ++t) acc = acc + src[t * c + k] * wt[t];
      // A sum outside the byte range is cut before the vertical pass sees it: 260.4 is stored as
      // 255.0, and -3.2 as 0.0.
      out[j * c + k] = clamp_keep_nan(acc);
    }
  }
}

// Taps form the outer loop, so each source row is read straight through while acc holds n partial
// sums. With a count of zero the sums stay 0.0 and the output is all zero bytes.
void filter_vrow_portable(const double* const* rows, const double* weights, std::size_t count,
                          std::size_t n, double* acc, std::uint8_t* out) {
  for (std::size_t x = 0; x < n; ++x) acc[x] = 0.0;
  for (std::size_t t = 0; t < count; ++t) {
    const double* r = rows[t];
    const double wt = weights[t];
    for (std::size_t x = 0; x < n; ++x) acc[x] = acc[x] + r[x] * wt;
  }
  finish_row_portable(acc, out, n);
}

// ---------------------------------------------------------------------------
// AVX2 forms

#ifdef TOVREL_HAVE_AVX2_PATH

#define TOVREL_AVX2 __attribute__((target("avx2")))

// Eight doubles finished into eight bytes.
TOVREL_AVX2 inline __m128i finish8(__m256d lo, __m256d hi) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d top = _mm256_set1_pd(255.0);
  // max(v, 0) gives 0 for NaN (the second operand); then min(v, 255).
  lo = _mm256_min_pd(_mm256_max_pd(lo, zero), top);
  hi = _mm256_min_pd(_mm256_max_pd(hi, zero), top);
  // Converting rounds to nearest, ties to even (the default rounding mode).
  const __m128i a = _mm256_cvtpd_epi32(lo);
  const __m128i b = _mm256_cvtpd_epi32(hi);
  // The clamped integers lie in 0 to 255, so neither saturating pack alters them. Working on
  // 128-bit halves keeps the order: lo supplies bytes 0 to 3 and hi bytes 4 to 7.
  const __m128i w = _mm_packs_epi32(a, b);
  // Packing w with itself repeats the eight bytes in the upper half; callers store only the lower
  // half.
  return _mm_packus_epi16(w, w);
}

TOVREL_AVX2 void finish_row_avx2(const double* in, std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i b = finish8(_mm256_loadu_pd(in + i), _mm256_loadu_pd(in + i + 4));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), b);
  }
  // The last n % 8 values go through the scalar form, so nothing is read or written beyond n: for
  // n = 19, two vector steps cover 16 values and this loop 3.
  for (; i < n; ++i) out[i] = finish_scalar(in[i]);
}

// Four bytes to four doubles.
TOVREL_AVX2 inline __m256d bytes4_to_pd(const std::uint8_t* p) {
  std::int32_t v;
  // Copying through memcpy allows any alignment and reads exactly four bytes, so a caller needs
  // four valid bytes at p.
  std::memcpy(&v, p, 4);
  return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(v)));
}

// Gathers the two source pixels of every output pixel of one source row into
// two compact rows of tw * c bytes.
TOVREL_AVX2 inline void bilinear_gather_avx2(const std::uint8_t* row, const BilinearRowPlan& p,
                                             std::uint8_t* __restrict d0,
                                             std::uint8_t* __restrict d1) {
  const std::size_t c = p.channels;
  const std::size_t tw = p.tw;
  const std::size_t* __restrict off0 = p.off0;
  const std::size_t* __restrict off1 = p.off1;
  // With 3 or 4 channels one 8-byte load usually holds both pixels (the
  // second is the next one except at the right edge).
  if (c == 3 || c == 4) {
    // x86 is little-endian, so shifting right by one pixel's bits brings the second pixel to the
    // bottom: for 3 channels a shift of 24 moves bytes 3 to 6 into v1.
    const unsigned shift = static_cast<unsigned>(c) * 8;
    for (std::size_t j = 0; j < tw; ++j) {
      std::uint64_t both;
      // Eight bytes are read whatever the pixel size, so the source row must stay readable for 8
      // bytes from every off0[j]. For the last 3-channel pixel of a row that reaches 5 bytes past
      // its end.
      std::memcpy(&both, row + off0[j], 8);
      const auto v0 = static_cast<std::uint32_t>(both);
      std::uint32_t v1;
      if (off1[j] == off0[j] + c) {
        v1 = static_cast<std::uint32_t>(both >> shift);
      } else {
        // The second pixel is not adjacent, so it gets its own load. This reads four bytes too,
        // one more than a 3-channel pixel has.
        std::memcpy(&v1, row + off1[j], 4);
      }
      // With 3 channels the fourth byte spills into the next pixel's place and is overwritten on
      // the next turn, so j must increase. After the last pixel the spill remains, so d0 and d1
      // each need tw * 3 + 1 bytes.
      std::memcpy(d0 + j * c, &v0, 4);
      std::memcpy(d1 + j * c, &v1, 4);
    }
  } else if (c == 1) {
    for (std::size_t j = 0; j < tw; ++j) {
      d0[j] = row[off0[j]];
      d1[j] = row[off1[j]];
    }
  } else {
    for (std::size_t j = 0; j < tw; ++j) {
      std::memcpy(d0 + j * c, row + off0[j], c);
      std::memcpy(d1 + j * c, row + off1[j], c);
    }
  }
}

TOVREL_AVX2 void bilinear_hrow_avx2(const std::uint8_t* row, const BilinearRowPlan& p,
                                    std::uint8_t* b0, std::uint8_t* b1, double* out) {
  // Gathering first makes the source bytes contiguous, so the loop below can load four values at
  // once although the offsets are irregular.
  bilinear_gather_avx2(row, p, b0, b1);
  const std::size_t n = p.tw * p.channels;
  std::size_t q = 0;
  for (; q + 4 <= n; q += 4) {
    const __m256d a = _mm256_mul_pd(bytes4_to_pd(b0 + q), _mm256_loadu_pd(p.w0 + q));
    const __m256d b = _mm256_mul_pd(bytes4_to_pd(b1 + q), _mm256_loadu_pd(p.w1 + q));
    _mm256_storeu_pd(out + q, _mm256_add_pd(a, b));
  }
  for (; q < n; ++q) {
    out[q] = static_cast<double>(b0[q]) * p.w0[q] + static_cast<double>(b1[q]) * p.w1[q];
  }
}

// Both source rows of an output row at once, straight to bytes.
TOVREL_AVX2 void bilinear_row_avx2(const std::uint8_t* row0, const std::uint8_t* row1,
                                   const BilinearRowPlan& p, double ya, double yb,
                                   std::uint8_t* const* bytes, std::uint8_t* out) {
  // The first two scratch rows hold the left and right pixels of row0, the last two those of row1.
  // They must not overlap, because the gather step declares its destinations restrict.
  std::uint8_t* b00 = bytes[0];
  std::uint8_t* b01 = bytes[1];
  std::uint8_t* b10 = bytes[2];
  std::uint8_t* b11 = bytes[3];
  bilinear_gather_avx2(row0, p, b00, b01);
  bilinear_gather_avx2(row1, p, b10, b11);
  const std::size_t n = p.tw * p.channels;
  const __m256d va = _mm256_set1_pd(ya);
  const __m256d vb = _mm256_set1_pd(yb);
  // A lambda body is a function of its own, so it needs the target attribute itself to use AVX2
  // intrinsics. Each call computes output values q to q + 3 as doubles.
  auto half = [&](std::size_t q) TOVREL_AVX2 {
    const __m256d w0 = _mm256_loadu_pd(p.w0 + q);
    const __m256d w1 = _mm256_loadu_pd(p.w1 + q);
    const __m256d h0 = _mm256_add_pd(_mm256_mul_pd(bytes4_to_pd(b00 + q), w0),
                                     _mm256_mul_pd(bytes4_to_pd(b01 + q), w1));
    const __m256d h1 = _mm256_add_pd(_mm256_mul_pd(bytes4_to_pd(b10 + q), w0),
                                     _mm256_mul_pd(bytes4_to_pd(b11 + q), w1));
    // The horizontal results stay doubles until this blend, following the same operations as
    // bilinear_hrow followed by bilinear_vrow, but without storing intermediate rows.
    return _mm256_add_pd(_mm256_mul_pd(h0, va), _mm256_mul_pd(h1, vb));
  };
  std::size_t q = 0;
  for (; q + 8 <= n; q += 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + q), finish8(half(q), half(q + 4)));
  }
  // Handles the last n % 8 values with the grouping used in the lanes: both horizontal sums first,
  // then the vertical blend.
  for (; q < n; ++q) {
    const double h0 = static_cast<double>(b00[q]) * p.w0[q] + static_cast<double>(b01[q]) * p.w1[q];
    const double h1 = static_cast<double>(b10[q]) * p.w0[q] + static_cast<double>(b11[q]) * p.w1[q];
    out[q] = finish_scalar(h0 * ya + h1 * yb);
  }
}

TOVREL_AVX2 void bilinear_vrow_avx2(const double* r0, const double* r1, double a, double b,
                                    std::uint8_t* out, std::size_t n) {
  const __m256d va = _mm256_set1_pd(a);
  const __m256d vb = _mm256_set1_pd(b);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256d lo = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(r0 + i), va),
                                     _mm256_mul_pd(_mm256_loadu_pd(r1 + i), vb));
    const __m256d hi = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(r0 + i + 4), va),
                                     _mm256_mul_pd(_mm256_loadu_pd(r1 + i + 4), vb));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), finish8(lo, hi));
  }
  for (; i < n; ++i) out[i] = finish_scalar(r0[i] * a + r1[i] * b);
}

TOVREL_AVX2 void bytes_to_doubles_avx2(const std::uint8_t* src, std::size_t n, double* dst) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm256_storeu_pd(dst + i, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(v)));
    // The widening instruction takes only the lowest four bytes, so the register is shifted by 4,
    // 8 and 12 bytes to bring each later group down.
    _mm256_storeu_pd(dst + i + 4, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(v, 4))));
    _mm256_storeu_pd(dst + i + 8, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(v, 8))));
    _mm256_storeu_pd(dst + i + 12, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(v, 12))));
  }
  for (; i < n; ++i) dst[i] = static_cast<double>(src[i]);
}

// The intermediate clamp to [0, 255] that lets NaN through.
TOVREL_AVX2 inline __m256d clamp_keep_nan_pd(__m256d v) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d top = _mm256_set1_pd(255.0);
  // Ordered comparisons are false for NaN, so the blend keeps the original lane. A max and min
  // pair, as in finish8, would replace NaN with a bound.
  v = _mm256_blendv_pd(v, zero, _mm256_cmp_pd(v, zero, _CMP_LT_OQ));
  v = _mm256_blendv_pd(v, top, _mm256_cmp_pd(v, top, _CMP_GT_OQ));
  return v;
}

// Horizontal pass for 3 or 4 channels: one pixel per vector (lane 3 unused
// for 3 channels), four pixels at a time for independent sums. Every entry
// runs over `stride` weights; those past its count are +0.0 and add +0.0
// products of finite pixel values, which leaves every sum unchanged.
template <int C>
TOVREL_AVX2 inline void filter_hrow_pixels_avx2(const double* rowbuf, const FilterRowPlan& p,
                                                double* out) {
  // Reading stride taps for every pixel gives all four sums the same loop length. It also means
  // rowbuf must hold readable, finite values for stride pixels from each start, even where count
  // is smaller, plus one extra double for 3 channels, since each load takes four.
  const std::size_t k = p.stride;
  std::size_t j = 0;
  for (; j + 4 <= p.m; j += 4) {
    const double* s0 = rowbuf + p.start[j] * C;
    const double* s1 = rowbuf + p.start[j + 1] * C;
    const double* s2 = rowbuf + p.start[j + 2] * C;
    const double* s3 = rowbuf + p.start[j + 3] * C;
    const double* w0 = p.weights + j * k;
    const double* w1 = w0 + k;
    const double* w2 = w1 + k;
    const double* w3 = w2 + k;
    __m256d a0 = _mm256_setzero_pd();
    __m256d a1 = _mm256_setzero_pd();
    __m256d a2 = _mm256_setzero_pd();
    __m256d a3 = _mm256_setzero_pd();
    for (std::size_t t = 0; t < k; ++t) {
      a0 = _mm256_add_pd(a0,
                         _mm256_mul_pd(_mm256_loadu_pd(s0 + t * C), _mm256_broadcast_sd(w0 + t)));
      a1 = _mm256_add_pd(a1,
                         _mm256_mul_pd(_mm256_loadu_pd(s1 + t * C), _mm256_broadcast_sd(w1 + t)));
      a2 = _mm256_add_pd(a2,
                         _mm256_mul_pd(_mm256_loadu_pd(s2 + t * C), _mm256_broadcast_sd(w2 + t)));
      a3 = _mm256_add_pd(a3,
                         _mm256_mul_pd(_mm256_loadu_pd(s3 + t * C), _mm256_broadcast_sd(w3 + t)));
    }
    // Stores in increasing order: lane 3 of a 3-channel pixel lands on the
    // next pixel's first value and is overwritten by it.
    _mm256_storeu_pd(out + j * C, clamp_keep_nan_pd(a0));
    _mm256_storeu_pd(out + (j + 1) * C, clamp_keep_nan_pd(a1));
    _mm256_storeu_pd(out + (j + 2) * C, clamp_keep_nan_pd(a2));
    _mm256_storeu_pd(out + (j + 3) * C, clamp_keep_nan_pd(a3));
  }
  // Handles the last m % 4 pixels one at a time, with the same taps in the same order.
  for (; j < p.m; ++j) {
    const double* s = rowbuf + p.start[j] * C;
    const double* w = p.weights + j * k;
    __m256d a = _mm256_setzero_pd();
    for (std::size_t t = 0; t < k; ++t) {
      a = _mm256_add_pd(a, _mm256_mul_pd(_mm256_loadu_pd(s + t * C), _mm256_broadcast_sd(w + t)));
    }
    // The last 3-channel store has no successor to overwrite its lane 3, so out needs room for m *
    // 3 + 1 doubles: with m = 5 it writes out[12] to out[15].
    _mm256_storeu_pd(out + j * C, clamp_keep_nan_pd(a));
  }
}

// Horizontal pass for one channel: four output pixels in the lanes, their
// source values loaded per tap.
TOVREL_AVX2 void filter_hrow_grey_avx2(const double* rowbuf, const FilterRowPlan& p, double* out) {
  const std::size_t k = p.stride;
  std::size_t j = 0;
  for (; j + 4 <= p.m; j += 4) {
    const double* s0 = rowbuf + p.start[j];
    const double* s1 = rowbuf + p.start[j + 1];
    const double* s2 = rowbuf + p.start[j + 2];
    const double* s3 = rowbuf + p.start[j + 3];
    const double* w0 = p.weights + j * k;
    __m256d a = _mm256_setzero_pd();
    for (std::size_t t = 0; t < k; ++t) {
      // The set intrinsic takes its highest lane first, so listing s3 down to s0 puts pixel j in
      // lane 0 and the store writes the pixels in order.
      const __m256d s = _mm256_set_pd(s3[t], s2[t], s1[t], s0[t]);
      // Weight rows lie stride entries apart, so w0[2 * k + t] is tap t of pixel j + 2.
      const __m256d w = _mm256_set_pd(w0[3 * k + t], w0[2 * k + t], w0[k + t], w0[t]);
      a = _mm256_add_pd(a, _mm256_mul_pd(s, w));
    }
    _mm256_storeu_pd(out + j, clamp_keep_nan_pd(a));
  }
  for (; j < p.m; ++j) {
    const double* s = rowbuf + p.start[j];
    const double* w = p.weights + j * k;
    double acc = 0.0;
    // Runs over stride rather than count, like the vector loop, so the same padding rule for
    // rowbuf applies here.
    for (std::size_t t = 0; t < k; ++t) acc = acc + s[t] * w[t];
    out[j] = clamp_keep_nan(acc);
  }
}

TOVREL_AVX2 void filter_hrow_c3_avx2(const double* rowbuf, const FilterRowPlan& p, double* out) {
  filter_hrow_pixels_avx2<3>(rowbuf, p, out);
}

TOVREL_AVX2 void filter_hrow_c4_avx2(const double* rowbuf, const FilterRowPlan& p, double* out) {
  filter_hrow_pixels_avx2<4>(rowbuf, p, out);
}

// Vertical pass: sixteen values at a time held in registers over all taps.
TOVREL_AVX2 void filter_vrow_avx2(const double* const* rows, const double* weights,
                                  std::size_t count, std::size_t n, std::uint8_t* out) {
  // Finishing 16 columns across all taps before moving on keeps the partial sums in four
  // registers, so this form needs no accumulator row. For n = 37 the vector loop covers 32 columns
  // and the scalar loop 5.
  std::size_t x = 0;
  for (; x + 16 <= n; x += 16) {
    __m256d a0 = _mm256_setzero_pd();
    __m256d a1 = _mm256_setzero_pd();
    __m256d a2 = _mm256_setzero_pd();
    __m256d a3 = _mm256_setzero_pd();
    for (std::size_t t = 0; t < count; ++t) {
      const double* r = rows[t] + x;
      const __m256d w = _mm256_broadcast_sd(weights + t);
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(r), w));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(r + 4), w));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(r + 8), w));
      a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(r + 12), w));
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), finish8(a0, a1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x + 8), finish8(a2, a3));
  }
  for (; x < n; ++x) {
    double acc = 0.0;
    // Starts at 0.0 and adds taps in the same order as the lanes, so a column's result does not
    // depend on whether it falls in the vector part or the tail.
    for (std::size_t t = 0; t < count; ++t) acc = acc + rows[t][x] * weights[t];
    out[x] = finish_scalar(acc);
  }
}

#endif  // TOVREL_HAVE_AVX2_PATH

}  // namespace

// Relaxed ordering is enough because the flag publishes no other data; a reader needs only its
// current value to pick a kernel.
bool avx2_active() { return avx2_flag().load(std::memory_order_relaxed); }

void set_avx2_enabled(bool enabled) {
#ifdef TOVREL_HAVE_AVX2_PATH
  // A request to enable is combined with the CPU check, so passing true on a processor without
  // AVX2 leaves the portable forms selected.
  avx2_flag().store(enabled && __builtin_cpu_supports("avx2") != 0, std::memory_order_relaxed);
#else
  (void)enabled;
#endif
}

// The two byte rows are scratch for the AVX2 gather step; the portable form reads the source
// directly and leaves them untouched.
void bilinear_hrow(const std::uint8_t* row, const BilinearRowPlan& plan, std::uint8_t* bytes0,
                   std::uint8_t* bytes1, double* out) {
#ifdef TOVREL_HAVE_AVX2_PATH
  if (avx2_active()) return bilinear_hrow_avx2(row, plan, bytes0, bytes1, out);
#endif
  bilinear_hrow_portable(row, plan, out);
}

// Returns whether the output row was produced. On false, out has not been written, and the caller
// has to get the row through bilinear_hrow and bilinear_vrow instead.
bool bilinear_row(const std::uint8_t* row0, const std::uint8_t* row1, const BilinearRowPlan& plan,
                  double a, double b, std::uint8_t* const* bytes, std::uint8_t* out) {
#ifdef TOVREL_HAVE_AVX2_PATH
  if (avx2_active()) {
    bilinear_row_avx2(row0, row1, plan, a, b, bytes, out);
    return true;
  }
#endif
  return false;
}

void bilinear_vrow(const double* r0, const double* r1, double a, double b, std::uint8_t* out,
                   std::size_t n) {
#ifdef TOVREL_HAVE_AVX2_PATH
  if (avx2_active()) return bilinear_vrow_avx2(r0, r1, a, b, out, n);
#endif
  bilinear_vrow_portable(r0, r1, a, b, out, n);
}

void filter_hrow(const std::uint8_t* row, std::size_t w, std::size_t c, const FilterRowPlan& plan,
                 double* rowbuf, double* out) {
  const std::size_t n = w * c;
#ifdef TOVREL_HAVE_AVX2_PATH
  if (avx2_active()) {
    // Converts the whole row once up front, since neighbouring output pixels may use the same
    // source values. rowbuf is overwritten on every call.
    bytes_to_doubles_avx2(row, n, rowbuf);
    if (c == 3) return filter_hrow_c3_avx2(rowbuf, plan, out);
    if (c == 4) return filter_hrow_c4_avx2(rowbuf, plan, out);
    if (c == 1) return filter_hrow_grey_avx2(rowbuf, plan, out);
    // Other channel counts, such as 2, have no vector kernel and take the portable loop, which
    // reads count[j] taps instead of the full stride.
    return filter_hrow_portable(rowbuf, c, plan, out);
  }
#endif
  for (std::size_t i = 0; i < n; ++i) rowbuf[i] = static_cast<double>(row[i]);
  filter_hrow_portable(rowbuf, c, plan, out);
}

// acc is scratch for n doubles that only the portable form uses; its contents after the call
// depend on the path taken.
void filter_vrow(const double* const* rows, const double* weights, std::size_t count, std::size_t n,
                 double* acc, std::uint8_t* out) {
#ifdef TOVREL_HAVE_AVX2_PATH
  if (avx2_active()) return filter_vrow_avx2(rows, weights, count, n, out);
#endif
  filter_vrow_portable(rows, weights, count, n, acc, out);
}

// Applies only the final clamp and rounding, for a row of doubles that needs no further blending.
void finish_row(const double* in, std::uint8_t* out, std::size_t n) {
#ifdef TOVREL_HAVE_AVX2_PATH
  if (avx2_active()) return finish_row_avx2(in, out, n);
#endif
  finish_row_portable(in, out, n);
}

}  // namespace tovrel::adapters::resize_rows
