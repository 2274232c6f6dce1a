/*
 * Matches the arguments of a Python call to a signature and converts single arguments to bool,
 * text or float. bind_args returns one slot per parameter name, in signature order, and leaves a
 * null object where an optional argument was not given. The opt_ converters treat such a null like
 * None, as no value.
 */
#include "host/args.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tovrel::python::host {

std::vector<py::object> bind_args(const Signature& sig, const py::args& args,
                                  const py::kwargs& kwargs) {
  const std::size_t n_args = py::len(args);
  if (n_args > sig.positional) {
    if (sig.positional == 0)
      raise(PyExc_TypeError, fmt::format("{}() takes no positional arguments", sig.function));
    raise(PyExc_TypeError,
          fmt::format("{}() takes at most {} positional argument{} ({} given)", sig.function,
                      sig.positional, sig.positional == 1 ? "" : "s", n_args));
  }
  std::vector<py::object> out(sig.names.size());
  for (std::size_t i = 0; i < n_args; ++i) out[i] = py::reinterpret_borrow<py::object>(args[i]);
  if (kwargs) {
    for (auto item : kwargs) {
      std::string key = to_text(item.first);
      // One past the last index stands for "no such name".
      std::size_t slot = sig.names.size();
      for (std::size_t i = 0; i < sig.names.size(); ++i) {
        if (key == sig.names[i]) slot = i;
      }
      if (slot == sig.names.size())
        raise(PyExc_TypeError,
              fmt::format("{}() got an unexpected keyword argument '{}'", sig.function, key));
      // A filled slot means the value also came by position, since keywords do not repeat. For
      // names (a, b), a call with (1, a=2) finds slot 0 taken and reports position 1.
      if (out[slot])
        raise(PyExc_TypeError,
              fmt::format("argument for {}() given by name ('{}') and position ({})", sig.function,
                          key, slot + 1));
      out[slot] = py::reinterpret_borrow<py::object>(item.second);
    }
  }
  // Required parameters come first in the names, so checking this prefix is enough; later slots
  // may stay null.
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (!out[i])
      raise(PyExc_TypeError, fmt::format("{}() missing required argument '{}' (pos {})",
                                         sig.function, sig.names[i], i + 1));
  }
  return out;
}

bool is_bool_like(py::handle obj) {
  if (PyBool_Check(obj.ptr())) return true;
  PyTypeObject* t = Py_TYPE(obj.ptr());
  // Comparing the type's name recognises NumPy's bool without importing NumPy.
  const char* name = t->tp_name;  // "numpy.bool" (NumPy 2) or "numpy.bool_"
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

bool bool_arg(py::handle obj, const char* name) {
  return with_arg_name(name, [&] {
    // Checked before the truth test, which would otherwise accept other objects, such as 1 or a
    // non-empty list.
    if (!is_bool_like(obj)) raise_not_instance(obj, "bool");
    int truth = PyObject_IsTrue(obj.ptr());
    if (truth < 0) throw_pending();
    return truth == 1;
  });
}

std::optional<std::string> opt_str_arg(py::handle obj, const char* name) {
  if (!obj || obj.is_none()) return std::nullopt;
  return with_arg_name(name, [&] { return to_text(obj); });
}

std::optional<double> opt_float_arg(py::handle obj, const char* name) {
  if (!obj || obj.is_none()) return std::nullopt;
  return with_arg_name(name, [&] {
    double v = PyFloat_AsDouble(obj.ptr());
    // -1.0 is also a valid value, so only a pending Python error marks a failed conversion.
    if (v == -1.0 && PyErr_Occurred()) throw_pending();
    return v;
  });
}

}  // namespace tovrel::python::host
