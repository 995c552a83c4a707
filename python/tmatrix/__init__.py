"""Effective elastic response of porous, fluid-saturated rocks by the T-matrix method.

:func:`compute` returns the phase velocities, attenuations and density (and,
on request, the complex effective stiffness) of an isotropic mineral host
with fluid-filled spheroidal pores, for NumPy-broadcast inputs in SI units
(permeability in mD, viscosity in cP). :mod:`tmatrix.materials` holds typical
minerals and fluids. ``tmatrix._core`` is the compiled batch core behind it.
"""

from . import _core, materials
from ._compute import Result, compute

__all__ = ["Result", "compute", "materials"]
__version__ = "0.1.0"
