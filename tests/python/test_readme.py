"""The Python examples of README.md run as written, each as a script of its own in an
empty folder, as a reader who copies them would run them."""

from __future__ import annotations

import ast
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import time

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
# The fixed port of the model examples; the test serves on a free one instead.
EXAMPLE_PORT = "127.0.0.1:50051"


def examples():
    return re.findall(r"^```python\n(.*?)^```$", README.read_text(), flags=re.S | re.M)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def script(tmp_path, name, code):
    path = tmp_path / name
    path.write_text(code)
    return [sys.executable, str(path)]


def env():
    e = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    e["NO_COLOR"] = "1"
    return e


def test_readme_has_the_examples_this_test_runs():
    blocks = examples()
    assert len(blocks) == 3
    for block in blocks:
        ast.parse(block)
    assert EXAMPLE_PORT in blocks[1] and EXAMPLE_PORT in blocks[2]


def test_serving_driving_and_a_local_run(tmp_path):
    out = subprocess.run(script(tmp_path, "example.py", examples()[0]), capture_output=True, text=True,
                         cwd=tmp_path, env=env(), timeout=120)
    assert out.returncode == 0, out.stderr
    # CartPole's built-in heuristic balances the pole for the whole 500 steps of each seed.
    assert out.stdout.strip() == "[(0, 500, 500.0), (1, 500, 500.0), (2, 500, 500.0)]"


def test_a_served_model_asked_from_another_process(tmp_path):
    _, serve_code, ask_code = examples()
    address = f"127.0.0.1:{free_port()}"
    server = subprocess.Popen(script(tmp_path, "serve_model.py", serve_code.replace(EXAMPLE_PORT, address)),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path, env=env())
    try:
        host, port = address.split(":")
        deadline = time.monotonic() + 60
        while True:
            assert server.poll() is None, server.communicate()[1]
            try:
                socket.create_connection((host, int(port)), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    pytest.fail("the model server did not listen within 60 s")
                time.sleep(0.05)
        ask = subprocess.run(script(tmp_path, "ask_model.py", ask_code.replace(EXAMPLE_PORT, address)),
                             capture_output=True, text=True, cwd=tmp_path, env=env(), timeout=120)
        assert ask.returncode == 0, ask.stderr
        # Ctrl-C stops the served model.
        server.send_signal(signal.SIGINT)
        server.wait(30)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
        server.stdout.close()
        server.stderr.close()
