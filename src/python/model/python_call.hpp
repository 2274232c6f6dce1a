#pragma once
// What the model's native side needs of the interpreter: references to the
// user's Python objects that may be dropped on any thread, and Python work
// run from the threads that serve the model.
#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "tovrel/core/error.hpp"

#include "host/py_environment.hpp"
#include "host/py_ref.hpp"
#include "spaces/common.hpp"

namespace tovrel::python::model {

/// Queues a reference for release by the next thread of ours that takes the
/// interpreter lock (no lock needed).
void defer_release(PyObject* obj) noexcept;
/// Releases the queued references (interpreter lock held). Cheap when the
/// queue is empty; does nothing while the interpreter finalises.
void release_deferred() noexcept;

/// A strong reference to a Python object held by native code (callables,
/// transforms, encodings). Taken with the interpreter lock held; dropped on
/// any thread: released at once when the dropping thread holds the lock,
/// otherwise queued until a thread of ours takes it (routes are released
/// and replaced on serving threads, which must not wait for the lock there);
/// never released once the interpreter is finalising. Null stands for "not
/// given".
class HeldRef {
 public:
  HeldRef() noexcept = default;
  /// A new reference to `obj` (lock held); None and null give a null ref
  /// only when `none_is_absent`.
  static HeldRef take(py::handle obj, bool none_is_absent = false) noexcept {
    if (!obj || (none_is_absent && obj.is_none())) return HeldRef();
    Py_INCREF(obj.ptr());
    return HeldRef(obj.ptr());
  }
  HeldRef(HeldRef&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  HeldRef& operator=(HeldRef&& o) noexcept {
    if (this != &o) {
      reset();
      obj_ = std::exchange(o.obj_, nullptr);
    }
    return *this;
  }
  HeldRef(const HeldRef&) = delete;
  HeldRef& operator=(const HeldRef&) = delete;
  ~HeldRef() { reset(); }

  /// A second reference (lock held).
  HeldRef clone() const noexcept { return take(obj_); }
  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

  void reset() noexcept {
    PyObject* obj = std::exchange(obj_, nullptr);
    if (obj == nullptr || host::interpreter_finalising()) return;
    if (PyGILState_Check()) {
      Py_DECREF(obj);
      return;
    }
    defer_release(obj);
  }

 private:
  explicit HeldRef(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

/// The display of a Python exception: its type's qualified name, ": " and its
/// str() (or "<exception str() failed>").
inline std::string exception_display(const py::error_already_set& e) {
  return host::describe_py_exception(e);
}

/// Runs `work` with the interpreter lock on the calling thread (a serving or
/// pool thread without the lock) after releasing the queued references. A
/// Python exception becomes the core error Internal with its display; any
/// other failure Internal "{task} panicked: {what}". Refused the same way once the interpreter has
/// begun to exit. `op` (a literal) names the callable for the interpreter's exit. A thread the
/// interpreter ends while it runs `work` (an abandoned call outliving the interpreter) stays parked
/// here rather than unwind through our code.
template <class F>
auto run_python(std::string_view op, F&& work, const char* task = "python task")
    -> tl::expected<std::invoke_result_t<F&>, service::Error> {
  using T = std::invoke_result_t<F&>;
  using Out = tl::expected<T, service::Error>;
  using service::Error;
  if (!host::PythonGate::enter(op, std::nullopt, host::GateKind::Model)) {
    return Out(tl::unexpect, Error::internal(fmt::format(
                                 "{} panicked: the Python interpreter is shutting down", task)));
  }
  Out out(tl::unexpect, Error::internal(std::string()));
  try {
    host::ScopedGil gil;
    release_deferred();
    try {
      if constexpr (std::is_void_v<T>) {
        work();
        out = Out();
      } else {
        out = Out(work());
      }
    } catch (py::error_already_set& e) {
      out = Out(tl::unexpect, Error::internal(exception_display(e)));
    } catch (abi::__forced_unwind&) {
      host::park_forever();  // the lock it held is gone: the scope must not end
    } catch (const std::exception& e) {
      out = Out(tl::unexpect, Error::internal(fmt::format("{} panicked: {}", task, e.what())));
    } catch (...) {
      out = Out(tl::unexpect, Error::internal(fmt::format("{} panicked: unknown failure", task)));
    }
    PyErr_Clear();
  } catch (abi::__forced_unwind&) {
    host::park_forever();  // ended while it waited for the lock
  }
  host::PythonGate::leave();
  return out;
}

/// Calls `fn` with positional arguments (lock held); raises the callable's
/// exception. A thread the interpreter ends inside the call is parked right
/// here, before any of the caller's Python objects are released without the
/// lock.
template <class... A>
py::object call_positional(PyObject* fn, const A&... args) {
  PyObject* argv[] = {nullptr, args.ptr()...};
  PyObject* result = nullptr;
  try {
    result =
        PyObject_Vectorcall(fn, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  } catch (abi::__forced_unwind&) {
    host::park_forever();
  }
  return steal(result);
}

}  // namespace tovrel::python::model
