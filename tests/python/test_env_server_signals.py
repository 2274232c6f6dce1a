"""A foreground serve() stopped by SIGINT or SIGTERM in a child process: the
log line of the signal, the environment closed once, a Unix socket file
removed, a normal return, and the replaced Python handlers put back; a second
signal ends a drain that a connected client would hold; serve() on a thread
other than the main one stops and lets the main thread see the signal too; a
server started with start() leaves the signals to Python, and Ctrl-C ends a
wait() for it."""
import os
import signal
import subprocess
import sys

import pytest

from small_env import script

pytest.importorskip("grpc_tools")

SCRIPT = script(
    """
    import os, signal, sys, time
    import tovrel._tovrel as m
    from small_env import SmallEnv

    class Env(SmallEnv):
        def close(self):
            print("CLOSED", flush=True)

    mode, address = sys.argv[1], sys.argv[2]
    options = m.ServeOptions(drain_timeout_seconds=float(sys.argv[3])) if len(sys.argv) > 3 else None
    server = m.PyEnvServer(Env(), address, options=options)
    print("ADDRESS", server.address(), flush=True)
    if mode.startswith("thread"):
        import threading
        thread = threading.Thread(target=lambda: print("SERVED", server.serve(), flush=True))
        thread.start()
        if mode == "thread-aimed":
            # On the test's word, SIGINT lands on the serving thread, as the kernel may choose.
            def aim():
                sys.stdin.readline()
                signal.pthread_kill(thread.ident, signal.SIGINT)
            threading.Thread(target=aim, daemon=True).start()
        try:
            if mode in ("thread-wait", "thread-aimed"):
                threading.Event().wait()
            else:
                sys.stdin.readline()  # a blocking read: only its EINTR lets Python act
            print("WAITED", flush=True)
        except KeyboardInterrupt:
            print("KEYBOARD", flush=True)
        thread.join()
    elif mode == "serve":
        result = server.serve()
        print("SERVED", result, flush=True)
        print("HANDLER", signal.getsignal(signal.SIGINT) is signal.default_int_handler, flush=True)
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)
        except KeyboardInterrupt:
            print("KEYBOARD", flush=True)
    elif mode.startswith("wait"):
        server.start()
        timeout = None if mode == "wait" else 60
        # Ctrl-C while the main thread waits for the background server.
        threading = __import__("threading")
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            print("WAITED", server.wait(timeout), flush=True)
        except KeyboardInterrupt:
            print("KEYBOARD", server.wait(0), flush=True)
        server.shutdown()
        print("STOPPED", server.wait(0), flush=True)
    else:
        server.start()
        try:
            sys.stdin.readline()  # the test sends SIGINT while this waits
        except KeyboardInterrupt:
            print("KEYBOARD", server.wait(0), flush=True)
        server.shutdown()
        print("STOPPED", server.wait(0), flush=True)
    """
)


def start_child(mode, address, *more):
    env = dict(os.environ, NO_COLOR="1")
    proc = subprocess.Popen(
        [sys.executable, "-c", SCRIPT, mode, address, *more],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    line = proc.stdout.readline().split()
    assert line[:1] == ["ADDRESS"], proc.communicate(timeout=30)
    return proc, line[1]


@pytest.mark.parametrize(
    "sig,line",
    [
        (signal.SIGINT, "shutdown requested via SIGINT"),
        (signal.SIGTERM, "shutdown requested via SIGTERM; stopping EnvServer"),
    ],
)
def test_serve_stops_on_signal(client, tmp_path, sig, line):
    sock = tmp_path / "env.sock"
    proc, address = start_child("serve", f"unix://{sock}")
    try:
        # A handshake answered means serve() runs and handles the signals.
        client.connect(address)
        assert client.call("handshake")["base"]["compatible"] is True
        assert sock.exists()
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0, err
    assert f"EnvService serving on unix://{sock}" in err
    assert f"{line} pid={proc.pid}" in err
    assert out.splitlines() == ["CLOSED", "SERVED None", "HANDLER True", "KEYBOARD"]
    assert not sock.exists()


@pytest.mark.parametrize("second", [signal.SIGTERM, signal.SIGINT], ids=["sigterm", "sigint"])
def test_a_second_signal_ends_a_drain_held_by_a_connected_client(tmp_path, second):
    # A client with its session open holds the drain for its whole time-out
    # (here far beyond the test's patience); the second signal was swallowed.
    import tovrel._tovrel as t

    sock = tmp_path / "env.sock"
    proc, address = start_child("serve", f"unix://{sock}", "600")
    try:
        client = t.PyEnvClient(address)
        client.reset()
        proc.send_signal(signal.SIGTERM)
        for line in proc.stderr:
            if "shutdown requested via SIGTERM" in line:
                break
        else:
            pytest.fail("serving never saw SIGTERM")
        proc.send_signal(second)
        out, err = proc.communicate(timeout=60)
        del client  # its session was cancelled: nothing to close
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    assert out.splitlines() == ["CLOSED", "SERVED None", "HANDLER True", "KEYBOARD"]
    assert "while stopping; cancelling the calls still open" in err
    assert not sock.exists()


@pytest.mark.parametrize("waits", ["wait", "read", "aimed"])
def test_serve_on_another_thread_stops_and_the_main_thread_is_interrupted(client, tmp_path, waits):
    # The server's handler took Ctrl-C for itself: the main thread, where
    # Python acts on signals, never saw it (and a read it was blocked in was
    # restarted). "aimed": the signal lands on another thread than the main
    # one (the kernel may hand it to any), where Python would note it while the
    # main thread stayed in its wait.
    sock = tmp_path / "env.sock"
    proc, address = start_child(f"thread-{waits}", f"unix://{sock}")
    try:
        client.connect(address)
        assert client.call("handshake")["base"]["compatible"] is True
        if waits == "aimed":
            proc.stdin.write("go\n")
            proc.stdin.flush()
        else:
            proc.send_signal(signal.SIGINT)
        proc.wait(timeout=30)  # stdin stays open: the read ends only on the interrupt
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    assert sorted(out.splitlines()) == ["CLOSED", "KEYBOARD", "SERVED None"], out + err
    assert f"shutdown requested via SIGINT pid={proc.pid}" in err
    assert not sock.exists()


def test_background_server_leaves_signals_to_python(client):
    proc, address = start_child("start", "127.0.0.1:0")
    try:
        client.connect(address)
        assert client.call("handshake")["base"]["compatible"] is True
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0, err
    assert out.splitlines() == ["KEYBOARD False", "CLOSED", "STOPPED True"]
    assert "shutdown requested" not in err


@pytest.mark.parametrize("mode", ["wait", "wait-with-timeout"])
def test_ctrl_c_ends_a_wait_for_a_background_server(mode):
    """wait() gives way to Ctrl-C as a blocking call of Python does; the server
    keeps running until it is shut down."""
    proc, _ = start_child(mode, "127.0.0.1:0")
    try:
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0, err
    assert out.splitlines() == ["KEYBOARD False", "CLOSED", "STOPPED True"]


def run_script(text, *args, timeout=30):
    """Runs `text` in a child interpreter: its exit status, stdout and stderr."""
    proc = subprocess.Popen([sys.executable, "-c", text, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, NO_COLOR="1"))
    try:
        out, err = proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return proc.returncode, out, err


HUNG_CALL_SCRIPT = script(
    """
    import os, signal, sys, threading
    import tovrel._tovrel as m
    from small_env import SmallEnv

    entered, release = threading.Event(), threading.Event()

    class Env(SmallEnv):
        def step(self, action):
            entered.set()
            release.wait(60)
            return super().step(action)

        def close(self):
            print("CLOSED", flush=True)

    # Time-outs far beyond the test's patience: only Ctrl-C ends the wait.
    options = m.ServeOptions(drain_timeout_seconds=600, close_timeout_seconds=600)
    server = m.PyEnvServer(Env(), options=options)
    server.start()
    client = m.PyEnvClient(server.address(), connect_timeout_seconds=30)
    client.reset()

    def step_then_leave():
        client.step(0)
        client.close()  # the session ends: the drain with it

    stepper = threading.Thread(target=step_then_leave)
    stepper.start()
    entered.wait(30)
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        server.shutdown()
        print("SHUTDOWN", flush=True)
    except KeyboardInterrupt:
        print("KEYBOARD", server.wait(0), flush=True)
    release.set()
    if sys.argv[1] == "again":
        print("SHUTDOWN", server.shutdown(), flush=True)
        print("STOPPED", server.wait(0), flush=True)
    stepper.join()
    """
)


@pytest.mark.parametrize("then", ["again", "exit"])
def test_ctrl_c_ends_a_shutdown_held_by_a_running_call(then):
    """shutdown() of a background server whose environment call hangs waited
    for the whole drain and close without giving way to Ctrl-C. It gives way
    now and leaves the server running: a second shutdown(), or the
    interpreter's exit, still drains it and closes the environment once."""
    status, out, err = run_script(HUNG_CALL_SCRIPT, then)
    assert status == 0, err
    expected = ["KEYBOARD False", "CLOSED"]
    if then == "again":
        expected += ["SHUTDOWN None", "STOPPED True"]
    assert out.splitlines() == expected, out + err


UNSERVED_CLOSE_SCRIPT = script(
    """
    import os, signal, threading
    import tovrel._tovrel as m
    from small_env import SmallEnv

    release = threading.Event()

    class Env(SmallEnv):
        def close(self):
            release.wait(60)
            print("CLOSED", flush=True)

    server = m.PyEnvServer(Env(), options=m.ServeOptions(close_timeout_seconds=600))
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        server.shutdown()
        print("SHUTDOWN", flush=True)
    except KeyboardInterrupt:
        print("KEYBOARD", server.wait(0), server.shutdown(), flush=True)
    release.set()
    """
)


def test_ctrl_c_ends_a_shutdown_held_by_a_slow_close_of_a_never_served_environment():
    """shutdown() of a server that never served waited for its environment's
    close for the whole close time-out without giving way to Ctrl-C. It gives
    way now; the close finishes in the background and the exit waits for it."""
    status, out, err = run_script(UNSERVED_CLOSE_SCRIPT)
    assert status == 0, err
    assert out.splitlines() == ["KEYBOARD True None", "CLOSED"], out + err
    assert "interrupted while the environment closes; it is left to finish in the background" in err


EXIT_SCRIPT = script(
    """
    import sys, time
    import tovrel._tovrel as m
    from small_env import SmallEnv

    class Env(SmallEnv):
        def close(self):
            time.sleep(float(sys.argv[1]))
            print("CLOSED", flush=True)

    running = m.PyEnvServer([Env(), Env()])
    running.start()
    never_served = m.PyEnvServer(Env())
    if len(sys.argv) > 2:
        # serve() on a daemon thread, with a client's session open.
        import threading
        threaded = m.PyEnvServer(Env(), "unix://" + sys.argv[2])
        threading.Thread(target=threaded.serve, daemon=True).start()
        client = m.PyEnvClient(threaded.address(), connect_timeout_seconds=30)
        client.reset()
    print("STARTED", flush=True)
    """
)


@pytest.mark.parametrize("close_sleep", ["0", "0.5"])
@pytest.mark.parametrize("threaded", [False, True], ids=["started", "and-serving-on-a-thread"])
def test_interpreter_exit_stops_background_servers(close_sleep, threaded, tmp_path):
    """A server still running when the interpreter exits is stopped (its
    lanes closed) before the interpreter finalises; the process ends cleanly.
    One serving on a daemon thread was only told to stop: its environment
    was never closed and its socket file was left behind."""
    sock = tmp_path / "env.sock"
    more = [str(sock)] if threaded else []
    proc = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, close_sleep, *more], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["STARTED"] + ["CLOSED"] * (3 if threaded else 2), proc.stderr
    assert "Fatal" not in proc.stderr and "terminate" not in proc.stderr
    assert not sock.exists()


FAILING_CLOSE_AT_EXIT_SCRIPT = script(
    """
    import sys
    import tovrel._tovrel as m
    from small_env import SmallEnv

    class Env(SmallEnv):
        def __init__(self, name, fails):
            self.name, self.fails = name, fails
        def close(self):
            print("CLOSED", self.name, flush=True)
            if self.fails:
                raise ValueError(f"{self.name} cannot close")

    servers = [m.PyEnvServer(Env(name, name != "fine")) for name in sys.argv[1:]]
    for server in servers:
        server.start()
    print("STARTED", flush=True)
    """
)


@pytest.mark.parametrize("names", [["first"], ["first", "fine", "second"]], ids=["one", "two-of-three"])
def test_a_background_close_that_fails_at_exit_is_reported(names):
    """The exit stops the servers still running in the background; a close
    that fails there is not lost: the exit hook raises it (each one on a line
    of its own), and Python shows it as it shows any exit hook's error, with
    the exit status unchanged."""
    code, out, err = run_script(FAILING_CLOSE_AT_EXIT_SCRIPT, *names)
    assert code == 0, err
    assert out.splitlines() == ["STARTED"] + [f"CLOSED {name}" for name in names], err
    assert "Exception ignored in atexit callback" in err, err
    failed = [name for name in names if name != "fine"]
    lines = err.splitlines()
    first = lines.index(f"RuntimeError: serve failed: [Internal] close failed: ValueError: {failed[0]} cannot close")
    assert lines[first + 1 : first + len(failed)] == [
        f"serve failed: [Internal] close failed: ValueError: {name} cannot close" for name in failed[1:]
    ], err



# Each message as the script spells it, which is also how the report shows it.
@pytest.mark.parametrize("message", ["cannot close", "cannot\\x00close", "a\\x1b[2Jb"], ids=["plain", "nul", "escape"])
def test_a_background_close_that_fails_when_the_server_is_dropped_is_reported(message):
    """Dropping a server stops its background run; a close that fails there
    is reported as Python reports an error in a finaliser, whole and written
    as the exit hook writes it, and the program goes on."""
    text = script(
        """
        import gc, sys
        import tovrel._tovrel as m
        from small_env import SmallEnv

        class Env(SmallEnv):
            def close(self):
                raise ValueError(sys.argv[1].encode().decode("unicode_escape"))

        server = m.PyEnvServer(Env())
        server.start()
        print("ADDRESS", server.address(), flush=True)
        del server
        gc.collect()
        print("DROPPED", flush=True)
        """
    )
    code, out, err = run_script(text, message)
    assert code == 0, err
    address = out.split()[1]
    assert out.splitlines()[1:] == ["DROPPED"], err
    assert f"Exception ignored in: '{address}'" in err, err
    assert f"RuntimeError: serve failed: [Internal] close failed: ValueError: {message}" in err.splitlines(), err


SLOW_CLOSE_SCRIPT = script(
    """
    import sys, time
    import tovrel._tovrel as m
    from small_env import SmallEnv

    class Env(SmallEnv):
        def close(self):
            print("CLOSING", flush=True)
            time.sleep(60)

    options = m.ServeOptions(drain_timeout_seconds=600, close_timeout_seconds=600)
    server = m.PyEnvServer(Env(), "unix://" + sys.argv[1], options=options)
    print("ADDRESS", server.address(), flush=True)
    print("SERVED", server.serve(), flush=True)
    """
)


@pytest.mark.parametrize("last", [signal.SIGINT, signal.SIGTERM], ids=["sigint", "sigterm"])
@pytest.mark.parametrize("drain", ["ended-on-its-own", "cut-short"])
def test_a_later_signal_stops_waiting_for_a_slow_close(client, tmp_path, drain, last):
    """With a long close time-out, an environment whose close hangs held
    serve() (and the process) for the whole time-out whatever signals came.
    A signal during the close now ends the wait; the close is left to finish
    in the background and the interpreter's exit does not wait for it."""
    import tovrel._tovrel as t

    sock = tmp_path / "env.sock"
    proc = subprocess.Popen([sys.executable, "-c", SLOW_CLOSE_SCRIPT, str(sock)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, NO_COLOR="1"))
    session = None
    try:
        assert proc.stdout.readline().split()[:1] == ["ADDRESS"]
        # A handshake answered means serve() runs and handles the signals.
        client.connect(f"unix://{sock}")
        assert client.call("handshake")["base"]["compatible"] is True
        if drain == "cut-short":
            # A client with its session open holds the drain.
            session = t.PyEnvClient(f"unix://{sock}")
            session.reset()
        proc.send_signal(signal.SIGINT)
        if drain == "cut-short":
            for line in proc.stderr:
                if "shutdown requested via SIGINT" in line:
                    break
            proc.send_signal(signal.SIGINT)  # ends the drain
        assert proc.stdout.readline() == "CLOSING\n"
        proc.send_signal(last)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        del session
    assert proc.returncode == 0, err
    assert out.splitlines() == ["SERVED None"], out + err
    assert "interrupted while the environment closes; it is left to finish in the background" in err


EARLY_SIGNAL_SCRIPT = script(
    """
    import ctypes, functools, operator, os, signal, sys, threading
    import tovrel._tovrel as m
    from small_env import SmallEnv, SmallGymEnv

    when, kind = sys.argv[1], sys.argv[2]

    class Env(SmallGymEnv):
        def close(self):
            print("CLOSED", flush=True)

    if kind == "vector":
        import gymnasium as gym
        server = m.PyVectorEnvServer(gym.vector.SyncVectorEnv([Env, Env]))
    else:
        server = m.PyEnvServer(Env())

    def state():
        try:
            return server.wait(0)
        except RuntimeError as e:
            return str(e)

    try:
        if when == "before":
            # SIGINT is noted by Python just before serve() begins, with no Python code in
            # between that would run its handler.
            sigint = functools.partial(getattr(ctypes.CDLL(None), "raise"), signal.SIGINT)
            list(map(operator.methodcaller("__call__"), [sigint, server.serve]))
        else:
            # SIGINT comes from another thread as soon as serve() lets go of the interpreter
            # lock, before it (or as it) watches the signals itself.
            go = threading.Event()
            threading.Thread(target=lambda: (go.wait(), os.kill(os.getpid(), signal.SIGINT))).start()
            go.set()
            server.serve()
        print("SERVED", state(), flush=True)
    except KeyboardInterrupt:
        print("KEYBOARD", state(), flush=True)
    server.shutdown()
    """
)


@pytest.mark.parametrize(
    "when, kind",
    [("before", "lanes"), ("before", "vector"), ("as-it-starts", "lanes"), ("as-it-starts", "vector")],
)
def test_a_sigint_noted_as_serve_begins_is_acted_on(when, kind):
    """A Ctrl-C that Python noted before serve() watched the signals itself
    is not left waiting: before the call did anything it raises
    KeyboardInterrupt with the server still ready (shutdown() then closes the
    environment); once the run has begun, serving stops at once, the
    environment is closed and the KeyboardInterrupt comes back (or, when the
    run's own watch took the signal, serve() returns as after any SIGINT)."""
    code, out, err = run_script(EARLY_SIGNAL_SCRIPT, when, kind, timeout=20)
    assert code == 0, err
    closed = ["CLOSED"] * (2 if kind == "vector" else 1)
    if when == "before":
        assert out.splitlines() == ["KEYBOARD wait() called before start()"] + closed, err
    else:
        assert out.splitlines() in (closed + ["KEYBOARD True"], closed + ["SERVED True"]), err


WATCHED_SCRIPT = script(
    """
    import signal, sys
    import tovrel._tovrel as m
    from small_env import SmallEnv

    class Env(SmallEnv):
        def close(self):
            print("CLOSED", flush=True)

    server = m.PyEnvServer(Env())
    m._testing.raise_when_next_watched(getattr(signal, sys.argv[1]))
    print("SERVED", server.serve(), flush=True)
    """
)


@pytest.mark.parametrize("name, line", [("SIGINT", "shutdown requested via SIGINT"),
                                        ("SIGTERM", "shutdown requested via SIGTERM; stopping EnvServer")])
def test_a_signal_the_moment_serve_watches_the_signals_stops_it(name, line):
    """A signal that came as soon as serve() had put its handlers in place, before it had
    made itself known to them, was taken and dropped: serving went on until the next one."""
    code, out, err = run_script(WATCHED_SCRIPT, name, timeout=20)
    assert code == 0, err
    assert out.splitlines() == ["CLOSED", "SERVED None"], out + err
    assert line in err
