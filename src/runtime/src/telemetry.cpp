/*
 * Collects per-operation measurements into bounded random samples and turns them into averages and
 * percentiles, keyed by operation, component and metric. The record_op overloads push values
 * through the aggregator into a series under the store's mutex. A background thread wakes at
 * multiples of a period, takes a snapshot of the window samples and empties them under that same
 * mutex, then passes the rows to a runtime hook. A second mutex, shared between the ticker and its
 * thread, carries the stop request and tells stop() whether to join or detach.
 */
#include "tovrel/runtime/telemetry.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>

#include "tovrel/exec/thread.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/runtime/hooks.hpp"

namespace tovrel::runtime {

namespace {
constexpr std::string_view kTarget = "tovrel_runtime::driver";
}

// An unlisted metric name falls back to milliseconds instead of failing.
MetricUnit metric_unit(std::string_view metric) {
  for (const MetricDef& m : kMetrics) {
    if (m.name == metric) return m.unit;
  }
  return MetricUnit::Milliseconds;
}

// Reservoir sampling: the first kCapacity values are all kept, and after that the newest value
// survives with probability kCapacity / seen_. When seen_ is four times the capacity, about one
// new value in four replaces a stored one.
void Reservoir::offer(double v) {
  ++seen_;
  if (samples_.size() < kCapacity) {
    if (samples_.capacity() == 0) samples_.reserve(64);
    samples_.push_back(v);
    return;
  }
  // A xorshift step, which maps zero to zero, so state_ must start nonzero or every draw would
  // pick slot 0.
  std::uint64_t x = state_;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state_ = x;
  const std::uint64_t j = (x * 0x2545F4914F6CDD1DULL) % seen_;
  if (j < kCapacity) samples_[j] = v;
}

// The generator state is not reset, so the random sequence continues across windows.
void Reservoir::clear() {
  samples_.clear();
  seen_ = 0;
}

std::optional<SummaryStats> summary(const std::vector<double>& samples) {
  if (samples.empty()) return std::nullopt;
  // Negative zero is the exact identity of floating-point addition; starting from 0.0 would turn a
  // sum of negative zeros positive.
  double sum = -0.0;
  for (double v : samples) sum += v;
  const double n = static_cast<double>(samples.size());
  std::vector<double> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double q) {
    // Rounds the rank up without interpolating, so each percentile is a real sample. With 4
    // samples, q = 0.5 gives ceil(1.5) = 2, the third smallest, and q = 0.95 gives ceil(2.85) = 3,
    // the largest.
    auto idx = static_cast<std::size_t>(std::ceil(q * (n - 1.0)));
    return sorted[std::min(idx, sorted.size() - 1)];
  };
  return SummaryStats{sum / n, at(0.5), at(0.95), at(0.99)};
}

// The unit counts only when the series is created; later calls get the existing entry whatever
// unit they pass. OpSeriesCache keeps the address of the result, so entries must stay in place
// while a cache is in use.
Series& Aggregator::series(std::string_view op, std::string_view component, std::string_view metric,
                           MetricUnit unit) {
  auto it = series_.find(KeyView(op, component, metric));
  if (it == series_.end()) {
    Series s;
    s.op = op;
    s.component = component;
    s.metric = metric;
    s.unit = unit;
    it = series_
             .emplace(Key{std::string(op), std::string(component), std::string(metric)},
                      std::move(s))
             .first;
  }
  return it->second;
}

void Aggregator::record(std::string_view op, std::string_view component, std::string_view metric,
                        MetricUnit unit, double value) {
  series(op, component, metric, unit).offer(value);
}

void Aggregator::flush_window() {
  // Entries are emptied, not erased, which keeps cached Series pointers valid; snapshot() leaves
  // out those that are still empty.
  for (auto& [key, s] : series_) s.window.clear();
}

TelemetryReport Aggregator::snapshot(bool whole) const {
  TelemetryReport report;
  report.whole_session = whole;
  for (const auto& [key, s] : series_) {
    const Reservoir& r = whole ? s.whole : s.window;
    auto stats = summary(r.samples());
    if (!stats) continue;
    // The count is of all values offered, which can exceed the number of retained samples behind
    // the statistics.
    report.rows.push_back(TelemetrySummary{s.op, s.component, s.metric, s.unit, r.seen(),
                                           stats->avg, stats->p50, stats->p95, stats->p99});
  }
  return report;
}

const Series* Aggregator::find(std::string_view op, std::string_view component,
                               std::string_view metric) const {
  auto it = series_.find(KeyView(op, component, metric));
  return it == series_.end() ? nullptr : &it->second;
}

// For example, 1'500'000'000 ns splits into 1 s and 500'000'000 ns, giving (1 + 0.5) * 1000 = 1500
// ms.
double ns_to_ms(std::uint64_t ns) {
  // Whole seconds and the rest apart, so that no nanosecond is lost to a double's precision.
  const std::uint64_t seconds = ns / 1'000'000'000ULL;
  const std::uint64_t rest = ns % 1'000'000'000ULL;
  return (static_cast<double>(seconds) + static_cast<double>(rest) / 1e9) * 1000.0;
}

namespace {

// Writes the samples of one operation in the metric table's order; `sink(i, value)` records
// metric i of kMetrics.
template <class Sink>
void op_samples(std::chrono::nanoseconds elapsed, const OperationTimings& t,
                std::uint64_t request_bytes, std::uint64_t response_bytes, Sink sink) {
  // A negative duration becomes 0 here, since the cast would make it a huge unsigned number.
  // Below, plain fields use 0 for "not measured", while optional fields record a present 0.
  const auto el = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  sink(0, ns_to_ms(el));
  if (t.endpoint_total_ns) sink(1, ns_to_ms(*t.endpoint_total_ns));
  if (t.decode_ns != 0) sink(2, ns_to_ms(t.decode_ns));
  if (t.user_ns != 0) sink(3, ns_to_ms(t.user_ns));
  if (t.encode_ns != 0) sink(4, ns_to_ms(t.encode_ns));
  if (t.queue_ns != 0) sink(5, ns_to_ms(t.queue_ns));
  if (t.adapter_ns != 0) sink(6, ns_to_ms(t.adapter_ns));
  if (t.lane_skew_ns) sink(7, ns_to_ms(*t.lane_skew_ns));
  if (t.in_flight != 0) sink(8, static_cast<double>(t.in_flight));
  if (t.held_episodes) sink(9, static_cast<double>(*t.held_episodes));
  if (t.held_bytes) sink(10, static_cast<double>(*t.held_bytes));
  sink(11, static_cast<double>(request_bytes));
  sink(12, static_cast<double>(response_bytes));
  if (t.group_size) sink(13, static_cast<double>(*t.group_size));
}

}  // namespace

void record_op(TelemetryStore& store, std::string_view op, std::string_view component,
               std::chrono::nanoseconds elapsed, const OperationTimings& t,
               std::uint64_t request_bytes, std::uint64_t response_bytes) {
  // One lock covers the whole operation, so a tick never reports only part of its samples.
  std::lock_guard g(store.mutex);
  op_samples(elapsed, t, request_bytes, response_bytes, [&](std::size_t i, double v) {
    store.aggregator.record(op, component, kMetrics[i].name, kMetrics[i].unit, v);
  });
}

void record_op(TelemetryStore& store, OpSeriesCache& cache, std::string_view op,
               std::string_view component, std::chrono::nanoseconds elapsed,
               const OperationTimings& t, std::uint64_t request_bytes,
               std::uint64_t response_bytes) {
  std::lock_guard g(store.mutex);
  op_samples(elapsed, t, request_bytes, response_bytes, [&](std::size_t i, double v) {
    // The lookup by key happens once per metric. Afterwards op and component are ignored, so a
    // cache must stay with one store, operation and component.
    Series*& s = cache.by_metric[i];
    if (!s) s = &store.aggregator.series(op, component, kMetrics[i].name, kMetrics[i].unit);
    s->offer(v);
  });
}

// ---------------------------------------------------------------------------------------------
// Ticker

struct TelemetryTicker::Shared {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  bool in_hook = false;
};

std::unique_ptr<TelemetryTicker> TelemetryTicker::spawn(std::shared_ptr<TelemetryStore> store,
                                                        std::shared_ptr<RuntimeHooks> hooks,
                                                        std::chrono::nanoseconds period,
                                                        std::string session_id,
                                                        RuntimeEnvContext context) {
  // The lower bound also keeps the division by period below from dividing by zero.
  if (period <= std::chrono::milliseconds(1)) period = std::chrono::milliseconds(1);
  std::unique_ptr<TelemetryTicker> ticker(new TelemetryTicker());
  auto shared = std::make_shared<Shared>();
  ticker->shared_ = shared;
  auto started = exec::spawn_thread(
      std::string(kTickerThreadName),
      [shared, store = std::move(store), hooks = std::move(hooks), period,
       session_id = std::move(session_id), context = std::move(context),
       span = log::Span::current()]() mutable {
        auto entered = span.enter();
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        std::unique_lock lk(shared->m);
        for (;;) {
          // The next multiple of the period after now: late ticks are skipped, not bunched. A
          // tick beyond the clock's range never comes.
          const auto since = Clock::now() - start;
          // With a period of 10 s and 25 s elapsed, k is 3 and the next tick is due at 30 s.
          const auto k = since / period + 1;
          // Dividing the remaining range by k tests for overflow without computing k * period,
          // which could itself overflow.
          if (period > (Clock::time_point::max() - start) / k) {
            shared->cv.wait(lk, [&] { return shared->stop; });
            return;
          }
          const auto next = start + k * period;
          shared->cv.wait_until(lk, next, [&] { return shared->stop; });
          if (shared->stop) return;
          if (Clock::now() < next) continue;
          TelemetryReport report;
          {
            // Snapshot and flush share one lock, so no sample can arrive between them and be
            // dropped unreported.
            std::lock_guard g(store->mutex);
            report = store->aggregator.snapshot(false);
            store->aggregator.flush_window();
          }
          if (report.rows.empty()) continue;
          // Set before the mutex is released, so stop() cannot get in during the hook and choose
          // to join. Releasing it lets stop() return while the hook runs.
          shared->in_hook = true;
          lk.unlock();
          auto r = hooks->on_telemetry(
              TelemetrySnapshotEvent{session_id, context, std::move(report.rows), false});
          if (!r) {
            TOVREL_WARN(kTarget, fmt::format("runtime hook on_telemetry (window) failed: {}",
                                             r.error().message));
          }
          // A stop requested during the hook is noticed at the next wait, which checks its
          // predicate before sleeping.
          lk.lock();
          shared->in_hook = false;
        }
      });
  if (started) {
    ticker->thread_ = std::move(*started);
  } else {
    TOVREL_WARN(kTarget,
                fmt::format("telemetry ticker could not start: {}", started.error().to_string()));
  }
  return ticker;
}

void TelemetryTicker::stop() {
  if (!shared_) return;
  bool detach = false;
  {
    std::lock_guard g(shared_->m);
    shared_->stop = true;
    // Read under the same lock that sets stop: if no hook is running, the thread will see the flag
    // before starting another, so joining is short.
    detach = shared_->in_hook;
  }
  shared_->cv.notify_all();
  if (thread_.joinable()) {
    // A hook call in progress is not waited for: the thread owns everything it uses.
    if (detach) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  // Makes a repeated stop() a no-op, including the one from the destructor.
  shared_.reset();
}

TelemetryTicker::~TelemetryTicker() { stop(); }

}  // namespace tovrel::runtime
