"""The memory a lane server spends on one reset with large options: the
options are decoded once and shared by the lanes, so eight lanes cost about
what one lane costs. The server runs in a child process whose peak resident
size (VmHWM) is read before and after the reset."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import tovrel._tovrel as t

HERE = pathlib.Path(__file__).resolve().parent
MIB = 1 << 20
PAYLOAD = 64 * MIB

SERVE_LANES = textwrap.dedent(
    """
    import sys
    import gymnasium as gym
    import numpy as np
    import tovrel._tovrel as t

    class OptionsEnv(gym.Env):
        observation_space = gym.spaces.Box(-1.0, 1.0, (1,), np.float32)
        action_space = gym.spaces.Discrete(2)

        def reset(self, *, seed=None, options=None):
            size = len(options["blob"]) if options else 0
            return np.zeros(1, np.float32), {"blob_size": size}

        def step(self, action):
            return np.zeros(1, np.float32), 0.0, False, False, {}

    server = t.PyEnvServer([OptionsEnv() for _ in range(int(sys.argv[1]))], "tcp://127.0.0.1:0")
    print(server.address(), flush=True)
    server.serve()
    """
)


def peak_rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM in /proc status")


def reset_growth(lanes, blob):
    """The growth of the server's peak resident size over one reset with
    `blob` as an option, and the blob sizes the lanes saw."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")]))
    child = subprocess.Popen([sys.executable, "-c", SERVE_LANES, str(lanes)], stdout=subprocess.PIPE, text=True,
                             env=env)
    try:
        address = child.stdout.readline().strip()
        assert address.startswith("tcp://"), address
        kind = t.PyEnvClient if lanes == 1 else t.PyVectorEnvClient
        client = kind(address, request_timeout_seconds=120.0)
        client.reset(options={"blob": b"warm-up"})
        before = peak_rss(child.pid)
        _, info = client.reset(options={"blob": blob})
        growth = peak_rss(child.pid) - before
        client.close()
        return growth, info
    finally:
        child.kill()
        child.wait(30)


@pytest.fixture(scope="module")
def blob():
    return os.urandom(PAYLOAD)


@pytest.mark.skipif(not pathlib.Path("/proc/self/status").exists(), reason="needs /proc")
def test_large_reset_options_are_not_copied_per_lane(blob):
    one, info_one = reset_growth(1, blob)
    eight, info_eight = reset_growth(8, blob)
    # Every lane got the whole value.
    assert info_one["blob_size"] == PAYLOAD
    assert [lane["blob_size"] for lane in info_eight["final_info"]] == [PAYLOAD] * 8
    # A copy per lane would add seven payloads; sharing adds next to nothing.
    assert eight < one + 2 * PAYLOAD, (one // MIB, eight // MIB)
    assert eight < 8 * PAYLOAD, eight // MIB
