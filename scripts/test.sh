#!/usr/bin/env bash
# Runs every test: the C++ unit tests, plain and under AddressSanitizer and
# UndefinedBehaviorSanitizer, a fuzzing run, the documentation build
# (warnings as errors, every gallery example run), then the Python tests
# against the installed package (with the docstring examples as doctests and
# every code block of the README and the user guide), and last the binary
# wheel's smoke test (scripts/wheel.sh). Sets up everything it needs first
# (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

export PATH="$PWD/.venv/bin:$PATH"
jobs=$(nproc 2>/dev/null || echo 2)

run_cpp_tests() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DTMATRIX_BUILD_TESTS=ON -DTMATRIX_BUILD_PYTHON=OFF -DTMATRIX_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== C++ unit tests"
run_cpp_tests build/cpp-release -DCMAKE_BUILD_TYPE=Release
echo "== C++ unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_cpp_tests build/cpp-sanitize -DCMAKE_BUILD_TYPE=Debug -DTMATRIX_SANITIZE=ON

# A bounded fuzzing run of the Python modules built with the sanitizers
# (TMATRIX_FUZZ_SECONDS, default 60; 0 replays the corpus only).
echo "== Fuzzing the modules under AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/fuzz.sh "${TMATRIX_FUZZ_SECONDS:-60}"

# The site, with warnings as errors: a broken example, docstring or link
# fails the run here. tests/python/test_docs.py then checks the built pages.
echo "== Documentation"
bash scripts/docs.sh --no-setup

echo "== Python tests"
set +e
python -m pytest -q tests/python
status=$?
set -e
# No Python tests collected is not a failure.
if [ "$status" -eq 5 ]; then status=0; fi

# Last, so that it cannot disturb the steps above: the binary wheel, repaired
# with its libraries and run in a fresh environment without the system's
# Highway (about half a minute once the package is built).
echo "== The wheel"
bash scripts/wheel.sh || status=1
exit "$status"
