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


def build_dict(entries):
    if any(k == "" for k in entries):
        fail("[Dict] keys must be non-empty")
    spaces = {k: entries[k] for k in sorted(entries, key=lambda k: k.encode())}
    return {"kind": "dict", "shape": [], "dtype": "float32", "details": {"spaces": spaces}}


def build_tuple(children):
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
