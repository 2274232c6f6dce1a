#pragma once
// Reading NumPy arrays through the buffer protocol, so that hot paths never
// iterate elements in Python. Only exact `numpy.ndarray` objects with a
// native numeric element type are read this way; anything else takes the
// general path.
#include <Python.h>

#include <cstdint>
#include <functional>

#include "tovrel/spaces/dtype.hpp"

#include "spaces/common.hpp"

namespace tovrel::python {

/// The element kinds of a readable array.
enum class ElemKind : std::uint8_t { Bool, Signed, Unsigned, Float };

/// One element as read from an array: a bool, a signed or unsigned integer or
/// a double (float16 and float32 elements widened exactly).
struct Elem {
  ElemKind kind;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0.0;
};

class NdBuffer {
 public:
  NdBuffer() = default;
  ~NdBuffer();
  NdBuffer(const NdBuffer&) = delete;
  NdBuffer& operator=(const NdBuffer&) = delete;

  /// True when `obj` is an exact numpy.ndarray of a native numeric type
  /// whose buffer could be read; never leaves a Python error set.
  bool open(py::handle obj);
  /// As `open`, for any object exporting a buffer of one native numeric
  /// element type (NumPy arrays and their subclasses, memoryview,
  /// array.array, bytearray).
  bool open_any(py::handle obj);

  ElemKind kind() const { return kind_; }
  std::size_t itemsize() const { return static_cast<std::size_t>(view_.itemsize); }
  int ndim() const { return view_.ndim; }
  Py_ssize_t shape(int i) const { return view_.shape[i]; }
  Py_ssize_t dim(int i) const { return view_.shape[i]; }
  std::uint64_t count() const;
  bool c_contiguous() const;
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(view_.buf); }
  /// The data model's dtype of the elements.
  spaces::DType dtype() const { return dtype_; }

  /// Calls `fn` on every element in row-major order; stops when it returns false.
  bool for_each(const std::function<bool(const Elem&)>& fn) const;
  /// Appends the elements in row-major order (a gather for strided arrays).
  void copy_to(std::uint8_t* out) const;

 private:
  Elem read(const std::uint8_t* p) const;
  Py_buffer view_{};
  bool open_ = false;
  ElemKind kind_ = ElemKind::Float;
  spaces::DType dtype_ = spaces::DType::Unspecified;
};

/// True for the struct-module formats of one unsigned byte: "B", with or
/// without a byte-order prefix, and no format at all (which means unsigned bytes).
bool is_unsigned_byte_format(const char* format);

/// The exact type numpy.ndarray when NumPy is loaded, else null (borrowed).
PyTypeObject* ndarray_type();
/// True for an exact numpy.ndarray.
bool is_exact_ndarray(py::handle obj);

}  // namespace tovrel::python
