"""Several processes of tovrel at once on one path: servers told the same Unix socket, command
runs that change the same docker configuration."""

import json
import multiprocessing
import os
import socket
import threading

import pytest

import path_claim_workers
from cli_support import subprocess_run
from mock_platform import MockPlatform


def _answers(path):
    with socket.socket(socket.AF_UNIX) as c:
        try:
            c.connect(str(path))
            return True
        except OSError:
            return False


def _plant_stale_socket(path):
    dead = socket.socket(socket.AF_UNIX)
    dead.bind(str(path))
    dead.close()


def test_servers_claiming_one_stale_socket_path_leave_exactly_one_winner(tmp_path):
    # Every round a stale socket lies at the path and several servers claim it at once: one of
    # them removes it and serves there; none may remove the winner's fresh socket and serve on a
    # file nobody can reach any more, and each loser is told that the address is in use.
    workers, rounds = 6, 15
    path = tmp_path / "env.sock"
    ctx = multiprocessing.get_context("spawn")
    barrier = ctx.Barrier(workers + 1, timeout=60)
    results = ctx.Queue()
    procs = [ctx.Process(target=path_claim_workers.claim, args=(str(path), rounds, barrier, results))
             for _ in range(workers)]
    for p in procs:
        p.start()
    try:
        seen = []
        for r in range(rounds):
            _plant_stale_socket(path)
            barrier.wait()
            errors = sorted((results.get(timeout=60) for _ in range(workers)), key=lambda x: x[1] or "")
            seen.append((sum(e is None for _, e in errors), _answers(path)))
            assert {e for _, e in errors if e is not None} <= {
                f"ConnectionError: failed to bind unix socket '{path}': Address already in use"}, r
            barrier.wait()
            barrier.wait()
            # The winner's shutdown removed its own file, and only it.
            assert not path.exists(), r
        assert seen == [(1, True)] * rounds
    finally:
        barrier.abort()  # a failed round lets the workers go at once
        for p in procs:
            p.join(60)
            if p.is_alive():
                p.kill()


@pytest.fixture
def platforms():
    mocks = [MockPlatform() for _ in range(6)]
    for i, mock in enumerate(mocks):
        mock.routes[("GET", "/v1/registry/info")] = (lambda h: lambda r: (200, {"host": h}))(f"reg{i}.example")
    yield mocks
    for mock in mocks:
        mock.close()


def test_registry_logins_at_once_keep_every_registry(home, tmp_path, platforms):
    # Profiles signed in to different platforms log in to their registries at the same time:
    # each reports its registry registered, so docker's file must name every one of them,
    # beside the entries it held, whole, with its mode, and no temporary file.
    docker = tmp_path / "docker"
    docker.mkdir()
    logins = {f"r{k}.example": {"auth": "x" * 40} for k in range(20000)}  # a longer read and write
    (docker / "config.json").write_text(json.dumps({"auths": logins}))
    (docker / "config.json").chmod(0o640)
    for i, mock in enumerate(platforms):
        assert subprocess_run(["login", "--profile", f"p{i}", "--platform", mock.base]).returncode == 0
    done = [None] * len(platforms)

    def login(i):
        done[i] = subprocess_run(["registry", "login", "--profile", f"p{i}"])

    for _ in range(3):
        threads = [threading.Thread(target=login, args=(i,)) for i in range(len(platforms))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert [p.returncode for p in done] == [0] * len(platforms), [p.stderr for p in done]
        doc = json.loads((docker / "config.json").read_text())
        assert doc == {"auths": logins, "credHelpers": {f"reg{i}.example": "tovrel" for i in range(len(platforms))}}
        assert os.stat(docker / "config.json").st_mode & 0o777 == 0o640
        assert sorted(os.listdir(docker)) == ["config.json"]
        (docker / "config.json").write_text(json.dumps({"auths": logins}))
