"""Entry point of a sandbox container: serve the environment that the
bootstrap payload in ``TOVREL_BOOTSTRAP_JSON`` describes.

The payload is ``{"spec": {...}}`` with ``kind`` "gym" (``env_id``) or "hf"
(``source_subdir``, ``suite``, ``task``), plus ``imports``, ``kwargs``,
``num_envs`` and ``vectorization_mode``. A hub repository's ``env.py`` must
define ``make_env(**kwargs)``; it is called with ``suite`` and ``task`` added
to the keyword arguments when the source names them.

The environment is served on port ``TOVREL_PORT`` (50051 by default) of
``TOVREL_HOST`` (all interfaces by default) until the process is stopped.
"""

from __future__ import annotations

import importlib
import importlib.util
import json
import os
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

DEFAULT_PORT = 50051


class BootstrapError(RuntimeError):
    """The payload cannot be read or does not describe an environment."""


def read_spec(text: str | None) -> dict[str, Any]:
    if not text:
        raise BootstrapError("TOVREL_BOOTSTRAP_JSON is not set")
    try:
        payload = json.loads(text)
    except json.JSONDecodeError as e:
        raise BootstrapError(f"TOVREL_BOOTSTRAP_JSON is not valid JSON: {e}") from e
    spec = payload.get("spec") if isinstance(payload, dict) else None
    if not isinstance(spec, dict) or spec.get("kind") not in ("gym", "hf"):
        raise BootstrapError('TOVREL_BOOTSTRAP_JSON must hold {"spec": {"kind": "gym" | "hf", ...}}')
    num_envs = spec.get("num_envs", 1)
    if not isinstance(num_envs, int) or isinstance(num_envs, bool) or num_envs < 1:
        raise BootstrapError("num_envs must be an integer of at least 1")
    if spec.get("vectorization_mode", "sync") not in ("sync", "async"):
        raise BootstrapError("vectorization_mode must be 'sync' or 'async'")
    if not isinstance(spec.get("kwargs", {}), dict):
        raise BootstrapError("kwargs must be an object")
    return spec


def _load_env_module(source_dir: Path):
    env_file = source_dir / "env.py"
    if not env_file.is_file():
        raise BootstrapError(f"{env_file} does not exist")
    sys.path.insert(0, str(source_dir))
    module_spec = importlib.util.spec_from_file_location("env", env_file)
    module = importlib.util.module_from_spec(module_spec)
    sys.modules["env"] = module
    module_spec.loader.exec_module(module)
    if not callable(getattr(module, "make_env", None)):
        raise BootstrapError(f"{env_file} must define make_env(**kwargs)")
    return module


def env_factory(spec: dict[str, Any], workdir: Path) -> Callable[[], Any]:
    """A callable that makes one copy of the described environment."""
    for name in spec.get("imports", []):
        importlib.import_module(name)
    kwargs = dict(spec.get("kwargs", {}))
    if spec["kind"] == "gym":
        import gymnasium as gym

        env_id = spec["env_id"]
        return lambda: gym.make(env_id, **kwargs)
    module = _load_env_module(workdir / spec.get("source_subdir", "source"))
    for key in ("suite", "task"):
        if spec.get(key) is not None:
            kwargs[key] = spec[key]
    return lambda: module.make_env(**kwargs)


def build_server(spec: dict[str, Any], address: str, workdir: Path):
    """The environment server for the spec, not yet started."""
    from tovrel import _tovrel

    make = env_factory(spec, workdir)
    num_envs = spec.get("num_envs", 1)
    if num_envs == 1:
        return _tovrel.PyEnvServer(make(), address)
    import gymnasium as gym

    vector_cls = gym.vector.AsyncVectorEnv if spec.get("vectorization_mode") == "async" else gym.vector.SyncVectorEnv
    return _tovrel.PyVectorEnvServer(vector_cls([make for _ in range(num_envs)]), address)


def main() -> int:
    try:
        spec = read_spec(os.environ.get("TOVREL_BOOTSTRAP_JSON"))
        port = int(os.environ.get("TOVREL_PORT", DEFAULT_PORT))
        host = os.environ.get("TOVREL_HOST", "0.0.0.0")
        server = build_server(spec, f"tcp://{host}:{port}", Path.cwd())
    except BootstrapError as e:
        print(f"tovrel sandbox bootstrap: {e}", file=sys.stderr)
        return 2
    print(f"tovrel sandbox serving on {server.address()}", flush=True)
    server.serve()
    return 0


if __name__ == "__main__":
    sys.exit(main())
