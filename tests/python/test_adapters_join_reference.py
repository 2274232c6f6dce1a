"""The join of env tags with real spaces and the advisories of resolution, checked against an
independent model (`adapter_join_reference`) over a table of spaces x tags x model specs."""

import json

import gymnasium.spaces as gs
import numpy as np
import pytest

import adapter_join_reference as ref
import tovrel._tovrel as m

INF = float("inf")


def box(shape, low=-1.0, high=1.0, dtype=np.float32):
    return gs.Box(low, high, shape, dtype)


def ebox(low, high):
    return gs.Box(np.array(low, np.float32), np.array(high, np.float32))


ACT3 = box((3,))
STATE = {"type": "state", "role": "proprio/joint_pos"}
JOINT3 = {"components": [{"role": "action/joint_pos", "dim": 3}]}


def tags(observation, action=JOINT3):
    return {"observation": observation, "action": action}


# (name, tags, observation space, action space)
JOIN_CASES = [
    ("dict_subset", tags({"s": STATE}), gs.Dict({"s": box((7,)), "extra": box((2,))}), ACT3),
    ("missing_key", tags({"cam": {"type": "image", "role": "image/primary"}}), gs.Dict({"s": box((3,))}), ACT3),
    ("nested_missing_key", tags({"a": {"b": STATE}}), gs.Dict({"a": gs.Dict({"c": box((2,))})}), ACT3),
    ("root_dict_on_box", tags({"s": STATE}), box((2, 3, 4)), ACT3),
    ("root_leaf", tags(STATE), box((4,)), ACT3),
    ("tuple_ok", tags([STATE, {"type": "text", "role": "text/instruction"}]), gs.Tuple((box((2,)), gs.Text(8))), ACT3),
    ("tuple_arity", tags([STATE]), gs.Tuple((box((2,)), box((2,)))), ACT3),
    ("tuple_on_dict", tags({"t": [STATE]}), gs.Dict({"t": gs.Dict({"x": box((1,))})}), ACT3),
    (
        "tuple_path_in_error",
        tags({"t": [STATE, {"type": "image", "role": "image/primary"}]}),
        gs.Dict({"t": gs.Tuple((box((2,)), box((4, 4))))}),
        ACT3,
    ),
    ("image_2d", tags({"cam": {"type": "image", "role": "image/primary"}}), gs.Dict({"cam": box((64, 64))}), ACT3),
    (
        "image_on_discrete",
        tags({"cam": {"type": "image", "role": "image/primary"}}),
        gs.Dict({"cam": gs.Discrete(3)}),
        ACT3,
    ),
    (
        "image_hwc_looks_chw",
        tags({"cam": {"type": "image", "role": "image/primary"}}),
        gs.Dict({"cam": box((3, 224, 224), 0, 255, np.uint8)}),
        ACT3,
    ),
    (
        "image_hwc_ok",
        tags({"cam": {"type": "image", "role": "image/primary"}}),
        gs.Dict({"cam": box((224, 224, 3), 0, 255, np.uint8)}),
        ACT3,
    ),
    (
        "image_chw_looks_hwc",
        tags({"cam": {"type": "image", "role": "x/cam", "layout": "chw"}}),
        gs.Dict({"cam": box((96, 96, 4), 0, 255, np.uint8)}),
        ACT3,
    ),
    (
        "image_five_both",
        tags({"cam": {"type": "image", "role": "image/primary"}}),
        gs.Dict({"cam": box((5, 8, 5), 0, 255, np.uint8)}),
        ACT3,
    ),
    ("state_on_text", tags({"s": STATE}), gs.Dict({"s": gs.Text(5)}), ACT3),
    ("state_on_dict", tags({"s": STATE}), gs.Dict({"s": gs.Dict({"x": box((1,))})}), ACT3),
    ("state_discrete", tags({"s": STATE}), gs.Dict({"s": gs.Discrete(4)}), ACT3),
    (
        "state_multibinary",
        tags({"s": {"type": "state", "role": "proprio/eef_pos"}}),
        gs.Dict({"s": gs.MultiBinary(3)}),
        ACT3,
    ),
    (
        "state_multidiscrete_law",
        tags({"s": {"type": "state", "role": "proprio/eef_pos"}}),
        gs.Dict({"s": gs.MultiDiscrete([2, 2])}),
        ACT3,
    ),
    (
        "state_discrete_law",
        tags({"s": {"type": "state", "role": "proprio/eef_pos"}}),
        gs.Dict({"s": gs.Discrete(5)}),
        ACT3,
    ),
    (
        "state_encoding_width",
        tags({"s": {"type": "state", "role": "proprio/eef_rot", "encoding": ["nope", "rot6d", "quat_xyzw"]}}),
        gs.Dict({"s": box((4,))}),
        ACT3,
    ),
    (
        "state_encoding_unrecognized_only",
        tags({"s": {"type": "state", "role": "proprio/eef_rot", "encoding": ["nope"]}}),
        gs.Dict({"s": box((4,))}),
        ACT3,
    ),
    (
        "state_range_within_tolerance",
        tags({"s": {"type": "state", "role": "proprio/gripper", "range": [0, 1]}}),
        gs.Dict({"s": gs.Box(0.0, 1.0000001, (2,), np.float64)}),
        ACT3,
    ),
    (
        "state_range_disagrees",
        tags({"s": {"type": "state", "role": "proprio/gripper", "range": [0, 1]}}),
        gs.Dict({"s": gs.Box(0.0, 2.0, (2,), np.float64)}),
        ACT3,
    ),
    (
        "state_range_tiny_bounds",
        tags({"s": {"type": "state", "role": "proprio/gripper", "range": [0, 1]}}),
        gs.Dict({"s": gs.Box(-0.00002, 1e17, (2,), np.float64)}),
        ACT3,
    ),
    (
        "state_range_elementwise",
        tags({"s": {"type": "state", "role": "proprio/gripper", "range": [0, 1]}}),
        gs.Dict({"s": ebox([0, -1], [1, 1])}),
        ACT3,
    ),
    (
        "state_range_unbounded_side",
        tags({"s": {"type": "state", "role": "proprio/gripper", "range": [0, 1]}}),
        gs.Dict({"s": gs.Box(np.array([0, 0], np.float32), np.array([INF, INF], np.float32))}),
        ACT3,
    ),
    (
        "split_ok",
        tags(
            {
                "s": {
                    "type": "split",
                    "fields": [
                        {"role": "proprio/eef_pos", "dim": 3},
                        {"dim": 2},
                        {"role": "proprio/eef_rot", "dim": 4, "encoding": "quat_wxyz"},
                    ],
                }
            }
        ),
        gs.Dict({"s": box((9,))}),
        ACT3,
    ),
    (
        "split_short",
        tags({"s": {"type": "split", "fields": [{"role": "proprio/gripper", "dim": 2}]}}),
        gs.Dict({"s": box((3,))}),
        ACT3,
    ),
    (
        "split_overflow",
        tags({"s": {"type": "split", "fields": [{"dim": 16777216}] * 255 + [{"role": "x/g", "dim": 16777216}]}}),
        gs.Dict({"s": box((3,))}),
        ACT3,
    ),
    (
        "split_field_encoding",
        tags(
            {
                "s": {
                    "type": "split",
                    "fields": [{"dim": 1}, {"role": "proprio/eef_rot", "dim": 3, "encoding": ["rot6d"]}],
                }
            }
        ),
        gs.Dict({"s": box((4,))}),
        ACT3,
    ),
    (
        "split_field_law",
        tags({"s": {"type": "split", "fields": [{"role": "proprio/eef_pos", "dim": 2}]}}),
        gs.Dict({"s": box((2,))}),
        ACT3,
    ),
    (
        "split_range_slice",
        tags(
            {
                "s": {
                    "type": "split",
                    "fields": [
                        {"role": "proprio/joint_pos", "dim": 2, "range": [-1, 1]},
                        {"role": "proprio/gripper", "dim": 1, "range": [0, 1]},
                    ],
                }
            }
        ),
        gs.Dict({"s": ebox([-1, -1, 0], [1, 1, 2])}),
        ACT3,
    ),
    (
        "split_takes_slice_bounds",
        tags({"s": {"type": "split", "fields": [{"role": "x/a", "dim": 2}, {"role": "x/b", "dim": 1}]}}),
        gs.Dict({"s": ebox([-1, -2, 0], [1, 1, 5])}),
        ACT3,
    ),
    ("text_on_box", tags({"t": {"type": "text", "role": "text/instruction"}}), gs.Dict({"t": box((3,))}), ACT3),
    (
        "unregistered_roles",
        tags({"s": {"type": "state", "role": "my/state"}, "t": {"type": "text", "role": ""}}),
        gs.Dict({"s": box((2,)), "t": gs.Text(4)}),
        ACT3,
    ),
    (
        "advisory_order",
        tags(
            {
                "a": {"type": "state", "role": "zz"},
                "b": {"type": "image", "role": "cam"},
                "c": {"type": "image", "role": "image/wrist"},
            },
            {"components": [{"role": "aa", "dim": 3}]},
        ),
        gs.Dict({"a": box((2,)), "b": box((3, 8, 8), 0, 255, np.uint8), "c": box((1, 6, 6), 0, 255, np.uint8)}),
        ACT3,
    ),
    ("action_discrete", tags({}), gs.Dict({}), gs.Discrete(3)),
    ("action_multibinary", tags({}), gs.Dict({}), gs.MultiBinary(3)),
    ("action_2d_box", tags({}, {"components": [{"role": "action/joint_pos", "dim": 6}]}), gs.Dict({}), box((2, 3))),
    ("action_width", tags({}), gs.Dict({}), box((4,))),
    ("action_overflow", tags({}, {"components": [{"dim": 16777216}] * 256}), gs.Dict({}), box((4,))),
    (
        "action_encoding_dim",
        tags({}, {"components": [{"role": "action/delta_eef_rot", "dim": 3, "encoding": "quat_wxyz"}]}),
        gs.Dict({}),
        ACT3,
    ),
    ("action_law", tags({}, {"components": [{"role": "action/eef_pos", "dim": 2}, {"dim": 1}]}), gs.Dict({}), ACT3),
    (
        "action_range",
        tags({}, {"components": [{"role": "action/gripper", "dim": 1, "range": [0, 1]}, {"role": "x/rest", "dim": 2}]}),
        gs.Dict({}),
        ebox([-1, 0, 0], [1, 1, 1]),
    ),
    ("action_opaque_unchecked", tags({}, {"components": [{"dim": 3}]}), gs.Dict({}), ACT3),
    (
        "action_unregistered_roles",
        tags({}, {"components": [{"role": "grip", "dim": 1}, {"dim": 1}, {"role": "x/ok", "dim": 1}]}),
        gs.Dict({}),
        ACT3,
    ),
    (
        "obs_error_before_action",
        tags({"s": {"type": "text", "role": "text/instruction"}}),
        gs.Dict({"s": box((1,))}),
        gs.Discrete(2),
    ),
    (
        "control_characters_in_path",
        tags({"a\x01b": {"n\nl\t\x7f\x85\x00": STATE}}),
        gs.Dict({"a\x01b": gs.Dict({"q": box((1,))})}),
        ACT3,
    ),
    (
        "quoted_key_path",
        tags({'we"ird\\key': {"a b": STATE}}),
        gs.Dict({'we"ird\\key': gs.Dict({"a b": gs.Text(3)})}),
        ACT3,
    ),
]


def predicted_join(doc, obs, act):
    try:
        return ref.join(doc, obs, act)[3], None
    except ref.Refused as r:
        return None, r.message


@pytest.mark.parametrize("name,doc,obs,act", JOIN_CASES, ids=[c[0] for c in JOIN_CASES])
def test_join_check_matches_the_reference(name, doc, obs, act):
    notes, error = predicted_join(doc, obs, act)
    try:
        got = m.adapters_join_check(json.dumps(doc), obs, act)
    except ValueError as e:
        assert error is not None, f"refused: {e}"
        assert str(e) == error
        return
    assert error is None, f"accepted, expected: {error}"
    assert [a.message for a in got] == notes
    assert {a.severity for a in got} <= {"info"}


# (name, tags, observation space, model input, expected error or None)
TEXT = {"type": "text", "role": "text/instruction"}
RESOLVE_CASES = [
    ("text_fill_without_env_text", tags({"s": STATE}), gs.Dict({"s": box((3,))}), dict(TEXT, fill="go")),
    ("text_without_fill", tags({"s": STATE}), gs.Dict({"s": box((3,))}), TEXT),
    ("text_from_env", tags({"t": TEXT}), gs.Dict({"t": gs.Text(8)}), TEXT),
    (
        "text_offers_named",
        tags({"t": {"type": "text", "role": "x/task"}, "u": {"type": "text", "role": "x/goal"}}),
        gs.Dict({"t": gs.Text(8), "u": gs.Text(8)}),
        {"q": [TEXT]},
    ),
    (
        "text_role_on_unknown_leaf",
        tags({"t": {"type": "speech", "role": "text/instruction"}}),
        gs.Dict({"t": gs.Text(8)}),
        dict(TEXT, fill="go"),
    ),
    (
        "unknown_leaves_dropped",
        tags({"a": {"type": "depth", "role": "x/d"}, "b": {"type": "lidar"}, "s": STATE}),
        gs.Dict({"a": box((2,)), "b": box((2,)), "s": box((3,))}),
        {"s": {"type": "state", "components": [{"role": "proprio/joint_pos"}]}},
    ),
    (
        "adhoc_roles",
        tags({"s": STATE}),
        gs.Dict({"s": box((3,))}),
        {
            "a": {"type": "text", "role": "my/task", "fill": ""},
            "b": {"type": "text", "role": "x/task", "fill": ""},
            "c": {"type": "text", "role": "A", "fill": ""},
            "d": {"type": "text", "role": "my/task", "fill": "z"},
        },
    ),
    (
        "duplicate_roles",
        tags(
            {
                "a": {"type": "text", "role": "x/t"},
                "b": {"type": "text", "role": "x/t"},
                "c": {"type": "split", "fields": [{"role": "x/s", "dim": 1}, {"role": "x/r", "dim": 1}]},
                "d": {"type": "state", "role": "x/s"},
                "e": {"type": "image", "role": "x/s"},
                "f": {"type": "image", "role": "x/t"},
            }
        ),
        gs.Dict(
            {
                "a": gs.Text(3),
                "b": gs.Text(3),
                "c": box((2,)),
                "d": box((2,)),
                "e": box((4, 4, 3), 0, 255, np.uint8),
                "f": box((4, 4, 3), 0, 255, np.uint8),
            }
        ),
        dict(TEXT, fill="go"),
    ),
    (
        "shared_role_across_kinds",
        tags(
            {
                "a": {"type": "text", "role": "x/t"},
                "e": {"type": "image", "role": "x/t"},
                "d": {"type": "state", "role": "x/t"},
            }
        ),
        gs.Dict({"a": gs.Text(3), "d": box((2,)), "e": box((4, 4, 3), 0, 255, np.uint8)}),
        {"type": "text", "role": "x/t"},
    ),
    (
        "state_ranges",
        tags(
            {"a": STATE, "b": {"type": "state", "role": "proprio/gripper"}},
            {"components": [{"role": "action/joint_pos", "dim": 2}, {"role": "action/gripper", "dim": 1}]},
        ),
        gs.Dict({"a": box((2,), -INF, INF), "b": box((1,), 0.0, 1.0)}),
        {
            "x": {
                "type": "state",
                "components": [
                    {"role": "proprio/joint_pos", "range": [-1, 1]},
                    {"role": "proprio/gripper", "range": [0, 1], "scale": 2},
                    {"role": "proprio/joint_pos", "range": [0, 1], "offset": 1},
                ],
            },
            "y": {
                "type": "state",
                "components": [
                    {"role": "proprio/gripper", "range": [-1, 1], "offset": -0.5},
                    {"role": "my/absent", "optional": True, "dim": 2},
                    {"role": "x/absent", "optional": True, "dim": 1},
                    {"dim": 1, "fill": 3},
                ],
            },
            "z": {"type": "state", "components": [{"role": "proprio/joint_pos", "scale": 2}]},
        },
        {
            "components": [
                {"role": "action/gripper", "dim": 1, "range": [-1, 1]},
                {"role": "action/joint_pos", "dim": 2},
            ]
        },
    ),
    (
        "action_ranges_and_fills",
        tags(
            {},
            {
                "components": [
                    {"role": "action/joint_pos", "dim": 1},
                    {"role": "action/gripper", "dim": 1, "range": [0, 1]},
                    {"role": "x/extra", "dim": 1, "optional": True, "fill": 0.5},
                ]
            },
        ),
        gs.Dict({}),
        {},
        {
            "components": [
                {"role": "action/gripper", "dim": 1, "range": [-1, 1]},
                {"role": "action/joint_pos", "dim": 1, "range": [-1, 1]},
                {"dim": 4},
            ]
        },
        gs.Box(np.array([-INF, 0, 0], np.float32), np.array([INF, 1, 1], np.float32)),
    ),
    (
        "action_role_missing",
        tags({}, {"components": [{"role": "action/gripper", "dim": 3}]}),
        gs.Dict({}),
        {},
        {"components": [{"role": "x/b", "dim": 1}, {"role": "x/a", "dim": 2}]},
    ),
    (
        "state_role_missing",
        tags({"b": {"type": "split", "fields": [{"role": "x/w", "dim": 1}, {"role": "x/v", "dim": 2}]}}),
        gs.Dict({"b": box((3,))}),
        {"type": "state", "components": [{"role": "proprio/gripper"}]},
    ),
    (
        "state_role_on_unknown_leaf",
        tags({"b": {"type": "force", "role": "proprio/gripper"}}),
        gs.Dict({"b": box((3,))}),
        {"type": "state", "components": [{"role": "proprio/gripper", "optional": True, "dim": 1}]},
    ),
    (
        "unknown_model_leaf_last",
        tags({"s": STATE}),
        gs.Dict({"s": box((3,))}),
        {"a": dict(TEXT, fill="go"), "z": {"type": "audio"}},
    ),
    (
        "unknown_model_leaf_after_failure",
        tags({"s": STATE}),
        gs.Dict({"s": box((3,))}),
        {"a": TEXT, "z": {"type": "audio"}},
    ),
]


RESOLVE_CASES = [(*c, JOINT3, ACT3)[:6] if len(c) == 4 else (*c, ACT3)[:6] for c in RESOLVE_CASES]


def model_spec(inp, out=JOINT3):
    return {"input": inp, "output": out}


@pytest.mark.parametrize("name,doc,obs,inp,out,act", RESOLVE_CASES, ids=[c[0] for c in RESOLVE_CASES])
def test_resolution_refusals_and_dropped_advisories_match_the_reference(name, doc, obs, inp, out, act):
    spec = model_spec(inp, out)
    try:
        (dropped, derived), error = ref.resolution_dropped(doc, obs, act, spec), None
    except ref.Refused as r:
        dropped, error = None, r.message
    try:
        plan = m.adapters_resolve(json.dumps(doc), obs, act, json.dumps(spec))
    except ValueError as e:
        assert error is not None, f"refused: {e}"
        assert str(e) == error
        return
    assert error is None, f"accepted, expected: {error}"
    _, _, _, notes = ref.join(doc, obs, act)
    texts = [a.message for a in plan.advisories()]
    # Dropped advisories first, then the join's (sorted), then what the finished plan implies.
    assert texts == dropped + sorted(notes, key=str.encode) + derived
