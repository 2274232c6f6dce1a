#include "errors.hpp"

#include <cstdio>
#include <cstdlib>

namespace tovrel::python {
namespace {

// Called with the interpreter lock held, which serialises first uses: the
// creation itself does not release the lock, so no second thread can race it.
PyObject* make_type(PyObject*& slot, const char* dotted, const char* doc, PyObject* base) {
  if (slot == nullptr) {
    PyObject* type = PyErr_NewExceptionWithDoc(dotted, doc, base, nullptr);
    if (type == nullptr) {
      PyErr_Print();
      std::fputs("Failed to initialize new exception type.\n", stderr);
      std::abort();
    }
    slot = type;  // kept for the life of the process
  }
  return slot;
}

PyObject* g_tovrel = nullptr;
PyObject* g_protocol = nullptr;
PyObject* g_environment = nullptr;

}  // namespace

PyObject* tovrel_exception_type() {
  return make_type(g_tovrel, "_tovrel.TovrelException", "Base exception for Tovrel errors",
                   PyExc_RuntimeError);
}

PyObject* protocol_exception_type() {
  PyObject* base = tovrel_exception_type();
  return make_type(g_protocol, "_tovrel.ProtocolException",
                   "Protocol-level errors (generation mismatch, invalid messages)", base);
}

PyObject* environment_exception_type() {
  PyObject* base = tovrel_exception_type();
  return make_type(g_environment, "_tovrel.EnvironmentException",
                   "Environment-level errors (from the spaces environment)", base);
}

}  // namespace tovrel::python
