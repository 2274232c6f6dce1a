"""Gymnasium's own environments and the wrappers users put on them, served and run
directly side by side with the same seeds and actions: every endpoint kind must give
what the environment gives, step for step (observations bit for bit as the clients
give them, rewards, flags, infos with their NumPy scalars and arrays, rendered frames),
and a local run of a model drawing random actions must give the episodes of a direct
loop. The table is the catalogue's classic control and toy text environments, MuJoCo
where it is installed, and the observation, action, reward and info wrappers; a few
steps each, enough for the first end of an episode in the short ones."""

from __future__ import annotations

import contextlib
import copy

import gymnasium as gym
import numpy as np
import pytest
from gymnasium import wrappers as W
from gymnasium.vector.utils import concatenate, create_empty_array

import tovrel._tovrel as t
from test_env_gym_parity import assert_same, client_of, expect, expect_batch, meta, strip

# Gymnasium 1.0's vector environments take no autoreset mode.
AutoresetMode = getattr(gym.vector, "AutoresetMode", None)
STEPS = 30
LANES = 2


def mujoco(env_id, **kwargs):
    def make():
        pytest.importorskip("mujoco")
        return gym.make(env_id, **kwargs)
    return make


class NoWallTime(gym.Wrapper):
    """RecordEpisodeStatistics' info without its wall-clock time, which no two runs share."""

    @staticmethod
    def drop(info):
        if "episode" in info:
            info = {**info, "episode": {k: v for k, v in info["episode"].items() if k != "t"}}
        return info

    def reset(self, **kwargs):
        obs, info = self.env.reset(**kwargs)
        return obs, self.drop(info)

    def step(self, action):
        *rest, info = self.env.step(action)
        return (*rest, self.drop(info))


def rendered(env_id, **kwargs):
    def make():
        pytest.importorskip("pygame")  # classic control and toy text draw with it
        return gym.make(env_id, render_mode="rgb_array", **kwargs)
    return make


ENVS = {
    "CartPole-v1": lambda: gym.make("CartPole-v1"),
    "MountainCar-v0": lambda: gym.make("MountainCar-v0"),
    "MountainCarContinuous-v0": lambda: gym.make("MountainCarContinuous-v0"),
    "Pendulum-v1": lambda: gym.make("Pendulum-v1"),
    "Acrobot-v1": lambda: gym.make("Acrobot-v1"),
    "Blackjack-v1": lambda: gym.make("Blackjack-v1"),
    "FrozenLake-v1": lambda: gym.make("FrozenLake-v1"),
    "CliffWalkingSlippery-v1": lambda: gym.make("CliffWalkingSlippery-v1"),
    "Taxi-v4": lambda: gym.make("Taxi-v4"),
    "Hopper-v5": mujoco("Hopper-v5"),
    "Ant-v5": mujoco("Ant-v5"),
    "Reacher-v5": mujoco("Reacher-v5"),
    "TimeLimit": lambda: W.TimeLimit(gym.make("CartPole-v1"), 7),
    "RecordEpisodeStatistics": lambda: NoWallTime(W.RecordEpisodeStatistics(gym.make("CartPole-v1"))),
    "FlattenObservation(Tuple)": lambda: W.FlattenObservation(gym.make("Blackjack-v1")),
    "FlattenObservation(Discrete)": lambda: W.FlattenObservation(gym.make("Taxi-v4")),
    "FrameStackObservation(Box)": lambda: W.FrameStackObservation(gym.make("CartPole-v1"), 4),
    "FrameStackObservation(Discrete)": lambda: W.FrameStackObservation(gym.make("Taxi-v4"), 3),
    "FrameStackObservation(Tuple)": lambda: W.FrameStackObservation(gym.make("Blackjack-v1"), 2),
    "NormalizeObservation": lambda: W.NormalizeObservation(gym.make("Pendulum-v1")),
    "NormalizeReward": lambda: W.NormalizeReward(gym.make("Pendulum-v1")),
    "ClipAction": lambda: W.ClipAction(gym.make("Pendulum-v1")),
    "RescaleAction": lambda: W.RescaleAction(gym.make("MountainCarContinuous-v0"), np.float32(0.0), np.float32(1.0)),
    "TransformReward": lambda: W.TransformReward(gym.make("Pendulum-v1"), lambda r: np.float32(3 * r)),
    "DtypeObservation": lambda: W.DtypeObservation(gym.make("CartPole-v1"), np.float64),
    "ReshapeObservation": lambda: W.ReshapeObservation(gym.make("CartPole-v1"), (2, 2)),
    "AddRenderObservation": lambda: W.AddRenderObservation(rendered("FrozenLake-v1")(), render_only=False),
    "GrayscaleObservation": lambda: W.GrayscaleObservation(W.AddRenderObservation(rendered("CartPole-v1")())),
    "ResizeObservation": lambda: W.ResizeObservation(W.AddRenderObservation(rendered("Acrobot-v1")()), (24, 32)),
}

# Frames as the served side renders them: the same pixels, HWC uint8.
RENDERED = {
    "CartPole-v1": rendered("CartPole-v1"),
    "Pendulum-v1": rendered("Pendulum-v1"),
    "FrozenLake-v1": rendered("FrozenLake-v1"),
    "Taxi-v4": rendered("Taxi-v4"),
    "Blackjack-v1": rendered("Blackjack-v1"),
}


def same_frame(want, got, where):
    assert got is not None, where
    assert_same(np.ascontiguousarray(want, dtype=np.uint8), np.asarray(got), where)


@pytest.mark.parametrize("name", [*ENVS, *(f"render {k}" for k in RENDERED)])
def test_one_lane_endpoint_gives_what_the_environment_gives(name):
    make = RENDERED[name[7:]] if name.startswith("render ") else ENVS[name]
    direct, served = make(), make()
    space, actions = direct.observation_space, direct.action_space
    render = name.startswith("render ")
    with client_of(t.PyEnvServer(served, "tcp://127.0.0.1:0"), t.PyEnvClient) as client:
        obs, info = direct.reset(seed=3)
        got_obs, got_info = client.reset(seeds=[3])
        assert_same(expect(space, obs), got_obs, "reset")
        assert_same(meta(info), strip(got_info), "reset info")
        actions.seed(3)
        for step in range(STEPS):
            action = actions.sample()
            want, got = direct.step(action), client.step(action)
            assert_same(expect(space, want[0]), got[0], f"step {step}")
            assert_same(float(want[1]), got[1], f"step {step} reward")
            assert (got[2], got[3]) == (bool(want[2]), bool(want[3])), f"step {step} flags"
            assert_same(meta(want[4]), strip(got[4]), f"step {step} info")
            if render and step % 10 == 0:
                same_frame(direct.render(), client.render(), f"step {step} frame")
            if want[2] or want[3]:
                assert_same(expect(space, direct.reset(seed=step)[0]), client.reset(seeds=[step])[0])
    direct.close()


@pytest.mark.parametrize("name", [*ENVS, *(f"render {k}" for k in RENDERED)])
def test_lane_endpoint_gives_what_the_environments_give(name):
    make = RENDERED[name[7:]] if name.startswith("render ") else ENVS[name]
    direct = [make() for _ in range(LANES)]
    space, actions = direct[0].observation_space, direct[0].action_space
    render = name.startswith("render ")

    def batch(sp, values):
        return concatenate(sp, values, create_empty_array(sp, LANES))

    with client_of(t.PyEnvServer([make() for _ in range(LANES)], "tcp://127.0.0.1:0"), t.PyVectorEnvClient) as client:
        seeds = [5, 6]
        results = [env.reset(seed=seed) for env, seed in zip(direct, seeds)]
        got_obs, got_info = client.reset(seeds=seeds)
        assert_same(expect_batch(space, batch(space, [r[0] for r in results])), got_obs, "reset")
        assert_same([meta(r[1]) for r in results], got_info["final_info"], "reset infos")
        actions.seed(5)
        for step in range(STEPS):
            chosen = [actions.sample() for _ in range(LANES)]
            want = [env.step(a) for env, a in zip(direct, chosen)]
            got = client.step(batch(actions, chosen))
            assert_same(expect_batch(space, batch(space, [w[0] for w in want])), got[0], f"step {step}")
            assert_same(np.array([float(w[1]) for w in want]), np.asarray(got[1]), f"step {step} rewards")
            assert_same(np.array([bool(w[2]) for w in want]), np.asarray(got[2]), f"step {step} terminated")
            assert_same(np.array([bool(w[3]) for w in want]), np.asarray(got[3]), f"step {step} truncated")
            assert_same([meta(w[4]) for w in want], got[4]["final_info"], f"step {step} infos")
            if render and step % 10 == 0:
                for lane in range(LANES):
                    same_frame(direct[lane].render(), client.render(lane), f"step {step} lane {lane} frame")
            if any(w[2] or w[3] for w in want):
                seeds = [step, step + 100]
                for env, seed in zip(direct, seeds):
                    env.reset(seed=seed)
                client.reset(seeds=seeds)
    for env in direct:
        env.close()


VECTORS = {
    "CartPole-v1": {},
    "Blackjack-v1": {},
    "Taxi-v4": {},
    "Pendulum-v1": {},
    "Hopper-v5": {"mujoco": True},
}


@pytest.mark.parametrize("autoreset", ["NEXT_STEP", "DISABLED"])
@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize("env_id", list(VECTORS))
def test_vector_endpoint_gives_what_make_vec_gives(env_id, kind, autoreset):
    if VECTORS[env_id].get("mujoco"):
        pytest.importorskip("mujoco")
    if AutoresetMode is None:
        pytest.skip("this Gymnasium's vector environments take no autoreset mode")

    def make():
        return gym.make_vec(env_id, num_envs=3, vectorization_mode=kind,
                            vector_kwargs={"autoreset_mode": AutoresetMode[autoreset]})

    direct = make()
    space = direct.single_observation_space
    with client_of(t.PyVectorEnvServer(make(), "tcp://127.0.0.1:0"), t.PyVectorEnvClient) as client:
        obs, info = direct.reset(seed=[1, 2, 3])
        got_obs, got_info = client.reset(seeds=[1, 2, 3])
        assert_same(expect_batch(space, obs), got_obs, "reset")
        assert_same(meta(info), strip(got_info), "reset info")
        direct.action_space.seed(1)
        for step in range(STEPS):
            actions = direct.action_space.sample()
            want, got = direct.step(actions), client.step(actions)
            assert_same(expect_batch(space, want[0]), got[0], f"step {step}")
            assert_same(np.asarray(want[1], np.float64), np.asarray(got[1]), f"step {step} rewards")
            assert_same(np.asarray(want[2]), np.asarray(got[2]), f"step {step} terminated")
            assert_same(np.asarray(want[3]), np.asarray(got[3]), f"step {step} truncated")
            assert_same(meta(want[4]), strip(got[4]), f"step {step} info")
            if autoreset == "DISABLED" and np.logical_or(want[2], want[3]).any():
                seeds = [step, step + 10, step + 20]
                assert_same(expect_batch(space, direct.reset(seed=seeds)[0]), client.reset(seeds=seeds)[0])
    direct.close()


def sampler(action_space, seed):
    space = copy.deepcopy(action_space)
    space.seed(int(seed))
    return space


def direct_episodes(make, seeds, max_steps):
    env = make()
    episodes = []
    for seed in seeds:
        env.reset(seed=seed)
        actions = sampler(env.action_space, seed)
        steps, total = 0, 0.0
        while True:
            _, reward, terminated, truncated, _ = env.step(actions.sample())
            steps += 1
            total += float(reward)
            if terminated or truncated or steps >= max_steps:
                break
        episodes.append((seed, steps, total, bool(terminated), bool(truncated) or not terminated))
    env.close()
    return sorted(episodes)


@pytest.mark.parametrize("lanes", [1, LANES])
@pytest.mark.parametrize("name", [n for n in ENVS if not n.startswith(("NormalizeObservation", "NormalizeReward"))])
def test_local_run_of_random_actions_gives_the_episodes_of_a_direct_loop(name, lanes):
    """The model draws each episode's actions from a generator seeded with that episode's
    seed, so the episodes do not depend on which lane runs them. (The normalising wrappers
    carry statistics from episode to episode, and so depend on the order.)"""
    make = ENVS[name]
    seeds, max_steps = [4, 1, 7], 25
    envs = [make() for _ in range(lanes)]
    action_space = envs[0].action_space
    generators = {}

    def predict(obs, ctx):
        if ctx["episode_id"] not in generators:
            generators[ctx["episode_id"]] = sampler(action_space, ctx["episode_seed"])
        return generators[ctx["episode_id"]].sample()

    with contextlib.ExitStack() as stack:
        server = t.PyEnvServer(envs if lanes > 1 else envs[0], "tcp://127.0.0.1:0")
        server.start()
        stack.callback(server.wait, 30.0)
        stack.callback(server.shutdown)
        report = t.PyModel(predict).run_local_for_episodes(server.address(), len(seeds), seeds=seeds,
                                                           max_episode_steps=max_steps)
    got = sorted((e["seed"], e["steps"], e["reward"], e["terminated"], e["truncated"]) for e in report["episodes"])
    assert got == direct_episodes(make, seeds, max_steps)
