"""The console entries `tovrel` and `docker-credential-tovrel`."""

import sys

# The status of a command stopped with Ctrl-C, as a shell reports a process ended by SIGINT.
INTERRUPTED = 130


def _run(args) -> int:
    from tovrel import _tovrel

    try:
        return int(_tovrel.run_cli(args))
    except KeyboardInterrupt:
        return INTERRUPTED


def main() -> int:
    return _run(sys.argv[1:])


def docker_credential_helper() -> int:
    """docker runs `docker-credential-tovrel OPERATION` with the request on standard input."""
    return _run(["registry", "credential-helper", *sys.argv[1:]])


if __name__ == "__main__":
    sys.exit(main())
