#!/usr/bin/env bash
# Installs everything the package needs on a fresh Debian machine: the system
# libraries (Eigen, Highway, GoogleTest) with apt-get, a virtual environment in .venv
# with the Python requirements, and the package itself, built from source.
# Safe to run again: it only installs what is missing and rebuilds what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

need_apt=()
for pkg in libeigen3-dev libgtest-dev libhwy-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt+=("$pkg")
done
if [ ${#need_apt[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${need_apt[@]}"
fi

if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
# cmake and ninja for the C++ test builds; the package build gets its own.
.venv/bin/python -m pip install -q "cmake>=3.18" ninja
# The package was distributed as "tmatrix" up to 0.1.0 and is "tmatrix-rock" now. An install under the old
# name shares the tmatrix/ folder, and uninstalling it later would delete files of the new one: remove it
# before the new one goes in (any "tmatrix" distribution here clashes with it, the unrelated project too).
if .venv/bin/python -c 'import importlib.metadata as m, sys; m.distribution("tmatrix")' 2>/dev/null; then
  echo "removing the distribution 'tmatrix' from .venv: it shares the package's folder with tmatrix-rock"
  .venv/bin/python -m pip uninstall -q -y tmatrix
fi
.venv/bin/python -m pip install -q ".[test,plot]"
