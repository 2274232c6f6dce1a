#include "host/server_state.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "errors.hpp"
#include "host/py_environment.hpp"

namespace tovrel::python::host {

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

namespace {

// Every server object of the process, so that an exiting interpreter can
// stop the ones still running before it finalises.
std::mutex g_live_mutex;
std::vector<std::weak_ptr<ServerCore>> g_live;
// Servers dropped from inside their own environment's calls, kept until their
// run has ended and been joined (by a later drop of another one, or the exit).
std::vector<std::shared_ptr<ServerCore>> g_orphans;

// Joins a background thread whose run has ended; false while it runs.
bool reap_if_done(ServerCore& core) {
  auto lk = lock_state(core);
  if (core.state.kind == StateKind::RunningBackground && core.state.outcome &&
      !core.state.outcome->done.load(std::memory_order_acquire))
    return false;
  std::thread thread = std::move(core.state.thread);
  core.state = ServerState{};
  core.state.kind = StateKind::Stopped;
  lk.unlock();
  if (thread.joinable()) thread.join();
  return true;
}

// Leaves the thread of a server no one will join any more to itself.
void let_go(ServerCore& core) {
  ServerState old = take_state(core);
  if (old.thread.joinable()) old.thread.detach();
}

}  // namespace

void keep_until_exit(std::shared_ptr<ServerCore> core) {
  std::lock_guard lk(g_live_mutex);
  g_orphans.erase(std::remove_if(g_orphans.begin(), g_orphans.end(),
                                 [](const auto& c) { return reap_if_done(*c); }),
                  g_orphans.end());
  g_orphans.push_back(std::move(core));
}

void remember(const std::shared_ptr<ServerCore>& core) {
  std::lock_guard lk(g_live_mutex);
  g_live.erase(
      std::remove_if(g_live.begin(), g_live.end(), [](const auto& w) { return w.expired(); }),
      g_live.end());
  g_live.push_back(core);
}

namespace {

// The error of a background run that has ended (its thread joined).
std::optional<service::Error> run_error(const std::shared_ptr<ThreadOutcome>& outcome) {
  if (!outcome) return std::nullopt;
  if (outcome->panicked) return service::Error::internal("background server thread panicked");
  if (outcome->error)
    return service::Error::internal("serve failed: " + to_py_err(*outcome->error).message);
  return std::nullopt;
}

}  // namespace

std::optional<service::Error> join_thread(std::thread& thread,
                                          const std::shared_ptr<ThreadOutcome>& outcome) {
  if (thread.joinable()) thread.join();
  return run_error(outcome);
}

ServerState take_state(ServerCore& core) {
  auto lk = lock_state(core);
  ServerState old = std::move(core.state);
  core.state = ServerState{};
  core.state.kind = StateKind::Stopped;
  return old;  // the caller has the thread to join; it fires `finished` when done
}

void resume_running(ServerCore& core, ServerState run) {
  auto lk = lock_state(core);
  // Nothing leaves Stopped, so the state is still the one take_state() left.
  core.state = std::move(run);
}

namespace {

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

}  // namespace

bool stop_abandoned(ServerCore& core, const char* reason, const exec::CancellationToken* interrupt,
                    std::optional<service::Error>* failed) {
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
    if (failed != nullptr && !old.thread.joinable()) *failed = run_error(old.outcome);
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

bool stop_all_servers(const exec::CancellationToken& interrupt,
                      std::vector<service::Error>& failures) {
  std::vector<std::shared_ptr<ServerCore>> live;
  std::vector<std::shared_ptr<ServerCore>> orphans;
  {
    std::lock_guard lk(g_live_mutex);
    for (auto& w : g_live) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
    g_live.clear();
    orphans.swap(g_orphans);
  }
  // The exit stops the orphans like the others; one it does not wait for is
  // left to itself when its last owner goes.
  struct LetGo {
    std::vector<std::shared_ptr<ServerCore>>& orphans;
    ~LetGo() {
      for (auto& core : orphans) let_go(*core);
    }
  } let_go_orphans{orphans};
  std::vector<std::shared_ptr<ServerCore>> foreground;
  for (auto& core : live) {
    bool serving;
    {
      auto lk = lock_state(*core);
      serving = core->state.kind == StateKind::RunningForeground;
    }
    if (serving) {
      // A serve() on another thread ends through the trigger on its own
      // thread; the exit waits for it below, all of them stopping at once.
      (void)core->trigger.trigger("interpreter exit");
      foreground.push_back(std::move(core));
    } else {
      std::optional<service::Error> failed;
      if (!stop_abandoned(*core, "interpreter exit", &interrupt, &failed)) return false;
      if (failed) failures.push_back(std::move(*failed));
    }
  }
  for (auto& core : foreground) {
    if (!wait_server_thread(*core, &interrupt)) return false;
  }
  return true;
}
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
      raise_core_error(service::Error::internal(
          fmt::format("{}() called while server is starting in the background", caller)));
    case StateKind::RunningForeground:
      raise_core_error(service::Error::internal(
          fmt::format("{}() called while server is already running", caller)));
    case StateKind::RunningBackground:
      raise_core_error(service::Error::internal(
          fmt::format("{}() called while server is already running in the background", caller)));
    case StateKind::Stopped:
      break;
  }
  raise_core_error(service::Error::internal(
      fmt::format("{}() called after the server has been stopped", caller)));
}

void set_stopped(ServerCore& core) {
  auto lk = lock_state(core);
  core.state = ServerState{};
  core.state.kind = StateKind::Stopped;
  lk.unlock();
  core.finished.cancel();
}

}  // namespace tovrel::python::host
