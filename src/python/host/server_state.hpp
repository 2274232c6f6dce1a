#pragma once
// The states of one environment server object (ready, starting or running in
// the background, running in the foreground, stopped), the moves between
// them, and the registry of live servers that the interpreter's exit stops.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tovrel/exec/cancel.hpp"
#include "tovrel/grpc/lifecycle.hpp"
#include "tovrel/spaces/contract.hpp"

#include "host/py_ref.hpp"
#include "host/serving.hpp"

namespace tovrel::python::host {

enum class StateKind { Ready, StartingBackground, RunningForeground, RunningBackground, Stopped };

struct ThreadOutcome {
  std::atomic<bool> done{false};
  bool panicked = false;
  std::optional<service::Error> error;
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
  // The number its environment's calls carry (`PyServerEnv::server`).
  std::uint64_t env_server = 0;
  // The environment objects its resources hold, for the collector.
  std::shared_ptr<HeldObjects> held;
  rpc::ShutdownTrigger trigger;
  std::mutex mutex;
  ServerState state;
  // Fired once the server has stopped serving: by the background thread when it is done,
  // and by every move to Stopped. wait() waits on it.
  exec::CancellationToken finished;
};

// The state mutex is only ever held for a look or a swap, but a thread that
// holds the interpreter lock never waits for it while holding that lock.
std::unique_lock<std::mutex> lock_state(ServerCore& core);

// Adds a server to those the interpreter's exit stops.
void remember(const std::shared_ptr<ServerCore>& core);

// The error of joining a server thread: "background server thread panicked"
// or "serve failed: {}".
std::optional<service::Error> join_thread(std::thread& thread,
                                          const std::shared_ptr<ThreadOutcome>& outcome);

// Takes the state out, leaving Stopped; the caller disposes of what it held
// (lock not held).
ServerState take_state(ServerCore& core);

// Puts back the background run that a shutdown() took out and stopped
// waiting for (interrupted), leaving it to a later shutdown(), wait() or the
// exit to join. Interpreter lock may be held.
void resume_running(ServerCore& core, ServerState run);

// Keeps a server dropped from inside one of its own environment's calls
// (its trigger fired): its run cannot end before that call returns, so it
// is joined later, once ended, by the next such drop or by the exit's
// stop_all_servers.
void keep_until_exit(std::shared_ptr<ServerCore> core);

// Stops a server whose owner is gone (a dropped object, an exiting
// interpreter): fires the trigger and waits for a background thread, without
// closing a never-served environment. The interpreter lock may be held. With
// `interrupt` the wait for the thread ends when it fires (the thread is left
// to itself); false then. With `failed`, a background run that was joined
// leaves there its error, as wait() would raise it.
bool stop_abandoned(ServerCore& core, const char* reason,
                    const exec::CancellationToken* interrupt = nullptr,
                    std::optional<service::Error>* failed = nullptr);

// Stops every server still running at interpreter exit and waits for their
// runs to finish (a serve() on another thread included: it drains, closes
// its environment and removes its socket file); false when `interrupt` fired
// first. The errors of the background runs joined go to `failures` (a
// serve() raises its own).
bool stop_all_servers(const exec::CancellationToken& interrupt,
                      std::vector<service::Error>& failures);

// Takes the resources of a Ready server for `caller` ("serve", "start"),
// moving it to `next`; RuntimeError naming the caller in any other state.
std::unique_ptr<ServerResources> take_resources(ServerCore& core, const char* caller,
                                                StateKind next);

// Moves to Stopped and fires `finished`.
void set_stopped(ServerCore& core);

}  // namespace tovrel::python::host
