"""The `tovrel` console entry."""

import sys


def main() -> int:
    from tovrel import _tovrel

    run_cli = getattr(_tovrel, "run_cli", None)
    if run_cli is None:
        print(f"tovrel {_tovrel.__version__} (build {_tovrel.__build__})")
        print("the command tool is not available in this build", file=sys.stderr)
        return 1
    return int(run_cli(sys.argv) or 0)


if __name__ == "__main__":
    sys.exit(main())
