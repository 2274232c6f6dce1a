#pragma once
// Local runs from Python: PyModel.run_local and run_local_for_episodes, the
// race of a run against Python's signal handlers, and the run report as
// Python data.
#include <pybind11/pybind11.h>

#include "tovrel/runtime/spec.hpp"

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
    "run_local($self, env_address, execution_horizon=1)\n--\n\n"
    "Connect to the environment endpoint at `env_address` and run episodes between it and\n"
    "this model inside this process, with no episode limit: the run goes on until it fails\n"
    "or is interrupted (Ctrl-C cancels it, waits for it to wind down and raises\n"
    "KeyboardInterrupt). `execution_horizon` is the number of actions used per predict\n"
    "(0 counts as 1).\n\n"
    "Returns the run report when the run itself ends: a dict with \"episodes\" (empty here,\n"
    "as no episode limit was set) and \"telemetry\" (one dict per summary: \"op\",\n"
    "\"component\", \"metric\", \"unit\", \"count\", \"avg\", \"p50\", \"p95\", \"p99\").";
inline constexpr const char* kRunLocalForEpisodesDoc =
    "run_local_for_episodes($self, env_address, max_episodes, execution_horizon=1, seeds=None, "
    "max_episode_steps=None, max_episode_seconds=None, close_env=False, "
    "trial_index_base=None, on_episode=None)\n--\n\n"
    "Connect to the environment endpoint at `env_address` and run `max_episodes` episodes\n"
    "between it and this model inside this process, then return the run report. Against a\n"
    "vector endpoint the episodes that end in the same step as the last one counted are\n"
    "reported as well.\n\n"
    "`execution_horizon` is the number of actions used per predict (0 counts as 1). `seeds`\n"
    "are the reset seeds of the episodes, in order (non-negative integers). An episode is\n"
    "truncated after `max_episode_steps` steps or `max_episode_seconds` seconds when given.\n"
    "`close_env` closes the environment when the run ends. `trial_index_base` is the trial\n"
    "index of the first episode. `on_episode(record)` is called with each finished\n"
    "episode's record as it completes; an exception it raises is logged and the run goes on.\n"
    "Ctrl-C cancels the run, waits for it to wind down and raises KeyboardInterrupt; so does\n"
    "a KeyboardInterrupt or SystemExit raised by one of the run's callables, raising it.\n\n"
    "The report is a dict: \"episodes\" holds one record per finished episode (\"index\",\n"
    "\"env_index\", \"seed\", \"trial\", \"steps\", \"reward\", \"terminated\",\n"
    "\"truncated\", \"success\", \"duration_s\", and the run's average \"predict_ms\" and\n"
    "\"step_ms\"); \"telemetry\" holds one dict per telemetry summary.";

/// The report as a dict: "episodes" (one dict per record) and "telemetry"
/// (one dict per summary). Interpreter lock held.
py::dict report_to_py(const runtime::RuntimeReport& report);

/// One episode record as a dict: the report's keys up to "duration_s" (lock held).
py::dict episode_to_py(const runtime::EpisodeSummary& episode);

}  // namespace tovrel::python::model
