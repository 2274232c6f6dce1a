#!/usr/bin/env python3
"""Instructions and allocations per one-lane step, counted by callgrind, or CPU time.

The server (PyEnvServer over the environments of python_env_e2e_bench.py)
and a client (PyEnvClient) both run under `valgrind --tool=callgrind`. After
a warm-up both zero their counts, the client takes --steps steps, and both
dump their counts (callgrind's client requests, through a small C helper
built here), so start-up and shutdown stay out of the figures. Counts do not
depend on the machine's load, unlike times; work done on a clock (a 20 ms
glance, a 100 ms wait) is counted as it happens in the slowed-down run, a
small part of the total.

For each environment it prints the instructions per step and the calls per
step of malloc (with calloc, realloc and the aligned allocations), both
processes together and each side. The spin is turned off in both (it would
add the instructions of its polls).

With --cpu the two processes run without valgrind and each takes its CPU
time (user and system, all its threads: getrusage) at the same two points;
it prints the CPU microseconds per step, both sides together and each (and
the part of it spent in the kernel), and the context switches per step
(voluntary and not, both sides), the medians of --rounds pairs. Where waking an idle vCPU is dear (a VM whose vCPUs halt
at once), every hand-over between threads shows in the CPU time too. This is the measure to compare trees by on one
machine: it counts the kernel's work (system calls, wake-ups) too, but it
moves with the machine's state, so run the trees in alternation.

    python bench/python_env_callgrind.py [--kinds noop,cartpole] [--steps 2000] [--warmup 200]
                                         [--transport tcp|unix] [--keep DIR] [--cpu [--rounds 5]]
                                         [--syscalls]

With --syscalls the two processes run without valgrind, each under `strace -f
-c` attached for the counted steps only, and it prints each side's system
calls per step by name (the least a step can make with the spin off: one
send, one receive and one wait for each side); then a second pair without
strace gives each thread's context switches per step (from /proc, so the
threads that take part in a step show by their names: the tracer's stops
would count as switches).

Needs valgrind, its headers and a C compiler (strace for --syscalls); --keep
DIR keeps the callgrind files there for callgrind_annotate.
"""

from __future__ import annotations

import argparse
import collections
import glob
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

ALLOC_FUNCTIONS = {"malloc", "calloc", "realloc", "aligned_alloc", "posix_memalign", "memalign"}

# Zeroes and dumps callgrind's counts from inside the process (the client
# requests of valgrind/callgrind.h; they do nothing outside valgrind).
HELPER_C = r"""
#include <valgrind/callgrind.h>
void cg_zero(void) { CALLGRIND_ZERO_STATS; }
void cg_dump(void) { CALLGRIND_DUMP_STATS; }
"""

# Both processes take commands on stdin, one a line, and answer each with a
# line once it is done, so the runner can zero both before the counted steps
# and dump both after them.
COMMON = r"""
import ctypes, resource, sys
sys.path.insert(0, {here!r})
def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime, r.ru_nvcsw + r.ru_nivcsw, r.ru_stime
class _Clock:  # without valgrind: CPU time, context switches and system time since the last zero
    def cg_zero(self):
        self.start = cpu_seconds()
    def cg_dump(self):
        now = cpu_seconds()
        self.spent = "%r %d %r" % tuple(b - a for a, b in zip(self.start, now))
cg = ctypes.CDLL({helper!r}) if {helper!r} else _Clock()
def answer(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()
"""

SERVER = COMMON + r"""
import threading
import tovrel._tovrel as t
from python_env_e2e_bench import make_single
t._testing.set_spinning(False)
server = t.PyEnvServer(make_single(sys.argv[1]), sys.argv[2],
                       options=t.ServeOptions(allow_remote_shutdown=True))
answer(server.address())
def commands():
    for line in sys.stdin:
        if line.strip() == "zero":
            cg.cg_zero()
        elif line.strip() == "dump":
            cg.cg_dump()
            answer("ok " + getattr(cg, "spent", "0 0"))
            continue
        answer("ok")
threading.Thread(target=commands, daemon=True).start()
server.serve()
"""

CLIENT = COMMON + r"""
import numpy as np
import tovrel._tovrel as t
t._testing.set_spinning(False)
address, steps, warmup = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
client = t.PyEnvClient(address)
client.reset(seeds=[0])
acts = np.random.default_rng(1).integers(0, 2, size=steps + warmup)
def run(actions):
    for a in actions:
        _, _, terminated, truncated, _ = client.step(int(a))
        if terminated or truncated:
            client.reset()
run(acts[:warmup])
answer("warm")
sys.stdin.readline()
cg.cg_zero()
run(acts[warmup:])
cg.cg_dump()
answer("done " + getattr(cg, "spent", "0 0"))
sys.stdin.readline()
client.shutdown("benchmark over")
"""


def totals(path: str) -> tuple[int, int]:
    """The instructions and the allocation calls of one callgrind file."""
    names: dict[str, str] = {}
    instructions = 0
    allocs = 0
    callee_is_alloc = False
    with open(path) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                instructions = int(line.split()[1])
                continue
            m = re.match(r"^c?fn=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
            if m:
                ident, name = m.group(1), m.group(2)
                if name is not None:
                    names[ident] = name
                if line.startswith("cfn="):
                    callee_is_alloc = names.get(ident, "") in ALLOC_FUNCTIONS
                continue
            if line.startswith("calls=") and callee_is_alloc:
                allocs += int(line.split("=")[1].split()[0])
    return instructions, allocs


def dumped(out: str) -> str:
    """The file of the dump asked for (callgrind numbers each dump)."""
    for name in sorted(glob.glob(out + ".*")):
        with open(name) as f:
            head = f.read(4096)
        if "Client Request" in head:
            return name
    raise RuntimeError(f"no dump of {out}")


def callgrind_tool(out: str, helper: str) -> list[str]:
    """The command prefix of one counted side: valgrind writing to `out`, or nothing without a helper."""
    return ["valgrind", "--tool=callgrind", "--quiet", f"--callgrind-out-file={out}"] if helper else []


def count_pair(server_cmd: list[str], client_cmd: list[str], server_out: str, client_out: str,
               helper: str, stop_server, watch=None) -> dict[str, tuple[float, float]]:
    """Runs a server and a client speaking the bench's line protocol (the server prints its
    address, which ends the client's command; the client prints "warm" after its warm-up; "zero",
    "go", "dump" and "end" as in SERVER and CLIENT) and stops the server with `stop_server`.
    Per side: (instructions, allocations) under callgrind; (CPU seconds, context switches[,
    system CPU seconds]) without a helper. `watch`, when given, is called with the two processes' ids once the client
    is warm and returns what to call once the counted steps are done; its result is kept as
    "watched"."""
    spent = {}
    pipes = dict(stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True)
    server = subprocess.Popen(callgrind_tool(server_out, helper) + server_cmd, **pipes)
    client = None
    try:
        address = server.stdout.readline().strip()
        client = subprocess.Popen(callgrind_tool(client_out, helper) + client_cmd(address), **pipes)

        def tell(proc, command, expect):
            proc.stdin.write(command + "\n")
            proc.stdin.flush()
            got = proc.stdout.readline().split()
            if not got or got[0] != expect:
                raise RuntimeError(f"expected {expect!r}, got {got!r}")
            return tuple(float(x) for x in got[1:]) if len(got) > 2 else (0.0, 0.0)

        if client.stdout.readline().strip() != "warm":
            raise RuntimeError("the client did not warm up")
        watched = watch({"client": client.pid, "server": server.pid}) if watch else None
        tell(server, "zero", "ok")
        spent["client"] = tell(client, "go", "done")
        spent["server"] = tell(server, "dump", "ok")
        if watched is not None:
            spent["watched"] = watched()
        client.stdin.write("end\n")
        client.stdin.close()
        if client.wait(300) != 0:
            raise RuntimeError("the client failed")
        stop_server(server)
        server.wait(300)
    finally:
        for proc in (client, server):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
    if not helper:
        return spent
    return {"client": totals(dumped(client_out)), "server": totals(dumped(server_out))}


def run_pair(kind: str, steps: int, warmup: int, outdir: str, helper: str,
             transport: str, watch=None) -> dict[str, tuple[float, float]]:
    """Per side: (instructions, allocations) under callgrind; (CPU seconds, context switches)
    without a helper."""
    with tempfile.TemporaryDirectory(prefix="tovrel-cg-") as tmp:
        listen = f"unix://{tmp}/env.sock" if transport == "unix" else "tcp://127.0.0.1:0"
        return count_pair(
            [sys.executable, "-c", SERVER.format(here=HERE, helper=helper), kind, listen],
            lambda address: [sys.executable, "-c", CLIENT.format(here=HERE, helper=helper), address,
                             str(steps), str(warmup)],
            os.path.join(outdir, f"{kind}.server.cg"), os.path.join(outdir, f"{kind}.client.cg"),
            helper, lambda server: server.stdin.close(), watch)


def thread_switches(pid: int) -> dict[int, tuple[str, int]]:
    """Each thread of a process: its name and its context switches so far (voluntary and not)."""
    out = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(os.path.join(task, "comm")) as f:
                name = f.read().strip()
            with open(os.path.join(task, "status")) as f:
                n = sum(int(line.split()[1]) for line in f
                        if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")))
        except OSError:
            continue  # the thread ended
        out[int(os.path.basename(task))] = (name, n)
    return out


def strace_summary(path: str) -> dict[str, int]:
    """The calls per system call of one `strace -c` summary."""
    calls = {}
    with open(path) as f:
        for line in f:
            cols = line.split()
            # % time, seconds, usecs/call, calls, [errors,] name
            if len(cols) >= 5 and cols[3].isdigit() and cols[-1] != "total":
                calls[cols[-1]] = int(cols[3])
    return calls


def watch_syscalls(scratch: str | None):
    """A `watch` for count_pair: strace on both sides (unless `scratch` is None) and their threads'
    switches, for the counted steps only. Its result: per side, (calls per system call, switches
    per thread name)."""
    def start(pids: dict[str, int]):
        tracers, before = {}, {}
        for side, pid in pids.items():
            if scratch is None:
                break
            out = os.path.join(scratch, f"{side}.strace")
            tracers[side] = (subprocess.Popen(["strace", "-f", "-c", "-q", "-o", out, "-p", str(pid)],
                                              stdin=subprocess.DEVNULL), out)
        # strace has attached once every thread of both processes names a tracer
        for pid in pids.values() if tracers else ():
            while any(_tracer(task) == 0 for task in glob.glob(f"/proc/{pid}/task/*")):
                time.sleep(0.05)
        for side, pid in pids.items():
            before[side] = thread_switches(pid)

        def finish():
            result = {}
            for side, pid in pids.items():
                after = thread_switches(pid)
                switches = collections.Counter()
                for tid, (name, n) in after.items():
                    switches[name] += n - before[side].get(tid, (name, 0))[1]
                if side not in tracers:
                    result[side] = ({}, dict(switches))
                    continue
                tracer, out = tracers[side]
                tracer.send_signal(signal.SIGINT)
                tracer.wait(60)
                result[side] = (strace_summary(out), dict(switches))
            return result
        return finish
    return start


def _tracer(task: str) -> int:
    try:
        with open(os.path.join(task, "status")) as f:
            for line in f:
                if line.startswith("TracerPid:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 1  # a thread that ended needs no tracer


def median_per_step(rounds: list[dict], sides: tuple[str, ...], steps: int, which: int = 0) -> float:
    """The median over rounds of a count per step (0: CPU seconds, 1: context switches, 2: CPU
    seconds in the kernel), sides summed."""
    xs = sorted(sum(r[side][which] for side in sides) / steps for r in rounds)
    return xs[len(xs) // 2]


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--kinds", default="noop,cartpole")
    p.add_argument("--steps", type=int, default=2000)
    p.add_argument("--warmup", type=int, default=200)
    p.add_argument("--transport", choices=("unix", "tcp"), default="tcp")
    p.add_argument("--keep", help="keep the callgrind files in this directory")
    p.add_argument("--cpu", action="store_true", help="CPU time per step (getrusage), no valgrind")
    p.add_argument("--rounds", type=int, default=5, help="pairs per kind with --cpu (median)")
    p.add_argument("--syscalls", action="store_true",
                   help="system calls and threads' context switches per step (strace), no valgrind")
    args = p.parse_args()
    if args.syscalls:
        print(f"per one-lane step over {args.steps} steps, under strace ({args.transport}, spin off)")
        for kind in args.kinds.split(","):
            with tempfile.TemporaryDirectory(prefix="tovrel-st-") as scratch:
                traced = run_pair(kind, args.steps, args.warmup, "", "", args.transport,
                                  watch_syscalls(scratch))["watched"]
            # the switches of a traced thread count its tracer's stops: taken without strace
            untraced = run_pair(kind, args.steps, args.warmup, "", "", args.transport,
                                watch_syscalls(None))["watched"]
            print(f"  {kind}")
            for side in ("client", "server"):
                calls, switches = traced[side][0], untraced[side][1]
                total = sum(calls.values()) / args.steps
                listed = ", ".join(f"{name} {n / args.steps:.3f}"
                                   for name, n in sorted(calls.items(), key=lambda kv: -kv[1])
                                   if n / args.steps >= 0.01)
                print(f"    {side}: {total:6.3f} system calls/step: {listed}")
                busy = ", ".join(f"{name} {n / args.steps:.3f}"
                                 for name, n in sorted(switches.items(), key=lambda kv: -kv[1])
                                 if n / args.steps >= 0.01)
                print(f"    {side}: context switches/step by thread: {busy}", flush=True)
        return 0
    if args.cpu:
        print(f"per one-lane step over {args.steps} steps, CPU time ({args.transport}, spin off,"
              f" median of {args.rounds})")
        for kind in args.kinds.split(","):
            rounds = [run_pair(kind, args.steps, args.warmup, "", "", args.transport)
                      for _ in range(args.rounds)]
            both, client, server = (1e6 * median_per_step(rounds, side, args.steps)
                                    for side in (("client", "server"), ("client",), ("server",)))
            switches = median_per_step(rounds, ("client", "server"), args.steps, which=1)
            kernel = 1e6 * median_per_step(rounds, ("client", "server"), args.steps, which=2)
            print(f"  {kind:<9} {both:7.1f} µs CPU/step (client {client:6.1f}, server {server:6.1f};"
                  f" in the kernel {kernel:6.1f}), {switches:4.1f} context switches/step", flush=True)
        return 0
    with tempfile.TemporaryDirectory(prefix="tovrel-cg-") as scratch:
        outdir = args.keep or scratch
        os.makedirs(outdir, exist_ok=True)
        helper = os.path.join(scratch, "cg_helper.so")
        source = os.path.join(scratch, "cg_helper.c")
        with open(source, "w") as f:
            f.write(HELPER_C)
        subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", helper, source], check=True)
        print(f"per one-lane step over {args.steps} steps, callgrind ({args.transport}, spin off)")
        for kind in args.kinds.split(","):
            counts = run_pair(kind, args.steps, args.warmup, outdir, helper, args.transport)
            ir = {side: counts[side][0] / args.steps for side in counts}
            mallocs = {side: counts[side][1] / args.steps for side in counts}
            print(f"  {kind:<9} {(ir['client'] + ir['server']) / 1e3:7.1f}k instructions/step"
                  f" (client {ir['client'] / 1e3:6.1f}k, server {ir['server'] / 1e3:6.1f}k)"
                  f"   mallocs/step: client {mallocs['client']:5.1f}, server {mallocs['server']:5.1f}",
                  flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
