#!/usr/bin/env python3
"""End-to-end step throughput of the Python environment clients.

For each case an environment is served by PyVectorEnvServer in a child
process and driven from this process with PyVectorEnvClient. Both vector
classes ask for two lanes or more, so the one-lane case is PyEnvClient ->
PyEnvServer. Beside
it, in the same run, the same environment is stepped in-process and through
Gymnasium's AsyncVectorEnv (worker processes behind pipes and shared memory).

Cases: CartPole-v1 with 1 and 16 lanes, a no-op environment of 1 lane whose
step returns a fixed observation, and an image environment of 16 lanes with
84x84x3 uint8 observations (MB/s of observations delivered).

Then, for the one-lane cases, the syscalls (perf stat of raw_syscalls:sys_enter
attached to both processes; strace -c -f where perf cannot, which slows every
call down) and context switches (getrusage of both processes, in a run without
a tracer) per step, counted over --count-steps steps, client and server
together.

    python bench/python_env_e2e_bench.py [--steps 3000] [--image-steps 500] [--rounds 3]
                                         [--transport unix|tcp]

Each case runs its three rows --rounds times, interleaved, and prints the
medians: on a shared machine the load changes from second to second.

The served environments listen on 127.0.0.1 by default; with --transport unix
on a Unix socket in a temporary directory.

Targets: one-lane CartPole per-step time at most 1.2x AsyncVectorEnv's, the
no-op environment at most 1.5x, 16 CartPole lanes at most 0.7x; the image
case at least 600 MB/s; at most 8 syscalls and 4 context switches per step.
"""

from __future__ import annotations

import argparse
import os
import re
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import gymnasium as gym
import numpy as np

IMAGE_SHAPE = (84, 84, 3)


class ImageEnv(gym.Env):
    """Returns one of a few fixed random frames at every step."""

    def __init__(self):
        self.observation_space = gym.spaces.Box(0, 255, shape=IMAGE_SHAPE, dtype=np.uint8)
        self.action_space = gym.spaces.Discrete(4)
        rng = np.random.default_rng(0)
        self._frames = [rng.integers(0, 256, size=IMAGE_SHAPE, dtype=np.uint8) for _ in range(4)]
        self._t = 0

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self._t = 0
        return self._frames[0], {}

    def step(self, action):
        self._t += 1
        return self._frames[self._t % 4], 0.0, False, self._t >= 100_000, {}


class NoopEnv(gym.Env):
    """Does nothing: every step returns the same observation."""

    def __init__(self):
        self.observation_space = gym.spaces.Box(-1.0, 1.0, shape=(4,), dtype=np.float32)
        self.action_space = gym.spaces.Discrete(2)
        self._obs = np.zeros(4, dtype=np.float32)

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return self._obs, {}

    def step(self, action):
        return self._obs, 0.0, False, False, {}


def make_single(kind: str):
    if kind == "cartpole":
        return gym.make("CartPole-v1")
    return NoopEnv() if kind == "noop" else ImageEnv()


def make_vector(kind: str, lanes: int, mode: str = "sync"):
    if kind == "noop":
        fns = [NoopEnv for _ in range(lanes)]
        return gym.vector.SyncVectorEnv(fns) if mode == "sync" else gym.vector.AsyncVectorEnv(fns)
    if kind == "cartpole":
        if mode == "sync":
            return gym.make_vec("CartPole-v1", num_envs=lanes, vectorization_mode="sync")
        return gym.vector.AsyncVectorEnv([lambda: gym.make("CartPole-v1") for _ in range(lanes)])
    fns = [ImageEnv for _ in range(lanes)]
    return gym.vector.SyncVectorEnv(fns) if mode == "sync" else gym.vector.AsyncVectorEnv(fns)


SPIN = True


def serve(kind: str, lanes: int, listen: str) -> int:
    import tovrel._tovrel as t

    options = t.ServeOptions(allow_remote_shutdown=True)
    if lanes == 1:  # both vector classes ask for two lanes or more
        server = t.PyEnvServer(make_single(kind), listen, options=options)
    else:
        server = t.PyVectorEnvServer(make_vector(kind, lanes), listen, options=options)
    print(server.address(), flush=True)

    def answer_usage():
        # One line on stdin asks for this process's context switches and CPU
        # seconds so far.
        for _ in sys.stdin:
            print(context_switches(), cpu_seconds(), flush=True)

    threading.Thread(target=answer_usage, daemon=True).start()
    server.serve()
    return 0


def context_switches() -> int:
    """Voluntary and involuntary context switches of every thread of this
    process so far (ended threads included)."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_nvcsw + usage.ru_nivcsw


def cpu_seconds() -> float:
    """User and system CPU time of every thread of this process so far."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def set_spinning(on: bool) -> None:
    import tovrel._tovrel as t

    t._testing.set_spinning(on)


def actions_for(kind: str, lanes: int, steps: int):
    n = 4 if kind == "image" else 2
    return np.random.default_rng(1).integers(0, n, size=(steps, lanes))


def time_loop(step, actions, warmup: int) -> float:
    for a in actions[:warmup]:
        step(a)
    t0 = time.perf_counter()
    for a in actions[warmup:]:
        step(a)
    return time.perf_counter() - t0


def run_local(kind, lanes, steps, warmup, mode):
    env = make_vector(kind, lanes, mode)
    env.reset(seed=0)
    try:
        return time_loop(env.step, actions_for(kind, lanes, steps + warmup), warmup)
    finally:
        env.close()


def run_remote(kind, lanes, steps, warmup, transport):
    import tovrel._tovrel as t

    tmp = tempfile.TemporaryDirectory(prefix="tovrel-bench-")
    listen = f"unix://{tmp.name}/env.sock" if transport == "unix" else "tcp://127.0.0.1:0"
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", kind, str(lanes), listen]
                             + ([] if SPIN else ["--no-spin"]),
                             stdout=subprocess.PIPE, text=True)
    try:
        address = child.stdout.readline().strip()
        acts = actions_for(kind, lanes, steps + warmup)
        if lanes == 1:
            client = t.PyEnvClient(address)
            client.reset(seeds=[0])

            def step_one(a):
                # A single environment does not reset itself (the vector
                # classes do): reset after an episode ends, as a user would.
                _, _, terminated, truncated, _ = client.step(int(a[0]))
                if terminated or truncated:
                    client.reset()

            elapsed = time_loop(step_one, acts, warmup)
        else:
            client = t.PyVectorEnvClient(address)
            client.reset(seeds=list(range(lanes)))
            elapsed = time_loop(client.step, acts, warmup)
        client.shutdown("benchmark over")
        return elapsed
    finally:
        try:
            child.wait(10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        tmp.cleanup()


def count_per_step(kind, steps, transport, count_calls=True):
    """Syscalls (counted while the steps run), context switches and CPU time
    (in a separate stretch) per step of a one-lane client and server, both
    processes together."""
    import tovrel._tovrel as t

    tmp = tempfile.TemporaryDirectory(prefix="tovrel-bench-")
    listen = f"unix://{tmp.name}/env.sock" if transport == "unix" else "tcp://127.0.0.1:0"
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", kind, "1", listen]
                             + ([] if SPIN else ["--no-spin"]),
                             stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True)
    try:
        address = child.stdout.readline().strip()
        client = t.PyEnvClient(address)
        client.reset(seeds=[0])
        acts = actions_for(kind, 1, steps * 2 + 200)

        def run(actions):
            for a in actions:
                _, _, terminated, truncated, _ = client.step(int(a[0]))
                if terminated or truncated:
                    client.reset()

        def server_usage():
            child.stdin.write("usage\n")
            child.stdin.flush()
            switches, cpu = child.stdout.readline().split()
            return int(switches), float(cpu)

        run(acts[:200])
        server_before = server_usage()
        switches_before, cpu_before = context_switches(), cpu_seconds()
        run(acts[200:200 + steps])
        switches_after, cpu_after = context_switches(), cpu_seconds()
        server_after = server_usage()
        switches = switches_after - switches_before + server_after[0] - server_before[0]
        cpu = cpu_after - cpu_before + server_after[1] - server_before[1]
        calls = count_syscalls(child.pid, tmp.name, lambda: run(acts[200 + steps:])) if count_calls else 0
        client.shutdown("benchmark over")
        return calls / steps, switches / steps, cpu / steps
    finally:
        try:
            child.wait(10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        tmp.cleanup()


def perf_counts_syscalls() -> bool:
    """Whether perf can count the system calls of other processes here."""
    try:
        probe = subprocess.run(["perf", "stat", "-e", "raw_syscalls:sys_enter", "-x", ",", "true"],
                               capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return probe.returncode == 0 and "raw_syscalls:sys_enter" in probe.stderr


def count_syscalls(server_pid, tmpdir, run) -> int:
    """System calls of the server and this process while run() runs.

    perf counts them without slowing them down; strace, the fallback, stops
    both processes at every call, which stretches every wait and so changes
    how often a waiter that spins before it blocks polls."""
    pids = f"{server_pid},{os.getpid()}"
    if perf_counts_syscalls():
        counter = subprocess.Popen(["perf", "stat", "-e", "raw_syscalls:sys_enter", "-x", ",", "-p", pids],
                                   stderr=subprocess.PIPE, text=True)
        time.sleep(0.5)  # perf attaches
        run()
        counter.send_signal(signal.SIGINT)
        err = counter.communicate(timeout=30)[1]
        for line in err.splitlines():
            if line.endswith("raw_syscalls:sys_enter") or ",raw_syscalls:sys_enter," in line:
                return int(line.split(",")[0])
        raise RuntimeError(f"perf printed no count: {err}")
    out = os.path.join(tmpdir, "strace.txt")
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(server_pid), "-p", str(os.getpid())],
                              stderr=subprocess.PIPE, text=True)
    attached = 0
    while attached < 2:  # one line per attached process
        line = tracer.stderr.readline()
        if not line:
            break
        attached += "attached" in line
    run()
    tracer.send_signal(signal.SIGINT)
    tracer.wait(30)
    calls = 0
    with open(out) as f:
        for line in f:
            m = re.match(r"^100\.00\s+\S+\s+\S+\s+(\d+)", line.strip())
            if m:
                calls = int(m.group(1))
    return calls


def report(name, kind, lanes, steps, rounds):
    """Prints the median of each row over the rounds; the ratio is the median
    of the per-round ratios to AsyncVectorEnv (rounds interleave the rows, so
    a ratio compares figures taken under the same machine load)."""
    print(f"\n{name}: {lanes} lane(s), {steps} vector steps, median of {len(rounds)} round(s)")
    obs_bytes = int(np.prod(IMAGE_SHAPE)) * lanes if kind == "image" else 0
    for label in rounds[0]:
        elapsed = statistics.median(r[label] for r in rounds)
        ratio = statistics.median(r[label] / r["AsyncVectorEnv"] for r in rounds)
        per_step = elapsed / steps
        line = (f"  {label:<47} {per_step * 1e6:9.1f} us/step  {steps / elapsed:10.0f} steps/s  "
                f"{steps * lanes / elapsed:10.0f} env-steps/s  {ratio:5.2f}x async")
        if obs_bytes:
            line += f"  {steps * obs_bytes / elapsed / 1e6:8.1f} MB/s"
        print(line)


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--steps", type=int, default=3000)
    p.add_argument("--image-steps", type=int, default=500)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--transport", choices=("unix", "tcp"), default="tcp")
    p.add_argument("--count-steps", type=int, default=2000, help="0 skips the syscall count")
    p.add_argument("--cases", default="cartpole1,noop1,cartpole16,image16")
    p.add_argument("--no-spin", action="store_true",
                   help="turn the step path's spin off in both processes (it is on by default)")
    p.add_argument("--cpu-only", action="store_true", help="only the per-step counts, without the syscall count")
    p.add_argument("--serve", nargs=3, metavar=("KIND", "LANES", "LISTEN"), help=argparse.SUPPRESS)
    args = p.parse_args()
    global SPIN
    SPIN = not args.no_spin
    if not SPIN:  # on by default; turning it off needs the test hooks
        set_spinning(False)
    if args.serve:
        return serve(args.serve[0], int(args.serve[1]), args.serve[2])

    cases = {"cartpole1": ("CartPole-v1", "cartpole", 1, args.steps),
             "noop1": ("no-op", "noop", 1, args.steps),
             "cartpole16": ("CartPole-v1", "cartpole", 16, args.steps),
             "image16": ("image 84x84x3 uint8", "image", 16, args.image_steps)}
    for key in ([] if args.cpu_only else args.cases.split(",")):
        name, kind, lanes, steps = cases[key]
        warmup = max(10, steps // 10)
        client_label = "PyEnvClient -> PyEnvServer" if lanes == 1 else "PyVectorEnvClient -> PyVectorEnvServer"
        rounds = []
        for _ in range(max(1, args.rounds)):
            rounds.append({
                "in-process": run_local(kind, lanes, steps, warmup, "sync"),
                "AsyncVectorEnv": run_local(kind, lanes, steps, warmup, "async"),
                f"{client_label} ({args.transport})": run_remote(kind, lanes, steps, warmup, args.transport),
            })
        report(name, kind, lanes, steps, rounds)
    if args.count_steps > 0:
        print(f"\nper step over {args.count_steps} one-lane steps, client and server together"
              f" (spin {'on' if SPIN else 'off'})")
        for kind in ("cartpole", "noop"):
            calls, switches, cpu = count_per_step(kind, args.count_steps, args.transport,
                                                  count_calls=not args.cpu_only)
            print(f"  {kind:<10} {calls:6.1f} syscalls/step  {switches:6.1f} context switches/step"
                  f"  {cpu * 1e6:7.1f} us CPU/step")
    return 0


if __name__ == "__main__":
    sys.exit(main())
