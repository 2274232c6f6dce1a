"""PyViewer and its HTTP page: routes, exact bodies and headers, argument
handling, frame inputs and the behaviour after close."""

import json
import os
import socket
import subprocess
import sys

import numpy as np
import pytest

import tovrel._tovrel as m
from viewer_helpers import free_port, get, read_png, refuses_connections

FAST = 1_000_000  # fps high enough that every frame is accepted

HUD_KEYS = [
    "chunk_len", "chunk_pos", "elapsed_s", "env_ms", "episode", "episodes", "fps", "height",
    "model_ms", "outcome", "reward", "seed", "sps", "step", "width",
]

INITIAL_HUD = (
    b'{"chunk_len":0,"chunk_pos":0,"elapsed_s":0.0,"env_ms":0.0,"episode":0,"episodes":0,'
    b'"fps":0.0,"height":0,"model_ms":0.0,"outcome":"","reward":0.0,"seed":-1,"sps":0.0,'
    b'"step":0,"width":0}'
)


def open_viewer(**kwargs):
    """A viewer with an HTTP page on a free port (retrying if the port was taken meanwhile)."""
    for _ in range(5):
        port = free_port()
        v = m.PyViewer(terminal=False, http_port=port, **kwargs)
        if not v.warnings():
            return v, port
        v.close()
    raise AssertionError("no free port")


@pytest.fixture
def page():
    v, port = open_viewer(fps=FAST)
    yield v, port
    v.close()


def test_registered_after_the_env_clients():
    names = m.__all__
    assert names.index("PyViewer") == names.index("PyVectorEnvClient") + 1
    assert m.PyViewer.__module__ == "tovrel._tovrel"


def test_docstrings_and_signatures():
    assert m.PyViewer.__doc__.startswith("Native debug viewer: shows the frames it is fed")
    assert m.PyViewer.feed_frame.__text_signature__ == "($self, buf, width, height, channels)"
    assert m.PyViewer.set_sources.__text_signature__ == "($self, sources, default)"
    assert m.PyViewer.take_skip.__doc__.startswith('Take (and clear) a pending "end this episode early"')
    assert "seed=..." in m.PyViewer.feed_hud.__doc__ or m.PyViewer.feed_hud.__text_signature__.count("seed=...") == 1


def test_page_and_static_routes(page):
    v, port = page
    status, ctype, body = get(port, "/")
    assert (status, ctype) == (200, "text/html; charset=utf-8")
    text = body.decode("utf-8")
    assert "<title>tovrel viewer</title>" in text
    assert "end episode \u25b8" in text or "end episode &#x25B8;" in text
    assert get(port, "/frame") == (200, "image/jpeg", b"")
    assert get(port, "/frame?t=123") == (200, "image/jpeg", b"")
    for target in ["/HUD.json", "/select/", "/frame/", "/nothing"]:
        assert get(port, target) == (404, "text/plain; charset=UTF-8", b"not found")


def test_hud_json_exact(page):
    v, port = page
    assert get(port, "/hud.json") == (200, "application/json", INITIAL_HUD)
    assert get(port, "/hud.json?x=1")[2] == INITIAL_HUD
    v.feed_hud(3, float("nan"), "")
    body = get(port, "/hud.json")[2]
    pairs = json.loads(body, object_pairs_hook=lambda p: p)
    assert [k for k, _ in pairs] == HUD_KEYS
    assert b'"reward":null' in body and b'"seed":-1' in body and b'"step":3' in body
    v.feed_hud(
        12, 1.5, "success \"ok\"", model_ms=2.25, env_ms=float("inf"), sps=40.0, elapsed_s=61.5,
        episode=2, episodes=5, seed=7, width=640, height=480, chunk_pos=3, chunk_len=8,
    )
    assert get(port, "/hud.json")[2] == (
        b'{"chunk_len":8,"chunk_pos":3,"elapsed_s":61.5,"env_ms":null,"episode":2,"episodes":5,'
        b'"fps":0.0,"height":480,"model_ms":2.25,"outcome":"success \\"ok\\"","reward":1.5,"seed":7,'
        b'"sps":40.0,"step":12,"width":640}'
    )


def test_sources_and_select(page):
    v, port = page
    assert get(port, "/sources.json") == (200, "application/json", b'{"selected":0,"sources":[]}')
    assert get(port, "/select?i=0") == (200, "application/json", b'{"ok":true}')
    assert v.selected_source() is None
    v.set_sources(["front", "wrist", "top"], 0)
    assert get(port, "/sources.json")[2] == b'{"selected":0,"sources":["front","wrist","top"]}'
    for target, expected in [
        ("/select?i=1", "wrist"),
        ("/select?a=2&i=2&i=0", "top"),
        ("/select?i=&i=0", "top"),
        ("/select?ii=0", "top"),
        ("/select?i=3", "top"),
        ("/select?i=-1", "top"),
        ("/select?i=+0", "front"),
        ("/select?i=99999999999999999999", "front"),
    ]:
        assert get(port, target) == (200, "application/json", b'{"ok":true}'), target
        assert v.selected_source() == expected, target
    assert get(port, "/sources.json")[2] == b'{"selected":0,"sources":["front","wrist","top"]}'


def test_skip_route_is_taken_once(page):
    v, port = page
    assert v.take_skip() is False
    assert get(port, "/skip") == (200, "application/json", b'{"ok":true}')
    assert get(port, "/skip") == (200, "application/json", b'{"ok":true}')
    assert v.take_skip() is True
    assert v.take_skip() is False


def get_with(port, target, headers):
    """(status, body) of GET `target` sent with exactly these extra headers (Host among them)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        lines = [f"GET {target} HTTP/1.1", *headers, "Connection: close", "", ""]
        s.sendall("\r\n".join(lines).encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body


def test_state_routes_answer_only_this_page(page):
    v, port = page
    v.set_sources(["front", "wrist"], 0)
    foreign = [
        [f"Host: attacker.example:{port}"],
        [f"Host: 127.0.0.1:{port + 1 if port < 65535 else 1}"],
        [f"Host: localhost:{port}", "Origin: http://attacker.example"],
        [f"Host: localhost:{port}", "Sec-Fetch-Site: cross-site"],
        [],
    ]
    for headers in foreign:
        for target in ("/skip", "/select?i=1"):
            assert get_with(port, target, headers) == (403, b"forbidden"), (target, headers)
        # Reading needs only a loopback host: a rebound name (another site's page whose
        # name resolves to 127.0.0.1) reads nothing either.
        rebound = headers and headers[0].startswith("Host: attacker.example")
        for target in ("/", "/frame", "/hud.json", "/sources.json"):
            status = get_with(port, target, headers)[0]
            assert status == (403 if rebound else 200), (target, headers)
    assert v.take_skip() is False
    assert v.selected_source() == "front"
    for headers in ([f"Host: localhost:{port}", f"Origin: http://localhost:{port}"], [f"Host: [::1]:{port}"]):
        assert get_with(port, "/select?i=1", headers) == (200, b'{"ok":true}')
        assert get_with(port, "/skip", headers) == (200, b'{"ok":true}')
        assert v.take_skip() is True
    assert v.selected_source() == "wrist"


def rgb_frame(w, h):
    a = np.zeros((h, w, 3), np.uint8)
    a[..., 0] = np.arange(w, dtype=np.uint8)[None, :] * 10
    a[..., 1] = np.arange(h, dtype=np.uint8)[:, None] * 20
    a[..., 2] = 200
    return a


@pytest.mark.parametrize("fmt", ["PNG", "png", "Png"])
def test_png_frames_in_any_case(fmt):
    v, port = open_viewer(fps=FAST, format=fmt)
    try:
        frame = rgb_frame(5, 3)
        v.feed_frame(frame, 5, 3, 3)
        status, ctype, body = get(port, "/frame")
        assert (status, ctype) == (200, "image/png")
        assert read_png(body) == (5, 3, 3, [row.tobytes() for row in frame])
    finally:
        v.close()


@pytest.mark.parametrize("fmt", [None, "jpg", "jpeg", "webp", "pngx"])
def test_other_formats_serve_jpeg(fmt):
    v, port = open_viewer(fps=FAST, format=fmt, quality=0)
    try:
        v.feed_frame(rgb_frame(8, 8), 8, 8, 3)
        status, ctype, body = get(port, "/frame")
        assert (status, ctype) == (200, "image/jpeg")
        assert body[:2] == b"\xff\xd8" and body[-2:] == b"\xff\xd9"
    finally:
        v.close()


def frame_inputs():
    base = rgb_frame(4, 2)
    wide = np.zeros((2, 8, 3), np.uint8)
    wide[:, ::2] = base  # every other column: a strided view equals `base`
    return base, [
        ("ndarray", base),
        ("strided_view", wide[:, ::2]),
        ("bytes", base.tobytes()),
        ("bytearray", bytearray(base.tobytes())),
        ("memoryview", memoryview(base.tobytes())),
        ("list", list(base.tobytes())),
        ("tuple", tuple(base.tobytes())),
        ("flat_int64_array_items", base.astype(np.int64).ravel()),
    ]


@pytest.mark.parametrize("index", range(8))
def test_frame_inputs(index):
    base, cases = frame_inputs()
    name, buf = cases[index]
    v, port = open_viewer(fps=FAST, format="png")
    try:
        v.feed_frame(buf, 4, 2, 3)
        w, h, c, rows = read_png(get(port, "/frame")[2])
        assert (w, h, c) == (4, 2, 3), name
        assert b"".join(rows) == base.tobytes(), name
    finally:
        v.close()


def test_channel_layouts_and_bad_frames():
    v, port = open_viewer(fps=FAST, format="png")
    try:
        grey = np.array([[0, 128, 255]], np.uint8)
        v.feed_frame(grey, 3, 1, 1)
        assert read_png(get(port, "/frame")[2])[3] == [bytes([0, 0, 0, 128, 128, 128, 255, 255, 255])]
        rgba = np.array([[[1, 2, 3, 4], [5, 6, 7, 8]]], np.uint8)
        v.feed_frame(rgba, 2, 1, 4)
        shown = get(port, "/frame")[2]
        assert read_png(shown)[3] == [bytes([1, 2, 3, 5, 6, 7])]
        v.feed_frame(bytes(4), 2, 1, 2)  # two channels: not shown
        v.feed_frame(bytes(5), 2, 1, 3)  # short: not shown
        assert get(port, "/frame")[2] == shown
    finally:
        v.close()


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda: m.PyViewer(terminal=False, fps=-1), OverflowError, "argument 'fps'"),
        (lambda: m.PyViewer(terminal=False, fps=2**32), OverflowError, "argument 'fps'"),
        (lambda: m.PyViewer(terminal=False, quality=256), OverflowError, "argument 'quality'"),
        (lambda: m.PyViewer(terminal=False, http_port=65536), OverflowError, "argument 'http_port'"),
        (lambda: m.PyViewer(terminal="yes"), TypeError, "argument 'terminal'"),
        (lambda: m.PyViewer(terminal=False, format=3), TypeError, "argument 'format'"),
        (lambda: m.PyViewer(terminal=False).feed_frame("abc", 1, 1, 3), TypeError, "argument 'buf'"),
        (lambda: m.PyViewer(terminal=False).feed_frame([1, 2, 256], 1, 1, 3), OverflowError, "argument 'buf'"),
        (lambda: m.PyViewer(terminal=False).feed_frame([1, 2, "x"], 1, 1, 3), TypeError, "argument 'buf'"),
        (lambda: m.PyViewer(terminal=False).feed_frame(5, 1, 1, 3), TypeError, "argument 'buf'"),
        (lambda: m.PyViewer(terminal=False).feed_frame(b"", -1, 1, 3), OverflowError, "argument 'width'"),
        (lambda: m.PyViewer(terminal=False).feed_hud("x", 0.0, ""), TypeError, "argument 'step'"),
        (lambda: m.PyViewer(terminal=False).feed_hud(1, "x", ""), TypeError, "argument 'reward'"),
        (lambda: m.PyViewer(terminal=False).feed_hud(1, 0.0, None), TypeError, "argument 'outcome'"),
        (lambda: m.PyViewer(terminal=False).feed_hud(1, 0.0, "", width=-1), OverflowError, "argument 'width'"),
        (lambda: m.PyViewer(terminal=False).feed_hud(2**63, 0.0, ""), OverflowError, "argument 'step'"),
        (lambda: m.PyViewer(terminal=False).set_sources("ab", 0), TypeError, "argument 'sources'"),
        (lambda: m.PyViewer(terminal=False).set_sources([1], 0), TypeError, "argument 'sources'"),
        (lambda: m.PyViewer(terminal=False).set_sources(["a"], -1), OverflowError, "argument 'default'"),
    ],
)
def test_argument_errors_name_the_argument(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


def test_no_backends():
    v = m.PyViewer(terminal=False)
    assert v.warnings() == []
    assert v.wants_frame() is True
    v.feed_frame(bytes(3), 1, 1, 3)
    assert v.wants_frame() is False  # throttled at 30 fps
    v.feed_hud(1, 0.5, "")
    v.close()


@pytest.mark.skipif(os.isatty(1), reason="stdout is a terminal")
def test_terminal_without_tty_is_a_warning():
    v = m.PyViewer()
    assert v.warnings() == ["terminal backend unavailable (stdout not a TTY?)"]
    v.close()


def test_bind_failure_is_a_warning():
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        port = held.getsockname()[1]
        v = m.PyViewer(terminal=False, http_port=port)
        assert v.warnings() == [f"HTTP backend failed to bind port {port}: Address already in use"]
        v.close()


def test_feed_hud_defaults():
    v, port = open_viewer()
    try:
        v.feed_hud(4, 0.25, "")
        hud = json.loads(get(port, "/hud.json")[2])
        assert hud == {**{k: 0 for k in HUD_KEYS}, "step": 4, "reward": 0.25, "outcome": "", "seed": -1}
    finally:
        v.close()


def test_every_method_is_a_noop_after_close():
    v, port = open_viewer(fps=FAST)
    v.set_sources(["a", "b"], 1)
    get(port, "/skip")
    v.close()
    assert refuses_connections(port)
    assert v.feed_frame(bytes(3), 1, 1, 3) is None
    assert v.feed_hud(1, 1.0, "x") is None
    assert v.set_sources(["c"], 0) is None
    assert v.selected_source() is None
    assert v.wants_frame() is False
    assert v.should_quit() is False
    assert v.take_skip() is False
    assert v.warnings() == []
    assert v.close() is None
    # Arguments are still checked.
    with pytest.raises(TypeError):
        v.feed_frame("x", 1, 1, 3)


def test_dropping_without_close_stops_the_server():
    v, port = open_viewer()
    assert get(port, "/skip")[0] == 200
    del v
    assert refuses_connections(port)


CALLS_BESIDE_A_SLOW_FRAME = r"""
import threading, time
import tovrel._tovrel as m

v = m.PyViewer(terminal=False, fps=1_000_000)

class Slow:
    # A sequence whose items take a while: reading the frame gives the interpreter lock away.
    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        time.sleep(0.02)
        return 7

done = threading.Event()

def poll():
    while not done.is_set():
        v.should_quit(); v.wants_frame(); v.take_skip(); v.selected_source(); v.warnings()
        v.feed_hud(1, 0.0, ""); v.set_sources(["a"], 0)
        time.sleep(0.001)

t = threading.Thread(target=poll)
t.start()
for _ in range(5):
    v.feed_frame(Slow(), 1, 1, 3)
done.set()
t.join()
v.close()
print("done")
"""


def test_other_threads_call_while_a_frame_is_read():
    # Reading a frame given as a sequence may run Python code and let another thread run;
    # that thread's calls must not wait on the viewer while the reader waits for them.
    out = subprocess.run([sys.executable, "-c", CALLS_BESIDE_A_SLOW_FRAME], capture_output=True, text=True, timeout=30)
    assert (out.returncode, out.stdout) == (0, "done\n"), out.stderr
