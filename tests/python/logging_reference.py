"""A small, independent statement of what the module's logging set-up, phase
profiling and error mapping must do, written from their description rather
than from the extension's code. test_logging_reference.py compares the
extension with it over tables of inputs."""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

# ---- the profiling switch

TRUE_WORDS = ("1", "on", "ON", "yes", "YES", "true", "TRUE")


def env_flag(raw: bytes | None) -> bool:
    """An environment variable's bytes (None: unset) read as a switch: only the
    exact true words, as valid UTF-8, with nothing around them."""
    if raw is None:
        return False
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return text in TRUE_WORDS


def profiling_on(phases: bytes | None, profile: bytes | None) -> bool:
    """TOVREL_PROFILE_PHASES first; TOVREL_PROFILE only when that is no true word."""
    return env_flag(phases) or env_flag(profile)


# ---- the subscriber


def colours_on(no_color: bytes | None) -> bool:
    """Colours stay on unless NO_COLOR holds a non-empty valid UTF-8 value."""
    if no_color is None or no_color == b"":
        return True
    try:
        no_color.decode("utf-8")
    except UnicodeDecodeError:
        return True
    return False


LEVELS = ("off", "error", "warn", "info", "debug", "trace")


def _level(text: str) -> int | None:
    text = text.strip().lower()
    return LEVELS.index(text) if text in LEVELS else None


@dataclass(frozen=True)
class Filter:
    default: int
    targets: tuple[tuple[str, int], ...]  # directive targets with their levels

    def enabled(self, target: str, level: str) -> bool:
        matching = [(len(t), lv) for t, lv in self.targets if target.startswith(t)]
        limit = max(matching)[1] if matching else self.default
        return LEVELS.index(level) <= limit


INFO_ONLY = Filter(LEVELS.index("info"), ())


def parse_filter(raw: bytes | None) -> Filter:
    """The filter variable: comma-separated directives, each a level (the level
    of every target no other directive names) or target=level (every target
    that starts with it; the longest such target wins; a later directive for
    the same target replaces an earlier one). Unset, not UTF-8, empty or any
    directive that does not parse: INFO for every target."""
    if raw is None:
        return INFO_ONLY
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return INFO_ONLY
    default = LEVELS.index("info")
    targets: dict[str, int] = {}
    any_directive = False
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        any_directive = True
        if "=" not in part:
            level = _level(part)
            if level is None:
                return INFO_ONLY
            default = level
            continue
        target, _, level_text = part.partition("=")
        target = target.strip()
        level = _level(level_text)
        if not target or any(c.isspace() for c in target) or level is None:
            return INFO_ONLY
        targets[target] = level
    if not any_directive:
        return INFO_ONLY
    return Filter(default, tuple(targets.items()))


# ---- profiling summaries


def to_ms(nanos: int) -> float:
    return (nanos // 1_000_000_000 + (nanos % 1_000_000_000) / 1e9) * 1000


def summary(role: str, samples: list[tuple[str, int, int]]) -> list[list[tuple[str, object]]]:
    """The "profiling summary" events of a collector that recorded `samples`
    (phase, nanoseconds, bytes): one per phase in byte-wise name order, each
    with its fields in order."""
    phases: dict[str, list[tuple[int, int]]] = {}
    for phase, nanos, nbytes in samples:
        phases.setdefault(phase, []).append((nanos, nbytes))
    events = []
    for phase in sorted(phases, key=lambda p: p.encode()):
        rows = phases[phase]
        count = len(rows)
        total_ms = to_ms(sum(n for n, _ in rows))
        total_bytes = sum(b for _, b in rows)
        events.append([
            ("process_role", role),
            ("phase", phase),
            ("count", count),
            ("total_ms", total_ms),
            ("avg_ms", total_ms / count if count else 0.0),
            ("min_ms", to_ms(min(n for n, _ in rows))),
            ("max_ms", to_ms(max(n for n, _ in rows))),
            ("total_bytes", total_bytes),
            ("avg_bytes", float(total_bytes) / float(count) if count else 0.0),
        ])
    return events


# ---- the byte measure of a value


def value_size(value, space) -> int:
    """space_value_size of a Python value of a Gymnasium space."""
    import gymnasium.spaces as gs

    if isinstance(space, gs.Box):
        return math.prod(space.shape) * np.dtype(space.dtype).itemsize
    if isinstance(space, gs.Discrete):
        return 8
    if isinstance(space, gs.MultiBinary):
        return int(np.asarray(value).size)
    if isinstance(space, gs.MultiDiscrete):
        return 8 * int(np.asarray(value).size)
    if isinstance(space, gs.Text):
        return len(value.encode("utf-8"))
    if isinstance(space, gs.Dict):
        return sum(value_size(value[k], s) for k, s in space.spaces.items())
    if isinstance(space, gs.Tuple):
        return sum(value_size(v, s) for v, s in zip(value, space.spaces))
    raise TypeError(space)


# ---- core errors to Python exceptions

CODES = ("UNSPECIFIED", "TIMEOUT", "INVALID_ACTION", "NOT_READY", "BUSY", "INTERNAL", "CRASHED",
         "CANCELLED", "CLOSED")


def compact_duration(nanos: int) -> str:
    """The largest unit the duration reaches, with exactly the non-zero digits
    of the remainder."""
    for size, digits, unit in ((1_000_000_000, 9, "s"), (1_000_000, 6, "ms"), (1_000, 3, "\u00b5s")):
        if nanos >= size:
            whole, rest = divmod(nanos, size)
            fraction = f"{rest:0{digits}d}".rstrip("0")
            return f"{whole}.{fraction}{unit}" if fraction else f"{whole}{unit}"
    return f"{nanos}ns"


def exception_for(kind: str, message: str = "", code: int = 0, nanos: int = 0,
                  environment_exception: type | None = None) -> tuple[type, str]:
    """The exception class and message that a core error of `kind` becomes."""
    if kind == "Address":
        return ValueError, "invalid address: " + message
    if kind == "Connection":
        return ConnectionError, message
    if kind == "Timeout":
        return TimeoutError, "operation timed out after " + compact_duration(nanos)
    if kind == "Environment":
        name = CODES[code]
        by_code = {"TIMEOUT": TimeoutError, "INVALID_ACTION": ValueError, "CANCELLED": RuntimeError}
        return by_code.get(name, environment_exception), f"[{name}] {message}"
    if kind == "Model":
        return RuntimeError, "model error: " + message
    if kind == "Server":
        return RuntimeError, "server error: " + message
    if kind == "Internal":
        return RuntimeError, message
    raise ValueError(kind)


# ---- the phases each owner records


def single_server_step_bytes(action_size: int, obs_size: int, info_entries: int) -> dict[str, int]:
    """The bytes one successful single-lane step records in each phase."""
    return {
        "server.step.total": obs_size + info_entries,
        "server.step.decode_action": action_size,
        "server.step.python_call": 0,
        "server.step.encode_obs": obs_size,
    }


def single_server_reset_bytes(obs_size: int, info_entries: int) -> dict[str, int]:
    return {
        "server.reset.total": obs_size + info_entries,
        "server.reset.python_call": 0,
        "server.reset.encode_obs": obs_size,
    }


def env_client_step_bytes(action_size: int, obs_size: int, info_entries: int) -> dict[str, int]:
    """The bytes one successful step of the one-lane client records; the info
    entries are those the server sent."""
    n = action_size + obs_size + info_entries
    return {"client.step.total": n, "client.step.rpc": n}


def env_client_reset_bytes(obs_size: int, option_entries: int, info_entries: int) -> dict[str, int]:
    return {
        "client.reset.total": obs_size + option_entries + info_entries,
        "client.reset.rpc": obs_size + info_entries,
    }
