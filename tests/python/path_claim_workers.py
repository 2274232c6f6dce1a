"""Workers for the tests of several processes that claim one Unix socket path: each runs in
a process of its own (multiprocessing, spawned) and meets the test at a barrier each round."""


def claim(path, rounds, barrier, results):
    """Each round: waits for the test, builds an environment server at `path`, reports
    (round, error or None), waits while the test looks at the path, then shuts its server."""
    import tovrel._tovrel as m
    from small_env import SmallEnv

    for r in range(rounds):
        barrier.wait()
        server, error = None, None
        try:
            server = m.PyEnvServer(SmallEnv(), f"unix://{path}")
        except Exception as e:  # noqa: BLE001 - the test compares the text
            error = f"{type(e).__name__}: {e}"
        results.put((r, error))
        barrier.wait()
        if server is not None:
            server.shutdown()
        barrier.wait()
