#!/usr/bin/env bash
# Installs everything tovrel needs on a fresh Debian machine, idempotently:
# the Debian packages, a virtual environment in .venv with the Python
# packages, and the project itself (the extension build is cached in build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

debs=(build-essential pkg-config ccache ninja-build
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libcurl4-openssl-dev
  libcpp-httplib-dev libpng-dev libturbojpeg0-dev librav1e-dev libtbb-dev libfmt-dev
  libexpected-dev libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
  git clang-format clang-tidy tmux ffmpeg chromium chromium-driver
  # headless OpenGL (EGL) for the tests that render MuJoCo environments
  libegl1 libegl-mesa0 libgl1-mesa-dri)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  sudo_cmd=""; [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# pip warns about package index folders that some machines configure but do
# not have; keep those lines out of the output.
pipq() { "$@" 2> >(grep -v "is ignored: it is neither a file nor a directory" >&2); }

py=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$py" -m venv .venv
fi
# shellcheck disable=SC1091
. .venv/bin/activate
stamp=.venv/.tovrel-requirements
if ! cmp -s requirements-dev.txt "$stamp" 2>/dev/null; then
  pipq python -m pip install -q --upgrade pip
  pipq python -m pip install -q -r requirements-dev.txt
  cp requirements-dev.txt "$stamp"
fi

export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
# Paths inside the checkout are hashed relative to it, so a clone in another
# folder reuses the compile cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# The development build carries the hooks the tests and benchmarks use
# (tovrel._tovrel._testing); a plain `pip install .` or `pip wheel .` has none.
pipq python -m pip install -q --no-build-isolation --no-deps \
  -C cmake.define.TOVREL_PYTHON_TEST_HOOKS=ON .
