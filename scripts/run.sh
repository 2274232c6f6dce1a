#!/usr/bin/env bash
# Sets up the machine and runs the main job: the evaluation command
# (python -m tovrel.evaluate) with the given options, from the caller's
# working folder, so that --model MODULE:FUNCTION and --env MODULE:ID find
# the modules there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
(cd "$root" && scripts/setup.sh)
# shellcheck disable=SC1091
. "$root/.venv/bin/activate"
exec python -m tovrel.evaluate "$@"
