"""Shared pieces of the interop tests: Python stubs generated from the
project's .proto files, and the C++ test programs built by ctest."""

import os
import pathlib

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
