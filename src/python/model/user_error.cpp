/*
 * Records or logs what a model's Python callables raise. note_user_exception either hands the
 * exception to a UserExceptions, which holds on to the first one and to the first interrupt, or
 * logs it with its traceback. cause_of and raise_interrupt later give the held objects back to
 * Python.
 */
#include "model/user_error.hpp"

#include "tovrel/exec/runtime.hpp"
#include "tovrel/log/log.hpp"

#include "model/py_model.hpp"
#include "spaces/common.hpp"

namespace tovrel::python::model {
namespace {

// The exception object, with its traceback attached to it.
py::handle exception_with_traceback(const py::error_already_set& error) {
  // Borrowed from error: a caller that keeps the object must take its own reference while error
  // still exists.
  py::handle value = error.value();
  if (error.trace() && value) {
    PyObject* attached = PyException_GetTraceback(value.ptr());
    if (attached == nullptr) {
      PyException_SetTraceback(value.ptr(), error.trace().ptr());
    } else {
      Py_DECREF(attached);
    }
  }
  return value;
}

// The traceback as Python prints it (lone surrogates as U+FFFD); empty when it
// cannot be formatted.
std::string format_traceback(py::handle exception) {
  try {
    py::object lines = py::module_::import("traceback").attr("format_exception")(exception);
    py::object text = py::str("").attr("join")(lines);
    if (!PyUnicode_Check(text.ptr())) return {};
    return lossy_text(text);
  } catch (py::error_already_set&) {
    // The failure is dropped so that the log record still goes out, with an empty traceback.
    PyErr_Clear();
    return {};
  }
}

}  // namespace

void UserExceptions::keep(const py::error_already_set& error) {
  (void)keep_interrupt(error);
  // Comes after the interrupt check, so with a ValueError kept first, a later KeyboardInterrupt is
  // still kept and stops the run.
  if (exception_) return;
  display_ = exception_display(error);
  exception_ = HeldRef::take(exception_with_traceback(error));
}

bool UserExceptions::keep_interrupt(const py::error_already_set& error) {
  if (!error.matches(PyExc_KeyboardInterrupt) && !error.matches(PyExc_SystemExit)) return false;
  if (!interrupt_) interrupt_ = HeldRef::take(exception_with_traceback(error));
  // Cancelled on a pool thread: the token's callbacks must not run here,
  // under the interpreter lock, inside the run's own call.
  if (!exec::model_runtime().handle().spawn([stop = stop_] { (void)stop.cancel(); }))
    (void)stop_.cancel();
  return true;
}

void UserExceptions::raise_interrupt() const {
  if (!interrupt_) return;
  PyObject* value = interrupt_.get();
  Py_INCREF(Py_TYPE(value));
  Py_INCREF(value);
  // PyErr_Restore steals all three references, so type and value each got an extra one above and
  // interrupt_ keeps its own; PyException_GetTraceback already returns a new reference, or null.
  PyErr_Restore(reinterpret_cast<PyObject*>(Py_TYPE(value)), value,
                PyException_GetTraceback(value));
  throw py::error_already_set();
}

py::object UserExceptions::cause_of(std::string_view message) const {
  // A substring test, because the message may wrap the display: with the display "E: x", the
  // message "call failed: E: x" matches.
  if (!exception_ || message.find(display_) == std::string_view::npos) return py::none();
  return py::reinterpret_borrow<py::object>(exception_.get());
}

void note_user_exception(const py::error_already_set& error, UserExceptions* kept,
                         std::string_view callable) {
  if (kept != nullptr) {
    kept->keep(error);
    return;
  }
  // Tested before the display and traceback are built, since formatting them runs Python code.
  if (!log::enabled(kModelTarget, log::Level::Error)) return;
  const std::string display = exception_display(error);
  const std::string traceback = format_traceback(exception_with_traceback(error));
  TOVREL_ERROR(kModelTarget, "model callable raised", log::kv("callable", callable),
               log::kv("error", display), log::kv("traceback", traceback));
}

}  // namespace tovrel::python::model
