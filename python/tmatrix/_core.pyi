"""Batch core of the tmatrix package: the T-matrix sample pipeline over arrays, multithreaded.

Type stubs of the compiled module; :func:`tmatrix.compute` is the interface
to use, with keyword arguments, checks and named results.
"""

from typing import Any, Dict, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

def compute(
    mineral: Optional[npt.ArrayLike],
    fluid: Optional[npt.ArrayLike],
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
    voigt: bool = False,
    count_nan: bool = False,
    intervals: Optional[Sequence[Optional[Tuple[float, float, bool, bool]]]] = None,
    columns: Optional[Sequence[npt.ArrayLike]] = None,
) -> Dict[str, Any]:
    """Run the T-matrix model for n samples at m frequencies each.

    The batch core behind :func:`tmatrix.compute`, which checks the values,
    broadcasts the inputs and converts the stiffness to Voigt notation; this
    function only converts and checks shapes. It releases the interpreter
    lock while it runs.

    Parameters
    ----------
    mineral : array_like, shape (n, 3), or None
        Bulk modulus [Pa], shear modulus [Pa] and density [kg/m^3] of the host
        (None with ``columns``).
    fluid : array_like, shape (n, 4), or None
        Bulk modulus [Pa], density [kg/m^3], permeability [mD] and viscosity
        [cP] of the pore fluid (None with ``columns``).
    porosity, connected, aligned : array_like, shape (n,)
        Porosity, connected share and aligned share of every pore family [-].
        A 1-D array is read with its stride (no copy of a view).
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
    voigt : bool, default False
        The stiffness in Voigt notation (C44 = mu) instead of Kelvin's,
        converted in the worker threads with the bits of NumPy's division of
        the shear rows and columns by sqrt(2).
    count_nan : bool, default False
        Also return the number of rows (sample, frequency) with a NaN
        velocity.
    columns : sequence of 7 arrays of shape (n,), optional
        The mineral's and the fluid's properties instead, one array per
        property in the order above, each read where it is, with its stride
        (a stride of 0 broadcasts one value to every sample); ``mineral`` and
        ``fluid`` are None then.
    intervals : sequence of 11, optional
        Checks of the per-sample values before anything is computed: for the
        mineral's 3 and the fluid's 4 properties, porosity, connected,
        aligned and angle, each None (no check) or (low, high, low_closed,
        high_closed), as :func:`all_within` takes them. The workers check
        each sample's values as they read them; with a value outside, the
        call stops and returns ``{"outside": [...]}``, the indices of the
        columns in which the workers found one, instead of results.

    Returns
    -------
    dict
        ``"density"`` (n,) [kg/m^3]; with ``reduced``, ``"velocities"``
        (n, m, 3): qP, qSV, SH [m/s]; with ``waves``, ``"waves_velocity"``
        (n, m, 3) [m/s] and ``"waves_inverse_q"`` (n, m, 3) [-], qP, qSV, SH
        each; with
        ``stiffness``, ``"stiffness"`` (n, m, 6, 6) complex [Pa] in Kelvin
        notation (C44 = 2 mu), or Voigt's with ``voigt``; with
        ``count_nan``, ``"rows_without_velocity"`` (int).

    Raises
    ------
    ValueError
        Shapes that do not match, or unequal numbers of families.
    RuntimeError
        A frequency that is not positive.
    """

def all_within(values: npt.ArrayLike, low: float, high: float, low_closed: bool, high_closed: bool,
               threads: int) -> bool:
    """Whether every value lies in the interval from ``low`` to ``high``.

    The check behind :func:`tmatrix.compute`'s value checks, which look for
    the offending value only where this is False.

    Parameters
    ----------
    values : array_like
        Any shape, cast to float64; a 1-D array is read with its stride.
    low, high : float
        The ends of the interval; infinite ends that are open make it a check
        of finite values too.
    low_closed, high_closed : bool
        Whether a value equal to the end lies in the interval.
    threads : int
        Worker threads for a large array; 0 for all cores.

    Returns
    -------
    bool
        False if any value lies outside, NaN included.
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
    porosity: npt.ArrayLike, aspect_ratios: npt.ArrayLike, fractions: npt.ArrayLike, threads: int = 1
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
    threads : int, default 1
        Worker threads, contiguous ranges of samples each (0: all cores);
        the sets do not depend on it.

    Returns
    -------
    dict
        ``'aspect_ratios'``, ``'fractions'``, ``'closed'`` (bool) and
        ``'closing_change'`` (the rise of the effective stress at which each
        family closes [Pa], inf for never), each (n, k), and ``'porosity'``
        (n,).
    """

def exponential_pore_sets(
    stress_change: npt.ArrayLike, decay_pressure: npt.ArrayLike, compliant_aspect_ratio: npt.ArrayLike,
    porosity: npt.ArrayLike, aspect_ratios: npt.ArrayLike, fractions: npt.ArrayLike, threads: int = 1
) -> Dict[str, npt.NDArray[Any]]:
    """Pore sets of n samples under Shapiro's exponential law.

    Parameters
    ----------
    stress_change : array_like
        Effective stress minus the reference stress [Pa], (n,).
    decay_pressure : array_like
        P_hat [Pa], (n,).
    compliant_aspect_ratio : array_like
        Families of this aspect ratio [-] or flatter are compliant, (n,).
    porosity : array_like
        Porosity at the reference stress [-], (n,).
    aspect_ratios, fractions : array_like
        The reference set [-]: (k,) for all samples or (n, k) per sample.
    threads : int, default 1
        Worker threads, contiguous ranges of samples each (0: all cores);
        the sets do not depend on it.

    Returns
    -------
    dict
        ``'fractions'`` (n, k) and ``'porosity'`` (n,): the aspect ratios stay
        and no family closes.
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
