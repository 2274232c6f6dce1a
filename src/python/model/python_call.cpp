#include "model/python_call.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace tovrel::python::model {
namespace {

std::mutex& queue_mutex() {
  static std::mutex m;
  return m;
}
std::vector<PyObject*>& queue() {
  static auto* q = new std::vector<PyObject*>();  // never destroyed: may be used at exit
  return *q;
}
std::atomic<bool> g_queued{false};

}  // namespace

void defer_release(PyObject* obj) noexcept {
  std::lock_guard lock(queue_mutex());
  queue().push_back(obj);
  g_queued.store(true, std::memory_order_release);
}

void release_deferred() noexcept {
  if (!g_queued.load(std::memory_order_acquire) || host::interpreter_finalising()) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(queue_mutex());
    batch.swap(queue());
    g_queued.store(false, std::memory_order_release);
  }
  // A release may run Python code that drops further references; those are
  // released at once (this thread holds the lock).
  for (PyObject* obj : batch) Py_DECREF(obj);
}

}  // namespace tovrel::python::model
