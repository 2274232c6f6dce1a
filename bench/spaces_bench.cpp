// Spaces benchmarks: scalar codec, tensor stack/unstack, conformance and
// sampling, each printed as a ratio to a baseline measured in the same run.
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tovrel/spaces/builders.hpp"
#include "tovrel/spaces/conform.hpp"
#include "tovrel/spaces/sample.hpp"
#include "tovrel/spaces/scalar.hpp"
#include "tovrel/spaces/tensor.hpp"
#include "tovrel/spaces/validate.hpp"

namespace ts = tovrel::spaces;

namespace {

constexpr std::size_t kScalars = 1 << 20;

std::vector<ts::Scalar> scalars_for(ts::DType d) {
  std::vector<ts::Scalar> v(kScalars);
  for (std::size_t i = 0; i < kScalars; ++i) {
    if (d == ts::DType::Bool)
      v[i] = ts::Scalar::from_bool(i & 1);
    else if (ts::is_float(d))
      v[i] = ts::Scalar::from_float(static_cast<double>(i % 1000) * 0.25);
    else
      v[i] = ts::Scalar::from_int(static_cast<std::int64_t>(i % 100));
  }
  return v;
}

void bm_memcpy(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  std::vector<std::uint8_t> src(n, 1), dst(n);
  for (auto _ : st) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}

// memcpy into a freshly allocated vector: the baseline for operations that
// return new storage (allocation and first-touch page faults included).
void bm_alloc_memcpy(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  std::vector<std::uint8_t> src(n, 1);
  for (auto _ : st) {
    std::vector<std::uint8_t> dst(src.begin(), src.end());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}

void bm_encode(benchmark::State& st) {
  const auto d = static_cast<ts::DType>(st.range(0));
  const auto in = scalars_for(d);
  for (auto _ : st) {
    auto out = ts::encode_scalars(in, d);
    benchmark::DoNotOptimize(out->data());
  }
}

// The typed signed-integer encoder: for 64-bit targets input and output have
// the same width, and the encoding is the values' own bytes.
void bm_encode_i64(benchmark::State& st) {
  const auto d = static_cast<ts::DType>(st.range(0));
  std::vector<std::int64_t> in(kScalars);
  for (std::size_t i = 0; i < kScalars; ++i) in[i] = static_cast<std::int64_t>(i % 100);
  for (auto _ : st) {
    auto out = ts::encode_i64_scalars(in, d);
    benchmark::DoNotOptimize(out->data());
  }
}

void bm_decode(benchmark::State& st) {
  const auto d = static_cast<ts::DType>(st.range(0));
  const auto bytes = *ts::encode_scalars(scalars_for(d), d);
  for (auto _ : st) {
    auto out = ts::decode_scalars(bytes, d);
    benchmark::DoNotOptimize(out->data());
  }
}

constexpr std::int64_t kLanes = 64;
const ts::Shape kImage = {84, 84, 3};
constexpr std::size_t kImageBytes = 84 * 84 * 3;

std::vector<ts::Tensor> lanes() {
  std::vector<ts::Tensor> v;
  for (std::int64_t i = 0; i < kLanes; ++i)
    v.push_back(*ts::Tensor::from_vec(ts::Bytes(kImageBytes, static_cast<std::uint8_t>(i)),
                                      ts::DType::Uint8, kImage));
  return v;
}

void bm_stack(benchmark::State& st) {
  const auto tensors = lanes();
  for (auto _ : st) {
    auto s = ts::Tensor::stack(tensors);
    benchmark::DoNotOptimize(s->data());
  }
}

void bm_unstack(benchmark::State& st) {
  const auto s = *ts::Tensor::stack(lanes());
  for (auto _ : st) {
    auto parts = s.unstack();
    benchmark::DoNotOptimize(parts->data());
  }
}

// Conformance of a conforming 64-lane batch of uint8 images against a plain
// bounds loop over the same bytes.
void bm_conform_batch(benchmark::State& st) {
  const auto batch = lanes();
  const ts::SpaceSpec spec{kImage, ts::DType::Uint8,
                           ts::SpaceKind{ts::BoxSpec{ts::UniformBounds{0, 255}}}};
  std::vector<ts::SpaceValue> values;
  for (const auto& t : batch) values.push_back(ts::SpaceValue::tensor(t));
  for (auto _ : st) {
    bool ok = true;
    for (const auto& v : values) ok &= ts::conform(spec, v).ok();
    benchmark::DoNotOptimize(ok);
  }
}

void bm_plain_loop_batch(benchmark::State& st) {
  const auto batch = lanes();
  for (auto _ : st) {
    bool ok = true;
    for (const auto& t : batch) {
      const std::uint8_t* p = t.data();
      benchmark::DoNotOptimize(p);
      double lo = 0.0, hi = 255.0;
      benchmark::DoNotOptimize(lo);
      benchmark::DoNotOptimize(hi);
      for (std::size_t i = 0; i < kImageBytes; ++i) {
        const double x = p[i];
        ok &= x >= lo && x <= hi;
      }
    }
    benchmark::DoNotOptimize(ok);
  }
}

void bm_conform_batch_f32(benchmark::State& st) {
  const ts::SpaceSpec spec{
      {1000}, ts::DType::Float32, ts::SpaceKind{ts::BoxSpec{ts::UniformBounds{-1, 1}}}};
  std::vector<ts::SpaceValue> values;
  for (int i = 0; i < kLanes; ++i)
    values.push_back(ts::SpaceValue::tensor(
        *ts::Tensor::from_vec(ts::Bytes(4000, 0), ts::DType::Float32, {1000})));
  for (auto _ : st) {
    bool ok = true;
    for (const auto& v : values) ok &= ts::conform(spec, v).ok();
    benchmark::DoNotOptimize(ok);
  }
}

void bm_plain_loop_batch_f32(benchmark::State& st) {
  std::vector<std::vector<float>> values(kLanes, std::vector<float>(1000, 0.0f));
  for (auto _ : st) {
    bool ok = true;
    for (const auto& v : values) {
      benchmark::DoNotOptimize(v.data());
      for (float x : v) ok &= !std::isnan(x) && x >= -1.0f && x <= 1.0f;
    }
    benchmark::DoNotOptimize(ok);
  }
}

// A single 84x84x3 uint8 observation with bounds 0..255 (what the Python
// layer checks on every conversion), against memcpy of the same bytes.
void bm_conform_image_u8_full(benchmark::State& st) {
  const ts::SpaceSpec spec{kImage, ts::DType::Uint8,
                           ts::SpaceKind{ts::BoxSpec{ts::UniformBounds{0, 255}}}};
  ts::Bytes bytes(kImageBytes);
  for (std::size_t i = 0; i < kImageBytes; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const auto v =
      ts::SpaceValue::tensor(*ts::Tensor::from_vec(std::move(bytes), ts::DType::Uint8, kImage));
  for (auto _ : st) {
    bool ok = ts::conform(spec, v).ok();
    benchmark::DoNotOptimize(ok);
  }
}

// The same image against bounds 10..250 that do not cover the dtype: every
// element is read.
void bm_conform_image_u8_narrow(benchmark::State& st) {
  const ts::SpaceSpec spec{kImage, ts::DType::Uint8,
                           ts::SpaceKind{ts::BoxSpec{ts::UniformBounds{10, 250}}}};
  ts::Bytes bytes(kImageBytes);
  for (std::size_t i = 0; i < kImageBytes; ++i) bytes[i] = static_cast<std::uint8_t>(10 + i % 241);
  const auto v =
      ts::SpaceValue::tensor(*ts::Tensor::from_vec(std::move(bytes), ts::DType::Uint8, kImage));
  for (auto _ : st) {
    bool ok = ts::conform(spec, v).ok();
    benchmark::DoNotOptimize(ok);
  }
}

void bm_plain_loop_image_u8(benchmark::State& st) {
  ts::Bytes bytes(kImageBytes);
  for (std::size_t i = 0; i < kImageBytes; ++i) bytes[i] = static_cast<std::uint8_t>(10 + i % 241);
  for (auto _ : st) {
    const std::uint8_t* p = bytes.data();
    benchmark::DoNotOptimize(p);
    double lo = 10.0, hi = 250.0;
    benchmark::DoNotOptimize(lo);
    benchmark::DoNotOptimize(hi);
    bool ok = true;
    for (std::size_t i = 0; i < kImageBytes; ++i) {
      const double x = p[i];
      ok &= x >= lo && x <= hi;
    }
    benchmark::DoNotOptimize(ok);
  }
}

// A 64-lane batch of 84x84x3 float32 observations with bounds 0..1.
std::vector<float> f32_image() {
  std::vector<float> v(kImageBytes);
  for (std::size_t i = 0; i < kImageBytes; ++i) v[i] = static_cast<float>(i % 256) / 255.0f;
  return v;
}

void bm_conform_batch_f32_image(benchmark::State& st) {
  const ts::SpaceSpec spec{kImage, ts::DType::Float32,
                           ts::SpaceKind{ts::BoxSpec{ts::UniformBounds{0, 1}}}};
  const auto img = f32_image();
  std::vector<ts::SpaceValue> values;
  for (int i = 0; i < kLanes; ++i) {
    ts::Bytes bytes(img.size() * 4);
    std::memcpy(bytes.data(), img.data(), bytes.size());
    values.push_back(ts::SpaceValue::tensor(
        *ts::Tensor::from_vec(std::move(bytes), ts::DType::Float32, kImage)));
  }
  for (auto _ : st) {
    bool ok = true;
    for (const auto& v : values) ok &= ts::conform(spec, v).ok();
    benchmark::DoNotOptimize(ok);
  }
}

void bm_plain_loop_batch_f32_image(benchmark::State& st) {
  std::vector<std::vector<float>> values(kLanes, f32_image());
  for (auto _ : st) {
    bool ok = true;
    for (const auto& v : values) {
      benchmark::DoNotOptimize(v.data());
      for (float x : v) ok &= !std::isnan(x) && x >= 0.0f && x <= 1.0f;
    }
    benchmark::DoNotOptimize(ok);
  }
}

// Element-wise float32 bounds (1000 elements per lane).
void bm_conform_batch_f32_elementwise(benchmark::State& st) {
  ts::ElementwiseBounds b{std::vector<double>(1000, -1.0), std::vector<double>(1000, 1.0)};
  for (std::size_t i = 0; i < 1000; i += 7) b.high[i] = INFINITY;
  const ts::SpaceSpec spec{{1000}, ts::DType::Float32, ts::SpaceKind{ts::BoxSpec{std::move(b)}}};
  std::vector<ts::SpaceValue> values;
  for (int i = 0; i < kLanes; ++i)
    values.push_back(ts::SpaceValue::tensor(
        *ts::Tensor::from_vec(ts::Bytes(4000, 0), ts::DType::Float32, {1000})));
  for (auto _ : st) {
    bool ok = true;
    for (const auto& v : values) ok &= ts::conform(spec, v).ok();
    benchmark::DoNotOptimize(ok);
  }
}

void bm_sample_box1000(benchmark::State& st) {
  const ts::SpaceSpec spec{
      {1000}, ts::DType::Float32, ts::SpaceKind{ts::BoxSpec{ts::UniformBounds{-1, 1}}}};
  ts::ChaChaRng rng(1);
  for (auto _ : st) {
    auto v = ts::sample_with(spec, rng);
    benchmark::DoNotOptimize(v->as_tensor()->data());
  }
}

void bm_plain_loop_sample1000(benchmark::State& st) {
  ts::ChaChaRng rng(1);
  std::vector<float> out(1000);
  for (auto _ : st) {
    for (auto& x : out)
      x = static_cast<float>(-1.0 + 2.0 * (static_cast<double>(rng.next_u64() >> 11) * 0x1p-53));
    benchmark::DoNotOptimize(out.data());
  }
}

// A Tuple nested `depth` levels deep around one Discrete: what building a
// tree one level per call validates at each call.
ts::SpaceSpec nested_tuple(std::int64_t depth) {
  ts::SpaceSpec spec = ts::SpaceSpec{{}, ts::DType::Int64, ts::SpaceKind{ts::DiscreteSpec{2, 0}}};
  for (std::int64_t i = 0; i < depth; ++i) {
    std::vector<ts::SpaceSpec> items;
    items.push_back(std::move(spec));
    spec =
        ts::SpaceSpec{{}, ts::DType::Unspecified, ts::SpaceKind{ts::TupleSpec{std::move(items)}}};
  }
  return spec;
}

// Validating a nested tree: its cost per level should not grow with the
// depth (spelling every level's path made it grow linearly).
void bm_validate_nested(benchmark::State& st) {
  const ts::SpaceSpec spec = nested_tuple(st.range(0));
  for (auto _ : st) {
    auto r = ts::validate_space(spec);
    benchmark::DoNotOptimize(r);
  }
}

// The baseline: copying the same tree, which the binding does once per call.
void bm_copy_nested(benchmark::State& st) {
  const ts::SpaceSpec spec = nested_tuple(st.range(0));
  for (auto _ : st) {
    ts::SpaceSpec copy = spec;
    benchmark::DoNotOptimize(copy);
  }
}

// Building the same tree one level at a time with the Tuple builder, as a
// conversion of a nested Gymnasium space does: each level's Tuple child is
// built already, so `build_bottom_up` does not walk it again and the whole
// build costs about one copy of the tree (`build`, which checks each subtree
// again at every level above it, grows with the square of the depth).
// Arguments: depth, and 1 for `build_bottom_up`.
void bm_build_nested(benchmark::State& st) {
  const bool bottom_up = st.range(1) != 0;
  for (auto _ : st) {
    ts::SpaceSpec spec = *ts::DiscreteBuilder{2, 0}.build();
    for (std::int64_t i = 0; i < st.range(0); ++i) {
      ts::TupleSpaceBuilder b;
      b.with(std::move(spec));
      auto built = bottom_up ? std::move(b).build_bottom_up() : std::move(b).build();
      spec = std::move(*built);
    }
    benchmark::DoNotOptimize(spec);
  }
}

// The value of `nested_tuple(depth)`; with `mismatch` every level also holds
// a Text of one character whose value is too long (a soft failure), which
// the walk notes and passes on its way down.
ts::SpaceSpec nested_tuple_spec(std::int64_t depth, bool mismatch) {
  if (!mismatch) return nested_tuple(depth);
  ts::SpaceSpec spec = ts::SpaceSpec{{}, ts::DType::Int64, ts::SpaceKind{ts::DiscreteSpec{2, 0}}};
  for (std::int64_t i = 0; i < depth; ++i) {
    std::vector<ts::SpaceSpec> items;
    items.push_back(ts::SpaceSpec{{}, ts::DType::Uint8, ts::SpaceKind{ts::TextSpec{1, 1, ""}}});
    items.push_back(std::move(spec));
    spec =
        ts::SpaceSpec{{}, ts::DType::Unspecified, ts::SpaceKind{ts::TupleSpec{std::move(items)}}};
  }
  return spec;
}

ts::SpaceValue nested_tuple_value(std::int64_t depth, bool mismatch) {
  ts::SpaceValue value = ts::SpaceValue::discrete(1);
  for (std::int64_t i = 0; i < depth; ++i) {
    ts::ValueTuple items;
    if (mismatch) items.push_back(ts::SpaceValue::text("ab"));
    items.push_back(std::move(value));
    value = ts::SpaceValue::tuple(std::move(items));
  }
  return value;
}

// Conforming a nested value: its cost per level should not grow with the
// depth. Arguments: depth, and 1 for a soft failure at every level.
void bm_conform_nested(benchmark::State& st) {
  const bool mismatch = st.range(1) != 0;
  const ts::SpaceSpec spec = nested_tuple_spec(st.range(0), mismatch);
  const ts::SpaceValue value = nested_tuple_value(st.range(0), mismatch);
  for (auto _ : st) {
    auto r = ts::conform(spec, value);
    benchmark::DoNotOptimize(r);
  }
}

// The baseline: copying the same value tree.
void bm_copy_nested_value(benchmark::State& st) {
  const ts::SpaceValue value = nested_tuple_value(st.range(0), st.range(1) != 0);
  for (auto _ : st) {
    ts::SpaceValue copy = value;
    benchmark::DoNotOptimize(copy);
  }
}

// A Dict of `keys` Discrete entries and its value: the cost per key should
// not grow with the number of keys.
ts::SpaceSpec wide_dict(std::int64_t keys) {
  ts::DictSpec d;
  for (std::int64_t i = 0; i < keys; ++i) d.keys.push_back(fmt::format("k{:06}", i));
  d.spaces.assign(static_cast<std::size_t>(keys),
                  ts::SpaceSpec{{}, ts::DType::Int64, ts::SpaceKind{ts::DiscreteSpec{2, 0}}});
  return ts::SpaceSpec{{}, ts::DType::Unspecified, ts::SpaceKind{std::move(d)}};
}

ts::SpaceValue wide_dict_value(std::int64_t keys) {
  ts::ValueDict map;
  for (std::int64_t i = 0; i < keys; ++i)
    map.emplace(fmt::format("k{:06}", i), ts::SpaceValue::discrete(1));
  return ts::SpaceValue::dict(std::move(map));
}

void bm_conform_wide_dict(benchmark::State& st) {
  const ts::SpaceSpec spec = wide_dict(st.range(0));
  const ts::SpaceValue value = wide_dict_value(st.range(0));
  for (auto _ : st) {
    auto r = ts::conform(spec, value);
    benchmark::DoNotOptimize(r);
  }
}

void bm_copy_wide_dict_value(benchmark::State& st) {
  const ts::SpaceValue value = wide_dict_value(st.range(0));
  for (auto _ : st) {
    ts::SpaceValue copy = value;
    benchmark::DoNotOptimize(copy);
  }
}

// A Text whose charset holds `chars` characters (Greek and CJK ones, two and
// three bytes each) and a value of 32 characters from the end of it; with
// `mismatch` its last character is not in the charset. A check's cost should
// not be the charset's size in allocations.
std::string text_charset(std::int64_t chars) {
  std::string out;
  for (std::int64_t i = 0; i < chars; ++i) {
    const auto cp = static_cast<char32_t>((i < 64 ? 0x391 : 0x4E00) + i);
    if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

ts::SpaceValue text_value(std::int64_t chars, bool mismatch) {
  const std::string charset = text_charset(chars);
  std::string value = charset.substr(charset.size() - 32 * 3);
  if (mismatch) value.back() = 'x', value.erase(value.size() - 3, 2);
  return ts::SpaceValue::text(std::move(value));
}

void bm_conform_text(benchmark::State& st) {
  const ts::SpaceSpec spec{
      {}, ts::DType::Uint8, ts::SpaceKind{ts::TextSpec{0, 64, text_charset(st.range(0))}}};
  const ts::SpaceValue value = text_value(st.range(0), st.range(1) != 0);
  for (auto _ : st) {
    auto r = ts::conform(spec, value);
    benchmark::DoNotOptimize(r);
  }
}

// The baseline: copying the same value.
void bm_copy_text_value(benchmark::State& st) {
  const ts::SpaceValue value = text_value(st.range(0), st.range(1) != 0);
  for (auto _ : st) {
    ts::SpaceValue copy = value;
    benchmark::DoNotOptimize(copy);
  }
}

// Collects real times so that ratios can be printed after the run. A
// baseline registered more than once keeps its latest time (the one measured
// next to what it is compared with); with --benchmark_repetitions the median
// of the repetitions is used.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        times[r.run_name.str()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// A measured benchmark and its baselines: memcpy of as many bytes as it
// writes, memcpy of as many bytes as it reads, and memcpy into freshly
// allocated storage of the bytes it writes (it returns new storage too).
struct Ratio {
  std::string measured;
  std::string out_bytes;
  std::string in_bytes;
  std::string alloc_out_bytes;
};

std::string memcpy_baseline(std::int64_t bytes) {
  const std::string name = fmt::format("memcpy/{}", bytes);
  benchmark::RegisterBenchmark(name.c_str(), bm_memcpy)->Arg(bytes);
  return fmt::format("{}/{}", name, bytes);
}

std::string alloc_memcpy_baseline(std::int64_t bytes) {
  const std::string name = fmt::format("alloc_memcpy/{}", bytes);
  benchmark::RegisterBenchmark(name.c_str(), bm_alloc_memcpy)->Arg(bytes);
  return fmt::format("{}/{}", name, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Ratio> ratios;
  for (ts::DType d : ts::kAllDTypes) {
    // Encoding reads scalars and writes elements; decoding the reverse. The
    // baselines are registered next to what they are compared with, so that
    // they run close in time on a busy machine.
    const auto elem_bytes = static_cast<std::int64_t>(kScalars * ts::element_size(d));
    const auto scalar_bytes = static_cast<std::int64_t>(kScalars * sizeof(ts::Scalar));
    const std::string m_elem = memcpy_baseline(elem_bytes);
    const std::string m_scalar = memcpy_baseline(scalar_bytes);
    const std::string a_elem = alloc_memcpy_baseline(elem_bytes);
    const std::string a_scalar = alloc_memcpy_baseline(scalar_bytes);
    const std::string enc = fmt::format("encode_1M/{}", ts::dtype_name(d));
    const std::string dec = fmt::format("decode_1M/{}", ts::dtype_name(d));
    benchmark::RegisterBenchmark(enc.c_str(), bm_encode)->Arg(static_cast<std::int64_t>(d));
    benchmark::RegisterBenchmark(dec.c_str(), bm_decode)->Arg(static_cast<std::int64_t>(d));
    const std::string arg = fmt::format("/{}", static_cast<int>(d));
    ratios.push_back({enc + arg, m_elem, m_scalar, a_elem});
    ratios.push_back({dec + arg, m_scalar, m_elem, a_scalar});
  }
  for (ts::DType d : {ts::DType::Int64, ts::DType::Uint64}) {
    const auto bytes = static_cast<std::int64_t>(kScalars * 8);
    const std::string m = memcpy_baseline(bytes);
    const std::string a = alloc_memcpy_baseline(bytes);
    const std::string enc = fmt::format("encode_i64_1M/{}", ts::dtype_name(d));
    benchmark::RegisterBenchmark(enc.c_str(), bm_encode_i64)->Arg(static_cast<std::int64_t>(d));
    ratios.push_back({fmt::format("{}/{}", enc, static_cast<int>(d)), m, m, a});
  }
  const auto stack_bytes = static_cast<std::int64_t>(kLanes * kImageBytes);
  const std::string mstack = memcpy_baseline(stack_bytes);
  benchmark::RegisterBenchmark("stack_64x84x84x3_u8", bm_stack);
  benchmark::RegisterBenchmark("unstack_64x84x84x3_u8", bm_unstack);
  benchmark::RegisterBenchmark("conform_64_lanes_u8_image", bm_conform_batch);
  benchmark::RegisterBenchmark("plain_loop_64_lanes_u8_image", bm_plain_loop_batch);
  benchmark::RegisterBenchmark("conform_64_lanes_f32x1000", bm_conform_batch_f32);
  benchmark::RegisterBenchmark("plain_loop_64_lanes_f32x1000", bm_plain_loop_batch_f32);
  benchmark::RegisterBenchmark("conform_u8_image_0_255", bm_conform_image_u8_full);
  benchmark::RegisterBenchmark("conform_u8_image_10_250", bm_conform_image_u8_narrow);
  benchmark::RegisterBenchmark("plain_loop_u8_image", bm_plain_loop_image_u8);
  benchmark::RegisterBenchmark("conform_64_lanes_f32_image", bm_conform_batch_f32_image);
  benchmark::RegisterBenchmark("plain_loop_64_lanes_f32_image", bm_plain_loop_batch_f32_image);
  benchmark::RegisterBenchmark("conform_64_lanes_f32x1000_elementwise",
                               bm_conform_batch_f32_elementwise);
  benchmark::RegisterBenchmark("sample_box_f32x1000", bm_sample_box1000);
  benchmark::RegisterBenchmark("plain_loop_sample_f32x1000", bm_plain_loop_sample1000);
  ratios.push_back({"stack_64x84x84x3_u8", mstack, mstack, ""});
  ratios.push_back({"unstack_64x84x84x3_u8", mstack, mstack, ""});
  ratios.push_back({"conform_64_lanes_u8_image", "plain_loop_64_lanes_u8_image", "", ""});
  ratios.push_back({"conform_64_lanes_f32x1000", "plain_loop_64_lanes_f32x1000", "", ""});
  ratios.push_back({"sample_box_f32x1000", "plain_loop_sample_f32x1000", "", ""});
  const std::string mimage = memcpy_baseline(static_cast<std::int64_t>(kImageBytes));
  ratios.push_back({"conform_u8_image_0_255", mimage, mimage, ""});
  ratios.push_back({"conform_u8_image_10_250", mimage, mimage, ""});
  ratios.push_back({"conform_u8_image_10_250", "plain_loop_u8_image", "", ""});
  ratios.push_back({"conform_64_lanes_f32_image", "plain_loop_64_lanes_f32_image", "", ""});
  ratios.push_back(
      {"conform_64_lanes_f32x1000_elementwise", "plain_loop_64_lanes_f32x1000", "", ""});

  for (std::int64_t chars : {100, 10000}) {
    for (std::int64_t mismatch : {0, 1}) {
      benchmark::RegisterBenchmark("copy_text_value", bm_copy_text_value)->Args({chars, mismatch});
      benchmark::RegisterBenchmark("conform_text", bm_conform_text)->Args({chars, mismatch});
      ratios.push_back({fmt::format("conform_text/{}/{}", chars, mismatch),
                        fmt::format("copy_text_value/{}/{}", chars, mismatch), "", ""});
    }
  }

  for (std::int64_t depth : {250, 2000}) {
    benchmark::RegisterBenchmark("copy_nested_tuple", bm_copy_nested)->Arg(depth);
    benchmark::RegisterBenchmark("validate_nested_tuple", bm_validate_nested)->Arg(depth);
    ratios.push_back({fmt::format("validate_nested_tuple/{}", depth),
                      fmt::format("copy_nested_tuple/{}", depth), "", ""});
  }

  for (std::int64_t depth : {250, 2000}) {
    for (std::int64_t bottom_up : {0, 1}) {
      benchmark::RegisterBenchmark("build_nested_tuple", bm_build_nested)->Args({depth, bottom_up});
      ratios.push_back({fmt::format("build_nested_tuple/{}/{}", depth, bottom_up),
                        fmt::format("copy_nested_tuple/{}", depth), "", ""});
    }
  }

  for (std::int64_t depth : {250, 2000}) {
    for (std::int64_t mismatch : {0, 1}) {
      benchmark::RegisterBenchmark("copy_nested_value", bm_copy_nested_value)
          ->Args({depth, mismatch});
      benchmark::RegisterBenchmark("conform_nested_tuple", bm_conform_nested)
          ->Args({depth, mismatch});
      ratios.push_back({fmt::format("conform_nested_tuple/{}/{}", depth, mismatch),
                        fmt::format("copy_nested_value/{}/{}", depth, mismatch), "", ""});
    }
  }

  for (std::int64_t keys : {100, 10000}) {
    benchmark::RegisterBenchmark("copy_wide_dict_value", bm_copy_wide_dict_value)->Arg(keys);
    benchmark::RegisterBenchmark("conform_wide_dict", bm_conform_wide_dict)->Arg(keys);
    ratios.push_back({fmt::format("conform_wide_dict/{}", keys),
                      fmt::format("copy_wide_dict_value/{}", keys), "", ""});
  }

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ratio = [&](const std::string& m, const std::string& b) -> std::string {
    auto mi = reporter.times.find(m), bi = reporter.times.find(b);
    if (b.empty() || mi == reporter.times.end() || bi == reporter.times.end() || bi->second <= 0)
      return "-";
    return fmt::format("{:.2f}x", mi->second / bi->second);
  };
  fmt::print("\n{:<32} {:>10} {:>10} {:>12}  baseline (out bytes)\n", "benchmark", "out bytes",
             "in bytes", "alloc, out");
  for (const auto& r : ratios) {
    if (reporter.times.find(r.measured) == reporter.times.end()) continue;
    fmt::print("{:<32} {:>10} {:>10} {:>12}  {}\n", r.measured, ratio(r.measured, r.out_bytes),
               ratio(r.measured, r.in_bytes), ratio(r.measured, r.alloc_out_bytes), r.out_bytes);
  }
  benchmark::Shutdown();
  return 0;
}
