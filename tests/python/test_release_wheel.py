"""The release wheel, built with the project's default settings: the package and the one extension
module, without the test hooks. Builds the wheel (from the compile cache, in a build folder of its
own), so it is deselected by default; scripts/test.sh runs it with `-m release_wheel`."""

import json
import os
import pathlib
import subprocess
import sys
import zipfile

import pytest

import tovrel._tovrel as dev

pytestmark = pytest.mark.release_wheel

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheel")
    # Default settings: nothing from the caller's environment reaches scikit-build-core.
    env = {k: v for k, v in os.environ.items() if not k.startswith("SKBUILD")}
    # Paths below the checkout are hashed relative to it, so the compile cache of the development
    # build is reused; the development build folder (build/py, with the hooks) is left alone.
    env.update(CCACHE_BASEDIR=str(ROOT), CCACHE_NOHASHDIR="1")
    subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", "--no-build-isolation", "-w", str(out),
         "-C", "build-dir=build/release-wheel", str(ROOT)],
        cwd=ROOT, env=env, check=True, timeout=1800)
    (path,) = out.glob("*.whl")
    return path


def test_wheel_holds_the_package_and_one_extension_module(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    suffix = pathlib.Path(dev.__file__).name[len("_tovrel"):]
    natives = [n for n in names if n.endswith((".so", ".pyd"))]
    assert natives == ["tovrel/_tovrel" + suffix]
    assert not [n for n in names if "_testing" in n]
    assert "tovrel/__init__.py" in names and "tovrel/__main__.py" in names
    # The main command ships with the package.
    assert "tovrel/evaluate.py" in names
    # So do the type stubs of the extension, as checked in, and the typed-package marker.
    assert "tovrel/py.typed" in names
    stubs = zipfile.ZipFile(wheel).read("tovrel/_tovrel.pyi").decode()
    assert stubs == (ROOT / "python" / "tovrel" / "_tovrel.pyi").read_text()


def test_stubs_generated_from_the_release_module_are_the_shipped_ones(wheel, tmp_path):
    # The release module has no test hooks; the shipped stubs leave them out, so both agree.
    unpacked = tmp_path / "unpacked"
    zipfile.ZipFile(wheel).extractall(unpacked)
    out = tmp_path / "_tovrel.pyi"
    env = dict(os.environ, PYTHONPATH=str(unpacked))
    subprocess.run([sys.executable, str(ROOT / "scripts" / "stubs.py"), "--output", str(out)], cwd=tmp_path,
                   env=env, check=True, timeout=300)
    assert out.read_text() == (unpacked / "tovrel" / "_tovrel.pyi").read_text()


# Imports the unpacked wheel in a fresh interpreter started in the unpacked folder (first on sys.path).
PROBE = """
import json
import tovrel
import tovrel._tovrel as m
print(json.dumps({"file": tovrel.__file__, "hooks": hasattr(m, "_testing"), "all": m.__all__}))
"""


def test_release_module_has_no_test_hooks(wheel, tmp_path):
    zipfile.ZipFile(wheel).extractall(tmp_path)
    r = subprocess.run([sys.executable, "-c", PROBE], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    probe = json.loads(r.stdout)
    assert pathlib.Path(probe["file"]).parent == tmp_path / "tovrel"
    assert probe["hooks"] is False
    # The hooks change nothing else in the module.
    assert probe["all"] == dev.__all__


def test_the_main_command_runs_from_the_unpacked_wheel(wheel, tmp_path):
    zipfile.ZipFile(wheel).extractall(tmp_path)
    probe = "import runpy, sys; import tovrel.evaluate as m; print(m.__file__); sys.argv[1:] = ['--help']; " \
            "runpy.run_module('tovrel.evaluate', run_name='__main__')"
    r = subprocess.run([sys.executable, "-c", probe], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    first, rest = r.stdout.split("\n", 1)
    assert pathlib.Path(first).parent == tmp_path / "tovrel"
    assert "usage: python -m tovrel.evaluate" in rest and "--json PATH" in rest
