"""The main command (python -m tovrel.evaluate, installed with the package) end
to end, run from a temporary folder as a user would: a served CartPole
evaluated with the built-in policy and with a user's model, a user's
environment module, the JSON report, an unknown environment id, a raising
model, Ctrl-C after some episodes, and a killed command's server."""

from __future__ import annotations

import errno
import io
import json
import os
import pathlib
import re
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from process_output import read_rest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
COMMAND = [sys.executable, "-m", "tovrel.evaluate"]

EPISODE_LINE = re.compile(
    r"^episode +(\d+)  lane +(\d+)  seed +(\d+)  steps +(\d+)  return +(-?[\d.]+)  (terminated|truncated|ended) +"
    r" +([\d.]+)s$")

# A user's folder: a policy module and an environment module that registers its environment on import.
POLICY = textwrap.dedent(
    """\
    import time


    def act(obs, ctx):
        return 1


    def slow(obs, ctx):
        time.sleep(0.002)
        return 1


    LIMIT = 3


    def explode(obs, ctx):
        if ctx["episode_seed"] == 2:
            raise ValueError("my policy blew up on purpose")
        return 1


    def bail(obs, ctx):
        if ctx["episode_seed"] == 2:
            import sys
            sys.exit(3)
        return 1
    """
)
# Corridor: the episode of seed s lasts 2 + s % 3 steps, 0.5 per step; it
# reports success (info["is_success"]) for even seeds.
ENVS = textwrap.dedent(
    """\
    import gymnasium as gym
    import numpy as np


    class Corridor(gym.Env):
        def __init__(self):
            self.observation_space = gym.spaces.Box(-1e9, 1e9, shape=(2,), dtype=np.float64)
            self.action_space = gym.spaces.Discrete(2)
            self.seed_value = 0
            self.t = 0

        def reset(self, *, seed=None, options=None):
            super().reset(seed=seed)
            self.seed_value = 0 if seed is None else seed
            self.t = 0
            return np.array([self.seed_value, 0.0]), {}

        def step(self, action):
            self.t += 1
            done = self.t >= 2 + self.seed_value % 3
            info = {"is_success": self.seed_value % 2 == 0} if done else {}
            return np.array([self.seed_value, float(self.t)]), 0.5, done, False, info


    # Corridor whose server process dies (exit status 3) in the episode of seed 2.
    class Fragile(Corridor):
        def step(self, action):
            if self.seed_value == 2:
                import os
                os._exit(3)
            return super().step(action)


    # Corridor whose close takes a long while.
    class SlowClose(Corridor):
        def close(self):
            import time
            time.sleep(60)


    # Corridor whose observations are graphs, which the server cannot carry.
    class Graphs(Corridor):
        def __init__(self):
            super().__init__()
            self.observation_space = gym.spaces.Graph(gym.spaces.Box(0, 1, shape=(2,)), gym.spaces.Discrete(2))


    # Corridor whose constructor has a bug of the user's.
    class Unbuilt(Corridor):
        def __init__(self):
            super().__init__()
            self.table = load_table()


    gym.register("Corridor-v0", entry_point=Corridor)
    gym.register("Unbuilt-v0", entry_point=Unbuilt)
    gym.register("Graphs-v0", entry_point=Graphs)
    gym.register("Fragile-v0", entry_point=Fragile)
    gym.register("SlowClose-v0", entry_point=SlowClose)
    """
)


@pytest.fixture
def user_folder(tmp_path):
    (tmp_path / "my_policy.py").write_text(POLICY)
    (tmp_path / "my_envs.py").write_text(ENVS)
    return tmp_path


def clean_env():
    """The caller's environment without a PYTHONPATH: the package is found where it is installed."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["NO_COLOR"] = "1"
    return env


def run(*args, cwd):
    return subprocess.run([*COMMAND, *args], capture_output=True, text=True, timeout=180, cwd=cwd, env=clean_env())


def start(*args, cwd):
    return subprocess.Popen([*COMMAND, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd,
                            env=clean_env(), start_new_session=True)


def episodes_of(stdout):
    return [EPISODE_LINE.match(line).groups() for line in stdout.splitlines() if line.startswith("episode")]


def children_of(pid):
    """The processes whose parent is `pid`."""
    out = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # pid (comm) state ppid ...: comm may hold spaces and parentheses.
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            out.append(int(entry.name))
    return out


def alive(pid):
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def wait_gone(pid, limit):
    deadline = time.monotonic() + limit
    while alive(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def kill_all(proc, children):
    for pid in children:
        if alive(pid):
            os.kill(pid, signal.SIGKILL)
    if proc.poll() is None:
        proc.kill()
    proc.wait()


SUMMARY = (r"summary: 3 episodes, \d+ steps, mean return [\d.]+ \(std [\d.]+, min [\d.]+, max [\d.]+\), [\d.]+s, "
           r"\d+ steps/s; predict p50 [\d.]+ms p95 [\d.]+ms; step p50 [\d.]+ms p95 [\d.]+ms")


def test_three_seeded_episodes_on_two_lanes(tmp_path):
    out = run("--episodes", "3", "--seed", "5", "--lanes", "2", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "evaluating CartPole-v1: 3 episodes, seeds 5..7, 2 lanes, heuristic policy"
    episodes = episodes_of(out.stdout)
    # One line per episode, printed as each finishes.
    assert sorted(int(e[0]) for e in episodes) == [1, 2, 3]
    assert sorted(int(e[2]) for e in episodes) == [5, 6, 7]
    assert {int(e[1]) for e in episodes} <= {0, 1}
    for e in episodes:
        assert int(e[3]) > 0 and float(e[4]) == int(e[3])  # CartPole: one point per step
        assert e[5] in ("terminated", "truncated")
    summary = lines[-1]
    assert re.fullmatch(SUMMARY, summary), summary
    # Progress (not a terminal: one line per update) ends with every episode completed.
    progress = [line for line in out.stderr.splitlines() if line.startswith("progress:")]
    assert progress and re.fullmatch(r"progress: 3 episodes started, 3 of 3 completed, \d+ steps/s",
                                     progress[-1]), out.stderr


def test_the_built_in_random_policy_gives_the_same_episodes_whatever_the_lanes(tmp_path):
    # FrozenLake's ice is slippery: an episode's length follows its seed and
    # the actions it is given, so the random policy must draw them per episode,
    # not from one stream that the lanes' steps interleave on.
    def per_seed(lanes):
        path = tmp_path / f"lanes{lanes}.json"
        out = run("--env", "FrozenLake-v1", "--episodes", "12", "--seed", "3", "--lanes", str(lanes),
                  "--json", str(path), cwd=tmp_path)
        assert out.returncode == 0, out.stderr
        assert "random policy" in out.stdout.splitlines()[0]
        return sorted((e["seed"], e["steps"], e["reward"]) for e in json.loads(path.read_text())["episodes"])

    one = per_seed(1)
    assert [seed for seed, _, _ in one] == list(range(3, 15))
    assert per_seed(3) == one
    assert per_seed(3) == one


def test_a_users_model_with_a_step_limit(user_folder):
    out = run("--episodes", "2", "--lanes", "1", "--model", "my_policy:act", "--max-steps", "4", cwd=user_folder)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[0].endswith("1 lanes, my_policy:act policy")
    episodes = episodes_of(out.stdout)
    assert [int(e[2]) for e in episodes] == [0, 1]
    assert all(int(e[3]) <= 4 for e in episodes)


def test_installed_command_with_a_users_environment_and_model_writes_the_json_report(user_folder):
    # The module runs from the installed package, not from a checkout.
    where = subprocess.run([sys.executable, "-c", "import tovrel.evaluate as m; print(m.__file__)"],
                           capture_output=True, text=True, cwd=user_folder, env=clean_env(), timeout=60)
    assert where.returncode == 0, where.stderr
    assert not pathlib.Path(where.stdout.strip()).is_relative_to(ROOT / "python"), where.stdout

    out = run("--env", "my_envs:Corridor-v0", "--model", "my_policy:act", "--episodes", "5", "--seed", "1",
              "--lanes", "2", "--json", "report.json", cwd=user_folder)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "evaluating my_envs:Corridor-v0: 5 episodes, seeds 1..5, 2 lanes, my_policy:act policy"
    assert len(episodes_of(out.stdout)) == 5

    report = json.loads((user_folder / "report.json").read_text())
    assert list(report) == ["env", "policy", "lanes", "first_seed", "max_episode_steps", "max_episode_seconds",
                            "status", "error", "episodes", "summary"]
    assert (report["env"], report["policy"], report["lanes"], report["first_seed"]) == (
        "my_envs:Corridor-v0", "my_policy:act", 2, 1)
    assert (report["max_episode_steps"], report["max_episode_seconds"]) == (None, None)
    assert (report["status"], report["error"]) == ("completed", None)

    episodes = report["episodes"]
    assert [e["index"] for e in episodes] == [1, 2, 3, 4, 5]
    assert [list(e) for e in episodes] == [["index", "env_index", "seed", "trial", "steps", "reward", "terminated",
                                            "truncated", "success", "duration_s"]] * 5
    assert sorted(e["seed"] for e in episodes) == [1, 2, 3, 4, 5]
    for e in episodes:
        steps = 2 + e["seed"] % 3
        assert (e["steps"], e["reward"], e["terminated"], e["truncated"]) == (steps, 0.5 * steps, True, False)
        assert e["success"] is (e["seed"] % 2 == 0)
        assert e["env_index"] in (0, 1) and e["duration_s"] >= 0.0

    returns = np.array([0.5 * (2 + s % 3) for s in range(1, 6)])
    summary = report["summary"]
    assert list(summary) == ["episodes", "requested_episodes", "steps", "return_mean", "return_std", "return_min",
                             "return_max", "success_rate", "elapsed_s", "steps_per_s", "predict_p50_ms",
                             "predict_p95_ms", "step_p50_ms", "step_p95_ms"]
    assert (summary["episodes"], summary["requested_episodes"]) == (5, 5)
    assert summary["steps"] == sum(2 + s % 3 for s in range(1, 6))
    assert summary["return_mean"] == pytest.approx(returns.mean())
    assert summary["return_std"] == pytest.approx(returns.std())
    assert (summary["return_min"], summary["return_max"]) == (returns.min(), returns.max())
    assert summary["success_rate"] == pytest.approx(2 / 5)  # seeds 2 and 4
    assert summary["elapsed_s"] > 0 and summary["steps_per_s"] > 0
    assert summary["predict_p50_ms"] > 0 and summary["step_p50_ms"] > 0
    # The printed summary says the same.
    assert lines[-1].startswith(f"summary: 5 episodes, {summary['steps']} steps, mean return "
                                f"{returns.mean():.2f} (std {returns.std():.2f}, min 1.00, max 2.00), "
                                "success rate 40.0%, "), lines[-1]


def test_the_server_imports_from_the_callers_sys_path(tmp_path):
    # The modules lie in a folder that only the caller's sys.path names (not the working folder).
    lib = tmp_path / "lib"
    lib.mkdir()
    (lib / "my_policy.py").write_text(POLICY)
    (lib / "my_envs.py").write_text(ENVS)
    script = ("import sys; sys.path.insert(0, 'lib'); from tovrel.evaluate import main; "
              "sys.exit(main(['--env', 'my_envs:Corridor-v0', '--model', 'my_policy:act', '--episodes', '2']))")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=180, cwd=tmp_path,
                         env=clean_env())
    assert out.returncode == 0, out.stderr
    assert sorted(int(e[2]) for e in episodes_of(out.stdout)) == [0, 1]


def test_the_report_goes_where_the_command_was_asked_though_the_model_changes_folder(user_folder):
    # A model that works from a folder of its own: its import moves there, and so does each call.
    (user_folder / "elsewhere").mkdir()
    (user_folder / "wandering.py").write_text(textwrap.dedent(
        """\
        import os

        HOME = os.path.join(os.getcwd(), "elsewhere")
        os.chdir(HOME)


        def act(obs, ctx):
            os.chdir(HOME)
            return 1
        """))
    out = run("--env", "my_envs:Corridor-v0", "--model", "wandering:act", "--episodes", "2", "--json", "report.json",
              cwd=user_folder)
    assert out.returncode == 0, out.stderr
    assert json.loads((user_folder / "report.json").read_text())["status"] == "completed"
    assert list((user_folder / "elsewhere").iterdir()) == []


@pytest.mark.parametrize("model", [None, "my_policy:act"])
# An id that begins with "-" reaches the server as the id, not as an option of its command line.
@pytest.mark.parametrize("env", ["CartPol-v1", "-CartPol-v1"])
def test_an_unknown_environment_id_is_one_line(user_folder, model, env):
    args = [f"--env={env}"] + (["--model", model] if model else [])
    out = run(*args, cwd=user_folder)
    assert out.returncode == 1
    assert out.stderr.splitlines() == [f"evaluate: NameNotFound: Environment `{env[:-3]}` doesn't exist. "
                                       "Did you mean: `CartPole`?"], out.stderr


def test_names_that_the_output_cannot_encode_are_escaped(user_folder):
    # With an output encoding that lacks a character of the environment's id (a single-byte locale,
    # PYTHONIOENCODING=ascii), printing the run's first line raised UnicodeEncodeError and the run
    # ended before its first episode.
    (user_folder / "umlaut_envs.py").write_text(
        'import gymnasium as gym\ngym.register("W\u00e4ge-v0", entry_point="gymnasium.envs.classic_control:CartPoleEnv")\n',
        encoding="utf-8")
    env = dict(clean_env(), PYTHONIOENCODING="ascii")
    out = subprocess.run([*COMMAND, "--env", "umlaut_envs:W\u00e4ge-v0", "--model", "my_policy:act", "--episodes", "2",
                          "--json", "report.json"], capture_output=True, cwd=user_folder, env=env, timeout=180)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.decode("ascii").splitlines()
    assert lines[0] == "evaluating umlaut_envs:W\\xe4ge-v0: 2 episodes, seeds 0..1, 2 lanes, my_policy:act policy"
    assert len(episodes_of(out.stdout.decode())) == 2
    assert json.loads((user_folder / "report.json").read_text())["env"] == "umlaut_envs:W\u00e4ge-v0"


@pytest.mark.parametrize("model, text", [
    ("no_such_module:act", "ModuleNotFoundError: No module named 'no_such_module'"),
    ("my_policy:no_such_function", "module 'my_policy' has no function 'no_such_function'"),
    ("my_policy:LIMIT", "my_policy.LIMIT is not a function (it is int)"),
    ("my_policy:time", "my_policy.time is not a function (it is module)"),
    # Its message names the file and the line; a traceback through the import machinery would add nothing.
    ("unfinished_policy:act", "SyntaxError: '(' was never closed (unfinished_policy.py, line 2)"),
])
def test_a_model_that_cannot_be_called_is_one_line(user_folder, model, text):
    (user_folder / "unfinished_policy.py").write_text("def act(obs, ctx):\n    return (\n")
    out = run("--model", model, "--episodes", "1", cwd=user_folder)
    assert out.returncode == 1
    assert out.stderr.splitlines() == [f"evaluate: {text}"], out.stderr
    assert not out.stdout  # nothing was run


@pytest.mark.parametrize("env, model, file, code", [
    # The environment is made in this process too when the built-in policy needs its action space.
    ("my_envs:Unbuilt-v0", None, "my_envs.py", "self.table = load_table()"),
    ("my_envs:Unbuilt-v0", "my_policy:act", "my_envs.py", "self.table = load_table()"),
    ("CartPole-v1", "weighted_policy:act", "weighted_policy.py", "WEIGHTS = load_table()"),
], ids=["environment-built-in-policy", "environment-users-model", "model-module"])
def test_a_bug_in_the_users_module_shows_where_it_is(user_folder, env, model, file, code):
    """A user's module that fails while it is imported or its environment is made is not a missing
    module or id: the command shows where the failure happened, as it does for the predict function."""
    (user_folder / "weighted_policy.py").write_text("WEIGHTS = load_table()\n\n\ndef act(obs, ctx):\n    return 1\n")
    out = run("--env", env, *(["--model", model] if model else []), "--episodes", "1", cwd=user_folder)
    assert out.returncode == 1, out.stderr
    lines = (user_folder / file).read_text().splitlines()
    line = next(i for i, text in enumerate(lines, 1) if text.strip() == code)
    assert f'File "{user_folder / file}", line {line}' in out.stderr, out.stderr
    err = out.stderr.splitlines()
    assert err[-2:] == ["NameError: name 'load_table' is not defined",
                        "evaluate: NameError: name 'load_table' is not defined"], out.stderr
    assert not out.stdout  # nothing was run


@pytest.mark.parametrize("model", [None, "my_policy:act"])
def test_an_environment_the_server_cannot_carry_is_one_line(user_folder, model):
    args = ["--env", "my_envs:Graphs-v0"] + (["--model", model] if model else [])
    out = run(*args, cwd=user_folder)
    assert out.returncode == 1
    assert out.stderr.splitlines() == ["evaluate: the environment cannot be served: TypeError: Unsupported space "
                                       "type: Graph"], out.stderr
    assert not out.stdout  # nothing was run


@pytest.mark.parametrize("args", [
    ["--model", "no_such_module:act"],
    ["--env", "CartPol-v1", "--model", "my_policy:act"],
    ["--env", "my_envs:Graphs-v0"],
], ids=["model", "environment-id", "environment-served"])
def test_a_run_that_cannot_begin_replaces_an_earlier_report(user_folder, args):
    """A report left at the path by an earlier, completed run must not stand for a run that failed before its
    first episode: the new report says it failed, with no episodes."""
    earlier = {"status": "completed", "error": None, "episodes": [{"seed": 0}], "summary": {"episodes": 1}}
    (user_folder / "report.json").write_text(json.dumps(earlier))
    out = run(*args, "--episodes", "3", "--json", "report.json", cwd=user_folder)
    assert out.returncode == 1, out.stderr
    assert not out.stdout  # nothing was run
    report = json.loads((user_folder / "report.json").read_text())
    assert (report["status"], report["error"]) == ("failed", out.stderr.splitlines()[-1].removeprefix("evaluate: "))
    assert report["episodes"] == []
    assert report["summary"] == {"episodes": 0, "requested_episodes": 3, "steps": 0, "elapsed_s": 0.0,
                                 "steps_per_s": 0.0}


@pytest.mark.parametrize("args, text", [
    (["--model", "no_colon"], "--model must be MODULE:FUNCTION"),
    (["--episodes", "0"], "--episodes must be at least 1"),
    (["--seed", str(2**63 - 2), "--episodes", "3"],
     f"--seed must be at most {2**63 - 3} for 3 episodes (seeds are signed 64-bit)"),
    (["--max-seconds", "inf"], "--max-seconds must be positive and finite"),
    # A report that could not be written is found out before the run, not after it.
    (["--json", "no_such_folder/report.json"], "--json no_such_folder/report.json: the folder {cwd}/no_such_folder "
                                               "does not exist"),
    (["--json", "."], "--json . is a folder"),
    # The report would be lost after the run: the path names the working folder.
    (["--json", ""], "--json needs a file name"),
    (["--json", "dangling.json"], "--json dangling.json: the folder {cwd}/gone does not exist"),
    # An empty or relative module name (the import would fail inside importlib, with its
    # traceback), an empty function name.
    (["--model", ":act"], "--model must be MODULE:FUNCTION"),
    (["--model", ".my_policy:act"], "--model must be MODULE:FUNCTION"),
    (["--model", "my_policy:"], "--model must be MODULE:FUNCTION"),
    (["--env", ":CartPole-v1"], "--env must be an environment id or MODULE:ID"),
    (["--env", ".my_envs:Corridor-v0"], "--env must be an environment id or MODULE:ID"),
    # Step limits and episode counts beyond what the run takes (signed 64-bit), not found
    # out once the server runs.
    (["--max-steps", str(2**63)], f"--max-steps must be at most {2**63 - 1}"),
    (["--episodes", str(2**63 + 1)], f"--episodes must be at most {2**63} (seeds are signed 64-bit)"),
])
def test_bad_arguments_are_refused(tmp_path, args, text):
    # A link whose file would be made in a folder that is missing.
    (tmp_path / "dangling.json").symlink_to("gone/report.json")
    out = run(*args, cwd=tmp_path)
    assert out.returncode == 2, out.stderr
    assert out.stderr.splitlines()[-1] == f"python -m tovrel.evaluate: error: {text.format(cwd=tmp_path)}", out.stderr
    assert not out.stdout  # nothing was run


def test_a_server_that_dies_is_named_as_the_cause(user_folder):
    out = run("--env", "my_envs:Fragile-v0", "--model", "my_policy:act", "--episodes", "5", "--lanes", "1",
              "--json", "report.json", cwd=user_folder)
    assert out.returncode == 1, out.stderr
    assert [int(e[2]) for e in episodes_of(out.stdout)] == [0, 1]
    last = out.stderr.splitlines()[-1]
    assert last.startswith("evaluate: the environment server stopped (exit status 3): "), out.stderr
    report = json.loads((user_folder / "report.json").read_text())
    assert report["status"] == "failed" and report["error"] == last.removeprefix("evaluate: ")


# A server of many lanes starts a thread for each before it answers: it takes
# connections but says nothing meanwhile, and may meet the thread limit. In
# the server process, importing this module puts a server in place that does
# the same with the lanes of its environment's `mode`.
LANE_ENVS = textwrap.dedent(
    """\
    import socket
    import sys
    import time

    import gymnasium as gym
    import numpy as np

    import tovrel._tovrel


    class Lanes(gym.Env):
        mode = ""

        def __init__(self):
            self.observation_space = gym.spaces.Box(-1, 1, shape=(2,), dtype=np.float64)
            self.action_space = gym.spaces.Discrete(2)


    class FailingLanes(Lanes):
        mode = "fail"


    class SlowLanes(Lanes):
        mode = "slow"


    class StartingServer:
        def __init__(self, envs, address):
            self.mode = envs[0].unwrapped.mode
            self.listener = socket.create_server(("127.0.0.1", 0))

        def address(self):
            return f"tcp://127.0.0.1:{self.listener.getsockname()[1]}"

        def serve(self):
            if self.mode == "fail":
                time.sleep(1)
                raise RuntimeError("runtime error: spawn lane thread for lane 2: Resource temporarily unavailable")
            time.sleep(60)


    if "--serve" in sys.argv:
        tovrel._tovrel.PyEnvServer = StartingServer
    gym.register("FailingLanes-v0", entry_point=FailingLanes)
    gym.register("SlowLanes-v0", entry_point=SlowLanes)
    """
)


@pytest.mark.parametrize("env, said", [
    ("FailingLanes-v0", "the environment server failed to serve 3 lanes: RuntimeError: runtime error: spawn lane "
                        "thread for lane 2: Resource temporarily unavailable"),
    ("SlowLanes-v0", "the environment server (starting 3 lanes) did not answer: ConnectionError: "),
])
def test_lanes_the_server_cannot_start_are_named_in_one_line(user_folder, env, said):
    (user_folder / "lane_envs.py").write_text(LANE_ENVS)
    out = run("--env", f"lane_envs:{env}", "--model", "my_policy:act", "--episodes", "2", "--lanes", "3",
              "--json", "report.json", cwd=user_folder)
    assert out.returncode == 1, out.stderr
    assert "Traceback" not in out.stderr, out.stderr
    errors = [line for line in out.stderr.splitlines() if line.startswith("evaluate:")]
    assert len(errors) == 1 and errors[0].startswith(f"evaluate: {said}"), out.stderr
    report = json.loads((user_folder / "report.json").read_text())
    assert report["status"] == "failed" and report["error"] == errors[0].removeprefix("evaluate: ")


def test_a_raising_model_shows_its_traceback_after_the_finished_episodes(user_folder):
    out = run("--env", "my_envs:Corridor-v0", "--model", "my_policy:explode", "--episodes", "5", "--lanes", "1",
              "--json", "report.json", cwd=user_folder)
    assert out.returncode == 1, out.stderr
    # Seeds 0 and 1 finished before the model raised in the episode of seed 2.
    assert [int(e[2]) for e in episodes_of(out.stdout)] == [0, 1]
    assert out.stdout.splitlines()[-1].startswith("summary: 2 of 5 episodes, 5 steps, mean return 1.25 "), out.stdout
    raise_line = POLICY.splitlines().index('        raise ValueError("my policy blew up on purpose")') + 1
    assert f'File "{user_folder / "my_policy.py"}", line {raise_line}, in explode' in out.stderr, out.stderr
    err = out.stderr.splitlines()
    assert err[-2] == "ValueError: my policy blew up on purpose", out.stderr
    assert err[-1] == "evaluate: RuntimeError: ValueError: my policy blew up on purpose", out.stderr
    report = json.loads((user_folder / "report.json").read_text())
    assert (report["status"], report["error"]) == ("failed", "RuntimeError: ValueError: my policy blew up on purpose")
    assert [e["seed"] for e in report["episodes"]] == [0, 1]
    assert report["summary"]["episodes"] == 2 and "predict_p50_ms" not in report["summary"]


@pytest.mark.parametrize(
    "sig, status, said",
    [
        (signal.SIGINT, 130, "interrupted"),  # what a terminal's Ctrl-C does
        # A time limit or a cancelled job: the command died at once, without
        # its summary or report.
        (signal.SIGTERM, 143, "terminated"),
    ],
    ids=["ctrl-c", "sigterm"],
)
def test_ctrl_c_after_some_episodes_prints_them_and_the_partial_summary(user_folder, sig, status, said):
    proc = start("--env", "my_envs:Corridor-v0", "--model", "my_policy:slow", "--episodes", "100000", "--lanes", "2",
                 "--json", "report.json", cwd=user_folder)
    children = []
    try:
        assert proc.stdout.readline().startswith("evaluating my_envs:Corridor-v0")
        children = children_of(proc.pid)
        assert len(children) == 1
        printed = [proc.stdout.readline() for _ in range(3)]
        assert all(EPISODE_LINE.match(line.rstrip("\n")) for line in printed), printed
        os.killpg(proc.pid, sig)
        rest, err = read_rest(proc)
        assert proc.returncode == status, err
        assert err.splitlines()[-1] == f"evaluate: {said}", err
        lines = printed + rest.splitlines(keepends=True)
        episodes = episodes_of("".join(lines))
        assert len(episodes) >= 3
        summary = lines[-1]
        assert summary.startswith(f"summary: {len(episodes)} of 100000 episodes, "), summary
        assert "predict p50" not in summary
        report = json.loads((user_folder / "report.json").read_text())
        assert (report["status"], report["error"]) == ("interrupted", said)
        assert sorted(e["index"] for e in report["episodes"]) == sorted(int(e[0]) for e in episodes)
        assert report["summary"]["episodes"] == len(episodes)
        # The server process is gone too.
        assert wait_gone(children[0], 10), "the server process outlived the evaluation"
    finally:
        kill_all(proc, children)


@pytest.mark.parametrize("after", ["argparse", "numpy"], ids=["while-importing", "after-the-imports"])
def test_ctrl_c_while_the_command_starts_ends_it_as_later(tmp_path, after):
    """Ctrl-C in the command's first moments, while it imports (NumPy takes
    most of a tenth of a second) or reads its arguments, before its own
    handling is set: it ended with the traceback of what it interrupted.
    Python's own start-up (site, runpy) comes before any of the command's
    code, so Ctrl-C is sent once the command's first import is done (seen on
    -X importtime's lines)."""
    for _ in range(3):
        proc = subprocess.Popen([sys.executable, "-X", "importtime", *COMMAND[1:], "--episodes", "100000"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
                                env=clean_env(), start_new_session=True)
        children = []
        try:
            for line in proc.stderr:
                if line.rstrip().endswith(f"| {after}"):
                    break
            else:
                pytest.fail(f"the command never imported {after}")
            os.killpg(proc.pid, signal.SIGINT)
            children = children_of(proc.pid)
            _, err = read_rest(proc)
        finally:
            kill_all(proc, children)
        assert "Traceback" not in err, err
        assert proc.returncode == 130, err
        assert err.splitlines()[-1] == "evaluate: interrupted", err
        assert all(wait_gone(pid, 10) for pid in children), "a server outlived the command"


def test_a_second_ctrl_c_while_the_server_closes_ends_the_command_at_once(user_folder):
    """After the first Ctrl-C the command prints its summary and stops the
    server, which waits for the environment's close; a second Ctrl-C kills
    the server and ends the command with status 130 (it used to end with
    Python's traceback)."""
    proc = start("--env", "my_envs:SlowClose-v0", "--model", "my_policy:slow", "--episodes", "100000", "--lanes", "1",
                 cwd=user_folder)
    children = []
    try:
        assert proc.stdout.readline().startswith("evaluating my_envs:SlowClose-v0")
        children = children_of(proc.pid)
        assert EPISODE_LINE.match(proc.stdout.readline().rstrip("\n"))
        os.killpg(proc.pid, signal.SIGINT)
        while not (line := proc.stdout.readline()).startswith("summary: "):
            assert line, "the command ended without its summary"
        time.sleep(0.5)  # the command waits for the server's close now
        os.killpg(proc.pid, signal.SIGINT)
        _, err = read_rest(proc)
        assert proc.returncode == 130, err
        assert "Traceback" not in err, err
        assert err.splitlines()[-1] == "evaluate: interrupted", err
        assert wait_gone(children[0], 5), "the server outlived the command"
    finally:
        kill_all(proc, children)


@pytest.mark.parametrize("first, second", [(signal.SIGTERM, signal.SIGINT), (signal.SIGINT, signal.SIGTERM)],
                         ids=["sigterm-then-ctrl-c", "ctrl-c-then-sigterm"])
def test_ctrl_c_and_sigterm_at_once_end_with_the_summary(user_folder, first, second):
    """Both signals pending at one of the run's signal checks: Python raised one there and the
    other at the command's next call, which ended it with the traceback of `Terminated`, status
    1 and no summary."""
    proc = start("--env", "my_envs:Corridor-v0", "--model", "my_policy:slow", "--episodes", "100000", "--lanes", "2",
                 cwd=user_folder)
    children = []
    try:
        assert proc.stdout.readline().startswith("evaluating my_envs:Corridor-v0")
        children = children_of(proc.pid)
        assert EPISODE_LINE.match(proc.stdout.readline().rstrip("\n"))
        os.kill(proc.pid, first)
        os.kill(proc.pid, second)
        rest, err = read_rest(proc)
        assert "Traceback" not in err, err
        said = {130: "interrupted", 143: "terminated"}.get(proc.returncode)
        assert said is not None, (proc.returncode, err)
        assert err.splitlines()[-1] == f"evaluate: {said}", err
        assert rest.splitlines()[-1].startswith("summary: "), rest
        assert wait_gone(children[0], 10), "the server process outlived the evaluation"
    finally:
        kill_all(proc, children)


def test_the_server_ends_when_the_command_is_killed(tmp_path):
    proc = start("--episodes", "100000", cwd=tmp_path)
    children = []
    try:
        assert proc.stdout.readline().startswith("evaluating CartPole-v1")
        children = children_of(proc.pid)
        assert len(children) == 1
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(10)
        assert wait_gone(children[0], 5), "the server outlived the killed command"
    finally:
        kill_all(proc, children)


def test_a_report_cut_short_leaves_the_earlier_one_whole(tmp_path, monkeypatch):
    """The report is written beside its path and renamed over it: a command
    ended while it writes (a second Ctrl-C, a SIGTERM) leaves no truncated
    JSON and no stray file."""
    from tovrel import evaluate

    path = tmp_path / "report.json"
    path.write_text('{"status": "completed"}\n')

    def cut_short(report, out, **kwargs):
        out.write('{"env": ')
        raise KeyboardInterrupt

    monkeypatch.setattr(evaluate.json, "dump", cut_short)
    args = evaluate.parse_args(["--json", str(path)])
    with pytest.raises(KeyboardInterrupt):
        evaluate.write_json(str(path), args, "random", "completed", None, [], {})
    assert json.loads(path.read_text()) == {"status": "completed"}
    assert [p.name for p in tmp_path.iterdir()] == ["report.json"]


@pytest.mark.parametrize("fails, code", [
    # A disk (or quota) out of room or of inodes takes no new file beside the report: the
    # report was then written in place, over the earlier one, and cut short there.
    ("create", errno.ENOSPC),
    ("create", errno.EDQUOT),
    # A disk that takes the bytes but fails to keep them.
    ("sync", errno.EIO),
])
def test_a_disk_that_fails_the_report_keeps_the_earlier_one(tmp_path, monkeypatch, fails, code):
    from tovrel import evaluate

    def refuse(*args):
        raise OSError(code, os.strerror(code))

    if fails == "create":
        monkeypatch.setattr(evaluate, "open",
                            lambda file, mode="r", **kw: refuse() if "x" in mode else open(file, mode, **kw),
                            raising=False)
    else:
        monkeypatch.setattr(evaluate.os, "fsync", refuse)
    path = tmp_path / "report.json"
    path.write_text('{"status": "completed"}\n')
    args = evaluate.parse_args(["--json", str(path)])
    with pytest.raises(OSError) as raised:
        evaluate.write_json(str(path), args, "random", "completed", None, [], {})
    assert raised.value.errno == code
    assert json.loads(path.read_text()) == {"status": "completed"}
    assert [p.name for p in tmp_path.iterdir()] == ["report.json"]


def test_a_name_planted_beside_the_report_is_never_written_through(tmp_path):
    """The report is first written under a name beside it that anyone may foresee (it
    holds the process id): in a shared folder another user may have put a link there to a
    file of the one who runs the command. That file stays as it was; the report is
    written."""
    from tovrel import evaluate

    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    path = tmp_path / "report.json"
    (tmp_path / f".report.json.{os.getpid()}.partial").symlink_to(victim)
    args = evaluate.parse_args(["--json", str(path)])
    evaluate.write_json(str(path), args, "random", "completed", None, [], {})
    assert victim.read_text() == "precious\n"
    assert json.loads(path.read_text())["status"] == "completed"


def test_a_report_path_that_is_a_link_writes_the_file_it_names(tmp_path):
    """The report replaces the file a symbolic link names, not the link, and keeps
    that file's permissions."""
    from tovrel import evaluate

    (tmp_path / "reports").mkdir()
    real = tmp_path / "reports" / "latest.json"
    real.write_text("{}\n")
    real.chmod(0o600)
    link = tmp_path / "report.json"
    link.symlink_to(real)
    args = evaluate.parse_args(["--json", str(link)])
    evaluate.write_json(str(link), args, "random", "completed", None, [], {})
    assert link.is_symlink()
    assert json.loads(real.read_text())["status"] == "completed"
    assert real.stat().st_mode & 0o777 == 0o600  # the earlier report's permissions stay
    assert sorted(p.name for p in (tmp_path / "reports").iterdir()) == ["latest.json"]


@pytest.mark.parametrize("merged", [False, True], ids=["stdout", "stdout-and-stderr"])
def test_output_piped_into_head_keeps_every_record_for_the_report(tmp_path, merged):
    """`... | head -2` (or `2>&1 | head -2`): the reader goes after two lines. The
    episodes go on being counted, the JSON report holds all of them, and the
    command says once, without a traceback, that its output went missing."""
    path = tmp_path / "report.json"
    proc = subprocess.Popen([*COMMAND, "--episodes", "8", "--lanes", "2", "--json", str(path)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT if merged else subprocess.PIPE, text=True,
                            cwd=tmp_path, env=clean_env())
    try:
        assert proc.stdout.readline().startswith("evaluating CartPole-v1")
        proc.stdout.readline()
        proc.stdout.close()
        err = "" if merged else proc.stderr.read()
        proc.wait(timeout=180)
    finally:
        if proc.poll() is None:
            proc.kill()
    report = json.loads(path.read_text())
    assert report["status"] == "completed"
    assert sorted(e["index"] for e in report["episodes"]) == list(range(1, 9))
    assert report["summary"]["episodes"] == 8
    assert proc.returncode == 1
    if not merged:
        assert "Traceback" not in err and "on_episode failed" not in err, err
        said = [line for line in err.splitlines() if line.startswith("evaluate:")]
        assert said == ["evaluate: the standard output was closed (BrokenPipeError: [Errno 32] Broken pipe); "
                        "later lines were not printed"], err


@pytest.mark.parametrize("closed", ["stdout", "stderr"])
def test_a_command_started_without_an_output_stream_runs_whole(tmp_path, closed):
    """`... >&-` or `... 2>&-`: the run goes on, the report holds every episode. Without a
    standard output the command says that no line was printed and exits 1, as when the
    output's reader goes away; without a standard error its lines come as usual."""
    path = tmp_path / "report.json"
    fd = 1 if closed == "stdout" else 2
    out = subprocess.run([*COMMAND, "--episodes", "3", "--json", str(path)], capture_output=True, text=True,
                         timeout=180, cwd=tmp_path, env=clean_env(), preexec_fn=lambda: os.close(fd))
    report = json.loads(path.read_text())
    assert report["status"] == "completed", (out.stdout, out.stderr)
    assert report["summary"]["episodes"] == 3
    if closed == "stdout":
        assert out.returncode == 1, out.stderr
        assert out.stdout == ""
        assert [line for line in out.stderr.splitlines() if line.startswith("evaluate:")] == [
            "evaluate: the standard output was closed (OSError: [Errno 9] Bad file descriptor); later lines were "
            "not printed"], out.stderr
    else:
        assert out.returncode == 0, out.stdout
        assert out.stderr == ""
        assert len(episodes_of(out.stdout)) == 3
        assert re.fullmatch(SUMMARY, out.stdout.splitlines()[-1]), out.stdout


def test_a_report_to_a_fifo_reaches_its_reader(tmp_path):
    """--json on a FIFO (a reader's pipe, as with <(...)) writes the report into it; the
    write beside it and rename used for files would put a file in the FIFO's place."""
    fifo = tmp_path / "report.fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_text()), daemon=True)
    reader.start()
    out = run("--episodes", "2", "--json", str(fifo), cwd=tmp_path)
    reader.join(timeout=30)
    assert out.returncode == 0, out.stderr
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    report = json.loads(received[0])
    assert report["status"] == "completed" and report["summary"]["episodes"] == 2
    assert sorted(p.name for p in tmp_path.iterdir()) == ["report.fifo"]


def test_a_report_to_a_device_leaves_the_device(tmp_path):
    """--json /dev/null, as root: the device stays a device (here a node of the null
    device made for the test, so that the system's own is never at stake)."""
    null = tmp_path / "null"
    try:
        os.mknod(null, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node needs root")
    out = run("--episodes", "1", "--json", str(null), cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert stat.S_ISCHR(os.lstat(null).st_mode)
    assert os.lstat(null).st_rdev == os.makedev(1, 3)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["null"]


def test_a_report_file_in_a_folder_that_takes_no_new_file_is_accepted(tmp_path, monkeypatch):
    """A user who may write the report file but not its folder (not root, who may write
    anything): the report is written in place, so the path is not refused."""
    from tovrel import evaluate

    report = tmp_path / "report.json"
    report.write_text("{}")
    writable = {str(report)}
    monkeypatch.setattr(evaluate.os, "access", lambda path, mode: os.fspath(path) in writable)
    assert evaluate.parse_args(["--json", str(report)]).json == str(report)
    writable.clear()
    with pytest.raises(SystemExit):
        evaluate.parse_args(["--json", str(report)])


def test_a_model_that_calls_sys_exit_ends_the_run_as_an_error(user_folder):
    """sys.exit() inside the predict function: the finished episodes' summary and the report
    still come, the call is shown where it was made, and the status is 1 (it used to end
    the command with the exit's own status and neither summary nor report)."""
    path = user_folder / "report.json"
    out = run("--env", "my_envs:Corridor-v0", "--model", "my_policy:bail", "--episodes", "5", "--lanes", "1",
              "--json", str(path), cwd=user_folder)
    assert out.returncode == 1, out.stderr
    assert [int(e[2]) for e in episodes_of(out.stdout)] == [0, 1]
    assert out.stdout.splitlines()[-1].startswith("summary: 2 of 5 episodes"), out.stdout
    assert out.stderr.splitlines()[-1] == "evaluate: the run was ended by sys.exit(3)", out.stderr
    assert "SystemExit: 3" in out.stderr and "my_policy.py" in out.stderr, out.stderr
    report = json.loads(path.read_text())
    assert (report["status"], report["error"]) == ("failed", "the run was ended by sys.exit(3)")
    assert [e["seed"] for e in report["episodes"]] == [0, 1]


class _Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("term", ["xterm-256color", "dumb"])
def test_the_progress_line_on_a_terminal_is_rewritten_in_place(monkeypatch, term):
    """On a terminal the progress line is rewritten in place, and cleared before an episode's
    line. A terminal without escape sequences (TERM=dumb) showed "\\x1b[K" as text: there the
    line is rewritten over blanks."""
    from tovrel.evaluate import Output, Progress

    monkeypatch.setenv("TERM", term)
    stream = _Terminal()
    progress = Progress(2, Output(stream))
    progress.show(force=True)
    progress.episode_finished(lambda: stream.write("episode 1\n"))
    progress.finish()
    written = stream.getvalue()
    first = "progress: 0 episodes started, 0 of 2 completed, 0 steps/s"
    if term == "dumb":
        assert "\x1b" not in written
        assert written.startswith("\r" + first + "\r" + " " * len(first) + "\repisode 1\n\r")
    else:
        assert written.startswith("\r\x1b[K" + first + "\r\x1b[Kepisode 1\n\r\x1b[K")
    assert re.search(r"1 of 2 completed, \d+ steps/s, .* left", written)
    assert written.endswith("\n")


def test_ctrl_c_on_a_terminal_puts_the_librarys_notice_on_a_line_of_its_own(user_folder):
    """On a terminal the progress line has no line end: the library's notice that a
    Ctrl-C'd run winds down was written onto its end ("... steps/s2026-...  WARN local run
    interrupted ...")."""
    import pty

    main, sub = pty.openpty()
    proc = subprocess.Popen([*COMMAND, "--episodes", "50", "--model", "my_policy:slow"], stdin=sub, stdout=sub,
                            stderr=sub, cwd=user_folder, env=clean_env())
    os.close(sub)
    out = b""
    try:
        # Ctrl-C once the progress line shows steps.
        deadline = time.monotonic() + 60
        while not re.search(rb"progress: [^\r\n]*[1-9]\d* steps/s", out):
            assert time.monotonic() < deadline and proc.poll() is None, out
            out += os.read(main, 65536)
        proc.send_signal(signal.SIGINT)
        while True:
            try:
                data = os.read(main, 65536)
            except OSError:  # the terminal's other side closed
                break
            if not data:
                break
            out += data
        assert proc.wait(60) == 130
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(main)
    text = out.decode()
    notice = [line for line in re.split(r"\r\n|\r\x1b\[K|\r", text) if "local run interrupted" in line]
    assert notice and all(re.match(r"\d{4}-\d\d-\d\dT", line) for line in notice), text
    assert text.endswith("evaluate: interrupted\r\n"), text
