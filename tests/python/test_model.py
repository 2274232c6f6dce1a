"""PyModel, predict_seed and PyModelClient in this process: registration,
argument conversion and the errors raised before any network activity."""

import contextlib
import socket
import struct
import sys
import types

import gymnasium.spaces as gs
import numpy as np
import pytest

import tovrel._tovrel as t
from model_helpers import cartpole_contract


def fnv1a_seed(episode_seed, predict_index):
    h = 0xCBF29CE484222325
    data = struct.pack("<q", episode_seed) + b"\xfe" + struct.pack("<Q", predict_index)
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h & 0xFFFFFFFF


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


def argument_note(name):
    """The note naming the argument whose conversion failed: exceptions carry notes from Python 3.11 on."""
    return [f"while processing '{name}'"] if sys.version_info >= (3, 11) else []


# ---- registration


def test_registered_in_order_with_text_signatures():
    names = list(t.__all__)
    assert names[names.index("PyVectorEnvServer") + 1:names.index("PyVectorEnvServer") + 4] == [
        "PyModel", "PyModelClient", "PyEnvClient"]
    assert names.index("PyVideoWriter") < names.index("predict_seed") < names.index("_set_python_peer_info")
    for cls in (t.PyModel, t.PyModelClient):
        assert cls.__module__ == "tovrel._tovrel" and cls.__qualname__ == cls.__name__
    assert t.PyModel.__text_signature__ == (
        "(predict_fn, configure_fn=None, on_episode_end=None, on_close=None, predict_chunk_fn=None, "
        "predict_batch_fn=None, predict_chunk_batch_fn=None, allow_fusion=True, native_chunk=None)")
    assert t.PyModel.serve.__text_signature__ == "($self, address, options=None)"
    assert t.PyModelClient.__text_signature__ == (
        "(address, env_contract, execution_horizon=1, *, connect_timeout_seconds=None, request_timeout_seconds=None)")
    assert t.PyModelClient.__doc__.startswith(
        "Client handle to a model (policy) server: the model-side mirror of `PyEnvClient`.\n"
        "Bound to one env contract (one route) for its lifetime")
    assert t.PyModelClient.env_id.__doc__ == (
        "The env (adapter) routing key this client uses with the model \u2014 a UUIDv7\nminted at connect.")
    assert t.PyModelClient.reset.__text_signature__ == "($self, seed=None)"
    assert t.PyModelClient.reset.__doc__.endswith("the served model's `context[\"episode_seed\"]`.")
    for name in ("address", "env_id", "observation_space", "action_space", "close"):
        assert getattr(t.PyModelClient, name).__text_signature__ == "($self)"
    assert t.PyModelClient.predict.__text_signature__ == "($self, observation)"
    assert t.predict_seed.__text_signature__ == "(episode_seed, predict_index)"
    assert t.predict_seed.__doc__.startswith(
        "The per-predict sampling seed for an episode's `predict_index`-th re-plan.")


# ---- predict_seed


@pytest.mark.parametrize("episode_seed,predict_index", [(0, 0), (7, 3), (-1, 2**64 - 1), (-(2**63), 12345)])
def test_predict_seed_follows_fnv1a(episode_seed, predict_index):
    got = t.predict_seed(episode_seed, predict_index)
    assert got == fnv1a_seed(episode_seed, predict_index)
    assert 0 <= got < 2**32


def test_predict_seed_values_and_argument_errors():
    assert t.predict_seed(0, 0) == 3060724065
    assert t.predict_seed(predict_index=0, episode_seed=0) == 3060724065
    with pytest.raises(OverflowError) as e:
        t.predict_seed(0, -1)
    assert notes(e) == argument_note("predict_index")
    with pytest.raises(OverflowError):
        t.predict_seed(2**63, 0)
    with pytest.raises(TypeError) as e:
        t.predict_seed("1", 0)
    assert notes(e) == argument_note("episode_seed")
    with pytest.raises(TypeError, match=r"missing required argument 'predict_index' \(pos 2\)"):
        t.predict_seed(1)


# ---- PyModel


def test_model_accepts_any_objects_and_defaults():
    t.PyModel(lambda o, c: 0)
    t.PyModel(None)  # not callable: noticed only by a predict
    t.PyModel(print, None, None, None, None, None, None, False, None)
    t.PyModel(predict_fn=print, native_chunk=4, allow_fusion=True, configure_fn=lambda c: None)
    t.PyModel(print, native_chunk=2**32 - 1)


# How a refusal names NumPy's boolean scalar type beside Python's bool ("bool_" before NumPy 2).
NP_BOOL = "numpy.bool" if type(np.True_).__name__ == "bool" else type(np.True_).__name__


@pytest.mark.parametrize(
    "kwargs,error,message,note",
    [
        ({"allow_fusion": None}, TypeError, "'None' is not an instance of 'bool'", "allow_fusion"),
        ({"allow_fusion": 1}, TypeError, "'int' object is not an instance of 'bool'", "allow_fusion"),
        # NumPy's bool type is also named "bool": the refusal names its module.
        ({"allow_fusion": np.True_}, TypeError, f"'{NP_BOOL}' object is not an instance of 'bool'", "allow_fusion"),
        ({"native_chunk": -1}, OverflowError, None, "native_chunk"),
        ({"native_chunk": 2**32}, OverflowError, "out of range integral type conversion attempted", "native_chunk"),
        ({"native_chunk": "4"}, TypeError, None, "native_chunk"),
        ({"native_chunk": 4.0}, TypeError, None, "native_chunk"),
        ({"unknown": 1}, TypeError, "PyModel() got an unexpected keyword argument 'unknown'", None),
    ],
)
def test_model_argument_errors(kwargs, error, message, note):
    with pytest.raises(error) as e:
        t.PyModel(print, **kwargs)
    if message is not None:
        assert str(e.value) == message
    if note is not None and sys.version_info >= (3, 11):
        assert notes(e) == [f"while processing '{note}'"]


def test_model_binding_errors():
    with pytest.raises(TypeError, match=r"missing required argument 'predict_fn' \(pos 1\)"):
        t.PyModel()
    with pytest.raises(TypeError, match=r"given by name \('predict_fn'\) and position \(1\)"):
        t.PyModel(print, predict_fn=print)
    with pytest.raises(TypeError, match="at most 9 positional arguments"):
        t.PyModel(*([None] * 10))


def test_serve_argument_errors_come_before_serving():
    model = t.PyModel(print)
    with pytest.raises(ValueError, match="^invalid address: "):
        model.serve("https://127.0.0.1:1")
    with pytest.raises(TypeError) as e:
        model.serve(5)
    assert notes(e) == argument_note("address")
    with pytest.raises(TypeError, match="ServeOptions"):
        model.serve("tcp://127.0.0.1:0", options=3)
    with pytest.raises(TypeError, match="missing required argument 'address'"):
        model.serve()


def test_serve_on_a_taken_port_raises_the_server_error():
    with contextlib.closing(socket.socket()) as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        with pytest.raises(RuntimeError, match="^server error: "):
            t.PyModel(print).serve(f"tcp://127.0.0.1:{port}")


# ---- PyModelClient before any connection


def test_client_contract_errors_come_before_time_limits():
    good = cartpole_contract()
    with pytest.raises(AttributeError):
        t.PyModelClient("127.0.0.1:1", types.SimpleNamespace(id="x"), request_timeout_seconds=-1)
    for name in ("observation_space", "action_space"):
        bad = types.SimpleNamespace(**{**vars(good), name: gs.Discrete(2)})
        with pytest.raises(TypeError, match=f"^env contract {name} is not a Tovrel space spec$"):
            t.PyModelClient("127.0.0.1:1", bad, request_timeout_seconds=-1)
    with pytest.raises(TypeError):
        t.PyModelClient("127.0.0.1:1", types.SimpleNamespace(**{**vars(good), "id": 3}))


@pytest.mark.parametrize("name", ["connect_timeout_seconds", "request_timeout_seconds"])
@pytest.mark.parametrize("value", [-1.0, float("nan"), float("inf"), 2.0**64])
def test_client_time_limit_values(name, value):
    with pytest.raises(ValueError, match=f"^{name} must be a non-negative finite float or None$"):
        t.PyModelClient("127.0.0.1:1", cartpole_contract(), **{name: value})


def test_client_argument_conversion_errors():
    c = cartpole_contract()
    cases = [
        ((3, c), {}, TypeError, "address"),
        (("127.0.0.1:1", c, -1), {}, OverflowError, "execution_horizon"),
        (("127.0.0.1:1", c, 2**32), {}, OverflowError, "execution_horizon"),
        (("127.0.0.1:1", c, None), {}, TypeError, "execution_horizon"),
        (("127.0.0.1:1", c), {"connect_timeout_seconds": "1"}, TypeError, "connect_timeout_seconds"),
        (("127.0.0.1:1", c), {"request_timeout_seconds": []}, TypeError, "request_timeout_seconds"),
    ]
    for args, kwargs, error, name in cases:
        with pytest.raises(error) as e:
            t.PyModelClient(*args, **kwargs)
        if sys.version_info >= (3, 11):
            assert notes(e) == [f"while processing '{name}'"], (args, kwargs)
    with pytest.raises(TypeError, match="takes at most 3 positional arguments"):
        t.PyModelClient("127.0.0.1:1", c, 1, 1.0)


def test_client_connect_time_limit_against_a_silent_listener():
    with contextlib.closing(socket.socket()) as s:
        s.bind(("127.0.0.1", 0))
        s.listen()  # accepts connections at the TCP level, never answers
        port = s.getsockname()[1]
        with pytest.raises(TimeoutError, match=r"^remote model connect timed out after 1\.500s$"):
            t.PyModelClient(f"127.0.0.1:{port}", cartpole_contract(), connect_timeout_seconds=1.5)


def test_client_invalid_address_is_the_address_error():
    with pytest.raises(ValueError, match="^invalid address: "):
        t.PyModelClient("https://127.0.0.1:1", cartpole_contract())
