"""The value and metadata codecs against their reference, over tables of what environments
really hand over."""

import collections
import datetime
import decimal
import enum
import fractions
import pathlib

import gymnasium.spaces as gs
import numpy as np
import pytest

import tovrel._tovrel as m
from tovrel._tovrel import _testing as T
from value_codec_reference import (
    Refused,
    joined_box_batch,
    meta_map,
    numpy_integer_elements,
)


def spec(space):
    return m.space_spec_from_gym_space(space)


def outcome(call):
    try:
        return call()
    except Refused as refused:
        return refused
    except Exception as e:  # noqa: BLE001 - the refusal is the result
        return Refused(type(e), str(e.args[0]) if e.args else "")


# ---- integer Box values from arrays of every kind (NumPy backend)

# (array, exact element values it holds)
INTEGER_SOURCES = [
    (np.array([3, 1], np.int64), [3, 1]),
    (np.array([300, 1], np.int64), [300, 1]),
    (np.array([-1, 1], np.int8), [-1, 1]),
    (np.array([2**64 - 1, 1], np.uint64), [2**64 - 1, 1]),
    (np.array([2.0, 1.0]), [2.0, 1.0]),
    (np.array([1.5, 1.0], np.float32), [1.5, 1.0]),
    (np.array([np.inf, 1.0], np.float16), [float("inf"), 1.0]),
    (np.array([True, False]), [1, 0]),
    # objects: NumPy casts each with int()
    (np.array([3, 1], dtype=object), [3, 1]),
    (np.array([1.5, 1], dtype=object), [1.5, 1]),
    (np.array([fractions.Fraction(3, 2), 1], dtype=object), [fractions.Fraction(3, 2), 1]),
    (np.array([decimal.Decimal("7"), True], dtype=object), [7, 1]),
    (np.array([300, 1], dtype=object), [300, 1]),
    # dates and durations: their counts of units
    (np.array([10**12, 1], dtype="datetime64[ns]"), [10**12, 1]),
    (np.array([300, 1], dtype="timedelta64[s]"), [300, 1]),
    (np.array([100, -3], dtype="timedelta64[ms]"), [100, -3]),
    (np.array(["2020-01-01", "1970-01-02"], dtype="datetime64[D]"), [18262, 1]),
    # one-field records: NumPy casts them as their field
    (np.array([(1.5,), (2.0,)], dtype=[("a", "f4")]), [1.5, 2.0]),
    (np.array([(70000,), (2,)], dtype=[("a", "i4")]), [70000, 2]),
    (np.array([(-1,), (2,)], dtype=[("a", "i8")]), [-1, 2]),
]


def _is_overflow_error(got, want):
    # Values that NumPy itself refuses while casting (an object beyond the
    # target) come as its own OverflowError; the reference words them as the
    # range refusal.
    return isinstance(got, Refused) and got.args[0] is OverflowError and isinstance(want, Refused)


@pytest.mark.parametrize("target", ["uint8", "int16", "int64", "uint64"])
@pytest.mark.parametrize("arr,elements", INTEGER_SOURCES, ids=lambda x: str(getattr(x, "dtype", "")))
def test_numpy_backend_integer_targets_neither_wrap_nor_truncate(arr, elements, target):
    # a one-field record is read as its field
    kind = arr.dtype[0].kind if arr.dtype.names else arr.dtype.kind
    want = numpy_integer_elements(elements, target, kind)
    space = spec(gs.Box(0, 1, (2,), np.dtype(target)))
    got = outcome(lambda: T.to_value(arr, space).to_py().tolist())
    if _is_overflow_error(got, want):
        return
    assert got == want, (arr, target)


def test_numpy_backend_integer_targets_from_object_arrays_keep_whole_values():
    space = spec(gs.Box(-5, 5, (3,), np.int64))
    arr = np.array([2.0, True, decimal.Decimal(-3)], dtype=object)
    assert T.to_value(arr, space).to_py().tolist() == [2, 1, -3]


# ---- bool Box values from strings (NumPy backend)


@pytest.mark.parametrize("value, want", [
    (np.array(["0", "1"]), [False, True]),
    ([b"1.5", b"0"], [True, False]),
    # NumPy's own text, which shows the scalar as NumPy shows it (np.str_('False') from NumPy 2 on).
    (np.array(["False", "True"]), Refused(ValueError, f"could not convert string to float: {np.str_('False')!r}")),
    (["", "x"], Refused(ValueError, f"could not convert string to float: {np.str_('')!r}")),
    (np.array([b"no", b"1"]), Refused(ValueError, f"could not convert string to float: {np.bytes_(b'no')!r}")),
])
def test_numpy_backend_reads_strings_for_a_bool_target_as_numbers(value, want):
    # As NumPy reads them for every other target: "False" is no number, and
    # is not taken as true for being a non-empty string.
    space = spec(gs.Box(0, 1, (2,), np.bool_))
    assert outcome(lambda: T.to_value(value, space).to_py().tolist()) == want


@pytest.mark.parametrize("native", [False, True])
@pytest.mark.parametrize("value, want", [
    ([None, 1], Refused(TypeError, "must be real number, not NoneType")),
    (np.array([None, 0.0], dtype=object), Refused(TypeError, "must be real number, not NoneType")),
    ([object(), 0], Refused(TypeError, "must be real number, not object")),
    ([decimal.Decimal("0.0"), 1], [False, True]),
    ([fractions.Fraction(1, 2), 0], [True, False]),
    (np.array([np.nan, 0], dtype=object), [True, False]),
    ([2**70, False], [True, False]),
])
def test_object_elements_for_a_bool_target_are_read_as_numbers(value, want, native):
    # NumPy casts an object to bool by its truth, which took None for false and any object
    # for true: both backends read each element as a number.
    space = spec(gs.Box(0, 1, (2,), np.bool_))
    got = outcome(lambda: np.asarray(T.to_value(value, space, native=native).to_py_neutral()).tolist())
    assert got == want


# ---- joining Box lanes with the NumPy backend


@pytest.mark.parametrize(
    "shape,dtype,lanes",
    [
        ((), "float32", [1.5, 2.25]),
        ((), "float16", [0.5, -2.0]),
        ((), "uint8", [1, 255]),
        ((), "int8", [-128, 127]),
        ((), "bool", [True, False]),
        ((), "uint64", [2**64 - 1, 1]),
        ((), "uint64", [2**63 + 1, 2**64 - 2]),
        ((), "int64", [-(2**63), 2**63 - 1]),
        ((2,), "uint64", [[2**64 - 1, 0], [1, 2**63]]),
        ((2,), "float32", [[0.5, 1.0], [2.0, 3.0]]),
        ((), "float32", []),
        ((2, 3), "uint8", []),
    ],
)
def test_numpy_backend_joins_box_lanes_in_the_space_dtype(shape, dtype, lanes):
    space = spec(gs.Box(0, 1, shape, np.dtype(dtype)))
    values = [T.to_value(np.asarray(v, dtype=dtype), space) for v in lanes]
    got = T.join_values(values, space)
    want = joined_box_batch(lanes, shape, dtype)
    assert isinstance(got, np.ndarray)
    assert {"dtype": str(got.dtype), "shape": got.shape, "values": got.tolist()} == want
    # the neutral converter agrees on shape and dtype
    neutral = T.join_values(values, space, neutral=True)
    assert (neutral.dtype, tuple(neutral.shape)) == (dtype, want["shape"])


def test_joined_scalar_batch_matches_a_batched_gymnasium_space():
    space = gs.Box(-1.0, 1.0, (), np.float32)
    s = spec(space)
    batch = T.join_values([T.to_value(np.float32(0.5), s), T.to_value(-0.25, s)], s)
    assert gs.Box(-1.0, 1.0, (2,), np.float32).contains(batch)


# ---- metadata


class Color(enum.Enum):
    RED = 3
    ODD = object()


class Size(enum.IntEnum):
    BIG = 2


class Named:
    name = "named"


class ValueRaises:
    @property
    def value(self):
        raise LookupError("value read")


class Floaty:
    def __float__(self):
        return 0.25


class Rekeys:
    """Swaps one key of its dict for another, keeping its size, when read."""

    def __init__(self, d, old, new):
        self.d, self.old, self.new = d, old, new

    @property
    def value(self):
        self.d.pop(self.old, None)
        self.d[self.new] = 0
        return 1


class Grows:
    def __init__(self, d):
        self.d = d

    @property
    def value(self):
        self.d["more"] = 1
        return 1


def _rekeyed(before, old, new, at):
    d = {}
    for k in before:
        d[k] = Rekeys(d, old, new) if k == at else before[k]
    return d


def _grown():
    d = {"a": 1}
    d["g"] = Grows(d)
    return d


META_CASES = [
    ("sorted keys", lambda: {"b": 1, "a": 2, "é": 3, "Z": 4, "😀": 5}),
    ("nested", lambda: {"a": {"z": [1, (2, "x")], "y": {"k": None}}, "b": b"\x00\xff"}),
    ("numbers", lambda: {"nan": float("nan"), "inf": -float("inf"), "big": 2**63, "min": -(2**63)}),
    ("huge int", lambda: {"huge": 10**400}),
    ("numpy scalars", lambda: {"i": np.int8(-3), "u": np.uint64(2**64 - 1), "f": np.float16(0.5)}),
    ("numpy bools", lambda: {"b": np.bool_(False), "arr": np.array([True, False])}),
    ("numpy arrays", lambda: {"a": np.array([[1, 2], [3, 4]]), "z": np.array(1.5)}),
    ("numpy texts", lambda: {"s": np.str_("s"), "b": np.bytes_(b"b"), "u": np.array(["x"])}),
    ("objects with numbers", lambda: {"d": decimal.Decimal("1.5"), "q": fractions.Fraction(1, 4)}),
    ("float protocol", lambda: {"f": Floaty()}),
    ("enums", lambda: {"r": Color.RED, "o": Color.ODD, "s": Size.BIG}),
    ("name attribute", lambda: {"n": Named(), "p": pathlib.PurePosixPath("/x/y")}),
    ("set", lambda: {"s": {1}}),
    ("bytearray", lambda: {"b": bytearray(b"x")}),
    ("complex", lambda: {"c": 1j}),
    ("datetime", lambda: {"t": datetime.datetime(2020, 1, 1)}),
    ("raising value", lambda: {"v": ValueRaises()}),
    ("int key", lambda: {1: "x"}),
    ("named tuple", lambda: collections.namedtuple("P", "x y")(1, (2, 3))),
    ("ordered dict", lambda: collections.OrderedDict([("b", 1), ("a", 2)])),
    ("not a dict", lambda: [("a", 1)]),
    ("None", lambda: None),
    ("keys swapped before the end", lambda: _rekeyed({"a": 1, "m": 0, "z": 2}, "z", "new", "m")),
    ("keys swapped behind", lambda: _rekeyed({"a": 1, "m": 0, "z": 2}, "a", "new", "m")),
    ("dict grows", _grown),
]


@pytest.mark.parametrize("make", [c[1] for c in META_CASES], ids=[c[0] for c in META_CASES])
def test_metadata_against_reference(make):
    want = outcome(lambda: meta_map(make()))
    got = outcome(lambda: T.meta_roundtrip(make()))
    if isinstance(want, dict):
        assert isinstance(got, dict)
        assert list(got) == list(want)
        assert repr(got) == repr(want)  # NaN and the int/float distinction included
    else:
        assert got == want
