"""Space specifications as their builders, validation and text form are meant to treat them,
written apart from the extension: a specification is its dictionary form (`_to_dict`), and
`build_*` return that form or the text of the ValueError that the builder raises."""

import math
from decimal import Decimal

INT_RANGES = {
    "bool": (0, 1),
    "uint8": (0, 2**8 - 1),
    "uint16": (0, 2**16 - 1),
    "uint32": (0, 2**32 - 1),
    "uint64": (0, 2**64 - 1),
    "int8": (-(2**7), 2**7 - 1),
    "int16": (-(2**15), 2**15 - 1),
    "int32": (-(2**31), 2**31 - 1),
    "int64": (-(2**63), 2**63 - 1),
}
DTYPES = [*INT_RANGES, "float16", "float32", "float64"]
DEBUG = {
    "bool": "Bool",
    **{f"uint{n}": f"Uint{n}" for n in (8, 16, 32, 64)},
    **{f"int{n}": f"Int{n}" for n in (8, 16, 32, 64)},
    **{f"float{n}": f"Float{n}" for n in (16, 32, 64)},
}


class Refused(Exception):
    pass


def shortest(x):
    """The shortest decimal text that reads back as `x`, never in exponent form. A whole
    number of 2**53 or more has as many digits whichever digits are written: its own."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    if x == math.trunc(x) and abs(x) >= 2**53:
        return str(int(x))
    return format(Decimal(repr(x)).normalize(), "f")


def fmt_f64(x):
    text = shortest(x)
    return text if any(c in text for c in ".e") or "NaN" in text or "inf" in text else text + ".0"


def fmt_shape(shape):
    return f"({shape[0]},)" if len(shape) == 1 else "(" + ", ".join(map(str, shape)) + ")"


def quote(text):
    out = []
    for c in text:
        o = ord(c)
        if c in '"\\':
            out.append("\\" + c)
        elif c in "\t\r\n":
            out.append({"\t": "\\t", "\r": "\\r", "\n": "\\n"}[c])
        elif o == 0:
            out.append("\\0")
        elif o < 0x20 or 0x7F <= o < 0xA0 or 0x300 <= o <= 0x36F or 0x200B <= o <= 0x200F:
            out.append("\\u{%x}" % o)
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def fail(message, path="$"):
    raise Refused(f"{path}: {message}")


def trunc_i64(x):
    return max(-(2**63), min(2**63 - 1, int(x)))


def check_range(value, dtype):
    lo, hi = INT_RANGES[dtype]
    if not lo <= value <= hi:
        fail(f"cannot encode integer Box bounds: value {value} is out of range for {DEBUG[dtype]}", "Box")


def integer_bound(dtype, name, value):
    if dtype == "bool" or dtype not in INT_RANGES:
        return
    if not math.isfinite(value) or value != math.trunc(value):
        fail(f"[Box] integer-dtype bound {name}={shortest(value)} must be a finite whole number")
    lo, hi = INT_RANGES[dtype]
    too_big = hi + 1
    if (name == "low" and value >= too_big) or (name == "high" and value < lo):
        fail(
            f"[Box] integer-dtype bound {name}={shortest(value)} is not representable in {dtype} "
            "and would saturate to a different admitted set"
        )


def shape_checks(kind, shape):
    if not shape:
        fail(f"[{kind}] shape must be set (rank >= 1)")


def build_box(low, high, shape, dtype):
    dtype = dtype or "float32"
    low, high = float(low), float(high)
    if low == -math.inf and high == math.inf:
        details = {"bounds_kind": "unbounded"}
    elif math.isfinite(low) and math.isfinite(high) and dtype in INT_RANGES:
        lo, hi = trunc_i64(low), trunc_i64(high)
        check_range(lo, dtype)
        check_range(hi, dtype)
        if dtype == "bool":
            lo, hi = bool(lo), bool(hi)
        details = {"bounds_kind": "typed_uniform", "low": [lo], "high": [hi]}
    else:
        details = {"bounds_kind": "uniform", "low": low, "high": high}
    shape_checks("Box", shape)
    for i, d in enumerate(shape):
        if d <= 0:
            fail(f"[Box] shape[{i}] must be > 0")
    if math.prod(shape) >= 2**64:
        fail("Box.shape product overflowed")
    if details["bounds_kind"] == "uniform":
        if math.isnan(low) or math.isnan(high):
            fail("[Box] scalar bounds invalid: NaN bound")
        if low > high:
            fail("[Box] scalar bounds invalid: low > high")
        integer_bound(dtype, "low", low)
        integer_bound(dtype, "high", high)
    elif details["bounds_kind"] == "typed_uniform" and details["low"][0] > details["high"][0]:
        fail("[Box] typed bounds invalid: low>high at element 0")
    return {"kind": "box", "shape": list(shape), "dtype": dtype, "details": details}


def build_discrete(n, start=0, dtype=None):
    dtype = dtype or "int64"
    if dtype not in ("int64", "int32", "uint8"):
        fail(f"[Discrete] Discrete.dtype must be an integer type; got {DEBUG[dtype]}")
    if n < 1:
        fail("[Discrete] n must be > 0")
    last = start + n - 1
    if not -(2**63) <= last < 2**63:
        fail("[Discrete] start + (n-1) overflowed i64")
    for v in (start, last):
        lo, hi = INT_RANGES[dtype]
        if not lo <= v <= hi:
            fail(f"[Discrete] value {v} does not fit dtype {dtype}")
    return {"kind": "discrete", "shape": [], "dtype": dtype, "details": {"n": n, "start": start}}


def build_multi_binary(shape, dtype=None):
    dtype = dtype or "uint8"
    shape_checks("MultiBinary", shape)
    if dtype not in ("bool", "uint8", "int8"):
        fail(f"[MultiBinary] dtype must be a single-byte type (bool/uint8/int8), got {dtype}")
    for i, d in enumerate(shape):
        if d <= 0:
            fail(f"[MultiBinary] shape[{i}] must be > 0")
    details = {"size": shape[0]} if len(shape) == 1 else {"dims": list(shape)}
    return {"kind": "multi_binary", "shape": list(shape), "dtype": dtype, "details": details}


def build_multi_discrete(nvec, dtype=None):
    dtype = dtype or "int64"
    if dtype not in INT_RANGES or dtype == "bool":
        fail(f"[MultiDiscrete] dtype must be an integer type, got {dtype}")
    if not nvec:
        fail("[MultiDiscrete] MultiDiscrete.shape[0] must be > 0")
    for j, e in enumerate(nvec):
        if e <= 0:
            fail(f"[MultiDiscrete] nvec[{j}] must be > 0")
        lo, hi = INT_RANGES[dtype]
        if not lo <= e - 1 <= hi:
            fail(f"[MultiDiscrete] nvec[{j}] - 1 = {e - 1} does not fit dtype {dtype}")
    return {"kind": "multi_discrete", "shape": [len(nvec)], "dtype": dtype, "details": {"nvec": list(nvec)}}


def build_text(max_length, min_length=1, charset=None):
    if min_length <= 0:
        fail("[Text] min_length must be > 0")
    if max_length <= 0:
        fail("[Text] max_length must be > 0")
    if max_length < min_length:
        fail("[Text] min_length must be <= max_length")
    details = {"min_length": min_length, "max_length": max_length, "charset": charset or ""}
    return {"kind": "text", "shape": [], "dtype": "uint8", "details": details}


def _check_child(child, path):
    # A composite's build validates its children whole; a child composite was validated by
    # its own build, and the leaf checks its parent can still fail are a Box's shape checks.
    if child["kind"] == "box":
        if not child["shape"]:
            fail("[Box] shape must be set (rank >= 1)", path)
        for i, d in enumerate(child["shape"]):
            if d <= 0:
                fail(f"[Box] shape[{i}] must be > 0", path)


def build_dict(entries):
    if any(k == "" for k in entries):
        fail("[Dict] keys must be non-empty")
    spaces = {k: entries[k] for k in sorted(entries, key=lambda k: k.encode())}
    for k, child in spaces.items():
        _check_child(child, f"$.{k}")
    return {"kind": "dict", "shape": [], "dtype": "float32", "details": {"spaces": spaces}}


def build_tuple(children):
    for i, child in enumerate(children):
        _check_child(child, f"$[{i}]")
    return {"kind": "tuple", "shape": [], "dtype": "float32", "details": {"spaces": list(children)}}


def display(spec):
    kind, d = spec["kind"], spec["details"]
    if kind == "box":
        b = d["bounds_kind"]
        if b == "unbounded":
            lo, hi = "-inf", "inf"
        elif b == "uniform":
            lo, hi = fmt_f64(d["low"]), fmt_f64(d["high"])
        elif b == "typed_uniform":
            lo, hi = fmt_f64(float(d["low"][0])), fmt_f64(float(d["high"][0]))
        else:
            lo = hi = "[\u2026]"
        return f"Box({lo}, {hi}, {fmt_shape(spec['shape'])}, {spec['dtype']})"
    if kind == "discrete":
        return f"Discrete({d['n']})" if d["start"] == 0 else f"Discrete({d['n']}, start={d['start']})"
    if kind == "multi_binary":
        return f"MultiBinary({fmt_shape(spec['shape'])})"
    if kind == "multi_discrete":
        flat = [x for row in d["nvec"] for x in row] if len(spec["shape"]) == 2 else d["nvec"]
        return "MultiDiscrete([" + ", ".join(map(str, flat)) + "])"
    if kind == "text":
        charset = f", charset={quote(d['charset'])}" if d["charset"] else ""
        return f"Text({d['min_length']}, {d['max_length']}{charset})"
    if kind == "dict":
        return "Dict(" + ", ".join(f"{quote(k)}: {display(v)}" for k, v in d["spaces"].items()) + ")"
    return "Tuple(" + ", ".join(display(c) for c in d["spaces"]) + ")"


# Conformance of a value to a specification in dictionary form. A value is in the form the
# native side holds after converting a Python value: a NumPy array of the space's dtype for
# a Box, an int for a Discrete, a sequence of bytes for a MultiBinary, of ints for a
# MultiDiscrete, a str for a Text, a dict for a Dict and a tuple for a Tuple. The answer is
# ("conforms", None), ("invalid", text) or ("mismatch", text): every policy refuses the
# second, the policy grades the third.


def _float_dtype(dtype):
    return dtype.startswith("float")


def _conform_box(spec, value, path):
    d = spec["details"]
    if not hasattr(value, "dtype") or not hasattr(value, "shape"):
        return "invalid", f"{path}: expected Box value"
    if list(value.shape) != spec["shape"]:
        want = "[" + ", ".join(map(str, spec["shape"])) + "]"
        got = "[" + ", ".join(map(str, value.shape)) + "]"
        return "invalid", f"{path}: shape mismatch: expected {want}, got {got}"
    if value.dtype.name != spec["dtype"]:
        return "invalid", f"{path}: dtype mismatch: expected {DEBUG[spec['dtype']]}, got {DEBUG[value.dtype.name]}"
    elements = value.reshape(-1).tolist()
    n = len(elements)
    kind = d["bounds_kind"]
    # One (low, high) pair per element; None bounds nothing. Python compares an int with a
    # float exactly, and a NaN bound never compares, as the exact comparison does.
    if kind in (None, "unbounded"):
        pairs = [(None, None)] * n
    elif kind == "uniform":
        side = lambda x: x if math.isfinite(x) else None  # noqa: E731
        pairs = [(side(d["low"]), side(d["high"]))] * n
    elif kind == "elementwise":
        if len(d["low"]) != n or len(d["high"]) != n:
            return "invalid", (
                f"{path}: Box elementwise bounds length mismatch: expected {n} elements, "
                f"got low={len(d['low'])}, high={len(d['high'])}"
            )
        side = lambda x: x if math.isfinite(x) else None  # noqa: E731
        pairs = [(side(lo), side(hi)) for lo, hi in zip(d["low"], d["high"])]
    elif kind == "typed_uniform":
        pairs = [(d["low"][0], d["high"][0])] * n
    else:
        pairs = list(zip(d["low"], d["high"]))
    violation = None
    for i, (e, (lo, hi)) in enumerate(zip(elements, pairs)):
        if _float_dtype(spec["dtype"]) and math.isnan(e):
            return "invalid", f"{path}: Box value at element {i} is NaN"
        if violation is None:
            if lo is not None and lo > e:
                violation = f"{path}: Box value at element {i} out of bounds: below low bound"
            elif hi is not None and e > hi:
                violation = f"{path}: Box value at element {i} out of bounds: above high bound"
    return ("mismatch", violation) if violation else ("conforms", None)


def conform(spec, value, path="$"):
    kind, d = spec["kind"], spec["details"]
    if kind == "box":
        return _conform_box(spec, value, path)
    if kind == "discrete":
        if not isinstance(value, int):
            return "invalid", f"{path}: expected Discrete value"
        start, n = d["start"], d["n"]
        if start <= value and value - start < n:
            return "conforms", None
        end = start + n if start + n < 2**63 else "i64::MAX+1"
        return "invalid", f"{path}: value {value} not in range [{start}, {end})"
    if kind == "multi_binary":
        if not isinstance(value, (bytes, list)):
            return "invalid", f"{path}: expected MultiBinary value"
        want = math.prod(spec["shape"])
        if len(value) != want:
            return "invalid", f"{path}: MultiBinary size mismatch: expected {want}, got {len(value)}"
        return "conforms", None  # any byte conforms
    if kind == "multi_discrete":
        if not isinstance(value, list):
            return "invalid", f"{path}: expected MultiDiscrete value"
        nvec = d["nvec"]
        if len(spec["shape"]) == 2:
            nvec = [x for row in nvec for x in row]
        if len(value) != len(nvec):
            return "invalid", f"{path}: MultiDiscrete size mismatch: expected {len(nvec)}, got {len(value)}"
        for i, (x, top) in enumerate(zip(value, nvec)):
            if not 0 <= x < top:
                return "invalid", f"{path}: value[{i}] = {x} not in range [0, {top})"
        return "conforms", None
    if kind == "text":
        if not isinstance(value, str):
            return "invalid", f"{path}: expected Text value"
        if len(value) < d["min_length"]:
            return "mismatch", f"{path}: text length {len(value)} below minimum {d['min_length']}"
        if len(value) > d["max_length"]:
            return "mismatch", f"{path}: text length {len(value)} exceeds maximum {d['max_length']}"
        charset = d["charset"]
        for c in value if charset else "":
            if c not in charset:
                return "mismatch", f"{path}: character '{c}' not in charset"
        return "conforms", None
    soft = None
    if kind == "dict":
        if not isinstance(value, dict):
            return "invalid", f"{path}: expected Dict value"
        for key, child in d["spaces"].items():
            if key not in value:
                return "invalid", f"{path}: missing key '{key}'"
            got = conform(child, value[key], f"{path}.{key}")
            if got[0] == "invalid":
                return got
            soft = soft or (got if got[0] == "mismatch" else None)
        for key in sorted(value, key=lambda k: k.encode()):
            if key not in d["spaces"]:
                return "invalid", f"{path}: unexpected key '{key}'"
        return soft or ("conforms", None)
    if not isinstance(value, (tuple, list)):
        return "invalid", f"{path}: expected Tuple value"
    if len(value) != len(d["spaces"]):
        return "invalid", f"{path}: tuple length mismatch: expected {len(d['spaces'])}, got {len(value)}"
    for i, (child, item) in enumerate(zip(d["spaces"], value)):
        got = conform(child, item, f"{path}[{i}]")
        if got[0] == "invalid":
            return got
        soft = soft or (got if got[0] == "mismatch" else None)
    return soft or ("conforms", None)


# Unicode's White_Space characters (str.strip() alone also strips U+001C to U+001F).
UNICODE_SPACE = "\t\n\v\f\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"


def parse_policy(text):
    """The validation policy that the text of TOVREL_VALIDATION_POLICY selects."""
    if text is None:
        return "warn"
    text = text.strip(UNICODE_SPACE).translate(str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"))
    return text if text in ("strict", "off") else "warn"


def grade(policy, outcome):
    """What a policy makes of a conformance outcome: "pass", "warning" or "reject"."""
    kind = outcome[0]
    if kind == "conforms" or (kind == "mismatch" and policy == "off"):
        return "pass"
    if kind == "mismatch" and policy == "warn":
        return "warning"
    return "reject"


# Gymnasium spaces to specifications in dictionary form and back. The way back is the
# Gymnasium space that the conversion is meant to build.

ALPHANUMERIC = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
PRINTABLE = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ" + "".join(
    chr(c) for c in [*range(0x21, 0x30), *range(0x3A, 0x41), *range(0x5B, 0x61), *range(0x7B, 0x7F)]
) + " \t\n\r\x0b\x0c"


def _spec(kind, shape, dtype, details):
    return {"kind": kind, "shape": list(shape), "dtype": dtype, "details": details}


def _box_from_gym(space):
    import numpy as np

    shape = [int(d) for d in space.shape]
    dtype = str(space.dtype.name).lower()
    dtype = dtype if dtype in DTYPES else "float32"  # unspecified, named float32
    low = np.broadcast_to(np.asarray(space.low), shape)
    high = np.broadcast_to(np.asarray(space.high), shape)
    if dtype.startswith("float"):
        lows = [float(x) for x in low.reshape(-1)]
        highs = [float(x) for x in high.reshape(-1)]
        bits = lambda xs: {np.float64(x).tobytes() for x in xs}  # noqa: E731
        if all(x == -math.inf for x in lows) and all(x == math.inf for x in highs):
            details = {"bounds_kind": "unbounded"}
        elif lows and highs and len(bits(lows)) == 1 and len(bits(highs)) == 1:
            details = {"bounds_kind": "uniform", "low": lows[0], "high": highs[0]}
        else:
            details = {"bounds_kind": "elementwise", "low": lows, "high": highs}
    else:
        lows = np.ascontiguousarray(low.astype(dtype)).reshape(-1).tolist()
        highs = np.ascontiguousarray(high.astype(dtype)).reshape(-1).tolist()
        if lows and highs and len(set(lows)) == 1 and len(set(highs)) == 1:
            details = {"bounds_kind": "typed_uniform", "low": lows[:1], "high": highs[:1]}
        else:
            details = {"bounds_kind": "typed_elementwise", "low": lows, "high": highs}
    return _spec("box", shape, dtype, details)


def spec_from_gym(space):
    """The specification, in dictionary form, of a Gymnasium space."""
    from gymnasium import spaces as gs

    if isinstance(space, gs.Box):
        return _box_from_gym(space)
    if isinstance(space, gs.Discrete):
        return _spec("discrete", [], "int64", {"n": int(space.n), "start": int(space.start)})
    if isinstance(space, gs.MultiBinary):
        n = space.n
        shape = [int(n)] if isinstance(n, int) else [int(d) for d in list(getattr(n, "tolist", lambda: n)())]
        return build_multi_binary(shape)
    if isinstance(space, gs.MultiDiscrete):
        nvec = space.nvec.tolist()
        if nvec and isinstance(nvec[0], list):  # a matrix: validated as its rows one after another
            flat = build_multi_discrete([x for row in nvec for x in row])
            return {**flat, "shape": [len(nvec), len(nvec[0])], "details": {"nvec": nvec}}
        return build_multi_discrete(nvec)
    if isinstance(space, gs.Text):
        charset = space.characters
        if len(charset) == 62 and set(charset) == set(ALPHANUMERIC):
            charset = ""
        return build_text(space.max_length, space.min_length, charset)
    if isinstance(space, gs.Dict):
        return build_dict({str(k): spec_from_gym(c) for k, c in space.spaces.items()})
    if isinstance(space, gs.Tuple):
        return build_tuple([spec_from_gym(c) for c in space.spaces])
    raise TypeError(f"Unsupported space type: {type(space).__name__}")


def gym_from_spec(spec):
    """The Gymnasium space that a specification in dictionary form converts back to."""
    import numpy as np
    from gymnasium import spaces as gs

    kind, d, shape = spec["kind"], spec["details"], spec["shape"]
    if kind == "box":
        dtype = np.dtype(spec["dtype"])
        b = d["bounds_kind"]
        if b == "unbounded":
            low, high = np.full(shape, -np.inf, dtype), np.full(shape, np.inf, dtype)
        elif b == "uniform":
            low, high = np.full(shape, d["low"], dtype), np.full(shape, d["high"], dtype)
        elif b == "elementwise":
            low = np.array(d["low"], dtype).reshape(shape)
            high = np.array(d["high"], dtype).reshape(shape)
        elif b == "typed_uniform":
            low, high = np.full(shape, d["low"][0], dtype), np.full(shape, d["high"][0], dtype)
        else:
            low, high = np.array(d["low"], dtype).reshape(shape), np.array(d["high"], dtype).reshape(shape)
        return gs.Box(low, high, shape=shape, dtype=dtype)
    if kind == "discrete":
        return gs.Discrete(n=d["n"], start=d["start"])
    if kind == "multi_binary":
        return gs.MultiBinary(shape[0] if len(shape) == 1 else list(shape))
    if kind == "multi_discrete":
        dtype = np.dtype(spec["dtype"])
        return gs.MultiDiscrete(np.array(d["nvec"], dtype), dtype=dtype)
    if kind == "text":
        return gs.Text(min_length=d["min_length"], max_length=d["max_length"], charset=d["charset"] or PRINTABLE)
    if kind == "dict":
        return gs.Dict({k: gym_from_spec(c) for k, c in d["spaces"].items()})
    return gs.Tuple(tuple(gym_from_spec(c) for c in d["spaces"]))
