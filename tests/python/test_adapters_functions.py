"""The module's adapter functions and constants: refusal texts, document limits,
normalisation, joins, the describe envelope and the registration order."""

import json

import gymnasium.spaces as gs
import numpy as np
import pytest

import tovrel._tovrel as m

LIMIT = 4194304
EMPTY_TAGS = '{"observation":{},"action":{"components":[]}}'
CAM_TAGS = json.dumps(
    {
        "observation": {"cam": {"type": "image", "role": "image/primary"}},
        "action": {"components": [{"role": "action/gripper", "dim": 1}]},
    }
)
CAM_SPACE = gs.Dict({"cam": gs.Box(0, 255, (16, 16, 3), np.uint8)})
ACT_SPACE = gs.Box(-1, 1, (1,), np.float32)
CAM_SPEC = json.dumps(
    {
        "input": {
            "img": {"type": "image", "role": "image/primary", "height": 8, "width": 8}
        },
        "output": {"components": [{"role": "action/gripper", "dim": 1}]},
    }
)
CUSTOM_SPEC = '{"input":{"a":{"type":"custom","transform":"pkg.mod:fill"}},"output":{"components":[]}}'


def tags_with_state(role, **extra):
    leaf = {"type": "state", "role": role, **extra}
    return json.dumps({"observation": {"a": leaf}, "action": {"components": []}})


def padded(text, size):
    return text + " " * (size - len(text.encode()))


# ---------------------------------------------------------------- constants and order

TEXT_CONSTANTS = [
    ("ENV_METADATA_KEY", "tovrel.adapters.v1.env_tags"),
    ("ENV_BRANCH_METADATA_KEY", "tovrel.adapters.v1.env_branch"),
    ("MODEL_METADATA_KEY", "tovrel.adapters.v1.model_spec"),
    ("ENV_RESET_OPTIONS_KEY", "tovrel.env.v1.reset_options"),
    ("DESCRIBE_METADATA_KEY", "tovrel.describe.v1"),
    ("IMAGE_PRIMARY", "image/primary"),
    ("IMAGE_SECONDARY", "image/secondary"),
    ("INSTRUCTION", "text/instruction"),
    ("JOINT_POS", "proprio/joint_pos"),
    ("JOINT_VEL", "proprio/joint_vel"),
    ("ACTION_JOINT_POS", "action/joint_pos"),
    ("ACTION_JOINT_VEL", "action/joint_vel"),
    ("ACTION_JOINT_POS_2", "action/joint_pos_2"),
    ("IMAGE_WRIST", "image/wrist"),
    ("IMAGE_WRIST_2", "image/wrist_2"),
    ("EEF_POS", "proprio/eef_pos"),
    ("EEF_ROT", "proprio/eef_rot"),
    ("GRIPPER_POS", "proprio/gripper"),
    ("EEF_POS_2", "proprio/eef_pos_2"),
    ("EEF_ROT_2", "proprio/eef_rot_2"),
    ("GRIPPER_POS_2", "proprio/gripper_2"),
    ("ACTION_DELTA_POS", "action/delta_eef_pos"),
    ("ACTION_DELTA_ROT", "action/delta_eef_rot"),
    ("ACTION_GRIPPER", "action/gripper"),
    ("ACTION_DELTA_POS_2", "action/delta_eef_pos_2"),
    ("ACTION_DELTA_ROT_2", "action/delta_eef_rot_2"),
    ("ACTION_GRIPPER_2", "action/gripper_2"),
    ("ACTION_EEF_POS", "action/eef_pos"),
    ("ACTION_EEF_ROT", "action/eef_rot"),
    ("ACTION_EEF_POS_2", "action/eef_pos_2"),
    ("ACTION_EEF_ROT_2", "action/eef_rot_2"),
]
OTHER_CONSTANTS = [
    "ROTATION_DIMS",
    "IMAGE_LAYOUTS",
    "RESAMPLES",
    "CROP_MODES",
    "CHANNEL_ORDERS",
    "DESCRIBE_SCHEMA_VERSION",
]
ADAPTER_TAIL = [
    "Advisory",
    "AdapterPlan",
    "adapters_resolve",
    "adapters_join_check",
    "adapters_spec_normalize",
    "describe_envelope_normalize",
]


def test_constants_values_and_registration_order():
    for name, value in TEXT_CONSTANTS:
        assert getattr(m, name) == value and type(getattr(m, name)) is str, name
    assert list(m.ROTATION_DIMS.items()) == [
        ("axis_angle", 3),
        ("euler_xyz", 3),
        ("quat_wxyz", 4),
        ("quat_xyzw", 4),
        ("rot6d", 6),
        ("rot6d_rowmajor", 6),
    ]
    assert m.IMAGE_LAYOUTS == ["hwc", "chw"]
    assert m.RESAMPLES == [
        "bilinear",
        "bilinear_aa",
        "bicubic_aa",
        "lanczos3_aa",
        "area",
    ]
    assert m.CROP_MODES == ["zoom", "slice"]
    assert m.CHANNEL_ORDERS == ["rgb", "bgr"]
    assert m.DESCRIBE_SCHEMA_VERSION == 1 and type(m.DESCRIBE_SCHEMA_VERSION) is int
    names = [n for n, _ in TEXT_CONSTANTS] + OTHER_CONSTANTS + ADAPTER_TAIL
    start = m.__all__.index("ENV_METADATA_KEY")
    assert m.__all__[start:] == names
    assert m.__all__[start - 1] == "sandbox_reap_orphans"
    assert m.__all__[-1] == "describe_envelope_normalize"


def role_doc(role):
    if role.startswith("action/"):
        return json.dumps(
            {"observation": {}, "action": {"components": [{"role": role, "dim": 3}]}}
        )
    kind = role.split("/")[0]
    leaf = {"type": {"proprio": "state"}.get(kind, kind), "role": role}
    return json.dumps({"observation": {"a": leaf}, "action": {"components": []}})


def test_role_constants_are_registered_roles():
    for name, role in TEXT_CONSTANTS[5:]:
        try:
            m.adapters_spec_normalize("env", role_doc(role), False, "forbid")
        except (
            ValueError
        ) as e:  # a width law may refuse the made-up leaf; the role gate must not
            assert "unregistered role" not in str(e), name
    with pytest.raises(ValueError, match="unregistered role"):
        m.adapters_spec_normalize("env", role_doc("proprio/elbow"), False, "forbid")


def test_function_signatures_and_docstrings():
    expected = {
        "adapters_resolve": (
            "(env_tags_json, observation_space, action_space, model_spec_json)",
            "Resolve env tags + spaces and a model spec into a plan handle.",
        ),
        "adapters_join_check": (
            "(env_tags_json, observation_space, action_space)",
            "Validate env tags against the env's observation/action spaces.",
        ),
        "adapters_spec_normalize": (
            '(side, spec_json, allow_custom, role_policy="passthrough", require_frames=False)',
            None,
        ),
        "describe_envelope_normalize": (
            "(kind, pieces_json, generated_at=None)",
            "Build the canonical describe-envelope JSON string from gathered pieces.",
        ),
    }
    for name, (signature, first) in expected.items():
        fn = getattr(m, name)
        assert fn.__text_signature__ == signature, name
        if first is not None:
            assert fn.__doc__.splitlines()[0] == first, name


# ---------------------------------------------------------------- the document readers


@pytest.mark.parametrize(
    "side,label,doc",
    [("env", "env tags", EMPTY_TAGS), ("model", "model spec", CUSTOM_SPEC)],
)
def test_document_size_limit(side, label, doc):
    assert json.loads(m.adapters_spec_normalize(side, padded(doc, LIMIT), True))
    with pytest.raises(ValueError) as e:
        m.adapters_spec_normalize(side, padded(doc, LIMIT + 1), True)
    assert (
        str(e.value)
        == f"invalid {label}: spec is {LIMIT + 1} bytes, over the {LIMIT}-byte limit"
    )


def test_size_limit_counts_utf8_bytes():
    doc = tags_with_state("x/été").replace("\\u00e9", "é")
    assert len(doc.encode()) == len(doc) + 2
    m.adapters_spec_normalize("env", padded(doc, LIMIT), False)
    with pytest.raises(ValueError, match=f"spec is {LIMIT + 1} bytes"):
        m.adapters_spec_normalize("env", padded(doc, LIMIT + 1), False)


@pytest.mark.parametrize(
    "doc,message",
    [
        ("", "invalid env tags: EOF while parsing a value"),
        (
            "[1",
            (
                "invalid env tags at [0]: invalid type: integer `1`, expected a observation leaf,"
                " a dict of nodes, or a tuple (array) of nodes"
            ),
        ),
        (EMPTY_TAGS + " {}", "invalid env tags: trailing characters"),
        (
            '{"observation":{},"action":{"components":[{"role":"action/gripper","dim":1},{"role":5,"dim":1}]}}',
            "invalid env tags at action.components[1].role: invalid type: integer `5`, expected a string",
        ),
        ('{"observation":{}}', "invalid env tags: missing field `action`"),
    ],
)
def test_reader_refusals(doc, message):
    with pytest.raises(ValueError) as e:
        m.adapters_spec_normalize("env", doc, False)
    assert " at line " not in str(e.value)
    assert str(e.value) == message
    # Every function reads documents the same way.
    with pytest.raises(ValueError) as again:
        m.adapters_join_check(doc, CAM_SPACE, ACT_SPACE)
    assert str(again.value) == str(e.value)


def test_whitespace_after_the_document_is_accepted():
    assert m.adapters_spec_normalize(
        "env", EMPTY_TAGS + " \t\r\n", False
    ) == m.adapters_spec_normalize("env", EMPTY_TAGS, False)


# ---------------------------------------------------------------- adapters_spec_normalize


def test_role_policy_is_checked_first():
    with pytest.raises(ValueError) as e:
        m.adapters_spec_normalize("neither", EMPTY_TAGS, False, "Strict")
    assert (
        str(e.value)
        == 'unknown role_policy "Strict"; expected "passthrough", "strict", or "forbid"'
    )
    with pytest.raises(ValueError) as e:
        m.adapters_spec_normalize("neither", "not json", False)
    assert str(e.value) == 'unknown spec side "neither"; expected "env" or "model"'
    with pytest.raises(ValueError) as e:
        m.adapters_spec_normalize('say "hi"\n', EMPTY_TAGS, False)
    assert (
        str(e.value) == 'unknown spec side "say \\"hi\\"\\n"; expected "env" or "model"'
    )


@pytest.mark.parametrize(
    "doc,policy,require_frames,error",
    [
        (tags_with_state("made/up"), "passthrough", False, None),
        (
            tags_with_state("made/up"),
            "strict",
            False,
            'declares unregistered role "made/up"',
        ),
        (tags_with_state("x/mine"), "strict", False, None),
        (
            tags_with_state("x/mine"),
            "forbid",
            False,
            'declares unregistered role "x/mine"',
        ),
        (tags_with_state("proprio/eef_pos"), "passthrough", False, None),
        (
            tags_with_state("proprio/eef_pos"),
            "passthrough",
            True,
            'declares role "proprio/eef_pos" without a frame',
        ),
        (tags_with_state("proprio/eef_pos", frame="world"), "strict", True, None),
        (
            tags_with_state("proprio/eef_pos", colour=1),
            "passthrough",
            False,
            'declares unrecognized field "colour"',
        ),
        (
            tags_with_state("proprio/eef_pos", **{"x-colour": 1}),
            "passthrough",
            False,
            None,
        ),
    ],
)
def test_env_gates(doc, policy, require_frames, error):
    if error is None:
        out = m.adapters_spec_normalize("env", doc, False, policy, require_frames)
        assert out == m.adapters_spec_normalize(
            "env", out, False, policy, require_frames
        )  # canonical is a fixed point
        return
    with pytest.raises(ValueError) as e:
        m.adapters_spec_normalize(
            "env", doc, False, role_policy=policy, require_frames=require_frames
        )
    assert str(e.value).startswith("invalid env tags: ") and error in str(e.value)


def test_model_gates_and_the_publish_boundary():
    assert (
        json.loads(m.adapters_spec_normalize("model", CUSTOM_SPEC, True))["input"]["a"][
            "transform"
        ]
        == "pkg.mod:fill"
    )
    with pytest.raises(ValueError) as e:
        m.adapters_spec_normalize("model", CUSTOM_SPEC, False)
    assert str(e.value) == (
        'custom input carries an entrypoint ("pkg.mod:fill") and cannot be published in v1 contract metadata;'
        " resolve the spec locally"
    )
    nested = (
        '{"input":[{"type":"text","role":"text/instruction"},{"b":{"type":"custom","transform":"t2"},'
        '"a":{"type":"custom","transform":"t1"}}],"output":{"components":[]}}'
    )
    with pytest.raises(ValueError, match=r'entrypoint \("t1"\)'):
        m.adapters_spec_normalize("model", nested, False)
    with pytest.raises(ValueError) as e:
        m.adapters_spec_normalize(
            "model",
            '{"input":{"a":{"type":"image","role":"made/up"}},"output":{"components":[]}}',
            False,
            "strict",
        )
    assert str(e.value).startswith("invalid model spec: ")


def test_normalize_argument_conversion_names_the_argument():
    with pytest.raises(TypeError, match="^argument 'side': "):
        m.adapters_spec_normalize(1, EMPTY_TAGS, False)
    with pytest.raises(TypeError, match="^argument 'allow_custom': "):
        m.adapters_spec_normalize("env", EMPTY_TAGS, 1)
    with pytest.raises(TypeError, match="^argument 'spec_json': "):
        m.adapters_spec_normalize("env", b"{}", False)


@pytest.mark.parametrize("flag", [np.True_, np.False_])
def test_normalize_flags_take_numpy_bools_as_the_other_bool_arguments_do(flag):
    """A NumPy bool is a bool to every bool argument of the module; it was refused
    here with "'bool' object is not an instance of 'bool'"."""
    expected = m.adapters_spec_normalize("model", CUSTOM_SPEC, True)
    if flag:
        assert m.adapters_spec_normalize("model", CUSTOM_SPEC, flag) == expected
    else:
        with pytest.raises(ValueError, match="^custom input carries an entrypoint"):
            m.adapters_spec_normalize("model", CUSTOM_SPEC, flag)
    unframed = tags_with_state("proprio/eef_pos")
    if flag:
        with pytest.raises(ValueError, match="without a frame"):
            m.adapters_spec_normalize("env", unframed, False, require_frames=flag)
    else:
        assert m.adapters_spec_normalize("env", unframed, False, require_frames=flag)


# ---------------------------------------------------------------- resolve and join


def test_join_check():
    assert m.adapters_join_check(CAM_TAGS, CAM_SPACE, ACT_SPACE) == []
    spec_space = m.space_spec_from_gym_space(CAM_SPACE)
    assert (
        m.adapters_join_check(
            CAM_TAGS, spec_space, m.space_spec_from_gym_space(ACT_SPACE)
        )
        == []
    )
    with pytest.raises(ValueError) as e:
        m.adapters_join_check(CAM_TAGS, gs.Dict({"x": gs.Box(0, 1, (2,))}), ACT_SPACE)
    assert (
        str(e.value)
        == 'observation key "cam" does not resolve to a leaf of the observation space'
    )
    with pytest.raises(ValueError) as e:
        m.adapters_join_check(
            CAM_TAGS.replace('"image/primary"', '"image/primary","colour":1'),
            CAM_SPACE,
            ACT_SPACE,
        )
    assert str(e.value).startswith(
        'invalid env tags: feature "cam" declares unrecognized field "colour"'
    )


def test_resolve_refusals_keep_their_texts_and_types():
    with pytest.raises(ValueError) as e:
        m.adapters_resolve(
            CAM_TAGS,
            CAM_SPACE,
            ACT_SPACE,
            CAM_SPEC.replace('"height": 8, "width": 8', '"height": 32, "width": 32'),
        )
    assert str(e.value) == (
        'model input "img": target 32x32 upscales the env\'s 16x16 image; set allow_upscale to interpolate detail'
        " that is not there"
    )
    with pytest.raises(ValueError, match="^invalid model spec: "):
        m.adapters_resolve(CAM_TAGS, CAM_SPACE, ACT_SPACE, "{")
    with pytest.raises(TypeError, match="^Unsupported space type: int$"):
        m.adapters_resolve(CAM_TAGS, 5, ACT_SPACE, CAM_SPEC)
    with pytest.raises(TypeError, match="^argument 'model_spec_json': "):
        m.adapters_resolve(CAM_TAGS, CAM_SPACE, ACT_SPACE, None)
    plan = m.adapters_resolve(CAM_TAGS, CAM_SPACE, ACT_SPACE, CAM_SPEC)
    assert isinstance(plan, m.AdapterPlan)


# ---------------------------------------------------------------- describe envelope


def test_describe_envelope():
    bare = m.describe_envelope_normalize("model", json.dumps({"target": "t"}))
    assert bare == m.describe_envelope_normalize(
        "model", json.dumps({"target": "t"}), None
    )
    assert json.loads(bare)["schema_version"] == m.DESCRIBE_SCHEMA_VERSION
    assert "generated_at" not in json.loads(bare)
    stamped = json.loads(
        m.describe_envelope_normalize("model", '{"target":"t"}', "2026-01-02T03:04:05Z")
    )
    assert stamped["generated_at"] == "2026-01-02T03:04:05Z"
    for args, message in [
        (
            ("model", "{}", "yesterday"),
            'invalid describe envelope: generated_at must be an RFC-3339 timestamp, got "yesterday"',
        ),
        (
            ("thing", "{}"),
            'invalid describe envelope: unknown kind "thing"; expected "env" or "model"',
        ),
        (
            ("env", json.dumps({"model_spec": {}})),
            "invalid describe envelope: model_spec is not allowed on a Env envelope",
        ),
    ]:
        with pytest.raises(ValueError) as e:
            m.describe_envelope_normalize(*args)
        assert str(e.value) == message


def test_plan_description_round_trips_through_describe_envelopes():
    plan = m.adapters_resolve(CAM_TAGS, CAM_SPACE, ACT_SPACE, CAM_SPEC)
    env_env = m.describe_envelope_normalize(
        "env",
        json.dumps(
            {
                "env_tags": json.loads(
                    m.adapters_spec_normalize("env", CAM_TAGS, False)
                ),
                "target": "cam-env",
            }
        ),
        "2026-06-01T00:00:00Z",
    )
    model_env = m.describe_envelope_normalize(
        "model",
        json.dumps(
            {
                "model_spec": json.loads(
                    m.adapters_spec_normalize("model", CAM_SPEC, False)
                )
            }
        ),
    )
    # The published documents resolve to the same plan.
    tags = json.dumps(json.loads(env_env)["env_tags"])
    spec = json.dumps(json.loads(model_env)["model_spec"])
    again = m.adapters_resolve(tags, CAM_SPACE, ACT_SPACE, spec)
    assert again.describe() == plan.describe()
    # An envelope's pieces normalise to the same bytes.
    for kind, text in (("env", env_env), ("model", model_env)):
        doc = json.loads(text)
        generated_at = doc.pop("generated_at", None)
        doc.pop("schema_version")
        doc.pop("kind")
        assert (
            m.describe_envelope_normalize(kind, json.dumps(doc), generated_at) == text
        )
