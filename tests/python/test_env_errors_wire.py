"""What a Python environment's failure looks like on the wire: the error answer
(code, message, recoverable flag, no debug text) of every kind of failure, for
one environment, lanes of environments and a vector environment, read by
Python's grpcio from a child process.

The validation policy is read twice: by the host when the server is built
(it checks what it hands to and takes from Python) and by the wire when the
server starts (it checks what arrives and what leaves). Building and starting
under different policies pins each side's own refusal."""
import gymnasium as gym
import numpy as np
import pytest

import tovrel._tovrel as m
from envhost_support import GrpcClient, generate_stubs, leaf

pytest.importorskip("grpc_tools")


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    stubs = generate_stubs(tmp_path_factory.mktemp("env_stubs"))
    c = GrpcClient(stubs)
    yield c
    c.close()


class Grid(gym.Env):
    """Two coordinates in [0, 3] moved by Discrete(4) actions. `fail` names
    the call that raises; `wild` makes steps observe (9, 9), outside the box.
    The close fails only once, so that the server's own close at shutdown
    succeeds."""

    observation_space = gym.spaces.Box(0, 3, (2,), np.int64)
    action_space = gym.spaces.Discrete(4)
    metadata = {"render_modes": ["rgb_array"]}

    def __init__(self, fail=None, wild=False):
        self.render_mode = "rgb_array"
        self.fail = fail
        self.wild = wild
        self.pos = np.zeros(2, np.int64)

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        if self.fail == "reset":
            raise RuntimeError("cannot reset")
        self.pos = np.zeros(2, np.int64)
        return self.pos.copy(), {}

    def step(self, action):
        if self.fail == "step":
            raise ValueError("no way")
        move = [(0, 1), (1, 0), (0, -1), (-1, 0)][int(action)]
        self.pos = np.clip(self.pos + move, 0, 3)
        obs = np.array([9, 9], np.int64) if self.wild else self.pos.copy()
        return obs, 0.0, False, False, {}

    def render(self):
        if self.fail == "render":
            raise OSError("no display")
        return np.zeros((2, 2, 3), np.uint8)

    def close(self):
        if self.fail == "close":
            self.fail = None
            raise KeyError("handle")


def make_server(kind, **grid):
    if kind == "one":
        return m.PyEnvServer(Grid(**grid))
    if kind == "lanes":
        return m.PyEnvServer([Grid(**grid), Grid(**grid)])
    return m.PyVectorEnvServer(gym.vector.SyncVectorEnv([lambda: Grid(**grid)] * 2))


def step(kind, action):
    n = 1 if kind == "one" else 2
    return {"step": {"action": {"leaves": [leaf(np.full(n, action, np.int64))]}}}


def internal(message):
    return {"code": "ENV_ERROR_CODE_INTERNAL", "message": message}


def invalid_action(message):
    return {"code": "ENV_ERROR_CODE_INVALID_ACTION", "message": message, "is_recoverable": True}


def unsupported(message):
    return {"code": "ENV_ERROR_CODE_UNSUPPORTED", "message": message, "is_recoverable": True}


ACTION_OUTSIDE = "$: value 7 is not in Discrete(4)"
OBS_OUTSIDE = "$: value [9, 9] is not in Box(0, 3, (2,), int64)"
KINDS = ["one", "lanes", "vector"]

# (case, server options, validation policy when built and when started, the
# request after a successful reset, the error answer by server kind)
CASES = [
    # An action outside its space: refused by whichever side is strict (the
    # wire checks first), else handed to the environment, which fails on it.
    ("action/warn", {}, ("warn", "warn"), "action",
     dict.fromkeys(KINDS, internal("step failed: IndexError: list index out of range"))),
    ("action/off", {}, ("off", "off"), "action",
     dict.fromkeys(KINDS, internal("step failed: IndexError: list index out of range"))),
    ("action/strict", {}, ("strict", "strict"), "action", dict.fromkeys(KINDS, invalid_action(ACTION_OUTSIDE))),
    ("action/strict-host", {}, ("strict", "off"), "action", dict.fromkeys(KINDS, invalid_action(ACTION_OUTSIDE))),
    ("action/strict-wire", {}, ("off", "strict"), "action", dict.fromkeys(KINDS, invalid_action(ACTION_OUTSIDE))),
    # An observation outside its space: an internal failure, not recoverable.
    ("observation/strict-host", {"wild": True}, ("strict", "off"), "step",
     dict.fromkeys(KINDS, internal(OBS_OUTSIDE))),
    ("observation/strict-wire", {"wild": True}, ("off", "strict"), "step",
     dict.fromkeys(KINDS, internal(OBS_OUTSIDE))),
    # The environment's own exceptions.
    ("step raises", {"fail": "step"}, ("warn", "warn"), "step",
     dict.fromkeys(KINDS, internal("step failed: ValueError: no way"))),
    ("render raises", {"fail": "render"}, ("warn", "warn"), "render",
     dict.fromkeys(KINDS, internal("render failed: OSError: no display"))),
    ("close raises", {"fail": "close"}, ("warn", "warn"), "close",
     dict.fromkeys(KINDS, internal("close failed: KeyError: 'handle'"))),
    # Renders that name lanes the server cannot render.
    ("render two lanes", {}, ("warn", "warn"), "render-two",
     dict.fromkeys(KINDS, unsupported("render requests support at most one env_index"))),
    ("render lane 5", {}, ("warn", "warn"), "render-five",
     {"one": internal("?"), "lanes": internal("?"), "vector": internal("?")}),
]


def request(what, kind):
    if what == "action":
        return step(kind, 7)
    if what == "step":
        return step(kind, 1)
    if what == "render":
        return {"render": {}}
    if what == "render-two":
        return {"render": {"env_indices": [0, 1]}}
    if what == "render-five":
        return {"render": {"env_indices": [5]}}
    assert what == "close"
    return {"close": {"reason": "done"}}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("case, grid, policies, what, errors", CASES, ids=[c[0] for c in CASES])
def test_failures_on_the_wire(client, monkeypatch, kind, case, grid, policies, what, errors):
    built, started = policies
    monkeypatch.setenv("TOVREL_VALIDATION_POLICY", built)
    server = make_server(kind, **grid)
    monkeypatch.setenv("TOVREL_VALIDATION_POLICY", started)
    server.start()
    try:
        client.connect(server.address())
        client.call("handshake")  # answered once the wire side is built
        client.join()
        assert "reset" in client.send("r1", reset={"seeds": ["1"]})
        r = client.send("x1", **request(what, kind))
        assert r.get("error") == errors[kind], r
        client.leave()
    finally:
        server.shutdown()


@pytest.mark.parametrize("kind", KINDS)
def test_a_failed_reset_on_the_wire(client, kind):
    server = make_server(kind, fail="reset")
    server.start()
    try:
        client.connect(server.address())
        client.join()
        r = client.send("r1", reset={"seeds": ["1"]})
        assert r.get("error") == internal("reset failed: RuntimeError: cannot reset"), r
        client.leave()
    finally:
        server.shutdown()
