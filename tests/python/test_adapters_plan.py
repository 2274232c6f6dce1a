"""AdapterPlan and Advisory: a plan resolved from documents and spaces, applied to
observations and actions, against NumPy references of the image pipeline."""

import json
import threading

import gymnasium.spaces as gs
import numpy as np
import pytest

import tovrel._tovrel as m

OBS_SPACE = gs.Dict(
    {
        "rgb": gs.Box(0, 255, (84, 84, 3), np.uint8),
        "state": gs.Box(-1, 1, (8,), np.float32),
    }
)
ACT_SPACE = gs.Box(-1, 1, (4,), np.float32)

ENV_TAGS = {
    "observation": {
        "rgb": {"type": "image", "role": m.IMAGE_PRIMARY},
        "state": {
            "type": "split",
            "fields": [
                {"role": m.EEF_POS, "dim": 3},
                {"dim": 4},
                {"role": m.GRIPPER_POS, "dim": 1},
            ],
        },
    },
    "action": {
        "components": [
            {"role": m.ACTION_DELTA_POS, "dim": 3},
            {"role": m.ACTION_GRIPPER, "dim": 1, "range": [-1, 1]},
        ]
    },
}

OUTPUT = {
    "components": [
        {"role": m.ACTION_DELTA_POS, "dim": 3},
        {"role": m.ACTION_GRIPPER, "dim": 1, "range": [0, 1]},
    ]
}


def model_spec(inputs):
    return json.dumps({"input": inputs, "output": OUTPUT})


def resolve(inputs, obs_space=OBS_SPACE, tags=ENV_TAGS):
    return m.adapters_resolve(
        json.dumps(tags), obs_space, ACT_SPACE, model_spec(inputs)
    )


IMAGE = {
    "type": "image",
    "role": m.IMAGE_PRIMARY,
    "height": 224,
    "width": 224,
    "allow_upscale": True,
    "crop": 0.9,
    "crop_mode": "slice",
    "layout": "chw",
    "dtype": "float32",
    "normalize": True,
}
STATE = {"type": "state", "components": [m.GRIPPER_POS, m.EEF_POS]}


@pytest.fixture(scope="module")
def plan():
    return resolve({"image": IMAGE, "state": STATE})


def observation(seed=0):
    rng = np.random.default_rng(seed)
    return {
        "rgb": rng.integers(0, 256, (84, 84, 3), dtype=np.uint8),
        "state": rng.uniform(-1, 1, 8).astype(np.float32),
    }


# ---------------------------------------------------------------- NumPy references


def bilinear_taps(n, m_out):
    """The kernel's taps: source position (i + 0.5) * n / m - 0.5, clamped."""
    s = n / m_out
    p = (np.arange(m_out, dtype=np.float64) + 0.5) * s + 0.0 - 0.5
    i0 = np.clip(np.floor(p), 0, n - 1).astype(np.int64)
    i1 = np.minimum(i0 + 1, n - 1)
    t = np.clip(p - i0, 0.0, 1.0)
    return i0, i1, t


def bilinear_resize(img, th, tw):
    """Horizontal pass then vertical pass in float64, rounded half to even."""
    h, w, _ = img.shape
    src = img.astype(np.float64)
    j0, j1, tx = bilinear_taps(w, tw)
    rows = src[:, j0, :] * (1.0 - tx)[None, :, None] + src[:, j1, :] * tx[None, :, None]
    i0, i1, ty = bilinear_taps(h, th)
    out = rows[i0] * (1.0 - ty)[:, None, None] + rows[i1] * ty[:, None, None]
    return np.rint(np.clip(out, 0.0, 255.0)).astype(np.uint8)


def center_crop(img, side):
    h, w, _ = img.shape
    ch, cw = int(np.floor(h * side + 0.5)), int(np.floor(w * side + 0.5))
    top, left = (h - ch) // 2, (w - cw) // 2
    return img[top : top + ch, left : left + cw]


def normalize_unit(img_u8):
    """float32 steps: v / 255, times the range (1), plus the low end (0)."""
    x = img_u8.astype(np.float32) / np.float32(255.0)
    return x * np.float32(1.0) + np.float32(0.0)


def image_reference(rgb):
    cropped = center_crop(rgb, 0.9)
    assert cropped.shape == (76, 76, 3)
    return normalize_unit(bilinear_resize(cropped, 224, 224)).transpose(2, 0, 1)


# ---------------------------------------------------------------- transform_obs


def test_transform_obs_matches_numpy_reference(plan):
    for seed in range(3):
        obs = observation(seed)
        out = plan.transform_obs(obs)
        assert list(out) == ["image", "state"]
        assert all(isinstance(v, m.Tensor) for v in out.values())
        image = np.asarray(out["image"])
        assert image.dtype == np.float32 and image.shape == (3, 224, 224)
        reference = image_reference(obs["rgb"])
        np.testing.assert_allclose(image, reference, rtol=0, atol=1e-6)
        # Crop, layout and normalisation are exact: every value is one of the
        # 256 table entries, in the planes of the reference.
        np.testing.assert_array_equal(np.unique(image), np.unique(reference))
        state = np.asarray(out["state"])
        assert state.dtype == np.float32
        np.testing.assert_array_equal(
            state, np.concatenate([obs["state"][7:8], obs["state"][0:3]])
        )


def test_transform_obs_reads_any_array_form(plan):
    obs = observation(1)
    expected = np.asarray(plan.transform_obs(obs)["image"])
    as_tensor = {
        "rgb": m.Tensor(obs["rgb"], [84, 84, 3], "uint8"),
        "state": obs["state"].tolist(),
    }
    strided = np.ascontiguousarray(np.repeat(obs["rgb"], 2, axis=1))[
        :, ::2
    ]  # a non-contiguous view
    assert not strided.flags.c_contiguous
    as_view = {"rgb": strided, "state": memoryview(obs["state"])}
    for raw in (as_tensor, as_view):
        np.testing.assert_array_equal(
            np.asarray(plan.transform_obs(raw)["image"]), expected
        )


def test_transform_obs_decodes_only_referenced_keys(plan):
    obs = observation()
    obs["extra"] = object()  # never decoded
    plan.transform_obs(obs)
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'str'$"):
        plan.transform_obs({**observation(), 7: 1})
    with pytest.raises(TypeError, match="^'list' object is not an instance of 'dict'$"):
        plan.transform_obs([1])
    with pytest.raises(TypeError, match="^unsupported adapter value type"):
        plan.transform_obs({**observation(), "rgb": None})


def test_transform_obs_failures_are_value_errors_with_the_adapter_text(plan):
    with pytest.raises(ValueError) as e:
        plan.transform_obs({"state": observation()["state"]})
    assert str(e.value).startswith("observation is missing entry 'rgb'")


@pytest.mark.parametrize(
    "options",
    [{}, {"crop": 0.9, "crop_mode": "slice"}, {"crop": 0.9}, {"layout": "chw", "dtype": "float32", "normalize": True}],
    ids=["resize", "slice crop", "zoom crop", "float chw"],
)
def test_an_image_target_too_large_for_memory_is_named(options):
    """The largest target a spec admits (2**24 a side) ended in a bare MemoryError("std::bad_alloc").
    It is now refused by its size before anything is allocated."""
    side = 2**24
    target = {"type": "image", "role": m.IMAGE_PRIMARY, "height": side, "width": side, "allow_upscale": True}
    big = resolve({"image": {**target, **options}})
    with pytest.raises(ValueError) as e:
        big.transform_obs(observation())
    dtype = options.get("dtype", "uint8")
    size = side * side * 3 * np.dtype(dtype).itemsize
    assert str(e.value) == (
        f"a {side}x{side} {dtype} image with 3 channel(s) would take {size} bytes, "
        "over the 1073741824-byte limit of one image frame"
    )


TALL_CAMERA = (2_000_000, 1, 3)


@pytest.mark.parametrize(
    "leaf, camera, size",
    [
        # A target that fits an address space: its frames took 2.7 GB each.
        ({"height": 30000, "width": 30000, "allow_upscale": True}, (84, 84, 3), "30000x30000 uint8 image with 3 channel(s) would take 2700000000"),
        # Bytes that fit the limit, float64 values that do not.
        ({"height": 16384, "width": 16384, "allow_upscale": True, "dtype": "float64", "normalize": True}, (84, 84, 3),
         "16384x16384 float64 image with 3 channel(s) would take 6442450944"),
        # The model declares the width only: the env's declared height is the other side, so
        # a 6 MB frame of a tall camera became 1.3 GB.
        ({"width": 224, "fit": "pad"}, TALL_CAMERA, "2000000x224 uint8 image with 3 channel(s) would take 1344000000"),
    ],
    ids=["target", "float64-target", "env-declared-side"],
)
def test_an_image_frame_larger_than_the_limit_is_refused_before_it_is_built(leaf, camera, size):
    space = gs.Dict({"rgb": gs.Box(0, 255, camera, np.uint8)})
    tags = {"observation": {"rgb": ENV_TAGS["observation"]["rgb"]}, "action": ENV_TAGS["action"]}
    plan = resolve({"image": {"type": "image", "role": m.IMAGE_PRIMARY, **leaf}}, obs_space=space, tags=tags)
    with pytest.raises(ValueError) as e:
        plan.transform_obs({"rgb": np.zeros(camera, np.uint8)})
    assert str(e.value) == f"a {size} bytes, over the 1073741824-byte limit of one image frame"


@pytest.mark.parametrize("lead_dims, stack", [(61, 1), (62, 1), (60, 2), (61, 2), (2**20, 1), (2**24, 64)])
def test_lead_dims_beyond_an_array_are_refused_naming_the_axes(lead_dims, stack):
    """A model input with more lead dims than a NumPy array has axes (64 in all) ended in
    "memoryview: number of dimensions must not exceed 64" once the model read it, and every frame
    of its window carried a shape of that many entries: two steps of 4194304 lead dims stacked 64
    deep took 4.2 GB and 8.5 s, 2**24 ended in a bare MemoryError. Resolution refuses it."""
    leaf = {"type": "image", "role": m.IMAGE_PRIMARY, "lead_dims": lead_dims, "stack": stack}
    ndim = lead_dims + 3 + (stack > 1)
    if ndim <= 64:
        image = resolve({"image": leaf}).transform_obs(observation())["image"]
        stacked = (stack,) if stack > 1 else ()
        # A buffer holds 64 axes, a NumPy array 32 before NumPy 2.
        read = np.asarray if np.lib.NumpyVersion(np.__version__) >= "2.0.0" else memoryview
        assert read(image).shape == stacked + (1,) * lead_dims + (84, 84, 3)
        return
    with pytest.raises(ValueError) as e:
        resolve({"image": leaf})
    assert str(e.value) == (
        f'model input "image": lead_dims {lead_dims} gives the image {ndim} axes, more than the 64 a buffer or '
        "NumPy array holds"
    )


def test_a_tensor_beyond_an_array_names_its_sizes():
    image = m.Tensor(bytes(84 * 84 * 3), [1] * 62 + [84, 84, 3], "uint8")
    for read in (np.asarray, memoryview):
        with pytest.raises(BufferError) as e:
            read(image)
        assert str(e.value) == (
            "tensor of 65 dimensions (shape [1 x 62, 84, 84, 3]) is beyond the 64 dimensions of a buffer or NumPy array"
        )


# ---------------------------------------------------------------- actions


@pytest.mark.parametrize(
    "action,expected",
    [
        (np.array([0.1, 0.2, 0.3, 1.0], np.float32), [0.1, 0.2, 0.3, 1.0]),
        ([0.1, 0.2, 0.3, 0.5], [0.1, 0.2, 0.3, 0.0]),
        ((0.5, -0.5, 0.0, 0.0), [0.5, -0.5, 0.0, -1.0]),
        ({"data": [0.0, 0.0, 0.0, 0.25]}, [0.0, 0.0, 0.0, -0.5]),
    ],
)
def test_transform_action_maps_to_the_env_action_space(plan, action, expected):
    out = plan.transform_action(action)
    assert isinstance(out, m.Tensor)
    got = np.asarray(out)
    assert got.shape == ACT_SPACE.shape and got.dtype == np.float32
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-7)
    assert ACT_SPACE.contains(got)


def test_transform_action_refusals(plan):
    with pytest.raises(
        ValueError,
        match="^expected numeric payload mapping with a 'data' key, got keys \\['x'\\]$",
    ):
        plan.transform_action({"x": 1})
    with pytest.raises(TypeError, match="^unsupported adapter value type"):
        plan.transform_action(None)


# ---------------------------------------------------------------- frame history


@pytest.fixture()
def stacked():
    image = {
        "type": "image",
        "role": m.IMAGE_PRIMARY,
        "height": 8,
        "width": 8,
        "stack": 3,
    }
    return resolve({"cam": image})


def frame(value):
    return {"rgb": np.full((84, 84, 3), value, np.uint8)}


def firsts(out):
    return np.asarray(out["cam"])[:, 0, 0, 0].tolist()


def test_history_windows_advance_and_reset(stacked):
    assert stacked.history_keys() == ["cam"]
    assert stacked.history_windows() == [("cam", 3, 8 * 8 * 3)]
    # An empty window is padded with copies of its first frame.
    assert firsts(stacked.transform_obs(frame(10))) == [10, 10, 10]
    assert firsts(stacked.transform_obs(frame(20))) == [10, 10, 20]
    # A replayed step enters the window without assembling anything.
    assert stacked.transform_history(frame(30)) is None
    assert firsts(stacked.transform_obs(frame(40))) == [20, 30, 40]
    assert stacked.reset_history() is None
    assert firsts(stacked.transform_obs(frame(50))) == [50, 50, 50]


def test_frame_windows_are_safe_across_threads(stacked):
    errors = []

    def run(value):
        try:
            for _ in range(50):
                got = firsts(stacked.transform_obs(frame(value)))
                assert all(v in (1, 2, 3, 4) for v in got)
        except (AssertionError, ValueError, TypeError) as exc:
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(v,)) for v in (1, 2, 3, 4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not errors


def test_plan_without_stacks_has_no_windows(plan):
    assert plan.history_keys() == []
    assert plan.history_windows() == []


# ---------------------------------------------------------------- plan accessors


def test_plan_accessors(plan):
    assert plan.referenced_obs_keys() == ["rgb", "state"]
    assert plan.state_layouts() == [(["state"], [1, 3], 4)]
    assert plan.custom_inputs() == []
    assert plan.advisories() == []
    description = plan.describe()
    assert description.startswith("observation:\n")
    assert '"state" <- concat(state[7:8], state[0:3])' in description


def test_custom_inputs_and_nested_placements():
    tuple_plan = resolve(
        {
            "views": [
                {"type": "custom", "transform": "pkg.mod:fill"},
                {"type": "state", "components": [m.EEF_POS], "pad_to": 5},
            ]
        }
    )
    assert tuple_plan.custom_inputs() == [(["views", 0], "pkg.mod:fill")]
    assert tuple_plan.state_layouts() == [(["views", 1], [3], 5)]
    # Custom inputs are holes the host fills: the payload leaves them out.
    out = tuple_plan.transform_obs(observation())
    assert list(out) == ["views"]
    bare = resolve({"type": "custom", "transform": "pkg.mod:whole"})
    assert bare.custom_inputs() == [([], "pkg.mod:whole")]


def test_advisories_of_a_plan():
    fabricated = resolve(
        {
            "cam": {
                "type": "image",
                "role": m.IMAGE_WRIST,
                "optional": True,
                "height": 4,
                "width": 4,
                "channels": 3,
            }
        }
    )
    notes = fabricated.advisories()
    assert notes and all(isinstance(a, m.Advisory) for a in notes)
    assert {a.severity for a in notes} <= {"info", "caution"}
    assert "caution" in {a.severity for a in notes}
    assert all(str(a) == a.message for a in notes)


# ---------------------------------------------------------------- the classes


def test_advisory_members_and_repr():
    tags = dict(ENV_TAGS)
    notes = m.adapters_join_check(json.dumps(tags), OBS_SPACE, ACT_SPACE)
    assert notes == []
    advisory = resolve(
        {
            "cam": {
                "type": "image",
                "role": m.IMAGE_WRIST,
                "optional": True,
                "height": 4,
                "width": 4,
                "channels": 3,
            }
        }
    ).advisories()[0]
    assert (
        repr(advisory)
        == f"Advisory(severity={json.dumps(advisory.severity)}, message={json.dumps(advisory.message)})"
    )
    assert m.Advisory.severity.__doc__ == 'The severity tier: `"info"` or `"caution"`.'
    assert m.Advisory.message.__doc__ == "The human-readable note."
    assert m.Advisory.__doc__.startswith(
        "One non-fatal adapter advisory: a message plus a severity tier."
    )
    assert (
        m.AdapterPlan.__doc__
        == "A resolved adapter plan handle backed by the `tovrel-adapters` core."
    )
    for cls in (m.Advisory, m.AdapterPlan):
        assert cls.__module__ == "tovrel._tovrel"
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(AttributeError):
        advisory.severity = "info"
    with pytest.raises(AttributeError):
        advisory.other = 1


def test_method_docstrings_first_lines():
    first = {
        "describe": "Human-readable summary of the resolved transformations.",
        "advisories": "Per-env data-loss / fabrication notes (zero-filled camera, aspect crop):",
        "referenced_obs_keys": "The top-level observation keys this adapter reads.",
        "custom_inputs": "`(segments, transform)` pairs for custom-input holes, plan order.",
        "state_layouts": "`(segments, part_widths, width)` per resolved state input, plan order.",
        "transform_obs": "Apply the observation plans to a canonical value-tree observation map.",
        "history_keys": "Canonical placement strings of the inputs that hold a frame window.",
        "history_windows": "`(key, span, frame_bytes)` per frame window, plan order.",
        "transform_history": "Advance the frame windows from a raw observation, assembling nothing.",
        "reset_history": "Drop the in-process frame windows at an episode boundary.",
        "transform_action": "Apply the action plan to a canonical value-tree model action.",
    }
    for name, line in first.items():
        assert getattr(m.AdapterPlan, name).__doc__.splitlines()[0] == line, name
