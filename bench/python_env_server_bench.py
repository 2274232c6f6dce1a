"""Per-step time of a served CartPole, driven by Python's grpcio client over
the environment service, as a ratio to the same environment stepped in this
process, measured in the same run.

Run with the project's virtual environment:
    python bench/python_env_server_bench.py [--steps N] [--profile]

Cases: 1 lane and 16 lanes of CartPole-v1 behind PyEnvServer (one lane
thread each), and a 16-lane gymnasium sync vector environment behind
PyVectorEnvServer. The server runs in a child process (the extension and
grpcio's own gRPC core stay in separate processes); this process imports only
grpcio and the stubs generated from the project's .proto files. With
--profile the server runs with TOVREL_PROFILE=1 and its "profiling summary"
lines (per-phase counts and times of the Python wrapper) are printed.
"""
import argparse
import os
import pathlib
import queue
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
PROTO_DIR = ROOT / "src" / "proto" / "proto"
PROTO_FILES = ["tovrel/spaces/v1/spaces.proto", "tovrel/core/v1/core.proto", "tovrel/env/v1/env.proto"]

SERVER = textwrap.dedent(
    """
    import sys
    import gymnasium as gym
    import tovrel._tovrel as m
    kind, lanes, address = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if kind == "lanes":
        server = m.PyEnvServer([gym.make("CartPole-v1") for _ in range(lanes)], address)
    else:
        server = m.PyVectorEnvServer(gym.make_vec("CartPole-v1", num_envs=lanes, vectorization_mode="sync"), address)
    print(server.address(), flush=True)
    server.serve()
    """
)


def make_stubs(out):
    import grpc_tools
    from grpc_tools import protoc

    include = pathlib.Path(grpc_tools.__file__).parent / "_proto"
    rc = protoc.main(["protoc", f"-I{PROTO_DIR}", f"-I{include}", f"--python_out={out}", f"--grpc_python_out={out}"]
                     + [str(PROTO_DIR / f) for f in PROTO_FILES])
    assert rc == 0
    for f in PROTO_FILES:
        parts = pathlib.Path(f).parent.parts
        for i in range(1, len(parts) + 1):
            (pathlib.Path(out).joinpath(*parts[:i]) / "__init__.py").touch()


def actions(step, lanes):
    # Alternating pushes keep the poles up for a while; the same sequence
    # drives the in-process baseline.
    return np.array([(step + lane) % 2 for lane in range(lanes)], dtype=np.int64)


def in_process(lanes, steps):
    import gymnasium as gym

    envs = [gym.make("CartPole-v1") for _ in range(lanes)]
    for i, env in enumerate(envs):
        env.reset(seed=i)
    t0 = time.perf_counter()
    for s in range(steps):
        a = actions(s, lanes)
        done = False
        for lane, env in enumerate(envs):
            _, _, term, trunc, _ = env.step(int(a[lane]))
            done = done or term or trunc
        if done:
            for i, env in enumerate(envs):
                env.reset(seed=i)
    return (time.perf_counter() - t0) / steps


def served(stubs, kind, lanes, steps, profile):
    sys.path.insert(0, stubs)
    import grpc

    from tovrel.core.v1 import core_pb2
    from tovrel.env.v1 import env_pb2, env_pb2_grpc

    env = dict(os.environ)
    if profile:
        env["TOVREL_PROFILE"] = "1"
    sock = pathlib.Path(stubs) / f"bench-{kind}-{lanes}.sock"
    proc = subprocess.Popen([sys.executable, "-c", SERVER, kind, str(lanes), f"unix://{sock}"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    address = proc.stdout.readline().strip()
    channel = grpc.insecure_channel("unix:" + address[len("unix://"):])
    grpc.channel_ready_future(channel).result(timeout=30)
    stub = env_pb2_grpc.EnvServiceStub(channel)
    stub.Handshake(env_pb2.HandshakeRequest(base=core_pb2.HandshakeRequest(
        protocol_generation="tovrel-wire-v1", peer_info=core_pb2.PeerInfo(component="bench", package_version="0"),
        supported_workflow_editions=["2026.06-0.1.0-rc.10"])), timeout=30)
    requests = queue.SimpleQueue()

    def gen():
        while True:
            item = requests.get()
            if item is None:
                return
            yield item

    answers = stub.Join(gen())
    reset = env_pb2.JoinRequest(request_id="reset", reset=env_pb2.ResetRequest(seeds=list(range(lanes))))
    requests.put(reset)
    next(answers)
    prepared = [env_pb2.JoinRequest(request_id=f"s{p}", step=env_pb2.StepRequest(
        action={"leaves": [actions(p, lanes).tobytes()]})) for p in range(2)]
    warm = min(200, steps)
    t0 = None
    for s in range(steps + warm):
        if s == warm:
            t0 = time.perf_counter()
        requests.put(prepared[s % 2])
        answer = next(answers)
        if answer.WhichOneof("kind") != "step":
            raise SystemExit(f"step failed: {answer}")
        if any(answer.step.terminated_mask) or any(answer.step.truncated_mask):
            requests.put(reset)
            next(answers)
    per_step = (time.perf_counter() - t0) / steps
    requests.put(None)
    for _ in answers:
        pass
    channel.close()
    proc.send_signal(2)
    _, err = proc.communicate(timeout=60)
    sys.path.remove(stubs)
    summary = [line for line in err.splitlines() if "profiling summary" in line]
    return per_step, summary


def print_phases(lines):
    """Mean over the lanes of each step phase's average time."""
    import re

    phases = {}
    for line in lines:
        line = re.sub(r"\x1b\[[0-9;]*m", "", line)
        fields = dict(re.findall(r"(\w+)=(\S+)", line))
        if fields.get("phase", "").startswith("server.step."):
            phases.setdefault(fields["phase"], []).append(float(fields["avg_ms"]))
    for phase, values in sorted(phases.items()):
        print(f"    {phase:<28} {statistics.mean(values) * 1000:>8.1f}us per lane and step")


def median_of(fn, repeat):
    return statistics.median(fn() for _ in range(repeat))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=3000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--profile", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as stubs:
        make_stubs(stubs)
        print(f"{'case':<34} {'served':>10} {'in-process':>11} {'ratio':>7}  {'served overhead':>15}")
        for kind, lanes in (("lanes", 1), ("lanes", 16), ("vector", 16)):
            summaries = []

            def one(kind=kind, lanes=lanes, summaries=summaries):
                t, s = served(stubs, kind, lanes, args.steps, args.profile)
                summaries.append(s)
                return t

            served_t = median_of(one, args.repeat)
            base_t = median_of(lambda lanes=lanes: in_process(lanes, args.steps), args.repeat)
            name = f"{'PyEnvServer' if kind == 'lanes' else 'PyVectorEnvServer'} CartPole x{lanes}"
            print(f"{name:<34} {served_t * 1e6:>8.1f}us {base_t * 1e6:>9.1f}us {served_t / base_t:>6.1f}x"
                  f"  {(served_t - base_t) * 1e6:>12.1f}us")
            if args.profile and summaries and summaries[-1]:
                print_phases(summaries[-1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
