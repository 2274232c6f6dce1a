"""The servers' wire behaviour as a peer written from the protocol alone sees
it: grpcio, with stubs generated from the project's .proto files, sends each
request below to the C++ test servers (env_test_server, model_test_server)
and compares what comes back (status and its text, answer kind, error code,
message and recoverability, echoed request id, timing fields, the end of the
stream) with what such a peer expects. One case per rule; the rules that the
other interop and service tests already pin down are not repeated here.

grpcio runs in child processes of its own, one per server (its generated
`tovrel.*` package would collide with the installed one).
"""

import pytest

from _interop import TestServer, build_tool, generate_stubs, run_client

PROTO_FILES = [
    "tovrel/spaces/v1/spaces.proto",
    "tovrel/core/v1/core.proto",
    "tovrel/env/v1/env.proto",
    "tovrel/model/v1/model.proto",
]
EDITION = "2026.06-0.1.0-rc.10"
UNKNOWN_KIND = "empty or unrecognized Join request (a newer-edition arm this build does not implement?)"


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    return generate_stubs(tmp_path_factory.mktemp("conformance_stubs"), PROTO_FILES)


class EnvServer(TestServer):
    def __init__(self, *args):
        super().__init__(build_tool("TOVREL_ENV_TEST_SERVER", "grpc", "env_test_server"), "env_test_server", *args)
        self.env_spec = ""
        self.listening()


class ModelServer(TestServer):
    def __init__(self, *args):
        super().__init__(build_tool("TOVREL_MODEL_TEST_SERVER", "core", "model_test_server"), "model_test_server",
                         *args)
        self.env_spec = self.expect("ENVSPEC")
        self.listening()


PRELUDE = """
import json, queue, struct, sys, time
sys.path.insert(0, sys.argv[1])
import grpc
from tovrel.core.v1 import core_pb2
from tovrel.env.v1 import env_pb2, env_pb2_grpc
from tovrel.model.v1 import model_pb2, model_pb2_grpc
from tovrel.spaces.v1 import spaces_pb2

target = sys.argv[2]
env_spec = core_pb2.EnvSpec.FromString(bytes.fromhex(sys.argv[3])) if sys.argv[3] else None
channel = grpc.insecure_channel(target)
grpc.channel_ready_future(channel).result(timeout=30)
env = env_pb2_grpc.EnvServiceStub(channel)
model = model_pb2_grpc.ModelServiceStub(channel)


def handshake_request(pb, generation="tovrel-wire-v1"):
    return pb.HandshakeRequest(base=core_pb2.HandshakeRequest(
        protocol_generation=generation, supported_workflow_editions=["%(edition)s"]))


class Requests:
    '''A request stream the caller feeds and ends (put None) when it wants.'''

    def __init__(self):
        self.q = queue.Queue()

    def put(self, item):
        self.q.put(item)

    def __iter__(self):
        while (item := self.q.get()) is not None:
            yield item


def raw_join(service, response):
    '''The Join method taking requests as bytes, for fields the stubs lack.'''
    return channel.stream_stream(f"/{service}/Join", request_serializer=lambda b: b,
                                 response_deserializer=response.FromString)


def unknown_arm(number, request_id):
    '''A request whose operation sits in a field this schema does not know
    (an empty message under `number`), followed by its id.'''
    return bytes([number << 3 | 2, 0]) + bytes([5 << 3 | 2, len(request_id)]) + request_id.encode()


def error_of(answer):
    e = answer.error
    return [answer.request_id, answer.WhichOneof("kind"), e.code, e.message, e.is_recoverable]


def headers_before_any_request(stub, metadata=()):
    '''How soon an accepted Join's headers come while nothing has been sent.'''
    requests = Requests()
    started = time.monotonic()
    call = stub.Join(iter(requests), metadata=metadata, timeout=5)
    headers = list(call.initial_metadata())
    took = time.monotonic() - started
    requests.put(None)
    list(call)
    return ["at once" if took < 2 else f"after {took:.1f} s", [key for key, _ in headers]]


def timing_fields(answer):
    return sorted(f.name for f, _ in answer.ListFields() if f.name.endswith("_ns") or f.name == "in_flight")
""" % {"edition": EDITION}


def _observe(stubs, server, body):
    return run_client(PRELUDE, body, stubs, server.target, server.env_spec)


# --- the environment server ------------------------------------------------------------------

ENV_PROBES = """
out = {}
auth = [("authorization", "tok")]

# Of several "authorization" entries the first one counts.
def handshake_with(*values):
    try:
        return env.Handshake(handshake_request(env_pb2), metadata=[("authorization", v) for v in values],
                             timeout=30).base.compatible
    except grpc.RpcError as e:
        return [e.code().name, e.details()]
out["first authorization entry"] = [handshake_with("tok", "other"), handshake_with("other", "tok")]

# An accepted Join answers with its headers before the client sends
# anything, so that a client sees at once that its session was taken.
out["headers before any request"] = headers_before_any_request(env, auth)

# The protocol generation is compared without the blanks around it.
hs = env.Handshake(handshake_request(env_pb2, " tovrel-wire-v1\\n"), metadata=auth, timeout=30)
out["generation with blanks"] = [hs.base.compatible, hs.base.HasField("error_message"), hs.HasField("env_contract")]

# An operation in an arm this schema does not know arrives as a request
# without an operation.
join = raw_join("tovrel.env.v1.EnvService", env_pb2.JoinResponse)
out["unknown arm"] = [error_of(a) for a in join(iter([unknown_arm(7, "u")]), metadata=auth, timeout=30)]

# A Join call whose own deadline (grpc-timeout) runs out ends like a client
# that went away: the endpoint takes the next session, which finds no
# episode of the expired one.
requests = Requests()
call = env.Join(iter(requests), metadata=auth, timeout=1.0)
requests.put(env_pb2.JoinRequest(request_id="r", reset=env_pb2.ResetRequest(episode_ids=["e0", "e1"])))
got = [next(call).WhichOneof("kind")]
try:
    next(call)
    got.append("answered")
except grpc.RpcError as e:
    got.append(e.code().name)
requests.put(None)
started = time.monotonic()
while True:
    try:
        answers = list(env.Join(iter([env_pb2.JoinRequest(request_id="c", close=env_pb2.CloseEnvsRequest())]),
                                metadata=auth, timeout=30))
        break
    except grpc.RpcError as e:
        if e.code() != grpc.StatusCode.FAILED_PRECONDITION or time.monotonic() - started > 5:
            raise
        time.sleep(0.02)
got.append([episode.episode_id for episode in answers[0].close.final_episodes])
out["join deadline"] = got
print(json.dumps(out))
"""

ENV_RULES = [
    ("first authorization entry", [True, ["UNAUTHENTICATED", "invalid env token"]]),
    ("headers before any request", ["at once", []]),
    ("generation with blanks", [True, False, True]),
    ("unknown arm", [["u", "error", 5, UNKNOWN_KIND, True]]),
    ("join deadline", ["reset", "DEADLINE_EXCEEDED", []]),
]


@pytest.fixture(scope="module")
def env_observed(stubs):
    server = EnvServer("tcp://127.0.0.1:0", "--lanes", "2", "--token", "tok")
    try:
        yield _observe(stubs, server, ENV_PROBES)
    finally:
        server.stop()


@pytest.mark.parametrize("rule, expected", ENV_RULES, ids=[r[0] for r in ENV_RULES])
def test_env_server_rule(env_observed, rule, expected):
    assert env_observed[rule] == expected


# --- the model server ------------------------------------------------------------------------

MODEL_PROBES = """
def context(env_id, request_id="x"):
    return model_pb2.AdapterContext(session_id="s", env_id=env_id, request_id=request_id)

def resolve(request_id, env_id="A", spec=env_spec, edition="", with_context=True):
    r = model_pb2.ResolveAdapterRequest(selected_workflow_edition=edition)
    if with_context:
        r.context.CopyFrom(context(env_id, request_id))
    if spec is not None:
        r.env_spec.CopyFrom(spec)
    return model_pb2.JoinRequest(request_id=request_id, resolve_adapter=r)

def group(env_id, observation, with_context=True):
    p = model_pb2.PredictRequest(observation=spaces_pb2.SpaceValue(leaves=[struct.pack("<q", observation)]),
                                 episode_info=[model_pb2.EpisodeInfo(episode_id="e")])
    if with_context:
        p.context.CopyFrom(context(env_id))
    return p

no_action = core_pb2.EnvSpec()
no_action.CopyFrom(env_spec)
no_action.ClearField("action_space")
odd_dtype = core_pb2.EnvSpec()
odd_dtype.CopyFrom(env_spec)
odd_dtype.action_space.dtype = 99

out = {"headers before any request": headers_before_any_request(model)}

J = model_pb2.JoinRequest
requests = Requests()
for r in [
    resolve("no context", with_context=False),
    resolve("empty env_id", env_id=""),
    resolve("no env_spec", env_id="B", spec=None),
    resolve("no action space", env_id="C", spec=no_action),
    resolve("dtype beyond the table", env_id="D", spec=odd_dtype),
    resolve("edition with blanks", edition=" %(edition)s "),
    J(request_id="release without env_id", release_adapter=model_pb2.ReleaseAdapterRequest(context=context(""))),
    J(request_id="release of an unknown route",
      release_adapter=model_pb2.ReleaseAdapterRequest(context=context("never"))),
    J(request_id="grouped", grouped_predict=model_pb2.GroupedPredictRequest(
        groups=[group("A", 1), group("A", 2, with_context=False), group("A", 41)])),
    J(request_id="close", close=model_pb2.CloseParticipantRequest()),
    resolve("after close"),
]:
    requests.put(r)
answers = {}
# The close ends the stream although this side is still open.
for a in model.Join(iter(requests), timeout=30):
    answers[a.request_id] = a
requests.put(None)

for name in ["no context", "empty env_id", "no env_spec", "no action space", "dtype beyond the table",
             "release without env_id"]:
    out[name] = error_of(answers[name])[1:]
out["edition with blanks"] = answers["edition with blanks"].WhichOneof("kind")
out["release of an unknown route"] = answers["release of an unknown route"].WhichOneof("kind")
results = []
for r in answers["grouped"].grouped_predict.results:
    if r.WhichOneof("outcome") == "response":
        results.append(["response", list(struct.unpack("<q", r.response.actions[0].leaves[0]))])
    else:
        results.append(["error", r.error.code, r.error.message, r.error.is_recoverable])
out["grouped with a group without context"] = results
out["resolve timing"] = timing_fields(answers["edition with blanks"])
out["after close"] = ["after close" in answers, answers["close"].WhichOneof("kind")]

join = raw_join("tovrel.model.v1.ModelService", model_pb2.JoinResponse)
out["unknown arm"] = [error_of(a) for a in join(iter([unknown_arm(9, "u")]), timeout=30)]
print(json.dumps(out))
""" % {"edition": EDITION}

MODEL_RULES = [
    ("headers before any request", ["at once", []]),
    ("no context", ["error", 2, "resolve_adapter missing adapter context", False]),
    ("empty env_id", ["error", 2, "resolve_adapter env_id is empty", False]),
    ("no env_spec", ["error", 2, "resolve_adapter missing env_spec", False]),
    ("no action space",
     ["error", 2, "env EnvSpec has no action_space; a model worker cannot encode actions without it", False]),
    ("dtype beyond the table", ["error", 2, "decode error: unknown proto dtype value: 99", False]),
    ("edition with blanks", "resolve_adapter"),
    ("release without env_id", ["error", 2, "release_adapter missing env_id", False]),
    ("release of an unknown route", "release_adapter"),
    ("grouped with a group without context",
     [["response", [2]], ["error", 10, "internal error: model request missing adapter context", False],
      ["response", [42]]]),
    ("resolve timing", ["endpoint_total_ns", "in_flight"]),
    ("after close", [False, "close"]),
    ("unknown arm", [["u", "error", 5, UNKNOWN_KIND, True]]),
]


@pytest.fixture(scope="module")
def model_observed(stubs):
    server = ModelServer("tcp://127.0.0.1:0")
    try:
        yield _observe(stubs, server, MODEL_PROBES)
    finally:
        server.stop()


@pytest.mark.parametrize("rule, expected", MODEL_RULES, ids=[r[0] for r in MODEL_RULES])
def test_model_server_rule(model_observed, rule, expected):
    assert model_observed[rule] == expected


# --- both servers while they drain -----------------------------------------------------------

# A server told to stop lets the calls it holds finish, but takes no new
# ones: a client that connects meanwhile is refused at once instead of
# waiting for a server that will never answer it.
DRAIN = """
open_stub, request = {
    "env": (env, env_pb2.JoinRequest(request_id="1", reset=env_pb2.ResetRequest())),
    "model": (model, model_pb2.JoinRequest(request_id="1", release_adapter=model_pb2.ReleaseAdapterRequest(
        context=model_pb2.AdapterContext(env_id="A", request_id="1")))),
}[sys.argv[4]]
pb = env_pb2 if sys.argv[4] == "env" else model_pb2
requests = Requests()
call = open_stub.Join(iter(requests), timeout=60)
requests.put(request)
out = [next(call).WhichOneof("kind")]
accepted = open_stub.Shutdown(pb.ShutdownRequest(base=core_pb2.ShutdownRequest(reason="drain")), timeout=30)
out.append(accepted.base.accepted)

# The server may take in one more connection while it notices the shutdown;
# the first refused attempt is what counts.
newcomer_class = env_pb2_grpc.EnvServiceStub if pb is env_pb2 else model_pb2_grpc.ModelServiceStub
until = time.monotonic() + 10
while True:
    fresh = grpc.insecure_channel(target)
    started = time.monotonic()
    try:
        newcomer_class(fresh).Handshake(handshake_request(pb), timeout=3)
        refused = None
    except grpc.RpcError as e:
        refused = e.code().name
    took = time.monotonic() - started
    fresh.close()
    if refused or time.monotonic() > until:
        break
    time.sleep(0.05)
out.append(refused or "answered")
out.append("at once" if took < 1 else f"after {took:.1f} s")

# What becomes of the session held since before the shutdown.
request.request_id = "2"
requests.put(request)
out.append(next(call, None) is not None)
requests.put(None)
list(call)
print(json.dumps(out))
"""


@pytest.mark.parametrize("transport", ["tcp", "unix"])
@pytest.mark.parametrize("kind, server_class", [("env", EnvServer), ("model", ModelServer)])
def test_a_draining_server_refuses_new_connections_at_once(stubs, tmp_path, kind, server_class, transport):
    address = "tcp://127.0.0.1:0" if transport == "tcp" else f"unix://{tmp_path / 'server.sock'}"
    server = server_class(address, "--allow-remote-shutdown")
    try:
        got = run_client(PRELUDE, DRAIN, stubs, server.target, server.env_spec, kind)
        code, out, err = server.wait()
    finally:
        server.stop()
    assert got[:2] == [{"env": "reset", "model": "release_adapter"}[kind], True]
    assert got[2:4] == ["UNAVAILABLE", "at once"]
    # The environment server goes on serving the session it holds; the model
    # server reads no more requests once told to stop and ends its streams
    # when what it took in is answered.
    assert got[4] is (kind == "env")
    assert code == 0, err
    if kind == "env":
        assert out.strip().endswith("STOPPED drain")
