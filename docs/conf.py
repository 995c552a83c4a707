"""Sphinx configuration of the tmatrix documentation.

Built by ``bash scripts/docs.sh`` with warnings as errors. Nothing is fetched
at build time: no intersphinx, no remote images. The gallery runs every
script of ``examples/`` and shows its figures.
"""

import os
import sys
from pathlib import Path

import tmatrix

DOCS = Path(__file__).resolve().parent
ROOT = DOCS.parent
sys.path.insert(0, str(DOCS / "_ext"))
# Figures are drawn without a display, in the build as in the package.
os.environ.setdefault("MPLBACKEND", "Agg")

project = "tmatrix-rock"  # the distribution; the package imports as tmatrix
author = "the tmatrix developers"
copyright = "the tmatrix developers, MIT licence"
release = tmatrix.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.mathjax",
    "sphinx.ext.viewcode",
    "numpydoc",
    "sphinxarg.ext",
    "sphinx_gallery.gen_gallery",
    "stubdoc",
]

templates_path = ["_templates"]
exclude_patterns = ["_build", "gallery/*.ipynb", "gallery/*.py", "gallery/*.zip", "gallery/*.json"]
root_doc = "index"
default_role = "code"
# Quotes and ellipses only: "--model" in the command help must not become an en dash.
smartquotes_action = "qe"
nitpicky = False

# API reference: one page per module, every name of its __all__.
autosummary_generate = True
autosummary_ignore_module_all = False
autosummary_imported_members = True
autodoc_typehints = "none"          # the numpydoc sections carry types and units
autodoc_member_order = "bysource"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False
numpydoc_attributes_as_param_list = True
# Every documented public object needs a docstring: a missing one fails the build.
numpydoc_validation_checks = {"GL08"}

# The native modules are documented from their type stubs (see _ext/stubdoc.py).
stubdoc_stubs = {
    "_tmatrix": ROOT / "python" / "_tmatrix.pyi",
    "tmatrix._core": ROOT / "python" / "tmatrix" / "_core.pyi",
}

sphinx_gallery_conf = {
    "examples_dirs": str(ROOT / "examples"),
    "gallery_dirs": "gallery",
    "filename_pattern": r"\.py$",        # run every example, not only plot_*.py
    "within_subsection_order": "gallery_order.ExampleOrder",
    "download_all_examples": False,
    "remove_config_comments": True,
    "abort_on_example_error": False,
    "only_warn_on_example_error": False,
    "matplotlib_animations": False,
    "image_scrapers": ("matplotlib",),
    "reset_modules": ("matplotlib",),
    "show_memory": False,
    "plot_gallery": "True",
    "backreferences_dir": None,
    "write_computation_times": False,
}

html_theme = "pydata_sphinx_theme"
html_title = f"tmatrix-rock {release}"
html_static_path = []
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "secondary_sidebar_items": ["page-toc"],
}
html_context = {"default_mode": "light"}
html_show_sourcelink = False
