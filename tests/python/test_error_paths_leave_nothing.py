"""What failures leave behind: each error path repeated many times in one process
must not add a thread, a descriptor or a Python object per round, and an exception
raised from tovrel must not keep servers, clients, environments or buffers alive
once the caller drops it.

Every path is warmed up first (pools, channels and caches are made on first use),
then repeated ROUNDS times; a leak of one thing per round shows as ROUNDS more, far
above the slack left for threads and objects that gRPC makes and drops on its own."""

from __future__ import annotations

import contextlib
import gc
import os
import socket
import weakref

import gymnasium as gym
import numpy as np
import pytest

import tovrel._tovrel as t
from model_helpers import served as served_model

ROUNDS = 200
WARM_UP = 20
SLACK = ROUNDS // 4


class FailingEnv(gym.Env):
    """Box(2) observations, Discrete(2) actions; `fail` names the call that raises
    (with a long message raised from deep in a call chain)."""

    observation_space = gym.spaces.Box(-1.0, 1.0, (2,), np.float32)
    action_space = gym.spaces.Discrete(2)
    metadata = {"render_modes": ["rgb_array"]}

    def __init__(self, fail=None):
        self.render_mode = "rgb_array"
        self.fail = fail
        self.buf = np.zeros(1 << 16, np.uint8)

    def _maybe(self, where):
        if self.fail == where:
            deep(20, ValueError, f"{where} failed " + "x" * 4000)

    def reset(self, *, seed=None, options=None):
        self._maybe("reset")
        return np.zeros(2, np.float32), {}

    def step(self, action):
        self._maybe("step")
        return np.zeros(2, np.float32), 0.0, False, False, {}

    def render(self):
        self._maybe("render")
        return np.zeros((4, 4, 3), np.uint8)

    def close(self):
        self._maybe("close")


def deep(n, exc, message):
    if n == 0:
        raise exc(message)
    deep(n - 1, exc, message)


def free_address():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"tcp://127.0.0.1:{port}"


def counts():
    gc.collect()
    return {
        "threads": len(os.listdir("/proc/self/task")),
        "fds": len(os.listdir("/proc/self/fd")),
        "objects": len(gc.get_objects()),
        "client jobs": t._testing.client_jobs_running(),
    }


def expect_failure(call, kind=Exception):
    with pytest.raises(kind):
        call()


@pytest.fixture
def served():
    """Starts a server in this process for one FailingEnv(fail); stops them all at the end."""
    servers = []
    stack = contextlib.ExitStack()

    def start(fail=None):
        server = t.PyEnvServer(FailingEnv(fail), "tcp://127.0.0.1:0")
        server.start()
        servers.append(server)
        return server

    start.stack = stack
    with stack:
        yield start
    for server in servers:
        try:
            server.shutdown()
        except Exception:
            pass


def env_call_fails(served, fail, call):
    client = t.PyEnvClient(served(fail).address())
    if fail != "reset":
        client.reset()
    return lambda: expect_failure(lambda: call(client))


def reconnect_dropped(served):
    address = served().address()

    def round_():
        def refused():
            client = t.PyEnvClient(address)
            client.reset()
            client.step(7)  # the client is dropped with the exception, never closed

        expect_failure(refused, ValueError)

    return round_


def local_run_fails(served, fail):
    address = served("step" if fail == "env" else None).address()

    def predict(obs, ctx):
        if fail == "predict":
            deep(20, KeyError, "predict failed " + "y" * 4000)
        return 1

    model = t.PyModel(predict)
    return lambda: expect_failure(lambda: model.run_local_for_episodes(address, 1, max_episode_steps=2))


def served_predict_fails(served, tmp_path, stack):
    # The "flaky" model fails every other predict, and would log each failure with its
    # traceback to a standard error that nobody reads here: a full pipe would stall it.
    previous = os.environ.get("TOVREL_LOG")
    os.environ["TOVREL_LOG"] = "off"
    try:
        model = stack.enter_context(served_model("flaky", tmp_path))
    finally:
        if previous is None:
            del os.environ["TOVREL_LOG"]
        else:
            os.environ["TOVREL_LOG"] = previous
    client = t.PyModelClient(model.address, served().env_contract, connect_timeout_seconds=30)
    client.reset()

    def round_():
        answers = []
        for _ in range(2):
            try:
                answers.append(client.predict(np.zeros(2, np.float32)))
            except RuntimeError as e:
                answers.append(str(e))
        assert sorted(map(type, answers), key=str) == [int, str], answers

    return round_


def video_writer_fails(tmp_path):
    path = str(tmp_path / "missing" / "video.mp4")

    def round_():
        def write():
            writer = t.PyVideoWriter(path, 16, 16)
            writer.write_frame(bytes(16 * 16 * 3), 16, 16, 3)
            writer.finish()

        expect_failure(write, RuntimeError)

    return round_


PATHS = {
    "served step raises": lambda served, tmp: env_call_fails(served, "step", lambda c: c.step(1)),
    "served reset raises": lambda served, tmp: env_call_fails(served, "reset", lambda c: c.reset()),
    "served render raises": lambda served, tmp: env_call_fails(served, "render", lambda c: c.render()),
    "action refused by the space": lambda served, tmp: env_call_fails(served, None, lambda c: c.step(7)),
    "options refused": lambda served, tmp: env_call_fails(served, None, lambda c: c.reset(options={1: 2})),
    "connect refused": lambda served, tmp: (
        lambda address: lambda: expect_failure(lambda: t.PyEnvClient(address), ConnectionError))(free_address()),
    "handshake refused": lambda served, tmp: (
        lambda address: lambda: expect_failure(lambda: t.PyVectorEnvClient(address)))(served().address()),
    "client dropped after a refused action": lambda served, tmp: reconnect_dropped(served),
    "local run: environment fails": lambda served, tmp: local_run_fails(served, "env"),
    "local run: predict fails": lambda served, tmp: local_run_fails(served, "predict"),
    "served predict raises": lambda served, tmp: served_predict_fails(served, tmp, served.stack),
    "video writer cannot open its file": lambda served, tmp: video_writer_fails(tmp),
}


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
@pytest.mark.parametrize("path", PATHS)
def test_a_repeated_failure_adds_nothing_per_round(path, served, tmp_path):
    round_ = PATHS[path](served, tmp_path)
    for _ in range(WARM_UP):
        round_()
    before = counts()
    for _ in range(ROUNDS):
        round_()
    after = counts()
    grown = {key: after[key] - before[key] for key in before if after[key] - before[key] >= SLACK}
    assert not grown, (path, before, after)
    assert after["client jobs"] == before["client jobs"]


def step_fails(refs):
    env = FailingEnv("step")
    server = t.PyEnvServer(env, "tcp://127.0.0.1:0")
    server.start()
    client = t.PyEnvClient(server.address())
    refs.update(env=env, server=server, client=client, buffer=np.zeros(1 << 20))
    client.reset()
    try:
        client.step(1)
    finally:
        client.close()
        server.shutdown()


def step_fails_with_everything_live(refs):
    env = FailingEnv("step")
    server = t.PyEnvServer(env, "tcp://127.0.0.1:0")
    server.start()
    client = t.PyEnvClient(server.address())
    refs.update(env=env, server=server, client=client)
    client.reset()
    client.step(1)


def local_run_predict_fails(refs):
    env = FailingEnv()
    server = t.PyEnvServer(env, "tcp://127.0.0.1:0")
    server.start()
    buffer = np.zeros(1 << 20)

    def predict(obs, ctx):
        raise RuntimeError(f"predict failed over {buffer.size} values")

    model = t.PyModel(predict)
    refs.update(env=env, server=server, model=model, buffer=buffer)
    model.run_local_for_episodes(server.address(), 1)


def refused_while_handling(refs):
    server = t.PyEnvServer(FailingEnv(), "tcp://127.0.0.1:0")
    server.start()
    client = t.PyEnvClient(server.address())
    refs.update(server=server, client=client)
    try:
        raise KeyError("first")
    except KeyError:
        client.step(7)


def model_client_cannot_connect(refs):
    server = t.PyEnvServer(FailingEnv(), "tcp://127.0.0.1:0")
    refs.update(server=server)
    t.PyModelClient(free_address()[len("tcp://"):], server.env_contract, connect_timeout_seconds=5)


@pytest.mark.parametrize("fails", [step_fails, step_fails_with_everything_live, local_run_predict_fails,
                                   refused_while_handling, model_client_cannot_connect])
def test_a_dropped_exception_keeps_nothing_alive(fails):
    refs = {}
    with pytest.raises(Exception) as caught:
        fails(refs)
    alive = {name: weakref.ref(obj) for name, obj in refs.items()}
    refs.clear()
    gc.collect()
    # Held through the frames of the exception's traceback while the caller keeps it...
    assert any(ref() is not None for ref in alive.values())
    caught = None  # noqa: F841 -- the caller lets go of the exception
    gc.collect()
    # ...and let go with it: no cycle through a native object that the collector cannot see.
    assert [name for name, ref in alive.items() if ref() is not None] == []
