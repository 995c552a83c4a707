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
        The modelled velocities at the plug's pressures [m/s] (NaN where
        the model gives no real velocity at the best point).
    misfit : float
        Root mean square of the relative differences of vp and vs [-] (NaN
        where the model gives no real velocity at the best point).
    success : bool
        True only for a verified fit: the search converged, the model
        evaluates the best point (real velocities, and every family below
        the concentration cap at every measurement), no move within the
        bounds lowers the misfit to first order, and the misfit is one that
        measurements of the given ``noise`` explain (see :func:`fit_plug`).
    evaluations : int
        Pore sets the model was evaluated for (start grid, searches and
        checks).
    reason : str
        Why ``success`` is False: every check that failed, with its figures
        ('' when ``success`` is True).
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
    reason: str = ""

    def as_kwargs(self) -> Dict[str, object]:
        """The pore set and stress law as keyword arguments of :func:`tmatrix.compute` (not the porosity)."""
        kwargs: Dict[str, object] = {"aspect_ratios": self.aspect_ratios, "fractions": self.fractions,
                                     "stress_law": self.law, "reference_stress": self.reference_stress}
        if self.law == "exponential":
            kwargs.update(decay_pressure=self.decay_pressure, compliant_aspect_ratio=self.compliant_aspect_ratio)
        return kwargs


#: Crack aspect ratios the closure law's spectrum is searched on by default [-].
DEFAULT_CRACK_ASPECT_RATIOS = (1e-4, 1.8e-4, 3.1e-4, 5.5e-4, 1e-3, 1.7e-3, 3e-3)

# Bounds on a cap line keep this relative distance from it, so that rounding
# never puts a bound point on the clipped side.
_CAP_MARGIN = 1e-9
# Start grid: at most this many pore sets, in one batch of the model; the
# local searches start from the best of its local minima.
_START_POINTS = 4096
_LOCAL_STARTS = 4
# Samples of one call of the model (start grid and Jacobians).
_BATCH_SAMPLES = 200_000
_MAX_EVALUATIONS = 300  # per local search
# Finite-difference step, relative to each parameter's range.
_DIFFERENCE_STEP = 1e-6
# Stationarity: the share of the residual vector that still lies along the
# directions the free parameters can move in (Bates and Watts' relative
# offset) must stay below this; one more Gauss-Newton step would then lower
# the squared misfit by less than its square (1e-6 of it).
_RELATIVE_OFFSET = 1e-3
# What a move could still remove from the residuals, in rms, also passes when
# it is at most this share of the noise: beyond any measurement (a noise-free
# table matched to 1e-8 by a spectrum whose families trade porosity).
_NEGLIGIBLE = 1e-6
# The quantile of the chi-square distribution the misfit is held against.
_NOISE_QUANTILE = 0.999
# Penalty of a pore set the model cannot evaluate: this many times the
# largest residual a real velocity of the plug can give.
_PENALTY = 10.0


def _cap_margin(alpha: _Floats, share: _Floats, porosity: _Floats, connected: float) -> _Floats:
    """The core's concentration cap per family: w f phi^2 - alpha, positive where the model clips it.

    The model tests the connected (w = p_c) and isolated (w = 1 - p_c)
    concentration w f phi of every family against alpha / phi, strictly, and
    holds alpha / 2 of the rock in an entry over it: the rule
    :mod:`tmatrix.fit` cuts its cells by. The larger entry is the first over.
    """
    w = max(connected, 1.0 - connected)
    with np.errstate(invalid="ignore", over="ignore"):
        return w * share * np.asarray(porosity, dtype=np.float64)[..., None] ** 2 - alpha


def _noise_limit(noise: float, residuals: int, free: int) -> Tuple[float, int]:
    """The largest rms relative misfit that measurements of relative standard deviation ``noise`` explain.

    The sum of the squared residuals over noise^2 is chi-square with
    residuals - free degrees of freedom (at least one) for a right model; the
    limit is its 99.9 % quantile. Returns the limit [-] and the degrees of
    freedom.
    """
    from scipy.special import chdtri  # the inverse of chi-square's upper tail (SciPy's optimiser loads it)

    dof = max(residuals - free, 1)
    return noise * math.sqrt(float(chdtri(dof, 1.0 - _NOISE_QUANTILE)) / residuals), dof


def _start_grid(lower: _Floats, upper: _Floats, logarithmic: List[bool]) -> Tuple[_Floats, Optional[int]]:
    """Start points over the box of the bounds (g, p), and the points per axis when the grid is complete.

    A logarithmic parameter (an aspect ratio, P_hat) is spread evenly in its
    logarithm; a porosity runs 0, then geometrically by factors of 3 up to its
    bound, for small crack porosities move the velocities most. A grid of
    more than ``_START_POINTS`` points is thinned to that many, drawn
    reproducibly, with the corner of no cracks kept.
    """
    p = lower.size
    count = int(min(9, max(2, math.floor(_START_POINTS ** (1.0 / p) + 1e-9))))
    axes = []
    for j in range(p):
        if logarithmic[j]:
            axes.append(np.linspace(lower[j], upper[j], count))
        else:
            ramp = np.concatenate([[0.0], np.geomspace(3.0 ** -(count - 2), 1.0, count - 1)])
            axes.append(lower[j] + (upper[j] - lower[j]) * ramp)
    if count ** p <= _START_POINTS:
        mesh = np.meshgrid(*axes, indexing="ij")
        return np.stack([a.reshape(-1) for a in mesh], axis=1), count
    picks = np.random.default_rng(20031).integers(0, count, size=(_START_POINTS, p))
    picks[0] = 0
    return np.stack([axes[j][picks[:, j]] for j in range(p)], axis=1), None


def _grid_minima(cost: _Floats, count: int, p: int) -> npt.NDArray[np.bool_]:
    """Points of a complete grid whose cost is finite and not above any neighbour's along any axis."""
    grid = cost.reshape((count,) * p)
    lowest = np.isfinite(grid)
    for axis in range(p):
        for shift in (1, -1):
            neighbour = np.roll(grid, shift, axis=axis)
            edge = [slice(None)] * p
            edge[axis] = 0 if shift == 1 else count - 1  # rolled round: no neighbour there
            neighbour[tuple(edge)] = np.inf
            lowest &= grid <= neighbour
    return lowest.reshape(-1)


def fit_plug(*, law: str, vp: npt.ArrayLike, vs: npt.ArrayLike, confining_pressure: npt.ArrayLike,
             pore_pressure: npt.ArrayLike = 0.0, effective_stress_coefficient: float = 1.0,
             porosity: float, mineral_bulk_modulus: float, mineral_shear_modulus: float, mineral_density: float,
             fluid_bulk_modulus: float = 0.0, fluid_density: float = 0.0, permeability: float = 0.0,
             viscosity: float = 1.0, frequency: float = 1e6, connected: float = 0.0, reference_stress: float = 0.0,
             stiff_aspect_ratio: Optional[float] = None,
             crack_aspect_ratios: npt.ArrayLike = DEFAULT_CRACK_ASPECT_RATIOS,
             compliant_aspect_ratio: float = 1e-3, noise: float = 0.01, check: bool = True) -> PlugFit:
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
    measurements within bounds that keep every family below the model's
    concentration cap (a family of aspect ratio alpha holds at most a
    porosity alpha / phi, the stiff pores have an aspect ratio of at least
    phi^2): a grid of pore sets over the bounds, evaluated in one batch,
    gives the starts, and SciPy's bounded trust-region least squares goes on
    from the best few local minima of the grid; the best is kept. A pore set
    the model cannot evaluate (no real velocity: too many thin cracks) is
    a penalty that grows with its crack density, so that the search turns
    back towards the pore sets the model can evaluate.

    The fit is then verified, and ``success`` is True only when every check
    passes (``reason`` names those that fail):

    1. the search converged (its own convergence test, within its
       evaluations);
    2. the model evaluates the best point: real velocities at every
       measurement, every family below the concentration cap at every
       measurement's effective stress;
    3. it is a minimum within the bounds: the residuals are orthogonal, to a
       relative offset of 1e-3, to every direction the parameters can move
       in (Bates and Watts' test: their projection on the model's tangent
       space is at most 1e-3 of them), or that projection is at most
       1e-6 ``noise`` in rms; a parameter on a bound does not count where
       the misfit falls beyond it (the best point then presses against that
       bound);
    4. the misfit is one that noise explains: with a relative standard
       deviation ``noise`` of every velocity, the sum of the squared relative
       residuals over noise^2 is at most the 99.9 % quantile of chi-square
       with 2m - p degrees of freedom (m measurements, p parameters).

    :meth:`PlugFit.as_kwargs` then gives :func:`tmatrix.compute` the
    calibrated pore set and law, for a log's velocities at another pressure.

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
        Porosity of the plug at ``reference_stress`` [-], in (0, 1).
    mineral_bulk_modulus, mineral_shear_modulus, mineral_density :
        The plug's mineral [Pa, Pa, kg/m^3].
    fluid_bulk_modulus, fluid_density, permeability, viscosity, frequency, connected :
        As in :func:`tmatrix.compute` (defaults: dry, ultrasonic 1 MHz,
        no connected pores).
    reference_stress : float, default 0
        The effective stress at which the fitted pore set holds [Pa].
    stiff_aspect_ratio : float, optional
        The stiff pores' aspect ratio; fitted in [max(0.02, w phi^2), 1] by
        default (w the larger of ``connected`` and 1 - ``connected``).
    crack_aspect_ratios : array_like, default DEFAULT_CRACK_ASPECT_RATIOS
        The crack spectrum's aspect ratios (closure law): seven from 1e-4 to
        3e-3, which close between about 7 and 200 MPa in quartz. Each family
        closes at one pressure, so the fitted curve rises in steps; more
        families make the steps smaller.
    compliant_aspect_ratio : float, default 1e-3
        The compliant family's aspect ratio (exponential law).
    noise : float, default 0.01
        Relative standard deviation of the measured velocities [-] (1 %: a
        good ultrasonic measurement); only the last check uses it.
    check : bool, default True
        Check the values.

    Returns
    -------
    PlugFit

    Raises
    ------
    ValueError
        Fewer measurements than fitted parameters, measurements of different
        lengths, an unknown law, a porosity outside (0, 1), a ``noise`` that
        is not positive, a given ``stiff_aspect_ratio`` the concentration cap
        would clip, or (with ``check=True``) a velocity that is not positive
        and finite, naming it and its index, or a rock input
        :func:`tmatrix.compute` refuses.
    ImportError
        Without SciPy.
    """
    try:
        from scipy.optimize import least_squares
    except ImportError:  # pragma: no cover - scipy is a dependency
        raise ImportError("fit_plug needs SciPy: pip install scipy") from None
    import warnings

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
    noise = float(noise)
    if not (math.isfinite(noise) and noise > 0.0):
        raise ValueError(f"noise (the measurements' relative standard deviation) must be positive; got {noise}")
    rock = dict(mineral_bulk_modulus=mineral_bulk_modulus, mineral_shear_modulus=mineral_shear_modulus,
                mineral_density=mineral_density, fluid_bulk_modulus=fluid_bulk_modulus, fluid_density=fluid_density,
                permeability=permeability, viscosity=viscosity, frequency=frequency, connected=connected,
                porosity=porosity, effective_stress_coefficient=effective_stress_coefficient,
                reference_stress=reference_stress, stress_law=law)
    fit_stiff = stiff_aspect_ratio is None
    names: List[str] = (["stiff_aspect_ratio"] if fit_stiff else [])
    if law == "closure":
        names += [f"crack_porosity_{c:g}" for c in cracks]
    else:
        names += ["zero_stress_porosity", "decay_pressure"]
    if m < len(names) / 2:
        raise ValueError(f"{m} measurements of vp and vs cannot fix {len(names)} parameters ({', '.join(names)})")
    phi = float(porosity)
    if not 0.0 < phi < 1.0:  # without pores there is nothing to calibrate, checked or not
        raise ValueError(f"porosity must lie in (0, 1) for a plug with pores to calibrate; got {phi}")
    share_of = float(connected)
    w = max(share_of, 1.0 - share_of) if math.isfinite(share_of) else 1.0
    reference = float(reference_stress)
    alpha_c = float(compliant_aspect_ratio)
    given_stiff = 1.0 if stiff_aspect_ratio is None else float(stiff_aspect_ratio)
    if check and not 0.0 < given_stiff <= 1.0:
        raise ValueError(f"stiff_aspect_ratio must lie in (0, 1]; got {given_stiff}")
    if not fit_stiff and w * phi ** 2 > given_stiff:
        raise ValueError(f"stiff_aspect_ratio {given_stiff:g} is over the concentration cap at porosity {phi:g}: "
                         f"the model would hold {given_stiff / 2:g} of the rock in these pores, not the porosity; "
                         f"give at least {w * phi ** 2:g} (w phi^2)")
    if check:  # the rock's inputs, as tmatrix.compute checks them, on the plug without cracks
        compute(**rock, confining_pressure=confining, pore_pressure=pore, threads=1, aspect_ratios=[given_stiff],
                fractions=[1.0],
                **({"decay_pressure": 1e7, "compliant_aspect_ratio": alpha_c} if law == "exponential" else {}))

    # Bounds: the stiff aspect ratio and P_hat go by their logarithms, the
    # porosities linearly; every family stays below the concentration cap.
    lower: List[float] = [math.log(max(0.02, w * phi ** 2 * (1.0 + _CAP_MARGIN)))] if fit_stiff else []
    upper: List[float] = [0.0] if fit_stiff else []
    logarithmic: List[bool] = [True] if fit_stiff else []
    if law == "closure":
        # A crack holding porosity c has concentration c, below the cap while w c phi <= alpha.
        lower += [0.0] * cracks.size
        upper += [min(phi, 0.2 * phi * 3.0 / cracks.size, c / (w * phi) * (1.0 - _CAP_MARGIN)) for c in cracks]
        logarithmic += [False] * cracks.size
    else:
        # The compliant porosity is largest at zero stress, phi_c0 in a porosity of at most phi + phi_c0:
        # below the cap while w phi_c0 (phi + phi_c0) <= alpha_c.
        cap = 0.5 * (math.sqrt(phi ** 2 + 4.0 * alpha_c / w) - phi) if alpha_c > 0 else 0.5 * phi
        lower += [0.0, math.log(1e5)]
        upper += [min(0.5 * phi, cap * (1.0 - _CAP_MARGIN)), math.log(5e8)]
        logarithmic += [False, True]
    lo, hi = np.array(lower), np.array(upper)
    span = hi - lo
    if not np.all(span > 0):
        j = int(np.flatnonzero(~(span > 0))[0])
        raise ValueError(f"no room to fit {names[j]}: its bounds are [{lo[j]:g}, {hi[j]:g}]")
    p = lo.size
    k = (1 + cracks.size) if law == "closure" else 2
    # No real velocity of the plug exceeds the mineral's P velocity: the residuals it can give stay below reach.
    with np.errstate(all="ignore"):
        top = np.sqrt((np.float64(mineral_bulk_modulus) + 4.0 * np.float64(mineral_shear_modulus) / 3.0)
                      / np.float64(mineral_density))
        reach = float(np.max([1.0, top / np.min(np.abs(measured_vs)), top / np.min(np.abs(measured_vp))]))
    penalty = _PENALTY * reach if math.isfinite(reach) else 1e6
    evaluations = 0

    def pore_sets(x: _Floats) -> Tuple[_Floats, _Floats, Optional[_Floats]]:
        """Aspect ratios and fractions (q, k) at the reference stress, and P_hat (q,), of parameters x (q, p)."""
        q = x.shape[0]
        stiff = np.exp(x[:, 0]) if fit_stiff else np.full(q, given_stiff)
        rest = x[:, 1:] if fit_stiff else x
        if law == "closure":
            crack_share = rest / phi
            return (np.column_stack([stiff, np.broadcast_to(cracks, (q, cracks.size))]),
                    np.column_stack([1.0 - crack_share.sum(axis=1), crack_share]), None)
        p_hat = np.exp(rest[:, 1])
        with np.errstate(all="ignore"):
            phi_c = rest[:, 0] * np.exp(-reference / p_hat)
        return (np.column_stack([stiff, np.full(q, alpha_c)]), np.column_stack([1.0 - phi_c / phi, phi_c / phi]),
                p_hat)

    def evaluate(x: _Floats) -> Tuple[_Floats, npt.NDArray[np.bool_], _Floats, _Floats, _Floats]:
        """Residuals (q, 2m), whether the model evaluates each pore set (q,), vp and vs (q, m), and the
        cap margins (q, m, k) of pore sets x (q, p), in batches of the model."""
        nonlocal evaluations
        q = x.shape[0]
        evaluations += q
        alpha, share, p_hat = pore_sets(x)
        out_p, out_s, margin = np.empty((q, m)), np.empty((q, m)), np.empty((q, m, k))
        step = max(1, _BATCH_SAMPLES // m)
        for start in range(0, q, step):
            rows = slice(start, min(q, start + step))
            n = rows.stop - rows.start
            extra: Dict[str, Any] = {}
            if p_hat is not None:
                extra = {"decay_pressure": np.repeat(p_hat[rows], m), "compliant_aspect_ratio": alpha_c}
            with warnings.catch_warnings(), np.errstate(all="ignore"):
                warnings.simplefilter("ignore", RuntimeWarning)
                r = compute(**rock, confining_pressure=np.tile(confining, n), pore_pressure=np.tile(pore, n),
                            aspect_ratios=np.repeat(alpha[rows], m, axis=0),
                            fractions=np.repeat(share[rows], m, axis=0), threads=1, check=False, **extra)
            out_p[rows] = np.asarray(r.vp, dtype=np.float64).reshape(n, m)
            out_s[rows] = np.asarray(r.vsv, dtype=np.float64).reshape(n, m)
            margin[rows] = _cap_margin(r.pores.aspect_ratios, r.pores.fractions, r.pores.porosity,
                                       w).reshape(n, m, k)
        with np.errstate(all="ignore"):  # a zero measured velocity (unchecked) gives no finite residual
            res = np.concatenate([out_p / measured_vp - 1.0, out_s / measured_vs - 1.0], axis=1)
        ok = np.all(np.isfinite(res), axis=1) & (share[:, 0] >= 0.0) & ~np.any(margin > 0.0, axis=(1, 2))
        return res, ok, out_p, out_s, margin

    def penalised(x: _Floats, res: _Floats, ok: npt.NDArray[np.bool_]) -> _Floats:
        """The residuals, a pore set the model cannot evaluate replaced by a penalty larger than any real
        residual that grows with its content of flat pores, sum of porosity / aspect ratio (4 pi / 3 times
        the crack density): the search is led back to pore sets the model evaluates."""
        out = np.array(res)
        bad = ~ok
        if bad.any():
            alpha, share, _ = pore_sets(x[bad])
            with np.errstate(all="ignore"):
                depth = np.sum(phi * np.abs(share) / alpha, axis=1)
            depth = np.where(np.isfinite(depth), depth, 1e6)
            out[bad] = (penalty * (1.0 + depth))[:, None]
        return out

    cache: Dict[bytes, Tuple[_Floats, bool]] = {}

    def at(x: _Floats) -> Tuple[_Floats, bool]:
        key = np.asarray(x, dtype=np.float64).tobytes()
        if key not in cache:
            if len(cache) > 256:
                cache.clear()
            point = np.asarray(x, dtype=np.float64)[None, :]
            res, ok, _, _, _ = evaluate(point)
            cache[key] = (penalised(point, res, ok)[0], bool(ok[0]))
        return cache[key]

    def jacobian(x: _Floats) -> _Floats:
        """Central differences where both sides are evaluable and within the bounds, else one-sided, all
        2p points in one batch of the model."""
        r0, ok0 = at(x)
        h = _DIFFERENCE_STEP * span
        plus, minus = np.minimum(x + h, hi), np.maximum(x - h, lo)
        points = np.concatenate([np.tile(x, (p, 1)), np.tile(x, (p, 1))])
        points[np.arange(p), np.arange(p)] = plus
        points[p + np.arange(p), np.arange(p)] = minus
        res, ok, _, _, _ = evaluate(points)
        res = penalised(points, res, ok)
        jac = np.empty((2 * m, p))
        for j in range(p):
            up, down = ok[j] and plus[j] > x[j], ok[p + j] and minus[j] < x[j]
            if up == down or not ok0:
                jac[:, j] = (res[j] - res[p + j]) / (plus[j] - minus[j])
            elif up:
                jac[:, j] = (res[j] - r0) / (plus[j] - x[j])
            else:
                jac[:, j] = (r0 - res[p + j]) / (x[j] - minus[j])
        return jac

    # Starts: the local minima of a grid over the bounds, best first.
    grid, count = _start_grid(lo, hi, logarithmic)
    res, ok, _, _, _ = evaluate(grid)
    cost = np.where(ok, np.sum(np.where(ok[:, None], res, 0.0) ** 2, axis=1), np.inf)
    candidates = _grid_minima(cost, count, p) if count is not None else np.isfinite(cost)
    order = [i for i in np.argsort(cost, kind="stable") if candidates[i]][:_LOCAL_STARTS]
    if not order:  # nothing on the grid evaluates: start where the penalty is least
        order = [int(np.argmin(np.sum(penalised(grid, res, ok) ** 2, axis=1)))]
    best = None
    for i in order:
        found = least_squares(lambda x: at(x)[0], grid[i], jac=jacobian, bounds=(lo, hi), x_scale="jac",
                              xtol=1e-12, ftol=1e-12, gtol=1e-12, max_nfev=_MAX_EVALUATIONS)
        found_ok = at(found.x)[1]
        if best is None or (found_ok, -found.cost) > (best[1], -best[0].cost):
            best = (found, found_ok)
    assert best is not None
    found = best[0]
    x = np.clip(found.x, lo, hi)

    # Verification.
    res, ok, v_p, v_s, margin = evaluate(x[None, :])
    res, v_p, v_s, margin = res[0], v_p[0], v_s[0], margin[0]
    misfit = float(np.sqrt(np.mean(res ** 2)))
    failed: List[str] = []
    if found.status <= 0:
        failed.append(f"the search did not converge: {found.message} ({found.nfev} evaluations from its start)")
    if not ok[0]:
        real = np.isfinite(v_p) & np.isfinite(v_s)
        dead = np.flatnonzero(~real)
        unmeasured = np.flatnonzero(real & ~(np.isfinite(res[:m]) & np.isfinite(res[m:])))
        capped = np.argwhere(margin > 0.0)
        if dead.size:
            failed.append(f"the model gives no real velocity at the best point at confining_pressure "
                          f"{confining[dead[0]]:g} Pa (measurement {dead[0]})")
        if unmeasured.size:
            i = unmeasured[0]
            failed.append(f"measurement {i} (vp {measured_vp[i]:g}, vs {measured_vs[i]:g} m/s) gives no finite "
                          "relative residual")
        if capped.size:
            i, family = capped[0]
            failed.append(f"at the best point the family of aspect ratio {pore_sets(x[None, :])[0][0, family]:g} "
                          f"is over the model's concentration cap at confining_pressure {confining[i]:g} Pa "
                          f"(measurement {i})")
    elif misfit > _NEGLIGIBLE * noise:
        jac = jacobian(x)
        gradient = jac.T @ res
        tol = 1e-6 * span
        held = ((x - lo <= tol) & (gradient >= 0.0)) | ((hi - x <= tol) & (gradient <= 0.0))
        free = ~held
        if free.any():
            step = np.linalg.lstsq(jac[:, free], res, rcond=1e-10)[0]
            removable = float(np.linalg.norm(jac[:, free] @ step))
            offset = removable / float(np.linalg.norm(res))
            if not (offset <= _RELATIVE_OFFSET or removable / math.sqrt(2 * m) <= _NEGLIGIBLE * noise):
                pull = np.abs(gradient * span) * free
                moving = [names[j] for j in np.argsort(-pull) if free[j] and pull[j] >= 0.1 * pull.max()]
                failed.append(f"the best point is not a minimum within the bounds: moving {', '.join(moving)} "
                              f"still lowers the misfit (relative offset {offset:.2g}, more than "
                              f"{_RELATIVE_OFFSET:g})")
    if ok[0]:
        limit, dof = _noise_limit(noise, 2 * m, p)
        if not misfit <= limit:
            failed.append(f"the misfit {misfit:.3g} is more than measurements with a relative noise of {noise:g} "
                          f"explain ({limit:.3g}, the 99.9 % quantile of chi-square with {dof} degrees of "
                          f"freedom): this law with these pores does not match the table")

    alpha, share, p_hat = pore_sets(x[None, :])
    parameters: Dict[str, float] = {}
    rest = x
    if fit_stiff:
        parameters["stiff_aspect_ratio"] = float(np.exp(x[0]))
        rest = x[1:]
    if law == "closure":
        parameters.update({name: float(v) for name, v in zip(names[-cracks.size:], rest)})
    else:
        parameters.update(zero_stress_porosity=float(rest[0]), decay_pressure=float(np.exp(rest[1])))
    return PlugFit(law=law, aspect_ratios=alpha[0], fractions=share[0], porosity=phi,
                   reference_stress=reference, parameters=parameters,
                   decay_pressure=None if p_hat is None else float(p_hat[0]), compliant_aspect_ratio=alpha_c,
                   vp=v_p, vs=v_s, misfit=misfit, success=not failed, evaluations=evaluations,
                   reason="; ".join(failed))
