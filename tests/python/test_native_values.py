"""Native values against NumPy values wherever a value crosses into Python.

A served environment (PyEnvServer of one or two lanes, PyVectorEnvServer) runs once with
NumPy values and once with `native_values=True`; both runs must hand the environment the
same actions, seeds, options and infos (equal after `np.asarray`: same shape, dtype and
bytes), each in the form its converter gives:

- one environment's action: an array leaf an ndarray or a `Tensor` in the space's dtype, a
  Box of shape () a Python scalar either way, Discrete an int, Text a str;
- a vector environment's actions: one batch, the lanes along a leading axis (an ndarray or
  one `Tensor`; Discrete an int64 ndarray or a list of ints; Text a list of str either way);
- Dict and Tuple as dict and tuple.

What the environment answers (observations as NumPy values, `Tensor`s or nested lists,
infos, frames) must reach the clients the same in both runs. The clients and the served
models have no native option: a model gets NumPy values (a local run of a vector endpoint:
one batch), and an action it answers as a `Tensor`, nested lists or an ndarray reaches the
client as the same value. `Space.sample` gives native values."""

import gymnasium as gym
import gymnasium.spaces as gs
import numpy as np
import pytest

import test_value_codec_generated as gen
import tovrel._tovrel as m
from test_wire_generated import (
    GeneratedEnv,
    GeneratedVector,
    Stage,
    contract_of,
    served_model,  # noqa: F401  (fixture)
)

LANES = 2
SPACES = {
    "int16 box": gs.Box(-9, 9, (2, 3), np.int16),
    "float64 box": gs.Box(-1.0, 1.0, (3,), np.float64),
    "uint8 box": gs.Box(0, 255, (2, 2), np.uint8),
    "discrete": gs.Discrete(5),
    "discrete with start": gs.Discrete(4, start=-2),
    "multibinary": gs.MultiBinary(3),
    "multidiscrete": gs.MultiDiscrete([3, 4]),
    "text": gs.Text(4),
    "dict": gs.Dict({"pos": gs.Box(-1.0, 1.0, (2,), np.float32), "mode": gs.Discrete(3), "name": gs.Text(3)}),
    "tuple": gs.Tuple((gs.Discrete(3), gs.MultiBinary(2), gs.Box(-5, 5, (1,), np.int32))),
    "nested": gs.Dict({"inner": gs.Tuple((gs.Box(0.0, 1.0, (1, 2), np.float16), gs.MultiDiscrete([2, 2])))}),
}
SHAPES = ["single", "lanes", "vector"]
OPTIONS = {"level": 3, "scale": 0.5, "name": "hard", "weights": [1.0, 2.0], "flags": {"fast": True}}
INFO = {
    "score": np.float32(1.5),
    "count": np.int64(7),
    "trace": np.arange(3, dtype=np.int16),
    "tag": "x",
    "nested": {"ok": np.bool_(True), "list": [1, 2]},
}


class Resets:
    """Records the seeds and options of its resets and renders `frame`."""

    frame = None

    def reset(self, seed=None, options=None):
        self.stage.resets.append((seed, options))
        return super().reset(seed=seed, options=options)

    def render(self):
        return self.stage.frame


class Env(Resets, GeneratedEnv):
    pass


class Vector(Resets, GeneratedVector):
    def batch(self):
        return self.stage.form(super().batch(), self.single_observation_space)


NUMPY_RUNS = {}


def numpy_run(name, shape):
    """The run of SPACES[name] with NumPy values (the same for every test that compares)."""
    if (name, shape) not in NUMPY_RUNS:
        NUMPY_RUNS[name, shape] = case(SPACES[name], shape, False, FRAME)
    return NUMPY_RUNS[name, shape]


def case(space, shape, native, frame, form=lambda value, space: value):
    """What the environment (or vector) of `space` served with native values or not received
    from a client, what the client got back, and the actions sent; the environment answers its
    observations, and the client sends its actions, in `form`."""
    vector = shape == "vector"
    lanes = 1 if shape == "single" else LANES
    d = m.space_spec_from_gym_space(space)._to_dict()
    stage = Stage(lanes)
    stage.resets, stage.frame = [], frame
    stage.form = form
    stage.observations = [gen.sample_of(space, 3 + i) for i in range(lanes)]
    if not vector:
        stage.observations = [form(o, space) for o in stage.observations]
    stage.info = INFO
    if vector:
        server = m.PyVectorEnvServer(Vector(space, space, stage, lanes, d), native_values=native)
    else:
        server = m.PyEnvServer([Env(space, space, stage, i) for i in range(lanes)], native_values=native)
    server.start()
    cls = m.PyVectorEnvClient if lanes > 1 else m.PyEnvClient
    c = None
    try:
        c = cls(server.address(), request_timeout_seconds=30.0)
        reset = c.reset([11 + i for i in range(lanes)], OPTIONS)
        actions = [gen.sample_of(space, 21 + i) for i in range(lanes)]
        step = c.step(form(gen._stack(d, actions, False) if lanes > 1 else actions[0], space))
        got = {
            "received": stage.received if vector else [a for _, a in sorted(stage.received, key=lambda r: r[0])],
            "resets": stage.resets,
            "reset": strip(reset),
            "step": strip(step),
            "render": c.render(),
        }
        return got, actions
    finally:
        if c is not None:
            c.close()
        server.shutdown()


def strip(result):
    """A client's answer without the episode ids (new every run)."""
    *values, info = result
    info = dict(info)
    info.pop("episode_ids", None)
    return (*values, info)


def leaves(value, path="$"):
    """(path, container type, keys or length) for every Dict and Tuple on the way (and list of
    infos), (path, None, leaf) for the rest."""
    if isinstance(value, dict):
        yield path, dict, list(value)
        for k, v in value.items():
            yield from leaves(v, f"{path}.{k}")
    elif isinstance(value, tuple) or (isinstance(value, list) and any(isinstance(v, dict) for v in value)):
        yield path, type(value), len(value)
        for i, v in enumerate(value):
            yield from leaves(v, f"{path}[{i}]")
    else:
        yield path, None, value


def space_leaves(space, path="$"):
    if isinstance(space, gs.Dict):
        for k, s in space.spaces.items():
            yield from space_leaves(s, f"{path}.{k}")
    elif isinstance(space, gs.Tuple):
        for i, s in enumerate(space.spaces):
            yield from space_leaves(s, f"{path}[{i}]")
    else:
        yield path, space


def same(a, b):
    """Equal after np.asarray: shape, dtype and bytes (NaN included); structure the same."""
    la, lb = list(leaves(a)), list(leaves(b))
    assert [(p, t) for p, t, _ in la] == [(p, t) for p, t, _ in lb]
    for (path, kind, x), (_, _, y) in zip(la, lb):
        if kind is not None:
            assert x == y, path
            continue
        if x is None or y is None:
            assert x is y, path
            continue
        ax, ay = np.asarray(x), np.asarray(y)
        assert (ax.shape, ax.dtype, ax.tobytes()) == (ay.shape, ay.dtype, ay.tobytes()), (path, x, y)


def expected_type(space, native, batched):
    if isinstance(space, gs.Text):
        return list if batched else str
    if isinstance(space, gs.Discrete):
        return (list if native else np.ndarray) if batched else int
    if not batched and isinstance(space, gs.Box) and space.shape == ():
        return int if np.issubdtype(space.dtype, np.integer) else float
    return m.Tensor if native else np.ndarray


FRAME = np.arange(18, dtype=np.uint8).reshape(2, 3, 3)


def check_forms(value, space, native, batched):
    """Every leaf of `value` in the form its converter gives (see the module's text)."""
    walked = [(p, x) for p, kind, x in leaves(value) if kind is None]
    spaces = list(space_leaves(space))
    assert [p for p, _ in walked] == [p for p, _ in spaces]
    for (path, x), (_, s) in zip(walked, spaces):
        want = expected_type(s, native, batched)
        assert type(x) is want, (path, type(x), want)
        if want is list:
            assert all(type(v) is (str if isinstance(s, gs.Text) else int) for v in x), (path, x)


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("name", list(SPACES))
def test_both_backends_hand_the_environment_the_same_values(name, shape):
    space = SPACES[name]
    batched = shape == "vector"
    runs = {False: numpy_run(name, shape), True: case(space, shape, True, FRAME)}
    (numpy, actions), (native, _) = runs[False], runs[True]
    d = m.space_spec_from_gym_space(space)._to_dict()
    sent = [gen._stack(d, actions, False)] if batched else actions
    for is_native, (run, _) in runs.items():
        assert len(run["received"]) == len(sent)
        for got, want in zip(run["received"], sent):
            check_forms(got, space, is_native, batched)
            assert [np.asarray(x).tolist() for *_, x in leaves(got)] == [
                np.asarray(x).tolist() for *_, x in leaves(want)
            ]
    for a, b in zip(numpy["received"], native["received"]):
        same(a, b)
    # seeds and options, one reset per lane (one for a vector: its seeds as a list)
    seeds = [11 + i for i in range(1 if shape == "single" else LANES)]
    want_resets = [(seeds, OPTIONS)] if batched else [(s, OPTIONS) for s in seeds]
    resets = [sorted(run["resets"], key=repr) for run in (numpy, native)]
    assert repr(resets[0]) == repr(resets[1])
    assert resets[0] == want_resets
    # the observations, rewards, flags and infos the clients got back, and the frame
    for key in ("reset", "step", "render"):
        same(numpy[key], native[key])
    assert np.asarray(native["render"]).tobytes() == FRAME.tobytes()


def native_form(value, space):
    """`value` of `space` with its array leaves as `Tensor`s in the space's dtype and its
    other leaves as Python values."""
    if isinstance(space, gs.Dict):
        return {k: native_form(value[k], s) for k, s in space.spaces.items()}
    if isinstance(space, gs.Tuple):
        return tuple(native_form(v, s) for v, s in zip(value, space.spaces))
    if isinstance(space, (gs.Discrete, gs.Text)):
        return value if isinstance(value, (str, list)) else np.asarray(value).tolist()
    dtype = m.space_spec_from_gym_space(space)._to_dict()["dtype"]
    arr = np.ascontiguousarray(value, dtype)
    return m.Tensor(arr.tobytes(), list(arr.shape), dtype)


def list_form(value, space):
    if isinstance(space, gs.Dict):
        return {k: list_form(value[k], s) for k, s in space.spaces.items()}
    if isinstance(space, gs.Tuple):
        return [list_form(v, s) for v, s in zip(value, space.spaces)]
    return value if isinstance(value, str) else np.asarray(value).tolist()


FORMS = {"numpy": lambda value, space: value, "tensor": native_form, "lists": list_form}


@pytest.mark.parametrize("name", list(SPACES))
def test_a_served_model_gets_numpy_values_whatever_form_they_were_sent_in(served_model, name):  # noqa: F811
    """The model client and a served model take NumPy values, Tensors and nested lists alike;
    the model gets NumPy values and its client the same action whatever form it answers in."""
    address, policy = served_model
    space = SPACES[name]
    observation, action = gen.sample_of(space, 5), gen.sample_of(space, 6)
    c = m.PyModelClient(address, contract_of(space, space), request_timeout_seconds=30.0)
    try:
        c.reset(seed=1)
        seen, answers = [], []
        for form in FORMS.values():
            policy.observations.clear()
            policy.action = form(action, space)
            answers.append(c.predict(form(observation, space)))
            (got,) = policy.observations
            check_forms(got, space, False, False)
            seen.append(got)
        for got, answer in zip(seen[1:], answers[1:]):
            same(seen[0], got)
            same(answers[0], answer)
        check_forms(answers[0], space, False, False)
    finally:
        c.close()


@pytest.mark.parametrize("form", ["tensor", "lists"])
@pytest.mark.parametrize("shape", ["lanes", "vector"])
@pytest.mark.parametrize("name", list(SPACES))
def test_native_forms_of_observations_and_actions_give_the_same_values(name, shape, form):
    """An environment served with native values may answer Tensors or nested lists, and a
    client may send them: the values that arrive are those of their NumPy form."""
    numpy, _ = numpy_run(name, shape)
    native, _ = case(SPACES[name], shape, True, FRAME, FORMS[form])
    for a, b in zip(numpy["received"], native["received"]):
        same(a, b)
    for key in ("reset", "step"):
        same(numpy[key], native[key])


@pytest.mark.parametrize("native", [False, True])
@pytest.mark.parametrize("shape", SHAPES)
def test_a_frame_rendered_as_a_tensor_reaches_the_client(shape, native):
    """An environment may render the module's own Tensor (a frame a client rendered, handed
    on): it reaches the client as the same picture."""
    tensor = m.Tensor(FRAME.tobytes(), list(FRAME.shape), "uint8")
    run, _ = case(SPACES["discrete"], shape, native, tensor)
    got = np.asarray(run["render"])
    assert (got.shape, got.dtype, got.tobytes()) == (FRAME.shape, FRAME.dtype, FRAME.tobytes())


class Autoreset(Vector):
    """Every lane ends its episode at every other step, autoresetting at the next step."""

    metadata = {"autoreset_mode": gym.vector.AutoresetMode.NEXT_STEP}
    steps = 0

    def step(self, actions):
        observations, rewards, _, truncated, info = super().step(actions)
        self.steps += 1
        return observations, rewards, np.full(self.num_envs, self.steps % 2 == 1), truncated, info


class Ending(Env):
    def step(self, action):
        observation, reward, _, truncated, info = super().step(action)
        return observation, reward, True, truncated, info


def local_run(space, shape, native):
    """What a model's predict saw and the environments received in a local run of two lanes
    (one vector environment for "vector", else two environments)."""
    d = m.space_spec_from_gym_space(space)._to_dict()
    stage = Stage(LANES)
    stage.form, stage.resets, stage.info = FORMS["numpy"], [], {}
    stage.observations = [gen.sample_of(space, 3 + i) for i in range(LANES)]
    actions = [gen.sample_of(space, 9 + i) for i in range(LANES)]
    if shape == "vector":
        server = m.PyVectorEnvServer(Autoreset(space, space, stage, LANES, d), native_values=native)
        answer = gen._stack(d, actions, False)
    else:
        server = m.PyEnvServer([Ending(space, space, stage, i) for i in range(LANES)], native_values=native)
        answer = actions[0]
    server.start()
    seen = []
    try:
        m.PyModel(lambda observation, context: seen.append(observation) or answer).run_local_for_episodes(
            server.address(), 2 * LANES
        )
    finally:
        server.shutdown()
    if shape == "vector":
        return seen, stage.received
    # the lanes run side by side, each at its own pace: one of each observation
    return list({held_key(v): v for v in seen}.values()), [a for _, a in stage.received]


def held_key(value):
    return repr([np.asarray(x).tolist() for *_, x in leaves(value)])


@pytest.mark.parametrize("shape", ["lanes", "vector"])
@pytest.mark.parametrize("name", list(SPACES))
def test_a_local_run_predicts_and_steps_the_same_values_with_either_backend(name, shape):
    """The model's predict gets NumPy values either way (a vector's lanes as one batch); the
    environment gets its actions as the server's backend gives them."""
    space = SPACES[name]
    batched = shape == "vector"
    (seen, received), (native_seen, native_received) = (local_run(space, shape, native) for native in (False, True))
    assert seen and len(seen) == len(native_seen)
    assert received and native_received
    for a, b in zip(sorted(seen, key=held_key), sorted(native_seen, key=held_key)):
        check_forms(a, space, False, batched)
        check_forms(b, space, False, batched)
        same(a, b)
    for a, b in zip(received, native_received):
        check_forms(a, space, False, batched)
        check_forms(b, space, True, batched)
        same(a, b)


@pytest.mark.parametrize("name", list(SPACES))
def test_a_space_samples_native_values_and_contains_every_form(name):
    """`Space.sample` gives native values; `contains` takes a value in any of the forms."""
    space = SPACES[name]
    s = m.space_spec_from_gym_space(space).to_space()
    s.seed(1)
    sample = s.sample()
    check_forms(sample, space, True, False)
    value = gen.sample_of(space, 4)
    assert s.contains(sample)
    assert [s.contains(form(value, space)) for form in FORMS.values()] == [True] * len(FORMS)
