/*
 * Implements the Python Tensor class: construction from bytes, a shape and a dtype, and export as
 * a buffer, a NumPy array, a DLPack capsule or plain bytes. The constructor reads its arguments
 * with the reader functions and ends in tensor_from_parts, where a refused combination becomes a
 * Python exception. Buffer requests go to tensor_getbuffer, which allocates a ViewState for the
 * shape and strides that tensor_releasebuffer later frees. create_tensor_class installs both
 * functions in the type and records it in g_tensor_type, the pointer tensor_of uses to recognise a
 * Tensor.
 */
#include "spaces/tensor.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "tovrel/spaces/text_format.hpp"

#include "spaces/dtype_utils.hpp"
#include "spaces/ndbuffer.hpp"

namespace tovrel::python {

using spaces::Bytes;
using spaces::DType;
using spaces::Tensor;
using spaces::TensorError;

namespace {

// Set by create_tensor_class, or by tensor_type if it finds the class registered first. Null means
// that the class does not exist yet, and tensor_of then recognises no object.
PyTypeObject* g_tensor_type = nullptr;

// Gives the type character of Python's struct module, or null for a dtype without one, which
// tensor_getbuffer turns into BufferError. Each string is a single character, and
// ViewState::format has room for no more than that and its terminator.
const char* buffer_format(DType d) {
  switch (d) {
    case DType::Bool:
      return "?";
    case DType::Uint8:
      return "B";
    case DType::Uint16:
      return "H";
    case DType::Uint32:
      return "I";
    case DType::Uint64:
      return "Q";
    case DType::Int8:
      return "b";
    case DType::Int16:
      return "h";
    case DType::Int32:
      return "i";
    case DType::Int64:
      return "q";
    case DType::Float16:
      return "e";
    case DType::Float32:
      return "f";
    case DType::Float64:
      return "d";
    case DType::Unspecified:
      break;
  }
  return nullptr;
}

// Fortran order: walking from the first dimension, each stride equals the
// running product (extent-1 dimensions skipped, an extent of 0 is trivially
// contiguous).
bool is_f_contiguous(const Tensor& t) {
  // Strides are counted in elements here. Shape [2, 3] with strides [1, 2] passes: 1 is expected
  // first, then 1 * 2 = 2. The row-major strides [3, 1] already fail at the first dimension.
  const spaces::Shape strides = t.effective_strides();
  std::int64_t expected = 1;
  for (std::size_t i = 0; i < t.shape().size(); ++i) {
    const std::int64_t d = t.shape()[i];
    if (d == 1) continue;
    if (d == 0) return true;
    if (strides[i] != expected) return false;
    expected *= d;
  }
  return true;
}

// What a buffer view points into for as long as it lives: its shape and
// strides, in place for the usual few axes (one allocation a view).
struct ViewState {
  static constexpr std::size_t kInlineAxes = 8;
  // Shape and strides share one block, the strides right after the shape: with three axes they
  // take slots 0 to 2 and 3 to 5. Both pointers may point into the object itself, so a ViewState
  // must not be copied or moved; it is created with new and stays put until deleted.
  explicit ViewState(std::size_t ndim) {
    if (ndim > kInlineAxes) more.resize(2 * ndim);
    shape = ndim > kInlineAxes ? more.data() : axes;
    strides = shape + ndim;
  }
  Py_ssize_t axes[2 * kInlineAxes];
  std::vector<Py_ssize_t> more;  // beyond kInlineAxes
  Py_ssize_t* shape;
  Py_ssize_t* strides;
  // The type character and its terminating zero, kept here because the view points at it.
  char format[2] = {0, 0};
  bool has_format = false;
};

// A shape for a message, runs of one extent written "{extent} x {count}"
// ([1 x 16777216, 84, 84, 3]), so that a shape of millions of axes stays short.
std::string shape_text(const spaces::Shape& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size();) {
    std::size_t run = 1;
    while (i + run < shape.size() && shape[i + run] == shape[i]) ++run;
    if (i > 0) out += ", ";
    // Only runs of four or more are shortened: [5, 5, 5, 84] is written out, while [1, 1, 1, 1, 7]
    // becomes [1 x 4, 7].
    if (run > 3) {
      out += fmt::format("{} x {}", shape[i], run);
    } else {
      for (std::size_t k = 0; k < run; ++k) out += fmt::format("{}{}", k > 0 ? ", " : "", shape[i]);
    }
    i += run;
  }
  return out + "]";
}

// Follows the buffer protocol: 0 with a filled view that owns a reference to the tensor, or -1
// with a Python error set. The tests all come before the ViewState is allocated, so a refusal has
// nothing to free.
int tensor_getbuffer(PyObject* obj, Py_buffer* view, int flags) {
  if (view == nullptr) {
    PyErr_SetString(PyExc_BufferError, "view is null");
    return -1;
  }
  // The protocol requires a null obj on failure, so it is cleared before the first test that can
  // refuse the request.
  view->obj = nullptr;
  const Tensor* t = tensor_of(obj);
  if (t == nullptr) {
    PyErr_SetString(PyExc_BufferError, "object is not a Tensor");
    return -1;
  }
  // A consumer that asks for writable memory must get it or an error. Storage can be shared
  // between tensors, for instance after reshape, so a write through one would show in the others.
  if (flags & PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError, "Tensor buffer is read-only");
    return -1;
  }
  // More axes than a buffer may have (model inputs given many lead dims):
  // say so, with the sizes, rather than let the consumer's check word it.
  if (t->ndim() > static_cast<std::size_t>(PyBUF_MAX_NDIM)) {
    PyErr_SetString(PyExc_BufferError,
                    fmt::format("tensor of {} dimensions (shape {}) is beyond the {} dimensions "
                                "of a buffer or NumPy array",
                                t->ndim(), shape_text(t->shape()), PyBUF_MAX_NDIM)
                        .c_str());
    return -1;
  }
  const char* fmt = buffer_format(t->dtype());
  if (fmt == nullptr) {
    PyErr_Format(PyExc_BufferError, "dtype %s does not support the buffer protocol",
                 std::string(spaces::dtype_name(t->dtype())).c_str());
    return -1;
  }
  // PyBUF_STRIDES also contains the PyBUF_ND bit, hence the comparison with the whole mask: a
  // request for the shape alone must not count as one for strides. The contiguity flags include
  // PyBUF_STRIDES, so such requests pass the next test and are judged further down.
  const bool want_strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES;
  // A consumer that did not ask for strides assumes row-major memory, and would read the wrong
  // elements from any other layout.
  if (!t->is_contiguous() && !want_strides) {
    PyErr_SetString(PyExc_BufferError,
                    "tensor is not C-contiguous; the buffer request requires strides");
    return -1;
  }
  // A consumer that asks for a contiguity kind gets it or an error, never a
  // strided view it would read as contiguous memory.
  if ((flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS) {
    if (!t->is_contiguous() && !is_f_contiguous(*t)) {
      PyErr_SetString(PyExc_BufferError, "tensor is not contiguous");
      return -1;
    }
  } else if ((flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS) {
    if (!t->is_contiguous()) {
      PyErr_SetString(PyExc_BufferError, "tensor is not C-contiguous");
      return -1;
    }
  } else if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS) {
    if (!is_f_contiguous(*t)) {
      PyErr_SetString(PyExc_BufferError, "tensor is not Fortran-contiguous");
      return -1;
    }
  }
  const std::size_t ndim = t->shape().size();
  ViewState* state = nullptr;
  try {
    // Python calls this function through a C slot, which an exception must not cross, so an
    // allocation failure is turned into a MemoryError.
    state = new ViewState(ndim);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
  const std::size_t w = spaces::element_size(t->dtype());
  // The explicit strides, or the row-major ones (in elements), as bytes.
  const spaces::Shape* given = t->strides() ? &*t->strides() : nullptr;
  // The stride in elements of the current axis when the tensor has none of its own. The loop runs
  // from the last axis: for shape [2, 3, 4] of float32 it is 1, 4, 12, which gives byte strides
  // [48, 16, 4].
  std::int64_t row = 1;
  // The decrement inside the condition lets an unsigned index count down to 0 and stop, and runs
  // the body zero times for a tensor without dimensions.
  for (std::size_t i = ndim; i-- > 0;) {
    const std::int64_t extent = t->shape()[i];
    state->shape[i] = static_cast<Py_ssize_t>(extent);
    // The tensor's own strides are in elements as well, so one multiplication by the element size
    // serves both cases.
    const std::int64_t stride = given ? (*given)[i] : row;
    state->strides[i] = static_cast<Py_ssize_t>(stride * static_cast<std::int64_t>(w));
    // A tensor's strides fit (checked when it was made); the product of
    // all extents is no stride.
    if (!given && i > 0 && __builtin_mul_overflow(row, extent, &row)) {
      (void)t->effective_strides();  // ends the process with its message
    }
  }
  // The format is filled in only on request. A null format tells the consumer to treat the data as
  // unsigned bytes, although itemsize below still gives the real element size.
  if (flags & PyBUF_FORMAT) {
    state->format[0] = fmt[0];
    state->has_format = true;
  }
  const std::uint64_t nbytes = t->nbytes();
  // An empty tensor has nothing to read, so the start of its storage serves as the address and
  // data() is not called. The cast is needed because Py_buffer has a non-const pointer; the
  // readonly field carries the restriction.
  view->buf = const_cast<std::uint8_t*>(nbytes == 0 ? t->storage().data() : t->data());
  view->len = static_cast<Py_ssize_t>(nbytes);
  view->readonly = 1;
  view->itemsize = static_cast<Py_ssize_t>(w);
  view->format = state->has_format ? state->format : nullptr;
  // Without PyBUF_ND the consumer sees one flat run of len bytes, with one dimension and no shape.
  // With it, a tensor without dimensions reports ndim 0, for which shape and strides are null.
  if ((flags & PyBUF_ND) == PyBUF_ND) {
    view->ndim = static_cast<int>(ndim);
    view->shape = ndim != 0 ? state->shape : nullptr;
  } else {
    view->ndim = 1;
    view->shape = nullptr;
  }
  view->strides = want_strides && ndim != 0 ? state->strides : nullptr;
  view->suboffsets = nullptr;
  // Hands the ViewState to the view. The shape, strides and format pointers set above lead into
  // it, so it must live until tensor_releasebuffer.
  view->internal = state;
  // The view's own reference keeps the tensor, and with it the memory behind buf, alive after the
  // caller has dropped the Tensor object.
  Py_INCREF(obj);
  view->obj = obj;
  return 0;
}

void tensor_releasebuffer(PyObject*, Py_buffer* view) {
  // Frees the ViewState alone. The reference in view->obj is dropped by PyBuffer_Release after
  // this call, so releasing it here as well would drop it twice.
  delete static_cast<ViewState*>(view->internal);
  view->internal = nullptr;
}

// ---- constructor argument readers

std::optional<Bytes> read_sequence_bytes(py::handle obj) {
  // An empty result always comes with a Python error set, which the caller must clear or throw.
  // Bytes and bytearray are copied in one go; other sequences are read item by item below.
  if (PyBytes_Check(obj.ptr())) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj.ptr()));
    return Bytes(p, p + PyBytes_GET_SIZE(obj.ptr()));
  }
  if (PyByteArray_Check(obj.ptr())) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(obj.ptr()));
    return Bytes(p, p + PyByteArray_GET_SIZE(obj.ptr()));
  }
  // A str counts as a sequence to Python, so it is refused by name before its characters could be
  // tried as byte values.
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    PyErr_SetString(PyExc_TypeError, "expected bytes or a sequence of byte values");
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Size(obj.ptr());
  if (n < 0) return std::nullopt;
  Bytes out;
  // Reserved up to a bound only: a sequence's length may claim more items
  // than it holds (or than memory does).
  out.reserve(std::min(static_cast<std::size_t>(n), std::size_t{1} << 20));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(obj.ptr(), i);
    // Covers a sequence that turns out shorter than it claimed, as well as an item whose lookup
    // raised.
    if (item == nullptr) return std::nullopt;
    long v = PyLong_AsLong(item);
    Py_DECREF(item);
    // PyLong_AsLong returns -1 both for the number -1 and for a failure, so the pending error
    // decides. A real -1 goes on to the range test and raises ValueError.
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    if (v < 0 || v > 255) {
      PyErr_SetString(PyExc_ValueError, "byte values must be in range(0, 256)");
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// Tries the object as bytes or a sequence of byte values first, and its tobytes() second. A
// one-dimensional float32 array takes the second way, since its items are no integers.
Bytes read_buffer_arg(py::handle obj) {
  if (auto b = read_sequence_bytes(obj)) return std::move(*b);
  // The first attempt's error must go before more Python code runs, as calls into the interpreter
  // must not start with an exception pending.
  PyErr_Clear();
  if (hasattr_checked(obj, "tobytes")) {
    py::object raw = call_method0(obj, "tobytes");
    if (auto b = read_sequence_bytes(raw)) return std::move(*b);
    // tobytes() returned something unreadable; the error of that second attempt is still pending
    // and is the one raised.
    throw_pending();
  }
  raise(PyExc_TypeError, "expected a Tensor, bytes-like object, or value with tobytes()");
}

std::vector<std::uint64_t> read_shape_arg(py::handle obj) {
  return with_arg_name("shape", [&] {
    // Refused up front because a str is iterable and would otherwise be taken apart into
    // characters.
    if (PyUnicode_Check(obj.ptr()))
      raise(PyExc_TypeError, "expected a sequence of integers, not str");
    py::object seq =
        stable_items(steal(PySequence_Fast(obj.ptr(), "expected a sequence of integers")));
    std::vector<std::uint64_t> out;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i)
      out.push_back(to_u64(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
    return out;
  });
}

std::string read_dtype_arg(py::handle obj) {
  return with_arg_name("dtype", [&] { return to_text(obj); });
}

// The scale turns strides counted in elements into bytes: [3, 1] with 4-byte elements gives [12,
// 4]. For a shape it stays 1.
py::list shape_list(const spaces::Shape& v, std::int64_t scale = 1) {
  py::list out;
  for (auto d : v) out.append(py::int_(d * scale));
  return out;
}

}  // namespace

PyTypeObject* tensor_type() {
  if (g_tensor_type == nullptr) {
    // Passing false makes pybind11 return a null handle for an unregistered type instead of
    // throwing. The pointer then stays null and the next call asks again.
    py::handle h = py::detail::get_type_handle(typeid(PyTensor), false);
    g_tensor_type = reinterpret_cast<PyTypeObject*>(h.ptr());
  }
  return g_tensor_type;
}

// Returns null, without setting a Python error, for an object that is not a Tensor. The pointer
// leads into the Python object and is valid only while that object is alive, so a caller must hold
// a reference during its use.
const Tensor* tensor_of(py::handle obj) {
  PyTypeObject* type = tensor_type();
  if (type == nullptr || !PyObject_TypeCheck(obj.ptr(), type)) return nullptr;
  auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
  auto vh = inst->get_value_and_holder(nullptr, false);
  // The type test alone is not enough: the value exists only once the constructor has finished,
  // and reading it earlier would follow a pointer to nothing.
  if (!vh || !vh.holder_constructed()) return nullptr;  // created but never initialised
  return &static_cast<PyTensor*>(vh.value_ptr())->tensor;
}

py::object tensor_to_py(Tensor t) { return py::cast(PyTensor(std::move(t))); }

namespace {

// The OverflowError of a shape refused as too large: its element count, or,
// for a shape without elements, a stride that no byte count can hold.
[[noreturn]] void raise_tensor_overflow(const spaces::Shape& dims, const std::string& dtype) {
  // With an extent of 0 the element count is 0 and cannot have overflowed, so the strides must
  // have. Shape [0, 2^40, 2^40] has no elements, yet one step along its first dimension would be
  // 2^80 elements.
  if (std::find(dims.begin(), dims.end(), 0) != dims.end())
    raise(PyExc_OverflowError,
          fmt::format("tensor strides overflow: shape {} of dtype {} steps more than 2^63 - 1 "
                      "bytes along a dimension",
                      spaces::fmt_list(dims), debug_quote(dtype)));
  raise(PyExc_OverflowError, "tensor element count overflow");
}

// The shape as a tensor's dimensions; one beyond int64 raises OverflowError.
spaces::Shape tensor_dims(const std::vector<std::uint64_t>& shape) {
  spaces::Shape dims;
  for (auto v : shape) {
    // Dimensions are signed. Without this test 2^63 would turn into a negative extent in the cast
    // below.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      raise(PyExc_OverflowError, "tensor element count overflow");
    dims.push_back(static_cast<std::int64_t>(v));
  }
  return dims;
}

// Raises why a tensor of `dims` and `dtype` could not be made from `given` bytes.
[[noreturn]] void raise_tensor_error(const TensorError& e, const spaces::Shape& dims,
                                     const std::string& dtype, std::uint64_t given) {
  // The expected length comes from the error, while the length received is passed in by the
  // caller. Of the kinds handled here, only an overflow raises OverflowError; the others raise
  // ValueError.
  if (e.kind == TensorError::Kind::ByteLengthMismatch)
    raise(PyExc_ValueError,
          fmt::format(
              "tensor byte length mismatch: expected {} bytes for shape {} and dtype {}, got {}",
              e.a, spaces::fmt_list(dims), debug_quote(dtype), given));
  if (e.kind == TensorError::Kind::Overflow) raise_tensor_overflow(dims, dtype);
  raise(PyExc_ValueError, e.to_string());
}

}  // namespace

Tensor tensor_from_parts(spaces::ByteSpan bytes, const std::vector<std::uint64_t>& shape,
                         const std::string& dtype) {
  // The dtype is checked first, then the shape, then the byte length, so with several bad
  // arguments the dtype's error is the one seen. make_tensor keeps the same order.
  const DType d = parse_dtype_strict(dtype);
  const spaces::Shape dims = tensor_dims(shape);
  auto t = Tensor::from_slice(bytes, d, dims);
  if (t) return std::move(*t);
  raise_tensor_error(t.error(), dims, dtype, t.error().b);
}

py::object make_tensor(Bytes&& bytes, const std::vector<std::uint64_t>& shape,
                       const std::string& dtype) {
  const DType d = parse_dtype_strict(dtype);
  const spaces::Shape dims = tensor_dims(shape);
  // The length is noted before the bytes are moved from, because the vector's size can no longer
  // be relied on when the error message is written.
  const std::size_t given = bytes.size();
  auto t = Tensor::from_vec(std::move(bytes), d, dims);
  if (t) return tensor_to_py(std::move(*t));
  raise_tensor_error(t.error(), dims, dtype, given);
}

namespace {

constexpr const char* kArrayDoc =
    "__array__($self, dtype=None, copy=None)\n--\n\n"
    "Expose the tensor to NumPy through the read-only buffer protocol so\n"
    "`numpy.asarray(tensor)` is zero-copy and gym-style callers never need an\n"
    "explicit conversion. Routes through a `memoryview` (not `self` directly)\n"
    "to avoid recursing back into `__array__`. `dtype`/`copy` follow the NumPy\n"
    "array protocol: a differing dtype or `copy=True` yields a fresh array;\n"
    "`copy=False` raises if a copy would be required.";

constexpr const char* kDlpackDoc =
    "__dlpack__($self, *, stream=None, max_version=None, dl_device=None, copy=None)\n--\n\n"
    "Export the tensor as a DLPack capsule.\n\n"
    "With `max_version` of `(1, 0)` or newer the capsule is a DLPack 1.0\n"
    "`DLManagedTensorVersioned` flagged read-only; otherwise it is a legacy\n"
    "`DLManagedTensor`. `copy=True` exports a fresh writable buffer. Only\n"
    "`stream=None` and CPU `dl_device` are accepted.";

py::object tensor_array(py::handle self, py::handle dtype, py::handle copy) {
  // Accepts exactly None, True and False; a number or a NumPy bool is refused instead of being
  // judged by its truth value.
  if (!copy.is_none() && !PyBool_Check(copy.ptr()))
    raise(PyExc_TypeError,
          "argument 'copy': '" + type_name(copy) + "' object cannot be converted to 'bool'");
  py::object np = import_module("numpy");
  // The memoryview holds a reference to the tensor, so an array that shares the memory keeps the
  // tensor alive.
  py::object view = steal(PyMemoryView_FromObject(self.ptr()));
  py::dict kwargs;
  // Left out when None, so that NumPy takes the element type from the buffer's format.
  if (!dtype.is_none()) kwargs["dtype"] = dtype;
  py::tuple args = py::make_tuple(view);
  // Without a copy argument asarray shares the memory unless the dtype forces a conversion. An
  // explicit True or False goes to numpy.array unchanged.
  if (copy.is_none())
    return steal(PyObject_Call(np.attr("asarray").ptr(), args.ptr(), kwargs.ptr()));
  kwargs["copy"] = copy;
  return steal(PyObject_Call(np.attr("array").ptr(), args.ptr(), kwargs.ptr()));
}

}  // namespace

PyObject* create_tensor_class(py::module_ module) {
  // Makes a repeated call return the class that already exists. Like the return at the end, this
  // hands out a borrowed reference.
  if (g_tensor_type != nullptr) return reinterpret_cast<PyObject*>(g_tensor_type);
  py::class_<PyTensor> cls(module, "Tensor", py::is_final(), py::buffer_protocol(),
                           "Tensor(buffer, shape, dtype)\n--\n\n"
                           "An n-dimensional array of one element type over shared, read-only\n"
                           "storage, built from the bytes of `buffer` (any bytes-like object or\n"
                           "C-contiguous array), `shape` (a list of ints) and `dtype` (a NumPy\n"
                           "type name such as \"float32\"). NumPy reads it without a copy\n"
                           "(`numpy.asarray`), and it converts to and from DLPack.");
  cls.def(py::init([](py::object buffer, py::object shape, py::object dtype) {
            auto dims = read_shape_arg(shape);
            std::string name = read_dtype_arg(dtype);
            // The result is dropped on purpose: an unknown dtype is refused here, before a
            // possibly large buffer is copied. tensor_from_parts parses the name again for its own
            // use.
            parse_dtype_strict(name);
            // A C-contiguous NumPy array of two or more dimensions reads as
            // its tobytes() (its items are arrays, never bytes): copied once,
            // straight from its memory.
            NdBuffer nd;
            // The limit of two dimensions matters because a one-dimensional integer array is read
            // as a sequence of byte values: an int64 array [1, 2] supplies 2 bytes there, where
            // its memory would supply 16. The array's own element type is not compared with dtype;
            // only the byte length has to match the shape.
            if (nd.open(buffer) && nd.ndim() >= 2 && nd.c_contiguous())
              return PyTensor(tensor_from_parts(
                  spaces::ByteSpan(nd.data(), nd.count() * nd.itemsize()), dims, name));
            Bytes bytes = read_buffer_arg(buffer);
            return PyTensor(tensor_from_parts(bytes, dims, name));
          }),
          py::arg("buffer"), py::arg("shape"), py::arg("dtype"),
          "__init__(self, buffer, shape, dtype)\n--\n\n");
  cls.def_property_readonly(
      "shape", [](const PyTensor& s) { return shape_list(s.tensor.shape()); },
      "The shape, a list of ints.");
  cls.def_property_readonly(
      "dtype", [](const PyTensor& s) { return py::str(numpy_dtype_name(s.tensor.dtype())); },
      "The NumPy name of the element type, such as \"float32\".");
  cls.def_property_readonly(
      "ndim", [](const PyTensor& s) { return py::int_(s.tensor.ndim()); },
      "The number of dimensions.");
  cls.def_property_readonly(
      "size", [](const PyTensor& s) { return py::int_(s.tensor.numel()); },
      "The number of elements.");
  cls.def_property_readonly(
      "nbytes", [](const PyTensor& s) { return py::int_(s.tensor.nbytes()); },
      "The size of the elements in bytes.");
  cls.def_property_readonly(
      "strides",
      [](const PyTensor& s) {
        return shape_list(s.tensor.effective_strides(),
                          static_cast<std::int64_t>(spaces::element_size(s.tensor.dtype())));
      },
      "Strides in bytes per dimension, C-order.");
  cls.def_property_readonly(
      "device", [](const PyTensor&) { return py::str("cpu"); },
      "Device holding the tensor data. Always ``\"cpu\"``.");
  cls.def_property_readonly(
      "buffer", [](py::object self) { return steal(PyMemoryView_FromObject(self.ptr())); },
      "A read-only memoryview of the elements.");
  cls.def(
      "is_contiguous", [](const PyTensor& s) { return s.tensor.is_contiguous(); },
      "is_contiguous($self)\n--\n\nWhether the elements are laid out C-contiguously.");
  cls.def(
      "reshape",
      [](const PyTensor& s, py::object shape) {
        // Read as signed integers, unlike the constructor's shape, so that -1 can stand for the
        // size to be inferred.
        std::vector<std::int64_t> dims = with_arg_name("shape", [&] { return to_i64_list(shape); });
        auto r = s.tensor.reshape(dims);
        if (!r) raise(PyExc_ValueError, r.error().to_string());
        return tensor_to_py(std::move(*r));
      },
      py::arg("shape"),
      "reshape($self, shape)\n--\n\n"
      "A tensor with the same elements and a new shape. One dimension may be\n"
      "``-1`` to infer its size from the element count. Shares the underlying\n"
      "data when this tensor is contiguous.");
  cls.def(
      "copy",
      [](const PyTensor& s) {
        // Gathers the elements in row-major order first, so the copy of a strided tensor is
        // contiguous. The bytes are kept in a named variable because the span on the next line
        // points into them.
        auto bytes = s.tensor.to_contiguous_bytes();
        auto t = Tensor::from_slice(bytes.span(), s.tensor.dtype(), s.tensor.shape());
        if (!t) raise(PyExc_ValueError, t.error().to_string());
        return tensor_to_py(std::move(*t));
      },
      "copy($self)\n--\n\nA deep copy backed by fresh storage.");
  cls.def(
      "tobytes",
      [](const PyTensor& s) {
        auto bytes = s.tensor.to_contiguous_bytes();
        return steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<Py_ssize_t>(bytes.size())));
      },
      "tobytes($self)\n--\n\nThe elements as bytes, in C order.");
  cls.def(
      "__array__",
      [](py::object self, py::object dtype, py::object copy) {
        return tensor_array(self, dtype, copy);
      },
      py::arg("dtype") = py::none(), py::arg("copy") = py::none(), kArrayDoc);
  cls.def(
      "__dlpack__",
      [](const PyTensor& s, py::object stream, py::object max_version, py::object dl_device,
         py::object copy) { return tensor_dlpack(s, stream, max_version, dl_device, copy); },
      py::kw_only(), py::arg("stream") = py::none(), py::arg("max_version") = py::none(),
      py::arg("dl_device") = py::none(), py::arg("copy") = py::none(), kDlpackDoc);
  cls.def(
      "__dlpack_device__", [](const PyTensor& s) { return tensor_dlpack_device(s); },
      "__dlpack_device__($self)\n--\n\nDLPack device of the tensor data: `(kDLCPU, 0)`.");
  cls.def_static(
      "from_dlpack", [](py::object obj) { return tensor_from_dlpack(obj); }, py::arg("obj"),
      "from_dlpack(obj)\n--\n\n"
      "Import a tensor from a DLPack capsule or any object implementing\n"
      "`__dlpack__`. Accepts both legacy and versioned capsules; the elements\n"
      "are always copied into fresh storage and the source capsule is\n"
      "consumed.");
  cls.def(
      "__repr__",
      [](const PyTensor& s) {
        return fmt::format("Tensor(dtype={}, shape={}, bytes={})",
                           debug_quote(numpy_dtype_name(s.tensor.dtype())),
                           spaces::fmt_list(s.tensor.shape()), s.tensor.nbytes());
      },
      "__repr__($self)\n--\n\n");
  // pybind11's buffer_protocol option has already installed its own buffer functions at this
  // point. They are replaced in the finished type, so requests go straight to tensor_getbuffer,
  // which can answer according to the flags and report its own errors.
  auto* heap = reinterpret_cast<PyHeapTypeObject*>(cls.ptr());
  heap->ht_type.tp_as_buffer = &heap->as_buffer;
  heap->as_buffer.bf_getbuffer = tensor_getbuffer;
  heap->as_buffer.bf_releasebuffer = tensor_releasebuffer;
  // Instances are made only through the constructor: a bare __new__ would
  // give an object without a tensor.
  refuse_bare_new(cls, "Tensor objects are created by calling Tensor(buffer, shape, dtype)");
  // Recorded once the class is complete, so that an exception on the way does not leave an
  // unfinished type behind in the global.
  g_tensor_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  Py_INCREF(cls.ptr());  // kept for the life of the process
  return cls.ptr();
}

}  // namespace tovrel::python
