"""Observation and action bytes on the wire against an encoder written from the protocol alone.

A Python environment with a Dict of every leaf kind and dtype is served by PyEnvServer;
Python's grpcio (stubs from the project's .proto files, in a child process) resets it and
steps it. The reset answer's slabs must equal, byte for byte, what the reference below makes
of the observations the environment returned; an action that the reference encodes must reach
the environment as the same values, bit for bit (NaN payloads, -0.0, integer extremes,
unicode texts, leaf order: Dict entries in key order, Tuple elements in index order, depth
first; each leaf lane after lane; Text slabs with a count and per-lane lengths).
"""

import base64
import struct

import gymnasium as gym
import gymnasium.spaces as gs
import numpy as np
import pytest

import tovrel._tovrel as m

pytest.importorskip("grpc_tools")

I64_MIN, I64_MAX, U64_MAX = -(2**63), 2**63 - 1, 2**64 - 1


def bits(dtype, *words):
    """An array of `dtype` made from raw unsigned bit patterns."""
    unsigned = {2: np.uint16, 4: np.uint32, 8: np.uint64}[np.dtype(dtype).itemsize]
    return np.array(words, dtype=unsigned).view(dtype)


SPACE = gs.Dict(
    {
        "a_bool": gs.Box(0, 1, (3,), bool),
        "b_f16": gs.Box(-np.inf, np.inf, (3,), np.float16),
        "c_f32": gs.Box(-np.inf, np.inf, (2, 2), np.float32),
        "d_f64": gs.Box(-np.inf, np.inf, (2,), np.float64),
        "e_i8": gs.Box(-128, 127, (2,), np.int8),
        "f_i16": gs.Box(-32768, 32767, (2,), np.int16),
        "g_i32": gs.Box(-(2**31), 2**31 - 1, (2,), np.int32),
        "h_i64": gs.Box(I64_MIN, I64_MAX, (2,), np.int64),
        "i_u8": gs.Box(0, 255, (2,), np.uint8),
        "j_u16": gs.Box(0, 65535, (1,), np.uint16),
        "k_u32": gs.Box(0, 2**32 - 1, (1,), np.uint32),
        "l_u64": gs.Box(0, U64_MAX, (2,), np.uint64),
        "n_disc": gs.Discrete(2**40, start=-(2**39)),
        "o_mb": gs.MultiBinary([2, 3]),
        "p_md": gs.MultiDiscrete([3, 300, 2**33]),
        "q_text": gs.Text(12, charset="aé✓日\U0001f600 z"),
        "r_tup": gs.Tuple((gs.Discrete(3), gs.Tuple((gs.MultiBinary(2), gs.Text(4, charset="xy"))))),
    }
)


def lane_value(lane, nan=False):
    """A distinct value per lane, full of edge values. The server refuses a NaN in a Box
    observation or action, so infinities stand in for the NaNs unless `nan` is set."""
    value = {
        "a_bool": np.array([True, False, lane == 1]),
        # A quiet and a signalling half NaN with payloads, -0.0 / the largest half.
        "b_f16": bits(np.float16, 0x7E01, 0xFD55, 0x8000 if lane == 0 else 0x7BFF),
        # A signalling NaN, a negative quiet NaN with payload, -0.0, the smallest subnormal.
        "c_f32": bits(np.float32, 0x7FA00001, 0xFFC12345, 0x80000000, 0x00000001 + lane).reshape(2, 2),
        "d_f64": bits(np.float64, 0x7FF0000000000123, 0x8000000000000000 if lane == 0 else 0x7FEFFFFFFFFFFFFF),
        "e_i8": np.array([-128, 127 - lane], np.int8),
        "f_i16": np.array([-32768, 32767], np.int16),
        "g_i32": np.array([-(2**31), 2**31 - 1 - lane], np.int32),
        "h_i64": np.array([I64_MIN, I64_MAX - lane], np.int64),
        "i_u8": np.array([0, 255], np.uint8),
        "j_u16": np.array([65535 - lane], np.uint16),
        "k_u32": np.array([2**32 - 1], np.uint32),
        "l_u64": np.array([U64_MAX - lane, 2**63], np.uint64),
        "n_disc": -(2**39) + lane * (2**40 - 1),
        "o_mb": np.array([[1, 0, 1], [0, lane, 1]], np.int8),
        "p_md": np.array([2, 299 - lane, 2**33 - 1], np.int64),
        "q_text": ["é✓日\U0001f600", "z"][lane],
        "r_tup": (2 - lane, (np.array([lane, 1], np.int8), "xyyx"[: 4 - 3 * lane])),
    }
    if not nan:
        value["b_f16"] = bits(np.float16, 0x7C00, 0xFC00, value["b_f16"].view(np.uint16)[2])
        value["c_f32"] = bits(np.float32, 0x7F800000, 0xFF800000, 0x80000000, 0x00000001 + lane).reshape(2, 2)
        value["d_f64"] = bits(np.float64, 0xFFF0000000000000, value["d_f64"].view(np.uint64)[1])
    return value


# ---- the reference encoder


def leaves_of(space, value):
    """(space, value) of every fundamental leaf, depth first, in the specification's order."""
    if isinstance(space, gs.Dict):
        return [leaf for key in sorted(space.spaces) for leaf in leaves_of(space[key], value[key])]
    if isinstance(space, gs.Tuple):
        return [leaf for sub, v in zip(space.spaces, value) for leaf in leaves_of(sub, v)]
    return [(space, value)]


def leaf_bytes(space, value):
    if isinstance(space, gs.Box):
        # Little-endian elements in row-major order; bool one byte each.
        return np.ascontiguousarray(value, dtype=np.dtype(space.dtype).newbyteorder("<")).tobytes()
    if isinstance(space, gs.Discrete):
        return struct.pack("<q", int(value))  # the specification's dtype is int64
    if isinstance(space, gs.MultiBinary):
        return bytes(int(x) for x in np.asarray(value).ravel())
    if isinstance(space, gs.MultiDiscrete):
        return b"".join(struct.pack("<q", int(x)) for x in np.asarray(value).ravel())
    if isinstance(space, gs.Text):
        return value.encode("utf-8")
    raise AssertionError(space)


def slabs(space, lanes):
    columns = zip(*(leaves_of(space, v) for v in lanes))
    out = []
    for column in columns:
        sub = column[0][0]
        parts = [leaf_bytes(s, v) for s, v in column]
        if isinstance(sub, gs.Text):
            out.append(struct.pack("<Q", len(parts)) + b"".join(struct.pack("<Q", len(p)) for p in parts) + b"".join(parts))
        else:
            assert len({len(p) for p in parts}) <= 1
            out.append(b"".join(parts))
    return out


class EdgeEnv(gym.Env):
    metadata = {}

    def __init__(self, lane):
        self.lane = lane
        self.observation_space = SPACE
        self.action_space = SPACE
        self.actions = []

    def reset(self, *, seed=None, options=None):
        return lane_value(self.lane), {}

    def step(self, action):
        self.actions.append(action)
        return lane_value(self.lane), 0.0, False, False, {}


def same_bits(got, want, path="$"):
    """`got` (what the environment received) equals `want` bit for bit."""
    if isinstance(want, dict):
        assert sorted(got) == sorted(want), path
        for k in want:
            same_bits(got[k], want[k], f"{path}.{k}")
    elif isinstance(want, tuple):
        assert len(got) == len(want), path
        for i, (g, w) in enumerate(zip(got, want)):
            same_bits(g, w, f"{path}[{i}]")
    elif isinstance(want, np.ndarray):
        g = np.asarray(got)
        assert g.shape == want.shape, path
        assert g.astype(want.dtype).tobytes() == want.tobytes(), (path, g, want)
    else:
        assert got == want and type(got) is type(want), (path, got, want)


def test_observation_slabs_and_action_values_match_the_reference(client):
    envs = [EdgeEnv(0), EdgeEnv(1)]
    server = m.PyEnvServer(envs)
    server.start()
    try:
        client.connect(server.address())
        client.call("handshake")
        client.join()
        want = slabs(SPACE, [lane_value(0), lane_value(1)])
        # Text slab of the top-level Text: count 2, lengths 12 and 1, then the bytes.
        text = want[sorted(SPACE.spaces).index("q_text")]
        assert text == struct.pack("<QQQ", 2, 12, 1) + "é✓日\U0001f600z".encode()

        r = client.send("r1", reset={"seeds": ["1", "2"]})
        got = [base64.b64decode(x) for x in r["reset"]["observation"]["leaves"]]
        assert len(got) == len(want)
        for i, (g, w) in enumerate(zip(got, want)):
            assert g == w, (i, g.hex(), w.hex())

        # Actions: the lanes' values swapped, encoded by the reference.
        action = {"leaves": [base64.b64encode(s).decode() for s in slabs(SPACE, [lane_value(1), lane_value(0)])]}
        client.send("s1", step={"action": action})
        for lane, env in enumerate(envs):
            received = env.actions[-1]
            expected = lane_value(1 - lane)
            # Integer values arrive as Python ints, MultiBinary as the space's int8.
            expected["o_mb"] = expected["o_mb"].astype(np.int8)
            same_bits(received, expected)
        client.leave()
    finally:
        server.shutdown()
