"""The sandbox compared with an independent reference (sandbox_reference.py) over tables of
inputs: source texts and their refusals, display forms, image tags (so the build-hash
document), launch arguments, bootstrap payloads, the generated Dockerfile and build
context, bounded builders, the choice of a local wheel, and the git command lines.

docker and git are small shell scripts here that log their arguments NUL-separated, so
that a table of a few hundred starts stays quick; readiness reaches a real CartPole
server on 127.0.0.1."""

from __future__ import annotations

import json
import os
import random
import re
import shlex
import subprocess
from pathlib import Path

import gymnasium as gym
import pytest

import sandbox_reference as ref
import tovrel._tovrel as t
from envclient_helpers import serving

CID = "c1d" + "0" * 61
COMMIT = "0123456789abcdef" * 2 + "01234567"
STATE_FORMAT = "{{.State.Status}}\n{{.State.ExitCode}}\n{{.State.Error}}"

# Every call appends ARGV, its arguments, then one name and value per logged variable.
FAKE_DOCKER = r"""#!/bin/sh
{ printf 'ARGV\0'; printf '%s\0' "$@"; printf 'BOOTSTRAP\0%s\0' "${TOVREL_BOOTSTRAP_JSON-<unset>}"; } >> "$FAKE_DIR/docker.log"
case "$1" in
  ps) exit 0 ;;
  image)
    if [ -e "$FAKE_DIR/built" ] || [ -z "$FAKE_BUILD" ]; then echo sha256:img; exit 0; fi
    exit 1 ;;
  build|buildx)
    if [ "$1 $2" = "buildx inspect" ]; then exit 1; fi
    if [ "$1 $2" = "buildx create" ]; then exit 0; fi
    cp Dockerfile "$FAKE_DIR/Dockerfile"
    find . -type f | sort > "$FAKE_DIR/files"
    touch "$FAKE_DIR/built"
    [ -n "$FAKE_RUN" ] && exit 0
    echo 'built, stopping here' >&2; exit 1 ;;
  run) [ -n "$FAKE_RUN" ] && { echo "$FAKE_CID"; exit 0; }; echo 'stopping here' >&2; exit 1 ;;
  port) echo "127.0.0.1:$FAKE_PORT" ;;
  *) exit 1 ;;
esac
"""

# ls-remote answers COMMIT for HEAD and branches, nothing for tags.
FAKE_GIT = r"""#!/bin/sh
{ printf 'ARGV\0'; printf '%s\0' "$@"; printf 'LFS\0%s\0' "${GIT_LFS_SKIP_SMUDGE-<unset>}"; printf 'CWD\0%s\0' "$PWD"; } >> "$FAKE_DIR/git.log"
case "$1" in
  ls-remote) case "$4" in refs/tags/*) ;; *) printf '%s\t%s\n' "$FAKE_COMMIT" "$4" ;; esac ;;
  clone) mkdir -p "$4/.git" && echo 'def make_env(): pass' > "$4/env.py" ;;
  checkout) ;;
  *) exit 1 ;;
esac
"""


def read_log(path: Path) -> list[dict]:
    """The logged calls: {"argv": [...], name: value, ...}."""
    if not path.exists():
        return []
    calls = []
    for record in path.read_bytes().decode().split("ARGV\0")[1:]:
        fields = record.split("\0")[:-1]
        names = [i for i, f in enumerate(fields) if f in ("BOOTSTRAP", "LFS", "CWD")]
        first = names[0]
        call = {"argv": fields[:first]}
        for i in names:
            call[fields[i]] = fields[i + 1]
        calls.append(call)
    return calls


class Fakes:
    def __init__(self, root: Path):
        self.root = root

    def reset(self):
        for name in ("docker.log", "git.log", "Dockerfile", "files", "built"):
            (self.root / name).unlink(missing_ok=True)

    def docker(self) -> list[dict]:
        return read_log(self.root / "docker.log")

    def git(self) -> list[dict]:
        return read_log(self.root / "git.log")

    def argvs(self, first: str) -> list[list[str]]:
        return [c["argv"] for c in self.docker() if c["argv"][0] == first]


@pytest.fixture(scope="module")
def server_port():
    server = t.PyEnvServer(gym.make("CartPole-v1"), "tcp://127.0.0.1:0")
    with serving(server) as address:
        yield int(address.rsplit(":", 1)[1])


@pytest.fixture
def fakes(tmp_path, monkeypatch, server_port):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, text in (("docker", FAKE_DOCKER), ("git", FAKE_GIT)):
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    root = tmp_path / "fake"
    root.mkdir()
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("FAKE_DIR", str(root))
    monkeypatch.setenv("FAKE_CID", CID)
    monkeypatch.setenv("FAKE_PORT", str(server_port))
    monkeypatch.setenv("FAKE_COMMIT", COMMIT)
    monkeypatch.setenv("FAKE_RUN", "1")
    monkeypatch.delenv("FAKE_BUILD", raising=False)
    for var in ("TOVREL_SANDBOX_BASE_IMAGE", "TOVREL_SANDBOX_TOVREL_PACKAGE", "TOVREL_SANDBOX_BUILD_MEMORY",
                "GIT_LFS_SKIP_SMUDGE"):
        monkeypatch.delenv(var, raising=False)
    return Fakes(root)


def pid_ns() -> str:
    return os.readlink("/proc/self/ns/pid")


def boot_id() -> str:
    return Path("/proc/sys/kernel/random/boot_id").read_text().strip()


def expected_run_args(name: str) -> list[str]:
    args = ref.run_args(name, "sha256:img", os.getpid(), pid_ns())
    # Beside the owner's process and namespace, its host (the kernel's boot id).
    at = args.index("--env")
    return args[:at] + ["--label", f"tovrel.sandbox.owner-host={boot_id()}"] + args[at:]


# ---- source texts ----

PIECES = ["hf://", "gym://", "org", "repo", "My.Org", "Env_Repo", "/", "@", ":", "main", "s", "t", "-", ".", "..",
          "--", "_", " ", "\t", "\u00a0", "\u2028", "\u200b", "\x1c", "é", "x://", "'", '"', "v1^", "a b", COMMIT,
          COMMIT.upper()]


def source_table() -> list[str]:
    """Hand-picked texts and a fixed sample of texts made of the pieces above."""
    picked = [
        "CartPole-v1", "  gym://CartPole-v1 ", "gym://", "gym:// ", "GYM://x", "s3://bucket/env", "ALE/Pong-v5",
        "my env id", "--rm", "-", "hf://", "hf:// ", "hf://org", "hf://org/", "hf://a/b/c", "hf://org/repo",
        f"hf://org/repo@{COMMIT}:suite/task", "hf://org/repo@main:", "hf://org/repo:", "hf://org/repo:a/b/c",
        "hf://org/repo:/t", "hf://org/repo:s/", "hf://org/repo@", "hf://@x", "hf://-org/repo", "hf://.org/repo",
        "hf://org/repo.", "hf://my--org/repo", "hf://org/re..po", "hf://org/re po", "hf://org/r\u00e9po",
        "hf://org/repo@ v2 : s / t ", "hf://org/repo@a\u00a0b", "hf://org/repo@-x", "hf://org/repo:-s",
        "hf://org/repo:s/-t", "hf://org/repo@a@b", "hf://org/repo:a:b", "hf://org/repo@x:s/t\u2028",
        "hf://My.Org/Env_Repo:Suite/Task-1", "hf:///repo", "hf://org//repo", "hf://org/repo@v1^", "hf://org/repo@a:b",
        "gym://\u00a0x\u00a0", "\u2028CartPole-v1\u3000", "\x1cCartPole\x1c", "\u200bid", "x:/y", "a://",
    ]
    rng = random.Random(13)
    generated = []
    for _ in range(120):
        head = rng.choice(["hf://", "", "gym://"])
        generated.append(head + "".join(rng.choice(PIECES) for _ in range(rng.randint(1, 7))))
    # Hub texts put together from parts, each part well formed three times in four.
    def part(good, bad):
        return rng.choice(bad if rng.random() < 0.25 else good)

    for _ in range(160):
        generated.append(
            "hf://" + part(["org", "My.Org", "a_b", "o-r", "0"], ["-org", "o..r", "o r", " org", "\u00e9", "org."])
            + "/" + part(["repo", "Env_Repo", "r.x", "x"], ["r--x", "r ", "r:", "r@", "", "a/b"])
            + part(["", "@main", f"@{COMMIT}", f"@{COMMIT.upper()}", "@ v2 ", "@x/y"],
                   ["@-x", "@a b", "@v1^", "@", "@a@b", "@\u00e9", "@a:b"])
            + part(["", ":s", ":s/t", ": s / t ", ":\u00e9"], [":s/", ":/t", ":a/b/c", ":-s", ":s/-t", ":s\u2028", ":"]))
    return picked + generated


def test_sources_against_the_reference(fakes):
    """Refusals word for word before any command runs; accepted texts give the reference's
    display forms, image tag, container name, launch arguments, payload and git calls."""
    mismatches = []
    accepted = {"Gym": 0, "Hub": 0}
    for text in source_table():
        fakes.reset()
        try:
            source = ref.parse_source(text)
        except ref.Refused as refused:
            with pytest.raises(RuntimeError) as err:
                t.sandbox_start_env(text, trust_remote_code=True, allow_unpinned_hf=True)
            if str(err.value) != f"invalid sandbox source: {refused}" or fakes.docker() or fakes.git():
                mismatches.append((text, str(err.value), str(refused)))
            continue
        pinned = isinstance(source, ref.Hub) and source.revision is not None and re.fullmatch(
            "[0-9a-fA-F]{40}", source.revision)
        commit = None if isinstance(source, ref.Gym) else (source.revision if pinned else COMMIT)
        refusal = isinstance(source, ref.Hub) and source.revision and not pinned and ref.revision_refusal(
            source.revision)
        if refusal:
            with pytest.raises(RuntimeError) as err:
                t.sandbox_start_env(text, trust_remote_code=True, allow_unpinned_hf=True)
            if str(err.value) != f"failed to resolve hugging face source: {refusal}" or fakes.git():
                mismatches.append((text, str(err.value), refusal))
            continue
        accepted[type(source).__name__] += 1
        try:
            result = t.sandbox_start_env(text, trust_remote_code=True, allow_unpinned_hf=True)
        except RuntimeError as e:
            mismatches.append((text, "refused", str(e)))
            continue
        got = {"result": result, "tag": fakes.argvs("image")[0][-1], "run": fakes.argvs("run")[0],
               "payload": [c["BOOTSTRAP"] for c in fakes.docker() if c["argv"][0] == "run"][0],
               "git": [c["argv"] for c in fakes.git()]}
        name = got["run"][-4]
        url = f"https://huggingface.co/{source.repo}" if isinstance(source, ref.Hub) else None
        if isinstance(source, ref.Gym) or pinned:
            git = []
        elif source.revision is None:
            git = [["ls-remote", "--", url, "HEAD"]]
        else:
            git = [["ls-remote", "--", url, f"refs/tags/{source.revision}"],
                   ["ls-remote", "--", url, f"refs/heads/{source.revision}"]]
        want = {"result": {"requested_source": ref.display(source),
                           "resolved_source": ref.resolved_display(source, commit),
                           "address": f"tcp://127.0.0.1:{os.environ['FAKE_PORT']}", "container_id": CID},
                "tag": ref.image_tag(source, commit), "run": expected_run_args(name),
                "payload": ref.compact(ref.payload(source)), "git": git}
        if not re.fullmatch(f"tovrel-sandbox-{re.escape(ref.slug(source))}-[0-9a-f]{{32}}", name):
            mismatches.append((text, "name", name))
        for key in want:
            if got[key] != want[key]:
                mismatches.append((text, key, got[key], want[key]))
    assert mismatches == []
    assert accepted["Gym"] > 50 and accepted["Hub"] > 20, accepted


# ---- options: build hash, Dockerfile, build context, payload ----

def start_and_build(fakes, source="CartPole-v1", **options):
    """One start that builds its image; the start's error text, or None."""
    fakes.reset()
    os.environ["FAKE_BUILD"] = "1"
    try:
        t.sandbox_start_env(source, **options)
    except RuntimeError as e:
        return str(e)
    finally:
        del os.environ["FAKE_BUILD"]
    return None


OPTION_CASES = [
    {},
    {"base_image": "  python:3.12-slim  ", "packages": [" numpy ", "it's", "a b", "$(touch x)", "`x`", "\\"],
     "imports": [" my_envs ", 'q"uote', "\u00e9"]},
    {"tovrel_package": "tovrel @ https://example.org/t.whl", "packages": ["pkg==1; python_version>'3'"]},
    {"tovrel_package": "tovrel[extra]>=0.1 ; sys_platform == 'linux'"},
    {"base_image": "registry.example.org:5000/team/py:3.11 AS x", "imports": ["a", "b"]},
    {"kwargs_json": '{"b": [1, {"z": null, "y": "\\n"}], "a": {"d": 1, "c": 0}, "\\u00e9": true, "B": false}',
     "num_envs": 3, "vectorization_mode": " async "},
    {"kwargs_json": '{"a": 1, "a": 2}', "num_envs": 2**64 - 1},
]


@pytest.mark.parametrize("options", OPTION_CASES, ids=range(len(OPTION_CASES)))
def test_options_against_the_reference(fakes, options):
    assert start_and_build(fakes, **options) is None
    base = ref.trim(options.get("base_image", ref.DEFAULT_BASE_IMAGE))
    package = ref.trim(options.get("tovrel_package", ref.default_package()))
    packages = [ref.trim(p) for p in options.get("packages", [])]
    imports = [ref.trim(i) for i in options.get("imports", [])]
    source = ref.Gym("CartPole-v1")
    tag = ref.image_tag(source, None, base, package, packages, imports)
    assert [a for a in fakes.argvs("image")] == [["image", "inspect", "--format", "{{.Id}}", tag]] * 2
    assert fakes.argvs("build") == [["build", "-t", tag, "."]]
    assert (fakes.root / "Dockerfile").read_text() == ref.dockerfile(source, base, package, packages)
    assert (fakes.root / "files").read_text() == "./Dockerfile\n"
    mode = ref.trim(options.get("vectorization_mode", "sync"))
    want = ref.payload(source, imports, options.get("kwargs_json"), options.get("num_envs", 1), mode)
    (payload,) = [c["BOOTSTRAP"] for c in fakes.docker() if c["argv"][0] == "run"]
    assert payload == ref.compact(want)
    # A POSIX shell undoes both quoting levels of the RUN line: pip gets each requirement unchanged.
    (run_line,) = [line for line in ref.dockerfile(source, base, package, packages).splitlines()
                   if line.startswith("RUN ")]
    _, _, chain = shlex.split(run_line[len("RUN "):])
    shown = subprocess.run(["sh", "-c", chain.replace(ref.PIP, "printf '%s|'")], capture_output=True, text=True,
                           check=True).stdout
    assert shown == "--upgrade|pip|" + f"{package}|gymnasium|" + "".join(f"{p}|" for p in packages)


def test_hub_source_build_context_and_git_calls(fakes):
    """Clone and checkout skip large-file content; checkout runs in the clone on the pinned commit."""
    wheel_dir = fakes.root.parent / "wheels"
    wheel_dir.mkdir()
    wheel = wheel_dir / "tovrel-0.1.0-cp311-cp311-manylinux_2_17_x86_64.whl"
    wheel.write_bytes(b"a wheel")
    assert start_and_build(fakes, "hf://org/repo@main:s", trust_remote_code=True, allow_unpinned_hf=True,
                           tovrel_package=str(wheel), packages=["extra"]) is None
    source = ref.parse_source("hf://org/repo@main:s")
    package = ref.wheel_package(str(wheel))
    tag = ref.image_tag(source, COMMIT, package=package, packages=["extra"])
    assert fakes.argvs("image")[0][-1] == tag
    assert (fakes.root / "Dockerfile").read_text() == ref.dockerfile(source, package=package, packages=["extra"])
    assert (fakes.root / "files").read_text() == f"./Dockerfile\n./packages/{wheel.name}\n./source/env.py\n"
    url = "https://huggingface.co/org/repo"
    calls = fakes.git()
    assert [c["argv"] for c in calls[:2]] == [["ls-remote", "--", url, "refs/tags/main"],
                                              ["ls-remote", "--", url, "refs/heads/main"]]
    assert [c["LFS"] for c in calls] == ["<unset>", "<unset>", "1", "1"]
    clone, checkout = calls[2], calls[3]
    assert clone["argv"][:3] == ["clone", "--quiet", url] and clone["argv"][3].endswith("/source")
    # The commit is taken as a commit (detached), never as a branch or a path.
    assert checkout["argv"] == ["checkout", "--quiet", "--detach", COMMIT]
    assert checkout["CWD"] == clone["argv"][3]
    assert not os.path.exists(os.path.dirname(clone["argv"][3]))


MEMORY_CASES = ["20g", "20GB", "512m", "1.5g", "17179869184", " 2T ", "+3g", ".5g", "5.", "1e3", "2kb", "inf",
                "Infinity", "1b", "0g", "-1g", "g", "20x", "20 g", "nan", "0x10", "1gb b", "--", "-inf", "1e-3",
                "auto", "AUTO", "off", "None", "unbounded", "  "]


def reference_memory(value: str) -> str | None:
    """The limit text, None for a plain build; raises Refused."""
    value = ref.trim(value)
    lower = value.lower()
    if lower in ("", "unbounded", "none", "off"):
        return None
    if lower == "auto":
        total = None
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemTotal:"):
                total = int(line.split()[1]) * 1024
                break
        gib = 1024**3
        return str(max(max(total - 8 * gib, 0), 4 * gib))
    text = lower[:-1] if lower.endswith("b") else lower
    text = text[:-1] if text and text[-1] in "kmgt" else text
    try:
        ok = bool(text) and text.strip() == text and float(text) > 0 and "_" not in text
    except ValueError:
        ok = False
    if not ok:
        raise ref.Refused('build_memory must be a docker size like "20g", or "auto"/"off"; got ' + json.dumps(value))
    return value


@pytest.mark.parametrize("memory", MEMORY_CASES)
def test_build_memory_against_the_reference(fakes, memory):
    try:
        limit = reference_memory(memory)
    except ref.Refused as refused:
        assert start_and_build(fakes, build_memory=memory) == f"sandbox image build failed: {refused}"
        assert not fakes.argvs("build") and not fakes.argvs("buildx")
        return
    assert start_and_build(fakes, build_memory=memory) is None
    tag = ref.image_tag(ref.Gym("CartPole-v1"))
    if limit is None:
        assert fakes.argvs("build") == [["build", "-t", tag, "."]] and not fakes.argvs("buildx")
        return
    builder = "tovrel-build-" + "".join(c.lower() if c.isascii() and c.isalnum() else "-" for c in limit)
    assert fakes.argvs("buildx") == [
        ["buildx", "inspect", builder],
        ["buildx", "create", "--name", builder, "--driver", "docker-container", "--driver-opt", f"memory={limit}",
         "--driver-opt", f"memory-swap={limit}"],
        ["buildx", "build", "--builder", builder, "--load", "-t", tag, "."]]


# ---- the local wheel ----

WHEELS = [
    "tovrel-0.1.0-cp39-abi3-manylinux_2_17_x86_64.whl",
    "tovrel-0.1.0-cp311-cp311-manylinux_2_17_x86_64.manylinux2014_x86_64.whl",
    "tovrel-0.1.0-cp311-cp311-linux_x86_64.whl",
    "tovrel-0.1.0-cp312-abi3-manylinux_2_17_x86_64.whl",
    "tovrel-0.1.0-cp310-cp310-musllinux_1_2_x86_64.whl",
    "tovrel-0.1.0-cp38-abi3-musllinux_1_1_x86_64.whl",
    "tovrel-0.1.0-cp311-cp311-manylinux_2_17_aarch64.whl",
    "tovrel-0.1.0-pp310-pp310-manylinux_2_17_x86_64.whl",
    "tovrel-0.1.0-1-cp313-cp313-linux_x86_64.whl",
    "other-0.1.0-cp311-cp311-manylinux_2_17_x86_64.whl",
    "tovrel-0.1.0-cp3-abi3-manylinux_x86_64.whl",
    "tovrel-cp311-cp311-manylinux_2_17_x86_64.whl",
    "tovrel-0.1.0-cp311-cp311-manylinux_2_17_x86_64.WHL",
    "tovrel-0.1.0-cp311-cp311-win_amd64.whl",
]

BASE_IMAGES = ["python:3.11-slim", "python:3.9", "python:3.12.4-bookworm", "python:3.10-alpine", "python:3.8-alpine",
               "pypy:3.10", "team/py3.10-runner:latest", "ubuntu:22.04", "python", "python:latest",
               "localhost:5000/python", "registry/python3.13:musl", "my_musl_py3.11", "Python3.11", "python:3.x",
               "py3.7-alpine", "docker.io/library/python:3.11@sha256:abc"]


@pytest.fixture
def checkout(tmp_path, monkeypatch):
    root = tmp_path / "checkout"
    (root / "dist").mkdir(parents=True)
    (root / "CMakeLists.txt").write_text("")
    (root / "pyproject.toml").write_text("")
    (root / "src").mkdir()
    monkeypatch.chdir(root / "src")
    return root


@pytest.mark.parametrize("names", [WHEELS, WHEELS[::-1], WHEELS[2:], WHEELS[6:]], ids=["all", "reversed", "no-abi3-39",
                                                                                       "few"])
def test_local_wheel_against_the_reference(fakes, checkout, names):
    for name in names:
        (checkout / "dist" / name).write_bytes(name.encode())
    mismatches = []
    for image in BASE_IMAGES:
        fakes.reset()
        try:
            chosen = ref.choose_wheel(names, image)
        except ref.Refused as refused:
            want = f"tovrel wheel resolution failed: {refused}"
        else:
            want = (None if chosen else
                    "tovrel wheel resolution failed: tovrel_package='local' could not find a compatible Linux Tovrel "
                    f"wheel in {checkout / 'dist'}; build one on a Linux host with the project's wheel build or pass "
                    "an explicit wheel path")
        got = start_and_build(fakes, base_image=image, tovrel_package="local")
        if got != want:
            mismatches.append((image, got, want))
            continue
        if want is None:
            package = ref.wheel_package(str(checkout / "dist" / chosen))
            if fakes.argvs("image")[0][-1] != ref.image_tag(ref.Gym("CartPole-v1"), None, image, package):
                mismatches.append((image, "tag", chosen))
            if (fakes.root / "files").read_text() != f"./Dockerfile\n./packages/{chosen}\n":
                mismatches.append((image, "files", (fakes.root / "files").read_text(), chosen))
    assert mismatches == []
