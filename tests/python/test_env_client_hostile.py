"""The environment clients and local runs against a broken or hostile
endpoint: a grpcio server (stubs from the project's .proto files, in a child
process, see hostile_env_server.py) that speaks the handshake and then
misbehaves. The clients run in child processes too, so that a hang is a
bounded failure and Ctrl-C can be sent to them."""

from __future__ import annotations

import json
import re
import signal
import socket
import subprocess
import textwrap
import time
from fractions import Fraction

import pytest

from _interop import generate_stubs
from client_scripts import HostileServers, run, spawn

PROTO_FILES = ["tovrel/spaces/v1/spaces.proto", "tovrel/core/v1/core.proto", "tovrel/env/v1/env.proto"]


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    return generate_stubs(tmp_path_factory.mktemp("hostile_stubs"), PROTO_FILES)


@pytest.fixture
def hostile(stubs):
    """`hostile(mode, num_envs=1)` starts the endpoint and gives its address
    (for the mode "handshakes", pass the script instead of num_envs)."""
    servers = HostileServers(stubs)
    yield lambda mode, num_envs=1: f"tcp://127.0.0.1:{servers.start('env', mode, num_envs)}"
    servers.close()


def interrupt(proc, ready_line, timeout=10):
    """Waits for `ready_line`, sends SIGINT a moment later and returns the
    seconds until the child ended, with its output."""
    line = proc.stdout.readline().strip()
    assert line == ready_line, line + proc.stderr.read()
    time.sleep(0.5)  # the call is waiting now
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"the child did not end within {timeout}s of SIGINT:\n{out}\n{err}")
    return time.monotonic() - sent, proc.returncode, out, err


TIMED = """
    import json, sys, time
    import numpy as np
    import tovrel._tovrel as t
    client = t.PyEnvClient(sys.argv[1], request_timeout_seconds=float(sys.argv[2]))
    started = time.monotonic()
    try:
        {call}
        out = {{"error": None}}
    except Exception as e:
        out = {{"error": type(e).__name__, "text": str(e)}}
    out["seconds"] = time.monotonic() - started
    print(json.dumps(out))
"""

INTERRUPTED = """
    import sys
    import numpy as np
    import tovrel._tovrel as t
    client = t.PyEnvClient(sys.argv[1])
    {before}
    print("waiting", flush=True)
    try:
        {call}
        print("completed", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""

LOCAL_RUN = """
    import json, sys
    import tovrel._tovrel as t
    model = t.PyModel(lambda obs, ctx: 0)
    print("waiting", flush=True)
    try:
        report = model.run_local_for_episodes(sys.argv[1], 2)
        print(json.dumps({"report": report}))
    except Exception as e:
        print(json.dumps({"error": type(e).__name__, "text": str(e)}))
"""


def test_a_join_without_headers_keeps_the_limit_and_ctrl_c(hostile):
    address = hostile("no-headers")
    got, _ = run(TIMED.format(call="client.reset()"), address, 1.0)
    assert got["error"] == "TimeoutError", got
    assert got["text"] == "remote environment call timed out after 1.000s"
    assert got["seconds"] < 4.0, got

    proc = spawn(INTERRUPTED.format(before="", call="client.reset()"), address)
    seconds, status, out, err = interrupt(proc, "waiting")
    assert "interrupted" in out, out + err
    assert seconds < 2.0, f"Ctrl-C took {seconds:.3f}s"

    # A local run stuck in the opening ends on Ctrl-C too.
    proc = spawn(LOCAL_RUN, address)
    seconds, status, out, err = interrupt(proc, "waiting")
    assert seconds < 5.0, f"the local run took {seconds:.3f}s to stop"
    assert "report" not in out, out


def test_a_write_blocked_by_flow_control_times_out_and_ctrl_c_ends_it(hostile):
    address = hostile("stop-reading")
    body = TIMED.format(
        call=textwrap.dedent(
            """
            client.reset()
            action = np.ones(262144, dtype=np.float32)
            errors = []
            # More steps than the request queue holds: every one ends at its limit.
            for _ in range(40):
                began = time.monotonic()
                try:
                    client.step(action, timeout_seconds=0.3)
                    errors.append(None)
                except TimeoutError as e:
                    errors.append(round(time.monotonic() - began, 3))
            raise RuntimeError(json.dumps(errors))
            """
        ).replace("\n", "\n        ")
    )
    got, _ = run(body, address, 0, timeout=90)
    times = json.loads(got["text"])
    assert all(t is not None for t in times), times
    assert max(times) < 2.0, times

    before = "client.reset()\n    action = np.ones(262144, dtype=np.float32)\n" + (
        "    for _ in range(40):\n        try:\n            client.step(action, timeout_seconds=0.2)\n"
        "        except TimeoutError:\n            pass"
    )
    proc = spawn(INTERRUPTED.format(before=before, call="client.step(action)"), address)
    seconds, status, out, err = interrupt(proc, "waiting", timeout=30)
    assert "interrupted" in out, out + err
    assert seconds < 2.0, f"Ctrl-C took {seconds:.3f}s"


GIVEN_UP = """
    import json, sys, time
    import tovrel._tovrel as t
    address, case = sys.argv[1], sys.argv[2]
    if case == "close, Ctrl-C":
        client = t.PyEnvClient(address)
        client.reset()
        print("waiting", flush=True)
        try:
            client.close()
        except KeyboardInterrupt:
            pass
    for _ in range(3 if case != "close, Ctrl-C" else 0):
        if case == "connect":
            try:
                t.PyEnvClient(address, connect_timeout_seconds=0.2)
            except TimeoutError:
                pass
            continue
        client = t.PyEnvClient(address, request_timeout_seconds=0.2)
        client.reset()
        if case == "close":
            client.close()  # never answered: it detaches
        elif case == "shutdown":
            try:
                client.shutdown()
            except TimeoutError:
                pass
        del client  # let go of without a close in the case "drop"
    # Pool jobs of calls given up on, or reading streams let go of, to their end.
    held = t._testing.client_jobs_running()
    started = time.monotonic()
    while t._testing.client_jobs_running() and time.monotonic() < started + 20:
        time.sleep(0.05)
    print(json.dumps({"held": held, "left": t._testing.client_jobs_running()}), flush=True)
"""


# The endpoint never answers a handshake, a close or a shutdown, and never
# ends a Join stream once its client's half is closed. The client gives up on
# the call (its limit, Ctrl-C) or lets go of the session; nothing of it may
# hold a thread of the client's pool for longer than the stream's closing
# limit. Each did until the endpoint went away, and once the pool's 512
# threads were held every later connect, close and shutdown of the process
# waited.
@pytest.mark.parametrize("case", ["connect", "close", "close, Ctrl-C", "shutdown", "drop"])
def test_calls_given_up_on_and_sessions_let_go_of_hold_no_thread(hostile, tmp_path, case):
    if case == "connect":
        address = hostile("handshakes", json.dumps([{"sleep": 60}] * 3))
    else:
        table = tmp_path / "table.json"
        space = {"shape": [2], "dtype": 11, "box": {"unbounded": True}}
        reset = {"reset": {"observation": {"leaves": ["AAAAAAAAAAA="]}}}  # two float32 zeros
        table.write_text(json.dumps({
            "contract": {"spec": {"id": "Given-up-v0", "observation_space": space,
                                  "action_space": {"dtype": 9, "discrete": {"n": 2}}}, "num_envs": 1},
            "answers": [reset, None], "shutdown": "never", "linger": True,
        }))
        address = hostile("table", str(table))
    if case == "close, Ctrl-C":
        seconds, status, out, err = interrupt(spawn(GIVEN_UP, address, case), "waiting", timeout=30)
        assert status == 0 and seconds < 2.0, out + err
        got = json.loads(out.strip().splitlines()[-1])
    else:
        got, _ = run(GIVEN_UP, address, case)
    assert got["left"] == 0, got


@pytest.mark.parametrize("mode", ["garbage", "bad-utf8-id", "bad-utf8-info", "bad-utf8-error"])
def test_an_answer_that_does_not_decode_fails_this_call_and_every_later_one_at_once(hostile, mode):
    address = hostile(mode)
    body = TIMED.format(
        call=textwrap.dedent(
            """
            client.reset()
            texts = []
            for _ in range(3):
                began = time.monotonic()
                try:
                    client.step(0)
                    texts.append(None)
                except Exception as e:
                    texts.append([type(e).__name__, str(e), time.monotonic() - began])
            raise RuntimeError(json.dumps(texts))
            """
        ).replace("\n", "\n        ")
    )
    got, err = run(body, address, 10.0)
    failures = json.loads(got["text"])
    assert all(f is not None for f in failures), failures
    for kind, text, seconds in failures:
        assert kind == "RuntimeError", failures
        assert text.startswith("decode error: the env server sent an answer of "), text
        assert text.endswith(" bytes that is not a JoinResponse"), text
        assert seconds < 2.0, failures
    assert "ending the env join stream: an answer did not decode" in err

    got, _ = run(LOCAL_RUN, address)
    assert "report" not in got, got
    assert "not a JoinResponse" in got["text"], got


STEPS = """
    import json, sys, time
    import numpy as np
    import tovrel._tovrel as t
    address, lanes, limit = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    client = (t.PyEnvClient if lanes == 1 else t.PyVectorEnvClient)(address, request_timeout_seconds=limit)
    action = 0 if lanes == 1 else np.zeros(lanes, dtype=np.int64)
    client.reset()
    out = []
    for call in ["step", "step", "close"]:
        began = time.monotonic()
        try:
            got = client.step(action)[1] if call == "step" else client.close()
            out.append([np.asarray(got).tolist() if got is not None else None])
        except Exception as e:
            out.append([type(e).__name__, str(e)])
        out[-1].append(time.monotonic() - began)
    print(json.dumps(out))
"""


# The first step is answered under an id nobody sent, twice (the second
# answer's rewards are 2), or past the 256 MiB message limit. An answer to no
# request is dropped: the step waits for its own, to its limit, and the next
# one goes on; a second answer is dropped and never taken by the next step;
# an answer too large ends the stream, that step failing with what happened
# and every later call at once.
@pytest.mark.parametrize("lanes", [1, 2])
@pytest.mark.parametrize(
    "mode, limit, want",
    [
        ("wrong-id", 0.5, [["TimeoutError", "remote environment call timed out after 0.500s"], ["ok"], [None]]),
        ("twice", 10.0, [["ok"], ["ok"], [None]]),
        ("huge", 60.0, [["ConnectionError", "Received message larger than max (N vs. 268435456)"],
                        ["ConnectionError", "connection closed"], ["ConnectionError", "connection closed"]]),
    ],
)
def test_answers_to_no_request_or_past_the_bounds_fail_only_what_they_must(hostile, lanes, mode, limit, want):
    got, _ = run(STEPS, hostile(mode, lanes), lanes, limit, timeout=120)
    rewards = 1.0 if lanes == 1 else [1.0] * lanes
    for (*outcome, seconds), expected in zip(got, want):
        if expected == ["ok"]:
            expected = [rewards]
        if len(outcome) == 2:
            outcome[1] = re.sub(r"\(2684\d+ vs", "(N vs", outcome[1])
        assert outcome == expected, got
        assert seconds < limit + 2.0, got


# Decoded, an answer of empty values takes 32 to 48 times its size: one of
# more fields than its size and the endpoint's lanes need fails the call, and
# every later one, before it is decoded; one just within the bound is taken.
def test_an_answer_of_more_fields_than_its_lanes_need_fails_before_it_is_decoded(hostile):
    lanes = 2000
    address = hostile("many-fields", lanes)
    body = f"""
        import json, sys
        import numpy as np
        import tovrel._tovrel as t
        client = t.PyVectorEnvClient(sys.argv[1], request_timeout_seconds=60)
        client.reset()
        out = []
        for _ in range(3):
            try:
                infos = client.step(np.zeros({lanes}, dtype=np.int64))[4]
                out.append(["ok", len(infos["k"])])
            except Exception as e:
                out.append([type(e).__name__, str(e)])
        print(json.dumps(out))
    """
    got, _ = run(body, address)
    (kind, values), failed, later = got
    assert kind == "ok" and values > 2**20, got
    assert failed[0] == "RuntimeError", got
    pattern = (r"decode error: the env server sent an answer of (\d+) bytes holding more than (\d+) fields; an "
               r"answer needs a few per lane, per leaf and per info item, each carrying some bytes")
    size, limit = map(int, re.fullmatch(pattern, failed[1]).groups())
    assert limit == 2**20 + size // 8 + 64 * lanes
    assert later == failed, got


@pytest.mark.parametrize(
    "mode, num_envs, reason",
    [
        ("good", 2**22, "above the 65536 lanes a client takes"),
        ("good", 2**31, "above the 65536 lanes a client takes"),
        ("good", 65_537, "above the 65536 lanes a client takes"),
        # 4 MB observations: 100 lanes take 400 MB in one answer.
        ("big-observation", 100, "one answer for that many lanes takes at least 400001000 bytes, "
                                 "above the 268435456-byte message limit"),
    ],
)
def test_lane_counts_no_answer_could_carry_are_refused_at_the_handshake(hostile, mode, num_envs, reason):
    address = hostile(mode, num_envs)
    body = """
        import json, sys
        import tovrel._tovrel as t
        try:
            t.PyVectorEnvClient(sys.argv[1])
            print(json.dumps({"error": None}))
        except Exception as e:
            print(json.dumps({"error": type(e).__name__, "text": str(e)}))
    """
    got, _ = run(body, address)
    assert got["error"] == "RuntimeError", got
    assert got["text"].startswith(f"handshake failed: env announced num_envs={num_envs}"), got
    assert reason in got["text"], got


# Two Box leaves of 2^63 bytes each: their sum wrapped to 0 bytes, and the
# contract was taken although no answer for it could be carried.
@pytest.mark.parametrize("lanes", [1, 2])
@pytest.mark.parametrize("kind", ["dict", "tuple"])
def test_spaces_whose_leaves_add_up_past_64_bits_are_refused_at_the_handshake(hostile, tmp_path, lanes, kind):
    half = {"shape": [2**31, 2**32], "dtype": 2, "box": {"unbounded": True}}
    space = {kind: {"spaces": [half, half], **({"keys": ["a", "b"]} if kind == "dict" else {})}}
    table = tmp_path / "table.json"
    table.write_text(json.dumps({"contract": {"spec": {"id": "Past-v0", "observation_space": space,
                                                       "action_space": {"dtype": 9, "discrete": {"n": 2}}},
                                              "num_envs": lanes}}))
    body = """
        import json, sys
        import tovrel._tovrel as t
        try:
            (t.PyEnvClient if sys.argv[2] == "1" else t.PyVectorEnvClient)(sys.argv[1])
            print(json.dumps({"error": None}))
        except Exception as e:
            print(json.dumps({"error": type(e).__name__, "text": str(e)}))
    """
    got, _ = run(body, hostile("table", str(table)), lanes)
    assert got == {"error": "RuntimeError", "text": f"handshake failed: env announced num_envs={lanes}: one answer "
                   f"for that many lanes takes at least {2**64 - 1} bytes, above the 268435456-byte message limit"}


def test_lane_counts_an_answer_can_carry_are_taken(hostile):
    address = hostile("big-observation", 4)
    body = """
        import json, sys
        import numpy as np
        import tovrel._tovrel as t
        client = t.PyVectorEnvClient(sys.argv[1], request_timeout_seconds=60)
        obs, _ = client.reset()
        print(json.dumps({"lanes": client.num_envs(), "shape": list(obs.shape)}))
    """
    got, _ = run(body, address)
    assert got == {"lanes": 4, "shape": [4, 1_000_000]}


@pytest.mark.parametrize(
    "mode, text",
    [
        ("bad-episodes", "out of range: the env reported an episode completed on lane 4, but it serves 1 lane(s)"),
        ("no-observation-step", "the env answered a step without an observation"),
        ("no-observation-reset", "the env answered a reset without an observation"),
    ],
)
def test_wrong_answers_end_a_local_run_with_an_error_and_no_report(hostile, mode, text):
    address = hostile(mode)
    got, _ = run(LOCAL_RUN, address)
    assert "report" not in got, got
    assert text in got["text"], got


def test_episode_records_for_lanes_the_endpoint_lacks_fail_a_client_step(hostile):
    address = hostile("bad-episodes")
    got, _ = run(TIMED.format(call="client.reset(); client.step(0)"), address, 10.0)
    assert got["error"] == "RuntimeError", got
    assert got["text"] == "out of range: the env reported an episode completed on lane 4, but it serves 1 lane(s)"


def test_an_episode_reported_as_ended_many_times_is_one_record_of_a_local_run(hostile):
    # Every step answer lists the lane's episode as ended 1,000 times, after an episode nobody
    # started: each ended episode is one record, and the limit counts episodes, not reports.
    address = hostile("repeated-episode")
    body = LOCAL_RUN.replace("run_local_for_episodes(sys.argv[1], 2)", "run_local_for_episodes(sys.argv[1], 3)")
    got, err = run(body, address)
    episodes = got["report"]["episodes"]
    assert sorted(e["index"] for e in episodes) == [0, 1, 2], episodes
    assert err.count("reported an episode as completed again") == 1, err


EDITION = "2026.06-0.1.0-rc.10"


def status_outcome(code, message):
    """What a call failed with the gRPC status `code` (its name) raises."""
    if code in ("CANCELLED", "RESOURCE_EXHAUSTED", "ABORTED", "UNAVAILABLE"):
        return "ConnectionError", message
    return "ConnectionError", "".join(w.capitalize() for w in code.split("_")) + ": " + message


def handshake_outcome(role, edit, address):
    """What constructing the client of `role` raises, as (type name, text),
    when the endpoint answers its handshake per the script entry `edit` (see
    hostile_env_server.py); None when the client connects."""
    if "status" in edit:
        return status_outcome(*edit["status"])
    drop = set(edit.get("drop", ()))
    offered = edit.get("editions", [EDITION])
    mode = edit.get("autoreset_mode", 0)
    failures = [
        ("base" in drop, "handshake response missing base"),
        (not edit.get("compatible", True), edit.get("error_message", "")),
        ("contract" in drop, "no env_contract in response"),
        ("spec" in drop, "env_contract missing spec"),
        ("observation_space" in drop, "env_contract missing observation_space"),
        ("action_space" in drop, "env_contract missing action_space"),
        (EDITION not in [e.strip() for e in offered],
         f"no mutual workflow edition with the env: env offered [{', '.join(offered)}], "
         f"this runtime supports [{EDITION}]"),
    ]
    for failed, text in failures:
        if failed:
            return "RuntimeError", "handshake failed: " + text
    if mode not in (0, 1, 2, 3):
        return "RuntimeError", f"invalid spaces spec from remote env: decode error: unknown autoreset mode {mode}"
    lanes = max(edit.get("num_envs", 1), 1)
    if role == "vector" and lanes < 2:
        return "ValueError", "RemoteVectorEnv requires an endpoint with num_envs >= 2"
    if role == "single" and lanes != 1:
        return "ValueError", f'Endpoint "{address}" serves {lanes} environments. Use RemoteVectorEnv instead.'
    return None


HANDSHAKES = [
    ("single", {"compatible": False, "error_message": "generation x is not spoken here"}),
    ("single", {"compatible": False}),
    ("single", {"compatible": False, "error_message": "no", "drop": ["spec"]}),
    ("single", {"drop": ["base"]}),
    ("single", {"drop": ["contract"]}),
    ("single", {"drop": ["spec"]}),
    ("single", {"drop": ["observation_space", "action_space"]}),
    ("single", {"drop": ["action_space"]}),
    ("single", {"editions": ["2025.01", "2025.02"]}),
    ("single", {"editions": []}),
    ("single", {"editions": [f" {EDITION} "]}),
    ("single", {"editions": ["2025.01", EDITION, "2099.01"]}),
    ("single", {"autoreset_mode": 7}),
    ("single", {"num_envs": 0}),
    ("single", {"num_envs": 2}),
    ("vector", {"num_envs": 0}),
    ("vector", {"num_envs": 1}),
    ("vector", {"num_envs": 2}),
    ("single", {"status": ["UNAUTHENTICATED", "invalid env token"]}),
    ("single", {"status": ["CANCELLED", "bye"]}),
    ("single", {"status": ["UNAVAILABLE", "down"]}),
    ("single", {"status": ["RESOURCE_EXHAUSTED", "full"]}),
    ("single", {"status": ["ABORTED", "again"]}),
    ("single", {"status": ["NOT_FOUND", "gone"]}),
    ("single", {"status": ["INTERNAL", ""]}),
    ("single", {"status": ["DEADLINE_EXCEEDED", "late"]}),
    ("single", {"status": ["UNIMPLEMENTED", "d\u00e9faut \u2713"]}),
    ("single", {"status": ["UNKNOWN", "two\nlines"]}),
]


def test_every_handshake_answer_gives_its_exception_and_text(hostile):
    address = hostile("handshakes", json.dumps([edit for _, edit in HANDSHAKES]))
    body = """
        import json, sys
        import tovrel._tovrel as t
        address, roles = sys.argv[1], json.loads(sys.argv[2])
        out = []
        for role in roles:
            try:
                client = (t.PyEnvClient if role == "single" else t.PyVectorEnvClient)(address)
                out.append(None)
                client.close()
            except Exception as e:
                out.append([type(e).__name__, str(e)])
        print(json.dumps(out))
    """
    got, _ = run(body, address, json.dumps([role for role, _ in HANDSHAKES]))
    want = [handshake_outcome(role, edit, address) for role, edit in HANDSHAKES]
    for (role, edit), g, w in zip(HANDSHAKES, got, want):
        assert (tuple(g) if g else None) == w, (role, edit)


def test_join_streams_refused_failed_or_ended_give_each_call_its_error(hostile):
    # Each client resets, then steps three times and closes. A refused Join
    # stores nothing: the next call opens another. A stream that failed or
    # ended is never reopened: every later call, close included, finds it
    # closed.
    closed = ("ConnectionError", "connection closed")
    cases = [
        ([[0, ["FAILED_PRECONDITION", "environment already has an active Join session"]],
          [1, ["UNAVAILABLE", "going away"]]],
         [status_outcome("FAILED_PRECONDITION", "environment already has an active Join session"), None,
          status_outcome("UNAVAILABLE", "going away"), closed, closed]),
        ([[0, ["UNAUTHENTICATED", "invalid env token"]], [0, ["CANCELLED", "bye"]], [1, ["INTERNAL", "boom"]]],
         [status_outcome("UNAUTHENTICATED", "invalid env token"), status_outcome("CANCELLED", "bye"), None,
          status_outcome("INTERNAL", "boom"), closed]),
        ([[1, None]], [None, closed, closed, closed, closed]),
        ([[0, None]], [closed] * 5),
        ([[2, ["RESOURCE_EXHAUSTED", "too big"]]], [None, None, status_outcome("RESOURCE_EXHAUSTED", "too big"), closed, closed]),
        ([], [None] * 5),
    ]
    address = hostile("joins", json.dumps([entry for streams, _ in cases for entry in streams]))
    body = """
        import json, sys
        import tovrel._tovrel as t
        out = []
        for _ in range(int(sys.argv[2])):
            client = t.PyEnvClient(sys.argv[1], request_timeout_seconds=30)
            got = []
            for call in [client.reset] + [lambda: client.step(0)] * 3 + [client.close]:
                try:
                    call()
                    got.append(None)
                except Exception as e:
                    got.append([type(e).__name__, str(e)])
            out.append(got)
        print(json.dumps(out))
    """
    got, _ = run(body, address, len(cases))
    for (streams, want), calls in zip(cases, got):
        assert [tuple(c) if c else None for c in calls] == want, streams


def server_limit_ms(seconds, request_timeout):
    """The time limit a step, reset or render gives the server, in ms: the
    call's own limit when given, else the client's; 0 for none; the limit
    rounded to whole nanoseconds, cut to whole ms, at most 2**63 - 1."""
    if seconds is None:
        seconds = request_timeout
    if not seconds:
        return 0
    return min(round(Fraction(seconds) * 10**9) // 10**6, 2**63 - 1)


LIMITED_CALLS = [
    ("reset", "client.reset()", None),
    ("reset", "client.reset(seeds=[5, -1], timeout_seconds=0)", 0),
    ("step", "client.step(0, timeout_seconds=-0.0)", -0.0),
    ("step", "client.step(0, timeout_seconds=1.0000005)", 1.0000005),
    ("step", "client.step(0, timeout_seconds=0.0015)", 0.0015),
    ("step", "client.step(0, timeout_seconds=1e-12)", 1e-12),
    ("step", "client.step(0, timeout_seconds=9.2e15)", 9.2e15),
    ("step", "client.step(0, timeout_seconds=9.3e15)", 9.3e15),
    ("step", "client.step(0, timeout_seconds=1.8e19)", 1.8e19),
    ("step", "client.step(0)", None),
    ("render", "client.render()", None),
    ("render", "client.render(0, timeout_seconds=0.25)", 0.25),
]


def test_each_call_sends_its_own_limit_and_the_fields_it_owns(hostile, tmp_path):
    # What a grpcio endpoint receives from the Python client: the deadline
    # chosen per call (its own, else the client's) as the server's limit, the
    # request ids of each client counting from 1, the close and shutdown
    # reasons.
    requests = tmp_path / "requests.jsonl"
    address = hostile("record", str(requests))
    calls = "\n".join(
        f"    try:\n        {call}\n    except TimeoutError:\n        pass" for _, call, _ in LIMITED_CALLS
    )
    body = f"""
import json, sys
import tovrel._tovrel as t
def calls(client):
{calls}
client = t.PyEnvClient(sys.argv[1], request_timeout_seconds=2.5)
calls(client)
client.close()
other = t.PyEnvClient(sys.argv[1])
other.step(0)
print(json.dumps(other.shutdown()))
"""
    got, _ = run(body, address)
    assert got is True
    records = [json.loads(line) for line in requests.read_text().splitlines()]
    first = [{"kind": kind, "id": f"grpc-req-{i}", "timeout_ms": server_limit_ms(limit, 2.5)}
             for i, (kind, _, limit) in enumerate(LIMITED_CALLS, 1)]
    first[0].update(seeds=[], env_indices=[])
    first[1].update(seeds=[5, -1], env_indices=[])
    for entry in first[2:10]:
        entry["env_indices"] = []
    for entry in first[10:]:
        entry["env_indices"] = [0]
    n = len(LIMITED_CALLS)
    want = first + [
        {"kind": "close", "id": f"grpc-req-{n + 1}", "reason": "client close"},
        {"kind": "step", "id": "grpc-req-1", "timeout_ms": 0, "env_indices": []},
        {"kind": "shutdown", "reason": "owner shutdown"},
    ]
    assert records == want
    assert [r["timeout_ms"] for r in records[5:9]] == [0, 9_200_000_000_000_000_000, 2**63 - 1, 2**63 - 1]


SILENT_CONNECT = """
    import json, sys, time
    import tovrel._tovrel as t
    from model_helpers import cartpole_contract
    address, kind, limit = sys.argv[1], sys.argv[2], float(sys.argv[3])
    def connect():
        if kind == "env":
            return t.PyEnvClient(address, connect_timeout_seconds=limit)
        return t.PyModelClient(address, cartpole_contract(), connect_timeout_seconds=limit)
    print("waiting", flush=True)
    started = time.monotonic()
    try:
        connect()
        out = {"error": None}
    except KeyboardInterrupt:
        out = {"error": "KeyboardInterrupt"}
    except Exception as e:
        out = {"error": type(e).__name__, "text": str(e)}
    out["seconds"] = time.monotonic() - started
    print(json.dumps(out), flush=True)
"""


@pytest.mark.parametrize("kind,name", [("env", "remote environment"), ("model", "remote model")])
def test_a_connect_to_a_server_that_never_answers_keeps_its_limit_and_ctrl_c(kind, name):
    # The kernel accepts the connection into the backlog; nothing ever answers.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        address = f"tcp://127.0.0.1:{silent.getsockname()[1]}"

        got, _ = run(SILENT_CONNECT, address, kind, 0.25)
        assert got["error"] == "TimeoutError", got
        assert got["text"] == f"{name} connect timed out after 0.250s"
        assert 0.2 < got["seconds"] < 2.0, got

        # Without a limit the connect waits for ever, but Ctrl-C ends it.
        proc = spawn(SILENT_CONNECT, address, kind, 0)
        seconds, status, out, err = interrupt(proc, "waiting")
        assert json.loads(out.strip().splitlines()[-1])["error"] == "KeyboardInterrupt", out + err
        assert seconds < 2.0, f"Ctrl-C took {seconds:.3f}s"


def test_a_local_run_connecting_to_a_server_that_never_answers_ends_on_ctrl_c():
    # The run's connect did not look at the run's cancellation: Ctrl-C took
    # effect only when the connect gave up, 10 s later.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        proc = spawn(LOCAL_RUN, f"tcp://127.0.0.1:{silent.getsockname()[1]}")
        seconds, status, out, err = interrupt(proc, "waiting")
    assert status == -signal.SIGINT and "KeyboardInterrupt" in err, out + err
    assert seconds < 5.0, f"the local run took {seconds:.3f}s to stop"


FRAMES = """
    import json, sys
    import numpy as np
    import tovrel._tovrel as t
    client = t.PyEnvClient(sys.argv[1])
    out = []
    for lane in range(int(sys.argv[2])):
        try:
            frame = client.render(lane)
            out.append(None if frame is None else [frame.dtype, list(frame.shape), np.asarray(frame).tolist()])
        except Exception as e:
            out.append([type(e).__name__, str(e)])
    print(json.dumps(out))
"""


def test_frames_of_every_png_layout_come_back_as_8_bit_pixels(hostile):
    # Grey stays two-dimensional, RGB and RGBA keep their channels; every
    # other layout (grey with alpha, 16-bit samples) becomes 8-bit RGBA;
    # palettes and low bit depths are expanded; bytes that are no PNG, and a
    # PNG cut short, raise the decoder's text; a frame of an unknown format is
    # no frame.
    got, _ = run(FRAMES, hostile("frames"), 10)
    assert got[:7] == [
        ["uint8", [1, 2, 4], [[[10, 10, 10, 200], [20, 20, 20, 100]]]],
        ["uint8", [1, 1, 4], [[[0x12, 0xFF, 0x00, 0xFF]]]],
        ["uint8", [1, 2, 3], [[[4, 5, 6], [1, 2, 3]]]],
        ["uint8", [1, 2, 4], [[[4, 5, 6, 255], [1, 2, 3, 0]]]],
        ["uint8", [1, 3], [[255, 0, 255]]],
        ["uint8", [1, 1, 4], [[[0xAB, 0xAB, 0xAB, 0xFF]]]],
        ["uint8", [1, 2, 4], [[[7, 7, 7, 0], [9, 9, 9, 255]]]],
    ]
    assert got[7:9] == [["RuntimeError", "Not a PNG file"], ["RuntimeError", "unexpected end of PNG data"]]
    assert got[9] is None
