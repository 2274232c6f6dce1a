"""Reference cycles through the native objects that hold Python objects: an environment that keeps
the server serving it, a model whose callables keep the object holding the model. The garbage
collector sees through them and breaks them as a drop would: the server stops (its port closed), the
objects are freed. Native classes that took no part in collection kept such a cycle, and a server's
thread, listener and environment, alive until the process ended."""

import gc
import socket
import subprocess
import sys
import weakref

import pytest

import tovrel._tovrel as m
from envclient_helpers import SlowEnv, vector_of


def _port(server):
    return int(server.address().rsplit(":", 1)[1])


def _listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def _attribute(env, server):
    env.server = server


def _closure(env, server):
    env.stop_later = lambda: server.shutdown()


def _two_lanes(started):
    envs = [SlowEnv(), SlowEnv()]
    server = m.PyEnvServer(envs)
    envs[1].server = server  # one lane is enough to close the cycle
    return envs[1], server


def _one_lane(link):
    def make(started):
        env = SlowEnv()
        server = m.PyEnvServer(env)
        link(env, server)
        return env, server

    return make


def _vector(started):
    env = vector_of(SlowEnv, 2)
    server = m.PyVectorEnvServer(env)
    env.server = server
    return env, server


@pytest.mark.parametrize("started", [False, True], ids=["ready", "started"])
@pytest.mark.parametrize(
    "make",
    [_one_lane(_attribute), _one_lane(_closure), _two_lanes, _vector],
    ids=["lane server, attribute", "lane server, closure", "two lanes", "vector server"],
)
def test_a_server_kept_by_its_own_environment_is_collected(make, started):
    env, server = make(started)
    if started:
        server.start()
    port = _port(server)
    assert _listening(port)
    env_ref = weakref.ref(env)
    del env, server
    gc.collect()
    assert env_ref() is None
    assert not _listening(port)
    # The port is free again.
    again = m.PyEnvServer(SlowEnv(), f"127.0.0.1:{port}")
    again.shutdown()


COLLECTED_IN_ITS_OWN_STEP = """
import gc
import tovrel._tovrel as m
from envclient_helpers import SlowEnv

gc.disable()  # collected only where the step says


class Env(SlowEnv):
    def step(self, action):
        print("collected", gc.collect() > 0, flush=True)
        return super().step(action)

    def close(self):
        print("closed", flush=True)


class Holder:
    pass


holder = Holder()
holder.me = holder
holder.server = m.PyEnvServer(Env())
holder.server.start()
address = holder.server.address()
del holder
client = m.PyEnvClient(address)
client.reset()
print("reward", client.step(0)[1], flush=True)
client.close()
"""


def test_a_server_collected_inside_its_own_environment_call():
    """A collection that runs inside the server's own step and finds the server garbage cannot wait
    for the run (which drains that very step): the step is answered, and the server stops and closes
    its environment once it returns."""
    out = subprocess.run([sys.executable, "-c", COLLECTED_IN_ITS_OWN_STEP], capture_output=True, text=True,
                         timeout=120, cwd=__file__.rsplit("/", 1)[0])
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.splitlines() == ["collected True", "reward 1.0", "closed"], out.stderr[-2000:]


class _Holder:
    def __init__(self, **callables):
        self.model = m.PyModel(self.predict, **{k: getattr(self, v) for k, v in callables.items()})

    def predict(self, obs, ctx):
        return 0

    def configure(self, *args):
        return None

    def episode_end(self, episode_id):
        pass

    def close(self):
        pass


@pytest.mark.parametrize(
    "callables",
    [{}, {"configure_fn": "configure", "on_episode_end": "episode_end", "on_close": "close"},
     {"predict_batch_fn": "predict"}],
    ids=["predict", "every callback", "batch"],
)
def test_a_model_kept_by_its_own_callables_is_collected(callables):
    holder = _Holder(**callables)
    holder_ref = weakref.ref(holder)
    del holder
    gc.collect()
    assert holder_ref() is None


@pytest.mark.parametrize("kept", ["server", "environment"])
def test_a_cycle_reached_from_outside_is_left_alone(kept):
    """Collection breaks only cycles nobody else reaches: a server kept through either end goes on
    serving, its environment and its callables whole."""
    env = SlowEnv()
    server = m.PyEnvServer(env)
    env.server = server
    server.start()
    outside = server if kept == "server" else env
    del env, server
    gc.collect()
    server = outside if kept == "server" else outside.server
    client = m.PyEnvClient(server.address())
    client.reset()
    assert client.step(0)[1] == 1.0
    client.close()
    server.shutdown()
