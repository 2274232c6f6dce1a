#pragma once
// Python objects held by native code: released under the interpreter lock,
// and never once the interpreter is finalising (then they are left alone).
#include <Python.h>

#include <condition_variable>
#include <mutex>
#include <utility>

namespace tovrel::python::host {

// True once the interpreter has begun (or finished) finalising: no thread
// may take the interpreter lock any more.
inline bool interpreter_finalising() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return !Py_IsInitialized() || Py_IsFinalizing();
#else
  return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

// Admission of native threads into the interpreter. Once the interpreter
// begins to exit (its atexit hooks run before it finalises), no new entry is
// admitted, and the exit waits for the entries in progress: a thread that
// reached for the interpreter lock after finalisation began would be ended
// by the interpreter in the middle of our code.
class PythonGate {
 public:
  // True when the caller may take the interpreter lock; pair with leave().
  static bool enter() {
    std::lock_guard lk(mutex());
    if (closed() || interpreter_finalising()) return false;
    ++count();
    return true;
  }
  static void leave() {
    std::lock_guard lk(mutex());
    if (--count() == 0) cv().notify_all();
  }
  // Refuses new entries and waits for those in progress (interpreter lock
  // released by the caller).
  static void close_and_drain() {
    std::unique_lock lk(mutex());
    closed() = true;
    cv().wait(lk, [] { return count() == 0; });
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static int& count() {
    static int n = 0;
    return n;
  }
  static bool& closed() {
    static bool b = false;
    return b;
  }
};

// Native threads that call into Python (lane threads, pool threads) keep one
// Python thread state for their whole life instead of creating and
// destroying one per call (which costs a fresh frame stack every time). It is
// deleted when the thread ends, unless the interpreter is exiting by then.
class ThreadStateKeeper {
 public:
  ~ThreadStateKeeper() {
    if (ts_ == nullptr || !PythonGate::enter()) return;
    PyEval_RestoreThread(ts_);
    PyThreadState_Clear(ts_);
    PyThreadState_DeleteCurrent();
    PythonGate::leave();
  }
  // Called on the thread, between PythonGate::enter() and leave(), without
  // the interpreter lock.
  void ensure() {
    if (ts_ != nullptr || PyGILState_GetThisThreadState() != nullptr) return;
    (void)PyGILState_Ensure();  // creates the thread state; never released
    ts_ = PyThreadState_Get();
    (void)PyEval_SaveThread();
  }

 private:
  PyThreadState* ts_ = nullptr;
};

// Holds the interpreter lock on any thread; pair with a PythonGate entry.
class ScopedGil {
 public:
  ScopedGil() {
    thread_local ThreadStateKeeper keeper;
    keeper.ensure();
    state_ = PyGILState_Ensure();
  }
  ScopedGil(const ScopedGil&) = delete;
  ScopedGil& operator=(const ScopedGil&) = delete;
  ~ScopedGil() { PyGILState_Release(state_); }

 private:
  PyGILState_STATE state_;
};

// A strong reference that may be dropped on any thread.
class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes a new reference (lock held).
  static PyRef borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return PyRef(obj);
  }
  // Adopts a reference the caller owns.
  static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }

  PyRef(PyRef&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      reset();
      obj_ = std::exchange(o.obj_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  // A second reference to the same object (lock held).
  PyRef clone() const noexcept { return borrow(obj_); }

  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

  void reset() noexcept {
    PyObject* obj = std::exchange(obj_, nullptr);
    if (obj == nullptr || interpreter_finalising()) return;
    if (PyGILState_Check()) {
      Py_DECREF(obj);
      return;
    }
    if (!PythonGate::enter()) return;  // exiting: left alone
    {
      ScopedGil gil;
      Py_DECREF(obj);
    }
    PythonGate::leave();
  }

 private:
  explicit PyRef(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

}  // namespace tovrel::python::host
