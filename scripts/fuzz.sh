#!/usr/bin/env bash
# Fuzzes _tmatrix, tmatrix._core and tmatrix.compute for SECONDS seconds
# (default 60) under AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer:
#   1. builds both extension modules with the sanitizers in build/fuzz;
#   2. assembles build/fuzz/site, where they are the modules imported (a copy
#      of python/tmatrix with the sanitized _core and _table_text, and the sanitized _tmatrix);
#   3. runs tests/fuzz/fuzz_tmatrix.py there: the corpus in tests/fuzz/corpus
#      first, then new cases from Hypothesis until the time is up.
# Exit status: 0 clean; 1 a breach of the contract (printed with its case);
# anything else a crash or a sanitizer report (the case that was running is
# printed). Needs what scripts/setup.sh installs; adds pybind11 2.x (the
# build's CMake package) and Hypothesis to .venv when they are missing.
#
# TMATRIX_FUZZ_SOURCE=DIR fuzzes the sources in another tree (e.g. a patched
# copy), TMATRIX_FUZZ_BUILD=DIR builds there instead of build/fuzz, and
# TMATRIX_FUZZ_CORPUS=PATH replays that directory or file of cases instead of
# tests/fuzz/corpus (with SECONDS 0: a reproduction of one case).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
source_dir=$(cd "${TMATRIX_FUZZ_SOURCE:-$root}" && pwd)
build_dir=${TMATRIX_FUZZ_BUILD:-$root/build/fuzz}
corpus=$(realpath "${TMATRIX_FUZZ_CORPUS:-$root/tests/fuzz/corpus}")
py=$root/.venv/bin/python
export PATH="$root/.venv/bin:$PATH"
jobs=$(nproc 2>/dev/null || echo 2)

[ -x "$py" ] || bash scripts/setup.sh
if ! "$py" -c 'import pybind11, hypothesis; assert pybind11.version_info[0] == 2' 2>/dev/null; then
  "$py" -m pip install -q "pybind11>=2.12,<3" "hypothesis>=6.100"
fi

echo "== building the sanitized modules from $source_dir in $build_dir"
mkdir -p "$build_dir"
# RelWithDebInfo without -DNDEBUG, so that Eigen's index checks stay on;
# _GLIBCXX_ASSERTIONS checks std::vector indices, which ASan cannot see
# inside a vector's capacity.
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DTMATRIX_BUILD_PYTHON=ON -DTMATRIX_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" \
  -DCMAKE_CXX_FLAGS="-D_GLIBCXX_ASSERTIONS" \
  -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" -DPython_EXECUTABLE="$py" >"$build_dir/configure.log" 2>&1 ||
  { cat "$build_dir/configure.log"; exit 2; }
cmake --build "$build_dir" -j "$jobs" --target _tmatrix _core _table_text

site=$build_dir/site
rm -rf "$site"
mkdir -p "$site"
cp -R "$source_dir/python/tmatrix" "$site/tmatrix"
rm -f "$site"/tmatrix/_core*.so "$site"/tmatrix/_table_text*.so
cp "$build_dir"/src/binding/_core*.so "$build_dir"/src/binding/_table_text*.so "$site/tmatrix/"
cp "$build_dir"/src/binding/_tmatrix*.so "$site/"

# The sanitizer runtime the modules were linked with must be loaded before
# the interpreter starts (the UBSan runtime comes in with the modules). So
# must the C++ runtime: ASan wraps __cxa_throw and looks up the real one when
# it starts; without libstdc++ loaded by then, the first C++ exception our
# modules throw stops the process with "CHECK failed ... real___cxa_throw".
asan_runtime=$(ldd "$site"/_tmatrix*.so | awk '/libasan/ {print $3}')
[ -n "$asan_runtime" ] || asan_runtime=$(g++ -print-file-name=libasan.so)
cxx_runtime=$(ldd "$site"/_tmatrix*.so | awk '/libstdc\+\+/ {print $3}')
[ -n "$cxx_runtime" ] || cxx_runtime=$(g++ -print-file-name=libstdc++.so)

work=$build_dir/work
rm -rf "$work"
mkdir -p "$work"
echo "== fuzzing for $seconds s (corpus first)"
set +e
# PYTHONMALLOC=malloc puts every Python object on the sanitizer's heap, so
# that a reference our modules drop too early is a use-after-free and one
# they never drop is a leak. allocator_may_return_null lets an impossible
# allocation fail as it would without ASan (MemoryError, std::bad_alloc),
# which the harness then reports; above max_allocation_size_mb every
# allocation fails that way.
asan_options=abort_on_error=1:halt_on_error=1:detect_leaks=1:allocator_may_return_null=1
asan_options+=:max_allocation_size_mb=4096:detect_stack_use_after_return=1
asan_options+=:check_initialization_order=1:strict_init_order=1:quarantine_size_mb=64
env LD_PRELOAD="$asan_runtime $cxx_runtime" PYTHONMALLOC=malloc PYTHONPATH="$site" PYTHONNOUSERSITE=1 \
  PYTHONDONTWRITEBYTECODE=1 HYPOTHESIS_STORAGE_DIRECTORY="$work/hypothesis" \
  ASAN_OPTIONS="$asan_options" \
  LSAN_OPTIONS="suppressions=$root/tests/fuzz/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:abort_on_error=1 \
  "$py" "$root/tests/fuzz/fuzz_tmatrix.py" --seconds "$seconds" --corpus "$corpus" \
  --work "$work" --site "$site"
status=$?
set -e
if [ "$status" -ne 0 ] && [ "$status" -ne 1 ]; then
  if [ -s "$work/current_case.json" ]; then
    echo "== the fuzzed process died (status $status); the case it was running:"
    cat "$work/current_case.json"; echo
  else
    echo "== every case ran; the process failed at exit (status $status): see the LeakSanitizer report above"
  fi
fi
exit "$status"
