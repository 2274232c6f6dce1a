"""The command tool against a hostile platform on 127.0.0.1 (served by a thread of the test process).

Redirects that would carry tokens away, answers nested deep or without end, ids that are dot
segments, terminal controls in the platform's texts, Ctrl-C while the tool waits, and docker
configurations that must not be damaged.
"""

import json
import os
import select
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest

from cli_support import Capture, config_path, credentials_path, run, sign_in, stored, subprocess_run
from mock_platform import MockPlatform, Stream


@pytest.fixture
def other():
    m = MockPlatform()
    yield m
    m.close()


# ---------------------------------------------------------------- redirects


def test_tokens_never_follow_a_redirect_away(home, mock, other):
    leaves = f"it leaves {mock.base} with a request that carries credentials or decides where they go"
    cases = [
        # The refresh POST (the refresh token in its body) sent on to another origin by a 307.
        (("POST", "/oauth/token"), 307, other.base + "/oauth/token",
         f"refreshing session: refusing a redirect to {other.base}/oauth/token: {leaves}"),
        # ... or to plain http on a host that is not loopback.
        (("POST", "/oauth/token"), 308, "http://platform.invalid/oauth/token",
         "refreshing session: refusing a redirect to http://platform.invalid/oauth/token: "
         "plain http is followed only to a loopback host"),
        # /v1/info read from another origin would choose where the refresh token goes.
        (("GET", "/v1/info"), 302, other.base + "/v1/info",
         f"fetching sign-in configuration: refusing a redirect to {other.base}/v1/info: {leaves}"),
    ]
    sign_in(home, mock)
    before = credentials_path(home).read_bytes()
    for route, status, target, message in cases:
        saved = mock.routes[route]
        mock.routes[route] = lambda req, status=status, target=target: (status, "", {"Location": target})
        r = run(["token"])
        mock.routes[route] = saved
        assert (r.status, r.out) == (1, ""), target
        assert r.err == f"Error: {message}\n"
        assert other.requests == []
        assert credentials_path(home).read_bytes() == before
    # Within the platform's origin a redirect is still followed.
    mock.routes[("GET", "/v1/moved-info")] = mock.info
    mock.routes[("GET", "/v1/info")] = lambda req: (308, "", {"Location": "/v1/moved-info"})
    r = run(["token"])
    assert (r.status, r.out) == (0, "at-1\n"), r.err
    assert stored(home)["default"] == {"access_token": "at-1", "refresh_token": "rt-1"}


def test_tokens_never_go_to_the_platform_a_command_loaded_after_a_sign_in_elsewhere(home, mock, other):
    # whoami loads config.toml (platform A), and its /v1/me call at A takes a while; meanwhile
    # the profile signs in to platform B. The refresh that follows read the tokens stored now
    # (B's) and sent B's refresh token to A's token endpoint.
    sign_in(home, mock)
    other_tokens = {"access_token": "at-other", "refresh_token": "rt-other"}

    def me_while_signing_in_elsewhere(req):
        text = config_path(home).read_text().replace(mock.base, other.base)
        config_path(home).write_text(text)
        credentials_path(home).write_text(json.dumps({"default": other_tokens}))
        return 401, {"error": {"message": "token expired"}}

    mock.routes[("GET", "/v1/me")] = me_while_signing_in_elsewhere
    r = run(["whoami"])
    assert r.status == 1
    assert "rt-other" not in "".join(req.body for req in mock.requests)
    assert [(q.method, q.path) for q in mock.requests] == [("GET", "/v1/me")]
    assert "profile \"default\" was signed in to another platform or removed while this command ran; run it again" in r.out
    assert stored(home)["default"] == other_tokens


# ---------------------------------------------------------------- answers the tool refuses


def test_deeply_nested_answers_are_refused(home, mock):
    # In a child process: before the limit such an answer ended the whole interpreter.
    sign_in(home, mock)
    deep = "[" * 100_000 + "]" * 100_000  # 200 KB
    mock.routes[("GET", "/v1/evaluations/deep")] = lambda req: (200, deep)
    mock.routes[("GET", "/v1/evaluations/fine")] = lambda req: (200, "[" * 127 + "]" * 127)
    limit = "recursion limit exceeded: more than 127 nested arrays and objects"
    p = subprocess_run(["eval", "get", "deep"])
    assert (p.returncode, p.stdout) == (1, ""), p.stderr
    assert p.stderr == f"Error: parsing GET /v1/evaluations/deep response: {limit}\n"
    p = subprocess_run(["eval", "get", "fine"])
    assert p.returncode == 0, p.stderr
    assert json.loads(p.stdout) == json.loads("[" * 127 + "]" * 127)
    # The records of the sign-in conversation read through the same reader.
    mock.routes[("GET", "/v1/info")] = lambda req: (200, '{"auth": ' + deep + "}")
    p = subprocess_run(["token"])
    assert (p.returncode, p.stdout) == (1, "")
    assert p.stderr == f"Error: parsing fetching sign-in configuration response: {limit}\n"


def test_endless_answers_are_refused_as_they_arrive(home, mock):
    sign_in(home, mock)
    chunk = b" " * (1 << 20)
    streams = []

    def endless(req):
        # At most 512 MiB; the tool is expected to hang up long before.
        streams.append(Stream(chunk for _ in range(512)))
        return 200, streams[-1]

    mock.routes[("GET", "/v1/evaluations/huge")] = endless
    p = subprocess_run(["eval", "get", "huge"])
    assert (p.returncode, p.stdout) == (1, "")
    assert p.stderr == "Error: GET /v1/evaluations/huge: refusing an answer larger than 64 MiB\n"
    deadline = time.monotonic() + 30
    while not streams[0].hung_up and time.monotonic() < deadline:
        time.sleep(0.05)
    assert streams[0].hung_up  # the tool stopped reading; the rest was never sent
    # Error answers are bounded the same way.
    before = stored(home)
    mock.routes[("POST", "/oauth/token")] = lambda req: (500, Stream(chunk for _ in range(512)))
    p = subprocess_run(["token"])
    assert (p.returncode, p.stdout) == (1, "")
    assert p.stderr == "Error: refreshing session: refusing an answer larger than 64 MiB\n"
    assert stored(home) == before


@pytest.mark.parametrize("command", ["get", "wait", "cancel"])
def test_evaluation_ids_never_change_the_path(home, mock, command):
    sign_in(home, mock)
    for evaluation in ["", ".", ".."]:
        r = run(["eval", command, evaluation])
        assert (r.status, r.out) == (1, "")
        assert r.err == f'Error: invalid evaluation id "{evaluation}": an id cannot be empty, "." or ".."\n'
    assert mock.requests == []  # refused before the session refresh
    # Dots inside an id stay one segment.
    mock.evaluation_statuses = [{"status": "completed"}]
    r = run(["eval", command, "..."])
    assert r.status == 0, r.err
    assert mock.requests[-1].path.startswith("/v1/evaluations/...")


# ---------------------------------------------------------------- terminal controls

# Characters that drive a terminal or reorder what it shows: C0 and C1 controls, DEL, the
# bidirectional embeddings, overrides and isolates.
UNSAFE = {chr(c) for c in [*range(0x20), *range(0x7F, 0xA0), *range(0x202A, 0x202F), *range(0x2066, 0x206A)]}
HOSTILE = "a\u009b31mb\u202ec\u2066d\x7fe\x1b[2Jf\u0085g"


def test_platform_texts_reach_the_terminal_without_controls(home, mock, tmp_path):
    sign_in(home, mock)
    evaluation = {"id": "eval_1", "status": HOSTILE, "name": HOSTILE, "warnings": [HOSTILE],
                  "progress": {"completedEpisodes": HOSTILE, "totalEpisodes": 1}}
    listing = {"items": [evaluation], "nextCursor": None}
    preview = {"workloads": [], "estimates": {"note": HOSTILE}, "warnings": [HOSTILE]}
    mock.evaluation_statuses = [evaluation]
    mock.routes[("POST", "/v1/evaluations")] = lambda req: (201, evaluation)
    mock.routes[("GET", "/v1/evaluations")] = lambda req: (200, listing)
    mock.routes[("POST", "/v1/evaluation-previews")] = lambda req: (200, preview)
    mock.routes[("POST", "/v1/evaluations/eval_1/cancellations")] = lambda req: (202, {"status": HOSTILE})
    request = tmp_path / "request.json"
    request.write_text("{}")
    cases = [
        # command, the JSON it prints (None: text lines)
        (["eval", "get", "eval_1"], evaluation),
        (["eval", "submit", "--json", str(request)], evaluation),
        (["eval", "submit", "--preview", "--json", str(request)], preview),
        (["eval", "list", "--json"], listing),
        (["eval", "list"], None),
        (["eval", "submit", str(request)], None),
        (["eval", "submit", "--preview", str(request)], None),
        (["eval", "cancel", "eval_1"], None),
    ]
    for args, printed in cases:
        r = run(args)  # not a terminal: no colour codes of the tool's own either
        assert r.status == 0, (args, r.err)
        assert not set(r.out.replace("\n", "")) & UNSAFE, (args, r.out)
        if printed is not None:
            assert json.loads(r.out) == printed, args
            assert "\\u009b" in r.out and "\\u202e" in r.out
        else:
            assert "\ufffd" in r.out, args


# ---------------------------------------------------------------- Ctrl-C

RUN_CLI = """
import sys
from tovrel import _tovrel
try:
    _tovrel.run_cli(sys.argv[1:])
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
    sys.exit(42)
"""
CONSOLE = "import sys; from tovrel.__main__ import main; sys.argv[0] = 'tovrel'; sys.exit(main())"


def read_until(proc, marker, timeout=30):
    """Reads the child's output until `marker` shows up (bounded)."""
    seen = b""
    deadline = time.monotonic() + timeout
    while marker not in seen:
        left = deadline - time.monotonic()
        assert left > 0, seen
        ready, _, _ = select.select([proc.stdout], [], [], left)
        if ready:
            data = os.read(proc.stdout.fileno(), 4096)
            assert data, seen  # the child ended before waiting
            seen += data
    return seen


@pytest.mark.parametrize("entry", ["console", "run_cli"])
@pytest.mark.parametrize("command", ["login", "eval wait"])
def test_ctrl_c_stops_a_waiting_command(home, mock, entry, command):
    sign_in(home, mock)
    token = mock.routes[("POST", "/oauth/token")]

    def pending(req):  # the device code is never approved; refreshes work
        if dict(req.form).get("grant_type") == "refresh_token":
            return token(req)
        return 400, {"error": "authorization_pending"}

    mock.routes[("POST", "/oauth/token")] = pending
    mock.evaluation_statuses = [{"status": "running"}]  # never finishes
    args, marker = {
        "login": (["login", "--platform", mock.base], b"Waiting for approval"),
        "eval wait": (["eval", "wait", "eval_1"], b"running  null/null episodes"),
    }[command]
    code = CONSOLE if entry == "console" else RUN_CLI
    proc = subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=os.environ.copy())
    try:
        out = read_until(proc, marker)
        time.sleep(0.3)  # well into the pause between polls
        # What is stored while it waits (eval wait has refreshed the session by now) stays.
        before = credentials_path(home).read_bytes(), config_path(home).read_bytes()
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        status = proc.wait(timeout=10)
        stopped = time.monotonic() - sent
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    rest, err = proc.stdout.read(), proc.stderr.read()
    proc.stdout.close()
    proc.stderr.close()
    if entry == "console":
        assert status == 130, err
        assert err == b""  # no traceback, no "Error:"
    else:
        assert status == 42, err
        assert (out + rest).endswith(b"KeyboardInterrupt\n")
    assert stopped < 2.0  # prompt: the next 10-second poll or sign-in request is not awaited
    assert (credentials_path(home).read_bytes(), config_path(home).read_bytes()) == before


@pytest.mark.parametrize("args, where, method", [
    *[(args, where, method) for args, where in [(["version"], "stdout"), (["--help"], "stdout"), (["bogus"], "stderr")]
      for method in ("write", "flush")],
    (["viewtest", "--frames", "0"], "stderr", "write"),  # (it writes lines, which need no flush)
])
def test_ctrl_c_inside_a_write_stops_the_run(home, tmp_path, monkeypatch, args, where, method):
    """Ctrl-C whose handler runs inside a stream's write or flush (Python runs handlers between
    the bytecodes of the stream's own methods: a Ctrl-C just after a line went out) stops the
    run as Ctrl-C anywhere else does: KeyboardInterrupt out of run_cli, no "Error:" report. It
    was reported as a failed write, "Error: KeyboardInterrupt: ", status 1."""

    class Interrupted(Capture):
        def write(self, text):
            if method == "write":
                raise KeyboardInterrupt
            return super().write(text)

        def flush(self):
            if method == "flush":
                raise KeyboardInterrupt

    monkeypatch.chdir(tmp_path)  # viewtest leaves its warnings in the working folder
    other = Capture()
    streams = {"stdout": Interrupted(), "stderr": other} if where == "stdout" else \
        {"stdout": other, "stderr": Interrupted()}
    with pytest.raises(KeyboardInterrupt):
        run(args, **streams)
    assert other.text == ""


def opened_by(pid, path, timeout=30, or_opening=False):
    """Waits (bounded) until the process `pid` holds `path` open (or, with `or_opening`, until
    one of its threads waits in the open of a FIFO for a writer)."""
    deadline = time.monotonic() + timeout
    while True:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == str(path):
                    return
            except OSError:
                pass
        if or_opening:
            for task in os.listdir(f"/proc/{pid}/task"):
                try:
                    with open(f"/proc/{pid}/task/{task}/wchan") as wchan:
                        if wchan.read() == "wait_for_partner":
                            return
                except OSError:
                    pass
        assert time.monotonic() < deadline, f"{path} never opened"
        time.sleep(0.02)


def interrupted_while_reading(args, path, first_bytes=None, or_opening=False):
    """Runs the console entry with `args` until it reads `path` (with `first_bytes`, a writer
    that writes them and stays), sends Ctrl-C and gives (status, stdout, stderr)."""
    writer = None
    proc = subprocess.Popen([sys.executable, "-c", CONSOLE, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=os.environ.copy())
    try:
        opened_by(proc.pid, path, or_opening=or_opening)
        if first_bytes is not None:
            writer = os.open(path, os.O_WRONLY)
            os.write(writer, first_bytes)
        proc.send_signal(signal.SIGINT)
        status = proc.wait(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if writer is not None:
            os.close(writer)
    out, err = proc.stdout.read(), proc.stderr.read()
    proc.stdout.close()
    proc.stderr.close()
    return status, out, err


@pytest.mark.parametrize("source", ["fifo without a writer", "fifo whose writer stays", "/dev/zero"])
def test_ctrl_c_stops_reading_a_request_that_never_ends(home, tmp_path, source):
    """eval submit reads its request file before anything else: a FIFO that no one writes
    (or whose writer never closes it) waits without end, and /dev/zero never ends. Ctrl-C
    ends either read like any other wait: status 130, no report, nothing sent."""
    if source == "/dev/zero":
        path = "/dev/zero"
    else:
        path = tmp_path / "request.fifo"
        os.mkfifo(path)
    first = b'{"name": ' if source == "fifo whose writer stays" else None
    assert interrupted_while_reading(["eval", "submit", str(path)], path, first) == (130, b"", b"")


@pytest.mark.parametrize("which", ["config.toml", "credentials.json"])
@pytest.mark.parametrize("writer_stays", [False, True], ids=["no writer", "a writer that stays"])
def test_ctrl_c_stops_reading_a_config_file_that_never_ends(home, writer_stays, which):
    """Every command but the viewer test reads config.toml first, and profile list reads
    credentials.json for each profile: made a FIFO that no one writes, or whose writer never
    closes it, the read waits without end. Ctrl-C ends it as any other wait: status 130,
    nothing on either stream (it printed "Interrupted system call", or kept waiting; the
    credential file's read did not hear Ctrl-C at all)."""
    if which == "credentials.json":
        config_path(home).parent.mkdir(parents=True)
        config_path(home).write_text("[profiles.a]\n")
    path = config_path(home) if which == "config.toml" else credentials_path(home)
    path.parent.mkdir(parents=True, exist_ok=True)
    os.mkfifo(path)
    first = b"[profiles." if writer_stays else None
    got = interrupted_while_reading(["profile", "list"], path, first, or_opening=True)
    assert got == (130, b"", b"")


@pytest.mark.parametrize("source", ["fifo", "pipe"])
def test_a_request_from_a_fifo_or_a_pipe_is_read_whole(home, mock, tmp_path, source):
    """A FIFO written after the tool opened it, and a pipe path (`<(...)`, /dev/fd/N), give
    the request once their writer is done; it is posted as read."""
    sign_in(home, mock)
    request = {"name": "from a " + source, "episodes": 3}
    if source == "fifo":
        path = tmp_path / "request.fifo"
        os.mkfifo(path)

        def write():
            with open(path, "w") as f:  # waits for the tool to open it
                json.dump(request, f)

        writer = threading.Thread(target=write, daemon=True)
        writer.start()
        r = run(["eval", "submit", "--preview", "--json", str(path)])
        writer.join(timeout=30)
    else:
        read, write = os.pipe()
        os.write(write, json.dumps(request).encode())
        os.close(write)
        try:
            r = run(["eval", "submit", "--preview", "--json", f"/dev/fd/{read}"])
        finally:
            os.close(read)
    assert r.status == 0, r.err
    posted = [q for q in mock.requests if q.path == "/v1/evaluation-previews"]
    assert [json.loads(q.body) for q in posted] == [request]


@pytest.mark.parametrize("unbuffered", [False, True], ids=["buffered", "PYTHONUNBUFFERED"])
@pytest.mark.parametrize("args, said", [
    # The parser's own message (a requested help text) cannot be delivered: run_cli raises.
    (["--help"], "tovrel: BrokenPipeError: [Errno 32] Broken pipe\n"),
    # A command's output cannot be delivered: the tool reports it as the command's error.
    (["version"], "Error: BrokenPipeError: [Errno 32] Broken pipe\n"),
])
def test_an_output_whose_reader_is_gone_is_one_line(home, args, said, unbuffered):
    """`tovrel --help | true`: the reader of the output is gone before the first write. The
    console entry says so in one line with status 1, never with a traceback. With Python's
    standard output buffered (as a user's shell runs it) what the buffer still held failed
    again at the exit: a second report and status 120."""
    read, write = os.pipe()
    os.close(read)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    if unbuffered:
        env["PYTHONUNBUFFERED"] = "1"
    try:
        proc = subprocess.run([sys.executable, "-c", CONSOLE, *args], stdout=write, stderr=subprocess.PIPE,
                              env=env, timeout=60)
    finally:
        os.close(write)
    assert (proc.returncode, proc.stderr.decode()) == (1, said)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("entry, args", [("main", ["version"]), ("main", ["profile", "list"]),
                                         ("docker_credential_helper", ["list"])])
def test_an_output_that_takes_nothing_is_one_line(home, entry, args):
    """`tovrel version > /dev/full`, Python's standard output buffered: one report, status 1."""
    code = f"import sys; from tovrel.__main__ import {entry}; sys.exit({entry}())"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    with open("/dev/full", "w") as full:
        proc = subprocess.run([sys.executable, "-c", code, *args], stdout=full, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, env=env, timeout=60, text=True)
    assert (proc.returncode, proc.stderr) == (1, "Error: OSError: [Errno 28] No space left on device\n")


@pytest.mark.parametrize("args, said", [
    (["eval", "submit", "-"], "Error: parsing - as JSON: EOF while parsing a value at line 1 column 0\n"),
    (["registry", "credential-helper", "get"], ""),
])
def test_a_command_started_without_standard_input_reads_nothing(home, args, said):
    """`... <&-`: the extension's own descriptors must not stand in for standard input (one
    of them took its number, and the read waited on it for ever). The command reads an empty
    input and answers as it does to one."""
    proc = subprocess.run([sys.executable, "-c", CONSOLE, *args], capture_output=True, env=os.environ.copy(),
                          timeout=60, preexec_fn=lambda: os.close(0))
    assert (proc.returncode, proc.stderr.decode()) == (1, said)


def test_a_usage_error_without_a_standard_error_stays_off_the_output(home):
    """`tovrel nope 2>&-`: the parser's message has nowhere to go; nothing of it (nor of
    its failure) lands on the standard output."""
    proc = subprocess.run([sys.executable, "-c", CONSOLE, "nope"], stdout=subprocess.PIPE, env=os.environ.copy(),
                          timeout=60, preexec_fn=lambda: os.close(2))
    assert (proc.returncode, proc.stdout) == (1, b"")


# ---------------------------------------------------------------- docker's config.json


def test_registry_login_writes_through_a_symlinked_docker_config(home, mock, tmp_path):
    sign_in(home, mock)
    dotfiles = tmp_path / "dotfiles"
    dotfiles.mkdir()
    target = dotfiles / "docker.json"
    target.write_text('{"auths": {"x": {}}}')
    target.chmod(0o640)
    link = tmp_path / "docker" / "config.json"
    link.parent.mkdir()
    link.symlink_to("../dotfiles/docker.json")
    r = run(["registry", "login"])
    assert r.status == 0, r.err
    assert link.is_symlink() and os.readlink(link) == "../dotfiles/docker.json"
    assert json.loads(target.read_text()) == {"auths": {"x": {}}, "credHelpers": {"registry.example:5000": "tovrel"}}
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert sorted(p.name for p in dotfiles.iterdir()) == ["docker.json"]
    assert sorted(p.name for p in link.parent.iterdir()) == ["config.json"]


def test_registry_login_never_takes_over_another_helpers_entry(home, mock, tmp_path):
    sign_in(home, mock)
    mock.routes[("GET", "/v1/registry/info")] = lambda req: (200, {"host": "GCR.io"})
    docker = tmp_path / "docker" / "config.json"
    docker.parent.mkdir()
    text = '{"credHelpers": {"gcr.io": "gcloud"}}'
    docker.write_text(text)
    r = run(["registry", "login"])
    assert r.status == 1
    assert r.err == (f'Error: docker config {docker} already names the credential helper "gcloud" for "gcr.io"; '
                     'refusing to replace it. To let tovrel serve that registry, remove the entry "gcr.io" from '
                     f'"credHelpers" in {docker} and run the command again\n')
    assert docker.read_text() == text
    # Once the user removed the entry, the login goes through.
    docker.write_text('{"credHelpers": {}}')
    r = run(["registry", "login"])
    assert r.status == 0, r.err
    assert json.loads(docker.read_text()) == {"credHelpers": {"gcr.io": "tovrel"}}
