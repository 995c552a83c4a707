"""Typical minerals and pore fluids, ready to pass to :func:`tmatrix.compute`.

Each record is a frozen dataclass whose :meth:`~Mineral.as_kwargs` returns the
keyword arguments of :func:`tmatrix.compute` it stands for, so records and
explicit values combine freely::

    import tmatrix
    from tmatrix.materials import BRINE, CALCITE

    r = tmatrix.compute(**CALCITE.as_kwargs(), **BRINE.as_kwargs(), permeability=100.0,
                        porosity=0.2, scenario=3, connected=0.5, frequency=50.0)

Permeability is a property of the rock, not of the fluid, so no record holds
it. Make your own record for any other material, e.g.
``Mineral("anhydrite", 54.9e9, 29.0e9, 2980.0, source="...")``.

=========  ===========  ===========  ==================  ===============
record     K [GPa]      mu [GPa]     density [kg/m^3]    viscosity [cP]
=========  ===========  ===========  ==================  ===============
CALCITE    70.8         30.3         2710
QUARTZ     37.0         44.0         2650
DOLOMITE   94.9         45.0         2870
CLAY       21.0         7.0          2600
BRINE      2.7                       1050                1.0
OIL        1.0                       800                 5.0
GAS        0.05                      150                 0.02
=========  ===========  ===========  ==================  ===============

The mineral values are from the mineral table of Mavko, Mukerji & Dvorkin,
*The Rock Physics Handbook*, 2nd ed. (Cambridge University Press, 2009),
section 7.1, which lists several measurements for most minerals; the fluid
values are typical reservoir values within the ranges of Batzle & Wang,
"Seismic properties of pore fluids", Geophysics 57, 1396-1408 (1992). Fluid
moduli, densities and viscosities depend strongly on pressure, temperature,
salinity and gas content: use values for your reservoir conditions where you
know them.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict

__all__ = ["Mineral", "Fluid", "CALCITE", "QUARTZ", "DOLOMITE", "CLAY", "BRINE", "OIL", "GAS"]


@dataclass(frozen=True)
class Mineral:
    """An isotropic mineral host.

    Parameters
    ----------
    name : str
        Name of the mineral.
    bulk_modulus : float
        Bulk modulus K [Pa].
    shear_modulus : float
        Shear modulus mu [Pa].
    density : float
        Density [kg/m^3].
    source : str
        Where the values come from.
    """

    name: str
    bulk_modulus: float
    shear_modulus: float
    density: float
    source: str = ""

    def as_kwargs(self) -> Dict[str, float]:
        """The mineral as keyword arguments of :func:`tmatrix.compute`.

        Returns
        -------
        dict
            ``mineral_bulk_modulus`` [Pa], ``mineral_shear_modulus`` [Pa] and
            ``mineral_density`` [kg/m^3].

        Examples
        --------
        >>> from tmatrix.materials import CALCITE
        >>> CALCITE.as_kwargs()
        {'mineral_bulk_modulus': 70800000000.0, 'mineral_shear_modulus': 30300000000.0, 'mineral_density': 2710.0}
        """
        return {
            "mineral_bulk_modulus": self.bulk_modulus,
            "mineral_shear_modulus": self.shear_modulus,
            "mineral_density": self.density,
        }


@dataclass(frozen=True)
class Fluid:
    """A pore fluid.

    Parameters
    ----------
    name : str
        Name of the fluid.
    bulk_modulus : float
        Bulk modulus Kf [Pa].
    density : float
        Density [kg/m^3].
    viscosity : float
        Dynamic viscosity [cP] (1 cP = 1 mPa s).
    source : str
        Where the values come from.
    """

    name: str
    bulk_modulus: float
    density: float
    viscosity: float
    source: str = ""

    def as_kwargs(self) -> Dict[str, float]:
        """The fluid as keyword arguments of :func:`tmatrix.compute`.

        Returns
        -------
        dict
            ``fluid_bulk_modulus`` [Pa], ``fluid_density`` [kg/m^3] and
            ``viscosity`` [cP].
        """
        return {
            "fluid_bulk_modulus": self.bulk_modulus,
            "fluid_density": self.density,
            "viscosity": self.viscosity,
        }


_HANDBOOK = "Mavko, Mukerji & Dvorkin, The Rock Physics Handbook, 2nd ed. (2009), sect. 7.1, mineral table"
_BATZLE_WANG = "Batzle & Wang, Seismic properties of pore fluids, Geophysics 57, 1396-1408 (1992)"

CALCITE = Mineral("calcite", 70.8e9, 30.3e9, 2710.0, source=_HANDBOOK)
"""Calcite: K = 70.8 GPa, mu = 30.3 GPa, 2710 kg/m^3 (Mavko, Mukerji & Dvorkin,
The Rock Physics Handbook, 2009, mineral table; the table also lists stiffer
single-crystal averages such as K = 76.8 GPa, mu = 32.0 GPa)."""

QUARTZ = Mineral("quartz", 37.0e9, 44.0e9, 2650.0, source=_HANDBOOK)
"""Quartz: K = 37 GPa, mu = 44 GPa, 2650 kg/m^3 (Mavko, Mukerji & Dvorkin,
The Rock Physics Handbook, 2009, mineral table)."""

DOLOMITE = Mineral("dolomite", 94.9e9, 45.0e9, 2870.0, source=_HANDBOOK)
"""Dolomite: K = 94.9 GPa, mu = 45 GPa, 2870 kg/m^3 (Mavko, Mukerji & Dvorkin,
The Rock Physics Handbook, 2009, mineral table)."""

CLAY = Mineral("clay", 21.0e9, 7.0e9, 2600.0, source=_HANDBOOK + " (clay after Tosaya, 1982)")
"""Clay (mixed clay minerals of shales): K = 21 GPa, mu = 7 GPa, 2600 kg/m^3,
the values Mavko, Mukerji & Dvorkin (The Rock Physics Handbook, 2009, mineral
table) give after Tosaya (1982); clay moduli are poorly known, and the same
table lists K = 25 GPa, mu = 9 GPa, 2550 kg/m^3 after Han (1986)."""

BRINE = Fluid("brine", 2.7e9, 1050.0, 1.0, source=_BATZLE_WANG + ", typical reservoir brine")
"""Brine: Kf = 2.7 GPa, 1050 kg/m^3, 1 cP; a moderately saline brine at
reservoir conditions, within the ranges of Batzle & Wang (1992)."""

OIL = Fluid("oil", 1.0e9, 800.0, 5.0, source=_BATZLE_WANG + ", typical live medium oil")
"""Oil: Kf = 1.0 GPa, 800 kg/m^3, 5 cP; a medium oil at reservoir conditions,
within the ranges of Batzle & Wang (1992)."""

GAS = Fluid("gas", 0.05e9, 150.0, 0.02, source=_BATZLE_WANG + ", typical natural gas at reservoir pressure")
"""Gas: Kf = 0.05 GPa, 150 kg/m^3, 0.02 cP; natural gas at a few tens of MPa
pore pressure, within the ranges of Batzle & Wang (1992)."""
