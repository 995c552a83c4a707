"""Pores under effective stress: the pore set at any effective stress from the set at a reference one.

Compliant pores (cracks, grain contacts) close when the effective stress
P_eff = P_confining - n P_pore rises, and the rock stiffens: often more than
a change of the pore fluid does. Two laws give the pore set at P_eff from the
aspect ratios, fractions and porosity that hold at a reference effective
stress P_ref:

- :func:`closure_pores` (physical): every spheroidal family deforms
  elastically in the host, its volume and aspect ratio falling linearly with
  P_eff - P_ref by the compliances of a dry spheroidal cavity (Eshelby's
  solution, as Toksoz, Cheng and Timur 1976 use it; Mavko, Mukerji and
  Dvorkin, The Rock Physics Handbook, on spheroidal pore closure). A thin
  crack of aspect ratio alpha closes at Walsh's (1965) pressure
  pi E alpha / (4 (1 - nu^2)) above P_ref (:func:`walsh_closing_pressure`) and
  leaves the pore set; the porosity falls by its volume. A thin crack keeps
  its crack density (volume over aspect ratio) until it closes, so a single
  crack family changes the velocities in a step at its closing pressure; a
  spectrum of aspect ratios gives the gradual rise of real rocks.
- :func:`exponential_pores` (empirical, Shapiro 2003): the porosity of the
  compliant families (aspect ratio at most ``compliant_aspect_ratio``) decays
  as phi_c(P) = phi_c0 exp(-P / P_hat), :func:`exponential_compliant_porosity`;
  the stiff families keep their porosity, the aspect ratios stay.

:func:`fit_plug` calibrates either law on a core plug's velocities measured
against pressure.

Both laws return a :class:`StressedPores` whose :meth:`~StressedPores.as_kwargs`
feeds :func:`tmatrix.compute`, and :func:`tmatrix.compute` applies them
itself with its ``stress_law`` keyword. At P_eff = P_ref the pore set is the
given one, bit for bit. Stresses are in Pa, compressive positive.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

from . import _stress_laws
# The laws themselves live below tmatrix.compute, which runs them; this module,
# above it, adds the calibration that runs the model.
from ._stress_laws import (PoreCompliance, StressedPores, closure_pores, effective_stress,  # noqa: F401
                           exponential_compliant_porosity, exponential_pores, pore_compliance, stressed_pores,
                           walsh_closing_pressure)
from ._validation import _as_real_array, _require, as_arrays, require_finite, require_positive

__all__ = ["StressedPores", "PoreCompliance", "effective_stress", "pore_compliance", "walsh_closing_pressure",
           "closure_pores", "exponential_pores", "exponential_compliant_porosity", "fit_plug", "PlugFit",
           "STRESS_LAWS", "DEFAULT_CRACK_ASPECT_RATIOS"]

#: The laws :func:`tmatrix.compute` takes as ``stress_law``.
STRESS_LAWS = _stress_laws.STRESS_LAWS
_Floats = npt.NDArray[np.float64]


# ------------------------------------------------------- plug calibration


@dataclass(frozen=True, eq=False)
class PlugFit:
    """A stress law calibrated on a core plug's velocities against pressure.

    Attributes
    ----------
    law : str
        ``"closure"`` or ``"exponential"``.
    aspect_ratios, fractions : numpy.ndarray
        The pore set at ``reference_stress`` (k,): the stiff pores first,
        then the cracks (closure law: the spectrum searched; exponential
        law: one compliant family).
    porosity : float
        The plug's porosity at the reference stress [-], as given.
    reference_stress : float
        The effective stress at which the pore set holds [Pa].
    parameters : dict
        What was fitted: ``stiff_aspect_ratio`` (unless given), and for the
        closure law ``crack_porosity_<alpha>`` (each crack family's porosity
        [-]), for the exponential law ``zero_stress_porosity`` (phi_c0 [-])
        and ``decay_pressure`` (P_hat [Pa]).
    decay_pressure : float or None
        P_hat [Pa] of the exponential law.
    compliant_aspect_ratio : float
        Largest aspect ratio of the compliant families [-].
    vp, vs : numpy.ndarray
        The modelled velocities at the plug's pressures [m/s].
    misfit : float
        Root mean square of the relative differences of vp and vs [-].
    success : bool
        The least-squares search ended on its convergence test.
    evaluations : int
        Calls of the model the search made.
    """

    law: str
    aspect_ratios: _Floats
    fractions: _Floats
    porosity: float
    reference_stress: float
    parameters: Dict[str, float]
    decay_pressure: Optional[float]
    compliant_aspect_ratio: float
    vp: _Floats
    vs: _Floats
    misfit: float
    success: bool
    evaluations: int

    def as_kwargs(self) -> Dict[str, object]:
        """The pore set and stress law as keyword arguments of :func:`tmatrix.compute` (not the porosity)."""
        kwargs: Dict[str, object] = {"aspect_ratios": self.aspect_ratios, "fractions": self.fractions,
                                     "stress_law": self.law, "reference_stress": self.reference_stress}
        if self.law == "exponential":
            kwargs.update(decay_pressure=self.decay_pressure, compliant_aspect_ratio=self.compliant_aspect_ratio)
        return kwargs


#: Crack aspect ratios the closure law's spectrum is searched on by default [-].
DEFAULT_CRACK_ASPECT_RATIOS = (1e-4, 1.8e-4, 3.1e-4, 5.5e-4, 1e-3, 1.7e-3, 3e-3)


def fit_plug(*, law: str, vp: npt.ArrayLike, vs: npt.ArrayLike, confining_pressure: npt.ArrayLike,
             pore_pressure: npt.ArrayLike = 0.0, effective_stress_coefficient: float = 1.0,
             porosity: float, mineral_bulk_modulus: float, mineral_shear_modulus: float, mineral_density: float,
             fluid_bulk_modulus: float = 0.0, fluid_density: float = 0.0, permeability: float = 0.0,
             viscosity: float = 1.0, frequency: float = 1e6, connected: float = 0.0, reference_stress: float = 0.0,
             stiff_aspect_ratio: Optional[float] = None,
             crack_aspect_ratios: npt.ArrayLike = DEFAULT_CRACK_ASPECT_RATIOS,
             compliant_aspect_ratio: float = 1e-3, check: bool = True) -> PlugFit:
    """Calibrates a stress law on a core plug's vp and vs measured against confining (and pore) pressure.

    The plug is the model's rock: its mineral, its pore fluid (none for a
    dry plug: ``fluid_bulk_modulus=0``, ``fluid_density=0``), its porosity
    at ``reference_stress``, stiff pores of one aspect ratio (fitted unless
    ``stiff_aspect_ratio`` is given) and compliant pores:

    - ``law="closure"``: the crack spectrum, one family at each of
      ``crack_aspect_ratios`` whose porosity (not negative) is fitted; the
      families close under :func:`closure_pores`, each at its own pressure;
    - ``law="exponential"``: one compliant family of aspect ratio
      ``compliant_aspect_ratio``, whose porosity follows
      phi_c0 exp(-P_eff / P_hat) (:func:`exponential_pores`); phi_c0 and
      P_hat are fitted.

    The search minimises the squared relative misfit of vp and vs over all
    measurements (SciPy's bounded trust-region least squares, from a few
    starts; the best is kept). :meth:`PlugFit.as_kwargs` then gives
    :func:`tmatrix.compute` the calibrated pore set and law, for a log's
    velocities at another pressure.

    Parameters
    ----------
    law : {"closure", "exponential"}
    vp, vs : array_like
        Measured velocities [m/s], one per measurement (m,).
    confining_pressure : array_like
        Confining pressure of each measurement [Pa] (m,) or scalar.
    pore_pressure : array_like, default 0
        Pore pressure of each measurement [Pa].
    effective_stress_coefficient : float, default 1
        n in P_eff = P_confining - n P_pore.
    porosity : float
        Porosity of the plug at ``reference_stress`` [-].
    mineral_bulk_modulus, mineral_shear_modulus, mineral_density :
        The plug's mineral [Pa, Pa, kg/m^3].
    fluid_bulk_modulus, fluid_density, permeability, viscosity, frequency, connected :
        As in :func:`tmatrix.compute` (defaults: dry, ultrasonic 1 MHz,
        no connected pores).
    reference_stress : float, default 0
        The effective stress at which the fitted pore set holds [Pa].
    stiff_aspect_ratio : float, optional
        The stiff pores' aspect ratio; fitted in [0.02, 1] by default.
    crack_aspect_ratios : array_like, default DEFAULT_CRACK_ASPECT_RATIOS
        The crack spectrum's aspect ratios (closure law): seven from 1e-4 to
        3e-3, which close between about 7 and 200 MPa in quartz. Each family
        closes at one pressure, so the fitted curve rises in steps; more
        families make the steps smaller.
    compliant_aspect_ratio : float, default 1e-3
        The compliant family's aspect ratio (exponential law).
    check : bool, default True
        Check the values.

    Returns
    -------
    PlugFit

    Raises
    ------
    ValueError
        Fewer measurements than fitted parameters, measurements of different
        lengths, an unknown law, or (with ``check=True``) a velocity that is
        not positive and finite, naming it and its index.
    ImportError
        Without SciPy.
    """
    try:
        from scipy.optimize import least_squares
    except ImportError:  # pragma: no cover - scipy is a dependency
        raise ImportError("fit_plug needs SciPy: pip install scipy") from None
    from ._compute import compute

    if law not in STRESS_LAWS:
        raise ValueError(f"law must be one of {', '.join(map(repr, STRESS_LAWS))}; got {law!r}")
    a = as_arrays(check, vp=vp, vs=vs, confining_pressure=confining_pressure, pore_pressure=pore_pressure)
    measured_vp, measured_vs = np.atleast_1d(a["vp"]), np.atleast_1d(a["vs"])
    if measured_vp.ndim != 1 or measured_vp.shape != measured_vs.shape:
        raise ValueError(f"vp and vs must be 1-D, one value per measurement, of one length; got shapes "
                         f"{a['vp'].shape} and {a['vs'].shape}")
    m = measured_vp.size
    confining = np.broadcast_to(a["confining_pressure"], (m,))
    pore = np.broadcast_to(a["pore_pressure"], (m,))
    if check:
        for name, values in (("vp", measured_vp), ("vs", measured_vs)):
            require_positive(name, values)
            _require(name, values, np.isnan(values), "be a measured value (not NaN)")
        for name, values in (("confining_pressure", confining), ("pore_pressure", pore)):
            require_finite(name, values)
            _require(name, values, np.isnan(values), "be a measured value (not NaN)")
    cracks = np.atleast_1d(_as_real_array("crack_aspect_ratios", crack_aspect_ratios))
    if law == "closure" and (cracks.ndim != 1 or cracks.size == 0 or np.any(~((cracks > 0) & (cracks < 1)))):
        raise ValueError(f"crack_aspect_ratios must be 1-D, with values in (0, 1); got {cracks}")
    rock = dict(mineral_bulk_modulus=mineral_bulk_modulus, mineral_shear_modulus=mineral_shear_modulus,
                mineral_density=mineral_density, fluid_bulk_modulus=fluid_bulk_modulus, fluid_density=fluid_density,
                permeability=permeability, viscosity=viscosity, frequency=frequency, connected=connected,
                porosity=porosity, confining_pressure=confining, pore_pressure=pore,
                effective_stress_coefficient=effective_stress_coefficient, reference_stress=reference_stress,
                stress_law=law)
    fit_stiff = stiff_aspect_ratio is None
    names: List[str] = (["stiff_aspect_ratio"] if fit_stiff else [])
    if law == "closure":
        names += [f"crack_porosity_{c:g}" for c in cracks]
    else:
        names += ["zero_stress_porosity", "decay_pressure"]
    if m < len(names) / 2:
        raise ValueError(f"{m} measurements of vp and vs cannot fix {len(names)} parameters ({', '.join(names)})")
    phi = float(porosity)
    if check and not 0.0 < phi < 1.0:
        raise ValueError(f"porosity must lie in (0, 1) for a plug with pores to calibrate; got {phi}")
    evaluations = 0

    def pore_set(x: _Floats) -> Tuple[_Floats, _Floats, Dict[str, Any]]:
        """Aspect ratios, fractions and the law's extra keywords from the parameters x."""
        stiff = float(np.exp(x[0])) if fit_stiff else float(stiff_aspect_ratio)  # type: ignore[arg-type]
        rest = x[1:] if fit_stiff else x
        if law == "closure":
            crack_porosity = np.asarray(rest, dtype=float)
            share = crack_porosity / phi
            return (np.concatenate([[stiff], cracks]), np.concatenate([[1.0 - share.sum()], share]), {})
        phi_c0, p_hat = float(rest[0]), float(np.exp(rest[1]))
        phi_c = phi_c0 * math.exp(-float(reference_stress) / p_hat)
        return (np.array([stiff, compliant_aspect_ratio]), np.array([1.0 - phi_c / phi, phi_c / phi]),
                {"decay_pressure": p_hat, "compliant_aspect_ratio": compliant_aspect_ratio})

    def model(x: _Floats) -> Tuple[_Floats, _Floats]:
        nonlocal evaluations
        evaluations += 1
        alpha, share, extra = pore_set(x)
        if share[0] < 0.0:
            return np.full(m, np.nan), np.full(m, np.nan)
        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            r = compute(**rock, aspect_ratios=alpha, fractions=share, threads=1, check=False, **extra)
        return np.asarray(r.vp), np.asarray(r.vsv)

    def residuals(x: _Floats) -> _Floats:
        v_p, v_s = model(x)
        with np.errstate(all="ignore"):  # a zero measured velocity (unchecked) gives no finite residual
            res = np.concatenate([v_p / measured_vp - 1.0, v_s / measured_vs - 1.0])
        return np.where(np.isfinite(res), res, 1.0)  # no real velocity: far from any plug

    # Bounds and starts. The stiff aspect ratio goes by its logarithm, as
    # does P_hat; the crack porosities are linear and not negative.
    lower: List[float] = [math.log(0.02)] if fit_stiff else []
    upper: List[float] = [0.0] if fit_stiff else []
    if law == "closure":
        lower += [0.0] * cracks.size
        upper += [min(phi, 0.2 * phi * 3.0 / cracks.size)] * cracks.size
        starts = [[math.log(s)] * fit_stiff + [phi * f] * cracks.size for s in (0.5, 0.15) for f in (1e-3, 5e-3)]
    else:
        lower += [0.0, math.log(1e5)]
        upper += [min(phi, 0.5 * phi), math.log(5e8)]
        starts = [[math.log(s)] * fit_stiff + [phi * f, math.log(p)] for s in (0.5, 0.15) for f in (2e-3, 1e-2)
                  for p in (5e6, 3e7)]
    best = None
    for start in starts:
        x0 = np.clip(np.array(start, dtype=float), lower, upper)
        found = least_squares(residuals, x0, bounds=(lower, upper), x_scale="jac", xtol=1e-10, ftol=1e-12,
                              max_nfev=400)
        if best is None or found.cost < best.cost:
            best = found
    assert best is not None
    alpha, share, extra = pore_set(best.x)
    v_p, v_s = model(best.x)
    x = best.x
    parameters: Dict[str, float] = {}
    if fit_stiff:
        parameters["stiff_aspect_ratio"] = float(np.exp(x[0]))
        x = x[1:]
    if law == "closure":
        parameters.update({name: float(v) for name, v in zip(names[-cracks.size:], x)})
    else:
        parameters.update(zero_stress_porosity=float(x[0]), decay_pressure=float(np.exp(x[1])))
    res = residuals(best.x)
    return PlugFit(law=law, aspect_ratios=alpha, fractions=share, porosity=phi,
                   reference_stress=float(reference_stress), parameters=parameters,
                   decay_pressure=extra.get("decay_pressure"), compliant_aspect_ratio=float(compliant_aspect_ratio),
                   vp=v_p, vs=v_s, misfit=float(np.sqrt(np.mean(res ** 2))), success=bool(best.status > 0),
                   evaluations=evaluations)
