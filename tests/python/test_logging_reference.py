"""The module's logging set-up, phase profiling and error mapping against the
independent statement in logging_reference.py, over tables of inputs. Each
logging case runs a child interpreter (the logger is installed once per
process) and reads its standard error as a user reads it."""

from __future__ import annotations

import json
import os
import re
import select
import subprocess
import sys

import gymnasium as gym
import numpy as np
import pytest

import logging_reference as ref
import tovrel._tovrel as m
from small_env import script

T = m._testing
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"
OUR_VARIABLES = (b"TOVREL_LOG", b"NO_COLOR", b"TOVREL_PROFILE", b"TOVREL_PROFILE_PHASES")


def run(body: str, env_vars: dict[bytes, bytes] | None = None, *args: str) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environb.items() if k not in OUR_VARIABLES}
    env.update(env_vars or {})
    r = subprocess.run([sys.executable, "-c", script(body), *args], capture_output=True, env=env, timeout=120)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    return r


def log_lines(stderr: bytes) -> list[str]:
    """The logger's lines, colours and time stamps checked and cut off; other
    lines (markers) as they are."""
    out = []
    for line in stderr.decode().splitlines():
        plain = re.sub("\x1b\\[[0-9;]*m", "", line)
        match = re.fullmatch(STAMP + " (.*)", plain)
        out.append(match.group(1) if match else line)
    return out


# ---- the profiling switch

SWITCH_VALUES = [None, b"", b"1", b"on", b"ON", b"yes", b"YES", b"true", b"TRUE", b"True", b"On", b"Yes",
                 b"0", b"2", b"no", b" 1", b"1 ", b"\t1", b"1\n", b"y", b"\xff", b"1\xff", b"yes\xc3"]
SWITCH_PAIRS = [(p, None) for p in SWITCH_VALUES] + [(None, p) for p in SWITCH_VALUES] + [
    (b"0", b"1"), (b"Yes", b"yes"), (b"1", b"0"), (b"\xff", b"on"), (b"", b"TRUE"), (b"off", b"off")]

SWITCH_SCRIPT = """
    import os, sys, json
    import tovrel._tovrel as m
    T = m._testing
    for phases, profile in json.loads(sys.argv[1]):
        for name, value in ((b"TOVREL_PROFILE_PHASES", phases), (b"TOVREL_PROFILE", profile)):
            if value is None:
                os.environb.pop(name, None)
            else:
                os.environb[name] = bytes.fromhex(value)
        os.write(2, b"CASE\\n")
        T.init_tracing("probe_role")
        print(int(T.profile_summary("probe_role", [("p", 1000, 1)])), flush=True)
"""


def test_profiling_switch_reads_exact_words_phases_first():
    cases = [[None if v is None else v.hex() for v in pair] for pair in SWITCH_PAIRS]
    r = run(SWITCH_SCRIPT, {b"NO_COLOR": b"1"}, json.dumps(cases))
    enabled = [line == "1" for line in r.stdout.decode().split()]
    blocks = "\n".join(log_lines(r.stderr)).split("CASE")[1:]
    assert len(enabled) == len(blocks) == len(SWITCH_PAIRS)
    for (phases, profile), on, block in zip(SWITCH_PAIRS, enabled, blocks):
        expected = ref.profiling_on(phases, profile)
        assert on == expected, (phases, profile)
        announced = "INFO Tovrel profiling enabled process_role=probe_role" in block
        summarised = "profiling summary process_role=probe_role phase=p count=1" in block
        assert (announced, summarised) == (expected, expected), (phases, profile, block)


# ---- the filter variable and the colour rule

TARGETS = ["_tovrel::server::py_env_server", "_tovrel::server", "_tovrel::serverx", "_tovrel::client",
           "_tovrel::telemetry", "tovrel_runtime::driver", "other"]
FILTERS = [None, b"", b" ", b",", b"info", b"WARN", b"Debug", b"trace", b"off", b"error", b"no such level",
           b"warning", b"warn,", b",debug", b" debug ", b"_tovrel=debug", b"_tovrel::server=trace,_tovrel=warn",
           b"_tovrel=warn,_tovrel::server=trace", b"warn,_tovrel::client=trace", b"_tovrel=info,_tovrel=error",
           b"_tovrel::server=off", b"_tovrel::ser=debug", b"error,debug", b"_tovrel=debug,nonsense",
           b"bad target=info", b"=info", b"_tovrel=", b"_tovrel=verbose", b"\xff", b"_tovrel=debug,\xff=warn",
           b"tovrel_runtime = debug , error"]

FILTER_SCRIPT = """
    import sys
    import tovrel._tovrel as m
    T = m._testing
    T.init_tracing("filter_probe")
    for target in sys.argv[1:]:
        for level in ("error", "warn", "info", "debug", "trace"):
            T.log_event(level, target, f"event {target} {level}")
"""


@pytest.mark.parametrize("value", FILTERS, ids=repr)
def test_the_filter_variable_lets_through_what_its_directives_say(value):
    env = {b"NO_COLOR": b"1"}
    if value is not None:
        env[b"TOVREL_LOG"] = value
    r = run(FILTER_SCRIPT, env, *TARGETS)
    shown = {tuple(line.split()[-2:]) for line in log_lines(r.stderr) if " event " in line}
    flt = ref.parse_filter(value)
    expected = {(t, lv) for t in TARGETS for lv in ("error", "warn", "info", "debug", "trace") if flt.enabled(t, lv)}
    assert shown == expected
    # Each line shows the level, the message and nothing of the target.
    for line in log_lines(r.stderr):
        if " event " in line:
            target, level = line.split()[-2:]
            assert line == f"{level.upper():>5} event {target} {level}"


@pytest.mark.parametrize("value", [None, b"", b"1", b"0", b"false", b" ", b"\xff", b"\xc3("], ids=repr)
def test_colours_unless_no_color_holds_a_non_empty_text(value):
    env = {} if value is None else {b"NO_COLOR": value}
    r = run(FILTER_SCRIPT, env, "_tovrel::server")
    line = next(ln for ln in r.stderr.decode().splitlines() if "event _tovrel::server info" in ln)
    coloured = "\x1b[" in line
    assert coloured == ref.colours_on(value), line
    plain = re.sub("\x1b\\[[0-9;]*m", "", line)
    assert re.fullmatch(STAMP + "  INFO event _tovrel::server info", plain), line


# ---- summaries

MS = 1_000_000
SAMPLE_SETS = [
    [("p", 1 * MS, 10), ("p", 2 * MS, 20), ("p", 3 * MS, 30)],
    [("server.reset.total", 5, 0), ("server.reset.python_call", 7, 3), ("server.reset.encode_obs", 9, 1)],
    [("b", 1, 1), ("a", 2, 2), ("B", 3, 3), ("a.b", 4, 4), ("a_b", 5, 5), ("\u00e9", 6, 6), ("z", 7, 7)],
    [("slow", 3_000_000_001, 2**40), ("slow", 0, 0), ("slow", 999_999_999, 1)],
    [("one", 123_456_789_012, 7)],
    [("zero", 0, 0), ("zero", 0, 0)],
    [],
]


def parse_fields(line: str) -> list[tuple[str, str]]:
    return re.findall(r"(\w+)=(\S+)", line.split("profiling summary ", 1)[1])


SUMMARY_SCRIPT = """
    import json, os, sys
    import tovrel._tovrel as m
    T = m._testing
    T.init_tracing("summary_probe")
    for samples in json.loads(sys.argv[1]):
        os.write(2, b"SET\\n")
        T.profile_summary("some_role", [tuple(s) for s in samples], 2)
"""


def test_summaries_of_known_samples_match_field_for_field():
    r = run(SUMMARY_SCRIPT, {b"NO_COLOR": b"1", b"TOVREL_PROFILE_PHASES": b"1"}, json.dumps(SAMPLE_SETS))
    blocks = "\n".join(log_lines(r.stderr)).split("SET")[1:]
    assert len(blocks) == len(SAMPLE_SETS)
    for samples, block in zip(SAMPLE_SETS, blocks):
        lines = [ln for ln in block.splitlines() if "profiling summary" in ln]
        # One event per phase, once though the summary was asked for twice.
        expected = ref.summary("some_role", samples)
        assert len(lines) == len(expected), block
        for line, fields in zip(lines, expected):
            assert line.startswith(" INFO profiling summary ")
            got = parse_fields(line)
            assert [k for k, _ in got] == [k for k, _ in fields]
            for (key, text), (_, value) in zip(got, fields):
                if isinstance(value, float):
                    assert float(text) == value, (key, line)
                else:
                    assert text == str(value), (key, line)


def test_no_summary_with_profiling_off():
    r = run(SUMMARY_SCRIPT, {b"NO_COLOR": b"1", b"TOVREL_PROFILE_PHASES": b"Yes"}, json.dumps(SAMPLE_SETS))
    assert "profiling" not in r.stderr.decode()


# ---- the byte measure

VALUE_CASES = [
    (gym.spaces.Box(-1, 1, (3, 4), np.float32), np.zeros((3, 4), np.float32)),
    (gym.spaces.Box(0, 255, (2, 3, 5), np.uint8), np.zeros((2, 3, 5), np.uint8)),
    (gym.spaces.Box(-1, 1, (), np.float64), np.float64(0.5)),
    (gym.spaces.Box(-1, 1, (0, 3), np.int16), np.zeros((0, 3), np.int16)),
    (gym.spaces.Box(0, 1, (7,), np.bool_), np.zeros(7, np.bool_)),
    (gym.spaces.Discrete(5), 3),
    (gym.spaces.MultiBinary(6), np.zeros(6, np.int8)),
    (gym.spaces.MultiBinary((2, 3)), np.ones((2, 3), np.int8)),
    (gym.spaces.MultiDiscrete([2, 3, 4]), np.array([1, 2, 3])),
    (gym.spaces.Text(10), "h\u00e9llo"),
    (gym.spaces.Text(10), ""),
    (gym.spaces.Text(10, charset="\u6f22\u5b57ab"), "\u6f22\u5b57ab"),
    (gym.spaces.Dict({"img": gym.spaces.Box(-1, 1, (3, 4), np.float32), "name": gym.spaces.Text(8)}),
     {"img": np.zeros((3, 4), np.float32), "name": "h\u00e9llo"}),
    (gym.spaces.Tuple((gym.spaces.Discrete(2), gym.spaces.MultiDiscrete([3, 3]),
                       gym.spaces.Dict({"a": gym.spaces.MultiBinary(3)}))),
     (1, np.array([0, 2]), {"a": np.zeros(3, np.int8)})),
    (gym.spaces.Dict({}), {}),
]


@pytest.mark.parametrize("space,value", VALUE_CASES, ids=lambda x: type(x).__name__)
def test_value_sizes(space, value):
    assert T.to_value(value, m.space_spec_from_gym_space(space)).size() == ref.value_size(value, space)


# The one-lane server and client over a Dict observation of every kind and a
# MultiDiscrete action; the bytes each phase records.
KINDS_SCRIPT = """
    import numpy as np
    import gymnasium as gym
    import tovrel._tovrel as t

    OBS = gym.spaces.Dict({
        "box": gym.spaces.Box(-1, 1, (3, 4), np.float32),
        "d": gym.spaces.Discrete(3),
        "mb": gym.spaces.MultiBinary(5),
        "md": gym.spaces.MultiDiscrete([2, 2, 2]),
        "text": gym.spaces.Text(8, charset="ab\\u00e9\\u6f22"),
        "tup": gym.spaces.Tuple((gym.spaces.Discrete(2), gym.spaces.Box(0, 1, (2,), np.float64))),
    })
    VALUE = {"box": np.zeros((3, 4), np.float32), "d": 1, "mb": np.zeros(5, np.int8),
             "md": np.zeros(3, np.int64), "text": "a\\u00e9\\u6f22", "tup": (1, np.zeros(2))}

    class Env:
        observation_space = OBS
        action_space = gym.spaces.MultiDiscrete([4, 4, 4, 4])
        def reset(self, seed=None, options=None):
            return VALUE, {"k": 1}
        def step(self, action):
            return VALUE, 0.0, False, False, {"a": 1, "b": 2, "c": 3}
        def close(self):
            pass

    server = t.PyEnvServer(Env(), "tcp://127.0.0.1:0")
    server.start()
    client = t.PyEnvClient(server.address())
    client.reset(options={"x": 1, "y": 2})
    client.step(np.zeros(4, np.int64))
    client.close()
    server.shutdown()
    server.wait(10)
"""


def test_phase_bytes_of_every_value_kind_on_both_ends():
    r = run(KINDS_SCRIPT, {b"NO_COLOR": b"1", b"TOVREL_PROFILE_PHASES": b"1"})
    got = {}
    for line in log_lines(r.stderr):
        if "profiling summary" in line:
            f = dict(parse_fields(line))
            got[(f["process_role"], f["phase"])] = (int(f["count"]), int(f["total_bytes"]))
    obs = 48 + 8 + 5 + 24 + len("a\u00e9\u6f22".encode()) + 8 + 16
    action = 32
    server = {**ref.single_server_reset_bytes(obs, 1), **ref.single_server_step_bytes(action, obs, 3),
              "server.close.total": 0, "server.close.python_call": 0}
    client = {**ref.env_client_reset_bytes(obs, 2, 1), **ref.env_client_step_bytes(action, obs, 3),
              "client.connect": 0}
    expected = {("env_server", k): (1, v) for k, v in server.items()}
    expected.update({("env_client", k): (1, v) for k, v in client.items()})
    assert got == expected


# ---- core errors


ERROR_CASES = (
    [("Address", {"message": "tcp://nowhere"}), ("Address", {"message": ""}),
     ("Connection", {"message": "connection refused"}), ("Connection", {"message": "caf\u00e9 \u2603"}),
     ("Model", {"message": "bad model"}), ("Server", {"message": "port taken"}),
     ("Internal", {"message": "bare text"}), ("Internal", {"message": ""})]
    + [("Environment", {"message": "went wrong", "code": c}) for c in range(9)]
    + [("Environment", {"message": "", "code": c}) for c in range(9)]
    + [("Timeout", {"nanos": n}) for n in (0, 1, 999, 1_000, 250_000, 1_001, 1_000_000, 2_500_000, 300_000_000,
                                            999_999_999, 1_000_000_000, 1_500_000_000, 5_000_000_000,
                                            1_000_000_001, 3_600_123_000_000, 2**63 - 1)]
)


@pytest.mark.parametrize("kind,kwargs", ERROR_CASES)
def test_core_errors_become_the_reference_exception(kind, kwargs):
    exc, text = ref.exception_for(kind, environment_exception=m.EnvironmentException, **kwargs)
    with pytest.raises(BaseException) as raised:
        T.raise_core_error(kind, **kwargs)
    assert type(raised.value) is exc
    assert raised.value.args == (text,)
    assert str(raised.value) == text
    assert raised.value.__cause__ is None and raised.value.__context__ is None


def test_exception_types():
    assert issubclass(m.TovrelException, RuntimeError) and m.TovrelException.__bases__ == (RuntimeError,)
    for sub in (m.EnvironmentException, m.ProtocolException):
        assert sub.__bases__ == (m.TovrelException,)
        assert sub.__module__ == "_tovrel"
    assert not issubclass(m.EnvironmentException, m.ProtocolException)
    assert not issubclass(m.ProtocolException, m.EnvironmentException)
    assert [t.__name__ for t in (m.TovrelException, m.ProtocolException, m.EnvironmentException)] == [
        "TovrelException", "ProtocolException", "EnvironmentException"]


# ---- standard error as careless users leave it

NON_BLOCKING_SCRIPT = """
    import fcntl, os, sys
    import tovrel._tovrel as m
    os.set_blocking(2, False)
    fcntl.fcntl(2, fcntl.F_SETPIPE_SZ, 4096)
    m._testing.init_tracing("careless")
    for i in range(400):
        m._testing.log_event("info", "_tovrel::careless", f"line {i:04d} " + "x" * 1000)
    print("LOGGED", flush=True)
"""


def test_a_non_blocking_stderr_loses_no_line():
    # Standard error is a small pipe left non-blocking that this end reads
    # only once the child has logged (or, when the child waits for room,
    # after a second): every line arrives, whole and in order.
    env = {k: v for k, v in os.environb.items() if k not in OUR_VARIABLES}
    env[b"NO_COLOR"] = b"1"
    p = subprocess.Popen([sys.executable, "-c", script(NON_BLOCKING_SCRIPT)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env)
    select.select([p.stdout], [], [], 1.0)
    err = p.stderr.read()
    out = p.stdout.read()
    assert p.wait(60) == 0, err
    assert out == b"LOGGED\n"
    lines = [line for line in log_lines(err) if "line " in line]
    assert lines == [f" INFO line {i:04d} " + "x" * 1000 for i in range(400)]


# ---- one summary per owner, at its earliest end

OWNERS_SCRIPT = """
    import gc, os
    import tovrel._tovrel as t
    from small_env import SmallEnv

    def mark(s):
        os.write(2, f"MARK {s}\\n".encode())  # one write: no log line of another thread inside it

    idle = t.ServeOptions(idle_timeout_seconds=0.2)
    served = t.PyModel(lambda obs, ctx: 0)
    mark("serve 1"); served.serve("tcp://127.0.0.1:0", idle)
    mark("serve 2"); served.serve("tcp://127.0.0.1:0", idle)
    mark("drop served"); del served; gc.collect()
    server = t.PyEnvServer(SmallEnv(), "tcp://127.0.0.1:0", options=t.ServeOptions(allow_remote_shutdown=True))
    server.start()
    runner = t.PyModel(lambda obs, ctx: 0)
    mark("run 1"); runner.run_local_for_episodes(server.address(), 1, max_episode_steps=3)
    mark("run 2"); runner.run_local_for_episodes(server.address(), 1, max_episode_steps=3)
    mark("drop runner"); del runner; gc.collect()

    def boom(obs, ctx):
        raise ValueError("no")

    failing = t.PyModel(boom)
    mark("failed run")
    try:
        failing.run_local_for_episodes(server.address(), 1)
    except RuntimeError:
        pass
    mark("bad address")
    try:
        failing.serve("udp://nowhere")
    except ValueError:
        pass
    mark("drop failing"); del failing; gc.collect()
    client = t.PyEnvClient(server.address())
    client.reset()
    mark("client shutdown"); client.shutdown()
    mark("client close")
    try:
        client.close()
    except ConnectionError:
        pass
    mark("drop client"); del client; gc.collect()
    server.wait(10)
    mark("end")
"""

# Each block: the (role, phase, count) of the summaries written in it, and the
# span they show in (None: none).
OWNER_BLOCKS = {
    "serve 1": ([("model_worker", "model.serve.total", 1)], "tovrel.model.serve{address=tcp://127.0.0.1:0}"),
    "serve 2": ([], None),
    "drop served": ([], None),
    "run 1": ([("model_worker", "model.run_local.total", 1)], "tovrel.model.run_local_for_episodes{"),
    "run 2": ([], None),
    "drop runner": ([], None),
    "failed run": ([], None),
    "bad address": ([], None),
    "drop failing": ([("model_worker", "model.run_local.total", 1), ("model_worker", "model.serve.total", 1)], None),
    "client shutdown": ([("env_client", "client.connect", 1), ("env_client", "client.reset.rpc", 1),
                         ("env_client", "client.reset.total", 1)], "tovrel.client{op=shutdown "),
    "client close": ([], None),
    "drop client": ([], None),
}


def test_each_owner_writes_its_summary_once_at_its_earliest_end():
    r = run(OWNERS_SCRIPT, {b"NO_COLOR": b"1", b"TOVREL_PROFILE_PHASES": b"1"})
    blocks = {}
    for part in "\n".join(log_lines(r.stderr)).split("MARK ")[1:]:
        name, _, rest = part.partition("\n")
        blocks[name] = [ln for ln in rest.splitlines() if "profiling summary" in ln and "env_server" not in ln]
    assert list(blocks) == [*OWNER_BLOCKS, "end"]
    for name, (expected, span) in OWNER_BLOCKS.items():
        got = [(f["process_role"], f["phase"], int(f["count"])) for f in map(dict, map(parse_fields, blocks[name]))]
        assert got == expected, (name, blocks[name])
        for line in blocks[name]:
            prefix = line.split("profiling summary")[0]
            assert prefix.startswith(f" INFO {span}") if span else prefix == " INFO ", line
