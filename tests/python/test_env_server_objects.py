"""The environment-hosting surface of the module without a network peer:
registration order, ServeOptions, _set_python_peer_info, the mapping of core
errors to exceptions, server construction errors, the server state machine,
the bounded close, and the step-result normalisers and frame encoder."""
import enum
import os
import re
import socket
import subprocess
import sys
import threading
import time

import gymnasium as gym
import numpy as np
import pytest

import tovrel._tovrel as m
from small_env import script
from tovrel._tovrel import _testing as t

# ---- registration


def test_all_keeps_registration_order_so_far():
    all_ = m.__all__
    assert all_[5:17] == [
        "SpaceSpec", "EnvContract", "Space", "Tensor", "space_spec_from_gym_space", "box_space_spec",
        "discrete_space_spec", "multi_binary_space_spec", "multi_discrete_space_spec", "text_space_spec",
        "dict_space_spec", "tuple_space_spec",
    ]
    assert all_[17:20] == ["ServeOptions", "PyEnvServer", "PyVectorEnvServer"]
    assert all_.index("_set_python_peer_info") > all_.index("PyVectorEnvServer")
    for name in ("ServeOptions", "PyEnvServer", "PyVectorEnvServer"):
        assert getattr(m, name).__module__ == "tovrel._tovrel"
        assert getattr(m, name).__qualname__ == name


def test_signatures_and_documentation():
    assert m.ServeOptions.__text_signature__ == (
        "(*, allow_remote_shutdown=False, idle_timeout_seconds=None, drain_timeout_seconds=None, "
        "close_timeout_seconds=None)"
    )
    assert m.PyEnvServer.__text_signature__ == "(env, address=None, *, options=None, native_values=False)"
    assert m.PyVectorEnvServer.__text_signature__ == "(env, address=None, *, options=None, native_values=False)"
    assert m.PyEnvServer.__doc__ == "Python wrapper for the Tovrel EnvService server."
    assert m._set_python_peer_info.__text_signature__ == (
        "(*, language=None, language_version=None, package_version=None, os=None, os_version=None, arch=None, "
        "framework_versions=None)"
    )
    assert m._set_python_peer_info.__doc__.startswith(
        "Install the process-wide handshake peer-information override from Python.")
    for cls in (m.PyEnvServer, m.PyVectorEnvServer):
        assert cls.wait.__text_signature__ == "($self, timeout=None)"
        assert cls.address.__text_signature__ == "($self)"
        assert cls.serve.__text_signature__ == "($self)"
        assert cls.shutdown.__doc__ == "Shutdown the server."
        assert cls.env_contract.__doc__ == "Get the environment contract served by this endpoint."
    assert m.PyEnvServer.serve.__doc__ == (
        "Start serving (blocking).\nReleases the GIL while running so other Python threads can execute."
    )


# ---- ServeOptions


def test_serve_options_defaults_and_values():
    o = m.ServeOptions()
    assert (o.allow_remote_shutdown, o.idle_timeout_seconds, o.drain_timeout_seconds, o.close_timeout_seconds) == (
        False, None, None, None)
    o = m.ServeOptions(allow_remote_shutdown=np.bool_(True), idle_timeout_seconds=2, drain_timeout_seconds=0.1,
                       close_timeout_seconds=1e-10)
    assert o.allow_remote_shutdown is True
    assert o.idle_timeout_seconds == 2.0 and isinstance(o.idle_timeout_seconds, float)
    assert o.drain_timeout_seconds == 0.1
    assert o.close_timeout_seconds == 0.0  # below half a nanosecond: a zero duration
    with pytest.raises(AttributeError):
        o.idle_timeout_seconds = 3


@pytest.mark.parametrize(
    "kwargs,exc,text",
    [
        ({"idle_timeout_seconds": 0}, ValueError, "idle_timeout_seconds must be positive"),
        ({"drain_timeout_seconds": -1.0, "close_timeout_seconds": 0}, ValueError, "drain_timeout_seconds must be positive"),
        ({"close_timeout_seconds": float("nan")}, ValueError, "close_timeout_seconds must be a finite number"),
        ({"idle_timeout_seconds": float("inf")}, ValueError, "idle_timeout_seconds must be a finite number"),
        ({"idle_timeout_seconds": 2.0**64}, ValueError, "idle_timeout_seconds must be a finite number"),
        ({"allow_remote_shutdown": None}, TypeError, "argument 'allow_remote_shutdown': 'None' is not an instance of 'bool'"),
        ({"allow_remote_shutdown": 1}, TypeError, "argument 'allow_remote_shutdown'"),
        ({"idle_timeout_seconds": "1"}, TypeError, "argument 'idle_timeout_seconds'"),
        ({"idle_timeout_seconds": "1", "allow_remote_shutdown": 1}, TypeError, "argument 'allow_remote_shutdown'"),
        ({"timeout": 1}, TypeError, "ServeOptions() got an unexpected keyword argument 'timeout'"),
    ],
)
def test_serve_options_refusals(kwargs, exc, text):
    with pytest.raises(exc) as e:
        m.ServeOptions(**kwargs)
    assert str(e.value).startswith(text)


def test_serve_options_are_keyword_only():
    with pytest.raises(TypeError, match="takes no positional arguments"):
        m.ServeOptions(True)


# ---- peer information


def test_set_python_peer_info_checks_its_arguments():
    assert m._set_python_peer_info() is None
    assert m._set_python_peer_info(language="python", framework_versions={"numpy": "2.0"}) is None
    with pytest.raises(TypeError, match="argument 'language'"):
        m._set_python_peer_info(language=3)
    with pytest.raises(TypeError, match="argument 'framework_versions'"):
        m._set_python_peer_info(framework_versions=[("a", "b")])
    with pytest.raises(TypeError, match="argument 'framework_versions'"):
        m._set_python_peer_info(framework_versions={"a": 1})
    with pytest.raises(TypeError):
        m._set_python_peer_info("python")
    m._set_python_peer_info()


# ---- core errors to exceptions


@pytest.mark.parametrize(
    "kind,kwargs,exc,text",
    [
        ("Address", {"message": "empty address"}, ValueError, "invalid address: empty address"),
        ("Connection", {"message": "refused"}, ConnectionError, "refused"),
        ("Timeout", {"nanos": 300_000_000}, TimeoutError, "operation timed out after 300ms"),
        ("Timeout", {"nanos": 5_000_000_000}, TimeoutError, "operation timed out after 5s"),
        ("Timeout", {"nanos": 1_500_000_000}, TimeoutError, "operation timed out after 1.5s"),
        ("Timeout", {"nanos": 1_000_000_001}, TimeoutError, "operation timed out after 1.000000001s"),
        ("Timeout", {"nanos": 250_000}, TimeoutError, "operation timed out after 250\u00b5s"),
        ("Timeout", {"nanos": 0}, TimeoutError, "operation timed out after 0ns"),
        ("Environment", {"code": 1, "message": "slow"}, TimeoutError, "[TIMEOUT] slow"),
        ("Environment", {"code": 2, "message": "bad"}, ValueError, "[INVALID_ACTION] bad"),
        ("Environment", {"code": 7, "message": "stop"}, RuntimeError, "[CANCELLED] stop"),
        ("Environment", {"code": 0, "message": "x"}, m.EnvironmentException, "[UNSPECIFIED] x"),
        ("Environment", {"code": 6, "message": "died"}, m.EnvironmentException, "[CRASHED] died"),
        ("Environment", {"code": 4, "message": ""}, m.EnvironmentException, "[BUSY] "),
        ("Model", {"message": "m"}, RuntimeError, "model error: m"),
        ("Server", {"message": "s"}, RuntimeError, "server error: s"),
        ("Internal", {"message": "bare"}, RuntimeError, "bare"),
    ],
)
def test_core_errors_map_to_exceptions(kind, kwargs, exc, text):
    with pytest.raises(exc) as e:
        t.raise_core_error(kind, **kwargs)
    assert type(e.value) is exc
    assert e.value.args == (text,)
    assert e.value.__cause__ is None


@pytest.mark.parametrize(
    "operation,seconds,text",
    [
        ("EnvConnect", 1.5, "remote environment connect timed out after 1.500s"),
        ("EnvCall", 0.2, "remote environment call timed out after 0.200s"),
        ("EnvCall", 0.0, "remote environment call timed out after 0.000s"),
        ("ModelConnect", 30.0, "remote model connect timed out after 30.000s"),
        ("ModelRequest", 0.0004, "remote model request timed out after 0.000s"),
        ("ModelRequest", 2.0**40 + 0.25, "remote model request timed out after 1099511627776.250s"),
    ],
)
def test_expired_limits_map_to_timeout_errors_naming_their_operation(operation, seconds, text):
    # A limit given from Python is shown as given, in seconds to the millisecond.
    with pytest.raises(TimeoutError) as e:
        t.raise_limit_expired(operation, seconds)
    assert type(e.value) is TimeoutError
    assert e.value.args == (text,)


# ---- construction


class ToyEnv(gym.Env):
    """A small scalar environment; its calls are recorded."""

    metadata = {"render_modes": ["rgb_array"]}

    def __init__(self, render_mode=None, close_sleep=0.0, close_raises=None, tag=None):
        self.observation_space = gym.spaces.Box(-1.0, 1.0, (2,), np.float32)
        self.action_space = gym.spaces.Discrete(2)
        self.render_mode = render_mode
        self.close_sleep = close_sleep
        self.close_raises = close_raises
        self.calls = []
        self.tag = tag

    def reset(self, *, seed=None, options=None):
        self.calls.append(("reset", seed, options))
        return np.zeros(2, np.float32), {}

    def step(self, action):
        self.calls.append(("step", int(action)))
        return np.zeros(2, np.float32), 1.0, False, False, {}

    def close(self):
        self.calls.append(("close",))
        if self.close_sleep:
            time.sleep(self.close_sleep)
        if self.close_raises:
            raise self.close_raises


class NoStep:
    def reset(self):
        pass

    def close(self):
        pass


def test_server_reports_its_address_and_contract():
    s = m.PyEnvServer([ToyEnv(), ToyEnv(), ToyEnv()], "tcp://localhost:0")
    host, port = s.address()[len("tcp://"):].rsplit(":", 1)
    assert host == "127.0.0.1" and int(port) > 0
    assert s.env_contract.num_envs == 3 and s.spec.num_envs == 3
    assert s.env_contract is not s.env_contract
    assert s.env_contract.id == "UnknownEnv-v1"
    s.shutdown()
    assert s.address().startswith("tcp://127.0.0.1:") and s.spec.num_envs == 3

    v = m.PyVectorEnvServer(gym.make_vec("CartPole-v1", num_envs=4, vectorization_mode="sync"), ":0")
    assert v.spec.num_envs == 4 and v.spec.id == "CartPole-v1"
    v.shutdown()


def test_unix_addresses(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s = m.PyEnvServer(ToyEnv(), "unix://relative.sock")
    assert s.address() == f"unix://{tmp_path}/relative.sock"
    assert (tmp_path / "relative.sock").exists()
    s.shutdown()
    assert not (tmp_path / "relative.sock").exists()

    # A stale socket (nothing answers) is replaced.
    stale = tmp_path / "stale.sock"
    dead = socket.socket(socket.AF_UNIX)
    dead.bind(str(stale))
    dead.close()
    s = m.PyEnvServer(ToyEnv(), f"unix://{stale}")
    s.shutdown()


@pytest.mark.parametrize("served", [False, True], ids=["never served", "served"])
def test_a_server_removes_only_the_socket_file_it_bound(tmp_path, served):
    # The path is taken over by another server while the first one still
    # holds its (now unnamed) socket: shutting the first down must leave the
    # second one's file alone.
    path = tmp_path / "env.sock"
    first = m.PyEnvServer(ToyEnv(), f"unix://{path}")
    if served:
        first.start()
    path.unlink()
    second = m.PyEnvServer(ToyEnv(), f"unix://{path}")
    first.shutdown()
    assert path.is_socket()
    second.shutdown()
    assert not path.exists()


@pytest.mark.parametrize("what", ["file", "dir", "live"])
def test_unix_path_in_use_is_left_alone(tmp_path, what):
    path = tmp_path / "busy.sock"
    keep = None
    if what == "file":
        path.write_text("data")
    elif what == "dir":
        path.mkdir()
    else:
        keep = m.PyEnvServer(ToyEnv(), f"unix://{path}")
    with pytest.raises(ConnectionError) as e:
        m.PyEnvServer(ToyEnv(), f"unix://{path}")
    assert str(e.value).startswith(f"failed to bind unix socket '{path}': ")
    assert path.exists()
    if what == "file":
        assert path.read_text() == "data"
    if keep is not None:
        keep.shutdown()


def _lock_directory(path):
    """Makes unlinking in `path` fail; returns the errno and the undo, or skips."""
    import errno
    import shutil

    if os.geteuid() != 0:
        path.chmod(0o500)
        return errno.EACCES, lambda: path.chmod(0o700)
    # Root unlinks in any directory it may not write to, but not in an immutable one.
    if shutil.which("chattr") is None or subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode:
        pytest.skip("no way to make a directory refuse unlinking here")
    return errno.EPERM, lambda: subprocess.run(["chattr", "-i", str(path)], check=True)


@pytest.mark.parametrize("what", ["bound", "locked"])
def test_a_stale_socket_that_cannot_be_removed(tmp_path, what):
    folder = tmp_path / "d"
    folder.mkdir()
    path = folder / "env.sock"
    holder = socket.socket(socket.AF_UNIX)
    holder.bind(str(path))
    if what == "bound":
        # Bound by a live socket that does not listen: not stale.
        reason = f"address already in use: a live process has bound a socket at {path}"
        undo = holder.close
    else:
        holder.close()
        code, undo = _lock_directory(folder)
        reason = os.strerror(code)
    try:
        with pytest.raises(ConnectionError) as e:
            m.PyEnvServer(ToyEnv(), f"unix://{path}")
        assert e.value.args == (f"failed to remove stale unix socket '{path}': {reason}",)
        assert path.is_socket()
    finally:
        undo()


def test_address_errors(tmp_path):
    with pytest.raises(ValueError) as e:
        m.PyEnvServer(ToyEnv(), "udp://127.0.0.1:9000")
    assert str(e.value) == "invalid address: unsupported address scheme 'udp'"
    with pytest.raises(ValueError, match="^invalid address: "):
        m.PyEnvServer(ToyEnv(), "127.0.0.1:99999")
    # The socket would have been made under the path cut at the NUL ("<tmp>/s"), while the server
    # reported the path given; a client's dial would have gone to the shorter path too.
    sock = f"unix://{tmp_path}/s\0ck"
    for make in (lambda: m.PyEnvServer(ToyEnv(), sock), lambda: m.PyEnvClient(sock)):
        with pytest.raises(ValueError) as e:
            make()
        assert str(e.value) == "invalid address: unix socket path cannot contain a NUL character"
    assert os.listdir(tmp_path) == []
    busy = m.PyEnvServer(ToyEnv())
    with pytest.raises(ConnectionError, match="^failed to bind tcp listener: "):
        m.PyEnvServer(ToyEnv(), busy.address())
    busy.shutdown()


@pytest.mark.parametrize(
    "args,kwargs,text",
    [
        ((ToyEnv(), 5), {}, "argument 'address'"),
        ((ToyEnv(),), {"options": 3}, "argument 'options': 'int' object is not an instance of 'ServeOptions'"),
        ((ToyEnv(),), {"native_values": "yes"}, "argument 'native_values'"),
        ((ToyEnv(), None, None), {}, "PyEnvServer() takes at most 2 positional arguments (3 given)"),
        ((), {}, "PyEnvServer() missing required argument 'env' (pos 1)"),
    ],
)
def test_argument_errors(args, kwargs, text):
    with pytest.raises(TypeError) as e:
        m.PyEnvServer(*args, **kwargs)
    assert str(e.value).startswith(text)


def _same_step():
    """Gymnasium's SAME_STEP member, or its text where gymnasium (1.0) has no AutoresetMode."""
    modes = getattr(gym.vector, "AutoresetMode", None)
    return modes.SAME_STEP if modes else "SameStep"


def _meta_env(metadata):
    env = ToyEnv()
    env.metadata = metadata
    return env


@pytest.mark.parametrize(
    "make,exc,text",
    [
        (lambda: m.PyEnvServer((ToyEnv(), ToyEnv())), TypeError, "env must have a 'reset' method"),
        (lambda: m.PyEnvServer(NoStep()), TypeError, "env must have a 'step' method"),
        (lambda: m.PyEnvServer([]), ValueError, "EnvServer needs at least one environment"),
        (lambda: m.PyEnvServer([ToyEnv()] * 2), ValueError,
         "lane 1 is the same environment object as lane 0: every lane of one EnvServer needs an environment of its "
         "own (one make() per lane)"),
        (lambda: m.PyEnvServer(gym.make_vec("CartPole-v1", num_envs=2, vectorization_mode="sync")), TypeError,
         "EnvServer serves scalar environments (one per lane). Use VectorEnvServer for a natively vectorized "
         "environment."),
        (lambda: m.PyEnvServer([ToyEnv(), ToyEnv(render_mode="rgb_array")]), ValueError,
         "lane 1 disagrees with lane 0 on the env contract (spaces, metadata, tags): every lane of one EnvServer must "
         "be the same make()"),
        (lambda: m.PyVectorEnvServer(ToyEnv()), TypeError,
         "VectorEnvServer requires a vectorized environment. Use EnvServer for one environment."),
        (lambda: m.PyEnvServer(_meta_env({"autoreset_mode": "nextstep"})), ValueError,
         'unrecognized metadata["autoreset_mode"] "nextstep"; expected a gymnasium AutoresetMode enum or one of '
         '"NextStep"/"SameStep"/"Disabled"'),
        (lambda: m.PyEnvServer(_meta_env({"autoreset_mode": None})), ValueError,
         'metadata["autoreset_mode"] is present but None; set it to a gymnasium AutoresetMode enum or one of '
         '"NextStep"/"SameStep"/"Disabled", or omit the key entirely to default to DISABLED'),
        (lambda: m.PyEnvServer(_meta_env({"autoreset_mode": _same_step()})), ValueError,
         "SAME_STEP autoreset mode is not yet supported by the tovrel runtime; construct the environment with "
         "NEXT_STEP or DISABLED autoreset"),
        (lambda: m.PyEnvServer(_meta_env({"autoreset_mode": 3})), ValueError,
         'metadata["autoreset_mode"] must be a gymnasium AutoresetMode enum or one of "NextStep"/"SameStep"/'
         '"Disabled", got 3'),
        (lambda: m.PyEnvServer(_meta_env([1, 2])), TypeError, "'list' object is not an instance of 'dict'"),
        # A repr without a UTF-8 form is shown with U+FFFD (it was a RuntimeError "Unable to cast").
        (lambda: m.PyEnvServer(_meta_env({"autoreset_mode": enum.Enum("Mode", {"X\udc80": 1})["X\udc80"]})),
         ValueError,
         'metadata["autoreset_mode"] must be a gymnasium AutoresetMode enum or one of "NextStep"/"SameStep"/'
         '"Disabled", got <Mode.X\ufffd: 1>'),
    ],
)
def test_environment_refusals(make, exc, text):
    with pytest.raises(exc) as e:
        make()
    assert str(e.value) == text


def test_vector_server_needs_two_lanes():
    class OneLane(ToyEnv):
        @property
        def single_observation_space(self):
            return self.observation_space

    with pytest.raises(ValueError, match="^VectorEnvServer requires num_envs >= 2$"):
        m.PyVectorEnvServer(OneLane())
    with pytest.raises(TypeError, match="^EnvServer serves scalar environments"):
        m.PyEnvServer(OneLane())


def test_contract_from_the_environment():
    env = _meta_env({"autoreset_mode": "NextStep", "render_fps": 4})
    env.spec = None
    s = m.PyEnvServer(env)
    c = s.env_contract
    assert c.id == "UnknownEnv-v1"
    assert c.metadata == {"autoreset_mode": "NextStep", "render_fps": 4}
    assert c.render_mode is None
    s.shutdown()
    s = m.PyEnvServer(gym.make("CartPole-v1", render_mode="rgb_array"))
    assert s.env_contract.id == "CartPole-v1" and s.env_contract.render_mode == "rgb_array"
    s.shutdown()


# ---- state machine


def test_state_machine_messages():
    env = ToyEnv()
    s = m.PyEnvServer(env)
    with pytest.raises(RuntimeError, match=r"^wait\(\) called before start\(\)$"):
        s.wait()
    s.start()
    assert s.wait(0) is False
    assert s.wait(timeout=0.05) is False
    with pytest.raises(RuntimeError, match=r"^start\(\) called while server is already running in the background$"):
        s.start()
    with pytest.raises(RuntimeError, match=r"^serve\(\) called while server is already running in the background$"):
        s.serve()
    assert s.shutdown() is None
    assert env.calls == [("close",)]
    assert s.wait() is True and s.wait(0) is True
    assert s.shutdown() is None
    with pytest.raises(RuntimeError, match=r"^serve\(\) called after the server has been stopped$"):
        s.serve()
    with pytest.raises(RuntimeError, match=r"^start\(\) called after the server has been stopped$"):
        s.start()
    for bad in (-1, float("nan"), float("inf"), "x"):
        with pytest.raises(ValueError, match="^timeout must be a non-negative finite float or None$"):
            s.wait(bad)


def test_foreground_serve_with_shutdown_from_another_thread():
    env = ToyEnv()
    s = m.PyEnvServer(env)
    result = {}

    def run():
        result["serve"] = s.serve()

    th = threading.Thread(target=run)
    th.start()
    deadline = time.monotonic() + 30
    while True:  # serve() is running once wait() says so
        try:
            s.wait(0)
        except RuntimeError as e:
            assert str(e) == "wait() called while serve() is already running in the foreground"
            break
        assert time.monotonic() < deadline
        time.sleep(0.01)
    with pytest.raises(RuntimeError, match=r"^serve\(\) called while server is already running$"):
        s.serve()
    with pytest.raises(RuntimeError, match=r"^start\(\) called while server is already running$"):
        s.start()
    assert s.shutdown() is None
    assert s.wait(0) is True
    th.join(30)
    assert result == {"serve": None}
    assert env.calls == [("close",)]


def test_never_served_server_closes_its_environment():
    envs = [ToyEnv(), ToyEnv(close_raises=RuntimeError("lane one")), ToyEnv()]
    s = m.PyEnvServer(envs)
    with pytest.raises(RuntimeError) as e:
        s.shutdown()
    assert str(e.value) == "runtime error: close failed: RuntimeError: lane one"
    assert [env.calls for env in envs] == [[("close",)], [("close",)], []]
    assert s.wait() is True


def test_bounded_close_of_a_never_served_server():
    env = ToyEnv(close_sleep=2.0)
    s = m.PyEnvServer(env, options=m.ServeOptions(close_timeout_seconds=0.25))
    t0 = time.monotonic()
    with pytest.raises(RuntimeError) as e:
        s.shutdown()
    assert str(e.value) == "close timed out after 250ms"
    assert time.monotonic() - t0 < 1.5


@pytest.mark.parametrize("kind", ["lanes", "vector"])
def test_bounded_close_after_serving(kind):
    if kind == "lanes":
        s = m.PyEnvServer(ToyEnv(close_sleep=2.0), options=m.ServeOptions(close_timeout_seconds=0.25))
    else:
        vec = gym.make_vec("CartPole-v1", num_envs=2, vectorization_mode="sync")
        real_close = vec.close
        vec.close = lambda **kw: (time.sleep(2.0), real_close())
        s = m.PyVectorEnvServer(vec, options=m.ServeOptions(close_timeout_seconds=0.25))
    s.start()
    t0 = time.monotonic()
    with pytest.raises(RuntimeError) as e:
        s.shutdown()
    assert str(e.value) == "serve failed: close timed out after 250ms"
    assert time.monotonic() - t0 < 1.5
    assert s.wait(0) is True


def test_failing_close_after_serving():
    s = m.PyEnvServer(ToyEnv(close_raises=ValueError("no")))
    s.start()
    with pytest.raises(RuntimeError) as e:
        s.shutdown()
    assert str(e.value) == "serve failed: [Internal] close failed: ValueError: no"


SHUTDOWN_FROM_STEP_SCRIPT = script("""
import sys
import gymnasium as gym
import numpy as np
import tovrel._tovrel as m
from small_env import SmallGymEnv

kind, how = sys.argv[1:]
calls = []


def stop():
    global server
    if how == "shutdown":
        return server.shutdown()
    server = None  # the last reference
    return "dropped"


class Env(SmallGymEnv):
    def step(self, action):
        calls.append(("stop", stop()))
        return np.ones(2, np.float32), 1.0, False, False, {}

    def close(self):
        print("closed", flush=True)


class Vector(gym.vector.SyncVectorEnv):
    def step(self, actions):
        calls.append(("vector stop", stop()))
        return super().step(actions)


# A close time-out far beyond the guard: the server must not wait for it.
options = m.ServeOptions(close_timeout_seconds=600)
if kind == "lanes":
    server = m.PyEnvServer([Env(), Env()], options=options)
else:
    server = m.PyVectorEnvServer(Vector([Env, Env]), options=options)
server.start()
client = m.PyVectorEnvClient(server.address())
client.reset()
print("rewards", np.asarray(client.step([0, 1])[1]).tolist(), flush=True)
client.close()
if server is not None:
    print("wait", server.wait(), flush=True)
print("calls", calls, flush=True)
# A dropped server closes its environment on its own; the exit waits for it.
""")


@pytest.mark.parametrize("how", ["shutdown", "drop"])
@pytest.mark.parametrize("kind", ["lanes", "vector"])
def test_stopping_a_server_from_inside_its_own_environment(kind, how):
    """An environment that shuts its own server down from its step, or drops
    the last reference to it, gets on at once: the step is answered, the
    server then drains and closes the environment, and wait() reports it
    stopped. Both used to wait for the serving run, which waited for that very
    step: it hung until the close time-out ran out, and then failed the step.
    A dropped server's environment is still closed: the exit waits for it."""
    out = subprocess.run([sys.executable, "-c", SHUTDOWN_FROM_STEP_SCRIPT, kind, how], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    stopped = "None" if how == "shutdown" else "'dropped'"
    calls = [f"('stop', {stopped})"] * 2
    if kind == "vector":
        calls.insert(0, f"('vector stop', {stopped})")
    lines = out.stdout.splitlines()
    assert lines[0] == "rewards [1.0, 1.0]", out.stderr[-2000:]
    rest = ["closed", "closed", f"calls [{', '.join(calls)}]"] + (["wait True"] if how == "shutdown" else [])
    assert sorted(lines[1:]) == sorted(rest), out.stdout + out.stderr[-2000:]
    if how == "shutdown":  # wait() returns once the environment is closed
        assert lines[1:4] == ["closed", "closed", "wait True"], out.stdout


FOREGROUND_SHUTDOWN_FROM_STEP_SCRIPT = script("""
import threading
import numpy as np
import tovrel._tovrel as m
from small_env import SmallGymEnv

seen = []


class Env(SmallGymEnv):
    def step(self, action):
        seen.append((server.shutdown(), server.wait(0)))
        return np.ones(2, np.float32), 1.0, False, False, {}


server = m.PyEnvServer(Env())


def drive():
    while True:  # serve() is running once wait() says so
        try:
            server.wait(0)
        except RuntimeError:
            break
    client = m.PyEnvClient(server.address())
    client.reset()
    seen.append(client.step(0)[1])
    client.close()


driver = threading.Thread(target=drive)
driver.start()
print("serve", server.serve(), flush=True)
driver.join()
print("seen", seen, flush=True)
""")


def test_shutdown_from_inside_a_foreground_served_environment():
    """While serve() runs in the foreground, shutdown() from the environment's
    own step stops the server as from any other thread: wait() then reports it
    stopped, and serve() returns once the step is answered."""
    out = subprocess.run([sys.executable, "-c", FOREGROUND_SHUTDOWN_FROM_STEP_SCRIPT], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.splitlines() == ["serve None", "seen [(None, True), 1.0]"], out.stderr[-2000:]


LANE_THREADS_SCRIPT = """
import resource, sys
import gymnasium as gym
import tovrel._tovrel as m

envs = [gym.make("CartPole-v1") for _ in range(400)]
server = m.PyEnvServer(envs, sys.argv[1])
# Room for a few thread stacks only: most lanes cannot get a thread.
pages = int(open("/proc/self/statm").read().split()[0])
resource.setrlimit(resource.RLIMIT_AS, (pages * 4096 + (1 << 30), resource.RLIM_INFINITY))
try:
    server.serve()
except RuntimeError as err:
    print("raised:", err, flush=True)
print("still running", flush=True)
"""


@pytest.mark.parametrize("unix", [False, True], ids=["tcp", "unix"])
def test_lanes_beyond_the_thread_limit_fail_the_serve_not_the_process(tmp_path, unix):
    """A lane whose thread cannot start ends the serving run with an error the
    caller can handle; the process goes on (it used to abort), and the Unix
    socket file the server bound is gone with the run."""
    path = tmp_path / "lanes.sock"
    address = f"unix://{path}" if unix else "tcp://127.0.0.1:0"
    out = subprocess.run([sys.executable, "-c", LANE_THREADS_SCRIPT, address], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    lines = out.stdout.splitlines()
    assert lines[-1] == "still running", out.stdout
    assert re.fullmatch(r"raised: runtime error: spawn lane thread for lane \d+: .+", lines[-2]), out.stdout
    assert not path.exists()


LANE_MANY_SCRIPT = """
import os, resource
import gymnasium as gym
import tovrel._tovrel as m

lanes = 2000
# A common descriptor limit.
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
server = m.PyEnvServer([gym.make("CartPole-v1") for _ in range(lanes)], "tcp://127.0.0.1:0")
server.start()
client = m.PyVectorEnvClient(server.address())
client.reset(seeds=list(range(lanes)))
for _ in range(5):
    client.step([0] * lanes)
print("descriptors", len(os.listdir("/proc/self/fd")), flush=True)
client.close()
before = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw
server.shutdown()
# Every lane thread ends at once and takes the interpreter lock to drop its
# environment.
print("switches per lane", (resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw - before) / lanes, flush=True)
"""


def test_thousands_of_lanes_hold_no_descriptor_each_and_end_without_a_stampede():
    """A server of thousands of lanes keeps no descriptor per lane thread (one
    each made it run out under a common limit: clients could not connect),
    and its lane threads, ending together, queue for the interpreter lock
    instead of each waking every few milliseconds to ask for it (76 wake-ups
    a lane here at 2,000 lanes, millions and seconds per thousand lanes at
    4,000)."""
    out = subprocess.run([sys.executable, "-c", LANE_MANY_SCRIPT], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    figures = dict(line.rsplit(" ", 1) for line in out.stdout.splitlines() if line[:1].isalpha())
    assert int(figures["descriptors"]) < 64, out.stdout
    # Queued, a lane's end takes a few switches.
    assert float(figures["switches per lane"]) < 25, out.stdout


def test_idle_timeout_stops_a_background_server():
    env = ToyEnv()
    s = m.PyEnvServer(env, options=m.ServeOptions(idle_timeout_seconds=0.2))
    s.start()
    with pytest.raises(RuntimeError, match="already running in the background"):
        s.start()
    assert s.wait(timeout=30) is True
    assert env.calls == [("close",)]


def test_dropped_server_stops_its_thread():
    env = ToyEnv()
    s = m.PyEnvServer(env)
    address = s.address()
    s.start()
    del s
    # The thread was stopped and the environment closed; the port is free again.
    assert env.calls == [("close",)]
    again = m.PyEnvServer(ToyEnv(), address)
    again.shutdown()


# ---- step results and frames


@pytest.mark.parametrize(
    "result,expected",
    [
        ((1, 0.5, False, True, {"a": 1}), (1, 0.5, False, True, {"a": 1})),
        ((1, 1, np.bool_(True), False, None), (1, 1.0, True, False, None)),
        ((1, 1.0, True, {}), (1, 1.0, True, False, {})),
        ((1, 1.0, True, {"TimeLimit.truncated": True}), (1, 1.0, False, True, {"TimeLimit.truncated": True})),
        ((1, 1.0, False, {"TimeLimit.truncated": True}), (1, 1.0, False, False, {"TimeLimit.truncated": True})),
        ((1, 1.0, True, [1]), (1, 1.0, True, False, [1])),
    ],
)
def test_single_step_normalisation(result, expected):
    assert t.normalize_single_step(result) == expected


@pytest.mark.parametrize(
    "result,exc,text",
    [
        ([1, 0.0, False, False, {}], TypeError, "'list' object is not an instance of 'tuple'"),
        ((1, 0.0, False), ValueError, "env.step() must return 4 legacy Gym values or 5 Gymnasium values, got 3"),
        ((1, 0.0, 1, False, {}), TypeError, "'int' object is not an instance of 'bool'"),
        ((1, 0.0, None, False, {}), TypeError, "'None' is not an instance of 'bool'"),
        ((1, "r", False, False, {}), TypeError, "must be real number, not str"),
    ],
)
def test_single_step_refusals(result, exc, text):
    with pytest.raises(exc) as e:
        t.normalize_single_step(result)
    assert str(e.value) == text


class ResetReturns(gym.Env):
    def __init__(self, result, space=None):
        self.observation_space = space or gym.spaces.Box(0, 1, (3,), np.float32)
        self.action_space = gym.spaces.Discrete(2)
        self.result = result

    def reset(self, *, seed=None, options=None):
        return self.result() if callable(self.result) else self.result

    def step(self, action):
        return np.zeros(3, np.float32), 0.0, False, False, {}


class VectorResetReturns(gym.vector.SyncVectorEnv):
    def __init__(self, result, space=None):
        super().__init__([lambda: ResetReturns(None, space)] * 2)
        self.result = result

    def reset(self, *, seed=None, options=None):
        return self.result


BOX_REFUSAL = "ValueError: invalid box value: data is 8 bytes but shape and dtype require exactly 12"
MUST_RETURN = "env.reset() must return (observation, info), got"
PAIR = gym.spaces.Tuple((gym.spaces.Text(2), gym.spaces.Discrete(2)))
NOT_STR = "TypeError: 'tuple' object is not an instance of 'str'"


@pytest.mark.parametrize(
    "make,text",
    [
        (lambda: ResetReturns(None), f"ValueError: {MUST_RETURN} None"),
        (lambda: ResetReturns(np.zeros(2, np.float32)),
         f"ValueError: {MUST_RETURN} 'ndarray'; as an observation: {BOX_REFUSAL}"),
        (lambda: ResetReturns((np.zeros(3, np.float32), 5)), f"ValueError: {MUST_RETURN} 'tuple'; as an observation: "),
        # A pair is split: its observation's own refusal stands.
        (lambda: ResetReturns((np.zeros(2, np.float32), {})), BOX_REFUSAL),
        # A legacy reset that returns the observation alone is taken as it is.
        (lambda: ResetReturns(np.zeros(3, np.float32)), None),
        (lambda: ResetReturns((np.zeros(3, np.float32), None)), None),
        (lambda: VectorResetReturns(None), f"ValueError: {MUST_RETURN} None"),
        (lambda: VectorResetReturns(np.zeros((3, 3), np.float32)),
         f"ValueError: {MUST_RETURN} 'ndarray'; as an observation: ValueError: expected 2 batched values, got 3"),
        (lambda: VectorResetReturns(np.zeros((2, 3), np.float32)), None),
        (lambda: VectorResetReturns((np.zeros((2, 3), np.float32), {})), None),
        # For a Tuple space a pair whose observation is refused is taken whole; refused
        # whole too, both refusals are told (the observation's was dropped).
        (lambda: ResetReturns((("a", 7), {}), PAIR),
         f"ValueError: {MUST_RETURN} 'tuple'; as (observation, info): ValueError: $[1]: value 7 not in range "
         f"[0, 2); as an observation: {NOT_STR}"),
        (lambda: ResetReturns((("a", 1), {}), PAIR), None),
        (lambda: VectorResetReturns(((["a", "b"], [1, 7]), {}), PAIR),
         f"ValueError: {MUST_RETURN} 'tuple'; as (observation, info): ValueError: $[1]: value 7 not in range "
         "[0, 2); as an observation: "),
    ],
    ids=["None", "wrong observation alone", "pair with no dict", "pair", "observation alone", "info None",
         "vector None", "vector wrong batch alone", "vector batch alone", "vector pair", "tuple pair out of range",
         "tuple pair", "vector tuple pair out of range"],
)
def test_a_reset_result_that_is_no_pair_says_what_reset_must_return(make, text):
    """A reset that returned None, or something neither an (observation, info) pair nor an
    observation, was reported as a Box size mismatch of its own value."""
    env = make()
    vector = isinstance(env, gym.vector.VectorEnv)
    server = m.PyVectorEnvServer(env) if vector else m.PyEnvServer(env)
    server.start()
    client = (m.PyVectorEnvClient if vector else m.PyEnvClient)(server.address())
    try:
        if text is None:
            client.reset()
        else:
            with pytest.raises(m.EnvironmentException) as e:
                client.reset()
            assert str(e.value).startswith(f"[INTERNAL] reset failed: {text}"), str(e.value)
    finally:
        client.close()
        server.shutdown()


class ToList:
    def __iter__(self):
        return iter([1, 0])

    def __len__(self):
        return 2

    def __getitem__(self, i):
        return [1, 0][i]

    def tolist(self):
        return [True, False]


@pytest.mark.parametrize(
    "dones,infos,n,terminated,truncated",
    [
        ([True, False], {"TimeLimit.truncated": [True, True]}, 2, [False, False], [True, True]),
        ([True, False, True], {"TimeLimit.truncated": True}, 3, [False, False, False], [True, True, True]),
        ([True, False, True], {"TimeLimit.truncated": 1}, 3, [True, False, True], [False, False, False]),
        ([True, False], [{}, {}], 2, [True, False], [False, False]),
        ([True, True], {"TimeLimit.truncated": np.array([True, False])}, 2, [False, True], [True, False]),
        ([True, True], {"TimeLimit.truncated": ToList()}, 2, [False, True], [True, False]),
        ([True, True], {}, 3, [True, True], [False, False, False]),
    ],
)
def test_legacy_vector_step_normalisation(dones, infos, n, terminated, truncated):
    out = t.normalize_vector_step(("obs", [1.0] * len(dones), dones, infos), n)
    assert out[2] == terminated and out[3] == truncated and out[1] == [1.0] * len(dones)


@pytest.mark.parametrize(
    "value,text",
    [
        # tolist() of a NumPy bool scalar is a plain bool, which is no sequence.
        (np.bool_(True), "'bool' object is not an instance of 'Sequence'"),
        # Neither the array's items nor the integers of its tolist() are flags.
        (np.array([0, 1]), "'int' object is not an instance of 'bool'"),
    ],
)
def test_legacy_vector_truncation_refusals(value, text):
    with pytest.raises(TypeError) as e:
        t.normalize_vector_step(("obs", [0.0, 0.0], [True, True], {"TimeLimit.truncated": value}), 2)
    assert str(e.value) == text


def test_vector_list_extraction():
    with pytest.raises(TypeError, match="^Can't extract `str` to `Vec`$"):
        t.normalize_vector_step(("o", "ab", [True], [False], {}), 1)
    with pytest.raises(TypeError, match="^'dict' object is not an instance of 'Sequence'$"):
        t.normalize_vector_step(("o", {}, [True], [False], {}), 1)
    assert t.normalize_vector_step(("o", np.array([1.5]), np.array([True]), (False,), None), 1)[1:] == (
        [1.5], [True], [False], None)


@pytest.mark.parametrize(
    "rewards",
    [
        np.array([1.5, -2.25, 0.0]),
        np.array([1.5, np.nan, -np.inf], np.float32),
        np.array([0.5, 1.0, 2.0], np.float16),
        np.array([-3, 0, 7], np.int64),
        np.array([1, 2**64 - 1, 0], np.uint64),
        np.array([True, False, True]),
        np.arange(6.0)[::2],  # strided
        np.array([1.0, 2.0, 3.0], ">f8"),  # byte-swapped: read item by item
        np.array([1 + 0j, 2, 3]),  # complex: refused as the items are
    ],
)
def test_vector_rewards_from_arrays(rewards):
    """Rewards read from an array give the floats its items would."""
    flags = np.array([True, False, True])
    try:
        expected = [float(x) for x in rewards]
    except TypeError as e:
        with pytest.raises(TypeError) as got:
            t.normalize_vector_step(("o", rewards, flags, flags, {}), 3)
        assert str(got.value) == str(e)
        return
    out = t.normalize_vector_step(("o", rewards, flags, flags, {}), 3)
    assert len(out[1]) == 3
    assert all(a == b or (np.isnan(a) and np.isnan(b)) for a, b in zip(out[1], expected))


@pytest.mark.parametrize(
    "flags,expected",
    [
        (np.array([True, False, True]), [True, False, True]),
        (np.array([False, True, True, False])[::2], [False, True]),
        (np.array([[True], [False]]), "'ndarray' object is not an instance of 'bool'"),
        (np.array([1, 0], np.int8), "'int8' object is not an instance of 'bool'"),
        (np.array([1.0, 0.0]), "'float64' object is not an instance of 'bool'"),
    ],
)
def test_vector_flags_from_arrays(flags, expected):
    """Flags read from a bool array are its items; arrays of another dtype or
    shape are refused as their items are."""
    rewards = [0.0] * len(flags)
    if isinstance(expected, str):
        with pytest.raises(TypeError) as e:
            t.normalize_vector_step(("o", rewards, flags, flags, {}), len(flags))
        assert str(e.value) == expected
    else:
        out = t.normalize_vector_step(("o", rewards, flags, flags, {}), len(flags))
        assert out[2] == expected and out[3] == expected


def test_frame_encoding_layouts():
    from envhost_support import decode_png

    grey = np.arange(64 * 48, dtype=np.uint8).reshape(64, 48)
    colour, w, h, px, chunks = decode_png(t.encode_render_png(grey))
    assert (colour, w, h) == (0, 48, 64) and np.array_equal(px[..., 0], grey)
    assert chunks == [b"IHDR", b"IDAT", b"IEND"] or set(chunks) == {b"IHDR", b"IDAT", b"IEND"}

    chw = np.random.default_rng(1).integers(0, 256, (3, 8, 6), dtype=np.uint8)
    colour, w, h, px, _ = decode_png(t.encode_render_png(chw))
    assert (colour, w, h) == (2, 6, 8) and np.array_equal(px, chw.transpose(1, 2, 0))

    rgba = np.random.default_rng(2).integers(0, 256, (4, 5, 9), dtype=np.uint8)
    colour, w, h, px, _ = decode_png(t.encode_render_png(rgba))
    assert (colour, w, h) == (6, 9, 5) and np.array_equal(px, rgba.transpose(1, 2, 0))

    last = np.random.default_rng(3).integers(0, 256, (3, 5, 3), dtype=np.uint8)
    colour, w, h, px, _ = decode_png(t.encode_render_png(last))
    assert (colour, w, h) == (2, 5, 3) and np.array_equal(px, last)

    floats = np.array([[0.2, 254.7]])
    assert np.array_equal(decode_png(t.encode_render_png(floats))[3][..., 0], [[0, 254]])
    nested = [[0, 255], [128, 7]]
    assert np.array_equal(decode_png(t.encode_render_png(nested))[3][..., 0], nested)


@pytest.mark.parametrize(
    "frame",
    [None, np.zeros((64, 48, 1)), np.zeros((64, 48, 2)), np.zeros(48), np.zeros((2, 6, 4, 3)), 7,
     (np.zeros((4, 4, 3)), np.zeros((4, 4, 3)))],
)
def test_frames_without_an_image(frame):
    assert t.encode_render_png(frame) is None


def test_empty_frame_is_refused_by_the_encoder():
    with pytest.raises(RuntimeError) as e:
        t.encode_render_png(np.zeros((0, 48, 3)))
    assert str(e.value) == "Invalid IHDR data (Image height is zero in IHDR)"
