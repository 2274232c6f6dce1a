"""The metadata codec: Python dicts to metadata maps and back."""
import collections
import enum

import numpy as np
import pytest

from tovrel._tovrel import _testing as T

UNSUPPORTED = (
    "value of type '{}' is not supported in Tovrel metadata; pass the dict through "
    "tovrel.sanitize_metadata(...) to stringify unsupported values"
)


class Color(enum.Enum):
    RED = 3
    ODD = object()


class Kind(str, enum.Enum):
    A = "alpha"


Pair = collections.namedtuple("Pair", "x y")


def test_nested_round_trip_with_sorted_keys():
    value = {
        "b": 1,
        "a": {"z": [1, 2.5, "x", None, True, b"\x00\xff"], "y": {"deep": [[{"k": -3}]]}},
        "flag": True,
        "none": None,
        "text": "héllo",
    }
    out = T.meta_roundtrip(value)
    assert out == value
    assert list(out) == ["a", "b", "flag", "none", "text"] and list(out["a"]) == ["y", "z"]
    assert out["flag"] is True and out["a"]["z"][4] is True and isinstance(out["b"], int)


@pytest.mark.parametrize(
    "value,expected",
    [
        (np.int64(5), 5),
        (np.float32(0.5), 0.5),
        (np.bool_(True), True),
        (np.array([[1, 2], [3, 4]]), [[1, 2], [3, 4]]),
        ((1, "a"), [1, "a"]),
        (2**64, 2.0**64),
        (-(2**63), -(2**63)),
        (2**63, 2.0**63),  # beyond the signed 64-bit range: a float
        (-(2**63) - 1, -(2.0**63)),
        (np.uint64(2**64 - 1), 2.0**64),
        (np.array(1.5), 1.5),
        (np.str_("s"), "s"),
        (float("inf"), float("inf")),
        ([{"k": (None, b"q")}], [{"k": [None, b"q"]}]),
        (Color.RED, 3),
        (Color.ODD, "ODD"),
        (Kind.A, "alpha"),
        (Pair(1, 2), {"x": 1, "y": 2}),
    ],
)
def test_value_rules(value, expected):
    out = T.meta_roundtrip({"v": value})["v"]
    assert out == expected and type(out) is type(expected)


@pytest.mark.parametrize("value,name", [(10**400, "int"), ({1, 2}, "set"), (bytearray(b"x"), "bytearray"), (object(), "object")])
def test_unsupported_values(value, name):
    with pytest.raises(TypeError) as e:
        T.meta_roundtrip({"v": value})
    assert str(e.value) == UNSUPPORTED.format(name)


class HasValue:
    def __init__(self, value, name=None):
        self.value = value
        if name is not None:
            self.name = name


class NameOnly:
    name = "just a name"


class ValueRaises:
    @property
    def value(self):
        raise LookupError("no value here")


@pytest.mark.parametrize(
    "value, expected",
    [
        (HasValue(7), 7),  # any object with a value, not only enumeration members
        (HasValue((1, 2)), [1, 2]),
        (HasValue(object(), "fallback"), "fallback"),  # its value is not representable: its name
        (NameOnly(), "just a name"),
    ],
)
def test_value_and_name_attributes(value, expected):
    assert T.meta_roundtrip({"v": value})["v"] == expected


# A user's type that shares the name of the builtin a refusal expects.
NamedStr = type("str", (), {})


@pytest.mark.parametrize(
    "value, exc, text",
    [
        (HasValue(object(), 5), TypeError, UNSUPPORTED.format("HasValue")),  # a name that is no str is passed over
        (ValueRaises(), LookupError, "no value here"),  # an error reading the attribute is the result
        ({2: "x"}, TypeError, "'int' object is not an instance of 'str'"),  # keys of nested maps too
        # A key type that shares str's name is named with its module.
        ({NamedStr(): "x"}, TypeError, f"'{__name__}.str' object is not an instance of 'str'"),
        (1j, TypeError, UNSUPPORTED.format("complex")),
    ],
)
def test_value_refusals(value, exc, text):
    with pytest.raises(exc) as e:
        T.meta_roundtrip({"v": value})
    assert str(e.value) == text


def test_top_level_and_key_errors():
    with pytest.raises(TypeError, match=r"^'int' object is not an instance of 'str'$"):
        T.meta_roundtrip({1: "x"})
    with pytest.raises(TypeError, match=r"^'list' object is not an instance of 'dict'$"):
        T.meta_roundtrip([("a", 1)])
    with pytest.raises(TypeError, match=r"^'None' is not an instance of 'dict'$"):
        T.meta_roundtrip(None)
    assert T.meta_roundtrip(Pair(1, [2])) == {"x": 1, "y": [2]}


def test_dict_changed_during_conversion_fails_cleanly():
    d = {"a": 0}

    class Grower:
        def item(self):
            d["new"] = 1
            return 1

    d["g"] = Grower()
    with pytest.raises(RuntimeError):
        T.meta_roundtrip(d)


def test_self_referencing_list_fails():
    x = []
    x.append(x)
    with pytest.raises(RecursionError):
        T.meta_roundtrip({"x": x})
