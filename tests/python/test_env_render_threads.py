"""Environments that keep per-thread state render right when served as lanes.

MuJoCo's renderer makes its OpenGL context current once, on the thread that
first renders: an environment called from another thread later, or lanes
that share a thread, render with the wrong context and return wrong frames.
Four InvertedPendulum-v5 lanes served by one PyEnvServer and driven by
PyVectorEnvClient (reset with seeds 0-3, 20 steps, every lane rendered after
every step) must give the frames that a single environment gives for the
same seed and actions, run after run. The whole case runs in a child process
(headless EGL unless MUJOCO_GL says otherwise); it is skipped only where no
OpenGL context can be created."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mujoco")

LANES = 4
STEPS = 20
RUNS = 4  # the fault showed in most runs, not in all

CASE = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import gymnasium as gym

    lanes, steps, runs = (int(a) for a in sys.argv[1:4])

    def make():
        return gym.make("InvertedPendulum-v5", render_mode="rgb_array")

    try:
        probe = make()
        probe.reset(seed=0)
        frame = probe.render()
        probe.close()
        assert frame is not None and frame.ndim == 3, "no frame"
    except Exception as e:  # no OpenGL context here
        print(json.dumps({"no_gl": f"{type(e).__name__}: {e}"}))
        sys.exit(0)

    import tovrel._tovrel as t

    actions = np.random.default_rng(7).uniform(-1, 1, size=(steps, lanes, 1)).astype(np.float32)
    expected = []
    for lane in range(lanes):
        env = make()
        env.reset(seed=lane)
        frames = []
        for s in range(steps):
            env.step(actions[s, lane])
            frames.append(env.render().astype(np.int16))
        env.close()
        expected.append(frames)

    worst = []
    for _ in range(runs):
        server = t.PyEnvServer([make() for _ in range(lanes)], "tcp://127.0.0.1:0")
        server.start()
        try:
            client = t.PyVectorEnvClient(server.address())
            client.reset(seeds=list(range(lanes)))
            diff = 0
            for s in range(steps):
                client.step(actions[s])
                for lane in range(lanes):
                    got = np.asarray(client.render(lane)).astype(np.int16)
                    diff = max(diff, int(np.abs(got - expected[lane][s]).max()))
            client.close()
        finally:
            server.shutdown()
        worst.append(diff)
    print(json.dumps({"worst": worst}))
    """
)


def test_mujoco_lanes_render_the_frames_of_a_single_environment():
    env = dict(os.environ)
    env.setdefault("MUJOCO_GL", "egl")
    env.setdefault("PYOPENGL_PLATFORM", env["MUJOCO_GL"])
    proc = subprocess.run([sys.executable, "-c", CASE, str(LANES), str(STEPS), str(RUNS)], capture_output=True,
                          text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr[-4000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    if "no_gl" in out:
        pytest.skip(f"no OpenGL context can be created here ({env['MUJOCO_GL']}): {out['no_gl']}")
    # The largest pixel difference per run, against a single environment's frames.
    assert out["worst"] == [0] * RUNS
