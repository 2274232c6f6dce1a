import signal

import pytest


def pytest_configure(config):
    # A suite started in the background by a shell without job control (`cmd &` in a script)
    # inherits SIGINT ignored, and every child it starts would too: the tests that interrupt a
    # child would wait for ever. A handler of our own is reset to the default in the children.
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)

    import tovrel._tovrel

    if not hasattr(tovrel._tovrel, "_testing"):
        raise pytest.UsageError(
            "tovrel._tovrel was built without its test hooks: run scripts/setup.sh, or re-install with "
            "`pip install --no-build-isolation --no-deps -C cmake.define.TOVREL_PYTHON_TEST_HOOKS=ON .`")


def sanitizers():
    """The sanitizers in this process whose runtime takes over memory: those the extension was
    built with, else the runtimes preloaded into the interpreter (a plain extension then gets
    their allocator and operator new all the same)."""
    import tovrel._tovrel

    built = [name for name in tovrel._tovrel._testing.sanitizers if name in ("address", "thread")]
    if built:
        return built
    with open("/proc/self/maps") as f:
        maps = f.read()
    return [name for name, lib in (("address", "libasan"), ("thread", "libtsan")) if f"/{lib}." in maps]


# Tests marked no_sanitizer expect MemoryError where a sanitizer's runtime ends the process
# instead: an allocation beyond any address space, or one past RLIMIT_AS (its operator new and
# its allocator report the failure and abort). They are skipped, with their reason, in an
# instrumented run.
def pytest_collection_modifyitems(config, items):
    marked = [item for item in items if item.get_closest_marker("no_sanitizer")]
    active = sanitizers() if marked else ()
    if not active:
        return
    for item in marked:
        why = item.get_closest_marker("no_sanitizer").args[0]
        item.add_marker(pytest.mark.skip(reason=f"under {'+'.join(active)} sanitizer: {why}"))


# The command tool's tests against a platform on loopback: a clean home (with docker's
# configuration beside it) and the mock platform. test_cli_local.py keeps a home of its own.
@pytest.fixture
def home(tmp_path, monkeypatch):
    from cli_support import clean_env

    h = tmp_path / "home"
    h.mkdir()
    clean_env(monkeypatch, h)
    monkeypatch.setenv("DOCKER_CONFIG", str(tmp_path / "docker"))
    return h


@pytest.fixture
def mock():
    from mock_platform import MockPlatform

    m = MockPlatform()
    yield m
    m.close()


# A grpcio client of the environment service (stubs generated from our protos), shared by the
# tests of one module that speak to servers as a foreign client would.
@pytest.fixture(scope="module")
def client(tmp_path_factory):
    from envhost_support import GrpcClient, generate_stubs

    c = GrpcClient(generate_stubs(tmp_path_factory.mktemp("env_stubs")))
    yield c
    c.close()
