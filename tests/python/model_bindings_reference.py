"""What a Python model's callables receive and what becomes of their answers, written from
the behaviour promised to a model author and independent of the extension.

The predict callables: every callable is called with positional arguments only; its
context is a new dict {"episode_id": str ("" without an episode), "episode_seed": int or
None}. A Python failure of any kind (an exception raised by a callable, by the
conversion of its answer, KeyboardInterrupt and SystemExit included) ends that call with
an internal error whose text is the exception's display: the type's qualified name, ": "
and its str() ("<exception str() failed>" when str() fails, lone surrogates shown as
U+FFFD). Nothing is kept from a
failed call: the next one starts afresh.

A route without a plan (no configure_fn, or configure_fn answering None) with an
execution horizon h above 1 and a chunk callable asks predict_chunk_fn for a chunk of
h actions; the chunk's length is read from the answer (`leading_axis_len`; for a Tuple
action space, whose batched value holds one item per sub-space, from its first item), its
actions split along that axis, a declared native chunk must match that count exactly, and the
first h actions are kept (none kept is a failure). A caller sees the kept actions one
per step, then the model is asked again.

configure_fn answers None (a route without plan) or a dict (a dict subclass too) with an
AdapterPlan under "plan", optionally "customs" (a dict of transform name to callable),
"obs_encodings" and "action_encodings" (None: none); every other answer fails the
route's resolution with the display of the exception listed in `configure_outcome`.
"""

from __future__ import annotations

import math
import sys

NATIVE_CHUNK_TEXT = (
    "ValueError: model declares native_chunk={} but its chunk corner returned {} frames at "
    "execution_horizon={}: return the WHOLE native chunk and let the runtime execute its prefix "
    "(do not slice to the horizon), or drop the declaration"
)
EMPTY_CHUNK_TEXT = "ValueError: predict_chunk returned an empty chunk; return at least one action"


def episode_context(episode_id=None, seed=None):
    """The context dict a callable receives for one lane."""
    return {"episode_id": "" if episode_id is None else episode_id, "episode_seed": seed}


def exception_display(exc: BaseException) -> str:
    """The text of the error a callable's exception becomes. A lone surrogate in the text
    (a byte a file name decoded with "surrogateescape" could not place) is shown as
    U+FFFD: the error's text is UTF-8."""
    name = type(exc).__qualname__
    try:
        text = str(exc)
    except BaseException:  # noqa: BLE001 - any failure of str() gives the fixed text
        return f"{name}: <exception str() failed>"
    if not isinstance(text, str):
        return f"{name}: <exception str() failed>"
    return f"{name}: " + "".join("\ufffd" if 0xD800 <= ord(c) <= 0xDFFF else c for c in text)


def leading_axis_len(value):
    """The length of a returned chunk's leading axis, or None: shape[0] (a non-negative
    int), else a dict's first value's (nested dicts followed to the interpreter's
    recursion limit: a dict holding itself has none), else a list's or tuple's length.
    Failures on the way are swallowed and the next rule tried."""
    for _ in range(sys.getrecursionlimit()):
        try:
            first = value.shape[0]
            if isinstance(first, int) and first >= 0:
                return int(first)
        except BaseException:  # noqa: BLE001 - swallowed, as the rule says
            pass
        if isinstance(value, dict):
            if not value:
                return None
            value = next(iter(value.values()))
            continue
        if isinstance(value, (list, tuple)):
            return len(value)
        return None
    return None


def spec_less_chunk(actions, horizon: int, native_chunk=None):
    """The actions a caller replays from one chunk whose leading axis holds `actions`
    (already split), or the failure text: ("frames", kept) or ("error", text)."""
    h = max(horizon, 1)
    if native_chunk is not None and len(actions) != native_chunk:
        return "error", NATIVE_CHUNK_TEXT.format(native_chunk, len(actions), h)
    kept = list(actions[:h])
    if not kept:
        return "error", EMPTY_CHUNK_TEXT
    return "frames", kept


def replayed(kept, predicts: int):
    """What `predicts` consecutive predicts of one episode return when every model call
    answers the same kept frames, and how many model calls they take."""
    return [kept[i % len(kept)] for i in range(predicts)], math.ceil(predicts / len(kept))


def configure_outcome(answer, is_plan):
    """The resolution of a route whose configure_fn answered `answer`: ("plan", None),
    ("spec_less", None) or ("error", display text). `is_plan(obj)` tells an AdapterPlan."""
    if answer is None:
        return "spec_less", None
    if not isinstance(answer, dict):
        return "error", f"TypeError: '{type(answer).__name__}' object is not an instance of 'dict'"
    if "plan" not in answer:
        return "error", "ValueError: served route is missing 'plan'"
    if not is_plan(answer["plan"]):
        return "error", "TypeError: served route 'plan' is not an AdapterPlan"
    if "customs" in answer:
        customs = answer["customs"]
        if customs is None:
            return "error", "TypeError: 'None' is not an instance of 'dict'"
        if not isinstance(customs, dict):
            return "error", f"TypeError: '{type(customs).__name__}' object is not an instance of 'dict'"
        for key in customs:
            if not isinstance(key, str):
                return "error", f"TypeError: '{type(key).__name__}' object is not an instance of 'str'"
    return "plan", None
