"""An independent model of how a Python environment is hosted, written from the
rules of the hosting layer rather than from its code: the serve options, the
state machine of a server object (what serve(), start(), wait() and shutdown()
answer in every state), the texts of a serving run's result (a failed or slow
close, a failed server), the texts of a failed Python call, and how a frame
returned by an environment's render() becomes a PNG image.

The tests in test_env_hosting_reference.py drive the real servers over tables
of inputs and compare what they see with what this model says.

Where the project chose differently from the plain rules, the model follows the
project and says so: a dropped server stops (ARCHITECTURE.md, "The Python
boundary"), a time-out too large for the clock is held as the largest one, and
shutdown() of a background server that is interrupted (Ctrl-C) puts the run back.
"""
from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

# ---- serve options

OPTION_NAMES = ("allow_remote_shutdown", "idle_timeout_seconds", "drain_timeout_seconds", "close_timeout_seconds")
_NS_MAX = 2**63 - 1  # the longest duration the clock holds, in nanoseconds


@dataclass(frozen=True)
class Refused:
    """An exception the model expects: its type and the start of its text."""

    kind: type
    text: str = ""


def serve_options(**kwargs):
    """The four properties of ServeOptions(**kwargs), or Refused."""
    for name in kwargs:
        if name not in OPTION_NAMES:
            return Refused(TypeError, "")
    allow = kwargs.get("allow_remote_shutdown", False)
    if not isinstance(allow, (bool, np.bool_)):
        return Refused(TypeError, "")
    seconds = {}
    for name in OPTION_NAMES[1:]:
        v = kwargs.get(name)
        if v is None:
            seconds[name] = None
            continue
        # A number the interpreter converts to a float (__float__ or __index__); no text.
        if not (hasattr(type(v), "__float__") or hasattr(type(v), "__index__")):
            return Refused(TypeError, "")
        seconds[name] = float(v)
    out = [bool(allow)]
    for name in OPTION_NAMES[1:]:
        v = seconds[name]
        if v is None:
            out.append(None)
            continue
        if v <= 0:
            return Refused(ValueError, f"{name} must be positive")
        if not math.isfinite(v) or v >= 2.0**64:
            return Refused(ValueError, name)
        ns = min(round(v * 1e9), _NS_MAX)
        out.append(ns // 10**9 + (ns % 10**9) / 1e9)
    return tuple(out)


# ---- the server object's states

READY, STARTING, FOREGROUND, BACKGROUND, STOPPED = "Ready", "StartingBackground", "RunningForeground", "RunningBackground", "Stopped"

_TAKE_REFUSALS = {
    STARTING: "{}() called while server is starting in the background",
    FOREGROUND: "{}() called while server is already running",
    BACKGROUND: "{}() called while server is already running in the background",
    STOPPED: "{}() called after the server has been stopped",
}


class ServerModel:
    """The state machine of PyEnvServer/PyVectorEnvServer. Each method returns
    what the real call must give: a value, or Refused(RuntimeError, text).

    `run_error` is what the serving run would end with (None: success);
    `close_error` what closing the never-served environment would give."""

    def __init__(self, close_error=None, run_error=None):
        self.state = READY
        self.thread_ended = False
        self.close_error = close_error
        self.run_error = run_error
        self.closes = 0  # closes of the environment so far

    def _take(self, caller, nxt):
        if self.state != READY:
            return Refused(RuntimeError, _TAKE_REFUSALS[self.state].format(caller))
        self.state = nxt
        return None

    def start(self):
        refused = self._take("start", STARTING)
        if refused:
            return refused
        self.state = BACKGROUND
        return None

    def serve_begins(self):
        """serve() on another thread, until it returns."""
        return self._take("serve", FOREGROUND)

    def serve_returns(self):
        """The foreground run ended (its trigger fired)."""
        self.closes += 1
        self.state = STOPPED
        return None if self.run_error is None else Refused(RuntimeError, self.run_error)

    def background_run_ends(self):
        """The background thread's run ended on its own or by the trigger."""
        if self.state == BACKGROUND and not self.thread_ended:
            self.thread_ended = True
            self.closes += 1

    def wait(self, timeout=None):
        if timeout is not None:
            try:
                t = float(timeout)
            except (TypeError, ValueError):
                t = math.nan
            if not (math.isfinite(t) and 0 <= t < 2.0**64):
                return Refused(ValueError, "timeout must be a non-negative finite float or None")
        if self.state == READY:
            return Refused(RuntimeError, "wait() called before start()")
        if self.state == FOREGROUND:
            return Refused(RuntimeError, "wait() called while serve() is already running in the foreground")
        if self.state == STOPPED:
            return True
        if self.state == BACKGROUND and self.thread_ended:
            self.state = STOPPED
            return self._joined()
        return False  # still running: the time-out runs out

    def _joined(self):
        if self.run_error is None:
            return True
        return Refused(RuntimeError, "serve failed: " + self.run_error)

    def shutdown(self):
        before = self.state
        if before == BACKGROUND:
            self.background_run_ends()
        self.state = STOPPED
        if before == READY:
            self.closes += 1
            return None if self.close_error is None else Refused(RuntimeError, self.close_error)
        if before == BACKGROUND:
            out = self._joined()
            return None if out is True else out
        return None


# ---- results of a serving run


def close_timed_out(seconds):
    """"close timed out after {}ms" with the time-out in whole milliseconds."""
    ns = min(round(seconds * 1e9), _NS_MAX)
    return f"close timed out after {ns // 1_000_000}ms"


def lanes_closed(failing, lanes, served):
    """The lanes whose close is called when the lanes in `failing` raise: a
    serving run closes every lane; the close of a never-served server stops
    at the first failure. The error reported is the first failing lane's."""
    if served or not failing:
        return list(range(lanes))
    return list(range(min(failing) + 1))


def env_error_text(code, message):
    """The gRPC layer's display of an environment error: "[{code}] {message}"."""
    return f"[{code}] {message}"


def python_failure(op, exc):
    """"{op} failed: {exception}" as a wrapper operation reports a Python exception."""
    name = type(exc).__qualname__
    try:
        text = str(exc)
    except BaseException:  # noqa: BLE001 - the model reports what str() cannot show
        return f"{op} failed: {name}: <exception str() failed>"
    return f"{op} failed: {name}: {text}"


# ---- frames


def expected_frame(frame):
    """What the render of `frame` must answer: None (no frame), Refused(RuntimeError)
    (the render fails), or (colour type, width, height, pixels as H x W x C uint8)."""
    if frame is None:
        return None
    try:
        if hasattr(frame, "tobytes") and hasattr(frame, "shape"):
            array = frame
        else:
            array = np.array(frame)
        converted = array.astype("uint8")
        shape = [int(d) for d in converted.shape]
        if any(d < 0 for d in shape):
            return Refused(Exception)
        data = converted.tobytes()
    except Exception:  # noqa: BLE001 - any failure of the conversion fails the render
        return Refused(Exception)
    if not isinstance(data, bytes):
        return Refused(Exception)
    if len(shape) == 2:
        h, w, c, order = shape[0], shape[1], 1, "hwc"
    elif len(shape) == 3 and shape[2] in (3, 4):
        h, w, c, order = shape[0], shape[1], shape[2], "hwc"
    elif len(shape) == 3 and shape[0] in (3, 4):
        c, h, w, order = shape[0], shape[1], shape[2], "chw"
    else:
        return None
    # A PNG needs at least one pixel, and the bytes must be the pixels the shape names.
    if h == 0 or w == 0 or h >= 2**31 or w >= 2**31 or len(data) != h * w * c:
        return Refused(RuntimeError)
    pixels = np.frombuffer(data, np.uint8)
    if order == "hwc":
        pixels = pixels.reshape(h, w, c)
    else:
        pixels = pixels.reshape(c, h, w).transpose(1, 2, 0)
    return {1: 0, 3: 2, 4: 6}[c], w, h, pixels
