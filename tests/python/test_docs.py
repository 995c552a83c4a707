"""The built documentation covers every public name, every command option and every example.

Reads the site that ``bash scripts/docs.sh`` builds (``scripts/test.sh`` builds
it just before the Python tests); skipped when it has not been built.
"""

import argparse
import importlib
import inspect
import re
import zlib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HTML = ROOT / "docs" / "_build" / "html"
INVENTORY = HTML / "objects.inv"

pytestmark = pytest.mark.skipif(not INVENTORY.exists(), reason="the docs are not built: bash scripts/docs.sh")

# The documented modules: each one's __all__ must be on its API page.
MODULES = ["tmatrix", "tmatrix.materials", "tmatrix.rocks", "tmatrix.fluids", "tmatrix.conditions", "tmatrix.stress",
           "tmatrix.io", "tmatrix.model", "tmatrix.wells", "tmatrix.fit", "tmatrix.templates", "tmatrix.plotting",
           "tmatrix.dask", "tmatrix.grids"]
# The compiled modules have no __all__: their public functions are documented from the stubs.
NATIVE = ["_tmatrix", "tmatrix._core"]


@pytest.fixture(scope="module")
def documented():
    """Python objects of the inventory: full name -> (role, page)."""
    data = INVENTORY.read_bytes()
    header_end = 0
    for _ in range(4):  # four header lines, then the zlib-compressed entries
        header_end = data.index(b"\n", header_end) + 1
    entries = {}
    for line in zlib.decompress(data[header_end:]).decode("utf-8").splitlines():
        match = re.match(r"(?x)(.+?)\s+(py:\w+)\s+(-?\d+)\s+(\S+)\s+(.*)", line)
        if match:
            name, role, _, uri, _ = match.groups()
            entries[name] = (role, uri.split("#")[0])
    return entries


def public_names(module_name):
    module = importlib.import_module(module_name)
    if hasattr(module, "__all__"):
        return list(module.__all__)
    return [name for name, value in vars(module).items() if not name.startswith("_") and callable(value)]


@pytest.mark.parametrize("module_name", MODULES + NATIVE)
def test_every_public_name_has_an_api_entry(module_name, documented):
    module = importlib.import_module(module_name)
    missing = []
    for name in public_names(module_name):
        value = getattr(module, name)
        full = value.__name__ if inspect.ismodule(value) else f"{module_name}.{name}"
        role, page = documented.get(full, (None, None))
        if role is None or not page.startswith("api/"):
            missing.append(full)
    assert not missing, f"not in the API reference (rebuild it with bash scripts/docs.sh): {missing}"


def test_every_command_option_is_in_the_cli_reference():
    from tmatrix.cli import build_parser

    page = (HTML / "cli.html").read_text(encoding="utf-8")
    (commands,) = [action for action in build_parser()._actions if action.dest == "command"]
    missing = [f"{name} {option}" for name, parser in commands.choices.items()
               for action in parser._actions if not isinstance(action, argparse._HelpAction)
               for option in action.option_strings if option not in page]
    assert set(commands.choices) <= set(re.findall(r"\b(run|template|fit|sweep|timelapse)\b", page))
    assert not missing, f"not in the command-line reference: {missing}"


@pytest.mark.parametrize("example", sorted(p.stem for p in (ROOT / "examples").glob("*.py")))
def test_every_example_has_a_gallery_page_with_its_figure(example):
    page = HTML / "gallery" / f"{example}.html"
    assert page.exists(), f"examples/{example}.py has no gallery page"
    assert f"sphx_glr_{example}_001.png" in page.read_text(encoding="utf-8"), f"examples/{example}.py drew no figure"
