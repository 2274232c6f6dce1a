#pragma once

// Opt-in phase profiling: owners (environment servers, clients, served models)
// time named phases and log one "profiling summary" event per phase when they
// close. Switched on by TOVREL_PROFILE_PHASES, else TOVREL_PROFILE.
//
//   auto collector = ProfileCollector::create("env_server");
//   auto guard = collector->start("server.step.total");
//   ...
//   Duration took = std::move(guard).finish(action_bytes);
//   ...
//   collector->log_summary_once();   // on close, and again when dropped

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::log {

using Duration = std::chrono::nanoseconds;

// Target of the profiling events.
inline constexpr std::string_view kTelemetryTarget = "_tovrel::telemetry";

// True only when the variable is set to exactly "1", "on", "ON", "yes", "YES",
// "true" or "TRUE" (no trimming, no other spellings).
bool env_flag(const char* name) noexcept;

// The profiling switch, read afresh on every call: env_flag of
// TOVREL_PROFILE_PHASES, else of TOVREL_PROFILE.
bool profiling_enabled() noexcept;

struct PhaseSummary {
  std::optional<Duration> minimum;
  std::uint64_t count = 0;
  std::uint64_t total_bytes = 0;
  Duration total{0};
  Duration maximum{0};
};

class ProfileCollector;

// The timer of one running phase. Finish it with the byte count of the phase;
// a guard dropped unfinished records its time with the bytes set so far.
class [[nodiscard]] PhaseGuard {
 public:
  PhaseGuard(PhaseGuard&& other) noexcept;
  PhaseGuard& operator=(PhaseGuard&&) = delete;
  PhaseGuard(const PhaseGuard&) = delete;
  PhaseGuard& operator=(const PhaseGuard&) = delete;
  ~PhaseGuard();

  void set_bytes(std::uint64_t bytes) noexcept { bytes_ = bytes; }
  std::string_view phase() const noexcept { return phase_; }

  // Records the sample and returns the elapsed time, whether or not profiling
  // is on.
  Duration finish(std::uint64_t bytes) &&;

 private:
  friend class ProfileCollector;
  PhaseGuard(std::shared_ptr<ProfileCollector> collector, std::string_view phase) noexcept;

  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<ProfileCollector> collector_;
  std::string_view phase_;
  std::uint64_t bytes_ = 0;
  bool finished_ = false;
};

// One per owner, shared by the owner and its running guards. Roles and phase
// names are static texts (string literals): they are referenced, not copied.
class ProfileCollector : public std::enable_shared_from_this<ProfileCollector> {
 public:
  using Phases = std::map<std::string, PhaseSummary, std::less<>>;

  // Enabled when the profiling switch is on now; it stays as it is.
  static std::shared_ptr<ProfileCollector> create(std::string_view role);

  std::string_view role() const noexcept { return role_; }
  bool enabled() const noexcept { return enabled_; }
  bool summary_logged() const noexcept { return summary_logged_.load(std::memory_order_acquire); }

  PhaseGuard start(std::string_view phase);

  // Adds one sample; does nothing when the collector is disabled.
  void record(std::string_view phase, Duration elapsed, std::uint64_t bytes);

  // Emits one "profiling summary" event per phase, in byte-wise name order,
  // the first time it is called on an enabled collector; later calls do
  // nothing.
  void log_summary_once();

  // A copy of the phase map.
  Phases phases() const;

 private:
  ProfileCollector(std::string_view role, bool enabled) noexcept : role_(role), enabled_(enabled) {}

  std::string_view role_;
  bool enabled_;
  mutable std::mutex mutex_;
  Phases phases_;
  std::atomic<bool> summary_logged_{false};
};

}  // namespace tovrel::log
