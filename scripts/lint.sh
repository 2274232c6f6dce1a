#!/usr/bin/env bash
# Checks the style of the tree: clang-format on every C++ file, clang-tidy on the C++ files
# changed against main (the whole tree with --all), and ruff on the Python files.
#   --all         clang-tidy over every C++ source, not only the changed ones
#   --base REF    compare against REF instead of main (or origin/main when main is absent)
# As a pre-commit hook (it then also checks the staged files):
#   ln -s ../../scripts/lint.sh "$(git rev-parse --git-common-dir)/hooks/pre-commit"
# The format check starts once the tree has been formatted as a whole, that is once
# .git-blame-ignore-revs lists the formatting commit; until then it is skipped with a notice.
set -euo pipefail
if [ "$(basename "$0")" = pre-commit ]; then
  root=$(git rev-parse --show-toplevel)  # a hook runs at the top of the checkout being committed
else
  root=$(cd "$(dirname "$0")/.." && pwd)
fi
cd "$root"
all=0; base=""
while (($#)); do
  case "$1" in
    --all) all=1 ;;
    --base) base=${2:?--base needs a ref}; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
jobs=${TOVREL_LINT_JOBS:-$(nproc)}
status=0
fail() { echo "lint: $*" >&2; status=1; }

cxx_specs=('src/*.cpp' 'src/*.hpp' 'src/*.h' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp')
cxx_files() { git ls-files -- "${cxx_specs[@]}"; }

# ---- clang-format
if [ -f .git-blame-ignore-revs ]; then
  echo "== clang-format"
  cxx_files | xargs -r -P "$jobs" -n 20 clang-format --dry-run --Werror || fail "clang-format:" \
    "run clang-format -i on the files above"
else
  echo "== clang-format: skipped (the tree is not formatted yet: no .git-blame-ignore-revs)"
fi

# ---- house rules a grep can check
echo "== house rules"
# Project headers are spelled "tovrel/<component>/x.hpp" (ARCHITECTURE.md, Style).
if git grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*<tovrel/' -- "${cxx_specs[@]}"; then
  fail "include project headers as \"tovrel/...\", not <tovrel/...>"
fi
# Comments in the product code say what the code does, not which numbered row, step or part
# of some list it stands for. (Tests may number the steps of their own scenario.)
if git grep -n -E '(//|/\*|^[[:space:]]*\*).*\b(Rows?|Steps?|Parts?) [0-9]+' -- \
  'src/*.cpp' 'src/*.hpp' 'src/*.h' 'bench/*.cpp' 'bench/*.hpp'; then
  fail "numbered row/step comments: say what the code does instead"
fi
# Arrows removed from the include graph stay removed (ARCHITECTURE.md, Components and
# layering): the model server and the local run are siblings (ModelWorker, worker.hpp, sits
# above both), and the Gymnasium conversions sit below the spaces' Python classes.
if git grep -n -E '#[[:space:]]*include[[:space:]]*"tovrel/core/model/(local|worker)\.hpp"' -- \
  'src/core/include/tovrel/core/model/server.hpp' 'src/core/src/model/server.cpp' ||
  git grep -n -E '#[[:space:]]*include[[:space:]]*"tovrel/core/model/(server|worker)\.hpp"' -- \
    'src/core/include/tovrel/core/model/local.hpp' 'src/core/src/model/local.cpp' ||
  git grep -n -E '#[[:space:]]*include[[:space:]]*"spaces/spec_view\.hpp"' -- \
    'src/python/spaces/gym.*' 'src/python/spaces/spec_object.*'; then
  fail "an include that runs up or closes a circle: see ARCHITECTURE.md, Components and layering"
fi
# An assertion or-ed with true checks nothing.
if git grep -n -E '(EXPECT|ASSERT)_[A-Z_]+\(.*\|\|[[:space:]]*true[[:space:]]*\)' -- \
  'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp'; then
  fail "an assertion that cannot fail: check what it means to"
fi

# ---- clang-tidy
# The compile commands come from a build folder of its own (build/lint), configured with every
# C++ target (the extension's when pybind11 is installed) and without unity batches: a batched
# build lists its batch files, not the sources. Only the protobuf headers are generated there.
tidy_sources() {
  if ((all)); then
    cxx_files | grep -E '\.cpp$'
    return
  fi
  local ref=$base
  if [ -z "$ref" ]; then
    for r in main origin/main; do
      if git rev-parse -q --verify "$r^{commit}" >/dev/null; then ref=$r; break; fi
    done
  fi
  if [ -z "$ref" ]; then
    echo "lint: no main branch to compare with; clang-tidy skipped (use --all)" >&2
    return
  fi
  local mb
  mb=$(git merge-base HEAD "$ref")
  # Committed, staged and unstaged changes; a changed header brings the sources that include
  # it by name.
  local changed
  changed=$( { git diff --name-only --diff-filter=d "$mb"; git diff --name-only --diff-filter=d --cached; } |
    sort -u | grep -E '^(src|tests|bench)/.*\.(cpp|hpp|h)$' || true)
  for f in $changed; do
    case "$f" in
      *.cpp) echo "$f" ;;
      *) local name=${f##*/include/}
         [ "$name" = "$f" ] && name=${f##*/}
         git grep -l -F "$name\"" -- 'src/*.cpp' 'tests/*.cpp' 'bench/*.cpp' || true ;;
    esac
  done | sort -u
}
mapfile -t sources < <(tidy_sources)
if ((${#sources[@]})); then
  echo "== clang-tidy (${#sources[@]} files)"
  if [ ! -f build/lint/compile_commands.json ]; then
    py_args=()
    if pybind11_dir=$(python3 -m pybind11 --cmakedir 2>/dev/null); then
      py_args=(-DTOVREL_BUILD_PYTHON=ON -DTOVREL_PYTHON_TEST_HOOKS=ON -Dpybind11_DIR="$pybind11_dir"
        -DPython_EXECUTABLE="$(command -v python3)")
    fi
    cmake -S . -B build/lint -G Ninja -DTOVREL_BUILD_TESTS=ON -DTOVREL_BUILD_BENCH=ON \
      -DCMAKE_UNITY_BUILD=OFF "${py_args[@]}" >/dev/null
  fi
  cmake --build build/lint --target tovrel_proto_headers >/dev/null
  tidy_one() { # <file>: the database that holds the file
    local db=build/lint
    if [ ! -f "$db/compile_commands.json" ]; then
      echo "lint: $1: no compile commands in $db; skipped" >&2
      return 0
    fi
    if ! grep -q -F "\"file\": \"$PWD/$1\"" "$db/compile_commands.json"; then
      case $1 in
        tests/fuzz/*) echo "lint: $1: fuzz harnesses build only with clang and -DTOVREL_BUILD_FUZZ=ON (tests/fuzz/README.md); skipped" >&2 ;;
        *) echo "lint: $1: not built in $db (the extension needs pybind11: run scripts/setup.sh); skipped" >&2 ;;
      esac
      return 0
    fi
    local out rc=0
    out=$(clang-tidy -p "$db" --quiet "$1" 2>&1) || rc=$?
    if ((rc)); then
      printf '%s\n' "$out" | grep -v -E \
        '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|header-filter|NOLINT' >&2
    fi
    return $rc
  }
  export -f tidy_one
  printf '%s\n' "${sources[@]}" | xargs -r -P "$jobs" -I{} bash -c 'tidy_one "$1"' _ {} ||
    fail "clang-tidy reported the problems above"
else
  echo "== clang-tidy: no changed C++ sources"
fi

# ---- ruff
echo "== ruff"
ruff_cmd=ruff
if ! command -v ruff >/dev/null; then
  if [ -x .venv/bin/ruff ]; then ruff_cmd=.venv/bin/ruff; else ruff_cmd=""; fi
fi
if [ -n "$ruff_cmd" ]; then
  "$ruff_cmd" check --quiet python tests bench scripts || fail "ruff reported the problems above"
else
  fail "ruff is not installed (run scripts/setup.sh)"
fi

exit $status
