"""Effective elastic response of porous, fluid-saturated rocks by the T-matrix method.

:func:`compute` returns the phase velocities, attenuations and density (and,
on request, the complex effective stiffness) of an isotropic mineral host
with fluid-filled spheroidal pores, for NumPy-broadcast inputs in SI units
(permeability in mD, viscosity in cP). :mod:`tmatrix.materials` holds typical
minerals and fluids; :mod:`tmatrix.rocks` mixes minerals by their volume
fractions, :mod:`tmatrix.fluids` gives brine, oil, gas and CO2 at pressure and
temperature and mixes them by saturation, and :mod:`tmatrix.conditions`
estimates pressure, temperature and the overburden from depth;
:mod:`tmatrix.stress` lets the pores close under effective stress, and
:func:`timelapse` (:mod:`tmatrix.grids`) gives the 4D response of a reservoir
grid; :mod:`tmatrix.montecarlo` draws uncertain inputs of a model file and
gives the chance that a change of the rock shows. ``tmatrix._core`` is the
compiled batch core behind it.

The distribution is ``tmatrix-rock`` (``pip install tmatrix-rock``); the
package index's ``tmatrix`` is an unrelated project, which must not be
installed beside it. ``import tmatrix`` warns when one is installed
beside this package; ``tmatrix --version`` reports on the install.
"""

# First, so that a mixed-up install is reported even if a later import fails on it.
from . import _distribution
from ._distribution import __version__

_distribution.warn_on_import()

from . import _core, conditions, fluids, materials, rocks, stress  # noqa: F401
from ._compute import Result, compute
from .grids import timelapse
from ._validation import OutsideRangeWarning

__all__ = ["OutsideRangeWarning", "Result", "compute", "conditions", "fluids", "materials", "rocks", "stress",
           "timelapse"]
