"""A served PyModel in a child process (model_serve_helper.py) and the
contracts its clients are made with."""

import contextlib
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time
import types

import gymnasium as gym

import tovrel._tovrel as t
from process_output import read_rest

HELPER = pathlib.Path(__file__).with_name("model_serve_helper.py")


class ServedModel:
    def __init__(self, recipe, tmp_path, address=None):
        self.log_path = tmp_path / f"{recipe}-calls.jsonl"
        args = [sys.executable, str(HELPER), recipe, str(self.log_path)] + ([address] if address else [])
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().split()
        assert first and first[0] in ("PORT", "UNIX"), first
        if first[0] == "PORT":
            self.port = int(first[1])
            self.address = f"127.0.0.1:{self.port}"
            wait_for(lambda: _tcp_answers(self.port), "the model server to listen")
        else:
            self.path = first[1]
            self.address = f"unix://{self.path}"
            wait_for(lambda: _unix_answers(self.path), "the model server to listen")

    def calls(self, kind=None):
        if not self.log_path.exists():
            return []
        rows = [json.loads(line) for line in self.log_path.read_text().splitlines() if line]
        return [r for r in rows if kind is None or r["kind"] == kind]

    def interrupt(self, timeout=30, sig=signal.SIGINT):
        """Sends `sig` and returns (seconds until the process printed, its output)."""
        start = time.monotonic()
        self.proc.send_signal(sig)
        line = self.proc.stdout.readline()
        elapsed = time.monotonic() - start
        out, err = read_rest(self.proc, timeout)
        return elapsed, line + out, err

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.communicate()


def wait_for(predicate, what, limit=20.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def _tcp_answers(port):
    with contextlib.closing(socket.socket()) as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def _unix_answers(path):
    if not os.path.exists(path):
        return False
    with contextlib.closing(socket.socket(socket.AF_UNIX)) as s:
        return s.connect_ex(path) == 0


@contextlib.contextmanager
def served(recipe, tmp_path, address=None):
    model = ServedModel(recipe, tmp_path, address)
    try:
        yield model
    finally:
        model.stop()


def contract_of(observation_space, action_space, env_id="CartPole-v1", metadata=None):
    """Any object with the six attributes PyModelClient reads."""
    return types.SimpleNamespace(
        id=env_id,
        num_envs=1,
        render_mode=None,
        observation_space=t.space_spec_from_gym_space(observation_space),
        action_space=t.space_spec_from_gym_space(action_space),
        metadata=metadata,
    )


def cartpole_contract():
    env = gym.make("CartPole-v1")
    return contract_of(env.observation_space, env.action_space)
