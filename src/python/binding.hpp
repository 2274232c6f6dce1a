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

/// The class option that lets the cyclic garbage collector see the Python
/// objects held by instances of `T`: the type takes part in collection, its
/// traversal calls `T::gc_traverse(visit, arg)` and its clearing
/// `T::gc_clear()`, which must let go of what the traversal visits (for an
/// object that serves, by stopping as its drop does). Neither is called on an
/// instance whose constructor has not run.
template <class T>
pybind11::custom_type_setup collected_by_gc() {
  return pybind11::custom_type_setup([](PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
      Py_VISIT(Py_TYPE(self));  // heap types are referenced by their instances
      if (!pybind11::detail::is_holder_constructed(self)) return 0;
      auto* inst = reinterpret_cast<pybind11::detail::instance*>(self);
      return inst->get_value_and_holder().template value_ptr<T>()->gc_traverse(visit, arg);
    };
    type->tp_clear = [](PyObject* self) -> int {
      if (!pybind11::detail::is_holder_constructed(self)) return 0;
      auto* inst = reinterpret_cast<pybind11::detail::instance*>(self);
      inst->get_value_and_holder().template value_ptr<T>()->gc_clear();
      return 0;
    };
  });
}

}  // namespace tovrel::python
