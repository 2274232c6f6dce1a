"""A grpcio environment endpoint that speaks the handshake and then misbehaves
as its mode says. Started as: python hostile_env_server.py STUBS MODE [NUM_ENVS];
prints "LISTENING <port>" once it serves on 127.0.0.1 and runs until killed
(or 120 s).

Observations are Box(2,) float32 (Box(1_000_000,) in the mode
"big-observation"); actions Box(ACTION_FLOATS,) float32 in the
mode "stop-reading" (1 MiB actions), else Discrete(2).

Modes (a one-lane endpoint unless NUM_ENVS is given):
- good, big-observation: answer every request as a well-behaved endpoint would.
- refuse-handshake: answers the handshake as not compatible.
- no-headers: accepts Join and never sends its headers nor any answer.
- stop-reading: answers the first reset, then stops reading requests.
- garbage / bad-utf8-id / bad-utf8-info / bad-utf8-error: answers the first
  step with bytes that are no JoinResponse (garbage, a request id that is
  not UTF-8, an info key holding an encoded surrogate, or an error answer
  whose message holds an overlong form), every other request well.
- bad-episodes: every step answer lists completed episodes on lanes 4 and
  2**32 - 1, one of -7 steps.
- repeated-episode: every step ends lane 0's episode (the id the step
  carries for it) and lists it as completed 1,000 times, after one record of
  an episode nobody started ("stranger").
- no-observation-step / no-observation-reset: those answers carry no
  observation.
- many-fields: the n-th step answer's infos hold a list of empty values
  (two bytes each on the wire) that brings the answer to FIELD_MARGINS[n]
  fields past the bound of a client of NUM_ENVS lanes (a negative margin stays
  within it).
- wrong-id / twice / huge: the first step is answered under an id nobody
  sent, twice (the second answer with reward 2), or with an answer past the
  256 MiB message limit; every other request well.
- frames: a render answers with the frame FRAMES[i] for the lane i it names
  (PNG files of every colour type and depth, and bytes that are no PNG);
  a lane beyond them gets a frame of format 2, which no client knows.
- handshakes: started as python hostile_env_server.py STUBS handshakes SCRIPT,
  SCRIPT a JSON list of edits; the n-th handshake is the good answer changed
  by the n-th edit (keys: "sleep" (seconds) answers that much later;
  "status" [code name, message] fails the call; "compatible",
  "error_message", "editions", "capabilities", "num_envs" and
  "autoreset_mode" set those fields; "drop" lists what to leave out: "base",
  "contract", "spec", "observation_space", "action_space"; "past_bound" adds
  empty editions until the answer holds that many fields more than a client's
  bound). Every handshake it
  reads is written on stderr as "HANDSHAKE <json>" (what the request carries).
- joins: started as python hostile_env_server.py STUBS joins SCRIPT, SCRIPT a
  JSON list of entries [answers, status]; the n-th Join stream answers
  `answers` requests well, then fails with `status` ([code name, message])
  or, when it is null, ends. Streams beyond the script are good.
- record: started as python hostile_env_server.py STUBS record FILE; a good
  endpoint that appends one JSON line per Join or Shutdown request to FILE
  (its kind, timeout_ms, env_indices, seeds and reasons) before answering.
- table: started as python hostile_env_server.py STUBS table FILE, FILE a JSON
  object: "contract" (an EnvContract in protobuf's JSON mapping, proto field
  names, bytes as base64), "answers" (a list of JoinResponses in the same
  mapping: the n-th request of the Join stream gets the n-th, with the
  request's id unless the entry sets "request_id"; an entry null is never
  answered, a list of answers sends them all, in order; requests beyond the list get an empty answer of their own kind),
  "shutdown" (whether a Shutdown is accepted, default true; "never": it is
  never answered), "linger" (true: a Join stream stays open after the
  client's half of it closed, until the client cancels it, which is
  recorded as {"kind": "cancelled"}) and "record" (a file that gets one JSON
  line per request, as in the mode record, plus the episode ids it carries).
  FILE is read again at every handshake, so that one endpoint can serve a test
  contract after contract.
"""
import json
import struct
import sys
import threading
import time
import zlib

sys.path.insert(0, sys.argv[1])

import numpy as np  # noqa: E402
from google.protobuf import json_format  # noqa: E402

from hostile_grpc import abort, pad_past_bound, serve  # noqa: E402
from tovrel.env.v1 import env_pb2  # noqa: E402

MODE = sys.argv[2]
SCRIPT = json.loads(sys.argv[3]) if MODE in ("handshakes", "joins") else []
TABLE = json.load(open(sys.argv[3])) if MODE == "table" else {}
RECORD = sys.argv[3] if MODE == "record" else TABLE.get("record")
NUM_ENVS = int(sys.argv[3]) if len(sys.argv) > 3 and MODE not in ("handshakes", "joins", "record", "table") else 1
EDITION = sys.argv[4] if len(sys.argv) > 4 else "2026.06-0.1.0-rc.10"
ACTION_FLOATS = 262_144  # 1 MiB of float32
OBS_FLOATS = 1_000_000 if MODE == "big-observation" else 2
SERVICE = "tovrel.env.v1.EnvService"
stop = threading.Event()


def peer_fields(peer):
    return {
        "component": peer.component, "package_version": peer.package_version, "language": peer.language,
        "language_version": peer.language_version, "os": peer.os, "os_version": peer.os_version,
        "arch": peer.arch, "framework_versions": dict(peer.framework_versions), "extra": dict(peer.extra),
    }


def handshake(request, context):
    if MODE == "handshakes":
        base = request.base
        print("HANDSHAKE", json.dumps({
            "has_base": request.HasField("base"),
            "protocol_generation": base.protocol_generation,
            "peer_info": peer_fields(base.peer_info) if base.HasField("peer_info") else None,
            "capabilities": dict(base.capabilities),
            "supported_workflow_editions": list(base.supported_workflow_editions),
            "authorization": [v for k, v in context.invocation_metadata() if k == "authorization"],
        }), file=sys.stderr, flush=True)
    out = env_pb2.HandshakeResponse()
    if MODE == "table":
        global TABLE
        with open(sys.argv[3]) as f:
            TABLE = json.load(f)
        out.base.compatible = True
        out.base.supported_workflow_editions.append(EDITION)
        json_format.ParseDict(TABLE["contract"], out.env_contract)
        return out
    if MODE == "refuse-handshake":
        out.base.compatible = False
        out.base.error_message = "this endpoint speaks another protocol generation"
        return out
    out.base.compatible = True
    out.base.supported_workflow_editions.extend(list(request.base.supported_workflow_editions) or [EDITION])
    c = out.env_contract
    c.spec.id = "Hostile-v0"
    c.spec.observation_space.shape.append(OBS_FLOATS)
    c.spec.observation_space.dtype = 11  # float32
    c.spec.observation_space.box.unbounded = True
    if MODE == "stop-reading":
        c.spec.action_space.shape.append(ACTION_FLOATS)
        c.spec.action_space.dtype = 11
        c.spec.action_space.box.unbounded = True
    else:
        c.spec.action_space.dtype = 9  # int64
        c.spec.action_space.discrete.n = 2
    c.num_envs = NUM_ENVS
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
        out.base.capabilities.clear()
        out.base.capabilities.update(edit["capabilities"])
    if "num_envs" in edit:
        out.env_contract.num_envs = edit["num_envs"]
    if "autoreset_mode" in edit:
        out.env_contract.autoreset_mode = edit["autoreset_mode"]
    for name in edit.get("drop", []):
        if name == "base":
            out.ClearField("base")
        elif name == "contract":
            out.ClearField("env_contract")
        elif name == "spec":
            out.env_contract.ClearField("spec")
        else:
            out.env_contract.spec.ClearField(name)
    return out


def png(width, height, depth, colour, rows, extra=()):
    """A PNG file of unfiltered `rows` (bytes each) with chunks `extra`
    ((type, body) pairs) between the header and the image data."""

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)
    data = zlib.compress(b"".join(b"\x00" + row for row in rows))
    body = b"".join(chunk(k, b) for k, b in extra)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + body + chunk(b"IDAT", data) + chunk(b"IEND", b"")


FRAMES = [
    # grey with alpha: (grey, alpha) pairs
    png(2, 1, 8, 4, [bytes([10, 200, 20, 100])]),
    # 16-bit RGB, big-endian samples
    png(1, 1, 16, 2, [struct.pack(">HHH", 0x1234, 0xFFFF, 0x0000)]),
    # palette of two colours, no transparency
    png(2, 1, 8, 3, [bytes([1, 0])], [(b"PLTE", bytes([1, 2, 3, 4, 5, 6]))]),
    # palette with a transparent first entry
    png(2, 1, 8, 3, [bytes([1, 0])], [(b"PLTE", bytes([1, 2, 3, 4, 5, 6])), (b"tRNS", bytes([0]))]),
    # 1-bit grey: pixels 1, 0, 1 packed high bit first
    png(3, 1, 1, 0, [bytes([0b10100000])]),
    # 16-bit grey
    png(1, 1, 16, 0, [struct.pack(">H", 0xABCD)]),
    # 8-bit grey whose value 7 is transparent
    png(2, 1, 8, 0, [bytes([7, 9])], [(b"tRNS", struct.pack(">H", 7))]),
    b"not a png file",
    # cut inside the first chunk after the header
    png(1, 1, 8, 0, [bytes([1])])[:40],
]


def observation(lanes):
    return np.zeros(OBS_FLOATS * lanes, dtype=np.float32).tobytes()


# How far past the client's bound each step answer's fields go.
FIELD_MARGINS = [-10_000, 10_000]


def fill_to_bound(out, lanes, margin):
    """Adds empty values to the step's infos until the answer holds `margin`
    fields more than the bound for its size and `lanes`."""
    out.step.infos.entries["k"].list.SetInParent()
    pad_past_bound(out, out.step.infos.entries["k"].list.items.add, margin, 64 * lanes)


# Texts that are no UTF-8, each written over a placeholder of its length once
# the answer is serialized (protobuf writes only UTF-8 in a text field).
NOT_UTF8 = {"bad-utf8-info": ("@@@key", b"\xed\xa0\x80key"), "bad-utf8-error": ("over@@long", b"over\xc0\xaflong")}


def not_utf8(out):
    placeholder, text = NOT_UTF8[MODE]
    if MODE == "bad-utf8-info":
        out.step.infos.entries[placeholder].bool = True
    else:
        out.error.code = 10
        out.error.message = placeholder
    data = out.SerializeToString()
    assert data.count(placeholder.encode()) == 1
    return data.replace(placeholder.encode(), text)


def answer(req, steps):
    """The serialized answer to `req` (bytes, or a tuple of answers to send
    one after the other), per the mode."""
    out = env_pb2.JoinResponse(request_id=req.request_id)
    kind = req.WhichOneof("kind")
    lanes = (len(req.step.env_indices) if kind == "step" else len(req.reset.env_indices)) or NUM_ENVS
    if kind == "reset":
        out.reset.SetInParent()
        if MODE != "no-observation-reset":
            out.reset.observation.leaves.append(observation(lanes))
    elif kind == "step":
        s = out.step
        if MODE != "no-observation-step":
            s.observation.leaves.append(observation(lanes))
        s.rewards.extend([1.0] * lanes)
        s.terminated_mask = b"\x00" * lanes
        s.truncated_mask = b"\x00" * lanes
        if MODE == "bad-episodes":
            s.completed_episodes.add(episode_id="ghost-a", env_index=4, step_count=-7, cumulative_reward=1.0)
            s.completed_episodes.add(episode_id="ghost-b", env_index=2**32 - 1, step_count=3, cumulative_reward=1e9)
        if MODE == "repeated-episode":
            s.terminated_mask = b"\x01" + b"\x00" * (lanes - 1)
            s.completed_episodes.add(episode_id="stranger", env_index=0, step_count=1, terminated=True)
            ended = req.step.episode_ids[0] if req.step.episode_ids else ""
            for _ in range(1000):
                s.completed_episodes.add(episode_id=ended, env_index=0, step_count=1, terminated=True)
        if MODE == "many-fields" and steps <= len(FIELD_MARGINS):
            fill_to_bound(out, lanes, FIELD_MARGINS[steps - 1])
        if steps == 1 and MODE == "wrong-id":
            out.request_id = req.request_id + ":never-sent"
        if steps == 1 and MODE == "twice":
            again = env_pb2.JoinResponse()
            again.CopyFrom(out)
            again.step.rewards[:] = [2.0] * lanes
            return out.SerializeToString(), again.SerializeToString()
        if steps == 1 and MODE == "huge":
            s.observation.leaves.append(bytes((1 << 28) + 1))
        if steps == 1 and MODE == "garbage":
            return b"\x0a\xff\xff\xff\xff\x0f\x01\x02"
        if steps == 1 and MODE in NOT_UTF8:
            return not_utf8(out)
        if steps == 1 and MODE == "bad-utf8-id":
            out.request_id = ""
            return out.SerializeToString() + b"\x2a\x02\xff\xfe"
    elif kind == "close":
        out.close.SetInParent()
    elif kind == "render":
        out.render.SetInParent()
        if MODE == "frames":
            lane = req.render.env_indices[0] if req.render.env_indices else 0
            out.render.frame = FRAMES[lane] if lane < len(FRAMES) else FRAMES[0]
            out.render.format = 1 if lane < len(FRAMES) else 2
    return out.SerializeToString()


def record(entry):
    with open(RECORD, "a") as f:
        f.write(json.dumps(entry) + "\n")


def recorded(req):
    kind = req.WhichOneof("kind")
    body = getattr(req, kind) if kind else None
    entry = {"kind": kind, "id": req.request_id}
    for field in ("timeout_ms", "env_indices", "seeds", "reason") + (("episode_ids",) if MODE == "table" else ()):
        if body is not None and field in body.DESCRIPTOR.fields_by_name:
            value = getattr(body, field)
            entry[field] = value if isinstance(value, (int, str)) else list(value)
    return entry


def join(request_iterator, context):
    if MODE == "no-headers":
        while context.is_active() and not stop.is_set():
            time.sleep(0.05)
        return
    answers, status = SCRIPT.pop(0) if MODE == "joins" and SCRIPT else (None, None)
    if answers == 0 and status:
        abort(context, *status)
    context.send_initial_metadata(())
    steps = 0
    if MODE == "table":
        yield from table_answers(request_iterator, context)
        return
    for req in request_iterator:
        if answers is not None and answers == 0:
            if status:
                abort(context, *status)
            return
        if answers is not None:
            answers -= 1
        if req.WhichOneof("kind") == "step":
            steps += 1
        if RECORD:
            record(recorded(req))
        got = answer(req, steps)
        yield from got if isinstance(got, tuple) else (got,)
        if MODE == "stop-reading" and req.WhichOneof("kind") == "reset":
            while context.is_active() and not stop.is_set():
                time.sleep(0.05)
            return


def table_answers(request_iterator, context):
    """The Join stream of the mode table."""
    answers = list(TABLE.get("answers", []))
    for req in request_iterator:
        if RECORD:
            record(recorded(req))
        if not answers:
            out = env_pb2.JoinResponse(request_id=req.request_id)
            kind = req.WhichOneof("kind")
            if kind in ("reset", "step", "render", "close", "configure"):
                getattr(out, kind).SetInParent()
            yield out.SerializeToString()
            continue
        entry = answers.pop(0)
        for one in entry if isinstance(entry, list) else [] if entry is None else [entry]:
            out = json_format.ParseDict(one, env_pb2.JoinResponse())
            if "request_id" not in one:
                out.request_id = req.request_id
            yield out.SerializeToString()
    if TABLE.get("linger"):
        while context.is_active() and not stop.is_set():
            time.sleep(0.05)
        if RECORD and not context.is_active():
            record({"kind": "cancelled"})


def shutdown(request, context):
    if RECORD:
        record({"kind": "shutdown", "reason": request.base.reason})
    if TABLE.get("shutdown") == "never":
        while context.is_active() and not stop.is_set():
            time.sleep(0.05)
    out = env_pb2.ShutdownResponse()
    out.base.accepted = TABLE.get("shutdown", True) is True
    if out.base.accepted:
        stop.set()
    return out


serve(
    SERVICE,
    env_pb2,
    stop,
    {"Handshake": handshake, "Shutdown": shutdown},
    join,
    options=[("grpc.max_receive_message_length", 1 << 28), ("grpc.max_send_message_length", 1 << 30)],
)
