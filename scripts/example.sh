#!/usr/bin/env bash
# The package's main job on its built-in example data: sets everything up
# (scripts/setup.sh), then runs the command-line tool on the example well log
# shipped in the package, writing the results to out/example_log_results.csv
# and the depth-track figure to out/example_log.png, and printing a summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
mkdir -p out
.venv/bin/tmatrix run -o out/example_log_results.csv --plot out/example_log.png "$@"
