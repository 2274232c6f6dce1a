#include "host/py_env_server.hpp"

#include <cxxabi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <pybind11/pybind11.h>

#include "tovrel/core/address.hpp"
#include "tovrel/core/env/lanes.hpp"
#include "tovrel/core/env/wire.hpp"
#include "tovrel/exec/cancel.hpp"
#include "tovrel/exec/thread.hpp"
#include "tovrel/exec/time.hpp"
#include "tovrel/grpc/address.hpp"
#include "tovrel/grpc/env/server.hpp"
#include "tovrel/grpc/serving.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/proto/services.hpp"

#include "binding.hpp"
#include "client/client_core.hpp"
#include "errors.hpp"
#include "host/args.hpp"
#include "host/serve_options.hpp"
#include "host/signals.hpp"
#include "spaces/spec_view.hpp"
#include "timeout.hpp"

namespace tovrel::python::host {

std::string close_timed_out_text(std::chrono::nanoseconds timeout) {
  return fmt::format("close timed out after {}ms", timeout.count() / 1'000'000);
}

namespace {

// ---------------------------------------------------------------------------
// The serving run

tl::expected<void, std::string> run_env_server(std::shared_ptr<rpc::env::Environment> adapter,
                                               ServerResources& res,
                                               const rpc::ShutdownTrigger& trigger,
                                               bool& abandon_runtime) {
  const exec::RuntimeHandle rt = res.runtime->handle();
  exec::CancellationToken stop_idle;
  auto idle = rpc::start_idle_shutdown(res.options.idle_timeout, trigger, rt, stop_idle);
  const std::chrono::nanoseconds drain = res.options.drain_timeout.value_or(kDefaultDrainTimeout);
  const std::chrono::nanoseconds close = res.options.close_timeout.value_or(kDefaultCloseTimeout);
  auto service = rpc::env::env_service_from_shared(
      adapter, trigger, service::to_lifecycle(res.options), std::move(idle), rt);

  const bool is_unix = res.listener.is_unix();
  const std::string socket_path = res.listener.socket_path();
  std::optional<std::string> serving_error;
  {
    ::grpc::ServerBuilder builder;
    proto::apply_service_settings(builder);
    rpc::apply_server_keepalive(builder);
    service->register_on(builder);
    std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
    if (!server) {
      serving_error = "the gRPC server could not be started";
      service::BoundListener closed = std::move(res.listener);
    } else if (auto started = service->start_sessions(); !started) {
      serving_error = started.error().to_string();
      server->Shutdown(std::chrono::system_clock::now());
      service::BoundListener closed = std::move(res.listener);
    } else {
      // Stops accepting, drains for at most `drain`, closes the listener and
      // removes the Unix socket file it bound.
      auto served = rpc::serve_until_shutdown(*server, rpc::make_acceptor(std::move(res.listener)),
                                              trigger, drain, "tovrel-env-accept");
      service->stop_sessions();
      if (!served) serving_error = served.error().to_string();
    }
  }
  // serve_until_shutdown removes the socket file it bound; a server that
  // could not start, or ended in a failure, may leave it behind.
  if (is_unix && serving_error) {
    struct stat st {};
    if (::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      (void)::unlink(socket_path.c_str());
  }

  std::optional<std::string> close_error;
  {
    // The lane adapter's close blocks its caller: run it on the pool, bounded.
    auto pending = rt.submit_blocking([adapter]() -> rpc::env::CloseResult {
      auto r = adapter->close().recv();
      if (!r) return tl::unexpected(internal_env_err("close ended without an answer"));
      return std::move(*r);
    });
    auto outcome = await_close_with_timeout(close, std::move(pending));
    if (!outcome) {
      close_error = close_timed_out_text(close);
      abandon_runtime = true;
    } else if (!*outcome) {
      close_error =
          internal_env_err("close task panicked: the close ended without an answer").to_string();
    } else if (!**outcome) {
      close_error = (**outcome).error().to_string();
    }
  }
  service.reset();
  adapter.reset();
  stop_idle.cancel();

  if (!serving_error && !close_error) return {};
  if (serving_error && !close_error) return tl::unexpected(std::move(*serving_error));
  if (!serving_error) return tl::unexpected(std::move(*close_error));
  return tl::unexpected(fmt::format("environment server failed: {}; close hook failed: {}",
                                    *serving_error, *close_error));
}

// Drops a runtime; one whose pool still runs an abandoned close is handed to
// a thread of its own, so that nobody waits for that close.
void dispose_runtime(std::unique_ptr<exec::Runtime> runtime, bool abandon) {
  if (!runtime) return;
  if (!abandon) {
    runtime.reset();
    return;
  }
  try {
    std::thread([rt = std::move(runtime)]() mutable { rt.reset(); }).detach();
  } catch (const std::exception&) {
    // No thread for it: the runtime went down with the thread's body, here.
  }
}

}  // namespace

tl::expected<void, std::string> run_server(ServerResources& res, const std::string& address,
                                           const rpc::ShutdownTrigger& trigger, bool signals) {
  TOVREL_INFO(kServerLogTarget, fmt::format("EnvService serving on {}", address));
  std::unique_ptr<SignalTask> signal_task;
  if (signals) {
    signal_task = SignalTask::spawn(
        trigger, res.runtime->handle(),
        SignalWatch{true, kServerLogTarget, "shutdown requested via SIGTERM; stopping EnvServer"});
  }

  std::shared_ptr<rpc::env::Environment> adapter;
  if (auto* lanes = std::get_if<PyServerEnv::Lanes>(&res.env.kind)) {
    std::vector<std::unique_ptr<service::Env>> envs;
    envs.reserve(lanes->size());
    for (auto& lane : *lanes) envs.push_back(std::move(lane));
    lanes->clear();
    // Each Python environment on its own lane thread, from its first call
    // to its close.
    auto lane_env = service::LaneEnv::create(std::move(envs));
    if (!lane_env) {
      if (signal_task) signal_task->stop();
      return tl::unexpected(lane_env.error().to_string());
    }
    adapter = std::make_shared<service::WireLaneAdapter>(std::move(*lane_env));
  } else {
    auto& vec = std::get<std::unique_ptr<PyVectorEnv>>(res.env.kind);
    adapter = std::make_shared<service::WireEnvAdapter>(std::move(vec));
  }

  bool abandon = false;
  auto result = run_env_server(std::move(adapter), res, trigger, abandon);
  if (signal_task) signal_task->stop();
  dispose_runtime(std::move(res.runtime), abandon);
  return result;
}

tl::expected<void, std::string> close_unserved(ServerResources& res) {
  const std::chrono::nanoseconds close = res.options.close_timeout.value_or(kDefaultCloseTimeout);
  auto pending = res.runtime->submit_blocking([env = std::move(res.env)]() mutable {
    auto r = env.close();
    env = PyServerEnv{};  // dropped here, in every case
    return r;
  });
  auto outcome = await_close_with_timeout(close, std::move(pending));
  bool abandon = false;
  tl::expected<void, std::string> result;
  if (!outcome) {
    abandon = true;
    result = tl::unexpected(close_timed_out_text(close));
  } else if (!*outcome) {
    result = tl::unexpected(std::string("runtime error: close task panicked"));
  } else if (!**outcome) {
    result = tl::unexpected((**outcome).error().to_string());
  }
  dispose_runtime(std::move(res.runtime), abandon);
  return result;
}

// ---------------------------------------------------------------------------
// The server objects

namespace {

enum class StateKind { Ready, StartingBackground, RunningForeground, RunningBackground, Stopped };

struct ThreadOutcome {
  std::atomic<bool> done{false};
  bool panicked = false;
  std::optional<std::string> error;
};

struct ServerState {
  StateKind kind = StateKind::Ready;
  std::unique_ptr<ServerResources> resources;  // Ready
  std::thread thread;                          // RunningBackground
  std::shared_ptr<ThreadOutcome> outcome;      // RunningBackground
};

struct ServerCore {
  spaces::EnvContract contract;
  std::string address;
  rpc::ShutdownTrigger trigger;
  std::mutex mutex;
  ServerState state;
  // Fired once the server has stopped serving: by the background thread when it is done,
  // and by every move to Stopped. wait() waits on it.
  exec::CancellationToken finished;
};

// The state mutex is only ever held for a look or a swap, but a thread that
// holds the interpreter lock never waits for it while holding that lock.
std::unique_lock<std::mutex> lock_state(ServerCore& core) {
  std::unique_lock<std::mutex> lk(core.mutex, std::try_to_lock);
  if (!lk.owns_lock()) {
    if (PyGILState_Check()) {
      py::gil_scoped_release release;
      lk.lock();
    } else {
      lk.lock();
    }
  }
  return lk;
}

// Every server object of the process, so that an exiting interpreter can
// stop the ones still running before it finalises.
std::mutex g_live_mutex;
std::vector<std::weak_ptr<ServerCore>> g_live;

void remember(const std::shared_ptr<ServerCore>& core) {
  std::lock_guard lk(g_live_mutex);
  g_live.erase(
      std::remove_if(g_live.begin(), g_live.end(), [](const auto& w) { return w.expired(); }),
      g_live.end());
  g_live.push_back(core);
}

// The error of joining a server thread: "background server thread panicked"
// or "serve failed: {}".
std::optional<std::string> join_thread(std::thread& thread,
                                       const std::shared_ptr<ThreadOutcome>& outcome) {
  if (thread.joinable()) thread.join();
  if (!outcome) return std::nullopt;
  if (outcome->panicked) return std::string("background server thread panicked");
  if (outcome->error) return "serve failed: " + *outcome->error;
  return std::nullopt;
}

// Takes the state out, leaving Stopped; the caller disposes of what it held
// (lock not held).
ServerState take_state(ServerCore& core) {
  auto lk = lock_state(core);
  ServerState old = std::move(core.state);
  core.state = ServerState{};
  core.state.kind = StateKind::Stopped;
  return old;  // the caller has the thread to join; it fires `finished` when done
}

// Waits for a background server's thread to finish its run; with
// `interrupt`, gives up when that fires first. True when it finished.
bool wait_server_thread(ServerCore& core, const exec::CancellationToken* interrupt) {
  if (interrupt == nullptr) return true;  // the join waits
  exec::CancellationToken wake = interrupt->child();
  auto finished = core.finished.on_cancel([wake] { (void)wake.cancel(); });
  if (PyGILState_Check()) {
    py::gil_scoped_release release;
    wake.wait();
  } else {
    wake.wait();
  }
  return core.finished.is_cancelled();
}

// Stops a server whose owner is gone (a dropped object, an exiting
// interpreter): fires the trigger and waits for a background thread, without
// closing a never-served environment. The interpreter lock may be held. With
// `interrupt` the wait for the thread ends when it fires (the thread is left
// to itself); false then.
bool stop_abandoned(ServerCore& core, const char* reason,
                    const exec::CancellationToken* interrupt = nullptr) {
  (void)core.trigger.trigger(reason);
  ServerState old = take_state(core);
  if (old.kind == StateKind::RunningBackground && old.thread.joinable()) {
    if (interpreter_finalising()) {
      old.thread.detach();  // it must not wait for an interpreter lock that will never come
    } else if (!wait_server_thread(core, interrupt)) {
      old.thread.detach();
      return false;
    } else if (PyGILState_Check()) {
      py::gil_scoped_release release;
      old.thread.join();
    } else {
      old.thread.join();
    }
  }
  if (old.resources) {
    // Listener closed, environment released unclosed, runtime stopped.
    if (PyGILState_Check() && !interpreter_finalising()) {
      auto resources = std::move(old.resources);
      std::unique_ptr<exec::Runtime> rt = std::move(resources->runtime);
      resources.reset();
      py::gil_scoped_release release;
      rt.reset();
    } else {
      old.resources.reset();
    }
  }
  return true;
}

// Stops every server still running at interpreter exit; false when
// `interrupt` fired before the background ones had finished.
bool stop_all_servers(const exec::CancellationToken& interrupt) {
  std::vector<std::shared_ptr<ServerCore>> live;
  {
    std::lock_guard lk(g_live_mutex);
    for (auto& w : g_live) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
    g_live.clear();
  }
  for (auto& core : live) {
    // A foreground serve() ends through the trigger on its own thread.
    bool foreground;
    {
      auto lk = lock_state(*core);
      foreground = core->state.kind == StateKind::RunningForeground;
    }
    if (foreground) {
      (void)core->trigger.trigger("interpreter exit");
    } else if (!stop_abandoned(*core, "interpreter exit", &interrupt)) {
      return false;
    }
  }
  return true;
}

// The Python-facing object of both classes (one C++ type per class).
struct PyServerObject {
  std::shared_ptr<ServerCore> core;

  PyServerObject() = default;
  PyServerObject(PyServerObject&&) = default;
  ~PyServerObject() {
    if (core) stop_abandoned(*core, "drop");
  }
};
struct PyLaneServerObject : PyServerObject {};
struct PyVectorServerObject : PyServerObject {};

std::string tcp_address_text(const rpc::TcpBind& bind) {
  if (bind.host.find(':') != std::string::npos)
    return fmt::format("tcp://[{}]:{}", bind.host, bind.port);
  return fmt::format("tcp://{}:{}", bind.host, bind.port);
}

// ---------------------------------------------------------------------------
// Interpreter exit

// The longest close time-out among the servers of this process (5 s unless
// set): how long the exit waits for environment calls still running.
std::atomic<std::int64_t> g_exit_wait_ns{0};

void note_close_timeout(const service::ServeOptions& options) {
  const std::int64_t ns =
      std::chrono::nanoseconds(options.close_timeout.value_or(kDefaultCloseTimeout)).count();
  std::int64_t seen = g_exit_wait_ns.load();
  while (seen < ns && !g_exit_wait_ns.compare_exchange_weak(seen, ns)) {
  }
}

// SIGINT and SIGTERM while the exit waits: either one fires `token()` at
// once. Python's own handlers are put back by stop().
class ExitInterrupt {
 public:
  ExitInterrupt() {
    listener_ = std::shared_ptr<SignalListener>(SignalListener::create(true, kServerLogTarget));
    if (!listener_) return;
    auto thread = exec::spawn_thread("tovrel-exit-sig",
                                     [listener = listener_, token = token_, signal = signal_]() {
                                       const char c = listener->wait();
                                       if (c == 's') return;
                                       signal->store(c);
                                       (void)token.cancel();
                                     });
    if (thread) {
      thread_ = std::move(*thread);
    } else {
      listener_.reset();
    }
  }
  ExitInterrupt(const ExitInterrupt&) = delete;
  ExitInterrupt& operator=(const ExitInterrupt&) = delete;
  ~ExitInterrupt() { stop(); }

  void stop() {
    if (!listener_) return;
    listener_->stop();
    thread_.join();
    listener_.reset();
  }
  const exec::CancellationToken& token() const noexcept { return token_; }
  // "SIGINT" or "SIGTERM" once one came, else null.
  const char* signal_name() const noexcept {
    const char c = signal_->load();
    return c == 'i' ? "SIGINT" : c == 't' ? "SIGTERM" : nullptr;
  }

 private:
  exec::CancellationToken token_;
  std::shared_ptr<std::atomic<char>> signal_ = std::make_shared<std::atomic<char>>('\0');
  std::shared_ptr<SignalListener> listener_;
  std::thread thread_;
};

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
// flushed first, and each call still running is logged. The status is 1:
// the process did not finish its work. Interpreter lock held.
[[noreturn]] void exit_leaving_calls(const char* signal) {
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
// running, then waits for the Python calls of their environments and of
// models still in progress, at most the longest close time-out; SIGINT or
// SIGTERM ends either wait at once. Calls still running then end the
// process here. Model calls whose run was given up on by a second
// interrupt are not waited for: the interpreter finalises beside them (a
// thread it ends there parks, see run_python), after a WARN names them.
void exit_hook() {
  ExitInterrupt interrupt;
  auto wake_gate = interrupt.token().on_cancel([] { PythonGate::interrupt(); });
  client::let_go_of_open_clients();  // their sessions would hold the drains below
  bool done = stop_all_servers(interrupt.token());
  if (done) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(g_exit_wait_ns.load());
    py::gil_scoped_release release;
    // Nothing new enters the interpreter from our threads from here on.
    done = PythonGate::close_and_drain(deadline);
  }
  wake_gate.reset();
  interrupt.stop();
  if (!done) exit_leaving_calls(interrupt.signal_name());
  warn_calls_left_running();  // abandoned ones only
}

void ensure_exit_hook() {
  static bool registered = false;
  if (registered) return;
  py::object atexit = import_module("atexit");
  py::cpp_function hook([]() { exit_hook(); }, py::name("_stop_env_servers"));
  atexit.attr("register")(hook);
  registered = true;
}

std::shared_ptr<ServerCore> construct_server(PyServerEnv env, std::optional<std::string> address,
                                             std::optional<service::ServeOptions> options) {
  log::init_tracing("env_server");
  rpc::ShutdownTrigger trigger;
  spaces::EnvContract contract = env.served_contract();
  auto runtime = exec::Runtime::create();
  if (!runtime)
    raise(PyExc_RuntimeError,
          "failed to create the server's asynchronous runtime: " + runtime.error());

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
    auto removed = service::remove_stale_socket(path);
    if (!removed) {
      const std::string message = removed.error().to_string();
      // A socket a live server answers on stays; binding then reports it.
      if (message.find("already listening") == std::string::npos)
        raise(PyExc_ConnectionError,
              fmt::format("failed to remove stale unix socket '{}': {}", path,
                          std::get<service::Error::Server>(removed.error().kind).message));
    }
    auto bound = service::BoundListener::bind_unix(path);
    if (!bound)
      raise(PyExc_ConnectionError,
            fmt::format("failed to bind unix socket '{}': {}", path, bound.error().message));
    listener.emplace(std::move(*bound));
    text = "unix://" + path;
  } else {
    const auto& tcp = std::get<rpc::TcpBind>(target);
    auto bound = service::BoundListener::bind_tcp(tcp.host, tcp.port);
    if (!bound)
      raise(PyExc_ConnectionError, "failed to bind tcp listener: " + bound.error().message);
    auto local = bound->local_addr();
    if (!local)
      raise(PyExc_RuntimeError, "failed to read bound tcp address: " + local.error().to_string());
    text = tcp_address_text(std::get<rpc::TcpBind>(*local));
    listener.emplace(std::move(*bound));
  }

  auto core = std::make_shared<ServerCore>();
  core->contract = std::move(contract);
  core->address = std::move(text);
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

std::unique_ptr<ServerResources> take_resources(ServerCore& core, const char* caller,
                                                StateKind next) {
  auto lk = lock_state(core);
  switch (core.state.kind) {
    case StateKind::Ready: {
      auto res = std::move(core.state.resources);
      core.state.kind = next;
      return res;
    }
    case StateKind::StartingBackground:
      raise(PyExc_RuntimeError,
            fmt::format("{}() called while server is starting in the background", caller));
    case StateKind::RunningForeground:
      raise(PyExc_RuntimeError, fmt::format("{}() called while server is already running", caller));
    case StateKind::RunningBackground:
      raise(PyExc_RuntimeError,
            fmt::format("{}() called while server is already running in the background", caller));
    case StateKind::Stopped:
      break;
  }
  raise(PyExc_RuntimeError, fmt::format("{}() called after the server has been stopped", caller));
}

void set_stopped(ServerCore& core) {
  auto lk = lock_state(core);
  core.state = ServerState{};
  core.state.kind = StateKind::Stopped;
  lk.unlock();
  core.finished.cancel();
}

py::object do_serve(ServerCore& core) {
  auto res = take_resources(core, "serve", StateKind::RunningForeground);
  tl::expected<void, std::string> result;
  {
    py::gil_scoped_release release;
    try {
      result = run_server(*res, core.address, core.trigger, true);
    } catch (const std::exception& e) {
      result = tl::unexpected(std::string(e.what()));
    }
    dispose_runtime(std::move(res->runtime), false);
    res.reset();
    set_stopped(core);
  }
  if (!result) raise(PyExc_RuntimeError, result.error());
  return py::none();
}

py::object do_start(const std::shared_ptr<ServerCore>& core) {
  auto res = take_resources(*core, "start", StateKind::StartingBackground);
  auto outcome = std::make_shared<ThreadOutcome>();
  auto thread = exec::spawn_thread("tovrel-env-server",
                                   [res = std::move(res), outcome, address = core->address,
                                    trigger = core->trigger, finished = core->finished]() mutable {
                                     try {
                                       auto result = run_server(*res, address, trigger, false);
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
    raise(PyExc_RuntimeError, "failed to spawn server thread: " + thread.error());
  }
  auto lk = lock_state(*core);
  if (core->state.kind == StateKind::StartingBackground) {
    core->state.kind = StateKind::RunningBackground;
    core->state.thread = std::move(*thread);
    core->state.outcome = std::move(outcome);
    return py::none();
  }
  lk.unlock();
  std::optional<std::string> error;
  {
    py::gil_scoped_release release;
    error = join_thread(*thread, outcome);
  }
  if (error) raise(PyExc_RuntimeError, *error);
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
  enum class Outcome { True, False, BeforeStart, Foreground, JoinError };
  Outcome outcome = Outcome::False;
  std::optional<std::string> join_error;
  {
    py::gil_scoped_release release;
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
      // again (another waiter may have taken the thread meanwhile).
      lk.unlock();
      if (!core.finished.wait_until(deadline)) {
        outcome = Outcome::False;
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
      raise(PyExc_RuntimeError, "wait() called before start()");
    case Outcome::Foreground:
      raise(PyExc_RuntimeError, "wait() called while serve() is already running in the foreground");
    case Outcome::JoinError:
      raise(PyExc_RuntimeError, *join_error);
  }
  return py::none();
}

py::object do_shutdown(ServerCore& core) {
  (void)core.trigger.trigger("local shutdown");
  ServerState old = take_state(core);
  std::optional<std::string> error;
  if (old.kind == StateKind::Ready && old.resources) {
    py::gil_scoped_release release;
    auto res = std::move(old.resources);
    const bool is_unix = res->listener.is_unix();
    const std::string path = res->listener.socket_path();
    { service::BoundListener closed = std::move(res->listener); }
    if (is_unix) (void)::unlink(path.c_str());
    auto closed = close_unserved(*res);
    res.reset();
    if (!closed) error = std::move(closed.error());
  } else if (old.kind == StateKind::RunningBackground) {
    py::gil_scoped_release release;
    error = join_thread(old.thread, old.outcome);
  }
  if (error) raise(PyExc_RuntimeError, *error);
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
  PyServerEnv env = build_lane_server_env(envs, c.native_values);
  PyLaneServerObject out;
  out.core = construct_server(std::move(env), std::move(c.address), std::move(c.options));
  return out;
}

PyVectorServerObject make_vector_server(const py::args& args, const py::kwargs& kwargs) {
  CtorArgs c = ctor_args(kVectorServerSig, args, kwargs);
  PyServerEnv env = build_vector_server_env(c.env, c.native_values);
  PyVectorServerObject out;
  out.core = construct_server(std::move(env), std::move(c.address), std::move(c.options));
  return out;
}

template <class Obj, class Cls>
void define_members(Cls& cls) {
  cls.def(
      "address", [](const Obj& s) { return py::str(s.core->address); },
      "address($self)\n--\n\nGet the server address.");
  cls.def_property_readonly(
      "env_contract", [](const Obj& s) { return env_contract_to_py(s.core->contract); },
      "Get the environment contract served by this endpoint.");
  cls.def_property_readonly(
      "spec", [](const Obj& s) { return env_contract_to_py(s.core->contract); },
      "Alias for env_contract.");
  cls.def(
      "serve", [](const Obj& s) { return do_serve(*s.core); },
      "serve($self)\n--\n\n"
      "Start serving (blocking).\nReleases the GIL while running so other Python threads can "
      "execute.");
  cls.def(
      "start", [](const Obj& s) { return do_start(s.core); },
      "start($self)\n--\n\nStart serving on a background thread.");
  cls.def(
      "wait",
      [](const Obj& s, const py::args& args, const py::kwargs& kwargs) {
        return do_wait(*s.core, args, kwargs);
      },
      "wait($self, timeout=None)\n--\n\n"
      "Wait for a background server to stop.\n"
      "Returns True once it has stopped, False when `timeout` seconds passed first.");
  cls.def(
      "shutdown", [](const Obj& s) { return do_shutdown(*s.core); },
      "shutdown($self)\n--\n\nShutdown the server.");
}

constexpr const char* kServerInitDoc =
    "__init__(self, env, address=None, *, options=None, native_values=False)\n--\n\n";

PyObject* g_env_server_type = nullptr;
PyObject* g_vector_server_type = nullptr;

}  // namespace

void guard_exit_for_model_calls() {
  note_close_timeout(service::ServeOptions{});
  ensure_exit_hook();
}

bool register_env_servers(Registry& reg) {
  return register_bindings(reg, [&](py::module_& m) {
    if (g_env_server_type == nullptr) {
      py::class_<PyLaneServerObject> lane_cls(
          m, "PyEnvServer", py::is_final(),
          "PyEnvServer(env, address=None, *, options=None, native_values=False)\n--\n\n"
          "Python wrapper for the Tovrel EnvService server.");
      lane_cls.def(
          py::init([](const py::args& a, const py::kwargs& k) { return make_lane_server(a, k); }),
          kServerInitDoc);
      define_members<PyLaneServerObject>(lane_cls);
      g_env_server_type = lane_cls.release().ptr();

      py::class_<PyVectorServerObject> vec_cls(
          m, "PyVectorEnvServer", py::is_final(),
          "PyVectorEnvServer(env, address=None, *, options=None, native_values=False)\n--\n\n"
          "Serves one Gymnasium vector environment (such as an `AsyncVectorEnv`) as an\n"
          "environment endpoint whose lanes are the vector's sub-environments; every call to\n"
          "the environment is made on one thread of its own.\n\n"
          "`address` is the bind target (`host:port` or a `unix://` socket path; by default\n"
          "127.0.0.1 on a port the system picks), `options` a `ServeOptions`, and\n"
          "`native_values` hands values to the environment as plain Python objects rather\n"
          "than NumPy arrays.");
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
