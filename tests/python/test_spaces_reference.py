"""The specification builders, their validation texts and the text form of what they build,
compared over tables of inputs with the independent reference in spaces_reference.py."""

import itertools
import math

import numpy as np
import pytest
from gymnasium import spaces as gs

import tovrel._tovrel as m
from spaces_reference import (
    ALPHANUMERIC,
    DTYPES,
    PRINTABLE,
    Refused,
    build_box,
    build_dict,
    build_discrete,
    build_multi_binary,
    build_multi_discrete,
    build_text,
    build_tuple,
    conform,
    display,
    gym_from_spec,
    spec_from_gym,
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


# ------------------------------------------------ Gymnasium spaces and back


def same_gym(a, b):
    """Two Gymnasium spaces hold the same: type, dtype, shape and, for a Box, the bounds
    bit for bit (Gymnasium's own equality compares bounds only roughly)."""
    assert type(a) is type(b)
    if isinstance(a, gs.Box):
        assert (a.dtype, a.shape) == (b.dtype, b.shape)
        for x, y in ((a.low, b.low), (a.high, b.high)):
            assert (x.dtype, x.shape, x.tobytes()) == (y.dtype, y.shape, y.tobytes())
    elif isinstance(a, gs.Dict):
        assert list(a.spaces) == list(b.spaces)
        for k in a.spaces:
            same_gym(a.spaces[k], b.spaces[k])
    elif isinstance(a, gs.Tuple):
        assert len(a.spaces) == len(b.spaces)
        for x, y in zip(a.spaces, b.spaces):
            same_gym(x, y)
    elif isinstance(a, gs.Text):
        assert (a.min_length, a.max_length, a.character_list) == (b.min_length, b.max_length, b.character_list)
    elif isinstance(a, gs.MultiDiscrete):
        assert (a.dtype, a.nvec.dtype, a.nvec.tolist(), a.start.tolist()) == (
            b.dtype, b.nvec.dtype, b.nvec.tolist(), b.start.tolist())
    else:
        assert a == b and a.dtype == b.dtype


def converts_like_reference(space):
    try:
        want = spec_from_gym(space)
    except Refused as e:
        with pytest.raises(ValueError) as got:
            m.space_spec_from_gym_space(space)
        assert str(got.value) == str(e)
        return
    got = m.space_spec_from_gym_space(space)
    # repr: NaN compares by its text, -0.0 by its sign, ints and bools by their type
    assert repr(got._to_dict()) == repr(want), space
    same_gym(got.to_gym_space(), gym_from_spec(want))


def box_bound_forms(dtype):
    """Low and high of a Box of shape (2, 3), scalar or per element, for `dtype`."""
    if np.dtype(dtype).kind == "f":
        info = np.finfo(dtype)
        edge = [float(info.min), float(info.max), float(info.tiny), -0.0, 0.0, 1.5, INF, -INF, 1e-7]
        yield -1.0, 1.0
        yield -INF, INF
        yield -INF, 2.5
        yield 0.0, INF
        yield np.zeros((2, 3)), np.ones((2, 3))
        yield np.array([[0.0, -0.0, 0.0]] * 2), 1.0  # mixed zeros stay per element
        yield np.array(edge[:6]).reshape(2, 3), np.array(edge[:6]).reshape(2, 3)
        yield np.array([-INF] * 5 + [0.0]).reshape(2, 3), INF
        yield float(info.min), float(info.max)
        yield np.float64(0.1), np.float32(0.1)
    elif dtype == "bool":
        yield 0, 1
        yield np.array([[0, 1, 0]] * 2, bool), 1
        yield 0, 0
    else:
        info = np.iinfo(dtype)
        yield 0, 1
        yield int(info.min), int(info.max)
        yield np.arange(6).reshape(2, 3).astype(dtype), int(info.max)
        yield int(info.min), np.full((2, 3), info.max, dtype)
        yield np.array([[1, 2, 3]] * 2, dtype), 9


@pytest.mark.parametrize("dtype", DTYPES)
def test_gym_box_against_reference(dtype):
    for low, high in box_bound_forms(dtype):
        converts_like_reference(gs.Box(low, high, (2, 3), dtype))
    converts_like_reference(gs.Box(0, 1, (0,), dtype))
    converts_like_reference(gs.Box(0, 1, (), dtype))
    # bounds that are not arrays of the shape are broadcast to it first
    scalar_bounds = gs.Box(0, 1, (2, 3), dtype)
    scalar_bounds.low, scalar_bounds.high = np.zeros(3, dtype), 1
    converts_like_reference(scalar_bounds)



def real_bound_arrays():
    """Bounds of a float Box given as arrays of every real NumPy kind, and as arrays
    NumPy does not hold as numbers (objects), which are read element by element."""
    yield np.array([[2**53 + 1, -(2**63), 7]] * 2, np.int64), np.iinfo(np.int64).max
    yield np.zeros((2, 3), np.uint64), np.full((2, 3), np.iinfo(np.uint64).max, np.uint64)
    yield np.zeros((2, 3), bool), np.array([[True, False, True]] * 2)
    yield np.full((2, 3), -65504, np.float16), np.float16(6.1e-5)
    yield np.full((2, 3), -1, np.longdouble) / 3, np.longdouble(1) / 3
    payload = np.array([0x7FF8000000000123], np.uint64).view(np.float64)[0]
    yield np.array([[payload, -0.0, 0.0]] * 2), np.array([[np.nan, 1.0, INF]] * 2, np.float32)
    yield np.array([[0.5, 1, np.float32(2.5)]] * 2, object), np.array([[3, 4.0, np.int8(5)]] * 2, object)
    yield np.arange(6, dtype=np.int16).reshape(2, 3), [[np.float16(9)] * 3] * 2


@pytest.mark.parametrize("dtype", ["float16", "float32", "float64"])
def test_float_box_bounds_from_arrays_of_any_real_kind(dtype):
    # Arrays of reals convert in one NumPy call; the doubles, their order and their
    # bits (the uniform test is bitwise) are those of converting each element.
    for low, high in real_bound_arrays():
        box = gs.Box(0, 1, (2, 3), dtype)
        box.low, box.high = low, high
        if np.isnan(np.asarray(low, float)).any() or np.isnan(np.asarray(high, float)).any():
            # Gymnasium builds no Box with a NaN bound: the way there only
            assert repr(m.space_spec_from_gym_space(box)._to_dict()) == repr(spec_from_gym(box))
        else:
            converts_like_reference(box)
    wide = gs.Box(0, 1, (240, 320, 3), dtype)
    wide.low = np.linspace(-1, 0, 240 * 320 * 3).reshape(240, 320, 3)
    converts_like_reference(wide)

GYM_SPACES = [
    gs.Discrete(1),
    gs.Discrete(7, start=-3),
    gs.Discrete(2**62, start=-(2**62)),
    gs.Discrete(np.int32(4), start=np.int64(9)),
    gs.MultiBinary(1),
    gs.MultiBinary([3, 1, 2]),
    gs.MultiBinary(np.array([2, 2])),
    gs.MultiDiscrete([5]),
    gs.MultiDiscrete([[3, 4, 5]]),
    gs.MultiDiscrete(np.array([[2, 9], [7, 3]], np.int32), dtype=np.int32),
    gs.MultiDiscrete([2**40, 3], dtype=np.int64),
    gs.Text(1),
    gs.Text(9, min_length=0),  # refused: a Text holds at least one character
    gs.Dict({"": gs.Discrete(2)}),  # refused: keys are not empty
    gs.Text(3, charset="zyxzx"),
    gs.Text(4, charset=ALPHANUMERIC[::-1]),
    gs.Text(4, charset=ALPHANUMERIC + "_"),
    gs.Text(2, charset="é日\U0001f600"),
    gs.Text(5, charset=PRINTABLE),
    gs.Dict({}),
    gs.Tuple(()),
    gs.Dict({"z": gs.Discrete(2), "B": gs.Text(2), "é": gs.MultiBinary(2), "a": gs.Box(0, 1, (1,))}),
    gs.Tuple((gs.Tuple((gs.Dict({"x": gs.Tuple(())}),)), gs.Box(-INF, INF, (2, 2), np.float16))),
    gs.Dict({"obs": gs.Dict({"img": gs.Box(0, 255, (4, 4, 3), np.uint8), "pos": gs.Box(-1, 1, (2,))}), "t": gs.Discrete(9)}),
]


@pytest.mark.parametrize("space", GYM_SPACES, ids=lambda s: repr(s)[:60])
def test_gym_spaces_against_reference(space):
    converts_like_reference(space)


def test_gym_conversion_refusals():
    for space in (gs.Sequence(gs.Discrete(2)), gs.Graph(gs.Box(0, 1, (2,)), gs.Discrete(2)), gs.OneOf((gs.Discrete(2),))):
        with pytest.raises(TypeError) as e:
            m.space_spec_from_gym_space(space)
        assert str(e.value) == f"Unsupported space type: {type(space).__name__}"
        # nested, the innermost refusal is raised as it is
        with pytest.raises(TypeError) as e:
            m.space_spec_from_gym_space(gs.Dict({"a": gs.Tuple((space,))}))
        assert str(e.value) == f"Unsupported space type: {type(space).__name__}"


# ------------------------------------------------ conformance of values


def native_form(spec, value):
    """What the conversion of a Python value holds for `spec` (dictionary form): the
    reference's input."""
    kind, d = spec["kind"], spec["details"]
    if kind == "box":
        return np.asarray(value).astype(spec["dtype"]).reshape(spec["shape"])
    if kind == "discrete":
        return int(value)
    if kind == "multi_binary":
        return [int(bool(x)) for x in np.asarray(value).reshape(-1).tolist()]
    if kind == "multi_discrete":
        return [int(x) for x in np.asarray(value).reshape(-1).tolist()]
    if kind == "text":
        return value
    if kind == "dict":
        return {k: native_form(c, value[k]) for k, c in d["spaces"].items()}
    return tuple(native_form(c, v) for c, v in zip(d["spaces"], value))


F32 = np.float32
BOX01 = gs.Box(0.0, 1.0, (3,), F32)
NESTED = gs.Dict(
    {
        "pos": gs.Tuple((gs.Box(0.0, 1.0, (3,), F32), gs.Text(3, charset="ab"))),
        "id": gs.Discrete(4, start=1),
        "keys": gs.MultiDiscrete([2, 3]),
    }
)

# (space, Python value): every value converts; conformance decides the rest.
CONFORMANCE_CASES = [
    (BOX01, np.array([0.5, 2.0, -1.0], F32)),
    (BOX01, np.array([-0.5, 2.0, 0.0], F32)),
    (BOX01, np.array([2.0, np.nan, 0.5], F32)),
    (BOX01, np.array([0.0, 1.0, -0.0], F32)),
    (BOX01, np.array([np.inf, 0.0, 0.0], F32)),
    (gs.Box(-np.inf, np.inf, (3,), F32), np.array([np.inf, -np.inf, 1e30], F32)),
    (gs.Box(-np.inf, np.inf, (3,), np.float16), np.array([0, np.nan, np.nan], np.float16)),
    (gs.Box(np.array([0.0, 5.0]), np.array([1.0, np.inf]), dtype=np.float64), np.array([1.0, 4.0])),
    (gs.Box(np.array([0.0, 5.0]), np.array([1.0, np.inf]), dtype=np.float64), np.array([1.0, 1e308])),
    (gs.Box(0, 2**64 - 1, (1,), np.uint64), np.array([2**64 - 1], np.uint64)),
    (gs.Box(2**53, 2**53 + 1, (2,), np.int64), np.array([2**53 + 1, 2**53 + 2], np.int64)),
    (gs.Box(3, 10, (2,), np.uint8), np.array([3, 11], np.uint8)),
    (gs.Box(-2, 2, (2,), np.int8), np.array([-2, -3], np.int8)),
    (gs.Box(0, 0, (2,), bool), np.array([False, True])),
    (gs.Box(np.array([[0, 1], [2, 3]], np.int16), 3, dtype=np.int16), np.array([[0, 1], [1, 3]], np.int16)),
    (gs.Discrete(3, start=-1), -1),
    (gs.Discrete(3, start=-1), 1),
    (gs.Discrete(3, start=-1), 2),
    (gs.Discrete(3, start=-1), -2),
    (gs.Discrete(100, start=2**63 - 100), 0),
    (gs.Discrete(100, start=2**63 - 100), 2**63 - 1),
    (gs.MultiBinary([2, 2]), np.array([[0, 1], [7, 255]], np.uint8)),
    (gs.MultiBinary([2, 2]), np.array([0, 1, 1], np.uint8)),
    (gs.MultiDiscrete([2, 3]), np.array([1, 2])),
    (gs.MultiDiscrete([2, 3]), np.array([1])),
    (gs.MultiDiscrete([2, 3]), np.array([1, 3])),
    (gs.MultiDiscrete([2, 3]), np.array([-1, 0])),
    (gs.MultiDiscrete([[2, 3], [4, 5]]), np.array([[1, 2], [4, 0]])),
    (gs.Text(3, charset="ab"), "ba"),
    (gs.Text(3, charset="ab"), ""),
    (gs.Text(3, charset="ab"), "abcd"),
    (gs.Text(3, charset="ab"), "ac"),
    (gs.Text(1, charset="é"), "é"),
    (gs.Text(2, charset="ab"), "aé"),
    (gs.Text(8, charset="ab"), "bzay"),
    (gs.Text(2), "\U0001f600x"),
    (NESTED, {"id": 1, "keys": [1, 2], "pos": (np.array([0, 0, 7], F32), "ab")}),
    (NESTED, {"id": 1, "keys": [1, 2], "pos": (np.array([0, 0, 0], F32), "abcd")}),
    (NESTED, {"id": 1, "keys": [1, 2], "pos": (np.array([0, 0, 7], F32), "abcd")}),
    (NESTED, {"id": 0, "keys": [1, 2], "pos": (np.array([0, 0, 7], F32), "x")}),
    (NESTED, {"id": 1, "keys": [1, 3], "pos": (np.array([0, 0, 7], F32), "x")}),
    (NESTED, {"id": 1, "keys": [1, 2], "pos": (np.array([0, np.nan, 7], F32), "x")}),
    (NESTED, {"id": 1, "keys": [1, 2], "pos": (np.array([0, 0, 0], F32), "ba"), "extra": 5}),
    (gs.Tuple((gs.Box(0, 1, (1,)), gs.Text(1))), (np.array([5.0], F32), "xx")),
    (gs.Tuple((gs.Text(1), gs.Tuple((gs.Text(1), gs.Discrete(2))))), ("x", ("xx", 1))),
    (gs.Tuple((gs.Text(1), gs.Tuple((gs.Text(1), gs.Discrete(2))))), ("xx", ("xx", 7))),
    (gs.Dict({"a.b": gs.Dict({"[0]": gs.Text(1)})}), {"a.b": {"[0]": "xy"}}),
]


@pytest.mark.parametrize("space, value", CONFORMANCE_CASES, ids=lambda x: repr(x)[:40])
def test_conformance_against_reference(space, value):
    spec = m.space_spec_from_gym_space(space)
    kind, text = conform(spec._to_dict(), native_form(spec._to_dict(), value))
    contained = spec.to_space().contains(value)
    if kind == "invalid":
        # refused by the conversion itself, under every policy, with the check's text
        with pytest.raises(ValueError) as e:
            m._testing.to_value(value, spec)
        assert str(e.value) == text
        assert not contained
    else:
        m._testing.to_value(value, spec)  # a mismatch is left to the policy
        assert contained == (kind == "conforms"), text
