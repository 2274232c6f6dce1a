"""A grpcio model server that speaks the handshake and then misbehaves as its
mode says. Started as: python hostile_model_server.py STUBS MODE; prints
"LISTENING <port>" once it serves on 127.0.0.1 and runs until killed (or 120 s).
Its clients are made for Discrete(2) actions (int64 on the wire); the
handshake it answers is written on stderr as "HANDSHAKE <json>" and every
request it reads as "REQUEST <kind> <json>" (what the request carries).

Modes (everything but predict is answered well):
- good: answers every predict with one action.
- silent: never answers a predict (nor anything after it).
- bad-frame / bad-second-frame: the predict answer's first or second action
  frame is 3 bytes, not one int64.
- wrong-kind: a predict is answered with a reset-adapter answer.
- model-error: a predict is answered with a model error, whose message is
  "hostile model failure" or, when given, the JSON text after the mode.
- end-ok / end-internal / end-unavailable: the stream ends on the first
  predict, with that status.
- no-headers: accepts Join and never sends its headers nor any answer.
- wrong-id: a predict is answered under an id nobody sent.
- twice: a predict is answered twice (the second answer says action 0).
- garbage: a predict is answered with bytes that are no JoinResponse.
- huge: a predict is answered with an answer past the 256 MiB message limit.
- handshakes: started as python hostile_model_server.py STUBS handshakes
  SCRIPT, SCRIPT a JSON list of edits; the n-th handshake is the good answer
  changed by the n-th edit (keys: "sleep" (seconds) answers that much later;
  "status" [code name, message] fails the
  call; "compatible", "error_message", "editions" and "capabilities" set
  those fields; "drop": ["base"] leaves the base out; "join" [code name,
  message] refuses the next Join call with that status; "past_bound" adds
  empty editions until the answer holds that many fields more than a
  client's bound).
"""
import json
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
import numpy as np  # noqa: E402

from hostile_grpc import abort, pad_past_bound, serve  # noqa: E402
from tovrel.model.v1 import model_pb2  # noqa: E402

MODE = sys.argv[2]
SCRIPT = json.loads(sys.argv[3]) if MODE == "handshakes" else []
ERROR_TEXT = json.loads(sys.argv[3]) if MODE == "model-error" and len(sys.argv) > 3 else "hostile model failure"
JOIN_REFUSALS = []
SERVICE = "tovrel.model.v1.ModelService"
stop = threading.Event()


def handshake(request, context):
    base = request.base
    print("HANDSHAKE", json.dumps({
        "generation": base.protocol_generation,
        "component": base.peer_info.component,
        "capabilities": dict(base.capabilities),
        "editions": list(base.supported_workflow_editions),
        "authorization": dict(context.invocation_metadata()).get("authorization"),
    }), file=sys.stderr, flush=True)
    out = model_pb2.HandshakeResponse()
    out.base.compatible = True
    out.base.supported_workflow_editions.extend(list(request.base.supported_workflow_editions))
    if MODE == "handshakes":
        return scripted(out, SCRIPT.pop(0) if SCRIPT else {}, context)
    return out


def scripted(out, edit, context):
    """The good answer `out` changed by one edit of the handshake script."""
    if "sleep" in edit:
        stop.wait(edit["sleep"])
    if "status" in edit:
        code, message = edit["status"]
        abort(context, code, message)
    if "join" in edit:
        JOIN_REFUSALS.append(edit["join"])
    if "compatible" in edit:
        out.base.compatible = edit["compatible"]
    if "error_message" in edit:
        out.base.error_message = edit["error_message"]
    if "editions" in edit:
        del out.base.supported_workflow_editions[:]
        out.base.supported_workflow_editions.extend(edit["editions"])
    if "past_bound" in edit:
        pad_past_bound(out, lambda: out.base.supported_workflow_editions.append(""), edit["past_bound"])
    if "capabilities" in edit:
        out.base.capabilities.update(edit["capabilities"])
    if "base" in edit.get("drop", []):
        out.ClearField("base")
    return out


def action(value):
    return np.array([value], dtype=np.int64).tobytes()


def predict_answer(req, out):
    p = out.predict
    p.context.CopyFrom(req.predict.context)
    if MODE == "bad-frame":
        p.actions.add().leaves.append(b"\x01\x02\x03")
    elif MODE == "bad-second-frame":
        p.actions.add().leaves.append(action(1))
        p.actions.add().leaves.append(b"\x01\x02\x03")
    elif MODE == "wrong-kind":
        out.reset_adapter.SetInParent()
    elif MODE == "model-error":
        out.error.code = 10
        out.error.message = ERROR_TEXT
    else:
        p.actions.add().leaves.append(action(1))


def answer(req):
    out = model_pb2.JoinResponse(request_id=req.request_id)
    kind = req.WhichOneof("kind")
    if kind == "predict":
        predict_answer(req, out)
    elif kind == "resolve_adapter":
        out.resolve_adapter.SetInParent()
    elif kind == "reset_adapter":
        out.reset_adapter.SetInParent()
    elif kind == "release_adapter":
        out.release_adapter.SetInParent()
    elif kind == "close":
        out.close.SetInParent()
    return out.SerializeToString()


def detail(req):
    """What a request carries besides its kind, as the server saw it."""
    kind = req.WhichOneof("kind")
    body = getattr(req, kind) if kind else None
    out = {"id": req.request_id}
    if body is not None and body.HasField("context"):
        c = body.context
        out["context"] = [c.session_id, c.env_id, c.request_id]
    if kind == "resolve_adapter":
        out.update(env_id=body.env_spec.id, edition=body.selected_workflow_edition,
                   horizon=body.execution_horizon, history=body.delivers_history)
    elif kind == "predict":
        out["episodes"] = [[e.episode_id, e.seed if e.HasField("seed") else None] for e in body.episode_info]
    elif kind == "reset_adapter":
        out["episode_ids"] = list(body.episode_ids)
    elif kind == "release_adapter":
        out["reason"] = body.reason
    return out


def join(request_iterator, context):
    if MODE == "no-headers":
        while context.is_active() and not stop.is_set():
            time.sleep(0.05)
        return
    if JOIN_REFUSALS:
        code, message = JOIN_REFUSALS.pop(0)
        abort(context, code, message)
    context.send_initial_metadata(())
    for req in request_iterator:
        kind = req.WhichOneof("kind")
        print("REQUEST", kind, json.dumps(detail(req)), file=sys.stderr, flush=True)
        if kind == "predict":
            if MODE == "silent":
                while context.is_active() and not stop.is_set():
                    time.sleep(0.05)
                return
            if MODE == "end-ok":
                return
            if MODE.startswith("end-"):
                context.abort(getattr(grpc.StatusCode, MODE[4:].upper()), "the hostile server ended the stream")
            if MODE == "wrong-id":
                out = model_pb2.JoinResponse.FromString(answer(req))
                out.request_id = req.request_id + ":never-sent"
                yield out.SerializeToString()
                continue
            if MODE == "twice":
                yield answer(req)
                out = model_pb2.JoinResponse.FromString(answer(req))
                out.predict.actions[0].leaves[0] = action(0)
                yield out.SerializeToString()
                continue
            if MODE == "garbage":
                yield b"\x0a\xff\xff\xff\xff\x0f\x01\x02"
                continue
            if MODE == "huge":
                out = model_pb2.JoinResponse.FromString(answer(req))
                out.predict.actions[0].leaves.append(bytes(HUGE))
                yield out.SerializeToString()
                continue
        yield answer(req)


HUGE = (1 << 28) + 1  # one byte past the clients' message limit
serve(SERVICE, model_pb2, stop, {"Handshake": handshake}, join,
      options=[("grpc.max_send_message_length", 1 << 30)])
