"""A PyModel served on a thread of this process and called through PyModelClient, compared
with model_bindings_reference.py: the contexts and arguments the callables receive, chunks
of every form a spec-less chunk callable may return, the failures of callables (every
kind of exception) and of configure_fn's answers, custom transforms' raw observations,
and several routes predicting at once."""

import collections
import json
import socket
import subprocess
import sys
import textwrap
import threading
import time

import gymnasium.spaces as gs
import numpy as np
import pytest

import tovrel._tovrel as t
from model_bindings_reference import (
    configure_outcome,
    episode_context,
    exception_display,
    leading_axis_len,
    replayed,
    spec_less_chunk,
)
from model_helpers import contract_of

BOX1 = gs.Box(-1e6, 1e6, (1,), np.float32)
POS = gs.Dict({"pos": gs.Box(-1e6, 1e6, (2,), np.float32)})
POS_TAGS = {
    "observation": {"pos": {"type": "state", "role": "x/pos"}},
    "action": {"components": [{"role": "x/act", "dim": 1}]},
}
POS_SPEC = {
    "input": {"s": {"type": "state", "components": ["x/pos"]}},
    "output": {"components": [{"role": "x/act", "dim": 1}]},
}


def pos_plan(contract, spec=POS_SPEC):
    return t.adapters_resolve(json.dumps(POS_TAGS), contract.observation_space, contract.action_space,
                              json.dumps(spec))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Served:
    """`model` served on a thread of this process until it has been idle for two seconds."""

    def __init__(self, model):
        port = free_port()
        self.address = f"127.0.0.1:{port}"
        self.outcome = {}
        self.thread = threading.Thread(target=self._serve, args=(model,), daemon=True)
        self.thread.start()
        end = time.monotonic() + 30
        while time.monotonic() < end:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    return
            time.sleep(0.01)
        raise AssertionError("the model server did not listen")

    def _serve(self, model):
        try:
            self.outcome["result"] = model.serve(self.address, t.ServeOptions(idle_timeout_seconds=2.0))
        except BaseException as e:  # noqa: BLE001 - reported by the test
            self.outcome["error"] = e

    def client(self, env_id, observation_space, action_space, horizon=1):
        return t.PyModelClient(self.address, contract_of(observation_space, action_space, env_id=env_id), horizon)

    def join(self):
        self.thread.join(30)
        assert not self.thread.is_alive()
        assert self.outcome == {"result": None}


def plain(value):
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return np.asarray(value).tolist()


class ShapeRaises(list):
    @property
    def shape(self):
        raise KeyboardInterrupt("shape")


class NegativeShape(tuple):
    shape = (-1,)


DISCRETE = gs.Discrete(6)
PAIR = gs.Dict({"a": gs.Discrete(3), "b": gs.Box(-1, 1, (1,), np.float32)})
NESTED = gs.Dict({"x": gs.Dict({"y": gs.Discrete(4)})})
# (answer of predict_chunk_fn, its actions split along the leading axis, or None when the
# split must fail, the action space, the route's horizon)
CHUNKS = [
    ([1, 2, 3, 4, 5], [1, 2, 3, 4, 5], DISCRETE, 3),
    ((1, 2), [1, 2], DISCRETE, 4),  # shorter than the horizon: replayed, then asked again
    (np.array([1, 2, 3, 4], np.int64), [1, 2, 3, 4], DISCRETE, 4),
    (np.array([5, 1], np.uint8), [5, 1], DISCRETE, 2),
    (np.array([2.0, 1.0, 0.0]), [2, 1, 0], DISCRETE, 2),
    ([np.int32(4), np.int64(3)], [4, 3], DISCRETE, 5),
    ([], [], DISCRETE, 2),
    (np.zeros((0,), np.int64), [], DISCRETE, 3),
    (ShapeRaises([3, 2, 1]), [3, 2, 1], DISCRETE, 2),  # shape fails: a list's length
    (NegativeShape((1, 4)), [1, 4], DISCRETE, 3),  # shape[0] negative: a tuple's length
    # a dict: its first value's length, in iteration order
    ({"b": np.array([[0.5], [0.25], [0.0]], np.float32), "a": [2, 1, 0]},
     [{"a": 2, "b": [0.5]}, {"a": 1, "b": [0.25]}, {"a": 0, "b": [0.0]}], PAIR, 2),
    ({"b": np.zeros((4, 1), np.float32), "a": [2, 1, 0]}, None, PAIR, 2),
    ({"a": [2, 1], "b": np.zeros((3, 1), np.float32)}, None, PAIR, 2),
    ({"x": {"y": np.array([3, 2, 1])}}, [{"x": {"y": 3}}, {"x": {"y": 2}}, {"x": {"y": 1}}], NESTED, 3),
]


@pytest.mark.parametrize("native", [None, 4])
def test_spec_less_chunks_of_every_form_are_split_cut_and_replayed(native):
    calls = []

    def chunk(*args, **kwargs):
        obs, horizon, ctx = args
        case = int(np.asarray(obs)[0])
        calls.append((case, horizon, kwargs, ctx))
        return CHUNKS[case][0]

    singles = []

    def single(obs, ctx):
        singles.append(ctx)
        return 5

    served = Served(t.PyModel(single, configure_fn=lambda contract: None, predict_chunk_fn=chunk,
                              native_chunk=native))
    for case, (answer, actions, space, horizon) in enumerate(CHUNKS):
        if native is not None and native < horizon:
            continue  # refused at resolution (the horizon is above the native chunk)
        client = served.client(f"case{case}", BOX1, space, horizon)
        client.reset(seed=case)
        obs = np.array([case], np.float32)
        predicts = 2 * horizon + 1
        del calls[:]
        if actions is None:
            # the split asks for as many actions as the leading axis says
            with pytest.raises(RuntimeError, match=f"^model error: internal error: ValueError: expected "
                                                   f"{leading_axis_len(answer)} batched values, got "):
                client.predict(obs)
            client.close()
            continue
        kind, expected = spec_less_chunk(actions, horizon, native)
        if kind == "error":
            with pytest.raises(RuntimeError) as err:
                client.predict(obs)
            assert str(err.value).endswith(expected), (case, str(err.value))
            client.close()
            continue
        seen = [plain(client.predict(obs)) for _ in range(predicts)]
        want, model_calls = replayed(expected, predicts)
        assert seen == want, case
        assert len(calls) == model_calls, case
        for got_case, got_horizon, kwargs, ctx in calls:
            assert (got_case, got_horizon, kwargs) == (case, horizon, {})
            assert ctx == episode_context(ctx["episode_id"], case) and ctx["episode_id"]
        client.close()
    assert singles == []
    # At horizons 0 and 1 every predict calls predict_fn, never the chunk callable.
    for horizon in (0, 1):
        client = served.client(f"single{horizon}", BOX1, DISCRETE, horizon)
        client.reset(seed=-(2**63))
        del calls[:]
        assert [client.predict(np.array([0], np.float32)) for _ in range(3)] == [5, 5, 5]
        assert calls == [] and len(singles) == 3
        assert all(ctx == episode_context(singles[0]["episode_id"], -(2**63)) for ctx in singles)
        del singles[:]
        client.close()
    served.join()


# A spec-less chunk whose answer is a dict holding itself, or dicts nested past the
# interpreter's recursion limit: served in a child process, which must answer the predict
# with a failure and go on serving.
DEEP_CHUNKS = textwrap.dedent("""
    import sys
    import numpy as np
    import gymnasium.spaces as gs
    sys.path[:0] = sys.argv[1:2]
    from test_model_bindings_reference import BOX1, DISCRETE, Served

    def chunk(obs, horizon, ctx):
        case = int(np.asarray(obs)[0])
        if case == 0:
            loop = {}
            loop["a"] = loop
            return loop
        if case == 1:
            deep = [1, 2]
            for _ in range(100_000):
                deep = {"a": deep}
            return deep
        return [1, 2]

    import tovrel._tovrel as t
    served = Served(t.PyModel(lambda obs, ctx: 1, configure_fn=lambda c: None, predict_chunk_fn=chunk))
    client = served.client("deep", BOX1, DISCRETE, 2)
    client.reset()
    for case in (0, 1, 2):
        try:
            print(case, client.predict(np.array([case], np.float32)), flush=True)
        except RuntimeError as e:
            print(case, "failed:", str(e).splitlines()[0], flush=True)
    client.close()
    served.join()
    print("served to the end")
""")


# Chunks for Tuple action spaces (and Dicts holding one): a batched Tuple value holds one item
# per sub-space, so the chunk's length is that of its first item, not the number of
# sub-spaces. (answer at horizon 4, the actions a caller replays, the action space)
PAIR_T = gs.Tuple((gs.Discrete(5), gs.Box(-10, 10, (2,), np.float32)))
TUPLE_CHUNKS = [
    # three actions from a two-item Tuple: all three replayed, then the model is asked again
    ((np.array([4, 3, 2]), np.array([[0, 1], [2, 3], [4, 5]], np.float32)),
     [[4, [0, 1]], [3, [2, 3]], [2, [4, 5]]], PAIR_T),
    ([[1, 0, 1, 0, 1], np.zeros((5, 2), np.float32)],  # five actions, a list: the first four kept
     [[1, [0, 0]], [0, [0, 0]], [1, [0, 0]], [0, [0, 0]]], PAIR_T),
    ((np.array([1]), np.array([[7, 7]], np.float32)), [[1, [7, 7]]], PAIR_T),
    # two steps of a two-item Tuple, as before
    ((np.array([1, 2]), np.array([[0, 1], [2, 3]], np.float32)), [[1, [0, 1]], [2, [2, 3]]], PAIR_T),
    # a Dict whose first entry is a Tuple
    ({"t": (np.array([4, 3, 2]), np.zeros((3, 2), np.float32)), "u": np.array([0, 1, 2])},
     [{"t": [4, [0, 0]], "u": 0}, {"t": [3, [0, 0]], "u": 1}, {"t": [2, [0, 0]], "u": 2}],
     gs.Dict({"t": PAIR_T, "u": gs.Discrete(3)})),
    # a Tuple of Tuples
    (((np.array([1, 2, 3]), np.zeros((3, 2), np.float32)), np.array([0, 1, 0])),
     [[[1, [0, 0]], 0], [[2, [0, 0]], 1], [[3, [0, 0]], 0]], gs.Tuple((PAIR_T, gs.Discrete(2)))),
]


def test_spec_less_chunks_for_tuple_action_spaces_take_their_length_from_the_first_item():
    calls = []

    def chunk(obs, horizon, ctx):
        case = int(np.asarray(obs)[0])
        calls.append(case)
        return TUPLE_CHUNKS[case][0]

    served = Served(t.PyModel(lambda obs, ctx: 0, configure_fn=lambda contract: None, predict_chunk_fn=chunk))
    for case, (_, actions, space) in enumerate(TUPLE_CHUNKS):
        client = served.client(f"tuple{case}", BOX1, space, 4)
        client.reset(seed=case)
        del calls[:]
        kind, kept = spec_less_chunk(actions, 4)
        assert kind == "frames"
        seen = [plain(client.predict(np.array([case], np.float32))) for _ in range(9)]
        want, model_calls = replayed(kept, 9)
        assert seen == want, case
        assert calls == [case] * model_calls, case
        client.close()
    served.join()


def test_a_chunk_of_dicts_without_end_fails_its_predict_and_serving_goes_on():
    import pathlib

    here = str(pathlib.Path(__file__).resolve().parent)
    run = subprocess.run([sys.executable, "-c", DEEP_CHUNKS, here], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, (run.returncode, run.stdout, run.stderr[-2000:])
    lines = run.stdout.splitlines()
    # No leading axis is found: the horizon's 2 actions are asked of the dict, which holds
    # one value for a Discrete space.
    loop = {}
    loop["a"] = loop
    assert leading_axis_len(loop) is None
    for case in (0, 1):
        assert lines[case] == f"{case} failed: model error: internal error: ValueError: expected 2 batched values, " \
                              "got 1", lines
    assert lines[2:] == ["2 1", "served to the end"]


class Outer:
    class Nested(Exception):
        pass


class StrFails(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class StrInterrupts(Exception):
    def __str__(self):
        raise KeyboardInterrupt


class StrNotText(Exception):
    def __str__(self):
        return 5


class OwnBase(BaseException):
    pass


RAISED = [
    ValueError("bad observation"),
    Outer.Nested("nested"),
    StrFails(),
    StrInterrupts(),
    StrNotText(),
    KeyboardInterrupt(),
    SystemExit(3),
    OwnBase("own"),
    GeneratorExit(),
    StopIteration(7),
    Exception("two\nlines"),
    FileNotFoundError(2, "No such file or directory", b"/data/\xff.npy".decode("utf-8", "surrogateescape")),
    ValueError("cannot load " + b"/data/\xff.npy".decode("utf-8", "surrogateescape")),
    UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte"),
]


def test_every_kind_of_exception_of_a_callable_is_answered_with_its_display_and_serving_goes_on():
    def spec_less(obs, ctx):
        case = int(np.asarray(obs)[0])
        if case < len(RAISED):
            raise RAISED[case]
        return 0.5

    def planned(obs, ctx):
        case = int(np.asarray(obs["s"])[0])
        if case < len(RAISED):
            raise RAISED[case]
        return [0.25]

    def configure(contract):
        return {"plan": pos_plan(contract)} if contract.id == "plan" else None

    served = Served(t.PyModel(spec_less, configure_fn=configure))
    plain_route = served.client("plain", BOX1, BOX1)
    plain_route.reset()
    summary = "adapter-assembled model input (per lane): {s: float32[2]}; lanes: 1"
    for case, exc in enumerate(RAISED):
        with pytest.raises(RuntimeError) as err:
            plain_route.predict(np.array([case], np.float32))
        assert str(err.value) == f"model error: internal error: {exception_display(exc)}"
        assert plain_route.predict(np.array([99], np.float32)).tolist() == [0.5]
    plain_route.close()
    served.join()

    served = Served(t.PyModel(planned, configure_fn=configure))
    plan_route = served.client("plan", POS, BOX1)
    plan_route.reset()
    for case, exc in enumerate(RAISED):
        with pytest.raises(RuntimeError) as err:
            plan_route.predict({"pos": np.array([case, 0], np.float32)})
        assert str(err.value) == f"model error: internal error: {exception_display(exc)}\n{summary}"
        assert plan_route.predict({"pos": np.array([99, 0], np.float32)}).tolist() == [0.25]
    plan_route.close()
    served.join()


class DictSub(dict):
    pass


def identity(raw):
    return 0.0


# configure_fn's answers, by route: each is made from the route's plan.
ANSWERS = {
    "none": lambda plan: None,
    "empty": lambda plan: {},
    "list": lambda plan: [plan],
    "text": lambda plan: "plan",
    "plan-none": lambda plan: {"plan": None},
    "plan-text": lambda plan: {"plan": "plan"},
    "plan": lambda plan: {"plan": plan},
    "subclass": lambda plan: DictSub(plan=plan, customs=DictSub(total=identity)),
    "extra-keys": lambda plan: {"plan": plan, "x-notes": object(), "obs_encodings": None, "action_encodings": None},
    "customs-none": lambda plan: {"plan": plan, "customs": None},
    "customs-list": lambda plan: {"plan": plan, "customs": [("total", identity)]},
    "customs-key": lambda plan: {"plan": plan, "customs": {1: identity}},
    "raises": lambda plan: (_ for _ in ()).throw(LookupError("no route for you")),
    "interrupts": lambda plan: (_ for _ in ()).throw(KeyboardInterrupt()),
}


def test_configure_answers_give_a_plan_a_spec_less_route_or_the_displayed_failure():
    seen = []

    def configure(contract):
        return ANSWERS[contract.id](pos_plan(contract))

    def predict(obs, ctx):
        seen.append(sorted(obs) if isinstance(obs, dict) else type(obs).__name__)
        return [0.75]

    served = Served(t.PyModel(predict, configure_fn=configure))
    for env_id, answer in ANSWERS.items():
        client = served.client(env_id, POS, BOX1)
        client.reset()
        try:
            probe = answer(pos_plan(contract_of(POS, BOX1)))
            kind, text = configure_outcome(probe, lambda p: isinstance(p, t.AdapterPlan))
        except BaseException as e:  # noqa: BLE001 - configure_fn's own exception
            kind, text = "error", exception_display(e)
        del seen[:]
        if kind == "error":
            with pytest.raises(RuntimeError) as err:
                client.predict({"pos": np.array([1, 2], np.float32)})
            assert str(err.value).endswith(text), (env_id, str(err.value))
            assert seen == []
        else:
            assert client.predict({"pos": np.array([1, 2], np.float32)}).tolist() == [0.75]
            assert seen == [["s"] if kind == "plan" else ["pos"]], env_id
        client.close()
    served.join()


def test_custom_transforms_see_the_raw_observation_in_name_order():
    tags = {
        "observation": {"pos": {"type": "state", "role": "x/pos"}, "zeta": {"type": "state", "role": "x/zeta"},
                        "alpha": {"type": "state", "role": "x/alpha"}},
        "action": {"components": [{"role": "x/act", "dim": 1}]},
    }
    spec = {"input": {"s": {"type": "state", "components": ["x/pos"]}, "extra": {"type": "custom", "transform": "sum"}},
            "output": {"components": [{"role": "x/act", "dim": 1}]}}
    space = gs.Dict(collections.OrderedDict(
        [("zeta", gs.Box(-9, 9, (1,), np.float32)), ("pos", gs.Box(-9, 9, (2,), np.float32)),
         ("alpha", gs.Box(-9, 9, (1,), np.float32))]))
    raw_seen = []

    def total(raw):
        raw_seen.append([(k, plain(v)) for k, v in raw.items()])
        return float(sum(np.sum(plain(v)) for v in raw.values()))

    def configure(contract):
        plan = t.adapters_resolve(json.dumps(tags), contract.observation_space, contract.action_space,
                                  json.dumps(spec))
        return {"plan": plan, "customs": {"sum": total}}

    served = Served(t.PyModel(lambda obs, ctx: [plain(obs["extra"])], configure_fn=configure))
    client = served.client("custom", space, BOX1)
    client.reset()
    action = client.predict({"zeta": np.array([4], np.float32), "pos": np.array([1, 2], np.float32),
                             "alpha": np.array([0.5], np.float32)})
    assert action.tolist() == [7.5]
    assert raw_seen == [[("alpha", [0.5]), ("pos", [1.0, 2.0]), ("zeta", [4.0])]]
    client.close()
    served.join()


def test_routes_predict_side_by_side_while_another_route_is_still_configured():
    release = threading.Event()

    def configure(contract):
        if contract.id == "slow":
            # The other routes resolve and predict while this one is being configured.
            assert release.wait(60)
        return None if contract.id.startswith("plain") else {"plan": pos_plan(contract)}

    def predict(obs, ctx):
        if "s" in obs:
            return [float(np.asarray(obs["s"])[0])]
        return np.asarray(obs["pos"])[:1] * 2

    served = Served(t.PyModel(predict, configure_fn=configure))
    results = {}

    def run(env_id, scale):
        client = served.client(env_id, POS, BOX1)
        client.reset()
        answers = [float(client.predict({"pos": np.array([i, 0], np.float32)})[0]) for i in range(50)]
        results[env_id] = answers == [i * scale for i in range(50)]
        client.close()

    threads = [threading.Thread(target=run, args=(env_id, scale))
               for env_id, scale in [("slow", 1), ("a", 1), ("b", 1), ("plain-a", 2), ("plain-b", 2)]]
    for thread in threads:
        thread.start()
    for thread in threads[1:]:
        thread.join(60)
    finished_first = dict(results)
    release.set()
    threads[0].join(60)
    served.join()
    assert finished_first == {"a": True, "b": True, "plain-a": True, "plain-b": True}
    assert results["slow"] is True
