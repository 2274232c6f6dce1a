"""The phases a served Python environment's operations and its client record,
read where a user reads them: the "profiling summary" events that the server
writes when it closes its environment and the client when it closes, with
TOVREL_PROFILE_PHASES on. Which phases each operation records, how often
(failed operations included) and the bytes each one counts, for one
environment and for a vector environment."""

from __future__ import annotations

import os
import re
import subprocess
import sys

import pytest

from small_env import script

SCRIPT = script("""
    import sys
    import numpy as np
    import tovrel._tovrel as t
    from small_env import SmallEnv

    kind = sys.argv[1]
    lanes = 1 if kind != "vector" else 2

    class Env(SmallEnv):
        # Reset: info of two keys; step 1: info of three keys; step 2 raises.
        # Render: nothing, then a 4 x 5 grey frame.
        steps = 0
        renders = iter([None, np.zeros((4, 5), np.uint8)])
        if kind == "vector":
            num_envs = 2
            single_observation_space = SmallEnv.observation_space
            single_action_space = SmallEnv.action_space

        def reset(self, seed=None, options=None):
            return np.zeros((lanes, 2) if kind == "vector" else 2, np.float32), {"a": 1, "b": 2}

        def step(self, action):
            self.steps += 1
            if self.steps == 2:
                raise ValueError("no second step")
            obs = np.zeros((lanes, 2) if kind == "vector" else 2, np.float32)
            if kind == "vector":
                return obs, np.zeros(2), np.zeros(2, bool), np.zeros(2, bool), {"a": 1, "b": 2, "c": 3}
            return obs, 0.0, False, False, {"a": 1, "b": 2, "c": 3}

        if kind != "no render":
            def render(self):
                return next(self.renders)

    env = Env()
    server = (t.PyVectorEnvServer if kind == "vector" else t.PyEnvServer)(env, "tcp://127.0.0.1:0")
    server.start()
    client = (t.PyVectorEnvClient if kind == "vector" else t.PyEnvClient)(server.address())
    client.reset(options={"x": 1})
    action = np.zeros(2, np.int64) if kind == "vector" else 0
    client.step(action)
    try:
        client.step(action)
    except t.EnvironmentException:
        pass
    client.render()
    client.render()
    client.close()
    server.shutdown()
""")

SUMMARY = re.compile(r"profiling summary process_role=(\w+) phase=(\S+) count=(\d+) .* total_bytes=(\d+) ")

# Phase: (count, total bytes). An observation is 2 float32 per lane (8 bytes),
# an action 8 bytes per lane; "png" stands for the frame's PNG size.
ONE = {
    "server.reset.total": (1, 8 + 2),  # the observation and the info's two entries
    "server.reset.python_call": (1, 0),
    "server.reset.encode_obs": (1, 8),
    "server.step.total": (2, 8 + 3),  # the failed step counts no bytes
    "server.step.decode_action": (2, 8 + 8),
    "server.step.python_call": (2, 0),
    "server.step.encode_obs": (1, 8),
    "server.render.total": (2, "png"),
    "server.render.python_call": (2, 0),
    "server.render.encode_frame": (2, "png"),
    "server.close.total": (1, 0),
    "server.close.python_call": (1, 0),
}
VECTOR = dict(
    ONE,
    **{
        "server.reset.total": (1, 16),  # the observations only
        "server.reset.encode_obs": (1, 16),
        "server.step.total": (2, 16 + 16),  # the actions and the observations
        "server.step.decode_action": (2, 16 + 16),
        "server.step.encode_obs": (1, 16),
    },
)
# Without a render method a render records its total only, with no bytes.
NO_RENDER = {k: v for k, v in ONE.items() if not k.startswith("server.render.")}
NO_RENDER["server.render.total"] = (2, 0)

# The clients: the vector client times its connect and renders only. The
# info's entries are counted as they came, before the client adds its keys.
CLIENT = {
    "client.connect": (1, 0),
    "client.reset.total": (1, 8 + 1 + 2),  # the observation, one option, two info entries
    "client.reset.rpc": (1, 8 + 2),
    "client.step.total": (2, 8 + 8 + 3),  # the action, the observation, three info entries
    "client.step.rpc": (2, 8 + 8 + 3),
    "client.render.rpc": (2, "png"),
}
VECTOR_CLIENT = {"client.connect": (1, 0), "client.render.rpc": (2, "png")}
NO_RENDER_CLIENT = dict(CLIENT, **{"client.render.rpc": (2, 0)})


@pytest.mark.parametrize(
    "kind, server, client",
    [("one", ONE, CLIENT), ("vector", VECTOR, VECTOR_CLIENT), ("no render", NO_RENDER, NO_RENDER_CLIENT)],
)
def test_phases_of_the_served_operations_and_their_client(kind, server, client):
    env = dict(os.environ, TOVREL_PROFILE_PHASES="1", NO_COLOR="1")
    env.pop("TOVREL_LOG", None)
    out = subprocess.run([sys.executable, "-c", SCRIPT, kind], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    summaries = SUMMARY.findall(out.stderr)
    png = next((int(b) for _, phase, _, b in summaries if phase == "server.render.encode_frame"), 0)
    for role, expected in [("env_server", server), ("vector_env_client" if kind == "vector" else "env_client", client)]:
        got = {phase: (int(n), int(b)) for r, phase, n, b in summaries if r == role}
        # One summary per phase, in the order of the phase names.
        assert [phase for r, phase, _, _ in summaries if r == role] == sorted(expected), out.stderr
        assert got == {k: (n, png if b == "png" else b) for k, (n, b) in expected.items()}
    assert {r for r, *_ in summaries} == {"env_server", "vector_env_client" if kind == "vector" else "env_client"}
    if kind != "no render":
        assert png > 0


LANES_SCRIPT = script("""
    import numpy as np
    import tovrel._tovrel as t
    from small_env import SmallEnv

    server = t.PyEnvServer([SmallEnv(), SmallEnv(), SmallEnv()], "tcp://127.0.0.1:0")
    server.start()
    client = t.PyVectorEnvClient(server.address())
    client.reset()
    client.step(np.zeros(3, np.int64))
    client.close()
    server.shutdown()
""")


def test_every_lane_writes_the_summary_of_its_own_phases():
    env = dict(os.environ, TOVREL_PROFILE_PHASES="1", NO_COLOR="1")
    env.pop("TOVREL_LOG", None)
    out = subprocess.run([sys.executable, "-c", LANES_SCRIPT], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    summaries = [(phase, int(n), int(b)) for r, phase, n, b in SUMMARY.findall(out.stderr) if r == "env_server"]
    one_lane = [
        ("server.close.python_call", 1, 0),
        ("server.close.total", 1, 0),
        ("server.reset.encode_obs", 1, 8),
        ("server.reset.python_call", 1, 0),
        ("server.reset.total", 1, 8),
        ("server.step.decode_action", 1, 8),
        ("server.step.encode_obs", 1, 8),
        ("server.step.python_call", 1, 0),
        ("server.step.total", 1, 8),
    ]
    assert sorted(summaries) == sorted(one_lane * 3)
