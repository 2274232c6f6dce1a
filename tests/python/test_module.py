import importlib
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
