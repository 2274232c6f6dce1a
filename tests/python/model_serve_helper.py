"""Serves one of a few Python models with PyModel.serve in this process.

    python model_serve_helper.py RECIPE LOG_PATH [ADDRESS]

Prints "PORT n" (TCP on 127.0.0.1, a free port) or "UNIX path", then serves
until a signal handler raises: it then prints "INTERRUPTED" and the handler's
exception type. Every call of a model callable is written to LOG_PATH as one
JSON line, so the test can see what the model received.
"""

import gc
import json
import socket
import sys
import threading
import time
import weakref

import numpy as np

import tovrel._tovrel as t

recipe = sys.argv[1]
log = open(sys.argv[2], "a", buffering=1)


def record(kind, **fields):
    log.write(json.dumps({"kind": kind, **fields}) + "\n")


def plain(value):
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (str, int, float)) or value is None:
        return value
    return np.asarray(value).tolist()


def on_close():
    record("close")


def on_episode_end(episode_id):
    record("episode_end", episode_id=episode_id)


def echo(obs, ctx):
    """CartPole: logs the observation and context, pushes left below zero."""
    record("predict", obs=plain(obs), ctx=ctx)
    return 0 if float(np.asarray(obs)[0]) < 0 else 1


def chunk(obs, horizon, ctx):
    """CartPole: a chunk of `horizon` actions, 0 1 0 1 ..."""
    record("chunk", obs=plain(obs), horizon=horizon, ctx=ctx)
    return np.array([i % 2 for i in range(horizon)], dtype=np.int64)


calls = {"n": 0}


def flaky(obs, ctx):
    """Fails every odd call with a ValueError, answers 1 otherwise."""
    calls["n"] += 1
    if calls["n"] % 2 == 1:
        raise ValueError(f"bad observation {calls['n']}")
    return 1


def slow(obs, ctx):
    time.sleep(1.0)
    return 1


ENV_TAGS = {
    "observation": {
        "state": {
            "type": "split",
            "fields": [{"role": t.EEF_POS, "dim": 3}, {"dim": 4}, {"role": t.GRIPPER_POS, "dim": 1}],
        }
    },
    "action": {
        "components": [
            {"role": t.ACTION_DELTA_POS, "dim": 3},
            {"role": t.ACTION_GRIPPER, "dim": 1, "range": [-1, 1]},
        ]
    },
}
MODEL_SPEC = {
    "input": {
        "state": {"type": "state", "components": [t.GRIPPER_POS, t.EEF_POS]},
        "extra": {"type": "custom", "transform": "total"},
    },
    "output": {
        "components": [
            {"role": t.ACTION_DELTA_POS, "dim": 3},
            {"role": t.ACTION_GRIPPER, "dim": 1, "range": [0, 1]},
        ]
    },
}


# Weak references to the Python objects a configured route holds: they must
# be released once serving has ended, whichever thread dropped the route.
held = []


class Total:
    """The custom input "total": the sum of the raw observation's "state"."""

    def __call__(self, raw):
        record("custom", keys=list(raw), state=plain(raw["state"]))
        return float(np.asarray(raw["state"]).sum())


def configure(contract):
    record("configure", id=contract.id, obs=contract.observation_space.kind)
    if contract.id == "missing-plan":
        return {}
    if contract.id == "list":
        return []
    plan = t.adapters_resolve(json.dumps(ENV_TAGS), contract.observation_space, contract.action_space,
                              json.dumps(MODEL_SPEC))
    total = Total()
    held.append(weakref.ref(total))
    return {"plan": plan, "customs": {"total": total}, "obs_encodings": None}


def planned(obs, ctx):
    record("predict", obs=plain(obs), ctx=ctx)
    return [0.1, 0.2, 0.3, 0.5]


def shaped_chunk(obs, horizon, ctx):
    """CartPole: the chunk's form chosen by the observation's first value."""
    case = int(round(float(np.asarray(obs)[0])))
    record("chunk", case=case, horizon=horizon)
    if case == 0:
        return []
    if case == 1:
        return (1, 0, 1, 1, 0)  # longer than the horizon: cut
    return 1  # no leading axis: the horizon's length is asked of the value


def five(obs, horizon, ctx):
    return np.ones(5, dtype=np.int64)


def trivial(obs, ctx):
    return 1


def sleepy(obs, ctx):
    """Two seconds per predict."""
    record("predict_start")
    time.sleep(2.0)
    return 1


# A value of 256 MiB: with its framing, a message carrying it is above gRPC's
# limit of 256 MiB. The answer of "oversized"; tests send observations of it.
OVERSIZED = 2**28


def oversized(obs, ctx):
    """An action of OVERSIZED bytes."""
    return np.zeros(OVERSIZED, dtype=np.uint8)


def lanes(obs, ctx):
    """Any number of CartPole lanes: 1 for each."""
    return np.ones(len(np.asarray(obs)), dtype=np.int64)


# A route "pos" whose state reaches the model as "s"; the model's one-wide action goes back
# unchanged. Routes whose env id starts with "plain" are served without a plan.
POS_TAGS = {
    "observation": {"pos": {"type": "state", "role": "x/pos"}},
    "action": {"components": [{"role": "x/act", "dim": 1}]},
}
POS_SPEC = {
    "input": {"s": {"type": "state", "components": ["x/pos"]}},
    "output": {"components": [{"role": "x/act", "dim": 1}]},
}


def configure_pos(contract):
    if contract.id.startswith("plain"):
        return None
    plan = t.adapters_resolve(json.dumps(POS_TAGS), contract.observation_space, contract.action_space,
                              json.dumps(POS_SPEC))
    return {"plan": plan}


def first_state(obs):
    return float(np.asarray(obs["s"]).reshape(-1)[0])


def spec_less_pos(obs, ctx):
    """A route without a plan: the raw "pos" observation; its first entry times 10."""
    record("spec_less", obs=plain(obs), ctx=ctx)
    return np.asarray(obs["pos"], dtype=np.float32)[..., :1] * 10


def batch_pos(obs, ctxs):
    """The first state entry of every lane, as a generator. An input of 13 drops the last
    action; one of 14 answers an int, which is no iterable."""
    values = [first_state(o) for o in obs]
    record("batch", values=values, ctxs=ctxs, inputs=[sorted(o) for o in obs],
           types=[type(o["s"]).__name__ for o in obs])
    if 13.0 in values:
        return [np.array([v], np.float32) for v in values[:-1]]
    if 14.0 in values:
        return 5
    return (np.array([v], np.float32) for v in values)


def chunk_batch_pos(obs, horizon, ctxs):
    """Per lane a chunk one step longer than the horizon: v, v + 0.25, v + 0.5, ..."""
    values = [first_state(o) for o in obs]
    record("chunk_batch", values=values, horizon=horizon, ctxs=ctxs)
    return [np.array([[v + 0.25 * s] for s in range(horizon + 1)], np.float32) for v in values]


def hung(obs, ctx):
    """A predict that never returns."""
    record("predict_start")
    threading.Event().wait()


def stuck_close():
    """An on_close that never returns."""
    record("close")
    threading.Event().wait()


MODELS = {
    "echo": lambda: t.PyModel(echo, on_close=on_close, on_episode_end=on_episode_end),
    # A route reaches the model's chunk corner at the pinned horizon only
    # through route set-up: configure_fn answers None (no plan).
    "chunk": lambda: t.PyModel(echo, configure_fn=lambda contract: None, predict_chunk_fn=chunk, on_close=on_close),
    "shapes": lambda: t.PyModel(echo, configure_fn=lambda contract: None, predict_chunk_fn=shaped_chunk),
    "native": lambda: t.PyModel(echo, configure_fn=lambda contract: None, predict_chunk_fn=five, native_chunk=4),
    "flaky": lambda: t.PyModel(flaky, on_close=on_close),
    "slow": lambda: t.PyModel(slow, on_close=on_close),
    "plan": lambda: t.PyModel(planned, configure_fn=configure),
    "trivial": lambda: t.PyModel(trivial),
    "sleepy": lambda: t.PyModel(sleepy),
    "hung": lambda: t.PyModel(hung, on_close=on_close),
    "stuck_close": lambda: t.PyModel(trivial, on_close=stuck_close),
    "oversized": lambda: t.PyModel(oversized),
    "lanes": lambda: t.PyModel(lanes),
    "batch": lambda: t.PyModel(spec_less_pos, configure_fn=configure_pos, predict_batch_fn=batch_pos,
                               predict_chunk_batch_fn=chunk_batch_pos),
    "batch_unfused": lambda: t.PyModel(spec_less_pos, configure_fn=configure_pos, predict_batch_fn=batch_pos,
                                       predict_chunk_batch_fn=chunk_batch_pos, allow_fusion=False),
}
# The models of the Join reference (model_server_reference.py), by name.
import model_server_reference  # noqa: E402

for _name in model_server_reference.MODELS:
    MODELS[_name] = (lambda name: lambda: model_server_reference.ref_model(name, t, record))(_name)

# Serve options of some recipes: bounded drain and close.
OPTIONS = {
    "hung": lambda: t.ServeOptions(drain_timeout_seconds=2.0, close_timeout_seconds=2.0),
}

model = MODELS[recipe]()
if len(sys.argv) > 3:
    address = sys.argv[3]
    print("UNIX", address[len("unix://"):], flush=True)
else:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    address = f"tcp://127.0.0.1:{port}"
    print("PORT", port, flush=True)
try:
    options = OPTIONS.get(recipe)
    model.serve(address, options() if options else None)
    print("RETURNED", flush=True)
except BaseException as e:  # noqa: B036 - the signal's exception is what the test looks for
    print("INTERRUPTED", type(e).__name__, flush=True)
gc.collect()
print("ALIVE", sum(1 for ref in held if ref() is not None), "OF", len(held), flush=True)
