"""What a local run must return, written from the behaviour a caller is promised and
independent of the extension: the episode records a run against the counting
environments of localrun_helpers.py gives, the layout of the report, and the
texts of the failures a caller can cause.

CountingEnv ends every episode after `episode_steps` steps with a reward of 1.0 a
step and no success flag. Lanes of a lane endpoint are reset by the run (disabled
autoreset): the n-th episode the run starts (ordinal n, from 0) is reset with
seeds[n] when there is one, else with no seed, and carries the trial ordinal
trial_index_base + n (0-based without a base). A vector endpoint restarts its own
lanes (next-step autoreset): its records have neither seed nor trial.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

EPISODE_KEYS = [
    "index",
    "env_index",
    "seed",
    "trial",
    "steps",
    "reward",
    "terminated",
    "truncated",
    "success",
    "duration_s",
    "predict_ms",
    "step_ms",
]
EPISODE_TYPES = {
    "index": int,
    "env_index": int,
    "steps": int,
    "reward": float,
    "terminated": bool,
    "truncated": bool,
    "duration_s": float,
    "predict_ms": float,
    "step_ms": float,
}
TELEMETRY_KEYS = ["op", "component", "metric", "unit", "count", "avg", "p50", "p95", "p99"]
UNITS = {"ms", "bytes", "count"}
INTERRUPTED = "interrupted by the host (signal)"


@dataclass(frozen=True)
class Episode:
    index: int
    seed: int | None
    trial: int | None
    steps: int
    reward: float
    terminated: bool
    truncated: bool


def lane_episodes(max_episodes, episode_steps, seeds=(), max_episode_steps=None, trial_index_base=None):
    """The records of a run against a lane endpoint, by index (the lane each ran on
    is the runtime's choice once there are several lanes)."""
    steps = episode_steps if max_episode_steps is None else min(episode_steps, max_episode_steps)
    # The environment's own end in the step that also reaches the limit is the one record.
    truncated = max_episode_steps is not None and max_episode_steps < episode_steps
    base = trial_index_base or 0
    return [
        Episode(
            n + 1,
            seeds[n] if n < len(seeds) else None,
            min(base + n, 2**64 - 1),
            steps,
            float(steps),
            not truncated,
            truncated,
        )
        for n in range(max_episodes)
    ]


def vector_episodes(max_episodes, lanes, episode_steps):
    """A vector endpoint's lanes end together, so whole batches of `lanes` records
    come back: the batch that reaches `max_episodes` is reported whole."""
    batches = -(-max_episodes // lanes)
    return [
        Episode(n + 1, None, None, episode_steps, float(episode_steps), True, False) for n in range(batches * lanes)
    ], [n % lanes for n in range(batches * lanes)]


def vector_predicts(batches, episode_steps):
    """Predicts of a vector run of `batches` whole batches: under next-step autoreset the
    step after a lane's end restarts it (its action is not applied and it counts for no
    episode), and the last batch's end needs no further predict."""
    return batches * episode_steps + batches - 1


def predicts_per_episode(steps, horizon):
    """One lane whose model answers every predict with a chunk of `horizon` actions:
    a chunk is replayed to its end or to the episode's, then the model is asked again."""
    return -(-steps // max(horizon, 1))


def summary_avg(telemetry, op):
    """The run's average time of `op`: the first summary of that op with the metric
    "rpc.total", 0.0 without one."""
    for row in telemetry:
        if row["op"] == op and row["metric"] == "rpc.total":
            return row["avg"]
    return 0.0


def layout_problems(report):
    """What in `report` breaks the layout a run returns (an empty list when nothing)."""
    problems = []
    if list(report) != ["episodes", "telemetry"]:
        problems.append(f"report keys {list(report)}")
    predict_ms = summary_avg(report["telemetry"], "model.predict")
    step_ms = summary_avg(report["telemetry"], "env.step")
    for e in report["episodes"]:
        if list(e) != EPISODE_KEYS:
            problems.append(f"episode keys {list(e)}")
            continue
        for key, kind in EPISODE_TYPES.items():
            if type(e[key]) is not kind:
                problems.append(f"{key} is {type(e[key]).__name__}")
        for key in ("seed", "trial"):
            if e[key] is not None and type(e[key]) is not int:
                problems.append(f"{key} is {type(e[key]).__name__}")
        if e["success"] is not None and type(e["success"]) is not bool:
            problems.append("success is not a bool or None")
        # Whole milliseconds divided by 1000.
        ms = e["duration_s"] * 1000
        if ms < 0 or not math.isclose(ms, round(ms), abs_tol=1e-6):
            problems.append(f"duration_s {e['duration_s']} is no whole number of milliseconds")
        if e["predict_ms"] != predict_ms or e["step_ms"] != step_ms:
            problems.append(
                f"episode {e['index']}: predict_ms/step_ms {e['predict_ms']}/{e['step_ms']}, "
                f"the summaries give {predict_ms}/{step_ms}"
            )
    for row in report["telemetry"]:
        if list(row) != TELEMETRY_KEYS:
            problems.append(f"telemetry keys {list(row)}")
            continue
        if row["unit"] not in UNITS:
            problems.append(f"unit {row['unit']}")
        if type(row["count"]) is not int or not all(type(row[k]) is float for k in ("avg", "p50", "p95", "p99")):
            problems.append(f"telemetry types of {row['op']} {row['metric']}")
    return problems


def display(exc: BaseException) -> str:
    """The text a failure of the model's own Python code reaches the caller with."""
    return f"{type(exc).__qualname__}: {exc}"


def joined(run_error: str, close_error: str) -> str:
    """A run that fails and whose model's close fails as well: one internal error."""
    return f"local model run failed: internal error: {run_error}; close hook failed: internal error: {close_error}"


def lockstep_refusal(horizon, num_envs):
    return (
        f"execution_horizon={horizon} cannot be combined with a lockstep vector env (num_envs={num_envs}): "
        "chunk replay is whole-batch, so one lane's episode end discards every lane's buffered frames. "
        "Use num_envs=1, a lane endpoint, or execution_horizon=1."
    )


def spec_refusal(message):
    return f"invalid runtime session spec: {message}"


def native_chunk_mismatch(declared, returned, horizon):
    return (
        f"ValueError: model declares native_chunk={declared} but its chunk corner returned {returned} frames "
        f"at execution_horizon={horizon}: return the WHOLE native chunk and let the runtime execute its "
        "prefix (do not slice to the horizon), or drop the declaration"
    )


def horizon_over_native(horizon, native):
    return (
        f"model error: runtime pinned execution_horizon={horizon} but the model declares native_chunk={native}: "
        f"it cannot produce that many actions per predict. Lower the horizon to at most {native}"
    )
