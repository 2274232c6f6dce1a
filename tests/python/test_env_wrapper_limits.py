"""What a served Python environment may hand back that the wire cannot carry
as it is: infos and contracts nested deeper than a peer's protobuf parser
reads (the session of every client died on the first such answer, and a
server was built that no client could join), frames wider or higher than a
million pixels (libpng's default limit, below what a PNG holds), and an id
without a UTF-8 form."""
import contextlib

import gymnasium as gym
import numpy as np
import pytest

import tovrel._tovrel as m

# What protobuf's parser reads: messages nested at most 100 levels below the
# one it parses. An info {"x": nested(d)} puts its innermost value 4 + 3 d
# levels below a reset or step answer (the answer's kind, the info, its entry,
# the value, then a map, an entry and a value per level).
DEEPEST_INFO = 32


def nested(depth, leaf=1):
    value = leaf
    for _ in range(depth):
        value = {"k": value}
    return value


class Env(gym.Env):
    observation_space = gym.spaces.Box(-1.0, 1.0, (2,), np.float32)
    action_space = gym.spaces.Discrete(2)

    def __init__(self):
        self.info = {}
        self.terminated = False

    def reset(self, *, seed=None, options=None):
        return np.zeros(2, np.float32), dict(self.info)

    def step(self, action):
        return np.zeros(2, np.float32), 0.0, self.terminated, False, dict(self.info)

    def render(self):
        return self.frame


class Vector(gym.vector.SyncVectorEnv):
    def __init__(self):
        super().__init__([Env for _ in range(2)])
        self.info = {}

    def reset(self, *, seed=None, options=None):
        obs, _ = super().reset(seed=seed)
        return obs, dict(self.info)

    def step(self, actions):
        obs, rewards, terminated, truncated, _ = super().step(actions)
        return obs, rewards, terminated, truncated, dict(self.info)


@contextlib.contextmanager
def served(env):
    vector = isinstance(env, gym.vector.VectorEnv)
    server = (m.PyVectorEnvServer if vector else m.PyEnvServer)(env)
    server.start()
    client = (m.PyVectorEnvClient if vector else m.PyEnvClient)(server.address())
    try:
        yield client, (lambda: client.step([0, 0]) if vector else client.step(0))
    finally:
        client.close()
        server.shutdown()


TOO_DEEP = ("[INTERNAL] the answer nests messages more than 100 levels deep, beyond what a peer decodes: "
            "an info nested too deep")


@pytest.mark.parametrize("make", [Env, Vector], ids=["lanes", "vector"])
@pytest.mark.parametrize("depth", [DEEPEST_INFO, DEEPEST_INFO + 1, 200])
def test_an_info_nested_too_deep_fails_its_answer_not_the_session(make, depth):
    env = make()
    with served(env) as (client, step):
        env.info = {"x": nested(depth)}
        for call in (client.reset, step):
            if depth <= DEEPEST_INFO:
                info = call()[-1]
                assert info["x"] == nested(depth)
            else:
                with pytest.raises(m.EnvironmentException) as e:
                    call()
                assert str(e.value) == TOO_DEEP
        # The session goes on.
        env.info = {"x": 1}
        assert client.reset()[-1]["x"] == 1
        assert step()[-1]["x"] == 1


def test_an_episode_that_ends_with_a_deep_info():
    """The info of the step that ends an episode also travels as the episode's
    final info, a level deeper than the step's own."""
    env = Env()
    with served(env) as (client, step):
        client.reset()
        env.info, env.terminated = {"x": nested(DEEPEST_INFO)}, True
        with pytest.raises(m.EnvironmentException) as e:
            step()
        assert str(e.value) == TOO_DEEP
        env.info, env.terminated = {}, False
        client.reset()
        assert step()[2] is False
def _with_metadata(metadata):
    env = Env()
    env.metadata = metadata
    return env


def _with_space(depth):
    env = Env()
    space = gym.spaces.Discrete(2)
    for _ in range(depth):
        space = gym.spaces.Dict({"k": space})
    env.observation_space = space
    return env


CONTRACT_TOO_DEEP = ("the environment's spaces or metadata nest too deep: a client reads messages nested at most "
                     "100 levels, too few for this environment's contract")


@pytest.mark.parametrize(
    "make,readable",
    [
        (lambda: _with_metadata({"x": nested(31)}), True),
        (lambda: _with_metadata({"x": nested(32)}), False),
        (lambda: _with_metadata({"x": [nested(20)] * 3 + [[nested(40)]]}), False),
        (lambda: _with_space(40), True),
        (lambda: _with_space(60), False),
    ],
    ids=["metadata 31", "metadata 32", "metadata in a list", "space 40", "space 60"],
)
def test_a_contract_no_client_can_read_is_refused_at_construction(make, readable):
    """Such a server was built and served, and every client failed its Handshake
    ("No message returned")."""
    env = make()
    if not readable:
        with pytest.raises(ValueError) as e:
            m.PyEnvServer(env)
        assert str(e.value) == CONTRACT_TOO_DEEP
        return
    server = m.PyEnvServer(env)
    server.start()
    try:
        client = m.PyEnvClient(server.address())
        client.close()
    finally:
        server.shutdown()


@pytest.mark.parametrize("shape", [(1, 1_000_001), (1_000_001, 1), (1, 1_000_001, 3)], ids=repr)
def test_frames_beyond_a_million_pixels_a_side(shape):
    env = Env()
    frame = np.zeros(shape, np.uint8)
    frame.flat[::7] = 200
    env.frame = frame
    with served(env) as (client, _):
        got = np.asarray(memoryview(client.render()))
    assert np.array_equal(got.reshape(frame.shape), frame)


@pytest.mark.parametrize("spec_id", ["\udc80", "CartPole\udcff-v1"], ids=repr)
def test_an_id_without_a_utf8_form_names_an_unknown_environment(spec_id):
    """Such an id failed the construction with UnicodeEncodeError."""
    env = Env()
    env.spec = type("Spec", (), {"id": spec_id})()
    server = m.PyEnvServer(env)
    assert server.env_contract.id == "UnknownEnv-v1"
    server.shutdown()


class Lanes(Env):
    def __init__(self, n):
        super().__init__()
        self.num_envs = n
        self.single_observation_space = self.observation_space
        self.single_action_space = self.action_space


@pytest.mark.parametrize("n", [2**32, 2**32 + 2, 2**64 - 1])
def test_more_lanes_than_32_bits_hold_are_refused(n):
    """Such a vector environment was served with a lane count cut to its low
    32 bits (none for 2**32, two for 2**32 + 2) while its contract named
    4294967295 lanes and its steps wanted n actions."""
    with pytest.raises(ValueError) as e:
        m.PyVectorEnvServer(Lanes(n))
    assert str(e.value) == "VectorEnvServer requires num_envs <= 4294967295"
    server = m.PyVectorEnvServer(Lanes(2**32 - 1))
    assert server.env_contract.num_envs == 2**32 - 1
    server.shutdown()


def test_reset_options_nested_too_deep_are_refused_before_they_are_sent():
    """The server could not read such a request and ended the session with
    "malformed Join request"; every later call failed with "connection closed"."""
    seen = []

    class Options(Env):
        def reset(self, *, seed=None, options=None):
            seen.append(options)
            return super().reset()

    with served(Options()) as (client, step):
        client.reset(options={"x": nested(DEEPEST_INFO)})
        assert seen[-1] == {"x": nested(DEEPEST_INFO)}
        with pytest.raises(ValueError) as e:
            client.reset(options={"x": nested(DEEPEST_INFO + 1)})
        assert str(e.value) == ("[INVALID_ACTION] reset options nest too deep: the server reads messages nested at "
                                "most 100 levels")
        assert len(seen) == 1
        client.reset(options={"x": 1})
        assert seen[-1] == {"x": 1}
        step()
