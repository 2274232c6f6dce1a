"""A client that stops answering gives its Join session back: the server pings
its clients and drops one that does not answer. The server and the client run
in processes of their own; the client is frozen with SIGSTOP while it holds
the session, and another client must then be able to join."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import tovrel._tovrel as t

SERVER = textwrap.dedent(
    """
    import sys
    import gymnasium as gym
    import tovrel._tovrel as t
    from tovrel._tovrel import _testing as T

    T.set_server_pings(500, 500)  # the server pings every 0.5 s, 0.5 s to answer
    server = t.PyEnvServer(gym.make("CartPole-v1"), "tcp://127.0.0.1:0")
    print(server.address(), flush=True)
    server.serve()
    """
)

CLIENT = textwrap.dedent(
    """
    import sys, time
    import tovrel._tovrel as t

    client = t.PyEnvClient(sys.argv[1])
    client.reset(seeds=[0])  # joins: the session is this client's now
    print("joined", flush=True)
    time.sleep(600)
    """
)

REFUSED = "only one client may be connected at a time"


def spawn(code, *args):
    return subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)


def end(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait(10)


@pytest.mark.skipif(not hasattr(signal, "SIGSTOP"), reason="needs SIGSTOP")
def test_a_stopped_client_gives_its_session_back():
    server = spawn(SERVER)
    holder = None
    try:
        address = server.stdout.readline().strip()
        assert address.startswith("tcp://"), address
        holder = spawn(CLIENT, address)
        assert holder.stdout.readline().strip() == "joined"

        # While the holder answers, a second client is refused.
        with pytest.raises(Exception, match=REFUSED):
            t.PyEnvClient(address).reset(seeds=[1])

        os.kill(holder.pid, signal.SIGSTOP)
        # The holder no longer answers the server's pings: its session ends
        # and a new client joins (waited for with a generous limit).
        limit = time.monotonic() + 30.0
        while True:
            try:
                t.PyEnvClient(address).reset(seeds=[2])
                break
            except Exception as e:  # noqa: BLE001 - refused until the session is freed
                if REFUSED not in str(e) or time.monotonic() > limit:
                    raise
                time.sleep(0.2)
    finally:
        if holder is not None:
            os.kill(holder.pid, signal.SIGKILL)
            end(holder)
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(15)
        except subprocess.TimeoutExpired:
            end(server)
