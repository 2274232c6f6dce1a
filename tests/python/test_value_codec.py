"""The value codec: single and batched values with both backends."""
import collections
import itertools
import struct
import subprocess
import sys
import warnings

import gymnasium.spaces as gs
import numpy as np
import pytest

import tovrel._tovrel as m
from tovrel._tovrel import _testing as T

BACKENDS = [False, True]  # native_values


def spec(space):
    return m.space_spec_from_gym_space(space)


def plain(v):
    """A comparable form of a converted value."""
    if isinstance(v, m.Tensor):
        return ("array", v.dtype, tuple(v.shape), np.asarray(v).tolist())
    if isinstance(v, np.ndarray):
        return ("array", str(v.dtype), v.shape, v.tolist())
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    if isinstance(v, tuple):
        return tuple(plain(x) for x in v)
    if isinstance(v, list):
        return [plain(x) for x in v]
    return v


NESTED = gs.Dict(
    {
        "img": gs.Box(0, 255, (4, 4, 3), np.uint8),
        "pos": gs.Box(-1.0, 1.0, (2,), np.float32),
        "mode": gs.Discrete(3, start=1),
        "bits": gs.MultiBinary([2, 2]),
        "nvec": gs.MultiDiscrete([3, 5]),
        "name": gs.Text(8),
        "pair": gs.Tuple((gs.Discrete(2), gs.Box(0, 10, (1,), np.int64))),
    }
)


@pytest.mark.parametrize("native", BACKENDS)
@pytest.mark.parametrize(
    "space",
    [
        gs.Box(0, 255, (4, 4, 3), np.uint8),
        gs.Box(-1.0, 1.0, (2, 3), np.float64),
        gs.Box(-1.0, 1.0, (2,), np.float16),
        gs.Box(0, 1, (3,), bool),
        gs.Box(-5, 5, (2,), np.int8),
        gs.Box(0, 2**40, (2,), np.uint64),
        gs.Discrete(4, start=-1),
        gs.MultiBinary(5),
        gs.MultiDiscrete([[2, 3], [4, 5]]),
        gs.Text(6, charset="abc"),
        gs.Tuple((gs.Discrete(2), gs.MultiBinary(2))),
        NESTED,
    ],
    ids=lambda s: type(s).__name__ + str(getattr(s, "dtype", "")),
)
def test_sample_round_trips(space, native):
    space.seed(3)
    s = spec(space)
    for _ in range(3):
        sample = space.sample()
        value = T.to_value(sample, s, native=native)
        back = value.to_py(native=native)
        again = T.to_value(back, s, native=native)
        assert plain(again.to_py(native=native)) == plain(back)
        assert plain(back) == plain(_expected(sample, space, native))
        # the neutral form reads back to the same value with either backend
        assert plain(T.to_value(value.to_py_neutral(), s, native=not native).to_py(native=native)) == plain(back)


def _expected(sample, space, native):
    if isinstance(space, gs.Dict):
        return {k: _expected(sample[k], space[k], native) for k in sorted(space.spaces)}
    if isinstance(space, gs.Tuple):
        return tuple(_expected(x, s, native) for x, s in zip(sample, space.spaces))
    if isinstance(space, gs.Discrete):
        return int(sample)
    if isinstance(space, gs.Text):
        return sample
    dtype = {gs.MultiDiscrete: np.int64, gs.MultiBinary: np.uint8}.get(type(space), space.dtype)
    arr = np.asarray(sample, dtype=dtype)
    if arr.shape == ():
        return arr.item()
    if native:
        return ("array", str(arr.dtype), arr.shape, arr.tolist())
    return arr


def test_numpy_backend_outputs_are_read_only_arrays():
    s = spec(gs.Box(0, 255, (2, 3), np.uint8))
    out = T.to_value(np.ones((2, 3), np.uint8), s).to_py()
    assert isinstance(out, np.ndarray) and out.shape == (2, 3) and not out.flags.writeable
    native = T.to_value(np.ones((2, 3), np.uint8), s).to_py(native=True)
    assert isinstance(native, m.Tensor) and native.shape == [2, 3]


ARRAY_DTYPES = ["bool", "uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64",
                "float16", "float32", "float64"]


@pytest.mark.parametrize("dtype", ARRAY_DTYPES)
def test_numpy_backend_arrays_of_every_rank_and_size(dtype):
    """Small arrays and large ones (images) are made differently; both give the
    value's elements in the space's shape and dtype, read-only, and a lane of a
    batch gives its own rows."""
    rng = np.random.default_rng(7)
    for shape in [(1,), (4,), (3, 5), (2, 2, 3), (5000,), (40, 30, 3)]:
        src = (rng.integers(0, 2, shape) if dtype == "bool" else rng.integers(0, 100, shape)).astype(dtype)
        s = m.box_space_spec(0, 1 if dtype == "bool" else 100, list(shape), dtype)
        out = T.to_value(src, s).to_py()
        assert type(out) is np.ndarray and out.dtype == np.dtype(dtype) and out.shape == shape, shape
        assert not out.flags.writeable and out.flags.c_contiguous, shape
        assert np.array_equal(out, src), shape
        lanes = T.to_batch(np.stack([src, src + 1 if dtype != "bool" else ~src]), s, 2)
        for i, want in enumerate([src, src + 1 if dtype != "bool" else ~src]):
            got = lanes.lane(i).to_py()
            assert got.shape == shape and not got.flags.writeable and np.array_equal(got, want), (shape, i)


def test_numpy_backend_follows_the_module_table():
    """NumPy is looked up in the interpreter's module table at every
    conversion: blocked there, values come out native; put back, as arrays."""
    s = m.box_space_spec(0, 100, [4], "float32")
    v = T.to_value(np.arange(4, dtype=np.float32), s)
    assert type(v.to_py()) is np.ndarray and T.prefers_numpy()
    saved = sys.modules["numpy"]
    try:
        sys.modules["numpy"] = None
        assert isinstance(v.to_py(), m.Tensor) and not T.prefers_numpy()
    finally:
        sys.modules["numpy"] = saved
    assert type(v.to_py()) is np.ndarray and T.prefers_numpy()


def test_large_uint64_values():
    s = spec(gs.Box(0, np.iinfo(np.uint64).max, (1,), np.uint64))
    for native in BACKENDS:
        v = T.to_value([2**64 - 1], s, native=native)
        assert np.asarray(v.to_py(native=native)).tolist() == [2**64 - 1]


@pytest.mark.parametrize("dtype, value", [
    ("uint64", [0, 2**63 + 1]),
    ("uint64", [2**64 - 1, 0]),
    ("uint64", [[1, 2**64 - 1025], [2**63, 7]]),
    ("uint64", (True, 2**64 - 1)),
    ("int64", [0.0, 2**53 + 1]),
    ("int64", [1.0, 2**63 - 1]),
    ("int64", [np.float32(1.0), -(2**62) - 1]),
    ("int64", [-1, np.uint64(2**63 - 3)]),
])
def test_numpy_backend_keeps_whole_numbers_of_mixed_lists_exact(dtype, value):
    """NumPy reads these lists as float64, which rounds integers beyond 2**53: the
    value comes out with the integers the list held, as the native backend reads them."""
    s = m.box_space_spec(np.iinfo(dtype).min, np.iinfo(dtype).max, list(np.shape(value)), dtype)
    want = [int(x) for x in np.asarray(value, dtype=object).ravel()]
    for native in BACKENDS:
        if native and any(isinstance(x, (float, np.floating)) for x in np.asarray(value, dtype=object).ravel()):
            continue  # the native backend takes no float for an integer dtype
        got = np.asarray(T.to_value(value, s, native=native).to_py_neutral())
        assert got.ravel().tolist() == want, native
        # and each lane of a batch of them
        batch = T.to_batch([value, value], s, 2, native=native)
        assert [np.asarray(batch.lane(i).to_py_neutral()).ravel().tolist() for i in range(2)] == [want, want]


class FloatsOnly:
    """An array-like that NumPy reads only as floats."""

    def __array__(self, dtype=None, copy=None):
        if dtype is not None and np.dtype(dtype) == object:
            raise LookupError("no objects")
        return np.array([2.0**60, 1.0])


def test_numpy_backend_reads_a_list_it_cannot_read_as_objects_as_numpy_does():
    s = m.box_space_spec(0, 2**62, [1, 2], "int64")
    assert np.asarray(T.to_value([FloatsOnly()], s).to_py_neutral()).tolist() == [[2**60, 1]]


@pytest.mark.parametrize("dtype, value, text", [
    ("uint64", [-1, 2**64 - 1], "value supplied for integer dtype uint64 is not representable in its range"),
    ("int64", [0, 2**63], "value supplied for integer dtype int64 is not representable in its range"),
    ("int64", [0.5, 2**63 - 1], "float value supplied for integer dtype int64 is not integral"),
    ("int32", [1.0, 2**53 + 1], "value supplied for integer dtype int32 is not representable in its range"),
])
def test_numpy_backend_refuses_mixed_lists_beyond_the_dtype(dtype, value, text):
    # read exactly, and still refused: a fraction first, then a number the dtype cannot hold
    s = m.box_space_spec(0, 1, [2], dtype)
    with pytest.raises(ValueError) as e:
        T.to_value(value, s)
    assert str(e.value) == text


def test_neutral_converter_shares_box_storage():
    s = m.box_space_spec(0, 255, [8], "uint8")
    v = T.to_value(np.arange(8, dtype=np.uint8), s)
    a, b = v.to_py_neutral(), v.to_py_neutral()
    assert np.asarray(a).__array_interface__["data"][0] == np.asarray(b).__array_interface__["data"][0]


def test_tensor_inputs():
    s = m.box_space_spec(-1, 1, [4], "float32")
    t = m.Tensor(np.arange(8, dtype=np.float32).tobytes(), [8], "float32")
    with pytest.raises(ValueError) as e:
        T.to_value(t, s)
    assert str(e.value) == "invalid box value: data is 32 bytes but shape and dtype require exactly 16"
    with pytest.raises(ValueError, match="^tensor dtype int64 does not match space dtype float32$"):
        T.to_value(m.Tensor(b"\x00" * 32, [4], "int64"), s)
    with pytest.raises(ValueError, match="^tensor element count 3 is not a multiple of the space element count 4$"):
        T.to_value(m.Tensor(b"\x00" * 12, [3], "float32"), s)
    with pytest.raises(ValueError, match="^tensor has 1 elements but the space is empty$"):
        T.to_value(m.Tensor(b"\x00" * 4, [1], "float32"), spec(gs.Box(0, 1, (0,), np.float32)))
    ok = T.to_value(m.Tensor(np.zeros(4, np.float32).tobytes(), [2, 2], "float32"), s, native=True)
    assert ok.to_py(native=True).shape == [4]


Point = collections.namedtuple("Point", "a b")


@pytest.mark.parametrize("native", BACKENDS)
def test_discrete_values(native):
    s = m.discrete_space_spec(2**62)
    conv = lambda x: T.to_value(x, s, native=native).to_py(native=native)
    assert conv(True) == 1 and conv(3.0) == 3 and conv(np.int64(5)) == 5 and conv(np.bool_(True)) == 1
    # An integer beyond the signed 64-bit range is refused with the number given; it was brought to
    # 2**63 - 1, which a space ending there accepted, and any other space reported as a value
    # the caller never gave.
    top, bottom = m.discrete_space_spec(2, start=2**63 - 2), m.discrete_space_spec(2, start=-(2**63))
    assert T.to_value(2**63 - 1, top, native=native).to_py(native=native) == 2**63 - 1
    assert T.to_value(-(2**63), bottom, native=native).to_py(native=native) == -(2**63)
    for far in [2**70, 2**63, -(2**63) - 1, 10**30, np.uint64(2**64 - 1), 2.0**63, -1e30]:
        for space in (s, top, bottom):
            with pytest.raises(ValueError) as e:
                T.to_value(far, space, native=native)
            number = str(int(far))
            assert str(e.value) == f"Discrete value {number} is outside the signed 64-bit integer range"
    with pytest.raises(ValueError, match="^Discrete value is outside the signed 64-bit integer range$"):
        conv(10**5000)  # more digits than Python prints
    for bad, text in [(3.5, "3.5"), (float("inf"), "inf"), (float("nan"), "NaN"), (0.00001, "0.00001")]:
        with pytest.raises(ValueError) as e:
            conv(bad)
        assert str(e.value) == f"Discrete value must be an integer, got {text}"
    with pytest.raises(TypeError):
        conv("3")
    # An array of one element is no Discrete value: the refusal names the array given, not
    # the list it was read as.
    with pytest.raises(TypeError, match="^must be real number, not ndarray$"):
        conv(np.array([1]))
    with pytest.raises(ValueError, match=r"^\$: "):
        T.to_value(5, m.discrete_space_spec(3))  # outside the space: an error under every policy


def test_structural_errors():
    d = spec(gs.Dict({"a": gs.Discrete(3), "b": gs.Discrete(3)}))
    assert T.to_value(Point(1, 2), d).to_py() == {"a": 1, "b": 2}
    assert T.to_value({"a": 1, "b": 2, "extra": 9}, d).to_py() == {"a": 1, "b": 2}
    with pytest.raises(KeyError) as e:
        T.to_value({"a": 1}, d)
    assert e.value.args == ("missing dict key 'b'",)
    with pytest.raises(TypeError, match=r"^'list' object is not an instance of 'dict'$"):
        T.to_value([1, 2], d)
    with pytest.raises(TypeError, match=r"^'None' is not an instance of 'dict'$"):
        T.to_value(None, d)
    with pytest.raises(TypeError, match=r"^'ndarray' object is not an instance of 'dict'$"):
        T.to_value(np.zeros(2), d)
    with pytest.raises(TypeError, match=r"^'ndarray' object is not an instance of 'str'$"):
        T.to_value(np.zeros(2), m.text_space_spec(4))
    t = spec(gs.Tuple((gs.Discrete(3), gs.Discrete(3))))
    assert T.to_value([1, 2], t).to_py() == (1, 2)
    with pytest.raises(TypeError, match="^Tuple space values must be a tuple or list$"):
        T.to_value(np.array([1, 2]), t)
    with pytest.raises(ValueError, match="^Tuple space expected 2 items, got 3$"):
        T.to_value((1, 2, 0), t)
    with pytest.raises(TypeError, match=r"^'int' object is not an instance of 'str'$"):
        T.to_value(3, m.text_space_spec(4))
    # None (a predict function that forgot its return) is no number on either backend,
    # rather than NumPy's NaN.
    for native in BACKENDS:
        with pytest.raises(TypeError, match="^must be real number, not NoneType$"):
            T.to_value(None, m.box_space_spec(0, 1, [1], "float32"), native=native)


def test_numpy_backend_integer_checks():
    i64 = m.box_space_spec(-100, 100, [2], "int64")
    assert np.asarray(T.to_value([1.0, 2.0], i64).to_py()).tolist() == [1, 2]
    with pytest.raises(ValueError, match="^float value supplied for integer dtype int64 is not integral$"):
        T.to_value([1.5, 2.0], i64)
    with pytest.raises(ValueError, match="^float value supplied for integer dtype int64 is not integral$"):
        T.to_value(np.array([np.nan, 1.0], np.float32), i64)
    u8 = m.box_space_spec(0, 255, [1], "uint8")
    for bad in ([300], np.array([300], np.int64), np.array([-1], np.int8), np.array([256.0]), np.array([2**63], np.uint64)):
        with pytest.raises(ValueError, match="^value supplied for integer dtype uint8 is not representable in its range$"):
            T.to_value(bad, u8)
    # a strided array of another dtype is checked and converted element by element
    src = np.arange(12, dtype=np.int32).reshape(3, 4)[:, ::2]
    out = T.to_value(src, m.box_space_spec(0, 20, [3, 2], "uint8")).to_py()
    assert out.dtype == np.uint8 and out.tolist() == src.tolist()
    # any float is accepted for a float Box; out of bounds is a mismatch, not an error
    f = m.box_space_spec(0, 1, [3], "float32")
    assert T.to_value([np.inf, -np.inf, -5.0], f).to_py().tolist() == [np.inf, -np.inf, -5.0]


def test_native_backend_leaf_rules():
    u8 = m.box_space_spec(0, 255, [1], "uint8")
    with pytest.raises(OverflowError):
        T.to_value([300], u8, native=True)
    with pytest.raises(OverflowError):
        T.to_value(np.array([300], np.int64), u8, native=True)
    with pytest.raises(TypeError):
        T.to_value([1.0], m.box_space_spec(0, 5, [1], "int32"), native=True)
    with pytest.raises(TypeError):
        T.to_value(np.array([1.0]), m.box_space_spec(0, 5, [1], "int32"), native=True)
    with pytest.raises(TypeError):
        T.to_value(["ab"], m.box_space_spec(0, 1, [2], "float32"), native=True)
    with pytest.raises(TypeError, match="^array-like values cannot be dicts$"):
        T.to_value([{"a": 1}], m.box_space_spec(0, 1, [1], "float32"), native=True)
    b = T.to_value([0, 2, 0.5, np.nan], m.box_space_spec(0, 1, [4], "bool"), native=True).to_py(native=True)
    assert np.asarray(b).tolist() == [False, True, True, True]
    h = T.to_value(np.array([[1.5, 2.25]], np.float64), m.box_space_spec(0, 5, [2], "float16"), native=True)
    assert np.asarray(h.to_py(native=True)).tolist() == [1.5, 2.25]
    # an array and its nested lists give the same value
    src = np.arange(-3, 3, dtype=np.int64).reshape(2, 3)[:, ::-1]
    s = m.box_space_spec(-10, 10, [2, 3], "float32")
    a = T.to_value(src, s, native=True).to_py(native=True)
    b = T.to_value(src.tolist(), s, native=True).to_py(native=True)
    assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize(
    "spec_args, value, expected",
    [
        ((0, 5, [2], "float64"), np.array([1.5, 2.25], np.longdouble), [1.5, 2.25]),
        ((0, 5, [2, 1], "float32"), np.array([[1.5], [2.25]], np.longdouble), [[1.5], [2.25]]),
        ((0, 5, [2], "float64"), [np.longdouble(1.5), np.longdouble(2.25)], [1.5, 2.25]),
        ((0, 1, [2], "bool"), np.array([0.0, 0.5], np.longdouble), [False, True]),
    ],
)
def test_native_backend_reads_long_double_arrays(spec_args, value, expected):
    """A long double's tolist() gives a long double again: it is a leaf, read
    through its float value, as the NumPy backend reads it."""
    s = m.box_space_spec(*spec_args)
    for native in BACKENDS:
        got = T.to_value(value, s, native=native).to_py(native=True)
        assert np.asarray(got).tolist() == expected
    with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
        T.to_value(np.array([1.0], np.longdouble), m.box_space_spec(0, 5, [1], "int32"), native=True)


DEEP = """
import sys
import warnings
import numpy as np
import gymnasium.spaces as gs
import tovrel._tovrel as m
from tovrel._tovrel import _testing as T

sys.setrecursionlimit(10**6)
case, depth = sys.argv[1], 50000


def nested_list(leaf):
    top = cur = [leaf]
    for _ in range(depth):
        cur.append([leaf])
        cur = cur[-1]
    return top


if case == "gym tuple":
    space = gs.Discrete(2)
    for _ in range(depth):
        space = gs.Tuple((space,))
    call = lambda: m.space_spec_from_gym_space(space)
elif case == "metadata list":
    call = lambda: T.to_meta({"a": nested_list(1)})
elif case == "metadata dict":
    top = cur = {}
    for _ in range(depth):
        cur["k"] = {}
        cur = cur["k"]
    call = lambda: T.to_meta(top)
elif case == "array-like":
    call = lambda: T.to_value(nested_list(1.0), m.box_space_spec(0, 1, [2], "float32"), native=True)
try:
    call()
except RecursionError as e:
    print(e)
"""


@pytest.mark.parametrize(
    "case, where",
    [
        ("gym tuple", "while converting a Gymnasium space"),
        ("metadata list", "while converting metadata"),
        ("metadata dict", "while converting metadata"),
        ("array-like", "while reading an array-like value"),
    ],
)
def test_deep_nesting_under_a_raised_recursion_limit(case, where):
    """A program that raises the interpreter's recursion limit still gets a
    RecursionError for nesting deeper than the converters' own limit, not a
    native stack overflow."""
    proc = subprocess.run([sys.executable, "-c", DEEP, case], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "maximum nesting depth of 1000 exceeded " + where


@pytest.mark.parametrize(
    "make",
    [
        lambda: itertools.repeat(0.5),
        lambda: itertools.repeat([]),  # yields nothing to keep, for ever
        lambda: (row for row in itertools.repeat(iter([1.0]))),
    ],
)
def test_native_backend_refuses_an_endless_iterator(make):
    """An iterator that never ends is refused once it has yielded a million
    items more than the space holds, instead of being read without end."""
    s = m.box_space_spec(0, 1, [2], "float32")
    with pytest.raises(ValueError, match=rf"^array-like value yields more than {2 + 2**20} items; "
                                         r"the space holds 2 elements$"):
        T.to_value(make(), s, native=True)
    # a finite one is read as before
    got = T.to_value((x for x in (0.25, 0.5)), s, native=True).to_py(native=True)
    assert np.asarray(got).tolist() == [0.25, 0.5]


class EmptiesItsList:
    """A leaf whose conversion (tolist() or __index__) empties the list
    holding it."""

    def __init__(self, holder, value):
        self.holder = holder
        self.value = value

    def tolist(self):
        self.holder.clear()
        return self.value

    def __index__(self):
        self.holder.clear()
        return self.value


@pytest.mark.parametrize(
    "convert, expected",
    [
        (lambda items: np.asarray(T.to_value(items, m.box_space_spec(0, 5, [4], "float32"), native=True)
                                  .to_py(native=True)).tolist(), [1.0, 1.0, 2.0, 3.0]),
        (lambda items: T.to_value(items, m.tuple_space_spec([m.discrete_space_spec(5)] * 4)).to_py(),
         (1, 1, 2, 3)),
        (lambda items: T.meta_roundtrip({"a": items})["a"], [1, 1, 2, 3]),
        (lambda items: m.multi_discrete_space_spec(items)._details()["nvec"], [1, 1, 2, 3]),
        (lambda items: m.Tensor(bytes(6), items, "uint8").shape, [1, 1, 2, 3]),
    ],
)
def test_a_list_changed_while_its_items_convert(convert, expected):
    """The items are those the list held when the conversion began, however
    the conversion of one of them changes the list."""
    items = []
    items.extend([EmptiesItsList(items, 1), 1, 2, 3])
    assert convert(items) == expected


def test_multi_binary_and_multi_discrete_values():
    mb = m.multi_binary_space_spec([4])
    for native in BACKENDS:
        out = T.to_value([0, 1, 1, 0], mb, native=native).to_py(native=native)
        assert np.asarray(out).tolist() == [0, 1, 1, 0]
    md = spec(gs.MultiDiscrete([3, 4]))
    with pytest.raises(ValueError, match=r"^\$"):
        T.to_value([3, 0], md)  # outside nvec: an error
    assert T.to_value([2.0, 3.0], md).to_py().tolist() == [2, 3]


def test_box_mismatch_is_returned():
    s = m.box_space_spec(0, 1, [2], "float32")
    v = T.to_value([5.0, -5.0], s)
    assert v.to_py().tolist() == [5.0, -5.0]


# --------------------------------------------------------------- batches

def test_batch_split_counts():
    s = m.box_space_spec(-1, 1, [4], "float32")
    assert len(T.to_batch(object(), s, 0)) == 0
    assert len(T.to_batch(np.zeros((3, 4), np.float32), s, 3)) == 3
    with pytest.raises(ValueError, match="^expected 2 batched values, got 3$"):
        T.to_batch(np.zeros((3, 4), np.float32), s, 2)
    with pytest.raises(ValueError, match="^expected 2 batched values, got 3$"):
        T.to_batch(m.Tensor(b"\x00" * 48, [3, 4], "float32"), s, 2)
    # an iterator that never ends is refused
    with pytest.raises(ValueError, match=f"^expected 2 batched values, got more than {2 + 2**20}$"):
        T.to_batch(itertools.repeat(0), m.discrete_space_spec(3), 2)
    # a huge count of empty lanes is refused before any lane is made
    for space in (s, m.discrete_space_spec(3)):
        with pytest.raises(ValueError, match=f"^expected 2 batched values, got {2**40}$"):
            T.to_batch(m.Tensor(b"", [2**40, 0], "float32"), space, 2)
    with pytest.raises(ValueError, match="^cannot split a batched tensor action into per-lane values: cannot unstack a 0-dimensional tensor$"):
        T.to_batch(m.Tensor(b"\x00" * 4, [], "float32"), s, 1)
    with pytest.raises(TypeError):
        T.to_batch(np.float32(1.0), s, 1)


@pytest.mark.parametrize("batch", [
    np.array([0, 3, 1], np.int64),
    np.array([2, 0, 1], np.int32),
    np.array([True, False, True]),
    np.array([2.0, 0.0, 3.0]),
    np.array([1, 2, 0], dtype=object),
])
@pytest.mark.parametrize("native", BACKENDS)
def test_discrete_numpy_batch_matches_its_lanes(batch, native):
    # A Discrete batch in one NumPy array gives each lane what the lane's own
    # element gives on its own.
    s = spec(gs.Discrete(4))
    whole = T.to_batch(batch, s, 3, native=native).to_py(native=native)
    lanes = [T.to_value(x, s).to_py() for x in batch]
    assert np.asarray(whole).tolist() == [int(v) for v in lanes]


def test_discrete_numpy_batch_refuses_what_a_lane_refuses():
    s = spec(gs.Discrete(4))
    with pytest.raises(ValueError, match="^Discrete value must be an integer, got 1.5$"):
        T.to_batch(np.array([0.0, 1.5]), s, 2)
    with pytest.raises(ValueError, match="^expected 2 batched values, got 3$"):
        T.to_batch(np.array([0, 1, 2]), s, 2)


@pytest.mark.parametrize("native", BACKENDS)
def test_numpy_batch_split_shares_one_copy(native):
    s = spec(gs.Box(0, 255, (84, 84, 3), np.uint8))
    batch = np.random.default_rng(0).integers(0, 256, (8, 84, 84, 3), dtype=np.uint8)
    b = T.to_batch(batch, s, 8, native=native)
    assert len(b) == 8 and b.lanes_share_storage()
    joined = b.to_py(native=native)
    if native:
        assert isinstance(joined, list) and all(isinstance(x, m.Tensor) for x in joined)
        joined = np.stack([np.asarray(x) for x in joined])
    else:
        assert isinstance(joined, np.ndarray) and joined.flags.writeable and joined.flags.c_contiguous
    assert joined.shape == (8, 84, 84, 3) and np.array_equal(joined, batch)
    neutral = b.to_py_neutral()
    assert neutral.shape == [8, 84, 84, 3] and np.array_equal(np.asarray(neutral), batch)


def test_tensor_batch_split_views_the_batch():
    s = m.box_space_spec(0, 100, [4], "int32")
    t = m.Tensor(np.arange(12, dtype=np.int32).tobytes(), [3, 4], "int32")
    b = T.to_batch(t, s, 3, native=True)
    assert [np.asarray(b.lane(i).to_py_neutral()).tolist() for i in range(3)] == [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9, 10, 11]]


def shares(a, b):
    return np.shares_memory(np.asarray(a), np.asarray(b))


@pytest.mark.parametrize("native", BACKENDS)
def test_box_values_from_tensors_share_them_and_arrays_are_copied(native):
    s = m.box_space_spec(0, 255, [2, 3], "uint8")
    t = m.Tensor(bytes(range(6)), [2, 3], "uint8")
    assert shares(T.to_value(t, s, native=native).to_py_neutral(), t)
    a = np.arange(6, dtype=np.uint8).reshape(2, 3)
    v = T.to_value(a, s, native=native)
    a[0, 0] = 99  # a later change of the array does not reach the value
    assert np.asarray(v.to_py_neutral()).tolist() == [[0, 1, 2], [3, 4, 5]]
    for odd in (a.T.copy().T, np.arange(12, dtype=np.uint8).reshape(2, 6)[:, ::2]):  # Fortran order, strided
        assert np.array_equal(np.asarray(T.to_value(odd, s, native=native).to_py_neutral()), odd)


@pytest.mark.parametrize("native", BACKENDS)
def test_batches_keep_one_copy_through_the_round_trip(native):
    s = m.box_space_spec(-10, 10, [3], "float32")
    data = np.arange(12, dtype=np.float32).reshape(4, 3) - 5
    t = m.Tensor(data, [4, 3], "float32")
    b = T.to_batch(t, s, 4, native=native)
    assert b.lanes_share_storage() and shares(b.lane(2).to_py_neutral(), t)
    joined = b.to_py_neutral()  # consecutive lanes of one storage come back as one view
    assert joined.shape == [4, 3] and shares(joined, t) and np.array_equal(np.asarray(joined), data)
    stacked = b.to_py()
    if not native:  # NumPy's stacking makes a fresh writable array
        assert stacked.flags.writeable and not shares(stacked, t) and np.array_equal(stacked, data)
    # lanes gathered from elsewhere are joined by copying, in lane order
    lanes = [T.to_value(row, s, native=native) for row in data[::-1]]
    joined = T.join_values(lanes, s, neutral=True)
    assert np.array_equal(np.asarray(joined), data[::-1])
    with pytest.raises(ValueError, match="^expected 3 batched values, got 4$"):
        T.to_batch(t, s, 3)


def test_batch_split_errors_match_lane_by_lane():
    s = m.box_space_spec(0, 255, [2], "uint8")
    with pytest.raises(ValueError, match="^value supplied for integer dtype uint8 is not representable in its range$"):
        T.to_batch(np.array([[0, 1], [2, 300]]), s, 2)
    with pytest.raises(ValueError, match="^invalid box value: data is 3 bytes but shape and dtype require exactly 2$"):
        T.to_batch(np.zeros((2, 3), np.uint8), s, 2)
    d = m.discrete_space_spec(3)
    with pytest.raises(ValueError, match=r"^\$: "):
        T.to_batch(np.array([0, 1, 7]), d, 3)
    assert [T.to_batch(np.array([0, 2]), d, 2).lane(i).to_py() for i in range(2)] == [0, 2]


NESTED_BATCH_SPACE = gs.Dict({"pos": gs.Tuple((gs.Box(0, 1, (2,), np.float32), gs.Discrete(3))), "tag": gs.Text(4)})


@pytest.mark.parametrize(
    "batch, lane",
    [
        ({"pos": (np.array([[0, 0], [0, np.nan]], np.float32), [1, 2]), "tag": ["a", "b"]},
         {"pos": (np.array([0, np.nan], np.float32), 2), "tag": "b"}),
        ({"pos": ([[0, 0], [0, 0]], np.array([1, 7])), "tag": ["a", "b"]}, {"pos": ([0, 0], 7), "tag": "b"}),
        ({"pos": ([[0, 0], [0, 0]], [1, -1]), "tag": ["a", "b"]}, {"pos": ([0, 0], -1), "tag": "b"}),
    ],
    ids=["nan", "numpy discrete", "list discrete"],
)
@pytest.mark.parametrize("native", BACKENDS)
def test_batched_structure_refusals_name_the_leaf(batch, lane, native):
    # A lane of a batched Dict or Tuple is refused with the path of the leaf,
    # as the same lane converted on its own is.
    s = spec(NESTED_BATCH_SPACE)
    with pytest.raises(ValueError) as alone:
        T.to_value(lane, s, native=native)
    assert str(alone.value).startswith("$.pos[")
    with pytest.raises(ValueError) as batched:
        T.to_batch(batch, s, 2, native=native)
    assert str(batched.value) == str(alone.value)


def test_batched_structures():
    d = spec(gs.Dict({"a": gs.Discrete(5), "b": gs.Discrete(5)}))
    b = T.to_batch({"a": [1, 2], "b": [3, 4]}, d, 2)
    assert [b.lane(i).to_py() for i in range(2)] == [{"a": 1, "b": 3}, {"a": 2, "b": 4}]
    assert b.to_py_neutral() == {"a": [1, 2], "b": [3, 4]}
    assert {k: v.tolist() for k, v in b.to_py().items()} == {"a": [1, 2], "b": [3, 4]}
    with pytest.raises(KeyError) as e:
        T.to_batch({"a": [1, 2]}, d, 2)
    assert e.value.args == ("missing dict key 'b'",)
    t = spec(gs.Tuple((gs.Discrete(5), gs.Discrete(5))))
    for value in (([1, 2], [3, 4]), [[1, 2], [3, 4]]):
        b = T.to_batch(value, t, 2)
        assert [b.lane(i).to_py() for i in range(2)] == [(1, 3), (2, 4)]
    with pytest.raises(TypeError, match="^Tuple space batched values must be a tuple or list$"):
        T.to_batch(np.array([[1, 2], [3, 4]]), t, 2)
    with pytest.raises(ValueError, match="^Tuple space expected 2 items, got 1$"):
        T.to_batch(([1, 2],), t, 2)


def test_joining_leaf_kinds():
    disc = m.discrete_space_spec(5)
    lanes = [T.to_value(i, disc) for i in range(3)]
    assert T.join_values(lanes, disc, neutral=True) == [0, 1, 2]
    joined = T.join_values(lanes, disc)
    assert isinstance(joined, np.ndarray) and joined.tolist() == [0, 1, 2]
    assert T.join_values(lanes, disc, native=True) == [0, 1, 2]
    box = m.box_space_spec(0, 1, [2], "float32")
    boxes = [T.to_value([0.5, 0.25], box) for _ in range(3)]
    t = T.join_values(boxes, box, neutral=True)
    assert isinstance(t, m.Tensor) and t.shape == [3, 2]
    text = m.text_space_spec(4)
    words = [T.to_value(w, text) for w in ("ab", "c")]
    assert T.join_values(words, text) == ["ab", "c"] and T.join_values(words, text, neutral=True) == ["ab", "c"]
    with pytest.raises(TypeError, match="^batched value kind mismatch for Box space$"):
        T.join_values([boxes[0], lanes[0]], box, neutral=True)
    md = spec(gs.MultiDiscrete([3, 4]))
    t = T.join_values([T.to_value([1, 2], md), T.to_value([2, 3], md)], md, neutral=True)
    assert t.shape == [2, 2] and np.asarray(t).tolist() == [[1, 2], [2, 3]]
    assert T.join_values([], box).tolist() == []


def _lane(value, space):
    return T.to_value(value, space)


DAB = spec(gs.Dict({"a": gs.Discrete(2), "b": gs.Discrete(2)}))
PAIR = spec(gs.Tuple((gs.Discrete(2), gs.Discrete(2))))


@pytest.mark.parametrize(
    "lanes, space, exc, text",
    [
        (lambda: [_lane({"a": 1}, spec(gs.Dict({"a": gs.Discrete(2)})))], DAB, KeyError, "missing Tovrel dict key 'b'"),
        (lambda: [_lane(1, m.discrete_space_spec(2))], DAB, TypeError, "batched value kind mismatch for Dict space"),
        (lambda: [_lane((1,), spec(gs.Tuple((gs.Discrete(2),))))], PAIR, ValueError,
         "tuple arity mismatch: expected 2, got 1"),
        (lambda: [_lane(1, m.discrete_space_spec(2))], PAIR, TypeError, "batched value kind mismatch for Tuple space"),
        (lambda: [_lane(1, m.discrete_space_spec(2)), _lane("a", m.text_space_spec(2))], m.discrete_space_spec(2),
         TypeError, "batched value kind mismatch for Discrete space"),
        (lambda: [_lane(1, m.discrete_space_spec(2))], m.multi_binary_space_spec([3]), TypeError,
         "batched value kind mismatch for MultiBinary space"),
        (lambda: [_lane(1, m.discrete_space_spec(2))], m.multi_discrete_space_spec([3, 4]), TypeError,
         "batched value kind mismatch for MultiDiscrete space"),
    ],
)
def test_joining_refusals_of_the_neutral_converter(lanes, space, exc, text):
    with pytest.raises(exc) as e:
        T.join_values(lanes(), space, neutral=True)
    assert (e.value.args[0] if exc is KeyError else str(e.value)) == text


@pytest.mark.parametrize("native", BACKENDS)
def test_joined_leaf_kinds_per_converter(native):
    """The type, dtype and shape each converter gives a batch of every leaf
    kind: the neutral one Tensor objects in the space's dtype, the backend
    one NumPy's stacking of the lanes (or a list of them without NumPy)."""
    mb = m.multi_binary_space_spec([3])
    md = m.multi_discrete_space_spec([3, 4], dtype="int32")
    bits = [_lane([1, 0, 1], mb), _lane([0, 1, 1], mb)]
    nvec = [_lane([2, 3], md), _lane([0, 1], md)]
    for lanes, space, dtype, rows in [(bits, mb, "uint8", [[1, 0, 1], [0, 1, 1]]), (nvec, md, "int32", [[2, 3], [0, 1]])]:
        neutral = T.join_values(lanes, space, neutral=True)
        assert (type(neutral), neutral.shape, neutral.dtype) == (m.Tensor, [2, len(rows[0])], dtype)
        assert np.asarray(neutral).tolist() == rows
        joined = T.join_values(lanes, space, native=native)
        if native:
            assert isinstance(joined, list) and all(isinstance(x, m.Tensor) and x.dtype == dtype for x in joined)
            joined = np.stack([np.asarray(x) for x in joined])
        assert (str(joined.dtype), joined.tolist()) == (dtype, rows)
    scalar = spec(gs.Box(0, 10, (), np.float32))
    lanes = [_lane(1.5, scalar), _lane(2.5, scalar)]
    neutral = T.join_values(lanes, scalar, neutral=True)
    assert (neutral.shape, neutral.dtype, np.asarray(neutral).tolist()) == ([2], "float32", [1.5, 2.5])
    joined = T.join_values(lanes, scalar, native=native)
    # Each lane is a Python float; the stacked batch keeps the space's dtype.
    assert joined == [1.5, 2.5] if native else (joined.dtype == np.float32 and joined.tolist() == [1.5, 2.5])
    assert T.join_values([], DAB, neutral=True) == {"a": [], "b": []}
    assert T.join_values([], PAIR, neutral=True) == ([], [])


INTEGER_TARGETS = {"uint8": "<B", "uint16": "<H", "uint32": "<I", "uint64": "<Q",
                   "int8": "<b", "int16": "<h", "int32": "<i", "int64": "<q"}
ELEMENT_DTYPES = ["bool", *INTEGER_TARGETS, "float16", "float32", "float64"]
EDGE_ELEMENTS = {
    "b": [False, True],
    "f": [0.0, -0.0, 0.5, -1.0, 127.0, 128.0, 255.0, 256.0, -129.0, 65535.0, 65536.0, 2147483520.0, 2.0**31,
          -(2.0**31), 2.0**32, 2.0**53, 2.0**63, -(2.0**63), 2.0**64, np.inf, -np.inf, np.nan],
    "i": [0, -1, 127, 128, 255, 256, -128, -129, 32768, 65536, 2**31, -(2**31) - 1, 2**32, 2**63 - 1, -(2**63)],
    "u": [0, 1, 255, 256, 65536, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1],
}


def _numpy_backend_reference(arr, target):
    """The NumPy backend's reading of an array, as NumPy's own expressions give it."""
    kind = arr.dtype.kind
    if target in INTEGER_TARGETS:
        if kind == "f" and not np.all((arr == np.rint(arr)) & np.isfinite(arr)):
            return ValueError, f"float value supplied for integer dtype {target} is not integral"
        # NumPy cannot compare a bool array with 2**63 or 2**64 (OverflowError); 0 and 1 fit
        # every integer type, so bool arrays need no range check. Integers are compared as
        # Python ints: before NumPy 1.25, int64 against 2**63 went through float64.
        info = np.iinfo(target)
        if kind in "iu" and not all(info.min <= x <= info.max for x in arr.tolist()) or (
                kind == "f" and not np.all((arr >= info.min) & (arr < info.max + 1))):
            return ValueError, f"value supplied for integer dtype {target} is not representable in its range"
    return np.ascontiguousarray(arr, target).tobytes()


def _native_backend_reference(arr, target):
    """The native backend's reading: each element of tolist() as a Python scalar."""
    out = b""
    for x in arr.tolist():
        if target == "bool":
            out += bytes([1 if (x if isinstance(x, (bool, int)) else (x != 0.0 or x != x)) else 0])
        elif target in INTEGER_TARGETS:
            if isinstance(x, float):
                return TypeError, None
            try:
                out += struct.pack(INTEGER_TARGETS[target], x)
            except struct.error:
                return OverflowError, None
        else:
            out += np.array([x], dtype=target).tobytes()
    return out


@pytest.mark.parametrize("native", BACKENDS)
def test_array_elements_of_every_dtype_into_every_dtype(native):
    """Arrays read through their buffer give what the backends' element rules
    give, for edge values of every source dtype into every space dtype."""
    reference = _native_backend_reference if native else _numpy_backend_reference
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # NumPy's casts warn of overflow and of NaN
        for source in ELEMENT_DTYPES:
            for element in EDGE_ELEMENTS[np.dtype(source).kind]:
                try:
                    arr = np.array([element], dtype=source)
                except OverflowError:
                    continue
                for target in ELEMENT_DTYPES:
                    _check_element(arr, target, reference(arr, target), native, (source, element, target))


def _check_element(arr, target, want, native, case):
    space = m.box_space_spec(0, 1, [1], target)
    if not isinstance(want, bytes):
        with pytest.raises(want[0]) as e:
            T.to_value(arr, space, native=native)
        assert want[1] is None or str(e.value) == want[1], case
        return
    try:
        got = T.to_value(arr, space, native=native).to_py_neutral().tobytes()
    except ValueError as e:  # a NaN: the conformance check's refusal
        assert str(e).startswith("$: "), case
        return
    assert got == want, case


@pytest.mark.parametrize("native", BACKENDS)
def test_array_elements_in_the_other_byte_order_read_as_in_native_order(native):
    """Arrays whose buffer is not read (the other byte order) give what their native-order
    values give: NumPy's own range check, not the buffer's, decides (int64's maximum
    into int64 was refused before NumPy 1.25)."""
    reference = _native_backend_reference if native else _numpy_backend_reference
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # NumPy's casts warn of overflow and of NaN
        for source in (d for d in ELEMENT_DTYPES if np.dtype(d).itemsize > 1):
            for element in EDGE_ELEMENTS[np.dtype(source).kind]:
                try:
                    arr = np.array([element], dtype=source)
                except OverflowError:
                    continue
                swapped = arr.astype(arr.dtype.newbyteorder())
                for target in ELEMENT_DTYPES:
                    _check_element(swapped, target, reference(arr, target), native, (source, element, target))
