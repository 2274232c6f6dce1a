"""PyVideoWriter: AV1 in MP4, checked box by box, decoded with PyAV and read
back with Debian's ffprobe and ffmpeg."""

import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import threading

import numpy as np
import pytest

import tovrel._tovrel as m

av = pytest.importorskip("av")

W, H = 641, 481  # odd: recorded at 640 × 480
FRAMES = 10
WHITE_FRAMES = 5  # then black


# ---- a small MP4 box walker


def walk(data, start=0, end=None):
    """The boxes in data[start:end] as (type, header_start, body_start, end)."""
    end = len(data) if end is None else end
    boxes = []
    at = start
    while at < end:
        assert end - at >= 8, f"truncated box header at {at}"
        size, kind = struct.unpack_from(">I4s", data, at)
        body = at + 8
        if size == 1:
            (size,) = struct.unpack_from(">Q", data, at + 8)
            body = at + 16
        assert size >= body - at and at + size <= end, (
            f"bad size {size} for {kind!r} at {at}"
        )
        boxes.append((kind.decode("ascii"), at, body, at + size))
        at += size
    return boxes


CONTAINERS = {"moov", "trak", "mdia", "minf", "dinf", "stbl", "stsd", "dref", "av01"}
# Bytes of each box's own fields before its children.
SKIP = {"stsd": 8, "dref": 8, "av01": 78}


def tree(data, start=0, end=None):
    """{type: (body, end, children)} for every level (the last box of a type wins)."""
    out = {}
    for kind, _, body, stop in walk(data, start, end):
        kids = {}
        if kind in CONTAINERS:
            kids = tree(data, body + SKIP.get(kind, 0), stop)
        out[kind] = (body, stop, kids)
    return out


def child_types(data, start, end):
    return [kind for kind, *_ in walk(data, start, end)]


def frame(value, channels=3, w=W, h=H):
    return np.full((h, w, channels), value, dtype=np.uint8)


def plane_means(decoded):
    planes = decoded.to_ndarray(format="yuv420p")  # (h * 3 / 2, w)
    h = decoded.height
    y = planes[:h]
    chroma = planes[h:].reshape(2, h // 2, -1)
    return float(y.mean()), float(chroma[0].mean()), float(chroma[1].mean())


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("rec") / "episode.mp4"
    writer = m.PyVideoWriter(str(path), W, H, 30, 60)
    for i in range(FRAMES):
        writer.write_frame(frame(255 if i < WHITE_FRAMES else 0), W, H, 3)
    result = writer.finish()
    return path, result


def test_recording_finishes_with_the_even_size(recording):
    path, result = recording
    assert result == (FRAMES, 640, 480)
    assert os.listdir(path.parent) == [path.name]


def test_container_layout(recording):
    path, _ = recording
    data = path.read_bytes()
    assert data[:32] == struct.pack(
        ">I4s4sI4s4s4s4s", 32, b"ftyp", b"isom", 512, b"isom", b"iso2", b"av01", b"mp41"
    )
    # The mdat header: size field 1, then the 64-bit size of header + payload.
    size_field, kind, large = struct.unpack_from(">I4sQ", data, 32)
    assert (size_field, kind) == (1, b"mdat")
    assert child_types(data, 0, len(data)) == ["ftyp", "mdat", "moov"]
    assert walk(data)[2][1] == 32 + large  # moov right behind the payload

    t = tree(data)
    moov_body, moov_end, moov = t["moov"]
    assert child_types(data, moov_body, moov_end) == ["mvhd", "trak"]
    trak_body, trak_end, trak = moov["trak"]
    assert child_types(data, trak_body, trak_end) == ["tkhd", "mdia"]
    mdia_body, mdia_end, mdia = trak["mdia"]
    assert child_types(data, mdia_body, mdia_end) == ["mdhd", "hdlr", "minf"]
    minf_body, minf_end, minf = mdia["minf"]
    assert child_types(data, minf_body, minf_end) == ["vmhd", "dinf", "stbl"]
    stbl_body, stbl_end, stbl = minf["stbl"]
    assert child_types(data, stbl_body, stbl_end) == [
        "stsd",
        "stts",
        "stsc",
        "stsz",
        "co64",
        "stss",
    ]

    mvhd = moov["mvhd"][0]
    # Time scale and duration.
    assert struct.unpack_from(">II", data, mvhd + 12) == (30, FRAMES)
    tkhd_body, tkhd_end, _ = trak["tkhd"]
    assert tkhd_end - (tkhd_body - 8) == 92
    # Flags: enabled, in movie, in preview.
    assert struct.unpack_from(">I", data, tkhd_body)[0] == 7
    assert struct.unpack_from(">II", data, tkhd_body + 76) == (640 << 16, 480 << 16)
    mdhd = mdia["mdhd"][0]
    assert struct.unpack_from(">IIH", data, mdhd + 12) == (30, FRAMES, 0x55C4)

    av01_body, _, av01 = stbl["stsd"][2]["av01"]
    assert struct.unpack_from(">HH", data, av01_body + 24) == (640, 480)
    assert child_types(data, av01_body + 78, stbl["stsd"][2]["av01"][1]) == [
        "av1C",
        "colr",
    ]
    av1c_body, av1c_end, _ = av01["av1C"]
    assert data[av1c_body:av1c_end] == bytes([0x81, 0x1F, 0x0C, 0x00])
    colr_body, colr_end, _ = av01["colr"]
    assert data[colr_body:colr_end] == b"nclx" + struct.pack(">HHHB", 6, 6, 6, 0)

    stts = stbl["stts"][0]
    assert struct.unpack_from(">IIII", data, stts) == (0, 1, FRAMES, 1)
    stsc = stbl["stsc"][0]
    assert struct.unpack_from(">IIIII", data, stsc) == (0, 1, 1, FRAMES, 1)
    stsz = stbl["stsz"][0]
    _, sample_size, count = struct.unpack_from(">III", data, stsz)
    sizes = struct.unpack_from(f">{count}I", data, stsz + 12)
    assert (sample_size, count) == (0, FRAMES)
    assert sum(sizes) == large - 16
    co64 = stbl["co64"][0]
    assert struct.unpack_from(">IIQ", data, co64) == (0, 1, 48)
    stss = stbl["stss"][0]
    _, keys = struct.unpack_from(">II", data, stss)
    key_numbers = struct.unpack_from(f">{keys}I", data, stss + 8)
    assert key_numbers[0] == 1
    assert list(key_numbers) == sorted(set(key_numbers)) and key_numbers[-1] <= FRAMES


def test_decodes_with_pyav(recording):
    path, _ = recording
    with av.open(str(path)) as container:
        stream = container.streams.video[0]
        assert stream.codec_context.name in ("av1", "libdav1d", "libaom-av1")
        decoded = list(container.decode(stream))
    assert len(decoded) == FRAMES
    assert {(f.width, f.height) for f in decoded} == {(640, 480)}
    y, u, v = plane_means(decoded[0])
    assert abs(y - 235) <= 2 and abs(u - 128) <= 2 and abs(v - 128) <= 2
    y, u, v = plane_means(decoded[-1])
    assert abs(y - 16) <= 2 and abs(u - 128) <= 2 and abs(v - 128) <= 2


ffmpeg_missing = pytest.mark.skipif(
    shutil.which("ffprobe") is None, reason="ffmpeg is not installed"
)


@ffmpeg_missing
def test_ffprobe_and_ffmpeg_read_it(recording):
    path, _ = recording
    probe = subprocess.run(
        [
            "ffprobe",
            "-v",
            "error",
            "-count_frames",
            "-select_streams",
            "v:0",
            "-show_entries",
            "stream=codec_name,pix_fmt,width,height,nb_frames,nb_read_frames",
            "-of",
            "json",
            str(path),
        ],
        capture_output=True,
        text=True,
        check=True,
        timeout=60,
    )
    stream = json.loads(probe.stdout)["streams"][0]
    assert stream["codec_name"] == "av1"
    assert stream["pix_fmt"] == "yuv420p"
    assert (stream["width"], stream["height"]) == (640, 480)
    assert int(stream["nb_frames"]) == FRAMES
    assert int(stream["nb_read_frames"]) == FRAMES
    full = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", str(path), "-f", "null", "-"],
        check=False,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert full.returncode == 0
    assert full.stdout == "" and full.stderr == ""


# ---- refusals and errors


@pytest.mark.parametrize(
    "w,h,text",
    [
        (2, 1, "frame too small to record: 2x1"),
        (1, 1, "frame too small to record: 1x1"),
        (65536, 10, "frame too large to record: 65536x10 (max 65535 per side)"),
    ],
)
def test_refused_sizes_leave_no_file(tmp_path, w, h, text):
    with pytest.raises(RuntimeError) as e:
        m.PyVideoWriter(str(tmp_path / "x.mp4"), w, h)
    assert str(e.value) == text
    assert os.listdir(tmp_path) == []


def test_path_that_cannot_be_created(tmp_path):
    with pytest.raises(RuntimeError, match="No such file or directory"):
        m.PyVideoWriter(str(tmp_path / "missing" / "x.mp4"), 64, 48)
    # A NUL was reported as a bare "Invalid argument".
    with pytest.raises(ValueError, match="^argument 'path': embedded null character$"):
        m.PyVideoWriter(str(tmp_path / "x.mp4\0.txt"), 64, 48)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("name", ["clip.mp4", "./-clip.mp4", "sub/clip.mp4", "link.mp4"])
def test_a_relative_path_names_the_file_in_the_folder_of_the_construction(tmp_path, monkeypatch, name):
    # The recording is written beside its name and moved onto it at finish(): with a relative
    # path both ends were taken in the working folder of that moment, so a program that changed
    # folder while recording lost the recording (a hidden ".part" file left behind) to "No such
    # file or directory", or had it land in the other folder.
    first, later = tmp_path / "first", tmp_path / "later"
    for folder in (first, later):
        (folder / "sub").mkdir(parents=True)
        (folder / "kept.mp4").write_bytes(b"")
        os.symlink("kept.mp4", folder / "link.mp4")
    monkeypatch.chdir(first)
    w = m.PyVideoWriter(name, 16, 16)
    w.write_frame(bytes(16 * 16 * 3), 16, 16, 3)
    monkeypatch.chdir(later)
    assert w.finish() == (1, 16, 16)
    target = first / ("kept.mp4" if name == "link.mp4" else name)
    assert target.read_bytes()[4:8] == b"ftyp"
    assert sorted(str(p.relative_to(first)) for p in first.rglob("*")) == sorted(
        {"sub", "kept.mp4", "link.mp4", str(target.relative_to(first))})
    assert sorted(str(p.relative_to(later)) for p in later.rglob("*")) == ["kept.mp4", "link.mp4", "sub"]
    assert (later / "kept.mp4").read_bytes() == b""


def test_no_writer_without_the_constructor():
    """A bare __new__ would give a writer without its frame pool, whose
    write_frame crashed the process."""
    with pytest.raises(TypeError, match="^PyVideoWriter objects are created by calling "):
        m.PyVideoWriter.__new__(m.PyVideoWriter)


def test_finish_twice_and_write_after_finish(tmp_path):
    w = m.PyVideoWriter(str(tmp_path / "a.mp4"), 64, 48)
    w.write_frame(bytearray(64 * 48 * 3), 64, 48, 3)  # a bytearray of the right length
    assert w.finish() == (1, 64, 48)
    for call in (w.finish, lambda: w.write_frame(bytes(64 * 48 * 3), 64, 48, 3)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == "video writer already finished"


def test_encoder_error_is_latched_and_raised_at_finish(tmp_path):
    w = m.PyVideoWriter(str(tmp_path / "b.mp4"), 64, 48)
    w.write_frame(frame(10, w=64, h=48), 64, 48, 3)
    # Accepted here; refused on the encoder thread.
    w.write_frame(frame(10, w=32, h=48), 32, 48, 3)
    w.write_frame(frame(10, w=64, h=48), 64, 48, 3)
    w.write_frame(frame(10, channels=2, w=64, h=48), 64, 48, 2)
    with pytest.raises(RuntimeError) as e:
        w.finish()
    assert str(e.value) == "frame size changed mid-recording: expected 64x48, got 32x48"
    # Nothing under the target name, and no temporary file.
    assert os.listdir(tmp_path) == []


def test_empty_recording(tmp_path):
    w = m.PyVideoWriter(str(tmp_path / "c.mp4"), 64, 48)
    with pytest.raises(RuntimeError, match="^no frames were recorded$"):
        w.finish()
    assert os.listdir(tmp_path) == []


def test_buffer_formats(tmp_path):
    w = m.PyVideoWriter(str(tmp_path / "d.mp4"), 16, 16)
    with pytest.raises(
        BufferError, match="^buffer contents are not compatible with unsigned bytes$"
    ):
        w.write_frame(np.zeros((16, 16, 3), np.float32), 16, 16, 3)
    with pytest.raises(BufferError):
        w.write_frame(np.zeros((16, 16, 3), np.int8), 16, 16, 3)
    with pytest.raises(TypeError, match="buf"):
        w.write_frame([0] * 768, 16, 16, 3)
    w.write_frame(memoryview(bytes(768)), 16, 16, 3)
    assert w.finish() == (1, 16, 16)


def test_sizes_below_the_encoder_minimum(tmp_path):
    with pytest.raises(RuntimeError, match=r"^rav1e context: InvalidWidth\(8\)$"):
        m.PyVideoWriter(str(tmp_path / "s.mp4"), 8, 16)
    with pytest.raises(RuntimeError, match=r"^rav1e context: InvalidHeight\(14\)$"):
        m.PyVideoWriter(str(tmp_path / "s.mp4"), 16, 15)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "kwargs,exc,name",
    [
        ({"width": -1}, OverflowError, "width"),
        ({"width": 2**32}, OverflowError, "width"),
        ({"height": "48"}, TypeError, "height"),
        ({"fps": 1.5}, TypeError, "fps"),
        ({"quality": 256}, OverflowError, "quality"),
        ({"path": 7}, TypeError, "path"),
    ],
)
def test_argument_errors_name_the_argument(tmp_path, kwargs, exc, name):
    args = {
        "path": str(tmp_path / "e.mp4"),
        "width": 64,
        "height": 48,
        "fps": 30,
        "quality": 60,
    }
    args.update(kwargs)
    with pytest.raises(exc, match=f"'{name}'"):
        m.PyVideoWriter(**args)
    assert os.listdir(tmp_path) == []


def decode_all(path):
    with av.open(str(path)) as container:
        return [f.to_ndarray(format="yuv420p") for f in container.decode(video=0)]


def test_channels_and_strided_buffers(tmp_path):
    """Grey and RGBA frames convert like RGB; a non-contiguous array is read in row order."""
    w, h = 64, 48
    path = tmp_path / "f.mp4"
    rec = m.PyVideoWriter(str(path), w, h, 10, 100)
    rec.write_frame(np.full((h, w, 1), 255, np.uint8), w, h, 1)
    rgba = np.zeros((h, w, 4), np.uint8)
    rgba[..., 3] = 255  # alpha is dropped: black
    rec.write_frame(rgba, w, h, 4)
    # Left half white, right half black, handed over as a transposed view.
    wh = np.zeros((w, h, 3), np.uint8)
    wh[: w // 2] = 255
    rec.write_frame(wh.transpose(1, 0, 2), w, h, 3)
    assert rec.finish() == (3, w, h)

    grey, black, halves = decode_all(path)
    assert abs(grey[:h].mean() - 235) <= 2
    assert abs(black[:h].mean() - 16) <= 2
    assert abs(halves[:h, : w // 2 - 4].mean() - 235) <= 3
    assert abs(halves[:h, w // 2 + 4 :].mean() - 16) <= 3


def test_write_frame_releases_the_interpreter_lock(tmp_path):
    """Frames written from several threads are all recorded, and the
    interpreter keeps running other threads while they queue."""
    w, h = 320, 240
    rec = m.PyVideoWriter(str(tmp_path / "g.mp4"), w, h)
    img = frame(90, w=w, h=h)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    def producer():
        for _ in range(10):
            rec.write_frame(img, w, h, 3)

    t = threading.Thread(target=ticker)
    t.start()
    producers = [threading.Thread(target=producer) for _ in range(3)]
    for p in producers:
        p.start()
    for p in producers:
        p.join(60)
    stop.set()
    t.join(10)
    assert rec.finish() == (30, w, h)
    assert ticks


DROPPED = """
import sys
import numpy as np
import tovrel._tovrel as m

path, how = sys.argv[1], sys.argv[2]
img = np.full((48, 64, 3), 128, np.uint8)
w = m.PyVideoWriter(path, 64, 48)
for _ in range(8):
    w.write_frame(img, 64, 48, 3)
if how == "finished":
    print(w.finish(), flush=True)
elif how == "forked":  # a child that exits normally leaves the recording alone
    import os
    child = os.fork()
    if child == 0:
        sys.exit(0)
    os.waitpid(child, 0)
    print(w.finish(), flush=True)
elif how == "forked-writing":  # a child cannot record through its parent's writer
    import os
    child = os.fork()
    if child == 0:
        for call in [lambda: w.write_frame(img, 64, 48, 3)] * 5 + [w.finish] * 2:
            try:
                call()
            except RuntimeError as err:
                print("refused", str(err).replace(str(os.getppid()), "PARENT").replace(str(os.getpid()), "CHILD"),
                      flush=True)
        sys.exit(0)
    os.waitpid(child, 0)
    print(w.finish(), flush=True)
elif how == "del":
    del w
elif how == "cycle":  # left for the collector at exit
    holder = [w]
    holder.append(holder)
    del w
elif how == "interrupted":  # Ctrl-C while recording
    print("recording", flush=True)
    while True:
        w.write_frame(img, 64, 48, 3)
elif how in ("thread-writing", "thread-holding"):  # another thread's writer at exit
    import threading
    started = threading.Event()

    def record():
        mine = m.PyVideoWriter(path.replace("clip", "other"), 64, 48)
        mine.write_frame(img, 64, 48, 3)
        started.set()
        while how == "thread-writing":
            mine.write_frame(img, 64, 48, 3)
        threading.Event().wait()

    threading.Thread(target=record, daemon=True).start()
    started.wait()
# "exit": still referenced when the interpreter exits
"""


@pytest.mark.parametrize(
    "how",
    ["del", "exit", "cycle", "interrupted", "finished", "forked", "forked-writing", "thread-writing",
     "thread-holding"])
def test_a_writer_dropped_unfinished_leaves_no_file(tmp_path, how):
    """A writer given up without finish() (deleted, left to the interpreter's
    exit, held by a daemon thread, written to by one when the exit stops it,
    or ended by Ctrl-C) removes its temporary file, even when the process ends
    right after; a finished one is moved onto its name, a child forked from
    the recording process and exiting normally leaving it alone. Such a child
    that writes to the writer or finishes it is refused, naming the process
    the writer belongs to: it has no encoder thread, and waited for ever once
    the frame queue was full."""
    out = tmp_path / "out"
    out.mkdir()
    proc = subprocess.Popen(
        [sys.executable, "-c", DROPPED, str(out / "clip.mp4"), how],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if how == "interrupted":
            assert proc.stdout.readline().strip() == "recording"
            proc.send_signal(signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if how == "interrupted":
        assert proc.returncode == -signal.SIGINT and "KeyboardInterrupt" in stderr, stderr
    else:
        assert proc.returncode == 0, stderr
    if how == "forked-writing":
        refused = ("refused video writer belongs to process PARENT (this is process CHILD, forked from it): its "
                   "encoder thread runs there")
        assert stdout.splitlines() == [refused] * 7 + ["(8, 64, 48)"], stderr
        assert os.listdir(out) == ["clip.mp4"]
    elif how in ("finished", "forked"):
        assert stdout.strip() == "(8, 64, 48)", stderr
        assert os.listdir(out) == ["clip.mp4"]
    else:
        assert os.listdir(out) == []
