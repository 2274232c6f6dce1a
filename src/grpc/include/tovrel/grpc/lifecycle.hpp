#pragma once
// How every served endpoint (an environment server or a model server) stops:
// the shutdown trigger whose first reason wins, the remote-shutdown opt-in
// through TOVREL_ALLOW_REMOTE_SHUTDOWN, and idle shutdown (a watcher that
// fires the trigger after a stretch without an active session).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tovrel/exec/cancel.hpp"
#include "tovrel/exec/channel.hpp"
#include "tovrel/exec/runtime.hpp"
#include "tovrel/grpc/serve_options.hpp"

namespace tovrel::rpc {

inline constexpr std::string_view kLifecycleLogTarget = "tovrel_grpc::lifecycle";
inline constexpr const char* kAllowRemoteShutdownVar = "TOVREL_ALLOW_REMOTE_SHUTDOWN";

// Options that already allow remote shutdown stay allowed. Otherwise the
// variable's value `raw` (none when unset) allows it when it is valid UTF-8
// and, with white space trimmed from both ends, is "1" or "true" in any
// letter case.
ServeOptions apply_remote_shutdown_opt_in(ServeOptions options,
                                          std::optional<std::string_view> raw);

// The current value of TOVREL_ALLOW_REMOTE_SHUTDOWN, none when unset.
std::optional<std::string> remote_shutdown_env_value();

// A one-shot stop signal shared by all its copies. The first trigger() fires
// it and stores its reason; later calls change nothing and return false.
// Safe to fire from any thread.
class ShutdownTrigger {
 public:
  ShutdownTrigger();

  // True for the call that fired the trigger, false for every later one
  // (whose reason is dropped).
  bool trigger(std::string reason) const;

  bool is_fired() const noexcept;
  // The reason of the call that fired it; none while armed.
  std::optional<std::string> reason() const;

  // Blocks until the trigger fires or the deadline passes; true when fired.
  bool wait_until(exec::Deadline deadline) const;
  void wait() const { (void)wait_until(exec::kNoDeadline); }

  // Cancelled exactly when the trigger fires (after the reason is stored).
  const exec::CancellationToken& token() const noexcept;

  friend bool operator==(const ShutdownTrigger& a, const ShutdownTrigger& b) noexcept {
    return a.s_ == b.s_;
  }

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Events of idle shutdown: a session began, a session ended.
enum class IdleActivity : std::uint8_t { Started, Finished };
using IdleSender = exec::Sender<IdleActivity>;

// Sends an event when there is a sender; a closed channel is ignored.
void send_idle_activity(const std::optional<IdleSender>& idle, IdleActivity event);

// Held by a session for its life: when dropped it sends Finished (when it
// holds a sender).
class ActivityFinishedGuard {
 public:
  ActivityFinishedGuard() = default;
  explicit ActivityFinishedGuard(std::optional<IdleSender> idle) : idle_(std::move(idle)) {}
  ActivityFinishedGuard(ActivityFinishedGuard&&) noexcept = default;
  ActivityFinishedGuard& operator=(ActivityFinishedGuard&& o) noexcept {
    if (this != &o) {
      finish();
      idle_ = std::move(o.idle_);
      o.idle_.reset();
    }
    return *this;
  }
  ActivityFinishedGuard(const ActivityFinishedGuard&) = delete;
  ActivityFinishedGuard& operator=(const ActivityFinishedGuard&) = delete;
  ~ActivityFinishedGuard() { finish(); }

  // Sends Finished now instead of at destruction.
  void finish();

 private:
  std::optional<IdleSender> idle_;
};

// Without an idle time-out: no watcher, no sender. With one: starts the
// watcher on the blocking pool of `rt` and returns the sending side of its
// unbounded channel. The watcher counts active sessions (Started +1,
// Finished -1, never below 0); while the count is 0 it waits at most the
// time-out for the next event, measured afresh each time the count returns to
// 0; it fires the trigger with "idle timeout" when that wait runs out or when
// every sender is gone. It also ends, without firing, when the trigger fires
// for another reason or `stop` is cancelled.
std::optional<IdleSender> start_idle_shutdown(
    std::optional<std::chrono::nanoseconds> idle_timeout, ShutdownTrigger trigger,
    const exec::RuntimeHandle& rt, exec::CancellationToken stop = exec::CancellationToken());

}  // namespace tovrel::rpc
