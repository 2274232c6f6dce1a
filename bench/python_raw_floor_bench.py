#!/usr/bin/env python3
"""The floor under a remote step: the same environments behind a bare TCP socket.

A child process steps the environment of python_env_e2e_bench.py and sends
its observations back over a plain TCP socket on 127.0.0.1 (no gRPC, no
protobuf: a fixed-size action message in, a fixed-size answer out); this
process sends the actions and reads each answer into a fresh buffer, as a
client that hands out a new observation every step must. Four rows, in
alternating rounds so they compare on the machine's state of the moment:

- bare socket: blocking reads, so each side sleeps while the other works;
- tovrel, spin off: PyEnvClient / PyVectorEnvClient against the servers of
  python_env_e2e_bench.py, every wait blocking — the same waits as the row
  above, so the CPU times compare the work of a step, not the waiting;
- bare, polling: both sides poll their non-blocking socket, never sleeping;
- tovrel, spin on: as shipped (a short spin before each wait).

For each row it prints the wall time per step (and MB/s of observations for
the image case) and the CPU time per step of both processes together (user
and system time of all their threads, getrusage), with the context switches
per step.

What the floor shows: on a VM where waking an idle vCPU is dear, most of a
small step's time and CPU time is the two wake-ups, which no transport
between two processes that block can avoid; and a bulk answer's speed is
bounded by the environment's own step plus the kernel's copies.

    python bench/python_raw_floor_bench.py [--cases noop,image] [--steps 2000]
                                           [--image-steps 500] [--rounds 3]
"""

from __future__ import annotations

import argparse
import os
import resource
import socket
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import python_env_e2e_bench as e2e  # noqa: E402

LANES = {"noop": 1, "image": 16}
HEADER = 16  # reward (f64), terminated, truncated, 6 bytes padding


def usage() -> tuple[float, int]:
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime, u.ru_nvcsw + u.ru_nivcsw


def recv_exact(sock: socket.socket, view: memoryview) -> None:
    """Reads exactly len(view) bytes; on a non-blocking socket by polling."""
    while view:
        try:
            n = sock.recv_into(view)
        except BlockingIOError:
            continue
        if n == 0:
            raise ConnectionError("peer closed")
        view = view[n:]


def send_all(sock: socket.socket, data) -> None:
    """Writes all of `data`; on a non-blocking socket by polling."""
    view = memoryview(data).cast("B")
    while view:
        try:
            view = view[sock.send(view):]
        except BlockingIOError:
            continue


def serve(kind: str, poll: bool) -> int:
    lanes = LANES[kind]
    if lanes == 1:
        env = e2e.make_single(kind)
    else:
        env = e2e.make_vector(kind, lanes)
    env.reset(seed=0)
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn.setblocking(not poll)
    actions = bytearray(8 * lanes)
    header = bytearray(HEADER * lanes)
    while True:
        try:
            recv_exact(conn, memoryview(actions))
        except ConnectionError:
            return 0
        acts = np.frombuffer(actions, dtype=np.int64)
        if acts[0] < 0:  # a request for this process's CPU time and switches
            cpu, switches = usage()
            send_all(conn, f"{cpu!r} {switches}\n".encode().ljust(64))
            continue
        if lanes == 1:
            obs, reward, terminated, truncated, _ = env.step(int(acts[0]))
            if terminated or truncated:
                obs, _ = env.reset()
        else:
            obs, reward, terminated, truncated, _ = env.step(acts)
        np.frombuffer(header, dtype=np.float64, count=lanes * 2)[0::2] = reward
        send_all(conn, header)
        send_all(conn, np.ascontiguousarray(obs).data)


class Floor:
    """The client side of one served environment behind a bare socket."""

    def __init__(self, kind: str, poll: bool = False):
        self.kind = kind
        self.lanes = LANES[kind]
        self.child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", kind]
                                      + (["--poll"] if poll else []), stdout=subprocess.PIPE, text=True)
        port = int(self.child.stdout.readline())
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.setblocking(not poll)
        space = e2e.make_single(kind).observation_space
        self.obs_shape = (self.lanes, *space.shape) if self.lanes > 1 else space.shape
        self.obs_dtype = space.dtype
        self.answer_bytes = HEADER * self.lanes + int(np.prod(self.obs_shape)) * space.dtype.itemsize

    def step(self, actions) -> np.ndarray:
        send_all(self.sock, np.asarray(actions, dtype=np.int64).tobytes())
        answer = bytearray(self.answer_bytes)
        recv_exact(self.sock, memoryview(answer))
        return np.frombuffer(answer, dtype=self.obs_dtype, offset=HEADER * self.lanes).reshape(self.obs_shape)

    def server_usage(self) -> tuple[float, int]:
        send_all(self.sock, np.full(self.lanes, -1, dtype=np.int64).tobytes())
        line = bytearray(64)
        recv_exact(self.sock, memoryview(line))
        cpu, switches = line.decode().split()
        return float(cpu), int(switches)

    def close(self) -> None:
        self.sock.close()
        self.child.wait(10)


class Tovrel:
    """The same environment through tovrel's clients."""

    def __init__(self, kind: str, spin: bool = False):
        import tovrel._tovrel as t

        t._testing.set_spinning(spin)
        self.lanes = LANES[kind]
        self.child = subprocess.Popen([sys.executable, e2e.__file__, "--serve", kind, str(self.lanes),
                                       "tcp://127.0.0.1:0"] + ([] if spin else ["--no-spin"]),
                                      stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True)
        address = self.child.stdout.readline().strip()
        if self.lanes == 1:
            self.client = t.PyEnvClient(address)
            self.client.reset(seeds=[0])
        else:
            self.client = t.PyVectorEnvClient(address)
            self.client.reset(seeds=list(range(self.lanes)))

    def step(self, actions):
        if self.lanes == 1:
            obs, _, terminated, truncated, _ = self.client.step(int(actions[0]))
            if terminated or truncated:
                self.client.reset()
            return obs
        return self.client.step(actions)[0]

    def server_usage(self) -> tuple[float, int]:
        self.child.stdin.write("usage\n")
        self.child.stdin.flush()
        switches, cpu = self.child.stdout.readline().split()
        return float(cpu), int(switches)

    def close(self) -> None:
        self.client.shutdown("benchmark over")
        self.child.wait(10)


def measure(side, kind: str, steps: int, warmup: int) -> tuple[float, float, float]:
    """Wall seconds, CPU seconds (both processes) and context switches (both), per step."""
    acts = e2e.actions_for(kind, side.lanes, steps + warmup)
    for a in acts[:warmup]:
        side.step(a)
    server0, client0 = side.server_usage(), usage()
    t0 = time.perf_counter()
    for a in acts[warmup:]:
        side.step(a)
    wall = time.perf_counter() - t0
    client1, server1 = usage(), side.server_usage()
    cpu = client1[0] - client0[0] + server1[0] - server0[0]
    switches = client1[1] - client0[1] + server1[1] - server0[1]
    return wall / steps, cpu / steps, switches / steps


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--serve", help=argparse.SUPPRESS)
    p.add_argument("--poll", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--cases", default="noop,image")
    p.add_argument("--steps", type=int, default=2000)
    p.add_argument("--image-steps", type=int, default=500)
    p.add_argument("--rounds", type=int, default=3)
    args = p.parse_args()
    if args.serve:
        return serve(args.serve, args.poll)
    print(f"{os.cpu_count()} CPUs; median of {args.rounds} alternating rounds")
    for kind in args.cases.split(","):
        steps = args.image_steps if kind == "image" else args.steps
        makers = {
            "bare socket": (Floor, {}),
            "tovrel, spin off": (Tovrel, {}),
            "bare, polling": (Floor, {"poll": True}),
            "tovrel, spin on": (Tovrel, {"spin": True}),
        }
        rows: dict[str, list[tuple[float, float, float]]] = {name: [] for name in makers}
        for _ in range(args.rounds):
            for name, (make, options) in makers.items():
                side = make(kind, **options)
                try:
                    rows[name].append(measure(side, kind, steps, max(steps // 10, 50)))
                finally:
                    side.close()
        for name, got in rows.items():
            wall, cpu, switches = (statistics.median(x[i] for x in got) for i in range(3))
            extra = ""
            if kind == "image":
                extra = f"  {LANES[kind] * int(np.prod(e2e.IMAGE_SHAPE)) / wall / 1e6:7.0f} MB/s"
            print(f"  {kind:6} {name:16} {wall * 1e6:8.1f} µs/step{extra}  CPU {cpu * 1e6:7.1f} µs/step "
                  f"(both sides)  {switches:4.1f} context switches/step")
    return 0


if __name__ == "__main__":
    sys.exit(main())
