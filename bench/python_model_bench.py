#!/usr/bin/env python3
"""A served Python model called from Python.

A trivial PyModel with CartPole shapes (Box(4) float32 observation, Discrete(2)
action) is served by PyModel.serve in a child process. Printed, from one run:
  - PyModelClient.predict round trip from this process, as a ratio of calling
    the same Python function in-process plus one raw gRPC round trip of a
    predict-sized message (bench/model_raw_round_trip: a C++ bidi stream over
    loopback TCP to a C++ echo server in another process, as the served model
    is, measured in the same run). Target: at most 1.5x. The raw round trip
    with both ends in one process is printed beside it.
  - served predicts per second with 8 client processes, each predicting in a
    loop for a few seconds (its own PyModelClient, its own route).

    python bench/python_model_bench.py [--calls 3000] [--rounds 5] [--seconds 3] [--clients 8]

Build the raw baseline first (-DTOVREL_BUILD_BENCH=ON, target model_raw_round_trip);
it is looked up under build/*/bench/ or in TOVREL_MODEL_RAW_ROUND_TRIP.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import tovrel._tovrel as t  # noqa: E402
from model_helpers import ServedModel, cartpole_contract  # noqa: E402

TARGET = 1.5

CLIENT = """
import sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
import tovrel._tovrel as t
from model_helpers import cartpole_contract
client = t.PyModelClient(sys.argv[2], cartpole_contract(), request_timeout_seconds=30.0)
client.reset(0)
obs = np.zeros(4, np.float32)
for _ in range(200):
    client.predict(obs)
print("READY", flush=True)
sys.stdin.readline()
end = time.monotonic() + float(sys.argv[3])
n = 0
while time.monotonic() < end:
    client.predict(obs)
    n += 1
client.close()
print(n, flush=True)
"""


def raw_tool():
    env = os.environ.get("TOVREL_MODEL_RAW_ROUND_TRIP")
    if env:
        return pathlib.Path(env)
    for build in ("cpp", "bench", "release"):
        exe = ROOT / "build" / build / "bench" / "model_raw_round_trip"
        if exe.is_file():
            return exe
    return None


def trivial(obs, ctx):
    return 1


def per_call(fn, calls):
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=3000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--clients", type=int, default=8)
    args = ap.parse_args()

    tool = raw_tool()
    if tool is None:
        sys.exit("model_raw_round_trip is not built: cmake -DTOVREL_BUILD_BENCH=ON, target model_raw_round_trip")

    # The served model's call log lives in a folder of its own, removed at the end.
    tmp_dir = tempfile.TemporaryDirectory(prefix="tovrel-model-bench-")
    tmp = pathlib.Path(tmp_dir.name)
    model = ServedModel("trivial", tmp)
    try:
        client = t.PyModelClient(model.address, cartpole_contract(), request_timeout_seconds=30.0)
        client.reset(0)
        obs = np.zeros(4, np.float32)
        ctx = {"episode_id": "01a27100-0000-7000-8000-000000000000", "episode_seed": None}
        per_call(lambda: client.predict(obs), 500)  # warm-up

        echo = subprocess.Popen([str(tool), "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        echo_port = echo.stdout.readline().split()[1]
        py_us, client_us, raw_us, raw_local_us = [], [], [], []
        try:
            for _ in range(args.rounds):
                py_us.append(per_call(lambda: trivial(obs, ctx), args.calls) * 1e6)
                client_us.append(per_call(lambda: client.predict(obs), args.calls) * 1e6)
                out = subprocess.run([str(tool), "client", echo_port, str(args.calls), "1"], capture_output=True,
                                     text=True, check=True)
                raw_us.append(float(out.stdout.split()[1]))
                out = subprocess.run([str(tool), str(args.calls), "1"], capture_output=True, text=True, check=True)
                raw_local_us.append(float(out.stdout.split()[1]))
        finally:
            echo.stdin.close()
            echo.wait(30)
        client.close()
        client = None  # dropped before the server stops

        py, cl, raw = statistics.median(py_us), statistics.median(client_us), statistics.median(raw_us)
        ratio = cl / (py + raw)
        print(f"python call in-process        {py:8.2f} us")
        print(f"raw gRPC round trip           {raw:8.2f} us   (both ends in one process: "
              f"{statistics.median(raw_local_us):.2f} us)")
        print(f"PyModelClient.predict         {cl:8.2f} us")
        print(f"ratio predict / (call + raw)  {ratio:8.2f}x   target <= {TARGET}x   {'OK' if ratio <= TARGET else 'MISSED'}")

        procs = [subprocess.Popen([sys.executable, "-c", CLIENT, str(ROOT / "tests" / "python"), model.address,
                                   str(args.seconds)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                 for _ in range(args.clients)]
        for p in procs:
            assert p.stdout.readline().strip() == "READY"
        for p in procs:
            p.stdin.write("\n")
            p.stdin.flush()
        counts = [int(p.communicate(timeout=120)[0].strip()) for p in procs]
        total = sum(counts)
        print(f"{args.clients} client processes         {total / args.seconds:8.0f} predicts/s "
              f"({total / args.seconds / args.clients:.0f} per client)")
    finally:
        model.stop()
        tmp_dir.cleanup()


if __name__ == "__main__":
    main()
