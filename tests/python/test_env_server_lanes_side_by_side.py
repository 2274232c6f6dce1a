"""The lanes of a lane endpoint run side by side: while one lane's environment
steps, the session goes on reading and starts the other lanes' requests. The
server (PyEnvServer over two Python lanes) runs in a child process; lane 0's
step waits until lane 1's step has begun, which it can only see if the
request for lane 1, sent after its own, is read and started meanwhile. The
client is grpcio, with stubs generated from the project's .proto files, in
another child process, sending single-lane steps in a known order."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from envhost_support import generate_stubs

pytest.importorskip("grpc_tools")

HERE = pathlib.Path(__file__).resolve().parent

SERVE = textwrap.dedent(
    """
    import sys, threading
    import gymnasium as gym
    import numpy as np
    import tovrel._tovrel as t

    lanes = int(sys.argv[1])
    began = [threading.Event() for _ in range(lanes)]

    class Lane(gym.Env):
        observation_space = gym.spaces.Box(-1, 1, (1,), np.float32)
        action_space = gym.spaces.Discrete(2)

        def __init__(self, index):
            self.index = index

        def reset(self, *, seed=None, options=None):
            return np.zeros(1, np.float32), {}

        def step(self, action):
            began[self.index].set()
            if self.index == 0:
                # Every other lane's step must begin while this one runs.
                seen = sum(e.wait(10) for e in began[1:])
                print(f"lane 0 saw {seen} of {lanes - 1}", flush=True)
            return np.zeros(1, np.float32), 0.0, False, False, {}

    server = t.PyEnvServer([Lane(i) for i in range(lanes)], "tcp://127.0.0.1:0")
    print(server.address(), flush=True)
    server.serve()
    """
)

# A whole reset, then one step for each lane in lane order (lane 0's first),
# all sent before any answer is read; prints the steps' request ids as their
# answers come.
CLIENT = textwrap.dedent(
    """
    import sys, queue
    sys.path.insert(0, sys.argv[1])
    import grpc
    import numpy as np
    from tovrel.env.v1 import env_pb2, env_pb2_grpc
    from tovrel.spaces.v1 import spaces_pb2

    target, lanes = sys.argv[2], int(sys.argv[3])
    channel = grpc.insecure_channel(target)
    grpc.channel_ready_future(channel).result(timeout=30)
    stub = env_pb2_grpc.EnvServiceStub(channel)
    outbox = queue.Queue()

    def requests():
        while (request := outbox.get()) is not None:
            yield request

    answers = stub.Join(requests())
    outbox.put(env_pb2.JoinRequest(request_id="reset", reset=env_pb2.ResetRequest()))
    first = next(answers)
    assert first.request_id == "reset" and first.WhichOneof("kind") == "reset", first
    for lane in range(lanes):
        step = env_pb2.StepRequest(action=spaces_pb2.SpaceValue(leaves=[np.zeros(1, np.int64).tobytes()]),
                                   env_indices=[lane])
        outbox.put(env_pb2.JoinRequest(request_id=f"step-{lane}", step=step))
    order = []
    for _ in range(lanes):
        answer = next(answers)
        assert answer.WhichOneof("kind") == "step", answer
        order.append(answer.request_id)
    print(" ".join(order), flush=True)
    outbox.put(None)
    """
)


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    return generate_stubs(tmp_path_factory.mktemp("env_stubs"))


@pytest.mark.parametrize("lanes", [2, 4])
def test_other_lanes_start_while_lane_0_steps(stubs, lanes):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")]))
    server = subprocess.Popen([sys.executable, "-c", SERVE, str(lanes)], stdout=subprocess.PIPE, text=True,
                              env=env)
    try:
        address = server.stdout.readline().strip()
        assert address.startswith("tcp://"), address
        client = subprocess.run(
            [sys.executable, "-c", CLIENT, str(stubs), address[len("tcp://"):], str(lanes)],
            capture_output=True, text=True, timeout=120,
        )
        assert client.returncode == 0, client.stderr
        assert server.stdout.readline().strip() == f"lane 0 saw {lanes - 1} of {lanes - 1}"
        # Every step answered (in the order the lanes finished).
        assert sorted(client.stdout.split()) == [f"step-{k}" for k in range(lanes)], client.stdout
    finally:
        server.kill()
        server.wait(30)
