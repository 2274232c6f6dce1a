#!/usr/bin/env python3
"""Work per step of a one-lane local run, in the process that runs the model.

A CartPole is served by PyEnvServer in a child process (not measured). The
measured process steps it one of two ways, with the same policy:

- local run: PyModel(policy).run_local_for_episodes over the endpoint;
- client loop: a Python loop of policy(obs) and PyEnvClient.step, the floor
  that the local run's bridge, session and model call sit on.

The policy itself counts its calls (one per environment step): after --warmup
calls it zeroes the counts, after --steps more it takes them and stops the
run by raising, so connecting, the handshake, start-up and shutdown stay out.
Under callgrind (the default) the counts are instructions and malloc calls
(with calloc, realloc and the aligned allocations), through callgrind's
client requests in a small C helper built here; with --cpu the process runs
without valgrind and counts CPU time (user and system, all threads:
getrusage) and context switches, the median of --rounds runs. The spin is
off in both processes.

    python bench/python_local_run_callgrind.py [--steps 2000] [--warmup 300] [--cases local,loop]
                                               [--keep DIR] [--cpu [--rounds 5]]

Needs valgrind, its headers and a C compiler (not for --cpu).
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

from python_env_callgrind import HELPER_C, dumped, totals

HERE = os.path.dirname(os.path.abspath(__file__))

SERVER = r"""
import sys
import gymnasium as gym
import tovrel._tovrel as t
t._testing.set_spinning(False)
server = t.PyEnvServer([gym.make("CartPole-v1")], "tcp://127.0.0.1:0")
print(server.address(), flush=True)
server.serve()
"""

MEASURED = r"""
import ctypes, resource, sys
import tovrel._tovrel as t
t._testing.set_spinning(False)
case, address, warmup, steps, helper = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]

def usage():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime, r.ru_nvcsw + r.ru_nivcsw

cg = ctypes.CDLL(helper) if helper else None
state = {"calls": 0}

class Done(Exception):
    pass

def policy(obs, ctx=None):
    n = state["calls"]
    state["calls"] = n + 1
    if n == warmup:
        if cg: cg.cg_zero()
        else: state["start"] = usage()
    elif n == warmup + steps:
        if cg: cg.cg_dump()
        else:
            now = usage()
            state["spent"] = (now[0] - state["start"][0], now[1] - state["start"][1])
        raise Done()
    return int(obs[2] + 0.5 * obs[3] > 0)

try:
    if case == "local":
        model = t.PyModel(policy)
        model.run_local_for_episodes(address, 10 * (warmup + steps) // 8 + 10,
                                     seeds=list(range(10 * (warmup + steps) // 8 + 10)))
    else:
        client = t.PyEnvClient(address)
        obs, _ = client.reset(seeds=[0])
        while True:
            obs, _, terminated, truncated, _ = client.step(policy(obs))
            if terminated or truncated:
                obs, _ = client.reset()
except BaseException as e:  # the local run hands the policy's exception back as its failure
    if not (isinstance(e, Done) or isinstance(e.__cause__, Done) or "Done" in repr(e)):
        raise
if state["calls"] <= warmup + steps:
    raise SystemExit("the run ended before the counted steps")
spent = state.get("spent", (0.0, 0))
print("done %r %d" % spent, flush=True)
"""


def look_cost(path: str) -> int:
    """The instructions of the environment client's looks at its queue (inclusive). A sender looks
    when a millisecond passed since the last look, which under valgrind depends on how much the
    run is slowed down rather than on the code, so the figure is also given without them."""
    names: dict[str, str] = {}
    total = 0
    callee = ""
    take = False
    with open(path) as f:
        for line in f:
            m = re.match(r"^(c?)fn=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
            if m:
                if m.group(3) is not None:
                    names[m.group(2)] = m.group(3)
                callee = names.get(m.group(2), "") if m.group(1) else ""
                continue
            if line.startswith("calls="):
                take = "ClientStream::look_locked" in callee
                continue
            if take:
                total += int(line.split()[1])
                take = False
    return total


def run_case(case: str, steps: int, warmup: int, helper: str, out: str) -> tuple[float, float]:
    server = subprocess.Popen([sys.executable, "-c", SERVER], stdout=subprocess.PIPE, text=True)
    try:
        address = server.stdout.readline().strip()
        tool = ["valgrind", "--tool=callgrind", "--quiet", f"--callgrind-out-file={out}"] if helper else []
        got = subprocess.run(tool + [sys.executable, "-c", MEASURED, case, address, str(warmup), str(steps),
                                     helper], stdout=subprocess.PIPE, text=True, timeout=1200)
        if got.returncode != 0:
            raise RuntimeError(f"{case} failed: {got.stdout}")
        line = [x for x in got.stdout.splitlines() if x.startswith("done")][-1].split()
        if helper:
            return totals(dumped(out))
        return float(line[1]), float(line[2])
    finally:
        server.send_signal(2)
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--steps", type=int, default=2000)
    p.add_argument("--warmup", type=int, default=300)
    p.add_argument("--cases", default="local,loop")
    p.add_argument("--keep", help="keep the callgrind files in this directory")
    p.add_argument("--cpu", action="store_true", help="CPU time per step (getrusage), no valgrind")
    p.add_argument("--rounds", type=int, default=5)
    args = p.parse_args()
    names = {"local": "run_local_for_episodes", "loop": "PyEnvClient.step loop"}
    with tempfile.TemporaryDirectory(prefix="tovrel-lcg-") as scratch:
        helper = ""
        if not args.cpu:
            helper = os.path.join(scratch, "cg_helper.so")
            source = os.path.join(scratch, "cg_helper.c")
            with open(source, "w") as f:
                f.write(HELPER_C)
            subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", helper, source], check=True)
        outdir = args.keep or scratch
        os.makedirs(outdir, exist_ok=True)
        kind = "CPU time, median of %d" % args.rounds if args.cpu else "callgrind"
        print(f"one-lane CartPole, measured process only, {args.steps} steps ({kind}, spin off)")
        for case in args.cases.split(","):
            if args.cpu:
                runs = [run_case(case, args.steps, args.warmup, "", "") for _ in range(args.rounds)]
                cpu = statistics.median(r[0] for r in runs) / args.steps * 1e6
                sw = statistics.median(r[1] for r in runs) / args.steps
                print(f"  {names[case]:<24} {cpu:7.1f} µs CPU/step  {sw:5.2f} context switches/step", flush=True)
            else:
                out = os.path.join(outdir, f"{case}.cg")
                ir, allocs = run_case(case, args.steps, args.warmup, helper, out)
                look = look_cost(dumped(out))
                print(f"  {names[case]:<24} {ir / args.steps / 1e3:7.1f}k instructions/step"
                      f" ({(ir - look) / args.steps / 1e3:.1f}k without the look)"
                      f"  {allocs / args.steps:5.1f} mallocs/step", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
