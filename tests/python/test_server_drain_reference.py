"""Real environment servers against the model of server_drain_reference.py: how
long serving goes on after shutdown() with a session idle, mid-step or gone,
under drain time-outs of 0, short and none; what the client of a session sees;
that a client connecting during the drain is refused; that a peer holding a
bare TCP connection (no HTTP/2 preface) holds a drain no longer than its
time-out; and the bind addresses, their canonical texts and their refusals."""
from __future__ import annotations

import os
import socket
import threading
import time

import numpy as np
import pytest

import server_drain_reference as ref
import tovrel._tovrel as t
from small_env import SmallEnv

SLACK = 1.5  # seconds a drain may take beyond the model's (thread start-up, a loaded machine)


class BusyEnv(SmallEnv):
    """A step that runs for `busy_for` seconds and says when it started."""

    def __init__(self, busy_for):
        self.busy_for = busy_for
        self.entered = threading.Event()

    def step(self, action):
        self.entered.set()
        time.sleep(self.busy_for)
        return np.zeros(2, np.float32), 1.0, False, False, {}


def _serve(env, drain):
    server = t.PyEnvServer(env, "127.0.0.1:0",
                           options=t.ServeOptions(drain_timeout_seconds=drain, close_timeout_seconds=5.0))
    server.start()
    return server


# (drain time-out, how long the step in progress still runs, when the client leaves)
DRAINS = [
    (0.3, 0.0, None),  # idle session held open: cut when the time-out runs out
    (0.3, 3.0, None),  # mid-step: the step outlives the drain and is cut
    (3.0, 0.5, 0.8),   # mid-step: answered, then the client leaves before the time-out
    (3.0, 0.0, 0.5),   # idle: the client leaves first
    (None, 0.0, None),  # no time-out given: the Python server's own bound
]


@pytest.mark.parametrize(("timeout", "busy_for", "leaves_after"), DRAINS)
def test_drains_match_the_reference(timeout, busy_for, leaves_after):
    want = ref.drain(ref.DEFAULT_DRAIN if timeout is None else timeout, busy_for, leaves_after)
    env = BusyEnv(busy_for)
    server = _serve(env, timeout)
    client = t.PyEnvClient(server.address())
    client.reset(seeds=[1])
    outcome = {}

    def step():
        try:
            outcome["answer"] = client.step(0)
        except ConnectionError as e:
            outcome["cut"] = str(e)
            outcome["cut_at"] = time.monotonic()

    worker = threading.Thread(target=step) if busy_for else None
    if worker:
        worker.start()
        assert env.entered.wait(10)
    fired = time.monotonic()
    stopper = threading.Thread(target=server.shutdown)
    stopper.start()
    if leaves_after is not None:
        if worker:
            worker.join(30)
        time.sleep(max(0.0, leaves_after - (time.monotonic() - fired)))
        client.close()
    stopper.join(30)
    # Serving ends when the drain does; shutdown() then also waits for the
    # close, which waits for a step still running: a cut step marks the end.
    took = time.monotonic() - fired
    if worker:
        worker.join(30)
        assert ("answer" in outcome) == want.answered, outcome
        if not want.answered:
            assert outcome["cut"], "a cut stream is a transport error with a text"
            took = outcome["cut_at"] - fired
    assert want.ends_after - 0.2 <= took <= want.ends_after + SLACK, (took, want)
    if leaves_after is None:
        # The session was cut: the client's next call fails as a transport error.
        with pytest.raises(ConnectionError):
            client.step(0)


def test_a_session_keeps_working_while_it_drains_and_new_clients_are_refused():
    server = _serve(SmallEnv(), 10.0)
    client = t.PyEnvClient(server.address())
    client.reset(seeds=[1])
    stopper = threading.Thread(target=server.shutdown)
    stopper.start()
    try:
        stopper.join(0.3)
        assert stopper.is_alive(), "the open session holds the drain"
        for _ in range(50):  # requests keep coming during the drain
            obs, reward, *_ = client.step(1)
            assert obs.shape == (2,)
        with pytest.raises(ConnectionError):
            t.PyEnvClient(server.address())
    finally:
        client.close()
        stopper.join(30)
    assert not stopper.is_alive()


@pytest.mark.parametrize("sends", [b"", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00"],
                         ids=["nothing", "preface-only"])
def test_a_bare_connection_holds_a_drain_no_longer_than_its_time_out(sends):
    server = _serve(SmallEnv(), 1.0)
    host, port = server.address()[len("tcp://"):].rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=10) as peer:
        peer.sendall(sends)
        time.sleep(0.2)
        fired = time.monotonic()
        server.shutdown()
        assert time.monotonic() - fired <= 1.0 + SLACK


# ---- bind addresses

BIND_OK = ["0", ":0", "localhost:0", "tcp://localhost:0", "tcp://:0", " 0 ", "\t:0\n", "+0", "127.0.0.1:+0",
           "127.0.0.1:00000", "0.0.0.0:0", "tcp://0.0.0.0:0", "[::1]:0", "tcp://[::1]:0", "::1:0"]
BIND_REFUSED = ["", "   ", "65536", "127.0.0.1:65536", "-1", "[::1]", "localhost", "tcp://", "unix://",
                "http://127.0.0.1:0", "https://h:1", "grpc://h:1", "8080 x", "127.0.0.1:", "1:2:x"]


def _ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("address", BIND_OK)
def test_tcp_bind_addresses_match_the_reference(address):
    want = ref.bind_target(address)
    assert not isinstance(want, ref.Refused)
    if ":" in want[1] and not _ipv6_loopback():
        pytest.skip("no IPv6 loopback")
    server = t.PyEnvServer(SmallEnv(), address)
    try:
        got = server.address()
        port = int(got.rsplit(":", 1)[1])
        assert port > 0
        assert got == ref.bound_text(want, port)
        server.start()
        client = t.PyEnvClient(got)
        client.reset(seeds=[0])
        client.close()
    finally:
        server.shutdown()


@pytest.mark.parametrize("address", BIND_REFUSED)
def test_refused_bind_addresses_match_the_reference(address):
    want = ref.bind_target(address)
    assert isinstance(want, ref.Refused)
    with pytest.raises(ValueError) as e:
        t.PyEnvServer(SmallEnv(), address)
    assert str(e.value) == "invalid address: " + want.text


@pytest.mark.parametrize("name", ["plain.sock", "with space", "%41 per?cent#", "acc\u00e9nt", "new\nline"])
@pytest.mark.parametrize("relative", [False, True])
def test_unix_bind_addresses_with_odd_characters(tmp_path, monkeypatch, name, relative):
    monkeypatch.chdir(tmp_path)
    address = "unix://" + (name if relative else str(tmp_path / name))
    want = ref.bind_target(address)
    server = t.PyEnvServer(SmallEnv(), address)
    try:
        assert server.address() == ref.bound_text(want, 0)
        path = want[1]
        assert os.path.exists(path)
        server.start()
        client = t.PyEnvClient(server.address())
        client.reset(seeds=[0])
        client.close()
    finally:
        server.shutdown()
    assert not os.path.exists(path), "the socket file goes with its server"

