"""Ctrl-C during a local run whose model never returns, seen from outside: a
child process runs the model, the test sends SIGINT, then checks how the
process ends and what it logged. The first interrupt asks the run to wind
down and says so at WARN; a second one abandons the run. The process then
ends cleanly whatever the model's thread is doing: status 130 (death by
SIGINT, as Python ends on an unhandled KeyboardInterrupt) when the
interrupt is not caught, a normal exit within the servers' time-outs when
the script catches it, and a WARN naming the abandoned call either way."""

import signal
import subprocess
import sys
import threading

import pytest

from localrun_helpers import child_env, served
from small_env import script

LIMIT = 30  # seconds any one wait of a test may last

SCRIPT = script(
    """
    import sys, time
    import tovrel._tovrel as t
    from small_env import SmallGymEnv as Env

    address, hang, catch = sys.argv[1], sys.argv[2], sys.argv[3] == "catch"

    if address == "in-process":
        # The exit must not wait the close time-out for the model's call.
        server = t.PyEnvServer(Env(), options=t.ServeOptions(
            drain_timeout_seconds=0.5, close_timeout_seconds=600.0))
        server.start()
        address = server.address()
    elif address == "in-thread":
        # Served in the foreground of a thread of its own, which the
        # interpreter waits for at exit.
        import threading
        server = t.PyEnvServer(Env(), options=t.ServeOptions(drain_timeout_seconds=0.5))
        threading.Thread(target=server.serve).start()
        address = server.address()

    def predict(obs, ctx):
        print("predicting", flush=True)
        if hang == "busy":
            while True:
                pass
        elif hang == "sleep":
            time.sleep(1000)
        else:
            time.sleep(float(hang))
        return 0

    model = t.PyModel(predict)
    try:
        model.run_local_for_episodes(address, 1000)
    except KeyboardInterrupt:
        if not catch:
            raise
        print("caught", flush=True)
    """
)

HINT = "local run interrupted; waiting for it to wind down (interrupt again to stop waiting)"
AGAIN = "interrupted again while the local run winds down"
ABANDONED = "exiting with an abandoned model call still running"


class Child:
    """The child process, with its output read as it comes."""

    def __init__(self, address, hang, catch):
        env = dict(child_env(), NO_COLOR="1")
        self.proc = subprocess.Popen(
            [sys.executable, "-c", SCRIPT, address, hang, "catch" if catch else "raise"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.lines = {"out": [], "err": []}
        self.cv = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(name, stream), daemon=True)
                        for name, stream in (("out", self.proc.stdout), ("err", self.proc.stderr))]
        for r in self.readers:
            r.start()

    def _read(self, name, stream):
        for line in stream:
            with self.cv:
                self.lines[name].append(line.rstrip("\n"))
                self.cv.notify_all()

    def wait_for(self, name, text):
        with self.cv:
            if not self.cv.wait_for(lambda: any(text in line for line in self.lines[name]), LIMIT):
                pytest.fail(f"no {text!r} on std{name} within {LIMIT} s:\n{self.text()}")

    def finish(self):
        try:
            self.proc.wait(LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            pytest.fail(f"the process did not end within {LIMIT} s:\n{self.text()}")
        for r in self.readers:
            r.join(LIMIT)
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def text(self):
        return "\n".join(self.lines["out"] + self.lines["err"])

    def err_lines(self, text):
        return [line for line in self.lines["err"] if text in line]


def interrupt(child, times):
    """Sends SIGINT once the model is inside its call and again once the run
    has taken the first one."""
    child.wait_for("out", "predicting")
    child.proc.send_signal(signal.SIGINT)
    if times == 2:
        child.wait_for("err", HINT)
        child.proc.send_signal(signal.SIGINT)


def run(address, hang, catch, times):
    child = Child(address, hang, catch)
    try:
        interrupt(child, times)
        status = child.finish()
    finally:
        child.kill()
    return status, child


@pytest.mark.parametrize("hang", ["busy", "sleep"])
def test_second_ctrl_c_ends_the_process_with_status_130(hang):
    """A model stuck in a busy loop (or a long sleep) keeps its thread in the
    interpreter: after the second Ctrl-C the KeyboardInterrupt ends the
    script, and the process ends as Python does on it (SIGINT, 130 in a
    shell) instead of aborting while the interpreter finalises."""
    with served("lanes", 1, 5) as address:
        status, child = run(address, hang, catch=False, times=2)
    assert status == -signal.SIGINT, child.text()
    assert "Fatal Python error" not in child.text()
    assert "KeyboardInterrupt" in child.text()
    assert child.err_lines(AGAIN), child.text()
    warn = child.err_lines(ABANDONED)
    assert len(warn) == 1 and " WARN " in warn[0] and "call=predict_fn" in warn[0], child.text()


def test_a_caught_second_ctrl_c_lets_the_interpreter_exit():
    """The environment server runs in the same process and the script catches
    the KeyboardInterrupt and returns: the exit stops the server (drain 0.5 s)
    and does not wait its 600 s close time-out for the abandoned model call,
    which the WARN names; the status is the script's own."""
    status, child = run("in-process", "busy", catch=True, times=2)
    assert status == 0, child.text()
    assert child.lines["out"][-1] == "caught", child.text()
    assert "Fatal Python error" not in child.text()
    warn = child.err_lines(ABANDONED)
    assert len(warn) == 1 and " WARN " in warn[0] and "call=predict_fn" in warn[0], child.text()


def test_ctrl_c_ends_a_run_whose_environment_serves_on_a_thread_of_the_process():
    """The server serving on another thread took the Ctrl-C for itself: the
    run went on until the server had gone, then failed with a connection
    error. Now the run raises KeyboardInterrupt, the server stops too, and
    the process ends as Python does on the interrupt."""
    status, child = run("in-thread", "0.5", catch=False, times=1)
    assert status == -signal.SIGINT, child.text()
    assert "KeyboardInterrupt" in child.text()
    assert "ConnectionError" not in child.text()
    assert child.err_lines("shutdown requested via SIGINT"), child.text()


def test_the_first_ctrl_c_hint_is_a_warning():
    """The hint after the first Ctrl-C is logged at WARN, which the command
    tool shows; the run then winds down once the model's call returns."""
    with served("lanes", 1, 5) as address:
        status, child = run(address, "0.5", catch=True, times=1)
    assert status == 0, child.text()
    assert child.lines["out"][-1] == "caught", child.text()
    hint = child.err_lines(HINT)
    assert len(hint) == 1 and " WARN " in hint[0], child.text()
    assert not child.err_lines(ABANDONED), child.text()
