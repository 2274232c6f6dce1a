"""PyModelClient against an independent reference of the remote model
(remote_model_reference.py): the same calls made by our client and by the reference, against
a scripted grpcio model server (scripted_model_server.py, a child process) whose answers both
know, must give the same outcomes and put the same requests on the wire: routes resolved and
released, action chunks replayed and cut short by resets, history frames, episode ends,
model errors, malformed and late answers, answers for ids nobody sent, and the stream ending
in the middle of a predict."""

from __future__ import annotations

import json
import pathlib
import random
import subprocess
import sys

import gymnasium as gym
import numpy as np
import pytest

import tovrel._tovrel as t
from _interop import generate_stubs
from model_helpers import contract_of
from remote_model_reference import EDITION, LIMIT, Reference, canonical, renamed

HERE = pathlib.Path(__file__).resolve().parent
PROTO_FILES = ["tovrel/spaces/v1/spaces.proto", "tovrel/core/v1/core.proto", "tovrel/model/v1/model.proto"]
OBS = gym.spaces.Box(-1e6, 1e6, (4,), np.float32)
ACT = gym.spaces.Discrete(1_000_000)


class Server:
    def __init__(self, stubs, record):
        self.record = record
        self.proc = subprocess.Popen(
            [sys.executable, str(HERE / "scripted_model_server.py"), str(stubs), str(record)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("LISTENING"), line + self.proc.stderr.read()
        self.address = f"127.0.0.1:{line.split()[1]}"

    def requests(self, env_id):
        """What the server read of the route `env_id`, in order."""
        rows = [json.loads(line) for line in self.record.read_text().splitlines() if line]
        return [r for r in rows if r.get("context", [None, None])[1] == env_id]


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    stubs = generate_stubs(tmp_path_factory.mktemp("scripted_model_stubs"), PROTO_FILES)
    s = Server(stubs, tmp_path_factory.mktemp("scripted_model") / "requests.jsonl")
    yield s
    s.proc.kill()
    s.proc.communicate(timeout=30)


def outcome(call):
    try:
        got = call()
    except Exception as e:  # noqa: BLE001 - every failure is compared with the reference's
        return ("error", type(e).__name__, str(e))
    return ("value", None if got is None else int(got))


def play(server, route, horizon, calls):
    """Makes `calls` ("reset" [seed], "predict" obs, "close") on a new client and on the
    reference; returns both sides' outcomes and requests."""
    client = t.PyModelClient(server.address, contract_of(OBS, ACT, env_id=route), horizon,
                             request_timeout_seconds=LIMIT)
    ref = Reference(route, horizon)
    ours, theirs = [], []
    for call in calls:
        name, arg = call[0], call[1] if len(call) > 1 else None
        if name == "reset":
            client.reset(arg)
            ref.reset(arg)
            continue
        if name == "predict":
            ours.append(outcome(lambda arg=arg: client.predict(np.array(arg, dtype=np.float32))))
            theirs.append(ref.predict(tuple(float(v) for v in arg)))
        else:
            ours.append(outcome(client.close))
            theirs.append(ref.close())
    if ref.stream == "open":
        # Every request the client sent has reached the server once a last one is answered.
        client.close()
        ref.close()
    records = server.requests(client.env_id())
    for r in records:
        assert r["context"][0].startswith("remote-model-") and r["context"][1] == client.env_id(), r
        if r["kind"] == "resolve_adapter":
            assert (r["env_spec_id"], r["edition"]) == (route, EDITION), r
    assert len({r["context"][0] for r in records}) <= 1
    return ours, theirs, canonical(records), renamed(ref.sent)


def chunk(a, tag=0):
    return [0, a, 0, tag]


# Hand-made cases: the rules one at a time.
CASES = {
    "predict before reset, after close, and after a reset that follows close": (
        "plain", 1, [("predict", chunk(1)), ("close",), ("reset", 3), ("predict", chunk(1)), ("close",),
                     ("predict", chunk(1)), ("close",), ("reset",), ("predict", chunk(1)), ("close",)]),
    "horizon 4: one request per four predicts, the fifth sends the next": (
        "plain", 4, [("reset", 5)] + [("predict", chunk(4, i)) for i in range(6)]),
    "history: replayed observations ride on the next request with their steps": (
        "hist", 4, [("reset", 9)] + [("predict", chunk(4, i)) for i in range(5)]
        + [("reset", None)] + [("predict", chunk(2, 10 + i)) for i in range(3)]),
    "a reset in the middle of a chunk drops its rest; two resets in a row end both": (
        "plain", 4, [("reset", 1), ("predict", chunk(4)), ("predict", chunk(4)), ("reset", 2),
                     ("predict", chunk(4)), ("reset", -3), ("reset", 2**63 - 1), ("predict", chunk(1))]),
    "a refused first resolve is sent again by the next predict": (
        "flaky", 1, [("reset", 1), ("predict", chunk(1)), ("reset", 2), ("predict", chunk(1)), ("close",)]),
    "malformed answers fail their own call, the next predict sends again": (
        "hist", 3, [("reset", 1), ("predict", [1, 0, 0, 7]), ("predict", [2, 0, 0, 0]), ("predict", [3, 2, 1, 0]),
                    ("predict", [3, 2, 0, 0]), ("predict", [4, 0, 0, 0]), ("predict", chunk(3)),
                    ("predict", [1, 0, 0, 8]), ("predict", chunk(2)), ("predict", chunk(2))]),
    "a late answer fails its predict by the limit and is dropped when it comes": (
        "hist", 2, [("reset", 1), ("predict", chunk(2)), ("predict", chunk(2)), ("predict", [5, 2, 9, 0]),
                    ("predict", chunk(2)), ("predict", chunk(2)), ("predict", chunk(1))]),
    "answers for ids nobody sent, and answers sent twice, are dropped": (
        "plain", 2, [("reset", 1), ("predict", [8, 2, 0, 0]), ("predict", [8, 2, 0, 0]), ("predict", [9, 1, 0, 0]),
                     ("predict", [9, 3, 0, 0]), ("predict", [8, 1, 0, 0]), ("predict", chunk(1))]),
    "the stream ending on a predict fails it, then every call that sends": (
        "plain", 2, [("reset", 1), ("predict", chunk(2)), ("predict", chunk(2)), ("predict", [6, 0, 0, 0]),
                     ("predict", chunk(1)), ("reset", 2), ("predict", chunk(1)), ("close",), ("close",)]),
    "the stream failing on a predict gives its status": (
        "hist", 3, [("reset", 1), ("predict", chunk(1)), ("predict", [6, 1, 0, 0]), ("predict", chunk(1)),
                    ("close",)]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_cases_follow_the_reference(server, case):
    route, horizon, calls = CASES[case]
    ours, theirs, sent, expected = play(server, route, horizon, calls)
    assert ours == theirs
    assert sent == expected


def random_calls(rng):
    calls = []
    for _ in range(rng.randint(10, 30)):
        r = rng.random()
        if r < 0.18:
            calls.append(("reset", rng.choice([None, rng.randint(-(2**63), 2**63 - 1), rng.randint(0, 9)])))
        elif r < 0.22:
            calls.append(("close",))
        else:
            cmd = rng.choices([0, 1, 2, 3, 4, 5, 8, 9], [14, 1, 1, 1, 1, 1, 1, 1])[0]
            # A late answer (5) comes 0.1 s in, well within the limit, or 0.9 s in, well past it.
            b = rng.choice([1, 9]) if cmd == 5 else rng.randint(0, 4)
            calls.append(("predict", [cmd, rng.randint(1, 5), b, rng.randint(0, 99)]))
    return calls


@pytest.mark.parametrize("seed", range(16))
def test_random_sessions_follow_the_reference(server, seed):
    rng = random.Random(seed)
    route = rng.choice(["plain", "hist", "flaky", "hist-flaky"])
    horizon = rng.randint(1, 5)
    calls = random_calls(rng)
    ours, theirs, sent, expected = play(server, route, horizon, calls)
    assert ours == theirs, calls
    assert sent == expected, calls
