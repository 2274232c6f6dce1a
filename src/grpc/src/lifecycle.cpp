/*
 * Controls when a server stops: by remote request if opted in, by an explicit trigger, or after a
 * time without activity. ShutdownTrigger is a shared one-shot signal that keeps the first reason
 * given and wakes waiters through a cancellation token. For idle shutdown, senders report started
 * and finished work over a channel, and a watcher on a blocking thread counts it and fires the
 * trigger once nothing has been active for the whole window.
 */
#include "tovrel/grpc/lifecycle.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "tovrel/base/text.hpp"
#include "tovrel/grpc/wire/scalars.hpp"
#include "tovrel/proto/text.hpp"

namespace tovrel::rpc {

namespace {

// Accepts "1" or "true" in any letter case, with whitespace around it trimmed: " TRUE " passes,
// "yes" does not. Invalid UTF-8 is refused before the trimming.
bool allows_remote_shutdown(std::string_view raw) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw.data());
  if (wire::utf8_error(spaces::ByteSpan(bytes, raw.size()))) return false;
  const std::string_view v = proto::trim_whitespace(raw);
  if (v == "1") return true;
  if (v.size() != 4) return false;
  return base::ascii_lower(v) == "true";
}

}  // namespace

ServeOptions apply_remote_shutdown_opt_in(ServeOptions options,
                                          std::optional<std::string_view> raw) {
  // The variable can switch the option on but not off: "0" leaves an option already set in code
  // untouched.
  if (options.allow_remote_shutdown) return options;
  if (raw && allows_remote_shutdown(*raw)) options.allow_remote_shutdown = true;
  return options;
}

// Copies the value, since the pointer from getenv may not outlive a later change of the
// environment. An unset variable gives nullopt, an empty one an empty string.
std::optional<std::string> remote_shutdown_env_value() {
  const char* v = std::getenv(kAllowRemoteShutdownVar);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// ---------------------------------------------------------------------------
// ShutdownTrigger

struct ShutdownTrigger::State {
  exec::CancellationToken token;
  std::mutex m;
  std::optional<std::string> reason;
  // Decides which trigger call wins; reason is guarded by m instead.
  std::atomic<bool> fired{false};
};

ShutdownTrigger::ShutdownTrigger() : s_(std::make_shared<State>()) {}

bool ShutdownTrigger::trigger(std::string reason) const {
  // exchange lets exactly one caller see false. Later calls return here, and their reason is
  // dropped.
  if (s_->fired.exchange(true, std::memory_order_seq_cst)) return false;
  {
    std::lock_guard g(s_->m);
    s_->reason = std::move(reason);
  }
  // Every waiter woken here finds the reason stored.
  s_->token.cancel();
  return true;
}

// Can turn true a moment before the reason is stored, so code that needs the reason should wait on
// the token.
bool ShutdownTrigger::is_fired() const noexcept {
  return s_->fired.load(std::memory_order_seq_cst);
}

std::optional<std::string> ShutdownTrigger::reason() const {
  std::lock_guard g(s_->m);
  return s_->reason;
}

bool ShutdownTrigger::wait_until(exec::Deadline deadline) const {
  return s_->token.wait_until(deadline);
}

const exec::CancellationToken& ShutdownTrigger::token() const noexcept { return s_->token; }

// ---------------------------------------------------------------------------
// Idle shutdown

void send_idle_activity(const std::optional<IdleSender>& idle, IdleActivity event) {
  if (!idle) return;
  IdleSender tx = *idle;
  (void)tx.send(event);  // a closed channel is ignored
}

void ActivityFinishedGuard::finish() {
  // Clearing idle_ after the send makes a second call do nothing, so one piece of work is not
  // counted as finished twice.
  if (!idle_) return;
  (void)idle_->send(IdleActivity::Finished);
  idle_.reset();
}

namespace {

void run_idle_watcher(std::chrono::nanoseconds timeout, exec::Receiver<IdleActivity> rx,
                      const ShutdownTrigger& trigger, const exec::CancellationToken& wake) {
  std::uint64_t active = 0;
  const auto window = std::chrono::duration_cast<exec::Duration>(std::min<std::chrono::nanoseconds>(
      timeout, std::chrono::duration_cast<std::chrono::nanoseconds>(exec::Duration::max())));
  for (;;) {
    // The window runs only while nothing is active, and each event restarts it. With work in
    // progress there is no deadline.
    const exec::Deadline until = active == 0 ? exec::deadline_after(window) : exec::kNoDeadline;
    auto event = rx.recv_until(until, wake);
    if (!event) {
      // Stopped, or fired for another reason (checked first: the owner stops
      // the watcher before it drops the last sender).
      if (wake.is_cancelled()) return;
      break;  // the idle window ran out, or every sender is gone
    }
    if (*event == IdleActivity::Started) {
      // Stops at the maximum instead of wrapping to 0, which would look idle.
      if (active != std::numeric_limits<std::uint64_t>::max()) ++active;
    } else if (active > 0) {
      --active;
    }
  }
  rx.close();
  (void)trigger.trigger("idle timeout");
}

}  // namespace

std::optional<IdleSender> start_idle_shutdown(std::optional<std::chrono::nanoseconds> idle_timeout,
                                              ShutdownTrigger trigger,
                                              const exec::RuntimeHandle& rt,
                                              exec::CancellationToken stop) {
  if (!idle_timeout) return std::nullopt;
  auto [tx, rx] = exec::Channel<IdleActivity>::unbounded();
  // One token that wakes the watcher when either the trigger fires or the
  // owner stops it.
  exec::CancellationToken wake = stop.child();
  // The watcher's closure holds this registration, so the link from trigger to wake lasts as long
  // as the watcher does.
  auto on_fire = std::make_shared<exec::CancelRegistration>(
      trigger.token().on_cancel([wake] { wake.cancel(); }));
  // A negative timeout counts as zero.
  const auto timeout = std::max(*idle_timeout, std::chrono::nanoseconds::zero());
  const bool spawned = rt.spawn_blocking(
      [timeout, rx = std::move(rx), trigger = std::move(trigger), wake, on_fire]() mutable {
        run_idle_watcher(timeout, std::move(rx), trigger, wake);
      });
  // Without a watcher no sender is handed out, so callers see the same result as with idle
  // shutdown turned off.
  if (!spawned) return std::nullopt;
  return std::move(tx);
}

}  // namespace tovrel::rpc
