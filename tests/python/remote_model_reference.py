"""What a PyModelClient (the remote model behind it) must send and answer, worked out from the
rules of the remote model alone, against the scripted model server of
scripted_model_server.py. `Rules` decides that server's answers and is shared by the
server and the reference, so that both see the same answers.

The route: observation Box(4,) float32, action Discrete(1,000,000) (one int64 on the wire).
An observation [cmd, a, b, tag] tells the server how to answer the predict request that
carries it (request number n, the count in its id):
- 0: a chunk of a actions, the i-th (from 0) being n * 100 + i;
- 1: a model error (code 10) "refused {tag}";
- 2: an answer without actions;
- 3: a chunk of a actions whose frame b is 3 bytes;
- 4: a reset-adapter answer in place of the predict answer;
- 5: the chunk of a, sent b tenths of a second later (later answers overtake it);
- 6: the stream ends: a = 0 with OK, a = 1 with INTERNAL "scripted end";
- 8: first an answer for an id nobody sent, then the chunk of a;
- 9: the chunk of a, sent twice.
A route whose env id starts with "hist" asks for observation history at resolve; one whose
env id holds "flaky" has its first resolve refused with a model error (code 10) "not yet".

`Reference(env_id, horizon, limit)` replays the calls of one client (`reset`, `predict`,
`close`) and gives each call's outcome (("value", action) or ("error", type, text)) and the
requests that reach the server, in the canonical form `canonical` gives the server's record.
"""

from __future__ import annotations

from collections import deque

LIMIT = 0.5  # the request time limit of the clients here, in seconds
EDITION = "2026.06-0.1.0-rc.10"
RELEASE_REASON = "remote model session complete"
BAD_FRAME_TEXT = "length mismatch: slab: got 3 bytes, expected 1 lanes * 8"


class Rules:
    """How the scripted server answers; one per Join stream."""

    def __init__(self):
        self.resolves = 0

    def resolve(self, env_id):
        self.resolves += 1
        if "flaky" in env_id and self.resolves == 1:
            return {"error": "not yet"}
        return {"history": env_id.startswith("hist")}

    @staticmethod
    def predict(n, obs):
        """The server's answer to predict number n: a dict with one of "actions" (the list;
        "bad" marks a bad frame), "error", "wrong_kind", "end" (status code name or "OK");
        and the extras "delay" (seconds), "unknown_first", "twice"."""
        cmd, a, b, tag = (int(v) for v in obs)
        chunk = [n * 100 + i for i in range(a)]
        if cmd == 1:
            return {"error": f"refused {tag}"}
        if cmd == 2:
            return {"actions": []}
        if cmd == 3:
            return {"actions": [("bad" if i == b else v) for i, v in enumerate(chunk)]}
        if cmd == 4:
            return {"wrong_kind": True}
        if cmd == 5:
            return {"actions": chunk, "delay": b / 10}
        if cmd == 6:
            return {"end": "OK" if a == 0 else "INTERNAL"}
        if cmd == 8:
            return {"actions": chunk, "unknown_first": True}
        if cmd == 9:
            return {"actions": chunk, "twice": True}
        return {"actions": chunk}


class Reference:
    def __init__(self, env_id, horizon=1, limit=LIMIT):
        self.env_id = env_id
        self.horizon = horizon
        self.limit = limit
        self.rules = Rules()
        self.sent = []  # the requests that reach the server
        self.episode = None
        self.seed = None
        self.ended = []
        self.replay = deque()
        self.history = []
        self.seq = 0
        self.step = 0
        self.resolved = False
        self.wants_history = False
        self.stream = "open"  # "open", or "gone" once the server ended it
        self.episodes = 0

    # -- the wire

    def _send(self, request):
        """Sends a request: its answer as a dict, or an error outcome."""
        if self.stream == "gone":
            return ("error", "ConnectionError", "connection closed")
        self.sent.append(request)
        kind = request[0]
        if kind == "resolve_adapter":
            return self.rules.resolve(self.env_id)
        if kind == "predict":
            answer = Rules.predict(request[1], request[5])
            if "end" in answer:
                self.stream = "gone"
                if answer["end"] == "OK":
                    return ("error", "ConnectionError", "model join stream ended")
                return ("error", "ConnectionError", "Internal: scripted end")
            if answer.get("delay", 0) > self.limit:
                return ("error", "TimeoutError", f"remote model request timed out after {self.limit:.3f}s")
            return answer
        return {}

    @staticmethod
    def _failed(answer):
        return isinstance(answer, tuple)

    def _model_error(self, answer):
        return ("error", "RuntimeError", f"model error: {answer['error']}")

    # -- the calls

    def reset(self, seed=None):
        self.episodes += 1
        if self.episode is not None:
            self.ended.append(self.episode)
        self.episode = f"E{self.episodes}"
        self.seed = seed
        self.replay.clear()
        self.history = []

    def _flush(self):
        if not self.ended:
            return None
        ids, self.ended = self.ended, []
        self.seq += 1
        answer = self._send(("reset_adapter", self.seq, ids))
        return answer if self._failed(answer) else None

    def predict(self, obs):
        if self.episode is None:
            return ("error", "RuntimeError", "call reset() before predict()")
        info = (self.episode, self.seed)
        if not self.resolved:
            answer = self._send(("resolve_adapter", self.horizon, True))
            if self._failed(answer):
                return answer
            if "error" in answer:
                return self._model_error(answer)
            self.wants_history = answer["history"]
            self.resolved = True
        failed = self._flush()
        if failed:
            return failed
        s = self.step
        self.step += 1
        if self.replay:
            if self.wants_history:
                self.history.append((info, s, tuple(obs)))
            return ("value", self.replay.popleft())
        self.seq += 1
        history, self.history = self.history, []
        answer = self._send(("predict", self.seq, [info], history, s if self.wants_history else None, tuple(obs)))
        if self._failed(answer):
            return answer
        if "error" in answer:
            return self._model_error(answer)
        if "wrong_kind" in answer:
            return ("error", "RuntimeError",
                    "unexpected message: expected PredictResponse, got Some(ResetAdapter(ResetAdapterResponse))")
        actions = answer["actions"]
        if not actions:
            return ("error", "RuntimeError", "predict returned no actions for a single-env route")
        # The actions decoded before a bad frame would stay for replay; this build decodes
        # an answer's chunk whole first and keeps none of a chunk that fails (README).
        if "bad" in actions:
            return ("error", "RuntimeError", BAD_FRAME_TEXT)
        self.replay.extend(actions)
        return ("value", self.replay.popleft())

    def close(self):
        if not self.resolved:
            return ("value", None)
        if self.episode is not None:
            self.ended.append(self.episode)
            self.episode = None
        failed = self._flush()
        if failed:
            return failed
        answer = self._send(("release_adapter", RELEASE_REASON))
        return answer if self._failed(answer) else ("value", None)


def canonical(records):
    """The server's records of one route (dicts, see scripted_model_server.detail) in the
    reference's form, episode ids renamed E1, E2, ... in the order they first appear and
    checked to be carried alike by the context and the request id."""
    names = {}

    def name(episode):
        if episode not in names:
            names[episode] = f"E{len(names) + 1}"
        return names[episode]

    out = []
    for r in records:
        kind = r["kind"]
        env_id = r["context"][1]
        assert r["context"][2] == r["id"], r
        if kind == "resolve_adapter":
            assert r["id"] == f"{env_id}:resolve_adapter", r
            out.append((kind, r["horizon"], r["history"]))
        elif kind == "release_adapter":
            assert r["id"] == f"{env_id}:release_adapter", r
            out.append((kind, r["reason"]))
        elif kind == "reset_adapter":
            prefix = f"{env_id}:reset_adapter:"
            assert r["id"].startswith(prefix), r
            out.append((kind, int(r["id"][len(prefix):]), [name(e) for e in r["episode_ids"]]))
        else:
            prefix = f"{env_id}:predict:"
            assert r["id"].startswith(prefix), r
            episodes = [(name(e), s) for e, s in r["episodes"]]
            history = [([(name(e), s) for e, s in h["episodes"]][0], h["step"], tuple(h["observation"]))
                       for h in r["history"]]
            out.append((kind, int(r["id"][len(prefix):]), episodes, history, r["step"], tuple(r["observation"])))
    # The reference names its episodes by reset; renamed by first appearance too, the two
    # forms compare alike whatever episodes never reached the server.
    return out


def renamed(requests):
    """The reference's requests with its episode names renumbered by first appearance."""
    names = {}

    def name(episode):
        if episode not in names:
            names[episode] = f"E{len(names) + 1}"
        return names[episode]

    out = []
    for r in requests:
        if r[0] == "reset_adapter":
            out.append((r[0], r[1], [name(e) for e in r[2]]))
        elif r[0] == "predict":
            episodes = [(name(e), s) for e, s in r[2]]
            history = [((name(i[0]), i[1]), s, o) for i, s, o in r[3]]
            out.append((r[0], r[1], episodes, history, r[4], r[5]))
        else:
            out.append(r)
    return out
