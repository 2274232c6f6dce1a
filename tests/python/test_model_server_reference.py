"""A served PyModel (a child process) driven over its Join stream by a raw grpcio client
(another child process) with scripted request sequences, every answer compared field by
field with the independent reference of model_server_reference.py: route states, horizons
and chunk cutting, frame-history windows, in-band errors, timing fields and the order of
answers."""

import json

import pytest

from _interop import generate_stubs, run_client
from model_helpers import served
from model_server_reference import expected_answers

PROTO_FILES = [
    "tovrel/spaces/v1/spaces.proto",
    "tovrel/core/v1/core.proto",
    "tovrel/model/v1/model.proto",
]


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    return generate_stubs(tmp_path_factory.mktemp("model_ref_stubs"), PROTO_FILES)


# Reads the streams to send as JSON (argv[3]: a list of streams, each a list of request
# descriptions), opens one Join per stream in turn and prints, per stream, its answers in
# arrival order. A "sync" description waits until every request sent so far is answered.
CLIENT = """
import json, queue, struct, sys, threading
sys.path.insert(0, sys.argv[1])
import grpc
from tovrel.core.v1 import core_pb2
from tovrel.model.v1 import model_pb2, model_pb2_grpc
from tovrel.spaces.v1 import spaces_pb2

channel = grpc.insecure_channel(sys.argv[2])
grpc.channel_ready_future(channel).result(timeout=30)
stub = model_pb2_grpc.ModelServiceStub(channel)
S = spaces_pb2
cam = S.SpaceSpec(shape=[2, 2, 3], dtype=S.DTYPE_UINT8, box=S.BoxSpec(uniform=S.UniformBounds(low=b"\\x00", high=b"\\xff")))
pos = S.SpaceSpec(shape=[2], dtype=S.DTYPE_FLOAT32, box=S.BoxSpec(unbounded=True))
act = S.SpaceSpec(shape=[3], dtype=S.DTYPE_FLOAT32, box=S.BoxSpec(unbounded=True))
obs_space = S.SpaceSpec(dict=S.DictSpec(keys=["cam", "pos"], spaces=[cam, pos]))
TIMING = ["endpoint_total_ns", "decode_ns", "user_ns", "encode_ns", "queue_ns", "in_flight", "adapter_ns",
          "held_episodes", "held_state_bytes"]

def context(d, rid):
    return model_pb2.AdapterContext(session_id="s", env_id=d.get("env", ""), request_id=d.get("rid", rid))

def observation(lanes, bad=False):
    return S.SpaceValue(leaves=[b"".join(bytes([int(l["cam"])]) * 12 for l in lanes),
                                b"".join(struct.pack("<2f", *l["pos"]) for l in lanes)[:-1 if bad else None]])

def episodes(lanes):
    return [model_pb2.EpisodeInfo(episode_id=l["ep"], seed=l["seed"]) if l.get("seed") is not None
            else model_pb2.EpisodeInfo(episode_id=l["ep"]) for l in lanes]

def predict_body(d, rid):
    p = model_pb2.PredictRequest(episode_info=episodes(d["lanes"]))
    if not d.get("no_ctx"):
        p.context.CopyFrom(context(d, rid))
    if not d.get("no_obs"):
        p.observation.CopyFrom(observation(d["lanes"], d.get("bad_obs", False)))
    if d.get("step") is not None:
        p.step = d["step"]
    for row in d.get("history", []):
        f = p.history.add(step=row["step"], episode_info=episodes(row["lanes"]))
        if not row.get("no_obs"):
            f.observation.CopyFrom(observation(row["lanes"]))
    return p

def build(d):
    rid = d["id"]
    op = d["op"]
    r = model_pb2.JoinRequest(request_id=rid)
    if op == "resolve":
        body = r.resolve_adapter
        body.SetInParent()
        if not d.get("no_ctx"):
            body.context.CopyFrom(context(d, rid))
        if not d.get("no_spec"):
            body.env_spec.id = d.get("spec_id", d.get("env", ""))
            body.env_spec.observation_space.CopyFrom(obs_space)
            if not d.get("no_action"):
                body.env_spec.action_space.CopyFrom(act)
        body.selected_workflow_edition = d.get("edition", "")
        body.execution_horizon = d.get("h", 0)
        body.delivers_history = d.get("hist", False)
    elif op == "predict":
        r.predict.CopyFrom(predict_body(d, rid))
    elif op == "grouped":
        r.grouped_predict.SetInParent()
        r.grouped_predict.groups.extend([predict_body(g, rid) for g in d["groups"]])
    elif op == "reset":
        r.reset_adapter.SetInParent()
        if not d.get("no_ctx"):
            r.reset_adapter.context.CopyFrom(context(d, rid))
        r.reset_adapter.episode_ids.extend(d.get("episodes", []))
    elif op == "release":
        r.release_adapter.SetInParent()
        if not d.get("no_ctx"):
            r.release_adapter.context.CopyFrom(context(d, rid))
        r.release_adapter.reason = "done"
    elif op == "close":
        r.close.reason = "bye"
    return r

def err(e):
    return {"kind": "error", "code": e.code, "message": e.message, "recoverable": e.is_recoverable,
            "debug_info": e.debug_info}

def frames(p):
    return [[list(struct.unpack("<3f", a.leaves[0][i:i + 12])) for i in range(0, len(a.leaves[0]), 12)]
            if len(a.leaves) == 1 and len(a.leaves[0]) % 12 == 0 else ["raw", len(a.leaves)] for a in p.actions]

def form(a):
    kind = a.WhichOneof("kind")
    out = {"id": a.request_id, "kind": kind, "timing": [f for f in TIMING if a.HasField(f)],
           "in_flight": a.in_flight, "held": a.held_episodes if a.HasField("held_episodes") else None}
    if kind == "error":
        out.update(err(a.error))
    elif kind == "resolve_adapter":
        r = a.resolve_adapter
        out["native_chunk"] = r.native_chunk if r.HasField("native_chunk") else None
        out["history"] = {"keys": list(r.history.keys), "prunable": r.history.prunable} if r.HasField("history") else None
    elif kind == "predict":
        c = a.predict.context
        out.update(context=[c.session_id, c.env_id, c.request_id], frames=frames(a.predict))
    elif kind == "grouped_predict":
        res = []
        for g in a.grouped_predict.results:
            if g.WhichOneof("outcome") == "error":
                res.append(err(g.error))
            else:
                c = g.response.context
                res.append({"kind": "predict", "context": [c.session_id, c.env_id, c.request_id],
                            "frames": frames(g.response)})
        out["results"] = res
    return out

result = []
for script in json.load(open(sys.argv[3])):
    outbox = queue.Queue()
    answered = []
    cond = threading.Condition()
    sent = [0]

    def requests():
        for d in script:
            if d["op"] == "sync":
                with cond:
                    cond.wait_for(lambda: len(answered) >= sent[0], timeout=60)
                continue
            with cond:
                sent[0] += 1
            yield build(d)
            if d["op"] == "close":
                break
        with cond:
            cond.wait_for(lambda: len(answered) >= sent[0], timeout=60)

    for a in stub.Join(requests(), timeout=90):
        with cond:
            answered.append(form(a))
            cond.notify_all()
    result.append(answered)
print(json.dumps(result))
"""


def run(stubs, model, *streams):
    path = model.log_path.with_suffix(".script.json")
    path.write_text(json.dumps(list(streams)))
    return run_client(CLIENT, "", stubs, model.address, path)


def lane(ep, a=0.0, b=0.0, cam=0, seed=None):
    return {"ep": ep, "pos": [a, b], "cam": cam, "seed": seed}


NON_PREDICT_TIMING = ["endpoint_total_ns", "in_flight"]


def compare(expected, actual, requests):
    """Every answer against the reference's, by request id (ids are unique in a stream)."""
    sent = [r for r in requests if r["op"] != "sync"]
    ids = [r["id"] for r in sent][: len(expected)]
    assert sorted(a["id"] for a in actual) == sorted(ids), (ids, actual)
    by_id = {a["id"]: a for a in actual}
    for req, want in zip(sent, expected):
        got = by_id[req["id"]]
        where = f"request {req['id']} ({req['op']})"
        check(want, got, where)
        assert got["in_flight"] >= 1, where
        if req["op"] in ("predict", "grouped") and not (want["kind"] == "error" and "held" not in want):
            assert {"endpoint_total_ns", "queue_ns", "held_episodes", "held_state_bytes"} <= set(got["timing"]), where
            assert got["held"] == want["held"], (where, got["held"], want["held"], [(a["id"], a["held"]) for a in actual][-14:])
        elif req["op"] in ("predict", "grouped"):
            # refused before the model: the queue time alone is measured
            assert got["timing"] in (NON_PREDICT_TIMING, ["endpoint_total_ns", "queue_ns", "in_flight"]), where
        else:
            assert got["timing"] == NON_PREDICT_TIMING, (where, got["timing"])
    # Answers of one route come back in the order of its requests.
    for env in {r.get("env") for r in sent if r["op"] != "grouped" and r.get("env")}:
        route_ids = [r["id"] for r in sent if r.get("env") == env and not r.get("no_ctx") and r["id"] in by_id]
        order = [a["id"] for a in actual if a["id"] in route_ids]
        assert order == route_ids, (env, order)


def check(want, got, where):
    assert got["kind"] == want["kind"], (where, got.get("message"), got, want)
    if want["kind"] == "error":
        assert got["code"] == want["code"], (where, got, want)
        assert got["debug_info"] == "", where
        if "message" in want:
            assert got["message"] == want["message"], (where, got["message"], want["message"])
            assert got["recoverable"] == want["recoverable"], where
        else:
            assert got["message"].startswith(want["prefix"]), (where, got["message"], want)
            assert got["message"].endswith(want["suffix"]), (where, got["message"], want)
            assert not got["recoverable"], where
    elif want["kind"] == "resolve_adapter":
        assert (got["native_chunk"], got["history"]) == (want["native_chunk"], want["history"]), (where, got, want)
    elif want["kind"] == "predict":
        assert got["context"][1] == want["env"], where
        assert got["frames"] == want["frames"], (where, got["frames"], want["frames"])
    elif want["kind"] == "grouped_predict":
        assert len(got["results"]) == len(want["results"]), where
        for i, (w, g) in enumerate(zip(want["results"], got["results"])):
            check(w, g, f"{where} group {i}")


def resolve(request_id, env, h=1, **extra):
    return {"op": "resolve", "id": request_id, "env": env, "h": h, **extra}


def predict(request_id, env, lanes, **extra):
    return {"op": "predict", "id": request_id, "env": env, "lanes": lanes, **extra}


def synced(script):
    """The script with a wait for every answer wherever the next request names another route:
    requests of different routes run concurrently, and the held-episode count of an answer
    covers every route."""
    out = []
    for req in script:
        if out and req.get("env") != out[-1].get("env"):
            out.append({"op": "sync"})
        out.append(req)
    return out


def drive(stubs, tmp_path, model_name, *streams, history_limit=2147483648):
    streams = [synced(s) for s in streams]
    with served(model_name, tmp_path) as model:
        actual = run(stubs, model, *streams)
    expected, _ = expected_answers(streams, model_name, history_limit)
    for stream, want, got in zip(streams, expected, actual):
        compare(want, got, stream)
    return actual


# ----------------------------------------------------------------- route states


ROUTE_STATES = [
    predict("p-before", "A", [lane("e0", 1, 2)]),
    resolve("r1", "A"),
    predict("p1", "A", [lane("e0", 1, 2, seed=7), lane("e1", 3, 4)]),
    {"op": "release", "id": "rel1", "env": "A"},
    predict("p-released", "A", [lane("e0", 1, 2)]),
    {"op": "release", "id": "rel2", "env": "A"},
    {"op": "release", "id": "rel-never", "env": "never"},
    resolve("r2", "A"),
    predict("p2", "A", [lane("e0", 5, 6)]),
    resolve("r-plain", "plain1"),
    predict("p-plain", "plain1", [lane("e0", 1, 2, cam=9)]),
    predict("p-plain2", "plain1", [lane("e0", 1, 2, cam=9), lane("e1", 3, 4, cam=8)]),
    resolve("r-refuse", "refuse1"),
    predict("p-refuse", "refuse1", [lane("e0")]),
    resolve("r-empty", "empty1"),
    resolve("r-list", "list1"),
    # a route resolved again keeps working when the second resolution fails
    resolve("r-a-refused", "A", spec_id="refuse-A"),
    predict("p3", "A", [lane("e0", 7, 8)]),
    {"op": "reset", "id": "reset-unknown", "env": "nowhere", "episodes": ["x1"]},
    {"op": "empty", "id": "empty"},
]


@pytest.mark.parametrize("model_name", ["ref", "ref_noconf"])
def test_route_states_against_the_reference(stubs, tmp_path, model_name):
    drive(stubs, tmp_path, model_name, ROUTE_STATES)


# ----------------------------------------------------------------- horizons and chunks


HORIZONS = [
    resolve("r-h4", "H4", h=4),
    # b >= 1 asks the chunk corner for int(b) steps, else horizon + 1 steps
    predict("long", "H4", [lane("e0", 1, 0.5)]),
    predict("short", "H4", [lane("e0", 1, 2)]),
    predict("two-lanes", "H4", [lane("e0", 1, 4), lane("e1", 10, 3)]),
    predict("empty-chunk", "H4", [lane("e0", 1, 0.0), lane("e1", 2, 0.0)]),
    predict("refused", "H4", [lane("e0", -1, 3)]),
    predict("bad-action", "H4", [lane("e0", -2, 3)]),
    predict("none", "H4", [lane("e0", -4, 3)]),
    resolve("r-h1024", "H1024", h=1024),
    resolve("r-h1025", "H1025", h=1025),
    predict("p-h1025", "H1025", [lane("e0", 1, 2)]),
    resolve("r-plain4", "plain4", h=4),
    predict("plain-chunk", "plain4", [lane("e0", 1, 0.5, cam=3)]),
    predict("plain-chunk-short", "plain4", [lane("e0", 1, 2, cam=3)]),
    predict("plain-two-lanes", "plain4", [lane("e0", 1, 2, cam=3), lane("e1", 2, 2, cam=4)]),
    predict("plain-refused", "plain4", [lane("e0", -1, 5, cam=3)]),
    predict("plain-bad", "plain4", [lane("e0", -2, 5, cam=3)]),
    predict("plain-none-obs", "plain4", [lane("e0", 1, 2)], no_obs=True),
    resolve("r-plain1", "plain4", h=1),
    predict("plain-h1", "plain4", [lane("e0", 1, 0.5, cam=3)]),
    predict("plain-h1-none-obs", "plain4", [lane("e0", 1, 2)], no_obs=True),
    predict("flat-none-obs", "H4", [lane("e0", 1, 2)], no_obs=True),
]

NATIVE = [
    resolve("n-h8", "N8", h=8),
    resolve("n-h4", "N4", h=4),
    predict("n-exact", "N4", [lane("e0", 1, 4)]),
    predict("n-five", "N4", [lane("e0", 1, 5)]),
    resolve("n-h2", "N2", h=2),
    predict("n-cut", "N2", [lane("e0", 1, 4)]),
    resolve("n-plain", "plain-n", h=3),
    predict("n-plain-exact", "plain-n", [lane("e0", 1, 4)]),
    predict("n-plain-five", "plain-n", [lane("e0", 1, 5)]),
    resolve("n-h1", "N1", h=1),
    predict("n-h1-predict", "N1", [lane("e0", 1, 5)]),
]


@pytest.mark.parametrize("model_name, script", [("ref", HORIZONS), ("ref_batch", HORIZONS), ("ref_native", NATIVE)],
                         ids=["chunk", "chunk_batch", "native"])
def test_horizons_and_chunks_against_the_reference(stubs, tmp_path, model_name, script):
    drive(stubs, tmp_path, model_name, script)


# ----------------------------------------------------------------- frame history


def row(step, *lanes, **extra):
    return {"step": step, "lanes": list(lanes), **extra}


HISTORY = [
    resolve("s-h4", "stackH", h=4, hist=True),
    predict("s1", "stackH", [lane("e0", 1, 2, cam=10), lane("e1", 1, 2, cam=50)], step=0),
    predict("s2", "stackH", [lane("e0", 1, 2, cam=40), lane("e1", 1, 2, cam=80)], step=3,
            history=[row(1, lane("e0", cam=20), lane("e1", cam=60)), row(2, lane("e0", cam=30), lane("e1", cam=70))]),
    # a step skipped, a step repeated: refused, the windows keep what came before the failure
    predict("s-gap", "stackH", [lane("e0", 1, 2, cam=99)], step=5),
    predict("s-again", "stackH", [lane("e0", 1, 2, cam=41)], step=4),
    predict("s-nostep", "stackH", [lane("e0", 1, 2, cam=1)]),
    predict("s-rows-nostep", "stackH", [lane("e0", 1, 2, cam=1)], history=[row(5, lane("e0", cam=42))]),
    predict("s-row-noobs", "stackH", [lane("e0", 1, 2, cam=1)], step=7, history=[row(6, lane("e0"), no_obs=True)]),
    predict("s-row-noep", "stackH", [lane("e0", 1, 2, cam=1)], step=7, history=[row(6, lane(""))]),
    predict("s-model-fails", "stackH", [lane("e0", -1, 2, cam=43)], step=6),
    predict("s-after", "stackH", [lane("e0", 1, 2, cam=44)], step=7),
    {"op": "reset", "id": "s-reset", "env": "stackH", "episodes": ["e0"]},
    predict("s-fresh", "stackH", [lane("e0", 1, 2, cam=5), lane("e1", 1, 2, cam=81)], step=0),
    {"op": "reset", "id": "s-reset-all", "env": "stackH", "episodes": []},
    predict("s-fresh2", "stackH", [lane("e1", 1, 2, cam=6)], step=100),
    # frame stacking without delivered history: refused above horizon 1, kept per predict at 1
    resolve("s-nohist4", "stackN", h=4),
    resolve("s-nohist1", "stackN", h=1),
    predict("n1", "stackN", [lane("e0", 1, 2, cam=1)], step=9),
    predict("n2", "stackN", [lane("e0", 1, 2, cam=2)]),
    predict("n-rows", "stackN", [lane("e0", 1, 2, cam=3)], history=[row(1, lane("e0", cam=3))]),
    predict("n3", "stackN", [lane("e0", 1, 2, cam=4), lane("e1", 1, 2, cam=7)]),
    # a plan without stacks negotiates nothing, whatever the client delivers
    resolve("f-hist", "flatH", h=2, hist=True),
    predict("f-rows", "flatH", [lane("e0", 1, 2)], step=1, history=[row(0, lane("e0"))]),
    # a route resolved again starts with empty windows
    resolve("s-again-resolve", "stackH", h=1, hist=True),
    predict("s-new", "stackH", [lane("e1", 1, 2, cam=90)], step=3),
    {"op": "release", "id": "s-release", "env": "stackH"},
    predict("n4", "stackN", [lane("e0", 1, 2, cam=5)]),
    {"op": "reset", "id": "reset-bad", "env": "stackN", "episodes": ["e1", "bad-one", "e0"]},
    predict("n5", "stackN", [lane("e0", 1, 2, cam=6)]),
]


def test_frame_history_against_the_reference(stubs, tmp_path):
    drive(stubs, tmp_path, "ref", HISTORY)


def test_frame_history_budget_against_the_reference(stubs, tmp_path, monkeypatch):
    monkeypatch.setenv("TOVREL_FRAME_HISTORY_LIMIT_BYTES", " +35 ")
    script = [resolve("over", "stackB", h=1, hist=True), resolve("flat", "flatB", h=1)]
    drive(stubs, tmp_path, "ref", script, history_limit=35)
    monkeypatch.setenv("TOVREL_FRAME_HISTORY_LIMIT_BYTES", "36")
    drive(stubs, tmp_path, "ref", script, history_limit=36)


# ----------------------------------------------------------------- grouped predicts


GROUPED = [
    resolve("g-a", "A"), resolve("g-b", "B"), resolve("g-c", "C4", h=4), resolve("g-p", "plain1"),
    resolve("g-s", "stackG", h=1),
    {"op": "grouped", "id": "g1", "groups": [predict("", "A", [lane("a0", 1, 2, seed=3), lane("a1", 2, 2)]),
                                             predict("", "B", [lane("b0", 3, 4)])]},
    {"op": "grouped", "id": "g2", "groups": [predict("", "C4", [lane("c0", 5, 0.5), lane("c1", 6, 2)]),
                                             predict("", "A", [lane("a0", 7, 8)]),
                                             predict("", "plain1", [lane("p0", 9, 1, cam=4)])]},
    {"op": "grouped", "id": "g3", "groups": [predict("", "A", [lane("a0", -1, 8)]),
                                             predict("", "B", [lane("b0", 1, 1)]),
                                             predict("", "Z", [lane("z0", 1, 1)]),
                                             predict("", "B", [lane("b0", 1, 1)], no_ctx=True),
                                             predict("", "B", [lane("b0"), lane("b0")])]},
    {"op": "grouped", "id": "g4", "groups": [predict("", "stackG", [lane("s0", 1, 2, cam=10)]),
                                             predict("", "stackG", [lane("s0", 1, 2, cam=20)]),
                                             predict("", "A", [lane("a0", -2, 8)])]},
    {"op": "grouped", "id": "g5", "groups": [predict("", "A", [lane("a0", 1, 2)], no_obs=True),
                                             predict("", "B", [lane("b0", -4, 2)])]},
    {"op": "grouped", "id": "g-one", "groups": [predict("", "A", [lane("a0", 1, 2)])]},
    {"op": "grouped", "id": "g-none", "groups": []},
]


@pytest.mark.parametrize("model_name", ["ref", "ref_batch"])
def test_grouped_predicts_against_the_reference(stubs, tmp_path, model_name):
    drive(stubs, tmp_path, model_name, GROUPED)


# ----------------------------------------------------------------- careless and hostile clients


ODD_IDS = ['quo"te', "back\\slash", "tab\there", "new\nline", "é ünïcode ✓", "ctl\x01\x7f", " ", "{}", "%s{:?}"]

HOSTILE = [
    resolve("h-a", "A"),
    predict("h-noctx", "A", [lane("e0")], no_ctx=True),
    predict("h-noenv", "", [lane("e0")]),
    predict("h-norid", "A", [lane("e0")], rid=""),
    predict("h-noeps", "A", []),
    predict("h-empty-ep", "A", [lane("e0"), lane("")]),
    predict("h-empty-noctx", "A", [], no_ctx=True),
] + [
    predict(f"h-dup-{i}", "A", [lane(odd, 1, 1), lane("x", 1, 1), lane(odd, 1, 1)]) for i, odd in enumerate(ODD_IDS)
] + [
    predict(f"h-odd-{i}", "A", [lane(odd, 1, i)]) for i, odd in enumerate(ODD_IDS)
] + [
    resolve("h-r-noctx", "A", no_ctx=True),
    resolve("h-r-noenv", ""),
    resolve("h-r-nospec", "A", no_spec=True),
    resolve("h-r-noaction", "A", no_action=True),
    resolve("h-r-edition", "A", edition="1999.01-old"),
    resolve("h-r-edition-odd", "A", edition='x"\n\t✓'),
    resolve("h-r-edition-ok", "A", edition=" 2026.06-0.1.0-rc.10\t"),
    predict("h-after-edition", "A", [lane("e0", 1, 1)]),
    {"op": "reset", "id": "h-reset-noctx", "env": "A", "no_ctx": True},
    {"op": "reset", "id": "h-reset-noenv", "env": ""},
    {"op": "release", "id": "h-rel-noctx", "env": "A", "no_ctx": True},
    {"op": "release", "id": "h-rel-noenv", "env": ""},
    {"op": "empty", "id": "h-empty"},
    resolve("h-odd-route", 'ro"ute\n✓'),
    predict("h-odd-route-p", 'ro"ute\n✓', [lane("e0", 1, 1)]),
    # a huge history sent to a route that did not negotiate it
    predict("h-short-obs", "A", [lane("e0", 1, 1), lane("e1", 1, 1)], bad_obs=True),
    resolve("h-plain", "plainX"),
    predict("h-plain-short-obs", "plainX", [lane("e0", 1, 1)], bad_obs=True),
    predict("h-huge-rows", "A", [lane("e0", 1, 1)], step=5000,
            history=[row(s, lane("e0", cam=s % 256)) for s in range(5000)]),
    resolve("h-s", "stackX", hist=True),
    predict("h-twice-in-row", "stackX", [lane("e0", 1, 1, cam=1)], step=2,
            history=[row(1, lane("e0", cam=1), lane("e0", cam=2))]),
    predict("h-short-after-rows", "stackX", [lane("e0", 1, 1, cam=3)], step=2, bad_obs=True,
            history=[row(1, lane("e0", cam=1))]),
    predict("h-huge-ok", "stackX", [lane("e9", 1, 1, cam=1)], step=3000,
            history=[row(s, lane("e9", cam=s % 256)) for s in range(3000)]),
]


def test_hostile_requests_against_the_reference(stubs, tmp_path):
    drive(stubs, tmp_path, "ref", HOSTILE)


def test_duplicate_request_ids_are_answered_each(stubs, tmp_path):
    script = [resolve("same", "A"), predict("same", "A", [lane("e0", 1, 2)]), predict("same", "A", [lane("e0", 3, 4)]),
              {"op": "release", "id": "same", "env": "A"}, predict("same", "A", [lane("e0", 1, 2)])]
    with served("ref", tmp_path) as model:
        (got,) = run(stubs, model, script)
    (expected,), _ = expected_answers([script])
    assert [a["id"] for a in got] == ["same"] * 5
    for want, answer in zip(expected, got):
        check(want, answer, "same")


# ----------------------------------------------------------------- close and streams


def test_close_and_routes_across_streams_against_the_reference(stubs, tmp_path):
    first = [resolve("c-a", "A"), resolve("c-s", "stackC", hist=True), resolve("c-p", "plain3", h=3),
             predict("c-s1", "stackC", [lane("e0", 1, 1, cam=7)], step=0)]
    # the routes of a stream that ended are released
    second = [predict("c2-a", "A", [lane("e0", 1, 2)]), resolve("c2-r", "A"), predict("c2-a2", "A", [lane("e0", 1, 2)]),
              predict("c2-s", "stackC", [lane("e0", 1, 1, cam=8)], step=1),
              predict("c2-p", "plain3", [lane("e0", 1, 0.5, cam=1)]),
              {"op": "close", "id": "c2-close"},
              predict("c2-never", "A", [lane("e0", 1, 2)])]
    third = [predict("c3-a", "A", [lane("e0", 1, 2)]), predict("c3-p", "plain3", [lane("e0", 1, 0.5, cam=1)]),
             resolve("c3-r", "A"), predict("c3-a2", "A", [lane("e0", 1, 2)]), {"op": "close", "id": "c3-close"}]
    drive(stubs, tmp_path, "ref", first, second, third)


def test_close_waits_for_every_route_and_later_requests_are_not_read(stubs, tmp_path):
    script = [resolve("r-a", "A"), resolve("r-b", "B"), {"op": "sync"},
              predict("a1", "A", [lane("e0", 1, 2)]), predict("b1", "B", [lane("e0", 3, 4)]),
              predict("a2", "A", [lane("e0", 5, 6)]), {"op": "close", "id": "close"},
              resolve("late", "C"), predict("late-p", "C", [lane("e0")])]
    with served("ref", tmp_path) as model:
        (got,) = run(stubs, model, script)
    (expected,), _ = expected_answers([script])
    ids = [a["id"] for a in got]
    assert sorted(ids) == sorted(["r-a", "r-b", "a1", "b1", "a2", "close"])
    assert ids[-1] == "close" and ids.index("a1") < ids.index("a2")
    for req, want in zip([r for r in script if r["op"] != "sync"], expected):
        check(want, next(a for a in got if a["id"] == req["id"]), req["id"])
