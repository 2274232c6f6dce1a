#pragma once
// What a Python environment returns, in native form: step results (4 legacy
// Gym values or 5 Gymnasium values), reset results, and rendered frames as
// PNG files. Everything here runs with the interpreter lock held and reports
// failures as Python exceptions.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tovrel/core/error.hpp"
#include "tovrel/spaces/spec.hpp"
#include "tovrel/spaces/value.hpp"

#include "spaces/common.hpp"

namespace tovrel::python::host {

struct SingleStep {
  py::object observation;
  double reward = 0.0;
  bool terminated = false;
  bool truncated = false;
  py::object info;  // None allowed
};

struct VectorStep {
  py::object observations;
  std::vector<double> rewards;
  std::vector<bool> terminated;
  std::vector<bool> truncated;
  py::object infos;  // None allowed
};

// A Python bool or NumPy bool scalar; anything else raises TypeError.
bool extract_flag(py::handle obj);
// An exact float directly, anything else through the interpreter's float
// conversion.
double extract_float(py::handle obj);
std::vector<bool> extract_flag_list(py::handle obj);
std::vector<double> extract_float_list(py::handle obj);

SingleStep normalize_single_step_result(py::handle result);
VectorStep normalize_vector_step_result(py::handle result, std::uint64_t num_envs);
bool legacy_single_truncated(py::handle info);

// A reset result read as (observation, info). `pair_refusal`: for a Tuple
// space, why the first item of a pair was not taken as the observation (the
// result is then taken whole).
struct ResetSplit {
  py::object obs;
  py::object info;
  std::optional<std::string> pair_refusal;
};

// (observation, info): a pair whose second item is None or a dict splits,
// anything else is all observation with a new empty dict as info (for a
// Tuple space, a pair whose first item alone is a valid value splits; with
// `lanes`, a vector environment's, a valid batch of that many lanes).
ResetSplit normalize_reset_result(py::handle result, const spaces::SpaceSpec& observation_space,
                                  std::optional<std::size_t> lanes = std::nullopt);

// Raises the ValueError of a reset result that is no (observation, info)
// pair and, taken whole, no observation either (`refusal`, the observation's
// own error; not repeated for None, which is never an observation):
// "env.reset() must return (observation, info), got {type}[; as
// (observation, info): {pair_refusal}][; as an observation: {refusal}]".
[[noreturn]] void raise_bad_reset_result(py::handle result, const py::error_already_set& refusal,
                                         const std::optional<std::string>& pair_refusal);

// The observation of a reset result, converted by `convert`: when the result
// was taken whole (`obs` is `result`) and is refused, the refusal says what
// reset() must return, and why the result was not split when it was a pair.
template <class F>
auto reset_observation(py::handle result, const ResetSplit& split, F&& convert)
    -> decltype(convert()) {
  if (!split.obs.is(result)) return convert();
  try {
    return convert();
  } catch (py::error_already_set& refusal) {
    raise_bad_reset_result(result, refusal, split.pair_refusal);
  }
}

// Channels-first bytes (C planes of H x W) to channels-last.
std::vector<std::uint8_t> chw_to_hwc(std::span<const std::uint8_t> chw, std::size_t c,
                                     std::size_t h, std::size_t w);

// The rendered frame as a complete 8-bit PNG file (greyscale, RGB or RGBA),
// or nothing for None and for layouts that are no image.
std::optional<std::vector<std::uint8_t>> encode_render_png(py::handle frame);

// The PNG encoder: `pixels` holds height rows of width x channels bytes
// (channels 1, 3 or 4). A failure is Internal with the encoder's text.
tl::expected<std::vector<std::uint8_t>, service::Error> encode_png(const std::uint8_t* pixels,
                                                                   std::uint64_t width,
                                                                   std::uint64_t height,
                                                                   int channels);

}  // namespace tovrel::python::host
