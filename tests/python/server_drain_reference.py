"""An independent model of how a served endpoint stops and of the addresses it
binds, written from the rules of the server lifecycle rather than from its
code: what a drain does with the sessions still open (how long serving goes
on after the shutdown trigger fires, which requests in progress are still
answered), and how a bind address text becomes a bound endpoint and its
canonical text.

The tests in test_server_drain_reference.py serve real environments over
tables of inputs and compare what a client sees with what this model says.

Where the project chose differently from the plain rules, the model follows the
project and says so: a Python environment server without a drain time-out
drains for at most 5 seconds (DEFAULT_DRAIN), and the listener is closed when
the drain begins, so that a client connecting meanwhile is refused at once.
"""
from __future__ import annotations

import math
import os
from dataclasses import dataclass

# ---- drains

DEFAULT_DRAIN = 5.0  # seconds; a Python environment server's drain without a time-out


@dataclass(frozen=True)
class Drain:
    """What the model says about one drain: when serving ends (seconds after
    the trigger; math.inf for never) and whether the request in progress, if
    any, is answered (False: the client sees its stream cut, a transport
    error)."""

    ends_after: float
    answered: bool


def drain(timeout, busy_for=0.0, leaves_after=None):
    """The trigger fires while one session is open. `timeout` is the drain
    time-out in seconds (None: without bound), `busy_for` how long the
    request in progress still runs (0: the session is idle), `leaves_after`
    when the client ends its stream (seconds after the trigger; None: it keeps
    it open). The client ends its stream only after its answer has come.

    The server drains: open calls go on (the session still answers), and
    serving ends when every call has ended, or when the time-out runs out,
    whichever comes first; then the calls still open are cut. A time-out of 0
    cuts them at once."""
    session_ends = math.inf if leaves_after is None else max(busy_for, leaves_after)
    bound = math.inf if timeout is None else max(0.0, timeout)
    ends = min(session_ends, bound)
    answered = busy_for == 0.0 or busy_for < bound
    return Drain(ends, answered)


# ---- bind addresses


@dataclass(frozen=True)
class Refused:
    """An address the model refuses, with the text after "invalid address: "."""

    text: str


def _port(text, label):
    if text == "":
        return Refused(f"invalid {label} '{text}': cannot parse integer from empty string")
    digits = text[1:] if text.startswith("+") else text
    if digits == "" or not all("0" <= c <= "9" for c in digits):
        return Refused(f"invalid {label} '{text}': invalid digit found in string")
    if int(digits) > 65535:
        return Refused(f"invalid {label} '{text}': number too large to fit in target type")
    return int(digits)


def bind_target(address, cwd=None):
    """("tcp", host, port), ("unix", absolute path) or Refused."""
    text = address.strip()
    if text == "":
        return Refused("empty address")
    if text.startswith("unix://"):
        path = text[len("unix://"):]
        if path == "":
            return Refused("unix socket path cannot be empty")
        if not path.startswith("/"):
            base = cwd if cwd is not None else os.getcwd()
            path = base.rstrip("/") + "/" + path
        return ("unix", path)
    host_port = text
    if "://" in text:
        if not text.startswith("tcp://"):
            return Refused(f"unsupported address scheme '{text.split('://', 1)[0]}'")
        host_port = text[len("tcp://"):]
        if host_port == "":
            return Refused("empty tcp address")
    host, colon, port_text = host_port.rpartition(":")
    if not colon:
        port = _port(host_port, "port")
        return port if isinstance(port, Refused) else ("tcp", "127.0.0.1", port)
    port = _port(port_text, "tcp port")
    if isinstance(port, Refused):
        return port
    if host in ("", "localhost"):
        host = "127.0.0.1"
    return ("tcp", host, port)


def bound_text(target, port):
    """The canonical text of an endpoint bound to `target` (numeric hosts
    only), with `port` the port the system gave for port 0: "tcp://host:port"
    with an IPv6 host in brackets, or "unix://" and the path."""
    if target[0] == "unix":
        return "unix://" + target[1]
    host = target[1]
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    if ":" in host:
        host = f"[{host}]"
    return f"tcp://{host}:{port if target[2] == 0 else target[2]}"
