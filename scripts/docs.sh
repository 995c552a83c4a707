#!/usr/bin/env bash
# Builds the documentation site into docs/_build/html:
#   1. sets everything up (scripts/setup.sh: apt packages, .venv, the package);
#   2. installs the packages of the `docs` extra of pyproject.toml into .venv
#      (Sphinx, sphinx-gallery, numpydoc, the theme, sphinx-argparse);
#   3. builds the site from docs/ with warnings as errors: the user guide, the
#      gallery (every script of examples/ is run and its figures drawn), the
#      command-line reference and the API reference from the docstrings.
# Generated pages (docs/api/generated, docs/gallery) are made afresh, so that
# every example runs against the installed package. Nothing is fetched at
# build time.
# Usage: bash scripts/docs.sh [--no-setup]
#   --no-setup  skip step 1 (scripts/test.sh has just run it).
set -euo pipefail
cd "$(dirname "$0")/.."
setup=1
for arg in "$@"; do
  case "$arg" in
    --no-setup) setup=0 ;;
    *) echo "usage: bash scripts/docs.sh [--no-setup]" >&2; exit 2 ;;
  esac
done

[ "$setup" -eq 0 ] || bash scripts/setup.sh
py=.venv/bin/python

# The docs extra's requirements, without reinstalling the package itself.
requirements=$(mktemp)
trap 'rm -f "$requirements"' EXIT
"$py" - >"$requirements" <<'PYTHON'
try:
    import tomllib
except ImportError:  # Python < 3.11
    import tomli as tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["docs"]))
PYTHON
"$py" -m pip install -q -r "$requirements"

rm -rf docs/_build docs/api/generated docs/gallery
started=$(date +%s)
# -W --keep-going: every warning is reported, and any warning (a broken
# example, docstring or link) fails the build. MPLBACKEND: no display.
MPLBACKEND=Agg "$py" -m sphinx -b html -W --keep-going -q docs docs/_build/html
echo "docs built in $(( $(date +%s) - started )) s: docs/_build/html/index.html"
