"""A Gymnasium environment served through every kind of endpoint gives, step for
step, what the same environment gives when run directly with the same seeds and
actions: observations bit for bit (dtype and shape included), rewards (NaN,
infinities, -0.0, large integers), flags, infos and the actions the environment
sees. The observation and action space is one Dict holding every space kind.

What the served side gives differently by design is written into `expect`:
MultiBinary values come back as uint8 and MultiDiscrete values as int64 (the
fixed dtypes of those kinds), Discrete values as Python ints, batches of Text as
lists, and infos as the metadata codec returns them (sorted keys, NumPy values
as Python values, tuples as lists)."""

from __future__ import annotations

import contextlib

import gymnasium as gym
import numpy as np
import pytest
from gymnasium import spaces as S
from gymnasium.vector import AsyncVectorEnv, SyncVectorEnv
from gymnasium.vector.utils import concatenate, create_empty_array, create_shared_memory

import tovrel._tovrel as t

# Gymnasium 1.0's vector environments autoreset at the next step only, and take no mode.
AutoresetMode = getattr(gym.vector, "AutoresetMode", None)
LANES = 3
STEPS = 12
REWARDS = [float("nan"), float("inf"), -float("inf"), 2**53 + 1, -0.0, 1e308, np.float32(0.1), True, np.int64(-(2**62))]
FLAGS = [(True, False), (False, True), (True, True)]


def every_kind():
    return S.Dict({
        "box_f32": S.Box(-1.0, 1.0, (3,), np.float32),
        "box_f16": S.Box(-2.0, 2.0, (2, 2), np.float16),
        "box_f64_inf": S.Box(-np.inf, np.inf, (2,), np.float64),
        "box_f64_half": S.Box(np.array([0.0, -np.inf]), np.array([1.0, np.inf]), (2,), np.float64),
        "box_i8": S.Box(-128, 127, (2, 3), np.int8),
        "box_u8": S.Box(0, 255, (2, 2, 3), np.uint8),
        "box_u16": S.Box(0, 65535, (2,), np.uint16),
        "box_i16": S.Box(-5, 5, (2,), np.int16),
        "box_u32": S.Box(0, 2**32 - 1, (2,), np.uint32),
        "box_i32": S.Box(np.array([0, 1]), np.array([5, 5]), (2,), np.int32),
        "box_i64": S.Box(-(2**62), 2**62, (2,), np.int64),
        "box_u64": S.Box(0, 2**62, (2,), np.uint64),
        "box_bool": S.Box(0, 1, (3,), np.bool_),
        "discrete": S.Discrete(5),
        "discrete_start": S.Discrete(4, start=-2),
        "md": S.MultiDiscrete([3, 4, 5]),
        "md_2d": S.MultiDiscrete([[2, 3], [4, 5]]),
        "mb": S.MultiBinary(4),
        "mb_2d": S.MultiBinary([2, 3]),
        "text": S.Text(6, min_length=2, charset="abc\u00e9"),
        "tuple": S.Tuple((S.Discrete(2, start=1),
                          S.Dict({"q": S.MultiDiscrete([2, 2]), "p": S.Box(-1.0, 1.0, (1,), np.float64)}),
                          S.Text(3))),
    })


class KitchenEnv(gym.Env):
    """Observations sampled from its space, seeded by reset; episodes of 2 to 4 steps."""

    def __init__(self):
        self.observation_space = every_kind()
        self.action_space = every_kind()
        self.k = 0
        self.episode = 0
        self.seen = []

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.observation_space.seed(int(self.np_random.integers(0, 2**31)))
        self.k = 0
        self.episode += 1
        info = {"seed": seed, "options": options, "arr": np.arange(3, dtype=np.int16), "f32": np.float32(1.5),
                "nested": {"x": [1, (2, "s")], "b": b"\x00\xff"}, "neg0": -0.0, "nan": float("nan")}
        return self.observation_space.sample(), info

    def step(self, action):
        self.seen.append(action)
        i = self.k
        self.k += 1
        reward = REWARDS[(i + self.episode) % len(REWARDS)]
        length = 2 + self.episode % 3
        terminated, truncated = FLAGS[self.episode % len(FLAGS)] if self.k >= length else (False, False)
        info = {"k": i, "flag": bool(i % 2), "half": np.float16(0.1), "u": i * 1.5}
        return self.observation_space.sample(), reward, terminated, truncated, info


def expect(space, value):
    """One lane's value as the clients give it."""
    if isinstance(space, S.Dict):
        return {k: expect(space[k], value[k]) for k in space.spaces}
    if isinstance(space, S.Tuple):
        return tuple(expect(s, v) for s, v in zip(space, value))
    if isinstance(space, S.Discrete):
        return int(value)
    if isinstance(space, S.Text):
        return str(value)
    dtype = {S.MultiBinary: np.uint8, S.MultiDiscrete: np.int64}.get(type(space), space.dtype)
    return np.asarray(value).astype(dtype)


def expect_batch(space, value):
    """A batch of lanes as the vector client gives it."""
    if isinstance(space, S.Dict):
        return {k: expect_batch(space[k], value[k]) for k in space.spaces}
    if isinstance(space, S.Tuple):
        return tuple(expect_batch(s, v) for s, v in zip(space, value))
    if isinstance(space, S.Text):
        return [str(v) for v in value]
    dtype = {S.MultiBinary: np.uint8, S.MultiDiscrete: np.int64, S.Discrete: np.int64}.get(type(space), space.dtype)
    return np.asarray(value).astype(dtype)


def meta(value):
    """An info value as the metadata codec gives it back."""
    for unwrap in ("_asdict", "tolist", "item"):
        if hasattr(value, unwrap):
            value = getattr(value, unwrap)()
            break
    if isinstance(value, dict):
        return {k: meta(value[k]) for k in sorted(value, key=str.encode)}
    if isinstance(value, (list, tuple)):
        return [meta(v) for v in value]
    return value


def assert_same(want, got, path="$"):
    if isinstance(got, t.Tensor):
        got = np.asarray(got)
    if isinstance(want, np.ndarray):
        got = np.asarray(got) if not isinstance(got, np.ndarray) else got
        assert (got.dtype, got.shape) == (want.dtype, want.shape), path
        assert got.tobytes() == want.tobytes(), f"{path}: {got} != {want}"
        return
    assert type(got) is type(want), f"{path}: {type(got).__name__} != {type(want).__name__}"
    if isinstance(want, dict):
        assert list(got) == list(want), path
        for k in want:
            assert_same(want[k], got[k], f"{path}.{k}")
    elif isinstance(want, (list, tuple)):
        assert len(got) == len(want), path
        for i, (w, g) in enumerate(zip(want, got)):
            assert_same(w, g, f"{path}[{i}]")
    elif isinstance(want, float):
        assert np.float64(got).tobytes() == np.float64(want).tobytes(), f"{path}: {got!r} != {want!r}"
    else:
        assert got == want, f"{path}: {got!r} != {want!r}"


def strip(info, *keys):
    info = dict(info)
    for key in ("episode_ids", "completed_episodes", *keys):
        info.pop(key, None)
    return info


@contextlib.contextmanager
def client_of(server, client_class):
    server.start()
    client = None
    try:
        client = client_class(server.address(), request_timeout_seconds=30.0)
        yield client
    finally:
        if client is not None:
            client.close()
        server.shutdown()
        server.wait(30.0)


def test_one_lane_endpoint_matches_the_environment_run_directly():
    direct, served = KitchenEnv(), KitchenEnv()
    space = every_kind()
    with client_of(t.PyEnvServer(served, "tcp://127.0.0.1:0"), t.PyEnvClient) as client:
        assert repr(client.observation_space()["tuple"][1]) == repr(space["tuple"][1])
        obs, info = direct.reset(seed=11, options={"a": (1, 2)})
        got_obs, got_info = client.reset(seeds=[11], options={"a": (1, 2)})
        assert_same(expect(space, obs), got_obs)
        assert_same(meta(info), strip(got_info))
        space.seed(5)
        ended = 0
        for step in range(STEPS):
            action = space.sample()
            want = direct.step(action)
            got = client.step(action)
            assert_same(expect(space, direct.seen[-1]), expect(space, served.seen[-1]), f"step {step} action")
            assert_same(expect(space, want[0]), got[0], f"step {step} obs")
            assert_same(float(want[1]), got[1], f"step {step} reward")
            assert (got[2], got[3]) == (want[2], want[3])
            assert_same(meta(want[4]), strip(got[4]), f"step {step} info")
            if want[2] or want[3]:
                ended += 1
                assert got[4]["completed_episodes"] == 1
                direct.reset(seed=step)
                client.reset(seeds=[step])
        assert ended >= 3


def shares_float16():
    """Whether Gymnasium's shared memory takes a float16 Box (not before 1.4)."""
    try:
        create_shared_memory(S.Box(-1.0, 1.0, (1,), np.float16), 1)
    except TypeError:
        return False
    return True


def make_vector(mode):
    kind, autoreset = mode.split("-")
    vector_class = SyncVectorEnv if kind == "sync" else AsyncVectorEnv
    # Where the shared memory takes no float16 Box, the async workers send their observations.
    kwargs = {"shared_memory": False} if vector_class is AsyncVectorEnv and not shares_float16() else {}
    if AutoresetMode is None:
        if autoreset != "next":
            pytest.skip(f"gymnasium {gym.__version__} has no autoreset mode but the next step's")
    else:
        kwargs["autoreset_mode"] = AutoresetMode.NEXT_STEP if autoreset == "next" else AutoresetMode.DISABLED
    return vector_class([KitchenEnv for _ in range(LANES)], **kwargs)


@pytest.mark.parametrize("mode", ["sync-next", "async-next", "sync-disabled", "async-disabled"])
def test_vector_endpoint_matches_the_gymnasium_vector_env_run_directly(mode):
    direct = make_vector(mode)
    space = every_kind()
    with client_of(t.PyVectorEnvServer(make_vector(mode), "tcp://127.0.0.1:0"), t.PyVectorEnvClient) as client:
        obs, info = direct.reset(seed=[11, 12, 13], options={"a": 1})
        got_obs, got_info = client.reset(seeds=[11, 12, 13], options={"a": 1})
        assert_same(expect_batch(space, obs), got_obs)
        assert_same(meta(info), strip(got_info))
        space.seed(5)
        ended = 0
        for step in range(STEPS):
            batch = concatenate(space, [space.sample() for _ in range(LANES)], create_empty_array(space, LANES))
            want = direct.step(batch)
            got = client.step(batch)
            assert_same(expect_batch(space, want[0]), got[0], f"step {step} obs")
            assert_same(np.asarray(want[1], np.float64), got[1], f"step {step} rewards")
            assert_same(np.asarray(want[2]), got[2], f"step {step} terminated")
            assert_same(np.asarray(want[3]), got[3], f"step {step} truncated")
            assert_same(meta(want[4]), strip(got[4]), f"step {step} info")
            done = np.logical_or(want[2], want[3])
            assert got[4]["completed_episodes"] == int(done.sum())
            if done.any():
                ended += 1
                if mode.endswith("disabled"):
                    seeds = [step, step + 100, step + 200]
                    obs, info = direct.reset(seed=seeds)
                    got_obs, got_info = client.reset(seeds=seeds)
                    assert_same(expect_batch(space, obs), got_obs, f"reset after step {step}")
                    assert_same(meta(info), strip(got_info))
        assert ended >= 3
    direct.close()


def test_lane_endpoint_matches_the_environments_run_directly():
    direct = [KitchenEnv() for _ in range(LANES)]
    served = [KitchenEnv() for _ in range(LANES)]
    space = every_kind()

    def batch_of(values):
        return concatenate(space, values, create_empty_array(space, LANES))

    with client_of(t.PyEnvServer(served, "tcp://127.0.0.1:0"), t.PyVectorEnvClient) as client:
        seeds = [11, 12, 13]
        results = [env.reset(seed=seed) for env, seed in zip(direct, seeds)]
        got_obs, got_info = client.reset(seeds=seeds)
        assert_same(expect_batch(space, batch_of([r[0] for r in results])), got_obs)
        assert_same([meta(r[1]) for r in results], got_info["final_info"])
        space.seed(5)
        ended = 0
        for step in range(STEPS):
            actions = [space.sample() for _ in range(LANES)]
            want = [env.step(action) for env, action in zip(direct, actions)]
            got = client.step(batch_of(actions))
            for lane in range(LANES):
                assert_same(expect(space, direct[lane].seen[-1]), expect(space, served[lane].seen[-1]))
            assert_same(expect_batch(space, batch_of([w[0] for w in want])), got[0], f"step {step} obs")
            assert_same(np.array([float(w[1]) for w in want]), got[1], f"step {step} rewards")
            assert_same(np.array([w[2] for w in want]), got[2])
            assert_same(np.array([w[3] for w in want]), got[3])
            done = [bool(w[2] or w[3]) for w in want]
            assert_same([meta(w[4]) for w in want], got[4]["final_info"], f"step {step} infos")
            assert got[4]["_final_info"] == done
            assert got[4]["completed_episodes"] == sum(done)
            if any(done):
                ended += 1
                seeds = [step, step + 100, step + 200]
                for env, seed in zip(direct, seeds):
                    env.reset(seed=seed)
                client.reset(seeds=seeds)
        assert ended >= 3


class Scored(gym.Env):
    """Episodes whose length, end flag and rewards follow from the reset seed and the actions."""

    observation_space = S.Box(-1.0, 1.0, (3,), np.float32)
    action_space = S.Discrete(2)

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.n = int(self.np_random.integers(1, 7))
        self.k = 0
        return self.np_random.uniform(-1, 1, 3).astype(np.float32), {}

    def step(self, action):
        self.k += 1
        reward = [2**53 + 1, -0.5, 1e17, 7, 0.1][self.k % 5] * (1 + action)
        end = self.k >= self.n
        obs = self.np_random.uniform(-1, 1, 3).astype(np.float32)
        return obs, reward, end and self.n % 2 == 0, end and self.n % 2 == 1, {}


def policy(obs, ctx=None):
    return int(np.asarray(obs).ravel()[2] > 0)


def direct_episodes(seeds, max_steps):
    env = Scored()
    episodes = []
    for seed in seeds:
        obs, _ = env.reset(seed=seed)
        steps, total = 0, 0.0
        while True:
            obs, reward, terminated, truncated, _ = env.step(policy(obs))
            steps += 1
            total += float(reward)
            if terminated or truncated or steps >= max_steps:
                break
        # A cut by the step limit counts as truncation unless the episode terminated on that step.
        episodes.append((seed, steps, total, terminated, truncated or not terminated))
    return sorted(episodes)


@pytest.mark.parametrize("lanes", [1, 3])
@pytest.mark.parametrize("max_steps", [None, 2])
def test_local_run_records_match_a_direct_loop(lanes, max_steps):
    seeds = [3, 1, 4, 1, 5, 9, 2]
    envs = [Scored() for _ in range(lanes)]
    server = t.PyEnvServer(envs if lanes > 1 else envs[0], "tcp://127.0.0.1:0")
    server.start()
    try:
        report = t.PyModel(policy).run_local_for_episodes(server.address(), len(seeds), seeds=seeds,
                                                          max_episode_steps=max_steps)
    finally:
        server.shutdown()
        server.wait(30.0)
    got = sorted((e["seed"], e["steps"], e["reward"], e["terminated"], e["truncated"]) for e in report["episodes"])
    assert got == direct_episodes(seeds, max_steps or 10**6)
