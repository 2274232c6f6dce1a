"""Logging and phase profiling as a user of the package meets them: each case runs a fresh
interpreter (the logger is installed once per process) with its own environment variables and
reads what it wrote to standard error."""
import os
import re
import subprocess
import sys
import textwrap

import pytest

STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"
SERVING = "EnvService serving on tcp://127.0.0.1:"

# Owners of a network end, as one line each; the ones that connect fail at once (nothing listens
# on port 1), which still sets up logging.
SERVER = "s = m.PyEnvServer(gym.make('CartPole-v1')); s.start(); s.shutdown()"


def run(script, **env_vars):
    env = {k: v for k, v in os.environ.items()
           if k not in ("NO_COLOR", "TOVREL_LOG", "TOVREL_PROFILE", "TOVREL_PROFILE_PHASES")}
    env.update(env_vars)
    prelude = "import sys, gc\nimport gymnasium as gym\nimport tovrel._tovrel as m\n"
    r = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)], capture_output=True,
                       text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    return r


def lines(stderr):
    """The logger's lines with their time stamps checked and cut off."""
    out = []
    for line in stderr.splitlines():
        if line.startswith("\x1b[2m"):
            line = re.sub("\x1b\\[[0-9;]*m", "", line)
        match = re.fullmatch(STAMP + " (.*)", line)
        if match:
            out.append(match.group(1))
        else:
            out.append(line)
    return out


def test_import_installs_nothing_and_a_failed_construction_still_does():
    # The viewer logs where it serves but sets up no logging of its own: its line shows only once
    # a network owner was made, also one whose construction failed. The viewer's HTTP thread logs
    # when it starts, which may be after close() returned: the first one is waited for, so that its
    # line is lost for want of a logger rather than written late by the one the server installs.
    r = run(
        """
        import os, time
        before = len(os.listdir("/proc/self/task"))
        m.PyViewer(terminal=False, http_port=0).close()
        for _ in range(1000):
            if len(os.listdir("/proc/self/task")) <= before:
                break
            time.sleep(0.01)
        print("MARK", file=sys.stderr, flush=True)
        try:
            m.PyEnvServer(gym.make("CartPole-v1"), "udp://127.0.0.1:9000")
        except ValueError:
            pass
        m.PyViewer(terminal=False, http_port=0).close()
        """,
        NO_COLOR="1",
    )
    out = lines(r.stderr)
    assert out[0] == "MARK", out
    viewer = [line for line in out if "viewer: serving on http://localhost:" in line]
    assert len(viewer) == 1 and out.index(viewer[0]) > 0, out
    assert r.stdout == ""


@pytest.mark.parametrize(
    "env_vars,shown,colour",
    [
        ({}, True, True),
        ({"NO_COLOR": ""}, True, True),
        ({"NO_COLOR": "1"}, True, False),
        ({"NO_COLOR": "false"}, True, False),
        ({"TOVREL_LOG": "warn"}, False, True),
        ({"TOVREL_LOG": "WARN"}, False, True),
        ({"TOVREL_LOG": "debug"}, True, True),
        ({"TOVREL_LOG": "no such level"}, True, True),
        ({"TOVREL_LOG": "off"}, False, True),
        ({"TOVREL_LOG": "_tovrel=warn,_tovrel::server=info"}, True, True),
        ({"TOVREL_LOG": "_tovrel::server=warn,_tovrel=info"}, False, True),
        ({"TOVREL_LOG": "error,_tovrel::server::py_env_server=info"}, True, True),
        ({"TOVREL_LOG": "_tovrel::server::py_env_server=off"}, False, True),
        ({"TOVREL_LOG": "_tovrel::server=warn,bad target=info"}, True, True),
    ],
)
def test_filter_and_colour_from_the_environment(env_vars, shown, colour):
    r = run(SERVER, **env_vars)
    assert r.stdout == ""
    found = [line for line in r.stderr.splitlines() if SERVING in line]
    if not shown:
        assert found == [], r.stderr
        return
    assert len(found) == 1, r.stderr
    if colour:
        assert re.fullmatch(f"\x1b\\[2m{STAMP}\x1b\\[0m \x1b\\[32m INFO\x1b\\[0m {SERVING}\\d+", found[0]), found
    else:
        # Time stamp, level, message: no target, no thread, no colour.
        assert re.fullmatch(f"{STAMP}  INFO {SERVING}\\d+", found[0]), found


@pytest.mark.parametrize(
    "make,role",
    [
        (SERVER, "env_server"),
        ("m.PyEnvClient('tcp://127.0.0.1:1', connect_timeout_seconds=0.5)", "env_client"),
        ("m.PyVectorEnvClient('tcp://127.0.0.1:1', connect_timeout_seconds=0.5)", "vector_env_client"),
        ("m.PyModel(lambda obs: 0)", "model_worker"),
        ("m.PyModelClient('tcp://127.0.0.1:1', contract, connect_timeout_seconds=0.5)", "model_client"),
    ],
)
def test_each_network_owner_announces_profiling_with_its_role(make, role):
    script = f"""
        s = m.PyEnvServer(gym.make("CartPole-v1"))
        contract = s.env_contract
        s.shutdown()
        print("MARK", file=sys.stderr, flush=True)
        try:
            {make}
        except (ConnectionError, TimeoutError):
            pass
        """
    for env_vars, on in (({"TOVREL_PROFILE": "1"}, True), ({"TOVREL_PROFILE_PHASES": "Yes"}, False),
                         ({"TOVREL_PROFILE_PHASES": "0", "TOVREL_PROFILE": "yes"}, True)):
        out = lines(run(script, NO_COLOR="1", **env_vars).stderr)
        after = out[out.index("MARK"):]
        announced = [line for line in after if "Tovrel profiling enabled" in line]
        assert announced == ([f" INFO Tovrel profiling enabled process_role={role}"] if on else []), out


SUMMARY = re.compile(
    r" INFO (?:.*: )?profiling summary process_role=(\w+) phase=(\S+) count=(\d+) total_ms=\S+ avg_ms=\S+ "
    r"min_ms=\S+ max_ms=\S+ total_bytes=(\d+) avg_bytes=\S+")


def summaries(out):
    return [SUMMARY.fullmatch(line).groups() for line in out if SUMMARY.fullmatch(line)]


@pytest.mark.parametrize("client", ["PyEnvClient", "PyVectorEnvClient"])
def test_a_client_logs_its_summary_once_when_it_closes(client):
    vector = client == "PyVectorEnvClient"
    make = "gym.make_vec('CartPole-v1', num_envs=2, vectorization_mode='sync')" if vector else "gym.make('CartPole-v1')"
    server = "PyVectorEnvServer" if vector else "PyEnvServer"
    r = run(
        f"""
        s = m.{server}({make})
        s.start()
        c = m.{client}(s.address())
        c.reset(seeds={[1, 2] if vector else [1]})
        print("CLOSE", file=sys.stderr, flush=True)
        c.close()
        print("CLOSED", file=sys.stderr, flush=True)
        c = None
        gc.collect()
        s.shutdown()
        """,
        NO_COLOR="1", TOVREL_PROFILE_PHASES="on",
    )
    out = lines(r.stderr)
    role = "vector_env_client" if vector else "env_client"
    # The vector client times its connect only.
    phases = ["client.connect"] if vector else ["client.connect", "client.reset.rpc", "client.reset.total"]
    between = summaries(out[out.index("CLOSE"):out.index("CLOSED")])
    assert [(row[0], row[1], row[2]) for row in between] == [(role, phase, "1") for phase in phases], out
    assert [row[1] for row in summaries(out) if row[0] == role] == phases, out
