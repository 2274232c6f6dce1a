"""SpaceSpec, Space and EnvContract, and the specification functions."""
import inspect
import math
import subprocess
import sys

import gymnasium.spaces as gs
import numpy as np
import pytest

import tovrel._tovrel as m
from tovrel._tovrel import _testing as T


def test_registration_order_of_spaces_rows():
    assert m.__all__[5:17] == [
        "SpaceSpec",
        "EnvContract",
        "Space",
        "Tensor",
        "space_spec_from_gym_space",
        "box_space_spec",
        "discrete_space_spec",
        "multi_binary_space_spec",
        "multi_discrete_space_spec",
        "text_space_spec",
        "dict_space_spec",
        "tuple_space_spec",
    ]


@pytest.mark.parametrize("name", ["SpaceSpec", "EnvContract", "Space", "Tensor"])
def test_classes_are_final_module_classes(name):
    cls = getattr(m, name)
    assert cls.__module__ == "tovrel._tovrel" and cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", ["SpaceSpec", "EnvContract", "Space"])
def test_classes_without_constructor(name):
    with pytest.raises(TypeError, match="cannot create"):
        getattr(m, name)()
    assert getattr(m, name).__doc__ is None


@pytest.mark.parametrize(
    "func,signature",
    [
        (m.space_spec_from_gym_space, "(space)"),
        (m.box_space_spec, "(low, high, shape, dtype=None)"),
        (m.discrete_space_spec, "(n, start=0, dtype=None)"),
        (m.multi_binary_space_spec, "(shape, dtype=None)"),
        (m.multi_discrete_space_spec, "(nvec, dtype=None)"),
        (m.text_space_spec, "(max_length, min_length=1, charset=None)"),
        (m.dict_space_spec, "(entries)"),
        (m.tuple_space_spec, "(spaces)"),
    ],
)
def test_function_text_signatures(func, signature):
    assert str(inspect.signature(func)) == signature


def test_method_text_signatures():
    assert m.Space.seed.__text_signature__ == "($self, seed=None)"
    assert m.Space.contains.__text_signature__ == "($self, value)"
    assert m.SpaceSpec.to_gym_space.__text_signature__ == "($self)"
    assert m.EnvContract.to_dict.__text_signature__ == "($self)"


def test_box_space_spec_bounds_choice():
    assert m.box_space_spec(-math.inf, math.inf, [2])._details() == {"bounds_kind": "unbounded"}
    d = m.box_space_spec(-math.inf, 1.0, [2])._details()
    assert d == {"bounds_kind": "uniform", "low": -math.inf, "high": 1.0}
    d = m.box_space_spec(0.9, 10.9, [2], "int32")._details()
    assert d == {"bounds_kind": "typed_uniform", "low": [0], "high": [10]}
    s = m.box_space_spec(0, 1, [3])
    assert (s.kind, s.shape, s.dtype) == ("box", [3], "float32")
    with pytest.raises(ValueError, match="out of range"):
        m.box_space_spec(0, 300, [1], "uint8")


def test_builder_defaults():
    s = m.discrete_space_spec(4)
    assert s._details() == {"n": 4, "start": 0} and s.dtype == "int64"
    assert m.multi_binary_space_spec([8]).dtype == "uint8"
    assert m.multi_binary_space_spec([8])._details() == {"size": 8}
    assert m.multi_binary_space_spec([2, 4])._details() == {"dims": [2, 4]}
    assert m.multi_discrete_space_spec([2, 3, 4]).shape == [3]
    assert m.text_space_spec(5)._details() == {"min_length": 1, "max_length": 5, "charset": ""}
    assert m.discrete_space_spec(2, dtype="INT64").dtype == "int64"


def test_dtype_argument_errors():
    with pytest.raises(ValueError) as e:
        m.discrete_space_spec(2, dtype=" int64")
    assert str(e.value) == 'unsupported dtype " int64"'
    with pytest.raises(ValueError, match=r'^unsupported dtype "complex64"$'):
        m.box_space_spec(0, 1, [1], "complex64")


@pytest.mark.parametrize(
    "call,arg,exc",
    [
        (lambda: m.discrete_space_spec("3"), "n", TypeError),
        (lambda: m.discrete_space_spec(2**70), "n", OverflowError),
        (lambda: m.box_space_spec("a", 1, [1]), "low", TypeError),
        (lambda: m.box_space_spec(0, 1, "ab"), "shape", TypeError),
        (lambda: m.multi_discrete_space_spec([1, "x"]), "nvec", TypeError),
        (lambda: m.text_space_spec(5, charset=3), "charset", TypeError),
        (lambda: m.dict_space_spec([("a", m.discrete_space_spec(2))]), "entries", TypeError),
    ],
)
def test_argument_errors_name_the_argument(call, arg, exc):
    with pytest.raises(exc) as e:
        call()
    assert f"'{arg}'" in str(e.value)


def test_builder_validation_error_text():
    with pytest.raises(ValueError) as e:
        m.discrete_space_spec(0)
    assert str(e.value).startswith("$: ")


def test_dict_and_tuple_specs():
    d = m.dict_space_spec({"b": m.discrete_space_spec(2), "a": m.discrete_space_spec(3).to_space()})
    assert list(d._details()["spaces"]) == ["a", "b"]
    assert isinstance(d._details()["spaces"]["a"], m.SpaceSpec)
    assert d._to_dict()["details"]["spaces"]["a"] == {"kind": "discrete", "shape": [], "dtype": "int64", "details": {"n": 3, "start": 0}}
    with pytest.raises(TypeError) as e:
        m.dict_space_spec({"a": 3})
    assert str(e.value) == 'dict entry "a" is not a Tovrel space or SpaceSpec'
    t = m.tuple_space_spec(iter([m.discrete_space_spec(2), m.text_space_spec(3)]))
    assert [c.kind for c in t._details()["spaces"]] == ["discrete", "text"]
    with pytest.raises(TypeError, match="^tuple item is not a Tovrel space or SpaceSpec$"):
        m.tuple_space_spec([1])
    assert d.dtype == "float32" and t.dtype == "float32"


@pytest.mark.parametrize(
    "wrap",
    [lambda s: m.tuple_space_spec([s]), lambda s: m.dict_space_spec({"k": s})],
    ids=["tuple", "dict"],
)
def test_nesting_of_built_specs_is_bounded(wrap):
    # Every walk over a specification (validation, copies, display, sampling, the
    # codec) recurses per level: built one level at a time, a deep enough tree ran
    # out of native stack (a segmentation fault at about 20,000 levels). The
    # builders stop where the Gymnasium conversion does.
    spec = m.discrete_space_spec(2)
    for _ in range(1000):
        spec = wrap(spec)
    assert spec.to_space().contains(spec.to_space().sample())
    with pytest.raises(RecursionError) as e:
        wrap(spec)
    assert str(e.value) == "maximum nesting depth of 1000 exceeded while building a space specification"
    with pytest.raises(RecursionError):
        m.tuple_space_spec([m.discrete_space_spec(2), spec])


def test_repr_and_dict_forms():
    s = m.box_space_spec(-1, 1, [3])
    assert repr(s) == "Box(-1.0, 1.0, (3,), float32)"
    assert repr(s.to_space()) == repr(s)
    assert s._to_dict() == {"kind": "box", "shape": [3], "dtype": "float32", "details": {"bounds_kind": "uniform", "low": -1.0, "high": 1.0}}
    # each call builds fresh objects
    assert s._to_dict() is not s._to_dict() and s.shape is not s.shape


@pytest.mark.parametrize(
    "space",
    [
        gs.Box(0, 255, (4, 4, 3), np.uint8),
        gs.Box(-1.0, 1.0, (2, 3), np.float32),
        gs.Box(-np.inf, np.inf, (2,), np.float64),
        gs.Discrete(5, start=3),
        gs.MultiBinary([2, 3]),
        gs.MultiDiscrete([[2, 3], [4, 5]]),
        gs.Text(6, min_length=2, charset="abc"),
        gs.Dict({"pos": gs.Box(-1, 1, (2,)), "id": gs.Discrete(4)}),
        gs.Tuple((gs.Discrete(3), gs.MultiBinary(2))),
    ],
    ids=lambda s: type(s).__name__,
)
def test_space_samples_conform_and_repeat_per_seed(space):
    sp = m.space_spec_from_gym_space(space).to_space()
    assert sp.seed(7) == 7
    first = [sp.sample() for _ in range(3)]
    sp.seed(7)
    again = [sp.sample() for _ in range(3)]
    for a, b in zip(first, again):
        assert T.to_value(a, sp, native=True).to_py(native=True) is not None
        assert _plain(a) == _plain(b)
        assert sp.contains(a)
        assert space.contains(_to_gym_value(a, space))


def _plain(v):
    if isinstance(v, m.Tensor):
        return (v.dtype, v.shape, v.tobytes())
    if isinstance(v, dict):
        return {k: _plain(x) for k, x in v.items()}
    if isinstance(v, tuple):
        return tuple(_plain(x) for x in v)
    return v


def _to_gym_value(v, space):
    if isinstance(v, m.Tensor):
        return np.asarray(v, dtype=space.dtype)
    if isinstance(v, dict):
        return {k: _to_gym_value(x, space[k]) for k, x in v.items()}
    if isinstance(v, tuple):
        return tuple(_to_gym_value(x, s) for x, s in zip(v, space.spaces))
    if isinstance(space, gs.Discrete):
        return np.int64(v)
    return v


def test_space_seed_and_contains_rules():
    sp = m.discrete_space_spec(3).to_space()
    drawn = sp.seed()
    assert isinstance(drawn, int) and 0 <= drawn < 2**64
    assert sp.seed(2**64 - 1) == 2**64 - 1
    # Any integer, NumPy's included, as Gymnasium's spaces take it.
    assert sp.seed(np.int64(7)) == 7 and sp.seed(np.uint64(2**64 - 1)) == 2**64 - 1
    with pytest.raises(OverflowError, match="'seed'"):
        sp.seed(np.int64(-1))
    with pytest.raises(OverflowError, match="'seed'"):
        sp.seed(-1)
    with pytest.raises(TypeError, match="'seed'"):
        sp.seed(1.5)
    assert sp.contains(2) and not sp.contains(3) and not sp.contains("x") and not sp.contains({"a": 1})
    box = m.box_space_spec(0, 1, [2]).to_space()
    assert box.contains([0.5, 0.5]) and not box.contains([0.5, 2.0]) and not box.contains([1.0])
    assert isinstance(box.spec, m.SpaceSpec) and box.spec is not box.spec
    assert (box.kind, box.shape, box.dtype) == ("box", [2], "float32")


@pytest.mark.parametrize(
    "spec",
    [
        m.box_space_spec(0, 1, [2**29, 2**29]),
        m.text_space_spec(2**62, min_length=2**61),
        m.dict_space_spec({"small": m.discrete_space_spec(2), "huge": m.box_space_spec(0, 1, [2**29, 2**29])}),
    ],
    ids=["Box", "Text", "Dict"],
)
@pytest.mark.no_sanitizer("a sample beyond any address space: the runtime's operator new aborts, not throws")
def test_a_sample_too_large_for_memory_names_the_space(spec):
    """Such a sample ended in a bare MemoryError("std::bad_alloc") that did not say what was too
    big. (Every size here is beyond any address space, so the allocation fails at once.)"""
    with pytest.raises(MemoryError) as e:
        spec.to_space().sample()
    assert str(e.value) == f"not enough memory for a sample of {spec!r}"


def test_fresh_spaces_draw_different_seeds():
    spec = m.box_space_spec(0, 1, [16])
    a, b = spec.to_space().sample(), spec.to_space().sample()
    assert a.tobytes() != b.tobytes()


@pytest.mark.parametrize(
    "spec, dtype",
    [
        (m.box_space_spec(0, 1, [3]), np.float32),
        (m.box_space_spec(0, 1, [3], "uint8"), np.uint8),
        (m.multi_binary_space_spec([3]), np.uint8),
        (m.multi_discrete_space_spec([2, 2, 2]), np.int64),
    ],
    ids=repr,
)
@pytest.mark.no_sanitizer("a value beyond any address space: the runtime's operator new aborts, not throws")
@pytest.mark.parametrize("shape", [(2**58,), (2**29, 2**29)])
def test_contains_is_false_for_a_value_too_large_to_convert(spec, dtype, shape):
    """A broadcast array of 2**58 elements cannot be read into memory: contains raised
    MemoryError("std::bad_alloc") rather than answering False, as for any value whose
    conversion fails."""
    value = np.broadcast_to(dtype(1), shape)
    assert spec.to_space().contains(value) is False


FORKED_SEEDS = """
import os
import tovrel._tovrel as m

spec = m.discrete_space_spec(2)
spec.to_space()  # the parent has drawn a seed before it forks
pipes = []
for _ in range(3):
    r, w = os.pipe()
    if os.fork() == 0:
        os.write(w, str(spec.to_space().seed()).encode())
        os._exit(0)
    os.close(w)
    pipes.append(r)
for r in pipes:
    print(os.read(r, 64).decode())
    os.wait()
print(spec.to_space().seed())
"""


def test_forked_processes_draw_their_own_fresh_seeds():
    """Workers forked from one parent (a vector of environments, a pool of
    samplers) each drew the same "fresh" seeds, so their spaces sampled in
    lockstep."""
    proc = subprocess.run([sys.executable, "-c", FORKED_SEEDS], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    seeds = proc.stdout.split()
    assert len(seeds) == 4 and len(set(seeds)) == 4, seeds


def test_env_contract_properties():
    obs = m.box_space_spec(0, 1, [2])
    act = m.discrete_space_spec(3)
    c = T.make_env_contract("CartPole-v1", 4, obs, act, "", {"b": 1, "a": [True, "x"]})
    assert c.id == "CartPole-v1" and c.num_envs == 4 and c.render_mode is None
    assert list(c.metadata) == ["a", "b"] and c.metadata == {"a": [True, "x"], "b": 1}
    assert repr(c) == 'EnvContract(id="CartPole-v1", num_envs=4)'
    assert c.observation_space._to_dict() == obs._to_dict()
    assert c.env is not c and c.env.to_dict() == c.to_dict() and c.spec.to_dict() == c.to_dict()
    d = c.to_dict()
    assert list(d) == ["id", "render_mode", "num_envs", "metadata", "observation_space", "action_space"]
    assert d["action_space"] == act._to_dict()
    c2 = T.make_env_contract('a"b', 1, None, act, "rgb_array")
    assert c2.render_mode == "rgb_array" and c2.metadata is None
    assert repr(c2) == 'EnvContract(id="a\\"b", num_envs=1)'
    with pytest.raises(RuntimeError, match="^remote environment contract missing observation_space$") as e:
        _ = c2.observation_space
    assert type(e.value) is RuntimeError
    with pytest.raises(RuntimeError, match="^remote environment contract missing observation_space$") as e:
        c2.to_dict()
    assert type(e.value) is RuntimeError

