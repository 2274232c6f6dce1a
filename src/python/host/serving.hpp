#pragma once
// The serving run of PyEnvServer and PyVectorEnvServer: what a constructed
// server holds until it serves, the run that serves it until its trigger
// fires and closes it, and await_close_with_timeout, the bounded close it
// ends with.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "tovrel/core/bound.hpp"
#include "tovrel/core/error.hpp"
#include "tovrel/core/serve_options.hpp"
#include "tovrel/exec/cancel.hpp"
#include "tovrel/exec/oneshot.hpp"
#include "tovrel/exec/runtime.hpp"
#include "tovrel/grpc/lifecycle.hpp"

#include "host/py_environment.hpp"

namespace tovrel::python::host {

inline constexpr std::string_view kServerLogTarget = "_tovrel::server::py_env_server";
inline constexpr std::chrono::seconds kDefaultDrainTimeout{5};
inline constexpr std::chrono::seconds kDefaultCloseTimeout{5};

// How a bounded wait for a close ended without the close's outcome: its
// time-out elapsed, or `give_up` was cancelled.
enum class Elapsed : std::uint8_t { TimedOut, GivenUp };

// Waits for a pending close. Without a time-out it waits for the outcome;
// with one, at most that long; and no longer than until `give_up`, when
// given, is cancelled, or `interrupted`, when given and asked every 100 ms,
// says true. A wait that ends without the outcome abandons the close (the
// receiver dropped) and says why. A sender dropped unanswered is reported
// as `closed`.
template <class T>
tl::expected<exec::RecvResult<T>, Elapsed> await_close_with_timeout(
    std::optional<std::chrono::nanoseconds> timeout, exec::OneShotReceiver<T> close,
    const exec::CancellationToken* give_up = nullptr,
    const std::function<bool()>& interrupted = {}) {
  const exec::Deadline until =
      timeout ? exec::deadline_after(std::chrono::duration_cast<exec::Duration>(*timeout))
              : exec::kNoDeadline;
  constexpr auto kAskEvery =
      std::chrono::duration_cast<exec::Duration>(std::chrono::milliseconds(100));
  while (true) {
    const exec::Deadline slice =
        interrupted ? std::min(until, exec::Clock::now() + kAskEvery) : until;
    auto r = give_up != nullptr ? close.recv_until(slice, *give_up) : close.recv_until(slice);
    if (!r && r.error() == exec::RecvError::Cancelled) return tl::unexpected(Elapsed::GivenUp);
    if (r || r.error() != exec::RecvError::Timeout) return r;
    if (!interrupted || exec::Clock::now() >= until) return tl::unexpected(Elapsed::TimedOut);
    if (interrupted()) return tl::unexpected(Elapsed::GivenUp);
  }
}

// "close timed out after {}ms" with the time-out in whole milliseconds.
std::string close_timed_out_text(std::chrono::nanoseconds timeout);

// What a constructed server holds until it serves.
struct ServerResources {
  PyServerEnv env;
  std::unique_ptr<exec::Runtime> runtime;
  service::BoundListener listener;
  service::ServeOptions options;
};

// How a serving run handles SIGINT and SIGTERM.
enum class RunSignals {
  kNone,        // left alone (a background run)
  kMainThread,  // they stop serving; a later one ends the drain
  kOtherThread  // as kMainThread, and passed on to Python's handlers too
};

// The serving run: announce, arm signal handling (`signals`), build the
// adapter, serve until the trigger fires, drain (5 s unless set), remove a
// Unix socket file, close the environment (5 s unless set). Success or one
// error (Internal, with the failure's text). With kMainThread, Python's
// handlers run once the run watches the signals, for those noted before: an
// exception one raises fires the trigger ("sigint") and goes to
// `interrupted`, which the caller raises instead of the result.
tl::expected<void, service::Error> run_server(
    ServerResources& resources, const std::string& address, const rpc::ShutdownTrigger& trigger,
    RunSignals signals, std::optional<py::error_already_set>* interrupted = nullptr);

// Drops a runtime; one whose pool still runs an abandoned close is handed to
// a thread of its own, so that nobody waits for that close.
void dispose_runtime(std::unique_ptr<exec::Runtime> runtime, bool abandon);

// Closes the environment of a server that never served, within the close
// time-out (5 s unless set), on the server's runtime. `interrupted`, when
// given, is asked every 100 ms while the close runs: true gives up the wait
// (the close finishes in the background) and the result is success; the
// caller reports why it gave up.
tl::expected<void, service::Error> close_unserved(ServerResources& resources,
                                                  const std::function<bool()>& interrupted = {});

}  // namespace tovrel::python::host
