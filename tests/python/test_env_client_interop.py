"""The project's environment client (C++) against an environment endpoint
written with grpcio stubs generated from the project's .proto files.

The grpcio server runs in a child process (its generated `tovrel.*` package
would collide with the installed one); the C++ client is the
`env_client_interop` test program, in a process of its own.
"""
import json
import subprocess
import sys
import textwrap

import pytest

from _interop import build_tool, generate_stubs

PROTO_FILES = [
    "tovrel/spaces/v1/spaces.proto",
    "tovrel/core/v1/core.proto",
    "tovrel/env/v1/env.proto",
]
EDITION = "2026.06-0.1.0-rc.10"

SERVER = textwrap.dedent(
    """
    import json, sys, threading
    from concurrent import futures
    sys.path.insert(0, sys.argv[1])
    import grpc
    from tovrel.core.v1 import core_pb2
    from tovrel.env.v1 import env_pb2, env_pb2_grpc

    address, record_path, token = sys.argv[2], sys.argv[3], sys.argv[4]
    record = {"ids": [], "kinds": [], "authorization": [], "close_reasons": [], "shutdown": None,
              "handshake": None, "refused_joins": 0}
    lock = threading.Lock()
    session = threading.Lock()
    stop = threading.Event()

    def check(context):
        md = dict(context.invocation_metadata())
        with lock:
            record["authorization"].append(md.get("authorization"))
        if token and md.get("authorization") != token:
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "invalid env token")

    class Env(env_pb2_grpc.EnvServiceServicer):
        def Handshake(self, request, context):
            check(context)
            with lock:
                record["handshake"] = {
                    "generation": request.base.protocol_generation,
                    "component": request.base.peer_info.component,
                    "editions": list(request.base.supported_workflow_editions),
                }
            out = env_pb2.HandshakeResponse()
            out.base.compatible = True
            out.base.supported_workflow_editions.extend(["2025.01", EDITION])
            out.base.capabilities["subset_step"] = "true"
            c = out.env_contract
            c.spec.id = "Grpcio-v0"
            c.spec.observation_space.shape.append(2)
            c.spec.observation_space.box.SetInParent()
            c.spec.action_space.discrete.n = 3
            c.num_envs = 0
            return out

        def Join(self, request_iterator, context):
            check(context)
            if not session.acquire(blocking=False):
                with lock:
                    record["refused_joins"] += 1
                context.abort(grpc.StatusCode.FAILED_PRECONDITION, "environment already has an active Join session")
            try:
                context.send_initial_metadata(())
                for req in request_iterator:
                    kind = req.WhichOneof("kind")
                    with lock:
                        record["ids"].append(req.request_id)
                        record["kinds"].append(kind)
                    out = env_pb2.JoinResponse(request_id=req.request_id, endpoint_total_ns=1234, decode_ns=7)
                    if kind == "step":
                        out.step.observation.leaves.append(req.step.action.leaves[0])
                        out.step.rewards.append(1.0)
                    elif kind == "reset":
                        out.reset.SetInParent()
                    elif kind == "render":
                        out.render.SetInParent()
                    elif kind == "close":
                        with lock:
                            record["close_reasons"].append(req.close.reason)
                        out.close.SetInParent()
                    yield out
            finally:
                session.release()

        def Shutdown(self, request, context):
            check(context)
            with lock:
                record["shutdown"] = request.base.reason
            out = env_pb2.ShutdownResponse()
            out.base.accepted = True
            out.base.message = "shutdown accepted: " + request.base.reason
            stop.set()
            return out

    EDITION = %r
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
    env_pb2_grpc.add_EnvServiceServicer_to_server(Env(), server)
    port = server.add_insecure_port(address)
    server.start()
    print("LISTENING", port, flush=True)
    stop.wait(120)
    server.stop(grace=2).wait()
    with open(record_path, "w") as f:
        json.dump(record, f)
    """
    % EDITION
)


def _client_tool():
    return build_tool("TOVREL_ENV_CLIENT_INTEROP", "grpc", "env_client_interop")


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    return generate_stubs(tmp_path_factory.mktemp("env_stubs"), PROTO_FILES)


@pytest.mark.parametrize("transport", ["tcp", "unix"])
@pytest.mark.parametrize("token", ["", "interop-token"])
def test_our_client_drives_a_grpcio_endpoint(stubs, tmp_path, transport, token):
    tool = _client_tool()
    if tool is None:
        pytest.skip("env_client_interop is not built (build the C++ tests first, as scripts/test.sh does)")
    record_path = tmp_path / "record.json"
    if transport == "tcp":
        listen = "127.0.0.1:0"
    else:
        sock = tmp_path / "env.sock"
        listen = f"unix:{sock}"
    server = subprocess.Popen(
        [sys.executable, "-c", SERVER, str(stubs), listen, str(record_path), token],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        line = server.stdout.readline()
        assert line.startswith("LISTENING"), line + server.stderr.read()
        target = f"tcp://127.0.0.1:{line.split()[1]}" if transport == "tcp" else f"unix://{sock}"
        client = subprocess.run([str(tool), target, token], capture_output=True, text=True, timeout=120)
        assert client.returncode == 0, client.stdout + client.stderr
        server.wait(timeout=60)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    out = client.stdout
    assert f"connected {target}" in out
    assert (
        f"handshake edition={EDITION} num_envs=1 contract_num_envs=0 id=Grpcio-v0 "
        f"offered=2025.01,{EDITION} caps=subset_step=true;" in out
    )
    assert "steps ok total_ns=1234 decode_ns=7" in out
    assert "concurrent ok" in out
    assert "second refused: transport error: grpc status FailedPrecondition: environment already has an active Join session" in out
    assert "closed final_episodes=0" in out
    assert "shutdown accepted=true" in out and out.rstrip().endswith("DONE")

    record = json.loads(record_path.read_text())
    assert record["handshake"] == {"generation": "tovrel-wire-v1", "component": "tovrel-env", "editions": [EDITION]}
    n = len(record["ids"])
    assert n == 3 + 2 + 40 + 1
    assert sorted(record["ids"], key=lambda i: int(i.rsplit("-", 1)[1])) == [f"grpc-req-{i}" for i in range(1, n + 1)]
    assert record["ids"][:5] == [f"grpc-req-{i}" for i in range(1, 6)]
    assert record["kinds"][:5] == ["step", "step", "step", "reset", "render"]
    assert record["kinds"][-1] == "close"
    assert record["close_reasons"] == ["client close"]
    assert record["refused_joins"] == 1
    assert record["shutdown"] == "interop done"
    expected = token if token else None
    assert record["authorization"] and all(a == expected for a in record["authorization"])
