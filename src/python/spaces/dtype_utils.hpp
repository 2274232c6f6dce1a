#pragma once
// Naming element types for NumPy and reading them back.
#include <string>

#include "tovrel/spaces/dtype.hpp"

#include "spaces/common.hpp"

namespace tovrel::python {

/// The NumPy name of a dtype; an unspecified dtype is named "float32".
const char* numpy_dtype_name(spaces::DType d);
/// Element size used by the value codec: unspecified counts as float32.
std::size_t codec_element_size(spaces::DType d);
/// Unspecified becomes float32, everything else stays.
spaces::DType codec_dtype(spaces::DType d);
/// `numpy.dtype(name)`.
py::object dtype_to_py(spaces::DType d);
/// The dtype named by a NumPy dtype object (or anything naming one); an
/// unknown name is unspecified.
spaces::DType extract_dtype(py::handle obj);
/// Exact, case-sensitive lookup; ValueError "unsupported tensor dtype {}".
spaces::DType parse_dtype_strict(const std::string& name);
/// Argument form: None gives `fallback`; ASCII letters are lower-cased;
/// ValueError "unsupported dtype {}" otherwise.
spaces::DType parse_dtype_arg(py::handle obj, spaces::DType fallback);

}  // namespace tovrel::python
