"""A served PyModel (child process) whose predict takes long or never returns,
seen by grpcio (another child process): health, handshakes and other streams
are still answered at once, Ctrl-C still ends serving within its time-outs,
and Join messages that do not decode end their stream with INVALID_ARGUMENT.
"""

import json
import queue
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

from _interop import generate_stubs
from model_helpers import ServedModel

PROTO_FILES = [
    "tovrel/spaces/v1/spaces.proto",
    "tovrel/core/v1/core.proto",
    "tovrel/model/v1/model.proto",
    "grpc/health/v1/health.proto",
]


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    return generate_stubs(tmp_path_factory.mktemp("model_stubs"), PROTO_FILES)


PRELUDE = """
import json, os, queue, struct, sys, time
sys.path.insert(0, sys.argv[1])
import grpc
grpc.__path__.append(os.path.join(sys.argv[1], "grpc"))
from grpc.health.v1 import health_pb2, health_pb2_grpc
from tovrel.core.v1 import core_pb2
from tovrel.model.v1 import model_pb2, model_pb2_grpc
from tovrel.spaces.v1 import spaces_pb2

target = sys.argv[2]
channel = grpc.insecure_channel(target)
grpc.channel_ready_future(channel).result(timeout=30)
stub = model_pb2_grpc.ModelServiceStub(channel)
health = health_pb2_grpc.HealthStub(channel)

box4 = spaces_pb2.SpaceSpec(shape=[4], dtype=spaces_pb2.DTYPE_FLOAT32, box=spaces_pb2.BoxSpec(unbounded=True))
discrete2 = spaces_pb2.SpaceSpec(dtype=spaces_pb2.DTYPE_INT64, discrete=spaces_pb2.DiscreteSpec(n=2))

def context(env_id, request_id):
    return model_pb2.AdapterContext(session_id="s", env_id=env_id, request_id=request_id)

def resolve(request_id, env_id):
    return model_pb2.JoinRequest(request_id=request_id, resolve_adapter=model_pb2.ResolveAdapterRequest(
        context=context(env_id, request_id),
        env_spec=core_pb2.EnvSpec(id=env_id, observation_space=box4, action_space=discrete2),
        execution_horizon=1))

def predict(request_id, env_id):
    return model_pb2.JoinRequest(request_id=request_id, predict=model_pb2.PredictRequest(
        context=context(env_id, request_id),
        observation=spaces_pb2.SpaceValue(leaves=[struct.pack("<4f", 0.1, 0.2, 0.3, 0.4)]),
        episode_info=[model_pb2.EpisodeInfo(episode_id="e0", seed=0)],
        step=1))

class Stream:
    # One Join stream; requests are sent as they are queued.
    def __init__(self, raw=False):
        self.requests = queue.Queue()
        if raw:
            join = channel.stream_stream("/tovrel.model.v1.ModelService/Join")
        else:
            join = stub.Join
        self.answers = join(iter(self.requests.get, None), timeout=120)
    def send(self, request):
        self.requests.put(request)
    def read(self):
        return next(self.answers)
"""

BLOCKED = """
log_path = sys.argv[3]

def timed(call):
    # (milliseconds, None) when answered, (milliseconds, status code) when it failed
    start = time.monotonic()
    try:
        answer = call()
        failure = None
    except grpc.RpcError as e:
        answer, failure = None, e.code().name
    return answer, {"ms": round((time.monotonic() - start) * 1000), "failure": failure}

a = Stream()
a.send(resolve("a1", "A"))
assert a.read().request_id == "a1"
a.send(predict("a2", "A"))
deadline = time.monotonic() + 30
while "predict_start" not in open(log_path).read():
    assert time.monotonic() < deadline, "the predict never started"
    time.sleep(0.005)

out = {}
answer, out["check"] = timed(lambda: health.Check(health_pb2.HealthCheckRequest(), timeout=5))
out["check"]["status"] = answer.status if answer else None
handshake = model_pb2.HandshakeRequest(base=core_pb2.HandshakeRequest(
    protocol_generation="tovrel-wire-v1",
    peer_info=core_pb2.PeerInfo(component="grpcio-test", package_version="0")))
answer, out["handshake"] = timed(lambda: stub.Handshake(handshake, timeout=5))
out["handshake"]["compatible"] = answer.base.compatible if answer else None
b = Stream()
b.send(resolve("b1", "B"))
answer, out["resolve"] = timed(b.read)
out["resolve"]["kind"] = answer.WhichOneof("kind") if answer else None
if sys.argv[4] == "wait":
    answer = a.read()
    out["predict"] = {"id": answer.request_id, "kind": answer.WhichOneof("kind")}
print(json.dumps(out), flush=True)
os._exit(0)  # leaves a stream whose predict never returns behind
"""


def run_grpcio(stubs, body, *argv, timeout=90):
    proc = subprocess.run([sys.executable, "-c", PRELUDE + body, str(stubs), *map(str, argv)],
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


class Lines:
    """The lines a child prints, read on a thread so that waits are bounded."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            self.lines.put(line)
        self.lines.put(None)

    def next(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None


def plain(text):
    return re.sub(r"\x1b\[[0-9;]*m", "", text)


# The 2 s predict answered 2,009 ms after a health check came in, a handshake
# 2,006 ms and a resolve on another stream 1.6 s: they waited for the
# predict on the server's one completion-queue thread. A second is far more
# than they need and far less than the predict takes.
ANSWERED_WITHIN_MS = 1000


def test_health_handshake_and_other_streams_are_answered_behind_a_slow_predict(stubs, tmp_path):
    model = ServedModel("sleepy", tmp_path)
    try:
        got = run_grpcio(stubs, BLOCKED, model.address, model.log_path, "wait")
    finally:
        model.stop()
    assert got["check"] == {"ms": got["check"]["ms"], "failure": None, "status": 1}, got
    assert got["handshake"]["failure"] is None and got["handshake"]["compatible"], got
    assert got["resolve"]["failure"] is None and got["resolve"]["kind"] == "resolve_adapter", got
    for call in ("check", "handshake", "resolve"):
        assert got[call]["ms"] < ANSWERED_WITHIN_MS, got
    # The slow predict itself is still answered.
    assert got["predict"] == {"id": "a2", "kind": "predict"}, got


def test_a_predict_that_never_returns_holds_up_neither_other_calls_nor_ctrl_c(stubs, tmp_path):
    # Served with drain and close time-outs of 2 s each.
    model = ServedModel("hung", tmp_path)
    lines = Lines(model.proc.stdout)
    try:
        got = run_grpcio(stubs, BLOCKED, model.address, model.log_path, "leave")
        for call in ("check", "handshake", "resolve"):
            assert got[call]["failure"] is None and got[call]["ms"] < ANSWERED_WITHIN_MS, got

        start = time.monotonic()
        model.proc.send_signal(signal.SIGINT)
        line = lines.next(timeout=30)
        elapsed = time.monotonic() - start
        assert line is not None and line.strip() == "INTERRUPTED KeyboardInterrupt", line
        # A signal check (100 ms), the drain (2 s) and the close (2 s) run
        # out; the rest is margin for a busy machine.
        assert elapsed < 2.0 + 2.0 + 2.5, elapsed
        model.proc.wait(timeout=30)
    finally:
        if model.proc.poll() is None:
            model.proc.kill()
            model.proc.wait()
    err = plain(model.proc.stderr.read())
    abandoned = [line for line in err.splitlines() if "model call still running as serving ends" in line]
    assert len(abandoned) == 1, err
    assert " WARN " in abandoned[0] and " call=predict " in abandoned[0], abandoned
    # The close ran out behind the predict, which still holds the model.
    assert model.calls("close") == []


UNREAD = """
# Predicts of many lanes whose answers this client never reads: once they
# fill the connection's window, the server's writes wait for it for ever.
lanes = 20000
s = Stream()
s.send(resolve("r", "A"))
assert s.read().request_id == "r"
for i in range(200):
    request = predict(f"p{i}", "A")
    body = request.predict
    del body.episode_info[:]
    body.episode_info.extend(model_pb2.EpisodeInfo(episode_id=f"e{j}") for j in range(lanes))
    body.observation.leaves[0] = struct.pack("<4f", 0.1, 0.2, 0.3, 0.4) * lanes
    s.send(request)
print("SENT", flush=True)
time.sleep(600)
"""


@pytest.mark.parametrize(
    "second, ends_with",
    [
        (signal.SIGINT, "INTERRUPTED KeyboardInterrupt"),
        # A second SIGTERM was swallowed: only a second Ctrl-C ended the drain.
        (signal.SIGTERM, "RETURNED"),
    ],
    ids=["sigint", "sigterm"],
)
def test_an_interrupt_while_draining_ends_a_drain_held_by_a_client_that_does_not_read(
        stubs, tmp_path, second, ends_with):
    # Served without a drain time-out: the drain waited for ever for a
    # client that did not read its answers, and Ctrl-C could not end it.
    model = ServedModel("lanes", tmp_path)
    errors = Lines(model.proc.stderr)
    reader = subprocess.Popen([sys.executable, "-c", PRELUDE + UNREAD, str(stubs), model.address],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert reader.stdout.readline().strip() == "SENT", reader.stderr.read()
        model.proc.send_signal(signal.SIGTERM)
        while True:
            line = errors.next(timeout=30)
            assert line is not None, "serving never saw SIGTERM"
            if "shutdown requested via SIGTERM" in line:
                break
        # Serving drains; the second signal ends what the drain waits for.
        model.proc.send_signal(second)
        model.proc.wait(timeout=60)
        out = model.proc.stdout.read()
        assert ends_with in out.splitlines(), out
    finally:
        reader.kill()
        reader.wait()
        if model.proc.poll() is None:
            model.proc.kill()
            model.proc.wait()


MALFORMED = """
from google.protobuf.internal.encoder import _VarintBytes

def field(number, payload):
    # one length-delimited field
    return _VarintBytes(number << 3 | 2) + _VarintBytes(len(payload)) + payload

def nested_dicts(depth):
    # a Box(4) inside `depth` Dicts of one key each, encoded by hand
    number = lambda message, name: message.DESCRIPTOR.fields_by_name[name].number
    space = box4.SerializeToString()
    for _ in range(depth):
        dict_spec = field(number(spaces_pb2.DictSpec, "keys"), b"k") + field(number(spaces_pb2.DictSpec, "spaces"), space)
        space = field(number(spaces_pb2.SpaceSpec, "dict"), dict_spec)
    env_spec = (field(number(core_pb2.EnvSpec, "observation_space"), space)
                + field(number(core_pb2.EnvSpec, "action_space"), discrete2.SerializeToString()))
    resolve_adapter = field(number(model_pb2.ResolveAdapterRequest, "env_spec"), env_spec)
    # Merged into the resolve request below: a second occurrence of a message field adds to the first.
    head = model_pb2.JoinRequest(request_id="deep", resolve_adapter=model_pb2.ResolveAdapterRequest(
        context=context("Deep", "deep"), execution_horizon=1))
    return head.SerializeToString() + field(number(model_pb2.JoinRequest, "resolve_adapter"), resolve_adapter)

out = {}
for name, bad in [("garbage", b"\\xff\\xff\\xff\\xff garbage"), ("deep", nested_dicts(60))]:
    s = Stream(raw=True)
    s.send(resolve("first", "R-" + name).SerializeToString())
    first = model_pb2.JoinResponse.FromString(s.read())
    s.send(bad)
    try:
        s.read()
        out[name] = {"first": first.WhichOneof("kind"), "code": "answered"}
    except StopIteration:
        out[name] = {"first": first.WhichOneof("kind"), "code": "OK"}
    except grpc.RpcError as e:
        out[name] = {"first": first.WhichOneof("kind"), "code": e.code().name, "details": e.details()}
# A shallower space of the same kind is no malformed message.
s = Stream(raw=True)
s.send(nested_dicts(30))
answer = model_pb2.JoinResponse.FromString(s.read())
out["shallow"] = {"id": answer.request_id, "kind": answer.WhichOneof("kind")}
print(json.dumps(out), flush=True)
"""


def test_join_messages_that_do_not_decode_end_the_stream_with_invalid_argument(stubs, tmp_path):
    model = ServedModel("trivial", tmp_path)
    try:
        got = run_grpcio(stubs, MALFORMED, model.address)
    finally:
        _, _, err = model.interrupt()
    err = plain(err)
    assert got["garbage"] == {
        "first": "resolve_adapter",
        "code": "INVALID_ARGUMENT",
        "details": "malformed Join request: 12 bytes that do not parse as tovrel.model.v1.JoinRequest "
                   "(garbage, truncated field or bad length)",
    }, got
    deep = got["deep"]
    assert deep["first"] == "resolve_adapter" and deep["code"] == "INVALID_ARGUMENT", got
    assert re.fullmatch(r"malformed Join request: \d+ bytes whose messages nest deeper than 100 levels "
                        r"\(a space of too many nested Dict or Tuple levels\?\)", deep["details"]), got
    assert got["shallow"] == {"id": "deep", "kind": "resolve_adapter"}, got
    warned = [line for line in err.splitlines() if "malformed Join request" in line]
    assert len(warned) == 2 and all(" WARN " in line for line in warned), err
    assert got["garbage"]["details"] in warned[0] and deep["details"] in warned[1], err
