"""The step path seen from Python: a session driven on the environment's own
thread still frees the endpoint when its client dies, a bounded drain
does not wait for a step in progress, and every lane's environment is called
from one thread of its own, whatever the other lanes do."""

from __future__ import annotations

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import tovrel._tovrel as t
from envclient_helpers import SlowEnv

HERE = pathlib.Path(__file__).resolve().parent

STEPPING_CLIENT = textwrap.dedent(
    """
    import sys
    import tovrel._tovrel as t
    client = t.PyEnvClient(sys.argv[1])
    client.reset(seeds=[1])
    print("stepping", flush=True)
    client.step(0)
    print("completed", flush=True)
    """
)


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE), env.get("PYTHONPATH", "")])
    return env


class CountingEnv(SlowEnv):
    """Counts the steps it finished."""

    def __init__(self, delay):
        super().__init__(delay=delay)
        self.finished = 0
        self.done = threading.Event()

    def step(self, action):
        out = super().step(action)
        self.finished += 1
        self.done.set()
        return out


def test_a_client_killed_mid_step_frees_the_session_once_the_step_ends():
    env = CountingEnv(delay=1.0)
    server = t.PyEnvServer(env, "tcp://127.0.0.1:0")
    server.start()
    try:
        client = subprocess.Popen([sys.executable, "-c", STEPPING_CLIENT, server.address()], stdout=subprocess.PIPE,
                                  text=True, env=child_env())
        try:
            assert client.stdout.readline().strip() == "stepping"
            assert env.entered.wait(10.0)
            client.send_signal(signal.SIGKILL)
            client.wait(10)
        finally:
            if client.poll() is None:
                client.kill()
                client.wait()
        assert env.done.wait(10.0)
        env.delay = 0.0
        # The next client is admitted: nothing queued behind the killed step ran.
        nxt = t.PyEnvClient(server.address())
        for _ in range(100):
            try:
                nxt.reset(seeds=[2])
                break
            except ConnectionError:
                env.done.wait(0.05)  # the old session is still ending
        obs, *_ = nxt.step(1)
        assert obs.shape == (3,)
        assert env.finished == 2
        nxt.close()
    finally:
        server.shutdown()
        assert server.wait(10.0)


def test_a_bounded_drain_does_not_wait_for_a_step_in_progress():
    env = CountingEnv(delay=3.0)
    server = t.PyEnvServer(env, "tcp://127.0.0.1:0", options=t.ServeOptions(drain_timeout_seconds=0.2,
                                                                             close_timeout_seconds=0.2))
    server.start()
    client = t.PyEnvClient(server.address())
    client.reset(seeds=[1])
    env.entered.clear()
    worker = threading.Thread(target=lambda: _step_ignoring_errors(client))
    worker.start()
    try:
        assert env.entered.wait(10.0)
        # Serving ends after the drain; the close that follows is bounded too
        # and reports that the environment was still busy.
        with pytest.raises(RuntimeError, match="^serve failed: close timed out after 200ms$"):
            server.shutdown()
            server.wait(10.0)
        assert not env.done.is_set(), "serving ended while the step was still running"
    finally:
        worker.join(20.0)
    assert env.done.wait(10.0)


def _step_ignoring_errors(client):
    try:
        client.step(0)
    except (ConnectionError, TimeoutError, RuntimeError):
        pass


class ThreadRecordingEnv(SlowEnv):
    """Records the thread of every call it receives."""

    def __init__(self, delay=0.0):
        super().__init__(delay=delay, frame=np.zeros((2, 2, 3), np.uint8))
        self.threads = set()
        self.calls = 0

    def _record(self):
        self.threads.add(threading.get_ident())
        self.calls += 1

    def reset(self, *, seed=None, options=None):
        self._record()
        return super().reset(seed=seed, options=options)

    def step(self, action):
        self._record()
        return super().step(action)

    def render(self):
        self._record()
        return super().render()

    def close(self):
        self._record()
        return super().close()


def stepped(envs, steps, render=False):
    """Serves the environments as lanes, steps them all `steps` times
    (rendering every lane after each step when asked) and closes them;
    returns the seconds each whole step took."""
    server = t.PyEnvServer(envs, "tcp://127.0.0.1:0")
    server.start()
    took = []
    try:
        client = t.PyVectorEnvClient(server.address())
        client.reset(seeds=list(range(len(envs))))
        for _ in range(steps):
            start = time.monotonic()
            client.step(np.zeros(len(envs), dtype=np.int64))
            took.append(time.monotonic() - start)
            if render:
                for lane in range(len(envs)):
                    client.render(lane)
        client.close()
    finally:
        server.shutdown()
    return took


def test_every_environment_is_called_from_one_thread_of_its_own():
    envs = [ThreadRecordingEnv() for _ in range(4)]
    # One lane's steps take 30 ms: the others' calls wait for nothing.
    envs[1].delay = 0.03
    stepped(envs, 12, render=True)
    # reset, 12 steps, 12 renders and the close each
    assert all(env.calls >= 26 for env in envs), [env.calls for env in envs]
    assert [len(env.threads) for env in envs] == [1] * 4
    ran_on = set().union(*(env.threads for env in envs))
    assert len(ran_on) == 4
    assert threading.get_ident() not in ran_on


def test_lanes_whose_steps_wait_with_the_interpreter_lock_released_overlap():
    envs = [ThreadRecordingEnv(delay=0.4) for _ in range(3)]
    took = stepped(envs, 2)
    # Three 0.4 s sleeps side by side; one after the other would take 1.2 s.
    assert all(seconds < 0.8 for seconds in took), took
    assert len(set().union(*(env.threads for env in envs))) == 3
