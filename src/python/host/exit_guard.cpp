#include "host/exit_guard.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include "tovrel/exec/thread.hpp"
#include "tovrel/exec/time.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/viewer/terminal.hpp"

#include "binding.hpp"
#include "client/client_core.hpp"
#include "errors.hpp"
#include "host/py_environment.hpp"
#include "host/server_state.hpp"
#include "host/serving.hpp"
#include "host/signals.hpp"
#include "model/py_model.hpp"

namespace tovrel::python::host {

namespace {

// The longest close time-out among the servers of this process (5 s unless
// set): how long the exit waits for environment calls still running.
std::atomic<std::int64_t> g_exit_wait_ns{0};

void flush_python_stream(const char* name) {
  PyObject* stream = PySys_GetObject(name);  // borrowed
  if (stream == nullptr || stream == Py_None) return;
  PyObject* r = PyObject_CallMethod(stream, "flush", nullptr);
  if (r == nullptr) PyErr_Clear();
  Py_XDECREF(r);
}

// Logs each call still running as the process ends: environment calls
// with their lane, model calls with a note when their caller gave up on them.
void warn_calls_left_running() {
  const auto now = std::chrono::steady_clock::now();
  for (const GateCall& call : PythonGate::running()) {
    const std::int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - call.since).count();
    const std::string op = call.op.empty() ? std::string("python") : std::string(call.op);
    if (call.kind == GateKind::Model) {
      TOVREL_WARN(kModelLogTarget,
                  call.abandoned ? "exiting with an abandoned model call still running"
                                 : "exiting with a model call still running",
                  log::kv("call", op), log::kv("running_ms", ms));
    } else if (call.lane) {
      TOVREL_WARN(kServerLogTarget, "exiting with an environment call still running",
                  log::kv("call", op), log::kv("lane", *call.lane), log::kv("running_ms", ms));
    } else {
      TOVREL_WARN(kServerLogTarget, "exiting with an environment call still running",
                  log::kv("call", op), log::kv("running_ms", ms));
    }
  }
}

// Ends the process at once, with the Python calls still running left
// behind: finalising the interpreter (or running the destructors of what
// those calls use) would wait for them. Python's standard streams are
// flushed first, and each call still running is logged; a terminal view
// still open is restored (its exit handler will not run). The status is 1:
// the process did not finish its work. Interpreter lock held.
[[noreturn]] void exit_leaving_calls(const char* signal) {
  viewer::terminal::restore_before_exit();
  flush_python_stream("stdout");
  flush_python_stream("stderr");
  if (signal != nullptr)
    TOVREL_WARN(kServerLogTarget,
                fmt::format("{} received while waiting for environment calls at exit; "
                            "exiting now",
                            signal));
  warn_calls_left_running();
  std::fflush(nullptr);
  ::_exit(1);
}

// At interpreter exit (interpreter lock held): stops the servers still
// running (models served on other threads too), then waits for the Python calls of their
// environments and of models still in progress, at most the longest close time-out; SIGINT or
// SIGTERM ends either wait at once. Calls still running then end the
// process here. Model calls whose run was given up on by a second
// interrupt are not waited for: the interpreter finalises beside them (a
// thread it ends there parks, see run_python), after a WARN names them.
void exit_hook() {
  // A forked process has none of the threads of the servers and calls it inherited, and
  // shares their connections and socket files with the process it came from: nothing to stop.
  if (exec::forked_after_threads()) return;
  ExitInterrupt interrupt(kServerLogTarget);
  auto wake_gate = interrupt.token().on_cancel([] { PythonGate::interrupt(); });
  client::let_go_of_open_clients();  // their sessions would hold the drains below
  std::vector<service::Error> failures;
  bool done = stop_all_servers(interrupt.token(), failures);
  // Saturating: a close time-out as long as the clock holds means no bound, not one that
  // wrapped into the past.
  const exec::Deadline deadline = exec::deadline_after(
      std::chrono::duration_cast<exec::Duration>(std::chrono::nanoseconds(g_exit_wait_ns.load())));
  // Models served on threads of their own: their drains end at once, their
  // closes are bounded as the calls below are.
  if (done) done = model::stop_served_models(interrupt.token(), deadline);
  if (done) {
    py::gil_scoped_release release;
    // Nothing new enters the interpreter from our threads from here on.
    done = PythonGate::close_and_drain(deadline);
  }
  wake_gate.reset();
  interrupt.stop();
  if (!done) exit_leaving_calls(interrupt.signal_name());
  warn_calls_left_running();  // abandoned ones only
  // A background run that failed (its environment's close, above all) is raised from this
  // hook, which Python reports as it does any exit hook's error.
  if (!failures.empty()) {
    std::string text;
    for (const service::Error& e : failures)
      text += (text.empty() ? "" : "\n") + to_py_err(e).message;
    raise_core_error(service::Error::internal(std::move(text)));
  }
}

}  // namespace

void note_close_timeout(const service::ServeOptions& options) {
  const std::int64_t ns =
      std::chrono::nanoseconds(options.close_timeout.value_or(kDefaultCloseTimeout)).count();
  std::int64_t seen = g_exit_wait_ns.load();
  while (seen < ns && !g_exit_wait_ns.compare_exchange_weak(seen, ns)) {
  }
}

void ensure_exit_hook() {
  static bool registered = false;
  if (registered) return;
  py::object atexit = import_module("atexit");
  py::cpp_function hook([]() { exit_hook(); }, py::name("_stop_env_servers"));
  atexit.attr("register")(hook);
  registered = true;
}

void guard_exit_for_model_calls() {
  note_close_timeout(service::ServeOptions{});
  ensure_exit_hook();
}

}  // namespace tovrel::python::host
