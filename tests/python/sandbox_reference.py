"""An independent reference of what the sandbox writes and refuses, in plain Python:
source texts and their refusals, display forms, slugs, the build-hash document,
image tags, the install chain, the generated Dockerfile, the bootstrap payload,
the launch arguments and the choice of a local wheel. Written from the rules
alone, without the extension, so that the tests can compare the two over tables
of inputs."""

from __future__ import annotations

import hashlib
import json
import os
from dataclasses import dataclass

# Unicode White_Space.
WHITE_SPACE = frozenset(
    [chr(c) for c in range(0x09, 0x0E)] + [" ", "\x85", "\xa0", "\u1680"]
    + [chr(c) for c in range(0x2000, 0x200B)] + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"])

VERSION = "0.1.0-rc.10"
DEFAULT_BASE_IMAGE = "python:3.11-slim"
ENV_PORT = 50051
PIP = "python -m pip install --no-cache-dir"


def trim(text: str) -> str:
    start, end = 0, len(text)
    while start < end and text[start] in WHITE_SPACE:
        start += 1
    while end > start and text[end - 1] in WHITE_SPACE:
        end -= 1
    return text[start:end]


class Refused(Exception):
    """A refusal, its message as the system words it."""


@dataclass(frozen=True)
class Gym:
    env_id: str


@dataclass(frozen=True)
class Hub:
    repo: str
    revision: str | None = None
    suite: str | None = None
    task: str | None = None


def validate_ref_part(name: str, text: str) -> str:
    text = trim(text)
    if not text:
        raise Refused(f"{name} must not be empty")
    if any(c in WHITE_SPACE for c in text):
        raise Refused(f"{name} must not contain whitespace")
    if text.startswith("-"):
        raise Refused(f"{name} must not start with '-'")
    return text


def validate_hf_repo_part(name: str, text: str) -> None:
    validate_ref_part(name, text)
    if text[0] in "-." or text[-1] in "-.":
        raise Refused(f"hugging face {name} must not start or end with '-' or '.'")
    if "--" in text or ".." in text:
        raise Refused(f"hugging face {name} must not contain '--' or '..'")
    allowed = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.")
    if any(c not in allowed for c in text):
        raise Refused(f"hugging face {name} may only contain ASCII letters, digits, '-', '_', and '.'")


def _parse_hub(rest: str) -> Hub:
    text = trim(rest)
    if not text:
        raise Refused("hugging face source must include org/repo")
    body, suite, task = text, None, None
    colon = text.rfind(":")
    if colon > 0 and colon != len(text) - 1:
        selector, body = text[colon + 1:], text[:colon]
        task_text = None
        if "/" in selector:
            pieces = selector.split("/")
            if len(pieces) != 2 or not pieces[0] or not pieces[1]:
                raise Refused("hugging face selector must look like :suite or :suite/task")
            selector, task_text = pieces
        suite = validate_ref_part("suite", selector)
        if task_text is not None:
            task = validate_ref_part("task", task_text)
    revision = None
    at = body.rfind("@")
    if at != -1:
        if at == 0 or at == len(body) - 1:
            raise Refused("hugging face revision must look like @revision")
        revision = validate_ref_part("revision", body[at + 1:])
        body = body[:at]
    parts = body.split("/")
    if len(parts) != 2 or not parts[0] or not parts[1]:
        raise Refused("hugging face sources must look like hf://org/repo[@revision][:suite[/task]]")
    validate_hf_repo_part("owner", parts[0])
    validate_hf_repo_part("repo", parts[1])
    return Hub(body, revision, suite, task)


def parse_source(text: str) -> Gym | Hub:
    text = trim(text)
    if not text:
        raise Refused("sandbox source must not be empty")
    if len(text) >= 6 and text.startswith("gym://"):
        env_id = trim(text[6:])
        if not env_id:
            raise Refused("gym source must include an environment id")
        return Gym(env_id)
    if len(text) >= 5 and text.startswith("hf://"):
        return _parse_hub(text[5:])
    if "://" in text:
        raise Refused(f"unsupported sandbox source '{text}'")
    return Gym(text)


def revision_refusal(revision: str) -> str | None:
    """Why a revision that is no pinned commit cannot be asked for by name, or None."""
    if revision.startswith("-"):
        return f"revision must not start with '-': '{revision}'"
    if any(c in "*?[\\]^~: " for c in revision):
        return f"revision contains characters that are not allowed in a tag or branch name: '{revision}'"
    return None


def _selector(source: Hub) -> str:
    return (f":{source.suite}" if source.suite is not None else "") + (f"/{source.task}" if source.task is not None else "")


def display(source: Gym | Hub) -> str:
    if isinstance(source, Gym):
        return f"gym://{source.env_id}"
    revision = f"@{source.revision}" if source.revision is not None else ""
    return f"hf://{source.repo}{revision}{_selector(source)}"


def resolved_display(source: Gym | Hub, commit: str | None) -> str:
    if isinstance(source, Gym):
        return display(source)
    return f"hf://{source.repo}@{commit}{_selector(source)}"


def sanitize_slug(text: str) -> str:
    out, in_run = [], False
    for c in text:
        if "a" <= c <= "z" or "0" <= c <= "9":
            out.append(c)
            in_run = False
        elif "A" <= c <= "Z":
            out.append(c.lower())
            in_run = False
        elif not in_run:
            out.append("-")
            in_run = True
    slug = "".join(out).strip("-")
    return slug or "env"


def slug(source: Gym | Hub) -> str:
    if isinstance(source, Gym):
        return sanitize_slug(source.env_id)
    text = source.repo.replace("/", "-")
    if source.suite is not None:
        text += "-" + source.suite
    if source.task is not None:
        text += "-" + source.task
    return sanitize_slug(text)


def compact(value) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def resolved_json(source: Gym | Hub, commit: str | None) -> dict:
    if isinstance(source, Gym):
        return {"kind": "gym", "env_id": source.env_id}
    return {"kind": "hf", "repo": source.repo, "resolved_revision": commit, "suite": source.suite, "task": source.task}


@dataclass(frozen=True)
class Wheel:
    source_path: str
    install_path: str
    sha256: str


def wheel_package(path: str) -> Wheel:
    real = os.path.realpath(path)
    with open(real, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return Wheel(real, "/opt/tovrel/packages/" + os.path.basename(real), digest)


def default_package() -> str:
    version = VERSION
    for marker, letter in (("-alpha.", "a"), ("-beta.", "b"), ("-rc.", "rc")):
        if marker in version:
            before, after = version.split(marker, 1)
            version = before + letter + after
            break
    return f"tovrel=={version}"


def package_json(package: str | Wheel) -> dict:
    if isinstance(package, Wheel):
        return {"kind": "wheel", "source_path": package.source_path, "install_path": package.install_path,
                "sha256": package.sha256}
    return {"kind": "pip", "spec": package}


def build_hash_document(source: Gym | Hub, commit: str | None, base_image: str, package: str | Wheel,
                        packages=(), imports=()) -> str:
    return compact({"schema_version": 1, "source": resolved_json(source, commit), "base_image": base_image,
                    "tovrel_package": package_json(package), "packages": list(packages), "imports": list(imports)})


def image_tag(source: Gym | Hub, commit: str | None = None, base_image: str = DEFAULT_BASE_IMAGE,
              package: str | Wheel | None = None, packages=(), imports=()) -> str:
    package = default_package() if package is None else package
    document = build_hash_document(source, commit, base_image, package, packages, imports)
    return f"tovrel-sandbox-{slug(source)}:{hashlib.sha256(document.encode()).hexdigest()[:12]}"


def shell_quote(text: str) -> str:
    return "'" + text.replace("'", "'\"'\"'") + "'"


def install_chain(source: Gym | Hub, package: str | Wheel, packages=()) -> str:
    target = package.install_path if isinstance(package, Wheel) else package
    commands = [f"{PIP} --upgrade pip", f"{PIP} {shell_quote(target)}", f"{PIP} gymnasium"]
    if isinstance(source, Hub):
        commands.append("if [ -f /opt/tovrel/source/requirements.txt ]; then "
                        f"{PIP} -r /opt/tovrel/source/requirements.txt; fi")
    if packages:
        commands.append(f"{PIP} " + " ".join(shell_quote(p) for p in packages))
    return " && ".join(commands)


def dockerfile(source: Gym | Hub, base_image: str = DEFAULT_BASE_IMAGE, package: str | Wheel | None = None,
               packages=()) -> str:
    package = default_package() if package is None else package
    lines = ["# syntax=docker/dockerfile:1.7", "", f"FROM {base_image}", "", f"ENV TOVREL_PORT={ENV_PORT}",
             "ENV PYTHONUNBUFFERED=1", "", "WORKDIR /opt/tovrel"]
    if isinstance(source, Hub):
        lines.append("COPY source /opt/tovrel/source")
    if isinstance(package, Wheel):
        lines.append("COPY packages /opt/tovrel/packages")
    lines += ["", f"RUN sh -lc {shell_quote(install_chain(source, package, packages))}", "", f"EXPOSE {ENV_PORT}",
              'ENTRYPOINT ["python", "-m", "tovrel._bootstrap.sandbox_env"]']
    return "".join(line + "\n" for line in lines)


def _sorted_keys(value):
    if isinstance(value, dict):
        # Byte order of UTF-8 keys is code point order.
        return {key: _sorted_keys(value[key]) for key in sorted(value)}
    if isinstance(value, list):
        return [_sorted_keys(v) for v in value]
    return value


def payload(source: Gym | Hub, imports=(), kwargs_json: str | None = None, num_envs: int = 1,
            mode: str = "sync") -> dict:
    """The payload as a value; the key order is part of it (dicts keep insertion order)."""
    kwargs = _sorted_keys(json.loads(kwargs_json)) if kwargs_json is not None else {}
    if isinstance(source, Gym):
        spec = {"kind": "gym", "env_id": source.env_id}
    else:
        spec = {"kind": "hf", "source_subdir": "source", "suite": source.suite, "task": source.task}
    spec.update({"imports": list(imports), "kwargs": kwargs, "num_envs": num_envs, "vectorization_mode": mode})
    return {"spec": spec}


def run_args(name: str, image: str, owner_pid: int, pid_ns: str | None) -> list[str]:
    """The launch arguments as the rules list them, the payload as "--env NAME=VALUE" replaced by
    the variable's name alone (the value travels in docker's environment)."""
    args = ["run", "-d", "--cap-drop", "ALL", "--security-opt", "no-new-privileges", "--label", "tovrel.sandbox=1",
            "--label", f"tovrel.sandbox.owner-pid={owner_pid}"]
    if pid_ns is not None:
        args += ["--label", f"tovrel.sandbox.owner-pid-ns={pid_ns}"]
    return args + ["--env", "TOVREL_BOOTSTRAP_JSON", "--name", name, "-p", f"127.0.0.1:0:{ENV_PORT}", image]


# ---- local wheel choice ----

def parse_cp_version(digits: str) -> tuple[int, int] | None:
    if len(digits) < 2 or not all("0" <= c <= "9" for c in digits):
        return None
    minor = int(digits[1:])
    return (int(digits[0]), minor) if minor < 2**32 else None


def parse_version_prefix(text: str) -> tuple[int, int] | None:
    i = 0
    while i < len(text) and "0" <= text[i] <= "9":
        i += 1
    if i == 0 or i >= len(text) or text[i] != ".":
        return None
    j = i + 1
    while j < len(text) and "0" <= text[j] <= "9":
        j += 1
    if j == i + 1:
        return None
    major, minor = int(text[:i]), int(text[i + 1:j])
    return (major, minor) if major < 2**32 and minor < 2**32 else None


def image_python_version(image: str) -> tuple[int, int] | None:
    text, tag = (image.rsplit(":", 1) if ":" in image else (image, ""))
    name = text.rsplit("/", 1)[-1]
    if name in ("python", "pypy") and tag:
        found = parse_version_prefix(tag)
        if found:
            return found
    words, word = [], ""
    for c in image + "\0":
        if c.isascii() and (c.isalnum() or c == "."):
            word += c
        else:
            words.append(word)
            word = ""
    for word in words:
        if word.startswith("python"):
            found = parse_version_prefix(word[6:])
            if found:
                return found
        if word.startswith("py"):
            found = parse_version_prefix(word[2:])
            if found:
                return found
    return None


def image_is_musl(image: str) -> bool:
    words = image.replace("-", " ").replace("/", " ").replace(".", " ").replace(":", " ").replace("_", " ").split(" ")
    return "musl" in words or "alpine" in words


def wheel_candidate(name: str, image: tuple[int, int], musl: bool) -> tuple[bool, bool, bytes] | None:
    """The sort key of a fitting wheel, or None."""
    if not name.endswith(".whl"):
        return None
    parts = name[:-4].split("-")
    if len(parts) < 5 or parts[0] != "tovrel":
        return None
    python_tag, abi_tag, platform = parts[-3], parts[-2], parts[-1]
    if python_tag[:2] not in ("cp", "pp"):
        return None
    version = parse_cp_version(python_tag[2:])
    if version is None:
        return None
    if abi_tag == "abi3":
        if version > image:
            return None
        exact = False
    else:
        if abi_tag != python_tag or version != image:
            return None
        exact = True
    if "x86_64" not in platform:
        return None
    if musl:
        if not platform.startswith("musllinux"):
            return None
        plain = False
    elif platform.startswith("manylinux"):
        plain = False
    elif platform.startswith("linux_"):
        plain = True
    else:
        return None
    return (plain, exact, name.encode())


def choose_wheel(names: list[str], base_image: str) -> str | None:
    version = image_python_version(base_image)
    if version is None:
        raise Refused(f"could not determine the Python version of base image '{base_image}' for "
                      "tovrel_package='local'; use an official python:X.Y image or pass an explicit wheel path")
    musl = image_is_musl(base_image)
    keyed = [(key, name) for name in names if (key := wheel_candidate(name, version, musl)) is not None]
    return min(keyed)[1] if keyed else None
