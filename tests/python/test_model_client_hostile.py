"""PyModelClient against a broken or hostile model server: a grpcio server
(stubs from the project's .proto files, in a child process, see
hostile_model_server.py) that speaks the handshake and then misbehaves. The
clients run in child processes too, so that a hang is a bounded failure and
Ctrl-C can be sent to them."""

from __future__ import annotations

import json
import pathlib
import re
import select
import signal
import subprocess
import sys
import time

import pytest

from _interop import generate_stubs
from client_scripts import run, spawn

HERE = pathlib.Path(__file__).resolve().parent
PROTO_FILES = ["tovrel/spaces/v1/spaces.proto", "tovrel/core/v1/core.proto", "tovrel/model/v1/model.proto"]


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    return generate_stubs(tmp_path_factory.mktemp("hostile_model_stubs"), PROTO_FILES)


class Hostile:
    def __init__(self, stubs, mode, *args):
        self.proc = subprocess.Popen(
            [sys.executable, str(HERE / "hostile_model_server.py"), str(stubs), mode, *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        line = self.proc.stdout.readline()
        assert line.startswith("LISTENING"), line + self.proc.stderr.read()
        self.address = f"127.0.0.1:{line.split()[1]}"

    def requests(self):
        """The kinds of the requests the server read, in order (ends the server)."""
        return [kind for kind, _ in self.record()[1]]

    def record(self):
        """The handshake the server answered and the (kind, what it carried) of
        every request it read, in order (ends the server)."""
        self.proc.kill()
        _, err = self.proc.communicate(timeout=30)
        handshakes = [json.loads(line.split(" ", 1)[1]) for line in err.splitlines() if line.startswith("HANDSHAKE ")]
        requests = [line.split(" ", 2)[1:] for line in err.splitlines() if line.startswith("REQUEST ")]
        return handshakes, [(kind, json.loads(detail)) for kind, detail in requests]


@pytest.fixture
def hostile(stubs):
    """`hostile(mode, *args)` starts the server and gives its handle."""
    servers = []

    def start(mode, *args):
        servers.append(Hostile(stubs, mode, *args))
        return servers[-1]

    yield start
    for server in servers:
        server.proc.kill()
        server.proc.communicate(timeout=30)


CALLS = """
    import json, sys, time
    import numpy as np
    import tovrel._tovrel as t
    from model_helpers import cartpole_contract

    limit = float(sys.argv[2])
    client = t.PyModelClient(sys.argv[1], cartpole_contract(), request_timeout_seconds=limit or None)
    client.reset(seed=1)
    results = []
    for call in sys.argv[3].split(","):
        started = time.monotonic()
        try:
            got = client.close() if call == "close" else client.predict(np.zeros(4, dtype=np.float32))
            result = {"value": None if got is None else int(got)}
        except Exception as e:
            result = {"error": type(e).__name__, "text": str(e)}
        result["seconds"] = time.monotonic() - started
        results.append(result)
    print(json.dumps(results))
"""


# Each answer fails its own predict, with the same error every time: nothing of
# a failed answer is handed out by a later predict, and the stream goes on
# (every predict reaches the server).
@pytest.mark.parametrize(
    "mode, error, text",
    [
        ("bad-frame", "RuntimeError", "length mismatch: slab: got 3 bytes, expected 1 lanes * 8"),
        ("bad-second-frame", "RuntimeError", "length mismatch: slab: got 3 bytes, expected 1 lanes * 8"),
        ("wrong-kind", "RuntimeError",
         "unexpected message: expected PredictResponse, got Some(ResetAdapter(ResetAdapterResponse))"),
        ("model-error", "RuntimeError", "model error: hostile model failure"),
    ],
)
def test_a_bad_predict_answer_fails_its_own_call_and_leaves_nothing_behind(hostile, mode, error, text):
    server = hostile(mode)
    results, _ = run(CALLS, server.address, 10.0, "predict,predict,predict,close")
    for got in results[:3]:
        assert (got.get("error"), got.get("text")) == (error, text), results
    assert results[3] == {"value": None, "seconds": results[3]["seconds"]}, results
    assert server.requests() == ["resolve_adapter"] + ["predict"] * 3 + ["reset_adapter", "release_adapter"]


@pytest.mark.parametrize(
    "mode, first",
    [
        ("end-ok", "model join stream ended"),
        ("end-internal", "Internal: the hostile server ended the stream"),
        ("end-unavailable", "the hostile server ended the stream"),
    ],
)
def test_a_stream_ended_on_a_predict_fails_it_and_every_later_call_at_once(hostile, mode, first):
    server = hostile(mode)
    results, _ = run(CALLS, server.address, 10.0, "predict,predict,close")
    assert [(r.get("error"), r.get("text")) for r in results] == [
        ("ConnectionError", first),
        ("ConnectionError", "connection closed"),
        ("ConnectionError", "connection closed"),
    ]
    assert all(r["seconds"] < 5.0 for r in results), results


# Answers no well-behaved server sends: one under an id nobody sent and a
# second answer to one predict are dropped (a predict waits for its own, to
# its limit); bytes that are no answer, and an answer past the 256 MiB
# message limit, end the stream: that predict fails with what happened and
# every later call at once.
@pytest.mark.parametrize(
    "mode, limit, want",
    [
        ("wrong-id", 0.5, [("TimeoutError", "remote model request timed out after 0.500s")] * 2 + [None]),
        ("twice", 10.0, [1, 1, 1, None]),
        ("garbage", 10.0, [("ConnectionError", "Internal: the model server sent an answer of 8 bytes that is "
                                               "not a JoinResponse")] + [("ConnectionError", "connection closed")] * 2),
        ("huge", 60.0, [("ConnectionError", "Received message larger than max (N vs. 268435456)")]
         + [("ConnectionError", "connection closed")] * 2),
    ],
)
def test_answers_to_no_request_or_past_the_bounds_fail_only_what_they_must(hostile, mode, limit, want):
    server = hostile(mode)
    calls = ",".join(["predict"] * (len(want) - 1) + ["close"])
    results, _ = run(CALLS, server.address, limit, calls, timeout=120)
    # The size gRPC reports is the answer's, past the limit by its few fields.
    got = [r.get("value") if "error" not in r else (r["error"], re.sub(r"\(2684\d+ vs", "(N vs", r["text"]))
           for r in results]
    assert got == want, results
    assert all(r["seconds"] < limit + 2.0 for r in results), results


CONNECT = """
    import json, sys, time
    import tovrel._tovrel as t
    from model_helpers import cartpole_contract
    started = time.monotonic()
    try:
        t.PyModelClient(sys.argv[1], cartpole_contract(), connect_timeout_seconds=float(sys.argv[2]) or None)
        out = {"error": None}
    except Exception as e:
        out = {"error": type(e).__name__, "text": str(e)}
    out["seconds"] = time.monotonic() - started
    print(json.dumps(out))
"""


# The server takes the Join call and never sends its headers: the connect
# ends at its limit, or without one when the stream's own 10 s are up, with a
# text that says so (it read "CANCELLED", as if someone had cancelled it).
@pytest.mark.parametrize(
    "limit, error, text",
    [
        (1.5, "TimeoutError", "remote model connect timed out after 1.500s"),
        (0, "ConnectionError", "DeadlineExceeded: the model server sent no headers for its Join stream "
                               "within 10s"),
    ],
)
def test_a_join_without_headers_ends_the_connect_with_what_happened(hostile, limit, error, text):
    got, _ = run(CONNECT, hostile("no-headers").address, limit)
    assert (got["error"], got["text"]) == (error, text), got
    assert got["seconds"] < (limit or 10) + 2.0, got


def test_a_predict_never_answered_keeps_the_limit_and_ends_on_ctrl_c(hostile):
    server = hostile("silent")
    results, _ = run(CALLS, server.address, 0.5, "predict,predict,close")
    for got in results:
        assert (got.get("error"), got.get("text")) == (
            "TimeoutError", "remote model request timed out after 0.500s"), results
        assert got["seconds"] < 5.0, results

    # Without a limit, Ctrl-C ends a predict and then a close (the route was
    # resolved, so close sends its requests) waiting on the same server.
    proc = spawn(
        """
        import sys
        import numpy as np
        import tovrel._tovrel as t
        from model_helpers import cartpole_contract
        client = t.PyModelClient(sys.argv[1], cartpole_contract())
        client.reset(seed=1)
        for call in (lambda: client.predict(np.zeros(4, dtype=np.float32)), client.close):
            print("waiting", flush=True)
            try:
                call()
                print("completed", flush=True)
            except KeyboardInterrupt:
                print("interrupted", flush=True)
        """,
        server.address,
    )
    for _ in range(2):
        assert proc.stdout.readline().strip() == "waiting"
        time.sleep(0.5)  # the call is waiting now
        proc.send_signal(signal.SIGINT)
        ready, _, _ = select.select([proc.stdout], [], [], 10)
        if not ready:
            proc.kill()
            pytest.fail("a call did not end within 10 s of SIGINT:\n" + "".join(proc.communicate()))
        assert proc.stdout.readline().strip() == "interrupted"
    try:
        out, err = proc.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"the client did not end:\n{out}\n{err}")
    assert proc.returncode == 0, out + err


BLOCKED = """
    import json, signal, sys, time
    import gymnasium as gym
    import numpy as np
    import tovrel._tovrel as t
    from model_helpers import contract_of

    def interrupt(*_):
        raise KeyboardInterrupt

    limit = float(sys.argv[2])
    big = gym.spaces.Box(-1.0, 1.0, (1_000_000,), np.float32)  # 4 MB a request
    client = t.PyModelClient(sys.argv[1], contract_of(big, gym.spaces.Discrete(2)),
                             request_timeout_seconds=limit or None)
    client.reset(seed=1)
    observation = np.zeros(1_000_000, dtype=np.float32)
    signal.signal(signal.SIGALRM, interrupt)
    ended = []
    for call in [lambda: client.predict(observation)] * 20 + [client.close]:
        began = time.monotonic()
        if not limit:
            signal.setitimer(signal.ITIMER_REAL, 0.3)  # a Ctrl-C 0.3 s into the call
        try:
            call()
            ended.append("answered")
        except (TimeoutError, KeyboardInterrupt) as e:
            ended.append([type(e).__name__, round(time.monotonic() - began, 3)])
    print(json.dumps(ended))
"""


# The server stops reading at the first predict: once the writes of the
# predicts given up on fill the flow-control window, a request cannot be
# handed to gRPC. A predict (and the close after it) waited for that without
# its limit and without signal checks, for ever.
@pytest.mark.parametrize("limit, ends_with", [(0.3, "TimeoutError"), (0, "KeyboardInterrupt")])
def test_a_predict_whose_request_cannot_go_out_keeps_the_limit_and_ctrl_c(hostile, limit, ends_with):
    server = hostile("silent")
    ended, _ = run(BLOCKED, server.address, limit, timeout=90)
    assert all(e != "answered" and e[0] == ends_with for e in ended), ended
    assert max(e[1] for e in ended) < 2.0, ended


WIRE = """
    import json, sys
    import numpy as np
    import tovrel._tovrel as t
    from model_helpers import cartpole_contract

    client = t.PyModelClient(sys.argv[1], cartpole_contract(), 2, request_timeout_seconds=10)
    client.reset(seed=7)
    client.predict(np.zeros(4, dtype=np.float32))
    client.reset()
    client.predict(np.zeros(4, dtype=np.float32))
    client.close()
    print(json.dumps({"env_id": client.env_id()}))
"""


def test_what_the_client_puts_on_the_wire(hostile):
    # The handshake offers this build's generation and editions for the model
    # component, no capabilities and no token; every request names its route
    # (a session of its own, the client's env id) and carries an id made of
    # the env id, its kind and, for predicts and episode ends, one running count.
    server = hostile("good")
    got, _ = run(WIRE, server.address)
    env_id = got["env_id"]
    handshakes, requests = server.record()
    assert handshakes == [{"generation": "tovrel-wire-v1", "component": "tovrel-model", "capabilities": {},
                           "editions": ["2026.06-0.1.0-rc.10"], "authorization": None}]
    ids = [detail["id"] for _, detail in requests]
    assert ids == [f"{env_id}:{kind}" for kind in
                   ["resolve_adapter", "predict:1", "reset_adapter:2", "predict:3", "reset_adapter:4",
                    "release_adapter"]]
    sessions = {detail["context"][0] for _, detail in requests}
    assert len(sessions) == 1 and sessions.pop().startswith("remote-model-")
    assert all(detail["context"][1:] == [env_id, detail["id"]] for _, detail in requests)
    (_, resolve), (_, first), (_, ended), (_, second), (_, last), (_, release) = requests
    assert {k: resolve[k] for k in ("env_id", "edition", "horizon", "history")} == {
        "env_id": "CartPole-v1", "edition": "2026.06-0.1.0-rc.10", "horizon": 2, "history": True}
    assert first["episodes"][0][1] == 7 and second["episodes"][0][1] is None
    assert ended["episode_ids"] == [first["episodes"][0][0]]
    assert last["episode_ids"] == [second["episodes"][0][0]]
    assert release["reason"] == "remote model session complete"
