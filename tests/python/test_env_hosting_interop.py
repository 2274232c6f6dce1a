"""Python environments served by PyEnvServer and PyVectorEnvServer in this
process, driven by Python's grpcio (stubs generated from the project's .proto
files) from a child process: the handshake's contract and peer information,
resets with per-lane seeds and options, steps with 5-value and legacy 4-value
results, terminated and truncated episodes with their metadata, autoreset
modes, conformance warnings, PNG frames, errors (complex observations for a
float Box among them), lane requests sent back to back and remote shutdown."""
import base64
import copy
import threading

import gymnasium as gym
import numpy as np
import pytest

import tovrel._tovrel as m
from envhost_support import (
    decode_leaf,
    decode_png,
    leaf,
    meta_map,
    to_meta_map,
)

pytest.importorskip("grpc_tools")


@pytest.fixture
def served():
    """Starts servers in the background; shuts them down after the test."""
    servers = []

    def start(server):
        server.start()
        servers.append(server)
        return server

    yield start
    for s in servers:
        s.shutdown()


def step_action(*actions, dtype=np.int64):
    return {"action": {"leaves": [leaf(np.array(actions, dtype=dtype))]}}


def masks(step):
    return [bool(b) for b in base64.b64decode(step.get("terminated_mask", ""))], [
        bool(b) for b in base64.b64decode(step.get("truncated_mask", ""))
    ]


# ---- environments


class GridEnv(gym.Env):
    """A 4 x 4 grid: Dict observations, rgb_array frames, five-value steps."""

    metadata = {"render_modes": ["rgb_array"], "render_fps": 4}

    def __init__(self, render_mode="rgb_array"):
        self.observation_space = gym.spaces.Dict(
            {"agent": gym.spaces.Box(0, 3, (2,), np.int64), "steps": gym.spaces.Discrete(100)}
        )
        self.action_space = gym.spaces.Discrete(4)
        self.render_mode = render_mode
        self.resets = []
        self.closed = 0

    def _obs(self):
        return {"agent": self.pos.copy(), "steps": self.steps}

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.resets.append((seed, options))
        start = (options or {}).get("start", [0, 0])
        self.pos = np.array(start, dtype=np.int64)
        self.steps = 0
        return self._obs(), {"seeded": seed is not None}

    def step(self, action):
        move = [(0, 1), (1, 0), (0, -1), (-1, 0)][int(action)]
        self.pos = np.clip(self.pos + move, 0, 3)
        self.steps += 1
        done = bool((self.pos == 3).all())
        return self._obs(), 1.0 if done else -0.1, done, False, {"pos_sum": int(self.pos.sum())}

    def render(self):
        frame = np.zeros((4, 4, 3), dtype=np.uint8)
        frame[..., 2] = 40
        frame[self.pos[1], self.pos[0]] = (255, 128, 0)
        return frame

    def close(self):
        self.closed += 1


class LegacyEnv:
    """Old Gym API: reset returns only the observation, step returns four
    values; the third step is cut by a time limit."""

    def __init__(self):
        self.observation_space = gym.spaces.Box(-10.0, 10.0, (3,), np.float32)
        self.action_space = gym.spaces.Box(-1.0, 1.0, (3,), np.float32)
        self.metadata = {}
        self.state = np.zeros(3, np.float32)
        self.t = 0

    def reset(self, seed=None):
        self.t = 0
        self.state = np.full(3, float(seed or 0), np.float32)
        return self.state.copy()

    def step(self, action):
        self.t += 1
        self.state = self.state + np.asarray(action, np.float32)
        done = self.t >= 3
        info = {"TimeLimit.truncated": True} if done else {}
        return self.state.copy(), 0.5, done, info

    def close(self):
        pass


# ---- lanes of CartPole


def own_metadata(env):
    """`env` with a metadata dict of its own, without the autoreset mode that Gymnasium 1.1 to
    1.3's vector environments write into their first environment's, usually its class's."""
    env.unwrapped.metadata = {k: v for k, v in env.unwrapped.metadata.items() if k != "autoreset_mode"}
    return env


def test_cartpole_lanes_handshake_resets_steps_and_episodes(client, served):
    m._set_python_peer_info(language="python", language_version="3.11.7", framework_versions={"gymnasium": gym.__version__})
    server = served(m.PyEnvServer([own_metadata(gym.make("CartPole-v1", render_mode="rgb_array")) for _ in range(2)]))
    client.connect(server.address())
    hs = client.call("handshake")
    assert hs["base"]["compatible"] is True
    peer = hs["base"]["peer_info"]
    assert peer["component"] == "tovrel-env"
    assert (peer["language"], peer["language_version"]) == ("python", "3.11.7")
    assert peer["framework_versions"] == {"gymnasium": gym.__version__}
    contract = hs["env_contract"]
    assert contract["num_envs"] == 2 and contract["render_mode"] == "rgb_array"
    assert contract["spec"]["id"] == "CartPole-v1"
    assert contract.get("autoreset_mode") == "AUTORESET_MODE_DISABLED"
    assert "observation_space" in contract["spec"] and "action_space" in contract["spec"]

    # A later call replaces the whole override: the language is the default again.
    m._set_python_peer_info(os="plan9")
    peer = client.call("handshake")["base"]["peer_info"]
    assert peer["os"] == "plan9" and peer.get("language", "") != "python"
    m._set_python_peer_info()

    local = [gym.make("CartPole-v1") for _ in range(2)]
    expected = np.stack([local[0].reset(seed=11)[0], local[1].reset(seed=12)[0]])
    client.join()
    r = client.send("r1", reset={"seeds": ["11", "12"], "episode_ids": ["ep-a", "ep-b"]})
    assert np.array_equal(decode_leaf(r["reset"]["observation"]["leaves"][0], np.float32, (2, 4)), expected)
    assert int(r["user_ns"]) > 0

    # Steps run both lanes; lane 0 always pushes left, lane 1 always right.
    completed, steps = [], 0
    while not completed:
        steps += 1
        r = client.send(f"s{steps}", step=step_action(0, 1))
        exp = [local[0].step(0), local[1].step(1)]
        obs = decode_leaf(r["step"]["observation"]["leaves"][0], np.float32, (2, 4))
        assert np.array_equal(obs, np.stack([e[0] for e in exp]))
        assert r["step"]["rewards"] == [1.0, 1.0]
        terminated, truncated = masks(r["step"])
        assert terminated == [e[2] for e in exp] and truncated == [False, False]
        completed = r["step"].get("completed_episodes", [])
        assert steps < 100
    assert len(completed) >= 1
    ep = completed[0]
    lane = ep.get("env_index", 0)
    assert ep["episode_id"] == ["ep-a", "ep-b"][lane]
    assert int(ep["seed"]) == [11, 12][lane]
    assert int(ep["step_count"]) == steps
    assert ep["cumulative_reward"] == float(steps)
    assert ep["terminated"] is True and not ep.get("truncated", False)

    # A reset of lane 1 alone, with its own seed.
    r = client.send("r2", reset={"seeds": ["7"], "env_indices": [1]})
    assert np.array_equal(decode_leaf(r["reset"]["observation"]["leaves"][0], np.float32, (1, 4)),
                          gym.make("CartPole-v1").reset(seed=7)[0][None])

    # CartPole without pygame cannot draw: the render fails with the exception.
    r = client.send("r3", render={"env_indices": [1]})
    assert r["error"]["code"] == "ENV_ERROR_CODE_INTERNAL"
    assert r["error"]["message"].startswith("render failed: DependencyNotInstalled: ")
    client.leave()


# ---- lane requests sent back to back


class GatedLaneEnv(gym.Env):
    """A lane whose steps and resets count calls. The "waiter" lane holds its
    calls after the first until the gate opens (or GATE_LIMIT passes); the
    "opener" lane opens the gate when a reset asks it to (option "release")."""

    observation_space = gym.spaces.Box(-1e6, 1e6, (1,), np.float32)
    action_space = gym.spaces.Discrete(2)  # 1 ends the episode
    GATE_LIMIT = 1.0

    def __init__(self, role, gate):
        self.role, self.gate, self.calls = role, gate, 0

    def _enter(self, options=None):
        self.calls += 1
        if self.role == "opener" and (options or {}).get("release"):
            self.gate.set()
        if self.role == "waiter" and self.calls > 1:
            self.gate.wait(self.GATE_LIMIT)
        return np.array([self.calls], np.float32)

    def reset(self, *, seed=None, options=None):
        return self._enter(options), {}

    def step(self, action):
        return self._enter(), 1.0, bool(action), False, {}


def lane_step(lanes, actions):
    return {"step": {"env_indices": lanes, **step_action(*actions)}}


def lane_reset(lanes, ids, release=False):
    reset = {"env_indices": lanes, "episode_ids": ids}
    if release:
        reset["options"] = to_meta_map({"release": True})
    return {"reset": reset}


def episodes(answer):
    """What an answer says about episodes, without the timestamps."""
    kind = next(k for k in ("reset", "step", "close", "error") if k in answer)
    records = answer.get(kind, {}).get("completed_episodes" if kind == "step" else "final_episodes", [])
    return kind, [
        (e.get("episode_id"), e.get("env_index", 0), int(e.get("step_count", 0)), e.get("terminated", False),
         e.get("truncated", False), e.get("cumulative_reward", 0.0))
        for e in records
    ]


# Requests on lanes 1 and 2 of three, after a full reset with ids a0, a1, a2;
# the first names both lanes (lane 2 is the waiter), the next ones lane 1 (the
# opener), the last of them opening the gate. Lane 0 stays out: the session's
# driver runs its jobs itself.
PIPELINED_LANE_CASES = {
    "a reset after a step that ended the episode": [
        lane_step([1, 2], (1, 0)), lane_reset([1], ["b1"]), lane_reset([1], ["z1"], release=True)],
    "a step after a step of both lanes": [
        lane_step([1, 2], (0, 0)), lane_step([1], (1,)), lane_reset([1], ["z1"], release=True)],
    "a step after a reset of both lanes": [
        lane_reset([1, 2], ["c1", "c2"]), lane_step([1], (1,)), lane_reset([1], ["z1"], release=True)],
}


@pytest.mark.parametrize("case", PIPELINED_LANE_CASES)
def test_lane_requests_sent_back_to_back_count_episodes_in_request_order(client, served, case):
    # A lane request that shares a lane with an earlier one of several lanes
    # must be counted after it: the episodes each answer reports are those of
    # the same requests sent one at a time.
    requests = [{"request_id": "start", **lane_reset([], ["a0", "a1", "a2"])}]
    requests += [{"request_id": f"q{i}", **r} for i, r in enumerate(PIPELINED_LANE_CASES[case])]
    requests.append({"request_id": "close", "close": {}})
    seen = {}
    for pipelined in (False, True):
        gate = threading.Event()
        if not pipelined:
            gate.set()
        envs = [GatedLaneEnv(role, gate) for role in ("idle", "opener", "waiter")]
        server = served(m.PyEnvServer(envs))
        client.connect(server.address())
        client.join()
        if pipelined:
            client.send("start", **{k: v for k, v in requests[0].items() if k != "request_id"})
            answers = client.call("send_all", requests=requests[1:-1])["answers"]
            answers.append(client.send("close", close={}))
        else:
            answers = [client.send(r["request_id"], **{k: v for k, v in r.items() if k != "request_id"})
                       for r in requests]
        client.leave()
        seen[pipelined] = {a["request_id"]: episodes(a) for a in answers}
        seen[pipelined].pop("start", None)
    assert seen[True] == seen[False]
    assert all(kind != "error" for kind, _ in seen[False].values())


# ---- a vector environment


def test_vector_env_seeds_autoreset_and_partial_reset(client, served):
    server = served(m.PyVectorEnvServer(gym.make_vec("CartPole-v1", num_envs=3, vectorization_mode="sync")))
    client.connect(server.address())
    contract = client.call("handshake")["env_contract"]
    assert contract["num_envs"] == 3
    assert contract["autoreset_mode"] == "AUTORESET_MODE_NEXT_STEP"
    if hasattr(gym.vector, "AutoresetMode"):  # 1.1 on: gymnasium declares the mode in the metadata
        assert meta_map(contract["spec"]["metadata"])["autoreset_mode"] == "NextStep"

    local = gym.make_vec("CartPole-v1", num_envs=3, vectorization_mode="sync")
    client.join()
    r = client.send("r1", reset={"seeds": ["1", "2", "3"]})
    assert np.array_equal(decode_leaf(r["reset"]["observation"]["leaves"][0], np.float32, (3, 4)),
                          local.reset(seed=[1, 2, 3])[0])
    # One seed seeds the whole vector, as gymnasium does.
    r = client.send("r2", reset={"seeds": ["5"]})
    assert np.array_equal(decode_leaf(r["reset"]["observation"]["leaves"][0], np.float32, (3, 4)),
                          local.reset(seed=5)[0])

    done_at, n = None, 0
    while done_at is None or n < done_at + 1:
        n += 1
        r = client.send(f"s{n}", step=step_action(0, 0, 1))
        obs, rew, term, trunc, _ = local.step(np.array([0, 0, 1]))
        assert np.array_equal(decode_leaf(r["step"]["observation"]["leaves"][0], np.float32, (3, 4)), obs)
        assert masks(r["step"])[0] == list(term)
        episodes = r["step"].get("completed_episodes", [])
        if n == 1:
            # The second reset interrupted the three episodes of the first.
            assert [(e.get("env_index", 0), e.get("step_count", "0"), e.get("terminated", False)) for e in episodes] == [
                (0, "0", False), (1, "0", False), (2, "0", False)]
        elif done_at is None and episodes:
            done_at = n
            assert sorted(e.get("env_index", 0) for e in episodes) == [i for i in range(3) if term[i]]
            assert all(e["terminated"] and int(e["step_count"]) == n and int(e["seed"]) == 5 + e.get("env_index", 0)
                       for e in episodes)
        assert n < 100
    # The step after an episode ended is the autoreset step of that lane
    # (rewards 0 under NEXT_STEP).
    assert 0.0 in r["step"]["rewards"]

    r = client.send("r9", reset={"env_indices": [1], "seeds": ["4"]})
    assert r["error"]["message"].startswith(
        "partial reset of sub-envs [1] is not supported by this environment. Per-lane reset is only available"
    )
    client.leave()


class DuckVector:
    """Two lanes of CartPole that look vectorised without being a gymnasium VectorEnv."""

    num_envs = 2
    metadata = {}

    def __init__(self):
        inner = gym.make("CartPole-v1")
        self.single_observation_space, self.single_action_space = inner.observation_space, inner.action_space

    def reset(self, *, seed=None, options=None):
        return np.zeros((2, 4), np.float32), {}

    def step(self, actions):
        return np.zeros((2, 4), np.float32), np.zeros(2), np.zeros(2, bool), np.zeros(2, bool), {}

    def close(self):
        pass


def undeclared_vector():
    vec = gym.make_vec("CartPole-v1", num_envs=2, vectorization_mode="sync")
    vec.metadata = {k: v for k, v in vec.metadata.items() if k != "autoreset_mode"}
    return vec


# A vector environment that leaves out metadata["autoreset_mode"] is served with DISABLED
# autoreset, except under gymnasium 1.0, whose vector environments all autoreset at the next
# step without declaring it (the key and gymnasium.vector.AutoresetMode came with 1.1).
@pytest.mark.parametrize(
    "gymnasium_1_0, make, mode",
    [
        (True, undeclared_vector, "AUTORESET_MODE_NEXT_STEP"),
        (False, undeclared_vector, "AUTORESET_MODE_DISABLED"),
        (True, DuckVector, "AUTORESET_MODE_DISABLED"),
    ],
    ids=["1.0 VectorEnv", "1.1 VectorEnv", "1.0 other object"],
)
def test_undeclared_vector_autoreset_mode(client, served, monkeypatch, gymnasium_1_0, make, mode):
    env = make()
    if gymnasium_1_0:
        monkeypatch.delattr(gym.vector, "AutoresetMode", raising=False)
    else:
        monkeypatch.setattr(gym.vector, "AutoresetMode", getattr(gym.vector, "AutoresetMode", None), raising=False)
    server = served(m.PyVectorEnvServer(env))
    client.connect(server.address())
    assert client.call("handshake")["env_contract"].get("autoreset_mode") == mode


class SeedEnv(gym.Env):
    """Observes the seed of its last reset (-1 for none); every episode ends
    on its first step."""

    metadata = {}

    def __init__(self):
        self.observation_space = gym.spaces.Box(-1e9, 1e9, (1,), np.float64)
        self.action_space = gym.spaces.Discrete(2)
        self.seed_value = -1.0

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.seed_value = -1.0 if seed is None else float(seed)
        return np.array([self.seed_value]), {}

    def step(self, action):
        return np.array([self.seed_value]), 0.0, True, False, {}


# The episode records note the seed each lane's environment was reset with:
# a vector environment given one seed seeds lane k with seed + k, as
# Gymnasium does; lanes of single environments share no seed.
@pytest.mark.parametrize(
    "kind, seeds, got",
    [
        ("vector", ["5"], [5, 6, 7]),
        ("vector", ["1", "9", "4"], [1, 9, 4]),
        ("vector", [], [-1, -1, -1]),
        ("lanes", ["5"], [5, -1, -1]),
        ("lanes", ["1", "9", "4"], [1, 9, 4]),
    ],
)
def test_episode_records_note_the_seed_each_lane_got(client, served, kind, seeds, got):
    if kind == "vector":
        server = m.PyVectorEnvServer(gym.vector.SyncVectorEnv([SeedEnv] * 3))
    else:
        server = m.PyEnvServer([SeedEnv() for _ in range(3)])
    client.connect(served(server).address())
    client.join()
    r = client.send("r1", reset={"seeds": seeds})
    observed = decode_leaf(r["reset"]["observation"]["leaves"][0], np.float64, (3,))
    assert list(observed) == got
    r = client.send("s1", step=step_action(0, 0, 0))
    episodes = sorted(r["step"]["completed_episodes"], key=lambda e: e.get("env_index", 0))
    assert [int(e.get("seed", -1)) for e in episodes] == got
    client.leave()


class ScoredEnv(gym.Env):
    """Episodes of `length` steps; the last step's info tells the outcome,
    the others count the steps."""

    metadata = {}

    def __init__(self, length, won):
        # Gymnasium 1.1 to 1.3's vector environments write their autoreset mode into their first
        # environment's metadata: a dict of the instance's own keeps it from the class's.
        self.metadata = {}
        self.observation_space = gym.spaces.Box(-1.0, 1.0, (1,), np.float32)
        self.action_space = gym.spaces.Discrete(2)
        self.length, self.won, self.t = length, won, 0

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.t = 0
        return np.zeros(1, np.float32), {}

    def step(self, action):
        self.t += 1
        if self.t < self.length:
            return np.zeros(1, np.float32), 0.0, False, False, {"t": self.t}
        return np.zeros(1, np.float32), 1.0, True, False, {"is_success": self.won, "stats": {"steps": self.t}}


# An episode's record carries the info its lane's environment gave on the
# last step, as Gymnasium hands it out when stepping the lane by hand,
# whether the lanes are served one by one or as a vector environment (whose
# infos come batched, with a flag per lane for every key).
@pytest.mark.parametrize("kind", ["vector", "lanes"])
def test_episode_records_carry_the_info_of_the_last_step(client, served, kind):
    def make():
        return [ScoredEnv(2, True), ScoredEnv(3, False)]

    if kind == "vector":
        server = m.PyVectorEnvServer(gym.vector.SyncVectorEnv([lambda e=e: e for e in make()]))
    else:
        server = m.PyEnvServer(make())
    by_hand = {}
    for lane, env in enumerate(make()):
        env.reset()
        done = False
        while not done:
            *_, term, trunc, info = env.step(0)
            done = term or trunc
        by_hand[lane] = info
    client.connect(served(server).address())
    client.join()
    client.send("r1", reset={})
    records = {}
    for n in range(3):
        r = client.send(f"s{n}", step=step_action(0, 0))
        for e in r["step"].get("completed_episodes", []):
            records[e.get("env_index", 0)] = meta_map(e.get("final_info"))
    assert records == by_hand
    client.leave()


# ---- Dict observations, options, truncation, frames


def test_dict_observations_options_truncation_and_frames(client, served, capfd):
    envs = [gym.wrappers.TimeLimit(GridEnv(), max_episode_steps=2) for _ in range(2)]
    server = served(m.PyEnvServer(envs))
    client.connect(server.address())
    contract = client.call("handshake")["env_contract"]
    assert contract["render_mode"] == "rgb_array"
    client.join()

    r = client.send("r1", reset={"seeds": ["3", "4"], "options": to_meta_map({"start": [1, 2]})})
    assert [e.unwrapped.resets[-1] for e in envs] == [(3, {"start": [1, 2]}), (4, {"start": [1, 2]})]
    # Dict leaves in key order: "agent" (int64 x 2), then "steps" (int64).
    agent, steps = r["reset"]["observation"]["leaves"]
    assert decode_leaf(agent, np.int64, (2, 2)).tolist() == [[1, 2], [1, 2]]
    assert decode_leaf(steps, np.int64, (2,)).tolist() == [0, 0]

    r = client.send("s1", step=step_action(0, 1))
    agent, steps = r["step"]["observation"]["leaves"]
    assert decode_leaf(agent, np.int64, (2, 2)).tolist() == [[1, 3], [2, 2]]
    assert r["step"]["rewards"] == pytest.approx([-0.1, -0.1])
    r = client.send("s2", step=step_action(0, 1))
    terminated, truncated = masks(r["step"])
    assert terminated == [False, False] and truncated == [True, True]
    episodes = sorted(r["step"]["completed_episodes"], key=lambda e: e.get("env_index", 0))
    assert [(e.get("env_index", 0), int(e["step_count"]), e.get("truncated", False), e.get("terminated", False))
            for e in episodes] == [(0, 2, True, False), (1, 2, True, False)]
    assert [int(e["seed"]) for e in episodes] == [3, 4]
    assert meta_map(episodes[1]["final_info"])["pos_sum"] == 5

    # Every lane renders its own grid.
    for lane in (0, 1):
        r = client.send(f"f{lane}", render={"env_indices": [lane]})
        colour, w, h, px, _ = decode_png(base64.b64decode(r["render"]["frame"]))
        assert (colour, w, h) == (2, 4, 4)
        assert np.array_equal(px, envs[lane].unwrapped.render())
    client.leave()
    server.shutdown()
    assert [e.unwrapped.closed for e in envs] == [1, 1]


def test_lanes_share_reset_options_but_not_their_containers(client, served):
    # The lanes of one reset read one decoded copy of the options; what a
    # lane's environment changes in its dicts and lists no other lane sees,
    # even while all lanes are inside their resets at once.
    both_in, both_changed = threading.Barrier(3, timeout=20), threading.Barrier(3, timeout=20)

    class Mutating(GridEnv):
        def __init__(self, lane):
            super().__init__()
            self.lane, self.seen = lane, []

        def reset(self, *, seed=None, options=None):
            both_in.wait()
            options["start"].append(self.lane)
            options["nested"][f"k{self.lane}"] = "changed"
            both_changed.wait()
            self.seen.append(copy.deepcopy(options))
            return super().reset(seed=seed, options={"start": [1, 2]})

    envs = [Mutating(lane) for lane in range(3)]
    server = served(m.PyEnvServer(envs))
    client.connect(server.address())
    client.join()
    sent = {"start": [1, 2], "nested": {"k": "v"}, "note": "x" * 100}
    for request in ("r1", "r2"):
        assert "reset" in client.send(request, reset={"options": to_meta_map(sent)})
    for lane, env in enumerate(envs):
        own = {"start": [1, 2, lane], "nested": {"k": "v", f"k{lane}": "changed"}, "note": "x" * 100}
        assert env.seen == [own, own]
    client.leave()


def test_legacy_api_warnings_and_dropped_options(client, served, capfd, monkeypatch):
    monkeypatch.delenv("TOVREL_VALIDATION_POLICY", raising=False)
    server = served(m.PyEnvServer(LegacyEnv(), native_values=True))
    client.connect(server.address())
    client.join()
    r = client.send("r1", reset={"seeds": ["2"], "options": to_meta_map({"x": 1})})
    assert decode_leaf(r["reset"]["observation"]["leaves"][0], np.float32, (1, 3)).tolist() == [[2.0, 2.0, 2.0]]
    assert meta_map(r["reset"].get("infos")) == {}  # a bare observation: present and empty
    assert "reset options were requested but this environment's reset() takes no options parameter" in capfd.readouterr().err

    # A legacy 4-value step; the second step's action and the observation it
    # leads to are outside their Box bounds: one warning each, action first,
    # each reported once.
    r = client.send("s1", step=step_action(1.0, 1.0, 1.0, dtype=np.float32))
    assert masks(r["step"]) == ([False], [False])
    r = client.send("s2", step=step_action(9.0, 9.0, 9.0, dtype=np.float32))
    warnings = meta_map(r["step"]["infos"])["tovrel.conformance.warning"]
    assert [(w["kind"], w["path"]) for w in warnings] == [("action", "$"), ("observation", "$")]
    assert warnings[0]["detail"].startswith("$: ")
    r = client.send("s3", step=step_action(0.0, 0.0, 0.0, dtype=np.float32))
    assert "tovrel.conformance.warning" not in meta_map(r["step"].get("infos"))
    # The third step ends the episode by its time limit: truncated, not terminated.
    assert masks(r["step"]) == ([False], [True])
    (episode,) = r["step"]["completed_episodes"]
    assert episode["truncated"] is True and int(episode["step_count"]) == 3
    assert episode["cumulative_reward"] == 1.5
    client.send("r2", reset={"options": to_meta_map({"x": 2})})
    assert "reset options were requested" not in capfd.readouterr().err  # once per process
    client.leave()


def test_vector_frames_of_several_lanes_are_no_image(client, served):
    # A sync vector environment renders a tuple of frames: four dimensions,
    # which is no image; the answer has no frame, and no error.
    vec = gym.vector.SyncVectorEnv([GridEnv, GridEnv])
    server = served(m.PyVectorEnvServer(vec))
    client.connect(server.address())
    client.join()
    client.send("r1", reset={"seeds": ["1"]})
    r = client.send("f1", render={"env_indices": [1]})
    assert "render" in r and "frame" not in r["render"]
    client.leave()


def test_step_errors_travel_in_band(client, served):
    class Broken(GridEnv):
        def step(self, action):
            raise ValueError("no way")

    server = served(m.PyEnvServer(Broken()))
    client.connect(server.address())
    client.join()
    client.send("r1", reset={})
    r = client.send("s1", step=step_action(1))
    assert r["error"]["code"] == "ENV_ERROR_CODE_INTERNAL"
    assert r["error"]["message"] == "step failed: ValueError: no way"
    r = client.send("s2", step=step_action(7))  # outside Discrete(4)
    assert r["error"]["code"] == "ENV_ERROR_CODE_INVALID_ACTION" and r["error"]["is_recoverable"] is True
    r = client.send("r2", reset={"seeds": ["1"]})
    assert "reset" in r  # the environment is still usable
    client.leave()


class ComplexEnv(gym.Env):
    """A float Box observed as complex numbers: [1+2j, 3+4j]."""

    observation_space = gym.spaces.Box(-10.0, 10.0, (2,), np.float64)
    action_space = gym.spaces.Discrete(2)

    def reset(self, *, seed=None, options=None):
        obs = np.array([1 + 2j, 3 + 4j]) if (options or {}).get("complex") else np.zeros(2)
        return obs, {}

    def step(self, action):
        return np.array([1 + 2j, 3 + 4j]), 0.0, False, False, {}


class ComplexVectorEnv:
    """A vector environment of two lanes that hands over complex batches itself."""

    num_envs = 2
    single_observation_space = ComplexEnv.observation_space
    single_action_space = ComplexEnv.action_space
    metadata = {}

    def reset(self, *, seed=None, options=None):
        obs = np.array([[1 + 2j, 3 + 4j]] * 2) if (options or {}).get("complex") else np.zeros((2, 2))
        return obs, {}

    def step(self, actions):
        return np.array([[1 + 2j, 3 + 4j]] * 2), np.zeros(2), np.zeros(2, bool), np.zeros(2, bool), {}

    def close(self):
        pass


def _cast_refusal():
    with pytest.raises(TypeError) as err:
        np.array([1 + 2j]).astype("float64", casting="same_kind")
    return f"TypeError: {err.value}"


@pytest.mark.parametrize(
    "make, lanes",
    [
        (lambda: m.PyEnvServer(ComplexEnv()), 1),
        (lambda: m.PyEnvServer([ComplexEnv(), ComplexEnv()]), 2),
        (lambda: m.PyVectorEnvServer(ComplexVectorEnv()), 2),
        # gymnasium's own vector casts refuse it with the same error
        (lambda: m.PyVectorEnvServer(gym.vector.SyncVectorEnv([ComplexEnv, ComplexEnv])), 2),
    ],
    ids=["one-lane", "two-lanes", "vector", "sync-vector"],
)
def test_complex_observations_for_a_float_box_are_refused(client, served, make, lanes):
    # Keeping only the real part would lose data silently: the reset and the
    # step that produce [1+2j, 3+4j] fail, with NumPy's casting error.
    server = served(make())
    client.connect(server.address())
    client.join()
    r = client.send("r1", reset={"options": to_meta_map({"complex": True})})
    assert r["error"]["message"] == f"reset failed: {_cast_refusal()}"
    r = client.send("r2", reset={})
    assert decode_leaf(r["reset"]["observation"]["leaves"][0], np.float64, (lanes, 2)).tolist() == [[0, 0]] * lanes
    r = client.send("s1", step=step_action(*[0] * lanes))
    assert r["error"]["message"] == f"step failed: {_cast_refusal()}"
    client.leave()


def test_remote_shutdown(client):
    env = GridEnv()
    refusing = m.PyEnvServer(GridEnv())
    refusing.start()
    client.connect(refusing.address())
    r = client.call("shutdown", reason="bye")
    assert r["base"] == {"message": "remote shutdown is disabled for this environment endpoint"}
    assert refusing.wait(0) is False
    refusing.shutdown()

    server = m.PyEnvServer(env, options=m.ServeOptions(allow_remote_shutdown=True))
    server.start()
    client.connect(server.address())
    r = client.call("shutdown", reason="bye")
    assert r["base"] == {"accepted": True, "message": "shutdown accepted: bye"}
    assert server.wait(timeout=30) is True
    assert env.closed == 1


def test_infos_as_deep_as_the_peer_reads_and_one_level_deeper(client, served):
    """The independent peer reads an info 32 dicts deep, and gets the in-band
    error for one a level deeper (those bytes would not decode: protobuf's
    parser stops at 100 levels of messages), on the same session."""
    from test_env_wrapper_limits import DEEPEST_INFO, TOO_DEEP, Env, nested

    env = Env()
    server = served(m.PyEnvServer(env))
    client.connect(server.address())
    client.join()
    env.info = {"x": nested(DEEPEST_INFO)}
    got = client.send("r1", reset={})
    assert meta_map(got["reset"]["infos"])["x"] == nested(DEEPEST_INFO)
    env.info = {"x": nested(DEEPEST_INFO + 1)}
    got = client.send("r2", reset={})
    assert got["error"]["code"] == "ENV_ERROR_CODE_INTERNAL"
    assert "[INTERNAL] " + got["error"]["message"] == TOO_DEEP
    env.info = {"x": 1}
    assert meta_map(client.send("r3", reset={})["reset"]["infos"])["x"] == 1
    client.leave()
