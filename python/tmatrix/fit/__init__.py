"""Calibrating the pore structure to measured velocities, sample by sample.

A sonic log measures vp and vs; the T-matrix model explains them by a pore
structure: how much of the porosity sits in flat cracks, how flat the stiff
pores are, how much of it is connected or aligned. :func:`fit` finds, for
every sample at once, the free parameters within their bounds that make the
model's velocities match the measured ones, and how well the data determine
them; :meth:`FitResult.predict` then gives the velocities of the fitted rocks
with another fluid or at another frequency, where Gassmann's equation does
not hold for isolated or poorly connected pores.

:func:`fit` reads as its stages, each a function over all samples at once:

1. *start* (:func:`~tmatrix.fit._search.start_points`): the model caps a
   family's concentration where w f phi^2 > alpha, and the velocities jump
   there, so the misfit has separate valleys on either side of every such
   line. The lines are known before any evaluation; they cut the box of the
   bounds into cells (:class:`~tmatrix.fit._problem.CellMap`), and every
   cell gets its own grid of starting points.
2. *local solve* (:func:`~tmatrix.fit._search.local_solve`): a bounded
   Levenberg-Marquardt iteration from the best grid point of every cell,
   inside the cell, and from the next local minima of the grids for samples
   still left with a misfit; the best of all is the sample's best point.
3. *smooth profile* (optional, :func:`~tmatrix.fit._smooth.smooth_profile`):
   along a log, neighbouring samples' parameters tied by a stated
   smoothness prior.
4. *posterior* (:func:`~tmatrix.fit._posterior.posterior`): with the
   targets' uncertainties as Gaussian errors and the priors, the posterior
   of the free parameters on a grid around every separate mode: mean,
   standard deviation, quantiles, and a flag where it has separated modes.

Free parameters are named ``"fraction[F]"`` (family F's share of the
porosity; the fixed families share the rest in their given proportions),
``"aspect_ratio[F]"``, ``"connected"`` and ``"aligned"``; F is a family's
position (0, 1, ...) or a name given in ``family_names``.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass, field
from typing import Any, Dict, Mapping, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from .._compute import Result, compute, require_stress_law
from .._validation import _as_flag, _as_int, _as_real_array, _broadcast_shape
from ._problem import (PER_SAMPLE, SHAPE_KEYS, STRESS_PER_SAMPLE, CellMap, Parameter, Problem, StressLaw,
                       parameter_key, parse_free, parse_prior, pore_set, pore_shapes)
from ._search import Tries, best_per_sample, search

__all__ = ["fit", "FitResult", "STATUS", "TARGETS"]

_PER_SAMPLE = PER_SAMPLE + STRESS_PER_SAMPLE  # for tmatrix.dask

#: The targets :func:`fit` can match: phase velocities [m/s] and the vp/vs ratio [-].
TARGETS = ("vp", "vs", "vsv", "vsh", "vp_vs")

#: Status codes of a fitted sample, by position.
STATUS = ("fitted", "out of reach", "missing input", "no real velocity", "not converged")
FITTED, OUT_OF_REACH, MISSING_INPUT, NO_REAL_VELOCITY, NOT_CONVERGED = range(5)

# A sample whose best misfit stays above this many uncertainties is out of reach of the model.
_REACH = 3.0
# The largest smoothness weight: steps of 1e-6 of a range between neighbours.
_MAX_SMOOTH = 1e6


@dataclass(frozen=True, eq=False)
class FitResult:
    """The fitted pore structure of every sample, and how well the data determine it.

    Every array has the broadcast shape of the targets and the per-sample
    arguments.

    Attributes
    ----------
    parameters : dict
        Best value of every free parameter, per sample (NaN where a sample
        could not be fitted) [-]: the lowest misfit within the bounds (with
        priors or ``smooth``, the lowest misfit plus their penalties).
    modelled : dict
        The model's value of every target at the best parameters [m/s, or -
        for vp_vs].
    measured : dict
        The targets as given [m/s, or - for vp_vs].
    misfit : numpy.ndarray
        Root mean square of the weighted relative residuals of the targets,
        sqrt(mean(((model - measured) / (uncertainty * measured))**2))
        [uncertainties]; the priors are not part of it.
    status : numpy.ndarray of int8
        Per sample, a position in :data:`STATUS`: 0 fitted; 1 out of reach
        (no point within the bounds comes within 3 uncertainties of the
        targets; ``bound`` names a bound the best point presses against); 2
        missing input (NaN in an input or a target); 3 no real velocity (the
        model gives NaN over the whole search); 4 not converged within
        ``max_iterations``.
    bound : numpy.ndarray of str
        For samples out of reach whose best point lies on a bound with the
        misfit falling beyond it, that bound, e.g. ``"fraction[2] = 0.2
        (upper bound)"``; empty otherwise.
    evaluations : float
        Model evaluations per sample searched, on average, every stage
        included: the cost of a fit.
    mean, std, p10, p50, p90 : dict or None
        Posterior mean, standard deviation and 10, 50 and 90 % quantiles of
        every free parameter, per sample [-]; None with ``posterior=False``.
    multimodal : numpy.ndarray of bool or None
        Where the posterior has separated modes: two or more valleys, apart
        by a ridge where the density falls below a tenth of the lower peak,
        each holding at least 5 % of the probability. The best point is then
        only the best of several candidates.
    """

    parameters: Dict[str, np.ndarray]
    modelled: Dict[str, np.ndarray]
    measured: Dict[str, np.ndarray]
    misfit: np.ndarray
    status: np.ndarray
    bound: np.ndarray
    evaluations: float
    mean: Optional[Dict[str, np.ndarray]] = None
    std: Optional[Dict[str, np.ndarray]] = None
    p10: Optional[Dict[str, np.ndarray]] = None
    p50: Optional[Dict[str, np.ndarray]] = None
    p90: Optional[Dict[str, np.ndarray]] = None
    multimodal: Optional[np.ndarray] = None
    _base: Dict[str, Any] = field(repr=False, default_factory=dict)
    _shape: Tuple[int, ...] = field(repr=False, default=())
    _parameters: Tuple[Parameter, ...] = field(repr=False, default=())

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
        fitted_names = {parameter_key(p)[0] for p in self.parameters}
        clash = [k for k in changes if k in fitted_names or (k in SHAPE_KEYS and
                                                             fitted_names & {"fraction", "aspect_ratio"})]
        if clash:
            raise ValueError(f"{', '.join(clash)} fitted: it cannot be changed in a prediction")
        kwargs = dict(self._base)
        kwargs.update(changes)
        values = np.stack([np.asarray(self.parameters[p], dtype=float).reshape(-1) for p in self.parameters],
                          axis=-1)
        ok = np.asarray(self.status).reshape(-1) != MISSING_INPUT
        ok &= np.isfinite(values).all(axis=-1)
        per_sample = PER_SAMPLE + STRESS_PER_SAMPLE
        kwargs = {k: (np.asarray(v) if k in per_sample else v) for k, v in kwargs.items()}  # dask arrays too
        shape = _broadcast_shape({k: _as_real_array(k, v) for k, v in kwargs.items() if k in per_sample})
        shape = np.broadcast_shapes(shape, self._shape)
        n = math.prod(shape)
        flat = {k: np.broadcast_to(np.asarray(v, dtype=float), shape).reshape(n) for k, v in kwargs.items()
                if k in per_sample}
        params = np.broadcast_to(values.reshape(self._shape + (values.shape[-1],)), shape + (values.shape[-1],))
        params = params.reshape(n, -1)
        ok = np.broadcast_to(ok.reshape(self._shape), shape).reshape(n)
        out = {name: np.full(n, np.nan) for name in ("vp", "vsv", "vsh", "density", "qp_inv", "qsv_inv", "qsh_inv")}
        index = np.flatnonzero(ok)
        if index.size:
            alpha, share, con, ali = pore_set(np.asarray(self._base["aspect_ratios"], dtype=float),
                                              np.asarray(self._base["fractions"], dtype=float),
                                              self._parameters, params[index],
                                              np.broadcast_to(flat.get("connected", 0.0), n)[index],
                                              np.broadcast_to(flat.get("aligned", 0.0), n)[index])
            given = {k: v[index] for k, v in flat.items() if k not in ("connected", "aligned")}
            with warnings.catch_warnings():
                warnings.filterwarnings("ignore", message="no real velocity", category=RuntimeWarning)
                r = compute(**given, connected=con, aligned=ali, aspect_ratios=alpha, fractions=share,
                            stress_law=kwargs.get("stress_law"), threads=kwargs.get("threads", 0), check=False)
            for name in out:
                out[name][index] = getattr(r, name)
        return Result(**{k: v.reshape(shape) for k, v in out.items()})


def fit(*, targets: Mapping[str, npt.ArrayLike], free: Mapping[str, Tuple[float, float]],
        uncertainty: Optional[Mapping[str, float]] = None, prior: Optional[Mapping[str, Any]] = None,
        smooth: Optional[float] = None, posterior: bool = True, family_names: Optional[Sequence[str]] = None,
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
        share of the porosity, in [0, 1]; the fixed families share the rest
        in their given proportions), ``"aspect_ratio[F]"`` (in (0, 1]),
        ``"connected"``, ``"aligned"`` (in [0, 1]). F is a family's position
        or one of ``family_names``.
    uncertainty : dict, optional
        Relative standard uncertainty of each target [-] (default 0.01 for
        each): the residuals are weighted by 1 / (uncertainty * measured),
        and the posterior takes them as Gaussian errors.
    prior : dict, optional
        Free parameter -> (center, spread), each a number or an array that
        broadcasts with the samples (a crack share expected from a facies
        curve, say; NaN: no prior for that sample). Fractions, ``connected``
        and ``aligned`` take a normal prior of that mean and standard
        deviation [-]; aspect ratios a log-normal one of that median, with
        spread / median as the standard deviation of ln(alpha). Without a
        prior a parameter is uniform within its bounds. Priors add their
        squared standardised residual to the objective of the best point and
        their density to the posterior.
    smooth : float, optional
        Ties neighbouring samples along the last axis (a log's depth axis):
        the step of every parameter from one sample to the next is taken as
        Gaussian with standard deviation (upper - lower) / smooth, a prior
        that adds (smooth * step / (upper - lower))**2 to the objective. The
        best points then form the profile of lowest total objective, chosen
        among every sample's local minima and solved jointly; the posterior
        of a sample is then its posterior given its neighbours' best values.
        None or 0: every sample on its own.
    posterior : bool, default True
        Compute the posterior statistics (``mean``, ``std``, ``p10``,
        ``p50``, ``p90``, ``multimodal``); about ten times the model
        evaluations of the best point alone.
    family_names : sequence of str, optional
        Names of the pore families, for ``free`` and ``prior`` (e.g.
        ("stiff", "soft", "crack")).
    grid : int, optional
        Points per free parameter of the starting grid in every cell of the
        cap (default 5 for one or two parameters, 4 for three, 3 for more).
    max_iterations : int, default 100
        Levenberg-Marquardt iterations at most, per start.
    threads : int, default 0
        Worker threads of the core (0: all cores).
    check : bool, default True
        Check the model's inputs as :func:`tmatrix.compute` does, and the
        bounds and priors.
    **model
        Every other keyword argument of :func:`tmatrix.compute`: the mineral,
        fluid, permeability, viscosity, porosity, pore shapes (``scenario`` or
        ``aspect_ratios`` and ``fractions``), ``connected``, ``aligned``,
        ``frequency`` [Hz] and ``angle`` [deg]. A free parameter's value here
        is ignored. With ``stress_law`` and its inputs (``confining_pressure``,
        ``pore_pressure`` [Pa] and the others of :func:`tmatrix.compute`),
        every sample's pore set is moved to its effective stress before the
        model runs: the free parameters are then those of the pore set at
        ``reference_stress``, and :meth:`FitResult.predict` gives the rock at
        another pressure (``pore_pressure=...``). The search's cells follow
        the concentration cap at the reference stress.

    Returns
    -------
    FitResult
        Best parameters, modelled values, misfit, status and posterior per
        sample (of the broadcast shape of the targets and the per-sample
        arguments).

    Raises
    ------
    ValueError
        An unknown target or parameter, bounds given backwards or outside a
        parameter's range, a family that does not exist, a prior of a
        parameter that is not free or with a spread that is not positive,
        shapes that do not broadcast, and with ``check=True`` the model's
        input errors.
    """
    setup = _set_up(targets, free, uncertainty, prior, smooth, family_names, grid, max_iterations, threads, check,
                    model)
    problem, n = setup.problem, setup.n
    posterior = _as_flag("posterior", posterior)
    cells = CellMap(problem)
    active = np.flatnonzero(~setup.missing)

    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="no real velocity", category=RuntimeWarning)
        # 1 and 2: starts in every cell, local solves from them.
        tries = search(problem, cells, active, setup.grid, setup.max_iterations) if active.size else None
        best = best_per_sample(tries, n)
        # 3: a smooth profile along the sample axis.
        if setup.smooth and tries is not None:
            from ._smooth import smooth_profile

            tries, best = smooth_profile(problem, cells, tries, best, setup.smooth, setup.shape,
                                         setup.max_iterations)
        # 4: the posterior around every separate mode.
        stats = None
        if posterior:
            from ._posterior import PosteriorStats, posterior as posterior_of

            p = len(problem.parameters)
            stats = (posterior_of(problem, tries, best, setup.neighbour_priors(best, tries)) if tries is not None else
                     PosteriorStats(np.full((n, p), np.nan), np.full((n, p), np.nan), np.full((3, n, p), np.nan),
                                    np.zeros(n, dtype=bool)))

    status, bound = _statuses(problem, setup.missing, tries, best)
    chosen = best.row >= 0
    p, t = len(problem.parameters), len(problem.wanted)
    params = np.full((n, p), np.nan)
    modelled = np.full((n, t), np.nan)
    misfit = np.full(n, np.nan)
    if tries is not None:
        rows = best.row[chosen]
        params[chosen], modelled[chosen] = tries.x[rows], tries.modelled[rows]
        misfit[chosen] = problem.data_misfit(tries.r[rows])
    gone = (status == MISSING_INPUT) | (status == NO_REAL_VELOCITY)
    params[gone], modelled[gone], misfit[gone] = np.nan, np.nan, np.nan
    shape = setup.shape
    names = [q.name for q in problem.parameters]

    def per_parameter(values: Optional[np.ndarray]) -> Optional[Dict[str, np.ndarray]]:
        if values is None:
            return None
        values = np.where(gone[:, None], np.nan, values)
        return {name: values[:, j].reshape(shape) for j, name in enumerate(names)}

    searched = max(active.size, 1)
    return FitResult(
        parameters={name: params[:, j].reshape(shape) for j, name in enumerate(names)},
        modelled={name: modelled[:, j].reshape(shape) for j, name in enumerate(problem.wanted)},
        measured={name: np.broadcast_to(setup.measured[name], shape).copy() for name in problem.wanted},
        misfit=misfit.reshape(shape), status=status.reshape(shape), bound=bound.astype(str).reshape(shape),
        evaluations=problem.evaluated / searched,
        mean=per_parameter(stats.mean if stats else None), std=per_parameter(stats.std if stats else None),
        p10=per_parameter(stats.quantiles[0] if stats else None),
        p50=per_parameter(stats.quantiles[1] if stats else None),
        p90=per_parameter(stats.quantiles[2] if stats else None),
        multimodal=(np.where(gone, False, stats.multimodal).reshape(shape) if stats else None),
        _base=setup.base, _shape=shape, _parameters=tuple(problem.parameters))


@dataclass
class _SetUp:
    problem: Problem
    n: int
    shape: Tuple[int, ...]
    missing: np.ndarray
    measured: Dict[str, np.ndarray]
    base: Dict[str, Any]
    grid: int
    max_iterations: int
    smooth: float

    def neighbour_priors(self, best, tries: Optional[Tries]):
        """With ``smooth``, the neighbours' best values as a Gaussian prior of each sample (see fit)."""
        if not self.smooth or tries is None:
            return []
        from ._smooth import neighbour_priors

        return neighbour_priors(self.problem, tries, best, self.smooth, self.shape)


def _set_up(targets, free, uncertainty, prior, smooth, family_names, grid, max_iterations, threads, check,
            model) -> _SetUp:
    """Checks the arguments and builds the problem: every per-sample input flat, the targets' weights."""
    check = _as_flag("check", check)
    max_iterations = _as_int("max_iterations", max_iterations)
    if max_iterations < 0:
        raise ValueError(f"max_iterations must not be negative; got {max_iterations}")
    threads = _as_int("threads", threads)
    if not targets:
        raise ValueError("targets must name at least one measured value: vp, vs, vsv, vsh or vp_vs")
    if not free:
        raise ValueError("free must name at least one parameter with its bounds, e.g. {'fraction[2]': (0, 0.2)}")
    unknown = [t for t in targets if t not in TARGETS]
    if unknown:
        raise ValueError(f"unknown target {unknown[0]!r}; targets are {', '.join(TARGETS)}")
    if "stiffness" in model:
        raise TypeError("fit() got an unexpected keyword argument 'stiffness'")
    if smooth is None:
        smooth = 0.0
    try:
        smooth = float(smooth)
    except (TypeError, ValueError):
        raise TypeError(f"smooth must be a number (a smoothness weight); got {smooth!r}") from None
    if not (0 <= smooth <= _MAX_SMOOTH):
        raise ValueError(f"smooth must be a finite number in [0, {_MAX_SMOOTH:g}] (a step of a millionth of a "
                         f"parameter's range already ties the samples together); got {smooth!r}")

    model = dict(model)
    law, stress_inputs = _stress_inputs(model)
    alpha, share = pore_shapes(model)
    parameters = parse_free(dict(free), alpha.size, family_names, check)
    count = grid if grid is not None else (5 if len(parameters) <= 2 else 4 if len(parameters) == 3 else 3)
    count = _as_int("grid", count)
    if count < 2:
        raise ValueError(f"grid must be at least 2 points per parameter; got {count}")

    sigma = {t: 0.01 for t in targets}
    for t, value in (uncertainty or {}).items():
        if t not in targets:
            raise ValueError(f"uncertainty given for {t!r}, which is not a target")
        if not (isinstance(value, (int, float)) and not isinstance(value, bool) and value > 0
                and math.isfinite(value)):
            raise ValueError(f"the uncertainty of {t} must be a positive number; got {value!r}")
        sigma[t] = float(value)

    # Broadcast every per-sample input and target to one flat sample axis.
    arrays = {k: _as_real_array(k, v) for k, v in model.items() if k in PER_SAMPLE}
    measured = {t: _as_real_array(t, v) for t, v in targets.items()}
    stress_arrays = {k: _as_real_array(k, v) for k, v in stress_inputs.items()}
    shape = _broadcast_shape({**arrays, **stress_arrays, **measured})
    n = math.prod(shape)
    base = {k: v for k, v in model.items() if k not in SHAPE_KEYS}
    base["aspect_ratios"], base["fractions"] = alpha, share
    for key in ("connected", "aligned", "angle"):
        base.setdefault(key, 0.0)
    unknown_inputs = [k for k in base if k not in PER_SAMPLE and k not in ("aspect_ratios", "fractions")]
    if unknown_inputs:
        raise TypeError(f"fit() got an unexpected keyword argument {unknown_inputs[0]!r}")
    missing_inputs = [k for k in PER_SAMPLE if k not in base]
    if missing_inputs:
        raise TypeError(f"fit() missing required keyword argument {missing_inputs[0]!r}")
    if check:
        _check_inputs({**base, **{q.kind: q.lower for q in parameters if q.kind in ("connected", "aligned")}})
        if not np.all(share >= 0) or not np.all(np.isfinite(share)):
            raise ValueError("fractions must be finite and not negative")
    flat = {k: np.ascontiguousarray(np.broadcast_to(np.asarray(v, dtype=float), shape).reshape(n))
            for k, v in base.items() if k in PER_SAMPLE}
    wanted = list(targets)
    goal = np.stack([np.broadcast_to(measured[t], shape).reshape(n) for t in wanted], axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        weight = 1.0 / (np.array([sigma[t] for t in wanted]) * goal)
    priors = parse_prior(dict(prior) if prior else None, parameters, family_names, shape, check)
    problem = Problem(flat, alpha, share, parameters, goal, weight, wanted, priors, threads)

    missing = np.isnan(goal).any(axis=1)
    if law is not None:
        from .._compute import _check_values

        stress_flat = {k: np.ascontiguousarray(np.broadcast_to(v, shape).reshape(n), dtype=float)
                       for k, v in stress_arrays.items()}
        for k, v in stress_flat.items():
            if check:
                _check_values(k, np.where(np.isnan(v), _NEUTRAL.get(k, 0.0), v))
            missing |= np.isnan(v)
        problem.stress = StressLaw(law, stress_flat, problem.mineral)
        base.update(stress_inputs, stress_law=law)
    fitted_inputs = {q.kind for q in parameters}
    for k in PER_SAMPLE:
        if k not in fitted_inputs:  # a free parameter's given value is not used
            missing |= np.isnan(flat[k])
    return _SetUp(problem, n, shape, missing, measured, base, count, max_iterations, smooth)


def _stress_inputs(model: Dict[str, Any]) -> Tuple[Optional[str], Dict[str, Any]]:
    """Takes the stress law and its inputs out of ``model``: the law (None: none) and its per-sample inputs.

    As :func:`tmatrix.compute` reads them: a confining pressure needs a law, the law a confining pressure,
    the exponential law a decay pressure; the others default as there.
    """
    law = model.pop("stress_law", None)
    given = {k: model.pop(k) for k in STRESS_PER_SAMPLE if k in model}
    given = {k: v for k, v in given.items() if v is not None}
    if law is None and "confining_pressure" not in given:
        return None, {}
    require_stress_law(law, "confining_pressure" in given)
    if law == "exponential" and "decay_pressure" not in given:
        raise ValueError("the exponential stress law needs decay_pressure [Pa]")
    for name, default in (("pore_pressure", 0.0), ("effective_stress_coefficient", 1.0),
                          ("reference_stress", 0.0), ("compliant_aspect_ratio", 0.01)):
        given.setdefault(name, default)
    return law, given


def _check_inputs(kwargs: Dict[str, Any]) -> None:
    """The model's range checks on the inputs, without computing anything big."""
    from .._compute import _check_values

    for key, value in kwargs.items():
        if key in PER_SAMPLE or key in ("aspect_ratios", "fractions"):
            array = _as_real_array(key, value)
            _check_values(key, np.where(np.isnan(array), _NEUTRAL.get(key, 0.5), array))


# NaN marks a missing sample in a fit: stand-ins that pass the checks.
_NEUTRAL = {"mineral_bulk_modulus": 1e10, "mineral_shear_modulus": 1e10, "mineral_density": 2650.0,
            "frequency": 1e4, "viscosity": 1.0, "fluid_bulk_modulus": 1e9, "fluid_density": 1000.0,
            "permeability": 1.0, "porosity": 0.1, "angle": 0.0, "aspect_ratios": 0.5,
            "effective_stress_coefficient": 1.0, "frame_bulk_modulus": 1e10, "frame_shear_modulus": 1e10,
            "decay_pressure": 1e7}


def _statuses(problem: Problem, missing: np.ndarray, tries: Optional[Tries], best) -> Tuple[np.ndarray, np.ndarray]:
    """Status and bound of every sample from its best try."""
    n = missing.size
    status = np.full(n, FITTED, dtype=np.int8)
    bound = np.full(n, "", dtype=object)
    status[missing] = MISSING_INPUT
    status[~missing & (best.row < 0)] = NO_REAL_VELOCITY
    chosen = np.flatnonzero(best.row >= 0)
    if tries is None or chosen.size == 0:
        return status, bound
    rows = best.row[chosen]
    status[chosen[~np.isfinite(tries.cost[rows])]] = NO_REAL_VELOCITY
    ok = np.isfinite(tries.cost[rows])
    chosen, rows = chosen[ok], rows[ok]
    status[chosen[~tries.converged[rows]]] = NOT_CONVERGED
    misfit = problem.data_misfit(tries.r[rows])
    far = misfit > _REACH
    status[chosen[far]] = OUT_OF_REACH
    # The bound that stops a sample out of reach: its best point lies on it and the cost falls beyond it.
    x = tries.x[rows]
    span = problem.span
    for j in range(len(problem.parameters)):
        for which, value, sign in (("lower", problem.lower[j], -1.0), ("upper", problem.upper[j], 1.0)):
            on = far & (np.abs(x[:, j] - value) <= 1e-8 * span[j])
            idx = np.flatnonzero(on & (bound[chosen] == ""))
            if idx.size == 0:
                continue
            inside = x[idx].copy()
            inside[:, j] = value - sign * 1e-6 * span[j]
            r_in, _ = problem.residuals(chosen[idx], inside)
            outward = problem.cost(r_in) > tries.cost[rows[idx]]
            bound[chosen[idx[outward]]] = f"{problem.parameters[j].name} = {value:g} ({which} bound)"
    return status, bound
