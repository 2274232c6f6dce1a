"""PyEnvClient and PyVectorEnvClient against a scripted endpoint (a grpcio
server in a child process, hostile_env_server.py in the mode table) that
answers with crafted JoinResponses; every result is compared field by field
with what env_client_reference.py works out for the same answer."""

from __future__ import annotations

import gc
import json
import math
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import env_client_reference as ref
import tovrel._tovrel as t
from _interop import generate_stubs

HERE = pathlib.Path(__file__).resolve().parent
PROTO_FILES = ["tovrel/spaces/v1/spaces.proto", "tovrel/core/v1/core.proto", "tovrel/env/v1/env.proto"]
ACTION = ref.discrete(2)


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    return generate_stubs(tmp_path_factory.mktemp("reference_stubs"), PROTO_FILES)


class Endpoint:
    """A started scripted endpoint: its address and the requests it received."""

    def __init__(self, address, record):
        self.address, self.record = address, record

    def requests(self, kind=None):
        if not self.record.exists():
            return []
        lines = [json.loads(line) for line in self.record.read_text().splitlines()]
        return [r for r in lines if kind is None or r["kind"] == kind]


@pytest.fixture
def scripted(stubs, tmp_path):
    """`scripted(observation, answers, num_envs=1, action=ACTION, **more)`
    starts an endpoint that answers the Join requests with `answers`."""
    procs = []

    def start(observation, answers, num_envs=1, action=ACTION, autoreset=0, **more):
        n = len(procs)
        record = tmp_path / f"requests{n}.jsonl"
        table = {"contract": ref.contract_json(observation, action, num_envs, autoreset), "answers": answers,
                 "record": str(record), **more}
        path = tmp_path / f"table{n}.json"
        path.write_text(json.dumps(table))
        proc = subprocess.Popen([sys.executable, str(HERE / "hostile_env_server.py"), str(stubs), "table", str(path)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(proc)
        line = proc.stdout.readline()
        assert line.startswith("LISTENING"), line + proc.stderr.read()
        return Endpoint(f"tcp://127.0.0.1:{line.split()[1]}", record)

    yield start
    for proc in procs:
        proc.kill()
        proc.communicate(timeout=30)


def client_for(endpoint, vector, **kwargs):
    cls = t.PyVectorEnvClient if vector else t.PyEnvClient
    return cls(endpoint.address, request_timeout_seconds=kwargs.pop("request_timeout_seconds", 20.0), **kwargs)


def outcome(call, expected):
    """Runs `call`, then compares its result, or its exception, with
    `expected` (a value, or a zero-argument function that returns it or
    raises ref.Refused)."""
    try:
        got, raised = call(), None
    except Exception as e:  # noqa: BLE001 - compared below
        got, raised = None, e
    try:
        want = expected() if callable(expected) else expected
    except ref.Refused as refused:
        assert raised is not None and refused.matches(raised), (repr(raised), refused.kind, refused.text)
        return None
    if raised is not None:
        raise raised
    assert ref.shape_of(got) == ref.shape_of(want)
    return got


def actions(n, vector):
    return np.zeros(n, dtype=np.int64) if vector else 0


# ---- observations of every kind of space

SPACES = {
    "box-f32-2x3": (ref.box([2, 3]), lambda i: np.arange(6, dtype=np.float32).reshape(2, 3) * (i + 1) - 0.5),
    "box-f64-nan": (ref.box([2], "float64"), lambda i: [math.nan, -math.inf if i else 1e300]),
    "box-f16": (ref.box([3], "float16"), lambda i: [0.5, -2.0, 65504.0]),
    "box-u8": (ref.box([1], "uint8"), lambda i: [200 + i]),
    "box-u64": (ref.box([1, 1], "uint64"), lambda i: [[2**64 - 1 - i]]),
    "box-bool": (ref.box([3], "bool"), lambda i: [True, False, bool(i)]),
    "box-i16": (ref.box([1, 2], "int16"), lambda i: [[-32768, 32767 - i]]),
    "discrete-start": (ref.discrete(5, start=-2), lambda i: -2 + i),
    "discrete-u8": (ref.discrete(256, dtype="uint8"), lambda i: 255 - i),
    "multi-binary": (ref.multi_binary([2, 2]), lambda i: [1, 0, i % 2, 1]),
    "multi-discrete-i32": (ref.multi_discrete([3, 5], "int32"), lambda i: [2, i]),
    "text": (ref.text(), lambda i: ["", "héllo ✓"][i % 2]),
    "dict": (ref.dict_of(("pos", ref.box([2])), ("count", ref.discrete(9)), ("name", ref.text())),
             lambda i: {"pos": [i, -i], "count": i + 1, "name": "ab" * i}),
    "tuple": (ref.tuple_of(ref.discrete(4), ref.box([1, 2], "int32"), ref.tuple_of(ref.text())),
              lambda i: (3 - i, [[i, 7]], ("x" * (i + 1),))),
}


@pytest.mark.parametrize("name", list(SPACES))
@pytest.mark.parametrize("lanes", [1, 3])
def test_observations_of_every_space_kind(scripted, name, lanes):
    space, make = SPACES[name]
    vector = lanes > 1
    values = [make(i) for i in range(lanes)]
    stepped = [make(i + 1) for i in range(lanes)]
    answers = [
        ref.reset_answer(ref.slabs(space, values)),
        ref.step_answer(ref.slabs(space, stepped), [0.5] * lanes, b"\0" * lanes, b"\0" * lanes),
    ]
    endpoint = scripted(space, answers, num_envs=lanes)
    client = client_for(endpoint, vector)
    wire = [ref.decode_lanes(space, ref.slabs(space, v), lanes) for v in (values, stepped)]

    reset = client.reset()
    ids = endpoint.requests("reset")[0]["episode_ids"]
    assert len(ids) == lanes and len(set(ids)) == lanes and all(len(i) == 36 and i[14] == "7" for i in ids)
    want = ref.expect_reset({"reset": answers[0]["reset"]}, space, lanes, ids, vector)
    assert ref.shape_of(reset) == ref.shape_of(want)
    got = client.step(actions(lanes, vector))
    assert endpoint.requests("step")[0]["episode_ids"] == ids
    assert ref.shape_of(got) == ref.shape_of(ref.expect_step(answers[1], space, lanes, ids, vector))
    # The reference's own decoding agrees with the lanes it encoded.
    assert ref.shape_of(ref.batch(space, wire[1])) == ref.shape_of(ref.batch(space, [
        ref.decode_lanes(space, ref.slabs(space, [v]), 1)[0] for v in stepped]))
    client.close()


# Any non-zero byte of a bool element is true. The observation holds it as
# 1: a NumPy bool array over the byte 2 or 255 compares that byte, so it
# differed from the True it stands for (and a MultiBinary space refused it). The large
# Box is one the client takes without a copy when its bytes are 0 or 1.
@pytest.mark.parametrize("space", [ref.box([3], "bool"), ref.multi_binary([3], "bool"), ref.box([20_000], "bool")],
                         ids=["box", "multi-binary", "large-box"])
@pytest.mark.parametrize("lanes", [1, 3])
def test_bool_observations_of_any_non_zero_byte_are_true(scripted, space, lanes):
    n = space["shape"][0]
    sent = bytes([2, 0, 255] * (n // 3) + [1] * (n % 3))
    endpoint = scripted(space, [ref.reset_answer([sent * lanes]),
                                ref.step_answer([sent * lanes], [0.0] * lanes, b"\0" * lanes, b"\0" * lanes)],
                        num_envs=lanes)
    client = client_for(endpoint, lanes > 1)
    want = np.array([b != 0 for b in sent])
    for obs in (client.reset()[0], client.step(actions(lanes, lanes > 1))[0]):
        got = np.asarray(obs).reshape(lanes, n)
        assert got.dtype == np.bool_
        assert (got.view(np.uint8) == want).all()
        assert (got == want).all()
        if "multi_binary" in space["kind"]:
            assert client.observation_space().contains(got[0])


# ---- flags, rewards and the keys that the clients add to an info

OBS = ref.box([2])


def step_case(lanes, **fields):
    body = {"observation": ref.slabs(OBS, [[1, 2]] * lanes), "rewards": [1.5] * lanes,
            "terminated": b"\0" * lanes, "truncated": b"\0" * lanes}
    body.update(fields)
    return ref.step_answer(**body)


EPISODE = {"episode_id": "", "env_index": 0, "step_count": "3", "cumulative_reward": 2.5, "terminated": True}
INFO_CASES = {
    # any non-zero byte of a mask is true
    "mask-byte-2": dict(terminated=b"\x02\x00", truncated=b"\x00\xff"),
    "nothing-ended": {},
    "terminated-and-record": dict(terminated=b"\x01\x00", completed=[EPISODE]),
    "records-without-flags": dict(completed=[EPISODE, dict(EPISODE, episode_id="other")]),
    "truncated-only": dict(truncated=b"\x01\x01"),
    "info-kinds": dict(infos={"z": 1, "a": [1.5, "x", None, True, b"\x00\xff"], "m": {"b": 2**63 - 1, "a": -2**63},
                              "f": -0.0, "inf": math.inf}),
    "info-keeps-its-keys": dict(terminated=b"\x01\x01", completed=[EPISODE],
                                infos={"episode_ids": "mine", "completed_episodes": [7]}),
    "conformance-warnings": dict(infos={"tovrel.conformance.warning": [
        {"kind": "observation", "path": "$[0]", "detail": "out of bounds"}]}),
    "final-observation": dict(terminated=b"\x01\x00", infos={
        "final_obs": [[1.0, 2.0], None], "_final_obs": [True, False], "final_info": [{"x": 1}, None]}),
    "rewards": dict(rewards=[-0.0, math.inf]),
}


@pytest.mark.parametrize("case", list(INFO_CASES))
@pytest.mark.parametrize("lanes", [1, 2])
def test_flags_rewards_and_info_keys(scripted, case, lanes):
    fields = dict(INFO_CASES[case])
    for key in ("terminated", "truncated"):
        if key in fields:
            fields[key] = fields[key][:lanes]
    if "rewards" in fields:
        fields["rewards"] = fields["rewards"][:lanes]
    answer = step_case(lanes, **fields)
    endpoint = scripted(OBS, [ref.reset_answer(ref.slabs(OBS, [[0, 0]] * lanes)), answer], num_envs=lanes)
    client = client_for(endpoint, lanes > 1)
    client.reset()
    got = client.step(actions(lanes, lanes > 1))
    ids = endpoint.requests("step")[0]["episode_ids"]
    assert ref.shape_of(got) == ref.shape_of(ref.expect_step(answer, OBS, lanes, ids, lanes > 1))


@pytest.mark.parametrize("autoreset, record_id, renewed", [
    (1, "", True), (2, "", False), (3, "", False), (0, "", False),
    # a record of an episode that the lane is not playing is not its end
    (1, "someone else's", False),
])
def test_episode_ids_across_an_ended_episode(scripted, autoreset, record_id, renewed):
    # Lane 1 ends at the first step: its id is the old one in that step's
    # info, and under NEXT_STEP only the next step carries a fresh one.
    lanes = 3
    ended = step_case(lanes, terminated=b"\0\1\0", completed=[dict(EPISODE, env_index=1, episode_id=record_id)])
    endpoint = scripted(OBS, [ref.reset_answer(ref.slabs(OBS, [[0, 0]] * lanes)), ended, step_case(lanes),
                              step_case(lanes)], num_envs=lanes, autoreset=autoreset)
    client = client_for(endpoint, True)
    _, info = client.reset()
    first = client.step(actions(lanes, True))[4]
    second = client.step(actions(lanes, True))[4]
    sent = [r["episode_ids"] for r in endpoint.requests("step")]
    assert info["episode_ids"] == first["episode_ids"] == sent[0]
    assert second["episode_ids"] == sent[1]
    assert (first["completed_episodes"], second["completed_episodes"]) == (1, 0)
    assert [a == b for a, b in zip(sent[0], sent[1])] == ([True, False, True] if renewed else [True] * 3)


# ---- answers that a call must refuse

BAD = {
    "timeout": ref.error_answer(1, "step timed out after 5ms", True),
    "invalid-action": ref.error_answer(2, "bad action"),
    "not-ready": ref.error_answer(3, "later"),
    "busy": ref.error_answer(4, ""),
    "unsupported": ref.error_answer(5, "no"),
    "code-7": ref.error_answer(7, "gap", True),
    "code-99": ref.error_answer(99, "future"),
    "code-negative": ref.error_answer(-3, "negative"),
    "internal": ref.error_answer(10, "boom"),
    "crashed": ref.error_answer(11, "gone"),
    "cancelled": ref.error_answer(12, "stop"),
    "closed": ref.error_answer(13, "shut"),
    "no-kind": {},
    "render-kind": ref.render_answer(b"x"),
    "configure-kind": {"configure": {}},
    "too-many-slabs": "slabs+1",
    "short-slab": "slab-1",
    "no-observation": "no-observation",
    "few-rewards": "rewards-1",
    "few-terminated": "terminated-1",
    "many-truncated": "truncated+1",
}


def bad_answer(case, lanes, op):
    answer = BAD[case]
    if isinstance(answer, dict):
        return answer
    observation = ref.slabs(OBS, [[1, 2]] * lanes)
    fields = {"observation": observation, "rewards": [1.0] * lanes, "terminated": b"\0" * lanes,
              "truncated": b"\0" * lanes}
    if answer == "slabs+1":
        fields["observation"] = observation + [b""]
    elif answer == "slab-1":
        fields["observation"] = [observation[0][:-1]]
    elif answer == "no-observation":
        fields["observation"] = None
    elif answer == "rewards-1":
        fields["rewards"] = fields["rewards"][:-1]
    elif answer == "terminated-1":
        fields["terminated"] = fields["terminated"][:-1]
    else:
        fields["truncated"] += b"\0"
    if op == "reset":
        return ref.reset_answer(fields["observation"])
    return ref.step_answer(**fields)


@pytest.mark.parametrize("case", list(BAD))
@pytest.mark.parametrize("lanes", [1, 2])
def test_answers_that_a_call_refuses(scripted, case, lanes):
    vector = lanes > 1
    reset_answer, step_answer = bad_answer(case, lanes, "reset"), bad_answer(case, lanes, "step")
    good = ref.reset_answer(ref.slabs(OBS, [[0, 0]] * lanes))
    endpoint = scripted(OBS, [reset_answer, good, step_answer, good], num_envs=lanes)
    client = client_for(endpoint, vector)
    ids = []

    def reset_ids():
        ids[:] = endpoint.requests("reset")[-1]["episode_ids"]
        return ids

    outcome(client.reset, lambda: ref.expect_reset(reset_answer, OBS, lanes, reset_ids(), vector))
    # The client stays usable after a refused answer.
    client.reset()
    outcome(lambda: client.step(actions(lanes, vector)),
            lambda: ref.expect_step(step_answer, OBS, lanes, endpoint.requests("step")[-1]["episode_ids"], vector))
    assert ref.shape_of(client.reset()) == ref.shape_of(ref.expect_reset(good, OBS, lanes, reset_ids(), vector))


def test_an_answer_under_another_request_id_leaves_the_call_to_its_deadline(scripted):
    endpoint = scripted(OBS, [dict(ref.reset_answer(ref.slabs(OBS, [[0, 0]])), request_id="grpc-req-99")])
    client = client_for(endpoint, False, request_timeout_seconds=0.3)
    with pytest.raises(TimeoutError, match=r"^remote environment call timed out after 0\.300s$"):
        client.reset()


# ---- render

FRAMES = {
    "grey": ref.render_answer(ref.png(3, 2, 0, bytes(range(6)))),
    "rgb": ref.render_answer(ref.png(2, 1, 2, bytes([1, 2, 3, 4, 5, 6]))),
    "rgba": ref.render_answer(ref.png(1, 2, 6, bytes(range(8)))),
    "format-0": ref.render_answer(ref.png(1, 1, 0, b"\x09"), fmt=0),
    "format-2": ref.render_answer(ref.png(1, 1, 0, b"\x09"), fmt=2),
    "no-frame": ref.render_answer(None, fmt=1),
    "not-png": ref.render_answer(b"GIF89a not a png"),
    "empty-frame": ref.render_answer(b""),
    "error": ref.error_answer(5, "rendering is off"),
    "step-kind": ref.step_answer(),
}


@pytest.mark.parametrize("case", list(FRAMES))
def test_render_answers(scripted, case):
    endpoint = scripted(OBS, [FRAMES[case]], num_envs=2)
    client = client_for(endpoint, True)
    outcome(lambda: client.render(1), lambda: ref.expect_render(FRAMES[case]))
    assert endpoint.requests("render")[0]["env_indices"] == [1]


# A frame whose header declares 16000x8000 RGBA (488 MiB, under the decoding
# limit), in a client whose address space cannot hold it: every render fails
# for want of memory, and gives back what its PNG reader took (about 64 KiB
# of row buffer each, before).
OOM_RENDERS = 40
OOM_CLIENT = """
import ctypes, resource, sys
import tovrel._tovrel as t

class Mallinfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]

libc = ctypes.CDLL(None)
libc.mallinfo2.restype = Mallinfo2

def in_use():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd

client = t.PyEnvClient(sys.argv[1], request_timeout_seconds=20.0)
client.reset()
with open("/proc/self/statm") as f:
    pages = int(f.read().split()[0])
limit = pages * resource.getpagesize() + 256 * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

def render():
    try:
        client.render()
    except MemoryError:
        return
    raise SystemExit("the render did not fail for want of memory")

render()  # the first one also sets up what stays
before = in_use()
for _ in range(int(sys.argv[2]) - 1):
    render()
print(in_use() - before)
"""


@pytest.mark.no_sanitizer("renders past RLIMIT_AS: the runtime's operator new aborts, not throws")
def test_renders_that_run_out_of_memory_give_back_their_png_reader(scripted):
    header_only = ref.png(16000, 8000, 6, b"")[:33] + ref.png(1, 1, 6, b"\0\0\0\0")[33:]
    endpoint = scripted(OBS, [ref.reset_answer(ref.slabs(OBS, [[0, 0]]))]
                        + [ref.render_answer(header_only)] * OOM_RENDERS)
    out = subprocess.run([sys.executable, "-c", OOM_CLIENT, endpoint.address, str(OOM_RENDERS)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout) < 256 * 1024, out.stdout  # 5.3 MB before


# ---- close and shutdown


@pytest.mark.parametrize("answer, error", [
    ({"close": {"final_episodes": [EPISODE]}}, None),
    (ref.error_answer(13, "already closed"), ref.Refused("EnvironmentException", "[CLOSED] already closed")),
    (ref.step_answer(), ref.Refused("RuntimeError", "unexpected message: expected CloseEnvsResponse, got Some(...")),
])
def test_close_answers_close_the_client_either_way(scripted, answer, error):
    endpoint = scripted(OBS, [ref.reset_answer(ref.slabs(OBS, [[0, 0]])), answer])
    client = client_for(endpoint, False)
    client.reset()
    if error is None:
        assert client.close() is None
    else:
        with pytest.raises(Exception) as info:
            client.close()
        assert error.matches(info.value), str(info.value)
    assert [r.get("reason") for r in endpoint.requests("close")] == ["client close"]
    for call in (client.reset, lambda: client.step(0), client.render, client.close, client.shutdown):
        with pytest.raises(ConnectionError, match="^not connected$"):
            call()
    # What does not reach the endpoint still works on a closed client.
    assert client.observation_space().shape == (2,) and client.handshake().num_envs == 1


@pytest.mark.parametrize("accepted", [True, False])
def test_shutdown_refused_leaves_the_client_usable(scripted, accepted):
    good = ref.reset_answer(ref.slabs(OBS, [[0, 0]]))
    endpoint = scripted(OBS, [good, good], shutdown=accepted)
    client = client_for(endpoint, False)
    client.reset()
    assert client.shutdown("tests are done") is accepted
    assert endpoint.requests("shutdown") == [{"kind": "shutdown", "reason": "tests are done"}]
    if accepted:
        with pytest.raises(ConnectionError, match="^not connected$"):
            client.reset()
    else:
        assert ref.shape_of(client.reset()[0]) == ref.shape_of(ref.single(OBS, [0, 0]))


# ---- a careless user

BOX_ACTION = ref.box([2], "float32")


@pytest.mark.parametrize("action, error", [
    (np.zeros(2, dtype=np.float64), None),  # cast to the space's dtype
    (np.float32(1.5), ValueError),  # one element for two
    ([1.0, 2.0, 3.0], ValueError),
    (np.zeros((1, 2), dtype=np.float32), None),  # the same element count
    ("ab", ValueError),
    (None, TypeError),
    ({"a": 1}, TypeError),
    ([[1.0], [2.0]], None),
    (np.array([1.0, np.nan], dtype=np.float32), ValueError),  # NaN never conforms
])
def test_single_client_actions_of_other_shapes_and_dtypes(scripted, action, error):
    endpoint = scripted(OBS, [ref.reset_answer(ref.slabs(OBS, [[0, 0]])), step_case(1)], action=BOX_ACTION)
    client = client_for(endpoint, False)
    client.reset()
    if error is None:
        client.step(action)
        assert len(endpoint.requests("step")) == 1
    else:
        with pytest.raises(error):
            client.step(action)
        assert endpoint.requests("step") == []
        assert client.step(np.zeros(2, dtype=np.float32))[1] == 1.5


@pytest.mark.parametrize("action, error", [
    (np.array([1, 0], dtype=np.int64), None),
    (np.array([1, 0], dtype=np.uint8), None),
    ([np.int64(1), np.bool_(True)], None),
    ((1, 0), None),
    (np.array([1.0, 0.0]), None),
    (np.array([1.5, 0.0]), ValueError),
    (np.array([1, 0, 1]), ValueError),
    (np.array([1]), ValueError),
    (np.int64(1), TypeError),
    (np.array([2, 0]), ValueError),  # outside Discrete(2)
    (np.array([[1, 0]]), ValueError),
])
def test_vector_client_actions_of_other_shapes_and_dtypes(scripted, action, error):
    endpoint = scripted(OBS, [ref.reset_answer(ref.slabs(OBS, [[0, 0]] * 2)), step_case(2), step_case(2)],
                        num_envs=2)
    client = client_for(endpoint, True)
    client.reset()
    if error is None:
        client.step(action)
        assert len(endpoint.requests("step")) == 1
    else:
        with pytest.raises(error):
            client.step(action)
        assert endpoint.requests("step") == []


@pytest.mark.parametrize("value, limit", [
    (0, None), (-0.0, None), (0.25, 0.25), (np.float32(0.5), 0.5), (True, 1.0),
    (-1.0, ValueError), (math.nan, ValueError), (math.inf, ValueError), (-math.inf, ValueError),
    (2.0**64, ValueError), ("1", TypeError), ([1], TypeError),
])
def test_timeouts_of_every_kind(scripted, value, limit):
    # A call's limit reaches the endpoint in milliseconds (0: none); a value
    # that is no limit fails before anything is sent, and the client goes on.
    good = ref.reset_answer(ref.slabs(OBS, [[0, 0]]))
    endpoint = scripted(OBS, [good, good])
    client = t.PyEnvClient(endpoint.address)
    if isinstance(limit, type):
        with pytest.raises(limit):
            client.reset(timeout_seconds=value)
        assert endpoint.requests() == []
        for name in ("request_timeout_seconds", "connect_timeout_seconds"):
            with pytest.raises(limit):
                t.PyEnvClient(endpoint.address, **{name: value})
        return
    client.reset(timeout_seconds=value)
    assert endpoint.requests("reset")[0]["timeout_ms"] == (0 if limit is None else round(limit * 1000))


def test_results_kept_after_the_client_is_gone(scripted):
    space = SPACES["dict"][0]
    values = [SPACES["dict"][1](i) for i in range(3)]
    endpoint = scripted(space, [ref.reset_answer(ref.slabs(space, values)),
                                ref.step_answer(ref.slabs(space, values), [2.0] * 3, b"\1\0\0", b"\0\0\1")],
                        num_envs=3)
    client = client_for(endpoint, True)
    reset = client.reset()
    step = client.step(actions(3, True))
    spaces = client.observation_space(), client.action_space(), client.handshake()
    want = ref.shape_of(step)
    del client
    gc.collect()
    assert ref.shape_of(step) == want
    assert ref.shape_of(reset[0]) == ref.shape_of(ref.batch(space, values))
    assert spaces[2].num_envs == 3 and spaces[1].n == 2
    assert np.asarray(memoryview(step[1])).tolist() == [2.0] * 3


@pytest.mark.parametrize("vector", [False, True])
def test_answers_no_call_waits_for_are_dropped(scripted, vector):
    # A reset answered twice (the second time with other observations), and
    # an answer for a request id that was not sent yet: each later call gets
    # its own answer, never a stale or an early one.
    lanes = 2 if vector else 1
    first = ref.reset_answer(ref.slabs(OBS, [[1, 1]] * lanes))
    stale = ref.reset_answer(ref.slabs(OBS, [[9, 9]] * lanes))
    early = dict(step_case(lanes, rewards=[7.0] * lanes), request_id="grpc-req-3")
    endpoint = scripted(OBS, [[first, stale, early], step_case(lanes), step_case(lanes)], num_envs=lanes)
    client = client_for(endpoint, vector)
    ids = lambda kind: endpoint.requests(kind)[-1]["episode_ids"]  # noqa: E731
    outcome(client.reset, lambda: ref.expect_reset(first, OBS, lanes, ids("reset"), vector))
    for _ in range(2):
        outcome(lambda: client.step(actions(lanes, vector)),
                lambda: ref.expect_step(step_case(lanes), OBS, lanes, ids("step"), vector))


@pytest.mark.parametrize("action, error", [
    (np.int64(1), None), (np.array(2), None), (np.uint8(3), None), (1.0, None), (True, None), (np.bool_(True), None),
    (0, ValueError), (4, ValueError), (np.float32(1.5), ValueError), (math.nan, ValueError),
    (np.uint64(2**64 - 1), ValueError), (2**70, ValueError),
    ("1", TypeError), (None, TypeError), ([1], TypeError), (np.array([1]), TypeError),
])
def test_single_client_discrete_actions_from_numpy_and_python_scalars(scripted, action, error):
    # Discrete(3, start=1): what converts to an integer in [1, 4) is sent as
    # that integer, anything else fails before anything is sent.
    endpoint = scripted(OBS, [ref.reset_answer(ref.slabs(OBS, [[0, 0]])), step_case(1)],
                        action=ref.discrete(3, start=1))
    client = client_for(endpoint, False)
    client.reset()
    if error is None:
        assert client.step(action)[1] == 1.5
    else:
        with pytest.raises(error):
            client.step(action)
        assert endpoint.requests("step") == []
