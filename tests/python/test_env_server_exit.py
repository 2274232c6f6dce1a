"""The end of a process whose environment call never returns: after serving,
the interpreter's exit waits for Python calls still running at most the
close time-out, SIGINT or SIGTERM ends that wait at once, and then the
process ends with status 1 after flushing Python's standard streams (what
an exit hook printed is kept) and
logging at WARN which call was still running. Each server runs in a child
process; a hanging call sleeps far longer than the waits the tests allow."""
import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from envhost_support import leaf
from small_env import script

pytest.importorskip("grpc_tools")

HANG = 120  # seconds a hanging call sleeps: the tests never wait that long
LIMIT = 30  # how long a test waits for the child to end

SCRIPT = script(
    """
    import atexit, os, sys, time
    import tovrel._tovrel as m
    from small_env import SmallEnv

    HANG = float(sys.argv[2])
    scenario = sys.argv[1]

    class Env(SmallEnv):
        def __init__(self, hang_close=False, hang_step=False):
            self.hang_close, self.hang_step = hang_close, hang_step
        def step(self, action):
            if self.hang_step:
                print("STEPPING", flush=True)
                time.sleep(HANG)
            return super().step(action)
        def close(self):
            if self.hang_close:
                print("CLOSING", flush=True)
                time.sleep(HANG)

    def options(close):
        return m.ServeOptions(close_timeout_seconds=close, drain_timeout_seconds=0.5)

    if scenario == "close":  # lane 1 of two hangs in close
        server = m.PyEnvServer([Env(), Env(hang_close=True)], options=options(1.0))
    elif scenario == "step":  # the only lane hangs in a client's step
        server = m.PyEnvServer(Env(hang_step=True), options=options(1.0))
    elif scenario == "background":  # closed at exit, under a long close time-out
        server = m.PyEnvServer(Env(hang_close=True), options=options(60.0))
        server.start()
        print("ADDRESS", server.address(), flush=True)
        sys.exit(0)
    elif scenario == "abandoned":  # serve() gives up on the close; another server sets 60 s
        server = m.PyEnvServer(Env(hang_close=True), options=options(1.0))
        idle = m.PyEnvServer(Env(), options=options(60.0))
    print("ADDRESS", server.address(), flush=True)
    # Runs before the servers' exit hook (registered first): only a flush
    # there gets this out.
    atexit.register(print, "AT EXIT", end="")
    try:
        server.serve()
    except RuntimeError as e:
        print("SERVE", e, flush=True)
    """
)


def start_child(scenario):
    env = dict(os.environ, NO_COLOR="1")
    env.pop("PYTHONUNBUFFERED", None)  # the child's stdout is buffered, as usual in a pipe
    proc = subprocess.Popen(
        [sys.executable, "-c", SCRIPT, scenario, str(HANG)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    line = proc.stdout.readline().split()
    assert line[:1] == ["ADDRESS"], proc.communicate(timeout=LIMIT)
    return proc, line[1]


def expect_line(proc, text):
    line = proc.stdout.readline()
    assert line.strip() == text


def finish(proc):
    """The child's remaining output once it ended; killed (and failing) when it
    outlives the limit. (Its few lines fit the pipes while it runs.)"""
    try:
        proc.wait(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        pytest.fail(f"the process did not end within {LIMIT} s; stderr:\n{proc.stderr.read()}")
    return proc.stdout.read(), proc.stderr.read()


def in_exit_wait(pid):
    """True while the child's exit waits with its signal handling armed."""
    try:
        tasks = list(pathlib.Path(f"/proc/{pid}/task").iterdir())
    except FileNotFoundError:
        return False
    for t in tasks:
        try:
            if (t / "comm").read_text().strip() == "tovrel-exit-sig":
                return True
        except OSError:
            pass
    return False


def wait_for(predicate, limit=LIMIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    pytest.fail("the condition was not reached in time")


def step_request(request_id):
    return {"request_id": request_id, "step": {"action": {"leaves": [leaf(np.array([0], np.int64))]}}}


@pytest.mark.parametrize(
    "scenario,call",
    [
        ("close", "call=close lane=1"),
        ("step", "call=step lane=0"),
    ],
)
def test_exit_bounded_by_close_timeout(client, scenario, call):
    """SIGINT stops serving; serve() gives up on the environment after the
    close time-out (1 s) and the exit waits at most that long again for the
    call still running, instead of until it returns."""
    proc, address = start_child(scenario)
    joined = False
    try:
        if scenario == "step":
            client.connect(address)
            client.join()
            joined = True
            assert "reset" in client.send("r1", reset={})
            # The answer never comes: the step hangs in the environment.
            assert "exception" in client.raw("send", request=step_request("s1"), timeout=0.01)
            expect_line(proc, "STEPPING")
        else:
            client.connect(address)
            assert client.call("handshake")["base"]["compatible"] is True
        proc.send_signal(signal.SIGINT)
        out, err = finish(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
        if joined:
            client.leave()
    assert proc.returncode == 1, err
    assert "SERVE close timed out after 1000ms" in out
    assert out.endswith("AT EXIT")
    warn = [line for line in err.splitlines() if "exiting with an environment call still running" in line]
    assert len(warn) == 1, err
    assert " WARN " in warn[0] and call in warn[0]


@pytest.mark.parametrize(
    "scenario,sig,name",
    [
        ("background", signal.SIGINT, "SIGINT"),
        ("abandoned", signal.SIGTERM, "SIGTERM"),
    ],
)
def test_signal_ends_exit_wait(client, scenario, sig, name):
    """With a close time-out of 60 s the exit would wait a minute for the
    hanging close; a signal during that wait ends the process at once, both
    while a background server's run closes its environment and while the
    exit waits for a close that serve() already gave up on."""
    proc, address = start_child(scenario)
    try:
        if scenario == "background":
            # The exit closes the environment: the wait with signals armed runs.
            expect_line(proc, "CLOSING")
        else:
            client.connect(address)
            assert client.call("handshake")["base"]["compatible"] is True
            proc.send_signal(signal.SIGINT)
            expect_line(proc, "CLOSING")
            expect_line(proc, "SERVE close timed out after 1000ms")
        wait_for(lambda: in_exit_wait(proc.pid))
        proc.send_signal(sig)
        out, err = finish(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 1, err
    assert f"{name} received while waiting for environment calls at exit; exiting now" in err
    warn = [line for line in err.splitlines() if "exiting with an environment call still running" in line]
    assert len(warn) == 1 and "call=close lane=0" in warn[0], err
    if scenario == "abandoned":
        assert out.endswith("AT EXIT")


DAEMON = script(
    """
    import sys, threading, time
    import numpy as np
    import tovrel._tovrel as m
    from small_env import SmallEnv as Env

    case, address = sys.argv[1], sys.argv[2]
    if case == "peer":  # the server the clients below step
        server = m.PyEnvServer([Env(), Env()] if address == "lanes" else Env())
        print(server.address(), flush=True)
        server.serve()
        sys.exit(0)
    if case in ("step", "step beside its server"):
        if case == "step beside its server":  # the exit stops it while the thread still steps
            server = m.PyEnvServer(Env())
            server.start()
            address = server.address()
        client = m.PyEnvClient(address)
        client.reset()
        def work():
            while True:
                client.step(0)
    elif case == "vector step":
        client = m.PyVectorEnvClient(address)
        client.reset()
        def work():
            while True:
                client.step(np.zeros(2, np.int64))
    else:
        server = m.PyEnvServer(Env())
        def work():
            getattr(server, case)()
    if case == "wait":  # started first: a wait() before start() is refused
        server.start()
    threading.Thread(target=work, daemon=True).start()
    time.sleep(0.5)
    print("EXITING", flush=True)
    """
)


@pytest.mark.parametrize("case", ["step", "step beside its server", "vector step", "serve", "wait"])
def test_the_interpreter_exits_cleanly_past_a_daemon_thread_in_a_call(case):
    """A daemon thread still in a client's step, or in a server's serve() or
    wait(), when the script ends: the exiting interpreter ends it as it takes
    the interpreter lock back, which must not abort the process. A thread
    that steps on while the exit lets go of the clients (and stops the
    client's server, in the same process) is parked as well: its next step
    failed with "not connected", printed as the thread's traceback."""
    server = subprocess.Popen([sys.executable, "-c", DAEMON, "peer", "lanes" if case == "vector step" else "one"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        address = server.stdout.readline().strip()
        proc = subprocess.run([sys.executable, "-c", DAEMON, case, address], capture_output=True, text=True,
                              timeout=LIMIT)
    finally:
        server.kill()
        server.wait()
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.splitlines() == ["EXITING"], proc.stdout + proc.stderr
    assert "Traceback" not in proc.stderr and "not connected" not in proc.stderr, proc.stderr
