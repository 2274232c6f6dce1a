"""Processes that end or split at awkward moments: a child forked (multiprocessing's 'fork', or
os.fork) from a process holding a live environment server, environment client and model
client gets a clear error from every call that needs the threads left behind, instead of a
hang; dropping the inherited objects there, or ending the child normally, leaves the parent's
sessions working."""
import os
import signal
import subprocess
import sys

import pytest

from small_env import script

FORK_SCRIPT = script(
    """
    import gc, multiprocessing, os, socket, sys, threading, time
    import numpy as np
    import tovrel._tovrel as t
    from small_env import SmallEnv

    server = t.PyEnvServer(SmallEnv(), "tcp://127.0.0.1:0")
    server.start()
    client = t.PyEnvClient(server.address())
    client.reset()
    model = t.PyModel(lambda obs, ctx: 1)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    model_address = f"127.0.0.1:{port}"
    threading.Thread(target=model.serve, args=(model_address,), daemon=True).start()
    for _ in range(2000):
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                break
        time.sleep(0.01)
    model_client = t.PyModelClient(model_address, server.env_contract)
    model_client.reset(0)
    obs = np.zeros(2, np.float32)
    model_client.predict(obs)

    CALLS = {
        "PyEnvClient.step": lambda: client.step(0),
        "PyEnvClient.reset": lambda: client.reset(),
        "PyEnvClient.render": lambda: client.render(),
        "PyEnvClient.close": lambda: client.close(),
        "PyEnvClient.shutdown": lambda: client.shutdown(),
        "PyEnvClient": lambda: t.PyEnvClient(server.address(), connect_timeout_seconds=5),
        "PyEnvServer.shutdown": lambda: server.shutdown(),
        "PyEnvServer.wait": lambda: server.wait(1),
        "PyEnvServer.serve": lambda: server.serve(),
        "PyEnvServer": lambda: t.PyEnvServer(SmallEnv(), "tcp://127.0.0.1:0"),
        "PyModelClient.predict": lambda: model_client.predict(obs),
        "PyModelClient.close": lambda: model_client.close(),
        "PyModelClient": lambda: t.PyModelClient(model_address, server.env_contract),
        "PyModel.serve": lambda: model.serve("tcp://127.0.0.1:0"),
        "PyModel.run_local_for_episodes": lambda: model.run_local_for_episodes(server.address(), 1),
    }

    def calls():
        for name, call in CALLS.items():
            try:
                call()
                print("CALLED", name, flush=True)
            except RuntimeError as err:
                print("REFUSED", name, "|", err, flush=True)

    def drop():
        global client, server, model_client, model
        client = server = model_client = model = None
        gc.collect()
        print("DROPPED", flush=True)

    def parent_still_works():
        print("STEP", client.step(0)[1], flush=True)
        print("PREDICT", model_client.predict(obs), flush=True)

    how = sys.argv[1]
    if how == "os.fork":
        pid = os.fork()
        if pid == 0:
            sys.exit(3)  # the interpreter's exit, with the inherited objects alive
        for _ in range(200):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                print("CHILD", os.waitstatus_to_exitcode(status), flush=True)
                break
            time.sleep(0.1)
        else:
            print("CHILD HUNG", flush=True)
            os.kill(pid, 9)
            os.waitpid(pid, 0)
    else:
        child = multiprocessing.get_context("fork").Process(target=globals()[how])
        child.start()
        child.join(20)
        print("CHILD", "HUNG" if child.exitcode is None else child.exitcode, flush=True)
        if child.exitcode is None:
            child.kill()
            child.join()
    parent_still_works()
    client.close()
    server.shutdown()
    print("DONE", flush=True)
    """
)


def run_fork_script(how):
    """The script's exit status, and its output; a process group of its own, ended whole
    when the script outlives its bound."""
    env = dict(os.environ, NO_COLOR="1", TOVREL_LOG="warn")
    proc = subprocess.Popen([sys.executable, "-c", FORK_SCRIPT, how], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=90)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
    return proc.returncode, out, out + err


def test_a_forked_child_gets_a_clear_error_from_every_call_and_the_parent_goes_on():
    code, out, text = run_fork_script("calls")
    lines = out.splitlines()
    assert code == 0, text
    refused = {}
    for line in lines:
        if line.startswith("REFUSED "):
            name, _, message = line[len("REFUSED "):].partition(" | ")
            refused[name] = message
    assert not [line for line in lines if line.startswith("CALLED ")], text
    names = ["PyEnvClient.step", "PyEnvClient.reset", "PyEnvClient.render", "PyEnvClient.close",
             "PyEnvClient.shutdown", "PyEnvClient", "PyEnvServer.shutdown", "PyEnvServer.wait",
             "PyEnvServer.serve", "PyEnvServer", "PyModelClient.predict", "PyModelClient.close",
             "PyModelClient", "PyModel.serve", "PyModel.run_local_for_episodes"]
    assert sorted(refused) == sorted(names), text
    for name, message in refused.items():
        assert message.startswith(f"{name} cannot run in this process: it was forked from process "), message
        assert "'spawn' or 'forkserver'" in message, message
    assert "CHILD 0" in lines, text
    assert "STEP 0.0" in lines and "PREDICT 1" in lines and "DONE" in lines, text


@pytest.mark.parametrize("how", ["drop", "os.fork"])
def test_a_forked_child_that_lets_go_of_inherited_objects_leaves_the_parents_sessions_alone(how):
    """Dropping the copies in the child, or the child's interpreter exit with them alive, used
    to close the parent's Join stream (its next step failed with "connection closed") or to
    hang the child's exit waiting for server threads that only the parent has."""
    code, out, text = run_fork_script(how)
    lines = out.splitlines()
    assert code == 0, text
    assert ("CHILD 3" if how == "os.fork" else "CHILD 0") in lines, text
    assert "STEP 0.0" in lines and "PREDICT 1" in lines and "DONE" in lines, text
    assert "connection closed" not in text, text
