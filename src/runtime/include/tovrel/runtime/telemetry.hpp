#pragma once
// Telemetry of a session: samples per (op, component, metric) kept in bounded reservoirs, their
// summaries, and the ticker that reports each window to the hooks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

namespace tovrel::runtime {

class RuntimeHooks;
struct RuntimeEnvContext;

enum class MetricUnit : std::uint8_t { Milliseconds = 0, Bytes = 1, Count = 2 };

struct MetricDef {
  std::string_view name;
  MetricUnit unit;
};

/// The metrics that `record_op` writes, in this order.
inline constexpr MetricDef kMetrics[] = {
    {"rpc.total", MetricUnit::Milliseconds},
    {"endpoint.total", MetricUnit::Milliseconds},
    {"endpoint.decode", MetricUnit::Milliseconds},
    {"endpoint.user", MetricUnit::Milliseconds},
    {"endpoint.encode", MetricUnit::Milliseconds},
    {"endpoint.queue", MetricUnit::Milliseconds},
    {"predict.adapter", MetricUnit::Milliseconds},
    {"lane.skew", MetricUnit::Milliseconds},
    {"predict.in_flight", MetricUnit::Count},
    {"held.episodes", MetricUnit::Count},
    {"held.bytes", MetricUnit::Bytes},
    {"request.bytes", MetricUnit::Bytes},
    {"response.bytes", MetricUnit::Bytes},
    {"group.size", MetricUnit::Count},
};

/// The unit of a metric of the table (milliseconds for a name outside it).
MetricUnit metric_unit(std::string_view metric);

/// What an operation reports besides its elapsed time and sizes (0 = not reported).
struct OperationTimings {
  std::optional<std::uint64_t> endpoint_total_ns;
  std::uint64_t decode_ns = 0;
  std::uint64_t user_ns = 0;
  std::uint64_t encode_ns = 0;
  std::uint64_t queue_ns = 0;
  std::uint64_t adapter_ns = 0;
  std::optional<std::uint64_t> lane_skew_ns;
  std::uint32_t in_flight = 0;
  std::optional<std::uint32_t> held_episodes;
  std::optional<std::uint64_t> held_bytes;
  std::optional<std::uint64_t> group_size;
};

/// Reservoir sampling (algorithm R) of at most kCapacity values, with a xorshift64* generator
/// that starts from a fixed state, so identical sessions keep identical samples.
class Reservoir {
 public:
  static constexpr std::size_t kCapacity = 8192;
  static constexpr std::uint64_t kSeed = 0x9E3779B97F4A7C15ULL;

  void offer(double v);
  /// Forgets the samples (the storage and the generator state are kept).
  void clear();
  const std::vector<double>& samples() const { return samples_; }
  std::uint64_t seen() const { return seen_; }

 private:
  std::vector<double> samples_;
  std::uint64_t seen_ = 0;
  std::uint64_t state_ = kSeed;
};

struct Series {
  std::string op, component, metric;
  MetricUnit unit = MetricUnit::Milliseconds;
  Reservoir window;
  Reservoir whole;

  void offer(double v) {
    window.offer(v);
    whole.offer(v);
  }
};

/// One row of a report.
struct TelemetrySummary {
  std::string op;
  std::string component;
  std::string metric;
  MetricUnit unit = MetricUnit::Milliseconds;
  std::uint64_t count = 0;
  double avg = 0, p50 = 0, p95 = 0, p99 = 0;
};

struct TelemetryReport {
  std::vector<TelemetrySummary> rows;
  bool whole_session = false;
};

struct SummaryStats {
  double avg, p50, p95, p99;
};

/// Mean and the 50th, 95th and 99th percentiles (the sorted sample at ceil(q * (n - 1))); none
/// for no samples.
std::optional<SummaryStats> summary(const std::vector<double>& samples);

/// The samples of a session, by (op, component, metric), compared byte by byte.
class Aggregator {
 public:
  void record(std::string_view op, std::string_view component, std::string_view metric,
              MetricUnit unit, double value);
  /// The series of a key, created empty (with `unit`) when there is none. The reference stays
  /// valid for the aggregator's life.
  Series& series(std::string_view op, std::string_view component, std::string_view metric,
                 MetricUnit unit);
  /// Empties every window reservoir.
  void flush_window();
  /// The report of the whole-session reservoirs (`whole`) or of the windows.
  TelemetryReport snapshot(bool whole) const;
  const Series* find(std::string_view op, std::string_view component,
                     std::string_view metric) const;

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  using KeyView = std::tuple<std::string_view, std::string_view, std::string_view>;
  // Orders keys and key views alike, so that a lookup by views makes no strings.
  struct KeyLess {
    using is_transparent = void;  // NOLINT(readability-identifier-naming): the library's name
    static KeyView view(const Key& k) { return {std::get<0>(k), std::get<1>(k), std::get<2>(k)}; }
    static const KeyView& view(const KeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) < view(b);
    }
  };
  std::map<Key, Series, KeyLess> series_;
};

/// The aggregator shared by the route and the ticker; every access holds the lock for one
/// operation, never across a wait.
struct TelemetryStore {
  std::mutex mutex;
  Aggregator aggregator;
};

/// Records the samples of one finished operation under one lock of the store.
void record_op(TelemetryStore& store, std::string_view op, std::string_view component,
               std::chrono::nanoseconds elapsed, const OperationTimings& timings,
               std::uint64_t request_bytes, std::uint64_t response_bytes);

/// The series of one (op, component) by metric, found once and kept by a caller that records
/// the same operation again and again into one store.
struct OpSeriesCache {
  Series* by_metric[std::size(kMetrics)] = {};
};
void record_op(TelemetryStore& store, OpSeriesCache& cache, std::string_view op,
               std::string_view component, std::chrono::nanoseconds elapsed,
               const OperationTimings& timings, std::uint64_t request_bytes,
               std::uint64_t response_bytes);

/// Milliseconds of a nanosecond count, as a float.
double ns_to_ms(std::uint64_t ns);

/// The thread that reports each telemetry window to the hook on_telemetry. The period is at
/// least 1 ms; missed ticks are skipped. Stopping does not wait for a hook call in progress: the
/// thread then ends on its own after the call, reporting nothing more.
class TelemetryTicker {
 public:
  static std::unique_ptr<TelemetryTicker> spawn(std::shared_ptr<TelemetryStore> store,
                                                std::shared_ptr<RuntimeHooks> hooks,
                                                std::chrono::nanoseconds period,
                                                std::string session_id, RuntimeEnvContext context);
  TelemetryTicker(const TelemetryTicker&) = delete;
  TelemetryTicker& operator=(const TelemetryTicker&) = delete;
  /// Stops the ticker (see stop()).
  ~TelemetryTicker();
  void stop();

  struct Shared;

 private:
  TelemetryTicker() = default;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

/// The name of the ticker's thread.
inline constexpr std::string_view kTickerThreadName = "tovrel-telemetry";

}  // namespace tovrel::runtime
