"""What PyEnvClient and PyVectorEnvClient return to Python for an answer of an
environment endpoint, worked out here from the documented wire forms and
conversions alone (NumPy and the standard library; nothing of the extension):

- spaces are small dicts made by `box`, `discrete`, `multi_binary`,
  `multi_discrete`, `text`, `dict_of` and `tuple_of`; `spec_json` gives one in
  protobuf's JSON mapping for the scripted endpoint (hostile_env_server.py,
  mode table);
- `slabs` encodes the lanes' values of a space as a batched wire value (one
  slab per leaf), `decode_lanes` reads such slabs back or raises `Refused`
  with the text that the client must raise;
- `single` and `batch` give the Python value that the clients make of one
  lane's or of every lane's value (NumPy arrays, read-only for one lane);
- `step_answer`, `reset_answer`, `render_answer` and `error_answer` build
  JoinResponses; `meta` and `meta_py` give an info map on the wire and as the
  clients return it;
- `expect_step`, `expect_reset` and `expect_render` give what a call returns
  for an answer, or the `Refused` (exception type name and text) it raises;
- `shape_of` turns a result into nested plain data that keeps every type,
  dtype, shape, writeability and byte, so that two results compare with ==.
"""

from __future__ import annotations

import base64
import math
import struct
import zlib

import numpy as np

DTYPE_CODES = {
    "bool": 1, "uint8": 2, "uint16": 3, "uint32": 4, "uint64": 5, "int8": 6, "int16": 7,
    "int32": 8, "int64": 9, "float16": 10, "float32": 11, "float64": 12,
}
ERROR_CODES = {  # wire number -> (core code name, Python exception)
    1: ("TIMEOUT", "TimeoutError"),
    2: ("INVALID_ACTION", "ValueError"),
    3: ("NOT_READY", "EnvironmentException"),
    4: ("BUSY", "EnvironmentException"),
    5: ("INTERNAL", "EnvironmentException"),  # Unsupported has no core code
    10: ("INTERNAL", "EnvironmentException"),
    11: ("CRASHED", "EnvironmentException"),
    12: ("CANCELLED", "RuntimeError"),
    13: ("CLOSED", "EnvironmentException"),
}
ANSWER_NAMES = {"step": "StepResponse", "reset": "ResetResponse", "render": "RenderResponse"}


class Refused(Exception):
    """A call that raises: the exception's type name and its text (a text
    ending in "..." stands for any text with that beginning)."""

    def __init__(self, kind, text):
        super().__init__(kind, text)
        self.kind, self.text = kind, text

    def matches(self, exc):
        got = str(exc)
        same = got.startswith(self.text[:-3]) if self.text.endswith("...") else got == self.text
        return type(exc).__name__ == self.kind and same


# ---- spaces


def box(shape, dtype="float32"):
    return {"kind": "box", "shape": list(shape), "dtype": dtype}


def discrete(n, start=0, dtype="int64"):
    return {"kind": "discrete", "shape": [], "dtype": dtype, "n": n, "start": start}


def multi_binary(shape, dtype="int8"):
    return {"kind": "multi_binary", "shape": list(shape), "dtype": dtype}


def multi_discrete(nvec, dtype="int64"):
    return {"kind": "multi_discrete", "shape": [len(nvec)], "dtype": dtype, "nvec": list(nvec)}


def text(max_length=32, min_length=1):
    return {"kind": "text", "shape": [], "dtype": "uint8", "min": min_length, "max": max_length}


def dict_of(*items):
    return {"kind": "dict", "keys": [k for k, _ in items], "spaces": [s for _, s in items]}


def tuple_of(*spaces):
    return {"kind": "tuple", "spaces": list(spaces)}


def spec_json(space):
    kind = space["kind"]
    out = {}
    if space.get("shape"):
        out["shape"] = [str(d) for d in space["shape"]]
    if space.get("dtype"):
        out["dtype"] = DTYPE_CODES[space["dtype"]]
    if kind == "box":
        out["box"] = {"unbounded": True}
    elif kind == "discrete":
        out["discrete"] = {"n": str(space["n"]), "start": str(space["start"])}
    elif kind == "multi_binary":
        out["multi_binary"] = {}
    elif kind == "multi_discrete":
        out["multi_discrete"] = {"nvec": [str(v) for v in space["nvec"]]}
    elif kind == "text":
        out["text"] = {"min_length": str(space["min"]), "max_length": str(space["max"])}
    elif kind == "dict":
        out["dict"] = {"keys": space["keys"], "spaces": [spec_json(s) for s in space["spaces"]]}
    else:
        out["tuple"] = {"spaces": [spec_json(s) for s in space["spaces"]]}
    return out


def contract_json(observation, action, num_envs=1, autoreset=0):
    return {
        "spec": {"id": "Scripted-v0", "observation_space": spec_json(observation), "action_space": spec_json(action)},
        "num_envs": num_envs,
        "autoreset_mode": autoreset,
    }


def leaf_specs(space):
    if space["kind"] in ("dict", "tuple"):
        return [leaf for s in space["spaces"] for leaf in leaf_specs(s)]
    return [space]


def leaf_values(space, value):
    if space["kind"] == "dict":
        return [v for k, s in zip(space["keys"], space["spaces"]) for v in leaf_values(s, value[k])]
    if space["kind"] == "tuple":
        return [v for s, item in zip(space["spaces"], value) for v in leaf_values(s, item)]
    return [value]


def numel(shape):
    return int(np.prod(shape, dtype=np.int64)) if shape else 1


def stride(leaf):
    width = np.dtype(leaf["dtype"]).itemsize
    return {
        "box": width * numel(leaf["shape"]),
        "discrete": width,
        "multi_binary": numel(leaf["shape"]),
        "multi_discrete": width * len(leaf.get("nvec", [])),
    }[leaf["kind"]]


# ---- the wire form of a batch


def leaf_bytes(leaf, value):
    kind = leaf["kind"]
    if kind == "box":
        return np.asarray(value, dtype=leaf["dtype"]).reshape(leaf["shape"]).tobytes()
    if kind in ("discrete", "multi_discrete"):
        return np.asarray(value, dtype=leaf["dtype"]).tobytes()
    if kind == "multi_binary":
        return bytes(int(v) for v in np.asarray(value).reshape(-1))
    return value.encode()


def slabs(space, lanes):
    """The batched wire value (a list of slabs) of the lanes' values."""
    columns = list(zip(*(leaf_values(space, lane) for lane in lanes))) or [() for _ in leaf_specs(space)]
    out = []
    for leaf, column in zip(leaf_specs(space), columns):
        if leaf["kind"] == "text":
            data = [v.encode() for v in column]
            out.append(struct.pack("<Q", len(data)) + b"".join(struct.pack("<Q", len(d)) for d in data) + b"".join(data))
        else:
            out.append(b"".join(leaf_bytes(leaf, v) for v in column))
    return out


def protocol(kind, text):
    """The RuntimeError of a wire value that the client could not decode."""
    return Refused("RuntimeError", f"{kind}: {text}")


def decode_leaf(leaf, data):
    kind = leaf["kind"]
    if kind == "box":
        return np.frombuffer(data, dtype=leaf["dtype"]).reshape(leaf["shape"]).copy()
    if kind == "discrete":
        value = int(np.frombuffer(data, dtype=leaf["dtype"])[0])
        info = np.iinfo(leaf["dtype"])
        if not info.min <= value <= info.max or (leaf["dtype"] == "uint64" and value >= 2**63):
            raise protocol("out of range", "...")
        return value
    if kind == "multi_binary":
        return list(data)
    if kind == "multi_discrete":
        return [int(v) for v in np.frombuffer(data, dtype=leaf["dtype"]).astype(np.int64)]
    try:
        return data.decode()
    except UnicodeDecodeError:
        raise protocol("decode error", "text payload is not valid UTF-8: ...") from None


def decode_column(leaf, slab, n):
    if leaf["kind"] == "text":
        if len(slab) < 8:
            raise protocol("length mismatch", "text slab header truncated")
        count = struct.unpack_from("<Q", slab)[0]
        if count != n:
            raise protocol("length mismatch", f"text slab count {count} != N {n}")
        if len(slab) < 8 + 8 * n:
            raise protocol("length mismatch", "text slab header truncated")
        lengths = struct.unpack_from(f"<{n}Q", slab, 8)
        pos, out = 8 + 8 * n, []
        for length in lengths:
            if pos + length > len(slab):
                raise protocol("length mismatch", "text slab body truncated")
            out.append(decode_leaf(leaf, slab[pos:pos + length]))
            pos += length
        if pos != len(slab):
            raise protocol("length mismatch", "trailing bytes in text slab")
        return out
    size = stride(leaf)
    if len(slab) != n * size:
        raise protocol("length mismatch", f"slab: got {len(slab)} bytes, expected {n} lanes * {size}")
    return [decode_leaf(leaf, slab[i * size:(i + 1) * size]) for i in range(n)]


def assemble(space, leaves):
    """One lane's value from its leaves (an iterator), in walk order."""
    if space["kind"] == "dict":
        return {k: assemble(s, leaves) for k, s in zip(space["keys"], space["spaces"])}
    if space["kind"] == "tuple":
        return tuple(assemble(s, leaves) for s in space["spaces"])
    return next(leaves)


def decode_lanes(space, wire_slabs, n):
    """The lanes' values of a batched wire value, or `Refused`."""
    specs = leaf_specs(space)
    if len(wire_slabs) != len(specs):
        raise protocol("length mismatch", f"got {len(wire_slabs)} leaf slabs, spec expects {len(specs)}")
    columns = [decode_column(leaf, slab, n) for leaf, slab in zip(specs, wire_slabs)]
    return [assemble(space, iter([c[i] for c in columns])) for i in range(n)]


# ---- values as the clients give them to Python (the NumPy backend)


def single(space, value):
    """One lane's value: arrays are read-only (over the received bytes), a
    Box without dimensions is a Python scalar."""
    kind = space["kind"]
    if kind == "dict":
        return {k: single(s, value[k]) for k, s in zip(space["keys"], space["spaces"])}
    if kind == "tuple":
        return tuple(single(s, v) for s, v in zip(space["spaces"], value))
    if kind == "discrete":
        return int(value)
    if kind == "text":
        return value
    data = bytes(value) if kind == "multi_binary" else leaf_bytes(space, value)
    array = np.frombuffer(data, dtype=space["dtype"])
    if not space["shape"]:
        return array.item()
    return array.reshape(space["shape"])


def batch(space, lanes):
    """Every lane's value joined: a dict or tuple of batches, a list of str,
    else NumPy's array of the lanes' single values (a fresh, writable array)."""
    kind = space["kind"]
    if kind == "dict":
        return {k: batch(s, [lane[k] for lane in lanes]) for k, s in zip(space["keys"], space["spaces"])}
    if kind == "tuple":
        return tuple(batch(s, [lane[i] for lane in lanes]) for i, s in enumerate(space["spaces"]))
    if kind == "text":
        return list(lanes)
    return np.array([single(space, lane) for lane in lanes])


class TensorOf:
    """The module's read-only Tensor: its dtype name, shape and bytes."""

    def __init__(self, dtype, shape, data):
        self.dtype, self.shape, self.data = dtype, tuple(shape), bytes(data)


def shape_of(value):
    """Nested plain data that keeps every type, dtype, shape, writeability,
    byte and dict key order of a result."""
    if isinstance(value, TensorOf):
        return ("Tensor", value.dtype, value.shape, value.data)
    if type(value).__name__ == "Tensor":
        array = np.asarray(memoryview(value))
        return ("Tensor", str(array.dtype), array.shape, array.tobytes())
    if isinstance(value, np.ndarray):
        return ("ndarray", str(value.dtype), value.shape, value.flags.writeable, value.tobytes())
    if isinstance(value, dict):
        return ("dict", [(k, shape_of(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [shape_of(v) for v in value])
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    return (type(value).__name__, value)


# ---- info maps


def meta(value):
    """A Python value as a MetaValue in protobuf's JSON mapping."""
    if value is None:
        return {}
    if isinstance(value, bool):
        return {"bool": value}
    if isinstance(value, int):
        return {"integer": str(value)}
    if isinstance(value, float):
        return {"number": value if math.isfinite(value) else str(value).replace("inf", "Infinity").replace("nan", "NaN")}
    if isinstance(value, str):
        return {"text": value}
    if isinstance(value, bytes):
        return {"bytes": base64.b64encode(value).decode()}
    if isinstance(value, (list, tuple)):
        return {"list": {"items": [meta(v) for v in value]}}
    return {"map": meta_map(value)}


def meta_map(mapping):
    return {"entries": {k: meta(v) for k, v in mapping.items()}}


def meta_py(value):
    """A MetaValue as the clients return it: maps with sorted keys, tuples as
    lists."""
    if isinstance(value, dict):
        return {k: meta_py(value[k]) for k in sorted(value, key=lambda k: k.encode())}
    if isinstance(value, (list, tuple)):
        return [meta_py(v) for v in value]
    return value


# ---- answers


def b64(data):
    return base64.b64encode(data).decode()


def value_json(wire_slabs):
    return {"leaves": [b64(s) for s in wire_slabs]}


def step_answer(observation=None, rewards=(), terminated=b"", truncated=b"", infos=None, completed=()):
    """A step answer; `observation` is a list of slabs (or None), `completed`
    a list of EpisodeMetadata dicts."""
    body = {"rewards": [r if math.isfinite(r) else str(r).replace("inf", "Infinity").replace("nan", "NaN")
                        for r in rewards], "terminated_mask": b64(terminated), "truncated_mask": b64(truncated)}
    if observation is not None:
        body["observation"] = value_json(observation)
    if infos is not None:
        body["infos"] = meta_map(infos)
    if completed:
        body["completed_episodes"] = list(completed)
    return {"step": body}


def reset_answer(observation=None, infos=None):
    body = {}
    if observation is not None:
        body["observation"] = value_json(observation)
    if infos is not None:
        body["infos"] = meta_map(infos)
    return {"reset": body}


def render_answer(frame=None, fmt=1):
    body = {"format": fmt}
    if frame is not None:
        body["frame"] = b64(frame)
    return {"render": body}


def error_answer(code, message, recoverable=False):
    return {"error": {"code": code, "message": message, "is_recoverable": recoverable}}


def environment_error(code, message):
    name, kind = ERROR_CODES.get(code, ("UNSPECIFIED", "EnvironmentException"))
    return Refused(kind, f"[{name}] {message}")


def answer_kind(answer, op):
    """The Refused of an answer that is an error or of another kind, else None."""
    kinds = [k for k in ("reset", "step", "render", "close", "configure", "error") if k in answer]
    if not kinds:
        return Refused("RuntimeError", f"unexpected message: expected {ANSWER_NAMES[op]}, got None")
    if kinds[0] == "error":
        err = answer["error"]
        return environment_error(err.get("code", 0), err.get("message", ""))
    if kinds[0] != op:
        return Refused("RuntimeError", f"unexpected message: expected {ANSWER_NAMES[op]}, got Some(...")
    return None


def unb64(text):
    return base64.b64decode(text) if text else b""


def observation_lanes(body, space, n):
    """The lanes' observations of an answer's body ([] without one)."""
    if "observation" not in body:
        return []
    return decode_lanes(space, [unb64(s) for s in body["observation"].get("leaves", [])], n)


def count_check(count, what, n):
    if count != n:
        raise Refused("EnvironmentException", f"[INTERNAL] env returned {count} {what} for {n} envs")


def info_of(body, key):
    return meta_py(_meta_value_py(body[key])) if key in body else {}


def _meta_value_py(node):
    """Back from protobuf's JSON mapping (MetaMap or MetaValue) to Python."""
    if "entries" in node:
        return {k: _meta_value_py(v) for k, v in node["entries"].items()}
    if not node:
        return None
    (kind, value), = node.items()
    if kind == "integer":
        return int(value)
    if kind == "number":
        return float(value)
    if kind == "bytes":
        return base64.b64decode(value)
    if kind == "list":
        return [_meta_value_py(v) for v in value.get("items", [])]
    if kind == "map":
        return _meta_value_py(value)
    return value


def expect_step(answer, space, n, episode_ids, vector):
    """What step returns for `answer` on an endpoint of `n` lanes whose
    observation space is `space`, the step having carried `episode_ids`; or
    the Refused it raises."""
    refused = answer_kind(answer, "step")
    if refused:
        raise refused
    body = answer["step"]
    lanes = observation_lanes(body, space, n)
    terminated = list(unb64(body.get("terminated_mask", "")))
    truncated = list(unb64(body.get("truncated_mask", "")))
    rewards = [float(r) for r in body.get("rewards", [])]
    count_check(len(lanes), "observations", n)
    count_check(len(terminated), "terminated values", n)
    count_check(len(truncated), "truncated values", n)
    count_check(len(rewards), "rewards values", n)
    info = info_of(body, "infos")
    info.setdefault("episode_ids", list(episode_ids))
    done = [bool(a) or bool(b) for a, b in zip(terminated, truncated)]
    if vector:
        info.setdefault("completed_episodes", len(body.get("completed_episodes", [])))
        return (
            batch(space, lanes),
            TensorOf("float64", (n,), struct.pack(f"<{n}d", *rewards)),
            TensorOf("bool", (n,), bytes(int(bool(v)) for v in terminated)),
            TensorOf("bool", (n,), bytes(int(bool(v)) for v in truncated)),
            info,
        )
    if done[0]:
        info.setdefault("completed_episodes", 1)
    return single(space, lanes[0]), rewards[0], bool(terminated[0]), bool(truncated[0]), info


def expect_reset(answer, space, n, episode_ids, vector):
    refused = answer_kind(answer, "reset")
    if refused:
        raise refused
    body = answer["reset"]
    lanes = observation_lanes(body, space, n)
    count_check(len(lanes), "observations", n)
    info = info_of(body, "infos")
    info.setdefault("episode_ids", list(episode_ids))
    return (batch(space, lanes) if vector else single(space, lanes[0])), info


def expect_render(answer):
    """The frame of a render answer: None, a uint8 TensorOf, or Refused."""
    refused = answer_kind(answer, "render")
    if refused:
        raise refused
    body = answer["render"]
    if "frame" not in body or body.get("format", 0) not in (0, 1, "RENDER_FORMAT_UNSPECIFIED", "RENDER_FORMAT_PNG"):
        return None
    return png_pixels(unb64(body["frame"]))


def png_pixels(data):
    """8-bit grey, RGB or RGBA PNGs without interlacing, as the Tensor the
    clients make of them; anything that is no PNG raises Refused."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise Refused("RuntimeError", "...")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,), kind = struct.unpack_from(">I", data, pos), data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour = header[:4]
    channels = {0: 1, 2: 3, 6: 4}[colour]
    assert depth == 8, "the reference reads 8-bit frames only"
    raw = zlib.decompress(idat)
    row = width * channels
    pixels, prev = bytearray(), bytearray(row)
    for y in range(height):
        line = raw[y * (row + 1):(y + 1) * (row + 1)]
        assert line[0] == 0, "the reference reads unfiltered rows only"
        prev = bytearray(line[1:])
        pixels += prev
    shape = (height, width) if channels == 1 else (height, width, channels)
    return TensorOf("uint8", shape, bytes(pixels))


def png(width, height, colour, pixels):
    """An 8-bit PNG (colour type 0, 2 or 6) of unfiltered rows."""
    channels = {0: 1, 2: 3, 6: 4}[colour]

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    row = width * channels
    raw = b"".join(b"\x00" + pixels[y * row:(y + 1) * row] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
