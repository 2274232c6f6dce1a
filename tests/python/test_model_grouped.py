"""Grouped predicts sent by grpcio (a child process) to a served PyModel (another child
process) with batch callables: how the groups' lanes reach predict_batch_fn and
predict_chunk_batch_fn (one call per horizon, in ascending order, or one per group when
fusion is off), what the callables receive, and how their answers and failures are split
back per group."""

import pytest

from _interop import generate_stubs, run_client
from model_helpers import served

PROTO_FILES = [
    "tovrel/spaces/v1/spaces.proto",
    "tovrel/core/v1/core.proto",
    "tovrel/model/v1/model.proto",
]


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    return generate_stubs(tmp_path_factory.mktemp("model_stubs"), PROTO_FILES)


# Observation {"pos": Box(2,) float32}, action Box(1,) float32. A group is one predict
# request: its lanes' first "pos" entries are the values given, the rest 0; lane k's
# episode is "{env_id}{k}". Prints, per grouped answer, each group's action frames (lists
# of one value per lane) or its error (code and message).
CLIENT = """
import json, os, struct, sys
sys.path.insert(0, sys.argv[1])
import grpc
from tovrel.core.v1 import core_pb2
from tovrel.model.v1 import model_pb2, model_pb2_grpc
from tovrel.spaces.v1 import spaces_pb2

channel = grpc.insecure_channel(sys.argv[2])
grpc.channel_ready_future(channel).result(timeout=30)
stub = model_pb2_grpc.ModelServiceStub(channel)
box2 = spaces_pb2.SpaceSpec(shape=[2], dtype=spaces_pb2.DTYPE_FLOAT32, box=spaces_pb2.BoxSpec(unbounded=True))
box1 = spaces_pb2.SpaceSpec(shape=[1], dtype=spaces_pb2.DTYPE_FLOAT32, box=spaces_pb2.BoxSpec(unbounded=True))
pos = spaces_pb2.SpaceSpec(dict=spaces_pb2.DictSpec(keys=["pos"], spaces=[box2]))

def context(env_id, request_id):
    return model_pb2.AdapterContext(session_id="s", env_id=env_id, request_id=request_id)

def resolve(env_id, horizon):
    rid = "resolve-" + env_id
    return model_pb2.JoinRequest(request_id=rid, resolve_adapter=model_pb2.ResolveAdapterRequest(
        context=context(env_id, rid), execution_horizon=horizon,
        env_spec=core_pb2.EnvSpec(id=env_id, observation_space=pos, action_space=box1)))

def group(env_id, values, seeds=None):
    seeds = seeds or [None] * len(values)
    return model_pb2.PredictRequest(
        context=context(env_id, env_id + "-predict"),
        observation=spaces_pb2.SpaceValue(leaves=[b"".join(struct.pack("<2f", v, 0.0) for v in values)]),
        episode_info=[model_pb2.EpisodeInfo(episode_id=f"{env_id}{k}", seed=s) if s is not None
                      else model_pb2.EpisodeInfo(episode_id=f"{env_id}{k}") for k, s in enumerate(seeds)])

def grouped(request_id, *groups):
    return model_pb2.JoinRequest(request_id=request_id,
                                 grouped_predict=model_pb2.GroupedPredictRequest(groups=list(groups)))

def outcome(result):
    if result.WhichOneof("outcome") == "error":
        return [result.error.code, result.error.message]
    return [list(struct.unpack(f"<{len(f.leaves[0]) // 4}f", f.leaves[0])) for f in result.response.actions]

requests = [resolve("A", 1), resolve("B", 1), resolve("C", 4), resolve("plain", 1)]
requests += [
    grouped("g1", group("A", [1, 2], [7, None]), group("B", [3, 4, 5])),
    grouped("g2", group("C", [8, 9], [-2, None]), group("A", [6])),
    grouped("g3", group("A", [13]), group("B", [11, 12])),
    grouped("g4", group("A", [14]), group("B", [15])),
    grouped("g5", group("plain", [16], [3]), group("A", [17]), group("Z", [18]), group("B", [19])),
]
out = {}
for answer in stub.Join(iter(requests), timeout=60):
    kind = answer.WhichOneof("kind")
    if kind == "grouped_predict":
        out[answer.request_id] = [outcome(r) for r in answer.grouped_predict.results]
    else:
        out[answer.request_id] = kind
print(json.dumps(out))
"""

SUMMARY = "\nadapter-assembled model input (per lane): {{s: float32[2]}}; lanes: {}"


def ctx(episode_id, seed=None):
    return {"episode_id": episode_id, "episode_seed": seed}


def chunk_of(values, horizon):
    """The chunk_batch_pos answer of these lanes, cut to the horizon: one frame per step."""
    return [[v + 0.25 * s for v in values] for s in range(horizon)]


# What the model's batch callables receive, per grouped request (values of lane inputs
# and their contexts, in call order). Fused: every group of a horizon in one call, the
# horizon-1 call first; unfused: one call per group, in group order.
FUSED_CALLS = {
    "g1": [("batch", [1, 2, 3, 4, 5], [ctx("A0", 7), ctx("A1"), ctx("B0"), ctx("B1"), ctx("B2")])],
    "g2": [("batch", [6], [ctx("A0")]), ("chunk_batch", [8, 9], [ctx("C0", -2), ctx("C1")])],
    "g3": [("batch", [13, 11, 12], [ctx("A0"), ctx("B0"), ctx("B1")])],
    "g4": [("batch", [14, 15], [ctx("A0"), ctx("B0")])],
    "g5": [("batch", [17, 19], [ctx("A0"), ctx("B0")])],
}
UNFUSED_CALLS = {
    "g1": [("batch", [1, 2], [ctx("A0", 7), ctx("A1")]), ("batch", [3, 4, 5], [ctx("B0"), ctx("B1"), ctx("B2")])],
    "g2": [("chunk_batch", [8, 9], [ctx("C0", -2), ctx("C1")]), ("batch", [6], [ctx("A0")])],
    "g3": [("batch", [13], [ctx("A0")]), ("batch", [11, 12], [ctx("B0"), ctx("B1")])],
    "g4": [("batch", [14], [ctx("A0")]), ("batch", [15], [ctx("B0")])],
    "g5": [("batch", [17], [ctx("A0")]), ("batch", [19], [ctx("B0")])],
}

NOT_RESOLVED = [10, "model error: model env adapter was not resolved"]
COUNT = "model error: predict_batch returned {} actions for {} lanes" + SUMMARY
NOT_ITERABLE = "internal error: TypeError: 'int' object is not iterable" + SUMMARY

# The answers: per group its frames or its error. Fused, a failed call fails every group
# of its horizon, each with its own input summary; unfused, only the failing group.
FUSED_ANSWERS = {
    "g1": [[[1, 2]], [[3, 4, 5]]],
    "g2": [chunk_of([8, 9], 4), [[6]]],
    "g3": [[10, COUNT.format(2, 3, 1)], [10, COUNT.format(2, 3, 2)]],
    "g4": [[10, NOT_ITERABLE.format(1)], [10, NOT_ITERABLE.format(1)]],
    "g5": [[[160]], [[17]], NOT_RESOLVED, [[19]]],
}
UNFUSED_ANSWERS = {
    **FUSED_ANSWERS,
    "g3": [[10, COUNT.format(0, 1, 1)], [[11, 12]]],
    "g4": [[10, NOT_ITERABLE.format(1)], [[15]]],
}


@pytest.mark.parametrize(
    "recipe, calls, answers",
    [("batch", FUSED_CALLS, FUSED_ANSWERS), ("batch_unfused", UNFUSED_CALLS, UNFUSED_ANSWERS)],
    ids=["fused", "unfused"],
)
def test_grouped_predicts_reach_the_batch_callables_and_are_split_per_group(stubs, tmp_path, recipe, calls,
                                                                            answers):
    with served(recipe, tmp_path) as model:
        result = run_client(CLIENT, "", stubs, model.address)
        model.stop()
        logged = model.calls()

    assert all(result[f"resolve-{r}"] == "resolve_adapter" for r in ("A", "B", "C", "plain"))
    assert {k: v for k, v in result.items() if k.startswith("g")} == answers

    batch_calls = [c for c in logged if c["kind"] in ("batch", "chunk_batch")]
    expected = [call for g in ("g1", "g2", "g3", "g4", "g5") for call in calls[g]]
    assert [(c["kind"], c["values"], c["ctxs"]) for c in batch_calls] == expected
    # Every lane's input is the plan's map of Tensor objects; the chunk corner is asked for
    # the route's pinned horizon.
    assert all(c["inputs"] == [["s"]] * len(c["values"]) for c in batch_calls if c["kind"] == "batch")
    assert all(c["types"] == ["Tensor"] * len(c["values"]) for c in batch_calls if c["kind"] == "batch")
    assert [c["horizon"] for c in batch_calls if c["kind"] == "chunk_batch"] == [4]
    # The route without a plan is predicted alone, by predict_fn with the environment's own
    # observation and its lane's episode.
    assert [(c["obs"], c["ctx"]) for c in logged if c["kind"] == "spec_less"] == [
        ({"pos": [16.0, 0.0]}, ctx("plain0", 3))
    ]
