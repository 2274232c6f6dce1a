"""Gymnasium spaces to specifications and back."""
import math
import string
import sys

import numpy as np
import pytest
from gymnasium import spaces as gs

import tovrel._tovrel as m

ALL_DTYPES = ["bool", "uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32", "int64", "float16", "float32", "float64"]


def spec_of(space):
    return m.space_spec_from_gym_space(space)


def assert_same_space(a, b):
    assert type(a) is type(b)
    assert a == b, (a, b)


# ---------------------------------------------------------------- round trips

ROUND_TRIP = [
    gs.Discrete(5),
    gs.Discrete(5, start=-2),
    gs.MultiBinary(4),
    gs.MultiBinary([2, 3]),
    gs.MultiDiscrete([3, 4]),
    gs.MultiDiscrete([[2, 3], [4, 5]]),
    gs.Text(max_length=8, min_length=2, charset="xyz"),
    gs.Box(-1.0, 1.0, (3,), np.float32),
    gs.Box(np.array([0.0, -np.inf]), np.array([1.0, np.inf]), dtype=np.float64),
    gs.Box(0, 255, (84, 84, 3), np.uint8),
    gs.Box(np.array([0, 1], dtype=np.int32), np.array([5, 5], dtype=np.int32), dtype=np.int32),
    gs.Dict({"b": gs.Discrete(3), "a": gs.Box(-1, 1, (2,))}),
    gs.Tuple((gs.Discrete(2), gs.MultiBinary(3))),
    gs.Dict(
        {
            "obs": gs.Tuple((gs.Box(0, 1, (2, 2)), gs.Dict({"k": gs.MultiDiscrete([2, 2])}))),
            "txt": gs.Text(5, charset="ab"),
        }
    ),
]


@pytest.mark.parametrize("space", ROUND_TRIP, ids=lambda s: type(s).__name__ + str(getattr(s, "shape", "")))
def test_round_trip(space):
    spec = spec_of(space)
    back = spec.to_gym_space()
    assert_same_space(back, space)
    # and the specification is stable through the round trip
    assert spec_of(back)._to_dict() == spec._to_dict()


@pytest.mark.parametrize("dtype", ALL_DTYPES)
def test_box_every_dtype_scalar_and_array_bounds(dtype):
    info = np.finfo(dtype) if np.dtype(dtype).kind == "f" else None
    if dtype == "bool":
        low, high = 0, 1
        arr_low, arr_high = np.array([False, False]), np.array([True, False])
    elif info is not None:
        low, high = -2.5, 2.5
        arr_low, arr_high = np.array([-1.0, 0.0], dtype=dtype), np.array([1.0, 3.0], dtype=dtype)
    else:
        lo, hi = np.iinfo(dtype).min, np.iinfo(dtype).max
        low, high = lo, hi
        arr_low, arr_high = np.array([lo, 0], dtype=dtype), np.array([hi, 1], dtype=dtype)
    scalar = gs.Box(low, high, (2, 3), dtype=dtype)
    spec = spec_of(scalar)
    assert spec.kind == "box" and spec.dtype == dtype and spec.shape == [2, 3]
    kind = spec._details()["bounds_kind"]
    assert kind == ("uniform" if info is not None else "typed_uniform")
    assert_same_space(spec.to_gym_space(), scalar)

    array = gs.Box(arr_low, arr_high, dtype=dtype)
    spec = spec_of(array)
    assert spec._details()["bounds_kind"] == ("elementwise" if info is not None else "typed_elementwise")
    assert_same_space(spec.to_gym_space(), array)


def test_box_bounds_classification():
    d = spec_of(gs.Box(-1.0, 1.0, (3,), np.float32))._details()
    assert d == {"bounds_kind": "uniform", "low": -1.0, "high": 1.0}
    assert spec_of(gs.Box(-np.inf, np.inf, (2,)))._details() == {"bounds_kind": "unbounded"}
    d = spec_of(gs.Box(-np.inf, 1.0, (2,)))._details()
    assert d["bounds_kind"] == "uniform" and d["low"] == -math.inf and d["high"] == 1.0
    d = spec_of(gs.Box(np.array([0.0, -np.inf]), np.array([1.0, np.inf]), dtype=np.float64))._details()
    assert d == {"bounds_kind": "elementwise", "low": [0.0, -math.inf], "high": [1.0, math.inf]}
    d = spec_of(gs.Box(np.array([0.0, -0.0]), np.array([1.0, 1.0]), dtype=np.float64))._details()
    assert d["bounds_kind"] == "elementwise"
    assert spec_of(gs.Box(0.0, 1.0, (0,), np.float32))._details() == {"bounds_kind": "unbounded"}
    d = spec_of(gs.Box(0, 255, (84, 84, 3), np.uint8))._details()
    assert d == {"bounds_kind": "typed_uniform", "low": [0], "high": [255]}
    big = 2**62 + 1
    d = spec_of(gs.Box(-big, big, (2,), np.int64))._details()
    assert d == {"bounds_kind": "typed_uniform", "low": [-big], "high": [big]}
    d = spec_of(gs.Box(0, np.iinfo(np.uint64).max, (1,), np.uint64))._details()
    assert d["high"] == [2**64 - 1]
    d = spec_of(gs.Box(np.array([0, 1], np.int32), np.array([5, 5], np.int32), dtype=np.int32))._details()
    assert d == {"bounds_kind": "typed_elementwise", "low": [0, 1], "high": [5, 5]}
    d = spec_of(gs.Box(0, 1, (2,), bool))._details()
    assert d == {"bounds_kind": "typed_uniform", "low": [False], "high": [True]}


def test_make_box_arrays():
    box = spec_of(gs.Box(0.0, 1.0, (2,), np.float32)).to_gym_space()
    assert box.low.dtype == np.float32 and box.low.tolist() == [0.0, 0.0] and box.high.tolist() == [1.0, 1.0]
    unbounded = m.box_space_spec(-math.inf, math.inf, [2]).to_gym_space()
    assert np.all(np.isneginf(unbounded.low)) and np.all(np.isposinf(unbounded.high))


def test_discrete_details_and_start():
    assert spec_of(gs.Discrete(5))._details() == {"n": 5, "start": 0}
    spec = spec_of(gs.Discrete(5, start=-2))
    assert spec._details() == {"n": 5, "start": -2} and spec.dtype == "int64" and spec.shape == []
    assert spec.to_gym_space().start == -2


def test_multibinary_and_multidiscrete_shapes():
    assert spec_of(gs.MultiBinary(4))._to_dict() == {"kind": "multi_binary", "shape": [4], "dtype": "uint8", "details": {"size": 4}}
    assert spec_of(gs.MultiBinary([2, 3]))._details() == {"dims": [2, 3]}
    s = spec_of(gs.MultiDiscrete([3, 4]))
    assert s.shape == [2] and s._details() == {"nvec": [3, 4]}
    s = spec_of(gs.MultiDiscrete([[2, 3], [4, 5]]))
    assert s.shape == [2, 2] and s._details() == {"nvec": [[2, 3], [4, 5]]}
    back = s.to_gym_space()
    assert back.nvec.shape == (2, 2) and back.nvec.tolist() == [[2, 3], [4, 5]]


class _FakeMultiDiscrete(gs.MultiDiscrete):
    def __init__(self, nvec):
        self.nvec = nvec


def test_multidiscrete_ragged_rows_are_refused():
    with pytest.raises(ValueError) as e:
        spec_of(_FakeMultiDiscrete([[2, 3], [4]]))
    assert str(e.value) == "MultiDiscrete: matrix rows must be rectangular: row 1 has 1 columns, expected 2"


def test_multidiscrete_with_start_is_refused():
    with pytest.raises(ValueError, match=r"\bstart\b"):
        spec_of(gs.MultiDiscrete([3, 4], start=[1, 0]))
    # an all-zero start converts
    assert spec_of(gs.MultiDiscrete([3, 4], start=[0, 0])).shape == [2]


def test_text_charsets():
    default = spec_of(gs.Text(10))
    assert default._details() == {"min_length": 1, "max_length": 10, "charset": ""}
    # the empty charset comes back as the 100 printable characters
    back = default.to_gym_space()
    assert set(back.character_set) == set(string.printable)
    shuffled = "".join(reversed(string.ascii_letters + string.digits))
    assert spec_of(gs.Text(4, charset=shuffled))._details()["charset"] == ""
    assert len(spec_of(gs.Text(4, charset=string.ascii_letters + string.digits + "_"))._details()["charset"]) == 63


def fake_text(**attrs):
    """A Text whose only readable attributes are the given ones."""

    class FakeText(gs.Text):
        def __init__(self):
            pass

        def __getattribute__(self, name):
            if name in ("characters", "character_list", "character_set", "charset", "min_length", "max_length"):
                if name in attrs:
                    return attrs[name]
                raise AttributeError(name)
            return object.__getattribute__(self, name)

    return FakeText()


@pytest.mark.parametrize(
    "attrs,expected",
    [
        ({"character_set": frozenset("cab")}, "abc"),
        ({"character_list": ("c", "a", "b")}, "cab"),
        ({"characters": "zy", "character_list": ("c",), "character_set": {"d"}}, "zy"),
        ({"charset": None}, ""),
        ({"charset": "qq"}, "qq"),
        ({}, ""),
    ],
)
def test_text_charset_attributes(attrs, expected):
    details = spec_of(fake_text(max_length=5, **attrs))._details()
    assert details == {"min_length": 1, "max_length": 5, "charset": expected}


def test_text_charset_item_must_be_text():
    with pytest.raises(TypeError):
        spec_of(fake_text(max_length=5, character_list=("a", 1)))


def test_dict_keys_sorted_and_duplicate_texts():
    spec = spec_of(gs.Dict({"b": gs.Discrete(2), "a": gs.Discrete(3)}))
    assert list(spec._details()["spaces"]) == ["a", "b"]

    class D(gs.Dict):
        def __init__(self, spaces):
            self.spaces = spaces

    spec = spec_of(D({1: gs.Discrete(2), "1": gs.Discrete(7)}))
    assert list(spec._details()["spaces"]) == ["1"]
    assert spec._details()["spaces"]["1"]._details()["n"] == 7


def test_tuple_with_list_spaces_refused():
    class T(gs.Tuple):
        def __init__(self, spaces):
            self.spaces = spaces

    with pytest.raises(TypeError) as e:
        spec_of(T([gs.Discrete(2)]))
    assert str(e.value) == "'list' object is not an instance of 'tuple'"


def test_self_containing_dict_is_refused():
    class D(gs.Dict):
        def __init__(self):
            self.spaces = {"me": self}

    with pytest.raises((ValueError, RecursionError)):
        spec_of(D())


def test_unsupported_and_missing_specs():
    class Sequence:
        pass

    with pytest.raises(TypeError) as e:
        spec_of(Sequence())
    assert str(e.value) == "Unsupported space type: Sequence"
    with pytest.raises(TypeError, match="Unsupported space type: Graph"):
        spec_of(gs.Graph(node_space=gs.Discrete(2), edge_space=None))


def test_spec_objects_convert_without_gymnasium(monkeypatch):
    spec = m.discrete_space_spec(3)
    monkeypatch.setitem(sys.modules, "gymnasium", None)
    monkeypatch.setitem(sys.modules, "gym", None)
    assert spec_of(spec)._details() == {"n": 3, "start": 0}
    assert spec_of(spec.to_space())._details() == {"n": 3, "start": 0}
    with pytest.raises(ImportError):
        spec_of(object())


def test_make_space_errors():
    with pytest.raises(TypeError):
        m.SpaceSpec()


def test_deeply_nested_spaces_convert_level_by_level():
    # Each level is checked as it is built; a failure deep down reads as it does alone.
    depth = 400
    space, spec = gs.Discrete(3), m.discrete_space_spec(3)
    for i in range(depth):
        if i % 2:
            space = gs.Tuple((gs.Box(-1, 1, (2,)), space))
            spec = m.tuple_space_spec([m.box_space_spec(-1, 1, [2]), spec])
        else:
            space = gs.Dict({"z": space, "a": gs.Discrete(2)})
            spec = m.dict_space_spec({"z": spec, "a": m.discrete_space_spec(2)})
    assert repr(spec_of(space)) == repr(spec)
    assert repr(spec_of(spec.to_gym_space())) == repr(spec)

    for inner in (gs.Dict({"": gs.Discrete(2)}), gs.Tuple((gs.Discrete(2), gs.Box(0.0, 1.0, (), np.float32)))):
        with pytest.raises(ValueError) as alone:
            spec_of(inner)
        bad = inner
        for i in range(depth):
            bad = gs.Tuple((gs.Discrete(2), bad)) if i % 2 else gs.Dict({"a": gs.Discrete(2), "b": bad})
        with pytest.raises(ValueError) as deep:
            spec_of(bad)
        assert str(deep.value) == str(alone.value)
