#pragma once
// Python objects held by native code: released under the interpreter lock,
// and never once the interpreter is finalising (then they are left alone).
#include <Python.h>

#include <cxxabi.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tovrel/exec/semaphore.hpp"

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

// Ends the calling thread's work for good without touching the interpreter:
// it sleeps until the process ends. For a thread the interpreter ends while
// it runs Python code (finalisation unwinds it with pthread_exit): unwinding
// on through our code would release an interpreter lock it no longer holds.
[[noreturn]] inline void park_forever() noexcept {
  for (;;) ::pause();
}

// Releases the interpreter lock for a wait, and takes it back at the end of
// the scope. A thread that the exiting interpreter ends as it reaches for
// the lock again (a daemon thread at exit: CPython 3.11 unwinds it with
// pthread_exit) is parked there for good: unwinding out of a destructor ends
// the process, and our frames' cleanups would run as if they held the lock.
class ReleasedGil {
 public:
  ReleasedGil() noexcept : state_(PyEval_SaveThread()) {}
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;
  ~ReleasedGil() {
    try {
      PyEval_RestoreThread(state_);
    } catch (abi::__forced_unwind&) {
      park_forever();
    }
  }

 private:
  PyThreadState* state_;
};

// Whose work a thread runs in the interpreter.
enum class GateKind : std::uint8_t { Environment, Model };

// One thread's entry into the interpreter, as the exit reports it when it
// cannot wait for it: the call it makes (an environment's "step", "reset",
// "render", "close", a model's callable; empty for other work), the lane it
// serves, and whether its caller gave up on it (abandon()).
struct GateCall {
  std::string_view op;  // a literal: kept as it is
  std::optional<std::uint64_t> lane;
  std::chrono::steady_clock::time_point since;
  GateKind kind = GateKind::Environment;
  bool abandoned = false;
};

// Admission of native threads into the interpreter. Once the interpreter
// begins to exit (its atexit hooks run before it finalises), no new entry is
// admitted, and the exit waits for the entries in progress: a thread that
// reached for the interpreter lock after finalisation began would be ended
// by the interpreter in the middle of our code. Calls their caller gave up
// on are not waited for: the exit lets the interpreter finalise beside them.
class PythonGate {
 public:
  // True when the caller may take the interpreter lock; pair with leave() on
  // the same thread. `op` (a literal) and `lane` name the call.
  static bool enter(std::string_view op = {}, std::optional<std::uint64_t> lane = std::nullopt,
                    GateKind kind = GateKind::Environment) {
    std::lock_guard lk(mutex());
    if (closed() || interpreter_finalising()) return false;
    calls().push_back(Entry{std::this_thread::get_id(),
                            GateCall{op, lane, std::chrono::steady_clock::now(), kind}});
    return true;
  }
  static void leave() {
    std::lock_guard lk(mutex());
    auto& list = calls();
    const auto self = std::this_thread::get_id();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (it->thread == self) {
        list.erase(std::next(it).base());
        break;
      }
    }
    if (only_abandoned()) cv().notify_all();
  }
  // Marks the calls of `kind` in progress as given up on by their caller:
  // the exit does not wait for them.
  static void abandon(GateKind kind) {
    std::lock_guard lk(mutex());
    for (auto& e : calls()) {
      if (e.call.kind == kind) e.call.abandoned = true;
    }
    if (only_abandoned()) cv().notify_all();
  }
  // Refuses new entries and waits for those in progress that were not
  // abandoned (interpreter lock released by the caller) until `deadline` or
  // interrupt(). True when none of those is left.
  static bool close_and_drain(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mutex());
    closed() = true;
    const auto settled = [] { return only_abandoned() || interrupted(); };
    // The clock's last instant is no bound: wait without a timer.
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cv().wait(lk, settled);
    } else {
      (void)cv().wait_until(lk, deadline, settled);
    }
    return only_abandoned();
  }
  // Ends a close_and_drain() in progress, and every later one, at once.
  static void interrupt() {
    std::lock_guard lk(mutex());
    interrupted() = true;
    cv().notify_all();
  }
  // The entries in progress, oldest first.
  static std::vector<GateCall> running() {
    std::lock_guard lk(mutex());
    std::vector<GateCall> out;
    out.reserve(calls().size());
    for (const auto& e : calls()) out.push_back(e.call);
    return out;
  }

 private:
  struct Entry {
    std::thread::id thread;
    GateCall call;
  };
  // True when every call in progress was abandoned (or none is left); mutex held.
  static bool only_abandoned() {
    for (const auto& e : calls()) {
      if (!e.call.abandoned) return false;
    }
    return true;
  }
  // Never destroyed: a thread left running by an exit that gave up waiting
  // may still pass through here while the process ends.
  static std::mutex& mutex() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::condition_variable& cv() {
    static auto* c = new std::condition_variable;
    return *c;
  }
  static std::vector<Entry>& calls() {
    static auto* v = new std::vector<Entry>;
    return *v;
  }
  static bool& closed() {
    static bool b = false;
    return b;
  }
  static bool& interrupted() {
    static bool b = false;
    return b;
  }
};

// Native threads queue here, in arrival order, before they wait for the
// interpreter lock; only a few wait for the lock itself at a time. Each
// thread waiting for the lock wakes every switch interval (5 ms) to ask its
// holder to let go, so thousands of lane threads reaching for it together
// (a server of 4,000 lanes closing) made millions of wake-ups and took
// seconds per thousand lanes; queued here they sleep until their turn.
class GilQueue {
 public:
  // Threads that may wait for the interpreter lock at once: enough that a
  // few dozen lanes taking turns on it never queue here (the queue's own
  // hand-offs would slow them), few enough that their wake-ups are no cost.
  static constexpr std::size_t kWaiters = 16;

  // A turn to wait for the lock: hold it until the lock is taken. The caller
  // must not hold the interpreter lock (a holder queued behind threads that
  // wait for it would never get its turn).
  static exec::SemaphorePermit turn() {
    auto permit = places().acquire();
    return permit ? std::move(*permit) : exec::SemaphorePermit{};
  }

 private:
  // Never destroyed: threads may pass through while the process ends.
  static const exec::Semaphore& places() {
    static const auto* s = new exec::Semaphore(kWaiters);
    return *s;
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
    {
      auto turn = GilQueue::turn();
      PyEval_RestoreThread(ts_);
    }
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
    if (PyGILState_Check()) {  // held already: no queue (it would never move)
      state_ = PyGILState_Ensure();
      return;
    }
    auto turn = GilQueue::turn();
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

// The Python objects that a native object reaches through references held
// elsewhere (by its resources, its threads), as the cyclic garbage collector
// must see them: an object's traversal visits each one listed, so a cycle
// through the native object (an environment keeping its own server) can be
// collected. An object is listed after its reference is taken and unlisted
// before that reference is released, so the list never names a reference
// that is gone (one released but still listed would corrupt the collector's
// counts; one listed late only delays a collection).
class HeldObjects {
 public:
  // Lists `obj`, whose reference the caller holds (lock held).
  void add(PyObject* obj) {
    if (obj == nullptr) return;
    std::lock_guard lk(mutex_);
    objects_.push_back(obj);
  }
  // Unlists one entry of `obj`, before its reference is released (any thread).
  void remove(PyObject* obj) noexcept {
    std::lock_guard lk(mutex_);
    for (auto it = objects_.begin(); it != objects_.end(); ++it) {
      if (*it == obj) {
        objects_.erase(it);
        return;
      }
    }
  }
  // Visits every listed object (lock held), for a type's tp_traverse.
  int traverse(visitproc visit, void* arg) const {
    std::lock_guard lk(mutex_);
    for (PyObject* obj : objects_) Py_VISIT(obj);
    return 0;
  }

 private:
  // Held only for a look or a change, never while waiting for the
  // interpreter lock.
  mutable std::mutex mutex_;
  std::vector<PyObject*> objects_;
};

}  // namespace tovrel::python::host
