"""An independent reference of seeded sampling, written from the rules rather than the code.

The generator is ChaCha20 (20 rounds) keyed by four SplitMix64 outputs of the 64-bit seed
(each as two little-endian words), with a 64-bit block counter in words 12..13 and a zero
stream id; uniform integers come from Lemire's multiply-and-reject on 64-bit outputs. The
per-kind draws on top of that stream (which word decides a MultiBinary bit, how a 64-bit
output becomes a uniform double, the exponential tails and the normal draw of a Box element)
are the sampling rules themselves.
"""

import math
import struct

import numpy as np

M32 = 0xFFFFFFFF
M64 = 0xFFFFFFFFFFFFFFFF
TINY = 2.2250738585072014e-308
ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,!?"

INT_DEFAULTS = {
    "uint8": (0, 255),
    "uint16": (0, 65535),
    "uint32": (0, 4294967295),
    "uint64": (0, 2**53),
    "int8": (-128, 127),
    "int16": (-32768, 32767),
    "int32": (-(2**31), 2**31 - 1),
    "int64": (-(2**53), 2**53),
}


def _rotl(x, n):
    return ((x << n) | (x >> (32 - n))) & M32


def chacha20_block(key, counter_nonce):
    """16 words of key stream (RFC 8439 block function) for 8 key words and 4 words."""
    state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574, *key, *counter_nonce]
    x = list(state)

    def qr(a, b, c, d):
        x[a] = (x[a] + x[b]) & M32
        x[d] = _rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & M32
        x[b] = _rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & M32
        x[d] = _rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & M32
        x[b] = _rotl(x[b] ^ x[c], 7)

    for _ in range(10):
        qr(0, 4, 8, 12)
        qr(1, 5, 9, 13)
        qr(2, 6, 10, 14)
        qr(3, 7, 11, 15)
        qr(0, 5, 10, 15)
        qr(1, 6, 11, 12)
        qr(2, 7, 8, 13)
        qr(3, 4, 9, 14)
    return [(a + b) & M32 for a, b in zip(x, state)]


class Rng:
    def __init__(self, seed):
        s = seed & M64
        self.key = []
        for _ in range(4):
            s = (s + 0x9E3779B97F4A7C15) & M64
            z = s
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
            z ^= z >> 31
            self.key += [z & M32, z >> 32]
        self.counter = 0
        self.buf = []

    def u32(self):
        if not self.buf:
            c = self.counter
            self.buf = chacha20_block(self.key, [c & M32, c >> 32, 0, 0])
            self.counter += 1
        return self.buf.pop(0)

    def u64(self):
        lo = self.u32()
        return lo | (self.u32() << 32)

    def below(self, bound):
        m = self.u64() * bound
        if (m & M64) < bound:
            threshold = (2**64 - bound) % bound
            while (m & M64) < threshold:
                m = self.u64() * bound
        return m >> 64

    def range_inclusive(self, a, b):
        span = (b - a) & M64
        if span == M64:
            r = self.u64()
        else:
            r = (a + self.below(span + 1)) & M64
        return r - 2**64 if r >= 2**63 else r


def unit_fraction(x):
    """Upper 52 bits as the fraction of a double in [1, 2), minus 1."""
    return struct.unpack("<d", struct.pack("<Q", (x >> 12) | 0x3FF0000000000000))[0] - 1.0


def unit53(x):
    return (x >> 11) * 2.0**-53


def box_float(rng, low, high):
    lo_f, hi_f = math.isfinite(low), math.isfinite(high)
    if lo_f and hi_f:
        return low + (high - low) * unit_fraction(rng.u64())
    if lo_f:
        return low - math.log(max(1.0 - unit53(rng.u64()), TINY))
    if hi_f:
        return high + math.log(max(1.0 - unit53(rng.u64()), TINY))
    u1 = min(max(unit53(rng.u64()), TINY), 1.0)
    u2 = unit53(rng.u64())
    return math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)


def f64_to_f16_bits(x):
    """Round to single, mark an inexact rounding in the lowest bit, then to half (ties to even)."""
    single = np.float32(x)
    bits = int(np.array(single).view(np.uint32))
    if np.isfinite(single) and float(single) != x:
        bits |= 1
    return int(np.array(np.uint32(bits)).view(np.float32).astype(np.float16).view(np.uint16))


def pulled_inside(dtype, x, low, high):
    """`x` narrowed to `dtype`; a value that the narrowing carried past a finite bound moves one
    representable value back inside (kept as it is when no value of the dtype lies inside).

    This goes beyond the plain narrowing of the rule, which can give a sample outside its own
    space (65000 + 0.3 as float16 is 64992).
    """
    np_type = {"float16": np.float16, "float32": np.float32}[dtype]
    v = np_type(x)
    above = math.isfinite(high) and float(v) > high
    below = math.isfinite(low) and float(v) < low
    if not (above or below):
        return v
    stepped = np.nextafter(v, np_type(-np.inf if above else np.inf))
    if (math.isfinite(low) and float(stepped) < low) or (math.isfinite(high) and float(stepped) > high):
        return v
    return stepped


def box_element_bytes(rng, dtype, low, high):
    """The encoded bytes of one Box element of `dtype` drawn between `low` and `high`."""
    if dtype in INT_DEFAULTS:
        dmin, dmax = INT_DEFAULTS[dtype]
        lo = math.ceil(low) if math.isfinite(low) else dmin
        hi = math.floor(high) if math.isfinite(high) else dmax
        v = rng.range_inclusive(lo, hi)
        return np.array([v], dtype=np.int64).astype(dtype).tobytes()
    x = box_float(rng, low, high)
    if dtype == "bool":
        # Rounded half away from zero, the value is not 0 exactly when |x| >= 0.5.
        return b"\x01" if abs(x) >= 0.5 else b"\x00"
    if dtype == "float16":
        half = pulled_inside(dtype, x, low, high)
        if float(half) == float(np.float16(x)):
            return struct.pack("<H", f64_to_f16_bits(x))
        return half.tobytes()
    if dtype == "float32":
        return pulled_inside(dtype, x, low, high).tobytes()
    return struct.pack("<d", x)


def box(rng, dtype, shape, low, high):
    """Bytes of a Box sample with uniform (scalar) or element-wise (list) double bounds."""
    n = int(np.prod(shape, dtype=np.int64)) if shape else 1
    lows = low if isinstance(low, list) else [low] * n
    highs = high if isinstance(high, list) else [high] * n
    return b"".join(box_element_bytes(rng, dtype, lows[i], highs[i]) for i in range(n))


def discrete(rng, n, start=0):
    return rng.range_inclusive(start, start + n - 1)


def multi_binary(rng, count):
    return bytes(rng.u32() >> 31 for _ in range(count))


def multi_discrete(rng, nvec):
    return [rng.below(e) for e in nvec]


def text(rng, min_length, max_length, charset=""):
    chars = list(charset) or list(ALPHABET)
    length = min_length if max_length <= min_length else rng.range_inclusive(min_length, max_length)
    return "".join(chars[rng.below(len(chars))] for _ in range(max(length, 0)))
