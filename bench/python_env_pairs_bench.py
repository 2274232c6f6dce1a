#!/usr/bin/env python3
"""Many one-lane clients and servers at once: total step throughput.

N CartPole-v1 environments are each served by PyEnvServer in a process of
their own and each driven by a PyEnvClient in a process of its own, all at
the same time for --seconds; printed is the total and per-pair steps per
second for each N of --pairs.

With few pairs the step path's waiters spin briefly instead of letting their
vCPUs halt; with as many pairs as cores (or more) the machine is busy, the
vCPUs do not halt anyway and a spinning waiter would only keep a core from
the peer it waits for. This benchmark shows both ends.

    python bench/python_env_pairs_bench.py [--pairs 1,4,8] [--seconds 4] [--no-spin]

--no-spin turns the spin off in every process (it is on by default).
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def client(address: str, seconds: float, spin: bool) -> int:
    import tovrel._tovrel as t

    t._testing.set_spinning(spin)
    c = t.PyEnvClient(address)
    c.reset(seeds=[0])
    end = time.perf_counter() + seconds
    steps = 0
    while time.perf_counter() < end:
        _, _, terminated, truncated, _ = c.step(steps % 2)
        steps += 1
        if terminated or truncated:
            c.reset()
    c.shutdown("benchmark over")
    print(steps, flush=True)
    return 0


def run(pairs: int, seconds: float, spin: bool) -> float:
    serve = [sys.executable, os.path.join(HERE, "python_env_e2e_bench.py"), "--serve", "cartpole", "1",
             "tcp://127.0.0.1:0"] + ([] if spin else ["--no-spin"])
    servers = [subprocess.Popen(serve, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
               for _ in range(pairs)]
    try:
        addresses = [s.stdout.readline().strip() for s in servers]
        clients = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--client", a, str(seconds),
                                     "on" if spin else "off"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                   for a in addresses]
        total = sum(int(c.communicate()[0].split()[-1]) for c in clients)
        return total / seconds
    finally:
        for s in servers:
            try:
                s.wait(10)
            except subprocess.TimeoutExpired:
                s.kill()
                s.wait()


def main() -> int:
    if len(sys.argv) == 5 and sys.argv[1] == "--client":
        return client(sys.argv[2], float(sys.argv[3]), sys.argv[4] == "on")
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--pairs", default="1,4,8")
    p.add_argument("--seconds", type=float, default=4.0)
    p.add_argument("--no-spin", action="store_true", help="turn the spin off in every process")
    args = p.parse_args()
    spin = not args.no_spin
    print(f"CartPole-v1, one lane per pair, {os.cpu_count()} cores (spin {'on' if spin else 'off'})")
    for n in (int(x) for x in args.pairs.split(",")):
        rate = run(n, args.seconds, spin)
        print(f"  {n:3d} pair(s)  {rate:10.0f} steps/s total  {rate / n:8.0f} per pair")
    return 0


if __name__ == "__main__":
    sys.exit(main())
