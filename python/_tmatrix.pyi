"""Type stubs of the compatibility module ``_tmatrix``.

Units: moduli [Pa], densities [kg/m^3], permeability [mD], viscosity [cP],
frequency [Hz], angles [deg] from the symmetry axis.
"""

import numpy as np
import numpy.typing as npt

def tmatrix_porosity(
    out_np: npt.NDArray[np.float64],
    dim: int,
    mineral_property_np: npt.ArrayLike,
    fluid_property_np: npt.ArrayLike,
    phi_vector_np: npt.ArrayLike,
    in_scenario: int,
    frequency: float,
    angle_of_sym_plane: float,
    per_inc_con: float,
    per_inc_any: float,
) -> int:
    """Writes qP, qSV, SH velocity [m/s] and density [kg/m^3] of ``dim`` samples into ``out_np``.

    Rows: mineral (bulk modulus, shear modulus, density), fluid (bulk
    modulus, density, permeability, viscosity), one porosity per sample.
    Pore shapes from built-in scenario ``in_scenario`` (2, 3, 4; anything
    else means 1); ``per_inc_con`` and ``per_inc_any`` are the connected and
    aligned shares of every pore family. ``out_np`` must be a writeable
    C-contiguous float64 array. Returns 0.
    """

def tmatrix_porosity_noscenario(
    out_np: npt.NDArray[np.float64],
    out_N: int,
    mineral_property_np: npt.ArrayLike,
    fluid_property_np: npt.ArrayLike,
    phi_vector_np: npt.ArrayLike,
    alpha_np: npt.ArrayLike,
    v_np: npt.ArrayLike,
    alpha_size_np: npt.ArrayLike,
    alpha_N: int,
    frequency: float,
    angle: float,
    inc_con_np: npt.ArrayLike,
    inc_ani_np: npt.ArrayLike,
    inc_con_N: int,
) -> None:
    """Like ``tmatrix_porosity`` with explicit pore sets.

    ``alpha_np`` and ``v_np`` hold the aspect ratios and porosity fractions
    of all sets concatenated, ``alpha_size_np`` (int32) the number of
    families of each set. Supported: one set and one share pair
    (``alpha_N == 1``, ``inc_con_N == 1``); one set per sample and one share
    pair (``alpha_N == out_N``, ``inc_con_N == 1``); one set and one share
    pair per sample (``alpha_N == inc_con_N == out_N``).
    """
