// Element data types of tensors and scalar values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovrel::spaces {

/// The element type of a scalar or tensor. `Unspecified` is the "no dtype"
/// marker (for example a space that does not fix its element type).
enum class DType : std::uint8_t {
  Unspecified = 0,
  Bool,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Int8,
  Int16,
  Int32,
  Int64,
  Float16,
  Float32,
  Float64,
};

/// Every concrete dtype (all but `Unspecified`), in declaration order.
inline constexpr DType kAllDTypes[] = {
    DType::Bool,  DType::Uint8, DType::Uint16, DType::Uint32,  DType::Uint64,  DType::Int8,
    DType::Int16, DType::Int32, DType::Int64,  DType::Float16, DType::Float32, DType::Float64,
};

/// Parses the lower-case name of a concrete dtype ("bool", "uint8", ...,
/// "float64"). Returns nothing for "unspecified" and any other text.
std::optional<DType> dtype_from_name(std::string_view name);

/// Lower-case display name: "uint8", "float32"; "unspecified" for `Unspecified`.
std::string_view dtype_name(DType d);

/// Debug name: "Uint8", "Float32", "Unspecified".
std::string_view dtype_debug_name(DType d);

/// Size in bytes of one element; 0 for `Unspecified`. `Bool` is one byte.
std::size_t element_size(DType d);

/// True for the signed and unsigned integer dtypes (not `Bool`).
bool is_integer(DType d);
/// True for Int8..Int64.
bool is_signed_integer(DType d);
/// True for Uint8..Uint64.
bool is_unsigned_integer(DType d);
/// True for Float16, Float32, Float64.
bool is_float(DType d);

}  // namespace tovrel::spaces
