"""The read-only Tensor: construction, buffer protocol, NumPy and DLPack."""
import ctypes
import subprocess
import sys

import numpy as np
import pytest

import tovrel._tovrel as m
from tovrel._tovrel import _testing as T


def _numpy_speaks_dlpack_1():
    """Whether NumPy exchanges DLPack 1.0 (versioned) capsules, as it does from 2.1 on: before,
    its __dlpack__ takes no max_version, refuses read-only arrays, and from_dlpack takes no copy
    and reads no versioned capsule."""
    try:
        np.zeros(1).__dlpack__(max_version=(1, 0))
    except TypeError:
        return False
    return True


def _numpy_speaks_dlpack_bool():
    """Whether NumPy exchanges bool arrays through DLPack, as it does from 1.25 on."""
    try:
        np.zeros(1, bool).__dlpack__()
    except (TypeError, BufferError):
        return False
    return True


NUMPY_DLPACK_1 = _numpy_speaks_dlpack_1()
NUMPY_DLPACK_BOOL = _numpy_speaks_dlpack_bool()
needs_numpy_dlpack_1 = pytest.mark.skipif(
    not NUMPY_DLPACK_1, reason=f"NumPy {np.__version__} lends no read-only array through DLPack")

FORMATS = {
    "bool": "?", "uint8": "B", "uint16": "H", "uint32": "I", "uint64": "Q", "int8": "b",
    "int16": "h", "int32": "i", "int64": "q", "float16": "e", "float32": "f", "float64": "d",
}


def address(obj):
    return np.asarray(obj).__array_interface__["data"][0]


# ------------------------------------------------------------- construction

def test_constructor_reads_bytes_lists_and_tobytes():
    t = m.Tensor(bytes(range(6)), [2, 3], "uint8")
    assert (t.shape, t.dtype, t.ndim, t.size, t.nbytes) == ([2, 3], "uint8", 2, 6, 6)
    assert m.Tensor(bytearray(b"\x01\x02"), [2], "uint8").tobytes() == b"\x01\x02"
    assert m.Tensor([0, 255, 7], shape=[3], dtype="uint8").tobytes() == bytes([0, 255, 7])
    f = np.arange(6, dtype=np.float32)
    assert m.Tensor(f, [2, 3], "float32").tobytes() == f.tobytes()  # through tobytes()
    assert m.Tensor(t, [6], "uint8").tobytes() == t.tobytes()


class LyingLength:
    """A sequence that claims 2**62 items and holds three."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i < 3:
            return 1
        raise IndexError(i)


@pytest.mark.parametrize(
    "args,exc,text",
    [
        ((b"\x00" * 20, [2, 3], "float32"), ValueError,
         'tensor byte length mismatch: expected 24 bytes for shape [2, 3] and dtype "float32", got 20'),
        ((b"\x00" * 4, [1], "Float32"), ValueError, 'unsupported tensor dtype "Float32"'),
        (([1, 256], [2], "uint8"), TypeError, "expected a Tensor, bytes-like object, or value with tobytes()"),
        (("ab", [2], "uint8"), TypeError, "expected a Tensor, bytes-like object, or value with tobytes()"),
        ((b"", [2**40, 2**40], "uint8"), OverflowError, "tensor element count overflow"),
        # No element, but a stride of 2^64 bytes: it wrapped to 0, or to the next stride's value.
        ((b"", [0, 2**62], "float32"), OverflowError,
         'tensor strides overflow: shape [0, 4611686018427387904] of dtype "float32" steps more than 2^63 - 1 '
         "bytes along a dimension"),
        ((b"", [0, 2**62, 4], "uint8"), OverflowError,
         'tensor strides overflow: shape [0, 4611686018427387904, 4] of dtype "uint8" steps more than 2^63 - 1 '
         "bytes along a dimension"),
        # a sequence whose length lies is read until its items end
        ((LyingLength(), [3], "uint8"), TypeError,
         "expected a Tensor, bytes-like object, or value with tobytes()"),
    ],
)
def test_constructor_errors(args, exc, text):
    with pytest.raises(exc) as e:
        m.Tensor(*args)
    assert str(e.value) == text


@pytest.mark.parametrize(
    "shape,dtype,strides",
    [
        ([0, 2**40], "float32", [2**42, 4]),
        ([0, 2**60], "float32", [2**62, 4]),
        ([0, 2**31, 2**31], "uint8", [2**62, 2**31, 1]),
        ([2**62, 0], "float64", [0, 8]),
    ],
)
def test_tensors_without_elements_keep_their_strides(shape, dtype, strides):
    """The other extents of a shape with a zero extent still set its strides, in the property and in
    the buffer NumPy reads."""
    t = m.Tensor(b"", shape, dtype)
    assert t.shape == shape and t.size == 0 and t.nbytes == 0
    assert t.strides == strides
    assert list(memoryview(t).strides) == strides


def test_constructor_argument_order_and_names():
    with pytest.raises(OverflowError, match="'shape'"):
        m.Tensor(object(), [-1], "nope")  # shape is converted first
    with pytest.raises(ValueError, match="unsupported tensor dtype"):
        m.Tensor(object(), [1], "nope")  # then dtype, then buffer
    with pytest.raises(TypeError, match="'shape'"):
        m.Tensor(b"", "ab", "uint8")


def test_no_instances_without_the_constructor():
    with pytest.raises(TypeError):
        m.Tensor.__new__(m.Tensor)
    for name in ("SpaceSpec", "Space", "EnvContract"):
        cls = getattr(m, name)
        with pytest.raises(TypeError):
            cls.__new__(cls)


@pytest.mark.parametrize(
    "make",
    [
        lambda: np.arange(24, dtype=np.int16).reshape(4, 6),
        lambda: np.arange(24, dtype=np.int16).reshape(4, 6).T,  # Fortran order
        lambda: np.arange(48, dtype=np.int16).reshape(4, 12)[:, ::2],  # strided
        lambda: np.zeros((0, 3), np.int16),
    ],
)
def test_multi_dimensional_arrays_read_as_tobytes(make):
    a = make()
    t = m.Tensor(a, list(a.shape), "int16")
    assert t.tobytes() == a.tobytes() and t.shape == list(a.shape)
    keep = a.copy()
    if a.size:
        a.flat[0] += 1  # the tensor owns a copy
        assert np.array_equal(np.asarray(t), keep)
    with pytest.raises(ValueError, match=r"^tensor byte length mismatch: expected \d+ bytes for shape \[99\]"):
        m.Tensor(a, [99], "int16")


def test_small_int_array_is_read_item_by_item():
    with pytest.raises(ValueError, match="expected 6 bytes .* got 3"):
        m.Tensor(np.array([1, 2, 3], dtype=np.int16), [3], "int16")


def test_scalar_tensor_and_repr():
    t = m.Tensor(b"\x00\x00\x80\x3f", [], "float32")
    assert (t.ndim, t.size, t.shape) == (0, 1, [])
    assert repr(t) == 'Tensor(dtype="float32", shape=[], bytes=4)'
    assert float(np.asarray(t)) == 1.0


def test_properties_and_methods():
    t = m.Tensor(np.arange(6, dtype=np.float32).tobytes(), [2, 3], "float32")
    assert t.strides == [12, 4] and t.device == "cpu" and t.is_contiguous()
    r = t.reshape([3, -1])
    assert r.shape == [3, 2] and address(r) == address(t)
    with pytest.raises(ValueError, match="at most one -1"):
        t.reshape([-1, -1])
    c = t.copy()
    assert c.tobytes() == t.tobytes() and address(c) != address(t)
    assert m.Tensor.__text_signature__ == "(buffer, shape, dtype)"
    assert m.Tensor.reshape.__text_signature__ == "($self, shape)"
    assert "C-order" in m.Tensor.strides.__doc__ and "cpu" in m.Tensor.device.__doc__
    with pytest.raises(TypeError):
        len(t)


# ------------------------------------------------------------ buffer protocol

@pytest.mark.parametrize("dtype", sorted(FORMATS))
def test_buffer_formats_and_zero_copy(dtype):
    a = np.arange(6).astype(dtype).reshape(2, 3)
    t = m.Tensor(a.tobytes(), [2, 3], dtype)
    view = memoryview(t)
    assert view.format == FORMATS[dtype] and view.readonly and view.shape == (2, 3)
    assert view.itemsize == a.itemsize and view.nbytes == a.nbytes
    arr = np.asarray(t)
    assert arr.dtype == np.dtype(dtype) and not arr.flags.writeable
    np.testing.assert_array_equal(arr, a)
    assert address(arr) == address(t.buffer) == address(np.asarray(view))


class Py_buffer(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_void_p), ("obj", ctypes.py_object), ("len", ctypes.c_ssize_t), ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int), ("ndim", ctypes.c_int), ("format", ctypes.c_char_p),
        ("shape", ctypes.POINTER(ctypes.c_ssize_t)), ("strides", ctypes.POINTER(ctypes.c_ssize_t)),
        ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t)), ("internal", ctypes.c_void_p),
    ]


PyBUF_SIMPLE, PyBUF_WRITABLE, PyBUF_FORMAT, PyBUF_ND = 0, 0x1, 0x4, 0x8
PyBUF_STRIDES = 0x10 | PyBUF_ND
PyBUF_C_CONTIGUOUS = 0x20 | PyBUF_STRIDES
PyBUF_F_CONTIGUOUS = 0x40 | PyBUF_STRIDES
PyBUF_ANY_CONTIGUOUS = 0x80 | PyBUF_STRIDES

_get = ctypes.pythonapi.PyObject_GetBuffer
_get.argtypes = [ctypes.py_object, ctypes.POINTER(Py_buffer), ctypes.c_int]
_get.restype = ctypes.c_int
_release = ctypes.pythonapi.PyBuffer_Release
_release.argtypes = [ctypes.POINTER(Py_buffer)]


def request(obj, flags):
    view = Py_buffer()
    _get(obj, ctypes.byref(view), flags)
    try:
        shape = None if not view.shape else [view.shape[i] for i in range(view.ndim)]
        strides = None if not view.strides else [view.strides[i] for i in range(view.ndim)]
        return dict(ndim=view.ndim, shape=shape, strides=strides, len=view.len, itemsize=view.itemsize,
                    format=view.format, readonly=view.readonly)
    finally:
        _release(ctypes.byref(view))


def test_simple_request_and_refusals():
    t = m.Tensor(b"\x00" * 8, [2, 2], "uint16")
    simple = request(t, PyBUF_SIMPLE)
    assert simple == dict(ndim=1, shape=None, strides=None, len=8, itemsize=2, format=None, readonly=1)
    full = request(t, PyBUF_STRIDES | PyBUF_FORMAT)
    assert full["shape"] == [2, 2] and full["strides"] == [4, 2] and full["format"] == b"H"
    with pytest.raises(BufferError, match="^Tensor buffer is read-only$"):
        request(t, PyBUF_WRITABLE)
    assert request(t, PyBUF_C_CONTIGUOUS)["strides"] == [4, 2]
    with pytest.raises(BufferError, match="Fortran"):
        request(t, PyBUF_F_CONTIGUOUS)
    assert request(m.Tensor(b"\x00" * 4, [2], "uint16"), PyBUF_F_CONTIGUOUS)["shape"] == [2]


def transposed():
    """A [3, 2] int32 view (strides [1, 3]) of the elements 0..5 laid out [2, 3]."""
    base = m.Tensor(np.arange(6, dtype=np.int32).tobytes(), [2, 3], "int32")
    return T.strided_view(base, [3, 2], [1, 3], 0)


def test_strided_tensor_export():
    t = transposed()
    assert not t.is_contiguous() and t.strides == [4, 12]
    with pytest.raises(BufferError, match="^tensor is not C-contiguous; the buffer request requires strides$"):
        request(t, PyBUF_ND)
    with pytest.raises(BufferError, match="^tensor is not C-contiguous$"):
        request(t, PyBUF_C_CONTIGUOUS)
    with pytest.raises(BufferError, match="^tensor is not contiguous$"):
        request(T.strided_view(t, [2], [2], 0), PyBUF_ANY_CONTIGUOUS)
    assert request(t, PyBUF_F_CONTIGUOUS)["strides"] == [4, 12]  # it is Fortran-ordered
    full = request(t, PyBUF_STRIDES | PyBUF_FORMAT)
    assert full["shape"] == [3, 2] and full["strides"] == [4, 12] and full["len"] == 24
    a = np.asarray(t)
    assert a.tolist() == [[0, 3], [1, 4], [2, 5]] and address(a) == address(T.strided_view(t, [1], [1], 0))
    assert memoryview(t).tolist() == [[0, 3], [1, 4], [2, 5]]
    with pytest.raises(BufferError):
        np.frombuffer(t, dtype=np.int32)  # a flat read needs contiguous memory
    assert t.tobytes() == np.array([0, 3, 1, 4, 2, 5], dtype=np.int32).tobytes()
    assert t.copy().is_contiguous() and t.reshape([6]).tobytes() == t.tobytes()


def test_strided_tensor_through_dlpack():
    t = transposed()
    a = np.from_dlpack(t)
    assert a.tolist() == [[0, 3], [1, 4], [2, 5]] and a.strides == (4, 12)
    u = m.Tensor.from_dlpack(t)
    assert u.is_contiguous() and u.tobytes() == t.tobytes()
    assert np.from_dlpack(m.Tensor.from_dlpack(t.__dlpack__(copy=True))).tolist() == a.tolist()


def test_array_protocol():
    t = m.Tensor(np.arange(4, dtype=np.float32).tobytes(), [4], "float32")
    a = t.__array__()
    assert address(a) == address(t) and not a.flags.writeable
    b = t.__array__(dtype="float64")
    assert b.dtype == np.float64 and b.tolist() == [0.0, 1.0, 2.0, 3.0]
    c = t.__array__(copy=True)
    assert address(c) != address(t) and c.flags.writeable
    if np.lib.NumpyVersion(np.__version__) >= "2.0.0":  # NumPy 1's copy=False copies where it must
        with pytest.raises(ValueError):
            t.__array__(dtype="float64", copy=False)
    with pytest.raises(TypeError, match="'copy'"):
        t.__array__(copy=1)
    assert np.add(t, 1).tolist() == [1.0, 2.0, 3.0, 4.0]


def test_numpy_array_keeps_storage_alive():
    t = m.Tensor(np.arange(1000, dtype=np.int64).tobytes(), [1000], "int64")
    a = np.asarray(t)
    del t
    import gc

    gc.collect()
    assert a[-1] == 999


# -------------------------------------------------------------------- DLPack

def capsule_name(cap):
    get = ctypes.pythonapi.PyCapsule_GetName
    get.restype = ctypes.c_char_p
    get.argtypes = [ctypes.py_object]
    return get(cap).decode()


def test_dlpack_export_kinds():
    t = m.Tensor(np.arange(6, dtype=np.float32).tobytes(), [2, 3], "float32")
    assert m.Tensor.__dlpack_device__(t) == (1, 0)
    assert capsule_name(t.__dlpack__()) == "dltensor"
    assert capsule_name(t.__dlpack__(max_version=(0, 9))) == "dltensor"
    assert capsule_name(t.__dlpack__(max_version=(1, 0))) == "dltensor_versioned"
    assert capsule_name(t.__dlpack__(max_version=(2, 5), dl_device=(1, 0))) == "dltensor_versioned"
    with pytest.raises(BufferError, match="^stream must be None for CPU tensors$"):
        t.__dlpack__(stream=0)
    with pytest.raises(BufferError) as e:
        t.__dlpack__(dl_device=(1, 1))
    assert str(e.value) == "cannot export to device (1, 1); only CPU (1, 0) is supported"
    with pytest.raises(TypeError, match="'max_version'"):
        t.__dlpack__(max_version="1.0")
    with pytest.raises(TypeError):
        t.__dlpack__(None)  # keyword-only


def test_numpy_from_dlpack_shares_memory_read_only():
    t = m.Tensor(np.arange(6, dtype=np.int16).tobytes(), [2, 3], "int16")
    a = np.from_dlpack(t)
    assert address(a) == address(t) and a.tolist() == [[0, 1, 2], [3, 4, 5]]
    assert not a.flags.writeable  # the versioned capsule is flagged read-only
    del t
    assert a.sum() == 15
    if NUMPY_DLPACK_1:  # from_dlpack(copy=...) came with it
        copied = np.from_dlpack(m.Tensor(b"\x01\x02", [2], "uint8"), copy=True)
        assert copied.flags.writeable and copied.tolist() == [1, 2]


def test_from_dlpack_of_tensor_and_capsule():
    t = m.Tensor(np.arange(4, dtype=np.float64).tobytes(), [2, 2], "float64")
    u = m.Tensor.from_dlpack(t)
    assert u.tobytes() == t.tobytes() and address(u) != address(t)
    cap = t.__dlpack__()
    v = m.Tensor.from_dlpack(obj=cap)
    assert capsule_name(cap) == "used_dltensor" and v.shape == [2, 2]
    del cap  # the destructor leaves a consumed capsule alone
    w = m.Tensor.from_dlpack(t.__dlpack__(max_version=(1, 0)))
    assert w.tobytes() == t.tobytes()
    with pytest.raises(TypeError, match="^expected a DLPack capsule or an object implementing __dlpack__$"):
        m.Tensor.from_dlpack(3)

    class Bad:
        def __dlpack__(self):
            return 3

    with pytest.raises(TypeError, match="^__dlpack__ did not return a DLPack capsule$"):
        m.Tensor.from_dlpack(Bad())


@pytest.mark.parametrize(
    "make",
    [
        lambda: np.arange(12, dtype=np.int32).reshape(3, 4),
        lambda: np.arange(12, dtype=np.float32).reshape(3, 4).T,
        lambda: np.arange(24, dtype=np.uint8).reshape(2, 3, 4)[:, ::2, 1:3],
        lambda: np.array([True, False, True]),
        lambda: np.arange(6, dtype=np.float16)[::-1],
        lambda: np.zeros((0, 3), dtype=np.int64),
        lambda: np.array(2.5),
    ],
)
def test_dlpack_import_from_numpy(make):
    src = make()
    if src.dtype == bool and not NUMPY_DLPACK_BOOL:
        pytest.skip(f"NumPy {np.__version__} exchanges no bool array through DLPack")
    try:
        t = m.Tensor.from_dlpack(src)
    except BufferError:
        pytest.skip("NumPy refuses to export this layout")
    assert t.shape == list(src.shape) and t.dtype == str(src.dtype)
    assert t.is_contiguous()
    np.testing.assert_array_equal(np.asarray(t), src)
    assert t.size == 0 or address(t) != address(src)


class LegacyProducer:
    """A producer written for DLPack before 1.0: its __dlpack__ takes no
    max_version."""

    def __init__(self, tensor):
        self.tensor = tensor

    def __dlpack__(self, stream=None):
        return self.tensor.__dlpack__()


def read_only(a):
    a.flags.writeable = False
    return a


@pytest.mark.parametrize(
    "make, expected",
    [
        pytest.param(lambda: read_only(np.arange(6, dtype=np.int16).reshape(2, 3)),
                     np.arange(6, dtype=np.int16).reshape(2, 3), marks=needs_numpy_dlpack_1),
        pytest.param(lambda: np.broadcast_to(np.arange(3.0), (2, 3)), np.tile(np.arange(3.0), (2, 1)),
                     marks=needs_numpy_dlpack_1),
        pytest.param(lambda: np.frombuffer(b"\x01\x02\x03", dtype=np.uint8), np.array([1, 2, 3], np.uint8),
                     marks=needs_numpy_dlpack_1),
        # What the codec hands back: a read-only array over a tensor.
        pytest.param(lambda: T.to_value([1.0, 2.0], m.box_space_spec(0.0, 3.0, [2], "float32")).to_py(),
                     np.array([1.0, 2.0], np.float32), marks=needs_numpy_dlpack_1),
        (lambda: LegacyProducer(m.Tensor(b"\x07\x08", [2], "uint8")), np.array([7, 8], np.uint8)),
    ],
)
def test_dlpack_import_of_read_only_and_legacy_producers(make, expected):
    """Read-only arrays come in through a versioned capsule (a producer
    refuses to lend them as a legacy one); a producer that takes no
    max_version is asked without it."""
    t = m.Tensor.from_dlpack(make())
    assert t.dtype == str(expected.dtype) and t.shape == list(expected.shape)
    np.testing.assert_array_equal(np.asarray(t), expected)


CONSUMED_CAPSULE_DROPPED_WHILE_RAISING = """
import sys

import numpy as np
import tovrel._tovrel as m

t = m.Tensor(b"\\x01\\x02", [2], "uint8")


class Lender:
    def __init__(self, cap):
        self.cap = cap

    def __dlpack__(self, **kwargs):
        return self.cap

    def __dlpack_device__(self):
        return (1, 0)


def consumed(how):
    cap = t.__dlpack__(max_version=(1, 0)) if how.endswith("versioned") else t.__dlpack__()
    if how.startswith("numpy"):
        np.from_dlpack(Lender(cap))
    else:
        m.Tensor.from_dlpack(cap)
    return cap


for how in sys.argv[1:]:
    try:
        # The consumed capsule is the only reference on the stack that the
        # ZeroDivisionError unwinds: it is freed while that error is set.
        [consumed(how), 1 / 0]
    except ZeroDivisionError as e:
        print(how, e)
"""


def test_a_consumed_capsule_freed_while_an_error_is_raised_keeps_that_error():
    hows = ["tovrel", "tovrel versioned", "numpy"] + (["numpy versioned"] if NUMPY_DLPACK_1 else [])
    proc = subprocess.run([sys.executable, "-c", CONSUMED_CAPSULE_DROPPED_WHILE_RAISING, *hows],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [f"{how} division by zero" for how in hows]


def test_dlpack_import_passes_a_producers_own_error_through():
    class Broken:
        def __dlpack__(self, **kwargs):
            raise BufferError("cannot lend this one")

    with pytest.raises(BufferError, match="^cannot lend this one$"):
        m.Tensor.from_dlpack(Broken())


# ------------------------------------------------------- DLPack records

class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p), ("device", DLDevice), ("ndim", ctypes.c_int32), ("dtype", DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)), ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class DLManagedTensor(ctypes.Structure):
    _fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p)]


class DLPackVersion(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint32), ("minor", ctypes.c_uint32)]


class DLManagedTensorVersioned(ctypes.Structure):
    _fields_ = [
        ("version", DLPackVersion), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p),
        ("flags", ctypes.c_uint64), ("dl_tensor", DLTensor),
    ]


_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

DL_CODES = {
    "bool": (6, 8), "uint8": (1, 8), "uint16": (1, 16), "uint32": (1, 32), "uint64": (1, 64), "int8": (0, 8),
    "int16": (0, 16), "int32": (0, 32), "int64": (0, 64), "float16": (2, 16), "float32": (2, 32),
    "float64": (2, 64),
}


@pytest.mark.parametrize("dtype", sorted(DL_CODES))
@pytest.mark.parametrize(
    "max_version, copy",
    [(None, None), ((0, 9), False), ((1, 0), None), ((2, 5), False), ((1, 0), True), (None, True)],
)
def test_dlpack_export_record(dtype, max_version, copy):
    """What a consumer reads from the capsule: device, type code, bits and
    lanes, shape and element strides, data address, version and flags."""
    base = m.Tensor(bytes(DL_CODES[dtype][1] // 8 * 12), [3, 4], dtype)
    t = T.strided_view(base, [2, 2], [4, 2], DL_CODES[dtype][1] // 8)  # rows 0, 1; columns 1, 3
    cap = t.__dlpack__(max_version=max_version, copy=copy)
    versioned = max_version is not None and max_version[0] >= 1
    name = "dltensor_versioned" if versioned else "dltensor"
    assert capsule_name(cap) == name
    pointer = _capsule_pointer(cap, name.encode())
    record = (DLManagedTensorVersioned if versioned else DLManagedTensor).from_address(pointer)
    assert record.manager_ctx == pointer
    if versioned:
        assert (record.version.major, record.version.minor) == (1, 0)
        assert record.flags == (0 if copy else 1)  # read-only unless the export is a copy
    d = record.dl_tensor
    assert (d.device.device_type, d.device.device_id, d.ndim, d.byte_offset) == (1, 0, 2, 0)
    assert (d.dtype.code, d.dtype.bits, d.dtype.lanes) == (*DL_CODES[dtype], 1)
    assert [d.shape[i] for i in range(2)] == [2, 2]
    if copy:
        assert [d.strides[i] for i in range(2)] == [2, 1] and d.data != address(base)
    else:
        assert [d.strides[i] for i in range(2)] == [4, 2]
        assert d.data == address(base) + DL_CODES[dtype][1] // 8  # the view's first element, in place
    if dtype == "bool" and not NUMPY_DLPACK_BOOL:
        return  # this NumPy reads no bool capsule
    got = np.from_dlpack(t)
    assert got.dtype == np.dtype(dtype) and not got.flags.writeable
    assert got.tobytes() == t.tobytes()


class HandMade:
    """A DLPack record built field by field: a float32 source of 8 elements
    0..7, shaped and strided as a case asks."""

    def __init__(self, versioned=False, major=1, device=1, code=2, bits=32, lanes=1, ndim=1, shape=(3,),
                 strides=None, null_data=False, null_shape=False, byte_offset=0):
        self.data = (ctypes.c_float * 8)(*range(8))
        self.shape = (ctypes.c_int64 * max(1, len(shape)))(*shape)
        self.strides = None if strides is None else (ctypes.c_int64 * len(strides))(*strides)
        dl = DLTensor(None if null_data else ctypes.addressof(self.data), DLDevice(device, 0), ndim,
                      DLDataType(code, bits, lanes), None if null_shape else self.shape, self.strides,
                      byte_offset)
        if versioned:
            self.record = DLManagedTensorVersioned(DLPackVersion(major, 0), None, None, 0, dl)
            self.name = "dltensor_versioned"
        else:
            self.record = DLManagedTensor(dl, None, None)
            self.name = "dltensor"
        self.raw_name = self.name.encode()  # the capsule keeps a pointer to it, not a copy
        self.capsule = _capsule_new(ctypes.addressof(self.record), self.raw_name, None)


@pytest.mark.parametrize(
    "fields, shape, values",
    [
        (dict(), [3], [0.0, 1.0, 2.0]),
        (dict(versioned=True), [3], [0.0, 1.0, 2.0]),
        (dict(byte_offset=4), [3], [1.0, 2.0, 3.0]),
        (dict(strides=(-1,), byte_offset=8), [3], [2.0, 1.0, 0.0]),  # read backwards
        (dict(strides=(0,), byte_offset=12), [3], [3.0, 3.0, 3.0]),  # broadcast
        (dict(ndim=2, shape=(2, 2), strides=(1, 4)), [2, 2], [[0.0, 4.0], [1.0, 5.0]]),  # transposed
        (dict(ndim=2, shape=(2, 2), strides=(2, 1)), [2, 2], [[0.0, 1.0], [2.0, 3.0]]),  # row-major, given
        (dict(ndim=0, shape=(), null_shape=True, byte_offset=20), [], 5.0),
        (dict(ndim=2, shape=(0, 5), null_data=True), [0, 5], []),  # no element: the data is not read
    ],
)
def test_dlpack_import_of_hand_made_records(fields, shape, values):
    src = HandMade(**fields)
    t = m.Tensor.from_dlpack(src.capsule)
    assert t.shape == shape and t.dtype == "float32" and t.is_contiguous()
    assert np.asarray(t).tolist() == values
    assert capsule_name(src.capsule) == "used_" + src.name


@pytest.mark.parametrize(
    "fields, text",
    [
        (dict(versioned=True, major=2), "unsupported DLPack major version 2"),
        (dict(device=2), "only CPU DLPack tensors are supported, got device type 2"),
        (dict(code=4, bits=16), "unsupported DLPack dtype (code=4, bits=16, lanes=1)"),  # bfloat16
        (dict(lanes=4), "unsupported DLPack dtype (code=2, bits=32, lanes=4)"),
        (dict(code=6, bits=32), "unsupported DLPack dtype (code=6, bits=32, lanes=1)"),
        (dict(code=5, bits=64), "unsupported DLPack dtype (code=5, bits=64, lanes=1)"),  # complex
        (dict(code=0, bits=12), "unsupported DLPack dtype (code=0, bits=12, lanes=1)"),
        (dict(ndim=-1), "DLPack tensor has negative ndim"),
        (dict(null_shape=True), "DLPack tensor has a null shape"),
        (dict(shape=(-2,)), "DLPack tensor has a negative dimension"),
        (dict(null_data=True), "DLPack tensor has null data"),
    ],
)
@pytest.mark.parametrize("versioned", [False, True])
def test_dlpack_import_refusals_leave_the_capsule_unconsumed(fields, text, versioned):
    src = HandMade(**{"versioned": versioned, **fields})
    with pytest.raises(ValueError) as e:
        m.Tensor.from_dlpack(src.capsule)
    assert str(e.value) == text
    assert capsule_name(src.capsule) == src.name


def test_reshape_refusals():
    t = m.Tensor(bytes(24), [6], "float32")
    for shape, text in [
        ([-1, -1], "reshape shape may contain at most one -1"),
        ([4, -1], "cannot reshape 6 elements into 4"),
        ([0, -1], "cannot reshape 6 elements into 0"),
        ([5], "cannot reshape 6 elements into 5"),
        ([-2, 3], "negative dimension -2 in shape"),
        ([-3], "negative dimension -3 in shape"),
        ([2**62, 2**62], "tensor size overflows usize"),
    ]:
        with pytest.raises(ValueError) as e:
            t.reshape(shape)
        assert str(e.value) == text, shape
    assert t.reshape((-1, 3)).shape == [2, 3] and t.reshape(shape=[3, 2]).shape == [3, 2]
