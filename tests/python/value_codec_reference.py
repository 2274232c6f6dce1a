"""The value and metadata codecs as they are meant to behave, written apart from the extension:
each function returns the expected Python result, or `Refused(type, text)` for a refusal."""

import math

import numpy as np

INT_RANGES = {
    "uint8": (0, 2**8 - 1),
    "uint16": (0, 2**16 - 1),
    "uint32": (0, 2**32 - 1),
    "uint64": (0, 2**64 - 1),
    "int8": (-(2**7), 2**7 - 1),
    "int16": (-(2**15), 2**15 - 1),
    "int32": (-(2**31), 2**31 - 1),
    "int64": (-(2**63), 2**63 - 1),
}

UNSUPPORTED = (
    "value of type '{}' is not supported in Tovrel metadata; pass the dict through "
    "tovrel.sanitize_metadata(...) to stringify unsupported values"
)


class Refused(Exception):
    def __eq__(self, other):
        return isinstance(other, Refused) and self.args[0] is other.args[0] and self.args[1] == other.args[1]

    __hash__ = None


def _not_integral(target):
    return Refused(ValueError, f"float value supplied for integer dtype {target} is not integral")


def _out_of_range(target):
    return Refused(ValueError, f"value supplied for integer dtype {target} is not representable in its range")


def numpy_integer_elements(elements, target, kind):
    """The element values that the NumPy backend takes for an integer target from an array
    of dtype kind `kind` whose elements are `elements` (the exact numbers the array holds:
    ints, floats, other number objects, or for dates and durations their counts of units).
    Nothing is wrapped around or cut: a fraction is refused as not integral in a float array
    and as not representable in an object array, a value outside the target's range as not
    representable. A one-field record array is read as its field."""
    lo, hi = INT_RANGES[target]
    out = []
    for x in elements:
        if isinstance(x, float) and kind == "f":
            if not math.isfinite(x) or x != math.floor(x):
                return _not_integral(target)
            x = int(x)
        elif x != int(x):
            return _out_of_range(target)
        x = int(x)
        if not lo <= x <= hi:
            return _out_of_range(target)
        out.append(x)
    return out


def joined_box_batch(lane_values, shape, dtype):
    """The NumPy batch that the backend join gives for Box lanes: the space's dtype and the
    shape [lanes] + the space's shape, whatever the lane count, with every value kept."""
    return {
        "dtype": dtype,
        "shape": (len(lane_values), *shape),
        "values": [np.asarray(v, dtype=dtype).tolist() for v in lane_values],
    }


def meta_value(obj):
    """The metadata form of one value, as it comes back to Python."""
    if hasattr(obj, "_asdict"):
        obj = obj._asdict()
    elif hasattr(obj, "tolist"):
        obj = obj.tolist()
    elif hasattr(obj, "item"):
        obj = obj.item()
    if obj is None or isinstance(obj, bytes):
        return obj
    if isinstance(obj, dict):
        return meta_map(obj)
    if isinstance(obj, (list, tuple)):
        return [meta_value(x) for x in obj]
    if isinstance(obj, (bool, np.bool_)):
        return bool(obj)
    if isinstance(obj, int) and -(2**63) <= obj < 2**63:
        return int(obj)
    # The interpreter's float() also parses texts: the number rule reads numbers only.
    if not isinstance(obj, (str, bytearray)):
        try:
            return float(obj)
        except (TypeError, ValueError, OverflowError):
            pass
    if isinstance(obj, str):
        return str(obj)
    value = getattr(obj, "value", obj)
    if value is not obj:
        try:
            return meta_value(value)
        except Refused:
            pass
    name = getattr(obj, "name", obj)
    if name is not obj and isinstance(name, str):
        return str(name)
    raise Refused(TypeError, UNSUPPORTED.format(type(obj).__name__))


def meta_map(obj):
    """The metadata map of a dict, back in Python: keys sorted byte-wise (as UTF-8). A dict
    whose size or keys change while its values convert is refused."""
    if hasattr(obj, "_asdict"):
        obj = obj._asdict()
    elif hasattr(obj, "tolist"):
        obj = obj.tolist()
    elif hasattr(obj, "item"):
        obj = obj.item()
    if not isinstance(obj, dict):
        if obj is None:
            raise Refused(TypeError, "'None' is not an instance of 'dict'")
        raise Refused(TypeError, f"'{type(obj).__name__}' object is not an instance of 'dict'")
    items = list(obj.items())
    out = {}
    for k, v in items:
        if not isinstance(k, str):
            raise Refused(TypeError, f"'{type(k).__name__}' object is not an instance of 'str'")
        out[str(k)] = meta_value(v)
        if len(obj) != len(items):
            raise Refused(RuntimeError, "dictionary changed size during iteration")
    if any(k not in obj for k, _ in items):
        raise Refused(RuntimeError, "dictionary keys changed during iteration")
    return {k: out[k] for k in sorted(out, key=lambda k: k.encode())}
