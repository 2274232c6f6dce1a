"""An independent model of what a served Python environment answers on its Join
stream, request by request, written from the rules of the environment server
rather than from its code: the lane-set checks, the episode tracker (ids and
their numbering, step counts, returns, interrupted, completed and abandoned
episodes, when final infos are attached), the NEXT_STEP lane contract, the
wire adapters (lockstep vectors and single-environment lanes), the Python
wrapper's step and reset, in-band errors with their codes, and deadlines.

`ReferenceEndpoint` serves its own copies of the scripted environments below,
calling them exactly as the server calls its copies, and gives for every
request the answer that the server must send, in the form `normalize` makes of
an answer read off the wire by grpc_env_driver.py. Requests are handled one at
a time in order (a client that waits for each answer); lane requests sent back
to back must end in the same answers.

Where the project chose a sounder behaviour than the plain rules, the model
follows the project and says so (ARCHITECTURE.md, "Server: one driver per
session, on the environment's own thread"): a whole
reset with one seed on a vector environment notes seed + k for lane k (the
seeds Gymnasium gives its lanes); a step or reset that outlives its deadline
still counts in the tracker, and a late step's time-out carries the episodes
it ended; a vector environment's batched infos give a finished lane its part
(the keys whose "_key" flags the lane); a reset of several lanes sends their
infos as "final_info" without the "_final_info" mask (no lane finished).
"""
from __future__ import annotations

import base64
import inspect
import math
import time
from dataclasses import dataclass, field

import gymnasium as gym
import numpy as np

# ---- wire vocabulary

CODES = {
    "ENV_ERROR_CODE_UNSPECIFIED": 0,
    "ENV_ERROR_CODE_TIMEOUT": 1,
    "ENV_ERROR_CODE_INVALID_ACTION": 2,
    "ENV_ERROR_CODE_NOT_READY": 3,
    "ENV_ERROR_CODE_BUSY": 4,
    "ENV_ERROR_CODE_UNSUPPORTED": 5,
    "ENV_ERROR_CODE_INTERNAL": 10,
    "ENV_ERROR_CODE_CRASHED": 11,
    "ENV_ERROR_CODE_CANCELLED": 12,
    "ENV_ERROR_CODE_CLOSED": 13,
}
TIMEOUT, INVALID_ACTION, UNSUPPORTED, INTERNAL = 1, 2, 5, 10
RECOVERABLE = {1, 2, 3, 4, 5}
EDITION = "2026.06-0.1.0-rc.10"
U64_MAX = 2**64 - 1


@dataclass(frozen=True)
class Prefix:
    """An expected text of which only the beginning is fixed (the rest is an
    exception's or a space check's own wording)."""

    text: str

    def __eq__(self, other):
        if isinstance(other, Prefix):
            return self.text == other.text
        return isinstance(other, str) and other.startswith(self.text)

    def __hash__(self):
        return hash(self.text)


def error(code, message, recoverable=None, interrupted=()):
    return {
        "kind": "error",
        "code": code,
        "message": message,
        "recoverable": code in RECOVERABLE if recoverable is None else recoverable,
        "interrupted": list(interrupted),
    }


# ---- scripted environments
#
# One lane: a Box(-1e6, 1e6, (2,), float32) observation [tag, t] (t counts the
# steps since the last reset; a reset shows [tag, seed % 1000] or [tag, -1]),
# a Discrete(3) action, the reward t + action / 2, and the info {"t": t}. The
# script maps a step number (t after the step) to what that step does instead:
#   "term", "trunc"        end the episode (terminated / truncated)
#   "term+trunc"           both flags
#   ("sleep", s)           sleep s seconds first, then step normally
#   ("sleep", s, what)     sleep s seconds first, then do `what`
#   ("raise", text)        raise ValueError(text)
#   "bad_obs"              an observation of shape (3,)
#   "list"                 the five values as a list
#   "three"                a tuple of three values
#   "intflag"              terminated given as the integer 1
#   "legacy_done"          the four legacy values, done, no time limit
#   "legacy_limit"         the four legacy values, done by the time limit
#   "info_none"            info None
#   "final_info"           end the episode (terminated) with info {"final_info": {"tag": tag}}
# Under NEXT_STEP the step after a finished one is the autoreset observation
# [tag, 0] with reward 0, never done, info {"autoreset": 1}; the script key
# "autoreset_reward" gives it the reward 7 instead, "autoreset_done" makes it
# report termination. A reset script maps the reset's number (counting from 1)
# to ("sleep", s), ("raise", text), "obs_only" (no info), "info_none" (info
# None) or "text_info" (a text where the info belongs).

OBS_SPACE = gym.spaces.Box(-1e6, 1e6, (2,), np.float32)
ACT_SPACE = gym.spaces.Discrete(3)


class ScriptedLane:
    observation_space = OBS_SPACE
    action_space = ACT_SPACE

    def __init__(self, tag, script=None, next_step=False, reset_script=None):
        self.tag = tag
        self.script = dict(script or {})
        self.reset_script = dict(reset_script or {})
        self.next_step = next_step
        self.metadata = {"autoreset_mode": "NextStep" if next_step else "Disabled"}
        self.t = 0
        self.resets = 0
        self.autoreset_due = False
        self.autoresets = 0

    def reset(self, seed=None, options=None):
        self.resets += 1
        what = self.reset_script.get(self.resets)
        if isinstance(what, tuple) and what[0] == "sleep":
            time.sleep(what[1])
        elif isinstance(what, tuple) and what[0] == "raise":
            raise ValueError(what[1])
        self.t = 0
        self.autoreset_due = False
        first = -1.0 if seed is None else float(seed % 1000)
        info = {"reset": self.resets}
        if options is not None:
            info["options"] = dict(options)
        obs = np.array([self.tag, first], np.float32)
        if what == "obs_only":
            return obs
        if what == "info_none":
            return obs, None
        if what == "text_info":
            return obs, "not an info"
        return obs, info


    def step(self, action):
        if self.autoreset_due:
            self.autoreset_due = False
            self.autoresets += 1
            self.t = 0
            key = f"autoreset{self.autoresets}"
            reward = 7.0 if self.script.get(key) == "autoreset_reward" else 0.0
            done = self.script.get(key) == "autoreset_done"
            return np.array([self.tag, 0], np.float32), reward, done, False, {"autoreset": 1}
        self.t += 1
        what = self.script.get(self.t)
        obs = np.array([self.tag, self.t], np.float32)
        reward = float(self.t) + int(action) / 2.0
        info = {"t": self.t}
        if isinstance(what, tuple) and what[0] == "sleep":
            time.sleep(what[1])
            what = None if len(what) == 2 else what[2]
        if isinstance(what, tuple) and what[0] == "raise":
            raise ValueError(what[1])
        term = what in ("term", "term+trunc", "final_info", "legacy_done")
        trunc = what in ("trunc", "term+trunc", "legacy_limit")
        if (term or trunc) and self.next_step:
            self.autoreset_due = True
        if what == "bad_obs":
            return np.zeros(3, np.float32), reward, False, False, info
        if what == "list":
            return [obs, reward, False, False, info]
        if what == "three":
            return obs, reward, False
        if what == "intflag":
            return obs, reward, 1, False, info
        if what == "legacy_done":
            return obs, reward, True, info
        if what == "legacy_limit":
            return obs, reward, True, {**info, "TimeLimit.truncated": True}
        if what == "info_none":
            return obs, reward, False, False, None
        if what == "final_info":
            return obs, reward, True, False, {"final_info": {"tag": self.tag}}
        return obs, reward, term, trunc, info

    def render(self):
        return None

    def close(self):
        pass


class KeywordsLane(ScriptedLane):
    """A lane whose reset collects any keywords."""

    def reset(self, seed=None, **kwargs):
        return super().reset(seed=seed, options=kwargs.get("options"))


class ScriptedVector:
    """`num_envs` scripted lanes stepped in lockstep: observations (n, 2),
    rewards, flags as arrays, infos {"t": [..]} batched, and, on a step that
    ends lanes, {"final_info": [{"t": t} or {}], "_final_info": [done]}. The
    vector script maps a step number of the vector (counting every step call)
    to a broken answer: "short_rewards" (one reward too few), "short_obs"
    (observations of one lane too few), ("raise", text), ("legacy", value):
    the four legacy values, done = terminated or truncated, with the info
    {"TimeLimit.truncated": value}."""

    def __init__(self, num_envs, scripts=None, next_step=True, vector_script=None, batched_info=False):
        self.num_envs = num_envs
        self.single_observation_space = OBS_SPACE
        self.single_action_space = ACT_SPACE
        self.observation_space = gym.vector.utils.batch_space(OBS_SPACE, num_envs)
        self.action_space = gym.vector.utils.batch_space(ACT_SPACE, num_envs)
        self.metadata = {"autoreset_mode": "NextStep" if next_step else "Disabled"}
        self.lanes = [ScriptedLane(i, (scripts or {}).get(i), next_step) for i in range(num_envs)]
        self.vector_script = dict(vector_script or {})
        self.batched_info = batched_info
        self.calls = 0

    def reset(self, seed=None, options=None):
        if isinstance(seed, list):
            seeds = seed
        elif seed is None:
            seeds = [None] * self.num_envs
        else:
            seeds = [seed + i for i in range(self.num_envs)]
        out = [lane.reset(seed=s) for lane, s in zip(self.lanes, seeds)]
        return np.stack([o for o, _ in out]), {"resets": [i["reset"] for _, i in out]}

    def step(self, actions):
        self.calls += 1
        what = self.vector_script.get(self.calls)
        if isinstance(what, tuple) and what[0] == "raise":
            raise ValueError(what[1])
        out = [lane.step(a) for lane, a in zip(self.lanes, np.asarray(actions).tolist())]
        obs = np.stack([o[0] for o in out])
        rewards = np.array([o[1] for o in out], np.float64)
        term = np.array([o[2] for o in out], bool)
        trunc = np.array([o[3] for o in out], bool)
        infos = [o[4] or {} for o in out]
        if self.batched_info:
            info = {"t": [i.get("t", 0) for i in infos], "_t": ["t" in i for i in infos]}
        else:
            info = {"t": [i.get("t", 0) for i in infos]}
            done = term | trunc
            if done.any():
                info["final_info"] = [dict(i) if d else {} for i, d in zip(infos, done)]
                info["_final_info"] = [bool(d) for d in done]
        if isinstance(what, tuple) and what[0] == "legacy":
            return obs, rewards, term | trunc, {"TimeLimit.truncated": what[1]}
        if what == "short_rewards":
            rewards = rewards[:-1]
        if what == "short_obs":
            obs = obs[:-1]
        return obs, rewards, term, trunc, info

    def render(self):
        return None

    def close(self):
        pass


# ---- the model of the Python wrapper (one lane or the whole vector)


class StepFailure(Exception):
    """An environment operation that failed: code and message of the answer."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


class ConversionError(Exception):
    """A value the wrapper cannot convert: the text after "{op} failed: " is
    the converter's own."""


def _py_error(op, exc):
    if isinstance(exc, ConversionError):
        return StepFailure(INTERNAL, Prefix(f"{op} failed: "))
    return StepFailure(INTERNAL, f"{op} failed: {type(exc).__name__}: {exc}")


def _flag(value):
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    name = "'None' is not" if value is None else f"'{type(value).__name__}' object is not"
    raise TypeError(f"{name} an instance of 'bool'")


def normalize_single(result):
    """The single step result as (obs, reward, terminated, truncated, info)."""
    if not isinstance(result, tuple):
        raise TypeError(f"'{type(result).__name__}' object is not an instance of 'tuple'")
    if len(result) == 5:
        return result[0], float(result[1]), _flag(result[2]), _flag(result[3]), result[4]
    if len(result) == 4:
        done = _flag(result[2])
        info = result[3]
        trunc = False
        if done and isinstance(info, dict) and "TimeLimit.truncated" in info:
            trunc = _flag(info["TimeLimit.truncated"])
        return result[0], float(result[1]), done and not trunc, trunc, info
    raise ValueError(f"env.step() must return 4 legacy Gym values or 5 Gymnasium values, got {len(result)}")


def _flags(value):
    if isinstance(value, str):
        raise TypeError("Can't extract `str` to `Vec`")
    if not hasattr(value, "__len__") or not hasattr(value, "__getitem__"):
        raise TypeError(f"'{type(value).__name__}' object is not an instance of 'Sequence'")
    return [_flag(v) for v in value]


def normalize_vector(result, n):
    """The vector step result as (obs, rewards, terminated, truncated, info)."""
    if not isinstance(result, tuple):
        raise TypeError(f"'{type(result).__name__}' object is not an instance of 'tuple'")
    if len(result) == 5:
        return result[0], [float(r) for r in result[1]], _flags(result[2]), _flags(result[3]), result[4]
    if len(result) != 4:
        raise ValueError(f"env.step() must return 4 legacy Gym values or 5 Gymnasium values, got {len(result)}")
    dones = _flags(result[2])
    info = result[3]
    trunc = [False] * n
    if isinstance(info, dict) and "TimeLimit.truncated" in info:
        value = info["TimeLimit.truncated"]
        try:
            trunc = _flags(value)
        except Exception:
            if hasattr(value, "tolist"):
                trunc = _flags(value.tolist())
            else:
                try:
                    trunc = [_flag(value)] * n
                except TypeError:
                    trunc = [False] * n
    term = [d and not t for d, t in zip(dones, trunc)]
    return result[0], [float(r) for r in result[1]], term, trunc, info


def _takes_options(reset):
    params = inspect.signature(reset).parameters
    return "options" in params or any(p.kind == p.VAR_KEYWORD for p in params.values())


def normalize_reset(result):
    """(observation, info) of what reset returned: a pair whose second item is
    a dict or None, else the whole result with an empty info."""
    if isinstance(result, tuple) and len(result) == 2 and (result[1] is None or isinstance(result[1], dict)):
        return result[0], result[1]
    return result, {}


def _meta(value):
    """A Python info value as it reads back from the wire (a plain tree)."""
    if isinstance(value, dict):
        return {str(k): _meta(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_meta(v) for v in value]
    if isinstance(value, np.ndarray):
        return [_meta(v) for v in value.tolist()]
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (int, np.integer)):
        return int(value)
    if isinstance(value, (float, np.floating)):
        return float(value)
    return value


def _obs_lane(obs):
    try:
        arr = np.asarray(obs, np.float32)
    except (TypeError, ValueError) as e:
        raise ConversionError(str(e)) from None
    if arr.shape != (2,):
        raise ConversionError(f"observation of shape {arr.shape} for a space of shape (2,)")
    return [float(x) for x in arr.astype(np.float32)]


@dataclass
class Episode:
    episode_id: str
    seed: int | None
    lane: int
    steps: int = 0
    reward: float = 0.0

    def complete(self, terminated, truncated, final_info=None):
        return (self.episode_id, self.seed, self.lane, self.steps, self.reward, terminated, truncated, final_info)


@dataclass
class Tracker:
    active: dict = field(default_factory=dict)
    pending: set = field(default_factory=set)
    interrupted: list = field(default_factory=list)
    CAP = 100

    def start(self, lane, seed, episode_id):
        self.pending.discard(lane)
        old = self.active.get(lane)
        self.active[lane] = Episode(episode_id, seed, lane)
        if old is not None:
            if len(self.interrupted) == self.CAP:
                self.interrupted.pop(0)
            self.interrupted.append(old.complete(False, True))

    def take_interrupted(self):
        out, self.interrupted = self.interrupted, []
        return out

    def complete_all(self):
        out = self.take_interrupted()
        out += [ep.complete(False, True) for _, ep in sorted(self.active.items())]
        self.active.clear()
        self.pending.clear()
        return out


def _category_problem(actions):
    """An action outside the Discrete(3) space cannot stand for it: refused
    under every validation policy, first such lane first."""
    for a in actions:
        if not 0 <= a < 3:
            return f"$: value {a} not in range [0, 3)"
    return None


class ReferenceEndpoint:
    """What one served environment answers. `lanes` is a list of ScriptedLane
    (a PyEnvServer) or `vector` a ScriptedVector (a PyVectorEnvServer)."""

    def __init__(self, lanes=None, vector=None):
        assert (lanes is None) != (vector is None)
        self.lanes = lanes
        self.vector = vector
        self.steps_lanes = lanes is not None
        self.n = len(lanes) if lanes is not None else vector.num_envs
        first = lanes[0] if lanes is not None else vector.lanes[0]
        self.next_step = first.next_step
        self.tracker = Tracker()

    # -- one request, one answer

    def handle(self, request):
        kind = next((k for k in ("reset", "step", "render", "close", "configure") if k in request), None)
        if kind is None:
            return error(
                UNSUPPORTED, "empty or unrecognized Join request (a newer-edition arm this build does not implement?)"
            )
        return getattr(self, "_" + kind)(request[kind] or {})

    def _configure(self, req):
        edition = req.get("selected_workflow_edition", "")
        if edition in ("", EDITION):
            return {"kind": "configure"}
        return error(
            INVALID_ACTION,
            f'runtime pinned this env to workflow edition "{edition}", which this env build does not implement '
            f'(implements ["{EDITION}"])',
            recoverable=False,
        )

    def _close(self, req):
        return {"kind": "close", "final": sorted(self.tracker.complete_all(), key=lambda e: (e[2], e[0]))}

    def end_session(self):
        """A session that ends without a close: its episodes go to no one."""
        self.tracker.complete_all()

    def _render(self, req):
        indices = [int(i) for i in req.get("env_indices", [])]
        if len(indices) > 1:
            return error(UNSUPPORTED, "render requests support at most one env_index")
        if self.steps_lanes and indices and indices[0] >= self.n:
            return error(INTERNAL, f"lane {indices[0]} out of range for {self.n} lanes")
        # The scripted environments draw nothing.
        return {"kind": "render"}

    @staticmethod
    def _check_lanes(indices, seeds, ids, n, what="partial reset"):
        if seeds and len(seeds) != len(indices):
            return (f"{what}: seeds length {len(seeds)} does not match env_indices length {len(indices)} "
                    "(provide one seed per reset lane, or none)")
        if ids and len(ids) != len(indices):
            return (f"{what}: episode_ids length {len(ids)} does not match env_indices length {len(indices)} "
                    "(provide one episode id per reset lane, or none)")
        seen = set()
        for i in indices:
            if i >= n:
                return f"{what}: env_index {i} out of range for num_envs {n}"
            if i in seen:
                return f"{what}: duplicate env_index {i}"
            seen.add(i)
        return None

    def _late(self, started, timeout_ms):
        return timeout_ms and (time.monotonic() - started) * 1000.0 > timeout_ms

    def _reset(self, req):
        indices = [int(i) for i in req.get("env_indices", [])]
        seeds = [int(s) for s in req.get("seeds", [])]
        ids = list(req.get("episode_ids", []))
        timeout_ms = int(req.get("timeout_ms", 0))
        options = req.get("options")
        if indices:
            problem = self._check_lanes(indices, seeds, ids, self.n)
            if problem:
                return error(INVALID_ACTION, problem)
        started = time.monotonic()
        try:
            obs, infos = self._env_reset(indices, seeds, options)
        except StepFailure as f:
            if self._late(started, timeout_ms):
                return error(TIMEOUT, f"env.reset timed out after {timeout_ms}ms")
            return error(f.code, f.message)
        lanes = indices or list(range(self.n))
        spread = self.vector is not None and not indices and len(seeds) == 1
        for k, lane in enumerate(lanes):
            if spread:
                # Lane k's seed as the environment derives it, when it still
                # fits the wire's signed 64 bits.
                seed = seeds[0] + k if seeds[0] + k < 2**63 else None
            else:
                seed = seeds[k] if k < len(seeds) else None
            self.tracker.start(lane, seed, ids[k] if k < len(ids) else "")
        if self._late(started, timeout_ms):
            return error(TIMEOUT, f"env.reset timed out after {timeout_ms}ms")
        return {"kind": "reset", "obs": obs, "infos": infos}

    def _env_reset(self, indices, seeds, options):
        opts = None if options is None else _wire_meta_to_py(options)
        if self.vector is not None:
            if indices:
                raise StepFailure(INTERNAL, Prefix(""))
            kw = {}
            if len(seeds) == 1:
                kw["seed"] = seeds[0]
            elif seeds:
                kw["seed"] = list(seeds)
            if opts is not None:
                kw["options"] = opts
            try:
                obs, info = self.vector.reset(**kw)
                return [_obs_lane(o) for o in obs], _meta(info)
            except Exception as e:  # the environment's own failure
                raise _py_error("reset", e) from None
        lanes = indices or list(range(self.n))
        results, first_failure = [], None
        for k, lane in enumerate(lanes):
            env = self.lanes[lane]
            kw = {}
            if k < len(seeds):
                kw["seed"] = seeds[k]
            if opts is not None and _takes_options(env.reset):
                kw["options"] = opts
            try:
                obs, info = normalize_reset(env.reset(**kw))
                results.append((_obs_lane(obs), None if info is None else _meta(info)))
            except Exception as e:
                first_failure = first_failure or _py_error("reset", e)
        if first_failure:
            raise first_failure
        infos = [i for _, i in results]
        obs = [o for o, _ in results]
        if len(infos) == 1:
            return obs, infos[0]
        if all(i is None for i in infos):
            return obs, None
        # A reset finishes no lane: several lanes' infos travel as "final_info"
        # alone, without a mask saying they all did.
        return obs, {"final_info": [i or {} for i in infos]}

    def _step(self, req):
        indices = [int(i) for i in req.get("env_indices", [])]
        ids = list(req.get("episode_ids", []))
        timeout_ms = int(req.get("timeout_ms", 0))
        actions = req.get("_actions")  # the test's plain copy of the action leaf
        if indices and not self.steps_lanes:
            return error(UNSUPPORTED, "subset stepping (StepRequest.env_indices) is not supported by this environment")
        if indices:
            problem = self._check_lanes(indices, [], [], self.n, "subset step")
            if problem:
                return error(INVALID_ACTION, problem)
        lanes = indices or list(range(self.n))
        expected = len(lanes)
        if actions is None:
            return error(INVALID_ACTION, f"expected {expected} actions, got 0")
        if len(actions) != expected:
            # A leaf of the wrong size does not decode: the codec's own text.
            return error(INVALID_ACTION, Prefix(""))
        problem = _category_problem(actions)
        if problem:
            return error(INVALID_ACTION, problem)
        started = time.monotonic()
        try:
            result = self._env_step(lanes, actions)
        except StepFailure as f:
            if self._late(started, timeout_ms):
                return error(TIMEOUT, f"env.step timed out after {timeout_ms}ms")
            return error(f.code, f.message, recoverable=f.code in RECOVERABLE)
        obs, rewards, term, trunc, infos = result
        violation = self._lane_contract(lanes, rewards, term, trunc)
        if violation:
            if self._late(started, timeout_ms):
                return error(TIMEOUT, f"env.step timed out after {timeout_ms}ms")
            return error(INTERNAL, violation, recoverable=False) | {"phases": True}
        completed = self._apply(lanes, rewards, term, trunc, infos, ids)
        if self._late(started, timeout_ms):
            return error(TIMEOUT, f"env.step timed out after {timeout_ms}ms", interrupted=completed)
        return {
            "kind": "step",
            "obs": obs,
            "rewards": rewards,
            "terminated": term,
            "truncated": trunc,
            "infos": infos,
            "env_indices": indices,
            "completed": completed,
        }

    def _env_step(self, lanes, actions):
        if self.vector is not None:
            try:
                obs, rewards, term, trunc, info = normalize_vector(
                    self.vector.step(np.array(actions, np.int64)), self.n)
                obs = np.asarray(obs)
                if obs.shape[0] != self.n:
                    raise ConversionError(f"a batch of {obs.shape[0]} observations for {self.n} lanes")
                obs = [_obs_lane(o) for o in obs]
                rewards = [float(r) for r in rewards]
                term = [bool(x) for x in term]
                trunc = [bool(x) for x in trunc]
                info = _meta(info)
            except Exception as e:
                raise _py_error("step", e) from None
            for got, what in ((len(term), "terminated values"), (len(trunc), "truncated values"),
                              (len(rewards), "rewards values")):
                if got != self.n:
                    raise StepFailure(INTERNAL, f"env returned {got} {what} for {self.n} envs")
            return obs, rewards, term, trunc, info
        outs, first_failure = [], None
        for lane, action in zip(lanes, actions):
            try:
                obs, reward, term, trunc, info = normalize_single(self.lanes[lane].step(action))
                obs = _obs_lane(obs)
                info = None if info is None else _meta(info)
                outs.append((obs, reward, term, trunc, info))
            except Exception as e:
                first_failure = first_failure or _py_error("step", e)
        if first_failure:
            raise first_failure
        infos = [o[4] for o in outs]
        done = [o[2] or o[3] for o in outs]
        if len(outs) == 1:
            merged = infos[0]
        elif all(i is None for i in infos):
            merged = None
        else:
            merged = {"final_info": [i or {} for i in infos], "_final_info": done}
        return ([o[0] for o in outs], [o[1] for o in outs], [o[2] for o in outs], [o[3] for o in outs], merged)

    def _lane_contract(self, lanes, rewards, term, trunc):
        if not self.next_step:
            return None
        for i, lane in enumerate(lanes):
            if lane in self.tracker.active:
                continue
            if lane not in self.tracker.pending:
                return (f"NEXT_STEP lane {lane} was stepped with no active episode and no pending autoreset; "
                        "reset the lane before stepping it, and the env may only autoreset the step after a "
                        "completion")
            if term[i] or trunc[i]:
                return (f"NEXT_STEP lane {lane} reported a terminal step where its autoreset observation was "
                        "expected; after a completion the env must deliver one fresh (non-terminal) observation")
            if rewards[i] != 0.0 or math.isnan(rewards[i]):
                return (f"NEXT_STEP lane {lane} carried a non-zero reward ({_plain(rewards[i])}) on its autoreset "
                        "observation; the fresh observation after a completion must carry reward 0")
        return None

    def _apply(self, lanes, rewards, term, trunc, infos, ids):
        completed = self.tracker.take_interrupted()
        for i, lane in enumerate(lanes):
            ep = self.tracker.active.get(lane)
            if ep is not None:
                ep.steps += 1
                ep.reward += rewards[i]
                if term[i] or trunc[i]:
                    del self.tracker.active[lane]
                    completed.append(ep.complete(term[i], trunc[i], _final_info(infos, i, len(lanes))))
                    if self.next_step:
                        self.tracker.pending.add(lane)
            elif lane in self.tracker.pending:
                self.tracker.start(lane, None, ids[i] if i < len(ids) else "")
        return completed


def _plain(x):
    text = repr(float(x))
    return text[:-2] if text.endswith(".0") else text


def _final_info(infos, i, count):
    if infos is None:
        return None
    if "final_info" not in infos:
        if count == 1:
            return infos
        part = _lane_part(infos, i)
        return part or None
    if "_final_info" in infos:
        flags = infos["_final_info"]
        if not (isinstance(flags, list) and i < len(flags) and flags[i] is True):
            return None
    elif count != 1:
        return None
    value = infos["final_info"]
    if isinstance(value, dict):
        return value
    if isinstance(value, list) and i < len(value) and isinstance(value[i], dict):
        return value[i]
    return None


def _lane_part(infos, i):
    out = {}
    for key, value in infos.items():
        flags = infos.get("_" + key)
        if not (isinstance(flags, list) and i < len(flags) and flags[i] is True):
            continue
        if isinstance(value, dict):
            out[key] = _lane_part(value, i)
        elif isinstance(value, list) and i < len(value):
            out[key] = value[i]
    return out


def _wire_meta_to_py(m):
    from envhost_support import meta_map

    return meta_map(m)


# ---- answers read off the wire, in the model's form


def normalize(answer, lanes_of=None):
    """An answer of grpc_env_driver.py (protobuf's JSON mapping) in the form
    ReferenceEndpoint gives. `lanes_of` is the number of observations the
    answer must hold (for decoding the observation leaf)."""
    from envhost_support import meta_map

    timing = {k for k in answer if k.endswith("_ns")}
    if "error" in answer:
        e = answer["error"]
        out = error(
            CODES[e.get("code", "ENV_ERROR_CODE_UNSPECIFIED")],
            e.get("message", ""),
            recoverable=e.get("is_recoverable", False),
            interrupted=[_episode(x) for x in e.get("interrupted_episodes", [])],
        )
        if timing != {"endpoint_total_ns"}:
            out["phases"] = True
        return out
    kind = next(k for k in ("reset", "step", "render", "close", "configure") if k in answer)
    assert "endpoint_total_ns" in timing, answer
    if kind in ("close", "configure"):
        assert timing == {"endpoint_total_ns"}, answer
    body = answer[kind]
    if kind == "configure":
        return {"kind": kind}
    if kind == "render":
        return {"kind": kind}
    if kind == "close":
        return {"kind": kind, "final": sorted((_episode(x) for x in body.get("final_episodes", [])),
                                              key=lambda e: (e[2], e[0]))}
    leaves = [base64.b64decode(x) for x in body.get("observation", {}).get("leaves", [])]
    obs = np.frombuffer(leaves[0], "<f4").reshape(-1, 2).tolist() if leaves else []
    infos = meta_map(body["infos"]) if "infos" in body else None
    if kind == "reset":
        return {"kind": kind, "obs": obs, "infos": infos}
    mask = lambda key: [bool(b) for b in base64.b64decode(body.get(key, ""))]  # noqa: E731
    return {
        "kind": kind,
        "obs": obs,
        "rewards": [float(r) for r in body.get("rewards", [])],
        "terminated": mask("terminated_mask"),
        "truncated": mask("truncated_mask"),
        "infos": infos,
        "env_indices": [int(i) for i in body.get("env_indices", [])],
        "completed": [_episode(x) for x in body.get("completed_episodes", [])],
    }


def _episode(x):
    from envhost_support import meta_map

    start, end = int(x.get("start_timestamp_ns", 0)), int(x.get("end_timestamp_ns", 0))
    assert 0 < start <= end, x
    return (
        x.get("episode_id", ""),
        int(x["seed"]) if "seed" in x else None,
        int(x.get("env_index", 0)),
        int(x.get("step_count", 0)),
        float(x.get("cumulative_reward", 0.0)),
        bool(x.get("terminated", False)),
        bool(x.get("truncated", False)),
        meta_map(x["final_info"]) if "final_info" in x else None,
    )
