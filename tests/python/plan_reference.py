"""An independent model of a resolved adapter plan as Python sees it: every field that resolution
fills in an image plan and a state plan, the action plan, the plan's queries (advisories, history
keys and windows, referenced observation keys, custom inputs, state layouts), the description
text line by line, the describe envelope, and the lookups and conversions of adapter values.

Written from the documented rules, not from the extension's code. Documents are plain JSON values
(dicts, lists, strings, numbers) that the document readers accept; spaces are gymnasium spaces.
`resolve(tags, obs, act, spec)` returns a `Plan` or raises `Refused` with the exact message.
"""

import json
import math

import numpy as np

from adapter_doc_reference import ROLES, WIDTH, float_debug, float_text, quote
from adapter_join_reference import Refused, join, registered, show

U32_MAX = 2**32 - 1
RESAMPLES = ["bilinear", "bilinear_aa", "bicubic_aa", "lanczos3_aa", "area"]
CROP_MODES = ["zoom", "slice"]
CHANNEL_ORDERS = ["rgb", "bgr"]
FITS = ["stretch", "crop", "pad"]
DTYPE_SIZE = {
    "bool": 1,
    "uint8": 1,
    "uint16": 2,
    "uint32": 4,
    "uint64": 8,
    "int8": 1,
    "int16": 2,
    "int32": 4,
    "int64": 8,
    "float16": 2,
    "float32": 4,
    "float64": 8,
}
FRAMES = ["world", "robot_base"]
REFERENCES = ["current", "target"]
# The rules write a run of 18 blanks inside a few messages; this project keeps one blank there.
BLANKS = " "


def keys_list(roles):
    return "[" + ", ".join(quote(r) for r in sorted(roles, key=str.encode)) + "]"


def round_away(x):
    t = math.trunc(x)
    return t + (math.copysign(1, x) if abs(x - t) >= 0.5 else 0)


def clamp_side(length, side):
    v = round_away(length * side)
    v = max(int(v), 0)
    return min(max(v, 1), length)


def pair_debug(p):
    return f"({float_debug(p[0])}, {float_debug(p[1])})"


def qp(path):
    return quote(show(path))


def top_key(path):
    if not path or isinstance(path[0], int):
        return "<obs>"
    return path[0]


# ---------------------------------------------------------------- the plan records


class Plan:
    def __init__(self):
        self.inputs, self.action, self.stacked = [], None, []
        self.dropped, self.notes = [], []  # lists of (tier, text)


def _tag_at(node, path):
    for seg in path:
        node = node[seg]
    return node


# ---------------------------------------------------------------- geometry


def check_geometry(kind, role, env, model, notes):
    vocab = FRAMES if kind == "frame" else REFERENCES
    listed = "[" + ", ".join(quote(v) for v in vocab) + "]"

    def unrec(side, value):
        return Refused(f"role {quote(role)}: the {side} declares unrecognized {kind} {quote(value)}; this core knows {listed}")

    if env is not None:
        if env not in vocab:
            raise unrec("env", env)
        if model is None:
            return env
        if model not in vocab:
            raise unrec("model", model)
        if model != env:
            raise Refused(f"role {quote(role)}: the model expects {kind} {quote(model)} but the env declares {quote(env)}")
        return env
    if model is None:
        return None
    if model not in vocab:
        raise unrec("model", model)
    notes.append(
        (
            "caution",
            f"role {quote(role)}: the model declares {kind} {quote(model)} but the env declares none, so the {kind}"
            " it was trained against cannot be verified -- declare it on the env to silence this",
        )
    )
    return model


# ---------------------------------------------------------------- image plans


def _fit_list_text(fit):
    return "[" + ", ".join(quote(f) for f in fit) + "]"


def stack_window(leaf, p):
    stack, pad = leaf.get("stack", 1), leaf.get("stack_pad", "first")
    if pad == "black" and stack < 2:
        raise Refused(f"model input {p}: stack_pad only applies to a stacked image;{BLANKS}set stack > 1 or drop stack_pad")
    offsets = leaf.get("offsets")
    if offsets is None:
        return None
    text = "[" + ", ".join(str(o) for o in offsets) + "]"
    ok = bool(offsets) and offsets[-1] == 0 and all(a < b for a, b in zip(offsets, offsets[1:]))
    if not ok:
        raise Refused(
            f"model input {p}: offsets must be non-positive and strictly increasing,{BLANKS}ending at 0 (the current"
            f" frame), got {text}"
        )
    if len(offsets) != stack:
        raise Refused(
            f"model input {p}: stack={stack} disagrees with {len(offsets)} offset(s) {text};{BLANKS}a frame window"
            " declares both and they are never inferred from each other"
        )
    span = 1 - offsets[0]
    if span > 128:
        raise Refused(
            f"model input {p}: stack={stack} over offsets {text} spans {span} consecutive{BLANKS}frames, more than"
            " the 128 a window may hold"
        )
    return list(offsets)


def resolve_fit(leaf, p, H, W, target, crop):
    if target is None:
        return "stretch"
    fit = leaf.get("fit")
    if isinstance(fit, str):
        fit = [fit]
    recognized = [f for f in (fit or []) if f in FITS]
    h, w = H, W
    if crop is not None and h and w:
        h, w = clamp_side(h, crop["side"]), clamp_side(w, crop["side"])
    th, tw = target
    none_known = f"model input {p}: the declared fit {_fit_list_text(fit or [])} names no mode this build recognizes; expected 'stretch', 'crop', or 'pad'"
    upscale = (
        f"model input {p}: target {th}x{tw} upscales the env's {h}x{w} image; set allow_upscale to interpolate"
        " detail that is not there"
    )
    up = leaf.get("allow_upscale", False)
    if h == 0 or w == 0:
        if fit is None:
            return "stretch"
        if not recognized:
            raise Refused(none_known)
        return recognized[0]
    if h * tw == w * th:
        if fit is None:
            if not up and (th > h or tw > w):
                raise Refused(upscale)
            return "stretch"
        if not recognized:
            raise Refused(none_known)
        if up:
            return "stretch"
        if recognized[0] == "pad":
            if th > h and tw > w:
                raise Refused(upscale)
        elif th > h or tw > w:
            raise Refused(upscale)
        return "stretch"
    if fit is None:
        raise Refused(
            f"model input {p}: target {th}x{tw} changes the env's {h}x{w} aspect ratio; set fit to 'stretch', 'crop',"
            " or 'pad'"
        )
    if not recognized:
        raise Refused(
            f"model input {p}: target {th}x{tw} changes the env's {h}x{w} aspect ratio and the declared fit"
            f" {_fit_list_text(fit)} names no mode this build recognizes; expected 'stretch', 'crop', or 'pad'"
        )
    if up:
        return recognized[0]
    grows = (th > h) + (tw > w)
    if grows == 0:
        return recognized[0]
    if grows == 1 and "pad" in recognized:
        return "pad"
    raise Refused(
        f"model input {p}: every declared fit would upscale the env's {h}x{w} image to {th}x{tw}; set allow_upscale"
        " or declare a fit that downscales (e.g. 'pad')"
    )


def frame_bytes(dtype, size, channels):
    if dtype not in DTYPE_SIZE or size is None or not channels:
        return 0
    total = size[0] * size[1] * channels * DTYPE_SIZE[dtype]
    # A product beyond 64 bits counts as not derivable (the rules leave the choice open).
    return total if total < 2**64 else 0


def _image_common(leaf, path):
    norm = leaf.get("normalize", False)
    if norm is True:
        norm = (0.0, 1.0)
    elif norm is False:
        norm = None
    else:
        norm = (float(norm[0]), float(norm[1]))
    return {
        "kind": "image",
        "placement": path,
        "normalize": norm,
        "resample": leaf.get("resample", "bilinear"),
        "dtype": leaf.get("dtype", "uint8"),
        "lead_dims": leaf.get("lead_dims", 0),
        "layout": leaf.get("layout", "hwc"),
        "stack": leaf.get("stack", 1),
        "stack_pad": leaf.get("stack_pad", "first"),
        "fill": leaf.get("fill") or 0,
    }


def check_names(leaf, p):
    resample = leaf.get("resample", "bilinear")
    if resample not in RESAMPLES:
        raise Refused(
            f"model input {p}: unsupported resample {quote(resample)}; expected one of"
            f" [{', '.join(quote(r) for r in RESAMPLES)}]"
        )
    for key, vocab, default in (("crop_mode", CROP_MODES, "zoom"), ("channel_order", CHANNEL_ORDERS, "rgb")):
        value = leaf.get(key, default)
        if value not in vocab:
            raise Refused(
                f"model input {p}: unsupported {key} {quote(value)}; expected one of [{', '.join(quote(v) for v in vocab)}]"
            )
    if leaf.get("dtype", "uint8") not in DTYPE_SIZE:
        raise Refused(f"model input {p}: unknown dtype {quote(leaf.get('dtype', 'uint8'))}")


def plan_image(leaf, path, images, unknown_roles):
    p = qp(path)
    role, optional = leaf["role"], leaf.get("optional", False)
    if leaf.get("fill") is not None and not optional:
        raise Refused(f"model input {p}: fill only applies to an optional camera; set optional or drop fill")
    feature, substitution = images.get(role), None
    if feature is None:
        if role in unknown_roles:
            raise Refused(
                f"model input {p} needs role {quote(role)} but the env declares it as unrecognized observation kind"
                f" {quote(unknown_roles[role])}; upgrade the runtime"
            )
        if optional:
            # The name checks of a bound camera run on a zero frame too (left open by the
            # rules; a typo is refused whether or not this env has the camera).
            check_names(leaf, p)
            offsets = stack_window(leaf, p)
            h, w, c = leaf.get("height"), leaf.get("width"), leaf.get("channels")
            if h is None or w is None or c is None:
                raise Refused(
                    f"model input {p}: an optional image the env does not provide needs height, width, and channels"
                    " to size the zero-filled frame"
                )
            plan = _image_common(leaf, path)
            plan.update(
                source=("zeros", h, w, c),
                source_range=None,
                role_substitution=None,
                crop={"kind": "none", "area": 0.0, "side": 1.0, "window": None, "slice": False},
                target=None,
                render=None,
                fit="stretch",
                jpeg_quality=None,
                source_layout="hwc",
                flip=False,
                bgr=False,
                offsets=offsets,
                frame_bytes=h * w * c * DTYPE_SIZE.get(plan["dtype"], 0),
            )
            return plan
        if len(images) == 1 and not role.endswith("_2") and (role.startswith("x/") or role in ROLES):
            feature = next(iter(images.values()))
            substitution = (role, feature["role"])
        else:
            raise Refused(f"model input {p} wants an image with role {quote(role)} but the env offers {keys_list(images)}")
    check_names(leaf, p)
    dtype = leaf.get("dtype", "uint8")
    H, W, C = feature["hwc"]
    channels = leaf.get("channels")
    if channels is not None and C and channels != C:
        raise Refused(
            f"model input {p}: expects {channels} channel(s) but the env image has {C}; the adapter does not convert"
            " between channel counts (e.g. RGB vs grayscale)"
        )
    render = leaf.get("render")
    if isinstance(render, int):
        render = (render, render)
    if render is not None and H and W:
        if (H, W) != tuple(render):
            raise Refused(
                f"model input {p}: declares render {render[0]}x{render[1]} but the bound camera"
                f" {quote(feature['role'])} renders {H}x{W}"
            )
        render = tuple(render)
    else:
        render = None
    th, tw = leaf.get("height"), leaf.get("width")
    target = None if th is None and tw is None else (th if th is not None else H, tw if tw is not None else W)
    eff = channels if channels is not None else C
    if eff and eff != 3:
        what = None
        if leaf.get("channel_order", "rgb") == "bgr":
            what = 'channel_order "bgr"'
        elif leaf.get("jpeg_quality") is not None:
            what = "jpeg_quality"
        if what:
            raise Refused(f"model input {p}: {what} needs a 3-channel image, got {eff} channel(s)")
    if leaf.get("crop") is not None and leaf.get("crop_area") is not None:
        raise Refused(f"model input {p}: pass crop (a side fraction) or crop_area (an area fraction), not both")
    slice_mode = leaf.get("crop_mode", "zoom") == "slice"
    if leaf.get("crop") is not None:
        crop = {"kind": "side", "area": 0.0, "side": float(leaf["crop"])}
    elif leaf.get("crop_area") is not None:
        crop = {"kind": "area", "area": float(leaf["crop_area"]), "side": math.sqrt(leaf["crop_area"])}
    else:
        crop = {"kind": "none", "area": 0.0, "side": 1.0}
    crop["slice"] = slice_mode
    crop["window"] = None
    if slice_mode and crop["kind"] != "none" and H and W:
        crop["window"] = (clamp_side(H, crop["side"]), clamp_side(W, crop["side"]))
    fit = resolve_fit(leaf, p, H, W, target, crop if crop["kind"] != "none" else None)
    offsets = stack_window(leaf, p)
    size = target or crop["window"] or ((H, W) if H and W else None)
    plan = _image_common(leaf, path)
    plan.update(
        source=("feature", feature["path"]),
        source_range=feature["bounds"],
        role_substitution=substitution,
        crop=crop,
        target=target,
        render=render,
        fit=fit,
        jpeg_quality=leaf.get("jpeg_quality"),
        source_layout=feature["layout"],
        flip=bool(feature["upside_down"]) != bool(leaf.get("upside_down", False)),
        bgr=leaf.get("channel_order", "rgb") == "bgr",
        offsets=offsets,
        frame_bytes=frame_bytes(dtype, size, eff),
    )
    return plan


# ---------------------------------------------------------------- state plans


def _names(enc):
    if enc is None:
        return None
    return [enc] if isinstance(enc, str) else list(dict.fromkeys(enc))


def _first(names):
    for n in names or []:
        if n in WIDTH:
            return n
    return None


def _accept_text(names):
    if names is None:
        return "None"
    if len(names) == 1:
        return quote(names[0])
    return "[" + ", ".join(quote(n) for n in names) + "]"


def plan_state(leaf, path, states, unknown_roles, notes):
    p = qp(path)
    pieces = []
    for part in leaf["components"]:
        if isinstance(part, str):
            part = {"role": part}
        role = part.get("role")
        enc = part.get("encoding")
        custom = isinstance(enc, dict)
        fill = float(part.get("fill", 0.0))
        if role is None:
            pieces.append(_constant(fill, part["dim"], False))
            continue
        if custom and part.get("optional", False):
            raise Refused(f"state role {quote(role)}: a custom encoding cannot be optional (its host-side repack has no zero form)")
        feature = states.get(role)
        if feature is None:
            if role in unknown_roles:
                raise Refused(
                    f"model input {p} needs role {quote(role)} but the env declares it as unrecognized observation"
                    f" kind {quote(unknown_roles[role])}; upgrade the runtime"
                )
            if not part.get("optional", False):
                raise Refused(f"model input {p} needs state role {quote(role)} but the env offers {keys_list(states)}")
            if part.get("index") is not None:
                width = 1
            elif part.get("dim") is not None:
                width = part["dim"]
            elif custom:
                width = WIDTH[enc["base"]]
            else:
                first = _first(_names(enc))
                width = WIDTH[first] if first else None
            if width is None:
                raise Refused(f"model input {p}: optional state role {quote(role)} needs dim, index, or encoding to size its zero fill")
            scale, offset = part.get("scale"), part.get("offset")
            value = fill * (1.0 if scale is None else scale) + (0.0 if offset is None else offset)
            pieces.append(_constant(value, width, True))
            continue
        if enc is None:
            model_names = None
        elif custom:
            if enc.get("from_base") is None:
                raise Refused(f"state role {quote(role)}: an observation custom encoding needs from_base")
            base_w = WIDTH[enc["base"]]
            if part.get("index") is not None or (part.get("dim") is not None and part["dim"] != base_w):
                raise Refused(
                    f"state role {quote(role)}: a custom encoding keeps its base width; drop index and set dim to"
                    f" {base_w} or omit it"
                )
            model_names = [enc["base"]]
        else:
            model_names = _names(enc)
        env_names = feature["encoding"]
        if env_names is None and model_names is None:
            E = M = None
        elif env_names is None or model_names is None:
            raise Refused(
                f"state role {quote(role)}: cannot convert encoding {_accept_text(env_names)} to"
                f" {_accept_text(model_names)}; both sides must declare a rotation encoding"
            )
        else:
            E = _first(env_names)
            if E is None:
                raise Refused(
                    f"state role {quote(role)}: env declares only unrecognized rotation encoding(s)"
                    f" [{', '.join(quote(n) for n in env_names)}]; upgrade the runtime to one that recognizes them"
                )
            if _first(model_names) is None:
                raise Refused(
                    f"state role {quote(role)}: model declares only unrecognized rotation encoding(s)"
                    f" [{', '.join(quote(n) for n in model_names)}]; upgrade the runtime to one that recognizes them"
                )
            M = E if E in model_names else _first(model_names)
        frame = check_geometry("frame", role, feature["frame"], part.get("frame"), notes)
        post = part.get("post_rotate")
        if E is not None and E != M:
            if feature["dim"] is not None and feature["dim"] != WIDTH[E]:
                raise Refused(
                    f"state role {quote(role)}: env feature {qp(feature['path'])} declares {feature['dim']} dims but"
                    f" encoding {quote(E)} has {WIDTH[E]}"
                )
            S = WIDTH[M]
        elif E is not None and post is not None:
            S = WIDTH[M]
        else:
            S = feature["dim"]
        index, dim = part.get("index"), part.get("dim")
        if S is not None:
            if index is not None and index >= S:
                raise Refused(
                    f"state role {quote(role)}: index {index} is out of range for the width-{S} source feature"
                    f" {qp(feature['path'])}"
                )
            if dim is not None and dim > S:
                raise Refused(
                    f"state role {quote(role)}: requested {dim} dims but the source feature {qp(feature['path'])} has width {S}"
                )
        width = 1 if index is not None else dim if dim is not None else S
        rng = part.get("range")
        pieces.append(
            {
                "source": ("feature", feature["path"]),
                "env_range": feature["range"],
                "range": None if rng is None else (float(rng[0]), float(rng[1])),
                "scale": part.get("scale"),
                "offset": part.get("offset"),
                "post_rotate": post,
                "frame": frame,
                "split_offset": feature["offset"],
                "source_dim": feature["dim"] if feature["offset"] is not None else None,
                "dim": dim,
                "index": index,
                "width": width,
                "zero_filled": False,
                "env_encoding": E,
                "encoding": M,
            }
        )
    widths = [pc["width"] for pc in pieces]
    total = sum(widths) if all(w is not None for w in widths) else None
    return {
        "kind": "state",
        "placement": path,
        "pieces": pieces,
        "dtype": leaf.get("dtype", "float32"),
        "reshape": leaf.get("reshape"),
        "pad_to": leaf.get("pad_to"),
        "width": total if total is not None and total <= U32_MAX else None,
        "container": leaf.get("container", "array"),
    }


def _constant(value, width, zero_filled):
    return {
        "source": ("constant", float(value)),
        "env_range": None,
        "range": None,
        "scale": None,
        "offset": None,
        "post_rotate": None,
        "frame": None,
        "split_offset": None,
        "source_dim": None,
        "dim": width,
        "index": None,
        "width": width,
        "zero_filled": zero_filled,
        "env_encoding": None,
        "encoding": None,
    }


# ---------------------------------------------------------------- action plans


def _enc_base(enc):
    if enc is None:
        return None
    if isinstance(enc, dict):
        return enc["base"]
    return enc if enc in WIDTH else None


def plan_action(model, env_components, env_clip, notes):
    if model.get("clip") is not None:
        raise Refused("clip is an env-side actuator clamp; the model action declaration must leave it unset")
    by_role, offset = {}, 0
    for c in model["components"]:
        role = c.get("role")
        if role is not None:
            if role in by_role:
                raise Refused(f"duplicate model action role {quote(role)}")
            by_role[role] = (offset, c)
        offset += c["dim"]
        if offset > U32_MAX:
            raise Refused("model action component dims overflow u32")
    segments, seen = [], set()
    for e in env_components:
        role = e.get("role")
        if role is None:
            segments.append(_fill_segment(e["dim"], float(e.get("fill", 0.0)), None))
            continue
        if role in seen:
            raise Refused(f"duplicate env action role {quote(role)}")
        seen.add(role)
        if role not in by_role:
            if e.get("optional", False):
                segments.append(_fill_segment(e["dim"], float(e.get("fill", 0.0)), role))
                continue
            raise Refused(f"env action needs role {quote(role)} but the model only outputs {keys_list(by_role)}")
        start, mc = by_role[role]
        segments.append(_slice_segment(role, start, mc, e, notes))
    return {"clip": None if env_clip is None else tuple(env_clip), "segments": segments, "model_width": offset}


def _fill_segment(count, value, role):
    return {"fill": (count, value), "role": role, "start": 0, "end": 0}


def _slice_segment(role, start, M, E, notes):
    fixed = {"proprio/eef_pos": 3, "action/delta_eef_pos": 3, "action/delta_eef_pos_2": 3, "action/eef_pos": 3, "action/eef_pos_2": 3}.get(role)
    if fixed is not None and fixed != M["dim"]:
        raise Refused(f"action role {quote(role)}: model declares {M['dim']} dims but the role is {fixed}-D by convention")
    menc = M.get("encoding")
    if isinstance(menc, dict):
        if menc.get("to_base") is None:
            raise Refused(f"action role {quote(role)}: an action custom encoding needs to_base")
        if WIDTH[menc["base"]] != M["dim"]:
            raise Refused(
                f"action role {quote(role)}: a custom encoding preserves its base width {WIDTH[menc['base']]} but the"
                f" actuator declares dim {M['dim']}"
            )
    m, e = _enc_base(menc), _enc_base(E.get("encoding"))
    qm = "None" if m is None else quote(m)
    qe = "None" if e is None else quote(e)
    if m == e:
        if M["dim"] != E["dim"]:
            raise Refused(f"action role {quote(role)}: model outputs {M['dim']} dims but the env expects {E['dim']}")
    elif m is None or e is None:
        raise Refused(f"action role {quote(role)}: cannot convert encoding {qm} to {qe}; both sides must declare a rotation encoding")
    elif M["dim"] != WIDTH[m] or E["dim"] != WIDTH[e]:
        raise Refused(f"action role {quote(role)}: dims {M['dim']}->{E['dim']} do not match encodings {qm}->{qe}")
    if M.get("clip", False):
        raise Refused(f"action role {quote(role)}: clip is an env-side clamp; declare it on the env actuator")
    if not E.get("binary", False):
        if (E.get("threshold") is not None and not M.get("binary", False)) or (
            M.get("threshold") is not None and not M.get("binary", False)
        ):
            raise Refused(f"action role {quote(role)}: threshold requires a binary component (set binary=true)")
    clip = None
    if E.get("clip", False):
        if E.get("range") is None:
            raise Refused(f"action role {quote(role)}: clip=true clamps to range, but no range is declared")
        clip = tuple(E["range"])
    frame = check_geometry("frame", role, E.get("frame"), M.get("frame"), notes)
    reference = check_geometry("reference", role, E.get("reference"), M.get("reference"), notes)
    mr = None if M.get("range") is None else (float(M["range"][0]), float(M["range"][1]))
    er = None if E.get("range") is None else (float(E["range"][0]), float(E["range"][1]))
    differ = (mr is None) != (er is None) or (mr is not None and mr != er)
    return {
        "fill": None,
        "role": role,
        "start": start,
        "end": start + M["dim"],
        "model_range": mr if differ else None,
        "env_range": er if differ else None,
        "env_scale": E.get("scale"),
        "env_threshold": E.get("threshold"),
        "env_invert": E.get("invert", False),
        "binary": E.get("binary", False) or M.get("binary", False),
        "clip": clip,
        "model_encoding": m,
        "env_encoding": e,
        "frame": frame,
        "reference": reference,
    }


# ---------------------------------------------------------------- resolution


def _leaves(node, path=()):
    if isinstance(node, dict) and "type" not in node:
        for key in sorted(node, key=str.encode):
            yield from _leaves(node[key], path + (key,))
    elif isinstance(node, list):
        for i, item in enumerate(node):
            yield from _leaves(item, path + (i,))
    else:
        yield list(path), node


def resolve(tags, obs_space, act_space, spec):
    """The plan of a model specification against env tags and spaces (documents without
    unrecognized fields), or Refused with the first message."""
    features, unknown, joined, join_notes = join(tags, obs_space, act_space)
    obs_tags = tags.get("observation", {})
    maps = {"image": {}, "state": {}, "text": {}}
    for f in features:
        m = maps[f["kind"]]
        if f["role"] in m:
            raise Refused(f"duplicate env {f['kind']} role {quote(f['role'])}")
        node = _tag_at(obs_tags, f["path"])
        if f["kind"] == "image":
            f = dict(f, upside_down=node.get("upside_down", False))
        elif f["kind"] == "state":
            src = node
            if node.get("type") == "split":
                src = next(x for x in node["fields"] if x.get("role") == f["role"])
            f = dict(f, encoding=_names(src.get("encoding")), frame=src.get("frame"))
        m[f["role"]] = f
    unknown_roles = {}
    for u in unknown:
        if u["role"] is not None:
            unknown_roles[u["role"]] = u["kind"]
    plan = Plan()
    notes = [("info", t) for t in join_notes]
    for path, leaf in _leaves(spec["input"]):
        kind = leaf["type"]
        if kind == "image":
            plan.inputs.append(plan_image(leaf, path, maps["image"], unknown_roles))
        elif kind == "state":
            plan.inputs.append(plan_state(leaf, path, maps["state"], unknown_roles, notes))
        elif kind == "text":
            role, source = leaf["role"], None
            if role in maps["text"]:
                source = maps["text"][role]["path"]
            else:
                if role in unknown_roles:
                    raise Refused(
                        f"model input {qp(path)} needs role {quote(role)} but the env declares it as unrecognized"
                        f" observation kind {quote(unknown_roles[role])}; upgrade the runtime"
                    )
                if leaf.get("fill") is None:
                    raise Refused(
                        f"model input {qp(path)} needs text role {quote(role)} but the env offers"
                        f" {keys_list(maps['text'])} and no fill is set"
                    )
            plan.inputs.append(
                {"kind": "text", "placement": path, "source": source, "fill": leaf.get("fill"), "container": leaf.get("container", "str")}
            )
        elif kind == "custom":
            plan.inputs.append({"kind": "custom", "placement": path, "key": show(path), "transform": leaf["transform"]})
        else:
            raise Refused(f"model input {qp(path)} is of unrecognized kind {quote(kind)}; upgrade the runtime")
    dropped = [
        (
            "info",
            f"env feature {qp(u['path'])} (role {quote(u['role'] if u['role'] is not None else '<none>')}):"
            f" unrecognized kind {quote(u['kind'])}; ignored (no model input requires it)",
        )
        for u in unknown
    ]
    plan.action = plan_action(spec["output"], joined, tags.get("action", {}).get("clip"), notes)
    missing = set()
    for _, leaf in _leaves(spec["input"]):
        if leaf["type"] in ("image", "text"):
            if leaf["role"] not in maps[leaf["type"]]:
                missing.add(leaf["role"])
        elif leaf["type"] == "state":
            for part in leaf["components"]:
                role = part if isinstance(part, str) else part.get("role")
                if role is not None and role not in maps["state"]:
                    missing.add(role)
    for role in sorted(missing, key=str.encode):
        if not registered(role):
            dropped.append(
                (
                    "info",
                    f"model declares ad-hoc role {quote(role)} that this env does not: an ad-hoc role matches only on"
                    " the exact string, so it resolves to a fill here -- use a registered role, or the"
                    f" {quote('x/')} namespace to mark it intentionally non-standard",
                )
            )
    for ip in plan.inputs:
        if ip["kind"] == "image" and ip["role_substitution"] is not None:
            mr, er = ip["role_substitution"]
            dropped.append(
                (
                    "caution",
                    f"model input {qp(ip['placement'])}: no env camera has role {quote(mr)}; bound to the env's{BLANKS}"
                    f"only camera ({quote(er)}) instead -- declare the matching role on one{BLANKS}side to silence this",
                )
            )
        elif ip["kind"] == "state":
            feats = [pc for pc in ip["pieces"] if pc["source"][0] == "feature"]
            if any(pc["range"] is not None and pc["env_range"] is None for pc in feats):
                dropped.append(
                    (
                        "info",
                        f"model input {qp(ip['placement'])}: a state range is set but the env feature is unbounded, so"
                        " the range is a no-op (it remaps an env range, it does not clamp)",
                    )
                )
            if any(pc["range"] is not None and (pc["scale"] is not None or pc["offset"] is not None) for pc in ip["pieces"]):
                dropped.append(
                    (
                        "info",
                        f"model input {qp(ip['placement'])}: a state part sets both range and scale/offset; the range"
                        " map runs first and the affine applies to its result",
                    )
                )
    for seg in plan.action["segments"]:
        if seg["fill"] is None and seg["model_range"] is not None and seg["env_range"] is None:
            dropped.append(
                (
                    "info",
                    f"model action (role {quote(seg['role'] if seg['role'] is not None else '?')}): a range is set but"
                    " the env actuator is unbounded, so the range is a no-op (it remaps into an env range, it does not"
                    " clamp)",
                )
            )
    plan.dropped = sorted(dropped, key=lambda a: a[1].encode())
    plan.notes = sorted(notes, key=lambda a: a[1].encode())
    for i, ip in enumerate(plan.inputs):
        if ip["kind"] == "image" and ip["stack"] >= 2:
            offs = ip["offsets"]
            plan.stacked.append(
                {
                    "key": show(ip["placement"]),
                    "plan_index": i,
                    "stack": ip["stack"],
                    "span": 1 - offs[0] if offs else ip["stack"],
                    "frame_bytes": ip["frame_bytes"],
                }
            )
    return plan


# ---------------------------------------------------------------- queries


def history_keys(plan):
    return [s["key"] for s in plan.stacked]


def history_windows(plan):
    return [(s["key"], s["span"], s["frame_bytes"]) for s in plan.stacked]


def referenced_obs_keys(plan):
    keys = set()
    for ip in plan.inputs:
        if ip["kind"] == "image" and ip["source"][0] == "feature":
            keys.add(top_key(ip["source"][1]))
        elif ip["kind"] == "state":
            keys.update(top_key(pc["source"][1]) for pc in ip["pieces"] if pc["source"][0] == "feature")
        elif ip["kind"] == "text" and ip["source"] is not None:
            keys.add(top_key(ip["source"]))
    return sorted(keys, key=str.encode)


def custom_inputs(plan):
    return [(list(ip["placement"]), ip["transform"]) for ip in plan.inputs if ip["kind"] == "custom"]


def state_layouts(plan):
    out = []
    for ip in plan.inputs:
        if ip["kind"] != "state":
            continue
        widths = [pc["width"] for pc in ip["pieces"]]
        if any(w is None for w in widths):
            continue
        width = ip["pad_to"] if ip["pad_to"] is not None else ip["width"]
        out.append((list(ip["placement"]), widths, width))
    return out


def adapter_advisories(plan):
    out = []
    for ip in plan.inputs:
        p = qp(ip["placement"])
        if ip["kind"] == "image":
            if ip["source"][0] == "zeros":
                out.append(("caution", f"image {p}: the env provides no source camera; using a blank (zero) frame"))
            elif ip["target"] is not None and ip["fit"] == "crop":
                out.append(("info", f"image {p}: aspect crop drops edge pixels"))
            elif ip["target"] is not None and ip["fit"] == "pad":
                out.append(("info", f"image {p}: aspect pad adds letterbox borders"))
        elif ip["kind"] == "state":
            n = sum(pc["zero_filled"] for pc in ip["pieces"])
            if n:
                out.append(("caution", f"state {p}: {n} component(s) zero-filled for an absent env role"))
    for seg in plan.action["segments"]:
        if seg["fill"] is not None and seg["role"] is not None:
            count, value = seg["fill"]
            out.append(
                (
                    "caution",
                    f"action {quote(seg['role'])}: the model does not output this optional role; fabricating {count}"
                    f" dim(s) of {float_text(value)}",
                )
            )
    return out


def advisories(plan):
    return list(plan.dropped) + list(plan.notes) + adapter_advisories(plan)


# ---------------------------------------------------------------- description


def _image_steps(ip):
    steps = []
    if ip["render"] is not None:
        steps.append(f"render {ip['render'][0]}x{ip['render'][1]}")
    if ip["source_layout"] == "chw":
        steps.append("chw->hwc")
    if ip["flip"]:
        steps.append("flip 180")
    if ip["jpeg_quality"] is not None:
        steps.append(f"jpeg q{ip['jpeg_quality']}")
    crop = ip["crop"]
    if crop["kind"] != "none":
        text = f"crop {crop['side']:.3f} (slice)" if crop["slice"] else f"zoom {crop['side']:.3f}"
        if crop["kind"] == "area":
            text += f" (crop {crop['area'] * 100:.1f}% area)"
        if crop["window"] is not None:
            text += f" -> {crop['window'][0]}x{crop['window'][1]}"
        steps.append(text)
    if ip["target"] is not None:
        steps.append(f"resize {ip['target'][0]}x{ip['target'][1]} ({ip['resample']})")
    if ip["bgr"]:
        steps.append("bgr")
    if ip["normalize"] is not None:
        lo, hi = ip["normalize"]
        steps.append("normalize /255" if (lo, hi) == (0.0, 1.0) else f"normalize [{float_text(lo)}, {float_text(hi)}]")
    steps.append(ip["dtype"])
    if ip["layout"] == "chw":
        steps.append("hwc->chw")
    if ip["lead_dims"] > 0:
        steps.append(f"+{ip['lead_dims']} lead dims")
    if ip["offsets"] is not None:
        steps.append(f"stack {ip['stack']} @[{','.join(str(o) for o in ip['offsets'])}]")
    if ip["stack_pad"] == "black":
        steps.append("pad black")
    return steps


def _piece_text(pc):
    kind, v = pc["source"]
    if kind == "constant":
        if not pc["zero_filled"]:
            return f"const({pc['width']})={float_debug(v)}"
        if v == 0:
            return f"zeros({pc['width']})"
        return f"fill({pc['width']})={float_debug(v)}"
    text = show(v)
    if pc["split_offset"] is not None:
        text += f"[{pc['split_offset']}:{pc['split_offset'] + pc['source_dim']}]"
    if pc["env_encoding"] is not None and pc["encoding"] is not None and pc["env_encoding"] != pc["encoding"]:
        text += f" ({pc['env_encoding']}->{pc['encoding']})"
    if pc["index"] is not None:
        text += f"[{pc['index']}]"
    elif pc["dim"] is not None and not (pc["source_dim"] is not None and pc["source_dim"] == pc["dim"]):
        text += f"[:{pc['dim']}]"
    if pc["env_range"] is not None and pc["range"] is not None:
        text += f" (range {pair_debug(pc['env_range'])}->{pair_debug(pc['range'])})"
    if pc["post_rotate"] is not None:
        text += " (post_rotate)"
    if pc["scale"] is not None or pc["offset"] is not None:
        terms = []
        if pc["scale"] is not None:
            terms.append("*" + float_debug(float(pc["scale"])))
        if pc["offset"] is not None:
            o = float(pc["offset"])
            terms.append(("" if math.copysign(1, o) < 0 else "+") + float_debug(o))
        text += f" ({' '.join(terms)})"
    if pc["frame"] is not None:
        text += "@" + pc["frame"]
    return text


def _input_line(ip):
    p = qp(ip["placement"])
    if ip["kind"] == "image":
        if ip["source"][0] == "zeros":
            _, h, w, c = ip["source"]
            return f"{p} <- zeros({h}x{w}x{c})"
        return f"{p} <- image {qp(ip['source'][1])} ({', '.join(_image_steps(ip))})"
    if ip["kind"] == "state":
        pad = f", pad to {ip['pad_to']}" if ip["pad_to"] is not None else ""
        return f"{p} <- concat({', '.join(_piece_text(pc) for pc in ip['pieces'])}){pad}"
    if ip["kind"] == "text":
        if ip["source"] is not None:
            return f"{p} <- text {qp(ip['source'])}"
        return f"{p} <- text fill {'None' if ip['fill'] is None else quote(ip['fill'])}"
    return f"{p} <- custom transform"


def _segment_line(seg):
    if seg["fill"] is not None:
        count, value = seg["fill"]
        if seg["role"] is None:
            return f"(opaque {count}d) <- fill {float_text(value)}"
        return f"{quote(seg['role'])} <- fill {float_text(value)} ({count}d; model did not output this optional role)"
    line = f"{quote(seg['role'] if seg['role'] is not None else '?')} <- model[{seg['start']}:{seg['end']}]"
    if seg["model_encoding"] is not None and seg["env_encoding"] is not None and seg["model_encoding"] != seg["env_encoding"]:
        line += f" ({seg['model_encoding']}->{seg['env_encoding']})"
    if seg["model_range"] is not None and seg["env_range"] is not None:
        line += f" (range {pair_debug(seg['model_range'])}->{pair_debug(seg['env_range'])})"
    if seg["env_scale"] is not None:
        line += f" (*{float_text(float(seg['env_scale']))})"
    if seg["env_invert"]:
        line += " (invert)"
    if seg["env_threshold"] is not None:
        line += f" (-{float_text(float(seg['env_threshold']))})"
    if seg["binary"]:
        line += " (sign)"
    if seg["frame"] is not None:
        line += "@" + seg["frame"]
    if seg["reference"] is not None:
        line += "~" + seg["reference"]
    return line


def describe(plan):
    lines = ["observation:"]
    lines += ["  " + _input_line(ip) for ip in plan.inputs]
    lines.append("action:")
    lines += ["  " + _segment_line(s) for s in plan.action["segments"]]
    if plan.action["clip"] is not None:
        lines.append(f"  clip to {pair_debug(plan.action['clip'])}")
    text = "\n".join(lines)
    if plan.dropped:
        text += "\ndropped:" + "".join("\n  " + t for _, t in plan.dropped)
    return text


# ---------------------------------------------------------------- describe envelope

ENVELOPE_LIMIT = 4194304
PIECES = ["target", "env_spec", "env_tags", "env_contracts", "model_spec", "corners", "native_chunk", "params", "variants", "runtime"]
ORDER = {
    "env": ["target", "env_spec", "env_tags", "env_contracts", "params", "variants", "runtime"],
    "model": ["target", "model_spec", "corners", "native_chunk", "params", "variants", "runtime"],
}
ALWAYS = {"env": ("env_spec", "env_tags"), "model": ("model_spec",)}
REFUSED = {"env": ("model_spec", "corners", "native_chunk"), "model": ("env_spec", "env_tags", "env_contracts")}


def timestamp_ok(s):
    if not 20 <= len(s) <= 64:
        return False
    digits = lambda t: t != "" and all("0" <= c <= "9" for c in t)  # noqa: E731
    fixed = [(0, 4), (5, 7), (8, 10), (11, 13), (14, 16), (17, 19)]
    if not all(digits(s[a:b]) for a, b in fixed):
        return False
    if (s[4], s[7], s[10], s[13], s[16]) != ("-", "-", "T", ":", ":"):
        return False
    rest = s[19:]
    if rest.startswith("."):
        n = 1
        while n < len(rest) and "0" <= rest[n] <= "9":
            n += 1
        if n == 1:
            return False
        rest = rest[n:]
    if rest == "Z":
        return True
    return len(rest) == 6 and rest[0] in "+-" and digits(rest[1:3]) and rest[3] == ":" and digits(rest[4:6])


class EnvelopeRefused(Exception):
    def __init__(self, message, prefix_only=False):
        super().__init__(message)
        self.message, self.prefix_only = message, prefix_only


def _dup_check(pairs):
    seen = {}
    for k, v in pairs:
        if k in seen:
            raise EnvelopeRefused(f"could not parse pieces: duplicate field `{k}`", prefix_only=True)
        seen[k] = v
    return seen


def build_envelope(kind, pieces_text, generated_at=None):
    """The canonical envelope text, or EnvelopeRefused (its message the text after the
    'invalid describe envelope: ' prefix; for parse failures only a prefix is fixed)."""
    size = len(pieces_text.encode())
    if size > ENVELOPE_LIMIT:
        raise EnvelopeRefused(f"pieces blob is {size} bytes, over the {ENVELOPE_LIMIT}-byte limit")
    if kind not in ("env", "model"):
        raise EnvelopeRefused(f"unknown kind {quote(kind)}; expected \"env\" or \"model\"")
    if generated_at is not None and not timestamp_ok(generated_at):
        raise EnvelopeRefused(f"generated_at must be an RFC-3339 timestamp, got {quote(generated_at)}")
    try:
        doc = json.loads(pieces_text, object_pairs_hook=Obj, parse_constant=_no_constant)
    except (ValueError, RecursionError):
        raise EnvelopeRefused("could not parse pieces: ", prefix_only=True) from None
    if not isinstance(doc, Obj) or _depth(doc) > 128 or _has_inf(doc):
        raise EnvelopeRefused("could not parse pieces: ", prefix_only=True)
    for k, _ in doc:
        if k not in PIECES:
            expected = "one of " + ", ".join(f"`{p}`" for p in PIECES)
            raise EnvelopeRefused(f"could not parse pieces: unknown field `{k}`, expected {expected}", prefix_only=True)
    pieces = {k: v for k, v in _dup_check(doc).items() if v is not None}
    for k in REFUSED[kind]:
        if k in pieces:
            raise EnvelopeRefused(f"{k} is not allowed on a {kind.capitalize()} envelope")
    out = [("schema_version", 1), ("kind", kind)]
    if generated_at is not None:
        out.append(("generated_at", generated_at))
    for k in ORDER[kind]:
        if k in pieces or k in ALWAYS[kind]:
            out.append((k, pieces.get(k)))
    return "{" + ",".join(f"{json_text(k)}:{canonical(v)}" for k, v in out) + "}"


class Obj(list):
    """A JSON object as its (key, value) pairs in document order."""


def _depth(v):
    if isinstance(v, Obj):
        return 1 + max((_depth(x) for _, x in v), default=0)
    if isinstance(v, list):
        return 1 + max((_depth(x) for x in v), default=0)
    return 0


def _has_inf(v):
    if isinstance(v, Obj):
        return any(_has_inf(x) for _, x in v)
    if isinstance(v, list):
        return any(_has_inf(x) for x in v)
    return isinstance(v, float) and math.isinf(v)


def _no_constant(name):
    raise ValueError(name)


def json_text(s):
    return json.dumps(s, ensure_ascii=False)


def canonical(v):
    if isinstance(v, Obj):
        items = _dup_free(v)
        return "{" + ",".join(f"{json_text(k)}:{canonical(x)}" for k, x in sorted(items, key=lambda kv: kv[0].encode())) + "}"
    if isinstance(v, list):
        return "[" + ",".join(canonical(x) for x in v) + "]"
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        if -(2**63) <= v < 2**64:
            return str(v)
        return canonical(float(v))  # beyond 64-bit integers the reader keeps a float
    if isinstance(v, float):
        mant, e, exp = repr(v).partition("e")
        return mant + (e + str(int(exp)) if e else "")
    if isinstance(v, str):
        return json_text(v)
    raise TypeError(v)


def _dup_free(pairs):
    # Nested objects inside piece values keep the last of repeated keys (a general JSON value).
    d = {}
    for k, x in pairs:
        d[k] = x
    return list(d.items())


# ---------------------------------------------------------------- values and lookups


def kind_word(v):
    if isinstance(v, np.ndarray):
        return "a tensor"
    if isinstance(v, str):
        return "text"
    if isinstance(v, bytes):
        return "bytes"
    if isinstance(v, (int, float)):
        return "a number"
    if isinstance(v, (list, tuple)):
        return "a list"
    return "a map"


def single_quoted(keys):
    return ", ".join(f"'{k}'" for k in sorted(keys, key=str.encode))


def resolve_in_obs(obs, path):
    """The value of a decoded observation map at a source path, or Refused."""
    key = top_key(path)
    if key not in obs:
        raise Refused(f"observation is missing entry '{key}' for source '{show(path)}'; available: [{single_quoted(obs)}]")
    rest = list(path) if key == "<obs>" else list(path[1:])
    v = obs[key]
    for seg in rest:
        if isinstance(seg, int):
            if not isinstance(v, (list, tuple)):
                raise Refused(f"observation path '{show(rest)}' expected a Tuple at [{seg}], got {kind_word(v)}")
            if seg >= len(v):
                raise Refused(f"observation path '{show(rest)}' index [{seg}] is out of range (len {len(v)})")
            v = v[seg]
        else:
            if not isinstance(v, dict):
                raise Refused(f"observation path '{show(rest)}' expected a Dict at '{seg}', got {kind_word(v)}")
            if seg not in v:
                raise Refused(f"observation path '{show(rest)}' is missing key '{seg}'; available: [{single_quoted(v)}]")
            v = v[seg]
    return v


@np.errstate(over="ignore")
def numeric_vector(v):
    """A decoded value flattened to 32-bit floats (rounded to nearest, overflow to infinity), or Refused."""
    while isinstance(v, dict):
        if "data" not in v:
            raise Refused(f"expected numeric payload mapping with a 'data' key, got keys [{single_quoted(v)}]")
        v = v["data"]
    if isinstance(v, np.ndarray):
        return [np.float32(x) for x in v.astype(np.float64).reshape(-1)]
    if isinstance(v, bool) or isinstance(v, (int, float)):
        return [np.float32(float(v))]
    if isinstance(v, (list, tuple)):
        out = []
        for x in v:
            out += numeric_vector(x)
        return out
    if isinstance(v, str):
        raise Refused("expected a numeric value, got text")
    raise Refused("bytes values are only valid for image adapter inputs")
