"""Monte Carlo feasibility: how likely a change of the rock is to be seen.

Uncertain inputs are described by small distribution records
(:class:`Normal`, :class:`LogNormal`, :class:`Uniform`,
:class:`TruncatedNormal`); :func:`draw_inputs` draws them, correlated
through a Gaussian copula, reproducibly for a seed. :func:`run_feasibility`
draws the inputs of a model file (:mod:`tmatrix.model`), computes the rock
in a base and a changed state (another saturation, another pressure, ...)
with :func:`tmatrix.compute`, and reports the elastic properties of both,
their relative changes, their P10/P50/P90 and the probability that a change
exceeds a detectability threshold. :func:`sobol_indices` gives first-order
and total Sobol indices of any function of independent inputs, the model's
changes included.

Values are in the package's units: the units of the model key a
distribution is drawn for (fractions [-], Pa, degC, m, mD, ...).
Velocities are in [m/s], densities in [kg/m^3], impedances in
[kg/(m^2 s)]; relative changes and probabilities are fractions [-].
"""

from __future__ import annotations

import math
import numbers
import re
import warnings
from dataclasses import dataclass
from typing import Any, Callable, Dict, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

__all__ = ["Normal", "LogNormal", "Uniform", "TruncatedNormal", "Distribution", "draw_inputs", "correlation_matrix",
           "SobolIndices", "sobol_indices", "ElasticProperties", "Quantiles", "Feasibility", "run_feasibility",
           "PROPERTIES"]

#: The elastic properties a feasibility study reports, in the order of :class:`ElasticProperties`.
PROPERTIES = ("vp", "vs", "density", "p_impedance", "s_impedance", "vp_vs")


def _number(owner: str, name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{owner}: {name} must be a real number; got {value!r} ({type(value).__name__})")
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"{owner}: {name} must be finite; got {value!r}")
    return value


def _positive(owner: str, name: str, value: Any) -> float:
    value = _number(owner, name, value)
    if value <= 0.0:
        raise ValueError(f"{owner}: {name} must be positive; got {value!r}")
    return value


@dataclass(frozen=True)
class Normal:
    """Normal distribution.

    Attributes
    ----------
    mean : float
        The mean, in the unit of the quantity drawn.
    sd : float
        The standard deviation (> 0), in the same unit.
    """

    mean: float
    sd: float

    def __post_init__(self):
        object.__setattr__(self, "mean", _number("Normal", "mean", self.mean))
        object.__setattr__(self, "sd", _positive("Normal", "sd", self.sd))

    def from_normal_score(self, z: np.ndarray) -> np.ndarray:
        """Values of standard-normal scores ``z`` (the quantile of Phi(z))."""
        return self.mean + self.sd * z

    def support(self) -> Tuple[float, float]:
        return (-math.inf, math.inf)


@dataclass(frozen=True)
class LogNormal:
    """Log-normal distribution: ln(x) is normal.

    Attributes
    ----------
    median : float
        The median (> 0), in the unit of the quantity drawn.
    sigma : float
        The standard deviation of ln(x) (> 0) [-].
    """

    median: float
    sigma: float

    def __post_init__(self):
        object.__setattr__(self, "median", _positive("LogNormal", "median", self.median))
        object.__setattr__(self, "sigma", _positive("LogNormal", "sigma", self.sigma))

    def from_normal_score(self, z: np.ndarray) -> np.ndarray:
        """Values of standard-normal scores ``z``."""
        return self.median * np.exp(self.sigma * z)

    def support(self) -> Tuple[float, float]:
        return (0.0, math.inf)


@dataclass(frozen=True)
class Uniform:
    """Uniform distribution on [low, high].

    Attributes
    ----------
    low, high : float
        The bounds (low < high), in the unit of the quantity drawn.
    """

    low: float
    high: float

    def __post_init__(self):
        object.__setattr__(self, "low", _number("Uniform", "low", self.low))
        object.__setattr__(self, "high", _number("Uniform", "high", self.high))
        if not self.low < self.high:
            raise ValueError(f"Uniform: low must be below high; got low={self.low!r}, high={self.high!r}")

    def from_normal_score(self, z: np.ndarray) -> np.ndarray:
        """Values of standard-normal scores ``z``."""
        from scipy import stats

        u = stats.norm.cdf(z)
        # Weighted bounds rather than low + width * u: the width of [-1e308, 1e308] overflows.
        return np.clip(self.low * (1.0 - u) + self.high * u, self.low, self.high)

    def support(self) -> Tuple[float, float]:
        return (self.low, self.high)


@dataclass(frozen=True)
class TruncatedNormal:
    """Normal distribution of ``mean`` and ``sd`` cut to [low, high].

    Attributes
    ----------
    mean, sd : float
        The mean and standard deviation (> 0) of the normal before the cut.
    low, high : float
        The bounds (low < high; either may be infinite), in the unit of the
        quantity drawn.
    """

    mean: float
    sd: float
    low: float
    high: float

    def __post_init__(self):
        object.__setattr__(self, "mean", _number("TruncatedNormal", "mean", self.mean))
        object.__setattr__(self, "sd", _positive("TruncatedNormal", "sd", self.sd))
        for name in ("low", "high"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, numbers.Real) or math.isnan(value):
                raise TypeError(f"TruncatedNormal: {name} must be a real number; got {value!r}")
            object.__setattr__(self, name, float(value))
        if not self.low < self.high:
            raise ValueError(f"TruncatedNormal: low must be below high; got low={self.low!r}, high={self.high!r}")
        from scipy import stats

        a, b = (self.low - self.mean) / self.sd, (self.high - self.mean) / self.sd
        if not stats.norm.cdf(b) - stats.norm.cdf(a) > 0.0 and not stats.norm.sf(a) - stats.norm.sf(b) > 0.0:
            raise ValueError(f"TruncatedNormal: [low, high] = [{self.low!r}, {self.high!r}] holds no probability "
                             f"of the normal of mean {self.mean!r} and sd {self.sd!r}")

    def from_normal_score(self, z: np.ndarray) -> np.ndarray:
        """Values of standard-normal scores ``z``."""
        from scipy import stats

        a, b = (self.low - self.mean) / self.sd, (self.high - self.mean) / self.sd
        values = stats.truncnorm.ppf(stats.norm.cdf(z), a, b, loc=self.mean, scale=self.sd)
        return np.clip(values, self.low, self.high)

    def support(self) -> Tuple[float, float]:
        return (self.low, self.high)


Distribution = Union[Normal, LogNormal, Uniform, TruncatedNormal]
_DISTRIBUTIONS = (Normal, LogNormal, Uniform, TruncatedNormal)

Correlation = Union[npt.ArrayLike, Mapping[Tuple[str, str], float], None]


def _check_distributions(distributions: Any, what: str = "distributions") -> Dict[str, Distribution]:
    if not isinstance(distributions, Mapping):
        raise TypeError(f"{what} must be a mapping of names to distributions; got {type(distributions).__name__}")
    if not distributions:
        raise ValueError(f"{what} must name at least one input")
    for name, dist in distributions.items():
        if not isinstance(name, str):
            raise TypeError(f"{what}: names must be strings; got {name!r}")
        if not isinstance(dist, _DISTRIBUTIONS):
            raise TypeError(f"{what}[{name!r}] must be Normal, LogNormal, Uniform or TruncatedNormal; "
                            f"got {type(dist).__name__}")
    return dict(distributions)


def _count(name: str, value: Any, least: int = 1) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer; got {value!r} ({type(value).__name__})")
    if int(value) < least:
        raise ValueError(f"{name} must be at least {least}; got {int(value)}")
    return int(value)


def _seed(seed: Any) -> Optional[int]:
    if seed is None:
        return None
    if isinstance(seed, bool) or not isinstance(seed, numbers.Integral) or int(seed) < 0:
        raise TypeError(f"seed must be a non-negative integer or None; got {seed!r}")
    return int(seed)


def correlation_matrix(correlation: Correlation, names: Sequence[str]) -> np.ndarray:
    """The normal-score correlation matrix of ``names``, checked.

    ``correlation`` is None (independent inputs), a matrix in the order of
    ``names``, or a mapping ``{(a, b): rho}`` of the pairs that correlate.
    ValueError for a matrix of the wrong shape, not symmetric, with a
    diagonal other than 1, entries outside [-1, 1] or a negative
    eigenvalue (not positive semi-definite).
    """
    k = len(names)
    if correlation is None:
        return np.eye(k)
    if isinstance(correlation, Mapping):
        matrix = np.eye(k)
        index = {name: i for i, name in enumerate(names)}
        for pair, rho in correlation.items():
            if not (isinstance(pair, tuple) and len(pair) == 2):
                raise TypeError(f"correlation keys must be pairs of input names; got {pair!r}")
            for name in pair:
                if name not in index:
                    raise ValueError(f"correlation names {name!r}, which is not an input; the inputs are "
                                     f"{', '.join(map(repr, names))}")
            a, b = index[pair[0]], index[pair[1]]
            rho = _number("correlation", f"{pair!r}", rho)
            if a == b:
                raise ValueError(f"correlation pairs {pair[0]!r} with itself")
            if matrix[a, b] != 0.0 and matrix[a, b] != rho:
                raise ValueError(f"correlation gives the pair {pair!r} twice with different values")
            matrix[a, b] = matrix[b, a] = rho
    else:
        try:
            matrix = np.array(correlation, dtype=float)
        except (TypeError, ValueError):
            raise TypeError(f"correlation must be a matrix of numbers or a mapping of pairs; got "
                            f"{type(correlation).__name__}") from None
        if matrix.shape != (k, k):
            raise ValueError(f"correlation must be a {k} x {k} matrix (one row per input); got shape {matrix.shape}")
    bad = np.argwhere(~np.isfinite(matrix))
    if bad.size:
        i, j = bad[0]
        raise ValueError(f"correlation must be finite; got {float(matrix[i, j])!r} at index ({i}, {j})")
    bad = np.argwhere(np.abs(matrix - matrix.T) > 1e-12)
    if bad.size:
        i, j = bad[0]
        raise ValueError(f"correlation must be symmetric; got {float(matrix[i, j])!r} at index ({i}, {j}) and "
                         f"{float(matrix[j, i])!r} at index ({j}, {i})")
    bad = np.flatnonzero(matrix.diagonal() != 1.0)
    if bad.size:
        i = bad[0]
        raise ValueError(f"correlation must have 1 on its diagonal; got {float(matrix[i, i])!r} at index ({i}, {i})")
    bad = np.argwhere(np.abs(matrix) > 1.0)
    if bad.size:
        i, j = bad[0]
        raise ValueError(f"correlation must lie in [-1, 1]; got {float(matrix[i, j])!r} at index ({i}, {j})")
    smallest = float(np.linalg.eigvalsh(matrix)[0]) if k else 0.0
    if smallest < -1e-10:
        raise ValueError(f"correlation must be positive semi-definite; its smallest eigenvalue is {smallest:.3g} "
                         "(the pairwise values contradict each other)")
    return matrix


def _factor(matrix: np.ndarray) -> np.ndarray:
    """L with L L' = matrix: Cholesky, or from the eigenvectors where the matrix is singular."""
    try:
        return np.linalg.cholesky(matrix)
    except np.linalg.LinAlgError:
        values, vectors = np.linalg.eigh(matrix)
        return vectors * np.sqrt(np.clip(values, 0.0, None))


def draw_inputs(distributions: Mapping[str, Distribution], *, correlation: Correlation = None, n_draws: int,
                seed: Optional[int] = None) -> Dict[str, np.ndarray]:
    """Draws of correlated inputs through a Gaussian copula.

    Standard-normal scores are drawn with the given correlation (the
    Cholesky factor of the matrix times independent normals) and each
    input's values are its distribution's quantiles of them, so that
    normal inputs keep the correlation exactly and the others keep their
    rank correlation.

    Parameters
    ----------
    distributions : mapping of str to Normal, LogNormal, Uniform or TruncatedNormal
        The inputs, in the unit of each quantity.
    correlation : array_like or mapping, optional
        The correlation of the normal scores [-]: a matrix in the order of
        ``distributions``, or ``{(a, b): rho}`` for the pairs that correlate.
        None (the default): independent inputs.
    n_draws : int
        The number of draws (>= 1).
    seed : int, optional
        The seed of the NumPy generator; the same seed gives the same bits.

    Returns
    -------
    dict of str to numpy.ndarray
        One array of ``n_draws`` values per input, in the order of
        ``distributions``, each within its distribution's support (a value
        beyond the float range, from parameters near it, is +-inf).

    Raises
    ------
    TypeError
        A distribution that is not one of the records, a count or seed that
        is not an integer, a correlation that is not numbers.
    ValueError
        No inputs, ``n_draws`` < 1, a correlation of the wrong shape, not
        symmetric, off [-1, 1], without 1 on its diagonal, not positive
        semi-definite, or naming an unknown input.
    """
    distributions = _check_distributions(distributions)
    n_draws = _count("n_draws", n_draws)
    names = list(distributions)
    factor = _factor(correlation_matrix(correlation, names))
    rng = np.random.default_rng(_seed(seed))
    scores = rng.standard_normal((n_draws, len(names))) @ factor.T
    return {name: np.asarray(dist.from_normal_score(scores[:, i]), dtype=float)
            for i, (name, dist) in enumerate(distributions.items())}


# ---------------------------------------------------------------- Sobol indices


@dataclass(frozen=True, eq=False)
class SobolIndices:
    """First-order and total Sobol indices of one output.

    Attributes
    ----------
    names : tuple of str
        The inputs, in the order of the arrays.
    first_order, total : numpy.ndarray
        S_i (the share of the output's variance that input i explains alone)
        and ST_i (its share with all its interactions) [-].
    first_order_se, total_se : numpy.ndarray
        Standard errors of the estimates [-], from the spread of the
        estimators' terms over the base samples.
    variance : float
        The output's variance, in its unit squared.
    """

    names: Tuple[str, ...]
    first_order: np.ndarray
    total: np.ndarray
    first_order_se: np.ndarray
    total_se: np.ndarray
    variance: float


def _uniform_bases(n: int, k: int, seed: Optional[int]) -> np.ndarray:
    """(n, 2k) points of a scrambled Sobol sequence in (0, 1)."""
    from scipy.stats import qmc

    sampler = qmc.Sobol(d=2 * k, scramble=True, seed=np.random.default_rng(_seed(seed)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # a count that is no power of 2 balances less well
        points = sampler.random(n)
    tiny = np.finfo(float).tiny
    return np.clip(points, tiny, 1.0 - np.finfo(float).epsneg)


def _as_outputs(values: Any, n: int) -> Dict[str, np.ndarray]:
    if isinstance(values, Mapping):
        out = {str(k): np.asarray(v, dtype=float) for k, v in values.items()}
    else:
        out = {"output": np.asarray(values, dtype=float)}
    for name, array in out.items():
        if array.shape != (n,):
            raise ValueError(f"function: output {name!r} must have one value per draw, shape ({n},); "
                             f"got shape {array.shape}")
    return out


def sobol_indices(function: Callable[[Dict[str, np.ndarray]], Any], distributions: Mapping[str, Distribution], *,
                  n_draws: int, seed: Optional[int] = None) -> Dict[str, SobolIndices]:
    """First-order and total Sobol indices of ``function`` over independent inputs.

    Saltelli's sampling: two matrices A and B of ``n_draws`` base samples
    (a scrambled Sobol sequence mapped through each distribution's
    quantiles) and, for each input i, A with its column i from B. The
    function is called once on all ``n_draws * (k + 2)`` rows. Jansen's
    estimators give V_i = V - mean((f(B) - f(A_B^i))^2) / 2 and VT_i =
    mean((f(A) - f(A_B^i))^2) / 2, divided by the variance V of f over A
    and B.

    Parameters
    ----------
    function : callable
        Takes a dict of input arrays (one value per row) and returns an
        array of one value per row, or a dict of such arrays (one per
        output).
    distributions : mapping of str to a distribution
        The inputs, independent of each other (the indices are not defined
        for correlated ones).
    n_draws : int
        Base samples (>= 2); a power of 2 balances the Sobol sequence best.
    seed : int, optional
        The seed of the scrambling; the same seed gives the same bits.

    Returns
    -------
    dict of str to SobolIndices
        Per output; a function that returns one array has the output
        "output". Rows where the function gives NaN are left out (one
        warning says how many).

    Raises
    ------
    TypeError, ValueError
        As :func:`draw_inputs`; ``n_draws`` < 2; the function's output
        not one value per row; an output of zero variance.
    """
    distributions = _check_distributions(distributions)
    n = _count("n_draws", n_draws, least=2)
    if not callable(function):
        raise TypeError(f"function must be callable; got {type(function).__name__}")
    names = tuple(distributions)
    k = len(names)
    from scipy import stats

    scores = stats.norm.ppf(_uniform_bases(n, k, seed))
    a, b = scores[:, :k], scores[:, k:]
    blocks = [a, b] + [np.where(np.arange(k) == i, b, a) for i in range(k)]
    stacked = np.concatenate(blocks)
    inputs = {name: np.asarray(dist.from_normal_score(stacked[:, i]), dtype=float)
              for i, (name, dist) in enumerate(distributions.items())}
    outputs = _as_outputs(function(inputs), n * (k + 2))
    result = {}
    for name, values in outputs.items():
        rows = values.reshape(k + 2, n)
        good = np.isfinite(rows).all(axis=0)
        if not good.all():
            warnings.warn(f"sobol_indices: {name} is NaN in {int((~good).sum())} of {n} base samples, which are "
                          "left out", RuntimeWarning, stacklevel=2)
        rows = rows[:, good]
        if rows.shape[1] < 2:
            raise ValueError(f"sobol_indices: {name} has fewer than 2 finite base samples")
        fa, fb, fab = rows[0], rows[1], rows[2:]
        variance = float(np.var(np.concatenate([fa, fb]), ddof=1))
        if not variance > 0.0:
            raise ValueError(f"sobol_indices: {name} does not vary over the inputs (variance {variance:g})")
        first_terms = 0.5 * (fb - fab) ** 2
        total_terms = 0.5 * (fa - fab) ** 2
        m = rows.shape[1]
        first = 1.0 - first_terms.mean(axis=1) / variance
        total = total_terms.mean(axis=1) / variance
        result[name] = SobolIndices(names=names, first_order=first, total=total,
                                    first_order_se=first_terms.std(axis=1, ddof=1) / variance / math.sqrt(m),
                                    total_se=total_terms.std(axis=1, ddof=1) / variance / math.sqrt(m),
                                    variance=variance)
    return result


# ---------------------------------------------------------------- feasibility of a model file


@dataclass(frozen=True, eq=False)
class ElasticProperties:
    """Elastic properties of every draw (or their relative changes).

    Attributes
    ----------
    vp, vs : numpy.ndarray
        P and S velocities [m/s] (vs is that of the qSV wave of
        :func:`tmatrix.compute`).
    density : numpy.ndarray
        Bulk density [kg/m^3].
    p_impedance, s_impedance : numpy.ndarray
        vp * density and vs * density [kg/(m^2 s)].
    vp_vs : numpy.ndarray
        vp / vs [-].
    """

    vp: np.ndarray
    vs: np.ndarray
    density: np.ndarray
    p_impedance: np.ndarray
    s_impedance: np.ndarray
    vp_vs: np.ndarray

    def as_dict(self) -> Dict[str, np.ndarray]:
        return {name: getattr(self, name) for name in PROPERTIES}


@dataclass(frozen=True)
class Quantiles:
    """P10, P50 and P90 of a quantity over the draws (NaN draws left out), in its unit."""

    p10: float
    p50: float
    p90: float


@dataclass(frozen=True, eq=False)
class Feasibility:
    """A Monte Carlo feasibility study of a change of the rock.

    Attributes
    ----------
    draws : dict of str to numpy.ndarray
        The drawn inputs, by model key, in the key's unit.
    base, changed : ElasticProperties
        The rock of every draw before and after the change.
    relative_change : ElasticProperties
        (changed - base) / base of every property [-].
    quantiles : dict of str to Quantiles
        P10/P50/P90 of each relative change [-], by property name.
    threshold : float
        The detectability threshold of a relative change [-].
    exceedance : dict of str to float
        By property: the share of the draws whose relative change exceeds
        the threshold in size, ``abs(change) > threshold`` [-], of the draws that
        are not NaN.
    valid : int
        The number of draws that gave a number in both states.
    sobol : dict of str to SobolIndices or None
        Indices of the relative changes asked for, by property name.
    """

    draws: Dict[str, np.ndarray]
    base: ElasticProperties
    changed: ElasticProperties
    relative_change: ElasticProperties
    quantiles: Dict[str, Quantiles]
    threshold: float
    exceedance: Dict[str, float]
    valid: int
    sobol: Optional[Dict[str, SobolIndices]] = None


_FAMILY_KEY = re.compile(r"^pores\.(fractions|aspect_ratios)\[(\d+)\]$")


def _check_keys(model, keys: Sequence[str], what: str) -> None:
    from . import templates

    known = set(templates.parameter_keys(model))
    families = templates._shapes(model)[0].size
    for i in range(families):
        known.add(f"pores.aspect_ratios[{i}]")
        known.add(f"pores.fractions[{i}]")
    for key in keys:
        if not isinstance(key, str):
            raise TypeError(f"{what}: keys must be model keys (strings); got {key!r}")
        if key not in known:
            raise ValueError(f"{what}: {key!r} is not a key of {model.source} that takes one value per draw; the "
                             f"keys are {', '.join(sorted(known))}")


def _values_for(what: str, key: str, value: Any, n: int) -> np.ndarray:
    try:
        array = np.asarray(value, dtype=float)
    except (TypeError, ValueError):
        raise TypeError(f"{what}[{key!r}] must be a number or an array of numbers; got {value!r}") from None
    if array.ndim > 1 or (array.ndim == 1 and array.size != n):
        raise ValueError(f"{what}[{key!r}] must be one number or one per draw ({n}); got shape {array.shape}")
    bad = np.flatnonzero(~np.isfinite(np.atleast_1d(array)))
    if bad.size:
        raise ValueError(f"{what}[{key!r}] must be finite; got {float(np.atleast_1d(array)[bad[0]])!r} at index {bad[0]}")
    return np.broadcast_to(array, (n,))


def _state(model, values: Mapping[str, np.ndarray], n: int, threads: int, check: bool):
    """vp, vs and density of the model with ``values`` for its keys, and the draws it skipped."""
    from . import model as model_file, templates
    from ._compute import compute

    overrides = {k: v for k, v in values.items() if not _FAMILY_KEY.match(k)}
    pores = {k: v for k, v in values.items() if _FAMILY_KEY.match(k)}
    evaluation = model_file.evaluate(model, overrides=overrides, check=check,
                                     invalid="skip" if check else "error")
    per_sample = {name: np.ascontiguousarray(np.broadcast_to(v, (n,))) for name, v in evaluation.per_sample.items()}
    fixed = dict(evaluation.fixed)
    skipped = np.broadcast_to(evaluation.skipped, (n,)).copy()
    if pores:
        alpha, share = templates._shapes(model)
        alpha = np.tile(alpha, (n, 1))
        share = np.tile(share, (n, 1))
        total = share.sum(axis=1)
        for key, value in pores.items():
            kind, family = _FAMILY_KEY.match(key).groups()  # type: ignore[union-attr]
            f = int(family)
            if kind == "aspect_ratios":
                alpha[:, f] = value
            else:
                # The other families keep their proportions and the fractions their sum.
                rest = total - share[:, f]
                scale = np.divide(total - value, rest, out=np.zeros(n), where=rest > 0)
                share = share * scale[:, None]
                share[:, f] = value
                if check:
                    outside = (value < 0.0) | (value > total)
                    skipped |= outside
        if check:
            skipped |= ~((alpha > 0.0) & (alpha <= 1.0)).all(axis=1)
        fixed = {k: v for k, v in fixed.items() if k not in ("scenario", "aspect_ratios", "fractions")}
        fixed.update(aspect_ratios=alpha, fractions=share)
    # Skipped draws are NaN; the others are computed together.
    kept = ~skipped
    per_sample = {name: v[kept] for name, v in per_sample.items()}
    for name in ("aspect_ratios", "fractions"):
        if np.ndim(fixed.get(name)) == 2:
            fixed[name] = fixed[name][kept]
    out = [np.full(n, np.nan) for _ in range(3)]
    if kept.any():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # counted once, over both states, by the caller
            result = compute(**per_sample, **fixed, threads=threads, check=check)
        for array, values in zip(out, (result.vp, result.vsv, result.density)):
            array[kept] = values
    return out[0], out[1], out[2], skipped


def _properties(vp: np.ndarray, vs: np.ndarray, density: np.ndarray) -> ElasticProperties:
    with np.errstate(all="ignore"):
        arrays = dict(vp=vp, vs=vs, density=density, p_impedance=vp * density, s_impedance=vs * density,
                      vp_vs=vp / vs)
    for array in arrays.values():
        array.flags.writeable = False
    return ElasticProperties(**arrays)


def _relative(base: ElasticProperties, changed: ElasticProperties) -> ElasticProperties:
    with np.errstate(all="ignore"):
        arrays = {name: (getattr(changed, name) - getattr(base, name)) / getattr(base, name) for name in PROPERTIES}
    for array in arrays.values():
        array.flags.writeable = False
    return ElasticProperties(**arrays)


def run_feasibility(model, *, distributions: Mapping[str, Distribution], change: Mapping[str, Any],
                    base: Optional[Mapping[str, Any]] = None, correlation: Correlation = None, n_draws: int,
                    seed: Optional[int] = None, threshold: float = 0.02, sobol: Sequence[str] = (),
                    sobol_draws: int = 256, threads: int = 1, check: bool = True) -> Feasibility:
    """The chance that a change of the rock shows in its elastic properties.

    Every key of ``distributions``, ``base`` and ``change`` is a key of the
    model file that takes one value per sample (those of
    :func:`tmatrix.templates.parameter_keys`, e.g. "rock.porosity",
    "fluids.brine.saturation", "conditions.pressure", "pores.connected",
    "pores.fractions[i]"), or "pores.aspect_ratios[i]", the aspect ratio of
    pore family i (from 0). They take the place of the file's values through
    :func:`tmatrix.model.evaluate`'s ``overrides``; a fraction of a family
    rescales the others so that the fractions keep their sum. The model
    must read no curve that these keys leave open (it has no log here).

    The base state is the model with the drawn values (and ``base``); the
    changed state is the same draws with the values of ``change`` in their
    place, e.g. ``{"fluids.brine.saturation": 0.2}`` for a gas that displaces
    the brine, or ``{"conditions.pressure": 25e6}`` for a pressure drop.

    Parameters
    ----------
    model : tmatrix.model.Model
        From :func:`tmatrix.model.read_model` or
        :func:`tmatrix.model.parse_model`.
    distributions : mapping of model key to a distribution
        The uncertain inputs, in each key's unit.
    change : mapping of model key to float or array
        The values of the changed state: one number, or one per draw.
    base : mapping of model key to float or array, optional
        Values of the base state that are not drawn.
    correlation : array_like or mapping, optional
        The inputs' correlation, as :func:`draw_inputs` takes it.
    n_draws : int
        The number of draws.
    seed : int, optional
        The seed of the draws (and of the Sobol samples).
    threshold : float, default 0.02
        The detectability threshold of a relative change [-], e.g. 0.02 for
        ``abs(dIp / Ip) > 0.02``.
    sobol : sequence of str, optional
        Properties (of :data:`PROPERTIES`) whose relative change gets Sobol
        indices over the drawn inputs; needs independent inputs and costs
        ``sobol_draws * (k + 2)`` more runs of both states.
    sobol_draws : int, default 256
        Base samples of the Sobol indices.
    threads : int, default 1
        Threads of :func:`tmatrix.compute`; 0 means all cores.
    check : bool, default True
        Check the values: draws that the model or :func:`tmatrix.compute`
        refuse (a porosity drawn below 0, a saturation above 1) become NaN,
        with one warning that counts them. ``check=False`` passes them on
        unchecked.

    Returns
    -------
    Feasibility

    Raises
    ------
    TypeError, ValueError
        As :func:`draw_inputs`; a key the model does not take, a key both
        drawn and in ``base``, an empty ``change``, a value that is not a
        finite number or one per draw, a threshold that is not positive,
        an unknown property in ``sobol`` or ``sobol`` with correlated
        inputs.
    tmatrix.model.ModelError
        The model reads a curve that no key gives.
    """
    from . import model as model_file

    if not isinstance(model, model_file.Model):
        raise TypeError(f"model must be a tmatrix.model.Model; got {type(model).__name__}")
    distributions = _check_distributions(distributions)
    if not isinstance(change, Mapping) or not change:
        raise ValueError("change must be a non-empty mapping of model keys to the values of the changed state")
    base = dict(base or {})
    if not isinstance(check, bool):
        raise TypeError(f"check must be True or False; got {check!r}")
    threshold = _positive("run_feasibility", "threshold", threshold)
    n = _count("n_draws", n_draws)
    _check_keys(model, list(distributions), "distributions")
    _check_keys(model, list(base), "base")
    _check_keys(model, list(change), "change")
    both = sorted(set(distributions) & set(base))
    if both:
        raise ValueError(f"base: {both[0]!r} is drawn; give it in distributions or in base, not both")
    sobol = tuple(sobol)
    for name in sobol:
        if name not in PROPERTIES:
            raise ValueError(f"sobol: {name!r} is not a property; the properties are {', '.join(PROPERTIES)}")
    if sobol and correlation is not None:
        raise ValueError("sobol: the indices need independent inputs; give no correlation")
    if sobol:
        sobol_draws = _count("sobol_draws", sobol_draws, least=2)

    draws = draw_inputs(distributions, correlation=correlation, n_draws=n, seed=seed)
    fixed_base = {k: _values_for("base", k, v, n) for k, v in base.items()}
    fixed_change = {k: _values_for("change", k, v, n) for k, v in change.items()}
    if sobol and any(np.ndim(v) for v in (*base.values(), *change.values())):
        raise ValueError("sobol: base and change must be one number per key for the indices")

    def both_states(values: Mapping[str, np.ndarray], first: Mapping[str, np.ndarray],
                    second: Mapping[str, np.ndarray]):
        count = next(iter(values.values())).size
        before = {**values, **first}
        vp0, vs0, rho0, _ = _state(model, before, count, threads, check)
        vp1, vs1, rho1, _ = _state(model, {**before, **second}, count, threads, check)
        return _properties(vp0, vs0, rho0), _properties(vp1, vs1, rho1)

    base_state, changed_state = both_states(draws, fixed_base, fixed_change)
    relative = _relative(base_state, changed_state)
    good = np.isfinite(np.column_stack([a for a in relative.as_dict().values()])).all(axis=1)
    valid = int(good.sum())
    if valid < n:
        warnings.warn(f"run_feasibility: NaN for {n - valid} of {n} draws (values the model refuses, or a rock "
                      "that cannot be computed); they are left out of the quantiles and probabilities",
                      RuntimeWarning, stacklevel=2)
    quantiles, exceedance = {}, {}
    for name, values in relative.as_dict().items():
        kept = values[good]
        if kept.size:
            p10, p50, p90 = np.quantile(kept, [0.1, 0.5, 0.9])
            quantiles[name] = Quantiles(float(p10), float(p50), float(p90))
            exceedance[name] = float(np.mean(np.abs(kept) > threshold))
        else:
            quantiles[name] = Quantiles(math.nan, math.nan, math.nan)
            exceedance[name] = math.nan

    indices = None
    if sobol:

        def changes(values):
            count = next(iter(values.values())).size
            first = {k: np.full(count, v[0]) for k, v in fixed_base.items()}
            second = {k: np.full(count, v[0]) for k, v in fixed_change.items()}
            rel = _relative(*both_states(values, first, second))
            return {name: getattr(rel, name) for name in sobol}

        indices = sobol_indices(changes, distributions, n_draws=sobol_draws, seed=seed)

    for array in draws.values():
        array.flags.writeable = False
    return Feasibility(draws=draws, base=base_state, changed=changed_state, relative_change=relative,
                       quantiles=quantiles, threshold=threshold, exceedance=exceedance, valid=valid, sobol=indices)
