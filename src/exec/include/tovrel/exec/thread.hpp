#pragma once
// Named threads. The OS name is cut to 15 bytes (the Linux limit); the full
// name stays available to the logger through current_thread_name().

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

namespace detail {
// The failure armed by fail_next_spawn_for_testing() for `name`, taken.
std::optional<Error> take_spawn_failure(std::string_view name);
}  // namespace detail

// Starts a joinable std::thread that names itself `name` and runs f.
// Fails (with the OS error text) when the thread cannot be started.
template <class F>
tl::expected<std::thread, Error> spawn_thread(std::string name, F&& f) {
  if (auto refused = detail::take_spawn_failure(name)) return tl::unexpected(std::move(*refused));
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
