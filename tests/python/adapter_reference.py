"""Independent NumPy references of the per-step adapter transforms.

Written from the stated arithmetic of each stage (which steps run in 32-bit and
which in 64-bit floats, how each rounding goes), not from the extension's code, so
that a test can hold the extension's output against them bit for bit.
Transcendental functions use `math`, which calls the same C library as the
extension, so results agree to the last bit.
"""

import math

import numpy as np

F = np.float32
PI = 3.141592653589793


def _c_math(fn):
    """`math` raises where C's libm returns NaN (sin of inf, sqrt of a negative)."""

    def call(x):
        try:
            return fn(x)
        except ValueError:
            return math.nan

    return call


sin, cos, sqrt = _c_math(math.sin), _c_math(math.cos), _c_math(math.sqrt)

# ---------------------------------------------------------------- numbers


def round_half_away(x):
    """Nearest integer, halves away from zero (2.5 -> 3, -2.5 -> -3), 64-bit."""
    x = np.asarray(x, np.float64)
    t = np.trunc(x)
    return t + np.where(np.abs(x - t) >= 0.5, np.sign(x), 0.0)


def to_unsigned_saturating(x):
    """A 64-bit float to an unsigned size: NaN and negatives give 0."""
    x = float(x)
    if math.isnan(x) or x <= 0:
        return 0
    return int(min(x, 2.0**64 - 1))


def finish_pixels(values):
    """Round half to even, clamp to [0, 255], NaN to 0, as bytes."""
    r = np.rint(np.asarray(values, np.float64))
    r = np.where(np.isnan(r), 0.0, np.clip(r, 0.0, 255.0))
    return r.astype(np.uint8)


def to_u8_pixels(arr, source_range=None):
    arr = np.asarray(arr)
    if arr.dtype == np.uint8:
        return arr.copy()
    if arr.dtype == np.uint64:
        v = arr.astype(np.float64)
    else:
        v = arr.astype(np.float64)
    if arr.dtype.kind == "f":
        if source_range is not None and source_range[1] > source_range[0]:
            lo, hi = source_range
            v = (v - lo) / (hi - lo)
        v = v * 255.0
    return finish_pixels(v)


INT_RANGES = {
    "bool": (0, 1),
    "uint8": (0, 255),
    "uint16": (0, 65535),
    "uint32": (0, 4294967295),
    "uint64": (0, 2**63 - 1),
    "int8": (-128, 127),
    "int16": (-32768, 32767),
    "int32": (-2147483648, 2147483647),
    "int64": (-(2**63), 2**63 - 1),
}


class Refused(Exception):
    """The transform refuses the input; the text is the expected message."""


def float_text(v):
    """Shortest plain decimal text of a 64-bit float, without an exponent."""
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    text = np.format_float_positional(v, trim="-")
    return text


def encode_f64_to(values, shape, dtype):
    """Values (64-bit floats) to an array of the dtype, refusing as stated."""
    values = np.asarray(values, np.float64).reshape(-1)
    if dtype in INT_RANGES:
        lo, hi = INT_RANGES[dtype]
        for v in values:
            if not (v - math.trunc(v) == 0.0 if math.isfinite(v) else False):
                raise Refused(f"cannot cast non-integral value {float_text(v)} to {dtype}")
            i = int(v)
            i = max(min(i, 2**63 - 1), -(2**63))
            if not lo <= i <= hi:
                raise Refused(f"value {i} is out of range for {dtype.capitalize()}")
        return values.astype(np.int64).astype(dtype).reshape(shape)
    with np.errstate(over="ignore"):
        return values.astype(dtype).reshape(shape)


# ---------------------------------------------------------------- resize kernels


def _i64(v):
    if math.isnan(v):
        return 0
    return int(max(min(v, 2.0**63 - 1), -(2.0**63)))


def axis_window(n, m, zoom, f):
    if zoom:
        size = n * f
        lo = (n - size) * 0.5
        return n, lo, size + lo, m
    return n, 0.0, float(n), m


def bilinear_taps(window):
    n, lo, hi, m = window
    s = (hi - lo) / m
    i0s, i1s, ts = [], [], []
    for i in range(m):
        p = (i + 0.5) * s + lo - 0.5
        i0 = min(max(_i64(math.floor(p)), 0), n - 1)
        i1 = min(i0 + 1, n - 1)
        ts.append(min(max(p - i0, 0.0), 1.0))
        i0s.append(i0)
        i1s.append(i1)
    return np.array(i0s), np.array(i1s), np.array(ts, np.float64)


RADIUS = {"bilinear_aa": 1.0, "bicubic_aa": 2.0, "lanczos3_aa": 3.0, "area": 0.5}


def _weight(kernel, i, centre, fs):
    x = (i + 0.5 - centre) / fs
    a = abs(x)
    if kernel == "bilinear_aa":
        return max(1.0 - a, 0.0)
    if kernel == "bicubic_aa":
        if a < 1.0:
            return ((a * 1.5 - 2.5) * a) * a + 1.0
        if a < 2.0:
            return (((a - 5.0) * a + 8.0) * a - 4.0) * (-0.5)
        return 0.0
    if kernel == "lanczos3_aa":
        if not a < 3.0:
            return 0.0
        l1 = 1.0 if x == 0.0 else sin(a * PI) / (a * PI)
        b = a / 3.0
        l2 = 1.0 if b == 0.0 else sin(b * PI) / (b * PI)
        return l1 * l2
    overlap = min(centre + fs * 0.5, i + 1.0) - max(centre - fs * 0.5, float(i))
    return 0.0 if overlap < 0.0 else overlap


def weight_table(kernel, window):
    """One (start, weights) entry per output index."""
    n, lo, hi, m = window
    s = (hi - lo) / m
    if kernel == "area":
        fs = s
    else:
        fs = s if s > 1.0 else 1.0
    support = fs * RADIUS[kernel]
    table = []
    for j in range(m):
        centre = (j + 0.5) * s + lo
        if kernel == "area":
            start, end = _i64(math.floor(centre - support)), _i64(math.ceil(centre + support))
        else:
            start = _i64(math.trunc(centre - support + 0.5))
            end = _i64(math.trunc(centre + support + 0.5))
        start = min(max(start, 0), n)
        end = min(max(end, start), n)
        weights = [_weight(kernel, i, centre, fs) for i in range(start, end)]
        total = 0.0
        for w in weights:
            total += w
        if total > 0.0:
            weights = [w / total for w in weights]
        table.append((start, weights))
    return table


def _apply_table(src, table, axis):
    """Sum over each entry's weights in order, from 0.0, along `axis` of a float64 array."""
    src = np.moveaxis(src, axis, 0)
    out = np.zeros((len(table),) + src.shape[1:], np.float64)
    for j, (start, weights) in enumerate(table):
        acc = np.zeros(src.shape[1:], np.float64)
        for t, w in enumerate(weights):
            acc = acc + src[start + t] * w
        out[j] = acc
    return np.moveaxis(out, 0, axis)


def resize_roi(img, th, tw, zoom, resample, f):
    """A uint8 [h, w, c] image to [th, tw, c]; returns the input itself for the identity."""
    h, w, _ = img.shape
    if 0 in (th, tw, h, w):
        raise Refused(f"cannot resize an image with a zero dimension (source {h}x{w}, target {th}x{tw})")
    vw = axis_window(h, th, zoom, f)
    hw = axis_window(w, tw, zoom, f)
    if all(win[2] == win[0] and win[1] == 0.0 and win[3] == win[0] for win in (vw, hw)):
        return img
    if resample == "bilinear":
        src = img.astype(np.float64)
        y0, y1, ty = bilinear_taps(vw)
        x0, x1, tx = bilinear_taps(hw)
        ux, uy = (1.0 - tx)[None, :, None], (1.0 - ty)[:, None, None]
        txb, tyb = tx[None, :, None], ty[:, None, None]

        def p(ys, xs):
            return src[ys][:, xs]

        value = (p(y0, x0) * ux + p(y0, x1) * txb) * uy + (p(y1, x0) * ux + p(y1, x1) * txb) * tyb
        return finish_pixels(value)
    if resample not in RADIUS:
        raise Refused(f"unsupported resample {resample!r}".replace("'", '"'))
    src = img.astype(np.float64)
    inter = np.clip(_apply_table(src, weight_table(resample, hw), 1), 0.0, 255.0)
    return finish_pixels(_apply_table(inter, weight_table(resample, vw), 0))


# ---------------------------------------------------------------- image pipeline


def crop_center(img, ch, cw):
    h, w, _ = img.shape
    top, left = (h - ch) // 2, (w - cw) // 2
    return img[top : top + ch, left : left + cw]


def _pick(a, b, larger):
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return max(a, b) if larger else min(a, b)


def fit_resize(img, th, tw, resample, f, fit, zoom):
    h, w, c = img.shape
    v = f if zoom else 1.0
    eh, ew = h * v, w * v
    if fit == "stretch":
        return resize_roi(img, th, tw, zoom, resample, f)
    if fit == "crop":
        s = _pick(th / eh if eh else math.inf, tw / ew if ew else math.inf, True)
        rh = max(to_unsigned_saturating(round_half_away(eh * s)), th)
        rw = max(to_unsigned_saturating(round_half_away(s * ew)), tw)
        return crop_center(resize_roi(img, rh, rw, zoom, resample, f), th, tw)
    s = _pick(th / eh if eh else math.inf, tw / ew if ew else math.inf, False)
    rh = min(max(to_unsigned_saturating(round_half_away(s * eh)), 1), th)
    rw = min(max(to_unsigned_saturating(round_half_away(s * ew)), 1), tw)
    resized = resize_roi(img, rh, rw, zoom, resample, f)
    h2, w2, _ = resized.shape
    canvas = np.zeros((th, tw, c), np.uint8)
    top, left = (th - h2) // 2, (tw - w2) // 2
    canvas[top : top + h2, left : left + w2] = resized
    return canvas


def image_pipeline(raw, plan):
    """The model tensor of one camera frame. `plan` keys: source_range, source_layout,
    flip, crop (None or (side, slice)), target, resample, fit, bgr, dtype, normalize,
    layout, lead_dims."""
    raw = np.asarray(raw)
    img = to_u8_pixels(raw, plan.get("source_range"))
    if plan.get("source_layout", "hwc") == "chw":
        img = np.ascontiguousarray(img.transpose(1, 2, 0))
    if plan.get("flip"):
        img = img[::-1, ::-1]
    target = plan.get("target")
    crop = plan.get("crop")
    resample, fit = plan.get("resample", "bilinear"), plan.get("fit", "stretch")
    if crop is None:
        if target is not None:
            img = fit_resize(img, *target, resample, 1.0, fit, False)
    else:
        side, sliced = crop
        h, w, _ = img.shape
        if sliced:
            ch = min(max(to_unsigned_saturating(round_half_away(h * side)), 1), max(h, 1))
            cw = min(max(to_unsigned_saturating(round_half_away(w * side)), 1), max(w, 1))
            img = crop_center(img, ch, cw)
            if target is not None:
                img = fit_resize(img, *target, resample, 1.0, fit, False)
        else:
            th, tw = target if target is not None else (h, w)
            img = fit_resize(img, th, tw, resample, side, fit, True)
    return finalize_image(img, plan)


def finalize_image(img, plan):
    if plan.get("bgr"):
        img = img[:, :, ::-1]
    dtype = plan.get("dtype", "uint8")
    normalize = plan.get("normalize")
    if normalize is not None:
        mn, mx = F(normalize[0]), F(normalize[1])
        v = img.astype(np.float32)
        values = ((v / F(255.0)) * F(mx - mn) + mn).astype(np.float64)
    else:
        values = img.astype(np.float64)
    out = encode_f64_to(values, img.shape, dtype)
    if plan.get("layout", "hwc") == "chw":
        out = out.transpose(2, 0, 1)
    return out.reshape((1,) * plan.get("lead_dims", 0) + out.shape)


# ---------------------------------------------------------------- rotation geometry

WIDTHS = {"quat_xyzw": 4, "quat_wxyz": 4, "axis_angle": 3, "rot6d": 6, "rot6d_rowmajor": 6, "euler_xyz": 3}
EPS = 1e-8
IDENTITY = [[F(1), F(0), F(0)], [F(0), F(1), F(0)], [F(0), F(0), F(1)]]


def _sqrt32(v):
    return F(sqrt(float(v)))


def as_quat_xyzw(v, enc):
    v = [F(x) for x in v]
    return [v[1], v[2], v[3], v[0]] if enc == "quat_wxyz" else v[:4]


def to_matrix(values, enc):
    v = [F(x) for x in values]
    if enc in ("quat_xyzw", "quat_wxyz"):
        x, y, z, w = as_quat_xyzw(v, enc)
        n = _sqrt32(((x * x + y * y) + z * z) + w * w)
        if float(n) <= EPS:
            return [row[:] for row in IDENTITY]
        x, y, z, w = (float(c / n) for c in (x, y, z, w))
        rows = [
            [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
            [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
            [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
        ]
        return [[F(e) for e in r] for r in rows]
    if enc == "axis_angle":
        acc = F(0)
        for c in v:
            acc = acc + c * c
        theta = _sqrt32(acc)
        if not v or float(theta) <= EPS:
            return [row[:] for row in IDENTITY]
        ux, uy, uz = (c / theta for c in v[:3])
        s = F(sin(float(theta)))
        c = F(1.0 - cos(float(theta)))
        z0 = F(0)
        k = [[z0, -uz, uy], [uz, z0, -ux], [-uy, ux, z0]]
        k2 = [[(k[i][0] * k[0][j] + k[i][1] * k[1][j]) + k[i][2] * k[2][j] for j in range(3)] for i in range(3)]
        return [[(IDENTITY[i][j] + s * k[i][j]) + c * k2[i][j] for j in range(3)] for i in range(3)]
    if enc in ("rot6d", "rot6d_rowmajor"):
        if enc == "rot6d":
            a, b = v[0:3], v[3:6]
        else:
            a, b = [v[0], v[2], v[4]], [v[1], v[3], v[5]]
        d = F(float(_sqrt32((a[0] * a[0] + a[1] * a[1]) + a[2] * a[2])) + EPS)
        a = [x / d for x in a]
        k = (b[0] * a[0] + b[1] * a[1]) + b[2] * a[2]
        b = [b[i] - k * a[i] for i in range(3)]
        d = F(float(_sqrt32((b[0] * b[0] + b[1] * b[1]) + b[2] * b[2])) + EPS)
        b = [x / d for x in b]
        c = [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]
        return [[a[i], b[i], c[i]] for i in range(3)]
    x, y, z = (float(c) for c in v[:3])
    sx, cx, sy, cy, sz, cz = sin(x), cos(x), sin(y), cos(y), sin(z), cos(z)
    rows = [
        [cy * cz, sx * sy * cz - cx * sz, sx * sz + cx * sy * cz],
        [cy * sz, cx * cz + sx * sy * sz, cx * sy * sz - sx * cz],
        [-sy, cy * sx, cy * cx],
    ]
    return [[F(e) for e in r] for r in rows]


def matrix_to_quat_xyzw(m):
    d = [[float(e) for e in r] for r in m]
    t = (d[0][0] + d[1][1]) + d[2][2]
    if t > 0:
        s = 2 * sqrt(t + 1)
        q = [(d[2][1] - d[1][2]) / s, (d[0][2] - d[2][0]) / s, (d[1][0] - d[0][1]) / s, s / 4]
    elif m[0][0] > m[1][1] and m[0][0] > m[2][2]:
        s = 2 * sqrt(((1 + d[0][0]) - d[1][1]) - d[2][2])
        q = [s / 4, (d[0][1] + d[1][0]) / s, (d[0][2] + d[2][0]) / s, (d[2][1] - d[1][2]) / s]
    elif m[1][1] > m[2][2]:
        s = 2 * sqrt(((1 + d[1][1]) - d[0][0]) - d[2][2])
        q = [(d[0][1] + d[1][0]) / s, s / 4, (d[1][2] + d[2][1]) / s, (d[0][2] - d[2][0]) / s]
    else:
        s = 2 * sqrt(((1 + d[2][2]) - d[0][0]) - d[1][1])
        q = [(d[0][2] + d[2][0]) / s, (d[1][2] + d[2][1]) / s, s / 4, (d[1][0] - d[0][1]) / s]
    return [F(c) for c in q]


def quat_xyzw_to_axis_angle(q):
    x, y, z, w = (F(c) for c in q)
    n = _sqrt32(((x * x + y * y) + z * z) + w * w)
    if float(n) <= EPS:
        return [F(0)] * 3
    x, y, z, w = x / n, y / n, z / n, w / n
    s = _sqrt32((x * x + y * y) + z * z)
    if float(s) <= EPS:
        return [F(0)] * 3
    theta = math.atan2(float(s), float(w))
    f = F(2 * theta / float(s))
    return [x * f, y * f, z * f]


def matrix_to(m, enc):
    if enc == "quat_xyzw":
        return matrix_to_quat_xyzw(m)
    if enc == "quat_wxyz":
        x, y, z, w = matrix_to_quat_xyzw(m)
        return [w, x, y, z]
    if enc == "axis_angle":
        t = float((m[0][0] + m[1][1]) + m[2][2])
        a = min(max((t - 1) * 0.5, -1.0), 1.0)
        theta = math.acos(a)
        if abs(theta) < EPS:
            return [F(0)] * 3
        if abs(sin(theta)) < EPS:
            return quat_xyzw_to_axis_angle(matrix_to_quat_xyzw(m))
        f = F(theta / (2 * sin(theta) + EPS))
        return [(m[2][1] - m[1][2]) * f, (m[0][2] - m[2][0]) * f, (m[1][0] - m[0][1]) * f]
    if enc == "rot6d":
        return [m[0][0], m[1][0], m[2][0], m[0][1], m[1][1], m[2][1]]
    if enc == "rot6d_rowmajor":
        return [m[0][0], m[0][1], m[1][0], m[1][1], m[2][0], m[2][1]]
    a = min(max(-float(m[2][0]), -1.0), 1.0)
    y = math.asin(a)
    g = sqrt(max(1 - a * a, 0.0))
    if g > EPS:
        x, z = math.atan2(float(m[2][1]), float(m[2][2])), math.atan2(float(m[1][0]), float(m[0][0]))
    else:
        x, z = math.atan2(a * float(m[0][1]), float(m[1][1])), 0.0
    return [F(x), F(y), F(z)]


def literal_matrix(enc, values):
    v = [F(x) for x in values]
    if enc in ("rot6d", "rot6d_rowmajor"):
        a, b = (v[0:3], v[3:6]) if enc == "rot6d" else ([v[0], v[2], v[4]], [v[1], v[3], v[5]])
        c = [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]
        return [[a[i], b[i], c[i]] for i in range(3)]
    return to_matrix(v, enc)


@np.errstate(all="ignore")
def convert_rotation(values, src, dst, post=None):
    """`post` is a (encoding, values) rotation literal applied on the right."""
    values = [F(x) for x in values]
    if len(values) != WIDTHS[src]:
        raise Refused(f"expected {WIDTHS[src]}-element {src} rotation, got shape ({len(values)},)")
    if post is not None:
        m = to_matrix(values, src)
        r = literal_matrix(*post)
        p = [[(m[i][0] * r[0][j] + m[i][1] * r[1][j]) + m[i][2] * r[2][j] for j in range(3)] for i in range(3)]
        return matrix_to(p, dst)
    if src == dst:
        return values
    if src in ("quat_xyzw", "quat_wxyz") and dst == "axis_angle":
        return quat_xyzw_to_axis_angle(as_quat_xyzw(values, src))
    return matrix_to(to_matrix(values, src), dst)


# ---------------------------------------------------------------- state and action


@np.errstate(all="ignore")
def affine(values, src, dst):
    """((x - a) / w) * (d - c) + c in 32-bit floats; refuses a zero-width source."""
    a, b = F(src[0]), F(src[1])
    w = b - a
    if w == 0:
        raise Refused("source range for an affine map has zero width")
    c, d = F(dst[0]), F(dst[1])
    dc = d - c
    return [((F(x) - a) / w) * dc + c for x in values]


@np.errstate(all="ignore")
def state_piece(values, piece):
    """One feature piece of a state input: values are the flattened 32-bit source."""
    v = [F(x) for x in values]
    if piece.get("split") is not None:
        off, dim = piece["split"]
        v = v[off : off + dim]
    env_enc, enc, post = piece.get("env_encoding"), piece.get("encoding"), piece.get("post_rotate")
    if env_enc is not None and enc is not None and (env_enc != enc or post is not None):
        v = convert_rotation(v, env_enc, enc, post)
    if piece.get("index") is not None:
        i = piece["index"]
        v = v[i : i + 1]
    elif piece.get("dim") is not None:
        v = v[: piece["dim"]]
    env_range, rng = piece.get("env_range"), piece.get("range")
    if env_range is not None and rng is not None and tuple(env_range) != tuple(rng):
        v = affine(v, env_range, rng)
    scale, offset = piece.get("scale"), piece.get("offset")
    if scale is not None:
        s, o = F(scale), F(0.0 if offset is None else offset)
        v = [x * s + o for x in v]
    elif offset is not None:
        v = [x * F(1) + F(offset) for x in v]
    return v


def clamp32(values, rng):
    lo, hi = F(rng[0]), F(rng[1])
    out = []
    for x in values:
        out.append(x if np.isnan(x) else min(hi, max(lo, x)))
    return out


@np.errstate(all="ignore")
def action_segment(values, seg):
    """One slice segment of the action transform, all in 32-bit floats."""
    v = [F(x) for x in values]
    me, ee = seg.get("model_encoding"), seg.get("env_encoding")
    if me is not None and ee is not None and me != ee:
        v = convert_rotation(v, me, ee)
    if seg.get("model_range") is not None and seg.get("env_range") is not None:
        v = affine(v, seg["model_range"], seg["env_range"])
    for side in ("model", "env"):
        if seg.get(f"{side}_scale") is not None:
            v = [x * F(seg[f"{side}_scale"]) for x in v]
        if seg.get(f"{side}_invert"):
            v = [-x for x in v]
        if seg.get(f"{side}_threshold") is not None:
            v = [x - F(seg[f"{side}_threshold"]) for x in v]
    if seg.get("binary"):
        keep_zero = seg.get("env_threshold") is None
        v = [x if (keep_zero and x == 0) else (F(-1) if (np.isnan(x) or x < 0) else F(1)) for x in v]
    if seg.get("clip") is not None:
        v = clamp32(v, seg["clip"])
    return v
