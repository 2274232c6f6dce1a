"""The command tool without a platform: grammar, version, profiles, logout, whoami, output styles."""

import json
import os
import re
import socket
import stat
import sys

import pytest

import tovrel._tovrel as m
from cli_support import Capture, clean_env, config_path, credentials_path, run, subprocess_run

VERSION_BLOCK = (
    "Tovrel CLI\n"
    "  Version       0.1.0-rc.10\n"
    "  Edition       2026.06-0.1.0-rc.10\n"
    "  Distribution  {}\n"
)


@pytest.fixture
def home(tmp_path, monkeypatch):
    h = tmp_path / "home"
    h.mkdir()
    clean_env(monkeypatch, h)
    return h


def write_config(home, text):
    p = config_path(home)
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_text(text)
    return p


def test_entry_signature_and_argument_checks(home):
    assert m.run_cli.__text_signature__ == "(args)"
    assert m.run_cli.__doc__.startswith("Run the embedded `tovrel` CLI.")
    assert m.__all__.index("run_cli") == m.__all__.index("PyVideoWriter") + 1
    for bad in ("login", ["login", 1], 5, None):
        with pytest.raises(TypeError, match="args"):
            m.run_cli(bad)
    assert run(args=("version",)).status == 0  # any sequence of str
    assert m.run_cli(args=["version"]) == 0
    # No command-line word holds a NUL: the parser read "ver\0x" as "ver" and reported that.
    for words, index in [(["ver\0x"], 0), (["version", "--\0"], 1), (["\0"], 0)]:
        with pytest.raises(ValueError) as e:
            m.run_cli(words)
        assert str(e.value) == f"run_cli() argument 'args': element {index} has an embedded null character"


@pytest.mark.parametrize(
    "value,shown", [(None, "standalone"), ("  conda-forge  ", "conda-forge"), ("   ", "standalone"), ("", "standalone")]
)
def test_version_block(home, monkeypatch, value, shown):
    if value is not None:
        monkeypatch.setenv("TOVREL_CLI_DISTRIBUTION", value)
    r = run(["version"])
    assert (r.status, r.out, r.err) == (0, VERSION_BLOCK.format(shown), "")


def test_version_runs_without_a_readable_config(home):
    write_config(home, "not toml = = =")
    assert run(["version"]).status == 0
    r = run(["profile", "list"])
    assert r.status == 1
    assert r.err.startswith(f"Error: parsing config {config_path(home)}: ")
    assert r.err.count("\n") == 1


def test_parser_outcomes(home):
    r = run(["--version"])
    assert (r.status, r.out, r.err) == (0, "tovrel 0.1.0-rc.10\n", "")
    r = run(["--help"])
    assert r.status == 0 and r.err == ""
    assert r.out.startswith("Tovrel - ") and "infrastructure for model-environment evaluation" in r.out
    assert "viewtest" not in r.out
    bare = run([])
    assert (bare.status, bare.out) == (2, "")
    assert bare.err == r.out  # the same help, as a usage error
    r = run(["registry", "--help"])
    assert r.status == 0 and "credential-helper" not in r.out and "login" in r.out
    r = run(["eval", "help", "list"])
    assert r.status == 0 and "Usage: tovrel eval list" in r.out and "--tag KEY:VALUE" in r.out
    for args in (
        ["token", "--json", "--json"],
        ["eval", "list", "--limit", "4294967296"],
        ["eval", "list", "--limit", "ten"],
        ["viewtest", "--http", "65536"],
        ["eval", "--json"],
        ["--profile", "x", "whoami"],
        ["eval"],
    ):
        r = run(args)
        assert (r.status, r.out) == (2, ""), args
        assert r.err.endswith("\n") and "Error:" not in r.err, args


def test_whoami_signed_out(home):
    r = run(["whoami"])
    assert r.status == 1
    assert r.err == ""
    assert r.out == (
        "Authentication\n"
        "  Profile       default (default)\n"
        "  Platform      not configured\n"
        "  Status        ○ signed out\n"
        "\n"
        "  Run tovrel login to sign in.\n"
    )
    assert not config_path(home).exists()


def test_profile_list_none_and_logout_signed_out(home):
    r = run(["profile", "list"])
    assert (r.status, r.out, r.err) == (0, "No profiles configured.\n\n  Run tovrel login to create one.\n", "")
    r = run(["logout", "--profile", "wo\"rk"])
    assert (r.status, r.out, r.err) == (0, 'Profile "wo\\"rk" is already signed out.\n', "")


def test_profile_commands_on_a_written_config(home):
    write_config(
        home,
        'default_profile = "a"\n'
        "[profiles]\n"
        'b = ["https://pb.example", "reg.example"]\n'
        "[profiles.a]\n"
        'platform_url = "https://pa.example"\n'
        'unknown = "dropped on save"\n'
        "[profiles.a.identity]\n"
        'user_id = "u"\n',
    )
    r = run(["profile", "list"])
    assert r.status == 0, r.err
    assert r.out == (
        "Profiles\n"
        "   PROFILE  PLATFORM            STATUS      \n"
        + "─" * 44
        + "\n"
        "◆  a        https://pa.example  ○ signed out\n"
        "   b        https://pb.example  ○ signed out\n"
        "\n"
        "◆ default profile\n"
    )
    r = run(["profile", "use", "b"])
    assert (r.status, r.out) == (0, '✓ Using profile "b" by default\n')
    text = config_path(home).read_text()
    assert text == (
        'default_profile = "b"\n'
        "\n[profiles.a]\n"
        'platform_url = "https://pa.example"\n'
        "\n[profiles.a.identity]\n"
        'user_id = "u"\nemail = ""\nfirst_name = ""\nlast_name = ""\norganization_id = ""\norganization_name = ""\n'
        "\n[profiles.b]\n"
        'platform_url = "https://pb.example"\n'
        'registry_host = "reg.example"\n'
    )
    assert stat.S_IMODE(os.stat(config_path(home)).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(config_path(home).parent).st_mode) == 0o700

    r = run(["profile", "use", "nobody"])
    assert r.status == 1
    assert r.err == 'Error: no profile named "nobody"; run `tovrel login --profile <name>` to create it\n'
    r = run(["profile", "remove", "b"])
    assert (r.status, r.out) == (
        0,
        '✓ Removed profile "b"\n  Choose a new default with `tovrel profile use <name>`.\n',
    )
    r = run(["profile", "remove", "a"])
    assert (r.status, r.out) == (0, '✓ Removed profile "a"\n')
    r = run(["profile", "remove", "a"])
    assert (r.status, r.err) == (1, 'Error: no profile named "a"\n')


def test_duplicate_key_is_refused_with_the_path(home):
    p = write_config(home, '[profiles.a]\nplatform_url = "x"\nplatform_url = "y"\n')
    r = run(["whoami"])
    assert r.status == 1 and r.out == ""
    assert r.err.startswith(f"Error: parsing config {p}: ")
    assert "platform_url" in r.err


def test_logout_and_whoami_with_stored_credentials(home):
    creds = credentials_path(home)
    creds.parent.mkdir(parents=True)
    creds.write_text(json.dumps({"default": {"access_token": "a", "refresh_token": " "}}))
    r = run(["whoami"])
    assert r.status == 1
    assert "  Status        ◐ incomplete\n" in r.out
    r = run(["logout"])
    assert (r.status, r.out) == (0, '✓ Signed out of profile "default"\n')
    assert not creds.exists()
    r = run(["logout"])
    assert r.out == 'Profile "default" is already signed out.\n'


def test_colour_on_a_terminal(home, monkeypatch):
    r = run(["version"], out_tty=True)
    assert r.out.startswith("\x1b[1mTovrel CLI\x1b[0m\n  \x1b[2mVersion     \x1b[0m  0.1.0-rc.10\n")
    write_config(home, '[profiles.a]\nplatform_url = "https://p"\n')
    r = run(["profile", "list"], out_tty=True)
    assert "\x1b[2m○ signed out\x1b[0m" in r.out
    r = run(["profile", "use", "zz"], err_tty=True)
    assert r.err.startswith("\x1b[1;31mError:\x1b[0m no profile named")
    monkeypatch.setenv("NO_COLOR", "1")
    assert "\x1b" not in run(["profile", "list"], out_tty=True).out
    monkeypatch.setenv("NO_COLOR", "")
    monkeypatch.setenv("TERM", "dumb")
    assert "\x1b" not in run(["version"], out_tty=True).out
    # Parser texts never carry colour.
    assert "\x1b" not in run(["--help"], out_tty=True).out


def test_streams_that_fail(home):
    class NoTty:
        def __init__(self):
            self.parts = []

        def write(self, text):
            self.parts.append(text)

        def flush(self):
            pass

    out = NoTty()
    run(["version"], stdout=out)
    assert "".join(out.parts).startswith("Tovrel CLI\n")  # no isatty: plain text

    # sys.stdout set to None is accepted; the first write fails and is reported.
    err = Capture()
    saved = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = None, err
    try:
        status = m.run_cli(["version"])
    finally:
        sys.stdout, sys.stderr = saved
    assert status == 1
    assert err.text.startswith("Error: AttributeError: ")

    class Broken(Capture):
        def write(self, text):
            raise OSError("disk full")

    with pytest.raises(RuntimeError, match="OSError: disk full"):
        run(["profile", "use", "nobody"], stdout=Broken(), stderr=Broken())


def test_viewtest_without_frames(home, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    r = run(["viewtest", "--frames", "0"])
    warning = "terminal backend unavailable (stdout not a TTY?)"
    assert (r.status, r.out) == (0, "")
    assert r.err == f"[viewtest] WARNING: {warning}\n[viewtest] done.\n"
    assert (tmp_path / "viewtest.warnings").read_text() == warning + "\n"
    assert not config_path(home).exists()


@pytest.mark.parametrize("planted", ["link", "fifo"])
def test_viewtest_warnings_never_go_through_a_planted_name(home, tmp_path, monkeypatch, planted):
    """viewtest.warnings is written in the working folder, which may be shared: a link put
    there beforehand does not have the file it names overwritten, and a FIFO does not hold
    the command until someone reads it. The command runs as usual."""
    monkeypatch.chdir(tmp_path)
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    if planted == "link":
        (tmp_path / "viewtest.warnings").symlink_to(victim)
    else:
        os.mkfifo(tmp_path / "viewtest.warnings")
    r = subprocess_run(["viewtest", "--frames", "0"])
    assert (r.returncode, r.stdout) == (0, ""), r.stderr
    assert r.stderr.endswith("[viewtest] done.\n")
    assert victim.read_text() == "precious\n"


PROFILE_HELP = "Profile name (defaults to the configured default profile)"
PLATFORM_HELP = (
    "Platform base URL, e.g. https://platform.example.com (defaults to the hosted platform, "
    "https://api.tovrel.dev; remembered per profile afterwards)"
)
# Every command: its path, its help text (the first line of its own help) and its arguments in
# declaration order, each with its help text ("" where it has none).
COMMANDS = [
    (["version"], "Print Tovrel CLI version and distribution details", []),
    (["login"], "Sign in to a Tovrel managed platform (OAuth device flow)",
     [("--profile", PROFILE_HELP), ("--platform", PLATFORM_HELP)]),
    (["logout"], "Delete the stored credential for a profile", [("--profile", PROFILE_HELP)]),
    (["whoami"], "Show the active profile, its platform, and sign-in state (exits nonzero unless signed in "
     "with a verified session)", [("--profile", PROFILE_HELP)]),
    (["registry"], "Authenticate container tooling with the platform's image registry", []),
    (["registry", "login"], "Log Docker in to the platform's image registry using the current session",
     [("--profile", PROFILE_HELP)]),
    (["registry", "credential-helper"], "Docker credential-helper protocol endpoint (invoked by docker as "
     "docker-credential-tovrel, not by hand)", [("OPERATION", "")]),
    (["profile"], "Manage named platform profiles", []),
    (["profile", "list"], "List profiles, marking the default and each profile's sign-in state", []),
    (["profile", "use"], "Set the default profile used when --profile/TOVREL_PROFILE is absent", [("NAME", "")]),
    (["profile", "remove"], "Delete a profile: its stored credential and its config entry", [("NAME", "")]),
    (["org"], "List the organizations you belong to, or switch the active one", []),
    (["org", "list"], "List the organizations the signed-in user belongs to", [("--profile", PROFILE_HELP)]),
    (["org", "switch"], "Make an organization the profile's active one (identity-service org id, org_...)",
     [("ID", ""), ("--profile", PROFILE_HELP)]),
    (["token"], "Print a fresh access token for scripts: `Authorization: Bearer $(tovrel token)`",
     [("--profile", PROFILE_HELP), ("--json", 'Print `{"platform", "token"}` instead of the bare token')]),
    (["eval"], "Submit, list, watch, and cancel evaluations on the signed-in platform", []),
    (["eval", "submit"], "Submit an evaluation request (JSON file, or `-` for stdin)",
     [("REQUEST", "Path to the request JSON (`-` reads stdin)"),
      ("--preview", "Validate and size the request without launching it"),
      ("--wait", "Block until the evaluation finishes"),
      ("--profile", PROFILE_HELP), ("--json", "Print the raw API response")]),
    (["eval", "list"], "List evaluations, newest first",
     [("--status", "Filter by status (queued, running, completed, failed, cancelled, ...)"),
      ("--tag", "Filter by tag as key:value; repeatable, every pair must match"),
      ("--q", "Case-insensitive substring match on the evaluation name"),
      ("--limit", ""), ("--profile", PROFILE_HELP), ("--json", "Print the raw API response")]),
    (["eval", "get"], "Print one evaluation as JSON", [("ID", "Evaluation id (eval_...)"), ("--profile", PROFILE_HELP)]),
    (["eval", "wait"], "Poll an evaluation until it finishes; exits nonzero unless it completed",
     [("ID", "Evaluation id (eval_...)"), ("--profile", PROFILE_HELP)]),
    (["eval", "cancel"], "Cancel a running evaluation", [("ID", "Evaluation id (eval_...)"), ("--profile", PROFILE_HELP)]),
    (["viewtest"], "Smoke-test the terminal/HTTP renderer with synthetic frames (diagnostic)",
     [("--http", "Serve a full-res browser view on this port instead of the terminal"),
      ("--both", "Drive the terminal AND the browser at once (use with --http)"),
      ("--fps", "Target frames per second"),
      ("--frames", "Stop after this many frames"),
      ("--no-frames", "Feed only the HUD, never an image (mimics an env with no camera frames)")]),
]
HIDDEN = {("registry", "credential-helper"), ("viewtest",)}


@pytest.mark.parametrize("path,about,arguments", COMMANDS, ids=[" ".join(c[0]) for c in COMMANDS])
def test_help_texts_of_every_command_and_argument(home, path, about, arguments):
    r = run([*path, "--help"])
    assert (r.status, r.err) == (0, "")
    assert r.out.split("\n", 1)[0] == about
    # The parent lists the command with the same text, unless it is hidden.
    parent = run([*path[:-1], "--help"]).out
    listed = [line.split() for line in parent.splitlines() if line.split()[:1] == [path[-1]]]
    if tuple(path) in HIDDEN:
        assert listed == []
    else:
        assert [" ".join(words[1:]) for words in listed] == [about]
    # Arguments in declaration order, each followed by its own help text; the parser adds only
    # its help flag, and only the top level has a version flag.
    words = " ".join(r.out.split("\n", 1)[1].split())
    names = re.findall(r"^  (?:-h,)?(--[a-z][a-z-]*|[A-Z]+ REQUIRED)", r.out, re.MULTILINE)
    positionals = [a for a, _ in arguments if not a.startswith("--")]
    options = [a for a, _ in arguments if a.startswith("--")]
    assert [n.split()[0] for n in names] == [*positionals, "--help", *options]
    assert "--version" not in words
    for (name, text), nxt in zip(arguments, [*arguments[1:], None]):
        start = words.index(f" {name}")
        end = words.index(f" {nxt[0]}", start + 1) if nxt else len(words)
        assert text in words[start:end], (name, words[start:end])


def test_viewtest_warnings_of_a_busy_port_and_both_backends(home, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        bind = f"HTTP backend failed to bind port {port}: Address already in use"
        tty = "terminal backend unavailable (stdout not a TTY?)"
        http_line = f"[viewtest] http viewer on http://localhost:{port}  (over SSH: ssh -L {port}:localhost:{port} …)\n"
        for args, warnings, tail in [
            (["--http", str(port)], [bind], http_line),
            (["--both", "--http", str(port)], [tty, bind], http_line),  # the terminal first
            (["--both"], [tty], ""),  # --both without a port: the terminal alone
        ]:
            r = run(["viewtest", *args, "--frames", "2", "--fps", "1000"])
            assert (r.status, r.out) == (0, ""), args
            shown = "".join(f"[viewtest] WARNING: {w}\n" for w in warnings)
            assert r.err == shown + tail + "[viewtest] done.\n", args
            assert (tmp_path / "viewtest.warnings").read_text() == "".join(w + "\n" for w in warnings)
