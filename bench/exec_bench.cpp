// Thread hand-off costs of the concurrency layer, each printed as a ratio to a
// plain mutex-and-condition-variable hand-off measured in the same run.
//
// Every benchmark is a round trip between two threads (two hand-offs per
// iteration): the main thread passes a value to an echo thread and waits for
// the answer.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovrel/exec/channel.hpp"
#include "tovrel/exec/oneshot.hpp"

namespace {

using namespace tovrel::exec;

// ---- baseline: one slot per direction, guarded by a mutex and a condvar ----
struct Slot {
  std::mutex m;
  std::condition_variable cv;
  bool full = false;
  long value = 0;

  void put(long v) {
    {
      std::lock_guard g(m);
      value = v;
      full = true;
    }
    cv.notify_one();
  }
  long take() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return full; });
    full = false;
    return value;
  }
};

void BM_MutexCvRoundTrip(benchmark::State& state) {
  Slot request, reply;
  std::thread echo([&] {
    for (;;) {
      const long v = request.take();
      if (v < 0) return;
      reply.put(v + 1);
    }
  });
  long v = 0;
  for (auto _ : state) {
    request.put(v);
    v = reply.take();
  }
  request.put(-1);
  echo.join();
  benchmark::DoNotOptimize(v);
}

// ---- bounded channels both ways (the Join request/answer channels) ----
void BM_ChannelRoundTrip(benchmark::State& state) {
  auto [req_tx, req_rx] = Channel<long>::bounded(32);
  auto [rep_tx, rep_rx] = Channel<long>::bounded(64);
  std::thread echo([rx = std::move(req_rx), tx = std::move(rep_tx)]() mutable {
    while (auto v = rx.recv()) (void)tx.send(*v + 1);
  });
  long v = 0;
  for (auto _ : state) {
    (void)req_tx.send(v);
    v = *rep_rx.recv();
  }
  req_tx.reset();
  echo.join();
  benchmark::DoNotOptimize(v);
}

// ---- one-shots both ways, one fresh pair per direction and iteration ----
void BM_OneShotRoundTrip(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.max_iterations);
  std::vector<OneShotSender<long>> req_tx;
  std::vector<OneShotReceiver<long>> req_rx;
  std::vector<OneShotSender<long>> rep_tx;
  std::vector<OneShotReceiver<long>> rep_rx;
  for (std::size_t i = 0; i < n; ++i) {
    auto [a, b] = OneShot<long>::make();
    auto [c, d] = OneShot<long>::make();
    req_tx.push_back(std::move(a));
    req_rx.push_back(std::move(b));
    rep_tx.push_back(std::move(c));
    rep_rx.push_back(std::move(d));
  }
  std::thread echo([&] {
    for (std::size_t i = 0; i < n; ++i) {
      auto v = req_rx[i].recv();
      if (!v) return;
      (void)rep_tx[i].send(*v + 1);
    }
  });
  long v = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    (void)req_tx[i].send(v);
    v = *rep_rx[i].recv();
    ++i;
  }
  for (; i < n; ++i) req_tx[i] = {};  // drop: the echo thread stops
  echo.join();
  benchmark::DoNotOptimize(v);
}

// ---- a lane command: unbounded channel in, fresh one-shot answer out ----
struct Command {
  long value;
  OneShotSender<long> reply;
};

void BM_LaneCommandRoundTrip(benchmark::State& state) {
  auto [tx, rx] = Channel<Command>::unbounded();
  std::thread lane([rx = std::move(rx)]() mutable {
    while (auto cmd = rx.recv()) (void)cmd->reply.send(cmd->value + 1);
  });
  long v = 0;
  for (auto _ : state) {
    auto [reply_tx, reply_rx] = OneShot<long>::make();
    (void)tx.send(Command{v, std::move(reply_tx)});
    v = *reply_rx.recv();
  }
  tx.reset();
  lane.join();
  benchmark::DoNotOptimize(v);
}

constexpr int kRepetitions = 7;
constexpr benchmark::IterationCount kIterations = 20000;

BENCHMARK(BM_MutexCvRoundTrip)->UseRealTime()->Iterations(kIterations)->Repetitions(kRepetitions);
BENCHMARK(BM_ChannelRoundTrip)->UseRealTime()->Iterations(kIterations)->Repetitions(kRepetitions);
BENCHMARK(BM_OneShotRoundTrip)->UseRealTime()->Iterations(kIterations)->Repetitions(kRepetitions);
BENCHMARK(BM_LaneCommandRoundTrip)->UseRealTime()->Iterations(kIterations)->Repetitions(kRepetitions);

// Collects the real time per iteration of every repetition.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      times_[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
    }
  }

  double median(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return 0;
    auto v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

  const std::map<std::string, std::vector<double>>& times() const { return times_; }

 private:
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  constexpr double kTarget = 2.0;
  const double base = reporter.median("BM_MutexCvRoundTrip");
  if (base <= 0) {
    std::printf("\nbaseline BM_MutexCvRoundTrip did not run; no ratios\n");
    return 0;
  }
  std::printf("\nRound trips between two threads (median of %d repetitions), against a plain\n"
              "mutex-and-condition-variable hand-off (%.2f us per round trip):\n",
              kRepetitions, base / 1000.0);
  for (const auto& [name, _] : reporter.times()) {
    if (name == "BM_MutexCvRoundTrip") continue;
    const double t = reporter.median(name);
    const double ratio = t / base;
    std::printf("  %-26s %8.2f us  ratio %.2fx  %s\n", name.c_str(), t / 1000.0, ratio,
                ratio <= kTarget ? "(within 2x target)" : "(OVER 2x target)");
  }
  return 0;
}
