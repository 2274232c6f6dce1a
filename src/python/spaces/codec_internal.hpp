#pragma once
// Pieces of the value codec shared by the single, batched and metadata
// conversions.
#include <functional>
#include <optional>

#include "tovrel/spaces/conform.hpp"
#include "tovrel/spaces/scalar.hpp"
#include "tovrel/spaces/spec.hpp"
#include "tovrel/spaces/tensor.hpp"
#include "tovrel/spaces/value.hpp"

#include "spaces/value_codec.hpp"

namespace tovrel::python::detail {

using LeafConverter =
    std::function<py::object(const spaces::SpaceValue&, const spaces::SpaceSpec&)>;

bool is_numpy_bool(py::handle obj);
/// Exact built-in types that have none of the unwrapping attributes.
bool is_plain_builtin(py::handle obj);
/// Product of the space's dimensions (ValueError for a negative one).
std::uint64_t space_numel(const spaces::SpaceSpec& spec);
std::vector<std::uint64_t> space_dims(const spaces::SpaceSpec& spec);
/// Range-checked little-endian encoding (unspecified counts as float32).
spaces::Bytes encode_i64_sequence_bytes(const std::vector<std::int64_t>& values,
                                        spaces::DType dtype);
std::vector<spaces::Scalar> decode_codec_scalars(spaces::ByteSpan bytes, spaces::DType dtype);
py::object scalar_to_bound(const spaces::Scalar& s, spaces::DType dtype);
py::object tensor_from_array_bytes(spaces::Bytes&& bytes, const spaces::SpaceSpec& spec);

/// Where the elements of a Box value (or of `lanes` stacked Box values)
/// already lie in the space's dtype, row-major and complete: a C-contiguous
/// NumPy array copied once into aligned storage, or a contiguous `Tensor`
/// shared as it is. Nothing when the value needs the general conversion
/// (which then also gives the errors).
struct BoxSource {
  spaces::Storage storage;
  std::size_t offset = 0;
};
std::optional<BoxSource> exact_box_source(py::handle value, const spaces::SpaceSpec& spec,
                                          std::optional<std::size_t> lanes);
/// `lanes` Box values over consecutive ranges of one source.
std::vector<spaces::SpaceValue> box_lanes_of(const BoxSource& src, const spaces::SpaceSpec& spec,
                                             std::size_t lanes);
/// The one Box value of a source of one lane, which it takes.
spaces::SpaceValue box_value_of(BoxSource&& src, const spaces::SpaceSpec& spec);

/// A Tensor leaf's bytes with the tensor checks.
spaces::Bytes encode_tensor_leaf(const spaces::Tensor& t, const spaces::SpaceSpec& spec);
/// Box, MultiBinary or MultiDiscrete value from element bytes.
spaces::SpaceValue leaf_from_bytes(spaces::Bytes&& bytes, const spaces::SpaceSpec& spec);
bool is_array_kind(const spaces::SpaceSpec& spec);
/// Raises ValueError when the value is invalid for the spec (not for a mere
/// mismatch); `path` is where the value sits in the value it belongs to.
/// Returns the outcome otherwise: the value conforms, or a mismatch.
spaces::ConformOutcome final_check(const spaces::SpaceSpec& spec, const spaces::SpaceValue& value,
                                   std::string_view path = "$");

py::object decode_array_like(const spaces::Tensor* tensor, spaces::Bytes* owned,
                             const spaces::SpaceSpec& spec, ValueBackend backend);
py::object leaf_to_py_backend(const spaces::SpaceValue& value, const spaces::SpaceSpec& spec,
                              ValueBackend backend);
py::object leaf_to_py_neutral(const spaces::SpaceValue& value, const spaces::SpaceSpec& spec);
py::object space_value_to_py(const spaces::SpaceValue& value, const spaces::SpaceSpec& spec,
                             const LeafConverter& leaf);

}  // namespace tovrel::python::detail
