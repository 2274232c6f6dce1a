// Row kernels of the resize stage: the inner loops, in a portable form and an
// AVX2 form chosen at run time. Both compute exactly the same float
// operations in the same order for every output value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovrel::adapters::resize_rows {

// Whether the AVX2 forms run (when the processor has AVX2). Tests switch them
// off to check the portable forms too.
bool avx2_active();
void set_avx2_enabled(bool enabled);

// Horizontal taps of the bilinear kernel for one output row: byte offsets of
// the two source pixels of each output pixel, and per output value
// (pixel * channels + channel) the weights 1 - t and t.
struct BilinearRowPlan {
  const std::size_t* off0 = nullptr;
  const std::size_t* off1 = nullptr;
  const double* w0 = nullptr;
  const double* w1 = nullptr;
  std::size_t tw = 0;
  std::size_t channels = 0;
};

// out[q] = P(x0, k) * (1 - t) + P(x1, k) * t for every output value q of the
// source row. `row` must allow reading 8 bytes at every pixel offset (pad the
// image's last row); `bytes0` and `bytes1` hold tw * channels + 8 bytes and
// `out` tw * channels + 8 values.
void bilinear_hrow(const std::uint8_t* row, const BilinearRowPlan& plan, std::uint8_t* bytes0,
                   std::uint8_t* bytes1, double* out);

// One whole output row from its two source rows, when a fused form exists
// (false otherwise: use bilinear_hrow and bilinear_vrow). `bytes` points to
// four buffers of tw * channels + 8 bytes.
bool bilinear_row(const std::uint8_t* row0, const std::uint8_t* row1, const BilinearRowPlan& plan,
                  double a, double b, std::uint8_t* const* bytes, std::uint8_t* out);

// out[i] = finish(r0[i] * a + r1[i] * b) for i < n.
void bilinear_vrow(const double* r0, const double* r1, double a, double b, std::uint8_t* out,
                   std::size_t n);

// One axis of filter weights: per output index the first source index and
// `stride` weights (zero past the entry's own count).
struct FilterRowPlan {
  const std::size_t* start = nullptr;
  const std::size_t* count = nullptr;
  const double* weights = nullptr;  // m * stride
  std::size_t stride = 0;
  std::size_t m = 0;
};

// Horizontal filter pass of one source row of w pixels: the row converted to
// doubles in `rowbuf` (w * c + stride * c + 8 values), then for each output
// pixel and channel the weighted sum over the entry's weights in order,
// clamped to [0, 255] (NaN kept), into `out` (m * c + 8 values).
void filter_hrow(const std::uint8_t* row, std::size_t w, std::size_t c, const FilterRowPlan& plan,
                 double* rowbuf, double* out);

// Vertical filter pass of one output row: out[x] = finish(sum over t of
// rows[t][x] * weights[t], in order from 0.0) for x < n; `acc` holds n + 8
// values of scratch.
void filter_vrow(const double* const* rows, const double* weights, std::size_t count, std::size_t n,
                 double* acc, std::uint8_t* out);

// finish of n values into bytes.
void finish_row(const double* in, std::uint8_t* out, std::size_t n);

}  // namespace tovrel::adapters::resize_rows
