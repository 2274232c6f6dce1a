"""Our servers and clients held against the independent reference of the
handshake (handshake_reference.py).

Servers: the C++ test servers (env_test_server, model_test_server, built by
ctest) and a Python-hosted environment server are driven by a raw grpcio
client, in a child process, that sends crafted HandshakeRequest bytes with
crafted "authorization" metadata. Clients: PyEnvClient, PyVectorEnvClient
and PyModelClient connect to grpcio fakes (hostile_env_server.py,
hostile_model_server.py) that answer crafted HandshakeResponses and record
the requests they read."""

from __future__ import annotations

import base64
import json
import platform
import re
import subprocess
import sys

import pytest

import handshake_reference as ref
from _interop import TestServer, build_tool, generate_stubs, run_client
from client_scripts import run

PROTO_FILES = [
    "tovrel/spaces/v1/spaces.proto",
    "tovrel/core/v1/core.proto",
    "tovrel/env/v1/env.proto",
    "tovrel/model/v1/model.proto",
]
EDITION = ref.EDITION
OS = platform.system().lower()
ARCH = platform.machine()
LANGUAGE = "c++"


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    return generate_stubs(tmp_path_factory.mktemp("handshake_stubs"), PROTO_FILES)


# ---------------------------------------------------------------------------
# The reference against the design's own examples


def test_the_reference_gives_the_designs_own_examples():
    # Generation: trimmed, then exact.
    assert ref.evaluate_handshake("tovrel-wire-v1\n")
    assert not ref.evaluate_handshake("tovrel-wire-v2")
    assert ref.generation_mismatch_message("tovrel-wire-v2") == (
        "protocol generation tovrel-wire-v2 not compatible with server tovrel-wire-v1")
    # Capabilities: exactly "true".
    assert not ref.has_capability({"x": "True"}, "x")
    assert not ref.has_capability({"x": "true "}, "x")
    assert not ref.has_capability({}, "x")
    # Editions.
    assert ref.negotiate_workflow_edition([f"  {EDITION}\t"]) == EDITION
    assert ref.negotiate_workflow_edition(["2026.06"]) is None
    assert ref.negotiate_session_floor(["2026.06", "2026.06-x"], ["2026.06", "2026.06-x"], ["2026.06"]) == (
        "2026.06", "2026.06-x")
    assert ref.negotiate_session_floor(["a"], ["a"], ["b"]) is None
    assert ref.highest_mutual([["2026.06", "2026.06-x"]]) == "2026.06-x"
    assert ref.highest_mutual([["2026.09", "2026.10"]]) == "2026.10"
    assert ref.highest_mutual([["b", "a-z"]]) == "b"
    assert ref.highest_mutual([[]]) is None
    assert ref.highest_mutual([["", " \u3000"]]) is None
    # Peer information and its override.
    plain = ref.peer_info("tovrel-env", os="macos", arch="x86_64", language="c++")
    assert plain["language_version"] == plain["os_version"] == "" and plain["framework_versions"] == {}
    assert len(plain["extra"]) == 4
    changed = ref.peer_info("tovrel-env", os="macos", arch="x86_64", language="c++",
                            override={"language": "", "language_version": "3.10"})
    assert changed == {**plain, "language_version": "3.10"}
    source = ref.peer_info("tovrel-env", os="macos", arch="x86_64", language="c++",
                           override={"extra": {"tovrel.build.source": "dev"}})
    assert source["extra"] == {**plain["extra"], "tovrel.build.source": "dev"}
    # Tokens.
    for expected, presented, admitted in [
        ("", "", True), ("", "anything", True), ("abc", "ab", False), ("abc", "abcd", False),
        ("abc", "abd", False), ("abc", "abc", True), ("abc", "Bearer abc", False),
    ]:
        assert ref.token_matches(expected, presented) is admitted, (expected, presented)
    # The floor's failure lists the three offers in quoted debug form.
    assert ref.no_mutual_across([], [EDITION]).startswith(
        'no mutual workflow edition across env, model, and runtime: env=[], model=["2026.06-0.1.0-rc.10"], ')


# ---------------------------------------------------------------------------
# Servers, driven by a raw grpcio client

DRIVER = """
import base64, json, sys, time
sys.path.insert(0, sys.argv[1])
import grpc
from tovrel.core.v1 import core_pb2
from tovrel.env.v1 import env_pb2
from tovrel.model.v1 import model_pb2

target, service = sys.argv[2], sys.argv[3]
with open(sys.argv[4]) as f:
    cases = json.load(f)
pb = env_pb2 if service == "env" else model_pb2
prefix = "/tovrel.env.v1.EnvService/" if service == "env" else "/tovrel.model.v1.ModelService/"
channel = grpc.insecure_channel(target)
grpc.channel_ready_future(channel).result(timeout=30)
call = channel.unary_unary(prefix + "Handshake", request_serializer=lambda b: b,
                           response_deserializer=pb.HandshakeResponse.FromString)
shutdown = channel.unary_unary(prefix + "Shutdown", request_serializer=lambda b: b,
                               response_deserializer=pb.ShutdownResponse.FromString)
join = channel.stream_stream(prefix + "Join", request_serializer=lambda b: b, response_deserializer=lambda b: b)
held = []


def field(number, payload):
    # One length-delimited field.
    n, size = len(payload), b""
    while True:
        size += bytes([(n & 0x7F) | (0x80 if n > 0x7F else 0)])
        n >>= 7
        if not n:
            break
    return bytes([number << 3 | 2]) + size + payload


def body(case):
    if "raw" in case:
        return base64.b64decode(case["raw"])
    request = case.get("request")
    if request is None:
        return b""
    base = core_pb2.HandshakeRequest(
        protocol_generation=request.get("protocol_generation", ""),
        capabilities=request.get("capabilities", {}),
        supported_workflow_editions=request.get("editions", []))
    if "peer" in request:
        base.peer_info.CopyFrom(core_pb2.PeerInfo(**request["peer"]))
    raw = base.SerializeToString()
    # Entries a grpcio message cannot hold twice: appended as raw fields.
    for key, value in request.get("raw_capabilities", []):
        raw += field(3, field(1, key.encode()) + field(2, value.encode()))
    raw += base64.b64decode(request.get("raw_tail", ""))
    return field(1, raw)


def answer(r):
    b = r.base
    out = {
        "compatible": b.compatible,
        "peer_info": {
            "component": b.peer_info.component, "package_version": b.peer_info.package_version,
            "language": b.peer_info.language, "language_version": b.peer_info.language_version,
            "os": b.peer_info.os, "os_version": b.peer_info.os_version, "arch": b.peer_info.arch,
            "framework_versions": dict(b.peer_info.framework_versions), "extra": dict(b.peer_info.extra),
        },
        "capabilities": dict(b.capabilities),
        "supported_workflow_editions": list(b.supported_workflow_editions),
        "error_message": b.error_message if b.HasField("error_message") else None,
        "has_base": r.HasField("base"),
    }
    if service == "env":
        out["num_envs"] = r.env_contract.num_envs if r.HasField("env_contract") else None
    return out


def held_requests():
    while held_open:
        time.sleep(0.05)
    yield from ()


held_open = True
results = []
for case in cases:
    metadata = [(k, base64.b64decode(v) if k.endswith("-bin") else v) for k, v in case.get("metadata", [])]
    try:
        method = case.get("method", "Handshake")
        if method == "Shutdown":
            r = shutdown(field(1, b"") if case.get("request") is not None else b"", metadata=metadata, timeout=30)
            results.append(["shutdown", r.base.accepted, r.base.message])
        elif method == "Join":
            results.append(["join", len(list(join(iter([]), metadata=metadata, timeout=30)))])
        elif method == "Hold":
            # A Join session left open while the next cases run.
            held.append(join(iter(held_requests()), metadata=metadata, timeout=60))
            results.append(["held", held[-1].initial_metadata() is not None])
        else:
            results.append(["answer", answer(call(body(case), metadata=metadata, timeout=30))])
    except grpc.RpcError as e:
        if e.code() == grpc.StatusCode.INTERNAL and e.details() == "Invalid metadata":
            results.append(["unsendable", e.details()])  # refused by grpcio before sending
        else:
            results.append(["status", e.code().name, e.details()])
    except ValueError as e:  # grpcio refuses to send this metadata
        results.append(["unsendable", str(e)])
held_open = False
for stream in held:
    stream.cancel()
print(json.dumps(results))
"""


def drive(stubs, tmp_path, target, service, cases):
    """The answers of `target` to the handshake `cases`, on one channel, in order."""
    path = tmp_path / "cases.json"
    path.write_text(json.dumps(cases))
    try:
        return run_client("", DRIVER, stubs, target, service, path)
    finally:
        path.unlink()


def want(service, case, *, token, lanes=1, steps_lanes=False, peer_override=None, language=LANGUAGE):
    """What the reference says `case` gets, in the form the driver reports."""
    if "raw" in case:
        return case["expect"]
    authorization = [v for k, v in case.get("metadata", []) if k == "authorization"]
    method = case.get("method", "Handshake")
    if method == "Shutdown":
        return list(ref.server_shutdown(service, token=token, authorization=authorization,
                                        has_base=case.get("request") is not None, allowed=False))
    if method in ("Join", "Hold"):
        refused = ref.server_join_refusal(service, token=token, authorization=authorization)
        return list(refused) if refused else (["join", 0] if method == "Join" else ["held", True])
    got = ref.server_handshake(service, token=token, authorization=authorization,
                               request=case.get("request"), lanes=lanes, steps_lanes=steps_lanes)
    if got[0] == "status":
        return list(got)
    fields = dict(got[1])
    component = fields.pop("component")
    fields["peer_info"] = ref.peer_info(component, os=OS, arch=ARCH, language=language, override=peer_override)
    fields["has_base"] = True
    if service == "model":
        fields.pop("num_envs", None)
    return ["answer", fields]


GOOD = {"protocol_generation": ref.PROTOCOL_GENERATION, "editions": [EDITION],
        "peer": {"component": "grpcio-test", "package_version": "0"}}


def auth(*values, key="authorization"):
    return [[key, v] for v in values]


# The token cases: a server with the token "tok" (a Handshake that is fine
# otherwise, or that lacks its base: the token is checked first).
def token_case(metadata, request=GOOD):
    return {"metadata": metadata, "request": request}


TOKEN_CASES = [
    token_case([]),
    token_case(auth("tok")),
    token_case(auth("Bearer tok")),
    token_case(auth("to")),
    token_case(auth("tokk")),
    token_case(auth("TOK")),
    token_case(auth("")),
    # Sent twice: the first value decides.
    token_case(auth("tok", "nope")),
    token_case(auth("nope", "tok")),
    # Under another key.
    token_case(auth("tok", key="x-authorization")),
    token_case(auth("tok", key="token")),
    token_case([["authorization-bin", "dG9r"]]),  # b"tok", binary
    token_case(auth("tok ")),
    token_case(auth(" tok")),
    token_case(auth("t\u00f6k")),
    token_case(auth("tok\t")),
    token_case([], None),
    token_case(auth("tok"), None),
]


# The request cases (with the right token): generations, editions,
# capabilities and peer information a hostile peer may send.
def request_cases():
    def gen(g, **extra):
        return {"metadata": auth("tok"), "request": {**GOOD, "protocol_generation": g, **extra}}

    many = [f"2026.{i:05d}" for i in range(60_000)]
    return [
        {"metadata": auth("tok"), "request": GOOD},
        {"metadata": auth("tok"), "request": None},
        {"metadata": auth("tok"), "request": {}},  # a base of length 0
        gen("tovrel-wire-v1\n"),
        gen("\u00a0\u3000tovrel-wire-v1\u2029 \t"),
        gen("tovrel-wire-v1\x00"),
        gen("tovrel-wire-v1\x1b[31m"),
        gen("TOVREL-WIRE-V1"),
        gen("tovrel-wire-v2"),
        gen("tovrel-wire-v1\u200b"),  # a zero-width space is not white space
        gen("x" * 1_000_000),
        gen("tovrel-wire-v1", editions=[]),
        gen("tovrel-wire-v1", editions=many),
        gen("tovrel-wire-v1", editions=["", " ", "\x00", "\x1b]0;title\x07", "a\nb", EDITION, EDITION]),
        gen("tovrel-wire-v1", editions=["e" * 1_000_000]),
        gen("tovrel-wire-v1", capabilities={"": "true", "tovrel.unknown.v9": "yes", "subset_step": "TRUE"}),
        gen("tovrel-wire-v1", raw_capabilities=[["dup", "true"], ["dup", "false"], ["", ""]]),
        gen("tovrel-wire-v1", peer={"component": "evil\n2026-01-01 INFO forged", "package_version": "1\r\x1b[2K",
                                    "language": "\x00", "os": "\u202e", "arch": "x" * 100_000}),
        # A newer peer: PeerInfo fields 9 to 14 and an unknown field of the
        # core request are skipped.
        gen("tovrel-wire-v1", raw_tail="EgdIAXIDYWJjOAU="),
    ]


@pytest.fixture
def cpp_server():
    servers = []

    def start(exe_env, relative, *args):
        exe = build_tool(exe_env, *relative)

        class Server(TestServer):
            pass

        s = Server(exe, relative[-1], "127.0.0.1:0", *args)
        if relative[-1] == "model_test_server":
            s.expect("ENVSPEC")
        s.listening()
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.stop()


def raw_request(editions, generation=b"tovrel-wire-v1"):
    """The bytes of a Handshake request (either service): the base with the
    generation and `editions` empty editions, 2 + editions fields."""
    def length(n):
        out = b""
        while True:
            out += bytes([(n & 0x7F) | (0x80 if n > 0x7F else 0)])
            n >>= 7
            if not n:
                return out
    core = b"\x0a" + length(len(generation)) + generation + b"\x22\x00" * editions
    return base64.b64encode(b"\x0a" + length(len(core)) + core).decode()


# Requests that do not decode fail with INTERNAL; only the code is compared.
RAW_CASES = [
    # A protocol generation that is not UTF-8.
    {"raw": "CgMKAf8=", "metadata": [], "expect": ["status", "INTERNAL"]},
    # Bytes that are no message at all.
    {"raw": "/////w==", "metadata": [], "expect": ["status", "INTERNAL"]},
]


@pytest.mark.parametrize("service, exe_env, relative, args, lanes, steps_lanes", [
    ("env", "TOVREL_ENV_TEST_SERVER", ("grpc", "env_test_server"), ["--lanes", "4", "--steps-lanes"], 4, True),
    ("env", "TOVREL_ENV_TEST_SERVER", ("grpc", "env_test_server"), ["--lanes", "3"], 3, False),
    ("model", "TOVREL_MODEL_TEST_SERVER", ("core", "model_test_server"), [], 1, False),
])
def test_servers_answer_every_handshake_as_the_reference_does(stubs, tmp_path, cpp_server, service, exe_env, relative, args,
                                                              lanes, steps_lanes):
    server = cpp_server(exe_env, relative, *args, "--token", "tok")
    # Every call checks the token first; then handshakes of every kind, and
    # handshakes repeated on the channel while a Join session is open.
    cases = (TOKEN_CASES + [c | {"method": "Shutdown"} for c in TOKEN_CASES]
             + [c | {"method": "Join"} for c in TOKEN_CASES] + request_cases()
             + [token_case(auth("tok")) | {"method": "Hold"}] + [token_case(auth("tok"))] * 3)
    got = drive(stubs, tmp_path, server.target, service, cases)
    for case, g in zip(cases, got):
        w = want(service, case, token="tok", lanes=lanes, steps_lanes=steps_lanes)
        if g[0] == "unsendable":
            # grpcio itself refuses metadata values outside visible ASCII.
            assert case["metadata"] and any(not v.isascii() or not v.isprintable()
                                            for _, v in case["metadata"]), (case, g)
            continue
        assert g == w, (case.get("metadata"), str(case.get("request"))[:200])
    # Without a token every caller is admitted, whatever it sends.
    server = cpp_server(exe_env, relative, *args)
    cases = TOKEN_CASES + RAW_CASES
    got = drive(stubs, tmp_path, server.target, service, cases)
    for case, g in zip(cases, got):
        if g[0] != "unsendable":
            w = want(service, case, token="", lanes=lanes, steps_lanes=steps_lanes)
            assert g[:len(w)] == w, case


# ---------------------------------------------------------------------------
# Our clients against fakes that answer crafted handshakes

OVERRIDE = {"language": "python", "language_version": "3.11.7", "os": "",
            "framework_versions": {"numpy": "2.0", "gymnasium": "1.0"}}
HERE = __import__("pathlib").Path(__file__).resolve().parent


@pytest.fixture
def fake(stubs):
    """`fake(kind, script)` starts hostile_<kind>_server.py in its handshakes
    mode and gives (address, proc)."""
    procs = []

    def start(kind, script):
        proc = subprocess.Popen(
            [sys.executable, str(HERE / f"hostile_{kind}_server.py"), str(stubs), "handshakes", json.dumps(script)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(proc)
        line = proc.stdout.readline()
        assert line.startswith("LISTENING"), line + proc.stderr.read()
        return f"127.0.0.1:{line.split()[1]}", proc

    yield start
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=30)


def recorded(proc):
    """What a fake wrote on stderr (ends it): the handshakes it read, and the
    (kind, detail) of every Join request it read."""
    proc.kill()
    _, err = proc.communicate(timeout=30)
    handshakes = [json.loads(line.split(" ", 1)[1]) for line in err.splitlines() if line.startswith("HANDSHAKE ")]
    requests = [line.split(" ", 2)[1:] for line in err.splitlines() if line.startswith("REQUEST ")]
    return handshakes, [(kind, json.loads(detail)) for kind, detail in requests]


MANY = [f"2025.{i:05d}" for i in range(1000)]

ENV_ANSWERS = [
    {},
    {"editions": [EDITION, EDITION, EDITION]},
    {"editions": ["", " ", "\u3000" + EDITION + "\u00a0\n"]},
    {"editions": ["\u200b" + EDITION]},
    {"editions": [EDITION + "\x00", "2026.06", "2026.06-0.1.0-rc.10-x"]},
    {"editions": ["2099.01", EDITION, "2099.02"]},
    {"editions": MANY + [EDITION]},
    {"editions": MANY},
    {"editions": ["\u00e9" * 600, "x" * 5000]},
    {"editions": []},
    {"capabilities": {"subset_step": "TRUE", "": "x", "weird\n\x1b": "true", "k" * 10_000: "v"}},
    {"compatible": False, "error_message": "\x1b[2Jgeneration \u202e refused\n"},
    {"compatible": False, "error_message": ""},
    {"compatible": False, "editions": []},
    {"drop": ["base"]},
    {"status": ["UNAUTHENTICATED", "invalid env token"]},
    {"status": ["PERMISSION_DENIED", "not you"]},
]

ENV_CLIENTS = """
    import json, sys
    import tovrel._tovrel as t
    override = json.loads(sys.argv[3])
    if override is not None:
        t._set_python_peer_info(**override)
    out = []
    for _ in range(int(sys.argv[2])):
        try:
            client = t.PyEnvClient(sys.argv[1])
            out.append(None)
            client.close()
        except Exception as e:
            out.append([type(e).__name__, str(e)])
    print(json.dumps(out))
"""


@pytest.mark.parametrize("override", [None, OVERRIDE])
def test_the_env_client_takes_every_handshake_answer_as_the_reference_does(fake, override):
    address, proc = fake("env", ENV_ANSWERS)
    got, _ = run(ENV_CLIENTS, address, len(ENV_ANSWERS), json.dumps(override))
    for answer, g in zip(ENV_ANSWERS, got):
        assert (tuple(g) if g else None) == ref.env_client_outcome(answer), answer
    # One handshake per client, each this build's request with this process's
    # peer information and no token.
    sent = ref.core_handshake_request(ref.ENV_COMPONENT, ref.peer_info(
        ref.ENV_COMPONENT, os=OS, arch=ARCH, language=LANGUAGE, override=override))
    assert recorded(proc)[0] == [
        {"has_base": True, **sent, "authorization": []} for _ in ENV_ANSWERS]


MODEL_ANSWERS = [
    {},
    {"editions": [" " + EDITION + "\u3000"]},
    {"editions": ["2099.01", EDITION, EDITION]},
    {"editions": []},
    {"editions": ["", "\u00a0"]},
    {"editions": ["2025.01", 'q"uo\\te\n\x1b\x00\x85']},
    {"editions": MANY},
    {"editions": ["\u00e9" * 600]},
    {"capabilities": {"tovrel.model.concurrent_predict.v1": "no"}, "editions": [EDITION]},
    {"compatible": False, "error_message": "protocol generation x not compatible with server y"},
    {"compatible": False},
    {"drop": ["base"]},
    {"status": ["UNAUTHENTICATED", "invalid route token"]},
    {"status": ["UNAVAILABLE", "down"]},
    {"join": ["UNAUTHENTICATED", "invalid route token"]},
    {"join": ["FAILED_PRECONDITION", "no"], "editions": []},
    {"join": ["UNAVAILABLE", "going away"]},
]

MODEL_CLIENTS = """
    import json, sys
    import numpy as np
    import tovrel._tovrel as t
    from model_helpers import cartpole_contract

    out = []
    for _ in range(int(sys.argv[2])):
        try:
            client = t.PyModelClient(sys.argv[1], cartpole_contract())
        except Exception as e:
            out.append([type(e).__name__, str(e)])
            continue
        client.reset(seed=1)
        client.predict(np.zeros(4, dtype=np.float32))
        client.close()
        out.append(None)
    print(json.dumps(out))
"""


def test_the_model_client_settles_the_floor_as_the_reference_does(fake):
    address, proc = fake("model", MODEL_ANSWERS)
    got, _ = run(MODEL_CLIENTS, address, len(MODEL_ANSWERS))
    sessions = []
    for answer, g in zip(MODEL_ANSWERS, got):
        w = ref.model_client_outcome(answer)
        if w[0] == "ok":
            assert g is None, (answer, g)
            sessions.append(w[1])
        else:
            assert tuple(g) == w, answer
    # The session edition goes out in each route's resolve request; a client
    # whose floor failed sent nothing on its stream.
    handshakes, requests = recorded(proc)
    assert handshakes == [{"generation": ref.PROTOCOL_GENERATION, "component": ref.MODEL_COMPONENT,
                           "capabilities": {}, "editions": list(ref.SUPPORTED_EDITIONS), "authorization": None}
                          for _ in MODEL_ANSWERS]
    resolved = [detail["edition"] for kind, detail in requests if kind == "resolve_adapter"]
    assert resolved == sessions


# Decoded, a handshake answer of empty editions takes some 20 times its size:
# one of more fields than its size needs is refused before it is decoded; one
# just within the bound is taken.
@pytest.mark.parametrize("kind, clients, args", [("env", ENV_CLIENTS, ["null"]), ("model", MODEL_CLIENTS, [])])
def test_a_handshake_answer_of_more_fields_than_its_size_needs_is_refused(fake, kind, clients, args):
    address, _ = fake(kind, [{"past_bound": -10_000}, {"past_bound": 10_000}])
    got, _ = run(clients, address, 2, *args)
    assert got[0] is None, got
    assert got[1][0] == "RuntimeError", got
    refusal = re.fullmatch(r"handshake failed: the server's handshake answer of (\d+) bytes holds more than (\d+) "
                           r"fields; a handshake needs a few per edition, capability, space and metadata entry",
                           got[1][1])
    assert refusal, got
    size, limit = map(int, refusal.groups())
    assert limit == 2**20 + size // 8


HOSTED = """
    import json, sys
    import gymnasium as gym
    import tovrel._tovrel as t
    from small_env import SmallEnv, SmallGymEnv

    t._set_python_peer_info(**json.loads(sys.argv[1]))
    try:  # a call that fails to convert leaves the override in place
        t._set_python_peer_info(language="other", framework_versions={"numpy": 2})
    except TypeError:
        pass
    kind = sys.argv[2]
    if kind == "lanes":
        server = t.PyEnvServer([SmallEnv() for _ in range(3)], "tcp://127.0.0.1:0")
    elif kind == "single":
        server = t.PyEnvServer(SmallEnv(), "tcp://127.0.0.1:0")
    else:
        server = t.PyVectorEnvServer(gym.vector.SyncVectorEnv([SmallGymEnv] * 2), "tcp://127.0.0.1:0")
    server.start()
    print(server.address(), flush=True)
    sys.stdin.read()
    server.shutdown()
"""


@pytest.mark.parametrize("kind, lanes, steps_lanes", [("lanes", 3, True), ("single", 1, True), ("vector", 2, False)])
def test_python_hosted_servers_announce_the_hosts_peer_information(stubs, tmp_path, kind, lanes, steps_lanes):
    from small_env import script

    proc = subprocess.Popen([sys.executable, "-c", script(HOSTED), json.dumps(OVERRIDE), kind],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        address = proc.stdout.readline().strip()
        assert address.startswith("tcp://"), address + proc.stderr.read()
        cases = [token_case([])] * 2 + [token_case(auth("anything")) | {"request": {**GOOD, "editions": []}}]
        got = drive(stubs, tmp_path, address[len("tcp://"):], "env", cases)
    finally:
        proc.communicate("", timeout=60)
    for case, g in zip(cases, got):
        assert g == want("env", case, token="", lanes=lanes, steps_lanes=steps_lanes, peer_override=OVERRIDE)


def group_request(fields):
    """A request whose base carries an unknown group of `fields` varints."""
    core = b"\x0a\x0etovrel-wire-v1" + b"\xa3\x01" + b"\x08\x00" * fields + b"\xa4\x01"
    size = len(core)
    head = b""
    while True:
        head += bytes([(size & 0x7F) | (0x80 if size > 0x7F else 0)])
        size >>= 7
        if not size:
            break
    return base64.b64encode(b"\x0a" + head + core).decode()


@pytest.mark.parametrize("service, exe_env, relative, refused", [
    ("env", "TOVREL_ENV_TEST_SERVER", ("grpc", "env_test_server"), ref.ENV_TOKEN_REFUSED),
    ("model", "TOVREL_MODEL_TEST_SERVER", ("core", "model_test_server"), ref.MODEL_TOKEN_REFUSED),
])
def test_a_handshake_is_read_only_for_a_caller_with_the_token_and_within_its_field_bound(
        stubs, tmp_path, cpp_server, service, exe_env, relative, refused):
    server = cpp_server(exe_env, relative, "--token", "tok")
    limit = ref.MAX_HANDSHAKE_FIELDS
    good = auth("tok")
    cases = [
        # Without the token nothing of the request is read: not even bytes
        # that are no message, nor one of too many fields.
        ({"raw": "/////w==", "metadata": []}, ["status", *refused]),
        ({"raw": raw_request(limit), "metadata": auth("Bearer tok")}, ["status", *refused]),
        # With it: the base, the generation and the editions count; up to
        # the bound the request is answered, one more field is refused.
        ({"raw": raw_request(limit - 2), "metadata": good}, ["answer", True]),
        ({"raw": raw_request(limit - 1), "metadata": good}, ["status", *ref.TOO_MANY_FIELDS]),
        ({"raw": raw_request(4_000_000), "metadata": good}, ["status", *ref.TOO_MANY_FIELDS]),
        # Fields of an unknown group count too.
        ({"raw": group_request(limit), "metadata": good}, ["status", *ref.TOO_MANY_FIELDS]),
        ({"raw": group_request(100), "metadata": good}, ["answer", True]),
        ({"raw": "/////w==", "metadata": good}, ["status", "INTERNAL"]),
    ]
    got = drive(stubs, tmp_path, server.target, service, [c for c, _ in cases])
    for (case, w), g in zip(cases, got):
        seen = ["answer", g[1]["compatible"]] if g[0] == "answer" else g[:len(w)]
        assert seen == w, (case["metadata"], w)
