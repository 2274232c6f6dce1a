#!/usr/bin/env python3
"""Time to stop a PyEnvServer of many CartPole lanes.

For each lane count and case the server starts in the background and is shut
down: "idle" without a client (the lane threads first enter the interpreter
as they close), "stepped" after a PyVectorEnvClient reset and stepped every
lane. Printed per run: the seconds shutdown() took, the seconds until the
process had ended (its lane threads end after shutdown() returns, and the
interpreter's exit waits for the Python calls they make), the voluntary
context switches of the process per lane from the shutdown to its exit, and
the descriptors the process held while the lanes ran.

    python bench/python_lanes_close_bench.py [--lanes 1000,4000,8000] [--cases idle,stepped]

Each run is a child process of its own (a fresh interpreter).
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time

CHILD = r"""
import atexit, os, resource, sys, time
import gymnasium as gym
import tovrel._tovrel as m

lanes, case = int(sys.argv[1]), sys.argv[2]
server = m.PyEnvServer([gym.make("CartPole-v1") for _ in range(lanes)], "tcp://127.0.0.1:0")
server.start()
if case == "stepped":
    client = m.PyVectorEnvClient(server.address())
    client.reset(seeds=list(range(lanes)))
    client.step([0] * lanes)
    client.close()
else:
    time.sleep(1)
descriptors = len(os.listdir("/proc/self/fd"))
before = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw
print("start", time.time(), flush=True)
t0 = time.perf_counter()
server.shutdown()
print("shutdown", time.perf_counter() - t0, descriptors, flush=True)
# The last exit hook (the first registered): the lane threads' switches so far.
atexit.register(lambda: print("switches", resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw - before, flush=True))
"""


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--lanes", default="1000,4000,8000")
    p.add_argument("--cases", default="idle,stepped")
    args = p.parse_args()
    env = dict(os.environ, TOVREL_LOG="warn")
    for case in args.cases.split(","):
        for count in args.lanes.split(","):
            out = subprocess.run([sys.executable, "-c", CHILD, count, case], capture_output=True, text=True,
                                 env=env, timeout=600)
            ended = time.time()
            if out.returncode != 0:
                print(f"{count} lanes failed (exit {out.returncode}):\n{out.stderr[-2000:]}", file=sys.stderr)
                return 1
            fields = {line.split()[0]: line.split()[1:] for line in out.stdout.splitlines() if line.strip()}
            stop, descriptors = float(fields["shutdown"][0]), int(fields["shutdown"][1])
            to_exit = ended - float(fields["start"][0])
            switches = int(fields["switches"][0]) / int(count) if "switches" in fields else float("nan")
            warned = " (exit warned of calls still running)" if "still running" in out.stderr else ""
            print(f"{case:>8} {int(count):>7} lanes  shutdown {stop:7.3f} s  to exit {to_exit:7.3f} s  "
                  f"{switches:7.1f} switches/lane  {descriptors:6d} descriptors{warned}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
