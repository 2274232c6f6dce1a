"""PyVideoWriter against the independent model in recorder_reference: whole files compared
byte for byte with the layout the model builds from the file's own samples, key frames read
from the AV1 stream itself, pictures decoded with PyAV and compared with the model's colour
conversion (exactly where the encoder is lossless), and the file read by ffprobe."""

import json
import os
import shutil
import stat
import subprocess
import sys
import threading

import numpy as np
import pytest

import recorder_reference as ref
import tovrel._tovrel as m
from other_user import as_user_without_rights

av = pytest.importorskip("av")


def record(path, width, height, frames, *, channels=3, fps=30, quality=60):
    """Records `frames` (a list of HWC arrays) and returns what finish() gave."""
    w = m.PyVideoWriter(str(path), width, height, fps, quality)
    for f in frames:
        w.write_frame(f, width, height, channels)
    return w.finish()


def decode(path):
    """[(pts, Y, U, V)] of every decoded frame, and the stream's time base."""
    out = []
    with av.open(str(path)) as container:
        stream = container.streams.video[0]
        time_base = stream.time_base
        for frame in container.decode(stream):
            assert frame.format.name == "yuv420p"
            planes = []
            for p in frame.planes:
                a = np.frombuffer(bytes(p), np.uint8).reshape(p.height, p.line_size)
                planes.append(a[:, : p.width])
            out.append((frame.pts, *planes))
    return out, time_base


def i420_of(frame, channels):
    h, w = frame.shape[:2]
    return ref.rgb_to_i420(ref.rgb_from_hwc(frame.tobytes(), w, h, channels))


def mean_error(a, b):
    return float(np.abs(a.astype(np.int64) - b.astype(np.int64)).mean())


def assert_close(decoded, expected):
    """At quantizer 0 the encoder is all but lossless: at most 3 off anywhere and a fraction of
    a level on average, so a systematic error of one level in the conversion shows."""
    diff = np.abs(decoded.astype(np.int64) - expected.astype(np.int64))
    assert diff.max() <= 3 and diff.mean() < 0.4, (int(diff.max()), float(diff.mean()))


def best_shift(decoded, expected, reach=2):
    """The (dx, dy) within `reach` at which `decoded` matches `expected` best."""
    h, w = expected.shape
    scores = {}
    for dy in range(-reach, reach + 1):
        for dx in range(-reach, reach + 1):
            d = decoded[reach + dy : h - reach + dy, reach + dx : w - reach + dx]
            e = expected[reach : h - reach, reach : w - reach]
            scores[(dx, dy)] = mean_error(d, e)
    return min(scores, key=scores.get)


# width, height, channels, fps, quality, frames
CASES = [
    (641, 481, 3, 30, 60, 6),  # odd: the last column and row are dropped
    (64, 48, 1, 0, 100, 4),  # grey; frame rate 0 is recorded as 1
    (33, 17, 4, 25, 100, 3),  # RGBA, odd, close to the encoder's minimum
    (96, 64, 3, 60, 0, 5),  # the lowest quality
    (32, 32, 3, 7, 90, 160),  # past the longest key-frame interval (150)
]


@pytest.mark.parametrize("width,height,channels,fps,quality,n", CASES)
def test_recording_matches_the_reference(tmp_path, width, height, channels, fps, quality, n):
    path = tmp_path / "clip.mp4"
    frames = [ref.picture(i, width, height, channels) for i in range(n)]
    ew, eh = ref.even(width), ref.even(height)
    assert record(path, width, height, frames, channels=channels, fps=fps, quality=quality) == (
        n,
        ew,
        eh,
    )
    data = path.read_bytes()

    # The file, byte for byte, as the model lays it out around the file's own samples.
    parsed = ref.parse_file(data)
    assert len(parsed.samples) == n
    assert data == ref.expected_file(parsed.samples, ew, eh, fps)
    # Every sample is one temporal unit: a temporal delimiter first, OBUs that fill it exactly,
    # and a sequence header in every key frame.
    for s in parsed.samples:
        units = ref.obus(s)
        assert units[0][0] == ref.OBU_TEMPORAL_DELIMITER
        if ref.sample_is_key(s):
            assert ref.OBU_SEQUENCE_HEADER in [k for k, _ in units]
    assert parsed.keys[0] == 1
    if n > 150:
        assert len(parsed.keys) >= 2 and all(b - a <= 150 for a, b in zip(parsed.keys, parsed.keys[1:]))

    # Decoded: one picture per frame, in order, one tick of 1/fps apart, at the even size, and
    # each the model's conversion of its own frame, neither shifted nor cropped elsewhere.
    decoded, time_base = decode(path)
    assert time_base == __import__("fractions").Fraction(1, max(fps, 1))
    assert [d[0] for d in decoded] == list(range(n))
    expected = [i420_of(f, channels) for f in frames]
    near_lossless = quality >= 100
    for i, (_, y, u, v) in enumerate(decoded):
        ey, eu, ev = expected[i]
        assert y.shape == (eh, ew) and u.shape == (eh // 2, ew // 2) == v.shape
        if near_lossless:
            assert_close(y, ey), i
            assert_close(u, eu), i
            assert_close(v, ev), i
            continue
        tolerance = 4.0 if quality >= 60 else 12.0
        assert mean_error(y, ey) < tolerance, i
        assert mean_error(u, eu) < tolerance and mean_error(v, ev) < tolerance, i
        errors = [mean_error(y, e[0]) for e in expected]
        assert int(np.argmin(errors)) == i, (i, errors)
        if min(ew, eh) >= 64 and quality >= 60:  # the coarsest quantizers blur edges away
            assert best_shift(y, ey) == (0, 0), i


@pytest.mark.skipif(shutil.which("ffprobe") is None, reason="ffprobe is not installed")
def test_ffprobe_reads_size_rate_and_duration(tmp_path):
    path = tmp_path / "clip.mp4"
    frames = [ref.picture(i, 161, 91) for i in range(12)]
    assert record(path, 161, 91, frames, fps=24) == (12, 160, 90)
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-count_packets", "-show_streams", "-show_format", "-of", "json", str(path)],
        capture_output=True,
        text=True,
        check=True,
        timeout=60,
    )
    info = json.loads(probe.stdout)
    (stream,) = info["streams"]
    assert stream["codec_name"] == "av1"
    assert (stream["width"], stream["height"]) == (160, 90)
    assert stream["r_frame_rate"] == "24/1" and stream["time_base"] == "1/24"
    assert int(stream["nb_frames"]) == 12 == int(stream["nb_read_packets"])
    assert float(stream["duration"]) == pytest.approx(0.5)
    assert stream["color_range"] == "tv"


def test_quality_maps_to_the_quantizer(tmp_path):
    """Qualities with the same quantizer give the same file; 0 and 1 both give 252, 100 and
    anything above give 0, and 60 differs from 1."""
    assert [ref.quantizer(q) for q in (0, 1, 60, 100, 200)] == [252, 252, 102, 0, 0]
    frames = [ref.picture(i, 64, 48) for i in range(3)]
    files = {}
    for q in (0, 1, 60, 100, 200, 255):
        record(tmp_path / f"{q}.mp4", 64, 48, frames, quality=q)
        files[q] = (tmp_path / f"{q}.mp4").read_bytes()
    assert files[0] == files[1]
    assert files[100] == files[200] == files[255]
    assert files[60] != files[1] and files[60] != files[100]


# ---- refusals


@pytest.mark.parametrize(
    "width,height",
    [(0, 0), (1, 1), (2, 1), (1, 600), (65536, 10), (10, 65536), (2**32 - 1, 2), (1, 65536)],
)
def test_refused_sizes(tmp_path, width, height):
    with pytest.raises(RuntimeError) as e:
        m.PyVideoWriter(str(tmp_path / "x.mp4"), width, height)
    assert str(e.value) == ref.create_error(width, height)
    assert os.listdir(tmp_path) == []


# (width, height, channels, bytes given) of the second frame of a 64 x 48 recording
BAD_FRAMES = [
    (32, 48, 3, 32 * 48 * 3),
    (64, 49, 3, 64 * 49 * 3),
    (48, 64, 3, 64 * 48 * 3),  # the same bytes, transposed size
    (64, 48, 0, 64 * 48 * 3),
    (64, 48, 2, 64 * 48 * 3),
    (64, 48, 5, 64 * 48 * 5),
    (64, 48, 3, 64 * 48 * 3 - 1),
    (64, 48, 4, 64 * 48 * 3),
    (64, 48, 2**32 - 1, 64 * 48 * 3),
]


@pytest.mark.parametrize("width,height,channels,nbytes", BAD_FRAMES)
def test_a_bad_frame_is_reported_by_finish(tmp_path, width, height, channels, nbytes):
    text = ref.push_error((64, 48), width, height, channels, nbytes)
    assert text is not None
    w = m.PyVideoWriter(str(tmp_path / "x.mp4"), 64, 48)
    w.write_frame(ref.picture(0, 64, 48), 64, 48, 3)
    w.write_frame(bytes(nbytes), width, height, channels)  # accepted: refused on the encoder
    for i in range(5):  # frames after the bad one are still taken, and dropped
        w.write_frame(ref.picture(i, 64, 48), 64, 48, 3)
    with pytest.raises(RuntimeError) as e:
        w.finish()
    assert str(e.value) == text
    for call in (w.finish, lambda: w.write_frame(bytes(64 * 48 * 3), 64, 48, 3)):
        with pytest.raises(RuntimeError, match=f"^{ref.ALREADY_FINISHED}$"):
            call()
    assert os.listdir(tmp_path) == []


def test_bytes_beyond_the_frame_are_ignored(tmp_path):
    path = tmp_path / "x.mp4"
    pic = ref.picture(3, 34, 20)
    record(path, 34, 20, [pic.tobytes() + b"\xff" * 1000], quality=100)
    ((_, y, u, v),) = decode(path)[0]
    for got, want in zip((y, u, v), i420_of(pic, 3)):
        assert_close(got, want)


def test_arguments_convert_before_the_buffer_is_looked_at(tmp_path):
    """As with any call, each argument converts in order (naming itself) before the buffer's
    contents are checked."""
    w = m.PyVideoWriter(str(tmp_path / "x.mp4"), 16, 16)
    floats = np.zeros((16, 16, 3), np.float32)
    for args, exc, text in [
        (("text", 16, 16, 3), TypeError, "'buf'"),
        ((floats, -1, 16, 3), OverflowError, "'width'"),
        ((floats, 16, "16", 3), TypeError, "'height'"),
        ((floats, 16, 16, 2**32), OverflowError, "'channels'"),
        ((floats, 16, 16, 3), BufferError, "^buffer contents are not compatible with unsigned bytes$"),
    ]:
        with pytest.raises(exc, match=text):
            w.write_frame(*args)
    with pytest.raises(RuntimeError, match=f"^{ref.NO_FRAMES}$"):
        w.finish()


def test_frames_changed_after_write_frame_are_recorded_as_written(tmp_path):
    """write_frame copies: changing or freeing the caller's array afterwards changes nothing."""
    path = tmp_path / "x.mp4"
    w = m.PyVideoWriter(str(path), 48, 32, 30, 100)
    buf = np.empty((32, 48, 3), np.uint8)
    originals = []
    for i in range(8):
        buf[...] = ref.picture(i, 48, 32)
        originals.append(buf.copy())
        w.write_frame(buf, 48, 32, 3)
        buf[...] = 0  # the next step's frame lands in the same array
    ba = bytearray(ref.picture(8, 48, 32).tobytes())
    originals.append(ref.picture(8, 48, 32))
    w.write_frame(ba, 48, 32, 3)
    ba[:] = bytes(len(ba))
    del ba
    assert w.finish() == (9, 48, 32)
    decoded, _ = decode(path)
    for i, (_, y, _, _) in enumerate(decoded):
        assert_close(y, i420_of(originals[i], 3)[0])


# ---- paths


def test_paths(tmp_path):
    frames = [ref.picture(0, 32, 32)]
    # A directory: refused at once with the system's words.
    (tmp_path / "dir.mp4").mkdir()
    with pytest.raises(RuntimeError, match="Is a directory"):
        m.PyVideoWriter(str(tmp_path / "dir.mp4"), 32, 32)
    with pytest.raises(RuntimeError, match="Is a directory"):
        m.PyVideoWriter(str(tmp_path) + "/", 32, 32)
    # A missing folder.
    with pytest.raises(RuntimeError, match="No such file or directory"):
        m.PyVideoWriter(str(tmp_path / "none" / "x.mp4"), 32, 32)
    # A file in the way of the folder.
    (tmp_path / "plain").write_bytes(b"x")
    with pytest.raises(RuntimeError, match="Not a directory"):
        m.PyVideoWriter(str(tmp_path / "plain" / "x.mp4"), 32, 32)
    # An existing file is replaced by the recording.
    old = tmp_path / "old.mp4"
    old.write_bytes(b"previous contents" * 1000)
    assert record(old, 32, 32, frames) == (1, 32, 32)
    assert ref.parse_file(old.read_bytes()).sizes
    assert sorted(os.listdir(tmp_path)) == ["dir.mp4", "old.mp4", "plain"]


def test_a_name_too_long_is_refused_at_creation(tmp_path):
    """A name the file system cannot hold fails when the writer is made, as opening it would,
    not at finish() after the whole episode was encoded."""
    for name in ("n" * 252 + ".mp4", "n" * 400 + ".mp4"):
        with pytest.raises(RuntimeError, match="^File name too long$"):
            m.PyVideoWriter(str(tmp_path / name), 32, 32)
    deep = tmp_path.joinpath(*["d" * 200] * 21)  # the path beyond the system's limit
    with pytest.raises(RuntimeError, match="^File name too long$"):
        m.PyVideoWriter(str(deep / "x.mp4"), 32, 32)
    assert os.listdir(tmp_path) == []
    name = "n" * 251 + ".mp4"  # the longest name
    assert record(tmp_path / name, 32, 32, [ref.picture(0, 32, 32)]) == (1, 32, 32)
    assert os.listdir(tmp_path) == [name]


def test_a_symlink_is_written_through(tmp_path):
    """A path that is a symbolic link records into the file it names, which is created when
    missing; the link stays a link."""
    frames = [ref.picture(i, 32, 32) for i in range(2)]
    store = tmp_path / "store"
    store.mkdir()
    (store / "real.mp4").write_bytes(b"previous contents")
    links = tmp_path / "links"
    links.mkdir()
    (links / "existing.mp4").symlink_to("../store/real.mp4")
    (links / "dangling.mp4").symlink_to(store / "new.mp4")
    (links / "chain.mp4").symlink_to("existing.mp4")
    (links / "folder").symlink_to(store)
    for link, real in [("existing.mp4", "real.mp4"), ("dangling.mp4", "new.mp4"), ("chain.mp4", "real.mp4")]:
        assert record(links / link, 32, 32, frames) == (2, 32, 32)
        assert (links / link).is_symlink()
        assert len(ref.parse_file((store / real).read_bytes()).samples) == 2, link
        assert sorted(os.listdir(links)) == ["chain.mp4", "dangling.mp4", "existing.mp4", "folder"]
    assert sorted(os.listdir(store)) == ["new.mp4", "real.mp4"]
    with pytest.raises(RuntimeError, match="Is a directory"):
        m.PyVideoWriter(str(links / "folder"), 32, 32)
    (links / "loop.mp4").symlink_to("loop.mp4")
    with pytest.raises(RuntimeError, match="Too many levels of symbolic links"):
        m.PyVideoWriter(str(links / "loop.mp4"), 32, 32)


@pytest.mark.skipif(os.geteuid() != 0, reason="making a device node needs root")
def test_a_device_target_is_written_not_replaced(tmp_path):
    """A path naming a device (a null device made here, standing in for /dev/null) is written
    to as it is; the recording used to be renamed onto it, replacing the device node with a
    plain file."""
    null = tmp_path / "null"
    os.mknod(null, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    link = tmp_path / "link.mp4"
    link.symlink_to(null)
    for target in (null, link):
        assert record(target, 32, 32, [ref.picture(0, 32, 32)]) == (1, 32, 32)
        assert stat.S_ISCHR(os.stat(null).st_mode)
    assert sorted(os.listdir(tmp_path)) == ["link.mp4", "null"]


def test_a_pipe_target_is_not_replaced(tmp_path):
    """A named pipe without a reader is refused at once (opening it does not hang); with a
    reader, the file's start goes down the pipe and finish() fails where the media size must be
    patched in; the pipe stays a pipe either way."""
    fifo = tmp_path / "pipe.mp4"
    os.mkfifo(fifo)
    with pytest.raises(RuntimeError, match="^No such device or address$"):
        m.PyVideoWriter(str(fifo), 32, 32)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()))
    reader.start()
    try:
        for _ in range(500):  # the reader has opened its end once a writer can open without waiting
            try:
                w = m.PyVideoWriter(str(fifo), 32, 32)
                break
            except RuntimeError:
                threading.Event().wait(0.01)
        w.write_frame(ref.picture(0, 32, 32), 32, 32, 3)
        with pytest.raises(RuntimeError, match="^Illegal seek$"):
            w.finish()
    finally:
        reader.join(30)
    assert got[0].startswith(ref.FTYP)
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    assert os.listdir(tmp_path) == ["pipe.mp4"]


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes anywhere")
def test_unwritable_folder(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o500)
    try:
        with pytest.raises(RuntimeError, match="Permission denied"):
            m.PyVideoWriter(str(locked / "x.mp4"), 32, 32)
    finally:
        locked.chmod(0o700)
    assert os.listdir(locked) == []


RECORD_ONE = """
import sys, numpy as np, tovrel._tovrel as m
try:
    w = m.PyVideoWriter(sys.argv[1], 32, 32)
    w.write_frame(np.zeros((32, 32, 3), np.uint8), 32, 32, 3)
    w.finish()
    print("recorded")
except RuntimeError as e:
    print(e)
"""


@pytest.mark.parametrize("folder_mode", [0o777, 0o555], ids=["writable folder", "unwritable folder"])
def test_a_file_the_user_may_not_write_is_refused_and_kept(tmp_path, folder_mode):
    """A write-protected file (here another user's when the tests run as root) is refused at
    creation with the system's words, as opening it for writing would be, also in a folder the
    user may write: the rename that ends a recording needs only the folder, and used to replace
    the file."""
    folder = tmp_path / "f"
    folder.mkdir()
    target = folder / "x.mp4"
    target.write_bytes(b"old")
    target.chmod(0o444)
    folder.chmod(folder_mode)
    try:
        out = subprocess.run([*as_user_without_rights(), sys.executable, "-c", RECORD_ONE, str(target)],
                             capture_output=True, text=True, timeout=60, env={**os.environ, "TOVREL_LOG": "error"})
    finally:
        folder.chmod(0o700)
    assert (out.returncode, out.stdout) == (0, "Permission denied\n"), out.stderr
    assert os.listdir(folder) == ["x.mp4"]
    assert target.read_bytes() == b"old"


# ---- many writers at once


def test_many_writers_side_by_side(tmp_path):
    """Twenty recordings interleaved frame by frame from four threads all come out whole and
    each holds its own pictures."""
    count, n = 20, 4
    writers = [m.PyVideoWriter(str(tmp_path / f"{i}.mp4"), 32 + 2 * i, 32, 10, 100) for i in range(count)]

    def feed(part):
        for k in range(n):
            for i in range(part, count, 4):
                w = 32 + 2 * i
                writers[i].write_frame(ref.picture(k + i, w, 32), w, 32, 3)

    threads = [threading.Thread(target=feed, args=(p,)) for p in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    results = [w.finish() for w in writers]
    assert results == [(n, 32 + 2 * i, 32) for i in range(count)]
    for i in range(count):
        decoded, _ = decode(tmp_path / f"{i}.mp4")
        for k, (_, y, _, _) in enumerate(decoded):
            assert_close(y, i420_of(ref.picture(k + i, 32 + 2 * i, 32), 3)[0])


FULL_DISK = """
import sys
import recorder_reference as ref
import tovrel._tovrel as m
from other_user import as_user_without_rights
w = m.PyVideoWriter(sys.argv[1], 320, 240, 30, 100)
for i in range(40):
    w.write_frame(ref.picture(i, 320, 240), 320, 240, 3)
try:
    w.finish()
except RuntimeError as e:
    print(e)
"""


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None, reason="needs a private mount namespace")
def test_a_full_disk_fails_finish_and_keeps_the_old_file(tmp_path):
    """On a 64 KiB file system the recording fails with the system's words at finish, and the
    file that was there before stays as it was."""
    mnt = tmp_path / "small"
    mnt.mkdir()
    script = (
        f"mount -t tmpfs -o size=64k tmpfs {mnt} && printf old > {mnt}/x.mp4 && "
        f"{sys.executable} -c '{FULL_DISK}' {mnt}/x.mp4 && ls -a {mnt} && cat {mnt}/x.mp4"
    )
    proc = subprocess.run(
        ["unshare", "-m", "sh", "-c", script],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=os.path.dirname(__file__),
    )
    if proc.returncode != 0 and "mount" in proc.stderr:
        pytest.skip(f"no private tmpfs here: {proc.stderr.strip()}")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["No", "space", "left", "on", "device", ".", "..", "x.mp4", "old"]


HUGE = """
import resource, sys
import tovrel._tovrel as m
resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[2]), int(sys.argv[2])))
try:
    w = m.PyVideoWriter(sys.argv[1], 65535, 65535)
except (RuntimeError, MemoryError) as e:
    print(type(e).__name__, e)
else:
    print("made")
"""


@pytest.mark.no_sanitizer("planes past RLIMIT_AS: the runtime's allocator ends the process when it cannot map")
def test_the_largest_size_without_the_memory_for_it(tmp_path):
    """A writer whose planes or encoder do not fit in memory is a Python error, not a crash."""
    proc = subprocess.run(
        [sys.executable, "-c", HUGE, str(tmp_path / "x.mp4"), str(2 * 1024**3)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split(" ", 1)[0] in ("RuntimeError", "MemoryError"), proc.stdout
    assert os.listdir(tmp_path) == []
