"""DLPack exchange of the Tensor class as it is meant to behave, written apart from the
extension: the records a producer hands over (built field by field with ctypes), what an
import must make of them (`expected_import`) and what an export must answer for its
arguments (`expected_export`)."""

import ctypes
import itertools
import math

# (code, bits) of each element type; import and export use the same table.
DL_TYPES = {
    "bool": (6, 8),
    "uint8": (1, 8),
    "uint16": (1, 16),
    "uint32": (1, 32),
    "uint64": (1, 64),
    "int8": (0, 8),
    "int16": (0, 16),
    "int32": (0, 32),
    "int64": (0, 64),
    "float16": (2, 16),
    "float32": (2, 32),
    "float64": (2, 64),
}
DTYPE_OF = {v: k for k, v in DL_TYPES.items()}
I64_MAX = 2**63 - 1


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


DELETER = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


class DLManagedTensor(ctypes.Structure):
    _fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", DELETER)]


class DLPackVersion(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint32), ("minor", ctypes.c_uint32)]


class DLManagedTensorVersioned(ctypes.Structure):
    _fields_ = [
        ("version", DLPackVersion),
        ("manager_ctx", ctypes.c_void_p),
        ("deleter", DELETER),
        ("flags", ctypes.c_uint64),
        ("dl_tensor", DLTensor),
    ]


_new_capsule = ctypes.pythonapi.PyCapsule_New
_new_capsule.restype = ctypes.py_object
_new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype = ctypes.c_char_p
_capsule_name.argtypes = [ctypes.py_object]
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def capsule_name(capsule):
    return _capsule_name(capsule).decode()


def capsule_record(capsule):
    """The managed record behind one of our own capsules, read in place."""
    name = capsule_name(capsule)
    kind = DLManagedTensorVersioned if name.endswith("versioned") else DLManagedTensor
    return kind.from_address(_capsule_pointer(capsule, name.encode()))


class Producer:
    """One record over `raw` (the producer's bytes), field by field. `strides` None leaves
    the strides pointer null, `shape` None the shape pointer; `data` False a null data
    pointer. The deleter counts its calls; the capsule has no destructor of its own, so the
    record is released only by a consumer."""

    def __init__(self, raw, shape, dtype="float32", strides=None, byte_offset=0, ndim=None, device=1,
                 code=None, bits=None, lanes=1, versioned=False, major=1, data=True):
        self.raw = ctypes.create_string_buffer(bytes(raw), max(1, len(raw)))
        dims = [] if shape is None else list(shape)
        self.shape = (ctypes.c_int64 * max(1, len(dims)))(*dims)
        self.strides = None if strides is None else (ctypes.c_int64 * max(1, len(strides)))(*strides)
        self.deleted = 0
        self.deleter = DELETER(self._delete)  # kept alive with the record
        c, b = DL_TYPES.get(dtype, (0, 0))
        dl = DLTensor(ctypes.addressof(self.raw) if data else None, DLDevice(device, 0),
                      len(dims) if ndim is None else ndim,
                      DLDataType(c if code is None else code, b if bits is None else bits, lanes),
                      None if shape is None else self.shape, self.strides, byte_offset)
        if versioned:
            self.record = DLManagedTensorVersioned(DLPackVersion(major, 0), None, self.deleter, 0, dl)
            self.name = "dltensor_versioned"
        else:
            self.record = DLManagedTensor(dl, None, self.deleter)
            self.name = "dltensor"
        self.raw_name = self.name.encode()  # the capsule keeps a pointer to it, not a copy
        self.capsule = _new_capsule(ctypes.addressof(self.record), self.raw_name, None)

    def _delete(self, _pointer):
        self.deleted += 1


def contiguous_strides(shape):
    strides, run = [], 1
    for d in reversed(shape):
        strides.insert(0, run)
        run *= d
    return strides


def expected_import(raw, shape, dtype="float32", strides=None, byte_offset=0, ndim=None, device=1,
                    code=None, bits=None, lanes=1, versioned=False, major=1, data=True):
    """What `Tensor.from_dlpack` must make of a `Producer` built with the same arguments:
    ("ok", shape, dtype, row-major bytes), or ("ValueError", text). A record whose sizes or
    offsets overflow 64-bit arithmetic gives ("ValueError", None): its text is free."""
    if versioned and major > 1:
        return "ValueError", f"unsupported DLPack major version {major}"
    if device != 1:
        return "ValueError", f"only CPU DLPack tensors are supported, got device type {device}"
    c, b = DL_TYPES.get(dtype, (0, 0))
    c, b = (c if code is None else code), (b if bits is None else bits)
    if lanes != 1 or (c, b) not in DTYPE_OF:
        return "ValueError", f"unsupported DLPack dtype (code={c}, bits={b}, lanes={lanes})"
    dtype = DTYPE_OF[(c, b)]
    dims = [] if shape is None else list(shape)
    rank = len(dims) if ndim is None else ndim
    if rank < 0:
        return "ValueError", "DLPack tensor has negative ndim"
    if rank > 0 and shape is None:
        return "ValueError", "DLPack tensor has a null shape"
    dims = dims[:rank]
    if any(d < 0 for d in dims):
        return "ValueError", "DLPack tensor has a negative dimension"
    # A tensor's element count is a 64-bit product taken left to right: even an empty
    # shape is refused when a partial product overflows.
    if any(math.prod(dims[:i]) >= 2**64 for i in range(len(dims) + 1)):
        return "ValueError", None
    count = math.prod(dims)
    if count > I64_MAX:
        return "ValueError", None
    width = b // 8
    if count == 0:
        # Empty, but its row-major byte strides must still fit a tensor's.
        if any(math.prod(dims[i + 1:]) * width > I64_MAX for i in range(len(dims))):
            return "ValueError", None
        return "ok", dims, dtype, b""
    if not data:
        return "ValueError", "DLPack tensor has null data"
    if count * width > I64_MAX:
        return "ValueError", None
    steps = contiguous_strides(dims) if strides is None else list(strides)[:rank]
    # The farthest offsets a gather reaches, backwards and forwards, in bytes; a dimension
    # of extent 1 never moves, whatever its stride.
    spans = [(d - 1) * s * width for d, s in zip(dims, steps) if d > 1]
    if any(abs(s * width) > I64_MAX for d, s in zip(dims, steps) if d > 1) or not (
        -(2**63) <= sum(x for x in spans if x < 0) and sum(x for x in spans if x > 0) <= I64_MAX
    ):
        return "ValueError", None
    out = bytearray()
    for index in itertools.product(*(range(d) for d in dims)):
        at = byte_offset + sum(i * s for i, s in zip(index, steps)) * width
        out += bytes(raw[at:at + width])
    return "ok", dims, dtype, bytes(out)


def import_outcome(make):
    """What our import made of a fresh `Producer`, and what became of its capsule: the
    outcome in `expected_import`'s form, the capsule's name and the deleter's call count."""
    src = make()
    try:
        t = _tensor_class().from_dlpack(src.capsule)
        got = ("ok", t.shape, t.dtype, t.tobytes())
    except ValueError as e:
        got = ("ValueError", str(e))
    return got, capsule_name(src.capsule), src.deleted, src.name


def _tensor_class():
    import tovrel._tovrel as m

    return m.Tensor


def expected_export(stream=None, max_version=None, dl_device=None, copy=None):
    """What `Tensor.__dlpack__` must answer: ("ok", capsule name, flags or None, whether the
    record points into the tensor's own storage), or (exception type name, text or None when
    the interpreter words it)."""
    for name, value in (("max_version", max_version), ("dl_device", dl_device)):
        if value is not None and not (
            isinstance(value, tuple) and len(value) == 2 and all(isinstance(v, int) for v in value)
        ):
            return "TypeError", None
        if value is not None and name == "dl_device" and any(not -(2**31) <= v < 2**31 for v in value):
            return "OverflowError", None
        if value is not None and any(not -(2**63) <= v < 2**63 for v in value):
            return "OverflowError", None
    if copy is not None and not isinstance(copy, bool):
        return "TypeError", None
    if stream is not None:
        return "BufferError", "stream must be None for CPU tensors"
    if dl_device is not None and tuple(dl_device) != (1, 0):
        return "BufferError", f"cannot export to device {tuple(dl_device)!r}; only CPU (1, 0) is supported"
    versioned = max_version is not None and max_version[0] >= 1
    name = "dltensor_versioned" if versioned else "dltensor"
    flags = (0 if copy else 1) if versioned else None
    return "ok", name, flags, not copy
