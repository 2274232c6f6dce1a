#include "host/signals.hpp"

#include <Python.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include <pybind11/pybind11.h>

#include "tovrel/exec/thread.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/viewer/terminal.hpp"

namespace tovrel::python::host {

namespace py = pybind11;

namespace {

// The handlers write one byte per signal ('i' or 't') into the pipe of every
// run that watches that signal; each run's task takes the first byte.
constexpr unsigned kIntBit = 1;
constexpr unsigned kTermBit = 2;
constexpr std::size_t kSignalSlots = 16;

struct Slot {
  std::atomic<int> fd_plus_one{0};  // the pipe's write end plus one; 0: empty
  std::atomic<unsigned> signals{0};
};
Slot g_slots[kSignalSlots];

// One watched signal: how many runs watch it, how many of those keep it to
// themselves (the others pass it on), and the handler replaced when the
// first one began.
struct Watched {
  int number;
  int users = 0;
  std::atomic<int> keepers{0};
  // Signals this handler sent on to the main thread that have not reached it yet.
  std::atomic<int> forwarded{0};
  struct sigaction replaced {};
};
std::mutex g_mutex;
Watched g_int{SIGINT};
Watched g_term{SIGTERM};

// The interpreter's main thread, once known (on_python_main_thread): where a
// signal passed on to Python must land, since only there does it end a
// blocking call (a read, a lock's wait) for Python to act on it.
std::atomic<pthread_t> g_main_thread{};
std::atomic<bool> g_main_known{false};

// raise_when_next_watched_for_testing: the signal, or 0.
std::atomic<int> g_raise_when_watched{0};

// Python's handler for `w` (a default or ignoring disposition is not called:
// the servers stop instead of the process; nor is the terminal view's stand-in
// for the default).
void pass_on(const Watched& w, int sig, siginfo_t* info, void* context) {
  if (viewer::terminal::stands_in_for_default(w.replaced)) return;
  if ((w.replaced.sa_flags & SA_SIGINFO) != 0) {
    if (w.replaced.sa_sigaction != nullptr) w.replaced.sa_sigaction(sig, info, context);
  } else if (w.replaced.sa_handler != SIG_DFL && w.replaced.sa_handler != SIG_IGN) {
    w.replaced.sa_handler(sig);
  }
}

extern "C" void on_shutdown_signal(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  Watched& w = sig == SIGINT ? g_int : g_term;
  const bool main_known = g_main_known.load();
  const bool on_main = main_known && ::pthread_equal(::pthread_self(), g_main_thread.load()) != 0;
  // A signal this handler sent on from another thread: the runs have had it.
  if (on_main && w.forwarded.load() > 0) {
    w.forwarded.fetch_sub(1);
    if (w.keepers.load() == 0) pass_on(w, sig, info, context);
    errno = saved;
    return;
  }
  const unsigned bit = sig == SIGINT ? kIntBit : kTermBit;
  const char c = sig == SIGINT ? 'i' : 't';
  for (auto& slot : g_slots) {
    const int fd = slot.fd_plus_one.load() - 1;
    if (fd >= 0 && (slot.signals.load() & bit) != 0) (void)!::write(fd, &c, 1);
  }
  // Only runs off the main thread watch it: the replaced handler (Python's)
  // gets it too, on the main thread. The kernel may hand a process's signal
  // to any of its threads; on another one Python would note it but the main
  // thread would stay in a blocking call, so it is sent on to the main thread.
  if (w.keepers.load() == 0) {
    if (main_known && !on_main) {
      w.forwarded.fetch_add(1);
      if (::pthread_kill(g_main_thread.load(), sig) == 0) {
        errno = saved;
        return;
      }
      w.forwarded.fetch_sub(1);
    }
    pass_on(w, sig, info, context);
  }
  errno = saved;
}

// Our handler for `w`. While it passes the signal on, it keeps the replaced
// handler's SA_RESTART (Python's has none: a blocking read of the main
// thread must end with EINTR for Python to act on the signal); while a run
// keeps it, interrupted calls are restarted.
bool install(Watched& w) {
  struct sigaction sa {};
  sa.sa_sigaction = on_shutdown_signal;
  sigemptyset(&sa.sa_mask);
  const int restart = w.keepers.load() > 0 ? SA_RESTART : (w.replaced.sa_flags & SA_RESTART);
  sa.sa_flags = SA_SIGINFO | restart;
  return ::sigaction(w.number, &sa, nullptr) == 0;
}

// Installs the handler for the first user; false (errno set) when it cannot.
bool watch(Watched& w, bool pass_on) {
  if (w.users == 0) {
    if (::sigaction(w.number, nullptr, &w.replaced) != 0) return false;
    // Counted before the handler can run.
    if (!pass_on) w.keepers.fetch_add(1);
    if (!install(w)) {
      if (!pass_on) w.keepers.fetch_sub(1);
      return false;
    }
  } else if (!pass_on && w.keepers.fetch_add(1) == 0) {
    (void)install(w);  // it keeps the signal now
  }
  ++w.users;
  return true;
}

void unwatch(Watched& w, bool pass_on) {
  const bool last_keeper = !pass_on && w.keepers.fetch_sub(1) == 1;
  if (--w.users == 0) {
    ::sigaction(w.number, &w.replaced, nullptr);
  } else if (last_keeper) {
    (void)install(w);  // passed on from now
  }
}

}  // namespace

std::unique_ptr<SignalListener> SignalListener::create(bool sigint, bool pass_on,
                                                       std::string_view target) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    TOVREL_ERROR(target, "install SIGTERM handler",
                 log::kv("error", std::string(std::strerror(errno))));
    return nullptr;
  }
  auto refuse = [&](std::string error) {
    ::close(fds[0]);
    ::close(fds[1]);
    TOVREL_ERROR(target, "install SIGTERM handler", log::kv("error", std::move(error)));
    return nullptr;
  };
  std::lock_guard lk(g_mutex);
  std::size_t slot = kSignalSlots;
  for (std::size_t i = 0; i < kSignalSlots; ++i) {
    if (g_slots[i].fd_plus_one.load() == 0) {
      slot = i;
      break;
    }
  }
  if (slot == kSignalSlots) return refuse("too many servers handle signals at once");
  // The slot is filled before the handlers are installed: a handler that keeps the signal
  // for the runs writes only to the pipes it finds, so a signal that came the moment it was
  // in place would otherwise be taken from Python and given to nobody.
  unsigned signals = sigint ? kTermBit | kIntBit : kTermBit;
  g_slots[slot].signals.store(signals);
  g_slots[slot].fd_plus_one.store(fds[1] + 1);
  if (!watch(g_term, pass_on)) {
    const int error = errno;
    g_slots[slot].fd_plus_one.store(0);
    g_slots[slot].signals.store(0);
    return refuse(std::strerror(error));
  }
  if (sigint && !watch(g_int, pass_on)) {
    // SIGINT cannot be watched (so no handler of ours has it to write): the wait ends at
    // once, as with a SIGINT.
    signals = kTermBit;
    g_slots[slot].signals.store(signals);
    const char c = 'i';
    (void)!::write(fds[1], &c, 1);
  }
  if (const int sig = g_raise_when_watched.exchange(0); sig != 0) (void)::raise(sig);
  return std::unique_ptr<SignalListener>(
      new SignalListener(fds[0], fds[1], slot, signals, pass_on));
}

SignalListener::~SignalListener() {
  {
    std::lock_guard lk(g_mutex);
    g_slots[slot_].fd_plus_one.store(0);
    g_slots[slot_].signals.store(0);
    unwatch(g_term, pass_on_);
    if ((signals_ & kIntBit) != 0) unwatch(g_int, pass_on_);
  }
  ::close(read_fd_);
  ::close(write_fd_);
}

char SignalListener::wait() const {
  char c = 's';
  while (true) {
    const ssize_t n = ::read(read_fd_, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return 's';
  }
}

void SignalListener::stop() const {
  const char c = 's';
  (void)!::write(write_fd_, &c, 1);
}

void raise_when_next_watched_for_testing(int sig) { g_raise_when_watched.store(sig); }

bool on_python_main_thread() {
  if (PyThreadState_GetInterpreter(PyThreadState_Get()) != PyInterpreterState_Main()) return false;
  PyObject* threading = PyImport_ImportModule("threading");
  PyObject* main = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
  PyObject* ident = main ? PyObject_GetAttrString(main, "ident") : nullptr;
  // The Python code above runs the handlers of signals noted before this call (on the main
  // thread): what one raised, a KeyboardInterrupt above all, is the caller's to raise.
  if (ident == nullptr) {
    Py_XDECREF(main);
    Py_XDECREF(threading);
    throw py::error_already_set();
  }
  bool is_main = true;  // what could not be asked keeps the signals here
  if (ident != nullptr) {
    const unsigned long value = PyLong_AsUnsignedLong(ident);
    if (!PyErr_Occurred()) {
      is_main = value == PyThread_get_thread_ident();
      // The interpreter's thread identifiers are the threads' pthread_t.
      g_main_thread.store(static_cast<pthread_t>(value));
      g_main_known.store(true);
    }
  }
  PyErr_Clear();
  Py_XDECREF(ident);
  Py_XDECREF(main);
  Py_XDECREF(threading);
  return is_main;
}

SignalTask::SignalTask(std::shared_ptr<SignalListener> listener) : listener_(std::move(listener)) {}

SignalTask::~SignalTask() {
  if (listener_) stop();
}

std::unique_ptr<SignalTask> SignalTask::spawn(const rpc::ShutdownTrigger& trigger,
                                              const exec::RuntimeHandle& runtime, SignalWatch watch,
                                              exec::CancellationToken hurry,
                                              exec::CancellationToken leave) {
  auto listener = std::shared_ptr<SignalListener>(
      SignalListener::create(watch.sigint, watch.pass_on, watch.log_target));
  if (!listener) return nullptr;
  auto task = std::unique_ptr<SignalTask>(new SignalTask(listener));
  task->done_ = runtime.submit_blocking([listener, trigger, watch, hurry, leave]() {
    for (;;) {
      const char c = listener->wait();
      if (c != 'i' && c != 't') return;
      const auto pid = log::kv("pid", static_cast<std::int64_t>(::getpid()));
      if (trigger.is_fired()) {
        // Serving already stops: this one ends the drain.
        if (!hurry.is_cancelled()) {
          TOVREL_INFO(watch.log_target,
                      c == 'i' ? "SIGINT while stopping; cancelling the calls still open"
                               : "SIGTERM while stopping; cancelling the calls still open",
                      pid);
          (void)hurry.cancel();
        } else if (!leave.is_cancelled()) {
          TOVREL_INFO(watch.log_target,
                      c == 'i' ? "SIGINT while stopping; no longer waiting for the close"
                               : "SIGTERM while stopping; no longer waiting for the close",
                      pid);
          (void)leave.cancel();
        }
      } else if (c == 'i') {
        TOVREL_INFO(watch.log_target, "shutdown requested via SIGINT", pid);
        (void)trigger.trigger("sigint");
      } else {
        TOVREL_INFO(watch.log_target, watch.sigterm_message, pid);
        (void)trigger.trigger("sigterm");
      }
    }
  });
  return task;
}

void SignalTask::stop() {
  if (!listener_) return;
  listener_->stop();
  (void)done_.recv();
  listener_.reset();
}

ExitInterrupt::ExitInterrupt(std::string_view log_target) {
  listener_ = std::shared_ptr<SignalListener>(SignalListener::create(true, false, log_target));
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

void ExitInterrupt::stop() {
  if (!listener_) return;
  listener_->stop();
  thread_.join();
  listener_.reset();
}

}  // namespace tovrel::python::host
