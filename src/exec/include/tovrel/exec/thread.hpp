#pragma once
// Named threads. The OS name is cut to 15 bytes (the Linux limit); the full
// name stays available to the logger through current_thread_name().

#include <sys/types.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "tovrel/exec/errors.hpp"

namespace tovrel::exec {

// Names the calling thread: the OS name gets at most 15 bytes (cut on a UTF-8
// character boundary), current_thread_name() returns the full name.
void set_current_thread_name(std::string_view name);

// The full name given by set_current_thread_name, or the OS name of a thread
// that was never named here (such as the main thread).
const std::string& current_thread_name();

// The OS form of a name: at most 15 bytes, cut on a character boundary.
std::string os_thread_name(std::string_view name);

// For tests only: the next spawn_thread() of a thread named `name` fails
// with `message`, as when the system has no thread to give (once; a later
// call replaces an armed failure that no spawn took yet).
void fail_next_spawn_for_testing(std::string name, std::string message);

// The process in which spawn_thread() first started a thread, 0 while none has started.
pid_t threads_started_in() noexcept;

// Whether this process was forked (fork() without exec) from one in which spawn_thread() had
// started threads, or from such a fork. Those threads (the runtimes, the servers' and clients'
// gRPC polling) stay with the process that started them, and the sockets they serve are shared
// with it: nothing that relies on them may run here, nor close what they hold.
bool forked_after_threads() noexcept;

namespace detail {
// The failure armed by fail_next_spawn_for_testing() for `name`, taken.
std::optional<Error> take_spawn_failure(std::string_view name);
// Notes that this process starts threads (the first call records the process).
void note_thread_start() noexcept;
}  // namespace detail

// Starts a joinable std::thread that names itself `name` and runs f.
// Fails (with the OS error text) when the thread cannot be started.
template <class F>
tl::expected<std::thread, Error> spawn_thread(std::string name, F&& f) {
  if (auto refused = detail::take_spawn_failure(name)) return tl::unexpected(std::move(*refused));
  detail::note_thread_start();
  try {
    return std::thread(
        [name = std::move(name), fn = std::decay_t<F>(std::forward<F>(f))]() mutable {
          set_current_thread_name(name);
          std::move(fn)();
        });
  } catch (const std::exception& e) {
    return tl::unexpected(Error{e.what()});
  }
}

}  // namespace tovrel::exec
