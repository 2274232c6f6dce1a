"""The sandbox functions against a fake docker (tests/python/fake_docker) that
logs its arguments and plays scripted answers; readiness reaches a real
environment server on 127.0.0.1."""

from __future__ import annotations

import errno
import hashlib
import json
import os
import re
import shlex
import socket
import subprocess
import sys
from pathlib import Path

import gymnasium as gym
import numpy as np
import pytest

import tovrel._tovrel as t
from envclient_helpers import serving

FAKE_DOCKER = Path(__file__).parent / "fake_docker"
STATE_FORMAT = "{{.State.Status}}\n{{.State.ExitCode}}\n{{.State.Error}}"
PS_FORMAT = ('{{.ID}}|{{.Label "tovrel.sandbox.owner-pid"}}|{{.Label "tovrel.sandbox.owner-pid-ns"}}|{{.State}}'
             '|{{.Label "tovrel.sandbox.owner-host"}}')
HINT = ('the container installed tovrel==0.1.0rc10 from PyPI; if your host tovrel is a source/editable build, '
        'pass tovrel_package="local" so the container uses your wheel')
# docker run -d prints the new container's full id: 64 hexadecimal digits.
CID = "c1d123" + "0" * 58
CID9 = "c1d9" + "0" * 60
CARTPOLE_PAYLOAD = ('{"spec":{"kind":"gym","env_id":"CartPole-v1","imports":[],"kwargs":{},"num_envs":1,'
                    '"vectorization_mode":"sync"}}')


def pid_ns() -> str:
    return os.readlink("/proc/self/ns/pid")


def boot_id() -> str:
    return Path("/proc/sys/kernel/random/boot_id").read_text().strip()


def image_tag(env_id: str, base_image="python:3.11-slim", package="tovrel==0.1.0rc10", packages=()) -> str:
    doc = json.dumps({"schema_version": 1, "source": {"kind": "gym", "env_id": env_id}, "base_image": base_image,
                      "tovrel_package": {"kind": "pip", "spec": package}, "packages": list(packages),
                      "imports": []}, separators=(",", ":"), ensure_ascii=False)
    slug = re.sub(r"[^a-z0-9]+", "-", env_id.lower()).strip("-") or "env"
    return f"tovrel-sandbox-{slug}:{hashlib.sha256(doc.encode()).hexdigest()[:12]}"


class FakeDocker:
    def __init__(self, root: Path):
        self.root = root

    def script(self, **answers):
        """Answers per command key; a key with spaces is written with "_" ("image_inspect")."""
        table = {key.replace("_", " "): value if isinstance(value, list) else [value] for key, value in answers.items()}
        (self.root / "script.json").write_text(json.dumps(table))

    def calls(self) -> list[dict]:
        path = self.root / "calls.jsonl"
        return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []

    def argvs(self, first: str | None = None) -> list[list[str]]:
        return [c["argv"] for c in self.calls() if first is None or c["argv"][0] == first]

    def bootstrap(self) -> str | None:
        """The payload in the environment of the one "docker run" call."""
        (run,) = [c for c in self.calls() if c["argv"][0] == "run"]
        return run["bootstrap"]

    def builds(self) -> list[dict]:
        return [json.loads((self.root / f"build-{i}.json").read_text())
                for i in range(len(list(self.root.glob("build-*.json"))))]


@pytest.fixture
def docker(tmp_path, monkeypatch):
    root = tmp_path / "docker"
    root.mkdir()
    monkeypatch.setenv("FAKE_DOCKER_DIR", str(root))
    monkeypatch.setenv("PATH", f"{FAKE_DOCKER}{os.pathsep}{os.environ['PATH']}")
    for var in ("TOVREL_SANDBOX_BASE_IMAGE", "TOVREL_SANDBOX_TOVREL_PACKAGE", "TOVREL_SANDBOX_BUILD_MEMORY"):
        monkeypatch.delenv(var, raising=False)
    return FakeDocker(root)


@pytest.fixture
def cartpole_server():
    server = t.PyEnvServer(gym.make("CartPole-v1"), "tcp://127.0.0.1:0")
    with serving(server) as address:
        yield int(address.rsplit(":", 1)[1])


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_start_env_end_to_end_then_stop(docker, cartpole_server):
    port = cartpole_server
    docker.script(image_inspect={"stdout": "sha256:img\n"}, run={"stdout": CID + "\n"},
                  port={"stdout": f"0.0.0.0:{port}\n[::]:{port}\n"}, inspect={"stdout": "running\n0\n\n"})
    result = t.sandbox_start_env("CartPole-v1")
    assert type(result) is dict
    assert list(result.items()) == [("requested_source", "gym://CartPole-v1"), ("resolved_source", "gym://CartPole-v1"),
                                    ("address", f"tcp://127.0.0.1:{port}"), ("container_id", CID)]

    argvs = docker.argvs()
    assert [a[0] for a in argvs] == ["ps", "image", "run", "port"]
    assert argvs[0] == ["ps", "--all", "--no-trunc", "--filter", "label=tovrel.sandbox=1", "--format", PS_FORMAT]
    assert argvs[1] == ["image", "inspect", "--format", "{{.Id}}", image_tag("CartPole-v1")]
    run = argvs[2]
    name = run[17]
    assert re.fullmatch(r"tovrel-sandbox-cartpole-v1-[0-9a-f]{32}", name)
    assert run == ["run", "-d", "--cap-drop", "ALL", "--security-opt", "no-new-privileges",
                   "--label", "tovrel.sandbox=1", "--label", f"tovrel.sandbox.owner-pid={os.getpid()}",
                   "--label", f"tovrel.sandbox.owner-pid-ns={pid_ns()}", "--label", f"tovrel.sandbox.owner-host={boot_id()}",
                   "--env", "TOVREL_BOOTSTRAP_JSON", "--name", name, "-p", "127.0.0.1:0:50051",
                   "sha256:img"]
    assert argvs[3] == ["port", CID, "50051"]
    # The payload reaches docker run through its environment only, never its command line.
    assert [c["bootstrap"] for c in docker.calls()] == [None, None, CARTPOLE_PAYLOAD, None]

    # The address reaches the environment behind the published port.
    client = t.PyEnvClient(result["address"])
    obs, _ = client.reset(seeds=[3])
    local_obs, _ = gym.make("CartPole-v1").reset(seed=3)
    np.testing.assert_array_equal(obs, local_obs)
    client.step(1)
    client.close()

    # Two starts never share a container name.
    second = t.sandbox_start_env("gym://CartPole-v1")
    assert second["requested_source"] == "gym://CartPole-v1"
    assert docker.argvs("run")[1][17] != name

    assert t.sandbox_stop_env(container_id=CID) is None
    assert docker.argvs()[-3:] == [["inspect", "--format", STATE_FORMAT, CID], ["stop", CID], ["rm", CID]]


def dockerfile(run_line: str, copies: str = "") -> str:
    return ("# syntax=docker/dockerfile:1.7\n\nFROM python:3.11-slim\n\nENV TOVREL_PORT=50051\nENV PYTHONUNBUFFERED=1\n\n"
            f"WORKDIR /opt/tovrel\n{copies}\n{run_line}\n\nEXPOSE 50051\n"
            'ENTRYPOINT ["python", "-m", "tovrel._bootstrap.sandbox_env"]\n')


def sq(text: str) -> str:
    return "'" + text.replace("'", "'\"'\"'") + "'"


def test_default_dockerfile_byte_for_byte(docker):
    docker.script(image_inspect={"exit": 1}, build={"exit": 1, "stderr": "no"})
    with pytest.raises(RuntimeError):
        t.sandbox_start_env("CartPole-v1")
    (build,) = docker.builds()
    assert build["dockerfile"] == dockerfile(
        "RUN sh -lc 'python -m pip install --no-cache-dir --upgrade pip && python -m pip install --no-cache-dir "
        "'\"'\"'tovrel==0.1.0rc10'\"'\"' && python -m pip install --no-cache-dir gymnasium'")


def test_image_build_dockerfile_and_docker_run_failure(docker):
    docker.script(image_inspect=[{"exit": 1, "stderr": "Error: No such image"}, {"stdout": "sha256:built\n"}],
                  run={"exit": 125, "stderr": "docker: port is already allocated.\n"}, inspect={"stdout": "created\n0\n\n"})
    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env("CartPole-v1", packages=["it's-extra", "b"])
    assert str(err.value) == ("sandbox container failed to start: docker run failed:\n"
                              "stderr:\ndocker: port is already allocated.")
    tag = image_tag("CartPole-v1", packages=["it's-extra", "b"])
    calls = docker.calls()
    assert [c["argv"][0] for c in calls] == ["ps", "image", "build", "image", "run", "inspect", "rm"]
    assert calls[2]["argv"] == ["build", "-t", tag, "."]
    assert not os.path.exists(calls[2]["cwd"])  # the build context is gone
    assert calls[6]["argv"] == ["rm", calls[4]["argv"][17]]

    (build,) = docker.builds()
    assert build["files"] == ["Dockerfile"]
    extra = sq("it's-extra")
    chain = ("python -m pip install --no-cache-dir --upgrade pip && python -m pip install --no-cache-dir "
             f"{sq('tovrel==0.1.0rc10')} && python -m pip install --no-cache-dir gymnasium && "
             f"python -m pip install --no-cache-dir {extra} {sq('b')}")
    assert build["dockerfile"] == dockerfile(f"RUN sh -lc {sq(chain)}")
    # Both quoting levels undone by a POSIX shell give pip the requirement unchanged.
    (run_line,) = [line for line in build["dockerfile"].splitlines() if line.startswith("RUN ")]
    sh, flag, chain = shlex.split(run_line[len("RUN "):])
    assert (sh, flag) == ("sh", "-lc")
    last = chain.split(" && ")[-1]
    assert shlex.split(last)[-2:] == ["it's-extra", "b"]
    shown = subprocess.run(["sh", "-c", last.replace("python -m pip install --no-cache-dir", "printf '%s|'")],
                           capture_output=True, text=True, check=True).stdout
    assert shown == "it's-extra|b|"


def test_docker_output_in_an_error_shows_its_controls_escaped(docker):
    # What a daemon says reaches the exception, whose traceback prints it: escape sequences,
    # a carriage return, C1 controls and a bidirectional override show as escapes, line feeds
    # and tabs stay, bytes that are not UTF-8 show as U+FFFD.
    said = "a\x1b]0;owned\x07\x1b[2Jb\rc\u009bd\u202ee\tf\ng \udcff\udcc0\udcafh"
    docker.script(image_inspect={"stdout": "sha256:img\n"}, run={"exit": 125, "stderr": said},
                  inspect={"exit": 1, "stderr": "Error: No such object: x"})
    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env("CartPole-v1")
    assert str(err.value) == ("sandbox container failed to start: docker run failed:\nstderr:\n"
                              "a\\x1b]0;owned\\x07\\x1b[2Jb\\rc\\u{9b}d\\u{202e}e\tf\ng \ufffd\ufffd\ufffdh")


def test_image_reused_by_tag_and_build_with_wheel(docker, tmp_path, monkeypatch):
    wheel = tmp_path / "tovrel-0.1.0-cp311-cp311-manylinux_2_17_x86_64.whl"
    wheel.write_bytes(b"wheel")
    docker.script(image_inspect=[{"exit": 1}, {"stdout": "sha256:w\n"}], run={"exit": 1, "stderr": "stop here"})
    with pytest.raises(RuntimeError):
        t.sandbox_start_env("CartPole-v1", tovrel_package=str(wheel))
    (build,) = docker.builds()
    assert build["files"] == ["Dockerfile", f"packages/{wheel.name}"]
    assert "COPY packages /opt/tovrel/packages\n\nRUN" in build["dockerfile"]
    assert f"'\"'\"'/opt/tovrel/packages/{wheel.name}'\"'\"'" in build["dockerfile"]


@pytest.mark.parametrize("memory,builder,limit", [("1.5G", "tovrel-build-1-5g", "1.5G"), (" 20g ", "tovrel-build-20g", "20g")])
def test_bounded_build_with_buildx(docker, memory, builder, limit):
    docker.script(image_inspect=[{"exit": 1}, {"stdout": "sha256:b\n"}], buildx_inspect={"exit": 1},
                  run={"exit": 1, "stderr": "stop here"})
    with pytest.raises(RuntimeError):
        t.sandbox_start_env("CartPole-v1", build_memory=memory)
    tag = image_tag("CartPole-v1")
    assert docker.argvs("buildx") == [
        ["buildx", "inspect", builder],
        ["buildx", "create", "--name", builder, "--driver", "docker-container", "--driver-opt", f"memory={limit}",
         "--driver-opt", f"memory-swap={limit}"],
        ["buildx", "build", "--builder", builder, "--load", "-t", tag, "."],
    ]


def test_bounded_builder_created_meanwhile_and_build_failures(docker):
    docker.script(image_inspect={"exit": 1}, buildx_inspect=[{"exit": 1}, {}],
                  buildx_create={"exit": 1, "stderr": "existing instance"},
                  buildx_build={"exit": 1, "stdout": " step 1\n", "stderr": "failed\n"})
    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env("CartPole-v1", build_memory="512m")
    assert str(err.value) == "sandbox image build failed: docker build failed:\nstdout:\nstep 1\nstderr:\nfailed"
    assert [a[1] for a in docker.argvs("buildx")] == ["inspect", "create", "inspect", "build"]

    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env("CartPole-v1", build_memory="twenty")
    assert str(err.value) == ('sandbox image build failed: build_memory must be a docker size like "20g", or '
                              '"auto"/"off"; got "twenty"')


@pytest.mark.parametrize("error, out, said, state, logs", [
    ("", "out line\n", "boom\n", "container state: status=exited, exit_code=1", "out line\n\nboom\n"),
    # What the container and docker say shows its controls and overrides as escapes.
    ("e\x1b]0;t\x07", "a\x1b[2Jb\r\n", "c\u202ed\udcff\u009b\n",
     "container state: status=exited, exit_code=1, error=e\\x1b]0;t\\x07", "a\\x1b[2Jb\\r\n\nc\\u{202e}d\ufffd\\u{9b}\n"),
])
def test_startup_failure_report_for_an_exited_container(docker, error, out, said, state, logs):
    docker.script(image_inspect={"stdout": "sha256:img\n"}, run={"stdout": CID9 + "\n"},
                  port={"stdout": f"127.0.0.1:{closed_port()}\n"}, inspect={"stdout": f"exited\n1\n{error}\n"},
                  logs={"stdout": out, "stderr": said})
    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env("CartPole-v1")
    name = docker.argvs("run")[0][17]
    assert str(err.value) == (
        f"sandbox container failed to start: sandbox container did not become ready: sandbox container exited before "
        f"ready ({state})\ncontainer id: {CID9}\ncontainer name: {name}\n{state}\ncontainer logs:\n{logs}"
        f"\nhint: {HINT}")
    argvs = docker.argvs()
    assert ["logs", CID9] in argvs
    assert argvs[-2:] == [["inspect", "--format", STATE_FORMAT, CID9], ["rm", CID9]]  # removed, not stopped


def test_startup_failure_report_keeps_the_last_log_bytes(docker, tmp_path):
    wheel = tmp_path / "tovrel-0.1.0-cp311-cp311-manylinux_2_17_x86_64.whl"
    wheel.write_bytes(b"wheel")
    docker.script(image_inspect={"stdout": "sha256:img\n"}, run={"stdout": CID9 + "\n"},
                  port={"stdout": f"127.0.0.1:{closed_port()}\n"},
                  inspect=[{"stdout": "exited\n137\nOOM\nkilled\n"}, {"exit": 1, "stderr": f"Error: No such object: {CID9}"}],
                  logs={"stdout_bytes": 70000})
    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env("CartPole-v1", tovrel_package=str(wheel))
    text = str(err.value)
    assert "exited before ready (container state: status=exited, exit_code=137, error=OOM\nkilled)" in text
    assert "\ncontainer state: unavailable (container not found)\n" in text
    assert text.endswith("container logs:\n[truncated to last 65536 bytes]\n" + "x" * 65536)  # a wheel: no hint


@pytest.fixture(scope="module")
def env_stubs(tmp_path_factory):
    from _interop import generate_stubs

    return generate_stubs(tmp_path_factory.mktemp("env_stubs"),
                          ["tovrel/spaces/v1/spaces.proto", "tovrel/core/v1/core.proto", "tovrel/env/v1/env.proto"])


def test_a_refused_handshake_ends_the_start_at_its_first_attempt(docker, env_stubs):
    server = subprocess.Popen([sys.executable, str(Path(__file__).parent / "hostile_env_server.py"), str(env_stubs),
                               "refuse-handshake"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        assert line.startswith("LISTENING"), line + server.stderr.read()
        docker.script(image_inspect={"stdout": "sha256:img\n"}, run={"stdout": CID + "\n"},
                      port={"stdout": f"127.0.0.1:{line.split()[1]}\n"}, inspect={"stdout": "running\n0\n\n"},
                      logs={"stdout": "serving\n"})
        with pytest.raises(RuntimeError) as err:
            t.sandbox_start_env("CartPole-v1")
    finally:
        server.kill()
        server.communicate(timeout=30)
    name = docker.argvs("run")[0][17]
    assert str(err.value) == (
        "sandbox container failed to start: sandbox container did not become ready: protocol error: handshake failed: "
        f"this endpoint speaks another protocol generation\ncontainer id: {CID}\ncontainer name: {name}\n"
        f"container state: status=running, exit_code=0\ncontainer logs:\nserving\n\nhint: {HINT}")
    # One attempt: the state is asked once after it, then for the report, then by the stop.
    assert [a[0] for a in docker.argvs()] == ["ps", "image", "run", "port", "inspect", "inspect", "logs", "inspect",
                                             "stop", "rm"]


@pytest.mark.parametrize("state,cleanup", [
    ("running\n0\n\n", ["stop", "rm"]),  # docker run's client ended (Ctrl-C) after the container started
    ("created\n0\n\n", ["rm"]),
    (None, []),  # no container was made
])
def test_a_failed_docker_run_leaves_no_container_of_its_name(docker, state, cleanup):
    """A plain docker rm refuses a running container, which stayed behind."""
    inspect = {"stdout": state} if state else {"exit": 1, "stderr": "Error: No such object: x"}
    docker.script(image_inspect={"stdout": "sha256:img\n"}, run={"exit": 130, "stderr": "context canceled"},
                  inspect=inspect)
    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env("CartPole-v1")
    assert str(err.value) == "sandbox container failed to start: docker run failed:\nstderr:\ncontext canceled"
    name = docker.argvs("run")[0][17]
    assert docker.argvs()[3:] == [["inspect", "--format", STATE_FORMAT, name]] + [[verb, name] for verb in cleanup]


@pytest.mark.parametrize("printed", ["-f\n", "", "cid123\n", "abc def\n", CID + "0\n", "--rm " + CID])
def test_docker_run_output_that_is_no_container_id(docker, printed):
    """Only hex digits go on to docker's command lines as the id; the container is found by its name and removed."""
    docker.script(image_inspect={"stdout": "sha256:img\n"}, run={"stdout": printed}, inspect={"stdout": "running\n0\n\n"})
    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env("CartPole-v1")
    quoted = json.dumps(printed)
    assert str(err.value) == ("sandbox container failed to start: docker run printed no valid container id "
                              f"(expected hexadecimal digits): {quoted}")
    argvs = docker.argvs()
    name = docker.argvs("run")[0][17]
    assert argvs[3:] == [["inspect", "--format", STATE_FORMAT, name], ["stop", name], ["rm", name]]


@pytest.mark.parametrize("options,text", [
    ({"base_image": "--platform=linux/arm64 python:3.11"},
     'invalid sandbox option: base_image must not begin with "-": "--platform=linux/arm64 python:3.11"'),
    ({"packages": ["numpy", " --index-url=http://evil.example/simple"]},
     'invalid sandbox option: packages must not begin with "-": "--index-url=http://evil.example/simple"'),
    ({"tovrel_package": "-r/etc/passwd"},
     'tovrel wheel resolution failed: tovrel_package must not begin with "-": "-r/etc/passwd"'),
])
def test_option_like_values_are_refused(docker, options, text):
    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env("CartPole-v1", **options)
    assert str(err.value) == text
    assert docker.calls() == []


def test_reaping_decisions(docker):
    me, ns, host = os.getpid(), pid_ns(), boot_id()
    live = subprocess.Popen(["sleep", "60"])
    dead_proc = subprocess.Popen(["true"])
    dead_proc.wait()
    dead = dead_proc.pid
    rows = [
        (f"own|{me}|{ns}|exited|{host}", "keep"),
        ("ownerless-running|||running", "keep"),
        ("ownerless-Running|||Running", "keep"),
        ("ownerless-exited|||exited", "reap"),
        ("three||exited", "reap"),
        ("twopieces|4242", "skip"),
        ("|4242|ns|exited", "skip"),
        (f"live|{live.pid}|{ns}|running|{host}", "keep"),
        (f"dead|{dead}|{ns}|exited|{host}", "reap"),
        (f"dead-running|+{dead}|{ns}|running|{host}", "reap"),
        (f"other-ns|{dead}|pid:[1]|exited|{host}", "keep"),
        (f"no-ns|{dead}||exited|{host}", "keep"),
        (f"other-host-running|{dead}|{ns}|running|another-host", "keep"),
        (f"other-host-exited|{dead}|{ns}|exited|another-host", "reap"),
        (f"unlabelled-host|{dead}|{ns}|running", "reap"),
        ("negative-pid|-5|ns|exited", "reap"),
    ]
    reaped = [row.split("|")[0] for row, decision in rows if decision == "reap"]
    states = {"dead-running": "running", "unlabelled-host": "running"}
    docker.script(ps={"stdout": "\n".join(row for row, _ in rows) + "\n\n"},
                  inspect=[{"stdout": f"{states.get(i, 'exited')}\n0\n\n"} for i in reaped])
    try:
        assert t.sandbox_reap_orphans() is None
    finally:
        live.kill()
        live.wait()
    assert [a[1] for a in docker.argvs("rm")] == reaped
    assert [a[1] for a in docker.argvs("stop")] == ["dead-running", "unlabelled-host"]


def test_reap_failure_does_not_end_the_start(docker, cartpole_server):
    port = cartpole_server
    docker.script(ps={"exit": 1, "stderr": "Cannot connect to the Docker daemon"},
                  image_inspect={"stdout": "sha256:img\n"}, run={"stdout": CID + "\n"}, port={"stdout": f"127.0.0.1:{port}"})
    assert t.sandbox_reap_orphans() is None
    assert t.sandbox_start_env("CartPole-v1")["container_id"] == CID


INTERRUPTED_START = """
import signal, sys
import tovrel._tovrel as t
if sys.argv[1] == "handled":
    signal.signal(signal.SIGINT, lambda *_: print("handled", flush=True))
try:
    print("started", t.sandbox_start_env("CartPole-v1")["container_id"])
except KeyboardInterrupt:
    print("interrupted")
"""


@pytest.mark.parametrize("moment,handler,stopped", [
    ("port", "default", True),           # the container runs: the wait for it is under way
    ("image_inspect", "default", True),  # before docker run: the container is made after it
    ("port", "handled", False),          # a handler that raises nothing: the start stands
])
def test_an_interrupt_during_the_start_stops_the_container(docker, cartpole_server, moment, handler, stopped):
    """Ctrl-C is handled once the call is over; its KeyboardInterrupt dropped the result, the
    caller never learnt the container's id and the container ran on until the process ended."""
    answers = {"image_inspect": {"stdout": "sha256:img\n"}, "run": {"stdout": CID + "\n"},
               "port": {"stdout": f"127.0.0.1:{cartpole_server}\n"}, "inspect": {"stdout": "running\n0\n\n"}}
    answers[moment] = {**answers[moment], "signal": "SIGINT"}
    docker.script(**answers)
    proc = subprocess.run([sys.executable, "-c", INTERRUPTED_START, handler], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    if stopped:
        assert proc.stdout.splitlines() == ["interrupted"]
        assert docker.argvs()[-3:] == [["inspect", "--format", STATE_FORMAT, CID], ["stop", CID], ["rm", CID]]
    else:
        assert proc.stdout.splitlines() == ["handled", f"started {CID}"]
        assert docker.argvs("stop") == docker.argvs("rm") == []


def test_missing_docker(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    enoent = os.strerror(2)
    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env("CartPole-v1")
    assert str(err.value) == f"docker command failed: docker CLI not found: failed to inspect docker image id: {enoent}"
    with pytest.raises(RuntimeError) as err:
        t.sandbox_stop_env(container_id="x")
    assert str(err.value) == f"docker command failed: docker CLI not found: failed to inspect docker container: {enoent}"
    assert t.sandbox_reap_orphans() is None


def test_texts_holding_a_nul_are_refused(docker, tmp_path):
    """A C string ends at its NUL: the container id "abc\\0def" had stopped and removed abc, and
    the wheel path "{wheel}\\0.whl" had installed {wheel}."""
    docker.script(inspect={"stdout": "exited\n0\n\n"})
    with pytest.raises(RuntimeError) as err:
        t.sandbox_stop_env(container_id="abc\x00def")
    assert str(err.value) == f"docker command failed: failed to inspect docker container: {os.strerror(errno.EINVAL)}"
    wheel = tmp_path / "tovrel-0.1.0-cp311-cp311-manylinux_2_17_x86_64.whl"
    wheel.write_bytes(b"wheel")
    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env("CartPole-v1", tovrel_package=f"{wheel}\x00.whl")
    assert str(err.value) == f"tovrel wheel resolution failed: failed to resolve Tovrel wheel path {wheel}\x00.whl"
    assert docker.calls() == []


def test_stop_of_an_unknown_container(docker):
    docker.script(inspect={"exit": 1, "stderr": "Error: No such object: gone"})
    assert t.sandbox_stop_env(container_id="gone") is None
    assert docker.argvs() == [["inspect", "--format", STATE_FORMAT, "gone"]]


@pytest.mark.parametrize("container_id", ["--help", "-h", "--all"])
def test_stop_refuses_an_option_like_container_id(docker, container_id):
    """docker reads such a text as its own option: "--help" printed the usage with status 0
    to both inspect and rm, and the stop returned as if it had removed a container."""
    usage = {"stdout": "Usage:  docker [OPTIONS] NAME|ID\n"}
    docker.script(inspect=usage, rm=usage)
    with pytest.raises(RuntimeError) as err:
        t.sandbox_stop_env(container_id=container_id)
    assert str(err.value) == f'invalid sandbox option: container_id must not begin with "-": {json.dumps(container_id)}'
    assert docker.calls() == []


def test_signatures():
    assert t.sandbox_start_env.__text_signature__ == (
        "(source, *, base_image=None, tovrel_package=None, packages=None, imports=None, kwargs_json=None, num_envs=1, "
        "vectorization_mode=None, trust_remote_code=False, allow_unpinned_hf=False, build_memory=None)")
    assert t.sandbox_stop_env.__text_signature__ == "(*, container_id)"
    assert t.sandbox_reap_orphans.__text_signature__ == "()"
    names = t.__all__
    i = names.index("_set_python_peer_info")
    assert names[i + 1:i + 4] == ["sandbox_start_env", "sandbox_stop_env", "sandbox_reap_orphans"]


def notes(err) -> list[str]:
    return getattr(err.value, "__notes__", [])


def argument_note(name: str) -> list[str]:
    """The note naming the argument whose conversion failed: exceptions carry notes from Python 3.11 on."""
    return [f"while processing '{name}'"] if sys.version_info >= (3, 11) else []


def test_argument_errors(docker):
    """No docker call is made for any of these."""
    with pytest.raises(TypeError):
        t.sandbox_start_env()
    with pytest.raises(TypeError):
        t.sandbox_start_env("CartPole-v1", "python:3.11")
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        t.sandbox_start_env("CartPole-v1", colour=1)
    with pytest.raises(TypeError) as err:
        t.sandbox_start_env("CartPole-v1", packages="numpy")
    assert notes(err) == argument_note("packages")
    with pytest.raises(TypeError) as err:
        t.sandbox_start_env(3)
    assert notes(err) == argument_note("source")
    with pytest.raises(OverflowError) as err:
        t.sandbox_start_env("CartPole-v1", num_envs=-1)
    assert notes(err) == argument_note("num_envs")
    with pytest.raises(OverflowError):
        t.sandbox_start_env("CartPole-v1", num_envs=2**64)
    with pytest.raises(TypeError):
        t.sandbox_start_env("CartPole-v1", num_envs=None)
    with pytest.raises(TypeError) as err:
        t.sandbox_start_env("CartPole-v1", trust_remote_code=1)
    assert notes(err) == argument_note("trust_remote_code")
    with pytest.raises(ValueError) as err:
        t.sandbox_start_env("", vectorization_mode="ASYNC")
    assert str(err.value) == "invalid sandbox option: vectorization_mode must be 'sync' or 'async', got 'ASYNC'"
    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env("s3://bucket/env")
    assert str(err.value) == "invalid sandbox source: unsupported sandbox source 's3://bucket/env'"
    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env("CartPole-v1", kwargs_json="[1]")
    assert str(err.value) == "ValueError: kwargs JSON must decode to an object"
    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env("CartPole-v1", kwargs_json="{bad")
    assert str(err.value).startswith("ValueError: kwargs must be valid JSON: ")
    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env("CartPole-v1", num_envs=0, vectorization_mode=" async ", packages=("a", "b"))
    assert str(err.value) == "invalid sandbox option: num_envs must be at least 1"
    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env("hf://org/repo", trust_remote_code=np.bool_(False))
    assert str(err.value).startswith("hugging face source policy violation: hf:// sandbox sources execute remote code")
    with pytest.raises(TypeError):
        t.sandbox_stop_env("cid")
    with pytest.raises(TypeError):
        t.sandbox_reap_orphans(1)
    assert docker.calls() == []


@pytest.mark.parametrize("name", ["packages", "imports"])
@pytest.mark.parametrize("value", [{"numpy", "scipy"}, frozenset({"numpy"}), {"numpy": "1.26"}, iter(["numpy"])],
                         ids=["set", "frozenset", "dict", "iterator"])
def test_packages_and_imports_must_be_sequences(docker, name, value):
    """A set reached the image in its hash order and a dict gave its keys alone: both are refused."""
    with pytest.raises(TypeError) as err:
        t.sandbox_start_env("CartPole-v1", **{name: value})
    assert str(err.value) == f"'{type(value).__name__}' object is not an instance of 'Sequence'"
    assert notes(err) == argument_note(name)
    assert docker.calls() == []


def test_kwargs_reach_the_payload_sorted(docker, cartpole_server):
    port = cartpole_server
    docker.script(image_inspect={"stdout": "sha256:img\n"}, run={"stdout": CID + "\n"}, port={"stdout": f"127.0.0.1:{port}"})
    t.sandbox_start_env("CartPole-v1", kwargs_json='{"b": 2, "a": {"d": 1, "c": 0}, "b": 3}', imports=['m"q'],
                        num_envs=4, vectorization_mode="async")
    assert docker.bootstrap() == ('{"spec":{"kind":"gym","env_id":"CartPole-v1","imports":["m\\"q"],'
                                  '"kwargs":{"a":{"c":0,"d":1},"b":3},"num_envs":4,"vectorization_mode":"async"}}')
    (run,) = docker.argvs("run")
    assert run[14:16] == ["--env", "TOVREL_BOOTSTRAP_JSON"]
    assert not [arg for call in docker.argvs() for arg in call if '"kwargs"' in arg]


def test_deeply_nested_kwargs_are_refused_before_any_work(docker):
    """Nesting is bounded when the keyword arguments are read: writing the payload of a
    deeper value would exhaust the native stack (the process died at 60,000 levels)."""
    docker.script(image_inspect={"stdout": "sha256:img\n"}, run={"exit": 1, "stderr": "stop here"})
    code = ("import tovrel._tovrel as t\n"
            "for depth in (127, 128, 60000):\n"
            "    try:\n"
            "        t.sandbox_start_env('CartPole-v1', kwargs_json='{\"a\":' + '[' * (depth - 1) + ']' * (depth - 1) + '}')\n"
            "    except RuntimeError as e:\n"
            "        print(depth, str(e).splitlines()[0])\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stdout.splitlines()) == (0, [
        "127 sandbox container failed to start: docker run failed:",
        "128 ValueError: kwargs must be valid JSON: recursion limit exceeded at line 1 column 132",
        "60000 ValueError: kwargs must be valid JSON: recursion limit exceeded at line 1 column 132"]), proc.stderr
    (run,) = docker.argvs("run")
    depth, value = 0, json.loads(docker.bootstrap())["spec"]["kwargs"]
    while isinstance(value, (dict, list)):
        depth, value = depth + 1, (value["a"] if isinstance(value, dict) else value[0] if value else None)
    assert depth == 127


@pytest.mark.parametrize("text,message", [
    ("{}\x00", "trailing characters at line 1 column 3"),  # the text after a NUL was ignored
    ('{} \x00{"a": 1}', "trailing characters at line 1 column 4"),
    ("\ufeff{}", "expected value at line 1 column 1"),  # a byte-order mark is no white space
    # A message that quoted the text cut a character in half: UnicodeDecodeError, not RuntimeError.
    ("\u00a0{}", "expected value at line 1 column 1"),
    ('{"\u00e9": [1, \u00e9]}', "expected value at line 1 column 12"),
])
def test_kwargs_json_that_is_no_whole_document(docker, text, message):
    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env("CartPole-v1", kwargs_json=text)
    assert str(err.value) == f"ValueError: kwargs must be valid JSON: {message}"
    assert docker.calls() == []


def test_a_refusal_naming_a_path_that_is_not_utf8(docker, tmp_path):
    """Messages show such a path with U+FFFD for the bytes that are no UTF-8; the refusal stays
    a RuntimeError (decoding the message had raised UnicodeDecodeError)."""
    target = os.path.join(os.fsencode(tmp_path), b"w\xff")
    with open(target, "wb") as f:
        f.write(b"wheel")
    (tmp_path / "link.whl").symlink_to(os.fsdecode(target))
    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env("CartPole-v1", tovrel_package=str(tmp_path / "link.whl"))
    assert str(err.value) == ("tovrel wheel resolution failed: Tovrel wheel path must end in .whl: "
                              f"{os.path.realpath(tmp_path)}/w\ufffd")
    assert docker.calls() == []


@pytest.mark.parametrize("how", ["link", "local"])
@pytest.mark.parametrize("brk", ["\n", "\r"])
def test_wheel_file_name_with_a_line_break_is_refused(docker, tmp_path, monkeypatch, how, brk):
    """The wheel's file name lands in the Dockerfile's RUN line: a line break there would
    begin an instruction of its own."""
    dist = tmp_path / "checkout" / "dist"
    dist.mkdir(parents=True)
    (dist.parent / "CMakeLists.txt").write_text("")
    (dist.parent / "pyproject.toml").write_text("")
    wheel = dist / f"tovrel-1{brk}RUN touch pwned{brk}#-cp311-cp311-manylinux_2_17_x86_64.whl"
    wheel.write_bytes(b"wheel")
    if how == "link":
        (tmp_path / "link.whl").symlink_to(wheel)
        package = str(tmp_path / "link.whl")
    else:
        monkeypatch.chdir(dist.parent)
        package = "local"
    docker.script(image_inspect={"exit": 1}, build={"exit": 1, "stderr": "stop here"})
    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env("CartPole-v1", tovrel_package=package)
    assert str(err.value) == "tovrel wheel resolution failed: Tovrel wheel path must have a filename without newlines"
    assert docker.calls() == []


# ---- the container's entry module ----

def free_port() -> int:
    return closed_port()


def run_bootstrap(payload: dict, cwd: Path, port: int) -> subprocess.Popen:
    env = dict(os.environ, TOVREL_BOOTSTRAP_JSON=json.dumps(payload), TOVREL_PORT=str(port), TOVREL_HOST="127.0.0.1")
    return subprocess.Popen([sys.executable, "-m", "tovrel._bootstrap.sandbox_env"], cwd=cwd, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_serving(proc: subprocess.Popen) -> None:
    line = proc.stdout.readline()
    if "serving on" not in line:
        proc.kill()
        raise AssertionError(f"bootstrap did not start: {line!r} {proc.stderr.read()}")


def stop(proc: subprocess.Popen) -> None:
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def test_bootstrap_serves_a_gym_environment(tmp_path):
    port = free_port()
    proc = run_bootstrap({"spec": {"kind": "gym", "env_id": "CartPole-v1", "imports": [], "kwargs": {"max_episode_steps": 5},
                                   "num_envs": 1, "vectorization_mode": "sync"}}, tmp_path, port)
    try:
        wait_serving(proc)
        client = t.PyEnvClient(f"tcp://127.0.0.1:{port}")
        client.reset(seeds=[1])
        for _ in range(5):
            _, _, terminated, truncated, _ = client.step(0)
            if terminated:
                break
        assert terminated or truncated
        client.close()
        del client  # its connection would hold the server's drain
    finally:
        stop(proc)


def test_bootstrap_serves_a_hub_source_vectorised(tmp_path):
    source = tmp_path / "source"
    source.mkdir()
    (source / "env.py").write_text(
        "import gymnasium as gym\n\n"
        "def make_env(suite=None, task=None, **kwargs):\n"
        "    assert (suite, task) == ('classic', 'pole'), (suite, task)\n"
        "    return gym.make('CartPole-v1', **kwargs)\n")
    port = free_port()
    proc = run_bootstrap({"spec": {"kind": "hf", "source_subdir": "source", "suite": "classic", "task": "pole",
                                   "imports": [], "kwargs": {}, "num_envs": 2, "vectorization_mode": "sync"}}, tmp_path, port)
    try:
        wait_serving(proc)
        client = t.PyVectorEnvClient(f"tcp://127.0.0.1:{port}")
        obs, _ = client.reset(seeds=[1, 2])
        assert np.asarray(obs).shape == (2, 4)
        client.step(np.array([0, 1]))
        client.close()
        del client
    finally:
        stop(proc)


def test_bootstrap_refuses_a_bad_payload(tmp_path):
    proc = run_bootstrap({"spec": {"kind": "docker"}}, tmp_path, free_port())
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == 2
    assert "TOVREL_BOOTSTRAP_JSON must hold" in err


# ---- hub sources, redirected to a local bare repository ----

@pytest.fixture
def hub(tmp_path, monkeypatch):
    """org/repo with env.py and requirements.txt; the hub's address is redirected by git's own configuration."""
    work = tmp_path / "work"
    work.mkdir()
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@example.org", "-c", "init.defaultBranch=main"]
    subprocess.run(git + ["init", "-q"], cwd=work, check=True)
    (work / "env.py").write_text("def make_env(**kwargs):\n    raise NotImplementedError\n")
    (work / "requirements.txt").write_text("numpy\n")
    subprocess.run(git + ["add", "."], cwd=work, check=True)
    subprocess.run(git + ["commit", "-q", "-m", "one"], cwd=work, check=True)
    sha = subprocess.run(["git", "rev-parse", "HEAD"], cwd=work, check=True, capture_output=True, text=True).stdout.strip()
    (tmp_path / "hub" / "org").mkdir(parents=True)
    subprocess.run(git + ["clone", "-q", "--bare", str(work), str(tmp_path / "hub" / "org" / "repo")], check=True)
    monkeypatch.setenv("GIT_CONFIG_COUNT", "1")
    monkeypatch.setenv("GIT_CONFIG_KEY_0", f"url.file://{tmp_path / 'hub'}/.insteadOf")
    monkeypatch.setenv("GIT_CONFIG_VALUE_0", "https://huggingface.co/")
    return sha


def test_hub_source_build_context(docker, hub):
    docker.script(image_inspect={"exit": 1}, build={"exit": 1, "stderr": "stop here"})
    with pytest.raises(RuntimeError, match="^sandbox image build failed: docker build failed:"):
        t.sandbox_start_env(f"hf://org/repo@{hub}:suite/task", trust_remote_code=True, packages=["extra"])
    (build,) = docker.builds()
    assert build["files"] == ["Dockerfile", "source/env.py", "source/requirements.txt"]
    assert "WORKDIR /opt/tovrel\nCOPY source /opt/tovrel/source\n\nRUN " in build["dockerfile"]
    assert ("gymnasium && if [ -f /opt/tovrel/source/requirements.txt ]; then python -m pip install --no-cache-dir -r "
            "/opt/tovrel/source/requirements.txt; fi && python -m pip install --no-cache-dir ") in build["dockerfile"]
    (image_inspect,) = docker.argvs("image")
    assert image_inspect[-1].startswith("tovrel-sandbox-org-repo-suite-task:")


def fetch_until_the_build_fails(docker, hub):
    """Starts the hub's env with docker failing its build: the fetched context is built from."""
    docker.script(image_inspect={"exit": 1}, build={"exit": 1, "stderr": "stop here"})
    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env(f"hf://org/repo@{hub}", trust_remote_code=True)
    assert str(err.value) == "sandbox image build failed: docker build failed:\nstderr:\nstop here"
    (build,) = docker.builds()
    assert build["files"] == ["Dockerfile", "source/env.py", "source/requirements.txt"]


def test_a_relative_temporary_folder_named_like_an_option(docker, hub, tmp_path, monkeypatch):
    # The build context lies in TMPDIR: a relative one beginning with "-" made git clone read
    # its destination as options ("unknown switch `t'").
    work = tmp_path / "cwd"
    (work / "-tmp").mkdir(parents=True)
    monkeypatch.chdir(work)
    monkeypatch.setenv("TMPDIR", "-tmp")
    fetch_until_the_build_fails(docker, hub)
    (call,) = [c for c in docker.calls() if c["argv"][0] == "build"]
    assert os.path.dirname(call["cwd"]) == str(work / "-tmp")
    assert os.listdir(work / "-tmp") == []


@pytest.mark.parametrize("variables", [("GIT_DIR", "GIT_INDEX_FILE"), ("GIT_WORK_TREE",), ("GIT_DIR", "GIT_WORK_TREE")])
def test_hub_fetch_ignores_the_callers_repository_variables(docker, hub, tmp_path, monkeypatch, variables):
    """A caller inside a repository of its own (a git hook exports GIT_DIR and GIT_INDEX_FILE)
    keeps that repository as it was: the clone and checkout work on the build context only."""
    mine = tmp_path / "mine"
    mine.mkdir()
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@example.org"]
    subprocess.run(git + ["init", "-q"], cwd=mine, check=True)
    (mine / "env.py").write_text("mine\n")
    subprocess.run(git + ["add", "env.py"], cwd=mine, check=True)
    subprocess.run(git + ["commit", "-q", "-m", "mine"], cwd=mine, check=True)
    before = {p: p.read_bytes() for p in [mine / "env.py", mine / ".git" / "index", mine / ".git" / "HEAD"]}
    values = {"GIT_DIR": mine / ".git", "GIT_INDEX_FILE": mine / ".git" / "index", "GIT_WORK_TREE": mine}
    for name in variables:
        monkeypatch.setenv(name, str(values[name]))
    fetch_until_the_build_fails(docker, hub)
    assert {p: p.read_bytes() for p in before} == before
    assert sorted(os.listdir(mine)) == [".git", "env.py"]


@pytest.mark.parametrize("case", ["build", "memory", "builder", "no image", "port", "checkout"])
def test_nothing_is_left_behind_when_a_step_fails(docker, hub, tmp_path, monkeypatch, case):
    """Whichever step fails, the build context is gone and a container that was made is removed."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    source, options = "CartPole-v1", {}
    built = [{"exit": 1}, {"stdout": "sha256:img\n"}]
    script, text = {
        "build": ({"image_inspect": {"exit": 1}, "build": {"exit": 1}}, "docker build failed:"),
        "memory": ({"image_inspect": {"exit": 1}}, "build_memory must be a docker size"),
        "builder": ({"image_inspect": {"exit": 1}, "buildx_inspect": {"exit": 1}, "buildx_create": {"exit": 1}},
                    "failed to create bounded docker buildx builder:"),
        "no image": ({"image_inspect": {"exit": 1}}, "docker build completed but image id was not found"),
        "port": ({"image_inspect": built, "run": {"stdout": CID + "\n"}, "port": {"exit": 1, "stderr": "gone"},
                  "inspect": {"stdout": "running\n0\n\n"}}, "docker port failed: gone"),
        "checkout": ({"image_inspect": {"exit": 1}}, f"git checkout failed for {'a' * 40}: "),
    }[case]
    if case == "memory":
        options = {"build_memory": "twenty"}
    elif case == "builder":
        options = {"build_memory": "2g"}
    elif case == "checkout":
        source, options = f"hf://org/repo@{'a' * 40}", {"trust_remote_code": True}
    docker.script(**script)
    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env(source, **options)
    assert text in str(err.value)
    assert os.listdir(tmp) == []
    if case == "build":  # the context was made where the check looks
        (build,) = [c for c in docker.calls() if c["argv"][0] == "build"]
        assert os.path.dirname(build["cwd"]) == str(tmp)
    if case == "port":
        assert docker.argvs()[-3:] == [["inspect", "--format", STATE_FORMAT, CID], ["stop", CID], ["rm", CID]]


def test_hub_source_start_with_a_branch(docker, hub, cartpole_server):
    port = cartpole_server
    docker.script(image_inspect={"stdout": "sha256:img\n"}, run={"stdout": CID + "\n"}, port={"stdout": f"127.0.0.1:{port}"})
    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env("hf://org/repo@main", trust_remote_code=True)
    assert str(err.value) == ("hugging face source policy violation: hf:// sandbox revision must be a full 40-character "
                              "git SHA by default; pass allow_unpinned_hf=True to opt into branch/tag resolution")
    result = t.sandbox_start_env("hf://org/repo@main:s", trust_remote_code=True, allow_unpinned_hf=True)
    assert result["requested_source"] == "hf://org/repo@main:s"
    assert result["resolved_source"] == f"hf://org/repo@{hub}:s"
    assert docker.bootstrap() == ('{"spec":{"kind":"hf","source_subdir":"source","suite":"s","task":null,'
                                  '"imports":[],"kwargs":{},"num_envs":1,"vectorization_mode":"sync"}}')
    with pytest.raises(RuntimeError) as err:
        t.sandbox_start_env("hf://org/missing@main", trust_remote_code=True, allow_unpinned_hf=True)
    assert str(err.value).startswith("failed to resolve hugging face source: git ls-remote failed for "
                                     "https://huggingface.co/org/missing: ")
