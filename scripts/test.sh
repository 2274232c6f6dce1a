#!/usr/bin/env bash
# Sets up the machine and runs every test: the style checks (scripts/lint.sh), the C++ tests
# (ctest), the same tests under AddressSanitizer and UndefinedBehaviorSanitizer, pytest, and the
# contents of the release wheel.
#   --tsan   also run the C++ tests under ThreadSanitizer
#   --quick  skip the sanitizer builds
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
tsan=0; quick=0
for a in "$@"; do
  case "$a" in
    --tsan) tsan=1 ;;
    --quick) quick=1 ;;
    *) echo "unknown option: $a" >&2; exit 2 ;;
  esac
done

scripts/setup.sh
. .venv/bin/activate
jobs=$(nproc)
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# Every build here is a unity build (CMakeLists.txt), as the extension build of setup.sh is, and
# uses the compiler by the name scikit-build-core gives it: ccache keys on the name (c++ and g++
# are one compiler but two keys). With the same flags and batches, the C++ test build then takes
# the libraries' objects from the extension build, and the release wheel all of its objects but
# the module's entry.
export CC=${CC:-gcc} CXX=${CXX:-g++}

run_ctest() { # <build dir> <sanitizers>
  local dir=$1 san=$2
  cmake -S . -B "$dir" -G Ninja -DTOVREL_BUILD_TESTS=ON -DCMAKE_UNITY_BUILD=ON \
    -DTOVREL_SANITIZE="$san" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=ignore
}

echo "== Lint"
scripts/lint.sh

echo "== C++ tests"
run_ctest build/cpp ""
if [ $quick -eq 0 ]; then
  echo "== C++ tests under ASan and UBSan"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build/asan "address;undefined"
fi
if [ $tsan -eq 1 ]; then
  echo "== C++ tests under TSan"
  # The Debian gRPC stack is not instrumented: tests/tsan.supp keeps its
  # frames out of the reports.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
    run_ctest build/tsan "thread"
fi

echo "== Python tests"
python -m pytest -q tests/python

# The wheel a user installs: built with the default settings (no test hooks) in its own build
# folder, and its contents checked.
echo "== Release wheel"
python -m pytest -q -m release_wheel tests/python/test_release_wheel.py
