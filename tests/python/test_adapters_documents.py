"""The two adapter documents (model specification and environment tags) as
adapters_spec_normalize reads, checks and writes them, held against the independent reference
of adapter_doc_reference.py: acceptance, the canonical text, and the exact refusal with its
path, for tables of documents covering every number rule, encoding, preference list, rotation
literal, leaf kind, action declaration, tree shape, the strict gates, and documents a hostile
peer could hand over."""

import json

import pytest

import adapter_doc_reference as ref
import tovrel._tovrel as m

A = '{"components":[]}'


def M(inp, out=A):
    return '{"input":%s,"output":%s}' % (inp, out)


def E(obs, act=A):
    return '{"observation":%s,"action":%s}' % (obs, act)


def image(extra):
    return M('{"type":"image","role":"r"%s}' % extra)


def state(components, extra=""):
    return M('{"type":"state","components":%s%s}' % (components, extra))


def post_rotate(literal, encoding='"rot6d"'):
    return state('[{"role":"a","encoding":%s,"post_rotate":%s}]' % (encoding, literal))


def ours(side, text, allow_custom, policy, frames):
    try:
        return "ok", m.adapters_spec_normalize(side, text, allow_custom, policy, frames)
    except ValueError as e:
        return "error", str(e)


def mismatch(side, text, allow_custom=True, policy="passthrough", frames=False):
    """None when the extension and the reference agree on the document, else a description."""
    want = ref.normalize(side, text, allow_custom, policy, frames)
    got = ours(side, text, allow_custom, policy, frames)
    if want[0] != got[0]:
        return f"{text}\n  want {want}\n  got  {got}"
    if want[0] == "ok":
        # Floats in the canonical text: the value and its kind are fixed, not the digits' form.
        if want[1] != got[1] and ref.canonical_value(want[1]) != ref.canonical_value(got[1]):
            return f"{text}\n  want {want[1]}\n  got  {got[1]}"
        # The canonical text reads back to itself.
        if ours(side, got[1], allow_custom, policy, frames) != got:
            return f"{text}\n  not a fixed point: {got[1]}"
        return None
    w = want[1]
    ok = w == got[1] if isinstance(w, str) else w.matches(got[1])
    return None if ok else f"{text}\n  want {w!r}\n  got  {got[1]!r}"


def check_all(cases, **kw):
    bad = [r for side, text in cases if (r := mismatch(side, text, **kw))]
    assert not bad, "\n".join(bad)


# ---------------------------------------------------------------- numbers

COUNTS = [
    "0",
    "16777216",
    "16777217",
    "-1",
    "3.0",
    "2.5",
    '"3"',
    "-0",
    "-0.0",
    "18446744073709551615",
    "18446744073709551616",
    "-9223372036854775809",
    "1e2",
    "true",
    "null",
    "[]",
    "{}",
]
RANGES = [
    "[]",
    "[1]",
    "[1,2,3]",
    "[1,2,null]",
    '["a",1]',
    '[1,"x",3]',
    "[2,1]",
    "[1,1]",
    "[-0.5,1e3]",
    "3",
    "[-0.0,0]",
    "[0,-0.0]",
    "[1e308,1.7976931348623157e308]",
    "[18446744073709551615,18446744073709551616]",
    "[5e-324,0]",
    "[0.1,0.3]",
    "[9007199254740993,9007199254740992]",
    "[-9223372036854775808,-9223372036854775809]",
]
PAIRS = [
    "64",
    "[480,640]",
    "[0,640]",
    "[480,5000]",
    "5000",
    "20000000",
    "[64]",
    "[]",
    "[1,2,-3]",
    "2.5",
    '"a"',
    "null",
    "[1.0,2]",
    "true",
    "[4096,4096]",
    '[4097,"a"]',
    "[1,2,3]",
    "[1.5,2]",
    "[2,1.5]",
    "[-1,5000]",
    "[5000,0]",
    "[0,0]",
]
OFFSETS = [
    "[-2147483648,0]",
    "[-2147483649]",
    "[2147483648]",
    "[-1.0]",
    "[9223372036854775808]",
    '[1,"a"]',
    "null",
    "5",
    "[]",
    "[-3,-2,-1,0]",
    "[1.5,9999999999]",
    "[9999999999,1.5]",
    "[2147483647,-2147483648]",
]
RESHAPES = [
    "[-1,4,-1]",
    "[-1,-1,-2]",
    "[-2,-1,-1]",
    "[]",
    "[0,3]",
    "[9223372036854775807]",
    "[-9223372036854775808]",
    "[1.5]",
    "[9223372036854775808,-5]",
    "null",
    '"a"',
    "[-1,1.5]",
    "[-2,1.5]",
    "[-1,-2]",
]


def test_numbers_counts_ranges_and_sizes():
    cases = []
    for x in COUNTS:
        cases += [
            ("model", image(',"height":%s' % x)),
            ("model", image(',"lead_dims":%s' % x)),
            ("model", M("{}", '{"components":[{"dim":%s}]}' % x)),
            ("env", E('{"type":"split","fields":[{"role":"a","dim":%s}]}' % x)),
            ("model", state('["a"]', ',"pad_to":%s' % x)),
            ("model", state('[{"role":"a","index":%s}]' % x)),
        ]
    for x in RANGES:
        cases += [
            ("model", image(',"normalize":%s' % x)),
            ("env", E('{"type":"state","role":"r","range":%s}' % x)),
            ("model", M("{}", '{"components":[],"clip":%s}' % x)),
            ("env", E("{}", '{"components":[{"role":"a","dim":1,"range":%s}]}' % x)),
            ("model", state('[{"role":"a","range":%s}]' % x)),
        ]
    cases += [("model", image(',"render":%s' % x)) for x in PAIRS]
    cases += [("model", image(',"offsets":%s' % x)) for x in OFFSETS]
    cases += [("model", state('["a"]', ',"reshape":%s' % x)) for x in RESHAPES]
    for x in ["1", "0", "1.5", "null", "0.5", "-0.0", "5e-324", "1.0000000000000002", '"a"', "true"]:
        cases += [("model", image(',"crop":%s' % x)), ("model", image(',"crop_area":%s' % x))]
    for x in ["1", "64", "65", "0", "2.0", "null", "-1", '"2"']:
        cases.append(("model", image(',"stack":%s' % x)))
    for x in ["100", "1", "0", "101", "null", "1.0", "256", "16777217"]:
        cases.append(("model", image(',"jpeg_quality":%s' % x)))
    for x in [
        "255",
        "0",
        "256",
        "-1",
        "null",
        "1.0",
        '"1"',
        "true",
        "18446744073709551616",
        "18446744073709551615",
        "-9223372036854775808",
        "[1]",
    ]:
        cases.append(("model", image(',"fill":%s' % x)))
    # Numbers that a Number reader widens, and the sign of zero that the writer keeps.
    for x in ["1", "-0.0", "18446744073709551615", "1e300", "5e-324", "0.1", "123456789.123456789", "-1e-7"]:
        cases += [
            ("model", M("{}", '{"components":[{"role":"a","dim":1,"scale":%s,"threshold":%s}]}' % (x, x))),
            ("model", state('[{"role":"a","scale":%s,"offset":%s}]' % (x, x))),
            ("model", state('[{"dim":1,"fill":%s},"a"]' % x)),
        ]
    check_all(cases)


# ---------------------------------------------------------------- encodings and literals


def test_encodings_preference_lists_and_custom_encodings():
    cases = []
    for x in [
        '"quat_xyzw"',
        '"QUAT_XYZW"',
        '" quat_xyzw"',
        '""',
        '["rot6d","quat_wxyz","rot6d"]',
        '["rot6d"]',
        "[]",
        "[5]",
        '["a",5]',
        '[" quat_xyzw","quat_wxyz","my_quat"]',
        "5",
        "true",
        "null",
        '{"base":"quat_xyzw","to_base":"f"}',
        '{"base":"quat_xyzw"}',
        '{"name":"m","from_base":"f"}',
        '{"base":"quat_xyzw","from_base":"f","extra":1}',
        '{"base":"quat_xyzw","from_base":"f","x-note":1}',
        '{"base":"quat_xyzw","from_base":"f","name":"custom"}',
        '{"base":"quat_xyzw","from_base":"f","name":"Custom"}',
        '{"base":"quat_xyzw","from_base":null,"to_base":null,"name":"q\\"\\n\\u0001"}',
        '{"base":"nope","to_base":"f"}',
        '{"base":5,"to_base":"f"}',
        '{"base":"rot6d","to_base":5}',
        '{"base":"rot6d","name":null,"to_base":"t"}',
        '{"base":"rot6d","to_base":"a","to_base":"b"}',
        '{"to_base":"t","base":"euler_xyz","name":"n","from_base":"f"}',
        "{}",
    ]:
        cases += [
            ("model", state('[{"role":"a","encoding":%s}]' % x)),
            ("model", M("{}", '{"components":[{"role":"a","dim":3,"encoding":%s}]}' % x)),
            ("env", E('{"type":"state","role":"r","encoding":%s}' % x)),
            ("env", E('{"type":"split","fields":[{"role":"a","dim":3,"encoding":%s}]}' % x)),
        ]
    for x in ['["pad","letterbox"]', '"crop"', "[]", "[5]", "{}", "null", '["pad","pad","crop"]', '""', '["Stretch"]']:
        cases.append(("model", image(',"fit":%s' % x)))
    for x in ['"hwc"', '"chw"', '"CHW"', "null", "5", '"hwc "']:
        cases += [("model", image(',"layout":%s' % x)), ("env", E('{"type":"image","role":"r","layout":%s}' % x))]
    check_all(cases)


LITERALS = [
    '{"encoding":"quat_xyzw","value":[0,0,0,1]}',
    '{"encoding":"quat_xyzw","value":[0,0,1]}',
    '{"encoding":"quat_xyzw","value":[0,0,0,2]}',
    '{"encoding":"quat_xyzw","value":[0,0,0,0]}',
    '{"encoding":"quat_wxyz","value":[1e-46,0,0,0]}',
    '{"encoding":"rot6d","value":[1,0,0,0,1,0]}',
    '{"encoding":"rot6d","value":[2,0,0,0,1,0]}',
    '{"encoding":"rot6d","value":[1.00001,0,0,0,1,0]}',
    '{"encoding":"rot6d","value":[1.001,0,0,0,1,0]}',
    '{"encoding":"rot6d","value":[1,0,0,0,-1,0]}',
    '{"encoding":"rot6d","value":[0,1,0,1,0,0]}',
    '{"encoding":"rot6d","value":[1,0,0,0,0,1]}',
    '{"encoding":"rot6d","value":[0.6,0.8,0,-0.8,0.6,0]}',
    '{"encoding":"rot6d_rowmajor","value":[0,1,1,0,0,0]}',
    '{"encoding":"rot6d_rowmajor","value":[1,0,0,1,0,0]}',
    '{"encoding":"rot6d","value":[1e-5,0,0,0,1e16,0]}',
    '{"encoding":"axis_angle","value":[0,0,0]}',
    '{"encoding":"euler_xyz","value":[1,2,3]}',
    '{"encoding":"euler_xyz","value":[5e-324,-0.0,1e16]}',
    '["euler_xyz",[0,0,0]]',
    '["euler_xyz"]',
    '["euler_xyz",[0,0,0],1]',
    "[]",
    '{"encoding":"euler_xyz","value":[0,0,0],"frame":"x"}',
    '{"value":[0,0,0]}',
    '{"encoding":"euler_xyz"}',
    "5",
    '{"encoding":"euler_xyz","value":[0,"a",0]}',
    '{"encoding":"euler_xyz","value":5}',
    '{"encoding":"Euler_xyz","value":[0,0,0]}',
    '{"value":[0,0,0,1],"encoding":"quat_wxyz","value":[1,0,0,0]}',
    # Values beyond the 32-bit range: a quaternion that overflows normalises to the identity;
    # angles and vectors whose matrix turns NaN are no rotation.
    '{"encoding":"quat_xyzw","value":[1e20,0,0,1]}',
    '{"encoding":"quat_xyzw","value":[3e38,3e38,0,0]}',
    '{"encoding":"euler_xyz","value":[1e38,0,0]}',
    '{"encoding":"euler_xyz","value":[1e300,0,0]}',
    '{"encoding":"axis_angle","value":[1e38,1e38,0]}',
    '{"encoding":"axis_angle","value":[1e300,0,0]}',
    '{"encoding":"rot6d","value":[1e300,0,0,0,1,0]}',
]


def test_rotation_literals():
    cases = [("model", post_rotate(x)) for x in LITERALS]
    cases += [
        ("model", state('[{"role":"a","post_rotate":{"encoding":"quat_xyzw","value":[0,0,0,1]}}]')),
        ("model", post_rotate(LITERALS[0], '["rot6d","quat_xyzw"]')),
        ("model", post_rotate(LITERALS[0], '{"base":"rot6d","to_base":"t"}')),
        ("model", post_rotate(LITERALS[6], '{"base":"rot6d","to_base":"t"}')),
        ("model", post_rotate("null", '{"base":"rot6d","to_base":"t"}')),
    ]
    check_all(cases)


# ---------------------------------------------------------------- leaves


def test_model_image_text_and_custom_leaves():
    cases = []
    for x in ['"first"', '"black"', '"zero"', "null", "1"]:
        cases.append(("model", image(',"stack_pad":%s' % x)))
    for x in ["true", "false", "[0,1]", "[1,0]", "[0.5,0.5]", "null", '"a"', "1", "{}"]:
        cases.append(("model", image(',"normalize":%s' % x)))
    for k in ["dtype", "resample", "crop_mode", "channel_order", "role"]:
        cases += [("model", image(',"%s":%s' % (k, x))) for x in ['"float64"', "null", "5", '""', '"zoom"', '"bgr"']]
    for k in ["upside_down", "allow_upscale", "optional"]:
        cases += [("model", image(',"%s":%s' % (k, x))) for x in ["true", "false", "null", "1", '"true"']]
    cases += [
        ("model", image(',"x-origin":1,"colour":{"b":1,"a":[1.0,1e2,-0]}')),
        (
            "model",
            image(
                ',"height":3,"width":4,"channels":3,"stack":2,"offsets":[-1,0],"render":224,"fit":["crop","pad"]'
                ',"crop":0.5,"crop_area":0.25,"jpeg_quality":90,"fill":7,"allow_upscale":true,"optional":true'
                ',"normalize":[-1,1],"lead_dims":2,"upside_down":true,"crop_mode":"slice","channel_order":"bgr"'
                ',"stack_pad":"black","resample":"area","dtype":"float32","layout":"chw"'
            ),
        ),
        ("model", M('{"type":"image","stack":70}')),
        ("model", M('{"type":"image","crop":2,"stack":0}')),
        ("model", M('{"type":"image","stack":0}')),
        ("model", M('{"type":"image","role":"r","stack":70,"role":5}')),
    ]
    for leaf in [
        '{"type":"text","role":"text/instruction"}',
        '{"type":"text","role":"a","container":"list","fill":"f"}',
        '{"type":"text","role":"a","fill":null}',
        '{"type":"text","role":"a","container":"array"}',
        '{"type":"text","fill":"x"}',
        '{"type":"text","container":"lst"}',
        '{"type":"text","role":"a","container":null}',
        '{"type":"text","role":"a","fill":5}',
        '{"type":"text","role":"a","lang":"en"}',
        '{"type":"text","role":null}',
        '{"type":"custom"}',
        '{"type":"custom","transform":5}',
        '{"type":"custom","transform":"a.b:c","x-doc":1}',
        '{"type":"custom","transform":""}',
        '{"type":"custom","transform":null}',
    ]:
        cases.append(("model", M(leaf)))
    check_all(cases)


def test_model_state_leaf():
    cases = []
    for comps, extra in [
        ('["proprio/joint_pos"]', ""),
        ('[{"role":"a"}]', ""),
        ('[{"role":"a","dim":3}]', ""),
        ('[{"role":"a","x-unit":"m"}]', ""),
        ("[]", ""),
        ('[{"dim":3,"fill":1}]', ""),
        ('[{"dim":3,"fill":1},"a"]', ""),
        ('[{"fill":1},"a"]', ""),
        ('[{"dim":2,"scale":2},"a"]', ""),
        ('[{"dim":2,"optional":true},"a"]', ""),
        ('[{"dim":2,"optional":false},"a"]', ""),
        ('[{"dim":2,"frame":null,"range":null},"a"]', ""),
        ('[{"role":"a","dim":2,"index":0}]', ""),
        ('[{"dim":2,"index":0}]', ""),
        ('[{"role":"a","fill":1}]', ""),
        ('[{"role":"a","fill":1,"optional":true}]', ""),
        ('[{"role":"a","fill":0}]', ""),
        ('[{"role":"a","fill":-0.0}]', ""),
        ('[{"role":"a","fill":null}]', ""),
        ('[{"role":"a","optional":null}]', ""),
        ('[{"role":null,"dim":1},"b"]', ""),
        ('["a"]', ',"container":"tensor"'),
        ('["a"]', ',"container":"list"'),
        ('["a"]', ',"container":"array"'),
        ('["a"]', ',"container":null'),
        ('["a"]', ',"container":5'),
        ('["a"]', ',"container":{"array":null}'),
        ('["a"]', ',"dtype":"nonsense"'),
        ('["a"]', ',"dtype":null'),
        ('["a"]', ',"pad_to":1.5'),
        ('["a"]', ',"pad_to":null,"reshape":null'),
        ('["a","a"]', ""),
        ("[5]", ""),
        ("[null]", ""),
        ("[[]]", ""),
        ('[{"role":"a","dim":"x"}, 5]', ',"pad_to":-1'),
        ('[{"role":"a","scale":"x","dim":-1}]', ""),
        ('"a"', ""),
        ("null", ""),
        ("{}", ""),
        ('[{"role":"q\\"\\\\\\n\\u0001","dim":1,"index":2}]', ""),
        ('[{"role":"é","fill":2}]', ""),
        (
            '[{"role":"a","frame":"world","encoding":"rot6d","dim":6,"range":[0,1],"scale":2,"offset":-1,"optional":true'
            ',"fill":0.5,"x-b":1,"x-a":2}]',
            ',"pad_to":9,"reshape":[3,-1],"container":"list","dtype":"float64","x-z":[]',
        ),
    ]:
        cases.append(("model", state(comps, extra)))
    cases.append(("model", M('{"type":"state","dtype":"float32"}')))
    check_all(cases)


def test_action_declarations_of_both_documents():
    cases = []
    for c in [
        '{"components":[]}',
        '{"components":[{"dim":3}]}',
        '{"components":[{"role":"gripper","dim":1,"binary":true,"threshold":0.5}]}',
        '{"components":[{"role":"gripper","dim":1,"fill":0.5}]}',
        '{"components":[{"role":"gripper","dim":1,"fill":0.5,"optional":true}]}',
        '{"components":[{"role":"gripper","dim":1,"fill":-0.0}]}',
        '{"components":[{"dim":2,"fill":1.5}]}',
        '{"components":[{"dim":2,"binary":true}]}',
        '{"components":[{"dim":2,"optional":true}]}',
        '{"components":[{"dim":2,"binary":false,"invert":false,"clip":false,"optional":false}]}',
        '{"components":[{"dim":2,"x-note":1}]}',
        '{"components":[{"role":"gripper","dim":1},{"role":"gripper","dim":1}]}',
        '{"components":[{"dim":1},{"dim":1}]}',
        '{"components":[{"role":"a","dim":1,"fill":2},{"role":"a","dim":1}]}',
        '{"components":[{"role":"a"}]}',
        '{"components":[{"dim":-1}]}',
        '{"components":[{"dim":0}]}',
        '{"components":[{"binary":"x","dim":-1}]}',
        '{"components":[{"dim":-1,"binary":"x"}]}',
        '{"components":[{"role":"a","dim":1,"role":"b"}]}',
        '{"components":[{"role":"a","dim":1,"gain":1,"gain":2}]}',
        '{"components":[{"role":"a","dim":1,"fill":null}]}',
        '{"components":[{"role":"a","dim":1,"binary":1}]}',
        '{"components":[{"role":null,"dim":1}]}',
        '{"components":[{"role":"","dim":1}]}',
        '{"components":[],"clip":null}',
        '{"components":[],"clips":1}',
        '{"clip":null}',
        '[[{"dim":1}],[0,1]]',
        '[[{"dim":1}]]',
        "[]",
        "[[],null,1]",
        "[5]",
        "5",
        "null",
        '{"components":5}',
        '{"components":[5]}',
        '{"components":[],"components":[]}',
        '{"components":[],"clip":null,"clip":[0,1]}',
        '{"components":[{"role":"a","dim":1,"colour":1,"x-a":{"b":1,"a":2,"b":3}}]}',
        '{"components":[{"role":"","dim":1,"scale":-0.0,"invert":true,"threshold":0,"clip":true,"frame":"f","reference":"r"}]}',
        '{"components":[{"reference":"r","frame":"f","optional":true,"fill":3,"clip":true,"threshold":1,"invert":true'
        ',"scale":2,"binary":true,"range":[-1,1],"encoding":"rot6d","dim":6,"role":"z","x-a":1}]}',
        '{"components":[{"role":"a","dim":1,"fill":1e400}]}',
        '{"components":[{"role":"a","dim":1,"frame":5}]}',
    ]:
        cases += [("model", M("{}", c)), ("env", E("{}", c))]
    check_all(cases)


def test_environment_tags():
    cases = []
    for leaf in [
        '{"type":"image","role":"image/primary"}',
        '{"type":"image","role":"r","upside_down":true,"layout":"chw"}',
        '{"type":"state","role":"r"}',
        '{"type":"state","role":"r","encoding":{"base":"rot6d"}}',
        '{"type":"image","role":"r","x-note":1,"colour":2}',
        '{"type":"split","fields":[{"role":"a","dim":1}],"x-note":1}',
        '{"type":"split","fields":[]}',
        '{"type":"split","fields":[{"dim":0,"range":[0,1]}]}',
        '{"type":"split","fields":[{"dim":3,"range":[0,1]}]}',
        '{"type":"split","fields":[{"role":null,"dim":3}]}',
        '{"type":"split","fields":[{"role":"a","dim":1},{"dim":2},{"dim":2},{"role":"a","dim":1}]}',
        '{"type":"split","fields":[{"role":"a","dim":1,"frame":"w","encoding":["rot6d"],"range":[0,1],"z":1}]}',
        '{"type":"lidar","role":"x/lidar","rate":10}',
        '{"type":"lidar","role":7}',
        '{"a":{"type":"Image"}}',
        '{"type":""}',
        '{"cams":{"front":{"type":"image"}}}',
        '[{"type":"image"}]',
        '{"type":7}',
        '{"type":{"a":1}}',
        "5",
        '{"type":"split"}',
        '{"type":"split","a":1,"fields":5}',
        '{"type":"split","fields":[5]}',
        '{"type":"split","fields":[{"role":"a"}]}',
        '{"type":"split","fields":[{"role":"a","dim":null}]}',
        '{"type":"split","fields":null}',
        '{"type":"split","fields":[{"role":"a","dim":1,"encoding":{"base":"rot6d"}}]}',
        '{"type":"state","role":"r","frame":5}',
        '{"type":"state","role":"r","frame":null,"range":null,"encoding":null}',
        '{"type":"state","role":null}',
        '{"type":"image","role":"r","upside_down":null}',
        '{"type":"text","role":"r","a":1}',
        '{"type":"text"}',
        '{"type":"text","role":5}',
        '{"type":"state","role":"r","encoding":["rot6d","quat_wxyz","rot6d"]}',
    ]:
        cases.append(("env", E(leaf)))
    cases += [
        ("env", '{"observations":{}}'),
        ("env", '{"observation":{},"observation":{},"action":%s}' % A),
        ("env", "[{},%s]" % A),
        ("env", "[{}]"),
        ("env", "[]"),
        ("env", '{"action":%s}' % A),
        ("env", '{"observation":{}}'),
        ("env", "[{},%s,1]" % A),
    ]
    check_all(cases)


# ---------------------------------------------------------------- documents and trees


def nested(depth, leaf='{"type":"text","role":"r"}'):
    return "[" * depth + leaf + "]" * depth


def test_documents_trees_paths_and_texts():
    cases = [
        ("model", '{"input":{},"output":%s}' % A),
        ("model", '{"input":[],"output":%s}' % A),
        ("model", M('{"type":"image","role":"image/primary"}')),
        ("model", M('{"cam":{"type":7}}')),
        ("model", M('{"a":{"type":null}}')),
        ("model", M('{"a":{"b":{"type":{"type":"image"}}}}')),
        ("model", M('{"depth":{"type":"depth","role":"x"}}')),
        ("model", M('{"a":{"type":""}}')),
        ("model", M('{"a":{"type":"Image","role":"r"}}')),
        ("model", M('[{"type":"image","role":"r"},5]')),
        ("model", M('{"a":{"type":"image","role":"r","stack":0}}')),
        ("model", M('[[{"a":[{"type":"image","role":"r","stack":0}]}]]')),
        ("model", M('[[{"type":"image","role":"r"},{"type":"image","role":"r","stack":0}]]')),
        ("model", M('{"b":{"type":"text","role":"b"},"a":{"type":"text","role":"a","role":"z"}}')),
        ("model", M('{"a":{"type":"text","role":"a"},"a":5}')),
        ("model", M('{"a":5,"a":{"type":"text","role":"a"}}')),
        ("model", M('{"type":"text","role":"a","type":5}')),
        ("model", M('{"type":5,"type":"text","role":"a"}')),
        ("model", '{"inputs":1}'),
        ("model", '{"input":{}}'),
        ("model", '{"output":%s}' % A),
        ("model", "[{}, %s]" % A),
        ("model", "[{}]"),
        ("model", "[]"),
        ("model", "[5]"),
        ("model", "[{},%s,1]" % A),
        ("model", "5"),
        ("model", '"x"'),
        ("model", "null"),
        ("model", "{}"),
        ("model", '{"input":{},"input":{},"output":%s}' % A),
        ("model", '{"input":{},"output":%s,"output":5}' % A),
        ("model", '{"input":5,"inputs":1}'),
        ("model", '{"output":%s,"input":{"a":5}}' % A),
        ("model", '{"input":{"a":5},"output":5}'),
        ("model", ""),
        ("model", " "),
        ("model", '{"input":{},"output":%s} x' % A),
        ("model", '{"input":{},"output":%s} \n\t\r' % A),
        ("model", '\n{"input":{},"output":%s}' % A),
        ("model", M('{"a\\u0000b":{"type":"text","role":"\\u0000\\u001f\\u007f\\"\\\\\\n"}}')),
        ("model", M('{"é":{"type":"text","role":"日本","x-😀":"\\ud83d\\ude00"}}')),
        ("model", M('{"type":"text","role":"a","x":{"b":1,"a":2,"b":3}}')),
        (
            "model",
            M(
                '{"u":{"type":"lidar","z":{"b":1,"a":[1e2,-0,0.0,-0.0,18446744073709551615,18446744073709551616,'
                "-9223372036854775808,-9223372036854775809,1E+2,1e-7,0.1]}}}"
            ),
        ),
        ("model", M('[{"b":[1]}]')),
        ("model", M("[[1]]")),
        ("model", M('{"type":"text","role":"a","x":1e400}')),
        ("model", M('{"type":"text","role":"a\\ud800"}')),
        ("model", M('{"type":"text","role":"a\\udc00b"}')),
        ("model", M('{"type":"text","role":"a\\x"}')),
        ("model", M('{"type":"text","role":"a\tb"}')),
        ("model", M('{"type":"text","role":01}')),
        ("model", M('{"type":"text","role":"a",}')),
        # Key order is the byte order of the UTF-8 text, for the writer and for the walks.
        (
            "model",
            M('{"z":{"type":"text","role":"a","k":1},"é":{"type":"text","role":"a","k":1},"\u007f":{},"A":[],"":{}}'),
        ),
        ("model", M('{"type":"text","role":"a","é":1,"😀":3,"\uffff":4,"z":2}')),
        ("model", M('{"type":"text","role":"a","é":1,"😀":3,"\uffff":4,"x-z":2}')),
        ("model", state('[{"role":"a","type":"x"}]')),
        # Texts that look like the position suffix or a path separator.
        ("model", '{"x at line 1 column 2":1}'),
        ("model", '{"a: b":1}'),
        ("model", image(',"layout":"x at line 9 column 9"')),
        # Only blanks, tabs, carriage returns and line feeds may surround the document.
        ("model", M("{}") + "\x0c"),
        ("model", "\ufeff" + M("{}")),
        ("model", M("{}") + "\u00a0"),
        ("model", M("{}") + "\x0b"),
        # Names that reach messages whole: a NUL and non-ASCII inside unknown names and keys.
        ("model", '{"in\\u0000puts":1}'),
        ("model", image(',"layout":"a\\u0000b"')),
        ("model", state('["a"]', ',"container":"\\u0000"')),
        ("env", E('{"type":"image","role":"r","layout":"é\\u0000"}')),
        ("env", '{"observation":{},"action":{"components":[],"c\\u0000lip":1}}'),
        # The nesting limit: 127 arrays and objects deep is read, 128 is not, wherever the
        # depth is reached (top-level tuples, inside a dict, a kept value, an action).
        ("model", M(nested(125))),
        ("model", M(nested(126))),
        ("model", M(nested(127))),
        ("model", M('{"a":%s}' % nested(124))),
        ("model", M('{"a":%s}' % nested(125))),
        ("model", M('{"type":"text","role":"r","x-a":%s}' % nested(125, "1"))),
        ("model", M('{"type":"text","role":"r","x-a":%s}' % nested(126, "1"))),
        ("model", M("{}", '{"components":[{"dim":1,"x-a":%s}]}' % nested(123, "1"))),
        ("model", M("{}", '{"components":[{"dim":1,"x-a":%s}]}' % nested(124, "1"))),
        ("model", nested(130)),
        ("env", "{" * 200),
    ]
    # Number tokens kept as they were read, and tokens that are no JSON number.
    for tok in [
        "-",
        "1.",
        ".5",
        "1e",
        "+1",
        "Infinity",
        "NaN",
        "-Infinity",
        "1e+",
        "0x10",
        "TRUE",
        "nul",
        '"\\u12"',
        '"\\U0041"',
        "1e-400",
        "-1e-400",
        "0e99999999999999999999",
        "1" + "0" * 400,
        "123456789012345678901234567890e-10",
        "9007199254740993",
        "-0e0",
        "1E5",
        "2.50",
    ]:
        cases.append(("model", M('{"type":"text","role":"r","x-v":%s}' % tok)))
    check_all(cases)


# ---------------------------------------------------------------- strict gates

GATE_DOCS = [
    ("env", E('{"wrist":{"type":"image","role":"image/wrist","x-note":1,"ext.vendor":2,"gain":3}}')),
    ("env", E('{"wrist":{"type":"image","role":"image/wrist","x-note":1,"ext.vendor":2}}')),
    ("env", E('{"w":{"type":"image","role":"image/wrist","x":1,"ext":2,"x-":3,"ext.":4}}')),
    ("env", E('{"w":{"type":"image","role":"image/wrist","beta":1,"alpha":2}}')),
    ("env", E('{"b":{"type":"text","role":"t","q":1},"a":{"type":"text","role":"t","q":1}}')),
    ("env", E('{"a":[{"type":"depth","bad":1}]}')),
    ("env", E('{"type":"depth","role":"image/primary"}')),
    ("model", M('{"arm":{"type":"state","q":1,"components":["a","b",{"role":"c","z":1}]}}')),
    ("model", M('{"arm":{"type":"state","components":["a","b",{"role":"c","z":1}]}}')),
    ("env", E("{}", '{"components":[{"role":"a","dim":1},{"dim":1},{"role":"b","dim":1},{"dim":1,"gain":1}]}')),
    ("model", M("{}", '{"components":[{"role":"a\\"","dim":1,"gain":1}]}')),
    ("env", E('{"s":{"type":"split","fields":[{"role":"a","dim":1},{"dim":1,"zz":1}]}}')),
    ("env", E('{"s":{"type":"split","fields":[{"role":"a","dim":1},{"role":"nope","dim":1}]}}')),
    ("model", M('{"a":{"type":"custom","transform":"t","k":1}}')),
    ("model", M('{"a":{"type":"depth","k":1}}')),
    ("model", M('{"a":{"type":"custom","transform":"q\\"\\n\\u0001"}}')),
    (
        "model",
        M(
            '[{"type":"text","role":"text/instruction"},{"b":{"type":"custom","transform":"t2"},'
            '"a":{"type":"custom","transform":"t1"}}]'
        ),
    ),
    (
        "env",
        E(
            '{"b":{"type":"state","role":"made"},"a":{"type":"state","role":"proprio/eef_pos"}}',
            '{"components":[{"role":"nope","dim":1}]}',
        ),
    ),
    ("env", E('[{"type":"state","role":"x/ok"},{"k":{"type":"state","role":"bad\\t"}}]')),
    ("model", M('{"s":{"type":"state","components":[{"dim":2},{"role":"proprio/eef_pos","dim":3}]}}')),
    (
        "env",
        E(
            '{"s":{"type":"split","fields":[{"dim":2},{"role":"proprio/eef_pos","dim":3},'
            '{"role":"proprio/eef_rot","dim":4,"frame":"w"}]}}'
        ),
    ),
    ("model", M('{"a.b":{"c":[{"type":"image","role":"q\\"r"}]}}')),
    ("env", E("{}")),
    ("model", M("[]")),
]
for _role in ["x/lidar", "x/", "x", "X/lidar", "proprio/eef_pos", "made/up", "", "image/primary ", "Image/primary"]:
    _r = json.dumps(_role)
    GATE_DOCS += [
        ("env", E('{"s":{"type":"state","role":%s}}' % _r)),
        ("env", E('{"s":{"type":"state","role":%s,"frame":"camera"}}' % _r)),
        ("model", M('{"s":{"type":"state","components":[{"role":%s}]}}' % _r)),
        ("model", M('{"s":{"type":"state","components":[{"role":%s,"frame":"w"}]}}' % _r)),
        ("model", M('{"s":{"type":"image","role":%s}}' % _r)),
        ("env", E('{"s":{"type":"text","role":%s}}' % _r)),
        ("env", E('{"s":{"type":"lidar","role":%s}}' % _r)),
        ("model", M('{"s":{"type":"custom","transform":%s}}' % _r)),
    ]
for _role in ["action/delta_eef_pos", "action/eef_pos", "action/gripper", "x/a", "made", "proprio/eef_rot"]:
    for _extra in ["", ',"frame":"f"', ',"reference":"r"', ',"frame":"f","reference":"r"']:
        _c = '{"components":[{"dim":1},{"role":"%s","dim":3%s}]}' % (_role, _extra)
        GATE_DOCS += [("env", E("{}", _c)), ("model", M("{}", _c))]


# Every registered role, in each place a role is gated: what it needs (a frame, a reference).
for _role in ref.ROLES:
    _r = json.dumps(_role)
    GATE_DOCS += [
        ("env", E('{"s":{"type":"state","role":%s}}' % _r)),
        ("env", E('{"s":{"type":"split","fields":[{"role":%s,"dim":3}]}}' % _r)),
        ("model", M('{"s":{"type":"state","components":[{"role":%s,"dim":3}]}}' % _r)),
        ("env", E("{}", '{"components":[{"role":%s,"dim":3}]}' % _r)),
        ("model", M("{}", '{"components":[{"role":%s,"dim":3,"frame":"f"}]}' % _r)),
        ("model", M("{}", '{"components":[{"role":%s,"dim":3,"reference":"r"}]}' % _r)),
    ]


@pytest.mark.parametrize("policy", ["passthrough", "strict", "forbid"])
@pytest.mark.parametrize("require_frames", [False, True])
def test_strict_gates_and_the_publish_boundary(policy, require_frames):
    for allow_custom in (True, False):
        check_all(GATE_DOCS, allow_custom=allow_custom, policy=policy, frames=require_frames)


# ---------------------------------------------------------------- hostile documents


def test_documents_a_hostile_peer_could_send():
    """Metadata documents come from the other side of the wire: wide, long, deep and
    numerically pathological texts within the size limit are read or refused exactly like any
    other document."""
    n = 20000
    cases = [
        ("model", M("{%s}" % ",".join('"k%d":{}' % i for i in range(n)))),
        ("model", M("{%s}" % ",".join('"k":{"type":"text","role":"%d"}' % i for i in range(n)))),
        ("model", M('{"type":"text","role":"r",%s}' % ",".join('"x-%d":%d' % (i, i) for i in range(n)))),
        ("model", image(',"fit":[%s]' % ",".join('"f%d"' % i for i in range(n)))),
        ("model", image(',"fit":[%s]' % ",".join('"pad"' for _ in range(n)))),
        ("env", E('{"type":"state","role":"r","encoding":[%s]}' % ",".join('"e%d"' % i for i in range(n)))),
        ("env", E("{}", '{"components":[%s]}' % ",".join('{"role":"r%d","dim":1}' % i for i in range(n)))),
        ("env", E("{}", '{"components":[%s]}' % ",".join('{"role":"r%d","dim":1}' % (i % 1000) for i in range(n)))),
        ("env", E('{"type":"split","fields":[%s]}' % ",".join('{"role":"r%d","dim":1}' % i for i in range(n)))),
        ("model", state("[%s]" % ",".join('"r%d"' % i for i in range(n)))),
        ("model", state('["a"]', ',"reshape":[%s]' % ",".join(["1"] * n + ["-1", "-1"]))),
        ("model", image(',"offsets":[%s]' % ",".join(["0"] * n))),
        ("model", "[" * 1000000),
        ("env", "{" * 1000000),
        ("model", '{"input":' * 200000),
        ("model", M('{"type":"text","role":"r","x-a":1%s}' % ("0" * 300000))),
        ("model", M('{"type":"text","role":"r","x-a":0.%s1}' % ("0" * 300000))),
        ("model", M('{"type":"text","role":"r","x-a":1e%s}' % ("9" * 300000))),
        ("model", M('{"type":"text","role":"r","x-a":1e-%s}' % ("9" * 300000))),
        ("model", image(',"crop":0.%s' % ("9" * 300000))),
        ("model", image(',"height":%s' % ("9" * 300000))),
        ("model", M('{"type":"text","role":"%s"}' % ("\\u0001" * 100000))),
        ("model", M('{"type":"text","role":"%s"}' % ("é" * 500000))),
    ]
    check_all(cases)
