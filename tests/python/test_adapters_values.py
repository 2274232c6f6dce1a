"""The adapter value codec: Python objects to the adapters' value tree and back."""

import array
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import tovrel._tovrel as m
from tovrel._tovrel import _testing as T

UNSUPPORTED = "unsupported adapter value type; expected Tensor, str, bytes, number, list, tuple, or dict"


class Text(str):
    pass


class Number(int):
    pass


@pytest.mark.parametrize(
    "value,expected",
    [
        (True, 1.0),
        (False, 0.0),
        (3, 3.0),
        (Number(4), 4.0),
        (2.5, 2.5),
        ("a", "a"),
        (Text("é"), "é"),
        (b"\x00\x01", b"\x00\x01"),
        ((1, "a"), [1.0, "a"]),
        ([[], {}], [[], {}]),
        ({"b": 1, "a": [True]}, {"a": [1.0], "b": 1.0}),
    ],
)
def test_roundtrip_table(value, expected):
    out = T.adapter_value_roundtrip(value)
    assert out == expected
    assert type(out) is type(expected)


def test_numbers_always_come_back_as_float_and_maps_in_key_order():
    out = T.adapter_value_roundtrip({"b": True, "a": (1, "a"), "é": 1, "z": 0})
    assert list(out) == ["a", "b", "z", "é"]  # byte order of the UTF-8 keys
    assert out["b"] == 1.0 and type(out["b"]) is float
    assert out["a"] == [1.0, "a"]


def test_tensor_keeps_its_storage():
    source = np.arange(12, dtype=np.int16).reshape(3, 4)
    tensor = m.Tensor(source, [3, 4], "int16")
    out = T.adapter_value_roundtrip(tensor)
    assert isinstance(out, m.Tensor) and out is not tensor
    assert np.shares_memory(np.asarray(out), np.asarray(tensor))
    np.testing.assert_array_equal(np.asarray(out), source)


@pytest.mark.parametrize(
    "array_like,dtype,shape",
    [
        (np.arange(6, dtype=np.float32).reshape(2, 3), "float32", [2, 3]),
        (
            np.arange(24, dtype=np.uint8).reshape(2, 3, 4)[:, ::2, ::-1],
            "uint8",
            [2, 2, 4],
        ),  # strided
        (np.array([True, False]), "bool", [2]),
        (np.int64(7), "int64", []),
        (np.zeros((0, 3), np.float64), "float64", [0, 3]),
        (memoryview(np.arange(4, dtype=np.int32)), "int32", [4]),
        (array.array("H", [1, 2]), "uint16", [2]),
        (bytearray(b"ab"), "uint8", [2]),
    ],
)
def test_arrays_are_read_through_the_buffer_protocol(array_like, dtype, shape):
    out = T.adapter_value_roundtrip(array_like)
    assert isinstance(out, m.Tensor)
    assert out.dtype == dtype and list(out.shape) == shape
    np.testing.assert_array_equal(
        np.asarray(out), np.asarray(array_like).reshape(shape)
    )


def test_an_array_is_copied_once():
    source = np.arange(4, dtype=np.float64)
    out = T.adapter_value_roundtrip(source)
    source[0] = 99.0
    assert np.asarray(out)[0] == 0.0


@pytest.mark.parametrize(
    "value",
    [
        None,
        object(),
        {1, 2},
        np.arange(3, dtype=np.complex64),
        np.arange(3, dtype=">f4"),
        np.array(["a"]),
    ],
)
def test_unsupported_values(value):
    with pytest.raises(TypeError) as e:
        T.adapter_value_roundtrip(value)
    assert str(e.value) == UNSUPPORTED


class OddList(list):
    def __iter__(self):
        raise AssertionError("a list is read through its items, not its __iter__")


class OddTuple(tuple):
    def __iter__(self):
        raise AssertionError("a tuple is read through its items, not its __iter__")


def test_sequence_subclasses_are_read_through_their_items():
    assert T.adapter_value_roundtrip(OddList([1, "a"])) == [1.0, "a"]
    assert T.adapter_value_roundtrip(OddTuple((1, [OddList([2])]))) == [1.0, [[2.0]]]


def test_first_failure_inside_a_container_is_raised():
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'str'$"):
        T.adapter_value_roundtrip({"a": 1, 2: 3})
    with pytest.raises(TypeError, match=f"^{UNSUPPORTED}$"):
        T.adapter_value_roundtrip([1, [2, None]])
    with pytest.raises(OverflowError):
        T.adapter_value_roundtrip(10**400)


def test_deep_nesting_raises_recursion_error():
    value = []
    for _ in range(sys.getrecursionlimit() + 100):
        value = [value]
    with pytest.raises(RecursionError):
        T.adapter_value_roundtrip(value)


DEEP = """
import sys
sys.path.insert(0, sys.argv[2])
import test_adapters_plan as tp
from tovrel._tovrel import _testing as T

sys.setrecursionlimit(10**6)
plan = tp.resolve({"image": tp.IMAGE, "state": tp.STATE})
value = 0.0
for _ in range(50000):
    value = {"k": value} if sys.argv[1] == "dict" else [value]
call = {
    "list": lambda: T.adapter_value_roundtrip(value),
    "dict": lambda: T.adapter_value_roundtrip(value),
    "transform_action": lambda: plan.transform_action(value),
    "transform_obs": lambda: plan.transform_obs({**tp.observation(), "state": value}),
}[sys.argv[1]]
try:
    call()
except RecursionError as e:
    print(e)
"""


@pytest.mark.parametrize("case", ["list", "dict", "transform_action", "transform_obs"])
def test_deep_nesting_under_a_raised_recursion_limit(case):
    """A program that raises the interpreter's recursion limit (a model returning
    a deeply nested action, say) gets a RecursionError, not a native stack overflow."""
    here = str(Path(__file__).parent)
    proc = subprocess.run(
        [sys.executable, "-c", DEEP, case, here], capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, proc.stderr
    assert (
        proc.stdout.strip()
        == "maximum nesting depth of 1000 exceeded while decoding an adapter value"
    )
