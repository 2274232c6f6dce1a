"""An independent model of the join of environment tags with real spaces and of the advisories
resolution adds, written from the documented rules, used to check the extension's answers.

Tags are given as plain JSON values (dicts, lists, strings, numbers), spaces as gymnasium spaces.
`join` returns (features, unknown, action components, advisory texts) or raises `Refused` with the
exact message; `resolution_dropped` predicts the sorted "dropped" advisories of a resolved plan.
"""

import math

import gymnasium.spaces as gs
import numpy as np

from adapter_doc_reference import ROLES, WIDTH, float_debug, float_text, quote

U32_MAX = 2**32 - 1
FIXED_WIDTH = {
    "proprio/eef_pos": 3,
    "proprio/eef_pos_2": 3,
    "action/delta_eef_pos": 3,
    "action/delta_eef_pos_2": 3,
    "action/eef_pos": 3,
    "action/eef_pos_2": 3,
}


class Refused(Exception):
    def __init__(self, message):
        super().__init__(message)
        self.message = message


# ---------------------------------------------------------------- space views


class View:
    def __init__(self, kind, shape, low=None, high=None, keys=(), children=()):
        self.kind, self.shape, self.low, self.high = kind, list(shape), low, high
        self.keys, self.children = list(keys), list(children)


def view_of(space):
    if isinstance(space, gs.Box):
        low = [float(x) for x in np.asarray(space.low, dtype=np.float64).reshape(-1)]
        high = [float(x) for x in np.asarray(space.high, dtype=np.float64).reshape(-1)]
        return View("Box", space.shape, low, high)
    if isinstance(space, gs.Discrete):
        return View("Discrete", ())
    if isinstance(space, gs.MultiBinary):
        return View("MultiBinary", space.shape)
    if isinstance(space, gs.MultiDiscrete):
        return View("MultiDiscrete", space.shape)
    if isinstance(space, gs.Text):
        return View("Text", ())
    if isinstance(space, gs.Dict):
        keys = list(space.spaces)
        return View("Dict", (), keys=keys, children=[view_of(space.spaces[k]) for k in keys])
    if isinstance(space, gs.Tuple):
        return View("Tuple", (), children=[view_of(s) for s in space.spaces])
    raise TypeError(f"no view for {space!r}")


def describe_space(view):
    if view.kind == "Box":
        return f"a {len(view.shape)}-D Box"
    return {
        "Discrete": "a Discrete space",
        "MultiBinary": "a MultiBinary space",
        "MultiDiscrete": "a MultiDiscrete space",
        "Text": "a Text space",
        "Dict": "a Dict space",
        "Tuple": "a Tuple space",
    }[view.kind]


def width_of(view):
    w = 1
    for d in view.shape:
        w *= max(d, 0)
    return min(w, U32_MAX)


# ---------------------------------------------------------------- paths


def show(path):
    """The printed form of a node path: keys bare, joined by dots; indices as [i]."""
    if not path:
        return "<root>"
    out = ""
    for i, seg in enumerate(path):
        if isinstance(seg, int):
            out += f"[{seg}]"
        else:
            out += ("." if i else "") + seg
    return out


def qpath(path):
    return quote(show(path))


# ---------------------------------------------------------------- bounds and ranges


def uniform(side, start, n):
    if side is None:
        return None
    if len(side) == 1:
        return side[0]
    if n == 0 or len(side) < start + n:
        return None
    first = side[start]
    return first if all(x == first for x in side[start : start + n]) else None


def finite_bounds(view, start, n):
    lo, hi = uniform(view.low, start, n), uniform(view.high, start, n)
    if lo is None or hi is None or not all(math.isfinite(x) for x in (lo, hi)):
        return None
    return lo, hi


def agrees(a, b):
    if math.isnan(a) or math.isnan(b):
        return False
    return abs(a - b) <= max(abs(a), abs(b), 1.0) * 0.000001


def pair(a, b):
    return f"({float_debug(a)}, {float_debug(b)})"


def range_rule(declared, view, start, n, who):
    b = finite_bounds(view, start, n)
    if b is None:
        return declared
    if declared is None:
        return b
    if not (agrees(b[0], declared[0]) and agrees(b[1], declared[1])):
        raise Refused(f"{who} tag range {pair(*declared)} disagrees with the space's finite bounds {pair(*b)}")
    return tuple(declared)


def first_recognized(encoding):
    names = [encoding] if isinstance(encoding, str) else (encoding or [])
    for n in names:
        if n in WIDTH:
            return n
    return None


def role_dim_law(role, width, who):
    fixed = FIXED_WIDTH.get(role)
    if fixed is not None and fixed != width:
        raise Refused(
            f"{quote(who)} declares role {quote(role)}, which is {fixed}-D by convention, but its width is {width}"
        )


def registry_note(role):
    return (
        f"role {quote(role)} is not in the role registry; it resolves only when the env and model agree on its"
        " exact string. Prefer a blessed role, mark it intentionally non-standard with an `x/` prefix, or -- for"
        " dims no model reads -- use a role-less (opaque) actuator"
    )


def registered(role):
    return role.startswith("x/") or role in ROLES


# ---------------------------------------------------------------- the join


NUMERIC = ("Box", "Discrete", "MultiBinary", "MultiDiscrete")


def mismatch(path, wanted, view):
    return Refused(f"observation {qpath(path)} is tagged as {wanted} but the space is {describe_space(view)}")


def join_node(node, view, path, features, unknown):
    if isinstance(node, dict) and "type" not in node:
        if view.kind != "Dict":
            raise mismatch(path, "a Dict space", view)
        for key in sorted(node, key=lambda k: k.encode()):
            p = path + [key]
            if key not in view.keys:
                raise Refused(f"observation key {qpath(p)} does not resolve to a leaf of the observation space")
            join_node(node[key], view.children[view.keys.index(key)], p, features, unknown)
        return
    if isinstance(node, list):
        if view.kind != "Tuple":
            raise mismatch(path, "a Tuple space", view)
        if len(node) != len(view.children):
            raise Refused(
                f"observation tuple at {qpath(path)} declares {len(node)} item(s) but the space has {len(view.children)}"
            )
        for i, item in enumerate(node):
            join_node(item, view.children[i], path + [i], features, unknown)
        return
    kind = node["type"]
    if kind == "image":
        if view.kind != "Box" or len(view.shape) != 3:
            raise mismatch(path, "an image (3-D Box)", view)
        dims = [d if 0 <= d <= U32_MAX else 0 for d in view.shape]
        layout = node.get("layout") or "hwc"
        h, w, c = dims if layout == "hwc" else (dims[1], dims[2], dims[0])
        other = dims[0] if layout == "hwc" else dims[2]
        features.append(
            {
                "kind": "image",
                "path": path,
                "role": node["role"],
                "layout": layout,
                "hwc": (h, w, c),
                "other": other,
                "bounds": finite_bounds(view, 0, width_of(view)),
            }
        )
    elif kind == "state":
        if view.kind not in NUMERIC:
            raise mismatch(path, "a numeric state", view)
        width = width_of(view)
        enc = first_recognized(node.get("encoding"))
        if enc is not None and WIDTH[enc] != width:
            raise Refused(
                f"state {qpath(path)} declares encoding {enc} ({WIDTH[enc]} dims) but the space width is {width}"
            )
        role_dim_law(node["role"], width, show(path))
        rng = range_rule(node.get("range"), view, 0, width, qpath(path))
        features.append(
            {"kind": "state", "path": path, "role": node["role"], "range": rng, "offset": None, "dim": width}
        )
    elif kind == "split":
        if view.kind not in NUMERIC:
            raise mismatch(path, "a numeric state", view)
        width = width_of(view)
        total = 0
        for f in node["fields"]:
            total += f["dim"]
            if total > U32_MAX:
                raise Refused(f"state layout for {qpath(path)} declares dims that overflow u32")
        if total != width:
            raise Refused(f"state layout for {qpath(path)} sums to {total} dims but the space width is {width}")
        offset, seen = 0, []
        for f in node["fields"]:
            at, dim, role = offset, f["dim"], f.get("role")
            offset += dim
            if role is None:
                continue
            enc = first_recognized(f.get("encoding"))
            if enc is not None and WIDTH[enc] != dim:
                raise Refused(
                    f"state {qpath(path)} declares encoding {enc} ({WIDTH[enc]} dims) but the space width is {dim}"
                )
            role_dim_law(role, dim, show(path))
            if role in seen:
                raise Refused(f"state layout for {qpath(path)} declares role {quote(role)} more than once")
            seen.append(role)
            rng = range_rule(f.get("range"), view, at, dim, qpath(path))
            features.append({"kind": "state", "path": path, "role": role, "range": rng, "offset": at, "dim": dim})
    elif kind == "text":
        if view.kind != "Text":
            raise mismatch(path, "a text space", view)
        features.append({"kind": "text", "path": path, "role": node["role"]})
    else:
        unknown.append({"path": path, "kind": kind, "role": node.get("role")})


def join(tags, obs_space, act_space):
    obs, act = view_of(obs_space), view_of(act_space)
    features, unknown = [], []
    join_node(tags.get("observation", {}), obs, [], features, unknown)
    if act.kind != "Box":
        raise Refused(f"the action space must be a flat Box but it is {describe_space(act)}")
    comps = tags.get("action", {}).get("components", [])
    total = 0
    for c in comps:
        total += c["dim"]
        if total > U32_MAX:
            raise Refused("action component dims overflow u32")
    width = width_of(act)
    if total != width:
        raise Refused(f"action component dims sum to {total} but the action space width is {width}")
    joined, start = [], 0
    for c in comps:
        at, dim, role = start, c["dim"], c.get("role")
        start += dim
        c = dict(c)
        if role is not None:
            enc = c.get("encoding")
            enc = enc if enc in WIDTH else None
            if enc is not None and WIDTH[enc] != dim:
                raise Refused(
                    f"action component {quote(role)} declares encoding {enc} ({WIDTH[enc]} dims) but its dim is {dim}"
                )
            role_dim_law(role, dim, role)
            c["range"] = range_rule(c.get("range"), act, at, dim, quote(role))
        joined.append(c)
    notes = []
    for f in features:
        if f["kind"] != "image":
            continue
        channels = f["hwc"][2]
        other = "chw" if f["layout"] == "hwc" else "hwc"
        if channels > 4 and 1 <= f["other"] <= 4:
            notes.append(
                f"image {quote(f['role'])}: shape implies {channels} channels under layout={f['layout']};"
                f' this looks like {other} \u2014 declare layout="{other}" if so'
            )
    notes += [registry_note(f["role"]) for f in features if not registered(f["role"])]
    notes += [registry_note(c["role"]) for c in joined if c.get("role") is not None and not registered(c["role"])]
    return features, unknown, joined, notes


# ---------------------------------------------------------------- resolution's dropped notes


def model_leaves(node, path=()):
    if isinstance(node, dict) and "type" not in node:
        for key in sorted(node, key=lambda k: k.encode()):
            yield from model_leaves(node[key], path + (key,))
    elif isinstance(node, list):
        for i, item in enumerate(node):
            yield from model_leaves(item, path + (i,))
    else:
        yield list(path), node


def _state_notes(path, leaf, states, unknown_roles, missing):
    """The no-op-range and range-with-affine notes of a state leaf whose roled parts declare no
    encoding, index or dim; raises the planner's refusal of a required role the env lacks."""
    no_op = affine = False
    zero_filled = 0
    for part in leaf["components"]:
        role = part.get("role")
        if role is None:
            continue
        feature = states.get(role)
        if feature is None:
            missing.add(role)
            if role in unknown_roles:
                raise Refused(
                    f"model input {qpath(path)} needs role {quote(role)} but the env declares it as"
                    f" unrecognized observation kind {quote(unknown_roles[role])}; upgrade the runtime"
                )
            if not part.get("optional", False):
                offered = "[" + ", ".join(quote(r) for r in sorted(states, key=str.encode)) + "]"
                raise Refused(f"model input {qpath(path)} needs state role {quote(role)} but the env offers {offered}")
            zero_filled += 1
            continue
        if part.get("range") is not None:
            no_op = no_op or feature["range"] is None
            affine = affine or part.get("scale") is not None or part.get("offset") is not None
    notes = []
    if no_op:
        notes.append(
            f"model input {qpath(path)}: a state range is set but the env feature is unbounded, so the range is"
            " a no-op (it remaps an env range, it does not clamp)"
        )
    if affine:
        notes.append(
            f"model input {qpath(path)}: a state part sets both range and scale/offset; the range map runs first"
            " and the affine applies to its result"
        )
    derived = []
    if zero_filled:
        derived.append(f"state {qpath(path)}: {zero_filled} component(s) zero-filled for an absent env role")
    return notes, derived


def _action_notes(model, env_components):
    """The no-op notes of matched action roles: a model range against an env actuator without one."""
    by_role = {c["role"]: c for c in model["components"] if c.get("role") is not None}
    notes, derived = [], []
    for e in env_components:
        role = e.get("role")
        if role is None:
            continue
        mc = by_role.get(role)
        if mc is None:
            if not e.get("optional", False):
                listed = "[" + ", ".join(quote(r) for r in sorted(by_role, key=str.encode)) + "]"
                raise Refused(f"env action needs role {quote(role)} but the model only outputs {listed}")
            derived.append(
                f"action {quote(role)}: the model does not output this optional role; fabricating {e['dim']} dim(s)"
                f" of {float_text(float(e.get('fill', 0)))}"
            )
            continue
        if mc.get("range") is not None and e.get("range") is None:
            notes.append(
                f"model action (role {quote(role)}): a range is set but the env actuator is unbounded, so the"
                " range is a no-op (it remaps into an env range, it does not clamp)"
            )
    return notes, derived


def resolution_dropped(tags, obs_space, act_space, spec):
    """The "dropped" advisories, and those the finished plan implies, of a plan whose inputs are text leaves, state leaves of whole
    features and custom leaves: unrecognized env leaves, ad-hoc model roles the env lacks, state
    ranges with no effect or combined with an affine map, action ranges with no effect."""
    features, unknown, joined, _ = join(tags, obs_space, act_space)
    for kind in ("image", "state", "text"):
        seen = set()
        for f in features:
            if f["kind"] == kind:
                if f["role"] in seen:
                    raise Refused(f"duplicate env {kind} role {quote(f['role'])}")
                seen.add(f["role"])
    by_kind = {k: {f["role"] for f in features if f["kind"] == k} for k in ("image", "state", "text")}
    states = {f["role"]: f for f in features if f["kind"] == "state"}
    unknown_roles = {u["role"]: u["kind"] for u in unknown if u["role"] is not None}
    missing, effects, derived = set(), [], []
    for path, leaf in model_leaves(spec["input"]):
        kind = leaf["type"]
        if kind == "text":
            role = leaf["role"]
            if role not in by_kind["text"]:
                if role in unknown_roles:
                    raise Refused(
                        f"model input {qpath(path)} needs role {quote(role)} but the env declares it as"
                        f" unrecognized observation kind {quote(unknown_roles[role])}; upgrade the runtime"
                    )
                if leaf.get("fill") is None:
                    offered = "[" + ", ".join(quote(r) for r in sorted(by_kind["text"], key=str.encode)) + "]"
                    raise Refused(
                        f"model input {qpath(path)} needs text role {quote(role)} but the env offers {offered}"
                        " and no fill is set"
                    )
                missing.add(role)
        elif kind == "state":
            notes, zeros = _state_notes(path, leaf, states, unknown_roles, missing)
            effects += notes
            derived += zeros
        elif kind != "custom":
            raise Refused(f"model input {qpath(path)} is of unrecognized kind {quote(kind)}; upgrade the runtime")
    dropped = [
        f"env feature {qpath(u['path'])} (role {quote(u['role'] if u['role'] is not None else '<none>')}):"
        f" unrecognized kind {quote(u['kind'])}; ignored (no model input requires it)"
        for u in unknown
    ]
    action_notes, fills = _action_notes(spec["output"], joined)
    for role in sorted(missing, key=str.encode):
        if not registered(role):
            dropped.append(
                f"model declares ad-hoc role {quote(role)} that this env does not: an ad-hoc role matches only on"
                " the exact string, so it resolves to a fill here -- use a registered role, or the"
                f" {quote('x/')} namespace to mark it intentionally non-standard"
            )
    return sorted(dropped + effects + action_notes, key=str.encode), derived + fills
