"""The extension in the interpreters of one process and across import orders.

Each case runs in a child process with a time-out, so that a hang fails the case rather than
the suite.
"""

import subprocess
import sys
import textwrap

import pytest

# Runs `code` in a new sub-interpreter and prints what it printed, or the exception it raised.
# The module that makes sub-interpreters is private and has moved between Python versions; the
# sub-interpreter shares the main interpreter's lock, so that the extension's own check is what
# refuses it (an isolated one is refused by the interpreter before the extension runs).
_SUB = """
import sys
try:
    import _interpreters as _sub
    def new():
        return _sub.create("legacy")
except ImportError:
    try:
        import _xxsubinterpreters as _sub
    except ImportError:
        print("NO-SUBINTERPRETERS")
        sys.exit(0)
    def new():
        return _sub.create(isolated=False) if sys.version_info >= (3, 12) else _sub.create()

def in_sub(code):
    iid = new()
    try:
        _sub.run_string(iid, code)
    finally:
        _sub.destroy(iid)

TRY_IMPORT = '''
try:
    import tovrel._tovrel as t
    print("SUB imported", t.box_space_spec(0.0, 1.0, [2]))
except BaseException as e:
    print("SUB refused", type(e).__name__, e)
'''
"""


def run_child(body, timeout=60):
    proc = subprocess.run(
        [sys.executable, "-c", _SUB + textwrap.dedent(body)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if "NO-SUBINTERPRETERS" in proc.stdout:
        pytest.skip("this Python makes no sub-interpreters")
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


REFUSAL = "SUB refused ImportError module tovrel._tovrel does not support loading in subinterpreters"


@pytest.mark.parametrize(
    "body",
    [
        pytest.param("in_sub(TRY_IMPORT)\n", id="first-import-in-a-sub-interpreter"),
        pytest.param(
            "import tovrel._tovrel\nin_sub(TRY_IMPORT)\n", id="after-the-main-interpreter"
        ),
        pytest.param("in_sub(TRY_IMPORT)\nin_sub(TRY_IMPORT)\n", id="twice"),
    ],
)
def test_sub_interpreters_get_an_import_error_and_the_main_one_still_imports(body):
    lines = run_child(
        body
        + textwrap.dedent(
            """
            import tovrel._tovrel as t
            space = t.box_space_spec(0.0, 1.0, [2]).to_space()
            print("MAIN", space.contains(space.sample()))
            """
        )
    )
    subs = [line for line in lines if line.startswith("SUB")]
    assert subs and all(line == REFUSAL for line in subs), lines
    assert lines[-1] == "MAIN True"


@pytest.mark.parametrize(
    "body",
    [
        # The module's first import from a thread other than the main one.
        pytest.param(
            """
            import threading
            box = {}
            thread = threading.Thread(target=lambda: box.update(t=__import__("tovrel._tovrel")))
            thread.start()
            thread.join()
            import tovrel._tovrel as t
            first = t
            """,
            id="first-from-a-thread",
        ),
        # A reload runs the module body again on the same module object.
        pytest.param(
            """
            import importlib
            import tovrel._tovrel as first
            t = importlib.reload(first)
            assert t is first
            """,
            id="reload",
        ),
        # A fresh module object once the package and the extension left sys.modules.
        pytest.param(
            """
            import tovrel._tovrel as first
            for name in [n for n in sys.modules if n.split(".")[0] == "tovrel"]:
                del sys.modules[name]
            import tovrel._tovrel as t
            assert t is not first
            """,
            id="after-sys-modules-was-cleared",
        ),
        # The same, once nothing holds the first module object or anything from it any more:
        # the classes it carried live on for the next one.
        pytest.param(
            """
            import gc
            import tovrel._tovrel
            for name in [n for n in sys.modules if n.split(".")[0] == "tovrel"]:
                del sys.modules[name]
            del tovrel
            gc.collect()
            import tovrel._tovrel as t
            first = t
            """,
            id="after-the-first-module-object-was-collected",
        ),
    ],
)
def test_import_orders_share_the_classes_and_work(body):
    lines = run_child(
        textwrap.dedent(body)
        + textwrap.dedent(
            """
            assert t.Space is first.Space and t.TovrelException is first.TovrelException
            assert len(t.__all__) == len(set(t.__all__))
            space = t.box_space_spec(0.0, 1.0, [2]).to_space()
            viewer = t.PyViewer(terminal=False)
            viewer.close()
            classes = [n for n in t.__all__ if isinstance(getattr(t, n), type)]
            named = len(classes) == 18 and all(getattr(t, n).__name__ == n for n in classes)
            print("OK", space.contains(space.sample()), isinstance(space, first.Space), named)
            """
        )
    )
    assert lines == ["OK True True True"]
