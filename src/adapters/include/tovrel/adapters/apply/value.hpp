// The tree value every per-step transform works on, the observation map,
// the numeric conversions between tensors and flat number lists, and the
// lookups that find the part of an observation a plan reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/adapters/json.hpp"
#include "tovrel/adapters/node_path.hpp"
#include "tovrel/adapters/num.hpp"
#include "tovrel/spaces/dtype.hpp"
#include "tovrel/spaces/tensor.hpp"

namespace tovrel::adapters {

struct Value;
using ValueList = std::vector<Value>;
// Sorted by the byte order of the UTF-8 key.
using ValueMap = std::map<std::string, Value, std::less<>>;

// One step's observation: top-level observation key to value; an observation
// that is not a Dict is the single entry under `kWholeObsKey`.
using ObsMap = ValueMap;

// A tensor, a text, encoded bytes, a number, a list or a map. A value owns its
// whole tree except tensor storage, which is shared by reference counting;
// copying a value is the deep clone (tensors take one more reference).
struct Value {
  enum class Kind : std::uint8_t { Tensor, Text, Bytes, Number, List, Map };
  using Variant =
      std::variant<spaces::Tensor, std::string, spaces::Bytes, double, ValueList, ValueMap>;

  Variant v;

  static Value tensor(spaces::Tensor t) {
    return Value{Variant(std::in_place_index<0>, std::move(t))};
  }
  static Value text(std::string s) { return Value{Variant(std::in_place_index<1>, std::move(s))}; }
  static Value bytes(spaces::Bytes b) {
    return Value{Variant(std::in_place_index<2>, std::move(b))};
  }
  static Value number(double d) { return Value{Variant(std::in_place_index<3>, d)}; }
  static Value list(ValueList l = {}) {
    return Value{Variant(std::in_place_index<4>, std::move(l))};
  }
  static Value map(ValueMap m = {}) { return Value{Variant(std::in_place_index<5>, std::move(m))}; }

  Kind kind() const noexcept { return static_cast<Kind>(v.index()); }
  const spaces::Tensor* as_tensor() const noexcept { return std::get_if<0>(&v); }
  const std::string* as_text() const noexcept { return std::get_if<1>(&v); }
  const spaces::Bytes* as_bytes() const noexcept { return std::get_if<2>(&v); }
  const double* as_number() const noexcept { return std::get_if<3>(&v); }
  const ValueList* as_list() const noexcept { return std::get_if<4>(&v); }
  const ValueMap* as_map() const noexcept { return std::get_if<5>(&v); }
  spaces::Tensor* as_tensor() noexcept { return std::get_if<0>(&v); }
  ValueList* as_list() noexcept { return std::get_if<4>(&v); }
  ValueMap* as_map() noexcept { return std::get_if<5>(&v); }
};

// "a tensor", "text", "bytes", "a number", "a list", "a map".
std::string_view kind_word(const Value& value);

// Number(3.0), Text("en"), Bytes([1, 2]), List([Number(1.0)]),
// Map({"k": Number(1.0)}), Tensor(Tensor { dtype: Float32, shape: [2] }).
std::string debug_string(const Value& value);

// ------------------------------------------------------------- numbers

// The elements in row-major order as 64-bit floats (bool 0/1, uint64 read
// unsigned, other integers signed) or rounded to 32-bit floats.
std::vector<double> to_f64_vec(const spaces::Tensor& t);
std::vector<float> to_f32_vec(const spaces::Tensor& t);

// Pixels of any tensor as bytes: uint8 as it is; floats scaled by 255 (first
// mapped from `source_range` when its high is above its low); integers and
// bools unscaled; then rounded half to even and clamped to [0, 255], NaN 0.
std::vector<std::uint8_t> to_u8_pixels(const spaces::Tensor& t,
                                       const std::optional<Range>& source_range);

// The row-major bytes of a uint8 tensor; fails "resize expects uint8 image
// data" for other dtypes.
Result<std::vector<std::uint8_t>> u8_pixels(const spaces::Tensor& t);

// A contiguous tensor of `dtype` and `shape` over the values. Integer dtypes
// refuse non-integral values ("cannot cast non-integral value {} to {}") and
// values outside their range ("value {} is out of range for {}").
Result<spaces::Tensor> encode_f64_to(std::vector<double> values, spaces::Shape shape,
                                     spaces::DType dtype);

// The tensor in another dtype: the same tensor when the dtype matches,
// otherwise re-encoded through `encode_f64_to`.
Result<spaces::Tensor> cast(const spaces::Tensor& t, spaces::DType dtype);

// A contiguous tensor of the source dtype and `shape` holding the elements
// at `indices` of the source's row-major order. Indices at or beyond the
// element count and a shape whose element count differs from the number of
// indices are refused.
Result<spaces::Tensor> gather(const spaces::Tensor& t, std::span<const std::uint64_t> indices,
                              spaces::Shape shape);

// A contiguous uint8 tensor over the bytes; a byte count other than the
// shape's element count is refused.
Result<spaces::Tensor> tensor_from_u8(spaces::Shape shape, spaces::Bytes bytes);

spaces::Shape shape_i64(std::span<const std::size_t> sizes);

// ------------------------------------------------------------- lookups

// "<root>" for no segment; otherwise the first segment as the bare key or
// "[i]", then ".key" or "[i]" for each further one.
std::string path_display(std::span<const PathSeg> segments);

// The value the path names inside the observation map (no copy).
Result<const Value*> resolve_in_obs(const ObsMap& obs, const NodePath& path);

// The numbers of a numeric payload, flattened: tensors, numbers and lists
// of them, maps through their "data" entry.
Result<std::vector<float>> numeric_vector(const Value& value);

}  // namespace tovrel::adapters
