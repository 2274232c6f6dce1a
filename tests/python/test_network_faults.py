"""Real tovrel ends talking across a network that misbehaves: a fault-injecting
TCP proxy (fault_proxy.py) sits between a client and a server and stalls,
drops, half-closes or trickles the connection at a chosen moment.

The server runs in a process of its own where a test needs to signal it or to
count its threads and descriptors."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import time
import types

import gymnasium as gym
import numpy as np
import pytest

import tovrel._tovrel as t
from fault_proxy import FaultProxy
from small_env import script

REFUSED = "only one client may be connected at a time"

# An environment server in a process of its own. argv: observation length
# (float32 values per lane), the server's ping interval and answer time in ms
# ("-" keeps the defaults), its drain time-out in seconds ("-" keeps the
# default), the end it serves ("env": one environment, "vector": a vector
# environment of two lanes) and its address. It prints its address.
ENV_SERVER = script(
    """
    import sys
    import gymnasium as gym
    import numpy as np
    import tovrel._tovrel as t
    from tovrel._tovrel import _testing as T

    n, pings, drain, kind, address = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
    if pings != "-":
        every, answer = pings.split(",")
        T.set_server_pings(int(every), int(answer))

    class Wide(gym.Env):
        observation_space = gym.spaces.Box(-1.0, 1.0, (n,), np.float32)
        action_space = gym.spaces.Discrete(2)

        def reset(self, *, seed=None, options=None):
            return np.zeros(n, np.float32), {}

        def step(self, action):
            return np.zeros(n, np.float32), 0.0, False, False, {}

    options = t.ServeOptions(drain_timeout_seconds=float(drain)) if drain != "-" else None
    if kind == "vector":
        server = t.PyVectorEnvServer(gym.vector.SyncVectorEnv([Wide, Wide]), address, options=options)
    else:
        server = t.PyEnvServer(Wide(), address, options=options)
    print(server.address(), flush=True)
    server.serve()
    """
)

# More than the kernel's socket buffers of both hops can hold, so that an
# answer stays queued inside the server when its client stops reading.
WIDE = 4_000_000

# The environment ends: the client of each, the action of one step and the
# seeds of a reset (the vector environment has two lanes).
ENDS = {
    "env": (t.PyEnvClient, 0, [0]),
    "vector": (t.PyVectorEnvClient, np.array([0, 1]), [0, 1]),
}


class EnvServerProcess:
    def __init__(self, n: int = 3, pings: str = "500,500", drain: float | None = None, kind: str = "env",
                 address: str = "tcp://127.0.0.1:0"):
        self.kind = kind
        self.proc = subprocess.Popen(
            [sys.executable, "-c", ENV_SERVER, str(n), pings, "-" if drain is None else str(drain), kind, address],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        self.address = self.proc.stdout.readline().strip()
        if self.address.startswith("unix://"):
            self.unix, self.port = self.address[len("unix://"):], None
        else:
            assert self.address.startswith("tcp://"), self.address
            self.unix, self.port = None, int(self.address.rsplit(":", 1)[1])

    def proxy(self) -> FaultProxy:
        """A fault proxy in front of this server."""
        return FaultProxy(unix=self.unix) if self.unix else FaultProxy("127.0.0.1", self.port)

    def stop(self, limit: float = 30.0) -> int | None:
        """SIGTERM, then the exit status, or None when it did not end in `limit`."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            return None

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)


def join_fresh(address: str, limit: float, kind: str = "env") -> float:
    """Joins the endpoint with a new client, retrying while the session is
    still taken; the seconds it took. Fails when `limit` runs out."""
    client_class, _, seeds = ENDS[kind]
    start = time.monotonic()
    while True:
        client = client_class(address, request_timeout_seconds=10.0)
        try:
            client.reset(seeds=seeds)
            client.close()
            return time.monotonic() - start
        except Exception as e:  # noqa: BLE001 - refused while the session is taken
            if REFUSED not in str(e) or time.monotonic() - start > limit:
                raise
        time.sleep(0.2)


def stall_mid_answer(proxy: FaultProxy, deadline: float, kind: str = "env"):
    """A client through `proxy` whose side of the network stalls while the
    server sends it a WIDE answer: its step runs out at `deadline`."""
    client_class, action, seeds = ENDS[kind]
    client = client_class(proxy.address, request_timeout_seconds=deadline)
    client.reset(seeds=seeds)
    for _ in range(3):  # the transport's window grows with the traffic
        client.step(action)
    proxy.stall("down")
    with pytest.raises(TimeoutError, match=rf"remote environment call timed out after {deadline:.3f}s"):
        client.step(action)
    return client


@pytest.mark.parametrize("kind,transport", [("env", "tcp"), ("env", "unix"), ("vector", "tcp"), ("vector", "unix")])
def test_a_client_that_stops_reading_a_large_answer_gives_the_session_back(tmp_path, kind, transport):
    # The client's side of the network stalls while the server sends it an
    # answer larger than every buffer on the way: the answer and the server's
    # pings stay queued in the server. The server must still notice the
    # silent client and free its session for the next one, and still stop on
    # SIGTERM. Over a Unix socket the server's own peer (the proxy) is the
    # one that stops reading.
    address = f"unix://{tmp_path / 'wide.sock'}" if transport == "unix" else "tcp://127.0.0.1:0"
    server = EnvServerProcess(WIDE // len(ENDS[kind][2]), kind=kind, address=address)
    try:
        with server.proxy() as proxy:
            client = stall_mid_answer(proxy, 2.0, kind)
            join_fresh(server.address, limit=20.0, kind=kind)
            try:
                client.close()  # detaches: the call in flight keeps it from closing
            except ConnectionError as e:
                assert "Socket closed" in str(e)  # or meets the connection the server cut
        assert server.stop() == 0
    finally:
        server.kill()


# A model server in a process of its own whose predict answers WIDE float32
# values, serving with a drain of 1 s. It prints its port.
MODEL_SERVER = script(
    """
    import socket, sys
    import numpy as np
    import tovrel._tovrel as t

    n = int(sys.argv[1])
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    model = t.PyModel(lambda obs, ctx: np.zeros(n, np.float32))
    print(port, flush=True)
    model.serve(f"127.0.0.1:{port}", t.ServeOptions(drain_timeout_seconds=1.0))
    """
)


def wide_contract(n: int):
    """A contract whose action is `n` float32 values."""
    return types.SimpleNamespace(
        id="wide",
        num_envs=1,
        render_mode=None,
        metadata=None,
        observation_space=t.space_spec_from_gym_space(gym.spaces.Box(-1, 1, (2,), np.float32)),
        action_space=t.space_spec_from_gym_space(gym.spaces.Box(-1, 1, (n,), np.float32)),
    )


def wait_listening(port: int, limit: float = 20.0) -> None:
    end = time.monotonic() + limit
    while time.monotonic() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.02)
    raise AssertionError(f"nothing listens on {port}")


def stop_status(proc: subprocess.Popen, limit: float) -> int | None:
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(limit)
    except subprocess.TimeoutExpired:
        return None
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)


def test_sigterm_drains_for_its_time_out_past_a_client_that_stopped_reading():
    # The server keeps its real ping times, so nothing but the drain's bound
    # can end the connection whose answer is stuck: SIGTERM must still end
    # serving once the drain (5 s for an environment server, 1 s here for the
    # model server) has run out, not when the stalled peer lets go.
    env_server = EnvServerProcess(WIDE, pings="-")
    model_server = subprocess.Popen(
        [sys.executable, "-c", MODEL_SERVER, str(WIDE)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True
    )
    try:
        model_port = int(model_server.stdout.readline())
        wait_listening(model_port)
        with FaultProxy("127.0.0.1", env_server.port) as env_proxy, FaultProxy("127.0.0.1", model_port) as model_proxy:
            env_client = t.PyEnvClient(env_proxy.address, request_timeout_seconds=1.0)
            env_client.reset(seeds=[0])
            model_client = t.PyModelClient(model_proxy.address, wide_contract(WIDE), request_timeout_seconds=1.0)
            model_client.reset(0)
            observation = [0.0, 0.0]
            for _ in range(3):  # the transport's window grows with the traffic
                env_client.step(0)
                model_client.predict(observation)
            env_proxy.stall("down")
            model_proxy.stall("down")
            with pytest.raises(TimeoutError, match="remote environment call timed out"):
                env_client.step(0)
            with pytest.raises(TimeoutError, match="remote model request timed out"):
                model_client.predict(observation)
            assert stop_status(model_server, 20.0) == 0
            assert env_server.stop(20.0) == 0
    finally:
        env_server.kill()
        if model_server.poll() is None:
            model_server.kill()
            model_server.wait(10)


def test_a_second_sigterm_ends_a_long_drain_past_a_client_that_stopped_reading():
    # A drain of a minute, hurried by a second SIGTERM: the connection whose
    # answer is stuck must not hold the server.
    server = EnvServerProcess(WIDE, pings="-", drain=60.0)
    try:
        with FaultProxy("127.0.0.1", server.port) as proxy:
            stall_mid_answer(proxy, 1.0)
            server.proc.send_signal(signal.SIGTERM)
            time.sleep(1.0)  # draining now
            assert server.stop(20.0) == 0
    finally:
        server.kill()


def test_a_long_drain_ends_past_a_unix_client_that_stopped_reading(tmp_path):
    # Over a Unix socket, which has no kernel bound on a stuck write, a drain
    # of a minute still ends once the stalled peer has read nothing for the
    # ping interval and answer time.
    server = EnvServerProcess(WIDE, drain=60.0, address=f"unix://{tmp_path / 'drain.sock'}")
    try:
        with server.proxy() as proxy:
            stall_mid_answer(proxy, 0.2)
            assert server.stop(20.0) == 0
    finally:
        server.kill()


@pytest.fixture
def small_server():
    server = EnvServerProcess()
    yield server
    server.kill()


# (fault, what the stalled or broken call raises). A stall ends at the
# call's own deadline; a dropped or half-closed connection fails at once.
CLIENT_FAULTS = [
    ("stall", TimeoutError, r"timed out after 1\.000s"),
    ("stall_down", TimeoutError, r"timed out after 1\.000s"),
    ("rst", ConnectionError, None),
    ("fin", ConnectionError, None),
    ("half_close_up", ConnectionError, None),
]


def inject(proxy: FaultProxy, fault: str) -> None:
    if fault == "stall":
        proxy.stall()
    elif fault == "stall_down":
        proxy.stall("down")
    elif fault in ("rst", "fin"):
        proxy.drop(fault)
    elif fault == "half_close_up":
        proxy.half_close("up")
    else:
        raise ValueError(fault)


@pytest.fixture(params=list(ENDS))
def small_end(request):
    """A small server of each environment end."""
    server = EnvServerProcess(kind=request.param)
    yield server
    server.kill()


@pytest.mark.parametrize("fault,error,text", CLIENT_FAULTS)
def test_env_client_across_a_fault(small_end, fault, error, text):
    client_class, action, seeds = ENDS[small_end.kind]
    with small_end.proxy() as proxy:
        client = client_class(proxy.address, request_timeout_seconds=1.0)
        client.reset(seeds=seeds)
        client.step(action)
        inject(proxy, fault)
        with pytest.raises(error, match=text):
            client.step(action)
        if error is ConnectionError:
            # The Join stream is over: the client refuses from now on.
            with pytest.raises(ConnectionError, match="connection closed"):
                client.step(action)
        start = time.monotonic()
        try:
            client.close()  # a stalled close detaches; a broken one says so
        except ConnectionError as e:
            assert "connection closed" in str(e)
        assert time.monotonic() - start < 5.0
        proxy.resume()
    # The server gave the session back: a new client joins.
    join_fresh(small_end.address, limit=20.0, kind=small_end.kind)


@pytest.mark.parametrize("fault,error,text", CLIENT_FAULTS)
def test_model_client_across_a_fault(fault, error, text):
    proc = subprocess.Popen(
        [sys.executable, "-c", MODEL_SERVER, "2"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True
    )
    try:
        port = int(proc.stdout.readline())
        wait_listening(port)
        with FaultProxy("127.0.0.1", port) as proxy:
            client = t.PyModelClient(proxy.address, wide_contract(2), request_timeout_seconds=1.0)
            client.reset(0)
            client.predict([0.0, 0.0])
            inject(proxy, fault)
            with pytest.raises(error, match=text):
                client.predict([0.0, 0.0])
            if error is ConnectionError:
                with pytest.raises(ConnectionError, match="connection closed"):
                    client.predict([0.0, 0.0])
            proxy.resume()
        # Another client is served as before.
        other = t.PyModelClient(f"127.0.0.1:{port}", wide_contract(2), request_timeout_seconds=5.0)
        other.reset(0)
        assert len(other.predict([0.0, 0.0])) == 2
        other.close()
        assert stop_status(proc, 20.0) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)


def process_load(pid: int) -> tuple[int, int]:
    """(threads, open descriptors) of a process."""
    with open(f"/proc/{pid}/status") as f:
        threads = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
    return threads, len(os.listdir(f"/proc/{pid}/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
def test_repeated_faults_leave_no_threads_or_descriptors_behind(small_server):
    faults = ["rst", "fin", "half_close_up"]
    with FaultProxy("127.0.0.1", small_server.port) as proxy:

        def cycle(i: int) -> None:
            client = t.PyEnvClient(proxy.address, request_timeout_seconds=1.0)
            client.reset(seeds=[i])
            inject(proxy, faults[i % len(faults)])
            with pytest.raises(ConnectionError):
                client.step(0)
            del client
            proxy.resume()
            join_fresh(small_server.address, limit=20.0)

        for i in range(20):  # pools and caches fill up first
            cycle(i)
        before = process_load(small_server.proc.pid), process_load(os.getpid())
        for i in range(200):
            cycle(i)
        time.sleep(1.0)  # connections being torn down settle
        after = process_load(small_server.proc.pid), process_load(os.getpid())
    for (threads0, fds0), (threads1, fds1) in zip(before, after):
        assert threads1 <= threads0 + 2, (before, after)
        assert fds1 <= fds0 + 2, (before, after)
