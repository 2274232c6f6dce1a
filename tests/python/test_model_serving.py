"""PyModel served in a child process (PyModel.serve) and called through
PyModelClient from this process: episode contexts, chunks, a configured
adapter plan, failures answered in band, time limits and borrows, the health
service seen by grpcio, Ctrl-C and SIGTERM."""

import os
import pathlib
import re
import signal
import subprocess
import sys
import threading
import time
import types

import gymnasium as gym
import gymnasium.spaces as gs
import numpy as np
import pytest

import tovrel._tovrel as t
from _interop import generate_stubs
from model_helpers import ServedModel, cartpole_contract, contract_of, served, wait_for


def is_uuid7(text):
    return len(text) == 36 and text[14] == "7" and text.count("-") == 4


def observations(n, seed=0):
    env = gym.make("CartPole-v1")
    obs, _ = env.reset(seed=seed)
    out = [obs]
    for i in range(n - 1):
        obs, *_ = env.step(i % 2)
        out.append(obs)
    return out


def test_reset_seeds_and_episode_contexts_reach_the_python_function(tmp_path):
    with served("echo", tmp_path) as model:
        client = t.PyModelClient(model.address, cartpole_contract(), request_timeout_seconds=10.0)
        assert client.address() == f"tcp://{model.address}"
        assert is_uuid7(client.env_id())
        obs = observations(4)
        client.reset(7)
        actions = [client.predict(obs[0]), client.predict(obs[1])]
        client.reset()
        actions.append(client.predict(obs[2]))
        client.reset(seed=-3)
        actions.append(client.predict(obs[3]))
        client.close()
        del client  # the stream ends here, so the server drains at once

        calls = model.calls("predict")
        assert len(calls) == 4
        for call, sent, action in zip(calls, obs, actions):
            np.testing.assert_allclose(call["obs"], sent, rtol=0, atol=1e-7)
            assert int(action) == (0 if sent[0] < 0 else 1)
        contexts = [c["ctx"] for c in calls]
        assert [list(c) for c in contexts] == [["episode_id", "episode_seed"]] * 4
        assert [c["episode_seed"] for c in contexts] == [7, 7, None, -3]
        ids = [c["episode_id"] for c in contexts]
        assert all(is_uuid7(i) for i in ids)
        assert ids[0] == ids[1] and len({ids[1], ids[2], ids[3]}) == 3

        for written in (f"  {model.address} ", f"tcp://{model.address}", f"http://{model.address}"):
            other = t.PyModelClient(written, cartpole_contract())
            assert other.address() == f"tcp://{model.address}"
            first, second = other.observation_space(), other.observation_space()
            assert first is not second and first.shape == (4,) and other.action_space().n == 2
            del other


def test_chunked_model_at_horizon_8_is_called_once_per_chunk(tmp_path):
    with served("chunk", tmp_path) as model:
        client = t.PyModelClient(model.address, cartpole_contract(), 8, request_timeout_seconds=10.0)
        obs = observations(9)
        client.reset(1)
        actions = [int(client.predict(o)) for o in obs]
        client.close()
        del client
        chunks = model.calls("chunk")
        assert [c["horizon"] for c in chunks] == [8, 8]
        np.testing.assert_allclose(chunks[0]["obs"], obs[0], rtol=0, atol=1e-7)
        np.testing.assert_allclose(chunks[1]["obs"], obs[8], rtol=0, atol=1e-7)
        assert chunks[0]["ctx"]["episode_seed"] == 1
        assert actions == [0, 1, 0, 1, 0, 1, 0, 1, 0]
        assert model.calls("predict") == []


def test_chunk_lengths_and_their_failures(tmp_path):
    contract = cartpole_contract()
    obs = lambda case: np.array([case, 0, 0, 0], np.float32)  # noqa: E731
    with served("shapes", tmp_path) as model:
        client = t.PyModelClient(model.address, contract, 3, request_timeout_seconds=10.0)
        client.reset()
        with pytest.raises(RuntimeError, match="ValueError: predict_chunk returned an empty chunk; "
                                               "return at least one action"):
            client.predict(obs(0))
        client.reset()
        # Five actions at horizon 3: the first three, two of them from the client's replay.
        assert [int(client.predict(obs(1))) for _ in range(3)] == [1, 0, 1]
        client.reset()
        with pytest.raises(RuntimeError, match="'int' object"):
            client.predict(obs(2))
        assert [c["case"] for c in model.calls("chunk")] == [0, 1, 2]
        assert {c["horizon"] for c in model.calls("chunk")} == {3}
        del client
    with served("native", tmp_path) as model:
        client = t.PyModelClient(model.address, contract, 3, request_timeout_seconds=10.0)
        client.reset()
        with pytest.raises(RuntimeError) as e:
            client.predict(obs(0))
        assert ("ValueError: model declares native_chunk=4 but its chunk corner returned 5 frames at "
                "execution_horizon=3: return the WHOLE native chunk") in str(e.value)
        del client


def test_configure_fn_plan_gives_the_model_transformed_inputs(tmp_path):
    obs_space = gs.Dict({"state": gs.Box(-1, 1, (8,), np.float32)})
    act_space = gs.Box(-1, 1, (4,), np.float32)
    state = np.arange(1, 9, dtype=np.float32) / 10
    model = ServedModel("plan", tmp_path)
    try:
        for env_id, text in [("missing-plan", "ValueError: served route is missing 'plan'"),
                             ("list", "TypeError: 'list' object is not an instance of 'dict'")]:
            other = t.PyModelClient(model.address, contract_of(obs_space, act_space, env_id=env_id),
                                    request_timeout_seconds=10.0)
            other.reset()
            with pytest.raises(RuntimeError) as e:
                other.predict({"state": state})
            assert text in str(e.value)
            del other

        client = t.PyModelClient(model.address, contract_of(obs_space, act_space, env_id="Arm-v0"),
                                 request_timeout_seconds=10.0)
        client.reset()
        action = client.predict({"state": state})
        # Not closed: the route (and its Python transform) stays with the
        # handler until serving ends.
        del client
        assert [c["id"] for c in model.calls("configure")] == ["missing-plan", "list", "Arm-v0"]
        [custom] = model.calls("custom")
        assert custom["keys"] == ["state"]
        np.testing.assert_allclose(custom["state"], state, rtol=0, atol=1e-7)
        [call] = model.calls("predict")
        # The plan's state input: the gripper first, then the end-effector position.
        np.testing.assert_allclose(call["obs"]["state"], [0.8, 0.1, 0.2, 0.3], rtol=0, atol=1e-6)
        assert call["obs"]["extra"] == pytest.approx(3.6, abs=1e-6)
        # The model's gripper in [0, 1] becomes the environment's [-1, 1].
        assert isinstance(action, np.ndarray) and action.dtype == np.float32
        np.testing.assert_allclose(action, [0.1, 0.2, 0.3, 0.0], rtol=0, atol=1e-6)
    finally:
        _, out, err = model.interrupt()
    # The route's transform was released after serving, although the route
    # was dropped on a serving thread without the interpreter lock.
    assert "ALIVE 0 OF 1" in out.splitlines(), out + err


def test_python_exceptions_are_answered_in_band_and_serving_goes_on(tmp_path):
    obs = observations(1)[0]
    with served("flaky", tmp_path) as model:
        client = t.PyModelClient(model.address, cartpole_contract(), request_timeout_seconds=10.0)
        client.reset()
        with pytest.raises(RuntimeError) as e:
            client.predict(obs)
        assert "ValueError: bad observation 1" in str(e.value)
        assert int(client.predict(obs)) == 1
        other = t.PyModelClient(model.address, cartpole_contract(), request_timeout_seconds=10.0)
        other.reset()
        with pytest.raises(RuntimeError, match="ValueError: bad observation 3"):
            other.predict(obs)
        assert int(other.predict(obs)) == 1
        del client, other
        _, _, err = model.interrupt()
    # The serving side logs each failure at ERROR with the model's traceback.
    helper = pathlib.Path(__file__).with_name("model_serve_helper.py")
    raise_line = helper.read_text().splitlines().index('        raise ValueError(f"bad observation {calls[\'n\']}")') + 1
    plain = re.sub(r"\x1b\[[0-9;]*m", "", err)
    logged = [line for line in plain.splitlines() if "model callable raised" in line]
    assert len(logged) == 2, err
    for line, n in zip(logged, (1, 3)):
        assert " ERROR " in line and " callable=predict_fn " in line, line
        assert f'error="ValueError: bad observation {n}"' in line, line
        assert f'File \\"{helper}\\", line {raise_line}, in flaky' in line, line


OVERSIZED = 2**28  # bytes: model_serve_helper.OVERSIZED


def test_messages_above_the_size_limit_fail_their_own_call_and_the_stream_goes_on(tmp_path):
    # A message above gRPC's 256 MiB limit, sent either way, used to end the
    # whole Join stream: every later call of the client failed with
    # "connection closed". Each now fails alone, and close's release still
    # travels on the same stream.
    small = t.box_space_spec(0, 255, [4], "uint8")
    big = t.box_space_spec(0, 255, [OVERSIZED], "uint8")
    cases = [
        # (observation space, observation, exception, message)
        (small, np.ones(4, dtype=np.uint8), RuntimeError,
         r"^model error: model error: the answer is \d+ bytes, "
         r"above the message size limit of 268435456 bytes$"),
        (big, np.ones(OVERSIZED, dtype=np.uint8), ConnectionError,
         r"^message too large: \d+ > 268435456$"),
    ]
    with served("oversized", tmp_path) as model:
        for observation_space, observation, error, message in cases:
            contract = types.SimpleNamespace(id="Oversized-v0", num_envs=1, render_mode=None,
                                             observation_space=observation_space,
                                             action_space=big, metadata=None)
            client = t.PyModelClient(model.address, contract, request_timeout_seconds=60.0)
            client.reset()
            with pytest.raises(error, match=message):
                client.predict(observation)
            client.reset()
            client.close()
            del client


def _in_dicts(space, depth):
    for _ in range(depth):
        space = gs.Dict({"k": space})
    return space


def _nested(depth, leaf=1):
    for _ in range(depth):
        leaf = {"k": leaf}
    return leaf


@pytest.mark.parametrize("depth, metadata_depth, readable", [
    (47, 0, True), (48, 0, False), (0, 31, True), (0, 32, False),
], ids=["space 47", "space 48", "metadata 31", "metadata 32"])
def test_a_contract_the_model_server_cannot_read_is_refused_by_the_client(tmp_path, depth, metadata_depth,
                                                                          readable):
    """Such a contract was accepted; its first predict ended the Join stream
    ("malformed Join request", a ConnectionError) and every later call failed
    with "connection closed". The deepest contracts a model server reads
    still predict."""
    observation_space = _in_dicts(gs.Box(0.0, 1.0, (1,), np.float32), depth)
    contract = contract_of(observation_space, gs.Discrete(2),
                           metadata={"x": _nested(metadata_depth)} if metadata_depth else None)
    if not readable:
        with pytest.raises(ValueError) as e:
            t.PyModelClient("127.0.0.1:1", contract)
        assert str(e.value) == ("the env contract's spaces or metadata nest too deep: a model server reads "
                                "messages nested at most 100 levels, too few for this contract")
        return
    with served("trivial", tmp_path) as model:
        client = t.PyModelClient(model.address, contract, request_timeout_seconds=60.0)
        client.reset()
        assert client.predict(observation_space.sample()) == 1
        assert client.predict(observation_space.sample()) == 1
        client.close()


DAEMON = """
import socket, sys, threading, time
import numpy as np
sys.path.insert(0, sys.argv[1])
import tovrel._tovrel as t
from model_helpers import cartpole_contract

case, address = sys.argv[2], sys.argv[3]
if case == "predict":
    client = t.PyModelClient(address, cartpole_contract())
    client.reset()
    obs = np.zeros(4, dtype=np.float32)
    client.predict(obs)

    def work():
        while True:
            client.predict(obs)
elif case == "serve":
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    model = t.PyModel(lambda obs, ctx: 1)

    def work():
        model.serve(f"tcp://127.0.0.1:{port}")
else:
    # Served on a Unix socket: the exit stops it, closes the model and
    # removes the file.
    model = t.PyModel(lambda obs, ctx: 1, on_close=lambda: print("CLOSED", flush=True))

    def work():
        model.serve("unix://" + sys.argv[4])
threading.Thread(target=work, daemon=True).start()
time.sleep(0.5)
print("EXITING", flush=True)
"""


@pytest.mark.parametrize("case", ["predict", "serve", "serve-unix"])
def test_the_interpreter_exits_cleanly_past_a_daemon_thread_waiting_on_the_model(case, tmp_path):
    # The exiting interpreter ends a daemon thread that reaches for its lock
    # (after a predict's answer, or at serve's signal check) by unwinding it:
    # out of the destructor that took the lock back, that aborted the process.
    # A model serving on a Unix socket was left serving: never closed, its
    # socket file left behind.
    sock = tmp_path / "daemon.sock"
    with served("trivial", tmp_path) as model:
        proc = subprocess.run([sys.executable, "-c", DAEMON, str(pathlib.Path(__file__).parent), case,
                               model.address, str(sock)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    closed = ["CLOSED"] if case == "serve-unix" else []
    assert proc.stdout.splitlines() == ["EXITING"] + closed, proc.stdout + proc.stderr
    assert not sock.exists()


def test_request_time_limit_and_borrows_while_a_predict_waits(tmp_path):
    obs = observations(1)[0]
    with served("slow", tmp_path) as model:
        limited = t.PyModelClient(model.address, cartpole_contract(), request_timeout_seconds=0.3)
        limited.reset()
        with pytest.raises(TimeoutError, match=r"^remote model request timed out after 0\.300s$"):
            limited.predict(obs)

        client = t.PyModelClient(model.address, cartpole_contract())
        client.reset()
        result = {}
        worker = threading.Thread(target=lambda: result.setdefault("action", client.predict(obs)))
        worker.start()

        def busy():
            try:
                client.env_id()
                return False
            except RuntimeError as e:
                assert str(e) == "Already mutably borrowed"
                return True

        wait_for(busy, "the predict to hold the client")
        for call in (lambda: client.predict(obs), lambda: client.reset(), client.close):
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                call()
        worker.join(30)
        assert int(result["action"]) == 1
        assert is_uuid7(client.env_id())
        client = limited = None  # drop both before the server stops


HEALTH_CHECK = """
import os, sys
sys.path.insert(0, sys.argv[1])
import grpc
grpc.__path__.append(os.path.join(sys.argv[1], "grpc"))
from grpc.health.v1 import health_pb2, health_pb2_grpc
channel = grpc.insecure_channel(sys.argv[2])
grpc.channel_ready_future(channel).result(timeout=30)
health = health_pb2_grpc.HealthStub(channel)
print(health.Check(health_pb2.HealthCheckRequest(), timeout=30).status)
"""


def test_health_service_answers_serving_to_grpcio(tmp_path):
    (tmp_path / "stubs").mkdir()
    stubs = generate_stubs(tmp_path / "stubs", ["grpc/health/v1/health.proto"])
    with served("trivial", tmp_path) as model:
        proc = subprocess.run([sys.executable, "-c", HEALTH_CHECK, str(stubs), model.address],
                              capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.strip() == "1"  # SERVING


MANY_STREAMS = """
import asyncio, sys
import grpc

JOIN = "/tovrel.model.v1.ModelService/Join"


async def main(address, count):
    async with grpc.aio.insecure_channel(address) as channel:
        def open_stream():
            return channel.stream_stream(JOIN, request_serializer=bytes, response_deserializer=bytes)()

        async def admitted(call):
            # A refused stream's status comes with its headers (a
            # trailers-only answer); an admitted one's stays to come.
            await asyncio.wait_for(call.initial_metadata(), 30)
            if not call.done():
                return "admitted"
            return f"{(await call.code()).name}: {await call.details()}"

        calls = [open_stream() for _ in range(count)]
        outcomes = await asyncio.gather(*(admitted(c) for c in calls))
        for outcome in sorted(set(outcomes)):
            print(outcomes.count(outcome), outcome, flush=True)
        for call in calls:
            call.cancel()
        await asyncio.sleep(1)
        print("after closing them:", await admitted(open_stream()), flush=True)


asyncio.run(main(sys.argv[1], int(sys.argv[2])))
"""


def test_streams_beyond_the_servers_limit_are_refused_and_closing_some_makes_room(tmp_path):
    """A client opening Join streams without end took about 15 KiB of the
    server's memory for each (20,000 streams: 50 -> 377 MB). Beyond 4,096
    open streams a new one is refused with RESOURCE_EXHAUSTED; streams that
    end free their places."""
    limit = 4096
    with served("echo", tmp_path) as model:
        proc = subprocess.run([sys.executable, "-c", MANY_STREAMS, model.address, str(limit + 10)],
                              capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
        refused = f"RESOURCE_EXHAUSTED: this model server has {limit} Join streams open, its limit; close one first"
        assert proc.stdout.splitlines() == [f"10 {refused}", f"{limit} admitted", "after closing them: admitted"]


MANY_WATCHES = """
import asyncio, sys
import grpc

WATCH = "/grpc.health.v1.Health/Watch"


def watch_request(service):
    # HealthCheckRequest: field 1, the service name.
    data = service.encode()
    size, length = len(data), b""
    while True:
        byte, size = size & 0x7F, size >> 7
        length += bytes([byte | (0x80 if size else 0)])
        if not size:
            return b"\\x0a" + length + data if data else b""


async def main(address, count, name_bytes):
    async with grpc.aio.insecure_channel(address, options=[("grpc.max_send_message_length", -1)]) as channel:
        watch = channel.unary_stream(WATCH, request_serializer=bytes, response_deserializer=bytes)

        async def outcome(call):
            try:
                first = await asyncio.wait_for(call.read(), 30)
            except grpc.aio.AioRpcError as e:
                return f"{e.code().name}: {e.details()}"
            if first == grpc.aio.EOF:
                return f"{(await call.code()).name}: {await call.details()}"
            return {b"\\x08\\x01": "SERVING", b"\\x08\\x03": "SERVICE_UNKNOWN"}.get(first, repr(first))

        async def report(calls):
            outcomes = await asyncio.gather(*(outcome(c) for c in calls))
            for result in sorted(set(outcomes)):
                print(outcomes.count(result), result, flush=True)

        named = [watch(watch_request("x" * name_bytes)) for _ in range(4)]
        await report(named)
        print("OPEN", flush=True)
        sys.stdin.readline()
        for call in named:
            call.cancel()
        await asyncio.sleep(1)
        print("CANCELLED", flush=True)
        sys.stdin.readline()
        calls = [watch(b"") for _ in range(count)]
        await report(calls)
        for call in calls:
            call.cancel()
        # The server frees a place once it has seen the call's end: 4,106 ends
        # take it a quarter of a second on an idle machine and more on a busy
        # one, so a new watch is tried until one is admitted (a place never
        # freed leaves it refused).
        deadline = asyncio.get_running_loop().time() + 60
        while True:
            last = watch(b"")
            result = await outcome(last)
            if result == "SERVING" or asyncio.get_running_loop().time() > deadline:
                break
            await asyncio.sleep(0.05)
        print(1, result, flush=True)


asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
"""


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS in /proc status")


def test_health_watches_are_bounded_in_number_and_keep_no_request(tmp_path):
    """Health Watch streams stay open until the client leaves. A client that
    opened them without end took about 14 KiB of the server's memory for
    each (20,000 watches: 49 -> 329 MB), and each watch kept its request:
    four watches naming a 64 MiB service held 256 MiB. Beyond 4,096 open
    watches a new one is refused with RESOURCE_EXHAUSTED, the request is let
    go once its status is known, and watches that end free their places."""
    limit, name_bytes = 4096, 64 << 20
    with served("echo", tmp_path) as model:
        client = subprocess.Popen([sys.executable, "-c", MANY_WATCHES, model.address, str(limit + 10), str(name_bytes)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def step(expected):
            assert client.stdout.readline() == expected
            resident = resident_bytes(model.proc.pid)
            client.stdin.write("\n")
            client.stdin.flush()
            return resident

        assert client.stdout.readline() == "4 SERVICE_UNKNOWN\n"
        # What ending the four watches gives back is what they held: the
        # names (256 MiB) must be gone already, once their statuses went out.
        # The server's process keeps up to 64 MiB of free heap top mapped
        # (its heap's trim threshold, exec::settle_heap_thresholds), given
        # back at the first free that takes the top past it, which may be
        # one made when the watches end: that much may show here without
        # any name being held.
        freed = step("OPEN\n") - step("CANCELLED\n")
        out, err = client.communicate(timeout=120)
        assert client.returncode == 0, err
        assert freed < 2 * name_bytes, freed
    refused = f"RESOURCE_EXHAUSTED: this model server has {limit} health Watch streams open, its limit; close one first"
    assert out.splitlines() == [f"10 {refused}", f"{limit} SERVING", "1 SERVING"]


def test_ctrl_c_stops_serve_drains_and_closes(tmp_path):
    sock = tmp_path / "model.sock"
    with served("echo", tmp_path, f"unix://{sock}") as model:
        elapsed, out, err = model.interrupt()
        assert out.splitlines()[0] == "INTERRUPTED KeyboardInterrupt", err
        assert model.proc.returncode == 0
        # One signal check every 100 ms, then a drain with nothing to wait for.
        assert elapsed < 5.0, elapsed
        assert model.calls("close") == [{"kind": "close"}]
        assert not os.path.exists(sock)


def test_sigterm_stops_serve_drains_and_closes(tmp_path):
    sock = tmp_path / "model.sock"
    with served("echo", tmp_path, f"unix://{sock}") as model:
        _, out, err = model.interrupt(sig=signal.SIGTERM)
        # As a shutdown: serve() returns after the drain and the model's close.
        assert out.splitlines()[0] == "RETURNED", err
        assert model.proc.returncode == 0
        plain = re.sub(r"\x1b\[[0-9;]*m", "", err)
        assert f"shutdown requested via SIGTERM; stopping ModelServer pid={model.proc.pid}" in plain
        assert model.calls("close") == [{"kind": "close"}]
        assert not os.path.exists(sock)


@pytest.mark.parametrize("first", [signal.SIGINT, signal.SIGTERM], ids=["sigint", "sigterm"])
def test_ctrl_c_while_the_model_closes_stops_waiting_for_the_close(tmp_path, first):
    # Served without a close time-out, a close that never ends held serve()
    # for ever: every later Ctrl-C only cancelled calls that were gone.
    sock = tmp_path / "model.sock"
    with served("stuck_close", tmp_path, f"unix://{sock}") as model:
        model.proc.send_signal(first)
        wait_for(lambda: model.calls("close"), "the model's close to begin")
        model.proc.send_signal(signal.SIGINT)
        try:
            out, err = model.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            model.proc.kill()
            pytest.fail("serve() went on waiting for the close")
        assert out.splitlines()[0] == "INTERRUPTED KeyboardInterrupt", err
        assert model.proc.returncode == 0, err
        plain = re.sub(r"\x1b\[[0-9;]*m", "", err)
        assert "interrupted while the model server winds down" in plain, plain
        abandoned = [line for line in plain.splitlines() if "exiting with an abandoned model call" in line]
        assert len(abandoned) == 1 and "call=on_close" in abandoned[0], plain
        assert not os.path.exists(sock)


def test_a_hurried_stop_makes_no_predictions_for_calls_that_are_gone(tmp_path):
    """The second Ctrl-C cancels the calls still open; predictions queued
    behind a slow model for those calls are not made. They used to run one
    after the other, each for an answer nobody could receive, and held
    serve() until the last had finished."""
    clients = 4
    with served("sleepy", tmp_path) as model:
        def ask(seed):
            client = t.PyModelClient(model.address, cartpole_contract())
            client.reset(seed)
            try:
                client.predict(observations(1)[0])
            except ConnectionError:
                pass

        threads = [threading.Thread(target=ask, args=(i,), daemon=True) for i in range(clients)]
        for th in threads:
            th.start()
        wait_for(lambda: model.calls("predict_start"), "the first prediction to begin")
        time.sleep(0.5)  # the other requests arrive and queue behind it (it takes 2 s)
        model.proc.send_signal(signal.SIGINT)  # the drain waits for the calls
        time.sleep(0.5)  # two signals at once would be seen as one
        model.proc.send_signal(signal.SIGINT)  # this one cancels them
        try:
            out, err = model.proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            model.proc.kill()
            pytest.fail("serve() did not end")
        for th in threads:
            th.join(30)
        assert out.splitlines()[0] == "INTERRUPTED KeyboardInterrupt", err
        # The one running when the calls went finishes; no other begins.
        assert len(model.calls("predict_start")) == 1, model.calls()
