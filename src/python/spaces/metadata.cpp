// The metadata codec: Python dicts to metadata maps and back.
#include <cstring>

#include "spaces/codec_internal.hpp"
#include "spaces/value_codec.hpp"

namespace tovrel::python {

using spaces::MetaMap;
using spaces::MetaValue;
using namespace detail;

namespace {

// The entries of a dict, in its order, from a snapshot of its items. Code
// that the conversion calls (an unwrapping method, an attribute) may change
// the dict: a change of its size or of its keys fails the conversion, rather
// than giving a map of entries from before and after the change.
MetaMap dict_to_meta_map(py::handle dict) {
  MetaMap out;
  // Most infos are empty: no items list to build and walk.
  const Py_ssize_t n = PyDict_GET_SIZE(dict.ptr());
  if (n == 0) return out;
  // The list holds its own references to the keys and values, so the borrowed pointers taken below
  // stay valid even if a conversion removes an entry from the dict.
  py::object items = steal(PyDict_Items(dict.ptr()));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    if (!PyUnicode_Check(key))
      raise(PyExc_TypeError, not_instance_text(key, type_name(key), "str"));
    std::string k = to_text(key);
    out.insert_or_assign(std::move(k), py_any_to_meta_value(PyTuple_GET_ITEM(pair, 1)));
    if (PyDict_GET_SIZE(dict.ptr()) != n)
      raise(PyExc_RuntimeError, "dictionary changed size during iteration");
  }
  // The size check alone misses a swap: dropping "a" and adding "b" in a dict of two keeps n at 2,
  // but this pass no longer finds "a". The lookup may itself fail, giving -1 with a Python error
  // set.
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int present =
        PyDict_Contains(dict.ptr(), PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 0));
    if (present < 0) throw_pending();
    if (present == 0) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
  }
  return out;
}

}  // namespace

MetaMap py_any_to_meta_map(py::handle value) {
  py::object v = normalize_python_wrapper(value);
  if (!PyDict_Check(v.ptr())) raise_not_instance(v, "dict");
  return dict_to_meta_map(v);
}

MetaValue py_any_to_meta_value(py::handle value) {
  // List items, dict values and an inner `value` all come back through this function, so this one
  // guard sees each level of nesting.
  NestingGuard guard(" while converting metadata");
  py::object v = normalize_python_wrapper(value);
  PyObject* o = v.ptr();
  if (o == Py_None) return MetaValue::none();
  if (PyBytes_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    return MetaValue::bytes(spaces::Bytes(p, p + PyBytes_GET_SIZE(o)));
  }
  if (PyDict_Check(o)) return MetaValue::map(dict_to_meta_map(v));
  if (PyList_Check(o) || PyTuple_Check(o)) {
    // Converting an item can run Python code, so the loop walks what stable_items returned and not
    // `o` itself. Tuples are stored as lists too, so meta_value_to_py gives them back as lists.
    py::object seq = stable_items(py::reinterpret_borrow<py::object>(o));
    spaces::MetaList out;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      out.push_back(py_any_to_meta_value(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
    return MetaValue::list(std::move(out));
  }
  // Python's bool is a subclass of int, so this test must precede the integer one, which would
  // turn True into 1.
  if (PyBool_Check(o) || is_numpy_bool(v)) return MetaValue::boolean(PyObject_IsTrue(o) == 1);
  {
    // -1 is both a valid result and the error mark, so PyErr_Occurred has to tell them apart. An
    // int too large for 64 bits, such as 2**63, fails here and, once the error is cleared, becomes
    // the double 9223372036854775808.0 below.
    long long i = PyLong_AsLongLong(o);
    if (!(i == -1 && PyErr_Occurred())) return MetaValue::integer(i);
    PyErr_Clear();
  }
  {
    double f = PyFloat_AsDouble(o);
    if (!(f == -1.0 && PyErr_Occurred())) return MetaValue::number(f);
    PyErr_Clear();
  }
  if (PyUnicode_Check(o)) return MetaValue::text(to_text(v));
  // A plain Enum member whose value is 3 gives the integer 3; one whose value cannot be converted
  // gives its name. The pointer comparison keeps an object that is its own `value` from recursing.
  if (py::object inner = getattr_opt(v, "value"); inner && inner.ptr() != o) {
    try {
      return py_any_to_meta_value(inner);
    } catch (py::error_already_set&) {
      // not representable through its value: try its name
    }
  }
  if (py::object name = getattr_opt(v, "name");
      name && name.ptr() != o && PyUnicode_Check(name.ptr()))
    return MetaValue::text(to_text(name));
  raise(PyExc_TypeError, "value of type '" + type_name(v) +
                             "' is not supported in Tovrel metadata; pass the dict through "
                             "tovrel.sanitize_metadata(...) to "
                             "stringify unsupported values");
}

py::object meta_value_to_py(const MetaValue& value) {
  return std::visit(
      [](const auto& v) -> py::object {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>)
          return py::none();
        else if constexpr (std::is_same_v<V, bool>)
          return py::bool_(v);
        else if constexpr (std::is_same_v<V, std::int64_t>)
          return py::int_(v);
        else if constexpr (std::is_same_v<V, double>)
          return py::float_(v);
        else if constexpr (std::is_same_v<V, std::string>)
          return py::str(v);
        else if constexpr (std::is_same_v<V, spaces::Bytes>)
          return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
        else if constexpr (std::is_same_v<V, spaces::MetaList>) {
          py::list out;
          for (const auto& item : v) out.append(meta_value_to_py(item));
          return out;
        } else {
          // The map is the alternative left over, so a type added to the variant needs its own
          // branch above.
          return meta_map_to_pydict(v);
        }
      },
      value.value);
}

py::dict meta_map_to_pydict(const MetaMap& map) {
  py::dict out;
  for (const auto& [k, v] : map) out[py::str(k)] = meta_value_to_py(v);
  return out;
}

}  // namespace tovrel::python
