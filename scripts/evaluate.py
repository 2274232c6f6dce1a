#!/usr/bin/env python3
"""Evaluate a simple policy on a Gymnasium environment served over gRPC.

A child process serves the environment (`gymnasium.make_vec`, several lanes)
with PyVectorEnvServer; this process drives it with PyVectorEnvClient for a
number of episodes, one seed per episode (--seed, --seed + 1, ...), printing
one line per episode and a summary. Both processes end cleanly, also on
Ctrl-C.

    python scripts/evaluate.py --env CartPole-v1 --episodes 10 --seed 0
"""

from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
import time

import numpy as np


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--env", default="CartPole-v1", help="registered Gymnasium environment id (default: CartPole-v1)")
    p.add_argument("--episodes", type=int, default=5, help="number of episodes (default: 5)")
    p.add_argument("--seed", type=int, default=0, help="seed of the first episode; episode i uses seed + i (default: 0)")
    p.add_argument("--num-envs", type=int, default=2, help="lanes of the served vector environment, at least 2 (default: 2)")
    p.add_argument("--policy", choices=["auto", "random", "heuristic"], default="auto",
                   help="random actions, or the CartPole heuristic (auto: heuristic for CartPole, else random)")
    p.add_argument("--max-steps", type=int, default=100_000, help="step limit of one episode (default: 100000)")
    p.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.episodes < 1:
        p.error("--episodes must be at least 1")
    if args.num_envs < 2:
        p.error("--num-envs must be at least 2")
    return args


# ---------------------------------------------------------------- the server


def serve(args) -> int:
    import gymnasium as gym

    import tovrel._tovrel as t

    env = gym.make_vec(args.env, num_envs=args.num_envs, vectorization_mode="sync")
    server = t.PyVectorEnvServer(env, "tcp://127.0.0.1:0", options=t.ServeOptions(allow_remote_shutdown=True))
    print(server.address(), flush=True)
    server.serve()  # until the client asks it to shut down, or SIGINT / SIGTERM
    env.close()
    return 0


def start_server(args):
    cmd = [sys.executable, os.path.abspath(__file__), "--serve", "--env", args.env, "--num-envs", str(args.num_envs)]
    child = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    address = child.stdout.readline().strip()
    if not address:
        child.wait()
        raise SystemExit(f"evaluate: the environment server failed to start (exit status {child.returncode})")
    return child, address


def stop_server(child, grace: float = 10.0) -> None:
    try:
        child.wait(grace)
        return
    except subprocess.TimeoutExpired:
        pass
    child.terminate()
    try:
        child.wait(grace)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()


# ---------------------------------------------------------------- the driver


def cartpole_heuristic(obs):
    # Push the cart towards the side the pole is falling to.
    return (obs[:, 2] + 0.5 * obs[:, 3] > 0).astype(np.int64)


def make_policy(args, client):
    use_heuristic = args.policy == "heuristic" or (args.policy == "auto" and args.env.startswith("CartPole"))
    if use_heuristic:
        return "heuristic", cartpole_heuristic
    space = client.action_space()
    space.seed(args.seed)
    n = client.num_envs()

    def random_policy(_obs):
        return np.stack([np.asarray(space.sample()) for _ in range(n)])

    return "random", random_policy


def run_episodes(args, client, out=sys.stdout):
    """Plays the episodes in rounds of num_envs lanes, each lane one episode
    with its own seed; returns (episodes, total steps)."""
    n = client.num_envs()
    policy_name, policy = make_policy(args, client)
    print(f"evaluating {args.env}: {args.episodes} episodes, seeds {args.seed}..{args.seed + args.episodes - 1}, "
          f"{n} lanes, {policy_name} policy", file=out, flush=True)
    done_episodes = 0
    total_steps = 0
    returns = []
    while done_episodes < args.episodes:
        count = min(n, args.episodes - done_episodes)
        seeds = [args.seed + done_episodes + i for i in range(n)]
        obs, _ = client.reset(seeds=seeds)
        active = np.zeros(n, dtype=bool)
        active[:count] = True
        steps = np.zeros(n, dtype=np.int64)
        ret = np.zeros(n, dtype=np.float64)
        while active.any():
            obs, rewards, terminated, truncated, _ = client.step(policy(obs))
            rewards = np.asarray(memoryview(rewards))
            ended = np.asarray(memoryview(terminated)) | np.asarray(memoryview(truncated))
            steps[active] += 1
            ret[active] += rewards[active]
            total_steps += int(active.sum())
            finished = active & (ended | (steps >= args.max_steps))
            for lane in np.flatnonzero(finished):
                print(f"episode {done_episodes + lane + 1:4d}  seed {seeds[lane]:6d}  steps {steps[lane]:6d}  "
                      f"return {ret[lane]:10.2f}", file=out, flush=True)
                returns.append(float(ret[lane]))
            active &= ~finished
        done_episodes += count
    return returns, total_steps


def drive(args) -> int:
    import tovrel._tovrel as t

    child = None
    client = None
    status = 0
    try:
        child, address = start_server(args)
        started = time.perf_counter()
        client = t.PyVectorEnvClient(address, connect_timeout_seconds=30.0, request_timeout_seconds=60.0)
        returns, steps = run_episodes(args, client)
        elapsed = time.perf_counter() - started
        print(f"summary: {len(returns)} episodes, {steps} steps, mean return {np.mean(returns):.2f} "
              f"(min {np.min(returns):.2f}, max {np.max(returns):.2f}), {elapsed:.2f}s, "
              f"{steps / elapsed:.0f} steps/s", flush=True)
    except KeyboardInterrupt:
        print("evaluate: interrupted", file=sys.stderr, flush=True)
        status = 130
    except Exception as err:  # noqa: BLE001 - reported, then both processes end
        print(f"evaluate: {type(err).__name__}: {err}", file=sys.stderr, flush=True)
        status = 1
    finally:
        if client is not None and status == 0:
            try:
                client.shutdown("evaluation finished")
            except (KeyboardInterrupt, Exception):  # noqa: BLE001 - best effort on the way out
                pass
        # Dropping the client ends its session at once (an interrupted call
        # may still be running on the server).
        client = None
        if child is not None:
            if child.poll() is None and status != 0:
                child.send_signal(signal.SIGINT)
            stop_server(child)
    return status


def main(argv=None) -> int:
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.serve:
        return serve(args)
    return drive(args)


if __name__ == "__main__":
    sys.exit(main())
