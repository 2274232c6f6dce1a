"""The console entries `tovrel` and `docker-credential-tovrel`."""

import sys

from tovrel._streams import hold_closed_standard_streams, settle_standard_streams

# The status of a command stopped with Ctrl-C, as a shell reports a process ended by SIGINT.
INTERRUPTED = 130


def _run(args) -> int:
    hold_closed_standard_streams()
    from tovrel import _tovrel

    try:
        return int(_tovrel.run_cli(args))
    except KeyboardInterrupt:
        return INTERRUPTED
    except RuntimeError as err:
        # The tool could not deliver its own message (a help text or an error report to an
        # output whose reader is gone), or could not start: one line, where one can still go.
        if sys.stderr is not None:  # (print() to None would write to stdout)
            try:
                print(f"tovrel: {err}", file=sys.stderr, flush=True)
            except (OSError, ValueError, AttributeError):
                pass
        return 1
    finally:
        # An output that failed was reported already (the tool flushes what it wrote before
        # it returns); what its buffer still holds must not fail again at the exit.
        settle_standard_streams()


def main() -> int:
    return _run(sys.argv[1:])


def docker_credential_helper() -> int:
    """docker runs `docker-credential-tovrel OPERATION` with the request on standard input."""
    return _run(["registry", "credential-helper", *sys.argv[1:]])


if __name__ == "__main__":
    sys.exit(main())
