/*
 * Translates between element types and the names NumPy uses for them. Writing treats an
 * unspecified type as float32, while extract_dtype answers an unknown name with unspecified and
 * the two parse functions raise ValueError. An unspecified dtype sent to NumPy and read back
 * therefore returns as Float32.
 */
#include "spaces/dtype_utils.hpp"

#include "tovrel/base/text.hpp"

namespace tovrel::python {

using spaces::DType;

const char* numpy_dtype_name(DType d) {
  switch (d) {
    case DType::Unspecified:
      return "float32";
    case DType::Bool:
      return "bool";
    case DType::Uint8:
      return "uint8";
    case DType::Uint16:
      return "uint16";
    case DType::Uint32:
      return "uint32";
    case DType::Uint64:
      return "uint64";
    case DType::Int8:
      return "int8";
    case DType::Int16:
      return "int16";
    case DType::Int32:
      return "int32";
    case DType::Int64:
      return "int64";
    case DType::Float16:
      return "float16";
    case DType::Float32:
      return "float32";
    case DType::Float64:
      return "float64";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "float32";
}

DType codec_dtype(DType d) { return d == DType::Unspecified ? DType::Float32 : d; }
std::size_t codec_element_size(DType d) { return spaces::element_size(codec_dtype(d)); }

py::object dtype_to_py(DType d) {
  py::object np = import_module("numpy");
  py::object ctor = np.attr("dtype");
  return ctor(numpy_dtype_name(d));
}

DType extract_dtype(py::handle obj) {
  std::string name;
  py::object n = py::reinterpret_steal<py::object>(PyObject_GetAttrString(obj.ptr(), "name"));
  // `n` is null when the object has no `name`. A plain string "Float32" therefore takes the str()
  // branch and is lower-cased to "float32" before the lookup.
  if (n && PyUnicode_Check(n.ptr())) {
    name = to_text(n);
  } else {
    // A failing attribute read is dropped in favour of str().
    PyErr_Clear();
    py::object s = steal(PyObject_Str(obj.ptr()));
    name = to_text(s);
  }
  // Unicode lower-casing through the interpreter, then an exact lookup.
  py::object text =
      steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  py::object lower = call_method0(text, "lower");
  auto d = spaces::dtype_from_name(to_text(lower));
  return d ? *d : DType::Unspecified;
}

DType parse_dtype_strict(const std::string& name) {
  auto d = spaces::dtype_from_name(name);
  if (!d) raise(PyExc_ValueError, "unsupported tensor dtype " + debug_quote(name));
  return *d;
}

DType parse_dtype_arg(py::handle obj, DType fallback) {
  // A null handle is treated like None. The error below quotes the lower-cased name, so "Float99"
  // is reported as "float99".
  if (!obj || obj.is_none()) return fallback;
  const std::string name = base::ascii_lower(to_text(obj));
  auto d = spaces::dtype_from_name(name);
  if (!d) raise(PyExc_ValueError, "unsupported dtype " + debug_quote(name));
  return *d;
}

}  // namespace tovrel::python
