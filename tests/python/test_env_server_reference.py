"""Served Python environments (PyEnvServer lanes, PyVectorEnvServer) driven by
a raw grpcio client over tables of scripted episodes, every answer compared
field by field with the independent model of env_server_reference.py: episode
ids, seeds, step counts, returns and final infos, subset resets and steps,
autoreset, lane and action checks, in-band errors and their codes, deadlines,
and requests a careless or hostile client sends."""
import base64
import time

import numpy as np
import pytest

import tovrel._tovrel as m
from env_server_reference import (
    EDITION,
    TIMEOUT,
    U64_MAX,
    KeywordsLane,
    ReferenceEndpoint,
    ScriptedLane,
    ScriptedVector,
    normalize,
)
from envhost_support import to_meta_map

pytest.importorskip("grpc_tools")


@pytest.fixture
def served():
    servers = []

    def start(server):
        server.start()
        servers.append(server)
        return server

    yield start
    for s in servers:
        s.shutdown()


def wire(request):
    """The JoinRequest in protobuf's JSON mapping: `_actions` becomes the
    action leaf (int64 per lane), `options` a metadata map."""
    out = {}
    for kind, body in request.items():
        body = dict(body or {})
        actions = body.pop("_actions", None)
        if actions is not None:
            body["action"] = {"leaves": [base64.b64encode(np.array(actions, "<i8").tobytes()).decode()]}
        if "options" in body:
            body["options"] = to_meta_map(body["options"])
        out[kind] = body
    return out


def model_request(request):
    """The request as the model reads it: options in their wire form."""
    out = {}
    for kind, body in request.items():
        body = dict(body or {})
        if "options" in body:
            body["options"] = to_meta_map(body["options"])
        out[kind] = body
    return out


def lanes(n, scripts=None, next_step=False, reset_scripts=None):
    return lambda: [
        ScriptedLane(i, (scripts or {}).get(i), next_step, (reset_scripts or {}).get(i)) for i in range(n)
    ]


def vector(n, **kw):
    return lambda: ScriptedVector(n, **kw)


def serve_pair(served, make):
    """The server of one set of scripted environments and the model of another."""
    envs = make()
    if isinstance(envs, list):
        return served(m.PyEnvServer(envs)), ReferenceEndpoint(lanes=make())
    return served(m.PyVectorEnvServer(envs)), ReferenceEndpoint(vector=make())


def play(client, server, ref, requests):
    """Sends the requests one at a time and compares every answer."""
    client.connect(server.address())
    client.join()
    closed = False
    for i, request in enumerate(requests):
        if request == "rejoin":
            client.leave()
            ref.end_session()
            client.join()
            continue
        answer = client.call("send", request={"request_id": f"q{i}", **wire(request)})
        if closed:
            # The session ended with the close: the request goes unanswered,
            # the stream ends cleanly, and the client joins again.
            assert answer == {"stream_error": None}, (i, request)
            client.leave()
            client.join()
            closed = False
            continue
        assert answer["request_id"] == f"q{i}"
        assert normalize(answer) == ref.handle(model_request(request)), (i, request)
        closed = "close" in request
    client.leave()


def step(*actions, **kw):
    return {"step": {"_actions": list(actions), **kw}}


def reset(**kw):
    return {"reset": kw}


CLOSE = {"close": {}}

# Each case: the environments, then the requests sent one at a time.
CASES = {
    "lanes: episodes end on chosen steps, with the reset's ids and seeds": (
        lanes(3, {0: {2: "term"}, 1: {3: "trunc"}, 2: {1: "term+trunc"}}),
        [reset(seeds=[10, 11, 12], episode_ids=["a", "b", "c"]), step(0, 1, 2), step(1, 1, 1), step(2, 0, 1),
         step(0, 0, 0), CLOSE, step(0, 0, 0), CLOSE],
    ),
    "lanes: a whole reset with extra or missing seeds and ids": (
        lanes(2, {0: {1: "term"}, 1: {1: "term"}}),
        [reset(seeds=[1, 2, 3], episode_ids=["x"]), step(0, 0), reset(seeds=[4]), step(1, 1), CLOSE],
    ),
    "lanes: resets replace open episodes, delivered first at the next step": (
        lanes(2, {1: {2: "term"}}),
        [reset(episode_ids=["a", "b"]), step(0, 0), reset(episode_ids=["c", "d"], env_indices=[1]),
         reset(episode_ids=["e"], env_indices=[1]), step(1, 1), step(2, 2), CLOSE],
    ),
    "lanes under NEXT_STEP: the autoreset step opens the next episode with its id": (
        lanes(2, {0: {2: "term"}, 1: {3: "trunc"}}, next_step=True),
        [reset(seeds=[3, 4], episode_ids=["a", "b"]), step(0, 0), step(1, 1),
         step(0, 0, episode_ids=["a2", "b2"]), step(1, 1, episode_ids=["a3", "b3"]),
         step(0, 0, episode_ids=["a4", "b4"]), CLOSE],
    ),
    "lanes under NEXT_STEP: a lane never reset, or one that breaks the autoreset": (
        lanes(2, {0: {1: "term", "autoreset1": "autoreset_reward"}, 1: {1: "term", "autoreset1": "autoreset_done"}},
              next_step=True),
        [step(0, 0), reset(env_indices=[0]), step(0, env_indices=[0]), step(0, env_indices=[0]),
         reset(env_indices=[1]), step(0, env_indices=[1]), step(0, env_indices=[1]), CLOSE],
    ),
    "lanes: subset steps and resets, checked lane sets": (
        lanes(4, {2: {2: "term"}}),
        [reset(episode_ids=["a", "b", "c", "d"]), step(1, 2, env_indices=[2, 0]),
         reset(seeds=[7], episode_ids=["x"], env_indices=[1]), step(0, 1, env_indices=[1, 3]),
         step(1, 1, env_indices=[2, 1]), step(0, 0, 0, 0), step(0, 0, env_indices=[3, 3]),
         step(0, env_indices=[5]), step(0, 0, env_indices=[0, 9]), reset(env_indices=[2, 2]),
         reset(env_indices=[0, 1], seeds=[1, 2, 3]), reset(env_indices=[0], episode_ids=["p", "q"]),
         reset(env_indices=[7, 7], seeds=[1]), {"step": {"env_indices": [1]}}, step(0, 0, env_indices=[1]),
         step(0, 0, 0), CLOSE],
    ),
    "lanes: steps that raise or answer the wrong shape": (
        lanes(1, {0: {1: ("raise", "boom"), 2: "list", 3: "three", 4: "intflag", 5: "bad_obs", 6: "info_none",
                      7: "legacy_done"}}),
        [reset(episode_ids=["e"]), step(0), step(0), step(0), step(0), step(0), step(1), step(2), CLOSE],
    ),
    "lanes: legacy time limits, final infos and a lane without info": (
        lanes(2, {0: {1: "legacy_limit"}, 1: {1: "info_none", 2: "final_info"}}),
        [reset(episode_ids=["a", "b"]), step(0, env_indices=[0]), step(1, 1), reset(episode_ids=["c", "d"]),
         step(2, 0), step(0, 2), CLOSE],
    ),
    "lanes: a reset that raises on one lane leaves the episodes as they were": (
        lanes(2, {0: {1: "term"}}, reset_scripts={1: {2: ("raise", "no reset")}}),
        [reset(episode_ids=["a", "b"]), reset(episode_ids=["c", "d"]), step(0, 0), CLOSE],
    ),
    "lanes: reset options reach the environment": (
        lanes(2),
        [reset(options={"level": 3, "name": "x"}), reset(options={"deep": {"k": [1, 2]}}, env_indices=[1]), CLOSE],
    ),
    "lanes: actions outside the space are refused, the first bad lane named": (
        lanes(2),
        [reset(), step(5, 0), step(5, 5), step(0, 7, env_indices=[1, 0]), step(9, env_indices=[1])],
    ),
    "lanes: configure, empty requests and renders": (
        lanes(2),
        [{"configure": {}}, {"configure": {"selected_workflow_edition": EDITION}},
         {"configure": {"selected_workflow_edition": "2026.07"}}, {}, {"render": {"env_indices": [0, 1]}},
         {"render": {"env_indices": [7]}}, CLOSE],
    ),
    "lanes: indices at the end of the unsigned range and long lane lists": (
        lanes(2),
        [{"render": {"env_indices": [2**32 - 1], "timeout_ms": U64_MAX}}, {"render": {"env_indices": [1]}},
         reset(env_indices=[1] + [2**32 - 1] * 5000), reset(env_indices=[0, 1] * 3000),
         reset(seeds=list(range(20000)), episode_ids=["s"] * 20000), step(0, 0, env_indices=[2**32 - 1, 0]),
         step(*([0] * 4000), env_indices=[0, 1] * 2000), CLOSE],
    ),
    "vector: a render naming any one lane draws the whole vector": (
        vector(2),
        [{"render": {"env_indices": [2**32 - 1]}}, {"render": {"env_indices": [0, 0]}}, CLOSE],
    ),
    "lanes: a session that ends without a close leaves no episodes": (
        lanes(2, next_step=True),
        [reset(episode_ids=["a", "b"]), step(0, 0), "rejoin", step(0, 0), reset(), step(1, 1), CLOSE],
    ),
    "vector under NEXT_STEP: one seed spread, autoreset, lanes refused": (
        vector(3, scripts={1: {2: "term"}, 2: {3: "trunc"}}),
        [reset(seeds=[5], episode_ids=["a", "b", "c"]), step(0, 1, 2), step(1, 1, 1),
         step(0, 0, 0, episode_ids=["a2", "b2", "c2"]), step(2, 2, 2, episode_ids=["x", "b3", "c3"]),
         step(0, 0, 0), step(0, env_indices=[1]), reset(env_indices=[1]), reset(seeds=[1, 2, 3]),
         step(0, 0), {"step": {}}, CLOSE],
    ),
    "seeds at the ends of the signed 64-bit range": (
        vector(3, scripts={0: {1: "term"}, 1: {1: "term"}, 2: {1: "term"}}, next_step=False),
        [reset(seeds=[2**63 - 2]), step(0, 0, 0), reset(seeds=[-(2**63), 2**63 - 1, 0]), step(0, 0, 0),
         reset(seeds=[-1]), CLOSE],
    ),
    "lanes: seeds at the ends of the signed 64-bit range": (
        lanes(2, {0: {1: "term"}, 1: {1: "term"}}),
        [reset(seeds=[-(2**63), 2**63 - 1]), step(0, 0), reset(seeds=[2**63 - 1], env_indices=[1]), CLOSE],
    ),
    "vector: broken answers are refused and leave the episodes": (
        vector(2, next_step=False, vector_script={2: "short_rewards", 3: "short_obs", 4: ("raise", "vec boom")}),
        [reset(episode_ids=["a", "b"]), step(0, 0), step(0, 0), step(0, 0), step(0, 0), step(0, 0), CLOSE],
    ),
    "vector with batched infos: a finished lane gets its part": (
        vector(2, scripts={0: {2: "term"}}, next_step=False, batched_info=True),
        [reset(episode_ids=["a", "b"]), step(0, 0), step(1, 1), CLOSE],
    ),
    "lanes: resets that answer an observation alone, info None or a text info": (
        lanes(2, reset_scripts={0: {2: "obs_only", 3: "info_none", 4: "text_info", 5: "info_none"},
                                1: {3: "info_none", 5: "info_none"}}),
        [reset(), reset(env_indices=[0]), reset(), reset(env_indices=[0], episode_ids=["t"]), reset(), CLOSE],
    ),
    # (A reset that takes no options is left to test_env_hosting_interop.py:
    # the warning about dropped options comes once per process.)
    "lanes: options reach a reset that takes them or collects keywords": (
        lambda: [ScriptedLane(0), KeywordsLane(1), ScriptedLane(2)],
        [reset(options={"level": 2}), reset(options={"x": [1.5, True]}, env_indices=[2, 0]), CLOSE],
    ),
    "vector: legacy results and their time-limit flags": (
        vector(2, scripts={0: {1: "term", 3: "term", 5: "term", 7: "term"}, 1: {2: "term", 4: "term"}},
               next_step=False,
               vector_script={1: ("legacy", [True, False]), 2: ("legacy", True), 3: ("legacy", np.array([False, True])),
                              4: ("legacy", 1), 5: ("legacy", np.array([0, 1])), 6: ("legacy", "yes"),
                              7: ("legacy", (False,))}),
        [reset(episode_ids=["a", "b"])] + [step(0, 0) for _ in range(7)] + [CLOSE],
    ),
    "vector: actions outside the space": (
        vector(2),
        [reset(), step(4, 0), step(4, 4), CLOSE],
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_answers_match_the_reference(client, served, case):
    make, requests = CASES[case]
    server, ref = serve_pair(served, make)
    play(client, server, ref, requests)


def test_interrupted_episodes_keep_the_newest_hundred(client, served):
    # 103 resets of a lane without a step: the first step delivers the newest
    # 100 interrupted episodes, oldest first, then the episode it ends.
    make = lanes(1, {0: {1: "term"}})
    server, ref = serve_pair(served, make)
    play(client, server, ref, [reset(episode_ids=[f"e{i}"]) for i in range(103)] + [step(0), step(0), CLOSE])


DEADLINE_CASES = {
    # (script of lane 0, the request's timeout_ms)
    "a late step is answered with a time-out after it ended": ({1: ("sleep", 0.4)}, 100),
    "a late step that ends its episode carries it in the time-out": ({1: ("sleep", 0.4), 2: "term"}, 100),
    "a late terminal step": ({1: ("sleep", 0.4, ), 2: ("sleep", 0.4)}, 150),
    "a late step that raises": ({1: ("sleep", 0.4, ("raise", "late boom"))}, 100),
    "a late step that answers the wrong shape": ({1: ("sleep", 0.4, "three")}, 100),
    "no deadline at 0": ({1: ("sleep", 0.2)}, 0),
    "the largest deadline never passes": ({1: ("sleep", 0.2)}, U64_MAX),
    "a deadline past the signed range never passes": ({1: ("sleep", 0.2)}, 2**63),
    "a deadline of 2^63 - 1": ({1: ("sleep", 0.2)}, 2**63 - 1),
    "a deadline far in the future": ({1: ("sleep", 0.2)}, 10**15),
}


@pytest.mark.parametrize("case", DEADLINE_CASES)
@pytest.mark.parametrize("kind", ["lanes", "vector"])
def test_deadlines_match_the_reference(client, served, case, kind):
    script, timeout_ms = DEADLINE_CASES[case]
    make = lanes(2, {0: script}) if kind == "lanes" else vector(2, scripts={0: script}, next_step=False)
    server, ref = serve_pair(served, make)
    requests = [reset(episode_ids=["a", "b"], timeout_ms=timeout_ms)]
    requests += [step(0, 0, timeout_ms=timeout_ms), step(1, 1, timeout_ms=timeout_ms), step(2, 2), CLOSE]
    play(client, server, ref, requests)


def test_a_late_reset_is_a_time_out_and_the_next_request_waits_for_it(client, served):
    make = lanes(2, reset_scripts={0: {2: ("sleep", 0.4)}})
    server, ref = serve_pair(served, make)
    client.connect(server.address())
    client.join()
    first = client.send("r1", reset={"episode_ids": ["a", "b"]})
    assert normalize(first) == ref.handle(reset(episode_ids=["a", "b"]))
    answers = client.call("send_all", requests=[
        {"request_id": "late", "reset": {"episode_ids": ["c", "d"], "timeout_ms": 100}},
        {"request_id": "next", **wire(step(0, 0))},
    ])["answers"]
    assert [a["request_id"] for a in answers] == ["late", "next"]
    late = normalize(answers[0])
    assert late == ref.handle(reset(episode_ids=["c", "d"], timeout_ms=100))
    assert (late["code"], late["message"]) == (TIMEOUT, "env.reset timed out after 100ms")
    assert normalize(answers[1]) == ref.handle(step(0, 0))
    client.leave()


# ---- lane requests sent back to back must answer as if sent one at a time

PIPELINES = {
    "a whole reset in the middle of lane steps": [
        step(0, env_indices=[0]), step(1, env_indices=[1]), reset(episode_ids=["x", "y", "z"]),
        step(2, env_indices=[0]), step(0, 0, 0)],
    "steps of one lane back to back end its episode once": [
        step(0, env_indices=[2]), step(0, env_indices=[2]), step(0, env_indices=[2]), step(0, 0, env_indices=[2, 1])],
    "a subset reset between steps of the same lane": [
        step(0, env_indices=[1]), reset(env_indices=[1], episode_ids=["n"]), step(1, env_indices=[1]), CLOSE],
    "lane steps sent after a close never run": [
        step(0, env_indices=[0]), CLOSE, step(1, env_indices=[0]), step(1, env_indices=[1]), step(0, 0, 0)],
    "duplicate request ids and bad lanes between good ones": [
        step(0, env_indices=[0]), step(0, env_indices=[4]), step(0, 0, env_indices=[1, 1]), step(1, env_indices=[0]),
        {"render": {}}, step(0, env_indices=[0])],
}


@pytest.mark.parametrize("case", PIPELINES)
def test_lane_requests_back_to_back_match_the_reference(client, served, case):
    make = lanes(3, {0: {2: "term"}, 1: {3: "term"}, 2: {2: "trunc"}})
    server, ref = serve_pair(served, make)
    requests = PIPELINES[case]
    client.connect(server.address())
    client.join()
    first = reset(episode_ids=["a", "b", "c"])
    assert normalize(client.send("start", **wire(first))) == ref.handle(first)
    # The last case sends every request under one id: the answers still come
    # one per request, each with that id, in the order the lanes allow.
    same_id = case.startswith("duplicate")
    ids = ["dup"] * len(requests) if same_id else [f"p{i}" for i in range(len(requests))]
    answers = client.call("send_all", requests=[{"request_id": i, **wire(r)} for i, r in zip(ids, requests)])
    if CLOSE in requests:
        # The session ends with the close: what follows it is neither answered
        # nor run, as the next session shows.
        assert answers.get("stream_error") is None
        requests = requests[: requests.index(CLOSE) + 1]
        ids = ids[: len(requests)]
    answers = answers["answers"]
    assert len(answers) == len(requests)
    expected = [ref.handle(model_request(r)) for r in requests]
    got = [normalize(a) for a in answers]
    if same_id:
        assert all(a["request_id"] == "dup" for a in answers)
        # Without distinct ids only the multiset of answers can be compared.
        key = repr
        assert sorted(map(key, got)) == sorted(map(key, expected))
    else:
        by_id = {a["request_id"]: normalize(a) for a in answers}
        assert [by_id[i] for i in ids] == expected
    client.leave()
    if CLOSE in requests:
        client.join()
        for r in (reset(env_indices=[1], episode_ids=["n"]), step(0, 0, 0), step(0, 0, 0), CLOSE):
            assert normalize(client.send("next", **wire(r))) == ref.handle(model_request(r))
        client.leave()


def test_late_and_quick_lane_steps_under_next_step_back_to_back(client, served):
    # A late step of lane 0 beside lane 1's episode ending and restarting: each
    # answer is the one the same request gets alone, the time-out included.
    make = lanes(3, {0: {1: ("sleep", 0.4), 2: "term"}, 1: {1: "term"}}, next_step=True)
    server, ref = serve_pair(served, make)
    client.connect(server.address())
    client.join()
    first = reset(episode_ids=["a", "b", "c"])
    assert normalize(client.send("start", **wire(first))) == ref.handle(first)
    requests = [step(0, env_indices=[0], timeout_ms=100), step(1, env_indices=[1]),
                step(1, env_indices=[1], episode_ids=["b2"]), step(2, env_indices=[2]), {"render": {}},
                step(0, 0, 0, episode_ids=["a2", "b3", "c2"]), step(0, 0, 0, episode_ids=["a3", "b4", "c3"]), CLOSE]
    ids = [f"p{i}" for i in range(len(requests))]
    answers = client.call("send_all", requests=[{"request_id": i, **wire(r)} for i, r in zip(ids, requests)])
    by_id = {a["request_id"]: normalize(a) for a in answers["answers"]}
    assert [by_id[i] for i in ids] == [ref.handle(model_request(r)) for r in requests]
    assert by_id["p0"]["code"] == TIMEOUT
    client.leave()


def test_vector_endpoint_answers_in_request_order(client, served):
    make = vector(2, scripts={0: {2: "term"}})
    server, ref = serve_pair(served, make)
    client.connect(server.address())
    client.join()
    requests = [reset(episode_ids=["a", "b"]), step(0, 0), step(0, env_indices=[0]), step(1, 1), {},
                reset(env_indices=[0]), step(2, 2), CLOSE]
    answers = client.call("send_all", requests=[{"request_id": f"v{i}", **wire(r)} for i, r in enumerate(requests)])
    assert [a["request_id"] for a in answers["answers"]] == [f"v{i}" for i in range(len(requests))]
    assert [normalize(a) for a in answers["answers"]] == [ref.handle(model_request(r)) for r in requests]
    client.leave()



def join_when_free(client):
    """Joins again once the endpoint is free: the slot of a session that
    ended is given back only after its running operations ended."""
    for _ in range(200):
        client.join()
        answer = client.call("send", request={"request_id": "hello", "configure": {}})
        if "configure" in answer:
            return
        assert answer["stream_error"][0] == "FAILED_PRECONDITION", answer
        client.leave()
    raise AssertionError("the endpoint stayed taken")


DEPARTURES = {
    # How the client goes while a step that ends lane 0's episode runs.
    "cancels the call": "cancel",
    "ends its requests": "leave",
}


@pytest.mark.parametrize("how", DEPARTURES)
@pytest.mark.parametrize("kind", ["lanes", "vector"])
def test_a_client_that_goes_mid_step_leaves_no_episodes_behind(client, served, how, kind):
    # The step still running when the session ends must not reach the next
    # session's tracker: lane 0, finished under NEXT_STEP by that step, is not
    # awaiting an autoreset in the next session.
    script = {0: {1: ("sleep", 0.5), 2: "term"}}
    make = lanes(2, script, next_step=True) if kind == "lanes" else vector(2, scripts=script)
    server, ref = serve_pair(served, make)
    client.connect(server.address())
    client.join()
    first = reset(episode_ids=["a", "b"])
    assert normalize(client.send("r", **wire(first))) == ref.handle(first)
    assert normalize(client.send("s1", **wire(step(0, 0)))) == ref.handle(step(0, 0))
    ending = step(0, env_indices=[0]) if kind == "lanes" else step(0, 0)
    client.call("post", requests=[{"request_id": "s2", **wire(ending)}])
    # The server has read the step (its environment sleeps in it) before the client goes.
    time.sleep(0.2)
    client.call(DEPARTURES[how])
    ref.handle(ending)
    ref.end_session()
    join_when_free(client)
    after = step(0, env_indices=[0]) if kind == "lanes" else step(0, 0)
    assert normalize(client.send("s3", **wire(after))) == ref.handle(after)
    assert normalize(client.send("c", close={})) == ref.handle(CLOSE)
    client.leave()


def _encoded(request):
    """The JoinRequest's bytes, encoded by hand: field 5 is the request id."""
    rid = request.encode()
    return bytes([0x2A, len(rid)]) + rid


UNDECODABLE = {
    "bytes that are no message": b"\xff\xff\xff\xff",
    "a request id that is not UTF-8": _encoded("ok")[:-2] + b"\xc3\x28",
    "a truncated field": b"\x2a\x10ab",
}


@pytest.mark.parametrize("payload", UNDECODABLE)
def test_a_request_that_does_not_decode_ends_the_session_without_an_answer(client, served, payload):
    # The answers before it go out, the session ends, its episodes are closed,
    # and the next client joins a free endpoint with none left.
    server, ref = serve_pair(served, lanes(2, next_step=True))
    client.connect(server.address())
    good = _encoded("first") + b"\x0a\x00"  # request id, then an empty reset
    out = client.call("raw_join", payloads=[base64.b64encode(p).decode()
                                            for p in (good, UNDECODABLE[payload], _encoded("never") + b"\x0a\x00")])
    assert [a["request_id"] for a in out["answers"]] == ["first"]
    assert normalize(out["answers"][0]) == ref.handle(reset())
    ref.end_session()
    join_when_free(client)
    for r in (step(0, 0), CLOSE):
        assert normalize(client.send("after", **wire(r))) == ref.handle(r)
    client.leave()
