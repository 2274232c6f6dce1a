import pytest


def pytest_configure(config):
    import tovrel._tovrel

    if not hasattr(tovrel._tovrel, "_testing"):
        raise pytest.UsageError(
            "tovrel._tovrel was built without its test hooks: run scripts/setup.sh, or re-install with "
            "`pip install --no-build-isolation --no-deps -C cmake.define.TOVREL_PYTHON_TEST_HOOKS=ON .`")
