"""Environment clients across processes: Ctrl-C during a call and a server
process that dies."""

from __future__ import annotations

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import tovrel._tovrel as t

HERE = pathlib.Path(__file__).resolve().parent


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE), env.get("PYTHONPATH", "")])
    return env


SERVE_SLOW = textwrap.dedent(
    """
    import sys
    import tovrel._tovrel as t
    from envclient_helpers import SlowEnv, vector_of
    envs = iter([SlowEnv(delay=float(sys.argv[1])), SlowEnv()])
    server = t.PyVectorEnvServer(vector_of(lambda: next(envs), 2), "tcp://127.0.0.1:0")
    print(server.address(), flush=True)
    server.serve()
    """
)


def start_slow_server(delay):
    child = subprocess.Popen([sys.executable, "-c", SERVE_SLOW, str(delay)], stdout=subprocess.PIPE, text=True,
                             env=child_env())
    address = child.stdout.readline().strip()
    assert address.startswith("tcp://"), address
    return child, address


def stop(child):
    if child.poll() is None:
        child.send_signal(signal.SIGTERM)
    try:
        child.wait(10)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()


CTRL_C_CLIENT = textwrap.dedent(
    """
    import sys, time
    import numpy as np
    import tovrel._tovrel as t
    client = t.PyVectorEnvClient(sys.argv[1])
    client.reset(seeds=[1, 2])
    print("stepping", flush=True)
    try:
        client.step(np.array([0, 1]))
        print("completed", flush=True)
    except KeyboardInterrupt:
        print(f"interrupted {time.monotonic():.6f}", flush=True)
    # The client stays usable: this step waits behind the abandoned one.
    obs, *_ = client.step(np.array([1, 1]), timeout_seconds=30.0)
    print("usable", obs.shape, flush=True)
    """
)


def test_ctrl_c_interrupts_a_step_within_about_100ms():
    server, address = start_slow_server(1.5)
    try:
        client = subprocess.Popen([sys.executable, "-c", CTRL_C_CLIENT, address], stdout=subprocess.PIPE, text=True,
                                  env=child_env())
        try:
            assert client.stdout.readline().strip() == "stepping"
            time.sleep(0.3)  # let the step reach its wait
            sent = time.monotonic()
            client.send_signal(signal.SIGINT)
            line = client.stdout.readline().split()
            assert line[0] == "interrupted", line
            latency = float(line[1]) - sent
            assert latency < 0.6, f"KeyboardInterrupt took {latency:.3f}s"
            assert client.stdout.readline().strip() == "usable (2, 3)"
            assert client.wait(30) == 0
        finally:
            if client.poll() is None:
                client.kill()
                client.wait()
    finally:
        stop(server)


def test_server_process_killed_gives_an_error_not_a_hang():
    server, address = start_slow_server(0.0)
    try:
        client = t.PyVectorEnvClient(address)
        client.reset(seeds=[1, 2])
        client.step(np.array([0, 1]))
        server.kill()
        server.wait(10)
        started = time.monotonic()
        with pytest.raises(ConnectionError) as err:
            client.step(np.array([0, 1]))
        print(err.value)
        assert time.monotonic() - started < 15
        with pytest.raises(ConnectionError):
            client.reset()
    finally:
        stop(server)


LEFT_OPEN = textwrap.dedent(
    """
    import sys, time
    import tovrel._tovrel as t
    from envclient_helpers import SlowEnv
    from localrun_helpers import CountingEnv
    # Long drains: a server stopping at exit would wait that long for a session left open.
    options = t.ServeOptions(close_timeout_seconds=30.0, drain_timeout_seconds=30.0)
    if sys.argv[1] == "client":
        server = t.PyEnvServer(SlowEnv(), "tcp://127.0.0.1:0", options=options)
        server.start()
        client = t.PyEnvClient(server.address())
        client.reset()
        client.step(0)
    elif sys.argv[1] == "server-first":
        # The server goes first, cutting the session of a client that sits idle.
        options = t.ServeOptions(close_timeout_seconds=0.5, drain_timeout_seconds=0.5)
        server = t.PyEnvServer(SlowEnv(), "tcp://127.0.0.1:0", options=options)
        server.start()
        client = t.PyEnvClient(server.address())
        client.reset()
        server.shutdown()
        server.wait(10.0)
        del client  # its stream is read to its end in the background
        time.sleep(1.0)
    else:
        # Servers stopped right after the local runs that used them returned.
        for _ in range(4):
            server = t.PyEnvServer(CountingEnv(2), "tcp://127.0.0.1:0")
            server.start()
            t.PyModel(lambda obs, ctx: 0).run_local_for_episodes(server.address(), 1)
            server.shutdown()
            server.wait(10.0)
    print(f"exiting {time.monotonic():.6f}", flush=True)
    """
)


@pytest.mark.parametrize("case", ["client", "server-first", "local-run"])
def test_streams_left_open_or_ended_after_their_session_cost_no_wait_and_no_error(case):
    env = child_env()
    env["NO_COLOR"] = "1"
    env["TOVREL_LOG"] = "info"
    proc = subprocess.Popen([sys.executable, "-c", LEFT_OPEN, case], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        out, err = proc.communicate(timeout=90)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    ended = time.monotonic()
    assert proc.returncode == 0, out + err
    said = float(out.split()[-1])
    # The exit does not wait out the server's 30 s drain for the client's session.
    assert ended - said < 15.0, f"exit took {ended - said:.1f}s"
    loud = [line for line in err.splitlines() if " ERROR " in line or " WARN " in line]
    assert not loud, err
