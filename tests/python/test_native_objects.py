"""Every native class of the module used carelessly: an instance made without its constructor, and
pickling or copying an instance at every protocol. Each is refused with a TypeError that says what
was wrong; none may end the process."""

import contextlib
import copy
import json
import pickle

import gymnasium as gym
import numpy as np
import pytest

import tovrel._tovrel as m
from envclient_helpers import SlowEnv, serving, vector_of
from model_helpers import cartpole_contract, served
from tovrel._tovrel import _testing as T

NATIVE_CLASSES = sorted(
    name
    for name in m.__all__
    if isinstance(getattr(m, name), type) and not issubclass(getattr(m, name), BaseException)
)
# Made by the module's functions only.
MADE_BY_FUNCTIONS = {"SpaceSpec", "EnvContract", "Space", "Advisory", "AdapterPlan"}


@pytest.mark.parametrize("name", NATIVE_CLASSES)
def test_an_instance_needs_its_constructor(name):
    """A bare __new__ gave an object with no native object behind it, whose first method call
    crashed the process."""
    cls = getattr(m, name)
    with pytest.raises(TypeError) as e:
        cls.__new__(cls)
    if name not in MADE_BY_FUNCTIONS:
        assert str(e.value) == f"{name} objects are created by calling {name}{cls.__text_signature__}"
    else:
        assert str(e.value) == f"cannot create 'tovrel._tovrel.{name}' instances"


@pytest.mark.parametrize("name", ["Batch", "Meta", "Value"])
def test_a_test_hook_class_is_made_by_its_functions_only(name):
    """A bare __new__ gave an object with no native object behind it, whose methods read
    memory that was never set."""
    cls = getattr(T, name)
    text = f"cannot create 'tovrel._tovrel._testing.{name}' instances"
    for make in (cls, lambda: cls.__new__(cls)):
        with pytest.raises(TypeError) as e:
            make()
        assert str(e.value) == text


def _plan():
    """A plan whose model asks for an optional camera the environment does not have."""
    tags = {
        "observation": {"rgb": {"type": "image", "role": m.IMAGE_PRIMARY}},
        "action": {"components": [{"role": m.ACTION_GRIPPER, "dim": 1}]},
    }
    camera = {"type": "image", "role": m.IMAGE_WRIST, "optional": True, "height": 4, "width": 4, "channels": 3}
    spec = {"input": {"cam": camera}, "output": {"components": [{"role": m.ACTION_GRIPPER, "dim": 1}]}}
    obs = gym.spaces.Dict({"rgb": gym.spaces.Box(0, 255, (8, 8, 3), np.uint8)})
    return m.adapters_resolve(json.dumps(tags), obs, gym.spaces.Box(-1, 1, (1,)), json.dumps(spec))


# name -> a function of (a context for servers and clients, tmp_path) giving an instance.
MAKERS = {
    "ServeOptions": lambda ctx, tmp: m.ServeOptions(),
    "PyEnvServer": lambda ctx, tmp: m.PyEnvServer(SlowEnv(), "127.0.0.1:0"),
    "PyVectorEnvServer": lambda ctx, tmp: m.PyVectorEnvServer(vector_of(SlowEnv, 2), "127.0.0.1:0"),
    "PyModel": lambda ctx, tmp: m.PyModel(lambda obs, ctx: 0),
    "PyModelClient": lambda ctx, tmp: m.PyModelClient(
        ctx.enter_context(served("trivial", tmp)).address, cartpole_contract()
    ),
    "PyEnvClient": lambda ctx, tmp: m.PyEnvClient(
        ctx.enter_context(serving(m.PyEnvServer(SlowEnv(), "127.0.0.1:0")))
    ),
    "PyVectorEnvClient": lambda ctx, tmp: m.PyVectorEnvClient(
        ctx.enter_context(serving(m.PyVectorEnvServer(vector_of(SlowEnv, 2), "127.0.0.1:0")))
    ),
    "PyViewer": lambda ctx, tmp: m.PyViewer(terminal=False),
    "PyVideoWriter": lambda ctx, tmp: m.PyVideoWriter(str(tmp / "v.mp4"), 16, 16),
    "Tensor": lambda ctx, tmp: m.Tensor(b"\x01\x02", [2], "uint8"),
    "SpaceSpec": lambda ctx, tmp: m.discrete_space_spec(3),
    "Space": lambda ctx, tmp: m.discrete_space_spec(3).to_space(),
    "EnvContract": lambda ctx, tmp: T.make_env_contract(
        "x", 1, m.discrete_space_spec(2), m.discrete_space_spec(2), ""
    ),
    "AdapterPlan": lambda ctx, tmp: _plan(),
    "Advisory": lambda ctx, tmp: _plan().advisories()[0],
}

COPIES = [
    *[(f"pickle protocol {p}", lambda o, p=p: pickle.dumps(o, p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)],
    ("copy.copy", copy.copy),
    ("copy.deepcopy", copy.deepcopy),
    ("__reduce__", lambda o: o.__reduce__()),
    ("__reduce_ex__(0)", lambda o: o.__reduce_ex__(0)),
]


def test_the_makers_cover_every_class():
    assert sorted(MAKERS) == NATIVE_CLASSES


@pytest.mark.parametrize("name", NATIVE_CLASSES)
def test_pickling_and_copying_are_refused(name, tmp_path):
    """Protocols 0 and 1 (and `__reduce__`) called the native base class on its own, which ended
    the process with an uncaught C++ exception."""
    with contextlib.ExitStack() as ctx:
        obj = MAKERS[name](ctx, tmp_path)
        assert type(obj) is getattr(m, name)
        for label, make_copy in COPIES:
            with pytest.raises(TypeError) as e:
                make_copy(obj)
            assert str(e.value) == f"cannot pickle 'tovrel._tovrel.{name}' object", label
        if hasattr(obj, "close"):
            obj.close()


# name -> (args, kwargs) of a second __init__, each a call the constructor would accept.
SECOND_INIT = {
    "ServeOptions": ((), {"allow_remote_shutdown": True}),
    "PyEnvServer": ((SlowEnv(), "127.0.0.1:0"), {}),
    "PyVectorEnvServer": ((vector_of(SlowEnv, 2), "127.0.0.1:0"), {}),
    "PyModel": ((lambda obs, ctx: 1,), {}),
    "PyModelClient": (("127.0.0.1:1", cartpole_contract()), {}),
    "PyEnvClient": (("127.0.0.1:1",), {}),
    "PyVectorEnvClient": (("127.0.0.1:1",), {}),
    "PyViewer": ((), {"terminal": False, "fps": 5}),
    "PyVideoWriter": (("other.mp4", 32, 32), {}),
    "Tensor": ((b"\x03\x04\x05", [3], "uint8"), {}),
}


def test_the_second_inits_cover_every_constructor():
    assert sorted(SECOND_INIT) == sorted(set(NATIVE_CLASSES) - MADE_BY_FUNCTIONS)


@pytest.mark.parametrize("name", sorted(SECOND_INIT))
def test_a_second_init_is_refused(name, tmp_path):
    """A second __init__ was skipped without a word: `options.__init__(allow_remote_shutdown=True)`
    returned None and changed nothing."""
    cls = getattr(m, name)
    with contextlib.ExitStack() as ctx:
        obj = MAKERS[name](ctx, tmp_path)
        args, kwargs = SECOND_INIT[name]
        with pytest.raises(TypeError) as e:
            obj.__init__(*args, **kwargs)
        assert str(e.value) == f"'tovrel._tovrel.{name}' object is already initialized"
        # The __init__ of one class refuses an object of another.
        with pytest.raises(TypeError) as e:
            cls.__init__(object(), *args, **kwargs)
        assert str(e.value) == f"descriptor '__init__' for 'tovrel._tovrel.{name}' objects doesn't apply to a 'object' object"
        if name == "Tensor":
            assert obj.tobytes() == b"\x01\x02"  # the first construction stands
        if hasattr(obj, "close"):
            obj.close()
