"""Environments and server helpers shared by the environment-client tests."""

from __future__ import annotations

import contextlib
import threading
import time

import gymnasium as gym
import numpy as np


class SlowEnv(gym.Env):
    """A small Box/Discrete environment whose step can be made slow.

    `delay` is read at every step, `reset_delay` at every reset; `entered`
    is set when a step starts. It
    renders a small RGB frame, or nothing when `frame` is None; reset copies
    its options into the info. It refuses a "reset_mask" option, which
    reaches it from gymnasium 1.0's vector environments (they hand every
    option to each environment), as later vector environments refuse one
    that is no array, before they change anything.
    """

    metadata = {"render_modes": ["rgb_array"]}

    def __init__(self, delay: float = 0.0, frame: np.ndarray | None = None, episode_steps: int = 1000):
        # A dict of its own: Gymnasium 1.1 to 1.3's vector environments write their autoreset
        # mode into their first environment's metadata, which would make every SlowEnv made
        # after a vector of them declare NEXT_STEP.
        self.metadata = dict(type(self).metadata)
        self.observation_space = gym.spaces.Box(-10.0, 10.0, shape=(3,), dtype=np.float32)
        self.action_space = gym.spaces.Discrete(2)
        self.render_mode = "rgb_array"
        self.delay = delay
        self.reset_delay = 0.0
        self.frame = frame
        self.episode_steps = episode_steps
        self.entered = threading.Event()
        self.t = 0
        self.value = 0.0

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        if options and "reset_mask" in options:
            raise TypeError("reset_mask is an option of gymnasium's vector environments from 1.1 on")
        if self.reset_delay:
            time.sleep(self.reset_delay)
        self.t = 0
        self.value = float(self.np_random.uniform(-1.0, 1.0))
        info = {"options": dict(options)} if options else {}
        return self._obs(), info

    def step(self, action):
        self.entered.set()
        if self.delay:
            time.sleep(self.delay)
        self.t += 1
        self.value += 1.0 if int(action) == 1 else -1.0
        terminated = abs(self.value) >= 5.0
        truncated = self.t >= self.episode_steps
        return self._obs(), 1.0, terminated, truncated, {}

    def render(self):
        return self.frame

    def _obs(self):
        return np.array([self.value, float(self.t), -self.value], dtype=np.float32)


def vector_of(make, n: int):
    return gym.vector.SyncVectorEnv([make for _ in range(n)])


@contextlib.contextmanager
def serving(server):
    """Starts `server` in the background and stops it at the end."""
    server.start()
    try:
        yield server.address()
    finally:
        server.shutdown()
        server.wait(10.0)
