"""Standard streams a command was started without, or whose reader went away."""

import os
import sys


def hold_closed_standard_streams() -> None:
    """A process started without a standard stream (`<&-`, `>&-`) has nothing at that
    number: /dev/null goes there, so that no descriptor opened later (the extension's
    eventfd, a pipe, a socket, a file) takes the number and is read as standard input, or
    gets what is written to standard output or error (by a child that inherits it, say).
    Call it before the extension loads."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            try:
                devnull = os.open(os.devnull, os.O_RDWR)
                if devnull != fd:
                    os.dup2(devnull, fd)
                    os.close(devnull)
            except OSError:
                pass


def send_to_devnull(stream) -> None:
    """What is left in the buffer of a stream that failed (its reader gone, `| head`; a full
    disk), and the interpreter's own flush of it at exit, go nowhere instead of failing again:
    at exit that would add "Exception ignored ..." to the one report of the failure, and make
    the status 120."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, stream.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def settle_standard_streams() -> None:
    """Flushes standard output and error before the exit, sending what a failed one still
    holds to /dev/null (`send_to_devnull`)."""
    for stream in (sys.stdout, sys.stderr):
        if stream is None:
            continue
        try:
            stream.flush()
        except (OSError, ValueError, AttributeError):
            send_to_devnull(stream)
