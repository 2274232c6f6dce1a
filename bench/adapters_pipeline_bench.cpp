// The whole image pipeline of an adapter plan, single-threaded: one camera
// frame (a contiguous uint8 tensor in the observation map) through
// `apply_image` with a typical model input plan: bilinear resize to 224x224,
// normalisation to float32 in [0, 1], chw layout. Printed in frames per
// second beside baselines measured in the same run: a memcpy of the frame,
// the resize kernel alone, and (when built with OpenCV) the same three steps
// done with OpenCV (resize INTER_LINEAR, convertTo float32, split to planes).
//
//   build/cpp/bench/adapters_pipeline_bench [--benchmark_filter=...]
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tovrel/adapters/apply/image.hpp"
#include "tovrel/adapters/apply/resize.hpp"

#ifdef TOVREL_BENCH_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace tovrel::adapters;
using tovrel::spaces::DType;
using tovrel::spaces::Tensor;

// Times one image step at two frame sizes and then prints each size's cost as ratios. main
// registers the benchmarks under names built by name(), and the reporter stores each finished
// run's time under that same name, so the closing table can look it up again. The benchmark bodies
// share cached input pictures from frame(), which they fetch before their timed loops.
// Registration has to come before the run, and the run before the table, because the table reads
// only what the reporter has collected.
struct Frame {
  const char* label;
  std::int64_t h, w;
};
const Frame kFrames[] = {{"480x640", 480, 640}, {"1080x1920", 1080, 1920}};

// A smooth gradient with noise, like a camera picture.
const Tensor& frame(const Frame& f) {
  // Filled on first use and kept for the whole process, because the library may call a benchmark
  // function several times while it searches for an iteration count. Map nodes do not move, so
  // returned references stay valid when another size is added. The label alone is the key, so two
  // sizes must not share one.
  static std::map<std::string, Tensor> frames;
  auto it = frames.find(f.label);
  if (it == frames.end()) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(f.h * f.w * 3));
    // The fixed seed gives the same picture in every run, which keeps timings comparable.
    std::mt19937 rng(42);
    for (std::int64_t y = 0; y < f.h; ++y)
      for (std::int64_t x = 0; x < f.w; ++x)
        for (std::int64_t k = 0; k < 3; ++k) {
          // For 480x640 at x=320, y=240, k=1 this is 127 + 127 + 60 = 314, and 314 % 256 = 58. The
          // noise then adds 0 to 15, and the mask below wraps sums above 255, so 250 + 10 becomes
          // 4.
          const auto base = static_cast<int>((x * 255 / f.w + y * 255 / f.h + k * 60) % 256);
          b[static_cast<std::size_t>((y * f.w + x) * 3 + k)] =
              static_cast<std::uint8_t>((base + (rng() % 16)) & 0xff);
        }
    it =
        frames.emplace(f.label, *Tensor::from_vec(std::move(b), DType::Uint8, {f.h, f.w, 3})).first;
  }
  return it->second;
}

ImagePlan typical_plan() {
  ImagePlan p;
  p.placement = NodePath{}.push_key("image");
  // This key must equal the one bm_pipeline stores the frame under, "cam".
  p.source = FeatureSource{NodePath{}.push_key("cam")};
  p.target = Pair{224, 224};
  p.resample = "bilinear";
  p.fit = FitMode::Stretch;
  p.normalize = Range{0.0, 1.0};
  p.dtype = "float32";
  p.layout = ImageLayout::Chw;
  return p;
}

void set_rate(benchmark::State& state) {
  // kIsRate makes the library divide the count by the elapsed time, so 1000 iterations in 2
  // seconds show as 500.
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void bm_pipeline(benchmark::State& state, Frame f) {
  const ImagePlan plan = typical_plan();
  ObsMap obs;
  // The plan and the observation map are built before the loop, so their cost stays out of the
  // timing.
  obs.emplace("cam", Value::tensor(frame(f)));
  for (auto _ : state) {
    auto out = apply_image(plan, obs);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      break;
    }
    // Tells the compiler the result is used, so it cannot drop the work that produced it.
    benchmark::DoNotOptimize(out->as_tensor()->data());
  }
  set_rate(state);
}

void bm_resize_only(benchmark::State& state, Frame f) {
  const Tensor& t = frame(f);
  // The view points into the cached tensor, whose static storage outlives the benchmark.
  const ImageView view{t.data(), static_cast<std::size_t>(f.h), static_cast<std::size_t>(f.w), 3};
  for (auto _ : state) {
    auto out = resize_roi(view, 224, 224, false, "bilinear", 1.0);
    benchmark::DoNotOptimize((*out)->data.data());
  }
  set_rate(state);
}

void bm_memcpy(benchmark::State& state, Frame f) {
  const Tensor& t = frame(f);
  std::vector<std::uint8_t> dst(t.nbytes());
  for (auto _ : state) {
    std::memcpy(dst.data(), t.data(), dst.size());
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler assume the copied bytes are read, so the memcpy is not optimised away.
    benchmark::ClobberMemory();
  }
  set_rate(state);
}

#ifdef TOVREL_BENCH_HAVE_OPENCV
void bm_opencv(benchmark::State& state, Frame f) {
  const Tensor& t = frame(f);
  // The Mat wraps the tensor's bytes without copying them. Its constructor wants a non-const
  // pointer, hence the cast; resize only reads from the source.
  const cv::Mat src(static_cast<int>(f.h), static_cast<int>(f.w), CV_8UC3,
                    const_cast<std::uint8_t*>(t.data()));
  cv::Mat small, real;
  for (auto _ : state) {
    cv::resize(src, small, cv::Size(224, 224), 0, 0, cv::INTER_LINEAR);
    small.convertTo(real, CV_32FC3, 1.0 / 255.0);
    // A new output buffer for each frame, so its allocation is timed. small and real live outside
    // the loop and keep their buffers after the first pass.
    std::vector<float> chw(224 * 224 * 3);
    std::vector<cv::Mat> planes;
    // Each plane header points into chw, so split writes straight into the final layout. Plane 1
    // starts at float 50176, which is 224 * 224.
    for (int k = 0; k < 3; ++k) planes.emplace_back(224, 224, CV_32FC1, chw.data() + k * 224 * 224);
    cv::split(real, planes);
    benchmark::DoNotOptimize(chw.data());
  }
  set_rate(state);
}
#endif

std::string name(const char* what, const Frame& f) { return std::string(what) + "/" + f.label; }

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration)
        times[r.run_name.function_name] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
#ifdef TOVREL_BENCH_HAVE_OPENCV
  // Zero makes OpenCV run its functions sequentially on the calling thread.
  cv::setNumThreads(0);
#endif
  for (const auto& f : kFrames) {
    benchmark::RegisterBenchmark(name("pipeline", f).c_str(), bm_pipeline, f)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.3);
    benchmark::RegisterBenchmark(name("resize_only", f).c_str(), bm_resize_only, f)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.3);
    benchmark::RegisterBenchmark(name("memcpy_frame", f).c_str(), bm_memcpy, f)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.3);
#ifdef TOVREL_BENCH_HAVE_OPENCV
    benchmark::RegisterBenchmark(name("opencv_pipeline", f).c_str(), bm_opencv, f)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.3);
#endif
  }
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-10s %12s %10s %14s %14s %16s\n", "frame", "pipeline us", "frames/s",
              "/ resize only", "/ memcpy frame", "/ opencv steps");
  for (const auto& f : kFrames) {
    const auto p = reporter.times.find(name("pipeline", f));
    // A command-line filter can leave a benchmark out; without a pipeline time the row has nothing
    // to show.
    if (p == reporter.times.end()) continue;
    auto ratio = [&](const char* base) -> std::string {
      const auto b = reporter.times.find(name(base, f));
      if (b == reporter.times.end()) return "-";
      char buf[32];
      // A pipeline time of 600 us over a base of 200 us prints as 3.00x.
      std::snprintf(buf, sizeof buf, "%.2fx", p->second / b->second);
      return buf;
    };
    // Times are in microseconds because each registration sets that unit, so 1e6 / 500 gives 2000
    // frames per second. Changing the unit would break this column.
    std::printf("%-10s %12.1f %10.0f %14s %14s %16s\n", f.label, p->second, 1e6 / p->second,
                ratio("resize_only").c_str(), ratio("memcpy_frame").c_str(),
                ratio("opencv_pipeline").c_str());
  }
  benchmark::Shutdown();
  return 0;
}
