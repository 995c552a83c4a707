#!/usr/bin/env bash
# The package's main job on its built-in example data: sets everything up
# (scripts/setup.sh), then computes velocities and density along a synthetic
# well log and prints them as a table.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/well_log.py "$@"
