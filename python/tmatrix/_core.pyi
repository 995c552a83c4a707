"""Batch core of the tmatrix package: the T-matrix sample pipeline over arrays, multithreaded.

Type stubs of the compiled module; :func:`tmatrix.compute` is the interface
to use, with keyword arguments, checks and named results.
"""

from typing import Any, Dict, Tuple, Union

import numpy as np
import numpy.typing as npt

def compute(
    mineral: npt.ArrayLike,
    fluid: npt.ArrayLike,
    porosity: npt.ArrayLike,
    connected: npt.ArrayLike,
    aligned: npt.ArrayLike,
    angle: npt.ArrayLike,
    aspect_ratios: npt.ArrayLike,
    fractions: npt.ArrayLike,
    frequency: npt.ArrayLike,
    threads: int,
    reduced: bool,
    waves: bool,
    stiffness: bool,
) -> Dict[str, npt.NDArray[np.generic]]:
    """Run the T-matrix model for n samples at m frequencies each.

    The batch core behind :func:`tmatrix.compute`, which checks the values,
    broadcasts the inputs and converts the stiffness to Voigt notation; this
    function only converts and checks shapes. It releases the interpreter
    lock while it runs.

    Parameters
    ----------
    mineral : array_like, shape (n, 3)
        Bulk modulus [Pa], shear modulus [Pa] and density [kg/m^3] of the host.
    fluid : array_like, shape (n, 4)
        Bulk modulus [Pa], density [kg/m^3], permeability [mD] and viscosity
        [cP] of the pore fluid.
    porosity, connected, aligned : array_like, shape (n,)
        Porosity, connected share and aligned share of every pore family [-].
    angle : array_like, shape (n,)
        Angle of the wave normal from the symmetry axis [deg].
    aspect_ratios, fractions : array_like, shape (k,) or (n, k)
        The k pore families: one set for all samples or one set per sample
        (either may be per sample while the other is shared) [-].
    frequency : array_like, shape (m,) or (n, m)
        Frequencies [Hz], shared or per sample; positive.
    threads : int
        Worker threads; 0 for all cores.
    reduced : bool
        Return the velocities as the compatibility module ``_tmatrix``
        reduces them (qP the coupled wave of larger modulus).
    waves : bool
        Return the exact plane waves of the complex stiffness (qP the
        coupled wave polarised closer to the wave normal, as in
        ``tmatrix.compute``).
    stiffness : bool
        Return the complex effective stiffness.

    Returns
    -------
    dict
        ``"density"`` (n,) [kg/m^3]; with ``reduced``, ``"velocities"``
        (n, m, 3): qP, qSV, SH [m/s]; with ``waves``, ``"waves_velocity"``
        (n, m, 3) [m/s] and ``"waves_inverse_q"`` (n, m, 3) [-], qP, qSV, SH
        each; with
        ``stiffness``, ``"stiffness"`` (n, m, 6, 6) complex [Pa] in Kelvin
        notation (C44 = 2 mu).

    Raises
    ------
    ValueError
        Shapes that do not match, or unequal numbers of families.
    RuntimeError
        A frequency that is not positive.
    """

def scenario_shapes(scenario: int) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Aspect ratios and porosity fractions of a built-in scenario.

    Parameters
    ----------
    scenario : int
        1 to 4; any other number means 1.

    Returns
    -------
    aspect_ratios, fractions : numpy.ndarray
        One value per pore family [-]; the fractions add up to 1.
    """

def pore_compliance(
    aspect_ratio: npt.ArrayLike, bulk_modulus: npt.ArrayLike, shear_modulus: npt.ArrayLike
) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Compliances of dry spheroidal pores in an isotropic host.

    Parameters
    ----------
    aspect_ratio : array_like
        Aspect ratio of each pore [-], in (0, 1].
    bulk_modulus, shear_modulus : array_like
        Moduli of the host [Pa], as many as aspect ratios.

    Returns
    -------
    volume, aspect : numpy.ndarray
        -dV/(V dP) and -dalpha/(alpha dP) [1/Pa] under a hydrostatic load dP;
        NaN where an input is out of range.
    """

def closure_pore_sets(
    stress_change: npt.ArrayLike, bulk_modulus: npt.ArrayLike, shear_modulus: npt.ArrayLike,
    porosity: npt.ArrayLike, aspect_ratios: npt.ArrayLike, fractions: npt.ArrayLike
) -> Dict[str, npt.NDArray[Any]]:
    """Pore sets of n samples under the elastic closure law.

    Parameters
    ----------
    stress_change : array_like
        Effective stress minus the reference stress [Pa], (n,).
    bulk_modulus, shear_modulus : array_like
        Moduli of the host the pores deform in [Pa], (n,).
    porosity : array_like
        Porosity at the reference stress [-], (n,).
    aspect_ratios, fractions : array_like
        The reference set [-]: (k,) for all samples or (n, k) per sample.

    Returns
    -------
    dict
        ``'aspect_ratios'``, ``'fractions'``, ``'closed'`` (bool) and
        ``'closing_change'`` (the rise of the effective stress at which each
        family closes [Pa], inf for never), each (n, k), and ``'porosity'``
        (n,).
    """

def simd_target() -> Dict[str, Union[str, int]]:
    """The instruction set the sample loops run on, chosen at run time.

    Every instruction set gives the same results, bit for bit; this tells
    which one a run used (the benchmarks print it).

    Returns
    -------
    dict
        ``'instruction_set'``: its name (for example ``'AVX2'``, or ``'AVX3'``
        for AVX-512); ``'lanes'``: the samples evaluated together per block.
    """
