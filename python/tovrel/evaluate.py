"""Evaluate a model on a Gymnasium environment served over gRPC.

A child process serves the environment as --lanes lanes of PyEnvServer
(single environments with DISABLED autoreset, so that every episode starts
from its own seed); this process evaluates a PyModel against it with
run_local_for_episodes: --episodes episodes with the seeds --seed,
--seed + 1, ..., optional step and time limits. Each episode's line is
printed as it finishes, the progress (with steps per second and the time
left) is shown on stderr while the run goes on, and a summary with the mean
and standard deviation of the return, the success rate where the environment
reports success, steps per second and the predict and step latencies comes
last. --json PATH writes every episode record and the summary as JSON.

On Ctrl-C, SIGTERM or an error the summary of the episodes finished so far is
printed (and written) before the error, and the command exits non-zero (130
on Ctrl-C, 143 on SIGTERM); a run that ends before its first episode prints
no summary but still writes its report. Both processes end cleanly; the
child also ends when this process is killed.

    python -m tovrel.evaluate --env CartPole-v1 --episodes 10 --seed 0
    python -m tovrel.evaluate --model my_policies:act    # act(obs, ctx) -> action
    python -m tovrel.evaluate --env my_envs:Maze-v0 --model my_policies:act --json report.json
"""

# Nothing is imported before the handler below is set that the interpreter has
# not loaded already (not even __future__).
import _signal
import os
import sys


def interrupted_while_starting(signum, frame):
    """Ctrl-C while the command starts (its imports take a tenth of a second),
    before anything needs stopping: it ends as a Ctrl-C before the run does,
    rather than with the traceback of the import it interrupted."""
    try:
        print("evaluate: interrupted", file=sys.stderr, flush=True)
    finally:
        os._exit(130)


# Not when SIGINT is ignored (a background job of a shell): Python leaves it so.
if __name__ == "__main__" and _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler:
    _signal.signal(_signal.SIGINT, interrupted_while_starting)

import argparse  # noqa: E402 - after the handler above
import copy  # noqa: E402
import ctypes  # noqa: E402
import errno  # noqa: E402
import importlib  # noqa: E402
import json  # noqa: E402
import signal  # noqa: E402
import stat  # noqa: E402
import subprocess  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import traceback  # noqa: E402

import numpy as np  # noqa: E402

from tovrel._streams import hold_closed_standard_streams, send_to_devnull  # noqa: E402

PROG = "python -m tovrel.evaluate"


def parse_args(argv):
    p = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n\n")[0])
    p.add_argument("--env", default="CartPole-v1",
                   help="registered Gymnasium environment id, or MODULE:ID to import MODULE first "
                        "(default: CartPole-v1)")
    p.add_argument("--episodes", type=int, default=5, help="number of episodes (default: 5)")
    p.add_argument("--seed", type=int, default=0, help="seed of the first episode; episode i uses seed + i (default: 0)")
    p.add_argument("--lanes", type=int, default=2, help="environment lanes served side by side (default: 2)")
    p.add_argument("--model", default=None, metavar="MODULE:FUNCTION",
                   help="the predict function, called as FUNCTION(observation, context) -> action "
                        "(default: a built-in policy: a heuristic for CartPole, else random actions)")
    p.add_argument("--max-steps", type=int, default=None, help="step limit of one episode (default: none)")
    p.add_argument("--max-seconds", type=float, default=None, help="time limit of one episode in seconds (default: none)")
    p.add_argument("--json", default=None, metavar="PATH",
                   help="write the run's report (every episode record and the summary) to PATH as JSON")
    p.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--parent", type=int, default=None, help=argparse.SUPPRESS)
    p.add_argument("--report-fd", type=int, default=None, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.episodes < 1:
        p.error("--episodes must be at least 1")
    if args.lanes < 1:
        p.error("--lanes must be at least 1")
    if args.seed < 0:
        p.error("--seed must not be negative")
    if args.episodes > 2**63:
        p.error(f"--episodes must be at most {2**63} (seeds are signed 64-bit)")
    if args.seed + args.episodes > 2**63:
        p.error(f"--seed must be at most {2**63 - args.episodes} for {args.episodes} episodes (seeds are signed 64-bit)")
    if args.max_steps is not None and args.max_steps < 1:
        p.error("--max-steps must be at least 1")
    if args.max_steps is not None and args.max_steps >= 2**63:
        p.error(f"--max-steps must be at most {2**63 - 1}")
    if args.max_seconds is not None and not 0 < args.max_seconds < float("inf"):
        p.error("--max-seconds must be positive and finite")
    env_module, colon, _ = args.env.partition(":")
    if colon and (not env_module or env_module.startswith(".")):
        p.error("--env must be an environment id or MODULE:ID")
    if args.model is not None:
        # A module named by its absolute name (the import takes no package to start
        # from), and a function.
        module_name, colon, function_name = args.model.partition(":")
        if not colon or not module_name or module_name.startswith(".") or not function_name:
            p.error("--model must be MODULE:FUNCTION")
    if args.json == "":
        p.error("--json needs a file name")
    if args.json is not None and not args.serve:
        # Found out before the run rather than after it, when the report would be lost.
        # The folder the report goes to: for a symbolic link, the one of the file it names.
        folder = os.path.dirname(os.path.realpath(args.json))
        if os.path.isdir(args.json):
            p.error(f"--json {args.json} is a folder")
        if not os.path.isdir(folder):
            p.error(f"--json {args.json}: the folder {folder} does not exist")
        # A file that exists is written in place where its folder takes no new file.
        if not (os.access(args.json, os.W_OK) if os.path.exists(args.json) else os.access(folder, os.W_OK)):
            p.error(f"--json {args.json} cannot be written")
        # Where it was checked: the user's model (its import, its calls) may change the
        # working folder before the report is written.
        args.json = os.path.abspath(args.json)
    return args


def settle_ctrl_c() -> None:
    """From here on Ctrl-C raises KeyboardInterrupt, which the command handles."""
    if signal.getsignal(signal.SIGINT) is interrupted_while_starting:
        signal.signal(signal.SIGINT, signal.default_int_handler)


class CommandError(Exception):
    """A failure the command reports in one line, without a traceback."""


def describe(err: BaseException) -> str:
    return f"{type(err).__name__}: {err}"


# ---------------------------------------------------------------- the server


def end_with_parent(parent: int | None) -> bool:
    """Asks the kernel for SIGTERM when the parent process goes (Linux), so that
    a killed command leaves no server behind. False when the parent is gone
    already."""
    if parent is None:
        return True
    try:
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):  # not Linux: the parent stops the server itself
        return True
    pr_set_pdeathsig = 1
    if prctl(pr_set_pdeathsig, int(signal.SIGTERM), 0, 0, 0) != 0:
        err = ctypes.get_errno()
        print(f"evaluate: the server cannot follow its parent: {os.strerror(err)}", file=sys.stderr, flush=True)
    # A parent that died before the request went unnoticed by it.
    return os.getppid() == parent


def serve(args) -> int:
    import gymnasium as gym

    import tovrel._tovrel as t

    # One line for the address or a failure of the start, and one more for a
    # failure of serve() after the address was given.
    def report(**message):
        line = json.dumps(message) + "\n"
        if args.report_fd is None:
            print(line, end="", flush=True)
            return
        data = line.encode()
        try:
            while data:
                data = data[os.write(args.report_fd, data):]
        except OSError:
            pass  # the parent is gone (and ends this process too)

    if args.report_fd is not None:
        os.set_inheritable(args.report_fd, False)  # not for the environments' own processes
    if not end_with_parent(args.parent):
        return 1
    envs = []
    try:
        for _ in range(args.lanes):
            envs.append(gym.make(args.env))
    except Exception as err:  # noqa: BLE001 - reported to the parent in one line
        # An unknown id or module is said in one line; a failure inside the
        # environment's own code also shows where it happened.
        if not isinstance(err, (gym.error.Error, ModuleNotFoundError, SyntaxError)):  # a SyntaxError names its line
            traceback.print_exc()
        report(error=describe(err))
        for env in envs:
            env.close()
        return 1
    try:
        server = t.PyEnvServer(envs, "tcp://127.0.0.1:0")
    except Exception as err:  # noqa: BLE001 - reported to the parent in one line
        # Spaces the server cannot carry, mostly: the library's message says which.
        report(error=f"the environment cannot be served: {describe(err)}")
        for env in envs:
            env.close()
        return 1
    report(address=server.address())
    try:
        server.serve()  # until SIGINT or SIGTERM (also sent when the parent dies)
    except Exception as err:  # noqa: BLE001 - reported to the parent in one line
        # Starting the lanes, which serve() does before it answers anyone, may
        # fail (each lane is a thread: many meet the process's thread limit).
        report(error=describe(err))
        return 1
    finally:
        for env in envs:
            env.close()
    return 0


# The child starts with this process's sys.path, so that MODULE:ID finds the
# modules this process finds (the working folder among them).
CHILD_BOOTSTRAP = (
    "import json, sys; sys.path[:] = json.loads(sys.argv[1]); del sys.argv[1]; "
    "from tovrel.evaluate import main; sys.exit(main(sys.argv[1:]))"
)


def start_server(args):
    """The server process, its address, and the channel on which it reports a
    failure after the address (read it once the process has ended)."""
    paths = [os.path.abspath(p) if p else os.getcwd() for p in sys.path]
    read_fd, write_fd = os.pipe()
    # The id joined to its option: one that begins with "-" would be read as an option.
    cmd = [sys.executable, "-c", CHILD_BOOTSTRAP, json.dumps(paths), "--serve", f"--env={args.env}",
           "--lanes", str(args.lanes), "--parent", str(os.getpid()), "--report-fd", str(write_fd)]
    channel = os.fdopen(read_fd)
    try:
        try:
            # A session of its own: a terminal's Ctrl-C reaches this process
            # only, which then stops the server. Its output goes to stderr.
            child = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL if sys.stderr is None else sys.stderr,
                                     pass_fds=(write_fd,), start_new_session=True)
        finally:
            os.close(write_fd)
        try:
            line = channel.readline()
        except BaseException:
            stop_server(child)
            raise
        try:
            message = json.loads(line)
        except ValueError:
            child.wait()
            raise CommandError(f"the environment server failed to start (exit status {child.returncode})") from None
        if "error" in message:
            child.wait()
            raise CommandError(message["error"])
    except BaseException:
        channel.close()
        raise
    return child, message["address"], channel


def reported_failure(channel) -> str | None:
    """What the ended server reported after its address: its failure, or None."""
    try:
        message = json.loads(channel.readline())
    except (OSError, ValueError):
        return None
    return message.get("error") if isinstance(message, dict) else None


def server_end(child, grace: float = 0.5):
    """How the server ended when it has ended on its own with a failure
    (None while it runs, or when it ended well)."""
    if child is None:
        return None
    try:
        code = child.wait(grace)
    except subprocess.TimeoutExpired:
        return None
    if code < 0:
        return f"killed by {signal.Signals(-code).name}" if -code in signal.valid_signals() else f"signal {-code}"
    return f"exit status {code}" if code else None


def stop_server(child, grace: float = 10.0) -> bool:
    """Stops the server and waits for it (its drain and close) at most
    `grace` seconds. Ctrl-C during the wait ends it at once: the server is
    killed. True when that happened."""
    if child.poll() is None:
        child.send_signal(signal.SIGTERM)
    try:
        child.wait(grace)
    except subprocess.TimeoutExpired:
        pass
    except KeyboardInterrupt:
        child.kill()
        child.wait()
        return True
    if child.poll() is None:
        child.kill()
        child.wait()
    return False


# ---------------------------------------------------------------- the model


def cartpole_heuristic(obs, ctx):
    # Push the cart towards the side the pole is falling to.
    obs = np.asarray(obs)
    return int(obs[2] + 0.5 * obs[3] > 0)


def make_policy(args):
    """The predict function and its name."""
    if args.model is not None:
        module_name, _, function_name = args.model.partition(":")
        if os.getcwd() not in sys.path:
            sys.path.insert(0, os.getcwd())
        try:
            module = importlib.import_module(module_name)
        except (ModuleNotFoundError, SyntaxError) as err:  # one line, as the server says them
            raise CommandError(describe(err)) from None
        except Exception as err:  # noqa: BLE001 - the user's module failed: shown where, as the server does
            raise CommandError(describe(err)) from err
        try:
            predict = getattr(module, function_name)
        except AttributeError:
            raise CommandError(f"module {module_name!r} has no function {function_name!r}") from None
        # Found out here rather than at the first step, as a failure of the model.
        if not callable(predict):
            raise CommandError(f"{module_name}.{function_name} is not a function (it is {type(predict).__name__})")
        return predict, args.model
    if args.env.startswith("CartPole"):
        return cartpole_heuristic, "heuristic"
    import gymnasium as gym

    # An unknown id or module is said in one line; a failure inside the
    # environment's own code also shows where it happened, as in the server.
    try:
        env = gym.make(args.env)
    except (gym.error.Error, ModuleNotFoundError, SyntaxError) as err:
        raise CommandError(describe(err)) from None
    except Exception as err:  # noqa: BLE001 - shown with its traceback
        raise CommandError(describe(err)) from err
    space = env.action_space
    env.close()
    return RandomPolicy(space), "random"


class RandomPolicy:
    """Random actions that depend on the episode alone: each episode samples
    from its own copy of the action space, seeded from the episode's seed (on
    a stream apart from the environment's own), so that the same seeds give
    the same episodes however the lanes' steps interleave and whatever
    `--lanes` is. A copy is dropped when its episode's record comes."""

    def __init__(self, space):
        self.space = space
        self.lock = threading.Lock()
        self.spaces = {}

    def __call__(self, obs, ctx):
        seed = int(ctx.get("episode_seed", 0))
        with self.lock:
            space = self.spaces.get(seed)
            if space is None:
                space = copy.deepcopy(self.space)
                space.seed(int(np.random.SeedSequence(seed, spawn_key=(1,)).generate_state(1)[0]))
                self.spaces[seed] = space
        return space.sample()

    def episode_finished(self, record):
        with self.lock:
            self.spaces.pop(record["seed"], None)


def format_seconds(seconds: float) -> str:
    seconds = max(0, int(round(seconds)))
    if seconds < 60:
        return f"{seconds}s"
    if seconds < 3600:
        return f"{seconds // 60}m {seconds % 60:02d}s"
    return f"{seconds // 3600}h {seconds % 3600 // 60:02d}m"


class Output:
    """One of the command's output streams. A reader that goes away (`| head`)
    breaks it: what would be written after that is dropped, and nothing else of
    the run goes with it."""

    def __init__(self, stream):
        self.stream = stream
        # A stream the command was started without (`>&-`) is None in Python.
        self.error = None if stream is not None else OSError(errno.EBADF, os.strerror(errno.EBADF))

    def write(self, text: str, end: str = "\n") -> None:
        if self.error is not None:
            return
        try:
            print(text, end=end, file=self.stream, flush=True)
        except UnicodeEncodeError:
            # A character that the stream's encoding cannot carry (a single-byte locale,
            # PYTHONIOENCODING=ascii) goes as a backslash escape, as Python writes its standard
            # error: a name is never what ends the run.
            encoding = getattr(self.stream, "encoding", None)
            if not encoding:
                raise
            self.write(text.encode(encoding, "backslashreplace").decode(encoding), end=end)
        except OSError as err:
            self.error = err
            send_to_devnull(self.stream)


class Progress:
    """Episodes started and completed, steps per second and, once an episode
    has finished, the time left. An episode starts with its first predict;
    every predict is one step. Shown on stderr at most twice a second."""

    def __init__(self, total: int, out: Output):
        self.total = total
        self.out = out
        self.live = out.error is None and out.stream.isatty()
        # A terminal that knows no escape sequences (TERM=dumb: editors' shells) gets the
        # line rewritten over blanks instead of erased.
        self.dumb = os.environ.get("TERM") == "dumb"
        self.width = 0
        self.lock = threading.Lock()
        self.started = set()
        self.completed = 0
        self.steps = 0
        self.begun = time.monotonic()
        self.shown = 0.0
        self.visible = False

    def wrap(self, predict):
        def predict_with_progress(obs, ctx):
            episode = ctx.get("episode_id", "")
            with self.lock:
                self.steps += 1
                if episode and episode not in self.started:
                    self.started.add(episode)
                self.show()
            return predict(obs, ctx)

        return predict_with_progress

    def episode_finished(self, print_line):
        """Counts a finished episode; `print_line` prints its line above the progress."""
        with self.lock:
            self.completed += 1
            self.clear()
            print_line()
            self.show(force=self.live)

    def text(self) -> str:
        elapsed = max(time.monotonic() - self.begun, 1e-9)
        text = (f"progress: {len(self.started)} episodes started, {self.completed} of {self.total} completed, "
                f"{self.steps / elapsed:.0f} steps/s")
        if 0 < self.completed < self.total:
            text += f", {format_seconds(elapsed * (self.total - self.completed) / self.completed)} left"
        return text

    def show(self, force=False):
        now = time.monotonic()
        if not force and now - self.shown < 0.5:
            return
        self.shown = now
        if self.live:
            text = self.text()
            if self.dumb:
                self.out.write("\r" + text.ljust(self.width), end="")
            else:
                self.out.write("\r\x1b[K" + text, end="")
            self.width = len(text)
            self.visible = True
        else:
            self.out.write(self.text())

    def clear(self):
        if self.visible:
            self.out.write("\r" + " " * self.width + "\r" if self.dumb else "\r\x1b[K", end="")
            self.visible = False

    def break_line(self):
        """Ctrl-C or SIGTERM during the run, from the signal handler on the main thread: the
        progress line is cleared, so that the library's notice that the run winds down starts
        a line of its own instead of following the progress text. A lock the main thread
        itself holds (it was showing the progress) is given up on after a moment."""
        if self.lock.acquire(timeout=0.2):
            try:
                self.clear()
            finally:
                self.lock.release()

    def finish(self):
        with self.lock:
            self.show(force=True)
            if self.live:
                self.out.write("")
                self.visible = False


# ---------------------------------------------------------------- the report


RECORD_KEYS = ("index", "env_index", "seed", "trial", "steps", "reward", "terminated", "truncated", "success",
               "duration_s")


def episode_line(e) -> str:
    end = "terminated" if e["terminated"] else "truncated" if e["truncated"] else "ended"
    return (f"episode {e['index']:4d}  lane {e['env_index']:2d}  seed {e['seed']:6d}  steps {e['steps']:6d}  "
            f"return {e['reward']:10.2f}  {end:10s}  {e['duration_s']:7.3f}s")


def latency(telemetry, op):
    for row in telemetry:
        if row["op"] == op and row["metric"] == "rpc.total":
            return row["p50"], row["p95"]
    return 0.0, 0.0


class Episodes:
    """The records of finished episodes, kept as each episode finishes, so
    that none is lost when the run ends early."""

    def __init__(self, progress: Progress, out: Output):
        self.progress = progress
        self.out = out
        self.lock = threading.Lock()
        self.records = []
        self.closed = False

    def finished(self, record):
        record = {key: record[key] for key in RECORD_KEYS}
        # Kept and printed under one lock: close() (on the interrupted main
        # thread) then waits for a line being printed, so the summary counts
        # exactly the episodes whose lines came out.
        with self.lock:
            if self.closed:  # a run left to wind down after a second Ctrl-C
                return
            self.records.append(record)
            self.progress.episode_finished(lambda: self.out.write(episode_line(record)))

    def close(self):
        with self.lock:
            self.closed = True
            return sorted(self.records, key=lambda e: e["index"])


def summarize(records, requested, elapsed, telemetry=None):
    """The summary of the finished episodes; the latencies only for a run that
    completed (its telemetry)."""
    returns = np.array([e["reward"] for e in records], dtype=np.float64)
    steps = sum(e["steps"] for e in records)
    summary = {"episodes": len(records), "requested_episodes": requested, "steps": steps}
    if len(records):
        summary.update(return_mean=float(returns.mean()), return_std=float(returns.std()),
                       return_min=float(returns.min()), return_max=float(returns.max()))
    reported = [e["success"] for e in records if e["success"] is not None]
    if reported:
        summary["success_rate"] = sum(reported) / len(reported)
    summary["elapsed_s"] = elapsed
    summary["steps_per_s"] = steps / elapsed if elapsed > 0 else 0.0
    if telemetry is not None:
        predict, step = latency(telemetry, "model.predict"), latency(telemetry, "env.step")
        summary.update(predict_p50_ms=predict[0], predict_p95_ms=predict[1], step_p50_ms=step[0],
                       step_p95_ms=step[1])
    return summary


def summary_line(s) -> str:
    if s["episodes"] == s["requested_episodes"]:
        text = f"summary: {s['episodes']} episodes, {s['steps']} steps"
    else:
        text = f"summary: {s['episodes']} of {s['requested_episodes']} episodes, {s['steps']} steps"
    if s["episodes"]:
        text += (f", mean return {s['return_mean']:.2f} (std {s['return_std']:.2f}, min {s['return_min']:.2f}, "
                 f"max {s['return_max']:.2f})")
    if "success_rate" in s:
        text += f", success rate {100 * s['success_rate']:.1f}%"
    text += f", {s['elapsed_s']:.2f}s, {s['steps_per_s']:.0f} steps/s"
    if "predict_p50_ms" in s:
        text += (f"; predict p50 {s['predict_p50_ms']:.3f}ms p95 {s['predict_p95_ms']:.3f}ms; "
                 f"step p50 {s['step_p50_ms']:.3f}ms p95 {s['step_p95_ms']:.3f}ms")
    return text


# Errors of a folder that takes no new file because the disk or the user's quota is full.
OUT_OF_ROOM = frozenset({errno.ENOSPC, errno.EDQUOT})


def write_json(path, args, policy_name, status, error, records, summary):
    report = {
        "env": args.env,
        "policy": policy_name,
        "lanes": args.lanes,
        "first_seed": args.seed,
        "max_episode_steps": args.max_steps,
        "max_episode_seconds": args.max_seconds,
        "status": status,
        "error": error,
        "episodes": records,
        "summary": summary,
    }
    # Written beside the path and renamed over it: a command ended while it
    # writes (a second Ctrl-C, a SIGTERM) leaves no truncated report. A path
    # that is a symbolic link gets the report in the file it names, as a
    # plain write would.
    try:
        regular = stat.S_ISREG(os.stat(path).st_mode)
    except FileNotFoundError:
        regular = True  # a new file
    if not regular:
        # A device or a FIFO (/dev/null, /dev/stdout, a reader's pipe) takes the
        # report as it is written; a file renamed over it would replace it.
        with open(path, "w", encoding="utf-8") as out:
            json.dump(report, out, indent=2)
            out.write("\n")
        return
    target = os.path.realpath(path)
    folder, name = os.path.split(target)
    partial = os.path.join(folder, f".{name}.{os.getpid()}.partial")
    try:
        # A new file only: a name planted beforehand (a link to another file, in a shared
        # folder) is never written through.
        out = open(partial, "x", encoding="utf-8")
    except OSError as err:
        # A disk or a quota out of room (or of inodes) that takes no new file would take
        # no more in the earlier report: writing it in place would only cut that short.
        if err.errno in OUT_OF_ROOM:
            raise
        # No room beside it (a folder only the file in it may be written, a
        # name taken): written in place.
        with open(target, "w", encoding="utf-8") as out:
            json.dump(report, out, indent=2)
            out.write("\n")
        return
    try:
        with out:
            json.dump(report, out, indent=2)
            out.write("\n")
            # On the disk before it takes the earlier report's name: a write the disk
            # refuses only now is an error here, not an empty report after a crash.
            out.flush()
            os.fsync(out.fileno())
        try:  # an earlier report's permissions stay
            os.chmod(partial, os.stat(target).st_mode & 0o7777)
        except FileNotFoundError:
            pass
        os.replace(partial, target)
    except BaseException:
        try:
            os.unlink(partial)
        except OSError:
            pass
        raise


# ---------------------------------------------------------------- the driver


def report_error(err: BaseException, out: Output) -> None:
    """One line; before it, the traceback of the user's code when the error
    came from there (the binding, and the command for the user's modules,
    chain the user's exception as the cause)."""
    if err.__cause__ is not None:
        out.write("".join(traceback.format_exception(err.__cause__)), end="")
    out.write(f"evaluate: {err}" if isinstance(err, CommandError) else f"evaluate: {describe(err)}")


class Terminated(BaseException):
    """SIGTERM while the command evaluates: it ends as on Ctrl-C."""


def raise_terminated(signum, frame):
    raise Terminated()


def interruption(signal_raised: BaseException) -> tuple[str, str, int]:
    """The status, error and exit status of a run that SIGTERM (Terminated) or Ctrl-C ended."""
    if isinstance(signal_raised, Terminated):
        return "interrupted", "terminated", 143
    return "interrupted", "interrupted", 130


def drive(args) -> int:
    hold_closed_standard_streams()
    import tovrel._tovrel as t

    # SIGTERM (a time limit, a job being cancelled) would end the command
    # without its summary or report; once the run is over it ends it at once.
    on_sigterm = threading.current_thread() is threading.main_thread()
    if on_sigterm:
        replaced = signal.signal(signal.SIGTERM, raise_terminated)

    child = channel = None
    episodes = None
    policy_name = None
    started = 0.0
    status, error, telemetry = "completed", None, None
    code = 0
    out, err_out = Output(sys.stdout), Output(sys.stderr)
    try:
        try:
            settle_ctrl_c()
            predict, policy_name = make_policy(args)
            child, address, channel = start_server(args)
            # A range, not a list: the run takes the seeds from it one by one (a list of many
            # millions of episodes would hold an int object for each, hundreds of MB).
            seeds = range(args.seed, args.seed + args.episodes)
            out.write(f"evaluating {args.env}: {args.episodes} episodes, seeds {seeds[0]}..{seeds[-1]}, "
                     f"{args.lanes} lanes, {policy_name} policy")
            progress = Progress(args.episodes, err_out)
            if progress.live and on_sigterm:
                # The progress line on a terminal has no line end: a signal clears it first.
                def interrupt(signum, frame):
                    progress.break_line()
                    raise KeyboardInterrupt

                def terminate(signum, frame):
                    progress.break_line()
                    raise Terminated()

                if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
                    signal.signal(signal.SIGINT, interrupt)
                if signal.getsignal(signal.SIGTERM) is raise_terminated:
                    signal.signal(signal.SIGTERM, terminate)
            episodes = Episodes(progress, out)
            model = t.PyModel(progress.wrap(predict))
            on_episode = episodes.finished
            if isinstance(predict, RandomPolicy):
                def on_episode(record):
                    predict.episode_finished(record)
                    episodes.finished(record)
            started = time.perf_counter()
            report = model.run_local_for_episodes(address, args.episodes, seeds=seeds, max_episode_steps=args.max_steps,
                                                  max_episode_seconds=args.max_seconds, on_episode=on_episode)
            telemetry = report["telemetry"]
        except (KeyboardInterrupt, Terminated) as signal_raised:
            status, error, code = interruption(signal_raised)
        except Exception as err:  # noqa: BLE001 - reported, then both processes end
            status, error, code = "failed", err, 1
        except SystemExit as err:
            # sys.exit() in the user's code (a predict function, a module imported): the run
            # ends as on its error, with the summary, the report and where it was called.
            ended = CommandError(f"the run was ended by sys.exit({err.code!r})")
            ended.__cause__ = err
            status, error, code = "failed", ended, 1
    except (KeyboardInterrupt, Terminated) as late:
        # Before Python 3.11 the interpreter runs pending signal handlers between any two of its
        # instructions: of SIGINT and SIGTERM pending together, the second one is raised as the
        # first one is caught, before its clause runs. The first one's status stands.
        first = late.__context__ if isinstance(late.__context__, (KeyboardInterrupt, Terminated)) else late
        status, error, code = interruption(first)
    try:
        if on_sigterm:
            signal.signal(signal.SIGTERM, signal.SIG_DFL if replaced is None else replaced)
    except (KeyboardInterrupt, Terminated) as late:
        # SIGINT and SIGTERM both pending at one of the run's signal checks: Python 3.11 on raises one
        # there and the other at its next call, this one. The first one's status stands.
        if status != "interrupted":
            status, error, code = interruption(late)
        signal.signal(signal.SIGTERM, signal.SIG_DFL if replaced is None else replaced)
    if status == "failed":
        ended = server_end(child)
        reported = reported_failure(channel) if ended else None
        if reported:
            # Its lanes could not all start, mostly (after it gave its address).
            error = CommandError(f"the environment server failed to serve {args.lanes} lanes: {reported}")
        elif ended:
            # What the run met (a lost connection, usually) follows from the
            # server's end; the server printed its own error above.
            error = CommandError(f"the environment server stopped ({ended}): {describe(error)}")
        elif isinstance(error, ConnectionError) and episodes is not None and not episodes.progress.steps:
            # It answers once every lane has its thread: many lanes take longer
            # than the client's connect limit.
            error = CommandError(f"the environment server (starting {args.lanes} lanes) did not answer: "
                                 f"{describe(error)}")
    # A second Ctrl-C while the command reports and stops the server ends
    # what is left of that at once (the server is killed), without a
    # traceback.
    try:
        records = summary = None
        if episodes is not None:
            elapsed = time.perf_counter() - started
            episodes.progress.finish()
            records = episodes.close()
            summary = summarize(records, args.episodes, elapsed, telemetry)
            out.write(summary_line(summary))
        elif status != "completed":
            # Ended before the run began (a model or an environment that cannot be
            # made or served): no episode and no summary line, but the report
            # says so, rather than an earlier run's report at that path standing
            # for this one.
            records, summary = [], summarize([], args.episodes, 0.0)
        if records is not None and args.json is not None:
            text = error if isinstance(error, str) or error is None else (
                str(error) if isinstance(error, CommandError) else describe(error))
            try:
                write_json(args.json, args, policy_name, status, text, records, summary)
            except OSError as err:
                err_out.write(f"evaluate: the report cannot be written: {describe(err)}")
                code = code or 1
        if out.error is not None:
            err_out.write(f"evaluate: the standard output was closed ({describe(out.error)}); later lines were not "
                          "printed")
            code = code or 1
        if status == "interrupted":
            err_out.write(f"evaluate: {error}")
        elif status == "failed":
            report_error(error, err_out)
    except KeyboardInterrupt:
        code = code or 130
    finally:
        if child is not None and stop_server(child):
            code = code or 130
        if channel is not None:
            channel.close()
    if code == 130 and status != "interrupted":
        err_out.write("evaluate: interrupted")
    return code


def main(argv=None) -> int:
    args = parse_args(sys.argv[1:] if argv is None else argv)
    # The library's progress records would drown the output; TOVREL_LOG=info brings them back.
    os.environ.setdefault("TOVREL_LOG", "warn")
    if args.serve:
        settle_ctrl_c()
        return serve(args)
    return drive(args)


if __name__ == "__main__":
    sys.exit(main())
