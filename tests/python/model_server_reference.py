"""What a served PyModel answers on its Join stream, worked out independently of the server.

The models here are small and deterministic (`ref_model`), so that the reference can tell
what every callable returns. The environment of every route: observation Dict{"cam":
Box(0, 255, (2, 2, 3), uint8), "pos": Box(2,) float32}, action Box(3,) float32. A lane of a
request is written {"ep": id, "seed": int or None, "cam": pixel value, "pos": [a, b]}.

Routes are configured by their env id's prefix:
- "plain": no plan (spec-less); "stack": the state "s" and a 2x2 camera "cam" stacked 3 deep;
  "refuse", "empty", "list": configure_fn raises, answers {} or answers [];
  anything else: the state "s" alone ("flat").
The first state entry is a command: -1 makes the model raise, -2 answer two numbers instead
of three, -4 answer None; otherwise a flat route's action is [a, b, seed or -0.5], a stacked
route's the first pixel of each frame of its window, a spec-less route's [a, b, cam]. A chunk
corner answers int(b) steps when b >= 1 (else horizon + 1), step k being the action with k
added to its first entry.

`Reference` runs the requests of one server (a list of Join request descriptions, see
`Reference.answer`) through the rules of the model server and the adapted model engine and
returns each request's answer as the comparison form the test client prints.
"""

import json

import numpy as np

STATE_TAGS = {"type": "state", "role": "x/pos"}
TAGS = {
    "observation": {"cam": {"type": "image", "role": "image/primary"}, "pos": STATE_TAGS},
    "action": {"components": [{"role": "x/act", "dim": 3}]},
}
FLAT_SPEC = {
    "input": {"s": {"type": "state", "components": ["x/pos"]}},
    "output": {"components": [{"role": "x/act", "dim": 3}]},
}
STACK_SPEC = {
    "input": {
        "s": {"type": "state", "components": ["x/pos"]},
        "cam": {"type": "image", "role": "image/primary", "height": 2, "width": 2, "stack": 3},
    },
    "output": {"components": [{"role": "x/act", "dim": 3}]},
}
STACK = 3
FRAME_BYTES = 2 * 2 * 3
FLAT_SUMMARY = "{s: float32[2]}"
STACK_SUMMARY = "{cam: uint8[3, 2, 2, 3], s: float32[2]}"

MODELS = {
    # name: the declarations of PyModel (which callables are given, allow_fusion, native_chunk)
    "ref": {"configure": True, "chunk": True, "batch": False, "chunk_batch": False, "fusion": True, "native": None},
    "ref_batch": {"configure": True, "chunk": True, "batch": True, "chunk_batch": True, "fusion": True,
                  "native": None},
    "ref_native": {"configure": True, "chunk": True, "batch": False, "chunk_batch": False, "fusion": True,
                   "native": 4},
    "ref_noconf": {"configure": False, "chunk": True, "batch": False, "chunk_batch": False, "fusion": True,
                   "native": None},
}


# ----------------------------------------------------------------- the models (served side)


def ref_model(name, t, record):
    """The PyModel of `name`, built with the module `t`; `record(kind, **fields)` logs a call."""
    decl = MODELS[name]

    def configure(contract):
        env = contract.id
        record("configure", id=env)
        if env.startswith("plain"):
            return None
        if env.startswith("refuse"):
            raise RuntimeError(f"configure refused {env}")
        if env.startswith("empty"):
            return {}
        if env.startswith("list"):
            return []
        spec = STACK_SPEC if env.startswith("stack") else FLAT_SPEC
        plan = t.adapters_resolve(json.dumps(TAGS), contract.observation_space, contract.action_space,
                                  json.dumps(spec))
        return {"plan": plan}

    def predict(obs, ctx):
        record("predict", ctx=ctx)
        if obs is None:
            raise LookupError("no observation")
        if "pos" in obs:
            return spec_less_action(obs, ctx)
        return plan_action(obs, ctx)

    def chunk(obs, horizon, ctx):
        record("chunk", horizon=horizon, ctx=ctx)
        if "pos" in obs:
            first = spec_less_action(obs, ctx)
            a, b = float(first[0]), float(first[1])
        else:
            first = plan_action(obs, ctx)
            a, b = first_state(obs)
        steps = int(b) if b >= 1 else horizon + 1
        return np.array([[first[0] + k, *first[1:]] for k in range(steps)], np.float32).reshape(steps, len(first))

    def batch(obs, ctxs):
        record("batch", lanes=len(obs))
        return [plan_action(o, c) for o, c in zip(obs, ctxs)]

    def chunk_batch(obs, horizon, ctxs):
        record("chunk_batch", lanes=len(obs), horizon=horizon)
        return [chunk(o, horizon, c) for o, c in zip(obs, ctxs)]

    def on_episode_end(episode_id):
        record("episode_end", episode_id=episode_id)
        if episode_id.startswith("bad"):
            raise RuntimeError(f"cannot end {episode_id}")

    return t.PyModel(
        predict,
        configure_fn=configure if decl["configure"] else None,
        on_episode_end=on_episode_end,
        predict_chunk_fn=chunk if decl["chunk"] else None,
        predict_batch_fn=batch if decl["batch"] else None,
        predict_chunk_batch_fn=chunk_batch if decl["chunk_batch"] else None,
        allow_fusion=decl["fusion"],
        native_chunk=decl["native"],
    )


def first_state(obs):
    s = np.asarray(obs["s"], np.float32).reshape(-1)
    return float(s[0]), float(s[1])


def command(a, b):
    if a == -1:
        raise ValueError(f"refused {b:g}")
    if a == -2:
        return [1.0, 2.0]
    if a == -4:
        return None
    return False


def plan_action(obs, ctx):
    a, b = first_state(obs)
    refusal = command(a, b)
    if refusal is not False:
        return refusal
    if "cam" in obs:
        cam = np.asarray(obs["cam"])
        return np.array([cam[k, 0, 0, 0] for k in range(cam.shape[0])], np.float32)
    seed = ctx["episode_seed"]
    return np.array([a, b, -0.5 if seed is None else seed], np.float32)


def spec_less_action(obs, ctx):
    pos = np.asarray(obs["pos"], np.float32)
    cam = np.asarray(obs["cam"])
    if pos.ndim == 1:
        refusal = command(float(pos[0]), float(pos[1]))
        if refusal is not False:
            return refusal
        return np.array([pos[0], pos[1], cam[0, 0, 0]], np.float32)
    if (pos[:, 0] == -1).any():
        raise ValueError(f"refused {float(pos[0, 1]):g}")
    return np.stack([pos[:, 0], pos[:, 1], cam[:, 0, 0, 0].astype(np.float32)], axis=1)


# ----------------------------------------------------------------- the reference


INTERNAL, INVALID, UNSUPPORTED = 10, 2, 5
BUILD_EDITIONS = ["2026.06-0.1.0-rc.10"]


def debug_str(text):
    """A text in the quoted debug form of the server's messages."""
    out = ['"']
    for ch in text:
        code = ord(ch)
        if ch in "\"\\":
            out.append("\\" + ch)
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\0":
            out.append("\\0")
        elif code < 0x20 or code == 0x7F:
            out.append("\\u{%x}" % code)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


class Fail(Exception):
    """A failure of a handler step: `kind` "model" or "internal" and the message."""

    def __init__(self, kind, message, recoverable=False):
        super().__init__(message)
        self.kind, self.message, self.recoverable = kind, message, recoverable

    def display(self):
        return ("model error: " if self.kind == "model" else "internal error: ") + self.message

    def annotate(self, summary):
        if self.kind in ("model", "internal", "decode"):
            return Fail(self.kind, self.message + "\n" + summary, self.recoverable)
        return self


def error(code, message, recoverable=False):
    return {"kind": "error", "code": code, "message": message, "recoverable": recoverable}


def from_fail(fail):
    return error(INTERNAL, fail.display(), fail.recoverable)


BAD_ACTION = object()  # a plan action of two numbers: the action plan refuses it


def f32(x):
    return float(np.float32(x))


class Reference:
    """The server, handler and model state of one served model, fed request by request."""

    def __init__(self, model="ref", history_limit=2147483648):
        self.decl = MODELS[model]
        self.history_limit = history_limit
        self.server_routes = {}  # env id -> the stream that resolved it last
        self.stream = 0
        self.routes = {}  # env id -> {"kind", "h", "hist", "eps": {id: {"last", "window"}}}
        self.horizons = {}  # spec-less env id -> h >= 2
        self.episode_ends = []  # ids given to on_episode_end, in order

    # -- helpers of the engine

    def has_route_setup(self):
        return self.decl["configure"]

    def held(self):
        return sum(len(r["eps"]) for r in self.routes.values())

    def episode(self, route, ep):
        return route["eps"].setdefault(ep, {"last": None, "window": []})

    def advance(self, route, ep, step):
        state = self.episode(route, ep)
        last = state["last"]
        if last is not None and step != last + 1:
            raise Fail("model", f"observation history for episode {ep} is not consecutive: step {step} arrived "
                                f"after step {last} (expected {last + 1}); every env step of the episode must "
                                "reach the model exactly once, in order")
        state["last"] = step

    def push(self, route, ep, lane):
        """Pushes a lane's frame into a stacked route's window (a plan without stacks keeps no
        per-episode state unless it counts steps)."""
        if route["kind"] != "stack":
            return []
        state = self.episode(route, ep)
        window = state["window"] or [lane["cam"]] * STACK
        state["window"] = (window + [lane["cam"]])[-STACK:]
        return state["window"]

    # -- resolution (server arm and engine)

    def resolve(self, req):
        if req.get("no_ctx"):
            return error(INVALID, "resolve_adapter missing adapter context")
        env = req["env"]
        if env == "":
            return error(INVALID, "resolve_adapter env_id is empty")
        if req.get("no_spec"):
            return error(INVALID, "resolve_adapter missing env_spec")
        edition = req.get("edition", "")
        if edition and edition.strip() not in BUILD_EDITIONS:
            listed = "[" + ", ".join(debug_str(e) for e in BUILD_EDITIONS) + "]"
            return error(INVALID, f"runtime pinned this route to workflow edition {debug_str(edition)}, which this "
                                  f"model build does not implement (implements {listed})")
        if req.get("no_action"):
            return error(INVALID, "env EnvSpec has no action_space; a model worker cannot encode actions without it")
        needs = {"native_chunk": self.decl["native"], "history": None}
        if self.has_route_setup():
            try:
                needs["history"] = self.resolve_route(env, req.get("spec_id", env), req.get("h", 0),
                                                      req.get("hist", False))
            except Fail as fail:
                return from_fail(fail)
        else:
            needs["native_chunk"] = None
        self.server_routes[env] = self.stream
        return {"kind": "resolve_adapter", **needs}

    def resolve_route(self, env, spec_id, h, delivers):
        native = self.decl["native"]
        if h > 1024:
            raise Fail("model", f"runtime pinned execution_horizon={h}, over the 1024 bound")
        if native is not None:
            if self.decl["chunk"] or self.decl["chunk_batch"]:
                if native < h:
                    raise Fail("model", f"runtime pinned execution_horizon={h} but the model declares "
                                        f"native_chunk={native}: it cannot produce that many actions per predict. "
                                        f"Lower the horizon to at most {native}")
            else:
                raise Fail("model", f"model declares native_chunk={native} but defines no chunk corner "
                                    "(predict_chunk / predict_chunk_batch); drop the declaration or add the corner")
        if spec_id.startswith("refuse"):
            raise Fail("internal", f"RuntimeError: configure refused {spec_id}")
        if spec_id.startswith("empty"):
            raise Fail("internal", "ValueError: served route is missing 'plan'")
        if spec_id.startswith("list"):
            raise Fail("internal", "TypeError: 'list' object is not an instance of 'dict'")
        if spec_id.startswith("plain"):
            if h <= 1:
                self.horizons.pop(env, None)
            else:
                self.horizons[env] = h
            return None
        kind = "stack" if spec_id.startswith("stack") else "flat"
        history = None
        negotiated = False
        if kind == "stack":
            per_lane = STACK * FRAME_BYTES
            if per_lane > self.history_limit:
                raise Fail("model", f"frame windows would hold {per_lane} bytes across 1 lane(s) ({per_lane} per "
                                    f"lane), above the {self.history_limit}-byte budget: shrink stack/size, or raise "
                                    "TOVREL_FRAME_HISTORY_LIMIT_BYTES")
            if delivers:
                history = {"keys": ["cam"], "prunable": False}
                negotiated = True
            elif h > 1:
                raise Fail("model", f"frame-stacking (input 'cam' stack={STACK}) needs every env step, but the "
                                    "runtime did not offer observation history (delivers_history) at "
                                    f"execution_horizon={h}: the window would hold only decision-point frames. "
                                    "Use a runtime that delivers history, stack=1, or execution_horizon=1.")
        self.routes[env] = {"kind": kind, "h": max(h, 1), "hist": negotiated, "eps": {}}
        return history

    # -- predictions

    def prepare(self, req):
        """The server's checks of a predict request; returns the env id or raises Fail."""
        if req.get("no_ctx"):
            raise Fail("internal", "model request missing adapter context")
        if req["env"] == "":
            raise Fail("internal", "model env_id is empty")
        if req.get("rid", "x") == "":
            raise Fail("internal", "model request_id is empty")
        lanes = req["lanes"]
        if not lanes:
            raise Fail("internal", "model predict must include at least one episode_id")
        seen = set()
        for i, lane in enumerate(lanes):
            if lane["ep"] == "":
                raise Fail("internal", f"model predict episode_info[{i}].episode_id is empty")
            if lane["ep"] in seen:
                raise Fail("internal", f"model predict has duplicate episode_id {debug_str(lane['ep'])}")
            seen.add(lane["ep"])
        if req["env"] not in self.server_routes:
            raise Fail("model", "model env adapter was not resolved")
        return req["env"]

    def assemble(self, route, req):
        """The model inputs of an adapted route's request (one per lane)."""
        if req.get("no_obs"):
            raise Fail("model", "observation absent; a predict request must carry an observation")
        if route["hist"]:
            for row in req.get("history", []):
                if row.get("no_obs"):
                    raise Fail("model", "history frame carries no observation")
                for lane in row["lanes"]:
                    if lane["ep"] == "":
                        raise Fail("model", f"history row at step {row['step']} has a lane with no episode_id")
                    self.advance(route, lane["ep"], row["step"])
                    self.push(route, lane["ep"], lane)
            if req.get("step") is None:
                raise Fail("model", "predict request carries no step but this route negotiated observation "
                                    "history; stamp every request and history row with the producer's env-step "
                                    "counter")
        elif req.get("history"):
            raise Fail("model", "predict request carries observation history rows but this route did not negotiate "
                                "history (ResolveAdapterResponse.history was unset): send rows only to a route that "
                                "asked for them")
        if req.get("bad_obs"):
            raise Fail("bad_obs", "")
        inputs = []
        for lane in req["lanes"]:
            if route["hist"]:
                self.advance(route, lane["ep"], req["step"])
            window = self.push(route, lane["ep"], lane)
            inputs.append({"pos": lane["pos"], "window": list(window), "seed": lane.get("seed")})
        return inputs

    def corner_action(self, route, inp):
        """One plan action of the model for an assembled input, or Fail."""
        a, b = f32(inp["pos"][0]), f32(inp["pos"][1])
        if a == -1:
            raise Fail("internal", f"ValueError: refused {b:g}")
        if a == -2:
            return BAD_ACTION
        if a == -4:
            raise Fail("decode", "")
        if route["kind"] == "stack":
            return [float(v) for v in inp["window"]]
        return [a, b, -0.5 if inp["seed"] is None else f32(inp["seed"])]

    def chunk_of(self, first, b, horizon):
        steps = int(b) if b >= 1 else horizon + 1
        return [[f32(first[0] + k), first[1], first[2]] for k in range(steps)]

    def dispatch(self, route, inputs, h):
        """Per-lane frames (lists of plan actions, or Fail markers for actions) of the model's corners."""
        native = self.decl["native"]
        chunked = h >= 2 and (self.decl["chunk_batch"] or self.decl["chunk"])
        frames = []
        for inp in inputs:
            first = self.corner_action(route, inp)
            if not chunked:
                frames.append([first])
                continue
            lane = [BAD_ACTION] * len(self.chunk_of([0, 0, 0], f32(inp["pos"][1]), h)) if first is BAD_ACTION \
                else self.chunk_of(first, f32(inp["pos"][1]), h)
            if native is not None:
                if len(lane) != native:
                    raise Fail("model", f"model declares native_chunk={native} but its chunk corner returned "
                                        f"{len(lane)} frames at execution_horizon={h}: return the WHOLE native chunk "
                                        "and let the runtime execute its prefix (do not slice to the horizon), or "
                                        "drop the declaration")
            frames.append(lane[:h] if len(lane) >= h else lane)
        return frames

    def finish(self, frames):
        if any(not lane for lane in frames):
            raise Fail("model", "a chunked model returned an empty action chunk")
        if any(f is BAD_ACTION for lane in frames for f in lane):
            raise Fail("action", "")
        replay = min(len(lane) for lane in frames) - 1
        return [[lane[s] for lane in frames] for s in range(replay + 1)]

    def summary(self, route, n):
        if n == 0:
            return "adapter-assembled model input: (no lanes)"
        text = STACK_SUMMARY if route["kind"] == "stack" else FLAT_SUMMARY
        return f"adapter-assembled model input (per lane): {text}; lanes: {n}"

    def predict_route(self, route, req):
        inputs = self.assemble(route, req)
        try:
            frames = self.dispatch(route, inputs, route["h"])
        except Fail as fail:
            raise fail.annotate(self.summary(route, len(inputs))) from None
        return self.finish(frames)

    def predict_spec_less(self, env, req):
        h = self.horizons.get(env, 1)
        lanes = req["lanes"]
        if req.get("no_obs"):
            # no rows decode to no lanes
            if h >= 2 and self.decl["chunk"] and len(lanes) == 1:
                raise Fail("internal", "RuntimeError: spec-less chunked predict received no observation lane")
            raise Fail("internal", "LookupError: no observation")
        if req.get("bad_obs"):
            raise Fail("bad_spec_less_obs", "")
        actions = []
        for lane in lanes:
            a, b = f32(lane["pos"][0]), f32(lane["pos"][1])
            if a == -1:
                raise Fail("internal", f"ValueError: refused {f32(lanes[0]['pos'][1]):g}")
            if len(lanes) == 1:
                if a == -2:
                    raise Fail("spec_action", "")
                if a == -4:
                    raise Fail("spec_action", "")
            actions.append([a, b, float(lane["cam"])])
        if h <= 1 or not self.decl["chunk"] or len(lanes) != 1:
            return [actions]
        first = actions[0]
        steps = self.chunk_of(first, first[1], h)
        native = self.decl["native"]
        if native is not None and len(steps) != native:
            raise Fail("internal", f"ValueError: model declares native_chunk={native} but its chunk corner returned "
                                   f"{len(steps)} frames at execution_horizon={h}: return the WHOLE native chunk and "
                                   "let the runtime execute its prefix (do not slice to the horizon), or drop the "
                                   "declaration")
        steps = steps[:h]
        if not steps:
            raise Fail("internal", "ValueError: predict_chunk returned an empty chunk; return at least one action")
        return [[s] for s in steps]

    def predict_one(self, req):
        """PredictFrames of the handler for an observation the server prepared."""
        route = self.routes.get(req["env"])
        if route is None:
            return self.predict_spec_less(req["env"], req)
        return self.predict_route(route, req)

    def predict(self, req):
        try:
            env = self.prepare(req)
        except Fail as fail:
            return from_fail(fail)
        try:
            frames = self.predict_one(req)
        except Fail as fail:
            return self.fail_answer(fail, held=self.held())
        return {"kind": "predict", "env": env, "frames": frames, "held": self.held()}

    def fail_answer(self, fail, held=None):
        if fail.kind in ("model", "internal"):
            out = from_fail(fail)
        else:
            # failures whose words are the adapters' or the codec's: their start and end are known
            prefix = {"action": "model error: ", "bad_obs": "model error: ",
                      "bad_spec_less_obs": "internal error: model error: ", "decode": "internal error: TypeError: ",
                      "spec_action": "internal error: "}[fail.kind]
            out = {"kind": "error", "code": INTERNAL, "prefix": prefix, "suffix": fail.message}
        if held is not None:
            out["held"] = held
        return out

    def grouped(self, req):
        prepared = []
        results = [None] * len(req["groups"])
        for i, group in enumerate(req["groups"]):
            try:
                self.prepare(group)
                prepared.append(i)
            except Fail as fail:
                results[i] = self.fail_answer(fail)
        fused = self.decl["fusion"] and (self.decl["batch"] or self.decl["chunk_batch"]) and len(prepared) >= 2
        if not fused:
            for i in prepared:
                try:
                    results[i] = {"kind": "predict", "env": req["groups"][i]["env"],
                                  "frames": self.predict_one(req["groups"][i])}
                except Fail as fail:
                    results[i] = self.fail_answer(fail)
        else:
            self.grouped_fused(req["groups"], prepared, results)
        return {"kind": "grouped_predict", "results": results, "held": self.held()}

    def grouped_fused(self, groups, prepared, results):
        ready = []  # (group index, route, inputs)
        for i in prepared:
            group = groups[i]
            route = self.routes.get(group["env"])
            try:
                if route is None:
                    results[i] = {"kind": "predict", "env": group["env"], "frames": self.predict_spec_less(
                        group["env"], group)}
                else:
                    ready.append((i, route, self.assemble(route, group)))
            except Fail as fail:
                results[i] = self.fail_answer(fail)
        for h in sorted({r["h"] for _, r, _ in ready}):
            members = [(i, r, inputs) for i, r, inputs in ready if r["h"] == h]
            batched = (h >= 2 and self.decl["chunk_batch"]) or (self.decl["batch"] and not (h >= 2 and self.decl["chunk"]))
            if not batched:
                for i, route, inputs in members:
                    try:
                        frames = self.dispatch(route, inputs, h)
                    except Fail as fail:
                        results[i] = self.fail_answer(fail.annotate(self.summary(route, len(inputs))))
                        continue
                    try:
                        results[i] = {"kind": "predict", "env": groups[i]["env"], "frames": self.finish(frames)}
                    except Fail as fail:
                        results[i] = self.fail_answer(fail)
                continue
            try:
                per_group = [self.dispatch(route, inputs, h) for _, route, inputs in members]
            except Fail as fail:
                for i, route, inputs in members:
                    results[i] = self.fail_answer(fail.annotate(self.summary(route, len(inputs))))
                continue
            for (i, _, _), frames in zip(members, per_group):
                try:
                    results[i] = {"kind": "predict", "env": groups[i]["env"], "frames": self.finish(frames)}
                except Fail as fail:
                    results[i] = self.fail_answer(fail)

    # -- the other arms

    def reset(self, req):
        if req.get("no_ctx") or req["env"] == "":
            return error(INVALID, "reset_adapter missing env_id")
        route = self.routes.get(req["env"])
        ids = req.get("episodes", [])
        if route is not None:
            if not ids:
                route["eps"].clear()
            for ep in ids:
                route["eps"].pop(ep, None)
        for ep in ids:
            self.episode_ends.append(ep)
            if ep.startswith("bad"):
                return error(INTERNAL, f"internal error: RuntimeError: cannot end {ep}")
        return {"kind": "reset_adapter"}

    def release(self, req):
        if req.get("no_ctx") or req["env"] == "":
            return error(INVALID, "release_adapter missing env_id")
        env = req["env"]
        self.server_routes.pop(env, None)
        if self.has_route_setup():
            self.routes.pop(env, None)
            self.horizons.pop(env, None)
        return {"kind": "release_adapter"}

    def close(self, req):
        self.end_stream()
        return {"kind": "close"}

    def end_stream(self):
        """A stream that closes or ends releases the routes it resolved last: this server keeps
        no route for a client that is gone, and one client's close leaves the others' routes."""
        for env in [e for e, owner in self.server_routes.items() if owner == self.stream]:
            del self.server_routes[env]
            if self.has_route_setup():
                self.routes.pop(env, None)
                self.horizons.pop(env, None)

    def answer(self, req):
        """The expected answer of one request description (see the test's client for the fields)."""
        op = req["op"]
        handlers = {"resolve": self.resolve, "predict": self.predict, "grouped": self.grouped,
                    "reset": self.reset, "release": self.release, "close": self.close}
        if op == "empty":
            return error(UNSUPPORTED, "empty or unrecognized Join request (a newer-edition arm this build does not "
                                      "implement?)", True)
        return handlers[op](req)


def expected_answers(streams, model="ref", history_limit=2147483648):
    """The answers of each stream's requests, in request order (a close ends a stream); the
    streams run one after the other."""
    ref = Reference(model, history_limit)
    out = []
    for index, requests in enumerate(streams):
        ref.stream = index
        answers = []
        for req in requests:
            if req["op"] == "sync":
                continue
            answers.append(ref.answer(req))
            if req["op"] == "close":
                break
        else:
            ref.end_stream()
        out.append(answers)
    return out, ref
