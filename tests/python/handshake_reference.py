"""An independent reference of the handshake, written from the design text
alone: the protocol generation, the edition order and negotiation, the
session edition floor, capabilities, peer information, endpoint tokens, and
what each server answers and each client makes of an answer.

Nothing here is taken from the extension: test_handshake_reference.py holds
our servers and clients against it over tables of handshakes.

Servers are described by `server_handshake`, which takes the request as a
peer sends it (the "authorization" metadata values, in order, and the request
fields) and gives either a status (code name, text) or the answer's fields.
Clients are described by `env_client_outcome` and `model_client_outcome`,
which take the answer an endpoint gives and yield what the Python client
raises (exception type name, text), or None when it connects.
"""

from __future__ import annotations

PROTOCOL_GENERATION = "tovrel-wire-v1"
EDITION = "2026.06-0.1.0-rc.10"
SUPPORTED_EDITIONS = (EDITION,)
PACKAGE_VERSION = "0.1.0-rc.10"
WORKFLOW_BASE = "2026.06"
BUILD_SOURCE = "release"

ENV_COMPONENT = "tovrel-env"
MODEL_COMPONENT = "tovrel-model"
MODEL_CAPABILITIES = {
    "tovrel.model.concurrent_predict.v1": "true",
    "tovrel.model.observation_history.v1": "true",
}
# The environment server's answer names no capability, except that a lane
# endpoint announces the one by which the local run learns that it may step
# single lanes (the run relies on a lane endpoint announcing it).
SUBSET_STEP = "subset_step"

# A handshake holds a few dozen fields. The design bounds none of them, but
# protobuf keeps every field as an object of its own, some 30 times its
# two wire bytes, so this project's servers refuse a request of more fields
# than this (counted at every level: the wrapper's base, the core request's
# fields, editions, capability entries and their keys and values, peer
# information and its entries, unknown fields) before they decode it, and
# check the token before that.
MAX_HANDSHAKE_FIELDS = 65_536
TOO_MANY_FIELDS = (
    "RESOURCE_EXHAUSTED",
    f"handshake request holds more than {MAX_HANDSHAKE_FIELDS} fields; a handshake needs a few dozen",
)

ENV_TOKEN_REFUSED = ("UNAUTHENTICATED", "invalid env token")
MODEL_TOKEN_REFUSED = ("UNAUTHENTICATED", "invalid route token")
MISSING_BASE = ("INVALID_ARGUMENT", "handshake request missing base")

# Unicode White_Space: what trimming removes from both ends of an edition or
# a generation.
WHITE_SPACE = frozenset(
    [chr(c) for c in range(0x09, 0x0E)]
    + [" ", "\u0085", "\u00a0", "\u1680"]
    + [chr(c) for c in range(0x2000, 0x200B)]
    + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"]
)


def trim(text: str) -> str:
    start, end = 0, len(text)
    while start < end and text[start] in WHITE_SPACE:
        start += 1
    while end > start and text[end - 1] in WHITE_SPACE:
        end -= 1
    return text[start:end]


# ---------------------------------------------------------------------------
# Generation, editions, capabilities


def evaluate_handshake(peer_generation: str) -> bool:
    return trim(peer_generation) == PROTOCOL_GENERATION


def generation_mismatch_message(peer_generation: str) -> str:
    return f"protocol generation {peer_generation} not compatible with server {PROTOCOL_GENERATION}"


def _edition_key(edition: str):
    """Prefix before the first "-" (bytes), then: no suffix below any suffix,
    suffixes by their bytes."""
    prefix, dash, suffix = edition.partition("-")
    return (prefix.encode(), (1, suffix.encode()) if dash else (0, b""))


def compare_editions(a: str, b: str) -> int:
    ka, kb = _edition_key(a), _edition_key(b)
    return (ka > kb) - (ka < kb)


def highest_mutual(lists):
    """The highest edition of the first list that every other list also holds
    (entries compared trimmed), trimmed; None when there is none."""
    best = None
    for entry in lists[0]:
        candidate = trim(entry)
        if not candidate:
            continue
        if not all(any(trim(e) == candidate for e in other) for other in lists[1:]):
            continue
        if best is None or compare_editions(best, candidate) <= 0:
            best = candidate
    return best


def negotiate_workflow_edition(offered, supported=SUPPORTED_EDITIONS):
    """The highest supported edition some offered entry equals once trimmed
    (this build's own text of it), or None."""
    wanted = {trim(o) for o in offered}
    best = None
    for own in supported:
        if trim(own) and trim(own) in wanted and (best is None or compare_editions(trim(best), trim(own)) <= 0):
            best = own
    return best


def negotiate_session_floor(env, model, runtime=SUPPORTED_EDITIONS):
    """(session, env_model), or None when the three lists share nothing."""
    session = highest_mutual([env, model, runtime])
    if session is None:
        return None
    return session, highest_mutual([env, model])


def has_capability(capabilities: dict, name: str) -> bool:
    return capabilities.get(name) == "true"


def debug_quote(text: str) -> str:
    """A text in quoted debug form: \\" \\\\ \\n \\r \\t \\0 and \\u{hex} for
    every other control character (C0, DEL, C1)."""
    named = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t", "\0": "\\0"}
    out = []
    for ch in text:
        if ch in named:
            out.append(named[ch])
        elif ord(ch) < 0x20 or 0x7F <= ord(ch) <= 0x9F:
            out.append(f"\\u{{{ord(ch):x}}}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def debug_list(editions) -> str:
    return "[" + ", ".join(debug_quote(e) for e in editions) + "]"


# The design lists a peer's editions whole in its error texts. A peer's list
# may hold millions of entries, each as long as a message, so this project
# bounds what a text repeats of it: at most 16 entries, each to its first
# 1024 bytes (cut before a character that would not fit), the rest counted.
MAX_LISTED = 16
MAX_QUOTED_BYTES = 1024


def _cut(text: str):
    raw = text.encode()
    if len(raw) <= MAX_QUOTED_BYTES:
        return text, ""
    return raw[:MAX_QUOTED_BYTES].decode(errors="ignore"), f"... ({len(raw)} bytes)"


def peer_editions(editions, quoted: bool) -> str:
    shown = []
    for e in editions[:MAX_LISTED]:
        head, rest = _cut(e)
        shown.append((debug_quote(head) if quoted else head) + rest)
    more = f", ... ({len(editions) - MAX_LISTED} more)" if len(editions) > MAX_LISTED else ""
    return ", ".join(shown) + more


def no_mutual_with_env(offered) -> str:
    return (
        f"no mutual workflow edition with the env: env offered [{peer_editions(offered, False)}], "
        f"this runtime supports [{', '.join(SUPPORTED_EDITIONS)}]"
    )


def no_mutual_across(env, model, runtime=SUPPORTED_EDITIONS) -> str:
    """The floor's failure; `env` and `model` are peers' lists, `runtime` this build's."""
    return (
        f"no mutual workflow edition across env, model, and runtime: env=[{peer_editions(env, True)}], "
        f"model=[{peer_editions(model, True)}], runtime={debug_list(runtime)}; the runtime re-frames "
        "env<->model traffic, so a session can only run at an edition all three support"
    )


# ---------------------------------------------------------------------------
# Peer information


def peer_info(component: str, *, os: str, arch: str, language: str, override: dict | None = None) -> dict:
    """This process's PeerInfo for `component`. `os`, `arch` and `language`
    are the built-in defaults (the real machine's); `override` holds the
    fields `_set_python_peer_info` was given (missing or empty: default)."""
    info = {
        "component": component,
        "package_version": PACKAGE_VERSION,
        "language": language,
        "language_version": "",
        "os": os,
        "os_version": "",
        "arch": arch,
        "framework_versions": {},
        "extra": {
            "tovrel.workflow.base": WORKFLOW_BASE,
            "tovrel.workflow.edition": EDITION,
            "tovrel.build.cohort": PACKAGE_VERSION,
            "tovrel.build.source": BUILD_SOURCE,
        },
    }
    for key, value in (override or {}).items():
        if key == "framework_versions":
            if value:
                info[key] = dict(value)
        elif key == "extra":
            info[key].update(value or {})
        elif value:
            info[key] = value
    return info


def core_handshake_request(component: str, peer: dict) -> dict:
    """What a client of ours sends as the core request: no capability."""
    return {
        "protocol_generation": PROTOCOL_GENERATION,
        "peer_info": peer,
        "capabilities": {},
        "supported_workflow_editions": list(SUPPORTED_EDITIONS),
    }


# ---------------------------------------------------------------------------
# Endpoint tokens


def presented_token(values) -> str:
    """The value a server compares: the first "authorization" value, or the
    empty text when there is none or it is not visible ASCII."""
    if not values:
        return ""
    first = values[0]
    if isinstance(first, str):
        first = first.encode("utf-8", "surrogatepass")
    if any(b < 0x20 or b > 0x7E for b in first):
        return ""
    return first.decode("ascii")


def token_matches(expected: str, presented: str) -> bool:
    """An empty token admits everyone; otherwise the whole value must equal it
    byte for byte (no scheme word stripped)."""
    return not expected or expected.encode() == presented.encode()


# ---------------------------------------------------------------------------
# Servers


def server_handshake(service: str, *, token: str, authorization, request: dict | None, lanes: int = 1,
                     steps_lanes: bool = False):
    """What an environment server (`service` "env") or a model server ("model")
    answers a Handshake. `authorization` is the list of "authorization"
    metadata values the caller sent; `request` is None when `base` is absent,
    else a dict with "protocol_generation" (the other fields of the request
    change nothing). Gives ("status", code, text) or ("answer", fields)."""
    refused = ENV_TOKEN_REFUSED if service == "env" else MODEL_TOKEN_REFUSED
    if not token_matches(token, presented_token(authorization)):
        return ("status",) + refused
    if request is None:
        return ("status",) + MISSING_BASE
    generation = request.get("protocol_generation", "")
    compatible = evaluate_handshake(generation)
    if service == "env":
        capabilities = {SUBSET_STEP: "true"} if compatible and steps_lanes else {}
        component = ENV_COMPONENT
    else:
        capabilities = dict(MODEL_CAPABILITIES)
        component = MODEL_COMPONENT
    answer = {
        "compatible": compatible,
        "component": component,
        "capabilities": capabilities,
        "supported_workflow_editions": list(SUPPORTED_EDITIONS),
        "error_message": None if compatible else generation_mismatch_message(generation),
    }
    if service == "env":
        answer["num_envs"] = lanes if compatible else None  # None: no contract
    return ("answer", answer)


def server_shutdown(service: str, *, token: str, authorization, has_base: bool, allowed: bool, reason: str = ""):
    """What a server answers a Shutdown: ("status", code, text) or
    ("shutdown", accepted, message)."""
    refused = ENV_TOKEN_REFUSED if service == "env" else MODEL_TOKEN_REFUSED
    if not token_matches(token, presented_token(authorization)):
        return ("status",) + refused
    if not has_base:
        return ("status", "INVALID_ARGUMENT", "shutdown request missing base")
    if not allowed:
        return ("shutdown", False, f"remote shutdown is disabled for this {'environment' if service == 'env' else 'model'} endpoint")
    return ("shutdown", True, f"shutdown accepted: {reason}" if reason else "shutdown accepted")


def server_join_refusal(service: str, *, token: str, authorization):
    """The status a Join is refused with before its session starts, or None."""
    refused = ENV_TOKEN_REFUSED if service == "env" else MODEL_TOKEN_REFUSED
    if not token_matches(token, presented_token(authorization)):
        return ("status",) + refused
    return None


# ---------------------------------------------------------------------------
# Clients


def exception_text(text: str) -> str:
    """A text as the message of an exception the extension raises shows it:
    this project writes the controls a peer's text may hold (C0 but line feed
    and tab, DEL, C1) and the bidirectional embeddings, overrides and isolates
    as escapes, so that a traceback printing it cannot drive the terminal."""
    out = []
    for ch in text:
        c = ord(ch)
        if ch in "\n\t":
            out.append(ch)
        elif ch == "\r":
            out.append("\\r")
        elif c < 0x20 or c == 0x7F:
            out.append(f"\\x{c:02x}")
        elif 0x80 <= c < 0xA0 or 0x202A <= c <= 0x202E or 0x2066 <= c <= 0x2069:
            out.append(f"\\u{{{c:x}}}")
        else:
            out.append(ch)
    return "".join(out)


def status_error(code: str, message: str):
    """What a Python client raises for a call that failed with a status."""
    if code in ("CANCELLED", "RESOURCE_EXHAUSTED", "ABORTED", "UNAVAILABLE"):
        return "ConnectionError", exception_text(message)
    return "ConnectionError", "".join(w.capitalize() for w in code.split("_")) + ": " + exception_text(message)


def handshake_failed(text: str):
    """What a Python client raises for a refused handshake answer."""
    return "RuntimeError", "handshake failed: " + exception_text(text)


def env_client_outcome(answer: dict):
    """What constructing `PyEnvClient` raises when the endpoint answers its
    handshake with `answer`: keys "status" ([code, message]), "compatible",
    "error_message" (unset when missing), "editions" (the offer), "drop" (a
    list that may name "base" or "contract": left out). The contract offered is otherwise a
    valid one-lane contract. None when the client connects."""
    if "status" in answer:
        return status_error(*answer["status"])
    if "base" in answer.get("drop", ()):
        return handshake_failed("handshake response missing base")
    if not answer.get("compatible", True):
        return handshake_failed(answer.get("error_message") or "")
    if "contract" in answer.get("drop", ()):
        return handshake_failed("no env_contract in response")
    offered = answer.get("editions", list(SUPPORTED_EDITIONS))
    if negotiate_workflow_edition(offered) is None:
        return handshake_failed(no_mutual_with_env(offered))
    return None


def model_client_outcome(answer: dict):
    """What constructing `PyModelClient` raises when the model endpoint
    answers its handshake with `answer` (keys as for env_client_outcome,
    without "contract"; "join" [code, message]: the Join call that follows
    the handshake fails with that status), and the session edition it then
    settles on:
    (exception type name, text) or ("ok", session edition). The
    environment's offer is this build's own editions."""
    if "status" in answer:
        return status_error(*answer["status"])
    if "base" in answer.get("drop", ()):
        return handshake_failed("handshake response missing base")
    if not answer.get("compatible", True):
        return handshake_failed(answer.get("error_message") or "")
    if "join" in answer:  # the stream opens before the floor is settled
        return status_error(*answer["join"])
    offered = answer.get("editions", list(SUPPORTED_EDITIONS))
    floor = negotiate_session_floor(list(SUPPORTED_EDITIONS), offered)
    if floor is None:
        return handshake_failed(no_mutual_across(list(SUPPORTED_EDITIONS), offered))
    return "ok", floor[0]
