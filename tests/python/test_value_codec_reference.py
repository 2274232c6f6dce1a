"""The value and metadata codecs against their reference, over tables of what environments
really hand over."""

import decimal
import fractions

import gymnasium.spaces as gs
import numpy as np
import pytest

import tovrel._tovrel as m
from tovrel._tovrel import _testing as T
from value_codec_reference import (
    Refused,
    joined_box_batch,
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
]


def _is_overflow_error(got, want):
    # Values that NumPy itself refuses while casting (an object beyond the
    # target) come as its own OverflowError; the reference words them as the
    # range refusal.
    return isinstance(got, Refused) and got.args[0] is OverflowError and isinstance(want, Refused)


@pytest.mark.parametrize("target", ["uint8", "int16", "int64", "uint64"])
@pytest.mark.parametrize("arr,elements", INTEGER_SOURCES, ids=lambda x: str(getattr(x, "dtype", "")))
def test_numpy_backend_integer_targets_neither_wrap_nor_truncate(arr, elements, target):
    want = numpy_integer_elements(elements, target, arr.dtype.kind)
    space = spec(gs.Box(0, 1, (2,), np.dtype(target)))
    got = outcome(lambda: T.to_value(arr, space).to_py().tolist())
    if _is_overflow_error(got, want):
        return
    assert got == want, (arr, target)


def test_numpy_backend_integer_targets_from_object_arrays_keep_whole_values():
    space = spec(gs.Box(-5, 5, (3,), np.int64))
    arr = np.array([2.0, True, decimal.Decimal(-3)], dtype=object)
    assert T.to_value(arr, space).to_py().tolist() == [2, 1, -3]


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
