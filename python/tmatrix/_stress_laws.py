"""The stress laws: the pore set at an effective stress from the set at a reference one.

What :func:`tmatrix.compute` needs to run the model under effective stress
(the effective stress, the closure and exponential laws, pore compliances
and Walsh's closing pressure), kept below it so that the public
:mod:`tmatrix.stress`, which also calibrates the laws with the model, can sit
above it. :mod:`tmatrix.stress` documents and exports these names.
"""

from __future__ import annotations

import contextvars
import math
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

from . import _core
from ._validation import (FloatArray, _as_flag, _as_real_array, _require, as_arrays, require_finite,
                          require_positive, scalar_if_0d, warn_nan)

#: The laws :func:`tmatrix.compute` takes as ``stress_law``.
STRESS_LAWS = ("closure", "exponential")
# The core's threads for the pore sets of the call under way (stressed_pores
# sets it for the laws it calls).
_threads: contextvars.ContextVar[int] = contextvars.ContextVar("tmatrix_pore_set_threads", default=1)
_Floats = npt.NDArray[np.float64]
_NAN_REASON = "a missing input (NaN)"


@dataclass(frozen=True, eq=False)
class PoreCompliance:
    """Compliances of dry spheroidal pores under a hydrostatic load [1/Pa].

    Attributes
    ----------
    volume : numpy.ndarray or numpy.float64
        -dV/(V dP): the relative volume loss of a pore per unit rise of the
        confining stress [1/Pa].
    aspect : numpy.ndarray or numpy.float64
        -dalpha/(alpha dP): the relative loss of aspect ratio [1/Pa] (zero
        for a sphere, which stays a sphere).
    """

    volume: FloatArray
    aspect: FloatArray


@dataclass(frozen=True, eq=False)
class StressedPores:
    """The pore set at an effective stress.

    Attributes
    ----------
    aspect_ratios : numpy.ndarray
        Aspect ratio of every family [-], the families on the last axis;
        a closed family keeps its reference aspect ratio (its fraction is 0).
    fractions : numpy.ndarray
        Share of the new porosity held by every family [-] (0 where closed).
    porosity : numpy.ndarray or numpy.float64
        Porosity at the effective stress [-].
    closed : numpy.ndarray of bool
        True for a family that has closed and left the pore set.
    closing_stress : numpy.ndarray
        Effective stress at which each family closes [Pa] (inf: never, as for
        every family under the exponential law and for spheres).
    """

    aspect_ratios: _Floats
    fractions: _Floats
    porosity: FloatArray
    closed: npt.NDArray[np.bool_]
    closing_stress: _Floats

    def as_kwargs(self) -> Dict[str, object]:
        """``aspect_ratios``, ``fractions`` and ``porosity`` as keyword arguments of :func:`tmatrix.compute`."""
        return {"aspect_ratios": self.aspect_ratios, "fractions": self.fractions, "porosity": self.porosity}


def effective_stress(*, confining_pressure: npt.ArrayLike, pore_pressure: npt.ArrayLike = 0.0,
                     coefficient: npt.ArrayLike = 1.0, check: bool = True) -> FloatArray:
    """Effective stress P_eff = P_confining - n P_pore [Pa].

    Parameters
    ----------
    confining_pressure : array_like
        Confining pressure [Pa]: the overburden (vertical stress) in a
        well, the cell pressure on a plug.
    pore_pressure : array_like, default 0
        Pore pressure [Pa].
    coefficient : array_like, default 1
        Effective-stress coefficient n [-] (Terzaghi's 1; Biot's alpha,
        between the porosity and 1, for the bulk volume).
    check : bool, default True
        Check the values: finite or NaN, n in [0, 1].

    Returns
    -------
    numpy.ndarray or numpy.float64
        The effective stress [Pa], of the broadcast shape.

    Examples
    --------
    >>> from tmatrix.stress import effective_stress
    >>> effective_stress(confining_pressure=60e6, pore_pressure=[30e6, 20e6]) / 1e6
    array([30., 40.])
    """
    a = as_arrays(check, confining_pressure=confining_pressure, pore_pressure=pore_pressure,
                  coefficient=coefficient)
    if check:
        require_finite("confining_pressure", a["confining_pressure"])
        require_finite("pore_pressure", a["pore_pressure"])
        require_finite("coefficient", a["coefficient"])
        _require("coefficient", a["coefficient"], (a["coefficient"] < 0.0) | (a["coefficient"] > 1.0),
                 "lie in [0, 1]")
    with np.errstate(invalid="ignore", over="ignore"):  # unchecked input: NaN per sample, counted below
        stress = a["confining_pressure"] - a["coefficient"] * a["pore_pressure"]
    warn_nan("effective_stress", [np.asarray(stress)], _NAN_REASON)
    return scalar_if_0d(np.asarray(stress, dtype=np.float64))


def _moduli_checks(bulk_modulus: _Floats, shear_modulus: _Floats) -> None:
    require_positive("bulk_modulus", bulk_modulus)
    require_positive("shear_modulus", shear_modulus)


def pore_compliance(*, aspect_ratio: npt.ArrayLike, bulk_modulus: npt.ArrayLike, shear_modulus: npt.ArrayLike,
                    check: bool = True) -> PoreCompliance:
    """Volume and aspect-ratio compliances of a dry spheroidal pore in an isotropic host [1/Pa].

    The strain inside a cavity is (I - S)^-1 times the strain far from it,
    S the Eshelby tensor of the spheroid (Eshelby 1957); Toksoz, Cheng and
    Timur (1976) deform the pores of a rock this way. For a thin crack both
    compliances tend to 4 (1 - nu^2) / (pi E alpha); for a sphere the volume
    compliance is 1/K + 3/(4 mu) (a pore stiffness of 4 mu / 3).

    Parameters
    ----------
    aspect_ratio : array_like
        Aspect ratio of the pore [-], in (0, 1] (oblate spheroids and spheres).
    bulk_modulus, shear_modulus : array_like
        Moduli of the host the pore deforms in [Pa]: the mineral's, or the
        dry rock's for pores that feel their neighbours.
    check : bool, default True
        Check the values; with ``check=False`` values out of range give NaN.

    Returns
    -------
    PoreCompliance
        ``volume`` and ``aspect`` [1/Pa], of the broadcast shape.

    Examples
    --------
    >>> from tmatrix.stress import pore_compliance
    >>> c = pore_compliance(aspect_ratio=1e-3, bulk_modulus=37e9, shear_modulus=44e9)
    >>> round(float(c.volume) * 1e9, 3)   # [1/GPa]
    13.399
    """
    a = _pore_in_host(aspect_ratio, bulk_modulus, shear_modulus, check)
    volume, aspect = _compliance(a["aspect_ratio"], a["bulk_modulus"], a["shear_modulus"])
    warn_nan("pore_compliance", [volume], _NAN_REASON)
    return PoreCompliance(volume=scalar_if_0d(volume), aspect=scalar_if_0d(aspect))


def _pore_in_host(aspect_ratio: npt.ArrayLike, bulk_modulus: npt.ArrayLike, shear_modulus: npt.ArrayLike,
                  check: bool) -> Dict[str, _Floats]:
    """A pore's aspect ratio and its host's moduli as arrays, checked (with ``check``)."""
    a = as_arrays(check, aspect_ratio=aspect_ratio, bulk_modulus=bulk_modulus, shear_modulus=shear_modulus)
    if check:
        require_finite("aspect_ratio", a["aspect_ratio"])
        _require("aspect_ratio", a["aspect_ratio"], (a["aspect_ratio"] <= 0.0) | (a["aspect_ratio"] > 1.0),
                 "lie in (0, 1]")
        _moduli_checks(a["bulk_modulus"], a["shear_modulus"])
    return a


def _compliance(alpha: _Floats, k: _Floats, mu: _Floats) -> Tuple[_Floats, _Floats]:
    shape = np.broadcast_shapes(alpha.shape, k.shape, mu.shape)
    flat = [np.ascontiguousarray(np.broadcast_to(x, shape)).reshape(-1) for x in (alpha, k, mu)]
    volume, aspect = _core.pore_compliance(*flat)
    return volume.reshape(shape), aspect.reshape(shape)


def walsh_closing_pressure(*, aspect_ratio: npt.ArrayLike, bulk_modulus: npt.ArrayLike,
                           shear_modulus: npt.ArrayLike, check: bool = True) -> FloatArray:
    """Walsh's (1965) closing pressure of a thin crack, pi E alpha / (4 (1 - nu^2)) [Pa].

    The rise of the effective stress that closes a penny-shaped crack of
    aspect ratio alpha in a host of Young's modulus E and Poisson's ratio nu.
    Valid for thin cracks (alpha below about 0.01); :func:`closure_pores`
    closes every family at the exact linear-elastic pressure, which tends to
    this one as alpha falls.

    Parameters
    ----------
    aspect_ratio : array_like
        Aspect ratio of the crack [-], in (0, 1].
    bulk_modulus, shear_modulus : array_like
        Moduli of the host [Pa]; positive.
    check : bool, default True
        Check the values.

    Returns
    -------
    numpy.ndarray or numpy.float64
        The closing pressure [Pa].

    Examples
    --------
    >>> from tmatrix.stress import walsh_closing_pressure
    >>> round(float(walsh_closing_pressure(aspect_ratio=1e-3, bulk_modulus=37e9, shear_modulus=44e9)) / 1e6, 2)
    74.65
    """
    a = _pore_in_host(aspect_ratio, bulk_modulus, shear_modulus, check)
    k, mu = a["bulk_modulus"], a["shear_modulus"]
    with np.errstate(all="ignore"):
        young = 9.0 * k * mu / (3.0 * k + mu)
        poisson = (3.0 * k - 2.0 * mu) / (2.0 * (3.0 * k + mu))
        pressure = math.pi * young * a["aspect_ratio"] / (4.0 * (1.0 - poisson ** 2))
    warn_nan("walsh_closing_pressure", [np.asarray(pressure)], _NAN_REASON)
    return scalar_if_0d(np.asarray(pressure, dtype=np.float64))


def exponential_compliant_porosity(*, zero_stress_porosity: npt.ArrayLike, decay_pressure: npt.ArrayLike,
                                   effective_stress: npt.ArrayLike, check: bool = True) -> FloatArray:
    """Compliant porosity under effective stress by Shapiro's (2003) law: phi_c0 exp(-P / P_hat) [-].

    Parameters
    ----------
    zero_stress_porosity : array_like
        Compliant porosity phi_c0 at zero effective stress [-], in [0, 1).
    decay_pressure : array_like
        P_hat [Pa], positive: the stress over which the compliant porosity
        falls by a factor e (Shapiro's 1 / (theta_c C_drs); typically 5 to
        30 MPa).
    effective_stress : array_like
        Effective stress P [Pa].
    check : bool, default True
        Check the values.

    Returns
    -------
    numpy.ndarray or numpy.float64
        The compliant porosity [-].
    """
    a = as_arrays(check, zero_stress_porosity=zero_stress_porosity, decay_pressure=decay_pressure,
                  effective_stress=effective_stress)
    if check:
        require_finite("zero_stress_porosity", a["zero_stress_porosity"])
        _require("zero_stress_porosity", a["zero_stress_porosity"],
                 (a["zero_stress_porosity"] < 0.0) | (a["zero_stress_porosity"] >= 1.0), "lie in [0, 1)")
        require_positive("decay_pressure", a["decay_pressure"])
        require_finite("effective_stress", a["effective_stress"])
    with np.errstate(all="ignore"):
        porosity = a["zero_stress_porosity"] * np.exp(-a["effective_stress"] / a["decay_pressure"])
    warn_nan("exponential_compliant_porosity", [np.asarray(porosity)], _NAN_REASON)
    return scalar_if_0d(np.asarray(porosity, dtype=np.float64))


def _require_families(alpha: Any, share: Any) -> None:
    """ValueError unless both (arrays or dask arrays) hold one or more pore families on a last axis of one length."""
    for name, array in (("aspect_ratios", alpha), ("fractions", share)):
        if array.ndim == 0 or array.shape[-1] == 0:
            raise ValueError(f"{name} must hold one value per pore family, at least one, on its last axis "
                             f"(shape (k,) or (..., k)); got shape {array.shape}")
    if alpha.shape[-1] != share.shape[-1]:
        raise ValueError(f"aspect_ratios and fractions must have the same number of pore families (their last "
                         f"axis); got shapes {alpha.shape} and {share.shape}")


def _families(aspect_ratios: npt.ArrayLike, fractions: npt.ArrayLike) -> Tuple[_Floats, _Floats]:
    alpha = _as_real_array("aspect_ratios", aspect_ratios)
    share = _as_real_array("fractions", fractions)
    _require_families(alpha, share)
    return alpha, share


def _check_pore_set(alpha: _Floats, share: _Floats, porosity: _Floats) -> None:
    require_finite("aspect_ratios", alpha)
    _require("aspect_ratios", alpha, (alpha <= 0.0) | (alpha > 1.0), "lie in (0, 1]")
    require_finite("fractions", share)
    _require("fractions", share, share < 0.0, "not be negative")
    require_finite("porosity", porosity)
    _require("porosity", porosity, (porosity < 0.0) | (porosity >= 1.0), "lie in [0, 1)")


def _stress_change(effective_stress: npt.ArrayLike, reference_stress: npt.ArrayLike,
                   check: bool) -> Tuple[_Floats, _Floats]:
    """effective_stress - reference_stress, and the reference stress [Pa]."""
    a = as_arrays(check, effective_stress=effective_stress, reference_stress=reference_stress)
    if check:
        require_finite("effective_stress", a["effective_stress"])
        require_finite("reference_stress", a["reference_stress"])
    with np.errstate(invalid="ignore", over="ignore"):  # unchecked input: NaN or inf, counted by the caller
        return a["effective_stress"] - a["reference_stress"], a["reference_stress"]


def closure_pores(*, aspect_ratios: npt.ArrayLike, fractions: npt.ArrayLike, porosity: npt.ArrayLike,
                  effective_stress: npt.ArrayLike, reference_stress: npt.ArrayLike = 0.0,
                  bulk_modulus: npt.ArrayLike, shear_modulus: npt.ArrayLike, check: bool = True) -> StressedPores:
    """The pore set at an effective stress by elastic closure of spheroidal pores.

    With dP = effective_stress - reference_stress, every family's aspect
    ratio becomes alpha (1 - c_alpha dP) and its volume is multiplied by
    1 - c_V dP, the compliances of :func:`pore_compliance` in the host of
    ``bulk_modulus`` and ``shear_modulus`` (the linear, non-interacting
    deformation of Toksoz, Cheng and Timur 1976). A family whose volume or
    aspect ratio would reach zero has closed: it leaves the set and the
    porosity falls by its volume. For a thin crack that happens at Walsh's
    pressure (:func:`walsh_closing_pressure`) above the reference stress.
    Below the reference stress (dP < 0) pores open; an aspect ratio stops
    at 1. The bulk strain of the frame (of order dP / K) is neglected beside
    the pores'.

    Parameters
    ----------
    aspect_ratios : array_like
        Aspect ratio of every family at the reference stress [-], in (0, 1],
        the families on the last axis: (k,) or (..., k).
    fractions : array_like
        Share of the porosity held by every family at the reference stress
        [-], not negative, same number of families.
    porosity : array_like
        Porosity at the reference stress [-], in [0, 1).
    effective_stress : array_like
        Effective stress [Pa] (:func:`effective_stress`).
    reference_stress : array_like, default 0
        Effective stress at which the given pore set holds [Pa].
    bulk_modulus, shear_modulus : array_like
        Moduli of the medium the pores deform in [Pa]: the mineral's (the
        pores as isolated cavities) or the dry rock's.
    check : bool, default True
        Check the values (NaN passes and gives NaN for that sample, with one
        RuntimeWarning).

    Returns
    -------
    StressedPores
        Arrays of the broadcast shape of the per-sample arguments (with the
        leading axes of the pore-set arrays), the families last.

    Examples
    --------
    >>> from tmatrix.stress import closure_pores
    >>> p = closure_pores(aspect_ratios=[0.9, 1e-3], fractions=[0.95, 0.05], porosity=0.2,
    ...                   effective_stress=[0.0, 50e6, 80e6], bulk_modulus=37e9, shear_modulus=44e9)
    >>> p.closed[:, 1]
    array([False, False,  True])
    >>> p.porosity.round(4)
    array([0.2   , 0.1929, 0.1893])
    """
    alpha, share = _families(aspect_ratios, fractions)
    a = as_arrays(check, porosity=porosity, bulk_modulus=bulk_modulus, shear_modulus=shear_modulus)
    change, reference = _stress_change(effective_stress, reference_stress, check)
    if check:
        _check_pore_set(alpha, share, a["porosity"])
        _moduli_checks(a["bulk_modulus"], a["shear_modulus"])
    got, lead = _core_pore_sets(_core.closure_pore_sets, change, [a["bulk_modulus"], a["shear_modulus"]],
                                a["porosity"], alpha, share)
    k = alpha.shape[-1]
    closing = got["closing_change"].reshape(lead + (k,)) + np.broadcast_to(reference, lead)[..., None]
    return _result(got["aspect_ratios"].reshape(lead + (k,)), got["fractions"].reshape(lead + (k,)),
                   got["porosity"].reshape(lead), got["closed"].reshape(lead + (k,)), closing, "closure_pores")


def _core_pore_sets(law: Any, change: _Floats, parameters: List[_Floats], porosity: _Floats, alpha: _Floats,
                    share: _Floats) -> Tuple[Dict[str, Any], Tuple[int, ...]]:
    """One pass of a law of the core over every sample, and the samples' broadcast shape.

    The per-sample inputs (the stress change, the law's parameters, the
    porosity) are flattened to n samples; the reference set goes as (k,) when
    every sample shares it, else as (n, k).
    """
    lead = np.broadcast_shapes(change.shape, porosity.shape, *(x.shape for x in parameters), alpha.shape[:-1],
                               share.shape[:-1])
    n, k = math.prod(lead), alpha.shape[-1]

    def per_sample(x: _Floats) -> _Floats:
        return np.ascontiguousarray(np.broadcast_to(x, lead), dtype=np.float64).reshape(n)

    def per_set(x: _Floats) -> _Floats:
        if all(d == 1 for d in x.shape[:-1]):
            return np.ascontiguousarray(x.reshape(k), dtype=np.float64)
        return np.ascontiguousarray(np.broadcast_to(x, lead + (k,)), dtype=np.float64).reshape(n, k)

    got = law(per_sample(change), *(per_sample(x) for x in parameters), per_sample(porosity), per_set(alpha),
              per_set(share), _threads.get())
    return got, lead


def _result(alpha: _Floats, share: _Floats, porosity: _Floats, closed: npt.NDArray[np.bool_], closing: _Floats,
            name: str) -> StressedPores:
    """The record, every family array of shape (..., k) and the porosity (...), one sample shape for all."""
    porosity = np.asarray(porosity)
    k = np.shape(alpha)[-1]
    lead = np.broadcast_shapes(porosity.shape, *(np.shape(x)[:-1] for x in (alpha, share, closed, closing)))
    if porosity.shape != lead or porosity.dtype != np.float64 or not porosity.flags.writeable:
        porosity = np.array(np.broadcast_to(porosity, lead), dtype=np.float64)
    warn_nan(name, [porosity], _NAN_REASON, stacklevel=4)

    def full(x: Any, dtype: Any) -> Any:
        if isinstance(x, np.ndarray) and x.shape == lead + (k,) and x.dtype == dtype:
            return x  # a fresh array of the core's, or a read-only view made here
        return np.array(np.broadcast_to(x, lead + (k,)), dtype=dtype)

    return StressedPores(aspect_ratios=full(alpha, np.float64), fractions=full(share, np.float64),
                         porosity=scalar_if_0d(porosity), closed=full(closed, bool),
                         closing_stress=full(closing, np.float64))


def exponential_pores(*, aspect_ratios: npt.ArrayLike, fractions: npt.ArrayLike, porosity: npt.ArrayLike,
                      effective_stress: npt.ArrayLike, reference_stress: npt.ArrayLike = 0.0,
                      decay_pressure: npt.ArrayLike, compliant_aspect_ratio: npt.ArrayLike = 0.01,
                      check: bool = True) -> StressedPores:
    """The pore set at an effective stress by Shapiro's (2003) exponential closure of compliant porosity.

    The families with an aspect ratio at most ``compliant_aspect_ratio`` are
    the compliant porosity: their volumes are multiplied by
    exp(-(P - P_ref) / P_hat), so that the compliant porosity follows
    phi_c0 exp(-P / P_hat) with phi_c0 = phi_c(P_ref) exp(P_ref / P_hat)
    (:func:`exponential_compliant_porosity`). The stiff families keep their
    porosity (Shapiro's stiff porosity changes by a fraction of order P / K,
    neglected here) and every aspect ratio stays. No family closes outright.

    Parameters
    ----------
    aspect_ratios, fractions, porosity, effective_stress, reference_stress :
        As :func:`closure_pores`.
    decay_pressure : array_like
        P_hat [Pa], positive.
    compliant_aspect_ratio : array_like, default 0.01
        Families of this aspect ratio [-] or flatter are compliant.
    check : bool, default True
        Check the values.

    Returns
    -------
    StressedPores
        As :func:`closure_pores`; ``closed`` is all False, and
        ``aspect_ratios`` (the given ones) and ``closing_stress`` (all inf)
        are read-only views.

    Examples
    --------
    >>> from tmatrix.stress import exponential_pores
    >>> p = exponential_pores(aspect_ratios=[0.9, 1e-3], fractions=[0.95, 0.05], porosity=0.2,
    ...                       effective_stress=[0.0, 20e6], decay_pressure=10e6)
    >>> (p.porosity * p.fractions[:, 1]).round(5)         # the compliant porosity
    array([0.01   , 0.00135])
    """
    alpha, share = _families(aspect_ratios, fractions)
    a = as_arrays(check, porosity=porosity, decay_pressure=decay_pressure,
                  compliant_aspect_ratio=compliant_aspect_ratio)
    change, _ = _stress_change(effective_stress, reference_stress, check)
    if check:
        _check_pore_set(alpha, share, a["porosity"])
        require_positive("decay_pressure", a["decay_pressure"])
        require_finite("compliant_aspect_ratio", a["compliant_aspect_ratio"])
    got, lead = _core_pore_sets(_core.exponential_pore_sets, change,
                                [a["decay_pressure"], a["compliant_aspect_ratio"]], a["porosity"], alpha, share)
    shape = lead + (alpha.shape[-1],)
    # What the law leaves alike in every sample is a read-only view, not n
    # copies: the aspect ratios (of a private copy of the reference set) and
    # the closing stresses; no family is closed.
    aspect = np.broadcast_to(np.array(alpha, dtype=np.float64), shape)
    return _result(aspect, got["fractions"].reshape(shape), got["porosity"].reshape(lead), np.zeros(shape, bool),
                   np.broadcast_to(np.inf, shape), "exponential_pores")


def stressed_pores(law: str, *, aspect_ratios: npt.ArrayLike, fractions: npt.ArrayLike, porosity: npt.ArrayLike,
                   effective_stress: npt.ArrayLike, reference_stress: npt.ArrayLike = 0.0,
                   bulk_modulus: Optional[npt.ArrayLike] = None, shear_modulus: Optional[npt.ArrayLike] = None,
                   decay_pressure: Optional[npt.ArrayLike] = None, compliant_aspect_ratio: npt.ArrayLike = 0.01,
                   check: bool = True, threads: int = 1) -> StressedPores:
    """The pore set by either law, ``law`` one of :data:`STRESS_LAWS` (what :func:`tmatrix.compute` calls).

    ``threads``: the core's worker threads for the sets (0: all cores); the
    sets do not depend on it.
    """
    token = _threads.set(threads)
    try:
        check = _as_flag("check", check)
        common = dict(aspect_ratios=aspect_ratios, fractions=fractions, porosity=porosity,
                      effective_stress=effective_stress, reference_stress=reference_stress, check=check)
        if law == "closure":
            if bulk_modulus is None or shear_modulus is None:
                raise ValueError("the closure law needs the moduli the pores deform in (bulk_modulus, shear_modulus)")
            return closure_pores(bulk_modulus=bulk_modulus, shear_modulus=shear_modulus, **common)
        if law == "exponential":
            if decay_pressure is None:
                raise ValueError("the exponential stress law needs decay_pressure [Pa]")
            return exponential_pores(decay_pressure=decay_pressure, compliant_aspect_ratio=compliant_aspect_ratio,
                                     **common)
        raise ValueError(f"stress_law must be one of {', '.join(map(repr, STRESS_LAWS))}; got {law!r}")
    finally:
        _threads.reset(token)


def require_stress_law(law: Any, confining_given: bool) -> None:
    """ValueError unless ``law`` is a stress law and the confining pressure is given (a law is asked for)."""
    if law is None:
        raise ValueError("confining_pressure is given but no stress_law: give stress_law='closure' or "
                         "'exponential' to let the pores depend on effective stress")
    if not isinstance(law, str) or law not in STRESS_LAWS:
        raise ValueError(f"stress_law must be one of {', '.join(map(repr, STRESS_LAWS))}; got {law!r}")
    if not confining_given:
        raise ValueError(f"stress_law={law!r} needs confining_pressure [Pa]")
