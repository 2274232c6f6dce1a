"""Python's grpcio, with stubs generated from the project's .proto files, drives
the C++ environment server as an independent client: handshake, the single
Join session, reset, step with episode tracking, render, configure, close,
tokens and remote shutdown.

The server is the test executable env_test_server (a counting fake
environment: a lane terminates on its third step, the next step is its
autoreset observation); grpcio runs in a child process of its own.
"""

import pytest

from _interop import TestServer, build_tool, generate_stubs, run_client, server_factory_fixture

PROTO_FILES = [
    "tovrel/spaces/v1/spaces.proto",
    "tovrel/core/v1/core.proto",
    "tovrel/env/v1/env.proto",
]


def _server_exe():
    return build_tool("TOVREL_ENV_TEST_SERVER", "grpc", "env_test_server")


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    return generate_stubs(tmp_path_factory.mktemp("env_stubs"), PROTO_FILES)


class Server(TestServer):
    def __init__(self, address, *args):
        super().__init__(_server_exe(), "env_test_server", address, *args)
        self.listening()


server_factory = server_factory_fixture(Server)


CLIENT_PRELUDE = """
import json, sys
sys.path.insert(0, sys.argv[1])
import grpc
from tovrel.core.v1 import core_pb2
from tovrel.env.v1 import env_pb2, env_pb2_grpc

target = sys.argv[2]
channel = grpc.insecure_channel(target)
grpc.channel_ready_future(channel).result(timeout=30)
stub = env_pb2_grpc.EnvServiceStub(channel)

def handshake_request(generation="tovrel-wire-v1"):
    return env_pb2.HandshakeRequest(base=core_pb2.HandshakeRequest(
        protocol_generation=generation,
        peer_info=core_pb2.PeerInfo(component="grpcio-test", package_version="0"),
        supported_workflow_editions=["2026.06-0.1.0-rc.10"]))
"""


def _run_client(stubs, target, body):
    return run_client(CLIENT_PRELUDE, body, stubs, target)


def test_handshake_join_reset_step_render_close(stubs, server_factory):
    server = server_factory("tcp://127.0.0.1:0", "--lanes", "2")
    result = _run_client(
        stubs,
        server.target,
        """
        out = {}
        hs = stub.Handshake(handshake_request(), timeout=30)
        out["compatible"] = hs.base.compatible
        out["component"] = hs.base.peer_info.component
        out["editions"] = list(hs.base.supported_workflow_editions)
        out["num_envs"] = hs.env_contract.num_envs
        out["env_id"] = hs.env_contract.spec.id
        bad = stub.Handshake(handshake_request("tovrel-wire-v0"), timeout=30)
        out["bad_compatible"] = bad.base.compatible
        out["bad_message"] = bad.base.error_message
        out["bad_has_contract"] = bad.HasField("env_contract")

        requests = [
            env_pb2.JoinRequest(request_id="r1", reset=env_pb2.ResetRequest(seeds=[5, 6], episode_ids=["a", "b"])),
            env_pb2.JoinRequest(request_id="r2", step=env_pb2.StepRequest()),
            env_pb2.JoinRequest(request_id="r3", step=env_pb2.StepRequest()),
            env_pb2.JoinRequest(request_id="r4", step=env_pb2.StepRequest()),
            env_pb2.JoinRequest(request_id="r5", step=env_pb2.StepRequest(episode_ids=["c", "d"])),
            env_pb2.JoinRequest(request_id="r6", render=env_pb2.RenderRequest()),
            env_pb2.JoinRequest(request_id="r7", configure=env_pb2.ConfigureEnvRequest(selected_workflow_edition="1999")),
            env_pb2.JoinRequest(request_id="r8", step=env_pb2.StepRequest(env_indices=[1])),
            env_pb2.JoinRequest(request_id="r9"),
            env_pb2.JoinRequest(request_id="r10", close=env_pb2.CloseEnvsRequest(reason="done")),
        ]
        answers = list(stub.Join(iter(requests), timeout=60))
        out["ids"] = [a.request_id for a in answers]
        out["kinds"] = [a.WhichOneof("kind") for a in answers]
        out["all_timed"] = all(a.HasField("endpoint_total_ns") for a in answers)
        done = answers[3].step.completed_episodes
        out["completed"] = [(e.episode_id, e.seed, e.env_index, e.step_count, e.cumulative_reward, e.terminated)
                            for e in done]
        out["user_ns_on_step"] = answers[1].HasField("user_ns")
        out["frame"] = answers[5].render.frame.decode()
        out["configure_error"] = [answers[6].error.code, answers[6].error.is_recoverable, answers[6].error.message]
        out["subset_error"] = [answers[7].error.code, answers[7].error.message]
        out["empty_error"] = [answers[8].error.code, answers[8].error.is_recoverable]
        out["final"] = sorted((e.episode_id, e.step_count, e.truncated) for e in answers[9].close.final_episodes)
        print(json.dumps(out))
        """,
    )
    assert result["compatible"] is True
    assert result["component"] == "tovrel-env"
    assert result["editions"] == ["2026.06-0.1.0-rc.10"]
    assert result["num_envs"] == 2
    assert result["env_id"] == "Counting-v0"
    assert result["bad_compatible"] is False
    assert result["bad_message"] == "protocol generation tovrel-wire-v0 not compatible with server tovrel-wire-v1"
    assert result["bad_has_contract"] is False

    assert result["ids"] == [f"r{i}" for i in range(1, 11)]
    assert result["kinds"] == ["reset", "step", "step", "step", "step", "render", "error", "error", "error", "close"]
    assert result["all_timed"] is True
    assert result["user_ns_on_step"] is True
    # Both lanes terminate on their third step, with the ids and seeds of the reset.
    assert result["completed"] == [["a", 5, 0, 3, 3.0, True], ["b", 6, 1, 3, 3.0, True]]
    assert result["frame"] == "frame"
    assert result["configure_error"] == [
        2,
        False,
        'runtime pinned this env to workflow edition "1999", which this env build does not implement '
        '(implements ["2026.06-0.1.0-rc.10"])',
    ]
    assert result["subset_error"] == [5, "subset stepping (StepRequest.env_indices) is not supported by this environment"]
    assert result["empty_error"] == [5, True]
    # The autoreset step opened new episodes with the ids of its request.
    assert result["final"] == [["c", 0, True], ["d", 0, True]]


def test_second_join_refused_and_remote_shutdown_over_a_unix_socket(stubs, server_factory, tmp_path):
    sock = tmp_path / "env.sock"
    server = server_factory(f"unix://{sock}", "--lanes", "4", "--steps-lanes", "--allow-remote-shutdown",
                            "--token", "tok")
    result = _run_client(
        stubs,
        server.target,
        """
        import queue, threading
        out = {}
        auth = [("authorization", "tok")]
        try:
            stub.Handshake(handshake_request(), timeout=30)
        except grpc.RpcError as e:
            out["no_token"] = [e.code().name, e.details()]

        q = queue.Queue()
        def requests():
            while True:
                item = q.get()
                if item is None:
                    return
                yield item
        first = stub.Join(requests(), metadata=auth, timeout=60)
        q.put(env_pb2.JoinRequest(request_id="a", reset=env_pb2.ResetRequest()))
        out["first"] = next(first).WhichOneof("kind")
        try:
            list(stub.Join(iter([env_pb2.JoinRequest(request_id="x")]), metadata=auth, timeout=30))
        except grpc.RpcError as e:
            out["second"] = [e.code().name, e.details()]
        # Lane steps on a lane endpoint answer with their own lanes.
        q.put(env_pb2.JoinRequest(request_id="b", step=env_pb2.StepRequest(env_indices=[3, 1])))
        step = next(first)
        out["lanes"] = list(step.step.env_indices)
        q.put(env_pb2.JoinRequest(request_id="c", step=env_pb2.StepRequest(env_indices=[1, 1])))
        out["dup"] = next(first).error.message
        q.put(None)
        list(first)

        r = stub.Shutdown(env_pb2.ShutdownRequest(base=core_pb2.ShutdownRequest(reason="tests done")),
                          metadata=auth, timeout=30)
        out["shutdown"] = [r.base.accepted, r.base.message]
        print(json.dumps(out))
        """,
    )
    assert result["no_token"] == ["UNAUTHENTICATED", "invalid env token"]
    assert result["first"] == "reset"
    assert result["second"] == [
        "FAILED_PRECONDITION",
        "environment already has an active Join session; only one client may be connected at a time",
    ]
    assert result["lanes"] == [3, 1]
    assert result["dup"] == "subset step: duplicate env_index 1"
    assert result["shutdown"] == [True, "shutdown accepted: tests done"]
    code, out, err = server.wait()
    assert code == 0, err
    assert out.strip().endswith("STOPPED tests done")
    assert not sock.exists()


def test_remote_shutdown_refused_without_permission(stubs, server_factory):
    server = server_factory("127.0.0.1:0")
    result = _run_client(
        stubs,
        server.target,
        """
        r = stub.Shutdown(env_pb2.ShutdownRequest(base=core_pb2.ShutdownRequest(reason="x")), timeout=30)
        print(json.dumps([r.base.accepted, r.base.message]))
        """,
    )
    assert result == [False, "remote shutdown is disabled for this environment endpoint"]
    assert server.proc.poll() is None
