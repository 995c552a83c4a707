"""A smooth profile along a log: neighbouring samples' parameters tied by a smoothness prior.

On its own every sample takes its best point, and where the data leave two
parameters to trade off, or two valleys fit about equally well, the profile
jumps from one sample to the next. With a smoothness weight W the step of
parameter j between neighbouring samples is taken as Gaussian with standard
deviation (upper_j - lower_j) / W, which adds (W * step / (upper - lower))^2
to the objective of the whole profile. The profile of lowest objective is
found in two steps:

1. every sample's local minima are its candidates (one per valley the
   search found), and a Viterbi pass along each row of samples picks the
   sequence of candidates of lowest total objective, so that a sample takes
   the valley its neighbours agree with;
2. a Gauss-Newton iteration over the whole profile at once refines it, each
   sample within the cell of its chosen valley: the normal equations are
   block tridiagonal (a sample is tied to its two neighbours only) and are
   solved as one banded system.
"""

from __future__ import annotations

from typing import List, Tuple

import numpy as np

from ._problem import CellMap, PriorTerm, Problem
from ._search import Best, Tries, jacobian, rank_within

_CANDIDATES = 4
_TOLERANCE = 1e-7


def links(samples: np.ndarray, shape: Tuple[int, ...]) -> np.ndarray:
    """Whether each present sample (sorted flat indices) is tied to the next one: neighbours along the
    last axis, with no missing sample between them."""
    row = shape[-1] if shape else 1
    nxt = samples[1:]
    return np.r_[(nxt == samples[:-1] + 1) & (nxt % max(row, 1) != 0), False]


def smooth_profile(problem: Problem, cells: CellMap, tries: Tries, best: Best, weight: float,
                   shape: Tuple[int, ...], max_iterations: int) -> Tuple[Tries, Best]:
    """The profile of lowest objective, as new tries that become every sample's best."""
    n = problem.goal.shape[0]
    candidates = _candidates(tries, best, n)
    if candidates is None:
        return tries, best
    samples, rows = candidates
    chosen = _viterbi(problem, tries, samples, rows, weight, shape)
    profile = tries.take(chosen)
    profile = _refine(problem, cells, profile, weight, links(samples, shape), max_iterations)
    joined = Tries.join([tries, profile])
    row, cost = best.row.copy(), best.cost_of_sample.copy()  # samples left out keep theirs
    row[samples] = tries.sample.size + np.arange(samples.size)
    cost[samples] = profile.cost
    return joined, Best(row, cost)


def _candidates(tries: Tries, best: Best, n: int):
    """The samples with a best point where the model gives a value (sorted) and, per sample, up to
    _CANDIDATES rows of its local minima (the best first; -1 pads)."""
    samples = np.flatnonzero((best.row >= 0) & np.isfinite(best.cost_of_sample))
    if samples.size == 0:
        return None
    ok = np.isfinite(tries.cost)
    rows_all = np.flatnonzero(ok)
    order = rows_all[np.lexsort((tries.cost[rows_all], tries.sample[rows_all]))]
    s = tries.sample[order]
    rank = rank_within(s)
    rows = np.full((n, _CANDIDATES), -1)
    keep = rank < _CANDIDATES
    rows[s[keep], rank[keep]] = order[keep]
    return samples, rows[samples]


def _viterbi(problem: Problem, tries: Tries, samples: np.ndarray, rows: np.ndarray, weight: float,
             shape: Tuple[int, ...]) -> np.ndarray:
    """The candidate of every sample on the path of lowest objective along each chain (dynamic
    programming: the best total ending in each candidate, then back from the chain's end)."""
    m, k = rows.shape
    valid = rows >= 0
    cost = np.where(valid, tries.cost[np.maximum(rows, 0)], np.inf)
    x = tries.x[np.maximum(rows, 0)]  # (m, k, p)
    tied = links(samples, shape)
    scale = weight / problem.span
    totals = np.empty((m, k))
    back = np.zeros((m, k), dtype=int)
    totals[0] = cost[0]
    for i in range(1, m):
        if tied[i - 1]:
            step = (x[i][None, :, :] - x[i - 1][:, None, :]) * scale  # (previous k, this k, p)
            through = totals[i - 1][:, None] + np.sum(step * step, axis=2)
            back[i] = np.argmin(through, axis=0)
            totals[i] = cost[i] + through[back[i], np.arange(k)]
        else:
            totals[i] = cost[i]
    choice = np.empty(m, dtype=int)
    for i in range(m - 1, -1, -1):
        choice[i] = int(np.argmin(totals[i])) if (i == m - 1 or not tied[i]) else back[i + 1, choice[i + 1]]
    return rows[np.arange(m), choice]


def _map_jacobian(cells: CellMap, t: Tries) -> np.ndarray:
    """d x / d u (m, p, p) of every sample's cell map, by forward differences (no model evaluation)."""
    m, p = t.u.shape
    h = 1e-7
    step = np.where(t.u + h <= 1.0, h, -h)
    out = np.empty((m, p, p))
    for j in range(p):
        shifted = t.u.copy()
        shifted[:, j] += step[:, j]
        x, _ = cells.to_x(t.sample, t.cell, shifted)
        out[:, :, j] = (x - t.x) / step[:, j, None]
    return out


def _objective(problem: Problem, t: Tries, tied: np.ndarray, weight: float) -> float:
    step = (t.x[1:] - t.x[:-1]) * (weight / problem.span)
    return float(np.sum(t.cost) + np.sum(step[tied[:-1]] ** 2))


def _refine(problem: Problem, cells: CellMap, t: Tries, weight: float, tied: np.ndarray,
            max_iterations: int) -> Tries:
    """Gauss-Newton with Levenberg damping over the whole profile, every sample within its cell."""
    from scipy.linalg import solveh_banded

    m, p = t.u.shape
    scale = weight / problem.span  # the steps' residuals are scale * (x_next - x)
    t = t.take(np.arange(m))
    objective = _objective(problem, t, tied, weight)
    damping = 1e-3
    link = tied[:-1]
    for _ in range(max_iterations):
        jac = jacobian(problem, cells, t.sample, t.cell, t.u, t.r)
        jac = np.where(np.isfinite(jac), jac, 0.0)
        d = _map_jacobian(cells, t)
        ds = d * scale[None, :, None]  # d (scale x) / d u
        diag = np.einsum("nti,ntj->nij", jac, jac)
        grad = np.einsum("nti,nt->ni", jac, t.r)
        s = (t.x[1:] - t.x[:-1]) * scale * link[:, None]  # step residuals (m - 1, p)
        coupling = np.einsum("nki,nkj->nij", ds, ds)
        diag[:-1] += coupling[:-1] * link[:, None, None]
        diag[1:] += coupling[1:] * link[:, None, None]
        grad[:-1] -= np.einsum("nki,nk->ni", ds[:-1], s)
        grad[1:] += np.einsum("nki,nk->ni", ds[1:], s)
        off = -np.einsum("nki,nkj->nij", ds[:-1], ds[1:]) * link[:, None, None]  # block (i, i+1)
        held = ((t.u <= 0.0) & (grad > 0)) | ((t.u >= 1.0) & (grad < 0))
        free = ~held
        while True:
            a = diag + damping * np.maximum(np.einsum("nii->ni", diag), 1e-12)[:, :, None] * np.eye(p)
            a = a * free[:, :, None] * free[:, None, :] + held[:, :, None] * np.eye(p)
            b = off * free[:-1, :, None] * free[1:, None, :]
            g = np.where(held, 0.0, grad)
            try:
                delta = -_solve_block_tridiagonal(a, b, g, solveh_banded)
            except (np.linalg.LinAlgError, ValueError):
                delta = np.full(g.shape, np.nan)
            if not np.all(np.isfinite(delta)):  # no usable step: more damping
                damping *= 4.0
                if damping > 1e8:
                    return t
                continue
            trial = t.take(np.arange(m))
            trial.u = np.clip(t.u + delta, 0.0, 1.0)
            trial.x, _ = cells.to_x(t.sample, t.cell, trial.u)
            trial.r, trial.modelled = problem.residuals(t.sample, trial.x)
            trial.cost = problem.cost(trial.r)
            lost = ~np.isfinite(trial.cost)  # a sample that left the model's reach keeps its point
            for f in ("u", "x", "r", "modelled", "cost"):
                getattr(trial, f)[lost] = getattr(t, f)[lost]
            new = _objective(problem, trial, tied, weight)
            if new < objective:
                gain = objective - new
                t, objective = trial, new
                damping = max(damping / 3.0, 1e-12)
                break
            damping *= 4.0
            if damping > 1e8:
                return t
        if gain <= _TOLERANCE * objective:
            break
    t.converged = np.ones(m, dtype=bool)
    return t


def _solve_block_tridiagonal(a: np.ndarray, b: np.ndarray, g: np.ndarray, solveh_banded) -> np.ndarray:
    """Solves the symmetric block-tridiagonal system (diagonal blocks a (m, p, p), upper blocks b (m-1, p, p))
    for right-hand side g (m, p), as one banded system of m p unknowns."""
    m, p = g.shape
    size = m * p
    width = 2 * p - 1
    if size <= 4 * width:
        # A handful of samples: solved whole (the banded solver wants more rows than bands).
        dense = np.zeros((size, size))
        for i in range(m):
            dense[i * p:(i + 1) * p, i * p:(i + 1) * p] = a[i]
            if i + 1 < m:
                dense[i * p:(i + 1) * p, (i + 1) * p:(i + 2) * p] = b[i]
                dense[(i + 1) * p:(i + 2) * p, i * p:(i + 1) * p] = b[i].T
        return np.linalg.solve(dense, g.reshape(size)).reshape(m, p)
    ab = np.zeros((width + 1, size))
    # Upper banded storage: ab[width + i - j, j] = A[i, j] for i <= j.
    for i in range(p):
        for j in range(i, p):
            col = np.arange(m) * p + j
            ab[width + i - j, col] = a[:, i, j]
        for j in range(p):
            if m > 1:
                col = np.arange(m - 1) * p + p + j
                ab[width + i - (p + j), col] = b[:, i, j]
    return solveh_banded(ab, g.reshape(size), lower=False, check_finite=False).reshape(m, p)


def neighbour_priors(problem: Problem, tries: Tries, best: Best, weight: float,
                     shape: Tuple[int, ...]) -> List[PriorTerm]:
    """The smoothness prior seen by one sample with its neighbours at their best points: a Gaussian term
    per neighbour and parameter, centred on the neighbour's value."""
    n = problem.goal.shape[0]
    samples = np.flatnonzero((best.row >= 0) & np.isfinite(best.cost_of_sample))
    if samples.size == 0:
        return []
    x = tries.x[best.row[samples]]
    tied = links(samples, shape)
    terms = []
    for j in range(len(problem.parameters)):
        spread = np.full(n, problem.span[j] / weight)
        before = np.full(n, np.nan)
        after = np.full(n, np.nan)
        before[samples[1:][tied[:-1]]] = x[:-1][tied[:-1], j]
        after[samples[:-1][tied[:-1]]] = x[1:][tied[:-1], j]
        terms.append(PriorTerm(j, before, spread, False))
        terms.append(PriorTerm(j, after, spread, False))
    return terms

