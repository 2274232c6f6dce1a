"""Seeded samples bit for bit against an independent reference (sampling_reference.py).

Every draw of a kind is checked on the sampled bytes, with seeds from 0 to 2^64 - 1, so that
a change of the word order, of the way a 64-bit output becomes a double, of the tails or of
the normal draw, or of the narrowing to the dtype shows up as a different byte.
"""

import math

import gymnasium.spaces as gs
import numpy as np
import pytest

import sampling_reference as ref
import tovrel._tovrel as m

SEEDS = [0, 1, 7, 2**32, 2**63 - 1, 2**63, 2**63 + 12345, 2**64 - 1]
INF = math.inf


def space_of(spec, seed):
    space = spec.to_space()
    assert space.seed(seed) == seed
    return space


def sampled_bytes(value):
    return np.asarray(value).tobytes()


def test_generator_matches_the_rfc_block_and_the_keyed_stream():
    # RFC 8439 section 2.3.2: the reference block function itself.
    key = [int.from_bytes(bytes(range(i, i + 4)), "little") for i in range(0, 32, 4)]
    block = ref.chacha20_block(key, [1, 0x09000000, 0x4A000000, 0])
    assert block[:4] == [0xE4E7F110, 0x15593BD1, 0x1FDD0F50, 0xC47120A3]
    assert block[-1] == 0x4E3C50A2
    assert ref.chacha20_block([0] * 8, [0] * 4)[:2] == [0xADE0B876, 0x903DF1A0]
    # A MultiBinary of n elements is the top bits of the first n words: the stream itself,
    # across the block boundary (16 words per block).
    for seed in SEEDS:
        got = bytes(space_of(m.multi_binary_space_spec([40]), seed).sample())
        rng = ref.Rng(seed)
        assert got == bytes(rng.u32() >> 31 for _ in range(40)), seed


FLOAT_CASES = [
    # (dtype, shape, low, high): both bounds, one bound, none, equal bounds.
    ("float64", [5], -2.5, 7.25),
    ("float32", [5], -1.0, 1.0),
    ("float16", [5], -3.0, 3.0),
    ("float64", [4], 1.5, INF),
    ("float32", [4], -INF, -3.0),
    ("float16", [3], 65000.0, INF),
    ("float64", [6], -INF, INF),
    ("float32", [2, 3], -INF, INF),
    ("float16", [4], -INF, INF),
    ("float64", [3], 2.0, 2.0),
    ("float32", [1], -1e30, 1e30),
    ("bool", [9], 0.0, 1.0),
    ("bool", [6], -INF, INF),
    ("bool", [5], -0.25, INF),
]


@pytest.mark.parametrize("dtype, shape, low, high", FLOAT_CASES)
def test_box_float_draws_match_the_reference(dtype, shape, low, high):
    spec = m.box_space_spec(low, high, shape, dtype)
    for seed in SEEDS:
        space = space_of(spec, seed)
        rng = ref.Rng(seed)
        for draw in range(3):
            got = sampled_bytes(space.sample())
            assert got == ref.box(rng, dtype, shape, low, high), (seed, draw)


def test_element_wise_and_integer_boxes_match_the_reference():
    cases = [
        (gs.Box(np.array([-1.0, 0.0, 5.0]), np.array([1.0, np.inf, 5.0]), (3,), np.float64), "float64"),
        (gs.Box(np.array([-np.inf, 2.0], np.float32), np.array([0.0, 3.0], np.float32), (2,), np.float32), "float32"),
        (gs.Box(-5, 5, (4,), np.int8), "int8"),
        (gs.Box(0, 255, (2, 3), np.uint8), "uint8"),
        (gs.Box(np.array([-(2**31), 0]), np.array([2**31 - 1, 0]), (2,), np.int32), "int32"),
        (gs.Box(0, 2**40, (3,), np.uint64), "uint64"),
        (gs.Box(-(2**62), 2**62, (3,), np.int64), "int64"),
        (gs.Box(0, 65535, (2,), np.uint16), "uint16"),
        # Bounds beyond the signed range and the whole 64-bit range: exact, not saturated.
        (gs.Box(2**63, 2**64 - 1, (3,), np.uint64), "uint64"),
        (gs.Box(-(2**63), 2**63 - 1, (3,), np.int64), "int64"),
    ]
    for space, dtype in cases:
        spec = m.space_spec_from_gym_space(space)
        low = [float(x) for x in np.asarray(space.low, dtype=np.float64).ravel()]
        high = [float(x) for x in np.asarray(space.high, dtype=np.float64).ravel()]
        if dtype in ("int64", "uint64"):  # exact integer bounds
            low = [int(x) for x in space.low.ravel()]
            high = [int(x) for x in space.high.ravel()]
        for seed in SEEDS:
            sp, rng = space_of(spec, seed), ref.Rng(seed)
            for draw in range(3):
                got = sampled_bytes(sp.sample())
                assert got == ref.box(rng, dtype, list(space.shape), low, high), (space, seed, draw)


def test_unbounded_integer_boxes_use_the_default_ranges():
    for dtype in ref.INT_DEFAULTS:
        spec = m.space_spec_from_gym_space(gs.Box(0, 1, (3,), dtype))
        unbounded = m.box_space_spec(-INF, INF, [3], dtype)
        assert "inf" in repr(unbounded), (repr(spec), repr(unbounded))
        for seed in SEEDS[:4]:
            sp, rng = space_of(unbounded, seed), ref.Rng(seed)
            got = sampled_bytes(sp.sample())
            assert got == ref.box(rng, dtype, [3], -INF, INF), (dtype, seed)


def test_discrete_multidiscrete_text_and_nesting_draw_in_order():
    # Children are drawn in the order of the entries (the keys are kept sorted here), each one
    # completely before the next; a repeated charset character is proportionally likelier.
    tuple_spec = m.tuple_space_spec(
        [
            m.multi_discrete_space_spec([2, 9, 1000]),
            m.text_space_spec(6, 2, "aé日a"),
            m.text_space_spec(4, 4),
            m.multi_binary_space_spec([2, 2]),
            m.box_space_spec(-1.0, 1.0, [2]),
        ]
    )
    spec = m.dict_space_spec({"z": m.discrete_space_spec(7, -3), "a": tuple_spec})
    for seed in SEEDS:
        sp, rng = space_of(spec, seed), ref.Rng(seed)
        for draw in range(4):
            got = sp.sample()
            md = ref.multi_discrete(rng, [2, 9, 1000])
            t1 = ref.text(rng, 2, 6, "aé日a")
            t2 = ref.text(rng, 4, 4)
            mb = ref.multi_binary(rng, 4)
            bx = ref.box(rng, "float32", [2], -1.0, 1.0)
            z = ref.discrete(rng, 7, -3)
            assert list(got) == ["a", "z"]
            assert int(got["z"]) == z
            a = got["a"]
            assert [int(x) for x in np.asarray(a[0]).ravel()] == md
            assert (a[1], a[2]) == (t1, t2)
            assert bytes(np.asarray(a[3], dtype=np.uint8).ravel()) == mb
            assert sampled_bytes(a[4]) == bx, (seed, draw)


def test_discrete_at_the_ends_of_the_integer_range():
    for n, start in [(1, 2**63 - 1), (2**63 - 1, -(2**63)), (3, -(2**63)), (2**62, 2**62 - 1)]:
        spec = m.discrete_space_spec(n, start, "int64")
        for seed in SEEDS:
            sp, rng = space_of(spec, seed), ref.Rng(seed)
            for _ in range(3):
                assert int(sp.sample()) == ref.discrete(rng, n, start), (n, start, seed)


@pytest.mark.parametrize(
    "min_length, max_length, charset",
    [(1, 9, "\U0001f600e\u0301\u05d0\x00\x7f"), (3, 3, ""), (2, 40, ""), (5, 5, "ab")],
)
def test_text_draws_scalar_values_of_the_charset_or_the_default_alphabet(min_length, max_length, charset):
    spec = m.text_space_spec(max_length, min_length, charset or None)
    for seed in SEEDS:
        sp, rng = space_of(spec, seed), ref.Rng(seed)
        for _ in range(4):
            assert sp.sample() == ref.text(rng, min_length, max_length, charset), seed
