"""The specification builders, their validation texts and the text form of what they build,
compared over tables of inputs with the independent reference in spaces_reference.py."""

import itertools
import math

import pytest

import tovrel._tovrel as m
from spaces_reference import (
    DTYPES,
    Refused,
    build_box,
    build_dict,
    build_discrete,
    build_multi_binary,
    build_multi_discrete,
    build_text,
    build_tuple,
    display,
)

INF, NAN = math.inf, math.nan


def outcome(call):
    """The dictionary form and text of a built specification, or the builder's error text."""
    try:
        spec = call()
    except (ValueError, Refused) as e:
        return "refused", str(e)
    if isinstance(spec, dict):
        return spec, display(spec)
    return spec._to_dict(), repr(spec)


def same(ours, ref, *args):
    """`ours(*args)` against `ref(*args)`."""
    got, want = outcome(lambda: ours(*args)), outcome(lambda: ref(*args))
    # NaN bounds never build; everything else compares exactly, -0.0 by its sign.
    assert got == want and repr(got) == repr(want)


BOUND_VALUES = [
    -INF,
    -1e20,
    -(2.0**63),
    -129.0,
    -1.5,
    -1.0,
    -0.0,
    0.0,
    0.5,
    1.0,
    127.0,
    255.0,
    256.0,
    65535.0,
    2.0**32,
    1e16,
    2.0**64,
    INF,
    NAN,
]


@pytest.mark.parametrize("dtype", DTYPES)
def test_box_bounds_grid(dtype):
    for low, high in itertools.product(BOUND_VALUES, repeat=2):
        same(m.box_space_spec, build_box, low, high, [2, 3], dtype)


@pytest.mark.parametrize(
    "low, high, shape, dtype",
    [
        (0, 1, [], None),
        (0, 1, [3, 0], None),
        (0, 1, [-1], "uint8"),
        (0, 300, [], "uint8"),  # the conversion of the bounds comes before the shape's checks
        (0, 1, [2**32, 2**32], None),
        (0, 1, [2**62, 2], "float64"),
        (0, 1, [2**40], "bool"),
        (1e-7, 0.1, [1], None),
        (-INF, 3, [4], "int8"),
        (0, INF, [4], "uint64"),
        (-INF, 1, [4], "bool"),
        (2, 1, [4], "bool"),
    ],
)
def test_box_shapes_and_orders(low, high, shape, dtype):
    same(m.box_space_spec, build_box, low, high, shape, dtype)


@pytest.mark.parametrize("dtype", [None, "int64", "int32", "uint8", "uint16", "int8", "bool", "float32"])
def test_discrete_grid(dtype):
    for n, start in itertools.product(
        [-1, 0, 1, 2, 256, 2**31, 2**63 - 1], [-(2**63), -(2**31) - 1, -1, 0, 1, 255, 2**31 - 1, 2**63 - 1]
    ):
        same(m.discrete_space_spec, build_discrete, n, start, dtype)


@pytest.mark.parametrize("dtype", [None, *DTYPES])
def test_multi_binary_and_multi_discrete_grid(dtype):
    for shape in ([], [1], [8], [2, 4], [0], [2, -1], [3, 1, 2]):
        same(m.multi_binary_space_spec, build_multi_binary, shape, dtype)
    for nvec in ([], [1], [2, 3], [0, 2], [2, -5], [128], [129], [256], [257], [2**16 + 1], [2**31], [2**63 - 1]):
        same(m.multi_discrete_space_spec, build_multi_discrete, nvec, dtype)


CHARSETS = [None, "", "ab", "ba", "aab", 'q"\\', "\t\r\n\x00\x1b\x7f", "e\u0301", "é日'\U0001f600", "a\u200bb"]


def test_text_grid():
    for (lo, hi), charset in itertools.product(
        [(1, 1), (0, 3), (1, 0), (4, 3), (-1, -2), (3, 3), (1, 2**63 - 1)], CHARSETS
    ):
        same(m.text_space_spec, build_text, hi, lo, charset)


def test_composites_order_keys_and_nest():
    leaves = {
        "box": (m.box_space_spec(-1, 1, [3]), build_box(-1, 1, [3], None)),
        "disc": (m.discrete_space_spec(5, -2), build_discrete(5, -2)),
        "text": (m.text_space_spec(4, 2, 'x"y'), build_text(4, 2, 'x"y')),
        "mb": (m.multi_binary_space_spec([2, 2]), build_multi_binary([2, 2])),
    }
    keys = ["b", "a", "B", "é", "a.b", "[0]", 'q"', "\t", "e\u0301", "Z" * 300]
    ours = {k: leaves[list(leaves)[i % 4]][0] for i, k in enumerate(keys)}
    ref = {k: leaves[list(leaves)[i % 4]][1] for i, k in enumerate(keys)}
    same(lambda: m.dict_space_spec(ours), lambda: build_dict(ref))
    same(m.dict_space_spec, build_dict, {})
    same(lambda: m.dict_space_spec({"": leaves["disc"][0]}), lambda: build_dict({"": leaves["disc"][1]}))
    inner = (m.tuple_space_spec([leaves["disc"][0]]), build_tuple([leaves["disc"][1]]))
    same(m.tuple_space_spec, build_tuple, [])
    same(
        lambda: m.tuple_space_spec([m.dict_space_spec({"pos": inner[0], "vel": leaves["box"][0]}), inner[0]]),
        lambda: build_tuple([build_dict({"pos": inner[1], "vel": leaves["box"][1]}), inner[1]]),
    )


@pytest.mark.parametrize(
    "call",
    [lambda k: m.dict_space_spec({k: m.discrete_space_spec(2)}), lambda k: m.text_space_spec(3, 1, k)],
    ids=["dict key", "charset"],
)
def test_texts_that_utf8_cannot_carry_are_refused(call):
    with pytest.raises(UnicodeEncodeError):
        call("a\ud800")
