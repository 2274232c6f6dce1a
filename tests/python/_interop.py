"""Shared pieces of the interop tests: Python stubs generated from the
project's .proto files, the C++ test programs built by ctest, and the grpcio
clients run against them in child processes."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROTO_DIR = ROOT / "src" / "proto" / "proto"


def build_tool(env_var, *relative):
    """The test program named by `env_var`, else the first build of it under build/."""
    env = os.environ.get(env_var)
    if env:
        return pathlib.Path(env)
    for build in ("cpp", "asan", "tsan"):
        exe = ROOT.joinpath("build", build, "tests", "cpp", *relative)
        if exe.is_file():
            return exe
    return None


def generate_stubs(out, proto_files):
    """Generates grpcio stubs for `proto_files` into `out` and makes the folders packages."""
    grpc_tools = pytest.importorskip("grpc_tools")
    from grpc_tools import protoc

    include = pathlib.Path(grpc_tools.__file__).parent / "_proto"
    rc = protoc.main(
        ["protoc", f"-I{PROTO_DIR}", f"-I{include}", f"--python_out={out}", f"--grpc_python_out={out}"]
        + [str(PROTO_DIR / f) for f in proto_files]
    )
    assert rc == 0, "grpc_tools.protoc failed on the project's .proto files"
    for f in proto_files:
        parts = pathlib.Path(f).parent.parts
        # The generated grpc/ folder must not shadow grpcio's own package: a
        # child process adds it to grpc.__path__ instead.
        first = 2 if parts[0] == "grpc" else 1
        for i in range(first, len(parts) + 1):
            (out.joinpath(*parts[:i]) / "__init__.py").touch()
    return out


class TestServer:
    """A C++ test server run as a child process. It prints lines of the form
    `KEY value` on stdout: `expect` reads the next one, `listening` reads the
    `LISTENING` line and keeps the address and its gRPC target."""

    __test__ = False  # not a test class

    def __init__(self, exe, name, address, *args):
        if exe is None:
            pytest.skip(f"{name} is not built")
        self.proc = subprocess.Popen(
            [str(exe), address, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )

    def expect(self, key):
        line = self.proc.stdout.readline().strip()
        assert line.startswith(key + " "), line + self.proc.stderr.read()
        return line.split(" ", 1)[1]

    def listening(self):
        self.address = self.expect("LISTENING")
        if self.address.startswith("tcp://"):
            self.target = self.address[len("tcp://"):]
        else:
            self.target = "unix:" + self.address[len("unix://"):]

    def wait(self, timeout=30):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out, err

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.communicate()


def server_factory_fixture(make_server):
    """A fixture `server_factory(address, *args)` that starts servers with
    `make_server` and stops them all at the end of the test."""

    @pytest.fixture
    def server_factory():
        servers = []

        def make(address, *args):
            s = make_server(address, *args)
            servers.append(s)
            return s

        yield make
        for s in servers:
            s.stop()

    return server_factory


def run_client(prelude, body, *argv):
    """Runs `prelude` then `body` (both dedented) in a child Python with `argv`;
    returns the JSON of the last line it prints."""
    script = textwrap.dedent(prelude) + textwrap.dedent(body)
    proc = subprocess.run(
        [sys.executable, "-c", script, *map(str, argv)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])
