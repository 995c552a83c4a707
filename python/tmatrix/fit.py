"""Calibrating the pore structure to measured velocities, sample by sample.

A sonic log measures vp and vs; the T-matrix model explains them by a pore
structure: how much of the porosity sits in flat cracks, how flat the stiff
pores are, how much of it is connected or aligned. :func:`fit` finds, for
every sample at once, the free parameters within their bounds that make the
model's velocities match the measured ones; :meth:`FitResult.predict` then
gives the velocities of the fitted rocks with another fluid or at another
frequency, where Gassmann's equation does not hold for isolated or poorly
connected pores.

The search, vectorised over samples: the best point of a coarse grid over
the bounds (so that the solver starts in the right valley: the model's
velocities are not monotonic in every parameter; a family whose
concentration exceeds the model's cap of alpha/2 per unit porosity is
clipped, and the response folds back where the cap starts to bite), then a
bounded Levenberg-Marquardt iteration on the weighted relative residuals,
(model - measured) / (uncertainty * measured), with the Jacobian from
forward differences, every evaluation one batch call of the core over all
samples still iterating.

Free parameters are named ``"fraction[F]"`` (family F's share of the
porosity; the other families are rescaled so the shares keep their sum),
``"aspect_ratio[F]"``, ``"connected"`` and ``"aligned"``; F is a family's
position (0, 1, ...) or a name given in ``family_names``.
"""

from __future__ import annotations

import math
import re
import warnings
from dataclasses import dataclass, field
from typing import Any, Dict, Mapping, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from . import _core
from ._compute import Result, compute
from ._validation import _as_flag, _as_int, _as_real_array, _broadcast_shape

__all__ = ["fit", "FitResult", "STATUS", "TARGETS"]

#: The targets :func:`fit` can match: phase velocities [m/s] and the vp/vs ratio [-].
TARGETS = ("vp", "vs", "vsv", "vsh", "vp_vs")

#: Status codes of a fitted sample, by position.
STATUS = ("fitted", "out of reach", "missing input", "no real velocity", "not converged")
FITTED, OUT_OF_REACH, MISSING_INPUT, NO_REAL_VELOCITY, NOT_CONVERGED = range(5)

_PARAMETER = re.compile(r"^\s*(fraction|aspect_ratio)\s*\[\s*([^\]]+?)\s*\]\s*$|^\s*(connected|aligned)\s*$")
_SHAPE_KEYS = ("aspect_ratios", "fractions", "scenario")
_PER_SAMPLE = ("mineral_bulk_modulus", "mineral_shear_modulus", "mineral_density", "fluid_bulk_modulus",
               "fluid_density", "permeability", "viscosity", "porosity", "connected", "aligned", "frequency", "angle")
# Converged when an accepted step lowers the cost by less than this relative amount: a misfit that
# no longer moves in its sixth digit (a sample that can be matched exactly instead falls by orders
# of magnitude a step, down to _EXACT_COST).
_COST_TOLERANCE = 1e-6
# A cost this small is a match to rounding: residuals of 1e-12 uncertainties, 1e-14 relative at 1 %.
_EXACT_COST = 1e-24
# A sample whose best misfit stays above this many uncertainties is out of reach of the model.
_REACH = 3.0
# Relative finite-difference step, of the parameter's range.
_STEP = 1e-7
# Starts from the best grid points: the best, then the next ones for samples whose misfit stays above
# 1e-4 uncertainties, which may sit in another valley than the best one (a synthetic test of 1000
# samples had 125 such local minima from one start, none from three). Targets that can be met
# exactly rarely need the retries; noisy ones pay for them.
_STARTS = 3
_RETRY_COST = 1e-8


@dataclass(frozen=True, eq=False)
class FitResult:
    """The fitted pore structure of every sample.

    Attributes
    ----------
    parameters : dict
        Fitted value of every free parameter, per sample (NaN where a sample
        could not be fitted) [-].
    modelled : dict
        The model's value of every target at the fitted parameters [m/s, or -
        for vp_vs].
    measured : dict
        The targets as given [m/s, or - for vp_vs].
    misfit : numpy.ndarray
        Root mean square of the weighted relative residuals,
        sqrt(mean(((model - measured) / (uncertainty * measured))**2)) [-].
    status : numpy.ndarray of int8
        Per sample, a position in :data:`STATUS`: 0 fitted; 1 out of reach
        (the best point lies on a bound and the targets would need a value
        beyond it: ``bound`` names it; or the best misfit within the bounds
        exceeds 3 uncertainties); 2 missing input (NaN in an input or a
        target); 3 no real velocity (the model gives NaN over the whole
        search); 4 not converged within ``max_iterations``.
    bound : numpy.ndarray of str
        For samples out of reach, the bound that stops them, e.g.
        ``"fraction[2] = 0.2 (upper bound)"``; empty otherwise.
    evaluations : float
        Model evaluations per sample searched, on average, the starting grid
        included: the cost of a fit.
    """

    parameters: Dict[str, np.ndarray]
    modelled: Dict[str, np.ndarray]
    measured: Dict[str, np.ndarray]
    misfit: np.ndarray
    status: np.ndarray
    bound: np.ndarray
    evaluations: float
    _base: Dict[str, Any] = field(repr=False, default_factory=dict)
    _shape: Tuple[int, ...] = field(repr=False, default=())

    def counts(self) -> Dict[str, int]:
        """How many samples have each status."""
        return {name: int(np.count_nonzero(self.status == code)) for code, name in enumerate(STATUS)}

    def predict(self, **changes: Any) -> Result:
        """The fitted rocks with other inputs: another fluid, frequency, angle...

        Takes any keyword arguments of :func:`tmatrix.compute` that are not
        fitted (e.g. ``**gas.as_kwargs()``, ``frequency=50.0``); they
        broadcast with the samples' shape. Samples that were not fitted give
        NaN.

        Returns
        -------
        Result
            As from :func:`tmatrix.compute`.
        """
        fitted_names = {_parameter_key(p)[0] for p in self.parameters}
        clash = [k for k in changes if k in fitted_names or (k in _SHAPE_KEYS and
                                                             fitted_names & {"fraction", "aspect_ratio"})]
        if clash:
            raise ValueError(f"{', '.join(clash)} fitted: it cannot be changed in a prediction")
        kwargs = dict(self._base)
        kwargs.update(changes)
        values = np.stack([np.asarray(self.parameters[p], dtype=float).reshape(-1) for p in self.parameters],
                          axis=-1)
        ok = np.asarray(self.status).reshape(-1) != MISSING_INPUT
        ok &= np.isfinite(values).all(axis=-1)
        kwargs = {k: (np.asarray(v) if k in _PER_SAMPLE else v) for k, v in kwargs.items()}  # dask arrays too
        shape = _broadcast_shape({k: _as_real_array(k, v) for k, v in kwargs.items() if k in _PER_SAMPLE})
        shape = np.broadcast_shapes(shape, self._shape)
        n = math.prod(shape)
        flat = {k: np.broadcast_to(np.asarray(v, dtype=float), shape).reshape(n) if k in _PER_SAMPLE else v
                for k, v in kwargs.items()}
        params = np.broadcast_to(values.reshape(self._shape + (values.shape[-1],)), shape + (values.shape[-1],))
        params = params.reshape(n, -1)
        ok = np.broadcast_to(ok.reshape(self._shape), shape).reshape(n)
        problem = _Problem(flat, list(self.parameters), self._families_n(), threads=kwargs.get("threads", 0))
        out = {name: np.full(n, np.nan) for name in ("vp", "vsv", "vsh", "density", "qp_inv", "qsv_inv", "qsh_inv")}
        index = np.flatnonzero(ok)
        if index.size:
            with warnings.catch_warnings():
                warnings.filterwarnings("ignore", message="no real velocity", category=RuntimeWarning)
                r = problem.compute(index, params[index])
            for name in out:
                out[name][index] = getattr(r, name)
        return Result(**{k: v.reshape(shape) for k, v in out.items()})

    def _families_n(self) -> int:
        return len(np.atleast_1d(self._base.get("aspect_ratios", [])))


def _parameter_key(name: str) -> Tuple[str, Optional[str]]:
    match = _PARAMETER.match(name)
    if not match:
        raise ValueError(f"free parameter {name!r} is not one of fraction[F], aspect_ratio[F], connected, aligned "
                         "(F a family's position or name)")
    if match.group(3):
        return match.group(3), None
    return match.group(1), match.group(2)


class _Problem:
    """The model as a function of the free parameters, for chosen samples."""

    def __init__(self, flat: Dict[str, Any], names: Sequence[str], families: int, threads: int):
        self.flat = flat
        self.names = list(names)
        self.threads = threads
        self.families = families
        self.evaluated = 0  # samples computed, over every call
        self.slots = []
        for name in names:
            kind, family = _parameter_key(name)
            self.slots.append((kind, None if family is None else int(family)))

    def compute(self, index: np.ndarray, values: np.ndarray) -> Result:
        """tmatrix.compute for samples ``index`` with the free parameters ``values`` (len(index), P)."""
        kwargs = {}
        for key, value in self.flat.items():
            if key in _PER_SAMPLE:
                kwargs[key] = value[index]
            elif key not in _SHAPE_KEYS:
                kwargs[key] = value
        alpha = np.asarray(self.flat["aspect_ratios"], dtype=float)
        share = np.asarray(self.flat["fractions"], dtype=float)
        per_sample_shapes = any(kind in ("fraction", "aspect_ratio") for kind, _ in self.slots)
        if per_sample_shapes:
            alpha = np.array(np.broadcast_to(alpha, (index.size, alpha.size)))
            share = np.array(np.broadcast_to(share, (index.size, share.size)))
        for j, (kind, family) in enumerate(self.slots):
            if kind in ("connected", "aligned"):
                kwargs[kind] = values[:, j]
            elif kind == "aspect_ratio":
                alpha[:, family] = values[:, j]
            else:
                # The family takes its share; the others keep their proportions and the total.
                total = share.sum(axis=1)
                others = total - share[:, family]
                with np.errstate(invalid="ignore", divide="ignore"):
                    scale = np.where(others > 0, (total - values[:, j]) / others, 0.0)
                share = share * scale[:, None]
                share[:, family] = values[:, j]
        kwargs["aspect_ratios"], kwargs["fractions"] = alpha, share
        kwargs["threads"] = self.threads
        self.evaluated += index.size
        return compute(**kwargs, check=False)

    def targets(self, index: np.ndarray, values: np.ndarray, wanted: Sequence[str]) -> np.ndarray:
        r = self.compute(index, values)
        out = np.empty((index.size, len(wanted)))
        for t, name in enumerate(wanted):
            if name == "vp":
                out[:, t] = r.vp
            elif name in ("vs", "vsv"):
                out[:, t] = r.vsv
            elif name == "vsh":
                out[:, t] = r.vsh
            else:
                with np.errstate(all="ignore"):
                    out[:, t] = r.vp / r.vsv
        return out


def fit(*, targets: Mapping[str, npt.ArrayLike], free: Mapping[str, Tuple[float, float]],
        uncertainty: Optional[Mapping[str, float]] = None, family_names: Optional[Sequence[str]] = None,
        grid: Optional[int] = None, max_iterations: int = 100, threads: int = 0, check: bool = True,
        **model: Any) -> FitResult:
    """Fits free pore-structure parameters of the model to measured velocities, sample by sample.

    Parameters
    ----------
    targets : dict
        Measured values to match, per sample: any of ``"vp"``, ``"vs"`` (the
        quasi-SV velocity, as ``"vsv"``), ``"vsh"`` [m/s] and ``"vp_vs"`` [-];
        arrays that broadcast with the model's per-sample arguments. NaN marks
        a missing measurement: the sample is skipped (status "missing input").
    free : dict
        Free parameter -> (lower, upper) bound: ``"fraction[F]"`` (family F's
        share of the porosity, in [0, 1]; the other families are rescaled so
        the shares keep their sum), ``"aspect_ratio[F]"`` (in (0, 1]),
        ``"connected"``, ``"aligned"`` (in [0, 1]). F is a family's position
        or one of ``family_names``.
    uncertainty : dict, optional
        Relative standard uncertainty of each target [-] (default 0.01 for
        each): the residuals are weighted by 1 / (uncertainty * measured).
    family_names : sequence of str, optional
        Names of the pore families, for ``free`` (e.g. ("stiff", "soft",
        "crack")).
    grid : int, optional
        Points per free parameter of the starting grid (default 5 for one or
        two parameters, 4 for three, 3 for more).
    max_iterations : int, default 100
        Levenberg-Marquardt iterations at most.
    threads : int, default 0
        Worker threads of the core (0: all cores).
    check : bool, default True
        Check the model's inputs as :func:`tmatrix.compute` does, and the
        bounds.
    **model
        Every other keyword argument of :func:`tmatrix.compute`: the mineral,
        fluid, permeability, viscosity, porosity, pore shapes (``scenario`` or
        ``aspect_ratios`` and ``fractions``), ``connected``, ``aligned``,
        ``frequency`` [Hz] and ``angle`` [deg]. A free parameter's value here
        is ignored.

    Returns
    -------
    FitResult
        Fitted parameters, modelled values, misfit and status per sample (of
        the broadcast shape of the targets and the per-sample arguments).

    Raises
    ------
    ValueError
        An unknown target or parameter, bounds given backwards or outside a
        parameter's range, a family that does not exist, shapes that do not
        broadcast, and with ``check=True`` the model's input errors.
    """
    check = _as_flag("check", check)
    max_iterations = _as_int("max_iterations", max_iterations)
    if not targets:
        raise ValueError("targets must name at least one measured value: vp, vs, vsv, vsh or vp_vs")
    if not free:
        raise ValueError("free must name at least one parameter with its bounds, e.g. {'fraction[2]': (0, 0.2)}")
    unknown = [t for t in targets if t not in TARGETS]
    if unknown:
        raise ValueError(f"unknown target {unknown[0]!r}; targets are {', '.join(TARGETS)}")
    for key in ("stiffness",):
        if key in model:
            raise TypeError(f"fit() got an unexpected keyword argument {key!r}")

    alpha, share = _pore_shapes(model)
    names = list(free)
    families = len(alpha)
    labels = list(family_names) if family_names is not None else []
    if family_names is not None and len(labels) != families:
        raise ValueError(f"family_names must name all {families} pore families; got {len(labels)} names")
    slots = []
    lower, upper = [], []
    for name in names:
        kind, family = _parameter_key(name)
        if family is not None:
            if family in labels:
                position = labels.index(family)
            else:
                try:
                    position = int(family)
                except ValueError:
                    raise ValueError(f"free parameter {name!r}: no family {family!r} (families: "
                                     f"{', '.join(labels) if labels else f'0 to {families - 1}'})") from None
            if not 0 <= position < families:
                raise ValueError(f"free parameter {name!r}: family {position} does not exist (0 to {families - 1})")
            family = str(position)
        key = f"{kind}[{family}]" if family is not None else kind
        if key in slots:
            raise ValueError(f"free parameter {key} is given twice")
        slots.append(key)
        bounds = free[name]
        try:
            lo, hi = (float(b) for b in bounds)
        except (TypeError, ValueError):
            raise ValueError(f"the bounds of {name} must be two numbers (lower, upper); got {bounds!r}") from None
        span = (0.0, 1.0)
        if check or not (lo <= hi):
            if not lo < hi:
                raise ValueError(f"the bounds of {name} are backwards or empty: lower {lo!r}, upper {hi!r}")
            if kind == "aspect_ratio":
                if not (0.0 < lo and hi <= 1.0):
                    raise ValueError(f"the bounds of {name} must lie in (0, 1]; got {lo!r}..{hi!r}")
            elif not (span[0] <= lo and hi <= span[1]):
                raise ValueError(f"the bounds of {name} must lie in [0, 1]; got {lo!r}..{hi!r}")
        lower.append(lo)
        upper.append(hi)
    lower_a, upper_a = np.array(lower), np.array(upper)

    sigma = {t: 0.01 for t in targets}
    for t, value in (uncertainty or {}).items():
        if t not in targets:
            raise ValueError(f"uncertainty given for {t!r}, which is not a target")
        if not (isinstance(value, (int, float)) and value > 0 and math.isfinite(value)):
            raise ValueError(f"the uncertainty of {t} must be a positive number; got {value!r}")
        sigma[t] = float(value)

    # Broadcast every per-sample input and target to one flat sample axis.
    arrays = {k: _as_real_array(k, v) for k, v in model.items() if k in _PER_SAMPLE}
    measured = {t: _as_real_array(t, v) for t, v in targets.items()}
    shape = _broadcast_shape({**arrays, **measured})
    n = math.prod(shape)
    base = {k: v for k, v in model.items() if k not in _SHAPE_KEYS}
    base["aspect_ratios"], base["fractions"] = alpha, share
    for key in ("connected", "aligned"):
        base.setdefault(key, 0.0)
    if check:
        # The model's own checks, on the inputs as given (free parameters at a bound).
        probe = dict(base)
        for key, lo in zip(slots, lower):
            kind, family = _parameter_key(key)
            if kind in ("connected", "aligned"):
                probe[kind] = lo
        _check_inputs(probe)
    flat = {k: (np.broadcast_to(np.asarray(v, dtype=float), shape).reshape(n) if k in _PER_SAMPLE else v)
            for k, v in base.items()}
    wanted = list(targets)
    goal = np.stack([np.broadcast_to(measured[t], shape).reshape(n) for t in wanted], axis=1)
    weight = 1.0 / (np.array([sigma[t] for t in wanted]) * goal)
    problem = _Problem(flat, slots, families, threads)

    missing = np.isnan(goal).any(axis=1)
    fitted_inputs = {_parameter_key(key)[0] for key in slots}
    for k in _PER_SAMPLE:
        if k in flat and k not in fitted_inputs:  # a free parameter's given value is not used
            missing |= np.isnan(flat[k])
    status = np.full(n, FITTED, dtype=np.int8)
    status[missing] = MISSING_INPUT
    params = np.full((n, len(slots)), np.nan)
    modelled = np.full((n, len(wanted)), np.nan)
    cost = np.full(n, np.nan)
    active = np.flatnonzero(~missing)

    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="no real velocity", category=RuntimeWarning)
        searched = active.size
        if active.size:
            start, start_model, start_cost, per_grid = _grid_start(problem, active, wanted, goal, weight, lower_a,
                                                                  upper_a, grid, _STARTS)
            none = ~np.isfinite(start_cost[:, 0])
            status[active[none]] = NO_REAL_VELOCITY
            start, start_model, start_cost = start[~none], start_model[~none], start_cost[~none]
            active = active[~none]
            params[active], modelled[active], cost[active] = start[:, 0], start_model[:, 0], start_cost[:, 0]
            _levenberg_marquardt(problem, active, wanted, goal, weight, lower_a, upper_a, params,
                                                modelled, cost, status, max_iterations)
            # A sample left with a misfit may sit in another valley than its best one: try again from the next
            # best grid points, keeping whatever is better.
            for k in range(1, start.shape[1]):
                retry = np.flatnonzero((cost[active] > _RETRY_COST * len(wanted)) & np.isfinite(start_cost[:, k]))
                if retry.size == 0:
                    break
                samples = active[retry]
                trial_p, trial_m, trial_c = params.copy(), modelled.copy(), cost.copy()
                trial_s = status.copy()
                trial_s[samples] = FITTED
                trial_p[samples], trial_m[samples], trial_c[samples] = (start[retry, k], start_model[retry, k],
                                                                      start_cost[retry, k])
                _levenberg_marquardt(problem, samples, wanted, goal, weight, lower_a, upper_a,
                                                    trial_p, trial_m, trial_c, trial_s, max_iterations)
                better = samples[trial_c[samples] < cost[samples]]
                params[better], modelled[better], cost[better] = trial_p[better], trial_m[better], trial_c[better]
                status[better] = trial_s[better]

    residual = (modelled - goal) * weight
    misfit = np.sqrt(np.mean(residual**2, axis=1))
    bound = np.full(n, "", dtype=object)
    _mark_out_of_reach(problem, wanted, goal, weight, lower_a, upper_a, params, modelled, misfit, status, bound,
                       slots)
    bad = (status == MISSING_INPUT) | (status == NO_REAL_VELOCITY)
    params[bad] = np.nan
    modelled[bad] = np.nan
    misfit[bad] = np.nan
    return FitResult(
        parameters={s: params[:, j].reshape(shape) for j, s in enumerate(slots)},
        modelled={t: modelled[:, j].reshape(shape) for j, t in enumerate(wanted)},
        measured={t: np.broadcast_to(measured[t], shape).copy() for t in wanted},
        misfit=misfit.reshape(shape), status=status.reshape(shape), bound=bound.astype(str).reshape(shape),
        evaluations=problem.evaluated / max(searched, 1), _base=base, _shape=shape)


def _pore_shapes(model: Dict[str, Any]) -> Tuple[np.ndarray, np.ndarray]:
    scenario = model.get("scenario")
    if scenario is not None and ("aspect_ratios" in model or "fractions" in model):
        raise ValueError("give the pore shapes either as scenario or as aspect_ratios and fractions, not both")
    if scenario is not None:
        number = _as_int("scenario", scenario)
        if number not in (1, 2, 3, 4):
            raise ValueError(f"scenario must be 1, 2, 3 or 4; got {number}")
        alpha, share = _core.scenario_shapes(number)
        return np.asarray(alpha, dtype=float), np.asarray(share, dtype=float)
    if "aspect_ratios" not in model or "fractions" not in model:
        raise ValueError("pore shapes missing: give scenario (1 to 4) or aspect_ratios and fractions")
    alpha = _as_real_array("aspect_ratios", model["aspect_ratios"])
    share = _as_real_array("fractions", model["fractions"])
    if alpha.ndim != 1 or share.ndim != 1 or alpha.size != share.size or alpha.size == 0:
        raise ValueError("aspect_ratios and fractions must be 1-D with one value per pore family each; "
                         f"got shapes {alpha.shape} and {share.shape}")
    return alpha, share


def _check_inputs(kwargs: Dict[str, Any]) -> None:
    """The model's range checks on the inputs, without computing anything big."""
    from ._compute import _check_values

    for key, value in kwargs.items():
        if key in _PER_SAMPLE or key in ("aspect_ratios", "fractions"):
            array = _as_real_array(key, value)
            _check_values(key, np.where(np.isnan(array), _NEUTRAL.get(key, 0.5), array))


# NaN marks a missing sample in a fit: stand-ins that pass the checks.
_NEUTRAL = {"mineral_bulk_modulus": 1e10, "mineral_shear_modulus": 1e10, "mineral_density": 2650.0,
            "frequency": 1e4, "viscosity": 1.0, "fluid_bulk_modulus": 1e9, "fluid_density": 1000.0,
            "permeability": 1.0, "porosity": 0.1, "angle": 0.0, "aspect_ratios": 0.5}


def _grid_points(lo: float, hi: float, count: int, kind: str) -> np.ndarray:
    # Aspect ratios spanning decades are sampled evenly in their logarithm.
    if kind == "aspect_ratio" and lo > 0 and hi / lo > 10:
        return np.geomspace(lo, hi, count)
    return np.linspace(lo, hi, count)


def _grid_start(problem: _Problem, active: np.ndarray, wanted, goal, weight, lower, upper, grid, starts: int):
    """The ``starts`` best points of a grid over the bounds for every sample: points (a, s, p), model (a, s, t),
    cost (a, s), sorted by cost; and the grid points per sample."""
    p = lower.size
    count = grid if grid is not None else (5 if p <= 2 else 4 if p == 3 else 3)
    count = _as_int("grid", count)
    if count < 2:
        raise ValueError(f"grid must be at least 2 points per parameter; got {count}")
    axes = [_grid_points(lo, hi, count, _parameter_key(s)[0]) for lo, hi, s in zip(lower, upper, problem.names)]
    points = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, p)  # (g, p)
    g = points.shape[0]
    starts = min(starts, g)
    best = np.full((active.size, starts), np.inf)
    best_point = np.full((active.size, starts, p), np.nan)
    best_model = np.full((active.size, starts, len(wanted)), np.nan)
    # Blocks of samples, so that samples x grid points stays a modest array.
    block = max(1, 200_000 // g)
    for start in range(0, active.size, block):
        idx = active[start:start + block]
        m = idx.size
        samples = np.repeat(idx, g)
        values = np.tile(points, (m, 1))
        model = problem.targets(samples, values, wanted).reshape(m, g, len(wanted))
        with np.errstate(invalid="ignore"):
            c = np.sum(((model - goal[idx][:, None, :]) * weight[idx][:, None, :]) ** 2, axis=2)
        c = np.where(np.isfinite(c), c, np.inf)
        # Start only from the grid's local minima (each the bottom of a valley): a second start in the
        # same valley would find the same minimum again.
        ranked = np.where(_local_minima(c, count, p), c, np.inf)
        order = np.argsort(ranked, axis=1, kind="stable")[:, :starts]
        rows = np.arange(m)[:, None]
        best[start:start + m] = ranked[rows, order]
        best_point[start:start + m] = points[order]
        best_model[start:start + m] = model[rows, order]
    return best_point, best_model, best, g


def _local_minima(cost: np.ndarray, count: int, p: int) -> np.ndarray:
    """Grid points (m, count**p) whose cost is not above any neighbour's along any axis."""
    grid = cost.reshape((cost.shape[0],) + (count,) * p)
    lowest = np.ones(grid.shape, dtype=bool)
    for axis in range(1, p + 1):
        for shift in (1, -1):
            neighbour = np.roll(grid, shift, axis=axis)
            edge = [slice(None)] * grid.ndim
            edge[axis] = 0 if shift == 1 else count - 1  # rolled around: no neighbour there
            neighbour[tuple(edge)] = np.inf
            lowest &= grid <= neighbour
    return lowest.reshape(cost.shape)


def _levenberg_marquardt(problem, active, wanted, goal, weight, lower, upper, params, modelled, cost, status,
                         max_iterations) -> None:
    """Bounded Levenberg-Marquardt for every active sample at once.

    A parameter on a bound whose gradient pushes it outwards is held there
    (an active set); the step of the others is the damped Gauss-Newton step,
    clipped to the bounds. A sample stops when the cost no longer falls by a
    relative 1e-6 (or to nil), when the gradient of its free parameters vanishes, or when
    its damping has grown past any useful step.
    """
    p = lower.size
    span = upper - lower
    damping = np.full(params.shape[0], 1e-3)
    done = np.ones(params.shape[0], dtype=bool)
    done[active] = False
    done[cost < _EXACT_COST] = True
    eye = np.eye(p)
    for _ in range(max_iterations):
        idx = np.flatnonzero(~done)
        if idx.size == 0:
            break
        x = params[idx]
        r = (modelled[idx] - goal[idx]) * weight[idx]
        # Forward differences, stepping inwards at an upper bound.
        jac = np.empty((idx.size, r.shape[1], p))
        for j in range(p):
            h = _STEP * span[j]
            step = np.where(x[:, j] + h <= upper[j], h, -h)
            shifted = x.copy()
            shifted[:, j] += step
            f = problem.targets(idx, shifted, wanted)
            jac[:, :, j] = ((f - goal[idx]) * weight[idx] - r) / step[:, None]
        gradient = np.einsum("nti,nt->ni", jac, r)
        tight = 1e-12 * span
        held = ((x <= lower + tight) & (gradient > 0)) | ((x >= upper - tight) & (gradient < 0))
        free_gradient = np.where(held, 0.0, gradient)
        # Nothing left to gain: the free parameters' gradient is nil against the cost.
        flat = np.all(np.abs(free_gradient) * span <= 1e-12 * np.maximum(cost[idx], 1e-300)[:, None], axis=1)
        jt_j = np.einsum("nti,ntj->nij", jac, jac)
        diag = np.einsum("nii->ni", jt_j)
        a = jt_j + damping[idx][:, None, None] * np.maximum(diag, 1e-30)[:, :, None] * eye
        # Held parameters: identity rows and columns, zero step.
        keep = ~held
        a = a * keep[:, :, None] * keep[:, None, :] + held[:, :, None] * eye
        good = np.isfinite(a).all(axis=(1, 2)) & np.isfinite(free_gradient).all(axis=1)
        delta = np.zeros_like(x)
        if good.any():
            try:
                delta[good] = -np.linalg.solve(a[good], free_gradient[good][..., None])[..., 0]
            except np.linalg.LinAlgError:
                delta[good] = -np.stack([np.linalg.lstsq(m, v, rcond=None)[0]
                                         for m, v in zip(a[good], free_gradient[good])])
        trial = np.clip(x + delta, lower, upper)
        f = problem.targets(idx, trial, wanted)
        with np.errstate(invalid="ignore"):
            new_cost = np.sum(((f - goal[idx]) * weight[idx]) ** 2, axis=1)
        better = np.isfinite(new_cost) & (new_cost < cost[idx])
        accepted = idx[better]
        old = cost[accepted]
        params[accepted] = trial[better]
        modelled[accepted] = f[better]
        cost[accepted] = new_cost[better]
        damping[accepted] = np.maximum(damping[accepted] / 3.0, 1e-12)
        rejected = idx[~better]
        damping[rejected] *= 4.0
        converged = (old - cost[accepted] <= _COST_TOLERANCE * old) | (cost[accepted] < _EXACT_COST)
        done[accepted[converged]] = True
        done[idx[flat]] = True
        # A sample whose damping has grown without a better point sits at its minimum.
        done[rejected[damping[rejected] > 1e6]] = True
    status[~done & (status == FITTED)] = NOT_CONVERGED


def _mark_out_of_reach(problem, wanted, goal, weight, lower, upper, params, modelled, misfit, status, bound, names):
    """Samples on a bound whose targets need a value beyond it: 'out of reach', naming the bound."""
    candidates = np.flatnonzero((status == FITTED) | (status == NOT_CONVERGED))
    if candidates.size == 0:
        return
    span = upper - lower
    x = params[candidates]
    at_low = x <= lower + 1e-9 * span
    at_high = x >= upper - 1e-9 * span
    # No parameters within the bounds meet the targets within a few uncertainties, even inside them.
    far = candidates[misfit[candidates] > _REACH]
    status[far] = OUT_OF_REACH
    on_bound = (at_low | at_high).any(axis=1) & (misfit[candidates] > 1e-6)
    idx = candidates[on_bound]
    if idx.size == 0:
        return
    # The gradient of the cost at the bound: pointing outwards means the optimum lies beyond it.
    r = (modelled[idx] - goal[idx]) * weight[idx]
    for j in range(lower.size):
        h = _STEP * span[j]
        xj = params[idx, j]
        step = np.where(xj + h <= upper[j], h, -h)
        shifted = params[idx].copy()
        shifted[:, j] += step
        f = problem.targets(idx, shifted, wanted)
        gradient = np.sum(2 * r * ((f - goal[idx]) * weight[idx] - r), axis=1) / step
        low = (xj <= lower[j] + 1e-9 * span[j]) & (gradient > 0)
        high = (xj >= upper[j] - 1e-9 * span[j]) & (gradient < 0)
        for which, mask, value in (("lower", low, lower[j]), ("upper", high, upper[j])):
            hit = idx[mask & (bound[idx] == "")]
            status[hit] = OUT_OF_REACH
            bound[hit] = f"{names[j]} = {value:g} ({which} bound)"
