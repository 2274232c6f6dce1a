"""A grpcio model server whose answers follow remote_model_reference.Rules. Started as:
python scripted_model_server.py STUBS RECORD; prints "LISTENING <port>" once it serves on
127.0.0.1 and runs until killed (or 120 s). Every Join request it reads is appended to the
file RECORD as one JSON line (see `detail`) before it is answered."""
import json
import pathlib
import queue
import sys
import threading

sys.path.insert(0, sys.argv[1])
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import grpc  # noqa: E402
import numpy as np  # noqa: E402

from hostile_grpc import serve  # noqa: E402
from remote_model_reference import Rules  # noqa: E402
from tovrel.model.v1 import model_pb2  # noqa: E402

SERVICE = "tovrel.model.v1.ModelService"
RECORD = open(sys.argv[2], "a", buffering=1)  # noqa: SIM115
RECORD_LOCK = threading.Lock()
stop = threading.Event()


def handshake(request, context):
    out = model_pb2.HandshakeResponse()
    out.base.compatible = True
    out.base.supported_workflow_editions.extend(list(request.base.supported_workflow_editions))
    return out


def observation(value):
    return [float(v) for v in np.frombuffer(value.leaves[0], dtype=np.float32)]


def episodes(infos):
    return [[e.episode_id, e.seed if e.HasField("seed") else None] for e in infos]


def detail(req):
    """What a request carries, as this server saw it."""
    kind = req.WhichOneof("kind")
    body = getattr(req, kind) if kind else None
    out = {"kind": kind, "id": req.request_id}
    if body is not None and body.HasField("context"):
        c = body.context
        out["context"] = [c.session_id, c.env_id, c.request_id]
    if kind == "resolve_adapter":
        out.update(env_spec_id=body.env_spec.id, edition=body.selected_workflow_edition,
                   horizon=body.execution_horizon, history=body.delivers_history)
    elif kind == "predict":
        out["episodes"] = episodes(body.episode_info)
        out["observation"] = observation(body.observation)
        out["step"] = body.step if body.HasField("step") else None
        out["history"] = [{"episodes": episodes(h.episode_info), "step": h.step,
                           "observation": observation(h.observation)} for h in body.history]
    elif kind == "reset_adapter":
        out["episode_ids"] = list(body.episode_ids)
    elif kind == "release_adapter":
        out["reason"] = body.reason
    return out


def action(value):
    return np.array([value], dtype=np.int64).tobytes()


def join(request_iterator, context):
    context.send_initial_metadata(())
    answers = queue.Queue()
    rules = Rules()

    def read():
        for req in request_iterator:
            d = detail(req)
            with RECORD_LOCK:
                RECORD.write(json.dumps(d) + "\n")
            out = model_pb2.JoinResponse(request_id=req.request_id)
            kind = d["kind"]
            if kind == "resolve_adapter":
                got = rules.resolve(req.resolve_adapter.env_spec.id)
                if "error" in got:
                    out.error.code = 10
                    out.error.message = got["error"]
                else:
                    out.resolve_adapter.SetInParent()
                    if got["history"]:
                        out.resolve_adapter.history.keys.append("obs")
            elif kind == "predict":
                n = int(req.request_id.rsplit(":", 1)[1])
                got = Rules.predict(n, d["observation"])
                if "end" in got:
                    answers.put(("end", got["end"]))
                    return
                if "error" in got:
                    out.error.code = 10
                    out.error.message = got["error"]
                elif "wrong_kind" in got:
                    out.reset_adapter.SetInParent()
                else:
                    p = out.predict
                    p.context.CopyFrom(req.predict.context)
                    for a in got["actions"]:
                        p.actions.add().leaves.append(b"\x01\x02\x03" if a == "bad" else action(a))
                if got.get("unknown_first"):
                    answers.put(model_pb2.JoinResponse(request_id=f"nobody:{n}").SerializeToString())
                data = out.SerializeToString()
                if got.get("delay"):
                    threading.Timer(got["delay"], answers.put, (data,)).start()
                    continue
                answers.put(data)
                if got.get("twice"):
                    answers.put(data)
                continue
            elif kind == "reset_adapter":
                out.reset_adapter.SetInParent()
            elif kind == "release_adapter":
                out.release_adapter.SetInParent()
            answers.put(out.SerializeToString())
        answers.put(("end", "OK"))

    threading.Thread(target=read, daemon=True).start()
    while True:
        item = answers.get()
        if isinstance(item, tuple):
            if item[1] != "OK":
                context.abort(getattr(grpc.StatusCode, item[1]), "scripted end")
            return
        yield item


serve(SERVICE, model_pb2, stop, {"Handshake": handshake}, join)
