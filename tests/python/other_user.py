"""Children run as a user other than the one running the tests, for what only such a user meets
(a limit that binds users other than root, files and folders that are not its own). The user is
one that no account has; it keeps the right to read and search every file (so that it reaches
the interpreter and the package wherever they are installed), and any other capability asked for,
but not, unless asked, the right to write where its permissions do not let it."""

import os
import pwd
import shutil

import pytest

needs_root = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                                reason="needs root and setpriv to run a child as another user")


def unused_uid():
    for uid in range(60999, 59999, -1):
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid
    raise AssertionError("no free user id")


def as_other_user(*caps):
    """The command prefix that runs a command as that user, with `dac_read_search` and `caps`
    (names such as "dac_override")."""
    uid = unused_uid()
    wanted = ",".join(f"+{cap}" for cap in ("dac_read_search", *caps))
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
            f"--inh-caps={wanted}", f"--ambient-caps={wanted}"]


def as_user_without_rights():
    """Root's tests run the child as that user; a user's tests run it as themselves, who have
    no rights beyond their own already."""
    return as_other_user() if os.geteuid() == 0 and shutil.which("setpriv") else []
