"""The hosting of Python environments against the independent model in
env_hosting_reference.py: serve options, the server objects' states over
sequences of calls, the results of closing (raising, hanging, interrupted
Python), the frames that render() returns (layouts, dtypes, containers, and
objects that lie about their size), and the interpreter's exit with a close
time-out as long as the clock holds."""
from __future__ import annotations

import subprocess
import sys
import threading
import time

import gymnasium as gym
import numpy as np
import pytest

import env_hosting_reference as ref
import tovrel._tovrel as m
from small_env import script

# ---- serve options

OPTION_CASES = [
    {},
    {"allow_remote_shutdown": True},
    {"allow_remote_shutdown": np.bool_(True)},
    {"allow_remote_shutdown": None},
    {"allow_remote_shutdown": 1},
    {"idle_timeout_seconds": 2},
    {"idle_timeout_seconds": 0.1, "drain_timeout_seconds": 1.5, "close_timeout_seconds": 3},
    {"idle_timeout_seconds": 1e-10},
    {"idle_timeout_seconds": 0},
    {"drain_timeout_seconds": -1.0, "close_timeout_seconds": 0},
    {"close_timeout_seconds": float("nan")},
    {"close_timeout_seconds": float("inf")},
    {"close_timeout_seconds": 2.0**64},
    {"close_timeout_seconds": 1e10},
    {"close_timeout_seconds": "5"},
    {"close_timeout_seconds": np.float32(0.25)},
    {"unknown": 1},
]


@pytest.mark.parametrize("kwargs", OPTION_CASES, ids=repr)
def test_serve_options(kwargs):
    want = ref.serve_options(**kwargs)
    if isinstance(want, ref.Refused):
        with pytest.raises(want.kind) as e:
            m.ServeOptions(**kwargs)
        assert str(e.value).startswith(want.text)
        return
    o = m.ServeOptions(**kwargs)
    got = (o.allow_remote_shutdown, o.idle_timeout_seconds, o.drain_timeout_seconds, o.close_timeout_seconds)
    assert got == want
    assert type(got[0]) is bool


# ---- environments


class Env(gym.Env):
    """A one-lane environment whose render returns `frame` (raises it when it
    is an exception) and whose close does what `on_close` says."""

    observation_space = gym.spaces.Box(-1.0, 1.0, (2,), np.float32)
    action_space = gym.spaces.Discrete(2)

    def __init__(self, on_close=None):
        self.frame = None
        self.on_close = on_close
        self.closes = 0

    def reset(self, *, seed=None, options=None):
        return np.zeros(2, np.float32), {}

    def step(self, action):
        return np.zeros(2, np.float32), 0.0, False, False, {}

    def render(self):
        if isinstance(self.frame, BaseException):
            raise self.frame
        return self.frame

    def close(self):
        self.closes += 1
        if isinstance(self.on_close, BaseException):
            raise self.on_close
        if isinstance(self.on_close, float):
            time.sleep(self.on_close)


class Vector(gym.vector.SyncVectorEnv):
    """Two lanes of Env; the vector renders and closes as its first lane says."""

    def __init__(self, on_close=None):
        super().__init__([lambda: Env() for _ in range(2)])
        self.first = Env(on_close)

    def render(self):
        return self.first.render()

    def close(self, **kwargs):
        self.first.close()
        super().close(**kwargs)

    @property
    def closes(self):
        return self.first.closes


def make(kind, on_close=None, **options):
    opts = m.ServeOptions(**options) if options else None
    if kind == "lanes":
        env = Env(on_close)
        return m.PyEnvServer(env, options=opts), env
    env = Vector(on_close)
    return m.PyVectorEnvServer(env, options=opts), env


class BadStr(Exception):
    def __str__(self):
        raise ValueError("no text")


# ---- the server object's states

# Steps: start, serve (on a thread, until `unserve` stops it from another
# thread with shutdown()), wait0 (wait with no time), shutdown.
SEQUENCES = [
    "wait0 shutdown wait0 shutdown start",
    "shutdown serve wait0",
    "start start serve wait0 shutdown wait0 shutdown start",
    "start wait0 shutdown shutdown serve",
    "serve serve start wait0 unserve wait0 shutdown start",
    "serve wait0 unserve wait0 start serve",
]


def run_sequence(kind, steps, close_error_on=None):
    server, env = make(kind, on_close=close_error_on)
    model = ref.ServerModel(
        close_error=None if close_error_on is None else "runtime error: " + ref.python_failure("close", close_error_on),
        run_error=None if close_error_on is None
        else ref.env_error_text("Internal", ref.python_failure("close", close_error_on)),
    )
    serving = {}

    def call(fn, *args):
        try:
            return fn(*args)
        except Exception as e:  # noqa: BLE001 - compared with the model's refusal
            return e

    def same(got, want, step):
        if isinstance(want, ref.Refused):
            assert isinstance(got, want.kind) and str(got) == want.text, (step, got, want)
        else:
            assert got == want and not isinstance(got, Exception), (step, got, want)

    for step in steps.split():
        if step == "start":
            same(call(server.start), model.start(), step)
        elif step == "wait0":
            same(call(server.wait, 0), model.wait(0), step)
        elif step == "shutdown":
            same(call(server.shutdown), model.shutdown(), step)
        elif step == "serve":
            want = model.serve_begins()
            if want is not None:
                same(call(server.serve), want, step)
                continue
            th = threading.Thread(target=lambda: serving.update(result=call(server.serve)))
            th.start()
            serving["thread"] = th
            deadline = time.monotonic() + 30
            while True:  # serve() runs once wait() says so
                try:
                    server.wait(0)
                except RuntimeError as e:
                    if "foreground" in str(e):
                        break
                assert time.monotonic() < deadline
                time.sleep(0.01)
        elif step == "unserve":
            # shutdown() from another thread returns at once; serve() returns
            # once its run has drained and closed the environment.
            same(call(server.shutdown), model.shutdown(), step)
            serving["thread"].join(30)
            assert not serving["thread"].is_alive()
            same(serving["result"], model.serve_returns(), "serve returns")
    assert env.closes == model.closes
    return server


@pytest.mark.parametrize("kind", ["lanes", "vector"])
@pytest.mark.parametrize("steps", SEQUENCES)
@pytest.mark.parametrize("close", [None, KeyError("handle"), KeyboardInterrupt(), BadStr()], ids=repr)
def test_state_machine(kind, steps, close):
    server = run_sequence(kind, steps, close)
    for bad in (-1, float("nan"), float("inf"), 2.0**64, "x", object()):
        want = ref.ServerModel().wait(bad)
        with pytest.raises(want.kind, match="^" + want.text + "$"):
            server.wait(bad)
    assert server.wait(2.0**64 - 2.0**12) is True
    assert server.env_contract.num_envs == (1 if kind == "lanes" else 2)
    assert server.address() == server.address() and server.spec.num_envs == server.env_contract.num_envs


# ---- bounded closes


@pytest.mark.parametrize("how", ["unserved", "background", "foreground"])
@pytest.mark.parametrize("kind", ["lanes", "vector"])
def test_close_past_its_time_out(kind, how):
    server, env = make(kind, on_close=3.0, close_timeout_seconds=0.2)
    text = ref.close_timed_out(0.2)
    t0 = time.monotonic()
    if how == "unserved":
        with pytest.raises(RuntimeError, match="^" + text + "$"):
            server.shutdown()
    elif how == "background":
        server.start()
        with pytest.raises(RuntimeError, match="^serve failed: " + text + "$"):
            server.shutdown()
    else:
        threading.Timer(0.2, server.shutdown).start()
        with pytest.raises(RuntimeError, match="^" + text + "$"):
            server.serve()
    assert time.monotonic() - t0 < 2.5
    assert server.wait(0) is True


@pytest.mark.parametrize("how", ["unserved", "background", "foreground"])
@pytest.mark.parametrize("failing", [(), (0,), (1,), (1, 2), (3,)], ids=repr)
def test_every_lane_is_closed(how, failing):
    lanes = 4
    envs = [Env(KeyError(f"lane {i}") if i in failing else None) for i in range(lanes)]
    server = m.PyEnvServer(envs)
    first = None
    if failing:
        first = ref.python_failure("close", KeyError(f"lane {min(failing)}"))
    if how == "unserved":
        want = None if first is None else "runtime error: " + first
        got = None
        try:
            server.shutdown()
        except RuntimeError as e:
            got = str(e)
    else:
        want = None if first is None else ref.env_error_text("Internal", first)
        got = None
        if how == "background":
            server.start()
            want = None if want is None else "serve failed: " + want
            try:
                server.shutdown()
            except RuntimeError as e:
                got = str(e)
        else:
            threading.Timer(0.2, server.shutdown).start()
            try:
                server.serve()
            except RuntimeError as e:
                got = str(e)
    assert got == want
    closed = [i for i, env in enumerate(envs) if env.closes]
    assert closed == ref.lanes_closed(failing, lanes, served=how != "unserved")
    assert all(env.closes <= 1 for env in envs)


# ---- render


class Lying:
    """An array-like frame (it has tobytes and shape) whose bytes are not the
    pixels its shape names."""

    def __init__(self, shape, data):
        self.shape, self.data = shape, data

    def astype(self, dtype):
        return self

    def tobytes(self):
        return self.data


rng = np.random.default_rng(7)
FRAMES = [
    ("none", None),
    ("grey", rng.integers(0, 256, (6, 5), dtype=np.uint8)),
    ("rgb", rng.integers(0, 256, (4, 5, 3), dtype=np.uint8)),
    ("rgba", rng.integers(0, 256, (4, 5, 4), dtype=np.uint8)),
    ("chw rgb", rng.integers(0, 256, (3, 6, 5), dtype=np.uint8)),
    ("chw rgba", rng.integers(0, 256, (4, 6, 7), dtype=np.uint8)),
    ("last axis first", rng.integers(0, 256, (3, 5, 3), dtype=np.uint8)),
    ("fortran order", np.asfortranarray(rng.integers(0, 256, (4, 5, 3), dtype=np.uint8))),
    ("strided", rng.integers(0, 256, (8, 10, 3), dtype=np.uint8)[::2, ::3]),
    ("float", np.array([[0.2, 254.7], [3.9, 100.0]])),
    ("bool", np.array([[True, False], [False, True]])),
    ("int16", np.array([[1, 2], [3, 4]], np.int16)),
    ("nested list", [[0, 255, 7], [128, 1, 2]]),
    ("tuple of rows", ((1, 2), (3, 4))),
    ("one channel", np.zeros((4, 5, 1), np.uint8)),
    ("two channels", np.zeros((4, 5, 2), np.uint8)),
    ("1-d", np.zeros(5, np.uint8)),
    ("4-d", np.zeros((2, 4, 5, 3), np.uint8)),
    ("scalar", 7),
    ("0-d", np.array(3)),
    ("empty rows", np.zeros((0, 5, 3), np.uint8)),
    ("empty columns", np.zeros((4, 0), np.uint8)),
    ("strings", np.array([["a", "b"]])),
    ("dict", {"a": 1}),
    ("raises", RuntimeError("no display")),
    ("keyboard interrupt", KeyboardInterrupt()),
    ("system exit", SystemExit(3)),
    ("unprintable", BadStr()),
    ("lying hwc", Lying((4, 5, 3), b"\x01" * 59)),
]


def render_outcome(client):
    try:
        r = client.render()
    except m.EnvironmentException as e:
        return e
    return None if r is None else np.asarray(memoryview(r))


def check_frame(name, frame, got):
    if isinstance(frame, BaseException):
        assert isinstance(got, m.EnvironmentException), name
        assert str(got) == "[INTERNAL] " + ref.python_failure("render", frame), name
        return
    want = ref.expected_frame(frame)
    if want is None:
        assert got is None, name
    elif isinstance(want, ref.Refused):
        assert isinstance(got, m.EnvironmentException), (name, got)
        assert str(got).startswith("[INTERNAL] render failed: "), name
    else:
        colour, w, h, pixels = want
        assert got is not None and not isinstance(got, Exception), (name, got)
        assert got.dtype == np.uint8 and got.shape[:2] == (h, w), name
        assert np.array_equal(got.reshape(h, w, -1), pixels), name


@pytest.mark.parametrize("kind", ["lanes", "vector"])
def test_rendered_frames(kind):
    server, env = make(kind)
    target = env if kind == "lanes" else env.first
    server.start()
    client = (m.PyEnvClient if kind == "lanes" else m.PyVectorEnvClient)(server.address())
    try:
        for name, frame in FRAMES:
            target.frame = frame
            check_frame(name, frame, render_outcome(client))
        # A render that failed leaves the lane usable.
        target.frame = np.full((2, 2), 9, np.uint8)
        assert np.array_equal(render_outcome(client).reshape(2, 2), [[9, 9], [9, 9]])
    finally:
        client.close()
        server.shutdown()


# A frame whose bytes are fewer than its channels-first shape names was read
# past its end (the server died); one whose sizes overflow when multiplied
# likewise.
LYING_CHW = [
    ((3, 4, 5), b""),
    ((3, 400, 500), b"x"),
    ((4, 1 << 31, 1 << 31), b""),
    ((4, 1 << 31, 1 << 31), b"\x00" * 16),
    ((3, 10, 10), b"x" * 299),
    ((2, 1 << 62), b""),
]

LYING_SCRIPT = script("""
import sys
import numpy as np
import tovrel._tovrel as m
from test_env_hosting_reference import Env, Lying, check_frame

cases = eval(sys.argv[1])
env = Env()
server = m.PyEnvServer(env)
server.start()
client = m.PyEnvClient(server.address())
from test_env_hosting_reference import render_outcome
for shape, data in cases:
    env.frame = Lying(shape, data)
    check_frame(repr(shape), env.frame, render_outcome(client))
env.frame = np.zeros((3, 2, 2), np.uint8)
assert render_outcome(client).shape == (2, 2, 3)
client.close()
server.shutdown()
print("served on", flush=True)
""")


def test_frames_that_lie_about_their_size():
    p = subprocess.run([sys.executable, "-c", LYING_SCRIPT, repr(LYING_CHW)], capture_output=True, text=True,
                       timeout=120)
    assert p.returncode == 0, p.stderr[-2000:]
    assert p.stdout.strip() == "served on"


# ---- the interpreter's exit

# A close still running when the script ends is waited for, at most the
# longest close time-out of the process's servers: a time-out as long as the
# clock holds (1e10 s is held as about 292 years) means waiting for it, not
# giving up at once.
EXIT_SCRIPT = script("""
import sys
import threading
import time
import tovrel._tovrel as m
from small_env import SmallEnv


class Env(SmallEnv):
    def close(self):
        time.sleep(1.0)
        print("closed", flush=True)


server = m.PyEnvServer(Env(), options=m.ServeOptions(close_timeout_seconds=float(sys.argv[1])))
threading.Thread(target=server.shutdown, daemon=True).start()
time.sleep(0.2)
print("exiting", flush=True)
""")


@pytest.mark.parametrize("close_timeout", [30.0, 1e10, 2.0**63])
def test_the_exit_waits_for_a_close_under_a_long_time_out(close_timeout):
    p = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, repr(close_timeout)], capture_output=True, text=True,
                       timeout=60)
    assert (p.returncode, p.stdout.split()) == (0, ["exiting", "closed"]), p.stderr[-2000:]
