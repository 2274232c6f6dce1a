#pragma once
// The round loop of the latency benchmarks: every selected benchmark runs once per round,
// baseline first, so that a round's ratio compares figures taken close together in time; the
// figures printed are medians over the rounds (robust against load from other work).

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace tovrel::bench {

/// Collects the real time per iteration of each benchmark in the current round, keyed by the
/// benchmark's full name (or by its function name only).
class RoundReporter : public benchmark::ConsoleReporter {
 public:
  explicit RoundReporter(bool by_function_name = false) : by_function_name_(by_function_name) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      round_[by_function_name_ ? r.run_name.function_name : r.benchmark_name()] =
          r.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> take_round() { return std::exchange(round_, {}); }

 private:
  bool by_function_name_;
  std::map<std::string, double> round_;
};

/// The upper median; 0 for no values.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

/// Per benchmark, the time of every round and the ratio of every round to its baseline.
struct Rounds {
  std::map<std::string, std::vector<double>> times;
  std::map<std::string, std::vector<double>> ratios;
};

/// The name of the benchmark that `name` is compared with, none for a baseline itself.
using BaselineOf = std::function<std::optional<std::string>(const std::string& name)>;

/// Runs the selected benchmarks `rounds` times through `reporter`.
inline Rounds run_rounds(int rounds, RoundReporter& reporter, const BaselineOf& baseline_of) {
  Rounds out;
  for (int round = 0; round < rounds; ++round) {
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto r = reporter.take_round();
    for (const auto& [name, t] : r) {
      out.times[name].push_back(t);
      const auto base_name = baseline_of(name);
      if (!base_name) continue;
      const auto base = r.find(*base_name);
      if (base != r.end() && base->second > 0) out.ratios[name].push_back(t / base->second);
    }
  }
  return out;
}

/// "  <name> median <us> us  ratio <r>x<note>", the name padded to `width`.
inline void print_ratio(int width, const std::string& name, double median_ns, double ratio,
                        std::string_view note) {
  std::printf("  %-*s median %8.2f us  ratio %.2fx%.*s\n", width, name.c_str(), median_ns / 1000.0,
              ratio, static_cast<int>(note.size()), note.data());
}

/// " (within the <t>x target)" or " (OVER the <t>x target)".
inline std::string target_note(double ratio, double target) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "  (%s the %gx target)", ratio <= target ? "within" : "OVER",
                target);
  return buf;
}

}  // namespace tovrel::bench
