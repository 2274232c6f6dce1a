import concurrent.futures
import importlib
import multiprocessing
import pathlib
import pickle
import subprocess
import sys

import pytest

import tovrel._tovrel as m


def test_version_and_build():
    assert m.__version__ == "0.1.0-rc.10"
    assert m.__build__ == "2026.06-0.1.0-rc.10"
    assert m.__doc__ == ""


def test_all_starts_in_registration_order():
    assert m.__all__[:5] == [
        "__version__",
        "__build__",
        "TovrelException",
        "ProtocolException",
        "EnvironmentException",
    ]
    assert len(set(m.__all__)) == len(m.__all__)
    for name in m.__all__:
        assert hasattr(m, name)


def test_groups_keep_their_registration_order():
    # One name of each group, in the order the module registers the groups; new groups take
    # their place in this sequence, not at the end.
    anchors = ["__version__", "TovrelException", "SpaceSpec", "ServeOptions", "PyEnvServer", "PyEnvClient",
               "PyViewer", "PyVideoWriter", "_set_python_peer_info", "sandbox_start_env", "ENV_METADATA_KEY",
               "AdapterPlan"]
    present = [name for name in anchors if name in m.__all__]
    assert present == anchors
    positions = [m.__all__.index(name) for name in anchors]
    assert positions == sorted(positions)


@pytest.mark.parametrize(
    "name,base,doc",
    [
        ("TovrelException", RuntimeError, "Base exception for Tovrel errors"),
        ("ProtocolException", "TovrelException", "Protocol-level errors (generation mismatch, invalid messages)"),
        ("EnvironmentException", "TovrelException", "Environment-level errors (from the spaces environment)"),
    ],
)
def test_exception_types(name, base, doc):
    cls = getattr(m, name)
    base = getattr(m, base) if isinstance(base, str) else base
    assert cls.__mro__[1] is base
    assert cls.__module__ == "_tovrel"
    assert cls.__name__ == name
    assert cls.__doc__ == doc


def test_sibling_exceptions_are_unrelated():
    assert not issubclass(m.ProtocolException, m.EnvironmentException)
    assert not issubclass(m.EnvironmentException, m.ProtocolException)
    with pytest.raises(RuntimeError):
        raise m.EnvironmentException("boom")


class UserError(m.EnvironmentException):
    pass


def raise_in_worker(kind):
    if kind == "user":
        raise UserError("user's own", 7)
    raise getattr(m, kind)(f"{kind} from a worker", 3)


@pytest.mark.parametrize("kind", ["TovrelException", "ProtocolException", "EnvironmentException", "user"])
def test_exceptions_cross_a_pickle_whole(kind):
    # The types name the module "_tovrel", which cannot be imported; a worker's error still
    # reaches its parent as itself, with its arguments and notes, not as a PicklingError.
    cls = UserError if kind == "user" else getattr(m, kind)
    err = cls("message", 1)
    err.add_note("a note")
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(err, protocol))
        assert type(back) is cls
        assert back.args == ("message", 1)
        assert back.__notes__ == ["a note"]
    ctx = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=ctx) as pool:
        with pytest.raises(cls) as caught:
            pool.submit(raise_in_worker, kind).result(timeout=60)
    assert type(caught.value) is cls
    assert caught.value.args[1] in (3, 7)


def test_reimport_gives_identical_exception_types():
    old = sys.modules.pop("tovrel._tovrel")
    try:
        fresh = importlib.import_module("tovrel._tovrel")
        assert fresh is not old
        assert fresh.TovrelException is old.TovrelException
        assert fresh.EnvironmentException is old.EnvironmentException
        assert fresh.__all__ == old.__all__
        assert fresh.__all__ is not old.__all__
    finally:
        sys.modules["tovrel._tovrel"] = old


def test_test_hooks_are_a_submodule_outside_all():
    from tovrel._tovrel import _testing as T

    assert T.__name__ == "tovrel._tovrel._testing"
    assert T.Value.__module__ == "tovrel._tovrel._testing"
    assert "_testing" not in m.__all__


def test_package_has_one_native_module():
    # A second extension module linked from the same static libraries would carry a second copy of
    # the generated protobuf code (registering the same schema files twice) and of every registry.
    package = pathlib.Path(m.__file__).parent
    natives = sorted(p.name for p in package.rglob("*") if p.suffix in (".so", ".pyd"))
    assert natives == [pathlib.Path(m.__file__).name]


# Run in a fresh interpreter so that the import order is known and an abort in the protobuf runtime
# shows as a failed child rather than taking the test session down.
HOOKS_AND_WIRE = """
import gymnasium as gym
import numpy as np
import tovrel._tovrel as m
from tovrel._tovrel import _testing as T

space = m.space_spec_from_gym_space(gym.spaces.Box(0.0, 1.0, (2,), np.float32))
value = T.to_value(np.array([0.5, 0.25], np.float32), space)
assert np.asarray(value.to_py()).tolist() == [0.5, 0.25]
try:
    T.raise_core_error("Environment", "boom")
except m.EnvironmentException as e:
    assert type(e) is m.EnvironmentException, type(e)
server = m.PyEnvServer(gym.make("CartPole-v1"), "tcp://127.0.0.1:0")
server.start()
try:
    client = m.PyEnvClient(server.address(), request_timeout_seconds=10.0)
    obs, info = client.reset(seeds=[3])
    assert len(obs) == 4, obs
    client.close()
finally:
    server.shutdown()
    server.wait(10.0)
print("ok")
"""


def test_hooks_and_the_wire_in_one_process():
    r = subprocess.run([sys.executable, "-c", HOOKS_AND_WIRE], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"
    assert "already exists in database" not in r.stderr
