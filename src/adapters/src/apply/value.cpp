/*
 * Turns values into readable text and converts tensors between dtypes. Doubles are the common
 * middle form: decode_f64 reads elements into them and encode_f64_to writes them back with checks,
 * so cast is simply one after the other. The pixel functions produce plain bytes, either by
 * scaling and clamping or by insisting on Uint8, and gather copies elements without decoding them.
 * The functions keep no state, and those that can fail return the message in Result.
 */
#include "tovrel/adapters/apply/value.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tovrel/spaces/scalar.hpp"
#include "tovrel/spaces/value.hpp"

namespace tovrel::adapters {

using spaces::Bytes;
using spaces::DType;
using spaces::Scalar;
using spaces::Shape;
using spaces::Tensor;

// The article is part of the word, so callers can put it straight into a sentence. The last return
// is reached only by a kind outside the listed cases.
std::string_view kind_word(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Tensor:
      return "a tensor";
    case Value::Kind::Text:
      return "text";
    case Value::Kind::Bytes:
      return "bytes";
    case Value::Kind::Number:
      return "a number";
    case Value::Kind::List:
      return "a list";
    case Value::Kind::Map:
      return "a map";
  }
  return "a value";
}

namespace {

// Appends to one shared string and calls itself for list items and map values, so nesting shows in
// full. A tensor shows only its dtype and shape, not its elements; an empty list gives List([]).
void append_debug(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Tensor: {
      const Tensor& t = *value.as_tensor();
      out += fmt::format("Tensor(Tensor {{ dtype: {}, shape: {} }})",
                         spaces::dtype_debug_name(t.dtype()), spaces::fmt_list(t.shape()));
      return;
    }
    case Value::Kind::Text:
      out += "Text(" + debug_quote(*value.as_text()) + ")";
      return;
    case Value::Kind::Bytes:
      out += fmt::format("Bytes([{}])", fmt::join(*value.as_bytes(), ", "));
      return;
    case Value::Kind::Number:
      out += "Number(" + float_debug(*value.as_number()) + ")";
      return;
    case Value::Kind::List: {
      out += "List([";
      bool first = true;
      for (const auto& item : *value.as_list()) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, item);
      }
      out += "])";
      return;
    }
    case Value::Kind::Map: {
      out += "Map({";
      bool first = true;
      for (const auto& [k, item] : *value.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += debug_quote(k);
        out += ": ";
        append_debug(out, item);
      }
      out += "})";
      return;
    }
  }
}

bool is_float_dtype(DType d) {
  return d == DType::Float16 || d == DType::Float32 || d == DType::Float64;
}

}  // namespace

std::string debug_string(const Value& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

// ------------------------------------------------------------- numbers

namespace {

// Elements [0, n) of dtype `d` at `p`, as 64-bit floats.
void decode_f64(const std::uint8_t* p, DType d, std::size_t n, double* out) {
  const std::size_t e = spaces::element_size(d);
  switch (d) {
    case DType::Uint8:
      for (std::size_t i = 0; i < n; ++i) out[i] = p[i];
      break;
    case DType::Float32:
      for (std::size_t i = 0; i < n; ++i) {
        float f;
        // Copied by memcpy because the bytes need not be aligned for a float.
        std::memcpy(&f, p + 4 * i, 4);
        out[i] = f;
      }
      break;
    case DType::Float64:
      // An empty vector may hand over a null pointer, which memcpy must not get even for zero
      // bytes.
      if (n != 0) std::memcpy(out, p, 8 * n);
      break;
    default:
      for (std::size_t i = 0; i < n; ++i) out[i] = spaces::decode_one(p + e * i, d).to_f64(d);
  }
}

}  // namespace

std::vector<double> to_f64_vec(const Tensor& t) {
  const auto bytes = t.to_contiguous_bytes();
  const DType d = t.dtype();
  const std::size_t e = spaces::element_size(d);
  // A dtype with element size 0 yields no values instead of a division by zero.
  const std::size_t n = e == 0 ? 0 : bytes.size() / e;
  std::vector<double> out(n);
  decode_f64(bytes.data(), d, n, out.data());
  return out;
}

std::vector<float> to_f32_vec(const Tensor& t) {
  // Float32 data is copied bit for bit; other dtypes go through double and are rounded to float.
  if (t.dtype() == DType::Float32) {
    const auto bytes = t.to_contiguous_bytes();
    std::vector<float> out(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }
  const auto wide = to_f64_vec(t);
  std::vector<float> out(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) out[i] = static_cast<float>(wide[i]);
  return out;
}

// Uint8 data is returned as it is, whatever source_range says. Floats are scaled by 255, after
// mapping source_range to [0, 1] if one applies: with (-1, 1), 0.0 becomes 0.5, then 127.5, then
// 128. Other integers are only clamped, so 300 becomes 255.
std::vector<std::uint8_t> to_u8_pixels(const Tensor& t, const std::optional<Range>& source_range) {
  if (t.dtype() == DType::Uint8) {
    const auto bytes = t.to_contiguous_bytes();
    return {bytes.span().begin(), bytes.span().end()};
  }
  const DType d = t.dtype();
  const bool scaled = is_float_dtype(d);
  // A range whose max is not above its min is ignored, which also keeps the division below away
  // from a zero width.
  const bool ranged = scaled && source_range && source_range->max > source_range->min;
  const auto bytes = t.to_contiguous_bytes();
  const std::size_t e = spaces::element_size(d);
  const std::size_t n = e == 0 ? 0 : bytes.size() / e;
  std::vector<std::uint8_t> out(n);
  // Decoded a block at a time: a frame never has all its values as doubles
  // (eight bytes each) at once.
  constexpr std::size_t kBlock = 1024;
  double values[kBlock];
  for (std::size_t start = 0; start < n; start += kBlock) {
    // The last block may be short: 2500 values are decoded as 1024, 1024 and 452.
    const std::size_t count = std::min(kBlock, n - start);
    decode_f64(bytes.data() + start * e, d, count, values);
    for (std::size_t i = 0; i < count; ++i) {
      double v = values[i];
      if (ranged) v = (v - source_range->min) / (source_range->max - source_range->min);
      if (scaled) v = v * 255.0;
      const double r = std::nearbyint(v);  // ties to even in the default rounding mode
      // NaN and out-of-range values must be caught before the cast, since converting them to an
      // 8-bit integer is undefined behaviour.
      out[start + i] = std::isnan(r) ? 0
                       : r <= 0.0    ? 0
                       : r >= 255.0  ? 255
                                     : static_cast<std::uint8_t>(r);
    }
  }
  return out;
}

// Unlike to_u8_pixels, this refuses other dtypes instead of scaling them.
Result<std::vector<std::uint8_t>> u8_pixels(const Tensor& t) {
  if (t.dtype() != DType::Uint8)
    return tl::unexpected(std::string("resize expects uint8 image data"));
  const auto bytes = t.to_contiguous_bytes();
  return std::vector<std::uint8_t>(bytes.span().begin(), bytes.span().end());
}

// Float dtypes take any value, rounded as needed. Integer dtypes accept only whole numbers within
// their range, and the first bad value fails the whole call.
Result<Tensor> encode_f64_to(std::vector<double> values, Shape shape, DType dtype) {
  if (dtype == DType::Unspecified) {
    return tl::unexpected(spaces::ScalarError::unspecified_dtype().to_string());
  }
  const std::size_t e = spaces::element_size(dtype);
  Bytes bytes(values.size() * e);
  std::uint8_t* out = bytes.data();
  if (is_float_dtype(dtype)) {
    if (dtype == DType::Float32) {
      for (std::size_t i = 0; i < values.size(); ++i) {
        const float f = static_cast<float>(values[i]);
        std::memcpy(out + 4 * i, &f, 4);
      }
    } else if (dtype == DType::Float64) {
      if (!values.empty()) std::memcpy(out, values.data(), 8 * values.size());
    } else {
      for (std::size_t i = 0; i < values.size(); ++i)
        spaces::encode_one_to(out + e * i, Scalar::from_float(values[i]), dtype);
    }
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double v = values[i];
      // 3.0 passes and 2.5 is refused. Infinities are refused too, because infinity minus infinity
      // is NaN and NaN compares unequal to 0.0.
      if (v - std::trunc(v) != 0.0 || std::isnan(v)) {
        return tl::unexpected(fmt::format("cannot cast non-integral value {} to {}", float_plain(v),
                                          spaces::dtype_name(dtype)));
      }
      // A plain cast of a double too large for int64 would be undefined, so it saturates first;
      // the range check then works on an integer.
      const std::int64_t k = spaces::f64_to_i64_saturating(v);
      if (auto ok = spaces::check_int_in_dtype_range(k, dtype); !ok)
        return tl::unexpected(ok.error().to_string());
      spaces::encode_one_to(out + e * i, Scalar::from_int(k), dtype);
    }
  }
  auto t = Tensor::from_vec(std::move(bytes), dtype, std::move(shape));
  if (!t) return tl::unexpected(t.error().to_string());
  return std::move(*t);
}

// With the dtype already right, the tensor is returned without any decoding. Otherwise values pass
// through double, which holds integers exactly up to 2^53, and casting 0.5 to an integer dtype is
// an error.
Result<Tensor> cast(const Tensor& t, DType dtype) {
  if (t.dtype() == dtype) return t;
  return encode_f64_to(to_f64_vec(t), t.shape(), dtype);
}

// Indices are flat positions in the contiguous element order and may repeat: {2, 0, 2} on the
// elements 10, 20, 30 gives 30, 10, 30. An empty shape counts as one element, so it needs exactly
// one index.
Result<Tensor> gather(const Tensor& t, std::span<const std::uint64_t> indices, Shape shape) {
  std::uint64_t count = 1;
  for (const auto d : shape) {
    // The sign is tested first, since a negative size would turn into a huge unsigned factor.
    if (d < 0 || __builtin_mul_overflow(count, static_cast<std::uint64_t>(d), &count)) {
      return tl::unexpected(
          fmt::format("gather shape {} is not a valid shape", spaces::fmt_list(shape)));
    }
  }
  if (count != indices.size()) {
    return tl::unexpected(fmt::format("gather of {} elements cannot fill shape {} ({} elements)",
                                      indices.size(), spaces::fmt_list(shape), count));
  }
  const auto bytes = t.to_contiguous_bytes();
  const std::size_t e = spaces::element_size(t.dtype());
  const std::uint64_t n = t.numel();
  Bytes out(indices.size() * e);
  for (std::size_t j = 0; j < indices.size(); ++j) {
    const std::uint64_t i = indices[j];
    if (i >= n) {
      return tl::unexpected(
          fmt::format("gather index {} is out of range for a tensor of {} elements", i, n));
    }
    std::memcpy(out.data() + j * e, bytes.data() + i * e, e);
  }
  auto r = Tensor::from_vec(std::move(out), t.dtype(), std::move(shape));
  if (!r) return tl::unexpected(r.error().to_string());
  return std::move(*r);
}

Result<Tensor> tensor_from_u8(Shape shape, Bytes bytes) {
  auto r = Tensor::from_vec(std::move(bytes), DType::Uint8, std::move(shape));
  if (!r) return tl::unexpected(r.error().to_string());
  return std::move(*r);
}

Shape shape_i64(std::span<const std::size_t> sizes) {
  Shape out;
  out.reserve(sizes.size());
  for (const auto s : sizes) out.push_back(static_cast<std::int64_t>(s));
  return out;
}

}  // namespace tovrel::adapters
