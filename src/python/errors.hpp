#pragma once
// The module's own exception types, created once per process, and the one
// mapping from core errors to Python exceptions.
#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tovrel/core/error.hpp"

#include "timeout.hpp"

namespace tovrel::python {

// Borrowed references; each type is created on first use and lives for the
// rest of the process.
PyObject* tovrel_exception_type();
PyObject* protocol_exception_type();
PyObject* environment_exception_type();

// A Python exception that is ready to be raised: its type and its single
// argument. Building one needs no interpreter lock; raising it does.
struct PyErrSpec {
  // A process-lifetime type object (borrowed); null stands for
  // EnvironmentException, which is created when first raised.
  PyObject* type = nullptr;
  std::string message;
  // Whether the message may quote a peer's text (a status message, an environment's or a
  // model's error, a handshake answer): its controls and bidirectional overrides are then
  // shown as escapes, line feeds and tabs kept, since a traceback prints the message raw.
  bool peer_text = false;

  // Sets the exception as the current Python error (lock held).
  void restore() const;
  // Sets it and throws pybind11's error_already_set (lock held).
  [[noreturn]] void raise() const;
  // As raise(), with `cause` (an exception object; null or None: none) as
  // the exception's __cause__, so that its traceback is shown with it.
  [[noreturn]] void raise_from(PyObject* cause) const;
};

// The one mapping from core errors to Python exceptions (the messages of Connection,
// Environment, Model and Internal may quote a peer's text: `peer_text`):
//   Address        ValueError        "invalid address: {}"
//   Connection     ConnectionError   the text
//   Timeout        TimeoutError      "operation timed out after {}" (compact duration)
//   Environment    by code           "[{CODE}] {message}"
//                  (TIMEOUT TimeoutError, INVALID_ACTION ValueError,
//                   CANCELLED RuntimeError, else EnvironmentException)
//   Model          RuntimeError      "model error: {}"
//   Server         RuntimeError      "server error: {}"
//   Internal       RuntimeError      the text
// The environment exception type is created on first use, so the mapping
// may run on any thread but is raised with the interpreter lock held.
PyErrSpec to_py_err(service::Error error);

// Raises the mapped exception (lock held).
[[noreturn]] void raise_core_error(service::Error error);

// The time limits a caller gives from Python, each named by what it bounds.
enum class TimedOperation : std::uint8_t { EnvConnect, EnvCall, ModelConnect, ModelRequest };

// "remote environment connect", "remote environment call", "remote model
// connect", "remote model request".
std::string_view operation_name(TimedOperation operation);

// A limit given from Python that ran out. The core's own time-outs are the
// core error's Timeout; this one names the operation and the limit as given.
struct LimitExpired {
  TimedOperation operation = TimedOperation::EnvCall;
  Timeout limit;
};

// The mapping's row for it: TimeoutError "{operation} timed out after {:.3f}s"
// (the limit in seconds).
PyErrSpec to_py_err(const LimitExpired& expired);

// Raises the mapped exception (lock held).
[[noreturn]] void raise_limit_expired(TimedOperation operation, const Timeout& limit);

// In a process forked from one in which the library had started its threads
// (exec::forked_after_threads), raises RuntimeError "{what} cannot run in this process: ..."
// (or "{what}.{method} ...") naming that process; those threads, and the connections they
// serve, stayed there. Does nothing otherwise, at the cost of one load: the step and predict
// paths call it. Lock held.
void refuse_in_forked_process(std::string_view what, std::string_view method = {});

}  // namespace tovrel::python
