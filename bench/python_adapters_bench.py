"""AdapterPlan.transform_obs against the C++ pipeline alone and against OpenCV.

Run with the project's virtual environment:  python bench/python_adapters_bench.py

One 84x84x3 uint8 camera frame goes through a plan that resizes it to 224x224
(bilinear) and normalises it to float32 in [0, 1]. Printed, from one run:
  - AdapterPlan.transform_obs from Python (NumPy array in, Tensor out), as a
    ratio of the same plan's C++ observation pipeline run in a C++ loop over
    the already converted frame (target: at most 1.3x, the binding adds little);
  - beside it, cv2.resize (INTER_LINEAR) plus the normalisation in NumPy
    (goal: transform_obs no slower), when OpenCV is installed.
"""

import json
import statistics
import sys
import timeit

import gymnasium.spaces as gs
import numpy as np

import tovrel._tovrel as m
from tovrel._tovrel import _testing as T

H, W, SIDE = 84, 84, 224
TARGET = 1.3


def best(fn, number):
    runs = timeit.repeat(fn, number=number, repeat=15)
    return statistics.median(sorted(runs)[:5]) / number


def cpp_pipeline(plan, obs, number):
    runs = [T.adapter_obs_pipeline_seconds(plan, obs, number) for _ in range(15)]
    return statistics.median(sorted(runs)[:5]) / number


def make_plan():
    tags = {
        "observation": {"rgb": {"type": "image", "role": m.IMAGE_PRIMARY}},
        "action": {"components": [{"role": m.ACTION_GRIPPER, "dim": 1}]},
    }
    spec = {
        "input": {
            "image": {
                "type": "image",
                "role": m.IMAGE_PRIMARY,
                "height": SIDE,
                "width": SIDE,
                "allow_upscale": True,
                "resample": "bilinear",
                "dtype": "float32",
                "normalize": True,
            }
        },
        "output": {"components": [{"role": m.ACTION_GRIPPER, "dim": 1}]},
    }
    obs_space = gs.Dict({"rgb": gs.Box(0, 255, (H, W, 3), np.uint8)})
    act_space = gs.Box(-1, 1, (1,), np.float32)
    return m.adapters_resolve(json.dumps(tags), obs_space, act_space, json.dumps(spec))


def main():
    rng = np.random.default_rng(0)
    frame = rng.integers(0, 256, (H, W, 3), dtype=np.uint8)
    plan = make_plan()
    obs = {"rgb": frame}
    tensor_obs = {"rgb": m.Tensor(frame, [H, W, 3], "uint8")}
    number = 500

    base = cpp_pipeline(plan, obs, number)
    rows = [
        ("transform_obs (NumPy in)", best(lambda: plan.transform_obs(obs), number)),
        (
            "transform_obs (Tensor in)",
            best(lambda: plan.transform_obs(tensor_obs), number),
        ),
        (
            "transform_obs + np.asarray",
            best(lambda: np.asarray(plan.transform_obs(obs)["image"]), number),
        ),
    ]
    try:
        import cv2
    except ImportError:
        cv2 = None
    if cv2 is not None:
        scale = np.float32(1.0 / 255.0)

        def opencv():
            return (
                cv2.resize(frame, (SIDE, SIDE), interpolation=cv2.INTER_LINEAR).astype(
                    np.float32
                )
                * scale
            )

        cv_time = best(opencv, number)

    print(f"frame {H}x{W}x3 uint8 -> {SIDE}x{SIDE} bilinear, normalised float32")
    print(f"{'case':<30} {'time':>10} {'vs C++':>8} {'vs cv2':>8}")
    print(f"{'C++ pipeline alone':<30} {base * 1e6:>8.1f}us {1.0:>7.2f}x {'':>8}")
    worst = 0.0
    for label, t in rows:
        ratio = t / base
        if label.startswith("transform_obs (NumPy"):
            worst = ratio
        cv_ratio = f"{t / cv_time:>7.2f}x" if cv2 is not None else f"{'n/a':>8}"
        print(f"{label:<30} {t * 1e6:>8.1f}us {ratio:>7.2f}x {cv_ratio}")
    if cv2 is not None:
        print(
            f"{'cv2.resize + normalise (NumPy)':<30} {cv_time * 1e6:>8.1f}us {cv_time / base:>7.2f}x {1.0:>7.2f}x"
        )
    else:
        print(
            "cv2.resize + normalise: unavailable (opencv-python-headless is not installed)"
        )
    print(f"transform_obs / C++ pipeline: {worst:.2f}x (target <= {TARGET}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
