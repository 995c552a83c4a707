"""The distribution tmatrix-rock: its metadata, ``--version``, the report on clashing installs, the release's wheels.

The package index's ``tmatrix`` is an unrelated project that installs a package of the same import name;
the install layouts below are built from fake metadata (a ``*.dist-info`` folder and its file list) beside a
link to or a copy of the installed package, and checked in a fresh interpreter.
"""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from importlib import metadata
from pathlib import Path

import pytest

import tmatrix

try:
    import tomllib
except ImportError:  # Python < 3.11
    import tomli as tomllib

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = Path(tmatrix.__file__).resolve().parent
OLD_SUMMARY = "Effective elastic response of porous, fluid-saturated rocks by the T-matrix method"


def test_the_installed_metadata_is_tmatrix_rock_with_both_commands():
    dist = metadata.distribution("tmatrix-rock")
    assert dist.metadata["Name"] == "tmatrix-rock"
    assert dist.version == tmatrix.__version__
    # The pointer for a user who looks for the package under its old name.
    assert "not the unrelated 'tmatrix'" in dist.metadata["Summary"]
    scripts = {entry.name: entry.value for entry in dist.entry_points if entry.group == "console_scripts"}
    assert scripts == {"tmatrix": "tmatrix.cli:main", "tmatrix-rock": "tmatrix.cli:main"}


@pytest.mark.parametrize("command", [["tmatrix"], ["tmatrix-rock"], [sys.executable, "-m", "tmatrix"]],
                         ids=["tmatrix", "tmatrix-rock", "python-m"])
def test_version_names_the_distribution(command):
    if len(command) == 1:
        command = [str(Path(sysconfig.get_paths()["scripts"]) / command[0])]
    done = subprocess.run(command + ["--version"], capture_output=True, text=True, cwd=ROOT.parent)
    assert (done.returncode, done.stdout) == (0, f"tmatrix-rock {tmatrix.__version__}\n"), done.stderr
    assert "Warning" not in done.stderr


@pytest.mark.parametrize("page", ["README.md", "docs/getting_started.rst", "docs/guide/command_line.rst",
                                  "docs/development.rst"])
def test_the_pages_print_the_current_version(page):
    printed = set(re.findall(r"tmatrix[-_]rock[- ](\d+\.\d+\.\d+)", (ROOT / page).read_text(encoding="utf-8")))
    assert printed == {tmatrix.__version__}, page


def _dist_info(site, name, version, summary, files):
    """A fake installed distribution: its METADATA and a RECORD listing ``files`` (paths from ``site``)."""
    folder = site / f"{name.replace('-', '_')}-{version}.dist-info"
    folder.mkdir(parents=True)
    (folder / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\nSummary: {summary}\n")
    (folder / "RECORD").write_text("".join(f"{path},,\n" for path in files))


def _copy_of_the_package(site):
    shutil.copytree(PACKAGE, site / "tmatrix", ignore=shutil.ignore_patterns("__pycache__"))


def other_project_in_this_folder(site):
    (site / "tmatrix").symlink_to(PACKAGE, target_is_directory=True)
    _dist_info(site, "tmatrix", "1.2.2", "Something else entirely", ["tmatrix/__init__.py"])
    return "first"


def older_self_in_this_folder(site):
    (site / "tmatrix").symlink_to(PACKAGE, target_is_directory=True)
    _dist_info(site, "tmatrix", "0.1.0", OLD_SUMMARY, ["tmatrix/__init__.py"])
    return "first"


def other_project_elsewhere(site):
    # Last on sys.path: this package is the one imported, the other is only installed.
    (site / "tmatrix").mkdir()
    (site / "tmatrix" / "__init__.py").write_text("raise SystemExit('the other package was imported')\n")
    _dist_info(site, "tmatrix", "1.2.2", "Something else entirely", ["tmatrix/__init__.py"])
    return "last"


def changed_file(site):
    # A copy with the installer's record of it, then one module overwritten, as another install would.
    _copy_of_the_package(site)
    own = metadata.distribution("tmatrix-rock")
    record = next(entry for entry in own.files if entry.name == "RECORD")
    shutil.copytree(Path(own.locate_file(record)).parent, site / record.parts[0])
    with open(site / "tmatrix" / "materials.py", "a") as f:
        f.write("\n# another project's file\n")
    return "first"


def copy_without_metadata(site):
    _copy_of_the_package(site)
    return "first"


LAYOUTS = [
    # layout, exit code of --version, words it prints, whether import warns
    (other_project_in_this_folder, 1, ["warning:", "'tmatrix' 1.2.2 (Something else entirely) is another project",
                                       "overwrite each other", "pip uninstall -y tmatrix tmatrix-rock"], True),
    (older_self_in_this_folder, 1, ["warning:", "'tmatrix' 0.1.0", "older install under its former name",
                                    "uninstalling one deletes files of the other"], True),
    (other_project_elsewhere, 1, ["warning:", "is another project", "installed in this environment too",
                                  "depends on sys.path"], True),
    (changed_file, 1, ["warning:", "this tmatrix is not tmatrix-rock", "tmatrix/materials.py"], False),
    (copy_without_metadata, 0, ["note: this tmatrix is not tmatrix-rock", "installed elsewhere"], False),
]


@pytest.mark.parametrize("layout, code, words, import_warns", LAYOUTS, ids=[case[0].__name__ for case in LAYOUTS])
def test_version_reports_a_clashing_install(layout, code, words, import_warns, tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    where = layout(site)
    script = textwrap.dedent(f"""
        import sys, warnings
        sys.path.{'insert(0, ' if where == 'first' else 'append('}{str(site)!r})
        warnings.simplefilter("always")
        from tmatrix.cli import main
        sys.exit(main(["--version"]))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=tmp_path,
                          env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
    first, *rest = done.stdout.splitlines()
    assert first == f"tmatrix-rock {tmatrix.__version__}"
    assert done.returncode == code, done.stdout + done.stderr
    for word in words:
        assert word in "\n".join(rest), (word, done.stdout)
    assert ("DistributionWarning" in done.stderr) == import_warns, done.stderr


def _identifiers(platform):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CIBW_")}
    done = subprocess.run([sys.executable, "-m", "cibuildwheel", "--print-build-identifiers", "--platform", platform],
                          capture_output=True, text=True, cwd=ROOT, env=env)
    assert done.returncode == 0, done.stderr
    return set(done.stdout.split())


def test_the_release_builds_cpython_3_9_to_3_13_on_linux_and_macos():
    pytest.importorskip("cibuildwheel")
    versions = ["cp39", "cp310", "cp311", "cp312", "cp313"]
    assert _identifiers("linux") == {f"{v}-manylinux_{arch}" for v in versions for arch in ("x86_64", "aarch64")}
    assert _identifiers("macos") == {f"{v}-macosx_{arch}" for v in versions for arch in ("x86_64", "arm64")}
    assert _identifiers("windows") == set()


def test_the_release_steps_name_files_that_exist():
    config = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["tool"]["cibuildwheel"]
    for path in config["test-sources"]:
        assert (ROOT / path).is_file(), path
    assert config["test-command"].split()[1] in config["test-sources"]
    for platform in ("linux", "macos"):
        command = config[platform]["before-all"].split()
        assert command[0] == "bash" and (ROOT / command[1].replace("{project}/", "")).is_file(), command
