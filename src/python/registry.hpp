#pragma once
// Adds items to the module and keeps __all__ in the order of adding.
#include <Python.h>

namespace tovrel::python {

class Registry {
 public:
  explicit Registry(PyObject* module) : module_(module) {}

  // Takes ownership of `value` (which may be null after a failed call, in
  // which case the pending Python error is kept). Returns false on failure.
  bool add_new(const char* name, PyObject* value) {
    if (value == nullptr) return false;
    int rc = PyModule_AddObjectRef(module_, name, value);
    Py_DECREF(value);
    return rc == 0 && append_all(name);
  }

  bool add_borrowed(const char* name, PyObject* value) {
    if (value == nullptr) return false;
    return PyModule_AddObjectRef(module_, name, value) == 0 && append_all(name);
  }

  PyObject* module() const { return module_; }

 private:
  bool append_all(const char* name) {
    if (all_ == nullptr) {
      PyObject* list = PyList_New(0);
      if (list == nullptr) return false;
      if (PyModule_AddObjectRef(module_, "__all__", list) != 0) {
        Py_DECREF(list);
        return false;
      }
      all_ = list;
      Py_DECREF(list);  // the module holds it
    }
    PyObject* text = PyUnicode_FromString(name);
    if (text == nullptr) return false;
    int rc = PyList_Append(all_, text);
    Py_DECREF(text);
    return rc == 0;
  }

  PyObject* module_;
  PyObject* all_ = nullptr;
};

}  // namespace tovrel::python
