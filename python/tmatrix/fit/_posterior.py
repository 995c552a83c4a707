"""The posterior of the free parameters of every sample, on grids around each of its valleys.

With the targets' uncertainties as Gaussian errors, the density of the free
parameters x is proportional to exp(-chi^2(x) / 2) times the prior: uniform
within the bounds, or the normal and log-normal priors given. Its mass sits
in the valleys the search found. Around every local minimum that can hold a
noticeable share of it (by its Laplace approximation), a window of grid
points is laid in the frame of that approximation: along the eigenvectors
of the covariance (J^T J)^-1, out to 4 standard deviations, so that a narrow
ridge where two parameters trade off is resolved along and across it.
Directions the data leave free span the whole box. A window whose rim still
carries density (a curved ridge leaving it) gets a neighbouring window in
the Laplace frame of its densest rim point, so that the ridge is followed.
A window keeps only its points outside the windows laid before it, so that
the windows partition their union; every point then stands for its grid
cell, and the statistics are sums over the points.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import List, Optional

import numpy as np

from ._problem import PriorTerm, Problem
from ._search import Tries, rank_within

# Half-width of a window [standard deviations of the Laplace approximation]; a window whose rim holds
# density above _RIM of the sample's peak gets a neighbouring window, at most _SPAWNS times over.
_WINDOW = 4.0
_SPAWNS = 4
_RIM = 1e-3
# Modes whose Laplace mass is below this share of the largest are left out.
_NEGLIGIBLE = 1e-3
_MAX_MODES = 4
# Separated modes: at least this share of the probability each, and a ridge between them where the
# density falls below this fraction of the lower peak.
_MODE_SHARE = 0.05
_RIDGE = 0.1
_PATH_POINTS = 7
# Local minima closer than this (of the parameter ranges) are one mode.
_SAME = 1e-3
_QUANTILES = (0.1, 0.5, 0.9)
_BINS = 512  # of the axis on which the quantiles are read, per sample
_BLOCK = 4000


def points_per_axis(p: int) -> int:
    """Grid points along each axis of a window: 81 points for one parameter, 169 for two, 730 for
    three (a window spans 8 standard deviations of its Laplace approximation: a point every 0.6)."""
    return {1: 81, 2: 13, 3: 9}.get(p, 5)


@dataclass
class PosteriorStats:
    mean: np.ndarray        # (n, p)
    std: np.ndarray         # (n, p)
    quantiles: np.ndarray   # (3, n, p): 10, 50, 90 %
    multimodal: np.ndarray  # (n,) bool


@dataclass
class _Modes:
    sample: np.ndarray  # (M,)
    x: np.ndarray       # (M, p)
    cost: np.ndarray    # (M,)
    frame: np.ndarray   # (M, p, p): columns are the window's axes times their standard deviations
    centre: np.ndarray  # (M, p): the window's centre


def posterior(problem: Problem, tries: Tries, best, extra: Optional[List[PriorTerm]] = None) -> PosteriorStats:
    """Posterior mean, standard deviation, quantiles and multimodality of every sample with a best point."""
    n = problem.goal.shape[0]
    p = len(problem.parameters)
    stats = PosteriorStats(np.full((n, p), np.nan), np.full((n, p), np.nan), np.full((3, n, p), np.nan),
                           np.zeros(n, dtype=bool))
    saved = problem.priors
    if extra:
        problem.priors = saved + list(extra)
    try:
        candidates = _distinct_minima(problem, tries, best, rescore=bool(extra))
        if candidates is None:
            return stats
        modes = _laplace_windows(problem, candidates)
        samples = np.unique(modes.sample)
        for lo in range(0, samples.size, _BLOCK):
            # A block of samples numbered from 0, so that its work does not grow with the whole set.
            chunk = samples[lo:lo + _BLOCK]
            block = _take(modes, np.isin(modes.sample, chunk))
            block.sample = np.searchsorted(chunk, block.sample)
            local = PosteriorStats(np.full((chunk.size, p), np.nan), np.full((chunk.size, p), np.nan),
                                   np.full((3, chunk.size, p), np.nan), np.zeros(chunk.size, dtype=bool))
            _integrate(_BlockProblem(problem, chunk), block, local)
            stats.mean[chunk], stats.std[chunk] = local.mean, local.std
            stats.quantiles[:, chunk], stats.multimodal[chunk] = local.quantiles, local.multimodal
    finally:
        problem.priors = saved
    return stats


class _BlockProblem:
    """The problem seen by a block of samples ``ids``, numbered from 0."""

    def __init__(self, problem: Problem, ids: np.ndarray):
        self._problem, self._ids = problem, ids
        self.lower, self.upper, self.span = problem.lower, problem.upper, problem.span
        self.goal = problem.goal[ids]
        self.priors = [PriorTerm(t.slot, t.center[ids], t.spread[ids], t.log) for t in problem.priors]
        self.cost = problem.cost

    def residuals(self, index: np.ndarray, x: np.ndarray):
        return self._problem.residuals(self._ids[index], x)


def _take(modes: _Modes, rows) -> _Modes:
    return _Modes(*(getattr(modes, f)[rows] for f in _Modes.__dataclass_fields__))


def _distinct_minima(problem: Problem, tries: Tries, best, rescore: bool) -> Optional[Tries]:
    """Every sample's local minima, one per valley (the lowest of those within _SAME of each other);
    ``rescore``: their cost again, under priors the search did not have."""
    ok = np.isfinite(tries.cost) & (best.row[tries.sample] >= 0)
    if not ok.any():
        return None
    t = tries.take(np.flatnonzero(ok))
    if rescore:
        r, modelled = problem.residuals(t.sample, t.x)
        t.r, t.modelled, t.cost = r, modelled, problem.cost(r)
    order = np.lexsort((t.cost, t.sample))
    t = t.take(order)
    keep = np.ones(t.sample.size, dtype=bool)
    scaled = t.x / problem.span
    # Compare every minimum with the lower ones of its sample (a handful per sample).
    rank = rank_within(t.sample)
    for shift in range(1, int(rank.max(initial=0)) + 1):
        rows = np.flatnonzero(rank >= shift)
        earlier = rows - shift
        close = np.max(np.abs(scaled[rows] - scaled[earlier]), axis=1) < _SAME
        keep[rows[close & keep[earlier]]] = False
    return t.take(np.flatnonzero(keep))


def _frames(problem: Problem, sample: np.ndarray, x: np.ndarray, r: np.ndarray):
    """The Laplace approximation at points ``x``: the window frame (m, p, p), its centre (m, p) and the
    log of the approximation's width (m,)."""
    m, p = x.shape
    # d r / d x by forward differences, stepping inwards at the upper bound.
    h = 1e-7 * problem.span
    shifted = np.repeat(x[None], p, axis=0)
    step = np.where(x + h <= problem.upper, h, -h)
    for j in range(p):
        shifted[j, :, j] += step[:, j]
    r_all, _ = problem.residuals(np.tile(sample, p), shifted.reshape(-1, p))
    r_all = r_all.reshape(p, m, -1)
    jac = np.stack([(r_all[j] - r) / step[:, j, None] for j in range(p)], axis=-1)
    jac = np.where(np.isfinite(jac), jac, 0.0)
    fisher = np.einsum("nti,ntj->nij", jac, jac)
    # Directions the data hardly feel still get a finite width: at most the box, seen along them.
    scale = problem.span
    fisher_scaled = fisher * scale[None, :, None] * scale[None, None, :]
    eigenvalues, vectors = np.linalg.eigh(fisher_scaled + 1e-12 * np.eye(p))
    extent = np.abs(vectors).sum(axis=1)  # the unit box's extent along each axis (m, p)
    # Widths between 1e-12 of the box (a window always has a volume) and the box itself.
    sigma = np.clip(1.0 / np.sqrt(np.maximum(eigenvalues, 1e-300)), 1e-12, extent / (2 * _WINDOW))
    frame = scale[None, :, None] * vectors * sigma[:, None, :]
    # Along a direction as wide as the box, centre the window on the box.
    capped = sigma >= extent / (2 * _WINDOW) * (1 - 1e-9)
    middle = (0.5 * (problem.lower + problem.upper) - x) / scale  # in the scaled frame
    offset = np.einsum("nji,nj->ni", vectors, middle) * capped
    centre = x + np.einsum("nji,ni->nj", vectors, offset) * scale
    return frame, centre, np.sum(np.log(sigma), axis=1)


def _laplace_windows(problem: Problem, t: Tries) -> _Modes:
    """The Laplace approximation of every minimum, and the modes worth a window."""
    frame, centre, log_width = _frames(problem, t.sample, t.x, t.r)
    # The Laplace mass of each mode, against the largest of its sample.
    log_mass = -0.5 * t.cost + log_width
    top = np.full(problem.goal.shape[0], -np.inf)
    np.maximum.at(top, t.sample, log_mass)
    keep = log_mass >= top[t.sample] + np.log(_NEGLIGIBLE)
    keep &= rank_within(t.sample, -log_mass) < _MAX_MODES
    return _Modes(t.sample[keep], t.x[keep], t.cost[keep], frame[keep], centre[keep])


def _log_density(problem: Problem, index: np.ndarray, x: np.ndarray) -> np.ndarray:
    """ln of the posterior density at ``x`` (up to a constant per sample); -inf outside the bounds."""
    inside = np.all((x >= problem.lower) & (x <= problem.upper), axis=1)
    out = np.full(index.size, -np.inf)
    rows = np.flatnonzero(inside)
    if rows.size:
        r, _ = problem.residuals(index[rows], x[rows])
        value = -0.5 * problem.cost(r)
        for term in problem.priors:
            if term.log:  # the log-normal density's 1/alpha
                with np.errstate(divide="ignore", invalid="ignore"):
                    value -= np.where(np.isnan(term.center[index[rows]]), 0.0, np.log(x[rows, term.slot]))
        out[rows] = value
    return out


def _frame_points(centre: np.ndarray, frame: np.ndarray, z: np.ndarray) -> np.ndarray:
    """centre + frame z for every window (M, p) and every unit point z (g, p): (M, g, p), summed over the
    few axes one by one."""
    out = np.repeat(centre[:, None, :], z.shape[0], axis=1)
    for k in range(z.shape[1]):
        out += frame[:, None, :, k] * z[None, :, k, None]
    return out


def _window_points(modes: _Modes, width: np.ndarray, count: int, problem: Optional[Problem] = None):
    """The grid points of every window (M * count^p, p), the window of each, and the face of the window's
    rim each lies on (2 k + 1 for +z_k, 2 k for -z_k; -1 inside, or where the rim is a bound: the next
    point outwards lies outside the box)."""
    m, p = modes.x.shape
    axis = (np.arange(count) + 0.5) / count * 2.0 - 1.0  # cell centres in [-1, 1]
    z = np.stack(np.meshgrid(*([axis] * p), indexing="ij"), axis=-1).reshape(-1, p)
    g = z.shape[0]
    owner = np.repeat(np.arange(m), g)
    scaled = modes.frame * width[:, None, None]  # (M, p, p)
    x = _frame_points(modes.centre, scaled, z).reshape(-1, p)
    outer = np.abs(z) == axis[-1]
    on_rim = outer.any(axis=1)
    k = np.argmax(outer, axis=1)
    face_of = np.where(on_rim, 2 * k + (z[np.arange(g), k] > 0), -1)
    face = np.tile(face_of, m)
    if problem is not None and on_rim.any():
        outwards = np.where(outer[on_rim], np.sign(z[on_rim]) * 2.0 / count, 0.0)
        beyond = _frame_points(np.zeros((m, p)), scaled, outwards) + x.reshape(m, g, p)[:, on_rim, :]
        inside = np.all((beyond >= problem.lower) & (beyond <= problem.upper), axis=2)
        rows = face.reshape(m, g)
        rows[:, on_rim] = np.where(inside, face_of[on_rim], -1)
        face = rows.reshape(-1)
    return x, owner, face, g


def _integrate(problem: Problem, modes: _Modes, stats: PosteriorStats) -> None:
    """The posterior statistics of the samples of ``modes`` (a block of samples)."""
    m, p = modes.x.shape
    count = points_per_axis(p)
    width = np.full(m, _WINDOW)
    log_w = None
    # The windows of each sample's minima in turn, the most probable first.
    rank = rank_within(modes.sample)
    parts = [_evaluate_windows(problem, modes, np.flatnonzero(rank == k), count, np.flatnonzero(rank < k))
             for k in range(int(rank.max(initial=-1)) + 1)]
    x_all, owner, rim, log_w = (np.concatenate([part[i] for part in parts]) for i in range(4))
    faces = 2 * p
    grown = np.zeros((m, faces), dtype=bool)  # faces of windows that have had their neighbour
    root = np.arange(m)  # the valley (first window) each window belongs to
    first_windows = m  # the windows of the search's minima; later ones follow ridges
    for _ in range(_SPAWNS):
        # A window whose rim still carries density (a curved ridge leaving it, a neighbouring valley)
        # gets a neighbour: a new window in the Laplace frame of its densest rim point.
        top = np.full(problem.goal.shape[0], -np.inf)
        np.maximum.at(top, modes.sample[owner], log_w)
        rim_rows = np.flatnonzero(rim >= 0)
        rim_rows = rim_rows[np.isfinite(log_w[rim_rows]) & ~grown[owner[rim_rows], rim[rim_rows]]]
        heavy = rim_rows[log_w[rim_rows] > top[modes.sample[owner[rim_rows]]] + np.log(_RIM)]
        if heavy.size == 0:
            break
        # The densest rim point of every face through which density leaves a window.
        group = owner[heavy] * faces + rim[heavy]
        order = heavy[np.lexsort((-log_w[heavy], group))]
        key = group[np.lexsort((-log_w[heavy], group))]
        firsts = order[np.r_[True, key[1:] != key[:-1]]]
        seeds = x_all[firsts]
        seed_sample = modes.sample[owner[firsts]]
        grown[owner[firsts], rim[firsts]] = True
        # Two seeds of one sample close together would lay the same window twice: the first one counts.
        covered = _covered(modes, seed_sample, seeds)
        parents = root[owner[firsts]][~covered]
        seeds, seed_sample = seeds[~covered], seed_sample[~covered]
        if seed_sample.size == 0:
            break
        r, _ = problem.residuals(seed_sample, seeds)
        frame, centre, _ = _frames(problem, seed_sample, seeds, r)
        new = _Modes(seed_sample, seeds, problem.cost(r), frame, centre)
        grown = np.concatenate([grown, np.zeros((seed_sample.size, faces), dtype=bool)])
        root = np.r_[root, parents]
        first_new = modes.sample.size
        modes = _Modes(*(np.concatenate([getattr(modes, f), getattr(new, f)]) for f in _Modes.__dataclass_fields__))
        x_n, owner_n, rim_n, log_n = _evaluate_windows(problem, modes, np.arange(first_new, modes.sample.size),
                                                      count, counted=np.arange(first_new))
        x_all, owner = np.concatenate([x_all, x_n]), np.concatenate([owner, owner_n])
        rim, log_w = np.concatenate([rim, rim_n]), np.concatenate([log_w, log_n])
    m = modes.sample.size
    width = np.full(m, _WINDOW)
    # Each point stands for its cell: volume |det frame| (2 width / count)^p.
    cell = 2.0 * width / count
    log_volume = np.log(np.abs(np.linalg.det(modes.frame))) + p * np.log(cell)
    log_w = log_w + log_volume[owner]
    sample = modes.sample[owner]
    counted = np.isfinite(log_w)
    x_all, owner, sample, log_w = x_all[counted], owner[counted], sample[counted], log_w[counted]
    if owner.size == 0:
        return
    n = problem.goal.shape[0]
    top = np.full(n, -np.inf)
    np.maximum.at(top, sample, log_w)
    w = np.exp(log_w - top[sample])
    w = w / np.bincount(sample, weights=w, minlength=n)[sample]
    # Points of negligible weight (their sum below 1e-6 of the whole) change no statistic.
    keep = w > 1e-9
    x_all, owner, sample, w = x_all[keep], owner[keep], sample[keep], w[keep]
    samples = np.unique(sample)
    mean = np.stack([np.bincount(sample, weights=w * x_all[:, j], minlength=n) for j in range(p)], axis=1)
    var = np.stack([np.bincount(sample, weights=w * (x_all[:, j] - mean[sample, j]) ** 2, minlength=n)
                    for j in range(p)], axis=1)
    stats.mean[samples] = mean[samples]
    stats.std[samples] = np.sqrt(var[samples])
    # For the quantiles each point's mass is spread over its cell, seen along the axis: a uniform kernel
    # of the cell's variance there, cut at the bounds.
    spread = (modes.frame ** 2).sum(axis=2) * (cell ** 2 / 12.0)[:, None]  # (M, p)
    half = np.sqrt(3.0 * spread)
    order = np.argsort(sample, kind="stable")
    x_all, owner, sample, w = x_all[order], owner[order], sample[order], w[order]
    for j in range(p):
        centre = x_all[:, j]
        left = np.maximum(centre - half[owner, j], problem.lower[j])
        right = np.minimum(centre + half[owner, j], problem.upper[j])
        q = _weighted_quantiles(sample, left, right, w, samples, problem.lower[j], problem.upper[j])
        stats.quantiles[:, samples, j] = np.clip(q, problem.lower[j], problem.upper[j])
    _flag_separated_modes(problem, modes, _nearest_minimum(problem, modes, first_windows, sample, x_all), sample,
                          w, stats)


def _evaluate_windows(problem: Problem, modes: _Modes, rows: np.ndarray, count: int,
                      counted: Optional[np.ndarray] = None):
    """The points of the windows ``rows``: positions, owning window, on the rim, log density.

    The windows ``counted`` are already evaluated: a new window keeps only its points outside them, so
    that the windows partition their union and no part of it counts twice.
    """
    x, owner, rim, _ = _window_points(_take(modes, rows), np.full(rows.size, _WINDOW), count, problem)
    owner = rows[owner]
    if counted is not None and counted.size:
        held = _inside_windows(_take(modes, counted), modes.sample[owner], x, _WINDOW)
        x, owner, rim = x[~held], owner[~held], rim[~held]
    return x, owner, rim, _log_density(problem, modes.sample[owner], x)


def _inside_windows(modes: _Modes, sample: np.ndarray, x: np.ndarray, half_width: float) -> np.ndarray:
    """Whether each point lies within ``half_width`` (in frame units) of the centre of a window of its
    sample, along every axis of that window."""
    inside = np.zeros(sample.size, dtype=bool)
    inverse = np.linalg.inv(modes.frame)
    for _, other in _kth_windows(modes.sample, sample):
        has = np.flatnonzero(other >= 0)
        o = other[has]
        d = x[has] - modes.centre[o]
        within = np.ones(has.size, dtype=bool)
        for i in range(d.shape[1]):  # z = inverse d, row by row, each within the half-width
            zi = inverse[o, i, 0] * d[:, 0]
            for j in range(1, d.shape[1]):
                zi += inverse[o, i, j] * d[:, j]
            within &= np.abs(zi) <= half_width * (1 + 1e-9)
        inside[has] |= within
    return inside


def _covered(modes: _Modes, sample: np.ndarray, x: np.ndarray) -> np.ndarray:
    """Whether each point lies well inside a window of its sample (within 80 % of its half-width)."""
    return _inside_windows(modes, sample, x, 0.8 * _WINDOW)


def _kth_windows(window_sample: np.ndarray, sample: np.ndarray):
    """For k = 0, 1, ...: (k, the k-th window of each point's sample, -1 where it has fewer)."""
    rank = rank_within(window_sample)
    top = int(max(window_sample.max(initial=0), sample.max(initial=0))) + 1
    for k in range(int(rank.max(initial=-1)) + 1):
        kth = np.full(top, -1)
        chosen = np.flatnonzero(rank == k)
        kth[window_sample[chosen]] = chosen
        yield k, kth[sample]


def _nearest_minimum(problem: Problem, modes: _Modes, minima: int, sample: np.ndarray, x: np.ndarray) -> np.ndarray:
    """For every point, the nearest of its sample's local minima (the first ``minima`` modes), in units of
    the parameter ranges."""
    nearest = np.full(sample.size, -1)
    best = np.full(sample.size, np.inf)
    for _, other in _kth_windows(modes.sample[:minima], sample):
        has = np.flatnonzero(other >= 0)
        d = np.sum(((x[has] - modes.x[other[has]]) / problem.span) ** 2, axis=1)
        closer = d < best[has]
        best[has[closer]], nearest[has[closer]] = d[closer], other[has[closer]]
    return nearest


def _weighted_quantiles(sample: np.ndarray, left: np.ndarray, right: np.ndarray, w: np.ndarray,
                        samples: np.ndarray, lower: float, upper: float) -> np.ndarray:
    """Quantiles (3, len(samples)) of mixtures of uniform kernels on [left, right], one mixture per
    sample (``sample`` sorted).

    The density of a sum of boxes is a step function: it rises by w / width at a box's left end and
    falls by as much at its right end. Those steps go onto a fine axis per sample (_BINS bins over the
    sample's kernels, each step shared linearly between its two nearest bin edges), and two running sums
    give the distribution function.
    """
    segment = np.searchsorted(samples, sample)
    first = np.flatnonzero(np.r_[True, segment[1:] != segment[:-1]])
    lo = np.minimum.reduceat(left, first)
    hi = np.maximum.reduceat(right, first)
    step = np.maximum(hi - lo, 1e-300) / _BINS
    rows = segment[first]
    origin, size = np.zeros(samples.size), np.ones(samples.size)
    origin[rows], size[rows] = lo, step
    height = w / np.maximum(right - left, 1e-300)
    indices, weights = [], []
    for ends, sign in ((left, 1.0), (right, -1.0)):
        t = np.clip((ends - origin[segment]) / size[segment], 0.0, _BINS)
        cell = np.minimum(t.astype(np.intp), _BINS - 1)
        frac = t - cell
        flat = segment * (_BINS + 2) + cell
        indices += [flat, flat + 1]
        weights += [sign * height * (1.0 - frac), sign * height * frac]
    jumps = np.bincount(np.concatenate(indices), weights=np.concatenate(weights),
                        minlength=samples.size * (_BINS + 2)).reshape(samples.size, _BINS + 2)
    density = np.cumsum(jumps, axis=1)[:, :_BINS + 1]
    # The distribution function at the bin edges: trapezoids of the density between them.
    cdf = np.concatenate([np.zeros((samples.size, 1)),
                          np.cumsum(0.5 * (density[:, 1:] + density[:, :-1]), axis=1) * size[:, None]], axis=1)
    cdf = cdf / np.maximum(cdf[:, -1:], 1e-300)
    out = np.empty((len(_QUANTILES), samples.size))
    edge = np.arange(_BINS + 1)
    for qi, q in enumerate(_QUANTILES):
        k = np.clip((cdf < q).sum(axis=1), 1, _BINS)  # the first edge at or above q
        below, above = cdf[np.arange(samples.size), k - 1], cdf[np.arange(samples.size), k]
        with np.errstate(invalid="ignore", divide="ignore"):
            frac = np.where(above > below, (q - below) / (above - below), 0.0)
        out[qi] = origin + (edge[k - 1] + frac) * size
    return out


def _flag_separated_modes(problem: Problem, modes: _Modes, owner: np.ndarray, sample: np.ndarray, w: np.ndarray,
                          stats: PosteriorStats) -> None:
    """Samples with two modes holding 5 % of the probability each, apart by a ridge (see fit); ``owner``
    gives each point's valley (a mode's first window)."""
    mass = np.zeros(modes.sample.size)
    np.add.at(mass, owner, w)
    heavy = np.flatnonzero(mass >= _MODE_SHARE)
    if heavy.size < 2:
        return
    # The two heaviest modes of each sample with two or more heavy ones.
    order = heavy[np.lexsort((-mass[heavy], modes.sample[heavy]))]
    s = modes.sample[order]
    first = np.flatnonzero(np.r_[True, s[1:] != s[:-1]])
    counts = np.diff(np.r_[first, s.size])
    pairs = first[counts >= 2]
    if pairs.size == 0:
        return
    a, b = order[pairs], order[pairs + 1]
    t = np.linspace(0.0, 1.0, _PATH_POINTS + 2)[1:-1]
    path = modes.x[a][:, None, :] + t[None, :, None] * (modes.x[b] - modes.x[a])[:, None, :]
    index = np.repeat(modes.sample[a], t.size)
    density = _log_density(problem, index, path.reshape(-1, path.shape[-1])).reshape(a.size, t.size)
    peaks = np.minimum(_log_density(problem, modes.sample[a], modes.x[a]),
                       _log_density(problem, modes.sample[b], modes.x[b]))
    ridge = density.min(axis=1) < peaks + np.log(_RIDGE)
    stats.multimodal[modes.sample[a[ridge]]] = True
