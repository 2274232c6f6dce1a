"""A client that sends and never reads holds a Join session back: the server
starts no request while 64 answers are owed, so gRPC's flow control stops the
client instead of the server queueing every answer. The server (PyEnvServer or
PyVectorEnvServer, 1 MiB observations) runs in a child process whose resident
size is read from /proc; the client is grpcio, with stubs generated from the
project's .proto files, in another child process."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import textwrap
import time

import pytest

from envhost_support import generate_stubs

pytest.importorskip("grpc_tools")

HERE = pathlib.Path(__file__).resolve().parent
MIB = 1 << 20
OBS_BYTES = MIB  # one lane's observation; an answer carries one per stepped lane
REQUESTS = 400
ANSWER_BOUND = 64

SERVE = textwrap.dedent(
    """
    import sys, threading
    import gymnasium as gym
    import numpy as np
    import tovrel._tovrel as t

    OBS = int(sys.argv[2])
    steps = [0]

    class BigEnv(gym.Env):
        observation_space = gym.spaces.Box(0, 255, (OBS,), np.uint8)
        action_space = gym.spaces.Discrete(2)

        def reset(self, *, seed=None, options=None):
            return np.full(OBS, 7, np.uint8), {}

        def step(self, action):
            steps[0] += 1
            return np.full(OBS, steps[0] % 251, np.uint8), 0.0, False, False, {}

    if sys.argv[1] == "vector":
        server = t.PyVectorEnvServer(gym.vector.SyncVectorEnv([BigEnv, BigEnv]), "tcp://127.0.0.1:0")
    else:
        server = t.PyEnvServer([BigEnv(), BigEnv()], "tcp://127.0.0.1:0")
    print(server.address(), flush=True)

    def answer():
        # Each line on stdin asks for the steps taken so far.
        for _ in sys.stdin:
            print(steps[0], flush=True)

    threading.Thread(target=answer, daemon=True).start()
    server.serve()
    """
)

# Sends a reset and then REQUESTS steps on one Join stream and never reads an
# answer; stays until its standard input closes.
NON_READING_CLIENT = textwrap.dedent(
    """
    import sys, threading
    sys.path.insert(0, sys.argv[1])
    import grpc
    import numpy as np
    from tovrel.env.v1 import env_pb2, env_pb2_grpc
    from tovrel.spaces.v1 import spaces_pb2

    target, mode, count = sys.argv[2], sys.argv[3], int(sys.argv[4])
    channel = grpc.insecure_channel(target)
    grpc.channel_ready_future(channel).result(timeout=30)
    stub = env_pb2_grpc.EnvServiceStub(channel)
    done = threading.Event()

    def requests():
        yield env_pb2.JoinRequest(request_id="reset", reset=env_pb2.ResetRequest())
        for n in range(count):
            if mode == "vector":  # both lanes at once
                step = env_pb2.StepRequest(
                    action=spaces_pb2.SpaceValue(leaves=[np.zeros(2, np.int64).tobytes()]))
            else:  # one lane at a time
                step = env_pb2.StepRequest(
                    action=spaces_pb2.SpaceValue(leaves=[np.zeros(1, np.int64).tobytes()]),
                    env_indices=[n % 2])
            yield env_pb2.JoinRequest(request_id=f"step-{n}", step=step)
        done.wait(120)  # the stream stays open until the test is done

    call = stub.Join(requests())  # its answers are never read
    print("joined", flush=True)
    sys.stdin.read()
    done.set()
    call.cancel()
    """
)


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS in /proc status")


def steps_taken(server):
    server.stdin.write("\n")
    server.stdin.flush()
    return int(server.stdout.readline())


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    return generate_stubs(tmp_path_factory.mktemp("env_stubs"))


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")]))


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait(30)


@pytest.mark.skipif(not pathlib.Path("/proc/self/status").exists(), reason="needs /proc")
@pytest.mark.parametrize(
    "mode, answer_bytes",
    [
        ("vector", 2 * OBS_BYTES),  # whole-vector steps of a vector endpoint: both lanes
        ("lanes", OBS_BYTES),  # steps naming one lane of a lane endpoint, side by side
    ],
)
def test_a_client_that_does_not_read_holds_the_session_back(stubs, mode, answer_bytes):
    server = subprocess.Popen([sys.executable, "-c", SERVE, mode, str(OBS_BYTES)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=child_env())
    client = None
    try:
        address = server.stdout.readline().strip()
        assert address.startswith("tcp://"), address
        base = rss(server.pid)
        client = subprocess.Popen(
            [sys.executable, "-c", NON_READING_CLIENT, str(stubs), address[len("tcp://"):], mode, str(REQUESTS)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        )
        assert client.stdout.readline().strip() == "joined"
        # Wait until the server stops stepping (or has taken every step).
        deadline = time.monotonic() + 60
        taken, still = -1, 0
        while time.monotonic() < deadline and still < 10:
            time.sleep(0.1)
            now = steps_taken(server)
            still = still + 1 if now == taken else 0
            taken = now
        lanes_per_request = 2 if mode == "vector" else 1
        requests_run = taken // lanes_per_request
        growth = rss(server.pid) - base
        # The session stopped short of the client's requests ...
        assert requests_run < REQUESTS, requests_run
        # ... and holds no more than about the bound's worth of answers (with
        # room for the answers gRPC has already taken, and for the interpreter).
        limit = 2 * ANSWER_BOUND * answer_bytes + 64 * MIB
        assert growth < limit, (growth // MIB, limit // MIB, requests_run)
    finally:
        if client is not None:
            stop(client)
        stop(server)
