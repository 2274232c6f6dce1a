"""A process that the system gives no more threads (a user's process limit, RLIMIT_NPROC): the
call that needed one fails with a Python exception and the process goes on. The limit binds
only users other than root, and counts every thread of the user: each case runs in a child as a
user that no account has (keeping root's right to read the files, so that it reaches the
interpreter and the package), with the limit set to its thread count plus what the case leaves
it."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

from other_user import as_other_user, needs_root

pytestmark = needs_root

PRELUDE = textwrap.dedent(
    """
    import os, resource, sys
    import numpy as np
    import tovrel._tovrel as t

    def leave(spare):
        n = len(os.listdir("/proc/self/task"))
        resource.setrlimit(resource.RLIMIT_NPROC, (n + spare, n + spare))
    """
)

CASES = {
    # The environment client's shared runtime.
    "env client": ("""
        leave(0)
        t.PyEnvClient("tcp://127.0.0.1:9", connect_timeout_seconds=1)
        """, "RuntimeError: failed to build shared tovrel client runtime: failed to start worker thread: "),
    # The model's shared runtime, for a local run.
    "local run": ("""
        leave(0)
        t.PyModel(lambda obs: 0).run_local_for_episodes("tcp://127.0.0.1:9", 1)
        """, "RuntimeError: failed to build shared tovrel model runtime: failed to start worker thread: "),
    # The model runtime (a worker for each processor and its timer) and the signal watch start;
    # the serving job gets no thread. It was queued behind the watch and waited for ever.
    "model serving": ("""
        leave(os.cpu_count() + 2)
        t.PyModel(lambda obs: 0).serve("tcp://127.0.0.1:0")
        """, "RuntimeError: "),
    # The encoder thread starts; the AV1 library's worker pool gets no thread and panics.
    "recording": ("""
        leave(1)
        w = t.PyVideoWriter(sys.argv[1], 32, 32)
        for _ in range(3):
            w.write_frame(np.zeros((32, 32, 3), np.uint8), 32, 32, 3)
        w.finish()
        """, "RuntimeError: encoder thread panicked"),
}


@pytest.mark.no_sanitizer("a sanitizer's runtime starts threads of its own")
@pytest.mark.parametrize("case", CASES)
def test_a_call_that_gets_no_thread_raises_and_the_process_goes_on(tmp_path, case):
    body, said = CASES[case]
    script = PRELUDE + textwrap.dedent(
        """
        try:
        {}
        except Exception as e:
            print(f"{{type(e).__name__}}: {{e}}")
        print("still here")
        """
    ).format(textwrap.indent(textwrap.dedent(body), "    "))
    os.chmod(tmp_path, 0o777)
    out = subprocess.run(
        [*as_other_user("dac_override"), sys.executable, "-c", script, str(tmp_path / "v.mp4")],
        capture_output=True, text=True, timeout=60, cwd=tmp_path,
        env={**os.environ, "HOME": str(tmp_path), "TOVREL_LOG": "error"})
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[-1] == "still here", out.stdout
    assert lines[0].startswith(said), out.stdout
    assert os.listdir(tmp_path) == []  # no recording, nor its temporary file
