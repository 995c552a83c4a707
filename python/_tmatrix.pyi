"""The compatibility module ``_tmatrix``: the interface of existing scripts (type stubs).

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
    """Write qP, qSV, SH velocity and density of ``dim`` samples into ``out_np``.

    The pore shapes come from a built-in scenario, with one connected and one
    aligned share for all samples. The interpreter lock is held during the
    call. Values are not checked: non-physical input gives NaN or infinite
    results.

    Parameters
    ----------
    out_np : numpy.ndarray of float64, shape (dim, 4)
        Receives, per sample, the qP, qSV and SH phase velocities [m/s] and
        the density [kg/m^3]; written in place, so it must be writeable,
        aligned, C-contiguous and in native byte order.
    dim : int
        Number of samples.
    mineral_property_np : array_like, shape (dim, 3)
        Bulk modulus [Pa], shear modulus [Pa], density [kg/m^3] of the host.
    fluid_property_np : array_like, shape (dim, 4)
        Bulk modulus [Pa], density [kg/m^3], permeability [mD], viscosity
        [cP] of the pore fluid.
    phi_vector_np : array_like, shape (dim,)
        Porosity [-].
    in_scenario : int
        Built-in scenario 2, 3 or 4; any other number means 1.
    frequency : float
        Frequency [Hz]; positive.
    angle_of_sym_plane : float
        Angle of the wave normal from the symmetry axis [deg].
    per_inc_con : float
        Connected share of every pore family [-].
    per_inc_any : float
        Aligned share of every pore family [-].

    Returns
    -------
    int
        Always 0.

    Raises
    ------
    TypeError
        ``out_np`` is not a float64 array in native byte order.
    ValueError
        ``out_np`` is read-only, misaligned or not C-contiguous, or an array
        is shorter than ``dim`` requires.
    RuntimeError
        A frequency that is not positive (with at least one sample).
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
    """Like :func:`tmatrix_porosity`, with explicit pore sets.

    Parameters
    ----------
    out_np : numpy.ndarray of float64, shape (out_N, 4)
        Receives qP, qSV, SH velocity [m/s] and density [kg/m^3] per sample,
        in place (as in :func:`tmatrix_porosity`).
    out_N : int
        Number of samples.
    mineral_property_np, fluid_property_np, phi_vector_np : array_like
        As in :func:`tmatrix_porosity`, one row or value per sample.
    alpha_np, v_np : array_like
        Aspect ratios and fractions of the porosity [-] of all sets,
        concatenated.
    alpha_size_np : array_like of int32, shape (alpha_N,)
        Number of families of each set.
    alpha_N : int
        Number of sets: 1 (one set for all samples) or ``out_N`` (one per
        sample).
    frequency : float
        Frequency [Hz]; positive.
    angle : float
        Angle of the wave normal from the symmetry axis [deg].
    inc_con_np, inc_ani_np : array_like, shape (inc_con_N,)
        Connected and aligned shares [-]: one pair for all samples or one
        per sample.
    inc_con_N : int
        Number of share pairs. Supported: one set and one share pair
        (``alpha_N == 1``, ``inc_con_N == 1``); one set per sample and one
        share pair (``alpha_N == out_N``, ``inc_con_N == 1``); one set and
        one share pair per sample (``alpha_N == inc_con_N == out_N``).

    Raises
    ------
    TypeError, ValueError, RuntimeError
        As :func:`tmatrix_porosity`; ValueError also for a combination of
        counts other than the three above, and for arrays shorter than the
        counts require.
    """
