#pragma once
// SIGINT and SIGTERM of a server that serves in the foreground: while a
// serving run watches them, a signal fires the run's shutdown trigger (the
// reasons "sigint" and "sigterm") instead of ending the process, so the run
// drains, closes what it serves and removes its Unix socket file. The
// handlers replaced are put back when the last run stops watching.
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
  // the first wait ends at once with it). Nothing when the handlers cannot be
  // installed (logged under `log_target` as "install SIGTERM handler").
  static std::unique_ptr<SignalListener> create(bool sigint, std::string_view log_target);
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;
  ~SignalListener();

  // Waits for a signal or stop(): 'i' (SIGINT), 't' (SIGTERM) or 's'.
  char wait() const;
  void stop() const;

 private:
  SignalListener(int read_fd, int write_fd, std::size_t slot, unsigned signals)
      : read_fd_(read_fd), write_fd_(write_fd), slot_(slot), signals_(signals) {}
  int read_fd_;
  int write_fd_;
  std::size_t slot_;
  unsigned signals_;
};

// What a signal task watches and says; the texts are static.
struct SignalWatch {
  // Also SIGINT; without it SIGINT stays with Python's own handler.
  bool sigint = true;
  // The target of the task's log events.
  std::string_view log_target;
  // The INFO message of a SIGTERM.
  std::string_view sigterm_message;
};

// The signal task of one foreground run, waiting on the runtime's blocking
// pool: the first signal it watches fires the trigger; stop() ends the task
// and puts the replaced handlers back.
class SignalTask {
 public:
  // Nothing when the handlers cannot be installed (logged as "install SIGTERM
  // handler"); the run then serves without them.
  static std::unique_ptr<SignalTask> spawn(const rpc::ShutdownTrigger& trigger,
                                           const exec::RuntimeHandle& runtime, SignalWatch watch);
  ~SignalTask();

  // Ends the task (when no signal came) and restores the replaced handlers.
  void stop();

 private:
  explicit SignalTask(std::shared_ptr<SignalListener> listener);
  std::shared_ptr<SignalListener> listener_;
  exec::OneShotReceiver<std::monostate> done_;
};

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
