#!/usr/bin/env python3
"""Instructions and allocations per served predict, counted by callgrind, or CPU time.

The trivial model of python_model_bench.py (CartPole shapes, an answer of 1)
is served by PyModel.serve in one process and called by PyModelClient.predict
from another, both under `valgrind --tool=callgrind`, counted the way
python_env_callgrind.py counts a step: after a warm-up both zero their
counts, the client makes --calls predicts, and both dump theirs. The spin is
off in both. It prints the instructions and the malloc calls per predict,
client and server apart.

With --cpu the two processes run without valgrind and each takes its CPU
time (getrusage, all threads) over the same predicts; it prints the medians
of --rounds pairs, and the context switches per predict.

    python bench/python_model_callgrind.py [--calls 2000] [--warmup 300] [--keep DIR]
                                           [--cpu [--rounds 5]]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = str(pathlib.Path(HERE).parent / "tests" / "python")
sys.path.insert(0, HERE)

from python_env_callgrind import COMMON, HELPER_C, count_pair, median_per_step  # noqa: E402

SERVER = COMMON + r"""
import socket, threading
import tovrel._tovrel as t
t._testing.set_spinning(False)
def trivial(obs, ctx):
    return 1
s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()
answer("127.0.0.1:%d" % port)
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
try:
    t.PyModel(trivial).serve("tcp://127.0.0.1:%d" % port)
except KeyboardInterrupt:
    pass
"""

CLIENT = COMMON + r"""
import time
import numpy as np
sys.path.insert(0, {tests!r})
import tovrel._tovrel as t
from model_helpers import cartpole_contract
t._testing.set_spinning(False)
address, calls, warmup = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
end = time.monotonic() + 60
while True:
    try:
        client = t.PyModelClient(address, cartpole_contract(), request_timeout_seconds=120.0)
        break
    except Exception:
        if time.monotonic() > end:
            raise
        time.sleep(0.2)
client.reset(0)
obs = np.zeros(4, np.float32)
for _ in range(warmup):
    client.predict(obs)
answer("warm")
sys.stdin.readline()
cg.cg_zero()
for _ in range(calls):
    client.predict(obs)
cg.cg_dump()
answer("done " + getattr(cg, "spent", "0 0"))
sys.stdin.readline()
client.close()
"""


def run_pair(calls: int, warmup: int, outdir: str, helper: str) -> dict[str, tuple[float, float]]:
    return count_pair(
        [sys.executable, "-c", SERVER.format(here=HERE, helper=helper)],
        lambda address: [sys.executable, "-c", CLIENT.format(here=HERE, helper=helper, tests=TESTS),
                         address, str(calls), str(warmup)],
        os.path.join(outdir, "model.server.cg"), os.path.join(outdir, "model.client.cg"),
        helper, lambda server: server.send_signal(signal.SIGINT))


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--calls", type=int, default=2000)
    p.add_argument("--warmup", type=int, default=300)
    p.add_argument("--keep", help="keep the callgrind files in this directory")
    p.add_argument("--cpu", action="store_true", help="CPU time per predict (getrusage), no valgrind")
    p.add_argument("--rounds", type=int, default=5, help="pairs with --cpu (median)")
    args = p.parse_args()
    if args.cpu:
        rounds = [run_pair(args.calls, args.warmup, "", "") for _ in range(args.rounds)]
        both, client, server = (1e6 * median_per_step(rounds, side, args.calls)
                                for side in (("client", "server"), ("client",), ("server",)))
        switches = median_per_step(rounds, ("client", "server"), args.calls, which=1)
        print(f"per predict over {args.calls} calls, CPU time (tcp, spin off, median of {args.rounds}):"
              f" {both:6.1f} µs (client {client:5.1f}, server {server:5.1f}),"
              f" {switches:4.1f} context switches")
        return 0
    with tempfile.TemporaryDirectory(prefix="tovrel-cg-") as scratch:
        outdir = args.keep or scratch
        os.makedirs(outdir, exist_ok=True)
        helper = os.path.join(scratch, "cg_helper.so")
        source = os.path.join(scratch, "cg_helper.c")
        with open(source, "w") as f:
            f.write(HELPER_C)
        subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", helper, source], check=True)
        counts = run_pair(args.calls, args.warmup, outdir, helper)
        ir = {side: counts[side][0] / args.calls for side in counts}
        mallocs = {side: counts[side][1] / args.calls for side in counts}
        print(f"per predict over {args.calls} calls, callgrind (tcp, spin off):"
              f" {(ir['client'] + ir['server']) / 1e3:6.1f}k instructions"
              f" (client {ir['client'] / 1e3:5.1f}k, server {ir['server'] / 1e3:5.1f}k),"
              f" mallocs: client {mallocs['client']:4.1f}, server {mallocs['server']:4.1f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
