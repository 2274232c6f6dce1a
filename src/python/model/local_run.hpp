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
/// max_episode_steps=None, max_episode_seconds=None, close_env=False, trial_index_base=None)".
py::object run_local_for_episodes(PyModel& self, const py::args& args, const py::kwargs& kwargs);

inline constexpr const char* kRunLocalDoc =
    "run_local($self, env_address, execution_horizon=1)\n--\n\n";
inline constexpr const char* kRunLocalForEpisodesDoc =
    "run_local_for_episodes($self, env_address, max_episodes, execution_horizon=1, seeds=None, "
    "max_episode_steps=None, max_episode_seconds=None, close_env=False, "
    "trial_index_base=None)\n--\n\n";

/// The report as a dict: "episodes" (one dict per record) and "telemetry"
/// (one dict per summary). Interpreter lock held.
py::dict report_to_py(const runtime::RuntimeReport& report);

}  // namespace tovrel::python::model
