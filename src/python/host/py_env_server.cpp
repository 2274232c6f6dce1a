#include "host/py_env_server.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cmath>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include "tovrel/core/address.hpp"
#include "tovrel/exec/cancel.hpp"
#include "tovrel/exec/heap.hpp"
#include "tovrel/exec/thread.hpp"
#include "tovrel/exec/time.hpp"
#include "tovrel/grpc/address.hpp"
#include "tovrel/grpc/serving.hpp"
#include "tovrel/log/log.hpp"

#include "binding.hpp"
#include "client/race.hpp"
#include "errors.hpp"
#include "host/args.hpp"
#include "host/exit_guard.hpp"
#include "host/py_ref.hpp"
#include "host/serve_options.hpp"
#include "host/server_state.hpp"
#include "host/serving.hpp"
#include "host/signals.hpp"
#include "spaces/spec_view.hpp"
#include "timeout.hpp"

namespace tovrel::python::host {

namespace {

// Lets go of a server whose Python object is gone (dropped, or cleared by the
// garbage collector): it stops, its environment released.
void let_go_of(std::shared_ptr<ServerCore> core) {
  if (!core) return;
  if (exec::forked_after_threads()) {
    // A copy inherited by a forked process: its run, listener and socket file are the
    // parent's, so nothing is stopped, closed or removed here.
    new std::shared_ptr<ServerCore>(std::move(core));
    return;
  }
  if (in_environment_call_of(core->env_server)) {
    // Dropped by its own environment's call, which the run drains before it
    // closes the environment: it can only end once this call has returned.
    (void)core->trigger.trigger("drop");
    keep_until_exit(std::move(core));
    return;
  }
  std::optional<service::Error> failed;
  stop_abandoned(*core, "drop", nullptr, &failed);
  // No one is left to raise a failed run to (its environment's close, above all): it is
  // reported as Python reports an error in a finaliser, naming the server's address.
  if (failed && PyGILState_Check() && !interpreter_finalising()) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);  // an exception on its way keeps going
    PyObject* where = PyUnicode_FromString(core->address.c_str());
    PyErrSpec error = to_py_err(*failed);  // written as the exit hook writes it
    error.type = PyExc_RuntimeError;
    error.restore();
    PyErr_WriteUnraisable(where);
    Py_XDECREF(where);
    PyErr_Restore(type, value, traceback);
  }
}

// The Python-facing object of both classes (one C++ type per class).
struct PyServerObject {
  std::shared_ptr<ServerCore> core;

  PyServerObject() = default;
  PyServerObject(PyServerObject&&) = default;
  ~PyServerObject() { let_go_of(std::move(core)); }

  // The environment objects are reached through the server: an environment
  // that keeps its own server forms a cycle the collector must see whole.
  int gc_traverse(visitproc visit, void* arg) const {
    return core && core->held ? core->held->traverse(visit, arg) : 0;
  }
  // Breaks such a cycle as a drop does: the server stops and releases them.
  void gc_clear() { let_go_of(std::move(core)); }
};
struct PyLaneServerObject : PyServerObject {};
struct PyVectorServerObject : PyServerObject {};

std::string tcp_address_text(const rpc::TcpBind& bind) {
  if (bind.host.find(':') != std::string::npos)
    return fmt::format("tcp://[{}]:{}", bind.host, bind.port);
  return fmt::format("tcp://{}:{}", bind.host, bind.port);
}

std::shared_ptr<ServerCore> construct_server(PyServerEnv env, std::optional<std::string> address,
                                             std::optional<service::ServeOptions> options) {
  log::init_tracing("env_server");
  exec::settle_heap_thresholds();
  rpc::ShutdownTrigger trigger;
  spaces::EnvContract contract = env.served_contract();
  auto runtime = exec::Runtime::create();
  if (!runtime)
    raise_core_error(service::Error::internal(
        "failed to create the server's asynchronous runtime: " + runtime.error().to_string()));

  rpc::BindTarget target = rpc::TcpBind{"127.0.0.1", 0};
  if (address) {
    auto parsed = rpc::parse_bind_target(*address);
    if (!parsed) raise_core_error(service::from_grpc_error(std::move(parsed.error())));
    target = std::move(*parsed);
  }

  std::optional<service::BoundListener> listener;
  std::string text;
  if (const auto* unix_target = std::get_if<rpc::UnixBind>(&target)) {
    const std::string& path = unix_target->path;
    // A stale socket is removed and the new one bound as one step to other servers.
    const rpc::SocketPathLock claim(path);
    auto removed = service::clear_stale_socket(path);
    if (!removed) {
      using Kind = service::StaleSocketError::Kind;
      const service::StaleSocketError& failure = removed.error();
      // A socket a live server answers on stays; binding then reports it.
      if (failure.kind != Kind::Listening) {
        raise_core_error(service::Error::connection(fmt::format(
            "failed to remove stale unix socket '{}': {}", path,
            failure.kind == Kind::CannotRemove ? failure.os_error : failure.message())));
      }
    }
    auto bound = service::BoundListener::bind_unix(path);
    if (!bound)
      raise_core_error(service::Error::connection(
          fmt::format("failed to bind unix socket '{}': {}", path, bound.error().message)));
    listener.emplace(std::move(*bound));
    text = "unix://" + path;
  } else {
    const auto& tcp = std::get<rpc::TcpBind>(target);
    auto bound = service::BoundListener::bind_tcp(tcp.host, tcp.port);
    if (!bound)
      raise_core_error(
          service::Error::connection("failed to bind tcp listener: " + bound.error().message));
    auto local = bound->local_addr();
    if (!local)
      raise_core_error(service::Error::internal("failed to read bound tcp address: " +
                                                local.error().to_string()));
    text = tcp_address_text(std::get<rpc::TcpBind>(*local));
    listener.emplace(std::move(*bound));
  }

  auto core = std::make_shared<ServerCore>();
  core->contract = std::move(contract);
  core->address = std::move(text);
  core->env_server = env.server;
  core->held = env.held;
  core->trigger = std::move(trigger);
  core->state.kind = StateKind::Ready;
  core->state.resources = std::make_unique<ServerResources>(
      ServerResources{std::move(env), std::move(*runtime), std::move(*listener),
                      options.value_or(service::ServeOptions{})});
  remember(core);
  note_close_timeout(core->state.resources->options);
  ensure_exit_hook();
  return core;
}

// ---- methods

py::object do_serve(ServerCore& core) {
  // Before the resources are taken: a signal's exception raised here leaves the server Ready.
  const RunSignals signals =
      on_python_main_thread() ? RunSignals::kMainThread : RunSignals::kOtherThread;
  auto res = take_resources(core, "serve", StateKind::RunningForeground);
  tl::expected<void, service::Error> result;
  std::optional<py::error_already_set> interrupted;
  {
    ReleasedGil release;
    try {
      result = run_server(*res, core.address, core.trigger, signals, &interrupted);
    } catch (const std::exception& e) {
      result = tl::unexpected(service::Error::internal(e.what()));
    }
    dispose_runtime(std::move(res->runtime), false);
    res.reset();
    set_stopped(core);
  }
  // A signal Python had noted before the run watched them: the run stopped at once and
  // closed the environment, and the handler's exception comes back instead of the result.
  if (interrupted) throw std::move(*interrupted);
  if (!result) raise_core_error(std::move(result.error()));
  return py::none();
}

py::object do_start(const std::shared_ptr<ServerCore>& core) {
  auto res = take_resources(*core, "start", StateKind::StartingBackground);
  auto outcome = std::make_shared<ThreadOutcome>();
  auto thread = exec::spawn_thread(
      "tovrel-env-server", [res = std::move(res), outcome, address = core->address,
                            trigger = core->trigger, finished = core->finished]() mutable {
        try {
          auto result = run_server(*res, address, trigger, RunSignals::kNone);
          if (!result) outcome->error = std::move(result.error());
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
          outcome->panicked = true;
        }
        try {
          dispose_runtime(std::move(res->runtime), false);
          res.reset();
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
          outcome->panicked = true;
        }
        outcome->done.store(true, std::memory_order_release);
        finished.cancel();
      });
  if (!thread) {
    // The resources went with the thread's body; nothing runs.
    set_stopped(*core);
    raise_core_error(
        service::Error::internal("failed to spawn server thread: " + thread.error().to_string()));
  }
  auto lk = lock_state(*core);
  if (core->state.kind == StateKind::StartingBackground) {
    core->state.kind = StateKind::RunningBackground;
    core->state.thread = std::move(*thread);
    core->state.outcome = std::move(outcome);
    return py::none();
  }
  lk.unlock();
  std::optional<service::Error> error;
  {
    ReleasedGil release;
    error = join_thread(*thread, outcome);
  }
  if (error) raise_core_error(std::move(*error));
  return py::none();
}

const Signature kWaitSig{"wait", {"timeout"}, 1, 0};

py::object do_wait(ServerCore& core, const py::args& args, const py::kwargs& kwargs) {
  auto a = bind_args(kWaitSig, args, kwargs);
  std::optional<Timeout> timeout;
  if (a[0] && !a[0].is_none()) {
    double secs = PyFloat_AsDouble(a[0].ptr());
    if (secs == -1.0 && PyErr_Occurred()) PyErr_Clear(), secs = std::nan("");
    timeout = parse_timeout(secs, "timeout");
  }
  enum class Outcome { True, False, BeforeStart, Foreground, JoinError, Interrupted };
  Outcome outcome = Outcome::False;
  std::optional<service::Error> join_error;
  std::optional<py::error_already_set> interrupted;
  {
    ReleasedGil release;
    const exec::Deadline deadline =
        timeout ? deadline_from(exec::Clock::now(), *timeout) : exec::kNoDeadline;
    while (true) {
      std::unique_lock lk(core.mutex);
      const StateKind kind = core.state.kind;
      if (kind == StateKind::Ready) {
        outcome = Outcome::BeforeStart;
        break;
      }
      if (kind == StateKind::RunningForeground) {
        outcome = Outcome::Foreground;
        break;
      }
      if (kind == StateKind::Stopped) {
        outcome = Outcome::True;
        break;
      }
      if (kind == StateKind::RunningBackground && core.state.outcome &&
          core.state.outcome->done.load(std::memory_order_acquire)) {
        std::thread thread = std::move(core.state.thread);
        auto thread_outcome = std::move(core.state.outcome);
        core.state = ServerState{};
        core.state.kind = StateKind::Stopped;
        lk.unlock();
        join_error = join_thread(thread, thread_outcome);
        outcome = join_error ? Outcome::JoinError : Outcome::True;
        break;
      }
      // Starting or running in the background: wait for the server to finish, then look
      // again (another waiter may have taken the thread meanwhile). The wait looks up for
      // Python's signal handlers as every blocking call does, so Ctrl-C ends it (the server
      // goes on running).
      lk.unlock();
      constexpr auto period =
          std::chrono::duration_cast<exec::Duration>(client::kSignalCheckPeriod);
      const exec::Deadline now = exec::Clock::now();
      const exec::Deadline tick = deadline - now > period ? now + period : deadline;
      if (core.finished.wait_until(tick)) continue;
      if (tick == deadline) {
        outcome = Outcome::False;
        break;
      }
      if (auto raised = client::check_signals_released()) {
        interrupted.emplace(std::move(*raised));
        outcome = Outcome::Interrupted;
        break;
      }
    }
  }
  switch (outcome) {
    case Outcome::True:
      return py::bool_(true);
    case Outcome::False:
      return py::bool_(false);
    case Outcome::BeforeStart:
      raise_core_error(service::Error::internal("wait() called before start()"));
    case Outcome::Foreground:
      raise_core_error(service::Error::internal(
          "wait() called while serve() is already running in the foreground"));
    case Outcome::JoinError:
      raise_core_error(std::move(*join_error));
    case Outcome::Interrupted:
      throw std::move(*interrupted);
  }
  return py::none();
}

// Waits for a background run to end, looking up for Python's signal
// handlers every 100 ms as wait() does: the exception a handler raised
// (Ctrl-C) when it ends the wait first. Interpreter lock released.
std::optional<py::error_already_set> wait_for_run_end(ServerCore& core) {
  constexpr auto period = std::chrono::duration_cast<exec::Duration>(client::kSignalCheckPeriod);
  while (!core.finished.wait_until(exec::Clock::now() + period)) {
    if (auto raised = client::check_signals_released()) return raised;
  }
  return std::nullopt;
}

py::object do_shutdown(ServerCore& core) {
  (void)core.trigger.trigger("local shutdown");
  // From inside one of the server's own environment calls a background run
  // cannot end (it drains that call and then closes the environment on this
  // very thread) until the caller returns: the trigger is all there is to
  // do. The state stays as it is, so wait() or shutdown() from elsewhere
  // still joins the run and reports its outcome.
  if (in_environment_call_of(core.env_server)) {
    auto lk = lock_state(core);
    if (core.state.kind == StateKind::RunningBackground) return py::none();
  }
  ServerState old = take_state(core);
  std::optional<service::Error> error;
  std::optional<py::error_already_set> interrupted;
  if (old.kind == StateKind::Ready && old.resources) {
    {
      ReleasedGil release;
      auto res = std::move(old.resources);
      // Removes the socket file only while it is still the one this server bound.
      rpc::release_listener(rpc::make_acceptor(std::move(res->listener)));
      // Ctrl-C ends the wait for a slow close; the close finishes in the background.
      auto closed = close_unserved(*res, [&interrupted] {
        interrupted = client::check_signals_released();
        return interrupted.has_value();
      });
      res.reset();
      if (!closed) error = std::move(closed.error());
    }
    if (interrupted) throw std::move(*interrupted);
  } else if (old.kind == StateKind::RunningBackground) {
    {
      ReleasedGil release;
      interrupted = wait_for_run_end(core);
      if (!interrupted) error = join_thread(old.thread, old.outcome);
    }
    if (interrupted) {
      // The run goes on draining and closing: it is put back, so that a
      // later shutdown() or wait(), or the interpreter's exit, still joins it.
      resume_running(core, std::move(old));
      throw std::move(*interrupted);
    }
  }
  if (error) raise_core_error(std::move(*error));
  return py::none();
}

// ---- construction

const Signature kEnvServerSig{"PyEnvServer", {"env", "address", "options", "native_values"}, 2, 1};
const Signature kVectorServerSig{
    "PyVectorEnvServer", {"env", "address", "options", "native_values"}, 2, 1};

struct CtorArgs {
  py::object env;
  std::optional<std::string> address;
  std::optional<service::ServeOptions> options;
  bool native_values = false;
};

CtorArgs ctor_args(const Signature& sig, const py::args& args, const py::kwargs& kwargs) {
  auto a = bind_args(sig, args, kwargs);
  CtorArgs out;
  out.env = a[0];
  out.address = opt_str_arg(a[1], "address");
  out.options = serve_options_arg(a[2], "options");
  out.native_values = a[3] ? bool_arg(a[3], "native_values") : false;
  return out;
}

PyLaneServerObject make_lane_server(const py::args& args, const py::kwargs& kwargs) {
  CtorArgs c = ctor_args(kEnvServerSig, args, kwargs);
  std::vector<py::object> envs;
  if (PyList_Check(c.env.ptr())) {
    for (py::handle e : py::reinterpret_borrow<py::list>(c.env))
      envs.push_back(py::reinterpret_borrow<py::object>(e));
  } else {
    envs.push_back(c.env);
  }
  refuse_in_forked_process("PyEnvServer");
  PyServerEnv env = build_lane_server_env(envs, c.native_values);
  PyLaneServerObject out;
  out.core = construct_server(std::move(env), std::move(c.address), std::move(c.options));
  return out;
}

PyVectorServerObject make_vector_server(const py::args& args, const py::kwargs& kwargs) {
  CtorArgs c = ctor_args(kVectorServerSig, args, kwargs);
  refuse_in_forked_process("PyVectorEnvServer");
  PyServerEnv env = build_vector_server_env(c.env, c.native_values);
  PyVectorServerObject out;
  out.core = construct_server(std::move(env), std::move(c.address), std::move(c.options));
  return out;
}

// The server of a Python object; RuntimeError once the collector has
// cleared it (only code run by the collection itself can still reach it).
const std::shared_ptr<ServerCore>& live_core(const PyServerObject& s) {
  if (!s.core)
    raise_core_error(service::Error::internal("the server was stopped by the garbage collector"));
  return s.core;
}
ServerCore& live(const PyServerObject& s) { return *live_core(s); }

// A server's method as an error names it: "PyEnvServer.serve".
template <class Obj>
void refuse_method_if_forked(std::string_view method) {
  constexpr std::string_view cls =
      std::is_same_v<Obj, PyVectorServerObject> ? "PyVectorEnvServer" : "PyEnvServer";
  refuse_in_forked_process(cls, method);
}

template <class Obj, class Cls>
void define_members(Cls& cls) {
  cls.def(
      "address", [](const Obj& s) { return py::str(live(s).address); },
      "address($self)\n--\n\nGet the server address.");
  cls.def_property_readonly(
      "env_contract", [](const Obj& s) { return env_contract_to_py(live(s).contract); },
      "Get the environment contract served by this endpoint.");
  cls.def_property_readonly(
      "spec", [](const Obj& s) { return env_contract_to_py(live(s).contract); },
      "Alias for env_contract.");
  cls.def(
      "serve",
      [](const Obj& s) {
        refuse_method_if_forked<Obj>("serve");
        return do_serve(live(s));
      },
      "serve($self)\n--\n\n"
      "Start serving (blocking).\nReleases the GIL while running so other Python threads can "
      "execute.");
  cls.def(
      "start",
      [](const Obj& s) {
        refuse_method_if_forked<Obj>("start");
        return do_start(live_core(s));
      },
      "start($self)\n--\n\nStart serving on a background thread.");
  cls.def(
      "wait",
      [](const Obj& s, const py::args& args, const py::kwargs& kwargs) {
        refuse_method_if_forked<Obj>("wait");
        return do_wait(live(s), args, kwargs);
      },
      "wait($self, timeout=None)\n--\n\n"
      "Wait for a background server to stop.\n"
      "Returns True once it has stopped, False when `timeout` seconds passed first.");
  cls.def(
      "shutdown",
      [](const Obj& s) {
        refuse_method_if_forked<Obj>("shutdown");
        return do_shutdown(live(s));
      },
      "shutdown($self)\n--\n\nShutdown the server.");
}

constexpr const char* kServerInitDoc =
    "__init__(self, env, address=None, *, options=None, native_values=False)\n--\n\n";

PyObject* g_env_server_type = nullptr;
PyObject* g_vector_server_type = nullptr;

}  // namespace

bool register_env_servers(Registry& reg) {
  return register_bindings(reg, [&](py::module_& m) {
    if (g_env_server_type == nullptr) {
      py::class_<PyLaneServerObject> lane_cls(
          m, "PyEnvServer", py::is_final(), collected_by_gc<PyLaneServerObject>(),
          "PyEnvServer(env, address=None, *, options=None, native_values=False)\n--\n\n"
          "Python wrapper for the Tovrel EnvService server.");
      lane_cls.def(
          py::init([](const py::args& a, const py::kwargs& k) { return make_lane_server(a, k); }),
          kServerInitDoc);
      define_members<PyLaneServerObject>(lane_cls);
      g_env_server_type = lane_cls.release().ptr();

      py::class_<PyVectorServerObject> vec_cls(
          m, "PyVectorEnvServer", py::is_final(), collected_by_gc<PyVectorServerObject>(),
          "PyVectorEnvServer(env, address=None, *, options=None, native_values=False)\n--\n\n"
          "Serves one Gymnasium vector environment (such as an `AsyncVectorEnv`) as an\n"
          "environment endpoint whose lanes are the vector's sub-environments; every call to\n"
          "the environment is made on one thread of its own.\n\n"
          "`address` is the bind target (`host:port` or a `unix://` socket path; by default\n"
          "127.0.0.1 on a port the system picks), `options` a `ServeOptions`, and\n"
          "`native_values` converts values without NumPy, even where it is installed: array\n"
          "values reach the environment as `Tensor` objects rather than NumPy arrays.");
      vec_cls.def(
          py::init([](const py::args& a, const py::kwargs& k) { return make_vector_server(a, k); }),
          kServerInitDoc);
      define_members<PyVectorServerObject>(vec_cls);
      g_vector_server_type = vec_cls.release().ptr();
    }
    if (!reg.add_borrowed("PyEnvServer", g_env_server_type)) return false;
    return reg.add_borrowed("PyVectorEnvServer", g_vector_server_type);
  });
}

}  // namespace tovrel::python::host
