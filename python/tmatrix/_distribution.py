"""The distribution this package is installed as, and other installs that share its folder.

The package imports as ``tmatrix`` but is distributed as ``tmatrix-rock``: the
name ``tmatrix`` on the package index belongs to an unrelated project. Two
distributions that install one ``tmatrix/`` folder overwrite each other's
files, and uninstalling either one deletes files of the other. This module tells the user when that is the case.
It reads only the installed metadata (the ``*.dist-info`` folders and their
file lists): nothing of another distribution is imported or run.

``__version__`` here is the one place of the version: the build reads it
into the wheel's metadata (pyproject.toml, ``tool.scikit-build.metadata``).
"""

from __future__ import annotations

import base64
import hashlib
import sys
import warnings
from importlib import metadata
from pathlib import Path
from typing import List, NamedTuple, Optional

__version__ = "0.2.0"
DISTRIBUTION = "tmatrix-rock"
OLD_NAME = "tmatrix"
# The summary this package had while it was distributed as ``tmatrix`` (0.1.0): it tells an older install
# of this package under the old name from the unrelated project of that name.
_OLD_SUMMARY = "Effective elastic response of porous, fluid-saturated rocks by the T-matrix method"
_FIX = f"pip uninstall -y {OLD_NAME} {DISTRIBUTION}, then pip install {DISTRIBUTION}"


class Finding(NamedTuple):
    """One finding about the install: ``serious`` ones mean files of two distributions are mixed up."""

    serious: bool
    text: str


def _package_init() -> Path:
    return Path(__file__).resolve().parent / "__init__.py"


def _record_entry(dist: metadata.Distribution) -> Optional[metadata.PackagePath]:
    """The entry for ``tmatrix/__init__.py`` in the distribution's file list, if it has one."""
    for entry in dist.files or ():
        if tuple(entry.parts) == ("tmatrix", "__init__.py"):
            return entry
    return None


def _location(dist: metadata.Distribution) -> Optional[Path]:
    entry = _record_entry(dist)
    if entry is None:
        return None
    return Path(dist.locate_file(entry)).resolve().parent


def _changed_files(dist: metadata.Distribution) -> List[str]:
    """Python files of the package whose content differs from the hash the installer recorded."""
    changed = []
    for entry in dist.files or ():
        if entry.parts[0] != "tmatrix" or entry.suffix != ".py" or entry.hash is None or entry.hash.mode != "sha256":
            continue
        path = Path(dist.locate_file(entry))
        try:
            digest = hashlib.sha256(path.read_bytes()).digest()
        except OSError:
            changed.append(f"{entry.as_posix()} (missing)")
            continue
        if base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii") != entry.hash.value:
            changed.append(entry.as_posix())
    return changed


def _describe(dist: metadata.Distribution) -> str:
    summary = (dist.metadata.get("Summary") or "").strip()
    return f"'{dist.metadata.get('Name', OLD_NAME)}' {dist.version}" + (f" ({summary})" if summary else "")


def findings(full: bool = False) -> List[Finding]:
    """What the installed metadata says about this package; an empty list for a clean install.

    ``full`` also compares the package's Python files with the hashes recorded at install time (a few
    milliseconds; ``tmatrix --version`` does it, ``import tmatrix`` does not).
    """
    here = _package_init().parent
    found: List[Finding] = []
    own = list(metadata.distributions(name=DISTRIBUTION))
    ours = [dist for dist in own if _location(dist) == here]
    if not ours:
        if own:
            installed = "installed elsewhere: " + ", ".join(str(_location(d) or d.locate_file("")) for d in own)
        else:
            installed = f"not installed for {sys.executable}"
        found.append(Finding(False, f"this tmatrix is not tmatrix-rock as installed: no metadata of the "
                                    f"distribution {DISTRIBUTION} lists the package at {here} (a source tree on "
                                    f"sys.path, or a copy of the files?); {DISTRIBUTION} is {installed}"))
    elif full:
        changed = _changed_files(ours[0])
        if changed:
            shown = ", ".join(changed[:5]) + (f" and {len(changed) - 5} more" if len(changed) > 5 else "")
            found.append(Finding(True, f"this tmatrix is not tmatrix-rock as installed: files of {DISTRIBUTION} "
                                       f"at {here} were changed since it was installed ({shown}); another "
                                       f"distribution that installs a package named tmatrix overwrites them. "
                                       f"To repair: {_FIX}"))
    seen = set()
    for dist in metadata.distributions(name=OLD_NAME):
        location = _location(dist)
        key = (dist.version, str(location or Path(dist.locate_file("")).resolve()))
        if key in seen:  # the same folder twice on sys.path
            continue
        seen.add(key)
        older_self = (dist.metadata.get("Summary") or "").strip() == _OLD_SUMMARY
        if older_self:
            what = (f"the distribution {_describe(dist)} is this package's older install under its former name "
                    f"'{OLD_NAME}'")
        else:
            what = f"the distribution {_describe(dist)} is another project, unrelated to {DISTRIBUTION}"
        if location == here:
            where = (f"; it installed files into this package's folder {here}, so the two overwrite each other "
                     f"and uninstalling one deletes files of the other")
        else:
            where = (f"; it is installed in this environment too ({location or dist.locate_file('')}), and which "
                     f"of the two 'import tmatrix' finds depends on sys.path")
        found.append(Finding(True, f"{what}{where}. Never install '{OLD_NAME}' for this package (pip install "
                                   f"{DISTRIBUTION}). To repair: {_FIX}"))
    return found


def version_report() -> "tuple[str, bool]":
    """The text of ``tmatrix --version`` and whether the install is sound (no serious finding)."""
    try:
        found = findings(full=True)
    except Exception as error:  # the metadata cannot be read: say so, the version is still known
        found = [Finding(False, f"the installed metadata could not be read: {type(error).__name__}: {error}")]
    lines = [f"{DISTRIBUTION} {__version__}"]
    lines += [("warning: " if finding.serious else "note: ") + finding.text for finding in found]
    return "\n".join(lines), not any(finding.serious for finding in found)


class DistributionWarning(UserWarning):
    """Files of another distribution share this package's name or folder."""


def warn_on_import() -> None:
    """Warns once, at import, when another distribution installs a package named tmatrix beside this one."""
    try:
        serious = [finding.text for finding in findings() if finding.serious]
    except Exception:  # a check of the metadata must never break the import
        return
    for text in serious:
        warnings.warn(text, DistributionWarning, stacklevel=2)
