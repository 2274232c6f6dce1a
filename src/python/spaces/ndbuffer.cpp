/*
 * Reads numeric arrays through Python's buffer protocol, without making a Python object for each
 * element. Opening takes a view and turns its format letter and item size into a kind and a dtype,
 * which the element reads then rely on. Traversal and copying go straight through C-contiguous
 * memory and follow the strides otherwise. The accessors and reads are meant for use after an open
 * that returned true, and the view is held until the NdBuffer is destroyed, so data pointers must
 * not outlive it.
 */
#include "spaces/ndbuffer.hpp"

#include <cstring>
#include <vector>

#include "tovrel/spaces/half.hpp"

namespace tovrel::python {

using spaces::DType;

bool is_unsigned_byte_format(const char* format) {
  if (format == nullptr) return true;
  // One byte has no order, so '>' and '!' are skipped here too, unlike in open_any. The whole rest
  // must match: ">B" passes, "BB" does not.
  if (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!')
    ++format;
  return std::strcmp(format, "B") == 0;
}

PyTypeObject* ndarray_type() {
  // Only a successful lookup is cached, so a call made before NumPy is loaded does not fix the
  // answer at null.
  static PyTypeObject* cached = nullptr;
  if (cached != nullptr) return cached;
  PyObject* name = PyUnicode_FromString("numpy");
  if (name == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  // This looks in sys.modules and imports nothing: while NumPy is not loaded, no object can be one
  // of its arrays.
  PyObject* np = PyImport_GetModule(name);
  Py_DECREF(name);
  if (np == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* cls = PyObject_GetAttrString(np, "ndarray");
  Py_DECREF(np);
  if (cls == nullptr || !PyType_Check(cls)) {
    Py_XDECREF(cls);
    PyErr_Clear();
    return nullptr;
  }
  cached = reinterpret_cast<PyTypeObject*>(cls);  // kept for the life of the process
  return cached;
}

bool is_exact_ndarray(py::handle obj) {
  PyTypeObject* t = ndarray_type();
  return t != nullptr && Py_TYPE(obj.ptr()) == t;
}

NdBuffer::~NdBuffer() {
  if (open_) PyBuffer_Release(&view_);
}

bool NdBuffer::open(py::handle obj) {
  if (!is_exact_ndarray(obj)) return false;
  return open_any(obj);
}

bool NdBuffer::open_any(py::handle obj) {
  // A second open is refused, since overwriting view_ would lose the buffer that the destructor
  // has to release.
  if (open_ || !PyObject_CheckBuffer(obj.ptr())) return false;
  // This request accepts read-only memory and asks for format, shape and strides, which the code
  // below reads. It does not allow suboffsets, so an exporter that needs them has to fail.
  if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return false;
  }
  // Set before the format is checked, so that the destructor also releases a view whose format is
  // refused below.
  open_ = true;
  const char* f = view_.format ? view_.format : "B";
  // Elements are loaded in host order, so accepting '<' relies on a little-endian host. '>' and
  // '!' stay in place: ">i" is then two characters long and is refused by the next test.
  if (*f == '@' || *f == '=' || *f == '<') ++f;
  if (f[0] == '\0' || f[1] != '\0') return false;
  const std::size_t size = static_cast<std::size_t>(view_.itemsize);
  // The letter gives only the signedness; the width comes from itemsize, because a C type such as
  // 'l' has 4 or 8 bytes depending on the platform.
  auto integer = [&](bool is_signed) {
    kind_ = is_signed ? ElemKind::Signed : ElemKind::Unsigned;
    switch (size) {
      case 1:
        dtype_ = is_signed ? DType::Int8 : DType::Uint8;
        return true;
      case 2:
        dtype_ = is_signed ? DType::Int16 : DType::Uint16;
        return true;
      case 4:
        dtype_ = is_signed ? DType::Int32 : DType::Uint32;
        return true;
      case 8:
        dtype_ = is_signed ? DType::Int64 : DType::Uint64;
        return true;
    }
    return false;
  };
  switch (f[0]) {
    case '?':
      kind_ = ElemKind::Bool;
      dtype_ = DType::Bool;
      return size == 1;
    case 'b':
    case 'h':
    case 'i':
    case 'l':
    case 'q':
      return integer(true);
    case 'B':
    case 'H':
    case 'I':
    case 'L':
    case 'Q':
      return integer(false);
    case 'e':
      kind_ = ElemKind::Float;
      dtype_ = DType::Float16;
      return size == 2;
    case 'f':
      kind_ = ElemKind::Float;
      dtype_ = DType::Float32;
      return size == 4;
    case 'd':
      kind_ = ElemKind::Float;
      dtype_ = DType::Float64;
      return size == 8;
    default:
      return false;
  }
}

std::uint64_t NdBuffer::count() const {
  // Starting at 1 makes a zero-dimensional array count as one element, while a zero in the shape,
  // as in (3, 0), gives 0.
  std::uint64_t n = 1;
  for (int i = 0; i < view_.ndim; ++i) n *= static_cast<std::uint64_t>(view_.shape[i]);
  return n;
}

bool NdBuffer::c_contiguous() const { return PyBuffer_IsContiguous(&view_, 'C') != 0; }

namespace {

// The element of type T that starts at `p` (which need not be aligned for T).
template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Calls `visit(pos)` with the byte offset of every element of `view` in row-major
// order, following its strides, until `visit` returns false; false when it stopped
// early. The view holds at least one element.
template <class Visit>
bool walk_strided(const Py_buffer& view, Visit&& visit) {
  const int rank = view.ndim;
  std::vector<Py_ssize_t> idx(static_cast<std::size_t>(rank), 0);
  Py_ssize_t pos = 0;
  for (;;) {
    if (!visit(pos)) return false;
    int k = rank;
    for (;;) {
      if (k == 0) return true;
      --k;
      // The last axis moves fastest. With shape (2, 3) and strides (24, 8), pos runs 0, 8, 16; the
      // next step takes (3 - 1) * 8 off again, then the first axis adds 24. Negative strides work
      // the same way.
      if (++idx[k] < view.shape[k]) {
        pos += view.strides[k];
        break;
      }
      pos -= (idx[k] - 1) * view.strides[k];
      idx[k] = 0;
    }
  }
}

}  // namespace

Elem NdBuffer::read(const std::uint8_t* p) const {
  Elem e{kind_};
  switch (dtype_) {
    case DType::Bool:
      e.b = *p != 0;
      break;
    case DType::Int8:
      e.i = load<std::int8_t>(p);  // NOLINT(bugprone-signed-char-misuse): signed by intent
      break;
    case DType::Int16:
      e.i = load<std::int16_t>(p);
      break;
    case DType::Int32:
      e.i = load<std::int32_t>(p);
      break;
    case DType::Int64:
      e.i = load<std::int64_t>(p);
      break;
    case DType::Uint8:
      e.u = *p;
      break;
    case DType::Uint16:
      e.u = load<std::uint16_t>(p);
      break;
    case DType::Uint32:
      e.u = load<std::uint32_t>(p);
      break;
    case DType::Uint64:
      e.u = load<std::uint64_t>(p);
      break;
    case DType::Float16:
      e.f = spaces::f16_bits_to_f64(load<std::uint16_t>(p));
      break;
    case DType::Float32:
      e.f = load<float>(p);
      break;
    case DType::Float64:
      e.f = load<double>(p);
      break;
    case DType::Unspecified:
      break;
  }
  return e;
}

bool NdBuffer::for_each(const std::function<bool(const Elem&)>& fn) const {
  const std::uint64_t n = count();
  // walk_strided visits offset 0 before it checks a bound, so an empty array must not reach it.
  if (n == 0) return true;
  const std::size_t w = itemsize();
  const auto* base = data();
  if (c_contiguous()) {
    for (std::uint64_t k = 0; k < n; ++k)
      if (!fn(read(base + k * w))) return false;
    return true;
  }
  return walk_strided(view_, [&](Py_ssize_t pos) { return fn(read(base + pos)); });
}

// `out` needs room for count() * itemsize() bytes; writing starts at `out` itself.
void NdBuffer::copy_to(std::uint8_t* out) const {
  const std::uint64_t n = count();
  const std::size_t w = itemsize();
  if (n == 0) return;
  if (c_contiguous()) {
    std::memcpy(out, data(), n * w);
    return;
  }
  const auto* base = data();
  walk_strided(view_, [&](Py_ssize_t pos) {
    std::memcpy(out, base + pos, w);
    out += w;
    return true;
  });
}

}  // namespace tovrel::python
