"""Generated spaces and values through real servers and independent peers.

test_value_codec_generated.py checks the value codec in this process; here the same
generated Gymnasium spaces and values travel over gRPC:

- a PyEnvServer (lanes) or PyVectorEnvServer hosting environments of a generated
  observation and action space, driven by grpcio (grpc_env_driver.py, a process of its
  own): the specification it reads, the observation slabs against the encoder of
  test_wire_bytes_reference.py, actions encoded by that encoder reaching the environment
  as Gymnasium means them, values off the space refused as the conformance rules say (under
  the default and the strict policy), actions that do not decode refused by the codec;
- PyEnvClient and PyVectorEnvClient against such a server: the contract they read, what
  comes back against env_client_reference.py (values, dtypes, shapes, writeability;
  rewards and infos too), generated actions reaching the environments;
- PyEnvClient and PyVectorEnvClient against the scripted grpcio endpoint of
  hostile_env_server.py (mode table), which sends the reference's bytes;
- a PyModel served in this process, predicted by PyModelClient and by the grpcio driver
  speaking the model service (observation and action slabs against the reference encoder).

Every case is drawn by Hypothesis, derandomized and bounded; a longer hunt draws fresh
cases with WIRE_PROPERTY_EXAMPLES=<count per property>."""

import base64
import json
import math
import os
import pathlib
import socket
import struct
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
pytest.importorskip("grpc_tools")
import gymnasium.spaces as gs  # noqa: E402
from hypothesis import assume, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import env_client_reference as cref  # noqa: E402
import test_value_codec_generated as gen  # noqa: E402
import test_wire_bytes_reference as wire  # noqa: E402
import tovrel._tovrel as m  # noqa: E402
from _interop import generate_stubs  # noqa: E402
from envhost_support import GrpcClient  # noqa: E402
from handshake_reference import exception_text as shown  # noqa: E402
from spaces_reference import conform  # noqa: E402
from test_spaces_reference import native_form  # noqa: E402
from value_codec_reference import Refused, meta_map  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
HUNT = int(os.environ.get("WIRE_PROPERTY_EXAMPLES", "0"))
# the codec's settings (no database, no deadline), with fewer cases: each one starts a server
PROPERTY = settings(gen.PROPERTY, max_examples=HUNT or 20, derandomize=not HUNT)
WARNING_KEY = "tovrel.conformance.warning"
INVALID_ACTION, INTERNAL = "ENV_ERROR_CODE_INVALID_ACTION", "ENV_ERROR_CODE_INTERNAL"


# ---------------------------------------------------------------- values of a case


@st.composite
def lane_values(draw, space, d, lanes):
    """Seeded samples of `space`, one per lane, one of them perhaps with a leaf off the
    space (beyond a bound, NaN, a category or text outside its range). Returns the values
    and the conformance outcome of each lane, as spaces_reference grades them."""
    seed = draw(st.integers(0, 2**32 - 1))
    values = [gen.sample_of(space, seed + i) for i in range(lanes)]
    leaves = gen._path_leaves(d)
    if leaves and draw(st.booleans()):
        lane = draw(st.integers(0, lanes - 1))
        steps, _, leaf = draw(st.sampled_from(leaves))
        bad = draw(gen.off_values(leaf, gen._leaf_value(values[lane], steps)))
        values[lane] = gen._replace(values[lane], steps, bad)
    return values, [conform(d, native_form(d, v)) for v in values]


# Beside a generated space, 68 KB a lane: batches that big are encoded and decoded on the
# data-parallel pool.
LARGE = gs.Box(-1.0, 1.0, (17_000,), np.float32)


def spaces_of_a_case():
    """An observation and an action space, each now and then in a Tuple beside LARGE."""
    def space():
        return st.tuples(gen.SPACES, st.sampled_from([False, False, False, True])).map(
            lambda case: gs.Tuple((case[0], LARGE)) if case[1] else case[0])

    return st.tuples(space(), space())


# ---------------------------------------------------------------- specifications on the wire


def spec_json(d):
    """The wire SpaceSpec of a specification in dictionary form, in protobuf's JSON mapping
    (proto field names, defaults left out): bounds as scalars of the dtype."""
    out = {}
    if d["shape"]:
        out["shape"] = [str(x) for x in d["shape"]]
    kind, det = d["kind"], d["details"]
    if kind not in ("dict", "tuple"):  # composites have no dtype (their dictionary form names float32)
        out["dtype"] = f"DTYPE_{d['dtype'].upper()}"
    if kind == "box":
        b = det["bounds_kind"]
        dtype = np.dtype(d["dtype"]).newbyteorder("<")
        if b == "unbounded":
            out["box"] = {"unbounded": True}
        else:
            arm = "uniform" if b in ("uniform", "typed_uniform") else "elementwise"
            # doubles rounded into the dtype; typed bounds are exact integers of the dtype
            read = np.float64 if b in ("uniform", "elementwise") else dtype
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                bounds = {k: np.array(det[k], read).astype(dtype).tobytes() for k in ("low", "high")}
            out["box"] = {arm: {k: base64.b64encode(v).decode() for k, v in bounds.items() if v}}
    elif kind == "discrete":
        out["discrete"] = {k: str(det[k]) for k in ("n", "start") if det[k]}
    elif kind == "multi_binary":
        out["multi_binary"] = {}
    elif kind == "multi_discrete":
        out["multi_discrete"] = {"nvec": [str(x) for x in np.ravel(det["nvec"])]}
    elif kind == "text":
        text = {"min_length": str(det["min_length"]), "max_length": str(det["max_length"])}
        if det["charset"]:
            text["charset"] = det["charset"]
        out["text"] = text
    elif kind == "dict":
        out["dict"] = {k: v for k, v in (("keys", list(det["spaces"])),
                                         ("spaces", [spec_json(c) for c in det["spaces"].values()])) if v}
    else:
        out["tuple"] = {k: v for k, v in (("spaces", [spec_json(c) for c in det["spaces"]]),) if v}
    return out


def client_space(d):
    """The space of a specification in env_client_reference's form."""
    kind, det = d["kind"], d["details"]
    if kind == "dict":
        return cref.dict_of(*[(k, client_space(c)) for k, c in det["spaces"].items()])
    if kind == "tuple":
        return cref.tuple_of(*[client_space(c) for c in det["spaces"]])
    space = {"kind": kind, "shape": list(d["shape"]), "dtype": d["dtype"]}
    if kind == "discrete":
        space.update(n=det["n"], start=det["start"])
    elif kind == "multi_discrete":
        space["nvec"] = [int(x) for x in np.ravel(det["nvec"])]
    elif kind == "text":
        space.update(min=det["min_length"], max=det["max_length"])
    return space


def client_refusal(d, path="$"):
    """The text with which a client refuses a specification it reads off the wire, or None:
    a Box without dimensions or with a side of 0, which the builders take and a space read
    from the wire may not hold."""
    kind = d["kind"]
    if kind == "box":
        # element-wise bounds are read (and their count taken) before the space is validated
        first = "typed elementwise Box bounds " if "elementwise" in d["details"]["bounds_kind"] else f"{path}: [Box] "
        if not d["shape"]:
            return first + ("require a non-empty shape" if first[0] == "t" else "shape must be set (rank >= 1)")
        for i, x in enumerate(d["shape"]):
            if x <= 0:
                return f"{first}shape[{i}] must be > 0"
    return None


def read_back(d):
    """A specification in dictionary form as a peer reads it off the wire: double bounds
    travel as scalars of the space's dtype."""
    kind, det = d["kind"], d["details"]
    if kind == "dict":
        return {**d, "details": {"spaces": {k: read_back(c) for k, c in det["spaces"].items()}}}
    if kind == "tuple":
        return {**d, "details": {"spaces": [read_back(c) for c in det["spaces"]]}}
    if kind != "box" or det["bounds_kind"] not in ("uniform", "elementwise"):
        return d

    def rounded(x):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return [float(v) for v in np.array(x, np.float64).astype(d["dtype"]).reshape(-1)] if isinstance(x, list) \
                else float(np.float64(x).astype(d["dtype"]))

    return {**d, "details": {**det, "low": rounded(det["low"]), "high": rounded(det["high"])}}


def contract_json(obs, act, num_envs):
    return {"spec": {"id": "Generated-v0", "observation_space": spec_json(obs), "action_space": spec_json(act)},
            "num_envs": num_envs}


# ---------------------------------------------------------------- hosted environments


class Stage:
    """What the hosted environments answer next (set by the test before each request),
    and every action they received."""

    def __init__(self, lanes):
        self.observations = [None] * lanes
        self.rewards = [0.0] * lanes
        self.terminated = [False] * lanes
        self.truncated = [False] * lanes
        self.info = {}
        self.received = []


class GeneratedEnv:
    metadata = {}

    def __init__(self, observation_space, action_space, stage, lane):
        self.observation_space = observation_space
        self.action_space = action_space
        self.stage, self.lane = stage, lane

    def reset(self, seed=None, options=None):
        return self.stage.observations[self.lane], self.stage.info

    def step(self, action):
        s = self.stage
        s.received.append((self.lane, action))
        i = self.lane
        return s.observations[i], s.rewards[i], s.terminated[i], s.truncated[i], s.info

    def close(self):
        pass


class GeneratedVector:
    """A vector environment of `num_envs` lanes stepped in lockstep; observations batched as
    Gymnasium batches them."""

    metadata = {}

    def __init__(self, observation_space, action_space, stage, num_envs, d):
        self.num_envs = num_envs
        self.single_observation_space = observation_space
        self.single_action_space = action_space
        self.stage, self.d = stage, d

    def batch(self):
        return gen._stack(self.d, self.stage.observations, False)

    def reset(self, seed=None, options=None):
        return self.batch(), self.stage.info

    def step(self, actions):
        s = self.stage
        s.received.append(actions)
        return (self.batch(), np.array(s.rewards, np.float64), np.array(s.terminated), np.array(s.truncated),
                s.info)

    def close(self):
        pass


def serve(observation_space, action_space, lanes, vector, stage=None, native=False):
    """A started server of `lanes` generated environments (one vector environment when
    `vector`; values reach them without NumPy when `native`), and its stage."""
    stage = stage or Stage(lanes)
    d = m.space_spec_from_gym_space(observation_space)._to_dict()
    if vector:
        server = m.PyVectorEnvServer(GeneratedVector(observation_space, action_space, stage, lanes, d),
                                     native_values=native)
    else:
        server = m.PyEnvServer([GeneratedEnv(observation_space, action_space, stage, i) for i in range(lanes)],
                               native_values=native)
    server.start()
    return server, stage


# ---------------------------------------------------------------- what a grpcio peer reads


def b64_leaves(message):
    return [base64.b64decode(x) for x in (message or {}).get("leaves", [])]


def to_b64(slabs):
    return {"leaves": [base64.b64encode(s).decode() for s in slabs]}


def warnings_of(infos):
    entry = (infos or {}).get("entries", {}).get(WARNING_KEY)
    if not entry:
        return []
    return [{k: v["text"] for k, v in item["map"]["entries"].items()} for item in entry["list"]["items"]]


def lane_held(d, batch, i):
    """The held form (test_value_codec_generated.expected) of lane `i` of a batched value
    an environment received; array leaves keep the dtype they came in."""
    kind = d["kind"]
    if kind == "dict":
        assert type(batch) is dict and list(batch) == list(d["details"]["spaces"]), batch
        return {k: lane_held(c, batch[k], i) for k, c in d["details"]["spaces"].items()}
    if kind == "tuple":
        assert type(batch) is tuple, batch
        return tuple(lane_held(c, b, i) for c, b in zip(d["details"]["spaces"], batch))
    if kind == "text":
        assert type(batch[i]) is str
        return batch[i]
    arr = np.asarray(batch)
    if kind == "discrete":
        assert arr.dtype == np.int64 and arr.shape == (len(arr),), arr
        return int(arr[i])
    lane = arr[i]
    return (str(lane.dtype), list(lane.shape), np.ascontiguousarray(lane, lane.dtype.newbyteorder("<")).tobytes())


class Refusal:
    """A refusal of a lane's value: the conformance check's text, and whether the value
    cannot stand for its space at all (the conversion of what an environment returned
    refuses it; a value off its bounds only is refused by the check under the strict
    policy)."""

    def __init__(self, text, invalid):
        self.text, self.invalid = text, invalid

    def matches(self, message, d, op=None, seen=lambda text: text):
        """Whether `message` is the refusal of what the environment's `op` returned (with
        `op`) or of what arrived on the wire (without), as `seen` shows a peer's text."""
        if not op or not self.invalid:
            return message == seen(self.text)
        if op == "reset" and d["kind"] == "tuple":
            # a Tuple observation: the pair is also tried whole, and both refusals are told
            return message.startswith(seen(
                "reset failed: ValueError: env.reset() must return (observation, info), got 'tuple'; "
                f"as (observation, info): ValueError: {self.text}; as an observation: "))
        return message == seen(f"{op} failed: ValueError: {self.text}")


def received(stage, d, lanes, vector):
    """The held form of the actions the environments received, lane by lane."""
    if vector:
        assert len(stage.received) == 1
        return [lane_held(d, stage.received[0], i) for i in range(lanes)]
    assert sorted(lane for lane, _ in stage.received) == list(range(lanes))
    return [gen.held(a, d) for _, a in sorted(stage.received, key=lambda x: x[0])]


def first_problem(outcomes, strict=False):
    """The refusal of the first lane that is refused, or None; and whether a lane is off its
    bounds only (a warning under the default policy)."""
    for kind, text in outcomes:
        if kind == "invalid" or (strict and kind == "mismatch"):
            return Refusal(text, kind == "invalid"), True
    return None, any(kind == "mismatch" for kind, _ in outcomes)


def policy(strict):
    """Sets the validation policy that servers made from now on read."""
    if strict:
        os.environ["TOVREL_VALIDATION_POLICY"] = "strict"
    else:
        os.environ.pop("TOVREL_VALIDATION_POLICY", None)


def malformed_actions(space, lanes_values, lanes):
    """Batched actions that do not decode, with the server's refusal: the last slab missing;
    the first fixed-stride slab that holds bytes one byte short."""
    slabs = wire.slabs(space, lanes_values)
    if slabs:
        yield slabs[:-1], f"length mismatch: got {len(slabs) - 1} leaf slabs, spec expects {len(slabs)}"
    texts = [isinstance(sub, gs.Text) for sub, _ in wire.leaves_of(space, lanes_values[0])]
    for i, (slab, text) in enumerate(zip(slabs, texts)):
        if slab and not text:
            short = [*slabs[:i], slab[:-1], *slabs[i + 1:]]
            yield short, f"length mismatch: slab: got {len(slab) - 1} bytes, expected {lanes} lanes * {len(slab) // lanes}"
            break


@pytest.fixture(autouse=True)
def default_policy(monkeypatch):
    monkeypatch.delenv("TOVREL_VALIDATION_POLICY", raising=False)


@PROPERTY
@given(spaces_of_a_case(), st.sampled_from([(1, False), (2, False), (3, True)]), st.booleans(), st.booleans(),
       st.data())
def test_a_grpcio_peer_reads_the_spaces_and_the_observations_and_its_actions_arrive(client, spaces, kind, strict,
                                                                                    native, data):
    obs_space, act_space = spaces
    lanes, vector = kind
    do, da = gen.spec(obs_space)._to_dict(), gen.spec(act_space)._to_dict()
    policy(strict)  # read by the server's environments and its adapter, which it makes as it starts
    server, stage = serve(obs_space, act_space, lanes, vector, native=native)
    joined = False
    try:
        client.connect(server.address())
        contract = client.call("handshake")["env_contract"]
        assert contract["spec"]["observation_space"] == spec_json(do)
        assert contract["spec"]["action_space"] == spec_json(da)
        assert contract.get("num_envs", 0) == lanes
        client.join()
        joined = True

        # observations, as the environment returned them
        observations, outcomes = data.draw(lane_values(obs_space, do, lanes), "observations")
        stage.observations = observations
        answer = client.send("r", reset={})
        invalid, mismatch = first_problem(outcomes, strict)
        if invalid:
            assert answer["error"]["code"] == INTERNAL and invalid.matches(answer["error"]["message"], do, "reset"), \
                answer
        else:
            assert "reset" in answer, answer
            got = b64_leaves(answer["reset"].get("observation"))
            assert got == wire.slabs(obs_space, observations)
            paths = [w["path"] for w in warnings_of(answer["reset"].get("infos"))]
            assert bool(paths) == (mismatch and not strict), (paths, outcomes)

        # actions, as the reference encodes them
        stage.observations = [gen.sample_of(obs_space, i) for i in range(lanes)]
        actions, outcomes = data.draw(lane_values(act_space, da, lanes), "actions")
        stage.received.clear()
        answer = client.send("s", step={"action": to_b64(wire.slabs(act_space, actions))})
        invalid, mismatch = first_problem(outcomes, strict)
        if invalid:
            assert answer["error"] == {"code": INVALID_ACTION, "message": invalid.text, "is_recoverable": True}, \
                answer
            assert stage.received == []
        else:
            assert "step" in answer, answer
            assert received(stage, da, lanes, vector) == [gen.expected(da, a) for a in actions]
            paths = [w["path"] for w in warnings_of(answer["step"].get("infos"))]
            assert bool(paths) == (mismatch and not strict), (paths, outcomes)

        # actions that do not decode: a slab short, a byte short
        stage.received.clear()
        for bad, text in malformed_actions(act_space, [gen.sample_of(act_space, i) for i in range(lanes)], lanes):
            answer = client.send("m", step={"action": to_b64(bad)})
            assert answer["error"] == {"code": INVALID_ACTION, "message": text, "is_recoverable": True}, answer
        assert stage.received == []
    finally:
        if joined:
            client.raw("leave")
        server.shutdown()
        policy(False)


# ---------------------------------------------------------------- our clients against a real server

FLOATS = st.sampled_from([0.0, -0.0, 1.5, -1e308, 1e308, 5e-324, -5e-324, math.inf, -math.inf, math.nan,
                          float.fromhex("0x1.fffffffffffffp+1023")]) | st.floats()


def _info_leaves():
    """Info values an environment may return, beside gen.META_VALUES: samples of the spaces
    that have no specification (Graph, Sequence, OneOf), empty ones included."""
    box = gs.Box(-1.0, 1.0, (2,), np.float32)
    spaces = [gs.Graph(box, gs.Discrete(3)), gs.Graph(box, None), gs.Sequence(gs.Discrete(4)),
              gs.Sequence(box, stack=True), gs.Sequence(gs.Text(3))]
    if hasattr(gs, "OneOf"):
        spaces.append(gs.OneOf((gs.Discrete(2), box)))

    def sample(args):
        space, seed = args
        space.seed(seed)
        return space.sample()

    return st.tuples(st.sampled_from(spaces), st.integers(0, 2**16)).map(sample)


INFOS = st.dictionaries(st.text(max_size=4), gen.META_VALUES | _info_leaves(), max_size=4)


def refused(call, d, outcomes, info, vector_server, op):
    """Whether the environments' answer is refused; if so, `call` must raise that refusal.
    Each environment converts its observation, then its info; of several lanes the first that
    fails is told (a vector environment converts every lane's observation first)."""
    want_info = gen.outcome(meta_map, info)
    info_refusal = f"{op} failed: {want_info.args[0].__name__}: {want_info.args[1]}" \
        if isinstance(want_info, Refused) else None
    refusals = [first_problem([outcome])[0] for outcome in outcomes]
    if vector_server:
        refusals = [r for r in refusals if r] + [info_refusal]
    else:
        refusals = [r or info_refusal for r in refusals]
    refusal = next((r for r in refusals if r), None)
    if refusal:
        with pytest.raises(m.EnvironmentException) as e:
            call()
        message = str(e.value).removeprefix("[INTERNAL] ")
        if isinstance(refusal, str):
            assert message == shown(refusal)
        else:
            assert refusal.matches(message, d, op, shown), message
    return refusal is not None


@PROPERTY
@given(spaces_of_a_case(), st.sampled_from([1, 2, 3]), st.data())
def test_our_clients_get_back_what_the_served_environment_returned(spaces, lanes, data):
    space, action_space = spaces
    d, da = gen.spec(space)._to_dict(), gen.spec(action_space)._to_dict()
    assume(not client_refusal(da))
    vector = lanes > 1
    vector_server = vector and data.draw(st.booleans(), "vector server")
    cs = client_space(d)
    server, stage = serve(space, action_space, lanes, vector_server)
    cls = m.PyVectorEnvClient if vector else m.PyEnvClient
    c = None
    try:
        refusal = client_refusal(d)
        if refusal:
            with pytest.raises(RuntimeError) as e:
                cls(server.address(), request_timeout_seconds=30.0)
            assert str(e.value) == f"invalid spaces spec from remote env: decode error: {refusal}"
            return
        c = cls(server.address(), request_timeout_seconds=30.0)
        assert repr(c.handshake().observation_space._to_dict()) == repr(read_back(d))
        observations, outcomes = data.draw(lane_values(space, d, lanes), "observations")
        info = data.draw(INFOS, "info")
        want_info = gen.outcome(meta_map, info)
        stage.observations, stage.info = observations, info
        if refused(c.reset, d, outcomes, info, vector_server, "reset"):
            return
        obs, got_info = c.reset()
        want = cref.batch(cs, observations) if vector else cref.single(cs, observations[0])
        assert cref.shape_of(obs) == cref.shape_of(want)
        got_info = dict(got_info)
        assert "episode_ids" in got_info
        del got_info["episode_ids"]
        got_info.pop(WARNING_KEY, None)
        if vector and not vector_server:
            # the lanes' infos of a reset of several lanes, in lane order, each with its warnings
            want_info = {"final_info": [want_info] * lanes}
            for lane in got_info.get("final_info", []):
                lane.pop(WARNING_KEY, None)
        assert repr(got_info) == repr(want_info)

        rewards = data.draw(st.lists(FLOATS, min_size=lanes, max_size=lanes), "rewards")
        flags = data.draw(st.lists(st.booleans(), min_size=2 * lanes, max_size=2 * lanes), "flags")
        stage.rewards, stage.terminated, stage.truncated = rewards, flags[:lanes], flags[lanes:]
        stage.observations, outcomes = data.draw(lane_values(space, d, lanes), "step observations")
        stage.info = info = data.draw(INFOS, "step info")
        actions = [gen.sample_of(action_space, 11 + i) for i in range(lanes)]
        action = gen._stack(da, actions, False) if vector else actions[0]
        stage.received.clear()
        if refused(lambda: c.step(action), d, outcomes, info, vector_server, "step"):
            return
        result = c.step(action)
        assert received(stage, da, lanes, vector_server) == [gen.expected(da, a) for a in actions]
        want = cref.batch(cs, stage.observations) if vector else cref.single(cs, stage.observations[0])
        assert cref.shape_of(result[0]) == cref.shape_of(want)
        if vector:
            assert np.asarray(result[1]).tobytes() == np.array(rewards, np.float64).tobytes()
            assert np.asarray(result[2]).tolist() == flags[:lanes]
            assert np.asarray(result[3]).tolist() == flags[lanes:]
        else:
            assert type(result[1]) is float and struct.pack("<d", result[1]) == struct.pack("<d", rewards[0])
            assert (result[2], result[3]) == (flags[0], flags[1])
        # one environment's info as it returned it, or the lanes' infos with their done flags,
        # beside the client's own keys
        got_info = dict(result[4])
        assert "episode_ids" in got_info
        del got_info["episode_ids"]
        if vector or flags[0] or flags[1]:
            assert "completed_episodes" in got_info
            del got_info["completed_episodes"]
        got_info.pop(WARNING_KEY, None)
        want_info = meta_map(info)
        if vector and not vector_server:
            done = [a or b for a, b in zip(flags[:lanes], flags[lanes:])]
            want_info = meta_map({"final_info": [info] * lanes, "_final_info": done})
            for lane in got_info.get("final_info", []):
                lane.pop(WARNING_KEY, None)
        assert repr(got_info) == repr(want_info)
    finally:
        if c is not None:
            c.close()
        server.shutdown()


# ---------------------------------------------------------------- our client against a grpcio endpoint


@pytest.fixture(scope="module")
def scripted_endpoint(tmp_path_factory):
    """One scripted grpcio endpoint (hostile_env_server.py, mode table) for the module; it reads
    its table again at every handshake, so each case writes the table and connects."""
    folder = tmp_path_factory.mktemp("scripted")
    (folder / "stubs").mkdir()
    stubs = generate_stubs(folder / "stubs", ["tovrel/spaces/v1/spaces.proto", "tovrel/core/v1/core.proto",
                                               "tovrel/env/v1/env.proto"])
    table = folder / "table.json"
    two = m.space_spec_from_gym_space(gs.Discrete(2))._to_dict()
    table.write_text(json.dumps({"contract": contract_json(two, two, 1), "answers": []}))
    proc = subprocess.Popen([sys.executable, str(HERE / "hostile_env_server.py"), str(stubs), "table", str(table)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("LISTENING"), line + proc.stderr.read()
        yield f"tcp://127.0.0.1:{line.split()[1]}", table
    finally:
        proc.kill()
        proc.communicate(timeout=30)


def wire_info(info):
    """An info map as the reference's meta_map holds it (None when it refuses it)."""
    held = gen.outcome(meta_map, info)
    return None if isinstance(held, Refused) else held


@PROPERTY
@given(gen.SPACES, st.sampled_from([1, 2, 3]), st.data())
def test_our_clients_decode_what_a_grpcio_endpoint_sends(scripted_endpoint, space, lanes, data):
    address, table = scripted_endpoint
    d = gen.spec(space)._to_dict()
    assume(not client_refusal(d))
    action = gen.spec(gs.Discrete(3))._to_dict()
    cs = client_space(d)
    vector = lanes > 1
    first, _ = data.draw(lane_values(space, d, lanes), "reset observations")
    then, _ = data.draw(lane_values(space, d, lanes), "step observations")
    infos = [wire_info(data.draw(INFOS, "info")) for _ in range(2)]
    rewards = data.draw(st.lists(FLOATS, min_size=lanes, max_size=lanes), "rewards")
    flags = data.draw(st.lists(st.booleans(), min_size=2 * lanes, max_size=2 * lanes), "flags")
    term, trunc = bytes(flags[:lanes]), bytes(flags[lanes:])
    answers = [
        cref.reset_answer(cref.slabs(cs, first), infos[0]),
        cref.step_answer(cref.slabs(cs, then), rewards, term, trunc, infos[1]),
    ]
    table.write_text(json.dumps({"contract": contract_json(d, action, lanes), "answers": answers}))
    cls = m.PyVectorEnvClient if vector else m.PyEnvClient
    c = cls(address, request_timeout_seconds=30.0)
    try:
        got = c.reset()
        want = cref.expect_reset(answers[0], cs, lanes, got[1].get("episode_ids"), vector)
        assert cref.shape_of(got) == cref.shape_of(want)
        got = c.step(np.zeros(lanes, np.int64) if vector else 0)
        want = cref.expect_step(answers[1], cs, lanes, got[4].get("episode_ids"), vector)
        assert cref.shape_of(got) == cref.shape_of(want)
    finally:
        c.close()


# ---------------------------------------------------------------- the model side


class Policy:
    """The served model: records each observation and answers the action set for it."""

    def __init__(self):
        self.observations = []
        self.action = None

    def predict(self, observation, context):
        self.observations.append(observation)
        return self.action


@pytest.fixture(scope="module")
def served_model():
    """One PyModel served in this process for the module, on loopback; every case is a route
    of its own (a client of its own contract)."""
    policy = Policy()
    model = m.PyModel(policy.predict)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    threading.Thread(target=model.serve, args=(f"tcp://127.0.0.1:{port}",), daemon=True).start()
    for _ in range(3000):
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                break
        time.sleep(0.01)
    return f"127.0.0.1:{port}", policy


def contract_of(observation_space, action_space):
    server = m.PyEnvServer(GeneratedEnv(observation_space, action_space, Stage(1), 0))
    try:
        return server.env_contract
    finally:
        server.shutdown()


@PROPERTY
@given(spaces_of_a_case(), st.data())
def test_a_served_model_gets_the_observation_and_our_client_its_action(served_model, spaces, data):
    """Values off their space's bounds pass both ways; values that cannot stand for their
    space are refused where they are converted: the observation by the client, the action by
    the model server (its text behind the model error)."""
    address, policy = served_model
    obs_space, act_space = spaces
    do, da = gen.spec(obs_space)._to_dict(), gen.spec(act_space)._to_dict()
    assume(not client_refusal(do) and not client_refusal(da))
    (observation,), obs_outcome = data.draw(lane_values(obs_space, do, 1), "observation")
    (action,), act_outcome = data.draw(lane_values(act_space, da, 1), "action")
    obs_refusal, act_refusal = first_problem(obs_outcome)[0], first_problem(act_outcome)[0]
    c = m.PyModelClient(address, contract_of(obs_space, act_space), request_timeout_seconds=30.0)
    try:
        c.reset(seed=1)
        policy.observations.clear()
        policy.action = action
        if obs_refusal or act_refusal:
            with pytest.raises((ValueError, RuntimeError)) as e:
                c.predict(observation)
            if obs_refusal:
                assert (type(e.value), str(e.value)) == (ValueError, obs_refusal.text)
                assert policy.observations == []
            else:
                assert (type(e.value), str(e.value)) == (
                    RuntimeError, shown(f"model error: internal error: ValueError: {act_refusal.text}"))
            return
        got = c.predict(observation)
        assert len(policy.observations) == 1
        assert gen.held(policy.observations[0], do) == gen.expected(do, observation)
        assert gen.held(got, da) == gen.expected(da, action)
    finally:
        c.close()


@pytest.fixture(scope="module")
def model_peer(tmp_path_factory):
    """A grpcio client (grpc_env_driver.py) with the model service's stubs."""
    stubs = generate_stubs(tmp_path_factory.mktemp("model_stubs"), [
        "tovrel/spaces/v1/spaces.proto", "tovrel/core/v1/core.proto", "tovrel/env/v1/env.proto",
        "tovrel/model/v1/model.proto"])
    peer = GrpcClient(stubs)
    yield peer
    peer.close()


@PROPERTY
@given(spaces_of_a_case(), st.data())
def test_a_served_model_answers_a_grpcio_peer_in_the_reference_bytes(served_model, model_peer, spaces, data):
    address, policy = served_model
    obs_space, act_space = spaces
    do, da = gen.spec(obs_space)._to_dict(), gen.spec(act_space)._to_dict()
    (observation,), _ = data.draw(lane_values(obs_space, do, 1), "observation")
    (action,), act_outcome = data.draw(lane_values(act_space, da, 1), "action")
    act_refusal = first_problem(act_outcome)[0]
    seed = data.draw(st.integers(0, 2**32 - 1), "route")
    route = f"generated-{seed}"
    context = {"session_id": "s", "env_id": route, "request_id": "x"}
    model_peer.call("connect", target=address, service="model")
    model_peer.call("join")
    try:
        spec = contract_json(do, da, 1)["spec"]
        answer = model_peer.send("resolve", resolve_adapter={"context": context, "env_spec": spec,
                                                             "execution_horizon": 1})
        refusals = [f"decode error: {r}" for r in (client_refusal(do), client_refusal(da)) if r]
        if refusals:
            # as a client does, the model server refuses such a space read off the wire (which
            # of two it tells first is not fixed)
            assert answer["error"]["code"] == "MODEL_ERROR_CODE_INVALID_REQUEST", answer
            assert answer["error"]["message"] in refusals, answer
            return
        assert "resolve_adapter" in answer, answer
        policy.observations.clear()
        policy.action = action
        answer = model_peer.send("predict", predict={
            "context": context, "observation": to_b64(wire.slabs(obs_space, [observation])),
            "episode_info": [{"episode_id": "e", "seed": "1"}], "step": "0"})
        # what the model sees is what was sent: the model server decodes an observation and
        # leaves its checks to the environment's side (a value off its space included)
        assert len(policy.observations) == 1
        assert gen.held(policy.observations[0], do) == gen.expected(do, observation)
        if act_refusal:
            # an action that cannot stand for its space is refused as it is converted
            assert answer["error"] == {"code": "MODEL_ERROR_CODE_INTERNAL",
                                       "message": f"internal error: ValueError: {act_refusal.text}"}, answer
        else:
            (actions,) = answer["predict"]["actions"]
            assert b64_leaves(actions) == wire.slabs(act_space, [action])
        answer = model_peer.send("release", release_adapter={"context": context})
        assert "release_adapter" in answer, answer
    finally:
        model_peer.raw("leave")


def test_a_vector_environment_of_native_values_gets_its_actions_batched(client):
    """Asked for native values, a vector environment's actions are joined without NumPy: an
    array leaf as one Tensor of the lanes along a leading axis in the space's dtype,
    Discretes as a list of ints, Texts as a list of str."""
    space = gs.Dict({"box": gs.Box(-9, 9, (2,), np.int16), "bits": gs.MultiBinary(3),
                     "keys": gs.MultiDiscrete([3, 4]), "category": gs.Discrete(5), "name": gs.Text(4)})
    server, stage = serve(gs.Discrete(2), space, 3, True, native=True)
    try:
        stage.observations = [0, 1, 0]
        client.connect(server.address())
        client.call("handshake")
        client.join()
        client.send("r", reset={})
        actions = [gen.sample_of(space, i) for i in range(3)]
        answer = client.send("s", step={"action": to_b64(wire.slabs(space, actions))})
        assert "step" in answer, answer
        (batch,) = stage.received
        for key in ("box", "bits", "keys"):
            assert type(batch[key]) is m.Tensor, (key, batch[key])
            got = np.asarray(batch[key])
            want = np.stack([np.asarray(a[key]) for a in actions]).astype(got.dtype)
            # the specification's dtype: MultiDiscrete held as int64, MultiBinary as uint8
            dtype = m.space_spec_from_gym_space(space[key])._to_dict()["dtype"]
            assert (str(got.dtype), got.shape, got.tobytes()) == (dtype, want.shape, want.tobytes())
        assert batch["category"] == [int(a["category"]) for a in actions]
        assert batch["name"] == [a["name"] for a in actions]
    finally:
        client.raw("leave")
        server.shutdown()
