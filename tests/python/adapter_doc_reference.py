"""An independent reference of the two adapter documents: the model specification and the
environment tags, as `adapters_spec_normalize` reads, checks and writes them.

Written from the stated rules of each reader (which JSON each key accepts, the bounds, the
order of the checks, the exact refusal texts, the path a refusal points to, the canonical
writer and the strict gates), not from the extension's code, so that a test can hold the
extension against it document by document.

`normalize(side, text, allow_custom, role_policy, require_frames)` gives ("ok", canonical
text) or ("error", Expected), where Expected matches a ValueError text. A few texts are the
JSON reader's own choice (syntax failures, the wording of a number out of range, the
expectation of a closed name set given a non-string); for those the reference fixes only the
prefix (`Loose`). A refusal deeper inside a value that the text reader tracks may carry a
longer path than the one the rules name (`deeper_ok`).
"""

import math
import re
import struct

import numpy as np

LIMIT = 4194304
DEPTH_LIMIT = 128  # the 128th nested array or object is refused
I64_MIN, I64_MAX, U64_MAX = -(2**63), 2**63 - 1, 2**64 - 1
COUNT_MAX = 16777216

ROTATIONS = ["quat_xyzw", "quat_wxyz", "axis_angle", "rot6d", "rot6d_rowmajor", "euler_xyz"]
WIDTH = {"quat_xyzw": 4, "quat_wxyz": 4, "axis_angle": 3, "rot6d": 6, "rot6d_rowmajor": 6, "euler_xyz": 3}
FITS = ["stretch", "crop", "pad"]

# name: (needs frame, needs reference)
ROLES = {
    "image/primary": (False, False),
    "image/secondary": (False, False),
    "text/instruction": (False, False),
    "proprio/joint_pos": (False, False),
    "proprio/joint_vel": (False, False),
    "action/joint_pos": (False, False),
    "action/joint_vel": (False, False),
    "action/joint_pos_2": (False, False),
    "image/wrist": (False, False),
    "image/wrist_2": (False, False),
    "proprio/eef_pos": (True, False),
    "proprio/eef_rot": (True, False),
    "proprio/gripper": (False, False),
    "proprio/eef_pos_2": (True, False),
    "proprio/eef_rot_2": (True, False),
    "proprio/gripper_2": (False, False),
    "action/delta_eef_pos": (False, True),
    "action/delta_eef_rot": (False, True),
    "action/gripper": (False, False),
    "action/delta_eef_pos_2": (False, True),
    "action/delta_eef_rot_2": (False, True),
    "action/gripper_2": (False, False),
    "action/eef_pos": (True, False),
    "action/eef_rot": (True, False),
    "action/eef_pos_2": (True, False),
    "action/eef_rot_2": (True, False),
}


# ---------------------------------------------------------------- failures


class Loose(str):
    """A message of which only this prefix (and, when given, this suffix) is fixed."""

    def __new__(cls, prefix, suffix=""):
        self = super().__new__(cls, prefix)
        self.suffix = suffix
        return self

    def fits(self, text):
        return text.startswith(self) and text[len(self) :].endswith(self.suffix)


class Refused(Exception):
    def __init__(self, path, message, deeper_ok=False):
        super().__init__(message)
        self.path, self.message, self.deeper_ok = list(path), message, deeper_ok


class Expected:
    """The ValueError text of a refusal: exact, or a pattern with an open path or tail."""

    def __init__(self, label, path=None, message="", deeper_ok=False, gate=False):
        self.label, self.path, self.message = label, path, message
        self.deeper_ok, self.gate = deeper_ok, gate

    def text(self):
        if self.gate or not self.path:
            return f"invalid {self.label}: {self.message}"
        return f"invalid {self.label} at {show_path(self.path)}: {self.message}"

    def matches(self, got):
        base = f"invalid {self.label}"
        at = f"{base} at {show_path(self.path or [])}"
        i = got.find(": ")
        while i >= 0:
            head, rest = got[:i], got[i + 2 :]
            if self.gate or not self.path:
                ok = head == base or (self.deeper_ok and not self.gate and head.startswith(base + " at "))
            else:
                ok = head == at or (self.deeper_ok and head.startswith(at) and head[len(at)] in ".[")
            if ok:
                if isinstance(self.message, Loose):
                    return self.message.fits(rest)
                return rest == self.message
            i = got.find(": ", i + 1)
        return False

    def __repr__(self):
        return f"Expected({self.text()!r}{', deeper' if self.deeper_ok else ''}{', loose' if isinstance(self.message, Loose) else ''})"


def show_path(path):
    out = ""
    for seg in path:
        if isinstance(seg, int):
            out += f"[{seg}]"
        else:
            out += ("." if out else "") + seg
    return out or "."


# ---------------------------------------------------------------- JSON text


class JObj:
    """An object as written: its entries in document order, repeats kept."""

    def __init__(self, pairs):
        self.pairs = pairs

    def __repr__(self):
        return f"JObj({self.pairs!r})"


class Gathered(dict):
    """An object gathered into a map sorted by key (byte order), last repeat kept."""


WS = " \t\n\r"
_PLAIN = re.compile(r'[^"\\\x00-\x1f\ud800-\udfff]+')


class _Parser:
    def __init__(self, text):
        self.s, self.i = text, 0

    def fail(self, path, msg="syntax"):
        raise Refused(path, Loose(""), deeper_ok=True)

    def ws(self):
        while self.i < len(self.s) and self.s[self.i] in WS:
            self.i += 1

    def value(self, path, depth):
        self.ws()
        if self.i >= len(self.s):
            self.fail(path)
        c = self.s[self.i]
        if c in "[{":
            if depth + 1 >= DEPTH_LIMIT:
                raise Refused(path, "recursion limit exceeded", deeper_ok=True)
            if c == "[":
                self.i += 1
                out = []
                self.ws()
                if self.s.startswith("]", self.i):
                    self.i += 1
                    return out
                while True:
                    out.append(self.value(path + [len(out)], depth + 1))
                    self.ws()
                    if self.s.startswith(",", self.i):
                        self.i += 1
                    elif self.s.startswith("]", self.i):
                        self.i += 1
                        return out
                    else:
                        self.fail(path)
            self.i += 1
            pairs = []
            self.ws()
            if self.s.startswith("}", self.i):
                self.i += 1
                return JObj(pairs)
            while True:
                self.ws()
                if not self.s.startswith('"', self.i):
                    self.fail(path)
                k = self.string(path)
                self.ws()
                if not self.s.startswith(":", self.i):
                    self.fail(path)
                self.i += 1
                pairs.append((k, self.value(path + [k], depth + 1)))
                self.ws()
                if self.s.startswith(",", self.i):
                    self.i += 1
                elif self.s.startswith("}", self.i):
                    self.i += 1
                    return JObj(pairs)
                else:
                    self.fail(path)
        if c == '"':
            return self.string(path)
        for word, val in (("true", True), ("false", False), ("null", None)):
            if self.s.startswith(word, self.i):
                self.i += len(word)
                return val
        return self.number(path)

    def string(self, path):
        self.i += 1
        out = []
        while True:
            if self.i >= len(self.s):
                self.fail(path)
            c = self.s[self.i]
            if c == '"':
                self.i += 1
                return "".join(out)
            if ord(c) < 0x20:
                self.fail(path)
            if 0xD800 <= ord(c) <= 0xDFFF:
                self.fail(path)
            if c != "\\":
                run = _PLAIN.match(self.s, self.i)
                out.append(run.group())
                self.i = run.end()
                continue
            e = self.s[self.i + 1 : self.i + 2]
            simple = {'"': '"', "\\": "\\", "/": "/", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t"}
            if e in simple:
                out.append(simple[e])
                self.i += 2
                continue
            if e != "u":
                self.fail(path)
            cp = self.hex4(path, self.i + 2)
            self.i += 6
            if 0xDC00 <= cp <= 0xDFFF:
                self.fail(path)
            if 0xD800 <= cp <= 0xDBFF:
                if not self.s.startswith("\\u", self.i):
                    self.fail(path)
                lo = self.hex4(path, self.i + 2)
                if not 0xDC00 <= lo <= 0xDFFF:
                    self.fail(path)
                self.i += 6
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00)
            out.append(chr(cp))

    def hex4(self, path, at):
        h = self.s[at : at + 4]
        if len(h) != 4 or any(ch not in "0123456789abcdefABCDEF" for ch in h):
            self.fail(path)
        return int(h, 16)

    def number(self, path):
        j = self.i
        s = self.s
        if s.startswith("-", j):
            j += 1
        if s.startswith("0", j):
            j += 1
        elif j < len(s) and s[j] in "123456789":
            while j < len(s) and s[j].isdigit() and s[j].isascii():
                j += 1
        else:
            self.fail(path)
        is_float = False
        if s.startswith(".", j):
            is_float, j = True, j + 1
            k = j
            while j < len(s) and s[j] in "0123456789":
                j += 1
            if j == k:
                self.fail(path)
        if j < len(s) and s[j] in "eE":
            is_float, j = True, j + 1
            if j < len(s) and s[j] in "+-":
                j += 1
            k = j
            while j < len(s) and s[j] in "0123456789":
                j += 1
            if j == k:
                self.fail(path)
        tok, self.i = s[self.i : j], j
        if not is_float and len(tok) <= 21:
            v = int(tok)
            # "-0" has no integer of its own: the reader takes it as the float -0.0 (its choice).
            if I64_MIN <= v <= U64_MAX and tok != "-0":
                return v
        # Python's float() rounds correctly, like every conforming JSON reader.
        try:
            f = float(tok)
        except OverflowError:
            f = math.inf
        if math.isinf(f):
            raise Refused(path, Loose(""), deeper_ok=True)
        return f


def parse(text):
    p = _Parser(text)
    v = p.value([], 0)
    p.ws()
    if p.i != len(text):
        raise Refused([], "trailing characters")
    return v


def gather(v):
    if isinstance(v, JObj):
        out = {}
        for k, x in v.pairs:
            out[k] = gather(x)
        return Gathered(sorted(out.items()))
    if isinstance(v, list):
        return [gather(x) for x in v]
    return v


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def is_num(v):
    return is_int(v) or isinstance(v, float)


def is_obj(v):
    return isinstance(v, (JObj, Gathered))


def pairs_of(v):
    return v.pairs if isinstance(v, JObj) else list(v.items())


# ---------------------------------------------------------------- message texts


def describe(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return f"boolean `{'true' if v else 'false'}`"
    if is_int(v):
        return f"integer `{v}`"
    if isinstance(v, float):
        return f"floating point `{float_debug(v)}`"
    if isinstance(v, str):
        return f"string {quote(v)}"
    if isinstance(v, list):
        return "sequence"
    return "map"


def mismatch(v, expected):
    if isinstance(v, float):
        # How a float found is shown is the JSON reader's choice.
        return Loose("invalid type: floating point `", f"`, expected {expected}")
    return f"invalid type: {describe(v)}, expected {expected}"


def loose_mismatch(v):
    if isinstance(v, float):
        return Loose("invalid type: floating point `")
    return Loose(f"invalid type: {describe(v)}, expected ")


def names(*ns):
    ticks = [f"`{n}`" for n in ns]
    if len(ticks) == 1:
        return ticks[0]
    if len(ticks) == 2:
        return f"{ticks[0]} or {ticks[1]}"
    return "one of " + ", ".join(ticks)


def unknown_variant(s, allowed):
    return f"unknown variant `{s}`, expected {names(*allowed)}"


def unknown_field(k, allowed):
    return f"unknown field `{k}`, expected {names(*allowed)}"


def quote(s):
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\0":
            out.append("\\0")
        elif o < 0x20 or 0x7F <= o < 0xA0:
            out.append(f"\\u{{{o:x}}}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def debug_opt(s):
    return "None" if s is None else f"Some({quote(s)})"


def _digits(d):
    """Shortest round-trip digits and decimal exponent: value = 0.DIGITS * 10**exp."""
    r = repr(abs(d))
    mant, _, e = r.partition("e")
    e = int(e) if e else 0
    ip, _, fp = mant.partition(".")
    digits = (ip + fp).lstrip("0")
    lead = len(ip) if ip != "0" else -(len(fp) - len(fp.lstrip("0")))
    digits = digits.rstrip("0") or "0"
    return digits, lead + e


def _plain(d, keep_point):
    if d == 0:
        text = "0.0" if keep_point else "0"
        return ("-" if math.copysign(1, d) < 0 else "") + text
    digits, exp = _digits(d)
    if exp <= 0:
        text = "0." + "0" * -exp + digits
    elif exp >= len(digits):
        text = digits + "0" * (exp - len(digits)) + (".0" if keep_point else "")
    else:
        text = digits[:exp] + "." + digits[exp:]
    return ("-" if d < 0 else "") + text


def float_text(d):
    """Float text of messages: shortest round trip, never an exponent, no fraction when whole."""
    if math.isnan(d):
        return "NaN"
    if math.isinf(d):
        return "inf" if d > 0 else "-inf"
    return _plain(d, False)


def float_debug(d):
    """Debug float text: a whole value keeps .0; exponent form at >= 1e16 or below 1e-4."""
    if math.isnan(d):
        return "NaN"
    if math.isinf(d):
        return "inf" if d > 0 else "-inf"
    a = abs(d)
    if a != 0 and (a >= 1e16 or a < 1e-4):
        digits, exp = _digits(d)
        mant = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        return ("-" if d < 0 else "") + f"{mant}e{exp - 1}"
    return _plain(d, True)


# ---------------------------------------------------------------- value readers


def read_count(v):
    if is_int(v):
        if v < 0:
            raise Refused([], f"must be a non-negative integer, got {v}")
        if v > COUNT_MAX:
            raise Refused([], f"must be a non-negative integer no larger than {COUNT_MAX}, got {v}")
        return v
    if isinstance(v, float):
        raise Refused([], f"must be a non-negative integer, got {float_text(v)}")
    raise Refused([], mismatch(v, "a non-negative integer"))


def read_opt_count(v):
    return None if v is None else read_count(v)


def read_dim(v):
    if is_int(v):
        if v > I64_MAX:
            raise Refused([], f"a whole number no larger than {I64_MAX}, got {v}")
        return v
    if isinstance(v, float):
        raise Refused([], f"a whole number, got {float_text(v)}")
    raise Refused([], mismatch(v, "a whole number"))


def read_number(v):
    if is_num(v):
        return float(v)
    raise Refused([], mismatch(v, "a number"))


def read_opt_number(v):
    return None if v is None else read_number(v)


def read_range(v):
    if not isinstance(v, list):
        raise Refused([], mismatch(v, "a range, a pair of numbers [min, max]"))
    if not v:
        raise Refused([], "range must be a pair of numbers [min, max], got 0")
    lo = read_number(v[0])
    if len(v) < 2:
        raise Refused([], "range must be a pair of numbers [min, max], got 1")
    hi = read_number(v[1])
    if len(v) > 2:
        raise Refused([], f"range must be a pair of numbers [min, max], got {len(v)}")
    if lo > hi:
        raise Refused([], f"range [min, max] must have min <= max, got [{float_text(lo)}, {float_text(hi)}]")
    return (lo, hi)


def read_opt_range(v):
    return None if v is None else read_range(v)


def read_pair(v):
    if v is None:
        return None
    if is_int(v):
        h = w = read_count(v)
    elif isinstance(v, list):
        vals = [read_count(x) for x in v]
        if len(vals) != 2:
            raise Refused([], f"a size is an integer or a pair [height, width], got {len(vals)} element(s)")
        h, w = vals
    elif isinstance(v, float):
        read_count(v)
    else:
        raise Refused([], mismatch(v, "a size, an integer or a pair [height, width]"))
    for side, x in (("height", h), ("width", w)):
        if not 1 <= x <= 4096:
            raise Refused([], f"{side} must be between 1 and 4096, got {x}")
    return (h, w)


def read_offsets(v):
    if v is None:
        return None
    if not isinstance(v, list):
        raise Refused([], mismatch(v, "a sequence"))
    vals = [read_dim(x) for x in v]
    for x in vals:
        if not -(2**31) <= x < 2**31:
            raise Refused([], f"a frame offset must fit in 32 bits, got {x}")
    return vals


def read_dims(v):
    if v is None:
        return None
    if not isinstance(v, list):
        raise Refused([], mismatch(v, "a sequence"))
    vals = [read_dim(x) for x in v]
    seen = False
    for x in vals:
        if x < -1:
            raise Refused([], f"a reshape dimension is -1 (infer) or a non-negative size, got {x}")
        if x == -1:
            if seen:
                raise Refused([], "reshape allows at most one -1 (infer) dimension")
            seen = True
    return vals


def read_str(v):
    if isinstance(v, str):
        return v
    raise Refused([], mismatch(v, "a string"))


def read_opt_str(v):
    return None if v is None else read_str(v)


def read_bool(v):
    if isinstance(v, bool):
        return v
    raise Refused([], mismatch(v, "a boolean"))


def read_name(v, allowed):
    """A closed set of names; a non-string is refused in the JSON reader's own words."""
    if isinstance(v, str):
        if v in allowed:
            return v
        raise Refused([], unknown_variant(v, allowed))
    raise Refused([], loose_mismatch(v))


def read_fill_number(v):
    if is_num(v):
        return float(v)
    raise Refused([], loose_mismatch(v))


# ---------------------------------------------------------------- encodings


def read_accept_set(v, vocab):
    """A preference list as the texts written (a recognized name is its own wire name)."""
    if isinstance(v, str):
        return [v]
    if isinstance(v, list):
        out, seen = [], set()
        for x in v:
            if not isinstance(x, str):
                raise Refused([], mismatch(x, "a string"))
            if x not in seen:
                seen.add(x)
                out.append(x)
        if not out:
            raise Refused([], "an encoding preference list must name at least one encoding")
        return out
    raise Refused([], mismatch(v, "an encoding name or a non-empty list of encoding names"))


def read_opt_accept_set(v, vocab):
    return None if v is None else read_accept_set(v, vocab)


def write_accept_set(entries):
    return entries[0] if len(entries) == 1 else list(entries)


def read_custom(v):
    seen = {}
    for k, x in pairs_of(v):
        if k not in ("base", "name", "from_base", "to_base"):
            raise Refused([], unknown_field(k, ["base", "name", "from_base", "to_base"]))
        if k in seen:
            raise Refused([], f"duplicate field `{k}`")
        if k == "base":
            seen[k] = read_name(x, ROTATIONS)
        elif k == "name":
            seen[k] = read_str(x)
        else:
            seen[k] = read_opt_str(x)
    if "base" not in seen:
        raise Refused([], "missing field `base`")
    name = seen.get("name", "custom")
    if seen.get("from_base") is None and seen.get("to_base") is None:
        raise Refused(
            [],
            f"custom encoding {quote(name)} needs at least one of from_base (observation side)"
            " or to_base (action side)",
        )
    out = {"base": seen["base"]}
    if name != "custom":
        out["name"] = name
    for k in ("from_base", "to_base"):
        if seen.get(k) is not None:
            out[k] = seen[k]
    return ("custom", out)


ENCODING_EXPECT = "an encoding name, a list of encoding names, or a custom-encoding object"


def read_encoding_list_form(v):
    if v is None:
        return None
    if isinstance(v, (str, list)):
        return ("names", read_accept_set(v, ROTATIONS))
    if is_obj(v):
        return read_custom(v)
    raise Refused([], mismatch(v, ENCODING_EXPECT))


def read_encoding_single_form(v):
    if v is None:
        return None
    if isinstance(v, str):
        return ("names", [read_name(v, ROTATIONS)])
    if is_obj(v):
        return read_custom(v)
    if isinstance(v, list):
        raise Refused([], mismatch(v, "enum RotationEncoding"))
    raise Refused([], mismatch(v, ENCODING_EXPECT))


def write_encoding(enc):
    if enc is None:
        return None
    kind, body = enc
    return write_accept_set(body) if kind == "names" else dict(body)


# ---------------------------------------------------------------- rotation literals

f32 = np.float32


def _quat_matrix(x, y, z, w):
    x, y, z, w = f32(x), f32(y), f32(z), f32(w)
    with np.errstate(all="ignore"):
        n = np.sqrt(((x * x + y * y) + z * z) + w * w, dtype=f32)
        if float(n) <= 1e-8:
            return np.eye(3, dtype=f32)
        x, y, z, w = (float(c / n) for c in (x, y, z, w))
    rows = [
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ]
    return np.array(rows, dtype=np.float64).astype(f32)


def _c(fn, x):
    try:
        return fn(x)
    except ValueError:
        return math.nan


def literal_matrix(encoding, values):
    # Values beyond the 32-bit range narrow to infinities on purpose.
    with np.errstate(all="ignore"):
        v = [f32(x) for x in values]
        if encoding in ("rot6d", "rot6d_rowmajor"):
            a = np.array(v[0:3] if encoding == "rot6d" else [v[0], v[2], v[4]], dtype=f32)
            b = np.array(v[3:6] if encoding == "rot6d" else [v[1], v[3], v[5]], dtype=f32)
            c = np.array([a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]], dtype=f32)
            return np.stack([a, b, c], axis=1)
        if encoding == "quat_xyzw":
            return _quat_matrix(*v)
        if encoding == "quat_wxyz":
            return _quat_matrix(v[1], v[2], v[3], v[0])
        if encoding == "axis_angle":
            t = np.sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2], dtype=f32)
            if float(t) <= 1e-8:
                return np.eye(3, dtype=f32)
            ux, uy, uz = (x / t for x in v)
            s = f32(_c(math.sin, float(t)))
            c = f32(1 - _c(math.cos, float(t)))
            k = np.array([[0, -uz, uy], [uz, 0, -ux], [-uy, ux, 0]], dtype=f32)
            k2 = np.array(
                [[sum((k[i, m] * k[m, j] for m in range(3)), f32(0)) for j in range(3)] for i in range(3)], dtype=f32
            )
            return (np.eye(3, dtype=f32) + s * k) + c * k2
        x, y, z = (float(q) for q in v)
        sx, cx, sy, cy, sz, cz = (_c(fn, a) for a in (x, y, z) for fn in (math.sin, math.cos))
        rows = [
            [cy * cz, sx * sy * cz - cx * sz, sx * sz + cx * sy * cz],
            [cy * sz, cx * cz + sx * sy * sz, cx * sy * sz - sx * cz],
            [-sy, cy * sx, cy * cx],
        ]
        return np.array(rows, dtype=np.float64).astype(f32)


def check_literal(encoding, values):
    width = WIDTH[encoding]
    if len(values) != width:
        raise Refused([], f"post_rotate: encoding {quote(encoding)} needs {width} values, got {len(values)}")
    for x in values:
        if not math.isfinite(x):
            raise Refused([], f"post_rotate: value {float_text(x)} must be finite")
    m = literal_matrix(encoding, values).astype(np.float64)
    with np.errstate(all="ignore"):
        return _check_matrix(encoding, values, m)


def _check_matrix(encoding, values, m):
    cols = [m[:, j] for j in range(3)]

    def dot(a, b):
        return float(a[0] * b[0] + a[1] * b[1] + a[2] * b[2])

    shown = "[" + ", ".join(float_debug(x) for x in values) + "]"
    tests = [
        abs(dot(cols[0], cols[0]) - 1),
        abs(dot(cols[0], cols[1])),
        abs(dot(cols[0], cols[2])),
        abs(dot(cols[1], cols[1]) - 1),
        abs(dot(cols[1], cols[2])),
        abs(dot(cols[2], cols[2]) - 1),
    ]
    # A value beyond the 32-bit range makes the matrix NaN, which no comparison flags: such a
    # matrix is no rotation either, so a test that does not hold counts as failed.
    if any(not t <= 1e-4 for t in tests):
        raise Refused(
            [], f"post_rotate: {quote(encoding)} value {shown} is not a rotation (its columns are not orthonormal)"
        )
    det = (
        m[0, 0] * (m[1, 1] * m[2, 2] - m[1, 2] * m[2, 1])
        - m[0, 1] * (m[1, 0] * m[2, 2] - m[1, 2] * m[2, 0])
        + m[0, 2] * (m[1, 0] * m[2, 1] - m[1, 1] * m[2, 0])
    )
    if not abs(det - 1) <= 1e-4:
        raise Refused(
            [],
            f"post_rotate: {quote(encoding)} value {shown} has determinant {float_text(float(det))}"
            " (a rotation has 1; a reflection is not supported)",
        )


def read_literal(v):
    if is_obj(v):
        got = {}
        for k, x in pairs_of(v):
            if k not in ("encoding", "value"):
                raise Refused([], unknown_field(k, ["encoding", "value"]))
            if k in got:
                raise Refused([], f"duplicate field `{k}`")
            got[k] = read_name(x, ROTATIONS) if k == "encoding" else _literal_values(x)
        for k in ("encoding", "value"):
            if k not in got:
                raise Refused([], f"missing field `{k}`")
        enc, vals = got["encoding"], got["value"]
    elif isinstance(v, list):
        if not v:
            raise Refused([], "invalid length 0, expected struct RotationLiteralWire with 2 elements")
        enc = read_name(v[0], ROTATIONS)
        if len(v) < 2:
            raise Refused([], "invalid length 1, expected struct RotationLiteralWire with 2 elements")
        vals = _literal_values(v[1])
        if len(v) > 2:
            raise Refused([], f"invalid length {len(v)}, expected 2 elements in sequence")
    else:
        raise Refused([], mismatch(v, "struct RotationLiteralWire"))
    check_literal(enc, vals)
    return {"encoding": enc, "value": vals}


def _literal_values(v):
    if not isinstance(v, list):
        raise Refused([], loose_mismatch(v))
    out = []
    for x in v:
        if not is_num(x):
            raise Refused([], loose_mismatch(x))
        out.append(float(x))
    return out


# ---------------------------------------------------------------- the model leaves


def _unrec(out, unrec):
    for k in sorted(unrec):
        out[k] = unrec[k]
    return out


def read_image(keys):
    got, unrec = {}, {}
    for k, v in keys:
        if k in ("role", "dtype", "resample", "crop_mode", "channel_order"):
            got[k] = read_str(v)
        elif k in ("height", "width", "channels"):
            got[k] = read_opt_count(v)
        elif k == "layout":
            got[k] = read_name(v, ["hwc", "chw"])
        elif k == "normalize":
            if isinstance(v, bool):
                got[k] = v
            elif isinstance(v, list):
                got[k] = list(read_range(v))
            else:
                raise Refused([], mismatch(v, "a bool or a normalize range [min, max]"))
        elif k == "lead_dims":
            got[k] = read_count(v)
        elif k in ("upside_down", "allow_upscale", "optional"):
            got[k] = read_bool(v)
        elif k == "fit":
            got[k] = read_opt_accept_set(v, FITS)
        elif k == "fill":
            if v is None:
                got[k] = None
            elif is_int(v):
                if not 0 <= v <= 255:
                    raise Refused([], f"invalid value: integer `{v}`, expected u8")
                got[k] = v
            else:
                raise Refused([], mismatch(v, "u8"))
        elif k == "stack":
            n = read_count(v)
            if not 1 <= n <= 64:
                raise Refused([], f"stack must be between 1 and 64, got {n}")
            got[k] = n
        elif k in ("crop", "crop_area"):
            x = read_opt_number(v)
            if x is not None and not (x > 0 and x <= 1):
                raise Refused([], f"must be a fraction in (0, 1], got {float_text(x)}")
            got[k] = x
        elif k == "jpeg_quality":
            q = read_opt_count(v)
            if q is not None and not 1 <= q <= 100:
                raise Refused([], f"jpeg_quality must be between 1 and 100, got {q}")
            got[k] = q
        elif k == "render":
            got[k] = read_pair(v)
        elif k == "offsets":
            got[k] = read_offsets(v)
        elif k == "stack_pad":
            got[k] = read_name(v, ["first", "black"])
        else:
            unrec[k] = v
    if "role" not in got:
        raise Refused([], "missing field `role`")
    g = got.get
    out = {"type": "image", "role": got["role"], "height": g("height"), "width": g("width")}
    out["layout"] = g("layout", "hwc")
    if g("channels") is not None:
        out["channels"] = g("channels")
    out["dtype"] = g("dtype", "uint8")
    norm = g("normalize", False)
    out["normalize"] = norm if isinstance(norm, bool) else [float(norm[0]), float(norm[1])]
    out["lead_dims"] = g("lead_dims", 0)
    out["upside_down"] = g("upside_down", False)
    out["resample"] = g("resample", "bilinear")
    if g("allow_upscale"):
        out["allow_upscale"] = True
    if g("fit") is not None:
        out["fit"] = write_accept_set(g("fit"))
    if g("optional"):
        out["optional"] = True
    if g("fill") is not None:
        out["fill"] = g("fill")
    if g("stack", 1) != 1:
        out["stack"] = g("stack")
    for k in ("crop", "crop_area"):
        if g(k) is not None:
            out[k] = g(k)
    if g("crop_mode", "zoom") != "zoom":
        out["crop_mode"] = g("crop_mode")
    if g("jpeg_quality") is not None:
        out["jpeg_quality"] = g("jpeg_quality")
    if g("channel_order", "rgb") != "rgb":
        out["channel_order"] = g("channel_order")
    if g("render") is not None:
        out["render"] = list(g("render"))
    if g("offsets") is not None:
        out["offsets"] = g("offsets")
    if g("stack_pad", "first") == "black":
        out["stack_pad"] = "black"
    return _unrec(out, unrec), unrec


def read_text(keys):
    got, unrec = {}, {}
    for k, v in keys:
        if k == "role":
            got[k] = read_str(v)
        elif k == "container":
            got[k] = read_name(v, ["str", "list"])
        elif k == "fill":
            got[k] = read_opt_str(v)
        else:
            unrec[k] = v
    if "role" not in got:
        raise Refused([], "missing field `role`")
    out = {"type": "text", "role": got["role"], "container": got.get("container", "str"), "fill": got.get("fill")}
    return _unrec(out, unrec), unrec


def read_custom_leaf(keys):
    got, unrec = {}, {}
    for k, v in keys:
        if k == "transform":
            got[k] = read_str(v)
        else:
            unrec[k] = v
    if "transform" not in got:
        raise Refused([], "missing field `transform`")
    return _unrec({"type": "custom", "transform": got["transform"]}, unrec), unrec


PART_READERS = {
    "dim": read_opt_count,
    "encoding": read_encoding_list_form,
    "fill": read_fill_number,
    "frame": read_opt_str,
    "index": read_opt_count,
    "offset": read_opt_number,
    "optional": read_bool,
    "post_rotate": lambda v: None if v is None else read_literal(v),
    "range": read_opt_range,
    "role": read_opt_str,
    "scale": read_opt_number,
}


def read_part(v):
    if isinstance(v, str):
        return v, v, {}
    if not is_obj(v):
        raise Refused([], mismatch(v, "a role name (string) or a state-part object"))
    got, unrec = {}, {}
    for k, x in pairs_of(v):
        if k in PART_READERS:
            got[k] = PART_READERS[k](x)
        else:
            unrec[k] = x
    g = got.get
    role, fill, optional = g("role"), g("fill", 0.0), g("optional", False)
    if g("dim") is not None and g("index") is not None:
        raise Refused(
            [],
            f"state part {debug_opt(role)} sets both dim and index; index selects one element and dim"
            " truncates to the leading N -- set one, not both",
        )
    if role is None:
        if g("dim") is None:
            raise Refused([], "a constant (role-less) state part needs dim to size itself")
        if optional or any(
            g(k) is not None for k in ("encoding", "index", "range", "post_rotate", "scale", "offset", "frame")
        ):
            raise Refused(
                [],
                "a constant (role-less) state part carries only dim and fill; drop"
                " encoding/index/range/optional/post_rotate/scale/offset/frame",
            )
    else:
        if fill != 0 and not optional:
            raise Refused(
                [],
                f"state part {quote(role)}: fill applies only to a constant (role-less) or optional part;"
                " a roled, non-optional part takes its values from the env",
            )
        if g("post_rotate") is not None and g("encoding") is None:
            raise Refused([], f"state part {quote(role)}: post_rotate needs a rotation encoding")
        if g("post_rotate") is not None and g("encoding")[0] == "custom":
            raise Refused(
                [],
                f"state part {quote(role)}: post_rotate cannot combine with a custom encoding; fold the"
                " rotation into the repack",
            )
    plain = role is not None and not unrec and fill == 0 and not optional
    plain = plain and all(
        g(k) is None for k in ("encoding", "dim", "index", "range", "post_rotate", "scale", "offset", "frame")
    )
    if plain:
        return role, role, {}
    out = {}
    if role is not None:
        out["role"] = role
    if g("encoding") is not None:
        out["encoding"] = write_encoding(g("encoding"))
    for k in ("dim", "index"):
        if g(k) is not None:
            out[k] = g(k)
    if g("range") is not None:
        out["range"] = list(g("range"))
    if optional:
        out["optional"] = True
    if fill != 0:
        out["fill"] = fill
    if g("post_rotate") is not None:
        out["post_rotate"] = g("post_rotate")
    for k in ("scale", "offset", "frame"):
        if g(k) is not None:
            out[k] = g(k)
    return _unrec(out, unrec), role, unrec


def read_state(keys):
    got, unrec, parts = {}, {}, []
    for k, v in keys:
        if k == "components":
            if not isinstance(v, list):
                raise Refused([], mismatch(v, "a sequence"))
            parts = [read_part(x) for x in v]
            got[k] = parts
        elif k == "container":
            got[k] = read_name(v, ["array", "list"]) if not is_obj(v) else _container_object(v)
        elif k == "dtype":
            got[k] = read_str(v)
        elif k == "pad_to":
            got[k] = read_opt_count(v)
        elif k == "reshape":
            got[k] = read_dims(v)
        else:
            unrec[k] = v
    if "components" not in got:
        raise Refused([], "missing field `components`")
    if not parts:
        raise Refused([], "a state input needs at least one component")
    if all(p[1] is None for p in parts):
        raise Refused(
            [],
            "a state input of only constant parts reads nothing from the env; give it at least one roled part",
        )
    out = {"type": "state", "components": [p[0] for p in parts]}
    if got.get("pad_to") is not None:
        out["pad_to"] = got["pad_to"]
    out["dtype"] = got.get("dtype", "float32")
    if got.get("reshape") is not None:
        out["reshape"] = got["reshape"]
    if got.get("container", "array") == "list":
        out["container"] = "list"
    return _unrec(out, unrec), unrec


def _container_object(v):
    # The rules leave the object form ({"array": null}) to the implementer; this reader
    # refuses every object, in the JSON reader's own words.
    raise Refused([], loose_mismatch(v))


MODEL_LEAVES = {"image": read_image, "state": read_state, "text": read_text, "custom": read_custom_leaf}


# ---------------------------------------------------------------- the environment leaves


def read_image_tag(keys):
    got, unrec = {}, {}
    for k, v in keys:
        if k == "role":
            got[k] = read_str(v)
        elif k == "layout":
            got[k] = read_name(v, ["hwc", "chw"])
        elif k == "upside_down":
            got[k] = read_bool(v)
        else:
            unrec[k] = v
    if "role" not in got:
        raise Refused([], "missing field `role`")
    out = {
        "type": "image",
        "role": got["role"],
        "layout": got.get("layout", "hwc"),
        "upside_down": got.get("upside_down", False),
    }
    return _unrec(out, unrec), unrec


def read_state_tag(keys):
    got, unrec = {}, {}
    for k, v in keys:
        if k == "role":
            got[k] = read_str(v)
        elif k == "encoding":
            got[k] = read_opt_accept_set(v, ROTATIONS)
        elif k == "range":
            got[k] = read_opt_range(v)
        elif k == "frame":
            got[k] = read_opt_str(v)
        else:
            unrec[k] = v
    if "role" not in got:
        raise Refused([], "missing field `role`")
    out = {"type": "state", "role": got["role"]}
    out["encoding"] = None if got.get("encoding") is None else write_accept_set(got["encoding"])
    out["range"] = None if got.get("range") is None else list(got["range"])
    if got.get("frame") is not None:
        out["frame"] = got["frame"]
    return _unrec(out, unrec), unrec


def read_text_tag(keys):
    got, unrec = {}, {}
    for k, v in keys:
        if k == "role":
            got[k] = read_str(v)
        else:
            unrec[k] = v
    if "role" not in got:
        raise Refused([], "missing field `role`")
    return _unrec({"type": "text", "role": got["role"]}, unrec), unrec


def read_field(v):
    if not is_obj(v):
        raise Refused([], mismatch(v, "struct FieldWire"))
    got, unrec = {}, {}
    for k, x in pairs_of(v):
        if k == "role":
            got[k] = read_opt_str(x)
        elif k == "dim":
            got[k] = read_count(x)
        elif k == "encoding":
            got[k] = read_opt_accept_set(x, ROTATIONS)
        elif k == "range":
            got[k] = read_opt_range(x)
        elif k == "frame":
            got[k] = read_opt_str(x)
        else:
            unrec[k] = x
    if "dim" not in got:
        raise Refused([], "missing field `dim`")
    g = got.get
    if g("dim") == 0:
        raise Refused([], "state field dim must be >= 1, got 0")
    if g("role") is None and any(g(k) is not None for k in ("encoding", "range", "frame")):
        raise Refused([], "a role-less field (a skip) cannot carry an encoding, range or frame")
    out = {"role": g("role"), "dim": g("dim")}
    out["encoding"] = None if g("encoding") is None else write_accept_set(g("encoding"))
    out["range"] = None if g("range") is None else list(g("range"))
    if g("frame") is not None:
        out["frame"] = g("frame")
    return _unrec(out, unrec), g("role"), g("frame"), unrec


def read_split(keys):
    fields = None
    for k, v in keys:
        if k != "fields":
            raise Refused([], unknown_field(k, ["fields"]))
        if not isinstance(v, list):
            raise Refused([], mismatch(v, "a sequence"))
        fields = [read_field(x) for x in v]
    if fields is None:
        raise Refused([], "missing field `fields`")
    if not fields:
        raise Refused([], "a state layout needs at least one field")
    seen = set()
    for f in fields:
        if f[1] is not None:
            if f[1] in seen:
                raise Refused([], f"a state layout declares role {quote(f[1])} more than once")
            seen.add(f[1])
    return {"type": "split", "fields": [f[0] for f in fields]}, fields


ENV_LEAVES = {"image": read_image_tag, "state": read_state_tag, "split": read_split, "text": read_text_tag}


# ---------------------------------------------------------------- trees and documents


class Leaf:
    def __init__(self, kind, known, written, info):
        self.kind, self.known, self.written, self.info = kind, known, written, info


def read_node(v, path, tree, leaves, tracked):
    """One node; `tracked` while only tuple levels were crossed from the root."""
    if is_obj(v):
        g = gather(v)
        if "type" in g:
            if not isinstance(g["type"], str):
                raise Refused(path, f'the reserved key "type" may not name a dict child ({tree} tree)')
            kind = g["type"]
            if kind in leaves:
                keys = [(k, x) for k, x in g.items() if k != "type"]
                try:
                    written, info = leaves[kind](keys)
                except Refused as r:
                    raise Refused(path, r.message) from None
                return Leaf(kind, True, written, (keys, info))
            return Leaf(kind, False, g, None)
        return {k: read_node(x, path, tree, leaves, False) for k, x in g.items()}
    if isinstance(v, list):
        return tuple(read_node(x, path + [i] if tracked else path, tree, leaves, tracked) for i, x in enumerate(v))
    raise Refused(path, mismatch(v, f"a {tree} leaf, a dict of nodes, or a tuple (array) of nodes"))


def read_actuator(v, path):
    if not isinstance(v, JObj):
        raise Refused(path, mismatch(v, "struct Actuator"))
    got, unrec = {}, {}
    readers = {
        "role": read_opt_str,
        "dim": read_count,
        "encoding": read_encoding_single_form,
        "range": read_opt_range,
        "binary": read_bool,
        "scale": read_opt_number,
        "invert": read_bool,
        "threshold": read_opt_number,
        "clip": read_bool,
        "fill": read_fill_number,
        "optional": read_bool,
        "frame": read_opt_str,
        "reference": read_opt_str,
    }
    for k, x in v.pairs:
        if k in readers:
            if k in got:
                raise Refused(path, f"duplicate field `{k}`")
            try:
                got[k] = readers[k](x)
            except Refused as r:
                raise Refused(path + [k], r.message, deeper_ok=True) from None
        else:
            unrec[k] = gather(x)
    if "dim" not in got:
        raise Refused(path, "missing field `dim`")
    return got, unrec


def read_action(v, path):
    if isinstance(v, JObj):
        comps, clip, seen = None, None, set()
        for k, x in v.pairs:
            if k not in ("components", "clip"):
                raise Refused(path + [k], unknown_field(k, ["components", "clip"]))
            if k in seen:
                raise Refused(path, f"duplicate field `{k}`")
            seen.add(k)
            if k == "components":
                comps = _components(x, path + [k])
            else:
                clip = _clip(x, path + [k])
        if comps is None:
            raise Refused(path, "missing field `components`")
    elif isinstance(v, list):
        if not v:
            raise Refused(path, "invalid length 0, expected struct ActionWire with 2 elements")
        comps = _components(v[0], path + [0])
        clip = _clip(v[1], path + [1]) if len(v) > 1 else None
        if len(v) > 2:
            raise Refused(path, f"invalid length {len(v)}, expected 2 elements in sequence")
    else:
        raise Refused(path, mismatch(v, "struct ActionWire"))
    roles, written = set(), []
    for got, unrec in comps:
        g = got.get
        role, fill, optional = g("role"), g("fill", 0.0), g("optional", False)
        if role is not None:
            if role in roles:
                raise Refused(path, f"an action layout declares role {quote(role)} more than once")
            roles.add(role)
            if fill != 0 and not optional:
                raise Refused(
                    path,
                    f"actuator {quote(role)}: fill applies only to a role-less (opaque) or optional actuator;"
                    " a roled, non-optional actuator takes its values from the model",
                )
        else:
            if any(g(k) is not None for k in ("encoding", "range", "scale", "threshold", "frame", "reference")) or any(
                g(k, False) for k in ("invert", "binary", "clip", "optional")
            ):
                raise Refused(
                    path,
                    "a role-less (opaque) actuator carries only dim and fill; drop encoding/range/scale/invert/"
                    "threshold/binary/clip/optional/frame/reference (an opaque actuator is already always filled)",
                )
        out = {}
        if role is not None:
            out["role"] = role
        out["dim"] = g("dim")
        out["encoding"] = write_encoding(g("encoding"))
        out["range"] = None if g("range") is None else list(g("range"))
        out["binary"] = g("binary", False)
        if g("scale") is not None:
            out["scale"] = g("scale")
        if g("invert"):
            out["invert"] = True
        if g("threshold") is not None:
            out["threshold"] = g("threshold")
        if g("clip"):
            out["clip"] = True
        if fill != 0:
            out["fill"] = fill
        if optional:
            out["optional"] = True
        for k in ("frame", "reference"):
            if g(k) is not None:
                out[k] = g(k)
        written.append((_unrec(out, unrec), got, unrec))
    return {"components": [w[0] for w in written], "clip": None if clip is None else list(clip)}, written


def _components(v, path):
    if not isinstance(v, list):
        raise Refused(path, mismatch(v, "a sequence"))
    return [read_actuator(x, path + [i]) for i, x in enumerate(v)]


def _clip(v, path):
    try:
        return read_opt_range(v)
    except Refused as r:
        raise Refused(path, r.message, deeper_ok=True) from None


SIDES = {
    "model": ("model spec", "input", "output", "model input", MODEL_LEAVES, "ModelSpec"),
    "env": ("env tags", "observation", "action", "observation", ENV_LEAVES, "EnvTags"),
}


def read_document(side, v):
    _, k1, k2, tree, leaves, struct_name = SIDES[side]
    if isinstance(v, JObj):
        seen = {}
        for k, x in v.pairs:
            if k not in (k1, k2):
                raise Refused([k], unknown_field(k, [k1, k2]))
            if k in seen:
                raise Refused([], f"duplicate field `{k}`")
            seen[k] = read_node(x, [k], tree, leaves, True) if k == k1 else read_action(x, [k])
        for k in (k1, k2):
            if k not in seen:
                raise Refused([], f"missing field `{k}`")
        return seen[k1], seen[k2]
    if isinstance(v, list):
        if not v:
            raise Refused([], f"invalid length 0, expected struct {struct_name} with 2 elements")
        node = read_node(v[0], [0], tree, leaves, True)
        if len(v) < 2:
            raise Refused([], f"invalid length 1, expected struct {struct_name} with 2 elements")
        action = read_action(v[1], [1])
        if len(v) > 2:
            raise Refused([], Loose("invalid length"))
        return node, action
    raise Refused([], mismatch(v, f"struct {struct_name}"))


def write_node(node):
    if isinstance(node, Leaf):
        return node.written
    if isinstance(node, dict):
        return {k: write_node(x) for k, x in node.items()}
    return [write_node(x) for x in node]


# ---------------------------------------------------------------- strict gates


def _bare(unrec, location):
    for k in sorted(unrec):
        if not (k.startswith("x-") or k.startswith("ext.")):
            return (
                f"{location} declares unrecognized field {quote(k)}; upgrade the runtime or drop the field"
                " (or prefix it `x-` to mark it ignorable)"
            )
    return None


def _leaves(node, path):
    """Depth first: dict children in key order, tuple children in order."""
    if isinstance(node, Leaf):
        yield node, path
    elif isinstance(node, dict):
        for k in sorted(node):
            yield from _leaves(node[k], path + [k])
    else:
        for i, x in enumerate(node):
            yield from _leaves(x, path + [i])


def node_path(path):
    out = ""
    for seg in path:
        out += f"[{seg}]" if isinstance(seg, int) else ("." if out else "") + seg
    return out or "<root>"


def _role_ok(role, policy):
    if policy == "passthrough":
        return True
    if policy == "strict" and role.startswith("x/"):
        return True
    return role in ROLES


HINTS = {
    "strict": "use a blessed role, or the `x/` escape namespace for an intentionally non-standard one",
    "forbid": "use a blessed role (this gate forbids every unregistered role, including the `x/` escape)",
}


def _role_msg(location, role, policy):
    if _role_ok(role, policy):
        return None
    return f"{location} declares unregistered role {quote(role)}; {HINTS[policy]}"


def _frame_msg(location, role, frame, what=0):
    entry = ROLES.get(role)
    if entry and entry[what] and frame is None:
        word, known = ("frame", '["world", "robot_base"]') if what == 0 else ("reference", '["current", "target"]')
        return f"{location} declares role {quote(role)} without a {word}; this gate requires one of {known}"
    return None


def gates(side, node, action, policy, require_frames):
    tree_word = "model input" if side == "model" else "observation"
    leaves = list(_leaves(node, []))
    comps = action[1]
    # unknowns
    for leaf, path in leaves:
        loc = f"feature {quote(node_path(path))}"
        if not leaf.known:
            return f"{tree_word} {quote(node_path(path))} declares unrecognized kind {quote(leaf.kind)}; this core cannot build it (upgrade the runtime, or this spec cannot be published here)"
        info = leaf.info[1]
        if leaf.kind == "split":
            for i, f in enumerate(info):
                msg = _bare(f[3], f"{loc} field[{i}]")
                if msg:
                    return msg
            continue
        msg = _bare(info, loc)
        if msg:
            return msg
        if leaf.kind == "state" and side == "model":
            for i, part in enumerate(_parts(leaf)):
                msg = _bare(part[2], f"{loc} part[{i}]")
                if msg:
                    return msg
    for i, (_, got, unrec) in enumerate(comps):
        role = got.get("role")
        msg = _bare(unrec, f"action component[{i}] (role {quote(role if role is not None else 'opaque')})")
        if msg:
            return msg
    # roles
    if policy != "passthrough":
        where = "model input" if side == "model" else "observation"
        for leaf, path in leaves:
            loc = f"{where} {quote(node_path(path))}"
            for role in _leaf_roles(side, leaf):
                msg = _role_msg(loc, role, policy)
                if msg:
                    return msg
        for i, (_, got, _) in enumerate(comps):
            if got.get("role") is not None:
                msg = _role_msg(f"action component[{i}]", got["role"], policy)
                if msg:
                    return msg
    # frames
    if require_frames:
        where = "model input" if side == "model" else "observation"
        for leaf, path in leaves:
            loc = f"{where} {quote(node_path(path))}"
            for role, frame in _leaf_frames(side, leaf):
                msg = _frame_msg(loc, role, frame)
                if msg:
                    return msg
        for i, (_, got, _) in enumerate(comps):
            if got.get("role") is not None:
                loc = f"action component[{i}]"
                msg = _frame_msg(loc, got["role"], got.get("frame")) or _frame_msg(
                    loc, got["role"], got.get("reference"), 1
                )
                if msg:
                    return msg
    return None


def _parts(leaf):
    keys = dict(leaf.info[0])
    return [read_part(x) for x in keys["components"]]


def _part_frame(part):
    written = part[0]
    return written.get("frame") if isinstance(written, dict) else None


def _leaf_roles(side, leaf):
    if not leaf.known or leaf.kind == "custom":
        return []
    if leaf.kind == "split":
        return [f[1] for f in leaf.info[1] if f[1] is not None]
    if side == "model" and leaf.kind == "state":
        return [p[1] for p in _parts(leaf) if p[1] is not None]
    return [leaf.written["role"]]


def _leaf_frames(side, leaf):
    if not leaf.known:
        return []
    if side == "env" and leaf.kind == "state":
        return [(leaf.written["role"], leaf.written.get("frame"))]
    if side == "env" and leaf.kind == "split":
        return [(f[1], f[2]) for f in leaf.info[1] if f[1] is not None]
    if side == "model" and leaf.kind == "state":
        return [(p[1], _part_frame(p)) for p in _parts(leaf) if p[1] is not None]
    return []


def _first_custom(node):
    for leaf, _ in _leaves(node, []):
        if leaf.known and leaf.kind == "custom":
            return leaf.written["transform"]
    return None


# ---------------------------------------------------------------- the canonical writer


def write_json(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if is_int(v):
        return str(v)
    if isinstance(v, float):
        return json_float(v)
    if isinstance(v, str):
        return json_string(v)
    if isinstance(v, list):
        return "[" + ",".join(write_json(x) for x in v) + "]"
    return "{" + ",".join(json_string(k) + ":" + write_json(x) for k, x in v.items()) + "}"


def json_string(s):
    out = ['"']
    for ch in s:
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ord(ch) < 0x20:
            out.append({"\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}.get(ch, f"\\u{ord(ch):04x}"))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def json_float(d):
    """Shortest round trip, a whole value keeping .0; the exponent form only where a fixed form
    would be long. The rules fix the value and the .0; tests compare float texts by value."""
    a = abs(d)
    if a != 0 and (a >= 1e16 or a < 1e-5):
        return float_debug(d)
    return _plain(d, True)


# ---------------------------------------------------------------- the door


def normalize(side, text, allow_custom=True, role_policy="passthrough", require_frames=False):
    if role_policy not in ("passthrough", "strict", "forbid"):
        return "error", f'unknown role_policy {quote(role_policy)}; expected "passthrough", "strict", or "forbid"'
    if side not in SIDES:
        return "error", f'unknown spec side {quote(side)}; expected "env" or "model"'
    label = SIDES[side][0]
    size = len(text.encode("utf-8", "surrogatepass"))
    if size > LIMIT:
        return "error", Expected(label, [], f"spec is {size} bytes, over the {LIMIT}-byte limit")
    try:
        v = parse(text)
        node, action = read_document(side, v)
    except Refused as r:
        return "error", Expected(label, r.path, r.message, r.deeper_ok)
    msg = gates(side, node, action, role_policy, require_frames)
    if msg:
        return "error", Expected(label, None, msg, gate=True)
    if side == "model" and not allow_custom:
        t = _first_custom(node)
        if t is not None:
            return "error", (
                f"custom input carries an entrypoint ({quote(t)}) and cannot be published in v1 contract"
                " metadata; resolve the spec locally"
            )
    k1, k2 = SIDES[side][1], SIDES[side][2]
    return "ok", write_json({k1: write_node(node), k2: action[0]})


def canonical_value(text):
    """Parse a written text in the document number model (for comparing float texts by value)."""
    return _typed(parse(text))


def _typed(v):
    if isinstance(v, JObj):
        return ("obj", tuple((k, _typed(x)) for k, x in v.pairs))
    if isinstance(v, list):
        return ("arr", tuple(_typed(x) for x in v))
    if isinstance(v, float):
        return ("float", struct.pack("<d", v))
    if is_int(v):
        return ("int", v)
    return (type(v).__name__, v)
