// Encode and decode of batched lane values against memcpy of the same
// payload, measured in the same run.
//
//   image: 64 lanes of {image: uint8[84,84,3], speed: float32[4], step: int64}
//   vec:   16 lanes of float32[1024]
//
// Each codec figure is printed as a ratio of memcpy's throughput (1.0 = as
// fast as copying the payload once), for the sequential, the parallel and
// the automatic path.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/spaces/builders.hpp"
#include "tovrel/spaces/sample.hpp"

namespace {
namespace ts = tovrel::spaces;
namespace tw = tovrel::rpc::wire;
using tw::Parallelism;

struct Workload {
  ts::SpaceSpec spec;
  std::vector<ts::SpaceValue> lanes;
  tovrel::pb::spaces::SpaceValue encoded;
  std::size_t payload = 0;
};

ts::SpaceSpec must(tl::expected<ts::SpaceSpec, ts::SpaceError> r) {
  if (!r) std::abort();
  return std::move(*r);
}

Workload make(ts::SpaceSpec spec, std::size_t lanes) {
  Workload w{std::move(spec), {}, {}, 0};
  ts::ChaChaRng rng(42);
  for (std::size_t i = 0; i < lanes; ++i) w.lanes.push_back(*ts::sample_with(w.spec, rng));
  w.encoded = *tw::encode_batched_partial_values(w.lanes, w.spec);
  for (const auto& leaf : w.encoded.leaves()) w.payload += leaf.size();
  return w;
}

const Workload& image() {
  static const Workload w = [] {
    auto img = must(
        ts::BoxSpaceBuilder{{84, 84, 3}, ts::IntUniformBounds{0, 255}, ts::DType::Uint8}.build());
    auto speed =
        must(ts::BoxSpaceBuilder{{4}, ts::UniformBounds{-1.0, 1.0}, ts::DType::Float32}.build());
    auto step = must(ts::DiscreteBuilder{1000, 0, ts::DType::Int64}.build());
    auto spec = must(
        ts::DictSpaceBuilder{}.extend({{"image", img}, {"speed", speed}, {"step", step}}).build());
    return make(std::move(spec), 64);
  }();
  return w;
}

const Workload& vec() {
  static const Workload w = make(
      must(ts::BoxSpaceBuilder{{1024}, ts::UniformBounds{-1.0, 1.0}, ts::DType::Float32}.build()),
      16);
  return w;
}

const Workload& workload(int which) { return which == 0 ? image() : vec(); }

// The baseline: one copy of the payload into a buffer that already exists.
void bm_memcpy(benchmark::State& state) {
  const auto& w = workload(static_cast<int>(state.range(0)));
  std::string src(w.payload, '\x5a'), dst(w.payload, '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), w.payload);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.payload));
}

void bm_encode(benchmark::State& state) {
  const auto& w = workload(static_cast<int>(state.range(0)));
  const auto mode = static_cast<Parallelism>(state.range(1));
  for (auto _ : state) {
    auto msg = tw::encode_batched_partial_values(w.lanes, w.spec, mode);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.payload));
}

void bm_decode(benchmark::State& state) {
  const auto& w = workload(static_cast<int>(state.range(0)));
  const auto mode = static_cast<Parallelism>(state.range(1));
  for (auto _ : state) {
    auto values = tw::decode_batched_partial_values(&w.encoded, w.spec, w.lanes.size(), mode);
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.payload));
}

void modes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"case", "mode"});
  for (int c : {0, 1})
    for (int m : {static_cast<int>(Parallelism::Sequential),
                  static_cast<int>(Parallelism::Parallel), static_cast<int>(Parallelism::Auto)})
      b->Args({c, m});
}

// Medians of several repetitions: the machines these run on are shared.
void repeated(benchmark::internal::Benchmark* b) {
  b->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
}

BENCHMARK(bm_memcpy)->ArgName("case")->Arg(0)->Arg(1)->Apply(repeated);
BENCHMARK(bm_encode)->Apply(modes)->Apply(repeated);
BENCHMARK(bm_decode)->Apply(modes)->Apply(repeated);

// Keeps the median wall time per iteration of every benchmark (or its only
// run, when repetitions are turned off), by name, for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  static std::string key(const Run& r) { return r.run_name.function_name + "/" + r.run_name.args; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        ns[key(r)] = r.GetAdjustedRealTime();
      else if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !ns.count(key(r)))
        ns[key(r)] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the baselines and of the codec runs interleave at random,
  // so that load changing during the run affects both alike. Later flags on
  // the command line override this.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char* cases[] = {"image 64 x uint8[84,84,3] + 2 small leaves", "vec 16 x float32[1024]"};
  const char* mode_names[] = {"auto", "sequential", "parallel"};
  fmt::print(
      "\nthroughput as a ratio of memcpy of the payload (higher is better; target >= 0.5 for "
      "image)\n");
  for (int c : {0, 1}) {
    auto base = reporter.ns.find(fmt::format("bm_memcpy/case:{}", c));
    if (base == reporter.ns.end()) continue;
    fmt::print("{} ({} bytes):\n", cases[c], workload(c).payload);
    for (const char* dir : {"encode", "decode"})
      for (int m : {1, 2, 0}) {
        auto it = reporter.ns.find(fmt::format("bm_{}/case:{}/mode:{}", dir, c, m));
        if (it == reporter.ns.end()) continue;
        fmt::print("  {} {:<10} {:6.3f}\n", dir, mode_names[m], base->second / it->second);
      }
    for (const char* dir : {"encode", "decode"}) {
      auto seq = reporter.ns.find(fmt::format("bm_{}/case:{}/mode:1", dir, c));
      auto par = reporter.ns.find(fmt::format("bm_{}/case:{}/mode:2", dir, c));
      if (seq != reporter.ns.end() && par != reporter.ns.end())
        fmt::print("  {} parallel speed-up over sequential: {:.2f}x\n", dir,
                   seq->second / par->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
