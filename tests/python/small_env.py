"""The small environment the serving tests' child scripts run: a Box(-1, 1, (2,))
float32 observation of zeros, a Discrete(2) action, a reward of 0.0, never done,
and a close that does nothing. A script subclasses it to act in its step or close.

A child script reaches this module through `script(body)`, which puts this folder
on the child's sys.path in front of the body."""

from __future__ import annotations

import pathlib
import textwrap

import gymnasium as gym
import numpy as np

HERE = pathlib.Path(__file__).resolve().parent


class SmallEnv:
    observation_space = gym.spaces.Box(-1.0, 1.0, (2,), np.float32)
    action_space = gym.spaces.Discrete(2)

    def reset(self, seed=None, options=None):
        return np.zeros(2, np.float32), {}

    def step(self, action):
        return np.zeros(2, np.float32), 0.0, False, False, {}

    def close(self):
        pass


class SmallGymEnv(SmallEnv, gym.Env):
    """The same environment as a gymnasium.Env (its metadata, render mode and spec)."""


def script(body: str) -> str:
    """The child script `body` (dedented) that can import this module."""
    return f"import sys; sys.path.insert(0, {str(HERE)!r})\n" + textwrap.dedent(body)
