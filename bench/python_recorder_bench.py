"""The AV1 recorder (PyVideoWriter) at 640x480 RGB, quality 60.

Run with the project's virtual environment:  python bench/python_recorder_bench.py

Prints, from one run:
- encoding throughput: frames per second from the first write_frame to the
  end of finish (target >= 30: a 30 fps episode records in real time);
- write_frame latency while the encoder keeps up (frames paced slower than
  the encoder), as a ratio to a memcpy of the frame (numpy.copyto into a
  preallocated array) measured in the same run (target <= 3x). Between two
  paced frames the encoder runs on every core, so the frame is no longer in
  the caches: the baseline is a memcpy of another frame taken in the same
  loop, in alternating order with the write; a memcpy repeated on a hot
  frame is printed beside it;
- write_frame latency while the queue is full (back-to-back writes), where
  the producer waits for the encoder.
"""

import statistics
import sys
import tempfile
import time
import timeit
from pathlib import Path

import numpy as np

import tovrel._tovrel as m

W, H = 640, 480
QUALITY = 60
FPS = 30
THROUGHPUT_FRAMES = 150
PACED_FRAMES = 60


def scene(n):
    """n frames of a textured background with a moving square."""
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:H, 0:W]
    base = np.stack(
        [(x * 255 // W), (y * 255 // H), ((x + y) * 255 // (W + H))], axis=-1
    ).astype(np.int16)
    base += rng.integers(-12, 12, base.shape, dtype=np.int16)
    frames = []
    for i in range(n):
        f = np.clip(base, 0, 255).astype(np.uint8)
        cx, cy = (37 * i) % (W - 80), (23 * i) % (H - 80)
        f[cy : cy + 80, cx : cx + 80] = (250, 40, 40)
        frames.append(f)
    return frames


def memcpy_time(frame):
    dst = np.empty_like(frame)
    runs = timeit.repeat(lambda: np.copyto(dst, frame), number=200, repeat=15)
    return statistics.median(sorted(runs)[:5]) / 200


def main():
    frames = scene(30)
    base = memcpy_time(frames[0])
    with tempfile.TemporaryDirectory() as tmp:
        # Throughput: back-to-back writes, then finish.
        w = m.PyVideoWriter(str(Path(tmp) / "throughput.mp4"), W, H, FPS, QUALITY)
        full_lat = []
        t0 = time.perf_counter()
        for i in range(THROUGHPUT_FRAMES):
            s = time.perf_counter()
            w.write_frame(frames[i % len(frames)], W, H, 3)
            full_lat.append(time.perf_counter() - s)
        count, _, _ = w.finish()
        elapsed = time.perf_counter() - t0
        fps = count / elapsed

        # Paced writes: one frame every 2 encoder frame times, so the queue is empty.
        interval = 2.0 / fps
        w = m.PyVideoWriter(str(Path(tmp) / "paced.mp4"), W, H, FPS, QUALITY)
        paced_lat = []
        paced_copy = []
        dsts = [np.empty_like(frames[0]) for _ in range(5)]
        next_at = time.perf_counter()
        for i in range(PACED_FRAMES):
            next_at += interval

            def write(i=i):
                s = time.perf_counter()
                w.write_frame(frames[i % len(frames)], W, H, 3)
                paced_lat.append(time.perf_counter() - s)

            def copy(i=i):
                s = time.perf_counter()
                np.copyto(dsts[i % len(dsts)], frames[(i + 11) % len(frames)])
                paced_copy.append(time.perf_counter() - s)

            for step in (write, copy) if i % 2 else (copy, write):
                step()
            pause = next_at - time.perf_counter()
            if pause > 0:
                time.sleep(pause)
        w.finish()

    paced = statistics.median(paced_lat)
    cold = statistics.median(paced_copy)
    full = statistics.median(full_lat[10:])  # once the queue has filled
    print(f"frame {W}x{H} RGB, quality {QUALITY}")
    print(f"encoding throughput          {fps:8.1f} fps  (target >= 30)")
    print(f"memcpy of the frame, paced   {cold * 1e6:8.1f} us")
    print(f"memcpy of the frame, hot     {base * 1e6:8.1f} us")
    print(
        f"write_frame, keeping up      {paced * 1e6:8.1f} us  {paced / cold:6.2f}x paced memcpy (target <= 3x),"
        f" {paced / base:.2f}x hot memcpy"
    )
    print(
        f"write_frame, queue full      {full * 1e6:8.1f} us  {full / cold:6.2f}x paced memcpy"
        f" (the producer waits for the encoder)"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
