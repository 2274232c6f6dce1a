/*
 * Creates the module's exception types and turns core errors and expired limits into Python
 * exceptions. The work has two steps: the to_py_err overloads only fill a PyErrSpec, and restore,
 * raise or raise_from later make it the current Python error under the interpreter lock. A null
 * type in the spec puts off creating the environment exception until that second step. The types
 * sit in process-wide slots, filled on first use with the base type before the ones derived from
 * it.
 */
#include "errors.hpp"

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include "tovrel/base/escape.hpp"
#include "tovrel/exec/thread.hpp"

namespace tovrel::python {
namespace {

// Null until make_type fills them. Each slot then keeps its reference for good, so the getters can
// hand out borrowed pointers.
PyObject* g_tovrel = nullptr;
PyObject* g_protocol = nullptr;
PyObject* g_environment = nullptr;

// Compares identity, not inheritance, so a subclass of one of the three types gives false.
bool is_own_type(PyObject* type) {
  return type == g_tovrel || type == g_protocol || type == g_environment;
}

// The types name the module "_tovrel", which cannot be imported, so pickle could not find
// them by name: one of them rebuilds through `tovrel._exceptions.rebuild` (an error raised in a
// worker process reaches its parent). A subclass of the user's is found by its own name, as
// BaseException reduces it.
PyObject* reduce_exception(PyObject* /*unused*/, PyObject* exc) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  if (!is_own_type(type)) {
    // Taken from BaseException itself: looking the method up on the object would find this
    // function again and never end.
    PyObject* plain = PyObject_GetAttrString(PyExc_BaseException, "__reduce__");
    if (plain == nullptr) return nullptr;
    PyObject* reduced = PyObject_CallOneArg(plain, exc);
    Py_DECREF(plain);
    return reduced;
  }
  PyObject* helpers = PyImport_ImportModule("tovrel._exceptions");
  if (helpers == nullptr) return nullptr;
  PyObject* rebuild = PyObject_GetAttrString(helpers, "rebuild");
  Py_DECREF(helpers);
  if (rebuild == nullptr) return nullptr;
  PyObject* args = PyObject_GetAttrString(exc, "args");
  // Creates the dictionary if the exception has none yet, so null means an error and an empty
  // dictionary means no extra attributes.
  PyObject* state = PyObject_GenericGetDict(exc, nullptr);
  PyObject* name = PyObject_GetAttrString(type, "__name__");
  PyObject* reduced = nullptr;
  // If one of the three lookups failed, its Python error is still set and null is returned after
  // the references are released.
  if (args != nullptr && state != nullptr && name != nullptr) {
    // A ProtocolException raised with "x" and no attributes reduces to (rebuild,
    // ("ProtocolException", ("x",))). Attributes set on the exception go along as a third item,
    // which pickle restores as its state.
    reduced = PyDict_GET_SIZE(state) == 0 ? Py_BuildValue("(O(OO))", rebuild, name, args)
                                          : Py_BuildValue("(O(OO)O)", rebuild, name, args, state);
  }
  Py_XDECREF(name);
  Py_XDECREF(state);
  Py_XDECREF(args);
  Py_DECREF(rebuild);
  return reduced;
}

PyMethodDef g_reduce_def{"__reduce__", reduce_exception, METH_O, nullptr};

// Called with the interpreter lock held, which serialises first uses: the
// creation itself does not release the lock, so no second thread can race it.
PyObject* make_type(PyObject*& slot, const char* dotted, const char* doc, PyObject* base) {
  if (slot == nullptr) {
    PyObject* attrs = PyDict_New();
    PyObject* function = attrs == nullptr ? nullptr : PyCFunction_New(&g_reduce_def, nullptr);
    // A bare C function in a class dictionary is not bound to the instance. This wrapper makes
    // exc.__reduce__() pass exc as the one argument that METH_O expects.
    PyObject* method = function == nullptr ? nullptr : PyInstanceMethod_New(function);
    Py_XDECREF(function);
    // A null from an earlier step skips the creation and ends in the abort below, so callers never
    // see a null type.
    PyObject* type = method == nullptr || PyDict_SetItemString(attrs, "__reduce__", method) != 0
                         ? nullptr
                         : PyErr_NewExceptionWithDoc(dotted, doc, base, attrs);
    Py_XDECREF(method);
    Py_XDECREF(attrs);
    if (type == nullptr) {
      PyErr_Print();
      std::fputs("Failed to initialize new exception type.\n", stderr);
      std::abort();
    }
    slot = type;  // kept for the life of the process
  }
  return slot;
}

}  // namespace

PyObject* tovrel_exception_type() {
  return make_type(g_tovrel, "_tovrel.TovrelException", "Base exception for Tovrel errors",
                   PyExc_RuntimeError);
}

PyObject* protocol_exception_type() {
  // Fetching the base first makes sure it exists, and lets a handler for it catch this type as
  // well.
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

namespace tovrel::python {

void PyErrSpec::restore() const {
  // A peer's text, which a traceback shows raw on the terminal, has its controls and
  // bidirectional overrides written as escapes (line feeds and tabs kept, for messages of
  // several lines). Bytes that are no UTF-8 (a file name, a peer's text) show as U+FFFD rather
  // than turning the error into a UnicodeDecodeError.
  constexpr base::EscapeOptions kShown{.keep_line_breaks = true, .replace_invalid = true};
  std::string escaped;
  // Views either the message or the escaped copy, which is declared outside the branch so that it
  // outlives the decoding.
  std::string_view shown = message;
  if (peer_text && base::needs_escapes(message, kShown)) {
    escaped.reserve(message.size());
    base::append_escaped(escaped, message, kShown);
    shown = escaped;
  }
  PyObject* text =
      PyUnicode_DecodeUTF8(shown.data(), static_cast<Py_ssize_t>(shown.size()), "replace");
  if (text == nullptr) return;  // out of memory: that error stays set
  PyErr_SetObject(type != nullptr ? type : environment_exception_type(), text);
  Py_DECREF(text);
}

void PyErrSpec::raise() const {
  restore();
  throw pybind11::error_already_set();
}

// Sets the error first and then attaches the cause to it, because the cause belongs to an
// exception instance and restore only leaves a type and a text.
void PyErrSpec::raise_from(PyObject* cause) const {
  restore();
  if (cause != nullptr && cause != Py_None) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    // Turns the fetched type and text into a real exception instance, which PyException_SetCause
    // needs.
    PyErr_NormalizeException(&type, &value, &trace);
    if (value != nullptr) {
      // The caller keeps its own reference to the cause; this extra one is given away by the next
      // call.
      Py_INCREF(cause);
      PyException_SetCause(value, cause);  // takes the reference
    }
    // Gives the three fetched references back to the interpreter, so none of them is released
    // here.
    PyErr_Restore(type, value, trace);
  }
  throw pybind11::error_already_set();
}

// Takes the error by value and visits it as an rvalue, so a text that is used unchanged can be
// moved into the spec instead of copied.
PyErrSpec to_py_err(service::Error error) {
  return std::visit(
      [](auto&& k) -> PyErrSpec {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, service::Error::Address>) {
          return {PyExc_ValueError, "invalid address: " + k.message};
        } else if constexpr (std::is_same_v<K, service::Error::Connection>) {
          return {PyExc_ConnectionError, std::move(k.message), true};
        } else if constexpr (std::is_same_v<K, service::Error::Timeout>) {
          return {PyExc_TimeoutError,
                  "operation timed out after " + rpc::format_duration(k.duration)};
        } else if constexpr (std::is_same_v<K, service::EnvironmentError>) {
          // Null stays in place for codes without a built-in counterpart. Creating the type here
          // would need the interpreter lock, which this function does without.
          PyObject* type = nullptr;
          switch (k.code) {
            case service::ErrorCode::Timeout:
              type = PyExc_TimeoutError;
              break;
            case service::ErrorCode::InvalidAction:
              type = PyExc_ValueError;
              break;
            case service::ErrorCode::Cancelled:
              type = PyExc_RuntimeError;
              break;
            default:
              type = nullptr;
              break;  // EnvironmentException, resolved when raised
          }
          return {type, service::display(k), true};
        } else if constexpr (std::is_same_v<K, service::ModelError>) {
          return {PyExc_RuntimeError, "model error: " + k.message, true};
        } else if constexpr (std::is_same_v<K, service::Error::Server>) {
          return {PyExc_RuntimeError, "server error: " + k.message};
        } else {
          // A kind added to the variant without a branch of its own stops the build here instead
          // of passing as an internal error.
          static_assert(std::is_same_v<K, service::Error::Internal>);
          return {PyExc_RuntimeError, std::move(k.message), true};
        }
      },
      std::move(error.kind));
}

void raise_core_error(service::Error error) { to_py_err(std::move(error)).raise(); }

namespace {

struct TimedOperationName {
  TimedOperation operation;
  std::string_view name;
};
constexpr TimedOperationName kTimedOperationNames[] = {
    {TimedOperation::EnvConnect, "remote environment connect"},
    {TimedOperation::EnvCall, "remote environment call"},
    {TimedOperation::ModelConnect, "remote model connect"},
    {TimedOperation::ModelRequest, "remote model request"},
};

}  // namespace

std::string_view operation_name(TimedOperation operation) {
  for (const auto& row : kTimedOperationNames)
    if (row.operation == operation) return row.name;
  // Reached only by a value that has no row in the table.
  return "operation";
}

// A limit of 2.5 seconds on EnvCall reads "remote environment call timed out after 2.500s".
PyErrSpec to_py_err(const LimitExpired& expired) {
  return {PyExc_TimeoutError,
          fmt::format("{} timed out after {:.3f}s", operation_name(expired.operation),
                      expired.limit.seconds())};
}

void raise_limit_expired(TimedOperation operation, const Timeout& limit) {
  to_py_err(LimitExpired{operation, limit}).raise();
}

// With what "A" and method "b" the message starts "A.b cannot run"; with an empty method the dot
// is dropped too.
void refuse_in_forked_process(std::string_view what, std::string_view method) {
  if (!exec::forked_after_threads()) return;
  PyErrSpec{PyExc_RuntimeError,
            fmt::format("{}{}{} cannot run in this process: it was forked from process {} after "
                        "tovrel had started its threads there, and those threads and the "
                        "connections they serve stay with that process; start child processes "
                        "with multiprocessing's 'spawn' or 'forkserver' method",
                        what, method.empty() ? "" : ".", method, exec::threads_started_in())}
      .raise();
}

}  // namespace tovrel::python
