"""The command tool's profiles, credentials and docker credential helper against the independent
reference in cli_store_reference.py: tables of configuration and credential files, command lines
run through the tool and through the reference, and the files and texts compared; then what a
careless user or a hostile environment does to them (bytes that are not UTF-8, empty variables,
Ctrl-C while standard input stays open, several commands at once in one process)."""

import json
import os
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10: the same parser, as the tomli package (requirements-dev.txt)
    import tomli as tomllib

import cli_store_reference as ref
import tovrel._tovrel as m
from cli_support import Capture, config_path, credentials_path, run, sign_in

PLATFORM = "http://127.0.0.1:9"  # nothing answers there

IDENT = ('[profiles.{}.identity]\nuser_id = "u_{}"\nemail = "e"\nfirst_name = "f"\nlast_name = "l"\n'
         'organization_id = "o"\norganization_name = "n"\n')

# Configuration files: (id, text or None for no file).
CONFIGS = [
    ("none", None),
    ("empty", ""),
    ("one", f'default_profile = "a"\n[profiles.a]\nplatform_url = "{PLATFORM}"\n' + IDENT.format("a", "a")),
    ("three", 'default_profile = "b"\n'
              f'[profiles.b]\nplatform_url = "{PLATFORM}"\nregistry_host = "reg.example:5000"\n'
              + IDENT.format("b", "b")
              + '[profiles.a]\nregistry_host = "other.example"\nnote = "unknown keys are dropped"\n'
              + '[profiles."odd name"]\n'),
    ("no-default", '[profiles.a]\nregistry_host = "reg.example:5000"\n[profiles.c]\n'),
    ("arrays", 'profiles = { a = ["https://x.example", "reg.example:5000", ["u_1", "m"]], b = [] }\n'),
    ("partial-identity", '[profiles.a.identity]\nuser_id = "u_p"\n'),
]

# Credential files: (id, dict or None).
CREDS = [
    ("none", None),
    ("a", {"a": ["at-a", "rt-a"]}),
    ("a-b-gone", {"a": ["at-a", " "], "b": ["at-b", "rt-b"], "gone": ["x", "y"]}),
]

COMMANDS = [
    ["profile", "use", "a"],
    ["profile", "use", "b"],
    ["profile", "use", "missing"],
    ["profile", "remove", "a"],
    ["profile", "remove", "b"],
    ["profile", "remove", "gone"],
    ["profile", "remove", "missing"],
    ["logout"],
    ["logout", "--profile", "b"],
    ["logout", "--profile", "gone"],
    ["registry", "credential-helper", "list"],
    ["registry", "credential-helper", "store"],
    ["registry", "credential-helper", "erase"],
    ["registry", "credential-helper", "fetch"],
    ["registry", "credential-helper", "get"],
]


def write_state(home, config_text, creds):
    if config_text is not None:
        config_path(home).parent.mkdir(parents=True, exist_ok=True)
        config_path(home).write_text(config_text)
    if creds is not None:
        credentials_path(home).parent.mkdir(parents=True, exist_ok=True)
        credentials_path(home).write_text(json.dumps({n: {"access_token": a, "refresh_token": r}
                                                      for n, (a, r) in creds.items()}))


def key_order(text):
    """The dotted keys of a TOML text that this tool writes, in the order they appear."""
    out, table = [], None
    for line in text.splitlines():
        if line.startswith("["):
            table = tomllib.loads(line + "\n")  # the header alone: its path
            path = []
            while isinstance(table, dict) and table:
                (k, table), = table.items()
                path.append(k)
            table = tuple(path)
        elif "=" in line:
            (k, _), = tomllib.loads(line).items()
            out.append(table + (k,) if table else k)
    return out


@pytest.mark.parametrize("config_id,config_text", CONFIGS, ids=[c[0] for c in CONFIGS])
@pytest.mark.parametrize("creds_id,creds", CREDS, ids=[c[0] for c in CREDS])
def test_store_commands_against_the_reference(home, config_id, config_text, creds_id, creds):
    base = ref.State(ref.config_from_toml(tomllib.loads(config_text or "")),
                     {n: tuple(v) for n, v in (creds or {}).items()})
    for args in COMMANDS:
        for stdin in (["reg.example:5000\n", "HTTPS://nobody.example/v2/"] if args[-1] == "get" else [""]):
            write_state(home, config_text, creds)
            before = config_path(home).read_bytes() if config_text is not None else None
            want_state = ref.copy_state(base)
            want = ref.simulate(want_state, args, stdin)
            got = run_with_stdin(args, stdin)
            case = (config_id, creds_id, args, stdin)
            if want.out is None:
                # The host is held: the refresh fails (no platform, no credentials, nothing answers)
                # and the helper answers with the failure on one line.
                assert (got.status, got.err) == (1, ""), case
                assert got.out != ref.NOT_FOUND + "\n" and got.out.count("\n") == 1, case
            else:
                assert (got.status, got.out, got.err) == (want.status, want.out, want.err), case
            cfg = config_path(home)
            if want_state.config_written:
                text = cfg.read_text()
                assert ref.config_from_toml(tomllib.loads(text)) == want_state.config, case
                assert key_order(text) == ref.config_keys(want_state.config), case
                assert stat.S_IMODE(cfg.stat().st_mode) == 0o600, case
                assert stat.S_IMODE(cfg.parent.stat().st_mode) == 0o700, case
            else:
                assert (cfg.read_bytes() if cfg.exists() else None) == before, case
            want_creds = ref.credentials_text(want_state.creds)
            path = credentials_path(home)
            if want_state.creds != base.creds:
                assert (path.read_text() if path.exists() else None) == want_creds, case
                if path.exists():
                    assert stat.S_IMODE(path.stat().st_mode) == 0o600, case
            else:
                assert (path.exists()) == (creds is not None), case
            for p in (cfg, path):
                if p.exists():
                    p.unlink()
            assert sorted(os.listdir(cfg.parent) if cfg.parent.exists() else []) == [], case


def run_with_stdin(args, stdin):
    r, w = os.pipe()
    os.write(w, stdin.encode())
    os.close(w)
    saved = os.dup(0)
    os.dup2(r, 0)
    os.close(r)
    try:
        return run(args)
    finally:
        os.dup2(saved, 0)
        os.close(saved)


# ---------------------------------------------------------------- reading config.toml


@pytest.mark.parametrize("text", [
    b'default_profile = "a"\ndefault_profile = "b"\n',  # duplicate key
    b"[profiles.a\n",  # malformed
    b"profiles = 3\n",
    b'default_profile = 3\n',
    b'[profiles.a]\nplatform_url = 1\n',
    b'[profiles.a]\nidentity = "x"\n',
    b'profiles = { a = ["u", "h", [], "extra"] }\n',
    b'[profiles.a.identity]\nemail = false\n',
    b'default_profile = "\xff"\n',  # not UTF-8
])
def test_unreadable_configurations_stop_every_store_command(home, text):
    config_path(home).parent.mkdir(parents=True)
    config_path(home).write_bytes(text)
    try:
        ref.config_from_toml(tomllib.loads(text.decode()))
        raise AssertionError("the reference reads it")
    except (ValueError, UnicodeDecodeError):
        pass
    for args in (["profile", "list"], ["logout"], ["registry", "credential-helper", "list"]):
        r = run(args)
        assert r.status == 1 and r.out == "", args
        assert r.err.startswith(("Error: parsing config ", "Error: reading config ")), r.err
        assert str(config_path(home)) in r.err
    assert config_path(home).read_bytes() == text


# ---------------------------------------------------------------- registry host keys


@pytest.mark.parametrize("text", [
    "  HTTPS://Reg.Example:5000/v2/x?y#z  ", "http://REG.example:5000", "reg.example:5000", "Reg.Example:5000#f",
    "https://", "hTTp://reg.example:5000?q", "https:/reg.example:5000", "reg.example:5000 /x", "\treg.example:5000\n",
    "https://reg.éxample:5000/Ä",
])
def test_credential_get_finds_a_profile_by_the_host_key(home, text):
    key = ref.registry_host_key(text.strip(" \t\n\r\f\v"))
    write_state(home, '[profiles.a]\nregistry_host = "reg.example:5000"\n'
                      f'[profiles.b]\nregistry_host = {json.dumps(key, ensure_ascii=False)}\n', None)
    r = run_with_stdin(["registry", "credential-helper", "get"], text)
    # Both profiles have no platform: a profile found ends in the refresh's refusal.
    found = 'profile "a" has no configured platform' if key == "reg.example:5000" else \
        'profile "b" has no configured platform'
    assert (r.status, r.out, r.err) == (1, found + "\n", ""), (text, key)


# ---------------------------------------------------------------- careless users and hostile settings


def test_a_profile_name_that_is_not_utf8_is_refused_before_anything_is_stored(home, mock):
    # An environment variable carries bytes: the sign-in said it succeeded, then wrote a
    # config.toml that no command could read again, and stored the tokens under another name.
    env = {k.encode(): v.encode() for k, v in os.environ.items()}
    code = "import sys; from tovrel.__main__ import main; sys.argv[0] = 'x'; sys.exit(main())"
    for var, value, args in ((b"TOVREL_PROFILE", b"w\xffk", ["login", "--platform", mock.base]),
                             (b"TOVREL_PLATFORM_URL", mock.base.encode() + b"/\xff", ["login"])):
        e = dict(env)
        e[var] = value
        p = subprocess.run([sys.executable, "-c", code, *args], env=e, capture_output=True, timeout=60)
        assert p.returncode == 2, (var, p.stdout, p.stderr)
        assert p.stderr.decode().startswith("invalid UTF-8 was detected in one or more arguments\n")
        assert mock.requests == [] and not config_path(home).exists() and not credentials_path(home).exists()
        # A command without the option runs as before.
        p = subprocess.run([sys.executable, "-c", code, "version"], env=e, capture_output=True, timeout=60)
        assert p.returncode == 0, p.stderr


def test_registry_login_with_an_empty_docker_config_writes_where_docker_reads(home, mock, tmp_path, monkeypatch):
    # docker reads ~/.docker/config.json when DOCKER_CONFIG is empty; the tool wrote
    # config.json into the current directory and said docker would use it.
    sign_in(home, mock)
    mock.routes[("GET", "/v1/registry/info")] = lambda req: (200, {"host": "reg.example:5000"})
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.setenv("DOCKER_CONFIG", "")
    r = run(["registry", "login"])
    assert r.status == 0, r.err
    want = ref.docker_config_path({"DOCKER_CONFIG": ""}, str(home))
    assert f"Registered in {want}\n" in r.out
    assert json.loads(open(want).read()) == {"credHelpers": {"reg.example:5000": "tovrel"}}
    assert os.listdir(work) == []


@pytest.mark.parametrize("args", [["registry", "credential-helper", "get"], ["eval", "submit", "-"]])
def test_ctrl_c_while_standard_input_stays_open(home, args):
    # Standard input that never ends (a terminal, a pipe whose writer waits): Ctrl-C was ignored
    # until the input ended.
    code = "import sys; from tovrel.__main__ import main; sys.argv[0] = 'x'; sys.exit(main())"
    p = subprocess.Popen([sys.executable, "-c", code, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=os.environ.copy())
    try:
        p.stdin.write(b"reg.example")
        p.stdin.flush()
        time.sleep(1.0)  # the interpreter is up and the tool reads
        p.send_signal(signal.SIGINT)
        assert p.wait(timeout=10) == 130
        assert (p.stdout.read(), p.stderr.read()) == (b"", b"")
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        for s in (p.stdin, p.stdout, p.stderr):
            s.close()


def test_commands_in_several_threads_of_one_process(home):
    # Each writer's temporary file is named after the process: two threads took each other's,
    # and commands failed with "No such file or directory" (or renamed a half-written copy).
    write_state(home, "".join(f"[profiles.p{i}]\nregistry_host = \"{'h' * 4000}{i}\"\n" for i in range(50)),
                {f"p{i}": ["a" * 3000, "r"] for i in range(50)})
    err = Capture()
    statuses = []

    def worker(i):
        for j in range(25):
            for args in (["profile", "use", f"p{(i * 7 + j) % 50}"], ["logout", "--profile", f"p{i * 25 + j}"]):
                statuses.append(m.run_cli(args))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    saved = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = Capture(), err
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.stdout, sys.stderr = saved
    assert (statuses.count(0), err.text) == (len(statuses), "")
    assert len(ref.config_from_toml(tomllib.loads(config_path(home).read_text())).profiles) == 50
    assert sorted(os.listdir(config_path(home).parent)) == ["config.toml"]


# Files that commands read, change and write back, each changed by many commands at once:
# (command line of one profile, the state written, the profiles left, the files the folder may hold).
WRITERS = {
    # credentials.json: two commands writing it at once each wrote back the other's profiles as
    # they found them, so one logout undid another (and a refresh racing a sign-in could put back
    # a refresh token the platform had already rotated).
    "credentials": (lambda n: ["logout", "--profile", n],
                    lambda home, names: write_state(home, None, {n: ["a" * 2000, "r"] for n in names}),
                    lambda home: sorted(json.loads(credentials_path(home).read_text())),
                    lambda home: credentials_path(home).parent,
                    (["credentials.json"], ["credentials.json", "credentials.json.lock"])),
    # config.toml is loaded when a command starts and was written back whole: each removal put
    # back the profiles it had loaded (and a sign-in that waited minutes for its approval dropped
    # every profile added meanwhile).
    "config": (lambda n: ["profile", "remove", n],
               lambda home, names: write_state(home, 'default_profile = "keep"\n' + "".join(
                   f'[profiles.{n}]\nregistry_host = "{"h" * 2000}{n}"\n' for n in names), None),
               lambda home: sorted(tomllib.loads(config_path(home).read_text())["profiles"]),
               lambda home: config_path(home).parent,
               (["config.toml"],)),
}


@pytest.mark.parametrize("kind", WRITERS)
def test_other_profiles_survive_writers_running_at_once(home, kind):
    command, write, left, folder, listings = WRITERS[kind]
    names = [f"p{i}" for i in range(24)]
    code = "import sys; from tovrel.__main__ import main; sys.argv[0] = 'x'; sys.exit(main())"
    for round_ in range(3):
        write(home, names + ["keep"])
        procs = [subprocess.Popen([sys.executable, "-c", code, *command(n)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=os.environ.copy())
                 for n in names]
        errors = [p.communicate(timeout=120)[1] for p in procs]
        assert [p.returncode for p in procs] == [0] * len(names), errors
        assert left(home) == ["keep"], round_

    # The same from threads of one process.
    write(home, names + ["keep"])
    statuses = []
    threads = [threading.Thread(target=lambda n=n: statuses.append(m.run_cli(command(n)))) for n in names]
    saved = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = Capture(), Capture()
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.stdout, sys.stderr = saved
    assert statuses == [0] * len(names)
    assert left(home) == ["keep"]
    assert sorted(os.listdir(folder(home))) in listings
