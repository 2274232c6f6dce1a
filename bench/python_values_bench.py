"""Value conversion between Python and the system, as a ratio to numpy.copy.

Run with the project's virtual environment:  python bench/python_values_bench.py

Each case converts the same array to a space value and back (both directions
in one measurement) and is reported as a ratio to numpy.copy of that array,
measured in the same run. Target: at most 3x.

Every conversion to a value ends with the conformance check of the value
against its space; the "unbounded" rows use a space without bounds, which
isolates the conversion itself from the per-element bounds scan.
"""
import statistics
import sys
import timeit

import numpy as np

import tovrel._tovrel as m
from tovrel._tovrel import _testing as T

LANES = 8
SHAPE = (84, 84, 3)


def best(fn, number):
    runs = timeit.repeat(fn, number=number, repeat=15)
    return statistics.median(sorted(runs)[:5]) / number


def main():
    rng = np.random.default_rng(0)
    single = rng.integers(0, 256, SHAPE, dtype=np.uint8)
    batch = rng.integers(0, 256, (LANES,) + SHAPE, dtype=np.uint8)
    bounded = m.box_space_spec(0, 255, list(SHAPE), "uint8")
    unbounded = m.box_space_spec(float("-inf"), float("inf"), list(SHAPE), "uint8")
    worst = 0.0
    print(f"{'space':<10} {'case':<7} {'conversion':<36} {'time':>10} {'np.copy':>10} {'ratio':>7}")
    for spec_name, spec in (("0..255", bounded), ("unbounded", unbounded)):
        worst = max(worst, run(spec_name, spec, single, batch))
    print(f"worst ratio {worst:.2f}x (target <= 3x)")
    return 0


def run(spec_name, spec, single, batch):
    single_t = m.Tensor(single, list(SHAPE), "uint8")
    batch_t = m.Tensor(batch, [LANES, *SHAPE], "uint8")

    cases = {
        "single": (single, [
            ("numpy backend", lambda: T.to_value(single, spec).to_py()),
            ("native backend", lambda: T.to_value(single, spec, native=True).to_py(native=True)),
            ("Tensor (codec + neutral + asarray)", lambda: np.asarray(T.to_value(single_t, spec).to_py_neutral())),
            ("Tensor(buffer) + asarray", lambda: np.asarray(m.Tensor(single, SHAPE, "uint8"))),
        ]),
        "batch": (batch, [
            ("numpy backend", lambda: T.to_batch(batch, spec, LANES).to_py()),
            ("native backend", lambda: T.to_batch(batch, spec, LANES, native=True).to_py_neutral()),
            ("Tensor (codec + neutral + asarray)", lambda: np.asarray(T.to_batch(batch_t, spec, LANES).to_py_neutral())),
        ]),
    }
    worst = 0.0
    for name, (array, runs) in cases.items():
        number = 2000 if name == "single" else 300
        base = best(lambda array=array: np.copy(array), number)
        for label, fn in runs:
            t = best(fn, number)
            ratio = t / base
            worst = max(worst, ratio)
            print(f"{spec_name:<10} {name:<7} {label:<36} {t * 1e6:>8.2f}us {base * 1e6:>8.2f}us {ratio:>6.2f}x")
    return worst


if __name__ == "__main__":
    sys.exit(main())
