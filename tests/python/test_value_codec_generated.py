"""The space conversion and the value codec over generated Gymnasium spaces and values,
checked against Gymnasium itself, against the references in spaces_reference.py and
value_codec_reference.py, and against the leaf bytes the wire carries (little-endian
elements in the space's dtype, as test_wire_bytes_reference.py encodes them); the NumPy and
the native backend are checked against each other.

The cases are drawn by Hypothesis, derandomized and bounded, so a run of the suite draws
the same few hundred cases every time. A longer hunt draws fresh cases with
CODEC_PROPERTY_EXAMPLES=<count per property>."""

import math
import os
import tempfile
import warnings
from collections import OrderedDict

import gymnasium.spaces as gs
import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, assume, example, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from hypothesis.configuration import set_hypothesis_home_dir  # noqa: E402

import test_spaces_reference as cases  # noqa: E402
import tovrel._tovrel as m  # noqa: E402
from spaces_reference import Refused as NotBuilt  # noqa: E402
from spaces_reference import conform, spec_from_gym  # noqa: E402
from tovrel._tovrel import _testing as T  # noqa: E402
from value_codec_reference import Refused, meta_map  # noqa: E402

# What Hypothesis writes of a failure goes outside the tree.
set_hypothesis_home_dir(os.path.join(tempfile.gettempdir(), "tovrel-hypothesis"))
HUNT = int(os.environ.get("CODEC_PROPERTY_EXAMPLES", "0"))
PROPERTY = settings(
    max_examples=HUNT or 60,
    derandomize=not HUNT,
    database=None,
    deadline=None,
    suppress_health_check=list(HealthCheck),
)

DTYPES = ["bool", "uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32", "int64",
          "float16", "float32", "float64"]
INF = math.inf


# ---------------------------------------------------------------- spaces


def _float_edges(dtype):
    info = np.finfo(dtype)
    return [-INF, INF, float(info.min), float(info.max), float(info.tiny), -float(info.tiny), 0.0, -0.0,
            1.5, -2.25, 1e-3, 1000.0]


def _int_edges(dtype):
    info = np.iinfo(dtype)
    lo, hi = int(info.min), int(info.max)
    return [lo, hi, lo + 1, hi - 1, 0, 1, min(hi, 255), max(lo, -128)]


@st.composite
def box_bound(draw, dtype, shape):
    """A pair of bounds that Gymnasium accepts for `dtype`: scalars or per-element arrays."""
    kind = np.dtype(dtype).kind
    if kind == "f":
        info = np.finfo(dtype)
        one = st.sampled_from(_float_edges(dtype)) | st.floats(
            float(info.min), float(info.max), width=info.bits)
    elif kind == "b":
        one = st.integers(0, 1)  # Gymnasium takes no Python bool for a bound
    else:
        info = np.iinfo(dtype)
        one = st.sampled_from(_int_edges(dtype)) | st.integers(int(info.min), int(info.max))

    def pair():
        low, high = sorted((draw(one), draw(one)))
        if kind == "f" and low == high and math.isinf(low):
            return -INF, INF
        return low, high

    if not shape or draw(st.booleans()):
        return pair()
    pairs = [pair() for _ in range(math.prod(shape))]
    low = np.array([p[0] for p in pairs], dtype=dtype).reshape(shape)
    high = np.array([p[1] for p in pairs], dtype=dtype).reshape(shape)
    return low, high


@st.composite
def boxes(draw):
    dtype = draw(st.sampled_from(DTYPES))
    dims = st.integers(1, 4) | st.just(0)  # an empty Box converts alone, and not inside a composite
    shape = tuple(draw(st.lists(dims, min_size=0, max_size=3)))
    low, high = draw(box_bound(dtype, shape))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # Gymnasium's precision warnings
        return gs.Box(low, high, shape, np.dtype(dtype))


@st.composite
def discretes(draw):
    n = draw(st.sampled_from([1, 2, 7, 2**31, 2**62, 2**63 - 1]) | st.integers(1, 2**63 - 1))
    top = 2**63 - 1 - (n - 1)
    start = draw(st.sampled_from([0, -1, 1, -(2**63), top]) | st.integers(-(2**63), top))
    return gs.Discrete(n, start=min(max(start, -(2**63)), top))


@st.composite
def multi_discretes(draw):
    value = st.sampled_from([1, 2, 3, 2**31, 2**40, 2**62]) | st.integers(1, 2**40)
    if draw(st.booleans()):
        nvec = draw(st.lists(value, min_size=1, max_size=4))
    else:
        cols = draw(st.integers(1, 3))
        nvec = draw(st.lists(st.lists(value, min_size=cols, max_size=cols), min_size=1, max_size=3))
    dtype = np.int64
    if max(np.ravel(nvec)) < 2**31 and draw(st.booleans()):
        dtype = draw(st.sampled_from([np.int32, np.uint32]))  # held as int64 all the same
    return gs.MultiDiscrete(np.array(nvec, dtype), dtype=dtype)


@st.composite
def multi_binaries(draw):
    if draw(st.booleans()):
        return gs.MultiBinary(draw(st.integers(1, 9)))
    return gs.MultiBinary(draw(st.lists(st.integers(1, 3), min_size=1, max_size=3)))


# no NUL: Gymnasium samples no string of it
CHARS = "abcXYZ019 _-\t\n\x7fé日\U0001f600\u0301\ufeff"


@st.composite
def texts(draw):
    max_length = draw(st.integers(1, 6))
    min_length = draw(st.integers(1, max_length))
    charset = draw(st.none() | st.text(st.sampled_from(CHARS), min_size=1, max_size=6))
    if charset is None:
        return gs.Text(max_length, min_length=min_length)
    return gs.Text(max_length, min_length=min_length, charset=charset)


LEAVES = st.one_of(boxes(), discretes(), multi_discretes(), multi_binaries(), texts())
KEYS = st.text(st.sampled_from("abzAZ_.[0é日\x00\n\U0001f600"), min_size=1, max_size=3)


def _composites(children):
    return st.one_of(
        st.dictionaries(KEYS, children, max_size=4).map(gs.Dict),
        st.lists(st.tuples(KEYS, children), max_size=4).map(lambda items: gs.Dict(OrderedDict(items))),
        st.lists(children, max_size=3).map(lambda items: gs.Tuple(tuple(items))),
    )


SPACES = st.recursive(LEAVES, _composites, max_leaves=8)
# Keys that are not texts convert by their str(), the later of two equal texts winning.
ANY_KEYS = st.one_of(KEYS, st.integers(-2, 12), st.sampled_from([1.5, None, ("a", 1)]))
ANY_KEY_SPACES = st.recursive(
    LEAVES,
    lambda children: st.lists(st.tuples(ANY_KEYS, children), max_size=4).map(lambda items: gs.Dict(OrderedDict(items)))
    | st.lists(children, max_size=3).map(lambda items: gs.Tuple(tuple(items))),
    max_leaves=6,
)


# ---------------------------------------------------------------- expectations


def spec(space):
    """The specification of a space that converts; a space the conversion refuses (a scalar
    or empty Box inside a Dict or Tuple) is no case for the value properties."""
    assume(not isinstance(_outcome_of_reference(space), NotBuilt))
    return m.space_spec_from_gym_space(space)


def _outcome_of_reference(space):
    try:
        return spec_from_gym(space)
    except NotBuilt as e:
        return e


def leaf_form(kind, dtype, shape, value):
    """(dtype, shape, little-endian bytes) of an array-like leaf, as the codec is meant to
    hold it: the space's dtype, MultiBinary elements as 0 or 1 and MultiDiscrete ones as
    int64."""
    arr = np.asarray(value)
    if kind == "multi_binary":
        arr = (arr != 0).astype(np.uint8)
    data = np.ascontiguousarray(arr, dtype=np.dtype(dtype).newbyteorder("<")).tobytes()
    return (dtype, list(shape), data)


def expected(d, value):
    """The held form of a Gymnasium value for a specification in dictionary form."""
    kind = d["kind"]
    if kind in ("box", "multi_binary", "multi_discrete"):
        return leaf_form(kind, d["dtype"], d["shape"], value)
    if kind == "discrete":
        return int(value)
    if kind == "text":
        return value
    if kind == "dict":
        return {k: expected(c, value[k]) for k, c in d["details"]["spaces"].items()}
    return tuple(expected(c, v) for c, v in zip(d["details"]["spaces"], value))


def held(out, d):
    """The held form of what a converter gave back: arrays and Tensor objects by their
    dtype, shape and bytes, a scalar Box by its space's dtype (its Python type checked)."""
    kind = d["kind"]
    if kind in ("box", "multi_binary", "multi_discrete"):
        if not isinstance(out, (np.ndarray, m.Tensor)):
            want = {"b": bool, "f": float}.get(np.dtype(d["dtype"]).kind, int)
            assert d["shape"] == [] and type(out) is want, (out, d)
            out = np.array(out, dtype=d["dtype"])
        arr = np.asarray(out)
        return (str(arr.dtype), list(arr.shape), np.ascontiguousarray(arr, arr.dtype.newbyteorder("<")).tobytes())
    if kind == "discrete":
        assert type(out) is int
        return out
    if kind == "text":
        assert type(out) is str
        return out
    if kind == "dict":
        assert type(out) is dict and list(out) == list(d["details"]["spaces"])
        return {k: held(out[k], c) for k, c in d["details"]["spaces"].items()}
    assert type(out) is tuple
    return tuple(held(v, c) for v, c in zip(out, d["details"]["spaces"]))


def _held_apart_from_gymnasium(space):
    """Whether the space holds a leaf whose values are kept apart from Gymnasium's reading:
    a MultiDiscrete of another dtype than int64 (held as int64, which Gymnasium does not take
    for a narrower dtype) or a Text of Gymnasium's default characters (held without a
    charset, so any character is in it)."""
    if isinstance(space, gs.Dict):
        return any(map(_held_apart_from_gymnasium, space.spaces.values()))
    if isinstance(space, gs.Tuple):
        return any(map(_held_apart_from_gymnasium, space.spaces))
    if isinstance(space, gs.Text):
        return set(space.characters) == set(cases.ALPHANUMERIC)
    return isinstance(space, gs.MultiDiscrete) and space.dtype != np.int64


def converted(value, s, d, native):
    """The held form of a value converted for the specification `s` (dictionary form `d`)."""
    return held(T.to_value(value, s, native=native).to_py_neutral(), d)


def sampled(space, seed):
    """The specification of a space, its dictionary form, a seeded sample and its held form."""
    s = spec(space)
    d = s._to_dict()
    value = sample_of(space, seed)
    return s, d, value, expected(d, value)


def sample_of(space, seed):
    space.seed(seed)
    return _draw(space)


def _draw(space):
    """Gymnasium's sample, drawn leaf by leaf: a Box whose range NumPy cannot draw from
    (uint64 bounds far apart) gives its low bound instead."""
    if isinstance(space, gs.Dict):
        return {k: _draw(c) for k, c in space.spaces.items()}
    if isinstance(space, gs.Tuple):
        return tuple(_draw(c) for c in space.spaces)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return space.sample()
        except (ValueError, OverflowError):
            if not isinstance(space, gs.Box):
                raise
            return space.low.copy()


def outcome(call, *args, **kwargs):
    try:
        return call(*args, **kwargs)
    except Refused as refused:  # the reference's own
        return refused
    except Exception as e:  # noqa: BLE001 - the refusal is the result
        return Refused(type(e), str(e.args[0]) if e.args else "")


# ---------------------------------------------------------------- properties


@PROPERTY
@given(SPACES | ANY_KEY_SPACES)
def test_generated_spaces_convert_as_the_reference_and_back(space):
    cases.converts_like_reference(space)
    if isinstance(_outcome_of_reference(space), NotBuilt):
        return
    s = spec(space)
    # and back again: a Text without a charset comes back with the printable characters
    # (in Gymnasium's order), so the specification is stable from the second time on
    once = spec(s.to_gym_space())
    twice = spec(once.to_gym_space())
    assert repr(twice._to_dict()) == repr(once._to_dict())


@PROPERTY
@given(SPACES, st.integers(0, 2**32 - 1))
def test_samples_convert_to_their_held_form_with_both_backends(space, seed):
    s, d, value, want = sampled(space, seed)
    for native in (False, True):
        v = T.to_value(value, s, native=native)
        assert held(v.to_py_neutral(), d) == want, native
        back = v.to_py(native=native)
        assert held(back, d) == want, native
        # what comes back converts to the same value again
        assert converted(back, s, d, not native) == want
        assert s.to_space().contains(value)
        if not native and not _held_apart_from_gymnasium(space):
            # Gymnasium takes what the NumPy backend gives as a member of its space
            assert space.contains(back), (back, space)


def _array_variants(arr):
    """The same elements in other forms an environment may hand over."""
    yield "list", arr.tolist()
    yield "Fortran", np.asfortranarray(arr)
    yield "reversed", arr[::-1].copy()[::-1] if arr.ndim else arr
    yield "strided", np.repeat(arr, 2, axis=-1)[..., ::2] if arr.ndim else arr
    ro = arr.copy()
    ro.flags.writeable = False
    yield "read-only", ro
    yield "byte order", arr.astype(arr.dtype.newbyteorder())
    yield "tensor", m.Tensor(np.ascontiguousarray(arr).tobytes(), list(arr.shape), str(arr.dtype))
    yield "objects", arr.astype(object)
    scalars = np.empty(arr.shape, dtype=object)
    for index in np.ndindex(arr.shape):
        scalars[index] = arr[index]  # a NumPy scalar of the array's type
    yield "NumPy scalars", scalars.tolist() if arr.ndim else scalars[()]
    if arr.ndim == 0:
        yield "numpy scalar", arr[()]
        yield "python scalar", arr.item()
    if arr.ndim >= 1:
        yield "tuple rows", tuple(arr.tolist())


@PROPERTY
@given(st.one_of(boxes(), multi_discretes(), multi_binaries()), st.integers(0, 2**32 - 1))
# the extremes of uint64 side by side, which NumPy reads from a list as float64
@example(gs.Box(np.array([0, 2**64 - 1], np.uint64), np.array([0, 2**64 - 1], np.uint64), (2,), np.uint64), 0)
def test_array_forms_of_a_sample_give_the_same_bytes(space, seed):
    s = spec(space)
    d = s._to_dict()
    dtype = d["dtype"]
    base = np.asarray(sample_of(space, seed)).astype(dtype)
    want = expected(d, base)
    for name, value in _array_variants(base):
        for native in (False, True):
            got = outcome(converted, value, s, d, native)
            assert got == want, (name, native, value)


def _path_leaves(d, steps=(), path="$"):
    """(steps, path text, specification) of every leaf, in the order the checks visit
    them; a step is a Dict key or a Tuple index."""
    kind = d["kind"]
    if kind == "dict":
        return [x for k, c in d["details"]["spaces"].items() for x in _path_leaves(c, (*steps, k), f"{path}.{k}")]
    if kind == "tuple":
        return [x for i, c in enumerate(d["details"]["spaces"]) for x in _path_leaves(c, (*steps, i), f"{path}[{i}]")]
    return [(steps, path, d)]


def _leaf_value(value, steps):
    for step in steps:
        value = value[step]
    return value


def _replace(value, steps, new):
    if not steps:
        return new
    head, rest = steps[0], steps[1:]
    if isinstance(value, dict):
        return {**value, head: _replace(value[head], rest, new)}
    out = list(value)
    out[head] = _replace(value[head], rest, new)
    return tuple(out)


@st.composite
def off_values(draw, d, value):
    """A leaf value that the leaf's space may not hold: beyond a bound or range, NaN, too
    long, a character outside the charset."""
    kind = d["kind"]
    det = d["details"]
    if kind == "discrete":
        start, n = det["start"], det["n"]
        pick = draw(st.sampled_from([start - 1, start + n, start, start + n - 1, 0]))
        assume(-(2**63) <= pick < 2**63)
        return pick
    if kind == "multi_discrete":
        arr = np.array(value, np.int64).reshape(-1)
        nvec = np.array(det["nvec"], np.int64).reshape(-1)
        i = draw(st.integers(0, arr.size - 1))
        arr[i] = draw(st.sampled_from([-1, int(nvec[i]), int(nvec[i]) - 1, 0]))
        return arr.reshape(d["shape"])
    if kind == "multi_binary":
        arr = np.array(value, np.uint8).reshape(-1)
        arr[draw(st.integers(0, arr.size - 1))] = draw(st.sampled_from([0, 1]))
        return arr.reshape(d["shape"])
    if kind == "text":
        chars = det["charset"] or cases.ALPHANUMERIC
        return draw(st.text(st.sampled_from(chars + "é#\x00"), max_size=det["max_length"] + 2))
    arr = np.array(value, dtype=d["dtype"]).reshape(-1)
    assume(arr.size)
    i = draw(st.integers(0, arr.size - 1))
    if np.dtype(d["dtype"]).kind == "f":
        arr[i] = draw(st.sampled_from(_float_edges(d["dtype"]) + [math.nan]))
    elif d["dtype"] == "bool":
        arr[i] = draw(st.booleans())
    else:
        arr[i] = draw(st.sampled_from(_int_edges(d["dtype"])))
    return arr.reshape(d["shape"])


@PROPERTY
@given(SPACES, st.integers(0, 2**32 - 1), st.data())
def test_values_off_the_space_are_refused_or_graded_as_the_reference_says(space, seed, data):
    s = spec(space)
    d = s._to_dict()
    leaves = _path_leaves(d)
    assume(leaves)
    value = sample_of(space, seed)
    steps, _, leaf = data.draw(st.sampled_from(leaves))
    bad = data.draw(off_values(leaf, _leaf_value(value, steps)))
    value = _replace(value, steps, bad)
    kind, text = conform(d, cases.native_form(d, value))
    for native in (False, True):
        got = outcome(T.to_value, value, s, native=native)
        if kind == "invalid":
            assert got == Refused(ValueError, text), native
        else:
            assert not isinstance(got, Refused), (got, native)
            assert held(got.to_py_neutral(), d) == expected(d, value)
    contained = s.to_space().contains(value)
    assert contained == (kind == "conforms"), text
    # Gymnasium agrees on membership
    if not _held_apart_from_gymnasium(space):
        assert bool(space.contains(value)) == contained, (text, value)


UNSUPPORTED = st.one_of(
    st.builds(lambda c, stack: gs.Sequence(c, stack=stack), LEAVES, st.booleans()),
    st.builds(lambda n, e: gs.Graph(n, e), boxes().filter(lambda b: b.shape != ()), st.none() | discretes()),
    *([st.lists(LEAVES, min_size=1, max_size=3).map(lambda c: gs.OneOf(tuple(c)))] if hasattr(gs, "OneOf") else []),
)


@PROPERTY
@given(UNSUPPORTED, st.lists(st.sampled_from(["dict", "tuple"]), max_size=3))
def test_unsupported_spaces_are_refused_at_any_depth(space, wrappers):
    name = type(space).__name__
    for w in wrappers:
        space = gs.Dict({"k": space}) if w == "dict" else gs.Tuple((gs.Discrete(2), space))
    with pytest.raises(TypeError) as e:
        m.space_spec_from_gym_space(space)
    assert str(e.value) == f"Unsupported space type: {name}"
    with pytest.raises(TypeError):
        spec_from_gym(space)


@PROPERTY
@given(multi_discretes(), st.data())
def test_multi_discrete_with_a_start_is_refused(space, data):
    nvec = space.nvec
    info = np.iinfo(space.dtype)
    one = st.integers(max(int(info.min), -(2**40)), min(int(info.max), 2**40))
    start = np.array(data.draw(st.lists(one, min_size=nvec.size, max_size=nvec.size)), np.int64).reshape(nvec.shape)
    spaced = gs.MultiDiscrete(nvec, dtype=space.dtype, start=start.astype(space.dtype))
    if not start.any():
        assert m.space_spec_from_gym_space(spaced)._to_dict() == spec(space)._to_dict()
        return
    with pytest.raises(ValueError) as e:
        m.space_spec_from_gym_space(spaced)
    flat = ", ".join(str(x) for x in start.astype(space.dtype).ravel().tolist())
    assert str(e.value) == f"MultiDiscrete with a non-zero start is not supported: start must be all zeros, got [{flat}]"


# ---------------------------------------------------------------- other forms of a value


def _scalar_variants(d, value):
    """Other Python forms of a Discrete or Text value."""
    if d["kind"] == "discrete":
        x = int(value)
        yield x
        yield np.int64(x)
        yield np.array(x)
        if x >= 0:
            yield np.uint64(x)
        if abs(x) < 2**53:
            yield float(x)
            yield np.float64(x)
        if x in (0, 1):
            yield bool(x)
            yield np.bool_(x)
    else:
        yield value
        yield np.str_(value)
        yield type("Label", (str,), {})(value)


def _structure_variants(d, value):
    """A value with its Dicts and Tuples given in other forms: an OrderedDict in another
    key order with a key the space does not name, a list for a tuple; leaves in other forms."""
    kind = d["kind"]
    if kind == "dict":
        spaces = d["details"]["spaces"]
        inner = {k: _structure_variants(c, value[k]) for k, c in spaces.items()}
        return OrderedDict([("zz-extra", object()), *reversed(list(inner.items()))])
    if kind == "tuple":
        return [_structure_variants(c, v) for c, v in zip(d["details"]["spaces"], value)]
    if kind in ("discrete", "text"):
        return list(_scalar_variants(d, value))[-1]
    arr = np.asarray(value)
    return arr.tolist() if arr.ndim else arr[()]


@PROPERTY
@given(SPACES, st.integers(0, 2**32 - 1))
def test_other_forms_of_a_sample_give_the_same_value(space, seed):
    s, d, value, want = sampled(space, seed)
    for native in (False, True):
        got = converted(_structure_variants(d, value), s, d, native)
        assert got == want, native
    for steps, _, leaf in _path_leaves(d):
        if leaf["kind"] not in ("discrete", "text"):
            continue
        for form in _scalar_variants(leaf, _leaf_value(value, steps)):
            for native in (False, True):
                got = converted(_replace(value, steps, form), s, d, native)
                assert got == want, (form, native)


# ---------------------------------------------------------------- batches


def _stack(d, lanes, lists):
    """The batched form of lane values: arrays stacked on a leading axis (or nested lists),
    Discretes as an int64 array (or a list), Texts as a list, Dicts and Tuples leaf by leaf."""
    kind = d["kind"]
    if kind == "dict":
        return {k: _stack(c, [lane[k] for lane in lanes], lists) for k, c in d["details"]["spaces"].items()}
    if kind == "tuple":
        return tuple(_stack(c, [lane[i] for lane in lanes], lists) for i, c in enumerate(d["details"]["spaces"]))
    if kind == "text":
        return list(lanes)
    if kind == "discrete":
        return [int(x) for x in lanes] if lists else np.array([int(x) for x in lanes], np.int64)
    stacked = np.stack([np.asarray(x) for x in lanes])
    return stacked.tolist() if lists else stacked


@PROPERTY
@given(SPACES, st.integers(0, 2**32 - 1), st.integers(1, 4))
def test_batches_split_and_join_as_their_lanes(space, seed, count):
    s = spec(space)
    d = s._to_dict()
    lanes = [sample_of(space, seed + i) for i in range(count)]
    want = [expected(d, lane) for lane in lanes]
    for native in (False, True):
        for lists in (False, True):
            split = T.to_batch(_stack(d, lanes, lists), s, count, native=native)
            assert [held(split.lane(i).to_py_neutral(), d) for i in range(count)] == want, (native, lists)
        singles = [T.to_value(lane, s, native=native) for lane in lanes]
        joined = T.join_values(singles, s, native=native)
        again = T.to_batch(joined, s, count, native=not native)
        assert [held(again.lane(i).to_py_neutral(), d) for i in range(count)] == want, native


# ---------------------------------------------------------------- element conversions

SOURCE_DTYPES = st.sampled_from(DTYPES)


@PROPERTY
@given(boxes(), st.integers(0, 2**32 - 1), SOURCE_DTYPES)
def test_arrays_of_another_dtype_holding_the_same_numbers(space, seed, source):
    """An array of another dtype that holds the sample's numbers exactly gives the sample's
    bytes; the native backend takes no float for an integer dtype."""
    s = spec(space)
    d = s._to_dict()
    base = np.asarray(sample_of(space, seed)).astype(d["dtype"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        other = base.astype(source)
        assume(np.array_equal(other.astype(d["dtype"]), base) and np.array_equal(other, base))
    want = expected(d, base)
    for form in (other, other.tolist()):
        for native in (False, True):
            got = outcome(converted, form, s, d, native)
            if native and base.size and np.dtype(source).kind == "f" and np.dtype(d["dtype"]).kind in "iu":
                assert isinstance(got, Refused) and got.args[0] is TypeError, (form, native)
            else:
                assert got == want, (form, native)


FLOATS = st.floats(allow_nan=False) | st.sampled_from([
    65504.0, 65520.0, 65519.99, 2.0**-24, 2.0**-25, 3 * 2.0**-26, 2.0**-14, 2.0**-149, 2.0**-150,
    3.4028235677973366e38, 3.4028235677973367e38, 1 + 2.0**-11, 1 + 3 * 2.0**-12, 1 + 2.0**-24, 1e-45, -0.0])


@PROPERTY
@given(st.sampled_from(["float16", "float32", "float64", "bool"]), st.lists(FLOATS | st.just(math.nan), min_size=1, max_size=6))
def test_doubles_round_into_the_dtype_as_numpy_rounds_them(dtype, numbers):
    s = m.box_space_spec(-INF, INF, [len(numbers)], dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = np.array(numbers, np.float64).astype(dtype)
    if dtype != "bool" and np.isnan(want).any():
        # a NaN is refused by the check, whichever form gives it
        for native in (False, True):
            with pytest.raises(ValueError, match=r"^\$: Box value at element \d+ is NaN$"):
                T.to_value(numbers, s, native=native)
        return
    for form in (numbers, np.array(numbers)):
        for native in (False, True):
            got = np.asarray(T.to_value(form, s, native=native).to_py_neutral())
            assert got.tobytes() == want.tobytes(), (form, native)


# ---------------------------------------------------------------- malformed values


def _nodes(d, steps=(), path="$"):
    """(steps, path text, specification) of every node, composites included."""
    out = [(steps, path, d)]
    if d["kind"] == "dict":
        for k, c in d["details"]["spaces"].items():
            out += _nodes(c, (*steps, k), f"{path}.{k}")
    elif d["kind"] == "tuple":
        for i, c in enumerate(d["details"]["spaces"]):
            out += _nodes(c, (*steps, i), f"{path}[{i}]")
    return out


@st.composite
def malformed(draw, d, value, path):
    """A value of the wrong form for the node `d` at `path`, and the refusal it meets."""
    kind = d["kind"]
    if kind == "dict":
        keys = list(d["details"]["spaces"])
        assume(keys)
        gone = draw(st.sampled_from(keys))
        return {k: v for k, v in value.items() if k != gone}, Refused(KeyError, f"missing dict key '{gone}'")
    if kind == "tuple":
        n = len(d["details"]["spaces"])
        if draw(st.booleans()) or not n:
            return (*value, 0), Refused(ValueError, f"Tuple space expected {n} items, got {n + 1}")
        return tuple(value)[:-1], Refused(ValueError, f"Tuple space expected {n} items, got {n - 1}")
    if kind == "text":
        return 5, Refused(TypeError, "'int' object is not an instance of 'str'")
    if kind == "discrete":
        return 2.5, Refused(ValueError, "Discrete value must be an integer, got 2.5")
    flat = np.asarray(value).reshape(-1)
    count = flat.size + draw(st.sampled_from([1, -1] if flat.size else [1, 2]))
    bad = np.resize(flat, count)
    if kind == "box":
        w = np.dtype(d["dtype"]).itemsize
        want = math.prod(d["shape"]) * w
        return bad, Refused(ValueError, f"invalid box value: data is {count * w} bytes but shape and dtype require exactly {want}")
    name = {"multi_binary": "MultiBinary", "multi_discrete": "MultiDiscrete"}[kind]
    return bad, Refused(ValueError, f"{path}: {name} size mismatch: expected {math.prod(d['shape'])}, got {count}")


@PROPERTY
@given(SPACES, st.integers(0, 2**32 - 1), st.data())
def test_malformed_values_are_refused_alike_by_both_backends(space, seed, data):
    s = spec(space)
    d = s._to_dict()
    value = sample_of(space, seed)
    steps, path, node = data.draw(st.sampled_from(_nodes(d)))
    bad, want = data.draw(malformed(node, _leaf_value(value, steps), path))
    value = _replace(value, steps, bad)
    for native in (False, True):
        assert outcome(T.to_value, value, s, native=native) == want, native
    assert not s.to_space().contains(value)


# ---------------------------------------------------------------- the space's own samples


@PROPERTY
@given(SPACES, st.integers(0, 2**64 - 1))
def test_samples_of_the_space_are_in_it_and_repeat_with_the_seed(space, seed):
    s = spec(space)
    d = s._to_dict()
    own = s.to_space()
    assert own.seed(seed) == seed
    first = [own.sample() for _ in range(3)]
    own.seed(seed)
    again = [own.sample() for _ in range(3)]
    for x, y in zip(first, again):
        assert held(x, d) == held(y, d)
        assert own.contains(x), (x, d)
        for native in (False, True):
            assert converted(x, s, d, native) == held(x, d)


# ---------------------------------------------------------------- metadata

META_LEAVES = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-(2**70), 2**70) | st.sampled_from([2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64 - 1]),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(max_size=4),
    st.binary(max_size=4),
    st.sampled_from(DTYPES[1:]).flatmap(
        lambda dtype: st.integers(0, 100).map(lambda x: np.dtype(dtype).type(x))),
    st.lists(st.floats(allow_nan=False, width=32), max_size=3).map(lambda xs: np.array(xs, np.float32)),
    st.booleans().map(np.bool_),
    st.sampled_from([frozenset({1}), 1j, range(2), bytearray(b"x")]),  # refused, by their type's name
)
META_VALUES = st.recursive(
    META_LEAVES,
    lambda children: st.lists(children, max_size=3)
    | st.lists(children, max_size=3).map(tuple)
    | st.dictionaries(st.text(max_size=3), children, max_size=3),
    max_leaves=10,
)


@PROPERTY
@given(st.dictionaries(st.text(max_size=4), META_VALUES, max_size=4))
def test_metadata_round_trips_as_the_reference_says(meta):
    want = outcome(meta_map, meta)
    got = outcome(T.meta_roundtrip, meta)
    if isinstance(want, dict):
        assert isinstance(got, dict) and list(got) == list(want)
        assert repr(got) == repr(want)  # NaN, -0.0 and the int/float distinction included
    else:
        assert got == want


# ---------------------------------------------------------------- specifications of every dtype


@st.composite
def built_specs(draw):
    """Specifications made by the builders with the dtypes Gymnasium's conversion never
    gives: MultiBinary of bool or int8, MultiDiscrete of any integer dtype."""
    if draw(st.booleans()):
        shape = draw(st.lists(st.integers(1, 3), min_size=1, max_size=3))
        return m.multi_binary_space_spec(shape, dtype=draw(st.sampled_from(["bool", "uint8", "int8"])))
    dtype = draw(st.sampled_from([d for d in DTYPES if np.dtype(d).kind in "iu"]))
    top = min(int(np.iinfo(dtype).max) + 1, 2**63 - 1)
    nvec = draw(st.lists(st.sampled_from([1, 2, top]) | st.integers(1, top), min_size=1, max_size=4))
    return m.multi_discrete_space_spec(nvec, dtype=dtype)


@PROPERTY
@given(built_specs(), st.integers(0, 2**64 - 1))
def test_built_specifications_round_trip_their_samples(s, seed):
    d = s._to_dict()
    own = s.to_space()
    own.seed(seed)
    x = own.sample()
    want = held(x, d)
    assert want[0] == d["dtype"]
    for native in (False, True):
        v = T.to_value(x, s, native=native)
        assert held(v.to_py_neutral(), d) == want
        back = v.to_py(native=native)
        assert held(back, d) == want
        assert converted(np.asarray(back).tolist(), s, d, not native) == want
    if d["kind"] == "multi_discrete" and max(d["details"]["nvec"]) > np.iinfo(d["dtype"]).max:
        # Gymnasium holds nvec in the dtype itself: uint8 has no 256 categories there
        with pytest.raises(OverflowError):
            s.to_gym_space()
    else:
        assert spec(s.to_gym_space())._to_dict()["shape"] == d["shape"]
