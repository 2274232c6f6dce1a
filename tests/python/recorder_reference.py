"""An independent model of what the video recorder must write and say.

Everything here is built from the recorder's documented behaviour, not from its code: the MP4
layout byte for byte (``expected_file``), the colour conversion (``rgb_from_hwc``,
``rgb_to_i420``), the encoder settings that are visible from outside (``quantizer``), the
refusal texts (``create_error``, ``push_error``), a box reader (``read_boxes``,
``parse_file``) and an AV1 bit-stream reader that tells key frames from the samples themselves
(``sample_is_key``), so that the index the writer made can be checked against the stream.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

import numpy as np

# ---------------------------------------------------------------------------------------------
# Fixed bytes
# ---------------------------------------------------------------------------------------------

MATRIX = struct.pack(">9I", 0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000)
# marker and version 1; profile 0, level index 31; main tier, 8 bits, 4:2:0, sample position 0;
# no initial presentation delay; no configuration OBUs.
AV1C_RECORD = bytes([0x81, 0x1F, 0x0C, 0x00])
HEADER_LEN = 48  # ftyp (32) + the large-size mdat header (16)


def box(kind: bytes, payload: bytes) -> bytes:
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def full_box(kind: bytes, flags: int, payload: bytes) -> bytes:
    return box(kind, bytes([0]) + flags.to_bytes(3, "big") + payload)


FTYP = box(b"ftyp", b"isom" + struct.pack(">I", 512) + b"isom" + b"iso2" + b"av01" + b"mp41")


def mdat_header(payload_len: int) -> bytes:
    return struct.pack(">I4sQ", 1, b"mdat", 16 + payload_len)


# ---------------------------------------------------------------------------------------------
# Sizes, settings and refusals
# ---------------------------------------------------------------------------------------------


def even(v: int) -> int:
    return v - (v % 2)


def quantizer(quality: int) -> int:
    if quality == 0:
        v = 99
    elif quality <= 100:
        v = 100 - quality
    else:
        v = 0
    return v * 255 // 100


def create_error(width: int, height: int) -> str | None:
    if width < 2 or height < 2:
        return f"frame too small to record: {width}x{height}"
    if width >= 65536 or height >= 65536:
        return f"frame too large to record: {width}x{height} (max 65535 per side)"
    return None


FRAME_SHAPE_ERROR = "frame is not a 1/3/4-channel HWC image"
ALREADY_FINISHED = "video writer already finished"
NO_FRAMES = "no frames were recorded"


def push_error(size: tuple[int, int], width: int, height: int, channels: int, nbytes: int):
    """The refusal of one pushed frame by a writer created with ``size``, or None."""
    cw, ch = size
    if (width, height) != (cw, ch):
        return f"frame size changed mid-recording: expected {cw}x{ch}, got {width}x{height}"
    need = width * height * channels
    if channels not in (1, 3, 4) or need >= 1 << 64 or nbytes < need:
        return FRAME_SHAPE_ERROR
    return None


# ---------------------------------------------------------------------------------------------
# Pixels
# ---------------------------------------------------------------------------------------------


def rgb_from_hwc(data: bytes, width: int, height: int, channels: int) -> np.ndarray:
    """The H x W x 3 RGB picture of an HWC frame of 1, 3 or 4 channels (extra bytes ignored)."""
    need = width * height * channels
    a = np.frombuffer(bytes(data[:need]), np.uint8).reshape(height, width, channels)
    if channels == 1:
        return np.repeat(a, 3, axis=2)
    return a[:, :, :3].copy()


def rgb_to_i420(rgb: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """BT.601 limited range in integers; an odd last row or column is left out."""
    h, w, _ = rgb.shape
    ew, eh = even(w), even(h)
    p = rgb.astype(np.int64)
    r, g, b = p[:eh, :ew, 0], p[:eh, :ew, 1], p[:eh, :ew, 2]
    y = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16
    q = p[: (h // 2) * 2, : (w // 2) * 2]
    s = q[0::2, 0::2] + q[1::2, 0::2] + q[0::2, 1::2] + q[1::2, 1::2]
    s >>= 2
    r, g, b = s[..., 0], s[..., 1], s[..., 2]
    u = ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128
    v = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128
    return y.astype(np.uint8), u.astype(np.uint8), v.astype(np.uint8)


# ---------------------------------------------------------------------------------------------
# The index
# ---------------------------------------------------------------------------------------------


def expected_moov(sizes: list[int], keys: list[bool], ew: int, eh: int, fps: int) -> bytes:
    n = len(sizes)
    fps = max(fps, 1)
    mvhd = full_box(
        b"mvhd",
        0,
        struct.pack(">IIII", 0, 0, fps, n)
        + struct.pack(">IH", 0x00010000, 0x0100)
        + bytes(10)
        + MATRIX
        + bytes(24)
        + struct.pack(">I", 2),
    )
    tkhd = full_box(
        b"tkhd",
        7,
        struct.pack(">IIIII", 0, 0, 1, 0, n)
        + bytes(8)
        + struct.pack(">hhhH", 0, 0, 0, 0)
        + MATRIX
        + struct.pack(">II", ew << 16, eh << 16),
    )
    mdhd = full_box(b"mdhd", 0, struct.pack(">IIIIHH", 0, 0, fps, n, 0x55C4, 0))
    hdlr = full_box(b"hdlr", 0, struct.pack(">I", 0) + b"vide" + bytes(12) + b"VideoHandler\0")
    vmhd = full_box(b"vmhd", 1, bytes(8))
    dinf = box(b"dinf", full_box(b"dref", 0, struct.pack(">I", 1) + full_box(b"url ", 1, b"")))
    colr = box(b"colr", b"nclx" + struct.pack(">HHHB", 6, 6, 6, 0))
    av01 = box(
        b"av01",
        bytes(6)
        + struct.pack(">H", 1)
        + bytes(16)
        + struct.pack(">HHIII", ew, eh, 0x00480000, 0x00480000, 0)
        + struct.pack(">H", 1)
        + bytes(32)
        + struct.pack(">Hh", 0x0018, -1)
        + box(b"av1C", AV1C_RECORD)
        + colr,
    )
    stsd = full_box(b"stsd", 0, struct.pack(">I", 1) + av01)
    stts = full_box(b"stts", 0, struct.pack(">III", 1, n, 1))
    stsc = full_box(b"stsc", 0, struct.pack(">IIII", 1, 1, n, 1))
    stsz = full_box(b"stsz", 0, struct.pack(f">II{n}I", 0, n, *sizes))
    co64 = full_box(b"co64", 0, struct.pack(">IQ", 1, HEADER_LEN))
    key_numbers = [i + 1 for i, k in enumerate(keys) if k]
    stss = full_box(b"stss", 0, struct.pack(f">I{len(key_numbers)}I", len(key_numbers), *key_numbers))
    stbl = box(b"stbl", stsd + stts + stsc + stsz + co64 + stss)
    minf = box(b"minf", vmhd + dinf + stbl)
    mdia = box(b"mdia", mdhd + hdlr + minf)
    trak = box(b"trak", tkhd + mdia)
    return box(b"moov", mvhd + trak)


def expected_file(samples: list[bytes], ew: int, eh: int, fps: int) -> bytes:
    """The whole finished file for these samples (in encoding order)."""
    payload = b"".join(samples)
    keys = [sample_is_key(s) for s in samples]
    return FTYP + mdat_header(len(payload)) + payload + expected_moov([len(s) for s in samples], keys, ew, eh, fps)


# ---------------------------------------------------------------------------------------------
# Reading a file back
# ---------------------------------------------------------------------------------------------

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"dinf", b"stbl"}


@dataclass
class Box:
    kind: bytes
    offset: int
    size: int
    header: int
    data: bytes  # the payload (after the size, type and any 64-bit size)
    children: list[Box] = field(default_factory=list)

    def find(self, path: str) -> Box:
        node = self
        for part in path.split("/"):
            matches = [c for c in node.children if c.kind == part.encode()]
            if len(matches) != 1:
                raise AssertionError(f"{len(matches)} boxes {part!r} under {node.kind!r}")
            node = matches[0]
        return node


def read_boxes(data: bytes, start: int = 0, end: int | None = None) -> list[Box]:
    """Boxes laid end to end over data[start:end]; raises on a size that does not fit."""
    end = len(data) if end is None else end
    out = []
    pos = start
    while pos < end:
        if end - pos < 8:
            raise AssertionError(f"{end - pos} stray bytes at {pos}")
        size, kind = struct.unpack_from(">I4s", data, pos)
        header = 8
        if size == 1:
            (size,) = struct.unpack_from(">Q", data, pos + 8)
            header = 16
        if size < header or pos + size > end:
            raise AssertionError(f"box {kind!r} at {pos} of size {size} overruns {end}")
        b = Box(kind, pos, size, header, bytes(data[pos + header : pos + size]))
        if kind in CONTAINERS:
            b.children = read_boxes(data, pos + header, pos + size)
        elif kind == b"stsd":
            b.children = read_boxes(data, pos + header + 8, pos + size)
        out.append(b)
        pos += size
    return out


@dataclass
class Parsed:
    top: list[Box]
    samples: list[bytes]
    sizes: list[int]
    keys: list[int]  # 1-based, from stss
    width: int
    height: int
    timescale: int
    duration: int


def parse_file(data: bytes) -> Parsed:
    """Reads a finished file through its index: the samples are cut out of the mdat by the
    chunk offset and the sample sizes, as a player would."""
    top = read_boxes(data)
    kinds = [b.kind for b in top]
    if kinds != [b"ftyp", b"mdat", b"moov"]:
        raise AssertionError(f"top-level boxes {kinds}")
    moov = top[2]
    stbl = moov.find("trak/mdia/minf/stbl")
    stsz = stbl.find("stsz").data
    _, fixed, n = struct.unpack_from(">III", stsz)
    assert fixed == 0
    sizes = list(struct.unpack_from(f">{n}I", stsz, 12))
    _, count, offset = struct.unpack_from(">IIQ", stbl.find("co64").data)
    assert count == 1
    samples = []
    pos = offset
    for s in sizes:
        samples.append(bytes(data[pos : pos + s]))
        pos += s
    stss = stbl.find("stss").data
    (k,) = struct.unpack_from(">I", stss, 4)
    keys = list(struct.unpack_from(f">{k}I", stss, 8))
    tkhd = moov.find("trak/tkhd").data
    w, h = struct.unpack_from(">II", tkhd, 76)
    mdhd = moov.find("trak/mdia/mdhd").data
    _, _, _, timescale, duration = struct.unpack_from(">IIIII", mdhd)
    return Parsed(top, samples, sizes, keys, w >> 16, h >> 16, timescale, duration)


# ---------------------------------------------------------------------------------------------
# AV1 bit stream (enough to find the OBUs of a sample and the type of its frame)
# ---------------------------------------------------------------------------------------------

OBU_SEQUENCE_HEADER = 1
OBU_TEMPORAL_DELIMITER = 2
OBU_FRAME_HEADER = 3
OBU_FRAME = 6


def _leb128(data: bytes, pos: int) -> tuple[int, int]:
    value = 0
    for i in range(8):
        byte = data[pos + i]
        value |= (byte & 0x7F) << (7 * i)
        if not byte & 0x80:
            return value, pos + i + 1
    raise AssertionError("leb128 longer than 8 bytes")


def obus(sample: bytes) -> list[tuple[int, bytes]]:
    """The (type, payload) OBUs of one sample; the sizes must add up to the sample exactly."""
    out = []
    pos = 0
    while pos < len(sample):
        head = sample[pos]
        if head & 0x80:
            raise AssertionError(f"forbidden bit set at {pos}")
        kind = (head >> 3) & 0xF
        pos += 2 if head & 0x04 else 1
        if not head & 0x02:
            raise AssertionError("an OBU without a size field inside a sample")
        size, pos = _leb128(sample, pos)
        if pos + size > len(sample):
            raise AssertionError(f"OBU of {size} bytes overruns the sample")
        out.append((kind, sample[pos : pos + size]))
        pos += size
    return out


def sample_is_key(sample: bytes) -> bool:
    """Whether the sample's frame is a shown key frame (a sync sample)."""
    for kind, payload in obus(sample):
        if kind in (OBU_FRAME_HEADER, OBU_FRAME):
            show_existing = payload[0] >> 7
            frame_type = (payload[0] >> 5) & 0x3
            return not show_existing and frame_type == 0
    raise AssertionError("a sample without a frame header")


# ---------------------------------------------------------------------------------------------
# Pictures that give themselves away when shifted, cropped, reordered or swapped
# ---------------------------------------------------------------------------------------------


def picture(index: int, width: int, height: int, channels: int = 3) -> np.ndarray:
    """A smooth H x W x C picture that differs clearly from frame to frame and is not symmetric:
    a diagonal gradient that moves with the index, a bright block whose place depends on the
    index, and distinct colour channels."""
    yy, xx = np.mgrid[0:height, 0:width]
    base = (xx * 200 // max(width - 1, 1) + yy * 55 // max(height - 1, 1) + index * 37) % 256
    pic = np.empty((height, width, 3), np.int64)
    pic[..., 0] = base
    pic[..., 1] = 255 - base
    pic[..., 2] = (yy * 255 // max(height - 1, 1) + index * 61) % 256
    bw, bh = max(width // 4, 1), max(height // 4, 1)
    bx = (index * 7) % max(width - bw, 1)
    by = (index * 5) % max(height - bh, 1)
    pic[by : by + bh, bx : bx + bw] = (250, 10, 120)
    pic = pic.astype(np.uint8)
    if channels == 3:
        return pic
    if channels == 1:
        return pic[..., :1].copy()
    alpha = np.full((height, width, 1), 77, np.uint8)
    return np.concatenate([pic, alpha], axis=2)
