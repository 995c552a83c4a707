"""The front page of the package: :func:`compute` and its :class:`Result`.

The work is done by the compiled batch core ``tmatrix._core``, which takes n
samples with one row of properties each, pore shapes that are either one set
for all samples (k,) or one set per sample (n, k), and a frequency axis that
is either shared by all samples (1-D) or given per sample (n, m). This module
turns NumPy-broadcast inputs into that layout, checks them, and shapes the
results back.
"""

from __future__ import annotations

import dataclasses
import math
import warnings
from dataclasses import dataclass
from typing import Any, Dict, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _core, _stress_laws
from ._stress_laws import _require_families, require_stress_law  # noqa: F401 (the fit and Dask take them from here)
from ._validation import NaNWarningsOff, _as_flag, _as_int, _as_real_array, _broadcast_shape, _require
from ._validation import collecting_active
from ._validation import warnings_off as _warnings_off

__all__ = ["Result", "compute"]

#: A float result: an array of the broadcast shape of the inputs, or a
#: numpy.float64 (a subclass of float) when every input is a scalar.
FloatArray = Union[npt.NDArray[np.float64], np.float64]
_Floats = npt.NDArray[np.float64]

# Inputs with one value per sample, in the order their checks run. The
# frequency is broadcast with them but handled apart: the core evaluates many
# frequencies of one sample cheaply, so axes along which only the frequency
# varies become the core's frequency axis instead of more samples.
#: The rock and fluid properties every sample needs, in the order of
#: :func:`compute`'s signature.
ROCK_PROPERTIES = (
    "mineral_bulk_modulus",
    "mineral_shear_modulus",
    "mineral_density",
    "fluid_bulk_modulus",
    "fluid_density",
    "permeability",
    "viscosity",
    "porosity",
)
_SAMPLE_INPUTS = ROCK_PROPERTIES + ("connected", "aligned", "angle")
# The pore shapes: one value per family on their last axis, and leading axes
# that are per-sample inputs like the ones above.
_PORE_SHAPES = ("aspect_ratios", "fractions")

#: The float fields of :class:`Result`.
RESULT_FIELDS = ("vp", "vsv", "vsh", "density", "qp_inv", "qsv_inv", "qsh_inv")

@dataclass(frozen=True, eq=False)
class Result:
    """Velocities, attenuation, density and (optionally) stiffness of the rock.

    Every float field has the broadcast shape of the inputs of
    :func:`compute`; when all inputs are scalars the fields are
    ``numpy.float64`` scalars (a subclass of ``float``).

    Attributes
    ----------
    vp, vsv, vsh : numpy.ndarray or numpy.float64
        Phase velocities [m/s] of the quasi-P, quasi-SV and SH waves at the
        given angle from the symmetry axis: v = 1 / Re(sqrt(rho / M)), with M
        the complex plane-wave modulus of the effective stiffness. Of the two
        coupled waves, qP is the one polarised closer to the wave normal and
        qSV the other, whatever the sizes of their moduli: along the axis qP
        has C33 and qSV C44, across it qP has C11. qP is therefore not always
        the faster wave: where flat aligned cracks bring C33 below C44 (near
        the breakdown of the model) it is the slower one near the axis, and
        ``_tmatrix``, which calls the larger modulus qP, gives the two the
        other way round there. With complex moduli the polarisation is
        judged from the complex Christoffel problem itself. The labels do not
        jump where the moduli cross; they change only where both waves are
        equally longitudinal, which the guide's model page describes with the
        rule. NaN where a wave's modulus has no positive real part
        (Re(M) <= 0: the stiffness is not positive definite), which can be
        qP as well as qSV.
    density : numpy.ndarray or numpy.float64
        Effective density [kg/m^3] of the saturated rock. It does not depend
        on frequency; it has the full broadcast shape all the same.
    qp_inv, qsv_inv, qsh_inv : numpy.ndarray or numpy.float64
        Attenuation 1/Q = Im(M) / Re(M) [-] of the three waves: zero when no
        pore is connected (the stiffness is real), positive with connected
        pores. NaN where the velocity is NaN.
    stiffness : numpy.ndarray or None
        The complex effective stiffness [Pa], shape (..., 6, 6), in Voigt
        notation (index order 11, 22, 33, 23, 13, 12) with the engineering
        shear strain convention: stress = C (e11, e22, e33, 2 e23, 2 e13,
        2 e12), so an isotropic rock has C44 = mu. The shear entries are not
        doubled (unlike Kelvin notation, where C44 = 2 mu). None unless
        ``compute(..., stiffness=True)``.
    closed : numpy.ndarray of bool or None
        With a ``stress_law``: True for every pore family that has closed
        at the sample's effective stress, shape (..., k), the families last.
        None without one.
    pores : tmatrix.stress.StressedPores or None
        With a ``stress_law``: the pore set the model was run with (aspect
        ratios, fractions, porosity, closed families and the stress at which
        each closes). None without one.
    """

    vp: FloatArray
    vsv: FloatArray
    vsh: FloatArray
    density: FloatArray
    qp_inv: FloatArray
    qsv_inv: FloatArray
    qsh_inv: FloatArray
    stiffness: Optional[npt.NDArray[np.complex128]] = None
    closed: Optional[npt.NDArray[np.bool_]] = None
    pores: Optional[Any] = None


#: The keyword arguments of :func:`compute` that set the pore set under effective stress.
STRESS_INPUTS = ("confining_pressure", "pore_pressure", "effective_stress_coefficient", "reference_stress",
                 "frame_bulk_modulus", "frame_shear_modulus", "decay_pressure", "compliant_aspect_ratio")


# The interval the values of each input must lie in, (low, high, low
# included, high included); the checks below say the same in words. Any
# other input (the angle, the stresses) must be finite.
_POSITIVE = (0.0, math.inf, False, False)
_NOT_NEGATIVE = (0.0, math.inf, True, False)
_SHARE = (0.0, 1.0, True, True)
_INTERVALS = {
    **dict.fromkeys(("mineral_bulk_modulus", "mineral_shear_modulus", "mineral_density", "frequency", "viscosity",
                     "frame_bulk_modulus", "frame_shear_modulus", "decay_pressure"), _POSITIVE),
    **dict.fromkeys(("fluid_bulk_modulus", "fluid_density", "permeability", "fractions", "compliant_aspect_ratio"),
                    _NOT_NEGATIVE),
    **dict.fromkeys(("effective_stress_coefficient", "connected", "aligned"), _SHARE),
    "porosity": (0.0, 1.0, True, False),
    "aspect_ratios": (0.0, 1.0, False, True),
}
_FINITE = (-math.inf, math.inf, False, False)
# The core's per-sample columns in the order it takes them, and their intervals.
_COLUMNS = ("mineral_bulk_modulus", "mineral_shear_modulus", "mineral_density", "fluid_bulk_modulus",
            "fluid_density", "permeability", "viscosity", "porosity", "connected", "aligned", "angle")
_COLUMN_INTERVALS = tuple(_INTERVALS.get(name, _FINITE) for name in _COLUMNS)


def _check_values(name: str, array: _Floats, origin: Optional[Tuple[int, ...]] = None,
                  full_shape: Optional[Tuple[int, ...]] = None, threads: int = 1) -> None:
    """Raises ValueError if ``array`` holds a value the model cannot take as physical input.

    ``origin`` and ``full_shape`` locate ``array`` as a block of a larger
    array, for messages that name the index in the larger one. The values
    are first checked in one pass of the core, without temporary arrays, on
    ``threads`` threads (0: all cores); only an array that fails it is
    searched for the offending value.
    """
    if array.dtype == np.float64 and _core.all_within(array, *_INTERVALS.get(name, _FINITE), threads):
        return

    def require(bad: npt.NDArray[np.bool_], rule: str) -> None:
        _require(name, array, bad, rule, origin, full_shape)

    require(~np.isfinite(array), "be finite")
    if name in ("mineral_bulk_modulus", "mineral_shear_modulus", "mineral_density", "frequency", "viscosity"):
        # Viscosity must be positive, not just non-negative: the model's
        # global-flow term divides the permeability by it.
        require(array <= 0.0, "be positive")
    elif name in ("fluid_bulk_modulus", "fluid_density", "permeability", "fractions"):
        require(array < 0.0, "not be negative")
    elif name == "porosity":
        require((array < 0.0) | (array >= 1.0), "lie in [0, 1)")
    elif name in ("frame_bulk_modulus", "frame_shear_modulus", "decay_pressure"):
        require(array <= 0.0, "be positive")
    elif name == "effective_stress_coefficient":
        require((array < 0.0) | (array > 1.0), "lie in [0, 1]")
    elif name == "compliant_aspect_ratio":
        require(array < 0.0, "not be negative")
    elif name in ("connected", "aligned"):
        require((array < 0.0) | (array > 1.0), "lie in [0, 1]")
    elif name == "aspect_ratios":
        require((array <= 0.0) | (array > 1.0), "lie in (0, 1]")
    # angle: any finite value [deg].


def _pore_shapes(
    scenario: Optional[int], aspect_ratios: Optional[npt.ArrayLike], fractions: Optional[npt.ArrayLike], check: bool,
    threads: int = 1,
) -> Tuple[_Floats, _Floats]:
    """Aspect ratios and porosity fractions of the pore families [-], the families on the last axis.

    A scenario gives 1-D arrays (one set for all samples); explicit arrays
    keep their leading axes, which broadcast with the per-sample inputs.
    """
    explicit = aspect_ratios is not None or fractions is not None
    if scenario is not None and explicit:
        raise ValueError("give the pore shapes either as scenario or as aspect_ratios and fractions, not both")
    if scenario is not None:
        number = _as_int("scenario", scenario)
        if number not in (1, 2, 3, 4):
            raise ValueError(f"scenario must be 1, 2, 3 or 4; got {number}")
        alpha, share = _core.scenario_shapes(number)
        return np.asarray(alpha, dtype=np.float64), np.asarray(share, dtype=np.float64)
    if not explicit:
        raise ValueError("pore shapes missing: give scenario (1 to 4) or aspect_ratios and fractions")
    if aspect_ratios is None or fractions is None:
        raise ValueError("aspect_ratios and fractions must be given together")
    alpha = _as_real_array("aspect_ratios", aspect_ratios)
    share = _as_real_array("fractions", fractions)
    _require_families(alpha, share)
    if check:
        _check_values("aspect_ratios", alpha, threads=threads)
        _check_values("fractions", share, threads=threads)
    return alpha, share


def _with_families(shape: Tuple[int, ...], shapes: Dict[str, Tuple[int, ...]],
                   families: Dict[str, Tuple[int, ...]]) -> Tuple[int, ...]:
    """``shape`` broadcast with the leading axes (all but the last) of the pore-shape arrays.

    ``shapes`` are the shapes of the other arguments and ``families`` those of
    the pore-shape arrays; ValueError naming two that clash.
    """
    seen = dict(shapes)
    for name, full in families.items():
        try:
            shape = np.broadcast_shapes(shape, full[:-1])
        except ValueError:
            for other, other_shape in seen.items():
                leading = other_shape[:-1] if other in families else other_shape
                try:
                    np.broadcast_shapes(leading, full[:-1])
                except ValueError:
                    raise ValueError(
                        f"the shapes of {other} {other_shape} and {name} {full} do not broadcast together (the "
                        "pore families lie on the last axis of aspect_ratios and fractions, the other axes "
                        "broadcast)") from None
            raise  # not reached: a clash always involves one earlier argument
        seen[name] = full
    return shape


def compute(
    *,
    mineral_bulk_modulus: npt.ArrayLike,
    mineral_shear_modulus: npt.ArrayLike,
    mineral_density: npt.ArrayLike,
    fluid_bulk_modulus: npt.ArrayLike,
    fluid_density: npt.ArrayLike,
    permeability: npt.ArrayLike,
    viscosity: npt.ArrayLike,
    porosity: npt.ArrayLike,
    scenario: Optional[int] = None,
    aspect_ratios: Optional[npt.ArrayLike] = None,
    fractions: Optional[npt.ArrayLike] = None,
    connected: npt.ArrayLike = 0.0,
    aligned: npt.ArrayLike = 0.0,
    frequency: npt.ArrayLike,
    angle: npt.ArrayLike = 0.0,
    stress_law: Optional[str] = None,
    confining_pressure: Optional[npt.ArrayLike] = None,
    pore_pressure: npt.ArrayLike = 0.0,
    effective_stress_coefficient: npt.ArrayLike = 1.0,
    reference_stress: npt.ArrayLike = 0.0,
    frame_bulk_modulus: Optional[npt.ArrayLike] = None,
    frame_shear_modulus: Optional[npt.ArrayLike] = None,
    decay_pressure: Optional[npt.ArrayLike] = None,
    compliant_aspect_ratio: npt.ArrayLike = 0.01,
    threads: int = 0,
    stiffness: bool = False,
    check: bool = True,
) -> Result:
    """Effective velocities, attenuation and density of a porous, fluid-saturated rock.

    The T-matrix model puts fluid-filled spheroidal pores of several aspect
    ratios into an isotropic mineral host. The ``connected`` share of every
    pore family exchanges fluid (squirt flow between pores and a global flow
    term), which makes the stiffness complex and frequency dependent; the
    rest is isolated. The ``aligned`` share of every family has its symmetry
    axis along the rock's symmetry axis, the rest is randomly oriented, so
    the rock is transversely isotropic.

    All arguments are keyword-only. The per-sample properties, ``frequency``
    and ``angle`` broadcast together the NumPy way: a well log of n samples
    as shape (n, 1) against a frequency sweep of shape (m,) gives (n, m)
    results in one call. So do the leading axes of ``aspect_ratios`` and
    ``fractions``, whose last axis lists the pore families: a set per log
    sample as shape (n, 1, k) against the same sweep also gives (n, m). Axes
    along which only the frequency varies are evaluated as one frequency
    sweep per sample, so the frequency-independent part of each sample is
    computed once.

    Parameters
    ----------
    mineral_bulk_modulus, mineral_shear_modulus : array_like
        Bulk and shear modulus of the mineral host [Pa]; positive.
    mineral_density : array_like
        Density of the mineral [kg/m^3]; positive.
    fluid_bulk_modulus : array_like
        Bulk modulus of the pore fluid [Pa]; not negative (0: empty pores).
    fluid_density : array_like
        Density of the pore fluid [kg/m^3]; not negative.
    permeability : array_like
        Permeability of the rock [mD] (1 mD = 9.86923e-16 m^2); not negative.
    viscosity : array_like
        Viscosity of the pore fluid [cP] (1 cP = 1 mPa s); positive.
    porosity : array_like
        Total porosity [-], in [0, 1).
    scenario : int, optional
        Built-in pore shapes, 1 to 4 (aspect ratios / fractions of the
        porosity): 1: 0.9, 0.1 / 0.9, 0.1; 2: 0.58, 0.027 / 0.85, 0.15;
        3: 0.9, 0.1, 0.01 / 0.8, 0.19, 0.01; 4: 0.9, 0.1, 0.01, 0.001 /
        0.689, 0.3, 0.01, 0.001. Give either ``scenario`` or both
        ``aspect_ratios`` and ``fractions``; there is no default.
    aspect_ratios : array_like, optional
        Aspect ratio of every pore family [-], each in (0, 1] (1 is a sphere,
        small values are cracks), the families on the last axis. Shape (k,):
        one set of k families for all samples. Shape (..., k): a set per
        sample, the leading axes broadcasting with the per-sample arguments
        and ``frequency`` (e.g. (n, k) for a log of n samples, or (n, 1, k)
        against frequencies (m,)).
    fractions : array_like, optional
        Share of the porosity held by every pore family [-], not negative,
        shape (k,) or (..., k) as ``aspect_ratios`` and with the same number
        k of families (the last axes do not broadcast; the leading axes
        broadcast like those of ``aspect_ratios``). Normally a set adds up
        to 1; the values are used as given.
    connected : array_like, default 0
        Connected share of every pore family [-], in [0, 1].
    aligned : array_like, default 0
        Aligned share of every pore family [-], in [0, 1].
    frequency : array_like
        Frequency [Hz]; positive.
    angle : array_like, default 0
        Propagation angle from the symmetry axis [deg].
    stress_law : {"closure", "exponential"}, optional
        Let the pore set depend on effective stress (:mod:`tmatrix.stress`):
        the pore shapes and ``porosity`` given hold at ``reference_stress``,
        and each sample is run with the set at its effective stress
        P_eff = confining_pressure - effective_stress_coefficient *
        pore_pressure. ``"closure"``: every family deforms elastically in the
        host of ``frame_bulk_modulus`` and ``frame_shear_modulus`` and a
        family leaves the set when it closes (a thin crack at Walsh's
        pressure); ``"exponential"``: the porosity of the families with an
        aspect ratio at most ``compliant_aspect_ratio`` decays as
        exp(-(P_eff - reference_stress) / decay_pressure) (Shapiro 2003).
        None (default): no stress dependence. At P_eff = reference_stress the
        results equal those without a law, bit for bit.
    confining_pressure : array_like, optional
        Confining pressure [Pa] (the overburden in a well); needed with
        ``stress_law``. The following arguments broadcast like the per-sample
        ones and are used only with ``stress_law``.
    pore_pressure : array_like, default 0
        Pore pressure [Pa]; it enters only the effective stress here (the
        fluid's moduli are given as they are at that pressure).
    effective_stress_coefficient : array_like, default 1
        n in P_eff = P_confining - n P_pore [-], in [0, 1].
    reference_stress : array_like, default 0
        Effective stress at which the given pore set and porosity hold [Pa].
    frame_bulk_modulus, frame_shear_modulus : array_like, optional
        Moduli of the medium the pores deform in under the closure law [Pa]
        (the dry rock's, say); by default the mineral's.
    decay_pressure : array_like, optional
        The exponential law's P_hat [Pa]; needed with
        ``stress_law="exponential"``.
    compliant_aspect_ratio : array_like, default 0.01
        Under the exponential law, families of this aspect ratio [-] or
        flatter are the compliant porosity.
    threads : int, default 0
        Worker threads; 0 uses all cores. The results do not depend on it.
        The interpreter lock is released while the core runs.
    stiffness : bool, default False
        Also return the complex effective stiffness (``Result.stiffness``).
    check : bool, default True
        Check the values (see Raises). With ``check=False`` whatever is given
        is computed (NaN or meaningless numbers for non-physical input), except
        that a non-positive frequency still raises RuntimeError in the core.
        Types, shapes and the pore-shape arguments are always checked.

    Returns
    -------
    Result
        ``vp``, ``vsv``, ``vsh`` [m/s], ``density`` [kg/m^3], ``qp_inv``,
        ``qsv_inv``, ``qsh_inv`` [-], each of the broadcast shape (numpy.float64
        scalars when every input is a scalar), and ``stiffness`` (..., 6, 6)
        [Pa] in Voigt notation or None; with a ``stress_law``, ``closed``
        (..., k) and ``pores``, the pore set at each sample's stress.

    Raises
    ------
    TypeError
        An argument is not numeric (strings, None, booleans, complex
        numbers), or ``scenario``/``threads``/``stiffness``/``check`` has the
        wrong type.
    ValueError
        Shapes that do not broadcast (naming the two arguments); both or
        neither of ``scenario`` and ``aspect_ratios``/``fractions``;
        ``aspect_ratios`` and ``fractions`` with no family or with different
        numbers of families (naming both shapes); and with ``check=True`` any
        value that is not finite or out of its range above, naming the
        argument, the value and its index in that argument (for the pore
        shapes the family index last, e.g. ``aspect_ratios must lie in
        (0, 1]; got 1.5 at index (3, 1)``).

    Warns
    -----
    RuntimeWarning
        Once per call if some velocities are NaN: the model's effective
        stiffness is not positive definite there, which happens at very high
        crack densities (many flat or aligned pores at high porosity).

    Notes
    -----
    The velocities and attenuations are the exact plane-wave solutions of
    the complex transversely isotropic stiffness at the angle. They agree
    with the compatibility module ``_tmatrix`` (which reduces the complex
    moduli to real ones first) when no pore is connected, and along and
    across the symmetry axis; at oblique angles with connected pores they
    differ slightly. They also differ in which coupled wave is named qP:
    here the one polarised closer to the wave normal, in ``_tmatrix`` the
    one of larger modulus, so the two swap vp and vsv where the rock's C33
    (or C11) falls below C44, as under dense dry aligned cracks.

    Examples
    --------
    >>> import numpy as np, tmatrix
    >>> from tmatrix.materials import BRINE, CALCITE
    >>> phi = np.linspace(0.05, 0.3, 6)[:, None]          # six log samples
    >>> f = np.logspace(0, 6, 13)                          # against 13 frequencies
    >>> r = tmatrix.compute(**CALCITE.as_kwargs(), **BRINE.as_kwargs(), permeability=100.0,
    ...                     porosity=phi, scenario=3, connected=0.5, aligned=0.25,
    ...                     frequency=f, angle=30.0)
    >>> r.vp.shape, r.density.shape
    ((6, 13), (6, 13))

    A set of pore shapes per sample: the crack aspect ratio changes along the
    log, the fractions are shared.

    >>> alpha = np.stack([np.full(6, 0.9), np.geomspace(1e-3, 1e-2, 6)], axis=-1)[:, None, :]
    >>> alpha.shape                                        # (samples, 1, families)
    (6, 1, 2)
    >>> r = tmatrix.compute(**CALCITE.as_kwargs(), **BRINE.as_kwargs(), permeability=100.0,
    ...                     porosity=phi, aspect_ratios=alpha, fractions=[0.95, 0.05],
    ...                     connected=0.5, frequency=f)
    >>> r.vp.shape
    (6, 13)

    Cracks that close under load: a depletion from 30 to 10 MPa of pore
    pressure under an overburden of 60 MPa, the pore set given at the
    initial 30 MPa of effective stress.

    >>> r = tmatrix.compute(**CALCITE.as_kwargs(), **BRINE.as_kwargs(), permeability=100.0,
    ...                     porosity=0.2, aspect_ratios=[0.9, 1e-3, 2e-4], fractions=[0.97, 0.02, 0.01],
    ...                     frequency=10.0, stress_law="closure", confining_pressure=60e6,
    ...                     pore_pressure=[30e6, 10e6], reference_stress=30e6)
    >>> r.closed
    array([[False, False, False],
           [False, False,  True]])
    >>> bool(r.vp[1] > r.vp[0])
    True
    """
    if stress_law is not None or confining_pressure is not None:
        return _compute_stressed(locals())
    stiffness, check, threads = _switches(stiffness, check, threads)
    arrays = {name: _as_real_array(name, value) for name, value in (
        ("mineral_bulk_modulus", mineral_bulk_modulus), ("mineral_shear_modulus", mineral_shear_modulus),
        ("mineral_density", mineral_density), ("fluid_bulk_modulus", fluid_bulk_modulus),
        ("fluid_density", fluid_density), ("permeability", permeability), ("viscosity", viscosity),
        ("porosity", porosity), ("connected", connected), ("aligned", aligned), ("angle", angle),
        ("frequency", frequency))}
    alpha, share = _pore_shapes(scenario, aspect_ratios, fractions, check, threads)
    shape = _with_families(_broadcast_shape(arrays), {name: a.shape for name, a in arrays.items()},
                           {"aspect_ratios": alpha.shape, "fractions": share.shape})
    if math.prod(shape) == 0:
        if check:
            _check_in_order(arrays)
        return _empty_result(shape, stiffness)

    layout = _Layout(shape, arrays, alpha, share)
    inputs = layout.core_inputs(arrays, alpha, share)
    # The per-sample values are checked by the core in its worker threads,
    # the frequencies here; a refusal is then worded by the checks in the
    # order of the arguments.
    if check and not _core.all_within(arrays["frequency"], *_INTERVALS["frequency"], 1):
        _check_in_order(arrays)
    out = _core.compute(
        None, None, *inputs[1:], threads, False, True, stiffness, True, True, _COLUMN_INTERVALS if check else None,
        inputs[0])
    if "outside" in out:
        _check_in_order(arrays)
        if not collecting_active():
            refused = ", ".join(_COLUMNS[k] for k in out["outside"])
            raise RuntimeError(f"internal error: the core refused values of {refused} that their checks pass")
        # The checks recorded the refused samples for the caller instead of raising: every sample is computed,
        # and the caller leaves out those it was told of.
        out = _core.compute(None, None, *inputs[1:], threads, False, True, stiffness, True, True, None, inputs[0])
    return _results(out, layout, stiffness, check)


def _check_in_order(arrays: Dict[str, _Floats]) -> None:
    """ValueError naming the first offending value of the first argument (in the order of the signature) that
    holds one."""
    for name, array in arrays.items():
        _check_values(name, array)


def _switches(stiffness: object, check: object, threads: object) -> Tuple[bool, bool, int]:
    """``stiffness``, ``check`` and ``threads`` checked for their types and range."""
    stiffness = _as_flag("stiffness", stiffness)
    check = _as_flag("check", check)
    threads = _as_int("threads", threads)
    if not 0 <= threads < 2**32:
        raise ValueError(f"threads must be 0 (all cores) or a positive number of threads; got {threads}")
    return stiffness, check, threads


class _Layout:
    """How the broadcast shape maps onto the core's n samples and m frequencies.

    Along a frequency axis every per-sample input, the sets of pore shapes
    included, has extent 1, so it is the same sample at several
    frequencies; every other axis enumerates samples.
    """

    def __init__(self, shape: Tuple[int, ...], arrays: Dict[str, _Floats], alpha: _Floats, share: _Floats):
        ndim = len(shape)
        self.shape = shape
        self.padded = {name: (1,) * (ndim - a.ndim) + a.shape for name, a in arrays.items()}
        for name, a in (("aspect_ratios", alpha), ("fractions", share)):
            self.padded[name] = (1,) * (ndim - a.ndim + 1) + a.shape[:-1]  # the leading axes
        self.frequency_axes = [j for j in range(ndim)
                               if all(self.padded[name][j] == 1 for name in _SAMPLE_INPUTS + _PORE_SHAPES)]
        self.sample_axes = [j for j in range(ndim) if j not in self.frequency_axes]
        self.n = math.prod(shape[j] for j in self.sample_axes)
        self.m = math.prod(shape[j] for j in self.frequency_axes)
        self.sample_shape = tuple(shape[j] if j in self.sample_axes else 1 for j in range(ndim))
        self.sweep_shape = tuple(shape[j] if j in self.frequency_axes else 1 for j in range(ndim))
        order = self.sample_axes + self.frequency_axes
        self.split = tuple(shape[j] for j in order)
        # Axis k of the core's (samples, frequencies) order is axis order[k]
        # of the broadcast shape; None when the two orders are one.
        inverse = tuple(int(k) for k in np.argsort(order))
        self.inverse = None if inverse == tuple(range(ndim)) else inverse

    def per_sample(self, name: str, array: _Floats) -> _Floats:
        """The (n,) values of a per-sample input in sample order: a view of the caller's array (a stride of 0 for
        a value broadcast to every sample) wherever NumPy can give one."""
        return np.broadcast_to(array.reshape(self.padded[name]), self.sample_shape).reshape(self.n)

    def per_sample_set(self, name: str, array: _Floats) -> _Floats:
        """(k,) when one set serves every sample (a set repeated along unit axes is that one set), else (n, k) in
        sample order."""
        k = array.shape[-1]
        if all(d == 1 for d in array.shape[:-1]):
            return np.ascontiguousarray(array.reshape(k))
        full = np.broadcast_to(array.reshape(self.padded[name] + (k,)), self.sample_shape + (k,))
        return np.ascontiguousarray(full.reshape(self.n, k))

    def frequency(self, f: _Floats) -> _Floats:
        """(m,) when every sample has the one frequency axis, else (n, m)."""
        f = f.reshape(self.padded["frequency"])
        if all(f.shape[j] == 1 for j in self.sample_axes):
            return np.ascontiguousarray(np.broadcast_to(f, self.sweep_shape).reshape(self.m))
        order = self.sample_axes + self.frequency_axes
        return np.ascontiguousarray(np.broadcast_to(f, self.shape).transpose(order).reshape(self.n, self.m))

    def core_inputs(self, arrays: Dict[str, _Floats], alpha: _Floats, share: _Floats) -> Tuple[Any, ...]:
        """The core's per-sample inputs: the mineral's and fluid's 7 columns, the porosity, shares and angle (all
        views of the caller's arrays wherever NumPy can give one), the pore shapes and the frequencies."""
        columns = [self.per_sample(name, arrays[name]) for name in _COLUMNS]
        return (tuple(columns[:7]), *columns[7:],
                self.per_sample_set("aspect_ratios", alpha), self.per_sample_set("fractions", share),
                self.frequency(arrays["frequency"]))

    def restore(self, values: npt.NDArray[Any], trailing: int) -> npt.NDArray[Any]:
        """Core output (n, m, *tail) in the broadcast shape (..., *tail), ``trailing`` = len(tail): the core's
        array itself when its order is the broadcast one, else a C-ordered copy."""
        tail = values.shape[values.ndim - trailing:] if trailing else ()
        split = values.reshape(self.split + tail)
        if self.inverse is None:
            return split
        axes = self.inverse + tuple(range(len(self.split), len(self.split) + trailing))
        # A fresh C-ordered array (np.ascontiguousarray would turn 0-d into 1-d).
        return np.array(split.transpose(axes), order="C")


def _results(out: Dict[str, Any], layout: _Layout, stiffness: bool, check: bool) -> Result:
    """The fields of the Result from the core's arrays, and the warning for samples without a real velocity."""
    velocity = layout.restore(out["waves_velocity"], 1)
    inverse_q = layout.restore(out["waves_inverse_q"], 1)
    density = out["density"]
    if layout.m == 1:
        density = layout.restore(density, 0)
    else:  # one density per sample, spread along the frequency axes into an array of its own
        density = np.ascontiguousarray(layout.restore(np.broadcast_to(density[:, None], (layout.n, layout.m)), 0))
    voigt = layout.restore(out["stiffness"], 2) if stiffness else None

    failed = out["rows_without_velocity"]
    if failed and not _warnings_off():
        why = ("the effective stiffness is not positive definite there, which the model gives at very high crack "
               "densities (many flat or aligned pores at high porosity)")
        if not check:
            why += ", or because of non-physical input (check=False)"
        warnings.warn(f"no real velocity for {failed} of {math.prod(layout.shape)} samples (NaN in the result): "
                      f"{why}", RuntimeWarning, stacklevel=3)

    return Result(
        vp=_scalar_if_0d(velocity[..., 0]),
        vsv=_scalar_if_0d(velocity[..., 1]),
        vsh=_scalar_if_0d(velocity[..., 2]),
        density=_scalar_if_0d(density),
        qp_inv=_scalar_if_0d(inverse_q[..., 0]),
        qsv_inv=_scalar_if_0d(inverse_q[..., 1]),
        qsh_inv=_scalar_if_0d(inverse_q[..., 2]),
        stiffness=voigt,
    )


def _compute_stressed(arguments: Dict[str, Any]) -> Result:
    """:func:`compute` with a stress law: the pore set at each sample's effective stress, then the model."""
    law = arguments["stress_law"]
    require_stress_law(law, arguments["confining_pressure"] is not None)
    check = _as_flag("check", arguments["check"])
    # The thread count for the checks; compute itself refuses a bad one below.
    threads = arguments["threads"]
    if isinstance(threads, bool) or not isinstance(threads, int) or not 0 <= threads < 2**32:
        threads = 1
    alpha, share = _pore_shapes(arguments["scenario"], arguments["aspect_ratios"], arguments["fractions"], check,
                                threads)
    # The optional ones may be None (not given); the others take a number.
    optional = ("frame_bulk_modulus", "frame_shear_modulus", "decay_pressure")
    given = {name: arguments[name] for name in STRESS_INPUTS if name not in optional or arguments[name] is not None}
    given["porosity"] = arguments["porosity"]
    for name in ("mineral_bulk_modulus", "mineral_shear_modulus"):
        given[name] = arguments[name]
    arrays = {name: _as_real_array(name, value) for name, value in given.items()}
    _broadcast_shape(arrays)
    if check:
        for name, array in arrays.items():
            _check_values(name, array, threads=threads)
    bulk = arrays.get("frame_bulk_modulus", arrays["mineral_bulk_modulus"])
    shear = arrays.get("frame_shear_modulus", arrays["mineral_shear_modulus"])
    # NaN (possible only with check=False) reaches the velocities, whose one
    # warning covers it: the pore set's own warnings would repeat it.
    with NaNWarningsOff(), np.errstate(all="ignore"):
        # The checks above hold every input of the laws to their own rules or
        # stricter ones (no NaN); what the laws' checks would add is only an
        # effective stress beyond the floating-point range, so they run (to
        # refuse it in their words) only then.
        effective = _stress_laws.effective_stress(confining_pressure=arrays["confining_pressure"],
                                                  pore_pressure=arrays["pore_pressure"],
                                                  coefficient=arrays["effective_stress_coefficient"], check=False)
        law_check = check and not _core.all_within(np.asarray(effective), *_FINITE, threads)
        pores = _stress_laws.stressed_pores(law, aspect_ratios=alpha, fractions=share, porosity=arrays["porosity"],
                                            effective_stress=effective, reference_stress=arrays["reference_stress"],
                                            bulk_modulus=bulk, shear_modulus=shear,
                                            decay_pressure=arrays.get("decay_pressure"),
                                            compliant_aspect_ratio=arrays["compliant_aspect_ratio"],
                                            check=law_check, threads=threads)
    plain = {name: value for name, value in arguments.items()
             if name not in STRESS_INPUTS + ("stress_law", "scenario")}
    plain.update(pores.as_kwargs())
    if law == "exponential":
        # The aspect ratios stay: one set the core can share between samples
        # (it then reuses each family's work along runs of one host).
        plain["aspect_ratios"] = alpha
    if _warnings_off():
        result = compute(**plain)
    else:
        # The model's warnings (NaN velocities) point at the caller's line.
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = compute(**plain)
        for w in caught:
            warnings.warn(w.message, w.category, stacklevel=3)
    shape = np.shape(result.vp)
    k = pores.closed.shape[-1]
    closed = pores.closed
    if closed.shape != shape + (k,):
        closed = np.array(np.broadcast_to(closed, shape + (k,)))
    return dataclasses.replace(result, closed=closed, pores=pores)


def _scalar_if_0d(array: _Floats) -> FloatArray:
    return array[()] if array.ndim == 0 else array


def _empty_result(shape: Tuple[int, ...], stiffness: bool) -> Result:
    empty = np.empty(shape)
    return Result(
        vp=empty, vsv=empty.copy(), vsh=empty.copy(), density=empty.copy(), qp_inv=empty.copy(),
        qsv_inv=empty.copy(), qsh_inv=empty.copy(),
        stiffness=np.empty(shape + (6, 6), dtype=np.complex128) if stiffness else None,
    )
