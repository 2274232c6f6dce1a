"""The per-step transforms of resolved adapter plans against the independent NumPy
references of adapter_reference.py, bit for bit: the image pipeline (pixel
conversion, layout, turning, crops, fits, the five resize kernels, channel order,
normalisation, dtypes, lead dims), zero frames, PNG frames, state assembly with rotation
conversions, the action mapping, and frame windows."""

import itertools
import json
import math
import struct
import zlib

import gymnasium.spaces as gs
import numpy as np
import pytest

import adapter_reference as ref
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
        model = {
            "crop_area": 0.3,
            "crop_mode": mode,
            "height": 12,
            "width": 16,
            "allow_upscale": True,
            "fit": "stretch",
        }
        plan = {"crop": (math.sqrt(0.3), mode == "slice"), "target": (12, 16)}
        yield pytest.param(image_case(U8, model, plan), id=f"area-{mode}")
    # A crop with a fit of another aspect ratio.
    model = {"crop": 0.8, "crop_mode": "slice", "height": 10, "width": 20, "fit": "pad"}
    yield pytest.param(image_case(U8, model, {"crop": (0.8, True), "target": (10, 20), "fit": "pad"}), id="slice-pad")
    model = {"crop": 0.8, "height": 10, "width": 20, "fit": "crop"}
    yield pytest.param(image_case(U8, model, {"crop": (0.8, False), "target": (10, 20), "fit": "crop"}), id="zoom-crop")


def output_cases():
    yield pytest.param(
        image_case(U8, {"layout": "chw", "lead_dims": 2}, {"layout": "chw", "lead_dims": 2}), id="chw-lead"
    )
    yield pytest.param(image_case(U8, {"channel_order": "bgr"}, {"bgr": True}), id="bgr")
    yield pytest.param(image_case(U8, {"upside_down": True}, {"flip": True}), id="model-upside-down")
    yield pytest.param(image_case(U8, {}, {"flip": True}, tag={"upside_down": True}), id="env-upside-down")
    yield pytest.param(image_case(U8, {"upside_down": True}, {}, tag={"upside_down": True}), id="both-upside-down")
    yield pytest.param(
        image_case(
            camera((3, 30, 40)),
            {"height": 15, "width": 20},
            {"source_layout": "chw", "target": (15, 20)},
            tag={"layout": "chw"},
        ),
        id="chw-source",
    )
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
    yield pytest.param(
        image_case(U8, {"dtype": "int16", "normalize": [0, 255]}, {"dtype": "int16", "normalize": (0, 255)}),
        id="int16-normalised-to-255",
    )
    yield pytest.param(
        image_case(U8, {"dtype": "uint8", "normalize": True}, {"dtype": "uint8", "normalize": (0, 1)}),
        id="uint8-normalised-refused",
    )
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

    yield pytest.param(
        image_case(
            camera((6, 8, 3), np.float32, 0.0, 1.0),
            {},
            {"source_range": (0.0, 1.0)},
            frames=with_specials(np.float32, (6, 8, 3)),
        ),
        id="float32-unit",
    )
    yield pytest.param(
        image_case(
            camera((6, 8, 3), np.float64, -1.0, 1.0),
            {"height": 9, "width": 12, "allow_upscale": True},
            {"source_range": (-1.0, 1.0), "target": (9, 12)},
            frames=with_specials(np.float64, (6, 8, 3), 2.0),
        ),
        id="float64-symmetric",
    )
    yield pytest.param(
        image_case(camera((6, 8, 3), np.float32, -np.inf, np.inf), {}, {}, frames=with_specials(np.float32, (6, 8, 3))),
        id="float32-unbounded",
    )
    yield pytest.param(
        image_case(
            camera((6, 8, 3), np.float16, 0.0, 1.0),
            {},
            {"source_range": (0.0, 1.0)},
            frames=with_specials(np.float16, (6, 8, 3)),
        ),
        id="float16-unit",
    )
    ints = np.random.default_rng(4).integers(-400, 400, (5, 7, 3))
    for dtype in (np.int16, np.int32, np.int64, np.uint16):
        low = 0 if dtype == np.uint16 else -400
        frame = np.abs(ints) if dtype == np.uint16 else ints
        yield pytest.param(
            image_case(
                camera((5, 7, 3), dtype, low, 400), {"layout": "chw"}, {"layout": "chw"}, frames=[frame.astype(dtype)]
            ),
            id=f"{np.dtype(dtype).name}-unscaled",
        )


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
        model = {
            "type": "image",
            "role": m.IMAGE_WRIST,
            "optional": True,
            "height": 3,
            "width": 5,
            "channels": 2,
            "fill": fill,
            "dtype": dtype,
            "normalize": normalize,
            "layout": "chw",
        }
        plan = resolve(U8, {"cam": {"type": "image", "role": m.IMAGE_PRIMARY}}, {"img": model})
        norm = None if normalize is False else (0, 1) if normalize is True else tuple(normalize)
        want = ref.finalize_image(
            np.full((3, 5, 2), fill, np.uint8), {"dtype": dtype, "normalize": norm, "layout": "chw"}
        )
        assert_same(plan.transform_obs({"cam": np.zeros((30, 40, 3), np.uint8)})["img"], want)


# ---------------------------------------------------------------- rotations in state inputs

ENCODINGS = list(ref.WIDTHS)
HALF_PI, PI32 = float(np.float32(math.pi / 2)), float(np.float32(math.pi))


def rotation_values(enc, rng):
    """Random values of an encoding plus its degenerate and boundary cases."""
    width = ref.WIDTHS[enc]
    rows = [list(rng.uniform(-1.5, 1.5, width)) for _ in range(6)]
    edge = {
        "quat_xyzw": [
            [0, 0, 0, 0],
            [0, 0, 0, 2],
            [0, 0, 0.7071068, -0.7071068],
            [1, 0, 0, 0],
            [0, 0, 0, -1],
            [1e-9, 0, 0, 1],
        ],
        "axis_angle": [[0, 0, 0], [PI32, 0, 0], [0, -PI32, 0], [1e-9, 0, 0], [0, 0, 2 * PI32], [3, 4, 0]],
        "euler_xyz": [[0, HALF_PI, 0.3], [0.2, -HALF_PI, 0.7], [0, 0, 0], [PI32, 0, PI32], [4, -5, 6]],
        "rot6d": [[1, 0, 0, 1, 1, 0], [0, 0, 0, 0, 0, 0], [1, 0, 0, 2, 0, 0], [0, 0, 3, 0, 2, 0]],
    }
    edge["quat_wxyz"] = [q[3:] + q[:3] for q in edge["quat_xyzw"]]
    edge["rot6d_rowmajor"] = [[v[0], v[3], v[1], v[4], v[2], v[5]] for v in edge["rot6d"]]
    # NaN and the infinities run through the same arithmetic (C's libm answers NaN).
    odd = [[math.nan] + [0.5] * (width - 1), [math.inf] * width, [-math.inf] + [1e-30] * (width - 1)]
    return rows + edge[enc] + odd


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
    tags = {
        "pose": {
            "type": "split",
            "fields": [{"role": m.EEF_ROT, "dim": width, "encoding": env_enc}, {"role": m.GRIPPER_POS, "dim": 1}],
        }
    }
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
            want = (
                ref.convert_rotation(raw[:-1], env_enc, model_enc, post)
                if (env_enc != model_enc or post is not None)
                else list(raw[:-1])
            )
            got = plan.transform_obs({"pose": raw})["rot"]
            assert_same(got, np.array([*want, np.float32(0.25)], np.float32), f"{env_enc} -> {model_enc} of {v}")


# ---------------------------------------------------------------- state arithmetic

STATE_SPACE = gs.Dict(
    {
        "arm": gs.Box(-np.inf, np.inf, (7,), np.float32),
        "grip": gs.Box(-np.inf, np.inf, (2,), np.float64),
    }
)
STATE_TAGS = {
    "arm": {"type": "state", "role": m.JOINT_POS, "range": [-3, 3]},
    "grip": {"type": "state", "role": m.GRIPPER_POS, "range": [0, 0.04]},
}
ARM = {"source": "arm", "env_range": (-3, 3)}
GRIP = {"source": "grip", "env_range": (0, 0.04)}

# (model leaf beyond type, reference pieces: a feature piece dict or ("const", value, dim))
STATE_CASES = {
    "range-map": ({"components": [{"role": m.JOINT_POS, "range": [-1, 1]}]}, [{**ARM, "range": (-1, 1)}]),
    "index-scale-offset": (
        {"components": [{"role": m.JOINT_POS, "index": 3, "scale": 2.5, "offset": -0.1}]},
        [{**ARM, "index": 3, "scale": 2.5, "offset": -0.1}],
    ),
    "offset-only": ({"components": [{"role": m.GRIPPER_POS, "offset": 1e-3}]}, [{**GRIP, "offset": 1e-3}]),
    "same-range": (
        {"components": [{"role": m.JOINT_POS, "range": [-3, 3], "dim": 5}]},
        [{**ARM, "range": (-3, 3), "dim": 5}],
    ),
    "mixed-pad-float16": (
        {
            "components": [
                {"role": m.JOINT_POS, "dim": 4, "range": [0.1, 0.7], "scale": 3, "offset": 1},
                {"dim": 2, "fill": 0.1},
                {"role": m.GRIPPER_POS, "range": [0, 1], "scale": -3},
            ],
            "pad_to": 11,
            "dtype": "float16",
        },
        [
            {**ARM, "dim": 4, "range": (0.1, 0.7), "scale": 3, "offset": 1},
            ("const", 0.1, 2),
            {**GRIP, "range": (0, 1), "scale": -3},
        ],
    ),
    "float64-reshape-list": (
        {"components": [m.GRIPPER_POS, m.JOINT_POS], "dtype": "float64", "reshape": [-1, 3], "container": "list"},
        [GRIP, ARM],
    ),
    "reshape-3d": (
        {"components": [m.JOINT_POS, {"dim": 1, "fill": -2.5}], "reshape": [2, 2, 2]},
        [ARM, ("const", -2.5, 1)],
    ),
    "optional-missing": (
        {
            "components": [
                {"role": m.JOINT_VEL, "optional": True, "dim": 2, "fill": 0.5, "scale": 2, "offset": 1},
                {"role": m.JOINT_POS, "index": 0},
            ]
        },
        [("const", 0.5 * 2 + 1, 2), {**ARM, "index": 0}],
    ),
    "int16-integral": (
        {
            "components": [{"role": m.JOINT_POS, "index": 6, "scale": 0, "offset": 7}, {"dim": 1, "fill": -3}],
            "dtype": "int16",
        },
        [{**ARM, "index": 6, "scale": 0, "offset": 7}, ("const", -3, 1)],
    ),
    "int32-refused": ({"components": [{"role": m.JOINT_POS, "dim": 2}], "dtype": "int32"}, [{**ARM, "dim": 2}]),
}


@np.errstate(over="ignore")
def state_reference(obs, leaf, pieces):
    vec = []
    for piece in pieces:
        if isinstance(piece, tuple):
            vec += [np.float32(piece[1])] * piece[2]
        else:
            vec += ref.state_piece(np.asarray(obs[piece["source"]], np.float64).astype(np.float32), piece)
    pad_to = leaf.get("pad_to")
    if pad_to is not None:
        vec += [np.float32(0)] * (pad_to - len(vec))
    out = ref.encode_f64_to(np.array(vec, np.float32).astype(np.float64), (len(vec),), leaf.get("dtype", "float32"))
    if "reshape" in leaf:
        out = out.reshape(leaf["reshape"])
    return [float(v) for v in out.reshape(-1)] if leaf.get("container") == "list" else out


def state_observations():
    rng = np.random.default_rng(11)
    for _ in range(4):
        yield {"arm": rng.uniform(-4, 4, 7).astype(np.float32), "grip": rng.uniform(-0.01, 0.05, 2)}
    yield {
        "arm": np.array([np.nan, np.inf, -np.inf, -0.0, 0.0, 3e38, -3e38], np.float32),
        "grip": np.array([1e300, 0.04]),
    }
    yield {"arm": np.arange(7, dtype=np.float32) - 3, "grip": np.array([5e-324, -0.0])}


@pytest.mark.parametrize("name", list(STATE_CASES))
def test_state_inputs_match_the_reference(name):
    leaf, pieces = STATE_CASES[name]
    plan = resolve(STATE_SPACE, STATE_TAGS, {"s": {"type": "state", **leaf}})
    for obs in state_observations():
        try:
            want = state_reference(obs, leaf, pieces)
        except ref.Refused as refused:
            with pytest.raises(ValueError) as e:
                plan.transform_obs(obs)
            assert str(e.value) == str(refused)
            continue
        got = plan.transform_obs(obs)["s"]
        if isinstance(want, list):
            assert isinstance(got, list)
            assert_same(np.array(got), np.array(want), name)
        else:
            assert_same(got, want, name)


# ---------------------------------------------------------------- actions


def action_reference(model_components, env_action, raw):
    """The env action of one model action, segment by segment as the plans pair them."""
    starts, offset = {}, 0
    for comp in model_components:
        if comp.get("role") is not None:
            starts[comp["role"]] = (offset, comp)
        offset += comp["dim"]
    values = [np.float32(v) for v in np.asarray(raw, np.float64).reshape(-1)]
    if len(values) != offset:
        raise ref.Refused(f"expected {offset}-dim model action, got shape ({len(values)},)")
    out = []
    for env in env_action["components"]:
        role = env.get("role")
        if role is None or role not in starts:
            out += [np.float32(env.get("fill", 0.0))] * env["dim"]
            continue
        start, model = starts[role]
        seg = {
            "model_encoding": model.get("encoding"),
            "env_encoding": env.get("encoding"),
            "binary": model.get("binary", False) or env.get("binary", False),
            "clip": env.get("range") if env.get("clip") else None,
        }
        for side, comp in (("model", model), ("env", env)):
            seg.update(
                {
                    f"{side}_scale": comp.get("scale"),
                    f"{side}_invert": comp.get("invert", False),
                    f"{side}_threshold": comp.get("threshold"),
                }
            )
        if model.get("range") != env.get("range"):
            seg.update(model_range=model.get("range"), env_range=env.get("range"))
        out += ref.action_segment(values[start : start + model["dim"]], seg)
    if env_action.get("clip") is not None:
        out = ref.clamp32(out, env_action["clip"])
    return np.array(out, np.float32)


ACTION_CASES = {
    "gripper-binary-env-threshold": (
        [{"role": m.ACTION_GRIPPER, "dim": 1, "range": [0, 1], "invert": True, "scale": 2}],
        {"components": [{"role": m.ACTION_GRIPPER, "dim": 1, "range": [-1, 1], "binary": True, "threshold": -1}]},
    ),
    "gripper-binary-model-threshold": (
        [{"role": m.ACTION_GRIPPER, "dim": 1, "binary": True, "threshold": 0.5}],
        {"components": [{"role": m.ACTION_GRIPPER, "dim": 1}]},
    ),
    "gripper-invert-binary": (
        [{"role": m.ACTION_GRIPPER, "dim": 1, "invert": True}],
        {"components": [{"role": m.ACTION_GRIPPER, "dim": 1, "binary": True, "invert": True, "scale": 0.5}]},
    ),
    "joints-clip-fill-action-clip": (
        [{"role": m.ACTION_JOINT_POS, "dim": 7, "range": [-1, 1]}, {"dim": 2}],
        {
            "components": [
                {"dim": 2, "fill": 0.75},
                {"role": m.ACTION_JOINT_POS, "dim": 7, "range": [-3, 3], "clip": True, "scale": 1.1},
                {"role": m.ACTION_GRIPPER, "dim": 1, "optional": True, "fill": -9.5},
            ],
            "clip": [-2.5, 2.5],
        },
    ),
    "inexact-bounds": (
        [{"role": m.ACTION_JOINT_POS, "dim": 7, "range": [-0.3, 0.9], "scale": 0.7, "invert": True}],
        {
            "components": [
                {"role": m.ACTION_JOINT_POS, "dim": 7, "range": [-0.7, 0.1], "clip": True, "scale": 1.3},
            ],
            "clip": [-0.1, 0.3],
        },
    ),
    "one-sided-range": (
        [{"role": m.ACTION_JOINT_POS, "dim": 7, "range": [0.25, 0.5]}],
        {"components": [{"role": m.ACTION_JOINT_POS, "dim": 7, "clip": False}]},
    ),
    "zero-width-model-range": (
        [{"role": m.ACTION_JOINT_POS, "dim": 7, "range": [2, 2]}],
        {"components": [{"role": m.ACTION_JOINT_POS, "dim": 7, "range": [-1, 1]}]},
    ),
}
# Actions whose env range the join completes from the space's finite bounds:
# (model components, env tags, the env action as joined, the space's bounds).
JOINED_ACTION_CASES = {
    "range-from-bounds": (
        [{"role": m.ACTION_JOINT_POS, "dim": 7, "range": [0.25, 0.5]}],
        {"components": [{"role": m.ACTION_JOINT_POS, "dim": 7, "clip": True}]},
        {"components": [{"role": m.ACTION_JOINT_POS, "dim": 7, "clip": True, "range": [-2, 2]}]},
        (-2, 2),
    ),
    "same-range-as-bounds": (
        [{"role": m.ACTION_JOINT_POS, "dim": 7, "range": [-2, 2], "scale": 0.1}],
        {"components": [{"role": m.ACTION_JOINT_POS, "dim": 7}]},
        {"components": [{"role": m.ACTION_JOINT_POS, "dim": 7, "range": [-2, 2]}]},
        (-2, 2),
    ),
}


def action_values(width, rng):
    for _ in range(4):
        yield rng.uniform(-2, 2, width).astype(np.float32)
    specials = [np.nan, np.inf, -np.inf, -0.0, 0.0, 0.5, -1.0, 3e38, -3e38, 1.0]
    for i in range(0, len(specials), width):
        chunk = (specials[i : i + width] * width)[:width]
        yield np.array(chunk, np.float32)


def check_actions(model_components, env_action, act_space, raws, joined=None):
    plan = resolve(
        U8,
        {"cam": {"type": "image", "role": m.IMAGE_PRIMARY}},
        {},
        act_space=act_space,
        env_action=env_action,
        output={"components": model_components},
    )
    for raw in raws:
        try:
            want = action_reference(model_components, joined or env_action, raw)
        except ref.Refused as refused:
            with pytest.raises(ValueError) as e:
                plan.transform_action(raw)
            assert str(e.value) == str(refused)
            continue
        assert_same(plan.transform_action(raw), want, f"model action {raw}")


@pytest.mark.parametrize("name", list(ACTION_CASES))
def test_actions_match_the_reference(name):
    model_components, env_action = ACTION_CASES[name]
    width = sum(c["dim"] for c in model_components)
    env_width = sum(c["dim"] for c in env_action["components"])
    rng = np.random.default_rng(width)
    raws = [*action_values(width, rng), list(range(width + 1))]
    check_actions(model_components, env_action, gs.Box(-np.inf, np.inf, (env_width,), np.float32), raws)


@pytest.mark.parametrize("name", list(JOINED_ACTION_CASES))
def test_actions_with_ranges_from_the_space_match_the_reference(name):
    model_components, env_action, joined, (low, high) = JOINED_ACTION_CASES[name]
    raws = list(action_values(7, np.random.default_rng(1)))
    check_actions(model_components, env_action, gs.Box(low, high, (7,), np.float32), raws, joined)


@pytest.mark.parametrize("env_enc", ENCODINGS)
def test_action_rotations_match_the_reference(env_enc):
    rng = np.random.default_rng(7)
    for model_enc in ENCODINGS:
        model = [{"role": m.ACTION_DELTA_ROT, "dim": ref.WIDTHS[model_enc], "encoding": model_enc}]
        env = {"components": [{"role": m.ACTION_DELTA_ROT, "dim": ref.WIDTHS[env_enc], "encoding": env_enc}]}
        raws = [np.array(v, np.float32) for v in rotation_values(model_enc, rng)]
        check_actions(model, env, gs.Box(-np.inf, np.inf, (ref.WIDTHS[env_enc],), np.float32), raws)


# ---------------------------------------------------------------- frame windows

STACK_CASES = {
    "first-all": ({"stack": 4}, {}, 4, None, "first"),
    "black-offsets-normalised": (
        {
            "stack": 3,
            "offsets": [-4, -2, 0],
            "stack_pad": "black",
            "normalize": [-1, 1],
            "dtype": "float32",
            "layout": "chw",
            "lead_dims": 1,
        },
        {"normalize": (-1, 1), "dtype": "float32", "layout": "chw", "lead_dims": 1},
        5,
        [-4, -2, 0],
        "black",
    ),
    "black-uint8": (
        {"stack": 2, "stack_pad": "black", "height": 5, "width": 7, "fit": "stretch", "resample": "area"},
        {"target": (5, 7), "resample": "area"},
        2,
        None,
        "black",
    ),
    "first-offsets": ({"stack": 2, "offsets": [-3, 0], "channel_order": "bgr"}, {"bgr": True}, 4, [-3, 0], "first"),
}


@pytest.mark.parametrize("name", list(STACK_CASES))
def test_frame_windows_match_the_reference(name):
    model, plan_keys, span, offsets, pad = STACK_CASES[name]
    plan = resolve(
        U8,
        {"cam": {"type": "image", "role": m.IMAGE_PRIMARY}},
        {"img": {"type": "image", "role": m.IMAGE_PRIMARY, **model}},
    )
    rng = np.random.default_rng(5)
    for episode in range(2):
        window = []
        for step in range(9):
            raw = rng.integers(0, 256, (30, 40, 3), dtype=np.uint8)
            frame = ref.image_pipeline(raw, plan_keys)
            if not window:
                if pad == "black":
                    norm = plan_keys.get("normalize")
                    black = float(np.float32(norm[0])) if norm else 0.0
                    window = [np.full(frame.shape, black).astype(frame.dtype)] * (span - 1)
                else:
                    window = [frame] * (span - 1)
            else:
                window = window[1:]
            window.append(frame)
            assert len(window) == span
            if step % 3 == 2:  # a replayed step: the window advances, nothing is assembled
                assert plan.transform_history({"cam": raw}) is None
                continue
            picked = window if offsets is None else [window[span - 1 + o] for o in offsets]
            assert_same(plan.transform_obs({"cam": raw})["img"], np.stack(picked), f"episode {episode} step {step}")
        plan.reset_history()


# ---------------------------------------------------------------- encoded frames


def png_bytes(img, color_type, interlace):
    """A minimal 8-bit PNG writer: filter 0 on every row, Adam7 passes when interlaced."""

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    h, w = img.shape[:2]
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    raw = b""
    for xs, ys, xd, yd in passes if interlace else [(0, 0, 1, 1)]:
        sub = img[ys::yd, xs::xd]
        if sub.size:  # a pass that holds no pixel has no rows at all
            for row in sub.reshape(sub.shape[0], -1):
                raw += b"\x00" + row.tobytes()
    ihdr = struct.pack(">IIBBBBB", w, h, 8, color_type, 0, 0, int(interlace))
    body = chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    return b"\x89PNG\r\n\x1a\n" + body


@pytest.mark.parametrize("interlace", [False, True], ids=["plain", "adam7"])
def test_png_frames_decode_to_their_pixels(interlace):
    plan = resolve(
        U8, {"cam": {"type": "image", "role": m.IMAGE_PRIMARY}}, {"img": {"type": "image", "role": m.IMAGE_PRIMARY}}
    )
    rng = np.random.default_rng(9)
    for color_type, channels in [(0, 1), (4, 2), (2, 3), (6, 4)]:
        for h, w in [(13, 11), (1, 1), (2, 9), (9, 2)]:
            img = rng.integers(0, 256, (h, w, channels), dtype=np.uint8)
            got = plan.transform_obs({"cam": png_bytes(img, color_type, interlace)})["img"]
            assert_same(got, img, f"colour type {color_type}, {h}x{w}")


# ---------------------------------------------------------------- a local run


def test_a_local_run_replays_chunks_through_the_plan_and_stacks_every_step():
    """Horizon 4 over a 3-frame window: each chunk's first action is predicted, the
    other three are replayed, and the replayed steps still enter the window; every
    action goes through the action plan ([0, 1] onto [-1, 1])."""
    from localrun_helpers import served

    tags = {
        "observation": {"cam": {"type": "image", "role": m.IMAGE_PRIMARY}},
        "action": {"components": [{"role": m.ACTION_GRIPPER, "dim": 1, "range": [-1, 1]}]},
    }
    spec = {
        "input": {"cam": {"type": "image", "role": m.IMAGE_PRIMARY, "stack": 3, "offsets": [-2, -1, 0]}},
        "output": {"components": [{"role": m.ACTION_GRIPPER, "dim": 1, "range": [0, 1]}]},
    }
    seen = []

    def configure(contract):
        plan = m.adapters_resolve(json.dumps(tags), contract.observation_space, contract.action_space, json.dumps(spec))
        return {"plan": plan}

    def chunk(obs, horizon, ctx):
        seen.append(np.asarray(obs["cam"])[:, 0, 0, 0].tolist())
        return np.array([[0.0], [0.25], [0.5], [0.75]][:horizon], np.float32)

    model = m.PyModel(lambda obs, ctx: [0.0], configure_fn=configure, predict_chunk_fn=chunk)
    with served("camera", 1, 10) as address:
        report = model.run_local_for_episodes(address, 1, execution_horizon=4)
    assert seen == [[0, 0, 0], [2, 3, 4], [6, 7, 8]]
    (episode,) = report["episodes"]
    assert episode["steps"] == 10
    # Steps 1-4 and 5-8 take the whole chunk, steps 9-10 its first two actions.
    per_chunk = [float(np.float32(v) * 2 - 1) for v in (0.0, 0.25, 0.5, 0.75)]
    assert episode["reward"] == pytest.approx(2 * sum(per_chunk) + per_chunk[0] + per_chunk[1], abs=1e-6)
