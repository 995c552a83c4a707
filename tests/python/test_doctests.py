"""The short examples in the docstrings run and print what they show (doctests)."""

import doctest
import importlib

import numpy as np
import pytest

# Modules whose docstrings hold examples; each must keep at least one.
MODULES = ["tmatrix._compute", "tmatrix.materials", "tmatrix.conditions", "tmatrix.rocks"]


@pytest.mark.parametrize("module_name", MODULES)
def test_docstring_examples(module_name):
    module = importlib.import_module(module_name)
    with np.printoptions(legacy=False):
        result = doctest.testmod(module, optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE,
                                 verbose=False, report=True)
    assert result.attempted > 0, f"{module_name} has no docstring examples left"
    assert result.failed == 0, f"{result.failed} of {result.attempted} examples of {module_name} failed (see above)"
