#pragma once
// The module's own exception types, created once per process.
#include <Python.h>

namespace tovrel::python {

// Borrowed references; each type is created on first use and lives for the
// rest of the process.
PyObject* tovrel_exception_type();
PyObject* protocol_exception_type();
PyObject* environment_exception_type();

}  // namespace tovrel::python
