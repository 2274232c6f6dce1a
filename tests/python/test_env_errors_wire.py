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
from envhost_support import leaf

pytest.importorskip("grpc_tools")


class Grid(gym.Env):
    """Two coordinates in [0, 3] moved by actions in [-1, 1]. `fail` names the
    call that raises; `wild` makes steps observe (9, 9), outside the box."""

    observation_space = gym.spaces.Box(0, 3, (2,), np.int64)
    action_space = gym.spaces.Box(-1.0, 1.0, (2,), np.float32)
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
        self.pos = np.clip(self.pos + np.rint(action).astype(np.int64), 0, 3)
        obs = np.array([9, 9], np.int64) if self.wild else self.pos.copy()
        return obs, 0.0, False, False, {}

    def render(self):
        if self.fail == "render":
            raise OSError("no display")
        return np.zeros((2, 2, 3), np.uint8)

    def close(self):
        if self.fail == "close":
            raise KeyError("handle")


KINDS = ["one", "lanes", "vector"]


def make_server(kind, **grid):
    if kind == "one":
        return m.PyEnvServer(Grid(**grid))
    if kind == "lanes":
        return m.PyEnvServer([Grid(**grid), Grid(**grid)])
    return m.PyVectorEnvServer(gym.vector.SyncVectorEnv([lambda: Grid(**grid)] * 2))


def step(kind, *action):
    lanes = 1 if kind == "one" else 2
    return {"step": {"action": {"leaves": [leaf(np.array([action] * lanes, np.float32))]}}}


def internal(message):
    return {"code": "ENV_ERROR_CODE_INTERNAL", "message": message}


def invalid_action(message):
    return {"code": "ENV_ERROR_CODE_INVALID_ACTION", "message": message, "is_recoverable": True}


def unsupported(message):
    return {"code": "ENV_ERROR_CODE_UNSUPPORTED", "message": message, "is_recoverable": True}


def every(error):
    return dict.fromkeys(KINDS, error)


OUT_OF_BOUNDS = "$: Box value at element 0 out of bounds: above high bound"

# (case, Grid's options, the validation policy when the server is built and
# when it starts, the request after a successful reset, the error answer by
# server kind; None: the request succeeds)
CASES = [
    # An action outside its box: refused by whichever side is strict (the
    # wire checks first), passed on by the others.
    ("action/warn", {}, ("warn", "warn"), "wide action", every(None)),
    ("action/off", {}, ("off", "off"), "wide action", every(None)),
    ("action/strict", {}, ("strict", "strict"), "wide action", every(invalid_action(OUT_OF_BOUNDS))),
    ("action/strict-host", {}, ("strict", "off"), "wide action", every(invalid_action(OUT_OF_BOUNDS))),
    ("action/strict-wire", {}, ("off", "strict"), "wide action", every(invalid_action(OUT_OF_BOUNDS))),
    # An action that is no value of the space is refused under any policy.
    ("action/shape", {}, ("off", "off"), "long action",
     {"one": invalid_action("length mismatch: slab: got 12 bytes, expected 1 lanes * 8"),
      "lanes": invalid_action("length mismatch: slab: got 24 bytes, expected 2 lanes * 8"),
      "vector": invalid_action("length mismatch: slab: got 24 bytes, expected 2 lanes * 8")}),
    # An observation outside its box: an internal failure, not recoverable.
    ("observation/strict-host", {"wild": True}, ("strict", "off"), "step", every(internal(OUT_OF_BOUNDS))),
    ("observation/strict-wire", {"wild": True}, ("off", "strict"), "step", every(internal(OUT_OF_BOUNDS))),
    ("observation/warn", {"wild": True}, ("warn", "warn"), "step", every(None)),
    # The environment's own exceptions.
    ("step raises", {"fail": "step"}, ("warn", "warn"), "step", every(internal("step failed: ValueError: no way"))),
    ("render raises", {"fail": "render"}, ("warn", "warn"), "render",
     every(internal("render failed: OSError: no display"))),
    # Renders that name lanes the server cannot render (a vector environment
    # renders itself whatever the lane).
    ("render two lanes", {}, ("warn", "warn"), "render lanes 0 1",
     every(unsupported("render requests support at most one env_index"))),
    ("render lane 5", {}, ("warn", "warn"), "render lane 5",
     {"one": internal("lane 5 out of range for 1 lanes"), "lanes": internal("lane 5 out of range for 2 lanes"),
      "vector": None}),
]


def request(what, kind):
    return {
        "wide action": lambda: step(kind, 5.0, 0.0),
        "long action": lambda: step(kind, 0.0, 0.0, 0.0),
        "step": lambda: step(kind, 1.0, 0.0),
        "render": lambda: {"render": {}},
        "render lanes 0 1": lambda: {"render": {"env_indices": [0, 1]}},
        "render lane 5": lambda: {"render": {"env_indices": [5]}},
    }[what]()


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
        if errors[kind] is None:
            assert set(r) & {"step", "render"}, r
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


@pytest.mark.parametrize("kind", KINDS)
def test_a_failed_close_ends_the_serve(client, kind):
    # A Join's close ends the episodes; the environments are closed when the
    # server stops, and their failure is the serve's, with the wire's display.
    server = make_server(kind, fail="close")
    server.start()
    client.connect(server.address())
    client.join()
    client.send("r1", reset={})
    assert "close" in client.send("c1", close={"reason": "done"})
    client.leave()
    with pytest.raises(RuntimeError) as e:
        server.shutdown()
    assert e.value.args == ("serve failed: [Internal] close failed: KeyError: 'handle'",)
