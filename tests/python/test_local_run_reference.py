"""Local runs held against local_run_reference.py: the records, the report's layout
and the failures, over tables of episode counts, lanes, seeds, limits, horizons
and models that answer wrongly."""

from __future__ import annotations

import contextlib
import os
import tempfile

import numpy as np
import pytest

import local_run_reference as ref
import tovrel._tovrel as t
from localrun_helpers import CountingEnv, served


@pytest.fixture(scope="module")
def endpoint():
    """`endpoint(kind, lanes, episode_steps)`: the address of an environment served in
    a child process, started once for the module."""
    with contextlib.ExitStack() as stack:
        started = {}

        def get(kind, lanes, episode_steps):
            key = (kind, lanes, episode_steps)
            if key not in started:
                started[key] = stack.enter_context(served(kind, lanes, episode_steps))
            return started[key]

        yield get


def records(report):
    return sorted(
        (
            ref.Episode(e["index"], e["seed"], e["trial"], e["steps"], e["reward"], e["terminated"], e["truncated"])
            for e in report["episodes"]
        ),
        key=lambda e: e.index,
    )


@pytest.mark.parametrize(
    "lanes, max_episodes, episode_steps, options",
    [
        (1, 1, 3, {}),
        (1, 3, 2, {"seeds": [7, 8, 9]}),
        (1, 3, 2, {"seeds": (2**63 - 1,)}),
        (1, 2, 4, {"max_episode_steps": 3}),
        (1, 2, 4, {"max_episode_steps": 4}),
        (1, 2, 4, {"max_episode_steps": 9, "max_episode_seconds": 600.0}),
        (1, 3, 2, {"trial_index_base": 10}),
        (1, 2, 2, {"trial_index_base": 2**64 - 2}),
        (1, 2, 3, {"execution_horizon": 0}),
        (1, 2, 3, {"execution_horizon": 2}),
        (1, 2, 3, {"close_env": True}),
        (3, 7, 2, {"seeds": list(range(100, 107))}),
        (3, 2, 2, {}),
        (3, 5, 4, {"max_episode_steps": 2, "trial_index_base": 1}),
    ],
)
def test_lane_endpoint_records_follow_the_reference(endpoint, lanes, max_episodes, episode_steps, options):
    seen = []

    def predict(obs, ctx):
        seen.append((float(obs[0]), ctx["episode_seed"]))
        return 0

    report = t.PyModel(predict).run_local_for_episodes(endpoint("lanes", lanes, episode_steps), max_episodes, **options)
    assert ref.layout_problems(report) == []
    want = ref.lane_episodes(
        max_episodes,
        episode_steps,
        options.get("seeds", ()),
        options.get("max_episode_steps"),
        options.get("trial_index_base"),
    )
    got = records(report)
    if lanes == 1:
        assert got == want
        assert [e["env_index"] for e in report["episodes"]] == [0] * max_episodes
    else:
        # Which lane takes which episode, and so the trial ordinals' order, is the runtime's.
        assert [(e.index, e.seed, e.steps, e.reward, e.terminated, e.truncated) for e in got] == [
            (e.index, e.seed, e.steps, e.reward, e.terminated, e.truncated) for e in want
        ]
        assert sorted(e.trial for e in got) == [e.trial for e in want]
        assert {e["env_index"] for e in report["episodes"]} <= set(range(lanes))
    # The model sees each episode's seed in its observation and its context.
    seeds = {e.seed for e in want}
    assert {ctx for _, ctx in seen} == seeds
    assert {obs for obs, _ in seen} == {-1.0 if s is None else float(s) for s in seeds}


@pytest.mark.parametrize("lanes, max_episodes, episode_steps", [(2, 1, 3), (2, 4, 2), (3, 4, 1)])
def test_vector_endpoint_reports_whole_batches(endpoint, lanes, max_episodes, episode_steps):
    calls = []

    def predict(obs, ctx):
        calls.append((np.asarray(obs).shape, dict(ctx)))
        return np.zeros(lanes, np.int64)

    report = t.PyModel(predict).run_local_for_episodes(endpoint("vector", lanes, episode_steps), max_episodes)
    assert ref.layout_problems(report) == []
    want, env_index = ref.vector_episodes(max_episodes, lanes, episode_steps)
    assert records(report) == want
    assert [e["env_index"] for e in sorted(report["episodes"], key=lambda e: e["index"])] == env_index
    assert len(calls) == ref.vector_predicts(len(want) // lanes, episode_steps)
    assert all(c == ((lanes, 2), {"episode_id": "", "episode_seed": None}) for c in calls)


@pytest.mark.parametrize("episode_steps, horizon, chunk", [(5, 2, 2), (5, 3, 3), (4, 4, 4), (5, 2, 7), (5, 3, 1)])
def test_chunks_are_replayed_before_the_model_is_asked_again(endpoint, episode_steps, horizon, chunk):
    calls = []

    def predict_chunk(obs, h, ctx):
        calls.append(h)
        return [1] * chunk

    model = t.PyModel(lambda o, c: 0, configure_fn=lambda contract: None, predict_chunk_fn=predict_chunk)
    report = model.run_local_for_episodes(endpoint("lanes", 1, episode_steps), 2, execution_horizon=horizon)
    assert records(report) == ref.lane_episodes(2, episode_steps)
    used = min(horizon, chunk)  # a longer chunk is cut to the horizon, a shorter one replayed whole
    assert calls == [horizon] * (2 * ref.predicts_per_episode(episode_steps, used))


def raise_value_error(*_):
    raise ValueError("the policy broke")


def close_broken():
    raise ValueError("the close broke")


# (model arguments, run options, endpoint, exception type, message)
FAILURES = [
    (
        {},
        {"max_episodes": 0},
        ("lanes", 1),
        RuntimeError,
        ref.spec_refusal("runtime max_episodes must be greater than zero when set"),
    ),
    (
        {},
        {"max_episode_steps": 0},
        ("lanes", 1),
        RuntimeError,
        ref.spec_refusal("runtime max_episode_steps must be greater than zero when set"),
    ),
    (
        {},
        {"max_episode_seconds": -0.0},
        ("lanes", 1),
        RuntimeError,
        ref.spec_refusal("runtime max_episode_seconds must be greater than zero when set"),
    ),
    (
        {},
        {"seeds": [1]},
        ("vector", 2),
        RuntimeError,
        ref.spec_refusal(
            "episode_seeds requires an env with autoreset disabled: under NEXT_STEP autoreset the env seeds its own "
            "episode rolls, so explicit per-episode seeds cannot apply"
        ),
    ),
    (
        {},
        {"trial_index_base": 5},
        ("vector", 2),
        RuntimeError,
        ref.spec_refusal(
            "trial_index_base requires an env with autoreset disabled: under NEXT_STEP autoreset the env restarts "
            "its own lanes, so the runtime has no reset on which to deliver a trial ordinal"
        ),
    ),
    ({}, {"execution_horizon": 2}, ("vector", 2), RuntimeError, ref.lockstep_refusal(2, 2)),
    (
        {"configure_fn": lambda c: None},
        {"execution_horizon": 1025},
        ("lanes", 1),
        RuntimeError,
        "model error: runtime pinned execution_horizon=1025, over the 1024 bound",
    ),
    (
        {"configure_fn": lambda c: None, "predict_chunk_fn": lambda o, h, c: [0, 0], "native_chunk": 2},
        {"execution_horizon": 3},
        ("lanes", 1),
        RuntimeError,
        ref.horizon_over_native(3, 2),
    ),
    (
        {"configure_fn": lambda c: None, "predict_chunk_fn": lambda o, h, c: [0, 0, 0], "native_chunk": 2},
        {"execution_horizon": 2},
        ("lanes", 1),
        RuntimeError,
        ref.native_chunk_mismatch(2, 3, 2),
    ),
    (
        {"configure_fn": lambda c: None, "predict_chunk_fn": lambda o, h, c: []},
        {"execution_horizon": 2},
        ("lanes", 1),
        RuntimeError,
        "ValueError: predict_chunk returned an empty chunk; return at least one action",
    ),
    ({"predict_fn": raise_value_error}, {}, ("lanes", 1), RuntimeError, "ValueError: the policy broke"),
    ({"predict_fn": None}, {}, ("lanes", 1), RuntimeError, "TypeError: 'NoneType' object is not callable"),
    ({"on_close": close_broken}, {}, ("lanes", 1), RuntimeError, "ValueError: the close broke"),
    (
        {"predict_fn": raise_value_error, "on_close": close_broken},
        {},
        ("lanes", 1),
        RuntimeError,
        ref.joined("ValueError: the policy broke", "ValueError: the close broke"),
    ),
    (
        {"predict_fn": lambda o, c: np.zeros(3, np.int64)},
        {},
        ("vector", 2),
        RuntimeError,
        "ValueError: expected 2 batched values, got 3",
    ),
    ({"predict_fn": lambda o, c: 2}, {}, ("lanes", 1), RuntimeError, "ValueError: $: value 2 not in range [0, 2)"),
    (
        {"configure_fn": lambda c: None, "predict_chunk_fn": lambda o, h, c: [0, 5]},
        {"execution_horizon": 2},
        ("lanes", 1),
        RuntimeError,
        "ValueError: $: value 5 not in range [0, 2)",
    ),
]


@pytest.mark.parametrize("model_args, options, where, error, message", FAILURES)
def test_failures_reach_the_caller_with_the_reference_text(endpoint, model_args, options, where, error, message):
    closes = []
    args = {"predict_fn": lambda o, c: 0 if where[0] == "lanes" else np.zeros(where[1], np.int64)}
    args.update(model_args)
    if "on_close" not in args:
        args["on_close"] = lambda: closes.append(1)
    options = {"max_episodes": 2, **options}
    with pytest.raises(error) as raised:
        t.PyModel(**args).run_local_for_episodes(endpoint(where[0], where[1], 3), **options)
    assert str(raised.value) == message
    if "on_close" not in model_args:
        assert closes == [1], "the model is closed once, whatever the failure"


def test_a_server_bound_with_a_doubled_slash_is_run_against_at_its_own_address():
    # "unix:///x" names the file //x, the same as /x; the client must not read it
    # as a host.
    with tempfile.TemporaryDirectory(dir="/tmp") as d:
        server = t.PyEnvServer(CountingEnv(2), f"unix:///{d}/env.sock")
        server.start()
        try:
            address = server.address()
            assert address == f"unix:////{d.lstrip('/')}/env.sock"
            report = t.PyModel(lambda o, c: 0).run_local_for_episodes(address, 1)
            assert records(report) == ref.lane_episodes(1, 2)
            client = t.PyEnvClient(address)
            client.reset()
            client.close()
        finally:
            server.shutdown()
        assert not os.path.exists(f"{d}/env.sock")
