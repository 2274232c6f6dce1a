"""DLPack import and export of the Tensor class against the independent reference in
dlpack_reference.py, over tables of producer records and export arguments."""

import random

import numpy as np
import pytest

import tovrel._tovrel as m
from dlpack_reference import (
    DL_TYPES,
    I64_MAX,
    Producer,
    capsule_name,
    capsule_record,
    expected_export,
    expected_import,
    import_outcome,
)


def same_import(**fields):
    """Our import of a record against the reference; the capsule is consumed (renamed, its
    record released once) exactly when the import succeeds."""
    got, name, deleted, fresh = import_outcome(lambda: Producer(**fields))
    want = expected_import(**fields)
    if want[0] == "ValueError" and want[1] is None:
        assert got[0] == "ValueError", (fields, got)
    else:
        assert got == want, fields
    consumed = got[0] == "ok"
    assert (name, deleted) == (("used_" + fresh, 1) if consumed else (fresh, 0)), fields


def strided_cases(count, seed):
    """Records over a buffer of numbered elements: ranks 0 to 4, extents 0 to 3, element
    strides from -4 to 4 (zero broadcasts, negative reads backwards), with the byte offset
    that puts the lowest reachable element at the buffer's start."""
    rng = random.Random(seed)
    dtypes = sorted(DL_TYPES)
    for _ in range(count):
        dtype = rng.choice(dtypes)
        width = DL_TYPES[dtype][1] // 8
        rank = rng.randint(0, 4)
        shape = [rng.choice([0, 1, 1, 2, 3]) if rng.random() < 0.2 else rng.randint(1, 3) for _ in range(rank)]
        strides = [rng.randint(-4, 4) for _ in range(rank)] if rng.random() < 0.8 else None
        lo = sum(min(0, (d - 1) * s) for d, s in zip(shape, strides or []) if d > 0)
        hi = sum(max(0, (d - 1) * s) for d, s in zip(shape, strides or []) if d > 0)
        if strides is None:
            hi = max(1, int(np.prod(shape))) - 1
        extra = rng.randint(0, 2)
        raw = bytes(rng.randrange(256) for _ in range((hi - lo + 1 + extra) * width))
        if dtype == "bool":
            raw = bytes(b & 1 for b in raw)
        yield dict(raw=raw, shape=shape, dtype=dtype, strides=strides, byte_offset=(extra - lo) * width,
                   versioned=rng.random() < 0.5)


@pytest.mark.parametrize("fields", list(strided_cases(300, seed=5)), ids=lambda f: f"{f['dtype']}{f['shape']}")
def test_strided_records_import_in_logical_order(fields):
    same_import(**fields)


ROW = bytes(range(64))


@pytest.mark.parametrize(
    "fields",
    [
        # Each refusal in its turn: the first failing check names the fault.
        dict(raw=ROW, shape=[2], versioned=True, major=2, device=2, code=4),
        dict(raw=ROW, shape=[2], device=2, code=4, lanes=2, ndim=-1),
        dict(raw=ROW, shape=[2], device=0),
        dict(raw=ROW, shape=[2], code=4, bits=16, ndim=-1),
        dict(raw=ROW, shape=[2], dtype="uint8", lanes=0),
        dict(raw=ROW, shape=[2], dtype="bool", bits=16),
        dict(raw=ROW, shape=[2], dtype="float16", code=2, bits=8),
        dict(raw=ROW, shape=None, ndim=-3),
        dict(raw=ROW, shape=None, ndim=2),
        dict(raw=ROW, shape=[2, -1, 0], data=False),
        dict(raw=ROW, shape=[2, 3], data=False),
        dict(raw=ROW, shape=[0, 3], data=False),
        dict(raw=ROW, shape=None, ndim=0, dtype="int64", byte_offset=8),
        dict(raw=ROW, shape=[4, 1], dtype="int32", ndim=1),  # only ndim dimensions are read
        dict(raw=ROW, shape=[2], dtype="uint8", versioned=True, major=0),
        # Sizes beyond 64-bit arithmetic are refused; a product of 0 never is.
        dict(raw=ROW, shape=[2**40, 2**40], dtype="uint8"),
        dict(raw=ROW, shape=[2**62, 2], dtype="uint16"),
        dict(raw=ROW, shape=[2**61], dtype="float32"),
        dict(raw=ROW, shape=[2**40, 2**40, 0], dtype="uint8", data=False),
        dict(raw=ROW, shape=[0, 2**40, 2**40], dtype="uint8", data=False),
        dict(raw=ROW, shape=[3], dtype="uint8", strides=[2**62]),
        dict(raw=ROW, shape=[2, 2], dtype="uint16", strides=[-(2**62), 2**62]),
        dict(raw=ROW, shape=[3, 2], dtype="uint8", strides=[-(2**62) - 1, 2]),
        # The stride of an extent-1 dimension never moves: any value reads the same element.
        dict(raw=ROW, shape=[1, 3], dtype="float32", strides=[I64_MAX, 1]),
        dict(raw=ROW, shape=[3, 1], dtype="int64", strides=[1, -(2**63)]),
        dict(raw=ROW, shape=[1, 1, 2], dtype="uint8", strides=[2**62, 2**61, 3]),
    ],
)
def test_record_refusals_and_limits(fields):
    same_import(**fields)


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(),
        dict(max_version=(0, 9)),
        dict(max_version=(1, 0)),
        dict(max_version=(2, 5)),
        dict(max_version=(-1, 7)),
        dict(max_version=(1, 0), copy=True),
        dict(max_version=(1, 0), copy=False),
        dict(copy=True),
        dict(dl_device=(1, 0)),
        dict(dl_device=(1, 1)),
        dict(dl_device=(2, 0)),
        dict(dl_device=(-1, -1)),
        dict(stream=0),
        dict(stream=-1, dl_device=(2, 0)),
        dict(stream=object(), max_version=(1, 0)),
        dict(max_version=[1, 0]),
        dict(max_version=(1,)),
        dict(max_version=(1, 0, 0)),
        dict(max_version=(1.0, 0)),
        dict(max_version=(1, 2**63)),
        dict(dl_device=(1, 2**31)),
        dict(dl_device=(2**31, 0)),
        dict(dl_device="cpu"),
        dict(copy=1),
        dict(copy="yes", stream=1),
    ],
    ids=repr,
)
@pytest.mark.parametrize("layout", ["contiguous", "strided"])
def test_export_arguments(kwargs, layout):
    from tovrel._tovrel import _testing as T

    base = m.Tensor(np.arange(12, dtype=np.int16).tobytes(), [3, 4], "int16")
    t = base if layout == "contiguous" else T.strided_view(base, [2, 2], [4, 2], 2)
    want = expected_export(**kwargs)
    try:
        cap = t.__dlpack__(**kwargs)
    except (TypeError, OverflowError, BufferError) as e:
        assert (type(e).__name__, str(e) if want[1] is not None else None) == want
        if want[1] is None:
            arg = next(k for k in ("max_version", "dl_device", "copy") if k in kwargs and k in str(e))
            assert arg in kwargs
        return
    _, name, flags, shared = want
    assert want[0] == "ok" and capsule_name(cap) == name
    record = capsule_record(cap)
    if flags is not None:
        assert (record.version.major, record.version.minor, record.flags) == (1, 0, flags)
    d = record.dl_tensor
    own = np.asarray(t).__array_interface__["data"][0]
    assert (d.data == own) is shared
    assert m.Tensor.from_dlpack(cap).tobytes() == t.tobytes()
    assert capsule_name(cap) == "used_" + name

