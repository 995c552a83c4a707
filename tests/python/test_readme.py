"""Every code block of the README and of the documentation's pages runs as printed.

Python blocks run as scripts in a fresh interpreter; command blocks that call
``tmatrix`` run in a shell; the model file and the run's summary printed in
the guide are those of the shipped example. Blocks that install, build or
benchmark (pip, cmake, scripts/*.sh, benchmarks/) are left to the scripts
that run them.
"""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

try:
    import tomllib
except ImportError:  # Python < 3.11
    import tomli as tomllib

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
DOCS = ROOT / "docs"
PAGES = sorted([DOCS / "getting_started.rst", DOCS / "development.rst", *(DOCS / "guide").glob("*.rst")])
# A command of the package, as the pages print it (a continued line ends in a backslash).
COMMAND = re.compile(r"^(\.venv/bin/)?tmatrix ")


def markdown_blocks(path, language):
    return re.findall(rf"^```{language}\n(.*?)^```", path.read_text(encoding="utf-8"), flags=re.S | re.M)


def rst_blocks(path, language):
    """The bodies of the page's ``.. code-block:: language`` directives, dedented."""
    blocks = []
    lines = path.read_text(encoding="utf-8").splitlines()
    for i, line in enumerate(lines):
        if line.strip() != f".. code-block:: {language}":
            continue
        body = []
        for following in lines[i + 1:]:
            if following.strip() and not following.startswith(" "):
                break
            body.append(following)
        text = textwrap.dedent("\n".join(body)).strip("\n")
        text = "\n".join(line for line in text.splitlines() if not line.startswith(":"))  # directive options
        blocks.append(text.strip("\n") + "\n")
    return blocks


def cases(language):
    found = [(f"README.md[{i}]", block) for i, block in enumerate(markdown_blocks(README, language))]
    for page in PAGES:
        name = page.relative_to(DOCS).as_posix()
        found += [(f"{name}[{i}]", block) for i, block in enumerate(rst_blocks(page, language))]
    return found


PYTHON = cases("python")
COMMANDS = [(name, block) for name, block in cases("bash")
            if all(COMMAND.match(line) or line.startswith(" ") for line in block.splitlines() if line.strip())]


def test_the_pages_have_blocks_to_run():
    # A changed directive or fence must not silently leave every block untested.
    assert {name.split("[")[0] for name, _ in PYTHON} >= {
        "README.md", "getting_started.rst", "guide/compute.rst", "guide/pores.rst", "guide/rocks_and_fluids.rst",
        "guide/well_logs.rst", "guide/calibration.rst", "guide/dask.rst", "guide/compatibility.rst"}
    assert {name.split("[")[0] for name, _ in COMMANDS} >= {"guide/well_logs.rst", "guide/calibration.rst",
                                                             "guide/command_line.rst"}


@pytest.mark.parametrize("name, block", PYTHON, ids=[name for name, _ in PYTHON])
def test_python_block_runs_as_a_script(name, block, tmp_path):
    # A file of its own in an empty folder, run by a fresh interpreter: what a newcomer does with it.
    script = tmp_path / "block.py"
    script.write_text(block, encoding="utf-8")
    result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                            timeout=300, env=dict(os.environ, MPLBACKEND="Agg"))
    assert result.returncode == 0, f"{name}:\n{block}\n{result.stderr[-3000:]}"


def run_commands(block, folder):
    """Runs a command block as a clone's root would: python/ and .venv/bin linked into an empty folder."""
    # The commands name files from the root of a clone (python/tmatrix/data/...) and .venv/bin/tmatrix;
    # the outputs (out/...) land in the folder.
    (folder / "python").symlink_to(ROOT / "python")
    bin_dir = Path(sys.executable).parent
    (folder / ".venv").mkdir()
    (folder / ".venv" / "bin").symlink_to(bin_dir)
    env = dict(os.environ, MPLBACKEND="Agg", PATH=f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}")
    return subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=folder, capture_output=True, text=True,
                          timeout=600, env=env)


@pytest.mark.parametrize("name, block", COMMANDS, ids=[name for name, _ in COMMANDS])
def test_command_block_runs(name, block, tmp_path):
    result = run_commands(block, tmp_path)
    assert result.returncode == 0, f"{name}:\n{block}\n{result.stderr[-3000:]}"
    assert (tmp_path / "out").is_dir(), f"{name} wrote nothing to out/"


def test_the_printed_summary_is_what_the_example_run_prints(tmp_path):
    # The guide shows the summary of the example well's run: the data, the model or the summary's
    # format changing must not leave it stale. Only the run time differs from run to run.
    page = DOCS / "guide" / "well_logs.rst"
    command = rst_blocks(page, "bash")[0]
    (printed,) = rst_blocks(page, "text")
    result = run_commands(command, tmp_path)
    assert result.returncode == 0, result.stderr[-3000:]

    def without_time(text):
        return [line.rstrip() for line in text.strip().splitlines() if not line.strip().startswith("time ")]

    assert without_time(result.stdout) == without_time(printed)


def test_the_printed_model_file_is_the_shipped_one():
    # The guide prints the example model file "complete": its settings must be those of the file.
    (block,) = rst_blocks(DOCS / "guide" / "well_logs.rst", "toml")
    shipped = (ROOT / "python" / "tmatrix" / "data" / "example_model.toml").read_text(encoding="utf-8")
    assert tomllib.loads(block) == tomllib.loads(shipped)
