#include "tovrel/exec/thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "tovrel/base/utf8.hpp"
#include "tovrel/exec/detail/inline_runner.hpp"

namespace tovrel::exec {
namespace {

thread_local std::string tl_name;
thread_local bool tl_named = false;

constexpr std::size_t kOsNameMax = 15;  // Linux: 16 bytes with the terminating zero

// The spawn failure a test armed: looked at without the lock until one is.
std::atomic<bool> g_failure_armed{false};
std::mutex g_failure_mutex;
std::string g_failure_name;
std::string g_failure_message;

std::atomic<pid_t> g_threads_started_in{0};
std::atomic<bool> g_forked_after_threads{false};

// In the child of a fork(): the threads stayed behind. Fork handlers run only for fork()
// itself, so a child that execs (posix_spawn, vfork) never gets here, and one that does
// inherits the flag from a forked parent.
void on_fork_child() noexcept {
  if (g_threads_started_in.load(std::memory_order_relaxed) != 0)
    g_forked_after_threads.store(true, std::memory_order_relaxed);
}

}  // namespace

pid_t threads_started_in() noexcept { return g_threads_started_in.load(std::memory_order_acquire); }

bool forked_after_threads() noexcept {
  return g_forked_after_threads.load(std::memory_order_relaxed);
}

void fail_next_spawn_for_testing(std::string name, std::string message) {
  std::lock_guard lk(g_failure_mutex);
  g_failure_name = std::move(name);
  g_failure_message = std::move(message);
  g_failure_armed.store(true, std::memory_order_release);
}

namespace detail {
std::optional<Error> take_spawn_failure(std::string_view name) {
  if (!g_failure_armed.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lk(g_failure_mutex);
  if (!g_failure_armed.load(std::memory_order_relaxed) || name != g_failure_name)
    return std::nullopt;
  g_failure_armed.store(false, std::memory_order_relaxed);
  return Error{std::move(g_failure_message)};
}

void note_thread_start() noexcept {
  if (g_threads_started_in.load(std::memory_order_acquire) != 0) return;
  static std::once_flag once;
  std::call_once(once, [] {
    ::pthread_atfork(nullptr, nullptr, on_fork_child);
    g_threads_started_in.store(::getpid(), std::memory_order_release);
  });
}
}  // namespace detail

std::string os_thread_name(std::string_view name) {
  if (name.size() <= kOsNameMax) return std::string(name);
  // A cut that does not split a character.
  return std::string(name.substr(0, base::utf8_floor(name, kOsNameMax)));
}

void set_current_thread_name(std::string_view name) {
  tl_name.assign(name);
  tl_named = true;
  const std::string os = os_thread_name(name);
  pthread_setname_np(pthread_self(), os.c_str());
}

const std::string& current_thread_name() {
  if (!tl_named) {
    char buf[32] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) tl_name = buf;
    tl_named = true;
  }
  return tl_name;
}

namespace detail {
InlineRunner& inline_runner() noexcept {
  thread_local InlineRunner runner;
  return runner;
}
}  // namespace detail

}  // namespace tovrel::exec
