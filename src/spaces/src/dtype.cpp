/*
 * Describes the element types: their lower-case and display names, size in bytes and numeric
 * class. One constant table feeds the lookups by value and by text, while the class tests compare
 * enum values directly and so need each class to be contiguous in the enum.
 */
#include "tovrel/spaces/dtype.hpp"

namespace tovrel::spaces {

namespace {
struct Names {
  DType d;
  std::string_view name;
  std::string_view debug;
  std::size_t size;
};
// Row order must follow the enum's numeric values, since entry uses the value as an index.
constexpr Names kNames[] = {
    {DType::Unspecified, "unspecified", "Unspecified", 0},
    {DType::Bool, "bool", "Bool", 1},
    {DType::Uint8, "uint8", "Uint8", 1},
    {DType::Uint16, "uint16", "Uint16", 2},
    {DType::Uint32, "uint32", "Uint32", 4},
    {DType::Uint64, "uint64", "Uint64", 8},
    {DType::Int8, "int8", "Int8", 1},
    {DType::Int16, "int16", "Int16", 2},
    {DType::Int32, "int32", "Int32", 4},
    {DType::Int64, "int64", "Int64", 8},
    {DType::Float16, "float16", "Float16", 2},
    {DType::Float32, "float32", "Float32", 4},
    {DType::Float64, "float64", "Float64", 8},
};

const Names& entry(DType d) {
  auto i = static_cast<std::size_t>(d);
  // A value past the table reads as the Unspecified row, with size 0.
  return i < std::size(kNames) ? kNames[i] : kNames[0];
}
}  // namespace

std::optional<DType> dtype_from_name(std::string_view name) {
  // Starts at 1 so that "unspecified" is not accepted as a name.
  for (std::size_t i = 1; i < std::size(kNames); ++i) {
    if (kNames[i].name == name) return kNames[i].d;
  }
  return std::nullopt;
}

std::string_view dtype_name(DType d) { return entry(d).name; }
std::string_view dtype_debug_name(DType d) { return entry(d).debug; }
std::size_t element_size(DType d) { return entry(d).size; }

bool is_signed_integer(DType d) { return d >= DType::Int8 && d <= DType::Int64; }
bool is_unsigned_integer(DType d) { return d >= DType::Uint8 && d <= DType::Uint64; }
bool is_integer(DType d) { return is_signed_integer(d) || is_unsigned_integer(d); }
bool is_float(DType d) { return d >= DType::Float16 && d <= DType::Float64; }

}  // namespace tovrel::spaces
