#!/usr/bin/env python3
"""Local runs: PyModel.run_local_for_episodes against a CartPole served in
another process, beside a Python loop over Gymnasium's AsyncVectorEnv.

Cases, each measured --rounds times with the rows interleaved (medians shown):
- one lane: per-step time of run_local_for_episodes (PyEnvServer with one
  CartPole in a child process) against a loop that calls the same policy and
  steps AsyncVectorEnv with one environment;
- 16 lanes: total environment steps per second of run_local_for_episodes
  (PyEnvServer with 16 CartPole lanes) against the same loop over
  AsyncVectorEnv with 16 environments (the policy called once per lane);
  beside it the same run against a vector endpoint (PyVectorEnvServer over
  a SyncVectorEnv of 16 CartPoles: one lockstep group, one request a step,
  the heuristic applied lane by lane to the batch).

A lane endpoint of Python environments runs each lane's environment on its
own lane thread; the lanes take turns on the serving process's interpreter
lock. The run steps each lane on its own, one request per lane step.

The policy is the cheap CartPole heuristic (the same function on both sides),
so that episodes are long and resets rare on both sides. The run's time
includes connecting, the handshake and the route's end.

    python bench/python_local_run_bench.py [--steps 5000] [--rounds 3] [--lanes 1,16] [--no-spin]

--no-spin turns the step path's spin off in both processes (it is on by default).

Targets: one lane at most 1.5x AsyncVectorEnv's per-step time (goal 1.0x);
16 lanes at least AsyncVectorEnv's steps per second.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time

import gymnasium as gym
import numpy as np

SPIN = True


def policy(obs, ctx=None):
    return int(obs[2] + 0.5 * obs[3] > 0)


def batch_policy(obs, ctx=None):
    """The same heuristic, lane by lane, for the batch a vector endpoint's group predicts."""
    obs = np.asarray(obs)
    if obs.ndim == 1:
        return policy(obs)
    return np.array([policy(o) for o in obs], dtype=np.int64)


def serve(lanes: int, vector: bool = False) -> int:
    import tovrel._tovrel as t

    if vector:
        env = gym.make_vec("CartPole-v1", num_envs=lanes, vectorization_mode="sync")
        server = t.PyVectorEnvServer(env, "tcp://127.0.0.1:0")
    else:
        server = t.PyEnvServer([gym.make("CartPole-v1") for _ in range(lanes)], "tcp://127.0.0.1:0")
    print(server.address(), flush=True)
    server.serve()
    return 0


def local_run(lanes: int, steps: int, vector: bool = False) -> tuple[float, int]:
    """Seconds and environment steps of runs until at least `steps` steps.
    A vector endpoint seeds its own episodes (NEXT_STEP autoreset), so its
    runs take no per-episode seeds."""
    import tovrel._tovrel as t

    flag = "--serve-vector" if vector else "--serve"
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), flag, str(lanes)]
                             + ([] if SPIN else ["--no-spin"]), stdout=subprocess.PIPE, text=True)
    try:
        address = child.stdout.readline().strip()
        model = t.PyModel(batch_policy if vector else policy)

        def seeds(first, count):
            return {} if vector else {"seeds": list(range(first, first + count))}

        model.run_local_for_episodes(address, lanes, **seeds(0, lanes))  # warm-up
        done = 0
        elapsed = 0.0
        seed = 1000
        while done < steps:
            episodes = max(lanes, 8)
            t0 = time.perf_counter()
            report = model.run_local_for_episodes(address, episodes, **seeds(seed, episodes))
            elapsed += time.perf_counter() - t0
            done += sum(e["steps"] for e in report["episodes"])
            seed += episodes
        return elapsed, done
    finally:
        child.send_signal(2)
        try:
            child.wait(10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def async_loop(lanes: int, steps: int) -> tuple[float, int]:
    env = gym.vector.AsyncVectorEnv([lambda: gym.make("CartPole-v1") for _ in range(lanes)])
    try:
        obs, _ = env.reset(seed=0)
        for _ in range(20):  # warm-up
            obs, *_ = env.step(np.array([policy(o) for o in obs]))
        rounds = max(1, steps // lanes)
        t0 = time.perf_counter()
        for _ in range(rounds):
            obs, *_ = env.step(np.array([policy(o) for o in obs]))
        return time.perf_counter() - t0, rounds * lanes
    finally:
        env.close()


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--steps", type=int, default=5000)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--serve", type=int, help=argparse.SUPPRESS)
    p.add_argument("--serve-vector", type=int, help=argparse.SUPPRESS)
    p.add_argument("--lanes", default="1,16", help="the cases to run, by lane count")
    p.add_argument("--no-spin", action="store_true",
                   help="turn the step path's spin off in both processes (to measure what it brings)")
    args = p.parse_args()
    global SPIN
    SPIN = not args.no_spin
    if not SPIN:
        import tovrel._tovrel as t

        t._testing.set_spinning(False)
    if args.serve:
        return serve(args.serve)
    if args.serve_vector:
        return serve(args.serve_vector, vector=True)

    for lanes in (int(x) for x in args.lanes.split(",")):
        steps = args.steps if lanes == 1 else args.steps * 4
        rows = []
        for _ in range(max(1, args.rounds)):
            row = {"run_local_for_episodes": local_run(lanes, steps)}
            if lanes > 1:
                row["  ... vector endpoint"] = local_run(lanes, steps, vector=True)
            row["AsyncVectorEnv loop"] = async_loop(lanes, steps)
            rows.append(row)
        print(f"\nCartPole-v1, {lanes} lane(s), about {steps} environment steps, median of {len(rows)} round(s)"
              f" (spin {'on' if SPIN else 'off'})")
        for label in rows[0]:
            per_step = statistics.median(r[label][0] / r[label][1] for r in rows)
            ratio = statistics.median((r[label][0] / r[label][1]) / (r["AsyncVectorEnv loop"][0] /
                                                                      r["AsyncVectorEnv loop"][1]) for r in rows)
            print(f"  {label:<24} {per_step * 1e6:9.1f} us/env-step  {1 / per_step:10.0f} env-steps/s  "
                  f"{ratio:5.2f}x the AsyncVectorEnv time per step")
    return 0


if __name__ == "__main__":
    sys.exit(main())
