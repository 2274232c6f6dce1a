"""Support for the environment-hosting tests: stubs generated from the
project's .proto files, a grpcio client in a child process (grpc_env_driver),
and small codecs for what travels on the wire (value leaves, metadata maps in
protobuf's JSON mapping, PNG files)."""
import base64
import json
import pathlib
import struct
import subprocess
import sys
import zlib

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROTO_DIR = ROOT / "src" / "proto" / "proto"
PROTO_FILES = [
    "tovrel/spaces/v1/spaces.proto",
    "tovrel/core/v1/core.proto",
    "tovrel/env/v1/env.proto",
]
DRIVER = pathlib.Path(__file__).resolve().parent / "grpc_env_driver.py"


def generate_stubs(out):
    import grpc_tools
    from grpc_tools import protoc

    include = pathlib.Path(grpc_tools.__file__).parent / "_proto"
    rc = protoc.main(
        ["protoc", f"-I{PROTO_DIR}", f"-I{include}", f"--python_out={out}", f"--grpc_python_out={out}"]
        + [str(PROTO_DIR / f) for f in PROTO_FILES]
    )
    assert rc == 0, "grpc_tools.protoc failed on the project's .proto files"
    for f in PROTO_FILES:
        parts = pathlib.Path(f).parent.parts
        for i in range(1, len(parts) + 1):
            (out.joinpath(*parts[:i]) / "__init__.py").touch()
    return out


def grpc_target(address):
    if address.startswith("tcp://"):
        return address[len("tcp://"):]
    return "unix:" + address[len("unix://"):]


class GrpcClient:
    """The grpcio side, in a process of its own."""

    def __init__(self, stubs):
        self.proc = subprocess.Popen(
            [sys.executable, str(DRIVER), str(stubs)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )

    def call(self, op, **kwargs):
        self.proc.stdin.write(json.dumps({"op": op, **kwargs}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "the grpcio client process ended"
        out = json.loads(line)
        if "ok" not in out:
            raise AssertionError(f"{op} failed: {out}")
        return out["ok"]

    def raw(self, op, **kwargs):
        self.proc.stdin.write(json.dumps({"op": op, **kwargs}) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    # Shorthands for a connected, joined client.
    def connect(self, address):
        return self.call("connect", target=grpc_target(address))

    def join(self):
        return self.call("join")

    def leave(self):
        return self.call("leave")

    def send(self, request_id, **kind):
        return self.call("send", request={"request_id": request_id, **kind})

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.write(json.dumps({"op": "exit"}) + "\n")
            self.proc.stdin.flush()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()


# ---- values on the wire


def leaf(array):
    return base64.b64encode(np.ascontiguousarray(array).tobytes()).decode()


def leaves(msg):
    return [base64.b64decode(x) for x in msg.get("leaves", [])]


def decode_leaf(b64_or_bytes, dtype, shape):
    raw = base64.b64decode(b64_or_bytes) if isinstance(b64_or_bytes, str) else b64_or_bytes
    return np.frombuffer(raw, dtype=np.dtype(dtype).newbyteorder("<")).reshape(shape)


def meta_value(v):
    """A MetaValue in protobuf's JSON mapping to a plain Python value."""
    if "integer" in v:
        return int(v["integer"])
    if "number" in v:
        return float(v["number"])
    if "text" in v:
        return v["text"]
    if "bool" in v:
        return v["bool"]
    if "bytes" in v:
        return base64.b64decode(v["bytes"])
    if "list" in v:
        return [meta_value(x) for x in v["list"].get("items", [])]
    if "map" in v:
        return meta_map(v["map"])
    return None


def meta_map(m):
    return {k: meta_value(v) for k, v in (m or {}).get("entries", {}).items()}


def to_meta_map(d):
    def value(x):
        if isinstance(x, bool):
            return {"bool": x}
        if isinstance(x, int):
            return {"integer": str(x)}
        if isinstance(x, float):
            return {"number": x}
        if isinstance(x, str):
            return {"text": x}
        if isinstance(x, list):
            return {"list": {"items": [value(i) for i in x]}}
        if isinstance(x, dict):
            return {"map": to_meta_map(x)}
        raise TypeError(type(x))

    return {"entries": {k: value(v) for k, v in d.items()}}


# ---- PNG


def decode_png(data):
    """(colour type, width, height, pixels as uint8 array of H x W x C)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, chunks = 8, b"", []
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind = data[pos + 4 : pos + 8]
        body = data[pos + 8 : pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length : pos + 12 + length])
        assert zlib.crc32(kind + body) == crc
        chunks.append(kind)
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and interlace == 0
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    assert chunks[0] == b"IHDR" and chunks[-1] == b"IEND"
    channels = {0: 1, 2: 3, 6: 4}[colour]
    raw = zlib.decompress(idat)
    stride = width * channels
    out = np.zeros((height, stride), dtype=np.int32)
    prev = np.zeros(stride, dtype=np.int32)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = np.frombuffer(raw, dtype=np.uint8, count=stride, offset=y * (stride + 1) + 1).astype(np.int32)
        cur = np.zeros(stride, dtype=np.int32)
        for x in range(stride):
            a = cur[x - channels] if x >= channels else 0
            b = prev[x]
            c = prev[x - channels] if x >= channels else 0
            if f == 0:
                p = 0
            elif f == 1:
                p = a
            elif f == 2:
                p = b
            elif f == 3:
                p = (a + b) // 2
            else:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                p = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            cur[x] = (line[x] + p) & 0xFF
        out[y] = cur
        prev = cur
    return colour, width, height, out.astype(np.uint8).reshape(height, width, channels), chunks
