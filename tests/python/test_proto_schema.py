"""The project's .proto files compile for Python (grpcio-tools), and messages
built by those stubs survive a round trip through the C++ decoder and encoder.

The stubs are the independent peer of the interop tests. Their package
`tovrel.*` would collide with the installed `tovrel` package, so they are
imported in a child process whose path starts at the generated tree; the
generated grpc.health.v1 joins grpcio's own `grpc` package there.
"""
import pathlib
import subprocess
import sys
import textwrap

import pytest

from _interop import build_tool, generate_stubs

PROTO_FILES = [
    "tovrel/spaces/v1/spaces.proto",
    "tovrel/core/v1/core.proto",
    "tovrel/env/v1/env.proto",
    "tovrel/model/v1/model.proto",
    "grpc/health/v1/health.proto",
]


def _roundtrip_tool():
    return build_tool("TOVREL_PROTO_ROUNDTRIP", "proto", "tovrel_proto_roundtrip")


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    return generate_stubs(tmp_path_factory.mktemp("stubs"), PROTO_FILES)


def _run_child(stubs, body, *args):
    script = textwrap.dedent(
        """
        import os, sys
        sys.path.insert(0, sys.argv[1])
        import grpc
        grpc.__path__.append(os.path.join(sys.argv[1], "grpc"))
        """
    ) + textwrap.dedent(body)
    proc = subprocess.run(
        [sys.executable, "-c", script, str(stubs), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def test_stubs_compile_and_carry_the_field_numbers(stubs):
    for f in PROTO_FILES:
        stem = pathlib.Path(f)
        assert (stubs / stem.parent / f"{stem.stem}_pb2.py").is_file()
        assert (stubs / stem.parent / f"{stem.stem}_pb2_grpc.py").is_file()
    out = _run_child(
        stubs,
        """
        from tovrel.env.v1 import env_pb2, env_pb2_grpc
        from tovrel.model.v1 import model_pb2, model_pb2_grpc
        from tovrel.core.v1 import core_pb2
        from tovrel.spaces.v1 import spaces_pb2
        from grpc.health.v1 import health_pb2_grpc
        checks = {
            (env_pb2.JoinRequest, "configure"): 6,
            (env_pb2.JoinResponse, "configure"): 7,
            (env_pb2.JoinResponse, "error"): 10,
            (env_pb2.JoinResponse, "queue_ns"): 15,
            (model_pb2.JoinResponse, "reset_adapter"): 8,
            (model_pb2.JoinResponse, "held_state_bytes"): 18,
            (core_pb2.PeerInfo, "extra"): 15,
            (core_pb2.EnvSpec, "observation_space"): 3,
            (spaces_pb2.SpaceSpec, "dict"): 20,
            (spaces_pb2.SpaceSpec, "tuple"): 21,
        }
        for (msg, field), number in checks.items():
            assert msg.DESCRIPTOR.fields_by_name[field].number == number, (msg, field)
        assert hasattr(env_pb2_grpc, "EnvServiceStub")
        assert hasattr(model_pb2_grpc, "ModelServiceStub")
        assert hasattr(health_pb2_grpc, "HealthStub")
        print("ok")
        """,
    )
    assert out.strip() == "ok"


def test_one_message_of_each_package_round_trips_through_cpp(stubs):
    tool = _roundtrip_tool()
    if tool is None:
        pytest.skip("tovrel_proto_roundtrip is not built (build the C++ tests first, as scripts/test.sh does)")
    out = _run_child(
        stubs,
        """
        import subprocess
        from tovrel.spaces.v1 import spaces_pb2 as sp
        from tovrel.core.v1 import core_pb2 as core
        from tovrel.env.v1 import env_pb2 as env
        from tovrel.model.v1 import model_pb2 as model
        from grpc.health.v1 import health_pb2 as health

        tool = sys.argv[2]

        def through_cpp(msg):
            proc = subprocess.run([tool, msg.DESCRIPTOR.full_name], input=msg.SerializeToString(),
                                  capture_output=True, timeout=60)
            assert proc.returncode == 0, proc.stderr
            back = type(msg)()
            back.ParseFromString(proc.stdout)
            return back

        spec = sp.SpaceSpec()
        d = spec.dict
        d.keys.extend(["pos", ""])
        box = d.spaces.add()
        box.shape.extend([-1, 3])
        box.dtype = sp.DTYPE_FLOAT32
        box.box.uniform.low = b"\\x00\\x00\\x80\\xbf"
        box.box.uniform.high = b"\\x00\\x00\\x80\\x3f"
        disc = d.spaces.add()
        disc.dtype = sp.DTYPE_INT64
        disc.discrete.n = 5
        disc.discrete.start = -2

        meta = sp.MetaMap()
        meta.entries["i"].integer = 0
        meta.entries["f"].number = -0.5
        meta.entries["none"].CopyFrom(sp.MetaValue())
        meta.entries["list"].list.items.add().text = "t"
        meta.entries["list"].list.items.add()
        meta.entries["m"].map.entries["b"].bytes = b"\\x00\\xff"

        hs = core.HandshakeResponse(compatible=False, error_message="")
        hs.peer_info.component = "tovrel-env"
        hs.peer_info.extra["tovrel.workflow.base"] = "2026.06"
        hs.capabilities["tovrel.model.concurrent_predict.v1"] = "true"
        hs.supported_workflow_editions.extend(["2026.06-0.1.0-rc.10", ""])

        step = env.JoinResponse(request_id="grpc-req-7", decode_ns=0, lane_skew_ns=12)
        step.step.observation.leaves.extend([b"abc", b""])
        step.step.rewards.extend([1.0, -0.5])
        step.step.terminated_mask = b"\\x00\\x01"
        step.step.truncated_mask = b"\\x00\\x00"
        step.step.infos.CopyFrom(meta)
        ep = step.step.completed_episodes.add(episode_id="e", seed=0, env_index=1, step_count=3)
        ep.final_info.SetInParent()
        step.step.env_indices.extend([0, 4294967295])

        err = env.JoinResponse(request_id="x")
        err.error.code = 7
        err.error.message = "odd"

        join = model.JoinRequest(request_id="r")
        group = join.grouped_predict.groups.add()
        group.context.env_id = "env-0"
        group.observation.leaves.append(b"\\x01\\x02")
        group.episode_info.add(episode_id="ep", seed=-1)
        group.history.add(step=0).observation.leaves.append(b"")
        group.step = 0

        ok = health.HealthCheckResponse(status=health.HealthCheckResponse.SERVING)

        for msg in (spec, meta, hs, step, err, join, ok):
            back = through_cpp(msg)
            assert back == msg, (msg.DESCRIPTOR.full_name, back, msg)

        back = through_cpp(hs)
        assert back.HasField("error_message") and back.error_message == ""
        back = through_cpp(step)
        assert back.HasField("decode_ns") and not back.HasField("user_ns")
        assert back.step.completed_episodes[0].HasField("seed")
        assert through_cpp(err).error.code == 7
        back = through_cpp(join)
        assert back.grouped_predict.groups[0].HasField("step")
        assert back.grouped_predict.groups[0].episode_info[0].seed == -1
        print("ok")
        """,
        tool,
    )
    assert out.strip() == "ok"
