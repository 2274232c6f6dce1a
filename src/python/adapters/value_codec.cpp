/*
 * Converts in both directions by recursion: decode_value tests the Python type and calls itself
 * for the values of dicts, directly, and of lists and tuples, through decode_items, while
 * encode_value switches on the stored kind. Objects that match no type test get a last try as a
 * buffer in decode_buffer before the TypeError. A round trip keeps the contents but not each
 * Python type, since tuples return as lists and ints and bools as floats.
 */
#include "adapters/value_codec.hpp"

#include <optional>
#include <utility>

#include "tovrel/spaces/tensor.hpp"

#include "errors.hpp"
#include "spaces/ndbuffer.hpp"
#include "spaces/tensor.hpp"

namespace tovrel::python::adapters {

namespace ta = ::tovrel::adapters;

namespace {

constexpr const char* kUnsupported =
    "unsupported adapter value type; expected Tensor, str, bytes, number, list, tuple, or dict";

// One copy of the exporter's memory (gathered when strided); the tensor owns
// it, so nothing of the Python object outlives the call.
std::optional<ta::Value> decode_buffer(py::handle obj) {
  NdBuffer buf;
  // An empty result means only that no buffer could be opened; decode_value then raises its
  // TypeError.
  if (!buf.open_any(obj)) return std::nullopt;
  spaces::Shape shape;
  shape.reserve(static_cast<std::size_t>(buf.ndim()));
  for (int i = 0; i < buf.ndim(); ++i) shape.push_back(static_cast<std::int64_t>(buf.dim(i)));
  // The size is that of the packed elements, whatever the strides: a 2 by 3 array of four-byte
  // elements needs 6 * 4 = 24 bytes.
  const std::size_t len = static_cast<std::size_t>(buf.count()) * buf.itemsize();
  spaces::Storage storage =
      spaces::Storage::aligned_with(len, [&](std::uint8_t* dst) { buf.copy_to(dst); });
  auto tensor = spaces::Tensor::from_storage(std::move(storage), buf.dtype(), std::move(shape),
                                             std::nullopt, 0);
  if (!tensor) raise(PyExc_ValueError, tensor.error().to_string());
  return ta::Value::tensor(std::move(*tensor));
}

ta::Value decode_items(PyObject* seq) {
  // The sequence's own items (a subclass's __iter__ is not asked), a list's
  // taken first, so that code run by a conversion cannot change the walk.
  py::object items = stable_items(py::reinterpret_borrow<py::object>(seq));
  const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
  ta::ValueList list;
  list.reserve(static_cast<std::size_t>(n));
  // The tuple holds a reference to each item, so the borrowed pointers stay valid while nested
  // conversions run.
  for (Py_ssize_t i = 0; i < n; ++i) list.push_back(decode_value(PyTuple_GET_ITEM(items.ptr(), i)));
  return ta::Value::list(std::move(list));
}

}  // namespace

ta::Value decode_value(py::handle obj) {
  PyObject* o = obj.ptr();
  if (const spaces::Tensor* t = tensor_of(obj)) return ta::Value::tensor(*t);
  if (PyUnicode_Check(o)) return ta::Value::text(to_text(obj));
  // A bytes object exports a buffer too, so this test must come before decode_buffer, or it could
  // end as a tensor as a bytearray does.
  if (PyBytes_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    return ta::Value::bytes(spaces::Bytes(p, p + PyBytes_GET_SIZE(o)));
  }
  if (PyBool_Check(o)) return ta::Value::number(o == Py_True ? 1.0 : 0.0);
  // Subclasses pass these checks: a numpy.float64 is a Python float, so it becomes a number here
  // and never reaches the buffer attempt.
  if (PyLong_Check(o) || PyFloat_Check(o)) return ta::Value::number(to_f64(obj));
  if (PyDict_Check(o)) {
    // Held until the whole dict is decoded, so a dict that contains itself ends in RecursionError
    // instead of exhausting the stack.
    NestingGuard nesting(" while decoding an adapter value");
    // A separate list of the pairs, so code run while a value is decoded may change the dict
    // without disturbing the loop or freeing a pair.
    py::object items = steal(PyDict_Items(o));
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    ta::ValueMap map;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
      std::string key = to_text(PyTuple_GET_ITEM(pair, 0));
      map.insert_or_assign(std::move(key), decode_value(PyTuple_GET_ITEM(pair, 1)));
    }
    return ta::Value::map(std::move(map));
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    NestingGuard nesting(" while decoding an adapter value");
    return decode_items(o);
  }
  if (std::optional<ta::Value> array = decode_buffer(obj)) return std::move(*array);
  raise(PyExc_TypeError, kUnsupported);
}

py::object encode_value(const ta::Value& value) {
  switch (value.kind()) {
    case ta::Value::Kind::Tensor:
      return tensor_to_py(*value.as_tensor());
    case ta::Value::Kind::Text: {
      const std::string& s = *value.as_text();
      // With a null error handler the decoding is strict: invalid UTF-8 is an error, not replaced
      // characters.
      return steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
    }
    case ta::Value::Kind::Bytes: {
      const spaces::Bytes& b = *value.as_bytes();
      return steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                             static_cast<Py_ssize_t>(b.size())));
    }
    case ta::Value::Kind::Number:
      return steal(PyFloat_FromDouble(*value.as_number()));
    case ta::Value::Kind::List: {
      const ta::ValueList& items = *value.as_list();
      py::object list = steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
      // PyList_SET_ITEM takes over the reference, hence the release. If an item fails to encode,
      // the list is freed with its remaining slots still null, which Python allows.
      for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i),
                        encode_value(items[i]).release().ptr());
      return list;
    }
    case ta::Value::Kind::Map: {
      py::object dict = steal(PyDict_New());
      for (const auto& [key, item] : *value.as_map()) {
        py::object k =
            steal(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr));
        py::object v = encode_value(item);
        // Unlike the list slots above, the dict takes its own references, so k and v still drop
        // theirs.
        if (PyDict_SetItem(dict.ptr(), k.ptr(), v.ptr()) != 0) throw_pending();
      }
      return dict;
    }
  }
  raise_core_error(service::Error::internal("unknown adapter value kind"));
}

}  // namespace tovrel::python::adapters
