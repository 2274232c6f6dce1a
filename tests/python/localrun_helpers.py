"""Environments served in a child process for the local-run tests.

    python localrun_helpers.py KIND LANES [EPISODE_STEPS]

serves KIND ("lanes": PyEnvServer over LANES CountingEnv lanes, DISABLED
autoreset; "vector": PyVectorEnvServer over a NEXT_STEP SyncVectorEnv;
"raising": PyEnvServer over one lane whose step raises; "camera": PyEnvServer
over LANES CameraEnv lanes), prints the address and serves until SIGTERM or
SIGINT.
"""

from __future__ import annotations

import contextlib
import os
import pathlib
import signal
import subprocess
import sys

import gymnasium as gym
import numpy as np

HERE = pathlib.Path(__file__).resolve().parent


class CountingEnv(gym.Env):
    """Observation [seed of the episode, step]; reward 1.0 per step; the
    episode terminates after `episode_steps` steps."""

    metadata = {"render_modes": []}

    def __init__(self, episode_steps: int = 3):
        self.observation_space = gym.spaces.Box(-1e9, 1e9, shape=(2,), dtype=np.float64)
        self.action_space = gym.spaces.Discrete(2)
        self.episode_steps = episode_steps
        self.seed_value = -1.0
        self.t = 0

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.seed_value = -1.0 if seed is None else float(seed)
        self.t = 0
        return self._obs(), {}

    def step(self, action):
        self.t += 1
        return self._obs(), 1.0, self.t >= self.episode_steps, False, {}

    def _obs(self):
        return np.array([self.seed_value, float(self.t)], dtype=np.float64)


class CameraEnv(gym.Env):
    """A 2 x 2 grey camera whose pixels hold the step number; the reward of a step is
    the action it was given, so a run's reward is the sum of the applied actions."""

    metadata = {"render_modes": []}

    def __init__(self, episode_steps: int = 3):
        self.observation_space = gym.spaces.Dict({"cam": gym.spaces.Box(0, 255, (2, 2, 1), np.uint8)})
        self.action_space = gym.spaces.Box(-1, 1, (1,), np.float32)
        self.episode_steps = episode_steps
        self.t = 0

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.t = 0
        return self._obs(), {}

    def step(self, action):
        self.t += 1
        return self._obs(), float(np.asarray(action)[0]), self.t >= self.episode_steps, False, {}

    def _obs(self):
        return {"cam": np.full((2, 2, 1), self.t, np.uint8)}


class RaisingEnv(CountingEnv):
    def step(self, action):
        raise RuntimeError("the simulator broke")


def serve(kind: str, lanes: int, episode_steps: int) -> None:
    import tovrel._tovrel as t

    if kind == "lanes":
        server = t.PyEnvServer([CountingEnv(episode_steps) for _ in range(lanes)], "tcp://127.0.0.1:0")
    elif kind == "vector":
        env = gym.vector.SyncVectorEnv([lambda: CountingEnv(episode_steps) for _ in range(lanes)])
        server = t.PyVectorEnvServer(env, "tcp://127.0.0.1:0")
    elif kind == "camera":
        server = t.PyEnvServer([CameraEnv(episode_steps) for _ in range(lanes)], "tcp://127.0.0.1:0")
    elif kind == "raising":
        server = t.PyEnvServer(RaisingEnv(episode_steps), "tcp://127.0.0.1:0")
    else:
        raise SystemExit(f"unknown kind {kind}")
    print(server.address(), flush=True)
    server.serve()


def child_env() -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE), env.get("PYTHONPATH", "")])
    return env


@contextlib.contextmanager
def served(kind: str, lanes: int = 1, episode_steps: int = 3):
    """An environment server in a child process; yields its address."""
    child = subprocess.Popen([sys.executable, str(HERE / "localrun_helpers.py"), kind, str(lanes), str(episode_steps)],
                             stdout=subprocess.PIPE, text=True, env=child_env())
    try:
        address = child.stdout.readline().strip()
        assert address.startswith("tcp://"), address
        yield address
    finally:
        if child.poll() is None:
            child.send_signal(signal.SIGTERM)
        try:
            child.wait(10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


if __name__ == "__main__":
    serve(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 3)
