// Thread hand-off costs of the concurrency layer, each printed as a ratio to a
// plain mutex-and-condition-variable hand-off measured in the same run.
//
// Every benchmark is a round trip between two threads (two hand-offs per
// iteration): the main thread passes a value to an echo thread and waits for
// the answer.

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "tovrel/exec/channel.hpp"
#include "tovrel/exec/oneshot.hpp"

#include "rounds.hpp"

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

void bm_mutex_cv_round_trip(benchmark::State& state) {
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
void bm_channel_round_trip(benchmark::State& state) {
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
void bm_one_shot_round_trip(benchmark::State& state) {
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

void bm_lane_command_round_trip(benchmark::State& state) {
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

// Each round runs every benchmark once, baseline first, so that the ratio of
// a round compares figures taken close together in time; the ratios printed
// are the medians over the rounds (robust against load from other work).
constexpr int kRounds = 9;
constexpr benchmark::IterationCount kIterations = 10000;

BENCHMARK(bm_mutex_cv_round_trip)->UseRealTime()->Iterations(kIterations);
BENCHMARK(bm_channel_round_trip)->UseRealTime()->Iterations(kIterations);
BENCHMARK(bm_one_shot_round_trip)->UseRealTime()->Iterations(kIterations);
BENCHMARK(bm_lane_command_round_trip)->UseRealTime()->Iterations(kIterations);

const char* const kBaseline = "bm_mutex_cv_round_trip";

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tovrel::bench::RoundReporter reporter(/*by_function_name=*/true);
  const auto rounds = tovrel::bench::run_rounds(kRounds, reporter, [](const std::string& name) {
    return name == kBaseline ? std::nullopt : std::optional<std::string>(kBaseline);
  });
  benchmark::Shutdown();

  constexpr double kTarget = 2.0;
  const auto base = rounds.times.find(kBaseline);
  if (base == rounds.times.end()) {
    std::printf("\nthe baseline %s did not run; no ratios\n", kBaseline);
    return 0;
  }
  std::printf(
      "\nRound trips between two threads, %d rounds; baseline: a plain\n"
      "mutex-and-condition-variable hand-off, median %.2f us per round trip.\n"
      "Ratio = median over rounds of (time / baseline time of the same round):\n",
      kRounds, tovrel::bench::median(base->second) / 1000.0);
  for (const auto& [name, rs] : rounds.ratios) {
    const double ratio = tovrel::bench::median(rs);
    tovrel::bench::print_ratio(26, name, tovrel::bench::median(rounds.times.at(name)), ratio,
                               tovrel::bench::target_note(ratio, kTarget));
  }
  return 0;
}
