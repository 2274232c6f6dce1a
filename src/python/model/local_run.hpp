#pragma once
// Local runs from Python: PyModel.run_local and run_local_for_episodes, the
// race of a run against Python's signal handlers, and the run report as
// Python data.
#include <pybind11/pybind11.h>
#include <tovrel/runtime/spec.hpp>

#include "model/py_model.hpp"

namespace tovrel::python::model {

namespace py = pybind11;

/// "run_local($self, env_address, execution_horizon=1)".
py::object run_local(PyModel& self, const py::args& args, const py::kwargs& kwargs);
/// "run_local_for_episodes($self, env_address, max_episodes, execution_horizon=1, seeds=None,
/// max_episode_steps=None, max_episode_seconds=None, close_env=False, trial_index_base=None,
/// on_episode=None)". `on_episode` is called with each finished episode's record (the keys of
/// the report's records but "predict_ms" and "step_ms") as it finishes, on the run's thread.
py::object run_local_for_episodes(PyModel& self, const py::args& args, const py::kwargs& kwargs);

inline constexpr const char* kRunLocalDoc =
    "run_local($self, env_address, execution_horizon=1)\n--\n\n";
inline constexpr const char* kRunLocalForEpisodesDoc =
    "run_local_for_episodes($self, env_address, max_episodes, execution_horizon=1, seeds=None, "
    "max_episode_steps=None, max_episode_seconds=None, close_env=False, "
    "trial_index_base=None, on_episode=None)\n--\n\n";

/// The report as a dict: "episodes" (one dict per record) and "telemetry"
/// (one dict per summary). Interpreter lock held.
py::dict report_to_py(const runtime::RuntimeReport& report);

/// One episode record as a dict: the report's keys up to "duration_s" (lock held).
py::dict episode_to_py(const runtime::EpisodeSummary& episode);

}  // namespace tovrel::python::model
