"""Resolved adapter plans held against the independent reference of plan_reference.py: the plan
description line by line, the advisories with their tiers, the history keys and windows, the
referenced observation keys, custom inputs and state layouts, over hand-picked cases and a
deterministic generator of model specifications against environment spaces and tags; the
describe envelope; the lookups and conversions of adapter values through transform_obs; and the
Python surface used carelessly."""

import json
import random

import gymnasium.spaces as gs
import numpy as np
import pytest

import plan_reference as ref
import tovrel._tovrel as m
from adapter_join_reference import Refused


def ours(tags, obs, act, spec):
    try:
        return m.adapters_resolve(json.dumps(tags), obs, act, json.dumps(spec))
    except ValueError as e:
        return str(e)


def queries(plan):
    return {
        "describe": plan.describe().split("\n"),
        "advisories": [(a.severity, a.message) for a in plan.advisories()],
        "history_keys": plan.history_keys(),
        "history_windows": plan.history_windows(),
        "referenced_obs_keys": plan.referenced_obs_keys(),
        "custom_inputs": plan.custom_inputs(),
        "state_layouts": plan.state_layouts(),
    }


def expected(tags, obs, act, spec):
    try:
        plan = ref.resolve(tags, obs, act, spec)
    except Refused as r:
        return r.message
    return {
        "describe": ref.describe(plan).split("\n"),
        "advisories": ref.advisories(plan),
        "history_keys": ref.history_keys(plan),
        "history_windows": ref.history_windows(plan),
        "referenced_obs_keys": ref.referenced_obs_keys(plan),
        "custom_inputs": ref.custom_inputs(plan),
        "state_layouts": ref.state_layouts(plan),
    }


def check(tags, obs, act, spec):
    want = expected(tags, obs, act, spec)
    got = ours(tags, obs, act, spec)
    if isinstance(want, str) or isinstance(got, str):
        assert got == want
        return got
    got = queries(got)
    for k in want:
        assert got[k] == want[k], k
    return got


# ---------------------------------------------------------------- a generator of valid combinations

REG_IMAGE = [m.IMAGE_PRIMARY, m.IMAGE_SECONDARY, m.IMAGE_WRIST, m.IMAGE_WRIST_2]
ROT = ["quat_xyzw", "quat_wxyz", "axis_angle", "rot6d", "rot6d_rowmajor", "euler_xyz"]
WIDTH = {"quat_xyzw": 4, "quat_wxyz": 4, "axis_angle": 3, "rot6d": 6, "rot6d_rowmajor": 6, "euler_xyz": 3}


def _maybe(r, p=0.5):
    return r.random() < p


def _env_image(r, key, role):
    h, w = r.choice([1, 7, 64, 96, 120, 224, 240]), r.choice([1, 8, 64, 96, 160, 224, 320])
    c = r.choice([1, 3, 3, 3, 4])
    chw = _maybe(r, 0.2)
    floats = _maybe(r, 0.3)
    if floats:  # float bounds are read element by element: keep those cameras small
        h, w = min(h, 64), min(w, 96)
    shape = (c, h, w) if chw else (h, w, c)
    if not floats:
        space = gs.Box(0, 255, shape, np.uint8)
    elif _maybe(r):
        space = gs.Box(0.0, 1.0, shape, np.float32)
    else:
        space = gs.Box(-np.inf, np.inf, shape, np.float32)
    tag = {"type": "image", "role": role}
    if chw:
        tag["layout"] = "chw"
    if _maybe(r, 0.2):
        tag["upside_down"] = True
    return space, tag


def _env_state(r, role):
    tag = {"type": "state", "role": role}
    if role in (m.EEF_ROT, m.EEF_ROT_2) or (role != m.EEF_POS and _maybe(r, 0.15)):
        enc = r.choice(ROT)
        width = WIDTH[enc]
        tag["encoding"] = enc if _maybe(r) else ["bogus_enc", enc]
    elif role in (m.EEF_POS, m.EEF_POS_2):
        width = 3
    else:
        width = r.choice([1, 2, 3, 7])
    if role.startswith("proprio/eef") and _maybe(r, 0.6):
        tag["frame"] = r.choice(["world", "robot_base"])
    bounded = r.choice(["uniform", "none", "mixed"])
    if bounded == "uniform":
        lo, hi = r.choice([(-1.0, 1.0), (0.0, 2.0), (-3.5, 0.25)])
        space = gs.Box(lo, hi, (width,), np.float32)
        if _maybe(r, 0.3):
            tag["range"] = [lo, hi]
    elif bounded == "none":
        space = gs.Box(-np.inf, np.inf, (width,), np.float32)
        if _maybe(r, 0.3):
            tag["range"] = [-2, 2]
    else:
        space = gs.Box(np.arange(width, dtype=np.float32) - 5, np.arange(width, dtype=np.float32) + 5, (width,), np.float32)
    return space, tag, width


def _env_split(r, roles):
    fields, total = [], 0
    for role in roles:
        if _maybe(r, 0.3):
            d = r.choice([1, 2])
            fields.append({"dim": d})
            total += d
        if role in (m.EEF_ROT, m.EEF_ROT_2):
            enc = r.choice(ROT)
            f = {"role": role, "dim": WIDTH[enc], "encoding": enc}
        elif role in (m.EEF_POS, m.EEF_POS_2):
            f = {"role": role, "dim": 3}
        else:
            f = {"role": role, "dim": r.choice([1, 2, 6])}
        if role.startswith("proprio/eef") and _maybe(r, 0.6):
            f["frame"] = r.choice(["world", "robot_base"])
        fields.append(f)
        total += f["dim"]
    lo = r.choice([-1.0, None])
    space = gs.Box(lo if lo is not None else -np.inf, 1.0 if lo is not None else np.inf, (total,), np.float32)
    return space, {"type": "split", "fields": fields}


def env_case(r):
    spaces, tags = {}, {}
    cams = r.choice([0, 1, 1, 1, 2])
    for i, role in enumerate(r.sample(REG_IMAGE + ["x/cam", "cam/custom"], cams)):
        key = r.choice(["image", "rgb", "cams"]) + str(i)
        if key == "cams0" and _maybe(r, 0.3):
            s, t = _env_image(r, key, role)
            spaces[key], tags[key] = gs.Tuple((s,)), [t]
        else:
            spaces[key], tags[key] = _env_image(r, key, role)
    state_roles = r.sample(
        [m.JOINT_POS, m.JOINT_VEL, m.EEF_POS, m.EEF_ROT, m.GRIPPER_POS, "x/extra", "adhoc/state"], r.randint(0, 4)
    )
    widths = {}
    if state_roles and _maybe(r, 0.4):
        spaces["proprio"], tags["proprio"] = _env_split(r, state_roles)
    else:
        for role in state_roles:
            key = role.split("/")[-1]
            spaces[key], tags[key], widths[role] = _env_state(r, role)
    if _maybe(r, 0.4):
        spaces["lang"], tags["lang"] = gs.Text(20), {"type": "text", "role": m.INSTRUCTION}
    if _maybe(r, 0.2):
        spaces["depth"], tags["depth"] = gs.Box(0, 1, (4, 4), np.float32), {"type": "depth", "role": r.choice(["depth/main", m.JOINT_VEL])}
    if not spaces:
        spaces["pad"] = gs.Discrete(3)
    if len(spaces) == 1 and tags and _maybe(r, 0.3) and not isinstance(next(iter(tags.values())), list):
        (key,) = spaces
        obs, obs_tags = spaces[key], tags[key]
    else:
        obs, obs_tags = gs.Dict(spaces), tags
    comps = []
    for role in r.sample([m.ACTION_JOINT_POS, m.ACTION_GRIPPER, m.ACTION_DELTA_POS, m.ACTION_DELTA_ROT, "x/act"], r.randint(0, 3)):
        if role == m.ACTION_DELTA_ROT:
            enc = r.choice(ROT)
            c = {"role": role, "dim": WIDTH[enc], "encoding": enc}
        elif role == m.ACTION_DELTA_POS:
            c = {"role": role, "dim": 3}
        else:
            c = {"role": role, "dim": r.choice([1, 2, 7])}
        if _maybe(r, 0.3):
            c["range"] = [-1, 1]
            if _maybe(r, 0.3):
                c["clip"] = True
        if _maybe(r, 0.2):
            c["scale"] = r.choice([0.5, 2, 100])
        if _maybe(r, 0.15):
            c["binary"] = True
            if _maybe(r):
                c["threshold"] = 0.25
        if _maybe(r, 0.1):
            c["invert"] = True
        if role == m.ACTION_DELTA_POS and _maybe(r):
            c["reference"] = r.choice(["current", "target"])
        if _maybe(r, 0.25):
            c["optional"] = True
            c["fill"] = r.choice([0, 0.5, -1])
        comps.append(c)
        if _maybe(r, 0.2):
            comps.append({"dim": r.choice([1, 2]), "fill": r.choice([0, 1.5])})
    if not comps:
        comps.append({"dim": 1})
    width = sum(c["dim"] for c in comps)
    act = gs.Box(-np.inf, np.inf, (width,), np.float32) if _maybe(r) else gs.Box(-1, 1, (width,), np.float32)
    action = {"components": comps}
    if _maybe(r, 0.2):
        action["clip"] = [-0.5, 0.5]
    return {"observation": obs_tags, "action": action}, obs, act, (tags, widths)


SLIPS = {
    ("dtype", "'float8'"),
    ("dtype", "'unspecified'"),
    ("resample", "'nearest'"),
    ("crop_mode", "'sliced'"),
    ("channel_order", "'BGR'"),
    ("channel_order", "'bgr'"),
    ("channels", "1"),
    ("channels", "4"),
    ("render", "[480, 640]"),
    ("render", "[64, 64]"),
    ("render", "96"),
    ("fit", "['wobble']"),
}


def _model_image(r, env_roles, wild):
    roles = env_roles + REG_IMAGE + ["x/other", "unregistered/cam"]
    leaf = {"type": "image", "role": r.choice(roles if wild or not env_roles else env_roles)}
    if _maybe(r, 0.7):
        size = r.choice([32, 64, 96, 224, 448])
        if _maybe(r, 0.8):
            leaf["height"] = size
        if _maybe(r, 0.8):
            leaf["width"] = size if _maybe(r, 0.7) else r.choice([48, 128, 300])
    for key, values, p in (
        ("fit", [["pad"], ["crop", "pad"], ["stretch"], ["crop"], ["wobble"], ["wobble", "pad"], "pad"], 0.5),
        ("allow_upscale", [True, False], 0.3),
        ("normalize", [True, False, [-1, 1], [0, 1], [0.25, 0.75]], 0.4),
        ("dtype", ["uint8", "float32", "float16", "float8", "unspecified"], 0.4),
        ("resample", ["bilinear", "bilinear_aa", "bicubic_aa", "lanczos3_aa", "area", "nearest"], 0.3),
        ("crop_mode", ["zoom", "slice", "slice", "sliced"], 0.3),
        ("channel_order", ["rgb", "bgr", "bgr", "BGR"], 0.2),
        ("layout", ["hwc", "chw"], 0.3),
        ("lead_dims", [0, 1, 2], 0.2),
        ("jpeg_quality", [1, 75, 100], 0.15),
        ("upside_down", [True], 0.15),
        ("channels", [1, 3, 4], 0.25),
        ("render", [[480, 640], [64, 64], [224, 224], 96], 0.1),
    ):
        allowed = values if wild else [v for v in values if (key, repr(v)) not in SLIPS]
        if _maybe(r, p) and allowed:
            leaf[key] = r.choice(allowed)
    crop = r.random()
    if crop < 0.15:
        leaf["crop"] = r.choice([0.001, 0.5, 0.875, 1.0, 0.3333])
    elif crop < 0.3:
        leaf["crop_area"] = r.choice([0.25, 0.5, 0.81])
    elif crop < 0.33 and wild:
        leaf["crop"], leaf["crop_area"] = 0.5, 0.25
    stack = r.random()
    if stack < 0.3:
        leaf["stack"] = r.choice([2, 3, 4])
        if _maybe(r):
            window = [o for o in [[-4, -2, 0], [-1, 0], [-6, -4, -2, 0], [-130, -1, 0]] if len(o) == leaf["stack"]]
            leaf["offsets"] = r.choice([[0, -1], [-2, 0], [-200, 0]] if wild or not window else window)
        if _maybe(r, 0.3):
            leaf["stack_pad"] = "black"
    elif stack < 0.35 and wild:
        leaf["stack_pad"] = "black"
    if _maybe(r, 0.25) or (not wild and not env_roles):
        leaf["optional"] = True
        if not wild:
            leaf.update(height=leaf.get("height", 16), width=leaf.get("width", 16), channels=leaf.get("channels", 3))
        if _maybe(r):
            leaf["fill"] = r.choice([0, 7, 255])
    elif wild and _maybe(r, 0.1):
        leaf["fill"] = 3
    return leaf


def _model_state(r, env_state_roles, wild):
    parts = []
    for _ in range(r.randint(1, 4)):
        pick = r.random()
        if pick < 0.15:
            parts.append({"dim": r.choice([1, 3]), "fill": r.choice([0, 0.5, -2])})
            continue
        absent = [m.JOINT_VEL, "x/absent", "adhoc/absent"]
        role = r.choice(env_state_roles + absent if wild or not env_state_roles else env_state_roles)
        if pick < 0.35 and (wild or role in env_state_roles):
            parts.append(role)
            continue
        part = {"role": role}
        if _maybe(r, 0.3) or role not in env_state_roles:
            part["optional"] = True
            if _maybe(r, 0.4):
                part["fill"] = r.choice([1, 0.25])
        if role in (m.EEF_ROT, m.EEF_ROT_2) or _maybe(r, 0.1):
            part["encoding"] = r.choice([r.choice(ROT), ["bogus", r.choice(ROT)], ["quat_wxyz", "quat_xyzw"], ["bogus"]])
        sel = r.random()
        if sel < 0.15:
            part["index"] = r.choice([0, 1, 6, 7] if wild else [0, 1])
        elif sel < 0.3 or (not wild and part.get("optional") and "encoding" not in part):
            part["dim"] = r.choice([1, 2, 3, 8] if wild else [1, 2])
        if _maybe(r, 0.25):
            part["range"] = r.choice([[0, 1], [-1, 1]])
        if _maybe(r, 0.2):
            part["scale"] = r.choice([2, 0.5, -1])
        if _maybe(r, 0.15):
            part["offset"] = r.choice([1, -0.5, 0.0001, 1e17])
        if role.startswith("proprio/eef") and _maybe(r, 0.5):
            part["frame"] = r.choice(["world", "robot_base", "table"] if wild else ["world", "robot_base"])
        parts.append(part)
    if all(not isinstance(p, str) and p.get("role") is None for p in parts):
        parts.append(r.choice(env_state_roles or ["x/absent"]))
    leaf = {"type": "state", "components": parts}
    if _maybe(r, 0.2):
        leaf["pad_to"] = r.choice([4, 16, 64])
    if _maybe(r, 0.2):
        leaf["dtype"] = r.choice(["float64", "int32", "float16"])
    if _maybe(r, 0.15):
        leaf["container"] = "list"
    return leaf


def model_case(r, env_tags, extra):
    tags, widths = extra
    env_images = [t["role"] for t in _flat_tags(tags) if t.get("type") == "image"]
    env_states = [t["role"] for t in _flat_tags(tags) if t.get("type") == "state"]
    env_states += [f["role"] for t in _flat_tags(tags) if t.get("type") == "split" for f in t["fields"] if "role" in f]
    leaves = {}
    wild = _maybe(r, 0.3)
    for i in range(r.randint(0, 2)):
        leaves[f"image_{i}"] = _model_image(r, env_images, wild)
    if _maybe(r, 0.7):
        leaves["state"] = _model_state(r, env_states, wild)
    if _maybe(r, 0.3):
        leaves["text"] = {"type": "text", "role": m.INSTRUCTION}
        if _maybe(r) or not wild:
            leaves["text"]["fill"] = "pick the cube"
        if _maybe(r, 0.3):
            leaves["text"]["container"] = "list"
    if _maybe(r, 0.2):
        leaves["hole"] = {"type": "custom", "transform": "pkg.mod:fn"}
    if len(leaves) == 1 and _maybe(r, 0.3):
        inputs = next(iter(leaves.values()))
    elif len(leaves) >= 2 and _maybe(r, 0.2):
        inputs = {"obs": list(leaves.values())}
    else:
        inputs = leaves
    comps = []
    for c in env_tags["action"]["components"]:
        role = c.get("role")
        if role is None or (c.get("optional") and _maybe(r, 0.5)):
            if _maybe(r, 0.2):
                comps.append({"dim": 2})
            continue
        mc = {"role": role, "dim": c["dim"]}
        if "encoding" in c and (_maybe(r, 0.8) or not wild):
            enc = r.choice(ROT)
            mc["encoding"], mc["dim"] = enc, WIDTH[enc]
        if _maybe(r, 0.3):
            mc["range"] = r.choice([[-1, 1], [0, 1]])
        if c.get("binary") and _maybe(r, 0.4):
            mc["binary"] = True
        if _maybe(r, 0.15 if wild else 0.0):
            mc["threshold"], mc["binary"] = 0.5, True
        if _maybe(r, 0.1):
            mc["scale"] = 3
        if role == m.ACTION_DELTA_POS and _maybe(r, 0.4):
            mc["reference"] = c.get("reference", "current") if not wild else r.choice(["current", "target", "past"])
        comps.append(mc)
    if _maybe(r, 0.1) and comps:
        comps.insert(0, {"dim": 3})
    r.shuffle(comps)
    return {"input": inputs, "output": {"components": comps}}


def _flat_tags(node):
    if isinstance(node, list):
        for x in node:
            yield from _flat_tags(x)
    elif isinstance(node, dict) and "type" not in node:
        for x in node.values():
            yield from _flat_tags(x)
    else:
        yield node


def generated_cases(seed, count):
    r = random.Random(seed)
    out = []
    while len(out) < count:
        tags, obs, act, extra = env_case(r)
        spec = model_case(r, tags, extra)
        out.append((tags, obs, act, spec))
    return out


GENERATED = generated_cases(20240517, 600)


def test_generated_plans_match_the_reference():
    outcomes = {"plans": 0, "refusals": 0}
    mismatches = []
    for i, (tags, obs, act, spec) in enumerate(GENERATED):
        want = expected(tags, obs, act, spec)
        got = ours(tags, obs, act, spec)
        if not isinstance(got, str):
            got = queries(got)
        outcomes["refusals" if isinstance(want, str) else "plans"] += 1
        if got != want:
            mismatches.append((i, want, got))
    assert not mismatches, mismatches[:3]
    # the generator reaches both outcomes in good measure
    assert outcomes["plans"] >= 150 and outcomes["refusals"] >= 150, outcomes


# ---------------------------------------------------------------- hand-picked cases

U8 = np.uint8
NO_ACT = gs.Box(-1, 1, (1,), np.float32)
OPAQUE = {"components": [{"dim": 1}]}


def cam(h, w, c=3, dtype=U8, low=0, high=255):
    return gs.Box(low, high, (h, w, c), dtype)


def img(role=m.IMAGE_PRIMARY, **kw):
    return {"type": "image", "role": role, **kw}


def one_camera(leaf, space=None, tag=None, output=None, act=NO_ACT, action=OPAQUE):
    tags = {"observation": {"image": tag or {"type": "image", "role": m.IMAGE_PRIMARY}}, "action": action}
    spec = {"input": {"cam": leaf}, "output": output or {"components": []}}
    return tags, gs.Dict({"image": space or cam(480, 640)}), act, spec


def root_camera(leaf, space):
    """A camera that is the whole observation (a size of 0 stands for a size the space does not give)."""
    tags = {"observation": {"type": "image", "role": m.IMAGE_PRIMARY}, "action": OPAQUE}
    return tags, space, NO_ACT, {"input": {"cam": leaf}, "output": {"components": []}}


def states(fields, space, part, act=NO_ACT, **leaf):
    tags = {"observation": {"arm": fields}, "action": OPAQUE}
    spec = {"input": {"s": {"type": "state", "components": part, **leaf}}, "output": {"components": []}}
    return tags, gs.Dict({"arm": space}), act, spec


def actions(env_comps, model_comps, width=None, clip=None, low=-np.inf, high=np.inf):
    width = width if width is not None else sum(c["dim"] for c in env_comps)
    action = {"components": env_comps}
    if clip is not None:
        action["clip"] = clip
    tags = {"observation": {}, "action": action}
    return tags, gs.Dict({}), gs.Box(low, high, (width,), np.float32), {"input": {}, "output": {"components": model_comps}}


HAND = {
    # image plans: sizes, crops, fits, names, frame bytes
    "tiny_crop_slice": one_camera(img(crop=0.001, crop_mode="slice", height=1, width=1)),
    "area_slice_window": one_camera(img(crop_area=0.25, crop_mode="slice", height=240, width=320)),
    "aspect_without_fit": one_camera(img(height=240, width=240)),
    "aspect_pad": one_camera(img(height=240, width=240, fit=["pad"])),
    "every_fit_upscales": one_camera(img(height=480, width=480, fit=["crop", "pad"]), cam(224, 300)),
    "one_side_grows_pad": one_camera(img(height=448, width=224, fit=["crop", "pad"]), cam(224, 448)),
    "same_aspect_upscale": one_camera(img(height=960, width=1280)),
    "same_aspect_upscale_allowed": one_camera(img(height=960, width=1280, allow_upscale=True)),
    "fit_names_nothing": one_camera(img(height=100, width=100, fit=["wobble", "wiggle"])),
    "fit_unknown_size": root_camera(img(height=32, fit=["wobble", "crop"]), cam(0, 64)),
    "unknown_size_no_target": root_camera(img(stack=3), cam(0, 64)),
    "only_height_unknown_width": root_camera(img(height=32, stack=2), cam(0, 64)),
    "render_kept": one_camera(img(render=[480, 640], jpeg_quality=90, channel_order="bgr")),
    "render_differs": one_camera(img(render=[480, 480])),
    "render_unknown_size": root_camera(img(render=[48, 48], stack=2), cam(0, 64)),
    "chw_flip_layout": one_camera(
        img(upside_down=False, layout="chw", lead_dims=2, dtype="float16", normalize=[-1, 1]),
        gs.Box(0, 255, (3, 48, 64), U8),
        {"type": "image", "role": m.IMAGE_PRIMARY, "layout": "chw", "upside_down": True},
    ),
    "normalize_unit_range": one_camera(img(normalize=[0, 1])),
    "normalize_odd_floats": one_camera(img(normalize=[0.1, 0.30000000000000004])),
    "normalize_huge": one_camera(img(normalize=[-1e300, 1e17])),
    "stack_offsets_span": one_camera(img(stack=4, offsets=[-6, -4, -2, 0], stack_pad="black", height=96, width=128)),
    "stack_span_limit": one_camera(img(stack=2, offsets=[-127, 0])),
    "stack_span_over": one_camera(img(stack=2, offsets=[-128, 0])),
    "stack_offsets_extreme": one_camera(img(stack=2, offsets=[-(2**31), 0])),
    "stack_offsets_positive": one_camera(img(stack=2, offsets=[-1, 1])),
    "stack_pad_black_alone": one_camera(img(stack_pad="black")),
    "float_camera_source_range": one_camera(img(stack=2), cam(8, 8, 3, np.float32, -1.0, 1.0)),
    "grey_bgr": one_camera(img(channel_order="bgr"), cam(8, 8, 1)),
    "grey_jpeg": one_camera(img(jpeg_quality=50), cam(8, 8, 4)),
    "channel_mismatch": one_camera(img(channels=1)),
    "huge_target_frame_bytes": one_camera(img(height=16777216, width=16777216, allow_upscale=True, dtype="float64", stack=2)),
    "huge_channels_unknown_env": root_camera(
        img(height=16777216, width=16777216, channels=16777216, allow_upscale=True, dtype="float64", stack=2),
        gs.Box(0, 255, (4, 4, 0), U8),
    ),
    "optional_zero_frame": one_camera(img(m.IMAGE_WRIST, optional=True, fill=9, height=4, width=6, channels=1, stack=3)),
    "optional_zero_frame_unsized": one_camera(img(m.IMAGE_WRIST, optional=True, channels=3)),
    "zero_frame_even_with_one_camera": one_camera(img("x/other", optional=True, height=2, width=2, channels=3)),
    "fill_without_optional": one_camera(img(fill=3)),
    "only_camera_substitution": one_camera(img(m.IMAGE_WRIST, height=240, width=320)),
    "only_camera_not_for_second_arm": one_camera(img(m.IMAGE_WRIST_2)),
    "only_camera_not_for_unregistered": one_camera(img("cam/left")),
    "only_camera_for_x_roles": one_camera(img("x/left", crop=0.5)),
    "quoted_placement_keys": (
        {"observation": {'we"ird\\key\n': {"type": "image", "role": m.IMAGE_PRIMARY}}, "action": OPAQUE},
        gs.Dict({'we"ird\\key\n': cam(8, 8)}),
        NO_ACT,
        {"input": {"Z": {"é": img(stack=2)}, "a.b": [img(stack=3), {"type": "text", "role": m.INSTRUCTION, "fill": 'say "hi"\t'}]}, "output": {"components": []}},
    ),
    # state plans
    "split_fields_and_annotations": states(
        {"type": "split", "fields": [{"role": m.JOINT_POS, "dim": 7}, {"dim": 2}, {"role": m.EEF_ROT, "dim": 4, "encoding": "quat_wxyz", "frame": "world"}, {"role": m.GRIPPER_POS, "dim": 1, "range": [0, 0.04]}]},
        gs.Box(-np.inf, np.inf, (14,), np.float32),
        [
            {"role": m.JOINT_POS, "dim": 7},
            {"role": m.JOINT_POS, "index": 6},
            {"role": m.EEF_ROT, "encoding": ["bogus", "rot6d"], "frame": "world"},
            {"role": m.GRIPPER_POS, "range": [-1, 1], "scale": 1e-5, "offset": -2.5e16},
            {"role": m.JOINT_VEL, "optional": True, "fill": 1, "scale": 2, "offset": -2},
            {"role": m.JOINT_VEL, "optional": True, "index": 3},
            {"dim": 2, "fill": -0.0},
        ],
        pad_to=40,
    ),
    "state_rotation_same_with_post_rotate": states(
        {"type": "state", "role": m.EEF_ROT, "encoding": "quat_xyzw"},
        gs.Box(-1, 1, (4,), np.float32),
        [{"role": m.EEF_ROT, "encoding": "quat_xyzw", "post_rotate": {"encoding": "quat_xyzw", "value": [0, 0, 0, 1]}}],
    ),
    "state_model_lists_env_encoding": states(
        {"type": "state", "role": m.EEF_ROT, "encoding": "quat_xyzw", "frame": "robot_base"},
        gs.Box(-1, 1, (4,), np.float32),
        [{"role": m.EEF_ROT, "encoding": ["quat_wxyz", "quat_xyzw"]}],
    ),
    "state_frame_unverified": states(
        {"type": "state", "role": m.EEF_ROT, "encoding": "quat_xyzw"},
        gs.Box(-1, 1, (4,), np.float32),
        [{"role": m.EEF_ROT, "encoding": "euler_xyz", "frame": "world"}],
    ),
    "state_custom_encoding": states(
        {"type": "state", "role": m.EEF_ROT, "encoding": "quat_wxyz"},
        gs.Box(-1, 1, (4,), np.float32),
        [{"role": m.EEF_ROT, "encoding": {"base": "rot6d", "from_base": "pkg:f"}}],
    ),
    "state_custom_encoding_index": states(
        {"type": "state", "role": m.EEF_ROT, "encoding": "quat_wxyz"},
        gs.Box(-1, 1, (4,), np.float32),
        [{"role": m.EEF_ROT, "encoding": {"base": "rot6d", "from_base": "pkg:f"}, "index": 0}],
    ),
    "state_env_encoding_width": states(
        {"type": "split", "fields": [{"role": "x/r", "dim": 3, "encoding": ["bogus"]}]},
        gs.Box(-1, 1, (3,), np.float32),
        [{"role": "x/r", "encoding": "rot6d"}],
    ),
    "state_range_noop_and_affine": states(
        {"type": "state", "role": m.JOINT_POS},
        gs.Box(-np.inf, np.inf, (7,), np.float32),
        [{"role": m.JOINT_POS, "range": [0, 1], "offset": 1}],
        container="list",
        dtype="int8",
        reshape=[-1, 7],
    ),
    "state_index_bounds": states({"type": "state", "role": m.JOINT_POS}, gs.Box(-1, 1, (7,), np.float32), [{"role": m.JOINT_POS, "index": 7}]),
    "state_dim_bounds": states({"type": "state", "role": m.JOINT_POS}, gs.Box(-1, 1, (7,), np.float32), [{"role": m.JOINT_POS, "dim": 8}]),
    "state_optional_unsized": states({"type": "state", "role": m.JOINT_POS}, gs.Box(-1, 1, (7,), np.float32), [m.JOINT_POS, {"role": "x/q", "optional": True}]),
    "state_discrete_source": states({"type": "state", "role": "x/mode"}, gs.Discrete(4), ["x/mode", {"role": "x/none", "optional": True, "encoding": "axis_angle"}]),
    # action plans
    "action_annotations": actions(
        [
            {"role": m.ACTION_DELTA_ROT, "dim": 4, "encoding": "quat_wxyz", "reference": "target"},
            {"role": m.ACTION_GRIPPER, "dim": 1, "binary": True, "threshold": 0.5, "invert": True, "scale": 1e17, "range": [-1, 1], "clip": True},
            {"dim": 2, "fill": -0.0},
            {"role": m.ACTION_JOINT_VEL, "dim": 2, "optional": True, "fill": 0.1},
            {"role": "x/a", "dim": 1, "range": [0, 2]},
        ],
        [{"dim": 3}, {"role": m.ACTION_DELTA_ROT, "dim": 6, "encoding": "rot6d", "range": [-1, 1], "reference": "target"}, {"role": m.ACTION_GRIPPER, "dim": 1}, {"role": "x/a", "dim": 1, "range": [0, 2]}],
        clip=[-1e-5, 2.5],
    ),
    "action_model_range_noop": actions([{"role": "x/a", "dim": 2}], [{"role": "x/a", "dim": 2, "range": [-1, 1], "frame": "world"}]),
    "action_missing_role": actions([{"role": "x/b", "dim": 1}], [{"role": "x/a", "dim": 1}, {"role": "a\\b", "dim": 1}]),
    "action_encoding_one_side": actions([{"role": "x/b", "dim": 4}], [{"role": "x/b", "dim": 4, "encoding": "quat_wxyz"}]),
    "action_dims_vs_encodings": actions([{"role": "x/b", "dim": 3, "encoding": "axis_angle"}], [{"role": "x/b", "dim": 6, "encoding": "quat_wxyz"}]),
    "action_threshold_unary": actions([{"role": "x/b", "dim": 1}], [{"role": "x/b", "dim": 1, "threshold": 0.2}]),
    "action_clip_without_range": actions([{"role": "x/b", "dim": 1, "clip": True}], [{"role": "x/b", "dim": 1}]),
    "action_custom_encoding": actions([{"role": "x/b", "dim": 6, "encoding": "rot6d"}], [{"role": "x/b", "dim": 4, "encoding": {"base": "quat_xyzw", "to_base": "p:f"}}]),
    "action_custom_without_to_base": actions([{"role": "x/b", "dim": 4}], [{"role": "x/b", "dim": 4, "encoding": {"base": "quat_xyzw", "from_base": "p:f"}}]),
    "action_model_clip": actions([{"role": "x/b", "dim": 1}], [{"role": "x/b", "dim": 1, "clip": True, "range": [0, 1]}]),
    "action_reference_disagrees": actions([{"role": m.ACTION_DELTA_POS, "dim": 3, "reference": "current"}], [{"role": m.ACTION_DELTA_POS, "dim": 3, "reference": "target"}]),
    "empty_plan": actions([], [], width=0),
}


@pytest.mark.parametrize("name", list(HAND))
def test_hand_picked_plans_match_the_reference(name):
    check(*HAND[name])


# ---------------------------------------------------------------- the describe envelope

ENVELOPES = [
    ("env", '{"env_spec": {"b": 1, "a": [1.5, 2]}, "params": null}', None),
    ("model", "{}", None),
    ("model", '{"env_tags": {}}', None),
    ("env", '{"corners": 1, "model_spec": 2}', None),
    ("Env", "{}", None),
    ("env\0", "{}", None),
    ("env", "{}", "2024-05-01T12:00:00Z"),
    ("model", "{}", "2024-05-01T12:00:00.123+02:00"),
    ("env", "{}", "2024-13-45T99:99:99Z"),
    ("env", "{}", "2024-05-01 12:00:00Z"),
    ("env", "{}", "2024-05-01T12:00:00z"),
    ("env", "{}", "2024-05-01T12:00:00."),
    ("env", "{}", "2024-05-01T12:00:00"),
    ("env", "{}", "2024-05-01T12:00:00+0200"),
    ("env", "{}", "2024-05-01T12:00:00Z\n"),
    ("env", "{}", "2024-05-01T12:00:00." + "1" * 44 + "Z"),
    ("env", "{}", "2024-05-01T12:00:00." + "1" * 45 + "Z"),
    ("env", "{}", "\uff12\uff10\uff12\uff14-05-01T12:00:00Z"),
    ("env", '{"extra": 1}', None),
    ("env", '{"target": 1, "target": 2}', None),
    ("env", "[]", None),
    ("env", '{"target": 1} x', None),
    ("env", '  {"target": 1}  ', None),
    ("env", '{"target": NaN}', None),
    ("env", '{"target": 1e400}', None),
    ("env", '{"target": ' + "[" * 200 + "]" * 200 + "}", None),
    ("env", '{"target": ' + "[" * 50 + "]" * 50 + "}", None),
    ("env", '{"target": {"z": 1, "a": {"y": [1.0, 2.50, -0.0, 1e16, 1e-7, 0.1]}}}', None),
    ("env", '{"target": [18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809]}', None),
    ("env", '{"target": {"\\u00e9": 1, "Z": 2, "e\\u0301": 3, "\\ud83d\\ude00": 4, "\\uffff": 5}}', None),
    ("model", '{"model_spec": {"a": "x\\u0000y\\n\\"\\u2028/"}, "corners": [], "native_chunk": 3, "runtime": true}', None),
    ("env", '{"env_contracts": {"k": 1}, "variants": [1], "params": {"p": 1}, "runtime": "r", "target": "t"}', None),
    ("env", " " * 4194304, None),
    ("env", " " * 4194305, None),
]


@pytest.mark.parametrize("kind,text,generated_at", ENVELOPES)
def test_describe_envelopes_match_the_reference(kind, text, generated_at):
    try:
        want = ref.build_envelope(kind, text, generated_at)
    except ref.EnvelopeRefused as e:
        with pytest.raises(ValueError) as got:
            m.describe_envelope_normalize(kind, text, generated_at)
        full = "invalid describe envelope: " + e.message
        assert str(got.value).startswith(full) if e.prefix_only else str(got.value) == full
        return
    assert m.describe_envelope_normalize(kind, text, generated_at) == want


# ---------------------------------------------------------------- adapter values and lookups


LOOKUP_SPACE = gs.Dict(
    {
        "arm": gs.Box(-1, 1, (3,), np.float32),
        "tree": gs.Dict({"cams": gs.Tuple((gs.Box(-1, 1, (2,), np.float32), gs.Box(-1, 1, (2,), np.float32)))}),
        "lang": gs.Text(8),
    }
)
LOOKUP_TAGS = {
    "observation": {
        "arm": {"type": "state", "role": "x/arm"},
        "tree": {"cams": [{"type": "state", "role": "x/c0"}, {"type": "state", "role": "x/c1"}]},
        "lang": {"type": "text", "role": m.INSTRUCTION},
    },
    "action": OPAQUE,
}


def lookup_plan(dtype="float32", roles=("x/arm", "x/c1")):
    spec = {
        "input": {
            "s": {"type": "state", "components": list(roles), "dtype": dtype},
            "t": {"type": "text", "role": m.INSTRUCTION, "container": "list"},
        },
        "output": {"components": []},
    }
    return m.adapters_resolve(json.dumps(LOOKUP_TAGS), LOOKUP_SPACE, NO_ACT, json.dumps(spec))


def reference_state(obs, dtype="float32", pieces=((("arm",), 3), (("tree", "cams", 1), 2))):
    # The plan decodes only the keys it reads: the lookups see that map.
    obs = {k: v for k, v in obs.items() if k in ("arm", "tree")}
    values = []
    for path, width in pieces:
        got = ref.numeric_vector(ref.resolve_in_obs(obs, list(path)))
        if len(got) != width:
            raise Refused(f"state piece '{ref.show(list(path))}' resolved to {width} dims but the runtime observation yields {len(got)}")
        values += got
    return encode_state(values, dtype)


def encode_state(values, dtype):
    from adapter_reference import Refused as TransformRefused
    from adapter_reference import encode_f64_to

    try:
        return encode_f64_to([float(v) for v in values], [len(values)], dtype)
    except TransformRefused as e:
        raise Refused(str(e)) from None


ARM = [0.5, -1.0, 2.0]
VALUE_CASES = {
    "arrays": {"arm": np.array(ARM, np.float32), "tree": {"cams": [[0, 0], np.array([3, 4], np.int16)]}},
    "numbers_and_bools": {"arm": [True, 2, 3.5], "tree": {"cams": ([0], [1e300, -1e-50])}},
    "data_mappings": {"arm": {"data": [1, {"data": 2.0}, [3]]}, "tree": {"cams": [0, {"data": {"data": [7, 8]}}]}},
    "empty_lists": {"arm": [[], ARM, []], "tree": {"cams": [0, [5, []]]}},
    "mapping_without_data": {"arm": {"x": 1, "b": {"data": 2}}, "tree": {"cams": [0, [1, 2]]}},
    "text_value": {"arm": ["a"], "tree": {"cams": [0, [1, 2]]}},
    "bytes_value": {"arm": [1, b"\x00"], "tree": {"cams": [0, [1, 2]]}},
    "missing_entry": {"tree": {"cams": [0, [1, 2]]}, "zz": 1},
    "empty_observation": {},
    "missing_key_below": {"arm": ARM, "tree": {"camz": [0, [1, 2]], "b": 1}},
    "index_out_of_range": {"arm": ARM, "tree": {"cams": [[1, 2]]}},
    "list_expected": {"arm": ARM, "tree": {"cams": np.zeros((2, 2), np.float32)}},
    "dict_expected": {"arm": ARM, "tree": "cams"},
    "dict_expected_number": {"arm": ARM, "tree": 4.0},
    "dict_expected_bytes": {"arm": ARM, "tree": b"x"},
    "tuple_expected_map": {"arm": ARM, "tree": {"cams": {"1": [1, 2]}}},
}


@pytest.mark.parametrize("name", list(VALUE_CASES))
@pytest.mark.parametrize("dtype", ["float32", "float64", "int16", "uint8"])
def test_state_values_and_lookups_match_the_reference(name, dtype):
    obs = VALUE_CASES[name]
    plan = lookup_plan(dtype)
    try:
        want = reference_state(obs, dtype)
    except Refused as r:
        with pytest.raises(ValueError) as got:
            plan.transform_obs(obs)
        assert str(got.value) == r.message
        return
    got = plan.transform_obs(obs)
    assert np.asarray(got["s"]).dtype == want.dtype
    np.testing.assert_array_equal(np.asarray(got["s"]), want)
    assert "t" not in got  # no text source in the observation and no fill


@pytest.mark.parametrize(
    "value,message",
    [
        ("en", None),
        (2.0, "text input 't' resolved to 'lang', but Number(2.0) is not a string"),
        (["a"], 'text input \'t\' resolved to \'lang\', but List([Text("a")]) is not a string'),
        (b"\x01", "text input 't' resolved to 'lang', but Bytes([1]) is not a string"),
        ({"k": 1}, "text input 't' resolved to 'lang', but Map({\"k\": Number(1.0)}) is not a string"),
        ('a"b\n', None),
    ],
)
def test_text_lookups(value, message):
    plan = lookup_plan()
    obs = {"arm": ARM, "tree": {"cams": [0, [1, 2]]}, "lang": value}
    if message is None:
        assert plan.transform_obs(obs)["t"] == [value]
    else:
        with pytest.raises(ValueError, match=None) as got:
            plan.transform_obs(obs)
        assert str(got.value) == message


def test_careless_python_use_of_plans():
    plan = lookup_plan("int8")
    gc_obs = {"arm": [1, -1, 2], "tree": {"cams": [0, [1, 2]]}}
    # decoding refusals keep their own exception types
    for bad, exc in ((None, TypeError), ([gc_obs], TypeError), ({**gc_obs, 1: 2}, TypeError)):
        with pytest.raises(exc):
            plan.transform_obs(bad)
    with pytest.raises(OverflowError):
        plan.transform_obs({**gc_obs, "arm": [10**400]})
    with pytest.raises(TypeError, match="unsupported adapter value type"):
        plan.transform_obs({**gc_obs, "arm": [None]})
    # keys that no input reads are not decoded at all
    assert set(plan.transform_obs({**gc_obs, "lang": "go", "other": object()})) == {"s", "t"}
    # a value out of the dtype's range, NaN and a float too large for 32 bits
    for arm, text in (
        ([300, 0, 0], "value 300 is out of range for Int8"),
        ([float("nan"), 0, 0], "cannot cast non-integral value NaN to int8"),
        ([1e300, 0, 0], "cannot cast non-integral value inf to int8"),
        ([-0.0, 2.5, 0], "cannot cast non-integral value 2.5 to int8"),
    ):
        with pytest.raises(ValueError) as got:
            plan.transform_obs({**gc_obs, "arm": arm})
        assert str(got.value) == text
    # the handles cannot be made or changed from Python, and outlive what made them
    with pytest.raises(TypeError):
        m.AdapterPlan()
    with pytest.raises(TypeError):
        m.Advisory()
    advisories = m.adapters_join_check(
        json.dumps({"observation": {"a": {"type": "state", "role": 'we"ird\n'}}, "action": {"components": []}}),
        gs.Dict({"a": gs.Box(-1, 1, (3,))}),
        gs.Box(-1, 1, (0,)),
    )
    (advisory,) = advisories
    with pytest.raises(AttributeError):
        advisory.message = "x"
    del plan, advisories
    import gc

    gc.collect()
    assert advisory.message.startswith('role "we\\"ird\\n" is not in the role registry')
    assert repr(advisory).startswith('Advisory(severity="info", message="role \\"we\\\\\\"ird\\\\n\\" is not')
