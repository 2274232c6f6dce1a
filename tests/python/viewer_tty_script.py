"""Runs a terminal viewer inside a tmux pane for test_viewer_terminal.py.

Usage: viewer_tty_script.py STATUS_DIR MODE, where MODE is
- "keys": draw a known frame, report key effects until quit, then close;
- "wide": as "keys", with a HUD line and a sources bar wider than the terminal;
- "raise": draw, then drop the viewer through an exception;
- "exit": draw, then exit with the viewer still alive;
- "signal": draw, then wait with the viewer alive for a signal to end the process;
- "handler": as "signal" with a Python handler for SIGTERM, which closes the viewer;
- "serve-thread": draw, then serve an environment on another thread until a signal
  stops it, then close;
- "fork": draw, then fork a child that exits normally, then report key effects as "keys";
- "exit-hung": as "exit", with a background server whose close still runs when the
  exit gives up waiting for it (which ends the process at once).
Progress goes to small files in STATUS_DIR, written atomically.
"""

import os
import signal
import sys
import termios
import time

import numpy as np

import tovrel._tovrel as m

FRAME = np.array(
    [
        [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 0]],
        [[0, 255, 255], [255, 0, 255], [10, 20, 30], [200, 100, 50]],
        [[1, 2, 3], [4, 5, 6], [7, 8, 9], [250, 251, 252]],
        [[90, 80, 70], [60, 50, 40], [30, 20, 10], [128, 128, 128]],
    ],
    np.uint8,
)

def note(name, text=""):
    status_dir = sys.argv[1]
    tmp = os.path.join(status_dir, name + ".tmp")
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, os.path.join(status_dir, name))


def wait_for(name, limit=60.0):
    status_dir = sys.argv[1]
    deadline = time.monotonic() + limit
    while not os.path.exists(os.path.join(status_dir, name)) and time.monotonic() < deadline:
        time.sleep(0.01)


WIDE_OUTCOME = "running " + "x" * 150


def start(wide=False):
    v = m.PyViewer(terminal=True, fps=1000)
    v.set_sources(["front", "wrist", "top"] + (["extra-camera-%d" % i for i in range(8)] if wide else []), 0)
    v.feed_hud(7, 1.5, WIDE_OUTCOME if wide else "running", episode=1, episodes=3)
    v.feed_frame(FRAME, 4, 4, 3)
    return v


KEEP = []
ENDING = (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


def caught():
    """The signals of ENDING that this process catches (its SigCgt mask)."""
    with open("/proc/self/status") as f:
        mask = int(next(line for line in f if line.startswith("SigCgt:")).split()[1], 16)
    return " ".join(sig.name for sig in ENDING if mask & (1 << (sig - 1)))


def main(mode):
    print("BEFORE", flush=True)
    before = termios.tcgetattr(0)
    note("module", m.__file__)

    if mode in ("keys", "wide", "fork"):
        v = start(wide=mode == "wide")
        if mode == "fork":
            child = os.fork()
            if child == 0:
                sys.exit(0)  # the exit handlers run in the child
            os.waitpid(child, 0)
        note("ready", repr(v.warnings()))
        events, last = [], v.selected_source()
        deadline = time.monotonic() + 60
        while not v.should_quit() and time.monotonic() < deadline:
            sel = v.selected_source()
            if sel != last:
                events.append("select " + sel)
                last = sel
            if v.take_skip():
                events.append("skip")
            note("events", "\n".join(events))
            time.sleep(0.005)
        events.append("quit" if v.should_quit() else "timeout")
        note("events", "\n".join(events))
        v.close()
        note("caught", caught())
        note("closed", repr(termios.tcgetattr(0) == before))
    elif mode == "raise":

        def fails():
            v = start()
            note("ready", repr(v.warnings()))
            wait_for("go")
            raise RuntimeError("evaluation failed")

        try:
            fails()
        except RuntimeError:
            pass
        note("closed", repr(termios.tcgetattr(0) == before))
    elif mode in ("signal", "handler"):
        if mode == "handler":
            signal.signal(signal.SIGTERM, lambda sig, frame: note("handled"))
        v = start()
        note("caught", caught())
        note("ready", repr(v.warnings()))
        wait_for("handled")
        v.close()
        note("closed", repr(termios.tcgetattr(0) == before))
        note("caught", caught())
    elif mode == "serve-thread":
        import threading

        os.environ["TOVREL_LOG"] = "warn"  # no log line on the picture
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from small_env import SmallEnv

        v = start()
        server = m.PyEnvServer(SmallEnv())
        thread = threading.Thread(target=lambda: (server.serve(), note("served")))
        thread.start()
        client = m.PyEnvClient(server.address(), connect_timeout_seconds=30)
        client.reset()  # serving: the run watches the signals
        client.close()
        note("ready", repr(v.warnings()))
        thread.join(60)
        v.close()
        note("closed", repr(termios.tcgetattr(0) == before))
    else:
        if mode == "exit-hung":
            # The server's INFO line would land on the picture; the exit's WARN comes after it.
            os.environ["TOVREL_LOG"] = "warn"
            sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
            from small_env import SmallEnv

            class Hangs(SmallEnv):
                def close(self):
                    time.sleep(60)

            KEEP.append(m.PyEnvServer(Hangs(), options=m.ServeOptions(close_timeout_seconds=0.2)))
            KEEP[-1].start()
        KEEP.append(start())  # alive until the interpreter exits
        note("ready", repr(KEEP[-1].warnings()))
        wait_for("go")


if __name__ == "__main__":
    main(sys.argv[2])
