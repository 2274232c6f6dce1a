/*
 * Measures how long named phases take and sums the results per phase name.
 * `ProfileCollector::start` hands out a `PhaseGuard` that notes the time; the guard reports
 * through `record`, either from `finish` or from its destructor. `record` folds each sample into
 * the phase's entry under the mutex, and `log_summary_once` writes one line per phase. Whether
 * anything is collected is read from the environment when `create` runs.
 */
#include "tovrel/log/profile.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tovrel/log/log.hpp"

namespace tovrel::log {
namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "tovrel: fatal: %s\n", what);
  std::abort();
}

// Whole seconds and the rest are converted apart, which keeps precision for large counts:
// 1'500'000'000 gives 1 s and 500'000'000 ns, so 1500.0 ms.
double to_ms(Duration d) {
  const auto count = d.count();
  const auto secs = count / 1'000'000'000;
  const auto nanos = count % 1'000'000'000;
  return (static_cast<double>(secs) + static_cast<double>(nanos) / 1e9) * 1000.0;
}

}  // namespace

// The match is exact, so "True" or "1 " count as off, just like an unset variable.
bool env_flag(const char* name) noexcept {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  for (const char* word : {"1", "on", "ON", "yes", "YES", "true", "TRUE"}) {
    if (std::strcmp(value, word) == 0) return true;
  }
  return false;
}

bool profiling_enabled() noexcept {
  return env_flag("TOVREL_PROFILE_PHASES") || env_flag("TOVREL_PROFILE");
}

PhaseGuard::PhaseGuard(std::shared_ptr<ProfileCollector> collector, std::string_view phase) noexcept
    : start_(std::chrono::steady_clock::now()), collector_(std::move(collector)), phase_(phase) {}

// The source is marked finished, so its destructor reports nothing and one phase yields one
// sample.
PhaseGuard::PhaseGuard(PhaseGuard&& other) noexcept
    : start_(other.start_),
      collector_(std::move(other.collector_)),
      phase_(other.phase_),
      bytes_(other.bytes_),
      finished_(std::exchange(other.finished_, true)) {}

PhaseGuard::~PhaseGuard() {
  if (finished_ || !collector_) return;
  finished_ = true;
  collector_->record(phase_, std::chrono::steady_clock::now() - start_, bytes_);
}

// Setting `finished_` keeps the destructor from recording the phase again. The elapsed time is
// returned even when there is no collector.
Duration PhaseGuard::finish(std::uint64_t bytes) && {
  bytes_ = bytes;
  finished_ = true;
  const Duration elapsed = std::chrono::steady_clock::now() - start_;
  if (collector_) collector_->record(phase_, elapsed, bytes_);
  return elapsed;
}

// `start` calls `shared_from_this`, which needs an object already owned by a `shared_ptr`, as it
// is here.
std::shared_ptr<ProfileCollector> ProfileCollector::create(std::string_view role) {
  return std::shared_ptr<ProfileCollector>(new ProfileCollector(role, profiling_enabled()));
}

PhaseGuard ProfileCollector::start(std::string_view phase) {
  // A disabled collector records nothing: its guards only time their phase
  // and need not keep it alive (a reference count taken and given back at
  // every phase of every step).
  return PhaseGuard(enabled_ ? shared_from_this() : nullptr, phase);
}

void ProfileCollector::record(std::string_view phase, Duration elapsed, std::uint64_t bytes) {
  if (!enabled_) return;
  std::lock_guard lock(mutex_);
  auto it = phases_.find(phase);
  // A `std::string` key is built only for a phase not seen before.
  if (it == phases_.end()) it = phases_.emplace(std::string(phase), PhaseSummary{}).first;
  PhaseSummary& s = it->second;
  if (s.count == UINT64_MAX) fatal("overflow when counting phase samples");
  // Both sums are computed and checked before the entry is touched; an overflow aborts the process
  // instead of wrapping.
  Duration::rep total = 0;
  if (__builtin_add_overflow(s.total.count(), elapsed.count(), &total))
    fatal("overflow when adding durations");
  std::uint64_t total_bytes = 0;
  if (__builtin_add_overflow(s.total_bytes, bytes, &total_bytes))
    fatal("overflow when adding phase bytes");
  s.count += 1;
  s.total = Duration(total);
  // Empty until the first sample, so that sample sets the minimum. Samples of 5 ms and 3 ms leave
  // 3 ms.
  s.minimum = s.minimum ? std::min(*s.minimum, elapsed) : elapsed;
  s.maximum = std::max(s.maximum, elapsed);
  s.total_bytes = total_bytes;
}

void ProfileCollector::log_summary_once() {
  if (!enabled_) return;
  // Only the first caller sees false and goes on; samples recorded after that summary are not
  // logged.
  if (summary_logged_.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard lock(mutex_);
  for (const auto& [phase, s] : phases_) {
    const double total_ms = to_ms(s.total);
    const double count = static_cast<double>(s.count);
    TOVREL_INFO(kTelemetryTarget, "profiling summary", kv("process_role", role_),
                kv("phase", phase), kv("count", s.count), kv("total_ms", total_ms),
                kv("avg_ms", s.count == 0 ? 0.0 : total_ms / count),
                kv("min_ms", s.minimum ? to_ms(*s.minimum) : 0.0), kv("max_ms", to_ms(s.maximum)),
                kv("total_bytes", s.total_bytes),
                kv("avg_bytes", s.count == 0 ? 0.0 : static_cast<double>(s.total_bytes) / count));
  }
}

ProfileCollector::Phases ProfileCollector::phases() const {
  // The copy is made while the lock is held, so the caller gets a consistent snapshot.
  std::lock_guard lock(mutex_);
  return phases_;
}

}  // namespace tovrel::log
