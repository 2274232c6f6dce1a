"""The per-step transforms of resolved adapter plans against the independent NumPy
references of adapter_reference.py, bit for bit: the image pipeline (pixel
conversion, layout, turning, crops, fits, the five resize kernels, channel order,
normalisation, dtypes, lead dims), zero frames, state assembly with rotation
conversions, the action mapping, and frame windows."""

import itertools
import json
import math

import adapter_reference as ref
import gymnasium.spaces as gs
import numpy as np
import pytest

import tovrel._tovrel as m

GRIP_ACTION = gs.Box(-1, 1, (1,), np.float32)
GRIP_TAGS = {"components": [{"role": m.ACTION_GRIPPER, "dim": 1}]}


def resolve(obs_space, obs_tags, inputs, act_space=GRIP_ACTION, env_action=GRIP_TAGS, output=GRIP_TAGS):
    tags = {"observation": obs_tags, "action": env_action}
    spec = {"input": inputs, "output": output}
    return m.adapters_resolve(json.dumps(tags), obs_space, act_space, json.dumps(spec))


def assert_same(got, want, what=""):
    """Equal dtype, shape and values; NaN matches NaN and the sign of a zero counts."""
    got, want = np.asarray(got), np.asarray(want)
    assert got.dtype == want.dtype, what
    assert got.shape == want.shape, what
    if got.dtype.kind == "f":
        nan = np.isnan(want)
        np.testing.assert_array_equal(np.isnan(got), nan, err_msg=what)
        np.testing.assert_array_equal(got[~nan], want[~nan], err_msg=what)
        np.testing.assert_array_equal(np.signbit(got[~nan]), np.signbit(want[~nan]), err_msg=what)
    else:
        np.testing.assert_array_equal(got, want, err_msg=what)


# ---------------------------------------------------------------- image pipeline


def camera(shape, dtype=np.uint8, low=0, high=255):
    return gs.Dict({"cam": gs.Box(low, high, shape, dtype)})


def image_case(space, model, plan, tag=None, frames=None):
    """One row: the camera space, the model image leaf (beyond type and role), the
    reference plan, extra image tag keys, and optional hand-made frames."""
    return {"space": space, "model": model, "plan": plan, "tag": tag or {}, "frames": frames}


RESAMPLES = ["bilinear", "bilinear_aa", "bicubic_aa", "lanczos3_aa", "area"]
U8 = camera((30, 40, 3))


def kernel_cases():
    """Every kernel over down- and upscales by whole and non-integer factors."""
    geometries = [
        ((30, 40, 3), (15, 20), "stretch"),  # halving
        ((30, 40, 3), (45, 60), "stretch"),  # x1.5
        ((30, 40, 3), (7, 11), "stretch"),  # odd, unequal factors
        ((17, 23, 1), (40, 9), "stretch"),  # up on one axis, down on the other
        ((1, 1, 3), (5, 7), "stretch"),  # a single pixel
        ((1, 9, 2), (1, 4), "stretch"),  # one row
        ((9, 1, 4), (13, 1), "stretch"),  # one column
        ((84, 84, 3), (37, 37), "stretch"),
        ((30, 40, 3), (20, 20), "crop"),
        ((31, 40, 3), (20, 20), "pad"),
        ((101, 200, 3), (100, 100), "pad"),  # 50.5 rounds up to 51 rows
        ((30, 40, 3), (33, 17), "crop"),
        ((30, 40, 3), (50, 25), "pad"),
    ]
    for (shape, (th, tw), fit), resample in itertools.product(geometries, RESAMPLES):
        model = {"height": th, "width": tw, "resample": resample, "allow_upscale": True, "fit": fit}
        plan = {"target": (th, tw), "resample": resample, "fit": fit}
        yield pytest.param(image_case(camera(shape), model, plan), id=f"{resample}-{shape}-{th}x{tw}-{fit}")


def crop_cases():
    for resample, (crop, mode), target in itertools.product(
        ["bilinear", "lanczos3_aa", "area"],
        [(0.5, "slice"), (0.73, "zoom"), (0.5, "zoom"), (0.001, "slice"), (1.0, "zoom")],
        [None, (21, 28)],
    ):
        model = {"crop": crop, "crop_mode": mode, "resample": resample, "allow_upscale": True}
        plan = {"crop": (crop, mode == "slice"), "resample": resample}
        if target is not None:
            model.update(height=target[0], width=target[1], fit="stretch")
            plan.update(target=target)
        yield pytest.param(image_case(U8, model, plan), id=f"{resample}-{mode}{crop}-{target}")
    # An area fraction keeps its square root of each side.
    for mode in ("slice", "zoom"):
        model = {"crop_area": 0.3, "crop_mode": mode, "height": 12, "width": 16, "allow_upscale": True, "fit": "stretch"}
        plan = {"crop": (math.sqrt(0.3), mode == "slice"), "target": (12, 16)}
        yield pytest.param(image_case(U8, model, plan), id=f"area-{mode}")
    # A crop with a fit of another aspect ratio.
    model = {"crop": 0.8, "crop_mode": "slice", "height": 10, "width": 20, "fit": "pad"}
    yield pytest.param(image_case(U8, model, {"crop": (0.8, True), "target": (10, 20), "fit": "pad"}), id="slice-pad")
    model = {"crop": 0.8, "height": 10, "width": 20, "fit": "crop"}
    yield pytest.param(image_case(U8, model, {"crop": (0.8, False), "target": (10, 20), "fit": "crop"}), id="zoom-crop")


def output_cases():
    yield pytest.param(image_case(U8, {"layout": "chw", "lead_dims": 2}, {"layout": "chw", "lead_dims": 2}), id="chw-lead")
    yield pytest.param(image_case(U8, {"channel_order": "bgr"}, {"bgr": True}), id="bgr")
    yield pytest.param(image_case(U8, {"upside_down": True}, {"flip": True}), id="model-upside-down")
    yield pytest.param(image_case(U8, {}, {"flip": True}, tag={"upside_down": True}), id="env-upside-down")
    yield pytest.param(
        image_case(U8, {"upside_down": True}, {}, tag={"upside_down": True}), id="both-upside-down")
    yield pytest.param(
        image_case(camera((3, 30, 40)), {"height": 15, "width": 20}, {"source_layout": "chw", "target": (15, 20)},
                   tag={"layout": "chw"}), id="chw-source")
    for dtype, normalize in itertools.product(
        ["float16", "float32", "float64"], [True, [-1, 1], [0.5, 0.5], [-3.25, 1e6]]
    ):
        plan = {"dtype": dtype, "normalize": (0, 1) if normalize is True else tuple(normalize)}
        model = {"dtype": dtype, "normalize": normalize, "channel_order": "bgr", "layout": "chw"}
        plan.update(bgr=True, layout="chw")
        yield pytest.param(image_case(U8, model, plan), id=f"{dtype}-{normalize}")
    for dtype in ["uint8", "uint16", "uint32", "uint64", "int16", "int32", "int64", "float16", "float32", "float64"]:
        yield pytest.param(image_case(U8, {"dtype": dtype}, {"dtype": dtype}), id=f"cast-{dtype}")
    # Integral normalised values pass into an integer dtype; others are refused.
    yield pytest.param(image_case(U8, {"dtype": "int16", "normalize": [0, 255]}, {"dtype": "int16", "normalize": (0, 255)}),
                       id="int16-normalised-to-255")
    yield pytest.param(image_case(U8, {"dtype": "uint8", "normalize": True}, {"dtype": "uint8", "normalize": (0, 1)}),
                       id="uint8-normalised-refused")
    yield pytest.param(image_case(U8, {"dtype": "int8"}, {"dtype": "int8"}), id="int8-refused")
    yield pytest.param(image_case(U8, {"dtype": "bool"}, {"dtype": "bool"}), id="bool-refused")
    zeros_and_ones = [np.random.default_rng(1).integers(0, 2, (30, 40, 3), dtype=np.uint8)]
    yield pytest.param(image_case(U8, {"dtype": "bool"}, {"dtype": "bool"}, frames=zeros_and_ones), id="bool-0-1")


def source_cases():
    """Cameras that give other than bytes: scaled by their range, rounded half to even."""
    specials = np.array([np.nan, np.inf, -np.inf, -0.0, 0.5 / 255, 1.5 / 255, 2.5 / 255, 1.0, 1e30, -1e30])

    def with_specials(dtype, shape, scale=1.0):
        rng = np.random.default_rng(3)
        a = rng.uniform(-0.2, 1.2, shape) * scale
        a.reshape(-1)[: specials.size] = specials * scale
        with np.errstate(over="ignore"):
            return [a.astype(dtype)]

    yield pytest.param(image_case(camera((6, 8, 3), np.float32, 0.0, 1.0), {}, {"source_range": (0.0, 1.0)},
                                  frames=with_specials(np.float32, (6, 8, 3))), id="float32-unit")
    yield pytest.param(image_case(camera((6, 8, 3), np.float64, -1.0, 1.0), {"height": 9, "width": 12,
                                  "allow_upscale": True}, {"source_range": (-1.0, 1.0), "target": (9, 12)},
                                  frames=with_specials(np.float64, (6, 8, 3), 2.0)), id="float64-symmetric")
    yield pytest.param(image_case(camera((6, 8, 3), np.float32, -np.inf, np.inf), {}, {},
                                  frames=with_specials(np.float32, (6, 8, 3))), id="float32-unbounded")
    yield pytest.param(image_case(camera((6, 8, 3), np.float16, 0.0, 1.0), {}, {"source_range": (0.0, 1.0)},
                                  frames=with_specials(np.float16, (6, 8, 3))), id="float16-unit")
    ints = np.random.default_rng(4).integers(-400, 400, (5, 7, 3))
    for dtype in (np.int16, np.int32, np.int64, np.uint16):
        low = 0 if dtype == np.uint16 else -400
        frame = np.abs(ints) if dtype == np.uint16 else ints
        yield pytest.param(image_case(camera((5, 7, 3), dtype, low, 400), {"layout": "chw"}, {"layout": "chw"},
                                      frames=[frame.astype(dtype)]), id=f"{np.dtype(dtype).name}-unscaled")


ALL_IMAGE_CASES = [*kernel_cases(), *crop_cases(), *output_cases(), *source_cases()]


def frames_of(case, count=3):
    if case["frames"] is not None:
        return case["frames"]
    box = case["space"]["cam"]
    rng = np.random.default_rng(sum(box.shape))
    frames = [rng.integers(0, 256, box.shape, dtype=np.uint8) for _ in range(count)]
    # Flat black, white and a checkerboard, where clamping and ties show.
    frames.append(np.zeros(box.shape, np.uint8))
    frames.append(np.full(box.shape, 255, np.uint8))
    frames.append((np.indices(box.shape).sum(axis=0) % 2 * 255).astype(np.uint8))
    return frames


@pytest.mark.parametrize("case", ALL_IMAGE_CASES)
def test_image_pipeline_matches_the_reference(case):
    tag = {"type": "image", "role": m.IMAGE_PRIMARY, **case["tag"]}
    model = {"type": "image", "role": m.IMAGE_PRIMARY, **case["model"]}
    box = case["space"]["cam"]
    plan = resolve(case["space"], {"cam": tag}, {"img": model})
    for i, raw in enumerate(frames_of(case)):
        try:
            want = ref.image_pipeline(raw, case["plan"])
        except ref.Refused as refused:
            with pytest.raises(ValueError) as e:
                plan.transform_obs({"cam": raw})
            assert str(e.value) == str(refused)
            continue
        got = plan.transform_obs({"cam": raw.astype(box.dtype)})["img"]
        assert_same(got, want, f"frame {i}")


def test_zero_frames_of_a_missing_optional_camera():
    for fill, dtype, normalize in [(7, "uint8", False), (0, "float32", [-1, 1]), (255, "float16", True)]:
        model = {"type": "image", "role": m.IMAGE_WRIST, "optional": True, "height": 3, "width": 5,
                 "channels": 2, "fill": fill, "dtype": dtype, "normalize": normalize, "layout": "chw"}
        plan = resolve(U8, {"cam": {"type": "image", "role": m.IMAGE_PRIMARY}}, {"img": model})
        norm = None if normalize is False else (0, 1) if normalize is True else tuple(normalize)
        want = ref.finalize_image(np.full((3, 5, 2), fill, np.uint8),
                                  {"dtype": dtype, "normalize": norm, "layout": "chw"})
        assert_same(plan.transform_obs({"cam": np.zeros((30, 40, 3), np.uint8)})["img"], want)


# ---------------------------------------------------------------- rotations in state inputs

ENCODINGS = list(ref.WIDTHS)
HALF_PI, PI32 = float(np.float32(math.pi / 2)), float(np.float32(math.pi))


def rotation_values(enc, rng):
    """Random values of an encoding plus its degenerate and boundary cases."""
    width = ref.WIDTHS[enc]
    rows = [list(rng.uniform(-1.5, 1.5, width)) for _ in range(6)]
    edge = {
        "quat_xyzw": [[0, 0, 0, 0], [0, 0, 0, 2], [0, 0, 0.7071068, -0.7071068], [1, 0, 0, 0], [0, 0, 0, -1],
                      [1e-9, 0, 0, 1]],
        "axis_angle": [[0, 0, 0], [PI32, 0, 0], [0, -PI32, 0], [1e-9, 0, 0], [0, 0, 2 * PI32], [3, 4, 0]],
        "euler_xyz": [[0, HALF_PI, 0.3], [0.2, -HALF_PI, 0.7], [0, 0, 0], [PI32, 0, PI32], [4, -5, 6]],
        "rot6d": [[1, 0, 0, 1, 1, 0], [0, 0, 0, 0, 0, 0], [1, 0, 0, 2, 0, 0], [0, 0, 3, 0, 2, 0]],
    }
    edge["quat_wxyz"] = [q[3:] + q[:3] for q in edge["quat_xyzw"]]
    edge["rot6d_rowmajor"] = [[v[0], v[3], v[1], v[4], v[2], v[5]] for v in edge["rot6d"]]
    return rows + edge[enc]


POST_ROTATIONS = [
    None,
    ("quat_xyzw", [0, 0, 0.7071067811865476, 0.7071067811865476]),
    ("axis_angle", [0.3, -0.2, 0.9]),
    ("euler_xyz", [0.1, 0.2, -0.3]),
    ("rot6d", [0, 1, 0, -1, 0, 0]),
    ("rot6d_rowmajor", [1, 0, 0, 0, 0, 1]),
    ("quat_wxyz", [0, 1, 0, 0]),
]


def rot_plan(env_enc, model_enc, post):
    width = ref.WIDTHS[env_enc]
    space = gs.Dict({"pose": gs.Box(-np.inf, np.inf, (width + 1,), np.float32)})
    tags = {"pose": {"type": "split", "fields": [
        {"role": m.EEF_ROT, "dim": width, "encoding": env_enc}, {"role": m.GRIPPER_POS, "dim": 1}]}}
    part = {"role": m.EEF_ROT, "encoding": model_enc}
    if post is not None:
        part["post_rotate"] = {"encoding": post[0], "value": post[1]}
    return resolve(space, tags, {"rot": {"type": "state", "components": [part, m.GRIPPER_POS]}})


@pytest.mark.parametrize("env_enc", ENCODINGS)
@pytest.mark.parametrize("post", POST_ROTATIONS, ids=lambda p: "none" if p is None else p[0])
def test_state_rotations_match_the_reference(env_enc, post):
    rng = np.random.default_rng(ENCODINGS.index(env_enc))
    values = rotation_values(env_enc, rng)
    for model_enc in ENCODINGS:
        plan = rot_plan(env_enc, model_enc, post)
        for v in values:
            raw = np.array([*v, 0.25], np.float32)
            want = ref.convert_rotation(raw[:-1], env_enc, model_enc, post) if (
                env_enc != model_enc or post is not None) else list(raw[:-1])
            got = plan.transform_obs({"pose": raw})["rot"]
            assert_same(got, np.array([*want, np.float32(0.25)], np.float32), f"{env_enc} -> {model_enc} of {v}")
