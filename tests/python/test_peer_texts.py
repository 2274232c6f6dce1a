"""What a hostile peer's texts become on their way to the user: gRPC status
messages, handshake refusals and the error answers of a step or a predict,
sent by grpcio servers (hostile_env_server.py, hostile_model_server.py) that
put terminal escape sequences, carriage returns, NUL, C1 controls,
bidirectional overrides and bytes that are no UTF-8 in them.

The exception a client raises keeps its type and its own words; the peer's
part shows its controls and overrides as escapes (line feeds and tabs are
kept) and each run of bytes that is no UTF-8 as U+FFFD, so that a traceback
printing it cannot retitle, clear or rewrite the terminal, and the error is
never lost to a UnicodeDecodeError. The clients run in child processes."""

from __future__ import annotations

import json

import pytest

import env_client_reference as ref
from _interop import generate_stubs
from client_scripts import HostileServers, run

PROTO_FILES = ["tovrel/spaces/v1/spaces.proto", "tovrel/core/v1/core.proto", "tovrel/env/v1/env.proto",
               "tovrel/model/v1/model.proto"]

# (what the peer sends, what the user reads). Lone surrogates stand for bytes
# that are no UTF-8 (as "surrogateescape" decodes them): only a status message
# can carry those, protobuf refuses them in a text field.
TEXTS = [
    ("a\x1b]0;owned\x07b", "a\\x1b]0;owned\\x07b"),
    ("\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"),
    ("done\rFAKE", "done\\rFAKE"),
    ("a\x00b\x7f", "a\\x00b\\x7f"),
    ("csi\u009b2J osc\u009d", "csi\\u{9b}2J osc\\u{9d}"),
    ("abc\u202edcba\u2066x\u2069", "abc\\u{202e}dcba\\u{2066}x\\u{2069}"),
    ("two\nlines\tand a tab", "two\nlines\tand a tab"),
    ("plain d\u00e9faut \u2713 \\x1b", "plain d\u00e9faut \u2713 \\x1b"),
]
BYTES = [
    ("lone \udcff", "lone \ufffd"),
    ("cut \udce2\udc82", "cut \ufffd"),
    ("overlong \udcc0\udcaf", "overlong \ufffd\ufffd"),
    ("surrogate \udced\udca0\udc80", "surrogate \ufffd\ufffd\ufffd"),
    ("mixed \udcff\x1b[2J", "mixed \ufffd\\x1b[2J"),
]


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    return generate_stubs(tmp_path_factory.mktemp("peer_text_stubs"), PROTO_FILES)


@pytest.fixture
def server(stubs):
    """`server(kind, mode, arg)` starts hostile_{kind}_server.py and gives its address."""
    servers = HostileServers(stubs)
    yield lambda kind, mode, arg: f"127.0.0.1:{servers.start(kind, mode, arg)}"
    servers.close()


CONNECTS = """
    import json, sys
    import tovrel._tovrel as t
    from model_helpers import cartpole_contract
    out = []
    for _ in range(int(sys.argv[3])):
        try:
            if sys.argv[2] == "model":
                t.PyModelClient(sys.argv[1], cartpole_contract()).close()
            else:
                getattr(t, sys.argv[2])(sys.argv[1]).close()
            out.append(None)
        except Exception as e:
            out.append([type(e).__name__, str(e)])
    print(json.dumps(out))
"""


@pytest.mark.parametrize(
    "kind, client, edit, error, words",
    [
        ("env", "PyEnvClient", lambda text: {"status": ["UNKNOWN", text]}, "ConnectionError", "Unknown: "),
        ("env", "PyVectorEnvClient", lambda text: {"status": ["UNAVAILABLE", text]}, "ConnectionError", ""),
        ("env", "PyEnvClient", lambda text: {"compatible": False, "error_message": text}, "RuntimeError",
         "handshake failed: "),
        ("model", "model", lambda text: {"status": ["PERMISSION_DENIED", text]}, "ConnectionError",
         "PermissionDenied: "),
        ("model", "model", lambda text: {"compatible": False, "error_message": text}, "RuntimeError",
         "handshake failed: "),
    ],
)
def test_a_refused_handshake_shows_the_peer_text_escaped(server, kind, client, edit, error, words):
    texts = TEXTS + (BYTES if "status" in edit("") else [])
    address = server(kind, "handshakes", json.dumps([edit(sent) for sent, _ in texts]))
    got, _ = run(CONNECTS, address, client, len(texts))
    assert got == [[error, words + shown] for _, shown in texts]


STEPS = """
    import json, sys
    import tovrel._tovrel as t
    client = None
    out = []
    for _ in range(int(sys.argv[2])):
        if client is None or sys.argv[3] == "fresh":  # else one client steps again after each error
            client = t.PyEnvClient(sys.argv[1], request_timeout_seconds=30)
            client.reset()
        try:
            client.step(0)
            out.append(None)
        except Exception as e:
            out.append([type(e).__name__, str(e)])
    print(json.dumps(out))
"""


def test_an_environment_error_answer_shows_the_peer_text_escaped(server, tmp_path):
    table = tmp_path / "table.json"
    table.write_text(json.dumps({
        "contract": ref.contract_json(ref.box([2]), ref.discrete(2), 1, 0),
        "answers": [ref.reset_answer(ref.slabs(ref.box([2]), [[0.0, 0.0]]))]
        + [ref.error_answer(10, sent, recoverable=True) for sent, _ in TEXTS],
    }))
    address = server("env", "table", str(table))
    got, _ = run(STEPS, address, len(TEXTS), "same")
    assert got == [["EnvironmentException", "[INTERNAL] " + shown] for _, shown in TEXTS]


def test_a_failed_join_stream_shows_the_peer_text_escaped(server):
    # Each client's stream answers its reset, then fails the first step with the text.
    texts = TEXTS + BYTES
    address = server("env", "joins", json.dumps([[1, ["INTERNAL", sent]] for sent, _ in texts]))
    got, _ = run(STEPS, address, len(texts), "fresh")
    assert got == [["ConnectionError", "Internal: " + shown] for _, shown in texts]


PREDICTS = """
    import json, sys
    import numpy as np
    import tovrel._tovrel as t
    from model_helpers import cartpole_contract
    client = t.PyModelClient(sys.argv[1], cartpole_contract(), request_timeout_seconds=30)
    client.reset(seed=1)
    try:
        client.predict(np.zeros(4, dtype=np.float32))
        print(json.dumps(None))
    except Exception as e:
        print(json.dumps([type(e).__name__, str(e)]))
"""


@pytest.mark.parametrize("sent, shown", TEXTS)
def test_a_model_error_answer_shows_the_peer_text_escaped(server, sent, shown):
    address = server("model", "model-error", json.dumps(sent))
    got, _ = run(PREDICTS, address)
    assert got == ["RuntimeError", "model error: " + shown]


def test_a_local_run_ended_by_an_environment_error_shows_the_peer_text_escaped(server, tmp_path):
    sent, shown = TEXTS[0]
    table = tmp_path / "table.json"
    table.write_text(json.dumps({
        "contract": ref.contract_json(ref.box([2]), ref.discrete(2), 1, 0),
        "answers": [ref.reset_answer(ref.slabs(ref.box([2]), [[0.0, 0.0]])), ref.error_answer(10, sent)],
    }))
    address = server("env", "table", str(table))
    body = """
        import json, sys
        import tovrel._tovrel as t
        model = t.PyModel(lambda obs, ctx: 0)
        try:
            model.run_local_for_episodes(sys.argv[1], 1)
            print(json.dumps(None))
        except Exception as e:
            print(json.dumps([type(e).__name__, str(e)]))
    """
    got, _ = run(body, "tcp://" + address)
    assert got is not None and shown in got[1] and sent not in got[1], got
