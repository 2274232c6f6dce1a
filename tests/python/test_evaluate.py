"""The main command (scripts/evaluate.py) end to end: a served CartPole
evaluated with the built-in policy and with a user's model, its output, and
Ctrl-C ending both processes."""

from __future__ import annotations

import os
import pathlib
import re
import signal
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
EVALUATE = str(ROOT / "scripts" / "evaluate.py")

EPISODE_LINE = re.compile(
    r"^episode +(\d+)  lane +(\d+)  seed +(\d+)  steps +(\d+)  return +(-?[\d.]+)  (terminated|truncated|ended) +"
    r" +([\d.]+)s$")


def run(*args, cwd=None):
    return subprocess.run([sys.executable, EVALUATE, *args], capture_output=True, text=True, timeout=180, cwd=cwd)


def episodes_of(stdout):
    return [EPISODE_LINE.match(line).groups() for line in stdout.splitlines() if line.startswith("episode")]


def test_three_seeded_episodes_on_two_lanes():
    out = run("--episodes", "3", "--seed", "5", "--lanes", "2")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "evaluating CartPole-v1: 3 episodes, seeds 5..7, 2 lanes, heuristic policy"
    episodes = episodes_of(out.stdout)
    assert [int(e[0]) for e in episodes] == [1, 2, 3]
    assert sorted(int(e[2]) for e in episodes) == [5, 6, 7]
    assert {int(e[1]) for e in episodes} <= {0, 1}
    for e in episodes:
        assert int(e[3]) > 0 and float(e[4]) == int(e[3])  # CartPole: one point per step
        assert e[5] in ("terminated", "truncated")
    summary = lines[-1]
    assert re.fullmatch(
        r"summary: 3 episodes, \d+ steps, mean return [\d.]+ \(min [\d.]+, max [\d.]+\), [\d.]+s, \d+ steps/s; "
        r"predict p50 [\d.]+ms p95 [\d.]+ms; step p50 [\d.]+ms p95 [\d.]+ms", summary), summary
    # Progress (not a terminal: one line per update) ends with every episode completed.
    progress = [line for line in out.stderr.splitlines() if line.startswith("progress:")]
    assert progress and progress[-1] == "progress: 3 episodes started, 3 of 3 completed", out.stderr


def test_a_users_model_with_a_step_limit(tmp_path):
    (tmp_path / "always_left.py").write_text("def act(obs, ctx):\n    return 0\n")
    out = run("--episodes", "2", "--lanes", "1", "--model", "always_left:act", "--max-steps", "4", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[0].endswith("1 lanes, always_left:act policy")
    episodes = episodes_of(out.stdout)
    assert [int(e[2]) for e in episodes] == [0, 1]
    assert all(int(e[3]) <= 4 for e in episodes)


def test_bad_arguments_are_refused():
    out = run("--model", "no_colon")
    assert out.returncode == 2 and "--model must be MODULE:FUNCTION" in out.stderr
    out = run("--episodes", "0")
    assert out.returncode == 2 and "--episodes must be at least 1" in out.stderr


def test_ctrl_c_ends_both_processes():
    proc = subprocess.Popen([sys.executable, EVALUATE, "--episodes", "100000"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        assert proc.stdout.readline().startswith("evaluating CartPole-v1")
        time.sleep(1.0)  # let the run start
        os.killpg(proc.pid, signal.SIGINT)  # what a terminal's Ctrl-C does
        _, err = proc.communicate(timeout=30)
        assert proc.returncode == 130, err
        assert "evaluate: interrupted" in err
        deadline = time.monotonic() + 10
        while True:  # the server process is gone too
            try:
                os.killpg(proc.pid, 0)
            except ProcessLookupError:
                break
            assert time.monotonic() < deadline, "the server process outlived the evaluation"
            time.sleep(0.05)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
