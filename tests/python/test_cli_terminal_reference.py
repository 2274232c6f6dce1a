"""The command tool's entry, dispatcher and terminal output, and the terminal view, compared
with cli_terminal_reference.py: the colour rule on a real pseudo-terminal, the stream and status
of each parser outcome, and text from outside (the user's config.toml, a caller's source labels
and outcome, a peer's text in a log line) that must reach the terminal without controls."""

import json
import os
import pty
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import cli_terminal_reference as ref
import tovrel._tovrel as m
from cli_support import Capture, config_path, credentials_path, run

# ---- colour on a real terminal

# The child: run_cli on whatever stdout and stderr it was given; "version" writes the version
# block to the out stream, "profile use nobody" an error report to the err stream.
CHILD = "import sys; import tovrel._tovrel as m; sys.exit(m.run_cli(sys.argv[1:]))"

COLOUR_CASES = [
    # NO_COLOR, TERM (None: unset)
    (None, b"xterm-256color"),
    (b"", b"xterm-256color"),
    (b"1", b"xterm-256color"),
    (b"0", b"xterm-256color"),
    (b"\xff", b"xterm-256color"),
    (None, b"dumb"),
    (b"", b"dumb"),
    (None, b"DUMB"),
    (None, b"dumb "),
    (None, b"\xff"),
    (None, None),
]


def read_terminal(master, proc):
    """What the child writes on the pseudo-terminal `master` until it closes its side or exits
    (at most 30 s); closes `master`."""
    seen = b""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if not ready:
            if proc.poll() is not None:
                break
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the child's side is closed
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    return seen


def run_on_pty(home, args, no_color, term, tty_stream):
    """Runs the child with `tty_stream` ("out" or "err") on a pseudo-terminal and the other on a
    pipe; returns (status, bytes of the terminal, bytes of the pipe)."""
    env = {k: v for k, v in os.environb.items() if k not in (b"NO_COLOR", b"TERM")}
    env[b"HOME"] = os.fsencode(home)
    if no_color is not None:
        env[b"NO_COLOR"] = no_color
    if term is not None:
        env[b"TERM"] = term
    master, slave = pty.openpty()
    streams = {"stdout": slave, "stderr": subprocess.PIPE}
    if tty_stream == "err":
        streams = {"stdout": subprocess.PIPE, "stderr": slave}
    proc = subprocess.Popen([sys.executable, "-c", CHILD, *args], env=env, stdin=subprocess.DEVNULL, **streams)
    os.close(slave)
    seen = read_terminal(master, proc)
    piped = (proc.stderr if tty_stream == "out" else proc.stdout).read()
    return proc.wait(timeout=30), seen, piped


@pytest.mark.parametrize("no_color,term", COLOUR_CASES)
def test_colour_follows_the_terminal_no_color_and_term(home, no_color, term):
    status, tty, piped = run_on_pty(home, ["version"], no_color, term, "out")
    assert status == 0
    assert tty.replace(b"\r\n", b"\n").replace(b"\x1b[1m", b"").replace(b"\x1b[2m", b"").replace(
        b"\x1b[0m", b"").startswith(b"Tovrel CLI\n  Version       0.1.0-rc.10\n")
    assert (b"\x1b[" in tty) == ref.colour_on(True, no_color, term), tty
    status, tty, piped = run_on_pty(home, ["profile", "use", "nobody"], no_color, term, "err")
    assert (status, piped) == (1, b"")
    assert tty.startswith(b"\x1b[1;31mError:\x1b[0m " if ref.colour_on(True, no_color, term) else b"Error: "), tty
    # The stream that is not a terminal never gets colour, whatever the variables say.
    status, tty, piped = run_on_pty(home, ["profile", "use", "nobody"], no_color, term, "out")
    assert status == 1 and piped.startswith(b"Error: no profile named") and b"\x1b" not in piped


# ---- parser outcomes


@pytest.mark.parametrize(
    "args,kind",
    [
        (["--help"], "help"),
        (["-h"], "help"),
        (["help"], "help"),
        (["profile", "--help"], "help"),
        (["viewtest", "--help"], "help"),  # hidden, yet it has its help
        (["registry", "credential-helper", "--help"], "help"),
        (["--version"], "version"),
        ([], "usage"),
        (["nope"], "usage"),
        (["profile"], "usage"),
        (["profile", "list", "extra"], "usage"),
        (["--no-such-flag"], "usage"),
        (["version", "--json"], "usage"),
        (["\udcff"], "usage"),  # a word that was not UTF-8 on the command line
    ],
)
def test_parser_outcomes_go_to_their_stream_with_their_status(home, args, kind):
    status, stream = ref.PARSER_OUTCOMES[kind]
    r = run(args, out_tty=True, err_tty=True)
    text = r.out if stream == "out" else r.err
    other = r.err if stream == "out" else r.out
    assert (r.status, other) == (status, "")
    assert text.endswith("\n") and "\x1b" not in text and "Error:" not in text
    # The store is never loaded to answer the parser.
    assert not config_path(home).parent.exists()


# ---- several runs at once


def test_runs_from_several_threads_are_independent(home):
    # Each call builds its own runtime and streams; the interpreter lock is taken only around
    # each write, so threads interleave whole writes and every run ends with its own status.
    out, err = Capture(), Capture()
    statuses = []
    words = [["version"], ["nope"], ["profile", "use", "nobody"], ["--version"]] * 4

    def one(args):
        statuses.append((args[0], m.run_cli(args)))

    saved = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = out, err
    try:
        threads = [threading.Thread(target=one, args=(w,)) for w in words]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    finally:
        sys.stdout, sys.stderr = saved
    expected = {"version": 0, "nope": 2, "profile": 1, "--version": 0}
    assert sorted(statuses) == sorted((w[0], expected[w[0]]) for w in words)
    assert out.text.count("Tovrel CLI\n") == 4 and out.text.count("tovrel 0.1.0-rc.10\n") == 4
    assert err.text.count('Error: no profile named "nobody"') == 4


# ---- text from the user's config file


def write_config(home, text):
    p = config_path(home)
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_text(text)


def toml_string(text):
    """A TOML basic string of any text (every character beyond printable ASCII as \\u/\\U)."""
    out = []
    for ch in text:
        c = ord(ch)
        if ch in '"\\' or c < 0x20 or c >= 0x7F:
            out.append(f"\\u{c:04x}" if c <= 0xFFFF else f"\\U{c:08x}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def signed_in(home, mock, name):
    """A config whose default profile `name` is signed in to the mock."""
    write_config(
        home,
        f"default_profile = {toml_string(name)}\n"
        f"[profiles.{toml_string(name)}]\nplatform_url = {toml_string(mock.base)}\n",
    )
    creds = credentials_path(home)
    creds.parent.mkdir(parents=True, exist_ok=True)
    creds.write_text(json.dumps({name: {"access_token": mock.access, "refresh_token": mock.refresh}}))


NAME = "dev" + ref.HOSTILE


@pytest.mark.parametrize(
    "args,setup,shown",
    [
        # the table of profiles: names and platforms straight from the file
        (["profile", "list"], "plain", [NAME, "https://p" + ref.HOSTILE]),
        # a signed-out whoami: the profile, its platform and the sign-in hint
        (["whoami"], "signed-out", [NAME, "https://p" + ref.HOSTILE]),
        # a signed-in whoami against the mock
        (["whoami"], "signed-in", [NAME]),
        (["registry", "login"], "signed-in", [NAME]),
        (["login"], "signed-in", [NAME]),
    ],
)
def test_config_texts_reach_the_terminal_without_controls(home, mock, args, setup, shown):
    if setup == "signed-in":
        signed_in(home, mock, NAME)
    else:
        write_config(
            home,
            f"default_profile = {toml_string(NAME)}\n"
            f"[profiles.{toml_string(NAME)}]\nplatform_url = {toml_string('https://p' + ref.HOSTILE)}\n"
            "[profiles.other]\n",
        )
    r = run(args)
    assert r.status in (0, 1), r.err
    assert not ref.unsafe_in(r.out), (args, r.out)
    assert not ref.unsafe_in(r.err), (args, r.err)
    for text in shown:
        assert ref.terminal_safe(text) in r.out, (args, r.out)


def test_profile_list_keeps_its_columns_with_controls_in_names(home):
    # Each replaced control is one visible character, so the columns stay aligned.
    # (Raw, the name's ESC [ ... m counted as nothing and coloured the rest of the table.)
    write_config(home, f"[profiles.{toml_string(chr(0x1b) + '[31mlonger')}]\n[profiles.ab]\n")
    lines = run(["profile", "list"]).out.splitlines()
    assert lines[1:5] == [
        "   PROFILE      PLATFORM  STATUS      ",
        "─" * 38,
        "   \ufffd[31mlonger  —         ○ signed out",
        "   ab           —         ○ signed out",
    ]


# ---- the terminal view: the caller's source labels and outcome

VIEW_CHILD = textwrap.dedent(
    """
    import sys
    import tovrel._tovrel as m
    hostile = sys.argv[1]
    v = m.PyViewer(terminal=True, fps=1_000_000)
    v.set_sources(["front" + hostile, "wrist"], 0)
    v.feed_hud(3, 0.5, "done" + hostile)
    v.feed_frame(bytes(range(24)), 4, 2, 3)
    v.close()
    """
)


@pytest.mark.parametrize("term", [b"xterm-256color", b"xterm-kitty"])
def test_terminal_view_shows_caller_texts_without_controls(tmp_path, term):
    env = {k: v for k, v in os.environb.items()
           if k not in (b"TMUX", b"STY", b"TERM", b"TERM_PROGRAM", b"KITTY_WINDOW_ID")}
    env[b"TERM"] = term
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-c", VIEW_CHILD, ref.HOSTILE], env=env, stdin=slave, stdout=slave,
                            stderr=subprocess.PIPE)
    os.close(slave)
    seen = read_terminal(master, proc)
    assert proc.wait(timeout=30) == 0, proc.stderr.read()
    text = seen.decode()
    safe = ref.terminal_safe(ref.HOSTILE)
    assert f"\x1b[1m[front{safe}]\x1b[0m  wrist  " in text
    assert f"R +0.50  done{safe}\x1b[0m" in text
    # What the caller gave appears nowhere raw: no title, no cleared screen, no C1 or bidi control.
    for raw in ("\x1b]0;", "\x07", "\x1b[2J", "\u009b", "\u0085", "\u202e", "\u2066", "\x7f"):
        assert raw not in text, repr(raw)


# ---- a peer's text in a log line

LOG_CHILD = textwrap.dedent(
    """
    import sys
    import tovrel._tovrel as m
    m._testing.init_tracing("peer_text")
    m._testing.log_event("warn", "tovrel.peer", "peer said " + sys.argv[1])
    """
)


@pytest.mark.parametrize("text", [ref.HOSTILE, "caf\u00e9\u00a0\u2029ok", "\u0080\u009f\u202a\u2069"])
def test_log_lines_escape_every_terminal_control(text):
    env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "TOVREL_LOG")}
    env["NO_COLOR"] = "1"
    r = subprocess.run([sys.executable, "-c", LOG_CHILD, text], env=env, capture_output=True, timeout=60, check=True)
    # Split at line feeds only: str.splitlines also breaks at NEL (U+0085) and U+2029.
    lines = r.stderr.decode().split("\n")
    assert len(lines) == 2 and lines[1] == "", lines
    assert lines[0].endswith(" peer said " + ref.log_escaped(text)), lines[0]
    assert not ref.unsafe_in(lines[0], allowed="")


# ---- the viewer test and the out stream it never uses


class FlushFails:
    def write(self, text):
        raise AssertionError("the viewer test wrote to the out stream")

    def flush(self):
        raise OSError("flush of the out stream")


@pytest.mark.parametrize("stdout", [None, FlushFails()], ids=["closed", "failing"])
def test_viewtest_does_not_depend_on_the_out_stream(home, tmp_path, monkeypatch, stdout):
    # `tovrel viewtest >&-` leaves sys.stdout None: the command writes to the err stream only,
    # so its status is that of its own writes.
    monkeypatch.chdir(tmp_path)
    err = Capture()
    saved = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = stdout, err
    try:
        status = m.run_cli(["viewtest", "--frames", "0", "--no-frames"])
    finally:
        sys.stdout, sys.stderr = saved
    assert (status, err.text) == (
        0, "[viewtest] WARNING: terminal backend unavailable (stdout not a TTY?)\n[viewtest] done.\n")


def test_viewtest_names_the_port_its_page_is_served_on(home, tmp_path, monkeypatch):
    # --http 0 lets the system choose the port; a URL with port 0 would lead nowhere.
    monkeypatch.chdir(tmp_path)
    r = run(["viewtest", "--http", "0", "--frames", "0"])
    assert (r.status, r.out) == (0, "")
    line = r.err.splitlines()[0]
    port = int(line.split("http://localhost:")[1].split()[0])
    assert port > 0
    assert line == f"[viewtest] http viewer on http://localhost:{port}  (over SSH: ssh -L {port}:localhost:{port} …)"


def test_ctrl_c_stops_viewtest_without_a_terminal_view(home, tmp_path):
    # Without a terminal view no key reaches the viewer: at --fps 1 the run would go on for a
    # day. SIGINT ends it as it ends the other waiting commands: status 130, nothing reported.
    code = "import sys; from tovrel.__main__ import main; sys.argv[0] = 'tovrel'; sys.exit(main())"
    args = ["viewtest", "--http", "0", "--frames", "86400", "--fps", "1", "--no-frames"]
    proc = subprocess.Popen([sys.executable, "-c", code, *args], cwd=tmp_path, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=os.environ.copy())
    try:
        seen = b""
        deadline = time.monotonic() + 30
        while b"[viewtest] http viewer on" not in seen and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stderr], [], [], 0.1)
            if ready:
                chunk = os.read(proc.stderr.fileno(), 4096)
                assert chunk, seen
                seen += chunk
        assert b"[viewtest] http viewer on" in seen, seen
        proc.send_signal(signal.SIGINT)
        status = proc.wait(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    rest, out = proc.stderr.read(), proc.stdout.read()
    proc.stderr.close()
    proc.stdout.close()
    assert (status, out) == (130, b"")
    assert b"Error" not in seen + rest and b"Traceback" not in seen + rest and b"done." not in seen + rest
