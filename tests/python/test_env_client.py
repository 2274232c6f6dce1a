"""PyEnvClient and PyVectorEnvClient against real Gymnasium environments
served by PyEnvServer and PyVectorEnvServer in this process."""

from __future__ import annotations

import socket
import sys
import threading
import types

import gymnasium as gym
import numpy as np
import pytest

import tovrel._tovrel as t
from envclient_helpers import SlowEnv, serving, vector_of


def np_of(tensor):
    return np.asarray(memoryview(tensor))


@pytest.fixture
def cartpole_vec():
    server = t.PyVectorEnvServer(gym.make_vec("CartPole-v1", num_envs=3, vectorization_mode="sync"), "tcp://127.0.0.1:0",
                                 options=t.ServeOptions(allow_remote_shutdown=True))
    with serving(server) as address:
        yield server, address


@pytest.fixture
def cartpole_single():
    server = t.PyEnvServer(gym.make("CartPole-v1"), "tcp://127.0.0.1:0")
    with serving(server) as address:
        yield server, address


def test_registered_after_the_servers_in_order():
    names = list(t.__all__)
    assert names.index("PyVectorEnvServer") < names.index("PyEnvClient") < names.index("PyVectorEnvClient")
    assert names.index("PyVectorEnvClient") == names.index("PyEnvClient") + 1
    assert t.PyVectorEnvClient.step.__text_signature__ == "($self, actions, *, timeout_seconds=None)"
    assert t.PyEnvClient.reset.__text_signature__ == "($self, seeds=None, options=None, *, timeout_seconds=None)"
    assert t.PyEnvClient.render.__text_signature__ == "($self, env_index=0, *, timeout_seconds=None)"
    assert t.PyEnvClient.env_id.__text_signature__ == "($self)"
    assert t.PyEnvClient.env_id.__doc__ == ("This connection's container id (UUIDv7) \u2014 a stable correlation\n"
                                            "identity, distinct from the human env name on the contract.")
    assert not hasattr(t.PyEnvClient, "num_envs")
    assert not issubclass(t.PyVectorEnvClient, t.PyEnvClient)


def test_vector_reset_step_types_and_info(cartpole_vec):
    _, address = cartpole_vec
    client = t.PyVectorEnvClient(address, request_timeout_seconds=10.0)
    assert client.num_envs() == 3
    assert client.address() == address
    assert len(client.env_id()) == 36 and client.env_id()[14] == "7"
    assert client.handshake().num_envs == 3
    assert client.observation_space().shape == (4,)
    assert client.action_space().n == 2

    obs, info = client.reset(seeds=[1, 2, 3], options={"note": "x"})
    assert isinstance(obs, np.ndarray) and obs.shape == (3, 4) and obs.dtype == np.float32
    assert len(info["episode_ids"]) == 3 and len(set(info["episode_ids"])) == 3

    obs, rewards, terminated, truncated, info = client.step(np.array([0, 1, 0]))
    assert obs.shape == (3, 4)
    assert isinstance(rewards, t.Tensor) and rewards.dtype == "float64" and tuple(rewards.shape) == (3,)
    np.testing.assert_array_equal(np_of(rewards), [1.0, 1.0, 1.0])
    for flags in (terminated, truncated):
        assert isinstance(flags, t.Tensor) and flags.dtype == "bool" and tuple(flags.shape) == (3,)
        assert not np_of(flags).any()
    assert info["completed_episodes"] == 0
    assert len(info["episode_ids"]) == 3

    # Step lane 0 to the end of its episode: the step that ends it counts one.
    ended = 0
    for _ in range(200):
        _, _, terminated, truncated, info = client.step(np.array([1, 1, 1]))
        done = np_of(terminated) | np_of(truncated)
        if done.any():
            ended = info["completed_episodes"]
            break
    assert ended >= 1
    client.close()
    with pytest.raises(ConnectionError, match="not connected"):
        client.step(np.array([0, 0, 0]))


class ChangesItsList:
    """A seed whose conversion (__index__) changes the list holding it."""

    def __init__(self, holder, value, change):
        self.holder = holder
        self.value = value
        self.change = change

    def __index__(self):
        self.change(self.holder)
        return self.value


@pytest.mark.parametrize(
    "change",
    [list.clear, lambda items: items.__setitem__(slice(1, None), [100, 100])],
    ids=["emptied", "rewritten"],
)
def test_seeds_are_those_the_list_held_when_reset_began(cartpole_vec, change):
    _, address = cartpole_vec
    client = t.PyVectorEnvClient(address)
    expected, _ = client.reset(seeds=[5, 6, 7])
    seeds = []
    seeds.extend([ChangesItsList(seeds, 5, change), 6, 7])
    obs, _ = client.reset(seeds=seeds)
    np.testing.assert_array_equal(obs, expected)
    client.close()


def test_served_observations_equal_in_process(cartpole_vec):
    _, address = cartpole_vec
    client = t.PyVectorEnvClient(address)
    local = gym.make_vec("CartPole-v1", num_envs=3, vectorization_mode="sync")
    rng = np.random.default_rng(5)
    for seeds in ([10, 11, 12], [42, 7, 1000]):
        remote_obs, _ = client.reset(seeds=seeds)
        local_obs, _ = local.reset(seed=seeds)
        np.testing.assert_array_equal(remote_obs, local_obs)
        for _ in range(60):
            actions = rng.integers(0, 2, size=3)
            r_obs, r_rew, r_term, r_trunc, _ = client.step(actions)
            l_obs, l_rew, l_term, l_trunc, _ = local.step(actions)
            np.testing.assert_array_equal(r_obs, l_obs)
            np.testing.assert_array_equal(np_of(r_rew), l_rew)
            np.testing.assert_array_equal(np_of(r_term), l_term)
            np.testing.assert_array_equal(np_of(r_trunc), l_trunc)
    client.close()


def test_single_client_reset_step_and_completed_episode(cartpole_single):
    _, address = cartpole_single
    client = t.PyEnvClient(address)
    local = gym.make("CartPole-v1")
    obs, info = client.reset(seeds=[7])
    local_obs, _ = local.reset(seed=7)
    np.testing.assert_array_equal(obs, local_obs)
    assert len(info["episode_ids"]) == 1
    for _ in range(500):
        obs, reward, terminated, truncated, info = client.step(1)
        local_obs, local_reward, lt, ltr, _ = local.step(1)
        np.testing.assert_array_equal(obs, local_obs)
        assert type(reward) is float and reward == local_reward
        assert type(terminated) is bool and terminated == lt and truncated == ltr
        if terminated or truncated:
            assert info["completed_episodes"] == 1
            break
        assert "completed_episodes" not in info
    else:
        pytest.fail("episode did not end")
    assert client.shutdown() is False  # remote shutdown not allowed by this server
    client.close()


def test_lane_count_checks(cartpole_vec, cartpole_single):
    _, vec_address = cartpole_vec
    _, single_address = cartpole_single
    with pytest.raises(ValueError) as err:
        t.PyEnvClient(vec_address)
    assert str(err.value) == f'Endpoint "{vec_address}" serves 3 environments. Use RemoteVectorEnv instead.'
    with pytest.raises(ValueError, match=r"^RemoteVectorEnv requires an endpoint with num_envs >= 2$"):
        t.PyVectorEnvClient(single_address)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda c: c.reset(seeds="12"), TypeError, "Can't extract `str` to `Vec`"),
        (lambda c: c.reset(seeds=5), TypeError, "'int' object cannot be converted to 'Sequence'"),
        (lambda c: c.reset(seeds=[2**64]), OverflowError, None),
        (lambda c: c.reset(seeds=[1.5]), TypeError, None),
        (lambda c: c.reset(timeout_seconds=-1.0), ValueError, "timeout_seconds must be a non-negative finite float or None"),
        (lambda c: c.step(0, timeout_seconds=float("nan")), ValueError, "timeout_seconds must be a non-negative finite float or None"),
        (lambda c: c.step(0, timeout_seconds="1"), TypeError, None),
        (lambda c: c.render(-1), OverflowError, None),
        (lambda c: c.render(None), TypeError, None),
        (lambda c: c.shutdown(None), TypeError, None),
        (lambda c: c.reset(options={"bad": object()}), TypeError, None),
    ],
)
def test_argument_errors(cartpole_single, call, exc, text):
    _, address = cartpole_single
    client = t.PyEnvClient(address)
    with pytest.raises(exc) as err:
        call(client)
    if text is not None:
        assert str(err.value) == text
    # The client stays usable.
    obs, _ = client.reset(seeds=[3])
    assert obs.shape == (4,)
    client.close()


def test_argument_notes():
    with pytest.raises(TypeError) as err:
        t.PyEnvClient(5)
    if sys.version_info >= (3, 11):  # exceptions carry notes from 3.11 on
        assert "while processing 'address'" in getattr(err.value, "__notes__", [])


def test_constructor_errors_in_order():
    # An invalid address comes before the time limits; the request timeout
    # before any connection; the connect timeout after the address parsed.
    with pytest.raises(ValueError, match=r"^invalid address: "):
        t.PyEnvClient("", connect_timeout_seconds=-1.0, request_timeout_seconds=-1.0)
    with pytest.raises(ValueError, match=r"^request_timeout_seconds must be"):
        t.PyEnvClient("tcp://127.0.0.1:1", connect_timeout_seconds=-1.0, request_timeout_seconds=-1.0)
    with pytest.raises(ValueError, match=r"^connect_timeout_seconds must be"):
        t.PyEnvClient("tcp://127.0.0.1:1", connect_timeout_seconds=float("inf"))
    with pytest.raises(ConnectionError):
        t.PyEnvClient("tcp://127.0.0.1:1", connect_timeout_seconds=20.0)


def test_a_failed_connect_says_transport_error_whatever_its_cause(tmp_path):
    # Nothing listening, a Unix socket that is not there or whose path is too
    # long for one: every client that connects fails alike, and keeps no
    # detail of the cause.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # closed: nothing listens there
    tcp = f"tcp://127.0.0.1:{port}"
    missing = f"unix://{tmp_path / 'missing.sock'}"
    too_long = f"unix://{tmp_path / ('a' * 120)}"
    discrete = t.space_spec_from_gym_space(gym.spaces.Discrete(2))
    contract = types.SimpleNamespace(id="c", num_envs=1, render_mode=None, metadata=None,
                                     observation_space=discrete, action_space=discrete)
    connects = [
        (f"PyEnvClient {target}", lambda target=target: t.PyEnvClient(target)) for target in (tcp, missing, too_long)
    ] + [
        (f"PyVectorEnvClient {target}", lambda target=target: t.PyVectorEnvClient(target))
        for target in (tcp, missing, too_long)
    ] + [
        ("PyModelClient", lambda: t.PyModelClient(f"127.0.0.1:{port}", contract)),
        ("run_local", lambda: t.PyModel(lambda obs, ctx: 0).run_local(tcp)),
    ]
    for name, connect in connects:
        with pytest.raises(ConnectionError) as err:
            connect()
        assert str(err.value) == "transport error", name


def render_server(frame):
    # Two lanes, one environment each.
    return t.PyEnvServer([SlowEnv(frame=frame), SlowEnv(frame=frame)], "tcp://127.0.0.1:0")


@pytest.mark.parametrize(
    "frame, shape",
    [
        (np.arange(6 * 5 * 3, dtype=np.uint8).reshape(6, 5, 3), (6, 5, 3)),
        (None, None),
    ],
)
def test_render(frame, shape):
    with serving(render_server(frame)) as address:
        client = t.PyVectorEnvClient(address)
        client.reset(seeds=[1, 2])
        out = client.render()
        if shape is None:
            assert out is None
        else:
            assert isinstance(out, t.Tensor) and out.dtype == "uint8" and tuple(out.shape) == shape
            np.testing.assert_array_equal(np_of(out), frame)
        out1 = client.render(1, timeout_seconds=5.0)
        assert (out1 is None) == (shape is None)
        # A lane index may be any integer, NumPy's included, as for indexing.
        assert (client.render(np.int64(1)) is None) == (shape is None)
        client.close()


def slow_server(delay, options=None):
    # Lane 0 is slow, lane 1 is not.
    envs = iter([SlowEnv(delay=delay), SlowEnv()])
    return t.PyVectorEnvServer(vector_of(lambda: next(envs), 2), "tcp://127.0.0.1:0", options=options)


QUICK_DRAIN = dict(drain_timeout_seconds=0.5)


def test_deadlines_raise_timeout_error(capfd):
    with serving(slow_server(0.5, t.ServeOptions(**QUICK_DRAIN))) as address:
        client = t.PyVectorEnvClient(address, request_timeout_seconds=30.0)
        client.reset(seeds=[1, 2])
        # The client gives up at the check on or after its deadline; the
        # server was given the same limit (its own warning says so) and
        # answers only once the late step is over.
        with pytest.raises(TimeoutError, match=r"^remote environment call timed out after 0\.200s$"):
            client.step(np.array([0, 1]), timeout_seconds=0.2)
        # A limit below a nanosecond: no limit for the server, the client
        # gives up at its first check.
        with pytest.raises(TimeoutError, match=r"^remote environment call timed out after 0\.000s$"):
            client.step(np.array([0, 1]), timeout_seconds=1e-12)
        # 0 means no limit at all.
        obs, *_ = client.step(np.array([0, 1]), timeout_seconds=0)
        assert obs.shape == (2, 3)
        client.close()
        logged = capfd.readouterr().err
        assert "env.step exceeded 200ms deadline" in logged
        assert logged.count("exceeded") == 1  # the zero limit reached the server as none

        short = t.PyVectorEnvClient(address, request_timeout_seconds=0.25)
        with pytest.raises(TimeoutError, match=r"^remote environment call timed out after 0\.250s$"):
            short.step(np.array([0, 1]))


def test_close_behind_in_flight_operation_detaches(caplog):
    with serving(slow_server(1.0, t.ServeOptions(**QUICK_DRAIN))) as address:
        client = t.PyVectorEnvClient(address, request_timeout_seconds=0.3)
        client.reset(seeds=[1, 2], timeout_seconds=10.0)
        with pytest.raises(TimeoutError, match="remote environment call timed out after 0.000s"):
            client.step(np.array([0, 1]), timeout_seconds=1e-12)
        assert client.close() is None  # times out behind the abandoned step, detaches
        with pytest.raises(ConnectionError, match="not connected"):
            client.step(np.array([0, 1]))


def reset_mid_episode(client, envs):
    client.step(np.array([0, 0]))
    _, info = client.reset(seeds=[3, 4])
    return info["episode_ids"]


def refused_reset(client, envs):
    _, info = client.reset(seeds=[3, 4])
    with pytest.raises(t.EnvironmentException, match="reset_mask"):  # Gymnasium wants an array
        client.reset(options={"reset_mask": [True, False]})
    return info["episode_ids"]


def give_up_on_last_step(timeout_seconds):
    # The step that ends both episodes is slow; the client gives up on it,
    # and the server takes it all the same.
    def run(client, envs):
        *_, info = client.step(np.array([0, 0]))
        envs[0].delay = 0.3
        with pytest.raises(TimeoutError, match="^remote environment call timed out after"):
            client.step(np.array([0, 0]), timeout_seconds=timeout_seconds)
        envs[0].delay = 0.0
        return info["episode_ids"]

    return run


# Under next-step autoreset the vector client renews a lane's episode id once
# that lane's episode ended, and only then: the server opens the lane's next
# episode under the id the following step carries. A step the client gave
# up on may have ended episodes (the server took it without a limit, or past
# its own limit); a reset in the middle of episodes interrupts them, and the
# episodes it opens keep the ids it reported until they end; a reset the
# environment refused leaves the episodes running under their ids.
@pytest.mark.parametrize(
    "before, renewed",
    [
        (reset_mid_episode, False),
        (refused_reset, False),
        (give_up_on_last_step(1e-12), True),  # no limit for the server
        (give_up_on_last_step(0.1), True),  # the server's own limit passes first
    ],
    ids=["reset mid-episode", "reset refused", "given up, server unbounded", "given up, server timed out"],
)
def test_vector_episode_ids_follow_the_episodes(before, renewed):
    envs = [SlowEnv(episode_steps=2), SlowEnv(episode_steps=2)]
    lanes = iter(envs)
    vec = vector_of(lambda: next(lanes), 2)
    if hasattr(gym.vector, "AutoresetMode"):  # gymnasium 1.0 has one mode, the next step's, and names none
        assert vec.metadata["autoreset_mode"] == gym.vector.AutoresetMode.NEXT_STEP
    with serving(t.PyVectorEnvServer(vec, "tcp://127.0.0.1:0")) as address:
        client = t.PyVectorEnvClient(address, request_timeout_seconds=10.0)
        client.reset(seeds=[1, 2])
        ids = before(client, envs)
        if not renewed:
            # The reset's episodes, two steps long, run under its ids.
            for _ in range(2):
                _, _, _, truncated, info = client.step(np.array([0, 0]))
                assert info["episode_ids"] == ids
            assert list(np.asarray(memoryview(truncated))) == [True, True]
        obs, _, _, _, info = client.step(np.array([0, 0]))
        assert list(obs[:, 1]) == [0.0, 0.0]  # the autoreset observations: new episodes
        new = info["episode_ids"]
        assert new[0] != ids[0] and new[1] != ids[1] and new[0] != new[1]
        obs, _, _, _, info = client.step(np.array([0, 0]))
        assert info["episode_ids"] == new
        client.close()


def nothing(client):
    pass


def whole_reset(client):
    client.reset(seeds=[3, 4])


def refused_whole_reset(client):
    with pytest.raises(t.EnvironmentException, match="reset_mask"):  # Gymnasium wants an array
        client.reset(options={"reset_mask": [True, False]})


# The episodes that a step given up on ended are counted by the next step
# result, before its own, whatever came in between: a user who sums
# "completed_episodes" counts every episode once.
@pytest.mark.parametrize("between", [nothing, whole_reset, refused_whole_reset])
@pytest.mark.parametrize("timeout_seconds", [1e-12, 0.1], ids=["server unbounded", "server timed out"])
def test_episodes_a_step_given_up_on_ended_are_counted_by_the_next_result(timeout_seconds, between):
    envs = [SlowEnv(episode_steps=2), SlowEnv(episode_steps=2)]
    lanes = iter(envs)
    with serving(t.PyVectorEnvServer(vector_of(lambda: next(lanes), 2), "tcp://127.0.0.1:0")) as address:
        client = t.PyVectorEnvClient(address, request_timeout_seconds=10.0)
        client.reset(seeds=[1, 2])
        give_up_on_last_step(timeout_seconds)(client, envs)  # ends both episodes
        between(client)
        counts = [client.step(np.array([0, 0]))[4]["completed_episodes"] for _ in range(3)]
        # Two carried, then two more ended two steps into the next episodes.
        assert counts[0] == 2 and sum(counts) == 4, counts
        client.close()


# A reset the client gave up on was still taken by the server, past its own
# limit or without one: the steps after it go on in the episodes it opened.
@pytest.mark.parametrize("timeout_seconds", [1e-12, 0.1], ids=["server unbounded", "server timed out"])
def test_step_after_a_reset_given_up_on(timeout_seconds):
    envs = [SlowEnv(), SlowEnv()]
    lanes = iter(envs)
    with serving(t.PyVectorEnvServer(vector_of(lambda: next(lanes), 2), "tcp://127.0.0.1:0")) as address:
        client = t.PyVectorEnvClient(address, request_timeout_seconds=10.0)
        envs[0].reset_delay = 0.3
        with pytest.raises(TimeoutError, match="^remote environment call timed out after"):
            client.reset(seeds=[1, 2], timeout_seconds=timeout_seconds)
        envs[0].reset_delay = 0.0
        obs, _, _, _, info = client.step(np.array([0, 0]))
        assert list(obs[:, 1]) == [1.0, 1.0]
        ids = info["episode_ids"]
        assert len(set(ids)) == 2 and all(ids)
        client.close()


def test_server_going_away_is_an_error_not_a_hang():
    server = slow_server(0.0, t.ServeOptions(**QUICK_DRAIN))
    server.start()
    client = t.PyVectorEnvClient(server.address(), request_timeout_seconds=10.0)
    client.reset(seeds=[1, 2])
    server.shutdown()
    assert server.wait(10.0)
    with pytest.raises(ConnectionError) as err:
        client.step(np.array([0, 1]))
    # Which of the two the step meets depends on whether the client has read
    # the server's cancellation of the stream before the step goes out: the
    # stream already ended, or the status the server ended it with.
    assert str(err.value) in ("connection closed", "Cancelling all calls")


def test_remote_shutdown_accepted(cartpole_vec):
    server, address = cartpole_vec
    client = t.PyVectorEnvClient(address)
    client.reset()
    assert client.shutdown("test over") is True
    assert server.wait(10.0)
    with pytest.raises(ConnectionError, match="not connected"):
        client.reset()


def test_second_thread_sees_borrow_errors():
    env = vector_of(lambda: SlowEnv(delay=0.5), 2)
    with serving(t.PyVectorEnvServer(env, "tcp://127.0.0.1:0")) as address:
        client = t.PyVectorEnvClient(address)
        client.reset(seeds=[1, 2])
        for e in env.envs:
            e.entered.clear()
        worker = threading.Thread(target=client.step, args=(np.array([0, 1]),))
        worker.start()
        assert env.envs[0].entered.wait(10.0)
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            client.address()
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            client.step(np.array([0, 1]))
        worker.join(10.0)
        assert client.num_envs() == 2
        client.close()


class FrameEnv(gym.Env):
    """Returns a new 84x84x3 frame at every step, filled with the step count,
    so that a buffer reused under an earlier observation would show."""

    def __init__(self):
        self.observation_space = gym.spaces.Box(0, 255, shape=(84, 84, 3), dtype=np.uint8)
        self.action_space = gym.spaces.Discrete(2)
        self.t = 0

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.t = 0
        return np.full((84, 84, 3), 0, dtype=np.uint8), {}

    def step(self, action):
        self.t += 1
        return np.full((84, 84, 3), self.t % 256, dtype=np.uint8), 0.0, False, False, {}


@pytest.mark.parametrize("lanes", [1, 4])
def test_kept_observations_do_not_change_under_later_steps(lanes):
    # The observations' bytes are the received answers' (one lane: the array
    # views them) or copies of them (a batch), in buffers that the client and
    # the server reuse once let go of: an array the caller keeps must stay as
    # it was, and one let go of gives its buffer to a later step.
    if lanes == 1:
        server, client_class = t.PyEnvServer(FrameEnv(), "tcp://127.0.0.1:0"), t.PyEnvClient
    else:
        server = t.PyVectorEnvServer(vector_of(FrameEnv, lanes), "tcp://127.0.0.1:0")
        client_class = t.PyVectorEnvClient
    with serving(server) as address:
        client = client_class(address)
        client.reset(seeds=[0] * lanes)
        act = 0 if lanes == 1 else np.zeros(lanes, dtype=np.int64)
        kept = [client.step(act)[0] for _ in range(40)]
        for step, obs in enumerate(kept, start=1):
            assert obs.shape == ((84, 84, 3) if lanes == 1 else (lanes, 84, 84, 3))
            assert (obs == step).all(), f"the observation of step {step} changed"
        # One lane's array is read-only; a batch is a fresh array of its own.
        assert kept[0].flags.writeable == (lanes > 1)
        if lanes > 1:
            kept[0][...] = 255
            assert (kept[1] == 2).all()
        del kept
        for step in range(41, 60):
            assert (client.step(act)[0] == step).all()
        client.close()


class FramePartsEnv(FrameEnv):
    """FrameEnv's frame inside a Dict or a Tuple observation, beside the step
    count."""

    def __init__(self, kind):
        super().__init__()
        frame, count = self.observation_space, gym.spaces.Discrete(1000)
        self.kind = kind
        if kind == "dict":
            self.observation_space = gym.spaces.Dict({"frame": frame, "t": count})
        else:
            self.observation_space = gym.spaces.Tuple((count, frame))

    def wrap(self, frame):
        return {"frame": frame, "t": self.t} if self.kind == "dict" else (self.t, frame)

    def reset(self, *, seed=None, options=None):
        frame, info = super().reset(seed=seed, options=options)
        return self.wrap(frame), info

    def step(self, action):
        frame, *rest = super().step(action)
        return (self.wrap(frame), *rest)


@pytest.mark.parametrize("kind", ["box", "dict", "tuple"])
def test_written_batches_leave_later_steps_alone(kind):
    # A batch of image lanes is an array over the answer's received bytes
    # (inside a Dict or a Tuple too): it is the caller's to write, and neither
    # a write into a kept batch nor the buffer of a dropped one shows in any
    # later step.
    make = FrameEnv if kind == "box" else (lambda: FramePartsEnv(kind))
    frame_of = {"box": lambda o: o, "dict": lambda o: o["frame"], "tuple": lambda o: o[1]}[kind]
    server = t.PyVectorEnvServer(vector_of(make, 4), "tcp://127.0.0.1:0")
    with serving(server) as address:
        client = t.PyVectorEnvClient(address)
        client.reset(seeds=[0] * 4)
        act = np.zeros(4, dtype=np.int64)
        whole = client.step(act)[0]
        first = frame_of(whole)
        assert (first.shape, first.dtype) == ((4, 84, 84, 3), np.uint8)
        assert first.flags.writeable and first.flags.c_contiguous
        # The array lies in a buffer of the client's (the received bytes).
        owner = first
        while isinstance(owner, np.ndarray):
            owner = owner.base
        assert type(owner).__name__ == "_StorageBytes"
        if kind != "box":
            assert list(whole["t"] if kind == "dict" else whole[0]) == [1] * 4
        first[...] = 200
        first[2, 5] = 7
        for step in range(2, 12):
            obs = frame_of(client.step(act)[0])
            assert (obs == step).all(), f"step {step} shows an earlier write"
            obs[...] = 255  # written, then dropped: its buffer goes to a later step
        assert (first[2, 5] == 7).all() and (first[:2] == 200).all()
        del first, whole
        for step in range(12, 20):
            assert (frame_of(client.step(act)[0]) == step).all()
        client.close()
