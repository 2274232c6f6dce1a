"""The live viewer's cost to an evaluation loop.

Run with the project's virtual environment:  python bench/python_viewer_bench.py

1. Throttle: 640x480 RGB frames fed at 1,000 frames/s to a viewer at fps 30
   with its HTTP page (JPEG q75). Prints the frames accepted per second and
   the cost of a dropped frame, as a ratio to an empty method call of the same
   object (`should_quit`) measured in the same run. Target: about a
   microsecond per dropped frame.
2. Encoding: the encode time of one 640x480 frame as JPEG q75 and as PNG
   (a viewer feed with the page, less a feed without any backend, which only
   converts), beside OpenCV's cv2.imencode on the same frame when OpenCV is
   installed (pip install opencv-python-headless). Target: at most 1.5x.
"""
import socket
import statistics
import sys
import time

import numpy as np

import tovrel._tovrel as m

W, H = 640, 480
FAST = 1_000_000  # fps at which every frame is accepted


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def page_viewer(**kwargs):
    for _ in range(5):
        v = m.PyViewer(terminal=False, http_port=free_port(), **kwargs)
        if not v.warnings():
            return v
        v.close()
    raise SystemExit("no free port")


def test_frame():
    """A rendered-looking frame: gradients, flat shapes and a little noise."""
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:H, 0:W]
    f = np.empty((H, W, 3), np.uint8)
    f[..., 0] = (x * 255 // W).astype(np.uint8)
    f[..., 1] = (y * 255 // H).astype(np.uint8)
    f[..., 2] = 96
    f[120:300, 200:420] = (200, 40, 40)
    f[330:460, 40:160] = (30, 160, 60)
    f[((x - 500) ** 2 + (y - 150) ** 2) < 60**2] = (240, 220, 30)
    noise = rng.integers(-6, 7, f.shape)
    return np.clip(f.astype(np.int16) + noise, 0, 255).astype(np.uint8)


def median_time(fn, number=1, repeat=31):
    for _ in range(5):  # warm up: first allocations, caches, clock speed
        fn()
    runs = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        runs.append((time.perf_counter() - t0) / number)
    return statistics.median(sorted(runs)[: max(repeat // 3, 1)])  # the quieter runs


def throttle(frame):
    """Feeds at 1 kHz; each slot also times an empty call as the baseline."""
    v = page_viewer(fps=30)
    duration, period = 3.0, 1e-3
    dropped, empty, accepted = [], [], 0
    start = time.perf_counter()
    i = 0
    while True:
        slot = start + i * period
        now = time.perf_counter()
        if now - start >= duration:
            break
        if slot > now:
            if slot - now > 3e-4:
                time.sleep(slot - now - 2e-4)
            while time.perf_counter() < slot:
                pass
        wanted = v.wants_frame()
        t0 = time.perf_counter()
        v.should_quit()
        t1 = time.perf_counter()
        v.feed_frame(frame, W, H, 3)
        t2 = time.perf_counter()
        if wanted:
            accepted += 1
        else:
            dropped.append(t2 - t1)
            empty.append(t1 - t0)
        i += 1
    elapsed = time.perf_counter() - start
    # The same two calls back to back, without pacing.
    tight_drop = median_time(lambda: v.feed_frame(frame, W, H, 3), number=20000, repeat=9)
    tight_call = median_time(v.should_quit, number=20000, repeat=9)
    v.close()
    drop, call = statistics.median(dropped), statistics.median(empty)
    print(f"fed {i} frames in {elapsed:.2f} s ({i / elapsed:.0f}/s) at fps 30")
    print(f"  accepted                   {accepted / elapsed:8.1f} frames/s")
    print(f"  dropped frame, paced 1 kHz {drop * 1e6:8.3f} us   empty call {call * 1e6:.3f} us   ratio {drop / call:.2f}x")
    print(f"  dropped frame, back to back {tight_drop * 1e6:7.3f} us   empty call {tight_call * 1e6:.3f} us   "
          f"ratio {tight_drop / tight_call:.2f}x")


def encode_times(frame):
    plain = m.PyViewer(terminal=False, fps=FAST)
    convert = median_time(lambda: plain.feed_frame(frame, W, H, 3), number=5)
    plain.close()
    try:
        import cv2
    except ImportError:
        cv2 = None
    ours, theirs = {}, {}
    for name, kwargs in (("JPEG q75", {"quality": 75}), ("PNG", {"format": "png"})):
        v = page_viewer(fps=FAST, **kwargs)
        ours[name] = median_time(lambda v=v: v.feed_frame(frame, W, H, 3), number=3) - convert
        v.close()
        if cv2 is not None:
            params = [cv2.IMWRITE_JPEG_QUALITY, 75] if name.startswith("JPEG") else []
            ext = ".jpg" if name.startswith("JPEG") else ".png"
            theirs[name] = median_time(lambda ext=ext, params=params: cv2.imencode(ext, frame, params), 3)
    print(f"encode 640x480 (conversion {convert * 1e3:.3f} ms excluded)")
    worst = 0.0
    for name, t in ours.items():
        line = f"  {name:<9} {t * 1e3:8.3f} ms"
        if name in theirs:
            ratio = t / theirs[name]
            worst = max(worst, ratio)
            line += f"   cv2.imencode {theirs[name] * 1e3:8.3f} ms   ratio {ratio:.2f}x"
        print(line)
    if cv2 is None:
        print("  (OpenCV not installed: no cv2.imencode baseline)")
    else:
        print(f"worst encode ratio {worst:.2f}x (target <= 1.5x)")


def main():
    frame = test_frame()
    throttle(frame)
    encode_times(frame)
    return 0


if __name__ == "__main__":
    sys.exit(main())
