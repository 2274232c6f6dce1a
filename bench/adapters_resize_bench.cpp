// Resize kernels of the image pipeline, single-threaded, on camera-sized
// frames, beside OpenCV's resize with the nearest matching interpolation on
// the same frames (when the benchmark was built with OpenCV). After the runs
// a table prints each kernel's time over OpenCV's.
//
//   build/cpp/bench/adapters_resize_bench [--benchmark_filter=...]
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tovrel/adapters/apply/resize.hpp"

#ifdef TOVREL_BENCH_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using tovrel::adapters::ImageU8;

// Times a set of resize filters at two frame sizes, pairing each with an OpenCV interpolation when
// that library is available. The kKernels table drives everything: main walks it once to register
// runs and once more to print the comparison. The two name functions tie these walks together,
// since the reporter files each time under the registered name and the table searches for the same
// string. Input pictures are built once per size and shared by both sides, so both resize
// identical bytes.
struct Frame {
  const char* label;
  std::size_t h, w;
};
const Frame kFrames[] = {{"480x640", 480, 640}, {"1080x1920", 1080, 1920}};

// One row pairs a filter name passed to resize_roi with the interpolation it is compared against.
// A filter may appear in several rows, but those rows must be adjacent, because main skips a
// repeated registration only by looking at the row before.
struct Kernel {
  const char* resample;
  const char* opencv_name;
  int opencv_interp;
  double target_ratio;  // allowed time over OpenCV's
};

#ifdef TOVREL_BENCH_HAVE_OPENCV
constexpr int kLinear = cv::INTER_LINEAR, kCubic = cv::INTER_CUBIC, kLanczos = cv::INTER_LANCZOS4,
              kArea = cv::INTER_AREA;
#else
// Placeholders that let kKernels compile without OpenCV. Nothing reads them in that build, as
// bm_opencv is compiled out too.
constexpr int kLinear = 0, kCubic = 0, kLanczos = 0, kArea = 0;
#endif

// OpenCV has no antialiased bilinear; its antialiasing interpolation for
// shrinking is INTER_AREA, which is the comparison with a target. The line
// against INTER_LINEAR (2 taps per axis whatever the scale) is for
// information only.
const Kernel kKernels[] = {
    {"bilinear", "INTER_LINEAR", kLinear, 2.0},       {"bilinear_aa", "INTER_AREA", kArea, 4.0},
    {"bilinear_aa", "INTER_LINEAR", kLinear, 0.0},    {"bicubic_aa", "INTER_CUBIC", kCubic, 4.0},
    {"lanczos3_aa", "INTER_LANCZOS4", kLanczos, 4.0}, {"area", "INTER_AREA", kArea, 4.0},
};

const ImageU8& frame(std::size_t h, std::size_t w) {
  static std::map<std::pair<std::size_t, std::size_t>, ImageU8> frames;
  // operator[] inserts an empty image for a new size, and the empty data marks it as not yet
  // filled. References into a std::map stay valid when other sizes are added later.
  auto& img = frames[{h, w}];
  if (img.data.empty()) {
    // A smooth gradient with noise, like a camera picture.
    img = ImageU8(h, w, 3);
    std::mt19937 rng(42);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        for (std::size_t k = 0; k < 3; ++k) {
          // The multiplication comes before the division because these are integers: x / w alone
          // would be 0 for every column. At x=320 of 640 the first term is 127.
          const auto base = static_cast<int>((x * 255 / w + y * 255 / h + k * 60) % 256);
          img.data[(y * w + x) * 3 + k] = static_cast<std::uint8_t>((base + (rng() % 16)) & 0xff);
        }
      }
    }
  }
  return img;
}

void set_rate(benchmark::State& state) {
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void bm_tovrel(benchmark::State& state, Frame f, Kernel k) {
  const ImageU8& img = frame(f.h, f.w);
  for (auto _ : state) {
    auto out = tovrel::adapters::resize_roi(img.view(), 224, 224, false, k.resample, 1.0);
    // The result has two layers, a possible error and a possibly absent image. Both are checked
    // before the double dereference below.
    if (!out || !out->has_value()) {
      state.SkipWithError("resize failed");
      break;
    }
    benchmark::DoNotOptimize((*out)->data.data());
  }
  set_rate(state);
}

#ifdef TOVREL_BENCH_HAVE_OPENCV
void bm_opencv(benchmark::State& state, Frame f, Kernel k) {
  const ImageU8& img = frame(f.h, f.w);
  // Wraps the image's bytes without a copy; the cast only satisfies the constructor, since resize
  // does not write to its source.
  const cv::Mat src(static_cast<int>(f.h), static_cast<int>(f.w), CV_8UC3,
                    const_cast<std::uint8_t*>(img.data.data()));
  // Declared outside the loop so that OpenCV reuses the same output buffer after the first frame.
  cv::Mat dst;
  for (auto _ : state) {
    cv::resize(src, dst, cv::Size(224, 224), 0, 0, k.opencv_interp);
    benchmark::DoNotOptimize(dst.data);
  }
  set_rate(state);
}
#endif

std::string tovrel_name(const Frame& f, const Kernel& k) {
  return std::string("tovrel/") + k.resample + "/" + f.label;
}
// The interpolation is part of the name because bilinear_aa is compared with two of them; without
// it both runs would share one key. An example is opencv/bilinear_aa(INTER_AREA)/480x640.
[[maybe_unused]] std::string opencv_name(const Frame& f, const Kernel& k) {
  return std::string("opencv/") + k.resample + "(" + k.opencv_name + ")/" + f.label;
}

// Console output plus the mean real time of every run, by name.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
        // The key leaves out the minimum-time suffix, so it equals what tovrel_name and
        // opencv_name return. Runs that reported an error have no usable time and are not stored.
        times[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
#ifdef TOVREL_BENCH_HAVE_OPENCV
  cv::setNumThreads(0);  // single-threaded, like the kernels
#endif
  for (const auto& f : kFrames) {
    // Starts empty for each frame size, so the first kernel is always registered. The second
    // bilinear_aa row then adds only its OpenCV run, which gives 5 tovrel and 6 OpenCV runs per
    // size.
    std::string previous;
    for (const auto& k : kKernels) {
      if (previous != k.resample) {
        benchmark::RegisterBenchmark(tovrel_name(f, k).c_str(), bm_tovrel, f, k)
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(0.2);
      }
      previous = k.resample;
#ifdef TOVREL_BENCH_HAVE_OPENCV
      benchmark::RegisterBenchmark(opencv_name(f, k).c_str(), bm_opencv, f, k)
          ->Unit(benchmark::kMicrosecond)
          ->MinTime(0.2);
#endif
    }
  }
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

#ifdef TOVREL_BENCH_HAVE_OPENCV
  std::printf("\n%-12s %-15s %-10s %10s %10s %8s %7s\n", "kernel", "opencv", "frame", "tovrel us",
              "opencv us", "ratio", "target");
  for (const auto& f : kFrames) {
    for (const auto& k : kKernels) {
      const auto a = reporter.times.find(tovrel_name(f, k));
      const auto b = reporter.times.find(opencv_name(f, k));
      // Both sides are needed for a ratio, so a pair that a filter or an error has cut is left
      // out.
      if (a == reporter.times.end() || b == reporter.times.end()) continue;
      const double ratio = a->second / b->second;
      // A target of 0.0 means the row has no limit and is printed for information. Otherwise 12 us
      // against 4 us gives 3.00x, which is "ok" under a target of 4.0. The verdict is only printed
      // and does not change the exit code.
      if (k.target_ratio > 0.0) {
        std::printf("%-12s %-15s %-10s %10.1f %10.1f %7.2fx %6.1fx %s\n", k.resample, k.opencv_name,
                    f.label, a->second, b->second, ratio, k.target_ratio,
                    ratio <= k.target_ratio ? "ok" : "OVER");
      } else {
        std::printf("%-12s %-15s %-10s %10.1f %10.1f %7.2fx %7s (information)\n", k.resample,
                    k.opencv_name, f.label, a->second, b->second, ratio, "-");
      }
    }
  }
#else
  std::printf("\nOpenCV was not found when this benchmark was built; no comparison.\n");
#endif
  benchmark::Shutdown();
  return 0;
}
