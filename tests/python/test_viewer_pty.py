"""The terminal view's exact output bytes, read from the master side of a pseudo-terminal:
the protocol chosen from the process environment, the whole screen of every redraw (image,
sources bar, HUD line), the redraw at a new size, and the set-up and restoring sequences;
also a terminal that hangs up and a quit key pressed before close. The expected bytes come
from a reference written here from the rules of the view."""

import base64
import fcntl
import os
import re
import select
import struct
import subprocess
import sys
import termios
import textwrap
import time

import numpy as np
import pytest

from viewer_helpers import read_png

# The child: a terminal viewer on the pseudo-terminal, fed a HUD and the frames of argv[2]
# (a list of (width, height, flat bytes)). With argv[3] "-" it closes at once; otherwise it
# waits for the file argv[1]/go before closing. An argv[3] of "COLSxROWS" gives the terminal
# that size while the frames are drawn and its first size back right after.
CHILD = textwrap.dedent(
    """
    import ast, fcntl, os, struct, sys, termios, time
    import tovrel._tovrel as m
    status, frames, then = sys.argv[1], ast.literal_eval(sys.argv[2]), sys.argv[3]
    v = m.PyViewer(terminal=True, fps=1_000_000)
    v.set_sources(["front", "wrist", "top"], 1)
    v.feed_hud(7, 1.5, "running", episode=1, episodes=3, seed=0, elapsed_s=61.9, model_ms=12.4,
               env_ms=3.21, sps=45.67, chunk_pos=2, chunk_len=8, width=6, height=4)
    if "x" in then:
        first = fcntl.ioctl(0, termios.TIOCGWINSZ, bytes(8))
        cols, rows = map(int, then.split("x"))
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    for w, h, data in frames:
        v.feed_frame(data, w, h, 3)
    if "x" in then:
        fcntl.ioctl(0, termios.TIOCSWINSZ, first)
    open(os.path.join(status, "drawn"), "w").close()
    deadline = time.monotonic() + 30
    while then != "-" and not os.path.exists(os.path.join(status, "go")) and time.monotonic() < deadline:
        time.sleep(0.01)
    v.close()
    """
)

HIDDEN_VARS = ("TMUX", "TMUX_PANE", "STY", "TERM", "TERM_PROGRAM", "KITTY_WINDOW_ID", "NO_COLOR")

# The alternate screen, the cursor hidden, line wrapping off; and back.
ENTER = b"\x1b[?1049h\x1b[?25l\x1b[?7l"
LEAVE = b"\x1b[?25h\x1b[?1049l\x1b[?7h"


def set_size(fd, cols, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


class Pty:
    """The child on a pseudo-terminal of cols × rows; `out` collects every byte it writes."""

    def __init__(self, tmp_path, env_vars, frames, cols, rows, then="-"):
        self.status = tmp_path
        self.master, slave = os.openpty()
        set_size(self.master, cols, rows)
        env = {k: v for k, v in os.environ.items() if k not in HIDDEN_VARS}
        env.update(env_vars)
        args = [sys.executable, "-c", CHILD, str(tmp_path), repr(frames), then]
        with open(tmp_path / "stderr", "wb") as err:
            self.proc = subprocess.Popen(args, stdin=slave, stdout=slave, stderr=err, env=env)
        os.close(slave)
        self.out = b""

    def read_for(self, done, limit=20.0):
        """Reads until `done(out)` holds or the child's side closes (bounded)."""
        deadline = time.monotonic() + limit
        while not done(self.out) and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # EIO: every holder of the other side has closed it
                return False
            if not chunk:
                return False
            self.out += chunk
        return done(self.out)

    def finish(self):
        self.read_for(lambda _: False)
        assert self.proc.wait(timeout=20) == 0, (self.status / "stderr").read_text()
        os.close(self.master)
        return self.out


# ---- the reference ------------------------------------------------------------------


def clock(elapsed):
    s = int(elapsed)
    return f"{s // 60}:{s % 60:02}" if s < 3600 else f"{s // 3600}:{s % 3600 // 60:02}:{s % 60:02}"


def ms(v):
    return f"{v:.1f}ms" if v < 10 else f"{v:.0f}ms"


def hud_line(h, cols):
    status = (f"ep {h['episode']}/{h['episodes']}  " if h["episodes"] > 0 else "") + f"step {h['step']}"
    if h["elapsed_s"] > 0:
        status += "  " + clock(h["elapsed_s"])
    if h["seed"] >= 0:
        status += f"  seed {h['seed']}"
    parts = [(0, status), (1, f"model {ms(h['model_ms'])}  env {ms(h['env_ms'])}  {h['sps']:.1f}sps")]
    if h["chunk_len"] >= 2:
        parts.append((3, f"chunk {h['chunk_pos']}/{h['chunk_len']}"))
    parts.append((0, f"R {h['reward']:+.2f}" + (f"  {h['outcome']}" if h["outcome"] else "")))
    if h["width"]:
        parts.append((4, f"{h['width']}x{h['height']}  {h['fps']:.0f}fps"))
    for level in (4, 3, 1, 0):
        line = "  |  ".join(text for p, text in parts if p <= level)
        if len(line) <= cols:
            return line
    return line


HUD = dict(
    step=7,
    reward=1.5,
    outcome="running",
    episode=1,
    episodes=3,
    seed=0,
    elapsed_s=61.9,
    model_ms=12.4,
    env_ms=3.21,
    sps=45.67,
    chunk_pos=2,
    chunk_len=8,
    width=6,
    height=4,
    fps=0.0,
)
SOURCES, SELECTED = ["front", "wrist", "top"], 1


def half_blocks(frame):
    """The half-block cells of a frame already of the cell grid's size (even height)."""
    out = ""
    for y in range(0, frame.shape[0], 2):
        prev = None
        for x in range(frame.shape[1]):
            colours = tuple(int(c) for c in frame[y, x]) + tuple(int(c) for c in frame[y + 1, x])
            if colours != prev:
                out += "\x1b[38;2;{};{};{};48;2;{};{};{}m".format(*colours)
                prev = colours
            out += "\u2580"
        out += "\x1b[0m\r\n"
    return (out + "\x1b[J").encode()


def grid(w, h, cols, rows):
    """Columns and pixel rows of the cell grid that the image fits."""
    c = min(max(cols, 1), max(w, 1))
    g = max(h, 1) * c // max(w, 1)
    if g > 2 * rows:
        g = max(2 * rows, 1)
        c = max(w * g // max(h, 1), 1)
    return c, max(g, 1)


def screen(image, cols, rows):
    """One redraw: the image's bytes, then the sources bar and the HUD line."""
    bar = "".join(f"\x1b[1m[{label}]\x1b[0m " if i == SELECTED else f" {label}  " for i, label in enumerate(SOURCES))
    return (
        b"\x1b[H"
        + image
        + f"\x1b[{max(rows - 1, 1)};1H\x1b[2K{bar}\x1b[2m   \u00b7  n skip ep  \u00b7  q quit\x1b[0m".encode()
        + f"\x1b[{max(rows, 1)};1H\x1b[2K\x1b[2m{hud_line(HUD, cols)}\x1b[0m".encode()
    )


def kitty(b64, n, cols, rows):
    """The kitty commands of the n-th image of the process."""
    chunks = [b64[i : i + 4096] for i in range(0, len(b64), 4096)]
    out = ""
    for i, chunk in enumerate(chunks):
        more = 1 if i + 1 < len(chunks) else 0
        if i == 0:
            out += f"\x1b_Gf=100,a=T,i={n % 2 + 1},q=2,c={cols},r={rows},z={n % 2**31},C=1,m={more};{chunk}\x1b\\"
        else:
            out += f"\x1b_Gm={more};{chunk}\x1b\\"
    return (out + f"\x1b_Ga=d,d=I,i={2 - n % 2},q=2\x1b\\").encode()


def frame_of(w, h, seed):
    rng = np.random.default_rng(seed)
    f = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
    f[:, 1] = f[:, 0]  # equal neighbours: one colour escape for two cells
    return f


def as_arg(f):
    return (f.shape[1], f.shape[0], f.tobytes())


def png_pixels(b64):
    w, h, c, rows = read_png(base64.b64decode(b64))
    assert c == 3
    return np.frombuffer(b"".join(rows), np.uint8).reshape(h, w, 3)


# ---- the tests ----------------------------------------------------------------------

HALF = "half"
PROTOCOLS = [
    ({"TERM": "xterm-256color"}, HALF),
    ({"TERM": "xterm-256color", "NO_COLOR": "1"}, HALF),  # the image is colour whatever NO_COLOR says
    ({"TMUX": "", "TERM": "xterm-kitty"}, HALF),  # set, even empty
    ({"STY": "1.pts-0", "TERM_PROGRAM": "iTerm.app"}, HALF),
    ({"TERM": "screen.xterm-256color", "KITTY_WINDOW_ID": "1"}, HALF),
    ({"TERM": "xterm-kitty"}, "kitty"),
    ({"TERM_PROGRAM": "ghostty"}, "kitty"),
    ({"TERM": "xterm-256color", "KITTY_WINDOW_ID": "7"}, "kitty"),
    ({"TERM_PROGRAM": "iTerm.app"}, "iterm"),
    ({"TERM_PROGRAM": "WezTerm", "TERM": "xterm-256color"}, "iterm"),
    ({"TERM_PROGRAM": "mintty"}, "iterm"),
    ({"TERM_PROGRAM": "iterm.app"}, HALF),  # names are compared exactly
]


@pytest.mark.parametrize("env_vars,protocol", PROTOCOLS, ids=[repr(e) for e, _ in PROTOCOLS])
def test_every_redraw_is_the_whole_screen_in_the_chosen_protocol(tmp_path, env_vars, protocol):
    cols, rows = 100, 24  # the HUD drops its size-and-rate part only
    frames = [frame_of(6, 4, 1), frame_of(6, 4, 2)]
    out = Pty(tmp_path, env_vars, [as_arg(f) for f in frames], cols, rows).finish()
    if protocol == HALF:
        # 6 × 4 fits 100 × 22 cells as it is: 6 columns, 2 rows of half blocks.
        expected = ENTER + b"".join(screen(half_blocks(f), cols, rows) for f in frames) + LEAVE
        assert out == expected
        return
    payloads = re.findall(rb"(?:;|:)([A-Za-z0-9+/=]{16,})(?:\x1b\\|\x07)", out)
    assert len(payloads) == 2, out
    images = []
    for n, (f, b64) in enumerate(zip(frames, payloads)):
        assert np.array_equal(png_pixels(b64), f)
        b64 = b64.decode()
        if protocol == "kitty":
            images.append(kitty(b64, n, 6, 2))  # 6 columns, 4 pixel rows = 2 cell rows
        else:
            images.append(
                f"\x1b]1337;File=inline=1;width={cols};height={rows - 2};preserveAspectRatio=1:{b64}\x07".encode()
            )
    assert out == ENTER + b"".join(screen(img, cols, rows) for img in images) + LEAVE


@pytest.mark.parametrize(
    "size,frame_size,cells",
    [
        ((80, 24), (5, 3), (5, 2)),  # odd height: rounded down to 2 pixel rows, one text row
        ((80, 24), (1, 1), (1, 2)),  # at least 2 pixel rows
        ((4, 4), (8, 6), (4, 2)),  # 4 × 2 cells: 4 columns, 3 pixel rows, so 2
        ((3, 1), (4, 4), (2, 2)),  # one row: image, bar and HUD share it; 2 pixel rows, 2 columns
        ((10, 3), (2, 7), (1, 2)),  # tall in 10 × 1 cells: 2 pixel rows, 1 column
    ],
)
def test_half_blocks_fit_the_cell_grid(tmp_path, size, frame_size, cells):
    cols, rows = size
    w, h = frame_size
    c, g = grid(w, h, cols, max(rows - 2, 1))
    assert (c, max(g // 2 * 2, 2)) == cells  # scaled to an even number of pixel rows, at least 2
    c, g = cells
    colour = np.array([200, 17, 99], np.uint8)  # one colour: scaling keeps it exact
    frame = np.tile(colour, (h, w, 1))
    out = Pty(tmp_path, {"TERM": "xterm"}, [as_arg(frame)], cols, rows).finish()
    assert out == ENTER + screen(half_blocks(np.tile(colour, (g, c, 1))), cols, rows) + LEAVE


def test_a_resize_redraws_the_last_frame_at_the_new_size(tmp_path):
    f = frame_of(6, 4, 3)
    pty = Pty(tmp_path, {"TERM": "xterm-256color"}, [as_arg(f)], 120, 30, "wait")
    first = ENTER + screen(half_blocks(f), 120, 30)  # the whole HUD line
    assert pty.read_for(lambda out: out == first and (tmp_path / "drawn").exists()), pty.out
    set_size(pty.master, 86, 4)
    # 86 × 2 cells: the frame fits at 6 × 4; the HUD drops the size-and-rate and chunk parts.
    second = first + screen(half_blocks(f), 86, 4)
    assert pty.read_for(lambda out: len(out) >= len(second)), pty.out
    (tmp_path / "go").write_text("")
    assert pty.finish() == second + LEAVE


def test_a_frame_drawn_during_a_short_resize_is_redrawn_at_the_size_after_it(tmp_path):
    # The terminal is 30 × 4 only while the frame is drawn, and 80 × 24 again at once: the
    # screen drawn for 30 × 4 must be redrawn although the size seen before and after is
    # the same.
    f = frame_of(6, 4, 4)
    pty = Pty(tmp_path, {"TERM": "xterm-256color"}, [as_arg(f)], 80, 24, "30x4")
    expected = ENTER + screen(half_blocks(f), 30, 4) + screen(half_blocks(f), 80, 24)
    assert pty.read_for(lambda out: len(out) >= len(expected), 5), pty.out
    (tmp_path / "go").write_text("")
    assert pty.finish() == expected + LEAVE


HANGUP_CHILD = textwrap.dedent(
    """
    import os, sys, time
    import tovrel._tovrel as m
    status = sys.argv[1]
    v = m.PyViewer(terminal=True, fps=1000)
    v.feed_frame(bytes(12), 2, 2, 3)
    open(os.path.join(status, "drawn"), "w").close()
    deadline = time.monotonic() + 30
    while not os.path.exists(os.path.join(status, "go")) and time.monotonic() < deadline:
        time.sleep(0.01)
    cpu = time.process_time()
    time.sleep(1.0)
    cpu = time.process_time() - cpu
    v.close()
    with open(os.path.join(status, "cpu"), "w") as f:
        f.write(repr(cpu))
    """
)


def test_a_terminal_gone_away_costs_no_cpu(tmp_path):
    # The other side of the terminal closes (a dropped connection) while the viewer runs:
    # the key thread keeps waiting for its end in bounded sleeps, not in a busy loop.
    master, slave = os.openpty()
    set_size(master, 80, 24)
    with open(tmp_path / "stderr", "wb") as err:
        proc = subprocess.Popen(
            [sys.executable, "-c", HANGUP_CHILD, str(tmp_path)], stdin=slave, stdout=slave, stderr=err
        )
    os.close(slave)
    deadline = time.monotonic() + 20
    while not (tmp_path / "drawn").exists() and time.monotonic() < deadline:
        if select.select([master], [], [], 0.05)[0]:
            os.read(master, 65536)
    os.close(master)
    (tmp_path / "go").write_text("")
    assert proc.wait(timeout=30) == 0, (tmp_path / "stderr").read_text()
    assert float((tmp_path / "cpu").read_text()) < 0.3  # CPU seconds in one second


QUIT_CHILD = textwrap.dedent(
    """
    import os, sys, time
    import tovrel._tovrel as m
    status = sys.argv[1]
    v = m.PyViewer(terminal=True)
    open(os.path.join(status, "ready"), "w").close()
    deadline = time.monotonic() + 20
    while not v.should_quit() and time.monotonic() < deadline:
        time.sleep(0.01)
    seen = v.should_quit()
    v.close()
    with open(os.path.join(status, "quit"), "w") as f:
        f.write(repr((seen, v.should_quit(), v.close())))
    """
)


def test_quit_is_forgotten_after_close(tmp_path):
    master, slave = os.openpty()
    set_size(master, 80, 24)
    proc = subprocess.Popen([sys.executable, "-c", QUIT_CHILD, str(tmp_path)], stdin=slave, stdout=slave)
    os.close(slave)
    deadline = time.monotonic() + 20
    while not (tmp_path / "ready").exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    os.write(master, b"q")
    out = b""
    while time.monotonic() < deadline:
        if select.select([master], [], [], 0.05)[0]:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the child has closed its side
                break
            out += chunk
    os.close(master)
    assert proc.wait(timeout=20) == 0
    assert (tmp_path / "quit").read_text() == "(True, False, None)"
    assert out == ENTER + LEAVE  # nothing is drawn before the first frame
