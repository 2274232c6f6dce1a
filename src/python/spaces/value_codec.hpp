#pragma once
// The value codec: Python values to space values and back, single and
// batched, with the NumPy and the native backends; and the metadata codec.
#include <cstdint>
#include <vector>

#include "tovrel/spaces/meta.hpp"
#include "tovrel/spaces/spec.hpp"
#include "tovrel/spaces/value.hpp"

#include "spaces/common.hpp"

namespace tovrel::python {

/// How array-like leaves come back and are read: native values (Tensor
/// objects, Python scalars, nested sequences) when asked for, else NumPy
/// when it can be imported at the time of the call.
struct ValueBackend {
  bool native_values = false;
  /// Decided per call; never fails.
  bool prefers_numpy() const;
};

// ---- single values

/// Converts and then checks the value against the spec: an invalid value
/// raises ValueError with the check's text, a mismatch (such as an element
/// outside the Box bounds) is returned as it is.
spaces::SpaceValue py_any_to_space_value_with_backend(py::handle value,
                                                      const spaces::SpaceSpec& spec,
                                                      ValueBackend backend);
/// The same, telling in `conforms` whether the final check found the value
/// conforming (rather than a mismatch): a caller about to check it again
/// under a validation policy need not, since a conforming value passes
/// under every policy.
spaces::SpaceValue py_any_to_space_value_with_backend(py::handle value,
                                                      const spaces::SpaceSpec& spec,
                                                      ValueBackend backend, bool& conforms);
/// The conversion without the final check.
spaces::SpaceValue py_any_to_space_value_unchecked(py::handle value, const spaces::SpaceSpec& spec,
                                                   ValueBackend backend);
/// "_asdict", then "tolist", then "item": the first that exists is called.
py::object normalize_python_wrapper(py::handle value);
/// The element bytes of an array-like leaf in the spec's dtype.
spaces::Bytes encode_array_like_value_with_backend(py::handle value, const spaces::SpaceSpec& spec,
                                                   ValueBackend backend);

/// Array leaves as NumPy arrays or Tensor objects and Python scalars.
py::object space_value_to_py_with_backend(const spaces::SpaceValue& value,
                                          const spaces::SpaceSpec& spec, ValueBackend backend);
/// Array leaves as Tensor objects (Box tensors shared, not copied).
py::object space_value_to_py_neutral(const spaces::SpaceValue& value,
                                     const spaces::SpaceSpec& spec);

// ---- batched values

/// Splits a batched value into exactly `lanes` values.
std::vector<spaces::SpaceValue> py_any_to_batched_space_values_with_backend(
    py::handle value, const spaces::SpaceSpec& spec, std::size_t lanes, ValueBackend backend);
/// Joins lanes with the backend leaf converter (stacked NumPy arrays).
py::object batched_space_values_to_py_with_backend(const std::vector<spaces::SpaceValue>& lanes,
                                                   const spaces::SpaceSpec& spec,
                                                   ValueBackend backend);
/// As above, taking the lanes: a Box batch whose lanes alone hold one large
/// storage (a received slab) is an array over that storage, not a copy.
py::object batched_space_values_to_py_with_backend(std::vector<spaces::SpaceValue>&& lanes,
                                                   const spaces::SpaceSpec& spec,
                                                   ValueBackend backend);
/// Joins lanes with the neutral leaf converter (one Tensor per leaf batch).
py::object batched_space_values_to_py_neutral(const std::vector<spaces::SpaceValue>& lanes,
                                              const spaces::SpaceSpec& spec);

// ---- metadata

spaces::MetaMap py_any_to_meta_map(py::handle value);
spaces::MetaValue py_any_to_meta_value(py::handle value);
py::dict meta_map_to_pydict(const spaces::MetaMap& map);
py::object meta_value_to_py(const spaces::MetaValue& value);

}  // namespace tovrel::python
