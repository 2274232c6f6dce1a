"""Client scripts of the hostile-server tests, run in child processes so that
a hang is a bounded failure and Ctrl-C can be sent to them."""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

HERE = pathlib.Path(__file__).resolve().parent


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE), env.get("PYTHONPATH", "")])
    return env


def spawn(body, *argv):
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(body), *map(str, argv)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=child_env(),
    )


def run(body, *argv, timeout=60):
    """Runs a client script; its last line of output is JSON."""
    proc = spawn(body, *argv)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"the client hung:\n{out}\n{err}")
    assert proc.returncode == 0, out + err
    return json.loads(out.strip().splitlines()[-1]), err


class HostileServers:
    """The hostile servers (hostile_env_server.py, hostile_model_server.py) a
    test starts, ended with it."""

    def __init__(self, stubs):
        self.stubs, self.procs = stubs, []

    def start(self, kind, *args):
        """Starts hostile_{kind}_server.py with `args`; gives the port it announced."""
        proc = subprocess.Popen(
            [sys.executable, str(HERE / f"hostile_{kind}_server.py"), str(self.stubs), *map(str, args)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(proc)
        line = proc.stdout.readline()
        assert line.startswith("LISTENING"), line + proc.stderr.read()
        return int(line.split()[1])

    def close(self):
        for proc in self.procs:
            proc.kill()
            proc.communicate(timeout=30)
