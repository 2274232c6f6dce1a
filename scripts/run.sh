#!/usr/bin/env bash
# Sets up the machine and runs the main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
. .venv/bin/activate
python scripts/evaluate.py "$@"
