"""The terminal view inside tmux: the half-block image read back with
capture-pane, the sources bar and HUD, keys, and the terminal restored on
close, on an exception, at exit and by a signal that ends the process."""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

import tovrel._tovrel
from viewer_tty_script import FRAME, WIDE_OUTCOME  # noqa: E402  (imports the extension too)

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")

SCRIPT = Path(__file__).with_name("viewer_tty_script.py")


class Pane:
    def __init__(self, tmp_path, mode):
        self.dir = tmp_path
        self.socket = f"tovrel-viewer-{uuid.uuid4().hex[:12]}"
        self.tmux = ["tmux", "-L", self.socket, "-f", "/dev/null"]
        # The shell stays (sleeping) so that the pane can be inspected afterwards.
        inner = (
            f"{sys.executable} {SCRIPT} {tmp_path} {mode}; echo $? > {tmp_path}/status; "
            f"stty -a > {tmp_path}/stty; exec sleep 120"
        )
        env = {k: v for k, v in os.environ.items() if k not in ("TMUX", "TMUX_PANE")}
        # The script's folder, then the path this test runs with: the pane runs the same
        # extension as the test (an installed one elsewhere would be tested otherwise).
        paths = [str(SCRIPT.parent), *filter(None, os.environ.get("PYTHONPATH", "").split(os.pathsep))]
        env["PYTHONPATH"] = os.pathsep.join(paths)
        subprocess.run(
            self.tmux + ["new-session", "-d", "-s", "v", "-x", "80", "-y", "24", "sh", "-c", inner],
            check=True, env=env,
        )

    def close(self):
        subprocess.run(self.tmux + ["kill-server"], capture_output=True)
        # tmux leaves the server's socket file behind in its folder.
        folder = os.path.join(os.environ.get("TMUX_TMPDIR") or "/tmp", f"tmux-{os.getuid()}")
        with contextlib.suppress(OSError):
            os.unlink(os.path.join(folder, self.socket))

    def capture(self, escapes=False):
        args = ["capture-pane", "-p", "-t", "v"] + (["-e"] if escapes else [])
        return subprocess.run(self.tmux + args, check=True, capture_output=True, text=True).stdout

    def display(self, fmt):
        return subprocess.run(
            self.tmux + ["display-message", "-p", "-t", "v", fmt], check=True, capture_output=True, text=True
        ).stdout.strip()

    def keys(self, *keys):
        subprocess.run(self.tmux + ["send-keys", "-t", "v", *keys], check=True)

    def file(self, name):
        p = self.dir / name
        return p.read_text() if p.exists() else None

    def ready(self):
        """Waits for the viewer to start; its warnings, after checking that the pane runs
        this test's extension."""
        warnings = self.until(lambda: self.file("ready"))
        assert self.file("module") == tovrel._tovrel.__file__
        return warnings

    def until(self, check, limit=15.0):
        """Polls `check` until it returns a true value (bounded)."""
        deadline = time.monotonic() + limit
        while True:
            value = check()
            if value or time.monotonic() > deadline:
                return value
            time.sleep(0.02)


@pytest.fixture
def pane_factory(tmp_path):
    panes = []

    def make(mode):
        p = Pane(tmp_path, mode)
        panes.append(p)
        return p

    yield make
    for p in panes:
        p.close()


SGR = re.compile(r"\x1b\[([0-9;]*)m")


def cells(line):
    """(char, fg, bg) for every character of a captured line, colours as RGB tuples."""
    out, fg, bg, pos = [], None, None, 0
    for match in SGR.finditer(line + "\x1b[m"):
        for ch in line[pos : match.start()]:
            out.append((ch, fg, bg))
        pos = match.end()
        params = [int(p) if p else 0 for p in match.group(1).split(";")] if match.group(1) else [0]
        i = 0
        while i < len(params):
            p = params[i]
            if p == 0:
                fg = bg = None
            elif p in (38, 48) and i + 4 < len(params) and params[i + 1] == 2:
                colour = tuple(params[i + 2 : i + 5])
                fg, bg = (colour, bg) if p == 38 else (fg, colour)
                i += 4
            elif p == 39:
                fg = None
            elif p == 49:
                bg = None
            i += 1
    return out


def expected_cells():
    rows = []
    for y in (0, 2):
        rows.append([("\u2580", tuple(int(c) for c in FRAME[y, x]), tuple(int(c) for c in FRAME[y + 1, x])) for x in range(4)])
    return rows


def image_rows(pane):
    lines = pane.capture(escapes=True).split("\n")
    return [cells(line)[:4] for line in lines[:2]]


def test_half_blocks_bar_hud_and_keys(pane_factory):
    pane = pane_factory("keys")
    assert pane.ready() == "[]"
    want = expected_cells()
    assert pane.until(lambda: image_rows(pane) == want), image_rows(pane)
    screen = pane.capture().split("\n")
    assert screen[2].strip() == ""  # nothing below the image
    assert screen[22].startswith("[front]  wrist   top     \u00b7  n skip ep")
    assert "\u00b7  n skip ep  \u00b7  q quit" in screen[22]
    assert screen[23].startswith("ep 1/3  step 7  |  model 0.0ms  env 0.0ms  0.0sps  |  R +1.50  running")
    # The alternate screen, the cursor hidden and line wrapping off.
    assert pane.display("#{alternate_on} #{cursor_flag} #{wrap_flag}") == "1 0 0"

    def events():
        return (pane.file("events") or "").split("\n")

    pane.keys("Right")
    assert pane.until(lambda: events()[-1:] == ["select wrist"]), events()
    pane.keys("Left")
    assert pane.until(lambda: events()[-1:] == ["select front"]), events()
    pane.keys("3")
    assert pane.until(lambda: events()[-1:] == ["select top"]), events()
    # A resize redraws the last frame with the current selection.
    subprocess.run(pane.tmux + ["resize-window", "-t", "v", "-x", "70", "-y", "20"], check=True)
    assert pane.until(lambda: pane.capture().split("\n")[18].startswith(" front   wrist  [top] ")), pane.capture()
    pane.keys("n")
    assert pane.until(lambda: events()[-1:] == ["skip"]), events()
    pane.keys("c")  # a plain c does nothing
    pane.keys("C-c")
    assert pane.until(lambda: pane.file("closed")) == "True"
    assert pane.file("caught") == ""  # the signal handlers of the view are gone with it
    assert events()[-2:] == ["skip", "quit"]
    assert pane.until(lambda: pane.file("stty"))
    assert pane.display("#{alternate_on} #{cursor_flag} #{wrap_flag}") == "0 1 1"
    assert "BEFORE" in pane.capture()
    assert {"icanon", "echo", "isig"} <= set(pane.file("stty").split())


def test_lines_wider_than_the_terminal_are_cut_not_wrapped(pane_factory):
    # A sources bar and a HUD line beyond 80 columns: wrapped, the bar ran into the HUD's
    # row and the HUD line on the last row scrolled the whole picture up.
    pane = pane_factory("wide")
    assert pane.ready() == "[]"
    want = expected_cells()
    assert pane.until(lambda: image_rows(pane) == want), pane.capture()
    screen = pane.capture().split("\n")
    labels = ["wrist", "top"] + [f"extra-camera-{i}" for i in range(8)]
    bar = "[front] " + "".join(f" {label}  " for label in labels) + "   \u00b7  n skip ep  \u00b7  q quit"
    hud = "ep 1/3  step 7  |  R +1.50  " + WIDE_OUTCOME
    # Cut at the edge: the last column takes each further character.
    assert (screen[22], screen[23]) == (bar[:79] + bar[-1], hud[:79] + hud[-1])
    assert pane.display("#{wrap_flag}") == "0"
    pane.keys("q")
    assert pane.until(lambda: pane.file("stty"))
    assert pane.display("#{alternate_on} #{cursor_flag} #{wrap_flag}") == "0 1 1"


def test_quit_keys(pane_factory):
    pane = pane_factory("keys")
    assert pane.ready() == "[]"
    pane.keys("q")
    assert pane.until(lambda: pane.file("closed")) == "True"
    assert (pane.file("events") or "").split("\n")[-1] == "quit"


@pytest.mark.parametrize("mode", ["raise", "exit", "exit-hung"])
def test_terminal_restored_on_exception_and_exit(pane_factory, mode):
    pane = pane_factory(mode)
    assert pane.ready() == "[]"
    assert pane.until(lambda: image_rows(pane) == expected_cells())
    assert pane.display("#{alternate_on} #{cursor_flag} #{wrap_flag}") == "1 0 0"
    (pane.dir / "go").write_text("")
    if mode == "raise":
        assert pane.until(lambda: pane.file("closed")) == "True"
    assert pane.until(lambda: pane.file("stty"))
    # exit-hung: the exit gave up on the close and ended the process with status 1 at
    # once, running no exit handler.
    assert pane.file("status").strip() == ("1" if mode == "exit-hung" else "0")
    assert pane.display("#{alternate_on} #{cursor_flag} #{wrap_flag}") == "0 1 1"
    assert {"icanon", "echo", "isig"} <= set(pane.file("stty").split())


def pid_of(pane):
    return int(pane.display("#{pane_pid}"))


def python_child(pane):
    """The pid of the script that the pane's shell runs."""
    shell = pid_of(pane)
    children = Path(f"/proc/{shell}/task/{shell}/children").read_text().split()
    assert len(children) == 1, children
    return int(children[0])


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT], ids=lambda s: s.name)
def test_terminal_restored_when_a_signal_ends_the_process(pane_factory, sig):
    # A signal left at its default disposition runs no exit hook: the view restores the
    # terminal itself, and the process still ends by that signal.
    pane = pane_factory("signal")
    assert pane.ready() == "[]"
    assert pane.until(lambda: image_rows(pane) == expected_cells())
    assert pane.display("#{alternate_on} #{cursor_flag} #{wrap_flag}") == "1 0 0"
    os.kill(python_child(pane), sig)
    assert pane.until(lambda: pane.file("stty"))
    assert pane.file("status").strip() == str(128 + sig)
    assert pane.file("closed") is None
    assert pane.display("#{alternate_on} #{cursor_flag} #{wrap_flag}") == "0 1 1"
    assert {"icanon", "echo", "isig"} <= set(pane.file("stty").split())


def test_a_python_signal_handler_keeps_working(pane_factory):
    # A handler set before the view stays in place: SIGTERM reaches it, and the process
    # goes on to close the view itself.
    pane = pane_factory("handler")
    assert pane.ready() == "[]"
    os.kill(python_child(pane), signal.SIGTERM)
    assert pane.until(lambda: pane.file("closed")) == "True"
    assert pane.until(lambda: pane.file("stty"))
    assert pane.file("status").strip() == "0"
    assert pane.file("caught") == "SIGTERM"  # Python's handler, not the view's
    assert pane.display("#{alternate_on} #{cursor_flag} #{wrap_flag}") == "0 1 1"


def test_a_signal_that_stops_a_server_on_another_thread_leaves_the_view_running(pane_factory):
    # serve() on a thread other than the main one passes SIGTERM on to the handler it
    # replaced, but not to the view's stand-in for the default: the server stops, the
    # process and its view go on.
    pane = pane_factory("serve-thread")
    assert pane.ready() == "[]"
    os.kill(python_child(pane), signal.SIGTERM)
    assert pane.until(lambda: pane.file("closed")) == "True"
    assert pane.file("served") is not None
    assert pane.until(lambda: pane.file("stty"))
    assert pane.file("status").strip() == "0"
    assert pane.display("#{alternate_on} #{cursor_flag} #{wrap_flag}") == "0 1 1"


def test_a_forked_child_that_exits_leaves_the_view_alone(pane_factory):
    # The child's exit handlers run, but the terminal is its parent's to restore.
    pane = pane_factory("fork")
    assert pane.ready() == "[]"
    assert pane.until(lambda: image_rows(pane) == expected_cells())
    assert pane.display("#{alternate_on} #{cursor_flag} #{wrap_flag}") == "1 0 0"
    pane.keys("Right")  # raw mode still: the key arrives at once
    assert pane.until(lambda: (pane.file("events") or "").split("\n")[-1:] == ["select wrist"])
    pane.keys("q")
    assert pane.until(lambda: pane.file("closed")) == "True"
    assert pane.until(lambda: pane.file("stty"))
    assert pane.display("#{alternate_on} #{cursor_flag} #{wrap_flag}") == "0 1 1"
