"""What the validation policy makes of observations and actions that do not
conform to their spaces, as the client of a served environment sees it:
passed, passed with a warning in the info (once per path), or refused with
the check's text; compared over a table of cases with the independent
reference in spaces_reference.py."""
import contextlib
import os
import threading

import gymnasium as gym
import numpy as np
import pytest

import test_spaces_reference as cases
import tovrel._tovrel as m
from spaces_reference import conform, grade, parse_policy

WARNING_KEY = "tovrel.conformance.warning"


class Emit(gym.Env):
    """Observes `value` at every reset and step; its actions are `action_space`."""

    def __init__(self, space, value, action_space=None):
        self.observation_space = space
        self.action_space = action_space or gym.spaces.Discrete(2)
        self.value = value

    def reset(self, *, seed=None, options=None):
        return self.value, {"own": 1}

    def step(self, action):
        return self.value, 0.0, False, False, {}


@contextlib.contextmanager
def served(envs):
    """A server and a client for each environment; the servers stop side by side
    (each stop waits for its serving thread)."""
    servers = [m.PyEnvServer(env, "tcp://127.0.0.1:0") for env in envs]
    clients = []
    try:
        for s in servers:
            s.start()
            clients.append(m.PyEnvClient(s.address()))
        yield clients
    finally:
        for c in clients:
            c.close()
        stops = [threading.Thread(target=s.shutdown) for s in servers]
        for t in stops:
            t.start()
        for t in stops:
            t.join()


def outcome(call, *args):
    try:
        return call(*args)
    except (m.EnvironmentException, ValueError) as e:  # a refused action raises ValueError
        return str(e)


def expected_observation(policy, kind, text, tuple_space=False):
    """What reset and then step answer for an observation of conformance `kind`."""
    verdict = grade(policy, (kind, text))
    if kind == "invalid":  # refused while converting, before any policy
        if tuple_space:  # the pair is then also read as a whole observation
            return f"as (observation, info): ValueError: {text}; ", f"[INTERNAL] step failed: ValueError: {text}"
        return f"[INTERNAL] reset failed: ValueError: {text}", f"[INTERNAL] step failed: ValueError: {text}"
    if verdict == "reject":
        return f"[INTERNAL] {text}", f"[INTERNAL] {text}"
    if verdict == "warning":
        path = text.split(": ", 1)[0]
        return [{"detail": text, "kind": "observation", "path": path}], None
    return None, None


def seen_warnings(result):
    return result if isinstance(result, str) else result[-1].get(WARNING_KEY)


@pytest.mark.parametrize("policy", ["warn", "strict", "off"])
def test_observations_under_each_policy(monkeypatch, policy):
    monkeypatch.setenv("TOVREL_VALIDATION_POLICY", policy)
    table = cases.CONFORMANCE_CASES
    with served([Emit(space, value) for space, value in table]) as clients:
        for (space, value), client in zip(table, clients):
            spec = m.space_spec_from_gym_space(space)._to_dict()
            kind, text = conform(spec, cases.native_form(spec, value))
            on_reset, on_step = expected_observation(policy, kind, text, isinstance(space, gym.spaces.Tuple))
            got_reset = outcome(client.reset)
            got_step = outcome(client.step, 0)
            if isinstance(space, gym.spaces.Tuple) and kind == "invalid":
                assert on_reset in got_reset, (on_reset, got_reset)
                got_reset = on_reset
            # a warning is reported on the first answer only; the environment's own info stays
            assert (seen_warnings(got_reset), seen_warnings(got_step)) == (on_reset, on_step), (space, value)
            if not isinstance(got_reset, str):
                assert got_reset[1]["own"] == 1


ACTION_SPACE = gym.spaces.Dict({"move": gym.spaces.Box(-1.0, 1.0, (2,), np.float32), "say": gym.spaces.Text(2)})
ACTIONS = [
    {"move": np.array([0.5, -1.0], np.float32), "say": "ok"},
    {"move": np.array([0.5, -2.0], np.float32), "say": "ok"},
    {"move": np.array([0.5, 0.0], np.float32), "say": "long"},
    {"move": np.array([9.0, 0.0], np.float32), "say": "long"},
    {"move": np.array([0.0, np.nan], np.float32), "say": "long"},
]


@pytest.mark.parametrize("policy", ["warn", "strict", "off"])
def test_actions_under_each_policy(monkeypatch, policy):
    # Each action goes to a fresh environment, so every warning is a first one.
    monkeypatch.setenv("TOVREL_VALIDATION_POLICY", policy)
    spec = m.space_spec_from_gym_space(ACTION_SPACE)._to_dict()
    with served([Emit(gym.spaces.Discrete(2), 0, ACTION_SPACE) for _ in ACTIONS]) as clients:
        for action, client in zip(ACTIONS, clients):
            client.reset()
            kind, text = conform(spec, cases.native_form(spec, action))
            verdict = grade(policy, (kind, text))
            got = outcome(client.step, action)
            if kind == "invalid":  # refused by the client, never sent
                assert got == text
            elif verdict == "reject":
                assert got == f"[INVALID_ACTION] {text}"
            elif verdict == "warning":
                path = text.split(": ", 1)[0]
                assert got[-1][WARNING_KEY] == [{"detail": text, "kind": "action", "path": path}]
            else:
                assert WARNING_KEY not in got[-1]


POLICY_TEXTS = [
    None, "warn", "strict", "off", " STRICT ", "Off", "oFF", "", "  ", "strictly", "0", "none", "1", "2",
    "\tstrict\n", "\u00a0off\u3000", "\u2003strict\u2028", "\x1cstrict", "strict\x1f", "ｓｔｒｉｃｔ", "STRİCT",
]


@pytest.mark.parametrize("text", POLICY_TEXTS, ids=repr)
def test_policy_variable(monkeypatch, text):
    if text is None:
        monkeypatch.delenv("TOVREL_VALIDATION_POLICY", raising=False)
    else:
        monkeypatch.setenv("TOVREL_VALIDATION_POLICY", text)
    assert_policy(parse_policy(text))


def test_policy_variable_not_utf8(monkeypatch):
    monkeypatch.setitem(os.environb, b"TOVREL_VALIDATION_POLICY", b"strict\xff")
    assert_policy("warn")
    monkeypatch.setitem(os.environb, b"TOVREL_VALIDATION_POLICY", b"off")
    assert_policy("off")


def assert_policy(policy):
    """The policy that a server built now applies, seen through a Box bound mismatch."""
    value = np.array([0.5, 2.0, -1.0], np.float32)
    text = "$: Box value at element 1 out of bounds: above high bound"
    with served([Emit(cases.BOX01, value)]) as (client,):
        got = outcome(client.reset)
    assert seen_warnings(got) == expected_observation(policy, "mismatch", text)[0]


def nested(box, tag="ab", ident=1):
    return {"id": ident, "keys": [1, 2], "pos": (np.array(box, np.float32), tag)}


@pytest.mark.parametrize("policy", ["warn", "strict", "off"])
@pytest.mark.parametrize(
    "lane1",
    [nested([0, 0, 0]), nested([0, 0, 7]), nested([0, 0, 0], "abcd"), nested([0, np.nan, 0]), nested([0, 0, 0], ident=9)],
    ids=["conforms", "box bound", "text length", "nan", "discrete range"],
)
def test_vector_observations_under_each_policy(monkeypatch, policy, lane1):
    # A vector environment's lanes are checked one by one, each at the paths
    # of its own value; one lane's finding is reported for the batch.
    monkeypatch.setenv("TOVREL_VALIDATION_POLICY", policy)
    spec = m.space_spec_from_gym_space(cases.NESTED)._to_dict()
    kind, text = conform(spec, cases.native_form(spec, lane1))
    on_reset, _ = expected_observation(policy, kind, text)
    lanes = [lambda: Emit(cases.NESTED, nested([0, 0, 0])), lambda: Emit(cases.NESTED, lane1)]
    server = m.PyVectorEnvServer(gym.vector.SyncVectorEnv(lanes), "tcp://127.0.0.1:0")
    server.start()
    client = m.PyVectorEnvClient(server.address())
    try:
        assert seen_warnings(outcome(client.reset)) == on_reset
    finally:
        client.close()
        server.shutdown()


class ConformsThenNot(gym.Env):
    """Observes a value inside its Box at reset, one above its high bound at every step."""

    observation_space = gym.spaces.Box(0.0, 1.0, (2,), np.float32)
    action_space = gym.spaces.Discrete(2)

    def reset(self, *, seed=None, options=None):
        return np.zeros(2, np.float32), {}

    def step(self, action):
        return np.array([0.0, 3.0], np.float32), 0.0, False, False, {}


def test_each_lane_reports_its_own_first_step_mismatch(monkeypatch):
    # Two lanes of one server step out of bounds together: each lane's own
    # wrapper reports the mismatch in that lane's info, and the server's wire
    # layer once more in the answer's info.
    monkeypatch.setenv("TOVREL_VALIDATION_POLICY", "warn")
    text = "$: Box value at element 1 out of bounds: above high bound"
    server = m.PyEnvServer([ConformsThenNot() for _ in range(2)], "tcp://127.0.0.1:0")
    server.start()
    client = m.PyVectorEnvClient(server.address())
    try:
        _, reset_info = client.reset()
        assert WARNING_KEY not in reset_info
        warning = [{"detail": text, "kind": "observation", "path": "$"}]
        infos = client.step(np.zeros(2, np.int64))[-1]
        assert infos[WARNING_KEY] == warning
        assert list(infos["final_info"]) == [{WARNING_KEY: warning}] * 2
        infos = client.step(np.zeros(2, np.int64))[-1]  # each reported once
        assert WARNING_KEY not in infos
        assert list(infos["final_info"]) == [{}, {}]
    finally:
        client.close()
        server.shutdown()
