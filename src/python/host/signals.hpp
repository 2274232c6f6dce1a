#pragma once
// SIGINT and SIGTERM of a server that serves in the foreground: while a
// serving run watches them, a signal fires the run's shutdown trigger (the
// reasons "sigint" and "sigterm") instead of ending the process, so the run
// drains, closes what it serves and removes its Unix socket file; a signal
// that comes once the trigger has fired ends the drain. A run served from a
// thread other than the main one also passes its signals on to the handler
// it replaced (Python's), unless a run on the main thread watches them too:
// Python acts on signals in the main thread, which is where the user waits.
// The handlers replaced are put back when the last run stops watching.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>

#include "tovrel/exec/cancel.hpp"
#include "tovrel/exec/oneshot.hpp"
#include "tovrel/exec/runtime.hpp"
#include "tovrel/grpc/lifecycle.hpp"

namespace tovrel::python::host {

// One watcher's interest in the signals: installs the handlers for the first
// watcher of each signal and puts back the replaced ones after the last.
class SignalListener {
 public:
  // Watches SIGTERM, and SIGINT with `sigint` (when SIGINT cannot be watched,
  // the first wait ends at once with it). With `pass_on` the signals also go
  // on to the handlers replaced, while no listener without it watches them.
  // Nothing when the handlers cannot be installed (logged under `log_target`
  // as "install SIGTERM handler").
  static std::unique_ptr<SignalListener> create(bool sigint, bool pass_on,
                                                std::string_view log_target);
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;
  ~SignalListener();

  // Waits for a signal or stop(): 'i' (SIGINT), 't' (SIGTERM) or 's'.
  char wait() const;
  void stop() const;

 private:
  SignalListener(int read_fd, int write_fd, std::size_t slot, unsigned signals, bool pass_on)
      : read_fd_(read_fd), write_fd_(write_fd), slot_(slot), signals_(signals), pass_on_(pass_on) {}
  int read_fd_;
  int write_fd_;
  std::size_t slot_;
  unsigned signals_;
  bool pass_on_;
};

// For the tests: the next listener created raises `sig` on the creating
// thread as soon as its handlers are installed, the earliest a signal can
// reach them.
void raise_when_next_watched_for_testing(int sig);

// What a signal task watches and says; the texts are static.
struct SignalWatch {
  // Also SIGINT; without it SIGINT stays with Python's own handler.
  bool sigint = true;
  // The target of the task's log events.
  std::string_view log_target;
  // The INFO message of a SIGTERM.
  std::string_view sigterm_message;
  // Serving from a thread other than the main one: the signals go on to
  // Python's handlers as well (SignalListener::create).
  bool pass_on = false;
};

// The signal task of one foreground run, waiting on the runtime's blocking
// pool: the first signal it watches fires the trigger; a signal that finds
// the trigger fired (a second one, or the first after another stop) cancels
// `hurry`, which the run answers by ending its drain, and one that finds
// `hurry` cancelled too cancels `leave` (the run stops waiting for what is
// left, its close). stop() ends the task and puts the replaced handlers back.
class SignalTask {
 public:
  // Nothing when the handlers cannot be installed (logged as "install SIGTERM
  // handler"); the run then serves without them.
  static std::unique_ptr<SignalTask> spawn(const rpc::ShutdownTrigger& trigger,
                                           const exec::RuntimeHandle& runtime, SignalWatch watch,
                                           exec::CancellationToken hurry,
                                           exec::CancellationToken leave = {});
  ~SignalTask();

  // Ends the task (when no signal came) and restores the replaced handlers.
  void stop();

 private:
  explicit SignalTask(std::shared_ptr<SignalListener> listener);
  std::shared_ptr<SignalListener> listener_;
  exec::OneShotReceiver<std::monostate> done_;
};

// Whether the calling thread is the one Python runs signal handlers in (the
// main thread of the main interpreter). Call with the interpreter lock held,
// before taking anything a raise would leave behind: on the main thread it
// runs the handlers of signals noted before it, and raises (as
// py::error_already_set) what one of them raised.
bool on_python_main_thread();

// SIGINT and SIGTERM while the interpreter's exit waits: either one fires
// `token()` at once. Python's own handlers are put back by stop(). A failure
// to install the handlers is logged under `log_target`; the exit then waits
// without them.
class ExitInterrupt {
 public:
  explicit ExitInterrupt(std::string_view log_target);
  ExitInterrupt(const ExitInterrupt&) = delete;
  ExitInterrupt& operator=(const ExitInterrupt&) = delete;
  ~ExitInterrupt() { stop(); }

  void stop();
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

}  // namespace tovrel::python::host
