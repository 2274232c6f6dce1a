"""PyModel.run_local and run_local_for_episodes against environment servers
in a child process: the report, limits, lane and vector endpoints, argument
refusals, an environment that fails, and Ctrl-C during a run."""

from __future__ import annotations

import math
import re
import signal
import subprocess
import sys
import textwrap
import time
import traceback

import numpy as np
import pytest

import tovrel._tovrel as t
from localrun_helpers import child_env, served

EPISODE_KEYS = ["index", "env_index", "seed", "trial", "steps", "reward", "terminated", "truncated", "success",
                "duration_s", "predict_ms", "step_ms"]
TELEMETRY_KEYS = ["op", "component", "metric", "unit", "count", "avg", "p50", "p95", "p99"]


class Recorder:
    """A predict callable that records what it sees and answers action 0."""

    def __init__(self):
        self.seen = []

    def __call__(self, obs, ctx):
        self.seen.append((obs.tolist(), dict(ctx)))
        return 0


def rpc_total(report, op):
    rows = [r for r in report["telemetry"] if r["op"] == op and r["metric"] == "rpc.total"]
    return rows[0]["avg"] if rows else 0.0


def test_two_seeded_episodes_give_the_report_layout_and_values():
    predict = Recorder()
    model = t.PyModel(predict)
    with served("lanes", 1, 3) as address:
        report = model.run_local_for_episodes(address, 2, seeds=[11, 12])
    assert list(report) == ["episodes", "telemetry"]
    episodes = report["episodes"]
    assert [list(e) for e in episodes] == [EPISODE_KEYS, EPISODE_KEYS]
    for i, (e, seed) in enumerate(zip(episodes, [11, 12])):
        assert e["index"] == i + 1  # the runtime counts episodes from 1
        assert e["env_index"] == 0
        assert e["seed"] == seed
        assert e["trial"] == i  # trial ordinals from 0 without a trial_index_base
        assert e["steps"] == 3
        assert e["reward"] == 3.0
        assert e["terminated"] is True and e["truncated"] is False
        assert e["success"] is None
        assert isinstance(e["duration_s"], float) and e["duration_s"] >= 0.0
        assert e["predict_ms"] == rpc_total(report, "model.predict") > 0.0
        assert e["step_ms"] == rpc_total(report, "env.step") > 0.0
    assert report["telemetry"] and all(list(r) == TELEMETRY_KEYS for r in report["telemetry"])
    assert {r["unit"] for r in report["telemetry"]} <= {"ms", "bytes", "count"}
    # The predict callable saw each episode's seed and its reset observation.
    seeds_seen = [ctx["episode_seed"] for _, ctx in predict.seen]
    assert seeds_seen == [11, 11, 11, 12, 12, 12]
    assert [obs for obs, _ in predict.seen[:3]] == [[11.0, 0.0], [11.0, 1.0], [11.0, 2.0]]


def test_step_limit_truncates_and_horizon_zero_runs_as_one():
    model = t.PyModel(lambda obs, ctx: 1)
    with served("lanes", 1, 1000) as address:
        report = model.run_local_for_episodes(address, 1, execution_horizon=0, max_episode_steps=5, seeds=(4,))
    (e,) = report["episodes"]
    assert (e["steps"], e["truncated"], e["terminated"], e["seed"]) == (5, True, False, 4)


def test_limits_at_or_below_zero_are_refused_and_time_limits_that_never_come_truncate_nothing():
    model = t.PyModel(lambda obs, ctx: 0)
    with served("lanes", 1, 3) as address:
        for kwargs, field in [({"max_episodes": 0}, "max_episodes"),
                              ({"max_episode_steps": 0}, "max_episode_steps"),
                              ({"max_episode_seconds": 0.0}, "max_episode_seconds"),
                              ({"max_episode_seconds": -0.0}, "max_episode_seconds"),
                              ({"max_episode_seconds": -math.inf}, "max_episode_seconds")]:
            with pytest.raises(RuntimeError) as err:
                model.run_local_for_episodes(address, **{"max_episodes": 1, **kwargs})
            assert str(err.value) == f"invalid runtime session spec: runtime {field} must be greater than zero when set"
        for seconds in (math.inf, math.nan):
            report = model.run_local_for_episodes(address, 2, max_episode_seconds=seconds)
            assert [(e["steps"], e["terminated"], e["truncated"]) for e in report["episodes"]] == [(3, True, False)] * 2


@pytest.mark.parametrize("lanes", [1, 2])
def test_every_episode_keeps_a_one_step_limit(lanes):
    # The server reports an episode the run truncated with the lane's next step; that report
    # used to spare the new episode its limit, which then ran two steps.
    seen = []
    model = t.PyModel(lambda obs, ctx: seen.append(obs.tolist()) or 0)
    with served("lanes", lanes, 1000) as address:
        report = model.run_local_for_episodes(address, 4, seeds=[1, 2, 3, 4], max_episode_steps=1)
    episodes = report["episodes"]
    assert sorted(e["index"] for e in episodes) == [1, 2, 3, 4]
    assert [(e["steps"], e["reward"], e["truncated"], e["terminated"]) for e in episodes] == [(1, 1.0, True, False)] * 4
    assert sorted(e["seed"] for e in episodes) == [1, 2, 3, 4]
    # One predict per episode, each on its reset observation.
    assert sorted(seen) == [[float(seed), 0.0] for seed in (1, 2, 3, 4)]


def test_vector_endpoint_with_next_step_autoreset():
    contexts = []
    model = t.PyModel(lambda obs, ctx: contexts.append(dict(ctx)) or [0] * len(obs))
    with served("vector", 2, 2) as address:
        report = model.run_local_for_episodes(address, 4)
    # One call for both lanes (as the class's documentation says), with no one episode's context.
    assert contexts and all(c == {"episode_id": "", "episode_seed": None} for c in contexts)
    assert len(report["episodes"]) >= 4
    assert all(e["steps"] == 2 for e in report["episodes"])
    assert {e["env_index"] for e in report["episodes"]} == {0, 1}


def test_two_lane_endpoint_runs_seeded_episodes_on_both_lanes():
    closes = []
    model = t.PyModel(lambda obs, ctx: 0, on_close=lambda: closes.append(1))
    with served("lanes", 2, 3) as address:
        report = model.run_local_for_episodes(address, 4, seeds=[21, 22, 23, 24])
    episodes = report["episodes"]
    assert sorted(e["seed"] for e in episodes) == [21, 22, 23, 24]
    assert {e["env_index"] for e in episodes} == {0, 1}
    assert all(e["steps"] == 3 and e["reward"] == 3.0 for e in episodes)
    assert closes == [1]


def test_seeds_given_as_a_range_are_its_integers_in_order():
    model = t.PyModel(lambda obs, ctx: 0)
    with served("lanes", 1, 2) as address:
        report = model.run_local_for_episodes(address, 3, seeds=range(40, 46, 2))
    assert [e["seed"] for e in report["episodes"]] == [40, 42, 44]


def test_episode_ids_are_time_ordered_version_7_uuids_that_carry_their_seeds():
    predict = Recorder()
    model = t.PyModel(predict)
    before_ms = time.time_ns() // 1_000_000
    with served("lanes", 1, 2) as address:
        model.run_local_for_episodes(address, 3, seeds=[0, 5, 999_999_999])
    after_ms = time.time_ns() // 1_000_000
    ids = []
    for obs, ctx in predict.seen:
        if not ids or ids[-1][0] != ctx["episode_id"]:
            ids.append((ctx["episode_id"], ctx["episode_seed"], obs[0]))
    assert [(seed, obs) for _, seed, obs in ids] == [(0, 0.0), (5, 5.0), (999_999_999, 999_999_999.0)]
    for episode_id, _, _ in ids:
        # Lower-case hyphenated text, version 7, variant 10, its first 48 bits the minting time
        # in Unix milliseconds.
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", episode_id)
        assert before_ms <= int(episode_id.replace("-", "")[:12], 16) <= after_ms
    # Distinct, and minted in episode order (to the millisecond; ids of one millisecond are
    # ordered by their random bits only).
    assert len({i for i, _, _ in ids}) == 3
    stamps = [i[:8] + i[9:13] for i, _, _ in ids]
    assert stamps == sorted(stamps)


def test_an_environment_whose_step_raises_ends_the_run():
    closes = []
    model = t.PyModel(lambda obs, ctx: 0, on_close=lambda: closes.append(1))
    with served("raising") as address:
        with pytest.raises(t.EnvironmentException) as err:
            model.run_local_for_episodes(address, 1)
    text = str(err.value)
    assert "env.step" in text and "the simulator broke" in text, text
    assert closes == [1]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"seeds": "ab"}, TypeError, "Can't extract `str` to `Vec`"),
        ({"seeds": [1, -2]}, ValueError, "seeds[1] must be a non-negative episode seed, got -2"),
        ({"seeds": range(-1, 2)}, ValueError, "seeds[0] must be a non-negative episode seed, got -1"),
        ({"seeds": range(2**63, 2**63 + 1)}, OverflowError, None),
        ({"max_episode_steps": -1}, ValueError, "max_episode_steps must not be negative, got -1"),
        ({"execution_horizon": None}, TypeError, None),
        ({"close_env": None}, TypeError, None),
        # NumPy's bool type is also named "bool" ("bool_" before NumPy 2): the refusal names its module.
        ({"close_env": np.True_}, TypeError,
         f"'{'numpy.bool' if type(np.True_).__name__ == 'bool' else 'bool_'}' object is not an instance of 'bool'"),
        ({"execution_horizon": 2**32}, OverflowError, None),
        ({"trial_index_base": -1}, OverflowError, None),
        ({"max_episodes": -1}, OverflowError, None),
    ],
)
def test_argument_refusals_come_before_connecting(kwargs, error, message):
    model = t.PyModel(lambda obs, ctx: 0)
    args = {"env_address": "tcp://127.0.0.1:1", "max_episodes": 1, **kwargs}
    started = time.monotonic()
    with pytest.raises(error) as err:
        model.run_local_for_episodes(**args)
    if message is not None:
        assert str(err.value) == message
    assert time.monotonic() - started < 1.0, "refused without trying to connect"


def test_seeds_as_tuple_and_an_invalid_address():
    model = t.PyModel(lambda obs, ctx: 0)
    with pytest.raises(ValueError, match="^invalid address: "):
        model.run_local_for_episodes("", 1, seeds=(1, 2))
    with pytest.raises(ValueError, match="^invalid address: "):
        model.run_local("")


def test_nothing_listening_is_a_connection_error_and_the_model_is_closed():
    closes = []
    model = t.PyModel(lambda obs, ctx: 0, on_close=lambda: closes.append(1))
    with served("lanes") as address:
        pass  # the server is gone once the block ends
    with pytest.raises(ConnectionError):
        model.run_local(address)
    assert closes == [1]


INTERRUPTED_RUN = textwrap.dedent(
    """
    import sys, time
    import tovrel._tovrel as t
    closes = []
    calls = []
    def predict(obs, ctx):
        if not calls:
            if sys.argv[3] == "threading":
                import threading  # first imported here, on the run's thread
            print("running", flush=True)
        calls.append(1)
        time.sleep(float(sys.argv[2]))
        return 0
    model = t.PyModel(predict, on_close=lambda: closes.append(time.monotonic()))
    try:
        model.run_local(sys.argv[1])
        print("returned", flush=True)
    except KeyboardInterrupt:
        print(f"interrupted {time.monotonic():.6f} closes={len(closes)}", flush=True)
    """
)


def run_and_interrupt(address, predict_sleep, second_interrupt=False, first_import=""):
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED_RUN, address, str(predict_sleep), first_import],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())
    try:
        assert proc.stdout.readline().strip() == "running"
        time.sleep(0.3)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        if second_interrupt:
            time.sleep(0.5)
            proc.send_signal(signal.SIGINT)
        line = proc.stdout.readline().split()
        assert proc.wait(30) == 0
        return line, sent, proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_ctrl_c_cancels_a_run_without_limit_and_closes_the_model_once():
    with served("lanes", 1, 5) as address:
        line, sent, _ = run_and_interrupt(address, 0.001)
    assert line[0] == "interrupted", line
    assert line[2] == "closes=1", line
    # Noticed at the next 100 ms check, then the wind-down (one predict and the route's end).
    assert float(line[1]) - sent < 1.0


# A model whose first call imports threading, as NumPy 2.2's import does when the first
# observation brings NumPy in: before Python 3.13 the module took the run's thread for the main
# thread, and the exit waited for the hung call as for a thread the script started.
@pytest.mark.parametrize("first_import", ["", "threading"])
def test_a_second_ctrl_c_stops_waiting_for_a_hung_model(first_import):
    with served("lanes", 1, 5) as address:
        line, sent, err = run_and_interrupt(address, 30.0, second_interrupt=True, first_import=first_import)
    assert line[0] == "interrupted", line
    assert line[2] == "closes=0", line  # the run is left to finish in the background
    assert float(line[1]) - sent < 5.0
    assert "left to finish in the background" in err


RECORD_KEYS = EPISODE_KEYS[:-2]  # a finished episode's record: the whole run's latencies are not known yet


def test_on_episode_hands_over_each_record_as_its_episode_finishes():
    seen = []
    model = t.PyModel(lambda obs, ctx: 0)
    with served("lanes", 2, 3) as address:
        report = model.run_local_for_episodes(address, 4, seeds=[21, 22, 23, 24], on_episode=seen.append)
    assert [list(r) for r in seen] == [RECORD_KEYS] * 4
    # The same records as the report's, in the order the episodes finished.
    assert seen == [{k: e[k] for k in RECORD_KEYS} for e in report["episodes"]]
    # A failing callable is logged; the run goes on.
    with served("lanes", 1, 3) as address:
        report = model.run_local_for_episodes(address, 2, on_episode=lambda record: 1 / 0)
    assert len(report["episodes"]) == 2


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("where", ["on_episode", "predict_fn", "on_episode_end"])
def test_an_interrupt_raised_by_a_callable_ends_the_run_and_reaches_the_caller(where, interrupt):
    """A KeyboardInterrupt or SystemExit from one of the run's Python callables (a Ctrl-C landing
    there, a callable ending the program) is the caller's: the run stops as on a Ctrl-C and the same
    exception comes back. It used to be logged as a callable's failure (or wrapped in a RuntimeError)
    while the run went on."""
    raised = interrupt("enough")
    seen = []

    def fire(here):  # once, after two episodes
        if where == here and len(seen) == 2 and raised.__traceback__ is None:
            raise raised

    def on_episode(record):
        seen.append(record["index"])
        fire("on_episode")

    def predict(obs, ctx):
        fire("predict_fn")
        return 0

    def on_episode_end(episode_id):
        fire("on_episode_end")

    model = t.PyModel(predict, on_episode_end=on_episode_end)
    with served("lanes", 1, 3) as address:
        with pytest.raises(type(raised)) as err:
            model.run_local_for_episodes(address, 500, on_episode=on_episode)
        assert err.value is raised
        assert seen[:2] == [1, 2] and len(seen) < 500
        # The model runs again as before.
        assert len(model.run_local_for_episodes(address, 1)["episodes"]) == 1


@pytest.mark.parametrize("callback", [5, "print", object()], ids=["int", "str", "object"])
def test_a_callback_that_cannot_be_called_is_refused_before_the_run(callback):
    with pytest.raises(TypeError) as err:
        t.PyModel(lambda obs, ctx: 0).run_local_for_episodes("tcp://127.0.0.1:1", 1, on_episode=callback)
    assert str(err.value) == f"on_episode must be a callable or None, not '{type(callback).__name__}'"


def test_a_raising_model_chains_its_exception_and_keeps_the_finished_episodes():
    def predict(obs, ctx):
        if ctx["episode_seed"] == 3:
            raise ValueError("my policy blew up on purpose")
        return 0

    raise_line = predict.__code__.co_firstlineno + 2
    seen = []
    model = t.PyModel(predict)
    with served("lanes", 1, 3) as address:
        with pytest.raises(RuntimeError) as err:
            model.run_local_for_episodes(address, 3, seeds=[1, 2, 3], on_episode=seen.append)
    # The type and text are the core error's; the user's exception is the cause, with its traceback.
    assert type(err.value) is RuntimeError
    assert str(err.value) == "ValueError: my policy blew up on purpose"
    cause = err.value.__cause__
    assert type(cause) is ValueError and str(cause) == "my policy blew up on purpose"
    last = traceback.extract_tb(cause.__traceback__)[-1]
    assert (last.filename, last.lineno, last.name) == (__file__, raise_line, "predict")
    assert [r["seed"] for r in seen] == [1, 2]
    # Failures that do not come from the model's callables have no cause.
    with served("raising") as address:
        with pytest.raises(t.EnvironmentException) as env_err:
            t.PyModel(lambda obs, ctx: 0).run_local_for_episodes(address, 1)
    assert env_err.value.__cause__ is None


def test_a_raising_configure_fn_is_the_cause_of_the_run_failure():
    def configure(contract):
        raise KeyError("no plan for this environment")

    raise_line = configure.__code__.co_firstlineno + 1
    model = t.PyModel(lambda obs, ctx: 0, configure_fn=configure)
    with served("lanes", 1, 3) as address:
        with pytest.raises(RuntimeError) as err:
            model.run_local_for_episodes(address, 1)
    cause = err.value.__cause__
    assert type(cause) is KeyError and cause.args == ("no plan for this environment",), err.value
    last = traceback.extract_tb(cause.__traceback__)[-1]
    assert (last.filename, last.lineno, last.name) == (__file__, raise_line, "configure")


def test_route_configuration_from_python_reaches_every_step_and_its_refusals_fail_the_run():
    """A camera env (localrun_helpers.CameraEnv, 2 steps): the plan's custom input comes from
    "customs", "obs_encodings" rewrites each assembled input and "action_encodings" each
    model action before the action plan maps [0, 1] onto the env's [-1, 1]; configure
    answers that cannot be used, and transforms that fail, fail the run with their display."""
    import json

    tags = {
        "observation": {"cam": {"type": "image", "role": t.IMAGE_PRIMARY}},
        "action": {"components": [{"role": t.ACTION_GRIPPER, "dim": 1, "range": [-1, 1]}]},
    }
    spec = {
        "input": {
            "cam": {"type": "image", "role": t.IMAGE_PRIMARY},
            "extra": {"type": "custom", "transform": "total"},
        },
        "output": {"components": [{"role": t.ACTION_GRIPPER, "dim": 1, "range": [0, 1]}]},
    }
    seen = []

    def total(raw):
        seen.append(("custom", {k: type(v).__name__ for k, v in raw.items()}))
        return 2.0

    def obs_encodings(tree):
        seen.append(("obs_encodings", sorted(tree), tree["extra"]))
        return {**tree, "extra": 7.0}

    def action_encodings(action):
        seen.append(("action_encodings", action))
        return [1.0]

    def fails(value):
        raise KeyError("nope")

    def predict(obs, ctx):
        seen.append(("predict", sorted(obs), obs["extra"]))
        return [0.25]

    def run(answer):
        def configure(contract):
            plan = t.adapters_resolve(
                json.dumps(tags), contract.observation_space, contract.action_space, json.dumps(spec)
            )
            return answer(plan)

        seen.clear()
        model = t.PyModel(predict, configure_fn=configure)
        with served("camera", 1, 2) as address:
            return model.run_local_for_episodes(address, 1)

    report = run(lambda plan: {"plan": plan, "customs": {"total": total}})
    assert report["episodes"][0]["reward"] == pytest.approx(-1.0)  # 0.25 -> -0.5, twice
    assert seen == [("custom", {"cam": "Tensor"}), ("predict", ["cam", "extra"], 2.0)] * 2

    report = run(lambda plan: {"plan": plan, "customs": {"total": total}, "obs_encodings": obs_encodings,
                               "action_encodings": action_encodings})
    assert report["episodes"][0]["reward"] == pytest.approx(2.0)  # every action 1.0
    assert seen == [
        ("custom", {"cam": "Tensor"}),
        ("obs_encodings", ["cam", "extra"], 2.0),
        ("predict", ["cam", "extra"], 7.0),
        ("action_encodings", [0.25]),
    ] * 2

    for answer, message in [
        (lambda plan: {"plan": plan}, "model error: no custom transform registered for 'total'"),
        (lambda plan: {"plan": plan, "customs": {"total": total}, "obs_encodings": fails},
         "model error: KeyError: 'nope'"),
        (lambda plan: {"plan": plan, "customs": {"total": total}, "action_encodings": fails},
         "model error: KeyError: 'nope'"),
        (lambda plan: {"plan": plan, "customs": {1: total}}, "TypeError: 'int' object is not an instance of 'str'"),
        (lambda plan: {"plan": plan, "customs": None}, "TypeError: 'None' is not an instance of 'dict'"),
        (lambda plan: {"plan": None}, "TypeError: served route 'plan' is not an AdapterPlan"),
        (lambda plan: [plan], "TypeError: 'list' object is not an instance of 'dict'"),
        (lambda plan: {}, "ValueError: served route is missing 'plan'"),
    ]:
        with pytest.raises(RuntimeError) as err:
            run(answer)
        assert str(err.value) == message
