"""Standard streams a command was started without."""

import os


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
