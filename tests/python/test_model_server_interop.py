"""Python's grpcio, with stubs generated from the project's .proto files, drives
the C++ model server as an independent client: handshake, a pipelined Join
stream over several routes, the health service, tokens and remote shutdown.

The server is the test executable model_test_server (a fake model whose
action is the observation plus one, Discrete(1000)); grpcio runs in a child
process of its own.
"""
import pytest

from _interop import TestServer, build_tool, generate_stubs, run_client, server_factory_fixture

PROTO_FILES = [
    "tovrel/spaces/v1/spaces.proto",
    "tovrel/core/v1/core.proto",
    "tovrel/model/v1/model.proto",
    "grpc/health/v1/health.proto",
]


def _server_exe():
    return build_tool("TOVREL_MODEL_TEST_SERVER", "core", "model_test_server")


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    return generate_stubs(tmp_path_factory.mktemp("model_stubs"), PROTO_FILES)


class Server(TestServer):
    def __init__(self, address, *args):
        super().__init__(_server_exe(), "model_test_server", address, *args)
        self.env_spec = self.expect("ENVSPEC")
        self.listening()


server_factory = server_factory_fixture(Server)


CLIENT_PRELUDE = """
import json, os, struct, sys
sys.path.insert(0, sys.argv[1])
import grpc
# The generated grpc/health package joins grpcio's own grpc package.
grpc.__path__.append(os.path.join(sys.argv[1], "grpc"))
from grpc.health.v1 import health_pb2, health_pb2_grpc
from tovrel.core.v1 import core_pb2
from tovrel.model.v1 import model_pb2, model_pb2_grpc
from tovrel.spaces.v1 import spaces_pb2

target = sys.argv[2]
env_spec = core_pb2.EnvSpec.FromString(bytes.fromhex(sys.argv[3]))
channel = grpc.insecure_channel(target)
grpc.channel_ready_future(channel).result(timeout=30)
stub = model_pb2_grpc.ModelServiceStub(channel)

def handshake_request(generation="tovrel-wire-v1"):
    return model_pb2.HandshakeRequest(base=core_pb2.HandshakeRequest(
        protocol_generation=generation,
        peer_info=core_pb2.PeerInfo(component="grpcio-test", package_version="0"),
        supported_workflow_editions=["2026.06-0.1.0-rc.10"]))

def context(env_id, request_id):
    return model_pb2.AdapterContext(session_id="s", env_id=env_id, request_id=request_id)

def resolve(request_id, env_id):
    return model_pb2.JoinRequest(request_id=request_id, resolve_adapter=model_pb2.ResolveAdapterRequest(
        context=context(env_id, request_id), env_spec=env_spec, execution_horizon=1))

def predict(request_id, env_id, observations):
    slab = b"".join(struct.pack("<q", o) for o in observations)
    return model_pb2.JoinRequest(request_id=request_id, predict=model_pb2.PredictRequest(
        context=context(env_id, request_id),
        observation=spaces_pb2.SpaceValue(leaves=[slab]),
        episode_info=[model_pb2.EpisodeInfo(episode_id=f"{env_id}-{i}", seed=i) for i in range(len(observations))],
        step=1))

def actions(answer, lanes):
    slab = answer.predict.actions[0].leaves[0]
    return list(struct.unpack(f"<{lanes}q", slab))
"""


def _run_client(stubs, server, body):
    return run_client(CLIENT_PRELUDE, body, stubs, server.target, server.env_spec)


def test_pipelined_predicts_over_three_routes_and_health(stubs, server_factory):
    server = server_factory("tcp://127.0.0.1:0")
    result = _run_client(
        stubs,
        server,
        """
        out = {}
        hs = stub.Handshake(handshake_request(), timeout=30)
        out["compatible"] = hs.base.compatible
        out["component"] = hs.base.peer_info.component
        out["capabilities"] = dict(hs.base.capabilities)

        routes = ["A", "B", "C"]
        requests = [resolve(f"resolve-{r}", r) for r in routes]
        for i in range(200):
            r = routes[i % 3]
            requests.append(predict(f"{r}-{i}", r, [i % 997, (i + 1) % 997]))
        requests.append(model_pb2.JoinRequest(request_id="close", close=model_pb2.CloseParticipantRequest(reason="done")))
        answers = list(stub.Join(iter(requests), timeout=60))
        out["count"] = len(answers)
        out["last"] = answers[-1].request_id
        out["last_kind"] = answers[-1].WhichOneof("kind")
        out["resolves"] = [a.WhichOneof("kind") for a in answers if a.request_id.startswith("resolve")]
        order = {r: [] for r in routes}
        good = True
        for a in answers:
            if a.WhichOneof("kind") != "predict":
                continue
            i = int(a.request_id.split("-")[1])
            order[a.predict.context.env_id].append(i)
            good = good and actions(a, 2) == [i % 997 + 1, (i + 1) % 997 + 1]
            good = good and a.HasField("endpoint_total_ns") and a.HasField("user_ns") and a.HasField("in_flight")
            good = good and 1 <= a.in_flight <= 32 and a.HasField("queue_ns")
        out["actions_and_timings"] = good
        out["in_order"] = all(order[r] == sorted(order[r]) and len(order[r]) > 60 for r in routes)
        out["predicts"] = sum(len(v) for v in order.values())

        health = health_pb2_grpc.HealthStub(channel)
        out["health"] = health.Check(health_pb2.HealthCheckRequest(), timeout=30).status
        try:
            health.Check(health_pb2.HealthCheckRequest(service="tovrel.model.v1.ModelService"), timeout=30)
            out["other"] = "answered"
        except grpc.RpcError as e:
            out["other"] = e.code().name
        watch = health.Watch(health_pb2.HealthCheckRequest(), timeout=30)
        out["watch_first"] = next(watch).status
        watch.cancel()
        print(json.dumps(out))
        """,
    )
    assert result["compatible"] is True
    assert result["component"] == "tovrel-model"
    assert result["capabilities"] == {
        "tovrel.model.concurrent_predict.v1": "true",
        "tovrel.model.observation_history.v1": "true",
    }
    assert result["count"] == 204
    assert result["resolves"] == ["resolve_adapter"] * 3
    assert result["last"] == "close" and result["last_kind"] == "close"
    assert result["predicts"] == 200
    assert result["in_order"] is True
    assert result["actions_and_timings"] is True
    assert result["health"] == 1  # SERVING
    assert result["other"] == "NOT_FOUND"
    assert result["watch_first"] == 1


def test_token_and_remote_shutdown_over_a_unix_socket(stubs, server_factory, tmp_path):
    sock = tmp_path / "model.sock"
    server = server_factory(f"unix://{sock}", "--allow-remote-shutdown", "--token", "tok")
    result = _run_client(
        stubs,
        server,
        """
        out = {}
        try:
            stub.Handshake(handshake_request(), timeout=30)
            out["no_token"] = "answered"
        except grpc.RpcError as e:
            out["no_token"] = [e.code().name, e.details()]
        auth = [("authorization", "tok")]
        hs = stub.Handshake(handshake_request("tovrel-wire-v0"), metadata=auth, timeout=30)
        out["mismatch"] = [hs.base.compatible, hs.base.error_message]
        answers = list(stub.Join(iter([model_pb2.JoinRequest(request_id="x")]), metadata=auth, timeout=30))
        out["unknown"] = [answers[0].error.code, answers[0].error.is_recoverable]
        shut = stub.Shutdown(model_pb2.ShutdownRequest(base=core_pb2.ShutdownRequest(reason="bye")), metadata=auth,
                             timeout=30)
        out["shutdown"] = [shut.base.accepted, shut.base.message]
        print(json.dumps(out))
        """,
    )
    assert result["no_token"] == ["UNAUTHENTICATED", "invalid route token"]
    assert result["mismatch"] == [False, "protocol generation tovrel-wire-v0 not compatible with server tovrel-wire-v1"]
    assert result["unknown"] == [5, True]
    assert result["shutdown"] == [True, "shutdown accepted: bye"]
    rc, _, err = server.wait()
    assert rc == 0, err
    assert not sock.exists()
