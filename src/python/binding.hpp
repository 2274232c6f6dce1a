#pragma once
// Registration of pybind11 classes and functions into the module through a
// Registry.
#include <Python.h>

#include <exception>
#include <utility>

#include <pybind11/options.h>
#include <pybind11/pybind11.h>

#include "registry.hpp"

namespace tovrel::python {

/// Runs `body(module)` with pybind11's generated signatures turned off (every
/// docstring carries its own `name(args)\n--\n\n` line). A Python error or C++
/// exception raised by `body` becomes the pending Python error and the result
/// is false; otherwise the result is what `body` returns.
template <class Body>
bool register_bindings(Registry& reg, Body&& body) {
  try {
    pybind11::options options;
    options.disable_function_signatures();
    pybind11::module_ m = pybind11::reinterpret_borrow<pybind11::module_>(reg.module());
    return std::forward<Body>(body)(m);
  } catch (pybind11::error_already_set& e) {
    e.restore();
    return false;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return false;
  }
}

/// Takes the constructor from the class `cls`: calling it raises the interpreter's "cannot
/// create ... instances"; instances come only from the module's own functions.
inline void forbid_construction(pybind11::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_new = nullptr;
  if (PyDict_GetItemString(type->tp_dict, "__new__") != nullptr)
    PyDict_DelItemString(type->tp_dict, "__new__");
  PyErr_Clear();
  PyType_Modified(type);
}

/// Adds the module function `name` made from `fn`; `extra` are pybind11's
/// function attributes (arguments with their defaults, the docstring).
template <class Fn, class... Extra>
bool add_function(Registry& reg, const char* name, Fn&& fn, const Extra&... extra) {
  pybind11::module_ m = pybind11::reinterpret_borrow<pybind11::module_>(reg.module());
  pybind11::cpp_function f(std::forward<Fn>(fn), pybind11::name(name), pybind11::scope(m),
                           pybind11::sibling(pybind11::none()), extra...);
  return reg.add_new(name, f.release().ptr());
}

}  // namespace tovrel::python
