#!/usr/bin/env python3
"""Evaluate a model on a Gymnasium environment served over gRPC.

A child process serves the environment as --lanes lanes of PyEnvServer
(single environments with DISABLED autoreset, so that every episode starts
from its own seed); this process evaluates a PyModel against it with
run_local_for_episodes: --episodes episodes with the seeds --seed,
--seed + 1, ..., optional step and time limits. It shows progress while the
run goes on, then one line per episode and a summary with steps per second
and the predict and step latencies. Both processes end cleanly, also on
Ctrl-C.

    python scripts/evaluate.py --env CartPole-v1 --episodes 10 --seed 0
    python scripts/evaluate.py --model my_policies:act    # act(obs, ctx) -> action
"""

from __future__ import annotations

import argparse
import importlib
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--env", default="CartPole-v1", help="registered Gymnasium environment id (default: CartPole-v1)")
    p.add_argument("--episodes", type=int, default=5, help="number of episodes (default: 5)")
    p.add_argument("--seed", type=int, default=0, help="seed of the first episode; episode i uses seed + i (default: 0)")
    p.add_argument("--lanes", type=int, default=2, help="environment lanes served side by side (default: 2)")
    p.add_argument("--model", default=None, metavar="MODULE:FUNCTION",
                   help="the predict function, called as FUNCTION(observation, context) -> action "
                        "(default: a built-in policy: a heuristic for CartPole, else random actions)")
    p.add_argument("--max-steps", type=int, default=None, help="step limit of one episode (default: none)")
    p.add_argument("--max-seconds", type=float, default=None, help="time limit of one episode in seconds (default: none)")
    p.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.episodes < 1:
        p.error("--episodes must be at least 1")
    if args.lanes < 1:
        p.error("--lanes must be at least 1")
    if args.seed < 0:
        p.error("--seed must not be negative")
    if args.max_steps is not None and args.max_steps < 1:
        p.error("--max-steps must be at least 1")
    if args.max_seconds is not None and not args.max_seconds > 0:
        p.error("--max-seconds must be positive")
    if args.model is not None and ":" not in args.model:
        p.error("--model must be MODULE:FUNCTION")
    return args


# ---------------------------------------------------------------- the server


def serve(args) -> int:
    import gymnasium as gym

    import tovrel._tovrel as t

    envs = [gym.make(args.env) for _ in range(args.lanes)]
    server = t.PyEnvServer(envs, "tcp://127.0.0.1:0")
    print(server.address(), flush=True)
    server.serve()  # until SIGINT or SIGTERM
    for env in envs:
        env.close()
    return 0


def start_server(args):
    cmd = [sys.executable, os.path.abspath(__file__), "--serve", "--env", args.env, "--lanes", str(args.lanes)]
    child = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    address = child.stdout.readline().strip()
    if not address:
        child.wait()
        raise SystemExit(f"evaluate: the environment server failed to start (exit status {child.returncode})")
    return child, address


def stop_server(child, grace: float = 10.0) -> None:
    if child.poll() is None:
        child.send_signal(signal.SIGTERM)
    try:
        child.wait(grace)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()


# ---------------------------------------------------------------- the model


def cartpole_heuristic(obs, ctx):
    # Push the cart towards the side the pole is falling to.
    obs = np.asarray(obs)
    return int(obs[2] + 0.5 * obs[3] > 0)


def make_policy(args):
    """The predict function and its name."""
    if args.model is not None:
        module_name, _, function_name = args.model.partition(":")
        sys.path.insert(0, os.getcwd())
        module = importlib.import_module(module_name)
        return getattr(module, function_name), args.model
    if args.env.startswith("CartPole"):
        return cartpole_heuristic, "heuristic"
    import gymnasium as gym

    env = gym.make(args.env)
    space = env.action_space
    env.close()
    space.seed(args.seed)
    return (lambda obs, ctx: space.sample()), "random"


class Progress:
    """Episodes started and completed, as the model sees them: an episode
    starts with its first predict and completes when the model is told that
    it ended. Shown on stderr at most twice a second."""

    def __init__(self, total: int, out=sys.stderr):
        self.total = total
        self.out = out
        self.live = out.isatty()
        self.lock = threading.Lock()
        self.started = set()
        self.completed = 0
        self.shown = 0.0

    def wrap(self, predict):
        def predict_with_progress(obs, ctx):
            episode = ctx.get("episode_id", "")
            with self.lock:
                if episode and episode not in self.started:
                    self.started.add(episode)
                    self.show()
            return predict(obs, ctx)

        return predict_with_progress

    def episode_ended(self, episode_id):
        with self.lock:
            self.completed += 1
            self.show()

    def show(self, force=False):
        now = time.monotonic()
        if not force and now - self.shown < 0.5:
            return
        self.shown = now
        text = f"progress: {len(self.started)} episodes started, {self.completed} of {self.total} completed"
        if self.live:
            print("\r" + text, end="", file=self.out, flush=True)
        else:
            print(text, file=self.out, flush=True)

    def finish(self):
        with self.lock:
            self.show(force=True)
        if self.live:
            print(file=self.out, flush=True)


# ---------------------------------------------------------------- the report


def latency(report, op):
    for row in report["telemetry"]:
        if row["op"] == op and row["metric"] == "rpc.total":
            return row["p50"], row["p95"]
    return 0.0, 0.0


def print_report(report, elapsed, out=sys.stdout):
    episodes = sorted(report["episodes"], key=lambda e: e["index"])
    for e in episodes:
        end = "terminated" if e["terminated"] else "truncated" if e["truncated"] else "ended"
        print(f"episode {e['index']:4d}  lane {e['env_index']:2d}  seed {e['seed']:6d}  steps {e['steps']:6d}  "
              f"return {e['reward']:10.2f}  {end:10s}  {e['duration_s']:7.3f}s", file=out, flush=True)
    returns = np.array([e["reward"] for e in episodes], dtype=np.float64)
    steps = sum(e["steps"] for e in episodes)
    predict = latency(report, "model.predict")
    step = latency(report, "env.step")
    print(f"summary: {len(episodes)} episodes, {steps} steps, mean return {returns.mean():.2f} "
          f"(min {returns.min():.2f}, max {returns.max():.2f}), {elapsed:.2f}s, {steps / elapsed:.0f} steps/s; "
          f"predict p50 {predict[0]:.3f}ms p95 {predict[1]:.3f}ms; step p50 {step[0]:.3f}ms p95 {step[1]:.3f}ms",
          file=out, flush=True)


# ---------------------------------------------------------------- the driver


def drive(args) -> int:
    import tovrel._tovrel as t

    child = None
    status = 0
    try:
        predict, policy_name = make_policy(args)
        child, address = start_server(args)
        seeds = [args.seed + i for i in range(args.episodes)]
        print(f"evaluating {args.env}: {args.episodes} episodes, seeds {seeds[0]}..{seeds[-1]}, {args.lanes} lanes, "
              f"{policy_name} policy", flush=True)
        progress = Progress(args.episodes)
        model = t.PyModel(progress.wrap(predict), on_episode_end=progress.episode_ended)
        started = time.perf_counter()
        report = model.run_local_for_episodes(address, args.episodes, seeds=seeds, max_episode_steps=args.max_steps,
                                              max_episode_seconds=args.max_seconds)
        elapsed = time.perf_counter() - started
        progress.finish()
        print_report(report, elapsed)
    except KeyboardInterrupt:
        print("evaluate: interrupted", file=sys.stderr, flush=True)
        status = 130
    except Exception as err:  # noqa: BLE001 - reported, then both processes end
        print(f"evaluate: {type(err).__name__}: {err}", file=sys.stderr, flush=True)
        status = 1
    finally:
        if child is not None:
            stop_server(child)
    return status


def main(argv=None) -> int:
    args = parse_args(sys.argv[1:] if argv is None else argv)
    # The library's progress records would drown the output; TOVREL_LOG=info brings them back.
    os.environ.setdefault("TOVREL_LOG", "warn")
    if args.serve:
        return serve(args)
    return drive(args)


if __name__ == "__main__":
    sys.exit(main())
