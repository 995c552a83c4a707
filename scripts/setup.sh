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
.venv/bin/python -m pip install -q ".[test,plot]"
